"""The segmented diagnostics dashboard against a recording fake service (no model is trained here)."""

from types import SimpleNamespace

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest

from kelvra.dashboard import partition_board, utils
from kelvra.dashboard.component import form_columns
from kelvra.dashboard.partition_board import SegmentedPanel
from kelvra.utils import KvWidget, TestResult

from .conftest import find

SETTING_DONE = "Setting done. Diagnose segment is "


def segment_table(n_rows, feature="x1"):
    return pd.DataFrame({"Segment ID": np.arange(n_rows, dtype=np.int64), "Feature": [feature] * n_rows,
                         "Segment": [f"[{i}, {i + 1})" for i in range(n_rows)], "Size": [5] * n_rows,
                         "MSE": np.linspace(2, 1, n_rows)})


class ResultStub:
    """A result that records which of its parts were shown (into the current area)."""

    def __init__(self, recorder, msg=None, data="table"):
        self.recorder, self.msg, self.data = recorder, msg, data

    def show_message(self):
        if self.msg is not None:
            self.recorder.display(("msg", self.msg))

    def show_figure(self):  # the segmented pages never call it
        raise AssertionError("show_figure called")

    def show_data(self):
        if self.data is not None:
            self.recorder.display(("data", self.data))


class FakeSegmentedAPI:
    """Records every request; "segment_table" answers with ``tables[feature]`` (default 25 rows)."""

    def __init__(self, recorder, task_type="regression", n_test=300,
                 names=("x1", "x2", "cat", "txt"), types=("numerical", "numerical", "categorical", "text")):
        self.recorder = recorder
        self.feature_names = list(names)
        self.feature_types = list(types)
        self.metric_list = ["MSE", "MAE", "R2"] if task_type == "regression" else \
            ["ACC", "AUC", "F1", "LogLoss", "Brier"]
        self.pipeline = SimpleNamespace(get_data=lambda test=False: (np.zeros((n_test, 3)), np.zeros(n_test)))
        self.calls = []
        self.tables = {}
        self.answers = {}  # show -> callable(kw) returning a result, or raising

    def segmented_diagnose(self, **kw):
        self.calls.append((kw["show"], dict(kw)))
        self.kwargs = kw
        answer = self.answers.get(kw["show"])
        if answer is not None:
            return answer(kw)
        if kw["show"] == "segment_table":
            table = self.tables.get(kw["segment_feature"], segment_table(25))
            self.recorder.display(("table", kw["segment_feature"]))
            return TestResult(data=table)
        self.recorder.display(("figure", kw["show"]))
        return ResultStub(self.recorder, msg=f"{kw['show']} done")

    def shows(self):
        return [show for show, _ in self.calls]

    def keys(self):
        """(show, keyword names in the order sent) of every request."""
        return [(show, list(kw)) for show, kw in self.calls]

    def reset(self):
        self.calls.clear()


@pytest.fixture
def api(recorder):
    return FakeSegmentedAPI(recorder)


def segmentation_controls(page):
    method, feature, segment_id = find(page, widgets.Dropdown)
    (bins,) = find(page, widgets.IntText)
    (confirm,) = find(page, widgets.Button)
    return SimpleNamespace(method=method, feature=feature, bins=bins, segment_id=segment_id, confirm=confirm,
                           table_out=page.children[2], text_out=page.children[5])


# -- module and constructor -----------------------------------------------------------------------

def test_module_binds_only_what_its_pages_use():
    names = [k for k in vars(partition_board) if not k.startswith("__")]
    assert names == ["widgets", "display", "clear_output", "HTML", "np", "deepcopy", "OutputArea", "expand_colab_cell_height",
                     "shown_while_building",
                     "table_box", "KvWidget", "change_look", "shared_layout", "col_align_input_template",
                     "SegmentedPanel"]
    methods = [k for k in vars(SegmentedPanel) if callable(vars(SegmentedPanel)[k])]
    assert methods == ["__init__", "segment_panel", "accuracy_panel", "residual_panel", "frailzone_panel",
                       "distance_panel", "whole_partition_board"]
    assert SegmentedPanel.__bases__ == (object,)


@pytest.mark.parametrize("platform, sizes", [
    ("colab", ("36%", "18%")), ("Colab", ("45%", "1%")), ("jupyter", ("45%", "1%")),
    (None, ("45%", "1%")), ("", ("45%", "1%"))])
