"""Cost of one uncontended inference request: our gate against the same gate in plain Python.

Each side runs a batch of requests back to back on one event loop; the two sides alternate in
interleaved pairs (bench/interleave.py), and the verdict rests on the median of the per-pair
ratios ours / plain. Goal: no slower than the plain gate (ratio <= 1.00). Exits non-zero when
the goal is missed.
"""

import asyncio
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
sys.path.append(str(BENCH_DIR.parent / "platform"))
import interleave  # noqa: E402
import plain_gate  # noqa: E402

from ostra.compute.slot_gate import SlotGate  # noqa: E402


async def noop():
    return None


async def per_request_seconds(gate, rounds):
    start = time.perf_counter()
    for _ in range(rounds):
        await gate.inference_request(noop)
    return (time.perf_counter() - start) / rounds


def main(rounds=5000, pairs=41):
    loop = asyncio.new_event_loop()

    def batch(gate):
        return lambda: loop.run_until_complete(per_request_seconds(gate, rounds))

    measured = interleave.run_pairs(batch(SlotGate()), batch(plain_gate.SlotGate()), pairs=pairs, warmup=2, self_timed=True)
    loop.close()
    met = measured.report(f"slot_gate inference_request, uncontended ({rounds} requests a run)", goal=1.0, unit="us")
    interleave.exit_if_missed(met)


if __name__ == "__main__":
    main()
