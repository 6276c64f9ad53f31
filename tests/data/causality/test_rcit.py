import json
import os
import subprocess
import sys

import numpy as np
import pytest
from momentchi2 import hbe
from scipy.spatial import distance_matrix

from kelvra.data.causality import rcit as rcit_module
from kelvra.data.causality import random_fourier_features, rcit_test, rit_test

N = 300


def _bandwidth(v, r1):
    if r1 < 2:
        return 1.0
    d = distance_matrix(v[:r1], v[:r1])[np.tril_indices(r1, -1)]
    return np.median(d) or 1.0


def _features(v, num_f, sigma, seed):
    g = np.random.default_rng(seed)
    w = g.normal(size=(num_f, v.shape[1])) / sigma
    b = 2 * np.pi * g.uniform(size=num_f)
    return np.sqrt(2) * np.cos(v @ w.T + b)


def _std(v):
    return (v - v.mean(0)) / v.std(0, ddof=1)


def _p_value(res_x, res_y, stat, leverage=None):
    # second moments of all products res_x[:, i] * res_y[:, j], built another way;
    # a row's squared products over 1 - its leverage (the regression shrank its residuals)
    prod = np.einsum("ni,nj->nji", res_x, res_y).reshape(len(res_x), -1)
    weights = np.ones(len(prod)) if leverage is None else 1 / (1 - leverage)
    lam = np.linalg.eigvalsh(prod.T @ (prod * weights[:, None]) / len(prod))
    lam = np.sort(lam[lam > 0])[::-1]
    p = 1 - hbe(lam, stat)
    return p if p > 0 else 0


def reference_rit(x, y, num_f2=5, n_subsamples=100, seed=0):
    """The test written out step by step (p-value by hbe, as lpb4 is unusable on numpy 2)."""
    x, y = np.ravel(x).astype(float)[:, None], np.ravel(y).astype(float)[:, None]
    r, r1 = len(x), min(len(x), n_subsamples)
    x, y = _std(x), _std(y)
    fx = _std(_features(x, num_f2, _bandwidth(x, r1), seed))
    fy = _std(_features(y, num_f2, _bandwidth(y, r1), seed))
    stat = r * np.sum((fx.T @ fy / (r - 1)) ** 2)
    return _p_value(fx - fx.mean(0), fy - fy.mean(0), stat), stat


def covariance_form(fx, fy, fz):
    """Regression on the z features through the pseudo-inverse of their covariance."""
    r, num_f = fz.shape
    cov = lambda a, b: a.T @ b / (r - 1)  # noqa: E731  (columns are centred)
    i_czz = np.linalg.pinv(cov(fz, fz) + 1e-10 * np.eye(num_f))
    cxz, czy = cov(fx, fz), cov(fz, fy)
    hat = fz @ i_czz @ fz.T / (r - 1)
    return fx - fz @ i_czz @ cxz.T, fy - fz @ i_czz @ czy, cov(fx, fy) - cxz @ i_czz @ czy, np.diag(hat)


def least_squares_form(fx, fy, fz):
    """The same ridge regression as a stacked least-squares problem (no squared condition number)."""
    r, num_f = fz.shape
    stacked = np.vstack([fz, np.sqrt(1e-10 * (r - 1)) * np.eye(num_f)])
    fitted = lambda f: fz @ np.linalg.lstsq(stacked, np.vstack([f, np.zeros((num_f, f.shape[1]))]),  # noqa: E731
                                            rcond=None)[0]
    res_x, res_y = fx - fitted(fx), fy - fitted(fy)
    # The leverages: the diagonal of the hat matrix, the fit of the identity.
    return res_x, res_y, fx.T @ res_y / (r - 1), np.diag(fitted(np.eye(r)))


def reference_rcit(x, y, z, num_f=100, num_f2=5, n_subsamples=100, seed=0, partial=covariance_form):
    x, y = np.ravel(x).astype(float)[:, None], np.ravel(y).astype(float)[:, None]
    r, r1 = len(x), min(len(x), n_subsamples)
    x, z = _std(x), _std(np.asarray(z, float))
    y = np.hstack([_std(y), z])
    fz = _std(_features(z, num_f, _bandwidth(z, r1), seed))
    fx = _std(_features(x, num_f2, _bandwidth(x, r1), seed))
    fy = _std(_features(y, num_f2, _bandwidth(y, r1), seed))
    res_x, res_y, cxy_z, leverage = partial(fx, fy, fz)
    stat = r * np.sum(cxy_z ** 2)
    return _p_value(res_x, res_y, stat, leverage), stat


