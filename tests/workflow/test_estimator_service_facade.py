"""The model road of the Experiment facade over the real data road: train, register, diagnose."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression

import kelvra


def _experiment(frame, target, task_type):
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target=target, task_type=task_type, silent=True).msg is None
    return exp


@pytest.fixture(scope="module")
def trained(friedman_frame):
    exp = _experiment(friedman_frame, "target", "regression")
    result = exp.model_train(model=["glm", "gam"], params={"gam": {"n_splines": 8}})
    assert result.msg == '"gam" was trained with n_splines=8; its other parameters are at their defaults.'
    return exp, result


class ColumnModel(RegressorMixin, BaseEstimator):
    """A user model whose predictions come as one column (or several)."""

    def __init__(self, width=1):
        self.width = width

    def fit(self, X, y, sample_weight=None):
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return np.repeat(self.model_.predict(X).reshape(-1, 1), self.width, axis=1)


def test_training_returns_the_leaderboard(trained):
    exp, result = trained
    assert result.data["Model"].tolist() == ["glm", "gam"]
    assert list(result.data.columns) == ["Model", "test_MSE", "test_MAE", "test_R2", "train_MSE", "train_MAE",
                                         "train_R2", "Time"]
    # The setting is the call's own: the service's configuration keeps the defaults.
    assert exp.model_api.model_config["gam"]["n_splines"] == 20
    assert exp.model_api.custom_model_dict["gam"].estimator.n_splines == 8


@pytest.mark.parametrize("kwargs, message", [
    ({"model": "gaminet"}, "Unsupported value of model; the models are glm, gam"),
    ({"model": ["glm", "glm"]}, "model names a model more than once."),
    ({"model": None}, "model should be a model name"),
    ({"model": "glm", "params": {"gaminet": {}}}, "Unsupported value of params"),
])
def test_bad_training_requests_change_nothing(trained, kwargs, message):
    exp, _ = trained
    records = dict(exp.model_api.training_record)
    result = exp.model_train(**kwargs)
    assert result.msg is not None and result.msg.startswith(message)
    assert exp.model_api.training_record == records


def test_an_estimator_is_trained_under_its_name(friedman_frame):
    exp = _experiment(friedman_frame, "target", "regression")
    result = exp.model_train(model=LinearRegression(), name="ols")
    assert result.msg is None and result.data["Model"].tolist() == ["ols"]


def test_registration_and_its_refusals(friedman_frame):
    exp = _experiment(friedman_frame, "target", "regression")
    exp.model_train(model="glm")
    result = exp.register("glm")
    assert result.msg is None and result.data["Model"].tolist() == ["glm"]
    # The same registration asked again (a cell run twice) keeps it and says so.
    again = exp.register("glm")
    assert again.msg == '"glm" is already registered: it was kept as it is.' and again.msg_type == "info"
    column_model = ColumnModel().fit(*exp.model_api.make_pipeline(None).get_data(train=True)[:2])
    assert exp.register(column_model, name="column").msg is None
    assert exp.model_api.registered_pipeline["column"].estimator.predict(np.zeros((3, 5))).shape == (3,)
    wide = ColumnModel(width=2).fit(*exp.model_api.make_pipeline(None).get_data(train=True)[:2])
    refused = exp.register(wide, name="wide")
    assert refused.msg == "Model predict output should have one value per row."
    assert "wide" not in exp.model_api.registered_pipeline and "wide" not in exp.model_api.training_record
    exp.model_train(model="gam")
    taken = exp.register(column_model, name="gam")
    assert taken.msg == 'The name "gam" belongs to another trained model.'
    assert exp.register("missing").msg == 'No trained model is named "missing".'


def test_diagnosing_trained_and_registered_models(trained):
    exp, _ = trained
    table = exp.model_diagnose(model="gam", show="accuracy_table")
    assert table.msg is None and list(table.data.index) == ["Train", "Test", "Gap"]
    residual = exp.model_diagnose(model="glm", show="accuracy_residual", show_feature="X1", original_scale=True)
    assert residual.msg is None and len(residual.data) == len(exp.dataset.train_idx)
    unknown = exp.model_diagnose(model="xgb9", show="accuracy_table")
    assert unknown.msg == "Unsupported value of model; the models are glm, gam."


def test_classification_accuracy_plot(credit_frame):
    exp = _experiment(credit_frame, "default", "classification")
    assert exp.model_train(model="glm").msg is None
    result = exp.model_diagnose(model="glm", show="accuracy_plot")
    assert result.msg is None and len(result.figure.axes) == 3
    assert result.data.to_numpy().sum() == len(exp.dataset.test_idx)


def test_models_need_prepared_data(friedman_frame):
    exp = kelvra.Experiment()
    assert exp.model_train(model="glm").msg == 'Need to run "data_prepare" first.'
    exp.data_loader(data=friedman_frame)
    assert exp.model_diagnose(model="glm", show="accuracy_table").msg == 'Need to run "data_prepare" first.'


class ProbabilityModel:
    """A plain user model with the classifier's methods; ``declared`` sets its estimator type."""

    def __init__(self, declared):
        if declared:
            self._estimator_type = "classifier"

    def fit(self, X, y, sample_weight=None):
        return self

    def predict(self, X):
        return (np.asarray(X)[:, 0] > 0.5).astype(int)

    def predict_proba(self, X):
        share = np.clip(np.asarray(X, dtype=float)[:, 0], 0, 1)
        return np.c_[1 - share, share]


