"""The diagnostics dashboard against a recording fake service (no model is trained here)."""

from types import SimpleNamespace

import ipywidgets as widgets
import numpy as np
import pytest

from kelvra.dashboard import checkup_board
from kelvra.dashboard.checkup_board import DiagnosePanel
from kelvra.exceptions import KelvraError
from kelvra.utils import KvWidget

from .conftest import find


class ResultStub:
    """A result that records which of its parts were shown, and in which area."""

    def __init__(self, recorder, msg=None, figure="figure", data="table"):
        self.recorder, self.msg, self.figure, self.data = recorder, msg, figure, data

    def show_message(self):
        if self.msg is not None:
            self.recorder.display(("msg", self.msg))

    def show_figure(self):
        if self.figure is not None:
            self.recorder.display(("figure", self.figure))

    def show_data(self, ndigits=None):
        assert ndigits == 4
        if self.data is not None:
            self.recorder.display(("data", self.data))


class FakeDiagnoseAPI:
    def __init__(self, recorder, task_type="regression", n_test=300, names=("x1", "x2", "cat")):
        scoring = ({"MSE": 0, "MAE": 0, "R2": 0} if task_type == "regression"
                   else {"ACC": 0, "AUC": 0, "F1": 0, "LogLoss": 0, "Brier": 0})
        dataset = SimpleNamespace(task_type=task_type, scoring=scoring, predict_name="y_predict")
        names = list(names)
        types = ["categorical" if n == "cat" else "numerical" for n in names]
        self.pipeline = SimpleNamespace(
            dataset=dataset, estimator=object(), get_feature_names=lambda: names,
            get_feature_types=lambda: types, get_target_name=lambda: "y",
            get_data=lambda test=False: (np.zeros((n_test, len(names))), np.zeros(n_test), None))
        self.recorder = recorder
        self.calls = []
        self.answer = lambda show: ResultStub(recorder)

    def model_diagnose(self, **kw):
        self.calls.append((kw["show"], list(kw.items())[1:]))
        return self.answer(kw["show"])

    def shows(self):
        return [show for show, _ in self.calls]

    def last(self, show):
        return dict([kw for s, kw in self.calls if s == show][-1])


@pytest.fixture
def reg(recorder):
    return FakeDiagnoseAPI(recorder, "regression")


@pytest.fixture
def cls(recorder):
    return FakeDiagnoseAPI(recorder, "classification")


def control(page, kind, **traits):
    (widget,) = find(page, kind, **traits)
    return widget


# -- the panel ----------------------------------------------------------------------------------

def test_module_binds_only_its_own_names():
    names = [k for k in vars(checkup_board) if not k.startswith("__")]
    assert names == ["widgets", "np", "display", "clear_output", "OutputArea", "expand_colab_cell_height", "shown_while_building",
                     "table_box",
                     "original_scale_widget", "col_align_input_template", "KvWidget", "shared_layout", "DiagnosePanel"]
    methods = [k for k in vars(DiagnosePanel) if callable(vars(DiagnosePanel)[k])]
    assert methods == ["__init__", "accuracy_panel", "frailzone_panel", "figure_beside_table", "overfit_panel",
                       "reliability_panel", "robustness_panel", "resilience_panel", "diagnose_all_panel"]


@pytest.mark.parametrize("platform, sizes", [
    ("colab", ("36%", "18%")), ("Colab", ("45%", "1%")), ("jupyter", ("45%", "1%")),
    (None, ("45%", "1%")), ("", ("45%", "1%"))])
def test_widths_by_platform(reg, monkeypatch, platform, sizes):
    seen = []
    monkeypatch.setattr(checkup_board, "expand_colab_cell_height", seen.append)
    panel = DiagnosePanel(reg, platform)
    assert (panel.widget_size, panel.space_size) == sizes and seen == [platform]
    assert panel.feature_names is reg.pipeline.get_feature_names() or panel.feature_names == ["x1", "x2", "cat"]


def test_constructor_refuses_what_no_page_can_use(recorder):
    with pytest.raises(KelvraError, match="needs a diagnose service"):
        DiagnosePanel()
    scored = FakeDiagnoseAPI(recorder)
    scored.pipeline.estimator = None
    with pytest.raises(KelvraError, match="trained model pipeline"):
        DiagnosePanel(scored)
    with pytest.raises(KelvraError, match="has no features"):
        DiagnosePanel(FakeDiagnoseAPI(recorder, names=()))
    empty = FakeDiagnoseAPI(recorder)
    empty.pipeline.dataset.scoring = {}
    with pytest.raises(KelvraError, match="has no metrics"):
        DiagnosePanel(empty)
    with pytest.raises(TypeError):
        DiagnosePanel(empty, "jupyter", 1)