@pytest.fixture(scope="module")
def data():
    g = np.random.default_rng(11)
    x = g.normal(size=N)
    z = x + 0.5 * g.normal(size=N)
    return {
        "x": x,
        "independent": g.normal(size=N),
        "quadratic": x ** 2 + 0.3 * g.normal(size=N),
        "z": z,
        "chain": z + 0.5 * g.normal(size=N),  # x -> z -> y
        "noise": g.normal(size=(N, 3)),
    }


# ---------------------------------------------------------------- features

def test_random_fourier_features_shape_bounds_and_seed():
    x = np.random.default_rng(0).normal(size=(40, 3))
    f = random_fourier_features(x, num_f=7, sigma=2.0, seed=5)
    assert f.shape == (40, 7)
    assert np.all(np.abs(f) <= np.sqrt(2))
    np.testing.assert_array_equal(f, random_fourier_features(x, num_f=7, sigma=2.0, seed=5))
    np.testing.assert_allclose(f, _features(x, 7, 2.0, 5))
    np.testing.assert_array_equal(random_fourier_features(x, 7, 0, 3), random_fourier_features(x, 7, 1, 3))
    assert not np.array_equal(random_fourier_features(x, 7, 1, None), random_fourier_features(x, 7, 1, None))
    with pytest.raises(ValueError):
        random_fourier_features(np.arange(5.0), num_f=3, seed=0)


def test_random_fourier_features_approximate_the_gaussian_kernel():
    x = np.array([[0.0, 0.0], [0.5, -0.3], [1.5, 1.0]])
    f = random_fourier_features(x, num_f=200_000, sigma=1.3, seed=0)
    sq = ((x[:, None] - x[None]) ** 2).sum(-1)
    np.testing.assert_allclose(f @ f.T / f.shape[1], np.exp(-sq / (2 * 1.3 ** 2)), atol=0.01)


# ---------------------------------------------------------------- rit

def test_rit_tells_independence_from_dependence(data):
    p_ind, stat_ind = rit_test(data["x"], data["independent"])
    p_dep, stat_dep = rit_test(data["x"], data["quadratic"])
    assert p_ind > 0.1 and p_dep < 0.01
    assert stat_dep > stat_ind > 0


@pytest.mark.parametrize("kwargs", [{}, {"num_f2": 3, "n_subsamples": 40, "seed": 4}])
def test_rit_matches_reference(data, kwargs):
    got = rit_test(data["x"], data["quadratic"], **kwargs)
    want = reference_rit(data["x"], data["quadratic"], **kwargs)
    assert isinstance(got, tuple) and len(got) == 2
    np.testing.assert_allclose(got, want, rtol=1e-9)


@pytest.mark.parametrize("x, y", [
    (np.ones(20), np.arange(20.0)),
    (np.arange(20.0), np.full(20, 3.0)),
    ([5.0], [1.0]),
])
def test_rit_constant_sample_gives_integer_one_zero(x, y):
    result = rit_test(x, y)
    assert result == (1, 0) and type(result[0]) is int and type(result[1]) is int


def test_rit_seed_reproducible_and_none_varies(data):
    x, y = data["x"], data["quadratic"]
    assert rit_test(x, y, seed=3) == rit_test(x, y, seed=3)
    assert rit_test(x, y) == rit_test(x, y, seed=0)
    runs = {rit_test(x, y, seed=None)[1] for _ in range(3)}
    assert len(runs) == 3


def test_rit_flattens_a_two_column_x_row_by_row(data):
    x2 = data["noise"][:, :2]
    y = np.random.default_rng(2).normal(size=2 * N)
    assert rit_test(x2, y) == rit_test(x2.ravel(), y)


def test_rit_bandwidth_uses_only_the_leading_rows(data):
    x, y = data["x"].copy(), data["quadratic"]
    base = rit_test(x, y, n_subsamples=50)
    assert base == rit_test(x, y, n_subsamples=50) and base != rit_test(x, y, n_subsamples=60)
    # leading values all equal: zero bandwidth, read as 1; later values still count
    x[:10] = 0.7
    np.testing.assert_allclose(rit_test(x, y, n_subsamples=10), reference_rit(x, y, n_subsamples=10), rtol=1e-9)


