"""`FairnessAPI`: the fairness workflow of one model pipeline.

The service fits a fairness diagnoser (``Fairness``) once on the pipeline's
test rows and drives it: group pairs and the favourable outcome, the metric
and segmented views, the data comparison between groups, the
prediction-threshold study and the feature re-binning study, all reached
through ``model_fairness(show=...)``.

The favourable outcome a study computes with is the call's own: its
``favorable_class`` (None: class 1) and, for a classifier, its
``favorable_threshold`` (None: 0.5), in every view that reads them (the
distances of "data_comparing" do not, and refuse them).  The values a call gives
are also stored on the service (``favorable_class``, ``favorable_threshold``)
for the dashboard's pages, which hand them back explicitly; no study reads the
stored ones, so an answer never depends on which views ran before.  Each view
adds its group lists when they differ from the ones it added last; only the
segmented view reuses its stored result, and only while its arguments (class
and cut-off included) and the pairs are unchanged.  Every figure says the
favourable class and the cut-off it was computed with.
"""

import numpy as np
import pandas as pd

from ...config import CLS_METRICS, FAIRNESS_LIST, REG_METRICS
from ...data.class_names import asked_class, class_namer, class_options
from ...diagnoser.fairness import Fairness, categorical_segments, equal_count_segments
from ...diagnoser.fairness.segments import category_sort
from ...diagnoser.fairness.diagnoser import (DISTANCE_CAPTION, FavorableThreshold, add_pairs, class_one_marked,
                                             empty_segment_note, favorable_class_value, is_regression_model,
                                             missing_rows_note, outcome_caption, signed_threshold,
                                             threshold_rows_note,
                                             to_original_scale, undefined_note)
from ...diagnoser._undefined_scores import numbers_text, subset_reason, undefined_score_text
from ...diagnoser.utils import categorical_names, category_distance_note, get_scoring_metric
from ...exceptions import KelvraError, KelvraInfo
from ...threads import limited_call
from ...utils import TestResult, parameter_check, render_validation, safe_execute
from ...utils.results import joined_notes
from ...utils.row_sources import note_rows, rows_kept
from ...utils.validation import (FIGSIZE, THRESHOLDING_BINS_CEILING, Count, NonEmptyList, Number, choices_text,
                                 refuses_unread)
from . import _binning, _thresholding
from ._importance import rank_features
from ._option_text import BINNING, FIGURE_SIZE, GROUPS, OUTCOME, PERFORMANCE, with_options
from ._pair_categories import PairCategories
from ._progress import Progress
from ._records import make_record, pair_snapshot, same_record
from ._group_pairs import GroupPairsMixin
from ._row_cells import RowCells
from ._rows import original_rows, test_output, unweighted_note
from ._segment_features import (SegmentBins, check_segment_feature, prepared_segment_column, segment_features,
                                target_segments_named)
from ._unchanged import unchanged_when_refused

# scikit-learn's own test raises for estimators without tags; this one reads
# the tags when present and the older ``_estimator_type`` otherwise.
is_regressor = is_regression_model

METRIC_DICT = {"AIR": "adverse_impact_ratio", "SMD": "standardized_mean_difference",
               "Precision": "precision_ratio", "Recall": "recall_ratio"}
DISPLAY_METRIC = {"SMD": "SMD(%)", "AIR": "AIR", "Precision": "Precision", "Recall": "Recall"}
GENERAL_METRICS = ["AIR", "SMD", "Precision", "Recall"]
DISTANCE_METRICS = ["PSI", "WD1", "KS"]
THRESHOLDING_OF_REGRESSION = ("Thresholding is a classification study: a regression's prediction is no "
                              "probability to cut.")
# The favourable threshold of a classifier when neither the call nor the service gives one.
DEFAULT_CLASS_THRESHOLD = 0.5

# The options each study reads; another option given to it is refused by name.  Every study reads the
# group pairs.  The distances of "data_comparing" compare the features' values, which the favourable
# outcome does not change; original_scale is read by no study (the table's scale is the service's own).
_GROUP_OPTIONS = ("group_category", "reference_group", "protected_group", "weighted")
_READS = {
    "metrics": _GROUP_OPTIONS + ("metric", "favorable_class", "favorable_threshold", "metric_threshold", "figsize"),
    "segmented": _GROUP_OPTIONS + ("segment_feature", "segment_bins", "metric", "favorable_class",
                                   "favorable_threshold", "metric_threshold", "figsize"),
    "thresholding": _GROUP_OPTIONS + ("metric", "performance_metric", "favorable_class", "favorable_threshold",
                                      "thresholding_bins", "figsize"),
    "binning": _GROUP_OPTIONS + ("metric", "performance_metric", "favorable_class", "favorable_threshold",
                                 "binning_dict", "binning_highlight", "binning_original", "figsize"),
    "data_comparing": _GROUP_OPTIONS + ("distance_metric", "figsize"),
}


