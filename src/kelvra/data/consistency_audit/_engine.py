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


def _numeric_positions(data):
    """Columns the engine reads as doubles: numpy numbers, integers only while doubles hold them exactly."""
    positions = []
    for j in range(data.shape[1]):
        dtype = data.dtypes.iloc[j]
        if not isinstance(dtype, np.dtype) or dtype.kind not in "fiub":
            continue
        if dtype.kind in "iu":
            values = data.iloc[:, j].to_numpy()
            if values.size and max(abs(int(values.min())), abs(int(values.max()))) >= _EXACT_INTEGER:
                continue
        positions.append(j)
    return positions


def _numeric_summary(data, positions):
    # Each column's own buffer (a view for float64 columns): no gathered copy of the table.
    columns = [data.iloc[:, j].to_numpy() for j in positions]
    return _integrity.column_summary_columns(columns)


def _text_summary(column):
    """(missing count, single value) of a text column from one native pass, or None when pandas decides.

    A python-backed text dtype holds str cells and its missing marker only, so
    every other cell is missing.  An object column qualifies when all its cells
    are str; numbers, dates or missing markers among them follow pandas' rules.
    """
    dtype = column.dtype
    if isinstance(dtype, pd.StringDtype) and dtype.storage == "python":
        cells, only_markers = np.asarray(column.array), True
    elif dtype == object:
        cells, only_markers = column.to_numpy(), False
    else:
        return None
    others, _, single = _integrity.text_summary(cells)
    if others and not only_markers:
        return None
    return others, bool(single)


def missing_counts(data):
    """Missing values of every column of ``data`` (pandas' ``isna`` rule)."""
    missing = np.zeros(data.shape[1], dtype=np.int64)
    numeric = _numeric_positions(data)
    if numeric:
        missing[numeric] = _numeric_summary(data, numeric)[0]
    for j in sorted(set(range(data.shape[1])) - set(numeric)):
        column = data.iloc[:, j]
        text = _text_summary(column)
        missing[j] = int(column.isna().sum()) if text is None else text[0]
    return missing


def single_value_flags(data):
    """Whether every column of ``data`` holds exactly one distinct value (missing values are none)."""
    single = np.zeros(data.shape[1], dtype=bool)
    numeric = _numeric_positions(data)
    if numeric:
        # Read until each column's second value: a varied column costs a few reads.
        single[numeric] = _integrity.single_value_columns([data.iloc[:, j].to_numpy() for j in numeric])
    for j in sorted(set(range(data.shape[1])) - set(numeric)):
        column = data.iloc[:, j]
        text = _text_summary(column)
        single[j] = _is_single_valued(column) if text is None else text[1]
    return single


def _is_single_valued(column):
    present = column[column.notna().to_numpy()]
    if len(present) == 0:
        return False
    first = present.iloc[0]
    if isinstance(first, (str, int, float, bool, np.generic)) and column.dtype == object:
        # One comparison pass instead of hashing every text.
        return bool((present.to_numpy(dtype=object) == first).all())
    return _distinct_count(present) == 1


def _distinct_count(column):
    try:
        return column.nunique()
    except TypeError:
        # Unhashable cells (lists, dicts) are told apart by their text.
        present = column[column.notna().to_numpy()]
        return present.map(repr).nunique()


def _float_column_buffers(frame):
    """The columns of ``frame`` as float64 arrays: each float64 column's own buffer, no gathered copy of the
    table (the engines read the columns where they lie)."""
    return [frame.iloc[:, j].to_numpy(dtype="float64") for j in range(frame.shape[1])]


def spearman(frame):
    """Spearman correlation matrix of the float columns of ``frame`` (pairwise-complete rows)."""
    values = _float_column_buffers(frame)
    return pd.DataFrame(_integrity.spearman(values), index=frame.columns, columns=frame.columns)


def text_scan(cells, kind):
    """Per cell of an object array: "length", "special" (special-only text) or "number" (float() accepts
    it), natively; None for "length"/"number" when some cell is not a text."""
    return _integrity.text_scan(cells, kind)


def correlation_ratios(frame, codes):
    """``correlation_ratio(codes, column)`` of every float column of ``frame`` over the rows where both are
    present, as pandas' ``frame.corrwith(codes, method=correlation_ratio)`` gives it, in one native pass
    per column."""
    values = _float_column_buffers(frame)
    ratios = _integrity.correlation_ratios(values, np.asarray(codes, dtype="float64"))
    return pd.Series(ratios, index=frame.columns)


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
    """(order, starts): row positions of each group of identical rows, missing values equal to each other
    (group g is ``order[starts[g]:starts[g + 1]]``), or None.

    Groups come in ascending order of their content, compared column by column,
    a missing value after every value; the rows of a group in ascending order.  None when some column's values
    cannot be ordered or hashed (mixed or unhashable objects).
    """
    n_rows, n_cols = data.shape
    if n_cols == 0:
        return None
    if all(isinstance(dtype, np.dtype) and dtype == np.float64 for dtype in data.dtypes):
        # Float columns are their own keys: the table's block is read as it lies, without a copy.
        return _integrity.duplicate_groups(data.to_numpy(dtype="float64", copy=False))
    keys = np.empty((n_rows, n_cols), dtype="float64", order="F")
    for j in range(n_cols):
        column_keys = _column_keys(data.iloc[:, j])
        if column_keys is None:
            return None
        keys[:, j] = column_keys
    return _integrity.duplicate_groups(keys)


__all__ = ["missing_counts", "single_value_flags", "duplicate_groups", "spearman", "correlation_ratios", "text_scan"]
