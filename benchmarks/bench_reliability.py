"""Reliability aggregates: the native engine against the plain numpy way.

1,000,000 rows. Prints, per aggregate, the engine time, the numpy time and their
ratio, and checks that both give the same values:
- interval evaluation: bounds, widths, covered flags, coverage and uncovered
  positions of split-conformal intervals (numpy: one expression per quantity);
- marginal width profile: mean width per equal-width bin of one feature
  (numpy: one masked mean per bin), for 10 and 50 bins.
"""

import numpy as np

from _timing import best_time, print_ratio
from kelvra._core import reliability as engine

N_ROWS = 1_000_000
REPEATS = 7


def numpy_intervals(pred, lower_offset, upper_offset, q, y):
    lower = pred + lower_offset - q
    upper = pred + upper_offset + q
    covered = (upper - y >= 0) & (lower - y <= 0)
    avg_coverage = covered.sum() / len(y)
    width = np.abs(upper - lower)
    uncover = np.where((upper - y <= 0) | (lower - y >= 0))[0]
    return lower, upper, width, covered, avg_coverage, uncover


def numpy_binned_mean(col, width, n_bins, lo, hi, fill):
    range_ = hi - lo
    means = []
    for i in range(n_bins):
        q_1 = lo + (i * range_) / n_bins
        q_2 = lo + ((i + 1) * range_) / n_bins
        mask = (col > q_1) & (col <= q_2)
        means.append(width[mask].mean() if mask.any() else fill)
    return np.array(means)


def report(label, t_engine, t_numpy):
    print_ratio(label, t_engine, t_numpy, digits=4)


def main():
    gen = np.random.default_rng(0)
    pred = gen.normal(size=N_ROWS)
    lower_offset = gen.normal(-1.5, 0.2, size=N_ROWS)
    upper_offset = gen.normal(1.5, 0.2, size=N_ROWS)
    y = pred + gen.normal(size=N_ROWS)
    q = 0.1

    t_engine, got = best_time(lambda: engine.evaluate_intervals(pred, lower_offset, upper_offset, q, y), REPEATS)
    t_numpy, ref = best_time(lambda: numpy_intervals(pred, lower_offset, upper_offset, q, y), REPEATS)
    assert np.array_equal(got["width"], ref[2]) and np.array_equal(got["covered"], ref[3])
    assert got["n_covered"] / N_ROWS == ref[4] and np.array_equal(got["uncover"], ref[5])
    report("interval evaluation (width, coverage, uncovered positions)", t_engine, t_numpy)

    col = gen.uniform(size=N_ROWS)
    width = np.abs(upper_offset - lower_offset)
    lo, hi, fill = float(col.min()), float(col.max()), float(width.mean())
    for n_bins in (10, 50):
        t_engine, (means, _) = best_time(lambda: engine.binned_mean(col, width, n_bins, lo, hi, fill), REPEATS)
        t_numpy, expected = best_time(lambda: numpy_binned_mean(col, width, n_bins, lo, hi, fill), REPEATS)
        assert np.allclose(means, expected, rtol=1e-9)
        report(f"marginal width profile, {n_bins} bins", t_engine, t_numpy)


if __name__ == "__main__":
    main()
