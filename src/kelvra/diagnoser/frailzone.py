"""Weak-spot test: the regions of one or two features where a model scores badly.

- ``BaseSlicing``: metric set-up, threshold factor, the box operations and the
  search driver ``fit``, which measures every weak region on the training and
  test data and returns the weak-region table (largest test-minus-train gap first);
- ``HistogramSlicing``: equal-width histogram bins (one feature, or the second
  feature binned inside each bin of the first), neighbouring weak bins merged
  for additive metrics; every reported region (merged run, or a single bin
  for other metrics) holds at least ``min_samples`` of the searched rows;
- ``TreeSlicing``: the leaves of a shallow regression tree grown on the
  per-sample scores (a category's levels split in the order of their mean
  scores, never of their labels);
- ``FrailZone``: the diagnoser: fit, result and plot records, the samples in
  the weak regions, their distance and distribution shift, the figure.

A box is weak when ``score_sign * score <= score_sign * threshold_value``, the
threshold value being the threshold factor times the mean score of the searched
rows (the factor is 1 / threshold for a higher-is-better metric, and a threshold
of 0 there the limit of small ones: every box weak). The regions
therefore assume a non-negative score: with a negative mean score (R2 < 0) the
direction of the test flips.

The histogram searches run on the native engine (``kelvra._core.slicing``),
which reproduces the numpy procedure of ``_fit1d``/``_fit2d`` exactly; a metric
given as a scoring configuration (no native form) runs those methods in Python.
Pass a metric explicitly: None selects the scoring default ("MSE") whatever the
task. With weights, a box or region whose rows weigh 0 in total has no score
(NaN): it is never weak, and a region of the table shows it without one.
"""

import itertools

import scipy
import scipy.stats
import numpy as np
from copy import copy
from sklearn.tree import DecisionTreeRegressor

from .base import BaseDiagnoser
from .utils import additive_metrics, get_scoring_metric, calculate_distance
from ..utils import TestDataResult
from ..utils.figures import grid_layout_when_drawn, new_figure, show_figure
from ..data.model_cache import rows_of
from ..utils.bin_edges import snap_edges
from ..utils.weight_units import magnitude_exponent, unit_free_weights
from ..exceptions import KelvraWarning, KelvraInfo, KelvraError  # noqa: F401  (KelvraWarning: shared vocabulary)
from . import _slicing, _region_figures
from ._category_order import LevelOrder, categorical_columns
from ._undefined_scores import rows_reason

__all__ = ["BaseSlicing", "HistogramSlicing", "TreeSlicing", "FrailZone", "check_tree_min_samples"]

_NO_REGION = "No weak regions detected."
_TOO_MANY_FEATURES = "Only Support at most two slicing features."


def check_tree_min_samples(method, min_samples):
    """Refuse a least region size of 0 for tree slicing, whose leaves hold at least one sample each."""
    if method == "tree" and not isinstance(min_samples, bool) and isinstance(min_samples, (int, np.integer)) \
            and min_samples < 1:
        raise KelvraError(f'min_samples should be at least 1 with slice_method "tree", not {int(min_samples)}: '
                          "each leaf of the slicing tree holds at least one sample.")


def _tree_metric_refusal(score_name, task_type):
    """Why tree slicing cannot take a metric, with the metrics it takes for the task.

    The tree is grown on per-row scores, so only metrics that are a mean of
    per-row terms can be sliced by it.
    """
    taken = additive_metrics(task_type if task_type in ("regression", "classification") else None)
    listed = ", ".join(taken[:-1]) + " or " + taken[-1]
    return (f'Tree slicing cannot score the metric "{score_name}": the tree is grown on per-row scores, so it takes '
            f'{listed}. Pass one of them as metric, or use slice_method "histogram".')


def _slice_columns(slice_features, feature_names):
    """Positions of the distinct slice features in ``feature_names``, in order of first appearance."""
    return _slicing.slice_positions(slice_features, feature_names)


