"""Tree walks and step-function evaluators shared by the tree-based models.

Cell convention, shared by every function here and by the rule bounds of
:func:`dfs`: along one axis, cell ``k`` of a grid holds the values ``x`` with
``grid[k] <= x < grid[k + 1]``. A value equal to a split point therefore lies
in the cell to its right, exactly as a tree sends it to its right child.

Evaluation runs on the native engine :mod:`kelvra._core.xgbtree`, one pass over
the rows for all effects at once. Its choices where a grid says nothing:

* NaN in any column of an effect gives NaN for that effect;
* ``+inf`` lands in the last cell and ``-inf`` in the first (the grids of the
  tree models run from -inf to +inf, so these are ordinary cells);
* with ``single_precision`` (the default), values and grid edges are compared
  as float32, as xgboost compares feature values with its split thresholds, so
  the effects reproduce the model's own routing even for values within float32
  rounding of a threshold.

This module imports nothing from the ``kelvra.models`` initialiser or the model
modules: they import it.
"""

import numpy as np

from kelvra._core import xgbtree as _engine

__all__ = [
    "dfs",
    "predict_1D_func_tree",
    "predict_2D_func_tree",
    "get_predict_func",
    "pack_effects",
    "evaluate_effects",
    "count_cells",
]


def dfs(tree, node, bounds, scale=1.0):
    """Rules of the leaves below ``node`` of one tree, depth first ("yes" branch first).

    Parameters
    ----------
    tree : pandas.DataFrame
        One tree, one row per node in node order (row labels 0..n-1), with the
        columns "value", "feature", "threshold", "children_left" and
        "children_right"; -2 in "children_left" marks a leaf. At a split row, a
        sample whose value of column "feature" is below "threshold" goes to the
        row "children_left", every other sample to "children_right".
    node : int
        Row where the walk starts (0 for the root).
    bounds : dict
        The bounds collected above ``node``: feature token -> {"lb", "ub"}.
        It is read, never changed.
    scale : float
        Factor applied to every leaf value (1.0 keeps them).

    Returns
    -------
    list of dict
        One record per leaf: {"splits": {"f<col>": {"lb": float, "ub": float}},
        "values": float}; the leaf is reached exactly when lb <= x < ub for
        every feature in "splits".
    """
    value = tree["value"].to_numpy(dtype=float)
    feature = tree["feature"].to_numpy()
    threshold = tree["threshold"].to_numpy(dtype=float)
    left = tree["children_left"].to_numpy()
    right = tree["children_right"].to_numpy()
    n_rows = len(value)
    rules = []

    def walk(row, path, depth):
        if not 0 <= row < n_rows:
            raise ValueError(f"Node row {row} is outside the tree.")
        if depth > n_rows:
            raise ValueError("The tree holds a cycle.")
        if left[row] == -2:
            rules.append({"splits": {k: dict(v) for k, v in path.items()}, "values": float(value[row]) * scale})
            return
        token = f"f{int(feature[row])}"
        lb, ub = (path[token]["lb"], path[token]["ub"]) if token in path else (-np.inf, np.inf)
        thr = float(threshold[row])
        walk(int(left[row]), {**path, token: {"lb": lb, "ub": min(ub, thr)}}, depth + 1)
        walk(int(right[row]), {**path, token: {"lb": max(lb, thr), "ub": ub}}, depth + 1)

    walk(int(node), {k: {"lb": float(v["lb"]), "ub": float(v["ub"])} for k, v in bounds.items()}, 0)
    return rules


