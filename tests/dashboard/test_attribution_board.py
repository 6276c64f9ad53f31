"""The explanation dashboard against a recording fake explanation service."""

import ipywidgets as widgets
import pandas as pd
import pytest

from kelvra.dashboard import attribution_board
from kelvra.dashboard.attribution_board import ExplainPanel

from .conftest import find


class ResultStub:
    """A result that records its message and figure into the current area when shown."""

    def __init__(self, recorder, show, msg=None, data=None):
        self.recorder, self.show, self.msg, self.data = recorder, show, msg, data
        self.figure = ("figure", show)

    def show_message(self):
        if self.msg is not None:
            self.recorder.display(("msg", self.msg))

    def show_figure(self):
        self.recorder.display(self.figure)


class FakeExplainAPI:
    def __init__(self, recorder, names=("age", "income", "score")):
        self.recorder = recorder
        self.names = list(names)
        self.calls = []
        self.raise_for = {}
        self.msg_for = {}

    def model_explain(self, **kw):
        self.calls.append(kw)
        show = kw["show"]
        # The service shows its figure while drawing, into the current area.
        self.recorder.display(("drawn", show))
        if show in self.raise_for:
            raise self.raise_for[show]
        data = pd.DataFrame({"Feature Name": self.names, "Importance": range(len(self.names))}) \
            if show == "pfi" else None
        if show in self.msg_for:
            return ResultStub(self.recorder, show, msg=self.msg_for[show])
        return ResultStub(self.recorder, show, data=data)

    def shows(self):
        return [c["show"] for c in self.calls]


@pytest.fixture
def service(recorder):
    return FakeExplainAPI(recorder)


def outputs(page):
    return [w for w in find(page, widgets.Output)]


# -- construction ------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, sizes", [
    ((), {}, ("45%", "1%")), (("S", "colab"), {}, ("38%", "18%")), (("S",), {"platform": "colab"}, ("38%", "18%")),
    (("S", "Colab"), {}, ("45%", "1%")), (("S", None), {}, ("45%", "1%")),
])
def test_construction_sizes(monkeypatch, args, kwargs, sizes):
    seen = []
    monkeypatch.setattr(attribution_board, "expand_colab_cell_height", seen.append)
    panel = ExplainPanel(*args, **kwargs)
    assert (panel.widget_size, panel.space_size, panel.space_style) == (*sizes, "space-between")
    expected_platform = kwargs.get("platform", args[1] if len(args) > 1 else "jupyter")
    assert panel.platform == expected_platform and seen == [expected_platform]
    assert panel.attribution_service == (args[0] if args else None)


# -- global page ---------------------------------------------------------------------------------

def test_global_page_first_runs_and_layout(service, recorder):
    page = ExplainPanel(service).global_panel()
    assert service.calls == [
        {"show": "pfi"},
        {"show": "pdp", "uni_feature": "score", "original_scale": False, "sliced_line": False},
        {"show": "ale", "uni_feature": "score", "original_scale": False, "sliced_line": False},
        {"show": "pdp", "bi_features": ["score", "income"], "original_scale": False, "sliced_line": False},
        {"show": "ale", "bi_features": ["score", "income"], "original_scale": False, "sliced_line": False},
    ]
    assert "fix-img" in page._dom_classes
    vi_all, div1, uni, div2, bi = page.children
    assert "kv-divider" in div1.value and "kv-divider" in div2.value
    # One area per view, each showing its result's figure once and nothing the service drew.
    areas = outputs(page)
    assert [recorder.items(a) for a in areas] == [[("figure", s)] for s in ("pfi", "pdp", "ale", "pdp", "ale")]
    selectors = find(page, widgets.Dropdown)
    assert [d.options for d in selectors] == [("score", "income", "age")] * 3
    assert [(d.description, d.value) for d in selectors] == [
        ("Feature 1:", "score"), ("Feature 1:", "score"), ("Feature 2:", "income")]
    space = vi_all.children[0].children[2]
    assert uni.children[1].children[3] is space and bi.children[1].children[3] is space
    assert uni.children[0].children[0].value == "<h4>Univariate:</h4>"
    assert bi.children[0].children[0].value == "<h4>Bivariate:</h4>"
    labels = [h.value for h in find(page, widgets.HTML) if h.value in ("Shown in original scale:", "Sliced:")]
    assert labels == ["Shown in original scale:", "Shown in original scale:", "Sliced:"]


