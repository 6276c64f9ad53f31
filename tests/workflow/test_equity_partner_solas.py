"""FairnessAPI_solas over the real solas-ai library.

The library needs pandas < 3, so these tests run only where it is installed:
``make test`` runs them in a second virtual environment with pandas 2 (see the
Makefile); everywhere else they are skipped.  What the service shows is
checked against the library's own tables and the native fairness engine.
"""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from kelvra.data.base import DataSet
from kelvra.diagnoser.fairness import Fairness
from kelvra.exceptions import KelvraError
from kelvra.utils import TestResult
from kelvra.workflow.equity_service import equity_partner_service as partner
from kelvra.workflow.equity_service.equity_partner_service import FairnessAPI_solas
from kelvra.workflow.pipeline import ModelPipeline

solas = pytest.importorskip("solas_disparity")
go = pytest.importorskip("plotly.graph_objects")
import plotly.io  # noqa: E402 - present wherever the library is

# The library itself warns about its own pandas idioms; those are not ours to act on.
pytestmark = [pytest.mark.solas, pytest.mark.filterwarnings("ignore::FutureWarning")]

SEX_PAIR = {"group_category": ["sex"], "reference_group": ["Male"], "protected_group": ["Female"]}


@pytest.fixture
def shown(monkeypatch):
    """Everything the views show, in order; the process-wide renderer is restored afterwards."""
    items = []
    monkeypatch.setattr(solas.ui, "show", items.append)
    monkeypatch.setattr(partner, "display", items.append)
    monkeypatch.setattr(partner, "clear_output", lambda: None)
    monkeypatch.setattr(plotly.io.renderers, "default", plotly.io.renderers.default)
    return items


def make_pipeline(frame, target, task, drop, estimator):
    dataset = DataSet(data=frame.drop(columns=[drop]))
    dataset.data_prepare(target_name=target, task_type=task, test_ratio=0.3, random_state=0)
    estimator.fit(dataset.get_x(dataset.train_idx), dataset.get_y(dataset.train_idx))
    return ModelPipeline(dataset=dataset, estimator=estimator)


@pytest.fixture
def api(shown, fairness_credit_frame):
    pipeline = make_pipeline(fairness_credit_frame, "credit", "classification", "amount",
                             LogisticRegression(max_iter=500))
    return FairnessAPI_solas(pipeline, original_scale=True)


def native_air(api):
    """The adverse impact ratio of the service's pairs on the native engine, same rows and outcome."""
    native = Fairness(api.estimator, api.feature_names, api.target_name, api.meta_info, api.pipeline.dataset.yt)
    native.df = api.fairness.df.copy()
    for name in ("group_categories", "reference_groups", "protected_groups", "reference_dict",
                 "reference_value_dict", "initial_value_dict"):
        setattr(native, name, getattr(api.fairness, name))
    return native.metrics_calculation(metric="adverse_impact_ratio", favorable_class=1, favorable_threshold=0.5)


def test_air_and_odds_ratio_show_the_library_figure_and_table(api, shown):
    assert plotly.io.renderers.default == "svg"
    result = api.model_fairness(show="metrics", metric="AIR", **SEX_PAIR)
    assert isinstance(result, TestResult) and result.msg is None
    figure, table = shown
    assert isinstance(figure, go.Figure) and figure.layout.width == 900 and figure.layout.autosize is False
    assert isinstance(table, pd.DataFrame) and table is result.data.summary_table
    assert table.loc["sex:Female", "Reference Group"] == "sex:Male"
    np.testing.assert_allclose(table.loc["sex:Female", "AIR"], native_air(api)[0], rtol=1e-12)

    odds = api.model_fairness(show="metrics", metric="Odds Ratio", metric_threshold=0.5)
    assert odds.msg is None and "Odds Ratio" in odds.data.summary_table.columns
    assert isinstance(shown[-2], go.Figure)


def test_weighted_pair_reaches_the_library(api, shown):
    api.add_weighted_pair("w_a", "w_b", "W")
    result = api.model_fairness(show="metrics", metric="AIR")
    assert result.msg is None
    table = result.data.summary_table
    assert table.loc["W:w_b", "Reference Group"] == "W:w_a"
    np.testing.assert_allclose(table.loc["W:w_b", "Total"], api.get_df()["w_b"].sum(), rtol=1e-12)
    np.testing.assert_allclose(table.loc["W:w_b", "AIR"], native_air(api)[0], rtol=1e-12)


def test_mean_differences_and_library_refusals(api, shown):
    api.add_reference("sex", "Male")
    api.add_protected("sex", "Female")
    # Higher scores favourable: the library asks for a negative threshold and says so as the message.
    refused = api.model_fairness(show="metrics", metric="SMD")
    assert refused.msg.startswith("solas-ai refused the call:") and "negative smd threshold" in refused.msg
    for metric, column in (("SMD", "SMD"), ("RSMD", "Residual SMD")):
        result = api.model_fairness(show="metrics", metric=metric, metric_threshold=-30.0)
        assert result.msg is None and np.isfinite(result.data.summary_table.loc["sex:Female", column])
    lower = api.model_fairness(show="metrics", metric="SMD", favorable_class=0, metric_threshold=30.0)
    assert lower.msg is None


@pytest.mark.parametrize("test_name, column", [
    ("Chi Square", "Chi-Squared"),
    ("Fishers", "P-Values"),
    ("Fishers or Chi Square", "P-Values"),
    ("Weighted Regression", "Coefficients"),
])
def test_significance_tests_show_their_table(api, shown, test_name, column):
    result = api.metrics_cal(*SEX_PAIR.values(), test_name, 1, 0.5, 0.8, None)
    assert shown == [result.data.summary_table]
    assert np.isfinite(result.data.summary_table.loc["sex:Female", column])


def test_t_test_the_library_does_not_implement_is_refused_clearly(api, shown):
    with pytest.raises(KelvraError, match="^solas-ai refused the call: "):
        api.metrics_cal(*SEX_PAIR.values(), "T test", 1, 0.5, 0.8, None)
    assert shown == []


@pytest.mark.parametrize("feature, kwargs, segments", [
    ("race", {}, {"A", "B", "C"}),
    ("age", {"segment_bins": 3}, {"20.0<=age<34.5", "34.5<=age<50.6", "50.6<=age<=70.0"}),
])
def test_segmented_air_per_segment(api, shown, feature, kwargs, segments):
    result = api.model_fairness(show="segmented", segment_feature=feature, **SEX_PAIR, **kwargs)
    assert result.msg is None
    table = result.data.summary_table
    assert segments <= set(table.index.get_level_values("Segment"))
    assert isinstance(shown[0], go.Figure) and shown[-1] is table


def test_regression_pipeline_smd(shown, fairness_credit_frame):
    pipeline = make_pipeline(fairness_credit_frame, "amount", "regression", "credit", LinearRegression())
    api = FairnessAPI_solas(pipeline, original_scale=True)
    result = api.model_fairness(show="metrics", metric="SMD", metric_threshold=-30.0, **SEX_PAIR)
    assert result.msg is None and np.isfinite(result.data.summary_table.loc["sex:Female", "SMD"])
