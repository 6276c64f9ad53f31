"""Reliability diagnostics: how far single predictions of a model can be trusted.

For regression every prediction gets a split-conformal interval built from two
quantile models of the residual; the test reports the empirical coverage and the
interval widths. For binary classification the class-1 probability is calibrated
by isotonic regression; the test reports the Brier loss before and after and the
width sqrt(p(1 - p)) of the calibrated probability. Samples whose width reaches a
multiple of the mean width are the unreliable ones.

The interval evaluation and the per-bin width profile run in the native engine
``kelvra._core.reliability``; model fitting is left to scikit-learn.
"""

import warnings

import numpy as np
import pandas as pd
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.calibration import CalibratedClassifierCV, calibration_curve
from sklearn.metrics import brier_score_loss
from sklearn.model_selection import train_test_split

from .base import BaseDiagnoser
from ._held_scores import HeldScores, calibrated_on_scores, calibration_scores, read_on_scores, stand_in_rows
from .utils import categorical_names, column_distances, FakeClassifier
from ._category_order import LevelOrder, categorical_columns
from ._model_features import of_model
from ._fit_memo import held_answers, held_fit, input_digest
from ..utils import TestDataResult
from ..utils.count_histogram import count_bars
from ..utils.figures import (axes_class, grid_layout_when_drawn, labels_set_after, new_figure,
                             no_tick_labels, rectangle_limits, show_figure)
from ..data.model_cache import rows_of

from ..utils.kernel import display
from ..utils.results import mark_shown
from ..utils.number_format import shared_texts
from ..plots import scale_plot_ticks
from ..exceptions import KelvraWarning, KelvraInfo, KelvraError  # noqa: F401  (only KelvraError is raised)
from .._core import reliability as _engine
from ..threads import limited_call, limited_threads
from ..utils.progress import busy
from ..utils.weight_units import plain_unit_weights, unit_weights

try:  # scikit-learn >= 1.6 marks prefit models by wrapping them
    from sklearn.frozen import FrozenEstimator as _FrozenEstimator
except ImportError:  # pragma: no cover - older scikit-learn still takes cv="prefit"
    _FrozenEstimator = None


# The smallest error rate offered: below about 2.2e-16, 1 - alpha / 2 is 1.0 in floating point.
SMALLEST_ERROR_RATE = 1e-15


def weighted_quantile(values, level, weights=None):
    """The ``level`` quantile of ``values``, each weighing ``weights`` (positive; None: all alike).

    numpy's linear interpolation between the sorted values, the k-th placed at
    (its cumulative weight less its own) / (the total less the last one's), so
    that equal weights give ``np.quantile`` itself. Tied values are placed by
    ascending weight: the last one's weight shapes every position, so the rows'
    order must not choose it.
    """
    values = np.asarray(values, dtype=float)
    if weights is None or len(values) < 2:
        return np.quantile(values, level)
    weights = np.asarray(weights, dtype=float)
    order = np.lexsort((weights, values))
    values, weights = values[order], weights[order]
    before = np.cumsum(weights) - weights
    return float(np.interp(level, before / (weights.sum() - weights[-1]), values))


def weighted_calibration_curve(y, proba, bins, weights=None):
    """(weighted share of class 1, weighted mean probability) in each non-empty quantile bin of ``proba``.

    The bins of scikit-learn's ``calibration_curve(strategy="quantile")``, cut at
    the quantiles of the rows of positive weight; without weights it is that curve.
    """
    if weights is None:
        return calibration_curve(y, proba, n_bins=bins, strategy="quantile")
    weights = np.asarray(weights, dtype=float)
    kept = weights > 0
    y, proba, weights = np.asarray(y, dtype=float)[kept], np.asarray(proba, dtype=float)[kept], weights[kept]
    edges = np.percentile(proba, np.linspace(0, 1, bins + 1) * 100)
    binned = np.searchsorted(edges[1:-1], proba)
    totals = np.bincount(binned, weights=weights, minlength=len(edges))
    share = np.bincount(binned, weights=weights * y, minlength=len(edges))
    mean_proba = np.bincount(binned, weights=weights * proba, minlength=len(edges))
    held = totals > 0
    return share[held] / totals[held], mean_proba[held] / totals[held]


def brier_loss(y, proba, sample_weight=None):
    """scikit-learn's ``brier_score_loss`` of class-1 probabilities ``proba`` of a 0/1 target ``y``.

    Its checks sort the target (to read its classes) on every call, most of its
    cost on many rows. For a 0/1 target and probabilities within [0, 1] the same
    numbers are summed here in its order: half the mean, over the rows, of the
    squared errors of both classes' probabilities. Anything else goes to
    scikit-learn itself, which names what is wrong.
    """
    y, p = np.asarray(y), np.asarray(proba)
    weights = None if sample_weight is None else np.asarray(sample_weight)
    if (y.ndim != 1 or p.ndim != 1 or len(y) != len(p) or not len(y) or y.dtype.kind not in "biuf"
            or p.dtype != np.float64 or not np.all((y == 0) | (y == 1)) or not (p.min() >= 0 and p.max() <= 1)
            or (weights is not None and (weights.shape != y.shape or weights.dtype.kind not in "biuf"
                                         or not np.all(np.isfinite(weights)) or not np.any(weights)))):
        return brier_score_loss(y, proba, sample_weight=sample_weight)
    class_1 = (y == 1).astype(p.dtype)
    squared = ((1 - class_1) - (1 - p)) ** 2 + (class_1 - p) ** 2
    return float(np.average(squared, weights=weights) * 0.5)


def check_quantile_levels(alpha):
    """Refuse an error rate whose interval quantiles, alpha / 2 and 1 - alpha / 2, are not both inside (0, 1)."""
    if not (0 < alpha / 2 < 1 and 0 < 1 - alpha / 2 < 1):
        raise KelvraError(f"alpha={alpha:g} leaves the interval quantiles alpha/2 and 1 - alpha/2 not both "
                          f"between 0 and 1 in floating point: use an alpha of at least {SMALLEST_ERROR_RATE:g}.")


# The threshold line is drawn at threshold times the mean width: near the float
# maximum the axis limits and ticks overflow (matplotlib fails, or drops the line).
THRESHOLD_LINE_CEILING = 1e307


def check_threshold_line(threshold, mean_width):
    """Refuse a threshold whose line, ``threshold * mean_width``, lies past what a figure can draw."""
    if not mean_width > 0:
        return
    # Under a width of 1e-1 the bound passes the float maximum: every finite threshold is then drawn.
    with np.errstate(over="ignore"):
        bound = THRESHOLD_LINE_CEILING / np.float64(mean_width)
    if threshold > bound:
        raise KelvraError(f"threshold should be at most {bound:.4g} for these data: the "
                          f"threshold line, threshold times the mean width {mean_width:.4g}, is drawn up to "
                          f"{THRESHOLD_LINE_CEILING:g}.")


# The test rows are split 60/40 into calibration and evaluation rows: fewer than this leave a part empty.
RELIABILITY_MIN_TEST_ROWS = 3


def check_reliability_rows(n_test):
    """Refuse a test part too small to split into the calibration and the evaluation rows."""
    if n_test < RELIABILITY_MIN_TEST_ROWS:
        raise KelvraError(f"The reliability test needs at least {RELIABILITY_MIN_TEST_ROWS} test samples.")