def test_constructor_state_by_platform(api, recorder, monkeypatch, platform, sizes):
    seen = []
    monkeypatch.setattr(partition_board, "expand_colab_cell_height", seen.append)
    panel = SegmentedPanel(platform, api)
    assert (panel.widget_size, panel.space_size) == sizes and seen == [platform]
    assert panel.segmented_api is api and panel.platform == platform
    assert panel.model_info_dict == {} and panel.click_dict == {} and panel.model_info_dict is not panel.click_dict
    for name in ["cache", "segment_feature", "segment_method", "segment_bins", "segment_id", "cache_feature",
                 "cache_method", "cache_bins", "cache_segment"]:
        assert getattr(panel, name) is None, name
    assert not hasattr(panel, "segment_table") and api.calls == []
    # No stylesheet is linked unless one is set.
    assert recorder.top == []


def test_arguments_by_position_or_keyword_in_either_order(api, recorder):
    panels = [SegmentedPanel("colab", api), SegmentedPanel(platform="colab", segmented_api=api),
              SegmentedPanel(segmented_api=api, platform="colab")]
    assert all(p.segmented_api is api and p.platform == "colab" and p.widget_size == "36%" for p in panels)
    bare = SegmentedPanel()
    assert bare.segmented_api is None and bare.platform is None
    with pytest.raises(AttributeError):
        bare.segment_panel()


def test_each_panel_links_the_stylesheet_set_once(api, recorder):
    try:
        utils.set_stylesheet("/files/font-awesome.min.css")
        SegmentedPanel("jupyter", api)
        SegmentedPanel("jupyter", api)
    finally:
        utils.set_stylesheet()
    assert [item.data for item in recorder.top] == ['<link rel="stylesheet" href="/files/font-awesome.min.css"/>'] * 2


# -- segmentation page ------------------------------------------------------------------------------

def test_segmentation_page_build(api, recorder):
    panel = SegmentedPanel("jupyter", api)
    page = panel.segment_panel()
    c = segmentation_controls(page)
    assert api.keys() == [("segment_table", ["show", "segment_method", "segment_feature", "segment_bins",
                                             "original_scale"])]
    assert api.kwargs == {"show": "segment_table", "segment_method": "uniform", "segment_feature": None,
                          "segment_bins": 5, "original_scale": True}
    assert (panel.segment_method, panel.segment_feature, panel.segment_bins, panel.segment_id) == \
        ("uniform", None, 5, 0)
    assert panel.segment_table is not None and list(panel.segment_table["Segment ID"]) == list(range(25))
    assert c.feature.options == ("All", "x1", "x2", "cat", "txt") and c.method.options == ("uniform", "quantile",
                                                                                            "auto")
    # Every segment can be chosen; the table shows ten, and the page says so.
    assert c.segment_id.options == tuple(range(25)) and c.segment_id.value == 0
    assert all(type(v) is int for v in c.segment_id.options)
    assert not c.bins.disabled and not c.confirm.disabled and c.bins.value == 5
    assert c.confirm.description == "Confirm" and c.confirm.button_style == "danger" and "pbtn" in c.confirm._dom_classes
    assert recorder.items(c.table_out)[0] == ("table", None)
    assert recorder.notices(c.table_out) == [("The table shows the first 10 of the 25 segments; every Segment ID "
                                              "from 0 to 24 can be chosen below.", "info")]
    assert recorder.notices(c.text_out) == [(SETTING_DONE + "x1: [0, 1)", "info")]
    # Layout: title, settings row, table area, spacer, confirm row, message area.
    assert "Segmentation Settings:" in page.children[0].value and "margin: 10px 0px;" in page.children[0].value
    settings, confirm_row = page.children[1], page.children[4]
    assert [col.layout.width for col in form_columns(settings)] == ["100px", "15%", "10px", "100px", "15%", "10px",
                                                               "100px", "15%"]
    assert [col.children[0].value for col in form_columns(settings)[0::3]] == ["Method:", "Feature:", "n_bins:"]
    assert form_columns(settings)[1].children[0] is c.method and form_columns(settings)[4].children[0] is c.feature
    assert [col.layout.width for col in form_columns(confirm_row)] == ["180px", "15%", "10px", "15%"]
    assert form_columns(confirm_row)[0].children[0].value == "Diagnose Segment ID:"
    assert page.children[3].layout.height == "10px"
    # A segment past the ten shown is chosen like any other.
    c.segment_id.value = 24
    c.confirm.click()
    assert panel.segment_id == 24 and recorder.notices(c.text_out) == [(SETTING_DONE + "x1: [24, 25)", "info")]