def test_classification_needs_a_declared_classifier(credit_frame):
    # Undeclared objects cannot be scored by the classification scorers: a
    # clear refusal, before any fit or record, instead of scikit-learn's error.
    exp = _experiment(credit_frame, "default", "classification")
    message = ('A model for a classification task should declare itself a classifier '
               '(_estimator_type "classifier") and offer predict_proba.')
    assert exp.register(ProbabilityModel(declared=False), name="plain").msg == message
    assert exp.model_train(model=ProbabilityModel(declared=False), name="plain").msg == message
    assert exp.model_train(model=LinearRegression(), name="ols").msg == message
    api = exp.model_api
    assert "plain" not in api.training_record and "ols" not in api.training_record
    assert not api.registered_pipeline and not api.training_failed_list
    registered = exp.register(ProbabilityModel(declared=True), name="plain")
    assert registered.msg is None and registered.data["Model"].tolist() == ["plain"]


def test_training_never_takes_a_registered_name(friedman_frame):
    # The registered leaderboard reads the record under the registered name:
    # another model trained under that name would show its scores instead.
    exp = _experiment(friedman_frame, "target", "regression")
    exp.model_train(model="glm")
    exp.register("glm")
    api = exp.model_api
    record, config = dict(api.training_record["glm"]), api.model_config
    refused = exp.model_train(model=LinearRegression(), name="glm")
    assert refused.msg == 'The name "glm" belongs to a registered model.'
    again = exp.model_train(model=["gam", "glm"], params={"glm": {"l1_regularization": 0.5}})
    assert again.msg == ('The model "glm" is registered and keeps the setting it was scored with. To train '
                         'another setting, give it as an estimator under a new name: '
                         'model_train(model=GLMRegressor(...), name="glm_2").')
    assert api.training_record == {"glm": record} and api.model_config is config
    assert api.custom_model_dict["glm"] is api.registered_pipeline["glm"]
    assert exp.model_train(model=LinearRegression(), name="ols").msg is None
    # The training cell run again with no new setting: the others train, the registered one is kept.
    rerun = exp.model_train(model=["gam", "glm"])
    assert rerun.msg == 'The registered model "glm" was kept as it is.' and rerun.msg_type == "info"
    assert api.training_record["glm"] == record and "gam" in api.training_record
    assert api.custom_model_dict["glm"] is api.registered_pipeline["glm"]
    assert exp.model_train(model="glm").msg == 'The registered model "glm" was kept as it is.'


def test_a_new_preparation_starts_a_new_model_service(friedman_frame):
    # Models of an earlier split were scored on other rows (or another
    # target): ranking or diagnosing them against the new split is wrong.
    exp = _experiment(friedman_frame, "target", "regression")
    exp.model_train(model="glm")
    first = exp.model_api
    assert exp.model_api is first
    assert exp.data_prepare(target="target", task_type="regression", random_state=1, test_ratio=0.5,
                            silent=True).msg == "The new preparation reset the 1 trained or registered models."
    assert exp.model_api is not first
    board = exp.model_train(model="gam")
    assert board.msg is None and board.data["Model"].tolist() == ["gam"]
    assert exp.data_prepare(target="X0", task_type="regression", silent=True).msg == \
        "The new preparation reset the 1 trained or registered models."
    stale = exp.model_diagnose(model="gam", show="accuracy_table")
    assert stale.msg == 'Need to run "model_train" or "register" first.'


def test_a_part_with_a_single_class_is_refused_before_training(credit_frame):
    # AUC and log-loss are undefined on one class: a clear message instead
    # of scikit-learn's error from inside the scoring.
    exp = kelvra.Experiment()
    exp.data_loader(data=credit_frame)
    negatives = np.flatnonzero(credit_frame["default"].to_numpy() == 0)
    test_idx = negatives[:40]
    train_idx = np.setdiff1d(np.arange(len(credit_frame)), test_idx)
    assert exp.data_prepare(target="default", task_type="classification", train_idx=train_idx,
                            test_idx=test_idx, silent=True).msg is None
    message = "The test part holds a single class; prepare the data with another split."
    assert exp.model_train(model="glm").msg == message
    assert exp.model_api.training_record == {} and exp.model_api.training_failed_list == []


