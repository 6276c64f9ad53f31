"""Orders that treat numbers equal to rounding as equal.

A score computed by sums over rows and linear algebra carries the rounding of
the machine's numeric kernels (BLAS's blocking and threads, numpy's SIMD
reductions): two scores that are the same number in exact arithmetic (a
feature and its scaled copy, a pair of such features) come out a few units
of the last place apart, in an order the machine decides. Where such an order
decides an answer (which features are kept, which pair is listed first), the
scores are compared with a tolerance instead, and equal ones keep their
positions' order, the same on every machine.
"""

import numpy as np


def tolerant_runs(values, tolerance):
    """Rank of each value in ascending order, values equal to ``tolerance`` sharing a rank.

    Neighbours in ascending order that are no farther apart than
    ``tolerance(lower, upper)`` (arrays of the lower and upper neighbours) are
    one run: a run of values each within the tolerance of the next is one
    value. Ranks are 0, 1, ... by run; a NaN is a run of its own, after the
    numbers, and so is each infinity.
    """
    values = np.asarray(values, dtype=float)
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    runs = np.zeros(values.size, dtype=np.int64)
    if values.size < 2:
        return runs
    low, high = ordered[:-1], ordered[1:]
    with np.errstate(invalid="ignore"):
        # A comparison with a NaN is False: a NaN never joins a run, nor do two infinities.
        apart = ~(np.abs(high - low) <= tolerance(low, high))
    run = np.empty(ordered.size, dtype=np.int64)
    run[0] = 0
    np.cumsum(apart, out=run[1:])
    runs[order] = run
    return runs


def tolerant_ascending(values, tolerance):
    """Positions of ``values`` in ascending order; values equal to ``tolerance`` keep their positions' order."""
    runs = tolerant_runs(values, tolerance)
    return np.lexsort((np.arange(runs.size), runs))
