"""The reliability diagnoser: fit, result table, unreliable samples, distance, shift and marginal views."""

import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import brier_score_loss

from kelvra.diagnoser import reliability as rel
from kelvra.diagnoser.reliability import CalibratedClassifier, Reliability, ResidualConformalRegressor
from kelvra.exceptions import KelvraError


pytestmark = pytest.mark.usefixtures("one_openmp_thread")


def heteroscedastic_regression(n_rows, seed=0):
    gen = np.random.default_rng(seed)
    x = gen.uniform(-2, 2, size=(n_rows, 3))
    y = 2 * x[:, 0] - x[:, 1] + gen.normal(scale=0.3 + np.abs(x[:, 2]), size=n_rows)
    return x, y


def hand_set(widths, test_x=None, task_type="regression", feature_names=None):
    """A diagnoser in a fitted state without fitting: chosen widths and evaluation rows."""
    widths = np.asarray(widths, dtype=float)
    diagnoser = Reliability(None, task_type=task_type if task_type in ("regression", "classification") else None)
    diagnoser.task_type = task_type
    diagnoser.method = SimpleNamespace(width=widths, avg_coverage=0.9)
    diagnoser.test_x = (np.column_stack([np.arange(len(widths)), -np.arange(len(widths))]).astype(float)
                        if test_x is None else np.asarray(test_x, dtype=float))
    n_features = diagnoser.test_x.shape[1]
    diagnoser.feature_names = feature_names or [f"f{j}" for j in range(n_features)]
    diagnoser.feature_types = ["numerical"] * (n_features - 1) + ["categorical"]
    return diagnoser


# ------------------------------------------------------------------ construction and fit


def test_defaults():
    diagnoser = Reliability("model")
    assert (diagnoser.task_type, diagnoser.alpha, diagnoser.depth, diagnoser.random_state) == (None, 0.1, 5, 0)
    assert diagnoser.method is None and diagnoser.uncover is None and diagnoser.coverage is None
    with pytest.raises(TypeError):
        Reliability()
    comp = rel.ReliabilityComp({"a": "model"})
    assert (comp.task_type, comp.alpha, comp.depth, comp.random_state, comp.reliability_dict) == (None, 0.1, 5, 0, None)


@pytest.mark.parametrize("n_test, test_all, n_eval", [(100, False, 40), (100, True, 100), (101, False, 40),
                                                        (3, False, 1)])
def test_fit_splits_the_test_part(n_test, test_all, n_eval):
    x, y = heteroscedastic_regression(200 + n_test)
    model = LinearRegression().fit(x[:200], y[:200])
    diagnoser = Reliability(model, task_type="regression")
    diagnoser.fit(x, y, train_idx=np.arange(200), test_idx=np.arange(200, 200 + n_test), test_all=test_all)
    assert isinstance(diagnoser.method, ResidualConformalRegressor)
    assert diagnoser.method.alpha == 0.1 and diagnoser.method.depth == 5
    assert diagnoser.test_x.shape == (n_eval, 3) and diagnoser.test_y.shape == (n_eval,)
    assert diagnoser.method.width.shape == (n_eval,)
    # The evaluation rows are test rows, in an order shared by every per-sample array.
    rows = [int(np.flatnonzero((x == row).all(axis=1))[0]) for row in diagnoser.test_x]
    assert all(r >= 200 for r in rows) and len(set(rows)) == n_eval
    np.testing.assert_allclose(diagnoser.method.pred_test, model.predict(diagnoser.test_x))
    np.testing.assert_array_equal(diagnoser.test_y, y[rows])
    again = Reliability(model, task_type="regression")
    again.fit(x, y, train_idx=np.arange(200), test_idx=np.arange(200, 200 + n_test), test_all=test_all)
    np.testing.assert_array_equal(again.test_x, diagnoser.test_x)


