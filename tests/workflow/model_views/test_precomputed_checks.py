"""Diagnostics on scored data: the stand-in pipeline, the runner, the fourteen
test functions and their documentation, and agreement with the diagnose
service on a real model's own predictions."""

import inspect

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings, strategies as st
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import train_test_split

import kelvra.precomputed_checks as pc
from kelvra.exceptions import KelvraError
from kelvra.utils import TestResult
from kelvra.workflow.diagnose_api import DiagnoseAPI

from .conftest import prepared, regression_frame, trained

DATA_ARGS = ["x", "y", "prediction", "prediction_proba", "feature_names", "feature_types", "target_name",
             "train_idx", "test_idx", "task_type", "random_state"]

# function name -> its options in signature order
OPTIONS = {
    "test_accuracy_table": [],
    "test_accuracy_plot": ["figsize"],
    "test_accuracy_residual": ["show_feature", "use_test", "figsize"],
    "test_frailzone": ["slice_method", "slice_features", "metric", "bins", "threshold", "min_samples", "use_test",
                       "figsize"],
    "test_overfit": ["slice_method", "slice_features", "metric", "bins", "threshold", "min_samples", "figsize"],
    "test_reliability_table": ["alpha"],
    "test_reliability_distance": ["alpha", "threshold", "distance_metric", "figsize"],
    "test_reliability_marginal": ["alpha", "bins", "threshold", "show_feature", "figsize"],
    "test_reliability_perf": ["alpha", "bins", "figsize"],
    "test_reliability_calibration": ["alpha", "figsize"],
    "test_resilience_perf": ["resilience_method", "immu_feature", "metric", "figsize"],
    "test_resilience_distance": ["resilience_method", "immu_feature", "metric", "alpha", "n_clusters",
                                 "psi_buckets", "distance_metric", "figsize"],
    "test_resilience_shift_histogram": ["resilience_method", "immu_feature", "alpha", "n_clusters", "metric",
                                        "show_feature", "figsize"],
    "test_resilience_shift_density": ["resilience_method", "immu_feature", "alpha", "n_clusters", "metric",
                                      "show_feature", "figsize"],
}


# ---------------------------------------------------------------- the stand-in pipeline
def _fake(task_type="classification", proba=True, **kw):
    x = np.arange(12.0).reshape(6, 2)
    y = np.array([0, 1, 0, 1, 1, 0])
    return pc.FakeModelPipeline(x=x, y=y, task_type=task_type, prediction=y,
                                prediction_proba=np.linspace(0, 1, 6) if proba else None,
                                feature_names=["a", "b"], feature_types=["numerical"] * 2, target_name="t",
                                train_idx=np.array([0, 1, 2, 3]), test_idx=np.array([4, 5]), random_state=7, **kw)


def test_fake_pipeline_holds_the_callers_objects():
    pipeline = _fake()
    x, y, weight = pipeline.get_data()
    assert x is pipeline.x and y is pipeline.y and weight is None
    assert pipeline.estimator is None and pipeline.transform_original is None
    assert (pipeline.dataset.task_type, pipeline.dataset.random_state) == ("classification", 7)
    assert isinstance(pipeline.dataset, pc.FakeDateSet)
    for attribute in ("name", "fit", "get_raw_data"):
        assert not hasattr(pipeline, attribute)
    empty = pc.FakeModelPipeline()
    assert empty.x is None and empty.dataset.task_type is None


@pytest.mark.parametrize("flags, rows", [({"train": True, "test": True}, [0, 1, 2, 3]), ({"train": 1}, [0, 1, 2, 3]),
                                         ({"test": "yes"}, [4, 5]), ({"train": False, "test": True}, [4, 5])])
def test_fake_pipeline_selects_rows(flags, rows):
    x, y, weight = _fake().get_data(**flags)
    np.testing.assert_array_equal(x[:, 0], np.arange(0, 12, 2)[rows])
    np.testing.assert_array_equal(y, _fake().y[rows])
    assert weight is None


def test_fake_pipeline_selects_by_position_and_refuses_a_missing_index():
    frame = pd.DataFrame({"a": [1.0, 2, 3]}, index=[10, 11, 12])
    series = pd.Series([5.0, 6, 7], index=[2, 1, 0])
    pipeline = pc.FakeModelPipeline(x=frame, y=series, train_idx=np.array([0, 2]), test_idx=None)
    x, y, _ = pipeline.get_data(train=True)
    assert list(x["a"]) == [1.0, 3.0] and list(y) == [5.0, 7.0]
    with pytest.raises(KelvraError, match="test_idx"):
        pipeline.get_data(test=True)


@pytest.mark.parametrize("task_type, has_proba", [("classification", True), ("classification", False),
                                                  ("regression", True), (None, True)])
