"""The model comparison dashboard against a recording fake comparison service."""

from types import SimpleNamespace

import ipywidgets as widgets
import pytest

from kelvra.dashboard.component import form_columns
from kelvra.dashboard import contrast_board
from kelvra.dashboard.contrast_board import ModelComparePanel
from kelvra.utils import TestResult

from .conftest import find, html_texts, notice_of
from .test_checkup_board import ResultStub, control

REG_SCORING = {"MSE": 0, "MAE": 0, "R2": 0}
CLS_SCORING = {"ACC": 0, "AUC": 0, "F1": 0, "LogLoss": 0, "Brier": 0}


class FakeCompareAPI:
    """Records ``(show, [(keyword, value), ...])`` per call; shows a figure marker while "drawing".

    ``answer(show)`` gives the result: a stub by default; tests swap it for a
    reported failure or an exception.  ``probe`` runs at every call (to look at
    the page while it is being built).
    """

    def __init__(self, recorder, task_type="regression", names=("GLM", "XGB2"), features=("x1", "x2", "cat")):
        scoring = dict(REG_SCORING if task_type == "regression" else CLS_SCORING)
        dataset = SimpleNamespace(task_type=task_type, scoring=scoring)
        features = list(features)
        types = ["categorical" if f == "cat" else "numerical" for f in features]
        self.pipelines = [SimpleNamespace(name=name, dataset=dataset, get_feature_names=lambda: features,
                                          get_feature_types=lambda: types) for name in names]
        self.recorder = recorder
        self.calls = []
        self.probe = None
        self.answer = lambda show: ResultStub(recorder, msg="noted")

    def model_compare(self, **kw):
        self.calls.append((kw["show"], list(kw.items())[1:]))
        if self.probe is not None:
            self.probe()
        self.recorder.display(("drawn", kw["show"]))
        return self.answer(kw["show"])

    def shows(self):
        return [show for show, _ in self.calls]

    def last(self, show):
        return dict([kw for s, kw in self.calls if s == show][-1])


SHOWN = [("msg", "noted"), ("figure", "figure")]


@pytest.fixture
def reg(recorder):
    return FakeCompareAPI(recorder, "regression")


@pytest.fixture
def cls(recorder):
    return FakeCompareAPI(recorder, "classification")


def outputs(page):
    return [w for w in find(page, widgets.Output)]


# -- the panel ----------------------------------------------------------------------------------

def test_module_binds_only_its_own_names():
    names = [k for k in vars(contrast_board) if not k.startswith("__")]
    assert names == ["widgets", "np", "display", "clear_output", "OutputArea", "expand_colab_cell_height",
                     "show_view", "original_scale_widget", "col_align_input_template", "KvWidget", "shared_layout", "ModelComparePanel"]
    methods = [k for k in vars(ModelComparePanel) if callable(vars(ModelComparePanel)[k])]
    assert methods == ["__init__", "accuracy_panel", "overfit_panel", "reliability_panel", "robustness_panel",
                       "resilience_panel", "compare_all_panel"]


@pytest.mark.parametrize("names, model3, model_list", [
    (("GLM", "XGB2"), "Select Model", ["GLM", "XGB2"]),
    (("GLM", "XGB2", "GAM"), "GAM", ["GLM", "XGB2", "GAM"]),
    (("GLM", "XGB2", "GAM", "Tree"), "GAM", ["GLM", "XGB2", "GAM"]),
    (("Select Model", "XGB2", "GAM"), "GAM", ["XGB2", "GAM"]),
])
def test_model_names(recorder, names, model3, model_list):
    panel = ModelComparePanel(FakeCompareAPI(recorder, names=names))
    assert (panel.model1, panel.model2, panel.model3) == (names[0], names[1], model3)
    assert panel.model_list == model_list


@pytest.mark.parametrize("platform, sizes", [
    ("colab", ("36%", "18%")), ("Colab", ("45%", "1%")), ("jupyter", ("45%", "1%")),
    (None, ("45%", "1%")), ("", ("45%", "1%"))])
def test_widths_by_platform(reg, monkeypatch, platform, sizes):
    seen = []
    monkeypatch.setattr(contrast_board, "expand_colab_cell_height", seen.append)
    panel = ModelComparePanel(reg, platform)
    assert (panel.widget_size, panel.space_size) == sizes and seen == [platform]
    assert panel.platform is platform and panel.contrast_service is reg and panel.space_style == "space-between"
    assert (panel.task_type, panel.feature_names, panel.feature_types, panel.scoring) == (
        "regression", ["x1", "x2", "cat"], ["numerical", "numerical", "categorical"], REG_SCORING)
    assert reg.calls == []


