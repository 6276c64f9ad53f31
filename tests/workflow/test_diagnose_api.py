"""DiagnoseAPI over a scored-data stand-in pipeline: the accuracy keys, defaults and checks."""

import numpy as np
import pandas as pd
import pytest

from kelvra.diagnoser.accuracy import Accuracy
from kelvra.diagnoser.reliability import Reliability
from kelvra.workflow.diagnose_api import DiagnoseAPI


class ScoredDataset:
    """A dataset stand-in with what scored data offers: no scorers, no predict_name."""

    def __init__(self, task_type, random_state=0):
        self.task_type = task_type
        self.random_state = random_state


class ScoredPipeline:
    """The surface of a pipeline over predictions made elsewhere."""

    estimator = None
    transform_original = None

    def __init__(self, task_type, with_split=True, random_state=0, n=200):
        gen = np.random.default_rng(4)
        self.x = gen.normal(size=(n, 3))
        if task_type == "regression":
            self.y = self.x[:, 0] * 2 + gen.normal(size=n)
            self.pred = self.x[:, 0] * 2
            self.proba = None
        else:
            self.proba = 1 / (1 + np.exp(-2 * self.x[:, 0]))
            self.y = (gen.uniform(size=n) < self.proba).astype(float)
            self.pred = (self.proba > 0.5).astype(float)
        self.dataset = ScoredDataset(task_type, random_state)
        self.split = (np.arange(150), np.arange(150, n)) if with_split else (None, None)

    def get_data_dict(self):
        data = {"x": self.x, "y": self.y, "prediction": self.pred, "train_idx": self.split[0],
                "test_idx": self.split[1], "feature_names": ["a", "b", "c"], "feature_types": None}
        if self.proba is not None:
            data["prediction_proba"] = self.proba
        return data

    def get_feature_names(self):
        return ["a", "b", "c"]

    def get_feature_types(self):
        return ["numerical"] * 3

    def get_target_name(self):
        return "label"


@pytest.mark.parametrize("task_type, columns", [("regression", ["MSE", "MAE", "R2"]),
                                                ("classification", ["ACC", "AUC", "F1", "LogLoss", "Brier"])])
def test_accuracy_table_is_a_numeric_table(task_type, columns):
    pipeline = ScoredPipeline(task_type)
    result = DiagnoseAPI(pipeline=pipeline).model_diagnose(show="accuracy_table")
    assert result.msg is None and result.figure is None
    table = result.data
    assert list(table.columns) == columns and table.index.name == " "
    assert list(table.index) == ["Train", "Test", "Gap"] and (table.dtypes == float).all()
    reference = Accuracy(None, task_type)
    reference.fit(pipeline.x, pipeline.y, prediction=pipeline.pred, prediction_proba=pipeline.proba,
                  train_idx=np.arange(150), test_idx=np.arange(150, 200))
    np.testing.assert_allclose(table.to_numpy(), reference.scoring)
    result.show_message(use_widgets=False)


def test_a_missing_split_is_drawn_with_the_random_state():
    tables = {}
    for state in (0, 0, 5, None):
        pipeline = ScoredPipeline("regression", with_split=False, random_state=state)
        api = DiagnoseAPI(pipeline=pipeline)
        tables.setdefault(state, []).append(api.model_diagnose(show="accuracy_table").data)
        diagnoser = api._accuracy_diagnoser()
        assert len(diagnoser.test_idx) == 40 and len(diagnoser.train_idx) == 160
        assert not set(diagnoser.train_idx) & set(diagnoser.test_idx)
    pd.testing.assert_frame_equal(*tables[0])
    pd.testing.assert_frame_equal(tables[0][0], tables[None][0])  # None means 0
    assert not tables[0][0].equals(tables[5][0])


def test_a_single_index_array_takes_the_complement():
    pipeline = ScoredPipeline("regression")
    pipeline.split = (None, np.arange(20))
    diagnoser = DiagnoseAPI(pipeline=pipeline)._accuracy_diagnoser()
    np.testing.assert_array_equal(diagnoser.train_idx, np.arange(20, 200))