def test_fake_pipeline_data_dict_keys(task_type, has_proba):
    data = _fake(task_type=task_type, proba=has_proba).get_data_dict()
    keys = ["x", "y", "prediction", "feature_names", "feature_types", "target_name", "train_idx", "test_idx"]
    if task_type == "classification":
        keys.append("prediction_proba")
    assert list(data) == keys
    if task_type == "classification" and not has_proba:
        assert data["prediction_proba"] is None


# ---------------------------------------------------------------- runner and functions
class Recorder:
    """Stands in for the diagnose service: records what each call receives."""

    calls = []

    def __init__(self, pipeline=None):
        self.pipeline = pipeline

    def model_diagnose(self, show=None, **options):
        result = ShownResult()
        Recorder.calls.append((self.pipeline, show, options, result))
        return result


class ShownResult(TestResult):
    def __init__(self):
        super().__init__()
        self.shown = []

    def show_message(self, use_widgets=True):
        self.shown.append(use_widgets)


@pytest.fixture
def recorder(monkeypatch):
    Recorder.calls = []
    monkeypatch.setattr(pc, "DiagnoseAPI", Recorder)
    return Recorder.calls


@pytest.mark.parametrize("name", list(OPTIONS))
def test_each_function_passes_its_options_in_order(recorder, name):
    func = getattr(pc, name)
    params = list(inspect.signature(func).parameters)
    assert params == DATA_ARGS + OPTIONS[name]
    data = ["X", "Y", "P"] + [None] * 8
    # Options by position: the first one falsy but not None, the second None, the rest marked.
    options = [0, None] + [f"v{i}" for i in range(len(OPTIONS[name]) - 2)]
    options = options[:len(OPTIONS[name])]
    result = func(*data, *options)
    pipeline, show, sent, returned = recorder[-1]
    assert result is returned and returned.shown == [False]
    assert show == name[len("test_"):]
    assert sent == {k: v for k, v in zip(OPTIONS[name], options) if v is not None}
    assert isinstance(pipeline, pc.FakeModelPipeline)
    assert (pipeline.x, pipeline.y, pipeline.prediction, pipeline.task_type) == ("X", "Y", "P", None)
    with pytest.raises(TypeError):
        func(*data, *options, "one too many")


def test_none_options_are_dropped_and_each_call_builds_anew(recorder):
    pc.test_frailzone(1, 2, 3, slice_features=[], use_test=False, metric=None)
    pc.test_frailzone(1, 2, 3, slice_features=[], use_test=False)
    (first, _, sent_a, _), (second, _, sent_b, _) = recorder
    assert sent_a == sent_b == {"slice_features": [], "use_test": False}
    assert first is not second
    pc.test_resilience_distance(1, 2, 3, resilience_method="worst-cluster", metric="MSE", alpha=0.2, n_clusters=3)
    assert recorder[-1][2] == {"resilience_method": "worst-cluster", "alpha": 0.2, "n_clusters": 3, "metric": "MSE"}


def test_the_runner_is_looked_up_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(pc, "_get_diagnose_result",
                        lambda pipeline_input, parameter_dict, key: seen.append(key) or TestResult())
    assert isinstance(pc.test_accuracy_table(1, 2, 3), TestResult) and seen == ["accuracy_table"]


def test_documentation():
    assert pc.test_accuracy_table.__doc__ == "Get accuracy result." + pc.DOCSTRING
    assert pc.DOCSTRING.startswith("\n\n    Parameters\n    ----------\n\n    x : ndarray of shape")
    assert pc.DOCSTRING.endswith("        Random seed for train / test split.\n        If None, it will be 0.\n")
    for name, options in OPTIONS.items():
        doc = getattr(pc, name).__doc__
        summary, rest = doc.split("\n", 1)
        assert summary.endswith(".") and rest.startswith("\n    Parameters\n")
        assert doc.count("    figsize : tuple, default=None") == ("figsize" in options)
    assert "    threshold :" not in pc.test_reliability_marginal.__doc__

    def bare():
        pass

    def documented():
        """own"""

    assert pc.add_docs("D")(bare) is bare and bare.__doc__ == "D"
    assert pc.add_docs("D")(documented) is documented and documented.__doc__ == "Down"


# ---------------------------------------------------------------- the real service
@pytest.fixture(scope="module")
def unweighted_regression():
    return trained(prepared(regression_frame(), "target", "regression"), LinearRegression(), "lr")


def _scored_arguments(pipeline):
    data = pipeline.get_data_dict()
    arguments = {"x": data["x"], "y": data["y"], "prediction": data["prediction"],
                 "feature_names": data["feature_names"], "feature_types": data["feature_types"],
                 "target_name": data["target_name"], "train_idx": data["train_idx"], "test_idx": data["test_idx"],
                 "task_type": pipeline.dataset.task_type, "random_state": pipeline.dataset.random_state}
    if "prediction_proba" in data:
        arguments["prediction_proba"] = data["prediction_proba"]
    return arguments


