"""The model training dashboard against a recording fake training service."""

import math
import re
from types import SimpleNamespace

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra.dashboard import estimator_board
from kelvra.dashboard.estimator_board import ModelTrainingPanel
from kelvra.exceptions import KelvraError
from kelvra.utils import KvWidget

from .conftest import walk


ITEMS = {
    "glm": {"l1_regularization": ["BoundedFloatText", [0.0, 0, 100], "L1_regularization", 0.0],
            "fixed": ["", [], "", 7]},
    "gam": {"n_splines": ["BoundedIntText", [20, 1, 1000], "n_knots", 20]},
    "reludnn": {"hidden_layer_sizes": ["Text", ["[40,40]", ""], "Layer_sizes", [40, 40]]},
}
NAMES = {"glm": "GLM", "gam": "GAM", "reludnn": "ReLU-DNN"}


class FakeModelAPI:
    """The surface of the training service, with stores keyed by name and a text leaderboard."""

    def __init__(self, model_item=ITEMS, scoring=("MSE", "MAE")):
        self.dataset = SimpleNamespace(scoring={m: None for m in scoring}, task_type="regression")
        self.model_item = model_item
        self.model_list = list(model_item)
        self.model_config = self.model_config_setting()
        self.model_dict = {key: SimpleNamespace(get_feature_names=lambda: ["a", "b"]) for key in model_item}
        self.custom_model_dict, self.training_record, self.registered_pipeline = {}, {}, {}
        self.training_failed_list = []
        self.training_notes, self.notes = {}, {}
        self.calls = []
        self.fail_names, self.fail_keys, self.interrupt_names = set(), set(), set()
        self.prepare_error = self.register_error = self.leaderboard_error = None

    def model_config_setting(self, param_dict=None):
        result = {k: {p: e[3] for p, e in v.items()} for k, v in self.model_item.items()}
        for k, v in (param_dict or {}).items():
            result[k].update(v)
        return result

    def model_prepare(self):
        self.calls.append(("model_prepare", list(self.model_list)))
        if self.prepare_error is not None:
            raise self.prepare_error
        return {k: SimpleNamespace(key=k, config=dict(self.model_config[k])) for k in self.model_list}

    def singlerun(self, pipeline, name):
        self.calls.append(("singlerun", pipeline.key, name))
        print("fitting", name)  # must stay in the hidden area
        if name in self.interrupt_names:
            raise KeyboardInterrupt
        if name in self.fail_names or pipeline.key in self.fail_keys:
            raise ValueError(f"cannot fit {name}")
        self.training_record[name] = {"test_MSE": 1.0, "fit_time": 0.1}
        self.custom_model_dict[name] = pipeline
        self.training_notes.pop(name, None)
        if pipeline.key in self.notes:
            self.training_notes[name] = self.notes[pipeline.key]

    def get_leaderboard(self, rank_metric=None):
        self.calls.append(("get_leaderboard", rank_metric))
        if self.leaderboard_error is not None:
            raise self.leaderboard_error
        if not self.training_record:
            return None
        # Ranked as the service ranks: rows keep their record positions as index.
        names = list(self.training_record)[::-1]
        return pd.DataFrame({"Model": names}, index=range(len(names))[::-1])

    def register_model(self, pipeline=None, name=None, support_hpo=False):
        self.calls.append(("register_model", pipeline, name))
        if self.register_error is not None:
            raise self.register_error
        self.training_record.setdefault(name, {"fit_time": math.nan})
        self.registered_pipeline[name] = pipeline

    def weightless_test_note(self):
        return None

    def get_leaderboard_registered(self, rank_metric=None):
        assert rank_metric is None
        return pd.DataFrame({"Model": list(self.registered_pipeline)})

    def trained(self):
        return [(key, name) for call, *rest in self.calls if call == "singlerun" for key, name in [rest]]


