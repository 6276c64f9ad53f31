"""The interpretation dashboard against a recording fake service (no model is trained here)."""

import inspect
from types import SimpleNamespace

import ipywidgets as widgets
import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from kelvra.dashboard import insight_board
from kelvra.dashboard.insight_board import InterpretPanel, _tree_number, _tree_option_text
from kelvra.exceptions import KelvraError

from .conftest import find, walk

FEATURES = ["age", "income", "score", "city", "zone"]


class ResultStub:
    """A result that records which of its parts were shown, and in which area."""

    def __init__(self, recorder, show, msg=None):
        self.recorder, self.show, self.msg = recorder, show, msg

    def show_message(self):
        if self.msg is not None:
            self.recorder.display(("msg", self.msg))

    def show_figure(self):
        self.recorder.display(("figure", self.show))

    def show_data(self):
        self.recorder.display(("data", self.show))


class FakeInterpretAPI:
    """The service surface the panel uses: ``pipeline``, ``unp`` and a recording dispatcher."""

    def __init__(self, recorder, key, unp=None, estimator=None, cat_positions=(3,)):
        estimator = estimator if estimator is not None else SimpleNamespace()
        estimator.kv_key = key
        # The dataset's features are no longer the model's (a selection after training): the panel reads the
        # model's types.
        dataset = SimpleNamespace(cfeature_index_list=[0], feature_names=FEATURES[:1])
        types = ["categorical" if j in cat_positions else "numerical" for j in range(len(FEATURES))]
        self.pipeline = SimpleNamespace(estimator=estimator, dataset=dataset,
                                        get_feature_names=lambda: np.array(FEATURES),
                                        get_feature_types=lambda: list(types))
        self.unp = unp if unp is not None else effect_unp()
        self.recorder = recorder
        self.calls = []
        self.answer = lambda show: ResultStub(recorder, show)

    def model_interpret(self, **kw):
        self.calls.append(kw)
        # A service's plotting shows its figure while it works; the view clears it.
        self.recorder.display(("drawing", kw["show"]))
        return self.answer(kw["show"])

    def shows(self):
        return [kw["show"] for kw in self.calls]


def effect_unp(main=("age", "income"), features=None, inter=("age x income", "score x age"), vis=None):
    unp = SimpleNamespace(active_interaction_names_=list(inter))
    if main is not None:
        unp.active_main_effect_names_ = list(main)
    if features is not None:
        unp.active_feature_names_ = list(features)
    unp.effects_vis_ = vis if vis is not None else {
        "age x income": {"type": "pairwise", "feature_name1": "age", "feature_name2": "income"},
        "score x age": {"type": "pairwise", "feature_name1": "score", "feature_name2": "age"}}
    return unp


def fitted_tree(leaves=None, depth=None, seed=0):
    gen = np.random.default_rng(seed)
    X = gen.normal(size=(200, 3))
    return DecisionTreeRegressor(max_depth=depth, max_leaf_nodes=leaves, random_state=0).fit(
        X, X[:, 0] + gen.normal(size=200))


def figs_estimator():
    trees = [fitted_tree(leaves=8), fitted_tree(leaves=6, seed=1), fitted_tree(leaves=4, seed=2)]
    assert [t.tree_.node_count for t in trees] == [15, 11, 7]
    return SimpleNamespace(sklearn_trees_=trees), SimpleNamespace(sklearn_trees_=trees,
                                                                  tree_importance_=np.array([0.5, 0.3, 0.2]))


@pytest.fixture(autouse=True)
def keyed_models(monkeypatch):
    monkeypatch.setattr(insight_board, "get_model_name", lambda estimator: estimator.kv_key)


@pytest.fixture
def service(recorder):
    def build(key, **kwargs):
        if key == "tree" and "estimator" not in kwargs:
            kwargs["estimator"] = fitted_tree(depth=3)
        if key == "figs" and "estimator" not in kwargs:
            kwargs["estimator"], kwargs["unp"] = figs_estimator()
        if key == "reludnn" and "unp" not in kwargs:
            kwargs["unp"] = effect_unp(main=None, features=("age", "income", "score"), inter=())
        return FakeInterpretAPI(recorder, key, **kwargs)
    return build


