"""FairnessAPI's prediction-threshold and feature re-binning studies, against their literal procedures."""

import copy
import itertools
import re
import sys
import time
import types

import matplotlib.colors as mcolors
import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from sklearn.linear_model import LinearRegression, LogisticRegression

from kelvra.data.base import DataSet
from kelvra.diagnoser.fairness import Fairness
from kelvra.diagnoser.utils import Bucketing, get_scoring_metric
from kelvra.exceptions import KelvraError
from kelvra.workflow.equity_service import _binning, _row_cells, _thresholding
from kelvra.workflow.equity_service.equity_service import FairnessAPI
from kelvra.workflow.pipeline import ModelPipeline


@pytest.fixture(autouse=True)
def no_importance(monkeypatch):
    monkeypatch.setattr("kelvra.workflow.equity_service.equity_service.rank_features", lambda pipeline: (None, "off"))


def make_api(frame, target, task, drop, estimator, original_scale=True):
    dataset = DataSet(data=frame.drop(columns=[drop]))
    dataset.data_prepare(target_name=target, task_type=task, test_ratio=0.3, random_state=0)
    estimator.fit(dataset.get_x(dataset.train_idx), dataset.get_y(dataset.train_idx))
    return FairnessAPI(ModelPipeline(dataset=dataset, estimator=estimator), original_scale=original_scale)


@pytest.fixture
def credit_api(fairness_credit_frame):
    return make_api(fairness_credit_frame, "credit", "classification", "amount", LogisticRegression(max_iter=500))


@pytest.fixture
def amount_api(fairness_credit_frame):
    return make_api(fairness_credit_frame, "amount", "regression", "credit", LinearRegression())


def add_pairs(api, count):
    """1 to 3 pairs: sex, a narrow age range (few rows), and a weighted pair (w_a holds zeros)."""
    api.set_groups(group_category=["sex"], reference_group=["Male"], protected_group=["Female"])
    if count >= 2:
        api.set_groups(group_category=["age"], reference_group=[(20, 45)], protected_group=[(68, 70)])
    if count >= 3:
        api.set_groups(group_category=["W"], reference_group=["w_a"], protected_group=["w_b"], weighted=[0])


def threshold_args(**overrides):
    args = dict(group_category=None, reference_group=None, protected_group=None, performance_metric="ACC",
                fairness_metric="AIR", favorable_class=1, favorable_threshold=0.5, thresholding_bins=20,
                weighted=None, figsize=None)
    args.update(overrides)
    return args


# --------------------------------------------------------------------------- threshold study


@pytest.mark.parametrize("metric", ["AIR", "Precision", "Recall"])
@pytest.mark.parametrize("favorable_class", [0, 1])
@pytest.mark.parametrize("n_pairs", [1, 3])
def test_sweep_equals_one_metric_calculation_per_cutoff(credit_api, metric, favorable_class, n_pairs):
    add_pairs(credit_api, n_pairs)
    df = credit_api.fairness.df
    # Predictions on the grid points themselves: every cut-off has ties.
    df["Prediction"] = np.random.default_rng(1).integers(0, 11, size=len(df)) / 10
    df.loc[0, "Prediction"], df.loc[1, "Prediction"] = 0.0, 1.0
    name, _, scoring, _, _ = get_scoring_metric("F1", average=True)
    sweep = credit_api._get_thresholding_grid(9, metric, scoring, name, favorable_class=favorable_class)
    blocks = []
    for t in credit_api.grid:
        values = credit_api.fairness.metrics_calculation(metric=credit_api.metric_dict[metric],
                                                         favorable_class=favorable_class, favorable_threshold=t)
        block = credit_api.get_group_df()
        block["Fairness_result"] = values
        block["Threshold"] = t
        block["Performance_result"] = scoring(df["credit"].astype(int), (df["Prediction"] >= t).astype(int))
        blocks.append(block)
    expected = pd.concat(blocks).reset_index(drop=True)
    np.testing.assert_allclose(credit_api.grid, np.arange(1, 10) / 10)
    pd.testing.assert_frame_equal(sweep, expected, check_dtype=False)


@pytest.mark.parametrize("performance", ["AUC", "Brier", "LogLoss"])
def test_probability_scores_of_the_sweep_read_the_probabilities(credit_api, performance):
    # Scored on the 0/1 labels of a cut-off, AUC, Brier and LogLoss would be other numbers under their names.
    add_pairs(credit_api, 1)
    result = credit_api.model_fairness(show="thresholding", thresholding_bins=5, performance_metric=performance)
    _, _, scoring, _, _ = get_scoring_metric(performance, average=True)
    df = credit_api.fairness.df
    expected = scoring(df["credit"].astype(int), df["Prediction"].to_numpy(dtype=float))
    assert result.msg is None
    np.testing.assert_allclose(credit_api.cutoff_output["Performance_result"], expected)


