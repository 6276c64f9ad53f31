"""Reliability, robustness and resilience pages against the recording fake service."""

import ipywidgets as widgets
import pytest

from kelvra.dashboard.checkup_board import DiagnosePanel

from .conftest import find
from .test_checkup_board import FakeDiagnoseAPI, control


@pytest.fixture
def reg(recorder):
    return FakeDiagnoseAPI(recorder, "regression")


@pytest.fixture
def cls(recorder):
    return FakeDiagnoseAPI(recorder, "classification")


# -- reliability -----------------------------------------------------------------------------------

def test_reliability_regression_page(reg, recorder):
    page = DiagnosePanel(reg).reliability_panel()
    assert page.children[0].value == "<h4>Conformal Prediction:</h4>"
    assert reg.calls == [
        ("reliability_distance", [("alpha", 0.09999999999999998), ("threshold", 1.1), ("distance_metric", "PSI")]),
        ("reliability_table", [("alpha", 0.09999999999999998)]),
        ("reliability_marginal", [("alpha", 0.09999999999999998), ("show_feature", "x1"), ("bins", 10),
                                  ("threshold", 1.1), ("original_scale", False)])]
    row = page.children[3]
    assert "fix-img" in row._dom_classes
    marginal = row.children[0].children[0]
    distance, table = row.children[2].children[0].children
    assert all(recorder.items(area) == [("figure", "figure")] for area in (marginal, distance, table))
    coverage = control(page, widgets.BoundedFloatText, value=0.9)
    for value, alpha in [(0.95, 0.050000000000000044), (1, 0.0), (0, 1.0)]:
        coverage.value = value
        assert reg.last("reliability_table")["alpha"] == alpha
    assert reg.shows()[3:] == ["reliability_distance", "reliability_table", "reliability_marginal"] * 3
    before = len(reg.calls)
    control(page, widgets.BoundedIntText).value = 5
    control(page, widgets.Dropdown, value="PSI").value = "KS"
    assert reg.shows()[before:] == ["reliability_marginal", "reliability_distance"]


def test_reliability_classification_page(recorder):
    # "Regression" is not "regression": the classification page is built.
    api = FakeDiagnoseAPI(recorder, "classification")
    api.pipeline.dataset.task_type = "Regression"
    page = DiagnosePanel(api).reliability_panel()
    assert page.children[0].value == ""
    assert control(page, widgets.BoundedFloatText, value=0.9).disabled
    assert api.shows() == ["reliability_distance", "reliability_perf", "reliability_calibration",
                           "reliability_marginal"]
    # A classifier's views take no error rate: the page passes none.
    assert api.last("reliability_calibration") == {}
    control(page, widgets.BoundedIntText).value = 20
    assert api.shows()[4:] == ["reliability_perf", "reliability_marginal"]
    assert api.last("reliability_perf") == {"bins": 20}


# -- robustness ------------------------------------------------------------------------------------

def test_robustness_controls_and_calls(reg):
    page = DiagnosePanel(reg).robustness_panel()
    assert [child.__class__ for child in page.children][1:] == [widgets.Box, widgets.HBox]
    assert "fix-img" in page.children[2]._dom_classes
    initial = [("perturb_features", None), ("perturb_method", "raw"), ("perturb_size", 0.1)]
    assert reg.calls == [("robustness_perf", initial + [("metric", "MSE")]),
                         ("robustness_perf_worst", initial + [("alpha", 0.2), ("metric", "MSE")])]
    feature = control(page, widgets.Dropdown, value="All Features")
    method = control(page, widgets.Dropdown, value="Raw Scale")
    ratio = control(page, widgets.Dropdown, value=0.2)
    assert list(ratio.options) == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    method.value = "Quantile Scale"
    feature.value = "cat"
    assert method.disabled and reg.last("robustness_perf")["perturb_features"] == ["cat"]
    assert reg.last("robustness_perf_worst")["perturb_method"] == "quantile"
    feature.value = "x2"
    assert not method.disabled
    feature.value = "cat"
    feature.value = "All Features"
    assert not method.disabled
    before = len(reg.calls)
    ratio.value = 0.5
    control(page, widgets.BoundedFloatText).value = 0
    assert reg.shows()[before:] == ["robustness_perf_worst", "robustness_perf", "robustness_perf_worst"]
    assert reg.last("robustness_perf")["perturb_size"] == 0


