"""SHAP of every tree family read by the native tree engine: the values equal the enumeration of every
coalition through the model's own score, against every background row the message names, family by depth
by task, with missing values where the model takes them."""

import json

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from sklearn.ensemble import (ExtraTreesClassifier, ExtraTreesRegressor, GradientBoostingClassifier,
                              GradientBoostingRegressor, HistGradientBoostingClassifier,
                              HistGradientBoostingRegressor, RandomForestClassifier, RandomForestRegressor)
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kelvra.explainer import SHAP
from kelvra.explainer._shap_trees import TreeContributions
from kelvra.explainer.shapley import _PermutationContributions
from kelvra.models import FIGSClassifier, FIGSRegressor

xgboost = pytest.importorskip("xgboost")

# More background rows than the hundred the shap library's masker keeps by default.
BACKGROUND = 120


def _table(missing):
    """Two integer-grid columns (many rows tie on a threshold's side) and three uniform ones; a target with
    interactions. With ``missing``, a tenth of the cells are NaN."""
    gen = np.random.default_rng(7)
    X = np.column_stack([gen.integers(0, 5, (300, 2)), gen.uniform(size=(300, 3))]).astype(float)
    y = X[:, 0] * X[:, 2] + 2 * (X[:, 1] > 2) * X[:, 3] + np.sin(4 * X[:, 4]) + gen.normal(scale=0.1, size=300)
    if missing:
        X[gen.uniform(size=X.shape) < 0.1] = np.nan
    return X, y, (y > np.median(y)).astype(int)


@pytest.fixture(scope="module")
def tables():
    return {missing: _table(missing) for missing in (False, True)}


# The base scores the xgboost models of the table are given: a regressor's is its base margin, a
# classifier's base probability one half is a base log-odds of zero.
XGB_BASE = {"regression": 1.5, "classification": 0.5}


