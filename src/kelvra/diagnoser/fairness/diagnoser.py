"""`Fairness`: the fairness diagnoser of one fitted model.

It holds the test table ``df`` (inputs, target, the model's "Prediction" and
one column per group, named by the group's label and holding each row's
membership weight) and the group pairs: position i of ``reference_groups``,
``protected_groups`` and ``group_categories`` is pair i, its "Group Index".
The disparity metrics compare the protected with the reference group of every
pair, over the whole table or per segment; the group columns are their only
weights (the sample weight given to ``fit`` is kept but never applied).
"""

import numbers
from collections.abc import Mapping, Sequence
from contextlib import contextmanager

import numpy as np
import pandas as pd

from ...data.class_names import class_code
from ...exceptions import KelvraError
from ...threads import limited_call
from ...utils.validation import Rule, is_finite_number, shown_level, shown_value, written
from ..utils import estimator_type
from . import engine, views
from .engine import MEAN_DIFFERENCE, RATIO_METRICS
from .labels import (NOT_A_RANGE, as_range, category_order, group_label, is_categorical, is_interval_label,
                     level_key, levels_told_apart, ordered_range)
from .records import mark_class_one
from .segments import segment_codes, segment_rows

DISPLAY_METRIC = {"SMD": "SMD(%)", "AIR": "AIR", "Precision": "Precision", "Recall": "Recall"}
# The names a user gives the services for the diagnoser's metric keys.
USER_METRIC = {"adverse_impact_ratio": "AIR", "precision_ratio": "Precision", "recall_ratio": "Recall",
               MEAN_DIFFERENCE: "SMD"}
TITLE_METRIC = {
    "SMD": "Standardized Mean Difference",
    "AIR": "Adverse Impact Ratio",
    "Precision": "Precision Ratio",
    "Recall": "Recall Ratio",
}
DEFAULT_CATEGORY = "By Weights"
PREDICTION = "Prediction"
FAVORABLE_CLASS_ERROR = 'Unsupported value of "favorable_class"'


def free_column_name(columns, name=PREDICTION):
    """``name``, or "model <name>" (with more "model " in front as needed) when the table holds a column so
    named: the predictions never take the place of a column of the data."""
    taken = set(columns)
    while name in taken:
        name = f"model {name}"
    return name


def is_regression_model(estimator):
    """scikit-learn's answer (through the estimator tags), or the older ``_estimator_type``."""
    return estimator_type(estimator) == "regressor"


def favorable_class_value(favorable_class):
    """1 or 0 by numeric equality (None counts as 1); any other value is refused."""
    if favorable_class is None:
        return 1
    try:
        if favorable_class == 1:
            return 1
        if favorable_class == 0:
            return 0
    except (TypeError, ValueError):
        pass
    raise KelvraError(FAVORABLE_CLASS_ERROR)


def checked_threshold(favorable_threshold, regressor):
    """The favourable threshold as given, once it is a finite number (in [0, 1] for a classifier's probability)."""
    if isinstance(favorable_threshold, bool) or not isinstance(favorable_threshold, numbers.Real):
        raise KelvraError("favorable_threshold should be a number.")
    # An int past the float range (10**400) is still a number outside [0, 1]: a
    # classifier refuses it as it refuses 2.0; a regressor cannot compare it with its floats.
    past_float = isinstance(favorable_threshold, numbers.Integral) and not is_finite_number(favorable_threshold)
    if not is_finite_number(favorable_threshold) and (regressor or not past_float):
        raise KelvraError("favorable_threshold should be a finite number.")
    if not regressor and not 0 <= favorable_threshold <= 1:
        raise KelvraError("favorable_threshold should be from 0 to 1 for a classifier: it cuts the predicted "
                          f"probability (got {shown_value(favorable_threshold)}).")
    return favorable_threshold


class FavorableThreshold(Rule):
    """The favourable threshold as a validation entry checks it, in the words of ``checked_threshold``."""

    def __init__(self, regressor):
        self.regressor = regressor

    def check(self, value, name):
        checked_threshold(value, self.regressor)


# Why each ratio may have a zero denominator.
_UNDEFINED_REASONS = {
    "adverse_impact_ratio": "the reference group has no favourable outcome",
    "precision_ratio": "a group has no predicted favourable outcome, or the reference group no true one",
    "recall_ratio": "a group has no actual positive, or the reference group no true positive",
}


_EMPTY_GROUP_TEXTS = {
    "protected": "the protected group has no rows there",
    "reference": "the reference group has no rows there",
    "both": "neither group has rows there",
}


def _segment_name(index):
    """A segment's index as the tables show it: 0, not 0.0 (the rows of a result may hold it as a float)."""
    if isinstance(index, (float, np.floating)) and float(index).is_integer():
        return str(int(index))
    return str(index)


def _segment_order(row):
    """Sort key of a per-segment row: its segment's number, as the table orders them (a label after every number)."""
    try:
        return (0, float(row[0]), "")
    except (TypeError, ValueError):
        return (1, 0.0, str(row[0]))


def _shown_segments(pair_values, sort_method):
    """The per-segment rows of ``pair_values`` with each segment's index replaced by the number the table and
    the figure give it; as they are for segments of a numerical feature (the table keeps their index) or
    without ``sort_method``.

    The table numbers a category's segments by their labels' place in the display order (``sort_method``, as
    ``index_segments`` reads it), which is not the order of their codes: "2" comes before "10" there, after
    it among the codes.
    """
    arrays = [np.asarray(values, dtype=object) for values in pair_values]
    rows = [values for values in arrays if values.ndim == 2 and len(values)]
    if sort_method is None or not rows:
        return arrays, None
    stacked = np.concatenate(rows)
    labels = stacked[:, 1].tolist()
    if all(is_interval_label(label) for label in labels):
        return arrays, None
    position = {level_key(label): k for k, label in enumerate(category_order(labels, sort_method))}
    shown = []
    for values in arrays:
        if values.ndim == 2:
            values = values.copy()
            values[:, 0] = [position[level_key(label)] for label in values[:, 1].tolist()]
        shown.append(values)
    renumbered = {index: position[level_key(label)] for index, label in zip(stacked[:, 0].tolist(), labels)}
    return shown, renumbered


def _shown_empty_groups(empty_groups, renumbered):
    """``empty_groups`` keyed by the segments' numbers in the table (``_shown_segments``)."""
    if empty_groups is None or renumbered is None:
        return empty_groups
    return [{renumbered.get(index, index): cause for index, cause in groups.items()} for groups in empty_groups]


def _empty_segments_text(causes):
    """ "segments 0, 1 (the protected group has no rows there) and segment 4 (...)" from {cause: [segment, ...]}."""
    parts = [f"segment{'s' if len(segments) > 1 else ''} {', '.join(segments)} ({_EMPTY_GROUP_TEXTS[cause]})"
             for cause, segments in causes.items()]
    return parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + " and " + parts[-1]


