"""Permutation feature importance.

Each feature's column is shuffled ``n_repeats`` times; the importance is how
much the model's score drops, averaged over the shuffles:
``score_sign * (baseline - permuted)``, on the mean squared error of a
regressor's predictions or the AUC of a classifier's class-1 score.

All repeats of one feature are scored in one batch: the shuffled rows are
built by the native row filler (on many rows, one working copy of the table
whose column the native column filler shuffles in place) and scored per
repeat by the grouped metric engine. A model that reads rows by their
description (a registered model fitted on the table's own columns) is told
which cells each shuffle takes instead (``DescribedRows``) and builds its own
rows from them: no shuffled copy of the rows is made for it. Shuffles come
from a local generator seeded with 0, so one input always gives one record.
"""

import numpy as np

from ..utils.figures import fixed_ticks, leading_bars, new_figure, show_figure
from .._core import explain as _explain
from .._core import metrics as _metrics
from ..exceptions import KelvraError
from ..threads import helper_threads
from ..utils import TestDataResult
from ..utils.progress import tracked
from ..utils.row_sources import DescribedRows, TableRows, note_rows, reads_described_rows, rows_kept
from . import _response
from ._response import (
    REPEATS_LIMIT,
    check_positive_int,
    checked_names,
    is_regressor_like,
    matrix_and_names,
    model_score,
    predict_in_batches,
)

_SEED = 0
# metric name -> (sign, task): the services' default metrics.
_METRICS = {"MSE": (-1, "regression"), "AUC": (1, "classification")}


def _grouped_scores(metric, y, pred, group, n_groups):
    """The metric of each group of rows (one group per repeat)."""
    if _METRICS[metric][1] == "regression":
        result = _metrics.regression_by_group(y, pred, group=group, n_groups=n_groups, metrics=[metric])
    else:
        result = _metrics.classification_by_group(y, pred, group=group, n_groups=n_groups, metrics=[metric])
    return np.asarray(result[metric], dtype=float)


def _made_ahead(pool, items):
    """The items of an iterator, each next one made on ``pool``'s thread while the caller uses the current."""
    upcoming = pool.submit(next, items, None)
    while (item := upcoming.result()) is not None:
        upcoming = pool.submit(next, items, None)
        yield item


