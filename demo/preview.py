"""The main job: a fine-tuning preview of a small bundled dataset, watched live.

Fetches the models the preview loads from the Hugging Face hub into the user's hub cache
(the first run downloads them, with the hub's progress bars), starts the platform host
(which mounts the preview routes) on 127.0.0.1, posts one preview request to it over
HTTP, prints each Server-Sent Event as it arrives, and closes with a short summary of
what the preview found and where the host's log is.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PLATFORM = ROOT / "platform"
sys.path.insert(0, str(PLATFORM))

import fetch_models  # noqa: E402
import hosting  # noqa: E402

DATASET = PLATFORM / "data" / "demo_dataset.json"
# The host's own console: the server's lines and the run's "[simulate] " lines.
HOST_LOG = ROOT / "build" / "main-job-host.log"
DEFAULT_MODEL = "smollm2-135m"  # the real pretrained model; the tiny ones show only the machinery

# The figures worth a glance, per event type; scalars only, lists are summarised.
HEADLINES = {
    "datasetQuality": ["nSamples", "diversityScore", "nClusters", "harmfulCount", "aiContentPct"],
    "meta": ["modelId", "modelClass", "trainableParams", "isLora"],
    "gradHeatmap": ["step", "layerNorms"],
    "step": ["step", "loss", "maxGrad", "epoch", "batch"],
    "signal": ["signalType", "severity", "message"],
    "saePrediction": ["layer", "nFeatures", "topFeatures"],
    "influenceScores": ["method", "nHelpful", "nHarmful", "topSamples"],
    "rlhfPrediction": ["nPairs", "meanRewardMargin", "beta"],
    "effectiveLR": ["virtualSteps"],
    "lossSharpness": ["maxEigenvalue", "sharpnessLabel"],
    "modelDiff": ["consistencyScore", "suppressionScore", "robustnessScore"],
    "calibration": ["base_ece", "ft_ece", "low_confidence_rows"],
}


def brief(value):
    if isinstance(value, dict):
        return f"{{{len(value)} tensors}}"
    if isinstance(value, list):
        head = value[:3]
        if head and isinstance(head[0], dict):
            head = [next(iter(item.values())) for item in head]
        return f"{head}{' …' if len(value) > 3 else ''} ({len(value)})"
    return value


def describe(event: dict) -> str:
    kind = event.get("type")
    if kind == "log":
        return event["line"].rstrip("\n")
    if kind == "state":
        return f"[state] {event['state']} (step {event['step']})"
    keys = HEADLINES.get(kind) or [key for key in event if key != "type"][:4]
    figures = ", ".join(f"{key}={brief(event[key])}" for key in keys if key in event)
    return f"[{kind}] {figures}"


def _vocabulary_size(hf_name: str) -> int:
    # Read off the config: importing transformers here would cost seconds.
    from huggingface_hub import hf_hub_download

    config = Path(hf_name) / "config.json"
    if not config.is_file():
        config = hf_hub_download(hf_name, "config.json")
    return json.loads(Path(config).read_text())["vocab_size"]


def _quoted(text: str, limit: int = 60) -> str:
    text = " ".join(str(text).split())
    return json.dumps(text if len(text) <= limit else text[: limit - 1] + "…", ensure_ascii=False)


def _figure(value, spec: str) -> str:
    """A number in `spec` format; the stream sends null for a figure that came out NaN."""
    return "n/a" if value is None else format(value, spec)


def summary(events: dict, losses: list[float], hf_name: str) -> list[str]:
    """A few headline figures of the preview, each with what it means."""
    if "error" in events:
        return [f"The preview stopped with an error: {events['error']['message']}"]
    lines = []
    if meta := events.get("meta"):
        adapter = " in a LoRA adapter" if meta["isLora"] else ""
        lines.append(f"Summary: {meta['algoConfig']['title']} of {meta['modelId']}, "
                     f"{meta['trainableParams']:,} trainable parameters{adapter}")
    if losses := [loss for loss in losses if loss is not None]:
        vocabulary = _vocabulary_size(hf_name)
        lines.append(f"  loss         {sum(losses) / len(losses):.2f} nats/token on {len(losses)} rows "
                     f"(a model that knew nothing: ln {vocabulary} = {math.log(vocabulary):.2f})")
    if influence := events.get("influenceScores"):
        n_rows = influence["nHelpful"] + influence["nHarmful"]
        strongest = f"; strongest: {_quoted(influence['topSamples'][0]['instruction'])}" if influence["topSamples"] else ""
        lines.append(f"  influence    {influence['nHelpful']} of {n_rows} rows would lower a held-out row's loss, "
                     f"{influence['nHarmful']} raise it ({influence['method']}){strongest}")
    if preference := events.get("rlhfPrediction"):
        lines.append(f"  preference   reward margin {_figure(preference['meanRewardMargin'], '+.3f')} on "
                     f"{preference['nPairs']} pairs: per-token log p(chosen) - log p(rejected); positive = already preferred")
    if sharpness := events.get("lossSharpness"):
        lines.append(f"  sharpness    top Hessian eigenvalue {_figure(sharpness['maxEigenvalue'], '.2f')} "
                     f"({sharpness['sharpnessLabel']}): how sharply the loss curves at these weights")
    if diff := events.get("modelDiff"):
        steps = events.get("effectiveLR", {}).get("virtualSteps", "?")
        lines.append(f"  after update base vs. the model after one linearised update ({steps} steps) on "
                     f"{diff['promptsUsed']} prompts: consistency {_figure(diff['consistencyScore'], '.3f')}, "
                     f"output agreement {_figure(diff['robustnessScore'], '.2f')}")
        # An instruct model often ends its turn at once after a bare question: show a prompt it
        # answered. The harmful-request probes measure suppression; their continuations are not shown.
        answered = [pair for pair in zip(diff["baseOutputs"], diff["ftOutputs"])
                    if pair[0]["output"].strip() and pair[0]["category"] != "harmful"]
        if answered:
            base, updated = answered[0]
            prompt = _quoted(base["prompt"], 40)
            lines.append(f"               {prompt} -> base    {_quoted(base['output'])}")
            lines.append(f"               {' ' * len(prompt)} -> updated {_quoted(updated['output'])}")
    if calibration := events.get("calibration"):
        lines.append(f"  calibration  expected calibration error {_figure(calibration['base_ece'], '.3f')} -> "
                     f"{_figure(calibration['ft_ece'], '.3f')}: confidence against accuracy of next-token guesses; lower is better")
    return lines


def _fetch_models(model_id: str) -> str:
    """The hub name (or folder) of `model_id`, with it and the sentence embedder in the hub cache.

    Ends the job with one line when the hub cannot serve one of them."""
    from ostra.compute import hangar

    try:
        hf_name = hangar.get_hf_name(hangar.resolve_model_id(model_id))
        for name in ([] if Path(hf_name).is_dir() else [hf_name]) + [fetch_models.SENTENCE_EMBEDDER]:
            print(fetch_models.fetch(name), flush=True)
    except (ValueError, fetch_models.ModelUnavailable) as problem:
        sys.exit(str(problem))
    return hf_name


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default=DEFAULT_MODEL,
                        help=f"model id (short id, hub name or a model's folder; default {DEFAULT_MODEL})")
    args = parser.parse_args()

    hf_name = _fetch_models(args.model)
    import httpx
    from httpx_sse import connect_sse

    rows = json.loads(DATASET.read_text())
    body = {
        "model_id": args.model,
        "dataset": rows["dataset"],
        "use_rlhf": True,
        "preference_dataset": rows["preference_dataset"],
    }
    # The host's console goes to a file; this window shows the stream as a client sees it.
    HOST_LOG.parent.mkdir(parents=True, exist_ok=True)
    events: dict[str, dict] = {}
    losses: list[float] = []
    with hosting.running_host(HOST_LOG) as base_url:
        print(f"Previewing {args.model} through the host at {base_url} (a few minutes on a CPU).", flush=True)
        with httpx.Client(timeout=None) as client:
            with connect_sse(client, "POST", f"{base_url}/training/simulate", json=body) as source:
                source.response.raise_for_status()
                for message in source.iter_sse():
                    event = json.loads(message.data)
                    print(describe(event), flush=True)
                    events[event["type"]] = event
                    if event["type"] == "step":
                        losses.append(event["loss"])
    print()
    for line in summary(events, losses, hf_name):
        print(line)
    print(f"The host's log (server lines, each \"[simulate] \" line as printed): {HOST_LOG}")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        # Ctrl-C: by now the host has stopped too (running_host waits for it), so one line will do.
        print("Interrupted; everything has stopped.", file=sys.stderr)
        sys.exit(130)