def _xgboost_margin(model):
    """An xgboost model's margin in double precision: each row's leaves as xgboost itself routes them (its
    ``apply``, over the trees it predicts with), their values from the model's dump (single-precision numbers,
    written in decimal) added to the base margin it was given."""
    trees = json.loads(model.get_booster().save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    leaves = [np.asarray(tree["split_conditions"], dtype=np.float32).astype(float) for tree in trees]
    base = 0.0 if isinstance(model, xgboost.XGBClassifier) else XGB_BASE["regression"]

    def margin(Z):
        # A model fitted on a frame is handed one.
        reached = model.apply(Z if hasattr(Z, "columns") else np.asarray(Z, dtype=float))
        reached = reached.astype(int).reshape(len(Z), -1)
        return base + sum(leaves[t][reached[:, t]] for t in range(reached.shape[1]))
    return margin


def _xgboost(clf, **settings):
    if clf:
        return xgboost.XGBClassifier(base_score=XGB_BASE["classification"], n_jobs=1, random_state=0, **settings)
    return xgboost.XGBRegressor(base_score=XGB_BASE["regression"], n_jobs=1, random_state=0, **settings)


def _proba(model):
    return lambda Z: model.predict_proba(Z)[:, 1]


def _decision(model):
    return model.decision_function


def _predict(model):
    return model.predict


def _depth(depth, unlimited):
    return unlimited if depth is None else depth


# (family, builder from (depth, task), takes NaN, output of a classifier, score of a regressor / a classifier)
FAMILIES = [
    ("decision tree", lambda d, clf: (DecisionTreeClassifier if clf else DecisionTreeRegressor)(
        max_depth=d, random_state=0), True, "probability", _proba),
    ("random forest", lambda d, clf: (RandomForestClassifier if clf else RandomForestRegressor)(
        8, max_depth=d, random_state=0), True, "probability", _proba),
    ("extra trees", lambda d, clf: (ExtraTreesClassifier if clf else ExtraTreesRegressor)(
        8, max_depth=d, random_state=0), True, "probability", _proba),
    ("gradient boosting", lambda d, clf: (GradientBoostingClassifier if clf else GradientBoostingRegressor)(
        n_estimators=15, max_depth=d, random_state=0), False, "log-odds", _decision),
    ("histogram boosting", lambda d, clf: (HistGradientBoostingClassifier if clf else HistGradientBoostingRegressor)(
        max_iter=15, max_depth=d, random_state=0), True, "log-odds", _decision),
    ("xgboost", lambda d, clf: _xgboost(clf, n_estimators=15, max_depth=_depth(d, 10)), True, "log-odds",
     _xgboost_margin),
    ("figs", lambda d, clf: (FIGSClassifier if clf else FIGSRegressor)(max_depth=_depth(d, 8), max_iter=15),
     False, "log-odds", _decision),
    ("scaled decision tree", lambda d, clf: make_pipeline(StandardScaler(), (
        DecisionTreeClassifier if clf else DecisionTreeRegressor)(max_depth=d, random_state=0)), True,
     "probability", _proba),
    ("scaled xgboost", lambda d, clf: make_pipeline(StandardScaler(), _xgboost(
        clf, n_estimators=10, max_depth=_depth(d, 10))), True, "log-odds",
     lambda m: (lambda Z, inner=_xgboost_margin(m[-1]): inner(m[:-1].transform(Z)))),
    ("scaled figs", lambda d, clf: make_pipeline(StandardScaler(), (FIGSClassifier if clf else FIGSRegressor)(
        max_depth=_depth(d, 8), max_iter=15)), False, "log-odds", _decision),
]

CASES = [(family, depth, task, build, missing, output, score)
         for family, build, takes_nan, output, score in FAMILIES
         for depth in (1, 3, None)
         for task in ("regression", "classification")
         for missing in ((False, True) if takes_nan else (False,))
         # Missing values once per family, on the middle depth.
         if not missing or depth == 3]


def _score(task, model, classifier_score):
    if task == "classification":
        return classifier_score(model)
    if isinstance(model, xgboost.XGBModel):
        return _xgboost_margin(model)
    if hasattr(model, "steps") and isinstance(model[-1], xgboost.XGBModel):
        return lambda Z, inner=_xgboost_margin(model[-1]): inner(model[:-1].transform(Z))
    return model.predict


@pytest.mark.parametrize("family, depth, task, build, missing, output, classifier_score", CASES,
                         ids=[f"{c[0]}-depth {c[1] or 'unlimited'}-{c[2]}{'-NaN' if c[4] else ''}" for c in CASES])
def test_values_equal_the_enumeration_against_every_background_row(tables, enumerated_shapley, family, depth, task,
                                                                   build, missing, output, classifier_score):
    X, y, labels = tables[missing]
    classifier = task == "classification"
    model = build(depth, classifier).fit(X[:180], (labels if classifier else y)[:180])
    explainer = SHAP(estimator=model, sample_size=BACKGROUND).fit(X[180:])
    record = explainer.global_explain_data(None).value
    name = type(model[-1] if hasattr(model, "steps") else model).__name__
    assert isinstance(explainer._engine, TreeContributions)
    scale = f" The values explain the {output} of class 1, the scale the model's trees add up on." if classifier else ""
    assert record["message"] == (f"SHAP values: exact for {name}: interventional tree SHAP against "
                                 f"{BACKGROUND} background rows.{scale}")
    assert record["output"] == (output if classifier else "prediction")
    values = record["shap_values"]
    background = np.asarray(values.data)
    assert np.isnan(background).any() == missing
    f = _score(task, model, classifier_score)
    scores = f(background)
    np.testing.assert_allclose(values.base_values, scores.mean(), rtol=0, atol=1e-9)
    np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, scores, rtol=0, atol=1e-9)
    for row in (0, 1, 2):
        np.testing.assert_allclose(values.values[row], enumerated_shapley(f, background[row], background),
                                   rtol=0, atol=1e-9)
    # A row outside the background, with the values of the same game.
    outside = X[0]
    local = explainer.local_explain_data(outside).value["shap_values"].values
    np.testing.assert_allclose(local, enumerated_shapley(f, outside, background), rtol=0, atol=1e-9)


