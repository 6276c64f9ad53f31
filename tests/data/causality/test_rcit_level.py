"""RCIT admits noise at its level on small tables, stops where the rows cannot hold a test, keeps one of copies."""

import numpy as np
import pandas as pd
import pytest

import kelvra
from kelvra.data import selection
from kelvra.data.causality import rcit as rcit_module
from kelvra.data.causality import rcit_test


def _noise_admitted(n, k, num_f, reps=40, alpha=0.05):
    """Share of pure-noise x found dependent on y given z, where y depends on z."""
    rng = np.random.default_rng(n * 100 + k)
    admitted = 0
    for seed in range(reps):
        z = rng.normal(size=(n, k))
        y = (z.sum(axis=1) / np.sqrt(k) + 0.5 * rng.normal(size=n) > 0).astype(float)
        admitted += rcit_test(rng.normal(size=n), y, z=z, num_f=num_f, seed=seed)[0] <= alpha
    return admitted / reps


@pytest.mark.parametrize("n, k, num_f", [
    (50, 1, 50),     # the few features a one-column set effectively has
    (100, 5, 50),    # a set whose features spend about half of the rows (was 0.15 at 5 %)
    (100, 15, 50),   # (was 0.43)
    (120, 3, 150),   # more features than rows: the regression is solved on the rows
])
def test_a_conditional_test_admits_noise_at_about_its_level(n, k, num_f):
    # 40 draws at 5 %: 7 or more admitted happens by chance about once in 40 runs of a calibrated test.
    assert _noise_admitted(n, k, num_f) <= 6 / 40


@pytest.mark.parametrize("n, k, num_f", [(50, 5, 50), (100, 5, 100), (60, 15, 200)])
def test_a_set_that_spends_the_rows_is_refused_rather_than_read(n, k, num_f):
    # These admitted pure noise in every draw.
    rng = np.random.default_rng(0)
    z = rng.normal(size=(n, k))
    with pytest.raises(rcit_module.TooFewRows) as refused:
        rcit_test(rng.normal(size=n), z.sum(axis=1), z=z, num_f=num_f)
    assert n - 1 - refused.value.dof < rcit_module.MIN_RESIDUAL_DOF


def _experiment(frame, target, task):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target=target, task_type=task, silent=True)
    return exp


def _sixteen_drivers(n, p=100, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(p)])
    frame["y"] = (x[:, :16].sum(axis=1) / 4 + 0.5 * rng.normal(size=n) > 0).astype(int)
    return frame


@pytest.mark.parametrize("phases", [1, 2])
def test_a_small_table_keeps_noise_at_the_level_and_says_where_a_phase_stopped(phases):
    # 63 rows (50 for training), 100 features of which 16 drive the class: two phases kept 98 (83 of 84 noise).
    exp = _experiment(_sixteen_drivers(63), "y", "classification")
    result = exp.feature_select(method="rcit", threshold=0.01, kernel_size=50, n_forward_phase=phases,
                                apply_result=False)
    kept = exp.data_api.fs["selected_features"]
    noise = [name for name in kept if int(name[1:]) >= 16]
    # 84 noise features at 1 %: about one is expected.
    assert len(noise) <= 3 and len(kept) <= 8
    assert "stopped: a test given" in result.msg and "use more rows or a smaller kernel_size" in result.msg
    assert ("Forward phase 2 stopped" in result.msg) == (phases == 2)


def _copies(n, near, seed=0):
    rng = np.random.default_rng(seed)
    d0, d1 = rng.normal(size=n), rng.normal(size=n)
    frame = pd.DataFrame({"d0": d0, "cp_d0": d0 + (1e-3 * rng.normal(size=n) if near else 0.0), "d1": d1,
                          "n0": rng.normal(size=n), "n1": rng.normal(size=n)})
    frame["y"] = 2 * d0 + 2 * np.sin(2 * d1) + rng.normal(size=n)
    return frame