def test_global_controls_rerun_only_their_views(service, recorder):
    page = ExplainPanel(service).global_panel()
    uni_feature, bi_feature_0, bi_feature_1 = find(page, widgets.Dropdown)
    uni_scale, bi_scale, sliced = find(page, widgets.Checkbox)
    areas = outputs(page)

    def rerun(control, value):
        del service.calls[:]
        setattr(control, "value", value)
        return list(service.calls)

    calls = rerun(uni_feature, "age")
    assert calls == [{"show": "pdp", "uni_feature": "age", "original_scale": False, "sliced_line": False},
                     {"show": "ale", "uni_feature": "age", "original_scale": False, "sliced_line": False}]
    calls = rerun(uni_scale, True)
    assert [c["original_scale"] for c in calls] == [True, True] and [c["show"] for c in calls] == ["pdp", "ale"]
    assert all("uni_feature" in c for c in calls)
    calls = rerun(sliced, True)
    assert calls == [{"show": s, "bi_features": ["score", "income"], "original_scale": False, "sliced_line": True}
                     for s in ("pdp", "ale")]
    calls = rerun(bi_feature_1, "score")
    assert [c["bi_features"] for c in calls] == [["score", "score"]] * 2
    calls = rerun(bi_scale, True)
    assert all(c["original_scale"] and c["sliced_line"] for c in calls) and len(calls) == 2
    assert all(len(recorder.items(a)) == 1 for a in areas)


def test_single_feature_pairs_it_with_itself(recorder):
    service = FakeExplainAPI(recorder, names=["age"])
    page = ExplainPanel(service).global_panel()
    assert [d.options for d in find(page, widgets.Dropdown)] == [("age",)] * 3
    assert service.calls[3]["bi_features"] == ["age", "age"]


def test_effect_errors_stay_in_their_area(service, recorder):
    service.raise_for["ale"] = RuntimeError("ale broke")
    page = ExplainPanel(service).global_panel()
    areas = outputs(page)
    assert isinstance(recorder.items(areas[2])[-1], RuntimeError)
    assert recorder.items(areas[1]) == [("figure", "pdp")]
    # The page stays usable.
    del service.raise_for["ale"]
    find(page, widgets.Dropdown)[0].value = "age"
    assert recorder.items(areas[2]) == [("figure", "ale")]


def test_importance_reported_as_message_gives_a_page_with_that_message(service, recorder):
    service.msg_for["pfi"] = "The model cannot be explained."
    page = ExplainPanel(service).global_panel()
    assert service.shows() == ["pfi"]
    (vi_all,) = page.children
    (area,) = outputs(page)
    assert recorder.items(area) == [("msg", "The model cannot be explained."), ("figure", "pfi")]
    assert "fix-img" in page._dom_classes


def test_raised_importance_error_gives_no_page(service, recorder):
    service.raise_for["pfi"] = ValueError("pfi broke")
    with pytest.raises(ValueError, match="pfi broke"):
        ExplainPanel(service).global_panel()
    assert service.shows() == ["pfi"]


def test_empty_importance_table_fails(recorder):
    with pytest.raises(IndexError):
        ExplainPanel(FakeExplainAPI(recorder, names=[])).global_panel()


def test_status_line_shows_while_a_view_computes(service, recorder):
    seen = []
    inner = service.model_explain

    def model_explain(**kw):
        seen.append([getattr(i, "value", i) for i in recorder.items(recorder._current())])
        return inner(**kw)

    service.model_explain = model_explain
    ExplainPanel(service).local_panel()
    assert seen == [["<p class='kv-running'>Calculating LIME...</p>"],
                    ["<p class='kv-running'>Calculating SHAP...</p>"]]


# -- local page -----------------------------------------------------------------------------------

