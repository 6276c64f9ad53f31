"""Generalized linear models: facades, engines, translation, fitting and prediction."""

import inspect
import tracemalloc
import warnings

import numpy as np
import pytest
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.linear_model import LogisticRegression

from kelvra.models import glm
from kelvra.models.glm import (GLMClassifier, GLMRegressor, KvElasticNet, KvLasso, KvLinearRegression,
                               KvLogisticRegression, KvRidge)
from kelvra.models.interpreter import GLMInterpreter

def small_xy(seed=0, n=40, labels=None):
    gen = np.random.default_rng(seed)
    X = np.column_stack([gen.normal(size=n), gen.choice([5.0, 1.0, 2.0], size=n), gen.normal(size=n)])
    y = 2 * X[:, 0] + (X[:, 1] == 2) - X[:, 2] + gen.normal(scale=0.3, size=n)
    if labels is not None:
        y = np.where(y > np.median(y), labels[1], labels[0])
    return X, y


ABC = dict(feature_names=["a", "b", "c"], feature_types=["numerical", "categorical", "numerical"])


# ----------------------------------------------------------------- facades

def test_regressor_facade_defaults_and_parameters():
    model = GLMRegressor()
    assert model.get_params() == dict(feature_names=None, feature_types=None, l1_regularization=0,
                                      l2_regularization=0, fit_intercept=True, random_state=0)
    engine = model.__model__
    assert type(engine) is KvLinearRegression
    assert engine.get_params()["fit_intercept"] is True and "random_state" not in engine.get_params()


@pytest.mark.parametrize("l1, l2, engine_class", [
    (0, 0, KvLinearRegression),
    (0.0, 0.0, KvLinearRegression),
    (False, 0, KvLinearRegression),
    (0.1, 0, KvLasso),
    (-1, 0, KvLasso),          # negative strengths are not the facade's business
    (None, 0, KvLasso),        # None is not equal to 0
    (float("nan"), 0, KvLasso),
    (0, 0.5, KvRidge),
    (0.1, 0.5, KvElasticNet),
])
def test_engine_rule(l1, l2, engine_class):
    model = GLMRegressor(l1_regularization=l1, l2_regularization=l2, random_state=7)
    assert type(model.__model__) is engine_class
    if engine_class is not KvLinearRegression:
        assert model.__model__.random_state == 7


def test_set_params_rebuilds_the_engine_with_every_facade_setting():
    model = GLMRegressor(feature_names=["a", "b"], fit_intercept=False, random_state=3)
    engine = model.set_params(l1_regularization=0.3)
    assert type(engine) is KvLasso and engine is model.__model__
    # A grid search over the strengths must keep names, intercept setting and seed.
    assert engine.feature_names == ["a", "b"]
    assert engine.fit_intercept is False and engine.random_state == 3
    assert model.get_params()["l1_regularization"] == 0.3
    # Both strengths in one call: the engine built last holds both.
    engine = model.set_params(l1_regularization=0.2, l2_regularization=0.4)
    assert type(engine) is KvElasticNet
    assert (engine.l1_regularization, engine.l2_regularization) == (0.2, 0.4)
    # A value named in the same call reaches the engine through its set_params.
    assert model.set_params(l1_regularization=0.3, fit_intercept=True).fit_intercept is True


def test_set_params_without_strength_keeps_the_fitted_engine(reg_data):
    model = GLMRegressor()
    engine = model.fit(reg_data.X, reg_data.y)
    assert engine is model.__model__
    assert model.set_params() is engine
    assert model.set_params(fit_intercept=False) is engine and model.__sklearn_is_fitted__()
    # A strength replaces the engine, even with an unchanged value.
    new = model.set_params(l2_regularization=0)
    assert new is not engine and not model.__sklearn_is_fitted__()


