"""The shared diagnoser helpers: metrics, distances, the fake classifier, bucketing."""

import threading
from concurrent.futures import ThreadPoolExecutor

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from hypothesis import given, settings
from hypothesis import strategies as st
import pytest
from scipy import stats
from sklearn import metrics as skm
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.calibration import CalibratedClassifierCV
from sklearn.frozen import FrozenEstimator

from kelvra.diagnoser.utils import (
    Bucketing,
    FakeClassifier,
    calculate_distance,
    column_distances,
    energy_dist,
    estimator_type,
    split_distances,
    get_scoring_metric,
    twosample_split,
    twosample_test,
)
from kelvra.exceptions import KelvraError

REFERENCES = {
    "MSE": lambda y, p, w: skm.mean_squared_error(y, p, sample_weight=w),
    "MAE": lambda y, p, w: skm.mean_absolute_error(y, p, sample_weight=w),
    "R2": lambda y, p, w: skm.r2_score(y, p, sample_weight=w),
    "ACC": lambda y, p, w: skm.accuracy_score(y, p, sample_weight=w),
    "AUC": lambda y, p, w: skm.roc_auc_score(y, p, sample_weight=w),
    "F1": lambda y, p, w: skm.f1_score(y, p, sample_weight=w, zero_division=0),
    "LogLoss": lambda y, p, w: skm.log_loss(y, p, sample_weight=w, labels=[0, 1]),
    "Brier": lambda y, p, w: skm.brier_score_loss(y, p, sample_weight=w),
}
FLAGS = {  # sign, needs_proba, additive
    "MSE": (-1, False, True), "MAE": (-1, False, True), "R2": (1, False, False),
    "ACC": (1, False, True), "AUC": (1, True, False), "F1": (1, False, False),
    "LogLoss": (-1, True, True), "Brier": (-1, True, True),
}


def _inputs(key, gen, n=400, ties=False):
    y_cls = gen.integers(0, 2, size=n).astype(float)
    proba = gen.uniform(size=n)
    if ties:
        proba = np.round(proba, 1)
    if key in ("MSE", "MAE", "R2"):
        y = gen.normal(size=n)
        return y, y + gen.normal(scale=0.5, size=n)
    if FLAGS[key][1]:
        return y_cls, proba
    return y_cls, (proba > 0.5).astype(float)


