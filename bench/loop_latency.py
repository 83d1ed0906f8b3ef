"""How long a dataset-quality request and a compare request take while a preview works, by the
phase the preview is in when they are sent.

The host (platform/host.py) runs in a child process with torch on --threads threads (default
2); one preview of the main job (the bundled demo dataset with its preference pairs, --model,
default smollm2-135m) streams from it. Meanwhile, one request at a time, a dataset-quality
request of the demo dataset goes every --every seconds and compare requests every 0.1 s
between them; each answer's latency is charged to the preview stage (as bench/preview.py cuts
them) in which its request was sent. Before the preview the fresh host answers one
dataset-quality request (its first, which pays for nothing but its own work and its embedding
model) and then a few more (idle).

Goals, in every stage: a compare request within a second, and a dataset-quality request within
the time of one model load plus its own work: the idle latency plus the SAE baseline stage,
which is the loading of the hooked model (the longest load of a run) and a few probe passes.
Exits 1 when a goal is missed.

    .venv/bin/python bench/loop_latency.py [--model smollm2-135m] [--threads 2] [--every 2]
(put a dev build first on PYTHONPATH to measure it instead of the installed package).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import preview  # sets up the offline hub before anything imports transformers
import hosting
import httpx
from httpx_sse import aconnect_sse

PING_EVERY = 0.1
IDLE_REQUESTS = 5
LOAD_STAGE = "Pass 1 SAE baseline"
COMPARE_GOAL = 1.0


async def timed_post(client: httpx.AsyncClient, path: str, body: dict) -> float:
    start = time.perf_counter()
    (await client.post(path, json=body)).raise_for_status()
    return time.perf_counter() - start


async def measure(url: str, body: dict, every: float) -> tuple[float, list[float], dict, dict]:
    """The first and the idle dataset-quality latencies, then {(kind, stage): [latencies]} and
    the preview's stage durations."""
    quality = {"dataset": body["dataset"]}
    compare = {"result_a": {}, "result_b": {}}
    async with httpx.AsyncClient(base_url=url, timeout=1800) as client:
        first = await timed_post(client, "/training/dataset-quality", quality)
        idle = [await timed_post(client, "/training/dataset-quality", quality) for _ in range(IDLE_REQUESTS)]

        stage = [preview.STAGES[0][0]]
        starts = {stage[0]: time.perf_counter()}
        done = asyncio.Event()
        latencies: dict[tuple[str, str], list[float]] = {}

        async def stream() -> None:
            async with aconnect_sse(client, "POST", "/training/simulate", json=body) as source:
                async for sse in source.aiter_sse():
                    event = json.loads(sse.data)
                    if event["type"] == "error":
                        raise RuntimeError(f"preview failed: {event['message']}")
                    for name, type_, prefix in preview.STAGES:
                        if name not in starts and event["type"] == type_ and event.get("line", "").startswith(prefix):
                            starts[name], stage[0] = time.perf_counter(), name
            starts["end"] = time.perf_counter()
            done.set()

        async def timed(kind: str, path: str, payload: dict) -> None:
            sent_in = stage[0]
            latencies.setdefault((kind, sent_in), []).append(await timed_post(client, path, payload))

        # One request at a time: a compare request sent while the dataset analysis works on the
        # loop would only measure that analysis again.
        async def probe() -> None:
            while not done.is_set():
                await timed("quality", "/training/dataset-quality", quality)
                pings_end = time.perf_counter() + every
                while not done.is_set() and time.perf_counter() < pings_end:
                    await timed("compare", "/training/simulate/compare", compare)
                    await asyncio.sleep(PING_EVERY)

        await asyncio.gather(stream(), probe())
    ordered = sorted(starts.items(), key=lambda item: item[1])
    durations = {name: end - start for (name, start), (_, end) in zip(ordered, ordered[1:])}
    return first, idle, latencies, durations


def cell(values: list[float]) -> str:
    if not values:
        return f"{'-':>22}"
    return f"{len(values):>4} {statistics.median(values):>8.2f} {max(values):>8.2f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="smollm2-135m")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--every", type=float, default=2.0, help="seconds between dataset-quality requests")
    args = parser.parse_args()

    body = preview.demo_body(args.model)
    os.environ["OMP_NUM_THREADS"] = str(args.threads)  # the host inherits it
    with tempfile.TemporaryDirectory(prefix="loop-latency-bench-") as scratch, \
            hosting.running_host(Path(scratch) / "host.log", timeout=300.0) as url:
        first, idle, latencies, durations = asyncio.run(measure(url, body, args.every))

    idle_quality = statistics.median(idle)
    quality_goal = idle_quality + durations.get(LOAD_STAGE, 0.0)
    print(f"preview of {len(body['dataset'])} rows and {len(body['preference_dataset'])} pairs on {args.model}, "
          f"torch threads {args.threads}")
    print(f"dataset quality on the fresh host: first {first:.2f} s, then median {idle_quality:.2f} s "
          f"over {len(idle)}")
    print(f"{'stage':<30}{'length (s)':>11}   {'quality: n median max (s)':>26}   {'compare: n median max (s)':>26}")
    met = True
    for name, _, _ in preview.STAGES:
        if name not in durations:
            continue
        quality, compare = latencies.get(("quality", name), []), latencies.get(("compare", name), [])
        met &= max(compare, default=0.0) < COMPARE_GOAL and max(quality, default=0.0) <= quality_goal
        print(f"{name:<30}{durations[name]:>11.2f}   {cell(quality):>26}   {cell(compare):>26}")
    print(f"goals: compare under {COMPARE_GOAL:.1f} s, dataset quality within {quality_goal:.2f} s (idle "
          f"{idle_quality:.2f} s + the SAE baseline stage {durations.get(LOAD_STAGE, 0.0):.2f} s): "
          f"{'met' if met else 'MISSED'}")
    if not met:
        sys.exit(1)


if __name__ == "__main__":
    main()
