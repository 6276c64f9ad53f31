"""Bin edges that the values they cut cannot straddle by rounding.

Features are binned on the model's scale, where a value sitting on an edge in
the data's own units can come out a hair below it: whole numbers 3 to 8 cut in
five have the edge 0.6000000000000001 where 6 scales to 0.6, and 2.09 on a
1.69-2.29 price scale is 0.6666666666666664 against the edge 2/3. Such a value
would land in the lower bin while the printed bounds put it in the upper one.
An inner edge with values within ``SNAP_TOLERANCE`` of the edges' span is
moved onto the smallest of them, so those values open the upper bin, as "[b"
says. The native slicing engine snaps its edges the same way.
"""

import numpy as np

# Far wider than the rounding of scaling (a few units in the last place, or
# the 1e-12 a scaler fitted in blocks drifts by), far narrower than any bin.
SNAP_TOLERANCE = 1e-9


def snap_edges(edges, sorted_values):
    """A copy of increasing ``edges`` with each inner edge moved onto the smallest value within reach.

    ``sorted_values``: the binned values, ascending (np.unique's output will
    do); NaN values sit at the end and reach no edge.
    """
    edges = np.array(edges, dtype=float)
    values = np.asarray(sorted_values, dtype=float).ravel()
    if len(edges) < 3 or len(values) == 0:
        return edges
    tol = SNAP_TOLERANCE * (edges[-1] - edges[0])
    inner = edges[1:-1]
    first = np.searchsorted(values, inner - tol, side="left")
    candidate = values[np.minimum(first, len(values) - 1)]
    reach = (first < len(values)) & (candidate <= inner + tol)
    edges[1:-1] = np.where(reach, candidate, inner)
    return edges
