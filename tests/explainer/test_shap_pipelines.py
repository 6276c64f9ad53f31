"""SHAP of tree models behind encoders, binning, scalers and imputers: each user feature is one player, its
columns taken together from the explained row or from the background row, so the values are the exact Shapley
values of the user's features, equal to the enumeration of every coalition through the whole pipeline."""

import json

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import (ExtraTreesRegressor, GradientBoostingClassifier, GradientBoostingRegressor,
                              HistGradientBoostingClassifier, HistGradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor)
from sklearn.impute import SimpleImputer
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import (FunctionTransformer, KBinsDiscretizer, MaxAbsScaler, OneHotEncoder,
                                   StandardScaler)
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kelvra.explainer import SHAP
from kelvra.explainer._shap_trees import TreeContributions
from kelvra.models import FIGSClassifier, FIGSRegressor

xgboost = pytest.importorskip("xgboost")

BACKGROUND = 60


@pytest.fixture(scope="module")
def table():
    """Two numbers, a code column (0..4) and a number with missing cells; a target with interactions, the code
    entering through two levels."""
    gen = np.random.default_rng(3)
    n = 400
    X = np.column_stack([gen.normal(size=n), gen.uniform(size=n), gen.integers(0, 5, n), gen.normal(size=n)])
    y = (X[:, 0] * (X[:, 2] == 1) + 2 * X[:, 1] * X[:, 3] + np.sin(3 * X[:, 0]) + (X[:, 2] == 3)
         + gen.normal(scale=0.2, size=n))
    X[gen.uniform(size=n) < 0.1, 3] = np.nan
    return X, y, (y > np.median(y)).astype(int)


