"""The fairness comparison dashboard over real comparison services of two small models."""

from types import SimpleNamespace

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest
from pandas.io.formats.style import Styler
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge

import kelvra
from kelvra.dashboard.component import form_columns
from kelvra import experiment
from kelvra.dashboard import equity_board, utils
from kelvra.dashboard.equity_board import ONE_REFERENCE_A_COLUMN, FairnessComparePanel
from kelvra.diagnoser.fairness.labels import bound_text
from kelvra.exceptions import KelvraError
from kelvra.workflow.equity_service.equity_contrast_service import FairnessCompareAPI

from .conftest import RecordingService, notice_of

XSS = "<img src=x onerror=window.__xss=1>"


def credit_frame(n=160, seed=3):
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "age": np.round(gen.uniform(18, 80, n), 1),
        "income": np.round(gen.uniform(2e4, 9e4, n), 0),
        "sex": gen.choice(["F", "M"], n),
        "race": gen.choice(["A", "B", "C"], n),
        "w_ref": np.round(gen.uniform(0, 1, n), 3),
    })
    frame["w_pro"] = np.round(1 - frame["w_ref"], 3)
    frame["y"] = (gen.uniform(size=n) < 0.3 + 0.3 * (frame["sex"] == "M")).astype(int)
    return frame


def trained(frame, task, models):
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    # Prepared; a note on the missing values may come with it.
    assert exp.data_prepare(target=frame.columns[-1], task_type=task, silent=True).msg_type in (None, "info")
    for name, model in models.items():
        assert exp.model_train(model=model, name=name).msg is None
    return exp


@pytest.fixture(scope="module")
def cls_exp():
    return trained(credit_frame(), "classification",
                   {"logit": LogisticRegression(max_iter=500), "soft": LogisticRegression(C=0.01, max_iter=500)})


@pytest.fixture(scope="module")
def reg_exp():
    frame = credit_frame()
    frame["y"] = frame["age"] * 0.1 + (frame["sex"] == "M") * 2.0
    return trained(frame, "regression", {"ols": LinearRegression(), "ridge": Ridge()})


def service_of(exp, names):
    return RecordingService(FairnessCompareAPI({name: exp._model_pipeline(name) for name in names}))


@pytest.fixture
def figures(recorder, monkeypatch):
    # The comparison shows its figure while drawing it: record that as an item of the current area.
    from kelvra.utils import figures as shown_figures

    monkeypatch.setattr(shown_figures, "in_jupyter_kernel", lambda: True)
    monkeypatch.setattr(shown_figures, "_display", lambda figure: recorder.display("figure"))


@pytest.fixture
def cls_svc(cls_exp, figures):
    return service_of(cls_exp, ["logit", "soft"])


@pytest.fixture
def reg_svc(reg_exp, figures):
    return service_of(reg_exp, ["ols", "ridge"])


class SettingPage:
    """The setting page's controls, by their place in the page."""

    def __init__(self, page, recorder):
        self.page, self.rec = page, recorder
        response, group, remove = (form_columns(page.children[i]) for i in (2, 6, 8))
        self.fav_class, self.fav_threshold = response[1].children[0], response[4].children[0]
        self.fav_caption = response[3].children[0]
        self.category, (self.group_box, self.chooser) = group[1].children[0], group[3].children
        self.add = group[5].children[0]
        self.remove_index, self.delete = remove[1].children[0], remove[3].children[0]
        self.air = page.children[10]

    def row(self):
        (form,) = self.group_box.children
        return SimpleNamespace(children=tuple(form_columns(form)))

    def choose(self, column, ref=None, pro=None):
        self.category.value = column
        if ref is not None:
            row = self.row()
            row.children[1].children[0].value = ref
            row.children[4].children[0].value = pro

    def tables(self):
        return [item.data for item in self.rec.items(self.air) if isinstance(item, Styler)]

    def shown(self):
        """What the pair area shows: "table" for the pair table, else the status texts and errors."""
        out = []
        for item in self.rec.items(self.air):
            if isinstance(item, Styler):
                out.append("table")
            elif isinstance(item, BaseException):
                out.append(str(item))
            else:
                out.append(notice_of(item) or str(item))
        return out


