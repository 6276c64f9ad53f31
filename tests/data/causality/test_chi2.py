import numpy as np
import pandas as pd
import pytest
import scipy.stats

from kelvra.data.causality import chi2_test

N = 400


def reference_conditional(x, y, z):
    """The stratified test with one cross table per stratum: statistics and degrees of freedom summed."""
    qy = pd.qcut(y.ravel(), q=10, labels=False, duplicates="drop")
    if len(np.unique(qy)) < 10:
        qy = y
    qy, x = qy.ravel(), x.ravel()
    keys = [z[:, k] for k in range(z.shape[1])] if z.shape[1] > 1 else z.ravel()
    observed = pd.crosstab(keys, [x, qy])
    stat, dof = 0.0, 0
    for val in observed.index:
        idx = np.where(np.all(z == np.array(val), axis=1))[0]
        table = pd.crosstab(x[idx], qy[idx])
        if min(table.shape) > 1:
            stat += scipy.stats.chi2_contingency(table.values, correction=False)[0]
            dof += (table.shape[0] - 1) * (table.shape[1] - 1)
    return (scipy.stats.chi2.sf(stat, dof), stat) if dof > 0 else (1.0, 0.0)


@pytest.fixture(scope="module")
def data():
    g = np.random.default_rng(21)
    z1 = g.integers(0, 3, N)
    z2 = g.integers(0, 2, N)
    x = (z1 + g.integers(0, 2, N)).astype(float)  # depends on z1 only
    return {
        "x": x,
        "y_indep": g.normal(size=N),
        "y_dep": x + 0.5 * g.normal(size=N),
        "y_given_z": z1 + g.normal(size=N),  # x and y meet only through z1
        "z1": z1[:, None].astype(float),
        "z12": np.column_stack([z1, z2]).astype(float),
    }


def test_unconditional_matches_chi2_contingency_on_deciles(data):
    x, y = data["x"], data["y_dep"]
    table = pd.crosstab(x, pd.qcut(y, 10, labels=False)).values
    stat, p = scipy.stats.chi2_contingency(table)[:2]
    assert chi2_test(x, y) == (p, stat)
    assert chi2_test(x, y, np.empty((N, 0))) == (p, stat)
    assert chi2_test(pd.Series(x), pd.Series(y)) == (p, stat)
    assert chi2_test(x, y)[0] < 1e-10
    assert chi2_test(x, data["y_indep"])[0] > 0.05


def test_few_distinct_y_values_are_used_raw(data):
    x = data["x"]
    y = (data["y_dep"] > 1).astype(float)  # two values: qcut keeps < 10 bins
    stat, p = scipy.stats.chi2_contingency(pd.crosstab(x, y).values)[:2]
    assert chi2_test(x, y) == (p, stat)


@pytest.mark.parametrize("z_key", ["z1", "z12"])
@pytest.mark.parametrize("y_key", ["y_given_z", "y_dep", "y_indep"])
def test_conditional_matches_per_stratum_tables(data, z_key, y_key):
    x, y, z = data["x"], data[y_key], data[z_key]
    p, stat = chi2_test(x, y, z)
    want_p, want_stat = reference_conditional(x, y, z)
    assert stat == pytest.approx(want_stat, rel=1e-12)
    assert p == pytest.approx(want_p, rel=1e-9, abs=1e-300)


def test_conditional_with_missing_values_matches_per_stratum_tables(data):
    x, y, z = data["x"].copy(), data["y_given_z"], data["z12"].copy()
    x[:7] = np.nan
    z[10:15, 1] = np.nan
    assert chi2_test(x, y, z) == pytest.approx(reference_conditional(x, y, z), rel=1e-9)


def test_degenerate_strata_give_one_zero(data):
    x, y = data["x"], data["y_dep"]
    assert chi2_test(x, y, x[:, None]) == (1.0, 0.0)  # a single x value per stratum


def test_an_irrelevant_z_does_not_hide_a_dependence(data):
    x, y = data["x"], data["y_dep"]
    # One stratum is the unconditional test (Pearson's statistic, x has four values).
    assert chi2_test(x, y, np.full((N, 2), 3.0)) == pytest.approx(chi2_test(x, y), rel=1e-9, abs=1e-300)
    irrelevant = np.random.default_rng(5).integers(0, 4, (N, 1)).astype(float)
    assert chi2_test(x, y, irrelevant)[0] < 1e-10
    assert chi2_test(x, data["y_indep"], irrelevant)[0] > 0.05


def test_one_dimensional_z_raises_index_error(data):
    with pytest.raises(IndexError):
        chi2_test(data["x"], data["y_dep"], data["z1"].ravel())