def test_robustness_first_position_of_a_repeated_name_decides(recorder):
    api = FakeDiagnoseAPI(recorder, names=("cat", "x1"))
    api.pipeline.get_feature_types = lambda: ["categorical", "numerical"]
    panel = DiagnosePanel(api)
    panel.feature_names.append("cat")
    panel.feature_types = ["categorical", "numerical", "numerical"]
    page = panel.robustness_panel()
    control(page, widgets.Dropdown, value="All Features").value = "cat"
    assert control(page, widgets.Dropdown, value="Raw Scale").disabled


# -- resilience ------------------------------------------------------------------------------------

def test_resilience_build_and_method_switch(reg):
    page = DiagnosePanel(reg).resilience_panel()
    assert isinstance(page, widgets.Box) and "fix-img" in page._dom_classes
    assert reg.shows() == ["resilience_perf", "resilience_shift_density", "resilience_shift_histogram",
                           "resilience_distance"]
    assert reg.calls[0] == ("resilience_perf", [("resilience_method", "worst-sample"), ("immu_feature", "None"),
                                                ("metric", "MSE")])
    assert reg.calls[3] == ("resilience_distance", [
        ("resilience_method", "worst-sample"), ("immu_feature", "None"), ("alpha", 0.2), ("metric", "MSE"),
        ("psi_buckets", "uniform"), ("distance_metric", "PSI")])
    method = control(page, widgets.Dropdown, value="worst-sample")
    immutable = control(page, widgets.Dropdown, value="None")
    ratio = control(page, widgets.Dropdown, value=0.2)
    label = control(page, widgets.HTML, value="Worst Ratio:")
    immutable.value = "x2"
    before = len(reg.calls)
    method.value = "worst-cluster"
    # The ratio settles (new options, then 8) before the views run: each once, at 8.
    assert reg.shows()[before:] == ["resilience_perf", "resilience_shift_density", "resilience_shift_histogram",
                                    "resilience_distance"]
    assert label.value == "Worst Clusers:" and immutable.disabled and immutable.value == "x2"
    assert list(ratio.options) == list(range(10, 0, -1)) and ratio.value == 8 and type(ratio.value) is int
    for show in ("resilience_shift_density", "resilience_shift_histogram", "resilience_distance"):
        sent = reg.last(show)
        assert sent["n_clusters"] == 8 and "alpha" not in sent and sent["resilience_method"] == "worst-cluster"
    assert reg.last("resilience_perf") == {"resilience_method": "worst-cluster", "immu_feature": "x2",
                                           "metric": "MSE"}
    before = len(reg.calls)
    method.value = "hard-sample"
    assert label.value == "Worst Ratio:" and not immutable.disabled and ratio.value == 0.2
    assert len(reg.calls) == before + 4
    assert reg.last("resilience_distance")["alpha"] == 0.2


@pytest.mark.parametrize("widget_value, new_value, shows", [
    ("Uniform", "Quantile", ["resilience_distance"]),
    ("PSI", "WD1", ["resilience_distance"]),
    ("x1", "x2", ["resilience_shift_density", "resilience_shift_histogram"]),
    ("MSE", "R2", ["resilience_perf", "resilience_shift_density", "resilience_shift_histogram",
                   "resilience_distance"]),
])
def test_resilience_control_runs_only_its_views(reg, widget_value, new_value, shows):
    page = DiagnosePanel(reg).resilience_panel()
    before = len(reg.calls)
    # The plot feature is the dropdown starting at the first name without a "None" option.
    candidates = [w for w in find(page, widgets.Dropdown, value=widget_value) if "None" not in w.options]
    candidates[0].value = new_value
    assert reg.shows()[before:] == shows
    if new_value == "Quantile":
        assert reg.last("resilience_distance")["psi_buckets"] == "quantile"