def test_constructor_needs_two_pipelines(recorder):
    with pytest.raises(AttributeError):
        ModelComparePanel()
    with pytest.raises(IndexError):
        ModelComparePanel(FakeCompareAPI(recorder, names=("GLM",)))
    with pytest.raises(TypeError):
        ModelComparePanel(FakeCompareAPI(recorder), "jupyter", 1)


# -- the container --------------------------------------------------------------------------------

def test_container_builds_every_page_once_at_its_first_show(reg, recorder):
    captions = []

    def probe():
        block = recorder.top[0]
        captions.append(html_texts(recorder.items(block.children[1].children[2])))

    reg.probe = probe
    container = ModelComparePanel(reg).compare_all_panel()
    # The progress block stays where it was shown, emptied once the first page exists.
    (block,) = recorder.top
    spacer, bar = block.children
    progress_area, gap, caption_area = bar.children
    assert bar.layout.align_items == "center" and spacer.layout.height == "5px" and gap.layout.width == "5px"
    assert recorder.items(progress_area) == [] and recorder.items(caption_area) == []
    assert captions == [["<p>Calculating Accuracy...</p>"]] * 2
    tabs, shown = container.children
    assert isinstance(tabs, widgets.ToggleButtons) and tabs.description == "" and tabs._dom_classes == ()
    assert list(tabs.options) == ["Accuracy", "Overfit", "Reliability", "Robustness", "Resilience"]
    assert tabs.value == "Accuracy"

    def page_shown():
        (box,) = recorder.items(shown)
        assert "inner-padding" in box._dom_classes
        return box

    accuracy = page_shown()
    assert "fix-img" in accuracy._dom_classes
    assert len(reg.calls) == 2
    # A page is built when its tab is first selected, a line naming it in its place meanwhile.
    seen_while_built = []
    reg.probe = lambda: seen_while_built.append([str(getattr(item, "data", item)) for item in recorder.items(shown)])
    tabs.value = "Robustness"
    assert seen_while_built == [['<p class="kv-building">Calculating Robustness...</p>']] * 2
    reg.probe = None
    robustness = page_shown()
    calls = len(reg.calls)
    control(robustness, widgets.Dropdown, value="All Features").value = "x2"
    tabs.value = "Accuracy"
    assert page_shown() is accuracy
    tabs.value = "Robustness"
    assert page_shown() is robustness
    assert control(robustness, widgets.Dropdown, value="x2")
    # Only the feature change asked the service; tab switches never do.
    assert reg.shows()[calls:] == ["robustness_perf", "robustness_perf_worst"]
    for name in ("Overfit", "Reliability", "Resilience"):
        tabs.value = name
    calls = len(reg.calls)
    for name in ("Accuracy", "Overfit", "Reliability", "Robustness", "Resilience"):
        tabs.value = name
    assert len(reg.calls) == calls


def test_progress_bar_counts_the_pages(reg, recorder, monkeypatch):
    seen = []
    real = widgets.IntProgress

    def progress(**kw):
        bar = real(**kw)
        seen.append(bar)
        return bar

    monkeypatch.setattr(contrast_board.widgets, "IntProgress", progress)
    values = []
    reg.probe = lambda: values.append(seen[0].value)
    ModelComparePanel(reg).compare_all_panel()
    (pro,) = seen
    assert (pro.min, pro.max, pro.value) == (0, 1, 1)
    assert pro.description == "Computing comparative statistics:" and pro.style.description_width == "initial"
    assert values == [0, 0]