class FairnessAPI(GroupPairsMixin):
    """Fairness of one model pipeline between protected and reference groups.

    Parameters
    ----------
    pipeline : ModelPipeline
        A pipeline with a fitted estimator; the study runs on its test rows.
    highcode_mode : bool
        Kept for callers.
    original_scale : bool
        True: the diagnoser's table holds the dataset's own columns (original
        scale) plus "Prediction"; False: the model features, the target and
        "Prediction".
    """

    def __init__(self, pipeline=None, highcode_mode=False, original_scale=False):
        self.metrics_list = ["AIR", "SMD", "Precision", "NPV", "Recall", "TNR"]
        self.metrics_list_relate_threshold = ["AIR", "FPR", "FNR", "TNR", "NPV", "Precision", "Recall"]
        self.pipeline = pipeline
        self.highcode_mode = highcode_mode
        self.estimator = pipeline.estimator
        self.feature_names = pipeline.get_feature_names()
        self.feature_types = pipeline.get_feature_types()
        self.target_name = pipeline.get_target_name()
        self.meta_info = pipeline.dataset.meta_info
        self.original_scale = original_scale
        # The table of the original scale is built from the loaded rows: a registered model is given the test
        # rows by position, and no model-scale copy of them is made only to be set up (the re-binning study
        # reads them when it runs).
        x, y = pipeline.scored_rows(test=True) if original_scale else pipeline.get_removed_data()[:2]
        self.fairness = Fairness(self.estimator, self.feature_names, self.target_name, self.meta_info,
                                 pipeline.dataset.yt)
        # The pipeline's held predictions of these rows spare the model a pass over them.
        held = test_output(pipeline)
        # The loaded test rows gathered for the table, kept (their columns shared with it): the re-binning
        # study gives a registered model these rows, not a second gather of them.
        self._test_table = None
        if original_scale:
            positions = pipeline.get_row_positions(test=True)
            ori_x = original_rows(pipeline, positions, y)
            self._test_table = (pipeline.dataset.data, positions, ori_x)
            self.fairness.fit(x, y, ori_x=ori_x, prediction=held)
        else:
            self.fairness.fit(x, y, prediction=held)
        self.binning_result = None
        self.binning_dict = {}
        self.init_result = None
        self.favorable_threshold = None
        self.favorable_class = None
        self.metric_dict = dict(METRIC_DICT)
        self.display_metric = dict(DISPLAY_METRIC)
        # Per view, the group lists it added last.
        self._applied_groups = {}
        # The importance ranking interprets the whole model (seconds on a large
        # table) and only the data comparison reads it: it is made when first read.
        self._ranking = None

    # ------------------------------------------------------------------ importance ranking

    def _ranked(self):
        if self._ranking is None:
            self._ranking = rank_features(self.pipeline)
        return self._ranking

    @property
    def vi(self):
        """The "Feature Name"/"Importance" table, ranked once when first read; None when the ranking failed."""
        return self._ranked()[0]

    @vi.setter
    def vi(self, table):
        self._ranking = (table, None if table is not None else self.vi_error)

    @property
    def vi_error(self):
        """Why the ranking failed (None when it did not, or has not been made yet)."""
        return None if self._ranking is None else self._ranking[1]

    # ------------------------------------------------------------------ dispatcher

    @safe_execute
    @refuses_unread(_READS)
    @unchanged_when_refused
    def model_fairness(self, show=None, metric="AIR", favorable_class=None, segment_feature=None, group_category=None,
                       reference_group=None, protected_group=None, favorable_threshold=None, metric_threshold=None,
                       thresholding_bins=20, segment_bins=5, performance_metric=None, distance_metric=None,
                       weighted=None, binning_dict=None, binning_highlight=None, binning_original=False,
                       original_scale=False, figsize=None):
        """Run one fairness study: show is "metrics", "segmented", "thresholding", "binning" or "data_comparing".

        show : "metrics"
            The metric of each group pair (``metric``, ``favorable_class``,
            ``favorable_threshold``, ``metric_threshold``, ``figsize``).
        show : "segmented"
            The metric per segment of ``segment_feature`` (also
            ``segment_bins``).
        show : "thresholding"
            The metric and ``performance_metric`` over a grid of
            ``thresholding_bins`` prediction cut-offs (classifiers).
        show : "binning"
            The metric and ``performance_metric`` under every re-binning of
            ``binning_dict`` (``binning_highlight``, ``binning_original``).
        show : "data_comparing"
            Each feature's ``distance_metric`` between the two groups of a
            pair (``figsize``); the favourable outcome does not change it.
        metric : "AIR" (default; adverse impact ratio), "Precision" or "Recall"
            (ratios of the two groups) for a classifier; "SMD" (standardized
            mean difference) for a regressor.

        A regressor's SMD is seen from the favourable side: at
        favorable_class 0 (lower predictions favourable) it is the reference
        group's mean minus the protected group's, so below 0 the protected
        group is the less favoured one at either class, and the limit line is
        drawn at -metric_threshold.  Precision and Recall are ratios of class
        1 at either class, as their note says.

        On data prepared with a sample weight column the weights are not
        applied: every number counts each test row once (a weighted pair's
        rows by their group weight), and each result says so.

        Every study reads the group lists.  An option the key does not read is
        refused, naming it and the key's options (``original_scale`` is read
        by no study: the table's scale is the service's own).

        favorable_class and favorable_threshold are this call's own, in every
        view that reads them: None means class 1 and, for a classifier, the
        cut-off 0.5 (a regressor's mean difference reads no cut-off).  The
        favourable outcome stored on the service (``set_favorable``, the
        dashboard's setting page) is not read: pass it to use it.  The values
        given are stored for the pages; a call that gives neither (the
        defaults, None) stores nothing, so an open page stays current.  Each figure's title line says the
        class and the cut-off computed with; "thresholding" computes every
        cut-off of its grid and shows the rows of the grid point nearest
        favorable_threshold.
        """
        dataset = self.pipeline.dataset
        metric_list = list(REG_METRICS) if dataset.task_type == "regression" else list(CLS_METRICS)
        if performance_metric is None:
            performance_metric = metric_list[0]
        all_features = dataset.columns
        useful_features = segment_features(dataset)
        # A class given by the target's label is that class: "Yes" is 1 when "Yes" sorts after "No".
        favorable_class = asked_class(dataset, favorable_class)
        argument_valid_dict = {key: [] for key in FAIRNESS_LIST}
        argument_valid_dict.update({
            "general": [
                [group_category, "group_category", PairCategories(all_features, weighted), False],
                [favorable_class, "favorable_class", class_options(dataset), False],
                [metric, "metric", list(GENERAL_METRICS), False],
                [reference_group, "reference_group", NonEmptyList(), False],
                [protected_group, "protected_group", NonEmptyList(), False],
                [favorable_threshold, "favorable_threshold", FavorableThreshold(is_regressor(self.estimator)), False],
                [metric_threshold, "metric_threshold", Number(), False],
                [thresholding_bins, "thresholding_bins", Count(THRESHOLDING_BINS_CEILING, low=2), True],
                [segment_bins, "segment_bins", SegmentBins(len(self.fairness.df)), True],
                [performance_metric, "performance_metric", metric_list, False],
                [distance_metric, "distance_metric", list(DISTANCE_METRICS), False],
                [weighted, "weighted", list, False],
                [figsize, "figsize", FIGSIZE, False],
            ],
            "segmented": [[segment_feature, "segment_feature", useful_features, True]],
            "binning": [[binning_dict, "binning_dict", dict, False],
                        [binning_original, "binning_original", bool, False]],
        })
        parameter_check(show, "show", FAIRNESS_LIST, True)
        render_validation(argument_valid_dict["general"])
        render_validation(argument_valid_dict[show])
        if show == "binning":
            # The ID's form is checked before the search; its range once the search counted the configurations.
            _binning.check_highlight(binning_highlight)
        if metric not in self.metrics_list:
            raise KelvraError(f"metric should name a fairness metric. {choices_text(metric, GENERAL_METRICS)}")
        groups = {"group_category": group_category, "reference_group": reference_group,
                  "protected_group": protected_group}
        if show == "metrics":
            return self.metrics(group_category, reference_group, protected_group, metric=metric,
                                favorable_class=favorable_class, favorable_threshold=favorable_threshold,
                                weighted=weighted, metric_threshold=metric_threshold, figsize=figsize)
        if show == "segmented":
            return self.segmented(**groups, segment_feature=segment_feature, metric=metric,
                                  favorable_class=favorable_class, favorable_threshold=favorable_threshold,
                                  segment_bins=segment_bins, weighted=weighted, metric_threshold=metric_threshold,
                                  figsize=figsize)
        if show == "thresholding":
            if is_regressor(self.estimator):
                raise KelvraError(THRESHOLDING_OF_REGRESSION)
            return self.thresholding(**groups, performance_metric=performance_metric, fairness_metric=metric,
                                     favorable_class=favorable_class, favorable_threshold=favorable_threshold,
                                     thresholding_bins=thresholding_bins, weighted=weighted, figsize=figsize)
        if show == "binning":
            return self.binning(**groups, performance_metric=performance_metric, fairness_metric=metric,
                                favorable_class=favorable_class, favorable_threshold=favorable_threshold,
                                binning_dict=binning_dict, weighted=weighted, highlight=binning_highlight,
                                show_original=binning_original, figsize=figsize)
        # Without a distance named, the population stability index is the one drawn.  The distances do not
        # read the favourable outcome: none is passed, so the setting stored for the pages stays.
        figure, result = self._data_comparison(group_category, reference_group, protected_group,
                                               "PSI" if distance_metric is None else distance_metric,
                                               None, None, weighted=weighted, figsize=figsize)
        fairness = self.fairness
        categorical = categorical_names(fairness.feature_names,
                                        [(fairness.meta_info or {}).get(name) for name in fairness.feature_names])
        note = joined_notes(self._weighted_pairs_note(), missing_rows_note(fairness),
                            category_distance_note("PSI" if distance_metric is None else distance_metric, categorical),
                            self._undefined_distances_note(result), self._unweighted_note())
        return TestResult(figure=figure, data=result, msg=note, msg_type=None if note is None else "info")

    # ------------------------------------------------------------------ groups and favourable outcome

    def set_groups(self, group_category=None, reference_group=None, protected_group=None, weighted=None):
        """Add the given pairs (weighted ones at the positions in ``weighted``); refuse a service without pairs."""
        add_pairs(self.fairness, group_category, reference_group, protected_group, weighted)
        self._require_pairs()

    def _require_pairs(self):
        """Refuse a study without pairs: the pairs may all be removed after a study stored its arguments."""
        if not self.fairness.reference_groups:
            raise KelvraError("No group selected.")

    def set_favorable(self, favorable_class=None, favorable_threshold=None):
        """Store the favourable class and threshold for the pages; None keeps the stored value.

        The studies compute with their own arguments, never with these.
        """
        if favorable_class is not None:
            self.favorable_class = favorable_class
        if favorable_threshold is not None:
            self.favorable_threshold = favorable_threshold

    def _apply_groups(self, view, group_category, reference_group, protected_group, weighted):
        """Add the call's pairs unless ``view`` added these very lists last; refuse a study without pairs.

        Lists added once are not added again (the diagnoser refuses a pair
        twice); the pairs held, however they were set, are what every view studies.
        """
        record = make_record(self.estimator, group_category=group_category, reference_group=reference_group,
                             protected_group=protected_group, weighted=weighted)
        applied = self._applied_groups
        if same_record(applied.get(view), record):
            self._require_pairs()
            return
        self.set_groups(group_category=group_category, reference_group=reference_group,
                        protected_group=protected_group, weighted=weighted)
        applied[view] = record

    def _outcome(self, favorable_class, favorable_threshold):
        """(class, cut-off) a study computes with: the call's own; None gives class 1 and a classifier's 0.5.

        A regressor's cut-off is passed on as given: the mean difference does not read it.
        """
        klass = favorable_class_value(favorable_class)
        if is_regressor(self.estimator):
            return klass, favorable_threshold
        return klass, DEFAULT_CLASS_THRESHOLD if favorable_threshold is None else favorable_threshold

    def _caption(self, klass, cutoff, grid_point=None):
        return outcome_caption(klass, cutoff, is_regressor(self.estimator), grid_point,
                               class_name=class_namer(self.pipeline.dataset))

    # ------------------------------------------------------------------ metric views

    def _metric_name(self, metric):
        if metric not in self.metric_dict:
            raise KelvraError(f"metric should name a fairness metric. {choices_text(metric, GENERAL_METRICS)}")
        return self.metric_dict[metric]

    def metrics(self, group_category=None, reference_group=None, protected_group=None, metric="AIR",
                favorable_class=None, favorable_threshold=None, weighted=None, metric_threshold=0.8,
                figsize=(8, 6)):
        """The metric of every pair: a bar per pair and the table of values, at the call's class and cut-off."""
        klass, cutoff = self._outcome(favorable_class, favorable_threshold)
        record = make_record(self.estimator, group_category=group_category, reference_group=reference_group,
                             protected_group=protected_group, metric=metric, favorable_class=klass,
                             favorable_threshold=cutoff, weighted=weighted)
        self._apply_groups("metrics", group_category, reference_group, protected_group, weighted)
        self.set_favorable(favorable_class=favorable_class, favorable_threshold=favorable_threshold)
        self.metrics_params = record
        self.metrics_output = self.fairness.metrics_calculation(
            metric=self._metric_name(metric), favorable_class=klass, favorable_threshold=cutoff)
        threshold = signed_threshold(metric, metric_threshold)
        figure = self.fairness.plot_metrics(self.metrics_output, metric_name=metric, metric_threshold=threshold,
                                            figsize=figsize, caption=self._caption(klass, cutoff))
        table = self.fairness.metrics_table(self.metrics_output, metric_name=metric)
        return self._noted(figure, table, metric, self.metrics_output, klass, cutoff)

    def segmented(self, group_category, reference_group, protected_group, segment_feature, metric,
                  favorable_class, favorable_threshold, segment_bins, weighted, metric_threshold, figsize):
        """The metric of every pair per segment of ``segment_feature``, at the call's class and cut-off.

        The stored result is reused while the arguments and the pairs are those it was computed with.
        """
        klass, cutoff = self._outcome(favorable_class, favorable_threshold)
        record = make_record(self.estimator, group_category=group_category, reference_group=reference_group,
                             protected_group=protected_group, segment_feature=segment_feature, metric=metric,
                             favorable_class=klass, favorable_threshold=cutoff, segment_bins=segment_bins,
                             weighted=weighted)
        self._check_segment_feature(segment_feature, segment_bins)
        self._apply_groups("segmented", group_category, reference_group, protected_group, weighted)
        self.set_favorable(favorable_class=favorable_class, favorable_threshold=favorable_threshold)
        pairs = (pair_snapshot(self.fairness), tuple(self.fairness.weighted_group))
        if not hasattr(self, "segmented_output") or getattr(self, "_segmented_state", None) != pairs \
                or not same_record(getattr(self, "segmented_params", None), record):
            metric_name = self._metric_name(metric)
            segments = self._get_segments(segment_feature, segment_bins)
            self.segmented_output = self.fairness.metrics_calculation(
                metric=metric_name, favorable_class=klass, favorable_threshold=cutoff, segment=segments)
            self.segmented_empty = self.fairness.empty_groups(segments)
            self.segmented_params = record
            self._segmented_state = pairs
        threshold = signed_threshold(metric, metric_threshold)
        figure = self.fairness.plot_segmented_metrics(self.segmented_output, metric_name=metric,
                                                      metric_threshold=threshold, sort_method=self.sort_method,
                                                      figsize=figsize, caption=self._caption(klass, cutoff))
        table = self.fairness.segmented_metrics_table(self.segmented_output, metric_name=metric,
                                                      sort_method=self.sort_method)
        table = self._target_segments_named(table, segment_feature)
        return self._noted(figure, table, metric, self.segmented_output, klass, cutoff, self.segmented_empty,
                           self.segment_note, self.sort_method)

    def _target_segments_named(self, table, segment_feature):
        """Segments of a classification target named as classes, code and label (``1 ("Yes")``), not 0.0/1.0."""
        return target_segments_named(table, self.pipeline.dataset, segment_feature)

    def _noted(self, figure, table, metric, output, favorable_class, favorable_threshold, empty_groups=None,
               segment_note=None, sort_method=None):
        """The view's result, with notes: undefined ratios (NaN in the table, naming the segments where a
        group has no rows), ratios of class 1 when another class is favourable (also in the figure's title),
        and the rows whose probability sits at the favourable threshold."""
        key, title = self.metric_dict[metric], self.fairness.title_metric[metric]
        # Segments are named by their numbers in the table, which puts a category's labels in display order.
        notes = [self._class_one(figure, metric, favorable_class),
                 undefined_note(key, title, output, empty_groups, sort_method),
                 empty_segment_note(title, output, empty_groups, sort_method), missing_rows_note(self.fairness),
                 segment_note, self._threshold_rows_note(favorable_threshold), self._unweighted_note()]
        note = joined_notes(*notes)
        return TestResult(figure=figure, data=table.reset_index(drop=True), msg=note,
                          msg_type=None if note is None else "info")

    @staticmethod
    def _undefined_performance_note(score_name, scores, places, place_name, labels, at="at"):
        """Where the performance score beside the fairness metric is undefined (NaN), and why (the test rows
        hold one class, for AUC); None when it is defined everywhere."""
        scores = pd.to_numeric(pd.Series(scores), errors="coerce").to_numpy(dtype=float)
        missing = np.isnan(scores)
        if not missing.any():
            return None
        places = np.asarray(places)[missing]
        where = f"{at} every {place_name}" if missing.all() else \
            f"{at} the {place_name}{'s' if len(places) > 1 else ''} {numbers_text(places)}"
        return undefined_score_text(score_name, where, subset_reason(score_name, labels, "the test rows"))

    def _class_one(self, figure, metric, favorable_class):
        return class_one_marked(figure, self.metric_dict[metric], self.fairness.title_metric[metric], favorable_class)

    def _unweighted_note(self):
        return unweighted_note([self.pipeline])

    def _threshold_rows_note(self, favorable_threshold):
        """The rows at the favourable threshold, and how the model's own predict() labels them."""
        return threshold_rows_note(self.fairness, favorable_threshold,
                                   lambda: self.pipeline.get_predictions(test=True)[0])

    def _is_categorical(self, feature):
        return self.meta_info.get(feature) == "categorical"

    def _check_segment_feature(self, segment_feature, segment_bins):
        """Refuse a feature outside the test table, and a bin count the numerical cut cannot make."""
        check_segment_feature(self.fairness.df, self.meta_info, segment_feature, segment_bins)

    def _get_segments(self, segment_feature, segment_bins):
        """The segment table of ``segment_feature``: categories (a classifier's classes), or equal-count bins of a
        numerical feature."""
        self._check_segment_feature(segment_feature, segment_bins)
        column, self.segment_note = prepared_segment_column(self.pipeline, self.fairness.df[segment_feature])
        # A classifier's target is cut by its classes, whatever its type (its labels 2 and 5 are the codes 0, 1).
        if self._is_categorical(segment_feature) or self.fairness.is_class_column(segment_feature):
            segments, sort_method = categorical_segments(column), category_sort(column)
        else:
            segments, sort_method = equal_count_segments(column, segment_bins, segment_feature), "sort"
        self.sort_method = sort_method
        return segments

    # ------------------------------------------------------------------ data comparison

    def _data_comparison(self, group_category=None, reference_group=None, protected_group=None,
                         distance_metric="psi", favorable_class=1, favorable_threshold=None, weighted=None,
                         figsize=None):
        """(figure, distances): each feature's distance between the groups of every pair, beside its importance.

        The distances compare the features' values: the favourable class and
        cut-off do not change them (the ones given are stored for the pages).
        """
        if self.vi is None:
            raise KelvraError(f"Feature importance is not available: {self.vi_error}")
        klass, _ = self._outcome(favorable_class, favorable_threshold)
        self._apply_groups("data_comparing", group_category, reference_group, protected_group, weighted)
        self.set_favorable(favorable_class=favorable_class, favorable_threshold=favorable_threshold)
        if len(self._weighted_pairs()) == len(self.fairness.group_categories):
            raise KelvraInfo("Weighted pairs have no distance view, and every pair is weighted: group "
                             + ", ".join(self._weighted_pairs()) + ".")
        result = self.fairness.prediction_distance(metric_name=distance_metric, favorable_class=klass)
        result["value"]["vi"] = self.vi
        figure = self.fairness.plot_marginal_distance(result=result, figsize=figsize, caption=DISTANCE_CAPTION)
        return figure, result

    def _weighted_pairs(self):
        """The weighted pairs ("index (category)"): the distance view has no distances for them."""
        fairness = self.fairness
        return [f"{i} ({category})" for i, category in enumerate(fairness.group_categories)
                if category in fairness.weighted_group]

    def _weighted_pairs_note(self):
        weighted = self._weighted_pairs()
        if not weighted:
            return None
        return "Weighted pairs have no distance view: group " + ", ".join(weighted) + " is not drawn."

    def _undefined_distances_note(self, result):
        """The pairs and features whose distance is undefined (NaN): a group holds no value of the feature, its
        rows' values all missing.  None when every distance is defined."""
        fairness = self.fairness
        # The distance view lists the pairs that are not weighted, in pair order.
        pairs = [i for i, category in enumerate(fairness.group_categories) if category not in fairness.weighted_group]
        parts = []
        for i, (features, distances) in zip(pairs, result["value"]["distance_value"]):
            undefined = [f'"{name}"' for name, value in zip(features, distances) if np.isnan(value)]
            if undefined:
                parts.append(f"group {i} on {', '.join(undefined)}")
        if not parts:
            return None
        name = result["value"]["distance_title"]
        return (f"{name} is undefined (NaN) for {'; '.join(parts)}: a group of the pair holds no value of the "
                "feature (its rows' values are all missing).")

    def data_comparing(self, group_category=None, reference_group=None, protected_group=None,
                       distance_metric="psi", favorable_class=1, favorable_threshold=None, weighted=None,
                       figsize=None):
        """Draw each feature's distance between the groups of every pair beside its importance; returns the
        figure."""
        return self._data_comparison(group_category, reference_group, protected_group, distance_metric,
                                     favorable_class, favorable_threshold, weighted=weighted, figsize=figsize)[0]

    # ------------------------------------------------------------------ prediction-threshold study

    def thresholding(self, group_category, reference_group, protected_group, performance_metric, fairness_metric,
                     favorable_class, favorable_threshold, thresholding_bins, weighted, figsize):
        """Fairness and performance over a grid of cut-offs at the call's class; the rows of the grid point
        nearest the call's cut-off (None: 0.5)."""
        _thresholding.check_bins(thresholding_bins)
        klass, requested = self._outcome(favorable_class, favorable_threshold)
        record = make_record(self.estimator, group_category=group_category, reference_group=reference_group,
                             protected_group=protected_group, performance_metric=performance_metric,
                             fairness_metric=fairness_metric, favorable_class=klass,
                             thresholding_bins=thresholding_bins, weighted=weighted)
        score_name, _, scoring_func, needs_proba, _ = get_scoring_metric(performance_metric, average=True)
        self._apply_groups("thresholding", group_category, reference_group, protected_group, weighted)
        # The requested cut-off picks a grid point: it is no favourable setting, and is not stored.
        self.set_favorable(favorable_class=favorable_class, favorable_threshold=None)
        self.cutoff_params = record
        self.cutoff_output = self._get_thresholding_grid(thresholding_bins=thresholding_bins,
                                                         fairness_metric=fairness_metric,
                                                         scoring_func=scoring_func, score_name=score_name,
                                                         needs_proba=needs_proba, favorable_class=klass)
        selected = _thresholding.nearest_cutoff(self.grid, requested)
        figure = self._plot_thresholding(red_threshold=selected, fairness_metric=fairness_metric,
                                         score_name=score_name, figsize=figsize,
                                         caption=self._caption(klass, requested, grid_point=selected))
        display_name = self.display_metric[fairness_metric]
        rows = self.cutoff_output[self.cutoff_output["Threshold"] == selected].copy()
        rows.columns = [*_thresholding.GROUP_COLUMNS, display_name, "Threshold", score_name]
        rows = rows[[*_thresholding.GROUP_COLUMNS, "Threshold", display_name, score_name]]
        note = undefined_note(self.metric_dict[fairness_metric], self.fairness.title_metric[fairness_metric],
                              rows[display_name].to_numpy(dtype=float))
        if note is not None:
            note = note.replace(": a denominator", f" at the cut-off {selected:.4g}: a denominator", 1)
        scores = self.cutoff_output.drop_duplicates("Threshold")
        undefined_score = self._undefined_performance_note(
            score_name, scores["Performance_result"], scores["Threshold"], "cut-off",
            self.fairness.df[self.target_name])
        # Its score reads the labels of each cut-off, as its ratio does: the rows at the cut-off are class 1
        # in both, whatever the model's predict() gives them, so the note says no more than that.
        note = joined_notes(self._class_one(figure, fairness_metric, klass), note,
                            missing_rows_note(self.fairness), threshold_rows_note(self.fairness, selected),
                            undefined_score, self._unweighted_note())
        return TestResult(figure=figure, data=rows.reset_index(drop=True), msg=note,
                          msg_type=None if note is None else "info")

    def _get_thresholding_grid(self, thresholding_bins, fairness_metric, scoring_func, score_name,
                               needs_proba=False, favorable_class=1):
        """The sweep table: every pair's fairness (``favorable_class`` favourable) and the performance score at
        every grid cut-off.

        A score of probabilities (``needs_proba``: AUC, Brier, LogLoss) is the
        same at every cut-off: scored on the 0/1 labels it would be another
        number under the same name.
        """
        df = self.fairness.df
        prediction = df[self.fairness.prediction_name].to_numpy(dtype=float)
        label = df[self.target_name].to_numpy().astype(int)
        self.grid = _thresholding.cutoff_grid(prediction, thresholding_bins)
        self.grid_step = self.grid[1] - self.grid[0]
        values = self.fairness._metric_matrix(self._metric_name(fairness_metric), favorable_class, self.grid)
        # Unweighted; on the 0/1 labels of each cut-off unless the score reads probabilities.
        if needs_proba:
            performance = [scoring_func(label, prediction)] * len(self.grid)
        else:
            performance = [scoring_func(label, (prediction >= t).astype(int)) for t in self.grid]
        return _thresholding.sweep_table(self.get_group_df(), values, self.grid, performance)

    def _plot_thresholding(self, red_threshold, fairness_metric, score_name, figsize, caption=None):
        return _thresholding.plot_thresholding(self.cutoff_output, red_threshold, fairness_metric, score_name,
                                               figsize, caption)

    # ------------------------------------------------------------------ feature re-binning study

    def binning(self, group_category, reference_group, protected_group, performance_metric, fairness_metric,
                favorable_class, favorable_threshold, binning_dict, weighted, highlight, show_original, figsize):
        """Fairness against performance under every combination of the recorded binning choices, at the call's
        class and cut-off."""
        klass, cutoff = self._outcome(favorable_class, favorable_threshold)
        # The record holds the caller's own objects: an entry added in place
        # to the same binning_dict is no change (the search reruns anyway).
        record = {"estimator": self.estimator, "group_category": group_category, "reference_group": reference_group,
                  "protected_group": protected_group, "performance_metric": performance_metric,
                  "fairness_metric": fairness_metric, "favorable_class": klass,
                  "favorable_threshold": cutoff, "binning_dict": binning_dict, "weighted": weighted}
        self._apply_groups("binning", group_category, reference_group, protected_group, weighted)
        self.set_favorable(favorable_class=favorable_class, favorable_threshold=favorable_threshold)
        self.binning_params = record
        output = self._get_binning_output(fairness_metric=fairness_metric, performance_metric=performance_metric,
                                          binning_dict=binning_dict, favorable_class=klass,
                                          favorable_threshold=cutoff)
        _binning.check_highlight(highlight, len(self.binning_settings))
        self.binning_output = output
        figure = self._plot_binning(fairness_metric=fairness_metric, performance_metric=performance_metric,
                                    show_original=show_original, highlight=highlight, figsize=figsize,
                                    caption=self._caption(klass, cutoff))
        column = self.display_metric[fairness_metric]
        table = _binning.study_table(output, column, performance_metric)
        pair_of_row = output["Group Index"].to_numpy()
        values = output[column].to_numpy(dtype=float)
        per_pair = [values[pair_of_row == i] for i in range(len(self.fairness.reference_groups))]
        note = undefined_note(self.metric_dict[fairness_metric], self.fairness.title_metric[fairness_metric],
                              per_pair)
        if note is not None:
            note = note.replace(": a denominator", " in some configurations: a denominator", 1)
        entries = _binning.check_entries(binning_dict, self.feature_names, self.feature_types)
        empty_ranges = _binning.empty_custom_ranges_note(entries, np.asarray(self.pipeline.get_removed_data()[0]),
                                                         self._shown_range())
        scores = output.drop_duplicates("Configuration ID")
        undefined_score = self._undefined_performance_note(
            self.binning_config["score_name"], scores[self.binning_config["score_name"]],
            scores["Configuration ID"], "configuration", self.pipeline.get_removed_data()[1], at="in")
        note = joined_notes(empty_ranges, self._class_one(figure, fairness_metric, klass), note,
                            missing_rows_note(self.fairness), undefined_score, self._unweighted_note())
        return TestResult(figure=figure, data=table, msg=note, msg_type=None if note is None else "info")

    def get_binning_bound(self, feature):
        """(minimum, maximum) of ``feature`` over the training rows, on the model's scale."""
        if feature not in self.feature_names:
            raise KelvraError(f'"{feature}" is not a feature of the model.')
        train_x = self.pipeline.get_data(train=True)[0]
        column = np.asarray(train_x)[:, list(self.feature_names).index(feature)]
        return column.min(), column.max()

    def get_feature_rebinning_config(self, performance_metric="ACC", fairness_metric="AIR"):
        """The metric pair a binning study reports: score name and sign, fairness display name."""
        score_name, score_sign, _, _, _ = get_scoring_metric(performance_metric, average=True)
        return {"score_name": score_name, "fairness_metric": self.display_metric[fairness_metric],
                "performance_metric": performance_metric, "score_sign": score_sign}

    def _shown_range(self):
        """How the tables write a custom range: in the data's own units on the original scale.

        The binning entries keep the model's units, which the search reads.
        """
        to_original = getattr(self.pipeline, "transform_original", None)
        if not self.original_scale or to_original is None:
            return _binning.as_given
        return _binning.data_units_range(to_original)

    def set_feature_bin(self, binning_feature=None, binning_method="quantile", binning_range=()):
        """Record how ``binning_feature`` may be re-binned (checked only when a study runs)."""
        self.binning_dict[binning_feature] = {"type": binning_method, "value": binning_range}

    def get_binning_table(self):
        """One row per recorded feature: "Feature", "Binning Method", "Range"."""
        shown = self._shown_range()
        rows = [[feature, entry["type"], _binning.range_text(feature, entry, shown)]
                for feature, entry in self.binning_dict.items()]
        return pd.DataFrame(rows, columns=["Feature", "Binning Method", "Range"])

    def _get_binning_output(self, fairness_metric, performance_metric, binning_dict, favorable_class=None,
                            favorable_threshold=None):
        """The search table: per configuration, every pair's fairness and one performance score.

        The favourable class and cut-off are the study's (None: class 1, 0.5).

        At most ``MAX_BINNING_CONFIGURATIONS`` configurations (the original
        data included) are tried; a larger search is refused before any work.
        """
        metric_name = self._metric_name(fairness_metric)
        entries = _binning.check_entries(binning_dict, self.feature_names, self.feature_types)
        self._require_pairs()
        _binning.check_count(entries)
        config = self.get_feature_rebinning_config(performance_metric=performance_metric,
                                                   fairness_metric=fairness_metric)
        _, _, scoring_func, needs_proba, _ = get_scoring_metric(performance_metric, average=True)
        classifier = not is_regressor(self.estimator)
        klass, cutoff = self._outcome(favorable_class, favorable_threshold)
        # Checked before the search: a regressor refuses the ratios, a classifier the mean difference.
        self.fairness._checked_metric(metric_name, klass)

        self.binning_result = None
        self.binning_settings = _binning.settings(entries)
        test_x, test_y, _ = self.pipeline.get_removed_data()
        test_x = np.asarray(test_x, dtype=float)
        true_values = np.asarray(test_y, dtype=float)
        columns, codes = {}, {}
        for j, entry in enumerate(entries):
            # The edges of each bin count are cut from one sort of the values, not a partition each.
            ordered = _binning.sorted_values(test_x, entry)
            for option in entry.options:
                columns[j, option], codes[j, option] = _binning.rebinned_column(
                    test_x, entry, option, self.feature_names, self.feature_types, ordered)
        groups = self.fairness._group_arrays()
        cells = None
        if classifier:
            positive = None if metric_name == "adverse_impact_ratio" else self.fairness._positive()
            cells = RowCells.build(test_x, entries, codes, self.feature_types, positive, true_values, groups[0])
        group_df = self.get_group_df()
        display_name, score_name = config["fairness_metric"], config["score_name"]
        fairness_values, performance, texts = [], [], []
        shown_range = self._shown_range()
        # The re-binned columns are written into a copy in turn. Each configuration says the copy holds the
        # test rows with the columns it gives new values made, so that a registered model is given the test
        # rows as loaded, not looked up by value.
        x = test_x.copy() if entries else test_x
        # The option whose column x holds for each entry (None: the test values). Consecutive configurations
        # mostly differ in the last entries, and each column write sweeps the whole row-major copy, so only
        # the columns that change are written.
        held_options = [None] * len(entries)
        in_order = np.arange(len(test_x))
        # The model's output on the test rows as they are, when the pipeline holds it: not predicted again.
        held = test_output(self.pipeline)
        progress = Progress(len(self.binning_settings), "Binning")
        searched = 0
        # A registered model gathers the test rows once and swaps in each configuration's made columns.
        try:
            with rows_kept(self.estimator, self._test_table):
                for setting in self.binning_settings:
                    original = setting == _binning.ORIGINAL
                    if cells is not None and not original:
                        # One prediction per cell; sums and score over the rows summed per cell.
                        inputs = note_rows(cells.inputs(test_x, entries, columns, setting), test_x, cells.rows,
                                           made=_binning.made_columns(entries, setting))
                        scores = np.asarray(limited_call(self.estimator.predict_proba, inputs))[:, -1].ravel()
                        scores = cells.spread(scores)
                        scored = scores if needs_proba else (scores >= cutoff).astype(int)
                        values = self.fairness._metric_of_rows(metric_name, klass, cutoff,
                                                               scores, (cells.weights, *groups[1:]), cells.positive)
                        performance.append(scoring_func(cells.true_values, scored, sample_weight=cells.counts))
                    else:
                        for j, entry in enumerate(entries):
                            option = None if original else setting[j]
                            if held_options[j] != option:
                                x[:, entry.column] = test_x[:, entry.column] if original else columns[j, option]
                                held_options[j] = option
                        if entries:
                            note_rows(x, test_x, in_order,
                                      made=() if original else _binning.made_columns(entries, setting))
                        if classifier:
                            scores = (np.asarray(held, dtype=float) if original and held is not None else
                                      np.asarray(limited_call(self.estimator.predict_proba, x))[:, -1].ravel())
                            scored = scores if needs_proba else (scores >= cutoff).astype(int)
                        else:
                            predicted = (np.asarray(held, dtype=float) if original and held is not None else
                                         np.asarray(limited_call(self.estimator.predict, x)).ravel())
                            scores = to_original_scale(predicted, self.pipeline.dataset.yt)
                            scored = predicted
                        values = self.fairness._metric_matrix(metric_name, klass, [cutoff],
                                                              score=scores, groups=groups)[0]
                        performance.append(scoring_func(true_values, scored))
                    fairness_values.append(values)
                    texts.append(_binning.configuration_text(entries, setting, shown_range))
                    searched += 1
                    progress.step()
        finally:
            if searched:
                # Only the last configuration searched is kept (all of them, or those before a stop): its table
                # built once, not one per configuration.
                self.binning_result = pd.DataFrame({
                    **{column: group_df[column] for column in group_df.columns},
                    display_name: fairness_values[searched - 1], score_name: performance[searched - 1]})
        progress.close()
        self.binning_config = config
        return self._binning_table(group_df, fairness_values, performance, texts, display_name, score_name)

    @staticmethod
    def _binning_table(group_df, fairness_values, performance, texts, display_name, score_name):
        n_configs, n_pairs = len(texts), len(group_df)
        # One frame from all its columns: a frame grown a column at a time rebuilds its column labels each time.
        columns = {
            "Configuration ID": np.repeat(np.arange(n_configs), n_pairs),
            "Configuration": np.repeat(np.asarray(texts, dtype=object), n_pairs),
        }
        for column in _thresholding.GROUP_COLUMNS:
            columns[column] = np.tile(group_df[column].to_numpy(), n_configs)
        columns[display_name] = np.concatenate(fairness_values) if n_configs else np.empty(0)
        columns[score_name] = np.repeat(np.asarray(performance, dtype=float), n_pairs)
        return pd.DataFrame(columns)

    def _plot_binning(self, fairness_metric, performance_metric, show_original, highlight, figsize, caption=None):
        return _binning.plot_binning(self.binning_output, self.display_metric[fairness_metric], performance_metric,
                                     show_original, highlight, figsize, caption)


FairnessAPI.model_fairness.__doc__ = with_options(FairnessAPI.model_fairness.__doc__, GROUPS, OUTCOME, PERFORMANCE,
                                                   BINNING, FIGURE_SIZE)
