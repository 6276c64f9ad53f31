"""Sample weights in a unit of their own, for computations that are not scale-free.

Boosted trees, additive boosters and neural networks add fixed amounts
(least leaf weights, regularisation, learning rates) to weighted sums, so
the same weights given in another unit would give another model. Handed on
with a mean of 1 over the rows of positive weight, and rounded to single
precision, weights that differ by a constant factor give the same numbers:
scaled weights differ from one another in their last bits, and a boosted
model can take another path on a difference of one bit.

Computations that are scale-free in exact arithmetic still overflow or
underflow near the float limits (a sum of weights of 1e306, the square of a
weight of 1e-300): ``unit_free_weights`` brings the weights to a unit where
neither happens, exactly, so that their answers stay those of the weights as
given, to the bit.
"""

import numpy as np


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


def settled_weights(weights):
    """Weights of mean 1 rounded to 24 significant bits (a float32's), in the range of float64.

    The same weights in another unit (times 1e-3, say) reach mean 1 differing
    in their last bits; a tree builder would turn those bits into other
    splits. Rounded, they are the same numbers (bar one that falls on a
    rounding edge), and tiny positive weights stay positive.
    """
    mantissa, exponent = np.frexp(weights)
    return np.ldexp(np.round(mantissa * 2.0**24) / 2.0**24, exponent)


# Weights whose largest lies beyond these bounds are far from any ordinary unit:
# summed over a few thousand rows, weights near 1e306 overflow, and their
# products with ordinary terms near 1e-306 fall into the subnormals.
_LARGEST_PLAIN = 2.0 ** 400
_SMALLEST_PLAIN = 2.0 ** -400


def magnitude_exponent(values, far_only=True):
    """The power of two whose division brings the largest finite magnitude of ``values`` into [0.5, 1).

    With ``far_only`` that largest magnitude counts only outside 2^-400..2^400
    (0 within, where squares and products of such values neither overflow nor
    vanish); 0 when no value is finite and non-zero. Values divided by it keep
    every digit, so ratios, orders and fitted splits of them are unchanged.
    """
    values = np.asarray(values, dtype=float)
    finite = np.abs(values[np.isfinite(values)])
    top = float(finite.max()) if finite.size else 0.0
    if top == 0 or (far_only and _SMALLEST_PLAIN <= top < _LARGEST_PLAIN):
        return 0
    return int(np.frexp(top)[1])


def plain_unit_weights(weights):
    """``weights`` (None passes through) as given, or in ``unit_free_weights``' unit when far from any ordinary one.

    Weighted scores are ratios of weighted sums: near the float limits the sums
    overflow or lose digits, while the exact division gives the answers of the
    weights as given. Weights whose largest lies within 2^-400..2^400 are
    returned as they are, so their answers keep every bit.
    """
    if weights is None:
        return None
    values = np.asarray(weights)
    # Weights that are no numbers are left for the caller's checks to name.
    if values.dtype.kind not in "biuf" or not values.size:
        return weights
    top = float(values.max())
    if not np.isfinite(top) or top <= 0 or _SMALLEST_PLAIN <= top <= _LARGEST_PLAIN:
        return weights
    return unit_free_weights(values.astype(float))


def unit_weights(weights):
    """``weights`` (None passes through) divided by their mean over the positive ones, in single precision.

    Weights of 0 stay 0; with no positive weight they are returned unchanged.
    A weight too small beside the others for single precision becomes 0 and
    counts for nothing (the mean is that of the others): a caller that drops
    rows of weight 0 should drop it too.
    """
    if weights is None:
        return None
    weights = np.asarray(weights, dtype=float)
    positive = weights > 0
    if not positive.any():
        return weights
    # The mean is taken in an exact power-of-two unit: of weights near the
    # largest float it would overflow, and every weight would become 0.
    scaled = unit_free_weights(weights)
    unit = (scaled / np.mean(scaled[positive])).astype(np.float32)
    counted = unit > 0
    if counted.sum() < positive.sum():
        # Weights that single precision makes 0 count for nothing, as weights of 0: the mean is
        # that of the others, so that either gives the same unit.
        unit = np.where(counted, scaled / np.mean(scaled[counted]), 0.0).astype(np.float32)
    return unit.astype(np.float64)


__all__ = ["plain_unit_weights", "unit_free_weights", "unit_weights"]


# Boosting keeps a split only if it gains more than a fixed floor (about 1e-6), a split's gain goes with the
# square of the target's unit, and it reads the target in single precision: a target is handed to a boosted
# helper model with its spread in [2^10, 2^11), by a power of two, which scales every gradient, gain and
# prediction exactly.
_BOOSTING_SPREAD_EXPONENT = 11


def boosting_range(values, spread):
    """``values`` times the power of two that brings ``spread`` into [2^10, 2^11); as given where the spread
    is 0 or not finite."""
    values = np.asarray(values, dtype="float64")
    if not np.isfinite(spread) or spread == 0:
        return values
    return np.ldexp(values, _BOOSTING_SPREAD_EXPONENT - int(np.frexp(spread)[1]))