@pytest.mark.parametrize("key", list(REFERENCES))
@pytest.mark.parametrize("weighting", ["none", "weights", "zero weights", "ties"])
def test_scoring_functions_match_scikit_learn(key, weighting):
    gen = np.random.default_rng(len(key) + len(weighting))
    y, p = _inputs(key, gen, ties=weighting == "ties")
    w = None
    if weighting in ("weights", "zero weights"):
        w = gen.uniform(0.5, 2.0, size=len(y))
        if weighting == "zero weights":
            w[::3] = 0.0
    name, sign, func, needs_proba, additive = get_scoring_metric(key, average=True)
    assert (name, sign, needs_proba, additive) == (key,) + FLAGS[key]
    assert func(y, p, sample_weight=w) == pytest.approx(REFERENCES[key](y, p, w), rel=1e-9, abs=1e-12)
    assert func(y.reshape(-1, 1), p) == pytest.approx(REFERENCES[key](y, p, None), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("key", list(REFERENCES))
def test_degenerate_subsets_score_without_raising(key):
    _, _, func, _, _ = get_scoring_metric(key, average=True)
    assert np.isnan(func(np.array([]), np.array([])))
    one_class_y = np.ones(6)
    pred = np.array([0.9, 0.8, 0.7, 0.6, 0.2, 1.0])
    if not FLAGS[key][1] and key not in ("MSE", "MAE", "R2"):
        pred = (pred > 0.5).astype(float)
    value = func(one_class_y, pred)
    if key == "AUC":
        assert np.isnan(value)
    else:
        assert value == pytest.approx(REFERENCES[key](one_class_y, pred, None))


def test_f1_without_positives_and_logloss_on_one_class():
    _, _, f1, _, _ = get_scoring_metric("F1", average=True)
    assert f1(np.zeros(4), np.zeros(4)) == 0.0
    _, _, logloss, _, _ = get_scoring_metric("LogLoss", average=True)
    assert logloss(np.zeros(3), np.array([0.1, 0.2, 0.3])) == pytest.approx(
        skm.log_loss([0, 0, 0], [0.1, 0.2, 0.3], labels=[0, 1]))


@pytest.mark.parametrize("key, expected", [
    ("MSE", lambda y, p: (y - p) ** 2),
    ("MAE", lambda y, p: np.abs(y - p)),
    ("ACC", lambda y, p: (y == p).astype(float)),
    ("LogLoss", lambda y, p: -(y * np.log(np.clip(p, 1e-15, 1)) + (1 - y) * np.log(np.clip(1 - p, 1e-15, 1)))),
    ("Brier", lambda y, p: (y - p) ** 2),
])
def test_per_sample_terms_of_additive_metrics(key, expected):
    gen = np.random.default_rng(5)
    y, p = _inputs(key, gen, n=50)
    _, _, func, _, additive = get_scoring_metric(key, average=False)
    assert additive
    terms = func(y, p)
    assert terms.shape == (50,)
    np.testing.assert_allclose(terms, expected(y, p), rtol=1e-9, atol=1e-12)
    # Weighted means of the terms are the weighted metrics.
    w = gen.uniform(size=50)
    _, _, mean_func, _, _ = get_scoring_metric(key, average=True)
    assert np.average(terms, weights=w) == pytest.approx(mean_func(y, p, sample_weight=w), rel=1e-9)


def test_non_additive_metric_stays_one_number_per_sample_request():
    gen = np.random.default_rng(2)
    y, p = _inputs("AUC", gen, n=60)
    w = gen.uniform(size=60)
    _, _, func, _, additive = get_scoring_metric("AUC", average=False)
    assert not additive
    assert func(y, p, sample_weight=w) == pytest.approx(skm.roc_auc_score(y, p, sample_weight=w))


def test_metric_resolution_errors_and_default():
    assert get_scoring_metric(None, average=True)[0] == "MSE"
    for bad in ("mse", "RMSE", 3):
        with pytest.raises(KelvraError, match=r"^Unsupported value of metric\.$"):
            get_scoring_metric(bad, average=True)
    _, _, func, _, _ = get_scoring_metric("ACC", average=True)
    with pytest.raises(KelvraError, match="ACC"):
        func(np.array([0, 1, 2]), np.array([0, 1, 1]))  # a class other than 0 and 1
    with pytest.raises(KelvraError, match="MSE"):
        get_scoring_metric("MSE", average=True)[2](np.zeros(3), np.zeros(4))


def test_scoring_configuration_dict():
    config = {"name": "MedAE", "func": lambda y, p, sample_weight=None: float(np.median(np.abs(y - p))),
              "sign": -1}
    name, sign, func, needs_proba, additive = get_scoring_metric(config, average=True)
    assert (name, sign, needs_proba, additive) == ("MedAE", -1, False, False)
    assert func(np.array([1.0, 2.0, 4.0]), np.zeros(3)) == 2.0
    additive_config = {"name": "SE", "func": lambda y, p, sample_weight=None: 0.0, "additive": True,
                       "sample_func": lambda y, p: (y - p) ** 2}
    per_row = get_scoring_metric(additive_config, average=False)[2]
    np.testing.assert_array_equal(per_row(np.array([1.0, 3.0]), np.zeros(2)), [1.0, 9.0])
    with pytest.raises(KelvraError, match="sample_func"):
        get_scoring_metric({"name": "SE", "func": len, "additive": True}, average=False)
    with pytest.raises(KelvraError, match="name"):
        get_scoring_metric({"func": len}, average=True)


def test_scoring_functions_are_thread_safe():
    gen = np.random.default_rng(9)
    chunks = [_inputs("AUC", gen, n=300) for _ in range(16)]
    func = get_scoring_metric("AUC", average=True)[2]
    expected = [skm.roc_auc_score(y, p) for y, p in chunks]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda c: func(*c), chunks))
    np.testing.assert_allclose(got, expected)


# --------------------------------------------------------------------------- distances


