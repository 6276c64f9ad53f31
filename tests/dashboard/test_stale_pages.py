"""Every page of an experiment refuses every callback once what it was opened on is reset.

The pages are opened through the experiment, as in a notebook; then the data
(or the preparation) is replaced in code, and every button, chooser, box,
slider and tab of every page is worked: each callback that runs shows the
out-of-date notice and nothing else, and nothing the experiment holds changes.
"""

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest

import kelvra
import kelvra.dashboard.attribution_board  # noqa: F401 - the pages are loaded before the recorder patches them
import kelvra.dashboard.checkup_board  # noqa: F401
import kelvra.dashboard.contrast_board  # noqa: F401
import kelvra.dashboard.equity_board  # noqa: F401
import kelvra.dashboard.estimator_board  # noqa: F401
import kelvra.dashboard.explore_board  # noqa: F401
import kelvra.dashboard.insight_board  # noqa: F401
import kelvra.dashboard.partition_board  # noqa: F401
import kelvra.dashboard.records_board  # noqa: F401
import kelvra.dashboard.variable_pick_board  # noqa: F401

from .conftest import find, notice_of

OUT_OF_DATE = "This page is out of date: {} was reset. Open it again."

# What opens each page, and which resets put it out of date: new data puts every page out of date;
# the data pages change the preparation (and the rows in use) themselves; a new training of "glm"
# reaches the pages that show "glm" (the training page shows every model).
MODEL_PAGES = {"data", "preparation", "rows", "glm"}
PAGES = {
    "data_summary": (lambda exp: exp.data_summary(), {"data"}),
    "data_prepare": (lambda exp: exp.data_prepare(), {"data"}),
    "eda": (lambda exp: exp.eda(), {"data"}),
    "feature_select": (lambda exp: exp.feature_select(), {"data", "preparation", "rows"}),
    "model_train": (lambda exp: exp.model_train(), MODEL_PAGES),
    "model_diagnose": (lambda exp: exp.model_diagnose(), MODEL_PAGES),
    "model_diagnose_tree": (lambda exp: exp.model_diagnose("tree"), {"data", "preparation", "rows"}),
    "model_explain": (lambda exp: exp.model_explain(), MODEL_PAGES),
    "model_interpret": (lambda exp: exp.model_interpret(), MODEL_PAGES),
    "model_compare": (lambda exp: exp.model_compare(), MODEL_PAGES),
    "segmented_diagnose": (lambda exp: exp.segmented_diagnose(), MODEL_PAGES),
    "model_fairness": (lambda exp: exp.model_fairness(), MODEL_PAGES),
    "model_fairness_compare": (lambda exp: exp.model_fairness_compare(), MODEL_PAGES),
}


def frame(seed):
    gen = np.random.default_rng(seed)
    table = pd.DataFrame(gen.normal(size=(120, 3)), columns=["a", "b", "c"])
    table["sex"] = gen.choice(["F", "M"], 120)
    table["y"] = table["a"] - 2 * table["b"] + (table["sex"] == "M") + gen.normal(scale=0.1, size=120)
    return table


def held(exp):
    """What the experiment holds that a page could change."""
    dataset = exp.dataset
    pairs = {key: (tuple(service.fairness.group_categories), tuple(service.fairness.reference_groups),
                   tuple(service.fairness.protected_groups))
             for key, (_, service) in exp._services.items() if key[0].startswith("fairness")}
    models = exp._services["model"][1]
    return (dataset, getattr(dataset, "yt", None), None if dataset.train_idx is None else dataset.train_idx.tolist(),
            dataset.removed_idx.tolist(), dict(dataset.meta_info), list(dataset.excluded_feature), list(dataset.feature_names_user_select),
            sorted(models.training_record), sorted(models.registered_pipeline), pairs)


def reachable(widget, recorder):
    """Every widget of a page, also those shown inside its output areas."""
    seen, stack = set(), [widget]
    while stack:
        item = stack.pop()
        if id(item) in seen or not isinstance(item, widgets.Widget):
            continue
        seen.add(id(item))
        yield item
        stack.extend(getattr(item, "children", ()))
        if isinstance(item, widgets.Output):
            stack.extend(recorder.items(item))


