"""Overfit test: the regions of one or two features where the test score falls behind the train score.

- ``BaseDetector``: settings, metric, the box operations (index, rule record,
  overfit test) and ``fit``, which re-measures every candidate region on both
  parts and returns the overfit-region table (largest gap first);
- ``HistogramDetector``: bins cut on the test values of one feature (or of the
  first, with the second binned inside each bin), neighbouring overfit bins
  merged into regions of at least ``min_samples`` test rows;
- ``OverFit``: the diagnoser of one model: fit, result and plot records, the
  test samples in the overfit regions, their distance and distribution shift,
  the figure;
- ``OverFitComp``: the gap of several models along one feature.

The gap of a box is its test score minus its train score; a box lacking train
or test rows has none (NaN in its rule record, read as 0 by the search, so
never overfit by itself). A box is overfit when
``score_sign * gap <= score_sign * threshold_value``, with
``threshold_value = (threshold - 1) * train score`` (the threshold being
inverted for a higher-is-better metric, where 0 is read as the limit of small
thresholds); this assumes a non-negative score.

The searches run on the native engine (``kelvra._core.slicing``), which
reproduces the numpy procedure of ``_fit1d``/``_fit2d`` exactly; a metric given
as a scoring configuration runs those methods in Python. Pass a metric
explicitly: None selects the scoring default ("MSE") whatever the task.
"""

import scipy
import scipy.stats
import numpy as np
import pandas as pd
from copy import copy

from .base import BaseDiagnoser
from .utils import get_scoring_metric, calculate_distance
from ..utils import TestDataResult
from ..utils.figures import grid_layout_when_drawn, labels_set_after, new_figure, show_figure
from ..data.model_cache import rows_of
from ..utils.bin_edges import snap_edges
from ..plots import scale_plot_ticks
from ..exceptions import KelvraWarning, KelvraInfo, KelvraError  # noqa: F401  (KelvraWarning: shared vocabulary)
from . import _slicing, _region_figures
from ._model_features import of_model
from ._undefined_scores import rows_reason

__all__ = ["BaseDetector", "HistogramDetector", "OverFit", "OverFitComp"]

_NO_REGION = "No overfit regions detected."
# Points of each model's gap curve in the comparison.
_CURVE_POINTS = 1000