class BaseSlicing:
    """Base of the weak-region slicers: metric set-up, box operations and the search driver."""

    # The histogram searches use the native engine when it can score the
    # metric; tests switch it off to run the numpy procedure itself.
    _use_native = True

    def __init__(self, estimator=None, slice_features=None, task_type=None, threshold=1.2, min_samples=30,
                 metric=None):
        self.estimator = estimator
        self.slice_features = slice_features
        self.task_type = task_type
        self.metric = metric
        self.min_samples = min_samples
        (self.score_name, self.score_sign, self.scoring_func, self.needs_proba,
         self.is_metric_additive) = get_scoring_metric(self.metric, average=False)
        self.threshold = _slicing.threshold_factor(threshold, self.score_sign)

    # ------------------------------------------------------------------ boxes

    def get_index(self, x, lb1, ub1, lb2=None, ub2=None, right=False):
        """Positions of the values of ``x`` inside the box (see ``_slicing.box_index``)."""
        return _slicing.box_index(self.fidx, x, lb1, ub1, lb2, ub2, right)

    def _box_score(self, y, preds, scores, idx, sample_weight):
        if _slicing.weightless(sample_weight, idx):
            return np.nan
        if self.is_metric_additive:
            return np.average(scores[idx], weights=_slicing.positive_weights(sample_weight, idx))
        weights = _slicing.positive_weights(sample_weight, idx)
        return self.scoring_func(y[idx], preds[idx], sample_weight=weights)

    def get_rule_list(self, x, y, preds, scores, lb1, ub1, lb2=None, ub2=None, right=False, sample_weight=None):
        """One rule record for the box: its bounds, score (NaN when empty) and row count."""
        score = np.nan
        idx = self.get_index(x, lb1, ub1, lb2, ub2, right=right)
        if len(idx) > 0:
            score = self._box_score(y, preds, scores, idx, sample_weight)
        return _slicing.rule_record(self.fidx, lb1, ub1, lb2, ub2, score, len(idx))

    def evaluate_slice(self, x, y, preds, scores, lb1, ub1, lb2=None, ub2=None, right=False, sample_weight=None):
        """[weak box] when the box holds rows and its score is on the weak side of the threshold, else []."""
        idx = self.get_index(x, lb1, ub1, lb2, ub2, right=right)
        if len(idx) == 0:
            return []
        score = self._box_score(y, preds, scores, idx, sample_weight)
        if not self.score_sign * score <= self.score_sign * self.threshold_value:
            return []
        return _slicing.box_record(self.fidx, lb1, ub1, lb2, ub2)

    def _mean_score(self, scores, sample_weight):
        if self.is_metric_additive:
            return np.average(scores, weights=_slicing.positive_weights(sample_weight))
        return scores

    # ------------------------------------------------------------------ driver

    def fit(self, train_x, train_y, test_x, test_y, train_pred=None, test_pred=None, feature_names=None,
            use_test=True, train_sample_weight=None, test_sample_weight=None):
        """Search the weak regions and measure them on both data sets.

        Returns the weak-region table (one row per region, largest "Gap" first)
        or None when no weak region was found.
        """
        stats = []
        self.use_test = use_test
        self.weak_region_stats = []
        self.feature_names = feature_names
        _slicing.require_predictions(train_pred, test_pred, self.needs_proba, self.score_name)
        for values, what in ((train_y, "training targets"), (test_y, "test targets"),
                             (train_pred, "training predictions"), (test_pred, "test predictions")):
            _slicing.require_finite(values, what)
        if len(test_y) == 0:
            raise KelvraError("The weak-spot test needs test rows; the test part is empty.")
        _slicing.require_finite_slices(self.slice_features, feature_names,
                                       ((train_x, "training"), (test_x, "test")))

        if use_test:
            x, y, pred, weight = test_x, test_y, test_pred, test_sample_weight
        else:
            x, y, pred, weight = train_x, train_y, train_pred, train_sample_weight
        if len(y) == 0:
            raise KelvraError("The weak-spot test needs training rows; the training part is empty.")
        preds = np.ravel(pred)
        if self.is_metric_additive:
            scores = self.scoring_func(np.ravel(y), preds)
        else:
            scores = self.scoring_func(np.ravel(y), preds,
                                       sample_weight=_slicing.positive_weights(weight))
        if not self.is_metric_additive and np.ndim(scores) == 0 and np.isnan(scores):
            # The threshold is a multiple of this score: the search has nothing to compare the boxes with.
            reason = rows_reason(self.score_name, y, _slicing.positive_weights(weight))
            raise KelvraError(f"{self.score_name} is undefined on the {'test' if use_test else 'training'} rows "
                              f"searched: {reason}; the weak-spot threshold is a multiple of it.")
        _slicing.require_finite(scores, f"{self.score_name} scores")
        self._fit(x, y, preds, scores, sample_weight=weight)

        if len(self.weak_region) > 0:
            stats = self._measure(train_x, train_y, test_x, test_y, train_pred, test_pred,
                                  train_sample_weight, test_sample_weight)
        if len(stats) == 0:
            return None
        self.weak_region_stats = sorted(stats, key=_slicing.gap_key)
        return self._table(self.weak_region_stats)

    def _measure(self, train_x, train_y, test_x, test_y, train_pred, test_pred, train_w, test_w):
        """Region statistics records: each weak box counted and scored on both data sets."""
        fidx = self.fidx if len(self.fidx) == 1 else self.fidx[:2]
        regions = self.weak_region
        # Bounds close as the search's bins did on the searched rows: the region
        # then holds, in both sets, the rows the search found weak.
        closed1, closed2 = _slicing.region_closure(regions, test_x if self.use_test else train_x, fidx)
        parts = {}
        for prefix, x, y, pred, w in (("train_", train_x, train_y, train_pred, train_w),
                                      ("test_", test_x, test_y, test_pred, test_w)):
            rows = _slicing.region_rows(regions, x, fidx, closed1, closed2)
            parts[prefix] = (rows,) + self._region_scores(rows, y, pred, w)
        stats = []
        weights = {"train_": train_w, "test_": test_w}
        for r, region in enumerate(regions):
            record = copy(region)
            record["#Train"] = len(parts["train_"][0][r])
            record["#Test"] = len(parts["test_"][0][r])
            for prefix in ("train_", "test_"):
                rows, all_scores, scores = parts[prefix]
                key = prefix + self.score_name
                if len(rows[r]) == 0:
                    record[key + " All"] = []
                    record[key] = np.nan
                else:
                    record[key + " All"] = all_scores[r]
                    record[key] = scores[r]
            record["Gap"] = record["test_" + self.score_name] - record["train_" + self.score_name]
            # The parts of the region whose rows weigh 0 in total (no score there), for the region note.
            record["weightless"] = [prefix[:-1] for prefix in ("test_", "train_")
                                    if _slicing.weightless(weights[prefix], parts[prefix][0][r])]
            stats.append(record)
        return stats

    def _region_scores(self, rows, y, pred, w):
        """Per region: its " All" entry and its score (for non-empty regions)."""
        native = _slicing.native_metric(self.metric, self.score_name)
        y, pred = np.ravel(y), np.ravel(pred)
        if self.is_metric_additive:
            per_sample = np.asarray(self.scoring_func(y, pred))
            if self._use_native:
                scores = _slicing.score_rows(rows, scores=per_sample, sample_weight=w)
            else:
                scores = [np.average(per_sample[idx], weights=_slicing.positive_weights(w, idx))
                          if len(idx) and not _slicing.weightless(w, idx) else np.nan for idx in rows]
            return [per_sample[idx] for idx in rows], [np.float64(s) for s in scores]
        if native is not None and self._use_native:
            scores = [np.float64(s) for s in _slicing.score_rows(rows, y=y, pred=pred, sample_weight=w,
                                                                 metric=native)]
        else:
            scores = [self.scoring_func(y[idx], pred[idx], sample_weight=_slicing.positive_weights(w, idx))
                      if len(idx) and not _slicing.weightless(w, idx) else np.nan for idx in rows]
        return scores, scores

    def _table(self, stats):
        return _slicing.region_table(stats, self.feature_names, self.fidx, self.score_name)