def test_grid_nearest_cutoff_and_figure(credit_api):
    add_pairs(credit_api, 1)
    credit_api.fairness.df["Prediction"] = np.linspace(0, 1, len(credit_api.fairness.df))
    result = credit_api.model_fairness(show="thresholding", thresholding_bins=4, favorable_threshold=0.55)
    np.testing.assert_allclose(credit_api.grid, [0.2, 0.4, 0.6, 0.8])
    assert credit_api.grid_step == pytest.approx(0.2)
    assert list(result.data.columns) == ["Group Index", "Group Category", "Reference Group", "Protected Group",
                                         "Threshold", "AIR", "ACC"]
    assert result.data["Threshold"].tolist() == pytest.approx([0.6])
    figure = result.figure
    assert tuple(figure.get_size_inches()) == (12, 4.5)
    main, empty = figure.axes[0], figure.axes[1]
    assert not empty.axison and main.get_title() == "Group: 0 (sex)"
    green = [line for line in main.get_lines() if line.get_linestyle() == "--"]
    assert mcolors.to_hex(green[0].get_color()) == "#008000" and green[0].get_xdata()[0] == pytest.approx(0.6)
    assert mcolors.to_hex(main.collections[0].get_facecolor()[0]) == "#1f77b4"
    assert mcolors.to_hex(figure.axes[2].collections[0].get_facecolor()[0]) == "#e1812c"
    assert _thresholding.nearest_cutoff(np.array([1.0, 2.0]), 1.5) == 1.0
    assert credit_api.model_fairness(show="thresholding", thresholding_bins=4,
                                     favorable_threshold=0.95).data["Threshold"].tolist() == pytest.approx([0.8])


def test_three_pairs_use_two_rows_and_show_ticks_above_the_empty_cell(credit_api):
    add_pairs(credit_api, 3)
    figure = credit_api.thresholding(**threshold_args(thresholding_bins=5)).figure
    assert tuple(figure.get_size_inches()) == (12, 9)
    top_right, bottom_right = figure.axes[1], figure.axes[3]
    assert not bottom_right.axison
    assert all(label.get_visible() for label in top_right.get_xticklabels())


@pytest.mark.parametrize("ratios", [[2.1, 2.4, 2.7], [0.5, 1.0, 2.6], [0.05, 0.3, np.inf]])
def test_thresholding_axis_shows_every_finite_ratio_upright(ratios):
    # Ratios above 2 once turned the axis upside down and out of view.
    sweep = pd.DataFrame({"Group Index": 0, "Group Category": "sex", "Protected Group": "F",
                          "Threshold": [0.2, 0.5, 0.8], "Fairness_result": ratios,
                          "Performance_result": [0.7, 0.8, 0.75]})
    figure = _thresholding.plot_thresholding(sweep, 0.5, "AIR", "ACC", (5.4, 2.7))
    low, high = figure.axes[0].get_ylim()
    finite = [r for r in ratios if np.isfinite(r)]
    assert 0 <= low < min(finite) and max(finite) < high


def test_constant_predictions_give_a_zero_step_and_every_row(credit_api):
    add_pairs(credit_api, 1)
    credit_api.fairness.df["Prediction"] = 0.4
    result = credit_api.thresholding(**threshold_args(thresholding_bins=3))
    assert credit_api.grid_step == 0 and len(result.data) == 3


def test_repeated_study_recomputes_without_reapplying_groups(credit_api, monkeypatch):
    add_pairs(credit_api, 1)
    applied = []
    monkeypatch.setattr(credit_api, "set_groups", lambda **k: applied.append(k))
    credit_api.thresholding(**threshold_args(favorable_threshold=0.3))
    sweeps = []
    original = credit_api._get_thresholding_grid
    monkeypatch.setattr(credit_api, "_get_thresholding_grid", lambda **k: sweeps.append(k) or original(**k))
    credit_api.thresholding(**threshold_args(favorable_threshold=0.7, figsize=(6, 4)))
    assert len(applied) == 1 and len(sweeps) == 1


def test_unset_cutoff_means_one_half_whatever_is_stored(credit_api):
    add_pairs(credit_api, 1)
    credit_api.fairness.df["Prediction"] = np.linspace(0, 1, len(credit_api.fairness.df))
    for stored in (None, 0.21):
        credit_api.set_favorable(favorable_threshold=stored)
        result = credit_api.thresholding(**threshold_args(thresholding_bins=9, favorable_threshold=None))
        assert result.data["Threshold"].tolist() == pytest.approx([0.5])
        # A cut-off on the grid is the grid point itself: the caption says it once.
        assert result.figure._suptitle.get_text() == 'Favourable class 1 ("good"), cut-off 0.5'
    result = credit_api.thresholding(**threshold_args(thresholding_bins=9, favorable_threshold=0.21))
    assert result.data["Threshold"].tolist() == pytest.approx([0.2])
    assert result.figure._suptitle.get_text() == 'Favourable class 1 ("good"), cut-off 0.2 (the grid point nearest 0.21)'