class BaseDetector:
    """Base Overfit Detector class for analyzing 1D or 2D numerical features."""

    # The searches use the native engine when it can score the metric; tests
    # switch it off to run the numpy procedure itself.
    _use_native = True

    def __init__(self, estimator=None, slice_features=None, task_type=None, threshold=1.2, min_samples=30, bins=10,
                 metric=None):
        self.estimator = estimator
        self.slice_features = slice_features
        self.task_type = task_type
        self.min_samples = min_samples
        self.bins = bins
        self.metric = metric
        self.score_name, self.score_sign, self.scoring_func, self.needs_proba, _ = get_scoring_metric(
            self.metric, average=True)
        self.threshold = _slicing.threshold_factor(threshold, self.score_sign)
        self.detected_region_stats = None

    def get_index(self, x, lb1, ub1, lb2=None, ub2=None, right=False):
        """Positions of the values of ``x`` inside the box (the same index as the weak-spot slicers')."""
        return _slicing.box_index(self.fidx, x, lb1, ub1, lb2, ub2, right)

    def _score_diff(self, train_xx, test_xx, train_yy, test_yy, train_pred, test_pred, lb1, ub1, lb2, ub2, right,
                    train_sample_weight, test_sample_weight):
        train_idx = self.get_index(train_xx, lb1, ub1, lb2, ub2, right)
        test_idx = self.get_index(test_xx, lb1, ub1, lb2, ub2, right)
        # A box lacking train or test rows has no gap; the search reads it as 0
        # (never overfit by itself), its rule record as undefined (NaN).
        score_diff = 0
        if _slicing.weightless(train_sample_weight, train_idx) or _slicing.weightless(test_sample_weight, test_idx):
            score_diff = np.nan
        elif len(train_idx) > 0 and len(test_idx) > 0:
            avg_test_score = self.scoring_func(test_yy[test_idx], test_pred[test_idx],
                                               sample_weight=_slicing.positive_weights(test_sample_weight, test_idx))
            avg_train_score = self.scoring_func(
                train_yy[train_idx], train_pred[train_idx],
                sample_weight=_slicing.positive_weights(train_sample_weight, train_idx))
            score_diff = avg_test_score - avg_train_score
        return score_diff, test_idx, len(train_idx) > 0 and len(test_idx) > 0

    def get_rule_list(self, train_xx, test_xx, train_yy, test_yy, train_pred, test_pred, lb1, ub1, lb2=None,
                      ub2=None, right=False, train_sample_weight=None, test_sample_weight=None):
        """One rule record: the box, its test-minus-train score difference (NaN without train or test rows)
        and its test rows."""
        score_diff, test_idx, both = self._score_diff(train_xx, test_xx, train_yy, test_yy, train_pred, test_pred,
                                                      lb1, ub1, lb2, ub2, right, train_sample_weight,
                                                      test_sample_weight)
        return _slicing.rule_record(self.fidx, lb1, ub1, lb2, ub2, score_diff if both else np.nan, len(test_idx))

    def evaluate_slice(self, train_xx, test_xx, train_yy, test_yy, train_pred, test_pred, lb1, ub1, lb2=None,
                       ub2=None, right=False, train_sample_weight=None, test_sample_weight=None):
        """[box] when the box holds test rows and its gap passes the threshold, else []."""
        score_diff, test_idx, _ = self._score_diff(train_xx, test_xx, train_yy, test_yy, train_pred, test_pred,
                                                   lb1, ub1, lb2, ub2, right, train_sample_weight,
                                                   test_sample_weight)
        if len(test_idx) == 0:
            return []
        if self.score_sign * score_diff <= self.score_sign * self.threshold_value:
            return _slicing.box_record(self.fidx, lb1, ub1, lb2, ub2)
        return []

    def fit(self, train_x, train_y, test_x, test_y, train_pred=None, test_pred=None, feature_names=None,
            train_sample_weight=None, test_sample_weight=None):
        """Search the overfit regions, re-measure each on both parts and return the overfit-region table.

        Returns None when no region passes.
        """
        kept = []
        self.detected_region_stats = []
        self.feature_names = feature_names
        _slicing.require_predictions(train_pred, test_pred, self.needs_proba, self.score_name)
        for values, what in ((train_y, "training targets"), (test_y, "test targets"),
                             (train_pred, "training predictions"), (test_pred, "test predictions")):
            _slicing.require_finite(values, what)
        _slicing.require_finite_slices(self.slice_features, feature_names, ((train_x, "training"), (test_x, "test")))
        self._fit(train_x, train_y, train_pred, test_x, test_y, test_pred, train_sample_weight=train_sample_weight,
                  test_sample_weight=test_sample_weight)
        if len(self.detected_region) > 0:
            kept = self._measure(train_x, train_y, test_x, test_y, train_pred, test_pred, train_sample_weight,
                                 test_sample_weight)
        if len(kept) == 0:
            return None
        self.detected_region_stats = sorted(kept, key=_slicing.gap_key)
        return self._table(self.detected_region_stats)

    def _measure(self, train_x, train_y, test_x, test_y, train_pred, test_pred, train_w, test_w):
        """Keep the candidate regions whose gap, measured over the whole region, passes the threshold."""
        fidx = self.fidx if len(self.fidx) == 1 else self.fidx[:2]
        regions = self.detected_region
        closed1, closed2 = _slicing.region_closure(regions, test_x, fidx)  # the bins were cut on the test rows
        test_rows = _slicing.region_rows(regions, test_x, fidx, closed1, closed2)
        train_rows = _slicing.region_rows(regions, train_x, fidx, closed1, closed2)
        test_scores = self._region_scores(test_rows, test_y, test_pred, test_w)
        train_scores = self._region_scores(train_rows, train_y, train_pred, train_w)
        key = self.score_name
        kept = []
        for r, region in enumerate(regions):
            if len(test_rows[r]) == 0:
                continue  # cannot come from the search, which keeps only boxes with test rows
            record = copy(region)
            record["#Train"] = len(train_rows[r])
            record["#Test"] = len(test_rows[r])
            record["test_" + key + " All"] = test_scores[r]
            record["test_" + key] = test_scores[r]
            if len(train_rows[r]) > 0:
                record["train_" + key + " All"] = train_scores[r]
                record["train_" + key] = train_scores[r]
            else:
                record["train_" + key] = np.nan
            gap = record["test_" + key] - record["train_" + key]
            if self.score_sign * gap <= self.score_sign * self.threshold_value:
                record["Gap"] = gap
                kept.append(record)
        return kept

    def _region_scores(self, rows, y, pred, w):
        native = _slicing.native_metric(self.metric, self.score_name)
        y, pred = np.ravel(y), np.ravel(pred)
        if native is not None and self._use_native:
            return [np.float64(s) for s in _slicing.score_rows(rows, y=y, pred=pred, sample_weight=w,
                                                               metric=native)]
        return [self.scoring_func(y[idx], pred[idx], sample_weight=_slicing.positive_weights(w, idx))
                if len(idx) and not _slicing.weightless(w, idx) else np.nan for idx in rows]

    def _table(self, stats):
        return _slicing.region_table(stats, self.feature_names, self.fidx, self.score_name)