def only(widget, kind, **traits):
    (found,) = find(widget, kind, **traits)
    return found


def areas(widget):
    return [w for w in walk(widget) if isinstance(w, widgets.Output)]


# -- module and construction ---------------------------------------------------------------------

def test_module_binds_its_outside_names_in_order():
    names = [k for k in vars(insight_board) if not k.startswith("__") and not k.startswith("_")]
    assert names == ["np", "widgets", "display", "clear_output", "OutputArea", "expand_colab_cell_height",
                     "original_scale_widget", "KvWidget", "change_look", "shared_layout", "get_model_name", "INSIGHT_BOARD_SETTING",
                     "InterpretPanel"]
    methods = [k for k in vars(InterpretPanel) if callable(vars(InterpretPanel)[k])]
    assert methods == ["__init__", "vi_panel", "tree_panel", "figs_tree_panel", "main_effect_panel",
                       "interaction_effect_panel", "global_panel", "local_panel", "llm_panel",
                       "interpret_all_panel"]
    for name in methods[1:]:
        params = list(inspect.signature(getattr(InterpretPanel, name)).parameters.values())[1:]
        assert all(p.default is inspect.Parameter.empty for p in params), name


@pytest.mark.parametrize("platform, sizes", [
    ("colab", ("36%", "18%")), ("Colab", ("45%", "1%")), ("jupyter", ("45%", "1%")),
    (None, ("45%", "1%")), ("", ("45%", "1%"))])
def test_widths_by_platform(service, monkeypatch, platform, sizes):
    seen = []
    monkeypatch.setattr(insight_board, "expand_colab_cell_height", seen.append)
    api = service("xgb2")
    panel = InterpretPanel(api, platform)
    assert (panel.widget_size, panel.space_size, panel.space_style) == sizes + ("space-between",)
    assert seen == [platform] and panel.platform == platform
    assert panel.pipeline is api.pipeline and panel.model_name == "xgb2"
    assert panel.inter_figsize is None and panel.main_figsize is None and not hasattr(panel, "feature_0")


def test_constructor_needs_a_service(recorder):
    with pytest.raises(KelvraError, match="needs an interpretation service"):
        InterpretPanel()
    with pytest.raises(KelvraError, match="needs an interpretation service"):
        InterpretPanel(SimpleNamespace(pipeline=None))
    assert recorder.top == []


@pytest.mark.parametrize("index, importance, text", [
    (3, [0, 0, 0, 0.125], "3 (12.5%)"), (0, [1.0], "0 (100.0%)"), (1, [0.5, 0.1234], "1 (12.34%)"),
    (0, np.array([0.5, 0.3, 0.2]), "0 (50.0%)"), (1, np.array([0.5, 0.3, 0.2]), "1 (30.0%)"),
    (2, np.array([0.5, 0.3, 0.2]), "2 (20.0%)"), (12, [0.0] * 12 + [0.123456], "12 (12.35%)")])
def test_tree_option_text(index, importance, text):
    assert _tree_option_text(index, importance) == text
    assert _tree_number(text) == index


# -- importance view ----------------------------------------------------------------------------

def test_glm_importance_with_categorical_selector(service, recorder):
    api = service("glm", cat_positions=(4, 3))
    space_layout = widgets.Box()
    block = InterpretPanel(api).vi_panel(space_layout)
    widget_ui, vi_out = block.children
    selector = only(block, widgets.Dropdown)
    assert list(selector.options) == ["Numeric", "city", "zone"] and selector.value == "Numeric"
    assert widget_ui.children[2] is selector and widget_ui.children[3] is space_layout
    assert vi_out.children[3] is space_layout and vi_out.layout.height == "45%"
    assert api.calls == [{"show": "glm_coef_plot", "uni_feature": "Numeric", "figsize": (8, 6)},
                         {"show": "global_fi"}]
    left, right = areas(vi_out)
    assert recorder.items(left) == [("figure", "global_fi")]
    assert recorder.items(right) == [("figure", "glm_coef_plot")]
    selector.value = "city"
    assert api.calls[-1] == {"show": "glm_coef_plot", "uni_feature": "city", "figsize": (8, 6)}
    assert len(api.calls) == 3 and recorder.items(left) == [("figure", "global_fi")]


