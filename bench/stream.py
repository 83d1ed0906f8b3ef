"""Events per second from a preview's worker thread to an HTTP client on loopback.

Each event goes the preview's way: the worker thread hands it to the loop with
`loop.call_soon_threadsafe(queue.put_nowait, event)`, the stream takes it from the
queue, cleans it, frames it and the server writes it to the client. Our route and
stream are measured against the same route and stream written in plain Python; both
servers run the same worker in their own process, and the client counts frames.

    .venv/bin/python bench/stream.py [--events N] [--pairs N]
(put a dev build first on PYTHONPATH to measure it instead of the installed package).
Prints the median speed-up in events per second over interleaved pairs of requests, with
its spread and a verdict (goal: ours no slower, >= 1). Exits 1 when the goal is missed.
"""

import argparse
import asyncio
import json
import math
import os
import socket
import statistics
import subprocess
import sys
import time

import httpx

import interleave


def emitting_run(n_events):
    """A worker that emits `n_events` step-like events, then the end marker.

    The events are built once, up front, so the measurement is of the hand-over and
    the stream rather than of building dictionaries; nothing downstream changes them.
    """
    events = []
    for step in range(n_events):
        norms = {f"layers.{i}.lora_B.weight": 0.001 * (i + step % 7) for i in range(12)}
        norms["layers.0.lora_A.weight"] = math.nan
        events.append({"type": "step", "step": step, "loss": 2.5 - step * 1e-4, "gradNorm": 0.75, "norms": norms})

    def run(req, queue, loop):
        for event in events:
            loop.call_soon_threadsafe(queue.put_nowait, event)
        loop.call_soon_threadsafe(queue.put_nowait, {"__done__": True})

    return run


def plain_python_router(rehearse):
    """The preview route and its stream as a Python module would write them."""
    from concurrent.futures import ThreadPoolExecutor

    from fastapi import APIRouter, HTTPException
    from fastapi.responses import StreamingResponse

    router = APIRouter()
    SimulateRequest = rehearse.SimulateRequest

    def _sanitize(obj):
        if isinstance(obj, float):
            if math.isnan(obj) or math.isinf(obj):
                return None
            return obj
        if isinstance(obj, dict):
            return {k: _sanitize(v) for k, v in obj.items()}
        if isinstance(obj, list):
            return [_sanitize(v) for v in obj]
        return obj

    @router.post("/training/simulate")
    async def training_simulate(req: SimulateRequest):
        if not req.dataset:
            raise HTTPException(status_code=400, detail="No dataset provided.")
        print(f"[simulate:route] POST /training/simulate \u2014 model={req.model_id} rows={len(req.dataset)} "
              f"rank={req.rank} lr={req.lr}", flush=True)  # fmt: skip
        queue = asyncio.Queue()
        loop = asyncio.get_event_loop()
        loop.run_in_executor(ThreadPoolExecutor(max_workers=1), rehearse._run_simulation, req, queue, loop)

        async def _stream():
            while True:
                item = await queue.get()
                if item.get("__done__"):
                    return
                yield "data: " + json.dumps(_sanitize(item)) + "\n\n"

        return StreamingResponse(
            _stream(), media_type="text/event-stream", headers={"Cache-Control": "no-cache", "Connection": "keep-alive"}
        )

    return router


def serve(kind, port, n_events):
    import uvicorn
    from fastapi import FastAPI

    from ostra.compute import rehearse

    rehearse._run_simulation = emitting_run(n_events)
    app = FastAPI()
    app.include_router(rehearse.router if kind == "ours" else plain_python_router(rehearse))
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_server(kind, n_events):
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, __file__, "--serve", kind, "--port", str(port), "--events", str(n_events)],
        stdout=subprocess.DEVNULL,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
    )
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise RuntimeError(f"{kind} server did not start")


def stream_request(client, base_url, n_events):
    body = {"dataset": [{"instruction": "hi", "response": "hello"}]}
    received = bytearray()
    with client.stream("POST", f"{base_url}/training/simulate", json=body) as response:
        for chunk in response.iter_raw():
            received += chunk
    assert response.status_code == 200 and received.count(b"\n\n") == n_events, (response.status_code, n_events)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--pairs", type=int, default=21)
    parser.add_argument("--serve", choices=["ours", "plain"])
    parser.add_argument("--port", type=int)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve, args.port, args.events)
        return

    servers = {kind: start_server(kind, args.events) for kind in ("ours", "plain")}
    try:
        with httpx.Client(timeout=300) as client:
            pairs = interleave.run_pairs(lambda: stream_request(client, servers["ours"][1], args.events),
                                         lambda: stream_request(client, servers["plain"][1], args.events),
                                         pairs=args.pairs, warmup=2)
    finally:
        for proc, _ in servers.values():
            proc.terminate()
            proc.wait()
    met = pairs.report(f"preview stream, {args.events} events a request: ours, plain Python (reference)",
                       goal=1.0, speedup=True)
    print(f"  events per second: ours {args.events / statistics.median(pairs.ours):,.0f}, "
          f"plain Python {args.events / statistics.median(pairs.reference):,.0f}")
    interleave.exit_if_missed(met)


if __name__ == "__main__":
    main()
