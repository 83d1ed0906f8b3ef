"""A full preview on the platform's tiny causal LM through the host: wall time by stage, the
share of the host's CPU time spent in our modules, and peak RSS over consecutive previews.

The host (platform/host.py) runs in a child process, as it does beside the real app, with
torch on --threads threads (default 1, the steadiest on a shared machine); the previews go
to it over HTTP with the bundled demo dataset and its preference pairs, as the README's
main job sends them, so every figure includes the real route, stream and worker thread.

- Stages are cut at the arrival of the event that opens each one (its first log line; the
  "lossSharpness" event for the weights file, which logs nothing); printed for the first
  run and as the median of the later ones.
- Our share: perf samples every thread of the host during --profiled-runs more previews,
  and each sample goes to the code that owns it (bench/native_share.py): our modules,
  torch, Python code, other libraries. The method is first checked on a workload with
  known injected shares, GIL held and GIL released; the bench stops if it reads them
  wrong. Goal: our modules under 5% of the samples, judged on the median over the runs.
- Memory: peak RSS of the host after each unprofiled run. Goal: the last within 10% of
  the first (no graph, model or queue kept between runs).
Exits 1 when the method fails its check or a goal is missed. Needs `perf` (see
bench/native_share.py).

    .venv/bin/python bench/preview.py [--runs 5] [--profiled-runs 5] [--model tiny-gpt-neo] [--threads 1]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PLATFORM = ROOT / "platform"
sys.path.append(str(PLATFORM))

import httpx
from httpx_sse import connect_sse

import hosting
import interleave
import native_share
import tiny_models

# The event that opens each stage, in run order (the first stage opens with the request).
STAGES = [
    ("request, library imports", None, ""),
    ("Pass 0 dataset quality", "log", "[Pass 0] Dataset quality analysis"),
    ("model set-up, meta, batches", "log", "Loading "),
    ("Pass 1 SAE baseline", "log", "[Pass 1] Baseline SAE activations"),
    ("Pass 2 gradient landscape", "log", "[Pass 2] Gradient landscape"),
    ("Pass 2b influence", "log", "[Pass 2b] LiSSA influence scoring"),
    ("Pass 2c preference pairs", "log", "[Pass 2c] RLHF simulation"),
    ("Pass 3 NTK update", "log", "[Pass 3] NTK-linearized delta…"),
    ("weights file, eval prompts", "lossSharpness", ""),
    ("behavioural diff", "log", "Running model diff"),
    ("calibration", "log", "Running calibration"),
    ("completion", "log", "Simulation complete in "),
]
def preview(url: str, body: dict) -> tuple[float, dict[str, float]]:
    """Total seconds of one preview and the seconds of each stage."""
    starts: dict[str, float] = {STAGES[0][0]: 0.0}
    t0 = time.perf_counter()
    with httpx.Client(base_url=url, timeout=1800) as client, connect_sse(
        client, "POST", "/training/simulate", json=body
    ) as source:
        for sse in source.iter_sse():
            event, now = sse.json(), time.perf_counter() - t0
            for name, type_, prefix in STAGES:
                if name not in starts and event["type"] == type_ and event.get("line", "").startswith(prefix):
                    starts[name] = now
            if event["type"] == "error":
                raise RuntimeError(f"preview failed: {event['message']}")
    total = time.perf_counter() - t0
    ordered = [(name, starts[name]) for name, _, _ in STAGES if name in starts]
    ends = [start for _, start in ordered[1:]] + [total]
    return total, {name: end - start for (name, start), end in zip(ordered, ends)}


def demo_body(model_id: str) -> dict:
    """The main job's request: the bundled demo dataset with its preference pairs."""
    demo = json.loads((PLATFORM / "data" / "demo_dataset.json").read_text())
    return {"model_id": model_id, "use_rlhf": True, **demo}


def median_run(runs: list[tuple[float, dict[str, float]]]) -> tuple[float, dict[str, float]]:
    """The median total and the median of each stage over `runs`."""
    if not runs:
        return 0.0, {}
    names = {name for _, stages in runs for name in stages}
    return (statistics.median(total for total, _ in runs),
            {name: statistics.median(stages[name] for _, stages in runs if name in stages) for name in names})


def print_stages(columns: dict[str, tuple[float, dict[str, float]]]) -> None:
    """One row per stage that any column has, then the totals; a column per (total, stages)."""
    print(f"{'stage':<30}" + "".join(f"{label:>13}" for label in columns))
    for name, _, _ in STAGES:
        if any(name in stages for _, stages in columns.values()):
            print(f"{name:<30}" + "".join(f"{stages.get(name, 0.0):>13.2f}" for _, stages in columns.values()))
    print(f"{'total':<30}" + "".join(f"{total:>13.2f}" for total, _ in columns.values()))


def host_pid() -> int:
    """The host child that hosting.running_host has just started from this thread."""
    (pid,) = Path(f"/proc/self/task/{threading.get_native_id()}/children").read_text().split()
    return int(pid)


def peak_rss_mib(pid: int) -> float:
    status = Path(f"/proc/{pid}/status").read_text()
    return int(status.split("VmHWM:")[1].split()[0]) / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--profiled-runs", type=int, default=5)
    parser.add_argument("--model", default=tiny_models.GPT_NEO)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()

    tiny_models.ensure_built()
    if not native_share.validate():
        print("the native-sample share misreads known shares: no share of the preview is reported")
        sys.exit(1)
    body = demo_body(args.model)
    os.environ["OMP_NUM_THREADS"] = str(args.threads)  # the host inherits it
    runs, rss, shares = [], [], []
    with tempfile.TemporaryDirectory(prefix="preview-bench-") as scratch, \
            hosting.running_host(Path(scratch) / "host.log") as url:
        pid = host_pid()
        for _ in range(args.runs):
            runs.append(preview(url, body))
            rss.append(peak_rss_mib(pid))
        # The profiled runs come last, so that perf's cost changes neither the times nor
        # the memory above.
        for _ in range(args.profiled_runs):
            with native_share.Recording(pid) as recording:
                preview(url, body)
            shares.append(recording.shares())

    print(f"preview of {len(body['dataset'])} rows and {len(body['preference_dataset'])} pairs on {args.model}, "
          f"{args.runs} runs in one host, torch threads {args.threads}")
    print_stages({"run 1 (s)": runs[0], "later (s)": median_run(runs[1:])})
    for index, share in enumerate(shares, 1):
        print(f"profiled run {index}: {native_share.describe(share)}")
    ours = interleave.judge("our modules' share of the host's CPU samples during a preview",
                            [share["ours"] for share in shares], goal=0.05, higher_is_better=False)
    growth = rss[-1] / rss[0]
    kept = growth <= 1.10
    print(f"peak RSS of the host after each run: {', '.join(f'{r:.0f}' for r in rss)} MiB; last over first "
          f"{growth:.3f} (goal: at most 1.10): {'met' if kept else 'MISSED'}")
    interleave.exit_if_missed(ours, kept)


if __name__ == "__main__":
    main()
