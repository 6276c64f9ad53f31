"""Density curves of one feature per sample label, drawn as seaborn's ``kdeplot`` draws them.

``draw_density_lines(ax, frame, x, hue)`` gives the figure of
``sns.kdeplot(data=frame, x=x, hue=hue, common_norm=False, warn_singular=False, ax=ax)``:
one line per label in reverse label order, the default palette, the "Density" axis
label and the legend titled with the label column. seaborn evaluates every curve with
scipy's ``gaussian_kde``, single-threaded, which on a few hundred thousand rows takes
seconds; here the native engine evaluates the same estimate.

seaborn's rules kept here: non-finite values are dropped; every label gets its own
grid of 200 points from 3 bandwidths below its smallest to 3 above its largest value
(Scott's bandwidth); each curve integrates to one on its own (no common norm); a label
with fewer than two values or zero variance draws nothing but keeps its legend entry.
"""

import math

import numpy as np
import pandas as pd
import seaborn as sns
from matplotlib.colors import to_rgba
from matplotlib.lines import Line2D

from .._core import density as _density
from ..threads import threads_for

# seaborn's kdeplot defaults.
GRIDSIZE = 200
CUT = 3


def label_levels(labels):
    """The labels in legend order: a categorical's categories, else the labels in order of appearance."""
    if isinstance(labels.dtype, pd.CategoricalDtype):
        levels = list(labels.cat.categories)
    else:
        levels = list(pd.unique(labels))
    return [level for level in levels if pd.notnull(level)]


def level_colors(n_levels):
    """seaborn's default hue colours: the colour cycle, or husl colours when the cycle is too short."""
    if n_levels <= len(sns.color_palette()):
        return list(sns.color_palette(None, n_levels))
    return list(sns.color_palette("husl", n_levels))


def kde_curve(values):
    """(support, density) of seaborn's univariate curve of finite ``values``; None when it draws none.

    seaborn skips a sample with fewer than two values or a pandas variance of
    zero, and one whose covariance scipy cannot factor (the engine's NaN bandwidth).
    """
    variance = np.nan_to_num(pd.Series(values).var()) if len(values) else 0.0
    if len(values) < 2 or math.isclose(variance, 0):
        return None
    bandwidth = _density.scott_bandwidth(values)
    if not np.isfinite(bandwidth):
        return None
    support = np.linspace(values.min() - bandwidth * CUT, values.max() + bandwidth * CUT, GRIDSIZE)
    return support, _density.gaussian_kde(values, support, bandwidth, n_threads=threads_for(len(values)))


def draw_density_lines(ax, frame, x, hue):
    """Draw one density curve of column ``x`` per label of column ``hue`` on ``ax``; returns ``ax``."""
    values = pd.to_numeric(frame[x]).astype(float).to_numpy()
    labels = frame[hue]
    levels = label_levels(labels)
    colors = [to_rgba(color, 1) for color in level_colors(len(levels))]
    usable = np.isfinite(values) & labels.notna().to_numpy()
    curves = [kde_curve(values[usable & (labels == level).to_numpy()]) for level in levels]
    # Drawn last label first, as seaborn does, so the first label lies on top.
    for position in reversed(range(len(levels))):
        if curves[position] is None:
            continue
        line, = ax.plot(*curves[position], color=colors[position])
        line.sticky_edges.x[:] = []
        line.sticky_edges.y[:] = (0, np.inf)
    if not ax.get_xlabel():
        ax.set_xlabel(x, visible=any(t.get_visible() for t in ax.get_xticklabels()))
    if not ax.get_ylabel():
        ax.set_ylabel("Density", visible=any(t.get_visible() for t in ax.get_yticklabels()))
    handles = [Line2D([], [], color=color) for color in colors]
    ax.legend(handles, levels, title=hue)
    return ax
