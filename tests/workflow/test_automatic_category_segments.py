"""The automatic segments of a category group its levels by the data, whatever the labels' sort order, and
each segment's size and score are those of its levels' test rows."""

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

import kelvra

# Two orders of the same levels: "rare" sorts between the quiet levels, or last beside "loud".
NAMINGS = {
    "between": {"loud": "e_loud", "rare": "b_rare", "calm": "a_calm", "still": "c_still"},
    "last": {"loud": "y_loud", "rare": "z_rare", "calm": "a_calm", "still": "b_still"},
}
EFFECT = {"loud": 1.0, "rare": -0.5, "calm": 0.0, "still": 0.3}


def _frame():
    gen = np.random.default_rng(3)
    n = 3000
    level = gen.choice(list(EFFECT), size=n, p=[0.4, 0.03, 0.3, 0.27])
    x = gen.normal(size=n)
    # "loud" and the rare level are noisy, the other two quiet: the residuals part {loud}, {rare}, the rest.
    noise = np.select([level == "loud", level == "rare"], [2.0, 1.2], 0.2) * gen.normal(size=n)
    return pd.DataFrame({"x": x, "level": level, "y": x + pd.Series(level).map(EFFECT).to_numpy() + noise})


def _segments(naming):
    frame = _frame()
    frame["level"] = frame["level"].map(NAMINGS[naming])
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(silent=True)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, random_state=0, silent=True)
    # A model that reads each level by its name: the same model under either naming.
    by_name = {label: EFFECT[level] for level, label in NAMINGS[naming].items()}
    encode = ColumnTransformer([("level", FunctionTransformer(
        lambda cells: cells.iloc[:, 0].map(by_name).to_numpy(dtype=float).reshape(-1, 1)), ["level"])],
        remainder="passthrough")
    train = frame.iloc[exp.dataset.train_idx]
    model = Pipeline([("encode", encode), ("fit", LinearRegression())]).fit(train[["x", "level"]], train["y"])
    exp.register(model, name="named")
    table = exp.segmented_diagnose(model="named", show="segment_table", segment_method="auto",
                                   segment_feature="level").data
    test = frame.iloc[exp.dataset.test_idx]
    squared = (test["y"] - model.predict(test[["x", "level"]])) ** 2
    back = {label: level for level, label in NAMINGS[naming].items()}
    found = []
    for cell, size, mse in zip(table["Segment"], table["Size"], table["MSE"]):
        labels = cell.strip("{}").split(", ")
        inside = test["level"].isin(labels).to_numpy()
        assert size == inside.sum() and mse == pytest.approx(squared[inside].mean(), rel=1e-12)
        found.append((frozenset(back[label] for label in labels), size, round(mse, 12)))
    return sorted(found, key=lambda entry: sorted(entry[0]))


def test_the_levels_a_segment_holds_do_not_follow_the_labels_sort_order():
    between, last = _segments("between"), _segments("last")
    assert between == last
    # The rare noisy level is not merged with a quiet one next to it in the code order.
    assert all(levels in ({"rare"}, {"loud"}) or "rare" not in levels and "loud" not in levels
               for levels, _, _ in between)


class _StepAtTwoLevels:
    """Stands in for the residual model: one step of "level" between its second and third ranked level."""

    def __init__(self, feature_names, feature_types, random_state):
        pass

    def fit(self, x, y):
        pass

    def parse_model(self):
        return self

    def global_interpret(self, X, y):
        self.effects_ = {"1D": {"level": {"values": np.array([0.0, 1.0]),
                                          "splits": np.array([-np.inf, 1.5, np.inf])}}}
        self.intercept_ = 0.0


def test_a_step_after_the_second_ranked_level_holds_the_two_quietest_levels(monkeypatch):
    import kelvra.workflow.partition_checkup_service as pcs

    gen = np.random.default_rng(7)
    n = 400
    noise = {"a": 2.0, "b": 0.1, "c": 1.0, "d": 0.4}  # ranked b, d, c, a: no order its own inverse
    level = gen.choice(list(noise), size=n)
    x = gen.normal(size=n)
    frame = pd.DataFrame({"x": x, "level": level, "y": x + gen.normal(size=n) * pd.Series(level).map(noise)})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, random_state=0, silent=True)
    exp.model_train(model=["glm"])
    monkeypatch.setattr(pcs, "XGB1Regressor", _StepAtTwoLevels)
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_method="auto",
                                   segment_feature="level").data
    pipeline = exp._model_pipeline("glm")
    x_test, y_test, _ = pipeline.get_data(test=True)
    residual = np.abs(np.asarray(y_test) - pipeline.estimator.predict(x_test))
    test = frame.iloc[exp.dataset.test_idx]
    quietest = pd.Series(residual).groupby(test["level"].to_numpy()).mean().sort_values().index[:2]
    assert sorted(table["Segment"]) == sorted("{" + ", ".join(sorted(levels)) + "}"
                                              for levels in (quietest, set(noise) - set(quietest)))
    for cell, size in zip(table["Segment"], table["Size"]):
        assert size == test["level"].isin(cell.strip("{}").split(", ")).sum()