def setting(panel, recorder):
    return SettingPage(panel.pair_panel(), recorder)


def pairs(svc):
    """(category, reference label, protected label) of every pair the first model holds."""
    fairness = svc.fairness
    return [list(p) for p in zip(fairness.group_categories, fairness.reference_groups, fairness.protected_groups)]


# -- construction and tabs --------------------------------------------------------------------------

def fake_service(names):
    dataset = SimpleNamespace(scoring={"ACC": 0}, columns=["a", "b"], meta_info={"a": "numerical"})
    pipelines = {name: SimpleNamespace(dataset=dataset, get_feature_names=lambda: ["a"],
                                       get_feature_types=lambda: ["numerical"]) for name in names}
    return SimpleNamespace(pipelines=pipelines)


@pytest.mark.parametrize("platform, sizes, label", [
    ("colab", ("36%", "18%"), "<h4>Variable Importance:</h4>"),
    ("Colab", ("45%", "1%"), "<h4>Variable Importance:        </h4>"),
    ("", ("45%", "1%"), "<h4>Variable Importance:        </h4>"),
    (None, ("45%", "1%"), "<h4>Variable Importance:        </h4>"),
    ("jupyter", ("45%", "1%"), "<h4>Variable Importance:        </h4>"),
])
def test_panel_state_by_platform(monkeypatch, platform, sizes, label):
    seen = []
    monkeypatch.setattr(equity_board, "expand_colab_cell_height", seen.append)
    service = fake_service(["Select Model", "m1", "m2"])
    panel = FairnessComparePanel(service, platform)
    assert (panel.widget_size, panel.space_size, panel.vi_label) == (*sizes, label) and seen == [platform]
    assert panel.pipelines is service.pipelines and panel.model_list == ["m1", "m2"]
    assert panel.columns == ["a", "b"] and panel.space_style == "space-between"
    assert list(panel.metric_dict.items()) == [("AIR", "AIR"), ("Precision Ratio", "Precision"),
                                               ("Recall Ratio", "Recall")]
    assert panel.default_dict == {"AIR": 0.8, "Precision Ratio": 0.8, "Recall Ratio": 0.8, "SMD": 30,
                                  "Odds Ratio": 0.68, "RSMD": 30}
    assert type(panel.default_dict["SMD"]) is int
    assert [k for k in vars(FairnessComparePanel) if callable(vars(FairnessComparePanel)[k])] == [
        "__init__", "pair_panel", "metric_panel", "segment_panel", "compare_all_panel"]


@pytest.mark.parametrize("service, message", [
    (None, "equity_contrast_service is required."),
    (SimpleNamespace(), "equity_contrast_service is required."),
    (fake_service(["Select Model"]), "equity_contrast_service holds no model."),
])
def test_constructor_needs_a_service_with_a_model(service, message):
    with pytest.raises(KelvraError, match=message):
        FairnessComparePanel(service)


def test_tabs_keep_each_page_and_rebuild_the_analysis_after_a_pair_change(cls_svc, recorder):
    panel = FairnessComparePanel(cls_svc)
    container = panel.compare_all_panel()
    toggle, area = container.children
    assert isinstance(toggle, widgets.ToggleButtons) and "narrow-tab-fairness" in toggle._dom_classes
    assert toggle.options == ("Setting", "Metrics", "Segment") and toggle.value == "Setting"
    (box,) = recorder.items(area)
    assert "inner-padding" in box._dom_classes and len(box.children) == 11
    toggle.value = "Metrics"
    (box,) = recorder.items(area)
    assert box.children[1].layout.width == "80%"
    toggle.value = "Segment"
    (box,) = recorder.items(area)
    assert "fix-img" in box._dom_classes
    segment = box
    toggle.value = "Setting"
    assert len(recorder.items(area)[0].children) == 11
    assert [name for name, _, _ in cls_svc.calls].count("set_favorable") == 1  # the setting page is built once
    # A choice on a page survives a tab round trip: the page is kept.
    page = SettingPage(recorder.items(area)[0], recorder)
    page.choose("race", "A", "B")
    toggle.value = "Segment"
    assert recorder.items(area)[0] is segment
    toggle.value = "Setting"
    assert recorder.items(area)[0] is page.page and page.category.value == "race"
    assert page.row().children[1].children[0].value == "A"
    # A new pair: the analysis pages are computed again on it, the setting page stays.
    page.add.click()
    toggle.value = "Segment"
    assert recorder.items(area)[0] is not segment
    toggle.value = "Setting"
    assert recorder.items(area)[0] is page.page
    assert panel.compare_all_panel() is not container