REGRESSION_CASES = [
    ("accuracy_table", {}),
    ("accuracy_residual", {"show_feature": "X0", "use_test": True}),
    ("frailzone", {"slice_features": ["X0"], "threshold": 1.0, "min_samples": 5, "bins": 5}),
    ("overfit", {"slice_features": ["X0", "X1"], "threshold": 0.0, "min_samples": 2, "bins": 3}),
    ("reliability_table", {"alpha": 0.2}),
    ("reliability_marginal", {"show_feature": "X2", "bins": 4}),
    ("resilience_perf", {"resilience_method": "outer-sample", "immu_feature": "X1"}),
    ("resilience_distance", {"alpha": 0.2, "distance_metric": "WD1"}),
    ("resilience_shift_histogram", {"show_feature": "X3"}),
]
CLASSIFICATION_CASES = [
    ("accuracy_table", {}),
    ("accuracy_plot", {"figsize": (9, 3)}),
    ("reliability_table", {}),
    ("reliability_perf", {"bins": 5}),
    ("reliability_calibration", {}),
    ("resilience_perf", {"metric": "ACC"}),
    ("resilience_shift_density", {"alpha": 0.3, "show_feature": "A"}),
]


def _same_result(scored, served):
    assert scored.msg == served.msg
    if isinstance(served.data, pd.DataFrame) and "scale" in str(served.data.columns.name):
        # A resilience shift table names the scale it describes a feature on; scored data are described as given.
        assert served.data.columns.name.endswith(" (model's scale, 0 to 1 over the whole table)")
        assert scored.data.columns.name is None
        served.data.columns.name = None
    if isinstance(served.data, pd.DataFrame):
        pd.testing.assert_frame_equal(scored.data, served.data)
    else:
        assert scored.data == served.data


@pytest.mark.parametrize("key, options", REGRESSION_CASES)
def test_scored_data_equals_the_service_on_a_regression_model(unweighted_regression, key, options):
    served = DiagnoseAPI(pipeline=unweighted_regression).model_diagnose(show=key, **options)
    scored = getattr(pc, f"test_{key}")(**_scored_arguments(unweighted_regression), **options)
    # A note on undefined scores is information; the result is there beside it.
    assert served.msg is None or served.msg_type == "info"
    if options.get("distance_metric") == "WD1":
        # Both roads measure on the model's 0-1 scale, and both say so, and that a category's WD1 is its
        # total variation distance.
        category = " A categorical feature (grade) has no order: its WD1 is the total variation distance"
        assert served.msg.startswith("WD1 is on the model scale") and category in served.msg
    _same_result(scored, served)


@pytest.mark.parametrize("key, options", CLASSIFICATION_CASES)
def test_scored_data_equals_the_service_on_a_classifier(cls_pipelines, key, options):
    # The tree has no decision function: the service calibrates the same
    # probabilities that scored data hand over (a logistic model would be
    # calibrated on its logits).
    pipeline = cls_pipelines[1]
    served = DiagnoseAPI(pipeline=pipeline).model_diagnose(show=key, **options)
    scored = getattr(pc, f"test_{key}")(**_scored_arguments(pipeline), **options)
    # No failure; the calibration diagram carries a note on the rows it scored.
    assert served.msg is None or served.msg_type == "info", served.msg
    _same_result(scored, served)


def test_scored_data_settled_by_the_service():
    gen = np.random.default_rng(0)
    x = gen.normal(size=(120, 3))
    y = x[:, 0] + gen.normal(scale=0.1, size=120)
    # No names, no split, no seed: X0.. names, "target", a split seeded with 0.
    first = pc.test_accuracy_residual(x, y, x[:, 0], task_type="regression", show_feature="X2")
    again = pc.test_accuracy_residual(x, y, x[:, 0], task_type="regression", random_state=0, show_feature="X2")
    assert first.msg is None
    pd.testing.assert_frame_equal(first.data, again.data)
    assert len(first.data) == 96  # the training side of a 20 % test split
    assert pc.test_accuracy_residual(x, y, x[:, 0], task_type="regression",
                                     show_feature="target_predict").msg is None