def test_a_two_row_test_part_leaves_no_evaluation_row(reg_data):
    diagnoser = Reliability(reg_data["model"])
    with pytest.raises(ValueError):
        diagnoser.fit(reg_data["x"], reg_data["y"], train_idx=np.arange(200), test_idx=np.arange(200, 202))


def test_without_model_or_predictions_fit_is_refused(reg_data):
    with pytest.raises(KelvraError):
        Reliability(None).fit(reg_data["x"], reg_data["y"])


def test_conformal_intervals_reach_nominal_coverage_on_held_out_rows():
    x, y = heteroscedastic_regression(4200, seed=7)
    model = LinearRegression().fit(x[:1200], y[:1200])
    for alpha in (0.1, 0.2):
        diagnoser = Reliability(model, task_type="regression", alpha=alpha, depth=3)
        diagnoser.fit(x, y, train_idx=np.arange(1200), test_idx=np.arange(1200, 4200))
        n_eval = len(diagnoser.test_x)
        assert n_eval == 1200
        # Expected coverage is 1 - alpha (plus at most 1 / (n_cal + 1)); the observed share varies with
        # both the conformal calibration rows (594 of the 1800) and the evaluation rows.
        n_cal = int(np.ceil(0.33 * 1800))
        standard_error = np.sqrt(alpha * (1 - alpha) * (1 / n_eval + 1 / n_cal))
        assert abs(diagnoser.method.avg_coverage - (1 - alpha)) < 3 * standard_error
        # Heteroscedastic noise: rows with more noise get wider intervals.
        noisy = np.abs(diagnoser.test_x[:, 2]) > 1.5
        assert diagnoser.method.width[noisy].mean() > diagnoser.method.width[~noisy].mean()


def test_regression_result_table(reg_data):
    diagnoser = Reliability(reg_data["model"], task_type="regression")
    diagnoser.fit(reg_data["x"], reg_data["y"], train_idx=reg_data["train_idx"], test_idx=reg_data["test_idx"])
    record = diagnoser.get_result()
    assert record.key == "reliability_table"
    assert list(record.value) == ["title", "coverage", "bandwidth"]
    assert record.value["title"] == "Results:"
    assert record.value["coverage"] == np.round(diagnoser.method.avg_coverage, 6)
    assert record.value["bandwidth"] == np.round(np.mean(diagnoser.method.width), 6)
    for call in (lambda: diagnoser.get_perf(reg_data["x"], reg_data["y"]),
                 lambda: diagnoser.get_calibration(reg_data["x"])):
        with pytest.raises(KelvraError, match="^Calibration is a classification view: a regression has no class probabilities.$"):
            call()


def test_classification_result_and_given_predictions(cls_data):
    x, y, model = cls_data["x"], cls_data["y"], cls_data["model"]
    split = {"train_idx": cls_data["train_idx"], "test_idx": cls_data["test_idx"]}
    fitted = Reliability(model, task_type="classification")
    fitted.fit(x, y, **split)
    assert isinstance(fitted.method, CalibratedClassifier) and fitted.method.ini_estimator is model
    value = fitted.get_result().value
    assert list(value) == ["title", "coverage", "bandwidth", "Original", "Calibrated"]
    assert value["title"] == "Brier Loss:" and value["coverage"] is None
    proba = model.predict_proba(fitted.test_x)[:, 1]
    assert value["Original"] == pytest.approx(np.mean((proba - fitted.test_y) ** 2))
    calibrated = fitted.method.estimator.predict_proba(fitted.test_x)[:, 1]
    assert value["Calibrated"] == pytest.approx(np.mean((calibrated - fitted.test_y) ** 2))

    # The same model known only by its predictions; the task is settled from the probabilities.
    scored = Reliability(None)
    scored.fit(x, y, prediction=model.predict(x), prediction_proba=model.predict_proba(x)[:, 1], **split)
    assert scored.task_type == "classification"
    before = scored.get_result().value
    assert before["Original"] == pytest.approx(value["Original"])
    # Views on other rows hand other probabilities over; the table still reads its own rows.
    scored.get_perf(x[:150], y[:150], prediction_proba=model.predict_proba(x[:150])[:, 1])
    scored.get_calibration(x[:7], prediction_proba=model.predict_proba(x[:7])[:, 1])
    assert scored.get_result().value == before


