"""Matplotlib pieces shared by the weak-region and overfit-region figures.

Both figures draw the same layout: a main panel (a step curve over one
feature, or a region map over two) with density bars of the slice features
beside it. The panels differ only in titles, labels and the optional overlay
of the weak side, which the callers pass in. A categorical slice feature's
panel holds one bar per category at its code, named by its label: a
histogram of codes would cut categories into code ranges.
"""

import numpy as np
import scipy.stats

from ..data.value_bars import draw_value_bars
from ..plots import scale_plot_ticks
from ..utils.figures import rectangle_limits
from ..utils.original_units import is_categorical, original_value
from ..utils.validation import shown_level
from . import _slicing

_BAR = {"color": "#c0dbec", "edgecolor": "black"}
_OVERLAY = {"color": "#69a5cf", "edgecolor": "black"}


def region_cmap():
    """White for cells of no region, then five Dark2 colours for the regions."""
    import matplotlib
    from matplotlib.colors import LinearSegmentedColormap
    colors = [(1, 1, 1)] + list(matplotlib.colormaps["Dark2"].colors)[:5]
    return LinearSegmentedColormap.from_list("Dark2withWhite", colors, N=6, gamma=1)


def _no_tick_labels(axis):
    """``set_ticklabels([])`` of an axis, the ticks left for drawing to make: the same blank labels."""
    from matplotlib.ticker import NullFormatter
    axis.set_major_formatter(NullFormatter())


def value_span(values):
    """(smallest, largest) of ``values``, one unit apart around a single value.

    Axes cannot span no width: a feature with one value in the rows shown
    (a segment cut on it) gets a unit-wide range centred on that value.
    """
    low, high = float(np.min(values)), float(np.max(values))
    if low == high:
        low, high = low - 0.5, high + 0.5
    return low, high


def step_panel(fig, value, grid, *, title, ylabel, ylabel_style=None):
    """GridSpec and main panel of a one-feature figure.

    Returns (gs, ax_main, x0, xgrid, ygrid, xmin, xmax).
    """
    x0 = value["x"][:, value["fidx"][0]]
    xgrid, ygrid = _slicing.step_curve(value["rule_list"], x0, grid, insert=True)
    xmin, xmax = value_span(x0)
    gs = fig.add_gridspec(2, 1, wspace=0.1, hspace=0.1, height_ratios=[2, 1])
    ax_main = fig.add_subplot(gs[0, 0])
    ax_main.plot(xgrid, ygrid, color="black", linewidth=1)
    if np.isfinite(value["threshold_value"]):
        ax_main.axhline(value["threshold_value"], linestyle="--", linewidth=0.5, color="red")
    _no_tick_labels(ax_main.xaxis)
    ax_main.set_ylabel(ylabel, **(ylabel_style or {}))
    ax_main.set_title(title, fontsize=15)
    ax_main.set_ylim(*_slicing.padded_ylim(ygrid, value["threshold_value"]))
    ax_main.set_xlim([xmin, xmax])
    return gs, ax_main, x0, xgrid, ygrid, xmin, xmax


def region_map(fig, value, grid, regions, title, label_style=None):
    """GridSpec and region map of a two-feature figure; returns (gs, ax_main, x0, x1, axis_extent)."""
    x0 = value["x"][:, value["fidx"][0]]
    x1 = value["x"][:, value["fidx"][1]]
    axis_extent = [*value_span(x0), *value_span(x1)]
    gs = fig.add_gridspec(2, 2, wspace=0.1, hspace=0.1, height_ratios=[6, 1], width_ratios=[1, 6])
    ax_main = fig.add_subplot(gs[0, 1])
    img, labels = _slicing.region_raster(regions, x0, x1, grid)
    for idx, position in enumerate(labels):
        if position is not None:
            ax_main.annotate(str(idx), position, xycoords="axes fraction", **(label_style or {}))
    ax_main.imshow(img.T[::-1], interpolation="nearest", cmap=region_cmap(), vmin=-1, vmax=6, aspect="auto",
                   extent=axis_extent)
    _no_tick_labels(ax_main.xaxis)
    _no_tick_labels(ax_main.yaxis)
    ax_main.set_title(title, fontsize=15)
    return gs, ax_main, x0, x1, axis_extent


