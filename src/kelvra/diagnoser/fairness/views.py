"""Tables, plots and feature distances of one model's fairness results.

The functions take the diagnoser whose group pairs the results belong to;
:class:`Fairness` offers each of them as a method.
"""

import numpy as np
import pandas as pd

from ...exceptions import KelvraError
from ...utils.figures import new_figure, show_figure
from ...utils.results import EXACT_COLUMNS
from ...utils.validation import shown_level
from .records import (category_bars, index_segments, label_metric_bars, label_segment_panel, note_undefined, panel_at,
                      panel_column, panel_grid, put_caption, segment_bars, segment_frame, shared_ylim, spread_and_sum,
                      undefined_names)


# ------------------------------------------------------------------ per-pair records, table and plot


def metric_records(diagnoser, result, metric_name):
    """One row per pair: index, category, display labels of its groups, the metric and the bar label "x"."""
    count = len(diagnoser.reference_groups)
    if count == 0:
        pd.concat([])  # nothing to tabulate: the table library's own error
    values = [result[i] for i in range(count)]
    categories = list(diagnoser.group_categories[:count])
    table = pd.DataFrame(
        {
            "Group Index": np.arange(count),
            "Group Category": categories,
            "Reference Group": [shown_level(diagnoser.initial_value_dict[label]) for label in diagnoser.reference_groups],
            "Protected Group": [shown_level(diagnoser.initial_value_dict[label]) for label in diagnoser.protected_groups],
            metric_name: values,
            "x": [str(i) + " (" + category + ")" for i, category in enumerate(categories)],
        },
        index=np.zeros(count, dtype=np.int64),
    )
    return table.sort_values("Group Index", kind="stable")


def plot_metrics(diagnoser, result, metric_name, metric_threshold=None, figsize=(8, 6), caption=None):
    """One bar per pair, with a dashed red line at ``metric_threshold`` when one is given; ``caption`` above."""
    fig, ax = new_figure((8, 6) if figsize is None else figsize)
    title = diagnoser.title_metric[metric_name]
    name = diagnoser.display_metric[metric_name]
    record = diagnoser._metric_generate(result=result, metric_name=name)
    category_bars(ax, record["x"].tolist(), record[name].to_numpy(dtype=float))
    label_metric_bars(ax, title, name, metric_threshold)
    note_undefined(ax, undefined_names(record, name, ["x"]))
    put_caption(fig, caption)
    fig.set_layout_engine("tight")
    show_figure(fig)
    return fig


def metrics_table(diagnoser, result, metric_name):
    """The per-pair records without the bar label, the metric as float."""
    name = diagnoser.display_metric[metric_name]
    table = diagnoser._metric_generate(result=result, metric_name=name).drop("x", axis=1)
    table[name] = table[name].astype(float)
    return table


# ------------------------------------------------------------------ segmented results


def segment_records(diagnoser, result, sort_method="sort"):
    """(group_result, groups, segment_numerical) from a per-segment result.

    ``group_result``: one row per pair and segment, sorted by segment then
    pair; ``groups``: the distinct (category, protected) rows.
    """
    count = len(diagnoser.reference_groups)
    frames = [segment_frame(result[i]) for i in range(count)]
    stacked = pd.concat(frames)
    sizes = [len(part) for part in frames]
    # Built in one go: each column added to a frame in turn costs more than the rows of all of them.
    columns = {name: stacked[name].array for name in stacked.columns}
    columns["group_index"] = np.repeat(np.arange(count, dtype=np.int64), sizes)
    for column, labels in (("category", diagnoser.group_categories), ("reference", diagnoser.reference_groups),
                           ("protected", diagnoser.protected_groups)):
        held = np.empty(count, dtype=object)
        for i in range(count):
            held[i] = labels[i]
        # Kept as objects: labels of any kind, not read as text.
        columns[column] = pd.Series(np.repeat(held, sizes), index=stacked.index, dtype=object)
    group_result = pd.DataFrame(columns, index=stacked.index)
    numerical = index_segments(group_result, sort_method)
    group_result["segment_index"] = group_result["segment_index"].astype(np.int64)
    group_result = group_result.sort_values(["segment_index", "group_index"], kind="stable")
    groups = group_result[["category", "protected"]].drop_duplicates().to_numpy(dtype=object)
    return group_result, groups, numerical


