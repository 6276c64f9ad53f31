"""SHAP: tree contributions for XGB2, exact step values for XGB1, the shap library for any other
model; the sample, the held values, the four plots and how each record says its values were computed."""

import builtins

import matplotlib.pyplot as plt
import numpy as np
import pytest
import xgboost as xgb
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import Ridge
from sklearn.neighbors import KNeighborsRegressor
from sklearn.tree import DecisionTreeClassifier

from kelvra.exceptions import KelvraError
from kelvra.explainer import SHAP
from kelvra.models import XGB1Classifier, XGB1Regressor, XGB2Classifier, XGB2Regressor


@pytest.fixture(scope="module")
def data():
    gen = np.random.default_rng(3)
    X = gen.uniform(size=(300, 4))
    y = 3 * X[:, 0] + 2 * X[:, 1] * X[:, 2] + gen.normal(scale=0.1, size=300)
    return X, y


def test_xgb2_uses_xgboost_contributions_on_the_margin(data):
    X, y = data
    for model, margin in [
        (XGB2Regressor(n_estimators=30).fit(X, y), lambda m, Z: m.predict(Z)),
        (XGB2Classifier(n_estimators=30).fit(X, (y > np.median(y)).astype(int)),
         lambda m, Z: m.estimator_.predict(Z, output_margin=True)),
    ]:
        explainer = SHAP(estimator=model, feature_names=list("abcd"), sample_size=100).fit(X)
        record = explainer.global_explain_data(None).value
        values = record["shap_values"]
        expected = model.estimator_.get_booster().predict(xgb.DMatrix(values.data), pred_contribs=True)
        np.testing.assert_allclose(values.values, expected[:, :-1], rtol=1e-6)
        np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, margin(model, values.data),
                                   rtol=1e-5, atol=1e-5)
        local = explainer.local_explain_data(X[7]).value
        assert local["prediction"] == pytest.approx(float(margin(model, X[7:8])[0]), abs=1e-5)
    assert record["output"] == "log-odds"


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_xgb1_values_are_each_step_minus_its_sample_mean(data, task):
    X, y = data
    if task == "regression":
        model, output = XGB1Regressor(n_estimators=30).fit(X, y), "prediction"
    else:
        model, output = XGB1Classifier(n_estimators=30).fit(X, (y > np.median(y)).astype(int)), "log-odds"
    explainer = SHAP(estimator=model, feature_names=list("abcd"), sample_size=80).fit(X)
    record = explainer.global_explain_data(None).value
    values = record["shap_values"]
    # A classifier's steps add up to its log-odds, recounted from its probability.
    proba = None if task == "regression" else model.predict_proba(values.data)[:, 1]
    score = model.predict(values.data) if proba is None else np.log(proba / (1.0 - proba))
    assert record["output"] == output
    assert explainer.local_explain_data(X[0]).value["output"] == output
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, score, rtol=1e-10, atol=1e-10)
    for item in model.effects_["1D"].values():
        j = item["fidx"][0]
        step = model.partial_dependence((j,), values.data)
        np.testing.assert_allclose(values.values[:, j], step - step.mean(), atol=1e-12)


@pytest.mark.parametrize("formula", [
    lambda Z: 2 * Z[:, 0] - Z[:, 1] + 0.5 * Z[:, 3],
    lambda Z: Z[:, 0] * Z[:, 1] + np.sin(3 * Z[:, 2]),     # at most pairwise: still exact
])
def test_library_path_is_exact_for_pairwise_models(models, data, formula, exact_shapley):
    pytest.importorskip("shap")
    X, _ = data
    model = models.Formula(formula)
    explainer = SHAP(estimator=model, feature_names=list("abcd"), sample_size=30).fit(X[:60])
    values = explainer.global_explain_data(None).value["shap_values"]
    background = values.data
    for row in (0, 11):
        np.testing.assert_allclose(values.values[row], exact_shapley(model.predict, background[row], background),
                                   atol=1e-10)
    np.testing.assert_allclose(values.base_values, model.predict(background).mean(), atol=1e-12)
    local = explainer.local_explain_data(background[11]).value
    np.testing.assert_allclose(local["shap_values"].values, values.values[11], atol=1e-10)
    assert local["prediction"] == pytest.approx(model.predict(background[11:12])[0])


def test_a_kept_rows_sampled_estimate_is_the_same_in_the_local_and_global_records(models, data):
    # A three-way product: one pair of permutations is an estimate, which depends on the permutations drawn.
    pytest.importorskip("shap")
    X, _ = data
    model = models.Formula(lambda Z: 8 * Z[:, 0] * Z[:, 1] * Z[:, 2] + Z[:, 3])
    X = X[:60].copy()
    X[40] = X[3]  # a row twice: its second place is asked by place
    fresh = SHAP(estimator=model, feature_names=list("abcd"), sample_size=60).fit(X)
    local = {row: fresh.local_explain_data(X[row], **kept).value["shap_values"].values
             for row, kept in ((1, {}), (33, {}), (40, {"kept": 40}))}
    explainer = SHAP(estimator=model, feature_names=list("abcd"), sample_size=60).fit(X)
    values = explainer.global_explain_data(None).value["shap_values"].values
    assert not np.allclose(values[33], values[1]) and not np.array_equal(values[40], values[3])
    for row, found in local.items():
        np.testing.assert_array_equal(found, values[row])
        np.testing.assert_array_equal(explainer.local_explain_data(X[row], kept=row).value["shap_values"].values,
                                      values[row])


