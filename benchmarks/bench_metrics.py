"""Per-group metrics: the native engine against a loop of scikit-learn calls per group.

1,000 groups over 1,000,000 weighted rows (ties in the scores, some zero weights).
Prints, per metric family, the engine time, the scikit-learn loop time and their ratio,
and checks that both give the same values.
"""

import warnings

import numpy as np
from sklearn.metrics import (
    accuracy_score,
    brier_score_loss,
    f1_score,
    log_loss,
    mean_absolute_error,
    mean_squared_error,
    r2_score,
    roc_auc_score,
)

from _timing import best_time, print_ratio
from kelvra._core import metrics

N_ROWS = 1_000_000
N_GROUPS = 1_000
REPEATS = 5


def make_data(seed=0):
    gen = np.random.default_rng(seed)
    group = gen.integers(0, N_GROUPS, size=N_ROWS)
    weight = gen.exponential(size=N_ROWS)
    weight[gen.uniform(size=N_ROWS) < 0.1] = 0.0
    y_reg = gen.normal(size=N_ROWS)
    pred = y_reg + gen.normal(scale=0.5, size=N_ROWS)
    y_cls = (gen.uniform(size=N_ROWS) < 0.3).astype(float)
    proba = np.round(np.clip(0.3 * y_cls + 0.7 * gen.uniform(size=N_ROWS), 0, 1), 3)
    return group, weight, y_reg, pred, y_cls, proba


def sklearn_loop(group, calls):
    """The plain way: split the rows by group once, then call each metric per group."""
    order = np.argsort(group, kind="stable")
    bounds = np.searchsorted(group[order], np.arange(N_GROUPS + 1))
    out = {name: np.empty(N_GROUPS) for name in calls}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for g in range(N_GROUPS):
            rows = order[bounds[g]:bounds[g + 1]]
            for name, call in calls.items():
                out[name][g] = call(rows)
    return out


def report(family, engine_seconds, plain_seconds, engine_values, plain_values):
    worst = max(float(np.nanmax(np.abs(engine_values[k] - plain_values[k]))) for k in plain_values)
    print_ratio(family, engine_seconds, plain_seconds, "scikit-learn", digits=4, plain_digits=2, ratio_digits=0,
                note=f"  (largest difference {worst:.1e})")


def main():
    group, weight, y_reg, pred, y_cls, proba = make_data()
    label = (proba > 0.5).astype(float)
    print(f"{N_GROUPS} groups over {N_ROWS} rows")

    regression = {
        "MSE": lambda r: mean_squared_error(y_reg[r], pred[r], sample_weight=weight[r]),
        "MAE": lambda r: mean_absolute_error(y_reg[r], pred[r], sample_weight=weight[r]),
        "R2": lambda r: r2_score(y_reg[r], pred[r], sample_weight=weight[r]),
    }
    classification = {
        "ACC": lambda r: accuracy_score(y_cls[r], label[r], sample_weight=weight[r]),
        "AUC": lambda r: roc_auc_score(y_cls[r], proba[r], sample_weight=weight[r]),
        "F1": lambda r: f1_score(y_cls[r], label[r], sample_weight=weight[r]),
        "LogLoss": lambda r: log_loss(y_cls[r], y_proba=proba[r], labels=[0, 1], sample_weight=weight[r]),
        "Brier": lambda r: brier_score_loss(y_cls[r], proba[r], sample_weight=weight[r]),
    }
    families = [
        ("regression (MSE, MAE, R2)", regression,
         lambda keys: metrics.regression_by_group(y_reg, pred, weight, group, N_GROUPS, metrics=keys)),
        ("classification additive (ACC, F1, LogLoss, Brier)",
         {k: v for k, v in classification.items() if k != "AUC"},
         lambda keys: metrics.classification_by_group(y_cls, proba, weight, group, N_GROUPS, metrics=keys)),
        ("classification AUC", {"AUC": classification["AUC"]},
         lambda keys: metrics.classification_by_group(y_cls, proba, weight, group, N_GROUPS, metrics=keys)),
        ("classification all five", classification,
         lambda keys: metrics.classification_by_group(y_cls, proba, weight, group, N_GROUPS, metrics=keys)),
    ]
    for family, calls, engine in families:
        keys = list(calls)
        engine_seconds, engine_values = best_time(lambda: engine(keys), REPEATS)
        plain_seconds, plain_values = best_time(lambda: sklearn_loop(group, calls), repeats=1)
        report(family, engine_seconds, plain_seconds, engine_values, plain_values)

    seconds, _ = best_time(lambda: metrics.sample_terms("LogLoss", y_cls, proba), REPEATS)
    print(f"sample terms (LogLoss, {N_ROWS} rows): engine {seconds:.4f} s")


if __name__ == "__main__":
    main()
