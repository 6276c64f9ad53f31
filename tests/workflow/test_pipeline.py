"""ModelPipeline over a real prepared DataSet, for both tasks."""

import copy

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from kelvra.data.base import DataSet
from kelvra.data.model_cache import rows_of
from kelvra.exceptions import KelvraError
from kelvra.models import GAMClassifier, GLMClassifier, GLMRegressor, XGB2Classifier
from kelvra.models.wrapper.general import RegressorWrapper
from kelvra.workflow.pipeline import ModelPipeline


@pytest.fixture(scope="module")
def mixed_frame():
    gen = np.random.default_rng(21)
    n = 60
    frame = pd.DataFrame({
        "income": gen.normal(50.0, 10.0, size=n),
        "region": gen.choice(["north", "south", "west"], size=n),
        "age": gen.integers(20, 70, size=n).astype(float),
        "weight": gen.uniform(0.5, 2.0, size=n),
    })
    frame["amount"] = 0.1 * frame["income"] + 2.0 * (frame["region"] == "south") + gen.normal(size=n)
    frame["default"] = np.where(frame["amount"] > frame["amount"].median(), "yes", "no")
    return frame


def prepared(frame, target, task, drop):
    dataset = DataSet(data=frame.drop(columns=[drop]))
    dataset.data_prepare(target_name=target, sample_weight_name="weight", task_type=task, test_ratio=0.25,
                         random_state=3)
    return dataset


@pytest.fixture
def regression(mixed_frame):
    dataset = prepared(mixed_frame, "amount", "regression", drop="default")
    estimator = GLMRegressor(feature_names=dataset.feature_names, feature_types=dataset.feature_types)
    return dataset, ModelPipeline(dataset=dataset, estimator=estimator)


@pytest.fixture
def classification(mixed_frame):
    dataset = prepared(mixed_frame, "default", "classification", drop="amount")
    estimator = GAMClassifier(feature_names=dataset.feature_names, feature_types=dataset.feature_types,
                              n_splines=5)
    return dataset, ModelPipeline(dataset=dataset, estimator=estimator)


def test_round_trip_and_data_dictionary(regression):
    dataset, pipeline = regression
    assert pipeline.get_feature_names() == ["income", "region", "age"]  # untrained pipelines answer too
    assert pipeline.get_feature_types() == ["numerical", "categorical", "numerical"]
    assert pipeline.name == "GLMRegressor" and pipeline.dataset is dataset
    X_raw, y_raw, w = pipeline.get_raw_data(train=True)
    assert list(X_raw.columns) == ["income", "region", "age"] and len(X_raw) == len(dataset.train_idx)
    assert pipeline.fit(X_raw, y_raw, w) is pipeline

    X_train, y_train, w_train = pipeline.get_data(train=True)
    X_test, y_test, _ = pipeline.get_data(test=True)
    assert X_train.ndim == 2 and X_train.dtype == float and X_train.shape[1] == 3
    np.testing.assert_array_equal(w_train, w)
    assert set(np.unique(X_train[:, 1])) <= {0.0, 1.0, 2.0}  # category codes reach the GLM's encoder

    data = pipeline.get_data_dict()
    assert set(data) == {"x", "y", "prediction", "train_idx", "test_idx", "sample_weight", "feature_names",
                         "feature_types", "target_name", "predict_name"}  # no probabilities for regression
    n = data["x"].shape[0]
    assert np.array_equal(np.sort(np.concatenate([data["train_idx"], data["test_idx"]])), np.arange(n))
    np.testing.assert_array_equal(data["x"][data["test_idx"]], X_test)
    # The diagnosers' gathers of these rows are the cached parts themselves.
    assert rows_of(data["x"], data["train_idx"]) is X_train and rows_of(data["x"], data["test_idx"]) is X_test
    np.testing.assert_array_equal(data["y"][data["train_idx"]], y_train)
    np.testing.assert_array_equal(data["prediction"], pipeline.estimator.predict(data["x"]))
    assert data["predict_name"] == "amount_predict" and data["target_name"] == "amount"
    duplicate = copy.deepcopy(data)
    np.testing.assert_array_equal(duplicate["x"], data["x"])
    X_all, _, _ = pipeline.get_data()
    np.testing.assert_array_equal(X_all, data["x"])
    np.testing.assert_array_equal(pipeline.get_removed_data()[0], X_test)
    assert pipeline.get_data(train=True, test=True)[0].shape == X_train.shape  # train wins