def test_a_one_class_calibration_part_does_not_crash_the_fit(cls_data):
    x, y = cls_data["x"], cls_data["y"].copy()
    y[200:] = 1
    diagnoser = Reliability(cls_data["model"])
    diagnoser.fit(x, y, train_idx=cls_data["train_idx"], test_idx=cls_data["test_idx"])
    value = diagnoser.get_result().value
    assert value["bandwidth"] == 0 and value["Calibrated"] == 0
    assert diagnoser.get_marginal(["X0"]).value["avg_width"][0] == 0


def test_classifier_performance_views(cls_data):
    x, y = cls_data["x"], cls_data["y"]
    diagnoser = Reliability(cls_data["model"])
    diagnoser.fit(x, y, train_idx=cls_data["train_idx"], test_idx=cls_data["test_idx"])
    perf = diagnoser.get_perf(x[200:], y[200:], bins=10)
    assert perf.key == "reliability_performance" and len(perf.value["bins"]) == 11
    calibration = diagnoser.get_calibration(x[200:])
    assert calibration.key == "reliability_calibration"
    assert calibration.value["pred_calibrated"].shape == (100,)


# ------------------------------------------------------------------ result table and unreliable samples


@pytest.mark.parametrize("threshold, expected", [(1.0, [1, 2]), (1.5, [2]), (1.6, []), (0, [0, 1, 2])])
def test_unreliable_samples_reach_the_threshold(threshold, expected):
    np.testing.assert_array_equal(hand_set([1, 2, 3]).get_target_idx(threshold), expected)


@pytest.mark.parametrize("value, columns, cells", [
    ({"title": "Results:", "coverage": 0.9, "bandwidth": 1.234567},
     ["Empirical Coverage", "Average Bandwidth"], ["0.9000", "1.2346"]),
    ({"title": "Brier Loss:", "coverage": None, "bandwidth": 0.3, "Original": 0.123456, "Calibrated": 0.1},
     ["Original", "Calibrated"], ["0.1235", "0.1000"]),
])
def test_display_table(monkeypatch, value, columns, cells):
    shown = []
    monkeypatch.setattr(rel, "display", shown.append)
    table = Reliability.display_table(SimpleNamespace(value=value))
    assert len(shown) == 1 and shown[0].iloc[0].tolist() == cells
    assert list(table.columns) == columns and (table.dtypes == float).all()
    np.testing.assert_allclose(table.iloc[0].to_numpy(), [float(cell) for cell in cells], atol=5e-5)


def test_result_of_an_unknown_task_type_is_refused():
    with pytest.raises(KelvraError, match="Unsupported value of task_type."):
        hand_set([1, 2], task_type="ranking").get_result()


# ------------------------------------------------------------------ distance and shift


def scripted_distance(values, calls):
    def distances(a, b, **kwargs):
        calls.append((a.copy(), b.copy(), kwargs))
        return np.array(values, dtype=float)
    return distances


