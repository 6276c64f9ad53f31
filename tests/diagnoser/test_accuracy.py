"""The single-model accuracy diagnoser: metric table, errors, residuals, curves and plots."""

import matplotlib.colors as mcolors
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from sklearn import metrics as skm

from kelvra.diagnoser import accuracy as accuracy_module
from kelvra.diagnoser.accuracy import Accuracy
from kelvra.utils import TestDataResult


def _fitted(data, **kwargs):
    diag = Accuracy(data["model"], kwargs.pop("task_type", None))
    args = dict(train_idx=data["train_idx"], test_idx=data["test_idx"], feature_names=data["feature_names"],
                target_name="y", predict_name="y_predict")
    args.update(kwargs)
    diag.fit(data["x"], data["y"], **args)
    return diag


# --------------------------------------------------------------------------- metric table


def test_regression_table_holds_train_test_and_gap(reg_data):
    diag = _fitted(reg_data)
    assert diag.score_names == ["MSE", "MAE", "R2"]
    assert diag.scoring.shape == (3, 3)
    np.testing.assert_allclose(diag.scoring[2], diag.scoring[1] - diag.scoring[0])
    train_pred = reg_data["model"].predict(reg_data["x"][:200])
    assert diag.scoring[0, 0] == pytest.approx(skm.mean_squared_error(reg_data["y"][:200], train_pred))
    record = diag.get_result()
    assert record.key == "accuracy_result" and record.value["data"] is diag.scoring
    assert list(record.value) == ["data", "col"]


def test_classification_scores_probabilities_and_labels(cls_data):
    diag = _fitted(cls_data)
    assert diag.score_names == ["ACC", "AUC", "F1", "LogLoss", "Brier"]
    y, model, x = cls_data["y"], cls_data["model"], cls_data["x"]
    test = slice(200, 300)
    assert diag.scoring[1, 1] == pytest.approx(skm.roc_auc_score(y[test], model.predict_proba(x[test])[:, 1]))
    assert diag.scoring[1, 0] == pytest.approx(skm.accuracy_score(y[test], model.predict(x[test])))


def test_weights_and_a_missing_split(reg_data):
    w = np.random.default_rng(0).uniform(size=300)
    diag = _fitted(reg_data, sample_weight=w)
    pred = reg_data["model"].predict(reg_data["x"])
    assert diag.scoring[1, 1] == pytest.approx(
        skm.mean_absolute_error(reg_data["y"][200:], pred[200:], sample_weight=w[200:]))
    whole = _fitted(reg_data, train_idx=None, test_idx=None, sample_weight=w)
    assert whole.scoring.shape == (1, 3)
    assert whole.scoring[0, 2] == pytest.approx(skm.r2_score(reg_data["y"], pred, sample_weight=w))


def test_get_scoring_recomputes_into_a_new_name_list(reg_data):
    diag = _fitted(reg_data)
    earlier = diag.get_result().value["col"]
    table = diag.scoring.copy()
    np.testing.assert_array_equal(diag.get_scoring(), table)
    assert earlier == ["MSE", "MAE", "R2"] and diag.score_names is not earlier
    assert Accuracy(None).get_result().value == {"data": None, "col": None}


# --------------------------------------------------------------------------- errors and residuals


def _scored(task_type, y, pred, proba=None, x=None):
    diag = Accuracy(None, task_type)
    x = np.arange(len(y) * 2, dtype=float).reshape(len(y), 2) if x is None else x
    diag.fit(x, np.asarray(y, dtype=float), prediction=np.asarray(pred, dtype=float), prediction_proba=proba,
             train_idx=np.arange(len(y)), test_idx=np.array([], dtype=int), feature_names=["a", "b"],
             feature_types=["numerical", "categorical"], target_name="y", predict_name="y_predict")
    return diag


