"""The explanation service end to end: real pipelines, real explainers, through the Experiment facade."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from matplotlib.figure import Figure
from sklearn.base import BaseEstimator, RegressorMixin

import kelvra
from kelvra.workflow.attribution_service import ExplainAPI


@pytest.fixture(scope="module")
def frame():
    gen = np.random.default_rng(8)
    n = 260
    x = gen.uniform(size=(n, 4))
    table = pd.DataFrame(x, columns=["X0", "X1", "X2", "X3"])
    table["grade"] = gen.choice(["low", "mid", "high"], size=n)
    table["target"] = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
                       + 2 * (table["grade"] == "high") + gen.normal(size=n))
    return table


@pytest.fixture(scope="module")
def experiment(frame):
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target="target", task_type="regression", silent=True).msg is None
    trained = exp.model_train(model=["glm", "gam", "xgb2"],
                              params={"xgb2": {"n_estimators": 40}, "gam": {"n_splines": 6}})
    assert trained.exception is None
    return exp


def _check(result, columns=None, rows=None, method=None):
    """A view's result; a SHAP view's message names how its values were computed (``method``)."""
    if method is None:
        assert result.msg is None, result.msg
    else:
        assert result.msg_type == "info" and method in result.msg, result.msg
    assert isinstance(result.figure, Figure) and isinstance(result.data, pd.DataFrame)
    if columns is not None:
        assert list(result.data.columns) == columns
    if rows is not None:
        assert len(result.data) == rows
    return result.data


XGB2_METHOD = "SHAP values: exact for XGB2Regressor: xgboost's tree contributions (path-dependent)."


def test_importance_shap_and_lime_of_xgb2(experiment):
    names = experiment._model_pipeline("xgb2").get_feature_names()
    pfi = _check(experiment.model_explain(model="xgb2", show="pfi"), ["Feature Name", "Importance"], len(names))
    assert sorted(pfi["Feature Name"]) == sorted(names)
    fi = _check(experiment.model_explain(model="xgb2", show="shap_fi", sample_size=60),
                ["Feature Name", "Importance"], len(names), method=XGB2_METHOD)
    assert (fi["Importance"] >= 0).all()
    summary = _check(experiment.model_explain(model="xgb2", show="shap_summary", sample_size=60), rows=60,
                     method=XGB2_METHOD)
    assert summary.shape[1] == len(names)
    scatter = _check(experiment.model_explain(model="xgb2", show="shap_scatter", uni_feature="grade",
                                              sample_size=60, original_scale=True), ["data", "value"], 60,
                     method=XGB2_METHOD)
    assert set(scatter["data"]) <= {"low", "mid", "high"}  # categories by their labels
    waterfall = _check(experiment.model_explain(model="xgb2", show="shap_waterfall", sample_id=0),
                       ["Feature Name", "Feature Value", "Effect"], len(names), method=XGB2_METHOD)
    x_train = experiment._model_pipeline("xgb2").get_data(train=True)[0]
    prediction = experiment._model_pipeline("xgb2").estimator.predict(x_train[:1])[0]
    service = experiment._services[("explain", "xgb2")][1]
    assert waterfall["Effect"].sum() + service.shap_obj.local_explain_data(x_train[0]).value["base_value"] \
        == pytest.approx(prediction, abs=1e-4)
    lime = _check(experiment.model_explain(model="xgb2", show="lime", sample_id=0, original_scale=True),
                  ["Feature Name", "Feature Value", "Effect", "Weight"], len(names))
    assert set(lime["Feature Name"]) == set(names)


@pytest.mark.parametrize("model", ["glm", "gam"])
def test_other_models_through_the_library_paths(experiment, model):
    _check(experiment.model_explain(model=model, show="lime", sample_id=3, use_test=True),
           ["Feature Name", "Feature Value", "Effect", "Weight"])
    _check(experiment.model_explain(model=model, show="pfi", n_repeats=2, use_test=True))
    if model == "glm":
        pytest.importorskip("shap")
        waterfall = _check(experiment.model_explain(model=model, show="shap_waterfall", sample_size=20, sample_id=1),
                           ["Feature Name", "Feature Value", "Effect"],
                           method="exact for GLMRegressor: its linear terms against 20 background rows")
        # An additive model: each SHAP value is its effect at the row minus its mean over the sample.
        assert np.isfinite(waterfall["Effect"]).all()


def test_dependence_views_of_xgb2(experiment):
    exp = experiment
    _check(exp.model_explain(model="xgb2", show="pdp", uni_feature="X0", original_scale=True, sliced_line=False),
           ["X0", "values"])
    _check(exp.model_explain(model="xgb2", show="pdp", bi_features=["X0", "X1"], sliced_line=True),
           ["X0", "X1", "values"])
    ice = _check(exp.model_explain(model="xgb2", show="ice", uni_feature="X2", grid_size=7, sample_size=5))
    assert list(ice.columns[:2]) == ["X2", "values-0"] and len(ice) == 7
    _check(exp.model_explain(model="xgb2", show="hstats", sample_size=100, grid_size=4),
           ["Feature 1", "Feature 2", "Importance"])


def test_ale_views_of_xgb2(experiment):
    exp = experiment
    _check(exp.model_explain(model="xgb2", show="ale", uni_feature="X3", original_scale=True), ["X3", "values"])
    _check(exp.model_explain(model="xgb2", show="ale", bi_features=["X0", "X1"]), ["X0", "X1", "values"])


def test_a_pairs_ale_edges_in_the_datas_units_are_values_of_the_columns(experiment, frame):
    # The edges are quantiles taken at the rows' values: rounded on the model scale, they map back to numbers
    # no row holds.
    rows = experiment._model_pipeline("xgb2").get_row_positions(train=True)
    table = _check(experiment.model_explain(model="xgb2", show="ale", bi_features=["X0", "X1"], grid_size=5,
                                            original_scale=True), ["X0", "X1", "values"])
    for name in ("X0", "X1"):
        held = frame[name].to_numpy()[rows]
        assert set(table[name]) == set(np.unique(np.quantile(held, np.linspace(0, 1, 6), method="inverted_cdf")))


class _Product(RegressorMixin, BaseEstimator):
    """A model with a pair effect, fitted by construction: the table's edges, not its values, are under test."""

    def fit(self, X, y):
        self.n_features_in_ = X.shape[1]
        return self

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        return np.sign(X[:, 0] - np.median(X[:, 0])) * np.sign(X[:, 1] - np.median(X[:, 1]))


