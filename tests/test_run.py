"""The preview run `_run_simulation`, from Pass 0 to the SAE prediction, through a real host.

Every preview goes over HTTP to the platform host (uvicorn on 127.0.0.1) and is read back
as raw Server-Sent Events, on the offline tiny models. The host runs in a process of this
module's own so that its console output (the "[simulate] " lines) can be read.
"""

from __future__ import annotations

import asyncio
import json
import re
import time
from pathlib import Path

import httpx
import pytest
from httpx_sse import aconnect_sse

import hosting


ROWS = [
    {"instruction": "What colour is the sky?", "response": "The sky is blue on a clear day."},
    {"instruction": "Name a fruit.", "response": "An apple is a fruit."},
    {"instruction": "Say hello", "output": "Hello there, friend!"},
    {"instruction": "Count to three.", "response": "One, two, three."},
]

DONE_LINE = re.compile(r"Simulation complete in \d+\.\d+s\.")

# The late stages may add their own events between the SAE prediction and the completion.
LATE_TYPES = {"log", "influenceScores", "rlhfPrediction", "effectiveLR", "lossSharpness", "modelDiff", "calibration"}


# --- a host whose console we can read ----------------------------------------------------


class Host:
    def __init__(self, url: str, log_path: Path):
        self.url = url
        self.log_path = log_path

    def console(self) -> str:
        return self.log_path.read_text(errors="replace")

    def completions(self) -> int:
        return self.console().count("[simulate] Simulation complete in ")


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    log_path = tmp_path_factory.mktemp("run-host") / "host.log"
    with hosting.running_host(log_path) as url:
        yield Host(url, log_path)


# --- reading a preview ---------------------------------------------------------------------


def preview_frames(host: Host, body: dict) -> list[bytes]:
    """The raw frames of one preview's response body, checked to be nothing but frames."""
    with httpx.Client(base_url=host.url, timeout=300) as client:
        response = client.post("/training/simulate", json=body)
        assert response.status_code == 200, response.text
        raw = response.content
    assert raw.endswith(b"\n\n")
    frames = raw[:-2].split(b"\n\n")
    for frame in frames:
        assert frame.startswith(b"data: ") and b"\n" not in frame
    return frames


def preview(host: Host, **settings) -> list[dict]:
    settings.setdefault("dataset", ROWS)
    return [json.loads(frame[len(b"data: "):]) for frame in preview_frames(host, settings)]


def log_lines(events: list[dict]) -> list[str]:
    return [event["line"] for event in events if event["type"] == "log"]


def first(events: list[dict], type_: str) -> dict:
    return next(event for event in events if event["type"] == type_)


def assert_completed(events: list[dict], n_batches: int) -> None:
    assert events[-2] == {"type": "state", "state": "stopped", "step": n_batches}
    assert events[-1]["type"] == "log" and DONE_LINE.fullmatch(events[-1]["line"])
    assert not any(event["type"] == "error" for event in events)


def assert_error_report(events: list[dict], text_part: str) -> str:
    """The last four events are the error report; returns the error's text."""
    error, error_log, trace, stopped = events[-4:]
    assert error["type"] == "error" and text_part in error["message"]
    assert error_log == {"type": "log", "line": "ERROR: " + error["message"]}
    # The interpreter's own formatting; frames appear where Python code raised.
    assert trace["type"] == "log" and trace["line"].endswith(error["message"] + "\n")
    assert stopped == {"type": "state", "state": "stopped", "step": 0}
    return error["message"]


def trainable_parameters(hf_name: str, adapter_targets: list[str] | None) -> dict[str, int]:
    """Name -> element count of the parameters a preview trains, as the libraries leave them."""
    import torch
    from transformers import AutoModelForCausalLM

    model = AutoModelForCausalLM.from_pretrained(hf_name, dtype=torch.float32)
    if adapter_targets is not None:
        from peft import LoraConfig, TaskType, get_peft_model

        config = LoraConfig(task_type=TaskType.CAUSAL_LM, r=8, lora_alpha=16, lora_dropout=0.05,
                            target_modules=adapter_targets)
        model = get_peft_model(model, config)
    return {name: p.numel() for name, p in model.named_parameters() if p.requires_grad}


