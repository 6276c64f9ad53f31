"""Functional-ANOVA purification of effect tables.

``purifymd`` takes the weighted fibre means of a table (along every axis in
turn) out of the table and into marginal tables that lack that axis, until no
fibre mean reaches ``tol``; ``purify_interactions`` does this for every
interaction table of an effect group and moves the marginals into the group
one order lower. The sweeps run in the native engine :mod:`kelvra._core.purify`
on the caller's own array whenever it is float64 and C-contiguous (any other
floating array is worked on as a float64 copy and written back), so the
documented in-place behaviour holds.

A table that cannot be purified raises :class:`PurificationError`, which is both
a ``KelvraError`` and a ``ValueError``: non-finite cells or weights, a ``tol``
that is not a number above 0, or no convergence within ``MAX_SWEEPS`` sweeps
(a ``tol`` finer than rounding can reach). The loop therefore never hangs.
"""

from copy import copy

import numpy as np

from kelvra._core import purify as _engine
from kelvra.exceptions import KelvraError
from kelvra.models.utils import count_cells

#: Upper bound on the sweeps of one purification. Product weights need one
#: sweep, uneven weights rarely more than a few hundred.
MAX_SWEEPS = 10_000


class PurificationError(KelvraError, ValueError):
    """A table that cannot be purified (bad input or no convergence)."""


def _zero_marginals(mat):
    """One zero marginal per axis: the table's shape without that axis, in its element type."""
    return [np.zeros_like(mat[tuple(0 if j == i else slice(None) for j in range(mat.ndim))])
            for i in range(mat.ndim)]


def _check_table(mat, densities):
    if not isinstance(mat, np.ndarray):
        raise PurificationError("mat should be a numpy array.")
    if not np.issubdtype(mat.dtype, np.floating):
        raise PurificationError("mat should hold floating-point values.")
    if mat.ndim and min(mat.shape) < 1:
        raise PurificationError("mat should have at least one cell along every axis.")
    if not np.all(np.isfinite(mat)):
        raise PurificationError("mat holds NaN or infinite values and cannot be purified.")
    if densities is None:
        return None
    try:
        weights = np.asarray(densities, dtype=float)
    except (TypeError, ValueError) as exc:
        raise PurificationError("densities should hold numbers.") from exc
    if weights.shape != mat.shape:
        raise PurificationError(f"densities should have the shape of mat {mat.shape}, not {weights.shape}.")
    if not np.all(np.isfinite(weights)):
        raise PurificationError("densities hold NaN or infinite values.")
    return np.ascontiguousarray(weights)


def _check_tol(tol):
    try:
        value = float(tol)
    except (TypeError, ValueError) as exc:
        raise PurificationError("tol should be a number above 0.") from exc
    if not (np.isfinite(value) and value > 0):
        raise PurificationError("tol should be a finite number above 0.")
    return value


def _engine_buffer(arr):
    """The array itself when the engine can write into it, else a float64 working copy."""
    if arr.dtype == np.float64 and arr.flags.c_contiguous and arr.flags.writeable:
        return arr
    return np.array(arr, dtype=np.float64, order="C")


def _write_back(pairs):
    for original, work in pairs:
        if work is not original:
            original[...] = work


def purifymd_once(mat, marg_int_list, densities=None):
    """One sweep over all axes of ``mat``, in place.

    An empty ``marg_int_list`` is replaced by fresh zero marginals; a non-empty
    one (one marginal per axis) is added into in place. Returns
    ``(marg_int_list, mat)`` with the same table object. Absent densities weigh
    every cell 1.
    """
    weights = _check_table(mat, densities)
    if len(marg_int_list) == 0:
        marg_int_list = _zero_marginals(mat)
    if mat.ndim == 0:
        return marg_int_list, mat
    work = _engine_buffer(mat)
    margs = [_engine_buffer(m) if isinstance(m, np.ndarray) else m for m in marg_int_list]
    _engine.sweep(work, margs, weights)
    _write_back([(mat, work), *zip(marg_int_list, margs)])
    return marg_int_list, mat


def check_md(mat, densities=None):
    """Purity measure: the largest absolute weighted fibre mean over all axes (-inf without axes).

    Changes neither argument; absent densities weigh every cell 1.
    """
    if np.ndim(mat) == 0:
        return -np.inf
    weights = _check_table(mat, densities)
    return mat.dtype.type(_engine.measure(mat, weights))