class Page:
    """A built training page and handles on the widgets a user touches."""

    def __init__(self, recorder, api=None, platform=None, model_item=ITEMS, model_lis=None):
        self.recorder = recorder
        self.api = api or FakeModelAPI(model_item)
        model_lis = list(model_item) if model_lis is None else model_lis
        self.panel = ModelTrainingPanel(platform, self.api, self.api.dataset, model_lis, NAMES, model_item)
        self.card = self.panel.train_all_panel()
        left, right = self.card.children[0].children
        self.config_output = right.children[0]
        (self.run_row,) = recorder.items(left.children[2])
        self.metric, self.run_button = self.run_row.children
        self.leaderboard_out, self.prog_out, self.cap_out = self.card.children[2].children
        register = self.card.children[5]
        self.reg_out, self.reg_cap_out, self.reg_table_out = register.children[1], register.children[3], \
            register.children[4]

    def tick(self, *keys, name=None):
        for key in keys:
            self.panel.model_info_dict[key]["check"].value = True
            if name is not None:
                self.panel.model_info_dict[key]["tuning_name"].value = name

    def editor(self, key, label):
        return self.panel.model_info_dict[key]["parameter"][label]

    def run(self):
        self.run_button.click()

    def reg_box(self):
        (box,) = self.recorder.items(self.reg_out)
        return box

    def register(self, name):
        dropdown, button = self.reg_box().children
        dropdown.value = name
        button.click()

    def notices(self, area=None):
        return self.recorder.notices(self.cap_out if area is None else area)


@pytest.fixture
def page(recorder):
    return Page(recorder)


# -- construction --------------------------------------------------------------------------------

def test_defaults_labels_stylesheet_and_colab_helper(recorder, monkeypatch):
    seen = []
    monkeypatch.setattr(estimator_board, "expand_colab_cell_height", seen.append)
    panel = ModelTrainingPanel()
    assert (panel.platform, panel.experiment, panel.dataset) == (None, None, None)
    assert panel.model_lis == [] and panel.model_name_dict == {} and panel.model_item == {}
    assert panel.model_info_dict == {} and panel.click_dict == {} and panel.config_compare == {}
    assert seen == [None]
    (link,) = recorder.top
    # By default no page makes the browser fetch a stylesheet from another machine.
    assert link.data.strip() == ""

    items = {"m": {"p": ["Text", ["", ""], "P", 1], "q": ["", [], "", 2], "r": ["Text", ["", ""], " ", 3],
                   "s": ["Text", ["", ""], None, 4]}, "bare": {}, "fixed": {"q": ["", [], "", 2]}}
    panel = ModelTrainingPanel("colab", None, None, ["m"], {}, items)
    assert panel.config_compare == {"m": {"p": "P", "r": " ", "s": None}, "bare": {}, "fixed": {}}
    assert list(panel.config_compare) == ["m", "bare", "fixed"] and seen[-1] == "colab"


@pytest.mark.parametrize("platform, width, reg_class",
                         [("colab", "80%", "register-btn-colab"), ("Colab", "99%", "register-btn"),
                          (None, "99%", "register-btn"), ("jupyter", "99%", "register-btn")])
def test_page_layout_by_platform(recorder, platform, width, reg_class):
    page = Page(recorder, platform=platform)
    card = page.card
    assert "card" in card._dom_classes and len(card.children) == 6
    row, spacer20, results, spacer15, divider, register = card.children
    assert row.layout.width == width
    left, right = row.children
    assert (left.layout.width, right.layout.width) == ("50%", "48%")
    assert "fix-config-from-overflow" in right._dom_classes
    assert left.children[0].value == "<h4 style='margin: 10px 0px;'>Choose Model</h4>"
    assert (spacer20.layout.height, spacer15.layout.height) == ("20px", "15px")
    assert reg_class in page.reg_out._dom_classes
    assert register.children[0].value == "<h4 style='margin-top: 0px;'>Register Trained Model</h4>"
    # Empty areas until a run or a registration; the run row and the box are shown.
    for area in (page.config_output, page.leaderboard_out, page.prog_out, page.cap_out,
                 page.reg_cap_out, page.reg_table_out):
        assert recorder.items(area) == []
    assert page.metric.options == ("MSE", "MAE") and page.metric.value == "MSE"
    assert page.metric.description == "Rank Metric:"
    assert page.run_button.description == "RUN" and "pbtn" in page.run_button._dom_classes
    dropdown, button = page.reg_box().children
    assert dropdown.options == ("Select Model",) and button.description == "Register"