def test_xgboost_stopped_early_or_grown_as_a_forest_is_explained_on_the_trees_it_predicts_with(enumerated_shapley):
    X, y, _ = _table(True)
    stopped = _xgboost(False, n_estimators=60, max_depth=3, early_stopping_rounds=3).fit(
        X[:150], y[:150], eval_set=[(X[150:], y[150:])], verbose=False)
    assert stopped.best_iteration + 1 < stopped.get_booster().num_boosted_rounds()
    forest = xgboost.XGBRFRegressor(n_estimators=6, max_depth=3, base_score=XGB_BASE["regression"], n_jobs=1,
                                    random_state=0).fit(X, y)
    for model in (stopped, forest):
        explainer = SHAP(estimator=model, sample_size=40).fit(X)
        assert isinstance(explainer._engine, TreeContributions)
        values = explainer.global_explain_data(None).value["shap_values"]
        background, f = np.asarray(values.data), _xgboost_margin(model)
        np.testing.assert_allclose(values.values.sum(axis=1) + values.base_values, f(background), rtol=0, atol=1e-9)
        for row in (0, 1):
            np.testing.assert_allclose(values.values[row], enumerated_shapley(f, background[row], background),
                                       rtol=0, atol=1e-9)


def _cuts(model):
    """(feature, threshold) of every split of a scikit-learn tree or an xgboost model, as the model holds them."""
    if isinstance(model, xgboost.XGBModel):
        nodes = json.loads(model.get_booster().save_raw("json"))["learner"]["gradient_booster"]["model"]
        return [(f, c) for tree in nodes["trees"] for f, c, left in zip(
            tree["split_indices"], tree["split_conditions"], tree["left_children"]) if left >= 0]
    split = model.tree_.feature >= 0
    return list(zip(model.tree_.feature[split], model.tree_.threshold[split]))