def undefined_note(metric, name, pair_values, empty_groups=None, sort_method=None):
    """The note on ratios that are undefined (NaN), naming the pairs; None when every ratio is defined.

    ``pair_values``: per pair, its number or its per-segment rows (index, label, metric).
    ``empty_groups``: per pair, {segment index: "reference", "protected" or
    "both"} for the segments where a group has no rows (``Fairness.empty_groups``);
    those segments are named with the group that has no rows. ``sort_method``: the
    table's display order of a category's segments, which names them by their numbers there.
    """
    pair_values, renumbered = _shown_segments(pair_values, sort_method)
    empty_groups = _shown_empty_groups(empty_groups, renumbered)
    undefined, emptied, by_segment = [], [], False
    for i, values in enumerate(pair_values):
        values = np.asarray(values, dtype=object)
        metric_values = values[:, 2] if values.ndim == 2 else values.reshape(-1)
        missing = np.isnan(metric_values.astype(float))
        if not missing.any():
            continue
        empty = empty_groups[i] if empty_groups is not None and values.ndim == 2 else {}
        causes, others = {}, []
        # The rows may come in the order of the segments' text ("10" before "2"): name them in the order
        # of the segment table.
        for row in sorted(values[missing], key=_segment_order) if values.ndim == 2 else []:
            cause = empty.get(row[0])
            if cause is None:
                others.append(_segment_name(row[0]))
            else:
                causes.setdefault(cause, []).append(_segment_name(row[0]))
        if values.ndim != 2:
            undefined.append(str(i))
        elif others:
            by_segment = True
            undefined.append(f"{i} in segment{'s' if len(others) > 1 else ''} {', '.join(others)}")
        if causes:
            emptied.append(f"group {i} in {_empty_segments_text(causes)}")
    notes = []
    if emptied:
        notes.append(f"{name} is undefined (NaN) for {'; '.join(emptied)}.")
    if undefined and metric in _UNDEFINED_REASONS:
        # Per segment, each group with its segments, as above: "group 0 in segments 1, 3; group 1 in segment 2".
        groups = "; group ".join(undefined) if by_segment else ", ".join(undefined)
        notes.append(f"{name} is undefined (NaN) for group {groups}: a denominator is zero "
                     f"({_UNDEFINED_REASONS[metric]}).")
    return " ".join(notes) or None


def replaced_reference_note(column, removed):
    """What replacing a column's reference group did to its pairs; None when it had none."""
    if not removed:
        return None
    return (f"The reference group of {shown_value(column, quote=True)} is replaced: the "
            f"{'pair' if removed == 1 else f'{removed} pairs'} built on the old one "
            f"{'was' if removed == 1 else 'were'} removed.")


def empty_segment_note(name, pair_values, empty_groups, sort_method=None):
    """The note on segments where a group has no rows but the metric still shows a number; None when none.

    A difference metric (SMD) is 0 there by rule, which reads like a measured
    "no difference": the note names those segments. (Ratios are NaN there,
    and ``undefined_note`` names them.) ``sort_method`` as in ``undefined_note``.
    """
    if not empty_groups:
        return None
    pair_values, renumbered = _shown_segments(pair_values, sort_method)
    empty_groups = _shown_empty_groups(empty_groups, renumbered)
    parts = []
    for i, values in enumerate(pair_values):
        values = np.asarray(values, dtype=object)
        if values.ndim != 2 or i >= len(empty_groups):
            continue
        causes = {}
        for row in sorted(values, key=_segment_order):
            cause = empty_groups[i].get(row[0])
            if cause is not None and not np.isnan(float(row[2])):
                causes.setdefault(cause, []).append(_segment_name(row[0]))
        if causes:
            parts.append(f"group {i} in {_empty_segments_text(causes)}")
    if not parts:
        return None
    return f"{name} is set to 0 where a group has no rows, with nothing measured: for {'; '.join(parts)}."


def missing_rows_note(diagnoser):
    """How many test rows are in no group because their value of a pair's column is missing; None when none."""
    counts = diagnoser.missing_group_rows()
    if not counts:
        return None
    total = len(diagnoser.df)
    return " ".join(f"{count} of the {total} test rows {'has' if count == 1 else 'have'} no value of "
                    f"{shown_value(column, quote=True)} and {'is' if count == 1 else 'are'} left out of its groups."
                    for column, count in counts.items())


CLASS_ONE_METRICS = ("precision_ratio", "recall_ratio")


def _number_text(value):
    """A cut-off as the user typed it: 0.3, not 0.29999999999999999 nor 0.300000."""
    value = value.item() if isinstance(value, np.generic) else value
    return repr(float(value)) if isinstance(value, float) else str(value)


def outcome_caption(favorable_class, cutoff, regressor, grid_point=None, class_name=None):
    """The line a fairness figure carries: the favourable class and the cut-off its numbers were computed with.

    ``grid_point``: the grid cut-off a threshold study shows, nearest the requested ``cutoff``.
    ``class_name``: names a classifier's class by its code and the target's label (``1 ("Yes")``).
    """
    code = favorable_class_value(favorable_class)
    if regressor:
        side = "higher" if code == 1 else "lower"
        return f"Favourable class {code} ({side} predictions); the mean difference reads no cut-off"
    klass = code if class_name is None else class_name(code)
    if grid_point is not None:
        shown = f"Favourable class {klass}, cut-off {float(grid_point):.4g}"
        # A cut-off chosen on the grid (the page's slider) is the grid point itself: nothing to add.
        return shown if float(grid_point) == float(cutoff) else f"{shown} (the grid point nearest {_number_text(cutoff)})"
    return f"Favourable class {klass}, cut-off {_number_text(cutoff)}"


# The distance view's line: its numbers compare the features' values alone.
DISTANCE_CAPTION = "Distances of the features' values between the groups: no favourable class or cut-off changes them"


def favourable_side(prediction, favorable_class):
    """A regressor's predictions seen from the favourable side: lower ones are the better ones for class 0.

    The mean difference of these values is the protected group's lead on the
    favourable side, so a negative SMD is a protected group less favoured,
    whichever class is favourable (the standard deviation is the same).
    """
    return -prediction if favorable_class == 0 else prediction


def signed_threshold(metric, metric_threshold):
    """Where a figure draws the limit: an SMD falls short of it below zero, a ratio below the value itself."""
    if metric == "SMD" and metric_threshold is not None:
        return -metric_threshold
    return metric_threshold


def class_one_note(metric, name, favorable_class):
    """Precision and recall compare how well class 1 is found, whichever class is favourable: say so when it is 0."""
    if metric not in CLASS_ONE_METRICS or favorable_class is None or favorable_class == 1:
        return None
    return (f"The {name} is of class 1 (predicted and actual class 1), "
            f"not of the favourable class {favorable_class}.")


def class_one_marked(figure, metric, name, favorable_class):
    """``class_one_note``, with the figure's title marked "(class 1)" when there is a note."""
    note = class_one_note(metric, name, favorable_class)
    if note is not None:
        mark_class_one(figure, name)
    return note


def threshold_rows_note(diagnoser, favorable_threshold, predicted_classes=None, name=None):
    """How many test rows have a probability exactly at the favourable threshold, and on which side they count.

    The favourable outcome puts such a row in class 1 (at or above the
    threshold), while a model's own ``predict`` may give it class 0
    (scikit-learn's trees break a tie of 0.5 towards the first class; the
    built-in models give class 1 only above 0.5), and those are the labels
    the accuracy scores read.  ``predicted_classes``: a function giving the
    model-scale labels of ``predict``, one per row of ``df`` (called only when
    rows sit at the threshold), to say how many of these rows it gives class
    0.  ``name`` heads the note (a model of a comparison).  None for a
    regressor, or when no row sits at the threshold.
    """
    if is_regression_model(diagnoser.estimator):
        return None
    threshold = float(diagnoser._threshold(favorable_threshold))
    at = diagnoser.df[diagnoser.prediction_name].to_numpy(dtype=float) == threshold
    count = int(at.sum())
    if not count:
        return None
    one = count == 1
    text = (f"{count} of the {len(at)} test rows {'has' if one else 'have'} a predicted probability of exactly "
            f"{threshold!r}, the favourable threshold: {'it counts' if one else 'they count'} as class 1 "
            "(at or above the threshold)")
    labels = None if predicted_classes is None else np.asarray(predicted_classes(), dtype=float)
    if labels is not None and len(labels) == len(at):
        other = int((labels[at] != 1).sum())
        if other:
            whom = "it" if one else "them" if other == count else f"{other} of them"
            text += f", while the model's predict(), whose labels the accuracy scores read, gives {whom} class 0"
    return (f"{name}: " if name else "") + text + "."


