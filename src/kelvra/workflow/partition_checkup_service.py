"""The segmented diagnostics service: one model diagnosed segment by segment.

``SegmentedDiagnoseAPI(pipeline)`` cuts every feature of the test rows into
segments (equal-width or equal-count buckets, or the steps of a depth-1
boosted model fitted to the absolute residuals), ranks the segments of a
feature by a metric worst first, and diagnoses the model inside one segment:
accuracy table, residual plot, weak regions, and the shift of the segment's
feature distributions against the rest of the data. Everything goes through
``segmented_diagnose(show=...)``.

A "Segment ID" names a row of a ranked segment table.  A diagnosis that
gives no segmentation of its own (no method, bins or ranking metric) reads
its ID in the table last shown for its feature, or in the table last shown
whatever its feature when it names no feature either; one that gives them
reads it in the table those options make.  Every diagnosis names its segment (feature,
bounds in the data's units or category, method and bins) in its message.

Segment scores are unweighted, also when the data carry sample weights; the
accuracy and weak-spot diagnosers inside a segment weigh as they always do.
"""

import inspect
from functools import partial

import numpy as np
import pandas as pd

from ..diagnoser._undefined_scores import drawn_or_said, noted_result, parts_note, search_notes, table_note
from ._marginal_bins import level_labels
from ..config import CLS_METRICS, REG_METRICS, SEGMENTED_DIAGNOSE_LIST
from ..diagnoser import Accuracy, FrailZone
from ..diagnoser.frailzone import check_tree_min_samples
from .._core import segments as segment_engine
from ..data.model_cache import rows_of
from ..diagnoser._slicing import region_table_in_units
from ..utils.number_format import held_integer_bound, nearest_held_bound, sides_of_cut
from ..utils.original_units import (bound_values, categories_text, figure_scaler, filled_rows_note, integer_sides,
                                    is_integers, unit_columns)
from ..diagnoser.utils import Bucketing, categorical_names, get_scoring_metric, twosample_split, twosample_table
from ..exceptions import KelvraError, KelvraException
from ..models import XGB1Regressor
from ..utils import TestResult, parameter_check, render_validation, safe_execute
from ..utils.validation import (FIGSIZE, SEGMENT_BINS_CEILING, SIZE_CEILING, SLICE_BINS_CEILING, Count, Number,
                                refuses_unread, shown_level, unread_checks)

from ..utils.kernel import display
from ..utils.results import mark_shown, printable_table
from ..utils._html import wide_table_styler
from ._distance_scale import say_wd1_scale, scaled_by
from ._segment_scores import segment_scores

SHOW_ROWS = 10  # rows of the segment table shown in the notebook
SHIFT_TITLE = "Data distance(In segment vs. out of segment)"
NO_SEGMENTS = "Please run get_all_segment and get_segment_table first to decide segment id"
NOT_DIAGNOSABLE = "This segment is not supported to diagnose."

_ACCURACY_FIT_KEYS = tuple(inspect.signature(Accuracy.fit).parameters)[1:]
_FRAILZONE_FIT_KEYS = tuple(inspect.signature(FrailZone.fit).parameters)[1:]


# How far a bound with no row beside it on one side may be rounded: four decimals.
BOUND_SLACK = 5e-5
# The fewest decimals of a segment bound, on the model's scale and in the data's units alike.
MODEL_SCALE_DECIMALS = 4


def _bound_text(bound, sides=None, least_decimals=MODEL_SCALE_DECIMALS):
    """A segment bound rounded to the nearest, at four decimals or as many more as part its rows as
    the cut does; an integer bound stays whole.

    ``sides`` (below, above, closed): the nearest row values on either side
    of the cut (None where there is none) and whether the bound is a closed
    upper one, as ``held_bound`` takes them. A side without rows lets the
    bound round to four decimals. The same rule writes a cut on the model's
    scale and in the data's units, so that the table and the message print
    one cut alike.
    """
    if isinstance(bound, (int, np.integer)) and not isinstance(bound, (bool, np.bool_)):
        return str(int(bound))
    below, above, closed = sides if sides is not None else (None, None, False)
    exact = [side for side in (below, above) if isinstance(side, int)]
    if any(abs(side) >= 2 ** 53 for side in exact):  # integer rows a double cannot tell apart
        return str(held_integer_bound(float(bound), below, above, closed))
    below, above = (None if side is None else float(side) for side in (below, above))
    value = nearest_held_bound(float(bound), below, above, closed, BOUND_SLACK, least_decimals)
    # The rows of an integer column: a whole cut is written as the whole number it is.
    return str(int(value)) if exact and float(value).is_integer() else repr(value)


def segment_text(group_range, upper_bound, sides=None, least_decimals=MODEL_SCALE_DECIMALS):
    """"[lower, upper)" or "[lower, upper]" for a range; a category (one entry) as it stands.

    ``sides``: the rows beside each bound, as ``_bound_text`` takes them (lower first);
    ``least_decimals`` as ``_bound_text`` takes it.
    """
    if len(group_range) == 2:
        lower_sides, upper_sides = sides if sides is not None else (None, (None, None, upper_bound == "]"))
        return ("[" + _bound_text(group_range[0], lower_sides, least_decimals) + ", "
                + _bound_text(group_range[1], upper_sides, least_decimals) + upper_bound)
    return group_range[0]


def bound_sides(ordered, lower, upper, closed, shown):
    """The rows beside a segment's bounds, for ``segment_text``.

    ``ordered``: the feature's rows on the model's scale, ascending;
    ``shown``: the same rows in the units the bounds are written in.
    """
    if is_integers(shown):  # whole numbers, exact: rows that tie on the model's scale are read together
        return (integer_sides(ordered, shown, lower, False) + (False,),
                integer_sides(ordered, shown, upper, closed) + (closed,))

    def side(position):
        return None if position is None else float(shown[position])

    lower_sides = tuple(side(p) for p in sides_of_cut(ordered, lower, False)) + (False,)
    upper_sides = tuple(side(p) for p in sides_of_cut(ordered, upper, closed)) + (closed,)
    return lower_sides, upper_sides


def _rows_by_label(labels, n_labels):
    """Positions of each label 0..n_labels-1, ascending within a label (one stable sort)."""
    labels = np.asarray(labels)
    # Labels that fit in 16 bits are sorted by counting (numpy's radix sort): time in step with the rows.
    if n_labels <= np.iinfo(np.uint16).max and (len(labels) == 0 or labels.min() >= 0):
        labels = labels.astype(np.uint16)
    order = np.argsort(labels, kind="stable")
    counts = np.bincount(labels, minlength=n_labels)[:n_labels]
    return np.split(order.astype(np.int64), np.cumsum(counts)[:-1])


