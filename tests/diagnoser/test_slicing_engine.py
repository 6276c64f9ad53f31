"""The native slicing engine against the numpy procedure of the slicers' own ``_fit1d``/``_fit2d``.

The Python searches of ``HistogramSlicing`` and ``HistogramDetector`` are the
plain numpy transcription of the documented procedure (np.unique, np.histogram,
masks, np.average, np.digitize, scipy's percentileofscore, the metric
functions); with ``_use_native`` off they run it. Every case runs both ways and
requires the same records: same bounds, same scores bit for bit, same counts
and order.
"""

import os
import signal
import time

import numpy as np
import pytest
import scipy.stats

from kelvra._core import slicing
from kelvra.diagnoser import _slicing
from kelvra.diagnoser.frailzone import HistogramSlicing
from kelvra.diagnoser.overfit import HistogramDetector
from kelvra.utils.bin_edges import snap_edges

NAMES = ["a", "b", "c"]


def same(left, right):
    """Deep equality of records, NaN equal to NaN, and the integer 0 kept apart from 0.0."""
    if left is None or right is None:
        assert left is None and right is None
    elif isinstance(left, dict):
        assert isinstance(right, dict) and list(left) == list(right)
        for key in left:
            same(left[key], right[key])
    elif isinstance(left, (list, tuple)):
        assert len(left) == len(right)
        for a, b in zip(left, right):
            same(a, b)
    elif isinstance(left, np.ndarray):
        np.testing.assert_array_equal(left, right)
    elif isinstance(left, (int, np.integer)) and not isinstance(left, (bool, np.bool_)):
        assert isinstance(right, (int, np.integer)) and left == right
    else:
        assert (np.isnan(left) and np.isnan(right)) or left == right, (left, right)


def weak_search(x, y, pred, w, slice_features, metric, native, threshold=1.2, bins=10, min_samples=5):
    slicer = HistogramSlicing(slice_features=slice_features, threshold=threshold, bins=bins,
                              min_samples=min_samples, metric=metric)
    slicer._use_native = native
    slicer.feature_names = NAMES
    if slicer.is_metric_additive:
        scores = slicer.scoring_func(y, pred)
    else:
        scores = slicer.scoring_func(y, pred, sample_weight=_slicing.positive_weights(w))
    slicer._fit(x, y, pred, scores, sample_weight=w)
    return slicer


def compare_weak(*args, **kwargs):
    native = weak_search(*args, native=True, **kwargs)
    python = weak_search(*args, native=False, **kwargs)
    same(native.weak_region, python.weak_region)
    same(native.rule_list, python.rule_list)
    np.testing.assert_array_equal(native.bins1d, python.bins1d)
    same(getattr(native, "bin_stats", None), getattr(python, "bin_stats", None))
    assert native.threshold_value == python.threshold_value
    return native


def overfit_search(parts, slice_features, metric, native, threshold=1.2, bins=10, min_samples=5):
    detector = HistogramDetector(slice_features=slice_features, threshold=threshold, bins=bins,
                                 min_samples=min_samples, metric=metric)
    detector._use_native = native
    detector.feature_names = NAMES
    detector._fit(*parts)
    return detector


def compare_overfit(parts, *args, **kwargs):
    native = overfit_search(parts, *args, native=True, **kwargs)
    python = overfit_search(parts, *args, native=False, **kwargs)
    same(native.detected_region, python.detected_region)
    same(native.rule_list, python.rule_list)
    np.testing.assert_array_equal(native.bins1d, python.bins1d)
    same(getattr(native, "bin_stats", None), getattr(python, "bin_stats", None))
    return native


# --------------------------------------------------------------------------- data


def columns(kind, n, gen):
    """A slice column of one of the edge-case shapes."""
    if kind == "uniform":
        return gen.uniform(-3, 5, n)
    if kind == "on_edges":  # integers 0..10: with 10 bins every value sits on an edge
        return gen.integers(0, 11, n).astype(float)
    if kind == "scaled":  # whole numbers 0..30 on a 0-1 scale: some sit a hair off an edge
        return gen.integers(0, 31, n) / 30.0
    if kind == "constant":
        return np.full(n, 2.5)
    if kind == "two_values":
        return gen.choice([0.0, 1.0], n)
    if kind == "gap":  # empty bins in the middle
        return np.where(gen.uniform(size=n) < 0.5, gen.uniform(0, 1, n), gen.uniform(3, 4, n))
    raise ValueError(kind)