def test_rows_next_to_a_threshold_go_the_way_the_model_sends_them(enumerated_shapley):
    # Rows a hair's breadth from each threshold: in single precision they fall on one side or on the
    # threshold itself, and the model compares them there (scikit-learn: x <= t, xgboost: x < c).
    X, y, labels = _table(False)
    for model, score in [(DecisionTreeRegressor(max_depth=4, random_state=0).fit(X, y), _predict),
                         (_xgboost(False, n_estimators=5, max_depth=3).fit(X, y), _xgboost_margin)]:
        cuts = _cuts(model)
        rows = np.repeat(np.nanmedian(X, axis=0)[None, :], 3 * len(cuts), axis=0)
        for k, (feature, cut) in enumerate(cuts):
            rows[3 * k:3 * k + 3, feature] = [cut, np.float32(cut), cut + 1e-9]
        f = score(model)
        explainer = SHAP(estimator=model, sample_size=len(rows)).fit(rows)
        assert isinstance(explainer._engine, TreeContributions)
        shap_values = explainer.global_explain_data(None).value["shap_values"]
        background = np.asarray(shap_values.data)
        np.testing.assert_allclose(shap_values.base_values, f(background).mean(), rtol=0, atol=1e-9)
        for row in range(0, len(rows), max(1, len(rows) // 6)):
            np.testing.assert_allclose(shap_values.values[row], enumerated_shapley(f, background[row], background),
                                       rtol=0, atol=1e-9)


# Numbers that single precision rounds up, down or not at all, with neighbours that only double precision
# tells apart.
_AWKWARD = [0.1, 0.1 + 1e-12, float(np.float32(0.1)), 1 / 3, float(np.nextafter(np.float32(1 / 3), np.float32(1))),
            0.7, 0.7 - 1e-13, 2.0, 2.5, 3.0]


@st.composite
def awkward_tables(draw):
    p, n = draw(st.integers(2, 3)), draw(st.integers(12, 24))
    cells = st.sampled_from(_AWKWARD + ([np.nan] if draw(st.booleans()) else []))
    X = np.array(draw(st.lists(cells, min_size=n * p, max_size=n * p))).reshape(n, p)
    y = np.array(draw(st.lists(st.floats(-5, 5, allow_nan=False), min_size=n, max_size=n)))
    return X, y


@settings(deadline=None, derandomize=True, max_examples=30)
@given(awkward_tables())
@example((np.array([[0.1, 2.0], [0.1 + 1e-12, 2.5], [float(np.float32(0.1)), 3.0], [1 / 3, 2.0], [0.7, 2.5],
                    [0.7 - 1e-13, 3.0]] * 3), np.arange(18.0) % 5))
def test_generated_tables_single_precision_neighbours(enumerated_shapley, table):
    X, y = table
    for model, score in [(DecisionTreeRegressor(max_depth=3, random_state=0), _predict),
                         (_xgboost(False, n_estimators=3, max_depth=2), _xgboost_margin)]:
        model.fit(X, y)
        # Beside the table, rows that hold each threshold exactly, in double precision (a split of the
        # missing values from all others has an infinite threshold, which no row holds).
        cuts = [(feature, cut) for feature, cut in _cuts(model) if np.isfinite(cut)]
        rows = np.repeat(X[:1], len(cuts), axis=0)
        for k, (feature, cut) in enumerate(cuts):
            rows[k, feature] = cut
        rows = np.vstack([X, rows])
        explainer = SHAP(estimator=model, sample_size=len(rows)).fit(rows)
        assert isinstance(explainer._engine, TreeContributions)
        values = explainer.global_explain_data(None).value["shap_values"]
        f = score(model)
        np.testing.assert_allclose(values.base_values, f(rows).mean(), rtol=0, atol=1e-9)
        for row in range(len(rows)):
            np.testing.assert_allclose(values.values[row], enumerated_shapley(f, rows[row], rows), rtol=0,
                                       atol=1e-9)


@pytest.mark.parametrize("model, note", [
    (HistGradientBoostingRegressor(max_iter=5, categorical_features=[0], random_state=0),
     "The tree engine does not read categorical splits."),
    (RandomForestClassifier(5, max_depth=3, random_state=0),
     "The tree engine reads one score per row; this model's trees score each of its 3 classes. "
     "The values explain the probability of class 2."),
    (xgboost.XGBClassifier(n_estimators=5, max_depth=2, n_jobs=1),
     "The tree engine reads one score per row; this model's trees score each of its 3 classes. "
     "The values explain the probability of class 2."),
], ids=["categorical splits", "forest with three classes", "xgboost with three classes"])
def test_trees_the_engine_does_not_read_go_the_permutation_way(model, note):
    X, y, _ = _table(False)
    three = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    model.fit(X, three if "classes" in note else y)
    explainer = SHAP(estimator=model, sample_size=20).fit(X)
    assert isinstance(explainer._engine, _PermutationContributions)
    message = explainer.global_explain_data(None).value["message"]
    assert message.startswith(f"SHAP values: permutation for {type(model).__name__}: 20 background rows")
    assert message.endswith(note)


@pytest.fixture(scope="module")
def diabetes_experiment():
    """scikit-learn's diabetes table prepared, with four tree models registered, fitted on its training rows."""
    import kelvra
    from sklearn.datasets import load_diabetes

    exp = kelvra.Experiment()
    exp.data_loader(data=load_diabetes(as_frame=True).frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    for name, model in [("tree", DecisionTreeRegressor(max_depth=5, random_state=0)),
                        ("forest", RandomForestRegressor(10, max_depth=6, random_state=0)),
                        ("boosting", GradientBoostingRegressor(n_estimators=30, random_state=0)),
                        ("xgboost", _xgboost(False, n_estimators=30, max_depth=4))]:
        exp.register(model.fit(x_train, y_train), name=name)
    return exp


@pytest.mark.parametrize("name", ["tree", "forest", "boosting", "xgboost"])
def test_every_view_of_a_registered_tree_model_shows_the_enumerated_values(diabetes_experiment, enumerated_shapley,
                                                                           name):
    exp = diabetes_experiment
    fi = exp.model_explain(model=name, show="shap_fi", sample_size=25)
    service = exp._services[("explain", name)][1]
    held = service.shap_obj
    model = held.estimator.estimator
    assert fi.msg == (f"SHAP values: exact for {type(model).__name__}: interventional tree SHAP against 25 "
                      "background rows.")
    sample = np.array(held.shap_val.data)
    # The registered model's own score on the original columns (xgboost's leaves added in double precision).
    own = _xgboost_margin(model) if name == "xgboost" else model.predict
    f = lambda Z: own(held.estimator.original_frame(Z))  # noqa: E731
    exact = np.array([enumerated_shapley(f, row, sample) for row in sample])
    np.testing.assert_allclose(fi.data["Importance"], np.abs(exact).mean(axis=0), rtol=0, atol=1e-9)
    summary = exp.model_explain(model=name, show="shap_summary", sample_size=25).data
    np.testing.assert_allclose(summary.to_numpy(), exact, rtol=0, atol=1e-9)
    feature = service.feature_names[2]
    scatter = exp.model_explain(model=name, show="shap_scatter", uni_feature=feature, sample_size=25).data
    np.testing.assert_allclose(scatter["value"], exact[:, 2], rtol=0, atol=1e-9)
    waterfall = exp.model_explain(model=name, show="shap_waterfall", sample_id=3, sample_size=25).data
    row = service._get_data(use_test=False)[0][3]
    np.testing.assert_allclose(waterfall["Effect"], enumerated_shapley(f, row, sample), rtol=0, atol=1e-9)
    base = held.local_explain_data(row).value["base_value"]
    assert base == pytest.approx(f(sample).mean(), abs=1e-9)


def test_a_wide_registered_forest_equals_the_shap_librarys_tree_explainer():
    # Many more features than rows: the check that each column follows its own feature reads every column.
    import shap
    import pandas as pd

    import kelvra

    gen = np.random.default_rng(5)
    n, p = 25, 200
    X = gen.normal(size=(n, p))
    X[:, 3] = np.round(X[:, 3])  # ties on a threshold's side
    frame = pd.DataFrame(X, columns=[f"g{j}" for j in range(p)]).assign(y=X[:, 0] + X[:, 1] * X[:, 2] + X[:, 3])
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.2, silent=True)
    train = exp.dataset.train_idx
    rows = frame.drop(columns="y").iloc[train]
    forest = RandomForestRegressor(5, random_state=0).fit(rows, frame["y"].iloc[train])
    exp.register(forest, name="forest")
    summary = exp.model_explain(model="forest", show="shap_summary", sample_size=n)
    assert summary.msg == (f"SHAP values: exact for RandomForestRegressor: interventional tree SHAP against "
                           f"{len(train)} background rows.")
    masker = shap.maskers.Independent(rows.to_numpy(), max_samples=len(rows))
    library = shap.TreeExplainer(forest, data=masker, feature_perturbation="interventional").shap_values(
        rows.to_numpy(), check_additivity=False)
    values = summary.data.to_numpy()
    # The library keeps its sums in single precision; the values add up to the forest's own score.
    np.testing.assert_allclose(values, library, rtol=0, atol=1e-6)
    own = forest.predict(rows)
    np.testing.assert_allclose(values.sum(axis=1) + own.mean(), own, rtol=0, atol=1e-12)


def test_a_path_on_more_features_than_the_engine_holds_goes_the_permutation_way():
    # Each split peels the row of largest target off with a feature of its own: one path on 69 features.
    n = 70
    X = (np.arange(n)[:, None] > np.arange(n)[None, :]).astype(float)
    model = DecisionTreeRegressor(random_state=0).fit(X, 4.0 ** np.arange(n))
    explainer = SHAP(estimator=model, sample_size=n).fit(X)
    assert isinstance(explainer._engine, _PermutationContributions)
    assert explainer._method[1].endswith("A path of the trees splits on more than 64 features, more than the tree "
                                         "engine's masks hold.")


@pytest.fixture(scope="module")
def diabetes():
    from sklearn.datasets import load_diabetes

    return load_diabetes(return_X_y=True)


XGBOOST_SIZES = [(trees, task, centred) for trees in (100, 300, 1000) for task in ("regression", "classification")
                 for centred in (True, False) if task == "regression" or centred]


@pytest.mark.parametrize("trees, task, centred", XGBOOST_SIZES,
                         ids=[f"{t}-{k}{'-centred' if c else ''}" for t, k, c in XGBOOST_SIZES])
def test_xgboost_of_many_trees_is_read_however_its_single_precision_sums_round(diabetes, enumerated_shapley, trees,
                                                                               task, centred):
    # xgboost's own score adds up hundreds of leaves in single precision: it differs from the exact sum of
    # the same leaves by more than a fixed tolerance, which must not send a model read right the sampled way.
    X, y = diabetes
    if task == "regression":
        model = xgboost.XGBRegressor(n_estimators=trees, random_state=0, n_jobs=1).fit(X, y - y.mean() if centred
                                                                                        else y)
    else:
        model = xgboost.XGBClassifier(n_estimators=trees, random_state=0, n_jobs=1).fit(X, y > np.median(y))
    explainer = SHAP(estimator=model, sample_size=30).fit(X)
    assert isinstance(explainer._engine, TreeContributions)
    values = explainer.global_explain_data(None).value["shap_values"]
    background = np.asarray(values.data)
    # Any constant the leaves add to drops out of the values: the leaves' sum alone is the game.
    margin = _leaf_sums(model)
    np.testing.assert_allclose(values.values.sum(axis=1), margin(background) - margin(background).mean(), rtol=0,
                               atol=1e-9)
    for row in (0, 1):
        np.testing.assert_allclose(values.values[row], enumerated_shapley(margin, background[row], background),
                                   rtol=0, atol=1e-9)


def _leaf_sums(model):
    """The sum of the leaves an xgboost model routes each row to (its ``apply``), in double precision, from
    the model's dump."""
    dump = json.loads(model.get_booster().save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    leaves = [np.asarray(tree["split_conditions"], dtype=np.float32).astype(float) for tree in dump]

    def sums(Z):
        reached = model.apply(Z).astype(int).reshape(len(Z), -1)
        return sum(leaves[t][reached[:, t]] for t in range(reached.shape[1]))
    return sums


def test_a_model_read_wrong_still_goes_the_permutation_way_and_says_so(monkeypatch):
    from kelvra.explainer import _shap_xgboost

    X, y, _ = _table(False)
    model = _xgboost(False, n_estimators=200, max_depth=3).fit(X, y)
    read = _shap_xgboost._tree

    def misread(tree):
        # One leaf a hundred-thousandth off: less than the rounding a fixed tolerance would forgive.
        nodes = read(tree)
        leaf = int(np.flatnonzero(nodes["feature"] < 0)[0])
        nodes["value"][leaf] += 1e-5
        return nodes
    monkeypatch.setattr(_shap_xgboost, "_tree", misread)
    explainer = SHAP(estimator=model, sample_size=20).fit(X)
    assert isinstance(explainer._engine, _PermutationContributions)
    assert explainer._method[1].endswith("The tree engine's values of this model did not add up to its own score "
                                         "on the background.")


def _poisson_like(objective):
    return xgboost.XGBRegressor(n_estimators=4, max_depth=2, objective=objective, n_jobs=1)


# (model, the target it is fitted on, the sentence the result ends with)
UNREAD = [
    (GradientBoostingClassifier(n_estimators=5, loss="exponential", random_state=0), "labels",
     'The tree engine does not read gradient boosting with loss="exponential", whose trees do not add up to the '
     "log-odds. The values explain the probability of class 1."),
    (GradientBoostingRegressor(n_estimators=5, init=DecisionTreeRegressor(max_depth=2), random_state=0), "y",
     "The tree engine does not read gradient boosting started from an init model (DecisionTreeRegressor), whose "
     "score varies by row."),
    (HistGradientBoostingClassifier(max_iter=5, random_state=0), "three",
     "The tree engine reads one score per row; this model's trees score each of its 3 classes. The values explain "
     "the probability of class 2."),
    (GradientBoostingClassifier(n_estimators=5, random_state=0), "three",
     "The tree engine reads one score per row; this model's trees score each of its 3 classes. The values explain "
     "the probability of class 2."),
    (xgboost.XGBRegressor(n_estimators=4, booster="dart", n_jobs=1), "y",
     "The tree engine does not read xgboost's dart booster, whose trees are weighted when they predict."),
    (xgboost.XGBRegressor(n_estimators=4, booster="gblinear", n_jobs=1), "y",
     "The tree engine reads trees; xgboost's gblinear booster has none."),
    (xgboost.XGBRegressor(n_estimators=4, max_depth=2, missing=0.0, n_jobs=1), "y",
     "The tree engine reads NaN as the missing value; this model takes 0.0 for missing."),
    (_poisson_like("count:poisson"), "positive", "The tree engine does not read the objective count:poisson, whose "
     "trees add up to a margin that is not the explained score."),
    (_poisson_like("reg:gamma"), "positive", "The tree engine does not read the objective reg:gamma, whose trees "
     "add up to a margin that is not the explained score."),
    (_poisson_like("reg:tweedie"), "positive", "The tree engine does not read the objective reg:tweedie, whose "
     "trees add up to a margin that is not the explained score."),
    (xgboost.XGBClassifier(n_estimators=4, max_depth=2, objective="binary:logitraw", n_jobs=1), "labels",
     "The tree engine does not read the objective binary:logitraw, whose trees add up to a margin that is not the "
     "explained score. The values explain the probability of class 1."),
]


@pytest.mark.parametrize("model, target, note", UNREAD, ids=[
    "exponential loss", "init model", "histogram boosting of three classes", "gradient boosting of three classes",
    "dart", "gblinear", "missing 0.0", "poisson", "gamma", "tweedie", "logitraw"])
def test_each_tree_model_the_engine_does_not_read_says_why(model, target, note):
    X, y, labels = _table(False)
    targets = {"y": y, "labels": labels, "three": np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])),
               "positive": np.exp(y / 4)}
    model.fit(X, targets[target])
    explainer = SHAP(estimator=model, sample_size=20).fit(X)
    assert isinstance(explainer._engine, _PermutationContributions)
    message = explainer.global_explain_data(None).value["message"]
    assert message == (f"SHAP values: permutation for {type(model).__name__}: 20 background rows, 1 "
                       "forward-and-reverse permutation per row. The values are a sampled estimate, exact only for "
                       f"models whose interactions are at most pairwise. {note}")