def test_set_params_random_state_and_unknown_names():
    model = GLMRegressor()
    # random_state is one of the facade's parameters, whatever its engine.
    assert model.set_params(random_state=1) is model.__model__
    assert model.random_state == 1
    with pytest.raises(ValueError, match="Invalid parameter"):
        model.set_params(bogus=1)
    assert model.bogus == 1  # set on the facade before the engine refused it
    lasso = GLMRegressor(l1_regularization=0.1)
    assert lasso.set_params(random_state=2).random_state == 2


def test_attribute_forwarding():
    model = GLMRegressor()
    assert model._estimator_type == "regressor"
    with pytest.raises(AttributeError, match="'GLMRegressor' object has no attribute 'nothing'"):
        model.nothing
    model.alpha_like = 5  # writing is not forwarded
    assert not hasattr(model.__model__, "alpha_like")
    bare = GLMRegressor.__new__(GLMRegressor)
    with pytest.raises(AttributeError):
        bare.__model__
    with pytest.raises(AttributeError):
        bare.coef_


def test_classifier_factory():
    engine = GLMClassifier(l1_regularization=0.1, C=2.0)
    assert type(engine) is KvLogisticRegression and not isinstance(engine, GLMClassifier)
    assert engine.l1_regularization == 0.1 and engine.C == 2.0
    assert engine.feature_names is None and engine.feature_types is None
    with pytest.raises(TypeError):
        GLMClassifier(None, None, 0.1)


def test_engines_report_the_facade_name():
    KvLasso()
    KvLogisticRegression()
    assert KvLasso.__name__ == "GLMRegressor" and KvLasso.__qualname__ == "KvLasso"
    assert KvLogisticRegression.__name__ == "GLMClassifier"
    assert repr(KvRidge(l2_regularization=1)).startswith("GLMRegressor(")


@pytest.mark.parametrize("engine_class, expected", [
    (KvLinearRegression, ["feature_names", "feature_types", "l1_regularization", "l2_regularization",
                          "fit_intercept", "copy_X", "n_jobs", "positive"]),
    (KvRidge, ["feature_names", "feature_types", "l1_regularization", "l2_regularization", "alpha",
               "fit_intercept", "copy_X", "max_iter", "tol", "solver", "positive", "random_state"]),
    (KvLogisticRegression, ["feature_names", "feature_types", "l1_regularization", "l2_regularization",
                            "penalty", "dual", "tol", "C", "fit_intercept", "intercept_scaling",
                            "class_weight", "random_state", "solver", "max_iter", "multi_class", "verbose",
                            "warm_start", "n_jobs", "l1_ratio"]),
])
def test_engine_signatures(engine_class, expected):
    assert list(inspect.signature(engine_class).parameters) == expected
    engine = engine_class()
    assert list(engine.get_params()) == sorted(expected)
    assert KvRidge().tol == 0.001 and KvLasso().tol == 0.0001


# ------------------------------------------------------------- translation

@pytest.mark.parametrize("l1, l2, lasso, ridge, elastic", [
    (0.5, 0, 0.5, 0, (0.5, 1.0)),
    (0, 2, 0, 2, (2, 0.0)),
    (1, 3, 1, 3, (4, 0.25)),
])
def test_regression_translation(l1, l2, lasso, ridge, elastic):
    assert KvLasso(l1_regularization=l1, l2_regularization=l2).set_params(l1_regularization=l1).alpha == lasso
    assert KvRidge(l1_regularization=l1, l2_regularization=l2).set_params(l1_regularization=l1).alpha == ridge
    net = KvElasticNet(l1_regularization=l1, l2_regularization=l2).set_params(l2_regularization=l2)
    assert (net.alpha, net.l1_ratio) == elastic