def test_distance_ranks_features_and_rounds(monkeypatch):
    calls = []
    distances = [0.12345, np.nan, 0.12355, 0.5, 0.12346, 0.0, 0.7, 0.01, 0.02, 0.03, 0.04, 0.05]
    monkeypatch.setattr(rel, "column_distances", scripted_distance(distances, calls))
    test_x = np.arange(4 * 12, dtype=float).reshape(4, 12)
    diagnoser = hand_set([1, 1, 1, 5], test_x=test_x)
    record = diagnoser.get_distance(1.1, distance_metric="WD1")
    value = record.value
    assert record.key == "reliability_distance"
    assert list(value) == ["distance_metric", "x", "y", "title", "categorical"]
    assert value["distance_metric"] == "WD1"
    assert value["title"] == "Distribution Shift: Unreliable vs. Remaining Regions"
    assert value["x"] == ["f1", "f6", "f3", "f2", "f4", "f0", "f11", "f10", "f9", "f8"]
    np.testing.assert_array_equal(value["y"][1:6], [0.7, 0.5, 0.1236, 0.1235, 0.1234])
    assert np.isnan(value["y"][0])
    # Unreliable column first, then the remaining rows; no bucket type is passed.
    unreliable, reference, kwargs = calls[0]
    np.testing.assert_array_equal(unreliable[:, 0], [36.0])
    np.testing.assert_array_equal(reference[:, 0], [0.0, 12.0, 24.0])
    assert kwargs == {"feature_types": diagnoser.feature_types, "distance_metric": "WD1"}


def test_distance_against_all_rows_and_without_unreliable_rows(monkeypatch):
    calls = []
    monkeypatch.setattr(rel, "column_distances", scripted_distance([0.3, 0.1], calls))
    diagnoser = hand_set([1, 1, 1, 5])
    value = diagnoser.get_distance(1.1, compare_to="full").value
    assert value["title"] == "Distribution Shift: Unreliable vs. Full Regions"
    assert value["x"] == ["f0", "f1"] and len(calls[0][1]) == 4
    with pytest.raises(KelvraError, match="Unsupported value of compare_to."):
        diagnoser.get_distance(1.1, compare_to="other")
    # Nobody is unreliable: the empty record, whatever compare_to says.
    empty = diagnoser.get_distance(100, compare_to="other")
    assert empty.value == {"x": [], "y": [], "title": ""}


def test_distance_with_the_real_distance_function(reg_data):
    diagnoser = Reliability(reg_data["model"])
    diagnoser.fit(reg_data["x"], reg_data["y"], train_idx=reg_data["train_idx"], test_idx=reg_data["test_idx"],
                  feature_names=reg_data["feature_names"])
    value = diagnoser.get_distance(1.0).value
    assert len(value["x"]) == 10 and np.all(np.diff(value["y"][~np.isnan(value["y"])]) <= 0)


@pytest.mark.parametrize("compare_to, label, n_reference", [("remaining", "Remaining Regions", 3),
                                                             ("full", "Full Regions", 4)])
def test_shift_table(compare_to, label, n_reference):
    diagnoser = hand_set([1, 5, 1, 1])
    record = diagnoser.get_shift(threshold=1.1, compare_to=compare_to)
    value = record.value
    assert record.key == "reliability_shift"
    assert list(value) == ["show_feature", "title", "feature_type", "data"]
    assert value["show_feature"] == "f0" and value["feature_type"] == "numerical"
    data = value["data"]
    assert list(data.columns) == ["f0", "f1", "resi_type_"]
    assert list(data.index) == list(range(n_reference + 1))
    assert data["resi_type_"].tolist() == [label] * n_reference + ["Unreliable Regions"]
    assert data["f0"].iloc[-1] == 1.0
    assert value["title"].endswith(f"Unreliable vs {label}")
    assert diagnoser.get_shift(show_feature="f1").value["feature_type"] == "categorical"


def test_shift_edge_cases():
    diagnoser = hand_set([1, 5, 1, 1])
    # Every row unreliable: the reference part is empty.
    data = diagnoser.get_shift(threshold=0).value["data"]
    assert data["resi_type_"].tolist() == ["Unreliable Regions"] * 4
    # Nobody unreliable: only the reference rows.
    data = diagnoser.get_shift(threshold=100).value["data"]
    assert data["resi_type_"].tolist() == ["Remaining Regions"] * 4
    with pytest.raises(KelvraError, match="Unsupported value of compare_to."):
        diagnoser.get_shift(compare_to="half")
    # A name that is no feature is refused in words, as the resilience diagnoser refuses it.
    with pytest.raises(KelvraError, match=r"^Unsupported value of show_feature\.$"):
        diagnoser.get_shift(show_feature="zz")