def test_models_of_several_outputs_and_infinite_values_are_refused_in_words():
    from kelvra.exceptions import KelvraError

    X, y, _ = _table(False)
    two = DecisionTreeRegressor(max_depth=3).fit(X, np.column_stack([y, -y]))
    with pytest.raises(KelvraError, match=r"^SHAP explains one output per row; this model predicts 2\.$"):
        SHAP(estimator=two, sample_size=20).fit(X)
    model = DecisionTreeRegressor(max_depth=3).fit(X, y)
    holed = X[:30].copy()
    holed[4, 2] = -np.inf
    with pytest.raises(KelvraError, match=r"^Feature X2 holds infinity\.$"):
        SHAP(estimator=model, sample_size=20).fit(holed)
    explainer = SHAP(estimator=model, sample_size=20).fit(X)
    held = np.array(explainer._sample)
    with pytest.raises(KelvraError, match=r"^Feature X0 holds infinity\.$"):
        explainer.local_explain_data([np.inf, 1.0, 0.5, 0.5, 0.5])
    # Nothing held is lost; a missing value still goes where the model sends it.
    np.testing.assert_array_equal(explainer._sample, held)
    assert np.isfinite(explainer.local_explain_data([np.nan, 1.0, 0.5, 0.5, 0.5]).value["prediction"])