def _xgboost_margin(model):
    """An xgboost model's margin in double precision: the leaves it routes each row to, from its own dump."""
    trees = json.loads(model.get_booster().save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    leaves = [np.asarray(tree["split_conditions"], dtype=np.float32).astype(float) for tree in trees]
    base = 0.0 if isinstance(model, xgboost.XGBClassifier) else 0.5

    def margin(Z):
        reached = model.apply(Z).astype(int).reshape(Z.shape[0], -1)
        return base + sum(leaves[t][reached[:, t]] for t in range(reached.shape[1]))
    return margin


def _score(pipeline, classifier):
    """The score the values explain, through the whole pipeline."""
    model = pipeline[-1]
    if isinstance(model, xgboost.XGBModel):
        inner = _xgboost_margin(model)
        return lambda X: inner(pipeline[:-1].transform(X))
    if not classifier:
        return pipeline.predict
    if isinstance(model, (DecisionTreeClassifier, RandomForestClassifier)):
        return lambda X: pipeline.predict_proba(X)[:, 1]
    return pipeline.decision_function


# (name, builder from the task) of every tree family the engine reads.
FAMILIES = [
    ("decision tree", lambda clf: (DecisionTreeClassifier if clf else DecisionTreeRegressor)(max_depth=6,
                                                                                             random_state=0)),
    ("random forest", lambda clf: (RandomForestClassifier if clf else RandomForestRegressor)(
        10, max_depth=5, random_state=0)),
    ("extra trees", lambda clf: None if clf else ExtraTreesRegressor(10, max_depth=5, random_state=0)),
    ("gradient boosting", lambda clf: (GradientBoostingClassifier if clf else GradientBoostingRegressor)(
        n_estimators=20, max_depth=3, random_state=0)),
    ("histogram boosting", lambda clf: (HistGradientBoostingClassifier if clf else HistGradientBoostingRegressor)(
        max_iter=20, random_state=0)),
    ("xgboost", lambda clf: (xgboost.XGBClassifier(base_score=0.5, n_estimators=20, max_depth=4, n_jobs=1)
                             if clf else xgboost.XGBRegressor(base_score=0.5, n_estimators=20, max_depth=4,
                                                              n_jobs=1))),
    ("figs", lambda clf: (FIGSClassifier if clf else FIGSRegressor)(max_depth=4, max_iter=12)),
]


def _one_hot_and_scaler():
    return ColumnTransformer([("codes", OneHotEncoder(handle_unknown="ignore", sparse_output=False), [2]),
                              ("scaled", StandardScaler(), [0, 3])], remainder="passthrough")


# (name, the steps before the model): each column they make comes from one feature.
ENCODINGS = [
    ("one-hot and scaler", _one_hot_and_scaler),
    ("one-hot, binning and an imputer with its indicator", lambda: ColumnTransformer([
        ("codes", OneHotEncoder(drop="first", sparse_output=False), [2]),
        ("bins", KBinsDiscretizer(n_bins=4, encode="onehot-dense", quantile_method="averaged_inverted_cdf"), [1]),
        ("filled", SimpleImputer(add_indicator=True), [3])], remainder="passthrough")),
    ("one-hot then a scaler of every column", lambda: make_pipeline(_one_hot_and_scaler(), StandardScaler())),
]

CASES = [(family, build, encoding, make, task) for family, build in FAMILIES for encoding, make in ENCODINGS
         for task in ("regression", "classification")
         if build(task == "classification") is not None
         # Every encoding once per family on regression, the first also on classification.
         and (task == "regression" or make is ENCODINGS[0][1])]


def _pipeline(make, build, classifier):
    steps = make()
    steps = list(steps.steps) if hasattr(steps, "steps") else [("encode", steps)]
    from sklearn.pipeline import Pipeline
    return Pipeline(steps + [("model", build(classifier))])


@pytest.mark.parametrize("family, build, encoding, make, task", CASES,
                         ids=[f"{c[0]}-{c[2]}-{c[4]}" for c in CASES])
def test_values_are_the_exact_values_of_the_users_features(table, enumerated_shapley, family, build, encoding,
                                                           make, task):
    X, y, labels = table
    classifier = task == "classification"
    model = build(classifier)
    if isinstance(model, (DecisionTreeClassifier, DecisionTreeRegressor, RandomForestClassifier,
                          RandomForestRegressor, ExtraTreesRegressor, GradientBoostingClassifier,
                          GradientBoostingRegressor, FIGSClassifier, FIGSRegressor)) and "imputer" not in encoding:
        # The models that take no NaN are fitted and explained where it has been filled.
        X = np.where(np.isnan(X), 0.0, X)
    pipeline = _pipeline(make, build, classifier).fit(X[:250], (labels if classifier else y)[:250])
    explainer = SHAP(estimator=pipeline, sample_size=BACKGROUND).fit(X[250:])
    record = explainer.global_explain_data(None).value
    assert isinstance(explainer._engine, TreeContributions)
    assert "each feature's columns played together" in record["message"]
    values = record["shap_values"]
    rows = np.asarray(values.data)
    f = _score(pipeline, classifier)
    scores = f(rows)
    np.testing.assert_allclose(values.base_values, scores.mean(), rtol=0, atol=1e-9)
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, scores, rtol=0, atol=1e-9)
    for row in (0, 1, 2, 3):
        np.testing.assert_allclose(values.values[row], enumerated_shapley(f, rows[row], rows), rtol=0, atol=1e-9)
    local = explainer.local_explain_data(X[0]).value["shap_values"].values
    np.testing.assert_allclose(local, enumerated_shapley(f, X[0], rows), rtol=0, atol=1e-9)


def test_a_feature_the_pipeline_drops_gets_nothing(table, enumerated_shapley):
    X, y, _ = table
    X = np.where(np.isnan(X), 0.0, X)
    encoder = ColumnTransformer([("codes", OneHotEncoder(), [2]), ("kept", "passthrough", [1, 0])])
    pipeline = make_pipeline(encoder, GradientBoostingRegressor(n_estimators=20, random_state=0)).fit(X, y)
    values = SHAP(estimator=pipeline, sample_size=40).fit(X).global_explain_data(None).value["shap_values"]
    rows = np.asarray(values.data)
    assert not values.values[:, 3].any()
    for row in (0, 5):
        np.testing.assert_allclose(values.values[row], enumerated_shapley(pipeline.predict, rows[row], rows),
                                   rtol=0, atol=1e-9)


