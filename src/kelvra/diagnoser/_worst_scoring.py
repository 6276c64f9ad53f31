"""Scores of a model on its worst rows, shared by the resilience and robustness diagnostics.

Both diagnostics score one metric on many row subsets of the same data: the
worst fraction of the rows for several fractions, and the rows left over.
The native engines do that without a Python call per subset. They know the
metrics of the metric tables by name; a scoring configuration (a dict with
its own function) has no native form, and is scored by its function, one
call per subset. Input the engines refuse (a class other than 0 and 1, a
probability outside [0, 1], a bad weight) is also handed to the scoring
function, so that its own rule decides and its own message reaches the user.
"""

import numpy as np

from .._core import resilience as _resilience_engine
from .._core import robustness as _robustness_engine

ENGINE_METRICS = ("MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier")


def engine_metric_id(metric, score_name):
    """The engines' name of a metric, or None when only its scoring function computes it."""
    if isinstance(metric, dict):
        return None
    return score_name if score_name in ENGINE_METRICS else None


def worst_count(n_rows, alpha):
    """int(n_rows * alpha): the double product truncated toward zero, never below 0."""
    return max(int(n_rows * alpha), 0)


def _float_vector(values):
    return np.ascontiguousarray(np.ravel(values), dtype=np.float64)


def _subset_score(scoring_func, y, pred, weight, rows):
    return float(scoring_func(y[rows], pred[rows], sample_weight=None if weight is None else weight[rows]))


def subset_pair_scores(scoring_func, metric_id, y, pred, weight, position_sets, want_remaining):
    """Scores of each row set and of the rows outside it.

    ``position_sets`` holds integer positions into ``y``/``pred``/``weight``;
    ``want_remaining[s]`` false leaves the remaining score of set s NaN without
    computing it. Returns two lists of floats.
    """
    y, pred = np.ravel(y), np.ravel(pred)
    position_sets = [np.asarray(rows, dtype=np.int64).ravel() for rows in position_sets]
    if metric_id is not None:
        try:
            worst, remaining = _resilience_engine.subset_pair_scores(
                metric_id, _float_vector(y), _float_vector(pred),
                None if weight is None else _float_vector(weight),
                position_sets, np.asarray(want_remaining, dtype=np.int64))
            return worst.tolist(), remaining.tolist()
        except (TypeError, ValueError):
            pass  # the scoring function decides about input the engine refuses
    worst, remaining = [], []
    for rows, wanted in zip(position_sets, want_remaining):
        worst.append(_subset_score(scoring_func, y, pred, weight, rows))
        if wanted:
            keep = np.delete(np.arange(len(y)), rows)
            remaining.append(_subset_score(scoring_func, y, pred, weight, keep))
        else:
            remaining.append(float("nan"))
    return worst, remaining


def worst_fraction_scores(scoring_func, metric_id, y, preds, orders, counts, weight):
    """Scores on the rows of largest residual, one row of scores per repeat.

    ``preds`` and ``orders`` hold one row per repeat: the predictions and the
    rows in ascending residual. Cell (r, a) scores the ``counts[a]`` last rows of
    ``orders[r]``, worst first. Returns an array (repeats, len(counts)).
    """
    y = np.ravel(y)
    preds = np.asarray(preds)
    orders = np.asarray(orders, dtype=np.int64)
    if metric_id is not None:
        try:
            return _robustness_engine.worst_fraction_scores(
                metric_id, _float_vector(y), np.ascontiguousarray(preds, dtype=np.float64), orders,
                np.asarray(counts, dtype=np.int64), None if weight is None else _float_vector(weight))
        except (TypeError, ValueError):
            pass  # the scoring function decides about input the engine refuses
    scores = np.empty((len(preds), len(counts)))
    for r, (pred, order) in enumerate(zip(preds, orders)):
        descending = order[::-1]
        for a, k in enumerate(counts):
            scores[r, a] = _subset_score(scoring_func, y, pred, weight, descending[:max(k, 0)])
    return scores
