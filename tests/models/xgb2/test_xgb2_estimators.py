"""XGB2Regressor and XGB2Classifier: settings, validation, prediction and the effect decomposition."""

import numpy as np
import pandas as pd
import pytest
import xgboost as xgb
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.utils._param_validation import InvalidParameterError

from kelvra.models import XGB2Classifier, XGB2Regressor
from kelvra.models.interpreter import FANOVAInterpreter
from kelvra.models.utils import evaluate_effects
from kelvra.models.xgb2.interpret import XGBInterpreter
from kelvra.models.xgb2.xgboost import XGB2Base

SETTINGS = ["n_estimators", "eta", "max_depth", "tree_method", "max_bin", "reg_lambda", "reg_alpha", "gamma",
            "feature_names", "feature_types", "mono_increasing_list", "mono_decreasing_list", "random_state"]


def raw_output(model, X):
    items = [item for group in model.effects_.values() for item in group.values()]
    return model.intercept_ + evaluate_effects(X, [i["fidx"] for i in items], [i["split_unique_list"] for i in items],
                                               [i["values"] for i in items])


def exact_margin(model, X):
    """base_score + the leaf values xgboost picks, summed in float64."""
    booster = model.get_booster()
    table = booster.trees_to_dataframe().set_index("ID")
    leaves = booster.predict(xgb.DMatrix(X), pred_leaf=True)
    total = np.zeros(len(X))
    for tree in range(leaves.shape[1]):
        total += table.loc[[f"{tree}-{int(leaf)}" for leaf in leaves[:, tree]], "Gain"].to_numpy()
    return total + model.predict(X, output_margin=True).astype(float).mean() - total.mean()


# ---- settings -----------------------------------------------------------------

def test_defaults_and_params():
    for cls in (XGB2Regressor, XGB2Classifier):
        params = cls().get_params()
        assert list(params) == sorted(SETTINGS)
        assert params["max_bin"] == 256 and params["reg_lambda"] == 0 and params["mono_increasing_list"] == ()
    base = XGB2Base()
    assert base.max_bin == 20 and base.reg_lambda == 1
    assert XGB2Classifier(50).n_estimators == 50
    names = ["a", "b"]
    assert clone(XGB2Regressor(feature_names=names)).get_params()["feature_names"] == names


def test_fit_records_names_params_and_a_copy_of_x(reg_data):
    X, y = reg_data
    X = X[:, :3]
    names = ["a", "b", "c"]
    model = XGB2Regressor(n_estimators=5, feature_names=names, mono_increasing_list=["a"],
                          mono_decreasing_list=("c",))
    assert model.fit(X, y) is model
    names.append("d")
    assert model.feature_names_ == ["a", "b", "c"] and model.feature_types_ == ["numerical"] * 3
    assert model.xgb_params_ == {"max_depth": 2, "n_estimators": 5, "eta": 0.3, "gamma": 0, "tree_method": "auto",
                                 "max_bin": 256, "reg_lambda": 0, "reg_alpha": 0,
                                 "monotone_constraints": "(1, 0, -1)", "random_state": 0}
    assert isinstance(model.estimator_, xgb.XGBRegressor) and model.is_fitted_
    assert model.X_ is not X and np.array_equal(model.X_, X)
    unnamed = XGB2Classifier(n_estimators=3).fit(X, y > y.mean())
    assert unnamed.feature_names_ == ["X0", "X1", "X2"] and isinstance(unnamed.estimator_, xgb.XGBClassifier)


@pytest.mark.parametrize("names, increasing, decreasing, text", [
    (["a", "b", "c"], ("a",), ("c",), "(1, 0, -1)"),
    (["a", "b", "c"], ["a", "b"], ["b", "c"], "(1, 1, -1)"),  # increasing wins for a name in both
    (["a", "b", "c"], ("zzz",), (), None),  # None: a name of no feature is refused
    (["a"], ("a",), (), "(1,)"),
    (["a"], ("b",), (), None),
    (["x1", "x10"], "x1", (), "(1, 0)"),  # a bare str is one name, not a substring test
])
def test_monotone_constraints(reg_data, names, increasing, decreasing, text):
    X, y = reg_data
    X = X[:, :max(len(names), 1)]
    model = XGB2Regressor(n_estimators=2, feature_names=names, mono_increasing_list=increasing,
                          mono_decreasing_list=decreasing)
    if text is None:
        with pytest.raises(InvalidParameterError, match="'mono_increasing_list'.*which is not a feature"):
            model.fit(X, y)
        return
    model.fit(X, y)
    assert model.xgb_params_["monotone_constraints"] == text


