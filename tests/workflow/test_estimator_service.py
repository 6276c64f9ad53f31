"""ModelAPI over a stand-in dataset and pipeline: configuration, preparation,
training records, registration and leaderboards."""

import math
import os
import subprocess
import sys
import threading
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, is_regressor
from sklearn.linear_model import LinearRegression
from sklearn.metrics import accuracy_score, get_scorer, mean_squared_error, r2_score

from kelvra.diagnoser.utils import estimator_type
from kelvra.exceptions import KelvraError
from kelvra.workflow import estimator_service
from kelvra.workflow.estimator_service import ModelAPI

MODEL_ITEM = {
    "glm": {"l1_regularization": ["float", {}, "L1", 0.0], "l2_regularization": ["float", {}, "L2", 0.0]},
    "xgb2": {"max_depth": ["int", {}, "Depth", 2], "n_estimators": ["int", {}, "Trees", 100]},
}


class Dataset:
    def __init__(self, task_type="regression", scoring=None):
        self.task_type = task_type
        self.feature_names = ["a", "b"]
        self.feature_types = ["numerical", "numerical"]
        self.random_state = 0
        self.scoring = scoring if scoring is not None else {
            "MSE": get_scorer("neg_mean_squared_error"), "R2": get_scorer("r2")}


class Pipeline:
    """ModelPipeline's surface over fixed arrays."""

    def __init__(self, dataset=None, estimator=None, data=None):
        self.dataset = dataset
        self.estimator = estimator
        self.name = type(estimator).__name__
        self.data = data if data is not None else _data()
        self.fit_calls = 0

    def get_raw_data(self, train=True):
        return self.data["train"]

    def get_data(self, train=False, test=False):
        return self.data["test" if test else "train"]

    def fit(self, X, y, sample_weight):
        self.fit_calls += 1
        self.estimator.fit(X, y)


def _data(classification=False):
    gen = np.random.default_rng(0)
    x = gen.normal(size=(80, 2))
    y = x @ np.array([1.0, -2.0]) + gen.normal(scale=0.1, size=80)
    if classification:
        y = (y > 0).astype(int)
    return {"train": (x[:60], y[:60], None), "test": (x[60:], y[60:], None)}


def _recording(kind):
    class Recording:
        _estimator_type = kind

        def __init__(self, **kwargs):
            self.kwargs = kwargs

    return Recording


@pytest.fixture
def registries(monkeypatch):
    reg = {name: _recording("regressor") for name in ("glm", "xgb2", "gaminet")}
    cls = {name: _recording("classifier") for name in ("glm", "xgb2", "gaminet")}
    monkeypatch.setattr(estimator_service, "KVREGRESSOR", reg)
    monkeypatch.setattr(estimator_service, "KVCLASSIFIER", cls)
    monkeypatch.setattr(estimator_service, "ModelPipeline", Pipeline)
    return reg, cls


def _api(dataset=None, model_list=("glm", "xgb2")):
    return ModelAPI(dataset or Dataset(), list(model_list), MODEL_ITEM)


# --------------------------------------------------------------------------- construction and preparation


def test_construction_builds_configuration_and_untrained_pipelines(registries):
    reg, _ = registries
    dataset = Dataset()
    api = _api(dataset)
    assert api.model_config == {"glm": {"l1_regularization": 0.0, "l2_regularization": 0.0},
                                "xgb2": {"max_depth": 2, "n_estimators": 100}}
    assert list(api.model_dict) == ["glm", "xgb2"]
    glm, xgb2 = api.model_dict["glm"].estimator, api.model_dict["xgb2"].estimator
    # Interpretable models are named and typed after the dataset's features.
    assert isinstance(glm, reg["glm"]) and glm.kwargs == {
        "feature_names": ["a", "b"], "feature_types": ["numerical", "numerical"],
        "l1_regularization": 0.0, "l2_regularization": 0.0}
    assert xgb2.kwargs == {"feature_names": ["a", "b"], "feature_types": ["numerical", "numerical"],
                           "max_depth": 2, "n_estimators": 100}
    assert api.model_dict["glm"].dataset is dataset
    for attr in ("custom_model_dict", "registered_pipeline", "training_record", "processed_data", "cache"):
        assert getattr(api, attr) == {}
    assert api.training_failed_list == []


