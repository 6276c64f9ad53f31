"""Model registries, model names and the interpretable-model list."""

import pytest
from sklearn.linear_model import LinearRegression

from kelvra.config import model_name_items, model_param_items
from kelvra.exceptions import KelvraError
from kelvra.models import (INTERPRET_MODEL_LIST, KVCLASSIFIER, KVREGRESSOR, GAMClassifier, GAMRegressor,
                           GLMClassifier, GLMRegressor, get_model_name)
from kelvra.models.gam import GAMBase
from kelvra.models.glm import KvElasticNet, KvLasso, KvLinearRegression, KvLogisticRegression, KvRidge
from kelvra.models.registry import ModelRegistry
from kelvra.models.wrapper.general import ClassifierWrapper, RegressorWrapper

UNAVAILABLE = {"gaminet": "GAMI-Net"}


def defaults(key):
    return {name: entry[3] for name, entry in model_param_items[key].items()}


@pytest.mark.parametrize("registry, expected", [
    (KVREGRESSOR, {"glm": GLMRegressor, "gam": GAMRegressor}),
    (KVCLASSIFIER, {"glm": GLMClassifier, "gam": GAMClassifier}),
])
def test_registries_hold_the_models_that_exist(registry, expected):
    for key, estimator_class in expected.items():
        assert registry[key] is estimator_class and key in registry
    # Every registered model is built from its configuration defaults, keywords only.
    for key in registry:
        model = registry[key](**defaults(key))
        assert get_model_name(model) == key
    assert list(registry)[:2] == ["glm", "gam"]


@pytest.mark.parametrize("key, display", list(UNAVAILABLE.items()))
def test_models_without_a_class_are_reported_as_not_available(key, display):
    for registry in (KVREGRESSOR, KVCLASSIFIER):
        assert key not in registry and registry.get(key) is None
        with pytest.raises(KelvraError) as caught:
            registry[key]
        assert str(caught.value) == f"{display} is not available."
    with pytest.raises(KeyError):
        KVREGRESSOR["no such model"]


def test_a_new_family_is_one_entry_per_registry():
    class NewBase:
        pass

    class NewRegressor(NewBase):
        pass

    class NewClassifier(NewBase):
        pass

    from kelvra.models.registry import model_name

    regressors = ModelRegistry({"glm": GLMRegressor, "xgb2": NewRegressor})
    classifiers = ModelRegistry({"glm": GLMClassifier, "xgb2": NewClassifier})
    assert list(regressors) == ["glm", "xgb2"]
    NewBase.__module__ = NewRegressor.__module__ = NewClassifier.__module__ = "kelvra.models.new"
    base = NewBase()
    assert model_name(base, (regressors, classifiers), {}) == "xgb2"  # through the common base
    assert model_name(NewClassifier(), (regressors, classifiers), {}) == "xgb2"


@pytest.mark.parametrize("estimator, name", [
    (GLMRegressor(), "glm"),
    (KvLinearRegression(), "glm"),
    (KvLasso(), "glm"),
    (KvRidge(), "glm"),
    (KvElasticNet(), "glm"),
    (KvLogisticRegression(), "glm"),
    (GLMClassifier(), "glm"),
    (GAMRegressor(), "gam"),
    (GAMClassifier(), "gam"),
    (RegressorWrapper(), "arbitrary"),
    (ClassifierWrapper(), "arbitrary"),
    (LinearRegression(), "arbitrary"),
])
def test_get_model_name(estimator, name):
    assert get_model_name(estimator) == name


def test_gam_subclasses_are_gam_and_the_interpretable_list():
    class MyGAM(GAMBase):
        pass

    assert get_model_name(MyGAM()) == "gam"
    assert INTERPRET_MODEL_LIST == ["glm", "gam", "xgb1", "xgb2", "ebm", "gaminet", "reludnn"]
    assert set(INTERPRET_MODEL_LIST) <= set(model_name_items)
