"""The main job: a fine-tuning preview of a small bundled dataset, watched live.

Starts the platform host (which mounts the preview routes) on 127.0.0.1 with the
offline model hub, posts one preview request to it over HTTP and prints each
Server-Sent Event as it arrives, ending with the completion line.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PLATFORM = ROOT / "platform"
sys.path.insert(0, str(PLATFORM))

import hosting  # noqa: E402
import offline  # noqa: E402

DATASET = PLATFORM / "data" / "demo_dataset.json"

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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="llama-3.2-1b", help="model id (short id or hub name)")
    args = parser.parse_args()

    offline.use_offline_hub()
    import httpx
    from httpx_sse import connect_sse

    rows = json.loads(DATASET.read_text())
    body = {
        "model_id": args.model,
        "dataset": rows["dataset"],
        "use_rlhf": True,
        "preference_dataset": rows["preference_dataset"],
    }
    # The host's own console (server log, the run's "[simulate] " lines) goes to a file;
    # this window shows the stream as a client sees it.
    host_log = Path(tempfile.gettempdir()) / "ostra-demo-host.log"
    with hosting.running_host(host_log) as base_url:
        print(f"host at {base_url} (its log: {host_log})", flush=True)
        with httpx.Client(timeout=None) as client:
            with connect_sse(client, "POST", f"{base_url}/training/simulate", json=body) as source:
                source.response.raise_for_status()
                for message in source.iter_sse():
                    print(describe(json.loads(message.data)), flush=True)


if __name__ == "__main__":
    main()
