"""Feature values of result tables in the data's own units.

A *scaler* is a pipeline's ``transform_original``: ``scaler(feature, values)``
returns the values on the original scale and the feature's kind. Numbers come
back as numbers, categories by their labels (an empty label where a model-scale
value is no whole category code).
"""

import numpy as np
import pandas as pd

from .number_format import held_bound, held_integer_bound, sides_of_cut
from .validation import shown_level, written

# Categories written out in a region cell before the rest is only counted.
SHOWN_CATEGORIES = 5


def original_values(scaler, feature, values):
    """``values`` of ``feature`` in the data's units; unchanged when ``scaler`` is None.

    Numerical features give floats, categorical ones their labels (objects).
    """
    values = np.asarray(values)
    if scaler is None:
        return values
    mapped, kind = scaler(feature, values.astype(float))
    mapped = np.asarray(mapped).reshape(values.shape)
    if kind == "categorical":
        return mapped.astype(object)
    return mapped.astype(float)


def tidy_bounds(values):
    """Bounds mapped back to the data's units, each at the shortest decimal within the mapping's rounding.

    A bin edge sits on a value of the data (6, 2.09); mapped back from the
    model's scale it can come out as 6.000000000000001, which a value of 6 is
    below. Written as the data hold it, a value equal to the bound reads as
    the bin the bound opens.
    """
    values = np.asarray(values, dtype=float)
    out = values.copy()
    flat = out.reshape(-1)
    for position, value in enumerate(values.reshape(-1)):
        if not np.isfinite(value) or value == 0:
            continue
        for digits in range(1, 16):
            shorter = float(f"{value:.{digits}g}")
            if abs(shorter - value) <= 1e-13 * abs(value):
                flat[position] = shorter
                break
    return out


def bound_values(scaler, feature, values):
    """Region or segment bounds of ``feature`` in the data's units (``original_values``, numbers tidied)."""
    mapped = original_values(scaler, feature, values)
    if scaler is None or mapped.dtype == object:
        return mapped
    return tidy_bounds(mapped)


def held_bounds(scaler, feature, bounds, values, closed, slack=0.0, units=None):
    """Bounds of ``feature`` (model scale) written in the data's units, each cutting ``values`` where it does.

    ``values``: the feature's rows the bounds count (model scale); ``closed``
    per bound, whether it is a closed upper bound. ``units``: the same rows'
    values in the data's units, as the table holds them (None: mapped back
    from the model's scale, which rounds them). Without a ``scaler`` the
    bounds stay on the model's scale, shortened alike.
    """
    bounds = np.asarray(bounds, dtype=float)
    values = np.asarray(values, dtype=float).ravel()
    keep = ~np.isnan(values)
    order = np.argsort(values[keep], kind="stable")
    ordered = values[keep][order]
    if scaler is not None and is_integers(units):
        return _held_integer_bounds(scaler, feature, bounds, ordered, np.asarray(units)[keep][order], closed)
    if scaler is None:
        shown = ordered
    elif units is not None:
        shown = np.asarray(units, dtype=float).ravel()[keep][order]
    else:
        shown = original_values(scaler, feature, ordered) if len(ordered) else ordered
    out = np.array(original_values(scaler, feature, bounds) if scaler is not None else bounds, dtype=float)
    for k, (bound, shut) in enumerate(zip(bounds, closed)):
        below, above = sides_of_cut(ordered, bound, bool(shut))
        below_value = None if below is None else float(shown[below])
        above_value = None if above is None else float(shown[above])
        out[k] = held_bound(out[k], below_value, above_value, bool(shut), slack)
    return out


def integer_sides(ordered, integers, bound, closed):
    """(below, above) of ``held_integer_bound``: the largest integer row under a cut at ``bound`` (model scale)
    and the smallest over it, exact; ``integers`` are the rows of ascending ``ordered``, position for position.

    A float holds several integers past 2**53, so rows that tie on the model's scale are read together.
    """
    position = int(np.searchsorted(ordered, bound, side="right" if closed else "left"))
    below = int(np.max(integers[:position])) if position > 0 else None
    above = int(np.min(integers[position:])) if position < len(integers) else None
    return below, above


