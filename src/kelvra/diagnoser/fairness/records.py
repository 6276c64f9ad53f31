"""Helpers shared by the single-model and the comparison views of fairness results:
segment records, wide tables, the two-column panel grids and the labels of their bar charts."""

import textwrap

import numpy as np
import pandas as pd

from ...utils.figures import new_figure
from .labels import category_order, interval_bounds, level_key, interval_range_text, is_interval_label, whole_bounds

SEGMENT_COLUMNS = ["segment_index", "segment", "metrics"]


def segment_frame(rows):
    """A per-segment result (rows of index, label, metric) as a table; the metric read as a number."""
    frame = pd.DataFrame(np.asarray(rows, dtype=object).reshape(-1, 3), columns=SEGMENT_COLUMNS)
    frame["metrics"] = frame["metrics"].astype(float)
    return frame


def index_segments(table, sort_method):
    """Read the segment labels of the stacked records; returns whether they are intervals.

    When every label is an interval label, the bounds go into "lower" and
    "upper", the range with its ends into "range", and the caller's segment
    index is kept.  Otherwise the labels are
    categories and "segment_index" becomes the label's position in the
    display order ("natsort": natural order, anything else: plain ascending).
    """
    labels = table["segment"].tolist()
    if all(is_interval_label(label) for label in labels):
        bounds = [interval_bounds(label) for label in labels]
        # An integer column's bounds stay whole numbers, exactly (no float holds an int64 past 2**53).
        kind = np.int64 if all(whole_bounds(label) for label in labels) else float
        table["lower"] = np.array([b[0] if kind is float else whole_bounds(label)[0]
                                   for b, label in zip(bounds, labels)], dtype=kind)
        table["upper"] = np.array([b[1] if kind is float else whole_bounds(label)[1]
                                   for b, label in zip(bounds, labels)], dtype=kind)
        table["range"] = pd.Series([interval_range_text(label) for label in labels], index=table.index,
                                   dtype=object)
        return True
    position = {level_key(label): k for k, label in enumerate(category_order(labels, sort_method))}
    table["segment_index"] = np.array([position[level_key(label)] for label in labels], dtype=np.int64)
    return False


def _levels_told_apart(table, keys):
    """Key columns of ``table`` holding levels that Python's equality merges (True and 1), replaced in place
    by codes of their levels; returns the levels of each replaced column by code."""
    held = {}
    for key in keys:
        column = table[key]
        if column.dtype != object:
            continue
        values = column.tolist()
        first = {}
        for value in values:
            first.setdefault(level_key(value), value)
        if len(first) == len(pd.unique(column.to_numpy(dtype=object))):
            continue
        code = {level: k for k, level in enumerate(first)}
        table[key] = np.array([code[level_key(value)] for value in values], dtype=np.int64)
        levels = np.empty(len(first), dtype=object)
        levels[:] = list(first.values())
        held[key] = levels
    return held


def spread_and_sum(table, keys, spreads):
    """One summed column per entry of ``spreads`` (name -> value per row), joined on ``keys``.

    Each column is summed within the groups of ``keys`` (rows that are not
    there count as nothing, so they show 0; an undefined value, NaN, stays
    NaN), and the per-column tables are inner-joined one after another, left
    to right.
    """
    if not spreads:
        return table[keys].drop_duplicates()
    wide = table.copy()
    undefined = {}
    for name, values in spreads.items():
        wide[name] = values
        undefined[name] = f"{name} (undefined)"
        wide[undefined[name]] = pd.isna(np.asarray(values, dtype=float))
    # One grouping for every column: each column's groups are those of the same keys, in the same
    # (sorted) order, so the inner joins of the per-column tables are this one table.
    rules = {name: "sum" for name in spreads}
    rules.update({undefined[name]: "any" for name in spreads})
    held = _levels_told_apart(wide, keys)
    merged = wide.groupby(keys, as_index=False, sort=True).agg(rules)
    for key, levels in held.items():
        merged[key] = pd.Series(levels[merged[key].to_numpy(dtype=np.int64)], index=merged.index, dtype=object)
    for name in spreads:
        merged.loc[merged[undefined[name]].to_numpy(dtype=bool), name] = np.nan
    return merged.drop(columns=list(undefined.values()))