def _near_copy_of_a_linear_driver(n=500, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    frame = pd.DataFrame({"a": a, "a2": a + 1e-3 * rng.normal(size=n), "b": rng.normal(size=n),
                          "c": rng.normal(size=n)})
    frame["y"] = 2 * a + frame["b"] + rng.normal(size=n)
    return frame


_EXACT_COPY = "Exact copies on the training rows are tested once, the copy is not selected: cp_d0 of d0."


@pytest.mark.parametrize("table, threshold, kept, exact", [
    (lambda: _copies(500, False), 0.01, [["d0", "d1"]], True),
    (lambda: _copies(500, True), 0.01, [["d0", "d1"], ["cp_d0", "d1"]], False),
    (lambda: _copies(5000, False), 0.01, [["d0", "d1"]], True),
    # Each copy given the other tests at about 0.74, 5e-4 apart: which one stays
    # rests on that difference, far above rounding.
    (_near_copy_of_a_linear_driver, 0.05, [["a", "b"], ["a2", "b"]], False),
], ids=["exact", "near", "exact-5000-rows", "near-linear"])
def test_of_two_copies_one_is_kept(table, threshold, kept, exact):
    exp = _experiment(table(), "y", "regression")
    result = exp.feature_select(method="rcit", threshold=threshold, apply_result=False)
    assert sorted(exp.data_api.fs["selected_features"]) in [sorted(k) for k in kept]
    assert (result.msg is not None and _EXACT_COPY in result.msg) == exact


def test_a_long_search_says_its_estimate_before_the_first_test(monkeypatch, capsys):
    exp = _experiment(_copies(200, False), "y", "regression")
    seen = []

    def first_test(*args, **kwargs):
        seen.append(capsys.readouterr().out)
        raise KeyboardInterrupt

    # The estimate grows with the candidates and the phases; past a minute it is said.
    one, two = (selection.rcit_seconds(2000, 1000, 100, k) for k in (1, 2))
    assert selection.rcit_seconds(2000, 1000, 200, 2) == pytest.approx(2 * two) and two > 10 * one
    monkeypatch.setattr(selection, "_SAY_AFTER_SECONDS", 0)
    monkeypatch.setattr(rcit_module, "rcit_test", first_test)
    with pytest.raises(KeyboardInterrupt):
        exp.dataset.feature_selection_rcit(threshold=0.01)
    assert seen and 'Info: The "rcit" search on 5 features and 160 training rows will take at least about' in seen[0]
    assert exp.data_api.fs_list == []


def test_an_empty_blanket_on_noise_returns_its_table_with_the_reason():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(200, 4)), columns=list("abcd"))
    frame["y"] = rng.normal(size=200)
    exp = _experiment(frame, "y", "regression")
    shown = exp.feature_select(method="rcit", threshold=1e-4, n_forward_phase=1, apply_result=False)
    assert shown.msg_type == "warn" and "keeps no feature, so it is not recorded" in shown.msg
    assert shown.data["RCIT Fine-Tuned"].tolist() == ["Insignificant"] * 4 and shown.figure is not None
    assert exp.data_api.fs_list == []
    assert "choose a larger threshold" in exp.feature_select(method="rcit", threshold=1e-4, n_forward_phase=1).msg


@pytest.mark.parametrize("preferred, expected", [
    (set(), {3: 1, 5: 1, 4: 0}),
    ({"d"}, {1: 3, 5: 3, 4: 0}),      # the preset's copy is the one tested
    ({"f", "e"}, {1: 5, 3: 5, 0: 4}),
])
def test_exact_copies_are_found_by_their_values(preferred, expected):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 6))
    X[:, 3] = X[:, 5] = X[:, 1]
    X[:, 4] = X[:, 0]
    X[0, 2] = X[0, 2] + 1e-12  # a near-copy of nothing is no copy
    assert selection._exact_copies(X, list("abcdef"), preferred) == expected