def test_smd_with_a_classifier_fails_after_the_grid_is_set(credit_api):
    add_pairs(credit_api, 1)
    with pytest.raises(KelvraError, match='^"SMD" is a regression metric'):
        credit_api.thresholding(**threshold_args(fairness_metric="SMD", thresholding_bins=4))
    assert len(credit_api.grid) == 4 and not hasattr(credit_api, "cutoff_output")


# --------------------------------------------------------------------------- binning settings and search


@pytest.mark.parametrize("binning_dict, expected_settings, expected_texts", [
    ({}, ["original", ()], [""]),
    ({"age": {"type": "quantile", "value": (4, 3)}}, ["original"], []),
    ({"age": {"type": "quantile", "value": (2, 3)}, "income": {"type": "uniform", "value": (1, 2)}},
     ["original", (2, 1), (2, 2), (3, 1), (3, 2)], ["age: 2, income: 1", "age: 2, income: 2", "age: 3, income: 1",
                                                      "age: 3, income: 2"]),
    ({"age": {"type": "custom", "value": (0.5, 2.25)}, "income": {"type": "quantile", "value": (3, 3)}},
     ["original", (1, 3)], ["age: (0.5, 2.25), income: 3"]),
])
def test_configurations_are_enumerated_in_product_order(binning_dict, expected_settings, expected_texts):
    entries = _binning.check_entries(binning_dict, ["age", "income"], ["numerical", "numerical"])
    settings = _binning.settings(entries)
    assert settings == expected_settings
    assert [_binning.configuration_text(entries, s) for s in settings[1:]] == expected_texts


@settings(deadline=None, derandomize=True, max_examples=200)
@given(st.lists(st.tuples(st.integers(0, 7), st.integers(0, 7)), max_size=3), st.booleans())
@example([(4, 3), (0, 6)], False)
@example([(2, 2)], True)
def test_the_configuration_count_from_the_ends_is_that_of_the_listed_settings(ranges, custom_first):
    """Counted without listing, the configurations are those an exact enumeration of every range lists."""
    names = ["age", "income", "w_a"][:len(ranges)]
    binning_dict = {name: {"type": "quantile", "value": value} for name, value in zip(names, ranges)}
    if custom_first and names:
        binning_dict[names[0]] = {"type": "custom", "value": (0.5, 2.25)}
    entries = _binning.check_entries(binning_dict, ["age", "income", "w_a"], ["numerical"] * 3)
    listed = [[1] if entry["type"] == "custom" else list(range(entry["value"][0], entry["value"][1] + 1))
              for entry in binning_dict.values()]
    enumerated = ["original", *itertools.product(*listed)]
    assert _binning.configuration_count(entries) == len(enumerated)
    assert _binning.settings(entries) == enumerated


@pytest.mark.parametrize("binning_dict, message", [
    ({"age": {"type": "kmeans", "value": (2, 3)}}, "should be \"quantile\", \"uniform\" or \"custom\""),
    ({"age": {"type": "quantile", "value": (2.0, 3)}}, "pair of integers"),
    ({"age": {"type": "quantile", "value": ()}}, "pair of integers"),
    ({"age": {"type": "custom", "value": ("a", 3)}}, "pair of finite numbers"),
    ({"height": {"type": "quantile", "value": (2, 3)}}, "not a feature"),
    ({"sex": {"type": "quantile", "value": (2, 3)}}, "categorical"),
    (None, "binning_dict should be a dict"),
    ({f: {"type": "quantile", "value": (1, 10)} for f in ["age", "income", "w_a", "w_b"]},
     "Too many binning configurations: 10001 (at most 1000); narrow the bin-count ranges."),
    # Counted from the two ends: a list of a billion bin counts (about 40 GB) is never built.
    ({"age": {"type": "quantile", "value": (2, 10**9)}},
     "Too many binning configurations: 1000000000 (at most 1000); narrow the bin-count ranges."),
    ({"age": {"type": "uniform", "value": (0, 2**63)}, "income": {"type": "quantile", "value": (1, 10**400)}},
     "Too many binning configurations: more than 10**18 (at most 1000); narrow the bin-count ranges."),
    ({"age": {"type": "custom", "value": (2, 10**400)}}, "pair of finite numbers within the float range"),
])
def test_bad_binning_entries_are_refused_before_the_search(credit_api, binning_dict, message):
    add_pairs(credit_api, 1)
    start = time.thread_time()
    with pytest.raises(KelvraError, match=re.escape(message)):
        credit_api._get_binning_output("AIR", "ACC", binning_dict)
    # Refused before anything of the entries' size is built (processor time, which only building spends).
    assert time.thread_time() - start < 5
    assert not hasattr(credit_api, "binning_settings")