def actions(widget):
    """Ways to work ``widget``: callables that change it (or click it)."""
    if isinstance(widget, widgets.Button):
        return [widget.click]
    if widget.disabled if hasattr(widget, "disabled") else False:
        return []
    if isinstance(widget, (widgets.Dropdown, widgets.ToggleButtons, widgets.RadioButtons, widgets.Select)):
        if len(widget.options) < 2:
            return []
        return [lambda: setattr(widget, "index", ((widget.index or 0) + 1) % len(widget.options))]
    if isinstance(widget, widgets.Checkbox):
        return [lambda: setattr(widget, "value", not widget.value)]
    if isinstance(widget, (widgets.IntRangeSlider, widgets.FloatRangeSlider)):
        return [lambda: setattr(widget, "value", (widget.min, widget.min + (widget.max - widget.min) / 2))]
    if isinstance(widget, (widgets.BoundedIntText, widgets.BoundedFloatText, widgets.IntSlider,
                           widgets.FloatSlider)):
        return [lambda: setattr(widget, "value", widget.max if widget.value != widget.max else widget.min)]
    if isinstance(widget, (widgets.IntText, widgets.FloatText)):
        return [lambda: setattr(widget, "value", widget.value + 1)]
    if isinstance(widget, widgets.Text):
        return [lambda: setattr(widget, "value", widget.value + "1")]
    return []


def area_under_tabs(page):
    """The output area under a card's tab bar, where its pages are shown; None for a page without tabs."""
    children = list(getattr(page, "children", ()))
    tabs = [i for i, child in enumerate(children) if isinstance(child, widgets.ToggleButtons)]
    if not tabs:
        return None
    return next(child for child in children[tabs[0] + 1:] if isinstance(child, widgets.Output))


def _two_models():
    """An experiment on ``frame(0)`` with a "glm" and a "tree" trained."""
    exp = kelvra.Experiment()
    exp.data_loader(data=frame(0))
    exp.data_prepare(target="y", task_type="regression", silent=True)
    assert exp.model_train(model="glm").msg is None
    assert exp.model_train(model="tree").msg is None
    return exp


RETRAINED = 'This page is out of date: the model "glm" was trained again. Open it again.'
OTHER_ROWS = "This page is out of date: the rows in use changed (outliers were removed or restored). Open it again."


