import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra._core import dcor as engine
from kelvra.data.dcor import distance_correlation
from kelvra.exceptions import KelvraError

# The dcor package compiles its numba functions at import, each time (tens of
# seconds of processor time): one worker imports it, when these tests run.
pytestmark = pytest.mark.xdist_group("dcor")


@pytest.fixture(scope="module")
def dcor():
    return pytest.importorskip("dcor")


def reference(x, y, w=None):
    """Plain n x n computation: weighted double centring of the distance matrices."""
    x = np.asarray(x, float).reshape(len(x), -1)
    y = np.asarray(y, float).reshape(len(y), -1)
    p = np.ones(len(x)) if w is None else np.asarray(w, float)
    p = p / p.sum()

    def centred(v):
        a = np.sqrt(((v[:, None, :] - v[None, :, :]) ** 2).sum(-1))
        rows = a @ p
        return a - rows[:, None] - rows[None, :] + p @ rows

    A, B = centred(x), centred(y)
    dcov2, vx, vy = p @ (A * B) @ p, p @ (A * A) @ p, p @ (B * B) @ p
    if vx <= 0 or vy <= 0:
        return 0.0
    return float(np.sqrt(max(dcov2, 0.0) / np.sqrt(vx * vy)))


def _cases():
    """name -> (x, y, the same data shifted/scaled for the plain computations).

    dCor ignores shifts and scales; the package and the n x n reference lose
    the digits of a large offset and overflow or underflow at extreme scales,
    so those cases compare against the equivalent well-scaled data.
    """
    g = np.random.default_rng(7)
    n = 300
    u = g.normal(size=n)
    v = g.normal(size=n)
    cases = {
        "independent": (u, v),
        "quadratic": (u, u ** 2 + 0.3 * v),
        "identical": (u, u),
        "ties in both": (g.integers(0, 4, n).astype(float), g.integers(0, 3, n).astype(float)),
        "int-coded category": (g.integers(0, 5, n), u + g.integers(0, 5, n)),
        "ties against continuous": (np.round(u), u),
        "constant x": (np.full(n, 0.1), u),
        "constant y": (u, np.full(n, -3.0)),
        "two samples": (np.array([0.0, 1.0]), np.array([5.0, 3.0])),
        "one sample": (np.array([2.0]), np.array([1.0])),
    }
    cases = {k: (x, y, x, y) for k, (x, y) in cases.items()}
    shifted = 1e9 + u
    cases["large offset"] = (shifted, u ** 2, shifted - 1e9, u ** 2)  # exact subtraction
    cases["tiny scale"] = (1e-200 * u, u + v, u, u + v)
    cases["huge scale"] = (1e200 * u, np.abs(u), u, np.abs(u))
    return cases


CASES = _cases()


@pytest.mark.parametrize("name", list(CASES))
def test_one_dimensional_matches_package_and_reference(dcor, name):
    x, y, x_ref, y_ref = CASES[name]
    got = distance_correlation(x, y)
    assert isinstance(got, float)
    x_ref, y_ref = np.asarray(x_ref, float), np.asarray(y_ref, float)
    assert got == pytest.approx(float(dcor.distance_correlation(x_ref, y_ref)), rel=1e-9, abs=1e-12)
    assert got == pytest.approx(reference(x_ref, y_ref), rel=1e-9, abs=1e-12)
    # the pairwise engine computes the same statistic on the same data
    assert engine.correlation_pairwise(np.asarray(x, float), y) == pytest.approx(got, rel=1e-9, abs=1e-12)


def test_constant_sample_gives_exactly_zero():
    u = np.random.default_rng(0).normal(size=50)
    assert distance_correlation(np.full(50, 0.1), u) == 0.0
    assert distance_correlation(u, np.column_stack([np.full(50, 2.0), np.full(50, 5.0)])) == 0.0
    assert distance_correlation(np.ones(1), np.ones(1)) == 0.0


def test_perfect_dependence_gives_one_and_is_scale_free():
    u = np.random.default_rng(1).normal(size=200)
    assert distance_correlation(u, u) == pytest.approx(1.0, abs=1e-12)
    assert distance_correlation(u, -3 * u + 7) == pytest.approx(1.0, abs=1e-12)
    assert distance_correlation(u, u ** 3) == pytest.approx(distance_correlation(5 * u + 1, u ** 3), rel=1e-12)


def test_multi_column_matches_package_and_reference(dcor):
    g = np.random.default_rng(3)
    X = g.normal(size=(250, 3))
    X[:, 2] = np.round(X[:, 2])  # ties
    y = np.sin(X[:, 0]) + X[:, 1] ** 2 + 0.2 * g.normal(size=250)
    Y = np.column_stack([y, g.integers(0, 2, 250)])
    for a, b in [(X, y), (X, Y), (y, Y)]:
        got = distance_correlation(a, b)
        assert got == pytest.approx(float(dcor.distance_correlation(a, b)), rel=1e-10)
        assert got == pytest.approx(reference(a, b), rel=1e-10)


def test_larger_sample_agrees_with_package_fast_method(dcor):
    g = np.random.default_rng(4)
    x = g.normal(size=5000)
    y = np.abs(x) + g.normal(size=5000)
    got = distance_correlation(x, y)
    assert got == pytest.approx(float(dcor.distance_correlation(x, y, method="mergesort")), rel=1e-11)
    assert engine.correlation_pairwise(x, y) == pytest.approx(got, rel=1e-11)