def test_library_path_explains_a_classifiers_probability(models, data):
    pytest.importorskip("shap")
    X, _ = data
    model = models.ProbaOnly(lambda Z: 4 * Z[:, 0] - 3 * Z[:, 1] * Z[:, 2])
    explainer = SHAP(estimator=model, feature_names=list("abcd"), sample_size=25).fit(X)
    record = explainer.global_explain_data(None).value
    values = record["shap_values"]
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values,
                               model.predict_proba(values.data)[:, 1], atol=1e-10)
    assert record["output"] == "probability"


def test_sample_and_held_values(models, data):
    X, _ = data
    model = XGB1Regressor(n_estimators=10).fit(X, X[:, 0])
    explainer = SHAP(estimator=model, feature_names=list("abcd"), sample_size=50)
    with pytest.raises(KelvraError, match="Call fit"):
        explainer.global_explain_data(None)
    explainer.fit(X)
    assert explainer.shap_val is None
    with pytest.raises(KelvraError, match="global_explain_data first"):
        explainer.get_explain_data(None)
    first = explainer.global_explain_data("c")
    held = explainer.shap_val
    assert first.value["feature"] == "c" and first.value["shap_values"] is held
    assert held.values.shape == held.data.shape == (50, 4)
    # The sample: 50 distinct rows of X in their order, the same at every fit.
    rows = [int(np.flatnonzero((X == row).all(axis=1))[0]) for row in held.data]
    assert len(set(rows)) == 50 and rows == sorted(rows)
    with pytest.raises(ValueError):
        held.values[0, 0] = 1.0
    explainer.local_explain_data(X[0])
    assert explainer.shap_val is held
    again = explainer.get_explain_data(None)
    assert again.value["shap_values"] is held and again.value["feature"] is None
    with pytest.raises(KelvraError, match="Unknown feature: z"):
        explainer.get_explain_data("z")
    explainer.fit(X)
    assert explainer.shap_val is None
    np.testing.assert_array_equal(explainer.global_explain_data(None).value["shap_values"].data, held.data)
    # A sample size above the row count keeps every row.
    assert SHAP(estimator=model, feature_names=list("abcd"), sample_size=10_000).fit(X[:9]) \
        .global_explain_data(None).value["shap_values"].data.shape == (9, 4)


@pytest.mark.parametrize("size", [0, -3, 2.5, None, True])
def test_sample_size_must_be_a_positive_integer(data, size):
    X, y = data
    with pytest.raises(KelvraError, match="sample_size should be a positive integer"):
        SHAP(estimator=XGB1Regressor(n_estimators=5).fit(X, y), sample_size=size).fit(X)


def test_library_path_asks_for_the_package_when_missing(monkeypatch, models, data):
    real_import = builtins.__import__

    def no_shap(name, *args, **kwargs):
        if name == "shap":
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_shap)
    with pytest.raises(KelvraError, match='Please "pip install shap" first.'):
        SHAP(estimator=models.linear([1, 1, 1, 1])).fit(data[0])


@pytest.fixture(scope="module")
def tree_explainer(data):
    X, y = data
    explainer = SHAP(estimator=XGB2Regressor(n_estimators=20).fit(X, y), feature_names=list("abcd"),
                     sample_size=40).fit(X)
    explainer.global_explain_data(None)
    return explainer


@pytest.mark.parametrize("plot_type, title", [
    ("bar", "SHAP Feature Importance"), ("beeswarm", "SHAP Summary"), ("scatter", "SHAP Dependence of b"),
    ("waterfall", "SHAP Waterfall"),
])
def test_plots(shown_figures, tree_explainer, data, plot_type, title):
    record = (tree_explainer.local_explain_data(data[0][3]) if plot_type == "waterfall"
              else tree_explainer.get_explain_data("b"))
    fig = tree_explainer.plot_shap(record, plot_type=plot_type, figsize=(7, 5))
    assert fig.axes[0].get_title() == title and tuple(fig.get_size_inches()) == (7, 5)
    assert shown_figures == [fig]
    if plot_type == "bar":
        # Largest mean |SHAP| on top: feature a drives the target.
        assert fig.axes[0].get_yticklabels()[-1].get_text() == "a"


def test_a_summary_draws_each_features_values_on_its_row(shown_figures, tree_explainer):
    record = tree_explainer.get_explain_data(None)
    values = np.asarray(record.value["shap_values"].values)
    fig = tree_explainer.plot_shap(record, plot_type="beeswarm")
    ax = fig.axes[0]
    points = np.concatenate([collection.get_offsets() for collection in ax.collections])
    labels = [tick.get_text() for tick in ax.get_yticklabels()]
    assert len(points) == values.size
    for row, label in enumerate(labels):
        on_row = points[np.abs(points[:, 1] - row) <= 0.3]
        # Each row holds its feature's values, every one once, within its jitter.
        np.testing.assert_array_equal(np.sort(on_row[:, 0]), np.sort(values[:, "abcd".index(label)]))


