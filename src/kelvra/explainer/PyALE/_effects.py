"""Accumulated local effects (ALE) of a fitted model, for one feature or a pair.

Numerical feature: the edges z_0 < ... < z_M are the distinct quantiles of the
sample taken at observed values, so no interval is empty; interval k is
(z_{k-1}, z_k], the minimum belonging to the first. Each row is scored with
the feature set to both edges of its interval; the mean difference of an
interval is its local effect, and the effects are accumulated and centred on
the count-weighted mean of the interval midpoints.

Categorical feature: the levels chained by how alike their rows are in the
other features (``_level_chain``), never by their codes; the step from one
level to the next in the chain is the mean score difference over the rows of
both levels, and the accumulated steps are centred by the level frequencies.

Pair: each row is scored at the four corners of its cell; the cell means of the
second differences (an empty cell takes its nearest non-empty cell's) are
accumulated in both directions, both first-order parts are removed and the
surface is centred by the cell counts.

The scores one effect needs go to the model in one ``predict`` call while
their filled rows are few (at most ``_ONE_CALL_CELLS`` values); beyond that,
in calls of at most one copy of the table each (and at most the explainers'
row cap), as scoring each filled copy in turn would: the rows held at once
are those of one copy of the table, not of all of them. The accumulation is a
native engine.
"""

import numpy as np
import pandas as pd

from ... import config
from ..._core import explain as _explain
from ...exceptions import KelvraError
from ...threads import limited_threads
from ...utils.row_sources import note_rows
from .._response import check_positive_int
from ._level_chain import level_chain

FEATURE_TYPES = ("numerical", "categorical")

# The filled values (rows x columns) below which every copy an effect scores goes to the model in one call:
# 8 MiB of float64, a fixed amount beside which a call's own cost counts.
_ONE_CALL_CELLS = 2 ** 20

# A slice of a copy starts at a multiple of this many rows: a model that scores rows in fixed groups (a BLAS
# product on one thread) then scores each row in the group it would have in one call, to the same bits.
_SLICE_ALIGN = 1024


def _identity(values):
    return values


def ale(*, X, model, feature, feature_type="numerical", grid_size=20, include_CI=False, plot=False,
        encode_fun=None, predictors=None, categorical_predictors=()):
    """Accumulated local effects of ``feature`` (a list of one or two column names of ``X``).

    Parameters
    ----------
    X : pandas DataFrame
        The rows the effect is measured on.
    model : object with ``predict``
        Scored on 2-D float arrays whose columns follow ``predictors``.
    feature : list of one or two names
    feature_type : {"numerical", "categorical"}
        Type of a single feature; a pair is numerical.
    grid_size : int
        Quantile intervals of a numerical feature (fewer when values repeat).
    include_CI, plot : bool
        Accepted for the caller's convenience; only False is supported (no
        confidence bands are computed and nothing is drawn here).
    encode_fun : callable, optional
        Maps category values to the values the model reads in that column;
        the identity by default.
    predictors : list of names, optional
        The model's columns in order; all columns of ``X`` by default.
    categorical_predictors : names, optional
        The predictors holding category codes: a categorical feature's levels
        are chained by their shares of these, and by the distributions of the
        other predictors.

    Returns
    -------
    One feature: a DataFrame indexed by the grid (the edges, or the category
    values) with the columns "eff" (the effect) and "size" (rows of the
    interval ending there, or of the category). A pair: a DataFrame of effects
    indexed by the first feature's edges, with the second feature's edges as
    columns.
    """
    if include_CI:
        raise KelvraError("include_CI=True is not supported.")
    if plot:
        raise KelvraError("plot=True is not supported: draw the result with ALE.plot_ale.")
    if not isinstance(X, pd.DataFrame):
        raise KelvraError("X should be a pandas DataFrame.")
    if len(X) == 0:
        raise KelvraError("X should hold at least one row.")
    grid_size = check_positive_int(grid_size, "grid_size")
    features = list(feature) if isinstance(feature, (list, tuple)) else [feature]
    if len(features) not in (1, 2):
        raise KelvraError("feature should name one or two columns.")
    predictors = list(X.columns) if predictors is None else list(predictors)
    for name in features:
        if name not in predictors or name not in X.columns:
            raise KelvraError(f"Unknown feature: {name}.")
    try:
        # The table itself when its columns are the predictors in order: a
        # table over a float matrix then hands that matrix over, not a copy.
        table = X if list(X.columns) == predictors else X[predictors]
        matrix = np.ascontiguousarray(table.to_numpy(), dtype=float)
    except (KeyError, TypeError, ValueError):
        raise KelvraError("X should hold numeric columns for every predictor.") from None
    positions = [predictors.index(name) for name in features]
    coded = [predictors.index(name) for name in categorical_predictors if name in predictors]
    found = effects(matrix, positions, model, feature_type, grid_size, encode_fun, coded)
    if len(features) == 2:
        ej, ek, eff = found
        return pd.DataFrame(eff, index=pd.Index(ej, name=features[0]), columns=pd.Index(ek, name=features[1]))
    grid, eff, size = found
    return pd.DataFrame({"eff": eff, "size": size}, index=pd.Index(grid, name=features[0]))


