"""The native lowess trend against statsmodels' lowess(y, x, frac) at its default settings."""

import warnings

import numpy as np
import pytest
from statsmodels.nonparametric.smoothers_lowess import lowess as statsmodels_lowess

from kelvra import KelvraError
from kelvra._core import smoothing
from kelvra.diagnoser.utils import lowess_fit


def _reference(y, x, frac):
    # statsmodels divides by a zero radius where a window holds one x value.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return statsmodels_lowess(y, x, frac=frac)


def _case(name, n, seed=0):
    gen = np.random.default_rng(seed)
    magnitudes = gen.uniform(size=n)
    if name == "continuous":
        return magnitudes, gen.normal(size=n)
    if name == "few distinct x":
        return magnitudes, gen.integers(0, 4, size=n).astype(float)
    if name == "rounded x":
        return magnitudes, gen.uniform(size=n).round(2)
    if name == "constant x":
        return magnitudes, np.full(n, 3.0)
    if name == "outliers":
        x = gen.uniform(size=n)
        y = np.sin(6 * x) + 0.1 * gen.normal(size=n)
        y[gen.choice(n, size=max(1, n // 15), replace=False)] += 40.0
        return y, x
    if name == "exact line":  # most residuals are 0: the median-zero branch of the robustness weights
        x = np.arange(n, dtype=float)
        y = 2.0 * x
        y[n // 2] += 5.0
        return y, x
    if name == "residual magnitudes":  # what the residual plot feeds: |label - probability|
        x = gen.uniform(size=n)
        proba = 1 / (1 + np.exp(-3 * (x - 0.5) + gen.normal(scale=0.5, size=n)))
        return np.abs((gen.uniform(size=n) < proba) - proba), x
    raise AssertionError(name)


CASES = [
    ("continuous", 2000, 0.1), ("continuous", 777, 2 / 3), ("few distinct x", 500, 0.1),
    ("rounded x", 1500, 0.1), ("constant x", 40, 0.1), ("outliers", 600, 0.1), ("exact line", 101, 0.1),
    ("residual magnitudes", 5000, 0.1),
    # tiny samples: k is raised to 2 (n = 2, 25), or is 3 (n = 30); n = 1 fits the point itself
    ("continuous", 1, 0.1), ("continuous", 2, 0.1), ("rounded x", 3, 0.1), ("continuous", 25, 0.1),
    ("few distinct x", 30, 0.1), ("continuous", 10, 1.0),
]


@pytest.mark.parametrize("name,n,frac", CASES)
def test_matches_statsmodels(name, n, frac):
    y, x = _case(name, n)
    expected = _reference(y, x, frac)
    got = lowess_fit(y, x, frac)
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got[:, 0], expected[:, 0])
    np.testing.assert_allclose(got[:, 1], expected[:, 1], rtol=1e-10, atol=1e-12)


def test_drops_pairs_with_missing_values_like_statsmodels():
    y, x = _case("continuous", 300)
    x[[3, 50]] = np.nan
    y[[7, 8]] = [np.inf, np.nan]
    expected = _reference(y, x, 0.1)
    assert expected.shape == (296, 2)
    np.testing.assert_allclose(lowess_fit(y, x, 0.1), expected, rtol=1e-10, atol=1e-12)
    assert lowess_fit([np.nan], [1.0], 0.1).shape == (0, 2)


def test_fits_do_not_depend_on_the_thread_count():
    y, x = _case("rounded x", 3000, seed=3)
    order = np.argsort(x)
    x, y = x[order], y[order]
    one = smoothing.lowess_sorted(x, y, 0.1, n_threads=1)
    np.testing.assert_array_equal(one, smoothing.lowess_sorted(x, y, 0.1, n_threads=3))


@pytest.mark.parametrize("y,x,frac,message", [
    ([1.0, 2.0], [1.0], 0.1, "same length"),
    (np.ones((3, 2)), np.ones((3, 2)), 0.1, "one-dimensional"),
    (["a", "b"], [1.0, 2.0], 0.1, "numbers"),
    ([1.0, 2.0], [1.0, 2.0], 1.5, "between 0 and 1"),
])
def test_bad_input_is_named(y, x, frac, message):
    with pytest.raises(KelvraError, match=message):
        lowess_fit(y, x, frac)


def test_engine_refuses_unsorted_or_missing_values():
    with pytest.raises(ValueError, match="sorted"):
        smoothing.lowess_sorted([2.0, 1.0], [0.0, 0.0], 0.1)
    with pytest.raises(ValueError, match="finite"):
        smoothing.lowess_sorted([1.0, np.nan], [0.0, 0.0], 0.1)