def test_translation_details():
    lasso = KvLasso(l1_regularization=0.5)
    assert lasso.alpha == 1.0  # nothing translated before set_params or fit
    assert lasso.set_params(alpha=2, l1_regularization=0.5).alpha == 0.5
    assert lasso.set_params(l1_regularization=0.5, alpha=2).alpha == 2
    net = KvElasticNet(l1_regularization=1, l2_regularization=3).set_params(l1_regularization=1)
    assert net.alpha == 4 and isinstance(net.alpha, int)
    with pytest.raises(ZeroDivisionError):
        KvElasticNet().fit(np.zeros((3, 1)), np.zeros(3))
    assert KvLasso().set_params(anything=3).anything == 3
    with pytest.raises(ValueError):
        KvLinearRegression().set_params(anything=3)
    with pytest.raises(TypeError):
        KvLasso().set_params(1)


@pytest.mark.parametrize("l1, l2, penalty, C, l1_ratio, solver", [
    (0, 0, None, 1.0, None, "lbfgs"),
    (0.5, 0, "l1", 2.0, None, "liblinear"),
    (2, 0, "l1", 0.5, None, "liblinear"),
    (0, 0.25, "l2", 4.0, None, "lbfgs"),
    (1, 3, "elasticnet", 0.25, 0.25, "saga"),
])
def test_logistic_translation(l1, l2, penalty, C, l1_ratio, solver):
    engine = KvLogisticRegression(l1_regularization=l1, l2_regularization=l2)
    engine._reset_params()
    assert (engine.penalty, engine.C, engine.l1_ratio, engine.solver) == (penalty, C, l1_ratio, solver)


def test_logistic_translation_keeps_earlier_values():
    engine = KvLogisticRegression(l1_regularization=1, l2_regularization=3)
    engine._reset_params()
    engine.set_params(l2_regularization=0)
    assert (engine.penalty, engine.C, engine.solver, engine.l1_ratio) == ("l1", 1.0, "liblinear", 0.25)
    engine = KvLogisticRegression(l1_regularization=0.5)
    assert engine.set_params(C=5, l1_regularization=0.5).C == 2.0
    assert engine.set_params(l1_regularization=0.5, C=5).C == 5


