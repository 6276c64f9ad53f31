"""The reliability keys of the diagnose service, on scored data and on a fitted model."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from kelvra.workflow.diagnose_api import DiagnoseAPI


pytestmark = pytest.mark.usefixtures("one_openmp_thread")


class Pipeline:
    """What the service reads of a pipeline; scored data when no estimator is given."""

    transform_original = None

    def __init__(self, task_type, estimator=None, n=300, n_test=150):
        gen = np.random.default_rng(8)
        self.x = gen.normal(size=(n, 3))
        if task_type == "regression":
            self.y = 2 * self.x[:, 0] + gen.normal(scale=0.5 + np.abs(self.x[:, 1]), size=n)
        else:
            self.y = (gen.uniform(size=n) < 1 / (1 + np.exp(-2 * self.x[:, 0]))).astype(float)
        self.split = (np.arange(n - n_test), np.arange(n - n_test, n))
        self.dataset = SimpleNamespace(task_type=task_type, random_state=0)
        self.estimator = estimator
        if estimator is not None:
            estimator.fit(self.x[self.split[0]], self.y[self.split[0]])
            self.pred = None
        elif task_type == "regression":
            self.pred, self.proba = 2 * self.x[:, 0], None
        else:
            self.proba = 1 / (1 + np.exp(-1.5 * self.x[:, 0]))
            self.pred = (self.proba > 0.5).astype(float)

    def get_data_dict(self):
        data = {"x": self.x, "y": self.y, "train_idx": self.split[0], "test_idx": self.split[1],
                "feature_names": ["a", "b", "c"], "feature_types": None}
        if self.estimator is None:
            data["prediction"] = self.pred
            if self.proba is not None:
                data["prediction_proba"] = self.proba
        return data

    def get_feature_names(self):
        return ["a", "b", "c"]

    def get_target_name(self):
        return "target"


@pytest.mark.parametrize("task_type, estimator, columns", [
    ("regression", None, ["Empirical Coverage", "Average Bandwidth"]),
    ("regression", LinearRegression(), ["Empirical Coverage", "Average Bandwidth"]),
    ("classification", None, ["Original", "Calibrated"]),
    ("classification", LogisticRegression(), ["Original", "Calibrated"]),
])
def test_reliability_table(task_type, estimator, columns):
    api = DiagnoseAPI(pipeline=Pipeline(task_type, estimator))
    result = api.model_diagnose(show="reliability_table")
    assert result.msg is None
    assert list(result.data.columns) == columns and result.data.dtypes.tolist() == [float, float]
    diagnoser = api._reliability
    if task_type == "classification":
        # A classifier has no intervals, so no error rate: alpha is refused by name, the diagnoser kept.
        refused = api.model_diagnose(show="reliability_table", alpha=0.2)
        assert refused.msg == "alpha is not an option of reliability_table. It takes no option."
        assert api._reliability is diagnoser
        return
    # Cached per alpha: the same diagnoser answers again, another alpha fits anew.
    api.model_diagnose(show="reliability_table", alpha=0.1)
    assert api._reliability is diagnoser
    api.model_diagnose(show="reliability_table", alpha=0.2)
    assert api._reliability is not diagnoser and api._reliability.alpha == 0.2


@pytest.mark.parametrize("show, options", [("reliability_perf", "bins, figsize"),
                                           ("reliability_calibration", "figsize")])
def test_calibration_views_take_no_error_rate(show, options):
    # The calibration of a classifier has no intervals: an alpha given would change nothing, so it is refused.
    api = DiagnoseAPI(pipeline=Pipeline("classification"))
    answered = api.model_diagnose(show=show)
    refused = api.model_diagnose(show=show, alpha=0.2)
    assert refused.msg == f"alpha is not an option of {show}. Its options are {options}."
    assert answered.msg is None or answered.msg_type == "info"


@pytest.mark.parametrize("task_type", ["regression", "classification"])
def test_distance_and_marginal_views(task_type):
    api = DiagnoseAPI(pipeline=Pipeline(task_type))
    distance = api.model_diagnose(show="reliability_distance", threshold=1, distance_metric="KS")
    assert distance.msg is None
    ax = distance.figure.axes[0]
    assert ax.get_ylabel() == "KS" and ax.get_title().startswith("Distribution Shift: Unreliable vs.")
    assert list(distance.data.columns) == ["Feature Name", "KS"] and len(ax.patches) == 3
    marginal = api.model_diagnose(show="reliability_marginal", show_feature="b", bins=4)
    # The bins are open below: the row at the smallest value is counted in none, and the note says so.
    assert marginal.msg.startswith("1 of the ") and marginal.msg.endswith(", lies in no bin.")
    assert marginal.figure.axes[1].get_xlabel() == "b"
    assert len(marginal.data) == 4 and list(marginal.data.columns)[:2] == ["Lower", "Upper"]
    assert api.model_diagnose(show="reliability_marginal").figure.axes[1].get_xlabel() == "a"


@pytest.mark.parametrize("task_type, threshold, message", [
    ("regression", 100, "No unreliable samples found"),
    # A threshold that marks every sample unreliable leaves nothing to compare them with.
    ("regression", 0, "Every sample is unreliable for this threshold"),
    ("classification", 0, "Every sample is unreliable for this threshold"),
])
def test_distance_with_nothing_to_compare_is_a_message(task_type, threshold, message):
    result = DiagnoseAPI(pipeline=Pipeline(task_type)).model_diagnose(show="reliability_distance",
                                                                      threshold=threshold)
    assert result.msg_type == "info" and result.msg.startswith(message)
    assert result.figure is None and result.data is None


@pytest.mark.parametrize("estimator", [None, LogisticRegression()])
def test_classification_views(estimator):
    api = DiagnoseAPI(pipeline=Pipeline("classification", estimator))
    perf = api.model_diagnose(show="reliability_perf", bins=5)
    # All 150 test rows are scored, 90 of which fitted the calibrator: the message says so.
    assert perf.msg_type == "info" and perf.msg == (
        'Brier scores on all 150 test rows, of which 90 fitted the calibrator; "reliability_table" compares '
        "them on the other 60 rows only.")
    assert list(perf.data.columns) == ["Original", "Calibrated"]
    assert perf.figure.axes[0].get_title() == "Reliability Diagram (Quantile Bins)"
    calibration = api.model_diagnose(show="reliability_calibration")
    assert calibration.msg is None and len(calibration.data) == 150
    # Given probabilities: the original column is exactly what was handed in.
    if estimator is None:
        np.testing.assert_allclose(calibration.data["Original"], api.pipeline.proba[150:])
    # The table afterwards still reads the evaluation rows' own probabilities.
    assert api.model_diagnose(show="reliability_table").msg is None


@pytest.mark.parametrize("show, options, message", [
    ("reliability_perf", {}, "reliability_perf is only available for classification."),
    ("reliability_calibration", {}, "reliability_calibration is only available for classification."),
    ("reliability_table", {"alpha": 0.0}, "alpha should be between 0 and 1."),
    ("reliability_table", {"alpha": 1.0}, "alpha should be between 0 and 1."),
    ("reliability_table", {"alpha": "0.1"}, "alpha should be a float."),
    ("reliability_marginal", {"bins": 0}, "bins should be an integer from 1 to 1000."),
    ("reliability_marginal", {"show_feature": "z"}, "Unsupported value of show_feature."),
    ("reliability_distance", {"distance_metric": "L2"}, "Unsupported value of distance_metric."),
    ("reliability_distance", {"threshold": -1}, "threshold should be a finite non-negative number."),
    ("reliability_table", {"bins": 3}, "bins is not an option of reliability_table."),
])
def test_bad_options_are_reported(show, options, message):
    result = DiagnoseAPI(pipeline=Pipeline("regression")).model_diagnose(show=show, **options)
    # The sentence first, then the options or the allowed values.
    assert result.msg.startswith(message)


def test_too_few_test_rows_are_reported():
    result = DiagnoseAPI(pipeline=Pipeline("regression", n=152, n_test=2)).model_diagnose(show="reliability_table")
    assert result.msg == "The reliability test needs at least 3 test samples."


def test_marginal_in_original_units():
    pipeline = Pipeline("regression")
    calls = []

    def transform_original(feature, ticks):
        calls.append(feature)
        return np.asarray(ticks, dtype=float) * 100 + 1000, "numerical"

    pipeline.transform_original = transform_original
    model = DiagnoseAPI(pipeline=pipeline).model_diagnose(show="reliability_marginal").data
    result = DiagnoseAPI(pipeline=pipeline).model_diagnose(show="reliability_marginal", original_scale=True)
    assert set(calls) == {"a"}
    ticks = [float(label.get_text().replace("\u2212", "-")) for label in result.figure.axes[1].get_xticklabels()
             if label.get_text()]
    assert ticks and max(ticks) >= 900  # the axis in the data's units
    # The table in the figure's units: each bound within the rounding of its mapped value.
    for column in ("Lower", "Upper"):
        np.testing.assert_allclose(result.data[column], model[column] * 100 + 1000, atol=1)


@pytest.mark.parametrize("task_type", ["regression", "classification"])
def test_marginal_profile_of_a_weighted_table_says_it_counts_rows(task_type):
    # The reliability table weighs its rows; the marginal profile's bins count them, and say so.
    pipeline = Pipeline(task_type)
    plain = DiagnoseAPI(pipeline=pipeline).model_diagnose(show="reliability_marginal", show_feature="b", bins=4)
    assert "sample weights" not in plain.msg
    weights = np.random.default_rng(3).uniform(0.5, 2, len(pipeline.y))
    original = pipeline.get_data_dict
    pipeline.get_data_dict = lambda: {**original(), "sample_weight": weights}
    weighted = DiagnoseAPI(pipeline=pipeline).model_diagnose(show="reliability_marginal", show_feature="b", bins=4)
    assert weighted.msg.endswith("the sample weights, which the reliability table applies, are not applied to "
                                 "this profile.")
    # So do the distances, which compare the unreliable rows with the others one row for one (a KS recount
    # with scipy on the rows at or above the threshold times the plain mean width).
    plain = DiagnoseAPI(pipeline=Pipeline(task_type)).model_diagnose(show="reliability_distance", distance_metric="KS")
    api = DiagnoseAPI(pipeline=pipeline)
    weighted = api.model_diagnose(show="reliability_distance", distance_metric="KS")
    assert plain.msg is None or "sample weights" not in plain.msg
    assert weighted.msg.endswith("the sample weights, which the reliability table applies, are not applied here.")
    diagnoser = api._reliability_diagnoser(0.1)
    width = np.asarray(diagnoser.method.width, dtype=float)
    unreliable = width >= 1.1 * width.mean()
    test_x = np.asarray(diagnoser.test_x, dtype=float)
    expected = {name: ks_2samp(test_x[unreliable, j], test_x[~unreliable, j]).statistic
                for j, name in enumerate(["a", "b", "c"])}
    for name, value in zip(weighted.data["Feature Name"], weighted.data["KS"]):
        assert value == pytest.approx(expected[name], abs=1e-4)
