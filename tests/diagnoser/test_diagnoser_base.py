"""The diagnoser base: task inference and the data that fit leaves for the diagnostics."""

import numpy as np
import pytest

from kelvra.diagnoser.base import BaseDiagnoser
from kelvra.exceptions import KelvraError


class _ProbaOnly:
    """Declares no type but offers probabilities."""

    def predict(self, x):
        return (x[:, 0] > 0).astype(int)

    def predict_proba(self, x):
        p = 1 / (1 + np.exp(-x[:, 0]))
        return np.column_stack([1 - p, p])


class _Plain:
    def predict(self, x):
        return x[:, 0] * 2.0


def _fit(diag, x, y, **kwargs):
    args = dict(prediction=None, prediction_proba=None, train_idx=None, test_idx=None, sample_weight=None,
                feature_names=None, feature_types=None, target_name="t", predict_name="t_predict")
    args.update(kwargs)
    diag.fit(x, y, args["prediction"], args["prediction_proba"], args["train_idx"], args["test_idx"],
             args["sample_weight"], args["feature_names"], args["feature_types"], args["target_name"],
             args["predict_name"])
    return diag


@pytest.mark.parametrize("estimator, task_type, proba_given, expected", [
    ("regressor", None, False, "regression"),
    ("classifier", None, False, "classification"),
    ("proba_only", None, False, "classification"),
    ("plain", None, False, "regression"),
    (None, None, True, "classification"),
    (None, None, False, "regression"),
    ("classifier", "regression", False, "regression"),
])
def test_task_type_is_settled_at_fit(reg_data, cls_data, estimator, task_type, proba_given, expected):
    x, y = cls_data["x"], cls_data["y"]
    models = {"regressor": reg_data["model"], "classifier": cls_data["model"], "proba_only": _ProbaOnly(),
              "plain": _Plain()}
    if estimator == "regressor":
        x, y = reg_data["x"], reg_data["y"]
    model = models.get(estimator)
    kwargs = {}
    if model is None:
        kwargs["prediction"] = y
        if proba_given:
            kwargs["prediction_proba"] = np.full(len(y), 0.5)
    diag = _fit(BaseDiagnoser(model, task_type, 0), x, y, **kwargs)
    assert diag.task_type == expected
    assert diag.get_metric()[0] == ("MSE" if expected == "regression" else "ACC")


def test_an_unknown_task_type_is_refused():
    with pytest.raises(KelvraError, match=r"^task_type should be either classification or regression\.$"):
        BaseDiagnoser(None, "ranking", 0)


def test_predictions_computed_or_given(cls_data):
    x, y, model = cls_data["x"], cls_data["y"], cls_data["model"]
    diag = _fit(BaseDiagnoser(model, None, 0), x, y.reshape(-1, 1))
    assert diag.y.shape == (len(y),)
    np.testing.assert_array_equal(diag.pred, model.predict(x))
    np.testing.assert_array_equal(diag.pred_proba, model.predict_proba(x)[:, 1])
    given = _fit(BaseDiagnoser(model, None, 0), x, y, prediction=np.zeros((len(y), 1)),
                 prediction_proba=np.full(len(y), 0.25))
    assert given.pred.shape == (len(y),) and not given.pred.any()
    np.testing.assert_array_equal(given.pred_proba, 0.25)


def test_defaults_and_stored_names(reg_data):
    x, y = reg_data["x"], reg_data["y"]
    diag = _fit(BaseDiagnoser(reg_data["model"], "regression", 3), x, y)
    assert diag.feature_names == [f"X{i}" for i in range(x.shape[1])]
    assert diag.feature_types == ["numerical"] * x.shape[1]
    assert (diag.train_idx, diag.test_idx, diag.sample_weight, diag.pred_proba) == (None, None, None, None)
    assert (diag.target_name, diag.predict_name, diag.random_state) == ("t", "t_predict", 3)
    names = tuple(reg_data["feature_names"])
    diag = _fit(BaseDiagnoser(reg_data["model"], None, 0), x, y, feature_names=names,
                train_idx=reg_data["train_idx"], test_idx=reg_data["test_idx"])
    assert isinstance(diag.feature_names, list) and diag.feature_names.index("X2") == 2
    np.testing.assert_array_equal(diag.x[diag.test_idx, 1], x[200:, 1])


@pytest.mark.parametrize("kwargs, message", [
    ({"train_idx": np.arange(5)}, "train_idx and test_idx should be given together"),
    ({"test_idx": np.arange(5)}, "train_idx and test_idx should be given together"),
    ({"train_idx": np.arange(5), "test_idx": np.array([1.5])}, "test_idx should be a 1-D array"),
    ({"train_idx": np.arange(5), "test_idx": np.array([400])}, "outside the data"),
    ({"sample_weight": np.ones(7)}, "sample_weight should have one value per row"),
    ({"prediction": np.ones(7)}, "prediction should have one value per row"),
    ({"feature_names": ["a"]}, "feature_names should have one name per column"),
    ({"feature_types": ["numerical", "text", "numerical", "numerical", "numerical"]}, "feature_types"),
])
def test_bad_input_is_refused_before_anything_changes(reg_data, kwargs, message):
    diag = BaseDiagnoser(reg_data["model"], "regression", 0)
    with pytest.raises(KelvraError, match=message):
        _fit(diag, reg_data["x"], reg_data["y"], **kwargs)
    assert not hasattr(diag, "x")


def test_scored_data_needs_its_predictions(cls_data):
    x, y = cls_data["x"], cls_data["y"]
    with pytest.raises(KelvraError, match="prediction should be given"):
        _fit(BaseDiagnoser(None, "regression", 0), x, y)
    with pytest.raises(KelvraError, match="prediction_proba should be given"):
        _fit(BaseDiagnoser(None, "classification", 0), x, y, prediction=y)
    with pytest.raises(KelvraError, match="two-dimensional"):
        _fit(BaseDiagnoser(None, "regression", 0), x[:, 0], y, prediction=y)