@pytest.mark.parametrize("n_subsamples", [1, 0, -5])
def test_rit_without_bandwidth_pairs_uses_bandwidth_one(data, n_subsamples):
    # no pair of leading rows: the median is undefined; a bandwidth of 1 keeps the
    # test meaningful instead of NaN features reported as p = 0 ("dependent")
    p, stat = rit_test(data["x"], data["independent"], n_subsamples=n_subsamples)
    assert np.isfinite(stat) and p > 0.05
    np.testing.assert_allclose((p, stat), reference_rit(data["x"], data["independent"], n_subsamples=1),
                               rtol=1e-9)


def test_p_value_falls_back_to_hbe_and_is_clamped_below(data, monkeypatch):
    x, y = data["x"], data["quadratic"]

    def broken(*args):
        raise RuntimeError("no convergence")

    monkeypatch.setattr(rcit_module, "lpb4", broken)
    p, stat = rit_test(x, y)
    assert p == pytest.approx(reference_rit(x, y)[0], rel=1e-9)

    for cdf, expected in [(0.25, 0.75), (1.0, 0), (1.5, 0), (np.nan, 0), (-0.5, 1.5)]:
        monkeypatch.setattr(rcit_module, "lpb4", lambda w, s, cdf=cdf: cdf)
        p, _ = rit_test(x, y)
        assert p == expected
        if expected == 0:
            assert type(p) is int
        p, _ = rcit_test(x, y, data["noise"])
        assert p == expected


# ---------------------------------------------------------------- rcit

def test_rcit_tells_conditional_independence(data):
    x, z = data["x"], data["z"][:, None]
    p_marginal, _ = rit_test(x, data["chain"])
    p_given_z, _ = rcit_test(x, data["chain"], z)
    p_still_dependent, _ = rcit_test(x, data["quadratic"], z)
    assert p_marginal < 0.01
    assert p_given_z > 0.1
    assert p_still_dependent < 0.01


@pytest.mark.parametrize("kwargs", [{}, {"num_f": 20, "num_f2": 4, "n_subsamples": 30, "seed": 9}])
def test_rcit_matches_reference(data, kwargs):
    # 100 features of a 2-column z are nearly collinear: through the pseudo-inverse
    # of their covariance the ridge regression keeps only about four digits.
    z = np.column_stack([data["z"], data["noise"][:, 0]])
    got = rcit_test(data["x"], data["chain"], z, **kwargs)
    want = reference_rcit(data["x"], data["chain"], z, partial=least_squares_form, **kwargs)
    np.testing.assert_allclose(got, want, rtol=1e-9)


@pytest.mark.parametrize("y_name, z_columns", [("chain", 1), ("quadratic", 1)])
def test_rcit_with_more_z_features_than_rows(data, y_name, z_columns):
    # 150 features on 40 rows: the z features have rank below 40 and the
    # regression is solved on the rows, never forming the 150 x 150 covariance
    rows, x, y = slice(0, 40), data["x"], data[y_name]
    z = np.column_stack([data["z"], data["noise"][:, 0]])[rows, :z_columns]
    kwargs = dict(num_f=150, num_f2=4, seed=3)
    got = rcit_test(x[rows], y[rows], z, **kwargs)
    np.testing.assert_allclose(got, reference_rcit(x[rows], y[rows], z, partial=least_squares_form, **kwargs),
                               rtol=1e-7)
    # The covariance form squares the condition number with its 1e-10 ridge
    # and keeps only a few digits here.
    np.testing.assert_allclose(got, reference_rcit(x[rows], y[rows], z, **kwargs), rtol=1e-2)


def _collinear_tests():
    """(x, y, z) of tests on collinear sets: macro series that all trend, near copies, trends."""
    sm = pytest.importorskip("statsmodels.api")
    macro = sm.datasets.macrodata.load_pandas().data.drop(columns=["year", "quarter"])
    target, others = macro["realgdp"].to_numpy(), macro.drop(columns="realgdp").to_numpy()
    tests = [(others[:, j], target, np.delete(others, j, axis=1)) for j in range(others.shape[1])]
    g = np.random.default_rng(4)
    a, b, c = g.normal(size=(3, 500))
    copies = np.column_stack([a, a + 1e-3 * g.normal(size=500), b, c])
    y = 2 * a + b + g.normal(size=500)
    tests += [(copies[:, j], y, np.delete(copies, j, axis=1)) for j in range(3)]
    t = np.linspace(0, 1, 200)
    trends = np.column_stack([np.exp(k * t) + 0.01 * g.normal(size=200).cumsum() for k in (0.5, 1, 2, 3)])
    tests += [(trends[:, j], trends.sum(axis=1), np.delete(trends, j, axis=1)) for j in range(4)]
    return tests