KINDS = ["uniform", "on_edges", "scaled", "constant", "two_values", "gap"]


def regression(n, gen, kind0, kind1="uniform"):
    x = np.column_stack([columns(kind0, n, gen), columns(kind1, n, gen), gen.uniform(size=n)])
    y = x[:, 0] + gen.normal(size=n)
    pred = x[:, 0] + 0.3 * np.sin(3 * x[:, 1]) + gen.normal(scale=0.5, size=n) * (x[:, 1] > 0.5)
    return x, y, pred


def classification(n, gen, kind0, kind1="uniform"):
    x = np.column_stack([columns(kind0, n, gen), columns(kind1, n, gen), gen.uniform(size=n)])
    # Class 1 only on the high end of the first feature: many bins hold one class (AUC NaN).
    y = (x[:, 0] + 0.3 * gen.normal(size=n) > np.median(x[:, 0])).astype(float)
    proba = np.clip(0.5 + 0.4 * (y - 0.5) + 0.3 * gen.normal(size=n), 0, 1)
    return x, y, proba


def weights(mode, n, gen):
    if mode is None:
        return None
    w = gen.uniform(0.2, 3, n)
    if mode == "zeros":
        w[gen.uniform(size=n) < 0.4] = 0.0
    if mode == "all_zero":
        w[:] = 0.0
    return w


# --------------------------------------------------------------------------- weak-spot search


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("weight_mode", [None, "random", "zeros", "all_zero"])
@pytest.mark.parametrize("metric", ["MSE", "MAE", "R2"])
def test_weak_search_one_feature_matches_numpy(kind, weight_mode, metric):
    gen = np.random.default_rng(hash((kind, weight_mode, metric)) % 2**32)
    x, y, pred = regression(600, gen, kind)
    w = weights(weight_mode, 600, gen)
    for threshold in (1.0, 1.2):
        compare_weak(x, y, pred, w, ["a"], metric, threshold=threshold)


@pytest.mark.parametrize("kind0,kind1", [("uniform", "uniform"), ("on_edges", "gap"), ("gap", "on_edges"),
                                         ("constant", "uniform"), ("two_values", "constant"),
                                         ("scaled", "scaled")])
@pytest.mark.parametrize("weight_mode", [None, "zeros"])
@pytest.mark.parametrize("metric", ["MSE", "R2"])
def test_weak_search_two_features_matches_numpy(kind0, kind1, weight_mode, metric):
    gen = np.random.default_rng(7)
    x, y, pred = regression(900, gen, kind0, kind1)
    w = weights(weight_mode, 900, gen)
    compare_weak(x, y, pred, w, ["a", "b"], metric, bins=6)


@pytest.mark.parametrize("metric", ["ACC", "AUC", "F1", "LogLoss", "Brier"])
@pytest.mark.parametrize("two", [False, True])
def test_weak_search_classification_matches_numpy(metric, two):
    gen = np.random.default_rng(3)
    x, y, proba = classification(800, gen, "uniform", "on_edges")
    pred = proba if metric in ("AUC", "LogLoss", "Brier") else (proba > 0.5).astype(float)
    features = ["a", "b"] if two else ["a"]
    slicer = compare_weak(x, y, pred, weights("zeros", 800, gen), features, metric, bins=8)
    if metric == "AUC":
        # Single-class bins score NaN and are never weak; the search went on.
        assert any(np.isnan(rule["values"]) for rule in slicer.rule_list)


def test_weak_search_equality_with_threshold_is_weak():
    # Per-sample scores 0/1 (squared errors of 0 or 1); bins of 10 rows; threshold 1 makes the
    # threshold value the overall mean 0.45, which bins 2-4 and 7 hit exactly.
    x = np.arange(100, dtype=float)
    ones_per_bin = [2, 3, 5, 5, 5, 2, 3, 5, 6, 9]
    errors = np.concatenate([[1.0] * k + [0.0] * (10 - k) for k in ones_per_bin])
    y, pred = errors, np.zeros(100)
    slicer = compare_weak(x.reshape(-1, 1).repeat(3, axis=1), y, pred, None, ["a"], "MSE", threshold=1.0,
                          min_samples=10)
    assert slicer.threshold_value == 0.45
    # Lower is better: bins scoring >= 0.45 are weak; runs [2, 5) + [7, 10) merge.
    assert [(r["lb1"], r["ub1"]) for r in slicer.weak_region] == [(19.8, 49.5), (69.3, 99.0)]


