"""Rows of weight 0 count for nothing in the weak-spot and overfit searches.

A bin or region whose rows weigh 0 in total has no score: it is never weak or
overfit, and a listed region shows such a part without a score. Every score
is recounted with scikit-learn's weighted metrics.
"""

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error, roc_auc_score

from kelvra.diagnoser import FrailZone, OverFit, OverFitComp
from kelvra.diagnoser._undefined_scores import region_note, table_note, worst_scores_missing, worst_scores_note

from .scored_regions import Scored, search_path  # noqa: F401  (search_path: a fixture)

METRICS = {"AUC": roc_auc_score, "MSE": mean_squared_error}


def weighted_data(task, seed=5):
    """Columns a (0..100), b and the score; the predictions are poor for a >= 70, whose rows all weigh 0."""
    gen = np.random.default_rng(seed)
    n = 900
    a = gen.uniform(0, 100, n)
    b = gen.uniform(0, 50, n)
    y = gen.integers(0, 2, n).astype(float)
    score = np.clip(np.where(y == 1, 0.7, 0.3) + np.where(a >= 70, 0.5, 0.15) * gen.standard_normal(n), 0.01, 0.99)
    if task == "regression":
        y, score = 4 * y + gen.normal(scale=0.1, size=n), 4 * score
    w = np.where(a >= 70, 0.0, gen.uniform(0.2, 3.0, n))
    w[(a > 30) & (a < 40)] *= gen.uniform(size=((a > 30) & (a < 40)).sum()) < 0.5  # some zeros elsewhere too
    return dict(x=np.column_stack([a, b, score]), y=y, train_idx=np.arange(600), test_idx=np.arange(600, n),
                sample_weight=w, feature_names=["a", "b", "s"], feature_types=["numerical"] * 3)


def _inside(x, region, fidx, searched):
    top1 = searched[:, fidx[0]].max()
    v = x[:, fidx[0]]
    mask = (v >= region["lb1"]) & ((v <= region["ub1"]) if region["ub1"] == top1 else (v < region["ub1"]))
    if len(fidx) > 1:
        s = searched[:, fidx[0]]
        first = (s >= region["lb1"]) & ((s <= region["ub1"]) if region["ub1"] == top1 else (s < region["ub1"]))
        top2 = searched[first, fidx[1]].max()
        u = x[:, fidx[1]]
        mask &= (u >= region["lb2"]) & ((u <= region["ub2"]) if region["ub2"] == top2 else (u < region["ub2"]))
    return np.flatnonzero(mask)


def _recount(data, region, fidx, searched, metric):
    out = {}
    for part in ("train", "test"):
        idx = data[part + "_idx"]
        rows = _inside(data["x"][idx], region, fidx, searched)
        y, pred, w = data["y"][idx][rows], data["x"][idx][rows, 2], data["sample_weight"][idx][rows]
        out[part] = (w.sum(), METRICS[metric](y, pred, sample_weight=w) if w.sum() > 0 else np.nan)
    return out


CASES = [
    # view, task, metric, slice features, searched part, method
    ("frailzone", "regression", "MSE", ["a"], "train", "histogram"),
    ("frailzone", "regression", "MSE", ["a"], "test", "histogram"),
    ("frailzone", "regression", "MSE", ["a", "b"], "train", "histogram"),
    ("frailzone", "regression", "MSE", ["a"], "train", "tree"),
    ("frailzone", "classification", "AUC", ["a"], "train", "histogram"),
    ("overfit", "regression", "MSE", ["a"], "test", "histogram"),
    ("overfit", "regression", "MSE", ["a", "b"], "test", "histogram"),
    ("overfit", "classification", "AUC", ["a"], "test", "histogram"),
]


