"""The rows and grids that the dependence explainers evaluate the model on.

- ``sample_rows``: at most ``sample_size`` rows, drawn without replacement by
  a local generator seeded with 0 (numpy's global generator is left alone, yet
  the rows are those that ``np.random.seed(0); np.random.choice(...)`` picks);
  ``sample_positions`` names the drawn rows without taking them.
- ``feature_grid``: the grid of one feature: its distinct values when it is
  categorical or has few of them, else evenly spaced points between its 5th
  and 95th percentiles (scikit-learn's partial-dependence rule).
- ``grid_cells``: each row's nearest grid position.
"""

import functools

import numpy as np
from scipy.stats.mstats import mquantiles

from .._core import explain as _explain
from ..utils.row_sources import note_rows

_SEED = 0
# The share of the values that a numerical grid leaves out at each end.
GRID_PERCENTILES = (0.05, 0.95)


# Draws of at most this many rows are kept (read-only), the last few of them: each view of a side draws the same
# rows again, and a draw shuffles every position of the side (2 ms for 80,000 rows) to keep a few thousand.
_KEPT_DRAW_ROWS, _KEPT_DRAWS = 100_000, 8


def sample_positions(n_rows, sample_size):
    """The positions of the rows ``sample_rows`` keeps of ``n_rows`` rows, in the order it keeps them (None:
    every row, in order); read-only."""
    n_rows, sample_size = int(n_rows), int(sample_size)
    if sample_size >= n_rows:
        return None
    if sample_size <= _KEPT_DRAW_ROWS:
        return _kept_draw(n_rows, sample_size)
    return _drawn(n_rows, sample_size)


def _drawn(n_rows, sample_size):
    positions = np.random.RandomState(_SEED).choice(n_rows, sample_size, replace=False)
    positions.flags.writeable = False
    return positions


@functools.lru_cache(maxsize=_KEPT_DRAWS)
def _kept_draw(n_rows, sample_size):
    return _drawn(n_rows, sample_size)


def sample_rows(x, sample_size):
    """The kept rows of ``x``: all of them in order when there are at most ``sample_size``."""
    positions = sample_positions(len(x), sample_size)
    if positions is None:
        return x
    return note_rows(x[positions], x, positions)


def feature_grid(column, grid, categorical=False, left_out=None):
    """Sorted grid values of one feature on the sample ``column``.

    ``left_out``: a value that stands for no value of the feature (the fill of its missing cells, which a
    model reading the rows as loaded is given as missing): a grid of distinct values is made of the other
    rows' values, so that every grid point is a value the model is given as such."""
    uniques = np.unique(column)
    if left_out is not None and not categorical:
        held = uniques[uniques != left_out]
        if held.size and len(held) <= grid:
            return held.astype(float)
    if categorical or len(uniques) <= grid:
        return uniques.astype(float)
    low, high = mquantiles(column, prob=GRID_PERCENTILES)
    if np.isclose(low, high):
        # Nearly every row holds one value: spread the grid over the whole range
        # instead of repeating that value.
        low, high = uniques[0], uniques[-1]
    return np.unique(np.linspace(low, high, num=grid))


def grid_cells(column, grid):
    """The position of the nearest grid value of each row (halfway: the lower)."""
    return _explain.grid_cells(np.ascontiguousarray(column, dtype=float), grid)
