"""The record contract of the dataset's four feature-selection methods."""

import sys
import types

import numpy as np
import pandas as pd
import pytest
from scipy.stats import spearmanr

from kelvra.data.base import DataSet
from kelvra.data.causality.rcit import rcit_test_bytes
from hypothesis import given, settings, strategies as st

from kelvra.data.selection import (select_by_correlation, select_by_distance_correlation, select_by_pfi,
                                  weighted_correlation)
from kelvra.exceptions import KelvraError

COMMON_KEYS = {"method", "threshold", "preset", "feature_names", "selected_features"}


@pytest.fixture
def prepared(friedman200):
    frame = friedman200.copy()
    frame["noise"] = np.random.default_rng(6).normal(size=len(frame))
    frame["constant"] = 1.0
    ds = DataSet(data=frame)
    ds.data_prepare(target_name="target", task_type="regression", random_state=0)
    return ds


def _training(ds):
    names, X, y, w = ds._selection_data()
    return names, X, y, w


def test_pfi_record(prepared):
    record = prepared.feature_selection_pfi()
    assert COMMON_KEYS | {"importance", "cal_method", "cut_point"} <= set(record)
    assert record["method"] == "pfi" and record["cal_method"] == "accumulated"
    assert record["threshold"] == 0.99
    assert sorted(record["feature_names"]) == sorted(prepared.feature_names_user_select)
    importance = np.array(record["importance"])
    assert np.all(np.diff(importance) >= 0) and importance.sum() == pytest.approx(1)
    k = record["cut_point"]
    assert record["selected_features"] == record["feature_names"][::-1][:k]
    assert importance[::-1][:k].sum() >= 0.99 - 1e-9 > importance[::-1][:k - 1].sum()
    assert {"X0", "X1", "X3"} <= set(record["selected_features"])
    assert "constant" not in record["selected_features"]
    half = prepared.feature_selection_pfi(0.5)
    assert half["cut_point"] < k


def test_correlation_records(prepared):
    names, X, y, _ = _training(prepared)
    pearson = prepared.feature_selection_corr(0.2)
    assert pearson["method"] == "cor" and pearson["cal_method"] == "absolute"
    assert pearson["algorithm"] == "pearson" and pearson["feature_names"] == names
    expected = [np.corrcoef(X[:, j], y)[0, 1] if X[:, j].std() > 0 else 0.0
                for j in range(len(names))]
    assert np.allclose(pearson["importance"], expected)
    assert pearson["selected_features"] == [n for n, r in zip(names, expected) if abs(r) >= 0.2]
    spearman = prepared.feature_selection_corr(algorithm="spearman")
    assert spearman["threshold"] == 0.1
    assert spearman["importance"][0] == pytest.approx(spearmanr(X[:, 0], y).statistic)
    with pytest.raises(KelvraError, match="corr_algorithm"):
        prepared.feature_selection_corr(algorithm="kendall")


def test_weighted_correlation_zero_weights_drop_rows(rng):
    X, y = rng.normal(size=(50, 3)), rng.normal(size=50)
    w = np.where(np.arange(50) < 30, rng.uniform(0.5, 2, 50), 0.0)
    assert np.allclose(weighted_correlation(X, y, w), weighted_correlation(X[:30], y[:30], w[:30]))


def _eta(levels, y):
    frame = pd.DataFrame({"cat": levels, "y": y})
    groups = frame.groupby("cat")["y"]
    between = (groups.count() * (groups.mean() - frame["y"].mean()) ** 2).sum()
    return np.sqrt(between / ((frame["y"] - frame["y"].mean()) ** 2).sum())