def effects(matrix, positions, model, feature_type="numerical", grid_size=20, encode_fun=None, categorical=(),
            left_out=None):
    """The effects ``ale`` tabulates, of the columns ``positions`` (one or two) of the float matrix ``matrix``
    whose columns the model reads, as arrays: ``(grid, eff, size)`` for one feature (the grid being the edges
    or the category values), ``(grid0, grid1, eff)`` for a pair (``eff[i, k]`` at the first feature's i-th edge
    and the second's k-th). A caller holding the matrix gets them without a table built around it and taken
    apart again. ``categorical``: the positions of the columns holding category codes. ``left_out``: position ->
    a value that stands for no value of that numerical column (see ``quantile_edges``)."""
    if len(matrix) == 0:
        raise KelvraError("X should hold at least one row.")
    grid_size = check_positive_int(grid_size, "grid_size")
    if np.isnan(matrix[:, positions]).any():
        raise KelvraError("The explained features should hold no missing values.")

    def score(rows):
        return np.asarray(model.predict(rows), dtype=float).reshape(len(rows))

    left_out = {} if left_out is None else left_out
    if len(positions) == 2:
        return _ale_pair(matrix, positions, grid_size, score, [left_out.get(j) for j in positions])
    if feature_type == "categorical":
        return _ale_categorical(matrix, positions[0], encode_fun or _identity, score, categorical)
    if feature_type != "numerical":
        raise KelvraError("feature_type should be either numerical or categorical.")
    return _ale_numerical(matrix, positions[0], grid_size, score, left_out.get(positions[0]))


def quantile_edges(values, grid_size, left_out=None):
    """The distinct quantiles of ``values`` at ``grid_size`` + 1 evenly spaced levels, taken as observed values.

    ``left_out``: a value that stands for no value of the feature (the fill of its missing cells, which a model
    reading the rows as loaded is given as missing): no edge is put there, so that every row is scored at
    values of the feature; its rows fall in the interval around it."""
    levels = np.linspace(0.0, 1.0, grid_size + 1)
    edges = np.unique(np.quantile(values, levels, method="inverted_cdf"))
    if left_out is not None:
        kept = edges[edges != left_out]
        if kept.size:
            edges = kept
    return edges


