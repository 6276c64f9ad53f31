"""The shared building blocks: column forms, the original-scale box, parameter editors."""

import copy
from types import SimpleNamespace

import ipywidgets as widgets
import pytest

from kelvra.config import model_param_items
from kelvra.config.estimator_settings import model_param_specific, param_render
from kelvra.dashboard.component import (ModelParameterPanel, col_align_input_template, form_columns,
                                       original_scale_widget)
from kelvra.utils import KvWidget


def test_template_has_one_child_per_entry_with_the_widgets_themselves():
    label, control, button = widgets.HTML("<p>Target:</p>"), widgets.Dropdown(options=["a"]), widgets.Button()
    form = col_align_input_template(cols_elements=[[label, button], KvWidget.margin_right, [control]],
                                    cols_width=["120px", "10px", "20%"])
    assert isinstance(form, widgets.HBox)
    assert len(form.children) == 3
    assert form.children[0].children == (label, button)
    assert form.children[2].children[0] is control
    assert form.children[0].layout.width == "120px" and form.children[2].layout.width == "20%"
    # The gap column is the maker called with its width.
    assert form.children[1].layout.width == "10px" and not getattr(form.children[1], "children", ())
    # Labels take the controls' row height so rows line up, and are never
    # narrower than their text (a wrapped label would be cut).
    assert label.layout.height is not None and label.layout.min_width == "max-content"
    assert form.children[0].layout.min_width == "max-content"


def test_template_layout_class_and_shared_widget():
    space = widgets.HTML("")
    layout = widgets.Layout(height="auto", overflow="visible")
    form = col_align_input_template(cols_elements=[[space], [space]] + [[widgets.Label(str(i))] for i in range(9)],
                                    cols_width=["15%"] * 11, layout=layout)
    assert form.layout is layout
    assert form.children[0].children[0] is form.children[1].children[0]
    form.add_class("form")
    form.layout = widgets.Layout(overflow="hidden")
    assert "form" in form._dom_classes
    widgets.VBox([form])


@pytest.mark.parametrize("elements, widths, error", [
    ([[widgets.Label("a")]], ["10px", "20px"], ValueError),
    ([widgets.Label("a")], ["10px"], TypeError),
    (["text"], ["10px"], TypeError),
    ([["text"]], ["10px"], TypeError),
])
def test_template_refuses_malformed_columns(elements, widths, error):
    with pytest.raises(error):
        col_align_input_template(cols_elements=elements, cols_width=widths)


def test_template_takes_keywords_only():
    with pytest.raises(TypeError):
        col_align_input_template([[widgets.Label("a")]], ["10px"])


def test_original_scale_widget_is_a_fresh_checkbox_in_its_box():
    first, first_box = original_scale_widget()
    second, second_box = original_scale_widget()
    assert isinstance(first, widgets.Checkbox) and first.value is False
    assert first_box.children[0] is first and first is not second and first_box is not second_box
    first_box.children[0].layout.width = "40%"
    assert second.layout.width != "40%"
    out = widgets.interactive_output(lambda original_scale: None, {"original_scale": first})
    first.value = True
    assert isinstance(out, widgets.Output)


def _tables():
    """The static tables and the tables adapted to a dataset, on copies."""
    yield "static", copy.deepcopy(model_param_items)
    for task in ("regression", "classification"):
        dataset = SimpleNamespace(feature_names=["f0", "f1", "<b>x</b>"], task_type=task)
        yield task, model_param_specific(copy.deepcopy(model_param_items), dataset)


@pytest.mark.parametrize("form, table", list(_tables()), ids=lambda v: v if isinstance(v, str) else "")
def test_parameter_panel_editors_give_back_the_table_defaults(form, table):
    untouched = copy.deepcopy(table)
    for model_name, entries in table.items():
        panel = ModelParameterPanel(model_name.upper(), entries)
        labelled = {entry[2]: entry for entry in entries.values() if entry[2] != ""}
        assert list(panel.model_config) == list(labelled)
        for (name, entry) in ((n, e) for n, e in entries.items() if e[2] != ""):
            editor = panel.model_config[entry[2]]
            assert param_render(model_name, name, editor.value, ["f0", "f1"]) == entry[3], (model_name, name)
        assert panel.model_tuning_name.value == model_name.upper()
    assert table == untouched
    assert " Early_stop_tol" in ModelParameterPanel("EBM", table["ebm"]).model_config