@pytest.mark.parametrize("part", ["test", "training"])
def test_a_regression_part_whose_rows_all_weigh_0_is_said_so(part):
    # Training rows that all weigh 0 leave nothing to learn from: the fits failed in scikit-learn's words.
    # Test rows that all weigh 0 leave every test score undefined: the board showed NaN without a word.
    gen = np.random.default_rng(0)
    frame = pd.DataFrame({"x": gen.normal(size=40), "w": gen.uniform(0.5, 2.0, 40)})
    frame["y"] = frame.x + gen.normal(size=40)
    test_idx = np.array([0, 1, 2, 3])
    train_idx = np.setdiff1d(np.arange(40), test_idx)
    frame.loc[test_idx if part == "test" else train_idx, "w"] = 0.0
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", sample_weight="w", train_idx=train_idx, test_idx=test_idx,
                     silent=True)
    trained = exp.model_train(model=["glm", "tree"])
    registered = exp.register(model=LinearRegression().fit(frame[["x"]], frame.y), name="outside")
    if part == "training":
        message = "The training part's rows all weigh 0; prepare the data with another split or other weights."
        assert trained.msg == registered.msg == message
        assert exp.model_api.training_record == {} and exp.model_api.training_failed_list == []
        return
    assert trained.msg == registered.msg == "The test rows all weigh 0: every test score is undefined (NaN)."
    board = exp.model_api.get_leaderboard()
    assert list(board.Model) == ["glm", "tree", "outside"]
    assert board.filter(like="test_").isna().all().all() and board.filter(like="train_").notna().all().all()


def test_a_pipeline_trained_on_an_earlier_preparation_is_not_registered_on_the_new_one():
    # The dataset object stays the same across preparations: the pipeline trained on the first split
    # would be scored on the second, its "test" rows partly rows it was trained on.
    gen = np.random.default_rng(1)
    frame = pd.DataFrame({"x": gen.normal(size=60)})
    frame["y"] = frame.x + gen.normal(size=60)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", random_state=0, silent=True)
    exp.model_train(model="glm")
    earlier = exp.model_api.custom_model_dict["glm"]
    # The same request again keeps the preparation, and the pipeline with it.
    exp.data_prepare(target="y", task_type="regression", random_state=0, silent=True)
    assert exp.register(model=earlier, name="same").msg is None
    exp.data_prepare(target="y", task_type="regression", random_state=1, silent=True)
    assert exp.register(model=earlier, name="earlier").msg == (
        "The pipeline was trained on an earlier preparation of the data (another split, target or weights): train "
        "the model again with model_train to register it.")
    assert exp.model_api.registered_pipeline == {} and exp.model_api.training_record == {}


def test_refused_parameters_leave_the_configuration_as_it_was(friedman_frame):
    # A parameter the model refuses, when built or when fitted, must not stay
    # in the configuration and break every later training of that model.
    exp = _experiment(friedman_frame, "target", "regression")
    api = exp.model_api
    config = api.model_config
    unknown = exp.model_train(model="glm", params={"glm": {"nope": 1}})
    assert unknown.msg == 'Unsupported parameter "nope" of glm.'
    assert api.model_config is config
    refused = exp.model_train(model="glm", params={"glm": {"l1_regularization": -1.0}})
    assert refused.msg == "l1_regularization of glm should be a number from 0 to 100; got -1.0."
    assert api.model_config is config and api.model_config["glm"]["l1_regularization"] != -1.0
    assert exp.model_train(model="glm").msg is None


def test_unknown_parameters_of_a_factory_model_are_refused(credit_frame):
    # The classification glm takes any keyword at construction: its accepted
    # parameters are read from an instance, and the known ones still pass.
    exp = _experiment(credit_frame, "default", "classification")
    refused = exp.model_train(model="glm", params={"glm": {"nope": 1}})
    assert refused.msg == 'Unsupported parameter "nope" of glm.'
    assert exp.model_train(model="glm", params={"glm": {"l1_regularization": 0.01}}).exception is None
    assert exp.model_api.custom_model_dict["glm"].estimator.get_params()["l1_regularization"] == 0.01
    # A parameter outside the table is said against the class's own default.
    assert exp.model_train(model="glm", params={"glm": {"random_state": 0}}).msg is None
    assert exp.model_train(model="glm", params={"glm": {"random_state": 3, "l2_regularization": 0.0}}).msg == \
        '"glm" was trained with random_state=3; its other parameters are at their defaults.'


