"""Text labels of fairness groups and segments, and their reading back.

The labels are an interface: the fairness dashboards rebuild group labels on
their side to compare them with ``Fairness.reference_dict``, and segment
labels are parsed back into bounds for the segmented tables.
"""

import numbers

import numpy as np
import pandas as pd

from ...data.preprocessing import _key as category_key
from ...exceptions import KelvraError
from ...utils.number_format import held_bound, held_integer_bound
from ...utils.validation import is_finite_number, written

CATEGORICAL = "categorical"


def is_categorical(meta_type):
    """A column is categorical when its type text is "categorical"; anything else is numeric."""
    return isinstance(meta_type, str) and meta_type == CATEGORICAL


def _short_text(bound):
    """The short form of a bound: ".2e" above 100 (250 gives "2.50e+02"), else numpy's two-decimal rounding."""
    if bound > 100:
        return format(bound, ".2e")
    return str(np.round(bound, 2))


def _full_text(bound):
    """Every digit the bound holds: a whole number as such, a float in its shortest exact form."""
    if isinstance(bound, numbers.Integral):
        return str(int(bound))
    return str(np.float64(bound))


def bound_text(bound):
    """A range bound as written in a group label.

    The short form (".2e" above 100, two decimals as numpy rounds and writes
    them otherwise: 250 gives "2.50e+02", 18 gives "18", 18.0 gives "18.0")
    when it writes the bound exactly; every digit of the bound when it does
    not (2001 gives "2001", 30040 "30040", 130.25 "130.25", 18.004 "18.004"),
    so that two ranges never share a label and a label reads as its range.
    """
    if not isinstance(bound, (numbers.Integral, float, np.floating)):
        bound = float(bound)  # a fraction, say: numpy rounds floats
    short = _short_text(bound)
    try:
        exact = float(short) == bound
    except (TypeError, ValueError):
        exact = False
    return short if exact else _full_text(bound)


NOT_A_RANGE = "A numeric group should be given as a (lower, upper) pair of numbers."


def as_range(value_or_range):
    """The (lower, upper) pair of a numeric group, checked to hold two numbers."""
    try:
        lower, upper = value_or_range[0], value_or_range[1]
        count = len(value_or_range)
    except (TypeError, IndexError, KeyError):
        raise KelvraError(NOT_A_RANGE) from None
    if count != 2 or not all(isinstance(b, numbers.Real) and not isinstance(b, bool) for b in (lower, upper)):
        raise KelvraError(NOT_A_RANGE)
    # NaN compares with nothing: the group would hold no row whatever the column holds.
    if any(isinstance(b, numbers.Real) and b != b for b in (lower, upper)):
        raise KelvraError("A numeric group should be given as a (lower, upper) pair of numbers; NaN is no bound "
                          f"(got {bound_text(lower)}, {bound_text(upper)}).")
    # An int past the float range (10**400) cannot be compared with the column's floats.
    if not all(is_finite_number(b) or not isinstance(b, numbers.Integral) for b in (lower, upper)):
        raise KelvraError("A numeric group should be given as a (lower, upper) pair of numbers within the float "
                          "range.")
    return lower, upper


def ordered_range(value_or_range):
    """The (lower, upper) pair of a new numeric group; bounds given the wrong way round are refused.

    Read as given such a range holds no row: the message says the bounds are
    swapped rather than that the group is empty.
    """
    lower, upper = as_range(value_or_range)
    if lower > upper:
        # The bounds as the user gave them, every digit: 1950 is not 1.95e+03 here.
        raise KelvraError(f"A numeric group is a (lower, upper) range: the lower bound {_full_text(lower)} is "
                          f"above the upper bound {_full_text(upper)}.")
    return lower, upper


def _just_above(upper, top):
    """Whether ``upper`` is the float next above ``top``: an upper end moved up to take the largest value in."""
    try:
        top = float(top)
        return np.isfinite(top) and float(upper) == float(np.nextafter(top, np.inf))
    except (TypeError, ValueError):  # a column that holds no numbers has no such end
        return False


def group_label(column, value_or_range, meta_type, top=None):
    """The label (and ``df`` column name) of one group of ``column``.

    Categorical: "column:value" (value Female of column sex gives sex:Female).
    Numeric: "lower<=column<upper" with the bounds written by :func:`bound_text`
    (the range (18, 65.5) of column age gives 18<=age<65.5). ``top``, the
    column's largest value, closes the label when the range holds it and its
    upper end is the float just above it (an end moved up to take it in):
    "62.2<=Age<=87.0", as the rows read.
    """
    if is_categorical(meta_type):
        return f"{column}:{written(value_or_range)}"
    lower, upper = as_range(value_or_range)
    if top is not None and _just_above(upper, top) and lower <= top:
        return f"{bound_text(lower)}<={column}<={bound_text(float(top))}"
    return f"{bound_text(lower)}<={column}<{bound_text(upper)}"


# How far a segment bound with no row beyond it may be rounded: two decimals.
SEGMENT_BOUND_SLACK = 0.005