def test_accuracy_plot_is_for_classification():
    result = DiagnoseAPI(pipeline=ScoredPipeline("classification")).model_diagnose(show="accuracy_plot",
                                                                                  figsize=(9, 3))
    assert result.msg is None and len(result.figure.axes) == 3
    assert tuple(result.figure.get_size_inches()) == (9.0, 3.0)
    assert result.data.to_numpy().sum() == 50  # the confusion matrix of the 50 test rows
    refused = DiagnoseAPI(pipeline=ScoredPipeline("regression")).model_diagnose(show="accuracy_plot")
    assert refused.msg == "accuracy_plot is only available for classification." and refused.msg_type == "error"


class LabelledPipeline(ScoredPipeline):
    """Scored classification data whose classes the user named "stay" and "leave"."""

    def transform_original(self, feature_name, values):
        assert feature_name == "label"
        return np.array(["stay", "leave"], dtype=object)[np.asarray(values).astype(int)], "target"


def test_the_confusion_matrix_names_the_users_classes():
    pipeline = LabelledPipeline("classification")
    pipeline.pred = np.zeros_like(pipeline.pred)  # one predicted class: both still get a column
    result = DiagnoseAPI(pipeline=pipeline).model_diagnose(show="accuracy_plot")
    assert result.msg is None
    assert list(result.data.index) == ["stay", "leave"] and list(result.data.columns) == ["stay", "leave"]
    assert result.data["leave"].sum() == 0 and result.data.to_numpy().sum() == 50
    matrix_axes = result.figure.axes[-1]
    assert [t.get_text() for t in matrix_axes.get_xticklabels()] == ["stay", "leave"]
    assert [t.get_text() for t in matrix_axes.get_yticklabels()] == ["stay", "leave"]
    plain = DiagnoseAPI(pipeline=ScoredPipeline("classification")).model_diagnose(show="accuracy_plot")
    assert list(plain.data.index) == ["0", "1"]


class RescaledPipeline(ScoredPipeline):
    """Scored regression data whose feature "a" was standardised: original = 10 * model + 5."""

    def transform_original(self, feature_name, values):
        values = np.asarray(values, dtype=float)
        if feature_name == "a":
            return values * 10 + 5, "numerical"
        if feature_name == "label":
            return values, "target"
        return values, "numerical"


@pytest.mark.parametrize("show", ["frailzone", "overfit"])
def test_region_bounds_follow_original_scale(show):
    options = dict(show=show, slice_features=["a"], threshold=1.0, min_samples=5, metric="MSE")
    model_scale = DiagnoseAPI(pipeline=RescaledPipeline("regression")).model_diagnose(**options)
    original = DiagnoseAPI(pipeline=RescaledPipeline("regression")).model_diagnose(original_scale=True, **options)
    assert model_scale.msg is None and original.msg is None and len(model_scale.data) > 0
    values = RescaledPipeline("regression").x[:, 0]

    def inside(values, text):
        lower, upper = (float(bound) for bound in text[1:-1].split(", "))
        return (values >= lower) & ((values <= upper) if text.endswith("]") else (values < upper))

    # In the data's units each range holds the rows the model-scale range holds, with the same ends.
    for shown, model in zip(original.data["a"], model_scale.data["a"]):
        assert shown[-1] == model[-1]
        np.testing.assert_array_equal(inside(values * 10 + 5, shown), inside(values, model))
    pd.testing.assert_frame_equal(original.data.drop(columns=["a"]), model_scale.data.drop(columns=["a"]))


def test_accuracy_residual_defaults_to_the_given_predictions():
    pipeline = ScoredPipeline("regression")
    result = DiagnoseAPI(pipeline=pipeline).model_diagnose(show="accuracy_residual")
    assert result.msg is None
    assert list(result.data.columns) == ["x", "Residual"] and len(result.data) == 150
    np.testing.assert_allclose(result.data["x"], pipeline.pred[:150])
    np.testing.assert_allclose(result.data["Residual"], pipeline.y[:150] - pipeline.pred[:150])
    assert result.figure.axes[0].get_xlabel() == "label_predict"
    test_side = DiagnoseAPI(pipeline=pipeline).model_diagnose(show="accuracy_residual", show_feature="b",
                                                              use_test=True, original_scale=True)
    np.testing.assert_allclose(test_side.data["x"], pipeline.x[150:, 1])


