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


def test_grid_cells_equal_the_nearest_grid_value(rng):
    grid = np.array([-1.0, 0.0, 0.5, 2.0])
    x = np.r_[rng.normal(size=200), grid, [-0.5, 0.25, 1.25, -9.0, 9.0]]  # exact hits, halfway points, outside
    distance = np.abs(x[:, None] - grid[None, :])
    expected = np.argmin(distance, axis=1)  # the first minimum: halfway goes to the lower value
    np.testing.assert_array_equal(explain.grid_cells(x, grid), expected)
    np.testing.assert_array_equal(explain.grid_cells(x, grid[:1]), np.zeros(len(x)))
    with pytest.raises(ValueError):
        explain.grid_cells(x, np.array([1.0, 1.0]))


def _hstat_reference(pd_one, cells, pd_two, pairs, w):
    out = []
    for q, (j, k) in enumerate(pairs):
        pj, pk = pd_one[j][cells[j]], pd_one[k][cells[k]]
        pjk = pd_two[q].reshape(len(pd_one[j]), len(pd_one[k]))[cells[j], cells[k]]
        pj, pk, pjk = (v - np.average(v, weights=w) for v in (pj, pk, pjk))
        den = np.sum(w * pjk ** 2)
        out.append(np.sum(w * (pjk - pj - pk) ** 2) / den if den > 0 else 0.0)
    return np.array(out)


@pytest.mark.parametrize("weighted", [False, True])
def test_hstat_equals_the_numpy_expression_per_pair(rng, weighted):
    sizes = [4, 1, 3, 5]
    n = 60
    pd_one = [rng.normal(size=g) for g in sizes]
    cells = np.stack([rng.integers(0, g, size=n) for g in sizes])
    pairs = [(0, 2), (0, 1), (3, 2), (2, 3)]
    pd_two = [rng.normal(size=sizes[j] * sizes[k]) for j, k in pairs]
    pd_two[1][:] = 7.0  # a constant joint dependence: H² 0, not NaN
    w = rng.uniform(size=n) * (rng.uniform(size=n) > 0.2) if weighted else np.ones(n)
    offsets = lambda parts: np.r_[0, np.cumsum([len(v) for v in parts])].astype(np.int64)  # noqa: E731
    got = explain.hstat(np.concatenate(pd_one), offsets(pd_one), cells, np.concatenate(pd_two), offsets(pd_two),
                        np.array(pairs), w if weighted else None)
    varying = [0, 2, 3]
    np.testing.assert_allclose(got[varying], _hstat_reference(pd_one, cells, pd_two, pairs, w)[varying],
                               rtol=1e-12, atol=1e-15)
    assert got[1] == 0.0  # the plain expression gives rounding noise over a vanishing denominator here
    with pytest.raises(ValueError):
        explain.hstat(np.concatenate(pd_one), offsets(pd_one), cells + 10, np.concatenate(pd_two),
                      offsets(pd_two), np.array(pairs))
