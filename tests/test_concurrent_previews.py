"""Previews at once in one host process: each gives what it gives alone, none leaves the
process-wide functions that model loading replaces for a while (torch's initialisers, weight
tying, torch.linspace, the default dtype) replaced after it, and one in its behavioural diff
holds up no other request.

The host app runs in this process (uvicorn on 127.0.0.1 in a thread), so the test can look at
those functions in the process where the previews ran.
"""

from __future__ import annotations

import asyncio
import json
import sys
import tempfile
import threading
import time
from pathlib import Path

import httpx
import pytest
import torch
from httpx_sse import aconnect_sse

import hosting
import tiny_models

# Full fine-tuning: an adapter starts from random weights, which would change every gradient
# figure from one run to the next.
REQUEST = {
    "model_id": tiny_models.GPT_NEO,
    "use_full_ft": True,
    "dataset": [
        {"instruction": "What colour is the sky?", "response": "The sky is blue on a clear day."},
        {"instruction": "Name a fruit.", "response": "An apple is a fruit."},
        {"instruction": "Say hello", "output": "Hello there, friend!"},
        {"instruction": "Count to three.", "response": "One, two, three."},
    ],
}


@pytest.fixture(scope="module")
def server():
    import host

    with hosting.serving_in_thread(host.create_app()) as url:
        yield url


async def _timed_stream(client: httpx.AsyncClient) -> list[tuple[float, dict]]:
    async with aconnect_sse(client, "POST", "/training/simulate", json=REQUEST) as source:
        return [(time.monotonic(), json.loads(sse.data)) async for sse in source.aiter_sse()]


def previews_at_once(server: str, count: int) -> list[list[tuple[float, dict]]]:
    """The events of `count` previews started together, each with its arrival time."""

    async def all_of_them():
        async with httpx.AsyncClient(base_url=server, timeout=600) as client:
            return await asyncio.gather(*(_timed_stream(client) for _ in range(count)))

    return asyncio.run(all_of_them())


def lone_preview(server: str) -> list[dict]:
    (timed,) = previews_at_once(server, 1)
    return [event for _, event in timed]


# Log lines that carry what changes from run to run: the clock, the calibration's figures.
VARYING_LINES = ("Simulation complete in ", "Calibration complete. ")


def reproducible(events: list[dict]) -> list[dict]:
    """The events without what changes from run to run: the clock, the sharpness estimate
    (power iteration from a random vector), and the figures of the behavioural diff and the
    calibration, whose prompts are a shuffle of the dataset's instructions."""
    kept = []
    for event in events:
        if event["type"] == "step":
            event = {key: value for key, value in event.items() if key != "elapsedSec"}
        elif event["type"] in ("lossSharpness", "modelDiff", "calibration"):
            event = {"type": event["type"], "keys": list(event)}
        elif event["type"] == "log" and event["line"].startswith(VARYING_LINES):
            event = {"type": "log", "line": next(p for p in VARYING_LINES if event["line"].startswith(p))}
        kept.append(event)
    return kept


def replaceable_functions() -> dict:
    """What Transformers' from_pretrained swaps out while it builds a model, as it stands now."""
    from transformers import PreTrainedModel
    from transformers.initialization import TORCH_INIT_FUNCTIONS, TORCH_MODULES_TO_PATCH

    found = {
        "torch.linspace": torch.linspace,
        "torch.get_default_dtype()": torch.get_default_dtype(),
        "PreTrainedModel.tie_weights": PreTrainedModel.tie_weights,
        "PreTrainedModel.init_weights": PreTrainedModel.init_weights,
    }
    for module_name in TORCH_MODULES_TO_PATCH:
        module = sys.modules.get(module_name)
        for name in TORCH_INIT_FUNCTIONS:
            if hasattr(module, name):
                found[f"{module_name}.{name}"] = getattr(module, name)
    return found