def _is_number_level(value):
    return isinstance(value, (numbers.Number, np.number)) and not isinstance(value, (bool, np.bool_))


def _level_text(value):
    """A level as a message writes it: a number as a number (2.0), a text quoted ("2.0", " Male")."""
    value = value.item() if isinstance(value, np.generic) else value
    return f'"{value}"' if isinstance(value, str) else written(value)


def _present_values(column, categorical, asked=None):
    """What the test rows hold in a column, for a message: the categories (at most 20), or the range of numbers.

    The diagnoser's table is the test rows, so a range of the whole data may
    run wider than the one named here.  Number levels are written as numbers
    and text levels quoted; ``asked``, a text that reads as one of the number
    levels, is told to be given as that number.
    """
    values = column.dropna()
    if values.empty:
        return f'the test rows hold no value of "{column.name}"'
    if not categorical:
        try:
            return f'the test rows\' values of "{column.name}" run from {values.min()} to {values.max()}'
        except TypeError:
            pass
    held = values.to_numpy(dtype=object)
    # True beside 1 (False beside 0) is a level of its own, which pandas' distinct values would leave out.
    apart = levels_told_apart(held) if values.dtype == object else None
    levels = list(pd.unique(held) if apart is None else apart[1])
    number_levels = sorted(level for level in levels if _is_number_level(level))
    texts = sorted((level for level in levels if not _is_number_level(level)), key=str)
    distinct = [_level_text(level) for level in number_levels + texts]
    # Quoted: a level's leading or trailing space is part of its name.
    shown = ", ".join(distinct[:20]) + (", ..." if len(distinct) > 20 else "")
    if levels and all(isinstance(level, (bool, np.bool_)) for level in levels):
        # A boolean column's groups are the booleans themselves: the text "True" is another value.
        text = f'the test rows\' values of "{column.name}" are the booleans {shown}'
        if isinstance(asked, str):
            text += f' (give the group as True or False, not the text "{asked}")'
        return text
    text = f'the test rows\' values of "{column.name}" are {shown}'
    if isinstance(asked, str) and number_levels:
        try:
            number = float(asked)
        except ValueError:
            number = None
        same = [level for level in number_levels if number is not None and level == number]
        if same:
            text += f" (numbers: give {_level_text(same[0])}, not the text \"{asked}\")"
    return text


def _target_scaling(y_transformer):
    """The "scaling" step of the numeric target pipeline, or None when there is none to undo."""
    if y_transformer is None:
        return None
    try:
        union = y_transformer.transformer_.named_steps["union"]
        numeric = dict(union.transformer_list)["ntransformer"]
    except (AttributeError, KeyError, TypeError):
        return None
    steps = getattr(numeric, "named_steps", None)
    if steps is not None and "scaling" in steps:
        return steps["scaling"]
    return None


def to_original_scale(prediction, y_transformer):
    """Regression predictions on the target's original scale: the inverse of the "scaling" step, if any."""
    prediction = np.asarray(prediction).ravel()
    scaling = _target_scaling(y_transformer)
    if scaling is None:
        return prediction
    return np.asarray(scaling.inverse_transform(prediction.reshape(-1, 1))).ravel()


def _same_values(column, values):
    try:
        existing = column.to_numpy(dtype=float)
    except (TypeError, ValueError):
        return False
    return np.array_equal(existing, values, equal_nan=True)


REPEATED_REFERENCE = "Repeated reference group"
WEIGHTS_NOT_NUMBERS = "A weight column should hold numbers: each row counts in its group by its weight."
NEGATIVE_WEIGHTS = ("A weight column cannot hold a negative weight: each row counts in its group with a weight of 0 "
                    "or more.")
SMD_OF_CLASSIFIER = ('"SMD" is a regression metric: a classifier\'s groups are compared by a ratio, "AIR", '
                     '"Precision" or "Recall".')


def _taken_label_text(label, taken_by, column=None):
    """Why a group cannot take the label of a column of the test table that holds other rows: ``taken_by`` is
    "data" (a column of the data so named), "weights" (a weighted pair's group) or "level" (another level of
    ``column`` written alike)."""
    shown = shown_value(label, quote=True)
    if taken_by == "data":
        return (f"The group {shown} has the name of a column of the data, which holds other values: rename that "
                "column to compare this group.")
    if taken_by == "weights":
        return f"The group {shown} has the label of a weighted pair's group: give that pair another category."
    return (f"The group {shown} is written as another group of {shown_value(column, quote=True)} that holds other "
            f"rows (a number and its text, 1 and \"1\", are written alike): give the column one type to compare "
            "them.")


def _range_key(column, value):
    """What a range group is known by: its column and its bounds, compared by value."""
    lower, upper = as_range(value)
    return column, lower, upper


PAIR_LISTS_FORM = ("The group lists are parallel, one item per pair: group_category the column, reference_group "
                   "and protected_group its two groups (a category value, or a (lower, upper) pair of numbers "
                   "for a numerical column; for the pairs whose positions weighted lists, weight column names, "
                   "and a label as group_category).")


def _pair_list_error(problem):
    return KelvraError(f"{problem} {PAIR_LISTS_FORM}")


def _is_list(items):
    return isinstance(items, (Sequence, np.ndarray)) and not isinstance(items, (str, bytes))


def _check_pair_lists(diagnoser, group_category, reference_group, protected_group, weighted):
    """Refuse group lists of the wrong shape before any pair is added, naming the list at fault.

    Checked here: the lists themselves, their lengths, a category group that
    is a collection instead of one value, and the weighted positions and their
    weight columns. A value the data lack is refused later, with its column.
    """
    for name, items in (("group_category", group_category), ("reference_group", reference_group),
                        ("protected_group", protected_group)):
        if not _is_list(items):
            raise _pair_list_error(f"{name} should be a list, not {type(items).__name__}.")
    count = len(group_category)
    for name, items in (("reference_group", reference_group), ("protected_group", protected_group)):
        if len(items) != count:
            raise _pair_list_error(f"{name} holds {len(items)} item{'s' if len(items) != 1 else ''} for the "
                                   f"{count} pair{'s' if count != 1 else ''} of group_category.")
    positions = []
    if weighted is not None:
        if not (_is_list(weighted) or isinstance(weighted, (set, frozenset))):
            raise _pair_list_error(f"weighted should be a list of pair positions, not {type(weighted).__name__}.")
        for position in weighted:
            if isinstance(position, (bool, np.bool_)) or not isinstance(position, numbers.Integral) \
                    or not 0 <= position < count:
                raise _pair_list_error(f"weighted should hold pair positions from 0 to {count - 1}, "
                                       f"not {shown_value(position, literal=True)}.")
            positions.append(int(position))
    meta_info = getattr(diagnoser, "meta_info", None)
    meta_info = meta_info if isinstance(meta_info, Mapping) else {}
    table = diagnoser.df if isinstance(diagnoser, Fairness) else None
    # Before a fit there is no table to look the weight columns up in: adding the pair says so.
    columns = set(table.columns) if isinstance(table, pd.DataFrame) else None
    for i, column in enumerate(group_category):
        for name, items in (("reference_group", reference_group), ("protected_group", protected_group)):
            group = items[i]
            kind = diagnoser.group_kind(column, group, meta_info.get(column)) if isinstance(diagnoser, Fairness) \
                else meta_info.get(column)
            if i in positions:
                if columns is not None and (not isinstance(group, str) or group not in columns):
                    raise _pair_list_error(f"{name}[{i}] of the weighted pair {i} should name a weight column "
                                           f"of the data, not {shown_value(group, literal=True)}.")
            elif isinstance(column, str) and is_categorical(kind) \
                    and isinstance(group, (Sequence, np.ndarray, pd.DataFrame, pd.Series, Mapping, set)) \
                    and not isinstance(group, str):
                raise _pair_list_error(f'{name}[{i}] should be one category value of "{column}", '
                                       f"not {shown_value(group, literal=True)}.")
            elif isinstance(column, str) and column in meta_info and not is_categorical(kind):
                _check_range_item(name, i, column, group)
    if isinstance(diagnoser, Fairness) and table is not None:
        _check_one_reference_per_column(diagnoser, group_category, reference_group, positions)


