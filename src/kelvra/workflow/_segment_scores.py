"""One metric on many row sets of the same test rows, in one native call.

The segmented diagnostics score every segment of every feature with one
metric. Segments of different features overlap, so the row sets are stacked
(each set's rows once more, labelled with the set's number) and the grouped
metrics engine scores all labels in one pass. Segment scores are unweighted.

A metric without a native form (a scoring configuration with its own
function), or input the engine refuses (a class other than 0 and 1, a
probability outside [0, 1]), is scored by its scoring function, one call per
set, so that the function's own rule and message apply.
"""

import numpy as np

from .._core import metrics as _metrics

_REGRESSION = ("MSE", "MAE", "R2")
_LABEL_METRICS = ("ACC", "F1")  # scored on predicted classes as given
_PROBA_METRICS = ("AUC", "LogLoss", "Brier")


def _float_vector(values):
    return np.ascontiguousarray(np.ravel(values), dtype=np.float64)


def loop_scores(scoring_func, y, pred, row_sets):
    """The plain way: ``mean(scoring_func(y[rows], pred[rows]))`` per set; NaN for an empty set."""
    scores = np.full(len(row_sets), np.nan)
    for k, rows in enumerate(row_sets):
        if len(rows):
            scores[k] = float(np.mean(scoring_func(y[rows], pred[rows])))
    return scores


def _engine_scores(metric, y, pred, row_sets):
    sizes = np.fromiter((len(rows) for rows in row_sets), dtype=np.int64, count=len(row_sets))
    stacked = (np.concatenate([np.asarray(rows, dtype=np.int64) for rows in row_sets])
               if len(row_sets) else np.zeros(0, dtype=np.int64))
    labels = np.repeat(np.arange(len(row_sets), dtype=np.int64), sizes)
    y_rows, pred_rows = _float_vector(y)[stacked], _float_vector(pred)[stacked]
    if metric in _REGRESSION:
        result = _metrics.regression_by_group(y_rows, pred_rows, group=labels, n_groups=len(row_sets),
                                              metrics=[metric])
    elif metric in _LABEL_METRICS:
        result = _metrics.classification_by_group(y_rows, pred_rows, label=pred_rows, group=labels,
                                                  n_groups=len(row_sets), metrics=[metric])
    else:
        result = _metrics.classification_by_group(y_rows, pred_rows, group=labels, n_groups=len(row_sets),
                                                  metrics=[metric])
    return np.asarray(result[metric], dtype=float)


def segment_scores(metric, scoring_func, y, pred, row_sets):
    """Score of each row set (positions into ``y``/``pred``), float64 of length ``len(row_sets)``.

    ``metric`` is the metric's table name (None or a configuration dict when
    it has none); ``scoring_func`` is what ``get_scoring_metric(metric,
    average=False)`` returned for it. An empty set scores NaN, and so does a
    set the metric cannot score (one class under AUC).
    """
    y, pred = np.ravel(y), np.ravel(pred)
    if isinstance(metric, str) and metric in _REGRESSION + _LABEL_METRICS + _PROBA_METRICS:
        try:
            return _engine_scores(metric, y, pred, row_sets)
        except (TypeError, ValueError):
            pass  # the scoring function decides about input the engine refuses
    return loop_scores(scoring_func, y, pred, row_sets)


__all__ = ["segment_scores", "loop_scores"]