@pytest.mark.parametrize("view, task, metric, features, searched_part, method", CASES)
def test_regions_weigh_their_rows_and_leave_weightless_bins_out(search_path, view, task, metric, features,
                                                                searched_part, method):
    data = weighted_data(task)
    if view == "frailzone":
        diag = FrailZone(Scored(task), features, task_type=task, metric=metric, threshold=1.0, min_samples=5,
                         use_test=searched_part == "test", method=method)
    else:
        diag = OverFit(Scored(task), features, task_type=task, metric=metric, threshold=1.0, min_samples=5)
    diag.fit(data["x"], data["y"], data["train_idx"], data["test_idx"], sample_weight=data["sample_weight"],
             feature_names=data["feature_names"], feature_types=data["feature_types"])
    regions = diag.diag.weak_region_stats if view == "frailzone" else (diag.diag.detected_region_stats or [])
    searched = data["x"][data[searched_part + "_idx"]]
    for region in regions:
        counted = _recount(data, region, diag.diag.fidx, searched, metric)
        assert counted[searched_part][0] > 0, "a region of rows that all weigh 0 was listed"
        for part in ("train", "test"):
            np.testing.assert_allclose(region[f"{part}_{metric}"], counted[part][1], rtol=1e-9, equal_nan=True)
        if view == "frailzone":
            assert region["weightless"] == [p for p in ("test", "train") if counted[p][0] == 0]
    if method == "histogram":
        # The rows at a >= 70 fill whole bins of a, which are left out of the search and counted.
        assert diag.weightless_bins() >= (3 if len(features) == 1 else 1)


def test_a_region_part_that_weighs_nothing_is_shown_without_a_score_and_said():
    # The search on the training rows finds the weak bin at a >= 90; its test rows all weigh 0.
    gen = np.random.default_rng(2)
    a = np.r_[gen.uniform(0, 100, 400), gen.uniform(0, 100, 200)]
    y = gen.normal(size=600)
    pred = y + np.where(a >= 90, 3.0, 0.1) * gen.standard_normal(600)
    w = np.where((np.arange(600) >= 400) & (a >= 80), 0.0, 1.0)
    diag = FrailZone(Scored("regression"), ["a"], task_type="regression", metric="MSE", threshold=1.5,
                     min_samples=5)
    diag.fit(np.column_stack([a, pred]), y, np.arange(400), np.arange(400, 600), sample_weight=w,
             feature_names=["a", "s"], feature_types=["numerical"] * 2)
    table = diag.get_result().value["data"]
    stats = diag.diag.weak_region_stats
    row = next(r for r, record in enumerate(stats) if record["weightless"] == ["test"])
    assert np.isnan(table.loc[row, "test_MSE"]) and np.isnan(table.loc[row, "Gap"]) and table.loc[row, "#Test"] > 0
    note = region_note(table, [record["weightless"] for record in stats])
    assert f"test_MSE (and the Gap) is undefined (NaN) for region row {row} of the table" in note
    assert "the test samples there all weigh 0" in note


class _Shifted(Scored):
    def predict(self, x):
        return super().predict(x) + 0.3


def test_compared_gap_curves_name_the_part_that_weighs_nothing_at_each_point(search_path):
    data = weighted_data("regression")
    w = data["sample_weight"].copy()
    a = data["x"][:, 0]
    train = np.zeros(len(a), dtype=bool)
    train[data["train_idx"]] = True
    w[train & (a >= 70)] = 1.0  # only the test rows at a >= 70 weigh 0
    comp = OverFitComp({"s": Scored("regression"), "shifted": _Shifted("regression")}, "a", bins=10,
                       min_samples=10**6, metric="MSE")
    comp.fit(data["x"], data["y"], sample_weight=w, train_idx=data["train_idx"], test_idx=data["test_idx"],
             feature_names=data["feature_names"], feature_types=data["feature_types"])
    value = comp.compare().value
    weightless = comp.weightless_points()
    test_a, test_w = a[data["test_idx"]], w[data["test_idx"]]
    edges = np.linspace(test_a.min(), test_a.max(), 11)
    for model in ("s", "shifted"):
        mine = value["data"][:, 0] == model
        points = value["data"][mine, 1].astype(float)
        bins = np.minimum(np.searchsorted(edges, points, side="right") - 1, 9)
        inside = [(test_a >= edges[b]) & ((test_a <= edges[b + 1]) if b == 9 else (test_a < edges[b + 1]))
                  for b in range(10)]
        unweighed = np.array([not test_w[inside[b]].sum() > 0 for b in bins])
        assert unweighed.any() and not unweighed.all()
        labels = [weightless[i] for i in np.flatnonzero(mine)]
        assert labels == [("test",) if flag else () for flag in unweighed]
        assert np.isnan(value["data"][mine, 2].astype(float)[unweighed]).all()