class HistogramSlicing(BaseSlicing):
    """Histogram based slicing for analyzing 1D or 2D numerical features."""

    def __init__(self, estimator=None, slice_features=None, task_type=None, threshold=1.2, min_samples=30,
                 bins=10, metric=None):
        self.bins = bins
        super().__init__(estimator=estimator, slice_features=slice_features, task_type=task_type,
                         threshold=threshold, min_samples=min_samples, metric=metric)

    def _fit1d(self, x, y, preds, scores, lb1=None, ub1=None, lb2=None, ub2=None, sample_weight=None):
        """Bin one feature, keep the weak bins and (additive metrics) merge runs of them."""
        rule_list, weak_region = [], []
        lbold, ubold = x.min(), x.max()
        uni_vals = np.unique(x)
        n_bins = len(uni_vals) if len(uni_vals) < self.bins else self.bins
        _, bins1d = np.histogram(x, bins=n_bins, density=False)
        bins1d = snap_edges(bins1d, uni_vals)
        two = len(self.fidx) != 1
        for k in range(n_bins):
            lower, upper = bins1d[k], bins1d[k + 1]
            right = ubold == upper
            if two:
                lb2, ub2 = lower, upper
            else:
                lb1, ub1 = lower, upper
            rule = self.get_rule_list(x, y, preds, scores, lb1, ub1, lb2, ub2, right=right,
                                      sample_weight=sample_weight)
            rule_list.extend(rule)
            box = self.evaluate_slice(x, y, preds, scores, lb1, ub1, lb2, ub2, right=right,
                                      sample_weight=sample_weight)
            # Bins of a metric that is not additive are reported one by one, so
            # each must hold min_samples rows itself; additive runs are counted
            # once merged, below.
            if self.is_metric_additive or self.min_samples <= rule[0]["counts"]:
                weak_region.extend(box)
        if len(weak_region) == 0 or not self.is_metric_additive:
            return weak_region, rule_list, bins1d

        lo_key, hi_key = ("lb2", "ub2") if lb2 is not None else ("lb1", "ub1")
        intervals = [(box[lo_key], box[hi_key]) for box in weak_region]
        sorted_intervals = sorted(intervals, key=lambda pair: pair[0])
        merged_weak_region = [sorted_intervals[0]]
        for lb, ub in sorted_intervals[1:]:
            if lb <= merged_weak_region[-1][1]:
                merged_weak_region[-1] = (merged_weak_region[-1][0], max(ub, merged_weak_region[-1][1]))
            else:
                merged_weak_region.append((lb, ub))

        weak_region = []
        for lb, ub in merged_weak_region:
            if lb2 is None:
                idx = self.get_index(x, lb, ub, right=(ubold == ub))
            else:
                idx = self.get_index(x, lb1, ub1, lb, ub, right=(ubold == ub))
            if self.min_samples <= len(idx):
                if lb2 is None:
                    weak_region.append({"lb1": max(lb, lbold), "ub1": min(ub, ubold)})
                else:
                    weak_region.append({"lb1": lb1, "ub1": ub1, "lb2": max(lb, lbold), "ub2": min(ub, ubold)})

        def rescore(lo, hi):
            if lb2 is None:
                idx = self.get_index(x, lo, hi, right=(ubold == hi))
            else:
                idx = self.get_index(x, lb1, ub1, lo, hi, right=(ubold == hi))
            score = (np.nan if _slicing.weightless(sample_weight, idx) else
                     np.average(scores[idx], weights=_slicing.positive_weights(sample_weight, idx)))
            if lb2 is None:
                splits = {"f0": {"lb": lo, "ub": hi}}
            else:
                splits = {"f0": {"lb": lb1, "ub": ub1}, "f1": {"lb": lo, "ub": hi}}
            return {"splits": splits, "values": score, "counts": len(idx)}

        merged_rule_list = _slicing.merge_rules(rule_list, weak_region, lb2 is not None, rescore)
        return weak_region, merged_rule_list, bins1d

    def _fit2d(self, x, y, preds, scores, sample_weight=None):
        """Bin the first feature; run the one-feature search on the second inside each bin."""
        weak_region, rule_list = [], []
        self.bin_stats = []
        uni_vals = np.unique(x[:, 0])
        n_bins = len(uni_vals) if len(uni_vals) < self.bins else self.bins
        _, bins1d = np.histogram(x[:, 0], bins=n_bins, density=False)
        bins1d = snap_edges(bins1d, uni_vals)
        bin_idx = np.digitize(x[:, 0], bins1d[1:-1], right=False)
        xmin, xmax = x[:, 0].min(), x[:, 0].max()
        for i in range(n_bins):
            loc = np.where(bin_idx == i)[0]
            lb1, ub1 = max(xmin, bins1d[i]), min(xmax, bins1d[i + 1])
            if len(loc) == 0:
                self.bin_stats.append({"lb1": lb1, "ub1": ub1, "lb2": np.nan, "ub2": np.nan, "support": 0})
                continue
            values = x[loc, 1]
            self.bin_stats.append({"lb1": lb1, "ub1": ub1, "lb2": values.min(), "ub2": values.max(),
                                   "support": len(loc)})
            bin_scores = scores[loc] if self.is_metric_additive else scores
            regions, rules, _ = self._fit1d(values, y[loc], preds[loc], bin_scores, lb1=lb1, ub1=ub1,
                                            sample_weight=None if sample_weight is None else sample_weight[loc])
            rule_list.extend(rules)
            for item in regions:
                item["lb2q"] = scipy.stats.percentileofscore(values, item["lb2"], kind="strict")
                kind = "weak" if values.max() == item["ub2"] else "strict"
                item["ub2q"] = scipy.stats.percentileofscore(values, item["ub2"], kind=kind)
                weak_region.append(item)
        return weak_region, rule_list, bins1d

    def _fit(self, x, y, preds, scores, sample_weight=None):
        self.x, self.y, self.preds, self.scores = x, y, preds, scores
        self.rule_list, self.weak_region = [], []
        self.threshold_value = _slicing.scaled(self.threshold, self._mean_score(scores, sample_weight))
        if not self.slice_features or not self.feature_names:
            raise KelvraError(_TOO_MANY_FEATURES)
        self.fidx = _slice_columns(self.slice_features, self.feature_names)
        native = self._native_form()
        if native is not None:
            second = x[:, self.fidx[1]] if len(self.fidx) > 1 else None
            result = self._search_native(x[:, self.fidx[0]], second, y, preds, scores, sample_weight, native)
        elif len(self.fidx) == 1:
            result = self._fit1d(x[:, self.fidx[0]], y, preds, scores, sample_weight=sample_weight)
        else:
            result = self._fit2d(x[:, [self.fidx[0], self.fidx[1]]], y, preds, scores, sample_weight=sample_weight)
        self.weak_region, self.rule_list, self.bins1d = result

    def _native_form(self):
        """"scores" (additive: the engine averages the per-sample scores), a native metric name, or None."""
        if not self._use_native:
            return None
        if self.is_metric_additive:
            return "scores"
        return _slicing.native_metric(self.metric, self.score_name)

    def _search_native(self, c0, c1, y, preds, scores, sample_weight, native):
        if c1 is not None:
            self.bin_stats = []
        boxes, rules, edges, bin_stats = _slicing.weak_search(
            c0, c1, scores if native == "scores" else None, y, preds, sample_weight,
            bins=self.bins, min_samples=self.min_samples, score_sign=self.score_sign,
            threshold_value=self.threshold_value, metric=None if native == "scores" else native,
        )
        if c1 is not None:
            self.bin_stats = bin_stats
        return boxes, rules, edges