@pytest.mark.parametrize("key, right", [("glm", "glm_coef_plot"), ("gam", None), ("reludnn", "llm_pc"),
                                        ("xgb1", "xgb1_iv"), ("xgb2", "global_ei"), ("ebm", "global_ei"),
                                        ("gaminet", "global_ei")])
def test_importance_right_column_by_model(service, recorder, key, right):
    api = service(key, cat_positions=())
    block = InterpretPanel(api, "colab").vi_panel(widgets.Box())
    (vi_out,) = block.children
    assert [box.layout.width for box in (vi_out.children[0], vi_out.children[2])] == ["36%", "36%"]
    left, right_area = areas(vi_out)
    assert api.shows() == ([right] if right else []) + ["global_fi"]
    assert all("figsize" not in kw for kw in api.calls if kw["show"] != "glm_coef_plot")
    assert recorder.items(right_area) == ([("figure", right)] if right else [])
    assert recorder.items(left) == [("figure", "global_fi")]


def test_results_show_message_before_figure(service, recorder):
    api = service("gam")
    api.answer = lambda show: ResultStub(recorder, show, msg="<b>age</b> is odd.")
    block = InterpretPanel(api).vi_panel(widgets.Box())
    assert recorder.items(areas(block)[0]) == [("msg", "<b>age</b> is odd."), ("figure", "global_fi")]


# -- main effect view -----------------------------------------------------------------------------

@pytest.mark.parametrize("main, features, offered", [
    (("age", "income"), None, ["age", "income"]),
    (("age", "income"), ("score", "age"), ["score", "age"]),
    ((), ("score",), None),
    (("age",), (), None),
    (None, None, None),
    (None, ("city",), ["city"])])
def test_main_effect_list_choice(service, recorder, main, features, offered):
    api = service("gam", unp=effect_unp(main=main, features=features))
    panel = InterpretPanel(api)
    view = panel.main_effect_panel(widgets.Checkbox(value=False))
    if offered is None:
        assert type(view) is widgets.Box and view.children == () and view.layout.width is None
        assert panel.main_figsize is None and not hasattr(panel, "feature_0") and api.calls == []
        return
    feature = view.children[0]
    assert panel.feature_0 is feature and list(feature.options) == offered and feature.value == offered[0]
    assert feature.description == "Feature:" and view.layout.width == "45%"
    assert api.calls == [{"show": "global_effect_plot", "uni_feature": offered[0], "original_scale": False,
                          "figsize": (8, 6)}]
    assert recorder.items(view.children[2]) == [("figure", "global_effect_plot")]


def test_main_effect_controls_rerun_the_plot(service):
    api = service("reludnn")
    panel = InterpretPanel(api)
    scale = widgets.Checkbox(value=False)
    view = panel.main_effect_panel(scale)
    assert panel.main_figsize == (8, 8)
    scale.value = True
    view.children[0].value = "score"
    assert [(kw["uni_feature"], kw["original_scale"], kw["figsize"]) for kw in api.calls] == [
        ("age", False, (8, 8)), ("age", True, (8, 8)), ("score", True, (8, 8))]


def test_an_interpreter_attribute_that_fails_counts_as_absent(service):
    class Unp:
        active_interaction_names_ = []

        @property
        def active_main_effect_names_(self):
            raise RuntimeError("not computed")

        active_feature_names_ = ["age"]

    view = InterpretPanel(service("gam", unp=Unp())).main_effect_panel(widgets.Checkbox())
    assert list(view.children[0].options) == ["age"]


