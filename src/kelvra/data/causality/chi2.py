"""Pearson chi-squared test of independence, optionally stratified.

`chi2_test` tests whether x is independent of a numeric y, outright or given
conditioning variables z. y is cut into deciles (or used as it is when ties
leave fewer than ten bins); x and z are categories as they are.
"""

import scipy
import scipy.stats  # noqa: F401  (binds scipy.stats, reached through the package below)
import numpy as np
import pandas as pd


def _stratified_dof(z, x, qy):
    """Degrees of freedom of the stratified test.

    The sum over the strata (the distinct rows of z) of (number of distinct x
    values - 1) * (number of distinct qy values - 1), counted over the rows of
    the stratum. One grouped count replaces a cross-table per stratum. Rows
    holding a missing value are left out, as the cross tables leave them out.
    """
    frame = pd.DataFrame({k: z[:, k] for k in range(z.shape[1])})
    frame["x"] = x
    frame["qy"] = qy
    frame = frame.dropna()
    counts = frame.groupby(list(range(z.shape[1])), sort=False)[["x", "qy"]].nunique()
    return int(((counts["x"] - 1) * (counts["qy"] - 1)).sum())


def chi2_test(x, y, z=None):
    """Chi-squared test of x against the deciles of y: returns (p_value, statistic).

    ``x`` and ``y`` are 1-D arrays or Series (flattened). ``z`` is None or a 2-D numpy
    array whose distinct rows are the strata; with at least one column the
    statistic is that of the table strata x (x, y-decile) pairs and the degrees
    of freedom sum the per-stratum tables' degrees of freedom. When every
    stratum holds a single x value or a single decile the result is (1.0, 0.0).
    """
    # np.ravel rather than the .ravel() method, which pandas 3 Series lack.
    y = np.ravel(y)
    qy = pd.qcut(y, q=10, labels=False, duplicates="drop")
    if len(np.unique(qy)) < 10:
        qy = y
    qy = np.ravel(qy)
    x = np.ravel(x)

    if z is None or not z.shape[1] > 0:
        table = pd.crosstab(x, qy).values
        statistics, p_value = scipy.stats.chi2_contingency(table)[:2]
        return p_value, statistics

    if z.shape[1] > 1:
        strata = [z[:, k].ravel() for k in range(z.shape[1])]
    else:
        strata = z.ravel()
    observed = pd.crosstab(strata, [x, qy])
    statistics = scipy.stats.chi2_contingency(observed)[0]
    dof = _stratified_dof(z, x, qy)
    if dof > 0:
        p_value = scipy.stats.chi2.sf(statistics, dof)
    else:
        p_value = 1.0
        statistics = 0.0
    return p_value, statistics


__all__ = ["chi2_test"]