# ------------------------------------------------------------------ marginal view


def numpy_profile(col, width, cate_bins):
    """The masked per-bin loop: edges, mean width per bin (mean width when empty)."""
    lo, hi = np.min(col), np.max(col)
    avg_x, avg_width = [], []
    for i in range(cate_bins):
        q_1 = lo + (i * (hi - lo)) / cate_bins
        q_2 = hi if i == cate_bins - 1 else lo + ((i + 1) * (hi - lo)) / cate_bins
        mask = (col > q_1) & (col <= q_2)
        mean = width[mask].mean() if mask.any() else width.mean()
        avg_x += [q_1, q_2]
        avg_width += [mean, mean]
    return avg_x, avg_width


def test_marginal_profile_matches_the_masked_loop():
    gen = np.random.default_rng(4)
    col = np.round(gen.normal(size=300), 1)
    width = gen.exponential(size=300)
    diagnoser = hand_set(width, test_x=np.column_stack([col, np.zeros(300)]))
    record = diagnoser.get_marginal(["f0"], bins=10, threshold=1.2)
    value = record.value
    assert record.key == "reliability_marginal"
    assert list(value) == ["feature", "bins", "threshold_value", "avg_x", "avg_width", "uncover_hist", "title",
                           "ylabel", "hue_order"]
    avg_x, avg_width = numpy_profile(col, width, 10)
    assert value["avg_x"] == avg_x
    np.testing.assert_allclose(value["avg_width"], avg_width, rtol=1e-12)
    assert value["threshold_value"] == pytest.approx(1.2 * width.mean())
    np.testing.assert_array_equal(diagnoser.uncover, np.where(width > 1.2 * width.mean())[0])
    assert diagnoser.coverage == len(diagnoser.uncover) / 300
    hist = value["uncover_hist"]
    np.testing.assert_array_equal(hist["data_"], col)
    assert (hist["type_"] == "Above Threshold").sum() == len(diagnoser.uncover)
    assert (value["title"], value["ylabel"]) == ("Segmented Bandwidth", "Avg Bandwidth")
    assert value["hue_order"] == ["Below Threshold", "Above Threshold"]


@pytest.mark.parametrize("col, bins, expected_bins, avg_x, avg_width", [
    # One distinct value: one empty bin (lo, lo] showing the mean width.
    ([2.0, 2.0, 2.0], 10, 1, [2.0, 2.0], [2.0, 2.0]),
    # Two distinct values: the rows at the minimum fall in no bin.
    ([1.0, 1.0, 3.0], 5, 2, [1.0, 2.0, 2.0, 3.0], [2.0, 2.0, 3.0, 3.0]),
    # lo + (hi - lo) rounds to 0.8999999999999999: the last edge is the maximum, which the last bin holds.
    ([-0.71, 0.9, 0.9], 3, 2, [-0.71, 0.09499999999999997, 0.09499999999999997, 0.9], [2.0, 2.0, 2.5, 2.5]),
    # No bins asked for: empty profile.
    ([1.0, 2.0, 3.0], 0, 0, [], []),
])
def test_marginal_edge_cases(col, bins, expected_bins, avg_x, avg_width):
    diagnoser = hand_set([1.0, 2.0, 3.0], test_x=np.column_stack([col, [0, 0, 0]]), task_type="classification")
    value = diagnoser.get_marginal(["f0"], bins=bins).value
    assert value["bins"] == expected_bins
    assert value["avg_x"] == avg_x and value["avg_width"] == avg_width
    assert (value["title"], value["ylabel"]) == ("Marginal Uncertainty", "Avg Root(p(1-p))")