# ---- input validation --------------------------------------------------------

X5 = np.arange(10.0).reshape(5, 2)
Y5 = np.array([0.0, 1.0, 2.0, 3.0, 4.0])


@pytest.mark.parametrize("weights, rows, expected", [
    (None, [0, 1, 2, 3, 4], [1, 1, 1, 1, 1]),
    ([2, 2, 4, 0, 0], [0, 1, 2], [0.75, 0.75, 1.5]),
    ([0, 1, 3, 0, 0], [1, 2], [0.5, 1.5]),
    ([-1, 2, 2, 0, 0], [1, 2], [1.0, 1.0]),
    ([np.nan, 2, 2, 0, 0], [1, 2], [1.0, 1.0]),
    ([[1], [1], [2], [0], [0]], [0, 1, 2], [0.75, 0.75, 1.5]),
])
def test_weights_kept_and_rescaled(weights, rows, expected):
    x, y, w = XGB2Regressor()._validate_input(X5, Y5, weights)
    np.testing.assert_array_equal(x, X5[rows])
    np.testing.assert_array_equal(y, Y5[rows])
    np.testing.assert_allclose(w, expected)
    assert w.ndim == 1


@pytest.mark.parametrize("weights, message", [
    ([0, 0, 0, 0, 0], "Invalid sample_weight"),
    ([1, np.inf, 1, 1, 1], "Invalid sample_weight"),
    ([0, 0, 5, 0, 0], "n_samples=1"),
    ([1, 1, 1, 1], "sample_weight shape mismatches the input"),
    (np.ones((5, 2)), "sample_weight shape mismatches the input"),
])
def test_weights_refused(weights, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        XGB2Regressor()._validate_input(X5, Y5, weights)


def test_single_sample_refused():
    with pytest.raises(ValueError, match="n_samples=1"):
        XGB2Regressor().fit(X5[:1], Y5[:1])


@pytest.mark.parametrize("labels, weights, outcome", [
    (["no", "yes", "no", "yes", "yes"], None, ["no", "yes"]),
    ([3, 7, 3, 7, 7], None, [3, 7]),
    ([1, 2, 3, 1, 2], None, "multi-classification not supported"),
    ([1, 2, 3, 1, 2], [1, 1, 0, 1, 1], [1, 2]),
    ([0, 1, 0, 1, 0], [1, 0, 1, 0, 1], "Classifier can't train when only one class is present."),
])
def test_classifier_labels(labels, weights, outcome):
    model = XGB2Classifier()
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=outcome):
            model._validate_input(X5, np.array(labels), weights)
        return
    _, y, _ = model._validate_input(X5, np.array(labels), weights)
    assert list(model.classes_) == outcome
    assert y.dtype == np.float64 and set(y) <= {0.0, 1.0}
    kept = np.array(labels) if weights is None else np.array(labels)[np.array(weights) > 0]
    np.testing.assert_array_equal(y, (kept == outcome[1]).astype(float))


def test_more_tags():
    reason = "zero sample_weight is not equivalent to removing samples"
    assert XGB2Regressor()._more_tags() == {"_xfail_checks": {"check_sample_weights_invariance": reason}}
    tags = XGB2Classifier()._more_tags()
    assert list(tags) == ["binary_only", "_xfail_checks"] and tags["binary_only"] is True
    assert XGB2Classifier()._more_tags() is not tags
    assert XGB2Classifier().__sklearn_tags__().classifier_tags.multi_class is False


# ---- prediction --------------------------------------------------------------

@pytest.fixture(scope="module")
def fitted_classifier(cls_data):
    X, y = cls_data
    labels = np.where(y == 1, 7, 3)
    return XGB2Classifier(n_estimators=10, tree_method="exact").fit(X, labels), X


def test_predict_thresholds_and_clipped_log_odds(fitted_classifier, monkeypatch):
    model, X = fitted_classifier
    monkeypatch.setattr(model.estimator_, "predict_proba",
                        lambda data: np.array([[0.5, 0.5], [1.0, 0.0], [0.0, 1.0]], dtype=np.float32))
    np.testing.assert_array_equal(model.predict(X[:3]), [3, 3, 7])
    odds = model.decision_function(X[:3])
    assert np.isfinite(odds).all()
    np.testing.assert_allclose(odds, [0.0, -16.118095, 15.942385], atol=1e-5)


