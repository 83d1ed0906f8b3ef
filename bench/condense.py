"""downsample_umap_points against the plain-Python form it replaces.

    .venv/bin/python bench/condense.py [--pairs N]
(put a dev build first on PYTHONPATH to measure it instead of the installed package).
Checks that both keep the same points, then prints, per list length, the median speed-up
over interleaved pairs with its spread and a verdict (goal: >= 5x at 1,000,000; ours no
slower at 20,000). Exits 1 when a goal is missed.
"""

import argparse
import random
import time

import interleave
from ostra.compute.condense import UMAP_WEB_MAX_POINTS, downsample_umap_points

GOALS = {20_000: 1.0, 1_000_000: 5.0}  # speed-up, by list length


def plain_python(points, max_points=UMAP_WEB_MAX_POINTS):
    if len(points) <= max_points:
        return points
    indices = sorted(random.Random(42).sample(range(len(points)), max_points))
    return [points[i] for i in indices]


def repeated(function, points, number):
    """`number` calls in one timed unit, so that a short call is not lost in the clock's noise."""
    def run():
        for _ in range(number):
            function(points)

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=21)
    args = parser.parse_args()
    print(f"max_points = {UMAP_WEB_MAX_POINTS}")
    met = []
    for n, goal in GOALS.items():
        points = [{"x": i, "y": -i, "cluster": i % 17} for i in range(n)]
        ours, theirs = downsample_umap_points(points), plain_python(points)
        assert len(ours) == len(theirs) and all(a is b for a, b in zip(ours, theirs)), "results differ"
        start = time.perf_counter()
        plain_python(points)
        number = max(1, int(0.05 / (time.perf_counter() - start)))
        pairs = interleave.run_pairs(repeated(downsample_umap_points, points, number),
                                     repeated(plain_python, points, number), pairs=args.pairs, warmup=1)
        met.append(pairs.report(f"n = {n:,}, {number} calls a unit: downsample_umap_points (ours), plain Python "
                                "(reference)", goal=goal, speedup=True))
    interleave.exit_if_missed(*met)


if __name__ == "__main__":
    main()