@pytest.mark.parametrize("method, feature, before, disabled", [
    ("auto", "All", False, True), ("auto", "x1", False, True),
    ("uniform", "All", True, False), ("quantile", "cat", False, True),
    ("uniform", "x2", True, False), ("uniform", "txt", True, True), ("uniform", "txt", False, False)])
def test_bins_control_state(api, recorder, method, feature, before, disabled):
    panel = SegmentedPanel("jupyter", api)
    c = segmentation_controls(panel.segment_panel())
    c.bins.disabled = before
    c.method.value, c.feature.value = method, feature
    if (method, feature) == ("uniform", "All"):
        c.bins.value = 7  # a refresh with these values
    assert c.bins.disabled is disabled
    assert panel.segment_method == method and panel.segment_feature == (None if feature == "All" else feature)


def test_refresh_keeps_the_confirmed_id_until_confirm(api, recorder):
    api.tables["cat"] = segment_table(4, feature="cat")
    panel = SegmentedPanel("jupyter", api)
    c = segmentation_controls(panel.segment_panel())
    c.segment_id.value = 3
    c.confirm.click()
    assert panel.segment_id == 3 and recorder.notices(c.text_out) == [(SETTING_DONE + "x1: [3, 4)", "info")]
    api.reset()
    c.feature.value = "cat"
    c.method.value = "auto"
    c.bins.value = 9
    assert [kw for _, kw in api.keys()] == [["show", "segment_method", "segment_feature", "segment_bins",
                                             "original_scale"]] * 3
    assert api.kwargs == {"show": "segment_table", "segment_method": "auto", "segment_feature": "cat",
                          "segment_bins": 9, "original_scale": True}
    assert (panel.segment_feature, panel.segment_method, panel.segment_bins) == ("cat", "auto", 9)
    assert c.segment_id.options == (0, 1, 2, 3) and c.segment_id.value == 0
    assert panel.segment_id == 3 and len(panel.segment_table) == 4
    # The message names the segment the other pages now diagnose: the confirmed ID of the new table.
    assert recorder.notices(c.text_out) == [(SETTING_DONE + "cat: [3, 4)", "info")]
    # Confirm twice leaves one message.
    c.confirm.click()
    c.confirm.click()
    assert panel.segment_id == 0 and recorder.notices(c.text_out) == [(SETTING_DONE + "cat: [0, 1)", "info")]
    assert recorder.items(c.table_out) == [("table", "cat")]
    # The same IDs before and after: the chooser still goes back to the first.
    c.feature.value = "All"
    c.segment_id.value = 7
    c.bins.value = 4
    assert c.segment_id.options == tuple(range(25)) and c.segment_id.value == 0 and panel.segment_id == 0


def test_a_refused_segmentation_keeps_the_last_table_and_blocks_confirm(api, recorder):
    panel = SegmentedPanel("jupyter", api)
    c = segmentation_controls(panel.segment_panel())
    c.segment_id.value = 2
    c.confirm.click()
    held = panel.segment_table
    def answer(kw):
        if kw["segment_feature"] == "x2" or kw["segment_bins"] <= 0:
            return TestResult(msg="No binning for this feature", msg_type="error")
        recorder.display(("table", kw["segment_feature"]))
        return TestResult(data=segment_table(3))

    api.answers["segment_table"] = answer
    for change in [("feature", "x2"), ("bins", 0)]:
        setattr(getattr(c, change[0]), "value", change[1])
        assert recorder.notices(c.table_out) == [("No binning for this feature", "error")]
        assert (panel.segment_feature, panel.segment_method, panel.segment_bins) == (None, "uniform", 5)
        assert panel.segment_table is held and c.segment_id.options == tuple(range(25))
        assert c.confirm.disabled
        c.confirm.click()  # a click that reaches the handler anyway changes nothing
        assert panel.segment_id == 2 and recorder.notices(c.text_out) == [(SETTING_DONE + "x1: [2, 3)", "info")]
    c.feature.value = "x1"
    c.bins.value = 4
    assert not c.confirm.disabled and panel.segment_table is not held and c.segment_id.options == (0, 1, 2)
    assert recorder.items(c.table_out) == [("table", "x1")]  # the refusal went with the refresh that succeeded


