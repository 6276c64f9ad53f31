"""Every built-in family used on its own: feature names and column counts at predict."""

import warnings

import numpy as np
import pandas as pd
import pytest

from kelvra.models import (EBMClassifier, EBMRegressor, FIGSClassifier, FIGSRegressor, GAMClassifier, GAMRegressor,
                           GLMClassifier, GLMRegressor, ReluDNNClassifier, ReluDNNRegressor, TreeClassifier,
                           TreeRegressor, XGB1Classifier, XGB1Regressor, XGB2Classifier, XGB2Regressor)

# Small settings, so that a fit of each family takes a moment.
FAMILIES = {
    "glm": (GLMRegressor, GLMClassifier, {}),
    "gam": (GAMRegressor, GAMClassifier, {"n_splines": 5, "max_iter": 20}),
    "xgb1": (XGB1Regressor, XGB1Classifier, {"n_estimators": 20}),
    "xgb2": (XGB2Regressor, XGB2Classifier, {"n_estimators": 20}),
    "tree": (TreeRegressor, TreeClassifier, {}),
    "figs": (FIGSRegressor, FIGSClassifier, {"max_iter": 5}),
    "reludnn": (ReluDNNRegressor, ReluDNNClassifier, {"hidden_layer_sizes": (4,), "max_epochs": 20}),
    "ebm": (EBMRegressor, EBMClassifier, {"outer_bags": 1, "max_rounds": 20, "interactions": 0}),
}
CASES = [(family, task) for family in FAMILIES for task in ("regression", "classification")]
IDS = [f"{family}-{task}" for family, task in CASES]


def make(family, task, **params):
    regressor, classifier, small = FAMILIES[family]
    return (regressor if task == "regression" else classifier)(**{**small, **params})


@pytest.fixture(scope="module")
def table():
    gen = np.random.default_rng(7)
    X = pd.DataFrame(gen.normal(size=(150, 3)), columns=["a", "b", "c"])
    # Columns of very different weight, so a column read in another's place changes the answer.
    value = 6 * X["a"] + 2 * X["b"] - 3 * X["c"]
    return X, {"regression": value + gen.normal(scale=0.2, size=150), "classification": (value > 0).astype(int)}


def _prediction_methods(model, task):
    if task == "regression":
        return [model.predict]
    # A decision tree has no decision function.
    return [getattr(model, name) for name in ("predict", "predict_proba", "decision_function") if hasattr(model, name)]


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("family, task", CASES, ids=IDS)
def test_predict_follows_the_feature_names_and_column_count_of_fit(table, family, task):
    X, targets = table
    model = make(family, task).fit(X, targets[task])
    assert list(model.feature_names_in_) == ["a", "b", "c"]
    z = np.ones((len(X), 1))
    for method in _prediction_methods(model, task):
        with pytest.raises(ValueError, match="feature names should match"):
            method(X[["c", "b", "a"]])
        with pytest.raises(ValueError, match="feature names should match"):
            method(X.rename(columns={"c": "d"}))
        # A wider table is refused whichever side the extra column is on.
        for wider in (np.c_[X.to_numpy(), z], np.c_[z, X.to_numpy()]):
            with pytest.raises(ValueError, match="number of features|features, but"):
                method(wider)
        with pytest.warns(UserWarning, match="does not have valid feature names"):
            from_array = method(X.to_numpy())
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            np.testing.assert_array_equal(method(X), from_array)

    unnamed = make(family, task).fit(X.to_numpy(), targets[task])
    assert not hasattr(unnamed, "feature_names_in_")
    with pytest.warns(UserWarning, match="has feature names, but"):
        unnamed.predict(X)


# (family, task or None for both, settings, what the refusal names). A size
# refusal comes before anything is allocated, so these cases run at once.
NEEDS_MEMORY = "would need about"
REFUSED_SETTINGS = [
    ("glm", None, {"l1_regularization": np.nan}, "'l1_regularization' parameter"),
    ("glm", None, {"l2_regularization": -1}, "'l2_regularization' parameter"),
    ("glm", None, {"l1_regularization": np.inf, "l2_regularization": 1.0}, "'l1_regularization' parameter"),
    ("glm", "classification", {"C": -1}, "'C' parameter"),
    ("glm", "classification", {"penalty": "abc"}, "'penalty' parameter"),
    ("glm", "classification", {"solver": [1, 2]}, "'solver' parameter"),
    ("gam", None, {"n_splines": 10**9}, NEEDS_MEMORY),
    ("gam", None, {"lam": np.nan}, "'lam' parameter"),
    ("gam", None, {"max_iter": 0}, "'max_iter' parameter"),
    ("xgb1", None, {"eta": np.nan}, "'eta' parameter"),
    ("xgb1", None, {"reg_alpha": np.inf}, "'reg_alpha' parameter"),
    ("xgb1", None, {"n_estimators": 10**9}, NEEDS_MEMORY),
    ("xgb2", None, {"eta": 1e9}, "'eta' parameter"),
    ("xgb2", None, {"reg_lambda": np.nan}, "'reg_lambda' parameter"),
    ("xgb2", None, {"n_estimators": -1}, "'n_estimators' parameter"),
    ("xgb2", None, {"n_estimators": 10**9}, NEEDS_MEMORY),
    ("xgb2", None, {"tree_method": "abc"}, "'tree_method' parameter"),
    ("tree", None, {"max_depth": np.nan}, "'max_depth' parameter"),
    ("tree", None, {"ccp_alpha": -1}, "'ccp_alpha' parameter"),
    ("figs", None, {"max_iter": np.nan}, "'max_iter' parameter"),
    ("reludnn", None, {"hidden_layer_sizes": (10**9,)}, NEEDS_MEMORY),
    ("reludnn", None, {"hidden_layer_sizes": (4, 0)}, "'hidden_layer_sizes' parameter"),
    ("reludnn", None, {"learning_rate": np.inf}, "'learning_rate' parameter"),
    ("reludnn", None, {"batch_size": -1}, "'batch_size' parameter"),
    ("ebm", None, {"outer_bags": 10**9}, NEEDS_MEMORY),
    ("ebm", None, {"max_rounds": -1}, "'max_rounds' parameter"),
    ("ebm", None, {"early_stopping_tolerance": np.nan}, "'early_stopping_tolerance' parameter"),
]
SETTING_CASES = [(family, task, settings, named) for family, only, settings, named in REFUSED_SETTINGS
                 for task in ("regression", "classification") if only in (None, task)]


@pytest.mark.parametrize("family, task, settings, named", SETTING_CASES,
                         ids=[f"{c[0]}-{c[1]}-{'-'.join(map(str, c[2]))}" for c in SETTING_CASES])
def test_settings_that_cannot_work_are_refused_at_fit(table, family, task, settings, named):
    X, targets = table
    model = make(family, task, **settings)  # stored unchecked
    with pytest.raises(ValueError, match=named) as refused:
        model.fit(X, targets[task])
    message = str(refused.value)
    if named == NEEDS_MEMORY:
        # How much it would need against what the machine has, and which setting asks for it.
        assert "GB of memory; this machine has" in message and next(iter(settings)) in message
    else:
        assert "range" in message or "among" in message or "whole numbers" in message, message