# -- interaction effect view ----------------------------------------------------------------------

@pytest.mark.parametrize("features, pair", [(("age", "income", "score"), ["age", "income"]),
                                            (("age",), ["age", "age"])])
def test_reludnn_pair_profile(service, features, pair):
    api = service("reludnn", unp=effect_unp(main=None, features=features, inter=()))
    panel = InterpretPanel(api)
    sliced = widgets.Checkbox(value=False)
    view = panel.interaction_effect_panel(widgets.Checkbox(value=False), sliced)
    first, second = view.children[0].children
    assert (first.description, second.description) == ("Feature 1:", "Feature 2:")
    assert panel.inter_figsize == (6, 6) and view.layout.width == "45%"
    assert api.calls == [{"show": "global_effect_plot", "bi_features": pair, "sliced_line": False,
                          "original_scale": False, "figsize": (6, 6)}]
    sliced.value = True
    assert api.calls[-1]["sliced_line"] is True and len(api.calls) == 2


def test_pairwise_effect_is_sent_as_its_two_features(service, recorder):
    vis = {"age x income": {"type": "pairwise", "feature_name1": "age", "feature_name2": "income"},
           "score x age": {"type": "pairwise", "feature_name1": "score", "feature_name2": "age"},
           "odd": {"type": "triple"}}
    api = service("xgb2", unp=effect_unp(inter=("age x income", "score x age", "odd"), vis=vis))
    panel = InterpretPanel(api, "colab")
    scale, sliced = widgets.Checkbox(value=False), widgets.Checkbox(value=False)
    view = panel.interaction_effect_panel(scale, sliced)
    effect = view.children[0]
    assert effect.description == "Interaction effect:" and view.layout.width == "36%"
    assert panel.inter_figsize == (8, 6)
    effect.value = "score x age"
    assert effect.value == "score x age"
    sliced.value = True
    scale.value = True
    effect.value = "odd"
    sent = [(kw["bi_features"], kw["sliced_line"], kw["original_scale"], kw["figsize"]) for kw in api.calls]
    assert sent == [(["age", "income"], False, False, (8, 6)), (["score", "age"], False, False, (8, 6)),
                    (["score", "age"], True, False, (8, 6)), (["score", "age"], True, True, (8, 6)),
                    (["odd", None], True, True, (8, 6))]
    assert recorder.items(view.children[2]) == [("figure", "global_effect_plot")]


@pytest.mark.parametrize("key", ["ebm", "gaminet"])
def test_effect_models_without_interactions_get_an_empty_column(service, key):
    api = service(key, unp=effect_unp(inter=()))
    panel = InterpretPanel(api)
    view = panel.interaction_effect_panel(widgets.Checkbox(), widgets.Checkbox())
    assert type(view) is widgets.VBox and view.children == () and view.layout.width is None
    assert api.calls == [] and panel.inter_figsize == (8, 6)


def test_xgb1_binning_follows_the_main_effect_dropdown(service, recorder):
    api = service("xgb1")
    panel = InterpretPanel(api)
    scale, sliced = widgets.Checkbox(value=False), widgets.Checkbox(value=False)
    main = panel.main_effect_panel(scale)
    view = panel.interaction_effect_panel(scale, sliced)
    placeholder = view.children[0]
    assert placeholder.description == "Space:" and placeholder.layout.visibility == "hidden"
    assert list(placeholder.options) == [""] and panel.inter_figsize is None
    main.children[0].value = "income"
    sliced.value = True
    woe = [kw for kw in api.calls if kw["show"] == "xgb1_woe"]
    assert woe == [{"show": "xgb1_woe", "uni_feature": "age", "original_scale": False},
                   {"show": "xgb1_woe", "uni_feature": "income", "original_scale": False}]
    assert recorder.items(view.children[2]) == [("figure", "xgb1_woe")]