def _check_range_item(name, position, column, group):
    """Refuse an item of a numerical column's pair that is not a range, naming the item, its column and the way
    to compare single values instead."""
    try:
        as_range(group)
    except KelvraError as error:
        if str(error) != NOT_A_RANGE:
            raise  # a pair of two items with a bound at fault: its own words say which
        raise KelvraError(_not_a_range_text(f"{name}[{position}]", column, group)) from None


def _not_a_range_text(what, column, group):
    return (f'{what} should be a (lower, upper) pair of numbers, not {shown_value(group, literal=True)}: '
            f'"{column}" is a numerical column, whose groups are ranges. To compare its values one by one, read '
            f'it as categories first: data_summary(feature_type={{"{column}": "categorical"}}).')


def _check_one_reference_per_column(diagnoser, group_category, reference_group, weighted_positions):
    """Refuse lists that give one column two reference groups: adding the second would drop the first's pairs."""
    first = {}
    for i, column in enumerate(group_category):
        if i in weighted_positions:
            continue
        try:
            label = diagnoser.group_label(column, reference_group[i], diagnoser.meta_info[column])
        except (KelvraError, KeyError, TypeError):
            continue  # refused with its own message when the pair is added
        seen = first.setdefault(column, (i, label))
        if seen[1] != label:
            raise _pair_list_error(
                f'reference_group gives "{column}" two reference groups, {shown_value(seen[1], quote=True)} '
                f'(pair {seen[0]}) and {shown_value(label, quote=True)} (pair {i}): a column has one reference group, which each of its protected groups '
                "is compared with.")


def add_pairs(diagnoser, group_category, reference_group, protected_group, weighted=None):
    """Add the pairs of three parallel lists in order; weighted pairs at the positions listed in ``weighted``.

    Nothing is added when no list is given; one or two lists alone are
    refused.  A column has one reference group, which each of its protected
    groups is compared with: pairs naming the column's reference again add
    their protected groups to it, a pair naming another reference replaces
    it (and the pairs built on the old one).
    """
    lists = {"group_category": group_category, "reference_group": reference_group,
             "protected_group": protected_group}
    missing = [name for name, items in lists.items() if items is None]
    if len(missing) == len(lists):
        return
    if missing:
        given = [name for name in lists if name not in missing]
        raise _pair_list_error(f"{' and '.join(given)} {'is' if len(given) == 1 else 'are'} given without "
                               f"{' and '.join(missing)}: a new pair needs all three lists.")
    _check_pair_lists(diagnoser, group_category, reference_group, protected_group, weighted)
    for i, column in enumerate(group_category):
        if weighted is not None and i in weighted:
            diagnoser.add_weighted_pair(reference_group[i], protected_group[i], column)
            continue
        if not _is_column_reference(diagnoser, column, reference_group[i]):
            try:
                diagnoser.add_reference(column=column, reference=reference_group[i])
            except KelvraError as error:
                if str(error) != REPEATED_REFERENCE:
                    raise
                # Only a weighted pair can hold the label of a column's group.
                raise KelvraError(f"{REPEATED_REFERENCE}: a weighted pair's reference group has the label "
                                  f'"{column}:{reference_group[i]}"; give that pair another category.') from None
        diagnoser.add_protected(column=column, protected=protected_group[i])


def _is_column_reference(diagnoser, column, reference):
    """Whether ``reference`` is already the reference group of ``column``: its protected groups share it."""
    held = diagnoser.reference_dict.get(column) if isinstance(diagnoser, Fairness) else None
    if held is None:
        return False
    try:
        return diagnoser.group_label(column, reference, diagnoser.meta_info[column]) == held
    except (KelvraError, KeyError, TypeError):
        return False  # refused in its own words when the reference is set


@contextmanager
def group_changes_undone(diagnosers):
    """Undo the group changes of every diagnoser when the block fails: a refused call leaves the pairs it found."""
    saved = [(diagnoser, diagnoser._group_state()) for diagnoser in diagnosers]
    try:
        yield
    except BaseException:
        for diagnoser, state in saved:
            diagnoser._restore_group_state(state)
        raise