def _level_runs(rule, order, columns, scores, sample_weight=None):
    """A leaf's rule in the codes of ``columns``, one rule per run of neighbouring codes it holds.

    The tree cut a category's levels in the order of their values in
    ``order``; a leaf holds the levels whose value lies inside its bounds, and
    a run of neighbouring codes is written as the box between the midpoints to
    the neighbouring codes, half a code from its levels at most (the outer
    ends as the tree left them). A leaf
    written as several runs gives each run the count and the (weighted) mean
    score of its own rows: each is reported, tested against the threshold and
    drawn as a region of its own.
    """
    pieces = []
    for k in range(columns.shape[1]):
        key = "f" + str(k)
        if k not in order.levels_ or key not in rule["splits"]:
            pieces.append([(key, None)])
            continue
        bounds = rule["splits"][key]
        codes, values, _ = order.levels_[k]
        # The tree sends a value to the left child when it is at most the threshold.
        inside = (values > bounds["lb"]) & (values <= bounds["ub"])
        # A run ends half a code past its outer levels (half-way to a neighbouring level nearer than that), and
        # stops at a code the searched rows lack (rows of the other part only, or of weight 0): such a level
        # lies in no run, rather than in the run its label's code happens to border or fall inside.
        half = 0.5 * np.minimum(np.diff(codes), 1.0)
        lows = np.concatenate([[-np.inf], codes[1:] - half])
        highs = np.concatenate([codes[:-1] + half, [np.inf]])
        runs, start = [], None
        for i, held in enumerate(np.append(inside, False)):
            if start is not None and (not held or highs[i - 1] < lows[i]):
                runs.append((key, {"lb": lows[start], "ub": highs[i - 1]}))
                start = None
            if held and start is None:
                start = i
        pieces.append(runs)
    rules = []
    for combination in itertools.product(*pieces):
        splits = {key: bounds for key, bounds in combination if bounds is not None}
        splits.update({key: rule["splits"][key] for key, bounds in combination
                       if bounds is None and key in rule["splits"]})
        rules.append({**rule, "splits": splits})
    if len(rules) > 1:
        # Each run holds its own rows of the leaf.
        for coded in rules:
            inside = np.ones(len(columns), dtype=bool)
            for key, bounds in coded["splits"].items():
                values = columns[:, int(key[1:])]
                inside &= (values > bounds["lb"]) & (values <= bounds["ub"])
            coded["counts"] = int(inside.sum())
            rows = np.where(inside)[0]
            coded["values"] = (np.nan if len(rows) == 0 or _slicing.weightless(sample_weight, rows) else
                               np.average(scores[rows], weights=_slicing.positive_weights(sample_weight, rows)))
    return rules


