"""Every built-in family used on its own: feature names and column counts at predict."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import r2_score
from sklearn.utils._param_validation import InvalidParameterError

from kelvra.config.estimator_settings import model_param_items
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
    # Numbers the libraries hold in 32-bit types, or cannot factorise, or no option at all.
    ("glm", "classification", {"multi_class": "nope"}, "'multi_class' parameter"),
    ("gam", None, {"lam": 1e308}, "'lam' parameter"),
    ("gam", None, {"lam": 2**63}, "'lam' parameter"),
    ("gam", None, {"lam": [[]]}, "'lam' parameter"),
    ("gam", None, {"lam": [0.6, 0.6]}, "'lam' parameter"),
    ("gam", None, {"lam": [np.inf]}, "'lam' parameter"),
    ("xgb1", None, {"gamma": 1e308}, "'gamma' parameter"),
    ("xgb1", None, {"reg_lambda": 1e308}, "'reg_lambda' parameter"),
    ("xgb1", None, {"n_estimators": 2**63}, "'n_estimators' parameter"),
    ("xgb2", None, {"reg_alpha": 1e308}, "'reg_alpha' parameter"),
    ("xgb2", None, {"max_depth": 2**63}, "'max_depth' parameter"),
    ("xgb2", None, {"max_depth": 2**31}, "'max_depth' parameter"),
    ("xgb2", None, {"n_estimators": 2**63}, "'n_estimators' parameter"),
    ("ebm", None, {"max_rounds": 2**64}, "'max_rounds' parameter"),
    ("ebm", None, {"early_stopping_rounds": 2**31}, NEEDS_MEMORY),
    ("ebm", None, {"max_bins": 2**36}, NEEDS_MEMORY),
    # Strengths whose inverse (LogisticRegression's C) or sum would be 0 or infinite are the GLM's own.
    ("glm", None, {"l1_regularization": 10**400}, "'l1_regularization' parameter"),
    ("glm", None, {"l2_regularization": 1e308, "l1_regularization": 1e308}, "'l1_regularization' parameter"),
    ("xgb1", None, {"mono_increasing_list": np.array("a")}, "'mono_increasing_list' parameter"),
    ("xgb2", None, {"mono_decreasing_list": np.array("a")}, "'mono_decreasing_list' parameter"),
    ("reludnn", None, {"hidden_layer_sizes": np.array(4)}, "'hidden_layer_sizes' parameter"),
    ("ebm", None, {"interactions": np.array(0.5)}, "'interactions' parameter"),
    ("xgb1", None, {"refit_method": np.array([])}, "'refit_method' parameter"),
    # Whole numbers past the largest float, refused with the setting's range before a library makes them floats.
    ("tree", None, {"ccp_alpha": 10**400}, "'ccp_alpha' parameter"),
    ("glm", "classification", {"tol": 10**400}, "'tol' parameter"),
    # No solver the engine picks solves the dual problem.
    ("glm", "classification", {"dual": True}, "'dual' parameter"),
    ("ebm", None, {"early_stopping_tolerance": -10**400}, "'early_stopping_tolerance' parameter"),
    ("reludnn", None, {"learning_rate": 10**400}, "'learning_rate' parameter"),
    # xgboost reads rates and penalties as 32-bit floats: a positive number below the smallest normal one is refused.
    ("xgb1", None, {"reg_lambda": 5e-324}, r"0 or at least 1.175e-38 \(a 32-bit float\)"),
    ("xgb2", None, {"eta": 5e-324}, r"0 or at least 1.175e-38 \(a 32-bit float\)"),
    ("xgb2", "classification", {"reg_alpha": 1e-40}, r"0 or at least 1.175e-38 \(a 32-bit float\)"),
    # A strength whose inverse (C) is infinite, and shares that leave fewer than 2 rows on a side of the validation.
    ("glm", "classification", {"l1_regularization": 5e-324}, "0 or at least 1e-300"),
    ("reludnn", None, {"val_ratio": 5e-324}, r"must hold out at least 2 of the 150 rows .* \(1 held out\)"),
    ("reludnn", "classification", {"val_ratio": 0.999}, r"must hold out at least 2 .* \(150 held out\)"),
]
# A 0-d array or a text has no entry per column to match: refused by every family, in its words.
REFUSED_SETTINGS += [(family, None, {name: value}, f"'{name}' parameter") for family in FAMILIES
                     for name, value in (("feature_names", np.array("a")), ("feature_types", np.array("numerical")),
                                         ("feature_names", "abc"))]
SETTING_CASES = [(family, task, settings, named) for family, only, settings, named in REFUSED_SETTINGS
                 for task in ("regression", "classification") if only in (None, task)]


@pytest.mark.parametrize("family, task, settings, named", SETTING_CASES,
                         ids=[f"{c[0]}-{c[1]}-{'-'.join(map(str, c[2]))}" for c in SETTING_CASES])
def test_settings_that_cannot_work_are_refused_at_fit(table, family, task, settings, named):
    X, targets = table
    model = make(family, task, **settings)  # stored unchecked
    with pytest.raises(InvalidParameterError, match=named) as refused:
        model.fit(X, targets[task])
    message = str(refused.value)
    if any(isinstance(v, int) and abs(v) > 2**1024 for v in settings.values()):
        assert message.endswith("Got an integer of 401 digits instead."), message
    if named == NEEDS_MEMORY:
        # How much it would need against what the machine has, and which setting asks for it.
        assert "GB of memory; this machine has" in message and next(iter(settings)) in message
    else:
        assert "range" in message or "among" in message or "whole numbers" in message or "list of" in message, message
        # In the family's words: not those of the library it hands the setting to.
        assert f"of {type(model).__name__} must " in message, message
        assert "C" in settings or "'C'" not in message, message


@pytest.mark.parametrize("family, task", CASES, ids=IDS)
def test_names_or_types_of_another_width_than_the_columns_are_refused_alike(table, family, task):
    X, targets = table
    model = make(family, task, feature_names=["p", "q", "r"]).fit(X.to_numpy(), targets[task])
    before = model.predict(X.to_numpy())
    wider = np.c_[X.to_numpy(), X.to_numpy()[:, :1]]
    for label, values, rows in (("feature_names", ["nosuch"], X.to_numpy()),
                                ("feature_names", ["a", "b", "c", "d"], X.to_numpy()),
                                ("feature_types", ["numerical"] * 4, X.to_numpy()),
                                ("feature_names", ["p", "q", "r"], wider)):
        model.set_params(**{label: values})
        with pytest.raises(ValueError, match=rf"^{label} has {len(values)} entries, "
                                             rf"but X has {rows.shape[1]} columns\.$"):
            model.fit(rows[::2], targets[task][::2])
        model.set_params(feature_names=["p", "q", "r"], feature_types=None)
        # The earlier fit is whole.
        assert list(model.feature_names_) == ["p", "q", "r"]
        np.testing.assert_array_equal(model.predict(X.to_numpy()), before)


def test_a_bin_count_past_the_memory_is_refused_before_the_bins_are_allocated(table, monkeypatch):
    # The bins of every feature are counted: on a machine of 16 GB, 2**31 bins of 3 features cannot fit.
    X, targets = table
    monkeypatch.setattr("kelvra.models._hyper_params.machine_memory", lambda: 16 * 2**30)
    with pytest.raises(InvalidParameterError, match=r"max_bins=2147483648.*would need about 48\.\d GB"):
        make("ebm", "regression", max_bins=2**31).fit(X, targets["regression"])


@pytest.mark.parametrize("max_depth", [29, 30, 31, 2**31 - 1])
def test_a_deep_boosted_tree_on_a_small_table_fits(table, max_depth):
    # A tree has no more leaves than rows: its depth alone does not make it large.
    X, targets = table
    model = make("xgb2", "regression", max_depth=max_depth).fit(X, targets["regression"])
    assert np.isfinite(model.predict(X)).all()
    with pytest.raises(InvalidParameterError, match=NEEDS_MEMORY):
        make("xgb2", "regression", max_depth=max_depth, n_estimators=10**9).fit(X, targets["regression"])


@pytest.mark.parametrize("settings", [{"interactions": np.int64(1)}, {"interactions": np.float32(0.5)},
                                      {"early_stopping_tolerance": np.int64(0)}, {"interactions": np.array([])},
                                      {"interactions": np.array([[0, 2]])}], ids=str)
def test_numpy_numbers_are_settings_as_python_numbers_are(table, settings):
    X, targets = table
    model = make("ebm", "regression", interactions=0).set_params(**settings).fit(X, targets["regression"])
    plain = make("ebm", "regression", interactions=0).set_params(
        **{key: value.tolist() for key, value in settings.items()}).fit(X, targets["regression"])
    np.testing.assert_array_equal(model.predict(X), plain.predict(X))


# (family, settings that name features): fitted on a table of named columns
# without feature_names, every family names its features after the columns,
# and settings that name features read those names. The monotone lists go
# against the truth (b raises the target, c lowers it), so they must show.
NAMED_SETTINGS = {
    "glm": {}, "gam": {}, "tree": {}, "figs": {}, "reludnn": {},
    "xgb1": {"mono_decreasing_list": ("b",), "mono_increasing_list": "c"},
    "xgb2": {"mono_decreasing_list": ("b",), "mono_increasing_list": "c"},
    "ebm": {"interactions": [("a", "c")]},
}


def _raw_output(model, task, X):
    if task == "regression":
        return model.predict(X)
    return model.decision_function(X) if hasattr(model, "decision_function") else model.predict_proba(X)[:, 1]


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("family, task", CASES, ids=IDS)
def test_a_table_names_the_features_and_settings_name_them_alike(table, family, task):
    X, targets = table
    settings = NAMED_SETTINGS[family]
    model = make(family, task, **settings).fit(X, targets[task])
    assert list(model.feature_names_) == ["a", "b", "c"]
    for feature in set(settings.get("mono_increasing_list", ())) | set(settings.get("mono_decreasing_list", ())):
        sign = 1 if feature in settings.get("mono_increasing_list", ()) else -1
        # Every row moved along the feature's range, the rest held.
        grid = np.linspace(X[feature].min(), X[feature].max(), 25)
        rows = X.iloc[np.repeat(np.arange(0, len(X), 10), len(grid))].copy()
        rows[feature] = np.tile(grid, len(rows) // len(grid))
        steps = np.diff(_raw_output(model, task, rows).reshape(-1, len(grid)), axis=1)
        assert (sign * steps >= -1e-9).all(), feature
    if family in ("xgb2", "ebm"):
        effects = model.parse_model().estimator.effects_ if family == "xgb2" else model.effects_
        assert set(effects["1D"]) <= {"a", "b", "c"}
    if family == "ebm":
        assert list(model.effects_["2D"]) == ["a x c"]


# (family, setting naming a feature the model does not have); X0 is no name of a table's column.
UNKNOWN_NAMES = [
    ("xgb1", {"mono_increasing_list": ("nosuch",)}, "mono_increasing_list", "nosuch"),
    ("xgb2", {"mono_decreasing_list": ("X0",)}, "mono_decreasing_list", "X0"),
    ("xgb2", {"mono_increasing_list": "b", "feature_names": ["p", "q", "r"]}, "mono_increasing_list", "b"),
    ("ebm", {"interactions": [("a", "nosuch")]}, "interactions", "nosuch"),
]


@pytest.mark.parametrize("family, settings, parameter, name", UNKNOWN_NAMES,
                         ids=[f"{c[0]}-{c[2]}-{c[3]}" for c in UNKNOWN_NAMES])
def test_a_setting_naming_no_feature_is_refused_with_the_names_it_may_use(table, family, settings, parameter, name):
    X, targets = table
    model = make(family, "regression").fit(X, targets["regression"])
    before = model.predict(X)
    model.set_params(**settings)
    with pytest.raises(InvalidParameterError, match=f"'{parameter}'.*'{name}', which is not a feature") as refused:
        model.fit(X, targets["regression"])
    features = settings.get("feature_names", ["a", "b", "c"])
    assert str(refused.value).endswith(f"the features are {', '.join(features)}.")
    # The earlier fit is whole.
    np.testing.assert_array_equal(model.predict(X), before)
    assert list(model.feature_names_) == ["a", "b", "c"]


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("family", list(FAMILIES))
def test_a_target_of_large_scale_and_level_scores_as_well(table, family):
    X, targets = table
    y = targets["regression"]
    # The network at its own size: the small one scores low on any scale.
    settings = {} if family == "reludnn" else FAMILIES[family][2]
    scores = []
    for target in (y, y * 1e4 + 1e4):
        model = FAMILIES[family][0](**settings).fit(X[:100], target[:100])
        scores.append(r2_score(target[100:], model.predict(X[100:])))
        # Predictions are in the target's own units.
        assert abs(np.mean(model.predict(X[100:])) - np.mean(target[100:])) < 0.5 * np.std(target[100:])
    assert scores[1] == pytest.approx(scores[0], abs=0.01), scores


# Both bounds of every numeric editor of the parameter tables, with what a bound needs beside it
# (pygam wants more splines than the spline order). 1,000 splines a feature train for a minute.
BOUND_COMPANIONS = {("gam", "spline_order", 100): {"n_splines": 101}, ("gam", "n_splines", 1): {"spline_order": 0}}
SLOW_BOUNDS = {("gam", "n_splines", 1000)}
TABLE_BOUNDS = [(family, name, bound) for family in FAMILIES
                for name, (kind, args, *_) in model_param_items[family].items() if kind.startswith("Bounded")
                for bound in args[1:] if (family, name, bound) not in SLOW_BOUNDS]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("family, name, bound", TABLE_BOUNDS, ids=[f"{f}-{n}-{b}" for f, n, b in TABLE_BOUNDS])
def test_every_bound_of_the_parameter_editors_trains(table, family, name, bound):
    X, targets = table
    settings = {name: bound, **BOUND_COMPANIONS.get((family, name, bound), {})}
    model = make(family, "regression", **settings).fit(X, targets["regression"])
    assert np.isfinite(model.predict(X)).all()


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("family, task", CASES, ids=IDS)
def test_a_big_endian_array_is_read_as_numpy_reads_it(table, family, task):
    # The same values in the other byte order: the fit and every prediction are those of the native array.
    X, targets = table
    native = X.to_numpy()
    swapped = native.astype(native.dtype.newbyteorder("S"))
    assert np.array_equal(swapped, native)
    target = np.asarray(targets[task])
    reference = make(family, task).fit(native, target)
    model = make(family, task).fit(swapped, target.astype(target.dtype.newbyteorder("S")))
    for method, own in zip(_prediction_methods(model, task), _prediction_methods(reference, task)):
        expected = own(native)
        np.testing.assert_array_equal(method(native), expected)
        np.testing.assert_array_equal(method(swapped), expected)
