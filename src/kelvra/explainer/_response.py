"""What every explainer scores, and how it feeds rows to the model.

- ``model_score``: the one-dimensional score of a fitted estimator: a
  regressor's ``predict``; for a classifier the last column of
  ``predict_proba`` ("auto" or "predict_proba") or ``decision_function``.
- ``predict_in_batches``: the score of many rows, split at a row cap so that a
  large grid or permutation batch never holds more than that many rows at once.
- ``check_positive_int`` / ``check_option`` / ``checked_list`` /
  ``feature_matrix`` / ``default_names``: the small input checks the
  explainers share.
"""

import numbers

import numpy as np

from .. import config
from ..diagnoser.utils import estimator_type
from ..exceptions import KelvraError
from ..threads import limited_threads
from ..threads import limited_call
from ..utils.validation import shown_value

RESPONSE_METHODS = ("auto", "predict_proba", "decision_function")
# From this many rows an explainer scores its altered copies of the rows one at
# a time on one working copy (a model call of this size is already efficient);
# smaller inputs are stacked so that each model call is large.
IN_PLACE_ROWS = 20_000


def is_regressor_like(estimator):
    """True for an estimator that declares itself a regressor (scikit-learn tags or the older attribute)."""
    return estimator_type(estimator) == "regressor"


def classifier_score(estimator, X, response_method="auto"):
    """The score of a classifier: the class-1 probability, else the decision function."""
    proba = getattr(estimator, "predict_proba", None)
    decision = getattr(estimator, "decision_function", None)
    if response_method == "auto":
        if proba is not None:
            return np.asarray(limited_call(proba, X))[:, -1]
        if decision is not None:
            return np.asarray(limited_call(decision, X))
        raise KelvraError("The estimator does not have predict_proba and decision_function.")
    # A method the estimator lacks (a pipeline whose last step has no decision function) is the user's
    # choice to mend, not an error of the library.
    if response_method == "predict_proba":
        if proba is None:
            raise KelvraError("The estimator does not have predict_proba: choose another response_method.")
        return np.asarray(limited_call(proba, X))[:, -1]
    if response_method == "decision_function":
        if decision is None:
            raise KelvraError("The estimator does not have decision_function: choose another response_method.")
        return np.asarray(limited_call(decision, X))
    raise KelvraError("response_method should be either auto, predict_proba or decision_function.")


def model_score(estimator, response_method="auto"):
    """A function of a 2-D float array returning one float score per row."""
    if is_regressor_like(estimator):
        def score(X):
            return np.asarray(limited_call(estimator.predict, X), dtype=float).reshape(len(X))
    else:
        def score(X):
            return np.asarray(classifier_score(estimator, X, response_method), dtype=float).reshape(len(X))
    return score


def predict_in_batches(score, X):
    """``score(X)`` computed on slices of at most ``config.EXPLAIN_MAX_BATCH_ROWS`` rows.

    The model's library pools follow the package's thread setting while it scores.
    """
    cap = max(1, int(config.EXPLAIN_MAX_BATCH_ROWS))
    n = len(X)
    with limited_threads(n):
        if n <= cap:
            return score(X)
        out = np.empty(n)
        for start in range(0, n, cap):
            out[start:start + cap] = score(X[start:start + cap])
    return out


# The most grid points a feature, and shuffles a feature, an explainer takes:
# a grid past ten thousand points is finer than any figure shows, and the
# rows of every grid point or shuffle are scored at once, so a count of
# millions would allocate until the process is stopped.
GRID_LIMIT = 10_000
REPEATS_LIMIT = 1_000


def check_positive_int(value, name, ceiling=None):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise KelvraError(f"{name} should be a positive integer.")
    if ceiling is not None and value > ceiling:
        raise KelvraError(f"{name} should be a positive integer of at most {ceiling:,}.")
    return int(value)


def check_option(value, name, options):
    """``value`` when it is one of the texts ``options``; a refusal naming them otherwise."""
    if not (isinstance(value, str) and value in options):
        raise KelvraError(f"{name} should be one of {', '.join(options)}.")
    return value


def checked_list(values, name, what="one entry per feature"):
    """``values`` as a list (None stays None): a list, tuple, 1-D array or pandas Index, not a text or a number."""
    if values is None:
        return None
    if isinstance(values, (str, bytes, dict, set)) or not hasattr(values, "__len__"):
        raise KelvraError(f"{name} should be a list of {what}.")
    try:
        array = np.asarray(values, dtype=object)
    except (TypeError, ValueError):
        array = None
    if array is None or array.ndim != 1:
        raise KelvraError(f"{name} should be a list of {what}.")
    return list(values)


def matrix_and_names(X, feature_names):
    """X as :func:`feature_matrix` gives it, and its names: ``feature_names`` checked (one distinct name per
    column), or X0, X1, ... when None. A name list that does not fit X is the one blamed."""
    names = checked_list(feature_names, "feature_names", "feature names, one per column")
    x = feature_matrix(X)
    return x, checked_names(names, x.shape[1])


def checked_names(feature_names, n_features):
    """``feature_names`` checked for rows of ``n_features`` columns (one distinct name per column), or X0,
    X1, ... when None."""
    names = checked_list(feature_names, "feature_names", "feature names, one per column")
    if names is None:
        return default_names(n_features)
    if len(names) != n_features:
        raise KelvraError(f"feature_names should have {n_features} names, one per column of X; it has {len(names)}.")
    seen = set()
    for name in names:
        try:
            repeated = name in seen
            seen.add(name)
        except TypeError:  # a list or a dict names nothing
            raise KelvraError(f"feature_names should be a list of feature names, not of {type(name).__name__}s.") \
                from None
        if repeated:
            raise KelvraError(f"feature_names should name each column once: {shown_value(name, quote=True)} is "
                              "repeated.")
    return names


def default_names(n_features):
    return [f"X{i}" for i in range(n_features)]


# A whole number such as 10**400 has no float value at all.
PAST_FLOAT_RANGE = "{name} should hold numbers within the float range (about 1.8e308)."


def feature_matrix(X, n_features=None):
    """X as a C-ordered 2-D float64 array (never a DataFrame: models fitted on arrays warn on names)."""
    values = X.to_numpy() if hasattr(X, "to_numpy") else X
    try:
        matrix = np.ascontiguousarray(values, dtype=float)
    except (TypeError, ValueError):
        raise KelvraError("X should hold numbers.") from None
    except OverflowError:
        raise KelvraError(PAST_FLOAT_RANGE.format(name="X")) from None
    if matrix.ndim != 2:
        raise KelvraError("X should be a 2-D array.")
    if len(matrix) == 0:
        raise KelvraError("X should hold at least one row.")
    if n_features is not None and matrix.shape[1] != n_features:
        raise KelvraError(f"X should have {n_features} columns, one per feature name.")
    return matrix


def numbers_of(x, name="x"):
    """``x`` as a float array, or a refusal: texts, ragged lists and None are no numbers."""
    try:
        return np.asarray(x, dtype=float)
    except (TypeError, ValueError):
        raise KelvraError(f"{name} should hold numbers.") from None
    except OverflowError:
        raise KelvraError(PAST_FLOAT_RANGE.format(name=name)) from None


def feature_position(feature_names, name):
    """Column of a feature; an unknown name is refused with its name."""
    if not isinstance(name, (str, numbers.Number)):
        # An array or a list compares element by element: it is no feature name.
        raise KelvraError(f"Unknown feature: {shown_value(name)}.")
    for position, known in enumerate(feature_names):
        if known == name:
            return position
    raise KelvraError(f"Unknown feature: {name}.")
