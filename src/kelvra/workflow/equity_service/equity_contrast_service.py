"""`FairnessCompareAPI`: several models' fairness side by side on the same group pairs.

The service fits one ``FairnessComp`` (one ``Fairness`` per model) on the
models' test rows, joined to the first pipeline's original-scale rows.  Every
group change made through the service goes to every model in order, so all
models hold the same pairs; the getters read the first model.

As in the single-model service, a comparison computes with the call's own
favourable class and cut-off (None: class 1 and 0.5); the values a call gives
are stored (``favorable_class``, ``favorable_threshold``) for the dashboard,
which hands them back, and which a change made in code puts out of date.
"""

import math
import numbers


from ...utils.kernel import display
from ...config import FAIRNESS_COMPARE_LIST
from ...data.class_names import asked_class, class_namer, class_options
from ...diagnoser.fairness import FairnessComp
from ...diagnoser.fairness.diagnoser import (FavorableThreshold, class_one_marked, empty_segment_note,
                                             favorable_class_value, is_regression_model, missing_rows_note,
                                             outcome_caption, replaced_reference_note, signed_threshold,
                                             threshold_rows_note,
                                             undefined_note)
from ...exceptions import KelvraError, KelvraInfo, KelvraWarning  # noqa: F401 - the service's error family
from ...utils import TestResult, parameter_check, render_validation, safe_execute
from ...utils.results import joined_notes
from ...utils.validation import FIGSIZE, NonEmptyList, Number, choices_text, refuses_unread
from ._pair_categories import PairCategories
from ._option_text import FIGURE_SIZE, GROUPS, OUTCOME, with_options
from ._records import make_record, pair_snapshot, same_record
from ._rows import test_rows, unweighted_note
from ._segment_features import (SegmentBins, check_segment_feature, prepared_segment_column, segment_features,
                                target_segments_named)
from ._unchanged import unchanged_when_refused

is_regressor = is_regression_model

METRIC_DICT = {
    "AIR": "adverse_impact_ratio",
    "SMD": "standardized_mean_difference",
    "FPR": "false_positive_rate_ratio",
    "FNR": "false_negative_rate_ratio",
    "TNR": "true_negative_rate_ratio",
    "NPV": "negative_predictive_ratio",
    "Precision": "precision_ratio",
    "Recall": "recall_ratio",
}
GENERAL_METRICS = ["AIR", "SMD", "Precision", "Recall"]
# A classifier's cut-off when the call gives none.
DEFAULT_CLASS_THRESHOLD = 0.5
# The options each comparison reads; another option given to it is refused by name (performance_metric and
# original_scale are read by neither: a comparison scores no performance, on the original scale always).
_METRIC_OPTIONS = ("group_category", "reference_group", "protected_group", "weighted", "metric", "favorable_class",
                   "favorable_threshold", "metric_threshold", "figsize")
_READS = {"metrics": _METRIC_OPTIONS, "segmented": _METRIC_OPTIONS + ("segment_feature", "segment_bins")}
DATASET_WARNING = "Compared models contain external models, and the corresponding datasets might be different."


_FAVORABLE_WORDS = {"higher": 1, "lower": 0}


def favorable_class_of(value):
    """Class 1 (prediction at or above the threshold) or 0 (below it); "higher"/"lower" name them."""
    if isinstance(value, str):
        if value in _FAVORABLE_WORDS:
            return _FAVORABLE_WORDS[value]
    elif isinstance(value, numbers.Integral) and not isinstance(value, bool) and value in (0, 1):
        return int(value)
    raise KelvraError('Unsupported value of "favorable_class"')


def favorable_threshold_of(value):
    """The threshold as a finite float; text such as "0.5" is read as a number."""
    try:
        if isinstance(value, bool):
            raise ValueError
        threshold = float(value.strip()) if isinstance(value, str) else float(value)
    except (TypeError, ValueError):
        threshold = math.nan
    if not math.isfinite(threshold):
        raise KelvraError("favorable_threshold should be a number.")
    return threshold


