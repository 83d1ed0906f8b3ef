"""The row-loss passes of a preview with and without one long row that no pass walks.

The run tokenises its rows as one padded batch, so one long answer pads every row to its
length; the passes walk only the first 16 rows. The bench sends the same dataset twice to
one host (platform/host.py in a child process, torch on --threads threads): as it is, and
with row --long-row's answer grown past the tokeniser's 512-token cut. It prints the
seconds of each stage of both runs, then the row-loss passes' (Passes 2, 2b and 3) time
with the long row over their time without it. Goal: at most 1.3. Exits 1 when missed.

    .venv/bin/python bench/padded_rows.py [--model tiny-gpt-neo] [--rows 120] [--long-row 40] [--threads 1]

Measured on the shared 15-core machine, --threads 2, row-loss passes with the long row /
without (before: every row padded to the batch's longest; after: each cut after its last
real token):
  tiny-gpt-neo   before    5.43 / 1.32 s, ratio 4.11   after  1.11 / 1.19 s, ratio 0.93
  smollm2-135m   before  349.1 / 45.2 s, ratio 7.73   after 35.6 / 39.8 s, ratio 0.89
"""

from __future__ import annotations

import argparse
import itertools
import os
import sys
import tempfile
from pathlib import Path

import preview  # puts platform/ on sys.path
import hosting
import tiny_models

ROW_LOSS_PASSES = ("Pass 2 gradient landscape", "Pass 2b influence", "Pass 3 NTK update")
GOAL = 1.3
LONG_ANSWER = "The answer goes on at length, clause after clause, well past the cut. " * 80


def bodies(model_id: str, n_rows: int, long_row: int) -> dict[str, dict]:
    """The main job's request with its rows cycled to `n_rows`, as it is and with one long answer."""
    body = preview.demo_body(model_id)
    rows = [dict(row) for row in itertools.islice(itertools.cycle(body["dataset"]), n_rows)]
    long_rows = [dict(row) for row in rows]
    long_rows[long_row]["response"] = LONG_ANSWER
    long_rows[long_row].pop("output", None)
    return {"short": {**body, "dataset": rows}, "long row": {**body, "dataset": long_rows}}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default=tiny_models.GPT_NEO)
    parser.add_argument("--rows", type=int, default=120)
    parser.add_argument("--long-row", type=int, default=40)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    if not 16 <= args.long_row < args.rows:
        sys.exit("--long-row must be one that no pass walks: at least 16 and below --rows")

    tiny_models.ensure_built()
    os.environ["OMP_NUM_THREADS"] = str(args.threads)  # the host inherits it
    runs = {}
    with tempfile.TemporaryDirectory(prefix="padded-rows-bench-") as scratch, \
            hosting.running_host(Path(scratch) / "host.log") as url:
        preview.preview(url, bodies(args.model, 16, 0)["short"])  # loads and imports, untimed
        for label, body in bodies(args.model, args.rows, args.long_row).items():
            runs[f"{label} (s)"] = preview.preview(url, body)

    print(f"preview of {args.rows} rows on {args.model}, row {args.long_row} long or not, "
          f"torch threads {args.threads}")
    preview.print_stages(runs)
    short, long = (sum(stages[name] for name in ROW_LOSS_PASSES) for _, stages in runs.values())
    ratio = long / short
    met = ratio <= GOAL
    print(f"row-loss passes: {long:.2f} s with the long row, {short:.2f} s without; ratio {ratio:.2f} "
          f"(goal: at most {GOAL}): {'met' if met else 'MISSED'}")
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
