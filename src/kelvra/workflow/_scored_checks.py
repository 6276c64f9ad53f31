"""Checks of scored data before any diagnostic reads it.

Predictions made elsewhere come as they are: a NaN prediction would turn every
score into NaN without a word, a negative row position would count the last
rows twice, and text would end deep inside numpy. Each is refused here with a
message that names the input. So are the arguments that describe the data
(task type, seed, names and types) and a target or predicted class that is no
class label when the task is classification.
"""

import numpy as np
import pandas as pd

from ..exceptions import KelvraError
from ..utils.validation import check_count, shown_value

_NUMERIC_KINDS = "biuf"
_TASK_TYPES = ("regression", "classification")
_FEATURE_TYPES = ("numerical", "categorical")
# The seeds numpy and scikit-learn accept.
_SEED_CEILING = 2 ** 32 - 1


def _array(values, name):
    """``values`` as a numpy array; nested lists of different lengths, which numpy cannot shape, are refused."""
    try:
        return np.asarray(values)
    except ValueError:
        raise KelvraError(f"{name} holds lists of different lengths: it should be an array with one value "
                          "(or one row of values) per sample.") from None


def _numeric_array(values, name):
    """``values`` as a float array; text or other objects are refused by name."""
    if isinstance(values, pd.DataFrame):
        text = [str(column) for column, dtype in values.dtypes.items()
                if not (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype))]
        if text:
            raise KelvraError(f"{name} should hold numbers only: column {', '.join(text)} does not.")
    array = _array(values, name)
    if array.dtype.kind not in _NUMERIC_KINDS:
        kind = {"U": "text", "S": "text", "O": "objects"}.get(array.dtype.kind, f"values of type {array.dtype}")
        raise KelvraError(f"{name} should hold numbers only, not {kind}.")
    return np.asarray(array, dtype=float)


def _finite(values, name):
    """Refuse NaN or infinite values, naming the rows that hold them; returns the float array."""
    array = _numeric_array(values, name)
    finite = np.isfinite(array)
    bad_values = int(np.size(finite) - np.count_nonzero(finite))
    if bad_values:
        rows = np.flatnonzero(~finite.reshape(len(finite), -1).all(axis=1)) if finite.ndim else np.array([0])
        shown = ", ".join(str(i) for i in rows[:5]) + (", ..." if rows.size > 5 else "")
        count = "1 value is" if bad_values == 1 else f"{bad_values} values are"
        raise KelvraError(f"{name} should hold finite numbers: {count} NaN or infinite (row {shown}).")
    return array


def _one_column(values, name, hint=""):
    """Refuse a table of several columns where one value per row is read (its rows would be read one after another)."""
    array = _array(values, name)
    if array.ndim == 2 and min(array.shape) > 1:
        raise KelvraError(f"{name} should hold one value per row: it has {array.shape[1]} columns{hint}.")


def _probabilities(values, name):
    """Refuse probabilities outside [0, 1] (scores or log-odds given for probabilities)."""
    array = np.asarray(values, dtype=float).ravel()
    outside = np.flatnonzero((array < 0) | (array > 1))
    if outside.size:
        raise KelvraError(f"{name} should hold probabilities from 0 to 1; row {outside[0]} holds "
                          f"{array[outside[0]]:g}.")


def _row_positions(idx, n_rows, name):
    """Row positions 0 to n-1 as an integer array; a missing index stays None."""
    if idx is None:
        return None
    array = _array(idx, name)
    if array.ndim != 1 or (array.size and array.dtype.kind not in "iu"):
        raise KelvraError(f"{name} should be a 1-D array of integer row positions.")
    if array.size and (array.min() < 0 or array.max() >= n_rows):
        raise KelvraError(f"{name} should hold row positions from 0 to {n_rows - 1}, "
                          f"not {array.min() if array.min() < 0 else array.max()}.")
    # As the preparation of the experiment's data: a row counted twice would weigh twice in every score.
    if np.unique(array).size != array.size:
        raise KelvraError(f"{name} has repeated positions.")
    return array.astype(np.int64)


def _classes(values, name):
    """Refuse class labels other than 0 and 1 (a continuous target given for classification)."""
    array = np.asarray(values, dtype=float).ravel()
    other = array[(array != 0) & (array != 1)]
    if other.size:
        raise KelvraError(f"{name} should hold only the classes 0 and 1 for classification; found {other[0]:g}.")


def _names(values, name, n_columns, what="texts"):
    """A list of ``n_columns`` texts, one per column of x; None stays None."""
    if values is None:
        return None
    message = f"{name} should be a list of {n_columns} {what}, one per column of x."
    if not isinstance(values, (list, tuple, np.ndarray, pd.Index)):
        raise KelvraError(message)
    # Items are read one by one: numpy cannot measure a nested, ragged list.
    values = list(values) if isinstance(values, (list, tuple)) or np.ndim(values) == 1 else None
    if values is None or len(values) != n_columns or not all(isinstance(item, str) for item in values):
        raise KelvraError(message)
    return values


