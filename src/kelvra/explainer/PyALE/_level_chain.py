"""The order in which a categorical feature's effect is accumulated, learnt from the data.

A category's accumulated local effect steps from one level to the next, each
step measured on the rows of both levels, so the chain of levels decides the
numbers. A prepared table codes the levels by their sorted labels, which say
nothing about which levels are alike. Here, after Apley and Zhu, levels are
chained by how alike their rows are in the other features: the distance of two
levels is the sum, over the other columns, of the difference of their means in
units of the column's spread (a number column) or the total variation distance
of their shares (a category column; a missing value is a value of its own);
the levels are ordered along the first axis of a classical multidimensional
scaling of those distances. Renaming the levels only permutes the distances,
so the chain follows the levels, not their labels. (Means rather than whole
distributions: one pass over the rows, where a distribution test per pair of
levels would cost more than the effect itself.)
"""

import numpy as np
from scipy.linalg import eigh

# At most this many level pairs times columns (or values) are held at once: a category of a thousand levels
# would otherwise hold a level-by-level table per column.
_CELLS = 2 ** 22

# Coordinates closer than this share of their range are a tie, settled by the
# levels' counts (then codes): an eigenvector is exact only to rounding.
_TIE = 1e-9


def level_chain(matrix, j, position, counts, categorical=()):
    """Positions (into the sorted levels of column ``j``) in the order their effect is accumulated.

    ``position``: each row's level position; ``counts``: rows per level;
    ``categorical``: the other columns holding category codes. A reversed chain
    gives the same centred effect, so the direction is fixed by the counts alone.
    """
    n_levels = len(counts)
    if n_levels <= 2:
        return np.arange(n_levels)
    coded = set(categorical) | {j}
    numbers = [k for k in range(matrix.shape[1]) if k not in coded]
    distance = np.zeros((n_levels, n_levels))
    if numbers:
        distance += _mean_distances(matrix, numbers, position, n_levels)
    for k in sorted(set(categorical) - {j}):
        distance += _share_distances(matrix[:, k], position, n_levels)
    return _scaled_order(distance, np.asarray(counts, dtype=float))


def _mean_distances(matrix, numbers, position, n_levels):
    """Sum over the columns ``numbers`` of the difference of two levels' means over the column's spread
    (missing values left out)."""
    order = np.argsort(position, kind="stable")
    starts = np.searchsorted(position[order], np.arange(n_levels))
    rows = matrix[order][:, numbers]
    known = ~np.isnan(rows)
    if known.all():
        sums, held, spread = np.add.reduceat(rows, starts, axis=0), np.diff(np.r_[starts, len(rows)]), rows.std(axis=0)
        held = held[:, None]
    else:
        sums = np.add.reduceat(np.where(known, rows, 0.0), starts, axis=0)
        held = np.add.reduceat(known, starts, axis=0)
        spread = np.nanstd(rows, axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = sums / held
    usable = spread > 0
    return _pairwise_l1(means[:, usable] / spread[usable])


def _pairwise_l1(rows):
    """Sum over the columns of |rows[a] - rows[b]| for every pair of rows (NaN differences left out), a block of
    columns at a time."""
    n_rows = len(rows)
    total = np.zeros((n_rows, n_rows))
    step = max(1, _CELLS // max(n_rows * n_rows, 1))
    for start in range(0, rows.shape[1], step):
        block = rows[:, start:start + step]
        total += np.nansum(np.abs(block[:, None, :] - block[None, :, :]), axis=2)
    return total


def _share_distances(column, position, n_levels):
    """Total variation distance between the levels' shares of one category column (missing a value of its own)."""
    missing = np.isnan(column)
    values, value_of = np.unique(np.where(missing, 0.0, column), return_inverse=True)
    value_of = np.where(missing, len(values), value_of.ravel())
    n_values = len(values) + 1
    table = np.bincount(position * n_values + value_of, minlength=n_levels * n_values).reshape(n_levels, n_values)
    shares = table / np.maximum(table.sum(axis=1, keepdims=True), 1)
    return 0.5 * _pairwise_l1(shares)


def _scaled_order(distance, counts):
    """Levels along the first axis of a classical scaling of ``distance``, ties by count then position."""
    n_levels = len(counts)
    centring = np.eye(n_levels) - 1.0 / n_levels
    inner = -0.5 * centring @ (distance ** 2) @ centring
    # The largest eigenvalue's vector alone.
    _, vectors = eigh(inner, subset_by_index=[n_levels - 1, n_levels - 1])
    axis = vectors[:, 0]
    spread = np.ptp(axis)
    if not spread > 0:
        return np.lexsort((np.arange(n_levels), -counts))
    coordinate = np.round(axis / (spread * _TIE))
    chain = np.lexsort((np.arange(n_levels), -counts, coordinate))
    # Start from the end holding more rows (the larger coordinate on a tie): the eigenvector's sign is arbitrary.
    first, last = chain[0], chain[-1]
    if counts[last] > counts[first] or (counts[last] == counts[first] and coordinate[last] > -coordinate[first]):
        chain = np.lexsort((np.arange(n_levels), -counts, -coordinate))
    return chain
