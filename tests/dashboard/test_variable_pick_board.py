"""The feature-selection card over a fake data service (real history and result tables)."""

import re
from types import SimpleNamespace

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra.dashboard.component import form_columns
from kelvra.dashboard import variable_pick_board as board
from kelvra.dashboard.variable_pick_board import FeatureSelectPanel, shaded_table
from kelvra.exceptions import KelvraError
from kelvra.utils import TestResult, safe_execute
from kelvra.workflow.records_service import DataAPI

from .conftest import find

NAMES = ["a", "b", "<i>c</i>", "y1"]


class FakeSelectService(DataAPI):
    """Selections from fixed rules: a feature is kept when its importance reaches the threshold.

    ``refuse`` names a method the service refuses with a message; the history,
    ``fs`` and ``get_fs_table`` are the real service's.
    """

    def __init__(self, display):
        super().__init__()
        self.applied, self.calls, self.refuse = [], [], set()
        self._display = display
        self.dataset = SimpleNamespace(feature_names_user_select=list(NAMES),
                                       apply_feature_select=self._apply)

    def _apply(self, features):
        if not features or any(f not in NAMES for f in features):
            raise KelvraError("Unsupported value of selected_features.")
        self.applied.append(list(features))

    @safe_execute
    def select_feature(self, method="cor", corr_algorithm="pearson", preset=None, threshold=None,
                       kernel_size=100, n_forward_phase=2, figsize=(8, 6), apply_result=True):
        kwargs = {k: v for k, v in locals().items() if k != "self"}
        self.calls.append(kwargs)
        if method in self.refuse:
            raise KelvraError("Model training Requires at least one feature selected.")
        if preset is not None and any(p not in NAMES for p in preset):
            raise KelvraError("Elements in preset should be within %s." % (NAMES,))
        importance = np.array([0.9, 0.5, 0.3, 0.1])
        selected = [n for n, v in zip(NAMES, importance) if v >= threshold]
        self._display(("figure", method))
        record = {"method": method, "threshold": threshold, "preset": preset, "selected_features": selected,
                  "feature_names": list(NAMES), "importance": importance}
        if method == "rcit":
            labels = ["Significant" if n in selected else "Insignificant" for n in NAMES]
            table = pd.DataFrame({"Feature name": NAMES, "RCIT Fine-Tuned": labels}).sort_values(
                "RCIT Fine-Tuned", ascending=False, kind="stable")
        else:
            column = "Importance" if method == "pfi" else "Coefficient"
            table = pd.DataFrame({"Feature name": NAMES, column: importance,
                                  "Selected": [int(n in selected) for n in NAMES]})[::-1]
        self.fs = record
        self.fs_list.append(record)
        return TestResult(figure=("figure", method), data=table)


@pytest.fixture
def service(recorder):
    return FakeSelectService(recorder.display)


def _card(service):
    panel = FeatureSelectPanel(service)
    card = panel.variable_pick_board()
    return panel, card


def _row_colours(styler):
    styler._compute()
    names = styler.data["Feature name"].tolist()
    colours = {}
    for (row, col), props in styler.ctx.items():
        colours.setdefault(names[row], set()).update(value for _, value in props)
    assert all(len(found) == 1 for found in colours.values())
    return {name: found.pop() for name, found in colours.items()}


def _page_parts(panel, label):
    page = panel.cache[label]
    forms, _, result_row, _, confirm_all = page.children
    cap_out = result_row.children[0].children[0].children[0]
    table_out = result_row.children[1].children[0]
    update = find(forms, widgets.Button, description="UPDATE")[0]
    return page, forms, cap_out, table_out, update


@pytest.mark.parametrize("platform, sizes", [("colab", ("38%", "18%")), ("Colab", ("45%", "1%")), ("", ("45%", "1%"))])
def test_constructor(monkeypatch, platform, sizes):
    seen = []
    monkeypatch.setattr(board, "expand_colab_cell_height", seen.append)
    panel = FeatureSelectPanel(None, platform)
    assert (panel.widget_size, panel.space_size) == sizes and seen == [platform]
    assert panel.list_table_out is None and panel.pre_mbset is None and panel.cache is None


@pytest.mark.parametrize("text, old", [("1.3.4", True), ("1.3.5", True), ("1.4.0", False), ("2.2.3", False)])
def test_old_pandas_switch(text, old):
    assert board._is_old_pandas(text) is old