# -- accuracy -------------------------------------------------------------------------------------

def test_accuracy_page_calls_and_residual_controls(cls, reg, recorder):
    page = DiagnosePanel(cls).accuracy_panel()
    assert "fix-img" in page._dom_classes
    assert cls.calls == [("accuracy_table", []), ("accuracy_plot", [("figsize", (8.4, 3.1))]),
                         ("accuracy_residual", [("show_feature", "y_predict"), ("use_test", True),
                                                ("original_scale", False)])]
    table_area = page.children[0].children[0]
    assert recorder.items(table_area) == [("data", "table")]
    dataset = control(page, widgets.Dropdown, value="Testing")
    axis = control(page, widgets.Dropdown, value="y_predict")
    assert list(axis.options) == ["y_predict", "y", "x1", "x2", "cat"]
    dataset.value = "Training"
    axis.value = "y"
    assert cls.shows()[3:] == ["accuracy_residual"] * 2
    assert cls.last("accuracy_residual") == {"show_feature": "y", "use_test": False, "original_scale": False}

    DiagnosePanel(reg).accuracy_panel()
    assert reg.shows() == ["accuracy_table", "accuracy_residual"]


# -- weak spots and overfit -----------------------------------------------------------------------

@pytest.mark.parametrize("n_test, expected", [
    (0, 0), (20, 0), (25, 0), (26, 1), (75, 2), (125, 2), (300, 6), (500, 10), (600, 12), (875, 18),
    (925, 18), (974, 19), (975, 20), (5000, 20)])
def test_min_sample_default(recorder, n_test, expected):
    panel = DiagnosePanel(FakeDiagnoseAPI(recorder, n_test=n_test))
    assert control(panel.overfit_panel(), widgets.BoundedIntText).value == expected
    # The weak-spot page starts at 1 and goes no lower: its tree slicing refuses 0.
    support = control(panel.frailzone_panel(), widgets.BoundedIntText)
    assert support.value == max(1, expected) and support.min == 1


def test_frailzone_sends_mapped_controls_and_shows_both_areas(reg, recorder):
    page = DiagnosePanel(reg).frailzone_panel()
    figure_area, data_area = find(page, widgets.Output)
    assert reg.calls == [("frailzone", [
        ("slice_features", ["x1"]), ("slice_method", "histogram"), ("threshold", 1.2), ("min_samples", 6),
        ("use_test", False), ("metric", "MSE"), ("original_scale", False), ("figsize", (8, 8))])]
    assert recorder.items(figure_area) == [("figure", "figure")]
    assert recorder.items(data_area) == [("data", "table")]
    feature2 = control(page, widgets.Dropdown, value="None")
    cases = [(feature2, "x1", {"slice_features": ["x1"]}),
             (feature2, "cat", {"slice_features": ["x1", "cat"]}),
             (control(page, widgets.Dropdown, value="Histogram slicing"), "Tree slicing", {"slice_method": "tree"}),
             (control(page, widgets.Dropdown, value="train"), "test", {"use_test": True}),
             (control(page, widgets.Dropdown, value="MSE"), "R2", {"metric": "R2"}),
             (control(page, widgets.BoundedFloatText), 0, {"threshold": 0})]
    for number, (widget, value, sent) in enumerate(cases, start=2):
        widget.value = value
        assert len(reg.calls) == number
        assert sent.items() <= reg.last("frailzone").items()


def test_frailzone_info_and_failure_leave_no_stale_content(reg, recorder):
    page = DiagnosePanel(reg).frailzone_panel()
    figure_area, data_area = find(page, widgets.Output)
    reg.answer = lambda show: ResultStub(recorder, msg="No weak regions detected.", figure=None, data=None)
    control(page, widgets.BoundedFloatText).value = 100
    assert recorder.items(figure_area) == [("msg", "No weak regions detected.")]
    assert recorder.items(data_area) == []

    def broken(show):
        raise ValueError("<b>bad</b>")

    reg.answer = broken
    # As in a kernel, the binding's own (hidden) area swallows the exception.
    control(page, widgets.BoundedFloatText).value = 50
    assert recorder.notices(figure_area) == [("ValueError: <b>bad</b>", "error")]
    assert "&lt;b&gt;" in recorder.items(figure_area)[0].value
    assert recorder.items(data_area) == []