def _held_integer_bounds(scaler, feature, bounds, ordered, integers, closed):
    """``held_bounds`` of an integer column: whole numbers (Python ints) that hold, as integers, the rows counted."""
    mapped = np.asarray(original_values(scaler, feature, bounds), dtype=float)
    out = np.empty(len(bounds), dtype=object)
    for k, (bound, shut) in enumerate(zip(bounds, closed)):
        below, above = integer_sides(ordered, integers, bound, bool(shut))
        out[k] = held_integer_bound(mapped[k], below, above, bool(shut)) if np.isfinite(mapped[k]) else mapped[k]
    return out


def bound_text(bound):
    """A bound as written in a range: an integer as it stands, a float in its shortest exact form."""
    if isinstance(bound, (int, np.integer)) and not isinstance(bound, (bool, np.bool_)):
        return str(int(bound))
    return repr(float(bound))


def interval_text(lower, upper, closed):
    """"[lower, upper)", or "[lower, upper]" when the upper bound is closed."""
    return f"[{bound_text(lower)}, {bound_text(upper)}{']' if closed else ')'}"


def _raw_numbers(pipeline, features):
    """{numerical feature: its values as the user's table holds them, one per row of the pipeline's data
    dictionary, NaN where missing}; empty when the pipeline keeps no table of its own."""
    dataset = getattr(pipeline, "dataset", None)
    table = getattr(dataset, "data", None)
    positions = getattr(pipeline, "get_row_positions", None)
    if not isinstance(table, pd.DataFrame) or not callable(positions):
        return {}
    try:
        rows = np.asarray(positions())
    except Exception:  # a pipeline not prepared: nothing to read
        return {}
    names = list(pipeline.get_feature_names())
    types = list(pipeline.get_feature_types())
    return {feature: _numbers(table[feature].iloc[rows]) for feature in dict.fromkeys(features or [])
            if feature in table.columns and feature in names and types[names.index(feature)] != "categorical"}


def _numbers(column):
    """A column's numbers: whole numbers exactly (int64, or Python ints past its range: a float64 holds
    no integer past 2**53 exactly), anything else as floats, NaN where missing."""
    if pd.api.types.is_integer_dtype(column.dtype) and not pd.api.types.is_bool_dtype(column.dtype) \
            and not column.isna().any():
        try:
            return column.to_numpy(dtype=np.int64)
        except OverflowError:  # uint64 past the int64 range
            return np.array([int(value) for value in column.to_numpy(dtype=object)], dtype=object)
    return pd.to_numeric(column, errors="coerce").to_numpy(dtype=float, copy=True)


def is_integers(values):
    """Whether ``values`` hold whole numbers exactly, as ``unit_columns`` gives an integer column."""
    return values is not None and np.asarray(values).dtype.kind in "iuO"


def unit_columns(pipeline, features, model_rows=None):
    """{feature: its values in the data's units, one per row of the pipeline's data dictionary}.

    The values as the user's table holds them (an integer column's exactly, as
    Python ints in an object array); a missing one as the model's scale fills
    it (``model_rows``: the data dictionary's "x", mapped back). Empty when the
    pipeline keeps no table of its own.
    """
    names = list(pipeline.get_feature_names()) if hasattr(pipeline, "get_feature_names") else []
    columns = {}
    for feature, values in _raw_numbers(pipeline, features).items():
        missing = np.zeros(len(values), dtype=bool) if is_integers(values) else np.isnan(values)
        if missing.any():
            if model_rows is None:
                continue
            filled = np.asarray(model_rows, dtype=float)[missing, names.index(feature)]
            values[missing] = original_values(pipeline.transform_original, feature, filled)
        columns[feature] = values
    return columns