def test_card_builds_four_pages_in_order(service, recorder):
    panel, card = _card(service)
    toggle, page_area, spare, selected_area = card.children
    assert list(panel.cache) == board.METHOD_LIST and toggle.value == "Correlation"
    assert [call["method"] for call in service.calls] == ["cor", "dcor", "pfi", "rcit"]
    assert service.calls[0] == {"method": "cor", "corr_algorithm": "pearson", "preset": None, "threshold": 0.1,
                                "kernel_size": 100, "n_forward_phase": 2, "figsize": (8, 6),
                                "apply_result": False}
    assert service.calls[2]["threshold"] == 0.01 * 99 and service.calls[3]["threshold"] == 1e-6
    assert panel.fea_list.options == ("Select", 0, 1, 2, 3)
    progress_row = recorder.top[0]
    progress = recorder.items(progress_row.children[0])
    assert progress == [] and recorder.items(progress_row.children[1]) == []
    assert "card" in card._dom_classes and recorder.items(spare) == []
    (shown,) = recorder.items(page_area)
    # The page itself is shown, padded by its own class (no box made at each show).
    assert shown is panel.cache["Correlation"] and "inner-padding" in shown._dom_classes
    confirm_rows = {id(page.children[-1]) for page in panel.cache.values()}
    assert confirm_rows == {id(panel.confirm_all)}
    assert panel.pre_mbset.options == ("None", "Correlation", "Distance Correlation", "Feature Importance")


def test_page_run_shows_figure_and_escaped_shaded_table(service, recorder):
    panel, card = _card(service)
    page, forms, cap_out, table_out, update = _page_parts(panel, "Feature Importance")
    assert recorder.items(cap_out) == [("figure", "pfi")]
    (styler,) = recorder.items(table_out)
    html = styler.to_html()
    assert "Selected" not in html and "&lt;i&gt;c&lt;/i&gt;" in html and "<i>c</i>" not in html
    # The scores are numbers in the table and written in their shortest form on the page.
    assert ">0.9</td>" in html and "0.900000" not in html
    assert set(_row_colours(styler).values()) == {"lightgrey"}  # 0.99 keeps nothing
    threshold = find(forms, widgets.BoundedFloatText)[0]
    threshold.value = 57
    update.click()
    assert service.calls[-1]["threshold"] == 0.01 * 57 and panel.fea_list.options[-1] == 4
    (styler,) = recorder.items(table_out)
    assert _row_colours(styler) == {"y1": "lightgrey", "<i>c</i>": "lightgrey", "b": "lightgrey", "a": "white"}
    threshold.value = 250
    assert threshold.value == 100


def test_refused_run_keeps_the_table_and_history(service, recorder):
    panel, card = _card(service)
    page, forms, cap_out, table_out, update = _page_parts(panel, "Distance Correlation")
    before_table = recorder.items(table_out)
    service.refuse.add("dcor")
    update.click()
    assert recorder.notices(cap_out) == [("Model training Requires at least one feature selected.", "error")]
    assert recorder.items(table_out) == before_table and panel.fea_list.options == ("Select", 0, 1, 2, 3)


def test_card_survives_a_refused_build_run(service, recorder):
    service.refuse.add("cor")
    panel, card = _card(service)
    page, forms, cap_out, table_out, update = _page_parts(panel, "Correlation")
    assert recorder.notices(cap_out)[0][1] == "error" and recorder.items(table_out) == []
    assert len(panel.cache) == 4


def test_confirm_applies_the_latest_run_of_the_shown_method(service, recorder):
    panel, card = _card(service)
    toggle = card.children[0]
    confirm = panel.confirm_all.children[0]
    _, forms, _, _, update = _page_parts(panel, "Feature Importance")
    find(forms, widgets.BoundedFloatText)[0].value = 30
    update.click()
    _, corr_forms, _, _, corr_update = _page_parts(panel, "Correlation")
    find(corr_forms, widgets.BoundedFloatText)[0].value = 0.6
    corr_update.click()
    toggle.value = "Feature Importance"
    confirm.click()
    confirm.click()
    assert service.applied[-1] == ["a", "b", "<i>c</i>"]
    (line,) = recorder.items(panel.list_table_out)
    assert line.value.endswith('white-space:pre">  a,  b,  &lt;i&gt;c&lt;/i&gt;</b>')
    toggle.value = "Correlation"
    confirm.click()
    assert service.applied[-1] == ["a"]
    assert recorder.items(panel.list_table_out)[0].value.endswith('pre">  a</b>')
    # A selection the dataset refuses: the last line stays, the reason under it.
    _, corr_forms, _, _, corr_update = _page_parts(panel, "Correlation")
    find(corr_forms, widgets.BoundedFloatText)[0].value = 1.0
    corr_update.click()
    confirm.click()
    items = recorder.items(panel.list_table_out)
    assert items[0].value.endswith('pre">  a</b>')
    assert recorder.notices(panel.list_table_out) == [("Unsupported value of selected_features.", "error")]