def test_previews_at_once_run_as_they_would_alone(server, fresh_forge, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # the runs' weights files land here
    before = lone_preview(server)
    assert [event["type"] for event in before].count("modelDiff") == 1
    functions = replaceable_functions()

    pair = previews_at_once(server, 2)

    # They overlapped: each had streamed before the other ended.
    assert pair[0][0][0] < pair[1][-1][0] and pair[1][0][0] < pair[0][-1][0]
    assert replaceable_functions() == functions
    for timed in pair:
        assert reproducible([event for _, event in timed]) == reproducible(before)
    assert reproducible(lone_preview(server)) == reproducible(before)
    # Each run deleted the file recorded before its own; only the last one's is left.
    assert list(tmp_path.glob("sim_ft_*.pt")) == [Path(fresh_forge._FT_CKPT_PATH)]


# --- another preview's behavioural diff holds nothing up ------------------------------------


async def _marked_stream(client: httpx.AsyncClient, marks: dict[str, asyncio.Event]) -> list[tuple[float, dict]]:
    """The events of one preview with their arrival times; `marks[key]` is set once an event of
    type `key`, or a log event whose line is `key`, has arrived."""
    timed = []
    async with aconnect_sse(client, "POST", "/training/simulate", json=REQUEST) as source:
        async for sse in source.aiter_sse():
            event = json.loads(sse.data)
            timed.append((time.monotonic(), event))
            mark = marks.get(event["line"] if event["type"] == "log" else event["type"])
            if mark is not None:
                mark.set()
    return timed


async def _answered(client: httpx.AsyncClient, path: str, body: dict) -> tuple[float, dict]:
    """The answer to one request, with its arrival time."""
    response = await client.post(path, json=body)
    response.raise_for_status()
    return time.monotonic(), response.json()


def _arrival(timed: list[tuple[float, dict]], kind: str) -> float:
    (arrived,) = [at for at, event in timed if event["type"] == kind]
    return arrived


def test_a_preview_in_its_behavioural_diff_holds_up_no_other_request(server, fresh_forge, tmp_path, monkeypatch):
    """While one preview is inside its behavioural diff, a dataset-quality and a compare request
    are answered, and a second preview started then loads its models and streams.

    The first preview's comparison is held open, after it has compared, until those have
    arrived (a minute at most), so the order of arrivals tells whether anything waited for it.
    """
    from ostra.compute import contrast

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))  # the runs' weights files land here
    compare = contrast._run_model_diff_tl
    in_diff, others_arrived = threading.Event(), threading.Event()

    def held_open(*args, **kwargs):
        diff = compare(*args, **kwargs)
        in_diff.set()
        others_arrived.wait(timeout=60)
        return diff

    monkeypatch.setattr(contrast, "_run_model_diff_tl", held_open)

    async def scenario():
        async with httpx.AsyncClient(base_url=server, timeout=600) as client:
            first = asyncio.create_task(_marked_stream(client, {}))
            await asyncio.to_thread(in_diff.wait, 120)
            second_meta = asyncio.Event()
            second = asyncio.create_task(_marked_stream(client, {"meta": second_meta}))
            try:
                quality = await _answered(client, "/training/dataset-quality", {"dataset": REQUEST["dataset"]})
                compared = await _answered(client, "/training/simulate/compare", {"result_a": {}, "result_b": {}})
                await second_meta.wait()
            finally:
                others_arrived.set()
            return await first, await second, quality, compared

    first, second, (quality_at, quality), (compare_at, _) = asyncio.run(scenario())

    assert "error" not in quality and quality["nSamples"] == len(REQUEST["dataset"])
    diff_done = _arrival(first, "modelDiff")
    assert quality_at < diff_done and compare_at < diff_done
    # The second preview got through its own loads meanwhile (its probes of the catalogue's
    # hooked model wait for the diff, which runs that model).
    assert _arrival(second, "meta") < diff_done
    # The first ran alone up to its diff, and the diff's and the calibration's figures are left
    # out: what it gives is what a lone run gives.
    assert reproducible([event for _, event in second]) == reproducible([event for _, event in first])
    assert [event for _, event in first + second if event["type"] == "error"] == []