_TREE_SEED = 0


def _parted(single):
    """How many groups scikit-learn's tree can part the float32 values ``single`` into.

    Its splitter takes a sorted value as a tie of the one before it when it is
    at most 1e-7 (in float32) above it, whatever the column's unit.
    """
    distinct = np.unique(single)
    if not distinct.size:
        return 0
    with np.errstate(over="ignore"):
        return 1 + int(np.count_nonzero(distinct[1:] > distinct[:-1] + np.float32(1e-7)))


def _single_precision_columns(columns):
    """(the columns as the slicing tree is grown on them, the (low, span) of each column put on 0 to 1 or None).

    scikit-learn's tree reads its input in single precision and parts no two
    neighbouring values less than 1e-7 apart: a column whose distinct values
    merge there (time stamps in nanoseconds, counts past 2**24 apart by little,
    lengths in kilometres of a few microns, a category's levels ranked by mean
    scores of 1e-12) or which runs past its range would be cut by units rather
    than by rows. Such a column is grown on as its rows' place between its
    smallest and largest value where that separates more of them; every
    other column is grown on as it is.
    """
    grown = np.array(columns, dtype=float)
    scales = []
    for j in range(grown.shape[1]):
        values = grown[:, j]
        finite = values[np.isfinite(values)]
        with np.errstate(over="ignore"):
            single = finite.astype(np.float32)
        if not finite.size or (np.isfinite(single).all() and _parted(single) == np.unique(finite).size):
            scales.append(None)
            continue
        low, span = float(finite.min()), float(finite.max()) - float(finite.min())
        span = span if span > 0 else 1.0
        placed = (values - low) / span
        if np.isfinite(single).all() and _parted(placed[np.isfinite(placed)].astype(np.float32)) <= \
                _parted(single):
            scales.append(None)  # values dense on 0 to 1 already: placing them anew separates none
            continue
        grown[:, j] = placed
        scales.append((low, span))
    return grown, scales


