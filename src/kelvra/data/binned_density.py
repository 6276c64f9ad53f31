"""A count histogram with its density curve, the curve taken from binned counts on large samples.

A kernel density evaluated over every value (what a plotting library's
histogram with ``kde=True`` does) costs seconds on a million values. Past
``EXACT_ROWS`` values the curve is the same Gaussian kernel estimate (Scott's
bandwidth for the full count) over the values' counts in ``GRID_BINS`` fine
bins, which keeps every value; the histogram's bars are always counted from
every value.
"""

import numpy as np
from scipy.stats import gaussian_kde

EXACT_ROWS = 50_000
GRID_BINS = 2048
CURVE_POINTS = 200


def binned_density(values, points):
    """Kernel density of ``values`` at ``points`` from their counts in ``GRID_BINS`` bins; None when their span
    holds fewer than that many distinct floats (values equal but for their last bits)."""
    try:
        counts, edges = np.histogram(values, bins=GRID_BINS)
    except ValueError:  # numpy: "Too many bins for data range"
        return None
    centres = 0.5 * (edges[:-1] + edges[1:])
    kept = counts > 0
    if kept.sum() < 2:
        return None
    # Scott's factor for the number of values, not for the number of bins.
    kde = gaussian_kde(centres[kept], bw_method=values.size ** -0.2, weights=counts[kept])
    return kde(points)


def _bins(finite):
    """The library's "auto" bin edges of ``finite``, or one bin over its span when values equal but for their
    last bits leave no room for those edges (numpy then fails with "Too many bins for data range")."""
    try:
        return np.histogram_bin_edges(finite, bins="auto"), True
    except ValueError:
        return np.histogram_bin_edges(finite, bins=1), False


def histogram_with_density(values, ax):
    """Draw the count histogram of ``values`` with a density curve on ``ax``.

    Returns the note to show with the figure when the curve came from binned
    counts, else None.
    """
    import seaborn as sns
    values = np.asarray(values, dtype="float64")
    finite = values[np.isfinite(values)]
    if finite.size <= EXACT_ROWS:
        # seaborn labels an axis that has no label, and makes every tick first to find whether their labels
        # show (on these axes they do): the axes hold its labels before it draws, the value axis's empty one
        # written after.
        ax.set_xlabel(" ")
        ax.set_ylabel("Count")
        fits = _bins(finite)[1]
        sns.histplot(values, kde=True, ax=ax, **({} if fits else {"bins": 1}))
        ax.set_xlabel("")
        return None
    # The bars are counted here, on the plotting library's own bin edges, and
    # drawn from one weighted value per bin: the library would otherwise copy
    # and reshape every value before counting them.
    counts, edges = np.histogram(finite, bins=_bins(finite)[0])
    sns.histplot({"value": 0.5 * (edges[:-1] + edges[1:]), "count": counts}, x="value", weights="count",
                 bins=list(edges), ax=ax)
    bars = [patch for patch in ax.patches if patch.get_width() > 0]
    if finite.min() == finite.max() or not bars:
        return None
    points = np.linspace(finite.min(), finite.max(), CURVE_POINTS)
    density = binned_density(finite, points)
    if density is None:
        return None
    # On the count scale of the bars, as the histogram's own curve is drawn.
    ax.plot(points, density * finite.size * bars[0].get_width(), color=bars[0].get_facecolor()[:3])
    return "Density curve from binned counts of all {:,} values".format(finite.size)


__all__ = ["EXACT_ROWS", "binned_density", "histogram_with_density"]
