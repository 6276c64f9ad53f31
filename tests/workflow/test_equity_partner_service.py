"""FairnessAPI_solas and Fairness_solas over a recording stand-in of the solas-ai library.

The library itself needs pandas < 3 and cannot sit beside this environment's
pins, so a small module installed in ``sys.modules`` for each test stands in
for it (and for plotly's renderer setting); it records every call.  The real
library is exercised by test_equity_partner_solas.py in its own environment.
"""

import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from kelvra.data.base import DataSet
from kelvra.exceptions import KelvraError
from kelvra.utils import TestResult
from kelvra.workflow.equity_service import equity_partner_service as partner
from kelvra.workflow.equity_service.equity_partner_service import SEGMENTED_METRIC, FairnessAPI_solas, quantile_segments
from kelvra.workflow.pipeline import ModelPipeline


class Figure:
    def __init__(self):
        self.layout = None

    def update_layout(self, **kwargs):
        self.layout = kwargs


class Result:
    """A library result; ``plot`` is a method, a property or absent."""

    def __init__(self, name, kwargs, plot="method"):
        self.name, self.kwargs = name, kwargs
        self.summary_table = pd.DataFrame({"metric": [name]})
        self.figure = Figure()
        if plot == "method":
            self.plot = lambda: self.figure
        elif plot == "property":
            self.plot = self.figure


class FakeLibrary:
    """Builds the module tree of the library; every function records (name, kwargs)."""

    def __init__(self):
        self.calls, self.shown = [], []
        self.plot = "method"
        root = types.ModuleType("solas_disparity")
        for name in ("adverse_impact_ratio", "odds_ratio", "standardized_mean_difference",
                     "residual_standardized_mean_difference", "segmented_adverse_impact_ratio"):
            setattr(root, name, self._recorder(name))
        root.ui = types.SimpleNamespace(show=self.shown.append)
        stats = types.ModuleType("solas_disparity.statistical_significance")
        for name in ("chi_squared_test", "fishers_exact", "fishers_or_chi_squared", "stacked_regression"):
            setattr(stats, name, self._recorder(name, plot=None))
        t_test = types.ModuleType("solas_disparity.statistical_significance._two_sample_t_test")
        t_test.two_sample_t_test = self._recorder("two_sample_t_test", plot=None)
        root.statistical_significance = stats
        self.modules = {"solas_disparity": root, "solas_disparity.statistical_significance": stats,
                        "solas_disparity.statistical_significance._two_sample_t_test": t_test}

    def _recorder(self, name, plot="library"):
        def call(**kwargs):
            self.calls.append((name, kwargs))
            return Result(name, kwargs, self.plot if plot == "library" else plot)
        return call


@pytest.fixture
def library(monkeypatch):
    fake = FakeLibrary()
    for name, module in fake.modules.items():
        monkeypatch.setitem(sys.modules, name, module)
    plotly = types.ModuleType("plotly")
    plotly.io = types.ModuleType("plotly.io")
    plotly.io.renderers = types.SimpleNamespace(default="notebook")
    monkeypatch.setitem(sys.modules, "plotly", plotly)
    monkeypatch.setitem(sys.modules, "plotly.io", plotly.io)
    fake.plotly = plotly
    return fake


@pytest.fixture
def displayed(monkeypatch):
    items = []
    monkeypatch.setattr(partner, "display", items.append)
    monkeypatch.setattr(partner, "clear_output", lambda: items.append("cleared"))
    return items


def make_pipeline(frame, target, task, drop, estimator):
    dataset = DataSet(data=frame.drop(columns=[drop]))
    dataset.data_prepare(target_name=target, task_type=task, test_ratio=0.3, random_state=0)
    estimator.fit(dataset.get_x(dataset.train_idx), dataset.get_y(dataset.train_idx))
    return ModelPipeline(dataset=dataset, estimator=estimator)


@pytest.fixture
def credit_pipeline(fairness_credit_frame):
    return make_pipeline(fairness_credit_frame, "credit", "classification", "amount", LogisticRegression(max_iter=500))


@pytest.fixture
def api(library, displayed, credit_pipeline):
    return FairnessAPI_solas(credit_pipeline, original_scale=True)


def test_missing_library_is_reported_and_changes_nothing(library, monkeypatch, credit_pipeline):
    monkeypatch.setitem(sys.modules, "solas_disparity", None)
    with pytest.raises(KelvraError) as error:
        FairnessAPI_solas(credit_pipeline)
    assert str(error.value) == 'Please "pip install solas-ai" first.'
    assert library.plotly.io.renderers.default == "notebook"