# -- setting page ---------------------------------------------------------------------------------

def test_setting_page_for_each_task(cls_svc, reg_svc, recorder):
    page = setting(FairnessComparePanel(cls_svc), recorder)
    assert page.fav_class.options == (0, 1) and page.fav_class.value == 1 and page.fav_threshold.value == "0.5"
    assert page.fav_threshold.layout.visibility is None
    assert page.category.options[-1] == "By Weights" and page.category.value == "w_pro"
    assert "y" not in page.category.options
    assert page.remove_index.options == () and page.remove_index.value is None
    assert page.shown() == ["table"] and list(page.tables()[0].columns) == [
        "Group Index", "Group Category", "Reference Group", "Protected Group"]
    assert cls_svc.named("set_favorable") == [((), {"favorable_class": 1, "favorable_threshold": "0.5"})]
    assert (cls_svc.favorable_class, cls_svc.favorable_threshold) == (1, 0.5)
    assert "pbtn" in page.add._dom_classes and page.add.description == "ADD" and page.delete.description == "DEL"

    reg = setting(FairnessComparePanel(reg_svc), recorder)
    assert reg.fav_class.options == ("lower", "higher") and reg.fav_class.value == "higher"
    assert reg.fav_threshold.layout.visibility == "hidden" and reg.fav_caption.layout.visibility == "hidden"
    reg.fav_class.value = "lower"
    # As on the single-model page, a regressor's cut-off starts at the target's median.
    median = float(np.round(np.median(reg_svc.get_df()["y"]), 6))
    assert (reg_svc.favorable_class, reg_svc.favorable_threshold) == (0, median)


def test_the_favourable_class_is_offered_with_the_label_it_stands_for(figures, recorder):
    # As on the single-model page: with a text target, 0 and 1 alone would not say which label is which.
    frame = credit_frame(n=120)
    frame["y"] = np.where(frame["y"] == 1, "denied", "approved")
    exp = trained(frame, "classification", {"a": LogisticRegression(), "b": LogisticRegression(C=0.1)})
    svc = service_of(exp, ["a", "b"])
    page = setting(FairnessComparePanel(svc), recorder)
    assert page.fav_class.options == (('0 ("approved")', 0), ('1 ("denied")', 1)) and page.fav_class.value == 1
    page.fav_class.value = 0
    assert svc.favorable_class == 0


def test_setting_page_opens_on_the_stored_response_and_chosen_classes(cls_svc, recorder):
    # A favourable response set in code survives the page's opening, and a
    # categorical column picked after a numeric first one offers chosen classes.
    cls_svc.set_favorable(favorable_class=0, favorable_threshold=0.3)
    page = setting(FairnessComparePanel(cls_svc), recorder)
    assert (page.fav_class.value, page.fav_threshold.value) == (0, "0.3")
    assert (cls_svc.favorable_class, cls_svc.favorable_threshold) == (0, 0.3)
    page.choose("race")
    ref, pro = page.row().children[1].children[0], page.row().children[4].children[0]
    assert (ref.value, pro.value) == ("A", "A")
    pro.value = "C"
    page.add.click()
    assert pairs(cls_svc) == [["race", "race:A", "race:C"]]