def test_configuration_setting(registries):
    api = _api()
    defaults = api.model_config_setting()
    assert api.model_config_setting(None) == defaults == api.model_config_setting({})
    changed = api.model_config_setting({"glm": {"l1_regularization": 0.5, "fit_intercept": False}})
    assert changed["glm"] == {"l1_regularization": 0.5, "l2_regularization": 0.0, "fit_intercept": False}
    assert changed["xgb2"] == defaults["xgb2"] and MODEL_ITEM["glm"]["l1_regularization"][3] == 0.0
    with pytest.raises(KeyError):
        api.model_config_setting({"ebm": {"x": 1}})


def test_preparation_rules(registries):
    _, cls = registries
    api = _api(Dataset("classification"), model_list=["glm", "xgb2", "glm"])
    assert list(api.model_dict) == ["glm", "xgb2"] and isinstance(api.model_dict["glm"].estimator, cls["glm"])
    again = api.model_prepare()
    assert again["glm"] is not api.model_dict["glm"]
    assert again["glm"].estimator is not api.model_dict["glm"].estimator
    api.model_item = {**MODEL_ITEM, "gaminet": {"interact_num": ["int", {}, "n", 10]}}
    api.model_config = api.model_config_setting()
    api.model_list = ["gaminet"]
    assert api.model_prepare()["gaminet"].estimator.kwargs == {
        "normalize": True, "reg_clarity": 0.1, "loss_threshold": 0.01, "warm_start": True, "verbose": False,
        "interact_num": 10}
    api.model_config["gaminet"]["verbose"] = True
    with pytest.raises(TypeError):
        api.model_prepare()


def test_preparation_errors_change_nothing(registries):
    api = _api()
    before = api.model_dict
    api.model_list = ["tree"]
    api.model_config["tree"] = {}
    with pytest.raises(KeyError):  # a built-in name that the registry lacks
        api.model_prepare()
    api.model_list = ["lasso"]
    with pytest.raises(KelvraError, match="not supported"):
        api.model_prepare()
    assert api.model_dict is before
    with pytest.raises(KelvraError, match="^unsupported task type$"):
        _api(Dataset("ranking"))
    assert _api(Dataset("ranking"), model_list=[]).model_dict == {}


# --------------------------------------------------------------------------- training


def test_singlerun_records_signed_scores_in_order(monkeypatch):
    dataset = Dataset()
    api = ModelAPI(dataset, [], MODEL_ITEM)
    pipeline = Pipeline(dataset, LinearRegression())
    clock = iter([100.0, 102.5])
    # The module's own clock only: patching time.time itself also feeds any other
    # thread of the process that reads the time, which empties this clock.
    monkeypatch.setattr(estimator_service, "time", SimpleNamespace(time=lambda: next(clock)))
    assert api.singlerun(pipeline, "lr") is None
    record = api.training_record["lr"]
    assert list(record) == ["test_MSE", "test_R2", "train_MSE", "train_R2", "fit_time"]
    x, y, _ = pipeline.data["test"]
    assert record["test_MSE"] == pytest.approx(-mean_squared_error(y, pipeline.estimator.predict(x)))
    assert record["fit_time"] == 2.5
    assert api.custom_model_dict["lr"] is pipeline and pipeline.name == "LinearRegression"


def test_singlerun_notes_a_collapsed_network_until_a_sound_retraining():
    dataset = Dataset()
    api = ModelAPI(dataset, [], MODEL_ITEM)

    class Constant(LinearRegression):
        def fit(self, X, y, sample_weight=None):
            self.collapsed_ = True
            return super().fit(X, y)

    api.singlerun(Pipeline(dataset, Constant()), "net")
    assert "predicts one constant value" in api.training_notes["net"]

    class Noted(LinearRegression):  # a model's own note of its fit (EBM's without early stopping)
        def fit(self, X, y, sample_weight=None):
            self.training_note_ = "It boosted every round."
            return super().fit(X, y)

    api.singlerun(Pipeline(dataset, Noted()), "ebm")
    assert api.training_notes["ebm"] == "It boosted every round."
    api.singlerun(Pipeline(dataset, LinearRegression()), "net")
    assert "net" not in api.training_notes


