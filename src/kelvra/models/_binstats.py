"""Per-bin sums of many features in one pass.

Bin b of a feature is [edges[b], edges[b + 1]); the last bin is closed. Values
below the first edge or above the last fall in no bin; NaN falls in the
feature's missing slot. The native engine walks the rows once for all
features; :func:`bin_sums_reference` is the plain numpy computation it equals.
"""

import numpy as np

from .._core import binstats as _engine


def pack_edges(edges_list):
    """Edges of every feature as one CSR pair (values, int64 offsets)."""
    arrays = [np.asarray(e, dtype=float).ravel() for e in edges_list]
    offsets = np.concatenate([[0], np.cumsum([a.size for a in arrays])]).astype(np.int64)
    values = np.concatenate(arrays) if arrays else np.empty(0)
    return values, offsets


def bin_sums(X, edges_list, y, w=None):
    """Per feature j with k_j bins: (count, weight, weighted target), each an array of k_j + 1.

    The last slot of each array is the missing slot (NaN rows). A feature with
    fewer than two edges has no bin: only its missing slot.
    """
    X = np.ascontiguousarray(X, dtype=float)
    y = np.ascontiguousarray(np.ravel(y), dtype=float)
    w = np.empty(0) if w is None else np.ascontiguousarray(np.ravel(w), dtype=float)
    values, offsets = pack_edges(edges_list)
    count, weight, weighted_y, out_offsets = _engine.bin_sums(X, values, offsets, y, w)
    return [(count[a:b], weight[a:b], weighted_y[a:b]) for a, b in zip(out_offsets[:-1], out_offsets[1:])]


def bin_sums_reference(X, edges_list, y, w=None):
    """The numpy computation of :func:`bin_sums`: one searchsorted and three bincounts per feature."""
    X = np.asarray(X, dtype=float)
    y = np.ravel(np.asarray(y, dtype=float))
    w = np.ones(X.shape[0]) if w is None else np.ravel(np.asarray(w, dtype=float))
    out = []
    for j, edges in enumerate(edges_list):
        edges = np.asarray(edges, dtype=float).ravel()
        k = max(edges.size - 1, 0)
        x = X[:, j]
        missing = np.isnan(x)
        if k:
            slot = np.searchsorted(edges[1:-1], x, side="right")
            inside = (x >= edges[0]) & (x <= edges[-1])
        else:
            slot = np.zeros(x.shape[0], dtype=np.int64)
            inside = np.zeros(x.shape[0], dtype=bool)
        slot = np.where(missing, k, slot)
        keep = inside | missing
        slot, wk, yk = slot[keep], w[keep], y[keep]
        out.append((np.bincount(slot, minlength=k + 1).astype(np.int64),
                    np.bincount(slot, weights=wk, minlength=k + 1),
                    np.bincount(slot, weights=wk * yk, minlength=k + 1)))
    return out