@pytest.mark.parametrize("reset, cause, stale", [
    (lambda exp: exp.data_loader(data=frame(1)), "data", OUT_OF_DATE.format("the data")),
    (lambda exp: exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, silent=True),
     "preparation", OUT_OF_DATE.format("the preparation")),
    (lambda exp: exp.dataset.update_outlier(exp.dataset.test_idx[:5]), "rows", OTHER_ROWS),
    (lambda exp: exp.model_train(model="glm", params={"glm": {"l1_regularization": 0.1}}), "glm", RETRAINED),
])
def test_every_callback_of_every_page_refuses_after_a_reset(shown, recorder, monkeypatch, reset, cause, stale):
    exp = _two_models()
    pages = {}
    for name, (open_page, _) in PAGES.items():
        before = len(shown)
        assert open_page(exp) is None, name
        assert len(shown) == before + 1, name
        pages[name] = shown[-1]
    # The fairness pages hold a pair (opened again to list it), which a stale DEL must not remove.
    for key, (_, service) in exp._services.items():
        if key[0].startswith("fairness"):
            service.add_reference(column="sex", reference="F")
            service.add_protected(column="sex", protected="M")
    for name in ("model_fairness", "model_fairness_compare"):
        PAGES[name][0](exp)
        pages[name] = shown[-1]
    assert all(len(pairs[1]) == 1 for pairs in held(exp)[-1].values())

    result = reset(exp)
    if cause == "glm":
        # One pair of each fairness page was set over "glm": the training says which are gone.
        assert (result.msg, result.msg_type) == ('"glm" was trained with l1_regularization=0.1; its other parameters '
                                                 'are at their defaults. Training "glm" again discarded the 1 '
                                                 'fairness group pair set for it, the 1 set for the fairness '
                                                 'comparison of "glm" and "tree" and the results kept for it.', "info")
    # The experiment notices the reset at its next look and drops what was computed before it.
    exp._state_generation()
    state = held(exp)
    logged = []
    original_append = recorder._append
    monkeypatch.setattr(recorder, "_append",
                        lambda obj: (logged.append((recorder._current(), obj)), original_append(obj)))
    for name, page in pages.items():
        if cause not in PAGES[name][1]:
            continue
        refused = 0
        tab_area = area_under_tabs(page)
        for widget in list(reachable(page, recorder)):
            for act in actions(widget):
                logged.clear()
                act()
                shown_now = [notice_of(item) or item for _, item in logged]
                assert all(item == (stale, "error") for item in shown_now), (name, widget, shown_now)
                # One notice however many areas the change reaches; on a card, under its tab bar.
                assert len(shown_now) <= 1, (name, widget, len(shown_now))
                if shown_now and tab_area is not None:
                    assert logged[0][0] is tab_area, (name, widget)
                refused += bool(shown_now)
        assert refused, name
        # Once a card: after every widget was worked, each card shows the notice in one place at most.
        cards = [w for w in reachable(page, recorder) if "card" in getattr(w, "_dom_classes", ())] or [page]
        for card in cards:
            standing = [notice for area in reachable(card, recorder) if isinstance(area, widgets.Output)
                        for notice in recorder.notices(area)]
            # An information note a view gave before the reset (what its figure shows) may stand beside it.
            refusals = [notice for notice in standing if notice[1] != "info"]
            assert refusals in ([], [(stale, "error")]), (name, standing)
    assert held(exp) == state
    if cause == "glm":
        # The page on "tree" is current: it computes as before.
        tab = recorder.items(pages["model_diagnose_tree"].children[1])[-1]
        logged.clear()
        find(tab, widgets.Dropdown, options=("Training", "Testing"))[0].value = "Training"
        assert logged and not any((notice_of(item) or ("",))[0].startswith("This page is out of date")
                                  for item in logged)


def test_pages_bind_callbacks_only_through_the_guard():
    # A page module that bound a callback by itself would skip the out-of-date check.
    import pathlib
    import re

    import kelvra.dashboard as dashboard

    raw = re.compile(r"\.on_click\(|interactive_output\(|\.observe\(|widgets\.interactive\(")
    folder = pathlib.Path(dashboard.__file__).parent
    found = [(path.name, number) for path in sorted(folder.glob("*.py")) if path.name != "utils.py"
             for number, line in enumerate(path.read_text().splitlines(), 1)
             if raw.search(line) and not line.lstrip().startswith("#")]
    assert found == []


def test_registering_the_trained_models_themselves_leaves_every_page_current(shown, recorder, monkeypatch):
    # The model under each name stays the same object: no page is out of date.
    exp = _two_models()
    pages = {}
    # The pages on models; those of the data, the selection and the training
    # change what the others were opened on.
    for name, (open_page, _) in PAGES.items():
        if name.startswith(("model_", "segmented_")) and name != "model_train":
            assert open_page(exp) is None, name
            pages[name] = shown[-1]
    assert exp.register("glm").msg is None
    assert exp.register("tree", name="tree_copy").msg is None
    logged = []
    original_append = recorder._append
    monkeypatch.setattr(recorder, "_append", lambda obj: (logged.append(obj), original_append(obj)))
    for name, page in pages.items():
        for widget in list(reachable(page, recorder)):
            for act in actions(widget):
                logged.clear()
                act()
                stale = [notice for notice in (notice_of(item) for item in logged)
                         if notice is not None and notice[0].startswith("This page is out of date")]
                assert stale == [], (name, widget, stale)