def test_xgb1_without_main_effects_and_gam_get_an_empty_box(service):
    for key in ("xgb1", "gam"):
        api = service(key)
        panel = InterpretPanel(api)
        view = panel.interaction_effect_panel(widgets.Checkbox(), widgets.Checkbox())
        assert type(view) is widgets.Box and view.children == () and view.layout.width == "45%"
        assert api.calls == [] and panel.inter_figsize is None


# -- tree views -------------------------------------------------------------------------------------

def test_tree_view_bounds_and_requests(service, recorder):
    api = service("tree")
    scale, scale_box = widgets.Checkbox(value=False), widgets.HBox()
    view = InterpretPanel(api).tree_panel(scale, scale_box)
    ui, _, vi_out, last = view.children
    assert last is scale_box and ui.layout.width == "70%"
    assert [getattr(w, "value", None) for w in ui.children[:2]] == ["<p>Tree Depth:</p>", 3]
    assert ui.children[3].value == "<p>Node #:</p>"
    depth, root = ui.children[1], ui.children[4]
    assert (root.min, root.max, root.value, depth.min, depth.max) == (0, 14, 0, 1, 5)
    assert vi_out.layout.height == "45%"
    depth.value = 7
    root.value = -2
    scale.value = True
    assert depth.value == 5 and root.value == 0
    assert api.calls[0] == {"show": "tree_global", "root": 0, "depth": 3, "original_scale": False,
                            "figsize": None}
    assert api.calls[-1] == {"show": "tree_global", "root": 0, "depth": 5, "original_scale": True,
                             "figsize": None}
    assert recorder.items(areas(vi_out)[0]) == [("figure", "tree_global")]


def test_single_leaf_tree_has_node_zero_only(service):
    leaf = DecisionTreeRegressor().fit(np.zeros((4, 1)), np.ones(4))
    view = InterpretPanel(service("tree", estimator=leaf)).tree_panel(widgets.Checkbox(), widgets.HBox())
    root = view.children[0].children[4]
    assert (root.min, root.max) == (0, 0)


def figs_view(service):
    api = service("figs")
    scale = widgets.Checkbox(value=False)
    view = InterpretPanel(api).figs_tree_panel(scale, widgets.HBox())
    ui = view.children[0]
    return api, scale, view, ui.children[1], ui.children[4], ui.children[7]


def test_figs_view_first_requests_and_layout(service):
    api, scale, view, tree, depth, root = figs_view(service)
    ui = view.children[0]
    assert [w.value for w in ui.children if isinstance(w, widgets.HTML)] == [
        "<p>Tree ID #:</p>", "<p>Tree Depth:</p>", "<p>Node #:</p>"]
    assert ui.layout.width == "85%" and len(view.children) == 4
    assert list(tree.options) == ["0 (50.0%)", "1 (30.0%)", "2 (20.0%)"] and tree.value == "0 (50.0%)"
    assert root.max == 14 and depth.value == 3
    assert api.calls == [
        {"show": "tree_global", "tree_idx": 0, "root": 0, "depth": 3, "original_scale": False, "figsize": None},
        {"show": "figs_heatmap", "tree_idx": 0, "root": 0, "depth": 3, "figsize": api.calls[1]["figsize"]}]
    # The heat map is drawn no wider than the page shows it (~560 px at a 1000 px window).
    width, height = api.calls[1]["figsize"]
    assert width * 100 <= 560 and height < width
    scale.value = True
    assert api.shows()[2:] == ["tree_global"] and api.calls[-1]["original_scale"] is True


@pytest.mark.parametrize("start_node, tree_text, bound, node, drawn", [
    (4, "2 (20.0%)", 6, 4, [(2, 4)]),
    (12, "2 (20.0%)", 6, 6, [(2, 6), (2, 6)]),
    (12, "1 (30.0%)", 10, 10, [(1, 10), (1, 10)])])