class Fairness:
    """Fairness metrics between protected and reference groups of one model's test table."""

    def __init__(self, estimator, feature_names, target_name, feature_types=None, y_transformer=None):
        self.estimator = estimator
        self.feature_names = feature_names
        self.target_name = target_name
        self.meta_info = feature_types
        self.y_transformer = y_transformer
        self.protected_groups = []
        self.reference_groups = []
        self.group_categories = []
        self.reference_dict = {}
        self.reference_value_dict = {}
        self.initial_value_dict = {}
        self.weighted_group = []
        self.df = None
        self._fitted_columns = frozenset()
        # The labels of the weighted pairs' group columns added to ``df``.
        self._weighted_labels = set()
        # The column of ``df`` holding the model's output: "Prediction", unless the data has a column so named.
        self.prediction_name = PREDICTION
        self.sample_weight = None
        self.reused_arguments = None
        # (column, lower, upper) -> label of each range group added: a range is
        # known by its bounds, so (65, 80) and (65.0, 80.0) are one group.
        self._range_labels = {}
        # column -> (codes, levels) of a column whose groups are levels: the table's text
        # columns are compared once, whatever the number of groups and notes that read them.
        self._level_codes = {}
        # The columns of those whose booleans and numbers are levels apart (True and 1).
        self._told_apart = set()
        self.display_metric = dict(DISPLAY_METRIC)
        self.title_metric = dict(TITLE_METRIC)

    # ------------------------------------------------------------------ fitting

    def fit(self, x, y, sample_weight=None, ori_x=None, prediction=None):
        """Build the test table from the model's predictions on ``x``.

        ``prediction``: the model's own output on ``x`` (values of a regressor
        on the model's scale, class-1 probabilities of a classifier) when the
        caller holds it already; None has the model predict.

        With ``ori_x`` the table is ``ori_x`` (rows matched by position) plus
        "Prediction"; otherwise ``x`` under ``feature_names``, ``y`` under
        ``target_name`` and "Prediction".  Where the data has a column named
        "Prediction" of its own, the model's output is "model Prediction"
        (``prediction_name``).  A refit starts without groups: the
        new table has no group columns, so the pairs and the reference groups
        of the old one are cleared.
        """
        prediction = self._predict(x) if prediction is None else self._held_output(prediction)
        n = len(prediction)
        y = np.asarray(y)
        if len(y) != n:
            raise KelvraError("y should have one value per row of x.")
        if ori_x is None:
            table = self._table_from_arrays(np.asarray(x), y, prediction)
        else:
            if not isinstance(ori_x, pd.DataFrame):
                raise KelvraError("ori_x should be a DataFrame.")
            if len(ori_x) != n:
                raise KelvraError("ori_x should have one row per row of x.")
            if self.target_name not in ori_x.columns:
                raise KelvraError(f'ori_x should hold the target column "{self.target_name}".')
            name = free_column_name(ori_x.columns)
            # Positions, not labels, tie ori_x to x: a re-labelled ori_x must not
            # put predictions on other rows.
            table = pd.concat([ori_x.reset_index(drop=True), pd.Series(prediction, name=name)], axis=1)
        self.prediction_name = table.columns[-1]
        self.df = table
        # The data's own columns (and the model's output): a group column is never one of them.
        self._fitted_columns = frozenset(table.columns)
        self._weighted_labels = set()
        self._level_codes = {}
        self._told_apart = set()
        self.sample_weight = sample_weight
        self._clear_groups()
        self._rebuild_reused_arguments()

    def _held_output(self, output):
        output = np.array(output, dtype=float).ravel()  # a copy: the held output stays the caller's
        return to_original_scale(output, self.y_transformer) if is_regression_model(self.estimator) else output

    def _predict(self, x):
        if is_regression_model(self.estimator):
            return to_original_scale(limited_call(self.estimator.predict, x), self.y_transformer)
        return np.asarray(limited_call(self.estimator.predict_proba, x))[:, -1].ravel()

    def _table_from_arrays(self, x, y, prediction):
        if x.ndim == 1:
            x = x.reshape(-1, 1)
        columns = [*self.feature_names, self.target_name]
        columns.append(free_column_name(columns))
        if x.shape[1] != len(self.feature_names):
            raise KelvraError("x should have one column per feature name.")
        if all(a.dtype.kind in "biuf" for a in (x, y, prediction)):
            # Numbers share one float array, as the inputs and outputs of a model do.
            return pd.DataFrame(np.column_stack([x, y.reshape(-1, 1), prediction.reshape(-1, 1)]), columns=columns)
        # Mixed inputs keep their own types: one common text array would turn
        # the predictions into text.
        table = pd.DataFrame(x, columns=self.feature_names)
        table[self.target_name] = y
        table[columns[-1]] = prediction
        return table

    def _clear_groups(self):
        for items in (self.protected_groups, self.reference_groups, self.group_categories, self.weighted_group):
            items.clear()
        self.reference_dict.clear()
        self.reference_value_dict.clear()
        self._range_labels.clear()  # the new table's largest values may close other labels

    def _rebuild_reused_arguments(self):
        self.reused_arguments = {
            "group_data": self.df,
            "protected_groups": self.protected_groups,
            "reference_groups": self.reference_groups,
            "group_categories": self.group_categories,
            "sample_weight": self.sample_weight,
        }

    def _require_fitted(self):
        if self.df is None:
            raise KelvraError("The fairness diagnoser is not fitted yet.")

    # ------------------------------------------------------------------ group table

    def get_group_df(self):
        """One row per pair: "Group Index", "Group Category", "Reference Group", "Protected Group"."""
        references = [shown_level(self.initial_value_dict[label]) for label in self.reference_groups]
        protecteds = [shown_level(self.initial_value_dict[label]) for label in self.protected_groups]
        # One array for the three columns: a single text entry makes them all text.
        values = np.column_stack([list(self.group_categories), references, protecteds]) if self.reference_groups \
            else np.empty((0, 3), dtype=object)
        table = pd.DataFrame(values, columns=["Group Category", "Reference Group", "Protected Group"])
        table = table.reset_index()
        table.columns = ["Group Index", "Group Category", "Reference Group", "Protected Group"]
        return table

    def missing_group_rows(self):
        """{column: count} of the test rows whose value of a pair's column is missing, in pair order.

        A range or a category holds no missing value, so these rows are in
        neither group of the column's pairs, even where the model scores them
        with a filled-in value.  Weighted pairs, whose groups are weights, are
        left aside.
        """
        counts = {}
        for column, reference in zip(self.group_categories, self.reference_groups):
            if column in counts or self.reference_dict.get(column) != reference or column not in self.df.columns:
                continue
            missing = self._level_codes[column][0] == -1 if column in self._level_codes else self.df[column].isna()
            counts[column] = int(missing.sum())
        return {column: count for column, count in counts.items() if count}

    # ------------------------------------------------------------------ favourable outcome

    def _threshold(self, favorable_threshold):
        if favorable_threshold is None:
            if is_regression_model(self.estimator):
                return float(np.median(self.df[self.target_name]))
            return 0.5
        return checked_threshold(favorable_threshold, is_regression_model(self.estimator))

    def get_outcome(self, favorable_threshold=None, favorable_class=None, class_result=False):
        """The favourable outcome per row of ``df``, named "Prediction".

        ``class_result``: 0/1 integers, 1 where "Prediction" >= threshold for
        class 1 (below it for class 0); the threshold defaults to 0.5, or the
        median target for a regressor.  Otherwise the score: "Prediction"
        (1 - "Prediction" for a classifier's class 0).
        """
        self._require_fitted()
        prediction = self.df[self.prediction_name]
        if class_result:
            threshold = self._threshold(favorable_threshold)
            klass = favorable_class_value(favorable_class)
            flags = prediction >= threshold if klass == 1 else prediction < threshold
            return flags.astype(int)
        if is_regression_model(self.estimator):
            return prediction
        return prediction if favorable_class_value(favorable_class) == 1 else 1 - prediction

    # ------------------------------------------------------------------ group mutators

    def _column_type(self, column):
        self._require_fitted()
        if self.meta_info is None or column not in self.meta_info:
            raise KelvraError(f"The type of column {shown_value(column, quote=True)} is unknown.")
        if column not in self.df.columns:
            raise KelvraError(f"Column {shown_value(column, quote=True)} is not in the test table.")
        return self.meta_info[column]

    def group_label(self, column, value, meta_type):
        """The label of one group of ``column``: a range that holds the column's largest value says so.

        A range with the bounds of a range group added before keeps that
        group's label, however its bounds are typed (65 or 65.0).
        """
        meta_type = self.group_kind(column, value, meta_type)
        if is_categorical(meta_type):
            return group_label(column, self._target_level(column, value), meta_type)
        known = self._range_labels.get(_range_key(column, value))
        if known is not None:
            return known
        top = None
        if self.df is not None and column in self.df.columns:
            try:
                top = self.df[column].max()
            except TypeError:
                top = None
        return group_label(column, value, meta_type, top)

    def is_class_column(self, column):
        """Whether ``column`` is a classifier's target: the table holds its classes, 0 and 1, whatever its type."""
        return column == self.target_name and not is_regression_model(self.estimator)

    def group_kind(self, column, value, meta_type):
        """The type a group of ``column`` is read with: the column's own, but a classifier's target of numbers
        takes its classes one by one (2 and 5, or their codes 0 and 1), and a range of its codes as before."""
        if self.is_class_column(column) and not is_categorical(meta_type) and not _is_list(value):
            return "categorical"
        return meta_type

    def _target_level(self, column, value):
        """A classifier's target group as the table holds it: its class code, also when given by its label.

        The table's target column holds the model's 0/1 labels (the ratios
        compare the predictions with class 1), so "Yes" is the group of 1 when
        "Yes" sorts after "No", as a class is read everywhere.
        """
        if not self.is_class_column(column):
            return value
        code = class_code(getattr(self.y_transformer, "classes_", None), value)
        return value if code is None else code

    def _remember_range(self, column, value, meta_type, label):
        if not is_categorical(meta_type):
            self._range_labels.setdefault(_range_key(column, value), label)

    def _label_and_display(self, column, value, meta_type):
        if not is_categorical(meta_type):
            try:
                ordered_range(value)
            except KelvraError as error:
                if str(error) != NOT_A_RANGE:
                    raise
                raise KelvraError(_not_a_range_text("The group", column, value)) from None
        label = self.group_label(column, value, meta_type)
        return label, (value if is_categorical(meta_type) else label)

    def _indicator(self, column, value, meta_type):
        """1.0 for the rows of the group, 0.0 elsewhere (a missing value is in no group)."""
        if is_categorical(meta_type):
            codes, levels = self._levels_of(column)
            # Read per row from a table by level (its first place for the missing code -1): a look-up per row,
            # where isin sorts the codes.
            member = np.zeros(len(levels) + 1, dtype=bool)
            member[1:] = self._matched_levels(column, value)
            return member[np.asarray(codes) + 1].astype(float)
        values = self.df[column]
        lower, upper = as_range(value)
        try:
            member = (values >= lower) & (values < upper)
        except TypeError:
            raise KelvraError(f'Column "{column}" should be numeric for a range group.') from None
        return member.to_numpy(dtype=float)

    def _matched_levels(self, column, value):
        """Per level of ``column``, whether it equals ``value``: a row is in the group exactly when its level is."""
        _, levels = self._levels_of(column)
        if column in self._told_apart:
            # True and 1 are two levels of this column: a value matches the level of its own kind.
            wanted = level_key(value)
            return np.array([level_key(level) == wanted for level in levels], dtype=bool)
        try:
            equal = levels == value
        except (OverflowError, TypeError):  # text levels held by pyarrow against a number past 64 bits
            equal = np.array([level == value for level in levels.to_numpy(dtype=object)], dtype=bool)
        if hasattr(equal, "to_numpy"):  # text levels with pd.NA semantics: a missing answer is no match
            equal = equal.to_numpy(dtype=bool, na_value=False)
        return np.asarray(equal, dtype=bool)

    def _levels_of(self, column):
        """(codes, levels) of ``column``: each row's position in ``levels``, -1 where the value is missing."""
        if column not in self._level_codes:
            values = self.df[column]
            apart = levels_told_apart(values.to_numpy()) if values.dtype == object else None
            self._told_apart.discard(column)
            if apart is not None:
                self._told_apart.add(column)
            self._level_codes[column] = pd.factorize(values) if apart is None else apart
        return self._level_codes[column]

    def _group_indicator(self, column, value, meta_type, label):
        """The membership column of a group to add to the table; None when the table holds it already.

        A column of the table under the group's label that holds other rows
        (a column of the data so named, a weighted pair's group, another
        level written alike) is refused: read as the group, it would measure
        other rows than the group's.
        """
        indicator = self._indicator(column, value, meta_type)
        if label not in self.df.columns:
            return indicator
        if not _same_values(self.df[label], indicator):
            taken_by = "data" if label in self._fitted_columns else "weights" if label in self._weighted_labels \
                else "level"
            raise KelvraError(_taken_label_text(label, taken_by, column))
        return None

    def _refuse_empty_group(self, column, label, meta_type, indicator, value=None):
        """A group no row belongs to (a mistyped value, a range beside the data) is refused, naming what is there."""
        values = self.df[label] if indicator is None else indicator
        if np.nansum(np.asarray(values, dtype=float)) > 0:
            return
        present = _present_values(self.df[column], is_categorical(meta_type), value)
        raise KelvraError(f"The group {shown_value(label, quote=True)} has no rows: {present}.")

    def _append_group_column(self, label, values):
        if label not in self.df.columns:
            self.df[label] = values
            self._level_codes.pop(label, None)

    def _keep_pairs(self, keep):
        # In place: the lists are shared with the callers that read them.
        for items in (self.reference_groups, self.protected_groups, self.group_categories):
            items[:] = [item for item, kept in zip(items, keep) if kept]

    def add_reference(self, column, reference):
        """Set (or replace) the reference group of ``column``; returns how many pairs the replacement removed.

        Replacing a column's reference removes every pair built on the old
        one (nothing is printed: the services say it in their result).
        """
        meta_type = self.group_kind(column, reference, self._column_type(column))
        reference = self._target_level(column, reference)
        label, display = self._label_and_display(column, reference, meta_type)
        self.initial_value_dict[label] = display
        if label in self.reference_groups:
            raise KelvraError(REPEATED_REFERENCE)
        indicator = self._group_indicator(column, reference, meta_type, label)
        self._refuse_empty_group(column, label, meta_type, indicator, reference)
        removed = 0
        if column in self.reference_dict:
            old = self.reference_dict[column]
            keep = [ref != old for ref in self.reference_groups]
            removed = keep.count(False)
            self._keep_pairs(keep)
        self.reference_dict[column] = label
        self.reference_value_dict[column] = reference
        if indicator is not None:
            self._append_group_column(label, indicator)
        self._remember_range(column, reference, meta_type, label)
        return removed

    def add_protected(self, column, protected):
        """Add a protected group of ``column`` and with it the pair (reference of ``column``, this group)."""
        self._require_fitted()
        if column not in self.reference_dict:
            raise KelvraError("Please set reference group first.")
        meta_type = self.group_kind(column, protected, self._column_type(column))
        reference_label = self.reference_dict[column]
        reference_value = self.reference_value_dict[column]
        protected = self._target_level(column, protected)
        label, display = self._label_and_display(column, protected, meta_type)
        self.initial_value_dict[label] = display
        if not is_categorical(meta_type):
            ref_lower, ref_upper = as_range(reference_value)
            lower, upper = as_range(protected)
            if max(ref_lower, lower) < min(ref_upper, upper):
                shared = group_label(column, (max(ref_lower, lower), min(ref_upper, upper)), meta_type)
                raise KelvraError(f'Overlapped group range. The protected group "{label}" and the reference group '
                                  f'"{reference_label}" share {shared}: a pair compares two groups with no row in '
                                  "common.")
        if label == reference_label:
            raise KelvraError("Protected group cannot be same as reference group.")
        if label in self.protected_groups:
            raise KelvraError("Repeated protected group.")
        indicator = self._group_indicator(column, protected, meta_type, label)
        if is_categorical(meta_type):
            self._refuse_level_held(column, protected, reference_label)
        self._refuse_empty_group(column, label, meta_type, indicator, protected)
        self.protected_groups.append(label)
        self.reference_groups.append(reference_label)
        self.group_categories.append(column)
        if indicator is not None:
            self._append_group_column(label, indicator)
        self._remember_range(column, protected, meta_type, label)
        self._rebuild_reused_arguments()

    def _refuse_level_held(self, column, protected, reference_label):
        """Refuse a category group whose level a group of the pair's column holds already, under another label.

        Two values of one level (10 and 10.0 of an integer column, True and 1
        of a boolean one) are written as two labels but hold the same rows: a
        pair of such a level with itself would read as no disparity, and a
        second pair of it would count the same comparison twice.  The levels
        are compared, not the rows.
        """
        levels = self._matched_levels(column, protected)

        def same_level(value):
            return bool((levels & self._matched_levels(column, value)).any())

        if same_level(self.reference_value_dict[column]):
            raise KelvraError("Protected group cannot be same as reference group.")
        if any(category == column and reference == reference_label and same_level(self.initial_value_dict[held])
               for category, reference, held in zip(self.group_categories, self.reference_groups,
                                                    self.protected_groups)):
            raise KelvraError("Repeated protected group.")

    def add_weighted_pair(self, reference, protected, category=None):
        """Add a pair of two non-negative weight columns of ``df`` under ``category`` ("By Weights").

        The group columns "category:reference" and "category:protected" are
        float copies of the weight columns.  A pair whose protected label is
        taken, or whose labels name another column with other values, is
        refused, so every pair keeps its own columns.  A refused call changes
        nothing.
        """
        self._require_fitted()
        if protected in self.protected_groups or reference in self.reference_groups:
            raise KelvraError("Repeated protected group.")
        weights = [self._weight_column(self.df[reference]), self._weight_column(self.df[protected])]
        for name, values in ((reference, weights[0]), (protected, weights[1])):
            # Any positive weight (NaN counts as 0): a sum of weights in far units would overflow on the way.
            if not (values > 0).any():
                raise KelvraError(f'The weight column "{name}" has no positive weight: its group has no rows.')
        category = DEFAULT_CATEGORY if category is None else category
        reference_label = f"{category}:{reference}"
        protected_label = f"{category}:{protected}"
        if protected_label in self.protected_groups:
            raise KelvraError("Repeated protected group.")
        for label, values in ((reference_label, weights[0]), (protected_label, weights[1])):
            if label in self.df.columns and not _same_values(self.df[label], values):
                if label in self._fitted_columns:
                    raise KelvraError(_taken_label_text(label, "data"))
                raise KelvraError("Repeated protected group.")
        self.weighted_group.append(category)
        self.group_categories.append(category)
        self.protected_groups.append(protected_label)
        self.reference_groups.append(reference_label)
        self.reference_value_dict[category] = reference
        self.initial_value_dict[reference_label] = reference
        self.initial_value_dict[protected_label] = protected
        self.df[reference_label] = weights[0]
        self.df[protected_label] = weights[1]
        self._weighted_labels.update((reference_label, protected_label))
        for label in (reference_label, protected_label):
            self._level_codes.pop(label, None)
        self._rebuild_reused_arguments()

    @staticmethod
    def _weight_column(values):
        """The weights as floats; text or negative weights are refused (missing values pass)."""
        try:
            low, high = values.min(), values.max()
        except TypeError:
            raise KelvraError(WEIGHTS_NOT_NUMBERS) from None
        if isinstance(low, str) or isinstance(high, str):
            raise KelvraError(WEIGHTS_NOT_NUMBERS)
        try:
            negative = bool(low < 0) or bool(high < 0)
            as_float = values.to_numpy(dtype=float, na_value=np.nan)
        except (TypeError, ValueError):
            raise KelvraError(WEIGHTS_NOT_NUMBERS) from None
        if negative:
            raise KelvraError(NEGATIVE_WEIGHTS)
        return as_float

    def remove_pair(self, protected=None, remove_id=None):
        """Remove the pair numbered ``remove_id``, or every pair whose protected group is ``protected``."""
        if remove_id is None:
            if protected not in self.protected_groups:
                raise KelvraError("This protected group does not exist.")
            keep = [label != protected for label in self.protected_groups]
        else:
            count = len(self.protected_groups)
            if isinstance(remove_id, bool) or not isinstance(remove_id, numbers.Integral) \
                    or not 0 <= remove_id < count:
                raise KelvraError("This protected group does not exist.")
            keep = [i != remove_id for i in range(count)]
        self._keep_pairs(keep)
        self._rebuild_reused_arguments()

    # ------------------------------------------------------------------ metrics

    def _group_columns(self):
        """(columns, reference, protected): the distinct group columns and each pair's positions in them."""
        labels = list(dict.fromkeys([*self.reference_groups, *self.protected_groups]))
        position = {label: g for g, label in enumerate(labels)}
        columns = [engine.unit_weights(self.df[label].to_numpy(dtype=float, na_value=np.nan)) for label in labels]
        reference = np.array([position[label] for label in self.reference_groups], dtype=np.int64)
        protected = np.array([position[label] for label in self.protected_groups], dtype=np.int64)
        return columns, reference, protected

    def _group_arrays(self):
        """(W, reference, protected): the group columns as one float (n, G) array and the pair positions.

        For studies that re-score the same groups many times: the arrays are
        built once and passed to the engine with each new score vector.
        """
        self._require_fitted()
        columns, reference, protected = self._group_columns()
        # Column-major, so each group column the engine reads is contiguous.
        matrix = np.empty((len(self.df), len(columns)), order="F")
        for g, column in enumerate(columns):
            matrix[:, g] = column
        return matrix, reference, protected

    def _checked_metric(self, metric, favorable_class):
        """Refuse a metric that does not fit the model's task, before anything is computed."""
        self._require_fitted()
        regressor = is_regression_model(self.estimator)
        if metric == MEAN_DIFFERENCE:
            if not regressor:
                raise KelvraError(SMD_OF_CLASSIFIER)
        else:
            if regressor:
                # The service's default metric is a classifier's: name it and the one to use.
                raise KelvraError(f'"{USER_METRIC.get(metric, metric)}" is a classification metric: a regression '
                                  f'predicts no class; it takes "{USER_METRIC[MEAN_DIFFERENCE]}".')
            if metric not in RATIO_METRICS:
                raise KelvraError('Unsupported value of "metric".')
        return favorable_class_value(favorable_class)

    def _positive(self):
        return self.df[self.target_name].eq(1).to_numpy(dtype=np.uint8)

    def metrics_calculation(self, metric, favorable_class=1, favorable_threshold=None, segment=None):
        """One metric for every pair, in pair order.

        ``metric``: "adverse_impact_ratio", "precision_ratio", "recall_ratio"
        (classifiers) or "standardized_mean_difference" (regressors; its sign
        follows the favourable side: at class 0 it is the reference group's
        mean minus the protected group's, so below 0 is always the protected
        group less favoured).  Without
        ``segment`` each entry is a number (the integer 0 when the protected
        group has no row in the numerator, NaN when a denominator is zero);
        with a segment table (columns "Segment Index" and "Segment", rows
        aligned with ``df``) an array of rows (index, label, metric) in
        ascending "Segment Index".
        """
        klass = self._checked_metric(metric, favorable_class)
        threshold = None if metric == MEAN_DIFFERENCE else self._threshold(favorable_threshold)
        if not self.reference_groups:
            return []
        columns, reference, protected = self._group_columns()
        segments = None if segment is None else segment_codes(segment, self.df.index)
        codes = None if segments is None else segments.codes
        n_segments = 1 if segments is None else segments.count
        score = self.df[self.prediction_name].to_numpy(dtype=float)
        if metric == MEAN_DIFFERENCE:
            values, reported, guarded = engine.mean_difference_values(
                favourable_side(score, klass), columns, reference, protected, codes, n_segments,
                per_segment=segments is not None)
        else:
            positive = None if metric == "adverse_impact_ratio" else self._positive()
            values, reported, guarded = engine.ratio_values(
                metric, score, positive, columns, reference, protected, [threshold], klass, codes, n_segments)
            values, reported, guarded = values[0], reported[0], guarded[0]
        if segments is None:
            return [engine.whole_table_number(values[p, 0], guarded[p, 0]) for p in range(len(reference))]
        return [segment_rows(segments, values[p], reported) for p in range(len(reference))]

    def empty_groups(self, segment):
        """Per pair, {segment index: "reference", "protected" or "both"} for the segments where that group has no rows.

        ``segment`` is a segment table as ``metrics_calculation`` takes it.
        """
        if not self.reference_groups:
            return []
        columns, reference, protected = self._group_columns()
        segments = segment_codes(segment, self.df.index)
        reference_rows, protected_rows = engine.group_weights(columns, reference, protected, segments.codes,
                                                              segments.count)
        which = np.select([(reference_rows == 0) & (protected_rows == 0), reference_rows == 0, protected_rows == 0],
                          ["both", "reference", "protected"], "")
        return [{segments.index_values[s]: which[p, s] for s in np.flatnonzero(which[p])}
                for p in range(len(reference))]

    def _metric_matrix(self, metric, favorable_class, thresholds, score=None, groups=None):
        """The metric of every pair at every threshold: float[T, P], row t as ``metrics_calculation`` gives it.

        ``score``: another "Prediction" column to evaluate (one value per row
        of ``df``; ``df`` is not written).  ``groups``: the ``_group_arrays()``
        of the current pairs, for callers that evaluate many scores.
        """
        klass = self._checked_metric(metric, favorable_class)
        # The mean difference reads no cut-off: a default one (the median target) is not computed for it.
        thresholds = [t if t is None and metric == MEAN_DIFFERENCE else self._threshold(t) for t in thresholds]
        if not self.reference_groups:
            return np.empty((len(thresholds), 0))
        if groups is None:
            columns, reference, protected = self._group_columns()
        else:
            columns, reference, protected = groups
        if score is None:
            score = self.df[self.prediction_name].to_numpy(dtype=float)
        else:
            score = np.asarray(score, dtype=float).ravel()
            if len(score) != len(self.df):
                raise KelvraError("score should have one value per row of the test table.")
        if metric == MEAN_DIFFERENCE:
            values, _, _ = engine.mean_difference_values(favourable_side(score, klass), columns, reference, protected)
            return np.tile(values[:, 0], (len(thresholds), 1))
        if not thresholds:
            return np.empty((0, len(reference)))
        positive = None if metric == "adverse_impact_ratio" else self._positive()
        values, _, _ = engine.ratio_values(metric, score, positive, columns, reference, protected, thresholds, klass)
        return values[:, :, 0]

    def _metric_of_rows(self, metric, favorable_class, favorable_threshold, score, groups, positive):
        """A ratio metric of every pair over the caller's own rows, for example rows summed into weights.

        ``score`` and ``positive`` (true-class flags) have one value per such
        row and ``groups`` is their ``(W, reference, protected)``; the result
        is ``_metric_matrix``'s row for the same rows.
        """
        klass = self._checked_metric(metric, favorable_class)
        if metric == MEAN_DIFFERENCE:
            raise KelvraError("Only the ratio metrics take summed rows.")
        columns, reference, protected = groups
        values, _, _ = engine.ratio_values(metric, np.asarray(score, dtype=float),
                                           None if metric == "adverse_impact_ratio" else positive, columns,
                                           reference, protected, [self._threshold(favorable_threshold)], klass)
        return values[0, :, 0]

    # The four calculators of one pair; ``metrics_calculation`` computes all
    # pairs at once on the same engine.

    @staticmethod
    def _adverse_impact_ratio_cal(outcome, reference_index, protected_index, label=None, favorable_class=1,
                                  segment=None):
        """Adverse impact ratio: favourable share (outcome == favorable_class) of protected over reference."""
        favourable = (np.asarray(outcome) == favorable_class).astype(float)
        return engine.one_pair_metric("adverse_impact_ratio", favourable, None, reference_index, protected_index,
                                      segment)

    @staticmethod
    def _precision_ratio_cal(outcome, reference_index, protected_index, label, favorable_class=1, segment=None):
        """Precision of the protected group over that of the reference group (favorable_class not used)."""
        predicted = (np.asarray(outcome) == 1).astype(float)
        return engine.one_pair_metric("precision_ratio", predicted, engine.true_class_flags(label), reference_index,
                                      protected_index, segment)

    @staticmethod
    def _recall_ratio_cal(outcome, reference_index, protected_index, label, favorable_class=1, segment=None):
        """Recall of the protected group over that of the reference group (favorable_class not used)."""
        predicted = (np.asarray(outcome) == 1).astype(float)
        return engine.one_pair_metric("recall_ratio", predicted, engine.true_class_flags(label), reference_index,
                                      protected_index, segment)

    @staticmethod
    def _standardized_mean_difference_cal(outcome, reference_index, protected_index, label=None,
                                          favorable_class=1, segment=None):
        """Weighted mean outcome of protected minus reference, over the outcome's standard deviation, in %."""
        return engine.one_pair_metric(MEAN_DIFFERENCE, np.asarray(outcome, dtype=float), None, reference_index,
                         protected_index, segment)

    # ------------------------------------------------------------------ tables, plots and distances

    def _metric_generate(self, result, metric_name):
        """One row per pair: index, category, display labels of its groups, the metric and the bar label "x"."""
        return views.metric_records(self, result, metric_name)

    def plot_metrics(self, result, metric_name, metric_threshold=None, figsize=(8, 6), caption=None):
        """One bar per pair, with a dashed red line at ``metric_threshold`` when one is given; ``caption`` above."""
        return views.plot_metrics(self, result, metric_name, metric_threshold, figsize, caption)

    def metrics_table(self, result, metric_name):
        """The per-pair records without the bar label, the metric as float."""
        return views.metrics_table(self, result, metric_name)

    def _segmented_metric_generate(self, result, sort_method="sort"):
        """(group_result, groups, segment_numerical) from a per-segment result of ``metrics_calculation``."""
        return views.segment_records(self, result, sort_method)

    def segmented_metrics_table(self, result, metric_name, sort_method="natsort"):
        """One row per segment, one metric column per pair ("k-category | metric"); a missing value shows 0."""
        return views.segmented_metrics_table(self, result, metric_name, sort_method)

    def plot_segmented_metrics(self, result, metric_name, metric_threshold=None, sort_method="sort", figsize=None,
                               caption=None):
        """A grid of bar charts, one per pair, one bar per segment, on a common y-range; ``caption`` above."""
        return views.plot_segmented_metrics(self, result, metric_name, metric_threshold, sort_method, figsize,
                                            caption)

    def prediction_distance(self, metric_name="PSI", favorable_class=1):
        """Per indicator pair, the distance of every feature between its reference and protected rows."""
        return views.prediction_distance(self, metric_name, favorable_class)

    def plot_marginal_distance(self, result, figsize=None, caption=None):
        """One bar chart of distances per indicator pair, largest first, with the importance on a twin axis."""
        return views.plot_marginal_distance(self, result, figsize, caption)

    # ------------------------------------------------------------------ group state snapshots

    def _group_state(self):
        """A copy of the group state, for undoing a batch of mutations that failed half way."""
        return {
            "lists": [list(items) for items in (self.reference_groups, self.protected_groups,
                                                self.group_categories, self.weighted_group)],
            "dicts": [dict(items) for items in (self.reference_dict, self.reference_value_dict,
                                                self.initial_value_dict, self._range_labels)],
            "columns": list(self.df.columns) if self.df is not None else None,
            "reused_arguments": self.reused_arguments,
        }

    def _restore_group_state(self, state):
        for items, saved in zip((self.reference_groups, self.protected_groups, self.group_categories,
                                 self.weighted_group), state["lists"]):
            items[:] = saved
        for items, saved in zip((self.reference_dict, self.reference_value_dict, self.initial_value_dict,
                                 self._range_labels), state["dicts"]):
            items.clear()
            items.update(saved)
        if self.df is not None and state["columns"] is not None:
            kept = set(state["columns"])
            for column in [column for column in self.df.columns if column not in kept]:
                del self.df[column]  # in place: the table object is shared with its readers
        self.reused_arguments = state["reused_arguments"]
