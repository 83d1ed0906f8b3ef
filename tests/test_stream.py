"""The preview route and its Server-Sent Events stream, through a real server and client.

Most tests replace the module's `_run_simulation` with a Python stand-in that talks to
the queue the way the real run does (`loop.call_soon_threadsafe(queue.put_nowait, ...)`),
so they run a uvicorn server inside this process; the real run is used for its error report.
"""

import asyncio
import collections.abc
import gc
import inspect
import json
import logging
import math
import os
import socket
import subprocess
import sys
import threading
import weakref

import httpx
import pytest
import uvicorn
from httpx_sse import connect_sse

from ostra.compute import rehearse

NO_DATASET = "No dataset provided. Connect a repository or upload a dataset file to run simulation."
DONE = {"__done__": True}
ROWS = [{"instruction": "Say hi", "response": "Hi"}]
WAIT = 30  # seconds: a bound on waits that normally take milliseconds


@pytest.fixture(scope="module")
def live_server():
    """Base URL of the platform host app served by uvicorn on a thread of this process."""
    import host

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    server = uvicorn.Server(uvicorn.Config(host.create_app(), log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    while not server.started:
        assert thread.is_alive(), "the server did not start"
        threading.Event().wait(0.01)
    yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    server.should_exit = True
    thread.join(WAIT)


class FakeRun:
    """Stands in for `_run_simulation`: emits `events` and then the end marker.

    Records what each call received. `gate`, when given, is called on the worker thread
    after the first `hold_after` events, so a test can hold the run at that point.
    """

    def __init__(self, events, hold_after=None, gate=None, marker=DONE):
        self.events, self.hold_after, self.gate, self.marker = events, hold_after, gate, marker
        self.calls = []
        self.finished = threading.Event()

    def __call__(self, req, queue, loop):
        self.calls.append({"req": req, "queue": queue, "loop": loop, "thread": threading.current_thread()})
        for index, event in enumerate(self.events(req) if callable(self.events) else self.events):
            if index == self.hold_after:
                self.gate()
            loop.call_soon_threadsafe(queue.put_nowait, event)
        if self.marker is not None:
            loop.call_soon_threadsafe(queue.put_nowait, self.marker)
        self.finished.set()


@pytest.fixture
def fake_run(monkeypatch):
    def install(*args, **kwargs):
        run = FakeRun(*args, **kwargs)
        monkeypatch.setattr(rehearse, "_run_simulation", run)
        return run

    return install


def post_simulate(base_url, body, **kwargs):
    return httpx.post(f"{base_url}/training/simulate", json=body, timeout=WAIT, **kwargs)


def stream_body(base_url, body):
    with httpx.Client(timeout=WAIT) as client:
        with client.stream("POST", f"{base_url}/training/simulate", json=body) as response:
            return response, b"".join(response.iter_raw())


def test_each_event_is_one_exact_frame_and_the_marker_ends_the_stream(live_server, fake_run):
    fake_run(
        [
            {"type": "log", "line": "[Pass 0] Dataset quality \u2014 ok"},
            {"type": "signal", "values": [1.5, math.nan, {"deep": [math.inf, -math.inf, 2]}], "ok": True, "n": 3},
            {"type": "meta", "pair": (math.nan, 1), 7: "seven", None: 0.1, 2.5: "x", True: "t"},
            {"type": "state", "__done__": False},
            {"type": "state", "__done__": 0},
            {"type": "log", "line": 'quote " backslash \\ tab \t line \n caf\u00e9 \U0001f600'},
            DONE,
            {"type": "log", "line": "never sent"},
        ],
        marker=None,
    )
    response, body = stream_body(live_server, {"dataset": ROWS})
    assert response.status_code == 200
    assert body.decode("ascii") == (
        'data: {"type": "log", "line": "[Pass 0] Dataset quality \\u2014 ok"}\n\n'
        'data: {"type": "signal", "values": [1.5, null, {"deep": [null, null, 2]}], "ok": true, "n": 3}\n\n'
        'data: {"type": "meta", "pair": [NaN, 1], "7": "seven", "null": 0.1, "2.5": "x", "true": "t"}\n\n'
        'data: {"type": "state", "__done__": false}\n\n'
        'data: {"type": "state", "__done__": 0}\n\n'
        'data: {"type": "log", "line": "quote \\" backslash \\\\ tab \\t line \\n caf\\u00e9 \\ud83d\\ude00"}\n\n'
    )
    assert response.headers["content-type"] == "text/event-stream; charset=utf-8"
    names = [name.lower() for name, _ in response.headers.raw]
    assert response.headers["cache-control"] == "no-cache"
    assert response.headers["connection"] == "keep-alive"
    assert names.index(b"cache-control") < names.index(b"connection")


@pytest.mark.parametrize("marker", [{"__done__": 1}, {"__done__": "yes", "type": "state"}, {"__done__": [0]}])
def test_any_true_marker_ends_the_stream(live_server, fake_run, marker):
    fake_run([{"type": "log", "line": "one"}], marker=marker)
    _, body = stream_body(live_server, {"dataset": ROWS})
    assert body == b'data: {"type": "log", "line": "one"}\n\n'


def test_the_run_gets_the_record_the_queue_and_the_loop_on_its_own_thread(live_server, fake_run):
    run = fake_run([])
    for _ in range(2):
        response = post_simulate(live_server, {"dataset": ROWS * 3, "rank": 4, "model_id": "gpt2"})
        assert (response.status_code, response.content) == (200, b"")
    first, second = run.calls
    assert isinstance(first["req"], rehearse.SimulateRequest)
    assert (first["req"].dataset, first["req"].rank, first["req"].model_id) == (ROWS * 3, 4, "gpt2")
    assert type(first["queue"]) is asyncio.Queue and first["queue"].maxsize == 0
    assert isinstance(first["loop"], asyncio.AbstractEventLoop) and first["loop"].is_running()
    assert first["queue"] is not second["queue"]
    # A new one-thread executor per request: its worker is nobody else's.
    assert first["thread"].name.startswith("ThreadPoolExecutor-") and first["thread"].name.endswith("_0")
    assert first["thread"].name != second["thread"].name
    assert first["thread"] is not threading.main_thread()


@pytest.mark.parametrize(
    "body, line",
    [
        ({"dataset": ROWS}, "model=meta-llama/Llama-3.2-1B-Instruct rows=1 rank=8 lr=0.0002"),
        ({"dataset": ROWS * 5, "model_id": "gpt2", "rank": 16, "lr": 0.00002}, "model=gpt2 rows=5 rank=16 lr=2e-05"),
        ({"dataset": ROWS, "model_id": "m\u00fcnchen/x", "lr": 1}, "model=m\u00fcnchen/x rows=1 rank=8 lr=1.0"),
    ],
)
def test_the_route_logs_one_line(live_server, fake_run, capsys, body, line):
    fake_run([])
    capsys.readouterr()
    assert post_simulate(live_server, body).status_code == 200
    assert capsys.readouterr().out == f"[simulate:route] POST /training/simulate \u2014 {line}\n"


@pytest.mark.parametrize("body", [{}, {"dataset": None}, {"dataset": []}])
def test_no_dataset_is_refused_before_anything_starts(live_server, fake_run, capsys, body):
    run = fake_run([])
    capsys.readouterr()
    response = post_simulate(live_server, body)
    assert (response.status_code, response.json()) == (400, {"detail": NO_DATASET})
    assert run.calls == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "body",
    [{"dataset": "rows"}, {"dataset": [1]}, {"dataset": ROWS, "rank": "many"}, {"dataset": ROWS, "use_rlhf": "maybe"}],
)
def test_bodies_of_the_wrong_types_are_refused_by_the_framework(live_server, fake_run, body):
    run = fake_run([])
    assert post_simulate(live_server, body).status_code == 422
    assert run.calls == []


def test_two_previews_at_once_stream_independently(live_server, fake_run):
    both_running = threading.Barrier(2, timeout=WAIT)

    def events(req):
        for step in range(50):
            if step == 10:
                both_running.wait()
            yield {"type": "step", "run": req.model_id, "step": step}

    fake_run(events)
    bodies = {}

    def read(name):
        bodies[name] = stream_body(live_server, {"dataset": ROWS, "model_id": name})[1]

    readers = [threading.Thread(target=read, args=(name,)) for name in ("run-a", "run-b")]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(WAIT)
    for name in ("run-a", "run-b"):
        frames = bodies[name].decode().split("\n\n")
        assert frames.pop() == ""
        assert [json.loads(frame.removeprefix("data: ")) for frame in frames] == [
            {"type": "step", "run": name, "step": step} for step in range(50)
        ]


async def _drain(queue):
    items = []
    while not queue.empty():
        items.append(queue.get_nowait())
    return items


async def _stream_is_waiting(queue):
    return bool(queue._getters)


def test_a_client_that_leaves_does_not_stop_the_run(live_server, fake_run):
    resume = threading.Event()
    run = fake_run([{"type": "log", "line": f"line {n}"} for n in range(4)], hold_after=1, gate=lambda: resume.wait(WAIT))
    with httpx.Client(timeout=WAIT) as client:
        with client.stream("POST", f"{live_server}/training/simulate", json={"dataset": ROWS}) as response:
            assert next(response.iter_raw()) == b'data: {"type": "log", "line": "line 0"}\n\n'
    queue, loop = run.calls[0]["queue"], run.calls[0]["loop"]
    # Once the server has noticed the disconnect, nobody waits on the queue any more.
    for _ in range(WAIT * 100):
        if not asyncio.run_coroutine_threadsafe(_stream_is_waiting(queue), loop).result(WAIT):
            break
        threading.Event().wait(0.01)
    resume.set()
    assert run.finished.wait(WAIT)
    leftovers = asyncio.run_coroutine_threadsafe(_drain(queue), loop).result(WAIT)
    assert leftovers == [{"type": "log", "line": f"line {n}"} for n in (1, 2, 3)] + [DONE]
    # The server is healthy: the next preview streams to its end.
    fake_run([{"type": "log", "line": "next"}])
    assert stream_body(live_server, {"dataset": ROWS})[1] == b'data: {"type": "log", "line": "next"}\n\n'


@pytest.mark.parametrize("bad", [{"value": {1, 2}}, {"value": object()}, {("tuple", "key"): 1}])
def test_an_event_json_cannot_encode_ends_only_its_own_stream(live_server, fake_run, bad):
    run = fake_run([{"type": "log", "line": "before"}, {"type": "bad", **bad}, {"type": "log", "line": "after"}])
    received = b""
    with pytest.raises(httpx.RemoteProtocolError):
        with httpx.Client(timeout=WAIT) as client:
            with client.stream("POST", f"{live_server}/training/simulate", json={"dataset": ROWS}) as response:
                for chunk in response.iter_raw():
                    received += chunk
    assert received == b'data: {"type": "log", "line": "before"}\n\n'
    assert run.finished.wait(WAIT)
    fake_run([{"type": "log", "line": "next"}])
    assert stream_body(live_server, {"dataset": ROWS})[1] == b'data: {"type": "log", "line": "next"}\n\n'


async def test_the_stream_reads_nothing_behind_the_marker_and_stays_ended(monkeypatch):
    run = FakeRun([{"type": "log", "line": "x"}, DONE, {"type": "log", "line": "left"}], marker=None)
    monkeypatch.setattr(rehearse, "_run_simulation", run)
    response = await rehearse.training_simulate(rehearse.SimulateRequest(dataset=ROWS))
    assert response.media_type == "text/event-stream"
    assert run.finished.wait(WAIT)
    frames = [frame async for frame in response.body_iterator]
    assert frames == ['data: {"type": "log", "line": "x"}\n\n']
    with pytest.raises(StopAsyncIteration):
        await response.body_iterator.__anext__()
    assert await _drain(run.calls[0]["queue"]) == [{"type": "log", "line": "left"}]


async def test_the_stream_uses_the_modules_sanitize_when_it_runs(monkeypatch):
    monkeypatch.setattr(rehearse, "_run_simulation", FakeRun([{"type": "log", "line": "x"}]))
    monkeypatch.setattr(rehearse, "_sanitize", lambda event: {**event, "cleaned": True})
    response = await rehearse.training_simulate(rehearse.SimulateRequest(dataset=ROWS))
    assert [frame async for frame in response.body_iterator] == [
        'data: {"type": "log", "line": "x", "cleaned": true}\n\n'
    ]


class FloatKind(float):
    pass


class DictKind(dict):
    pass


class ListKind(list):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (math.nan, None),
        (math.inf, None),
        (-math.inf, None),
        (FloatKind("nan"), None),
        ({"a": [1.0, {"b": math.nan}], "c": (math.nan,)}, {"a": [1.0, {"b": None}], "c": (math.nan,)}),
        (DictKind(x=math.inf), {"x": None}),
        (ListKind([math.nan, 2]), [None, 2]),
        ([True, 0, "nan", None, {math.nan}], [True, 0, "nan", None, {math.nan}]),
    ],
)
def test_sanitize(value, expected):
    cleaned = rehearse._sanitize(value)
    assert repr(cleaned) == repr(expected)
    assert type(cleaned) is type(expected)