def test_figs_tree_change_moves_the_node_bound_first(service, start_node, tree_text, bound, node, drawn):
    api, _, _, tree, _, root = figs_view(service)
    root.value = start_node
    del api.calls[:]
    tree.value = tree_text
    assert (root.max, root.value) == (bound, node)
    for show in ("tree_global", "figs_heatmap"):
        assert [(kw["tree_idx"], kw["root"]) for kw in api.calls if kw["show"] == show] == drawn
    assert api.shows()[:2] == ["tree_global", "figs_heatmap"]
    tree.value = "0 (50.0%)"
    assert (root.max, root.value) == (14, node)


# -- global page --------------------------------------------------------------------------------------

GLOBAL_CASES = {
    "glm": (2, ["glm_coef_plot", "global_fi"]),
    "tree": (2, ["tree_global"]),
    "figs": (2, ["tree_global", "figs_heatmap"]),
    "gam": (6, ["global_fi", "global_effect_plot"]),
    "xgb1": (6, ["xgb1_iv", "global_fi", "global_effect_plot", "xgb1_woe"]),
    "reludnn": (6, ["llm_pc", "global_fi", "global_effect_plot", "global_effect_plot"]),
    "xgb2": (6, ["global_ei", "global_fi", "global_effect_plot", "global_effect_plot"]),
    "ebm": (6, ["global_ei", "global_fi", "global_effect_plot", "global_effect_plot"]),
    "gaminet": (6, ["global_ei", "global_fi", "global_effect_plot", "global_effect_plot"]),
}


@pytest.mark.parametrize("key", list(GLOBAL_CASES))
def test_global_page_by_model(service, key):
    api = service(key)
    page = InterpretPanel(api).global_panel()
    count, shows = GLOBAL_CASES[key]
    assert len(page.children) == count and api.shows() == shows
    assert page.children[0].layout.height == "10px"
    if count == 2:
        return
    heading = page.children[3].children[0].value
    assert heading == ("<h4>Local Linear Profiles:</h4>" if key == "reludnn" else "<h4>Effect Plot:</h4>")
    out_01 = page.children[4]
    space_layout = page.children[1].children[-1].children[3]
    assert len(out_01.children) == 4 and out_01.children[3] is space_layout
    assert out_01.layout.height == "45%" and space_layout.layout.width == "1%"
    last = page.children[5]
    scale = only(page, widgets.Checkbox, description="Original Scale")
    if key in ("xgb2", "ebm", "gaminet"):
        scale_box, sliced_box = last.children
        assert scale_box.children[0] is scale and scale.layout.width == "40%"
        sliced = sliced_box.children[0].children[1].children[0]
        assert sliced_box.children[0].children[0].children[0].value == "Sliced:"
        sliced.value = True
        assert api.calls[-1]["sliced_line"] is True
    else:
        assert last.children[0] is scale and scale.layout.width is None
    before = len(api.calls)
    scale.value = True
    assert len(api.calls) > before and all(kw["original_scale"] for kw in api.calls[before:])


def test_global_page_heading_follows_the_estimator_held_now(service):
    api = service("reludnn")
    panel = InterpretPanel(api)
    api.pipeline.estimator.kv_key = "gam"
    page = panel.global_panel()
    assert page.children[3].children[0].value == "<h4>Effect Plot:</h4>" and len(page.children) == 6


def test_global_page_on_colab_and_twice(service):
    api = service("gam")
    panel = InterpretPanel(api, "colab")
    first, second = panel.global_panel(), panel.global_panel()
    assert first is not second and first.children[4] is not second.children[4]
    assert first.children[4].layout.height == "36%" and first.children[4].children[3].layout.width == "18%"
    with pytest.raises(TypeError, match="global_panel"):
        panel.global_panel(1)


def test_a_model_without_a_layout_is_refused(service):
    panel = InterpretPanel(service("arbitrary"))
    for build in (panel.global_panel, panel.local_panel):
        with pytest.raises(KelvraError, match="arbitrary is not supported by the interpretation panel."):
            build()