def _frame_pipeline(model, categorical, scaled):
    encoder = ColumnTransformer([("codes", OneHotEncoder(handle_unknown="ignore"), categorical),
                                 ("scaled", StandardScaler(), scaled)], remainder="passthrough")
    return make_pipeline(encoder, model)


def _diabetes():
    from sklearn.datasets import load_diabetes

    frame = load_diabetes(as_frame=True).frame
    frame["sex"] = np.where(frame["sex"] > 0, "m", "f")
    return frame, "target", "regression", ["sex"], ["bmi", "bp"]


def _breast_cancer():
    from sklearn.datasets import load_breast_cancer

    data = load_breast_cancer(as_frame=True)
    frame = data.frame.iloc[:, [0, 1, 4, 6, 7, 20, 21, 27]].copy()
    # A nominal feature of three levels made from the worst area.
    frame["size"] = pd.cut(data.frame["worst area"], [0, 500, 1000, np.inf], labels=["small", "mid", "large"]) \
        .astype(str)
    frame["target"] = data.target
    return frame, "target", "classification", ["size"], ["mean radius", "mean texture"]


TRIED = [
    (table, family, build) for table in (_diabetes, _breast_cancer) for family, build in FAMILIES
    if build(table is _breast_cancer) is not None]


@pytest.mark.parametrize("data, family, build", TRIED, ids=[f"{t[0].__name__[1:]}-{t[1]}" for t in TRIED])
def test_every_view_of_a_registered_encoded_pipeline_shows_the_enumerated_values(enumerated_shapley, data, family,
                                                                                 build):
    import kelvra

    frame, target, task, categorical, scaled = data()
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target=target, task_type=task, silent=True)
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    classifier = task == "classification"
    pipeline = _frame_pipeline(build(classifier), categorical, scaled).fit(x_train, y_train)
    exp.register(pipeline, name="encoded")
    fi = exp.model_explain(model="encoded", show="shap_fi", sample_size=20)
    service = exp._services[("explain", "encoded")][1]
    held = service.shap_obj
    assert isinstance(held._engine, TreeContributions)
    assert "each feature's columns played together" in fi.msg
    sample = np.array(held.shap_val.data)
    own = _score(pipeline, classifier)
    f = lambda Z: own(held.estimator.original_frame(Z))  # noqa: E731
    exact = np.array([enumerated_shapley(f, row, sample) for row in sample])
    np.testing.assert_allclose(fi.data["Importance"], np.abs(exact).mean(axis=0), rtol=0, atol=1e-9)
    summary = exp.model_explain(model="encoded", show="shap_summary", sample_size=20).data
    np.testing.assert_allclose(summary.to_numpy(), exact, rtol=0, atol=1e-9)
    feature = service.feature_names[1]
    scatter = exp.model_explain(model="encoded", show="shap_scatter", uni_feature=feature, sample_size=20).data
    np.testing.assert_allclose(scatter["value"], exact[:, 1], rtol=0, atol=1e-9)
    waterfall = exp.model_explain(model="encoded", show="shap_waterfall", sample_id=3, sample_size=20).data
    row = service._get_data(use_test=False)[0][3]
    np.testing.assert_allclose(waterfall["Effect"], enumerated_shapley(f, row, sample), rtol=0, atol=1e-9)


# ------------------------------------------------------------------ blocks as users write them

@pytest.fixture(scope="module")
def coded():
    """A number, a code column (0..4) with missing cells, a second code column (0..3) and a number that is
    exactly zero on a third of the rows (absent from a sparse matrix); a target with interactions."""
    gen = np.random.default_rng(5)
    n = 300
    X = np.column_stack([gen.normal(size=n), gen.integers(0, 5, n).astype(float), gen.integers(0, 4, n),
                         np.where(gen.uniform(size=n) < 0.3, 0.0, gen.normal(size=n))])
    X[gen.uniform(size=n) < 0.15, 1] = np.nan
    y = (X[:, 0] * (X[:, 1] == 2) + 2 * (X[:, 3] == 0) * X[:, 0] + (X[:, 2] == 1) + np.nan_to_num(X[:, 1]) * X[:, 3]
         + gen.normal(scale=0.1, size=n))
    return X, y, (y > np.median(y)).astype(int)


