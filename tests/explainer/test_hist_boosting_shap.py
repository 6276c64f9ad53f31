"""SHAP of scikit-learn's histogram gradient boosting: the native tree engine, exact against the background
(ties at thresholds and missing values routed as the model routes them), equal to the shap library's tree
explainer where the library reads the trees right; categorical splits go the permutation way."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_diabetes
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

import kelvra
from kelvra._core import treeshap
from kelvra.explainer import SHAP
from kelvra.explainer.shapley import _PermutationContributions

shap = pytest.importorskip("shap")

# ------------------------------------------------------------------ the engine on generated trees

# Thresholds and row values share one grid: rows fall on thresholds, and some values are missing.
GRID = [0.0, 0.25, 0.5, 0.75, 1.0]


def _tree_sum(forest, rows):
    """The sum of the trees at each row, walked node by node."""
    total = np.zeros(len(rows))
    for i, row in enumerate(rows):
        for k in forest["roots"]:
            while forest["feature"][k] >= 0:
                v = row[forest["feature"][k]]
                left = forest["missing_left"][k] if np.isnan(v) else v <= forest["threshold"][k]
                k = forest["left"][k] if left else forest["right"][k]
            total[i] += forest["value"][k]
    return total


@st.composite
def forests(draw):
    """A few random trees over p features, their nodes numbered together in pre-order."""
    p = draw(st.integers(1, 4))
    feature, threshold, missing, left, right, value, roots = [], [], [], [], [], [], []

    def grow(depth):
        k = len(feature)
        for column in (feature, threshold, missing, left, right, value):
            column.append(0)
        if depth == 0 or draw(st.booleans()) and depth < 3:
            feature[k], left[k], right[k] = -1, -1, -1
            value[k] = draw(st.floats(-3, 3, allow_nan=False))
            return k
        feature[k] = draw(st.integers(0, p - 1))
        threshold[k] = draw(st.sampled_from(GRID))
        missing[k] = draw(st.integers(0, 1))
        left[k] = grow(depth - 1)
        right[k] = grow(depth - 1)
        return k

    for _ in range(draw(st.integers(1, 3))):
        roots.append(grow(draw(st.integers(0, 4))))
    forest = {"feature": np.array(feature, dtype=np.int64), "threshold": np.array(threshold, dtype=float),
              "missing_left": np.array(missing, dtype=np.uint8), "left": np.array(left, dtype=np.int64),
              "right": np.array(right, dtype=np.int64), "value": np.array(value, dtype=float),
              "roots": np.array(roots, dtype=np.int64)}
    cells = st.sampled_from(GRID + [0.1, 0.6, np.nan])
    n, m = draw(st.integers(1, 3)), draw(st.integers(1, 4))
    x = np.array(draw(st.lists(cells, min_size=n * p, max_size=n * p))).reshape(n, p)
    background = np.array(draw(st.lists(cells, min_size=m * p, max_size=m * p))).reshape(m, p)
    return forest, x, background


@settings(deadline=None, derandomize=True, max_examples=120)
@given(forests())
@example((
    # One feature split twice on a path, a row on the threshold, a missing value sent right.
    {"feature": np.array([0, 0, -1, -1, -1]), "threshold": np.array([0.5, 0.25, 0, 0, 0]),
     "missing_left": np.array([0, 1, 0, 0, 0], dtype=np.uint8), "left": np.array([1, 2, -1, -1, -1]),
     "right": np.array([4, 3, -1, -1, -1]), "value": np.array([0, 0, 1.0, 2.0, 5.0]), "roots": np.array([0])},
    np.array([[0.5], [np.nan]]), np.array([[0.25], [1.0], [np.nan]])))
def test_engine_gives_the_enumerated_interventional_values(exact_shapley, case):
    forest, x, background = case
    engine = treeshap.Interventional(background=background, **forest)
    values, base = engine.explain(x), engine.base
    assert base == pytest.approx(_tree_sum(forest, background).mean(), abs=1e-12)
    for row in range(len(x)):
        np.testing.assert_allclose(values[row], exact_shapley(lambda Z: _tree_sum(forest, Z), x[row], background),
                                   atol=1e-12)


def test_engine_refuses_a_table_that_is_not_a_forest():
    good = {"feature": np.array([0, -1, -1]), "threshold": np.array([0.5, 0, 0]),
            "missing_left": np.zeros(3, dtype=np.uint8), "left": np.array([1, -1, -1]),
            "right": np.array([2, -1, -1]), "value": np.array([0, 1.0, 2.0]), "roots": np.array([0])}
    rows = np.zeros((2, 1))
    cases = [
        ({"left": np.array([0, -1, -1])}, rows, "child outside the nodes after it"),
        ({"feature": np.array([3, -1, -1])}, rows, "splits on a feature outside the columns"),
        ({"roots": np.array([5])}, rows, "root 0 lies outside the nodes"),
        ({"value": np.array([0, 1.0])}, rows, "one entry per node"),
        ({}, np.zeros((0, 1)), "background must hold at least one row"),
        ({"feature": np.array([0.0, -1, -1])}, rows, "feature must hold integers"),
    ]
    for change, background, message in cases:
        with pytest.raises(ValueError, match=message):
            treeshap.Interventional(background=background, **{**good, **change})
    with pytest.raises(ValueError, match="one column per feature"):
        treeshap.Interventional(background=rows, **good).explain(np.zeros((2, 3)))


# ------------------------------------------------------------------ the models


@pytest.fixture(scope="module")
def wide():
    """600 rows of four numbers (more values than the model's bins: thresholds fall on rows), some missing,
    and a code column."""
    gen = np.random.default_rng(3)
    X = gen.uniform(size=(600, 4))
    y = 2 * X[:, 0] + 3 * X[:, 1] * X[:, 2] + np.sin(5 * X[:, 3]) + gen.normal(scale=0.2, size=600)
    X[gen.uniform(size=X.shape) < 0.08] = np.nan
    return X, y, (y > np.median(y)).astype(int)


@pytest.mark.parametrize("build, output, score", [
    (lambda X, y, c: HistGradientBoostingRegressor(max_iter=25, random_state=0).fit(X, y), "prediction",
     lambda m: m.predict),
    (lambda X, y, c: HistGradientBoostingClassifier(max_iter=25, random_state=0).fit(X, c), "log-odds",
     lambda m: m.decision_function),
], ids=["regressor", "classifier"])
def test_values_are_exact_where_rows_fall_on_thresholds_or_are_missing(wide, exact_shapley, build, output, score):
    X, y, labels = wide
    model = build(X, y, labels)
    explainer = SHAP(estimator=model, sample_size=60).fit(X)
    record = explainer.global_explain_data(None).value
    assert record["output"] == output
    assert record["method"] == (f"exact for {type(model).__name__}: interventional tree SHAP against "
                                "60 background rows")
    values = record["shap_values"]
    background = np.asarray(values.data)
    assert np.isnan(background).any()
    f = score(model)
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, f(background), atol=1e-9)
    for row in (0, 7, 31):
        np.testing.assert_allclose(values.values[row], exact_shapley(f, background[row], background), atol=1e-9)


def _coded(X):
    """The table with its last column turned into a code 0..3."""
    X = X[:240].copy()
    X[:, 3] = np.floor(np.nan_to_num(X[:, 3], nan=0.5) * 4)
    return X


@pytest.mark.parametrize("pipeline", [False, True], ids=["alone", "behind a scaler"])
@pytest.mark.parametrize("regressor", [True, False], ids=["regressor", "classifier"])
def test_values_equal_the_libraries_tree_explainer(wide, regressor, pipeline):
    # Under 255 distinct values per feature the thresholds lie between rows, where the library's
    # single-precision thresholds route the rows as the model does.
    X, y, labels = wide
    X, target = _coded(X), (y if regressor else labels)[:240]
    model = (HistGradientBoostingRegressor if regressor else HistGradientBoostingClassifier)(max_iter=30,
                                                                                              random_state=0)
    fitted = (make_pipeline(StandardScaler(), model) if pipeline else model).fit(X, target)
    values = SHAP(estimator=fitted, sample_size=80).fit(X).global_explain_data(None).value["shap_values"]
    rows = np.asarray(values.data)
    inputs = fitted[:-1].transform(rows) if pipeline else rows
    library = shap.TreeExplainer(model, data=inputs, feature_perturbation="interventional", model_output="raw")
    np.testing.assert_allclose(values.values, library.shap_values(inputs, check_additivity=False), atol=1e-6)
    np.testing.assert_allclose(values.base_values, np.ravel(library.expected_value)[0], atol=1e-6)


def test_one_hot_columns_are_played_per_feature(wide, enumerated_shapley):
    X, y, _ = wide
    X = _coded(X)
    encoder = ColumnTransformer([("codes", OneHotEncoder(), [3])], remainder="passthrough")
    fitted = make_pipeline(encoder, HistGradientBoostingRegressor(max_iter=30, random_state=0)).fit(X, y[:240])
    record = SHAP(estimator=fitted, sample_size=80).fit(X).global_explain_data(None).value
    assert "each feature's columns played together" in record["message"]
    values = record["shap_values"]
    # The code's one-hot block is one player: the values of the user's four features through the pipeline.
    rows = np.asarray(values.data)
    for row in (0, 7, 41):
        np.testing.assert_allclose(values.values[row], enumerated_shapley(fitted.predict, rows[row], rows),
                                   rtol=0, atol=1e-9)


def test_categorical_splits_go_the_permutation_way_and_say_so(wide):
    X, y, _ = wide
    X = _coded(X)
    model = HistGradientBoostingRegressor(max_iter=10, categorical_features=[3], random_state=0).fit(X, y[:240])
    explainer = SHAP(estimator=model, sample_size=20).fit(X)
    assert isinstance(explainer._engine, _PermutationContributions)
    record = explainer.global_explain_data(None).value
    assert record["message"].endswith("The tree engine does not read categorical splits.")
    values = record["shap_values"]
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, model.predict(values.data),
                               atol=1e-8)


# ------------------------------------------------------------------ as a user


@pytest.fixture(scope="module")
def diabetes():
    exp = kelvra.Experiment()
    assert exp.data_loader(data=load_diabetes(as_frame=True, scaled=False).frame).msg is None
    assert exp.data_prepare(target="target", task_type="regression", silent=True).msg is None
    return exp


@pytest.mark.parametrize("pipeline", [False, True], ids=["alone", "in a pipeline"])
def test_a_registered_model_is_explained_by_its_trees(diabetes, enumerated_shapley, pipeline):
    exp = diabetes
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    fitted = HistGradientBoostingRegressor(max_iter=30, random_state=0)
    fitted = (make_pipeline(StandardScaler(), fitted) if pipeline else fitted).fit(x_train, y_train)
    name = f"hgb {pipeline}"
    exp.register(fitted, name=name)
    for _ in range(2):
        result = exp.model_explain(model=name, show="shap_fi", sample_size=50)
        assert result.msg.startswith("SHAP values: exact for HistGradientBoostingRegressor: interventional tree "
                                     "SHAP against 50 background rows.")
    service = exp._services[("explain", name)][1]
    values = service.shap_obj.shap_val
    rows = service.estimator.original_frame(np.asarray(values.data))
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, fitted.predict(rows), atol=1e-9)
    columns = list(rows.columns)
    rows = rows.to_numpy(dtype=float)
    # Ten features: every coalition's score, a row at a time.
    for row in (0, 41):
        np.testing.assert_allclose(values.values[row], enumerated_shapley(
            lambda Z: fitted.predict(pd.DataFrame(Z, columns=columns)), rows[row], rows), atol=1e-9)