def test_class_pairs_and_the_one_reference_rule(cls_svc, recorder):
    page = setting(FairnessComparePanel(cls_svc), recorder)
    page.choose("sex", "F", "M")
    assert page.row().children[1].children[0].options == ("F", "M")
    page.add.click()
    assert pairs(cls_svc) == [["sex", "sex:F", "sex:M"]]
    assert page.shown() == ["table", ('Added group pair 0 of "sex": reference F, protected M.', "info")]
    assert page.remove_index.options == (0,) and page.remove_index.value == 0
    for fairness in cls_svc.fairness_compare.fairness_dict.values():
        assert fairness.protected_groups == ["sex:M"]
    assert cls_svc.named("add_reference")[-1] == ((), {"column": "sex", "reference": "F"})

    calls = len(cls_svc.calls)
    page.choose("sex", "M", "F")
    page.add.click()
    # Refused by the page: the pairs stay listed above the notice, and nothing is registered.
    assert page.shown() == ["table", (ONE_REFERENCE_A_COLUMN, "info")]
    assert [name for name, _, _ in cls_svc.calls[calls:]] == ["get_categories", "get_group_df"]
    assert pairs(cls_svc) == [["sex", "sex:F", "sex:M"]]

    page.choose("race", "A", "B")
    page.add.click()
    page.choose("race", "A", "C")
    page.add.click()  # the same reference again: a second protected group is added, with no refusal
    assert page.shown() == ["table", ('Added group pair 2 of "race": reference A, protected C.', "info")]
    assert pairs(cls_svc)[1:] == [["race", "race:A", "race:B"], ["race", "race:A", "race:C"]]


def test_range_pairs_sliders_and_readouts(cls_svc, recorder):
    panel = FairnessComparePanel(cls_svc)
    page = setting(panel, recorder)
    page.choose("income")
    row = page.row()
    ref, ref_readout = row.children[1].children
    pro, pro_readout = row.children[4].children
    low, high = cls_svc.get_df()["income"].min(), cls_svc.get_df()["income"].max()
    # A round step (500 over incomes 20080 to 89548) from ends on its grid that take in every income.
    assert (ref.min, ref.max, ref.value, pro.value, ref.step) == (20000.0, 90000.0, (20000.0, 90000.0),
                                                                  (20000.0, 90000.0), 500.0)
    assert (low, high) == (20080.0, 89548.0) and panel.max_ == high
    assert ref_readout.value == '<p style="margin-top: -5px">20000 - 90000</p>'
    page.add.click()
    (message, kind), table = page.shown()
    assert message.startswith("Overlapped group range. The protected group") and (kind, table) == ("error", "table")
    assert pairs(cls_svc) == []
    ref.value, pro.value = (low, 50000.0), (50000.0, high)
    assert pro_readout.value.endswith(f">50000 - {high:.0f}</p>")
    page.add.click()
    # The labels write every digit a bound needs, as the service does; the largest value closes the range.
    assert pairs(cls_svc)[-1] == ["income", f"{bound_text(low)}<=income<5.00e+04",
                                  f"5.00e+04<=income<={bound_text(float(high))}"]

    # The held reference again adds a pair; a range that differs past the third digit is another reference.
    ref.value, pro.value = (low, 50000.0), (60000.0, high)
    page.add.click()
    assert page.shown()[0] == "table" and page.shown()[1][0].startswith('Added group pair 1 of "income"')
    assert pairs(cls_svc)[-1][2] == f"6.00e+04<=income<={bound_text(float(high))}"
    ref.value = (low, 50040.0)
    page.add.click()
    assert page.shown() == ["table", (ONE_REFERENCE_A_COLUMN, "info")]
    assert len(pairs(cls_svc)) == 2

    # Back and forth between kinds: the read-outs stay the same two, bound once.
    listeners = len(ref._trait_notifiers["value"]["change"])
    page.choose("age")
    page.choose("sex")
    page.choose("age")
    assert len(ref._trait_notifiers["value"]["change"]) == listeners
    assert page.row().children[1].children[1] is ref_readout and panel.max_ == cls_svc.get_df()["age"].max()
    assert ref_readout.value.startswith(f'<p style="margin-top: -5px">{ref.min}')


