"""Weak-spot slicers and the FrailZone diagnoser."""

import matplotlib.pyplot as plt
import numpy as np
import pytest
from hypothesis import example, given, settings, strategies as st
from sklearn.linear_model import LinearRegression, LogisticRegression

from kelvra.diagnoser import frailzone as fz
from kelvra.diagnoser.frailzone import BaseSlicing, FrailZone, HistogramSlicing, TreeSlicing
from kelvra.exceptions import KelvraError, KelvraInfo
from kelvra.utils import TestDataResult


# --------------------------------------------------------------------------- metric stubs


def _stub(name, sign, additive, func):
    def get_scoring_metric(metric, average=False):
        return name, sign, func, False, additive
    return get_scoring_metric


def _squared(y, p, sample_weight=None):
    return (np.ravel(y) - np.ravel(p)) ** 2


def _hits(y, p, sample_weight=None):
    return (np.ravel(y) == np.ravel(p)).astype(float)


def _separation(y, p, sample_weight=None):
    # Higher is better, undefined (NaN) on one class.
    y, p = np.ravel(y), np.ravel(p)
    if len(np.unique(y)) < 2:
        return np.nan
    return float(p[y == 1].mean() - p[y == 0].mean())


STUBS = {
    "SE": _stub("SE", -1, True, _squared),
    "HIT": _stub("HIT", 1, True, _hits),
    "SEP": _stub("SEP", 1, False, _separation),
}


@pytest.fixture(params=[True, False], ids=["engine", "numpy"])
def path(request, monkeypatch):
    """Runs a test on the native engine and on the numpy procedure."""
    monkeypatch.setattr(BaseSlicing, "_use_native", request.param)
    return request.param


def slicer_with(monkeypatch, stub, cls=HistogramSlicing, **kwargs):
    monkeypatch.setattr(fz, "get_scoring_metric", STUBS[stub])
    return cls(**kwargs)


def run_search(slicer, x, y, pred, w=None, names=("a", "b", "c")):
    slicer.feature_names = list(names)
    scores = slicer.scoring_func(y, pred)
    slicer._fit(x, y, pred, scores, sample_weight=w)
    return slicer