def test_training_again_replaces_in_place_and_failures_keep_records():
    dataset = Dataset()
    api = ModelAPI(dataset, [], MODEL_ITEM)
    first, other = Pipeline(dataset, LinearRegression()), Pipeline(dataset, LinearRegression(fit_intercept=False))
    api.singlerun(first, "a")
    api.singlerun(other, "b")
    second = Pipeline(dataset, LinearRegression())
    api.singlerun(second, "a")
    assert list(api.training_record) == ["a", "b"] and api.custom_model_dict["a"] is second

    class Broken(LinearRegression):
        def fit(self, X, y, sample_weight=None):
            raise RuntimeError("diverged")

    kept = dict(api.training_record)
    with pytest.raises(RuntimeError, match="diverged"):
        api.singlerun(Pipeline(dataset, Broken()), "a")
    assert api.training_record == kept and api.custom_model_dict["a"] is second


def test_scoring_asks_one_prediction_per_side():
    class Counting(LinearRegression):
        calls = 0

        def predict(self, X):
            self.calls += 1
            return super().predict(X)

    dataset = Dataset(scoring={"MSE": get_scorer("neg_mean_squared_error"), "MAE": get_scorer(
        "neg_mean_absolute_error"), "R2": get_scorer("r2")})
    model = Counting().fit(*_data()["train"][:2])
    record = ModelAPI(dataset, [], MODEL_ITEM).evaluate(Pipeline(dataset, model))
    assert model.calls == 2
    x, y, _ = _data()["train"]
    assert record["train_R2"] == r2_score(y, LinearRegression().fit(x, y).predict(x))


def test_empty_scorer_dict_records_only_the_time():
    dataset = Dataset(scoring={})
    api = ModelAPI(dataset, [], MODEL_ITEM)
    assert api.evaluate(Pipeline(dataset, LinearRegression().fit(*_data()["train"][:2]))) == {}
    api.singlerun(Pipeline(dataset, LinearRegression()), "m")
    assert list(api.training_record["m"]) == ["fit_time"]


# --------------------------------------------------------------------------- registration


class ColumnRegressor(RegressorMixin, BaseEstimator):
    def fit(self, X, y):
        self.coef_ = np.linalg.lstsq(X, y, rcond=None)[0]
        return self

    def predict(self, X):
        return (X @ self.coef_).reshape(-1, 1)


class PlainRegressor:
    """A user model outside scikit-learn: no tags, no score."""

    _estimator_type = "regressor"

    def __init__(self):
        self.coef = np.array([1.0, -2.0])

    def fit(self, X, y):
        return self

    def predict(self, X):
        return X @ self.coef


class ThreeColumns(ClassifierMixin, BaseEstimator):
    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.zeros(len(X), dtype=int)

    def predict_proba(self, X):
        return np.full((len(X), 3), 1 / 3)


class NoProba(ThreeColumns):
    predict_proba = None

    def __getattribute__(self, name):
        if name == "predict_proba":
            raise AttributeError(name)
        return super().__getattribute__(name)


class Untyped:
    def predict(self, X):
        return X[:, 0]