def test_confirm_without_a_run_of_that_method_does_nothing(recorder):
    service = FakeSelectService(recorder.display)
    panel, card = _card(service)
    service.fs_list[:] = [r for r in service.fs_list if r["method"] != "dcor"]
    card.children[0].value = "Distance Correlation"
    panel.confirm_all.children[0].click()
    assert service.applied == [] and recorder.items(panel.list_table_out) == []


def _rcit(panel):
    page, forms, cap_out, table_out, update = _page_parts(panel, "Conditional Independence")
    alpha = find(forms, widgets.Text)[0]
    kernel, phases = find(forms, widgets.BoundedIntText)
    return forms, cap_out, table_out, update, alpha, kernel, phases


def test_rcit_form_and_runs(service, recorder):
    panel, card = _card(service)
    forms, cap_out, table_out, update, alpha, kernel, phases = _rcit(panel)
    assert len(form_columns(forms)) == 7 and form_columns(forms)[1].children[0] is panel.pre_mbset
    (styler,) = recorder.items(table_out)
    assert "RCIT Fine-Tuned" in styler.to_html()
    kernel.value, phases.value = 20000, 500
    assert (kernel.value, phases.value) == (10000, 100)
    calls = len(service.calls)
    for text in ["abc", "", "nan", "inf"]:
        alpha.value = text
        update.click()
    assert len(service.calls) == calls
    alpha.value = " 1e-3 "
    update.click()
    assert service.calls[-1]["threshold"] == 0.001 and service.calls[-1]["preset"] is None
    panel.pre_mbset.value = "Feature Importance"
    update.click()
    assert service.calls[-1]["preset"] == service.fs_list[2]["selected_features"]


def test_rcit_without_an_earlier_run_says_so(recorder):
    service = FakeSelectService(recorder.display)
    panel, card = _card(service)
    forms, cap_out, table_out, update, alpha, kernel, phases = _rcit(panel)
    service.fs_list[:] = [r for r in service.fs_list if r["method"] != "cor"]
    before = (recorder.items(table_out), panel.fea_list.options, len(service.calls))
    panel.pre_mbset.value = "Correlation"
    update.click()
    assert recorder.notices(cap_out) == [("Please run Correlation first", "error")]
    assert (recorder.items(table_out), panel.fea_list.options, len(service.calls)) == before


def test_rcit_refused_preset_shows_the_service_message(service, recorder):
    panel, card = _card(service)
    forms, cap_out, table_out, update, *_ = _rcit(panel)
    service.fs_list[2]["selected_features"] = ["gone"]
    panel.pre_mbset.value = "Feature Importance"
    update.click()
    ((text, kind),) = recorder.notices(cap_out)
    assert kind == "error" and text.startswith("Elements in preset should be within")


@pytest.mark.parametrize("features, expected", [
    ([], ""), (["a"], "  a"), (["a", "b", "c"], "  a,  b,  c"), ([1, 2], "  1,  2"),
    (["<img src=x onerror=alert(1)>"], "  &lt;img src=x onerror=alert(1)&gt;"),
])
def test_selected_features_line(features, expected):
    line = board.selected_features_line(features)
    assert line == ('<span style="font-size:15px">Selected Features: </span>'
                    '<b style="font-size:15px; white-space:pre">' + expected + "</b>")