@pytest.mark.parametrize("threshold", [0.9, 1.0, 1.5])
def test_overfit_search_equality_and_merging(threshold):
    gen = np.random.default_rng(11)
    x = np.column_stack([gen.integers(0, 11, 700).astype(float), gen.integers(0, 5, 700).astype(float),
                         np.zeros(700)])
    y = (x[:, 0] > 5).astype(float)
    pred = np.where(gen.uniform(size=700) < 0.2, 1 - y, y)
    parts = (x[:400], y[:400], pred[:400], x[400:], y[400:], np.where(gen.uniform(size=300) < 0.4, 1 - y[400:],
                                                                      y[400:]))
    for features in (["a"], ["a", "b"]):
        compare_overfit(parts, features, "ACC", threshold=threshold)


def test_second_feature_edges_inside_each_first_bin_are_snapped_as_numpy_does():
    # Tenths 0..1 on the second feature: ten inner bins of each first bin put 0.3 a hair under its edge.
    gen = np.random.default_rng(12)
    n = 1200
    x = np.column_stack([gen.choice([0.0, 1.0], n), gen.integers(0, 11, n) / 10.0, np.zeros(n)])
    y = x[:, 1] + gen.normal(size=n) * (1 + 2 * (x[:, 1] == 0.3))
    pred = x[:, 1]
    # A threshold no bin reaches: no merging, one rule per bin.
    rules = compare_weak(x, y, pred, None, ["a", "b"], "MSE", threshold=100.0, bins=10, min_samples=1).rule_list
    assert 0.3 in {rule["splits"]["f1"]["lb"] for rule in rules}
    for rule in rules:  # each rule counts the rows inside its bounds
        f0, f1 = rule["splits"]["f0"], rule["splits"]["f1"]
        inside = (x[:, 0] >= f0["lb"]) & (x[:, 0] <= f0["ub"]) & (x[:, 1] >= f1["lb"]) \
            & ((x[:, 1] < f1["ub"]) | ((x[:, 1] == f1["ub"]) & (f1["ub"] == 1.0)))
        assert inside.sum() == rule["counts"]
    parts = (x[:700], y[:700], pred[:700] + 0.1, x[700:], y[700:], pred[700:])
    compare_overfit(parts, ["a", "b"], "MSE", threshold=0.5, bins=10, min_samples=1)


# --------------------------------------------------------------------------- overfit search


def split(x, y, pred, gen, widen):
    train = gen.uniform(size=len(y)) < 0.6
    test = ~train
    x = x.copy()
    if widen:  # training values beyond the test range: no bin in 1-D, first/last bin in 2-D
        x[np.where(train)[0][:20], 0] = x[:, 0].max() + 1.0
        x[np.where(train)[0][20:40], 0] = x[:, 0].min() - 1.0
    return x[train], y[train], pred[train], x[test], y[test], pred[test]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", ["MSE", "MAE", "R2"])
@pytest.mark.parametrize("two", [False, True])
def test_overfit_search_regression_matches_numpy(kind, metric, two):
    gen = np.random.default_rng(5)
    x, y, pred = regression(1000, gen, kind, "gap")
    train_x, train_y, train_pred, test_x, test_y, test_pred = split(x, y, pred, gen, widen=kind == "uniform")
    test_pred = test_pred + gen.normal(scale=1.0, size=len(test_pred)) * (test_x[:, 0] > np.median(test_x[:, 0]))
    for wmode in (None, "zeros"):
        w_train = weights(wmode, len(train_y), gen)
        w_test = weights(wmode, len(test_y), gen)
        parts = (train_x, train_y, train_pred, test_x, test_y, test_pred, w_train, w_test)
        for threshold in (1.05, 1.2):
            compare_overfit(parts, ["a", "b"] if two else ["a"], metric, threshold=threshold, bins=7)