def segmented_metrics_table(diagnoser, result, metric_name, sort_method="natsort"):
    """One row per segment, one metric column per pair ("k-category | metric"); a missing value shows 0."""
    name = diagnoser.display_metric[metric_name]
    group_result, groups, numerical = diagnoser._segmented_metric_generate(result=result, sort_method=sort_method)
    metrics = group_result["metrics"].to_numpy(dtype=float)
    pair = group_result["group_index"].to_numpy()
    spreads = {
        str(k) + "-" + row[0] + " | " + name: np.where(pair == k, metrics, 0.0) for k, row in enumerate(groups)
    }
    keys = ["segment_index", "lower", "upper", "range"] if numerical else ["segment_index", "segment"]
    table = spread_and_sum(group_result, keys, spreads)
    table["segment_index"] = table["segment_index"].astype(np.int64)
    table = table.sort_values("segment_index", kind="stable").drop_duplicates()
    renamed = ["Segment", "Lower Bound", "Upper Bound", "Range"] if numerical else ["Segment", "Value"]
    table.columns = renamed + list(table.columns[len(renamed):])
    if not numerical:
        table["Value"] = table["Value"].map(shown_level)
    else:
        table.attrs[EXACT_COLUMNS] = ["Lower Bound", "Upper Bound"]  # shown with every digit, as the labels
    return table


def plot_segmented_metrics(diagnoser, result, metric_name, metric_threshold=None, sort_method="sort", figsize=None,
                           caption=None):
    """A grid of bar charts, one per pair, one bar per segment, on a common y-range; ``caption`` above."""
    name = diagnoser.display_metric[metric_name]
    group_result, groups, _ = diagnoser._segmented_metric_generate(result=result, sort_method=sort_method)
    fig, axes, rows = panel_grid(len(groups), figsize)
    lower, upper = shared_ylim(group_result["metrics"])
    for k, (category, protected) in enumerate(groups):
        chosen = group_result[(group_result["protected"] == protected) & (group_result["category"] == category)]
        ax = axes[panel_at(axes, rows, k)]
        # The colour itself, not seaborn's muted version of it.
        segment_bars(ax, chosen["segment_index"].to_numpy(), chosen["metrics"].to_numpy(dtype=float), "#1f77b4")
        label_segment_panel(ax, k, chosen, name, (lower, upper), metric_threshold)
        note_undefined(ax, undefined_names(chosen, "metrics", ["segment_index"], "segment "))
    put_caption(fig, caption)
    fig.set_layout_engine("tight")
    show_figure(fig)
    return fig


# ------------------------------------------------------------------ feature distances


def prediction_distance(diagnoser, metric_name="PSI", favorable_class=1):
    """Per indicator pair, the distance of every feature between the reference and the protected rows.

    Weighted pairs are skipped.  Returns {"input": {"metric_name": ...},
    "value": {"distance_value": [[feature_names, distances], ...],
    "distance_title": metric_name}}.
    """
    # Looked up on the package at call time, so the one binding there
    # is the distance every diagnoser uses.
    from . import calculate_distance

    diagnoser._require_fitted()
    values = []
    for i, reference in enumerate(diagnoser.reference_groups):
        reference_member = diagnoser.df[reference].to_numpy() == 1
        protected_member = diagnoser.df[diagnoser.protected_groups[i]].to_numpy() == 1
        if diagnoser.group_categories[i] in diagnoser.weighted_group:
            continue
        distances = []
        for feature in diagnoser.feature_names:
            if diagnoser.meta_info is None or feature not in diagnoser.meta_info:
                raise KelvraError(f'The type of column "{feature}" is unknown.')
            column = diagnoser.df[feature].to_numpy()
            distances.append(calculate_distance(column[reference_member], column[protected_member],
                                                method=metric_name, samples_type=diagnoser.meta_info[feature]))
        values.append([diagnoser.feature_names, distances])
    return {"input": {"metric_name": metric_name},
            "value": {"distance_value": values, "distance_title": metric_name}}


