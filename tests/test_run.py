"""The preview run `_run_simulation`, from Pass 0 to the SAE prediction, through a real host.

Every preview goes over HTTP to the platform host (uvicorn on 127.0.0.1) and is read back
as raw Server-Sent Events, on the tests' own tiny models. The host runs in a process of this
module's own so that its console output (the "[simulate] " lines) can be read.
"""

from __future__ import annotations

import asyncio
import json
import math
import re
import sys
import time
from pathlib import Path

import httpx
import pytest
import torch
from httpx_sse import aconnect_sse

import hosting
import tiny_models

# The tiny model a preview runs on unless a test names another.
MODEL = tiny_models.GPT_NEO

ROWS = [
    {"instruction": "What colour is the sky?", "response": "The sky is blue on a clear day."},
    {"instruction": "Name a fruit.", "response": "An apple is a fruit."},
    {"instruction": "Say hello", "output": "Hello there, friend!"},
    {"instruction": "Count to three.", "response": "One, two, three."},
]

DONE_LINE = re.compile(r"Simulation complete in \d+\.\d+s\.")

# The late stages may add their own events between the SAE prediction and the completion.
LATE_TYPES = {"log", "influenceScores", "rlhfPrediction", "effectiveLR", "lossSharpness", "modelDiff", "calibration"}

TRACEBACK_HEADER = "Traceback (most recent call last):\n"
# The run's own traceback entry, which every error report's traceback opens with.
RUN_ENTRY = r'  File "<ostra\.compute\.rehearse>", line \d+, in _run_simulation\n'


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
    settings.setdefault("model_id", MODEL)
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
    # The interpreter's standard format: the header, the run's own entry outermost (after any
    # chained errors), the entries of the code that raised, and the error line last.
    assert trace["type"] == "log" and trace["line"].startswith(TRACEBACK_HEADER)
    last_traceback = trace["line"].split(TRACEBACK_HEADER)[-1]
    assert re.match(RUN_ENTRY, last_traceback), trace["line"]
    error_line = re.escape(": " + error["message"]) if error["message"] else ""
    assert re.search(r"\n[\w.]+" + error_line + r"\n\Z", last_traceback), trace["line"]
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


def test_preview_streams_the_early_stages_in_order(host):
    console_before = len(host.console())
    frames = preview_frames(host, {"dataset": ROWS, "model_id": MODEL})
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
    assert events[3] == {"type": "log", "line": f"Loading {MODEL} ({tiny_models.folder(MODEL)})…"}

    trainable = trainable_parameters(tiny_models.folder(MODEL), ["q_proj", "v_proj"])
    assert events[4] == {
        "type": "meta",
        "modelClass": MODEL,
        "modelId": MODEL,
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


def training_text(row: dict) -> str:
    return f"### Instruction:\n{row['instruction']}\n\n### Response:\n{row.get('response') or row['output']}"


def lone_row_figures(text: str) -> tuple[float, float]:
    """The loss of `text` tokenised alone on the untouched model, and its total gradient norm."""
    from transformers import AutoModelForCausalLM, AutoTokenizer

    folder = tiny_models.folder(MODEL)
    model = AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32)
    ids = AutoTokenizer.from_pretrained(folder)(text, return_tensors="pt")["input_ids"]
    loss = model(input_ids=ids, labels=ids).loss
    loss.backward()
    norm = torch.linalg.vector_norm(torch.stack([p.grad.norm() for p in model.parameters() if p.grad is not None]))
    return float(loss), float(norm)


def test_a_walked_rows_figures_are_its_own_whatever_the_batch_pads_it_to(host):
    # The 17th row, which no pass walks, pads every row of the batch to the tokeniser's cut.
    walked = ROWS * 4
    long_row = {"instruction": "Tell a long story.", "response": "Once upon a time, the end came. " * 120}
    events = preview(host, dataset=[*walked, long_row], use_full_ft=True)

    steps = [event for event in events if event["type"] == "step"]
    assert len(steps) == len(walked)
    for step, row in zip(steps, walked):
        loss, norm = lone_row_figures(training_text(row))
        assert step["loss"] == pytest.approx(loss, abs=2e-6)
        assert step["maxGrad"] == pytest.approx(norm, rel=1e-5)
    assert_completed(events, n_batches=len(walked))


