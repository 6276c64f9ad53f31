"""SHAP by model family beside the shap library's permutation explainer (the way every model went before).

Each case explains the default sample (500 rows of a 2,400-row table, also the
background) as ``shap_fi`` does: ``SHAP(...).fit(X).global_explain_data()``.
The permutation explainer's cost is linear in the explained rows: it is timed
on 50 rows and scaled to 500 (said on the line).

1. A 100-tree random forest (regression): the tree explainer. Target: at most 5 s.
2. A gradient boosting classifier behind a scaler in a pipeline: the tree explainer.
3. A logistic regression: the closed form on the log-odds.
4. An EBM regressor: its additive terms.
5. The GLM on 1,000,000 rows with a nominal feature, explaining every row
   (``sample_size`` = 1,000,000): the closed form beside one predict of the
   same rows. Target: at most 3 times the predict.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_shap.py
"""

import os
import time

import numpy as np
from sklearn.ensemble import GradientBoostingClassifier, RandomForestRegressor
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from _timing import best_time, print_ratio
from kelvra.explainer import SHAP
from kelvra.explainer.shapley import _PermutationContributions
from kelvra.models import EBMRegressor, GLMRegressor

SAMPLE = 500
PERMUTATION_ROWS = 50


def table(n, seed=0):
    gen = np.random.default_rng(seed)
    X = np.column_stack([gen.uniform(size=(n, 7)), gen.integers(0, 5, n)])
    y = 3 * X[:, 0] + 2 * X[:, 1] * X[:, 2] + np.sin(4 * X[:, 3]) + 0.5 * X[:, 7] + gen.normal(scale=0.3, size=n)
    return X, y


def explain(model, X, sample_size=SAMPLE):
    return SHAP(estimator=model, sample_size=sample_size).fit(X).global_explain_data(None)


def permutation_seconds(model, X):
    """The permutation explainer on PERMUTATION_ROWS rows of the sample, scaled to the whole sample."""
    sample = SHAP(estimator=model, sample_size=SAMPLE).fit(X)._sample
    engine = _PermutationContributions(model, sample, [f"X{j}" for j in range(X.shape[1])])
    start = time.perf_counter()
    engine.explain(sample[:PERMUTATION_ROWS])
    return (time.perf_counter() - start) * len(sample) / PERMUTATION_ROWS


def compare(label, model, X, repeats=2):
    seconds, _ = best_time(lambda: explain(model, X), repeats=repeats)
    print_ratio(label, seconds, permutation_seconds(model, X), plain_name="permutation explainer",
                engine_name="family", note=f" (permutation timed on {PERMUTATION_ROWS} rows, scaled to {SAMPLE})")
    return seconds


def main():
    # The forest's rows are shared out to worker processes: its time depends on the free cores.
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    X, y = table(2_400)
    labels = (y > np.median(y)).astype(int)

    forest = RandomForestRegressor(n_estimators=100, random_state=0, n_jobs=4).fit(X, y)
    seconds = compare("random forest, 100 trees, 2,400 rows", forest, X)
    print(f"  target at most 5 s: {'met' if seconds <= 5 else 'NOT met'} ({seconds:.2f} s)")
    compare("scaler + gradient boosting classifier", make_pipeline(
        StandardScaler(), GradientBoostingClassifier(random_state=0)).fit(X, labels), X)
    compare("logistic regression", LogisticRegression(max_iter=1000).fit(X, labels), X)
    compare("EBM regressor", EBMRegressor(max_rounds=500).fit(X, y), X)

    big_X, big_y = table(1_000_000, seed=1)
    glm = GLMRegressor(feature_types=["numerical"] * 7 + ["categorical"]).fit(big_X, big_y)
    predict_seconds, _ = best_time(lambda: glm.predict(big_X))
    shap_seconds, _ = best_time(lambda: explain(glm, big_X, sample_size=len(big_X)))
    print_ratio("GLM, 1,000,000 rows, every row explained", predict_seconds, shap_seconds,
                plain_name="SHAP", engine_name="one predict", ratio_digits=2,
                note=" (ratio = SHAP over one predict; target at most 3x)")


if __name__ == "__main__":
    main()