def test_classification_dictionary(classification):
    dataset, pipeline = classification
    pipeline.fit(*pipeline.get_raw_data(train=True))
    data = pipeline.get_data_dict()
    assert set(np.unique(data["y"])) == {0.0, 1.0}
    assert data["prediction_proba"].ndim == 1
    np.testing.assert_allclose(data["prediction_proba"], pipeline.estimator.predict_proba(data["x"])[:, 1])
    assert set(np.unique(data["prediction"])) <= {0.0, 1.0}
    assert pipeline.transform_original("default", np.array([0.0, 1.0]))[1] == "target"
    assert list(pipeline.transform_original("default", np.array([0.0, 1.0]))[0]) == ["no", "yes"]


@pytest.mark.parametrize("make", [
    lambda names, types: GLMClassifier(feature_names=names, feature_types=types),
    lambda names, types: GAMClassifier(feature_names=names, feature_types=types, n_splines=5),
    lambda names, types: XGB2Classifier(feature_names=names, feature_types=types, n_estimators=5),
])
def test_thresholded_classifiers_predict_once_for_both_outputs(classification, make):
    dataset, _ = classification
    estimator = make(dataset.feature_names, dataset.feature_types)
    pipeline = ModelPipeline(dataset=dataset, estimator=estimator)
    pipeline.fit(*pipeline.get_raw_data(train=True))
    x = pipeline.get_data()[0]
    expected_labels, expected_proba = estimator.predict(x), estimator.predict_proba(x)[:, 1]
    calls = []
    original = type(estimator).predict_proba
    estimator.predict_proba = lambda X: calls.append(len(X)) or original(estimator, X)
    try:
        prediction, proba = pipeline.get_predictions()
    finally:
        del estimator.predict_proba
    assert calls == [len(x)]
    np.testing.assert_array_equal(prediction, expected_labels)
    np.testing.assert_array_equal(proba, expected_proba)


def test_a_classifier_with_its_own_predict_is_asked_for_labels(classification):
    dataset, _ = classification

    class Inverted(GAMClassifier):
        def predict(self, X):
            return 1.0 - super().predict(X)

    estimator = Inverted(feature_names=dataset.feature_names, feature_types=dataset.feature_types, n_splines=5)
    pipeline = ModelPipeline(dataset=dataset, estimator=estimator)
    pipeline.fit(*pipeline.get_raw_data(train=True))
    prediction, _ = pipeline.get_predictions()
    np.testing.assert_array_equal(prediction, estimator.predict(pipeline.get_data()[0]))


def test_transform_original(regression):
    dataset, pipeline = regression
    pipeline.fit(*pipeline.get_raw_data(train=True))
    X_all, _, _ = pipeline.get_data()
    raw = dataset.data["income"].to_numpy()[np.sort(np.concatenate([dataset.train_idx, dataset.test_idx]))]
    labels, kind = pipeline.transform_original("income", X_all[:, 0])
    assert kind == "numerical"
    np.testing.assert_allclose(labels, raw)
    labels, kind = pipeline.transform_original("region", np.array([-1.0, 0.0, 0.5, 1.0, 2.0, 3.0]))
    assert kind == "categorical" and list(labels) == ["", "north", "", "south", "west", ""]
    for name in ("amount", "amount_predict"):
        values, kind = pipeline.transform_original(name, np.array([1.5]))
        assert kind == "target" and values.ravel()[0] == 1.5
    with pytest.raises(KelvraError):
        pipeline.transform_original("nothing", np.array([0.0]))
    assert callable(pipeline.transform_original)


