"""purifymd, purifymd_once and check_md against the literal numpy algorithm."""

import numpy as np
import pytest

from kelvra._core import purify as engine
from kelvra.exceptions import KelvraError
from kelvra.models.xgb2.purify import MAX_SWEEPS, PurificationError, check_md, purifymd, purifymd_once


# ---- numpy reference: the fibre loop written out with ndenumerate/average ----

def _fibres(mat, axis):
    marg_shape = mat.shape[:axis] + mat.shape[axis + 1:]
    for p in np.ndindex(*marg_shape):
        index = list(p)
        index.insert(axis, slice(None))
        yield p, tuple(index)


def _fibre_mean(mat, w, index):
    if w[index].sum() > 0:
        return np.average(mat[index], weights=w[index])
    return np.average(mat[index])


def ref_zero_margs(mat):
    return [np.zeros(mat.shape[:i] + mat.shape[i + 1:]) for i in range(mat.ndim)]


def ref_sweep(mat, margs, w):
    for axis in range(mat.ndim):
        for p, index in _fibres(mat, axis):
            avg = _fibre_mean(mat, w, index)
            margs[axis][p] += avg
            mat[index] -= avg


def ref_measure(mat, w):
    worst = -np.inf
    for axis in range(mat.ndim):
        means = [abs(_fibre_mean(mat, w, index)) for _, index in _fibres(mat, axis)]
        worst = max(worst, max(means))
    return worst


def ref_purify(mat, w, tol):
    """Same stopping policy as the library: finite input, tol > 0, at most MAX_SWEEPS sweeps."""
    assert np.all(np.isfinite(mat)) and np.all(np.isfinite(w)) and tol > 0
    margs = ref_zero_margs(mat)
    for _ in range(MAX_SWEEPS + 1):
        if ref_measure(mat, w) < tol:
            return margs, mat
        ref_sweep(mat, margs, w)
    raise AssertionError("no convergence")


def broadcast_sum(mat, margs):
    total = mat.copy()
    for axis, marg in enumerate(margs):
        total = total + np.expand_dims(marg, axis)
    return total


# ---- cases -----------------------------------------------------------------

def _case(name):
    gen = np.random.default_rng(CASES.index(name))
    if name == "2x3 unweighted":
        return gen.normal(size=(2, 3)), None
    if name == "1xk":
        return gen.normal(size=(1, 5)), gen.uniform(1, 3, size=(1, 5))
    if name == "1-D":
        return gen.normal(size=6), gen.uniform(0, 2, size=6)
    if name == "2-D random weights":
        return gen.normal(size=(7, 5)), gen.integers(0, 9, size=(7, 5)).astype(float)
    if name == "3-D product weights":
        a, b, c = gen.uniform(0.5, 2, 3), gen.uniform(0.5, 2, 4), gen.uniform(0.5, 2, 2)
        return gen.normal(size=(3, 4, 2)), a[:, None, None] * b[None, :, None] * c[None, None, :]
    if name == "3-D random weights":
        return gen.normal(size=(3, 4, 2)), gen.uniform(0, 3, size=(3, 4, 2))
    if name == "zero-weight fibre":
        w = gen.uniform(1, 2, size=(4, 3))
        w[2, :] = 0.0
        return gen.normal(size=(4, 3)), w
    if name == "all-zero weights":
        return gen.normal(size=(3, 4)), np.zeros((3, 4))
    raise KeyError(name)


CASES = ["2x3 unweighted", "1xk", "1-D", "2-D random weights", "3-D product weights", "3-D random weights",
         "zero-weight fibre", "all-zero weights"]


