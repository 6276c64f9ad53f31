"""The scaler LIME's explainer fits on its training rows, fitted from the rows' columns one at a time.

The explainer fits a scikit-learn ``StandardScaler(with_mean=False)`` on the matrix of its training rows and
draws its samples from the scaler's means and scales, so those must be the same bits whichever way the rows
are held. numpy sums a row-major matrix's rows cell after cell in each column (where a lone column is summed
in pairwise blocks): the engine adds each column's cells in the same order, and the rest of the fit (the
corrected two-pass variance, near-constant columns taking scale 1) is the scaler's own arithmetic on the
column totals, step for step.
"""

import collections

import numpy as np
from sklearn.preprocessing import StandardScaler

from .._core import explain as _explain

# A column given as raw numbers at ``rows`` that the model scale reads as
# ``(np.where(np.isnan(raw), fill, raw) - low) / scale``: put on the model scale as it is summed, never copied.
ScaledNumbers = collections.namedtuple("ScaledNumbers", "raw rows fill low scale")


def column_scaler(read_column, n_rows, n_columns):
    """``StandardScaler(with_mean=False).fit(x)`` of the ``n_rows`` x ``n_columns`` matrix x whose column j is
    ``read_column(j)`` (a 1-D float64 array of the rows in order, or ``ScaledNumbers`` of them), fitted; None
    when a column holds a missing or an infinite value (the scaler's own fit then counts or refuses it), or
    when x has a single column (whose cells numpy sums in pairwise blocks)."""
    if n_rows < 1 or n_columns < 2:
        return None
    sums, deviations, squares = (np.empty(n_columns, dtype=np.float64) for _ in range(3))
    for j in range(n_columns):
        column = read_column(j)
        if isinstance(column, ScaledNumbers):
            rows = np.asarray(column.rows, dtype=np.int64)
            if rows.shape != (n_rows,):
                raise ValueError("column_scaler: one value per row.")
            sums[j], deviations[j], squares[j] = _explain.column_moments(
                np.ascontiguousarray(column.raw, dtype=np.float64), rows, float(column.fill), float(column.low),
                float(column.scale))
        else:
            column = np.ascontiguousarray(column, dtype=np.float64)
            if column.shape != (n_rows,):
                raise ValueError("column_scaler: one value per row.")
            sums[j], deviations[j], squares[j] = _explain.column_moments(column)
        if not np.isfinite(sums[j] + deviations[j] + squares[j]):
            return None
    # As ``_incremental_mean_and_var`` runs from no rows seen, with no missing value: every count is n_rows.
    count = np.full(n_columns, n_rows, dtype=np.int64) - np.zeros(n_columns)
    seen = np.zeros(n_columns) + count
    mean = (np.zeros(n_columns) + sums) / seen
    var = (squares - deviations ** 2 / count) / seen
    n_seen = seen[0]
    # Near-constant columns (their variance within the two-pass algorithm's error) are given scale 1.
    eps = np.finfo(np.float64).eps
    constant = var <= n_seen * eps * var + (n_seen * mean * eps) ** 2
    scale = np.sqrt(var)
    scale[constant] = 1.0
    scaler = StandardScaler(with_mean=False)
    scaler.n_features_in_ = n_columns
    scaler.n_samples_seen_ = n_seen
    scaler.mean_, scaler.var_, scaler.scale_ = mean, var, scale
    return scaler