def test_prediction_input_checks(fitted_classifier, reg_data):
    model, X = fitted_classifier
    assert model.predict(X).dtype == np.array([3, 7]).dtype
    proba = model.predict_proba(X)
    assert proba.shape == (len(X), 2)
    with pytest.raises(ValueError) as info:
        model.predict_proba(X[:, :3])
    assert len(str(info.value)) == 103
    assert str(info.value).startswith("The number of features in predict is\n" + " " * 21 + "different")
    np.testing.assert_array_equal(model.predict_proba(pd.DataFrame(X[:, ::-1], columns=list("dcba"))).shape,
                                  proba.shape)
    with pytest.raises(ValueError):
        model.predict(X[0])
    with pytest.raises(NotFittedError):
        XGB2Classifier().decision_function(X)
    regressor = XGB2Regressor(n_estimators=3).fit(*reg_data)
    assert regressor.predict(reg_data[0][:1]).shape == (1,)


# ---- the decomposition ---------------------------------------------------------

@pytest.fixture(scope="module")
def parsed_regressor(reg_data):
    X, y = reg_data
    model = XGB2Regressor(n_estimators=15, tree_method="exact").fit(X, y / 10)
    interp = model.parse_model()
    return model, interp, X


def test_effects_add_up_to_the_regression_margin(parsed_regressor):
    model, interp, X = parsed_regressor
    raw = raw_output(model, X)
    np.testing.assert_allclose(raw, model.estimator_.predict(X, output_margin=True), atol=1e-6)
    np.testing.assert_allclose(raw, model.predict(X), atol=1e-6)
    np.testing.assert_allclose(raw - raw.mean(), exact_margin(model.estimator_, X) - raw.mean(), atol=1e-9)
    assert isinstance(interp, FANOVAInterpreter) and interp.estimator is model
    assert isinstance(model.unp_, XGBInterpreter)
    assert model.effects_ is model.unp_.effects_


@pytest.mark.parametrize("tree_method", ["exact", "hist"])
def test_effects_add_up_to_the_classification_margin(cls_data, tree_method):
    X, y = cls_data
    model = XGB2Classifier(n_estimators=15, tree_method=tree_method).fit(X, y)
    model.parse_model()
    raw = raw_output(model, X)
    # hist thresholds are data values: the float32 comparison keeps those rows on xgboost's side
    np.testing.assert_allclose(raw, model.estimator_.predict(X, output_margin=True), atol=1e-6)
    np.testing.assert_allclose(raw, model.decision_function(X), atol=1e-4)


def test_purified_effects(parsed_regressor):
    model, _, X = parsed_regressor
    assert list(model.effects_) == ["1D", "2D"]
    for item in model.effects_["1D"].values():
        assert abs(np.average(item["values"], weights=item["density"])) < 1e-10
        assert item["split_unique_list"][0][0] == -np.inf and item["split_unique_list"][0][-1] == np.inf
    for name, item in model.effects_["2D"].items():
        assert item["density"] is None and item["type"] == "pairwise"
        assert name == " x ".join(model.feature_names_[j] for j in item["fidx"])
        assert np.abs(item["values"].mean(0)).max() < 1e-3 and np.abs(item["values"].mean(1)).max() < 1e-3


def test_purification_keeps_the_total(reg_data):
    X, y = reg_data
    model = XGB2Regressor(n_estimators=15, tree_method="exact").fit(X, y)
    plain = XGBInterpreter(model.estimator_, purification=False).fit(X)
    pure = XGBInterpreter(model.estimator_, purification=True, true_to_data=True, purification_tolerance=1e-8).fit(X)
    np.testing.assert_allclose(pure._get_raw_output(X), plain._get_raw_output(X), atol=1e-9)
    for item in pure.effects_["2D"].values():
        v, w = item["values"], item["density"]
        with np.errstate(invalid="ignore"):
            for axis in (0, 1):
                means = (v * w).sum(axis) / w.sum(axis)
                assert np.abs(means[w.sum(axis) > 0]).max() < 1e-8


def test_partial_dependence(parsed_regressor):
    model, _, X = parsed_regressor
    j = model.effects_["1D"]["X0"]["fidx"][0]
    np.testing.assert_array_equal(model.partial_dependence((j,), X), model.partial_dependence([j], X))
    a, b = model.effects_["2D"]["X0 x X1"]["fidx"]
    np.testing.assert_array_equal(model.partial_dependence((a, b), X), model.partial_dependence((b, a), X))
    for fidx in [(), (0, 1, 2), (0, 7)]:
        with pytest.raises(ValueError, match="Effect not found."):
            model.partial_dependence(fidx, X)


