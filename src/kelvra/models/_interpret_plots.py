"""Figures of the interpreter objects.

Each function draws one new figure from an interpreter's result value, shows
it and returns it. A ``scaler`` (the pipeline's ``transform_original``, or
None) only relabels ticks and value labels in the original units; the numbers
drawn are always the model-scale ones the value holds.
"""

import numpy as np

from ..utils.figures import leading_bars, new_figure, show_figure
from ..plots import PlotEffect, PlotHBar, PlotHeatmap, scale_plot_ticks
from ..utils.original_units import categories_between, categories_text, is_categorical

DEFAULT_FIGSIZE = (8, 6)


def figure_size(figsize):
    """The size to draw at: the caller's, or the dispatcher's default when None is given."""
    return DEFAULT_FIGSIZE if figsize is None else figsize


def value_text(value):
    """A number or label as a figure shows it."""
    if isinstance(value, (float, np.floating)):
        # Four significant digits, but a large number keeps its whole part
        # (an income of 52,340 reads 52340, not 5.234e+04).
        return f"{value:.0f}" if 1e4 <= abs(value) < 1e15 else f"{value:.4g}"
    return str(value)


# Values mapped back from the model's scale are off the loaded ones by a few units of their last bits: a
# row within this many of them (at the values' size) of a written cut is read as lying at it, as a loaded
# value written like the cut (41 at a cut "41") does.
_MAPPING_SLACK = 8 * np.finfo(float).eps


def cut_text(value, parts):
    """A cut point as a figure writes it: ``value_text``'s four significant digits, or as many more as it takes
    for ``parts(number)`` to hold (the written number parts the rows as the cut does)."""
    texts = [value_text(value)] + [f"{value:.{digits}g}" for digits in range(5, 18)]
    return next((text for text in texts if parts(float(text))), repr(float(value)))


def rows_below(sorted_values, cut, closed):
    """How many of ``sorted_values`` a written ``cut`` holds below it: those at or below it when ``closed``,
    else those below it, a value within the mapping's rounding of the cut read as lying at it."""
    values = np.asarray(sorted_values, dtype=float)
    if not values.size:
        return 0
    slack = _MAPPING_SLACK * max(abs(float(cut)), float(np.max(np.abs(values[[0, -1]]))))
    if closed:
        return int(np.searchsorted(values, cut + slack, side="right"))
    return int(np.searchsorted(values, cut - slack, side="left"))


def original_labels(feature, values, scaler):
    """Labels of a feature's model-scale values: through the scaler, else the values themselves."""
    values = np.asarray(values, dtype=float)
    if scaler is None:
        return [value_text(v) for v in values]
    labels, _ = scaler(feature, values)
    return [value_text(label) for label in np.ravel(labels)]


def importance_bars(names, importance, title, figsize, noun="features"):
    """Shares in percent of the leading entries, largest on top (the tables keep every entry, in the
    interpreter's order); the title says how many are left out."""
    importance = np.asarray(importance, dtype=float)
    order, left_out = leading_bars(np.argsort(importance, kind="stable"), noun)
    return PlotHBar.plot(X=[str(names[i]) for i in order], height=importance[order],
                         value=[f"{100 * importance[i]:.1f}%" for i in order],
                         title=title if left_out is None else f"{title} ({left_out})",
                         figsize=figure_size(figsize))


def _prediction_title(value):
    """"Predicted: 29.6 | Actual: 30.1"; a classifier's raw output is named and read as a probability too."""
    predicted = float(value["predicted"])
    if value.get("prediction_scale") == "log-odds":
        probability = 1.0 / (1.0 + np.exp(-np.clip(predicted, -500.0, 500.0)))
        title = f"Predicted log-odds: {value_text(predicted)} (probability {probability:.3f})"
    else:
        title = f"Predicted: {value_text(predicted)}"
    if value.get("actual_name") is not None:  # a classifier's class, named with its label
        title += f" | Actual: {value['actual_name']}"
    elif value.get("actual") is not None:
        title += f" | Actual: {value_text(value['actual'])}"
    return title


def local_bars(names, scores, labels, value, figsize):
    """One bar per score, the row's values as labels, the prediction in the title."""
    return PlotHBar.plot(X=[str(n) for n in names], height=np.asarray(scores, dtype=float), value=labels,
                         title=_prediction_title(value), figsize=figure_size(figsize), mid_center=True)


def local_stems(names, scores, labels, stem0, stem1, value, figsize):
    """Local scores as bars with the local weights as stems (negative part green, positive red)."""
    return PlotHBar.plot_stem(X=[str(n) for n in names], height=np.asarray(scores, dtype=float), value=labels,
                              title=_prediction_title(value), stem_value0=stem0, stem_value1=stem1,
                              mid_center=True, figsize=figure_size(figsize))


