"""`FairnessAPI_solas`: the fairness group workflow over the optional solas-ai disparity library.

The service fits one ``Fairness_solas`` on all the pipeline's rows and shows
the library's own figures and summary tables.  The library (package
"solas-ai", module ``solas_disparity``) is imported by the constructor and by
the views, never when this module loads.
"""

import numpy as np
import pandas as pd

from ...utils.kernel import clear_output, display
from ...data.class_names import asked_class, class_options
from ...diagnoser.external.fairness_solas import Fairness_solas
from ...diagnoser.fairness.diagnoser import add_pairs
from ...exceptions import KelvraError, KelvraInfo, KelvraWarning  # noqa: F401 - the service's error family
from ...utils import TestResult, parameter_check, render_validation, safe_execute
from ...utils.validation import NonEmptyList, Number, choices_text, refuses_unread
from ._group_pairs import GroupPairsMixin
from ._option_text import GROUPS, OUTCOME, with_options
from ._pair_categories import PairCategories
from ._rows import all_rows
from ._segment_features import SegmentBins, check_segment_bins, segment_features
from ._unchanged import unchanged_when_refused

SHOW_KEYS = ["metrics", "segmented"]
# The metric names the dispatcher admits: every name the service offers.
DISPATCHED_METRICS = ["AIR", "SMD", "RSMD", "Odds Ratio"]
FIGURE_WIDTH = 900
# The options each view reads; another option given to it is refused by name.  The library draws its own
# figures at its own size (no figsize); no view scores a performance or reads original_scale.
_METRIC_OPTIONS = ("group_category", "reference_group", "protected_group", "weighted", "metric", "favorable_class",
                   "favorable_threshold", "metric_threshold")
_READS = {"metrics": _METRIC_OPTIONS, "segmented": _METRIC_OPTIONS + ("segment_feature", "segment_bins")}
SEGMENTED_METRIC = ('The segmented view of the library is its adverse impact ratio per segment: metric should be '
                    '"AIR".')
MISSING_LIBRARY = 'Please "pip install solas-ai" first.'

# metric name -> (method of the fairness object, how the view's arguments reach it)
_BY_THRESHOLDS = "metric, favourable threshold and class"
_BY_MEAN = "metric threshold and target_favorable"
_NO_ARGUMENTS = "none"
METRIC_METHODS = {
    "AIR": ("adverse_impact_ratio", _BY_THRESHOLDS),
    "SMD": ("standardized_mean_difference", _BY_MEAN),
    "RSMD": ("residual_standardized_mean_difference", _BY_MEAN),
    "Odds Ratio": ("odds_ratio", _BY_THRESHOLDS),
    "T test": ("two_sample_t_test", _NO_ARGUMENTS),
    "Chi Square": ("chi_squared_test", _NO_ARGUMENTS),
    "Fishers": ("fishers_exact", _NO_ARGUMENTS),
    "Fishers or Chi Square": ("fishers_or_chi_squared_test", _NO_ARGUMENTS),
    "Weighted Regression": ("weighted_regression", _NO_ARGUMENTS),
}


def _import_library():
    try:
        import solas_disparity
    except Exception:  # noqa: BLE001 - any failure to load means the library is not usable
        raise KelvraError(MISSING_LIBRARY) from None
    return solas_disparity


def _figure(output):
    """The result's figure: ``plot`` is a method on some library releases and a property on others."""
    plot = output.plot
    return plot() if callable(plot) else plot


def _show(library, output):
    if hasattr(output, "plot"):
        figure = _figure(output)
        figure.update_layout(autosize=False, width=FIGURE_WIDTH)
        display(figure)
    library.ui.show(output.summary_table)


def _label_number(value):
    """A cut point as a label shows it: rounded to 2 decimals the numpy way, numpy's shortest text."""
    return str(np.round(value, 2))