def test_marginal_threshold_marks_strictly_above():
    diagnoser = hand_set([1.0, 2.0, 3.0])
    value = diagnoser.get_marginal(["f0"], threshold=1.5).value  # threshold value 3.0 exactly
    assert value["uncover_hist"]["type_"].tolist() == ["Below Threshold"] * 3
    assert diagnoser.coverage == 0.0 and len(diagnoser.uncover) == 0
    with pytest.raises(KelvraError, match="Unsupported value of task_type."):
        hand_set([1.0, 2.0], task_type="other").get_marginal(["f0"])
    with pytest.raises(ValueError):
        diagnoser.get_marginal(["unknown"])


# ------------------------------------------------------------------ comparison


def test_comparison_of_regressors(reg_data):
    models = {"linear": reg_data["model"], "small": LinearRegression().fit(reg_data["x"][:30], reg_data["y"][:30])}
    comp = rel.ReliabilityComp(models, task_type="regression", alpha=0.2)
    data = {"x": reg_data["x"], "y": reg_data["y"], "train_idx": reg_data["train_idx"],
            "test_idx": reg_data["test_idx"]}
    comp.fit(**data, feature_names=reg_data["feature_names"])
    first = comp.reliability_dict
    assert list(first) == ["linear", "small"]
    coverage = comp.compare_coverage()
    assert coverage.key == "reliability_coverage"
    assert coverage.value["x"].tolist() == ["linear", "small"] and coverage.value["average"] == pytest.approx(0.8)
    assert coverage.value["coverage"] == [d.method.avg_coverage for d in first.values()]
    bandwidth = comp.compare_bandwidth().value
    assert (bandwidth["task_type"], bandwidth["ylabel"], bandwidth["title"]) == \
        ("regression", "Bandwidth", "Bandwidth of Testing Data")
    assert list(bandwidth["data"].columns) == ["Model", "Bandwidth"] and len(bandwidth["data"]) == 80
    assert bandwidth["data"]["Model"].tolist() == ["linear"] * 40 + ["small"] * 40
    with pytest.raises(KelvraError, match="^Calibration is a classification view: a regression has no class probabilities.$"):
        comp.compare_perf(reg_data["x"], reg_data["y"])
    # Per-model dicts fit the same way; a second fit replaces every diagnoser.
    comp.fit(**{k: {name: v for name in models} for k, v in data.items()}, sample_weight=None)
    assert all(comp.reliability_dict[name] is not first[name] for name in models)
    np.testing.assert_array_equal(comp.reliability_dict["small"].method.width, first["small"].method.width)


def test_comparison_of_classifiers(cls_data):
    x, y = cls_data["x"], cls_data["y"]
    models = {"a": cls_data["model"], "b": LogisticRegression(C=0.01).fit(x[:50], y[:50])}
    comp = rel.ReliabilityComp(models, task_type="classification")
    comp.fit(x, y, train_idx=cls_data["train_idx"], test_idx=cls_data["test_idx"])
    perf = comp.compare_perf(x[200:], y[200:], bins=5, target="calibrated")
    assert perf.key == "reliability_perf"
    assert perf.value["purpose"] == "compare_calibrated" and perf.value["bins"] == 5
    assert list(perf.value["output"]) == ["a", "b"]
    assert perf.value["output"]["a"].key == "reliability_performance"
    assert comp.compare_perf(x[200:], y[200:]).value["purpose"] == "compare_original"
    with pytest.raises(KelvraError, match="Unsupported value of target."):
        comp.compare_perf(x[200:], y[200:], target="both")
    with pytest.raises(KelvraError, match="^Interval coverage is a regression view: a classifier has no prediction intervals.$"):
        comp.compare_coverage()
    bandwidth = comp.compare_bandwidth().value
    assert (bandwidth["task_type"], bandwidth["ylabel"], bandwidth["title"]) == \
        ("classification", "Root(p(1-p))", "Uncertainty Comparison")


