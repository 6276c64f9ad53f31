"""Segment tables: one feature cut into segments, aligned row by row with a test table.

A segment table has the columns "Segment Index" (the sortable code of the
row's segment) and "Segment" (its label, one label per code) and the row
labels 0 to n-1.  The fairness metrics read it through :func:`segment_codes`.
"""

import numbers
from dataclasses import dataclass

import numpy as np
import pandas as pd

from ...data.preprocessing import _key as category_key, level_order
from ...exceptions import KelvraError
from .labels import interval_label


def _refuse_missing(column, feature_name):
    if pd.isna(column).any():
        raise KelvraError(f'The segment feature "{feature_name}" has missing values.')


def categorical_segments(column):
    """One segment per category: the ordinal code (float codes: categories sorted ascending, an ordered
    category's in its own order) and the value."""
    column = pd.Series(column).reset_index(drop=True)
    _refuse_missing(column, column.name)
    order = level_order(column)
    if order is None:
        values = column.to_numpy(dtype=object)
        # Levels are told apart as the dataset's categories are: True and 1 (or False and 0) in one column
        # are two levels, which Python's equality (and with it a set or an encoder) takes for one.  Values of
        # one type are never such a pair, so each type's values are grouped by pandas on their own.
        types = np.fromiter(map(type, values), dtype=object, count=len(values))
        type_codes, kinds = pd.factorize(types)
        first, local = {}, np.empty(len(values), dtype=np.int64)
        parts = []
        for t in range(len(kinds)):
            rows = np.flatnonzero(type_codes == t)
            found, levels = pd.factorize(values[rows])
            keys = [category_key(level) for level in levels]
            for key, level in zip(keys, levels):
                first.setdefault(key, level)
            parts.append((rows, found, keys))
        # Levels equal to Python (True and 1) are put in the order of their type's name, not of the rows.
        distinct = sorted(first.items(), key=lambda pair: (type(pair[1]).__name__, str(pair[1])))
        try:
            ranked = [key for key, _ in sorted(distinct, key=lambda pair: pair[1])]
        except TypeError:
            # Levels of two kinds, booleans or numbers beside the text level preparation gives missing values
            # ("nan"), sort in no common order: numbered in their natural one, which also orders their display.
            from natsort import natsorted

            ranked = [key for key, _ in natsorted(distinct, key=lambda pair: pair[1])]
        code = {key: k for k, key in enumerate(ranked)}
        for rows, found, keys in parts:
            local[rows] = np.array([code[key] for key in keys], dtype=np.int64)[found]
        codes = local.astype(float)
    else:
        present = [level for level in order if (column == level).any()]
        codes = pd.Categorical(column, categories=present).codes.astype(float)
    return pd.DataFrame({"Segment Index": codes, "Segment": column.to_numpy()})


def category_sort(column):
    """The display order of a categorical segment feature's labels: an ordered category's own levels, else
    "natsort" (natural order)."""
    order = level_order(column)
    return "natsort" if order is None else order


def equal_count_segments(column, bins, feature_name):
    """Equal-count bins of a numeric column, ``bins`` at most.

    The rows are ordered by value and cut into runs: the first n % bins runs
    hold one row more than the others. A bin opens at the value of its run's
    first row and holds every row from that value up to the next bin's: rows
    of one value are never split, so a value on a cut opens the upper bin and
    a run made only of such rows leaves no bin. "Segment Index" numbers the
    bins as text from 0; the label reads lower bound "<=" feature "<" the next
    bin's lower bound, the last bin closed ("<=") at the largest value.
    """
    # Integers are cut and written as integers, exactly: past 2**53 neighbouring integers share one float,
    # and a label read as integers then holds the rows of its bin.
    values = pd.Series(column).to_numpy()
    n = len(values)
    if isinstance(bins, bool) or not isinstance(bins, numbers.Integral) or not 1 <= bins <= n:
        raise KelvraError("bins should be an integer from 1 to the number of rows.")
    _refuse_missing(values, feature_name)
    bins = int(bins)
    ordered = np.sort(values, kind="stable")
    size, extra = divmod(n, bins)
    sizes = np.full(bins, size)
    sizes[:extra] += 1
    starts = np.cumsum(sizes) - sizes
    opens = np.unique(ordered[starts])
    codes = np.searchsorted(opens, values, side="right") - 1
    # The largest value of each bin: the one just under the next bin's lower bound, and the maximum.
    tops = ordered[np.searchsorted(ordered, opens[1:], side="left") - 1]
    count = len(opens)
    labels = np.array(
        [interval_label(opens[i], ordered[-1] if i == count - 1 else opens[i + 1], feature_name, i == count - 1,
                        below=tops[i - 1] if i > 0 else None, top=tops[i] if i < count - 1 else None)
         for i in range(count)],
        dtype=object,
    )
    index_text = np.array([str(i) for i in range(count)], dtype=object)
    return pd.DataFrame({"Segment Index": index_text[codes], "Segment": labels[codes]})


@dataclass
class SegmentCodes:
    """Dense codes of a segment table in ascending "Segment Index" order.

    ``codes``: int64 per row (-1 for a missing index); ``index_values`` and
    ``labels``: per code, the index value and the first label given for it.
    """

    codes: np.ndarray
    index_values: np.ndarray
    labels: np.ndarray

    @property
    def count(self):
        return len(self.index_values)


def segment_codes(segment, index):
    """Codes of ``segment`` for the rows of a table with the row labels ``index``.

    Rows are matched by label; text codes sort as text ("10" before "2") and
    numbers as numbers, as a grouping by "Segment Index" would order them.
    """
    if not isinstance(segment, pd.DataFrame) or not {"Segment Index", "Segment"} <= set(segment.columns):
        raise KelvraError('segment should be a table with the columns "Segment Index" and "Segment".')
    if len(segment) != len(index):
        raise KelvraError("segment should have one row per row of the test table.")
    if not segment.index.equals(index):
        if segment.index.has_duplicates or not segment.index.sort_values().equals(index.sort_values()):
            raise KelvraError("segment should carry the row labels of the test table.")
        segment = segment.reindex(index)
    index_column = segment["Segment Index"]
    codes, _ = pd.factorize(index_column, sort=True)
    codes = np.asarray(codes, dtype=np.int64)
    present = np.flatnonzero(codes >= 0)
    _, first = np.unique(codes[present], return_index=True)
    first_rows = present[first]
    return SegmentCodes(
        codes=codes,
        index_values=index_column.to_numpy(dtype=object)[first_rows],
        labels=segment["Segment"].to_numpy(dtype=object)[first_rows],
    )


def segment_rows(segments, values, reported):
    """The per-segment result of one pair: rows (index value, label, metric) of the reported segments."""
    keep = np.flatnonzero(reported)
    frame = pd.DataFrame({
        "Segment Index": segments.index_values[keep],
        "Segment": segments.labels[keep],
        "metrics": np.asarray(values, dtype=float)[keep],
    })
    return frame.to_numpy()