class HistogramDetector(BaseDetector):
    """Histogram based overfit and underfit detector for analyzing 1D or 2D features."""

    def __init__(self, estimator=None, slice_features=None, task_type=None, threshold=1.2, min_samples=30, bins=10,
                 metric=None):
        super().__init__(estimator=estimator, slice_features=slice_features, task_type=task_type,
                         threshold=threshold, min_samples=min_samples, bins=bins, metric=metric)

    def _fit1d(self, train_xx, test_xx, train_yy, test_yy, train_pred, test_pred, lb1=None, ub1=None, lb2=None,
               ub2=None, train_sample_weight=None, test_sample_weight=None):
        """Bin the test values of one feature, keep the overfit bins and merge runs of them."""
        rule_list, detected_region = [], []
        lbold, ubold = test_xx.min(), test_xx.max()
        uni_vals = np.unique(test_xx)
        n_bins = min(len(uni_vals), self.bins)
        _, bins1d = np.histogram(test_xx, bins=n_bins, density=False)
        bins1d = snap_edges(bins1d, uni_vals)
        two = len(self.fidx) != 1
        weights = {"train_sample_weight": train_sample_weight, "test_sample_weight": test_sample_weight}
        data = (train_xx, test_xx, train_yy, test_yy, train_pred, test_pred)
        for i in range(n_bins):
            lower, upper = bins1d[i], bins1d[i + 1]
            if two:
                lb2, ub2 = lower, upper
            else:
                lb1, ub1 = lower, upper
            rule_list.extend(self.get_rule_list(*data, lb1, ub1, lb2, ub2, right=(ubold == upper), **weights))
            detected_region.extend(self.evaluate_slice(*data, lb1, ub1, lb2, ub2, right=(ubold == upper), **weights))
        if len(detected_region) == 0:
            return detected_region, rule_list, bins1d

        matrix = pd.DataFrame(detected_region).values
        pairs = matrix[:, :2] if lb2 is None else matrix[:, 2:4]
        intervals = [list(pair) for pair in pairs.tolist()]
        sorted_intervals = sorted(intervals, key=lambda pair: pair[0])
        merged_detected_region = [sorted_intervals[0]]
        for lb, ub in sorted_intervals[1:]:
            if lb <= merged_detected_region[-1][1]:
                merged_detected_region[-1] = [merged_detected_region[-1][0], max(merged_detected_region[-1][1], ub)]
            else:
                merged_detected_region.append([lb, ub])

        detected_region = []
        for lo, hi in merged_detected_region:
            if lb2 is None:
                count = len(self.get_index(test_xx, lo, hi, None, ub2, right=(ubold == hi)))
            else:
                count = len(self.get_index(test_xx, lb1, ub1, lo, hi, right=(ubold == hi)))
            if self.min_samples <= count:
                if lb2 is None:
                    detected_region.append({"lb1": max(lo, lbold), "ub1": min(hi, ubold)})
                else:
                    detected_region.append({"lb1": lb1, "ub1": ub1, "lb2": max(lo, lbold), "ub2": min(hi, ubold)})

        def rescore(lo, hi):
            if lb2 is None:
                rule = self.get_rule_list(*data, lo, hi, lb2, ub2, right=(ubold == hi), **weights)[0]
                splits = {"f0": {"lb": lo, "ub": hi}}
            else:
                rule = self.get_rule_list(*data, lb1, ub1, lo, hi, right=(ubold == hi), **weights)[0]
                splits = {"f0": {"lb": lb1, "ub": ub1}, "f1": {"lb": lo, "ub": hi}}
            return {"splits": splits, "values": rule["values"], "counts": rule["counts"]}

        merged_rule_list = _slicing.merge_rules(rule_list, detected_region, lb2 is not None, rescore)
        return detected_region, merged_rule_list, bins1d

    def _fit2d(self, train_xx, test_xx, train_yy, test_yy, train_pred, test_pred, train_sample_weight=None,
               test_sample_weight=None):
        """Bin the first feature on the test values; run the one-feature search inside each bin."""
        detected_region, rule_list_all = [], []
        self.bin_stats = []
        uni_vals = np.unique(test_xx[:, 0])
        n_bins = min(len(uni_vals), self.bins)
        _, bins1d = np.histogram(test_xx[:, 0], bins=n_bins, density=False)
        bins1d = snap_edges(bins1d, uni_vals)
        train_idx = np.digitize(train_xx[:, 0], bins1d[1:-1], right=False)
        test_idx = np.digitize(test_xx[:, 0], bins1d[1:-1], right=False)
        xmin, xmax = test_xx[:, 0].min(), test_xx[:, 0].max()
        for i in range(n_bins):
            trainloc = np.where(train_idx == i)[0]
            testloc = np.where(test_idx == i)[0]
            lb1, ub1 = max(xmin, bins1d[i]), min(xmax, bins1d[i + 1])
            if len(testloc) == 0:
                self.bin_stats.append({"lb1": lb1, "ub1": ub1, "lb2": np.nan, "ub2": np.nan, "support": 0})
                continue
            values = test_xx[testloc, 1]
            self.bin_stats.append({"lb1": lb1, "ub1": ub1, "lb2": values.min(), "ub2": values.max(),
                                   "support": len(testloc)})
            regions, rule_list, _ = self._fit1d(
                train_xx[trainloc, 1], values, train_yy[trainloc], test_yy[testloc], train_pred[trainloc],
                test_pred[testloc], lb1=lb1, ub1=ub1,
                train_sample_weight=None if train_sample_weight is None else train_sample_weight[trainloc],
                test_sample_weight=None if test_sample_weight is None else test_sample_weight[testloc])
            rule_list_all.extend(rule_list)
            for item in regions:
                lb_quantile = scipy.stats.percentileofscore(values, item["lb2"], kind="strict")
                kind = "weak" if values.max() == item["ub2"] else "strict"
                ub_quantile = scipy.stats.percentileofscore(values, item["ub2"], kind=kind)
                item["lb2q"] = lb_quantile
                item["ub2q"] = ub_quantile
                detected_region.append(item)
        return detected_region, rule_list_all, bins1d

    def _fit(self, train_x, train_y, train_pred, test_x, test_y, test_pred, train_sample_weight=None,
             test_sample_weight=None):
        self.x = test_x
        self.y = test_y
        train_score = self.scoring_func(np.ravel(train_y), np.ravel(train_pred),
                                        sample_weight=_slicing.positive_weights(train_sample_weight))
        self.threshold_value = _slicing.scaled(self.threshold - 1, train_score)
        self.fidx = _slicing.slice_positions(self.slice_features, self.feature_names)
        self.detected_region = []
        native = _slicing.native_metric(self.metric, self.score_name) if self._use_native else None
        weights = {"train_sample_weight": train_sample_weight, "test_sample_weight": test_sample_weight}
        f = self.fidx[0]
        if native is not None:
            two = len(self.fidx) > 1
            result = self._search_native(train_x[:, f], test_x[:, f], train_x[:, self.fidx[1]] if two else None,
                                         test_x[:, self.fidx[1]] if two else None, train_y, test_y, train_pred,
                                         test_pred, train_sample_weight, test_sample_weight, native)
        elif len(self.fidx) == 1:
            result = self._fit1d(train_x[:, f], test_x[:, f], train_y, test_y, train_pred, test_pred, **weights)
        else:
            columns = [self.fidx[0], self.fidx[1]]
            result = self._fit2d(train_x[:, columns], test_x[:, columns], train_y, test_y, train_pred, test_pred,
                                 **weights)
        self.detected_region, self.rule_list, self.bins1d = result
        if np.isnan(train_score):
            # The threshold is a multiple of the training score: no gap can pass it. Said after the search,
            # which refuses rows its metric cannot read (a label other than 0 and 1) in their own words.
            reason = rows_reason(self.score_name, train_y, _slicing.positive_weights(train_sample_weight))
            raise KelvraError(f"{self.score_name} is undefined on the training rows: {reason}; the overfit "
                              "threshold is a multiple of it.")

    def _search_native(self, train_c0, test_c0, train_c1, test_c1, train_y, test_y, train_pred, test_pred,
                       train_w, test_w, native):
        if test_c1 is not None:
            self.bin_stats = []
        regions, rules, edges, bin_stats = _slicing.overfit_search(
            train_c0, test_c0, train_c1, test_c1, train_y, test_y, train_pred, test_pred, train_w, test_w,
            bins=self.bins, min_samples=self.min_samples, score_sign=self.score_sign,
            threshold_value=self.threshold_value, metric=native)
        if test_c1 is not None:
            self.bin_stats = bin_stats
        return regions, rules, edges


