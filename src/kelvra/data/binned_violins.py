"""Horizontal violins of many columns drawn from binned counts of every row.

A kernel density over a million rows per column (what a plotting library's
violin does) costs minutes and gigabytes; the counts of a fixed set of bins
over each column's range come from one pass of the bin statistics engine and
keep every row. The quartiles of the inner box are read from the same counts,
interpolated within their bin.
"""

import numpy as np

from ..models._binstats import bin_sums

# Bins per column: fine enough for the shape of a density, coarse enough to
# stay smooth on a few hundred rows.
MAX_BINS = 100
MIN_BINS = 10


def bin_count_for(n_rows):
    return int(np.clip(np.sqrt(max(n_rows, 1)), MIN_BINS, MAX_BINS))


def column_bins(X, n_bins):
    """Per column: (edges, counts) over [min, max]; a constant column gets one bin from its value.

    A column whose span holds fewer floats than bins (values equal but for their last bits) gets the distinct
    edges of them only: fewer bins, each of at least one float.
    """
    X = np.ascontiguousarray(X, dtype="float64")
    low, high = np.nanmin(X, axis=0), np.nanmax(X, axis=0)
    edges = [np.unique(np.linspace(lo, hi, n_bins + 1)) if hi > lo else np.array([lo, np.nextafter(lo, np.inf)])
             for lo, hi in zip(low, high)]
    sums = bin_sums(X, edges, np.zeros(X.shape[0]))
    # The last slot of each count array holds the missing values; the violin shows the others.
    return [(e, count[:-1].astype("float64")) for e, (count, _, _) in zip(edges, sums)]


def binned_quantiles(edges, counts, levels):
    """Quantiles of the binned values, interpolated linearly within their bin."""
    cumulative = np.concatenate([[0.0], np.cumsum(counts)])
    if cumulative[-1] == 0:
        return np.full(len(levels), np.nan)
    return np.interp(np.asarray(levels) * cumulative[-1], cumulative, edges)


def draw_binned_violins(ax, X, feature_names, scale=None, offset=None, n_bins=None):
    """One violin per column of X, the first at the top, drawn at ``X * scale + offset``.

    The columns are binned in their own units and only the bin edges are moved
    to the drawn scale (a min-max scaler's ``scale_`` and ``min_``, say), so no
    scaled copy of the data is made. Returns the note the figure shows about
    how the densities were made.
    """
    n_rows = X.shape[0]
    n_bins = bin_count_for(n_rows) if n_bins is None else n_bins
    scale = np.ones(X.shape[1]) if scale is None else np.asarray(scale, dtype="float64")
    offset = np.zeros(X.shape[1]) if offset is None else np.asarray(offset, dtype="float64")
    for position, (edges, counts) in enumerate(column_bins(X, n_bins)):
        if counts.sum() == 0:
            continue
        edges = edges * scale[position] + offset[position]
        centres = 0.5 * (edges[:-1] + edges[1:])
        half_width = 0.4 * counts / counts.max()
        # Close the outline at the range ends so the shape starts and ends on the axis.
        xs = np.concatenate([[edges[0]], centres, [edges[-1]]])
        ws = np.concatenate([[0.0], half_width, [0.0]])
        ax.fill_between(xs, position - ws, position + ws, color="C0", linewidth=1, edgecolor="0.3")
        q1, median, q3 = binned_quantiles(edges, counts, [0.25, 0.5, 0.75])
        iqr = q3 - q1
        lo = max(edges[0], q1 - 1.5 * iqr)
        hi = min(edges[-1], q3 + 1.5 * iqr)
        ax.plot([lo, hi], [position, position], color="0.25", linewidth=1.2, zorder=3)
        ax.plot([q1, q3], [position, position], color="0.25", linewidth=5, solid_capstyle="butt", zorder=3)
        ax.scatter([median], [position], color="white", s=12, zorder=4)
    ax.set_yticks(range(len(feature_names)))
    ax.set_yticklabels([str(name) for name in feature_names])
    ax.set_ylim(len(feature_names) - 0.5, -0.5)
    return "Densities from binned counts of all {:,} rows ({} bins per feature)".format(n_rows, n_bins)


__all__ = ["bin_count_for", "binned_quantiles", "column_bins", "draw_binned_violins"]