@pytest.mark.parametrize("form, table", list(_tables()), ids=lambda v: v if isinstance(v, str) else "")
def test_parameter_values_read_without_editors_equal_the_editors_values(form, table):
    # A training run reads the parameters of models whose editors were never shown.
    for model_name, entries in table.items():
        unopened, opened = ModelParameterPanel(model_name, entries), ModelParameterPanel(model_name, entries)
        values = {label: unopened.model_config.value(label) for label in unopened.model_config}
        assert unopened.model_config._editors is None
        assert values == {label: editor.value for label, editor in opened.model_config.items()}, model_name
        assert [type(values[label]) for label in values] == [type(opened.model_config[label].value)
                                                            for label in values], model_name
    # Edge values: bounded numbers outside their bounds, held within them.
    entries = {"a": ["BoundedFloatText", [5.0, 0.0, 1.0], "A", 1.0], "b": ["BoundedIntText", [-3, 0, 9], "B", 0],
               "c": ["BoundedFloatText", [2, 0.5, 4.5], "C", 2.0]}
    values = {label: ModelParameterPanel("m", entries).model_config.value(label) for label in "ABC"}
    assert values == {label: ModelParameterPanel("m", entries).model_config[label].value for label in "ABC"}
    assert values == {"A": 1.0, "B": 0, "C": 2.0}


def test_parameter_panel_builds_once_and_keeps_the_tables_lists():
    dataset = SimpleNamespace(feature_names=["f0", "f1"], task_type="regression")
    table = model_param_specific(copy.deepcopy(model_param_items), dataset)
    panel = ModelParameterPanel("XGB2", table["xgb2"])
    box = panel.parameter_panel()
    assert panel.parameter_panel() is box
    tags = panel.model_config["Feature_increasing"]
    assert isinstance(tags, widgets.TagsInput)
    tags.value = ["f1"]
    assert dataset.feature_names == ["f0", "f1"] and table["xgb2"]["mono_increasing_list"][1][0] == []
    shown = [w for w in _walk(box) if w is tags or w is panel.model_tuning_name]
    assert len(shown) == 2


def test_parameter_panel_refuses_a_label_without_editor():
    with pytest.raises(ValueError):
        ModelParameterPanel("M", {"p": ["", [], "Label", 1]})


def _walk(widget):
    yield widget
    for child in getattr(widget, "children", ()):
        yield from _walk(child)


def test_template_wraps_and_keeps_choosers_and_buttons_whole():
    # On a narrow page the columns that do not fit go to a line below; a
    # column of drop-downs or buttons is never narrower than its content (a
    # squeezed drop-down cuts its choice), one of number fields takes its share.
    chooser, button, number = widgets.Dropdown(options=["All Features"]), widgets.Button(description="ADD"), \
        widgets.BoundedFloatText()
    form = col_align_input_template(cols_elements=[[chooser], [button], KvWidget.margin_right, [number]],
                                    cols_width=["15%", "15%", "10px", "15%"])
    assert form.layout.flex_flow == "row wrap"
    assert [form_columns(form)[i].layout.min_width for i in (0, 1, 3)] == ["max-content", "max-content", "15%"]
    assert all(form_columns(form)[i].layout.overflow == "visible" for i in (0, 1, 3))
    # A layout the caller gives keeps its own flow.
    kept = col_align_input_template(cols_elements=[[chooser]], cols_width=["15%"],
                                    layout=widgets.Layout(flex_flow="column"))
    assert kept.layout.flex_flow == "column"


def test_a_board_is_shown_with_its_layout_rules(monkeypatch):
    from kelvra import experiment

    shown = []
    monkeypatch.setattr("IPython.display.display", lambda *objects: shown.extend(objects))
    page = widgets.VBox([widgets.HTML("a card")])
    experiment._show(page)
    experiment._show(page)
    # One widget a cell: the rules ride inside the board, once however often it is shown.
    assert shown == [page, page] and "kv-board" in page._dom_classes
    card, style = page.children
    assert card.value == "a card"
    assert style.layout.display == "none" and ".kv-board .widget-button{min-width:max-content;}" in style.value


def test_a_label_column_and_its_controls_wrap_as_one():
    # A narrow page wraps the form between pairs, never between a label and its control.
    bins, step, ratio = widgets.IntSlider(layout=widgets.Layout(width="55px")), widgets.BoundedFloatText(), \
        widgets.Dropdown(options=[0.2])
    labels = [widgets.HTML("Bins:"), widgets.HTML("Noise Step:"), widgets.HTML("Worst Ratio:")]
    form = col_align_input_template(
        cols_elements=[[labels[0]], [bins], KvWidget.margin_right, [labels[1]], [step], [ratio],
                       KvWidget.margin_right, [labels[2]]],
        cols_width=["80px", "15%", "10px", "80px", "15%", "10%", "10px", "80px"])
    first, gap, second, _, lone = form.children
    assert form.layout.flex_flow == "row wrap"
    for pair, members in ((first, [labels[0], bins]), (second, [labels[1], step, ratio])):
        assert "kv-form-pair" in pair._dom_classes and pair.layout.flex_flow == "row nowrap"
        assert [column.children[0] for column in pair.children] == members
    assert second.layout.width == "calc(80px + 15% + 10%)" and second.layout.min_width == "min-content"
    # The controls share the pair's room as their widths did the form's.
    assert [column.layout.flex for column in second.children] == ["0 0 auto", "15 1 0%", "10 1 0%"]
    assert gap.layout.width == "10px" and lone.children == (labels[2],)
    assert [column.children[0] for column in form_columns(form)[:6:5]] == [labels[0], ratio]
