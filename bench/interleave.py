"""Ours against a reference, fairly: alternating pairs, the median ratio, its spread, a verdict.

    import interleave  # bench/ is on sys.path when a bench runs as a script

    pairs = interleave.run_pairs(ours, reference, pairs=21, warmup=2)
    met = pairs.report("scoring 16 heads", goal=1.0, speedup=True)
    interleave.exit_if_missed(met)

run_pairs(ours, reference, pairs=21, warmup=1, self_timed=False) -> Pairs
    Runs both callables `warmup` times each, then `pairs` pairs of one call each. The order
    alternates within the pairs too (ours first in even pairs, the reference first in odd
    ones), so drifts in machine load and any first-or-second effect hit both sides alike;
    a garbage collection before every call keeps one side from paying for the other's
    garbage. A call's cost is its wall time, or with self_timed=True the number it returns
    (any cost where lower is better: the seconds of a part of the call, bytes).
Pairs.ours, Pairs.reference
    The costs, pair by pair.
Pairs.report(title, goal, speedup=False, unit="ms") -> bool
    Prints the median cost of each side, the median of the per-pair ratios with its spread
    (p10-p90, min-max) and the verdict. The ratio is ours / reference (lower is better, the
    goal is a maximum), or reference / ours with speedup=True (higher is better, the goal
    is a minimum). Returns False only when the goal is missed.
judge(title, ratios, goal, higher_is_better) -> bool
    The same ratio and verdict lines for ratios measured some other way (one per run).
exit_if_missed(*met)
    Exits with status 1 when any of the results is False.

The verdict rests on a distribution-free interval for the median ratio, of at least 95%
confidence (order statistics of the per-pair ratios at binomial ranks; its confidence is
printed): "goal met" when the interval clears the goal, "goal
MISSED" when it lies wholly beyond it, and "within noise" when it straddles the goal, in
which case the run cannot tell the two apart; fewer than five ratios decide nothing. The
p10-p90 band of single pairs is printed as the spread, but it does not narrow with more
pairs, so it cannot decide on its own.
"""

from __future__ import annotations

import gc
import math
import statistics
import sys
import time
from dataclasses import dataclass, field
from typing import Callable

SCALES = {"s": 1.0, "ms": 1e3, "us": 1e6, "MiB": 2.0**-20}


@dataclass
class Pairs:
    ours: list[float] = field(default_factory=list)
    reference: list[float] = field(default_factory=list)

    def ratios(self, speedup: bool = False) -> list[float]:
        if speedup:
            return [r / o for o, r in zip(self.ours, self.reference)]
        return [o / r for o, r in zip(self.ours, self.reference)]

    def report(self, title: str, goal: float, speedup: bool = False, unit: str = "ms") -> bool:
        scale = SCALES[unit]
        print(f"{title}: ours {statistics.median(self.ours) * scale:.4g} {unit}, "
              f"reference {statistics.median(self.reference) * scale:.4g} {unit} "
              f"(medians of {len(self.ours)} interleaved pairs)")
        name = "speed-up reference/ours" if speedup else "ratio ours/reference"
        return _verdict(name, self.ratios(speedup), goal, higher_is_better=speedup)


def run_pairs(ours: Callable[[], object], reference: Callable[[], object],
              pairs: int = 21, warmup: int = 1, self_timed: bool = False) -> Pairs:
    def cost(function: Callable[[], object]) -> float:
        gc.collect()
        start = time.perf_counter()
        measured = function()
        elapsed = time.perf_counter() - start
        return float(measured) if self_timed else elapsed

    for _ in range(warmup):
        ours()
        reference()
    result = Pairs()
    for index in range(pairs):
        if index % 2 == 0:
            result.ours.append(cost(ours))
            result.reference.append(cost(reference))
        else:
            result.reference.append(cost(reference))
            result.ours.append(cost(ours))
    return result


def median_interval(values: list[float], level: float = 0.95) -> tuple[float, float, float]:
    """(low, high, coverage): the widest ranks k, n-1-k whose binomial tails stay within
    (1 - level) / 2 each; with fewer than six values that is min-max, covering less."""
    ordered, n = sorted(values), len(values)
    tail, k = 0.0, 0
    while k < n // 2:
        next_tail = tail + math.comb(n, k) / 2.0**n
        if next_tail > (1.0 - level) / 2.0:
            break
        tail, k = next_tail, k + 1
    k = max(k - 1, 0)
    coverage = 1.0 - 2.0 * sum(math.comb(n, i) for i in range(k + 1)) / 2.0**n
    return ordered[k], ordered[n - 1 - k], coverage


def _spread(values: list[float]) -> tuple[float, float]:
    if len(values) < 2:
        return values[0], values[0]
    deciles = statistics.quantiles(values, n=10, method="inclusive")
    return deciles[0], deciles[-1]


def _verdict(name: str, ratios: list[float], goal: float, higher_is_better: bool) -> bool:
    p10, p90 = _spread(ratios)
    print(f"  {name}: median {statistics.median(ratios):.3f} over {len(ratios)}; "
          f"p10-p90 {p10:.3f}-{p90:.3f}, min-max {min(ratios):.3f}-{max(ratios):.3f}")
    low, high, coverage = median_interval(ratios)
    interval = f"the median's {coverage:.0%} interval {low:.3f}-{high:.3f}"
    sign = ">=" if higher_is_better else "<="
    clears = low >= goal if higher_is_better else high <= goal
    beyond = high < goal if higher_is_better else low > goal
    if coverage < 0.9:
        verdict = f"too few measurements to decide against the goal ({sign} {goal:g}): {interval}"
        beyond = False
    elif clears:
        verdict = f"goal met ({sign} {goal:g}): {interval} clears it"
    elif beyond:
        verdict = f"goal MISSED ({sign} {goal:g}): {interval} lies beyond it"
    else:
        verdict = f"within noise of the goal ({sign} {goal:g}): {interval} straddles it"
    if goal != 1.0 and low < 1.0 < high:
        verdict += "; the interval holds 1.0 as well (no difference shown)"
    print(f"  verdict: {verdict}")
    return not beyond


def judge(title: str, ratios: list[float], goal: float, higher_is_better: bool) -> bool:
    print(f"{title}:")
    return _verdict("ratio", ratios, goal, higher_is_better)


def exit_if_missed(*met: bool) -> None:
    if not all(met):
        print(f"{sum(not m for m in met)} of {len(met)} goals missed")
        sys.exit(1)