def test_waterfall_folds_the_smallest_effects_into_one_bar(models):
    X = np.random.default_rng(0).uniform(size=(40, 14))
    explainer = SHAP(estimator=XGB1Regressor(n_estimators=30).fit(X, X @ np.arange(14.0)),
                     feature_names=[f"f{i}" for i in range(14)]).fit(X)
    fig = explainer.plot_shap(explainer.local_explain_data(X[0]), plot_type="waterfall")
    labels = [t.get_text() for t in fig.axes[0].get_yticklabels()]
    assert len(labels) == 10 and labels[0] == "5 other features"


def test_scatter_ticks_in_the_original_scale_and_refusals(tree_explainer):
    calls = []

    def scaler(feature, values):
        calls.append(feature)
        return np.asarray(values) * 100, "numerical"

    fig = tree_explainer.plot_shap(tree_explainer.get_explain_data("c"), plot_type="scatter", scaler=scaler)
    assert calls == ["c"] and fig.axes[0].get_xlabel() == "c"
    with pytest.raises(KelvraError, match="one feature"):
        tree_explainer.plot_shap(tree_explainer.get_explain_data(None), plot_type="scatter")
    with pytest.raises(KelvraError, match="plot_type"):
        tree_explainer.plot_shap(tree_explainer.get_explain_data(None), plot_type="violin")


def test_library_path_repeats_itself_and_leaves_numpys_generator_alone(models, data):
    pytest.importorskip("shap")
    X, _ = data
    model = models.ProbaOnly(lambda Z: 4 * Z[:, 0] * Z[:, 1] * Z[:, 2] - Z[:, 3])   # three-way: estimates vary
    np.random.seed(123)
    expected_next = np.random.RandomState(123).random_sample(3)
    runs = [SHAP(estimator=model, sample_size=60).fit(X).global_explain_data(None).value["shap_values"].values
            for _ in range(2)]
    np.testing.assert_array_equal(runs[0], runs[1])
    np.testing.assert_array_equal(np.random.random_sample(3), expected_next)


@pytest.mark.parametrize("build, method", [
    (lambda X, y: XGB2Regressor(n_estimators=20).fit(X, y),
     "exact for XGB2Regressor: xgboost's tree contributions (path-dependent)"),
    (lambda X, y: XGB1Regressor(n_estimators=20).fit(X, y),
     "exact for XGB1Regressor: its step functions against 40 background rows"),
    (lambda X, y: Ridge().fit(X, y), "exact for Ridge: its linear terms against 40 background rows"),
    (lambda X, y: RandomForestRegressor(10, max_depth=4, random_state=0).fit(X, y),
     "exact for RandomForestRegressor: interventional tree SHAP against 40 background rows"),
    (lambda X, y: KNeighborsRegressor().fit(X, y),
     "permutation for KNeighborsRegressor: 40 background rows, 1 forward-and-reverse permutation per row"),
], ids=["xgb2", "xgb1", "linear", "forest", "permutation"])
def test_records_and_figures_name_how_the_values_were_computed(monkeypatch, data, build, method):
    pytest.importorskip("shap")
    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    X, y = data
    explainer = SHAP(estimator=build(X, y), sample_size=40).fit(X)
    for record in (explainer.global_explain_data(None), explainer.local_explain_data(X[-1])):
        value = record.value
        assert value["method"] == method and value["message"].startswith(f"SHAP values: {method}.")
        # Only the permutation explainer's values are an estimate, and the message says so.
        assert ("sampled estimate" in value["message"]) == method.startswith("permutation")
        plot_type = "waterfall" if record.key == "shap_local" else "bar"
        fig = explainer.plot_shap(record, plot_type=plot_type)
        subtitle = " ".join(text.get_text().replace("\n", " ") for text in fig.axes[0].texts)
        assert method[0].upper() + method[1:] in subtitle
        plt.close(fig)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(seed=st.integers(0, 2**32 - 1), n=st.integers(30, 120))
def test_waterfall_names_a_prediction_of_zero_as_zero(seed, n):
    # A pure leaf predicts a probability of exactly 0: the base value plus the row's contributions adds up
    # to it only within rounding, and the label must not print that rounding as the model's output.
    gen = np.random.default_rng(seed)
    X = gen.uniform(size=(n, 3))
    y = ((X[:, 0] + 0.5 * X[:, 1] * X[:, 2]) > 0.6).astype(int)
    if y.min() == y.max():
        return
    model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, y)
    zero = np.flatnonzero(model.predict_proba(X)[:, 1] == 0.0)
    if not zero.size:
        return
    explainer = SHAP(estimator=model, feature_names=list("abc"), sample_size=n).fit(X)
    record = explainer.local_explain_data(X[zero[0]])
    fig = explainer.plot_shap(record, plot_type="waterfall")
    label = fig.axes[0].get_xlabel()
    plt.close(fig)
    assert "    f(x) = 0    " in label, label
