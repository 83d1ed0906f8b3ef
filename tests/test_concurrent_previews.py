"""Previews at once in one host process: each gives what it gives alone, and none leaves the
process-wide functions that model loading replaces for a while (torch's initialisers, weight
tying, torch.linspace, the default dtype) replaced after it.

The host app runs in this process (uvicorn on 127.0.0.1 in a thread), so the test can look at
those functions in the process where the previews ran.
"""

from __future__ import annotations

import asyncio
import json
import sys
import tempfile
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
