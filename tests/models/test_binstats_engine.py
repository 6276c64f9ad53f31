"""Per-bin sums: the native engine equals the numpy reference."""

import numpy as np
import pytest

from kelvra._core import binstats as _binstats
from kelvra.models._binstats import bin_sums, bin_sums_reference

INF = np.inf


@pytest.mark.parametrize("x, edges, weights", [
    ([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0, 3.0], None),            # values on edges, last bin closed
    ([-5.0, 0.5, 9.0], [0.0, 1.0, 2.0], None),                       # values outside the edges
    ([np.nan, 0.5, np.nan, 1.5], [0.0, 1.0, 2.0], [1.0, 2.0, 3.0, 4.0]),  # NaN in the missing slot
    ([0.1, 0.2, 1.5], [0.0, 1.0, 2.0], [0.0, 0.0, 2.5]),            # zero weights
    ([0.1, 0.2, 0.3], [0.0, 1.0, 2.0, 3.0], None),                  # empty bins
    ([0.1, 7.0, -3.0], [-INF, INF], None),                          # one open bin
    ([0.1, 7.0], [], None),                                          # no bin at all
], ids=["edges", "outside", "nan", "zero-weights", "empty-bins", "one-bin", "no-bin"])
def test_cases_equal_the_reference(x, edges, weights):
    X = np.asarray(x, dtype=float).reshape(-1, 1)
    y = np.arange(len(x), dtype=float) + 0.5
    got = bin_sums(X, [edges], y, weights)
    want = bin_sums_reference(X, [edges], y, weights)
    for (gc, gw, gy), (wc, ww, wy) in zip(got, want):
        np.testing.assert_array_equal(gc, wc)
        np.testing.assert_array_equal(gw, ww)
        np.testing.assert_array_equal(gy, wy)


def test_many_features_at_once_to_the_last_bit():
    gen = np.random.default_rng(0)
    X = gen.normal(size=(20000, 7))
    X[gen.uniform(size=X.shape) < 0.01] = np.nan
    edges = [np.concatenate([[-INF], np.sort(gen.normal(size=k)), [INF]]) for k in (1, 3, 8, 0, 31, 2, 5)]
    edges[3] = np.array([-1.0, 1.0])
    y, w = gen.normal(size=20000), gen.uniform(size=20000)
    for got, want in zip(bin_sums(X, edges, y, w), bin_sums_reference(X, edges, y, w)):
        for g, e in zip(got, want):
            np.testing.assert_array_equal(g, e)


def test_bad_edges_are_refused():
    with pytest.raises(ValueError, match="strictly increasing"):
        bin_sums(np.zeros((2, 1)), [[1.0, 0.0]], np.zeros(2))


@pytest.mark.parametrize("inner", [np.array([]), np.array([0.5]), np.array([-1.0, 0.0, 0.25, 2.0])])
def test_bucket_sums_equal_searchsorted_and_bincount(inner):
    gen = np.random.default_rng(3)
    values = np.concatenate([gen.normal(size=500), inner, inner])  # values on the edges too
    bucket, count, total = _binstats.bucket_sums(values, inner)
    expected = np.searchsorted(inner, values, side="right")
    np.testing.assert_array_equal(bucket, expected)
    np.testing.assert_array_equal(count, np.bincount(expected, minlength=len(inner) + 1))
    assert np.array_equal(total, np.bincount(expected, weights=values, minlength=len(inner) + 1))  # to the bit
    with pytest.raises(ValueError, match="strictly increasing"):
        _binstats.bucket_sums(values, np.array([1.0, 1.0]))
