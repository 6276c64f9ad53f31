"""Timing and reporting shared by the benchmark scripts.

The name does not start with ``bench_`` so that ``make bench`` (which runs
``benchmarks/bench_*.py``) does not run it as a benchmark. The scripts import
it as ``from _timing import ...``: Python puts a script's own folder first on
the import path.
"""

import math
import time


def best_time(func, repeats=3):
    """Shortest wall time of ``repeats`` calls of ``func()``, and the last call's result.

    The best of a few runs is the least disturbed by other work on the machine;
    the first run also warms caches up.
    """
    best, result = math.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = func()
        best = min(best, time.perf_counter() - start)
    return best, result


def ratio_line(label, engine_seconds, plain_seconds, plain_name="numpy", *, engine_name="engine",
               digits=3, plain_digits=None, ratio_digits=1, note=""):
    """The line "<label>: engine 0.012 s, numpy 1.900 s, ratio 158.3x<note>".

    The ratio is the plain way's time over the engine's: how many times faster the engine is.
    """
    plain_digits = digits if plain_digits is None else plain_digits
    return (f"{label}: {engine_name} {engine_seconds:.{digits}f} s, "
            f"{plain_name} {plain_seconds:.{plain_digits}f} s, "
            f"ratio {plain_seconds / engine_seconds:.{ratio_digits}f}x{note}")


def print_ratio(*args, **kwargs):
    """Print :func:`ratio_line` (same arguments)."""
    print(ratio_line(*args, **kwargs))