@settings(max_examples=6, deadline=None)
@given(seed=st.integers(0, 2**16), unit=st.integers(-8, 12), offset=st.sampled_from([0.0, -3.0, 7e3, 1e6]),
       whole=st.booleans(), grid_size=st.integers(2, 6))
def test_a_pairs_ale_edges_print_as_values_the_columns_hold_in_any_unit(seed, unit, offset, whole, grid_size):
    gen = np.random.default_rng(seed)
    n = 90
    # An offset of up to a million units: far from zero, yet each value keeps digits of its own.
    a = (gen.uniform(0, 1, n) + offset) * 10.0 ** unit
    table = pd.DataFrame({"a": np.round(a) if whole and unit > 1 else a, "b": gen.normal(size=n) * 10.0 ** -unit,
                          "y": gen.normal(size=n)})
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    assert exp.register(_Product().fit(table[["a", "b"]], table["y"]), name="own").msg is None
    result = exp.model_explain(model="own", show="ale", bi_features=["a", "b"], grid_size=grid_size,
                               original_scale=True)
    assert result.msg is None, result.msg
    rows = exp._model_pipeline("own").get_row_positions(train=True)
    for name in ("a", "b"):
        held = table[name].to_numpy()[rows]
        edges = np.unique(np.quantile(held, np.linspace(0, 1, grid_size + 1), method="inverted_cdf"))
        assert set(result.data[name]) <= set(edges) and set(result.data[name]) <= set(held)


