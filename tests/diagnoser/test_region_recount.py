"""Weak-spot and overfit regions hold exactly the rows inside their stated bounds.

Every bound is closed below and open above, except an upper bound that is the
largest value of the searched rows (for the second feature: among the searched
rows inside the region's first interval), which is closed. The data put rows on
the bin edges and several at the maximum of the searched rows, where the other
data set stops lower, so a region counted with another closure shows.
"""

import numpy as np
import pytest
from sklearn.metrics import mean_squared_error, roc_auc_score

from kelvra.diagnoser import FrailZone, OverFit, OverFitComp
from kelvra.diagnoser._slicing import region_table_in_units

from .scored_regions import Scored, search_path  # noqa: F401  (search_path: a fixture)

RECOUNT_METRICS = {"AUC": (roc_auc_score, 1), "MSE": (mean_squared_error, -1)}


def edge_data(task, train_top=100, test_top=95, seed=3):
    """Columns a (whole numbers 0..top: every bin edge of 10 bins is a value), b (0..50), and the score.

    The training part reaches ``train_top`` (ten rows there), the test part stops at ``test_top``;
    predictions are poor for a >= 80 and plainly wrong at the training maximum.
    """
    gen = np.random.default_rng(seed)
    parts = []
    for n, top in ((400, train_top), (300, test_top)):
        a = np.concatenate([np.arange(0, top + 1, 10), np.full(10, top), gen.integers(0, top + 1, n)]).astype(float)
        b = gen.integers(0, 51, len(a)).astype(float)
        b[: len(a) // 10] = 50.0  # rows at the second feature's maximum and on its edges
        y = gen.integers(0, 2, len(a)).astype(float)
        noise = np.where(a >= 80, 0.45, 0.15) * gen.standard_normal(len(a))
        score = np.clip(np.where(y == 1, 0.7, 0.3) + noise, 0.01, 0.99)
        score[a == train_top] = 1 - score[a == train_top]
        if task == "regression":
            y = 4 * y + gen.normal(scale=0.1, size=len(a))
            score = 4 * score
            score[a == train_top] += 3.0
        parts.append(np.column_stack([a, b, score, y]))
    data = np.vstack(parts)
    n_train = len(parts[0])
    return dict(x=data[:, :3], y=data[:, 3], train_idx=np.arange(n_train),
                test_idx=np.arange(n_train, len(data)), feature_names=["a", "b", "s"],
                feature_types=["numerical"] * 3)


def inside(x, region, fidx, searched):
    """Rows of ``x`` inside the region's stated bounds, the closed ends read off the searched rows."""
    top1 = searched[:, fidx[0]].max()
    lo, hi = region["lb1"], region["ub1"]
    v = x[:, fidx[0]]
    mask = (v >= lo) & ((v <= hi) if hi == top1 else (v < hi))
    if len(fidx) > 1:
        s = searched[:, fidx[0]]
        first = (s >= lo) & ((s <= hi) if hi == top1 else (s < hi))
        top2 = searched[first, fidx[1]].max()
        w = x[:, fidx[1]]
        mask &= (w >= region["lb2"]) & ((w <= region["ub2"]) if region["ub2"] == top2 else (w < region["ub2"]))
    return np.where(mask)[0]


def recount(data, diag, metric, region, searched):
    """{"train": (rows, score), "test": (rows, score)} of a region, counted from scratch."""
    func = RECOUNT_METRICS[metric][0]
    x, y = data["x"], data["y"]
    pred = x[:, 2]
    out = {}
    for part in ("train", "test"):
        idx = data[part + "_idx"]
        rows = inside(x[idx], region, diag.fidx, searched)
        out[part] = (rows, func(y[idx][rows], pred[idx][rows]) if len(rows) else np.nan)
    return out


def drawn_value(fig, region):
    """The main panel's curve at the middle of a one-feature region."""
    xs, ys = fig.axes[0].lines[0].get_data()
    middle = np.argmin(np.abs(xs - (region["lb1"] + region["ub1"]) / 2))
    return ys[middle]


FRAIL_CASES = [
    # task, metric, slice features, use_test, method
    ("classification", "AUC", ["a"], False, "histogram"),
    ("classification", "AUC", ["a"], True, "histogram"),
    ("classification", "AUC", ["a", "b"], False, "histogram"),
    ("regression", "MSE", ["a"], False, "histogram"),
    ("regression", "MSE", ["b", "a"], False, "histogram"),
    ("regression", "MSE", ["a"], False, "tree"),
]


@pytest.mark.parametrize("task,metric,features,use_test,method", FRAIL_CASES)
def test_weak_regions_match_a_recount(search_path, task, metric, features, use_test, method):
    data = edge_data(task) if not use_test else edge_data(task, train_top=95, test_top=100)
    diag = FrailZone(Scored(task), features, task_type=task, metric=metric, threshold=1.05, min_samples=5,
                     use_test=use_test, method=method)
    diag.fit(data["x"], data["y"], data["train_idx"], data["test_idx"], feature_names=data["feature_names"],
             feature_types=data["feature_types"])
    slicer = diag.diag
    regions = slicer.weak_region_stats
    assert regions, "the data should hold weak regions"
    searched_part = "test" if use_test else "train"
    searched = data["x"][data[searched_part + "_idx"]]
    sign = RECOUNT_METRICS[metric][1]
    fig = FrailZone.plot_marginal(diag.get_marginal())
    expected_target = []
    for region in regions:
        counted = recount(data, slicer, metric, region, searched)
        assert (region["#Train"], region["#Test"]) == (len(counted["train"][0]), len(counted["test"][0]))
        for part in ("train", "test"):
            np.testing.assert_allclose(region[f"{part}_{metric}"], counted[part][1], rtol=1e-9, equal_nan=True)
        searched_score = region[f"{searched_part}_{metric}"]
        assert sign * searched_score <= sign * slicer.threshold_value  # listed as weak, and weak it is
        if len(features) == 1:
            np.testing.assert_allclose(drawn_value(fig, region), searched_score, rtol=1e-9)
        expected_target.append(counted[searched_part][0])
    np.testing.assert_array_equal(diag.get_target_idx(), np.concatenate(expected_target))


@pytest.mark.parametrize("task,metric,features", [
    ("classification", "AUC", ["a"]), ("regression", "MSE", ["a"]), ("regression", "MSE", ["a", "b"]),
])
def test_overfit_regions_match_a_recount(search_path, task, metric, features):
    # The bins are cut on the test rows: the test part reaches 100, the training part stops at 95.
    data = edge_data(task, train_top=95, test_top=100)
    diag = OverFit(Scored(task), features, task_type=task, metric=metric, threshold=1.01, min_samples=5)
    diag.fit(data["x"], data["y"], data["train_idx"], data["test_idx"], feature_names=data["feature_names"],
             feature_types=data["feature_types"])
    regions = diag.diag.detected_region_stats
    assert regions, "the data should hold overfit regions"
    searched = data["x"][data["test_idx"]]
    sign = RECOUNT_METRICS[metric][1]
    fig = OverFit.plot_marginal(diag.get_marginal())
    for region in regions:
        counted = recount(data, diag.diag, metric, region, searched)
        assert (region["#Train"], region["#Test"]) == (len(counted["train"][0]), len(counted["test"][0]))
        gap = counted["test"][1] - counted["train"][1]
        np.testing.assert_allclose(region["Gap"], gap, rtol=1e-9)
        assert sign * gap <= sign * diag.diag.threshold_value
        if len(features) == 1:
            np.testing.assert_allclose(drawn_value(fig, region), gap, rtol=1e-9)


def test_overfit_comparison_draws_each_models_region_gaps():
    data = edge_data("regression", train_top=95, test_top=100)
    comp = OverFitComp({"m": Scored("regression")}, "a", metric="MSE", min_samples=5)
    comp.fit(data["x"], data["y"], train_idx=data["train_idx"], test_idx=data["test_idx"],
             feature_names=data["feature_names"], feature_types=data["feature_types"])
    curve = comp.compare().value["data"]
    xs, gaps = curve[:, 1].astype(float), curve[:, 2].astype(float)
    regions = comp.overfit_dict["m"].diag.detected_region_stats
    assert regions
    for region in regions:
        middle = np.argmin(np.abs(xs - (region["lb1"] + region["ub1"]) / 2))
        np.testing.assert_allclose(gaps[middle], region["Gap"], rtol=1e-9)


def _letters(feature, values):
    """Names the codes 0..4 of "a" as the categories a..e ("" between codes); other features are numbers."""
    values = np.asarray(values, dtype=float)
    if feature != "a":
        return values, "numerical"
    labels = np.full(values.shape, "", dtype=object)
    whole = (values == np.round(values)) & (values >= 0) & (values <= 4)
    labels[whole] = [chr(ord("a") + int(v)) for v in values[whole]]
    return labels, "categorical"


def test_a_category_at_a_closed_upper_bound_is_named_with_the_region():
    # Category "e" (code 4) only among the test rows: the training search closes its last bin at "d",
    # whose rows are predicted badly.
    gen = np.random.default_rng(0)
    train_codes, test_codes = np.repeat(np.arange(4.0), 25), np.repeat(np.arange(5.0), 10)
    codes = np.r_[train_codes, test_codes]
    y = gen.normal(size=len(codes))
    score = y + np.where(codes == 3, 2.0, 0.1) * gen.standard_normal(len(codes))
    x = np.column_stack([codes, np.zeros(len(codes)), score])
    diag = FrailZone(Scored("regression"), ["a"], metric="MSE", threshold=1.05, min_samples=5)
    diag.fit(x, y, np.arange(100), np.arange(100, 150), feature_names=["a", "b", "s"],
             feature_types=["categorical", "numerical", "numerical"])
    shown = region_table_in_units(diag, ["a"], None, _letters)
    row = shown.iloc[0]
    # The levels are named once, in a column named after the feature.
    assert "[a" not in shown.columns and "a)" not in shown.columns
    assert (row["a"], row["#Train"], row["#Test"]) == ("{d}", 25, 10)