def test_a_trained_pipeline_keeps_its_columns(regression):
    dataset, pipeline = regression
    pipeline.fit(*pipeline.get_raw_data(train=True))
    dataset.apply_feature_select(["income", "age"])
    try:
        assert pipeline.get_feature_names() == ["income", "region", "age"]
        X, _, _ = pipeline.get_data(test=True)
        assert X.shape[1] == 3
        pipeline.estimator.predict(X)
        # A new fit trains on the dataset's current features.
        fresh = ModelPipeline(dataset=dataset, estimator=GLMRegressor())
        assert fresh.get_feature_names() == ["income", "age"]
        assert list(fresh.get_raw_data(train=True)[0].columns) == ["income", "age"]
    finally:
        dataset.apply_feature_select(["income", "region", "age"])


def test_fitted_estimators_and_fit_results(mixed_frame):
    dataset = prepared(mixed_frame, "default", "classification", drop="amount")
    glm = GLMClassifier(feature_names=dataset.feature_names, feature_types=dataset.feature_types)
    pipeline = ModelPipeline(dataset=dataset, estimator=glm, name="glm")
    pipeline.fit(*pipeline.get_raw_data(train=True))
    assert pipeline.name == "glm" and pipeline.estimator is glm and glm.__sklearn_is_fitted__()
    # A pipeline built on a fitted estimator answers with the columns of that moment.
    registered = ModelPipeline(dataset=dataset, estimator=glm)
    assert registered.get_feature_names() == dataset.feature_names

    facade = GLMRegressor()
    regression = prepared(mixed_frame, "amount", "regression", drop="default")
    ModelPipeline(dataset=regression, estimator=facade).fit(*ModelPipeline(
        dataset=regression, estimator=facade).get_raw_data(train=True))
    assert facade.__sklearn_is_fitted__()  # the facade's fit returns its engine; the pipeline keeps the facade

    calls = []
    wrapper = RegressorWrapper(predict_func=lambda X: np.zeros(len(X)), fit_func=lambda *a: calls.append(a))
    pipeline = ModelPipeline(dataset=regression, estimator=wrapper)
    pipeline.fit(*pipeline.get_raw_data(train=True))  # the wrapper's fit returns None
    assert len(calls) == 1 and pipeline.get_data_dict()["prediction"].shape == (60,)


def test_unprepared_dataset_is_refused(mixed_frame):
    pipeline = ModelPipeline(dataset=DataSet(data=mixed_frame), estimator=GLMRegressor())
    with pytest.raises(KelvraError):
        pipeline.get_data(train=True)


def test_plain_predicting_object_counts_as_trained():
    from kelvra.workflow.pipeline import _is_fitted

    class Plain:
        def predict(self, X):
            return X[:, 0]

    assert _is_fitted(Plain())
    assert not _is_fitted(object())


class CountingRegressor(LinearRegression):
    """A regression model that counts its predictions."""

    predict_calls = 0

    def predict(self, X):
        self.predict_calls += 1
        return super().predict(X)

    def fit(self, X, y, sample_weight=None):
        return super().fit(X, y, sample_weight)


