"""Bin edges that the values they cut cannot straddle by rounding.

Features are binned on the model's scale, where a value sitting on an edge in
the data's own units can come out a hair below it: whole numbers 3 to 8 cut in
five have the edge 0.6000000000000001 where 6 scales to 0.6, and 2.09 on a
1.69-2.29 price scale is 0.6666666666666664 against the edge 2/3. Such a value
would land in the lower bin while the printed bounds put it in the upper one.
An inner edge is moved onto the smallest value within its reach, so those
values open the upper bin, as "[b" says.

The reach covers rounding and nothing more: a few units in the last place of
the numbers the edge was computed from. An equal-width edge ``e`` of edges
starting at ``e0`` is ``e0 + k * step``, rounded at the magnitude of ``e`` and
of ``e - e0``; a quantile edge is a blend of two neighbouring values, rounded
at its own magnitude, and moves up only: below it lie the rows its quantile
counts. A far value (a sentinel 1e9 beside values under 1)
widens no reach, so an edge never moves across data. The native slicing
engine snaps its edges by the same rule.
"""

import numpy as np

# The reach of an edge as a share of the magnitude it was rounded at: 2**-50
# is four to eight units in the last place, and a power of two, so the reach
# is the same double here and in the native engine.
SNAP_REACH = 2.0 ** -50


def snap_reach(edges, even=True):
    """The reach of each edge of increasing ``edges`` (0 for an infinite edge).

    ``even``: equal-width edges (``e0 + k * step``); otherwise quantile edges.
    """
    edges = np.asarray(edges, dtype=float)
    magnitude = np.abs(edges)
    if even and len(edges):
        with np.errstate(invalid="ignore"):
            distance = np.abs(edges - edges[0])
        # From an infinite first edge no spacing is rounded: the edge's own magnitude alone.
        magnitude = np.where(np.isfinite(distance), np.maximum(magnitude, distance), magnitude)
    reach = SNAP_REACH * magnitude
    return np.where(np.isfinite(reach), reach, 0.0)


def snap_edges(edges, sorted_values, even=True):
    """A copy of increasing ``edges`` with each inner edge moved onto the smallest value within reach.

    ``sorted_values``: the binned values, ascending (np.unique's output will
    do); NaN values sit at the end and reach no edge. ``even`` as for
    ``snap_reach``.
    """
    edges = np.array(edges, dtype=float)
    values = np.asarray(sorted_values, dtype=float).ravel()
    if len(edges) < 3 or len(values) == 0:
        return edges
    inner = edges[1:-1]
    tol = snap_reach(edges, even)[1:-1]
    # A quantile edge lies on the values it was blended from: moved down onto a value, it would pour that
    # value's rows into the upper bucket and change the quantile counts, so it only moves up.
    below = tol if even else 0.0
    with np.errstate(invalid="ignore"):
        first = np.searchsorted(values, inner - below, side="left")
        candidate = values[np.minimum(first, len(values) - 1)]
        reach = (first < len(values)) & (candidate <= inner + tol) & np.isfinite(inner)
    edges[1:-1] = np.where(reach, candidate, inner)
    return edges


def quantile_edges(values, n_bins):
    """The ``n_bins``-quantile edges of ``values`` (no NaN, in any order), numpy's linear quantiles kept exact.

    The k-th edge sits at position k * (n - 1) / n_bins of the values in
    ascending order. At a whole position it is that value itself (numpy's float
    position can come out a hair short and blend in the value below); between
    two values it is numpy's blend of the two, kept strictly above the lower
    one and at most the upper one, so that rounding never carries it onto a
    neighbour and the rows across. The values at those positions are found by
    partitioning, not by sorting the column.
    """
    values = np.asarray(values, dtype=float).ravel()
    n = len(values)
    numerator = np.arange(n_bins + 1, dtype=np.int64) * (n - 1)
    floor = numerator // n_bins
    between = numerator % n_bins != 0
    ceil = np.minimum(floor + between, n - 1)
    placed = np.partition(values, np.unique(np.concatenate([floor, ceil])))
    lower, upper = placed[floor], placed[ceil]
    edges = np.quantile(values, np.linspace(0, 1, n_bins + 1))
    parted = between & (lower < upper)
    edges = np.where(parted, edges, lower)
    return np.where(parted & ((edges <= lower) | (edges > upper)), upper, edges)
