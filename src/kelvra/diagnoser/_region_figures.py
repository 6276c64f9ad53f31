"""Matplotlib pieces shared by the weak-region and overfit-region figures.

Both figures draw the same layout: a main panel (a step curve over one
feature, or a region map over two) with density bars of the slice features
beside it. The panels differ only in titles, labels and the optional overlay
of the weak side, which the callers pass in.
"""

import numpy as np
import scipy.stats
import matplotlib.pyplot as plt
from matplotlib.colors import LinearSegmentedColormap

from ..plots import scale_plot_ticks
from . import _slicing

_BAR = {"color": "#c0dbec", "edgecolor": "black"}
_OVERLAY = {"color": "#69a5cf", "edgecolor": "black"}


def region_cmap():
    """White for cells of no region, then five Dark2 colours for the regions."""
    colors = [(1, 1, 1)] + list(plt.get_cmap("Dark2").colors)[:5]
    return LinearSegmentedColormap.from_list("Dark2withWhite", colors, N=6, gamma=1)


def step_panel(fig, value, grid, *, title, ylabel, ylabel_style=None):
    """GridSpec and main panel of a one-feature figure.

    Returns (gs, ax_main, x0, xgrid, ygrid, xmin, xmax).
    """
    x0 = value["x"][:, value["fidx"][0]]
    xgrid, ygrid = _slicing.step_curve(value["rule_list"], x0, grid, insert=True)
    xmin, xmax = np.min(x0), np.max(x0)
    gs = fig.add_gridspec(2, 1, wspace=0.1, hspace=0.1, height_ratios=[2, 1])
    ax_main = fig.add_subplot(gs[0, 0])
    ax_main.plot(xgrid, ygrid, color="black", linewidth=1)
    ax_main.axhline(value["threshold_value"], linestyle="--", linewidth=0.5, color="red")
    ax_main.set_xticklabels([])
    ax_main.set_ylabel(ylabel, **(ylabel_style or {}))
    ax_main.set_title(title, fontsize=15)
    ax_main.set_ylim(*_slicing.padded_ylim(ygrid, value["threshold_value"]))
    ax_main.set_xlim([xmin, xmax])
    return gs, ax_main, x0, xgrid, ygrid, xmin, xmax


def region_map(fig, value, grid, regions, title, label_style=None):
    """GridSpec and region map of a two-feature figure; returns (gs, ax_main, x0, x1, axis_extent)."""
    x0 = value["x"][:, value["fidx"][0]]
    x1 = value["x"][:, value["fidx"][1]]
    axis_extent = [np.min(x0), np.max(x0), np.min(x1), np.max(x1)]
    gs = fig.add_gridspec(2, 2, wspace=0.1, hspace=0.1, height_ratios=[6, 1], width_ratios=[1, 6])
    ax_main = fig.add_subplot(gs[0, 1])
    img, labels = _slicing.region_raster(regions, x0, x1, grid)
    for idx, position in enumerate(labels):
        if position is not None:
            ax_main.annotate(str(idx), position, xycoords="axes fraction", **(label_style or {}))
    ax_main.imshow(img.T[::-1], interpolation="nearest", cmap=region_cmap(), vmin=-1, vmax=6, aspect="auto",
                   extent=axis_extent)
    ax_main.set_xticklabels([])
    ax_main.set_yticklabels([])
    ax_main.set_title(title, fontsize=15)
    return gs, ax_main, x0, x1, axis_extent


def density_panel(ax, values, bins, weak_side=None, horizontal=False):
    """Density bars of a slice feature; with ``weak_side``, the weak share of each bar drawn over it."""
    density, edges, xint, size = _slicing.density_bars(values, bins)
    draw = ax.barh if horizontal else ax.bar
    extent = {"height" if horizontal else "width": size}
    draw(xint, density, **extent, **_BAR)
    if weak_side is not None:
        binstats = scipy.stats.binned_statistic(np.ravel(values), weak_side, statistic="mean", bins=edges)
        draw(xint, density * binstats.statistic, **extent, **_OVERLAY)


def side_panels(fig, gs, value, x0, x1, axis_extent, scaler, weak_side=None, select=False):
    """The density panels below (first feature) and left of (second feature) a region map.

    ``select`` makes each panel the current axes once drawn.
    """
    names = value["feature_names"]
    ax_bottom = fig.add_subplot(gs[1, 1])
    density_panel(ax_bottom, x0, value["bins"], weak_side)
    ax_bottom.set_xlim([axis_extent[0], axis_extent[1]])
    ax_bottom.set_xlabel(names[value["fidx"][0]])
    ax_bottom.set_yticklabels([])
    if scaler is not None:
        scale_plot_ticks(ax=ax_bottom, feature=names[value["fidx"][0]], scaler=scaler, axis=0)
    ax_bottom.autoscale(tight=True)
    if select:
        plt.sca(ax_bottom)

    ax_left = fig.add_subplot(gs[0, 0])
    density_panel(ax_left, x1, value["bins"], weak_side, horizontal=True)
    ax_left.set_xticklabels([])
    ax_left.set_ylim([axis_extent[2], axis_extent[3]])
    ax_left.set_ylabel(names[value["fidx"][1]])
    if scaler is not None:
        scale_plot_ticks(ax=ax_left, feature=names[value["fidx"][1]], scaler=scaler, axis=1)
    ax_left.autoscale(tight=True)
    if select:
        plt.sca(ax_left)