def test_errors_and_residual_of_a_small_regression():
    diag = _scored("regression", [3.0, 1.0], [2.5, 1.5])
    squared, absolute = diag.get_squared_error(), diag.get_absolute_error()
    assert isinstance(squared, list)
    np.testing.assert_array_equal(squared[0], [0.25, 0.25])
    np.testing.assert_array_equal(absolute[0], [0.5, 0.5])
    assert squared[1].shape == (0,)
    residual = diag.get_residual("a").value
    np.testing.assert_array_equal(residual["data"]["residual"], [0.5, -0.5])
    assert (residual["type"], residual["plot_type"], residual["feature"]) == ("numerical", "with_class", "a")
    # Scored data has no model: the prediction view uses the given predictions.
    predicted = diag.get_residual("y_predict").value
    np.testing.assert_array_equal(predicted["data"]["x"], [2.5, 1.5])
    assert (predicted["type"], predicted["plot_type"]) == ("numerical", "no_class")


def test_classification_residual_is_label_minus_probability():
    diag = _scored("classification", [1, 0], [1, 0], proba=np.array([0.8, 0.3]))
    value = diag.get_residual("b").value
    np.testing.assert_allclose(value["data"]["residual"], [0.2, -0.3])
    assert (value["type"], value["plot_type"]) == ("categorical", "with_class")
    target = diag.get_residual("y").value
    assert (target["type"], target["plot_type"]) == ("categorical", "no_class")


def test_residual_sides_names_and_model_predictions(reg_data):
    diag = _fitted(reg_data)
    test_view = diag.get_residual("X1", use_test=1).value
    np.testing.assert_array_equal(test_view["data"]["x"], reg_data["x"][200:, 1])
    predicted = diag.get_residual("y_predict").value
    np.testing.assert_allclose(predicted["data"]["x"], reg_data["model"].predict(reg_data["x"][:200]))
    diag.target_name = "y_predict"  # a name that is both: the prediction wins
    assert diag.get_residual("y_predict").value["plot_type"] == "no_class"
    np.testing.assert_allclose(diag.get_residual("y_predict").value["data"]["x"], predicted["data"]["x"])
    with pytest.raises(ValueError):
        diag.get_residual("nope")


def test_classification_curves_and_weighted_confusion():
    y = np.array([0, 0, 1, 1, 1, 0])
    proba = np.array([0.1, 0.7, 0.6, 0.9, 0.4, 0.2])
    labels = np.array([0, 0, 1, 1, 0, 0])  # row 1: probability 0.7 but predicted 0
    diag = Accuracy(None, "classification")
    w = np.array([1.0, 2.5, 1.0, 1.0, 1.0, 10.0])
    diag.fit(np.zeros((6, 1)), y, prediction=labels, prediction_proba=proba, train_idx=np.array([5]),
             test_idx=np.arange(5), sample_weight=w)
    value = diag.get_classification_plot().value
    assert list(value) == ["precision", "recall", "fpr", "tpr", "confusion_matrix"]
    np.testing.assert_array_equal(value["confusion_matrix"], [[3.5, 0.0], [1.0, 2.0]])
    fpr, tpr, _ = skm.roc_curve(y[:5], proba[:5], sample_weight=w[:5])
    np.testing.assert_allclose(value["fpr"], fpr)
    np.testing.assert_allclose(value["tpr"], tpr)


@settings(max_examples=40, deadline=None)
@given(st.integers(0, 10**6), st.sampled_from([1e-150, 1e150, 2.0 ** -1000, 1e300, 1e-3]))
def test_weighted_confusion_cells_are_sums_of_the_weights_as_given(seed, unit):
    # Far weights are held in a power-of-two unit for the scores' ratios: the cells, which are sums, are
    # shown in the weights' own unit.
    gen = np.random.default_rng(seed)
    n = 30
    y = gen.integers(0, 2, n)
    proba = gen.uniform(size=n)
    labels = (proba > 0.5).astype(int)
    w = gen.uniform(0.5, 2.0, n) * unit
    w[gen.integers(0, n)] = 0.0
    diag = Accuracy(None, "classification")
    diag.fit(np.zeros((n, 1)), y, prediction=labels, prediction_proba=proba, train_idx=np.arange(5),
             test_idx=np.arange(5, n), sample_weight=w)
    expected = skm.confusion_matrix(y[5:], labels[5:], labels=[0, 1], sample_weight=w[5:])
    np.testing.assert_allclose(diag.get_classification_plot().value["confusion_matrix"], expected, rtol=1e-12)