def test_sanitize_copies_containers_and_keeps_everything_else():
    finite, nan_key = 0.25, float("nan")
    event = {"type": "x", "values": [finite, math.nan], nan_key: 1, "tuple": (1, 2)}
    cleaned = rehearse._sanitize(event)
    assert math.isnan(event["values"][1])  # the argument is left alone
    assert cleaned["values"] is not event["values"] and cleaned["values"][0] is finite
    assert list(cleaned) == list(event) and cleaned["tuple"] is event["tuple"]
    with pytest.raises(RecursionError):
        deep = []
        for _ in range(100_000):
            deep = [deep]
        rehearse._sanitize(deep)


def test_a_run_that_fails_to_load_its_model_reports_the_error_and_ends(host_server):
    body = {"dataset": ROWS * 2, "model_id": "no-such-org/no-such-model"}
    with httpx.Client(timeout=300) as client:
        with connect_sse(client, "POST", f"{host_server}/training/simulate", json=body) as source:
            assert source.response.headers["content-type"] == "text/event-stream; charset=utf-8"
            events = [json.loads(sse.data) for sse in source.iter_sse()]
    error, message, trace, state = events[-4:]
    assert error["type"] == "error" and error["message"]
    assert message == {"type": "log", "line": "ERROR: " + error["message"]}
    assert trace["type"] == "log" and trace["line"].startswith("Traceback (most recent call last):")
    assert state == {"type": "state", "state": "stopped", "step": 0}