def test_comparison_with_weights_per_model(cls_data):
    x, y = cls_data["x"], cls_data["y"]
    weights = {"a": np.ones(len(y))}
    comp = rel.ReliabilityComp({"a": cls_data["model"]}, task_type="classification")
    comp.fit({"a": x}, {"a": y}, sample_weight=weights, train_idx={"a": cls_data["train_idx"]},
             test_idx={"a": cls_data["test_idx"]})
    np.testing.assert_array_equal(comp.reliability_dict["a"].sample_weight, weights["a"])
    assert isinstance(comp.compare_bandwidth().value["data"], pd.DataFrame)




def _counted_classifier(model, decision, calls):
    """The fitted ``model`` seen through a classifier that notes its calls; ``decision``: whether it offers
    its decision function (the score the calibration reads) or only probabilities."""
    from sklearn.base import BaseEstimator, ClassifierMixin

    def counted(name):
        def call(self, x):
            calls.append(name)
            return getattr(model, name)(x)
        call.__name__ = name  # scikit-learn tells the response by the method's name
        return call

    methods = {"classes_": model.classes_, "fit": lambda self, x, y: self,
               "__sklearn_is_fitted__": lambda self: True,
               "predict": counted("predict"), "predict_proba": counted("predict_proba")}
    if decision:
        methods["decision_function"] = counted("decision_function")
    return type("Counted", (ClassifierMixin, BaseEstimator), methods)()


@pytest.mark.parametrize("decision", [True, False], ids=["decision-function", "probabilities-only"])
@pytest.mark.parametrize("test_all", [False, True])
def test_a_classifier_is_asked_at_most_once_and_every_view_equals_the_calibrated_model(cls_data, decision, test_all):
    from sklearn.calibration import CalibratedClassifierCV
    from sklearn.frozen import FrozenEstimator
    from sklearn.model_selection import train_test_split

    x, y, model = cls_data["x"], cls_data["y"], cls_data["model"]
    calls, readings = [], []
    diagnoser = Reliability(_counted_classifier(model, decision, calls), task_type="classification")
    # Given the predictions of every row, as a pipeline holds them.
    diagnoser.fit(x, y, prediction=model.predict(x), prediction_proba=model.predict_proba(x)[:, 1],
                  train_idx=cls_data["train_idx"], test_idx=cls_data["test_idx"], test_all=test_all)
    test_x, test_y = x[cls_data["test_idx"]], y[cls_data["test_idx"]]
    calibrated_model = diagnoser.method.estimator
    read = type(calibrated_model).predict_proba
    calibrated_model.predict_proba = lambda rows: readings.append(len(rows)) or read(calibrated_model, rows)
    table = diagnoser.get_result().value
    proba, scores = diagnoser.held_test_rows()
    # The service hands no rows over with held scores: they are not read.
    perf = diagnoser.get_perf(None, test_y, bins=10, prediction_proba=proba, scores=scores).value
    calibration = diagnoser.get_calibration(None, prediction_proba=proba, scores=scores).value
    # Only the score the calibration reads and no probability is held for: the decision function; the
    # calibrated model answered for every test row once, while fitting, and the views reuse its answers.
    assert calls == ["decision_function"] * decision
    assert readings == []
    with pytest.raises(ValueError):
        scores[0] = 0.5  # handed out and back: held as read

    # The recount: scikit-learn's prefit isotonic calibration of the same classifier on the same 60 % of the
    # test rows, asked about each part of them.
    eval_pos, calib_pos = train_test_split(np.arange(len(test_y)), test_size=0.6, random_state=0)
    rows = np.arange(len(calib_pos))
    reference = CalibratedClassifierCV(FrozenEstimator(_counted_classifier(model, decision, [])),
                                       cv=[(rows, rows)], method="isotonic")
    reference.fit(test_x[calib_pos], test_y[calib_pos])
    profiled = np.arange(len(test_y)) if test_all else eval_pos
    calibrated = reference.predict_proba(test_x[profiled])[:, 1]
    assert table["Original"] == np.mean((model.predict_proba(test_x[profiled])[:, 1] - test_y[profiled]) ** 2)
    assert table["Calibrated"] == np.mean((calibrated - test_y[profiled]) ** 2)
    np.testing.assert_array_equal(diagnoser.method.width, np.sqrt((1 - calibrated) * calibrated))
    np.testing.assert_array_equal(diagnoser.method.pred_test, reference.predict(test_x[profiled]))
    np.testing.assert_array_equal(calibration["pred_initial"], model.predict_proba(test_x)[:, 1])
    np.testing.assert_array_equal(calibration["pred_calibrated"], reference.predict_proba(test_x)[:, 1])
    # The evaluation rows, gathered when a view first reads them.
    np.testing.assert_array_equal(diagnoser.test_x, test_x[profiled])
    # The held path and the one that asks the model again draw the same diagram.
    asked = diagnoser.get_perf(test_x, test_y, bins=10).value
    for key in ("calib_curve_x", "calib_curve_y", "calib_brier_score", "base_curve_x", "base_curve_y",
                "base_brier_score"):
        np.testing.assert_array_equal(perf[key], asked[key])


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(st.booleans(), st.one_of(st.floats(0, 1), st.sampled_from([0.0, 1.0, 5e-324, 0.1, 0.5])),
                          st.floats(0, 1e6)), min_size=1, max_size=60),
       st.booleans(), st.sampled_from([float, int, bool]))