@settings(max_examples=40, deadline=None)
@given(st.integers(0, 10_000), st.sampled_from([1.0, 1e-6, 3.7e5]))
def test_spearman_counts_a_row_as_often_as_its_weight(seed, unit):
    # Integer weights (0 among them) count a row that many times: the recount repeats the rows, ties and all.
    rng = np.random.default_rng(seed)
    n = 80
    X = np.column_stack([rng.integers(0, 6, n) / 5, rng.normal(size=n), rng.integers(0, 3, n)]).astype(float)
    y = np.round(X[:, 0] - X[:, 1] + X[:, 2] + rng.normal(size=n), 1)
    w = rng.integers(0, 4, n).astype(float)
    w[:2] = [1.0, 2.0]
    repeat = w.astype(int)
    Xr, yr = np.repeat(X, repeat, axis=0), np.repeat(y, repeat)
    if np.ptp(yr) == 0 or min(np.ptp(Xr[:, 0]), np.ptp(Xr[:, 1])) == 0 or np.unique(Xr[:, 2]).size < 2:
        return
    record = select_by_correlation(["a", "b", "c"], X, y, w * unit, 0.1, "spearman",
                                   categorical=[False, False, True])
    want = [spearmanr(Xr[:, 0], yr).statistic, spearmanr(Xr[:, 1], yr).statistic,
            _eta(Xr[:, 2], pd.Series(yr).rank().to_numpy())]
    np.testing.assert_allclose(record["importance"], want, rtol=1e-9, atol=1e-12)


@settings(max_examples=40, deadline=None)
@given(st.integers(0, 10_000), st.sampled_from([0.7, 1 / 3, -2.9]), st.sampled_from([1.0, 1e-6, 3.7e5]),
       st.sampled_from(["pearson", "spearman"]))
def test_a_value_constant_on_the_rows_that_count_correlates_with_nothing(seed, value, unit, algorithm):
    # The target is one value on every row of positive weight; the rows of weight 0 hold others, and
    # the weights are no round numbers. No feature can be correlated with it (nor a feature constant
    # on those rows with anything): every score is 0, none is rounding taken for a perfect fit.
    rng = np.random.default_rng(seed)
    n = 60
    w = rng.uniform(0.3, 3.0, n) * unit
    w[rng.permutation(n)[:15]] = 0.0
    counted = w > 0
    X = np.column_stack([rng.normal(size=n), rng.integers(0, 3, n), np.where(counted, value, rng.normal(size=n)),
                         rng.integers(0, 4, n)]).astype(float)
    X[~counted, 3] = 9.0  # a category with a level only the rows of weight 0 hold
    flags = [False, True, False, True]
    constant_y = np.where(counted, value, rng.normal(size=n))
    record = select_by_correlation(["a", "b", "c", "d"], X, constant_y, w, 0.1, algorithm, categorical=flags)
    assert record["importance"] == [0.0] * 4 and record["selected_features"] == []
    # A varying target: the column constant on the counted rows still scores 0.
    varying_y = X[:, 0] + X[:, 1] + rng.normal(size=n)
    assert select_by_correlation(["a", "b", "c", "d"], X, varying_y, w, 0.1, algorithm,
                                 categorical=flags)["importance"][2] == 0.0


@settings(max_examples=40, deadline=None)
@given(st.integers(0, 10_000), st.sampled_from([3.0, -0.37, 1e-5, 2e6]), st.sampled_from([None, 1.0, 1e-6, 3.7e5]))
def test_a_perfect_fit_meets_the_largest_threshold(seed, scale, unit):
    # A feature that is a line of the target correlates at 1 (Pearson, Spearman, distance correlation), and
    # a category whose levels fix the target at eta 1: the threshold 1 keeps them, whatever the rounding.
    rng = np.random.default_rng(seed)
    n = 50
    y = rng.normal(size=n)
    w = None if unit is None else np.where(rng.random(n) < 0.2, 0.0, rng.uniform(0.5, 2.0, n)) * unit
    if w is not None:
        w[:2] = unit
    levels = rng.integers(0, 3, n).astype(float)
    X = np.column_stack([scale * y + 7.0, np.exp(y), levels])
    by_level = np.array([0.1, 0.7, 0.3])[levels.astype(int)]
    for algorithm in ("pearson", "spearman"):
        record = select_by_correlation(["line", "curve", "level"], X[:, :2], y, w, 1.0, algorithm)
        assert record["selected_features"] == (["line", "curve"] if algorithm == "spearman" else ["line"])
        eta = select_by_correlation(["level"], X[:, 2:], by_level, w, 1.0, algorithm, categorical=[True])
        assert eta["selected_features"] == ["level"]
    assert select_by_distance_correlation(["line"], X[:, :1], y, 1.0, sample_weight=w)["selected_features"] == ["line"]


