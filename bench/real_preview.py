"""The main job's preview on its real pretrained model, through the host, once: wall time by
stage, peak RSS, and the share of the host's CPU time spent in our modules.

The host (platform/host.py) runs in a child process with torch on --threads threads
(default 1); the request is the main job's (the bundled demo dataset with its preference
pairs) for --model (default the main job's, smollm2-135m). It runs minutes, so once:
  - stages as bench/preview.py cuts them (perf runs alongside, so they include its cost);
  - our share: perf's native samples of every host thread over the whole run, charged to
    the code that owns them (bench/native_share.py), after the method has been checked on
    known injected shares; one sample per 10 ms of CPU time keeps a run of minutes to a few
    hundred MB of samples. The spread is the share's 95% sampling interval (a binomial
    share of the run's samples). Goal: under 5%;
  - peak RSS of the host after the run (no goal: a single run has nothing to grow from).
Exits 1 when the method fails its check or the goal is missed. Needs `perf`.

    .venv/bin/python bench/real_preview.py [--model smollm2-135m] [--threads 1]
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
from pathlib import Path

import preview
import hosting
import native_share

PERIOD_NS = 10_000_019


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="smollm2-135m")
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()

    if not native_share.validate():
        print("the native-sample share misreads known shares: no share of the preview is reported")
        sys.exit(1)
    body = preview.demo_body(args.model)
    os.environ["OMP_NUM_THREADS"] = str(args.threads)  # the host inherits it
    with tempfile.TemporaryDirectory(prefix="real-preview-bench-") as scratch, \
            hosting.running_host(Path(scratch) / "host.log") as url:
        pid = preview.host_pid()
        with native_share.Recording(pid, period_ns=PERIOD_NS) as recording:
            run = preview.preview(url, body)
        rss = preview.peak_rss_mib(pid)
    share = recording.shares()

    print(f"preview of {len(body['dataset'])} rows and {len(body['preference_dataset'])} pairs on {args.model}, "
          f"one run, torch threads {args.threads}")
    preview.print_stages({"run (s)": run})
    print(f"host CPU samples: {native_share.describe(share)}")
    ours, n = share["ours"], share["samples"]
    margin = 1.96 * math.sqrt(ours * (1.0 - ours) / n)
    low, high = max(ours - margin, 0.0), ours + margin
    if high < 0.05:
        verdict = "goal met (< 5%): the interval clears it"
    elif low >= 0.05:
        verdict = "goal MISSED (< 5%): the interval lies beyond it"
    else:
        verdict = "within noise of the goal (< 5%): the interval straddles it"
    print(f"our modules' share: {ours:.2%}, 95% sampling interval {low:.2%}-{high:.2%}; {verdict}")
    print(f"peak RSS of the host: {rss:.0f} MiB")
    if low >= 0.05:
        sys.exit(1)


if __name__ == "__main__":
    main()
