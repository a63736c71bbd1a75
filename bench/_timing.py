"""Timing that cannot flatter: every method of a comparison runs in the
same rounds, in alternating order, and the report gives min and median of
each with the ratios taken like against like.

    times = alternate({"ours": ours, "peer": peer}, repeat=7)
    report("title", times, ours="ours")
    goal("ours vs peer, median", speedup(times, "peer", "ours"), ">=", 1.5)
"""

from __future__ import annotations

import statistics
import time
from typing import Any, Callable


def alternate(methods: dict[str, Callable[[], Any]], repeat: int = 5, warmup: int = 1) -> dict[str, list[float]]:
    """Seconds per call of each method: ``warmup`` untimed calls each, then
    ``repeat`` rounds in which every method runs once, the order reversed
    every other round so that neither side always runs first."""
    for fn in methods.values():
        for _ in range(warmup):
            fn()
    times: dict[str, list[float]] = {name: [] for name in methods}
    items = list(methods.items())
    for i in range(repeat):
        for name, fn in items if i % 2 == 0 else reversed(items):
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return times


def med(ts: list[float]) -> float:
    return statistics.median(ts)


def speedup(times: dict[str, list[float]], slow: str, fast: str) -> float:
    """How many times faster ``fast`` is than ``slow``, by their medians."""
    return med(times[slow]) / med(times[fast])


def report(title: str, times: dict[str, list[float]], ours: str, unit: float = 1e3, unit_name: str = "ms") -> None:
    """A table: min and median of every method, and each one's median and
    min against ``ours`` (peer / ours; above 1 means ours is faster)."""
    n = len(next(iter(times.values())))
    print(f"\n{title} ({n} alternating runs each; ratio = this / {ours})")
    width = max(len(k) for k in times) + 2
    print(f"  {'method':<{width}} {'min ' + unit_name:>11} {'median ' + unit_name:>12} {'ratio min':>10} {'ratio med':>10}")
    base_min, base_med = min(times[ours]), med(times[ours])
    for name, ts in sorted(times.items(), key=lambda kv: med(kv[1])):
        print(f"  {name:<{width}} {min(ts) * unit:11.3f} {med(ts) * unit:12.3f} "
              f"{min(ts) / base_min:9.2f}x {med(ts) / base_med:9.2f}x")


def goal(what: str, value: float, op: str, target: float, unit: str = "x") -> bool:
    """Prints one goal line, met or not met, and returns whether it is met."""
    met = value >= target if op == ">=" else value <= target
    print(f"  goal: {what}: {value:.2f}{unit} (goal {op} {target:g}{unit}): {'met' if met else 'NOT met'}")
    return met