def test_an_empty_range_leaves_the_original_data_alone_and_builds_no_other_option(credit_api):
    add_pairs(credit_api, 1)
    start = time.thread_time()
    output = credit_api._get_binning_output("AIR", "ACC", {"age": {"type": "quantile", "value": (1, 10**6)},
                                                           "income": {"type": "quantile", "value": (5, 4)}})
    # A million re-binned columns of "age" would take minutes: no combination uses any of them.
    assert time.thread_time() - start < 30
    assert credit_api.binning_settings == ["original"]
    assert output["Configuration ID"].tolist() == [0]


def test_search_without_pairs_is_refused(credit_api):
    with pytest.raises(KelvraError, match="^No group selected.$"):
        credit_api._get_binning_output("AIR", "ACC", {})


def literal_search(api, binning_dict, fairness_metric, performance_metric, favorable_class=1, cutoff=0.5):
    """The search as a plain procedure: a copied diagnoser, re-binned copies of the test matrix, one
    metric calculation per configuration, at the given favourable class and cut-off."""
    tmp = Fairness(api.estimator, api.feature_names, api.target_name, api.meta_info, api.pipeline.dataset.yt)
    tmp.df = copy.deepcopy(api.fairness.df)
    for name in ("group_categories", "reference_groups", "reference_dict", "reference_value_dict",
                 "protected_groups", "initial_value_dict"):
        setattr(tmp, name, getattr(api.fairness, name))
    x0, y0, _ = api.pipeline.get_removed_data()
    features = list(binning_dict)
    options = [[1] if e["type"] == "custom" else list(range(e["value"][0], e["value"][1] + 1))
               for e in binning_dict.values()]
    score_name, _, scoring, needs_proba, _ = get_scoring_metric(performance_metric, average=True)
    rows = []
    for setting in ["original", *__import__("itertools").product(*options)]:
        x = np.array(x0, dtype=float)
        if setting != "original":
            for j, feature in enumerate(features):
                col = api.feature_names.index(feature)
                entry = binning_dict[feature]
                values = x[:, col].copy()
                if entry["type"] == "custom":
                    inside = (values >= entry["value"][0]) & (values <= entry["value"][1])
                    if inside.any():
                        values[inside] = values[inside].mean()
                elif setting[j] == 1:
                    values[:] = values.mean()
                elif setting[j] >= 2:
                    ids = Bucketing(feature=feature, method=entry["type"], n_bins=setting[j],
                                    feature_names=api.feature_names, feature_types=api.feature_types).get_group_idx(x)[0]
                    for k in range(setting[j]):
                        if (ids == k).any():
                            values[ids == k] = values[ids == k].mean()
                x[:, col] = values
        if hasattr(api.estimator, "predict_proba"):
            proba = api.estimator.predict_proba(x)[:, -1]
            pred = (proba >= cutoff).astype(int)
            tmp.df["Prediction"] = proba
            perf = scoring(y0, proba if needs_proba else pred)
        else:
            pred = api.estimator.predict(x)
            tmp.df["Prediction"] = pred
            perf = scoring(y0, pred)
        values = tmp.metrics_calculation(metric=api.metric_dict[fairness_metric],
                                         favorable_class=favorable_class, favorable_threshold=cutoff)
        rows.append((values, perf))
    return rows