def test_parse_model_refuses_depth_three_and_changes_nothing(reg_data):
    X, y = reg_data
    model = XGB2Regressor(n_estimators=3, max_depth=3).fit(X, y)
    before = dict(model.__dict__)
    with pytest.raises(ValueError, match="Cannot interpret XGB with depth more than 2."):
        model.parse_model()
    assert model.__dict__ == before
    # judged by the fitted depth: a later setting does not make the model decomposable
    model.set_params(max_depth=2)
    with pytest.raises(ValueError, match="depth"):
        model.parse_model()
    with pytest.raises(ValueError, match="depth"):
        XGB2Regressor(max_depth=3).parse_model()


def test_parse_model_twice_and_after_refit(reg_data):
    X, y = reg_data
    model = XGB2Regressor(n_estimators=4, max_depth=1).fit(X, y)
    first, second = model.parse_model(), model.parse_model()
    assert first is not second and list(model.effects_) == ["1D"]
    effects = model.effects_
    model.fit(X, -y)
    assert model.effects_ is effects  # stale until the next parse_model


def test_duplicate_names_are_refused(reg_data):
    X, y = reg_data
    model = XGB2Regressor(n_estimators=3, feature_names=["a", "a", "b", "c"]).fit(X, y)
    with pytest.raises(ValueError, match="unique"):
        model.parse_model()
    assert not hasattr(model, "effects_")


def test_constant_model_has_an_empty_effect_table(reg_data):
    X, _ = reg_data
    model = XGB2Regressor(n_estimators=3).fit(X, np.full(len(X), 2.5))
    model.parse_model()
    assert model.effects_ == {}
    assert model.intercept_ == pytest.approx(2.5, abs=1e-6)
    with pytest.raises(KeyError):
        model.partial_dependence((0,), X)


def test_base_extract_rules(reg_data):
    X, y = reg_data
    frame = pd.DataFrame(np.column_stack([X, np.zeros(len(X))]), columns=["a", "b", "c", "d", "e"])
    model = XGB2Regressor(n_estimators=6).fit(frame, y)
    splits = model._base_extract_rules()
    # Features are named after the table's columns.
    assert list(splits) == model.feature_names_ == ["a", "b", "c", "d", "e"]
    table = model.estimator_.get_booster().trees_to_dataframe()
    assert splits["e"].size == 0
    for j, name in enumerate("abcd"):
        want = np.sort(table.loc[table["Feature"] == f"f{j}", "Split"].unique())
        np.testing.assert_array_equal(splits[name], want)
    assert model.n_splits_raw_ == sum(len(v) for v in splits.values())
    constant = XGB2Regressor(n_estimators=2).fit(X, np.ones(len(X)))
    assert all(v.size == 0 for v in constant._base_extract_rules().values()) and constant.n_splits_raw_ == 0


@pytest.mark.parametrize("key, task", [("xgb2", "regression"), ("xgb2", "classification"), ("xgb1", "regression")])
def test_registries_build_the_configured_models(reg_data, key, task):
    from kelvra.config.estimator_settings import model_param_items
    from kelvra.models import KVCLASSIFIER, KVREGRESSOR, get_model_name

    X, y = reg_data
    registry, target = (KVREGRESSOR, y) if task == "regression" else (KVCLASSIFIER, y > np.median(y))
    entry = {name: row[3] for name, row in model_param_items[key].items()}
    entry["n_estimators"] = 5
    model = registry[key](feature_names=["a", "b", "c", "d"], feature_types=["numerical"] * 4, **entry)
    assert get_model_name(model) == key
    model.fit(X, target, None)
    assert model.predict(X).shape == (len(X),)


def test_predictions_from_many_threads_with_changing_row_counts():
    """Predicting from several threads, on small and large row counts (so the thread setting changes),
    gives every thread the single-threaded answer and never meets an unconfigured booster."""
    from concurrent.futures import ThreadPoolExecutor

    import kelvra.threads
    from kelvra.models import XGB2Regressor

    gen = np.random.default_rng(0)
    x = gen.normal(size=(12_000, 4))
    model = XGB2Regressor(n_estimators=20, random_state=0).fit(x, x[:, 0] - x[:, 1] * x[:, 2])
    expected = model.predict(x)
    sizes = [5, kelvra.threads.SMALL_WORK_ROWS + 1, 50, len(x)] * 8
    previous = kelvra.threads.get_num_threads()
    kelvra.threads.set_num_threads(2)  # two settings: 1 for small work, 2 for large
    try:
        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda n: model.predict(x[:n]), sizes))
    finally:
        kelvra.threads.set_num_threads(previous)
    for n, result in zip(sizes, results):
        np.testing.assert_allclose(result, expected[:n], rtol=1e-6)