@pytest.mark.parametrize("name", CASES)
def test_purifymd_matches_reference_and_keeps_the_total(name):
    mat, w = _case(name)
    original = mat.copy()
    margs, out = purifymd(mat, densities=w, tol=1e-9)
    ref_margs, ref_mat = ref_purify(original.copy(), np.ones_like(original) if w is None else w, 1e-9)

    assert out is mat  # purified in place
    np.testing.assert_allclose(mat, ref_mat, atol=1e-12)
    for got, want in zip(margs, ref_margs):
        assert got.shape == want.shape
        np.testing.assert_allclose(got, want, atol=1e-12)
    np.testing.assert_allclose(broadcast_sum(mat, margs), original, atol=1e-12)
    weights = np.ones_like(mat) if w is None else w
    assert ref_measure(mat, weights) < 1e-9


def test_two_d_unweighted_closed_form_after_one_sweep(capsys):
    mat = np.random.default_rng(3).normal(size=(4, 6))
    original = mat.copy()
    margs, _ = purifymd(mat, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2  # the first measure, one sweep, the final measure
    assert float(lines[0]) == pytest.approx(ref_measure(original, np.ones_like(original)))
    np.testing.assert_allclose(margs[0], original.mean(0))
    np.testing.assert_allclose(margs[1], original.mean(1) - original.mean())


def test_product_weights_need_one_sweep_in_three_dimensions(capsys):
    mat, w = _case("3-D product weights")
    purifymd(mat, densities=w, tol=1e-10, verbose=True)
    assert len(capsys.readouterr().out.splitlines()) == 2


def test_pure_table_gets_no_sweep(capsys):
    mat = np.array([[1.0, -1.0], [-1.0, 1.0]])
    margs, out = purifymd(mat, verbose=True)
    assert capsys.readouterr().out.splitlines() == ["0.0"]
    assert out is mat
    np.testing.assert_array_equal(mat, [[1.0, -1.0], [-1.0, 1.0]])
    assert all(not m.any() for m in margs)


def test_measure_equal_to_tol_does_not_stop_the_loop():
    mat = np.array([0.5, 0.5])
    margs, _ = purifymd(mat, tol=0.5)
    assert margs[0].shape == () and float(margs[0]) == 0.5
    np.testing.assert_array_equal(mat, [0.0, 0.0])


def test_single_row_moves_into_marginal_zero():
    mat = np.array([[1.0, 2.0, 4.0]])
    margs, _ = purifymd(mat)
    np.testing.assert_allclose(margs[0], [1.0, 2.0, 4.0])
    np.testing.assert_allclose(margs[1], [0.0])
    np.testing.assert_allclose(mat, 0.0)


def test_zero_dimensional_table():
    mat = np.array(3.0)
    assert check_md(mat) == -np.inf
    margs, out = purifymd(mat)
    assert margs == [] and out is mat and float(mat) == 3.0


def test_absent_and_all_ones_weights_agree():
    mat = np.random.default_rng(5).normal(size=(3, 5))
    a, b = mat.copy(), mat.copy()
    ma, _ = purifymd(a, tol=1e-12)
    mb, _ = purifymd(b, densities=np.ones_like(b), tol=1e-12)
    np.testing.assert_array_equal(a, b)
    for x, y in zip(ma, mb):
        np.testing.assert_array_equal(x, y)


def test_purifymd_once_adds_into_the_given_list_in_place():
    mat = np.random.default_rng(6).normal(size=(3, 4))
    w = np.random.default_rng(7).uniform(1, 2, size=(3, 4))
    margs = [np.ones(4), np.ones(3)]
    first, second = margs
    ref_mat, ref_margs = mat.copy(), [np.ones(4), np.ones(3)]
    ref_sweep(ref_mat, ref_margs, w)

    out_margs, out_mat = purifymd_once(mat, margs, densities=w)
    assert out_margs is margs and out_margs[0] is first and out_margs[1] is second and out_mat is mat
    np.testing.assert_allclose(mat, ref_mat, atol=1e-12)
    np.testing.assert_allclose(first, ref_margs[0], atol=1e-12)

    fresh, _ = purifymd_once(mat.copy(), [])
    assert [m.shape for m in fresh] == [(4,), (3,)]


def test_check_md_changes_nothing_and_keeps_the_dtype():
    mat = np.random.default_rng(8).normal(size=(3, 3)).astype(np.float32)
    w = np.random.default_rng(9).uniform(size=(3, 3))
    before = mat.copy()
    value = check_md(mat, w)
    assert isinstance(value, np.float32)
    np.testing.assert_array_equal(mat, before)
    assert value == pytest.approx(ref_measure(before.astype(float), w), rel=1e-6)


@pytest.mark.parametrize("layout", ["float32", "fortran", "strided"])
def test_other_layouts_are_purified_in_place(layout):
    base = np.random.default_rng(10).normal(size=(4, 6))
    if layout == "float32":
        mat = base.astype(np.float32)
    elif layout == "fortran":
        mat = np.asfortranarray(base)
    else:
        mat = np.zeros((4, 12))[:, ::2]
        mat[...] = base
    margs, out = purifymd(mat)
    assert out is mat
    assert margs[0].dtype == mat.dtype
    tol = 1e-5 if layout == "float32" else 1e-12
    np.testing.assert_allclose(broadcast_sum(mat.astype(float), [m.astype(float) for m in margs]), base, atol=tol)
    assert check_md(mat) < 1e-5


@pytest.mark.parametrize("mat, w, tol", [
    (np.array([[1.0, np.nan], [0.0, 1.0]]), None, 1e-5),
    (np.array([[1.0, np.inf], [0.0, 1.0]]), None, 1e-5),
    (np.array([[1.0, 2.0], [0.0, 1.0]]), np.array([[1.0, np.nan], [1.0, 1.0]]), 1e-5),
    (np.array([[1.0, 2.0], [0.0, 1.0]]), None, 0.0),
    (np.array([[1.0, 2.0], [0.0, 1.0]]), None, -1.0),
    (np.array([[1.0, 2.0], [0.0, 1.0]]), None, float("nan")),
    (np.array([[1.0, 2.0], [0.0, 1.0]]), np.ones((2, 3)), 1e-5),
    (np.array([[1, 2], [0, 1]]), None, 1e-5),
], ids=["nan cell", "inf cell", "nan weight", "tol 0", "tol negative", "tol nan", "weight shape", "integers"])
def test_tables_that_cannot_be_purified_raise_and_change_nothing(mat, w, tol):
    before = mat.copy()
    with pytest.raises(PurificationError) as info:
        purifymd(mat, densities=w, tol=tol)
    assert isinstance(info.value, KelvraError) and isinstance(info.value, ValueError)
    assert str(info.value).endswith(".")
    np.testing.assert_array_equal(mat, before)


def test_a_tolerance_below_rounding_stops_after_the_sweep_cap():
    mat = np.random.default_rng(11).normal(size=(3, 3))
    w = np.random.default_rng(12).uniform(0.1, 5, size=(3, 3))
    original = mat.copy()
    with pytest.raises(PurificationError, match="did not reach"):
        purifymd(mat, densities=w, tol=1e-300)
    # The stopped run leaves a consistent split behind: the table has moved on.
    assert not np.array_equal(mat, original)


def test_engine_refuses_buffers_it_cannot_write():
    margs = [np.zeros(3), np.zeros(2)]
    with pytest.raises(ValueError, match="float64"):
        engine.sweep(np.zeros((2, 3), dtype=np.float32), margs)
    with pytest.raises(ValueError, match="C-contiguous"):
        engine.sweep(np.zeros((3, 2)).T, margs)
    readonly = np.zeros((2, 3))
    readonly.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        engine.sweep(readonly, margs)
    with pytest.raises(ValueError, match="margs\\[1\\]"):
        engine.sweep(np.zeros((2, 3)), [np.zeros(3), np.zeros(3)])
    mat = np.ones((2, 3))
    with pytest.raises(ValueError, match="shape"):
        engine.sweep(mat, margs, np.ones((3, 2)))
    np.testing.assert_array_equal(mat, 1.0)