class OverFit(BaseDiagnoser):
    """Overfit Test.

    Parameters
    ----------
    estimator : fitted model
    slice_features : list of one or two feature names
    task_type : "regression", "classification" or None
    threshold : float, default 1.2
        Ratio from which the detector derives its gap threshold.
    method : "histogram" (the only method)
    bins : int, default 10
    min_samples : int, default 20
        Least number of test rows of a reported region.
    metric : metric name, scoring configuration or None (the scoring default)
    random_state : int, default 0
    """

    def __init__(self, estimator, slice_features, task_type=None, threshold=1.2, method="histogram", bins=10,
                 min_samples=20, metric=None, random_state=0):
        super().__init__(estimator, task_type, random_state)
        self.slice_features = slice_features
        self.threshold = threshold
        self.method = method
        self.bins = bins
        self.min_samples = min_samples
        self.metric = metric
        self.diag = None
        self.output = None

    def weightless_bins(self):
        """How many searched bins hold, in the training or the test rows, only rows of weight 0."""
        return sum(1 for parts in self.weightless_rules() if parts)

    def weightless_rules(self):
        """Per rule of the search (``rule_list``), the parts ("train", "test") whose rows there all weigh 0."""
        if self.diag is None or not hasattr(self.diag, "fidx"):
            raise KelvraError("Fit the overfit test first.")
        weights = self.sample_weight
        names = ("train", "test")
        parts = [(rows_of(self.x, idx), None if weights is None else weights[idx])
                 for idx in (self.train_idx, self.test_idx)]
        # The bins were cut on the test rows (the detector's x): their upper bounds close on those rows.
        held = _slicing.weightless_parts(getattr(self.diag, "rule_list", []), self.diag.fidx, parts, self.diag.x)
        return [tuple(names[p] for p in positions) for positions in held]

    def fit(self, x, y, train_idx, test_idx, prediction=None, prediction_proba=None, sample_weight=None,
            feature_names=None, feature_types=None, target_name=None, predict_name=None):
        """Fit overfit test"""
        super().fit(x, y, prediction, prediction_proba, train_idx, test_idx, sample_weight, feature_names,
                    feature_types, target_name, predict_name)
        if self.method != "histogram":
            raise KelvraError("overfit method should be histogram.")
        self.diag = HistogramDetector(estimator=self.estimator, slice_features=self.slice_features,
                                      task_type=self.task_type, threshold=self.threshold, bins=self.bins,
                                      min_samples=self.min_samples, metric=self.metric)
        if self.train_idx is None or self.test_idx is None:
            raise KelvraError("The overfit test needs both train_idx and test_idx.")
        weights = self.sample_weight
        source = self.pred_proba if self.diag.needs_proba else self.pred
        self.output = self.diag.fit(
            train_x=rows_of(self.x, self.train_idx), train_y=self.y[self.train_idx],
            test_x=rows_of(self.x, self.test_idx), test_y=self.y[self.test_idx],
            train_pred=None if source is None else source[self.train_idx],
            test_pred=None if source is None else source[self.test_idx],
            train_sample_weight=None if weights is None else weights[self.train_idx],
            test_sample_weight=None if weights is None else weights[self.test_idx],
            feature_names=self.feature_names,
        )

    def _fitted_detector(self):
        if self.diag is None:
            raise KelvraError("Fit the overfit test first.")
        return self.diag

    def get_result(self):
        """Get overfit result data"""
        return TestDataResult(key="overfit_data", value={"data": self.output,
                                                         "threshold_value": self.diag.threshold_value})

    def get_target_idx(self):
        """Positions, within the test rows, of the samples inside the overfit regions, region by region.

        A region holds the rows its "#Test" counts: the upper bound of the first
        feature is inclusive where it is the largest test value, that of the
        second where it is the largest among the test rows inside the first interval.
        """
        diag = self._fitted_detector()
        regions = diag.detected_region_stats or []
        if len(regions) == 0:
            raise KelvraInfo(_NO_REGION)
        x = diag.x
        fidx = diag.fidx if len(diag.fidx) == 1 else diag.fidx[:2]
        closed1, closed2 = _slicing.region_closure(regions, x, fidx)
        return np.concatenate(_slicing.region_rows(regions, x, fidx, closed1, closed2)).astype(int)

    def _test_samples(self):
        return self.x if self.test_idx is None else rows_of(self.x, self.test_idx)

    def get_distance(self, psi_buckets="uniform", distance_metric="PSI", compare_to="remaining"):
        """Get distance result between samples in and out the overfit regions."""
        target_idx = self.get_target_idx()
        data = self._test_samples()
        reference, _, title = _slicing.shift_reference(data, target_idx, compare_to, "Overfit")
        names, distances = _slicing.distance_ranking(calculate_distance, data, reference, target_idx,
                                                     self.feature_names, psi_buckets, distance_metric,
                                                     self.feature_types)
        return TestDataResult(key="overfit_shift", value={
            "purpose": "diagnose",
            "distance_metric": distance_metric,
            "title": title,
            "x": names,
            "y": distances,
        })

    def get_shift(self, show_feature=None, compare_to="remaining"):
        """Get distribution shift between samples in and out the overfit regions."""
        if show_feature is None:
            show_feature = self.feature_names[0]
        feature_type = _slicing.shown_feature_type(self.feature_names, self.feature_types, show_feature)
        target_idx = self.get_target_idx()
        data = self._test_samples()
        reference, label, title = _slicing.shift_reference(data, target_idx, compare_to, "Overfit")
        table = _slicing.shift_table(reference, data[target_idx], self.feature_names, label, "Overfit Regions",
                                     drop_empty=True)
        return TestDataResult(key="overfit_shift", value={
            "show_feature": show_feature,
            **_slicing.settings_record(self),
            "title": title,
            "feature_type": feature_type,
            "data": table,
        })

    def get_marginal(self):
        """Get overfit plot data"""
        diag = self.diag
        return TestDataResult(key="overfit_plot", value={
            **_slicing.settings_record(self, with_threshold=False),
            "detected_region_stats": diag.detected_region_stats,
            "fidx": diag.fidx,
            "rule_list": diag.rule_list,
            "x": diag.x,
            "y": diag.y,
            "threshold_value": diag.threshold_value,
            "score_name": diag.score_name,
            "_sign": diag.score_sign,
            "feature_names": self.feature_names,
        })

    @staticmethod
    def plot_marginal(diagnose_result, grid=1000, scaler=None, figsize=(6, 6)):
        """Plot marginal overfit result"""
        value = diagnose_result.value
        if len(value["detected_region_stats"]) == 0:
            raise KelvraInfo(_NO_REGION)
        fig = new_figure(figsize, axes=False)
        if len(value["fidx"]) == 1:
            _plot_one_feature(fig, value, grid, scaler)
        else:
            _plot_two_features(fig, value, grid, scaler)
        return fig