def test_predictions_on_own_rows_are_cached_until_a_change(regression):
    dataset, _ = regression
    model = CountingRegressor()
    pipeline = ModelPipeline(dataset=dataset, estimator=model)
    pipeline.fit(*pipeline.get_raw_data(train=True))
    first = pipeline.get_data_dict()
    assert pipeline.get_data_dict()["prediction"] is first["prediction"] and model.predict_calls == 1
    prediction, proba = pipeline.get_predictions(test=True)
    assert proba is None and model.predict_calls == 1
    np.testing.assert_array_equal(prediction, first["prediction"][first["test_idx"]])
    for array in (first["x"], first["y"], first["prediction"], prediction):
        with pytest.raises(ValueError):
            array[0] = 0.0

    # A new training, a new estimator or new rows each call for a new prediction.
    pipeline.fit_model_scale(*pipeline.get_data(train=True))
    pipeline.get_data_dict()
    assert model.predict_calls == 2
    pipeline.estimator = other = CountingRegressor().fit(*pipeline.get_data(train=True)[:2])
    pipeline.get_data_dict()
    assert other.predict_calls == 1
    dataset.update_outlier([int(dataset.test_idx[0])])
    try:
        data = pipeline.get_data_dict()
        # Rows left out change no row's values: the rows in use keep the answers they had.
        assert other.predict_calls == 1 and data["prediction"].shape[0] == data["x"].shape[0]
        np.testing.assert_array_equal(data["prediction"], other.predict(data["x"]))
    finally:
        dataset.update_outlier([])
    # The row restored is predicted alone, once.
    data = pipeline.get_data_dict()
    assert other.predict_calls == 3 and data["prediction"].shape[0] == data["x"].shape[0]
    np.testing.assert_array_equal(data["prediction"], other.predict(data["x"]))


class FailingRegressor(LinearRegression):
    """A regression model whose predict fails while ``failing`` is set (a row it cannot score, an interrupt)."""

    failing = False

    def predict(self, X):
        if self.failing:
            raise RuntimeError("interrupted")
        return super().predict(X)


@pytest.mark.parametrize("left_out_again", [
    [0, 1],  # the rows first left out: every row in use has its answer (the last one read past the answers)
    [0, 1, -2, -1],  # with the table's last two rows: rows read two places off, no error
])
def test_a_prediction_that_failed_leaves_the_answers_held_of_the_rows_they_are_of(regression, left_out_again):
    dataset, _ = regression
    n_rows = dataset.data.shape[0]
    model = FailingRegressor()
    pipeline = ModelPipeline(dataset=dataset, estimator=model)
    pipeline.fit(*pipeline.get_raw_data(train=True))
    dataset.update_outlier([0, 1])
    try:
        pipeline.get_predictions()
        dataset.update_outlier([])
        model.failing = True
        with pytest.raises(RuntimeError):
            pipeline.get_predictions()  # the rows restored are not answered
        model.failing = False
        dataset.update_outlier(sorted(position % n_rows for position in left_out_again))
        x = pipeline.get_data()[0]
        np.testing.assert_array_equal(pipeline.get_predictions()[0], LinearRegression.predict(model, x))
    finally:
        dataset.update_outlier([])
    np.testing.assert_array_equal(pipeline.get_predictions()[0], LinearRegression.predict(model, pipeline.get_data()[0]))


def test_training_rows_are_taken_from_the_cache_when_first_gathered_and_never_once_the_rows_changed(regression):
    # Many diagnosers read only the test rows: the data dictionary puts the training part aside only when a
    # diagnoser first gathers it, and never once the rows in use have changed (they would be other rows).
    dataset, pipeline = regression
    pipeline.fit(*pipeline.get_raw_data(train=True))
    names = pipeline.get_feature_names()
    dataset._model_cache.drop()
    data = pipeline.get_data_dict()
    assert dataset.held_model_part("train", names) is None and dataset.held_model_part("test", names) is not None
    rows = rows_of(data["x"], data["train_idx"])
    assert rows is dataset.held_model_part("train", names) and rows_of(data["x"], data["train_idx"]) is rows
    np.testing.assert_array_equal(rows, data["x"][data["train_idx"]])
    dataset._model_cache.drop()
    data = pipeline.get_data_dict()
    dataset.update_outlier([int(dataset.train_idx[0])])
    try:
        stale = rows_of(data["x"], data["train_idx"])
        assert stale.flags.writeable and dataset.held_model_part("train", names) is None
        np.testing.assert_array_equal(stale, data["x"][data["train_idx"]])
    finally:
        dataset.update_outlier([])
