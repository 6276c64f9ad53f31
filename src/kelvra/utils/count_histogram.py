"""One column's count histogram in fixed bins, as seaborn draws it, without seaborn's frames.

``seaborn.histplot(stat="count", element="bars")`` of one unweighted column
builds a frame of the data, a grouping per axis, frames of its bins and bars,
and draws a scouting bar to find its colour: most of a small histogram's time,
beside one ``bar`` call. ``count_bars`` counts with numpy and makes that call,
with the bars' edges, colour, sticky edges and linewidths seaborn gives them, so
the figure is the one seaborn makes, pixel for pixel.
"""

import numpy as np

# seaborn's opacity of filled bars with no hue and no density curve.
_BAR_ALPHA = 0.75


def count_bars(ax, values, edges):
    """Draw the count of ``values`` in each bin of ``edges`` (increasing) on ``ax``; returns the bars.

    For a linear axis whose labels are set before (seaborn labels an axis that
    has none). Values that are missing or infinite are not counted, as seaborn
    drops them.
    """
    from matplotlib import rcParams
    from matplotlib.colors import to_rgb, to_rgba

    values = np.asarray(values, dtype=float)
    counts, edges = np.histogram(values[np.isfinite(values)], bins=np.asarray(edges))
    # As seaborn keeps them: each bin by its centre and width, its left edge found back from those.
    widths = np.diff(edges)
    lefts = (edges[:-1] + widths / 2) - widths / 2
    widths = (lefts + widths) - lefts
    lefts = lefts + 0.0 * widths
    # The colour the axes' cycle gives its next patch (seaborn takes it off a bar it then removes).
    colour = to_rgb(ax._get_patches_for_fill.get_next_color())
    bars = ax.bar(lefts, counts - np.zeros_like(counts), widths, np.zeros_like(counts), align="edge",
                  facecolor=to_rgba(colour, _BAR_ALPHA), color="none", edgecolor=rcParams["patch.edgecolor"])
    for bar in bars:
        bar.sticky_edges.x[:] = []
        bar.sticky_edges.y[:] = (0, np.inf)
    # The outline a tenth of the narrowest bar's width in points, at most the bars' own linewidth, read on the
    # axes scaled to the bars.
    thinnest = int(np.argmin(widths))
    binwidth, left_edge = widths[thinnest], lefts[thinnest]
    ax.autoscale_view()
    points = 72 / ax.figure.dpi * abs(ax.transData.transform([left_edge + binwidth] * 2)
                                      - ax.transData.transform([left_edge] * 2))
    for bar in bars:
        bar.set_linewidth(min(.1 * points[0], bar.get_linewidth()))
    return bars