def test_display_table_formats_four_decimals(monkeypatch):
    shown = []
    monkeypatch.setattr(accuracy_module, "display", shown.append)
    record = TestDataResult(key="accuracy_result", value={
        "data": np.array([[0.123456, 0.25, 0.9], [0.2, 0.3, 0.85], [0.076544, 0.05, -0.05]]),
        "col": ["MSE", "MAE", "R2"]})
    table = Accuracy.display_table(record)
    assert len(shown) == 1
    # Shown with four decimals; returned as the numbers.
    assert list(shown[0].iloc[0]) == ["0.1235", "0.2500", "0.9000"]
    assert list(shown[0].iloc[2]) == ["0.0765", "0.0500", "-0.0500"]
    assert table.index.name == " " and list(table.index) == ["Train", "Test", "Gap"]
    assert (table.dtypes == float).all()
    np.testing.assert_array_equal(table.to_numpy(), record.value["data"])


# --------------------------------------------------------------------------- plots


def test_classification_metrics_plot_writes_every_cell():
    record = TestDataResult(key="accuracy_plot", value={
        "precision": np.array([0.5, 1.0]), "recall": np.array([1.0, 0.0]), "fpr": np.array([0.0, 1.0]),
        "tpr": np.array([0.0, 1.0]), "confusion_matrix": np.array([[50, 3], [7, 40]])})
    fig = Accuracy.plot_classification_metrics(record)
    matrix_ax, roc_ax, pr_ax = sorted(fig.axes, key=lambda ax: ax.get_position().x0)
    cells = {(t.get_position(), t.get_text()) for t in matrix_ax.texts}
    assert cells == {((0, 0), "50"), ((1, 0), "3"), ((0, 1), "7"), ((1, 1), "40")}
    assert (roc_ax.get_title(), roc_ax.get_xlabel(), pr_ax.get_title()) == ("ROC Curve", "FPR",
                                                                              "Recall-Precision Curve")
    assert roc_ax.get_xlim() == (0.0, 1.0) and pr_ax.get_ylim() == (0.0, 1.0)
    assert (matrix_ax.get_xlabel(), matrix_ax.get_ylabel()) == ("Predicted label", "True label")
    record.value["confusion_matrix"] = np.array([[12.5, 0.0], [1.0, 2.0]])
    fig = Accuracy.plot_classification_metrics(record)
    texts = {t.get_text() for t in min(fig.axes, key=lambda ax: ax.get_position().x0).texts}
    assert {"12.5", "0.0"} <= texts


def _residual_record(task_type, x, residual, type_="numerical", plot_type="with_class"):
    return TestDataResult(key="accuracy_residual", value={
        "task_type": task_type, "feature": "f", "type": type_, "plot_type": plot_type,
        "data": {"x": np.asarray(x, dtype=float), "residual": np.asarray(residual, dtype=float)}})


def test_regression_residual_points_and_boxes():
    fig = Accuracy.plot_residual(_residual_record("regression", [1, 2, 3], [0.5, -0.2, 0.1]))
    ax = fig.axes[0]
    assert len(ax.collections) == 1 and ax.get_legend() is None
    assert len(ax.lines) == 1 and mcolors.to_hex(ax.lines[0].get_color()) == "#000000"
    assert (ax.get_title(), ax.get_xlabel(), ax.get_ylabel()) == ("Residual Plot", "f", "Residual")
    boxes = Accuracy.plot_residual(_residual_record("regression", [1, 1, 2, 2], [0.1, 0.2, 0.3, 0.4],
                                                    type_="categorical"))
    assert [t.get_text() for t in boxes.axes[0].get_xticklabels()] == ["1.0", "2.0"]