@pytest.mark.parametrize("metric", ["AUC", "ACC", "LogLoss"])
def test_overfit_search_classification_matches_numpy(metric):
    gen = np.random.default_rng(9)
    x, y, proba = classification(1200, gen, "uniform", "two_values")
    pred = proba if metric != "ACC" else (proba > 0.5).astype(float)
    parts = split(x, y, pred, gen, widen=True)
    for features in (["a"], ["a", "b"]):
        compare_overfit(parts + (None, weights("all_zero", len(parts[4]), gen)), features, metric, threshold=1.02)


def test_overfit_search_box_without_train_rows_has_no_gap():
    # Test rows cover [0, 10]; training rows only [0, 5): upper bins have no training rows.
    gen = np.random.default_rng(0)
    test_x = np.column_stack([np.linspace(0, 10, 200), np.zeros(200), np.zeros(200)])
    train_x = np.column_stack([gen.uniform(0, 5, 300), np.zeros(300), np.zeros(300)])
    parts = (train_x, train_x[:, 0], train_x[:, 0] + 0.1, test_x, test_x[:, 0], test_x[:, 0] + 0.5)
    detector = compare_overfit(parts, ["a"], "MSE", threshold=1.5, bins=10)
    assert np.isnan([rule["values"] for rule in detector.rule_list[-5:]]).all()
    assert not np.isnan([rule["values"] for rule in detector.rule_list[:-5]]).any()


# --------------------------------------------------------------------------- engine details


@pytest.mark.parametrize("values", [
    np.array([0.0, 1.0]), np.full(5, 7.0), np.array([-1e-300, 0.0, 1e-300]), np.linspace(-1, 1, 1001) ** 3,
    np.array([1e15, 1e15 + 2.0, 1e15 + 4.0]), np.random.default_rng(1).normal(size=5000),
    (np.arange(3.0, 9.0) - 3.0) / 5.0, (np.round(np.arange(1.69, 2.3, 0.01), 2) - 1.69) / (2.29 - 1.69),
])
@pytest.mark.parametrize("bins", [1, 3, 5, 10, 64])
def test_edges_are_numpy_histogram_edges_snapped_onto_the_values(values, bins):
    result = slicing.weak_search(values, scores=np.zeros(len(values)), bins=bins, min_samples=1, score_sign=-1.0,
                                 threshold_value=1.0)
    n = min(len(np.unique(values)), bins)
    expected = snap_edges(np.histogram_bin_edges(values, bins=n), np.unique(values))
    assert result["edges"].tobytes() == expected.tobytes()


@pytest.mark.parametrize("values, bins, edge, value", [
    ((np.arange(3.0, 9.0) - 3.0) / 5.0, 5, 3, 3.0 / 5.0),  # whole numbers 3..8: 6 on the fourth edge
    ((np.round(np.arange(1.69, 2.3, 0.01), 2) - 1.69) / (2.29 - 1.69), 3, 2, (2.09 - 1.69) / (2.29 - 1.69)),
])
def test_a_value_scaled_a_hair_off_an_edge_sits_on_it(values, bins, edge, value):
    assert np.histogram_bin_edges(values, bins=bins)[edge] != value  # the rounding the snapping mends
    result = slicing.weak_search(values, scores=np.zeros(len(values)), bins=bins, min_samples=1, score_sign=-1.0,
                                 threshold_value=1.0)
    assert result["edges"][edge] == value


def test_mean_is_numpy_average_bit_for_bit():
    gen = np.random.default_rng(4)
    for n in (1, 7, 8, 9, 127, 128, 129, 1000, 70001):
        scores = gen.standard_normal(n) * 10.0 ** gen.integers(-8, 8, n)
        w = gen.uniform(size=n)
        for weight in (None, w):
            got = slicing.score_members(np.array([0, n]), np.arange(n), scores=scores, weight=weight)[0]
            assert got == np.average(scores, weights=weight)


