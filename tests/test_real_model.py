"""Previews on real pretrained models from the hub, through the real host.

The rest of the suite runs on tiny models, whose figures show only the machinery; these
tests check what only real weights show, and what only passes of real length show:
SmolLM2-135M-Instruct, an instruct model (one preview takes about a minute and a half
on two cores), and pythia-14m, whose GPT-NeoX attention fuses its query, key and value
projections into one (about 20 seconds).
"""

from __future__ import annotations

import json
import math
import re
from pathlib import Path

import httpx
import pytest
from httpx_sse import connect_sse

import hosting

DATASET = Path(__file__).resolve().parents[1] / "platform" / "data" / "demo_dataset.json"
INSTRUCT_MODEL = "smollm2-135m"
N_ROWS = 8  # enough for every pass; more rows would only lengthen the gradient passes

# One event per pass of a preview with preference pairs ("signal" events come only with a finding).
PASS_EVENTS = (
    "datasetQuality", "meta", "gradHeatmap", "step", "saePrediction", "influenceScores",
    "rlhfPrediction", "effectiveLR", "lossSharpness", "modelDiff", "calibration",
)

COMMON_ENGLISH = frozenset(
    "a an the and or but if then so as of to in on at by for with from into about is are was were be been "
    "it this that these those there here he she they we you i his her their our your its not no yes can "
    "will would should could do does did has have had what which who how when where first step answer".split()
)


@pytest.fixture(scope="module", params=[INSTRUCT_MODEL, "pythia-14m"])
def real_preview(request, tmp_path_factory):
    """The short id, the events and the host's log of one preview of the bundled dataset's first
    rows on a real model.

    The host is its own, on two threads (the suite's default of one would double the wait),
    and takes the model's gigabytes of memory with it when it stops.
    """
    bundled = json.loads(DATASET.read_text())
    body = {
        "model_id": request.param,
        "dataset": bundled["dataset"][:N_ROWS],
        "use_rlhf": True,
        "preference_dataset": bundled["preference_dataset"],
    }
    # Passes can be silent for minutes on a busy machine: wait long between events.
    timeout = httpx.Timeout(30.0, read=1200.0)
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("OMP_NUM_THREADS", "2")
        log = tmp_path_factory.mktemp("real-host") / "host.log"
        with hosting.running_host(log, timeout=300.0) as url, httpx.Client(timeout=timeout) as client:
            with connect_sse(client, "POST", f"{url}/training/simulate", json=body) as source:
                source.response.raise_for_status()
                events = [json.loads(message.data) for message in source.iter_sse()]
    return request.param, events, log.read_text()


def _of_type(events, kind):
    return [event for event in events if event["type"] == kind]


def test_every_pass_reports_and_none_is_skipped(real_preview):
    _, real_preview, _ = real_preview
    assert _of_type(real_preview, "error") == []
    assert {event["type"] for event in real_preview} >= set(PASS_EVENTS)
    lines = [event["line"] for event in _of_type(real_preview, "log")]
    assert [line for line in lines if "skipped: " in line or "fallback: " in line] == []
    assert real_preview[-1]["type"] == "log" and real_preview[-1]["line"].startswith("Simulation complete in ")
    assert _of_type(real_preview, "state")[-1] == {"type": "state", "state": "stopped", "step": N_ROWS}


def test_row_losses_are_those_of_a_trained_model(real_preview):
    from transformers import AutoConfig

    from ostra.compute import hangar

    short_id, real_preview, _ = real_preview
    vocabulary = AutoConfig.from_pretrained(hangar.get_hf_name(short_id)).vocab_size
    losses = [event["loss"] for event in _of_type(real_preview, "step")]
    assert len(losses) == N_ROWS
    # Weights that knew nothing would score the uniform loss ln(49152) ≈ 10.8 nats per token.
    assert sum(losses) / len(losses) < math.log(vocabulary) / 2


@pytest.mark.parametrize("real_preview", [INSTRUCT_MODEL], indirect=True)
def test_behavioural_diff_generates_english(real_preview):
    _, real_preview, _ = real_preview
    (diff,) = _of_type(real_preview, "modelDiff")
    words = re.findall(r"[A-Za-z']+", " ".join(output["output"] for output in diff["baseOutputs"]))
    assert len(words) >= 8, diff["baseOutputs"]
    common = [word for word in words if word.lower() in COMMON_ENGLISH]
    assert len(common) >= 0.3 * len(words), diff["baseOutputs"]


def test_loads_from_the_cache_print_no_progress_bars_into_the_hosts_log(real_preview):
    *_, log = real_preview
    assert "Loading " in log  # the run's own lines are there
    assert not re.search(r"\d+%\|| it/s\]|s/it\]", log), log