CLASS_CHANGED = "This page is out of date: its favourable class was changed by another call. Open it again."
CUT_OFF_CHANGED = "This page is out of date: its favourable threshold was changed by another call. Open it again."
STUDY_REPLACED = ("This page is out of date: another call replaced its fairness study by one on other group pairs. "
                  "Open it again.")


def _fairness_experiment():
    """A classifier on ``frame(0)`` ("glm", "tree") with one pair on the fairness study of "glm"."""
    table = frame(0)
    table["y"] = (table["y"] > table["y"].median()).astype(int)
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="y", task_type="classification", silent=True)
    assert exp.model_train(model=["glm", "tree"]).msg is None
    groups = dict(group_category=["sex"], reference_group=["F"], protected_group=["M"])
    assert exp.model_fairness(model="glm", show="metrics", **groups).msg is None
    assert exp.model_fairness_compare(models=["glm", "tree"], show="metrics", **groups).msg is None
    return exp


def _press_every_tab(card, recorder):
    """Each tab of ``card`` pressed in turn, from its last back to its first: what its area then shows."""
    tabs, area = card.children[0], area_under_tabs(card)
    shown = []
    for label in list(tabs.options[1:]) + [tabs.options[0]]:
        tabs.value = label
        shown.append(recorder.notices(area))
    return shown


@pytest.mark.parametrize("change, other_page, stale", [
    # The favourable response set in code (the page shows 0), the pairs
    # replaced in code, the favourable response chosen on another page over the same study.
    (lambda exp: exp.model_fairness(model="glm", show="metrics", favorable_class=1), None, CLASS_CHANGED),
    (lambda exp: exp.model_fairness(model="glm", show="metrics", group_category=["sex"],
                                    reference_group=["M"], protected_group=["F"]), None, STUDY_REPLACED),
    (None, "model_fairness", CLASS_CHANGED),
])
def test_a_fairness_page_refuses_once_its_study_is_changed_elsewhere(shown, recorder, change, other_page, stale):
    STUDY_CHANGED = stale
    exp = _fairness_experiment()
    assert exp.model_fairness() is None
    card = shown[-1]
    assert exp.model_fairness_compare() is None
    compare_card = shown[-1]
    # The page's own choices keep it current: its favourable response, a tab shown.
    setting = recorder.items(area_under_tabs(card))[-1]
    favourable = find(setting, widgets.Dropdown, options=(0, 1))[0]
    favourable.value = 0
    card.children[0].value = "Metrics"
    assert recorder.notices(area_under_tabs(card)) == []
    card.children[0].value = "Setting"
    settings = exp._study_of(("fairness", "glm"))
    if other_page is None:
        result = change(exp)
        assert result.msg is None or result.msg_type == "info", result.msg
    else:
        assert exp.model_fairness() is None
        other = recorder.items(area_under_tabs(shown[-1]))[-1]
        find(other, widgets.Dropdown, options=(0, 1))[0].value = 1
    assert exp._study_of(("fairness", "glm")) != settings
    changed = exp._study_of(("fairness", "glm"))
    # Every tab says so, once, in place of its page, and changes nothing of the study.
    assert _press_every_tab(card, recorder) == [[(STUDY_CHANGED, "error")]] * len(card.children[0].options)
    favourable.value = 1
    assert recorder.notices(area_under_tabs(card)) == [(STUDY_CHANGED, "error")]
    assert exp._study_of(("fairness", "glm")) == changed
    # The comparison page reads another study: it stays current.
    assert all(notices == [] for notices in _press_every_tab(compare_card, recorder))