@pytest.mark.parametrize("n", [400, 120_000], ids=["serial", "boxes-on-threads"])
def test_region_members_and_conditional_max_match_masks(n):
    gen = np.random.default_rng(8)
    c0, c1 = gen.integers(0, 6, n).astype(float), gen.integers(0, 6, n).astype(float)
    lb1, ub1 = np.array([0.0, 2.0, 5.0, 1.0]), np.array([3.0, 5.0, 5.0, 4.0])
    lb2, ub2 = np.array([1.0, 0.0, 0.0, 2.0]), np.array([5.0, 2.0, 5.0, 9.0])
    closed1, closed2 = np.array([False, True, True, False]), np.array([True, False, True, False])
    offsets, items = slicing.region_members(lb1, ub1, closed1, c0, lb2, ub2, closed2, c1)
    tops = slicing.conditional_max(lb1, ub1, closed1, c0, c1)
    for r in range(4):
        in1 = (c0 >= lb1[r]) & ((c0 <= ub1[r]) if closed1[r] else (c0 < ub1[r]))
        in2 = (c1 >= lb2[r]) & ((c1 <= ub2[r]) if closed2[r] else (c1 < ub2[r]))
        np.testing.assert_array_equal(items[offsets[r]:offsets[r + 1]], np.where(in1 & in2)[0])
        assert tops[r] == c1[in1].max()
    assert np.isnan(slicing.conditional_max(np.array([9.0]), np.array([10.0]), np.array([False]), c0, c1)[0])


def test_percentile_bounds_follow_scipy():
    # One first-feature value; the second feature 1..4: inner edges 1, 1.75, 2.5, 3.25, 4.
    x = np.column_stack([np.zeros(4), np.arange(1.0, 5.0), np.zeros(4)])
    scores = np.array([0.0, 0.0, 5.0, 5.0])
    result = slicing.weak_search(x[:, 0], x[:, 1], scores=scores, bins=4, min_samples=1, score_sign=-1.0,
                                 threshold_value=1.0)
    assert list(result["boxes"]["lb2q"]) == [scipy.stats.percentileofscore(x[:, 1], 2.5, kind="strict")] == [50.0]
    assert list(result["boxes"]["ub2q"]) == [100.0]


@pytest.mark.parametrize("call,message", [
    (lambda: slicing.weak_search(np.array([1.0, np.nan]), scores=np.zeros(2), bins=3, min_samples=1,
                                 score_sign=1.0, threshold_value=0.0), "finite"),
    (lambda: slicing.weak_search(np.array([1.0, 2.0]), scores=np.zeros(2), bins=0, min_samples=1,
                                 score_sign=1.0, threshold_value=0.0), "positive"),
    (lambda: slicing.weak_search(np.zeros(0), scores=np.zeros(0), bins=3, min_samples=1, score_sign=1.0,
                                 threshold_value=0.0), "no rows"),
    (lambda: slicing.weak_search(np.array([1.0, 2.0]), scores=np.zeros(3), bins=3, min_samples=1,
                                 score_sign=1.0, threshold_value=0.0), "values"),
    (lambda: slicing.weak_search(np.array([1.0, 2.0]), y=np.zeros(2), pred=np.zeros(2), bins=3, min_samples=1,
                                 score_sign=1.0, threshold_value=0.0, metric="XYZ"), "Unknown metric"),
    (lambda: slicing.overfit_search(np.array([0.0, 1.0]), np.array([0.0, 1.0]), np.zeros(2), np.array([0.0, 2.0]),
                                    np.zeros(2), np.zeros(2), bins=2, min_samples=1, score_sign=1.0,
                                    threshold_value=0.0, metric="AUC"), "classes"),
    # float row positions are refused rather than truncated (1.9 would score row 1)
    (lambda: slicing.score_members(np.array([0, 2]), np.array([0.2, 1.9]), scores=np.zeros(3)),
     "items must hold integers"),
    (lambda: slicing.score_members(np.array([0.0, 2.0]), np.array([0, 1]), scores=np.zeros(3)),
     "offsets must hold integers"),
    # a label array of None would be read as NaN; a metric that is no name is named
    (lambda: slicing.score_members(np.array([0, 2]), np.array([0, 1]), y=[None, None], pred=np.zeros(2),
                                   metric="MSE"), "y must be an array of numbers; got dtype object"),
    (lambda: slicing.score_members(np.array([0, 2]), np.array([0, 1]), scores=np.zeros(2), weight=[None, 1]),
     "weight must be an array of numbers"),
    (lambda: slicing.score_members(np.array([0, 2]), np.array([0, 1]), y=None, pred=np.zeros(2), metric="MSE"),
     "y and pred are needed"),
    (lambda: slicing.score_members(np.array([0, 2]), np.array([0, 1]), y=np.zeros(2), pred=np.zeros(2), metric=1),
     "metric must be a metric name or None"),
    (lambda: slicing.weak_search(np.array(["a", "b"]), scores=np.zeros(2), bins=3, min_samples=1,
                                 score_sign=1.0, threshold_value=0.0), "c0 must be an array of numbers"),
])
def test_bad_input_raises_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_large_inputs_spread_over_threads_give_the_same_records(monkeypatch):
    # Over 100,000 rows the engine groups rows and scores bins on several threads
    # (capped by OMP_NUM_THREADS, which the test setup sets to 1).
    monkeypatch.setenv("OMP_NUM_THREADS", "4")
    gen = np.random.default_rng(12)
    x, y, proba = classification(120_000, gen, "uniform", "uniform")
    w = weights("zeros", 120_000, gen)
    compare_weak(x, y, proba, w, ["a"], "AUC", bins=12)
    compare_weak(x, y, (proba - y) ** 2, w, ["a", "b"], "MSE", bins=5, min_samples=500)
    compare_overfit(split(x, y, proba, gen, widen=True), ["a", "b"], "AUC", threshold=1.01, bins=4)


