"""The reliability engine against the plain numpy computations it replaces."""

import numpy as np
import pytest

from kelvra._core import reliability as engine


def numpy_intervals(pred, lower_offset, upper_offset, q, y):
    lower = pred + lower_offset - q
    upper = pred + upper_offset + q
    covered = (upper - y >= 0) & (lower - y <= 0)
    uncovered = np.where((upper - y <= 0) | (lower - y >= 0))[0]
    return lower, upper, np.abs(upper - lower), covered, uncovered


def numpy_binned_mean(col, width, n_bins, lo, hi, fill):
    range_ = hi - lo
    means, counts = [], []
    for i in range(n_bins):
        q_1 = lo + (i * range_) / n_bins
        q_2 = hi if i == n_bins - 1 else lo + ((i + 1) * range_) / n_bins  # the last edge is the maximum
        mask = (col > q_1) & (col <= q_2)
        counts.append(int(mask.sum()))
        means.append(width[mask].mean() if mask.any() else fill)
    return np.array(means, dtype=float), np.array(counts)


def interval_cases():
    gen = np.random.default_rng(0)
    n = 500
    pred = gen.normal(size=n)
    lower_offset = gen.normal(-1, 0.3, size=n)
    upper_offset = gen.normal(1, 0.3, size=n)
    y = pred + gen.normal(size=n)
    yield "random", pred, lower_offset, upper_offset, 0.2, y
    yield "negative correction", pred, lower_offset, upper_offset, -0.7, y
    # Targets exactly on a bound: covered and listed as uncovered at once.
    on_bound = y.copy()
    on_bound[:50] = pred[:50] + upper_offset[:50] + 0.25
    on_bound[50:100] = pred[50:100] + lower_offset[50:100] - 0.25
    yield "targets on bounds", pred, lower_offset, upper_offset, 0.25, on_bound
    # Crossing quantile models: the lower bound lies above the upper one.
    yield "crossing", pred, upper_offset, lower_offset, 0.0, y
    with_nan = y.copy()
    with_nan[::7] = np.nan
    yield "NaN targets", pred, lower_offset, upper_offset, 0.1, with_nan
    yield "single row", pred[:1], lower_offset[:1], upper_offset[:1], 0.1, y[:1]
    yield "empty", pred[:0], lower_offset[:0], upper_offset[:0], 0.1, y[:0]


@pytest.mark.parametrize("case", list(interval_cases()), ids=lambda c: c[0])
def test_evaluate_intervals_matches_numpy(case):
    _, pred, lower_offset, upper_offset, q, y = case
    lower, upper, width, covered, uncovered = numpy_intervals(pred, lower_offset, upper_offset, q, y)
    got = engine.evaluate_intervals(pred, lower_offset, upper_offset, q, y)
    # Same operations in the same order: bit-identical, not merely close.
    np.testing.assert_array_equal(got["width"], width)
    np.testing.assert_array_equal(got["covered"], covered)
    assert got["covered"].dtype == bool
    assert got["n_covered"] == int(covered.sum())
    np.testing.assert_array_equal(got["uncover"], uncovered)
    bounds = engine.interval_bounds(pred, lower_offset, upper_offset, q)
    for a, b in zip(bounds, (lower, upper, width)):
        np.testing.assert_array_equal(a, b)


def test_evaluate_intervals_rejects_bad_shapes():
    a = np.zeros(3)
    with pytest.raises(ValueError, match="y must have as many entries"):
        engine.evaluate_intervals(a, a, a, 0.0, np.zeros(4))
    with pytest.raises(ValueError, match="one-dimensional"):
        engine.interval_bounds(np.zeros((3, 1)), a, a, 0.0)


def binned_cases():
    gen = np.random.default_rng(1)
    n = 2000
    col = gen.normal(size=n)
    width = gen.exponential(size=n)
    yield "random", col, width, 10
    yield "ties on edges", np.repeat(np.linspace(0, 1, 11), 30), gen.uniform(size=330), 10
    yield "integers, empty middle bins", gen.choice([0.0, 1.0, 7.0, 9.0], size=400), gen.uniform(size=400), 9
    yield "two distinct values", np.array([1.0, 1.0, 2.0, 2.0, 2.0]), np.array([9.0, 9.0, 1.0, 2.0, 3.0]), 2
    yield "tiny range", 1.0 + np.arange(50) * 1e-15, gen.uniform(size=50), 7
    # lo + (hi - lo) is 0.8999999999999999: the maximum must still be in the last bin.
    yield "range rounded below the maximum", np.array([-0.71, 0.1, 0.9, 0.9]), np.array([1.0, 2.0, 3.0, 5.0]), 3


@pytest.mark.parametrize("case", list(binned_cases()), ids=lambda c: c[0])
def test_binned_mean_matches_masked_loop(case):
    _, col, width, n_bins = case
    lo, hi = float(np.min(col)), float(np.max(col))
    fill = float(np.mean(width))
    expected_means, expected_counts = numpy_binned_mean(col, width, n_bins, lo, hi, fill)
    means, counts = engine.binned_mean(col, width, n_bins, lo, hi, fill)
    np.testing.assert_array_equal(counts, expected_counts)
    np.testing.assert_allclose(means, expected_means, rtol=1e-12, atol=0)


def test_binned_mean_rows_at_minimum_or_nan_fall_in_no_bin():
    col = np.array([0.0, 0.0, np.nan, 0.5, 1.0])
    width = np.array([100.0, 100.0, 100.0, 1.0, 3.0])
    means, counts = engine.binned_mean(col, width, 2, 0.0, 1.0, -1.0)
    np.testing.assert_array_equal(counts, [1, 1])
    np.testing.assert_array_equal(means, [1.0, 3.0])


def test_binned_mean_rejects_bad_input():
    with pytest.raises(ValueError, match="as many entries"):
        engine.binned_mean(np.zeros(3), np.zeros(2), 2, 0.0, 1.0, 0.0)
    # No bin, bounds that are no numbers, or no range between them: no mean can be taken of a bin.
    for n_bins, lo, hi, message in [(-1, 0.0, 1.0, "n_bins must be at least 1"), (0, 0.0, 1.0, "n_bins must be"),
                                    (3, np.nan, np.nan, "lo and hi must be finite"),
                                    (2, 0.0, np.inf, "lo and hi must be finite"),
                                    (1, 3.5, 3.5, "lo must be below hi"), (1, 2.0, 1.0, "lo must be below hi")]:
        with pytest.raises(ValueError, match=f"^{message}"):
            engine.binned_mean(np.zeros(3), np.zeros(3), n_bins, lo, hi, 0.0)


def test_binned_mean_counts_the_maximum_where_the_range_rounds_below_it():
    col = np.array([-0.71, 0.1, 0.9, 0.9])
    assert -0.71 + (0.9 - -0.71) < 0.9
    means, counts = engine.binned_mean(col, np.array([1.0, 2.0, 3.0, 5.0]), 2, -0.71, 0.9, -1.0)
    np.testing.assert_array_equal(counts, [0, 3])
    np.testing.assert_allclose(means, [-1.0, 10.0 / 3.0], rtol=1e-15)
