"""Sample weights in a unit of their own, for libraries that are not scale-free.

Boosted trees, additive boosters and neural networks add fixed amounts
(least leaf weights, regularisation, learning rates) to weighted sums, so
the same weights given in another unit would give another model. Handed on
with a mean of 1 over the rows of positive weight, and rounded to single
precision, weights that differ by a constant factor give the same numbers:
scaled weights differ from one another in their last bits, and a boosted
model can take another path on a difference of one bit.

Scale-free computations (weighted means and shares) need no unit of their own,
only weights whose sums stay finite: ``unit_free_weights`` scales exactly, by
a power of two, so their answers are those of the weights as given, to the bit.
"""

import numpy as np


def unit_weights(weights):
    """``weights`` (None passes through) divided by their mean over the positive ones, in single precision.

    Weights of 0 stay 0; with no positive weight they are returned unchanged.
    """
    if weights is None:
        return None
    weights = np.asarray(weights, dtype=float)
    positive = weights > 0
    if not positive.any():
        return weights
    return (weights / np.mean(weights[positive])).astype(np.float32).astype(np.float64)


def unit_free_weights(weights):
    """``weights`` divided by a power of two that brings the largest into [0.5, 1).

    Weighted sums of contributions then stay finite whatever the weights' units
    (weights near the largest float overflow them), and the division is exact:
    every weighted mean and share is the one of the weights as given, to the bit.
    """
    top = float(weights.max()) if weights.size else 0.0
    if not np.isfinite(top) or top <= 0:
        return weights
    return np.ldexp(weights, -np.frexp(top)[1])


__all__ = ["unit_free_weights", "unit_weights"]
