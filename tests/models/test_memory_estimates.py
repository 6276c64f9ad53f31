"""Sizes a range admits run within the memory, or are refused before anything is allocated, with the estimate."""

import os
import resource
import time

import numpy as np
import pytest
from sklearn.utils._param_validation import InvalidParameterError

from kelvra.data.causality.rcit import rcit_test_bytes
from kelvra.models import _hyper_params
from kelvra.models.ebm import EBMRegressor, _bags_bytes, _distinct_values
from kelvra.models.gam import GAMClassifier, GAMRegressor, _fit_bytes, _IterationSteps


@pytest.mark.parametrize("code, estimate", [
    # 300 rows of 4 features of 200 splines: 801 coefficients.
    ("from kelvra.models.gam import GAMRegressor\nX = rng.normal(size=(300, 4)); y = X.sum(1)\n"
     "GAMRegressor(n_splines=20).fit(X, y)\n# run\nGAMRegressor(n_splines=200).fit(X, y)",
     _fit_bytes(300, 801)),
    ("from kelvra.data.causality.rcit import rcit_test\nX = rng.normal(size=(480, 5))\n"
     "rcit_test(X[:, 0], X[:, 1], z=X[:, 2:])\n# run\nrcit_test(X[:, 0], X[:, 1], z=X[:, 2:], num_f=5000)",
     rcit_test_bytes(480, 5000)),
    ("from kelvra.data.causality.rcit import rcit_test\nX = rng.normal(size=(3000, 5))\n"
     "rcit_test(X[:, 0], X[:, 1], z=X[:, 2:])\n# run\nrcit_test(X[:, 0], X[:, 1], z=X[:, 2:], num_f=1500)",
     rcit_test_bytes(3000, 1500)),
], ids=["gam", "rcit-few-rows", "rcit-few-features"])
def test_the_estimates_are_low_but_of_the_size_the_work_takes(peak_of, code, estimate):
    # Measured by the operating system, in a process of its own: no setting
    # is refused that would fit, and the ones refused are of that size.
    peak = peak_of(code)
    assert 0.6 * peak <= estimate <= 1.2 * peak, (estimate, peak)


@pytest.fixture
def small_machine(monkeypatch):
    def set_memory(n_bytes):
        monkeypatch.setattr(_hyper_params, "machine_memory", lambda: n_bytes)
    return set_memory


def _rows(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    return X, X.sum(axis=1) + rng.normal(size=n)


@pytest.mark.parametrize("model, X_shape, settings", [
    (GAMRegressor, (300, 4), {"n_splines": 1000}),
    (GAMClassifier, (300, 4), {"n_splines": 1000}),
    (GAMRegressor, (300, 4), {"n_splines": 2**31 - 1}),
    # A gene table: thousands of features, estimated before any of their terms is built.
    (GAMRegressor, (63, 2308), {"n_splines": 20}),
    (EBMRegressor, (2000, 3), {"max_interaction_bins": 10**6}),
    (EBMRegressor, (2000, 3), {"max_interaction_bins": 1001, "outer_bags": 1001}),
], ids=["gam", "gam-classifier", "gam-largest", "gam-wide", "ebm-pair-bins", "ebm-bags"])
def test_a_size_past_the_memory_is_refused_before_the_fit_with_its_estimate(small_machine, model, X_shape,
                                                                             settings):
    X, y = _rows(*X_shape)
    if model is GAMClassifier:
        y = (y > 0).astype(int)
    small_machine(200 * 2**20)
    started = time.process_time()
    with pytest.raises(InvalidParameterError, match=r"would need about [\d,]+(\.\d)? GB of memory; this "
                                                    r"machine has 0\.2 GB\.$") as refused:
        model(**settings).fit(X, y)
    # Nothing was fitted: the refusal comes at once.
    assert time.process_time() - started < 5
    for name, value in settings.items():
        assert f"{name}={value}" in str(refused.value)
    assert f"{X_shape[0]:,} rows" in str(refused.value)


def test_the_default_sizes_fit_on_that_small_machine(small_machine):
    small_machine(200 * 2**20)
    X, y = _rows(300, 4)
    assert np.isfinite(GAMRegressor().fit(X, y).predict(X)).all()
    assert _bags_bytes(EBMRegressor(), _rows(2000, 3)[0]) < 50 * 2**20


def test_the_pair_tables_are_counted_with_the_bins_the_columns_can_fill():
    # A column of 10 values has 10 bins whatever max_interaction_bins allows.
    X = np.column_stack([np.arange(400) % 10, np.arange(400) % 7, np.arange(400.0)])
    X[::50, 1] = np.nan
    assert _distinct_values(X).tolist() == [10, 8, 400]
    assert _distinct_values(X).tolist() == [len(set(X[:, j][~np.isnan(X[:, j])])) + np.isnan(X[:, j]).any()
                                           for j in range(3)]
    def pairs_bytes(**settings):
        return _bags_bytes(EBMRegressor(**settings), X) - _bags_bytes(EBMRegressor(**{**settings, "interactions": 0}), X)

    # The one pair counted is the two columns with the fewest bins (12 x 10 cells), in each of 8 bags.
    assert pairs_bytes(interactions=1, max_interaction_bins=10**6) == 16 * 8 * 12 * 10
    assert pairs_bytes(interactions=1, max_interaction_bins=5) == 16 * 8 * 7 * 7
    # A share of the 3 pairs, or the pairs listed; as many bags as asked.
    assert pairs_bytes(interactions=0.7, max_interaction_bins=5) == 2 * 16 * 8 * 7 * 7
    assert pairs_bytes(interactions=[(0, 2)], max_interaction_bins=5, outer_bags=3) == 16 * 3 * 7 * 7


@pytest.mark.parametrize("rows, coefficients, shown", [(300, 401, False), (300, 1601, False), (300, 4001, True),
                                                      (2000, 2001, True)])
def test_a_long_gam_fit_shows_its_bar(monkeypatch, rows, coefficients, shown):
    # The decomposition of the stacked factors costs coefficients³ beside rows x coefficients²:
    # 1,000 splines of 4 features on 300 rows take a minute and a half, 400 six seconds.
    monkeypatch.setattr("kelvra.models.gam.Progress", lambda total, label: ("bar", total, label))
    steps = _IterationSteps.for_long_fit(rows, coefficients, 100, 2)
    assert (steps is not None) == shown


def test_machine_memory_takes_the_smallest_limit(monkeypatch, tmp_path):
    limit = tmp_path / "memory.max"
    limit.write_text("1073741824\n")
    unlimited = tmp_path / "v1"
    unlimited.write_text("9223372036854771712\n")
    monkeypatch.setattr(_hyper_params, "_CGROUP_LIMITS", (str(unlimited), str(tmp_path / "absent")))
    physical = _hyper_params.machine_memory()
    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    machine = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    assert physical == (machine if soft == resource.RLIM_INFINITY else min(machine, soft))
    monkeypatch.setattr(_hyper_params, "_CGROUP_LIMITS", (str(limit), str(unlimited)))
    assert _hyper_params.machine_memory() == min(physical, 2**30)
    limit.write_text("max\n")
    assert _hyper_params.machine_memory() == physical
