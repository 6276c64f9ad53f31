"""Sample weights in a unit of their own, for libraries that are not scale-free.

Boosted trees, additive boosters and neural networks add fixed amounts
(least leaf weights, regularisation, learning rates) to weighted sums, so
the same weights given in another unit would give another model. Handed on
with a mean of 1 over the rows of positive weight, and rounded to single
precision, weights that differ by a constant factor give the same numbers:
scaled weights differ from one another in their last bits, and a boosted
model can take another path on a difference of one bit.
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


__all__ = ["unit_weights"]
