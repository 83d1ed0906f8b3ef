"""A full preview on the platform's tiny causal LM: wall time by stage, the share of the run
spent outside torch and the other libraries, and peak RSS over consecutive previews.

The host app runs in this process (uvicorn on 127.0.0.1, in a thread) and the previews go to
it over HTTP with the bundled demo dataset and its preference pairs, as the README's main job
sends them, so every figure includes the real route, stream and client.

- Stages are cut at the arrival of the event that opens each one (its first log line; the
  "lossSharpness" event for the weights file, which logs nothing).
- Outside torch: during one extra preview, a sampler reads the worker's Python stack every
  millisecond. A sample
  with a frame of torch, transformers, PEFT, TransformerLens, sentence-transformers,
  scikit-learn (anything in site-packages) or of the platform's sibling modules is library
  time; every other sample is our C++ layer, the tensor methods it calls directly or the
  event path. That share is an upper bound on our own. Goal: under 5%.
- Memory: peak RSS of the process after the first and after the last preview. Goal: the
  last within 10% of the first (no graph, model or queue kept between runs).

    python bench/preview.py [--runs 5] [--model llama-3.2-1b]
"""

from __future__ import annotations

import argparse
import json
import resource
import socket
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PLATFORM = ROOT / "platform"
sys.path.append(str(PLATFORM))

import offline

offline.use_offline_hub()

import httpx
from httpx_sse import connect_sse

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
LIBRARY_PATHS = ("site-packages", str(PLATFORM / "ostra"))


class WorkerSampler(threading.Thread):
    """Classifies the preview worker's stack, sampled every `interval` seconds."""

    def __init__(self, run_simulation, interval: float = 0.001):
        super().__init__(daemon=True)
        self.run_simulation = run_simulation
        self.interval = interval
        self.library = 0
        self.ours = 0
        self.done = threading.Event()

    def _is_worker(self, frame) -> bool:
        while frame is not None:
            work_item = frame.f_locals.get("self") if frame.f_code.co_name == "run" else None
            if getattr(work_item, "fn", None) is self.run_simulation:
                return True
            frame = frame.f_back
        return False

    def run(self) -> None:
        me = threading.get_ident()
        while not self.done.is_set():
            for ident, frame in sys._current_frames().items():
                if ident == me or not self._is_worker(frame):
                    continue
                in_library = False
                while frame is not None and not in_library:
                    in_library = any(part in frame.f_code.co_filename for part in LIBRARY_PATHS)
                    frame = frame.f_back
                if in_library:
                    self.library += 1
                else:
                    self.ours += 1
            time.sleep(self.interval)


def serve():
    import host
    import uvicorn

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(host.create_app(), host="127.0.0.1", port=port, log_level="warning"))
    threading.Thread(target=server.run, daemon=True).start()
    while not server.started:
        time.sleep(0.05)
    return server, f"http://127.0.0.1:{port}"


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


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--model", default="llama-3.2-1b")
    args = parser.parse_args()

    demo = json.loads((PLATFORM / "data" / "demo_dataset.json").read_text())
    body = {"model_id": args.model, "use_rlhf": True, **demo}
    from ostra.compute import rehearse

    server, url = serve()
    runs, rss = [], []
    for _ in range(args.runs):
        runs.append(preview(url, body))
        rss.append(peak_rss_mib())
    # One more preview under the sampler, which holds the worker's frames while it reads
    # them: it runs last so that it changes neither the times nor the memory above.
    sampler = WorkerSampler(rehearse._run_simulation)
    sys.setswitchinterval(0.0005)  # let the sampler in often while the worker holds the GIL
    sampler.start()
    preview(url, body)
    sampler.done.set()
    server.should_exit = True

    print(f"preview of {len(demo['dataset'])} rows and {len(demo['preference_dataset'])} pairs on {args.model}, "
          f"{args.runs} runs in one server")
    print(f"{'stage':<30}{'run 1 (s)':>11}{f'run {args.runs} (s)':>11}")
    for name, _, _ in STAGES:
        first, last = runs[0][1].get(name), runs[-1][1].get(name)
        if first is not None or last is not None:
            print(f"{name:<30}{first or 0.0:>11.2f}{last or 0.0:>11.2f}")
    print(f"{'total':<30}{runs[0][0]:>11.2f}{runs[-1][0]:>11.2f}")
    samples = sampler.library + sampler.ours
    share = 100.0 * sampler.ours / samples if samples else float("nan")
    print(f"outside torch and the libraries: {share:.2f}% of {samples} worker samples (goal: under 5%)")
    print(f"peak RSS after run 1: {rss[0]:.0f} MiB, after run {args.runs}: {rss[-1]:.0f} MiB, "
          f"ratio {rss[-1] / rss[0]:.3f} (goal: at most 1.10)")


if __name__ == "__main__":
    main()
