"""SHAP by model family: linear closed form, EBM terms and the native tree engine, each equal
to the exact interventional values and to the permutation explainer; pipelines, with their encoded columns
grouped per feature; the fall-back."""


import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import (GradientBoostingClassifier, HistGradientBoostingClassifier,
                              HistGradientBoostingRegressor, RandomForestClassifier, RandomForestRegressor)
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.pipeline import make_pipeline
from sklearn.decomposition import PCA
from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, PolynomialFeatures, StandardScaler
from sklearn.tree import DecisionTreeRegressor

from kelvra.explainer import SHAP
from kelvra.explainer.shapley import _PermutationContributions
from kelvra.models import (EBMClassifier, EBMRegressor, FIGSClassifier, FIGSRegressor, GLMClassifier, GLMRegressor,
                           TreeClassifier)

shap = pytest.importorskip("shap")
xgboost = pytest.importorskip("xgboost")

TYPES = ["numerical", "numerical", "numerical", "categorical"]


@pytest.fixture(scope="module")
def table():
    """Three numbers and one nominal code column (0..3); a target with a pairwise interaction."""
    gen = np.random.default_rng(11)
    X = np.column_stack([gen.uniform(size=(240, 3)), gen.integers(0, 4, 240)])
    y = 2 * X[:, 0] + 3 * X[:, 1] * X[:, 2] + np.array([0.0, 1.0, -1.0, 0.5])[X[:, 3].astype(int)] \
        + gen.normal(scale=0.2, size=240)
    return X, y, (y > np.median(y)).astype(int)


def _proba(model):
    return lambda Z: model.predict_proba(Z)[:, 1]


def _decision(model):
    return model.decision_function


# (name, model builder from (X, y, labels), engine, output, the score the values explain)
FAMILIES = [
    ("glm", lambda X, y, c: GLMRegressor(feature_types=TYPES).fit(X, y), "LinearContributions", "prediction",
     lambda m: m.predict),
    ("glm classifier", lambda X, y, c: GLMClassifier(feature_types=TYPES).fit(X, c), "LinearContributions",
     "log-odds", _decision),
    ("ridge", lambda X, y, c: Ridge().fit(X, y), "LinearContributions", "prediction", lambda m: m.predict),
    ("scaled logistic", lambda X, y, c: make_pipeline(StandardScaler(), LogisticRegression()).fit(X, c),
     "LinearContributions", "log-odds", _decision),
    ("ebm", lambda X, y, c: EBMRegressor(max_rounds=200, interactions=3).fit(X, y), "AdditiveContributions",
     "prediction", lambda m: m.predict),
    ("ebm classifier", lambda X, y, c: EBMClassifier(max_rounds=200, interactions=3).fit(X, c),
     "AdditiveContributions", "log-odds", _decision),
    ("forest", lambda X, y, c: RandomForestRegressor(20, max_depth=6, random_state=0).fit(X, y),
     "TreeContributions", "prediction", lambda m: m.predict),
    ("scaled forest classifier",
     lambda X, y, c: make_pipeline(StandardScaler(), RandomForestClassifier(20, max_depth=5, random_state=0)).fit(X, c),
     "TreeContributions", "probability", _proba),
    ("gradient boosting", lambda X, y, c: GradientBoostingClassifier(n_estimators=30, random_state=0).fit(X, c),
     "TreeContributions", "log-odds", _decision),
    ("xgboost", lambda X, y, c: xgboost.XGBClassifier(n_estimators=20, max_depth=3, n_jobs=1).fit(X, c),
     "TreeContributions", "log-odds", lambda m: lambda Z: m.predict(Z, output_margin=True)),
    ("built-in tree", lambda X, y, c: TreeClassifier(max_depth=4).fit(X, c), "TreeContributions", "probability",
     _proba),
    ("histogram boosting", lambda X, y, c: HistGradientBoostingRegressor(max_iter=20, random_state=0).fit(X, y),
     "TreeContributions", "prediction", lambda m: m.predict),
    ("scaled histogram boosting classifier", lambda X, y, c: make_pipeline(
        StandardScaler(), HistGradientBoostingClassifier(max_iter=20, random_state=0)).fit(X, c),
     "TreeContributions", "log-odds", _decision),
    ("figs", lambda X, y, c: FIGSRegressor(max_depth=3, max_iter=12).fit(X, y), "TreeContributions",
     "prediction", lambda m: m.predict),
    ("figs classifier", lambda X, y, c: FIGSClassifier(max_depth=3, max_iter=12).fit(X, c), "TreeContributions",
     "log-odds", _decision),
]