# --- a preview that succeeds ---------------------------------------------------------------


def test_preview_streams_the_early_stages_in_order(host, offline_hub):
    console_before = len(host.console())
    frames = preview_frames(host, {"dataset": ROWS})
    events = [json.loads(frame[len(b"data: "):]) for frame in frames]
    # Standard-writer JSON: ", " and ": " separators, ASCII only (the dash of "Mode" escaped).
    for frame, event in zip(frames, events):
        assert frame == b"data: " + json.dumps(event).encode("ascii")
    meta_frame = next(frame for frame in frames if b'"type": "meta"' in frame)
    assert b"LoRA (simulation \\u2014 no real training)" in meta_frame

    quality = events[1]
    assert events[0] == {"type": "log", "line": "[Pass 0] Dataset quality analysis…"}
    assert quality["type"] == "datasetQuality" and quality["nSamples"] == 4
    assert events[2]["line"] == (
        f"[Pass 0] diversity={quality['diversityScore']:.2f} harmful={quality['harmfulCount']}"
        f" flagged={len(quality['flaggedRows'])}"
    )
    assert events[3] == {"type": "log", "line": f"Loading llama-3.2-1b ({offline_hub.neo})…"}

    trainable = trainable_parameters(offline_hub.neo, ["q_proj", "v_proj"])
    assert events[4] == {
        "type": "meta",
        "modelClass": "llama-3.2-1b",
        "modelId": "llama-3.2-1b",
        "trainableParams": sum(trainable.values()),
        "isLora": True,
        "isSimulation": True,
        "algoConfig": {
            "title": "LoRA Simulation",
            "config": [
                {"k": "Mode", "v": "LoRA (simulation — no real training)"},
                {"k": "LR", "v": "2.00e-04"},
                {"k": "Virtual steps", "v": "12 (from 3 epoch config)"},
                {"k": "Grad clip", "v": "1.0"},
                {"k": "Rank", "v": "8"},
                {"k": "Alpha", "v": "16"},
                {"k": "Gradient batches", "v": "4"},
                {"k": "Dataset samples", "v": "4"},
            ],
        },
    }
    assert events[5] == {"type": "state", "state": "running", "step": 0}
    assert events[6]["line"] == "[Pass 1] Baseline SAE activations…"
    assert re.fullmatch(r"\[Pass 1\] \d+ active SAE features", events[7]["line"])
    assert events[8]["line"] == "[Pass 2] Gradient landscape…"

    # One gradHeatmap and one step per row, the pair sharing one norm mapping.
    rows = events[9:17]
    assert [event["type"] for event in rows] == ["gradHeatmap", "step"] * 4
    for bi, (heatmap, step) in enumerate(zip(rows[::2], rows[1::2])):
        assert heatmap["step"] == bi and list(heatmap) == ["type", "step", "layerNorms"]
        assert list(heatmap["layerNorms"]) == list(trainable)  # adapter tensors only, in model order
        assert list(step) == ["type", "step", "loss", "learning_rate", "maxGrad", "gradNorms", "stepMs",
                              "elapsedSec", "epoch", "batch", "totalBatches", "lossStats", "isSimulation"]
        assert step["gradNorms"] == heatmap["layerNorms"]
        assert (step["step"], step["batch"], step["totalBatches"], step["epoch"], step["stepMs"]) == (bi, bi, 4, 0, 0)
        assert step["learning_rate"] == 0.0002 and step["isSimulation"] is True
        assert step["lossStats"] == {"min": step["loss"], "max": step["loss"], "mean": step["loss"], "delta": 0.0}
        assert step["loss"] > 0 and step["maxGrad"] >= 0 and isinstance(step["elapsedSec"], float)

    # What follows Pass 2: optional signals, then the SAE prediction of layer 2.
    rest = events[17:]
    while rest[0]["type"] == "signal":
        rest = rest[1:]
    prediction = rest[0]
    assert list(prediction) == ["type", "layer", "nFeatures", "topFeatures", "simulated"]
    assert (prediction["type"], prediction["layer"], prediction["nFeatures"]) == ("saePrediction", 2, 8 * 64)
    features = prediction["topFeatures"]
    assert 0 < len(features) <= 50
    magnitudes = [abs(feature["score"]) for feature in features]
    assert magnitudes == sorted(magnitudes, reverse=True)
    for feature in features:
        assert list(feature) == ["feature_idx", "score", "direction", "base_act"]
        assert feature["direction"] == ("strengthen" if feature["score"] > 0 else "suppress") or feature["score"] == 0.0
    assert len({feature["feature_idx"] for feature in features}) == len(features)

    assert {event["type"] for event in rest[1:-2]} <= LATE_TYPES
    assert_completed(events, n_batches=4)

    # Every log line also goes to the console, in order.
    console = host.console()[console_before:]
    position = 0
    for line in log_lines(events):
        position = console.index("[simulate] " + line + "\n", position)


