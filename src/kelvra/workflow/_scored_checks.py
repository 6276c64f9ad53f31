"""Checks of scored data before any diagnostic reads it.

Predictions made elsewhere come as they are: a NaN prediction would turn every
score into NaN without a word, a negative row position would count the last
rows twice, and text would end deep inside numpy. Each is refused here with a
message that names the input.
"""

import numpy as np
import pandas as pd

from ..exceptions import KelvraError

_NUMERIC_KINDS = "biuf"


def _numeric_array(values, name):
    """``values`` as a float array; text or other objects are refused by name."""
    if isinstance(values, pd.DataFrame):
        text = [str(column) for column, dtype in values.dtypes.items()
                if not (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype))]
        if text:
            raise KelvraError(f"{name} should hold numbers only: column {', '.join(text)} does not.")
    array = np.asarray(values)
    if array.dtype.kind not in _NUMERIC_KINDS:
        kind = {"U": "text", "S": "text", "O": "objects"}.get(array.dtype.kind, f"values of type {array.dtype}")
        raise KelvraError(f"{name} should hold numbers only, not {kind}.")
    return array.astype(float)


def _finite(values, name):
    array = _numeric_array(values, name).ravel()
    bad = np.flatnonzero(~np.isfinite(array))
    if bad.size:
        shown = ", ".join(str(i) for i in bad[:5]) + (", ..." if bad.size > 5 else "")
        count = "1 value is" if bad.size == 1 else f"{bad.size} values are"
        raise KelvraError(f"{name} should hold finite numbers: {count} NaN or infinite (row {shown}).")


def _row_positions(idx, n_rows, name):
    """Row positions 0 to n-1 as an integer array; a missing index stays None."""
    if idx is None:
        return None
    array = np.asarray(idx)
    if array.ndim != 1 or (array.size and array.dtype.kind not in "iu"):
        raise KelvraError(f"{name} should be a 1-D array of integer row positions.")
    if array.size and (array.min() < 0 or array.max() >= n_rows):
        raise KelvraError(f"{name} should hold row positions from 0 to {n_rows - 1}, "
                          f"not {array.min() if array.min() < 0 else array.max()}.")
    return array.astype(np.int64)


def check_scored_data(data):
    """Refuse scored data that no diagnostic can read soundly (see the module text)."""
    x = data.get("x")
    if x is None:
        raise KelvraError("x should be given: the feature data of the scored rows.")
    x_values = _numeric_array(x, "x")
    if x_values.ndim != 2:
        raise KelvraError("x should be a two-dimensional array.")
    n_rows = x_values.shape[0]
    _finite(data.get("y"), "y")
    _finite(data.get("prediction"), "prediction")
    if data.get("task_type") == "classification" and data.get("prediction_proba") is not None:
        _finite(data["prediction_proba"], "prediction_proba")
    train_idx = _row_positions(data.get("train_idx"), n_rows, "train_idx")
    test_idx = _row_positions(data.get("test_idx"), n_rows, "test_idx")
    if test_idx is None and train_idx is not None:
        test_idx = np.setdiff1d(np.arange(n_rows), train_idx)
        if test_idx.size == 0:
            raise KelvraError("The test part is empty: train_idx holds every row.")
    for idx, name in ((train_idx, "train_idx"), (test_idx, "test_idx")):
        if idx is not None and idx.size == 0:
            raise KelvraError(f"{name} is empty: its part needs at least one row.")