@pytest.mark.parametrize("arguments, message", [
    ({"task_type": None}, "task_type should be either classification or regression."),
    ({"task_type": "ranking"}, "task_type should be either classification or regression."),
    ({"task_type": "classification"}, "prediction_proba should be given"),
    ({"task_type": "regression", "prediction": np.zeros(5)}, "prediction should have one value per row"),
    # what would give NaN scores, count rows twice or fail inside numpy
    ({"task_type": "regression", "prediction": np.r_[0.0, 1.0, 0.0, np.nan, np.zeros(36)]},
     "prediction should hold finite numbers: 1 value is NaN or infinite (row 3)."),
    ({"task_type": "classification", "prediction_proba": np.r_[np.inf, np.full(39, 0.5)]},
     "prediction_proba should hold finite numbers: 1 value is NaN or infinite (row 0)."),
    ({"task_type": "regression", "y": np.r_[np.nan, np.nan, np.zeros(38)]},
     "y should hold finite numbers: 2 values are NaN or infinite (row 0, 1)."),
    ({"task_type": "regression", "train_idx": np.arange(30), "test_idx": np.r_[np.arange(30, 40), -1]},
     "test_idx should hold row positions from 0 to 39, not -1."),
    ({"task_type": "regression", "train_idx": np.arange(30), "test_idx": np.array([30, 40])},
     "test_idx should hold row positions from 0 to 39, not 40."),
    ({"task_type": "regression", "train_idx": np.arange(30), "test_idx": np.array([], dtype=int)},
     "test_idx is empty: its part needs at least one row."),
    ({"task_type": "regression", "train_idx": np.arange(40)}, "The test part is empty: train_idx holds every row."),
    ({"task_type": "regression", "prediction": np.full(40, "0.5")}, "prediction should hold numbers only, not text."),
    ({"task_type": "regression", "x": pd.DataFrame({"a": np.zeros(40), "b": ["u"] * 40})},
     "x should hold numbers only: column b does not."),
])
def test_scored_data_refusals_are_messages(arguments, message):
    x = np.random.default_rng(1).normal(size=(40, 2))
    call = {"x": x, "y": x[:, 0] > 0, "prediction": (x[:, 0] > 0).astype(float), **arguments}
    result = pc.test_accuracy_table(**call)
    assert result.msg is not None and result.msg.startswith(message)


@pytest.mark.parametrize("name, arguments, message", [
    ("test_accuracy_table", {"random_state": "abc"}, "random_state should be an integer from 0 to 4294967295."),
    ("test_accuracy_table", {"random_state": -1}, "random_state should be an integer from 0 to 4294967295."),
    ("test_accuracy_table", {"random_state": True}, "random_state should be an integer from 0 to 4294967295."),
    ("test_accuracy_table", {"feature_names": 5}, "feature_names should be a list of 2 texts, one per column of x."),
    ("test_accuracy_table", {"feature_names": ["a", "a"]},
     'feature_names should name each column once; "a" is repeated.'),
    ("test_accuracy_table", {"feature_types": 0},
     'feature_types should be a list of 2 types ("numerical" or "categorical"), one per column of x.'),
    ("test_accuracy_table", {"feature_names": np.array([["a", "b"]])},
     "feature_names should be a list of 2 texts, one per column of x."),
    ("test_accuracy_table", {"feature_types": ["numerical", "ordinal"]},
     'feature_types should hold "numerical" or "categorical" per column, not "ordinal".'),
    ("test_accuracy_table", {"target_name": 3}, "target_name should be a text."),
    ("test_accuracy_table", {"task_type": np.array(["regression", "classification"])},
     "task_type should be either classification or regression."),
    ("test_reliability_perf", {"task_type": "classification", "y": np.linspace(0, 1, 40)},
     "y should hold only the classes 0 and 1 for classification; found 0.025641."),
    # Predicted classes other than 0 and 1 (probabilities, or the labels 1 and 2) are refused by every view, not
    # only by those that score the labels: a weak-spot search would count 2 as a wrong answer for class 1.
    ("test_frailzone", {"task_type": "classification", "prediction": np.linspace(0, 1, 40), "metric": "ACC",
                        "slice_features": ["X0"]},
     "prediction should hold only the classes 0 and 1 for classification; found 0.025641."),
    ("test_frailzone", {"task_type": "classification", "prediction": np.r_[np.ones(20), np.full(20, 2.0)],
                        "metric": "ACC", "slice_features": ["X0"]},
     "prediction should hold only the classes 0 and 1 for classification; found 2."),
    ("test_reliability_marginal", {"feature_names": []},
     "feature_names should be a list of 2 texts, one per column of x."),
    ("test_accuracy_table", {"x": np.zeros((1, 2)), "y": np.zeros(1), "prediction": np.zeros(1)},
     "x holds 1 row: the rows are split into a training and a test part, which needs at least 2."),
    # K-means of up to 10 clusters on 8 training rows ended in scikit-learn's ValueError.
    ("test_resilience_perf", {"train_idx": np.arange(8), "test_idx": np.arange(8, 40),
                              "resilience_method": "worst-cluster"},
     "The worst-cluster scheme fits K-means of 1 to 10 clusters on the training rows: it needs at least 10 of "
     "them, and the training part holds 8."),
])
def test_scored_data_arguments_are_checked_before_use(name, arguments, message):
    x = np.random.default_rng(1).normal(size=(40, 2))
    labels = (x[:, 0] > 0).astype(float)
    call = {"x": x, "y": labels, "prediction": labels, "prediction_proba": np.full(40, 0.5),
            "task_type": "regression", **arguments}
    result = getattr(pc, name)(**call)
    assert result.msg == message


