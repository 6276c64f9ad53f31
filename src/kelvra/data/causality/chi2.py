"""Pearson chi-squared test of independence, optionally stratified.

`chi2_test` tests whether x is independent of a numeric y, outright or given
conditioning variables z. y is cut into deciles (or used as it is when ties
leave fewer than ten bins); x and z are categories as they are.
"""

import scipy
import scipy.stats  # noqa: F401  (binds scipy.stats, reached through the package below)
import numpy as np
import pandas as pd


def _stratified_statistic(z, x, qy):
    """(statistic, dof) of the stratified test: Pearson's statistic and degrees of freedom summed over the strata.

    The strata are the distinct rows of z. Each stratum contributes the Pearson
    statistic of its own x-by-qy table (no continuity correction) and
    (distinct x - 1) * (distinct qy - 1) degrees of freedom; a stratum with a
    single x value or a single qy value contributes nothing. Rows holding a
    missing value are left out, as cross tables leave them out.

    Over the observed cells of a table, sum((O - E)^2 / E) = sum(O^2 / E) - n
    (the empty cells contribute their E, which the identity accounts for), so
    grouped counts give every stratum's statistic without a table per stratum.
    """
    strata = [f"z{k}" for k in range(z.shape[1])]
    frame = pd.DataFrame({name: z[:, k] for k, name in enumerate(strata)})
    frame["x"] = x
    frame["qy"] = qy
    frame = frame.dropna()
    if frame.empty:
        return 0.0, 0
    stratum = frame.groupby(strata, sort=False).ngroup().to_numpy()
    frame = pd.DataFrame({"s": stratum, "x": frame["x"].to_numpy(), "qy": frame["qy"].to_numpy()})
    cells = frame.groupby(["s", "x", "qy"], sort=False).size().rename("o").reset_index()
    rows = frame.groupby(["s", "x"], sort=False).size().rename("r")
    cols = frame.groupby(["s", "qy"], sort=False).size().rename("c")
    size = frame.groupby("s", sort=False).size()
    cells = cells.join(rows, on=["s", "x"]).join(cols, on=["s", "qy"])
    n = size.reindex(cells["s"]).to_numpy(dtype=float)
    o, r, c = (cells[k].to_numpy(dtype=float) for k in ("o", "r", "c"))
    per_stratum = pd.Series(o * o * n / (r * c)).groupby(cells["s"].to_numpy()).sum() - size
    levels = frame.groupby("s", sort=False)[["x", "qy"]].nunique()
    dof = (levels["x"] - 1) * (levels["qy"] - 1)
    informative = dof > 0
    return float(per_stratum[informative.index[informative]].sum()), int(dof.sum())


def chi2_test(x, y, z=None):
    """Chi-squared test of x against the deciles of y: returns (p_value, statistic).

    ``x`` and ``y`` are 1-D arrays or Series (flattened). ``z`` is None or a 2-D numpy
    array whose distinct rows are the strata; with at least one column the test
    is conditional: within each stratum x is tested against the y-deciles, and
    the statistics and degrees of freedom of the strata are summed (a strong
    x-y dependence inside the strata is not hidden by an irrelevant z). When
    every stratum holds a single x value or a single decile the result is
    (1.0, 0.0).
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

    statistics, dof = _stratified_statistic(z, x, qy)
    if dof > 0:
        p_value = scipy.stats.chi2.sf(statistics, dof)
    else:
        p_value = 1.0
        statistics = 0.0
    return p_value, statistics


__all__ = ["chi2_test"]