def test_settings_shape_the_meta_event(host, offline_hub):
    rows = ROWS * 18  # 72 rows: the run takes 64, and 16 of them are gradient batches
    events = preview(host, dataset=rows, use_full_ft=True, use_qlora=True, lr=0.00002, grad_clip=0.05, epochs=2,
                     grad_accum_steps=3, use_rlhf=True, preference_dataset=[{"prompt": "p", "chosen": "a",
                                                                             "rejected": "b"}] * 3)
    assert first(events, "datasetQuality")["nSamples"] == 64
    meta = first(events, "meta")
    trainable = trainable_parameters(offline_hub.neo, None)
    assert meta["isLora"] is False and meta["trainableParams"] == sum(trainable.values())
    assert meta["algoConfig"] == {
        "title": "Full FT Simulation",
        "config": [
            {"k": "Mode", "v": "Full FT (simulation — no real training)"},
            {"k": "LR", "v": "2.00e-05"},
            {"k": "Virtual steps", "v": "42 (from 2 epoch config)"},
            {"k": "Grad clip", "v": "0.05"},
            {"k": "Params", "v": f"{sum(trainable.values()):,}"},
            {"k": "Gradient batches", "v": "16"},
            {"k": "Dataset samples", "v": "64"},
            {"k": "RLHF pairs", "v": "3"},
        ],
    }
    assert not any("LoRA targets" in line for line in log_lines(events))
    heatmap = first(events, "gradHeatmap")
    assert set(heatmap["layerNorms"]) <= set(trainable) and not any("lora" in name for name in heatmap["layerNorms"])
    steps = [event for event in events if event["type"] == "step"]
    assert [step["step"] for step in steps] == list(range(16))

    # Gradients far above the clipping bound raise the spike signal right after the last row.
    spike = events[events.index(steps[-1]) + 1]
    mean_max_grad = spike["meta"]["mean_max_grad"]
    assert mean_max_grad == pytest.approx(sum(step["maxGrad"] for step in steps) / 16, abs=1e-6)
    assert mean_max_grad > 0.05 * 5
    assert spike == {
        "type": "signal",
        "signalType": "gradient_spike",
        "severity": "critical" if mean_max_grad > 0.05 * 20 else "warn",
        "message": f"[Sim] Mean max gradient {mean_max_grad:.4f} is {mean_max_grad / 0.05:.1f}× grad_clip=0.05"
                   " — instability likely",
        "step": 16,
        "meta": {"mean_max_grad": mean_max_grad, "simulated": True},
    }
    assert_completed(events, n_batches=16)


def test_continued_pretraining_has_no_adapter_but_reports_rank(host, offline_hub):
    events = preview(host, use_cpt=True, target_modules=["not_a_module"])
    meta = first(events, "meta")
    assert meta["algoConfig"]["title"] == "CPT Simulation"
    assert meta["isLora"] is True
    assert [row["k"] for row in meta["algoConfig"]["config"]][4:6] == ["Rank", "Alpha"]
    assert meta["trainableParams"] == sum(trainable_parameters(offline_hub.neo, None).values())
    assert_completed(events, n_batches=4)