@pytest.mark.parametrize("threshold", [-0.1, 1.5, np.nan, True])
def test_refused_thresholds(prepared, threshold):
    with pytest.raises(KelvraError, match="threshold"):
        prepared.feature_selection_corr(threshold)


def _dcor_reference(x, y, weights=None):
    """Plain n x n distance correlation with weighted means (small inputs only)."""
    p = np.full(len(x), 1.0 / len(x)) if weights is None else np.asarray(weights) / np.sum(weights)

    def centred(v):
        d = np.abs(v[:, None] - v[None, :])
        row = d @ p
        return d - row[None, :] - row[:, None] + p @ d @ p

    def mean(m):
        return p @ m @ p

    a, b = centred(x), centred(y)
    dvar = mean(a * a) * mean(b * b)
    return 0.0 if dvar <= 0 else float(np.sqrt(max(mean(a * b), 0.0) / np.sqrt(dvar)))


def test_distance_correlation_record(prepared, monkeypatch):
    module = types.ModuleType("kelvra.data.dcor")
    module.distance_correlation = _dcor_reference
    monkeypatch.setitem(sys.modules, "kelvra.data.dcor", module)
    names, X, y, _ = _training(prepared)
    record = prepared.feature_selection_distcorr(0.2)
    assert record["method"] == "dcor" and record["cal_method"] == "absolute"
    expected = [_dcor_reference(X[:, j], y) for j in range(len(names))]
    assert np.allclose(record["importance"], expected)
    assert record["selected_features"] == [n for n, v in zip(names, expected) if v >= 0.2]
    assert record["importance"][names.index("constant")] == 0


def test_distance_correlation_engine_agrees_with_the_reference(prepared):
    pytest.importorskip("kelvra.data.dcor")
    names, X, y, _ = _training(prepared)
    record = prepared.feature_selection_distcorr()
    expected = [_dcor_reference(X[:, j], y) for j in range(len(names))]
    assert np.allclose(record["importance"], expected, atol=1e-9)


def test_distance_correlation_is_weighted(friedman200):
    # Rows of weight 0 must not sway the selection, as with "pfi" and "cor".
    frame = friedman200.copy()
    frame["w"] = np.where(np.arange(len(frame)) % 2 == 0, 1.0, 0.0)
    frame.loc[frame["w"] == 0, "X0"] = frame.loc[frame["w"] == 0, "target"] * 10
    ds = DataSet(data=frame)
    ds.data_prepare(target_name="target", sample_weight_name="w", task_type="regression", random_state=0)
    names, X, y, w = _training(ds)
    record = ds.feature_selection_distcorr()
    keep = w > 0
    expected = [_dcor_reference(X[keep, j], y[keep]) for j in range(len(names))]
    assert np.allclose(record["importance"], expected, atol=1e-9)


def test_training_rows_that_all_weigh_zero_are_refused_by_every_method(friedman200):
    frame = friedman200.copy()
    frame["w"] = 1.0
    ds = DataSet(data=frame)
    ds.data_prepare(target_name="target", sample_weight_name="w", task_type="regression", random_state=0)
    frame.loc[frame.index[ds.train_idx], "w"] = 0.0
    ds = DataSet(data=frame)
    ds.data_prepare(target_name="target", sample_weight_name="w", task_type="regression", random_state=0)
    for select in (ds.feature_selection_corr, ds.feature_selection_distcorr, ds.feature_selection_pfi,
                   ds.feature_selection_rcit):
        with pytest.raises(KelvraError, match="^The training rows all weigh 0: there is nothing to select"):
            select()