def test_empty_scoring_builds_nothing(recorder):
    api = FakeModelAPI(scoring=())
    with pytest.raises(IndexError):
        Page(recorder, api=api)


def test_checklist_rows_and_cog_toggles_editors(page, recorder):
    panel = page.panel
    (model_box,) = [c for c in page.card.children[0].children[0].children if "list" in c._dom_classes]
    assert [row.children[0].description for row in model_box.children] == ["GLM", "GAM", "ReLU-DNN"]
    for key, info in panel.model_info_dict.items():
        assert list(info) == ["tuning_name", "parameter", "parameter_panel", "check", "button", "box"]
        assert info["check"].value is False and "list-item" in info["box"]._dom_classes
        assert info["button"].icon == "cog" and "pbtn" in info["button"]._dom_classes
        assert info["tuning_name"].value == key
    assert panel.last_but == 0

    def shown():
        return recorder.items(page.config_output)

    glm, gam = (panel.model_info_dict[k]["button"] for k in ("glm", "gam"))
    # An editors' form is laid out at its first show, then the same form is shown again.
    assert all(info["parameter_panel"] is None for info in panel.model_info_dict.values())
    glm.click()
    glm_form = panel.model_info_dict["glm"]["parameter_panel"]
    assert shown() == [glm_form] and glm_form is not None and panel.last_but == "glm"
    assert page.editor("glm", "L1_regularization") in list(walk(glm_form))
    page.editor("glm", "L1_regularization").value = 3.5
    gam.click()
    assert shown() == [panel.model_info_dict["gam"]["parameter_panel"]]
    gam.click()
    assert shown() == [] and panel.last_but == 0
    glm.click()
    assert shown() == [glm_form] and panel.model_info_dict["glm"]["parameter_panel"] is glm_form
    assert page.editor("glm", "L1_regularization").value == 3.5
    assert not any(info["check"].value for info in panel.model_info_dict.values())


def test_second_build_replaces_the_rows(page, recorder):
    first = page.panel.model_info_dict["glm"]["check"]
    page.panel.train_all_panel()
    first.value = True
    assert page.panel.model_info_dict["glm"]["check"] is not first
    page.run()
    assert page.api.trained() == [] and page.notices() == [("Tick a model to train first.", "info")]


# -- training runs -------------------------------------------------------------------------------

def test_run_trains_ticked_models_with_edited_settings(page, recorder):
    page.tick("glm", "reludnn")
    page.editor("glm", "L1_regularization").value = 2.0
    page.editor("reludnn", "Layer_sizes").value = "[8, 4]"
    page.metric.value = "MAE"
    page.run()
    api = page.api
    assert api.model_list == ["glm", "reludnn"]
    # Every model's settings are converted, ticked or not; fixed values keep their defaults.
    assert api.model_config == {"glm": {"l1_regularization": 2.0, "fixed": 7}, "gam": {"n_splines": 20},
                                "reludnn": {"hidden_layer_sizes": [8, 4]}}
    assert api.trained() == [("glm", "glm"), ("reludnn", "reludnn")]
    assert [c for c in api.calls if c[0] == "get_leaderboard"] == [("get_leaderboard", "MAE")] * 2
    heading, table = recorder.items(page.leaderboard_out)
    assert heading.children[1].value == "<h4 style='margin-top: 0px;margin-bottom: 0px;'>Leaderboard</h4>"
    assert "glm" in table.value and "reludnn" in table.value
    # The ranked table shows no stray index column: the model name is the first cell of a row.
    assert table.value.count("<th ") == 1
    assert page.notices() == [("Model Training Done", "info")]
    assert recorder.items(page.prog_out) == []
    # Whatever training printed stayed out of every shown area.
    assert not any("fitting" in str(item) for area in (page.leaderboard_out, page.cap_out)
                   for item in recorder.items(area)) and "fitting glm" not in recorder.top
    assert page.reg_box().children[0].options == ("Select Model", "glm", "reludnn")
    assert api.training_failed_list == []