def test_a_table_without_rows_offers_nothing_to_confirm(api, recorder):
    api.tables["x2"] = segment_table(0)
    panel = SegmentedPanel("jupyter", api)
    c = segmentation_controls(panel.segment_panel())
    c.feature.value = "x2"
    assert c.segment_id.options == () and c.segment_id.value is None and c.confirm.disabled
    c.confirm.click()
    assert panel.segment_id == 0
    assert recorder.notices(c.text_out) == [("The segmentation changed: choose a segment ID and Confirm.", "info")]


def test_a_refusal_at_build_leaves_no_segment_and_the_pages_report_it(api, recorder):
    api.answers["segment_table"] = lambda kw: TestResult(msg="No binning for this feature", msg_type="error")
    panel = SegmentedPanel("jupyter", api)
    card = panel.whole_partition_board()
    page = panel.cache["Segmentation"]
    c = segmentation_controls(page)
    assert panel.segment_id is None and c.confirm.disabled and not hasattr(panel, "segment_table")
    assert recorder.notices(c.text_out) == [] and recorder.notices(c.table_out) == [
        ("No binning for this feature", "error")]
    open_every_tab(card)
    assert api.shows() == ["segment_table", "accuracy_table", "accuracy_residual", "frailzone",
                           "distribution_shift"]
    assert all(kw["segment_id"] is None for show, kw in api.calls if show != "segment_table")
    assert "Diagnose Segment ID : None" in panel.cache["Accuracy"].children[0].value
    assert isinstance(card, widgets.VBox)


def test_confirmation_text_is_shown_as_text(api, recorder):
    api.tables[None] = pd.DataFrame({"Segment ID": [0], "Feature": ["<b>f</b>"],
                                     "Segment": ["<img src=x onerror=alert(1)>"], "Size": [3], "MSE": [1.0]})
    panel = SegmentedPanel("jupyter", api)
    c = segmentation_controls(panel.segment_panel())
    (notice,) = recorder.items(c.text_out)
    assert "<img" not in notice.value and "<b>f" not in notice.value
    assert recorder.notices(c.text_out) == [(SETTING_DONE + "<b>f</b>: <img src=x onerror=alert(1)>", "info")]


# -- diagnostic pages -------------------------------------------------------------------------------

def selected_panel(api, segment_id=3, feature="x1", method="quantile", bins=6):
    panel = SegmentedPanel("colab", api)
    panel.segment_id, panel.segment_feature, panel.segment_method, panel.segment_bins = \
        segment_id, feature, method, bins
    return panel


def test_accuracy_page(api, recorder):
    page = selected_panel(api).accuracy_panel()
    assert api.keys() == [("accuracy_table", ["show", "segment_id", "segment_feature", "segment_method",
                                              "segment_bins"])]
    assert api.kwargs == {"show": "accuracy_table", "segment_id": 3, "segment_feature": "x1",
                          "segment_method": "quantile", "segment_bins": 6}
    header, row = page.children
    assert header.value == "<h5 style='margin: 10px 0px;'>Diagnose Segment ID : 3</h5>"
    assert page.layout.width == "100%" and row.layout.justify_content == "space-between"
    (left,) = row.children
    # As wide as the table, never wider than the page.
    assert "kv-table-box" in left._dom_classes and left.layout.max_width == "100%"
    assert left.layout.min_width is None
    assert recorder.items(left.children[0]) == [("figure", "accuracy_table"), ("msg", "accuracy_table done")]


def test_residual_page(api, recorder):
    page = selected_panel(api).residual_panel()
    header, controls, result = page.children
    assert "Diagnose Segment ID : 3" in header.value and result.layout.width == "45%"
    assert [col.layout.width for col in form_columns(controls)] == ["120px", "15%", "10px", "120px", "15%"]
    assert [form_columns(controls)[i].children[0].value for i in (0, 3)] == ["Dataset:", "Feature:"]
    use_test, feature = form_columns(controls)[1].children[0], form_columns(controls)[4].children[0]
    assert use_test.options == ("train", "test") and feature.options == ("x1", "x2", "cat", "txt")
    assert api.keys() == [("accuracy_residual", ["show", "segment_id", "show_feature", "segment_feature",
                                                 "segment_method", "segment_bins", "use_test"])]
    assert api.kwargs["use_test"] is False and api.kwargs["show_feature"] == "x1"
    use_test.value = "test"
    assert api.kwargs["use_test"] is True and len(api.calls) == 2
    feature.value = "cat"
    assert api.kwargs == {"show": "accuracy_residual", "segment_id": 3, "show_feature": "cat",
                          "segment_feature": "x1", "segment_method": "quantile", "segment_bins": 6,
                          "use_test": True}
    area = result.children[0]
    assert recorder.items(area) == [("figure", "accuracy_residual"), ("msg", "accuracy_residual done")]