@settings(deadline=None, derandomize=True, max_examples=12)
@given(trees=st.integers(20, 400), depth=st.integers(1, 6), scale=st.sampled_from([1e-3, 1.0, 1e3, 1e6]),
       offset=st.sampled_from([0.0, 1.0, -1e4]), seed=st.integers(0, 2 ** 16))
def test_generated_xgboost_models_read_right_never_fall_back(trees, depth, scale, offset, seed):
    # Targets of any size and offset, many trees or few: xgboost's single-precision sum of its leaves
    # rounds by up to a unit per tree of their magnitude, which the check forgives, while the engine's values
    # must equal the double-precision sum of the leaves the model routes each row to.
    gen = np.random.default_rng(seed)
    X = np.column_stack([gen.integers(0, 6, (120, 2)), gen.normal(size=(120, 2))]).astype(float)
    y = scale * (X[:, 0] * X[:, 2] + np.sin(X[:, 3]) + gen.normal(size=120)) + offset * scale
    model = xgboost.XGBRegressor(n_estimators=trees, max_depth=depth, n_jobs=1, random_state=0).fit(X, y)
    explainer = SHAP(estimator=model, sample_size=30).fit(X)
    assert isinstance(explainer._engine, TreeContributions)
    values = explainer.global_explain_data(None).value["shap_values"]
    sums = _leaf_sums(model)(np.asarray(values.data))
    np.testing.assert_allclose(values.values.sum(axis=1), sums - sums.mean(), rtol=0,
                               atol=1e-12 * scale * (trees + abs(offset)))