class OverFitComp:
    """Detect overfit regions based on 1D or 2D features among models.

    Parameters
    ----------
    estimators : dict of model name to fitted model
    slice_feature : the feature along which the models' gaps are compared
    task_type : kept for the caller; the per-model tests settle their own
    method : "histogram"
    bins : int, default 10
    min_samples : int, default 20
    metric : metric name, scoring configuration or None
    """

    def __init__(self, estimators, slice_feature, task_type=None, method="histogram", bins=10, min_samples=20,
                 metric=None):
        self.estimators = estimators
        self.slice_feature = slice_feature
        self.task_type = task_type
        self.method = method
        self.bins = bins
        self.min_samples = min_samples
        self.metric = metric
        self.overfit_dict = None

    def fit(self, x, y, sample_weight=None, train_idx=None, test_idx=None, feature_names=None, target_name=None,
            feature_types=None):
        """Fit one overfit test per model on the slice feature."""
        self.overfit_dict = {}
        per_model = isinstance(x, dict)
        for name, model in self.estimators.items():
            if per_model:
                data_x, data_y = x[name], y[name]
                weights = None if sample_weight is None else sample_weight[name]
                train = None if train_idx is None else train_idx[name]
                test = None if test_idx is None else test_idx[name]
            else:
                data_x, data_y, weights, train, test = x, y, sample_weight, train_idx, test_idx
            diag = OverFit(estimator=model, slice_features=[self.slice_feature], bins=self.bins, method=self.method,
                           min_samples=self.min_samples, metric=self.metric)
            diag.fit(data_x, data_y, sample_weight=weights, train_idx=train, test_idx=test,
                     feature_names=of_model(feature_names, name), target_name=target_name,
                     feature_types=of_model(feature_types, name))
            self.overfit_dict[name] = diag

    def compare(self, levels=False):
        """The gap of each model on a grid of 1000 points over its own test range of the feature.

        ``levels``: read at each value the model's rows hold instead (a
        category's codes, one point per level).
        """
        blocks = []
        score_name = None
        for name, diag in self.overfit_dict.items():
            value = diag.get_marginal().value
            x0 = value["x"][:, value["fidx"][0]]
            held = np.unique(x0[~np.isnan(x0)]) if levels else None
            grid, gap = _slicing.step_curve(value["rule_list"], x0, _CURVE_POINTS, insert=False, points=held)
            score_name = value["score_name"]
            # Text columns stacked as text: shortest round-trip strings of the numbers.
            block = np.column_stack([np.full(len(grid), str(name), dtype=object).astype(str),
                                     grid.astype(str), gap.astype(str)])
            blocks.append(block)
        data = np.vstack(blocks)
        return TestDataResult(key="overfit_plot", value={
            "xlabel": self.slice_feature,
            "ylabel": score_name + " Gap",
            "title": "Overfit Comparison",
            "data": data,
        })

    def weightless_points(self):
        """Per row of ``compare``'s data, the parts ("train", "test") whose rows in the bin there all weigh 0.

        The codes take the gaps' place on the same step curve, so that a point
        reads the bin whose gap it shows.
        """
        codes = [("train",), ("test",), ("train", "test")]
        held = []
        for diag in self.overfit_dict.values():
            value = diag.get_marginal().value
            flagged = [{**rule, "values": float(codes.index(parts) + 1) if parts else 0.0}
                       for rule, parts in zip(value["rule_list"], diag.weightless_rules())]
            _, points = _slicing.step_curve(flagged, value["x"][:, value["fidx"][0]], _CURVE_POINTS,
                                            insert=False)
            held.extend(codes[int(code) - 1] if code else () for code in points)
        return held

    def undefined_bins(self):
        """Per model, the bins of its gap curve that have no gap, by lower bound.

        Each entry is (lower, upper, closed, reason) on the model's scale;
        ``closed``: whether the upper bound holds the largest test value;
        ``reason``: the parts ("train", "test") whose rows there all weigh 0 (a
        tuple), "no test" or "no train" for a bin without rows of that part,
        or "score" when the metric cannot be computed on the rows there.
        """
        found = {}
        for name, diag in self.overfit_dict.items():
            detector = diag.diag
            f = detector.fidx[0]
            rules = detector.rule_list
            regions = [{"lb1": rule["splits"]["f0"]["lb"], "ub1": rule["splits"]["f0"]["ub"]} for rule in rules]
            top = np.max(detector.x[:, f])
            closed = [bool(region["ub1"] == top) for region in regions]
            train_rows = _slicing.region_rows(regions, rows_of(diag.x, diag.train_idx), [f], closed)
            entries = []
            for rule, region, shut, train, parts in zip(rules, regions, closed, train_rows, diag.weightless_rules()):
                if not np.isnan(rule["values"]):
                    continue
                if parts:
                    reason = parts
                elif rule["counts"] == 0:
                    reason = "no test"
                elif len(train) == 0:
                    reason = "no train"
                else:
                    reason = "score"
                entries.append((region["lb1"], region["ub1"], shut, reason))
            found[name] = sorted(entries, key=lambda entry: entry[0])
        return found

    @staticmethod
    def plot_overfit_comp(diagnose_result, scaler=None, figsize=(8, 12)):
        """Draw the models' gap curves in one line plot."""
        import seaborn as sns
        value = diagnose_result.value
        table = pd.DataFrame(value["data"], columns=["Model", "x", "gap"])
        table["gap"] = table["gap"].astype(float)
        table["x"] = table["x"].astype(float)
        fig, ax = new_figure(figsize)
        with labels_set_after(ax):
            sns.lineplot(data=table, x="x", y="gap", hue="Model", style="Model", linewidth=2, ax=ax)
        ax.set_xlabel(value["xlabel"], fontsize=12)
        if scaler is not None:
            scale_plot_ticks(ax=ax, feature=value["xlabel"], scaler=scaler, axis=0)
        ax.set_ylabel(value["ylabel"], fontsize=12)
        ax.set_title(value["title"], fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


# --------------------------------------------------------------------------- figure


def _plot_one_feature(fig, value, grid, scaler):
    gs, ax_main, x0, _, ygrid, xmin, xmax = _region_figures.step_panel(
        fig, value, grid, title="Overfit Regions", ylabel=value["score_name"] + " Gap")
    span = np.nanmax(ygrid) - np.nanmin(ygrid)
    for idx, item in enumerate(value["detected_region_stats"]):
        locx = item["lb1"] + 0.6 * (item["ub1"] - item["lb1"]) - 0.01 * (xmax - xmin)
        locy = item["Gap"] + 0.05 * span
        ax_main.annotate(str(idx), (locx, locy), color="red")

    ax_bottom = fig.add_subplot(gs[1, 0])
    _region_figures.bottom_panel(ax_bottom, ax_main, value, x0, scaler)
    grid_layout_when_drawn(fig, gs)
    show_figure(fig)


def _plot_two_features(fig, value, grid, scaler):
    gs, ax_main, x0, x1, axis_extent = _region_figures.region_map(fig, value, grid,
                                                                   value["detected_region_stats"], "Overfit Regions")
    _region_figures.side_panels(fig, gs, value, x0, x1, axis_extent, scaler, ax_main=ax_main)
    grid_layout_when_drawn(fig, gs)
    show_figure(fig)
