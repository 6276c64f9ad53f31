"""XGB1 fit on 100,000 rows: each refit of the cell values beside xgboost's own stumps.

The stumps are xgboost at the same settings (depth 1, 100 trees, eta 0.3); the
"xgb" refit adds reading the stumps back as step functions, the "glm" refit
also the penalised refit of every cell with its penalty chosen by leave-one-out
on the training rows. Each side is timed as the best of a few fits.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_xgb1.py
"""

import numpy as np
from xgboost import XGBClassifier, XGBRegressor

from _timing import best_time, print_ratio
from kelvra.models import XGB1Classifier, XGB1Regressor


def main():
    gen = np.random.default_rng(0)
    n = 100_000
    X = gen.uniform(size=(n, 8))
    signal = 3 * X[:, 0] - 2 * X[:, 1] + 2 * X[:, 2] ** 2 + np.sin(6 * X[:, 3])
    targets = {"regression": signal + gen.normal(size=n),
               "classification": (gen.uniform(size=n) < 1 / (1 + np.exp(-(signal - 2)))).astype(int)}
    tasks = {"regression": (XGB1Regressor, XGBRegressor), "classification": (XGB1Classifier, XGBClassifier)}
    for task, (ours, theirs) in tasks.items():
        y = targets[task]
        t_stumps, _ = best_time(lambda: theirs(max_depth=1, n_estimators=100, learning_rate=0.3,
                                               random_state=0).fit(X, y))
        for refit in ("xgb", "glm"):
            t_ours, _ = best_time(lambda: ours(refit_method=refit).fit(X, y))
            print_ratio(f"{task}, {n:,} rows, refit {refit}", t_ours, t_stumps, "xgboost stumps",
                        engine_name="XGB1")


if __name__ == "__main__":
    main()