def test_a_failing_page_stops_the_container(reg, recorder, monkeypatch):
    monkeypatch.setattr(ModelComparePanel, "accuracy_panel", lambda self: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        ModelComparePanel(reg).compare_all_panel()
    (block,) = recorder.top
    caption_area = block.children[1].children[2]
    assert html_texts(recorder.items(caption_area)) == ["<p>Calculating Accuracy...</p>"]


def test_a_page_failing_at_its_first_show_states_it_and_is_tried_again(reg, recorder, monkeypatch):
    tries = []
    real = ModelComparePanel.reliability_panel

    def reliability(self):
        tries.append(1)
        if len(tries) == 1:
            raise ZeroDivisionError("division by zero")
        return real(self)
    monkeypatch.setattr(ModelComparePanel, "reliability_panel", reliability)
    tabs, shown = ModelComparePanel(reg).compare_all_panel().children
    tabs.value = "Reliability"
    assert [type(item) for item in recorder.errors(shown)] == [ZeroDivisionError]
    tabs.value = "Accuracy"
    tabs.value = "Reliability"
    (box,) = recorder.items(shown)
    assert len(tries) == 2 and "inner-padding" in box._dom_classes


# -- accuracy -------------------------------------------------------------------------------------

@pytest.mark.parametrize("task, metrics", [
    ("regression", ["MSE", "MAE"]), ("classification", ["ACC", "AUC"]), ("Regression", ["ACC", "AUC"])])
def test_accuracy_page(recorder, task, metrics):
    api = FakeCompareAPI(recorder, task)
    page = ModelComparePanel(api, "colab").accuracy_panel()
    assert api.calls == [("accuracy_plot", [("metric", metrics[0])]), ("accuracy_plot", [("metric", metrics[1])])]
    assert "fix-img" in page._dom_classes and page.layout.width == "100%"
    top, row = page.children
    assert top.layout.height == "5px" and row.layout.justify_content == "space-between"
    assert [child.layout.width for child in row.children] == ["36%", "30px", "36%", "18%"]
    left, right = row.children[0].children[0], row.children[2].children[0]
    # The figure the service showed while drawing is gone: message, then one figure.
    assert recorder.items(left) == SHOWN and recorder.items(right) == SHOWN


def test_accuracy_error_on_the_left_still_draws_the_right(reg, recorder):
    def answer(show):
        if len(reg.calls) == 1:
            raise RuntimeError("left broke")
        return ResultStub(recorder, msg="noted")

    reg.answer = answer
    page = ModelComparePanel(reg).accuracy_panel()
    row = page.children[1]
    left, right = row.children[0].children[0], row.children[2].children[0]
    assert [str(e) for e in recorder.errors(left)] == ["left broke"]
    assert recorder.items(right) == SHOWN


# -- overfit --------------------------------------------------------------------------------------

def test_overfit_page(cls, recorder):
    page = ModelComparePanel(cls).overfit_panel()
    form, spacer, figure_row, scale_box = page.children
    assert page.layout.width == "100%" and spacer.layout.height == "10px"
    assert [col.layout.width for col in form_columns(form)] == ["80px", "15%", "10px", "80px", "15%"]
    assert html_texts(find(form, widgets.HTML)) == ["Feature:", "Metric:"]
    (area,) = outputs(figure_row)
    assert figure_row.children[0].layout.width == "45%"
    (scale,) = find(scale_box, widgets.Checkbox)
    assert cls.calls == [("overfit", [("slice_feature", "x1"), ("original_scale", False), ("metric", "ACC")])]
    assert type(cls.last("overfit")["original_scale"]) is bool
    feature = control(form, widgets.Dropdown, value="x1")
    metric = control(form, widgets.Dropdown, value="ACC")
    assert list(metric.options) == list(CLS_SCORING)
    feature.value = "cat"
    metric.value = "Brier"
    scale.value = True
    assert cls.calls[1:] == [
        ("overfit", [("slice_feature", "cat"), ("original_scale", False), ("metric", "ACC")]),
        ("overfit", [("slice_feature", "cat"), ("original_scale", False), ("metric", "Brier")]),
        ("overfit", [("slice_feature", "cat"), ("original_scale", True), ("metric", "Brier")])]
    assert recorder.items(area) == SHOWN


def with_features(api, *features):
    """The fake's models reading the feature lists given, one list per model ("cat" categorical)."""
    for pipeline, names in zip(api.pipelines, features):
        types = ["categorical" if f == "cat" else "numerical" for f in names]
        pipeline.get_feature_names = lambda names=list(names): names
        pipeline.get_feature_types = lambda types=types: types
    return api


def test_pages_offer_only_the_features_every_model_reads(reg, recorder):
    # The second model reads x2 and cat only: x1 would be refused by the comparison.
    with_features(reg, ["x1", "cat", "x2"], ["x2", "cat"])
    _, c = robustness_page(reg)
    assert list(c.feature.options) == ["All Features", "cat", "x2"]
    c.feature.value = "cat"
    assert c.method.disabled and reg.last("robustness_perf")["perturb_features"] == ["cat"]
    c.feature.value = "x2"
    assert not c.method.disabled
    assert list(resilience_page(reg)[1].immutable.options) == ["None", "cat", "x2"]
    ModelComparePanel(reg).overfit_panel()
    assert reg.last("overfit")["slice_feature"] == "cat"


def test_overfit_page_without_a_shared_feature_says_so(reg, recorder):
    with_features(reg, ["x1"], ["x2"])
    page = ModelComparePanel(reg).overfit_panel()
    assert [notice_of(w) for w in find(page, widgets.HTML) if notice_of(w)] == [
        ("No feature is read by every compared model: there is none to slice by.", "info")]
    assert reg.calls == []
    _, c = robustness_page(reg)
    assert list(c.feature.options) == ["All Features"]


@pytest.mark.parametrize("task, page, running", [
    ("regression", "accuracy_panel", ["accuracy", "accuracy"]),
    ("classification", "overfit_panel", ["overfit"]),
    ("regression", "reliability_panel", ["coverage", "bandwidth"]),
    ("classification", "reliability_panel", ["reliability", "bandwidth"]),
    ("regression", "robustness_panel", ["robustness", "worst-sample robustness"]),
    ("regression", "resilience_panel", ["resilience", "resilience distances"]),
])
def test_each_view_says_it_is_computing_while_it_computes(recorder, task, page, running):
    service = FakeCompareAPI(recorder, task)
    seen = []
    service.probe = lambda: seen.append([getattr(i, "value", i) for i in recorder.items(recorder._current())])
    getattr(ModelComparePanel(service), page)()
    assert seen == [[f"<p class='kv-running'>Calculating {name}...</p>"] for name in running]


# -- reliability ----------------------------------------------------------------------------------

def test_reliability_regression_page(reg, recorder):
    page = ModelComparePanel(reg).reliability_panel()
    controls, spacer, row = page.children
    assert "fix-img" in page._dom_classes and spacer.layout.height == "10px"
    label, level = controls.children
    assert label.value == "Expected Coverage (1-alpha):" and controls.layout.width == "40%"
    assert (level.value, level.min, level.max, level.step, level.layout.width) == (0.9, 0, 1, 0.01, "40%")
    assert reg.calls == [("reliability_coverage", [("alpha", 1 - 0.9)]),
                         ("reliability_bandwidth", [("alpha", 1 - 0.9)])]
    assert reg.last("reliability_coverage")["alpha"] != 0.1
    left, right = row.children[0].children[0], row.children[2].children[0]
    for value, alpha in [(0.8, 1 - 0.8), (1, 0.0), (0, 1.0)]:
        level.value = value
        assert reg.calls[-2:] == [("reliability_coverage", [("alpha", alpha)]),
                                  ("reliability_bandwidth", [("alpha", alpha)])]
    assert recorder.items(left) == SHOWN and recorder.items(right) == SHOWN


@pytest.mark.parametrize("task", ["classification", "Regression", ""])
def test_reliability_bins_page(recorder, task):
    api = FakeCompareAPI(recorder, task)
    page = ModelComparePanel(api).reliability_panel()
    label, bins = page.children[0].children
    assert label.value == "Bins:" and (bins.value, bins.min, bins.max, bins.layout.width) == (10, 1, 100, "20%")
    # A classifier's views take no error rate: the page passes none.
    assert api.calls == [("reliability_perf", [("bins", 10)]), ("reliability_bandwidth", [])]
    row = page.children[2]
    left, right = row.children[0].children[0], row.children[2].children[0]
    bins.value = 25
    assert api.calls[2:] == [("reliability_perf", [("bins", 25)])]
    assert recorder.items(left) == SHOWN and recorder.items(right) == SHOWN


# -- robustness -----------------------------------------------------------------------------------

def robustness_page(api):
    page = ModelComparePanel(api).robustness_panel()
    return page, SimpleNamespace(
        feature=control(page, widgets.Dropdown, value="All Features"),
        method=control(page, widgets.Dropdown, value="Raw Scale"),
        ratio=control(page, widgets.Dropdown, value=0.2),
        metric=control(page, widgets.Dropdown, value=list(api.pipelines[0].dataset.scoring)[0]),
        step=control(page, widgets.BoundedFloatText))


def test_robustness_page_build(cls, recorder):
    page, c = robustness_page(cls)
    form, spacer, row = page.children
    assert [col.layout.width for col in form_columns(form)] == ["80px", "15%", "10px", "80px", "15%", "10px",
                                                           "80px", "15%"]
    assert [html_texts(col.children) for col in form_columns(form)[::3]] == [
        ["Perturb:", "Metric:"], ["Noise Scale:", "Worst Ratio:"], ["Noise Step:"]]
    assert form_columns(form)[2].children == () and form_columns(form)[2].layout.width == "10px"
    assert "fix-img" in row._dom_classes and row.layout.justify_content == "space-between"
    initial = [("perturb_features", None), ("perturb_size", 0.1), ("perturb_method", "raw"), ("metric", "ACC")]
    assert cls.calls == [("robustness_perf", initial), ("robustness_perf_worst", initial + [("alpha", 0.2)])]
    assert list(c.feature.options) == ["All Features", "x1", "x2", "cat"]
    assert list(c.metric.options) == list(CLS_SCORING)
    assert list(c.ratio.options) == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert (c.step.min, c.step.max, c.step.step) == (0, 100, 0.01)
    for area in (row.children[0].children[0], row.children[2].children[0]):
        assert recorder.items(area) == SHOWN


@pytest.mark.parametrize("control_name, value, shows", [
    ("feature", "x2", ["robustness_perf", "robustness_perf_worst"]),
    ("step", 0, ["robustness_perf", "robustness_perf_worst"]),
    ("metric", "R2", ["robustness_perf", "robustness_perf_worst"]),
    ("method", "Quantile Scale", ["robustness_perf", "robustness_perf_worst"]),
    ("ratio", 0.3, ["robustness_perf_worst"]),
])
def test_robustness_control_runs_only_its_views(reg, control_name, value, shows):
    _, c = robustness_page(reg)
    before = len(reg.calls)
    getattr(c, control_name).value = value
    assert reg.shows()[before:] == shows
    sent = reg.last(shows[-1])
    expected = {"feature": ("perturb_features", ["x2"]), "step": ("perturb_size", 0),
                "metric": ("metric", "R2"), "method": ("perturb_method", "quantile"),
                "ratio": ("alpha", 0.3)}[control_name]
    assert sent[expected[0]] == expected[1]


def test_robustness_categorical_feature_greys_the_scale_out(reg):
    _, c = robustness_page(reg)
    order = []
    c.method.observe(lambda change: order.append(("disabled", change["new"])), "disabled")
    reg.probe = lambda: order.append(reg.calls[-1][0])
    c.method.value = "Quantile Scale"
    order.clear()
    c.feature.value = "cat"
    # Both views first, then the scale control follows the feature.
    assert order == ["robustness_perf", "robustness_perf_worst", ("disabled", True)]
    assert reg.last("robustness_perf_worst")["perturb_method"] == "quantile"
    assert reg.last("robustness_perf")["perturb_features"] == ["cat"]
    c.feature.value = "x1"
    assert not c.method.disabled
    c.feature.value = "cat"
    c.feature.value = "All Features"
    assert not c.method.disabled and reg.last("robustness_perf")["perturb_features"] is None


# -- resilience -----------------------------------------------------------------------------------

def resilience_page(api):
    page = ModelComparePanel(api).resilience_panel()
    return page, SimpleNamespace(
        method=control(page, widgets.Dropdown, value="worst-sample"),
        immutable=control(page, widgets.Dropdown, value="None"),
        ratio=control(page, widgets.Dropdown, value=0.2),
        buckets=control(page, widgets.Dropdown, value="Uniform"),
        distance=control(page, widgets.Dropdown, value="PSI"),
        metric=control(page, widgets.Dropdown, value="MSE"),
        label=control(page, widgets.HTML, value="Worst Ratio:"))


def test_resilience_page_build(reg, recorder):
    page, c = resilience_page(reg)
    form, spacer, row = page.children
    assert [col.layout.width for col in form_columns(form)] == ["80px", "15%", "10px", "120px", "15%", "10px",
                                                           "120px", "15%"]
    assert [html_texts(col.children) for col in form_columns(form)[::3]] == [
        ["Method:", "Metric:"], ["Immutable Feature:", "PSI Buckets:"], ["Worst Ratio:", "Distance Metric:"]]
    assert "fix-img" in row._dom_classes and page.layout.width == "100%"
    assert reg.calls == [
        ("resilience_perf", [("resilience_method", "worst-sample"), ("immu_feature", "None"), ("metric", "MSE")]),
        ("resilience_distance", [("resilience_method", "worst-sample"), ("immu_feature", "None"), ("alpha", 0.2),
                                 ("metric", "MSE"), ("psi_buckets", "uniform"), ("distance_metric", "PSI")])]
    assert list(c.method.options) == ["worst-sample", "outer-sample", "worst-cluster", "hard-sample"]
    assert list(c.immutable.options) == ["None", "x1", "x2", "cat"]
    # The output area of the mode switch is not on the page.
    assert len(outputs(page)) == 2
    for area in outputs(page):
        assert recorder.items(area) == SHOWN


def test_resilience_cluster_mode_and_back(reg):
    _, c = resilience_page(reg)
    c.immutable.value = "x2"
    c.ratio.value = 0.5
    before = len(reg.calls)
    c.method.value = "worst-cluster"
    assert c.label.value == "Worst Clusers:" and c.immutable.disabled and c.immutable.value == "x2"
    assert list(c.ratio.options) == [9, 8, 7, 6, 5, 4, 3, 2, 1] and c.ratio.value == 8
    assert type(c.ratio.value) is int
    runs = reg.calls[before:]
    assert runs[0] == ("resilience_perf", [("resilience_method", "worst-cluster"), ("immu_feature", "x2"),
                                           ("metric", "MSE")])
    # The ratio's options change and its reset to 8 settle before the distances are drawn: once, at 8.
    assert [dict(kw)["n_clusters"] for show, kw in runs[1:]] == [8]
    assert all("alpha" not in dict(kw) and dict(kw)["immu_feature"] == "x2" for _, kw in runs[1:])
    before = len(reg.calls)
    c.method.value = "outer-sample"
    assert c.label.value == "Worst Ratio:" and not c.immutable.disabled
    assert list(c.ratio.options) == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9] and c.ratio.value == 0.2
    assert [dict(kw)["alpha"] for show, kw in reg.calls[before:] if show == "resilience_distance"] == [0.2]
    c.ratio.value = 0.5
    c.method.value = "hard-sample"
    assert c.ratio.value == 0.2 and reg.last("resilience_distance")["alpha"] == 0.2


