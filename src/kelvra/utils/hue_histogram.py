"""Two (or a few) samples' distributions laid over each other, as seaborn draws them, without seaborn's frames.

``seaborn.histplot`` and ``seaborn.kdeplot`` (``x=..., hue=...,
common_norm=False``, a density histogram or curves) spend much of their time on
a large test set in their own bookkeeping (a pandas frame per sample, per pass
and per unit conversion), not in the bins, the kernel density or the drawing.
``layered_density_histogram`` and ``layered_density_curves`` compute the same
bins and heights with numpy, the same densities with the same scipy calls, and
hand matplotlib the same ``bar`` and ``plot`` calls, linewidths, sticky edges
and legend, so the figure is the one seaborn makes, pixel for pixel. Anything
outside the plain case they reproduce (infinite values, an empty sample, a
scale that is not linear, labels not set yet) is left to seaborn.
"""

import math

import numpy as np

# seaborn's defaults for filled, layered bars of a hue: half transparent, outlined.
_LAYERED_ALPHA = 0.5


def _drawn_here(ax, values, codes, levels):
    """Whether the values are the plain case drawn here."""
    if ax.get_xscale() != "linear" or ax.get_yscale() != "linear" or not ax.get_xlabel() or not ax.get_ylabel():
        return False
    if values.dtype.kind != "f" or np.isinf(values).any():
        return False
    counts = np.bincount(codes[(codes >= 0) & ~np.isnan(values)], minlength=len(levels))
    return len(levels) > 0 and bool((counts[:len(levels)] > 0).all())


def _colours(n_colours):
    # The palette seaborn gives a hue of that many levels when none is named.
    from seaborn.palettes import color_palette
    from seaborn.utils import get_color_cycle
    return color_palette(None if n_colours <= len(get_color_cycle()) else "husl", n_colours)


def _samples_drawn_here(ax, values, codes, levels):
    """The rows of the samples with a value, as ``(values, codes)``; None when seaborn is to draw them."""
    values = np.asarray(values)
    codes = np.asarray(codes)
    if not _drawn_here(ax, values, codes, levels):
        return None
    kept = ~np.isnan(values) & (codes >= 0)
    return values[kept], codes[kept]


def layered_density_histogram(ax, values, codes, levels, title):
    """Draw each sample's density histogram on ``ax`` as seaborn's ``histplot`` does; False if left to it.

    ``values`` is a float array, ``codes`` the sample of each row (an index into
    ``levels``, -1 for none) and ``title`` the legend's title. The axes' labels
    are set before (seaborn labels an axis that has none). The samples share
    seaborn's bins (numpy's "auto" rule over all finite values); each is
    normalised on its own. Returns True when drawn.
    """
    from matplotlib import rcParams
    from matplotlib.colors import to_rgba
    from matplotlib.patches import Patch

    samples = _samples_drawn_here(ax, values, codes, levels)
    if samples is None:
        return False
    values, codes = samples
    edges = np.histogram_bin_edges(values, "auto")
    bins, span = len(edges) - 1, (edges.min(), edges.max())
    lefts, widths, heights = [], [], []
    for level in range(len(levels)):
        height, level_edges = np.histogram(values[codes == level], bins=bins, range=span, density=True)
        # As seaborn keeps them: each bin by its centre and width, its left edge found back from those.
        width = np.diff(level_edges)
        left = (level_edges[:-1] + width / 2) - width / 2
        width = (left + width) - left
        lefts.append(left + 0.0 * width)
        widths.append(width)
        heights.append(height)
    colours = _colours(len(levels))
    edge_colour = rcParams["patch.edgecolor"]
    drawn = []
    for level in reversed(range(len(levels))):  # the first sample drawn last, on top
        bars = ax.bar(lefts[level], heights[level] - np.zeros_like(heights[level]), widths[level],
                      np.zeros_like(heights[level]), align="edge", facecolor=to_rgba(colours[level], _LAYERED_ALPHA),
                      color="none", edgecolor=edge_colour)
        for bar in bars:
            bar.sticky_edges.x[:] = []
            bar.sticky_edges.y[:] = (0, np.inf)
        drawn.extend(bars)
    # The outline a tenth of the narrowest bar's width in points, at most the bars' own linewidth.
    all_widths, all_lefts = np.concatenate(widths), np.concatenate(lefts)
    thinnest = int(np.argmin(all_widths))
    binwidth, left_edge = all_widths[thinnest], all_lefts[thinnest]
    ax.autoscale_view()
    points = 72 / ax.figure.dpi * abs(ax.transData.transform([left_edge + binwidth] * 2)
                                      - ax.transData.transform([left_edge] * 2))
    linewidth = min(.1 * points[0], math.inf)
    for bar in drawn:
        bar.set_linewidth(min(linewidth, bar.get_linewidth()))
    handles = [Patch(facecolor=to_rgba(colour, _LAYERED_ALPHA), edgecolor=edge_colour) for colour in colours]
    ax.legend(handles, list(levels), title=title)
    return True


def _variance(values):
    """pandas' ``Series.var()`` of values none of which is missing: two passes about the mean."""
    count = np.float64(values.size)
    mean = values.sum(dtype=np.float64) / count
    return ((mean - values) ** 2).sum(dtype=np.float64) / (count - 1.0)


def _fitted(values):
    # As seaborn fits: Scott's bandwidth, then set again at its factor times an adjustment of one.
    from scipy.stats import gaussian_kde
    kde = gaussian_kde(values, bw_method="scott")
    kde.set_bandwidth(kde.factor * 1)
    return kde


def has_density(sample):
    """Whether a sample's values (none missing) have a kernel density: two rows or more, with spread."""
    sample = np.asarray(sample, dtype=float)
    return len(sample) >= 2 and not math.isclose(np.nan_to_num(_variance(sample)), 0)


def layered_density_curves(ax, values, codes, levels, title):
    """Draw each sample's kernel density on ``ax`` as seaborn's ``kdeplot`` does; False if left to it.

    The arguments as ``layered_density_histogram`` takes them. Each sample's
    curve is evaluated on a grid of its own (200 points, three bandwidths past
    its extremes) and normalised on its own; a sample without spread draws no
    curve, and keeps its entry in the legend.
    """
    import pandas as pd
    from matplotlib.colors import to_rgba
    from matplotlib.lines import Line2D

    samples = _samples_drawn_here(ax, values, codes, levels)
    if samples is None:
        return False
    values, codes = samples
    curves = {}
    for level in range(len(levels)):
        sample = values[codes == level]
        if not has_density(sample):
            continue
        try:
            bandwidth = np.sqrt(_fitted(sample).covariance.squeeze())
            support = np.linspace(max(sample.min() - bandwidth * 3, -np.inf), min(sample.max() + bandwidth * 3, np.inf),
                                  200)
            density = _fitted(sample)(support)
        except np.linalg.LinAlgError:
            continue
        curves[level] = pd.Series(density, index=support)
    colours = _colours(len(levels))
    for level in reversed(range(len(levels))):  # the first sample drawn last, on top
        if level not in curves:
            continue
        curve = curves[level]
        line, = ax.plot(curve.index, curve, color=to_rgba(colours[level], 1))
        line.sticky_edges.x[:] = []
        line.sticky_edges.y[:] = (0, np.inf)
    ax.legend([Line2D([], [], color=to_rgba(colour, 1)) for colour in colours], list(levels), title=title)
    return True


__all__ = ["has_density", "layered_density_curves", "layered_density_histogram"]
