"""Rows that every binning configuration treats alike, predicted and summed once per cell.

When each re-binned feature takes only a few values under each of its options
and every other column holds few distinct values, the test rows fall into few
"cells": rows with the same value in every model column under every option.
A configuration then gives one model input per cell, so the model predicts
one row per cell, and the group sums and the performance score run over the
rows summed per (cell, true-class flag, true value) with their counts as
weights.  Every row of a cell gets the cell's prediction, so the results
equal the row-by-row computation to rounding.  With too many cells (a
continuous column left as it is, a custom range, bin count 0) the search goes
row by row.
"""

import numpy as np
import pandas as pd

# Cells at most this share of the rows, or summing per cell does not pay.
MAX_CELL_SHARE = 1 / 8


def _codes(values):
    """Dense codes 0..k-1 of ``values`` and the k distinct values; equal values (NaN included) share a code."""
    codes, distinct = pd.factorize(values, use_na_sentinel=False)
    return codes.astype(np.int64), np.asarray(distinct)


def _compact(key, size):
    """Dense codes of the non-negative integers ``key`` below ``size``, ascending, and their count."""
    present = np.bincount(key, minlength=size) > 0
    return (np.cumsum(present) - 1)[key], int(present.sum()), present


class RowCells:
    """The cells of the test rows: one row of each, and the rows summed per cell."""

    def __init__(self, cell, n_cells, positive, true_values, weights):
        self.rows = np.empty(n_cells, dtype=np.int64)
        self.rows[cell] = np.arange(len(cell))  # any row of a cell stands for it: all hold the same inputs
        y_code, y_values = _codes(np.asarray(true_values))
        n_y = len(y_values)
        flag = np.zeros(len(cell), dtype=np.int64) if positive is None else np.asarray(positive, dtype=np.int64)
        summed, n_summed, present = _compact((cell * 2 + flag) * n_y + y_code, n_cells * 2 * n_y)
        keys = np.flatnonzero(present)
        # Per summed row: its cell, true-class flag, true value, row count and group weights.
        self.cell = keys // (2 * n_y)
        self.positive = ((keys // n_y) % 2).astype(np.uint8)
        self.true_values = y_values[keys % n_y]
        self.counts = np.bincount(summed, minlength=n_summed).astype(float)
        # A NaN weight counts as 0 in the group sums: sum it as 0.
        self.weights = np.empty((n_summed, weights.shape[1]), order="F")
        for g in range(weights.shape[1]):
            self.weights[:, g] = np.bincount(summed, weights=np.nan_to_num(weights[:, g], nan=0.0),
                                             minlength=n_summed)

    @classmethod
    def build(cls, test_x, entries, codes, feature_types, positive, true_values, weights):
        """The cells, or None when there are more than ``MAX_CELL_SHARE`` of the rows.

        ``codes[j, option]``: per row the code of entry j's value under that
        option (None when the option keeps values as they are).
        """
        n = len(test_x)
        limit = int(n * MAX_CELL_SHARE)
        parts = [codes[j, option] for j, entry in enumerate(entries) for option in entry.options]
        if n == 0 or any(part is None for part in parts):
            return None
        key, size = np.zeros(n, dtype=np.int64), 1
        binned = {entry.column for entry in entries}
        others = [c for c in range(test_x.shape[1]) if c not in binned]
        # Categorical columns first: a continuous column ends the attempt, best after the cheap ones.
        others.sort(key=lambda c: feature_types is None or feature_types[c] != "categorical")
        # One column with more distinct values than the limit leaves no cells, wherever it comes in the
        # combination: the numerical columns are counted first, so that a continuous one ends the attempt
        # before the categorical ones are coded. The codes are kept for the combination.
        coded = {}
        for column in others:
            if feature_types is not None and feature_types[column] == "categorical":
                continue
            coded[column] = _codes(test_x[:, column])
            if len(coded[column][1]) > limit:
                return None
        for part in [*parts, *others]:
            if isinstance(part, int):
                part, distinct = coded[part] if part in coded else _codes(test_x[:, part])
                card = len(distinct)
            else:
                card = int(part.max()) + 1
            if card > limit:
                return None
            key, size = key * card + part, size * card
            if size > 4 * n:  # too wide to count per key: codes by hashing
                key, distinct = _codes(key)
                size = len(distinct)
            if size > limit:
                key, size, _ = _compact(key, size)
                if size > limit:
                    return None
        key, size, _ = _compact(key, size)
        return cls(key, size, positive, true_values, weights)

    def inputs(self, test_x, entries, columns, setting):
        """One model input per cell under ``setting`` (one option per entry)."""
        x = test_x[self.rows]
        for j, (entry, option) in enumerate(zip(entries, setting)):
            x[:, entry.column] = columns[j, option][self.rows]
        return x

    def spread(self, per_cell):
        """A value per cell as a value per summed row."""
        return np.asarray(per_cell)[self.cell]