class Locked(PlainRegressor):
    """Holds a lock, which cannot be deep-copied."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()

    def predict(self, X):
        return (X @ self.coef).reshape(-1, 1)


class NotFitted(PlainRegressor):
    def __sklearn_is_fitted__(self):
        return False


class NoFit:
    _estimator_type = "regressor"

    def predict(self, X):
        return X @ np.array([1.0, -2.0])


def _registered(estimator, name=None, support_hpo=False, dataset=None, api=None):
    dataset = dataset or Dataset()
    api = api or ModelAPI(dataset, [], MODEL_ITEM)
    pipeline = Pipeline(dataset, estimator)
    api.register_model(pipeline, name=name, support_hpo=support_hpo)
    return api, pipeline


def test_column_predictions_are_flattened_on_a_copy():
    user = ColumnRegressor().fit(*_data()["train"][:2])
    api, pipeline = _registered(user, name="col")
    assert pipeline.estimator is not user
    x = _data()["test"][0]
    assert user.predict(x).shape == (20, 1) and pipeline.estimator.predict(x).shape == (20,)
    np.testing.assert_array_equal(pipeline.estimator.predict(x), user.predict(x).ravel())
    assert api.training_record["col"]["test_MSE"] == pytest.approx(
        -mean_squared_error(_data()["test"][1], user.predict(x).ravel()))
    assert math.isnan(api.training_record["col"]["fit_time"])
    assert api.registered_pipeline["col"] is pipeline and pipeline.name == "col"
    # Registering again finds a flat prediction: no second copy.
    copy_now = pipeline.estimator
    api.register_model(pipeline, name="col2")
    assert pipeline.estimator is copy_now


def test_the_wrapper_never_calls_the_users_object():
    user = ColumnRegressor().fit(*_data()["train"][:2])
    _, pipeline = _registered(user)
    calls = []
    user.predict = lambda X: calls.append(1)  # the user's object changes afterwards
    pipeline.estimator.predict(_data()["test"][0])
    assert calls == []


def test_a_plain_user_model_gets_score_and_tags():
    user = PlainRegressor()
    api, pipeline = _registered(user, name="plain")
    assert pipeline.estimator is user
    x, y, _ = _data()["test"]
    assert user.score(x, y) == pytest.approx(r2_score(y, user.predict(x)))
    w = np.linspace(0, 1, 20)
    assert user.score(x, y, sample_weight=w) == pytest.approx(r2_score(y, user.predict(x), sample_weight=w))
    assert user.__sklearn_is_fitted__ is estimator_service.__sklearn_is_fitted__
    # With its tags and fitted test the model passes scikit-learn's checks and scorers.
    assert user.__sklearn_tags__().estimator_type == "regressor" and not hasattr(user, "is_fitted_")
    assert api.training_record["plain"]["test_R2"] == pytest.approx(r2_score(y, user.predict(x)))
    config = dict(api.get_model_config("plain"))
    assert {"coef", "score", "__sklearn_is_fitted__"} <= set(config)


def test_a_model_that_fails_the_fitted_check_is_marked():
    user = NoFit()  # without fit scikit-learn refuses to tell whether it is fitted
    _registered(user, name="nofit")
    assert user.is_fitted_ is True


def test_a_plain_classifier_is_scored_with_its_probabilities():
    class Plain:
        _estimator_type = "classifier"

        def predict(self, X):
            return (X[:, 0] > 0).astype(int)

        def predict_proba(self, X):
            p = 1 / (1 + np.exp(-X[:, 0]))
            return np.column_stack([1 - p, p])

    dataset = Dataset("classification", scoring={"ACC": get_scorer("accuracy"), "AUC": get_scorer("roc_auc")})
    estimator = Plain()
    api = ModelAPI(dataset, [], MODEL_ITEM)
    pipeline = Pipeline(dataset, estimator, data=_data(classification=True))
    api.register_model(pipeline, name="c")
    x, y, _ = pipeline.data["test"]
    assert estimator.score(x, y) == accuracy_score(y, estimator.predict(x))
    assert list(estimator.classes_) == [0, 1]
    assert api.training_record["c"]["test_ACC"] == accuracy_score(y, estimator.predict(x))


@pytest.mark.parametrize("estimator, support_hpo, message", [
    (ThreeColumns(), False, "Num of model predict_proba output columns should be 2"),
    (NoProba(), False, "Model does not include function predict_proba"),
    (NoFit(), True, "Model does not include function fit"),
])
def test_failed_checks_raise_and_change_nothing(estimator, support_hpo, message):
    dataset = Dataset()
    api = ModelAPI(dataset, [], MODEL_ITEM)
    pipeline = Pipeline(dataset, estimator)
    with pytest.raises(AssertionError, match=f"^{message}$"):
        api.register_model(pipeline, name="bad", support_hpo=support_hpo)
    assert api.training_record == {} and api.registered_pipeline == {}
    assert pipeline.name == type(estimator).__name__ and not hasattr(estimator, "is_fitted_")


def test_predictions_of_another_length_are_refused():
    class Wide(PlainRegressor):
        def predict(self, X):
            return np.column_stack([X @ self.coef, X @ self.coef])

    api = ModelAPI(Dataset(), [], MODEL_ITEM)
    with pytest.raises(AssertionError, match="one value per row"):
        api.register_model(Pipeline(api.dataset, Wide()), name="wide")
    assert api.registered_pipeline == {}


def test_other_user_models():
    # No declared type on a regression task: the task's regressor, scored with R2 and tagged as one.
    api, pipeline = _registered(Untyped(), name="u", dataset=Dataset(scoring={}))
    assert api.registered_pipeline["u"] is pipeline
    assert estimator_type(pipeline.estimator) == "regressor" and is_regressor(pipeline.estimator)
    x, y = _data()["test"][:2]
    assert pipeline.estimator.score(x, y) == r2_score(y, pipeline.estimator.predict(x))
    # On another task it declares nothing still: no method check and no score, but predict is called.
    api, pipeline = _registered(Untyped(), name="u", dataset=Dataset(task_type="classification", scoring={}))
    assert not hasattr(pipeline.estimator, "score") and api.registered_pipeline["u"] is pipeline
    # A lock defeats the deep copy: the shallow copy carries the wrapper.
    locked = Locked()
    _, pipeline = _registered(locked, name="l")
    assert pipeline.estimator is not locked and pipeline.estimator.lock is locked.lock
    assert pipeline.estimator.predict(_data()["test"][0]).shape == (20,)
    # A model that says it is not fitted gets no marker and is still evaluated.
    not_fitted = NotFitted()
    api, _ = _registered(not_fitted, name="nf")
    assert not hasattr(not_fitted, "is_fitted_") and "nf" in api.training_record


def test_registration_names_records_and_identity():
    dataset = Dataset()
    api = ModelAPI(dataset, [], MODEL_ITEM)
    trained = Pipeline(dataset, LinearRegression())
    api.singlerun(trained, "lr")
    record = dict(api.training_record["lr"])
    api.register_model(trained, name="lr")
    assert api.training_record["lr"] == record and not math.isnan(record["fit_time"])
    assert api.get_model("lr") is trained
    # The trained model registered under another name keeps its training time.
    other = Pipeline(dataset, LinearRegression())
    api.singlerun(other, "lr2")
    api.register_model(other, name="my_lr2")
    assert api.training_record["my_lr2"]["fit_time"] == api.training_record["lr2"]["fit_time"]
    unnamed = Pipeline(dataset, PlainRegressor())
    api.register_model(unnamed)
    assert "PlainRegressor" in api.registered_pipeline
    # A second pipeline under a registered name replaces the pipeline; the first record stays.
    replacement = Pipeline(dataset, PlainRegressor())
    api.register_model(replacement, name="lr")
    assert api.registered_pipeline["lr"] is replacement and api.training_record["lr"] == record
    assert list(api.get_model_config("lr"))[0][0] == "coef"
    for name in ("nope", ["lr"]):
        for call in (api.get_model_config, api.get_model):
            with pytest.raises(KelvraError, match=r'^No registered model is named .*; the registered models are "lr"'):
                call(name)
    # Only a text names a model that later calls can ask for.
    for name in ([], {"a": 1}, np.array([1]), -1, ""):
        with pytest.raises(KelvraError, match=r"^name should be a non-empty string\.$"):
            api.register_model(Pipeline(dataset, PlainRegressor()), name=name)
    assert list(api.registered_pipeline) == ["lr", "my_lr2", "PlainRegressor"]


# --------------------------------------------------------------------------- leaderboards


def _with_records(records, registered=()):
    dataset = Dataset(scoring={"MSE": get_scorer("neg_mean_squared_error"), "R2": get_scorer("r2")})
    api = ModelAPI(dataset, [], MODEL_ITEM)
    api.training_record = records
    api.registered_pipeline = {name: object() for name in registered}
    return api


RECORDS = {
    "A": {"test_MSE": -0.30, "test_R2": 0.7, "train_MSE": -0.1, "train_R2": 0.9, "fit_time": 12.34},
    "B": {"test_MSE": -0.25, "test_R2": 0.6, "train_MSE": -0.5, "train_R2": 0.95, "fit_time": np.nan},
    "C": {"test_MSE": -0.25, "test_R2": 0.8, "train_MSE": -0.01, "train_R2": 0.99, "fit_time": 0.05},
}


def test_leaderboard_ranks_by_signed_test_scores():
    api = _with_records(dict(RECORDS), registered=["C", "A"])
    table = api.get_leaderboard()
    assert list(table.columns) == ["Model", "test_MSE", "test_R2", "train_MSE", "train_R2", "Time"]
    assert table["Model"].tolist() == ["A", "B", "C"]
    # Numbers a user can sort and compute with, rounded to the digits they are read at.
    assert table.loc[0].tolist() == ["A", 0.3, 0.7, 0.1, 0.9, 12.3]
    assert all(table[column].dtype == float for column in table.columns[1:])
    assert np.isnan(table.loc[1, "Time"])
    assert table.sort_values("test_R2")["Model"].tolist() == ["B", "A", "C"]
    ranked = api.get_leaderboard(rank_metric="MSE")
    assert ranked["Model"].tolist()[2] == "A" and ranked.index.tolist()[2] == 0
    assert set(ranked["Model"].tolist()[:2]) == {"B", "C"}  # tied: the training scores never decide
    assert api.get_leaderboard("R2")["Model"].tolist() == ["C", "A", "B"]
    registered = api.get_leaderboard_registered("R2")
    assert registered["Model"].tolist() == ["C", "A"] and registered.index.tolist() == [0, 1]
    assert api.get_leaderboard_registered()["Model"].tolist() == ["C", "A"]


@pytest.mark.parametrize("rank_metric", ["x1", "mse", "", ["x1"], ["MSE"], ("MSE",), np.array(["MSE", "R2"]),
                                         {"MSE": 1}, 1.5, True])
@pytest.mark.parametrize("board", ["get_leaderboard", "get_leaderboard_registered"])
def test_a_rank_metric_that_is_no_metric_name_is_answered_with_the_names(board, rank_metric):
    api = _with_records(dict(RECORDS), registered=["A", "B"])
    with pytest.raises(KelvraError) as refused:
        getattr(api, board)(rank_metric=rank_metric)
    assert str(refused.value) == "Unsupported value of rank_metric; the metrics of this regression task are MSE, R2."
    # A value of the wrong type is still a TypeError for callers that catch one.
    assert isinstance(refused.value, TypeError) == (not isinstance(rank_metric, str))


def test_leaderboard_edges():
    # No record yet: both boards are the table of their columns, with no rows.
    for board in (_with_records({}).get_leaderboard(), _with_records({}).get_leaderboard(rank_metric="R2")):
        assert list(board.columns) == ["Model", "test_MSE", "test_R2", "train_MSE", "train_R2", "Time"] and board.empty
    api = _with_records(dict(RECORDS), registered=["Z"])
    # Nothing registered with a record: the board's columns without rows, and a bad metric refused all the same.
    empty = api.get_leaderboard_registered()
    assert list(empty.columns) == ["Model", "test_MSE", "test_R2", "train_MSE", "train_R2", "Time"] and empty.empty
    assert api.get_leaderboard_registered(rank_metric="R2").empty
    with pytest.raises(KelvraError, match="^Unsupported value of rank_metric"):
        api.get_leaderboard_registered(rank_metric="abc")
    with pytest.raises(KelvraError, match="^Unsupported value of rank_metric; the metrics of this regression "
                                          "task are MSE, R2.$"):
        api.get_leaderboard(rank_metric="AUC")
    partial = _with_records({"A": RECORDS["A"], "D": {"test_MSE": -1.0, "train_MSE": -2.0, "fit_time": 1.0}})
    assert np.isnan(partial.get_leaderboard().loc[1, "test_R2"])
    other_scorers = _with_records({"D": {"test_ACC": 0.9, "train_ACC": 0.8, "fit_time": 1.0}})
    with pytest.raises(KeyError):
        other_scorers.get_leaderboard()
    assert isinstance(api.get_leaderboard(), pd.DataFrame)
    assert api.training_record == RECORDS  # tables are built anew and change nothing


# The package's own modules compiled as ``python -O`` compiles them (assert statements dropped, ``__debug__``
# false), the libraries as usual: under ``-O`` itself every library module would be compiled again from its
# source (no optimised bytecode is installed), ten seconds of processor time for what only the package decides.
_OPTIMISED_PACKAGE = """
import importlib.machinery, sys