# --- the model set-up's fall-backs -----------------------------------------------------------


@pytest.mark.parametrize(
    ("model_id", "target_modules", "adjusted"),
    [
        # No known targets: the silent q_proj/v_proj default is refused, then inferred.
        ("pythia-14m", [], "['query_key_value']"),
        # Requested targets that do not fit GPT-2's Conv1D layers.
        ("gpt2", ["q_proj", "v_proj"], "['c_attn']"),
    ],
)
def test_refused_adapter_targets_are_inferred_once(host, model_id, target_modules, adjusted):
    events = preview(host, model_id=model_id, target_modules=target_modules)
    lines = log_lines(events)
    loading = next(i for i, line in enumerate(lines) if line.startswith("Loading "))
    assert lines[loading + 1] == "LoRA targets adjusted → " + adjusted
    assert sum(line.startswith("LoRA targets adjusted") for line in lines) == 1
    target = adjusted[2:-2]
    assert all(f".{target}.lora_" in name for name in first(events, "gradHeatmap")["layerNorms"])
    assert_completed(events, n_batches=4)


def test_tokenizer_without_pad_token_pads_with_eos(host):
    # GPT-2 has no pad token; rows of different lengths need padding to form one batch.
    rows = [{"instruction": "Hi", "response": "Yo"}, {"instruction": "Tell me a long story " * 5, "response": "No."}]
    events = preview(host, model_id="gpt2", dataset=rows)
    assert first(events, "meta")["modelId"] == "gpt2"
    assert [event["step"] for event in events if event["type"] == "step"] == [0, 1]
    assert_completed(events, n_batches=2)


def test_rows_without_answers_fall_back_to_their_text(host):
    rows = [{"text": "Once upon a time there was a cat."}, {"text": "   "}, {"instruction": "Only a question"},
            {"text": "The end."}]
    events = preview(host, dataset=rows)
    # No row has an instruction and an answer: the "text" values are used, blank ones
    # dropped, so 2 of the 4 rows become batches.
    assert {"k": "Gradient batches", "v": "4"} in first(events, "meta")["algoConfig"]["config"]
    assert [event["step"] for event in events if event["type"] == "step"] == [0, 1]
    assert_completed(events, n_batches=2)


# --- failures --------------------------------------------------------------------------------


def test_unresolvable_model_ends_with_the_error_report(host):
    before = host.console()
    events = preview(host, model_id="no-such/model")
    assert [event["type"] for event in events] == ["log", "datasetQuality", "log", "error", "log", "log", "state"]
    message = assert_error_report(events, "unknown model id 'no-such/model'")
    trace = events[-2]["line"]
    assert trace.startswith("Traceback (most recent call last):\n") and trace.endswith("ValueError: " + message + "\n")
    # The error report is not printed; the lines before it are.
    console = host.console()[len(before):]
    assert "[simulate] [Pass 0] Dataset quality analysis…" in console
    assert "ERROR: " not in console


@pytest.mark.parametrize(
    ("settings", "text_part", "last_before_report"),
    [
        # Any other adapter refusal: no retry.
        ({"rank": 0}, "`r` should be a positive integer", "Loading llama-3.2-1b"),
        # Nothing to tokenise: fails after the meta event and the running state.
        ({"dataset": [{"instruction": "", "response": "x"}, {"response": "y"}]}, "", "running"),
    ],
)
def test_stage_failures_end_the_run(host, settings, text_part, last_before_report):
    events = preview(host, **settings)
    assert_error_report(events, text_part)
    before = events[-5]
    if last_before_report == "running":
        assert before == {"type": "state", "state": "running", "step": 0}
    else:
        assert before["type"] == "log" and before["line"].startswith(last_before_report)
    assert not any("LoRA targets adjusted" in line for line in log_lines(events))