@pytest.mark.parametrize("l1, l2, sklearn_params", [
    (0, 0, dict(C=np.inf, l1_ratio=0.0, solver="lbfgs")),
    (0.5, 0, dict(C=2.0, l1_ratio=1.0, solver="liblinear")),
    (0, 0.25, dict(C=4.0, l1_ratio=0.0, solver="lbfgs")),
    (1, 3, dict(C=0.25, l1_ratio=0.25, solver="saga", max_iter=2000)),
])
def test_logistic_translation_rows_fit_like_scikit_learn(cls_data, l1, l2, sklearn_params):
    X = np.ascontiguousarray(cls_data.X[:, :3])  # numerical columns: the processed matrix is X itself
    y01 = (cls_data.y == "yes").astype(float)
    engine = GLMClassifier(l1_regularization=l1, l2_regularization=l2, random_state=0,
                           max_iter=sklearn_params.get("max_iter", 100))
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)  # only parameters the installed version takes
        engine.fit(X, cls_data.y)
        plain = LogisticRegression(**sklearn_params, random_state=0).fit(X, y01)
    np.testing.assert_allclose(engine.coef_, plain.coef_.ravel(), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(engine.intercept_, plain.intercept_, rtol=1e-6, atol=1e-6)
    assert list(engine.classes_) == ["no", "yes"]


@pytest.mark.parametrize("text, older", [("1.1.3", True), ("1.2.0", False), ("1.10.0", False),
                                         ("1.2.0rc1", True)])
def test_version_switch(text, older):
    assert glm._sklearn_older_than_1_2(text) is older
    assert glm._is_sklearn_lt_1_2 is False


# ------------------------------------------------------------------- fitting

def test_effect_records_and_processed_layout():
    X, y = small_xy()
    engine = GLMRegressor(**ABC).fit(X, y)
    records = engine.effects_["1D"]
    assert list(records) == ["a", "b", "c"]
    b = records["b"]
    assert list(b) == ["fidx", "fidx_dummy", "categories", "feature_name_dummy", "type", "type_dummy",
                       "encoder", "coefs", "main_effect_mean"]
    assert list(records["a"]) == ["fidx", "fidx_dummy", "feature_name_dummy", "type_dummy", "type", "coefs",
                                  "main_effect_mean"]
    assert b["categories"] == [1.0, 2.0, 5.0] and b["fidx"] == (1,) and b["fidx_dummy"] == (1, 2, 3)
    assert b["feature_name_dummy"] == ["b_0", "b_1", "b_2"] and b["type_dummy"] == ["b", "b", "b"]
    assert records["c"]["fidx_dummy"] == (4,) and records["a"]["type_dummy"] == ["Numeric"]
    assert engine.coef_.shape == (5,) and engine.intercept_.shape == (1,) and engine.n_features_in_ == 3

    D = engine._get_processed_data(X)
    assert np.array_equal(D[:, 1], np.zeros(len(X)))
    assert np.array_equal(D[:, 2], (X[:, 1] == 2).astype(float))
    assert np.array_equal(D[:, 3], (X[:, 1] == 5).astype(float))
    assert np.array_equal(D, engine._get_processed_data(X))  # processing never refits an encoder

    np.testing.assert_allclose(records["a"]["main_effect_mean"], engine.coef_[0] * X[:, 0].mean())
    shares = [np.mean(X[:, 1] == v) for v in (1, 2, 5)]
    np.testing.assert_allclose(b["main_effect_mean"], engine.coef_[2] * shares[1] + engine.coef_[3] * shares[2])
    np.testing.assert_array_equal(b["coefs"], engine.coef_[[1, 2, 3]])


def test_defaults_without_names_and_types():
    X, y = small_xy()
    engine = GLMRegressor().fit(X, y)
    assert engine.feature_names_ == ["X0", "X1", "X2"]
    assert engine.feature_types_ == ["numerical"] * 3
    assert np.array_equal(engine._get_processed_data(X), X)
    assert engine.effects_["1D"]["X2"]["fidx_dummy"] == (2,)


def test_single_category_unknown_type_and_refit_with_other_types():
    X, y = small_xy()
    X = np.column_stack([X, np.full(len(X), 4.0)])
    engine = GLMRegressor(feature_types=["numerical", "categorical", "Numeric", "categorical"]).fit(X, y)
    records = engine.effects_["1D"]
    assert records["X3"]["coefs"].shape == (1,) and records["X3"]["categories"] == [4.0]
    assert records["X2"]["type"] == "Numeric" and "encoder" not in records["X2"]
    engine.set_params(feature_types=None)
    engine.fit(X, y)
    assert "encoder" not in engine.effects_["1D"]["X1"] and "categories" not in engine.effects_["1D"]["X1"]


def test_integral_float_and_integer_codes_encode_alike():
    X, y = small_xy()
    engine = GLMRegressor(**ABC).fit(X, y)
    X_int = X.copy()
    X_int[:, 1] = X_int[:, 1].astype(int)
    np.testing.assert_array_equal(engine.predict(X), engine.predict(X_int))


def test_fit_without_intercept_flattens_the_intercept():
    X, y = small_xy()
    for kwargs in ({}, dict(l1_regularization=0.01), dict(l2_regularization=0.1),
                   dict(l1_regularization=0.01, l2_regularization=0.1)):
        engine = GLMRegressor(fit_intercept=False, **ABC, **kwargs).fit(X, y)
        assert np.array_equal(engine.intercept_, [0.0])
        np.testing.assert_allclose(engine.predict(X), engine._get_processed_data(X) @ engine.coef_)


def test_classifier_keeps_input_columns_and_labels(cls_data):
    engine = GLMClassifier(feature_names=cls_data.names, feature_types=cls_data.types).fit(cls_data.X, cls_data.y)
    assert engine.n_features_in_ == 4 and engine.coef_.shape == (6,)
    assert list(engine.classes_) == ["no", "yes"]
    assert set(engine.predict(cls_data.X)) <= {"no", "yes"}
    assert engine.score(cls_data.X, cls_data.y) > 0.7


def test_classifier_class_weight_names_labels(cls_data):
    balanced = GLMClassifier(class_weight={"no": 1.0, "yes": 1.0}).fit(cls_data.X, cls_data.y)
    plain = GLMClassifier().fit(cls_data.X, cls_data.y)
    np.testing.assert_allclose(balanced.coef_, plain.coef_)
    heavy = GLMClassifier(class_weight={"no": 1.0, "yes": 10.0}).fit(cls_data.X, cls_data.y)
    assert heavy.predict_proba(cls_data.X)[:, 1].mean() > plain.predict_proba(cls_data.X)[:, 1].mean()


@pytest.mark.parametrize("kwargs, message", [
    (dict(feature_names=["a", "b"]), "feature_names has 2 entries, but X has 3 columns."),
    (dict(feature_types=["numerical"] * 4), "feature_types has 4 entries, but X has 3 columns."),
    (dict(feature_names=["a", "b", "a"]), "Duplicate feature name: a."),
])
def test_names_and_types_must_match_the_columns(kwargs, message):
    X, y = small_xy()
    with pytest.raises(ValueError, match=message):
        GLMRegressor(**kwargs).fit(X, y)


def test_non_integral_codes_are_refused():
    X, y = small_xy()
    X[0, 1] = 1.7
    with pytest.raises(ValueError, match="Categorical feature b holds codes that are not whole numbers."):
        GLMRegressor(**ABC).fit(X, y)


@pytest.mark.parametrize("make_bad", [
    lambda X, y: (X[:, :2], y),                                   # names no longer fit the columns
    lambda X, y: (np.where(np.arange(X.shape[1]) == 1, 1.5, X), y),  # non-integral codes
    lambda X, y: (X, np.where(np.arange(len(y)) == 0, np.nan, y)),   # non-finite target
    lambda X, y: (X.tolist()[:1], y[:1]),                          # one sample
])
def test_a_failed_refit_leaves_the_fitted_model_as_it_was(make_bad):
    X, y = small_xy()
    model = GLMRegressor(**ABC)
    engine = model.fit(X, y)
    before = engine.predict(X)
    state = {key: engine.__dict__[key] for key in ("coef_", "intercept_", "effects_", "feature_names_",
                                                   "n_features_in_")}
    with pytest.raises(ValueError):
        engine.fit(*make_bad(X, y))
    np.testing.assert_array_equal(engine.predict(X), before)
    for key, value in state.items():
        assert engine.__dict__[key] is value
    assert engine.__sklearn_is_fitted__()


def test_fitted_state_and_validation_state():
    engine = GLMRegressor(**ABC).__model__
    assert engine.__sklearn_is_fitted__() is False
    X, y = small_xy(labels=("no", "yes"))
    clf = GLMClassifier(**ABC).fit(X, y)
    y3 = np.array(["a", "b", "c"] * (len(y) // 3) + ["a"] * (len(y) % 3))
    with pytest.raises(ValueError, match="multi-classification not supported"):
        clf.fit(X, y3)
    # What validation writes before its class check stays (documented); the model still predicts.
    assert list(clf.classes_) == ["a", "b", "c"] and clf.__sklearn_is_fitted__()
    with pytest.raises(ValueError, match="Classifier can't train when only one class is present."):
        GLMClassifier().fit(X, np.full(len(y), "no"))


# ----------------------------------------------------------------- prediction

def test_partial_dependence_sums_to_the_raw_output(reg_data, cls_data):
    engine = GLMRegressor(feature_names=reg_data.names, feature_types=reg_data.types,
                          l2_regularization=0.1).fit(reg_data.X, reg_data.y)
    total = sum(engine.partial_dependence((j,), reg_data.X) for j in range(6)) + engine.intercept_
    np.testing.assert_allclose(total, engine.predict(reg_data.X), rtol=0, atol=1e-8)
    np.testing.assert_allclose(engine.partial_dependence((0,), reg_data.X),
                               reg_data.X[:, 0] * engine.effects_["1D"]["x0"]["coefs"][0])
    code_pd = engine.partial_dependence([5, 99], reg_data.X)  # further elements are ignored
    coefs = engine.effects_["1D"]["code"]["coefs"]
    for value, coef in zip((1, 2, 5), (0.0, coefs[1], coefs[2])):
        np.testing.assert_allclose(code_pd[reg_data.X[:, 5] == value], coef)

    clf = GLMClassifier(feature_names=cls_data.names, feature_types=cls_data.types).fit(cls_data.X, cls_data.y)
    total = sum(clf.partial_dependence((j,), cls_data.X) for j in range(4)) + clf.intercept_
    np.testing.assert_allclose(total, clf.decision_function(cls_data.X), rtol=0, atol=1e-8)


def test_classifier_probabilities_follow_its_own_decision_function(cls_data):
    clf = GLMClassifier(feature_names=cls_data.names, feature_types=cls_data.types).fit(cls_data.X, cls_data.y)
    d = clf.decision_function(cls_data.X)
    proba = clf.predict_proba(cls_data.X)
    np.testing.assert_allclose(proba[:, 1], np.clip(1 / (1 + np.exp(-d)), 1e-7, 1 - 1e-7))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert np.array_equal(clf.predict(cls_data.X), np.where(proba[:, 1] > 0.5, "yes", "no"))


def test_classifier_clipping_and_ties():
    X, y = small_xy(labels=("no", "yes"))
    clf = GLMClassifier(feature_types=["numerical"] * 3).fit(X, y)
    clf.coef_ = np.zeros(3)
    clf.intercept_ = np.array([0.0])
    assert np.allclose(clf.predict_proba(X[:1]), [[0.5, 0.5]]) and clf.predict(X[:1])[0] == "no"
    clf.intercept_ = np.array([30.0])
    assert np.array_equal(clf.predict_proba(X[:1]), [[1e-07, 1 - 1e-07]])


def test_prediction_before_fit():
    X, _ = small_xy()
    with pytest.raises(ValueError, match="^The model is not fitted.$"):
        GLMRegressor().predict(X)
    clf = GLMClassifier()
    with pytest.raises(ValueError, match="^The Model Has Not Being fitted.$"):
        clf.decision_function(X)
    with pytest.raises(ValueError, match="^The Model Has Not Being fitted.$"):
        KvLasso().partial_dependence((0,), X)
    for method in (clf.predict_proba, clf.predict):
        with pytest.raises(NotFittedError):
            method(X)


def test_prediction_input():
    X, y = small_xy()
    engine = GLMRegressor(**ABC).fit(X, y)
    # Another column count is refused on either side, as the other families refuse it.
    for other in (np.column_stack([X, np.ones(len(X))]), np.column_stack([np.ones(len(X)), X]), X[:, :2]):
        with pytest.raises(ValueError, match="different from the number of features in fit"):
            engine.predict(other)
    for column in (0, 1):
        missing = X.copy()
        missing[0, column] = np.nan
        with pytest.raises(ValueError, match="NaN or infinity"):
            engine.predict(missing)
    with pytest.raises(IndexError):
        engine.partial_dependence((3,), X)


@pytest.mark.parametrize("classifier", [False, True])
def test_unseen_categories_read_as_the_reference_level(classifier):
    X, y = small_xy(labels=["no", "yes"] if classifier else None)
    engine = (GLMClassifier if classifier else GLMRegressor)(**ABC).fit(X, y)
    score = engine.decision_function if classifier else engine.predict
    unseen, reference = X[:6].copy(), X[:6].copy()
    unseen[:3, 1] = [7, 0, 7]  # 0 lies below and 7 above the training codes 1, 2, 5
    reference[:3, 1] = 1
    np.testing.assert_allclose(score(unseen), score(reference))
    np.testing.assert_allclose(engine.partial_dependence((1,), unseen)[:3], 0.0)
    assert engine.unseen_categories(unseen) == {"b": [0.0, 7.0]}
    assert engine.unseen_categories(X) == {}
    # Fractional codes are no category at all: still refused.
    unseen[4, 1] = 2.5
    with pytest.raises(ValueError, match="not whole numbers"):
        score(unseen)


@pytest.mark.parametrize("classifier", [False, True])
def test_predictions_of_many_rows_equal_the_design_product_without_building_it(classifier):
    gen = np.random.default_rng(7)
    n = 100_000
    X = np.column_stack([gen.normal(size=n), gen.integers(0, 40, size=n), gen.normal(size=n)]).astype(float)
    y = X[:, 0] + (X[:, 1] % 3) + gen.normal(size=n)
    if classifier:
        y = (y > np.median(y)).astype(int)
    engine = (GLMClassifier if classifier else GLMRegressor)(**ABC).fit(X[:5000], y[:5000])
    X[:10, 1] = 99  # unseen: the reference level
    expected = engine._get_processed_data(X) @ engine.coef_ + engine.intercept_
    score = engine.decision_function if classifier else engine.predict
    tracemalloc.start()
    try:
        values = score(X)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    np.testing.assert_allclose(values, expected, rtol=1e-12, atol=1e-12)
    # The 42-column design matrix alone would take 42 values a row; the result takes one.
    assert peak < 4 * 8 * n


def test_parse_model_hands_the_engine_to_a_new_interpreter():
    X, y = small_xy()
    model = GLMRegressor(**ABC)
    model.fit(X, y)
    first, second = model.parse_model(), model.parse_model()
    assert isinstance(first, GLMInterpreter) and first is not second
    assert first.estimator is model.__model__


def test_a_fit_that_stops_at_its_iteration_limit_says_so_in_a_note(cls_data, reg_data):
    """The solver's convergence warning does not escape; the model keeps it as a note."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        stopped = KvLogisticRegression(max_iter=1).fit(cls_data.X, cls_data.y)
        lasso = KvLasso(alpha=0.01, max_iter=1, tol=0).fit(reg_data.X, reg_data.y)
    for model in (stopped, lasso):
        assert model.training_note_ == ("The solver stopped at its iteration limit (max_iter=1) before it converged: "
                                        "a larger max_iter, a larger tol or stronger regularisation may let it "
                                        "converge.")
    assert KvLogisticRegression().fit(cls_data.X, cls_data.y).training_note_ is None


def test_fits_in_two_threads_keep_their_own_convergence_warnings(cls_data, monkeypatch):
    # Two fits overlapping so: the first enters its capture, the second enters its own, the first's solver
    # warns and the first leaves, then the second. Each used to swap the process's one warning state: the
    # first fit's warning went to the second's note, and the second, last out, put back the first's recorder
    # (and its filter) for the rest of the session, every later warning lost.
    import threading

    plain_fit = KvLogisticRegression._fit_linear_model
    first_inside, second_inside, first_done = threading.Event(), threading.Event(), threading.Event()
    names = {}

    def fit(model, *args):
        if names[threading.get_ident()] == "first":
            first_inside.set()
            assert second_inside.wait(30)
        else:
            second_inside.set()
            assert first_done.wait(30)
        return plain_fit(model, *args)

    monkeypatch.setattr(KvLogisticRegression, "_fit_linear_model", fit)
    filters, writer = list(warnings.filters), warnings._showwarnmsg_impl
    notes = {}

    def run(name, max_iter, after=None):
        names[threading.get_ident()] = name
        if after is not None:
            assert after.wait(30)
        notes[name] = KvLogisticRegression(max_iter=max_iter).fit(cls_data.X, cls_data.y).training_note_
        if name == "first":
            first_done.set()

    threads = [threading.Thread(target=run, args=("first", 1)),
               threading.Thread(target=run, args=("second", 100, first_inside))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert notes["second"] is None and notes["first"].startswith("The solver stopped at its iteration limit")
    assert warnings.filters == filters and warnings._showwarnmsg_impl is writer