def test_rcit_leaves_out_the_rows_of_weight_zero():
    # On the rows of weight 0 alone, x0 is the target's copy; on the others the target is x1 and noise.
    gen = np.random.default_rng(7)
    frame = pd.DataFrame({"x0": gen.normal(size=300), "x1": gen.normal(size=300),
                          "w": np.where(np.arange(300) % 3 == 0, 0.0, 1.0)})
    frame["y"] = frame["x1"] + 0.3 * gen.normal(size=300)
    zero = frame["w"] == 0
    frame.loc[zero, "y"] = gen.normal(size=zero.sum())
    frame.loc[zero, "x0"] = 3 * frame.loc[zero, "y"]
    ds = DataSet(data=frame)
    ds.data_prepare(target_name="y", sample_weight_name="w", task_type="regression", random_state=0)
    record = ds.feature_selection_rcit(threshold=1e-3)
    assert record["selected_features"] == ["x1"]
    assert record["logs"][0]["p_value"][0] > 0.05


def _fake_rcit(monkeypatch, relevant):
    """A stand-in test: a relevant feature is dependent unless z already holds one."""
    calls = []

    def rcit_test(x, y, z=None, num_f=100, num_f2=5, n_subsamples=100, seed=0):
        calls.append((np.asarray(x).copy(), None if z is None else np.asarray(z).shape[1], num_f))
        return (0.0, 5.0) if x.tobytes() in relevant else (0.6, 0.1)

    module = types.ModuleType("kelvra.data.causality.rcit")
    module.rcit_test = rcit_test
    module.rcit_test_bytes = rcit_test_bytes
    monkeypatch.setitem(sys.modules, "kelvra.data.causality.rcit", module)
    return calls


def test_rcit_record_and_logs(prepared, monkeypatch):
    names, X, y, _ = _training(prepared)
    relevant = {X[:, names.index(n)].tobytes() for n in ("X0", "X3")}
    calls = _fake_rcit(monkeypatch, relevant)
    record = prepared.feature_selection_rcit(threshold=0.01, pre_mbset=["X4"], rcit_numf=50,
                                             rcit_k=3)
    assert record["method"] == "rcit" and record["preset"] == ["X4"]
    assert record["feature_names"] == names and record["threshold"] == 0.01
    # X4 starts in the blanket; X0 and X3 join; the shrinking drops X4.
    assert record["selected_features"] == ["X0", "X3"]
    logs = record["logs"]
    for log in logs:
        assert len(log["p_value"]) == len(names)
        assert all(0 <= i < len(names) for i in log["mbset"])
    # Two forward phases (the second adds nothing) test only the features outside the blanket;
    # the shrinking passes only its members, one member fewer each; the last entry tests nothing.
    forward, shrinking, final = logs[:2], logs[2:-1], logs[-1]
    for log in forward:
        tested = np.flatnonzero(~np.isnan(log["p_value"])).tolist()
        assert tested == [j for j in range(len(names)) if j not in log["mbset"]]
    assert [sorted(names[i] for i in log["mbset"]) for log in shrinking] == [["X0", "X3", "X4"], ["X0", "X3"]]
    for log in shrinking:
        assert np.flatnonzero(~np.isnan(log["p_value"])).tolist() == sorted(log["mbset"])
    assert logs[0]["mbset"] == [names.index("X4")]
    assert [names[i] for i in final["mbset"]] == ["X0", "X3"] and np.all(np.isnan(final["p_value"]))
    assert all(num_f == 50 for _, _, num_f in calls)


def _copies_rcit(monkeypatch, columns, drivers):
    """A stand-in test on columns known by their bytes: a driver is dependent unless z holds another
    driver, and a column's p-value (when independent) is its own, to order the shrinking."""
    def rcit_test(x, y, z=None, num_f=100, num_f2=5, n_subsamples=100, seed=0):
        name = columns[np.asarray(x).tobytes()]
        held = set() if z is None else {columns[np.ascontiguousarray(z[:, k]).tobytes()] for k in range(z.shape[1])}
        if name in drivers and not (held & (set(drivers) - {name})):
            return 0.0, 9.0
        return drivers.get(name, 0.5), 0.1

    module = types.ModuleType("kelvra.data.causality.rcit")
    module.rcit_test = rcit_test
    module.rcit_test_bytes = rcit_test_bytes
    monkeypatch.setitem(sys.modules, "kelvra.data.causality.rcit", module)