def bins_data(weak_bins, rows_per_bin=10, n_bins=10):
    """x = 0..99 (10 bins of 10 rows); squared errors 1 in the listed bins, 0 elsewhere."""
    x = np.arange(n_bins * rows_per_bin, dtype=float)
    errors = np.isin(x // rows_per_bin, weak_bins).astype(float)
    return np.column_stack([x, np.zeros_like(x), np.zeros_like(x)]), errors, np.zeros_like(x)


# --------------------------------------------------------------------------- base


@pytest.mark.parametrize("stub,threshold,expected", [
    ("SE", 1.2, 1.2), ("SE", -1, -1), ("HIT", 2, 0.5), ("HIT", 0.5, 2.0), ("HIT", 1, 1.0), ("HIT", 0, np.inf),
    ("HIT", -2, -2),
])
def test_threshold_factor(monkeypatch, stub, threshold, expected):
    slicer = slicer_with(monkeypatch, stub, cls=BaseSlicing, threshold=threshold)
    assert slicer.threshold == expected
    assert slicer.min_samples == 30 and slicer.slice_features is None


def test_unknown_metric_propagates():
    with pytest.raises(KelvraError, match="Unsupported value of metric."):
        HistogramSlicing(slice_features=["a"], metric="XYZ")


def test_box_operations(monkeypatch):
    slicer = slicer_with(monkeypatch, "SE", slice_features=["a"])
    slicer.fidx, slicer.threshold_value = [0], 1.0
    x = np.array([0.0, 1.0, 2.0, 2.0])
    scores = np.array([1.0, 1.0, 3.0, 0.0])
    np.testing.assert_array_equal(slicer.get_index(x, 1.0, 2.0), [1])
    np.testing.assert_array_equal(slicer.get_index(x, 1.0, 2.0, right=1), [1, 2, 3])
    np.testing.assert_array_equal(slicer.get_index(x, 2.0, 2.0, right=True), [2, 3])
    assert slicer.get_rule_list(x, x, x, scores, 5.0, 6.0)[0]["counts"] == 0
    assert np.isnan(slicer.get_rule_list(x, x, x, scores, 5.0, 6.0)[0]["values"])
    assert slicer.evaluate_slice(x, x, x, scores, 5.0, 6.0) == []
    # A score equal to the threshold value is weak.
    assert slicer.evaluate_slice(x, x, x, scores, 0.0, 2.0) == [{"lb1": 0.0, "ub1": 2.0}]
    # Rows of weight 0 count for nothing: a box of them has no score and is never weak.
    rule = slicer.get_rule_list(x, x, x, scores, 2.0, 2.0, right=True, sample_weight=np.zeros(4))[0]
    assert np.isnan(rule["values"]) and rule["counts"] == 2
    assert slicer.evaluate_slice(x, x, x, scores, 0.0, 2.0, sample_weight=np.array([0.0, 0.0, 0.0, 1.0])) == []


# --------------------------------------------------------------------------- one-feature search


def test_merge_order_and_rule_rebuild(monkeypatch, path):
    x, y, pred = bins_data([2, 3, 4, 7])
    slicer = run_search(slicer_with(monkeypatch, "SE", slice_features=["a"], min_samples=10, threshold=1.0),
                        x, y, pred)
    edges = slicer.bins1d
    assert slicer.weak_region == [{"lb1": edges[2], "ub1": edges[5]}, {"lb1": edges[7], "ub1": edges[8]}]
    bounds = [(r["splits"]["f0"]["lb"], r["splits"]["f0"]["ub"]) for r in slicer.rule_list]
    assert bounds == [(edges[2], edges[5]), (edges[7], edges[8])] + [(edges[k], edges[k + 1])
                                                                     for k in (0, 1, 5, 6, 8, 9)]
    assert [r["counts"] for r in slicer.rule_list[:2]] == [30, 10]
    assert [r["values"] for r in slicer.rule_list[:2]] == [1.0, 1.0]


@pytest.mark.parametrize("min_samples,kept", [(30, 1), (31, 0)])
def test_min_samples_is_inclusive(monkeypatch, path, min_samples, kept):
    x, y, pred = bins_data([2, 3, 4, 7])
    slicer = run_search(slicer_with(monkeypatch, "SE", slice_features=["a"], min_samples=min_samples,
                                    threshold=1.0), x, y, pred)
    assert len(slicer.weak_region) == kept
    assert len(slicer.rule_list) == 10 - 2 * kept


def test_two_values_constant_and_gap_columns(monkeypatch, path):
    slicer = slicer_with(monkeypatch, "SE", slice_features=["a"], min_samples=1, threshold=1.0)
    two = np.column_stack([np.repeat([0.0, 1.0], 5), np.zeros(10), np.zeros(10)])
    run_search(slicer, two, np.repeat([0.0, 1.0], 5), np.zeros(10))
    np.testing.assert_array_equal(slicer.bins1d, [0.0, 0.5, 1.0])
    assert slicer.weak_region == [{"lb1": 0.5, "ub1": 1.0}]  # the closed last bin holds the value 1

    constant = np.column_stack([np.full(6, 3.0), np.zeros(6), np.zeros(6)])
    run_search(slicer, constant, np.ones(6), np.zeros(6))
    assert slicer.weak_region == [{"lb1": 3.0, "ub1": 3.0}]
    assert slicer.rule_list == [{"splits": {"f0": {"lb": 2.5, "ub": 3.5}}, "values": 1.0, "counts": 6}]

    # Values 0..4 and 6..9 with 10 bins: bin [5, 5.9) is empty and splits the weak run.
    values = np.array([0, 1, 2, 3, 4, 6, 7, 8, 9, 9.9])
    gap = np.column_stack([values, np.zeros(10), np.zeros(10)])
    run_search(slicer, gap, (values >= 3) & (values < 8), np.zeros(10))
    edges = slicer.bins1d
    assert [(r["lb1"], r["ub1"]) for r in slicer.weak_region] == [(edges[3], edges[5]), (edges[6], edges[8])]


@pytest.mark.parametrize("min_samples,kept", [(4, 3), (5, 0), (30, 0)])
def test_non_additive_metric_keeps_bins_apart(monkeypatch, path, min_samples, kept):
    slicer = slicer_with(monkeypatch, "SEP", slice_features=["a"], min_samples=min_samples, threshold=1.0)
    x = np.column_stack([np.arange(40.0), np.zeros(40), np.zeros(40)])
    y = np.tile([0.0, 1.0], 20)
    # No separation in bins 0-2 (4 rows each), perfect separation elsewhere.
    pred = np.where(np.arange(40) < 12, 0.5, y)
    run_search(slicer, x, y, pred)
    edges = slicer.bins1d
    # Neighbouring weak bins stay apart, so each is a region that needs min_samples rows of its own.
    assert slicer.weak_region == [{"lb1": edges[k], "ub1": edges[k + 1]} for k in range(kept)]
    assert [r["counts"] for r in slicer.rule_list] == [4] * 10


@pytest.mark.parametrize("min_samples", [1, 6, 7, 11])
def test_non_additive_two_feature_bins_need_min_samples(monkeypatch, path, min_samples):
    gen = np.random.default_rng(2)
    a, b = np.repeat([0.0, 1.0], 30), gen.integers(0, 12, size=60).astype(float)
    y = np.tile([0.0, 1.0], 30)
    pred = np.where(b < 5, 0.5, y)  # no separation below 5
    slicer = slicer_with(monkeypatch, "SEP", slice_features=["a", "b"], min_samples=min_samples, bins=4,
                         threshold=1.0)
    run_search(slicer, np.column_stack([a, b, np.zeros(60)]), y, pred)
    # Recount: the inner bins of each first-feature bin, weak when their separation is at most the
    # separation of all rows, reported when they hold min_samples rows.
    expected = []
    for value, lower in ((0.0, 0.0), (1.0, 0.5)):  # the first feature's bins are [0, 0.5) and [0.5, 1]
        inner = b[a == value]
        edges = np.histogram(inner, bins=4)[1]
        for k in range(4):
            top = edges[k + 1] == inner.max()
            rows = np.where((a == value) & (b >= edges[k]) & ((b <= edges[k + 1]) if top else (b < edges[k + 1])))[0]
            if len(rows) >= min_samples and _separation(y[rows], pred[rows]) <= _separation(y, pred):
                expected.append((lower, edges[k], edges[k + 1]))
    found = [(r["lb1"], r["lb2"], r["ub2"]) for r in slicer.weak_region]
    np.testing.assert_array_equal(np.array(found).reshape(-1, 3), np.array(expected).reshape(-1, 3))


# --------------------------------------------------------------------------- two-feature search


def test_two_feature_bins_stats_and_percentiles(monkeypatch, path):
    slicer = slicer_with(monkeypatch, "SE", slice_features=["a", "b"], min_samples=1, bins=4, threshold=1.0)
    # First feature: 0, 0, 0, 0 | 5 | 10 (3 distinct values -> 3 bins, the middle one empty
    # in the second half); the first bin's second feature is 1..4.
    a = np.array([0.0, 0.0, 0.0, 0.0, 10.0, 10.0])
    b = np.array([1.0, 2.0, 3.0, 4.0, 1.0, 2.0])
    x = np.column_stack([a, b, np.zeros(6)])
    errors = np.array([0.0, 0.0, 3.0, 3.0, 0.0, 0.0])
    run_search(slicer, np.vstack([x, [5.0, 1.0, 0.0]]), np.append(errors, 0.0), np.zeros(7))
    assert [s["support"] for s in slicer.bin_stats] == [4, 1, 2]
    box = slicer.weak_region[0]
    assert (box["lb1"], box["ub1"], box["lb2"], box["ub2"]) == (0.0, 10 / 3, 2.5, 4.0)
    assert (box["lb2q"], box["ub2q"]) == (50.0, 100.0)
    assert all(set(r["splits"]) == {"f0", "f1"} for r in slicer.rule_list)

    slicer = slicer_with(monkeypatch, "SE", slice_features=["a", "b"], min_samples=1, bins=4, threshold=1.0)
    run_search(slicer, x, np.array([3.0, 3.0, 0.0, 0.0, 0.0, 0.0]), np.zeros(6))
    assert (slicer.weak_region[0]["lb2q"], slicer.weak_region[0]["ub2q"]) == (0.0, 50.0)

    # First-feature values 0, 1 and 10: the middle bin holds no row, and no rule or box.
    gap = np.column_stack([[0.0, 0.0, 1.0, 10.0, 10.0], np.arange(5.0), np.zeros(5)])
    run_search(slicer, gap, np.ones(5), np.zeros(5))
    assert [s["support"] for s in slicer.bin_stats] == [3, 0, 2]
    assert np.isnan(slicer.bin_stats[1]["lb2"]) and np.isnan(slicer.bin_stats[1]["ub2"])
    assert all(r["splits"]["f0"]["lb"] != slicer.bin_stats[1]["lb1"] for r in slicer.rule_list)


def test_constant_first_feature(monkeypatch, path):
    slicer = slicer_with(monkeypatch, "SE", slice_features=["a", "b"], min_samples=1, threshold=1.0)
    x = np.column_stack([np.full(8, 2.0), np.arange(8.0), np.zeros(8)])
    run_search(slicer, x, (np.arange(8) > 5).astype(float), np.zeros(8))
    assert slicer.bin_stats[0]["lb1"] == slicer.bin_stats[0]["ub1"] == 2.0
    assert {(b["lb1"], b["ub1"]) for b in slicer.weak_region} == {(2.0, 2.0)}


@pytest.mark.parametrize("features,fidx", [(["a", "a"], [0]), (["b", "a", "b"], [1, 0]), (["c", "a", "b"], [2, 0, 1])])
def test_slice_feature_lists(monkeypatch, features, fidx):
    slicer = slicer_with(monkeypatch, "SE", slice_features=features, min_samples=1)
    x = np.random.default_rng(0).uniform(size=(50, 3))
    run_search(slicer, x, x[:, 0], np.zeros(50))
    assert slicer.fidx == fidx
    assert hasattr(slicer, "bin_stats") == (len(fidx) > 1)
    if len(fidx) > 1:
        # A later one-feature search leaves the two-feature statistics as they were.
        stats = slicer.bin_stats
        slicer.slice_features = ["a"]
        run_search(slicer, x, x[:, 0], np.zeros(50))
        assert slicer.bin_stats is stats and slicer.fidx == [0]


@pytest.mark.parametrize("features,names", [([], ["a"]), (["a"], None)])
def test_no_slice_column_stops_after_threshold(monkeypatch, features, names):
    slicer = slicer_with(monkeypatch, "SE", slice_features=features)
    with pytest.raises(KelvraError, match="Only Support at most two slicing features."):
        run_search(slicer, np.zeros((4, 1)), np.ones(4), np.zeros(4), names=names or [])
    assert slicer.threshold_value == 1.2


# --------------------------------------------------------------------------- tree slicing


def test_tree_slicing(monkeypatch):
    x = np.column_stack([np.arange(60.0), np.zeros(60), np.arange(60.0) % 7])
    y = (x[:, 0] >= 30).astype(float) * 2
    slicer = run_search(slicer_with(monkeypatch, "SE", cls=TreeSlicing, slice_features=["a"], min_samples=30,
                                    max_depth=2), x, y, np.zeros(60))
    assert slicer.weak_region == [{"lb1": 29.5, "ub1": 59.0}]
    assert [r["splits"]["f0"] for r in slicer.rule_list] == [{"ub": 29.5, "lb": -np.inf},
                                                             {"lb": 29.5, "ub": np.inf}]
    # Fewer than twice min_samples rows: one leaf, no region.
    slicer = run_search(slicer_with(monkeypatch, "SE", cls=TreeSlicing, slice_features=["a", "c"],
                                    min_samples=31), x, y, np.zeros(60))
    assert slicer.rule_list[0]["splits"] == {} and slicer.weak_region == []
    # Two features, a leaf split on the first only: the full range of the second.
    slicer = run_search(slicer_with(monkeypatch, "SE", cls=TreeSlicing, slice_features=["a", "c"],
                                    min_samples=30), x, y, np.zeros(60))
    assert slicer.weak_region == [{"lb1": 29.5, "lb2": 0.0, "ub1": 59.0, "ub2": 6.0}]


def test_a_leaf_of_category_runs_reports_only_runs_of_min_samples_rows(monkeypatch):
    # Levels a, b, c, d (codes 0-3) err 4, 0, 3, 0: the tree puts c beside a in one leaf, which is written as two
    # runs of codes, a's 60 rows and c's 10, fewer than min_samples.
    codes = np.repeat([0.0, 1.0, 2.0, 3.0], [60, 60, 10, 60])
    errors = np.sqrt(np.repeat([4.0, 0.0, 3.0, 0.0], [60, 60, 10, 60]))
    x = np.column_stack([codes, np.zeros_like(codes), np.zeros_like(codes)])
    slicer = slicer_with(monkeypatch, "SE", cls=TreeSlicing, slice_features=["a"], min_samples=20, threshold=1.1)
    slicer.categorical_columns = (0,)
    run_search(slicer, x, errors, np.zeros_like(codes))
    runs = [(rule["splits"]["f0"]["lb"], rule["counts"]) for rule in slicer.rule_list if rule["values"] > 2]
    assert sorted(runs) == [(-np.inf, 60), (1.5, 10)]
    assert slicer.weak_region == [{"lb1": 0.0, "ub1": 0.5}]


@pytest.mark.parametrize("weighted", [False, True])
def test_a_leaf_of_category_runs_flags_and_draws_each_run_by_its_own_score(shows, weighted):
    # Levels 0-6 err 1, 25, 1, 7, 1, 27, 12: seven levels and four leaves, so the tree puts 3 and 6 in one leaf
    # (mean error 9.5), written as two runs of codes. The threshold 1.8 x the mean error (8.38) lies between
    # them: level 3 alone (7) is not weak, level 6 alone (12) is.
    errors = np.array([1.0, 25.0, 1.0, 7.0, 1.0, 27.0, 12.0])
    codes = np.repeat(np.arange(7.0), [200, 40, 200, 50, 200, 40, 50])
    y = np.zeros_like(codes)
    pred = np.sqrt(errors[codes.astype(int)])
    x = np.column_stack([codes, pred])
    # Weights of one level alike change none of its scores; the unit is another.
    w = np.where(codes == 3, 0.5, 3.0) if weighted else None
    idx = np.arange(len(codes))
    diag = FrailZone(None, ["c"], task_type="regression", method="tree", metric="MSE", threshold=1.8,
                     min_samples=20)
    diag.fit(x, y, idx, idx, prediction=pred, sample_weight=w, feature_names=["c", "p"],
             feature_types=["categorical", "numerical"])
    per_row = errors[codes.astype(int)]
    threshold_value = 1.8 * np.average(per_row, weights=w)
    assert diag.diag.threshold_value == pytest.approx(threshold_value)
    listed = {}
    for region in diag.diag.weak_region_stats:
        held = np.unique(codes[(codes >= region["lb1"]) & (codes <= region["ub1"])])
        assert len(held) == 1
        listed[held[0]] = region["train_MSE"]
    expected = {level: errors[int(level)] for level in range(7) if errors[level] >= threshold_value}
    assert listed == pytest.approx(expected)
    # The figure draws each listed level at its table score.
    xs, ys = FrailZone.plot_marginal(diag.get_marginal()).axes[0].lines[0].get_data()
    for level, score in listed.items():
        assert ys[np.argmin(np.abs(xs - level))] == pytest.approx(score)


@pytest.mark.parametrize("absent", ["test rows", "weight"])
def test_tree_regions_hold_no_level_the_searched_rows_lack(absent):
    # Levels 0-3 err 1, 9, 1, 9. The test rows searched hold no row of level 2 (or only rows of weight 0),
    # which lies between the weak levels 1 and 3 by code: no region is to take it in, in either part.
    errors = np.array([1.0, 9.0, 1.0, 9.0])
    train = np.repeat(np.arange(4.0), 50)
    test = np.repeat(np.arange(4.0), [40, 40, 0 if absent == "test rows" else 40, 40])
    codes = np.r_[train, test]
    pred = np.sqrt(errors[codes.astype(int)])
    w = np.where((codes == 2) & (np.arange(len(codes)) >= len(train)), 0.0, 1.0) if absent == "weight" else None
    train_idx, test_idx = np.arange(len(train)), np.arange(len(train), len(codes))
    diag = FrailZone(None, ["c"], task_type="regression", method="tree", metric="MSE", threshold=1.1,
                     min_samples=10, use_test=True)
    diag.fit(np.column_stack([codes, pred]), np.zeros_like(codes), train_idx, test_idx, prediction=pred,
             sample_weight=w, feature_names=["c", "p"], feature_types=["categorical", "numerical"])
    held = []
    for region in diag.diag.weak_region_stats:
        top = region["ub1"] == test.max()
        for part, idx, count in (("train", train_idx, "#Train"), ("test", test_idx, "#Test")):
            inside = (codes[idx] >= region["lb1"]) & ((codes[idx] <= region["ub1"]) if top else
                                                       (codes[idx] < region["ub1"]))
            assert region[count] == inside.sum()
            held.extend(np.unique(codes[idx][inside]))
        assert region["train_MSE"] == pytest.approx(9.0)
    assert sorted(set(held)) == [1.0, 3.0]


def test_tree_slicing_of_two_equal_features_is_the_same_every_time(monkeypatch):
    # "a" and "c" are one column: a split on either gains the same, and the tree
    # takes one of them by its own draw of the features' order, not numpy's global one.
    x = np.column_stack([np.arange(60.0), np.zeros(60), np.arange(60.0)])
    y = (x[:, 0] >= 30).astype(float) * 2
    regions = []
    for seed in range(8):
        np.random.seed(seed)
        slicer = run_search(slicer_with(monkeypatch, "SE", cls=TreeSlicing, slice_features=["a", "c"],
                                        min_samples=30), x, y, np.zeros(60))
        regions.append(slicer.weak_region)
    assert all(region == regions[0] for region in regions)
    assert len(regions[0]) == 1


def test_tree_slicing_refusals(monkeypatch):
    with pytest.raises(KelvraError, match='Tree slicing cannot score the metric "SEP"'):
        slicer_with(monkeypatch, "SEP", cls=TreeSlicing, slice_features=["a"])
    slicer = slicer_with(monkeypatch, "SE", cls=TreeSlicing, slice_features=["a", "b", "c"])
    with pytest.raises(KelvraError, match="Only Support at most two slicing features."):
        run_search(slicer, np.zeros((10, 3)), np.ones(10), np.zeros(10))
    assert not hasattr(slicer, "rule_list")


# --------------------------------------------------------------------------- search driver and table


def test_fit_table_closure_and_order(monkeypatch, path):
    slicer = slicer_with(monkeypatch, "SE", slice_features=["a"], min_samples=1, bins=2, threshold=1.0)
    train_x = np.column_stack([[0.0, 1.0, 2.0, 3.0, 4.0], np.zeros(5)])
    test_x = np.column_stack([[0.0, 1.0, 3.0, 4.0], np.zeros(4)])
    train_y, test_y = np.array([0.0, 0.0, 1.0, 2.0, 1.0]), np.array([0.0, 1.0, 3.0, 2.0])
    table = slicer.fit(train_x, train_y, test_x, test_y, np.zeros(5), np.zeros(4), feature_names=["a", "b"],
                       use_test=False)
    assert list(table.columns) == ["[a", "a)", "#Test", "#Train", "test_SE", "train_SE", "Gap"]
    # One weak region [2, 4]: its upper bound is the test maximum, so rows at 4 count in both sets.
    assert table.iloc[0].tolist() == [2.0, 4.0, 2, 3, 6.5, 2.0, 4.5]
    record = slicer.weak_region_stats[0]
    assert list(record) == ["lb1", "ub1", "#Train", "#Test", "train_SE All", "train_SE", "test_SE All", "test_SE",
                            "Gap", "weightless"]
    assert record["weightless"] == []
    np.testing.assert_array_equal(record["train_SE All"], [1.0, 4.0, 1.0])

    # The same region where the test rows stop lower: the bound is closed at the searched (training)
    # maximum, so the training row at 4 is still counted.
    table = slicer.fit(train_x, train_y, test_x[:3], test_y[:3], np.zeros(5), np.zeros(3),
                       feature_names=["a", "b"], use_test=False)
    assert table["#Train"].tolist() == [3]


def test_fit_without_region_and_missing_predictions(monkeypatch):
    slicer = slicer_with(monkeypatch, "SE", slice_features=["a"], threshold=100.0)
    x = np.column_stack([np.arange(10.0), np.zeros(10)])
    assert slicer.fit(x, np.ones(10), x, np.ones(10), np.zeros(10), np.zeros(10), feature_names=["a", "b"]) is None
    assert slicer.weak_region_stats == [] and slicer.use_test is True
    with pytest.raises(KelvraError, match="predictions"):
        slicer.fit(x, np.ones(10), x, np.ones(10), None, np.zeros(10), feature_names=["a", "b"])


def test_nan_gaps_go_last(monkeypatch):
    slicer = slicer_with(monkeypatch, "SE", slice_features=["a"], min_samples=1, bins=4, threshold=0.5)
    train_x = np.column_stack([[0.0, 1.0, 5.0, 6.0, 7.0, 7.5], np.zeros(6)])
    test_x = np.column_stack([[2.0, 3.0, 5.0, 6.0, 8.0], np.zeros(5)])
    slicer.fit(train_x, np.array([1.0, 1.0, 0.0, 1.0, 2.0, 2.0]), test_x, np.array([5.0, 5.0, 0.0, 3.0, 1.0]),
               np.zeros(6), np.zeros(5), feature_names=["a", "b"], use_test=True)
    gaps = [r["Gap"] for r in slicer.weak_region_stats]
    assert np.isnan(gaps[-1]) and gaps[:-1] == sorted(gaps[:-1], reverse=True)


# --------------------------------------------------------------------------- FrailZone


@pytest.fixture(scope="module")
def regression():
    gen = np.random.default_rng(0)
    x = gen.uniform(size=(600, 4))
    y = 4 * x[:, 0] + np.where(x[:, 1] > 0.7, gen.normal(scale=3, size=600), gen.normal(scale=0.3, size=600))
    model = LinearRegression().fit(x[:400], y[:400])
    return dict(x=x, y=y, model=model, train_idx=np.arange(400), test_idx=np.arange(400, 600),
                feature_names=["a", "b", "c", "d"], feature_types=["numerical"] * 3 + ["categorical"])


def fitted(data, slice_features=("b",), **kwargs):
    diag = FrailZone(data["model"], list(slice_features), **{"metric": "MSE", **kwargs})
    diag.fit(data["x"], data["y"], data["train_idx"], data["test_idx"], feature_names=data["feature_names"],
             feature_types=data["feature_types"])
    return diag


def test_frailzone_defaults_and_method_refusal(regression):
    diag = FrailZone(regression["model"], ["b"])
    assert (diag.method, diag.bins, diag.max_depth, diag.min_samples, diag.threshold, diag.metric,
            diag.use_test, diag.random_state, diag.task_type, diag.diag, diag.output) == (
        "histogram", 10, 2, 20, 1.2, None, False, 0, None, None, None)
    diag.method = "Tree"
    with pytest.raises(KelvraError, match="frailzone method should be either histogram or tree."):
        diag.fit(regression["x"], regression["y"], regression["train_idx"], regression["test_idx"])
    # The base fit has run; no slicer was built.
    assert diag.diag is None and diag.x.shape == regression["x"].shape


@pytest.mark.parametrize("where, what", [("y", "training targets"), ("y_test", "test targets"),
                                         ("prediction", "training predictions"), ("inf", "test predictions")])
def test_non_finite_targets_and_predictions_are_refused(regression, where, what):
    y, prediction = regression["y"].copy(), regression["model"].predict(regression["x"])
    if where == "y":
        y[3] = np.nan
    elif where == "y_test":
        y[450] = np.nan
    elif where == "prediction":
        prediction[5] = np.nan
    else:
        prediction[500] = np.inf
    diag = FrailZone(None, ["b"], metric="MSE", task_type="regression")
    with pytest.raises(KelvraError, match=f"The {what} hold 1 missing or infinite value"):
        diag.fit(regression["x"], y, regression["train_idx"], regression["test_idx"], prediction=prediction,
                 feature_names=regression["feature_names"])


@pytest.mark.parametrize("method", ["histogram", "tree"])
@pytest.mark.parametrize("features, row, value, said", [
    (["b"], 7, np.nan, "slice feature values of the training rows hold 1 missing or infinite value"),
    (["a", "b"], 450, np.inf, "slice feature values of the test rows hold 1 missing or infinite value"),
    (["a", "d"], 3, np.nan, "slice feature values of the training rows hold 1 missing or infinite value"),
    (["b", "zz"], None, None, 'The slice feature "zz" is not a feature of the data'),
])
def test_slice_features_that_cannot_be_binned_are_refused(regression, method, features, row, value, said):
    # A missing slice value has no bin: the tree alone listed regions of no rows, bounded by NaN.
    x = regression["x"].copy()
    if row is not None:
        x[row, regression["feature_names"].index(features[-1])] = value
    diag = FrailZone(regression["model"], features, metric="MSE", method=method, min_samples=5)
    with pytest.raises(KelvraError, match=said):
        diag.fit(x, regression["y"], regression["train_idx"], regression["test_idx"],
                 prediction=regression["model"].predict(regression["x"]),
                 feature_names=regression["feature_names"], feature_types=regression["feature_types"])


@pytest.mark.parametrize("metric, use_test, searched, said", [
    ("AUC", True, "test", "the test rows searched: they hold one class"),
    ("AUC", False, "training", "the training rows searched: they hold one class"),
    ("R2", True, "test", "the test rows searched: they are one row"),
])
def test_a_metric_undefined_on_the_searched_rows_is_refused_with_its_cause(metric, use_test, searched, said):
    # A segment of a single class: the mean score, whose multiple is the threshold, does not exist.
    gen = np.random.default_rng(1)
    one_row = metric == "R2"
    n_test = 1 if one_row else 50
    x = gen.uniform(size=(100 + n_test, 2))
    y = (x[:, 0] > 0.5).astype(float) if not one_row else gen.normal(size=len(x))
    if not one_row:
        y[np.arange(100, 100 + n_test) if searched == "test" else np.arange(100)] = 1.0
    prediction = np.clip(x[:, 0] + gen.normal(scale=0.2, size=len(x)), 0.01, 0.99)
    diag = FrailZone(None, ["x0"], task_type="regression" if one_row else "classification", metric=metric,
                     use_test=use_test, min_samples=1)
    with pytest.raises(KelvraError, match=f"{metric} is undefined on {said}"):
        diag.fit(x, y, np.arange(100), np.arange(100, len(x)), prediction=prediction,
                 prediction_proba=None if one_row else prediction, feature_names=["x0", "x1"],
                 feature_types=["numerical"] * 2)


@pytest.mark.parametrize("use_test", [False, True])
def test_an_empty_test_part_is_answered_with_a_message(regression, use_test):
    diag = FrailZone(regression["model"], ["b"], metric="MSE", use_test=use_test)
    with pytest.raises(KelvraError, match="the test part is empty"):
        diag.fit(regression["x"], regression["y"], np.arange(600), np.arange(0),
                 feature_names=regression["feature_names"])


@pytest.mark.parametrize("method,cls", [("histogram", HistogramSlicing), ("tree", TreeSlicing)])
def test_frailzone_fit_and_records(regression, method, cls):
    diag = fitted(regression, method=method)
    assert isinstance(diag.diag, cls)
    assert not hasattr(diag.diag, "random_state")
    assert hasattr(diag.diag, "bins") == (method == "histogram")
    result = diag.get_result()
    assert isinstance(result, TestDataResult) and result.key == "frailzone_result"
    assert list(result.value) == ["slice_features", "bins", "method", "min_samples", "metric", "threshold_value",
                                  "data"]
    assert result.value["data"] is diag.output and len(diag.output) >= 1
    marginal = diag.get_marginal()
    assert marginal.key == "frailzone_plot"
    assert list(marginal.value) == ["slice_features", "bins", "method", "min_samples", "metric",
                                    "weak_region_stats", "fidx", "rule_list", "x", "y", "threshold_value",
                                    "score_name", "_sign", "scores", "use_test", "is_metric_additive",
                                    "feature_names"]
    assert diag.get_marginal().value["x"] is marginal.value["x"]
    assert marginal.value["x"].shape[0] == 400  # the training rows by default


def test_frailzone_errors_before_fit_and_without_indices(regression):
    diag = FrailZone(regression["model"], ["b"], metric="MSE")
    with pytest.raises(AttributeError):
        diag.get_result()
    with pytest.raises(KelvraError, match="Fit the weak-spot test first."):
        diag.get_target_idx()
    with pytest.raises(KelvraError, match="train_idx and test_idx"):
        diag.fit(regression["x"], regression["y"], None, None)


def test_frailzone_probability_metric_uses_probabilities():
    gen = np.random.default_rng(3)
    x = gen.normal(size=(300, 2))
    y = (x[:, 0] + gen.normal(size=300) > 0).astype(int)
    model = LogisticRegression().fit(x, y)
    diag = FrailZone(model, ["x1"], metric="AUC", threshold=1.05, min_samples=5)
    diag.fit(x, y, np.arange(200), np.arange(200, 300), feature_names=["x0", "x1"])
    np.testing.assert_array_equal(diag.diag.preds, model.predict_proba(x[:200])[:, 1])


def test_get_target_idx_lists_the_counted_rows_in_region_order(regression):
    diag = fitted(regression, slice_features=("b", "a"), threshold=1.1, min_samples=5)
    regions = diag.diag.weak_region_stats
    idx = diag.get_target_idx()
    x = diag.diag.x

    def below(values, upper, top):
        return values <= upper if upper == top else values < upper

    expected = []
    for r in regions:
        first = (x[:, 1] >= r["lb1"]) & below(x[:, 1], r["ub1"], x[:, 1].max())
        second = (x[:, 0] >= r["lb2"]) & below(x[:, 0], r["ub2"], x[first, 0].max())
        expected.append(np.where(first & second)[0])
    assert [len(rows) for rows in expected] == [r["#Train"] for r in regions]
    np.testing.assert_array_equal(idx, np.concatenate(expected))

    diag = fitted(regression, threshold=100.0)
    with pytest.raises(KelvraInfo, match="No weak regions detected."):
        diag.get_target_idx()


def test_distance_and_shift(regression, monkeypatch):
    data = dict(regression)
    gen = np.random.default_rng(1)
    data["x"] = np.column_stack([regression["x"], gen.uniform(size=(600, 8))])
    data["feature_names"] = [f"f{j}" for j in range(12)]
    data["feature_types"] = ["numerical"] * 12
    data["feature_names"][1] = "b"
    data["model"] = LinearRegression().fit(data["x"][:400], data["y"][:400])
    diag = fitted(data, threshold=1.1)

    def fake_distance(a, b, buckettype="uniform", method="PSI", samples_type="numerical"):
        return np.nan if np.array_equal(a, data["x"][data["train_idx"]][diag_rows, 5]) else abs(a.mean() - b.mean())

    target = diag.get_target_idx()
    diag_rows = np.setdiff1d(np.arange(400), target)
    monkeypatch.setattr(fz, "calculate_distance", fake_distance)
    record = diag.get_distance()
    assert record.key == "resilience_shift_histogram" and len(record.value) == 11
    assert record.value["x"][0] == "f5" and len(record.value["x"]) == 10
    assert record.value["threshold_value"] == 1.1
    assert np.all(record.value["y"][1:] == np.round(record.value["y"][1:], 4))
    assert record.value["title"] == "Distribution Shift: Weak vs Remaining Regions"
    with pytest.raises(KelvraError, match="Unsupported value of compare_to."):
        diag.get_distance(compare_to="all")

    shift = diag.get_shift(compare_to="full")
    assert shift.key == "frailzone_shift" and list(shift.value)[0] == "title"
    table = shift.value["data"]
    assert len(table) == 400 + len(target)
    assert table["resi_type_"].value_counts().to_dict() == {"Full Regions": 400, "Weak Regions": len(target)}
    assert shift.value["show_feature"] == "f0" and shift.value["feature_type"] == "numerical"
    with pytest.raises(KelvraError, match="Unsupported value of compare_to."):
        diag.get_shift(compare_to="all")
    with pytest.raises(KelvraError, match='show_feature "zz" is not a feature of the data'):
        diag.get_shift(show_feature="zz")


# --------------------------------------------------------------------------- figure


@pytest.fixture
def shows(shown_figures):
    return shown_figures


def record_1d(rule_list, stats, sign=-1, additive=True, threshold=1.0):
    x = np.column_stack([np.linspace(0.0, 10.0, 11), np.zeros(11)])
    scores = np.linspace(0, 2, 11)
    return TestDataResult(key="frailzone_plot", value={
        "slice_features": ["a"], "bins": 10, "method": "histogram", "min_samples": 1, "metric": "SE",
        "weak_region_stats": stats, "fidx": [0], "rule_list": rule_list, "x": x, "y": None,
        "threshold_value": threshold, "score_name": "SE", "_sign": sign, "scores": scores if additive else 0.5,
        "use_test": False, "is_metric_additive": additive, "feature_names": ["a", "b"]})


def rule(lb, ub, value):
    return {"splits": {"f0": {"lb": lb, "ub": ub}}, "values": value, "counts": 1}


def test_plot_without_region_makes_no_figure(shows):
    with pytest.raises(KelvraInfo, match="No weak regions detected."):
        FrailZone.plot_marginal(record_1d([], []))
    assert plt.get_fignums() == [] and shows == []


def test_plot_one_feature(shows):
    rules = [rule(0.0, 5.0, 0.5), rule(5.0, 10.0, 2.0), rule(5.2, 5.3, 3.0)]
    stats = [{"lb1": 5.0, "ub1": 10.0, "train_SE": 2.0}]
    fig = FrailZone.plot_marginal(record_1d(rules, stats), grid=5)
    assert shows == [fig]
    ax_main, ax_bottom = fig.axes
    xy = ax_main.lines[0].get_xydata()
    assert len(xy) == 15  # 5 grid points + 10 inserted for the narrow box
    np.testing.assert_allclose(xy[xy[:, 1] == 3.0][:, 0], np.linspace(5.2, 5.3, 10))
    assert xy[-1].tolist() == [10.0, 2.0]  # the box ending at the maximum is closed
    assert ax_main.get_title() == "Weak Regions"
    assert [t.get_text() for t in ax_main.texts] == ["0"]
    assert ax_main.texts[0].xy == pytest.approx((5.0 + 0.55 * 5 - 0.1, 2.0 + 0.02 * 2.5))
    assert [t.get_text() for t in ax_bottom.get_legend().get_texts()] == ["Below threshold", "Above threshold"]
    assert ax_bottom.get_xlabel() == "a" and ax_bottom.get_ylabel() == "Density"


def test_plot_one_feature_scaler_and_non_additive(shows):
    stats = [{"lb1": 0.0, "ub1": 5.0, "train_SE": 1.0}]
    for kind in ("numerical", "categorical", "target"):
        fig = FrailZone.plot_marginal(record_1d([rule(0.0, 10.0, 1.0)], stats, sign=1, additive=False),
                                      scaler=lambda f, t: ([f"s{v:g}" for v in t], kind))
        ax_bottom = fig.axes[1]
        labels = [t.get_text() for t in ax_bottom.get_xticklabels()]
        assert ax_bottom.get_legend() is None
        if kind == "categorical":
            # One bar per category at its code, each tick named by its category.
            assert ax_bottom.get_xlim() == (-0.5, 10.5) and len(ax_bottom.patches) == 11
            assert labels == [f"s{v}" for v in range(11)]
            continue
        assert ax_bottom.get_xlim() == (0.0, 10.0) and len(ax_bottom.patches) == 10
        if kind == "target":
            assert not any(label.startswith("s") for label in labels)
        else:
            assert any(label.startswith("s") for label in labels)


def test_plot_two_features(shows):
    gen = np.random.default_rng(0)
    x = gen.uniform(0, 1, size=(200, 2))
    x[0], x[1] = [0.0, 0.0], [1.0, 1.0]
    stats = [{"lb1": 0.0, "ub1": 0.5, "lb2": 0.0, "ub2": 0.5}] + [
        {"lb1": 0.5, "ub1": 1.0, "lb2": 0.5, "ub2": 1.0}] * 5
    value = record_1d([], stats).value
    value.update({"x": x, "fidx": [0, 1], "scores": gen.uniform(0, 2, 200), "feature_names": ["a", "b"]})
    fig = FrailZone.plot_marginal(TestDataResult(key="frailzone_plot", value=value), grid=10)
    assert shows == [fig]
    ax_main = fig.axes[0]
    img = ax_main.images[0].get_array()
    assert ax_main.get_title() == "Weak Regions"
    # Drawn transposed and flipped: bottom-left is region 0 (value 1), top-right the last region (5).
    assert img[-1, 0] == 1 and img[0, -1] == ((5 % 5) + 1) and img[0, 0] == -1
    assert [t.get_text() for t in ax_main.texts] == [str(i) for i in range(6)]
    assert [ax.get_xlabel() for ax in fig.axes[1:]] == ["a", ""]
    assert fig.axes[2].get_ylabel() == "b"



def _tree_regions(x0, pred, kind):
    n = len(x0)
    idx = np.arange(n)
    diag = FrailZone(None, ["a"], task_type="regression", method="tree", metric="MSE", threshold=1.0,
                     min_samples=30)
    diag.fit(np.column_stack([x0, np.zeros(n)]), np.zeros(n), idx, idx, prediction=pred,
             feature_names=["a", "b"], feature_types=[kind, "numerical"])
    return [(r["lb1"], r["ub1"], r["#Train"]) for r in diag.diag.weak_region_stats]


def _steps_table(seed):
    rng = np.random.default_rng(seed)
    k = rng.integers(0, 200, size=600).astype(float)
    return k, np.where(k > 120, 2.0, 0.3) * rng.normal(size=600)


@pytest.mark.parametrize("feature_unit, prediction_unit", [(1e-8, 1.0), (1e-40, 1.0), (1.0, 1e-6), (1.0, 1e100)])
def test_tree_regions_of_a_slice_feature_or_a_prediction_in_a_far_unit(feature_unit, prediction_unit):
    # scikit-learn's tree parts no neighbouring values less than 1e-7 apart, takes a node of variance below
    # 2.2e-16 as pure and squares sums of scores: a slice feature in a tiny unit, or squared errors of a
    # prediction in a far unit, found no weak region (or other ones, past 1e100).
    k, pred = _steps_table(3)
    regions = _tree_regions(k * feature_unit, pred * prediction_unit, "numerical")
    # The rows with the errors of 2.0 x noise are those of k > 120; recounted in k's own unit.
    assert [(round(lb / feature_unit, 4), round(ub / feature_unit, 4)) for lb, ub, _ in regions] == \
        [(120.5, 139.5), (139.5, 199.0)]
    assert [count for *_, count in regions] == [((k >= 120.5) & (k < 139.5)).sum(), (k >= 139.5).sum()]
    # A category ranked by its levels' mean scores: levels whose errors are in a tiny unit are parted too.
    codes = np.repeat(np.arange(4.0), 60)
    errors = np.sqrt(np.repeat([4.0, 0.0, 3.0, 0.0], 60))
    assert _tree_regions(codes, errors * prediction_unit * feature_unit ** 0.5, "categorical") == \
        [(1.5, 2.5, 60), (0.0, 0.5, 60)]


@settings(max_examples=20, deadline=None)
@given(seed=st.integers(0, 50), feature_exponent=st.integers(-44, 30), prediction_exponent=st.integers(-150, 150))
@example(seed=3, feature_exponent=-9, prediction_exponent=0)
@example(seed=3, feature_exponent=0, prediction_exponent=-7)
def test_tree_regions_do_not_depend_on_units(seed, feature_exponent, prediction_exponent):
    k, pred = _steps_table(seed)
    unit, scale = 10.0 ** feature_exponent, 10.0 ** prediction_exponent
    plain = _tree_regions(k, pred, "numerical")
    far = _tree_regions(k * unit, pred * scale, "numerical")
    assert [count for *_, count in far] == [count for *_, count in plain]
    for (lb, ub, _), (plain_lb, plain_ub, _) in zip(far, plain):
        np.testing.assert_allclose([lb / unit, ub / unit], [plain_lb, plain_ub], rtol=1e-5)