def test_the_diagnoser_is_fitted_once_per_model(monkeypatch):
    calls = []
    original = Accuracy.fit
    monkeypatch.setattr(Accuracy, "fit", lambda self, *a, **k: calls.append(1) or original(self, *a, **k))
    pipeline = ScoredPipeline("classification")
    api = DiagnoseAPI(pipeline=pipeline)
    for show in ("accuracy_table", "accuracy_plot", "accuracy_residual"):
        assert api.model_diagnose(show=show).msg is None
    assert len(calls) == 1
    pipeline.estimator = object()  # another model: fitted anew (its predictions are still given)
    api.model_diagnose(show="accuracy_table")
    assert len(calls) == 2


def test_a_new_split_of_the_data_refits_the_cached_diagnosers():
    # A second data_prepare changes the dataset's split in place: every view
    # must follow it, not only those that were never asked for before.
    pipeline = ScoredPipeline("regression")
    pipeline.dataset.train_idx, pipeline.dataset.test_idx = pipeline.split
    api = DiagnoseAPI(pipeline=pipeline)
    before = api.model_diagnose(show="accuracy_table").data
    api.model_diagnose(show="resilience_perf")
    pipeline.split = (np.arange(50, 200), np.arange(50))
    pipeline.dataset.train_idx, pipeline.dataset.test_idx = pipeline.split
    after = api.model_diagnose(show="accuracy_table").data
    reference = Accuracy(None, "regression")
    reference.fit(pipeline.x, pipeline.y, prediction=pipeline.pred, train_idx=pipeline.split[0],
                  test_idx=pipeline.split[1])
    np.testing.assert_allclose(after.to_numpy(), reference.scoring)
    assert not np.allclose(before.to_numpy(), after.to_numpy())
    perf = api.model_diagnose(show="resilience_perf").data
    assert perf.iloc[-1, 1] == pytest.approx(after.loc["Test", "MSE"])


def test_robustness_on_too_few_worst_samples_answers_with_a_message():
    # Five test rows: the 10 % worst hold no row and every score is NaN.
    from sklearn.linear_model import LinearRegression

    pipeline = ScoredPipeline("regression")
    pipeline.estimator = LinearRegression().fit(pipeline.x, pipeline.y)
    pipeline.pred = pipeline.estimator.predict(pipeline.x)
    pipeline.split = (np.arange(195), np.arange(195, 200))
    api = DiagnoseAPI(pipeline=pipeline)
    empty = api.model_diagnose(show="robustness_perf_worst", alpha=0.1)
    assert empty.msg == ("No score could be computed on the worst test samples; "
                         "use a larger alpha or more test samples.")
    assert empty.figure is None and empty.data is None
    scored = api.model_diagnose(show="robustness_perf_worst", alpha=0.4)
    assert scored.msg is None and np.isfinite(scored.data["MSE"]).all()


@pytest.mark.parametrize("alpha", [0.1, 1.0])
def test_robustness_on_test_rows_that_all_weigh_0_names_the_weights(alpha):
    from sklearn.linear_model import LinearRegression

    pipeline = ScoredPipeline("regression")
    pipeline.estimator = LinearRegression().fit(pipeline.x, pipeline.y)
    pipeline.pred = pipeline.estimator.predict(pipeline.x)
    weights = np.r_[np.ones(150), np.zeros(50)]  # the test rows are 150..199
    data = pipeline.get_data_dict()
    pipeline.get_data_dict = lambda: {**data, "sample_weight": weights}
    api = DiagnoseAPI(pipeline=pipeline)
    refused = api.model_diagnose(show="robustness_perf_worst", alpha=alpha)
    assert refused.msg == ("No score could be computed on the worst test samples: the test samples all weigh 0, "
                           "and rows of weight 0 count for nothing; prepare the data with other weights.")
    assert api.model_diagnose(show="robustness_perf").msg == (
        "No score could be computed on the test samples: they all weigh 0, and rows of weight 0 count for "
        "nothing; prepare the data with other weights.")