_P_VALUES_IN_A_CHILD = """
import json, sys
import numpy as np
from kelvra.data.causality import rcit_test
saved = np.load(sys.argv[1])
print(json.dumps([float(rcit_test(saved[f"x{k}"], saved[f"y{k}"], saved[f"z{k}"])[0])
                  for k in range(len(saved.files) // 3)]))
"""


def test_p_values_do_not_hang_on_the_blas_kernel_or_its_thread_count(tmp_path):
    # The same tests in a process with another BLAS kernel (Prescott runs on every
    # x86-64 CPU) and another thread count: their summations run in other orders.
    tests = _collinear_tests()
    np.savez(tmp_path / "tests.npz", **{f"{name}{k}": v for k, test in enumerate(tests)
                                        for name, v in zip("xyz", test)})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if env.pop("OPENBLAS_CORETYPE", None) is None:
        env["OPENBLAS_CORETYPE"] = "Prescott"
    env["OPENBLAS_NUM_THREADS"] = "4" if env.get("OPENBLAS_NUM_THREADS") == "1" else "1"
    child = subprocess.run([sys.executable, "-c", _P_VALUES_IN_A_CHILD, str(tmp_path / "tests.npz")],
                           env=env, capture_output=True, text=True, check=True)
    there = json.loads(child.stdout)
    here = [float(rcit_test(*test)[0]) for test in tests]
    np.testing.assert_allclose(here, there, rtol=0, atol=1e-9)


def test_rcit_refuses_a_set_whose_regression_spends_the_rows(data):
    # Two columns of z: the 150 features on 40 rows spend 33 of the 39 degrees
    # of freedom, too few are left to read the null from (the test admitted
    # pure noise at nearly every level on such rows).
    z = np.column_stack([data["z"], data["noise"][:, 0]])[:40]
    with pytest.raises(rcit_module.TooFewRows) as refused:
        rcit_test(data["x"][:40], data["quadratic"][:40], z, num_f=150, num_f2=4, seed=3)
    assert refused.value.n_rows == 40 and 39 - refused.value.dof < rcit_module.MIN_RESIDUAL_DOF


def test_rcit_hands_unconditional_cases_to_rit(data):
    x, y = data["x"], data["quadratic"]
    assert rcit_test(x, y, None, num_f2=3, n_subsamples=20) == rit_test(x, y, num_f2=3)
    constant_z = np.column_stack([np.ones(N), np.full(N, 2.0)])
    for z in (constant_z, np.empty((N, 0))):
        assert rcit_test(x, y, z, num_f2=3, n_subsamples=20, seed=2) == rit_test(x, y, seed=2)


def test_rcit_drops_constant_z_columns(data):
    z = data["noise"][:, :2]
    with_constant = np.column_stack([z[:, 0], np.full(N, 4.0), z[:, 1]])
    assert rcit_test(data["x"], data["chain"], with_constant) == rcit_test(data["x"], data["chain"], z)


def test_rcit_constant_x_or_y_gives_one_zero(data):
    z = data["noise"]
    assert rcit_test(np.ones(N), data["chain"], z) == (1, 0)
    assert rcit_test(data["x"], np.zeros(N), z) == (1, 0)
    assert rcit_test(np.ones(N), data["chain"]) == rit_test(np.ones(N), data["chain"])


def test_rcit_flattens_x_and_needs_matching_rows(data):
    x2 = data["noise"][:, :2]
    g = np.random.default_rng(3)
    y, z = g.normal(size=2 * N), g.normal(size=(2 * N, 2))
    assert rcit_test(x2, y, z) == rcit_test(x2.ravel(), y, z)
    with pytest.raises(ValueError):
        rcit_test(data["x"], data["chain"], z)  # 2n rows of z against n values


def test_rcit_seed_reproducible_and_none_varies(data):
    args = (data["x"], data["chain"], data["noise"])
    assert rcit_test(*args, seed=1) == rcit_test(*args, seed=1)
    assert len({rcit_test(*args, seed=None)[1] for _ in range(3)}) == 3


def test_rcit_reads_a_one_dimensional_z_as_one_column(data):
    # numpy's boolean column filter turns a 1-D z into one column
    assert rcit_test(data["x"], data["chain"], data["z"]) == rcit_test(data["x"], data["chain"], data["z"][:, None])