def test_a_failing_dataset_analysis_is_skipped_and_the_run_completes(host):
    # The analysis refuses an answer that is not text; the training text takes its string form.
    rows = [{"instruction": "What is six times seven?", "response": 42}, *ROWS[:2]]
    events = preview(host, dataset=rows)
    assert events[0]["line"] == "[Pass 0] Dataset quality analysis…"
    assert events[1]["type"] == "log" and events[1]["line"].startswith("[Pass 0] Dataset quality skipped: ")
    assert events[2]["line"].startswith("Loading ")
    assert not any(event["type"] == "datasetQuality" for event in events)
    assert_completed(events, n_batches=3)


def test_a_failing_sae_baseline_keeps_what_it_had_loaded(host):
    # A numeric instruction cannot be a probe text: Pass 1 stops after loading the SAE.
    rows = [{"instruction": 42, "response": "The answer."}, *ROWS[:2]]
    events = preview(host, dataset=rows)
    lines = log_lines(events)
    skipped = lines.index("[Pass 1] SAE baseline skipped: 'int' object is not subscriptable")
    assert lines[skipped + 1] == "[Pass 2] Gradient landscape…"
    assert [event["step"] for event in events if event["type"] == "step"] == [0, 1, 2]
    # The attribution still runs, without the baseline weighting.
    assert {feature["base_act"] for feature in first(events, "saePrediction")["topFeatures"]} == {0.0}


# --- several clients -------------------------------------------------------------------------


async def _stream_events(client: httpx.AsyncClient, body: dict) -> list[dict]:
    async with aconnect_sse(client, "POST", "/training/simulate", json=body) as source:
        return [json.loads(sse.data) async for sse in source.aiter_sse()]


def test_two_previews_at_once_stream_independently(host):
    async def both():
        async with httpx.AsyncClient(base_url=host.url, timeout=300) as client:
            return await asyncio.gather(
                _stream_events(client, {"dataset": ROWS}),
                _stream_events(client, {"dataset": ROWS[:3], "model_id": "gpt2"}),
            )

    first_run, second_run = asyncio.run(both())
    assert first(first_run, "meta")["modelId"] == "llama-3.2-1b"
    assert first(second_run, "meta")["modelId"] == "gpt2"
    assert_completed(first_run, n_batches=4)
    assert_completed(second_run, n_batches=3)


def test_a_client_that_leaves_does_not_stop_the_run(host):
    done_before = host.completions()
    with httpx.Client(base_url=host.url, timeout=300) as client:
        with client.stream("POST", "/training/simulate", json={"dataset": ROWS}) as response:
            first_chunk = next(response.iter_bytes())
            assert first_chunk.startswith(b"data: ")
    # The run goes on to its end on its own thread, with nobody reading.
    deadline = time.monotonic() + 240
    while host.completions() == done_before:
        assert time.monotonic() < deadline, "abandoned run never completed"
        time.sleep(0.5)
    events = preview(host, dataset=ROWS[:2])
    assert_completed(events, n_batches=2)


# --- the run called directly -----------------------------------------------------------------


def test_a_dataset_that_is_not_a_list_ends_in_the_error_report():
    from ostra.compute import rehearse

    async def run() -> list:
        queue = asyncio.Queue()
        loop = asyncio.get_running_loop()
        req = rehearse.SimulateRequest(dataset=None)
        await loop.run_in_executor(None, rehearse._run_simulation, req, queue, loop)
        await asyncio.sleep(0)  # let the scheduled puts run
        return [queue.get_nowait() for _ in range(queue.qsize())]

    items = asyncio.run(run())
    assert items[0] == {"type": "log", "line": "[Pass 0] Dataset quality analysis…"}
    assert_error_report(items[:-1], "'NoneType' object is not subscriptable")
    assert items[-1] == {"__done__": True} and len(items) == 6


def test_a_loop_that_refuses_calls_makes_the_run_raise():
    from ostra.compute import rehearse

    loop = asyncio.new_event_loop()
    loop.close()
    with pytest.raises(RuntimeError, match="Event loop is closed"):
        rehearse._run_simulation(rehearse.SimulateRequest(dataset=ROWS), asyncio.Queue(), loop)