def test_distance_page(api, recorder):
    panel = selected_panel(api)
    page = panel.distance_panel()
    header, controls, result = page.children
    assert [col.layout.width for col in form_columns(controls)] == ["120px", "15%", "10px", "140px", "15%", "10px",
                                                               "100px", "15%"]
    assert [form_columns(controls)[i].children[0].value for i in (0, 3, 6)] == ["Target Feature:", "Distance Metric:",
                                                                           "PSI Buckets:"]
    feature, metric, buckets = (form_columns(controls)[i].children[0] for i in (1, 4, 7))
    assert feature.options[0] == "All" and metric.options == ("PSI", "WD1", "KS")
    assert api.kwargs == {"show": "distribution_shift", "segment_id": 3, "segment_feature": "x1",
                          "segment_method": "quantile", "segment_bins": 6, "show_feature": None,
                          "distance_metric": "PSI", "psi_buckets": "uniform"}
    feature.value = "x2"
    metric.value = "KS"
    buckets.value = "quantile"
    panel.segment_id = 4  # read at every run
    feature.value = "All"
    assert len(api.calls) == 5 and api.kwargs["show_feature"] is None and api.kwargs["segment_id"] == 4
    assert (api.kwargs["distance_metric"], api.kwargs["psi_buckets"]) == ("KS", "quantile")
    assert recorder.items(result.children[0]) == [("figure", "distribution_shift"),
                                                  ("msg", "distribution_shift done")]


@pytest.mark.parametrize("n_test, sup_value", [(0, 1), (20, 1), (25, 1), (26, 1), (75, 2), (125, 2), (500, 10),
                                               (600, 12), (974, 19), (975, 20), (5000, 20)])
def test_min_sample_default(recorder, n_test, sup_value):
    # From 1: tree slicing refuses 0, and the page offers no value its call refuses.
    api = FakeSegmentedAPI(recorder, n_test=n_test)
    page = selected_panel(api).frailzone_panel()
    (support,) = find(page, widgets.BoundedIntText)
    assert support.value == sup_value and type(support.value) is int and support.min == 1
    assert api.kwargs["min_samples"] == sup_value


def frailzone_controls(page):
    grid = page.children[1]
    column = [c.children for c in form_columns(grid)]
    return SimpleNamespace(feature_0=column[1][0], method=column[1][1], support=column[1][2],
                           feature_1=column[4][0], use_test=column[4][1], slice_bins=column[4][2],
                           threshold=column[7][0], metric=column[7][1], grid=grid,
                           left=page.children[2].children[0], right=page.children[2].children[1])