def check_weighed_part(sample_weight, part):
    """Refuse a part of the reliability test's split whose rows all weigh 0 (``part`` names it).

    Rows of weight 0 count for nothing: no quantile model, conformal correction
    or calibration is fitted on them, and no share is taken of them. The split
    is random, so another seed may give the part rows of positive weight.
    """
    if sample_weight is not None and not np.any(np.asarray(sample_weight, dtype=float) > 0):
        raise KelvraError(f"The {part} of the reliability test all weigh 0: each part of its random split of the "
                          "test rows needs rows of positive weight (another random_state splits them otherwise).")


def check_error_rate(alpha):
    """Refuse an error rate outside (0, 1), or too small for its interval quantiles."""
    if not 0 < alpha < 1:
        raise KelvraError("alpha should be between 0 and 1.")
    check_quantile_levels(alpha)


def _of_class(label, value):
    """An axis of class 1's probabilities, naming the class where the record carries its name."""
    named = value.get("class_name")
    return label if named is None else f"{label} of class {named}"


class Reliability(BaseDiagnoser):
    """Reliability Test

    Parameters
    ----------
    estimator : object or None
        The model to diagnose; None when only its predictions are given to ``fit``.
    task_type : {"regression", "classification"} or None
        Task type of the model; None lets the diagnoser base settle it on ``fit``.
    alpha : float, default 0.1
        The error rate of split-conformal prediction (nominal coverage 1 - alpha);
        used for regression tasks only.
    depth : int, default 5
        Maximum depth of the quantile tree models (regression only).
    random_state : int, default 0
        Random seed of the calibration split and of the quantile models.
    """

    def __init__(self, estimator, task_type=None, alpha=0.1, depth=5, random_state=0):
        super().__init__(estimator, task_type, random_state)
        self.alpha = alpha
        self.depth = depth
        self.method = None
        self.uncover = None
        self.coverage = None
        self._test_x = None
        self._test_x_at = None

    @property
    def test_x(self):
        """The evaluation rows of ``x``: gathered when first read where fitting did not need them."""
        if self._test_x is None and self._test_x_at is not None:
            self._test_x = self.x[self._test_x_at]
        return self._test_x

    @test_x.setter
    def test_x(self, rows):
        self._test_x, self._test_x_at = rows, None

    def fit(self, x, y, prediction=None, prediction_proba=None, train_idx=None, test_idx=None,
            sample_weight=None, feature_names=None, feature_types=None, target_name=None,
            predict_name=None, test_all=False, distance_x=None, held_scores=None):
        """Fit reliability diagnoser

        The test part (the rows of ``test_idx``, or all rows) is split 60/40: the
        uncertainty method is fitted on the 60 % calibration part and evaluated on
        the other 40 %, or on the whole test part when ``test_all`` is true (its
        coverage is then measured partly in-sample). ``distance_x``: every row
        of ``x`` on the scale the distances are read on (None: ``x`` itself,
        already on the model's scale). ``held_scores``: a caller that keeps the
        test rows' calibration scores across diagnosers (the model's pipeline)
        gives them as ``held_scores(ask)``, ``ask()`` asking the model.
        """
        super().fit(x, y, prediction, prediction_proba, train_idx, test_idx, sample_weight,
                    feature_names, feature_types, target_name, predict_name)
        if self.task_type == "regression":
            self.method = ResidualConformalRegressor(alpha=self.alpha, depth=self.depth,
                                                     random_state=self.random_state,
                                                     categorical=categorical_columns(self.feature_types))
        elif self.task_type == "classification":
            self.method = CalibratedClassifier(estimator=self.estimator,
                                               random_state=self.random_state)
        else:
            raise KelvraError("Unsupported value of task_type.")
        is_classification = self.task_type == "classification"

        rows = np.arange(len(self.x)) if self.test_idx is None else self.test_idx
        test_y = self.y[rows]
        test_sample_weight = None if self.sample_weight is None else np.asarray(self.sample_weight)[rows]
        # A classifier's test probabilities are held (given, or made once for all
        # rows), and the scores its calibration reads are its decision function,
        # asked once where it has one: fit, evaluation and every view read them. A
        # classifier serving given predictions is asked through the hand-over instead.
        held = is_classification and self.estimator is not None and not hasattr(self.estimator, "set_new_pred")
        test_scores = None
        # Held scores stand for the rows: those are gathered only for the model's
        # decision function, and the evaluation rows only when a view reads them.
        test_x = None if held else rows_of(self.x, rows)
        if held:
            test_pred_proba = np.asarray(self.pred_proba)[rows]
            def ask():
                return calibration_scores(self.estimator, lambda: rows_of(self.x, rows), test_pred_proba)
            test_scores = ask() if held_scores is None else held_scores(ask)
            test_pred = None  # the calibrated labels are the ones reported
        elif self.estimator is None:
            if self.pred is None or (is_classification and self.pred_proba is None):
                raise KelvraError("Predictions are required when no estimator is given.")
            test_pred = np.asarray(self.pred)[rows]
            test_pred_proba = np.asarray(self.pred_proba)[rows] if is_classification else None
        elif self.model_answers_held():
            # The model's own answers for these rows are held since fit: it is not asked again.
            test_pred = np.asarray(self.pred)[rows]
            test_pred_proba = np.asarray(self.pred_proba)[rows] if is_classification else None
        else:
            test_pred = np.asarray(limited_call(self.estimator.predict, test_x))
            test_pred_proba = (np.asarray(limited_call(self.estimator.predict_proba, test_x))[:, -1] if is_classification
                               else None)

        eval_pos, calib_pos = train_test_split(np.arange(len(test_y)), test_size=0.6,
                                               random_state=self.random_state)
        calib_x = None if test_x is None else test_x[calib_pos]
        calib_y = test_y[calib_pos]
        calib_pred = None if test_pred is None else test_pred[calib_pos]
        # How many test rows fitted the method: scores on all test rows include them.
        self.n_calibration_rows_ = len(calib_pos)
        calib_pred_proba = None if test_pred_proba is None else test_pred_proba[calib_pos]
        calib_sample_weight = None if test_sample_weight is None else test_sample_weight[calib_pos]
        # Every test row's original probability and score, for the views over all of them.
        self._held_test = None if test_scores is None else (test_pred_proba, test_scores)
        calib_scores = eval_scores = test_scores
        if test_scores is not None:
            calib_scores = test_scores[calib_pos]

        # Positions, among the test rows, of the rows the results profile.
        self.profiled_rows_ = np.arange(len(test_y)) if test_all else np.asarray(eval_pos)
        if not test_all:
            if test_pred_proba is not None:
                test_pred_proba = test_pred_proba[eval_pos]
            if test_scores is not None:
                eval_scores = test_scores[eval_pos]
            if test_pred is not None:
                test_pred = test_pred[eval_pos]
            test_y = test_y[eval_pos]
            if test_x is not None:
                test_x = test_x[eval_pos]
        self.test_x = test_x
        if test_x is None:
            self._test_x_at = np.asarray(rows)[self.profiled_rows_]
        self.test_y = test_y
        # The evaluation rows' weights: the summary numbers weigh them (None: every row once).
        self.test_weight_ = None if test_sample_weight is None else (
            test_sample_weight if test_all else test_sample_weight[eval_pos])
        self._distance_test_x = None
        if distance_x is not None:
            profiled = rows if test_all else np.asarray(rows)[eval_pos]
            self._distance_test_x = np.asarray(distance_x, dtype=float)[profiled]
        # The evaluation part's own probabilities: a classifier that serves given
        # predictions answers with whatever it was handed last, so the result
        # table hands these over again rather than relying on the order of calls.
        self._test_pred_proba = test_pred_proba
        self._eval_scores = eval_scores

        # Refused before any fit: the table weighs the evaluation rows' coverage and widths.
        check_weighed_part(self.test_weight_, "test rows" if test_all else "evaluation rows (40 % of the test rows)")
        with busy("Reliability"):
            self.method.fit(calib_x, calib_y, calib_pred, pred_proba=calib_pred_proba,
                            sample_weight=calib_sample_weight, **self._held_scores(calib_scores))
        # The calibrated model is read once for every test row: the evaluation and
        # every view over the held scores take its answers from here.
        self._held_answers = self._eval_answers = None
        if test_scores is not None:
            self._held_answers = self.method.held_answers(test_scores)
            for array in (*self._held_test, *self._held_answers):
                array.setflags(write=False)  # handed out and back: they stay as they were read
            self._eval_answers = tuple(answer[self.profiled_rows_] for answer in self._held_answers)
        self.method.evaluate(test_x, np.ravel(test_y), None if test_pred is None else np.ravel(test_pred),
                             pred_proba=test_pred_proba, sample_weight=self.test_weight_,
                             **self._held_scores(eval_scores, self._eval_answers))

    def _held_scores(self, scores, answers=None):
        """The keywords that hand held scores, and the calibrated model's answers for them when it has
        given them already, to the calibrated classifier (none for a regression)."""
        if scores is None:
            return {}
        return {"scores": scores} if answers is None else {"scores": scores, "answers": answers}

    def _held_views(self, scores):
        """The keywords of a view over ``scores``: the held answers go with the held test scores."""
        held = getattr(self, "_held_test", None)
        answers = getattr(self, "_held_answers", None) if held is not None and scores is held[1] else None
        return self._held_scores(scores, answers)

    def held_test_rows(self):
        """(original class-1 probability, calibration score) of every test row, when they are held; else None."""
        return getattr(self, "_held_test", None)

    def get_result(self):
        """Get reliability result

        Regression: empirical coverage and mean interval width of the evaluation
        part. Classification: mean width and the Brier losses of the original and
        the calibrated probabilities. Each weighed by the sample weights, when
        given (a row of weight 0 is left out).
        """
        weights = getattr(self, "test_weight_", None)
        bandwidth = np.round(np.average(self.method.width, weights=weights), 6)
        if self.task_type == "regression":
            coverage = np.round(self.method.avg_coverage, 6)
            value = {"title": "Results:", "coverage": coverage, "bandwidth": bandwidth}
        elif self.task_type == "classification" and getattr(self, "_eval_scores", None) is not None:
            original = brier_loss(self.test_y, self._test_pred_proba, sample_weight=weights)
            answers = getattr(self, "_eval_answers", None)
            calibrated_proba = (self.method.calibrated_of_scores(self._eval_scores) if answers is None
                                else answers[0])
            calibrated = brier_loss(self.test_y, calibrated_proba, sample_weight=weights)
            value = {"title": "Brier Loss:", "coverage": None, "bandwidth": bandwidth,
                     "Original": original, "Calibrated": calibrated}
        elif self.task_type == "classification":
            proba = getattr(self, "_test_pred_proba", None)
            original = brier_score_loss(
                self.test_y, self.method.predict_ori(self.test_x, prediction_proba=proba)[:, -1],
                sample_weight=weights)
            self.method._hand_over(prediction_proba=proba)
            calibrated = brier_score_loss(self.test_y,
                                         limited_call(self.method.estimator.predict_proba, self.test_x)[:, -1],
                                         sample_weight=weights)
            value = {"title": "Brier Loss:", "coverage": None, "bandwidth": bandwidth,
                     "Original": original, "Calibrated": calibrated}
        else:
            raise KelvraError("Unsupported value of task_type.")
        return TestDataResult(key="reliability_table", value=value)

    def get_target_idx(self, threshold):
        """Get sample index whose bandwidth is larger than threshold

        Positions, within the evaluation part, whose width is at least
        ``threshold`` times the mean width.
        """
        width = np.asarray(self.method.width)
        cut = threshold * np.mean(width)
        return np.where(width >= cut)[0]

    def _reference_rows(self, index, compare_to, rows=None):
        """The evaluation rows compared with the unreliable ones (of ``rows``, default ``test_x``)."""
        rows = self.test_x if rows is None else rows
        if compare_to == "remaining":
            return np.delete(rows, index, axis=0)
        if compare_to == "full":
            return rows
        raise KelvraError("Unsupported value of compare_to.")

    def get_distance(self, threshold, distance_metric="PSI", compare_to="remaining"):
        """Get distance result between samples of larger bandwidth and smaller bandwidth.

        One distance per feature between the unreliable rows and the reference
        rows; the ten largest are reported, largest first.
        """
        index = self.get_target_idx(threshold)
        if len(index) == 0:
            return TestDataResult(key="reliability_distance", value={"x": [], "y": [], "title": ""})
        measured = getattr(self, "_distance_test_x", None)
        measured = self.test_x if measured is None else measured
        reference = self._reference_rows(index, compare_to, measured)
        title = ("Distribution Shift: Unreliable vs. Remaining Regions" if compare_to == "remaining"
                 else "Distribution Shift: Unreliable vs. Full Regions")
        unreliable = measured[index]
        distances = column_distances(unreliable, reference, feature_types=self.feature_types,
                                     distance_metric=distance_metric)
        # Ascending then reversed: the largest distance (and any NaN) comes first.
        order = np.argsort(distances, kind="stable")[::-1][:10]
        value = {
            "distance_metric": distance_metric,
            "x": [self.feature_names[j] for j in order],
            "y": np.round(distances[order], 4),
            "title": title,
            "categorical": [name for name in categorical_names(self.feature_names, self.feature_types)
                            if name in {self.feature_names[j] for j in order}],
        }
        return TestDataResult(key="reliability_distance", value=value)

    def get_shift(self, threshold=1.1, show_feature=None, compare_to="remaining"):
        """Get distribution shift between samples of larger bandwidth and smaller bandwidth.

        A table of the reference rows followed by the unreliable rows, labelled in
        the column "resi_type_".
        """
        feature_names = list(self.feature_names)
        if show_feature is None:
            show_feature = feature_names[0]
        if show_feature not in feature_names:
            raise KelvraError("Unsupported value of show_feature.")
        feature_type = self.feature_types[feature_names.index(show_feature)]
        index = self.get_target_idx(threshold)
        reference = self._reference_rows(index, compare_to)
        if compare_to == "remaining":
            label, title = "Remaining Regions", "Distribution Shift: Unreliable vs Remaining Regions"
        else:
            label, title = "Full Regions", "Distribution Shift: Unreliable vs Full Regions"
        unreliable = self.test_x[index]
        data = pd.DataFrame(np.concatenate([reference, unreliable], axis=0), columns=feature_names)
        data["resi_type_"] = [label] * len(reference) + ["Unreliable Regions"] * len(unreliable)
        value = {"show_feature": show_feature, "title": title, "feature_type": feature_type, "data": data}
        return TestDataResult(key="reliability_shift", value=value)

    def get_marginal(self, slice_features, bins=10, threshold=1.1):
        """Get marginal reliability result.

        The mean width per equal-width bin of one feature (as a step curve) and
        every evaluation sample marked below or above ``threshold`` times the mean
        width. Bins are open below, so rows at the feature's minimum fall in none.
        A categorical feature has one bin per level its rows hold instead (the
        level's code c drawn from c - 0.5 to c + 0.5; ``bins`` is not used), and
        the record lists the levels' codes under "levels", one per bin.
        """
        feature_name = slice_features[0]
        pos = list(self.feature_names).index(feature_name)
        col = np.asarray(self.test_x[:, pos], dtype=float)
        width = np.asarray(self.method.width, dtype=float)
        lo, hi = np.min(col), np.max(col)
        range_ = hi - lo
        mean_width = np.mean(width)
        check_threshold_line(threshold, mean_width)
        types = self.feature_types
        categorical = types is not None and list(types)[pos] == "categorical"
        n_distinct = len(np.unique(col))
        cate_bins = n_distinct if n_distinct < bins else bins

        avg_x, avg_width, levels = [], [], None
        if categorical:
            # Every row in the bin of its level: a level's codes are not a scale to cut.
            levels = np.unique(col[~np.isnan(col)])
            cate_bins = len(levels)
            known = ~np.isnan(col)
            level_of = np.searchsorted(levels, col[known])
            counts = np.bincount(level_of, minlength=cate_bins)
            sums = np.bincount(level_of, weights=width[known], minlength=cate_bins)
            for level, count, total in zip(levels, counts, sums):
                avg_x += [float(level) - 0.5, float(level) + 0.5]
                avg_width += [float(total / count)] * 2
        elif cate_bins > 0:
            if np.isfinite(lo) and np.isfinite(hi) and lo < hi:
                means, _ = _engine.binned_mean(col, width, int(cate_bins), float(lo), float(hi), float(mean_width))
            else:
                # A constant column: its bins, open below at its one value, are all empty.
                means = np.full(cate_bins, mean_width)
            for i in range(cate_bins):
                q_1 = lo + (i * range_) / cate_bins
                # The last edge is the maximum itself, which lo + range can round below.
                q_2 = hi if i == cate_bins - 1 else lo + ((i + 1) * range_) / cate_bins
                avg_x += [float(q_1), float(q_2)]
                avg_width += [float(means[i])] * 2

        threshold_value = threshold * mean_width
        self.uncover = np.where(width > threshold_value)[0]
        self.coverage = len(self.uncover) / len(width)
        labels = np.full(len(col), "Below Threshold", dtype=object)
        labels[self.uncover] = "Above Threshold"
        uncover_hist = pd.DataFrame({"data_": col, "type_": labels})

        if self.task_type == "regression":
            title, ylabel = "Segmented Bandwidth", "Avg Bandwidth"
        elif self.task_type == "classification":
            title, ylabel = "Marginal Uncertainty", "Avg Root(p(1-p))"
        else:
            raise KelvraError("Unsupported value of task_type.")
        value = {
            "feature": feature_name,
            "bins": cate_bins,
            "threshold_value": float(threshold_value),
            "avg_x": avg_x,
            "avg_width": avg_width,
            "uncover_hist": uncover_hist,
            "title": title,
            "ylabel": ylabel,
            "hue_order": ["Below Threshold", "Above Threshold"],
        }
        if levels is not None:
            value["levels"] = [float(level) for level in levels]
        return TestDataResult(key="reliability_marginal", value=value)

    def get_perf(self, x, y, bins=20, prediction_proba=None, scores=None, sample_weight=None):
        """Get calibrated classifier result.

        The reliability-diagram record of the calibrated classifier on ``x``, ``y``;
        ``prediction_proba`` holds the class-1 probabilities of ``x`` when the
        diagnoser was fitted on given predictions, or, with ``scores``, when they
        are held (``held_test_rows``); ``sample_weight`` weighs the rows.
        """
        if self.task_type == "regression":
            raise KelvraError("Calibration is a classification view: a regression has no class probabilities.")
        # Weights given here, as those given to fit, are read in a unit where their sums stay finite.
        return self.method.get_perf(x, y, bins, prediction_proba=prediction_proba,
                                    sample_weight=plain_unit_weights(sample_weight), **self._held_views(scores))

    def get_calibration(self, x, prediction_proba=None, scores=None):
        """Get calibrated classifier prediction.

        Original and calibrated class-1 probability of every row of ``x``.
        """
        if self.task_type == "regression":
            raise KelvraError("Calibration is a classification view: a regression has no class probabilities.")
        return self.method.get_calibration(x, prediction_proba=prediction_proba, **self._held_views(scores))

    @staticmethod
    def plot_marginal(diagnose_result, scaler=None, figsize=(8, 6)):
        """Plot marginal reliability result.

        Upper panel: mean width per bin with the threshold line; lower panel: a
        stacked histogram of the feature split by the threshold mark.
        """
        import seaborn as sns
        value = diagnose_result.value
        fig = new_figure(figsize, axes=False)
        grid = fig.add_gridspec(2, 1, wspace=0.1, hspace=0.1, height_ratios=(2, 1))
        ax_top = fig.add_subplot(grid[0, 0], axes_class=axes_class())
        ax_bottom = fig.add_subplot(grid[1, 0], axes_class=axes_class())

        ax_top.plot(np.array(value["avg_x"]), np.array(value["avg_width"]), color="black",
                    label=value["ylabel"])
        ax_top.axhline(value["threshold_value"], linestyle="--", linewidth=0.5, color="red")
        ax_top.set_xlabel("", fontsize=12)
        no_tick_labels(ax_top.xaxis)
        ax_top.set_ylabel(value["ylabel"], color="black", fontsize=12)
        ax_top.set_title(value["title"], fontsize=15)

        # The axis labels are the figure's before seaborn draws: it labels an axis that has none, and
        # makes every tick to find whether their labels show.
        ax_bottom.set_xlabel(value["feature"], fontsize=12)
        ax_bottom.set_ylabel("Count", fontsize=12)
        # A category's bars stand one per level, under its step of the curve.
        binning = {"discrete": True} if "levels" in value else {"bins": value["bins"]}
        with rectangle_limits(ax_bottom):
            sns.histplot(data=value["uncover_hist"], x="data_", hue="type_", hue_order=value["hue_order"],
                         stat="count", multiple="stack", element="bars", palette="Blues", kde=False,
                         legend=True, ax=ax_bottom, **binning)
        legend = ax_bottom.get_legend()
        if legend is not None:
            legend.set_title("")
        if scaler is not None:
            scale_plot_ticks(ax=ax_bottom, feature=value["feature"], scaler=scaler, axis=0)
        grid_layout_when_drawn(fig, grid)
        show_figure(fig)
        return fig

    @staticmethod
    def plot_perf(diagnose_result, figsize=(8, 6)):
        """Plot reliability diagram.

        Calibration curves of the original and the calibrated probabilities above
        a histogram of the original probabilities.
        """
        value = diagnose_result.value
        fig = new_figure(figsize, axes=False)
        grid = fig.add_gridspec(2, 1, wspace=0.1, hspace=0.1, height_ratios=(2, 1))
        ax_top = fig.add_subplot(grid[0, 0], axes_class=axes_class())
        ax_top.plot([0, 1], [0, 1], linestyle="--", color="grey")
        base, calibrated = shared_texts([value["base_brier_score"], value["calib_brier_score"]])
        ax_top.plot(value["base_curve_x"], value["base_curve_y"], label="Original: Brier-score=" + base)
        ax_top.plot(value["calib_curve_x"], value["calib_curve_y"], label="Calibrated: Brier-score=" + calibrated)
        ax_top.legend()
        ax_top.set_title("Reliability Diagram (Quantile Bins)", fontsize=15)
        ax_top.set_ylabel(_of_class("Observed Frequency", value), fontsize=12)
        ax_top.grid()

        ax_bottom = fig.add_subplot(grid[1, 0], axes_class=axes_class())
        ax_bottom.set_xlabel(_of_class("Mean Predicted Probability", value), fontsize=12)
        ax_bottom.set_ylabel("Count", fontsize=12)
        with rectangle_limits(ax_bottom):
            count_bars(ax_bottom, value["hist_pred"]["data_"], value["bins"])
        grid_layout_when_drawn(fig, grid)
        show_figure(fig)
        return fig

    @staticmethod
    def plot_calibration(diagnose_result, figsize=(8, 6)):
        """Plot calibration result.

        Calibrated against original class-1 probability, one point per sample.
        """
        value = diagnose_result.value
        fig, ax = new_figure(figsize, ticks_when_needed=True)
        ax.scatter(np.ravel(value["pred_initial"]), np.ravel(value["pred_calibrated"]))
        ax.set_title("Isotonic Regression", fontsize=15)
        ax.set_xlabel(_of_class("Original Predicted Probability", value), fontsize=12)
        ax.set_ylabel(_of_class("Calibrated Predicted Probability", value), fontsize=12)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    @staticmethod
    def display_table(diagnose_result):
        """Display metrics table from diagnose result.

        Shows the record as a one-row table with four decimals and returns
        that table, as numbers.
        """
        result = diagnose_result.value
        if result["title"] == "Brier Loss:":
            table = pd.DataFrame([[result["Original"], result["Calibrated"]]],
                                 columns=["Original", "Calibrated"])
        else:
            table = pd.DataFrame([[result["coverage"], result["bandwidth"]]],
                                 columns=["Empirical Coverage", "Average Bandwidth"])
        table = table.astype(float)
        display(table.apply(
            lambda column: pd.Series([format(v, ".4f") for v in column], index=column.index, dtype=object)))
        mark_shown(table)
        return table