def test_calculate_distance_numerical_methods():
    gen = np.random.default_rng(11)
    a, b = gen.normal(size=500), gen.normal(0.5, size=300)
    assert calculate_distance(a, b, method="WD1") == pytest.approx(stats.wasserstein_distance(a, b))
    assert calculate_distance(a, b, method="ks") == pytest.approx(stats.ks_2samp(a, b).statistic)
    assert calculate_distance(a, b, method="Euclidean") == pytest.approx(abs(a.mean() - b.mean()))
    # PSI bins are cut on the pooled sample: the order of the samples does not matter.
    for bucket in ("uniform", "quantile"):
        assert calculate_distance(a, b, buckettype=bucket) == pytest.approx(
            calculate_distance(b, a, buckettype=bucket))
    assert calculate_distance(a, b, buckettype="quantile") != calculate_distance(a, b)
    with_nan = np.concatenate([a, [np.nan]])
    assert calculate_distance(with_nan, b, method="WD1") == calculate_distance(a, b, method="WD1")


def test_quantile_psi_of_a_binary_column_reads_its_shares():
    # 0/1 rows: the pooled quantiles are 0 and 1 only, each filling whole steps. Cut into one bin, a
    # shift of the shares from 47 % to 62 % read as PSI 0; each value keeps its bin.
    reference = np.r_[np.zeros(114), np.ones(102)]
    worst = np.r_[np.zeros(9), np.ones(15)]
    p, q = np.array([114, 102]) / 216, np.array([9, 15]) / 24
    expected = float(np.sum((p - q) * np.log(p / q)))
    assert calculate_distance(reference, worst, buckettype="quantile") == pytest.approx(expected)
    both = np.c_[reference, reference * 3.0]
    flipped = np.c_[worst, worst * 3.0]
    np.testing.assert_allclose(column_distances(both, flipped, psi_buckets="quantile"), [expected, expected])
    inside = np.r_[np.zeros(216, bool), np.ones(24, bool)]
    np.testing.assert_allclose(split_distances(np.r_[both, flipped], inside, psi_buckets="quantile"),
                               [expected, expected])


def test_calculate_distance_on_categories():
    a = np.array(["red", "red", "blue", "green"], dtype=object)
    b = np.array(["red", "blue", "blue", None], dtype=object)
    # Shares over the union {blue, green, red, missing}: a = (1/4, 1/4, 2/4, 0 -> eps), b = (2/4, 0 -> eps, 1/4, 1/4).
    p, q = np.array([0.25, 0.25, 0.5, 1e-4]), np.array([0.5, 1e-4, 0.25, 0.25])
    assert calculate_distance(a, b, method="PSI", samples_type="categorical") == pytest.approx(
        np.sum((p - q) * np.log(p / q)))
    # WD1/KS: the total variation distance of the shares, as categories have no order.
    total_variation = 0.5 * np.abs(np.array([0.25, 0.25, 0.5, 0]) - np.array([0.5, 0, 0.25, 0.25])).sum()
    assert calculate_distance(a, b, method="wd1", samples_type="Categorical") == pytest.approx(total_variation)
    # Text is compared as categories even when called numerical.
    assert calculate_distance(a, b, method="KS") == pytest.approx(total_variation)


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA])
def test_a_missing_category_is_a_category_of_its_own(missing):
    """Groups alike in their present categories but missing them at other rates are far apart, as the model
    (which codes a missing category as a level) reads them; a group whose values are all missing is measured."""
    gen = np.random.default_rng(1)
    a = gen.choice(["x", "y", "z"], 500).astype(object)
    b = gen.choice(["x", "y", "z"], 500).astype(object)
    b[gen.uniform(size=500) < 0.4] = missing
    a[:10] = missing
    shares = lambda s: pd.Series(s).fillna("(missing)").value_counts(normalize=True)
    p, q = shares(a).align(shares(b), fill_value=0)
    p, q = np.maximum(p.to_numpy(), 1e-4), np.maximum(q.to_numpy(), 1e-4)
    assert calculate_distance(a, b, samples_type="categorical") == pytest.approx(np.sum((p - q) * np.log(p / q)))
    codes = np.where(pd.isna(b), np.nan, pd.Series(b).map({"x": 0.0, "y": 1.0, "z": 2.0}))
    assert calculate_distance(a, b, method="KS", samples_type="categorical") == pytest.approx(
        calculate_distance(np.where(pd.isna(a), np.nan, pd.Series(a).map({"x": 0.0, "y": 1.0, "z": 2.0})), codes,
                           method="KS", samples_type="categorical"))
    everything_missing = np.array([missing] * 5, dtype=object)
    assert calculate_distance(a, everything_missing, method="KS", samples_type="categorical") == pytest.approx(
        1 - 10 / 500)
    assert np.isnan(calculate_distance(a, a[:0], samples_type="categorical"))