def category_namer(value, scaler, position):
    """For a slice feature (``position`` in "fidx") the scaler names categorical, a function naming a
    code by its label; else None."""
    name = value["feature_names"][value["fidx"][position]]
    if is_categorical(scaler, name):
        # A bar stands at each code its rows hold: a level, named as the tables name it (the empty text, which
        # printed as a blank tick, quoted).
        def level(code):
            label = original_value(scaler, name, code)
            return shown_level(label) if isinstance(label, str) else label
        return level
    return None


def density_panel(ax, values, bins, weak_side=None, horizontal=False, namer=None, name=None):
    """Density bars of a slice feature; with ``weak_side``, the weak share of each bar drawn over it.

    With ``namer`` (a categorical feature) one bar per category holds its share
    of the rows; past the readable number of categories only the largest are
    drawn, and the feature's axis label ``name`` counts the others.
    """
    with rectangle_limits(ax):
        if namer is not None:
            draw_value_bars(ax, values, labels=namer, weights=weak_side, horizontal=horizontal, name=name,
                            bar_style=_BAR, weight_style=_OVERLAY)
            return
        density, edges, xint, size = _slicing.density_bars(values, bins)
        draw = ax.barh if horizontal else ax.bar
        extent = {"height" if horizontal else "width": size}
        draw(xint, density, **extent, **_BAR)
        if weak_side is not None:
            binstats = scipy.stats.binned_statistic(np.ravel(values), weak_side, statistic="mean", bins=edges)
            draw(xint, density * binstats.statistic, **extent, **_OVERLAY)


def bottom_panel(ax_bottom, ax_main, value, x0, scaler, weak_side=None):
    """The density panel under a one-feature figure's main panel, over the same range."""
    name = value["feature_names"][value["fidx"][0]]
    namer = category_namer(value, scaler, 0)
    density_panel(ax_bottom, x0, value["bins"], weak_side, namer=namer, name=name)
    if namer is not None:
        # The category bars set their own ticks, labels and range; the curve above follows.
        ax_main.set_xlim(ax_bottom.get_xlim())
        return
    ax_bottom.set_xlabel(name)
    ax_bottom.set_xlim(list(value_span(x0)))
    ax_bottom.set_ylabel("Density")
    if scaler is not None:
        scale_plot_ticks(ax=ax_bottom, feature=name, scaler=scaler, axis=0)


def _side_panel(ax, ax_main, value, values, position, limits, scaler, weak_side, horizontal):
    """One density panel beside a region map: along the map's x axis, or its y axis when ``horizontal``."""
    name = value["feature_names"][value["fidx"][position]]
    namer = category_namer(value, scaler, position)
    density_panel(ax, values, value["bins"], weak_side, horizontal=horizontal, namer=namer, name=name)
    _no_tick_labels(ax.xaxis if horizontal else ax.yaxis)
    if namer is None:
        (ax.set_ylabel if horizontal else ax.set_xlabel)(name)
        (ax.set_ylim if horizontal else ax.set_xlim)(list(limits))
        if scaler is not None:
            scale_plot_ticks(ax=ax, feature=name, scaler=scaler, axis=1 if horizontal else 0)
        ax.autoscale(tight=True)
    elif ax_main is not None:
        (ax_main.set_ylim if horizontal else ax_main.set_xlim)(ax.get_ylim() if horizontal else ax.get_xlim())


def side_panels(fig, gs, value, x0, x1, axis_extent, scaler, weak_side=None, ax_main=None):
    """The density panels below (first feature) and left of (second feature) a region map.

    The map ``ax_main`` takes the range of a categorical feature's bars, so that a
    category's bar and its cells share a position.
    """
    ax_bottom = fig.add_subplot(gs[1, 1])
    _side_panel(ax_bottom, ax_main, value, x0, 0, axis_extent[:2], scaler, weak_side, horizontal=False)
    ax_left = fig.add_subplot(gs[0, 0])
    _side_panel(ax_left, ax_main, value, x1, 1, axis_extent[2:], scaler, weak_side, horizontal=True)