def fill_as_written(value, present):
    """A column's fill as the preparation's message writes it, six significant digits, where that keeps it
    among the same values of the column (none lies between the two, nor at the written one unless the fill
    is that value); else in full: six digits wrote a time stamp's median 1700001018 as 1700000000.0, below
    the rows of the range that counts the filled rows."""
    present = np.asarray(present, dtype=float)
    # The fill mapped back from the model's scale, less the mapping's rounding: a median 1018 read 1017.9999998.
    reach = 64 * np.spacing(np.max(np.abs(present), initial=abs(float(value))))  # a few units of the last bit
    near = present[np.abs(present - value) <= reach]
    value = float(near[0]) if len(near) else float(value)
    for digits in (6, 15):  # fifteen digits drop the rest of the mapping's rounding and no more
        written = float(f"{value:.{digits}g}")
        low, high = min(written, value), max(written, value)
        if not ((present >= low) & (present <= high) & (present != value)).any():
            return written
    return value


def filled_rows_note(pipeline, features, parts, model_rows):
    """How many of the rows a table on the data's units counts had no value of a feature, and where they count.

    ``parts``: (name, positions in the pipeline's data dictionary) of the rows
    the table counts, e.g. ("test", test_idx), the name "" where the table
    says nothing of them but "rows"; ``model_rows``: the data
    dictionary's "x". Preparation fills a missing number with the column's
    median, so such rows sit inside the range that holds the median. None
    when no counted row misses a value.
    """
    names = list(pipeline.get_feature_names()) if hasattr(pipeline, "get_feature_names") else []
    notes = []
    for feature, values in _raw_numbers(pipeline, features).items():
        if is_integers(values):
            continue  # a whole-number column misses no value
        missing = np.isnan(values)
        counts = [(name, int(missing[np.asarray(idx, dtype=np.int64)].sum()), len(idx)) for name, idx in parts]
        total = sum(count for _, count, _ in counts)
        if not total:
            continue
        filled = np.asarray(model_rows, dtype=float)[np.flatnonzero(missing)[0], names.index(feature)]
        value = original_values(pipeline.transform_original, feature, np.array([filled]))[0]
        value = fill_as_written(value, values[~missing])
        # A column without any value is filled with 0, any other with its median.
        where = f"at {bound_text(value)}" if missing.all() else f"at its median {bound_text(value)}"
        counted = " and ".join(f"{count:,} of the {size:,} {name + ' ' if name else ''}rows"
                               for name, count, size in counts if count)
        notes.append(f'{counted} {"has" if total == 1 else "have"} no value of "{feature}"; '
                     f'{"it is" if total == 1 else "they are"} counted {where}, as prepared.')
    return " ".join(notes) or None


def original_value(scaler, feature, value):
    """One model-scale value of ``feature`` in the data's units (a float or a category label)."""
    shown = original_values(scaler, feature, np.array([value], dtype=float))[0]
    return shown if isinstance(shown, str) else float(shown)


def curve_table(feature, grid, outputs, scaler=None):
    """One row per grid value: the grid (in the data's units with a ``scaler``) beside the flattened outputs."""
    return _named_columns([(feature, original_values(scaler, feature, grid)), ("values", np.ravel(outputs))])


def grid_table(feature0, feature1, grid0, grid1, matrix, scaler=None):
    """One row per cell of a two-feature grid, ``feature0`` changing fastest.

    ``matrix[c, r]`` belongs to the c-th grid value of ``feature0`` and the
    r-th of ``feature1``; a ``scaler`` puts the grid values in the data's units.
    """
    xx, yy = np.meshgrid(grid0, grid1)
    return _named_columns([(feature0, original_values(scaler, feature0, np.ravel(xx))),
                           (feature1, original_values(scaler, feature1, np.ravel(yy))),
                           ("values", np.asarray(matrix).T.ravel())])


def _named_columns(columns):
    """A table of the (name, values) columns in order, rows numbered 0..k-1.

    Built from a dict of the columns (a concatenation of one Series per column costs twice as much); a name
    given twice (a pair of one feature with itself, a feature called "values") keeps both columns, built
    column by column."""
    names = [name for name, _ in columns]
    if len(set(names)) == len(names):
        return pd.DataFrame(dict(columns))
    return pd.concat([pd.Series(values, name=name) for name, values in columns], axis=1)


