"""Metric vocabulary and demonstration dataset names.

Every metric table maps a short metric name to the scikit-learn scorer that
computes it (greater is better; a ``neg_`` scorer returns the negated loss).
Readers rely on the key order: it is the order in which metrics are listed and
offered.  Each entry gets its own scorer object from its own ``get_scorer``
call; only ``METRICS`` shares objects with the tables it merges.
"""

from sklearn.metrics import get_scorer

# Regression metrics that are means of per-sample terms.
REG_METRICS_ADDITIVE = {
    "MSE": get_scorer("neg_mean_squared_error"),
    "MAE": get_scorer("neg_mean_absolute_error"),
}

# Classification metrics that are means of per-sample terms.
CLS_METRICS_ADDITIVE = {
    "ACC": get_scorer("accuracy"),
    "LogLoss": get_scorer("neg_log_loss"),
    "Brier": get_scorer("neg_brier_score"),
}

REG_METRICS = {
    "MSE": get_scorer("neg_mean_squared_error"),
    "MAE": get_scorer("neg_mean_absolute_error"),
    "R2": get_scorer("r2"),
}

CLS_METRICS = {
    "ACC": get_scorer("accuracy"),
    "AUC": get_scorer("roc_auc"),
    "F1": get_scorer("f1"),
    "LogLoss": get_scorer("neg_log_loss"),
    "Brier": get_scorer("neg_brier_score"),
}

# A separate dict over the very scorer objects of the two tables above.
METRICS = REG_METRICS.copy()
METRICS.update(CLS_METRICS)

# Names answered by the demonstration-dataset loader; each maps to itself.
DATASET_NAMES = {
    name: name
    for name in (
        "CoCircles",
        "Friedman",
        "BikeSharing",
        "TaiwanCredit",
        "CaliforniaHousing_raw",
        "CaliforniaHousing_trim1",
        "CaliforniaHousing_trim2",
        "SimuCredit",
        "SolasSimu1",
        "SolasHMDA",
    )
}
