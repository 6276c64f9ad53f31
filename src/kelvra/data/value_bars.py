"""Bars per value: how category features and discrete integer features are drawn.

A histogram over category codes cuts categories into code ranges, and a kernel
density over a handful of whole numbers is a wavy curve with bumps between
values that no row holds. Both are drawn here as one bar per value holding its
share of the rows, at the value's own position (a category at its code, so the
bars line up with other panels drawn over the codes).
"""

import numpy as np

# Up to this many distinct whole numbers a numerical feature is drawn value by value.
DISCRETE_LIMIT = 30
# Categories drawn one by one; past this many only the largest are drawn and
# the rest is counted in the axis label (a 500-level column would be a smear).
MAX_CATEGORIES = 15
# The value axis of the bars: what their heights are.
SHARE_AXIS = "Share of rows"


def is_discrete(values, limit=DISCRETE_LIMIT):
    """True when the finite values are whole numbers with at most ``limit`` distinct values (two at least)."""
    try:
        values = np.asarray(values, dtype=float).ravel()
    except (TypeError, ValueError):
        return False
    values = values[np.isfinite(values)]
    if values.size == 0 or not np.all(values == np.round(values)):
        return False
    # A prefix holding more than ``limit`` values settles it without sorting a long column.
    if np.unique(values[:64 * (limit + 1)]).size > limit:
        return False
    return 2 <= np.unique(values).size <= limit


def value_counts(values, weights=None):
    """(levels, counts, weighted): the distinct finite values ascending, how many rows hold each,
    and with ``weights`` (one per row) the sum of the weights of those rows."""
    values = np.asarray(values, dtype=float).ravel()
    finite = np.isfinite(values)
    levels, inverse = np.unique(values[finite], return_inverse=True)
    counts = np.bincount(inverse, minlength=levels.size)
    weighted = None
    if weights is not None:
        weights = np.asarray(weights, dtype=float).ravel()[finite]
        weighted = np.bincount(inverse, weights=weights, minlength=levels.size)
    return levels, counts, weighted


def value_edges(values):
    """Bin edges holding each distinct finite value of ``values`` in a bin of its own, centred on it
    (midpoints between neighbours; half the smallest gap beyond the ends)."""
    levels = np.unique(np.asarray(values, dtype=float)[np.isfinite(np.asarray(values, dtype=float))])
    half = np.min(np.diff(levels)) / 2 if levels.size > 1 else 0.5
    return np.concatenate([[levels[0] - half], (levels[1:] + levels[:-1]) / 2, [levels[-1] + half]])


def largest(counts, limit=MAX_CATEGORIES):
    """Positions of the ``limit`` largest counts (all when fewer), kept in their original order."""
    counts = np.asarray(counts)
    if counts.size <= limit:
        return np.arange(counts.size)
    return np.sort(np.argsort(-counts, kind="stable")[:limit])


def shown_label(name, n_shown, n_all, rows_left):
    """The axis label; when values were left out it says how many and how many rows they hold."""
    if n_shown >= n_all:
        return name
    return f"{name}\n(largest {n_shown} of {n_all} categories; {rows_left} rows in the others)"


def readable_ticks(axis, labels):
    """Turn the category labels of ``axis`` when they would overlap side by side."""
    widest = max((len(str(label)) for label in labels), default=0)
    if len(labels) > 8 or len(labels) * widest > 60:
        for label in axis.get_majorticklabels():
            label.set(rotation=45, ha="right", rotation_mode="anchor")


def draw_value_bars(ax, values, *, labels=None, weights=None, horizontal=False, name=None,
                    bar_style=None, weight_style=None, limit=MAX_CATEGORIES, step=1.0):
    """Draw one bar per value of ``values`` on ``ax``: its share of the rows, at the value itself.

    ``labels`` maps a value to its tick text (a category's label); the ticks
    then sit on the bars, one per bar. ``weights`` (one per row, e.g. 0/1 for
    the rows on a weak side) draws over each bar the part its weight carries.
    Past ``limit`` values only the largest are drawn; ``name`` labels the
    feature's axis and then says how many values and rows were left out. The
    other axis says what the heights are (``SHARE_AXIS``). ``step``: the
    spacing of the values, of which a bar takes 0.8 (codes are 1 apart).
    Returns (levels drawn, their shares).
    """
    levels, counts, weighted = value_counts(values, weights)
    kept = largest(counts, limit)
    rows = max(int(counts.sum()), 1)
    shares = counts / rows
    draw = ax.barh if horizontal else ax.bar
    width = 0.8 * step
    draw(levels[kept], shares[kept], width, **(bar_style or {}))
    if weighted is not None:
        draw(levels[kept], weighted[kept] / rows, width, **(weight_style or {}))
    if labels is not None:
        set_ticks = ax.set_yticks if horizontal else ax.set_xticks
        texts = [str(labels(level)) for level in levels[kept]]
        set_ticks(levels[kept], texts)
        if not horizontal:
            readable_ticks(ax.xaxis, texts)
    if levels.size:
        # Half a bar of room at both ends so the end bars are whole.
        (ax.set_ylim if horizontal else ax.set_xlim)(levels[0] - 0.5 * step, levels[-1] + 0.5 * step)
    if name is not None:
        label = shown_label(name, kept.size, levels.size, int(counts.sum() - counts[kept].sum()))
        (ax.set_ylabel if horizontal else ax.set_xlabel)(label)
    (ax.set_xlabel if horizontal else ax.set_ylabel)(SHARE_AXIS)
    return levels[kept], shares[kept]


__all__ = ["DISCRETE_LIMIT", "MAX_CATEGORIES", "SHARE_AXIS", "draw_value_bars", "is_discrete", "largest",
           "readable_ticks", "shown_label", "value_counts", "value_edges"]