@pytest.mark.parametrize("method", ["PSI", "WD1", "KS"])
def test_numeric_categories_equal_their_object_form(method):
    """Category codes held as numbers give the distances of the same values held as objects."""
    gen = np.random.default_rng(5)
    a = gen.choice([3.0, -1.0, 0.0, 7.5], size=300)
    b = np.append(gen.choice([3.0, 0.0, 11.0], size=200), np.nan)
    fast = calculate_distance(a, b, method=method, samples_type="categorical")
    general = calculate_distance(a.astype(object), b.astype(object), method=method, samples_type="categorical")
    assert fast == general


@pytest.mark.parametrize("method", ["PSI", "WD1", "KS", "Euclidean"])
def test_calculate_distance_of_an_empty_sample_is_nan(method, recwarn):
    assert np.isnan(calculate_distance(np.array([]), np.array([1.0, 2.0]), method=method))
    assert np.isnan(calculate_distance(np.array([np.nan]), np.array([1.0]), method=method))
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("kwargs, message", [
    ({"method": "L2"}, "method"),
    ({"method": None}, "method"),
    ({"buckettype": "log"}, "buckettype"),
])
def test_calculate_distance_rejects_unknown_options(kwargs, message):
    with pytest.raises(KelvraError, match=rf"^Unsupported value of {message}\.$"):
        calculate_distance(np.ones(3), np.ones(3), **kwargs)


@pytest.mark.parametrize("samples_type", ["numerical", "ordinal", None])
def test_calculate_distance_reads_any_other_type_tag_as_numeric(samples_type):
    a, b = np.array([0.0, 1.0, 2.0, 3.0]), np.array([1.0, 2.0, 3.0, 9.0])
    assert calculate_distance(a, b, method="WD1", samples_type=samples_type) == pytest.approx(2.25)


@pytest.mark.parametrize("method", ["psi", "WD1", "KS", "Euclidean"])
@pytest.mark.parametrize("buckets", ["uniform", "quantile"])
def test_column_distances_equal_one_call_per_column(method, buckets):
    gen = np.random.default_rng(4)
    a, b = gen.normal(size=(400, 4)), gen.normal(0.3, 1.2, size=(250, 4))
    a[::7, 1] = np.nan  # missing cells are dropped per column
    a[:, 2], b[:, 2] = np.round(a[:, 2]), np.round(b[:, 2])  # ties
    a[:, 3] = np.nan  # a column with nothing left: NaN
    types = [None, ["numerical", "numerical", "categorical", "numerical"]]
    for feature_types in types:
        expected = [calculate_distance(a[:, j], b[:, j], method=method, buckettype=buckets,
                                       samples_type=(feature_types or ["numerical"] * 4)[j]) for j in range(4)]
        got = column_distances(a, b, feature_types, distance_metric=method, psi_buckets=buckets)
        np.testing.assert_array_equal(got, expected)
    with pytest.raises(KelvraError, match="method"):
        column_distances(a, b, distance_metric="L2")


def test_energy_dist():
    gen = np.random.default_rng(4)
    a, b = gen.uniform(size=200), gen.uniform(size=150) ** 2
    assert energy_dist(a.reshape(-1, 1), b.reshape(-1, 1)) == pytest.approx(stats.energy_distance(a, b))
    assert np.isnan(energy_dist(np.zeros((0, 2)), np.ones((3, 2))))
    with pytest.raises(KelvraError, match="same number of columns"):
        energy_dist(np.zeros((3, 2)), np.zeros((3, 1)))


# --------------------------------------------------------------------------- two-sample test


@pytest.fixture
def two_samples():
    gen = np.random.default_rng(6)
    s1 = np.column_stack([gen.normal(size=300), gen.integers(0, 3, size=300), gen.normal(size=300)])
    s2 = np.column_stack([gen.normal(1.0, size=200), gen.integers(0, 4, size=200), gen.normal(size=200)])
    return s1, s2, ["a", "cat", "c"], ["numerical", "categorical", "numerical"]


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_twosample_distances_are_per_feature_largest_first(two_samples, metric):
    s1, s2, names, types = two_samples
    result = twosample_test(sample1=s1, sample2=s2, feature_names=names, feature_types=types,
                            distance_metric=metric, psi_buckets="quantile", show_feature=None, figsize=(6, 4),
                            plot_title="In vs out")
    value = result.value
    expected = {name: calculate_distance(s1[:, j], s2[:, j], method=metric, buckettype="quantile",
                                         samples_type=types[j]) for j, name in enumerate(names)}
    assert sorted(value["features"]) == sorted(names)
    assert value[metric] == sorted(value[metric], reverse=True)
    assert dict(zip(value["features"], value[metric])) == pytest.approx(expected)
    assert value["figure"].axes[0].get_title() == "In vs out"