@pytest.mark.parametrize("api_name, fairness_metric, performance_metric", [
    ("credit_api", "AIR", "ACC"), ("credit_api", "Recall", "LogLoss"), ("amount_api", "SMD", "MAE"),
])
def test_search_equals_the_literal_procedure(request, api_name, fairness_metric, performance_metric):
    api = request.getfixturevalue(api_name)
    add_pairs(api, 3 if api_name == "credit_api" else 1)
    api.set_favorable(favorable_class=1)
    binning_dict = {"age": {"type": "quantile", "value": (0, 3)}, "income": {"type": "custom", "value": (2.0, 3.0)},
                    "w_a": {"type": "uniform", "value": (2, 3)}}
    before = api.fairness.df.copy()
    output = api._get_binning_output(fairness_metric, performance_metric, binning_dict)
    expected = literal_search(api, binning_dict, fairness_metric, performance_metric)
    n_pairs = len(api.get_group_df())
    assert len(output) == len(expected) * n_pairs == 9 * n_pairs
    display = api.display_metric[fairness_metric]
    for config, (values, perf) in enumerate(expected):
        block = output[output["Configuration ID"] == config]
        np.testing.assert_allclose(block[display], np.asarray(values, dtype=float), atol=1e-12)
        np.testing.assert_allclose(block[performance_metric], perf)
    np.testing.assert_allclose(output.loc[output["Configuration ID"] == 0, display],
                               np.asarray(api.fairness.metrics_calculation(
                                   metric=api.metric_dict[fairness_metric], favorable_class=1,
                                   favorable_threshold=api.favorable_threshold), dtype=float))
    pd.testing.assert_frame_equal(api.fairness.df, before)
    assert list(api.binning_result.columns) == ["Group Index", "Group Category", "Reference Group",
                                                "Protected Group", display, performance_metric]
    # The last configuration's numbers (the search's last row per pair).
    np.testing.assert_allclose(api.binning_result[display], np.asarray(expected[-1][0], dtype=float), atol=1e-12)
    np.testing.assert_allclose(api.binning_result[performance_metric], expected[-1][1])
    assert api.binning_config == {"score_name": performance_metric, "fairness_metric": display,
                                  "performance_metric": performance_metric,
                                  "score_sign": get_scoring_metric(performance_metric)[1]}