def test_frailzone_page(recorder):
    api = FakeSegmentedAPI(recorder, task_type="classification", n_test=600)
    panel = selected_panel(api)
    page = panel.frailzone_panel()
    c = frailzone_controls(page)
    assert [col.layout.width for col in form_columns(c.grid)] == ["140px", "15%", "10px", "120px", "15%", "10px",
                                                             "100px", "15%"]
    assert [[w.value for w in form_columns(c.grid)[i].children] for i in (0, 3, 6)] == [
        ["Feature 1:", "Method:", "Min Sample:"], ["Feature 2:", "Dataset:", "Slice Bins:"], ["Threshold:", "Metric:"]]
    assert c.metric.options == ("ACC", "AUC", "F1", "LogLoss", "Brier") and c.metric.value == "ACC"
    assert (c.threshold.value, c.threshold.min, c.threshold.max, c.threshold.step) == (1.2, 0, 100, 0.1)
    assert (c.support.min, c.support.max, c.slice_bins.value) == (1, 10000, 10)
    assert c.feature_1.options[0] == "None" and c.method.options == ("Histogram slicing", "Tree slicing")
    assert page.layout.width == "100%" and page.children[2].layout.justify_content == "space-between"
    # The table as wide as its columns, below the figure when the row is too narrow.
    assert (page.children[2].children[0].layout.width, page.children[2].children[1].layout.width) == ("45%", "auto")
    assert page.children[2].layout.flex_flow == "row wrap"
    assert api.keys() == [("frailzone", ["show", "segment_id", "segment_feature", "segment_method", "segment_bins",
                                        "slice_method", "slice_features", "slice_bins", "threshold", "min_samples",
                                        "use_test", "metric", "rank_metric", "original_scale"])]
    assert api.kwargs == {"show": "frailzone", "segment_id": 3, "segment_feature": "x1", "segment_method": "quantile",
                          "segment_bins": 6, "slice_method": "histogram", "slice_features": ["x1"], "slice_bins": 10,
                          "threshold": 1.2, "min_samples": 12, "use_test": False, "metric": "ACC",
                          "rank_metric": "ACC", "original_scale": True}
    left_area, table_area = c.left.children[0], c.right.children[0]
    assert recorder.items(left_area) == [("figure", "frailzone"), ("msg", "frailzone done")]
    assert recorder.items(table_area) == [("data", "table")]

    for control, value, sent in [(c.feature_1, "x2", {"slice_features": ["x1", "x2"]}),
                                 (c.feature_0, "x2", {"slice_features": ["x2", "x2"]}),
                                 (c.feature_1, "None", {"slice_features": ["x2"]}),
                                 (c.method, "Tree slicing", {"slice_method": "tree"}),
                                 (c.use_test, "test", {"use_test": True}),
                                 (c.threshold, 0.5, {"threshold": 0.5}),
                                 (c.support, 1, {"min_samples": 1}),
                                 (c.slice_bins, -3, {"slice_bins": -3}),
                                 (c.metric, "AUC", {"metric": "AUC", "rank_metric": "ACC"})]:
        before = len(api.calls)
        control.value = value
        assert len(api.calls) == before + 1
        assert {k: api.kwargs[k] for k in sent} == sent

    # A reported failure still renews the table area; a raised error keeps the old table.
    api.answers["frailzone"] = lambda kw: ResultStub(recorder, msg="No weak regions detected.", data=None)
    c.threshold.value = 100
    assert recorder.items(table_area) == [] and recorder.items(left_area) == [("msg", "No weak regions detected.")]
    api.answers["frailzone"] = lambda kw: ResultStub(recorder, msg=None, data="regions")
    c.threshold.value = 1.0
    assert recorder.items(table_area) == [("data", "regions")]

    def broken(kw):
        raise RuntimeError("boom")

    api.answers["frailzone"] = broken
    c.threshold.value = 2.0
    assert recorder.items(table_area) == [("data", "regions")]
    assert [str(e) for e in recorder.errors(left_area)] == ["boom"]


# -- the card ---------------------------------------------------------------------------------------

def open_card(api):
    panel = SegmentedPanel("jupyter", api)
    card = panel.whole_partition_board()
    return panel, card


def open_every_tab(card):
    tabs = card.children[0]
    for label in tabs.options[1:] + tabs.options[:1]:
        tabs.value = label


def shown_page(recorder, card):
    (box,) = recorder.items(card.children[1])
    # The page itself, padded by its class: no box around it.
    assert "inner-padding" in box._dom_classes
    return box


def test_card_builds_each_page_once_at_its_first_show(api, recorder):
    panel, card = open_card(api)
    assert api.shows() == ["segment_table"]
    tabs, area = card.children
    assert tabs.options == ("Segmentation", "Accuracy", "Residual", "Frailzone", "Distribution")
    assert tabs.value == "Segmentation" and tabs.button_style == "" and tabs.description == ""
    assert tabs.layout.width == "100%" and card.layout.overflow == "hidden" and "card-with-tab" in card._dom_classes
    assert list(panel.cache) == ["Segmentation"]
    assert shown_page(recorder, card) is panel.cache["Segmentation"]
    assert (panel.cache_feature, panel.cache_method, panel.cache_bins, panel.cache_segment) == (None, "uniform", 5, 0)
    (progress,) = [item for item in recorder.top if isinstance(item, widgets.IntProgress)]
    assert (progress.max, progress.value, progress.layout.display) == (1, 1, "none")

    open_every_tab(card)
    assert api.shows() == ["segment_table", "accuracy_table", "accuracy_residual", "frailzone",
                           "distribution_shift"]
    assert list(panel.cache) == list(tabs.options)
    # Every diagnostic request names the segment the segmentation page set.
    assert [kw["segment_id"] for show, kw in api.calls[1:]] == [0] * 4
    api.reset()
    pages = dict(panel.cache)
    for label in ["Accuracy", "Frailzone", "Segmentation", "Distribution"]:
        tabs.value = label
        assert shown_page(recorder, card) is pages[label]
    assert api.calls == []