def test_card_over_the_real_service(data_api, recorder):
    data_api.prepare_data(target="y", silent=True)
    panel, card = _card(data_api)
    assert [record["method"] for record in data_api.fs_list] == ["cor", "dcor", "pfi", "rcit"]
    for label in board.METHOD_LIST:
        page, forms, cap_out, table_out, update = _page_parts(panel, label)
        (styler,) = recorder.items(table_out)
        assert "Selected" not in list(styler.data.columns)
    card.children[0].value = "Correlation"
    panel.confirm_all.children[0].click()
    chosen = data_api.fs_list[0]["selected_features"]
    assert data_api.dataset.feature_names == chosen


def test_confirm_after_a_selection_of_nothing_applies_nothing(data_api, recorder):
    data_api.prepare_data(target="y", silent=True)
    panel, card = _card(data_api)
    confirm = panel.confirm_all.children[0]
    _, forms, cap_out, table_out, update = _page_parts(panel, "Correlation")
    threshold = find(forms, widgets.BoundedFloatText)[0]

    def run(value):
        threshold.value = value
        update.click()
        (styler,) = recorder.items(table_out)
        table = styler.data
        return sorted(table.loc[table["Coefficient"].abs() >= value, "Feature name"])

    everything = run(0.1)
    confirm.click()
    assert sorted(data_api.dataset.feature_names) == everything and len(everything) == 4
    (line,) = recorder.items(panel.list_table_out)
    kept = run(0.5)
    assert 0 < len(kept) < 4
    # The page shows a selection of nothing: CONFIRM says so and keeps the applied selection, rather
    # than apply the run before, which the page no longer shows.
    assert run(1.0) == []
    (note,) = [text for text, kind in recorder.notices(cap_out) if kind == "warn"]
    confirm.click()
    assert sorted(data_api.dataset.feature_names) == everything
    assert recorder.items(panel.list_table_out)[0].value == line.value
    assert recorder.notices(panel.list_table_out) == [(note, "error")]
    # A run that selects again is applied.
    assert run(0.5) == kept
    confirm.click()
    assert sorted(data_api.dataset.feature_names) == kept


def test_rcit_starting_from_a_selection_of_nothing_says_so(data_api, recorder):
    data_api.prepare_data(target="y", silent=True)
    panel, card = _card(data_api)
    _, forms, _, _, update = _page_parts(panel, "Correlation")
    find(forms, widgets.BoundedFloatText)[0].value = 1.0
    update.click()  # selects nothing: the page shows it, the history keeps the run before
    note = panel.unrecorded["cor"][0]
    forms, cap_out, table_out, update, *_ = _rcit(panel)
    before = (recorder.items(table_out), len(data_api.fs_list))
    panel.pre_mbset.value = "Correlation"
    update.click()
    # As CONFIRM does: the correlation page's latest result is a selection of nothing, not the run before it.
    assert recorder.notices(cap_out) == [(note, "error")]
    assert (recorder.items(table_out), len(data_api.fs_list)) == before


def _decimals(text):
    return len(text.split(".")[1]) if "." in text else 0


@settings(max_examples=60, deadline=None)
@given(st.lists(st.floats(min_value=-1e6, max_value=1e6), min_size=1, max_size=6))
def test_the_page_writes_a_column_of_scores_in_one_format(values):
    rounded = np.round(np.array(values), 6)
    names = np.array([f"f{k}" for k in range(len(values))])
    table = pd.DataFrame({"Feature name": names, "Coefficient": rounded, "Selected": [1] * len(values)})
    html = shaded_table(table, {"selected_features": list(names)}).to_html()
    cells = np.array(re.findall(r"<td[^>]*>([^<]*)</td>", html)).reshape(-1, 3)
    assert cells[:, 0].tolist() == names.tolist() and cells[:, 2].tolist() == ["1"] * len(values)
    scores = cells[:, 1].tolist()
    # Each score reads back as the value held, every one with the same decimals (at most six), never "-0".
    assert [float(text) for text in scores] == rounded.tolist()
    assert len({_decimals(text) for text in scores}) == 1 and _decimals(scores[0]) <= 6
    assert not any(text.startswith("-") and float(text) == 0 for text in scores)


def test_a_column_of_scores_shares_the_decimals_its_values_need():
    table = pd.DataFrame({"Feature name": ["a", "b", "c"], "Coefficient": [0.15339, 0.123456, 4.7e-05]})
    html = shaded_table(table, {"selected_features": ["a"]}).to_html()
    assert re.findall(r"<td[^>]*>([^<]*)</td>", html)[1::2] == ["0.153390", "0.123456", "0.000047"]