def score_filled(score, matrix, rows, cols, values):
    """Scores of ``matrix[rows]`` with the columns ``cols`` set to ``values``, filled and scored a slice at a time.

    Unless all of them are few, a slice holds at most one copy of ``matrix``'s rows, rounded up to whole blocks
    of ``_SLICE_ALIGN`` rows (every filled copy of a large table is scored on its own, not beside the others),
    and at most the explainers' row cap."""
    per_copy = -(-len(matrix) // _SLICE_ALIGN) * _SLICE_ALIGN
    if len(rows) * matrix.shape[1] <= _ONE_CALL_CELLS:
        per_copy = len(rows)
    cap = max(1, min(int(config.EXPLAIN_MAX_BATCH_ROWS), per_copy))
    cols = np.asarray(cols, dtype=np.int64)
    values = np.ascontiguousarray(values, dtype=float).reshape(len(rows), len(cols))
    out = np.empty(len(rows))
    with limited_threads(len(rows)):
        for start in range(0, len(rows), cap):
            stop = start + cap
            batch = _explain.row_fill(matrix, rows[start:stop], cols, values[start:stop])
            out[start:stop] = score(note_rows(batch, matrix, rows[start:stop], made=cols.tolist()))
            del batch  # let it go before the next one is filled: one batch at a time, not two
    return out


def _ale_numerical(matrix, j, grid_size, score, left_out=None):
    values = matrix[:, j].copy()
    n = len(values)
    edges = quantile_edges(values, grid_size, left_out)
    if len(edges) == 1:  # a constant column has no effect
        return edges, np.zeros(1), np.full(1, float(n))
    bins = _explain.ale_bins(values, edges)
    rows = np.tile(np.arange(n, dtype=np.int64), 2)
    scores = score_filled(score, matrix, rows, [j], np.r_[edges[bins - 1], edges[bins]])
    eff, counts = _explain.ale_1d(values, edges, scores[n:] - scores[:n])
    return edges, eff, np.r_[0.0, counts]


def _ale_categorical(matrix, j, encode_fun, score, categorical=()):
    values = matrix[:, j]
    n = len(values)
    levels = np.unique(values)
    position = np.searchsorted(levels, values)
    counts = np.bincount(position, minlength=len(levels)).astype(float)
    if len(levels) == 1:
        return levels, np.zeros(1), counts
    chain = level_chain(matrix, j, position, counts, categorical)
    # Each level's place in the chain; the levels are reported in their own (code) order.
    place = np.empty(len(levels), dtype=np.int64)
    place[chain] = np.arange(len(levels))
    encoded = np.asarray(encode_fun(levels), dtype=float).reshape(len(levels))[chain]
    link = place[position]
    all_rows = np.arange(n, dtype=np.int64)
    # Step s moves from the chain's level s-1 to its level s; it is measured on the rows of both levels.
    from_above, from_below = link >= 1, link <= len(levels) - 2
    step = np.r_[link[from_above], link[from_below] + 1]
    rows = np.r_[all_rows[from_above], all_rows[from_below]]
    m = len(rows)
    scores = score_filled(score, matrix, np.tile(rows, 2), [j], np.r_[encoded[step - 1], encoded[step]])
    difference = scores[m:] - scores[:m]
    step_sums = np.bincount(step, weights=difference, minlength=len(levels))[1:]
    step_counts = np.bincount(step, minlength=len(levels))[1:]
    along = np.r_[0.0, np.cumsum(step_sums / step_counts)]
    eff = along[place]
    eff -= counts @ eff / n
    return levels, eff, counts


def _ale_pair(matrix, positions, grid_size, score, left_out=(None, None)):
    j, k = positions
    xj, xk = matrix[:, j].copy(), matrix[:, k].copy()
    n = len(xj)
    ej, ek = quantile_edges(xj, grid_size, left_out[0]), quantile_edges(xk, grid_size, left_out[1])
    if len(ej) == 1 or len(ek) == 1:  # a constant feature interacts with nothing
        return ej, ek, np.zeros((len(ej), len(ek)))
    bj, bk = _explain.ale_bins(xj, ej), _explain.ale_bins(xk, ek)
    lo_j, hi_j, lo_k, hi_k = ej[bj - 1], ej[bj], ek[bk - 1], ek[bk]
    corners = np.r_[np.c_[lo_j, lo_k], np.c_[hi_j, lo_k], np.c_[lo_j, hi_k], np.c_[hi_j, hi_k]]
    scores = score_filled(score, matrix, np.tile(np.arange(n, dtype=np.int64), 4), [j, k], corners)
    f00, f10, f01, f11 = scores.reshape(4, n)
    eff, _ = _explain.ale_2d(xj, xk, ej, ek, f11 - f10 - f01 + f00)
    return ej, ek, eff
