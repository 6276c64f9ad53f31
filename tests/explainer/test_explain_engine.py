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


def test_column_fill_writes_one_column_in_place(rng):
    # More rows than one block of the threads' share, so that several blocks are written.
    X = rng.normal(size=(70_000, 3))
    values = rng.normal(size=70_000)
    order = rng.permutation(70_000)
    expected = X.copy()
    expected[:, 1] = values[order]
    work = X.copy()
    assert explain.column_fill(work, 1, values, order) is None
    np.testing.assert_array_equal(work, expected)
    explain.column_fill(work, 1, X[:, 1].copy())
    np.testing.assert_array_equal(work, X)


@pytest.mark.parametrize(
    "target, col, values, order",
    [
        (np.ones((3, 4), order="F"), 0, np.ones(3), None),  # not row-major: a copy would be written
        (np.ones((3, 4), dtype=np.float32), 0, np.ones(3), None),
        (np.ones(3), 0, np.ones(3), None),
        (np.ones((3, 4)), 4, np.ones(3), None),
        (np.ones((3, 4)), -1, np.ones(3), None),
        (np.ones((3, 4)), 0, np.ones(2), None),
        (np.ones((3, 4)), 0, np.ones(3), np.array([0, 1, 3])),
        (np.ones((3, 4)), 0, np.ones(3), np.array([0, 1])),
        ([[1.0, 2.0]], 0, np.ones(1), None),
    ],
)
def test_column_fill_rejects_what_it_cannot_write(target, col, values, order):
    before = np.array(target, copy=True)
    with pytest.raises(ValueError):
        explain.column_fill(target, col, values, order)
    np.testing.assert_array_equal(target, before)


def test_column_fill_refuses_a_read_only_array():
    frozen = np.ones((3, 4))
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="must be writeable"):
        explain.column_fill(frozen, 0, np.zeros(3))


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


# ---------------------------------------------------------------- accumulated local effects


def _bins(x, edges):
    return np.clip(np.searchsorted(edges, x, side="left"), 1, len(edges) - 1)


def _ale_1d_reference(x, edges, d, w):
    """The documented procedure, interval by interval."""
    M = len(edges) - 1
    bins = _bins(x, edges)
    counts, means = np.zeros(M), np.zeros(M)
    for k in range(1, M + 1):
        sel = bins == k
        counts[k - 1] = w[sel].sum()
        means[k - 1] = np.sum(w[sel] * d[sel]) / counts[k - 1] if counts[k - 1] > 0 else 0.0
    eff = np.r_[0.0, np.cumsum(means)]
    if counts.sum() > 0:
        eff -= np.sum(counts * (eff[:-1] + eff[1:]) / 2) / counts.sum()
    return eff, counts


def _ale_2d_reference(xj, xk, ej, ek, d2, w):
    """The documented procedure, cell by cell."""
    Mj, Mk = len(ej) - 1, len(ek) - 1
    bj, bk = _bins(xj, ej), _bins(xk, ek)
    N, S = np.zeros((Mj, Mk)), np.zeros((Mj, Mk))
    for a in range(Mj):
        for b in range(Mk):
            sel = (bj == a + 1) & (bk == b + 1)
            N[a, b], S[a, b] = w[sel].sum(), np.sum(w[sel] * d2[sel])
    full = [(a, b) for a in range(Mj) for b in range(Mk) if N[a, b] > 0]  # flat order
    delta = np.zeros((Mj, Mk))
    for a in range(Mj):
        for b in range(Mk):
            source, best = (a, b), None
            if N[a, b] == 0:
                for fa, fb in full:
                    dist = (fa - a) ** 2 + (fb - b) ** 2
                    if best is None or dist < best:
                        source, best = (fa, fb), dist
            if N[source] > 0:
                delta[a, b] = S[source] / N[source]
    F = np.zeros((Mj + 1, Mk + 1))
    F[1:, 1:] = delta.cumsum(axis=0).cumsum(axis=1)
    fj, fk = np.zeros(Mj + 1), np.zeros(Mk + 1)
    for a in range(1, Mj + 1):
        steps = [((F[a, b] - F[a - 1, b]) + (F[a, b - 1] - F[a - 1, b - 1])) / 2 for b in range(1, Mk + 1)]
        fj[a] = fj[a - 1] + (np.average(steps, weights=N[a - 1]) if N[a - 1].sum() > 0 else 0.0)
    for b in range(1, Mk + 1):
        steps = [((F[a, b] - F[a, b - 1]) + (F[a - 1, b] - F[a - 1, b - 1])) / 2 for a in range(1, Mj + 1)]
        fk[b] = fk[b - 1] + (np.average(steps, weights=N[:, b - 1]) if N[:, b - 1].sum() > 0 else 0.0)
    F -= fj[:, None] + fk[None, :]
    corners = (F[:-1, :-1] + F[:-1, 1:] + F[1:, :-1] + F[1:, 1:]) / 4
    centre = np.sum(N * corners) / N.sum() if N.sum() > 0 else 0.0
    return F - centre, N