def test_classification_residual_clouds_and_trend_lines():
    gen = np.random.default_rng(0)
    x = gen.uniform(size=300)
    residual = np.where(gen.uniform(size=300) < 0.5, -gen.uniform(size=300), gen.uniform(size=300))
    residual[:2] = [0.0, -0.4]
    x[:2] = [0.2, 0.5]
    state = np.random.get_state()[1].copy()
    fig = Accuracy.plot_residual(_residual_record("classification", x, residual), sample_size=50)
    assert np.array_equal(np.random.get_state()[1], state)  # the global stream is not touched
    ax = fig.axes[0]
    legend = ax.get_legend()
    assert legend.get_title().get_text() == "True Label"
    assert [t.get_text() for t in legend.get_texts()] == ["Class 0", "Class 1"]
    class0, class1 = ax.collections
    assert [0.5, 0.4] in class0.get_offsets().tolist() and [0.2, 0.0] in class1.get_offsets().tolist()
    assert [mcolors.to_hex(line.get_color()) for line in ax.lines] == ["#34788c", "#d97c2c"]
    again = Accuracy.plot_residual(_residual_record("classification", x, residual), sample_size=50)
    for first, second in zip(ax.lines, again.axes[0].lines):
        np.testing.assert_array_equal(first.get_xydata(), second.get_xydata())


def test_residual_plot_of_one_class_draws_one_trend_line():
    fig = Accuracy.plot_residual(_residual_record("classification", [0.1, 0.2, 0.3, 0.4], [0.1, 0.3, 0.2, 0.0]))
    assert len(fig.axes[0].lines) == 1


def test_classification_residual_boxes_and_original_scale_ticks():
    record = _residual_record("classification", [0, 0, 1, 1], [0.2, -0.3, 0.6, -0.1], type_="categorical",
                              plot_type="no_class")
    ax = Accuracy.plot_residual(record).axes[0]
    assert ax.get_legend() is None
    split = _residual_record("classification", [0, 0, 1, 1], [0.2, -0.3, 0.6, -0.1], type_="categorical")
    ax = Accuracy.plot_residual(split).axes[0]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Class 0", "Class 1"]

    def scaler(feature, ticks):
        return [f"{feature}={t:g}" for t in ticks], "numerical"

    ax = Accuracy.plot_residual(_residual_record("regression", [0, 1, 2], [0.1, 0.0, -0.1]), scaler=scaler).axes[0]
    assert all(t.get_text().startswith("f=") for t in ax.get_xticklabels())


@pytest.mark.parametrize("task_type", ["regression", "classification"])
def test_category_boxes_are_named_by_the_codes_they_hold(task_type):
    # Codes 1 and 2 only (no row of "u", code 0, as in a segment or a test part without it): the boxes
    # stand at positions 0 and 1 and must read "v" and "w", not "u" and "v".
    levels = np.array(["u", "v", "w"], dtype=object)

    def scaler(feature, codes):
        codes = np.asarray(codes, dtype=float)
        known = np.isfinite(codes)
        labels = np.full(codes.shape, "", dtype=object)
        labels[known] = levels[codes[known].astype(int)]
        return labels, "categorical"

    record = _residual_record(task_type, [1, 1, 2, 2, 2], [0.2, -0.3, 0.6, -0.1, 0.4], type_="categorical")
    ax = Accuracy.plot_residual(record, scaler=scaler).axes[0]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["v", "w"]
    # Every level drawn: each box is named by its own code, as before.
    record = _residual_record(task_type, [0, 1, 2, 2], [0.2, -0.3, 0.6, -0.1], type_="categorical")
    ax = Accuracy.plot_residual(record, scaler=scaler).axes[0]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["u", "v", "w"]