def test_settings_shape_the_meta_event(host):
    rows = ROWS * 18  # 72 rows: the run takes 64, and 16 of them are gradient batches
    events = preview(host, dataset=rows, use_full_ft=True, use_qlora=True, lr=0.00002, grad_clip=0.05, epochs=2,
                     grad_accum_steps=3, use_rlhf=True, preference_dataset=[{"prompt": "p", "chosen": "a",
                                                                             "rejected": "b"}] * 3)
    assert first(events, "datasetQuality")["nSamples"] == 64
    meta = first(events, "meta")
    trainable = trainable_parameters(tiny_models.folder(MODEL), None)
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


def test_continued_pretraining_has_no_adapter_but_reports_rank(host):
    events = preview(host, use_cpt=True, target_modules=["not_a_module"])
    meta = first(events, "meta")
    assert meta["algoConfig"]["title"] == "CPT Simulation"
    assert meta["isLora"] is True
    assert [row["k"] for row in meta["algoConfig"]["config"]][4:6] == ["Rank", "Alpha"]
    assert meta["trainableParams"] == sum(trainable_parameters(tiny_models.folder(MODEL), None).values())
    assert_completed(events, n_batches=4)


# --- the model set-up's fall-backs -----------------------------------------------------------


@pytest.mark.parametrize(
    ("model_id", "target_modules", "adjusted"),
    [
        # No known targets: the silent q_proj/v_proj default is refused, then inferred.
        (tiny_models.GPT_NEOX, [], "['query_key_value']"),
        # Requested targets that do not fit GPT-2's Conv1D layers.
        (tiny_models.GPT2, ["q_proj", "v_proj"], "['c_attn']"),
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
    events = preview(host, model_id=tiny_models.GPT2, dataset=rows)
    assert first(events, "meta")["modelId"] == tiny_models.GPT2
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
        ({"rank": 0}, "`r` should be a positive integer", f"Loading {MODEL}"),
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
                _stream_events(client, {"dataset": ROWS, "model_id": MODEL}),
                _stream_events(client, {"dataset": ROWS[:3], "model_id": tiny_models.GPT2}),
            )

    first_run, second_run = asyncio.run(both())
    assert first(first_run, "meta")["modelId"] == MODEL
    assert first(second_run, "meta")["modelId"] == tiny_models.GPT2
    assert_completed(first_run, n_batches=4)
    assert_completed(second_run, n_batches=3)


def test_a_client_that_leaves_does_not_stop_the_run(host):
    done_before = host.completions()
    with httpx.Client(base_url=host.url, timeout=300) as client:
        with client.stream("POST", "/training/simulate", json={"dataset": ROWS, "model_id": MODEL}) as response:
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


# --- the run called directly, with stand-ins ---------------------------------------------------


class RunStopped(Exception):
    pass


class Recorder:
    """The loop and the queue of a run called directly, in one: keeps every item the run puts,
    in order, and ends the run (the emission raises) right after an item that `stop` accepts."""

    def __init__(self, stop):
        self.items: list[dict] = []
        self.stop = stop

    def call_soon_threadsafe(self, callback, item):
        callback(item)
        if self.stop(item):
            raise RunStopped("stopped by the test")

    def put_nowait(self, item):
        self.items.append(item)


def run_directly(stop=lambda item: False, **settings) -> list[dict]:
    """The events of one run on this thread, the end marker checked and left off."""
    from ostra.compute import rehearse

    settings.setdefault("dataset", ROWS)
    settings.setdefault("model_id", MODEL)
    recorder = Recorder(stop)
    rehearse._run_simulation(rehearse.SimulateRequest(**settings), recorder, recorder)
    assert recorder.items[-1] == {"__done__": True}
    return recorder.items[:-1]


def run_until(stop, **settings) -> list[dict]:
    """The events of a run up to the first that `stop` accepts, where the test ended it."""
    events = run_directly(stop, **settings)
    assert_error_report(events, "stopped by the test")
    return events[:-4]


def at_influence_pass(item) -> bool:
    return item.get("line") == "[Pass 2b] LiSSA influence scoring…"


def test_a_model_library_gone_from_sys_modules_ends_the_run_at_once(monkeypatch, capsys):
    run_directly(dataset=None)  # the run has imported the library once
    monkeypatch.setitem(sys.modules, "transformers", None)
    capsys.readouterr()
    events = run_directly()
    assert [event["type"] for event in events] == ["error", "log", "log", "state"]
    assert_error_report(events, "import of transformers halted; None in sys.modules")
    assert capsys.readouterr().out == ""


def test_a_model_the_hub_refuses_ends_the_run_with_one_line_saying_what_to_do(hub_download):
    from huggingface_hub import constants, errors

    def refused(repo_id, filename, **kwargs):
        response = httpx.Response(403, request=httpx.Request("GET", f"https://huggingface.co/{repo_id}/{filename}"))
        raise errors.HfHubHTTPError("403 Forbidden", response=response)

    hub_download(refused)
    events = run_directly(model_id="meta-llama/Llama-3.2-1B-Instruct")  # the request's default
    assert assert_error_report(events, "") == (
        "meta-llama/Llama-3.2-1B-Instruct is not available: the model hub refused it (HTTP 403). Fill the hub cache "
        f"({constants.HF_HUB_CACHE}) with it where the hub serves it and set HF_HUB_OFFLINE=1, or name a local "
        "folder that holds the model instead."
    )
    assert not any(line.startswith("Loading ") for line in log_lines(events))


@pytest.mark.parametrize(
    ("settings", "error_line"),
    [
        # The spike rule fires and its ratio divides by the bound: Pass 2, before the prediction.
        pytest.param({"grad_clip": 0.0}, "ZeroDivisionError: float division by zero", id="gradient-pass"),
        # An evaluation prompt must be text: the updated-weights stage, after the update.
        pytest.param({"dataset": [{"instruction": 7, "response": "seven"}, {"instruction": 8, "response": "eight"}]},
                     "AttributeError: 'int' object has no attribute 'strip'", id="weights-stage"),
    ],
)
def test_an_error_raised_by_the_run_itself_has_a_standard_traceback(fresh_forge, settings, error_line):
    events = run_directly(**settings)
    # No code but ours on the way: the run's entry is the only one.
    assert re.fullmatch(re.escape(TRACEBACK_HEADER) + RUN_ENTRY + re.escape(error_line) + r"\n", events[-2]["line"])
    assert_error_report(events, error_line.split(": ", 1)[1])
    if "grad_clip" in settings:
        assert not [e for e in events if e["type"] == "saePrediction" or e.get("signalType") == "gradient_spike"]


@pytest.mark.parametrize(
    ("grad_clip", "row_norms", "spike"),
    [
        # spike: (severity, mean_max_grad, the three numbers of the message), or no signal
        pytest.param(1.0, [6.0, 9.0], ("warn", 7.5, "7.5000", "7.5", "1.0"), id="mean-of-the-rows"),
        pytest.param(1.0, [5.0, 5.0], None, id="exactly-5x"),
        pytest.param(1.0, [5.0, 5.5], ("warn", 5.25, "5.2500", "5.2", "1.0"), id="above-5x"),
        pytest.param(1.0, [20.0, 20.0], ("warn", 20.0, "20.0000", "20.0", "1.0"), id="exactly-20x"),
        pytest.param(0.5, [10.0, 10.5], ("critical", 10.25, "10.2500", "20.5", "0.5"), id="above-20x"),
        pytest.param(1e-05, [1.0, 1.0], ("critical", 1.0, "1.0000", "100000.0", "1e-05"), id="tiny-bound"),
        pytest.param(1.0, [0.0, 0.0], None, id="zero"),
        pytest.param(1.0, [math.nan, 9.0], None, id="nan"),
        pytest.param(1.0, [math.inf, 9.0], ("critical", math.inf, "inf", "inf", "1.0"), id="infinite"),
    ],
)
def test_gradient_spike_signal(monkeypatch, grad_clip, row_norms, spike):
    # Each row's total gradient norm is the stand-in's next value.
    norms = iter(row_norms)
    monkeypatch.setattr(torch.nn.utils, "clip_grad_norm_",
                        lambda parameters, max_norm: torch.tensor(next(norms), dtype=torch.float64))
    events = run_until(at_influence_pass, dataset=ROWS[:2], grad_clip=grad_clip)

    signals = [event for event in events if event["type"] == "signal"]
    if spike is None:
        assert signals == []
        return
    severity, mean_max_grad, mean_text, ratio_text, clip_text = spike
    assert signals == [{
        "type": "signal",
        "signalType": "gradient_spike",
        "severity": severity,
        "message": f"[Sim] Mean max gradient {mean_text} is {ratio_text}× grad_clip={clip_text} — instability likely",
        "step": 2,
        "meta": {"mean_max_grad": mean_max_grad, "simulated": True},
    }]


def scores(*values):
    return torch.tensor(values, dtype=torch.float32)


ALTERNATING = [(-1) ** i * (i + 1) / 100 for i in range(60)]  # distinct magnitudes, both signs


@pytest.mark.parametrize(
    ("sae_scores", "expected"),
    [
        # (feature_idx, score, direction) in the order of the event
        pytest.param(scores(0.5, -2.0, 1e-8, 1e-11, 0.0, -3e-6),
                     [(1, -2.0, "suppress"), (0, 0.5, "strengthen"), (5, -3e-06, "suppress"), (2, 0.0, "strengthen")],
                     id="magnitude-filter"),
        # Nothing passes the filter: every top-k entry, unfiltered.
        pytest.param(scores(1e-11, -1e-12, 5e-11),
                     [(2, 0.0, "strengthen"), (0, 0.0, "strengthen"), (1, 0.0, "suppress")], id="all-below-filter"),
        pytest.param(scores(*ALTERNATING[:30]),
                     [(i, round(float(scores(ALTERNATING[i])), 6), "suppress" if i % 2 else "strengthen")
                      for i in reversed(range(30))], id="fewer-than-50-features"),
        pytest.param(scores(*ALTERNATING),
                     [(i, round(float(scores(ALTERNATING[i])), 6), "suppress" if i % 2 else "strengthen")
                      for i in reversed(range(10, 60))], id="cut-to-50"),
    ],
)
def test_sae_feature_prediction(monkeypatch, sae_scores, expected):
    from ostra.compute import rehearse

    baselines, masks = [], []

    def stand_in(model, sae, sae_layer, input_ids, attention_mask, base_acts_mean):
        baselines.append(base_acts_mean)
        masks.append(attention_mask)
        return sae_scores.clone()

    monkeypatch.setattr(rehearse, "_sae_grad_scores_from_batch", stand_in)
    events = run_until(at_influence_pass, dataset=ROWS[:2])

    (prediction,) = [event for event in events if event["type"] == "saePrediction"]
    assert prediction["nFeatures"] == len(sae_scores)
    features = prediction["topFeatures"]
    assert [(f["feature_idx"], f["score"], f["direction"]) for f in features] == expected
    base = baselines[0]
    assert [f["base_act"] for f in features] == [round(float(base[f["feature_idx"]]), 6) for f in features]
    # Each row as the batch pads it: the scores' position mean counts the padding.
    assert len({mask.shape for mask in masks}) == 1 and any((mask == 0).any() for mask in masks)


@pytest.mark.parametrize(("n_features", "listed"), [(5, 5), (60, 50)])
def test_sae_feature_prediction_of_all_zero_scores_lists_the_top_k(monkeypatch, n_features, listed):
    from ostra.compute import rehearse

    monkeypatch.setattr(rehearse, "_sae_grad_scores_from_batch", lambda *args: torch.zeros(n_features))
    events = run_until(at_influence_pass, dataset=ROWS[:2])
    (prediction,) = [event for event in events if event["type"] == "saePrediction"]
    # Equal magnitudes: which of them the top-k keeps, and in which order, is not fixed.
    features = prediction["topFeatures"]
    assert len({f["feature_idx"] for f in features}) == len(features) == listed
    assert all(0 <= f["feature_idx"] < n_features and (f["score"], f["direction"]) == (0.0, "suppress")
               for f in features)


# --- the module-level names the run calls, rebound ------------------------------------------

STAND_IN_REPORT = {"type": "datasetQuality", "diversityScore": 0.5, "harmfulCount": 7, "flaggedRows": [],
                   "by": "the stand-in"}
STAND_IN_RECORDS = [{"idx": 0, "instruction": "stand-in", "influence": 0.5, "direction": "harmful"}]


def refusal(*args, **kwargs):
    raise RuntimeError("no influence from the stand-in")


STAND_INS = {
    "_run_dataset_quality": lambda rows: STAND_IN_REPORT,
    "_sae_grad_scores_from_batch": lambda *args: scores(0.0, 3.0),
    "_lissa_inverse_hvp": lambda **kwargs: ["inverse-hvp"],
    "_tensor_list_norm": lambda ts: 1.0,
    "_grad_vector": lambda loss, params: ["row gradient"],
    "_normalized_influence": refusal,
    "_influence_via_grad_dot": lambda **kwargs: STAND_IN_RECORDS,
    "_ntk_diagonal": lambda loss, params, grads: {0: 3.999},
    "_power_iteration_max_eigenvalue": lambda loss, params, n_iter: 12.5,
}


@pytest.fixture(scope="module")
def rebound_run():
    """The events of one run with every module-level function it calls replaced by a recording
    stand-in, up to the sharpness event, and each stand-in's calls as (args, kwargs)."""
    from ostra.compute import rehearse

    calls = {name: [] for name in STAND_INS}

    def recording(name, result):
        def stand_in(*args, **kwargs):
            calls[name].append((args, kwargs))
            return result(*args, **kwargs)
        return stand_in

    with pytest.MonkeyPatch.context() as patch:
        for name, result in STAND_INS.items():
            patch.setattr(rehearse, name, recording(name, result))
        events = run_until(lambda item: item.get("type") == "lossSharpness")
    return events, calls


def quality_report(events, calls):
    assert calls["_run_dataset_quality"] == [((ROWS,), {})]
    assert first(events, "datasetQuality") is STAND_IN_REPORT
    assert "[Pass 0] diversity=0.50 harmful=7 flagged=0" in log_lines(events)


def sae_attribution(events, calls):
    assert len(calls["_sae_grad_scores_from_batch"]) == 4  # one per gradient batch
    prediction = first(events, "saePrediction")
    assert (prediction["nFeatures"], [f["feature_idx"] for f in prediction["topFeatures"]]) == (2, [1])


def lissa_estimate(events, calls):
    ((_, kwargs),) = calls["_lissa_inverse_hvp"]
    assert list(kwargs) == ["test_loss_fn", "train_loss_fn", "n_train", "params", "scale", "damping", "n_iter"]
    assert (kwargs["n_train"], kwargs["scale"], kwargs["damping"], kwargs["n_iter"]) == (3, 250.0, 0.05, 6)
    # Its result is what the run measures; the closures it was given outlive the run harmlessly.
    assert calls["_tensor_list_norm"] == [((["inverse-hvp"],), {})]
    for closure, args in ((kwargs["test_loss_fn"], ()), (kwargs["train_loss_fn"], (0,))):
        with pytest.raises(RuntimeError, match="the preview run has ended"):
            closure(*args)


def lissa_norm(events, calls):
    # The real norm of the stand-in's result would fail; the stand-in's 1.0 passes as stable.
    assert not [line for line in log_lines(events) if "iHVP norm" in line or "has no attribute" in line]


def row_gradients(events, calls):
    assert len(calls["_grad_vector"]) == 1
    assert calls["_normalized_influence"][0][0] == (["inverse-hvp"], ["row gradient"])


def row_influence(events, calls):
    assert "[Pass 2b] LiSSA unavailable (no influence from the stand-in); grad-dot fallback" in log_lines(events)


def grad_dot_fallback(events, calls):
    ((_, kwargs),) = calls["_influence_via_grad_dot"]
    assert list(kwargs) == ["test_loss_fn", "train_indices", "rows", "params", "train_loss_fn"]
    influence = first(events, "influenceScores")
    assert (influence["topSamples"], influence["method"]) == (STAND_IN_RECORDS, "grad_dot")


def ntk_curvature(events, calls):
    effective = first(events, "effectiveLR")
    steps = effective["virtualSteps"]
    rates = list(effective["perParam"].values())
    assert rates[0] == round(0.0002 * steps / (3.999 + 0.001), 8)
    assert set(rates[1:]) == {round(0.0002 * steps / (1.0 + 0.001), 8)}  # absent positions keep 1.0


def sharpness(events, calls):
    assert [args[2] for args, _ in calls["_power_iteration_max_eigenvalue"]] == [5]
    assert first(events, "lossSharpness") == {"type": "lossSharpness", "maxEigenvalue": 12.5, "sharpnessLabel": "sharp"}


# What each rebound name changes in the run.
REBOUND_NAME_CHECKS = {
    "_run_dataset_quality": quality_report,
    "_sae_grad_scores_from_batch": sae_attribution,
    "_lissa_inverse_hvp": lissa_estimate,
    "_tensor_list_norm": lissa_norm,
    "_grad_vector": row_gradients,
    "_normalized_influence": row_influence,
    "_influence_via_grad_dot": grad_dot_fallback,
    "_ntk_diagonal": ntk_curvature,
    "_power_iteration_max_eigenvalue": sharpness,
}


@pytest.mark.parametrize("name", list(REBOUND_NAME_CHECKS))
def test_the_run_calls_the_module_level_names_bound_when_it_runs(rebound_run, name):
    events, calls = rebound_run
    assert calls[name], f"{name} was not called"
    REBOUND_NAME_CHECKS[name](events, calls)