def _ale_cases(rng):
    n = 300
    ties = rng.integers(0, 6, size=n).astype(float)
    skewed = np.where(rng.uniform(size=n) < 0.7, 0.0, rng.normal(size=n))  # dense ties at 0, empty cells
    smooth = rng.normal(size=n)
    return [
        ("ties", ties, np.array([-1.0, 0.0, 2.0, 2.5, 5.0]), smooth, np.quantile(smooth, [0, 0.3, 0.6, 1.0])),
        ("empty cells", skewed, np.array([-3.0, -0.1, 0.0, 0.1, 3.0]), skewed * 0.5 + 0.1 * smooth,
         np.array([-2.0, 0.0, 0.05, 2.0])),
        ("one interval", smooth, np.array([smooth.min(), smooth.max()]), ties, np.array([0.0, 5.0])),
    ]


@pytest.mark.parametrize("weighting", ["unit", "weighted", "zero weights"])
def test_ale_accumulation_equals_the_cell_by_cell_procedure(rng, weighting):
    for label, xj, ej, xk, ek in _ale_cases(rng):
        n = len(xj)
        d, d2 = rng.normal(size=n), rng.normal(size=n)
        if weighting == "unit":
            w, passed = np.ones(n), None
        else:
            w = rng.uniform(size=n) * (rng.uniform(size=n) > (0.5 if weighting == "zero weights" else 0))
            passed = w
        eff, counts = explain.ale_1d(xj, ej, d, passed)
        ref_eff, ref_counts = _ale_1d_reference(xj, ej, d, w)
        np.testing.assert_allclose(eff, ref_eff, rtol=1e-10, atol=1e-12, err_msg=label)
        np.testing.assert_allclose(counts, ref_counts, rtol=1e-12, err_msg=label)
        eff2, counts2 = explain.ale_2d(xj, xk, ej, ek, d2, passed)
        ref_eff2, ref_counts2 = _ale_2d_reference(xj, xk, ej, ek, d2, w)
        np.testing.assert_allclose(eff2, ref_eff2, rtol=1e-10, atol=1e-12, err_msg=label)
        np.testing.assert_allclose(counts2, ref_counts2, rtol=1e-12, err_msg=label)


def test_ale_accumulation_edge_inputs():
    # A single row, and every weight zero: no effect rather than NaN.
    eff, counts = explain.ale_1d(np.array([0.5]), np.array([0.0, 1.0]), np.array([2.0]))
    np.testing.assert_allclose(eff, [-1.0, 1.0])
    eff2, _ = explain.ale_2d(np.ones(3), np.ones(3), np.array([0.0, 1.0]), np.array([0.0, 1.0]),
                             np.ones(3), np.zeros(3))
    np.testing.assert_array_equal(eff2, np.zeros((2, 2)))
    for bad in (np.array([1.0]), np.array([1.0, 1.0])):
        with pytest.raises(ValueError):
            explain.ale_1d(np.ones(2), bad, np.ones(2))
