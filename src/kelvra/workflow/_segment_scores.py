"""One metric on many row sets of the same test rows, in one native call.

The segmented diagnostics score every segment of every feature with one
metric. Segments of one feature are disjoint, those of different features
overlap: the row sets are labelled layer by layer (a layer holds disjoint
sets, one label per row) and the grouped metrics engine scores each layer in
one pass; the engine runs the layers on the package's threads.
Segment scores are unweighted.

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


def _layers(row_sets, n_rows):
    """Consecutive row sets grouped into layers of disjoint sets, each as one label per row.

    Segments of one feature do not overlap, so a feature's segments usually
    form one layer. A row outside every set of its layer carries the extra
    label ``len(layer)``, whose score is dropped. Labelling in place of
    stacking keeps each engine pass a sequential read of the rows.
    """
    layers, labels, members = [], None, []
    for k, rows in enumerate(row_sets):
        rows = np.asarray(rows, dtype=np.int64)
        if labels is not None and (labels[rows] != -1).any():
            layers.append((members, labels))
            labels = None
        if labels is None:
            labels, members = np.full(n_rows, -1, dtype=np.int64), []
        labels[rows] = len(members)
        members.append(k)
    if labels is not None:
        layers.append((members, labels))
    for members, labels in layers:
        labels[labels == -1] = len(members)
    return layers


def _engine_scores(metric, y, pred, row_sets, layers):
    y, pred = _float_vector(y), _float_vector(pred)
    if layers is None:
        layers = _layers(row_sets, len(y))
    scores = np.full(len(row_sets), np.nan)
    if not layers:
        return scores
    labels = [layer_labels for _, layer_labels in layers]
    n_groups = np.array([len(members) + 1 for members, _ in layers], dtype=np.int64)
    values = _metrics.metric_by_layers(metric, y, pred, labels, n_groups)
    start = 0
    for (members, _), count in zip(layers, n_groups):
        scores[members] = values[start:start + count - 1]  # the last group holds the rows of no set
        start += count
    return scores


def segment_scores(metric, scoring_func, y, pred, row_sets, layers=None):
    """Score of each row set (positions into ``y``/``pred``), float64 of length ``len(row_sets)``.

    ``metric`` is the metric's table name (None or a configuration dict when
    it has none); ``scoring_func`` is what ``get_scoring_metric(metric,
    average=False)`` returned for it. An empty set scores NaN, and so does a
    set the metric cannot score (one class under AUC).

    ``layers``, when the caller holds them, spares relabelling the rows: a
    list of ``(members, labels)``, ``members`` the positions in ``row_sets``
    of disjoint sets and ``labels`` one int64 per row, ``j`` for a row of
    ``row_sets[members[j]]`` and ``len(members)`` for a row of none.
    """
    y, pred = np.ravel(y), np.ravel(pred)
    if isinstance(metric, str) and metric in _REGRESSION + _LABEL_METRICS + _PROBA_METRICS:
        try:
            return _engine_scores(metric, y, pred, row_sets, layers)
        except (TypeError, ValueError):
            pass  # the scoring function decides about input the engine refuses
    return loop_scores(scoring_func, y, pred, row_sets)


__all__ = ["segment_scores", "loop_scores"]