@pytest.mark.parametrize("dtype", ["Int64", "Float64", "double[pyarrow]", "int64[pyarrow]", "boolean",
                                   "bool[pyarrow]"])
def test_scored_features_in_nullable_or_arrow_columns_are_read_as_their_numbers(dtype):
    gen = np.random.default_rng(2)
    plain = pd.DataFrame({"a": gen.normal(size=120), "k": gen.integers(0, 4, 120).astype(float)})
    if dtype.startswith("bool"):
        plain["k"] = (plain["k"] > 1).astype(float)
    y = plain["a"] + plain["k"] + gen.normal(scale=0.3, size=120)
    given = plain.assign(k=pd.array(plain["k"] > 0 if dtype.startswith("bool") else plain["k"], dtype=dtype))
    names = {"feature_names": ["a", "k"]}
    for key, options in (("test_accuracy_table", {}), ("test_frailzone", {"slice_features": ["k"], "min_samples": 2}),
                         ("test_reliability_marginal", {"show_feature": "k"})):
        want = getattr(pc, key)(plain, y, plain["a"], task_type="regression", **names, **options)
        got = getattr(pc, key)(given, y, plain["a"], task_type="regression", **names, **options)
        assert got.msg == want.msg, key
        pd.testing.assert_frame_equal(got.data, want.data)
    # A missing value is refused as a missing value, by its row.
    given.loc[3, "k"] = pd.NA
    assert pc.test_accuracy_table(given, y, plain["a"], task_type="regression").msg == (
        "x should hold finite numbers: 1 value is NaN or infinite (row 3).")


def test_scored_data_accepts_names_as_any_sequence_of_texts():
    x = np.random.default_rng(1).normal(size=(40, 2))
    for names in (("a", "b"), np.array(["a", "b"]), pd.Index(["a", "b"])):
        result = pc.test_accuracy_residual(x, x[:, 0], x[:, 0], task_type="regression", feature_names=names,
                                           random_state=np.int64(3), show_feature="b")
        assert result.msg is None


def test_reliability_distance_with_every_sample_unreliable_is_a_message(unweighted_regression):
    result = pc.test_reliability_distance(**_scored_arguments(unweighted_regression), threshold=0)
    assert result.msg_type == "info" and result.msg.startswith("Every sample is unreliable for this threshold")
    assert result.data is None


# ---------------------------------------------------------------- the caller's units against the model's scale
@pytest.fixture(scope="module")
def units_apart():
    """A trained model's experiment over columns of very different units (one categorical, coded 10/20/30), and
    the same rows in the caller's units with the model's own predictions."""
    import kelvra

    gen = np.random.default_rng(1)
    n = 600
    x = gen.uniform(size=(n, 4))
    x[:, 3] *= 1000
    code = gen.choice([10.0, 20.0, 30.0], n)
    y = x[:, 0] + x[:, 1] + (code == 20) + np.where(x[:, 2] > 0.8, gen.normal(size=n), 0.1 * gen.normal(size=n))
    frame = pd.DataFrame(x, columns=["x0", "x1", "x2", "x3"])
    frame["c"] = code
    frame["y"] = y
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(feature_type={"c": "categorical"}, silent=True)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    assert exp.model_train(model="glm").msg is None
    exp.model_diagnose(model="glm", show="accuracy_table")
    pipeline = exp._services[("diagnose", "glm")][1].pipeline
    names = list(pipeline.get_feature_names())
    raw = frame[names].to_numpy()
    scored = {"x": raw, "y": y, "prediction": np.asarray(pipeline.get_predictions()[0]), "feature_names": names,
              "feature_types": list(pipeline.get_feature_types()), "target_name": "y", "task_type": "regression",
              "train_idx": np.asarray(exp.dataset.train_idx), "test_idx": np.asarray(exp.dataset.test_idx)}
    return exp, raw, scored