def test_progress_bar_during_a_run(page, recorder, monkeypatch):
    seen = []

    def singlerun(pipeline, name):
        (bar,) = recorder.items(page.prog_out)
        seen.append((bar.description, bar.value, bar.max, "progress-train" in bar._dom_classes))
        FakeModelAPI.singlerun(page.api, pipeline, name)

    monkeypatch.setattr(page.api, "singlerun", singlerun)
    page.tick("glm", "reludnn")
    page.run()
    assert seen == [("Training glm:", 0, 2, True), ("Training reludnn:", 1, 2, True)]
    assert recorder.items(page.prog_out) == []


def test_a_run_names_only_its_own_failed_models(page):
    # A failure of an earlier training call from code ("gam") stays listed in the service: a page run that
    # trained every ticked model said that "gam" had failed in it.
    page.api.training_failed_list.append("gam")
    page.tick("glm")
    page.run()
    assert page.notices() == [("Model Training Done", "info")]
    page.api.training_failed_list.append("gam")
    page.api.fail_keys = {"reludnn"}
    page.tick("reludnn")
    page.run()
    assert page.notices() == [("Model ['reludnn'] Training Failed", "error"), ("Model Training Done", "info")]


def test_notes_of_the_trained_models_follow_the_outcome(page):
    # A note kept from an earlier run of another model is not repeated.
    page.api.training_notes["old"] = "Stale."
    page.api.notes = {"glm": "Categories of the test rows unseen in training: <b>x</b> (z).",
                      "gam": "A note of gam."}
    page.api.fail_keys = {"gam"}
    page.tick("glm", "gam", "reludnn")
    page.run()
    assert page.notices() == [
        ("Model ['gam'] Training Failed", "error"), ("Model Training Done", "info"),
        ("glm: Categories of the test rows unseen in training: <b>x</b> (z).", "info")]
    # A run stopped by an interrupt still tells what the models trained before it carry.
    page.api.interrupt_names = {"reludnn_v2"}
    page.api.fail_keys = set()
    with pytest.raises(KeyboardInterrupt):
        page.run()
    assert page.notices() == [
        ("glm_v2: Categories of the test rows unseen in training: <b>x</b> (z).", "info"),
        ("gam: A note of gam.", "info"), ("Training interrupted.", "warn")]


def test_nothing_ticked(page, recorder):
    held = list(page.api.model_list)
    page.run()
    # Nothing is asked of the service: its model list stays as it was.
    assert page.api.model_list == held and page.api.trained() == []
    assert page.api.model_config["glm"]["l1_regularization"] == 0.0
    assert recorder.items(page.leaderboard_out) == []
    # Nothing was trained: the page asks for a model instead of reporting a training done.
    assert page.notices() == [("Tick a model to train first.", "info")]


@pytest.mark.parametrize("runs, expected", [
    ([["glm"]] * 3, ["glm", "glm_v2", "glm_v3"]),
    ([["glm", "gam"]], ["same", "same_v2"]),
])
def test_version_suffixes(page, runs, expected):
    same = len(runs) == 1
    for keys in runs:
        page.tick(*keys, name="same" if same else None)
        page.run()
    assert [name for _, name in page.api.trained()] == expected


def test_first_of_two_duplicates_failing_frees_the_name(page):
    page.api.fail_keys = {"glm"}
    page.tick("glm", "gam", name="same")
    page.run()
    assert [name for _, name in page.api.trained()] == ["same", "same"]
    assert list(page.api.custom_model_dict) == ["same"] and page.api.custom_model_dict["same"].key == "gam"


def test_name_registered_from_outside_is_not_taken_over(page):
    outside = object()
    page.api.register_model(outside, name="glm")
    page.tick("glm")
    page.run()
    assert [name for _, name in page.api.trained()] == ["glm_v2"]
    assert page.api.registered_pipeline["glm"] is outside


def test_names_are_read_by_model_key(recorder):
    # Rows follow model_item; the run visits model_lis, here in another order.
    page = Page(recorder, model_lis=["reludnn", "gam", "glm"])
    page.tick("glm", name="linear")
    page.tick("reludnn", name="net")
    page.panel.model_info_dict["gam"]["tuning_name"].value = "spline"
    page.run()
    assert page.api.trained() == [("reludnn", "net"), ("glm", "linear")]