def test_twosample_shows_one_feature(two_samples):
    s1, s2, names, types = two_samples
    numeric = twosample_test(sample1=s1, sample2=s2, feature_names=names, feature_types=types, show_feature="a",
                             sample1_name="train_x", sample2_name="test_x").value
    assert len(numeric["x"]) == 2 and [len(x) for x in numeric["x"]] == [len(y) for y in numeric["y"]]
    assert sum(numeric["y"][0]) == pytest.approx(1.0) and numeric["y_label"] == "Proportion"
    legend = [t.get_text() for t in numeric["figure"].axes[0].get_legend().get_texts()]
    assert legend == ["train_x", "test_x"]
    categories = twosample_test(sample1=s1, sample2=s2, feature_names=names, feature_types=types,
                                show_feature="cat").value
    assert list(categories["x"][0]) == ["0.0", "1.0", "2.0", "3.0"]
    assert categories["y"][0][3] == 0.0


def test_twosample_handles_text_columns():
    s1 = np.array([["a", 1.0], ["b", 2.0], ["a", 3.0]], dtype=object)
    s2 = np.array([["b", 1.5], ["c", 2.5]], dtype=object)
    value = twosample_test(sample1=s1, sample2=s2, feature_names=["t", "v"],
                           feature_types=["categorical", "numerical"], distance_metric="KS").value
    assert set(value["features"]) == {"t", "v"}


@pytest.mark.parametrize("kwargs, message", [
    ({"show_feature": "zzz"}, "show_feature"),
    ({"distance_metric": "L1"}, "distance_metric"),
    ({"psi_buckets": "tree"}, "psi_buckets"),
    ({"sample2": np.zeros((0, 3))}, "empty"),
])
def test_twosample_rejects_bad_input(two_samples, kwargs, message):
    s1, s2, names, types = two_samples
    args = {"sample1": s1, "sample2": s2, "feature_names": names, "feature_types": types}
    args.update(kwargs)
    with pytest.raises(KelvraError, match=message):
        twosample_test(**args)


@pytest.mark.parametrize("metric, buckets", [("PSI", "uniform"), ("PSI", "quantile"), ("WD1", "uniform"),
                                             ("KS", "uniform")])
def test_a_split_sample_compares_as_its_two_parts_gathered(two_samples, metric, buckets):
    # One sample and a flag per row, a categorical column among numbers (one with missing values): the
    # record of twosample_test given the flagged rows and the others.
    s1, s2, names, types = two_samples
    x = np.concatenate([s1, s2])
    x[::9, 2] = np.nan
    inside = np.random.default_rng(2).permutation(np.arange(len(x)) < len(s1))
    for show in (None, "a", "cat"):
        split = twosample_split(x, inside, feature_names=names, feature_types=types, distance_metric=metric,
                                psi_buckets=buckets, show_feature=show).value
        gathered = twosample_test(sample1=x[inside], sample2=x[~inside], feature_names=names, feature_types=types,
                                  distance_metric=metric, psi_buckets=buckets, show_feature=show).value
        assert split.keys() == gathered.keys()
        for key in set(split) - {"figure"}:
            np.testing.assert_equal(split[key], gathered[key])
    for flags, message in ((np.zeros(len(x), bool), "sample1 is empty"), (np.ones(len(x), bool), "sample2 is empty")):
        with pytest.raises(KelvraError, match=message):
            twosample_split(x, flags, feature_names=names, feature_types=types)


# --------------------------------------------------------------------------- fake classifier