def test_brier_loss_is_scikit_learns_to_the_last_bit(rows, weighted, kind):
    y = np.array([row[0] for row in rows]).astype(kind)
    proba = np.array([row[1] for row in rows])
    weights = np.array([row[2] for row in rows]) if weighted else None
    try:
        expected = brier_score_loss(y, proba, sample_weight=weights)
    except ValueError as refused:  # every weight 0: refused alike
        with pytest.raises(ValueError, match=f"^{re.escape(str(refused))}$"):
            rel.brier_loss(y, proba, sample_weight=weights)
        return
    assert rel.brier_loss(y, proba, sample_weight=weights) == expected


@pytest.mark.parametrize("y, proba, weights", [
    ([0, 1, 2], [0.1, 0.2, 0.3], None), ([0, 1, 1], [0.1, 1.5, 0.3], None), ([0, 1, 1], [0.1, np.nan, 0.3], None),
    ([0, 1], [0.1, 0.2, 0.3], None), ([0, 1, 1], [0.1, 0.2, 0.3], [1.0, np.inf, 1.0]),
    ([0, 1, 1], [0.1, 0.2, 0.3], [1.0, 1.0])],
    ids=["three-classes", "above-one", "missing", "lengths", "infinite-weight", "weights-short"])
def test_brier_loss_leaves_what_it_does_not_take_to_scikit_learn(y, proba, weights):
    with pytest.raises(ValueError) as expected:
        brier_score_loss(y, proba, sample_weight=weights)
    with pytest.raises(ValueError, match=f"^{re.escape(str(expected.value))}$"):
        rel.brier_loss(np.array(y), np.array(proba), sample_weight=None if weights is None else np.array(weights))



@pytest.mark.filterwarnings("error::RuntimeWarning")
@pytest.mark.parametrize("threshold, mean_width, refused", [
    (1e300, 1e-5, False),  # the bound passes the float maximum: every finite threshold is drawn
    (5.0, 0.01, False),
    (2.0, 0.0, False),
    (1e306, 100.0, True),
])
def test_the_threshold_line_bound_at_narrow_and_wide_intervals(threshold, mean_width, refused):
    if refused:
        with pytest.raises(KelvraError, match="threshold should be at most 1e\\+305"):
            rel.check_threshold_line(threshold, np.float64(mean_width))
    else:
        rel.check_threshold_line(threshold, np.float64(mean_width))