def main_effect(value, scaler, figsize):
    """The effect of one feature above the density of the side's rows."""
    name = value["feature_name"]
    grid = np.asarray(value["grid_values"][0], dtype=float)
    outputs = np.asarray(value["outputs"], dtype=float)
    density = value["density"]
    plot = PlotEffect(name)
    if value["feature_type"] == "categorical":
        return plot.plot("categorical", categories=list(grid), height=outputs, density_names=density["names"],
                         scores=density["scores"], importance=value["importance"], xticks=density["names"],
                         scaler=scaler, figsize=figure_size(figsize), at_codes=True)
    return plot.plot("numerical", xgrid=grid, ygrid=outputs, density_names=density["names"],
                     scores=density["scores"], importance=value["importance"], scaler=scaler,
                     figsize=figure_size(figsize), steps=bool(value.get("steps", False)))


def interaction(value, sliced_line, scaler, figsize):
    """A pairwise effect: outputs[j, i] drawn at (grid0[j], grid1[i])."""
    name0, name1 = value["feature_names"]
    grid0, grid1 = (np.asarray(g, dtype=float) for g in value["grid_values"])
    return PlotHeatmap(name0, name1, bool(sliced_line)).plot_interpret(
        mat_value=value["outputs"], X=grid0, Y=grid1, importance=value["importance"], scaler=scaler,
        figsize=figure_size(figsize))


def coefficients(table, title, figsize):
    fig, ax = new_figure(figure_size(figsize))
    coefs = table["Coefficient"].to_numpy(dtype=float)
    positions = np.arange(len(coefs))
    ax.barh(positions, coefs, color=["#ff7f0e" if c >= 0 else "#1f77b4" for c in coefs])
    ax.set_yticks(positions, labels=[str(n) for n in table["Feature Name"]])
    ax.axvline(0, color="grey", linewidth=0.8)
    ax.set_title(title, fontsize=15)
    fig.set_layout_engine("tight")
    show_figure(fig)
    return fig


def bin_bars(feature, edges, heights, ylabel, title, scaler, figsize, rows=None):
    """One bar per bin [edges[b], edges[b + 1]), labelled by its bounds in original units when a scaler is given.

    ``rows``: the feature's model-scale values the bins count; a bound is then written with as many digits
    as it takes to hold below it the rows the bin below counts.
    """
    edges = np.asarray(edges, dtype=float)
    if is_categorical(scaler, feature):
        # Bounds between category codes name no category: each bin is named by the categories it holds.
        top = _top_code(scaler, feature)
        labels = [categories_text(categories_between(scaler, feature, max(low, 0.0), min(high, top),
                                                     closed=high > top))
                  for low, high in zip(edges[:-1], edges[1:])]
    else:
        bounds = original_labels(feature, edges, scaler) if scaler is not None else [value_text(e) for e in edges]
        if rows is not None:
            read = np.sort(np.asarray(rows, dtype=float))
            read = read[~np.isnan(read)]
            units = read if scaler is None else np.sort(np.asarray(scaler(feature, read)[0], dtype=float))
            mapped = edges if scaler is None else np.asarray(scaler(feature, edges)[0], dtype=float).ravel()
            for b, (edge, shown) in enumerate(zip(edges, mapped)):
                if np.isfinite(edge) and np.isfinite(shown):
                    below = int(np.searchsorted(read, edge, side="left"))
                    bounds[b] = cut_text(float(shown), lambda t, below=below: rows_below(units, t, False) == below)
        labels = [f"[{bounds[b]}, {bounds[b + 1]})" for b in range(len(edges) - 1)]
    fig, ax = new_figure(figure_size(figsize))
    heights = np.asarray(heights, dtype=float)
    ax.bar(np.arange(len(heights)), heights, color=["#ff7f0e" if h >= 0 else "#1f77b4" for h in heights])
    ax.set_xticks(np.arange(len(heights)), labels=labels, rotation=30 if len(labels) > 4 else 0, ha="right")
    ax.axhline(0, color="grey", linewidth=0.8)
    ax.set_xlabel(feature, fontsize=12)
    ax.set_ylabel(ylabel, fontsize=12)
    ax.set_title(title, fontsize=15)
    fig.set_layout_engine("tight")
    show_figure(fig)
    return fig


def _top_code(scaler, feature):
    """The largest code ``scaler`` names a category of ``feature`` by (its labels end in "" past it)."""
    size = 64
    while True:
        labels = np.asarray(scaler(feature, np.arange(size, dtype=float))[0], dtype=object)
        named = np.flatnonzero(labels != "")
        if not named.size or named[-1] < size - 1:
            return int(named[-1]) if named.size else 0
        size *= 8


def scatter_profile(feature, x, weights, scaler, title, figsize):
    """Each row's local weight of a feature against the feature's value."""
    fig, ax = new_figure(figure_size(figsize))
    ax.scatter(x, weights, s=8, alpha=0.6)
    ax.axhline(0, color="grey", linewidth=0.8)
    ax.set_xlabel(feature, fontsize=12)
    ax.set_ylabel("Local weight", fontsize=12)
    ax.set_title(title, fontsize=15)
    if scaler is not None:
        scale_plot_ticks(ax=ax, feature=feature, scaler=scaler, axis=0)
    fig.set_layout_engine("tight")
    show_figure(fig)
    return fig