def test_failed_models_are_reported_together(page, recorder):
    page.api.fail_names = {"glm", "reludnn"}
    page.tick("glm", "gam", "reludnn")
    page.run()
    assert page.notices() == [("Model ['glm', 'reludnn'] Training Failed", "error"),
                              ("Model Training Done", "info")]
    assert "glm" not in recorder.items(page.leaderboard_out)[1].value
    assert page.panel.training_failures == {"glm": "ValueError: cannot fit glm",
                                            "reludnn": "ValueError: cannot fit reludnn"}
    assert page.api.training_failed_list == []
    assert page.reg_box().children[0].options == ("Select Model", "gam")


def test_all_failed_on_a_fresh_service_shows_the_empty_table(page, recorder):
    page.api.fail_names = {"glm"}
    page.tick("glm")
    page.run()
    _, table = recorder.items(page.leaderboard_out)
    assert "No table to show." in table.value


@pytest.mark.parametrize("break_it, text", [
    (lambda page: setattr(page.editor("reludnn", "Layer_sizes"), "value", "[40,,"),
     "Training stopped: ReLU-DNN, Layer_sizes: Invalid value of `hidden_layer_sizes`."),
    (lambda page: setattr(page.api, "prepare_error", KelvraError("unsupported task type")),
     "Training stopped: unsupported task type"),
    (lambda page: page.panel.model_info_dict["glm"]["tuning_name"].__setattr__("value", " "),
     'Training stopped: The name of GLM should be a non-empty text other than "Select Model".'),
    (lambda page: page.panel.model_info_dict["glm"]["tuning_name"].__setattr__("value", "Select Model"),
     'Training stopped: The name of GLM should be a non-empty text other than "Select Model".'),
])
def test_a_run_stopped_before_training_is_reported_and_restores_the_configuration(page, recorder, break_it,
                                                                                   text):
    page.tick("glm")
    page.run()
    held = (page.api.model_list, page.api.model_config)
    page.tick("gam")
    break_it(page)
    page.run()
    assert page.notices() == [(text, "error")]
    assert page.api.trained() == [("glm", "glm")]
    assert (page.api.model_list, page.api.model_config) == held
    assert recorder.items(page.prog_out) == []
    assert page.reg_box().children[0].options == ("Select Model", "glm")


def test_leaderboard_error_stops_the_run_on_the_page(page, recorder):
    page.api.leaderboard_error = RuntimeError("board broke")
    page.tick("glm", "gam")
    page.run()
    assert page.api.trained() == [("glm", "glm")]
    assert page.notices() == [("Training stopped: RuntimeError: board broke", "error")]
    assert recorder.items(page.prog_out) == []
    # The model that trained keeps its configuration and can be registered.
    assert page.api.model_list == ["glm", "gam"]
    assert page.reg_box().children[0].options == ("Select Model", "glm")


def test_interrupt_stops_the_run_and_reaches_the_kernel(page, recorder):
    page.api.interrupt_names = {"glm"}
    page.tick("glm", "gam")
    with pytest.raises(KeyboardInterrupt):
        page.run()
    assert page.api.trained() == [("glm", "glm")]
    assert page.notices() == [("Training interrupted.", "warn")]
    assert recorder.items(page.prog_out) == []
    assert page.api.training_failed_list == []


def test_no_free_name_counts_as_failed(page, monkeypatch):
    monkeypatch.setattr(estimator_board, "_LAST_VERSION", 3)
    for name in ("glm", "glm_v2", "glm_v3"):
        page.api.custom_model_dict[name] = object()
    page.tick("glm")
    page.run()
    assert page.api.trained() == []
    assert page.notices()[0] == ("Model ['glm'] Training Failed", "error")
    assert "glm_v3" in page.panel.training_failures["glm"]


# -- registration --------------------------------------------------------------------------------