def test_overfit_sends_its_keywords_only(cls, recorder):
    page = DiagnosePanel(cls).overfit_panel()
    assert cls.calls == [("overfit", [
        ("slice_features", ["x1"]), ("slice_method", "histogram"), ("threshold", 1.2), ("min_samples", 6),
        ("metric", "ACC"), ("original_scale", False), ("figsize", (8, 8))])]
    method = control(page, widgets.Dropdown, value="Histogram slicing")
    assert list(method.options) == ["Histogram slicing"] and not method.disabled
    assert control(page, widgets.BoundedFloatText).max == 10000
    control(page, widgets.Dropdown, value="None").value = "x2"
    assert cls.last("overfit")["slice_features"] == ["x1", "x2"] and len(cls.calls) == 2
    figure_area, data_area = find(page, widgets.Output)
    assert recorder.items(data_area) == [("data", "table")]


# -- the container --------------------------------------------------------------------------------

def test_container_builds_each_page_once_at_its_first_show_and_keeps_it(reg, recorder, monkeypatch):
    panel = DiagnosePanel(reg)
    built, progress = [], []
    names = ["accuracy_panel", "frailzone_panel", "overfit_panel", "reliability_panel", "robustness_panel",
             "resilience_panel"]
    titles = ["Accuracy", "FrailZone", "Overfit", "Reliability", "Robustness", "Resilience"]
    for name in names:
        def builder(name=name):
            built.append(name)
            return widgets.Label(name)
        monkeypatch.setattr(panel, name, builder)
    real_accuracy = panel.accuracy_panel

    def accuracy():
        info = recorder.top[-1]
        pro_area, _, message_area = info.children
        pro = recorder.items(pro_area)[0]
        progress.append((pro.value, pro.max, [w.value for w in recorder.items(message_area)]))
        return real_accuracy()
    monkeypatch.setattr(panel, "accuracy_panel", accuracy)
    container = panel.diagnose_all_panel()
    # Only the first page is built when the card opens, under the progress row.
    assert built == names[:1]
    assert progress == [(0, 1, ["<p>Calculating Accuracy...</p>"])]
    info = recorder.top[-1]
    assert "no-margin" in info._dom_classes
    assert all(recorder.items(area) == [] for area in (info.children[0], info.children[2]))
    tabs, shown = container.children
    assert list(tabs.options) == titles
    first = recorder.items(shown)[-1]
    assert first.value == "accuracy_panel"
    # Each other page is built when its tab is first selected, in place of its "Calculating" line.
    for title, name in zip(titles[1:], names[1:]):
        tabs.value = title
        (box,) = recorder.items(shown)
        assert built[-1] == name and box.value == name and "inner-padding" in box._dom_classes
    tabs.value = "Overfit"
    overfit = recorder.items(shown)[0]
    tabs.value = "Accuracy"
    (box,) = recorder.items(shown)
    assert box is first and "inner-padding" in box._dom_classes and built == names
    tabs.value = "Overfit"
    assert recorder.items(shown)[0] is overfit and built == names


def test_container_on_a_real_layout_makes_the_stated_calls(reg, cls):
    titles = ["Accuracy", "FrailZone", "Overfit", "Reliability", "Robustness", "Resilience"]
    for api in (reg, cls):
        tabs = DiagnosePanel(api).diagnose_all_panel().children[0]
        for title in titles[1:] + titles:
            tabs.value = title
    rel_reg = ["reliability_distance", "reliability_table", "reliability_marginal"]
    rel_cls = ["reliability_distance", "reliability_perf", "reliability_calibration", "reliability_marginal"]
    tail = ["robustness_perf", "robustness_perf_worst", "resilience_perf", "resilience_shift_density",
            "resilience_shift_histogram", "resilience_distance"]
    assert reg.shows() == ["accuracy_table", "accuracy_residual", "frailzone", "overfit"] + rel_reg + tail
    assert cls.shows() == ["accuracy_table", "accuracy_plot", "accuracy_residual", "frailzone", "overfit"] \
        + rel_cls + tail


def test_binding_behaviour_the_pages_rely_on(recorder):
    runs = []
    first, second = widgets.IntText(1), widgets.IntText(2)

    def view(a, b):
        runs.append(("view", a, b))
        print("ran")

    out = widgets.interactive_output(view, {"a": first, "b": second})
    widgets.interactive_output(lambda a: runs.append(("other", a)), {"a": first})
    assert runs == [("view", 1, 2), ("other", 1)]
    first.value = 5
    assert runs[2:] == [("view", 5, 2), ("other", 5)]
    first.disabled = True
    first.description = "label"
    assert len(runs) == 4
    assert recorder.items(out) == ["ran"]