class _OptimisedSource(importlib.machinery.SourceFileLoader):
    def get_code(self, fullname):
        return compile(self.get_data(self.path), self.path, "exec", dont_inherit=True, optimize=1)

class _OptimisedPackage(importlib.machinery.PathFinder):
    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if fullname.split(".")[0] != "kelvra":
            return None
        found = super().find_spec(fullname, path, target)
        if found is not None and isinstance(found.loader, importlib.machinery.SourceFileLoader):
            found.loader = _OptimisedSource(found.loader.name, found.loader.path)
        return found

sys.meta_path.insert(0, _OptimisedPackage)
"""


def test_registration_checks_hold_under_optimisation(tmp_path):
    # The checks raise explicitly, so `python -O` (which drops assert statements) keeps them.
    script = tmp_path / "check.py"
    script.write_text(
        _OPTIMISED_PACKAGE +
        "import numpy as np\n"
        "from kelvra.workflow import estimator_service\n"
        "from kelvra.workflow.estimator_service import ModelAPI\n"
        "class Data:\n"
        "    task_type = 'regression'\n"
        "    scoring = {}\n"
        "class Pipe:\n"
        "    name = 'p'\n"
        "    def __init__(self, est): self.estimator = est\n"
        "    def get_data(self, test=False): return np.zeros((3, 2)), np.zeros(3), None\n"
        "class NoFit:\n"
        "    _estimator_type = 'regressor'\n"
        "    def predict(self, X): return np.zeros(len(X))\n"
        "# The package really is the optimised one: its own assert statements are gone.\n"
        "assert isinstance(estimator_service.__loader__, _OptimisedSource)\n"
        "try:\n"
        "    ModelAPI(Data(), [], {}).register_model(Pipe(NoFit()), support_hpo=True)\n"
        "except AssertionError as exc:\n"
        "    print(exc)\n"
    )
    src = str(Path(estimator_service.__file__).resolve().parents[2])
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600,
                         env={**os.environ, "PYTHONPATH": src})
    assert out.stdout.strip() == "Model does not include function fit", out.stderr


class PredictingPipeline:
    """A pipeline that already holds its predictions of both sides."""

    def __init__(self, y, prediction, proba=None, weights=None):
        self.side = (np.zeros((len(y), 1)), np.asarray(y), weights)
        self.predictions = (np.asarray(prediction), None if proba is None else np.asarray(proba))

    def get_data(self, train=False, test=False):
        return self.side

    def get_predictions(self, train=False, test=False):
        return self.predictions


_CLS = {"ACC": get_scorer("accuracy"), "AUC": get_scorer("roc_auc")}
_REG = {"MSE": get_scorer("neg_mean_squared_error"), "R2": get_scorer("r2")}


@pytest.mark.parametrize("pipeline, scoring, classification, scored", [
    (PredictingPipeline([1.0, 2.0, 4.0], [1.5, 2.0, 3.0]), _REG, False, True),
    (PredictingPipeline([1.0, 2.0, 4.0], [1.5, np.nan, 3.0]), _REG, False, False),    # the scorer raises
    (PredictingPipeline([0, 1, 1], [0, 1, 0], [0.2, 0.7, 0.4]), _CLS, True, True),
    (PredictingPipeline([0, 1, 1], [0, 1, 0], [0.2, 1.7, 0.4]), _CLS, True, False),  # not a probability
    # A side of one class (among its weighted rows): the engine's NaN AUC, where the log-loss scorer stops.
    (PredictingPipeline([1, 1, 1], [0, 1, 0], [0.2, 0.7, 0.4]), _CLS, True, True),
    (PredictingPipeline([0, 1, 1], [0, 1, 0], [0.2, 0.7, 0.4], np.array([1.0, 0.0, 0.0])), _CLS, True, True),
    (PredictingPipeline([0, 1, 1], [0, 2, 0], [0.2, 0.7, 0.4]), _CLS, True, False),  # a label not 0 or 1
    (PredictingPipeline([0, 1, 1], [0, 1, 0], [0.2, 0.7, 0.4]),
     {"ACC": get_scorer("accuracy"), "precision": get_scorer("precision")}, True, False),  # a metric of its own
])
def test_the_native_scores_leave_to_the_scorers_what_the_engine_would_read_otherwise(
        pipeline, scoring, classification, scored):
    from kelvra.workflow.leaderboard_scores import native_scores

    record = native_scores(pipeline, scoring, classification)
    assert (record is not None) == scored
    if scored:
        y, prediction = pipeline.side[1], pipeline.predictions[0]
        if classification:
            weights = pipeline.side[2]
            assert record["test_ACC"] == pytest.approx(accuracy_score(y, prediction, sample_weight=weights))
            kept = y if weights is None else y[weights > 0]
            if np.unique(kept).size == 2:
                assert record["train_AUC"] == pytest.approx(1.0)
            else:
                assert np.isnan(record["train_AUC"])
        else:
            assert record["test_MSE"] == pytest.approx(-mean_squared_error(y, prediction))
            assert record["train_R2"] == pytest.approx(r2_score(y, prediction))
