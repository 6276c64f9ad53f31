"""Text labels of fairness groups and segments, and their reading back.

The labels are an interface: the fairness dashboards rebuild group labels on
their side to compare them with ``Fairness.reference_dict``, and segment
labels are parsed back into bounds for the segmented tables.
"""

import numbers

import numpy as np
from natsort import natsorted

from ...exceptions import KelvraError

CATEGORICAL = "categorical"


def is_categorical(meta_type):
    """A column is categorical when its type text is "categorical"; anything else is numeric."""
    return isinstance(meta_type, str) and meta_type == CATEGORICAL


def bound_text(bound):
    """A range bound as written in a group label.

    Values above 100 take the ".2e" form (250 gives "2.50e+02"); every other
    value is rounded to two decimals as numpy rounds and written as numpy
    writes the scalar (18 gives "18", 18.0 gives "18.0", 99.999 gives "100.0").
    """
    if bound > 100:
        return format(bound, ".2e")
    return str(np.round(bound, 2))


def as_range(value_or_range):
    """The (lower, upper) pair of a numeric group, checked to hold two numbers."""
    try:
        lower, upper = value_or_range[0], value_or_range[1]
        count = len(value_or_range)
    except (TypeError, IndexError, KeyError):
        raise KelvraError("A numeric group should be given as a (lower, upper) pair of numbers.") from None
    if count != 2 or not all(isinstance(b, numbers.Real) and not isinstance(b, bool) for b in (lower, upper)):
        raise KelvraError("A numeric group should be given as a (lower, upper) pair of numbers.")
    return lower, upper


def group_label(column, value_or_range, meta_type, top=None):
    """The label (and ``df`` column name) of one group of ``column``.

    Categorical: "column:value" (value Female of column sex gives sex:Female).
    Numeric: "lower<=column<upper" with the bounds written by :func:`bound_text`
    (the range (18, 65.5) of column age gives 18<=age<65.5). ``top``, the
    column's largest value, closes the label when the range holds it and its
    upper bound prints as ``top`` does (an upper end moved just above the
    maximum to take it in): "62.2<=Age<=87.0", as the rows read.
    """
    if is_categorical(meta_type):
        return f"{column}:{value_or_range}"
    lower, upper = as_range(value_or_range)
    try:
        closed = top is not None and lower <= top < upper and bound_text(float(top)) == bound_text(float(upper))
    except (TypeError, ValueError):  # a column that holds no numbers has no such end
        closed = False
    return f"{bound_text(lower)}<={column}{'<=' if closed else '<'}{bound_text(upper)}"


def segment_bound_text(bound, below=None, closed=False):
    """A segment bound: rounded to two decimals, in the value's own type ("7" or "7.0").

    The rounded bound must still part the rows as the bound does: above
    ``below`` (the largest value under the bound, None when none) and not above
    the bound, or, ``closed`` (the closed top of the last segment), not below
    it. Where two decimals cannot, as many more are written as it takes.
    """
    for digits in range(2, 18):
        rounded = np.round(bound, digits)
        if closed:
            reads_true = rounded >= bound
        else:
            reads_true = rounded <= bound and (below is None or rounded > below)
        if reads_true:
            return str(rounded)
    return str(bound)


def interval_label(lower, upper, feature_name, closed, below=None, top=None):
    """The label of one interval segment, lower <= value < upper; the last segment is closed on the right.

    ``below``: the largest value under the segment, ``top`` the largest inside
    an open one (None: not known); the rounded bounds keep them on their sides.
    """
    lower_text = segment_bound_text(lower, below)
    upper_text = segment_bound_text(upper, closed=True) if closed else segment_bound_text(upper, top)
    return f"{lower_text}<={feature_name}{'<=' if closed else '<'}{upper_text}"


def is_interval_label(label):
    return "<=" in str(label)


def interval_bounds(label):
    """(lower, upper) read back from an interval label, as floats.

    The lower bound is the text before the first "<=", the upper bound the
    text after the last "<" without its leading "=", so a feature name that
    itself holds "<" does not move the bounds.
    """
    text = str(label)
    lower = text.split("<=", 1)[0]
    upper = text.rsplit("<", 1)[1]
    if upper.startswith("="):
        upper = upper[1:]
    return float(lower), float(upper)


def category_order(labels, sort_method):
    """Distinct labels in display order: natural order for "natsort", plain ascending otherwise."""
    distinct = list(dict.fromkeys(labels))
    return natsorted(distinct) if sort_method == "natsort" else sorted(distinct)