def test_a_process_that_streamed_exits_cleanly():
    """Nothing the stream keeps for the process is freed after the interpreter has finalised."""
    child = """
import asyncio
from ostra.compute import rehearse

rehearse._run_simulation = lambda req, queue, loop: loop.call_soon_threadsafe(queue.put_nowait, {"__done__": True})

async def main():
    response = await rehearse.training_simulate(rehearse.SimulateRequest(dataset=[{"instruction": "hi"}]))
    assert [frame async for frame in response.body_iterator] == []

asyncio.run(main())
"""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path for path in sys.path if path)}
    result = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr


def a_run_that_emits(*events):
    """A `_run_simulation` stand-in that puts `events` on the queue and keeps nothing."""

    def run(req, queue, loop):
        for event in events:
            loop.call_soon_threadsafe(queue.put_nowait, event)

    return run


async def test_the_stream_is_an_async_generator_with_its_methods(monkeypatch):
    monkeypatch.setattr(rehearse, "_run_simulation", a_run_that_emits({"type": "log", "line": "x"}, DONE))
    response = await rehearse.training_simulate(rehearse.SimulateRequest(dataset=ROWS))
    body = response.body_iterator
    assert isinstance(body, collections.abc.AsyncGenerator) and inspect.getasyncgenstate(body) == "AGEN_CREATED"
    assert body.__qualname__.endswith("_stream") and body.ag_code.co_flags & inspect.CO_ASYNC_GENERATOR
    assert await body.asend(None) == 'data: {"type": "log", "line": "x"}\n\n'
    with pytest.raises(LookupError):
        await body.athrow(LookupError("from the server"))
    assert inspect.getasyncgenstate(body) == "AGEN_CLOSED"
    await body.aclose()
    with pytest.raises(StopAsyncIteration):
        await body.__anext__()


async def test_a_pending_step_dropped_while_it_waits_is_collected_and_reported(monkeypatch, caplog):
    monkeypatch.setattr(rehearse, "_run_simulation", a_run_that_emits())  # no event, no end marker
    response = await rehearse.training_simulate(rehearse.SimulateRequest(dataset=ROWS))
    step = asyncio.ensure_future(response.body_iterator.__anext__())
    await asyncio.sleep(0.05)  # the step waits on the queue, which only the stream holds
    assert not step.done()
    watch = weakref.ref(step)
    del step, response
    with caplog.at_level(logging.ERROR, logger="asyncio"):
        gc.collect()
    assert watch() is None
    assert "Task was destroyed but it is pending!" in caplog.text