def _imputed_one_hot(**one_hot):
    return make_pipeline(SimpleImputer(strategy="most_frequent", add_indicator=True),
                         OneHotEncoder(handle_unknown="ignore", **one_hot))


# (name, the steps before the model, whether their output is sparse).
BLOCKS = [
    ("a pipeline as a block", lambda: ColumnTransformer(
        [("cat", _imputed_one_hot(), [1, 2]), ("num", StandardScaler(), [0, 3])], sparse_threshold=0), False),
    ("a column transformer two levels down, a function declared column by column", lambda: ColumnTransformer([
        ("outer", make_pipeline(SimpleImputer(strategy="most_frequent"), ColumnTransformer(
            [("codes", OneHotEncoder(sparse_output=False), [0]), ("scaled", StandardScaler(), [1])]),
            MaxAbsScaler()), [1, 0]),
        ("curved", FunctionTransformer(np.arcsinh, feature_names_out="one-to-one"), [3])],
        remainder="passthrough"), False),
    ("a sparse one-hot output", lambda: ColumnTransformer(
        [("cat", OneHotEncoder(handle_unknown="ignore"), [2]), ("filled", SimpleImputer(strategy="most_frequent"), [1]),
         ("num", "passthrough", [0, 3])], sparse_threshold=1.0), True),
]

BLOCK_FAMILIES = [
    ("decision tree", lambda: DecisionTreeRegressor(max_depth=6, random_state=0), False),
    ("random forest", lambda: RandomForestRegressor(5, max_depth=5, random_state=0), False),
    ("histogram boosting", lambda: HistGradientBoostingRegressor(max_iter=15, random_state=0), False),
    ("xgboost", lambda: xgboost.XGBRegressor(base_score=0.5, n_estimators=15, max_depth=4, n_jobs=1), False),
    ("xgboost classifier", lambda: xgboost.XGBClassifier(base_score=0.5, n_estimators=15, max_depth=4, n_jobs=1),
     True),
]

BLOCK_CASES = [(family, build, classifier, block, make) for family, build, classifier in BLOCK_FAMILIES
               for block, make, sparse in BLOCKS
               # Histogram boosting takes no sparse matrix.
               if not (sparse and family == "histogram boosting")]


@pytest.mark.parametrize("family, build, classifier, block, make", BLOCK_CASES,
                         ids=[f"{c[0]}-{c[3]}" for c in BLOCK_CASES])
def test_nested_and_sparse_blocks_give_the_exact_values_of_the_users_features(coded, enumerated_shapley, family,
                                                                               build, classifier, block, make):
    X, y, labels = coded
    pipeline = make_pipeline(make(), build()).fit(X[:200], (labels if classifier else y)[:200])
    explainer = SHAP(estimator=pipeline, sample_size=40).fit(X[200:])
    record = explainer.global_explain_data(None).value
    assert isinstance(explainer._engine, TreeContributions), record["message"]
    values = record["shap_values"]
    rows = np.asarray(values.data)
    f = _score(pipeline, classifier)
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, f(rows), rtol=0, atol=1e-9)
    for row in (0, 1, 2):
        np.testing.assert_allclose(values.values[row], enumerated_shapley(f, rows[row], rows), rtol=0, atol=1e-9)


def test_xgboost_reads_absent_entries_of_the_sparse_block_as_missing(coded):
    """The case the sparse block stands for: xgboost scores the sparse matrix otherwise than its dense copy."""
    X, y, _ = coded
    pipeline = make_pipeline(BLOCKS[2][1](), BLOCK_FAMILIES[3][1]()).fit(X[:200], y[:200])
    Z = pipeline[:-1].transform(X)
    assert np.abs(pipeline[-1].predict(Z) - pipeline[-1].predict(Z.toarray())).max() > 0.1


@pytest.mark.parametrize("family, build", [
    ("random forest", lambda: RandomForestClassifier(10, max_depth=5, random_state=0)),
    ("xgboost", lambda: xgboost.XGBClassifier(base_score=0.5, n_estimators=20, max_depth=4, n_jobs=1))],
    ids=["random forest", "xgboost"])