@pytest.mark.parametrize("key, options", [
    ("resilience_perf", {"resilience_method": "worst-cluster"}),
    ("resilience_distance", {"resilience_method": "worst-cluster", "n_clusters": 3, "distance_metric": "WD1"}),
    ("resilience_distance", {"resilience_method": "worst-cluster", "n_clusters": 10, "distance_metric": "PSI"}),
    ("resilience_distance", {"alpha": 0.2, "distance_metric": "WD1"}),
    ("reliability_distance", {"distance_metric": "WD1"}),
])
def test_the_callers_units_give_the_numbers_of_the_trained_model(units_apart, key, options):
    exp, _, scored = units_apart
    served = exp.model_diagnose(model="glm", show=key, **options)
    given = getattr(pc, f"test_{key}")(**scored, **options)
    _same_result(given, served)
    if options.get("distance_metric") == "WD1":
        assert given.msg.startswith("WD1 is on the model scale")


def test_worst_clusters_and_wd1_of_scored_data_are_read_on_the_0_to_1_scale(units_apart):
    from scipy.stats import wasserstein_distance
    from sklearn.cluster import KMeans

    _, raw, scored = units_apart
    train, test = scored["train_idx"], scored["test_idx"]
    # The model's scale built by hand: min-max over every row, the category's levels ranked 0, 1, 2.
    scaled = (raw - raw.min(axis=0)) / (raw.max(axis=0) - raw.min(axis=0))
    scaled[:, 4] = (raw[:, 4] - 10) / 10
    residual = np.abs(scored["y"] - scored["prediction"])[test]
    labels = KMeans(n_clusters=3, n_init=10, random_state=0).fit(scaled[train]).predict(scaled[test])
    worst = labels == np.argmax([residual[labels == k].mean() for k in range(3)])
    result = pc.test_resilience_distance(**scored, resilience_method="worst-cluster", n_clusters=3,
                                         distance_metric="WD1")
    table = result.data.set_index("Feature Name")["WD1"]
    for j, name in enumerate(scored["feature_names"][:4]):
        expected = wasserstein_distance(scaled[test][~worst, j], scaled[test][worst, j])
        assert table[name] == pytest.approx(expected, abs=5e-5), name
    # x3 runs to 1000, yet it leads only by its spread on the 0-1 scale, not by its units.
    assert table.max() <= 1


# ---------------------------------------------------------------- schemes that fit a model on the rows
class _PredictsColumnB:
    """An outside regressor that answers with its input column "b"."""

    def fit(self, x, y):
        self.feature_names_in_ = np.array(list(x.columns))
        self.n_features_in_ = x.shape[1]
        return self

    def predict(self, x):
        return np.asarray(x["b"], dtype=float)

    def get_params(self, deep=True):
        return {}

    def set_params(self, **params):
        return self


def _time_stamp_rows(n, seed, scale=1e9):
    """A time stamp one second apart per row, in nanoseconds from 2023 (``scale`` 1e9) or in seconds (1)."""
    gen = np.random.default_rng(seed)
    seconds = gen.permutation(n).astype(float)
    b = gen.normal(size=n)
    y = np.sin(seconds / 15) * 3 + b + gen.normal(scale=0.3, size=n)
    return np.c_[1.7e9 * scale + seconds * scale, b], y


@pytest.fixture(scope="module")
def time_stamp_model():
    import kelvra

    x, y = _time_stamp_rows(400, 16)
    frame = pd.DataFrame({"t": x[:, 0], "b": x[:, 1], "y": y})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(silent=True)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.register(_PredictsColumnB().fit(frame[["t", "b"]], y), name="takes_b")
    scored = {"x": x, "y": y, "prediction": x[:, 1], "feature_names": ["t", "b"], "target_name": "y",
              "task_type": "regression", "train_idx": np.asarray(exp.dataset.train_idx),
              "test_idx": np.asarray(exp.dataset.test_idx)}
    return exp, scored


@pytest.mark.parametrize("method", ["hard-sample", "outer-sample"])
def test_worst_samples_of_a_large_unit_column_are_the_registered_models(time_stamp_model, method):
    # The hard-sample scheme's boosted trees read single precision: time stamps in nanoseconds one second
    # apart merged in groups of about a hundred, and its worst samples differed from the registered model's.
    exp, scored = time_stamp_model
    served = exp.model_diagnose(model="takes_b", show="resilience_perf", resilience_method=method)
    given = pc.test_resilience_perf(**scored, resilience_method=method)
    assert served.msg is None and given.msg is None
    pd.testing.assert_frame_equal(given.data, served.data)


def test_hard_samples_of_values_past_single_precision_are_found():
    x, y = _time_stamp_rows(120, 3)
    x[:, 0] = x[:, 0] * 1e30  # past 3.4e38, xgboost's float limit
    result = pc.test_resilience_distance(x, y, x[:, 1], task_type="regression", resilience_method="hard-sample")
    assert result.msg is None and list(result.data["Feature Name"]) != []


