"""EBM fit beside interpret's own explainable boosting machine at the same settings.

kelvra's EBM boosts the outer bags in worker processes once the boosting
(rows x features x rounds x bags) pays for starting them; interpret's own
estimator always uses its default worker processes. Both fit the same rows
with the same parameters (kelvra's defaults: 8 outer bags, 10 pairs, every
column continuous);
each side is timed as the best of three fits, taken in turns, and the test R^2 of both is
printed to show the models are alike.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_ebm.py [rows ...]
"""

import os
import sys

import numpy as np
from interpret.glassbox import ExplainableBoostingRegressor
from sklearn.datasets import make_friedman1
from sklearn.metrics import r2_score

from _timing import best_time, print_ratio
from kelvra.models import EBMRegressor


def main(row_counts):
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for n in row_counts:
        X, y = make_friedman1(n_samples=2 * n, n_features=14, noise=1.0, random_state=0)
        train, test = slice(0, n), slice(n, 2 * n)
        # kelvra's defaults, handed to interpret as they are.
        params = {k: v for k, v in EBMRegressor().get_params().items() if k not in ("feature_names", "feature_types")}
        fits = {"ours": lambda: EBMRegressor(**params).fit(X[train], y[train]),
                "theirs": lambda: ExplainableBoostingRegressor(
                    feature_types=["continuous"] * X.shape[1], **params).fit(X[train], y[train])}
        # Turns alternate, so that a change of load on the machine falls on both sides.
        times, models = {k: [] for k in fits}, {}
        for _ in range(3):
            for side, fit in fits.items():
                seconds, models[side] = best_time(fit, repeats=1)
                times[side].append(seconds)
        (t_ours, ours), (t_theirs, theirs) = [(min(times[k]), models[k]) for k in ("ours", "theirs")]
        r2 = (r2_score(y[test], ours.predict(X[test])), r2_score(y[test], theirs.predict(X[test])))
        print_ratio(f"EBM fit, {n:,} rows x 14", t_ours, t_theirs, "interpret", engine_name="kelvra",
                    note=f" (interpret's time / kelvra's; test R2 {r2[0]:.4f} vs {r2[1]:.4f})")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [300, 2_000, 7_000])
