"""A category read by an order learnt from the data, never by its labels.

A prepared table codes a category's levels by their sorted labels: a tree or a
boosting model cutting those codes would split "a, b | c" or "a | b, c" as the
labels happen to sort. Here each level is replaced by a statistic of a target
over its rows (its mean, or a quantile), so that a model splits the levels as
CART splits a category: in the order of that statistic. Levels of equal
statistic get the same value, so that even ties owe nothing to the labels.
A model that measures distances between rows reads a category one-hot instead.
"""

import numpy as np


class LevelOrder:
    """Per categorical column, each level's value: a statistic of a target over the level's rows.

    ``quantile`` None: the (weighted) mean; else that quantile of the target
    over the level's rows (rows of weight 0 left out). A level that the fitting
    rows do not hold, read later, takes the statistic of all fitting rows; a
    missing value stays missing.
    """

    def __init__(self, columns, quantile=None):
        self.columns = [int(j) for j in columns]
        self.quantile = quantile
        self.levels_ = {}

    def fit(self, x, target, sample_weight=None):
        x = np.asarray(x, dtype=float)
        target = np.ravel(np.asarray(target, dtype=float))
        keep = np.ones(len(target), dtype=bool) if sample_weight is None else np.asarray(sample_weight) > 0
        weights = None if sample_weight is None else np.asarray(sample_weight, dtype=float)
        self.levels_ = {}
        for j in self.columns:
            codes = x[:, j]
            rows = keep & ~np.isnan(codes)
            w = None if weights is None else weights[rows]
            levels, level_of = np.unique(codes[rows], return_inverse=True)
            values = self._statistic(level_of.ravel(), target[rows], w, len(levels))
            overall = self._statistic(np.zeros(int(rows.sum()), dtype=int), target[rows], w, 1)
            self.levels_[j] = (levels, values, overall[0] if len(overall) else np.nan)
        return self

    def _statistic(self, level_of, target, weights, n_levels):
        if len(target) == 0:
            return np.full(n_levels, np.nan)
        if self.quantile is None:
            totals = np.bincount(level_of, weights=target * (1.0 if weights is None else weights),
                                 minlength=n_levels)
            mass = np.bincount(level_of, weights=weights, minlength=n_levels)
            return totals / mass
        # Each level's quantile at once: rows sorted by level, then by target,
        # and numpy's linear interpolation between the order statistics.
        order = np.lexsort((target, level_of))
        sorted_target = target[order]
        counts = np.bincount(level_of, minlength=n_levels)
        starts = np.cumsum(counts) - counts
        position = starts + self.quantile * (counts - 1)
        low = np.floor(position).astype(int)
        high = np.minimum(low + 1, starts + counts - 1)
        return sorted_target[low] + (position - low) * (sorted_target[high] - sorted_target[low])

    def transform(self, x):
        """A float copy of ``x`` with each categorical column's codes replaced by their levels' values."""
        x = np.array(x, dtype=float)
        for j, (levels, values, overall) in self.levels_.items():
            codes = x[:, j]
            known = ~np.isnan(codes)
            place = np.clip(np.searchsorted(levels, codes[known]), 0, max(len(levels) - 1, 0))
            held = (levels[place] == codes[known]) if len(levels) else np.zeros(int(known.sum()), dtype=bool)
            out = np.full(int(known.sum()), overall)
            out[held] = values[place[held]]
            codes[known] = out
        return x


def categorical_columns(feature_types):
    """Positions of the categorical features among ``feature_types`` (none when the types are unknown)."""
    if feature_types is None:
        return []
    return [j for j, kind in enumerate(feature_types) if kind == "categorical"]


def one_hot(blocks, columns):
    """``blocks`` (row arrays of the same columns) with each of the categorical ``columns`` spread one-hot.

    A category's codes are no distance: a row is 0 or 1 under each of the
    levels any block holds, which no relabelling changes (a missing value is
    0 under every level). The other columns stay as they are, in front.
    """
    if not columns:
        return list(blocks)
    blocks = [None if block is None else np.asarray(block, dtype=float) for block in blocks]
    held = [block for block in blocks if block is not None]
    if not held:
        return blocks
    columns = [int(j) for j in columns]
    kept = [j for j in range(held[0].shape[1]) if j not in set(columns)]
    levels = {j: np.unique(np.concatenate([block[:, j] for block in held])) for j in columns}
    levels = {j: values[~np.isnan(values)] for j, values in levels.items()}
    out = []
    for block in blocks:
        if block is None:
            out.append(None)
            continue
        parts = [block[:, kept]] + [(block[:, [j]] == levels[j][None, :]).astype(float) for j in columns]
        out.append(np.hstack(parts))
    return out