def segment_bound_text(bound, below=None, closed=False):
    """A segment bound as the shortest decimal that parts the rows as it does, in the value's own type.

    ``bound`` is a value of the rows: the smallest one at or over it, or,
    ``closed`` (the closed top of the last segment), the largest it holds.
    ``below``: the largest value under an open bound (None when none). Where
    no row lies beyond it, the bound rounds to two decimals at most; a whole
    bound of an integer column stays whole ("7", not "7.0").
    """
    if isinstance(bound, (numbers.Integral, np.integer)) and not isinstance(bound, (bool, np.bool_)):
        # Whole numbers exactly, whatever their size: the integer rows on either side, compared as integers.
        if closed:
            return str(int(bound))
        return str(held_integer_bound(float(bound), None if below is None else int(below), int(bound), False))
    if closed:
        shown = held_bound(bound, bound, None, True, SEGMENT_BOUND_SLACK)
    else:
        shown = held_bound(bound, below, bound, False, SEGMENT_BOUND_SLACK)
    return str(shown)


def interval_label(lower, upper, feature_name, closed, below=None, top=None):
    """The label of one interval segment, lower <= value < upper; the last segment is closed on the right.

    ``below``: the largest value under the segment, ``top`` the largest inside
    an open one (None: not known); the rounded bounds keep them on their sides.
    """
    lower_text = segment_bound_text(lower, below)
    upper_text = segment_bound_text(upper, closed=True) if closed else segment_bound_text(upper, top)
    return f"{lower_text}<={feature_name}{'<=' if closed else '<'}{upper_text}"


def is_interval_label(label):
    """Whether a segment label reads as a range: both of its bounds are numbers.

    A category's own text may hold "<=" too ("x<=40"); it stays a category.
    """
    text = str(label)
    if "<=" not in text:
        return False
    lower, upper, _ = _bound_texts(text)
    try:
        float(lower), float(upper)
    except ValueError:
        return False
    return True


def _bound_texts(label):
    """(lower text, upper text, closed) of an interval label, the texts as the label writes them."""
    text = str(label)
    lower = text.split("<=", 1)[0]
    upper = text.rsplit("<", 1)[1]
    closed = upper.startswith("=")
    return lower, upper[1:] if closed else upper, closed


def interval_range_text(label):
    """An interval label as a range with its ends, as the segment tables write it: "[4.0, 5.0)", "[5.0, 5.0]"."""
    lower, upper, closed = _bound_texts(label)
    return f"[{lower}, {upper}{']' if closed else ')'}"


def whole_bounds(label):
    """(lower, upper) of an interval label as ints when both are written as whole numbers (an integer
    column's), else None."""
    lower, upper, _ = _bound_texts(label)
    try:
        return int(lower), int(upper)
    except ValueError:
        return None


def interval_bounds(label):
    """(lower, upper) read back from an interval label, as floats.

    The lower bound is the text before the first "<=", the upper bound the
    text after the last "<" without its leading "=", so a feature name that
    itself holds "<" does not move the bounds.
    """
    lower, upper, _ = _bound_texts(label)
    return float(lower), float(upper)


def level_key(label):
    """What tells one level from another, as the dataset's categories do: True and 1 (False and 0) are two
    levels, which Python's equality, and with it a dict or a set of the labels, takes for one."""
    return category_key(label)


def _is_bool(kind):
    return issubclass(kind, (bool, np.bool_))


def _is_number(kind):
    return issubclass(kind, (int, float, np.integer, np.floating)) and not _is_bool(kind)


def levels_told_apart(values):
    """(codes, levels) of ``values`` with True and 1 (False and 0) as two levels, as the dataset's categories
    are, the codes in the order the levels first come (-1 for a missing value); None where no booleans stand
    beside numbers, so that pandas' own grouping, which takes them for one, tells every level apart.
    """
    values = np.asarray(values, dtype=object)
    types = np.fromiter(map(type, values), dtype=object, count=len(values))
    type_codes, kinds = pd.factorize(types)
    if not (any(_is_bool(kind) for kind in kinds) and any(_is_number(kind) for kind in kinds)):
        return None
    codes = np.full(len(values), -1, dtype=np.int64)
    first, parts = {}, []
    for t in range(len(kinds)):
        rows = np.flatnonzero(type_codes == t)
        found, levels = pd.factorize(values[rows])
        keys = [level_key(level) for level in levels]
        # A level's place: the first row that holds it.
        starts = np.full(len(levels), len(values), dtype=np.int64)
        present = found >= 0
        np.minimum.at(starts, found[present], rows[present])
        parts.append((rows, found, keys, starts, levels))
    placed = sorted((start, key, level) for _, _, keys, starts, levels in parts
                    for key, start, level in zip(keys, starts, levels))
    for _, key, level in placed:
        first.setdefault(key, (len(first), level))
    for rows, found, keys, _, _ in parts:
        lookup = np.array([first[key][0] for key in keys] + [-1], dtype=np.int64)
        codes[rows] = lookup[found]
    held = np.empty(len(first), dtype=object)
    held[:] = [level for _, level in first.values()]
    return codes, pd.Index(held, dtype=object)


def category_order(labels, sort_method):
    """Distinct labels in display order: natural order for "natsort", the order of a list of levels (an
    ordered category's), plain ascending otherwise."""
    first = {}
    for label in labels:
        first.setdefault(level_key(label), label)
    distinct = list(first.values())
    if len(distinct) > len(dict.fromkeys(distinct)):
        # Levels equal to Python (True and 1) are put in the order of their type's name, not of the rows.
        distinct.sort(key=lambda label: (type(label).__name__, str(label)))
    if isinstance(sort_method, (list, tuple)):
        rank = {level: k for k, level in enumerate(sort_method)}
        return sorted(distinct, key=lambda label: rank.get(label, len(rank)))
    if sort_method == "natsort":
        from natsort import natsorted  # loads with the first natural ordering

        return natsorted(distinct)
    return sorted(distinct)