def quantile_segments(column, segment_bins, feature):
    """Segment labels of a numerical column cut at its lower quantiles; rows in no segment keep "0.0".

    Segment i runs from the quantile at i/bins to the one at (i+1)/bins, the
    last one closed: "lo<=feature<hi", "lo<=feature<=hi".
    """
    values = np.asarray(column)
    labels = np.full(len(values), str(0.0), dtype=object)
    step = 1 / segment_bins
    for i in range(segment_bins):
        lower = np.quantile(values, i * step, method="lower")
        upper = np.quantile(values, (i + 1) * step, method="lower")
        last = i == segment_bins - 1
        inside = (values >= lower) & ((values <= upper) if last else (values < upper))
        mark = "<=" if last else "<"
        labels[inside] = f"{_label_number(lower)}<={feature}{mark}{_label_number(upper)}"
    return pd.Series(labels, name="Segment")


class FairnessAPI_solas(GroupPairsMixin):  # noqa: N801 - the name callers know
    """Fairness of one model pipeline through the solas-ai disparity library.

    Parameters
    ----------
    pipeline : ModelPipeline
        A pipeline with a fitted estimator; the study runs on all its rows.
    highcode_mode : bool
        Passed to the notices.
    original_scale : bool
        True: the fairness object's table holds the dataset's own columns.
    """

    required = "solas-ai"

    def __init__(self, pipeline=None, highcode_mode=False, original_scale=False):
        _import_library()
        import plotly.io

        # A process-wide setting: the library's figures render as SVG.
        plotly.io.renderers.default = "svg"
        self.highcode_mode = highcode_mode
        self.metrics_list = ["AIR", "SMD", "RSMD", "Odds Ratio"]
        self.metrics_list_relate_threshold = ["AIR", "Odds Ratio"]
        self.pipeline = pipeline
        self.estimator = pipeline.estimator
        self.feature_names = pipeline.get_feature_names()
        self.target_name = pipeline.get_target_name()
        self.meta_info = pipeline.dataset.meta_info
        self.original_scale = original_scale
        test_x, test_y, _ = pipeline.get_data()
        self.fairness = Fairness_solas(self.estimator, self.feature_names, self.target_name, self.meta_info,
                                       pipeline.dataset.yt)
        self.favorable_class = None
        self.favorable_threshold = None
        if original_scale:
            self.fairness.fit(test_x, test_y, ori_x=all_rows(pipeline, test_y))
        else:
            self.fairness.fit(test_x, test_y)

    # ------------------------------------------------------------------ dispatcher and views

    @safe_execute
    @refuses_unread(_READS)
    @unchanged_when_refused
    def model_fairness(self, show=None, metric="AIR", favorable_class=1, segment_feature=None, group_category=None,
                       reference_group=None, protected_group=None, favorable_threshold=0.5, metric_threshold=0.8,
                       segment_bins=5, performance_metric=None, weighted=None, original_scale=False, figsize=(8, 6)):
        """Show the library's view: show is "metrics" (AIR, SMD, RSMD, Odds Ratio) or "segmented" (AIR).

        metric : the metric of the view, "AIR" by default.

        Both read the group lists, ``metric``, the favourable outcome and
        ``metric_threshold``; "segmented" also ``segment_feature`` and
        ``segment_bins``.  The library draws its figures at its own size.  An
        option the key does not read is refused, naming it and the key's
        options (``performance_metric``, ``original_scale`` and ``figsize``
        are read by neither).
        """
        dataset = self.pipeline.dataset
        all_features = dataset.columns
        useful_features = segment_features(dataset)
        # A class given by the target's label is that class.
        favorable_class = asked_class(dataset, favorable_class)
        argument_valid_dict = {
            "general": [
                [group_category, "group_category", PairCategories(all_features, weighted), False],
                [favorable_class, "favorable_class", class_options(dataset), False],
                [metric, "metric", list(DISPATCHED_METRICS), False],
                [reference_group, "reference_group", NonEmptyList(), False],
                [protected_group, "protected_group", NonEmptyList(), False],
                [favorable_threshold, "favorable_threshold", Number(), False],
                [metric_threshold, "metric_threshold", Number(), False],
                [segment_bins, "segment_bins", SegmentBins(len(self.fairness.df)), True],
                [weighted, "weighted", list, False],
            ],
            "metrics": [],
            "segmented": [[segment_feature, "segment_feature", useful_features, True]],
        }
        parameter_check(show, "show", SHOW_KEYS, True)
        render_validation(argument_valid_dict["general"])
        render_validation(argument_valid_dict[show])
        groups = {"group_category": group_category, "reference_group": reference_group,
                  "protected_group": protected_group}
        if show == "metrics":
            if metric not in self.metrics_list:
                raise KelvraError(f"metric should name a metric of the library. "
                                  f"{choices_text(metric, self.metrics_list)}")
            result = self.metrics_cal(**groups, metric=metric, favorable_class=favorable_class,
                                      favorable_threshold=favorable_threshold, metric_threshold=metric_threshold,
                                      weighted=weighted)
            # No pair: the notice is already shown; callers still get a result to ask for its message.
            return TestResult() if result is None else result
        return self.segmented(**groups, segment_feature=segment_feature, metric=metric,
                              favorable_class=favorable_class, favorable_threshold=favorable_threshold,
                              metric_threshold=metric_threshold, segment_bins=segment_bins, weighted=weighted)

    def metrics_cal(self, group_category, reference_group, protected_group, metric, favorable_class,
                    favorable_threshold, metric_threshold, weighted):
        """One metric or test of the library over every pair; None (after a notice) when no pair is defined."""
        library = _import_library()
        add_pairs(self.fairness, group_category, reference_group, protected_group, weighted)
        if not self.fairness.reference_groups:
            from ...utils.kvwidget import KvWidget

            display(KvWidget.notification(text="No group selected.", signal_type="info",
                                          highcode_mode=self.highcode_mode))
            return None
        if metric not in METRIC_METHODS:
            raise KelvraError("metric should name a metric of the library. "
                              + choices_text(metric, self.metrics_list))
        method_name, arguments = METRIC_METHODS[metric]
        method = getattr(self.fairness, method_name)
        if arguments == _BY_THRESHOLDS:
            output = method(metric_threshold, favorable_threshold, favorable_class)
        elif arguments == _BY_MEAN:
            output = method(metric_threshold, target_favorable=favorable_class)
        else:
            output = method()
        _show(library, output)
        return TestResult(data=output)

    def segmented(self, group_category, reference_group, protected_group, segment_feature, metric, favorable_class,
                  favorable_threshold, metric_threshold, segment_bins, weighted):
        """The library's adverse impact ratio of every pair per segment of ``segment_feature``."""
        library = _import_library()
        if metric != "AIR":
            raise KelvraError(SEGMENTED_METRIC)
        if segment_feature not in self.fairness.df.columns:
            raise KelvraError(f'The segment feature "{segment_feature}" is not in the test table.')
        column = self.fairness.df[segment_feature]
        categorical = self.meta_info.get(segment_feature) == "categorical"
        if not categorical:
            check_segment_bins(segment_bins, len(column))
        add_pairs(self.fairness, group_category, reference_group, protected_group, weighted)
        segments = column if categorical else quantile_segments(column, segment_bins, segment_feature)
        output = self.fairness.segmented_adverse_impact_ratio(segments=segments, threshold=metric_threshold,
                                                              target_threshold=favorable_threshold,
                                                              target_favorable=favorable_class)
        clear_output()
        _show(library, output)
        return TestResult(data=output)

    # ------------------------------------------------------------------ favourable outcome

    def set_favorable(self, favorable_class=None, favorable_threshold=None):
        """Store the favourable class and threshold for callers; None keeps the stored value.

        The views take them as arguments of ``model_fairness``.
        """
        if favorable_class is not None:
            self.favorable_class = favorable_class
        if favorable_threshold is not None:
            self.favorable_threshold = favorable_threshold


FairnessAPI_solas.model_fairness.__doc__ = with_options(FairnessAPI_solas.model_fairness.__doc__, GROUPS, OUTCOME)