@settings(max_examples=8, deadline=None)
@given(seed=st.integers(0, 10_000), n=st.integers(60, 120))
def test_hard_samples_do_not_depend_on_the_time_stamps_unit(seed, n):
    in_seconds, y = _time_stamp_rows(n, seed, scale=1.0)
    in_nanoseconds, _ = _time_stamp_rows(n, seed)
    answers = [pc.test_resilience_perf(x, y, x[:, 1], task_type="regression", resilience_method="hard-sample",
                                       random_state=seed).data for x in (in_seconds, in_nanoseconds)]
    pd.testing.assert_frame_equal(*answers)


@pytest.mark.parametrize("slice_features", [["t"], ["t", "b"]])
def test_tree_regions_of_a_large_unit_column_are_the_registered_models(time_stamp_model, slice_features):
    # The slicing tree reads single precision too: on nanosecond time stamps it found no weak region where the
    # registered model's (the same rows on its scale) found some. Bounds are written in each one's units.
    exp, scored = time_stamp_model
    options = {"slice_features": slice_features, "slice_method": "tree", "min_samples": 5, "threshold": 1.0}
    served = exp.model_diagnose(model="takes_b", show="frailzone", **options)
    given = pc.test_frailzone(**scored, **options)
    assert given.msg == served.msg and served.data is not None
    pd.testing.assert_frame_equal(given.data.drop(columns=slice_features), served.data.drop(columns=slice_features))


@settings(max_examples=10, deadline=None)
@example(seed=644, n=60)
@given(seed=st.integers(0, 10_000), n=st.integers(60, 200))
def test_tree_regions_do_not_depend_on_the_time_stamps_unit(seed, n):
    in_seconds, y = _time_stamp_rows(n, seed, scale=1.0)
    in_nanoseconds, _ = _time_stamp_rows(n, seed)
    options = {"slice_features": ["X0"], "slice_method": "tree", "min_samples": 3, "threshold": 1.0}
    answers = [pc.test_frailzone(x, y, x[:, 1], task_type="regression", random_state=seed, **options)
               for x in (in_seconds, in_nanoseconds)]
    assert answers[0].msg == answers[1].msg
    if answers[0].data is not None:
        # The searched (training) rows fall in the same regions in either unit. A printed bound is the shortest
        # decimal that parts the searched rows, which differs between the units, so a test row in the gap
        # between two training rows may fall on either side of it.
        searched = ["#Train", "train_MSE"]
        pd.testing.assert_frame_equal(answers[0].data[searched], answers[1].data[searched])


@pytest.mark.parametrize("as_given", [lambda flags: flags.tolist(), lambda flags: tuple(map(tuple, flags.tolist()))])
def test_flags_given_as_nested_lists_are_read_as_numbers(as_given):
    # Nested lists of True/False reached the slicing as a bool array and failed inside numpy.
    gen = np.random.default_rng(20)
    flags = gen.uniform(size=(200, 2)) > 0.5
    y = flags[:, 0] + gen.normal(size=200)
    options = {"slice_features": ["X0", "X1"], "min_samples": 2, "threshold": 1.0}
    got = pc.test_frailzone(as_given(flags), y, np.full(200, 0.5), task_type="regression", **options)
    want = pc.test_frailzone(flags.astype(float), y, np.full(200, 0.5), task_type="regression", **options)
    assert got.msg == want.msg
    pd.testing.assert_frame_equal(got.data, want.data)
    # Counted with numpy: the training and test rows inside the first printed region.
    row = got.data.iloc[0]
    inside = np.ones(200, dtype=bool)
    for j, name in enumerate(["X0", "X1"]):
        low, high = map(float, row[name][1:-1].split(", "))
        inside &= (flags[:, j] >= low) & ((flags[:, j] <= high) if row[name][-1] == "]" else (flags[:, j] < high))
    assert row["#Train"] + row["#Test"] == inside.sum()


@pytest.mark.parametrize("name, task_type, options", [
    ("test_reliability_table", "regression", {}),
    ("test_reliability_distance", "regression", {}),
    ("test_reliability_marginal", "classification", {}),
    ("test_resilience_perf", "regression", {"resilience_method": "outer-sample"}),
    ("test_resilience_distance", "classification", {"resilience_method": "hard-sample"}),
    ("test_resilience_perf", "regression", {"resilience_method": "worst-cluster"}),
    ("test_resilience_shift_histogram", "regression", {}),
    ("test_resilience_shift_density", "classification", {}),
])
def test_views_of_the_features_refuse_scored_data_without_columns(name, task_type, options):
    # They ended in an IndexError or inside scikit-learn and xgboost on a table of no columns.
    gen = np.random.default_rng(25)
    y = gen.normal(size=200)
    labels, proba = (y > 0).astype(int), 1 / (1 + np.exp(-y))
    targets = (y, y) if task_type == "regression" else (labels, labels)
    result = getattr(pc, name)(np.zeros((200, 0)), *targets, prediction_proba=proba, task_type=task_type, **options)
    assert result.msg == f"x has no feature columns: {name[len('test_'):]} reads the features here; give at least one."


