"""The scikit-learn protocol across the families: kinds, cloning, pickling, search, scorers, threads."""

import pickle
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.metrics import get_scorer
from sklearn.model_selection import GridSearchCV

from kelvra.models import GAMClassifier, GAMRegressor, GLMClassifier, GLMRegressor
from kelvra.models.glm import KvElasticNet, KvLasso, KvLinearRegression, KvRidge
from kelvra.models.wrapper.general import ClassifierWrapper, RegressorWrapper

FAST = dict(n_splines=6)


def reg_models(data):
    named = dict(feature_names=data.names, feature_types=data.types)
    return [GLMRegressor(**named), GLMRegressor(**named, l1_regularization=0.01),
            GLMRegressor(**named, l2_regularization=0.1), GLMRegressor(**named, l1_regularization=0.01,
                                                                       l2_regularization=0.1),
            GAMRegressor(**named, **FAST)]


def cls_models(data):
    named = dict(feature_names=data.names, feature_types=data.types)
    return [GLMClassifier(**named), GLMClassifier(**named, l2_regularization=0.5), GAMClassifier(**named, **FAST)]


@pytest.mark.parametrize("make, kind_before, kind_after", [
    (GLMRegressor, "regressor", "regressor"),
    (lambda: GLMRegressor(l1_regularization=0.1), "regressor", "regressor"),
    (KvLinearRegression, "regressor", "regressor"),
    (lambda: KvLasso(l1_regularization=0.1), "regressor", "regressor"),
    (KvRidge, "regressor", "regressor"),
    (lambda: KvElasticNet(l1_regularization=0.1, l2_regularization=0.1), "regressor", "regressor"),
    (GLMClassifier, "classifier", "classifier"),
    (lambda: GAMRegressor(**FAST), None, "regressor"),
    (lambda: GAMClassifier(**FAST), None, "classifier"),
])
def test_estimator_kind_before_and_after_fit(make, kind_before, kind_after, reg_data, cls_data):
    model = make()
    assert (is_regressor(model), is_classifier(model)) == (kind_before == "regressor",
                                                          kind_before == "classifier")
    data = cls_data if kind_after == "classifier" else reg_data
    model.fit(data.X[:, :3], data.y)
    assert (is_regressor(model), is_classifier(model)) == (kind_after == "regressor", kind_after == "classifier")
    assert model._estimator_type == kind_after


def test_wrapper_kinds():
    assert is_regressor(RegressorWrapper()) and not is_classifier(RegressorWrapper())
    assert is_classifier(ClassifierWrapper()) and not is_regressor(ClassifierWrapper())


def test_clone_and_pickle_keep_predictions(reg_data, cls_data):
    for models, data, method in ((reg_models(reg_data), reg_data, "predict"),
                                 (cls_models(cls_data), cls_data, "predict_proba")):
        for model in models:
            copy = clone(model)
            assert copy.get_params() == model.get_params() and copy is not model
            model.fit(data.X, data.y)
            restored = pickle.loads(pickle.dumps(model))
            np.testing.assert_array_equal(getattr(restored, method)(data.X), getattr(model, method)(data.X))
            assert not clone(model).__sklearn_is_fitted__()


def test_grid_search_over_the_strengths_keeps_the_facade_settings(reg_data):
    base = GLMRegressor(feature_names=reg_data.names, feature_types=reg_data.types, fit_intercept=False)
    search = GridSearchCV(base, {"l1_regularization": [0.01, 0.1], "l2_regularization": [0, 0.1]}, cv=3)
    search.fit(reg_data.X, reg_data.y)
    best = search.best_estimator_
    assert best.feature_names == reg_data.names and best.fit_intercept is False
    assert best.effects_["1D"]["code"]["type"] == "categorical"
    assert np.array_equal(best.intercept_, [0.0])


def test_grid_search_over_gam_and_glm_classifiers(cls_data):
    named = dict(feature_names=cls_data.names, feature_types=cls_data.types)
    for model, grid in ((GAMClassifier(**named, **FAST), {"lam": [0.3, 3.0]}),
                        (GLMClassifier(**named), {"l2_regularization": [0.1, 1.0]})):
        search = GridSearchCV(model, grid, cv=3, scoring="roc_auc").fit(cls_data.X, cls_data.y)
        assert search.best_score_ > 0.7
        assert set(search.predict(cls_data.X)) <= {"no", "yes"}


def test_scorers_accept_every_family(reg_data, cls_data):
    auc, mse = get_scorer("roc_auc"), get_scorer("neg_mean_squared_error")
    for model in cls_models(cls_data):
        model.fit(cls_data.X, cls_data.y)
        assert auc(model, cls_data.X, cls_data.y) > 0.7
    for model in reg_models(reg_data):
        model.fit(reg_data.X, reg_data.y)
        assert mse(model, reg_data.X, reg_data.y) < 0
    fitted = GLMClassifier().fit(cls_data.X, cls_data.y)
    wrapper = ClassifierWrapper(predict_func=fitted.predict, predict_proba_func=fitted.predict_proba,
                                classes_=fitted.classes_)
    assert auc(wrapper, cls_data.X, cls_data.y) == pytest.approx(auc(fitted, cls_data.X, cls_data.y))
    reg = GLMRegressor().fit(reg_data.X, reg_data.y)
    assert mse(RegressorWrapper(predict_func=reg.predict), reg_data.X, reg_data.y) < 0


def test_prediction_from_several_threads(reg_data, cls_data):
    glm = GLMRegressor(feature_names=reg_data.names, feature_types=reg_data.types).fit(reg_data.X, reg_data.y)
    gam = GAMClassifier(feature_names=cls_data.names, feature_types=cls_data.types, **FAST).fit(cls_data.X,
                                                                                              cls_data.y)
    wrapper = RegressorWrapper(predict_func=glm.predict)
    jobs = [(glm.predict, reg_data.X), (gam.predict_proba, cls_data.X), (wrapper.predict, reg_data.X)]
    serial = [method(X) for method, X in jobs]
    with ThreadPoolExecutor(max_workers=4) as pool:
        futures = [pool.submit(method, X) for _ in range(8) for method, X in jobs]
        results = [future.result() for future in futures]
    for i, result in enumerate(results):
        np.testing.assert_array_equal(result, serial[i % len(jobs)])


def test_binary_only_is_said_through_the_tags(cls_data):
    from sklearn.utils import get_tags

    fitted_gam = GAMClassifier(**FAST).fit(cls_data.X, cls_data.y)
    for model in (GLMClassifier(), fitted_gam, ClassifierWrapper()):
        assert get_tags(model).classifier_tags.multi_class is False
    assert get_tags(GLMRegressor()).target_tags.multi_output is False
