"""The table of the marginal reliability view: each bin as the rows it holds.

The profile's bins are open below and closed above, so rows at the feature's
minimum lie in no bin, and a bin without rows shows the mean width of all
rows. The table writes each bin as "(lower, upper]" beside the number of rows
it averages, and a note counts the rows in no bin and names the bins that hold
none.  A categorical feature's bins are its levels, each labelled as the data
hold it, and every row lies in the bin of its level.
"""

import numpy as np
import pandas as pd

from ..exceptions import KelvraError
from ..utils.original_units import held_bounds, is_integers, original_values, tidy_bounds
from ..utils.results import EXACT_COLUMNS


def _number_text(value):
    """A bound as a reader writes it: a whole number without decimals, else its shortest exact form."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return str(int(value))  # an integer column's bound, exact
    value = float(value)
    if np.isfinite(value) and value == np.round(value) and abs(value) < 1e16:
        return str(int(value))
    return repr(value)


def written_edges(scaler, feature, edges, rows, units=None, top=None):
    """Closed-above edges in the figure's units (the model's scale without ``scaler``), as a reader writes them.

    An edge stays as computed (1.8 between codes 1 and 2), freed of float
    noise and rounded to the fewest significant digits (four at least) that
    part ``rows`` (model scale) as the model-scale edge does; where none does,
    it is the shortest decimal that does (``held_bounds``). ``units``: the
    same rows in the data's units, position for position; an integer column's
    (``is_integers``) edges are whole numbers that hold its rows as integers.
    An edge at ``top``, the largest value binned, is that value as the rows
    hold it.
    """
    edges = np.asarray(edges, dtype=float)
    rows = np.asarray(rows, dtype=float)
    known = ~np.isnan(rows)
    if scaler is not None and is_integers(units):
        # Whole numbers that hold, as integers, the rows each bin counts; the top as the rows hold it.
        out = held_bounds(scaler, feature, edges, rows, [True] * len(edges), units=units)
        at_top = rows == top
        if top is not None and at_top.any():
            largest = int(np.max(np.asarray(units)[at_top]))
            out = np.array([largest if edge == top else bound for edge, bound in zip(edges, out)], dtype=object)
        return out
    if units is not None:
        shown = np.asarray(units, dtype=float)
    else:
        shown = original_values(scaler, feature, rows) if scaler is not None and len(rows) else rows
    mapped = original_values(scaler, feature, edges) if scaler is not None else edges
    tidy = tidy_bounds(mapped)
    ordered, cut = np.sort(shown[known]), np.searchsorted(np.sort(rows[known]), edges, side="right")
    out = held_bounds(scaler, feature, edges, rows, [True] * len(edges), units=units)
    for digits in (15, 12, 10, 8, 6, 4):
        written = np.array([float(f"{edge:.{digits}g}") if np.isfinite(edge) else edge for edge in tidy])
        out = np.where(np.searchsorted(ordered, written, side="right") == cut, written, out)
    at_top = rows == top
    if top is not None and at_top.any():
        out = np.where(edges == top, float(shown[np.flatnonzero(at_top)[0]]), out)
    return out


def _width_text(width):
    """A mean width at four decimals, or at four significant digits where four decimals would hide it
    (a target in millionths would read 0.0000)."""
    width = float(width)
    if np.isfinite(width) and 0 < abs(width) < 0.1:
        return f"{width:.4g}"
    return f"{width:.4f}"


def bin_texts(lower, upper):
    """"(lower, upper]" per bin."""
    return [f"({_number_text(low)}, {_number_text(high)}]" for low, high in zip(lower, upper)]


def bin_sizes(values, lower, upper):
    """Rows of ``values`` in each bin (lower, upper], on the scale the bins were cut on."""
    ordered = np.sort(np.asarray(values, dtype=float))
    lower, upper = np.asarray(lower, dtype=float), np.asarray(upper, dtype=float)
    sizes = np.searchsorted(ordered, upper, side="right") - np.searchsorted(ordered, lower, side="right")
    return np.maximum(sizes, 0)


def marginal_table(value, lower, upper, sizes, smallest=None, alike=True):
    """(table, note) of a marginal reliability record: bounds, bin text, size and average width per bin.

    ``lower``/``upper``: the bounds as written (data units or model scale);
    ``sizes``: the rows each bin averages; ``smallest``: the smallest value
    profiled, as written, which the rows in no bin hold (``alike``) or lie at or
    below (integers that share one float). The note (None when every row lies in a bin and
    every bin holds rows) counts the rows in no bin and names the empty bins
    and what they show.
    """
    ylabel = value["ylabel"]
    widths = np.asarray(value["avg_width"][0::2], dtype=float)
    texts = bin_texts(lower, upper)
    table = pd.DataFrame({"Lower": lower, "Upper": upper, "Bin": texts, "Size": np.asarray(sizes, dtype=int),
                          ylabel: widths})
    table.attrs[EXACT_COLUMNS] = ["Lower", "Upper"]  # shown as written, not to six significant digits
    rows = len(value["uncover_hist"])
    notes = []
    unbinned = rows - int(np.sum(sizes))
    if unbinned > 0:
        # The bins are open below: the rows at the smallest value lie in none.
        at = "" if smallest is None else (f", at the smallest value {_number_text(smallest)}," if alike
                                          else f", at or below {_number_text(smallest)},")
        verb = "lies" if unbinned == 1 else "lie"
        notes.append(f"{unbinned:,} of the {rows:,} rows{at} {verb} in no bin.")
    empty = [text for text, size in zip(texts, sizes) if size == 0]
    if empty:
        # Every empty bin shows the same fill, the mean width of all rows.
        fill = float(widths[np.asarray(sizes) == 0][0])
        named = ", ".join(empty)
        verb = "holds no row and shows" if len(empty) == 1 else "hold no row and show"
        notes.append(f"{'Bin' if len(empty) == 1 else 'Bins'} {named} {verb} the mean over all {rows:,} rows "
                     f"({_width_text(fill)}).")
    return table, " ".join(notes) or None


def level_labels(to_original, feature, codes):
    """Each level's label as the data hold it (as the segment table names a category); the code itself
    where ``to_original`` is None or cannot say it."""
    labels = []
    for code in codes:
        label = code
        if callable(to_original):
            try:
                label = np.asarray(to_original(feature, np.asarray([code]))[0]).ravel()[0]
            except KelvraError:
                label = code
            # "" stands for no category only off the whole codes; at a level's code it is that
            # category's own name, an empty text.
            if isinstance(label, str) and label == "" and not _whole_code(code):
                label = code
        labels.append(label)
    return labels


def _whole_code(code):
    """Whether ``code`` can be a level's code: a whole number from 0."""
    try:
        value = float(code)
    except (TypeError, ValueError):
        return False
    return np.isfinite(value) and value >= 0 and value.is_integer()


def level_table(value, labels):
    """(table, None) of a categorical marginal record: one bin per level, its label, size and average width."""
    levels = np.asarray(value["levels"], dtype=float)
    profiled = np.asarray(value["uncover_hist"]["data_"], dtype=float)
    known = profiled[~np.isnan(profiled)]
    sizes = np.bincount(np.searchsorted(levels, known), minlength=len(levels))
    table = pd.DataFrame({"Bin": pd.Series(labels, dtype=object), "Size": sizes.astype(int),
                          value["ylabel"]: np.asarray(value["avg_width"][0::2], dtype=float)})
    return table, None