@pytest.mark.parametrize("drivers, kept", [
    # Two copies: the one less dependent given the other (the larger p-value) goes, one stays.
    ({"X0": 0.3, "X1": 0.2}, ["X1"]),
    ({"X0": 0.2, "X1": 0.3}, ["X0"]),
    # Three copies: dropped one at a time until one is left.
    ({"X0": 0.4, "X1": 0.2, "X3": 0.3}, ["X1"]),
    # p-values equal but for the rounding of the machine's numeric kernels, either way: the one that
    # joined last goes, on every machine.
    ({"X0": 0.2 + 3e-14, "X1": 0.2}, ["X0"]),
    ({"X0": 0.2, "X1": 0.2 + 3e-14}, ["X0"]),
])
def test_rcit_shrinking_keeps_one_of_the_near_copies(prepared, monkeypatch, drivers, kept):
    names, X, _, _ = _training(prepared)
    _copies_rcit(monkeypatch, {X[:, j].tobytes(): name for j, name in enumerate(names)}, drivers)
    record = prepared.feature_selection_rcit(threshold=0.01, pre_mbset=list(drivers), rcit_k=1)
    assert record["selected_features"] == kept
    # Each shrinking pass drops one member: the blanket goes down one at a time.
    sizes = [len(log["mbset"]) for log in record["logs"][1:]]
    assert sizes == list(range(len(drivers), 0, -1)) + [1]


def _near_copies(n=162, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 3] = x[:, 0] + 0.01 * rng.normal(size=n)
    frame = pd.DataFrame(x, columns=["x0", "x1", "x2", "x3"])
    frame["y"] = 3 * x[:, 0] + rng.normal(size=n)
    return frame


def _chain(n=162, seed=0):
    # a -> b -> y: given b, a tells nothing of y; c is noise.
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = a + 0.5 * rng.normal(size=n)
    return pd.DataFrame({"a": a, "b": b, "c": rng.normal(size=n), "y": 2 * b + 0.5 * rng.normal(size=n)})


def _macrodata():
    sm = pytest.importorskip("statsmodels.api")
    # The date columns and realgdp, the sum that holds realinv itself, left out.
    return sm.datasets.macrodata.load_pandas().data.drop(columns=["year", "quarter", "realgdp"])


def _wine():
    from sklearn.datasets import load_wine

    frame = load_wine(as_frame=True).frame
    frame["target"] = (frame["target"] == 0).astype(int)
    return frame


@pytest.mark.parametrize("table, target, task, thresholds, check", [
    (_near_copies, "y", "regression", [None, 1e-3], lambda kept: kept in (["x0"], ["x3"])),
    (_chain, "y", "regression", [None, 1e-3], lambda kept: kept == ["b"]),
    # Every macro series trends with investment, and which ones a search keeps
    # depends on tests near each threshold: what it guarantees is checked below.
    (_macrodata, "realinv", "regression", [None, 1e-3, 0.01, 0.05], lambda kept: len(kept) > 0),
    (_wine, "target", "classification", [None, 1e-3, 0.05], lambda kept: len(kept) > 0),
], ids=["near-copies", "chain", "macrodata", "wine"])
def test_rcit_on_built_and_real_tables(table, target, task, thresholds, check):
    pytest.importorskip("kelvra.data.causality.rcit")
    from kelvra.data.causality.rcit import rcit_test

    ds = DataSet(data=table())
    ds.data_prepare(target_name=target, task_type=task, random_state=0)
    names, X, y, _ = _training(ds)
    for threshold in thresholds:
        record = ds.feature_selection_rcit(threshold=threshold)
        kept = record["selected_features"]
        assert check(kept), (threshold, kept)
        # The shrinking stops when every member left is dependent on the target given the others.
        members = [names.index(name) for name in kept]
        for j in members:
            others = [m for m in members if m != j]
            p_value = rcit_test(X[:, j], y, z=X[:, others] if others else None, seed=ds.random_state)[0]
            assert p_value <= record["threshold"], (threshold, names[j], p_value)