def _dense_labels(ids):
    """(distinct ids ascending, each row's position among them): ``np.unique(ids, return_inverse=True)``
    of non-negative integer ids by counting instead of sorting."""
    ids = np.asarray(ids).ravel()
    if ids.dtype.kind not in "iu" or (len(ids) and ids.min() < 0):
        distinct, labels = np.unique(ids, return_inverse=True)
        return distinct, labels.ravel()
    present = np.bincount(ids) > 0
    distinct = np.flatnonzero(present).astype(ids.dtype)
    return distinct, (np.cumsum(present) - 1)[ids]


class _Segments(dict):
    """The segment records, and beside them each feature's segment label of every test row.

    The labels are what the segments were cut from; scoring reads them to
    pass over the rows once per feature instead of once per segment.
    """

    def __init__(self):
        super().__init__()
        self.layers = []

    def add_layer(self, keys, labels):
        self.layers.append((list(keys), np.asarray(labels, dtype=np.int64)))


def _interval_labels(values, splits):
    """Interval of each value among edges ``splits``: [s_i, s_i+1), the last one closed.

    Values outside the edges, and NaN, get -1.
    """
    values = np.asarray(values, dtype=float)
    n_intervals = len(splits) - 1
    labels = np.searchsorted(splits, values, side="right") - 1
    labels[values == splits[-1]] = n_intervals - 1
    labels[(labels < 0) | (labels >= n_intervals) | np.isnan(values)] = -1
    return labels


def _level_ranks(values, order):
    """Each value's position in ``order`` (distinct codes); NaN for a missing value or a code not in it."""
    values = np.asarray(values, dtype=float)
    ranks = np.full(values.shape, np.nan)
    if len(order) == 0:
        return ranks
    # The j-th smallest code stands at position by_code[j] of the order: that position is its rank.
    by_code = np.argsort(order, kind="stable")
    ordered = order[by_code]
    at = np.clip(np.searchsorted(ordered, values), 0, len(order) - 1)
    held = ordered[at] == values
    ranks[held] = by_code[at[held]]
    return ranks


def _floats_may_tie_integers(units):
    """Whether an integer column reaches magnitudes where neighbouring integers share one float on the
    model's scale (from 2**50, leaving room for a scaling of the column)."""
    if not is_integers(units) or len(units) == 0:
        return False
    return max(abs(int(np.min(units))), abs(int(np.max(units)))) >= 2 ** 50


def _sorted_common(positions, rows, n_rows):
    """``np.intersect1d(positions, rows)`` of row positions below ``n_rows``, by marking instead of sorting."""
    positions = np.asarray(positions, dtype=np.int64).ravel()
    marked = np.zeros(n_rows, dtype=bool)
    marked[np.asarray(rows, dtype=np.int64)] = True
    held = np.zeros(n_rows, dtype=bool)
    held[positions[marked[positions]]] = True
    return np.flatnonzero(held).astype(np.int64)


def _fit_arguments(data, keys):
    return {key: value for key, value in data.items() if key in keys}


def _open_ends(group_range, first, last):
    """A numerical bucket's range, open below when it is the first and above when it is the last.

    The buckets are cut from the test rows, from their smallest to their
    largest value; the diagnoses inside a segment read training rows too, and
    those beyond either end belong to the end segment (printed at the smallest
    or largest value of every row, as an automatic segment's open end is).
    A category's range (one entry) stays as it is.
    """
    if len(group_range) != 2:
        return group_range
    lower, upper = group_range
    return [-np.inf if first else lower, np.inf if last else upper]


# The options each key reads besides the segmentation every key reads (its feature, method, bins and
# ranking metric); another option given to it is refused by name.
_SEGMENTATION = ("segment_feature", "segment_method", "segment_bins", "rank_metric", "metric")
_READS = {
    "segment_table": _SEGMENTATION + ("original_scale",),
    "accuracy_table": _SEGMENTATION + ("segment_id",),
    "accuracy_residual": _SEGMENTATION + ("segment_id", "show_feature", "use_test", "original_scale", "figsize"),
    "frailzone": _SEGMENTATION + ("segment_id", "slice_features", "slice_method", "slice_bins", "threshold",
                                  "min_samples", "use_test", "original_scale", "figsize"),
    "distribution_shift": _SEGMENTATION + ("segment_id", "show_feature", "distance_metric", "psi_buckets",
                                           "figsize"),
}


