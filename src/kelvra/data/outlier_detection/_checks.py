"""Settings and labelling thresholds of the detectors, checked in the detectors' own words.

A detector stores its settings unchecked; ``fit`` refuses one that cannot work
(a negative count, NaN, an unknown option) with the setting's name and what it
may be, before the library it hands them to fails in words of its own or
trains on nonsense. ``predict`` labels by a quantile of the scores, so its
threshold is a share from 0 to 1.
"""

from numbers import Integral, Real

import numpy as np
from sklearn.utils._param_validation import InvalidParameterError

from ...exceptions import KelvraError
from ...models._hyper_params import (BOOLEAN, LARGEST_NATIVE_COUNT, NATIVE_COUNT_FROM_0, NATIVE_COUNT_FROM_1, SEED,
                                     UNIT_CLOSED, FiniteInterval, Interval, StrOptions, check_hyper_parameters,
                                     refuse_beyond_memory)
from ...utils.validation import check_number

# Finite non-negative and positive numbers (an infinite penalty or radius is no setting).
FINITE_NON_NEGATIVE = FiniteInterval(Real, 0, None, closed="left")
FINITE_POSITIVE = FiniteInterval(Real, 0, None, closed="neither")
# Counts (held in 32-bit integers by the libraries' native code), and a count of rows or features or a share of them.
COUNT_FROM_0, COUNT_FROM_1 = NATIVE_COUNT_FROM_0, NATIVE_COUNT_FROM_1
COUNT_OR_SHARE = [COUNT_FROM_1, Interval(Real, 0, 1, closed="right")]
OPEN_SHARE = Interval(Real, 0, 1, closed="neither")
STANDARDIZATION = {"standardization": BOOLEAN}


def check_settings(detector, constraints, params):
    """Refuse the first of ``params`` that ``constraints`` do not allow, as a ``KelvraError``."""
    try:
        check_hyper_parameters(detector, {**STANDARDIZATION, **constraints}, params)
    except InvalidParameterError as exc:
        raise KelvraError(str(exc)) from None


def check_memory(detector, needed_bytes, settings):
    """Refuse, as a ``KelvraError``, a fit whose estimated memory exceeds the machine's."""
    try:
        refuse_beyond_memory(detector, needed_bytes, settings)
    except InvalidParameterError as exc:
        raise KelvraError(str(exc)) from None


def float_table(X):
    """``X`` as a 2-D float array (NaN and infinities kept for the caller's checks); refusals in words otherwise."""
    try:
        X = np.asarray(X, dtype="float64")
    except (TypeError, ValueError):
        raise KelvraError("The data should hold numbers only.") from None
    except OverflowError:  # a whole number such as 10**400
        raise KelvraError("The data should hold numbers within the float range (about 1.8e308).") from None
    if X.ndim != 2:
        raise KelvraError("The data should be a two-dimensional table.")
    return X


def finite_values(X):
    """``X`` (a float array) once every value is finite; refused in words otherwise."""
    # A finite sum proves every value finite in one pass and no temporary; only
    # a sum that is not finite (or overflows) needs the check of every value.
    with np.errstate(over="ignore", invalid="ignore"):
        total = X.sum()
    if not np.isfinite(total) and not np.isfinite(X).all():
        raise KelvraError("The data should hold finite numbers only (no NaN or infinity).")
    return X


def rows_to_score(detector, X, scale):
    """``X`` as a 2-D float array of the fitted width, once ``scale`` is a flag; refusals in words otherwise."""
    if not isinstance(scale, (bool, np.bool_)):
        raise KelvraError("scale should be a bool.")
    X = float_table(X)
    width = getattr(detector, "n_features_in_", None)
    if width is not None and X.shape[1] != width:
        raise KelvraError(f"The data should have {width} columns, as the data the detector was fitted on.")
    return X


def quantile_labels(scores, threshold):
    """1.0 for every score, -1.0 for those above the ``threshold`` quantile of the scores."""
    if isinstance(threshold, np.ndarray) and threshold.ndim == 0:
        threshold = threshold.item()
    threshold = check_number(threshold, "threshold", 0, 1)
    flags = np.ones(np.shape(scores), dtype="float64")
    flags[scores > np.quantile(scores, threshold)] = -1
    return flags


__all__ = ["FiniteInterval", "Integral", "Interval", "Real", "LARGEST_NATIVE_COUNT", "OPEN_SHARE", "COUNT_FROM_0", "COUNT_FROM_1", "COUNT_OR_SHARE", "FINITE_NON_NEGATIVE", "FINITE_POSITIVE", "Integral",
           "SEED", "StrOptions", "UNIT_CLOSED", "check_memory", "check_settings", "finite_values", "float_table", "rows_to_score",
           "quantile_labels"]