def test_fake_classifier_answers_with_its_predictions():
    proba = np.array([0.2, 0.7, 0.9])
    fake = FakeClassifier(prediction_proba=proba, prediction=np.array([0, 1, 1]))
    np.testing.assert_array_equal(fake.predict_proba(np.zeros((3, 2))), np.column_stack([1 - proba, proba]))
    np.testing.assert_array_equal(fake.predict(np.zeros((3, 2))), [0, 1, 1])
    assert estimator_type(fake) == "classifier" and list(fake.classes_) == [0, 1]
    with pytest.raises(KelvraError, match="holds 3 predictions but was asked for 2 rows"):
        fake.predict_proba(np.zeros((2, 2)))
    fake.set_new_pred(prediction_proba=np.array([0.1, 0.1, 0.6]))
    np.testing.assert_array_equal(fake.predict(np.zeros(3)), [0, 1, 1])  # labels kept
    fake.set_new_pred(prediction=np.array([1, 1, 0]), prediction_proba=None)
    np.testing.assert_array_equal(fake.predict_proba(np.zeros(3))[:, 1], [0.1, 0.1, 0.6])
    np.testing.assert_array_equal(fake.predict(np.zeros(3)), [1, 1, 0])


def test_fake_classifier_as_prefit_model_of_isotonic_calibration():
    gen = np.random.default_rng(0)
    proba = gen.uniform(size=200)
    y = (gen.uniform(size=200) < proba ** 2).astype(int)
    fake = FakeClassifier(prediction=(proba > 0.5).astype(int), prediction_proba=proba)
    rows = np.arange(200)
    x = np.zeros((200, 1))
    calibrated = CalibratedClassifierCV(FrozenEstimator(fake), cv=[(rows, rows)], method="isotonic").fit(x, y)
    first = calibrated.predict_proba(x)[:, 1]
    assert np.all(np.diff(first[np.argsort(proba)]) >= -1e-12)  # isotonic in the held probability
    inner = calibrated.calibrated_classifiers_[0].estimator
    inner.set_new_pred(prediction_proba=proba[::-1].copy())
    np.testing.assert_allclose(calibrated.predict_proba(x)[:, 1], first[::-1])


# --------------------------------------------------------------------------- bucketing


def test_bucketing_uniform_and_quantile():
    rows = np.column_stack([np.zeros(8), [0.0, 1, 2, 3, 4, 5, 6, 10.0]])
    names, types = ["z", "v"], ["numerical", "numerical"]
    ids, ranges = Bucketing(feature="v", method="uniform", n_bins=5, feature_names=names,
                            feature_types=types).get_group_idx(rows)
    # Edges 0, 2, 4, 6, 8, 10: the bucket [8, 10] holds the top value only; [6, 8) is empty and
    # the ids stay dense so that the highest id is the top bucket.
    np.testing.assert_array_equal(ids, [0, 0, 1, 1, 2, 2, 3, 4])
    assert ranges[-1] == [8.0, 10.0] and ranges[-2] == [6.0, 8.0] and ranges[0] == [0.0, 2.0]
    assert len(ranges) == 8 and ranges[1:3] == [[0.0, 2.0], [2.0, 4.0]]
    assert ranges == [[0.0, 2.0]] * 2 + [[2.0, 4.0]] * 2 + [[4.0, 6.0]] * 2 + [[6.0, 8.0], [8.0, 10.0]]
    ids, ranges = Bucketing(feature="v", method="quantile", n_bins=4, feature_names=names,
                            feature_types=types).get_group_idx(rows)
    assert sorted(set(ids.tolist())) == [0, 1, 2, 3] and np.bincount(ids).tolist() == [2, 2, 2, 2]
    ids, ranges = Bucketing(feature="z", method="quantile", n_bins=4, feature_names=names,
                            feature_types=types).get_group_idx(rows)
    assert set(ids.tolist()) == {0} and ranges[0] == [0.0, 0.0]


def test_bucketing_categorical_and_errors():
    rows = np.array([[2.0], [0.0], [2.0], [5.0]])
    ids, ranges = Bucketing(feature="c", method="uniform", n_bins=3, feature_names=["c"],
                            feature_types=["categorical"]).get_group_idx(rows)
    np.testing.assert_array_equal(ids, [1, 0, 1, 2])
    assert ranges == [[2.0], [0.0], [2.0], [5.0]]
    with pytest.raises(KelvraError, match="method"):
        Bucketing(feature="c", method="tree", n_bins=3, feature_names=["c"], feature_types=["numerical"])
    with pytest.raises(KelvraError, match="feature"):
        Bucketing(feature="d", method="uniform", n_bins=3, feature_names=["c"], feature_types=["numerical"])
    with pytest.raises(KelvraError, match="n_bins"):
        Bucketing(feature="c", method="uniform", n_bins=0, feature_names=["c"], feature_types=["numerical"])


