"""The model road of the Experiment facade over the real data road: train, register, diagnose."""

import numpy as np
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
    assert result.msg is None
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
    assert exp.model_api.model_config["gam"]["n_splines"] == 8
    assert exp.model_api.custom_model_dict["gam"].estimator.n_splines == 8


@pytest.mark.parametrize("kwargs, message", [
    ({"model": "ebm"}, "Unsupported value of model; the models are glm, gam"),
    ({"model": ["glm", "glm"]}, "model names a model more than once."),
    ({"model": None}, "model should be a model name"),
    ({"model": "glm", "params": {"ebm": {}}}, "Unsupported value of params"),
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
    assert exp.register("glm").msg == 'A model named "glm" is already registered.'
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