# -- local page ----------------------------------------------------------------------------------------

LOCAL_CASES = {
    # key: (first calls, controls-row width, output width, has "Centered:", heading)
    "xgb2": (["local_fi", "local_ei"], "100%", "45%", False, False),
    "ebm": (["local_fi", "local_ei"], "100%", "45%", False, False),
    "gaminet": (["local_fi", "local_ei"], "100%", "45%", False, False),
    "reludnn": (["local_fi"], "70%", "45%", True, True),
    "glm": (["local_fi"], "60%", "45%", True, True),
    "tree": (["tree_local"], "100%", "100%", False, True),
    "figs": (["tree_local"], "80%", "100%", False, True),
    "gam": (["local_fi"], "100%", "45%", False, True),
    "xgb1": (["local_fi"], "100%", "45%", False, True),
}


@pytest.mark.parametrize("key", list(LOCAL_CASES))
def test_local_page_by_model(service, recorder, key):
    api = service(key)
    page = InterpretPanel(api).local_panel()
    shows, row_width, out_width, centered, heading = LOCAL_CASES[key]
    assert api.shows() == shows
    first = api.calls[0]
    if key == "tree":
        assert first == {"show": "tree_local", "sample_id": 0, "original_scale": False, "figsize": None}
    elif key == "figs":
        assert first == {"show": "tree_local", "sample_id": 0, "tree_idx": 0, "original_scale": False,
                         "figsize": None}
    else:
        assert first == {"show": "local_fi", "sample_id": 0, "centered": True, "original_scale": False}
    texts = [w.value for w in walk(page) if isinstance(w, widgets.HTML)]
    assert ("<h4>Local Exact Interpretability:</h4>" in texts) is heading
    assert ("Centered:" in texts) is centered
    if centered:
        # The label's box is never narrower than its text, which it would cut at the left.
        (label,) = [w for w in walk(page) if isinstance(w, widgets.HTML) and w.value == "Centered:"]
        holders = [w for w in walk(page) if label in getattr(w, "children", ())]
        assert holders and all(w.layout.min_width == "max-content" for w in holders)
    row = page.children[1] if heading else page.children[0]
    assert row.layout.width == row_width
    assert page.children[-1].children[0].description == "Original Scale"
    outputs = areas(page)
    if len(shows) == 2:
        graphs = page.children[2]
        assert [graphs.children[0].layout.width, graphs.children[2].layout.width] == [out_width, out_width]
        assert graphs.layout.height == "45%" and graphs.children[3].layout.width == "1%"
        assert "local_ei" in [item[1] for item in recorder.items(outputs[1])]
    else:
        assert page.children[3].layout.width == out_width
    index = only(page, widgets.BoundedIntText)
    before = len(api.calls)
    index.value = 5
    assert [kw["sample_id"] for kw in api.calls[before:]] == [5] * len(shows)
    index.value = 20000
    assert index.value == 10000
    index.value = -3
    assert index.value == 0


def test_local_page_centered_and_tree_controls(service):
    api = service("glm")
    page = InterpretPanel(api).local_panel()
    only(page, widgets.Checkbox, value=True).value = False
    assert api.calls[-1] == {"show": "local_fi", "sample_id": 0, "centered": False, "original_scale": False}
    row = page.children[1]
    assert len(row.children) == 5 and row.layout.align_items == "center"

    api = service("figs")
    page = InterpretPanel(api).local_panel()
    tree = only(page, widgets.Dropdown)
    assert list(tree.options) == ["0 (50.0%)", "1 (30.0%)", "2 (20.0%)"]
    tree.value = "2 (20.0%)"
    assert api.calls[-1]["tree_idx"] == 2
    row = page.children[1]
    assert [type(w).__name__ for w in row.children] == ["HTML", "BoundedIntText", "Box", "HTML", "Dropdown"]

    api = service("xgb2")
    page = InterpretPanel(api).local_panel()
    only(page, widgets.Checkbox, description="Original Scale").value = True
    assert [(kw["show"], kw["original_scale"]) for kw in api.calls[2:]] == [("local_fi", True), ("local_ei", True)]