def test_rcit_always_logs_an_iteration(prepared, monkeypatch):
    _fake_rcit(monkeypatch, set())
    record = prepared.feature_selection_rcit()
    assert record["threshold"] == 1e-6 and record["preset"] == []
    assert record["selected_features"] == [] and len(record["logs"]) >= 1


@pytest.mark.parametrize("kwargs, message", [
    (dict(pre_mbset=["target"]), "preset"),
    (dict(rcit_numf=0), "kernel_size"),
    (dict(rcit_k=1.5), "n_forward_phase"),
])
def test_rcit_refused_arguments(prepared, kwargs, message):
    with pytest.raises(KelvraError, match=message):
        prepared.feature_selection_rcit(**kwargs)


def test_rcit_with_the_real_test(prepared):
    pytest.importorskip("kelvra.data.causality.rcit")
    # At 1 % on 160 rows every driver of the Friedman target is kept, and neither the noise nor the constant.
    record = prepared.feature_selection_rcit(threshold=0.01, rcit_k=2)
    assert sorted(record["selected_features"]) == ["X0", "X1", "X2", "X3", "X4"]
    assert record["notes"] == []


def test_rcit_past_the_memory_is_refused_with_the_estimate_before_a_test_runs(prepared, monkeypatch):
    calls = _fake_rcit(monkeypatch, set())
    rows = _training(prepared)[1].shape[0]
    # 4 feature matrices of rows x 10,000 and 4 squares of the rows, in bytes.
    needed = 8 * (4 * rows * 10_000 + 4 * rows ** 2)
    monkeypatch.setattr("kelvra.models._hyper_params.machine_memory", lambda: needed - 1)
    with pytest.raises(KelvraError, match=rf'^"rcit" with kernel_size=10,000 on {rows:,} training rows would '
                                          r"need about \d+\.\d GB of memory; this machine has \d+\.\d GB\.$"):
        prepared.feature_selection_rcit(rcit_numf=10_000)
    assert calls == []
    monkeypatch.setattr("kelvra.models._hyper_params.machine_memory", lambda: needed)
    prepared.feature_selection_rcit(rcit_numf=10_000)
    assert calls


