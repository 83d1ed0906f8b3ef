"""Cost of one uncontended inference request: our gate against the same gate in plain Python.

Each side runs a batch of requests back to back on one event loop; the two sides alternate in
interleaved pairs (bench/interleave.py), and the verdict rests on the median of the per-pair
ratios ours / plain. Goal: no slower than the plain gate (ratio <= 1.00). Exits non-zero when
the goal is missed.
"""

import asyncio
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import interleave  # noqa: E402

from ostra.compute.slot_gate import SlotGate  # noqa: E402


class PythonGate:
    """The same admission logic written directly in asyncio."""

    def __init__(self):
        self._inference_slots = int(os.environ.get("INFERENCE_SLOTS") or 1)
        self.inference = asyncio.Semaphore(self._inference_slots)
        self.training = asyncio.Semaphore(int(os.environ.get("TRAINING_SLOTS", "1")))
        self._inference_waiters = 0
        self._training_waiters = 0
        self._training_active = False

    async def inference_request(self, fn, timeout=30.0):
        if self._training_active:
            raise RuntimeError("Model is busy with a training run \u2014 try again when training completes")
        self._inference_waiters += 1
        try:
            await asyncio.wait_for(self.inference.acquire(), timeout=timeout)
        except asyncio.TimeoutError:
            raise RuntimeError("GPU busy, try again shortly")
        finally:
            self._inference_waiters -= 1
        try:
            return await fn()
        finally:
            self.inference.release()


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

    measured = interleave.run_pairs(batch(SlotGate()), batch(PythonGate()), pairs=pairs, warmup=2, self_timed=True)
    loop.close()
    met = measured.report(f"slot_gate inference_request, uncontended ({rounds} requests a run)", goal=1.0, unit="us")
    interleave.exit_if_missed(met)


if __name__ == "__main__":
    main()