@pytest.mark.parametrize("control_name, value, shows, sent", [
    ("immutable", "x1", ["resilience_perf", "resilience_distance"], ("immu_feature", "x1")),
    ("metric", "R2", ["resilience_perf", "resilience_distance"], ("metric", "R2")),
    ("ratio", 0.7, ["resilience_distance"], ("alpha", 0.7)),
    ("buckets", "Quantile", ["resilience_distance"], ("psi_buckets", "quantile")),
    ("distance", "KS", ["resilience_distance"], ("distance_metric", "KS")),
])
def test_resilience_control_runs_only_its_views(reg, control_name, value, shows, sent):
    _, c = resilience_page(reg)
    before = len(reg.calls)
    getattr(c, control_name).value = value
    assert reg.shows()[before:] == shows
    assert reg.last(shows[-1])[sent[0]] == sent[1]


# -- failures ---------------------------------------------------------------------------------------

def test_reported_failure_is_shown_in_its_view(reg, recorder):
    reg.answer = lambda show: TestResult(msg="Unsupported value of metric.", msg_type="error")
    page = ModelComparePanel(reg).overfit_panel()
    (area,) = outputs(page)
    assert recorder.notices(area) == [("Unsupported value of metric.", "error")]
    assert len(recorder.items(area)) == 1


def test_raised_error_stays_in_its_view_and_the_page_keeps_working(reg, recorder):
    page, c = resilience_page(reg)
    perf_area, distance_area = outputs(page)

    def answer(show):
        if show == "resilience_distance":
            raise ValueError("distance broke")
        return ResultStub(recorder, msg="noted")

    reg.answer = answer
    c.distance.value = "WD1"
    assert [str(e) for e in recorder.errors(distance_area)] == ["distance broke"]
    assert recorder.items(perf_area) == SHOWN
    reg.answer = lambda show: ResultStub(recorder, msg="noted")
    c.distance.value = "KS"
    assert recorder.items(distance_area) == SHOWN


def test_margin_right_is_the_gap_column(reg):
    page = ModelComparePanel(reg).overfit_panel()
    gap = form_columns(page.children[0])[2]
    assert isinstance(gap, widgets.Box) and gap.children == () and gap.layout.width == "10px"