class SegmentedDiagnoseAPI:
    """Segmented diagnostics of one model pipeline.

    Parameters
    ----------
    pipeline : ModelPipeline
        The trained model and its data.
    """

    def __init__(self, pipeline=None):
        self.pipeline = pipeline
        self.estimator = pipeline.estimator
        self.data_dict = pipeline.get_data_dict()
        self.task_type = pipeline.dataset.task_type
        self.feature_names = pipeline.get_feature_names()
        self.feature_types = pipeline.get_feature_types()
        self.random_state = pipeline.dataset.random_state
        self.segment_params = None
        self.result_table = None
        self.match_id = None
        self.metric_list = []
        self.result_dict = {}
        self.segment_accuracy_obj = None
        # Segment feature (None: all) -> (method, bins, ranking metric) of the table last shown for it.
        self._shown_segmentations = {}
        # Segment feature (None: all) -> whether the table last shown for it was in the data's units.
        self._shown_in_units = {}
        # The segment feature of the last table shown, whatever it was; None before any.
        self._last_shown = None
        # The segment_bins the segment table was asked for (None: not given).
        self._asked_bins = None
        if self.task_type == "regression":
            self.metric_list = list(REG_METRICS)
        elif self.task_type == "classification":
            self.metric_list = list(CLS_METRICS)
        else:
            raise KelvraError("Non-supported task type.")

    # ---------------------------------------------------------------- dispatcher
    @safe_execute
    @refuses_unread(_READS)
    def segmented_diagnose(self, show=None, segment_id=None, segment_feature=None, segment_method=None,
                           segment_bins=None, slice_features=None, slice_method="histogram", slice_bins=10,
                           metric=None, threshold=1.1, min_samples=20, use_test=True, distance_metric="PSI",
                           psi_buckets="uniform", show_feature=None, original_scale=False, figsize=(8, 6),
                           rank_metric=None):
        """Run one segmented view and return its ``TestResult``.

        show : "segment_table"
            Every segment (of ``segment_feature``, or of all features) scored
            by ``metric`` on its test rows, worst first, numbered by
            "Segment ID"; segments by ``segment_method``: "uniform" or
            "quantile" with ``segment_bins`` buckets per feature, cut from the
            test rows, or "auto", the steps of a depth-1 boosted model of the
            absolute residuals (as many as it makes; ``segment_bins`` is not
            used; a categorical feature's levels are stepped through in the
            order of their test rows' mean absolute residual).  The end segments of a numerical feature are open: they
            reach the training rows beyond the test rows' smallest and largest
            values, and are printed from the smallest or to the largest value
            of the training and test rows, which their diagnoses read.
        show : "accuracy_table"
            Train, test and gap scores inside segment ``segment_id``.
        show : "accuracy_residual"
            Residuals of the segment's test rows (``use_test``, default True)
            or training rows against ``show_feature`` (default the prediction).
        show : "frailzone"
            Weak regions of ``slice_features`` inside the segment
            (``slice_method``, ``slice_bins``, ``threshold``, ``min_samples``).
        show : "distribution_shift"
            Distance of each feature (or the distributions of
            ``show_feature``) between the segment's rows and all other rows.

        ``metric`` None is "ACC" for classification and "MSE" for regression.
        ``rank_metric`` ranks the segment table that ``segment_id`` refers to
        (None: ``metric``), so that a weak-spot search by another metric still
        diagnoses the segment chosen in a table ranked by the default metric.
        A diagnosis without ``segment_method``, ``segment_bins`` and
        ``rank_metric`` reads ``segment_id`` in the segment table last shown
        for its ``segment_feature``, or, without ``segment_feature`` either,
        in the segment table last shown, whatever its feature (else "uniform"
        segments, 5 bins, ranked by ``metric``), and its message names the
        segment diagnosed.
        ``segment_bins`` and ``slice_bins`` are 1 to 1,000;
        ``threshold`` a finite non-negative number.
        An option the key does not read is refused, naming it and the key's options.
        ``figsize`` is (width, height) in inches, 1 to 5,000 pixels a side at the
        figure's dpi (0.01 to 50 inches at 100 dpi).

        With sample weights, the segment table's scores are unweighted (its
        message says so), while "accuracy_table" and "frailzone" inside a
        segment weigh the rows; residuals and distribution shifts are
        unweighted.
        """
        dataset = self.pipeline.dataset
        # The model's own features: a feature selection made after training
        # changes the dataset's list, not the columns the model reads.
        dataset_features = list(self.feature_names)
        residual_features = [dataset.target_name + "_predict", dataset.target_name] + dataset_features
        argument_valid_dict = {key: [] for key in SEGMENTED_DIAGNOSE_LIST}
        argument_valid_dict.update({
            "general": [
                [segment_method, "segment_method", ["uniform", "quantile", "auto"], False],
                [segment_feature, "segment_feature", dataset_features, False],
                [segment_bins, "segment_bins", Count(SEGMENT_BINS_CEILING), False],
                [slice_bins, "slice_bins", Count(SLICE_BINS_CEILING), True],
                [threshold, "threshold", Number(0), True],
                [min_samples, "min_samples", Count(SIZE_CEILING, low=0), True],
                [use_test, "use_test", bool, False],
                [slice_method, "slice_method", ["histogram", "tree"], False],
                [metric, "metric", self.metric_list, False],
                [distance_metric, "distance_metric", ["PSI", "WD1", "KS"], False],
                [psi_buckets, "psi_buckets", ["uniform", "quantile"], False],
                [original_scale, "original_scale", bool, False],
                [figsize, "figsize", FIGSIZE, False],
                [rank_metric, "rank_metric", self.metric_list, False],
                # A view's own options given to another view are checked as the views reading them would.
                *unread_checks(show, ("accuracy_residual", "distribution_shift"),
                               [show_feature, "show_feature", residual_features, False]),
                *unread_checks(show, ("frailzone",), [slice_features, "slice_features", list, False, dataset_features]),
            ],
            "segment_table": [[segment_id, "segment_id", int, False]],
            "accuracy_table": [[segment_id, "segment_id", int, True]],
            # The view reads a distance and its buckets: None is no choice of either.
            "distribution_shift": [[segment_id, "segment_id", int, True],
                                   [show_feature, "show_feature", dataset_features, False],
                                   [distance_metric, "distance_metric", ["PSI", "WD1", "KS"], True],
                                   [psi_buckets, "psi_buckets", ["uniform", "quantile"], True]],
            "accuracy_residual": [
                [segment_id, "segment_id", int, True],
                [show_feature, "show_feature", residual_features, False],
            ],
            "frailzone": [
                [segment_id, "segment_id", int, True],
                [slice_features, "slice_features", list, True, dataset_features],
            ],
        })
        parameter_check(show, "show", SEGMENTED_DIAGNOSE_LIST, True)
        render_validation(argument_valid_dict["general"])
        render_validation(argument_valid_dict[show])
        if (show == "frailzone" or slice_features is not None) and len(slice_features) not in (1, 2):
            raise KelvraError("slice_features should be a list of one or two feature names.")
        if show == "frailzone":
            check_tree_min_samples(slice_method, min_samples)
        if show == "segment_table" and None not in (metric, rank_metric) and metric != rank_metric:
            # The table is scored and ranked by one metric: either would be dropped without a word.
            raise KelvraError(f'The segment table is scored and ranked by one metric: metric "{metric}" and '
                              f'rank_metric "{rank_metric}" differ (rank_metric is for a view of one segment).')
        if metric is None:
            if self.task_type == "classification":
                metric = "ACC"
            elif self.task_type == "regression":
                metric = "MSE"
            else:
                raise KelvraError("task_type should be either classification or regression.")
        if show != "segment_table" and segment_feature is None and self._last_shown is not None \
                and segment_method is None and segment_bins is None and rank_metric is None:
            # A bare Segment ID is a row of the table the user last saw, whatever its feature.
            segment_feature = self._last_shown[0]
        asked_bins = segment_bins
        segmentation = self._segmentation(show, segment_feature, segment_method, segment_bins, rank_metric, metric)
        segment_method, segment_bins, ranked_by = segmentation
        self._get_all_segments(segment_method=segment_method, segment_bins=segment_bins)
        if show == "segment_table" or not self._ranked_as(segment_feature, ranked_by):
            # A view of a segment reads the table it was numbered in; that of the last call serves
            # while it is that table.
            self._get_segment_table(segment_feature, ranked_by)
        if show == "segment_table":
            self._asked_bins = asked_bins
            res = self.segment_table(original_scale=original_scale)
            self._shown_segmentations[segment_feature] = segmentation
            self._shown_in_units[segment_feature] = bool(original_scale)
            self._last_shown = (segment_feature,)
            return res
        # The segment is named first: a diagnosis that finds nothing still says where it looked.
        note = self._segment_note(segment_id, segment_feature, segmentation)
        try:
            res = self._diagnose_segment(show, segment_id, slice_features, slice_method, threshold, min_samples,
                                         slice_bins, use_test, metric, original_scale, figsize, show_feature,
                                         distance_metric, psi_buckets)
        except KelvraException as exc:
            raise type(exc)(f"{note} {exc}") from exc
        res.msg = note if res.msg is None else f"{note} {res.msg}"
        if res.msg_type is None:
            res.msg_type = "info"
        return res

    def _diagnose_segment(self, show, segment_id, slice_features, slice_method, threshold, min_samples, slice_bins,
                          use_test, metric, original_scale, figsize, show_feature, distance_metric, psi_buckets):
        res = None
        if show == "frailzone":
            res = self.frailzone(segment_id=segment_id, slice_features=slice_features, method=slice_method,
                                 threshold=threshold, min_samples=min_samples, bins=slice_bins, use_test=use_test,
                                 metric=metric, original_scale=original_scale, figsize=figsize)
        elif show == "accuracy_residual":
            res = self.accuracy_residual(segment_id=segment_id, show_feature=show_feature, use_test=use_test,
                                         original_scale=original_scale, figsize=figsize)
        elif show == "accuracy_table":
            res = self.accuracy_table(segment_id=segment_id)
        elif show == "distribution_shift":
            res = self.distribution_shift(segment_id=segment_id, show_feature=show_feature,
                                          distance_metric=distance_metric, psi_buckets=psi_buckets,
                                          figsize=figsize)
        return res

    def _segmentation(self, show, segment_feature, segment_method, segment_bins, rank_metric, metric):
        """(method, bins, ranking metric) of the table a request reads its Segment ID in.

        A diagnosis that gives none of the three reads the table last shown for
        its feature; otherwise the defaults fill what the call leaves out.
        """
        own = segment_method is not None or segment_bins is not None or rank_metric is not None
        shown = self._shown_segmentations.get(segment_feature)
        if show != "segment_table" and not own and shown is not None:
            return shown
        return ("uniform" if segment_method is None else segment_method, 5 if segment_bins is None else segment_bins,
                metric if rank_metric is None else rank_metric)

    def _segment_note(self, segment_id, segment_feature, segmentation):
        """Which segment a diagnosis is about: its feature and bounds (data units) or category, and its table."""
        method, bins, ranked_by = segmentation
        record = self._segment_record(segment_id)
        cut = "automatic segments" if method == "auto" else f"{method} segments, {bins} bins"
        scope = "all features" if segment_feature is None else f'"{segment_feature}"'
        categorical = self.feature_types[self.feature_names.index(record["feature"])] == "categorical"
        if method != "auto" and categorical:
            # A category is cut into its levels whatever the method and bin count.
            cut = ("one segment a level" if segment_feature is not None else
                   f"one segment a level of a categorical feature, {method} segments, {bins} bins of a numerical "
                   "one")
        rows = f"{record['size']} test row{'' if record['size'] == 1 else 's'}"
        note = (f'Segment {segment_id}: "{record["feature"]}" {self._segment_in_table_units(record, segment_feature)} '
                f"({rows}; {cut} of {scope}, ranked by {ranked_by}).")
        filled = None if categorical else self._filled_in_segment(segment_id, record["feature"])
        return note if filled is None else f"{note} {filled}"

    def _filled_in_segment(self, segment_id, feature):
        """How many of the segment's rows had no value of its feature, counted at the value preparation gave
        them (a number's median, inside this segment's range or not at all); None when none did."""
        if not callable(getattr(self.pipeline, "transform_original", None)):
            return None
        size = len(np.asarray(self.data_dict["x"]))
        if filled_rows_note(self.pipeline, [feature], [("", np.arange(size))], self.data_dict["x"]) is None:
            return None  # no row misses a value: the segment's rows need not be found
        rows = self._get_segment_data_idx(segment_id)
        parts = [(name, _sorted_common(self.data_dict[key], rows, size))
                 for name, key in (("training", "train_idx"), ("test", "test_idx"))]
        return filled_rows_note(self.pipeline, [feature], parts, self.data_dict["x"])

    def _segment_in_table_units(self, record, segment_feature):
        """The segment as its table prints it (the table last shown for the feature, else the default one
        on the model's scale), and in the data's units too when the table is on the model's scale."""
        in_units = self._segment_in_original_units(record)
        if self._shown_in_units.get(segment_feature, False):
            return in_units
        on_model_scale = self._segment_name(record)
        if str(in_units) == str(on_model_scale):
            return on_model_scale
        return f"{on_model_scale} on the model's scale, {in_units} in the data's units"

    # ---------------------------------------------------------------- segments
    def _test_rows(self):
        """The model-scale test rows, read-only: the pipeline's cached gather where it holds one."""
        return rows_of(np.asarray(self.data_dict["x"]), np.asarray(self.data_dict["test_idx"]))

    def _column(self, feature):
        """One feature's values on every row, training and test, gathered into a contiguous array of their own."""
        return np.ascontiguousarray(np.asarray(self.data_dict["x"])[:, self.feature_names.index(feature)])

    def _calculate_all_segments(self, segment_method, segment_bins):
        """All segments of all features, keyed "<feature>-<group id>"; changes nothing on the service."""
        if segment_method in ("uniform", "quantile"):
            return self._bucket_segments(segment_method, segment_bins)
        if segment_method == "auto":
            return self._automatic_segments()
        return {}

    def _bucket_segments(self, segment_method, segment_bins):
        test_rows = self._test_rows()
        segments = _Segments()
        for feature in self.feature_names:
            bucketing = Bucketing(feature=feature, method=segment_method, n_bins=segment_bins,
                                  feature_names=self.data_dict["feature_names"],
                                  feature_types=self.data_dict["feature_types"])
            ids, ranges = bucketing.get_group_idx(test_rows)
            distinct, labels = _dense_labels(ids)
            n_groups = len(distinct)
            for group_id, idx in zip(distinct, _rows_by_label(labels, n_groups)):
                segments[f"{feature}-{group_id}"] = {
                    "feature": feature,
                    "group_id": group_id,
                    "group_range": _open_ends(ranges[idx[0]], group_id == 0, group_id == n_groups - 1),
                    "upper_bound": "]" if group_id == n_groups - 1 else ")",
                    "idx": idx,
                    "size": len(idx),
                }
            segments.add_layer([f"{feature}-{group_id}" for group_id in distinct], labels)
        return segments

    def _automatic_segments(self):
        """Segments at the steps of a depth-1 boosted model of the absolute residual."""
        data = self.data_dict
        test_idx = np.asarray(data["test_idx"])
        if len(test_idx) < 2:
            raise KelvraError("The automatic segments are the steps of a boosted model fitted to the test rows' "
                              f"absolute residuals, which needs at least 2 test rows, and there "
                              f"{'is' if len(test_idx) == 1 else 'are'} {len(test_idx)}: "
                              'use segment_method "uniform" or "quantile".')
        test_rows = self._test_rows()
        output = data["prediction_proba"] if "prediction_proba" in data else data["prediction"]
        residual = np.abs(np.asarray(data["y"])[test_idx].reshape(-1, 1)
                          - np.asarray(output)[test_idx].reshape(-1, 1))
        # The steps cut a category along its levels ranked by their residual, not along its codes: which
        # levels share a segment then follows the data, not the labels' sort order.
        test_rows, level_orders = self._ranked_levels(test_rows, residual.ravel())
        model = XGB1Regressor(feature_names=self.feature_names, feature_types=self.feature_types,
                              random_state=self.random_state)
        model.fit(test_rows, residual.ravel())
        interpreter = model.parse_model()
        interpreter.global_interpret(X=test_rows, y=residual.reshape(-1, 1))
        effects = interpreter.effects_["1D"]
        segments = _Segments()
        for column, feature in enumerate(self.feature_names):
            if feature not in effects.keys():
                segments[f"{feature}-0"] = {
                    "feature": feature, "group_id": 0, "group_range": [-np.inf, np.inf], "upper_bound": "]",
                    "effect": interpreter.intercept_, "idx": np.arange(len(test_idx)), "size": len(test_idx),
                    "level_order": level_orders.get(feature),
                }
                segments.add_layer([f"{feature}-0"], np.zeros(len(test_idx), dtype=np.int64))
                continue
            values, splits = effects[feature]["values"], np.asarray(effects[feature]["splits"], dtype=float)
            n_intervals = len(values)
            labels = _interval_labels(test_rows[:, column], splits)
            inside = labels >= 0
            positions = np.flatnonzero(inside)
            groups = _rows_by_label(labels[inside], n_intervals) if n_intervals else []
            for i in range(n_intervals):
                idx = positions[groups[i]]
                segments[f"{feature}-{i}"] = {
                    "feature": feature,
                    "group_id": i,
                    "group_range": [splits[i], splits[i + 1]],
                    "upper_bound": "]" if i + 1 == len(splits) - 1 else ")",
                    "effect": values[i],
                    "idx": idx,
                    "size": len(idx),
                    "level_order": level_orders.get(feature),
                }
            segments.add_layer([f"{feature}-{i}" for i in range(n_intervals)],
                               np.where(inside, labels, n_intervals))
        return segments

    def _ranked_levels(self, test_rows, residual):
        """(the test rows with each categorical column's codes replaced by their levels' ranks, per categorical
        feature its codes in rank order).

        A level ranks by the mean residual of its test rows (ties by code), so
        that a step of the residual model parts levels of unlike residuals, as
        the best split of a category does; the levels of training rows alone
        rank last, in the open top segment.
        """
        orders, ranked = {}, None
        for column, feature in enumerate(self.feature_names):
            if not self._is_categorical(feature):
                continue
            values = np.asarray(test_rows[:, column], dtype=float)
            codes = self._codes(feature)
            known = ~np.isnan(values)
            at = np.searchsorted(codes, values[known])
            counts = np.bincount(at, minlength=len(codes))
            totals = np.bincount(at, weights=residual[known], minlength=len(codes))
            with np.errstate(invalid="ignore", divide="ignore"):
                means = np.where(counts > 0, totals / counts, np.inf)
            orders[feature] = codes[np.lexsort((codes, means))]
            if ranked is None:
                ranked = np.array(test_rows, dtype=float)
            ranked[:, column] = _level_ranks(values, orders[feature])
        return (test_rows if ranked is None else ranked), orders

    def _get_all_segments(self, segment_method, segment_bins):
        """Make sure the segments belong to this method, bin count and random state."""
        record = {"segment_method": segment_method, "segment_bins": segment_bins,
                  "random_state": self.random_state}
        if not hasattr(self, "result_dict") or (hasattr(self, "segment_params") and self.segment_params != record):
            self.result_dict = self._calculate_all_segments(segment_method=segment_method,
                                                            segment_bins=segment_bins)
            self.segment_params = record

    # ---------------------------------------------------------------- ranked table
    def _get_all_segments_metric(self, metric=None):
        """Score every segment on its test rows (unweighted) into ``metric_dict``."""
        name, self.score_sign, scoring_func, needs_proba, _ = get_scoring_metric(metric, average=False)
        self.metric_dict = {}
        test_idx = np.asarray(self.data_dict["test_idx"])
        y = np.asarray(self.data_dict["y"])[test_idx]
        pred = np.asarray(self.data_dict["prediction_proba" if needs_proba else "prediction"])[test_idx]
        records = list(self.result_dict.items())
        scores = segment_scores(None if isinstance(metric, dict) else name, scoring_func, y, pred,
                                [record["idx"] for _, record in records], layers=self._layers(records))
        for (key, _), score in zip(records, scores):
            self.metric_dict[key] = float(score)

    def _layers(self, records):
        """The held segments' labels as positions in ``records``; None when the records changed since."""
        layers = getattr(self.result_dict, "layers", None)
        if not layers:
            return None
        position = {key: k for k, (key, _) in enumerate(records)}
        if sum(len(keys) for keys, _ in layers) != len(records) or any(key not in position
                                                                     for keys, _ in layers for key in keys):
            return None
        return [([position[key] for key in keys], labels) for keys, labels in layers]

    def _category_label(self, feature, group_range):
        """A categorical segment named by its category, as the data hold it.

        The segments are cut from the model-scale rows, where a category is its
        code; the table shows the category itself (the code where the pipeline
        cannot say it, as for scored data).
        """
        code = group_range[0]
        to_original = getattr(self.pipeline, "transform_original", None)
        kinds = dict(zip(self.feature_names, self.feature_types))
        if not callable(to_original) or kinds.get(feature) != "categorical":
            return code
        return level_labels(to_original, feature, [code])[0]

    def _is_categorical(self, feature):
        return dict(zip(self.feature_names, self.feature_types)).get(feature) == "categorical"

    def _segment_name(self, record):
        """The "Segment" cell: a range as "[lower, upper)", a category by name, and a range of a
        categorical feature (cut by the automatic segmentation) as the categories its rows hold."""
        group_range = record["group_range"]
        if len(group_range) == 1:
            label = self._category_label(record["feature"], group_range)
            # Quoted where spaces at its edges are part of the category's name, as the summary writes it.
            return shown_level(label) if isinstance(label, str) else label
        if not self._is_categorical(record["feature"]):
            return segment_text(self._shown_range(record), record["upper_bound"], self._bound_sides(record, None))
        # The categories of every row the range holds: the diagnoses of the segment read training rows too.
        codes = self._codes(record["feature"])
        order = record.get("level_order")
        positions = codes if order is None else _level_ranks(codes, order)
        lower, upper = (float(bound) for bound in group_range)
        inside = (positions >= lower) & ((positions <= upper) if record["upper_bound"] == "]" else (positions < upper))
        return categories_text([self._category_label(record["feature"], [code]) for code in codes[inside]])

    def _segment_name_if_shown(self, record, segment_feature):
        """The "Segment" cell of a record the table keeps; text standing for it where the table is cut to
        another feature and the name would be text (a range of a number): naming a range reads the feature's
        column beside its cuts, every feature's column for a table of one feature."""
        if (segment_feature is None or record["feature"] == segment_feature or len(record["group_range"]) != 2
                or self._is_categorical(record["feature"])):
            return self._segment_name(record)
        return ""

    def _get_segment_table(self, segment_feature, metric):
        """Rank the segments worst first (cut to one feature when asked) and number them."""
        self._get_all_segments_metric(metric=metric)
        rows, tmp_match_id = [], {}
        for number, (key, record) in enumerate(self.result_dict.items()):
            rows.append([record["feature"], self._segment_name_if_shown(record, segment_feature), record["size"],
                         self.metric_dict[key], record["upper_bound"]])
            tmp_match_id[number] = key
        columns = ["Feature", "Segment", "Size", metric, "upper_bound"]
        table = pd.DataFrame(rows, columns=columns, index=pd.RangeIndex(len(rows)))
        table[metric] = table[metric].astype(float)
        # Worst first; equal scores keep their segment order, and NaN (a segment
        # the metric cannot score) comes last.
        table = table.sort_values(by=metric, ascending=self.score_sign != -1, kind="stable")
        if segment_feature is not None:
            filter_idx = table["Feature"] == segment_feature
            if not filter_idx.any():
                raise KelvraError("No binning for this feature")
            table = table[filter_idx]
        match_id = np.array([tmp_match_id[label] for label in table.index], dtype=object)
        table = table.drop(columns="upper_bound").reset_index(drop=True)
        table.insert(0, "Segment ID", np.arange(len(table), dtype=np.int64))
        self.match_id = match_id
        self.result_table = table
        self._ranked_from = (self.result_dict, segment_feature, metric)

    def _ranked_as(self, segment_feature, metric):
        """Whether the held ranking is that of these segments, this feature and this metric."""
        held = getattr(self, "_ranked_from", None)
        return (held is not None and held[0] is self.result_dict and held[1] == segment_feature
                and held[2] == metric)

    def segment_table(self, original_scale=False):
        """Show the ten worst segments and return the whole ranked table.

        With ``original_scale`` the ranges of numerical segments are in the
        data's own units (a copy); otherwise the table is the service's own,
        on the model's scale.
        """
        table = self._segments_in_original_units() if original_scale else self.result_table
        shown = table.head(SHOW_ROWS).reset_index(drop=True)
        # Feature names and categories are user data: escaped in the HTML.
        display(printable_table(wide_table_styler(shown.style.format(escape="html").set_properties(width="9em"))))
        mark_shown(table)
        filled = None
        if original_scale and callable(getattr(self.pipeline, "transform_original", None)):
            filled = filled_rows_note(self.pipeline, list(dict.fromkeys(table["Feature"])),
                                      [("test", self.data_dict["test_idx"])], self.data_dict["x"])
        return noted_result(None, table, self._automatic_note(), self._weights_note(), filled,
                            self._outside_note(list(dict.fromkeys(table["Feature"]))), self._unscored_note(table))

    def _unscored_note(self, table):
        """Which segments have no score (NaN), and why: no test row, one class for AUC, or one test row;
        None when every segment has one.  The segment scores read every test row of a segment."""
        metric = str(table.columns[-1])
        missing = pd.to_numeric(table[metric], errors="coerce").isna().to_numpy()
        if not missing.any():
            return None
        y = np.ravel(np.asarray(self.data_dict["y"]))[np.asarray(self.data_dict["test_idx"], dtype=np.int64)]
        reasons = []
        for segment_id, size in zip(table["Segment ID"].to_numpy()[missing], table["Size"].to_numpy()[missing]):
            rows = self.result_dict[self.match_id[segment_id]]["idx"]
            if size == 0:
                reasons.append("there are no test rows there")
            elif metric == "AUC" and len(np.unique(y[rows])) < 2:
                reasons.append("the test rows there hold one class")
            elif size == 1:
                reasons.append("one")
            else:
                reasons.append(f"{metric} cannot be computed on the test rows there")
        reasons = np.asarray(reasons, dtype=object)
        notes = []
        for reason in dict.fromkeys(reasons):
            cells = np.zeros(len(table), dtype=bool)
            cells[np.flatnonzero(missing)[reasons == reason]] = True
            if reason == "one":
                reason = "the segment holds one test row" if cells.sum() == 1 else "each segment holds one test row"
            # The note names the cells of this reason, counted among every segment of the table.
            marked = pd.DataFrame({"Segment ID": table["Segment ID"], metric: np.where(cells, np.nan, 0.0)})
            notes.append(table_note(marked, metric, "Segment ID", "Segment ID", reason))
        return " ".join(notes)

    def _outside_note(self, features):
        """How many training rows lie in no segment of a feature, and their categories.

        A category's segments are the categories of the test rows: training
        rows of a category no test row holds lie outside every one of them,
        and no training score of a segment reads them.  A number's buckets
        are cut from the test rows too: a bucket no test row falls in is no
        segment, and the training rows in it lie between segments.  None when
        every training row lies in a segment.
        """
        train_idx = np.asarray(self.data_dict["train_idx"], dtype=np.int64)
        notes = []
        for feature in features:
            if not self._is_categorical(feature):
                count = self._rows_between_segments(feature, train_idx)
                if count:
                    verb, whose, falls = ("lies", "its value", "falls") if count == 1 else \
                        ("lie", "their values", "fall")
                    notes.append(f'{count:,} of the {len(train_idx):,} training rows {verb} outside every segment '
                                 f'of "{feature}": {whose} {falls} between segments, where no test row lies.')
                continue
            held = [record["group_range"][0] for record in self.result_dict.values()
                    if record["feature"] == feature and len(record["group_range"]) == 1]
            if not held:
                continue  # a range covers every row: the end segments are open
            values = self._column(feature)[train_idx]
            outside = ~np.isin(values, np.asarray(held, dtype=float)) & ~np.isnan(values)
            count = int(outside.sum())
            if not count:
                continue
            codes = np.unique(values[outside])
            names = ", ".join(str(self._category_label(feature, [code])) for code in codes)
            verb = "lies" if count == 1 else "lie"
            whose = "its" if count == 1 else "their"
            kind = "category (" + names + ") is" if len(codes) == 1 else "categories (" + names + ") are"
            notes.append(f'{count:,} of the {len(train_idx):,} training rows {verb} outside every segment of '
                         f'"{feature}": {whose} {kind} held by no test row.')
        return " ".join(notes) or None

    def _rows_between_segments(self, feature, rows):
        """How many of ``rows`` lie in no segment of a numerical feature (its segments' ranges, one row each)."""
        ranges = sorted((float(record["group_range"][0]), float(record["group_range"][1]),
                         record["upper_bound"] == "]") for record in self.result_dict.values()
                        if record["feature"] == feature and len(record["group_range"]) == 2)
        if not ranges:
            return 0
        lower, upper, closed = (np.asarray(side) for side in zip(*ranges))
        values = self._column(feature)[rows]
        # The segments do not overlap: a value lies in the one of the largest lower bound not above it, or none.
        at = np.searchsorted(lower, values, side="right") - 1
        held = at >= 0
        inside = np.zeros(len(values), dtype=bool)
        top, shut = upper[at[held]], closed[at[held]]
        inside[held] = (values[held] < top) | (shut & (values[held] == top))
        return int((~inside & ~np.isnan(values)).sum())

    def _automatic_note(self):
        """What the automatic segments are, when the call gave them a bin count they do not use."""
        params = self.segment_params or {}
        if params.get("segment_method") != "auto" or self._asked_bins is None:
            return None
        return ("The automatic segments are the steps of a depth-1 boosted model of the absolute residuals, "
                f"as many as it makes: segment_bins={self._asked_bins} is not used.")

    def _weights_note(self):
        """Which scores weigh the rows, when the data carry sample weights; None without weights."""
        if self.data_dict.get("sample_weight") is None:
            return None
        name = getattr(getattr(self.pipeline, "dataset", None), "sample_weight_name", None)
        weights = "the sample weights" if name is None else f'the sample weights "{name}"'
        return (f"The segment scores are unweighted; accuracy_table and frailzone inside a segment weigh "
                f"the rows by {weights}.")

    def _segments_in_original_units(self):
        if not callable(getattr(self.pipeline, "transform_original", None)):
            return self.result_table
        table = self.result_table.copy()
        table["Segment"] = [self._segment_in_original_units(self.result_dict[self.match_id[segment_id]])
                            for segment_id in table["Segment ID"]]
        return table

    def _segment_in_original_units(self, record):
        """The "Segment" cell of a record, a numerical range in the data's own units where the pipeline can say."""
        to_original = getattr(self.pipeline, "transform_original", None)
        group_range = record["group_range"]
        if callable(to_original) and len(group_range) == 2 and not self._is_categorical(record["feature"]):
            lower, upper = bound_values(to_original, record["feature"],
                                        np.asarray(self._shown_range(record), dtype=float))
            return segment_text([lower, upper], record["upper_bound"], self._bound_sides(record, to_original))
        return self._segment_name(record)

    def _shown_range(self, record):
        """A numerical segment's (lower, upper) as printed: an infinite end of the automatic segments is the
        smallest or largest value of the training and test rows, which the segment holds (missing values
        are in no segment)."""
        lower, upper = (float(bound) for bound in record["group_range"])
        if np.isfinite(lower) and np.isfinite(upper):
            return [lower, upper]
        ordered, _ = self._ordered_rows(record["feature"])
        ordered = ordered[~np.isnan(ordered)]  # NaN sorts last
        if len(ordered):
            lower = ordered[0] if lower == -np.inf else lower
            upper = ordered[-1] if upper == np.inf else upper
        return [float(lower), float(upper)]

    def _bound_sides(self, record, to_original):
        """The rows beside a numerical segment's bounds, in the data's units with ``to_original``."""
        feature = record["feature"]
        ordered, units = self._ordered_rows(feature)
        if to_original is None:
            shown = ordered
        else:
            shown = units if units is not None else bound_values(to_original, feature, ordered)
        lower, upper = self._shown_range(record)
        return bound_sides(ordered, lower, upper, record["upper_bound"] == "]", shown)

    def _ordered_rows(self, feature):
        """(the rows beside the feature's cuts, ascending, the same in the data's units or None).

        The rows are the training and test rows alike: the segments are cut from the test rows, while
        the diagnoses inside a segment read every row its range holds, so a printed bound parts all of
        them as the cut does.  The smallest and largest values are among them, so an automatic segment's
        open end is printed at the value the whole column gives it.
        """
        # Found once per feature while the segments stay those cut from these rows: of the column
        # sorted, only the rows beside the feature's cuts, which give every bound the neighbours
        # (and the rows) the whole sorted column gives it.
        held = self._held_columns()
        if feature not in held[1]:
            column = np.asarray(self._column(feature), dtype=float)
            units = unit_columns(self.pipeline, [feature], self.data_dict["x"]).get(feature)
            units = units if units is not None and len(units) == len(column) else None
            if _floats_may_tie_integers(units):
                # Rows that tie as floats may hold other integers: an integer bound reads them all.
                order = np.argsort(column, kind="stable")
            else:
                cuts = [float(bound) for other in self.result_dict.values() if other["feature"] == feature
                        and len(other["group_range"]) == 2 for bound in other["group_range"]]
                order = segment_engine.rows_beside_cuts(column, np.asarray(cuts, dtype=float))
            units = None if units is None else units[order]
            held[1][feature] = (column[order], units)  # units: the values as the user's table holds them
        return held[1][feature]

    def _codes(self, feature):
        """The distinct codes of a categorical feature over every row, ascending (missing values left out)."""
        held = self._held_columns()
        key = ("codes", feature)
        if key not in held[1]:
            codes = np.unique(self._column(feature))
            held[1][key] = codes[~np.isnan(codes)]
        return held[1][key]

    def _held_columns(self):
        """What is found once per feature while the segments stay those cut from these rows."""
        held = getattr(self, "_ordered_columns", None)
        if held is None or held[0] is not self.result_dict:
            held = self._ordered_columns = (self.result_dict, {})
        return held

    # ---------------------------------------------------------------- one segment
    def _segment_record(self, segment_id):
        """The record of the segment numbered ``segment_id`` in the current table; a bad ID is refused."""
        if not self.result_dict or self.match_id is None:
            raise KelvraError(NO_SEGMENTS)
        if isinstance(segment_id, (bool, np.bool_)) or not isinstance(segment_id, (int, np.integer)) \
                or not 0 <= segment_id < len(self.match_id):
            raise KelvraError(f"segment_id should be a Segment ID of the segment table, "
                              f"from 0 to {len(self.match_id) - 1}.")
        return self.result_dict[self.match_id[segment_id]]

    def _get_segment_data_idx(self, segment_id):
        """Positions of the segment's rows among all rows, training and test alike, ascending."""
        record = self._segment_record(segment_id)
        group_range = record["group_range"]
        values = np.ascontiguousarray(np.asarray(self.data_dict["x"])[:, self.feature_names.index(record["feature"])])
        if record.get("level_order") is not None:  # a range of a category's levels as the automatic steps ranked them
            values = _level_ranks(values, record["level_order"])
        if len(group_range) == 1:
            marked = values == group_range[0]
        elif record["upper_bound"] == "]":
            marked = (values >= group_range[0]) & (values <= group_range[1])
        else:
            marked = (values >= group_range[0]) & (values < group_range[1])
        return np.flatnonzero(marked).astype(np.int64)

    def _segment_data(self, segment_id):
        """The data dictionary with its training and test rows cut to the segment.

        Only the two index arrays are new; the other entries are the service's
        own arrays, which the diagnosers read and never write.
        """
        rows = self._get_segment_data_idx(segment_id)
        data = dict(self.data_dict)
        data["train_idx"] = _sorted_common(data["train_idx"], rows, len(np.asarray(data["x"])))
        data["test_idx"] = _sorted_common(data["test_idx"], rows, len(np.asarray(data["x"])))
        if len(data["train_idx"]) == 0 or len(data["test_idx"]) == 0:
            raise KelvraError(NOT_DIAGNOSABLE)
        return data

    def _scaler(self, original_scale):
        return self.pipeline.transform_original if original_scale else None

    def _accuracy(self, segment_id):
        data = self._segment_data(segment_id)
        diagnoser = Accuracy(self.estimator, random_state=self.random_state)
        diagnoser.answers_given_are_the_models = True  # the pipeline's held answers of its model
        diagnoser.fit(**_fit_arguments(data, _ACCURACY_FIT_KEYS))
        diagnoser.get_scoring()
        diagnoser.get_metric()
        self.segment_accuracy_obj = diagnoser

    def accuracy_table(self, segment_id):
        """Train, test and gap scores inside the segment, shown with four decimals and returned as numbers."""
        self._accuracy(segment_id=segment_id)
        diagnose_result = self.segment_accuracy_obj.get_result()
        table = self.segment_accuracy_obj.display_table(diagnose_result)
        return noted_result(None, table, self._weightless_note(segment_id), self._undefined_note(table))

    def _undefined_note(self, table):
        """Why a score of a part of the segment has no value (one class for AUC, one row for R2), as the
        whole model's accuracy table says it; None when none lacks one.  A part whose rows all weigh 0 is
        said by ``_weightless_note``; in the others the rows of weight 0 count for nothing, so the cause is
        read on the rows that weigh."""
        diagnoser = self.segment_accuracy_obj  # fitted on the segment's rows
        y = np.ravel(np.asarray(diagnoser.y))
        weights = diagnoser.sample_weight
        weights = None if weights is None else np.ravel(np.asarray(weights, dtype=float))
        parts = {}
        for part, rows in (("Train", diagnoser.train_idx), ("Test", diagnoser.test_idx)):
            rows = np.asarray(rows, dtype=np.int64)
            if weights is not None:
                rows = rows[weights[rows] > 0]
                if not len(rows):
                    continue
            parts[part] = y[rows]
        return parts_note(table, parts)

    def _weightless_note(self, segment_id):
        """Which parts of the segment weigh 0 in total, and so have no score; None when none does."""
        weights = self.data_dict.get("sample_weight")
        if weights is None:
            return None
        data = self._segment_data(segment_id)
        weights = np.asarray(weights, dtype=float)
        parts = [part for part, key in (("training", "train_idx"), ("test", "test_idx"))
                 if not weights[np.asarray(data[key], dtype=np.int64)].sum() > 0]
        if not parts:
            return None
        rows = " and ".join(parts)
        return (f"The segment's {rows} rows all weigh 0, and rows of weight 0 count for nothing: its "
                f"{rows} scores, and the Gap, have no value (NaN).")

    def accuracy_residual(self, segment_id, show_feature, use_test, original_scale, figsize):
        """Residuals of the segment's test (or training) rows against one feature."""
        if show_feature is None:
            # As for the whole model: the residuals against the prediction.
            show_feature = self.pipeline.dataset.target_name + "_predict"
        self._accuracy(segment_id=segment_id)
        scaler = self._scaler(original_scale)
        diagnose_result = self.segment_accuracy_obj.get_residual(feature_name=show_feature, use_test=use_test)
        fig = self.segment_accuracy_obj.plot_residual(diagnose_result, scaler=scaler, figsize=figsize)
        data = diagnose_result.value["data"]
        table = pd.DataFrame(np.hstack([np.asarray(data["x"]).reshape(-1, 1),
                                        np.asarray(data["residual"]).reshape(-1, 1)]), columns=["x", "Residual"])
        # On the data's units the rows filled at preparation are drawn at the median: said, as the region
        # tables say it (the segment's note already counts those of its own feature).
        filled = None
        if scaler is not None and show_feature in self.pipeline.get_feature_names() \
                and show_feature != self._segment_record(segment_id)["feature"]:
            rows = self._segment_data(segment_id)
            part, key = ("test", "test_idx") if use_test else ("training", "train_idx")
            filled = filled_rows_note(self.pipeline, [show_feature], [(part, rows[key])], rows["x"])
        return noted_result(fig, table, filled)

    def frailzone(self, segment_id, slice_features, method, threshold, min_samples, bins, use_test, metric,
                  original_scale, figsize):
        """Weak regions of the model inside the segment."""
        data = self._segment_data(segment_id)
        diagnoser = FrailZone(estimator=self.estimator, bins=bins, threshold=threshold, method=method,
                              min_samples=min_samples, metric=metric, slice_features=slice_features,
                              task_type=self.task_type, use_test=use_test, random_state=self.random_state)
        diagnoser.fit(**_fit_arguments(data, _FRAILZONE_FIT_KEYS))
        scaler = self._scaler(original_scale)
        fig = drawn_or_said(lambda: diagnoser.plot_marginal(
            diagnoser.get_marginal(), scaler=figure_scaler(self.pipeline.transform_original, original_scale),
            figsize=figsize), diagnoser, "weak")
        table = region_table_in_units(diagnoser, slice_features, scaler,
                                      getattr(self.pipeline, "transform_original", None),
                                      unit_columns(self.pipeline, slice_features, data["x"]) if scaler else None)
        # The segment's note already counts the filled rows of its own feature.
        segment_feature = self._segment_record(segment_id)["feature"]
        sliced = [name for name in dict.fromkeys(slice_features) if name != segment_feature]
        filled = None if scaler is None or not sliced else filled_rows_note(
            self.pipeline, sliced, [("training", data["train_idx"]), ("test", data["test_idx"])], data["x"])
        return noted_result(fig, table, *search_notes(diagnoser, table, "weak"), filled)

    def distribution_shift(self, segment_id, show_feature, distance_metric, psi_buckets, figsize):
        """Feature distributions of the segment's rows against all other rows."""
        rows = self._get_segment_data_idx(segment_id)
        x = np.asarray(self.data_dict["x"])
        inside = np.zeros(x.shape[0], dtype=bool)
        inside[rows] = True
        if inside.all():
            raise KelvraError(f"Segment {segment_id} holds every row: no row out of it is left to compare it with.")
        to_original = getattr(self.pipeline, "transform_original", None)
        # The segment's rows against the others, read in place: neither part is copied out of the rows.
        result = twosample_split(x, inside, distance_metric=distance_metric,
                                 psi_buckets=psi_buckets, feature_names=self.data_dict["feature_names"],
                                 feature_types=self.data_dict["feature_types"], show_feature=show_feature,
                                 figsize=figsize, plot_title=SHIFT_TITLE,
                                 level_labels=None if to_original is None else partial(level_labels, to_original))
        value = result.value
        table = twosample_table(value, distance_metric, show_feature)
        result = TestResult(figure=value.get("figure"), data=table)
        # One feature's table shows shares, which hold no distance.
        if show_feature is not None:
            return result
        return say_wd1_scale(result, distance_metric, scaled_by(self.pipeline), categorical=categorical_names(
            self.data_dict["feature_names"], self.data_dict["feature_types"]))


__all__ = ["SegmentedDiagnoseAPI"]