@pytest.fixture(scope="module")
def fitted(table):
    """Each family's model, fitted once for the tests that explain it."""
    models = {}

    def model(name, build):
        if name not in models:
            models[name] = build(*table)
        return models[name]
    return model


@pytest.mark.parametrize("name, build, engine, output, score", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_family_values_are_the_exact_interventional_values(table, fitted, enumerated_shapley, name, build, engine,
                                                           output, score):
    X, y, labels = table
    model = fitted(name, build)
    explainer = SHAP(estimator=model, feature_names=list("abcd"), sample_size=40).fit(X)
    record = explainer.global_explain_data(None).value
    assert type(explainer._engine).__name__ == engine and record["output"] == output
    values = record["shap_values"]
    background = values.data
    f = score(model)
    # Trees compare in float32, as the models do: agreement to 1e-6.
    np.testing.assert_allclose(values.base_values, f(background).mean(), atol=1e-6)
    for row in (0, 17):
        np.testing.assert_allclose(values.values[row], enumerated_shapley(f, background[row], background),
                                   atol=1e-6)
    # A row outside the sample: the same values as the enumeration, adding up to its score.
    outside = X[-1]
    local = explainer.local_explain_data(outside).value
    np.testing.assert_allclose(local["shap_values"].values, enumerated_shapley(f, outside, background), atol=1e-6)
    assert local["prediction"] == pytest.approx(float(f(outside[None, :])[0]), abs=1e-6)


def _permutation_values(scored_in_one_call, background, score, permutations):
    """The library's permutation explainer on a given score, with several permutation pairs (the score
    computed beforehand on every row the explainer can ask for, in one call)."""
    masker = shap.maskers.Independent(background, max_samples=len(background))
    explainer = shap.explainers.Permutation(scored_in_one_call(score, background, background), masker)
    np.random.seed(0)
    return explainer(background, max_evals=permutations * (2 * background.shape[1] + 1), silent=True).values


@pytest.mark.parametrize("name, build, engine, output, score", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_family_values_agree_with_the_permutation_explainer(table, fitted, scored_in_one_call, name, build, engine,
                                                            output, score):
    X, y, labels = table
    model = fitted(name, build)
    values = SHAP(estimator=model, sample_size=40).fit(X).global_explain_data(None).value["shap_values"]
    # At most pairwise interactions: one pair of permutations (one order and its
    # reverse) is already exact, and the values must then agree to rounding.
    additive = engine in ("LinearContributions", "AdditiveContributions")
    sampled = _permutation_values(scored_in_one_call, np.array(values.data), score(model),
                                  permutations=1 if additive else 30)
    if additive:
        np.testing.assert_allclose(values.values, sampled, atol=1e-8)
    else:
        spread = np.abs(values.values).mean()
        assert np.abs(values.values - sampled).mean() < 0.1 * spread


def test_system_permutation_path_agrees_with_the_linear_closed_form(table):
    X, y, _ = table
    model = Ridge().fit(X, y)
    explainer = SHAP(estimator=model, feature_names=list("abcd"), sample_size=40).fit(X)
    closed = explainer.global_explain_data(None).value["shap_values"]
    permutation = _PermutationContributions(model, np.array(closed.data), list("abcd"))
    values, base = permutation.explain(np.array(closed.data))
    np.testing.assert_allclose(closed.values, values, atol=1e-10)
    np.testing.assert_allclose(closed.base_values, base, atol=1e-10)


@pytest.mark.parametrize("inner, engine", [
    (LogisticRegression(), "LinearContributions"),
    (RandomForestClassifier(10, max_depth=4, random_state=0), "TreeContributions"),
    (HistGradientBoostingClassifier(max_iter=10, random_state=0), "TreeContributions"),
])
def test_outside_model_scores_the_systems_class_one(table, models, inner, engine):
    X, _, labels = table
    model = models.FlippedClasses(inner.fit(X * 10.0, labels))
    explainer = SHAP(estimator=model, sample_size=30).fit(X)
    record = explainer.global_explain_data(None).value
    values = record["shap_values"]
    assert type(explainer._engine).__name__ == engine
    if record["output"] == "probability":
        target = model.predict_proba(values.data)[:, 1]
    else:
        # Log-odds of the system's class 1, the model's class 0.
        target = -inner.decision_function(np.asarray(values.data) * 10.0)
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, target, atol=1e-6)


@pytest.mark.parametrize("model", [
    make_pipeline(PolynomialFeatures(2), LinearRegression()),        # columns mixed: not one to one
    make_pipeline(PolynomialFeatures(2), DecisionTreeRegressor(max_depth=3)),
], ids=["linear on products", "tree on products"])
def test_pipelines_that_mix_columns_go_the_permutation_way(table, model):
    X, y, _ = table
    explainer = SHAP(estimator=model.fit(X, y), sample_size=20).fit(X)
    assert isinstance(explainer._engine, _PermutationContributions)
    values = explainer.global_explain_data(None).value["shap_values"]
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, model.predict(values.data),
                               atol=1e-8)


