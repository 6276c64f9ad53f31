"""FIGS training beside the tree fits it is made of, and how both grow with the rows, one thread.

A regression FIGS (``max_iter`` splits, default 20 here) on the first N rows
of a 52-column table (40 normal, 9 integer codes, 3 one-hot), at two sizes.
The package's seconds are the whole ``fit``; the peer's are the seconds spent
inside scikit-learn's ``DecisionTreeRegressor.fit`` during that same fit
(each tree of the sum, each backfitting sweep), on the same rows: what FIGS
adds beyond its trees is the difference. The growth exponent of each (the
slope of log seconds against log rows) is printed, and that of one tree fit:
FIGS should grow as its trees do. How many trees the budget of splits makes
depends on the rows; every tree is refitted at each backfitting sweep after
an addition, so the number of fits is the model's own.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_figs_growth.py [N_SMALL N_LARGE] [MAX_ITER]
"""

import math
import sys
import time

import numpy as np
from sklearn.tree import DecisionTreeRegressor
from threadpoolctl import threadpool_limits

import kelvra.threads
from kelvra.models.figs import FIGSRegressor

ARGS = [int(a) for a in sys.argv[1:]]
SIZES = tuple(ARGS[:2]) if len(ARGS) >= 2 else (30_000, 100_000)
MAX_ITER = ARGS[2] if len(ARGS) >= 3 else 20


def table(n_rows, seed=0):
    gen = np.random.default_rng(seed)
    x = np.empty((n_rows, 52))
    x[:, :40] = gen.normal(size=(n_rows, 40))
    x[:, 40:49] = gen.integers(0, 7, size=(n_rows, 9))
    x[:, 49:] = np.eye(3)[gen.integers(0, 3, size=n_rows)]
    y = x[:, 0] * x[:, 1] + np.sin(x[:, 2]) + 0.2 * x[:, 40] + gen.normal(size=n_rows)
    return x, y


class TreeFitClock:
    """Seconds spent in DecisionTreeRegressor.fit while the block runs, and the number of fits."""

    def __enter__(self):
        self.seconds, self.fits, self._fit = 0.0, 0, DecisionTreeRegressor.fit
        clock = self

        def timed(tree, *args, **kwargs):
            start = time.perf_counter()
            try:
                return clock._fit(tree, *args, **kwargs)
            finally:
                clock.seconds += time.perf_counter() - start
                clock.fits += 1

        DecisionTreeRegressor.fit = timed
        return self

    def __exit__(self, *exc):
        DecisionTreeRegressor.fit = self._fit


def main():
    kelvra.threads.set_num_threads(1)
    figs_seconds, tree_seconds, fit_seconds = [], [], []
    with threadpool_limits(1):
        for n_rows in SIZES:
            x, y = table(n_rows)
            with TreeFitClock() as trees:
                start = time.perf_counter()
                FIGSRegressor(max_iter=MAX_ITER).fit(x, y)
                total = time.perf_counter() - start
            figs_seconds.append(total)
            tree_seconds.append(trees.seconds)
            fit_seconds.append(trees.seconds / trees.fits)
            print(f"FIGS fit of {n_rows:,} rows: {total:.2f} s, of which its {trees.fits} tree fits "
                  f"{trees.seconds:.2f} s ({fit_seconds[-1]:.2f} s each); ratio {total / trees.seconds:.2f}x")
    span = math.log(SIZES[1] / SIZES[0])
    print(f"growth exponent: FIGS {math.log(figs_seconds[1] / figs_seconds[0]) / span:.2f}, "
          f"its trees {math.log(tree_seconds[1] / tree_seconds[0]) / span:.2f}, "
          f"one tree fit {math.log(fit_seconds[1] / fit_seconds[0]) / span:.2f} "
          "(more rows may grow the sum more trees, each one more fit at every sweep)")


if __name__ == "__main__":
    main()