def row_values(names, values, scaler):
    """One row's feature values, each in its feature's units when a ``scaler`` is given."""
    if scaler is None:
        return pd.Series(np.asarray(values))
    return pd.Series([original_value(scaler, name, value) for name, value in zip(names, np.ravel(values))],
                     dtype=object)


# Half the span, in model units, over which a slope is read: wide enough that a column far from 0
# (1e9 + a range of 0.001) loses no digits to the difference of two large values.
_SLOPE_SPAN = 2.0 ** 20


def unit_slopes(scaler, names, values):
    """Data units per model unit of each named feature at its model-scale value (1 for a category).

    The slope of the mapping back over a span centred on the value: exact
    for a linear scaling, as the preparation's is. A weight per model unit
    divided by it is a weight per unit of the data.
    """
    slopes = np.ones(len(names))
    for k, (name, value) in enumerate(zip(names, np.ravel(values))):
        ends, kind = scaler(name, np.array([float(value) - _SLOPE_SPAN, float(value) + _SLOPE_SPAN]))
        if kind == "categorical":
            continue
        ends = np.asarray(ends, dtype=float).ravel()
        slope = (ends[1] - ends[0]) / (2 * _SLOPE_SPAN)
        if np.isfinite(slope) and slope != 0:
            slopes[k] = slope
    return slopes


def is_categorical(scaler, feature):
    """True when ``scaler`` names ``feature`` a categorical feature."""
    return scaler is not None and scaler(feature, np.zeros(1))[1] == "categorical"


def categories_between(scaler, feature, lower, upper, closed=None):
    """Labels of the categories whose codes lie in [lower, upper), in the data's order.

    ``closed`` says whether the interval holds ``upper`` too (a region closed
    at the largest code of the rows it was cut on); None: the top code of the
    feature counts as held when ``upper`` reaches it, the last bin of a
    slicing being closed on its right.
    """
    first = max(int(np.ceil(lower)), 0)
    last = int(np.floor(upper))
    if last < first:
        return []
    codes = np.arange(first, last + 2, dtype=float)
    labels = np.asarray(scaler(feature, codes)[0], dtype=object)
    holds_upper = labels[-1] == "" if closed is None else bool(closed)
    # "" names no category past the top code; below a code that names one it is the category named by
    # the empty text.
    named = labels != ""
    categories = np.cumsum(named[::-1])[::-1] > 0
    held = [str(label) for code, label, category in zip(codes, labels, categories)
            if category and (code < upper or (code == upper and holds_upper))]
    return held


def _set_member(label):
    """A category as a set of categories writes it: as ``shown_level`` does, quoted where it holds a comma."""
    text = shown_level(label)
    return f'"{text}"' if "," in text and text == written(label) else text


def categories_text(labels, shown=SHOWN_CATEGORIES):
    """"{a, b, c}"; past ``shown`` categories the rest is counted: "{a, b, ... (+7 more)}".

    A label with spaces at its edges is quoted (``shown_level``): " Male" and "Male" read apart; so is
    one holding a comma, which is one category: {"a, b"} and {a, b} read apart.
    """
    labels = [_set_member(label) for label in labels]
    if len(labels) <= shown:
        return "{" + ", ".join(labels) + "}"
    return "{" + ", ".join(labels[:shown]) + f", ... (+{len(labels) - shown} more)" + "}"



def category_labels(scaler):
    """A scaler for figures on the model's scale: categories still named by their labels.

    Category codes mean nothing to a reader, so a categorical axis is labelled
    by category whatever the scale; numbers stay on the model's scale.
    """
    def label(feature, values):
        mapped, kind = scaler(feature, values)
        if kind == "categorical":
            return mapped, kind
        return np.asarray(values), kind
    return label


def figure_scaler(to_original, original_scale):
    """The scaler of a figure: the data's units with ``original_scale``, else categories still by label.

    ``to_original`` is the pipeline's ``transform_original`` (None: nothing is rewritten).
    """
    if to_original is None:
        return None
    return to_original if original_scale else category_labels(to_original)