def test_tree_background_is_a_seeded_draw_of_a_large_sample(table, monkeypatch):
    from kelvra.explainer import _shap_trees

    monkeypatch.setattr(_shap_trees, "TREE_BACKGROUND", 50)
    X, y, _ = table
    model = RandomForestRegressor(10, max_depth=4, random_state=0).fit(X, y)
    runs = [SHAP(estimator=model, sample_size=200).fit(X).global_explain_data(None).value["shap_values"]
            for _ in range(2)]
    np.testing.assert_array_equal(runs[0].values, runs[1].values)
    np.testing.assert_allclose(runs[0].values.sum(axis=1) + runs[0].base_values, model.predict(runs[0].data),
                               atol=1e-6)


def test_held_sample_is_never_the_callers_array(table):
    X, y, _ = table
    rows = X[:30].copy()
    explainer = SHAP(estimator=Ridge().fit(X, y), sample_size=100).fit(rows)
    held = explainer.global_explain_data(None).value["shap_values"]
    before = np.array(held.values)
    rows[:] = 0.0
    np.testing.assert_array_equal(held.data, X[:30])
    np.testing.assert_array_equal(explainer.global_explain_data(None).value["shap_values"].values, before)


def test_forest_values_are_the_same_on_one_thread_as_on_several(table):
    from kelvra import threads

    X, y, _ = table
    model = RandomForestRegressor(10, max_depth=5, random_state=0).fit(X, y)
    before = threads.get_num_threads()
    try:
        threads.set_num_threads(1)
        alone = SHAP(estimator=model, sample_size=120).fit(X).global_explain_data(None).value["shap_values"]
        threads.set_num_threads(3)
        shared = SHAP(estimator=model, sample_size=120).fit(X).global_explain_data(None).value["shap_values"]
    finally:
        threads.set_num_threads(before)
    np.testing.assert_array_equal(shared.values, alone.values)
    np.testing.assert_array_equal(shared.base_values, alone.base_values)


def _encoded(encoder, *, rest="passthrough", sparse_threshold=0.0):
    """One-hot on the code column, a scaler on the first number, the others passed through (moved to the end)."""
    return ColumnTransformer([("codes", encoder, [3]), ("scaled", StandardScaler(), [0])], remainder=rest,
                             sparse_threshold=sparse_threshold)


# (name, column transformer, the features the model cannot read)
ENCODINGS = [
    ("one-hot", _encoded(OneHotEncoder()), []),
    ("one-hot without its first level, sparse", _encoded(OneHotEncoder(drop="first"), sparse_threshold=1.0), []),
    ("rare levels pooled", _encoded(OneHotEncoder(min_frequency=70, handle_unknown="infrequent_if_exist")), []),
    ("a column dropped", ColumnTransformer([("codes", OneHotEncoder(), [3]), ("kept", "passthrough", [1, 0])]), [2]),
    ("named columns", _encoded(OneHotEncoder(sparse_output=False)).set_output(transform="pandas"), []),
]