def test_second_feature_with_few_values_and_empty_first_bins_on_threads(monkeypatch):
    # Fewer distinct second-feature values than bins (their count is gathered per
    # chunk and joined) and first-feature bins without rows, over several threads.
    monkeypatch.setenv("OMP_NUM_THREADS", "4")
    gen = np.random.default_rng(21)
    x, y, pred = regression(120_000, gen, "gap", "on_edges")
    compare_weak(x, y, pred, weights("zeros", 120_000, gen), ["a", "b"], "MSE", bins=12, min_samples=200)
    parts = split(x, y, pred, gen, widen=True)
    compare_overfit(parts, ["a", "b"], "MSE", threshold=1.01, bins=12, min_samples=200)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_second_feature_range_keeps_the_first_zero_in_row_order(monkeypatch, threads):
    # A bin's smallest second value is -0.0 and 0.0 alike; the engine reports the
    # one its rows meet first, as a scan of the bin's rows does, however the rows
    # are split over lanes and threads.
    monkeypatch.setenv("OMP_NUM_THREADS", threads)
    n = 120_000
    gen = np.random.default_rng(4)
    c0 = np.where(np.arange(n) % 2 == 0, 0.25, 0.75)
    c1 = gen.uniform(1, 2, n)
    zeros = np.sort(gen.choice(n, 400, replace=False))
    c1[zeros] = 0.0
    c1[zeros[c0[zeros] == 0.75][1:]] = -0.0  # bin 1: 0.0 first, then -0.0
    c1[zeros[c0[zeros] == 0.25][:1]] = -0.0  # bin 0: -0.0 first, then 0.0
    result = slicing.weak_search(c0, c1, scores=gen.uniform(size=n), bins=2, min_samples=1, score_sign=-1.0,
                                 threshold_value=0.5)
    assert list(np.signbit(result["bin_stats"]["lb2"])) == [True, False]


def _search_many(n_rows=120_000, seed=17):
    gen = np.random.default_rng(seed)
    x, y, pred = regression(n_rows, gen, "uniform")
    return lambda: slicing.weak_search(x[:, 0], x[:, 1], scores=(y - pred) ** 2, bins=6, min_samples=100,
                                       score_sign=-1.0, threshold_value=1.0)


def _same_result(left, right):
    for key in ("rules", "boxes", "bin_stats"):
        for field in left[key]:
            np.testing.assert_array_equal(left[key][field], right[key][field])


def test_searches_from_several_threads_at_once_give_the_same_records(monkeypatch):
    from concurrent.futures import ThreadPoolExecutor
    monkeypatch.setenv("OMP_NUM_THREADS", "4")
    search = _search_many()
    expected = search()
    with ThreadPoolExecutor(4) as pool:
        for result in pool.map(lambda _: search(), range(8)):
            _same_result(result, expected)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_searches_on_threads_of_its_own(monkeypatch):
    # The engine keeps worker threads between searches; a forked child has none
    # of them and must start its own rather than wait for the parent's.
    monkeypatch.setenv("OMP_NUM_THREADS", "4")
    search = _search_many()
    expected = search()
    pid = os.fork()
    if pid == 0:  # the child: exit code 0 when the search ends with the same records
        code = 1
        try:
            _same_result(search(), expected)
            code = 0
        finally:
            os._exit(code)
    # A guard against a deadlocked child only: the search itself takes a second or two.
    deadline = time.monotonic() + 600
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child's search did not end")
        time.sleep(0.05)
    assert os.waitstatus_to_exitcode(status) == 0