@pytest.mark.parametrize("column, text", [  # the read-out of the full range, in the column's precision
    ([12.345, 30.0, 57.456], "12.3 - 57.5"),               # a step of 0.45: one decimal
    ([0.0, 50.0, 100.0], "0 - 100"),
    ([5520.0, 18000.0, 72500.0], "5520 - 72500"),           # once "5.52e+03 - 7.25e+04"
    ([5520.25, 18000.5, 72500.75], "5520 - 72501"),        # cents finer than a step of 670
    ([-0.004, 1.5, 3.0], "0.00 - 3.00"),                  # a step of 0.03: two decimals, no "-0.00"
    ([-0.004, 0.01, 0.2], "-0.004 - 0.200"),              # a step of 0.002: the data's three decimals
    ([0.1234567, 0.5, 0.9], "0.123 - 0.900"),             # a step of 0.0078: three decimals
])
def test_slider_readout_forms(column, text):
    decimals = equity_board._readout_decimals(np.array(column), equity_board._slider_step(min(column), max(column)))
    assert " - ".join(equity_board._readout(b, decimals) for b in (min(column), max(column))) == text


def test_weighted_pairs_and_a_category_named_like_a_column(cls_svc, recorder):
    page = setting(FairnessComparePanel(cls_svc), recorder)
    page.choose("By Weights")
    row = page.row()
    name, ref, pro = row.children[0].children[0], row.children[3].children[0], row.children[6].children[0]
    ref.value, pro.value = "w_ref", "w_pro"
    page.add.click()
    name.value = "  "
    ref.value, pro.value = "w_pro", "w_ref"
    page.add.click()
    assert cls_svc.named("add_weighted_pair") == [(("w_ref", "w_pro", "By Weights"), {}),
                                                  (("w_pro", "w_ref", "  "), {})]
    assert pairs(cls_svc) == [["By Weights", "By Weights:w_ref", "By Weights:w_pro"],
                              ["  ", "  :w_pro", "  :w_ref"]]
    # A weighted category named "sex" leaves "sex" without a reference: its first class pair is taken.
    name.value = "sex"
    ref.value, pro.value = "w_ref", "w_pro"
    page.add.click()
    page.choose("sex", "F", "M")
    page.add.click()
    assert pairs(cls_svc)[-1] == ["sex", "sex:F", "sex:M"]


def test_delete_pairs(cls_svc, recorder):
    page = setting(FairnessComparePanel(cls_svc), recorder)
    for pro in ("B", "C"):
        page.choose("race", "A", pro)
        page.add.click()
    page.choose("sex", "F", "M")
    page.add.click()
    page.remove_index.value = 1
    page.delete.click()
    assert pairs(cls_svc) == [["race", "race:A", "race:B"], ["sex", "sex:F", "sex:M"]]
    assert page.tables()[-1]["Group Index"].tolist() == [0, 1]
    assert page.shown() == ["table", ('Deleted group pair 1 of "race": reference A, protected C.', "info")]
    assert page.remove_index.options == (0, 1) and page.remove_index.value == 0
    for fairness in cls_svc.fairness_compare.fairness_dict.values():
        assert fairness.protected_groups == ["race:B", "sex:M"]
    page.delete.click()
    page.delete.click()
    assert pairs(cls_svc) == [] and page.remove_index.options == () and page.remove_index.value is None
    page.delete.click()  # nothing selected: the model's refusal shows under the empty table
    assert page.shown() == ["table", ("This protected group does not exist.", "error")]
    # After all pairs of a column are gone, another reference is accepted (the model replaces the old one).
    page.choose("race", "B", "A")
    page.add.click()
    # No pair held the old reference: nothing was replaced, only the new pair is said.
    assert page.shown() == ["table", ('Added group pair 0 of "race": reference B, protected A.', "info")]
    assert pairs(cls_svc) == [["race", "race:B", "race:A"]]


def test_favourable_response_reaches_the_comparisons(cls_svc, recorder):
    panel = FairnessComparePanel(cls_svc)
    page = setting(panel, recorder)
    page.choose("sex", "F", "M")
    page.add.click()
    page.fav_class.value = 0
    page.fav_threshold.value = "0.6"
    assert (cls_svc.favorable_class, cls_svc.favorable_threshold) == (0, 0.6)
    page.fav_threshold.value = "abc"
    assert page.shown() == ["table", ('favorable_threshold should be a number.', "error")]
    assert cls_svc.favorable_threshold == 0.6
    page.fav_threshold.value = "0.7"
    assert page.shown() == ["table"] and cls_svc.favorable_threshold == 0.7
    panel.metric_panel()
    panel.segment_panel()
    for show in ("metrics", "segmented"):
        (_, kwargs), = [c for c in cls_svc.named("compare_fairness") if c[1]["show"] == show]
        assert (kwargs["favorable_class"], kwargs["favorable_threshold"]) == (0, 0.7)