# -- summary page and the card ------------------------------------------------------------------------

def test_llm_page(service, recorder):
    api = service("reludnn")
    page = InterpretPanel(api).llm_panel()
    figure_box, spacer, table_area = page.children
    assert figure_box.layout.width == "60%" and spacer.layout.width == "1px"
    assert page.layout.justify_content == "space-around" and page.layout.width == "90%"
    assert api.calls == [{"show": "llm_violin", "figsize": api.calls[0]["figsize"]}, {"show": "llm_summary"}]
    # The violins are drawn no wider than the page shows them (~500 px beside the table).
    assert api.calls[0]["figsize"][0] * 100 <= 503
    assert recorder.items(figure_box.children[0]) == [("figure", "llm_violin")]
    assert recorder.items(table_area) == [("data", "llm_summary")]


def test_llm_page_goes_on_after_a_refused_request(service, recorder):
    api = service("gam")

    def refuse(show):
        raise RuntimeError(f"{show} is not a supported key by gam.")

    api.answer = refuse
    page = InterpretPanel(api).llm_panel()
    assert len(page.children) == 3 and api.shows() == ["llm_violin", "llm_summary"]
    assert [type(e) for e in recorder.errors(page.children[2])] == [RuntimeError]


def test_card_orders_pages_and_reports_progress(service, recorder, monkeypatch):
    api = service("reludnn")
    panel = InterpretPanel(api)
    built, progress = [], []
    for name in ("global_panel", "llm_panel", "local_panel"):
        def builder(name=name):
            row = recorder.top[-1]
            bar = recorder.items(row.children[0])[0]
            progress.append((bar.value, [w.value for w in recorder.items(row.children[2])]))
            built.append(name)
            return widgets.Label(name)
        monkeypatch.setattr(panel, name, builder)
    card = panel.interpret_all_panel()
    assert built == ["global_panel", "llm_panel", "local_panel"]
    assert progress == [(0, ["<p>Calculating global interpretability...</p>"]),
                        (1, ["<p>Calculating local interpretability...</p>"]),
                        (1, ["<p>Calculating local interpretability...</p>"])]
    row = recorder.top[-1]
    assert row.layout.align_items == "center"
    assert recorder.items(row.children[0]) == [] and recorder.items(row.children[2]) == []
    toggle, spacer, shown = card.children
    assert "fix-img" in card._dom_classes and spacer.layout.height == "10px"
    assert list(toggle.options) == ["Global-Interpretability", "Local-Interpretability", "LLM-Summary"]
    first = recorder.items(shown)[-1]
    assert first.value == "global_panel"
    toggle.value = "LLM-Summary"
    assert recorder.items(shown)[-1].value == "llm_panel"
    toggle.value = "Local-Interpretability"
    toggle.value = "Global-Interpretability"
    assert recorder.items(shown) == [first] and len(built) == 3


def test_card_of_other_models_has_two_tabs(service, recorder):
    api = service("xgb2")
    card = InterpretPanel(api).interpret_all_panel()
    assert list(card.children[0].options) == ["Global-Interpretability", "Local-Interpretability"]
    assert "llm_violin" not in api.shows()
    assert api.shows()[-2:] == ["local_fi", "local_ei"]


def test_card_stops_where_a_page_fails(service, recorder, monkeypatch):
    panel = InterpretPanel(service("gam"))

    def broken():
        raise RuntimeError("local page failed")

    monkeypatch.setattr(panel, "local_panel", broken)
    with pytest.raises(RuntimeError, match="local page failed"):
        panel.interpret_all_panel()
    row = recorder.top[-1]
    assert recorder.items(row.children[0])[0].value == 1
    assert [w.value for w in recorder.items(row.children[2])] == ["<p>Calculating local interpretability...</p>"]