def test_a_registered_pipeline_of_text_columns_is_exact_and_shows_missing_categories_as_missing(
        enumerated_shapley, family, build):
    """Three text columns with missing cells behind the block users write (imputer with indicator, one-hot in a
    pipeline), the column transformer's default sparse output."""
    import kelvra

    gen = np.random.default_rng(7)
    n = 300
    frame = pd.DataFrame({"job": gen.choice(["clerk", "farmer", "teacher", "nurse"], n),
                          "town": gen.choice(["north", "south", "east"], n),
                          "plan": gen.choice(list("abcdefghijkl"), n), "age": gen.uniform(20, 70, n)})
    frame.loc[gen.uniform(size=n) < 0.15, "job"] = np.nan
    frame.loc[gen.uniform(size=n) < 0.1, "plan"] = np.nan
    frame["target"] = ((frame["job"] == "farmer") & (frame["age"] > 40) | frame["plan"].isin(list("abc"))
                       | (frame["town"] == "east") & frame["job"].isna()).astype(int)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type="classification", silent=True)
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    texts = ["job", "town", "plan"]
    block = ColumnTransformer([("text", make_pipeline(SimpleImputer(strategy="most_frequent", add_indicator=True),
                                                      OneHotEncoder(handle_unknown="ignore")), texts),
                               ("num", StandardScaler(), ["age"])])
    pipeline = make_pipeline(block, build()).fit(x_train, y_train)
    exp.register(pipeline, name="texts")
    scatter = exp.model_explain(model="texts", show="shap_scatter", uni_feature="job", sample_size=25,
                                original_scale=True)
    service = exp._services[("explain", "texts")][1]
    held = service.shap_obj
    assert isinstance(held._engine, TreeContributions), scatter.msg
    sample = np.array(held.shap_val.data)
    own = _score(pipeline, True)
    f = lambda Z: own(held.estimator.original_frame(Z))  # noqa: E731
    job = service.feature_names.index("job")
    for row in (0, 1, 2):
        np.testing.assert_allclose(held.shap_val.values[row], enumerated_shapley(f, sample[row], sample), rtol=0,
                                   atol=1e-9)
    # The rows the model was given a missing job are shown as missing; the others by their label.
    given = held.estimator.original_frame(sample)["job"]
    assert given.isna().any()
    np.testing.assert_array_equal(scatter.data["data"].isna(), given.isna())
    assert (scatter.data["data"][given.notna()] == given[given.notna()]).all()
    np.testing.assert_allclose(scatter.data["value"], held.shap_val.values[:, job], rtol=0, atol=0)
    missing = int(np.flatnonzero(pd.isna(x_train["job"]).to_numpy())[0])
    waterfall = exp.model_explain(model="texts", show="shap_waterfall", sample_id=missing, sample_size=25,
                                  original_scale=True).data
    shown = waterfall.set_index("Feature Name")["Feature Value"]
    assert pd.isna(shown["job"]) and shown["town"] == x_train["town"].iloc[missing]


def test_a_sparse_input_read_otherwise_than_the_model_reads_it_goes_the_permutation_way_and_says_why(
        coded, monkeypatch):
    """Absent entries taken for zeros where xgboost takes them for missing: the check on the model's own score
    catches it, and the note names the sparse input and the fix."""
    from kelvra.explainer import _shap_inputs
    from kelvra.explainer.shapley import _PermutationContributions

    X, y, _ = coded
    pipeline = make_pipeline(BLOCKS[2][1](), BLOCK_FAMILIES[3][1]()).fit(X[:200], y[:200])
    monkeypatch.setattr(_shap_inputs, "is_xgboost", lambda model: False)
    explainer = SHAP(estimator=pipeline, sample_size=20).fit(X[200:])
    assert isinstance(explainer._engine, _PermutationContributions)
    assert ("did not add up to its own score on the background. The pipeline hands the model a sparse matrix"
            in explainer._method[1])
    assert "sparse_threshold=0 on the ColumnTransformer" in explainer._method[1]