def test_moments_match_package_distance_covariance(dcor):
    g = np.random.default_rng(5)
    x = g.normal(size=400) * 10
    y = x ** 2 + g.normal(size=400)
    dcov2, vx, vy = engine.moments_1d(x, y)
    assert dcov2 == pytest.approx(float(dcor.distance_covariance_sqr(x, y)), rel=1e-10)
    assert vx == pytest.approx(float(dcor.distance_covariance_sqr(x, x)), rel=1e-10)
    assert vy == pytest.approx(float(dcor.distance_covariance_sqr(y, y)), rel=1e-10)
    assert engine.moments_pairwise(x, y) == pytest.approx((dcov2, vx, vy), rel=1e-10)


@pytest.mark.parametrize("columns", [1, 2])
def test_weights_match_reference_repetition_and_removal(columns):
    g = np.random.default_rng(6)
    n = 120
    x = g.normal(size=(n, columns)) if columns > 1 else g.normal(size=n)
    y = g.integers(0, 3, n) + 0.5 * np.asarray(x).reshape(n, -1)[:, 0] ** 2
    w = g.integers(0, 4, n).astype(float)  # zeros included
    got = distance_correlation(x, y, weights=w)
    assert got == pytest.approx(reference(x, y, w), rel=1e-10)
    # an integer weight counts the sample that many times; weight 0 drops it
    rep = np.repeat(np.arange(n), w.astype(int))
    assert got == pytest.approx(distance_correlation(np.asarray(x)[rep], y[rep]), rel=1e-10)
    # a sample of weight 0 has no effect, whatever its values
    x2 = np.array(x, copy=True)
    x2[w == 0] = 1e6
    assert distance_correlation(x2, y, weights=w) == pytest.approx(got, rel=1e-10)
    # scaling every weight changes nothing
    assert distance_correlation(x, y, weights=3.5 * w) == pytest.approx(got, rel=1e-12)


def test_pairwise_result_does_not_depend_on_thread_count():
    g = np.random.default_rng(8)
    X, y = g.normal(size=(700, 2)), g.normal(size=700)
    one = engine.correlation_pairwise(X, y, n_threads=1)
    assert engine.correlation_pairwise(X, y, n_threads=4) == one
    assert engine.correlation_pairwise(X, y, n_threads=0) == one


@pytest.mark.parametrize("x, y, weights, text", [
    (np.arange(5.0), np.arange(4.0), None, "same number of samples"),
    (np.array([]), np.array([]), None, "at least one sample"),
    (np.array([1.0, np.nan]), np.array([1.0, 2.0]), None, "finite"),
    (np.array([1.0, 2.0]), np.array([np.inf, 2.0]), None, "finite"),
    (np.array(["a", "b"]), np.array([1.0, 2.0]), None, "numeric"),
    (np.zeros((2, 2, 2)), np.zeros(2), None, "one- or two-dimensional"),
    (np.zeros((3, 0)), np.zeros(3), None, "at least one column"),
    (np.arange(3.0), np.arange(3.0), [1.0, 2.0], "one value per sample"),
    (np.arange(3.0), np.arange(3.0), [1.0, -1.0, 1.0], "non-negative"),
    (np.arange(3.0), np.arange(3.0), [0.0, 0.0, 0.0], "not all zero"),
    (np.arange(3.0), np.arange(3.0), [1.0, np.nan, 1.0], "finite"),
])
def test_bad_input_raises_kelvra_error(x, y, weights, text):
    with pytest.raises(KelvraError, match=text) as info:
        distance_correlation(x, y, weights=weights)
    assert str(info.value).endswith(".")


def test_engine_rejects_bad_shapes_and_values():
    with pytest.raises(ValueError, match="same number of rows"):
        engine.correlation_1d(np.zeros(3), np.zeros(2))
    with pytest.raises(ValueError, match="single column"):
        engine.correlation_1d(np.zeros((3, 2)), np.zeros(3))
    with pytest.raises(ValueError, match="finite"):
        engine.correlation_1d(np.array([0.0, np.nan]), np.zeros(2))
    with pytest.raises(ValueError, match="weights"):
        engine.correlation_pairwise(np.zeros(3), np.zeros(3), np.array([-1.0, 1.0, 1.0]))


@pytest.mark.parametrize("factor", [1e155, 1e-200, 2.0**700, 2.0**-900])
def test_weights_far_from_one_give_the_answer_of_the_unscaled_weights(factor):
    # The passes multiply two or three weights: from about 1e154 they overflowed (dCor 1.0 through a
    # negative dCov^2) and below about 1e-160 they vanished (dCor 0.0).
    g = np.random.default_rng(21)
    x = g.normal(size=60)
    y = x + g.normal(size=60)
    w = g.uniform(0.5, 2.0, 60)
    expected = reference(x, y, w)
    assert engine.correlation_1d(x, y, w * factor) == pytest.approx(expected, rel=1e-12)
    assert engine.correlation_pairwise(x, y, w * factor) == pytest.approx(expected, rel=1e-12)


@settings(max_examples=25, deadline=None, derandomize=True)
@given(exponent=st.integers(-1010, 1010), seed=st.integers(0, 2**16))
def test_weights_times_a_power_of_two_give_the_same_bits(exponent, seed):
    g = np.random.default_rng(seed)
    n = int(g.integers(2, 40))
    x, y = g.normal(size=n), g.integers(0, 3, n).astype(float)
    w = g.uniform(0.01, 100.0, n)
    scaled = np.ldexp(w, exponent)
    assert engine.moments_1d(x, y, scaled) == engine.moments_1d(x, y, w)
    assert engine.correlation_pairwise(x, y, scaled) == engine.correlation_pairwise(x, y, w)