@pytest.mark.parametrize("kwargs, message", [
    ({"show": "nope"}, "Unsupported value of show."),
    ({}, "Unsupported value of show."),
    ({"show": "accuracy_table", "figsize": (8, 6)}, "figsize is not an option of accuracy_table."),
    ({"show": "accuracy_plot", "figsize": [8, 6]}, "figsize should be a tuple of two positive numbers."),
    ({"show": "accuracy_residual", "show_feature": "zzz"}, "Unsupported value of show_feature."),
    ({"show": "accuracy_residual", "use_test": 1}, "use_test should be a bool."),
    ({"show": "accuracy_residual", "original_scale": "yes"}, "original_scale should be a bool."),
])
def test_bad_options_answer_with_a_message(kwargs, message):
    api = DiagnoseAPI(pipeline=ScoredPipeline("classification"))
    result = api.model_diagnose(**kwargs)
    # The sentence first, then the allowed values or options.
    assert result.msg.startswith(message) and result.data is None


def test_integer_figure_sizes_and_none_defaults_pass():
    api = DiagnoseAPI(pipeline=ScoredPipeline("classification"))
    result = api.model_diagnose(show="accuracy_residual", figsize=(6, 4), show_feature=None, use_test=None)
    assert result.msg is None and tuple(result.figure.get_size_inches()) == (6.0, 4.0)


def test_every_diagnose_key_is_routed_and_listed_in_the_configuration():
    import kelvra.config as cfg
    from kelvra.workflow import diagnose_api

    assert diagnose_api.DIAGNOSE_LIST is cfg.DIAGNOSE_LIST
    assert len(set(cfg.DIAGNOSE_LIST)) == len(cfg.DIAGNOSE_LIST) == 16
    for key in cfg.DIAGNOSE_LIST:
        assert callable(getattr(diagnose_api.DiagnoseAPI, key))


class _AskedModel:
    """A fitted regressor that keeps every array it is asked about."""

    _estimator_type = "regressor"

    def __init__(self, x, y):
        from sklearn.linear_model import LinearRegression

        self.model, self.asked = LinearRegression().fit(x, y), []

    def predict(self, x):
        self.asked.append(np.array(x, copy=True))
        return self.model.predict(x)


def test_the_keys_read_the_models_held_answers_instead_of_asking_again():
    pipeline = ScoredPipeline("regression")
    model = pipeline.estimator = _AskedModel(pipeline.x, pipeline.y)
    pipeline.pred = model.model.predict(pipeline.x)  # the answers the pipeline holds
    api = DiagnoseAPI(pipeline=pipeline)
    train, test = pipeline.x[:150], pipeline.x[150:]
    residual = api.model_diagnose(show="accuracy_residual").data
    resilience = api.model_diagnose(show="resilience_perf").data
    robustness = api.model_diagnose(show="robustness_perf").data
    reliability = api.model_diagnose(show="reliability_table").data
    assert model.asked and not any(np.array_equal(rows, part) for rows in model.asked for part in (train, test))
    # Recounted from the model's own predictions of those rows.
    np.testing.assert_array_equal(residual["x"].to_numpy(), model.model.predict(train))
    own = np.mean((pipeline.y[150:] - model.model.predict(test)) ** 2)
    assert resilience.iloc[-1, 1] == pytest.approx(own, rel=1e-12)
    level_zero = robustness[(robustness["noise_level"] == 0) & (robustness["worst_ratio"] == 1.0)]["MSE"]
    assert len(level_zero) == 10 and level_zero.to_numpy() == pytest.approx(np.full(10, own), rel=1e-12)
    # The intervals are those of the same diagnoser asking the model for its test predictions.
    asking = Reliability(model.model, "regression", alpha=0.1, random_state=api.random_state)
    asking.fit(**api._data_dict())
    value = asking.get_result().value
    assert reliability.iloc[0].tolist() == [value["coverage"], value["bandwidth"]]