def pack_effects(fidx_list, grids_list, values_list=None):
    """Flat engine arrays for a batch of effects.

    ``fidx_list[e]`` holds the columns of effect e, ``grids_list[e]`` one grid per
    column and ``values_list[e]`` (optional) its table, one axis per column.
    """
    axis_offsets = [0]
    fidx, grids, grid_offsets, values = [], [], [0], []
    for e, (cols, grid_set) in enumerate(zip(fidx_list, grids_list)):
        cols = [int(c) for c in cols]
        if len(cols) != len(grid_set):
            raise ValueError("An effect needs one grid per column.")
        shape = []
        for grid in grid_set:
            grid = np.asarray(grid, dtype=float).ravel()
            grids.append(grid)
            grid_offsets.append(grid_offsets[-1] + grid.size)
            shape.append(grid.size - 1)
        fidx.extend(cols)
        axis_offsets.append(len(fidx))
        if values_list is not None:
            table = np.asarray(values_list[e], dtype=float)
            if table.shape != tuple(shape):
                raise ValueError(f"An effect table of shape {table.shape} does not fit grids of {tuple(shape)} cells.")
            values.append(table.ravel())
    packed = {
        "fidx": np.asarray(fidx, dtype=np.int64),
        "axis_offsets": np.asarray(axis_offsets, dtype=np.int64),
        "grids": np.concatenate(grids) if grids else np.empty(0),
        "grid_offsets": np.asarray(grid_offsets, dtype=np.int64),
    }
    if values_list is not None:
        packed["values"] = np.concatenate(values) if values else np.empty(0)
    return packed


def _as_matrix(X):
    X = np.asarray(X, dtype=float)
    if X.ndim != 2:
        raise ValueError("X should be a 2-D array.")
    return X


def evaluate_effects(X, fidx_list, grids_list, values_list, single_precision=True, per_effect=False):
    """Value of every effect at every row of X: their sum per row, or one column per effect.

    Effects are added in the given order.
    """
    X = _as_matrix(X)
    if not fidx_list:
        return np.zeros((X.shape[0], 0)) if per_effect else np.zeros(X.shape[0])
    packed = pack_effects(fidx_list, grids_list, values_list)
    return _engine.evaluate(X, packed["fidx"], packed["axis_offsets"], packed["grids"], packed["grid_offsets"],
                            packed["values"], bool(single_precision), bool(per_effect))


def count_cells(X, fidx_list, grids_list):
    """Rows of X per grid cell of every effect, as numpy's histogramdd counts them.

    A value on an interior edge counts in the cell to its right, a value equal
    to the last edge in the last cell; rows with NaN in the effect's columns are
    not counted. Returns one int64 array per effect, shaped by its grids.
    """
    X = _as_matrix(X)
    if not fidx_list:
        return []
    packed = pack_effects(fidx_list, grids_list)
    counts, offsets = _engine.cell_counts(X, packed["fidx"], packed["axis_offsets"], packed["grids"],
                                          packed["grid_offsets"])
    out = []
    for e, grid_set in enumerate(grids_list):
        shape = tuple(np.asarray(g).size - 1 for g in grid_set)
        out.append(counts[offsets[e]:offsets[e + 1]].reshape(shape))
    return out


def get_predict_func(fidx, grids, values, single_precision=True):
    """Evaluator of one effect of any number of axes: f(X) -> one value per row.

    ``grids`` holds one grid per entry of ``fidx``; ``values`` one axis per grid.
    """
    cols = [int(c) for c in fidx]
    grid_set = [np.asarray(g, dtype=float).ravel() for g in grids]
    table = np.asarray(values, dtype=float)
    pack_effects([cols], [grid_set], [table])  # checks that the table fits its grids now, not at the call

    def predict(X):
        return evaluate_effects(X, [cols], [grid_set], [table], single_precision)

    return predict


def predict_1D_func_tree(fidx, grid, values, single_precision=True):
    """Evaluator of a main effect: f(X) gives values[k] where grid[k] <= X[:, fidx[0]] < grid[k + 1]."""
    return get_predict_func([fidx[0]], [grid], values, single_precision)


def predict_2D_func_tree(fidx, grid0, grid1, values, single_precision=True):
    """Evaluator of a pairwise effect: column fidx[0] on grid0 (axis 0 of values), fidx[1] on grid1."""
    return get_predict_func([fidx[0], fidx[1]], [grid0, grid1], values, single_precision)