@pytest.mark.parametrize("fairness_metric, performance_metric", [
    ("AIR", "ACC"), ("Recall", "LogLoss"), ("Precision", "AUC"), ("AIR", "F1"), ("AIR", "Brier"),
])
def test_search_over_cells_equals_the_literal_procedure(credit_api, monkeypatch, fairness_metric,
                                                        performance_metric):
    # Every numerical feature re-binned to counts >= 1 and categorical sex/race left: the rows fall into
    # cells, predicted once each (any number of cells admitted on this small table).
    monkeypatch.setattr(_row_cells, "MAX_CELL_SHARE", 1.0)
    add_pairs(credit_api, 3)
    credit_api.set_favorable(favorable_class=1)
    predicted_rows = []
    estimator = credit_api.estimator
    monkeypatch.setattr(estimator, "predict_proba",
                        lambda x, f=estimator.predict_proba: predicted_rows.append(len(x)) or f(x), raising=False)
    binning_dict = {"age": {"type": "quantile", "value": (1, 3)}, "income": {"type": "uniform", "value": (2, 3)},
                    "w_a": {"type": "quantile", "value": (2, 2)}, "w_b": {"type": "quantile", "value": (1, 2)}}
    output = credit_api._get_binning_output(fairness_metric, performance_metric, binning_dict)
    n_test = len(credit_api.fairness.df)
    assert predicted_rows[0] == n_test and max(predicted_rows[1:]) < n_test
    expected = literal_search(credit_api, binning_dict, fairness_metric, performance_metric)
    display = credit_api.display_metric[fairness_metric]
    assert len(expected) == 1 + 3 * 2 * 1 * 2
    for config, (values, perf) in enumerate(expected):
        block = output[output["Configuration ID"] == config]
        np.testing.assert_allclose(block[display], np.asarray(values, dtype=float), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(block[performance_metric], perf, rtol=1e-12)


@pytest.mark.parametrize("distinct, feature_types", [
    (10, ["numerical", "categorical", "numerical"]),  # as many values as cells allowed: cells
    (11, ["numerical", "categorical", "numerical"]),  # one more: none, before the categorical column is coded
    (11, None),
    (3, None),
])
def test_row_cells_are_the_distinct_rows_unless_one_column_has_too_many_values(distinct, feature_types):
    gen = np.random.default_rng(distinct)
    n = 80  # at most 10 cells
    value = gen.integers(0, distinct, n)
    value[:distinct] = np.arange(distinct)  # every value present
    # The other columns follow the third: its values are the combinations.
    test_x = np.column_stack([gen.normal(size=n), value % 2, value / 4.0])
    entry = _binning.BinningEntry("a", 0, "quantile", (2, 2))
    codes = {(0, 2): (value < 5).astype(np.int64)}
    weights = np.ones((n, 1), order="F")
    cells = _row_cells.RowCells.build(test_x, [entry], codes, feature_types, None, np.zeros(n), weights)
    combined = np.column_stack([codes[0, 2], test_x[:, 1:]])
    n_distinct = len(np.unique(combined, axis=0))
    if distinct > n // 8 or n_distinct > n // 8:
        assert cells is None
        return
    assert cells is not None and len(cells.rows) == n_distinct
    # Each cell stands for rows holding its very inputs, and the counts sum to the rows.
    assert len(np.unique(combined[cells.rows], axis=0)) == n_distinct
    assert cells.counts.sum() == n


# --------------------------------------------------------------------------- study entry, table and figure


def binning_args(api, **overrides):
    args = dict(group_category=None, reference_group=None, protected_group=None, performance_metric="ACC",
                fairness_metric="AIR", favorable_class=1, favorable_threshold=0.5, binning_dict=api.binning_dict,
                weighted=None, highlight=None, show_original=False, figsize=None)
    args.update(overrides)
    return args


def test_study_table_has_one_row_per_configuration(credit_api):
    add_pairs(credit_api, 1)
    credit_api.add_reference("race", "A")
    credit_api.add_protected("race", "B")
    credit_api.set_feature_bin("age", "quantile", (2, 3))
    result = credit_api.binning(**binning_args(credit_api))
    # The pairs in the order they were given, as the metrics table lists them.
    assert list(result.data.columns) == ["ID", "Configuration", "sex | AIR", "race | AIR", "ACC"]
    metrics = credit_api.model_fairness(show="metrics")
    assert metrics.data["Group Category"].tolist() == ["sex", "race"]
    np.testing.assert_array_equal(result.data.iloc[0, 2:4].to_numpy(dtype=float), metrics.data["AIR"])
    assert result.data["ID"].tolist() == [0, 1, 2]
    assert result.data["Configuration"].tolist() == ["Original", "age: 2", "age: 3"]


def test_empty_binning_dict_gives_two_equal_rows(credit_api):
    add_pairs(credit_api, 1)
    table = credit_api.binning(**binning_args(credit_api)).data
    assert credit_api.binning_settings == ["original", ()]
    assert table["Configuration"].tolist() == ["Original", ""]
    assert table.iloc[0, 2:].tolist() == table.iloc[1, 2:].tolist()


def test_labels_carry_the_pair_index_when_a_category_repeats():
    categories = ["Gender", "Gender"] + ["Race"] * 9
    output = pd.DataFrame({"Configuration ID": 0, "Configuration": "original", "Group Index": range(11),
                           "Group Category": categories, "Reference Group": "r", "Protected Group": "p",
                           "SMD(%)": np.arange(11.0), "ACC": 0.7})
    table = _binning.study_table(output, "SMD(%)", "ACC")
    assert list(table.columns[2:5]) == ["0-Gender | SMD(%)", "1-Gender | SMD(%)", "2-Race | SMD(%)"]
    assert table.iloc[0, 2:-1].tolist() == list(np.arange(11.0))
    assert table.columns[-1] == "ACC" and table["10-Race | SMD(%)"].tolist() == [10.0]


def recounted_study_table(output, fairness_column, performance_metric):
    """The study table counted afresh: each configuration's row, its pairs' fairness pivoted out by label."""
    pairs = output[["Group Index", "Group Category"]].drop_duplicates()
    repeated = pairs["Group Category"].duplicated(keep=False).any()
    labelled = output.assign(Label=[f"{i}-{c}" if repeated else str(c)
                                    for i, c in zip(output["Group Index"], output["Group Category"])])
    given = labelled.sort_values("Group Index", kind="stable")
    fairness = given.set_index(["Configuration ID", "Configuration", "Label"])[fairness_column].unstack("Label")
    fairness = fairness[list(dict.fromkeys(given["Label"]))]
    # The score of the pair given last (each pair of a configuration carries the same one).
    last = given.groupby(["Configuration ID", "Configuration"])[performance_metric].last()
    table = pd.DataFrame({"ID": fairness.index.get_level_values(0),
                          "Configuration": fairness.index.get_level_values(1)})
    for label in fairness.columns:
        table[f"{label} | {fairness_column}"] = fairness[label].to_numpy()
    table[performance_metric] = last.loc[fairness.index].to_numpy()
    table["Configuration"] = table["Configuration"].where(table["ID"] != 0, "Original")
    return table


@settings(deadline=None, derandomize=True, max_examples=15)
@given(st.integers(1, 4), st.lists(st.sampled_from(["sex", "race", "1", "a-b"]), min_size=1, max_size=4),
       st.randoms(use_true_random=False), st.sampled_from(["search", "shuffled", "python text"]))
def test_study_table_equals_a_pivot_recount(n_configs, categories, random, layout):
    # As the search lays it out (configurations in turn, the pairs in one order each time), then with its
    # rows out of that order, and with text the search does not build: the table is the same either way.
    n_pairs = len(categories)
    index = list(range(n_pairs))
    random.shuffle(index)  # pairs need not be listed in their index order
    texts = ["original"] + [f"f3: {k}" for k in range(1, n_configs)]
    fairness = [random.choice([np.nan, 0.0, random.uniform(0, 2)]) for _ in range(n_configs * n_pairs)]
    output = pd.DataFrame({"Configuration ID": np.repeat(np.arange(n_configs), n_pairs),
                           "Configuration": np.repeat(np.asarray(texts, dtype=object), n_pairs),
                           "Group Index": np.tile(index, n_configs), "Group Category": np.tile(categories, n_configs),
                           "Reference Group": "r", "Protected Group": "p", "AIR": fairness,
                           "ACC": np.repeat([random.uniform(0, 1) for _ in range(n_configs)], n_pairs)})
    if layout == "shuffled":
        rows = list(range(len(output)))
        random.shuffle(rows)
        output = output.iloc[rows].reset_index(drop=True)
    elif layout == "python text":
        output["Configuration"] = output["Configuration"].astype(pd.StringDtype("python", na_value=np.nan))
    before = output.copy()
    table = _binning.study_table(output, "AIR", "ACC")
    pd.testing.assert_frame_equal(table, recounted_study_table(output, "AIR", "ACC"), check_exact=True)
    table.iloc[:, 2:] = -1.0  # the table is the caller's own
    table["Configuration"] = "changed"
    pd.testing.assert_frame_equal(output, before)


def test_study_table_of_no_configuration_fails_as_the_pivot_did():
    # The search always holds the original data and a pair; an empty one fails as the pivot of it did.
    with pytest.raises(IndexError):
        _binning.study_table(binning_output().iloc[:0], "AIR", "ACC")


def test_settings_are_applied_after_groups_succeed(credit_api, monkeypatch):
    calls = []
    original = credit_api.set_groups
    monkeypatch.setattr(credit_api, "set_groups", lambda **k: calls.append(k) or original(**k))
    with pytest.raises(KelvraError, match="No group selected."):
        credit_api.binning(**binning_args(credit_api))
    assert not hasattr(credit_api, "binning_params")
    credit_api.add_reference("sex", "Male")
    credit_api.add_protected("sex", "Female")
    credit_api.binning(**binning_args(credit_api))
    credit_api.binning(**binning_args(credit_api, highlight=1))  # figure arguments are no change
    assert len(calls) == 2


def binning_output():
    return pd.DataFrame({"Configuration ID": [0, 1, 2, 3], "Configuration": "", "Group Index": 0,
                         "Group Category": "sex", "Reference Group": "M", "Protected Group": "F",
                         "AIR": [1.0, 0.9, 0.8, 0.7], "ACC": [0.6, 0.61, 0.62, 0.63]})


@pytest.mark.parametrize("show_original, highlight, labels, extra_colours", [
    (False, None, ["1", "2", "3"], []),
    (False, 0, ["1", "2", "3"], []),
    (False, 3, ["3"], ["default"]),
    (True, None, ["0", "1", "2", "3"], ["grey"]),
    (True, 0, ["0"], ["grey", "red"]),
    (True, 2, ["2"], ["grey", "default"]),
])
def test_binning_figure_marks_original_and_highlight(show_original, highlight, labels, extra_colours):
    figure = _binning.plot_binning(binning_output(), "AIR", "ACC", show_original, highlight, None)
    ax = figure.axes[0]
    assert [text.get_text() for text in ax.texts] == labels
    first = ax.collections[0].get_offsets()
    assert len(first) == (4 if show_original else 3)
    extras = ax.collections[1:]
    assert len(extras) == len(extra_colours)
    for scatter, colour in zip(extras, extra_colours):
        if colour != "default":
            assert mcolors.to_hex(scatter.get_facecolor()[0]) == mcolors.to_hex(colour)
    if highlight not in (None, 0) and not show_original:
        assert extras[0].get_offsets().tolist() == [[0.7, 0.63]]
    assert ax.get_title() == "Group: 0 (sex)" and tuple(figure.get_size_inches()) == (12, 4.5)
    assert not figure.axes[1].axison


def test_binning_figure_draws_each_pair_from_its_own_rows():
    # Two pairs on one column (told apart by the protected group) and one on another, in the search's layout.
    pairs = [(0, "sex", "F"), (1, "sex", "X"), (2, "race", "B")]
    rows = [(config, text, index, category, "ref", protected, 0.5 + 0.1 * config + index, 0.6 + 0.01 * config)
            for config, text in enumerate(["original", "age: 2", "age: 3"]) for index, category, protected in pairs]
    output = pd.DataFrame(rows, columns=["Configuration ID", "Configuration", "Group Index", "Group Category",
                                         "Reference Group", "Protected Group", "AIR", "ACC"])
    figure = _binning.plot_binning(output, "AIR", "ACC", True, None, None)
    for ax, (index, category, protected) in zip(figure.axes, pairs):
        mine = output[(output["Group Category"] == category) & (output["Protected Group"] == protected)]
        assert ax.collections[0].get_offsets().tolist() == mine[["AIR", "ACC"]].to_numpy().tolist()
        assert [text.get_text() for text in ax.texts] == ["0", "1", "2"]
        assert ax.get_title() == f"Group: {index} ({category})"
    assert not figure.axes[3].axison and tuple(figure.get_size_inches()) == (12, 9)


@pytest.mark.parametrize("highlight", [-1, 3, 1.0, True])
def test_highlight_outside_the_configurations_is_refused(credit_api, highlight):
    add_pairs(credit_api, 1)
    credit_api.set_feature_bin("age", "quantile", (2, 3))
    result = credit_api.model_fairness(show="binning", binning_dict=credit_api.binning_dict,
                                       binning_highlight=highlight)
    assert result.msg is not None and "binning_highlight" in result.msg


def test_binning_settings_table_and_bounds(credit_api):
    value = (2, 4)
    credit_api.set_feature_bin("age", "quantile", value)
    credit_api.set_feature_bin("income", "uniform", (3, 3))
    credit_api.set_feature_bin("w_a", "quantile", (3, 2))
    assert credit_api.binning_dict["age"]["value"] is value
    # A custom range is held in the model's units and written in the data's own: years of age.
    model_units = tuple(credit_api.pipeline.dataset.xt.transform_feature("age", np.array([30.0, 50.5])))
    credit_api.set_feature_bin("age", "custom", model_units)
    table = credit_api.get_binning_table()
    assert table.values.tolist() == [["age", "custom", "Custom: (30.0, 50.5)"], ["income", "uniform", "n_bins: {3}"],
                                     ["w_a", "quantile", "n_bins: set()"]]
    assert credit_api.binning_dict["age"]["value"] is model_units
    low, high = credit_api.get_binning_bound("age")
    train = credit_api.pipeline.get_data(train=True)[0][:, credit_api.feature_names.index("age")]
    assert (low, high) == (train.min(), train.max())
    with pytest.raises(KelvraError, match="not a feature"):
        credit_api.get_binning_bound("height")
    assert credit_api.get_feature_rebinning_config(fairness_metric="SMD")["fairness_metric"] == "SMD(%)"


@pytest.mark.parametrize("value, text", [
    ((1, 1000), "n_bins: {" + ", ".join(str(c) for c in range(1, 1001)) + "}"),
    ((1, 1001), 'The bin counts of "age" span 1,001 counts, past the 1,000 configurations a study can try; '
                "narrow the range."),
    ((2, 10**9), 'The bin counts of "age" span 999,999,999 counts'),
    ((0, 10**400), 'The bin counts of "age" span more than 10**18 counts, past the 1,000 configurations'),
])
def test_the_binning_table_counts_a_range_before_writing_it(credit_api, value, text):
    credit_api.set_feature_bin("age", "quantile", value)
    start = time.thread_time()
    if text.startswith("n_bins"):
        assert credit_api.get_binning_table()["Range"].tolist() == [text]
    else:
        with pytest.raises(KelvraError) as refused:
            credit_api.get_binning_table()
        assert str(refused.value).replace(",", "").startswith(text.replace(",", ""))
    assert time.thread_time() - start < 5


def test_custom_ranges_are_written_in_the_units_of_the_service(fairness_credit_frame):
    frame = fairness_credit_frame
    for original_scale in (True, False):
        api = make_api(frame, "credit", "classification", "amount", LogisticRegression(max_iter=500),
                       original_scale=original_scale)
        model_units = [float(v) for v in api.pipeline.dataset.xt.transform_feature("income", np.array([2.0, 3.5]))]
        api.set_feature_bin("income", "custom", model_units)
        api.set_feature_bin("age", "custom", ("low", "high"))  # not numbers: written as given
        shown = "[2.0, 3.5]" if original_scale else str(model_units)
        assert api.get_binning_table()["Range"].tolist() == ["Custom: " + shown, "Custom: ('low', 'high')"]
        if original_scale:  # the groups below are named in the data's labels
            add_pairs(api, 1)
            api.binning_dict.pop("age")
            result = api.model_fairness(show="binning", binning_dict=api.binning_dict)
            assert result.data["Configuration"].tolist() == ["Original", "income: " + shown]


def test_a_long_caption_wraps_within_its_figure(credit_api):
    # A notebook crops a figure to what it draws: a caption wider than the panels widened the image past
    # the width the page chose for it.
    add_pairs(credit_api, 1)
    result = credit_api.thresholding(**threshold_args(thresholding_bins=9, favorable_threshold=0.123456789012345,
                                                      figsize=(3, 2.7)))
    figure = result.figure
    caption = figure._suptitle.get_text()
    assert "\n" in caption and caption.replace("\n", " ").endswith("(the grid point nearest 0.123456789012345)")
    renderer = figure.canvas.get_renderer()
    assert figure.get_tightbbox(renderer).width <= figure.get_size_inches()[0] + 1e-9