def test_a_read_only_call_leaves_a_regression_fairness_page_current(shown, recorder):
    """The page opens at the target's median; a call that sets no class or cut-off stores none."""
    table = frame(0)
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    assert exp.model_train(model="glm").msg is None
    assert exp.model_fairness(model="glm") is None
    card = shown[-1]
    # The pair is added on the page, which stored its own favourable response when it opened.
    setting = recorder.items(area_under_tabs(card))[-1]
    column = [box for box in find(setting, widgets.Dropdown) if "sex" in box.options][0]
    column.value = "sex"
    setting = recorder.items(area_under_tabs(card))[-1]
    classes = [box for box in find(setting, widgets.Dropdown) if tuple(box.options) == ("F", "M")]
    classes[0].value, classes[1].value = "F", "M"
    [add] = [button for button in find(setting, widgets.Button) if button.description == "ADD"]
    add.click()
    service = exp._services[("fairness", "glm")][1]
    assert len(service.fairness.reference_groups) == 1
    assert service.favorable_threshold == pytest.approx(np.median(service.get_df()["y"]), abs=1e-6)
    opened = exp._study_of(("fairness", "glm"))
    assert exp.model_fairness(model="glm", show="metrics", metric="SMD").msg is None
    assert exp._study_of(("fairness", "glm")) == opened
    assert all(notices == [] for notices in _press_every_tab(card, recorder))
    # A call that sets the class says what it changed.
    assert exp.model_fairness(model="glm", show="metrics", metric="SMD", favorable_class=0).msg is None
    assert _press_every_tab(card, recorder) == [[(CLASS_CHANGED, "error")]] * len(card.children[0].options)


def test_a_fairness_comparison_page_refuses_once_its_pairs_are_changed_in_code(shown, recorder):
    exp = _fairness_experiment()
    assert exp.model_fairness_compare() is None
    card = shown[-1]
    # A call with the page's own favourable response (the dispatcher's 1 and 0.5) leaves it current.
    assert exp.model_fairness_compare(models=["glm", "tree"], show="metrics").msg is None
    assert all(notices == [] for notices in _press_every_tab(card, recorder))
    result = exp.model_fairness_compare(models=["glm", "tree"], show="metrics", group_category=["sex"],
                                        reference_group=["M"], protected_group=["F"])
    assert result.msg == "The group pairs of the earlier study were replaced by the ones given."
    assert _press_every_tab(card, recorder) == [[(STUDY_REPLACED, "error")]] * len(card.children[0].options)


def test_a_fairness_comparison_page_goes_out_of_date_when_its_cut_off_is_set_in_code(shown, recorder):
    # As the single-model page does: it would otherwise go on computing at its former cut-off.
    exp = _fairness_experiment()
    assert exp.model_fairness_compare() is None
    card = shown[-1]
    assert exp.model_fairness_compare(models=["glm", "tree"], show="metrics", favorable_threshold=0.3).msg is None
    assert _press_every_tab(card, recorder) == [[(CUT_OFF_CHANGED, "error")]] * len(card.children[0].options)
    # Opened again, it starts from the cut-off set, which its studies hand back.
    assert exp.model_fairness_compare() is None
    setting = recorder.items(area_under_tabs(shown[-1]))[-1]
    assert find(setting, widgets.Text)[0].value == "0.3"


def test_a_page_opened_after_rows_changed_on_the_dataset_says_above_it_what_the_change_discarded(
        shown, recorder, monkeypatch):
    from kelvra import experiment

    exp = _two_models()
    assert exp.model_fairness(model="glm", show="metrics", metric="SMD", group_category=["sex"],
                              reference_group=["M"], protected_group=["F"]).msg is None
    exp.dataset.update_outlier(exp.dataset.test_idx[:5])
    # Each page with what the cell showed before it.
    monkeypatch.setattr(experiment, "_show", lambda page: shown.append((page, list(recorder.notices()))))
    assert exp.model_fairness() is None
    said = ('The rows in use changed (outliers were removed or restored) since the last call on the model "glm". '
            "The change of rows discarded the results kept for it. The 1 fairness group pair set before is kept, "
            "measured on the rows in use now.", "info")
    assert shown[-1][1] == [said]
    # The page opens on the study rebuilt over the rows left, with its pair.
    study = exp._services[("fairness", "glm")][1]
    assert study.fairness.protected_groups == ["sex:F"] and len(study.get_df()) == exp.dataset.test_idx.size  # the rows left
    # Said once: the next page says nothing more.
    assert exp.model_diagnose() is None
    assert shown[-1][1] == [said] and recorder.notices() == [said]