def test_category_choices_tolerate_missing_and_mixed_values(cls_svc, recorder, monkeypatch):
    frame = cls_svc.get_df().copy()
    frame["sex"] = frame["sex"].astype(object)
    frame.loc[:3, "sex"] = [np.nan, 3, None, 1.5]
    monkeypatch.setattr(cls_svc._inner, "get_df", lambda: frame)
    page = setting(FairnessComparePanel(cls_svc), recorder)
    page.choose("sex")
    assert page.row().children[1].children[0].options == (1.5, 3, "F", "M")


def test_an_all_equal_column_still_gives_sliders(cls_svc, recorder, monkeypatch):
    frame = cls_svc.get_df().copy()
    frame["age"] = 42.0
    monkeypatch.setattr(cls_svc._inner, "get_df", lambda: frame)
    page = setting(FairnessComparePanel(cls_svc), recorder)
    page.choose("age")
    slider = page.row().children[1].children[0]
    assert (slider.min, slider.max, slider.value) == (42.0, 42.0, (42.0, 42.0)) and slider.step > 0
    assert ('The column "age" holds a single value.', "info") in recorder.notices(page.chooser)


def test_class_and_weight_choosers_are_made_when_first_shown(cls_svc, figures, recorder, monkeypatch):
    made = []

    class Dropdown(widgets.Dropdown):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(self)

    monkeypatch.setattr(equity_board.widgets, "Dropdown", Dropdown)
    page = setting(FairnessComparePanel(cls_svc), recorder)
    # Opened on a numerical column: only the column, DEL and favourable choosers exist, no class
    # or weight chooser is sent to the browser.
    assert page.category.value == "w_pro" and len(made) == 3
    page.choose("By Weights")
    weights = [d.options for d in made[3:]]
    assert weights == [("age", "income", "w_ref", "w_pro")] * 2
    page.choose("age")
    page.choose("By Weights")  # shown again: the same two choosers
    assert len(made) == 5
    frame = credit_frame()[["sex", "age", "race", "y"]]
    frame.loc[:5, "sex"] = np.nan
    exp = trained(frame, "classification", {"a": LogisticRegression(), "b": LogisticRegression(C=0.1)})
    made.clear()
    setting(FairnessComparePanel(service_of(exp, ["a", "b"])), recorder)
    # Made for the column the page starts on ("race"), filled with its classes, a value chosen.
    assert [(d.options, d.value) for d in made[3:]] == [(("A", "B", "C"), "A")] * 2


# -- metric page ----------------------------------------------------------------------------------

def metric_controls(page):
    row = SimpleNamespace(children=tuple(form_columns(page.children[0])))
    return row.children[1].children[0], row.children[4].children[0], page.children[1].children[0]


def results_in(recorder, area):
    out = []
    for item in recorder.items(area):
        if isinstance(item, Styler):
            out.append("table")
        elif item == "figure":
            out.append("figure")
        else:
            out.append(notice_of(item) or item)
    return out