@pytest.mark.parametrize("name, encoding, unread", ENCODINGS, ids=[e[0] for e in ENCODINGS])
def test_linear_model_behind_encoders_gives_each_features_exact_value(table, enumerated_shapley, name, encoding,
                                                                      unread):
    X, y, labels = table
    for model, output, score in [(Ridge(), "prediction", lambda m: m.predict),
                                 (LogisticRegression(), "log-odds", _decision)]:
        pipeline = make_pipeline(clone(encoding), model).fit(X, y if output == "prediction" else labels)
        with warnings.catch_warnings():
            # A model fitted on named columns is given its names.
            warnings.simplefilter("error", UserWarning)
            explainer = SHAP(estimator=pipeline, feature_names=list("abcd"), sample_size=40).fit(X)
            record = explainer.global_explain_data(None).value
        assert type(explainer._engine).__name__ == "LinearContributions" and record["output"] == output
        assert "transformed columns, grouped per feature" in record["message"]
        values = record["shap_values"]
        for row in (0, 17):
            np.testing.assert_allclose(values.values[row], enumerated_shapley(score(pipeline), values.data[row],
                                                                              np.asarray(values.data)), atol=1e-8)
        assert not values.values[:, unread].any()


_FORESTS = [(lambda: RandomForestRegressor(30, max_depth=6, random_state=0), lambda m: m.predict),
            (lambda: RandomForestClassifier(30, max_depth=5, random_state=0), _proba)]


def _forest_pipeline(table, encoding, forest):
    X, y, labels = table
    model = forest()
    return make_pipeline(clone(encoding), model).fit(X, y if isinstance(model, RandomForestRegressor) else labels)


@pytest.mark.parametrize("name, encoding, unread", ENCODINGS, ids=[e[0] for e in ENCODINGS])
def test_forest_behind_encoders_sums_its_columns_per_feature(table, name, encoding, unread):
    for forest, score in _FORESTS:
        pipeline = _forest_pipeline(table, encoding, forest)
        explainer = SHAP(estimator=pipeline, sample_size=60).fit(table[0])
        values = explainer.global_explain_data(None).value["shap_values"]
        assert type(explainer._engine).__name__ == "TreeContributions"
        # The columns' values summed per feature still add up to the model's score.
        np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, score(pipeline)(values.data),
                                   atol=1e-6)
        assert not values.values[:, unread].any()


def test_forest_behind_encoders_agrees_with_the_permutation_explainer(table, scored_in_one_call):
    for forest, score in _FORESTS:
        pipeline = _forest_pipeline(table, ENCODINGS[0][1], forest)
        values = SHAP(estimator=pipeline, sample_size=40).fit(table[0]).global_explain_data(None).value["shap_values"]
        sampled = _permutation_values(scored_in_one_call, np.array(values.data), score(pipeline), permutations=20)
        # Within the sampling error, and the same ranking of the features.
        assert np.abs(values.values - sampled).mean() < 0.1 * np.abs(values.values).mean()
        np.testing.assert_array_equal(np.argsort(np.abs(values.values).mean(axis=0)),
                                      np.argsort(np.abs(sampled).mean(axis=0)))