@pytest.mark.parametrize("change, rebuilt", [
    ("nothing", False), ("bins 5 -> 6 -> 5", False), ("method", True), ("confirm another ID", True),
    ("confirm the same ID", False), ("feature then All", False)])
def test_card_rebuilds_the_diagnostic_pages_after_a_selection_change(api, recorder, change, rebuilt):
    panel, card = open_card(api)
    open_every_tab(card)
    c = segmentation_controls(panel.cache["Segmentation"])
    if change == "bins 5 -> 6 -> 5":
        c.bins.value = 6
        c.bins.value = 5
    elif change == "method":
        c.method.value = "quantile"
    elif change == "confirm another ID":
        c.segment_id.value = 2
        c.confirm.click()
    elif change == "confirm the same ID":
        c.confirm.click()
    elif change == "feature then All":
        c.feature.value = "x2"
        c.feature.value = "All"
    api.reset()
    old = dict(panel.cache)
    tabs = card.children[0]
    tabs.value = "Residual"
    # Only the page shown is built again; the others at their own next show.
    assert api.shows() == (["accuracy_residual"] if rebuilt else [])
    assert panel.cache["Segmentation"] is old["Segmentation"]
    assert shown_page(recorder, card) is panel.cache["Residual"]
    assert (panel.cache["Residual"] is not old["Residual"]) is rebuilt
    assert (panel.cache_feature, panel.cache_method, panel.cache_bins, panel.cache_segment) == \
        (panel.segment_feature, panel.segment_method, panel.segment_bins, panel.segment_id)
    api.reset()
    tabs.value = "Accuracy"
    assert api.shows() == (["accuracy_table"] if rebuilt else [])
    assert (panel.cache["Accuracy"] is not old["Accuracy"]) is rebuilt
    api.reset()
    tabs.value = "Residual"
    tabs.value = "Accuracy"
    assert api.calls == []
    if change == "confirm another ID":
        assert "Diagnose Segment ID : 2" in panel.cache["Accuracy"].children[0].value


def test_a_failing_rebuild_is_tried_again_at_the_next_show(api, recorder):
    panel, card = open_card(api)
    open_every_tab(card)
    c = segmentation_controls(panel.cache["Segmentation"])
    c.method.value = "quantile"
    old = dict(panel.cache)

    original = panel.residual_panel

    def failing_builder():
        raise RuntimeError("residual page broke")

    panel.residual_panel = failing_builder
    tabs = card.children[0]
    tabs.value = "Residual"
    assert [str(e) for e in recorder.errors(card.children[1])] == ["residual page broke"]
    assert "Residual" not in panel.cache and panel.cache["Segmentation"] is old["Segmentation"]
    tabs.value = "Accuracy"
    assert panel.cache["Accuracy"] is not old["Accuracy"] and panel.cache_method == "quantile"
    panel.residual_panel = original
    api.answers.clear()
    api.reset()
    tabs.value = "Residual"
    assert api.shows() == ["accuracy_residual"]
    assert shown_page(recorder, card) is panel.cache["Residual"]


def test_a_second_card_builds_its_pages_again(api, recorder):
    panel, first = open_card(api)
    open_every_tab(first)
    api.reset()
    second = panel.whole_partition_board()
    assert api.shows() == ["segment_table"]
    assert second is not first
    first.children[0].value = "Accuracy"
    assert shown_page(recorder, first) is panel.cache["Accuracy"]
    assert api.shows() == ["segment_table", "accuracy_table"]


def test_margin_right_is_a_gap_column(api, recorder):
    # The pages hand the spacer maker itself to the column template.
    assert KvWidget.margin_right is KvWidget.margin_right
    page = selected_panel(api).distance_panel()
    gaps = [col for col in page.children[1].children if not col.children]
    assert [gap.layout.width for gap in gaps] == ["10px", "10px"]