def test_metric_input_errors_are_reported_like_the_scoring_functions():
    from kelvra.exceptions import KelvraError
    x = np.column_stack([np.linspace(0, 1, 20), np.zeros(20), np.zeros(20)])
    y = np.where(np.arange(20) < 10, 0.0, 2.0)  # not a class label
    parts = (x, np.zeros(20), np.full(20, 0.5), x, y, np.full(20, 0.5))
    with pytest.raises(KelvraError, match="Cannot compute"):
        overfit_search(parts, ["a"], "AUC", native=True)


@pytest.mark.parametrize("view", ["strided", "reversed"])
def test_slice_columns_are_read_in_place_or_copied(view):
    gen = np.random.default_rng(13)
    x = gen.uniform(size=(500, 3))
    scores = gen.uniform(size=500)
    if view == "reversed":
        x, scores = x[::-1], scores[::-1].copy()
    kwargs = dict(scores=scores, bins=7, min_samples=3, score_sign=-1.0, threshold_value=0.55)
    in_place = slicing.weak_search(x[:, 0], x[:, 2], **kwargs)
    copied = slicing.weak_search(np.ascontiguousarray(x[:, 0]), np.ascontiguousarray(x[:, 2]), **kwargs)
    for key in ("rules", "boxes", "bin_stats"):
        for field in in_place[key]:
            np.testing.assert_array_equal(in_place[key][field], copied[key][field])
    parts = dict(train_y=scores[:300], test_y=scores[300:], train_pred=np.zeros(300), test_pred=np.zeros(200),
                 bins=5, min_samples=3, score_sign=-1.0, threshold_value=0.0, metric="MSE")
    in_place = slicing.overfit_search(x[:300, 1], x[300:, 1], train_c1=x[:300, 0], test_c1=x[300:, 0], **parts)
    copied = slicing.overfit_search(*(np.ascontiguousarray(c) for c in (x[:300, 1], x[300:, 1])),
                                    train_c1=np.ascontiguousarray(x[:300, 0]),
                                    test_c1=np.ascontiguousarray(x[300:, 0]), **parts)
    np.testing.assert_array_equal(in_place["rules"]["value"], copied["rules"]["value"])
    np.testing.assert_array_equal(in_place["boxes"]["lb2"], copied["boxes"]["lb2"])


def region_raster_row_by_row(regions, x0, x1, grid):
    """The region map with one pass over the rows per region, as the figure's procedure states it."""
    img = np.zeros((grid, grid)) - 1
    x0_grid = np.linspace(np.min(x0), np.max(x0), grid)
    x1_grid = np.linspace(np.min(x1), np.max(x1), grid)
    labels = []
    for idx, item in enumerate(regions):
        if item["ub1"] == np.max(x0):
            loc1 = np.where((x0_grid >= item["lb1"]) & (x0_grid <= item["ub1"]))[0]
            loc11 = np.where((x0 >= item["lb1"]) & (x0 <= item["ub1"]))[0]
        else:
            loc1 = np.where((x0_grid >= item["lb1"]) & (x0_grid < item["ub1"]))[0]
            loc11 = np.where((x0 >= item["lb1"]) & (x0 < item["ub1"]))[0]
        if len(loc11) == 0:
            labels.append(None)
            continue
        if item["ub2"] == np.max(x1[loc11]):
            loc2 = np.where((x1_grid >= item["lb2"]) & (x1_grid <= item["ub2"]))[0]
        else:
            loc2 = np.where((x1_grid >= item["lb2"]) & (x1_grid < item["ub2"]))[0]
        img[np.ix_(loc1, loc2)] = (idx % 5) + 1
        labels.append(((loc1.mean() - 0.01 * grid) / grid, (loc2.mean() - 0.015 * grid) / grid)
                      if len(loc1) and len(loc2) else None)
    return img, labels