def test_rcit_past_the_free_memory_is_refused_in_words(prepared, monkeypatch):
    calls = _fake_rcit(monkeypatch, set())
    rows = _training(prepared)[1].shape[0]
    needed = rcit_test_bytes(rows, 10_000)
    # The machine could hold it, but not what is free now (taken by this session, other programs or a cap).
    monkeypatch.setattr("kelvra.data.selection.available_memory", lambda: needed // 4)
    with pytest.raises(KelvraError, match=rf'^"rcit" with kernel_size=10,000 on {rows:,} training rows would need '
                                          r"about \d+ MB of memory; \d+ MB is free\.$"):
        prepared.feature_selection_rcit(rcit_numf=10_000)
    assert calls == []
    # A MemoryError on the way (an estimate that fell short) gets the same words, not a traceback.
    monkeypatch.setattr("kelvra.data.selection.available_memory", lambda: None)

    def short_of_memory(*args, **kwargs):
        raise MemoryError("Unable to allocate 76.3 MiB")

    sys.modules["kelvra.data.causality.rcit"].rcit_test = short_of_memory
    with pytest.raises(KelvraError, match=rf'^"rcit" with kernel_size=10,000 on {rows:,} training rows would need '
                                          r"about \d+ MB of memory, which this session could not get\.$"):
        prepared.feature_selection_rcit(rcit_numf=10_000)


def _pairwise_dcor(distance_x, distance_y, weights):
    """Distance correlation of two n x n distance tables with weighted means (small inputs only)."""
    p = np.asarray(weights, dtype=float) / np.sum(weights)

    def centred(d):
        row = d @ p
        return d - row[None, :] - row[:, None] + p @ d @ p

    a, b = centred(distance_x), centred(distance_y)
    return float(np.sqrt(max(p @ (a * b) @ p, 0.0) / np.sqrt((p @ (a * a) @ p) * (p @ (b * b) @ p))))


# Survey weights in the billions, tiny shares, frequency weights of 1e12, and the float limits, where squares
# of weighted sums underflow (1e-300) or sums of weights overflow (1e306).
FAR_UNITS = [1.0, 1e9, 1e-9, 1e12, 2.0 ** -1000, 1e-300, 1e300, 1e306]


@pytest.mark.parametrize("unit", FAR_UNITS)
def test_correlations_do_not_depend_on_the_weights_unit(unit):
    rng = np.random.default_rng(11)
    n = 60
    X = np.column_stack([rng.normal(size=n), rng.normal(size=n), rng.integers(0, 3, n)]).astype(float)
    y = X[:, 0] - 0.5 * X[:, 1] + X[:, 2] + rng.normal(size=n)
    w = rng.integers(0, 4, n).astype(float)
    repeat = w.astype(int)
    Xr, yr = np.repeat(X, repeat, axis=0), np.repeat(y, repeat)
    flags = [False, False, True]
    pearson = select_by_correlation(["a", "b", "c"], X, y, w * unit, 0.1, "pearson", categorical=flags)
    want = [np.corrcoef(Xr[:, 0], yr)[0, 1], np.corrcoef(Xr[:, 1], yr)[0, 1], _eta(Xr[:, 2], yr)]
    np.testing.assert_allclose(pearson["importance"], want, rtol=1e-9)
    distance = select_by_distance_correlation(["a", "b", "c"], X, y, 0.1, sample_weight=w * unit, categorical=flags)
    dy = np.abs(y[:, None] - y[None, :])
    want = [_pairwise_dcor(np.abs(X[:, j, None] - X[None, :, j]), dy, w) for j in (0, 1)]
    want.append(_pairwise_dcor((X[:, 2, None] != X[None, :, 2]).astype(float), dy, w))
    np.testing.assert_allclose(distance["importance"], want, rtol=1e-7)
    assert distance["selected_features"] == [name for name, v in zip("abc", want) if v >= 0.1]


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_pfi_does_not_depend_on_the_weights_unit(task):
    rng = np.random.default_rng(12)
    n = 300
    X = rng.normal(size=(n, 3))
    signal = X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.5, size=n)
    y = (signal > 0).astype(int) if task == "classification" else signal
    w = rng.integers(0, 4, n).astype(float)
    base = select_by_pfi(["a", "b", "c"], X, y, w, 0.99, task, 0, n_repeats=2)
    for unit in FAR_UNITS[1:]:
        record = select_by_pfi(["a", "b", "c"], X, y, w * unit, 0.99, task, 0, n_repeats=2)
        assert record["selected_features"] == base["selected_features"], unit
        np.testing.assert_allclose(record["importance"], base["importance"], rtol=0, atol=1e-9, err_msg=str(unit))
    # Weights of 1e-300 beside weights near 1 are 0 in the boosted model's single precision: as weights of 0.
    tiny = (w > 0) & (rng.uniform(size=n) < 0.3)
    mixed = select_by_pfi(["a", "b", "c"], X, y, np.where(tiny, w * 1e-300, w), 0.99, task, 0, n_repeats=2)
    zeroed = select_by_pfi(["a", "b", "c"], X, y, np.where(tiny, 0.0, w), 0.99, task, 0, n_repeats=2)
    assert mixed == zeroed


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_pfi_does_not_read_the_values_of_rows_of_weight_zero(task):
    # A permutation must not lend a row of weight 0's value to a row that counts.
    rng = np.random.default_rng(12)
    X = rng.normal(size=(200, 3))
    signal = X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.5, size=200)
    y = (signal > 0).astype(int) if task == "classification" else signal
    w = np.where(np.arange(200) % 4 == 0, 0.0, 1.0)
    moved = X.copy()
    moved[w == 0, 1] = 50.0
    base = select_by_pfi(["a", "b", "c"], X, y, w, 0.99, task, 0, n_repeats=2)
    assert select_by_pfi(["a", "b", "c"], moved, y, w, 0.99, task, 0, n_repeats=2) == base