class FairnessCompareAPI:
    """Fairness metrics of several model pipelines on the same group pairs.

    Parameters
    ----------
    pipelines : dict
        Model name to model pipeline, at least one; the first one's dataset
        gives the original-scale table every model is joined to.
    highcode_mode : bool
        Passed to the dataset warning.
    original_scale : bool
        Kept for callers: the comparison always works on the original scale.
    """

    def __init__(self, pipelines=None, highcode_mode=False, original_scale=False):
        self.metrics_list = ["AIR", "SMD", "FPR", "FNR", "Precision", "Recall"]
        self.metrics_list_relate_threshold = ["AIR", "FPR", "FNR", "Precision", "Recall"]
        if not pipelines:
            raise KelvraError("pipelines should be a dict of at least one model name to its pipeline.")
        datasets = [pipeline.dataset for pipeline in pipelines.values()]
        if not all(first == second for i, first in enumerate(datasets) for second in datasets[i:]):
            from ...utils.kvwidget import KvWidget

            display(KvWidget.notification(text=DATASET_WARNING, signal_type="warn", highcode_mode=highcode_mode))
        first_name = next(iter(pipelines))
        self.single_pipeline = pipelines[first_name]
        self.pipelines = pipelines
        self.highcode_mode = highcode_mode
        self.estimator = {name: pipeline.estimator for name, pipeline in pipelines.items()}
        self.feature_names = {name: pipeline.get_feature_names() for name, pipeline in pipelines.items()}
        self.target_name = {name: pipeline.get_target_name() for name, pipeline in pipelines.items()}
        self.meta_info = self.single_pipeline.dataset.meta_info
        y_transformer = {name: pipeline.dataset.yt for name, pipeline in pipelines.items()}
        self.original_scale = original_scale
        self.fairness_compare = FairnessComp(estimator=self.estimator, feature_names=self.feature_names,
                                             feature_types=self.meta_info, target_name=self.target_name,
                                             y_transformer=y_transformer)
        removed = {name: pipeline.get_removed_data() for name, pipeline in pipelines.items()}
        x = {name: data[0] for name, data in removed.items()}
        y = {name: data[1] for name, data in removed.items()}
        ori_x = test_rows(self.single_pipeline, y[first_name])
        self.fairness_compare.fit(x, y, ori_x=ori_x)
        self.fairness = self.fairness_compare.fairness_dict[first_name]
        self.is_regressor = is_regressor(self.single_pipeline.estimator)
        self.metric_dict = dict(METRIC_DICT)
        self.favorable_class = None
        self.favorable_threshold = None

    # ------------------------------------------------------------------ dispatcher and views

    @safe_execute
    @refuses_unread(_READS)
    @unchanged_when_refused
    def compare_fairness(self, show=None, metric="AIR", favorable_class=None, segment_feature=None, group_category=None,
                         reference_group=None, protected_group=None, favorable_threshold=None, metric_threshold=0.8,
                         segment_bins=5, performance_metric=None, weighted=None, original_scale=False,
                         figsize=None):
        """Compare the models' fairness: show is "metrics" or "segmented".

        show : "metrics" or "segmented"
            The metric of each group pair for every model; the metric per
            segment of ``segment_feature`` for every model.
        metric : "AIR" (default; adverse impact ratio), "Precision" or "Recall"
            (ratios of the two groups) for classifiers; "SMD" (standardized
            mean difference) for regressors.

        favorable_class and favorable_threshold are this call's own: None
        means class 1 and, for classifiers, the cut-off 0.5; the favourable
        outcome stored on the service (the dashboard's setting page) is not
        read, and the values given are stored for the pages.  The figure's
        title line says the class and the cut-off computed with.

        A regressor's SMD and the class-1 ratios Precision and Recall read
        the favourable class as ``model_fairness`` does; sample weights are
        not applied, and each result says so on weighted data.

        Both read the group lists, ``metric``, the favourable outcome,
        ``metric_threshold`` and ``figsize``; "segmented" also
        ``segment_feature`` and ``segment_bins``.  An option the key does not
        read is refused, naming it and the key's options (``performance_metric``
        and ``original_scale`` are read by neither).
        """
        dataset = self.single_pipeline.dataset
        all_features = dataset.columns
        # A class given by the target's label is that class.
        favorable_class = asked_class(dataset, favorable_class)
        argument_valid_dict = {
            "general": [
                [group_category, "group_category", PairCategories(all_features, weighted), False],
                [favorable_class, "favorable_class", class_options(dataset), False],
                [metric, "metric", list(GENERAL_METRICS), False],
                [reference_group, "reference_group", NonEmptyList(), False],
                [protected_group, "protected_group", NonEmptyList(), False],
                [favorable_threshold, "favorable_threshold", FavorableThreshold(dataset.task_type == "regression"),
                 False],
                [metric_threshold, "metric_threshold", Number(), False],
                [segment_bins, "segment_bins", SegmentBins(len(self.fairness.df)), True],
                [weighted, "weighted", list, False],
                [figsize, "figsize", FIGSIZE, False],
            ],
            "metrics": [],
            "segmented": [[segment_feature, "segment_feature", segment_features(dataset), True]],
        }
        parameter_check(show, "show", FAIRNESS_COMPARE_LIST, True)
        render_validation(argument_valid_dict["general"])
        render_validation(argument_valid_dict[show])
        if metric not in self.metrics_list:
            raise KelvraError(f"metric should name a fairness metric. {choices_text(metric, GENERAL_METRICS)}")
        # What the pages show and hand back; a failed call puts the old values back.
        self._store_favorable(favorable_class, favorable_threshold)
        favorable_class = favorable_class_value(favorable_class)
        if favorable_threshold is None and not self.is_regressor:
            favorable_threshold = DEFAULT_CLASS_THRESHOLD
        common = {"group_category": group_category, "reference_group": reference_group,
                  "protected_group": protected_group, "metric": metric, "favorable_class": favorable_class,
                  "favorable_threshold": favorable_threshold, "weighted": weighted,
                  "metric_threshold": metric_threshold, "figsize": figsize}
        if show == "metrics":
            return self.metrics(**common)
        return self.segmented(**common, segment_feature=segment_feature, segment_bins=segment_bins)

    def metrics(self, group_category, reference_group, protected_group, metric, favorable_class,
                favorable_threshold, weighted, metric_threshold, figsize):
        """The metric of every pair for every model, recomputed at each call."""
        self.metrics_output = self.fairness_compare.metrics(
            group_category=group_category, reference_group=reference_group, protected_group=protected_group,
            metric=self.metric_dict[metric], favorable_class=favorable_class,
            favorable_threshold=favorable_threshold, weighted=weighted)
        threshold = signed_threshold(metric, metric_threshold)
        figure = self.fairness_compare.plot_metrics(self.metrics_output, metric_name=metric,
                                                    metric_threshold=threshold, figsize=figsize,
                                                    caption=self._caption(favorable_class, favorable_threshold))
        table = self.fairness_compare.metrics_table(self.metrics_output, metric_name=metric)
        return self._noted(figure, table, metric, favorable_class, favorable_threshold, self.metrics_output)

    def segmented(self, group_category, reference_group, protected_group, segment_feature, metric, favorable_class,
                  favorable_threshold, segment_bins, weighted, metric_threshold, figsize):
        """The metric per segment of every pair and model; reused while its arguments and the pairs are unchanged."""
        record = make_record(self.estimator, group_category=group_category, reference_group=reference_group,
                             protected_group=protected_group, segment_feature=segment_feature, metric=metric,
                             favorable_class=favorable_class, favorable_threshold=favorable_threshold,
                             segment_bins=segment_bins, weighted=weighted)
        if not hasattr(self, "segmented_output") \
                or not same_record(getattr(self, "segmented_params", None), record) \
                or getattr(self, "_segmented_pairs", None) != pair_snapshot(self.fairness):
            check_segment_feature(self.fairness.df, self.meta_info, segment_feature, segment_bins)
            column, note = prepared_segment_column(self.single_pipeline, self.fairness.df[segment_feature])
            output = self.fairness_compare.segmented(
                group_category=group_category, reference_group=reference_group, protected_group=protected_group,
                segment_feature=segment_feature, metric=self.metric_dict[metric], favorable_class=favorable_class,
                favorable_threshold=favorable_threshold, bins=segment_bins, weighted=weighted, column=column)
            # The result and its record are replaced together, once the computation succeeded.
            self.segmented_output, self.segmented_params, self.segment_note = output, record, note
            self.segmented_empty = self.fairness_compare.empty_groups
            self._segmented_pairs = pair_snapshot(self.fairness)
        threshold = signed_threshold(metric, metric_threshold)
        figure = self.fairness_compare.plot_segmented_metrics(self.segmented_output, metric_name=metric,
                                                              metric_threshold=threshold,
                                                              sort_method=self.fairness_compare.sort_method,
                                                              figsize=figsize,
                                                              caption=self._caption(favorable_class,
                                                                                    favorable_threshold))
        table = self.fairness_compare.segmented_metrics_table(self.segmented_output, metric_name=metric,
                                                              sort_method=self.fairness_compare.sort_method)
        table = target_segments_named(table, self.single_pipeline.dataset, segment_feature)
        return self._noted(figure, table, metric, favorable_class, favorable_threshold, self.segmented_output,
                           self.segmented_empty, self.segment_note, self.fairness_compare.sort_method)

    def _caption(self, favorable_class, favorable_threshold):
        return outcome_caption(favorable_class, favorable_threshold, self.is_regressor,
                               class_name=class_namer(self.single_pipeline.dataset))

    def _noted(self, figure, table, metric, favorable_class, favorable_threshold, output, empty_groups=None,
               segment_note=None, sort_method=None):
        """The view's result, with notes: undefined ratios (NaN in the table) by model and pair, naming the
        segments where a group has no rows, ratios of class 1 when another class is favourable (also in
        the figure's title), and each model's rows whose probability sits at the favourable threshold."""
        key, title = self.metric_dict[metric], self.fairness_compare.title_metric[metric]
        class_one = class_one_marked(figure, key, title, favorable_class)
        notes = [class_one] + [note for name, values in output.items()
                               for note in (undefined_note(key, f"{name}: {title}", values, empty_groups,
                                                           sort_method),
                                            empty_segment_note(f"{name}: {title}", values, empty_groups,
                                                               sort_method))]
        # The models share one test table: its missing values are said once.
        notes.append(missing_rows_note(self.fairness))
        notes.append(segment_note)
        notes.append(unweighted_note(self.pipelines.values()))
        for name, fairness in self.fairness_compare.fairness_dict.items():
            pipeline = self.pipelines[name]
            notes.append(threshold_rows_note(fairness, favorable_threshold,
                                             lambda pipeline=pipeline: pipeline.get_predictions(test=True)[0], name))
        note = joined_notes(*notes)
        return TestResult(figure=figure, data=table.reset_index(drop=True), msg=note,
                          msg_type=None if note is None else "info")

    # ------------------------------------------------------------------ favourable outcome

    def _store_favorable(self, favorable_class, favorable_threshold):
        """Keep the values a comparison was given (None keeps the stored one), as ``set_favorable`` does."""
        if favorable_class is not None:
            self.favorable_class = favorable_class
        if favorable_threshold is not None:
            self.favorable_threshold = favorable_threshold

    @safe_execute
    def set_favorable(self, favorable_class=None, favorable_threshold=None):
        """Store the favourable class and threshold that callers pass on; None keeps the stored value.

        The comparison itself takes them as arguments of ``compare_fairness``.
        The dashboard hands over its controls' values as they stand: "higher"
        and "lower" mean class 1 and 0, and the threshold may come as text.
        A value that cannot be read is refused and nothing is changed.
        """
        chosen_class = self.favorable_class if favorable_class is None else favorable_class_of(favorable_class)
        chosen_threshold = (self.favorable_threshold if favorable_threshold is None
                            else favorable_threshold_of(favorable_threshold))
        self.favorable_class, self.favorable_threshold = chosen_class, chosen_threshold
        return TestResult()

    # ------------------------------------------------------------------ group pairs, on every model

    def _each_model(self):
        return list(self.fairness_compare.fairness_dict.values())

    @safe_execute
    @unchanged_when_refused
    def add_reference(self, column, reference):
        """Set the reference group of ``column`` on every model; replacing one removes its pairs, said once."""
        removed = [fairness.add_reference(column=column, reference=reference) for fairness in self._each_model()]
        note = replaced_reference_note(column, removed[0])
        return TestResult(msg=note, msg_type=None if note is None else "info")

    @safe_execute
    @unchanged_when_refused
    def add_protected(self, column, protected):
        for fairness in self._each_model():
            fairness.add_protected(column=column, protected=protected)
        return TestResult()

    @safe_execute
    @unchanged_when_refused
    def add_weighted_pair(self, reference, protected, category=None):
        for fairness in self._each_model():
            fairness.add_weighted_pair(reference, protected, category)
        return TestResult()

    def remove_pair(self, remove_id):
        for fairness in self._each_model():
            fairness.remove_pair(remove_id=remove_id)

    def get_categories(self):
        return self.fairness.group_categories

    def get_reference(self):
        return self.fairness.reference_groups

    def get_protected(self):
        return self.fairness.protected_groups

    def get_group_df(self):
        return self.fairness.get_group_df()

    def get_df(self):
        return self.fairness.df


FairnessCompareAPI.compare_fairness.__doc__ = with_options(FairnessCompareAPI.compare_fairness.__doc__, GROUPS, OUTCOME,
                                                            FIGURE_SIZE)
