"""Distance correlation of two samples, computed without n x n matrices.

The statistic is the usual V-statistic (the "biased" estimator, as in the
``dcor`` package's ``distance_correlation``): with ``a_ij = |x_i - x_j|`` (the
Euclidean distance between rows), its double-centred form ``A``, and ``B``
likewise from ``y``,

    dCor(x, y) = sqrt(mean(A * B) / sqrt(mean(A * A) * mean(B * B))),

and 0 when either sample is constant. It lies in [0, 1] and is 0 exactly when
the samples are independent (in the limit), whatever the form of dependence.

Two native engines compute it: one variable on each side takes the
O(n log n) Huo-Szekely method; more columns on either side take two passes
over all pairs, O(n^2) time but O(n) memory, spread over the CPU cores.
"""

import numpy as np

from .._core import dcor as _engine
from ..exceptions import KelvraError


def _as_samples(values, name):
    try:
        array = np.asarray(values, dtype="float64")
    except (TypeError, ValueError):
        raise KelvraError(f"{name} should be numeric.") from None
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    if array.ndim != 2:
        raise KelvraError(f"{name} should be a one- or two-dimensional array.")
    if array.shape[1] == 0:
        raise KelvraError(f"{name} should have at least one column.")
    if not np.all(np.isfinite(array)):
        raise KelvraError(f"{name} should hold finite values only.")
    return np.ascontiguousarray(array)


def _as_weights(weights, n):
    try:
        w = np.asarray(weights, dtype="float64")
    except (TypeError, ValueError):
        raise KelvraError("weights should be numeric.") from None
    if w.shape != (n,):
        raise KelvraError("weights should hold one value per sample.")
    if not np.all(np.isfinite(w)) or np.any(w < 0) or not w.sum() > 0:
        raise KelvraError("weights should be finite, non-negative and not all zero.")
    return np.ascontiguousarray(w)


def distance_correlation(x, y, weights=None):
    """Distance correlation of ``x`` and ``y`` (V-statistic), a float in [0, 1].

    ``x`` and ``y`` are numeric arrays with one row per sample: 1-D arrays (or
    one column each) use the O(n log n) method; with more columns the
    distances are Euclidean between rows, computed pair by pair in O(n) memory.
    ``weights`` (optional, one non-negative value per sample) weighs the means
    of the double centring and of the final averages; a weight of 0 drops the
    sample and an integer weight k counts it k times.
    """
    xs = _as_samples(x, "x")
    ys = _as_samples(y, "y")
    n = xs.shape[0]
    if ys.shape[0] != n:
        raise KelvraError("x and y should have the same number of samples.")
    if n == 0:
        raise KelvraError("x and y should hold at least one sample.")
    w = None if weights is None else _as_weights(weights, n)
    if xs.shape[1] == 1 and ys.shape[1] == 1:
        return float(_engine.correlation_1d(xs[:, 0], ys[:, 0], w))
    return float(_engine.correlation_pairwise(xs, ys, w))


__all__ = ["distance_correlation"]
