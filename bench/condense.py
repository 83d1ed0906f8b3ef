"""downsample_umap_points against the plain-Python form it replaces.

Run with the module importable, e.g.
    PYTHONPATH=build/dev-bridge/python .venv/bin/python bench/condense.py
Prints, per list length, the best time of each and the speed-up (goal: >= 5x at 1,000,000).
"""

import random
import timeit

from ostra.compute.condense import UMAP_WEB_MAX_POINTS, downsample_umap_points


def plain_python(points, max_points=UMAP_WEB_MAX_POINTS):
    if len(points) <= max_points:
        return points
    indices = sorted(random.Random(42).sample(range(len(points)), max_points))
    return [points[i] for i in indices]


def best_seconds(function, points, repeat=7):
    number = max(1, int(0.2 / max(timeit.timeit(lambda: function(points), number=1), 1e-6)))
    return min(timeit.repeat(lambda: function(points), number=number, repeat=repeat)) / number


def main():
    print(f"max_points = {UMAP_WEB_MAX_POINTS}")
    for n in (20_000, 1_000_000):
        points = [{"x": i, "y": -i, "cluster": i % 17} for i in range(n)]
        ours, theirs = downsample_umap_points(points), plain_python(points)
        assert len(ours) == len(theirs) and all(a is b for a, b in zip(ours, theirs)), "results differ"
        ours_s = best_seconds(downsample_umap_points, points)
        theirs_s = best_seconds(plain_python, points)
        print(
            f"n = {n:>9,}: plain Python {theirs_s * 1e3:8.3f} ms, "
            f"downsample_umap_points {ours_s * 1e3:8.3f} ms, ratio {theirs_s / ours_s:6.1f}x"
        )


if __name__ == "__main__":
    main()