@pytest.mark.parametrize("transformer, note", [
    (ColumnTransformer([("products", PolynomialFeatures(2), [0, 1])], remainder="passthrough"),
     "The pipeline's PolynomialFeatures in the ColumnTransformer's block 'products' makes columns from several "
     "features (their products), so"),
    (PCA(2), "The pipeline's PCA makes columns from several features (each column mixes them), so"),
    (ColumnTransformer([("moved", FunctionTransformer(lambda Z: Z[:, ::-1]), [0, 1])], remainder="passthrough"),
     "The pipeline's FunctionTransformer in the ColumnTransformer's block 'moved' applies a function that is not "
     "declared to work column by column (feature_names_out=\"one-to-one\" declares it), so"),
    (ColumnTransformer([("outer", make_pipeline(StandardScaler(), ColumnTransformer([("inner", PCA(1), [0, 1])])),
                         [0, 1])], remainder="passthrough"),
     "The pipeline's PCA in block 'inner' of the ColumnTransformer's block 'outer' makes columns from several"),
    # Declared column by column but moving columns: the check on the sample catches it.
    (ColumnTransformer([("moved", FunctionTransformer(lambda Z: Z[:, ::-1], feature_names_out="one-to-one"),
                         [0, 1])], remainder="passthrough"),
     "The pipeline's FunctionTransformer in the ColumnTransformer's block 'moved' is read column by column, but "
     "on the sample a column it makes moved with another feature, so"),
], ids=["columns mixed", "components", "a function not declared", "nested", "a false declaration"])
def test_column_transformers_that_are_not_traced_go_the_permutation_way(table, transformer, note):
    X, y, _ = table
    pipeline = make_pipeline(transformer, DecisionTreeRegressor(max_depth=3)).fit(X, y)
    explainer = SHAP(estimator=pipeline, sample_size=20).fit(X)
    assert isinstance(explainer._engine, _PermutationContributions)
    message = explainer.global_explain_data(None).value["message"]
    assert message.startswith("SHAP values: permutation for DecisionTreeRegressor: 20 background rows, 1 "
                              "forward-and-reverse permutation per row.")
    assert note in message


def _mixing(k, m):
    def mix(Z):
        Z = np.array(Z, dtype=float)
        Z[:, k] = Z[:, k] + Z[:, m]
        return Z
    return mix


# Every ordered pair of the number columns: on two rows some two columns' shuffles agree, whatever the seed.
_MIXED = [(_mixing(k, m), True) for k in range(3) for m in range(3) if k != m]


@pytest.mark.parametrize("function, mixes", _MIXED + [(lambda Z: np.log1p(np.abs(Z)), False),
                                                      (lambda Z: np.where(np.asarray(Z) > 0.5, 1.0, 0.0), False)],
                         ids=[f"column {k} mixed with {m}" for k in range(3) for m in range(3) if k != m]
                         + ["each column on its own", "each column cut"])
@pytest.mark.parametrize("rows", [2, 3, 30])
def test_a_function_declared_column_by_column_is_checked_on_few_rows_too(table, function, mixes, rows):
    # With few rows two columns' shuffles may agree: the check is repeated until that is unlikely.
    X, y, _ = table
    step = FunctionTransformer(function, feature_names_out="one-to-one")
    pipeline = make_pipeline(step, DecisionTreeRegressor(max_depth=4, random_state=0)).fit(X, y)
    explainer = SHAP(estimator=pipeline, sample_size=rows).fit(X)
    assert isinstance(explainer._engine, _PermutationContributions) == mixes


def test_shuffled_rows_keep_each_columns_values_and_dtype():
    from kelvra.explainer._shap_inputs import _shuffled

    gen = np.random.default_rng(1)
    frame = pd.DataFrame({
        "a": gen.normal(size=7), "b": pd.Categorical(list("xyzxyzx"), categories=list("zyx"), ordered=True),
        "c": gen.integers(0, 5, 7), "d": pd.array([1, None, 3, 4, None, 6, 7], dtype="Int64"),
        "e": gen.normal(size=7), "f": pd.Series(list("abcdefg"), dtype="str"),
        "g": pd.array([1.5, None, 2, 3, 4, 5, 6], dtype="double[pyarrow]")})
    frame.columns = ["a", "b", "c", "d", "a", "f", "g"]  # a repeated name
    orders = np.argsort(gen.random(frame.shape), axis=0)
    shuffled = _shuffled(frame, orders)
    assert list(shuffled.columns) == list(frame.columns)
    for k in range(frame.shape[1]):
        pd.testing.assert_series_equal(shuffled.iloc[:, k], frame.iloc[orders[:, k], k].reset_index(drop=True),
                                       check_exact=True)