def test_views_of_the_predictions_alone_still_read_scored_data_without_columns():
    gen = np.random.default_rng(25)
    y = gen.normal(size=200)
    labels, proba = (y > 0).astype(int), 1 / (1 + np.exp(-y))
    none = np.zeros((200, 0))
    worst = pc.test_resilience_perf(none, y, 0.5 * y, task_type="regression", metric="MAE")
    # The worst 10 % of the 40 test rows (scikit-learn's split seeded 0) by absolute residual, with numpy.
    _, test = train_test_split(np.arange(200), test_size=0.2, random_state=0)
    residual = np.abs(0.5 * y[np.sort(test)])
    assert worst.msg is None
    assert worst.data.iloc[0]["MAE"] == pytest.approx(np.sort(residual)[-4:].mean())
    table = pc.test_reliability_table(none, labels, labels, proba, task_type="classification")
    assert table.msg is None and list(table.data.columns) == ["Original", "Calibrated"]


@pytest.mark.parametrize("names, target_name, show_feature, role", [
    (["target", "b"], None, "target", "the target"),
    (["a", "y"], "y", "y", "the target"),
    (["a", "target_predict"], None, "target_predict", "the prediction"),
])
def test_a_residual_feature_named_as_the_target_or_prediction_is_refused(names, target_name, show_feature, role):
    # The feature's residual plot silently drew the target's (or the prediction's) values instead.
    gen = np.random.default_rng(1)
    x = gen.normal(size=(50, 2))
    result = pc.test_accuracy_residual(x, gen.normal(size=50) + 5, x[:, 0], task_type="regression",
                                       feature_names=names, target_name=target_name, show_feature=show_feature)
    assert result.msg == (f'show_feature "{show_feature}" names both a feature and {role}: give the target another '
                          "name (target_name) to show either.")
    # The other feature, and the prediction by default, are drawn as before.
    other = [name for name in names if name != show_feature][0]
    shown = pc.test_accuracy_residual(x, gen.normal(size=50), x[:, 0], task_type="regression", feature_names=names,
                                      target_name=target_name, show_feature=other)
    assert shown.msg is None
    assert len(shown.data) == 40 and set(shown.data["x"]) <= set(x[:, names.index(other)])


@pytest.mark.parametrize("names, message", [
    (["b", "a"], 'feature_names names column 0 "b", which x holds as column 1'),
    (["b", "z"], 'feature_names names column 0 "b", which x holds as column 1'),
    (["a", "b"], None),
    (["u", "v"], None),
])
def test_feature_names_that_relabel_a_tables_columns_are_refused(names, message):
    # Read by position, ["b", "a"] drew column a's values as feature b without a word.
    gen = np.random.default_rng(1)
    x = pd.DataFrame({"a": gen.normal(size=50), "b": gen.uniform(100, 200, size=50)})
    result = pc.test_accuracy_residual(x, gen.normal(size=50), x["a"], task_type="regression", feature_names=names,
                                       show_feature=names[1])
    if message is None:
        assert result.msg is None and set(result.data["x"]) <= set(x.iloc[:, 1])
    else:
        assert result.msg == message + ": give the names in the order of x's columns."


@pytest.mark.parametrize("arguments, message", [
    # Both classes' probabilities were read as 80 values, and a bad one named by its place among them (row 7).
    ({"prediction_proba": np.c_[np.full(40, 0.6), np.r_[0.4, 0.4, 0.4, 1.2, np.full(36, 0.4)]]},
     "prediction_proba should hold one value per row: it has 2 columns (give the class-1 probabilities, "
     "predict_proba(x)[:, 1])."),
    ({"y": np.c_[np.zeros(40), np.ones(40)]}, "y should hold one value per row: it has 2 columns."),
    ({"prediction": np.zeros((40, 3))}, "prediction should hold one value per row: it has 3 columns."),
    # One column, or one row of values, is read as before.
    ({"prediction_proba": np.full((40, 1), 0.4)}, None),
    ({"prediction_proba": np.full((1, 40), 0.4)}, None),
])
def test_scored_columns_of_one_value_per_row(arguments, message):
    x = np.random.default_rng(1).normal(size=(40, 2))
    labels = (x[:, 0] > 0).astype(int)
    call = {"x": x, "y": labels, "prediction": labels, "prediction_proba": np.full(40, 0.4),
            "task_type": "classification", **arguments}
    result = pc.test_accuracy_table(**call)
    assert result.msg == message
    if message is None:
        _, test = train_test_split(np.arange(40), test_size=0.2, random_state=0)
        assert result.data.loc["Test", "Brier"] == pytest.approx(np.mean((labels[test] - 0.4) ** 2))
