"""RCIT with more random features of z than rows: the n x n form beside the num_f x num_f form.

With n rows the random features of the conditioning set have rank below n, so
the test solves its ridge regression on the rows (an SVD of the n x num_f
feature matrix). The covariance form inverts the num_f x num_f covariance with
numpy's pinv: 800 MB and an SVD of 10,000 x 10,000 at the selection page's
largest kernel size (about 6 minutes and 5.6 GB there), so it is timed here at
smaller sizes only. The p-values of both forms are printed: the covariance
form keeps fewer digits (its 1e-10 ridge sits near the rounding of the squared
features).

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_rcit.py
"""

import numpy as np

from _timing import best_time, print_ratio
from kelvra.data.causality import rcit

ROWS = 200
KERNEL_SIZES = (1_000, 3_000)


def make_data(n, seed=0):
    g = np.random.default_rng(seed)
    z = g.normal(size=(n, 3))
    return z[:, 0] + g.normal(size=n), z[:, 1] + g.normal(size=n), z


def covariance_form(x, y, z, num_f):
    """The test with its regression forced through the num_f x num_f covariance."""
    held = rcit._partial_on_few_rows
    rcit._partial_on_few_rows = rcit._partial_on_covariance
    try:
        return rcit.rcit_test(x, y, z, num_f=num_f)
    finally:
        rcit._partial_on_few_rows = held


def main():
    x, y, z = make_data(ROWS)
    for num_f in KERNEL_SIZES:
        rows_time, (rows_p, _) = best_time(lambda: rcit.rcit_test(x, y, z, num_f=num_f))
        cov_time, (cov_p, _) = best_time(lambda: covariance_form(x, y, z, num_f), repeats=1)
        print_ratio(f"rcit_test, {ROWS} rows, {num_f} z features", rows_time, cov_time,
                    plain_name="num_f x num_f pinv", engine_name="n x n form",
                    note=f" (p-values {rows_p:.6f} and {cov_p:.6f})")
    rows_time, _ = best_time(lambda: rcit.rcit_test(x, y, z, num_f=10_000))
    print(f"rcit_test, {ROWS} rows, 10000 z features: n x n form {rows_time:.3f} s")


if __name__ == "__main__":
    main()
