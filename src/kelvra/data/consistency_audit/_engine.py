"""Column summaries and duplicate groups of a table, computed natively.

Floating columns reach the engine as they are; every other column as
order-preserving codes (NaN for missing), so that one engine serves them all.
"""

import numpy as np
import pandas as pd

from ..._core import integrity as _integrity

# Integers beyond 2**53 lose their identity as doubles: they go through codes.
_EXACT_INTEGER = 2 ** 53


def _is_plain_numeric(dtype):
    return isinstance(dtype, np.dtype) and dtype.kind in "fiub"


def column_summary(data):
    """(single-value flags, missing counts) of every column of ``data``.

    pandas' own rules: a missing value is no value, and a column is single-valued
    when it holds exactly one distinct value.
    """
    n_cols = data.shape[1]
    single = np.zeros(n_cols, dtype=bool)
    missing = np.zeros(n_cols, dtype=np.int64)
    floating = [j for j in range(n_cols) if isinstance(data.dtypes.iloc[j], np.dtype)
                and data.dtypes.iloc[j].kind in "fiub"]
    if floating:
        block = data.iloc[:, floating].to_numpy(dtype="float64")
        counts, flags = _integrity.column_summary(block)
        missing[floating] = counts
        single[floating] = flags
    for j in sorted(set(range(n_cols)) - set(floating)):
        column = data.iloc[:, j]
        missing[j] = int(column.isna().sum())
        single[j] = _distinct_count(column) == 1
    return single, missing


def _distinct_count(column):
    try:
        return column.nunique()
    except TypeError:
        # Unhashable cells (lists, dicts) are told apart by their text.
        present = column[column.notna().to_numpy()]
        return present.map(repr).nunique()


def _column_keys(column):
    """Doubles whose order and equality are the column's own; NaN where missing, None when impossible."""
    dtype = column.dtype
    if _is_plain_numeric(dtype):
        values = column.to_numpy()
        if dtype.kind in "iu" and values.size and np.abs(values).max() >= _EXACT_INTEGER:
            codes = pd.factorize(values, sort=True)[0]
            return codes.astype("float64")
        return values.astype("float64", copy=False)
    if isinstance(dtype, pd.CategoricalDtype):
        codes = column.cat.codes.to_numpy().astype("float64")
    else:
        try:
            codes = pd.factorize(column, sort=True)[0].astype("float64")
        except TypeError:
            return None
    codes[codes < 0] = np.nan
    return codes


def duplicate_groups(data):
    """Row positions of each group of identical rows without missing values, or None.

    Groups come in ascending order of their content, compared column by column;
    the rows of a group in ascending order.  None when some column's values
    cannot be ordered or hashed (mixed or unhashable objects).
    """
    n_rows, n_cols = data.shape
    if n_cols == 0:
        return None
    keys = np.empty((n_rows, n_cols), dtype="float64", order="F")
    for j in range(n_cols):
        column_keys = _column_keys(data.iloc[:, j])
        if column_keys is None:
            return None
        keys[:, j] = column_keys
    order, starts = _integrity.duplicate_groups(keys)
    return [order[starts[g]:starts[g + 1]] for g in range(len(starts) - 1)]


__all__ = ["column_summary", "duplicate_groups"]