# --------------------------------------------------------------------------- estimator types


class _Declared:
    _estimator_type = "regressor"


class _Tagged(RegressorMixin, BaseEstimator):
    pass


class _Locked:
    def __init__(self):
        self.lock = threading.Lock()


@pytest.mark.parametrize("obj, expected", [
    (_Declared(), "regressor"), (_Tagged(), "regressor"), (_Locked(), None), (FakeClassifier(), "classifier"),
])
def test_estimator_type_reads_plain_objects(obj, expected):
    assert estimator_type(obj) == expected


@settings(max_examples=120, deadline=None)
@given(values=st.lists(st.one_of(st.integers(-4, 4).map(lambda v: v / 2), st.floats(-3, 3, allow_nan=False),
                                 st.integers(0, 30).map(lambda k: k * 0.1)), min_size=1, max_size=80),
       n_bins=st.integers(1, 12), method=st.sampled_from(["uniform", "quantile"]))
def test_bucket_edges_read_the_rows_beside_their_points_as_the_sorted_column(values, n_bins, method):
    """The edges found from the rows beside the snapping and tie points are those the whole sorted
    column gives (edges a hair off a value, values filling quantile steps, ties)."""
    from kelvra.diagnoser.utils import _tied_quantile_edges
    from kelvra.utils.bin_edges import quantile_edges, snap_edges

    numeric = np.asarray(values, dtype=float)
    bucketing = Bucketing(feature="x", method=method, n_bins=n_bins, feature_names=["x"])
    ordered = np.sort(numeric)
    if method == "uniform":
        edges = np.linspace(numeric.min(), numeric.max(), n_bins + 1)
        expected = np.unique(snap_edges(edges, ordered, even=True))
        expected = np.array([expected[0], expected[0]]) if len(expected) == 1 else expected
    else:
        edges = quantile_edges(ordered, n_bins)
        expected = _tied_quantile_edges(snap_edges(edges, ordered, even=False), ordered)
    np.testing.assert_array_equal(bucketing._edges(numeric), expected)


def test_categorical_buckets_give_each_row_its_category_on_demand():
    rows = np.array([[3.0, 1.0], [1.0, 2.0], [3.0, 3.0], [2.0, 4.0]])
    ids, ranges = Bucketing(feature="c", method="uniform", n_bins=3, feature_names=["c", "v"],
                            feature_types=["categorical", "numerical"]).get_group_idx(rows)
    assert list(ids) == [2, 0, 2, 1]
    assert len(ranges) == 4 and ranges[0] == [3.0] and ranges[-1] == [2.0] and ranges[1:3] == [[1.0], [3.0]]
    assert ranges == [[3.0], [1.0], [3.0], [2.0]]


@settings(max_examples=40, deadline=None)
@given(st.lists(st.text(alphabet=" ab", max_size=2), min_size=1, max_size=4, unique=True), st.data())
def test_every_level_of_the_share_bars_is_named_as_the_tables_name_it(names, data):
    # The empty text printed as nothing: its pair of bars stood under a blank tick.
    from kelvra.diagnoser._region_figures import category_namer
    from kelvra.utils.validation import shown_level

    names = sorted(names)
    codes = st.lists(st.integers(0, len(names) - 1), min_size=1, max_size=8)
    first, second = np.array(data.draw(codes), float), np.array(data.draw(codes), float)
    labels = lambda feature, values: [names[int(v)] for v in values]  # noqa: E731
    figure = twosample_test(sample1=first[:, None], sample2=second[:, None], feature_names=["c"],
                            feature_types=["categorical"], show_feature="c", level_labels=labels).value["figure"]
    held = sorted(set(first) | set(second))
    ticks = [t.get_text() for t in figure.axes[0].get_xticklabels()]
    plt.close(figure)
    assert ticks == [shown_level(names[int(c)]) for c in held]
    # The density bars under a weak-region map name their codes alike.
    scaler = lambda feature, values: (np.array([names[int(v)] for v in values], dtype=object),  # noqa: E731
                                      "categorical")
    namer = category_namer({"feature_names": ["c"], "fidx": [0]}, scaler, 0)
    assert [namer(c) for c in held] == [shown_level(names[int(c)]) for c in held]