def _check_descriptions(data, n_columns):
    """The arguments that describe scored data: seed, target and feature names, feature types.

    Checked before anything reads them, as the dispatchers check their
    options: a seed outside numpy's range or a number given as the feature names
    would otherwise end as an exception deep inside.
    """
    if data.get("random_state") is not None:
        check_count(data["random_state"], "random_state", _SEED_CEILING, low=0)
    target_name = data.get("target_name")
    if target_name is not None and not isinstance(target_name, str):
        raise KelvraError("target_name should be a text.")
    names = _names(data.get("feature_names"), "feature_names", n_columns)
    if names is not None and len(set(names)) != len(names):
        repeated = next(item for item in names if names.count(item) > 1)
        raise KelvraError(f"feature_names should name each column once; {shown_value(repeated, quote=True)} is repeated.")
    x = data.get("x")
    if names is not None and isinstance(x, pd.DataFrame):
        # The columns are read by position: a name x gives another column would label the wrong one.
        held = {str(column): k for k, column in enumerate(x.columns)}
        for j, name in enumerate(names):
            if held.get(name, j) != j:
                raise KelvraError(f"feature_names names column {j} {shown_value(name, quote=True)}, which x holds "
                                  f"as column {held[name]}: give the names in the order of x's columns.")
    types = _names(data.get("feature_types"), "feature_types", n_columns, 'types ("numerical" or "categorical")')
    for item in types or []:
        if item not in _FEATURE_TYPES:
            raise KelvraError('feature_types should hold "numerical" or "categorical" per column, '
                              f"not {shown_value(item, quote=True)}.")


def _part_rows(count, part):
    """A part of fewer than 2 rows has no spread: R², AUC and the curves of one row are undefined."""
    if count < 2:
        raise KelvraError(f"The {part} part holds {count} row{'' if count == 1 else 's'}: "
                          "each of the training and the test part needs at least 2.")


def check_scored_data(data, test_ratio):
    """Refuse scored data, or the arguments describing it, that no diagnostic can read soundly.

    ``data`` holds the scored-data arguments by name (x, y, prediction,
    prediction_proba, train_idx, test_idx, task_type, random_state,
    feature_names, feature_types, target_name); see the module text.
    ``test_ratio`` is the share of rows a split made without indices tests on.
    """
    if not isinstance(data.get("task_type"), str) or data["task_type"] not in _TASK_TYPES:
        raise KelvraError("task_type should be either classification or regression.")
    x = data.get("x")
    if x is None:
        raise KelvraError("x should be given: the feature data of the scored rows.")
    x_values = _numeric_array(x, "x")
    if x_values.ndim != 2:
        raise KelvraError("x should be a two-dimensional array.")
    n_rows = x_values.shape[0]
    _check_descriptions(data, x_values.shape[1])
    for name in ("y", "prediction"):
        _one_column(data.get(name), name)
    if data["task_type"] == "classification" and data.get("prediction_proba") is not None:
        # Rows of both classes' probabilities (predict_proba) were read as twice the rows, and a bad value
        # was named by its place in that reading rather than by its row.
        _one_column(data["prediction_proba"], "prediction_proba", " (give the class-1 probabilities, "
                    "predict_proba(x)[:, 1])")
    # NaN or infinite features end as NaN bins, distances and means, or as a
    # bare error of the slicing.
    _finite(x, "x")
    _finite(data.get("y"), "y")
    _finite(data.get("prediction"), "prediction")
    if data["task_type"] == "classification":
        _classes(data["y"], "y")
        # The predicted classes: every label metric compares them with y (probabilities go in prediction_proba).
        _classes(data["prediction"], "prediction")
        if data.get("prediction_proba") is not None:
            _finite(data["prediction_proba"], "prediction_proba")
            _probabilities(data["prediction_proba"], "prediction_proba")
    train_idx = _row_positions(data.get("train_idx"), n_rows, "train_idx")
    test_idx = _row_positions(data.get("test_idx"), n_rows, "test_idx")
    if train_idx is not None and test_idx is not None and np.intersect1d(train_idx, test_idx).size:
        raise KelvraError("train_idx and test_idx should not share rows.")
    if train_idx is None and test_idx is None and n_rows < 2:
        raise KelvraError(f"x holds {n_rows} row{'' if n_rows == 1 else 's'}: the rows are split into a training "
                          "and a test part, which needs at least 2.")
    if test_idx is None and train_idx is not None:
        test_idx = np.setdiff1d(np.arange(n_rows), train_idx)
        if test_idx.size == 0:
            raise KelvraError("The test part is empty: train_idx holds every row.")
    if train_idx is None and test_idx is not None:
        train_idx = np.setdiff1d(np.arange(n_rows), test_idx)
        if train_idx.size == 0:
            raise KelvraError("The training part is empty: test_idx holds every row.")
    for idx, name in ((train_idx, "train_idx"), (test_idx, "test_idx")):
        if idx is not None and idx.size == 0:
            raise KelvraError(f"{name} is empty: its part needs at least one row.")
    if train_idx is None:
        # The split made without indices (scikit-learn rounds the test share up).
        n_test = int(np.ceil(test_ratio * n_rows))
        if min(n_test, n_rows - n_test) < 2:
            raise KelvraError(f"x holds {n_rows} rows: split without train_idx and test_idx, a part would hold "
                              "fewer than 2; give more rows, or the row indices of both parts.")
    else:
        _part_rows(train_idx.size, "training")
        _part_rows(test_idx.size, "test")