def test_construction_fits_all_rows_and_sets_the_renderer(api, library, credit_pipeline):
    assert library.plotly.io.renderers.default == "svg"
    df = api.get_df()
    dataset = credit_pipeline.dataset
    positions = credit_pipeline.get_row_positions()
    assert len(df) == len(positions) and list(df.columns) == [*dataset.columns, "Prediction"]
    np.testing.assert_array_equal(df["age"], dataset.data["age"].to_numpy()[positions])
    np.testing.assert_array_equal(df["credit"], credit_pipeline.get_data()[1])
    other = FairnessAPI_solas(credit_pipeline)
    other.metrics_list.append("x")
    assert api.metrics_list == ["AIR", "SMD", "RSMD", "Odds Ratio"]


def test_no_pair_shows_a_notice_and_the_dispatcher_still_returns_a_result(api, library, displayed):
    assert api.metrics_cal(None, None, None, "Nope", 1, 0.5, 0.8, None) is None
    assert "No group selected" in displayed[0].value and "kv-info" in displayed[0].value
    result = api.model_fairness(show="metrics")
    assert isinstance(result, TestResult) and result.msg is None and library.calls == []


class Recorder:
    """A stand-in fairness object recording the calls of the views."""

    def __init__(self, pairs=1):
        self.calls = []
        self.reference_groups = ["r"] * pairs
        self.df = pd.DataFrame({"x": np.arange(1, 11), "c": list("ababababab")})

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == "add_reference":
                self.reference_groups.append(kwargs["reference"])
            return Result(name, kwargs, plot=None)
        return call


@pytest.mark.parametrize("metric, call", [
    ("AIR", ("adverse_impact_ratio", (0.8, 0.4, 0), {})),
    ("Odds Ratio", ("odds_ratio", (0.8, 0.4, 0), {})),
    ("SMD", ("standardized_mean_difference", (0.8,), {"target_favorable": 0})),
    ("RSMD", ("residual_standardized_mean_difference", (0.8,), {"target_favorable": 0})),
    ("T test", ("two_sample_t_test", (), {})),
    ("Chi Square", ("chi_squared_test", (), {})),
    ("Fishers", ("fishers_exact", (), {})),
    ("Fishers or Chi Square", ("fishers_or_chi_squared_test", (), {})),
    ("Weighted Regression", ("weighted_regression", (), {})),
])
def test_each_metric_name_calls_its_method(api, library, metric, call):
    api.fairness = Recorder()
    result = api.metrics_cal(None, None, None, metric, 0, 0.4, 0.8, None)
    assert api.fairness.calls == [call]
    assert result.figure is None and result.data.name == call[0]
    assert [table["metric"][0] for table in library.shown] == [call[0]]


def test_names_are_matched_exactly(api):
    api.fairness = Recorder()
    with pytest.raises(KelvraError, match='^metric should name a metric of the library. The choices are "AIR", '):
        api.metrics_cal(None, None, None, "air", 1, 0.5, 0.8, None)


def test_pairs_are_added_in_order_with_weighted_positions(api):
    api.fairness = Recorder(pairs=0)
    api.metrics_cal(["sex", "W", "race"], ["Male", "w_a", "A"], ["Female", "w_b", "B"], "T test", 1, 0.5, 0.8, [1])
    assert [(name, args, kwargs) for name, args, kwargs in api.fairness.calls[:-1]] == [
        ("add_reference", (), {"column": "sex", "reference": "Male"}),
        ("add_protected", (), {"column": "sex", "protected": "Female"}),
        ("add_weighted_pair", ("w_a", "w_b", "W"), {}),
        ("add_reference", (), {"column": "race", "reference": "A"}),
        ("add_protected", (), {"column": "race", "protected": "B"}),
    ]


@pytest.mark.parametrize("plot", ["method", "property"])
def test_figure_is_shown_900_wide_before_the_summary(api, library, displayed, plot):
    library.plot = plot
    api.add_reference("sex", "Male")
    api.add_protected("sex", "Female")
    result = api.model_fairness(show="metrics", metric="Odds Ratio", favorable_threshold=0.6)
    figure = result.data.figure
    assert displayed == [figure] and figure.layout == {"autosize": False, "width": 900}
    name, kwargs = library.calls[0]
    assert name == "odds_ratio" and kwargs["odds_ratio_threshold"] == 0.8
    assert kwargs["protected_groups"] == ["sex:Female"] and kwargs["reference_groups"] == ["sex:Male"]
    assert list(kwargs["group_data"].columns) == ["sex:Male", "sex:Female"]
    expected = (api.get_df()["Prediction"] >= 0.6).astype(int)
    np.testing.assert_array_equal(kwargs["outcome"], expected)