class TreeSlicing(BaseSlicing):
    """Tree based slicing for analyzing 1D or 2D features.

    ``categorical_columns``: positions (among all features) of the categorical
    ones, whose levels the tree splits in the order of their mean scores.
    """

    categorical_columns = ()

    def __init__(self, estimator=None, slice_features=None, task_type=None, threshold=1.2, max_depth=2,
                 min_samples=30, metric=None):
        super().__init__(estimator=estimator, task_type=task_type, slice_features=slice_features,
                         threshold=threshold, min_samples=min_samples, metric=metric)
        if not self.is_metric_additive:
            raise KelvraError(_tree_metric_refusal(self.score_name, task_type))
        check_tree_min_samples("tree", min_samples)
        self.max_depth = max_depth
        # The tree draws the order in which it tries the features; splits of equal gain (two slice
        # features that are copies of one another) go to the first tried. Unseeded, that draw came
        # from numpy's global state: the region could be written by either feature, call to call.
        self.tree_estimator = DecisionTreeRegressor(max_depth=max_depth, min_samples_leaf=min_samples,
                                                    random_state=_TREE_SEED)

    def _dfs(self, tree, curr_node_idx, rule):
        """Rule records of the leaves under a node, lower branch first."""
        feature = tree.feature[curr_node_idx]
        threshold = tree.threshold[curr_node_idx]
        scales = getattr(self, "_grown_scales", None)
        if feature >= 0 and scales is not None and scales[feature] is not None:
            low, span = scales[feature]
            threshold = low + threshold * span  # back in the column's own values, which the rules read
        key = "f" + str(feature)
        if feature == -2:
            # The tree was grown on the scores moved by a power of two (exact): the leaf's mean is moved back.
            yield {"splits": rule, "values": np.ldexp(tree.value[curr_node_idx].ravel()[0],
                                                      -getattr(self, "_score_shift", 0)),
                   "counts": np.ravel(tree.n_node_samples[curr_node_idx])[0]}
            return
        rule_left = {name: dict(bounds) for name, bounds in rule.items()}
        if key not in rule_left:
            rule_left[key] = {"ub": threshold, "lb": -np.inf}
        else:
            rule_left[key]["ub"] = min(rule_left[key]["ub"], threshold)
        yield from self._dfs(tree, tree.children_left[curr_node_idx], rule_left)
        rule_right = {name: dict(bounds) for name, bounds in rule.items()}
        if key not in rule_right:
            rule_right[key] = {"lb": threshold, "ub": np.inf}
        else:
            rule_right[key]["lb"] = max(rule_right[key]["lb"], threshold)
        yield from self._dfs(tree, tree.children_right[curr_node_idx], rule_right)

    def _fit(self, x, y, preds, scores, sample_weight=None):
        self.x, self.y, self.scores = x, y, scores
        self.threshold_value = _slicing.scaled(self.threshold, self._mean_score(scores, sample_weight))
        if not self.slice_features or not self.feature_names:
            raise KelvraError(_TOO_MANY_FEATURES)
        self.fidx = _slice_columns(self.slice_features, self.feature_names)
        if len(self.fidx) not in (1, 2):
            raise KelvraError(_TOO_MANY_FEATURES)
        columns = x[:, self.fidx]
        if sample_weight is not None and not np.sum(sample_weight) > 0:
            # Rows that all weigh 0 count for nothing: no tree is grown on them, and their one box (every
            # searched row) has no score, as the histogram bins of such rows have none.
            self.weak_region = []
            self.rule_list = [{"splits": {}, "values": np.nan, "counts": len(scores)}]
            return
        # A category is split in the order of its levels' mean scores, as CART
        # splits one: its codes follow the labels' sort order, which says nothing.
        categorical = [k for k, j in enumerate(self.fidx) if j in set(self.categorical_columns)]
        order = LevelOrder(categorical).fit(columns, scores, _slicing.positive_weights(sample_weight))
        # The tree builder squares weighted sums (underflow at 1e-300, overflow at 1e300): in an exact
        # power-of-two unit it grows the tree of the weights as given.
        grown, self._grown_scales = _single_precision_columns(order.transform(columns))
        # The tree builder takes a node of variance below 2.2e-16 as pure and squares sums of scores: scores
        # in a far unit (the squared errors of a target in millimetres read in kilometres) grew no split, or
        # overflowed. Moved near 1 by a power of two, which is exact, the tree is the one of the scores as
        # they are in an ordinary unit.
        self._score_shift = -magnitude_exponent(scores, far_only=False)
        self.tree_estimator.fit(grown, np.ldexp(np.asarray(scores, dtype=float), self._score_shift),
                                sample_weight=None if sample_weight is None else
                                unit_free_weights(np.asarray(sample_weight, dtype=float)))
        self.weak_region = []
        self.rule_list = [coded for rule in self._dfs(self.tree_estimator.tree_, 0, {})
                          for coded in _level_runs(rule, order, columns, scores, sample_weight)]
        lows = [x[:, f].min() for f in self.fidx]
        highs = [x[:, f].max() for f in self.fidx]
        for rule in self.rule_list:
            splits = rule["splits"]
            if not splits:
                continue
            if not self.score_sign * rule["values"] <= self.score_sign * self.threshold_value:
                continue
            if rule["counts"] < self.min_samples:
                # A leaf holds min_samples rows, but one written as several runs of codes gives each run
                # only its own rows: a run of fewer is no region to report.
                continue
            if len(self.fidx) == 1:
                box = {"lb1": max(lows[0], splits["f0"]["lb"]), "ub1": min(highs[0], splits["f0"]["ub"])}
            else:
                box = {"lb1": lows[0], "lb2": lows[1], "ub1": highs[0], "ub2": highs[1]}
                for j, key in ((1, "f0"), (2, "f1")):
                    if key in splits:
                        box[f"lb{j}"] = max(lows[j - 1], splits[key]["lb"])
                        box[f"ub{j}"] = min(highs[j - 1], splits[key]["ub"])
            self.weak_region.append(box)