def test_point_notes_give_the_weightless_cells_their_own_reason():
    table = pd.DataFrame({"Model": ["glm"] * 4 + ["gbm"] * 4, "x": [0.5, 1.0, 1.5, 2.0] * 2,
                          "MSE Gap": [np.nan, np.nan, np.nan, 0.1, np.nan, 0.2, 0.3, 0.4]})
    weightless = [("test",), ("test",), (), (), ("train", "test"), (), (), ()]
    note = table_note(table, "MSE Gap", "x", "point", "the samples near those points are too few to score",
                      "Model", weightless)
    assert note == (
        "MSE Gap is undefined (NaN) for glm at points 0.5, 1: the test samples there all weigh 0, and rows of "
        "weight 0 count for nothing. "
        "MSE Gap is undefined (NaN) for gbm at point 0.5: the train and test samples there all weigh 0, and "
        "rows of weight 0 count for nothing. "
        "MSE Gap is undefined (NaN) for glm at point 1.5: the samples near those points are too few to score.")
    assert table_note(table, "MSE Gap", "x", "point", "too few", "Model") == (
        "MSE Gap is undefined (NaN) for glm at points 0.5, 1, 1.5; gbm at point 0.5: too few.")


def test_worst_sample_notes_give_the_weightless_cells_their_own_reason():
    # Level 0.2 of glm has one repeat whose worst samples weigh 0 and one that cannot be scored otherwise.
    table = pd.DataFrame({"Model": ["glm"] * 4 + ["gbm"] * 2, "noise_level": [0.1, 0.2, 0.2, 0.3, 0.1, 0.2],
                          "AUC": [0.7, np.nan, np.nan, np.nan, np.nan, 0.6]})
    note = worst_scores_note(table, "AUC", "Model", [False, True, False, True, False, False])
    assert note == (
        "AUC is undefined (NaN) for glm at noise levels 0.2, 0.3: the worst samples all weigh 0, and rows of "
        "weight 0 count for nothing. "
        "AUC is undefined (NaN) for glm at noise level 0.2; gbm at noise level 0.1: the worst samples hold one "
        "class (or none).")


@pytest.mark.parametrize("flags, said", [
    ([True, True, True], "No score could be computed on the worst test samples: they all weigh 0, and rows of "
                         "weight 0 count for nothing; use a larger alpha."),
    # One score undefined for another reason: the weights are not the whole story.
    ([True, False, True], "No score could be computed on the worst test samples; use a larger alpha or more test "
                          "samples."),
    (None, "No score could be computed on the worst test samples; use a larger alpha or more test samples."),
])
def test_the_refusal_of_all_undefined_worst_scores_names_the_weights_only_when_they_are_the_reason(flags, said):
    assert worst_scores_missing("MSE", flags) == said
    # Every test row weightless: no alpha gives a score, whatever the flags.
    assert worst_scores_missing("MSE", flags, test_weightless=True) == (
        "No score could be computed on the worst test samples: the test samples all weigh 0, and rows of weight 0 "
        "count for nothing; prepare the data with other weights.")


@pytest.mark.parametrize("metric, other", [("AUC", "the test samples there hold one class"),
                                           ("R2", "too few test samples fall there")])
def test_region_notes_say_which_regions_have_no_test_samples_apart_from_those_too_few_to_score(metric, other):
    # A search on the training rows lists regions holding no test row beside regions whose test rows
    # cannot be scored: an empty region holds no class, and no sample too few.
    table = pd.DataFrame({"#Test": [0, 1, 5, 0], "#Train": [6, 7, 9, 4],
                          f"test_{metric}": [np.nan, np.nan, 0.8, np.nan],
                          f"train_{metric}": [0.7, 0.6, 0.9, 0.5], "Gap": [np.nan, np.nan, -0.1, np.nan]})
    assert region_note(table, [[], [], [], []]) == (
        f"test_{metric} (and the Gap) is undefined (NaN) for region rows 0, 3 of the table: there are no test "
        f"samples. test_{metric} (and the Gap) is undefined (NaN) for region row 1 of the table: {other}.")
    # Every undefined region empty, or none: one sentence, as before.
    assert region_note(table.iloc[[0, 2, 3]].reset_index(drop=True)) == (
        f"test_{metric} (and the Gap) is undefined (NaN) for region rows 0, 2 of the table: there are no test "
        "samples.")
    assert region_note(table.iloc[[1, 2]].reset_index(drop=True)) == (
        f"test_{metric} (and the Gap) is undefined (NaN) for region row 0 of the table: {other}.")