def test_library_receives_the_arguments_of_each_metric(api, library):
    api.add_reference("sex", "Male")
    api.add_protected("sex", "Female")
    fairness = api.fairness
    fairness.standardized_mean_difference(30, target_favorable=0)
    fairness.residual_standardized_mean_difference(30, target_favorable=1)
    fairness.chi_squared_test()
    fairness.two_sample_t_test()
    fairness.weighted_regression()
    smd, rsmd, chi, t_test, regression = [kwargs for _, kwargs in library.calls]
    assert smd["lower_score_favorable"] is True and smd["smd_threshold"] == 30
    assert rsmd["lower_score_favorable"] is False and rsmd["label"].equals(api.get_df()["credit"])
    np.testing.assert_array_equal(chi["outcome"], (api.get_df()["Prediction"] >= 0.5).astype(int))
    assert t_test["outcome"].equals(api.get_df()["Prediction"])
    assert [name for name, _ in library.calls][-1] == "stacked_regression"


def test_segmented_view(api, library, displayed):
    with pytest.raises(KelvraError, match=f"^{SEGMENTED_METRIC}$"):
        api.model_fairness(show="segmented", segment_feature="age", metric="SMD").raise_for_msg()
    assert displayed == []
    result = api.model_fairness(show="segmented", segment_feature="race", group_category=["sex"],
                                reference_group=["Male"], protected_group=["Female"], metric_threshold=0.7)
    assert result.msg is None and displayed[0] == "cleared"
    name, kwargs = library.calls[-1]
    assert name == "segmented_adverse_impact_ratio" and kwargs["segment"].name == "race"
    assert kwargs["air_threshold"] == 0.7 and kwargs["fdr_threshold"] == 0.2
    bad = api.model_fairness(show="segmented", segment_feature="age", segment_bins=0)
    assert "segment_bins" in bad.msg


@pytest.mark.parametrize("values, bins, labels", [
    (np.arange(1, 11), 2, ["1<=x<5"] * 4 + ["5<=x<=10"] * 6),
    (np.array([0] * 8 + [1, 2]), 5, ["0<=x<=2"] * 10),
    (np.array([1, 2, 3, 4]), 1, ["1<=x<=4"] * 4),
    (np.array([0.0, 0.125, 0.125, 1.0, 1.0]), 2, ["0.0<=x<0.12"] + ["0.12<=x<=1.0"] * 4),
    (np.array([1.0, np.nan, 3.0]), 2, ["0.0"] * 3),
])
def test_quantile_segment_labels(values, bins, labels):
    segments = quantile_segments(pd.Series(values), bins, "x")
    assert segments.name == "Segment" and segments.tolist() == labels


@pytest.mark.parametrize("kwargs, message", [
    ({}, None),
    ({"show": "metrics", "metric": "T test"}, None),
    ({"show": "metrics", "performance_metric": "AUC"}, "performance_metric is not an option of metrics."),
    ({"show": "segmented"}, None),
])
def test_dispatcher_refusals(api, kwargs, message):
    result = api.model_fairness(**kwargs)
    assert result.msg is not None and (message is None or result.msg.startswith(message))


def test_dispatcher_admits_every_offered_metric_and_checks_the_list(api, library):
    api.add_reference("sex", "Male")
    api.add_protected("sex", "Female")
    for metric in ("RSMD", "Odds Ratio", "SMD"):
        assert api.model_fairness(show="metrics", metric=metric).msg is None
    api.metrics_list = ["AIR"]
    assert api.model_fairness(show="metrics", metric="SMD").msg == \
        'metric should name a metric of the library. The choices are "AIR".'
    # The library draws its figures at its own size.
    assert api.model_fairness(show="metrics", figsize=(6, 4.5)).msg.startswith("figsize is not an option of metrics.")


def test_regression_pipeline_serves_smd(library, displayed, fairness_credit_frame):
    pipeline = make_pipeline(fairness_credit_frame, "amount", "regression", "credit", LinearRegression())
    api = FairnessAPI_solas(pipeline, original_scale=True)
    result = api.model_fairness(show="metrics", metric="SMD", group_category=["sex"], reference_group=["Male"],
                                protected_group=["Female"])
    assert result.msg is None and library.calls[0][1]["outcome"].equals(api.get_df()["Prediction"])


@pytest.mark.parametrize("error", [ValueError("a negative smd threshold is expected"), NotImplementedError("soon")])
def test_library_refusals_become_the_message(api, library, displayed, error):
    def refuse(**kwargs):
        raise error
    library.modules["solas_disparity"].standardized_mean_difference = refuse
    result = api.model_fairness(show="metrics", metric="SMD", group_category=["sex"], reference_group=["Male"],
                                protected_group=["Female"])
    assert result.msg == f"solas-ai refused the call: {error}" and displayed == []