def shared_ylim(values):
    """Common y-range of a panel grid: 1.1 x the extremes when they leave [0, 1], else 0 and 1."""
    finite = np.asarray(values, dtype=float)
    finite = finite[~np.isnan(finite)]
    if finite.size == 0:
        return 0.0, 1.0
    lower, upper = 1.1 * finite.min(), 1.1 * finite.max()
    return (lower if lower < 0 else 0), (upper if upper > 1 else 1)


def panel_grid(n_panels, figsize):
    """A grid of two panels per row; the unused last cell is switched off.  Returns (fig, axes, rows)."""
    rows = (n_panels - 1) // 2 + 1
    if figsize is None:
        figsize = (12, rows * 9 / 2)
    fig, axes = new_figure(figsize, rows, 2, ticks_when_needed=True)
    if rows * 2 != n_panels:
        unused = axes[-1] if rows == 1 else axes[rows - 1, 1]
        unused.axis("off")
        # Left out of the figure's drawn extent too: a notebook shows the
        # figure cropped to what is drawn, not with an empty cell beside it.
        unused.set_visible(False)
    return fig, axes, rows


def panel_column(n_panels, figsize):
    """One panel per row, for panels whose bars are grouped by model: side by side at a page's
    width, each would hold too many bars to read.  Returns (fig, list of axes)."""
    if figsize is None:
        figsize = (6, n_panels * 9 / 2)
    fig, axes = new_figure(figsize, n_panels, 1, squeeze=False)
    return fig, list(axes[:, 0])


def panel_at(axes, rows, k):
    """Position of panel k: a cell of the one-dimensional axes array in a one-row grid."""
    return k % 2 if rows == 1 else (k // 2, k % 2)


def legend_beside(ax):
    """Move the legend of ``ax`` (one entry per model), untitled, outside the axes on their right.

    Inside, the legend of a comparison of several models covers bars;
    ``tight_layout`` afterwards makes room for it in the figure.
    """
    legend = ax.get_legend()
    if legend is None:
        return
    handles, labels = legend.legend_handles, [text.get_text() for text in legend.get_texts()]
    ax.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.02, 1), borderaxespad=0, frameon=False)


def category_bars(ax, labels, heights):
    """One bar a label, in seaborn's look: a slot for every label, no bar where the height is NaN.

    Drawn straight on the axes: seaborn's barplot costs some 30 ms a figure (most of
    it a bootstrap of error bars that one value a bar cannot have).
    """
    import seaborn as sns
    positions = np.arange(len(labels))
    drawn = np.isfinite(heights)
    ax.bar(positions[drawn], heights[drawn], width=0.8, color=sns.desaturate("C0", 0.75))
    ax.set_xticks(positions, labels)
    ax.set_xlim(-0.5, len(labels) - 0.5)
    ax.xaxis.grid(False)


def segment_bars(ax, segment_index, heights, color):
    """One bar a segment, as seaborn's barplot draws one value a bar on a categorical axis.

    ``segment_index`` holds one number per bar: the slots are the distinct
    numbers in ascending order, labelled as text, 0.8 wide; an undefined
    (NaN) height leaves its slot empty. Drawn straight on the axes: seaborn
    spends some 60 ms a panel on the frame it builds, the error bars that
    one value a bar cannot have and making every tick to read its labels.
    """
    from ...utils.figures import fixed_ticks
    segment_index = np.asarray(segment_index)
    order = np.unique(segment_index)
    positions = np.searchsorted(order, segment_index).astype(float)
    width = 0.8
    ax.bar(positions - width / 2, np.asarray(heights, dtype=float), width=width, align="edge", color=color,
           facecolor=color)
    fixed_ticks(ax.xaxis, np.arange(len(order)), [str(value) for value in order])
    ax.xaxis.grid(False)
    ax.set_xlim(-0.5, len(order) - 0.5, auto=None)