def _integer_top_data():
    """Column a (0..1), k (integers) and the score; the top bin of k, read closed by the search, holds one value."""
    gen = np.random.default_rng(0)
    n = 1000
    a, k = gen.uniform(0, 1, n), gen.integers(0, 5, n).astype(float)
    k[(a < 0.6) & (k == 4)] = 3.0  # below a = 0.6 the largest k is 3
    y = gen.normal(size=n)
    return a, k, y, y + gen.normal(scale=0.5, size=n)


def _weightless_box_count(a, k, w, bins):
    """Boxes of the two-feature histogram search (k binned inside each bin of a) whose rows weigh 0 in all."""
    found = 0
    edges = np.histogram(a, bins=bins)[1]
    for i in range(bins):
        inside = (a >= edges[i]) & ((a <= edges[i + 1]) if i == bins - 1 else (a < edges[i + 1]))
        kk, ww = k[inside], w[inside]
        n_bins = min(bins, len(np.unique(kk)))
        inner = np.histogram(kk, bins=n_bins)[1]
        for j in range(n_bins):
            box = (kk >= inner[j]) & ((kk <= inner[j + 1]) if j == n_bins - 1 else (kk < inner[j + 1]))
            found += bool(box.any() and ww[box].sum() == 0)
    return found


def test_weightless_bins_are_counted_with_the_closed_upper_bounds_the_search_gave_them(search_path):
    a, k, y, pred = _integer_top_data()
    x = np.column_stack([a, k, pred])
    train, test = np.arange(700), np.arange(700, len(y))
    # The rows at k = 3 weigh 0: below a = 0.6 they fill the closed top bin of k in each bin of a.
    w = np.where(k == 3, 0.0, 1.0)
    diag = FrailZone(Scored("regression"), ["a", "k"], task_type="regression", metric="MSE", bins=5,
                     min_samples=1, threshold=1.1)
    diag.fit(x, y, train, test, sample_weight=w, feature_names=["a", "k", "s"], feature_types=["numerical"] * 3)
    assert diag.weightless_bins() == _weightless_box_count(a[train], k[train], w[train], 5) == 5
    # The overfit bins are cut on the test rows: the training rows at the test rows' largest k are in the
    # closed last bin, also when a larger k is found among the training rows alone.
    k2 = np.where(np.arange(len(y)) < 20, 5.0, np.minimum(k, 4.0))
    w2 = np.where((np.arange(len(y)) < 700) & (k2 == 4), 0.0, 1.0)
    over = OverFit(Scored("regression"), ["k"], task_type="regression", metric="MSE", bins=5, min_samples=1)
    over.fit(np.column_stack([k2, pred]), y, train, test, sample_weight=w2, feature_names=["k", "s"],
             feature_types=["numerical"] * 2)
    last = [rule["splits"]["f0"]["ub"] for rule in over.diag.rule_list].index(4.0)
    assert np.isnan(over.diag.rule_list[last]["values"])
    assert over.weightless_rules()[last] == ("train",) and over.weightless_bins() == 1


@pytest.mark.parametrize("method", ["histogram", "tree"])
def test_a_search_on_rows_that_all_weigh_nothing_finds_no_region_and_says_why(method):
    # A segment whose training rows all weigh 0: the tree cannot be grown on them, the bins cannot be scored.
    data = weighted_data("regression")
    w = data["sample_weight"].copy()
    w[data["train_idx"]] = 0.0
    diag = FrailZone(Scored("regression"), ["a"], task_type="regression", metric="MSE", method=method,
                     threshold=1.0, min_samples=1)
    diag.fit(data["x"], data["y"], data["train_idx"], data["test_idx"], sample_weight=w,
             feature_names=data["feature_names"], feature_types=data["feature_types"])
    assert diag.get_result().value["data"] is None
    assert diag.weightless_bins() >= 1