def test_metric_page(cls_svc, recorder):
    panel = FairnessComparePanel(cls_svc)
    page = panel.metric_panel()
    metrics, threshold, area = metric_controls(page)
    assert metrics.options == ("AIR", "Precision Ratio", "Recall Ratio") and threshold.value == 0.8
    assert (threshold.min, threshold.max, threshold.step) == (0, 1000, 0.01) and page.layout.width == "100%"
    assert results_in(recorder, area) == [("No group selected.", "error")]
    assert cls_svc.named("compare_fairness") == [((), {"show": "metrics", "metric": "AIR", "metric_threshold": 0.8,
                                                       "figsize": equity_board._PAGE_METRIC_FIGSIZE})]

    cls_svc.add_reference(column="sex", reference="F")
    cls_svc.add_protected(column="sex", protected="M")
    cls_svc.calls.clear()
    page = panel.metric_panel()
    metrics, threshold, area = metric_controls(page)
    # the reference group has no favourable outcome: the page shows the note on the undefined ratio and the table
    figure, (note, kind), table = results_in(recorder, area)
    assert (figure, kind, table) == ("figure", "info", "table") and "undefined (NaN) for group 0" in note
    (table,) = [item for item in recorder.items(area) if isinstance(item, Styler)]
    assert [c for c in table.data.columns if c.startswith(("logit", "soft"))] == ["logit_AIR", "soft_AIR"]
    html = table.to_html()
    assert f"{table.data['logit_AIR'][0]:,.6f}" in html and "<th class=\"blank level0\"" not in html
    metrics.value = "Precision Ratio"
    threshold.value = 0.9
    metrics.value = "Recall Ratio"
    sent = [(kw["metric"], kw["metric_threshold"]) for _, kw in cls_svc.named("compare_fairness")]
    assert sent == [("AIR", 0.8), ("Precision", 0.8), ("Precision", 0.9), ("Recall", 0.8), ("Recall", 0.8)]
    threshold.value = 1500
    assert cls_svc.named("compare_fairness")[-1][1]["metric_threshold"] == 1000


def test_regression_metric_line_follows_the_favourable_side(reg_svc, recorder, monkeypatch):
    panel = FairnessComparePanel(reg_svc)
    page = setting(panel, recorder)
    page.choose("sex", "F", "M")
    page.add.click()
    page.fav_class.value = "lower"
    results = []
    compare = reg_svc._inner.compare_fairness
    monkeypatch.setattr(reg_svc._inner, "compare_fairness", lambda **kw: results.append(compare(**kw)) or results[-1])
    metrics, threshold, area = metric_controls(panel.metric_panel())
    assert metrics.options == ("SMD",) and threshold.value == 30
    assert results[-1].msg is None
    dashed = [line for ax in results[-1].figure.axes for line in ax.lines if line.get_linestyle() == "--"]
    # The SMD is seen from the favourable side: its limit stays below zero.
    assert dashed and all(line.get_ydata()[0] == -30 for line in dashed)
    assert results[-1].data.filter(like="SMD").iloc[0, 0] == pytest.approx(-reg_svc._inner.compare_fairness(
        show="metrics", metric="SMD", favorable_class=1).data.filter(like="SMD").iloc[0, 0], rel=1e-12)
    seg = panel.segment_panel()
    assert form_columns(seg.children[0])[1].children[0].options == ("SMD",)
    assert form_columns(seg.children[0])[4].children[0].value == 30


# -- segment page ---------------------------------------------------------------------------------

def segment_controls(page):
    row = SimpleNamespace(children=tuple(form_columns(page.children[0])))
    return [row.children[i].children[0] for i in (1, 4, 7, 10)] + [page.children[1].children[0]]