class PFI:
    """Permutation feature importance of a fitted estimator.

    Parameters
    ----------
    estimator : fitted regressor or binary classifier
    feature_names : list of str, optional
        One per column of the data; "X0", "X1", ... when not given.
    n_repeats : int, default 1
        Shuffles per feature, at most 1,000.
    """

    def __init__(self, estimator, feature_names=None, n_repeats=1):
        self.estimator = estimator
        self.feature_names = feature_names
        self.n_repeats = n_repeats
        self.importances_ = None

    def _permutations(self, rng, n_rows):
        """``n_repeats`` shuffles of the rows, one per line."""
        return np.stack([rng.permutation(n_rows) for _ in range(self.n_repeats)])

    def _shuffles(self, rng, x, in_place):
        """Per feature in turn: its shuffles and, when shuffled in place, a contiguous copy of its column
        (read from the caller's rows, which the working copy's changes never reach)."""
        for j in range(x.shape[1]):
            yield self._permutations(rng, len(x)), (x[:, j].copy() if in_place else None)

    def fit(self, X, y):
        """Score the model with each feature shuffled; returns self."""
        n_repeats = check_positive_int(self.n_repeats, "n_repeats", REPEATS_LIMIT)
        # A model that reads rows by their description (a registered model given the table's own rows) is
        # told which cells each shuffle takes: no shuffled copy of the rows is built for it at all, and the
        # table's rows it is given by position (``TableRows``) are never put on the model scale.
        described = reads_described_rows(self.estimator)
        if described and isinstance(X, TableRows):
            x, names = X, checked_names(self.feature_names, X.shape[1])
        else:
            x, names = matrix_and_names(X, self.feature_names)
        target = np.asarray(y, dtype=float).ravel()
        if len(target) != len(x):
            raise KelvraError("y should have one value per row of X.")
        metric = "MSE" if is_regressor_like(self.estimator) else "AUC"
        sign = _METRICS[metric][0]
        score = model_score(self.estimator)
        n = len(x)
        rng = np.random.default_rng(_SEED)
        rows = np.tile(np.arange(n, dtype=np.int64), n_repeats)
        group = np.repeat(np.arange(n_repeats, dtype=np.int64), n)
        y_tiled = np.tile(target, n_repeats)
        many = n >= _response.IN_PLACE_ROWS
        in_place = many and not described
        # One helper thread makes the working copy and the first feature's shuffles while the model
        # scores the rows as they stand, then prepares the next feature's shuffles and column and scores
        # the finished features while the model predicts. Only that thread uses the generator, feature
        # after feature, so the draws are the ones a plain loop makes. On one thread it all runs in turn.
        # A model that builds its frames from the table's rows gathers the rows once for every feature and
        # swaps the shuffled column in (a gather of every column costs a twentieth of the model's time).
        with helper_threads(1) as helper, rows_kept(self.estimator):
            # Many rows: one working copy whose column is shuffled in place per repeat
            # (and put back), instead of a copy of every row per feature.
            copied = helper.submit(np.array, x, dtype=float, order="C") if in_place else None
            prepared = _made_ahead(helper, self._shuffles(rng, x, in_place))
            # Split at the row cap like every other batch, so that the model's own temporaries beside
            # the working copy stay those of one capped batch.
            baseline = _grouped_scores(metric, target, predict_in_batches(score, x), None, 1)[0]
            work = copied.result() if in_place else None
            scored = []
            for j, (perm, column) in zip(tracked(range(x.shape[1]), "PFI"), prepared):
                if described:
                    # Batched as the rows built for any other model would be: a repeat at a time on many rows.
                    batches = ([DescribedRows(x, rows[:n], {j: perm[r]}) for r in range(n_repeats)] if many
                               else [DescribedRows(x, rows, {j: perm.ravel()})])
                    parts = [predict_in_batches(score, batch) for batch in batches]
                    predictions = parts[0] if len(parts) == 1 else np.concatenate(parts)
                elif work is None:
                    batch = note_rows(_explain.row_fill(x, rows, np.array([j]), x[perm.ravel(), j][:, None]),
                                      x, rows, cells={j: perm.ravel()})
                    predictions = predict_in_batches(score, batch)
                else:
                    parts = []
                    for r in range(n_repeats):
                        # The native filler writes the column in one pass on the package's threads.
                        _explain.column_fill(work, j, column, perm[r])
                        note_rows(work, x, rows[:n], cells={j: perm[r]})
                        parts.append(predict_in_batches(score, work))
                    _explain.column_fill(work, j, column)
                    predictions = parts[0] if n_repeats == 1 else np.concatenate(parts)
                scored.append(helper.submit(_grouped_scores, metric, y_tiled, predictions, group, n_repeats))
            permuted = np.array([future.result() for future in scored]).reshape(x.shape[1], n_repeats)
        importances = sign * (baseline - permuted)

        self.feature_names = names
        self.metric_ = metric
        self.baseline_ = baseline
        self.importances_ = importances
        return self

    def pfi(self):
        """The "pfi" record: features in ascending importance (ties in feature order, NaN last)."""
        if self.importances_ is None:
            raise KelvraError("Call fit before pfi.")
        mean = self.importances_.mean(axis=1)
        std = self.importances_.std(axis=1)
        order = np.argsort(mean, kind="stable")
        return TestDataResult(
            key="pfi",
            value={
                "feature_names": [self.feature_names[i] for i in order],
                "importance": mean[order],
                "importance_std": std[order],
                "metric": self.metric_,
            },
        )

    @staticmethod
    def plot_fi(explain_result, figsize=(8, 6)):
        """Horizontal bars of the leading importances, the record's first entry drawn at the bottom.

        The record runs ascending: a wide one is drawn by its last entries, and
        the axis says how many features are left out.
        """
        value = explain_result.value
        shown, left_out = leading_bars(range(len(value["feature_names"])))
        names = [value["feature_names"][i] for i in shown]
        importance = np.asarray(value["importance"], dtype=float)[shown]
        std = value.get("importance_std")
        std = None if std is None else np.asarray(std, dtype=float)[shown]
        fig, ax = new_figure(figsize)
        positions = np.arange(len(names))
        ax.barh(positions, np.nan_to_num(importance), xerr=None if std is None else np.nan_to_num(std),
                color="#1f77b4")
        fixed_ticks(ax.yaxis, positions, names)
        metric = value.get("metric", "score")
        # An error (MSE) rises when a feature the model reads is shuffled, a score (AUC) drops: a bar is that move.
        moved = "rise" if _METRICS.get(metric, (1,))[0] < 0 else "drop"
        ax.set_xlabel(f"Importance ({moved} in {metric})", fontsize=12)
        if left_out:
            ax.set_ylabel(left_out, fontsize=12)
        ax.set_title("Permutation Feature Importance", fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig
