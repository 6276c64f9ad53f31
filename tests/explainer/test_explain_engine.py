"""The explainer engines against their plain numpy transcriptions."""

import numpy as np
import pytest

from kelvra._core import explain


def test_grid_fill_and_row_fill_equal_numpy(rng):
    X = rng.normal(size=(7, 4))
    cols = np.array([2, 0])
    grid = rng.normal(size=(3, 2))
    expected = np.concatenate([np.where(np.isin(np.arange(4), cols), 0, X) for _ in range(3)])
    for g in range(3):
        expected[g * 7:(g + 1) * 7][:, cols] = grid[g]
    np.testing.assert_array_equal(explain.grid_fill(X, cols, grid), expected)

    rows = np.array([6, 0, 0, 3])
    values = rng.normal(size=(4, 2))
    reference = X[rows]
    reference[:, cols] = values
    np.testing.assert_array_equal(explain.row_fill(X, rows, cols, values), reference)
    # Edge sizes: one grid point, no rows.
    assert explain.grid_fill(X, cols, grid[:1]).shape == (7, 4)
    assert explain.row_fill(X, rows[:0], cols, values[:0]).shape == (0, 4)


@pytest.mark.parametrize(
    "call",
    [
        lambda X: explain.grid_fill(X, np.array([4]), np.ones((2, 1))),
        lambda X: explain.row_fill(X, np.array([3]), np.array([0]), np.ones((1, 1))),
        lambda X: explain.row_fill(X, np.array([0]), np.array([0]), np.ones((1, 2))),
        lambda X: explain.row_fill(X, np.array([0.0]), np.array([0]), np.ones((1, 1))),
    ],
)
def test_fill_rejects_bad_positions_and_shapes(call):
    with pytest.raises(ValueError):
        call(np.ones((3, 4)))