def test_local_page_runs_and_controls(service, recorder):
    page = ExplainPanel(service).local_panel()
    assert service.calls == [
        {"show": "lime", "sample_id": 0, "centered": True, "original_scale": False},
        {"show": "shap_waterfall", "sample_id": 0, "original_scale": False}]
    assert "checkbox-center" in page._dom_classes
    ui0, spacer, graphs, scale_box = page.children
    index = ui0.children[2]
    lime_col, _, shap_col, _ = graphs.children
    lime_out, shap_out = lime_col.children[3], shap_col.children[3]
    centered, fake = lime_col.children[2].children[1], shap_col.children[2].children[1]
    assert lime_col.children[2].children[0] is shap_col.children[2].children[0]
    assert fake.disabled and fake.value
    (scale,) = find(scale_box, widgets.Checkbox)

    del service.calls[:]
    index.value = 5
    assert service.calls == [{"show": "lime", "sample_id": 5, "centered": True, "original_scale": False},
                             {"show": "shap_waterfall", "sample_id": 5, "original_scale": False}]
    del service.calls[:]
    centered.value = False
    scale.value = True
    # The scale box serves both columns.
    assert service.calls == [{"show": "lime", "sample_id": 5, "centered": False, "original_scale": False},
                             {"show": "lime", "sample_id": 5, "centered": False, "original_scale": True},
                             {"show": "shap_waterfall", "sample_id": 5, "original_scale": True}]
    index.value = 20000
    assert index.value == 10000
    index.value = -3
    assert index.value == 0
    assert recorder.items(lime_out) == [("figure", "lime")] and recorder.items(shap_out) == [("figure",
                                                                                               "shap_waterfall")]


def test_local_error_in_one_column_leaves_the_other(service, recorder):
    service.raise_for["shap_waterfall"] = IndexError("index 10000 is out of bounds")
    page = ExplainPanel(service).local_panel()
    lime_col, _, shap_col, _ = page.children[2].children
    (error,) = recorder.items(shap_col.children[3])
    assert isinstance(error, IndexError)
    assert recorder.items(lime_col.children[3]) == [("figure", "lime")]


# -- container ------------------------------------------------------------------------------------

def test_container_progress_and_tabs(service, recorder, monkeypatch):
    panel = ExplainPanel(service)
    seen = []
    real_global, real_local = panel.global_panel, panel.local_panel

    def progress():
        (bar,) = [i for i in recorder.items(progress_out()) if isinstance(i, widgets.IntProgress)]
        (caption,) = recorder.items(caption_out())
        return bar.value, bar.max, caption.value

    def progress_out():
        return recorder.top[0].children[1].children[0]

    def caption_out():
        return recorder.top[0].children[1].children[2]

    monkeypatch.setattr(panel, "global_panel", lambda: (seen.append(("global",) + progress()), real_global())[1])
    monkeypatch.setattr(panel, "local_panel", lambda: (seen.append(("local",) + progress()), real_local())[1])
    container = panel.explain_all_panel()
    # The local page is built when its tab is first selected, not when the card opens.
    assert seen == [("global", 0, 3, "<p>Calculating global explainability...</p>")]
    assert recorder.items(progress_out()) == [] and recorder.items(caption_out()) == []
    monkeypatch.setattr(panel, "local_panel", lambda: (seen.append(("local", recorder.items(inter_out))),
                                                       real_local())[1])
    toggle, spacer, inter_out = container.children
    assert toggle.options == ("Global-Explainability", "Local-Explainability")
    assert toggle.value == "Global-Explainability" and container._dom_classes == ()
    (shown_global,) = recorder.items(inter_out)
    assert shown_global._dom_classes.count("fix-img") == 1
    assert "lime" not in service.shows()
    toggle.value = "Local-Explainability"
    assert [str(item.data) for item in seen[1][1]] == ['<p class="kv-building">Calculating Local-Explainability...</p>']
    (shown_local,) = recorder.items(inter_out)
    assert "fix-img" in shown_local._dom_classes and "checkbox-center" in shown_local._dom_classes
    calls = len(service.calls)
    toggle.value = "Global-Explainability"
    assert recorder.items(inter_out) == [shown_global]
    toggle.value = "Local-Explainability"
    assert recorder.items(inter_out) == [shown_local] and len(service.calls) == calls


def test_container_stops_when_the_global_page_fails(service, recorder):
    service.raise_for["pfi"] = ValueError("pfi broke")
    with pytest.raises(ValueError):
        ExplainPanel(service).explain_all_panel()
    assert "lime" not in service.shows()
    caption_out = recorder.top[0].children[1].children[2]
    assert recorder.items(caption_out)[0].value == "<p>Calculating global explainability...</p>"


def test_global_panel_takes_no_arguments(service):
    panel = ExplainPanel(service)
    for call in (lambda: panel.global_panel(1), lambda: panel.global_panel(x=1)):
        with pytest.raises(TypeError, match="global_panel"):
            call()