class FrailZone(BaseDiagnoser):
    """Weak-spot test: regions of one or two slice features where the model scores worse than a threshold.

    Parameters
    ----------
    estimator : fitted model
    slice_features : list of one or two feature names
    task_type : "regression", "classification" or None
    threshold : float, default 1.2
        Ratio to the mean score of the searched rows beyond which a region is weak.
    method : "histogram" or "tree"
    bins : int, default 10 (histogram only)
    max_depth : int, default 2 (tree only)
    min_samples : int, default 20
        Least number of rows of a reported region.
    metric : metric name, scoring configuration or None (the scoring default)
    use_test : bool, default False
        Search the test rows instead of the training rows.
    random_state : int, default 0
    """

    def __init__(self, estimator, slice_features, task_type=None, threshold=1.2, method="histogram", bins=10,
                 max_depth=2, min_samples=20, metric=None, use_test=False, random_state=0):
        super().__init__(estimator, task_type, random_state)
        self.slice_features = slice_features
        self.threshold = threshold
        self.method = method
        self.bins = bins
        self.max_depth = max_depth
        self.min_samples = min_samples
        self.metric = metric
        self.use_test = use_test
        self.random_state = random_state
        self.diag = None
        self.output = None

    def fit(self, x, y, train_idx, test_idx, prediction=None, prediction_proba=None, sample_weight=None,
            feature_names=None, feature_types=None, target_name=None, predict_name=None):
        """Fit the weak-spot test: search the weak regions of the slice features."""
        super().fit(x, y, prediction, prediction_proba, train_idx, test_idx, sample_weight, feature_names,
                    feature_types, target_name, predict_name)
        if self.method == "tree":
            self.diag = TreeSlicing(estimator=self.estimator, slice_features=self.slice_features,
                                    task_type=self.task_type, threshold=self.threshold, max_depth=self.max_depth,
                                    min_samples=self.min_samples, metric=self.metric)
        elif self.method == "histogram":
            self.diag = HistogramSlicing(estimator=self.estimator, slice_features=self.slice_features,
                                         task_type=self.task_type, threshold=self.threshold,
                                         min_samples=self.min_samples, bins=self.bins, metric=self.metric)
        else:
            raise KelvraError("frailzone method should be either histogram or tree.")
        if self.train_idx is None or self.test_idx is None:
            raise KelvraError("The weak-spot test needs both train_idx and test_idx.")
        self.diag.categorical_columns = categorical_columns(self.feature_types)
        source = self.pred_proba if self.diag.needs_proba else self.pred
        weights = self.sample_weight
        self.output = self.diag.fit(
            train_x=rows_of(self.x, self.train_idx), train_y=self.y[self.train_idx],
            test_x=rows_of(self.x, self.test_idx), test_y=self.y[self.test_idx],
            train_pred=None if source is None else source[self.train_idx],
            test_pred=None if source is None else source[self.test_idx],
            train_sample_weight=None if weights is None else weights[self.train_idx],
            test_sample_weight=None if weights is None else weights[self.test_idx],
            feature_names=self.feature_names, use_test=self.use_test,
        )

    def weightless_bins(self):
        """How many searched bins hold only rows of weight 0 (left out of the search for it)."""
        diag = self._fitted_slicer()
        idx = self.test_idx if self.use_test else self.train_idx
        weights = None if self.sample_weight is None else self.sample_weight[idx]
        return _slicing.weightless_boxes(getattr(diag, "rule_list", []), diag.fidx, [(diag.x, weights)], diag.x)

    def undefined_bins(self):
        """(how many, of how many, the least rows counted) searched bins of at least min_samples rows have no score for a reason other
        than their weights: AUC of rows of one class. Such a bin is never weak, so a search that finds no weak
        region may have scored few bins, or none."""
        diag = self._fitted_slicer()
        rules = getattr(diag, "rule_list", None) or []
        idx = self.test_idx if self.use_test else self.train_idx
        weights = None if self.sample_weight is None else self.sample_weight[idx]
        weightless = _slicing.weightless_parts(rules, diag.fidx, [(diag.x, weights)], diag.x)
        # Only a bin of min_samples rows can be a region: a smaller one is never weak, scored or not.
        least = max(1, int(getattr(diag, "min_samples", 1) or 1))
        held = [r for r, rule in enumerate(rules) if rule.get("counts", 0) >= least]
        unscored = [r for r in held if np.ravel(rules[r]["values"]).size
                    and np.isnan(np.ravel(rules[r]["values"])[0]) and not weightless[r]]
        return len(unscored), len(held), least

    def _fitted_slicer(self):
        if self.diag is None:
            raise KelvraError("Fit the weak-spot test first.")
        return self.diag

    def get_target_idx(self):
        """Positions, within the searched rows, of the samples inside the weak regions, region by region."""
        diag = self._fitted_slicer()
        regions = getattr(diag, "weak_region_stats", [])
        if len(regions) == 0:
            raise KelvraInfo(_NO_REGION)
        fidx = diag.fidx if len(diag.fidx) == 1 else diag.fidx[:2]
        closed1, closed2 = _slicing.region_closure(regions, diag.x, fidx)
        return np.concatenate(_slicing.region_rows(regions, diag.x, fidx, closed1, closed2)).astype(int)

    def get_result(self):
        """Get weak-spot result data."""
        return TestDataResult(key="frailzone_result", value={
            "slice_features": self.slice_features,
            "bins": self.bins,
            "method": self.method,
            "min_samples": self.min_samples,
            "metric": self.metric,
            "threshold_value": self.diag.threshold_value,
            "data": self.output,
        })

    def _slicing_set(self):
        return rows_of(self.x, self.test_idx if self.use_test else self.train_idx)

    def get_distance(self, psi_buckets="uniform", distance_metric="PSI", compare_to="remaining"):
        """Get distance result between samples in and out the weak region."""
        target_idx = self.get_target_idx()
        data = self._slicing_set()
        reference, _, title = _slicing.shift_reference(data, target_idx, compare_to, "Weak")
        names, distances = _slicing.distance_ranking(calculate_distance, data, reference, target_idx,
                                                     self.feature_names, psi_buckets, distance_metric,
                                                     self.feature_types)
        return TestDataResult(key="resilience_shift_histogram", value={
            "purpose": "diagnose",
            "distance_metric": distance_metric,
            **_slicing.settings_record(self),
            "title": title,
            "x": names,
            "y": distances,
        })

    def get_shift(self, show_feature=None, compare_to="remaining"):
        """Get distribution shift between samples in and out the weak region."""
        if show_feature is None:
            show_feature = self.feature_names[0]
        feature_type = _slicing.shown_feature_type(self.feature_names, self.feature_types, show_feature)
        target_idx = self.get_target_idx()
        data = self._slicing_set()
        reference, label, title = _slicing.shift_reference(data, target_idx, compare_to, "Weak")
        table = _slicing.shift_table(reference, data[target_idx], self.feature_names, label, "Weak Regions")
        return TestDataResult(key="frailzone_shift", value={
            "title": title,
            "show_feature": show_feature,
            **_slicing.settings_record(self),
            "feature_type": feature_type,
            "data": table,
        })

    def get_marginal(self):
        """Get weak-spot plot data."""
        rule_list = self.diag.rule_list if hasattr(self.diag, "rule_list") else None
        return TestDataResult(key="frailzone_plot", value={
            **_slicing.settings_record(self, with_threshold=False),
            "weak_region_stats": self.diag.weak_region_stats,
            "fidx": self.diag.fidx,
            "rule_list": rule_list,
            "x": self.diag.x,
            "y": self.diag.y,
            "threshold_value": self.diag.threshold_value,
            "score_name": self.diag.score_name,
            "_sign": self.diag.score_sign,
            "scores": self.diag.scores,
            "use_test": self.diag.use_test,
            "is_metric_additive": self.diag.is_metric_additive,
            "feature_names": self.feature_names,
        })

    @staticmethod
    def plot_marginal(diagnose_result, grid=1000, scaler=None, figsize=(6, 6)):
        """Plot the weak regions over one slice feature, or as a region map of two."""
        value = diagnose_result.value
        if len(value["weak_region_stats"]) == 0:
            raise KelvraInfo(_NO_REGION)
        fig = new_figure(figsize, axes=False)
        if len(value["fidx"]) == 1:
            _plot_one_feature(fig, value, grid, scaler)
        else:
            _plot_two_features(fig, value, grid, scaler)
        return fig