def test_nominal_features_are_one_hot_and_unseen_test_categories_are_named():
    gen = np.random.default_rng(5)
    n = 400
    level = gen.choice(["north", "south", "east", "west", "mid"], size=n)
    effect = {"north": 0.0, "south": 3.0, "east": -2.0, "west": 1.0, "mid": 5.0}
    frame = pd.DataFrame({"region": level, "age": gen.uniform(size=n)})
    frame.loc[[3, 8], "region"] = "island"  # two test rows only
    frame["wage"] = frame["region"].map(effect).fillna(0.0) + frame["age"] + gen.normal(scale=0.3, size=n)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    rows = np.arange(n)
    assert exp.data_prepare(target="wage", task_type="regression", train_idx=rows[rows % 5 != 3],
                            test_idx=rows[rows % 5 == 3], silent=True).msg is None
    result = exp.model_train(model=["glm", "gam"], params={"gam": {"n_splines": 8}})
    assert result.msg_type == "info"
    assert result.msg.count("region (island)") == 2 and '"glm"' in result.msg and '"gam"' in result.msg
    # One coefficient per category, not one slope over the codes: the fit explains the levels.
    glm = exp.model_api.custom_model_dict["glm"].estimator
    assert glm.effects_["1D"]["region"]["type_dummy"] == ["region"] * 5  # the five training levels
    scores = result.data.set_index("Model")["test_R2"].astype(float)
    assert (scores > 0.9).all(), scores


@pytest.mark.parametrize("task, weighted", [("regression", False), ("regression", True),
                                            ("classification", False), ("classification", True)])
def test_training_scores_equal_the_scorers_and_ask_the_model_once_for_all_rows(
        friedman_frame, credit_frame, monkeypatch, task, weighted):
    from sklearn.linear_model import LogisticRegression
    from sklearn.metrics import check_scoring

    from kelvra.models.glm import BaseKvLinear

    frame, target = (friedman_frame, "target") if task == "regression" else (credit_frame, "default")
    frame = frame.copy()
    kwargs = {}
    if weighted:
        frame["w"] = np.random.default_rng(0).uniform(0.2, 3.0, len(frame))
        kwargs["sample_weight"] = "w"
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target=target, task_type=task, silent=True, **kwargs).msg is None

    scored_rows = []
    linear_output = BaseKvLinear._linear_output

    def counting(self, X):
        scored_rows.append(len(X))
        return linear_output(self, X)

    monkeypatch.setattr(BaseKvLinear, "_linear_output", counting)
    assert exp.model_train(model=["glm", "xgb2"]).msg is None
    user = LinearRegression() if task == "regression" else LogisticRegression()  # the latter with decision values
    assert exp.model_train(model=user, name="user").msg is None
    api = exp.model_api
    pipeline = api.custom_model_dict["glm"]
    assert scored_rows == [len(pipeline.get_data()[0])]  # one prediction of all rows, kept for the diagnoses

    scoring = api.dataset.scoring
    scorer = check_scoring(None, scoring=scoring)
    board = api.get_leaderboard().set_index("Model")
    for name in ("glm", "xgb2", "user"):
        pipeline = api.custom_model_dict[name]
        for side in ("test", "train"):
            x, y, w = pipeline.get_data(**{side: True})
            for metric, value in scorer(pipeline.estimator, x, y, sample_weight=w).items():
                # scikit-learn sums xgboost's float32 probabilities in float32.
                assert api.training_record[name][f"{side}_{metric}"] == pytest.approx(value, rel=1e-6, abs=1e-9)
                assert board.loc[name, f"{side}_{metric}"] == pytest.approx(round(value * scoring[metric]._sign, 4),
                                                                            abs=1.01e-4)


def test_a_trained_pipeline_registers_under_the_name_it_was_trained_as(friedman_frame):
    # The trained pipeline itself, given without a name, is the model trained as "glm": registered under its
    # class name instead, the leaderboard listed the one model twice, once under a name the user never gave.
    exp = _experiment(friedman_frame, "target", "regression")
    exp.model_train(model="glm")
    exp.model_train(model=LinearRegression(), name="ols")
    api = exp.model_api
    for name in ("glm", "ols"):
        registered = exp.register(api.custom_model_dict[name])
        assert registered.msg is None and registered.data["Model"].tolist()[-1] == name
        assert api.registered_pipeline[name] is api.custom_model_dict[name]
    assert api.get_leaderboard()["Model"].tolist() == ["glm", "ols"]
    # Given again, it is the same registration asked again, as by its name.
    again = exp.register(api.custom_model_dict["glm"])
    assert again.msg == '"glm" is already registered: it was kept as it is.' and again.msg_type == "info"
    # A name given still wins.
    assert exp.register(api.custom_model_dict["glm"], name="glm_copy").msg is None
    assert list(api.registered_pipeline) == ["glm", "ols", "glm_copy"]