# A distance panel draws one bar a feature, its name turned 45 degrees below it.
# Each bar gets room for a line of tick text (10 pt: 0.14 in across the slant,
# so 0.2 in along the axis), and the panel room for both value axes and for the
# first name's slant left of the panel (0.06 in a character down the slant).
_FEATURE_SLOT = 0.22
_NAME_CHARACTER_DROP = 0.06
_PANEL_MARGINS = 1.2  # both value axes, their labels and ticks
_LEFT_MARGIN = 0.5  # what a name may hang left of its bar within the margin


def distance_panel_width(feature_names):
    """The width (inches) a distance panel needs for every feature name to stay legible beside its neighbours."""
    longest = max((len(str(name)) for name in feature_names), default=1)
    drop = longest * _NAME_CHARACTER_DROP
    return _PANEL_MARGINS + len(feature_names) * _FEATURE_SLOT + max(0.0, drop - _LEFT_MARGIN)


def distance_name_drop(feature_names):
    """How far (inches) the longest feature name reaches below its panel."""
    return max((len(str(name)) for name in feature_names), default=1) * _NAME_CHARACTER_DROP


def distance_columns(n_panels, width, feature_names):
    """Panels a row of the distance figure: two when two fit ``width`` (inches) at their legible width, else one."""
    if n_panels < 2 or width is None:
        return 2 if n_panels >= 2 else 1
    return 2 if 2 * distance_panel_width(feature_names) <= width + 1e-9 else 1


def plot_marginal_distance(diagnoser, result, figsize=None, caption=None):
    """One bar chart of distances per indicator pair, largest first, with the importance on a twin axis.

    Two panels a row when both fit the figure's width at a legible size, one
    a row otherwise (and for a single pair: no empty cell beside it).
    """
    # Weighted pairs have no distances; each panel keeps its pair's own group index.
    plotted = [(i, category) for i, category in enumerate(diagnoser.group_categories)
               if category not in diagnoser.weighted_group]
    if not plotted:
        return None
    value = result["value"]
    names_shown = value["distance_value"][0][0] if value["distance_value"] else []
    if distance_columns(len(plotted), None if figsize is None else figsize[0], names_shown) == 1:
        fig, column = panel_column(len(plotted), figsize)
        axes, rows = column, None
    else:
        fig, axes, rows = panel_grid(len(plotted), figsize)
    vi = value["vi"]
    vi_names = vi["Feature Name"].to_numpy()
    twins = {}
    for k, (group_index, category) in enumerate(plotted):
        position = k if rows is None else panel_at(axes, rows, k)
        ax = axes[position]
        names, distances = value["distance_value"][k][0], value["distance_value"][k][1]
        order = np.argsort(np.asarray(distances, dtype=float), kind="stable")[::-1]
        names = np.asarray(names, dtype=object)[order]
        distances = np.asarray(distances, dtype=float)[order]
        importance = [vi["Importance"].iloc[np.flatnonzero(vi_names == name)[0]] for name in names]
        twins[position] = ax.twinx()
        ax.bar([str(name) for name in names], distances, color="#1f77b4", label="Distance")
        twins[position].plot([str(name) for name in names], importance, color="#e28743", label="VI")
        handles, labels = ax.get_legend_handles_labels()
        twin_handles, twin_labels = twins[position].get_legend_handles_labels()
        ax.legend(handles + twin_handles, labels + twin_labels, loc=0)
        # Wrapped where it would run past the figure: two panels a row of a
        # page-wide figure leave each title less room than it takes.
        ax.set_title("Protected vs. Reference | Group: " + str(group_index) + " (" + str(category) + ")",
                     fontsize=14, wrap=True)
        ax.set_ylabel(value["distance_title"], fontsize=12)
        twins[position].set_ylabel("VI", fontsize=12)
        ax.set_xlabel("", color="#1f77b4", fontsize=12)
        # The category axis writes its names on its ticks as they are asked for: no drawing needed first.
        ax.set_xticks(ax.get_xticks())
        ax.set_xticklabels([tick.get_text() for tick in ax.get_xticklabels()], rotation=45, ha="right")
    put_caption(fig, caption)
    fig.set_layout_engine("tight")
    return show_figure(fig)