# --------------------------------------------------------------------------- figure


def _weak_side(value):
    scores = np.asarray(value["scores"])
    return value["_sign"] * scores <= value["_sign"] * value["threshold_value"]


def _plot_one_feature(fig, value, grid, scaler):
    gs, ax_main, x0, _, ygrid, xmin, xmax = _region_figures.step_panel(
        fig, value, grid, title="Weak Regions", ylabel=value["score_name"], ylabel_style={"color": "black"})

    pre_str = "test_" if value["use_test"] else "train_"
    span = np.nanmax(ygrid) - np.nanmin(ygrid)
    for idx, item in enumerate(value["weak_region_stats"]):
        locx = item["lb1"] + 0.55 * (item["ub1"] - item["lb1"]) - 0.01 * (xmax - xmin)
        locy = item[pre_str + value["score_name"]] + 0.02 * span
        ax_main.annotate(str(idx), (locx, locy), color="red")

    ax_bottom = fig.add_subplot(gs[1, 0])
    additive = value["is_metric_additive"]
    _region_figures.bottom_panel(ax_bottom, ax_main, value, x0, scaler, _weak_side(value) if additive else None)
    if additive:
        names = (["Below threshold", "Above threshold"] if value["_sign"] == -1
                 else ["Above threshold", "Below threshold"])
        ax_bottom.legend(names, fontsize=8)
    grid_layout_when_drawn(fig, gs)
    show_figure(fig)


def _plot_two_features(fig, value, grid, scaler):
    gs, ax_main, x0, x1, axis_extent = _region_figures.region_map(
        fig, value, grid, value["weak_region_stats"], "Weak Regions", label_style={"color": "black"})
    weak_side = _weak_side(value) if value["is_metric_additive"] else None
    _region_figures.side_panels(fig, gs, value, x0, x1, axis_extent, scaler, weak_side, ax_main=ax_main)
    grid_layout_when_drawn(fig, gs)
    show_figure(fig)