def purifymd(mat, densities=None, tol=1e-05, verbose=False):
    """Purify ``mat`` in place until its purity measure is strictly below ``tol``.

    Returns ``(marg_int_list, mat)``: the marginals taken out along each axis
    (summed over all sweeps) and the same table object. With ``verbose`` every
    measure taken is printed on a line of its own.
    """
    if np.ndim(mat) == 0:
        if verbose:
            print(-np.inf)
        return [], mat
    weights = _check_table(mat, densities)
    tol = _check_tol(tol)
    marg_int_list = _zero_marginals(mat)
    work = _engine_buffer(mat)
    margs = [_engine_buffer(m) for m in marg_int_list]
    try:
        if verbose:
            converged = False
            for n_sweeps in range(MAX_SWEEPS + 1):
                measure = _engine.measure(work, weights)
                print(mat.dtype.type(measure))
                if measure < tol:
                    converged = True
                    break
                if n_sweeps < MAX_SWEEPS:
                    _engine.sweep(work, margs, weights)
        else:
            _, _, converged = _engine.purify(work, weights, margs, tol, MAX_SWEEPS)
    finally:
        # The engine keeps table + marginals equal to the input at every step,
        # so even a stopped run leaves a consistent split behind.
        _write_back([(mat, work), *zip(marg_int_list, margs)])
    if not converged:
        raise PurificationError(f"Purification did not reach tol={tol:g} within {MAX_SWEEPS} sweeps.")
    return marg_int_list, mat


def _job_count(n_jobs, cpu_count):
    if n_jobs == -1:
        return cpu_count()
    return min(int(n_jobs), cpu_count())


def purify_interactions(x, parent_item_all, child_item_all, weighted_purification, feature_names, feature_types,
                        tol=0.001, n_jobs=-1):
    """Purify every table of ``parent_item_all`` and move its marginals into ``child_item_all``.

    Each parent's "values" is replaced by a purified copy (the old array is left
    untouched). Marginal i, taken along axis i, goes to the effect of the
    parent's other features: added onto the union of both split grids when that
    effect exists, otherwise stored as a new item at the end of the group. With
    ``weighted_purification`` the "density" of every merged or created item is
    the count of rows of ``x`` per cell, else None. Returns None.
    """
    from joblib import Parallel, cpu_count, delayed

    def parallel_purify(parent_item):
        value_table = copy(parent_item["values"])
        return purifymd(value_table, tol=tol, densities=parent_item["density"])

    n_jobs = _job_count(n_jobs, cpu_count)
    delayed_funcs = [delayed(parallel_purify)(item) for item in parent_item_all.values()]
    try:
        res = Parallel(n_jobs=n_jobs, verbose=0)(delayed_funcs)
    except PurificationError:
        # A table that cannot be purified fails the same way in one job.
        raise
    except Exception:
        # The worker pool failed (no processes, pickling, ...): the jobs never
        # change their inputs, so running them again in one job is safe.
        res = Parallel(n_jobs=1, verbose=0)(delayed_funcs)

    for (marg_int_list, mat_new), parent in zip(res, parent_item_all.values()):
        fidx = tuple(parent["fidx"])
        split_unique_list = list(parent["split_unique_list"])
        parent["values"] = mat_new
        for i in range(len(fidx)):
            # The sub-effect keeps the parent's axis order, which is the order
            # that aggregation gives an effect of these features.
            axes = [j for j in range(len(fidx)) if j != i]
            fidx_sub = [fidx[j] for j in axes]
            key_sub = " x ".join(feature_names[f] for f in fidx_sub)
            grids_parent_sub = [split_unique_list[j] for j in axes]
            marginal = marg_int_list[i]
            if key_sub in child_item_all:
                _merge_marginal(x, child_item_all[key_sub], fidx_sub, grids_parent_sub, marginal,
                                weighted_purification)
            else:
                density = (count_cells(x, [fidx_sub], [grids_parent_sub])[0].astype(float)
                           if weighted_purification else None)
                child_item_all[key_sub] = {
                    "fidx": tuple(fidx_sub),
                    "type": feature_types[fidx_sub[0]] if len(fidx_sub) < 2 else "pairwise",
                    "density": density,
                    "values": marginal,
                    "split_unique_list": grids_parent_sub,
                }


def _cell_starts(old_grid, union_grid):
    """Index of the union cell where each cell of ``old_grid`` starts, then the union cell count."""
    inner = np.digitize(old_grid[1:-1], union_grid[1:-1])
    return np.concatenate([[0], inner, [len(union_grid) - 1]])


def _merge_marginal(x, child_item, fidx_sub, grids_parent_sub, marginal, weighted_purification):
    """Add a marginal onto an existing effect, both expanded to the union of their split grids."""
    grids_child = child_item["split_unique_list"]
    value_child = child_item["values"]
    value_parent = marginal
    grids_new = []
    for dim, (grid_parent, grid_child) in enumerate(zip(grids_parent_sub, grids_child)):
        union = np.unique(np.hstack([grid_parent, grid_child]))
        grids_new.append(union)
        value_child = np.repeat(value_child, np.diff(_cell_starts(grid_child, union)), axis=dim)
        value_parent = np.repeat(value_parent, np.diff(_cell_starts(grid_parent, union)), axis=dim)
    density = count_cells(x, [fidx_sub], [grids_new])[0].astype(float) if weighted_purification else None
    value_new = value_child + value_parent
    child_item["density"] = density
    child_item["split_unique_list"] = grids_new
    child_item["values"] = value_new