def test_segment_page(cls_svc, recorder, monkeypatch):
    drawn = []
    from kelvra.utils import figures as shown_figures

    monkeypatch.setattr(shown_figures, "_display", lambda figure: drawn.append(figure) or recorder.display("figure"))
    panel = FairnessComparePanel(cls_svc)
    page = panel.segment_panel()
    metric, threshold, feature, bins, area = segment_controls(page)
    assert (feature.value, bins.value, metric.value, threshold.value) == ("age", 5, "AIR", 0.8)
    assert (bins.min, bins.max) == (0, 100) and page.children[1].layout.width == "80%"
    assert cls_svc.named("compare_fairness")[-1][1] == {"show": "segmented", "segment_feature": "age",
                                                         "segment_bins": 5, "metric": "AIR",
                                                         "metric_threshold": 0.8, "figsize": (5.4, 3.0)}
    assert results_in(recorder, area) == [("No group selected.", "error")]
    cls_svc.add_reference(column="sex", reference="F")
    cls_svc.add_protected(column="sex", protected="M")
    cls_svc.add_reference(column="race", reference="A")
    cls_svc.add_protected(column="race", protected="B")
    bins.value = 3
    figure, (note, kind), table = results_in(recorder, area)
    assert (figure, kind, table) == ("figure", "info", "table") and "undefined (NaN)" in note
    # Drawn for the page's ~540 px, one pair a row (each panel holds every model's bars), ticks legible.
    fig = drawn[-1]
    assert fig.get_size_inches()[0] * fig.dpi <= 560
    panels = [ax for ax in fig.axes if ax.axison]
    assert len(panels) == 2 and len({round(ax.get_position().x0, 6) for ax in panels}) == 1
    ticks = [label for ax in panels for label in ax.get_xticklabels() + ax.get_yticklabels()]
    assert min(label.get_fontsize() for label in ticks) * fig.dpi / 72 >= 8
    table = [item for item in recorder.items(area) if isinstance(item, Styler)][0]
    assert {"Lower Bound", "Upper Bound"} <= set(table.data.columns) and len(table.data) == 2 * 3
    feature.value = "race"
    assert bins.disabled and bins.value == 3
    assert "Value" in [item for item in recorder.items(area) if isinstance(item, Styler)][0].data.columns
    feature.value = "income"
    assert not bins.disabled
    bins.value = 0
    assert results_in(recorder, area) == [("segment_bins should be an integer from 1 to 32, the number of test rows.",
                                           "error")]
    threshold.value = 0.5
    metric.value = "Precision Ratio"
    assert threshold.value == 0.8 and cls_svc.named("compare_fairness")[-1][1]["metric"] == "Precision"


# -- escaping and the old pandas branch -------------------------------------------------------------

def test_user_text_is_escaped(figures, recorder):
    frame = credit_frame()[["sex", "age", "y"]].rename(columns={"sex": "<b>c</b>"})
    frame.loc[frame["<b>c</b>"] == "F", "<b>c</b>"] = XSS
    exp = trained(frame, "classification", {"<i>m</i>": LogisticRegression(), "n": LogisticRegression(C=0.1)})
    svc = service_of(exp, ["<i>m</i>", "n"])
    panel = FairnessComparePanel(svc)
    page = setting(panel, recorder)
    page.choose("<b>c</b>", XSS, "M")
    page.add.click()
    html = page.tables()[-1].to_html()
    assert "&lt;b&gt;c&lt;/b&gt;" in html and "&lt;img src=x" in html
    assert "<img" not in html and "<b>" not in html
    _, _, area = metric_controls(panel.metric_panel())
    html = [item for item in recorder.items(area) if isinstance(item, Styler)][0].to_html()
    assert "&lt;i&gt;m&lt;/i&gt;" in html and "<i>m" not in html


def test_old_pandas_hides_the_index_its_own_way(cls_svc, recorder, monkeypatch):
    hidden = []
    monkeypatch.setattr(equity_board, "pd_old_version", True)
    monkeypatch.setattr(Styler, "hide_index", lambda self: hidden.append(self) or self.hide(), raising=False)
    page = setting(FairnessComparePanel(cls_svc), recorder)
    assert len(hidden) == 1 and hidden[0].data is page.tables()[0]


# -- the facade -----------------------------------------------------------------------------------

def test_facade_opens_the_comparison_without_arguments(cls_exp, figures, recorder, monkeypatch):
    pages = []
    monkeypatch.setattr(utils, "is_jupyter_notebook", lambda: True)
    monkeypatch.setattr(experiment, "_show", pages.append)
    assert cls_exp.model_fairness_compare() is None
    (container,) = pages
    assert container.children[0].options == ("Setting", "Metrics", "Segment")
    (held,) = [svc for key, (_, svc) in cls_exp._services.items() if key == ("fairness_compare", ("logit", "soft"))]
    assert list(held.pipelines) == ["logit", "soft"]
    result = cls_exp.model_fairness_compare(models=["logit"], show="metrics")
    assert result.msg.startswith("No group selected for this list of models: a comparison holds group pairs of its "
                                 "own") and len(pages) == 1
    assert kelvra.Experiment().model_fairness_compare().msg == 'Need to run "data_prepare" first.'
