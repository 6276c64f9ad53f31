"""The accuracy comparison of several models: tables, records and plots."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.tree import DecisionTreeRegressor

from kelvra.diagnoser import Accuracy, AccuracyComp
from kelvra.utils import TestDataResult


@pytest.fixture(scope="module")
def two_regressors(reg_data):
    x, y = reg_data["x"], reg_data["y"]
    return {"A": reg_data["model"], "B": DecisionTreeRegressor(max_depth=2, random_state=0).fit(x[:200], y[:200])}


def test_regression_comparison_in_the_shared_form(reg_data, two_regressors):
    comp = AccuracyComp(two_regressors, task_type="regression")
    comp.fit(reg_data["x"], reg_data["y"], train_idx=reg_data["train_idx"], test_idx=reg_data["test_idx"])
    assert list(comp.scoring.columns) == ["Model", " ", "MSE", "MAE", "R2"]
    assert comp.scoring[["Model", " "]].values.tolist() == [["A", "train"], ["A", "test"], ["B", "train"],
                                                           ["B", "test"]]
    single = Accuracy(two_regressors["B"])
    single.fit(reg_data["x"], reg_data["y"], train_idx=reg_data["train_idx"], test_idx=reg_data["test_idx"])
    np.testing.assert_allclose(comp.scoring.iloc[3, 2:].to_numpy(dtype=float), single.scoring[1])
    assert len(comp.squared_error) == len(comp.absolute_error) == 600
    assert comp.squared_error["type_"].tolist() == (["train"] * 200 + ["test"] * 100) * 2
    np.testing.assert_array_equal(comp.absolute_error["Absolute Error"].to_numpy()[300:500],
                                  single.get_absolute_error()[0])
    assert comp.squared_error["Squared Error"].dtype == np.float64


def test_per_model_form_with_own_data(reg_data, cls_data):
    x, y = reg_data["x"], reg_data["y"]
    models = {"full": reg_data["model"], 7: LinearRegression().fit(x[:150, :3], y[:150])}
    comp = AccuracyComp(models, "regression")
    comp.fit({"full": x, 7: x[:, :3]}, {"full": y, 7: y}, sample_weight=None,
             train_idx={"full": np.arange(200), 7: np.arange(150)},
             test_idx={"full": np.arange(200, 300), 7: np.arange(150, 160)})
    assert comp.scoring["Model"].tolist() == ["full", "full", 7, 7]
    assert comp.squared_error["Model"].tolist()[-1] == "7"
    assert len(comp.squared_error) == 300 + 160


def test_classification_metrics_sit_under_their_names(cls_data, monkeypatch):
    x, y = cls_data["x"], cls_data["y"]
    comp = AccuracyComp({"lr": cls_data["model"]}, "classification")
    comp.fit(x, y, train_idx=cls_data["train_idx"], test_idx=cls_data["test_idx"])
    assert list(comp.scoring.columns)[2:] == ["ACC", "AUC", "F1", "LogLoss", "Brier"]
    expected = comp.scoring.copy()
    # A diagnoser that lists its metrics in another order still fills each column by name.
    monkeypatch.setattr(Accuracy, "get_metric", lambda self: ["Brier", "LogLoss", "F1", "AUC", "ACC"])
    reordered = AccuracyComp({"lr": cls_data["model"]}, "classification")
    reordered.fit(x, y, train_idx=cls_data["train_idx"], test_idx=cls_data["test_idx"])
    pd.testing.assert_frame_equal(reordered.scoring, expected)


def test_fit_fails_without_a_task_type_or_models(reg_data):
    comp = AccuracyComp({"A": reg_data["model"]})
    with pytest.raises(AttributeError):
        comp.fit(reg_data["x"], reg_data["y"], train_idx=reg_data["train_idx"], test_idx=reg_data["test_idx"])
    assert comp.scoring == [] and comp.squared_error == []
    empty = AccuracyComp({}, "regression")
    with pytest.raises(ValueError):
        empty.fit(reg_data["x"], reg_data["y"], train_idx=reg_data["train_idx"], test_idx=reg_data["test_idx"])
    assert list(empty.scoring.columns) == ["Model", " ", "MSE", "MAE", "R2"]


@pytest.fixture(scope="module")
def fitted_comp(reg_data, two_regressors):
    comp = AccuracyComp(two_regressors, "regression")
    comp.fit(reg_data["x"], reg_data["y"], train_idx=reg_data["train_idx"], test_idx=reg_data["test_idx"])
    return comp


def test_diagnose_metric_records(fitted_comp, capsys):
    record = fitted_comp.diagnose_metric(None)
    assert record.key == "accuracy_plot" and record.value["metric"] == "MSE"
    assert record.value["data"] is fitted_comp.scoring and record.value["ae"] is fitted_comp.absolute_error
    assert set(fitted_comp.diagnose_metric("R2").value) == {"metric", "data", "se", "ae"}
    empty = fitted_comp.diagnose_metric("AUC")
    assert empty.value == {}
    assert AccuracyComp.plot_metric(empty) is None
    assert capsys.readouterr().out == "Metric is not compatible with this task type.\n"


@pytest.mark.parametrize("metric, label", [("MSE", "Squared Error"), ("MAE", "Absolute Error")])
def test_error_box_plots_mark_the_mean(fitted_comp, metric, label):
    fig = AccuracyComp.plot_metric(fitted_comp.diagnose_metric(metric), figsize=(6, 4))
    ax = fig.axes[0]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["train", "test", metric]
    assert (ax.get_ylabel(), ax.get_xlabel(), ax.get_title()) == (label, "", "Predictive Performance")
    # One box per model and side, at the group's own quartiles and mean.
    table = fitted_comp.squared_error if metric == "MSE" else fitted_comp.absolute_error
    groups = [table.loc[(table["Model"] == model) & (table["type_"] == side), label].to_numpy()
              for side in ("train", "test") for model in pd.unique(table["Model"])]
    boxes = [patch.get_path().vertices[:, 1] for patch in ax.patches]
    assert len(boxes) == len(groups) == 4
    for box, values in zip(boxes, groups):
        assert (box.min(), box.max()) == pytest.approx(tuple(np.percentile(values, [25, 75])))
    means = sorted(line.get_ydata()[0] for line in ax.lines if line.get_marker() == "o")
    assert means == pytest.approx(sorted(np.mean(values) for values in groups))


@pytest.mark.parametrize("metric, errors", [("MSE", np.square), ("MAE", np.abs)])
def test_error_box_marks_are_the_weighted_scores(reg_data, two_regressors, metric, errors):
    x, y = reg_data["x"], reg_data["y"]
    weights = np.random.default_rng(0).uniform(0.1, 3, size=len(y))
    comp = AccuracyComp(two_regressors, "regression")
    comp.fit(x, y, sample_weight=weights, train_idx=reg_data["train_idx"], test_idx=reg_data["test_idx"])
    ax = AccuracyComp.plot_metric(comp.diagnose_metric(metric), figsize=(6, 4)).axes[0]
    marks = sorted((line.get_xdata()[0], line.get_ydata()[0]) for line in ax.lines if line.get_marker() == "o")
    # The legend names the marks by the metric: each is the model's weighted score of that side.
    expected = []
    for m, model in enumerate(two_regressors.values()):
        residual = model.predict(x) - y
        for k, rows in enumerate((reg_data["train_idx"], reg_data["test_idx"])):
            expected.append((m + (k - 0.5) * 0.3, np.average(errors(residual[rows]), weights=weights[rows])))
    assert [mark[0] for mark in marks] == pytest.approx([e[0] for e in sorted(expected)])
    assert [mark[1] for mark in marks] == pytest.approx([e[1] for e in sorted(expected)], rel=1e-9)


@pytest.mark.parametrize("values, expected", [
    ([-0.34, 0.78, 0.1, 0.5], (-0.4, 0.9)),
    ([0.5, 0.97, 0.8, 0.6], (0.4, 1.0)),
])
def test_r2_bars_get_a_fixed_range(values, expected):
    table = pd.DataFrame({"Model": ["A", "A", "B", "B"], " ": ["train", "test"] * 2, "R2": values})
    record = TestDataResult(key="accuracy_plot", value={"metric": "R2", "data": table, "se": None, "ae": None})
    ax = AccuracyComp.plot_metric(record).axes[0]
    assert ax.get_ylim() == pytest.approx(expected)
    assert ax.get_legend().get_title().get_text() == ""


def test_classification_bars(cls_data):
    comp = AccuracyComp({"lr": cls_data["model"], "lr2": LogisticRegression(C=0.01).fit(cls_data["x"],
                                                                                         cls_data["y"])},
                        "classification")
    comp.fit(cls_data["x"], cls_data["y"], train_idx=cls_data["train_idx"], test_idx=cls_data["test_idx"])
    ax = AccuracyComp.plot_metric(comp.diagnose_metric("AUC")).axes[0]
    assert ax.get_ylabel() == "AUC" and len(ax.patches) >= 4
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["train", "test"]