def label_metric_bars(ax, title, name, metric_threshold):
    """Title and axis labels of a metric bar chart, with a dashed red line at the threshold when given."""
    ax.set_title(title, fontsize=15)
    ax.set_ylabel(name, fontsize=12)
    ax.set_xlabel("")
    if metric_threshold is not None:
        ax.axhline(metric_threshold, linestyle="--", color="r")


def note_undefined(ax, names):
    """Name the bars left out because their ratio is undefined (NaN), in the panel's top left corner."""
    names = list(dict.fromkeys(str(name) for name in names))
    if names:
        # Wrapped to the panel's width (a 9 pt character is some 7 px wide, the legend beside may
        # take a fifth) and kept out of the layout: a long list of bars would otherwise run past the
        # figure's edge and leave tight_layout no room for the panels.
        fig = ax.get_figure()
        width_px = ax.get_position().width * fig.get_figwidth() * fig.dpi
        text = textwrap.fill("Undefined (zero denominator): " + ", ".join(names),
                             width=max(20, int(0.8 * width_px / 7)))
        note = ax.text(0.01, 0.99, text, transform=ax.transAxes, ha="left", va="top", fontsize=9,
                       color="dimgray")
        note.set_in_layout(False)


def put_caption(fig, caption):
    """The figure's line above its panels (the favourable class and cut-off it was computed with)."""
    if caption:
        fit_suptitle(fig, caption, fontsize=11)


def fit_suptitle(fig, text, fontsize):
    """``fig.suptitle(text)``, wrapped onto lines as wide as the figure at most.

    A notebook crops a figure to what it draws: a line wider than the panels
    would widen the image past the size the page chose for it.
    """
    title = fig.suptitle(text, fontsize=fontsize)
    if title is None or getattr(fig, "canvas", None) is None:  # a stand-in figure draws nothing to measure
        return title
    width = title.get_window_extent(fig.canvas.get_renderer()).width
    room = 0.96 * fig.bbox.width
    if width > room:
        chars = max(10, int(len(text) * room / width))
        title.set_text("\n".join(textwrap.wrap(text, chars, break_long_words=False)))
    return title


def mark_class_one(fig, title):
    """Mark a figure of precision or recall ratios as ratios of class 1: its title, or a title above its panels.

    Above the panels the mark leads the figure's caption line, if it has one.
    """
    marked = f"{title} (class 1)"
    titled = [ax for ax in fig.axes if ax.get_title() == title]
    for ax in titled:
        ax.set_title(marked, fontsize=15)
    if not titled:
        held = fig._suptitle.get_text() if fig._suptitle is not None else ""
        fit_suptitle(fig, f"{marked}: {held}" if held else marked, fontsize=15 if not held else 11)
        fig.set_layout_engine("tight")


def undefined_names(table, value_column, name_columns, prefix=""):
    """The bar names (``prefix`` and ``name_columns`` joined by ": ") of the rows whose value is NaN."""
    missing = table[pd.isna(table[value_column].to_numpy(dtype=float))]
    return [prefix + ": ".join(str(row[column]) for column in name_columns) for _, row in missing.iterrows()]


def label_segment_panel(ax, k, chosen, name, ylim, metric_threshold, columns=2):
    """Shared y-range, labels and title of panel k of a segmented-metric grid of ``columns`` a row.

    Only the left column names the metric; the title names the pair's group
    from the panel's first record.
    """
    ax.set_ylim(*ylim)
    if k % columns == 0:
        ax.set_ylabel(name, fontsize=12)
    else:
        ax.set_ylabel("")
    ax.set_xlabel("Segment", fontsize=12)
    first = chosen.iloc[0]
    ax.set_title("Group: " + str(first["group_index"]) + " (" + str(first["category"]) + ")", fontsize=15)
    if metric_threshold is not None:
        ax.axhline(metric_threshold, linestyle="--", color="r")