@settings(max_examples=12, deadline=None)
@given(st.integers(0, 10_000), st.integers(-30, 13))
def test_pfi_of_a_regression_target_in_small_units_selects_as_in_its_own(seed, exponent):
    # A target in small units gave boosting no split worth its gain floor: every feature, a constant one
    # too, got an equal share and was selected. Permuting a constant column changes no prediction. A unit
    # of a power of two scales every sum of the fit exactly: the same shares to the bit.
    rng = np.random.default_rng(seed)
    n = 120
    X = np.column_stack([rng.normal(size=n), np.ones(n), rng.normal(size=n)])
    y = 3 * X[:, 0] + rng.normal(size=n)
    base = select_by_pfi(["a", "k", "b"], X, y, None, 0.99, "regression", 0, n_repeats=2)
    record = select_by_pfi(["a", "k", "b"], X, np.ldexp(y, exponent), None, 0.99, "regression", 0, n_repeats=2)
    shares = dict(zip(record["feature_names"], record["importance"]))
    assert shares["k"] == 0 and "k" not in record["selected_features"] and "a" in record["selected_features"]
    assert record == base


@pytest.mark.parametrize("unit", [1e-200, 1e-6, 1e50, 1e200])
def test_selections_do_not_depend_on_the_regression_targets_unit(unit):
    # Squares of the target vanished or overflowed (correlations of 0 or NaN), and boosting read it in single
    # precision as 0 or inf (uniform importances, or a failure: 1e50 is past single precision's range).
    rng = np.random.default_rng(13)
    n = 100
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "c": rng.choice(["u", "v"], n)})
    frame["y"] = frame.a + (frame.c == "u") + rng.normal(size=n)
    plain, far = DataSet(data=frame), DataSet(data=frame.assign(y=frame.y * unit))
    for ds in (plain, far):
        ds.data_prepare(target_name="y", random_state=0)
    rows = far.train_idx
    pearson = far.feature_selection_corr(threshold=0.1)["importance"]
    assert pearson[:2] == pytest.approx([np.corrcoef(frame[name][rows], frame.y[rows])[0, 1] for name in "ab"],
                                        rel=1e-12)
    assert pearson[2] == pytest.approx(_eta((frame.c[rows] == "u").to_numpy(float), frame.y[rows].to_numpy()),
                                       rel=1e-12)
    # Boosting reads the target in single precision: the same model to its last bits.
    for method, rel in (("feature_selection_distcorr", 1e-12), ("feature_selection_pfi", 1e-5)):
        got, want = getattr(far, method)(), getattr(plain, method)()
        assert got["importance"] == pytest.approx(want["importance"], rel=rel), method
        assert got["selected_features"] == want["selected_features"], method


@pytest.mark.parametrize("method", ["pfi", "cor", "dcor", "rcit"])
def test_a_target_of_one_value_on_the_training_rows_in_use_is_refused(prepared, method):
    # Rows removed after the split leave training rows of one target value: no feature can relate to it.
    target = prepared.data["target"].to_numpy()
    kept = prepared.train_idx[0]
    prepared.update_outlier([i for i in prepared.train_idx if target[i] != target[kept]])
    select = {"pfi": prepared.feature_selection_pfi, "cor": prepared.feature_selection_corr,
              "dcor": prepared.feature_selection_distcorr, "rcit": prepared.feature_selection_rcit}[method]
    with pytest.raises(KelvraError, match=f"^The training rows in use hold one target value .*: feature selection "
                                          f'by "{method}" needs a target that varies.$'):
        select()