def test_the_facade_keeps_one_service_per_model_until_the_model_changes(frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    exp.model_train(model="glm")
    assert exp.model_explain(model="glm", show="lime").msg is None
    service = exp._services[("explain", "glm")][1]
    lime_obj = service.lime_obj
    assert exp.model_explain(model="glm", show="lime", sample_id=2).msg is None
    assert exp._services[("explain", "glm")][1] is service and service.lime_obj is lime_obj
    assert exp.model_explain(model="glm", show="pfi", use_test="no").msg == "use_test should be a bool."
    assert exp.model_explain(model="nope", show="pfi").msg.startswith("Unsupported value of model")
    # A new preparation trains new models over new data: a new service and no cached explainer.
    exp.data_prepare(target="target", task_type="regression", test_ratio=0.3, silent=True)
    exp.model_train(model="glm")
    assert exp.model_explain(model="glm", show="lime").msg is None
    rebuilt = exp._services[("explain", "glm")][1]
    assert rebuilt is not service and isinstance(rebuilt, ExplainAPI)
    assert rebuilt.lime_obj is not lime_obj and rebuilt.estimator is not service.estimator


def test_a_registered_pipeline_of_encoders_and_a_forest_is_explained_by_its_trees(experiment, scored_in_one_call):
    from sklearn.compose import make_column_transformer
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    from kelvra.explainer._response import model_score

    shap = pytest.importorskip("shap")
    x_train, y_train, _ = experiment.model_api.make_pipeline(None).get_raw_data(train=True)
    model = make_pipeline(make_column_transformer((OneHotEncoder(), ["grade"]), (StandardScaler(), ["X0", "X1"]),
                                                  remainder="passthrough"),
                          RandomForestRegressor(20, max_depth=6, random_state=0)).fit(x_train, y_train)
    experiment.register(model, name="encoded forest")
    result = experiment.model_explain(model="encoded forest", show="shap_fi", sample_size=40)
    fi = _check(result, ["Feature Name", "Importance"], 5,
                method="exact for RandomForestRegressor: interventional tree SHAP against 40 background rows")
    assert "reads 7 transformed columns; the columns made from one feature (such as its one-hot block) are one " \
        "player" in result.msg
    # Against the permutation explainer on the same rows: the same ranking of the features.
    shap_obj = experiment._services[("explain", "encoded forest")][1].shap_obj
    sample = np.array(shap_obj.shap_val.data)
    masker = shap.maskers.Independent(sample, max_samples=len(sample))
    # The forest's score computed beforehand on every row the explainer can ask for, in one call.
    explainer = shap.explainers.Permutation(scored_in_one_call(model_score(shap_obj.estimator), sample, sample),
                                            masker)
    np.random.seed(0)
    sampled = explainer(sample, max_evals=20 * 11, silent=True).values
    np.testing.assert_array_equal(np.argsort(fi["Importance"].to_numpy()), np.argsort(np.abs(sampled).mean(axis=0)))


def test_lime_weights_of_a_linear_model_are_its_slopes_per_unit_of_the_data():
    # y = 2 x1 - 3 x2 (+ 4 where the level is "b"), on columns of unlike ranges: per unit of the
    # data the weights are 2 and -3 (LIME's ridge shrinks them a little); on the model's scale they
    # are those slopes times each column's range. The effects and the level's weight are one.
    gen = np.random.default_rng(3)
    table = pd.DataFrame({"x1": gen.uniform(0, 10, 300), "x2": gen.normal(50, 5, 300),
                          "level": gen.choice(["a", "b"], 300)})
    table["y"] = 2 * table["x1"] - 3 * table["x2"] + 4 * (table["level"] == "b")
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model="glm")
    model, data = (_check(exp.model_explain(model="glm", show="lime", sample_id=3, original_scale=scale))
                   .set_index("Feature Name") for scale in (False, True))
    assert data.loc["x1", "Weight"] == pytest.approx(2, rel=1e-2)
    assert data.loc["x2", "Weight"] == pytest.approx(-3, rel=1e-2)
    for name in ("x1", "x2"):  # the preparation scales each column by its range over the table
        assert model.loc[name, "Weight"] == pytest.approx(data.loc[name, "Weight"] * np.ptp(table[name]), rel=1e-12)
    assert data.loc["level", "Weight"] == model.loc["level", "Weight"]
    np.testing.assert_allclose(data["Effect"], model["Effect"], rtol=0, atol=0)


_VIEWS_IN_A_SCRIPT = """
import sys
import numpy as np, pandas as pd
from sklearn.ensemble import RandomForestRegressor
import kelvra

gen = np.random.default_rng(0)
frame = pd.DataFrame(gen.normal(size=(60, 3)), columns=["a", "b", "c"]).assign(y=lambda t: t["a"] - t["b"])
exp = kelvra.Experiment()
exp.data_loader(data=frame)
exp.data_prepare(target="y", task_type="regression", silent=True)
forest = RandomForestRegressor(5, random_state=0).fit(frame[["a", "b", "c"]], frame["y"])
exp.register(forest, name="forest")
for show in ("shap_fi", "pfi"):
    assert exp.model_explain(model="forest", show=show).figure is not None, show
print(*sorted(name for name in ("ipywidgets", "IPython") if name in sys.modules))
"""


def test_views_outside_a_kernel_load_no_widget_library(tmp_path):
    # A script's (or a worker's) first view would otherwise spend a fifth of a second importing widgets it never
    # draws: what a view shows is muted without one.
    env = dict(os.environ, PYTHONPATH=str(Path(kelvra.__file__).resolve().parents[1]), MPLBACKEND="Agg")
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", _VIEWS_IN_A_SCRIPT], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == ""


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_lime_of_a_model_constant_around_the_row_says_it_has_no_slope(task):
    # A tree of a few rows that made no split answers one value: LIME drew its ridge's rounding noise
    # (effects of 1e-32) as bars at full scale, or bars of nothing, without a word.
    from sklearn.dummy import DummyClassifier, DummyRegressor

    gen = np.random.default_rng(3)
    table = pd.DataFrame({"a": gen.normal(size=9), "b": gen.uniform(size=9), "c": gen.choice(["x", "y"], 9)})
    table["y"] = table["a"] * 2 if task == "regression" else [0, 0, 0, 0, 0, 1, 0, 1, 0]
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="y", task_type=task, train_idx=np.arange(6), test_idx=np.arange(6, 9), silent=True)
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    model = (DummyRegressor() if task == "regression" else DummyClassifier(strategy="prior")).fit(x_train, y_train)
    exp.register(model, name="constant")
    answer = model.predict(x_train)[0] if task == "regression" else model.predict_proba(x_train)[0, 1]
    scale = "The prediction" if task == "regression" else "The probability of class 1"
    for options in ({}, {"sample_id": 2, "use_test": True, "centered": False, "original_scale": True}):
        result = exp.model_explain(model="constant", show="lime", **options)
        assert (result.data[["Effect", "Weight"]].to_numpy() == 0).all()
        assert not np.signbit(result.data["Effect"].to_numpy()).any()
        said = (f"{scale} is {answer:.6g} on every sample LIME drew around the row: the model has no local slope "
                "there, so every weight and effect is 0.")
        assert said in result.msg