@pytest.mark.parametrize("missing", [False, True], ids=["engine", "numpy-with-nan"])
def test_region_map_equals_the_pass_per_region(missing):
    gen = np.random.default_rng(3)
    x0 = np.round(gen.uniform(0, 1, 500), 2)
    x1 = np.round(gen.uniform(-1, 1, 500), 2)
    if missing:
        x1[gen.choice(500, 30, replace=False)] = np.nan
    cuts0, cuts1 = np.linspace(0, 1, 5), np.linspace(-1, 1, 5)
    regions = [{"lb1": cuts0[i], "ub1": cuts0[i + 1], "lb2": cuts1[j], "ub2": cuts1[j + 1]}
               for i in range(4) for j in range(4) if (i + j) % 2 == 0]
    regions += [{"lb1": x0.max(), "ub1": x0.max(), "lb2": -1.0, "ub2": np.nanmax(x1[x0 == x0.max()])},  # closed
                {"lb1": 2.0, "ub1": 3.0, "lb2": 0.0, "ub2": 1.0}]  # no row inside
    img, labels = _slicing.region_raster(regions, x0, x1, 50)
    expected_img, expected_labels = region_raster_row_by_row(regions, x0, x1, 50)
    np.testing.assert_array_equal(img, expected_img)
    assert labels == expected_labels and labels[-1] is None


def test_density_bars_count_distinct_values_as_numpy_does():
    gen = np.random.default_rng(5)
    for values, bins in ((gen.normal(size=5000), 10), (np.repeat([1.0, 2.0, 3.0], 2000), 10),
                         (np.r_[np.zeros(1000), np.arange(20.0)], 10), (np.array([4.0]), 3)):
        density, edges, _, _ = _slicing.density_bars(values, bins)
        expected = np.histogram(values, bins=min(len(np.unique(values)), bins), density=True)
        np.testing.assert_array_equal(density, expected[0])
        np.testing.assert_array_equal(edges, expected[1])


@pytest.fixture
def two_level_grouping():
    """Searches group their rows in two levels (by blocks of groups, then by group) whatever their count,
    the path of very many inner bins (large bin counts on large data)."""
    former = slicing._set_two_level_groups(0)
    yield
    slicing._set_two_level_groups(former)


@pytest.mark.parametrize("n,threads", [(3000, "1"), (120_000, "4")], ids=["serial", "on-threads"])
def test_two_level_grouping_gives_the_numpy_records(two_level_grouping, monkeypatch, n, threads):
    # Rows, and the rows of joined regions, must keep row order inside every group after both levels.
    monkeypatch.setenv("OMP_NUM_THREADS", threads)
    gen = np.random.default_rng(41)
    x, y, pred = regression(n, gen, "gap", "uniform")
    w = weights("zeros", n, gen)
    compare_weak(x, y, pred, w, ["a", "b"], "MSE", bins=12, min_samples=n // 600)
    compare_weak(x, y, pred, w, ["a"], "MAE", bins=40, min_samples=n // 600)
    compare_overfit(split(x, y, pred, gen, widen=True), ["a", "b"], "MSE", threshold=1.01, bins=12,
                    min_samples=n // 600)
    x, y, proba = classification(n, gen, "uniform", "on_edges")
    compare_weak(x, y, proba, w, ["a", "b"], "AUC", bins=6, min_samples=n // 300)
    compare_overfit(split(x, y, proba, gen, widen=False), ["a", "b"], "AUC", threshold=1.01, bins=5)


def test_many_bins_count_the_distinct_second_values_by_sorting():
    # Past 128 bins the second feature's distinct values of a first-feature bin are counted by sorting
    # them: -0.0 and 0.0 count as one value, repeated values once, as np.unique does.
    gen = np.random.default_rng(43)
    n = 4000
    x, y, pred = regression(n, gen, "uniform", "uniform")
    x[:, 0] = np.floor(x[:, 0] * 4)  # 32 first-feature bins of about 125 rows
    x[:, 1] = np.round(x[:, 1] * 20) / 4
    x[gen.uniform(size=n) < 0.2, 1] = -0.0
    x[gen.uniform(size=n) < 0.1, 1] = 0.0
    compare_weak(x, y, pred, None, ["a", "b"], "MSE", bins=150, min_samples=3)
    compare_overfit(split(x, y, pred, gen, widen=True), ["a", "b"], "MAE", threshold=1.01, bins=150, min_samples=3)