class ReliabilityComp:
    """Reliability comparison

    Parameters
    ----------
    estimators : dict
        Model name to fitted model; the dict's order is the comparison order.
    task_type : {"regression", "classification"} or None
        Task type handed to every model's diagnoser.
    alpha : float, default 0.1
        The error rate of split-conformal prediction (regression only).
    depth : int, default 5
        Maximum depth of the quantile tree models (regression only).
    random_state : int, default 0
        Random seed handed to every model's diagnoser.
    """

    def __init__(self, estimators, task_type=None, alpha=0.1, depth=5, random_state=0):
        self.estimators = estimators
        self.task_type = task_type
        self.alpha = alpha
        self.depth = depth
        self.random_state = random_state
        self.reliability_dict = None

    def fit(self, x, y, sample_weight=None, train_idx=None, test_idx=None, feature_names=None,
            target_name=None, feature_types=None):
        """Fit reliability comparison

        ``x``, ``y``, ``sample_weight``, ``train_idx`` and ``test_idx`` are either
        dicts keyed by model name or values shared by every model; only whether
        ``x`` is a dict decides.
        """
        self.reliability_dict = {}
        per_model = isinstance(x, dict)
        for name, estimator in self.estimators.items():
            if per_model:
                data = {"x": x[name], "y": y[name], "train_idx": train_idx[name],
                        "test_idx": test_idx[name],
                        "sample_weight": None if sample_weight is None else sample_weight[name]}
            else:
                data = {"x": x, "y": y, "train_idx": train_idx, "test_idx": test_idx,
                        "sample_weight": sample_weight}
            diagnoser = Reliability(estimator, task_type=self.task_type, alpha=self.alpha, depth=self.depth,
                                    random_state=self.random_state)
            diagnoser.fit(data["x"], data["y"], sample_weight=data["sample_weight"],
                          train_idx=data["train_idx"], test_idx=data["test_idx"],
                          feature_names=of_model(feature_names, name), target_name=target_name,
                          feature_types=of_model(feature_types, name))
            self.reliability_dict[name] = diagnoser

    def compare_perf(self, x, y, bins=20, target="original", sample_weight=None):
        """Get the comparison result of calibrated model prediction

        One reliability-diagram record per model on the same ``x``, ``y``
        (weighed by ``sample_weight``), or on its own where they are dicts
        keyed by model name; ``target`` chooses the original or the
        calibrated curves for the plot.
        """
        output = {name: diagnoser.get_perf(of_model(x, name), of_model(y, name), bins=bins,
                                           sample_weight=of_model(sample_weight, name))
                  for name, diagnoser in self.reliability_dict.items()}
        if target == "original":
            purpose = "compare_original"
        elif target == "calibrated":
            purpose = "compare_calibrated"
        else:
            raise KelvraError("Unsupported value of target.")
        return TestDataResult(key="reliability_perf", value={"purpose": purpose, "bins": bins, "output": output})

    def compare_coverage(self):
        """Get the comparison result of model coverage

        Empirical coverage of every model beside the nominal coverage 1 - alpha;
        regression comparisons only.
        """
        if any(isinstance(d.method, CalibratedClassifier) for d in self.reliability_dict.values()):
            raise KelvraError("Interval coverage is a regression view: a classifier has no prediction intervals.")
        coverage = {name: d.method.avg_coverage for name, d in self.reliability_dict.items()}
        names = list(self.estimators)
        value = {"x": np.array(names), "coverage": [coverage[name] for name in names],
                 "average": 1 - self.alpha}
        return TestDataResult(key="reliability_coverage", value=value)

    def compare_bandwidth(self):
        """Get the comparison result of model bandwidth

        Every model's per-sample widths in one long table (columns "Model" and
        "Bandwidth"), models in comparison order.
        """
        rows = []
        last_method = None
        for name, diagnoser in self.reliability_dict.items():
            last_method = diagnoser.method
            rows.extend((name, w) for w in np.asarray(last_method.width))
        data = pd.DataFrame(rows, columns=["Model", "Bandwidth"])
        if isinstance(last_method, CalibratedClassifier):
            value = {"task_type": "classification", "data": data, "ylabel": "Root(p(1-p))",
                     "title": "Uncertainty Comparison"}
        else:
            value = {"task_type": "regression", "data": data, "ylabel": "Bandwidth",
                     "title": "Bandwidth of Testing Data"}
        return TestDataResult(key="reliability_bandwidth", value=value)

    @staticmethod
    def plot_coverage(compare_result, figsize=(8, 6)):
        """Plot comparison of coverage

        One bar per model and a red dashed line at the nominal coverage.
        """
        value = compare_result.value
        fig, ax = new_figure(figsize)
        ax.bar(value["x"], value["coverage"])
        ax.axhline(value["average"], color="red", linestyle="dashed")
        ax.set_title("Empirical Coverage", fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    @staticmethod
    def plot_bandwidth(compare_result, figsize=(8, 6)):
        """Plot comparison of bandwidth

        Box plots of the per-sample widths, one box per model.
        """
        import seaborn as sns
        value = compare_result.value
        fig, ax = new_figure(figsize)
        with labels_set_after(ax):
            sns.boxplot(x="Model", y="Bandwidth", data=value["data"], width=0.5, ax=ax)
        ax.set_xlabel("", fontsize=12)
        ax.set_ylabel(value["ylabel"], fontsize=12)
        ax.set_title(value["title"], fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    @staticmethod
    def plot_perf(compare_result, figsize=(8, 6)):
        """Plot comparison of calibrated prediction

        One calibration curve per model, of the original or of the calibrated
        probabilities as the record's purpose says; any other purpose gives an
        empty figure that is not shown.
        """
        value = compare_result.value
        fig = new_figure(figsize, axes=False)
        if value["purpose"] == "compare_original":
            keys, suffix, title = ("base_curve_x", "base_curve_y", "base_brier_score"), ": Brier-score=", \
                "Reliability Diagram: Testing Data"
        elif value["purpose"] == "compare_calibrated":
            keys, suffix, title = ("calib_curve_x", "calib_curve_y", "calib_brier_score"), \
                " Calibrated: Brier-score=", "Reliability Diagram (Quantile Bins)"
        else:
            return fig
        ax = fig.add_subplot()
        ax.plot([0, 1], [0, 1], linestyle="--", color="grey")
        # The models' scores share one format in the legend.
        scores = shared_texts([record.value[keys[2]] for record in value["output"].values()])
        for (name, record), score in zip(value["output"].items(), scores):
            curve = record.value
            ax.plot(curve[keys[0]], curve[keys[1]], label=name + suffix + score)
        ax.legend()
        ax.set_title(title, fontsize=15)
        ax.set_xlabel("Mean Predicted Probability", fontsize=12)
        ax.set_ylabel("Observed Frequency", fontsize=12)
        ax.grid()
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


class CalibratedClassifier:
    """Calibrated classifier

    Calibrates the class-1 probability of a fitted binary classifier by isotonic
    regression on the rows given to ``fit``.

    Parameters
    ----------
    estimator : object or None
        The fitted binary classifier to calibrate; None when only its predictions
        are known (``fit`` then wraps them in a ``FakeClassifier``).
    random_state : int, default 0
        Random seed (kept for symmetry with the conformal regressor).

    Notes
    -----
    With given predictions, every call hands its predictions to the classifier
    that serves them, which answers with them from then on. ``predict`` hands over
    labels only, so its calibrated labels follow the probabilities handed over
    last (``evaluate`` hands over both first). One object serves one caller at a
    time.
    """

    def __init__(self, estimator=None, random_state=0):
        self.ini_estimator = estimator
        self.random_state = random_state
        self.estimator = None
        self.width = None
        self.pred_test = None

    def fit(self, x, y, pred=None, pred_proba=None, sample_weight=None, scores=None):
        """Fit calibrated model

        The wrapped classifier is taken as already fitted; all rows calibrate it.
        A calibration part holding one class only calibrates every probability to
        that class, as isotonic regression on such a target does. ``scores``: the
        rows' scores as the calibrated model reads them of the classifier
        (``calibration_scores``), when the caller holds them; the classifier is
        then not asked again, and ``x`` may be None.
        """
        if self.ini_estimator is None:
            self.ini_estimator = FakeClassifier(prediction_proba=pred_proba, prediction=pred)
        elif self._offers_new_pred():
            # A refit keeps the classifier serving given predictions; it must serve
            # this fit's rows, not those it was handed before.
            self.ini_estimator.set_new_pred(prediction_proba=pred_proba, prediction=pred)
        y = np.ravel(y)
        classes = np.unique(y)
        if len(classes) == 0:
            raise KelvraError("No samples to calibrate the classifier on.")
        check_weighed_part(sample_weight, "calibration rows (60 % of the test rows)")
        if len(classes) == 1:
            self.estimator = _OneClassCalibration(self.ini_estimator, classes[0])
            return
        if scores is not None and _FrozenEstimator is not None:
            with limited_threads(len(y)):
                # The isotonic fit sums tied scores' weights in the scores' precision (single for boosted
                # trees): weights in another unit would round otherwise and calibrate otherwise.
                model = calibrated_on_scores(self.ini_estimator, scores, y, unit_weights(sample_weight),
                                             _FrozenEstimator(self.ini_estimator))
            if model is not None:
                self.estimator = model
                return
        # Held scores are read through a stand-in that answers with them; the
        # classifier takes its place once the calibrator is fitted.
        wrapped = self.ini_estimator if scores is None else HeldScores(scores, self.ini_estimator.classes_)
        if _FrozenEstimator is None:  # pragma: no cover - scikit-learn < 1.6
            model = CalibratedClassifierCV(wrapped, cv="prefit", method="isotonic")
        else:
            # One "fold" whose training and calibration rows are all rows: the frozen
            # model is not refitted and each row's score comes from one call on all
            # of x, exactly the prefit calibration.
            rows = np.arange(len(y))
            model = CalibratedClassifierCV(_FrozenEstimator(wrapped), cv=[(rows, rows)], method="isotonic")
        with warnings.catch_warnings():
            # Weights are meant for the calibration only: the model is prefit.
            warnings.filterwarnings("ignore", message=".*does not appear to accept sample_weight.*")
            with limited_threads(len(y)):
                # The isotonic fit sums tied scores' weights in the scores' precision (single for boosted
                # trees): weights in another unit would round otherwise and calibrate otherwise.
                given = x if scores is None else stand_in_rows(len(y))
                model.fit(given, y, sample_weight=unit_weights(sample_weight))
        if scores is not None:
            inner = self.ini_estimator if _FrozenEstimator is None else _FrozenEstimator(self.ini_estimator)
            model.estimator = model.calibrated_classifiers_[0].estimator = inner
        self.estimator = model

    def _offers_new_pred(self):
        try:
            getattr(self.ini_estimator, "set_new_pred")
        except Exception:
            return False
        return True

    def _inner_classifier(self):
        member = self.estimator.calibrated_classifiers_[0]
        if hasattr(member, "estimator"):
            inner = member.estimator
        elif hasattr(member, "base_estimator"):
            inner = member.base_estimator
        else:
            raise KelvraError("Error in calibrated classifier.")
        if _FrozenEstimator is not None and isinstance(inner, _FrozenEstimator):
            inner = inner.estimator
        return inner

    def _hand_over(self, **predictions):
        """Pass given predictions to the classifier inside the calibrated model."""
        if not self._offers_new_pred():
            return
        self._inner_classifier().set_new_pred(**predictions)

    def _on_scores(self, scores):
        """The calibrated model answering for rows whose scores are held, and what it is asked with."""
        reader = (self.estimator if isinstance(self.estimator, _OneClassCalibration)
                  else read_on_scores(self.estimator, scores))
        return reader, stand_in_rows(len(scores))

    def calibrated_of_scores(self, scores):
        """The calibrated class-1 probabilities of rows whose scores are held."""
        reader, rows = self._on_scores(scores)
        return reader.predict_proba(rows)[:, -1]

    def held_answers(self, scores):
        """(calibrated class-1 probability, calibrated label) of rows whose scores are held, from one
        reading of the calibrated model.

        The label is the class of the larger probability, as the calibrated
        model predicts it.
        """
        reader, rows = self._on_scores(scores)
        proba = reader.predict_proba(rows)
        if isinstance(reader, _OneClassCalibration):
            return proba[:, -1], np.ravel(reader.predict(rows))
        return proba[:, -1], np.ravel(reader.classes_[np.argmax(proba, axis=1)])

    def predict_ori(self, x, prediction_proba=None):
        """Predict original prediction

        The wrapped classifier's probability array for ``x``, unchanged.
        """
        if self._offers_new_pred():
            self.ini_estimator.set_new_pred(prediction_proba=prediction_proba)
        return limited_call(self.ini_estimator.predict_proba, x)

    def predict(self, x, prediction=None):
        """Calibrated class labels of the rows of ``x``."""
        self._hand_over(prediction=prediction)
        return np.ravel(limited_call(self.estimator.predict, x))

    def get_calibration(self, x, prediction_proba=None, scores=None, answers=None):
        """Get calibrated prediction

        Original and calibrated class-1 probability of every row of ``x``. With
        ``scores`` held as well, ``prediction_proba`` are the original
        probabilities and the classifier is not asked; ``answers``, those of
        ``held_answers`` for ``scores``, spare reading the calibrated model again.
        """
        if scores is not None:
            calibrated = self.calibrated_of_scores(scores) if answers is None else answers[0]
            return TestDataResult(key="reliability_calibration",
                                  value={"pred_initial": np.asarray(prediction_proba),
                                         "pred_calibrated": calibrated})
        if self._offers_new_pred():
            self._hand_over(prediction_proba=prediction_proba)
            original = self.predict_ori(x, prediction_proba=prediction_proba)[:, -1]
        else:
            original = self.predict_ori(x)[:, -1]
        calibrated = limited_call(self.estimator.predict_proba, x)[:, -1]
        return TestDataResult(key="reliability_calibration",
                              value={"pred_initial": original, "pred_calibrated": calibrated})

    def get_perf(self, x, y, bins=20, prediction_proba=None, scores=None, sample_weight=None, answers=None):
        """Get calibrated result

        Quantile-binned calibration curves and Brier losses of the original and the
        calibrated probabilities, and the original probabilities for a histogram;
        weighed by ``sample_weight`` when given. With ``scores`` held as well,
        ``prediction_proba`` are the original probabilities and the classifier is
        not asked; ``answers``, those of ``held_answers`` for ``scores``, spare
        reading the calibrated model again.
        """
        if scores is not None:
            pred_base = np.asarray(prediction_proba)
            pred = self.calibrated_of_scores(scores) if answers is None else answers[0]
        else:
            self._hand_over(prediction_proba=prediction_proba)
            pred_base = self.predict_ori(x, prediction_proba=prediction_proba)[:, -1]
            pred = limited_call(self.estimator.predict_proba, x)[:, -1]
        y = np.ravel(y)
        plot_y_calib, plot_x_calib = weighted_calibration_curve(y, pred, bins, sample_weight)
        plot_y_base, plot_x_base = weighted_calibration_curve(y, pred_base, bins, sample_weight)
        pred_plot = pd.DataFrame(pred_base, columns=["data_"])
        ori_brier_loss = np.round(brier_loss(y, pred_base, sample_weight=sample_weight), 6)
        calibrated_brier_loss = np.round(brier_loss(y, pred, sample_weight=sample_weight), 6)
        value = {
            "purpose": "diagnose",
            "calib_curve_x": plot_x_calib,
            "calib_curve_y": plot_y_calib,
            "calib_brier_score": calibrated_brier_loss,
            "base_curve_x": plot_x_base,
            "base_curve_y": plot_y_base,
            "base_brier_score": ori_brier_loss,
            "hist_pred": pred_plot,
            "bins": np.linspace(0, 1, bins + 1),
        }
        return TestDataResult(key="reliability_performance", value=value)

    def evaluate_interval_width(self, x, prediction_proba=None):
        """Predict bandwidth of the model

        sqrt(p(1 - p)) of the calibrated class-1 probability p of every row.
        """
        self._hand_over(prediction_proba=prediction_proba)
        p = limited_call(self.estimator.predict_proba, x)[:, -1]
        return np.sqrt((1 - p) * p)

    def evaluate(self, x, y, pred=None, pred_proba=None, sample_weight=None, scores=None, answers=None):
        """Calculate coverage and bandwidth

        Stores the widths and the calibrated labels of the rows of ``x``; ``y`` and
        ``sample_weight`` are not used (the widths are weighed where they are summed).
        With ``scores`` held the classifier is not asked; ``answers``, those of
        ``held_answers`` for ``scores``, spare reading the calibrated model again.
        """
        if scores is not None:
            p, self.pred_test = self.held_answers(scores) if answers is None else answers
            self.width = np.sqrt((1 - p) * p)
            return
        self._hand_over(prediction_proba=pred_proba, prediction=pred)
        self.width = self.evaluate_interval_width(x=x, prediction_proba=pred_proba)
        self.pred_test = self.predict(x=x, prediction=pred)


class ResidualConformalRegressor:
    """Residual conformal regressor

    Split-conformal prediction intervals around a regressor's predictions, from two
    quantile models of the residual and one conformal correction.

    Parameters
    ----------
    alpha : float, default 0.05
        The error rate in Split Conformal Prediction (target coverage 1 - alpha).
    depth : int, default 5
        Max depth of quantile tree model.
    random_state : int, default 0
        Random seed.
    categorical : list of int, default ()
        Positions of the categorical columns: each quantile model reads a level
        as that quantile of the residual over the level's rows, so that it
        splits the levels in that order, whatever their labels.
    """

    def __init__(self, alpha=0.05, depth=5, random_state=0, categorical=()):
        self.alpha = alpha
        self.depth = depth
        self.random_state = random_state
        self.categorical = list(categorical)
        self.level_orders = None
        self.params_dict = {"max_depth": depth, "random_state": random_state}
        self.coverage = None
        self.avg_coverage = None
        self.width = None
        self.uncover = None
        self.pred_test = None
        self.quantile_model = None
        self.calibrated_q = None
        self._kept_as = None

    def fit(self, x, y, pred, pred_proba=None, sample_weight=None):
        """Fit residual conformal regressor

        Quantile models of the residual are trained on 67 % of the rows; the
        conformal correction is a quantile of the conformity scores of the other
        33 %. Sample weights weigh the quantile models' training and that quantile.
        """
        check_quantile_levels(self.alpha)
        x = np.asarray(x)
        y = np.ravel(y)
        pred = np.asarray(pred)
        quantile_train_idx, calib_idx = train_test_split(np.arange(x.shape[0]), test_size=0.33,
                                                         random_state=self.random_state)
        quantile_train_x = x[quantile_train_idx]
        pred_train = np.ravel(pred[quantile_train_idx])
        quantile_train_y = y[quantile_train_idx]
        quantile_train_sample_weight = (None if sample_weight is None
                                        else unit_weights(np.asarray(sample_weight)[quantile_train_idx]))
        calib_x = x[calib_idx]
        pred_calib = np.ravel(pred[calib_idx])
        calib_y = y[calib_idx]
        calib_weight = None if sample_weight is None else np.asarray(sample_weight, dtype=float)[calib_idx]
        check_weighed_part(quantile_train_sample_weight, "rows that fit the interval models (67 % of the calibration "
                                                         "rows)")
        check_weighed_part(calib_weight, "rows of the conformal correction (33 % of the calibration rows)")

        residual_train = np.ravel(quantile_train_y) - pred_train
        residual_calib = calib_y - pred_calib
        # The fit reads these arrays and settings only (and the learner scikit-learn offers): a study of the
        # same ones reads the models fitted before.
        import sklearn.ensemble
        learner = getattr(sklearn.ensemble, "HistGradientBoostingRegressor", None)
        key = input_digest(quantile_train_x, residual_train, quantile_train_sample_weight, calib_x, residual_calib,
                           calib_weight, self.alpha, self.depth, self.random_state, tuple(self.categorical), learner)
        models, orders, self.calibrated_q = held_fit(key, lambda: self._fitted(
            quantile_train_x, residual_train, quantile_train_sample_weight, calib_x, residual_calib, calib_weight))
        self.quantile_model, self.level_orders = list(models), list(orders)
        # The kept fit's answers are kept with it: the models it was kept for, and no others, give them.
        self._kept_as = None if key is None else (key, tuple(models), tuple(orders))

    def _fitted(self, quantile_train_x, residual_train, quantile_train_sample_weight, calib_x, residual_calib,
                calib_weight):
        """(the two quantile models, their level orders, the conformal correction) of these rows."""
        quantiles = [self.alpha / 2, 1 - self.alpha / 2]
        calib, quantile_model, level_orders = [], [], []
        for level in quantiles:
            order = LevelOrder(self.categorical, quantile=level).fit(quantile_train_x, residual_train,
                                                                     quantile_train_sample_weight)
            level_orders.append(order)
            try:
                from sklearn.ensemble import HistGradientBoostingRegressor
                model = HistGradientBoostingRegressor(**self.params_dict, loss="quantile", quantile=level)
            except Exception:
                model = GradientBoostingRegressor(**self.params_dict, loss="quantile", alpha=level)
            # On a few thousand rows OpenMP threads only cost: on a busy machine
            # their spin-waits made a fit of 300 rows take a minute.
            with limited_threads(len(residual_train)):
                model.fit(order.transform(quantile_train_x), residual_train,
                          sample_weight=quantile_train_sample_weight)
            quantile_model.append(model)
            with limited_threads(len(calib_x)):
                calib.append(model.predict(order.transform(calib_x)))

        scores = np.max(np.concatenate([(residual_calib - calib[1]).reshape(-1, 1),
                                        (calib[0] - residual_calib).reshape(-1, 1)], axis=1), axis=1)
        if calib_weight is not None:
            # A row of weight 0 is left out of the correction as of every weighted number.
            scores, calib_weight = scores[calib_weight > 0], calib_weight[calib_weight > 0]
        n_cal = len(scores)
        quantile_ratio = (1 - self.alpha) * (n_cal + 1) / n_cal
        if not quantile_ratio < 1:
            quantile_ratio = 1
        if not quantile_ratio > 0:
            quantile_ratio = 0
        return quantile_model, level_orders, weighted_quantile(scores, quantile_ratio, calib_weight)

    def _offsets(self, x):
        if self.quantile_model is None or self.calibrated_q is None:
            raise KelvraError("The conformal regressor is not fitted yet.")
        x = np.asarray(x)
        orders = self.level_orders or [None, None]

        def predicted():
            with limited_threads(len(x)):
                return tuple(np.ravel(model.predict(x if order is None else order.transform(x))).astype(float)
                             for model, order in zip(self.quantile_model, orders))
        # Every study of a kept fit asks about its evaluation rows again: the offsets are read back.
        kept = getattr(self, "_kept_as", None)
        fit_key = None
        if kept is not None and _same_objects(kept[1], self.quantile_model) and _same_objects(kept[2], orders):
            fit_key = kept[0]
        return held_answers(fit_key, x, predicted)

    def _evaluate(self, x, y, pred):
        lower_offset, upper_offset = self._offsets(x)
        return _engine.evaluate_intervals(np.ravel(pred), lower_offset, upper_offset,
                                          float(self.calibrated_q), np.ravel(y))

    def predict(self, x, pred):
        """Predict upper and lower bound of the model

        Returns (lower bounds, ``pred`` itself, upper bounds); the bounds are not
        reordered when the quantile models cross.
        """
        lower_offset, upper_offset = self._offsets(x)
        lower, upper, _ = _engine.interval_bounds(np.ravel(pred), lower_offset, upper_offset,
                                                  float(self.calibrated_q))
        return lower, pred, upper

    def evaluate_coverage(self, x, y, pred):
        """Predict coverage of the model

        True where the target lies within its interval, bounds included.
        """
        return self._evaluate(x, y, pred)["covered"]

    def evaluate_interval_width(self, x, pred):
        """Predict bandwidth of the model

        |upper - lower| of every row; it does not depend on ``pred``.
        """
        lower_offset, upper_offset = self._offsets(x)
        return _engine.interval_bounds(np.ravel(pred), lower_offset, upper_offset,
                                       float(self.calibrated_q))[2]

    def evaluate_uncovered_spot(self, x, y, pred):
        """Get uncovered sample index

        Ascending positions whose target lies on or beyond a bound; a target on a
        bound counts as covered and is listed here as well.
        """
        return self._evaluate(x, y, pred)["uncover"]

    def evaluate(self, x, y, pred, pred_proba=None, sample_weight=None):
        """Get reliability result

        Sets ``coverage``, ``avg_coverage``, ``width``, ``uncover`` and
        ``pred_test`` for the rows of ``x``; ``avg_coverage`` weighs the rows by
        ``sample_weight`` when given (every row counts the same otherwise).
        """
        result = self._evaluate(x, y, pred)
        n_rows = len(np.ravel(y))
        self.coverage = result["covered"]
        if sample_weight is not None and n_rows:
            self.avg_coverage = float(np.average(np.asarray(result["covered"], dtype=float), weights=sample_weight))
        else:
            self.avg_coverage = result["n_covered"] / n_rows if n_rows else float("nan")
        self.width = result["width"]
        self.uncover = result["uncover"]
        self.pred_test = pred


def _same_objects(these, those):
    """Whether two sequences hold the very same objects, in order."""
    return len(these) == len(those) and all(a is b for a, b in zip(these, those))


class _OneClassCalibration:
    """The isotonic calibration of a one-class target: that class, whatever the score.

    Offers what the calibrated classifier reads of scikit-learn's calibrated model
    (``calibrated_classifiers_[0].estimator``, ``predict_proba``, ``predict``).
    """

    class _Member:
        def __init__(self, estimator):
            self.estimator = estimator

    def __init__(self, estimator, label):
        self.calibrated_classifiers_ = [self._Member(estimator)]
        self.classes_ = np.array([0, 1])
        self.label = label
        self._proba = 1.0 if label == 1 else 0.0

    def predict_proba(self, x):
        p = np.full(len(x), self._proba)
        return np.column_stack([1 - p, p])

    def predict(self, x):
        return np.full(len(x), self.label)