def test_registration_outcomes(page, recorder):
    page.register("Select Model")
    assert page.notices(page.reg_cap_out) == [("Please select a model to register", "info")]
    page.tick("glm", "gam")
    page.run()
    page.register("gam")
    assert page.notices(page.reg_cap_out) == [("Register gam Done", "info")]
    assert page.api.calls[-1] == ("register_model", page.api.custom_model_dict["gam"], "gam")
    heading, table = recorder.items(page.reg_table_out)
    assert heading.children[1].value == "<h4 style='margin-top: 5px;margin-bottom: 0px;'>Registered Model</h4>"
    page.register("glm")
    assert "glm" in recorder.items(page.reg_table_out)[1].value
    before = recorder.items(page.reg_table_out)
    page.register("glm")
    assert page.notices(page.reg_cap_out) == [("The model is already registered", "warn")]
    page.register("Select Model")
    assert page.notices(page.reg_cap_out) == [("Please select a model to register", "info")]
    assert recorder.items(page.reg_table_out) == before
    assert [c[2] for c in page.api.calls if c[0] == "register_model"] == ["gam", "glm"]


SCORED = pd.DataFrame({"Model": ["glm", "gam"], "test_MSE": [0.746, 0.7463], "train_MSE": [1.0, math.nan],
                       "Time": [0.0, 0.1]})


def _cells(table_html):
    return re.findall(r"<td[^>]*>([^<]*)</td>", table_html)


def test_both_leaderboards_show_a_column_at_one_format(page, recorder):
    page.api.get_leaderboard = lambda rank_metric=None: SCORED
    page.api.get_leaderboard_registered = lambda rank_metric=None: SCORED
    page.tick("glm", "gam")
    page.run()
    page.register("gam")
    expected = ["glm", "0.7460", "1.0000", "0.0", "gam", "0.7463", "NaN", "0.1"]
    for area in (page.leaderboard_out, page.reg_table_out):
        assert _cells(recorder.items(area)[1].value) == expected
    assert SCORED["test_MSE"].tolist() == [0.746, 0.7463]  # the service's table keeps its numbers


@settings(max_examples=60, deadline=None)
@given(st.lists(st.one_of(st.floats(min_value=-1e6, max_value=1e6), st.just(math.nan)), min_size=1, max_size=6))
def test_a_shown_leaderboard_column_has_one_count_of_decimals(values):
    table = pd.DataFrame({"Model": [f"m{i}" for i in range(len(values))], "test_AUC": np.round(values, 4),
                          "Time": np.round(values, 1)})
    shown = estimator_board.shown_leaderboard(table)
    for column, digits in (("test_AUC", 4), ("Time", 1)):
        for text, value in zip(shown[column], table[column]):
            if np.isnan(value):
                assert text == "NaN"
            else:
                assert len(text.split(".")[1]) == digits and float(text) == value
    assert shown["Model"].tolist() == table["Model"].tolist()


def test_refused_registration_is_reported_and_keeps_the_table(page, recorder):
    page.tick("glm", "gam")
    page.run()
    page.register("glm")
    before = recorder.items(page.reg_table_out)
    page.api.register_error = AssertionError("Model does not include function predict_proba")
    page.register("gam")
    assert page.notices(page.reg_cap_out) == [
        ("Register gam failed: AssertionError: Model does not include function predict_proba", "error")]
    assert recorder.items(page.reg_table_out) == before


def test_failed_names_are_left_out_of_a_box(page):
    page.api.custom_model_dict.update({"a": object(), "b": object()})
    page.api.training_failed_list.append("a")
    box = page.panel.register_panel(widgets.Output(), widgets.Output())
    assert box.children[0].options == ("Select Model", "b")


def test_typed_names_are_escaped_in_notices_and_tables(page, recorder):
    name = '<img src=x onerror="window.__x=1">'
    page.tick("glm", name=name)
    page.run()
    page.register(name)
    (notice,) = recorder.items(page.reg_cap_out)
    assert "<img" not in notice.value and "&lt;img" in notice.value
    assert "<img" not in recorder.items(page.reg_table_out)[1].value
    assert "<img" not in recorder.items(page.leaderboard_out)[1].value


def test_table_widget_of_none_is_defined():
    assert "No table to show." in KvWidget.table(None).value
