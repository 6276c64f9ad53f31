"""The comparison dashboard over the real comparison service of two small trained models."""

import ipywidgets as widgets
import matplotlib.figure
import numpy as np
import pandas as pd
import pytest

import kelvra
from kelvra.dashboard import contrast_board, utils  # noqa: F401  (patched by the recorder)

from .conftest import find, walk


def small_frame(task):
    gen = np.random.default_rng(5)
    n = 300
    frame = pd.DataFrame({"a": gen.normal(size=n), "b": gen.uniform(size=n),
                          "g": gen.choice(["u", "v", "w"], size=n)})
    signal = 2 * frame["a"] - frame["b"] + (frame["g"] == "u") + 0.5 * frame["a"] * frame["b"]
    signal = signal + gen.normal(scale=0.3, size=n)
    frame["y"] = (signal > signal.median()).astype(int) if task == "classification" else signal
    return frame


def experiment_with(task, models):
    exp = kelvra.Experiment()
    exp.data_loader(data=small_frame(task))
    exp.data_prepare(target="y", task_type=task, silent=True)
    for model in models:
        assert exp.model_train(model=model).msg is None
    return exp


def page_areas(page):
    return [w for w in walk(page) if isinstance(w, widgets.Output)]


def figures(recorder, area):
    return [item for item in recorder.items(area) if isinstance(item, matplotlib.figure.Figure)]


def assert_clean(recorder, name, page):
    for area in page_areas(page):
        items = recorder.items(area)
        errors = [item for item in items if isinstance(item, BaseException)]
        assert errors == [], (name, errors)
        assert [n for n in recorder.notices(area) if n[1] == "error"] == [], name
        # Exactly one figure per view: the one drawn while computing was cleared.
        assert len(figures(recorder, area)) == 1, (name, items)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_every_page_compares_glm_and_xgb2(recorder, shown, task):
    exp = experiment_with(task, ["glm", "xgb2"])
    assert exp.model_compare() is None
    container = shown[-1]
    tabs, area = container.children
    pages = {}
    for name in tabs.options:
        tabs.value = name
        pages[name] = recorder.items(area)[-1]
    for name, page in pages.items():
        assert_clean(recorder, name, page)

    # One control per page, each answered with one fresh figure per view it drives.
    find(pages["Overfit"], widgets.Dropdown, value="a")[0].value = "b"
    find(pages["Overfit"], widgets.Checkbox)[0].value = True
    if task == "regression":
        find(pages["Reliability"], widgets.BoundedFloatText)[0].value = 0.8
    else:
        find(pages["Reliability"], widgets.BoundedIntText)[0].value = 5
    find(pages["Robustness"], widgets.Dropdown, value="All Features")[0].value = "g"
    assert find(pages["Robustness"], widgets.Dropdown, value="Raw Scale")[0].disabled
    find(pages["Resilience"], widgets.Dropdown, value="worst-sample")[0].value = "worst-cluster"
    for name, page in pages.items():
        assert_clean(recorder, name, page)


def test_the_page_needs_two_or_three_models(recorder, shown):
    exp = experiment_with("regression", ["glm"])
    refused = exp.model_compare()
    assert "two trained or registered models" in refused.msg
    exp.model_train(model="gam")
    exp.model_train(model="tree")
    exp.model_train(model="xgb1")
    assert "two or three models" in exp.model_compare(models=["glm"]).msg
    assert shown == []
    # Without models, the first three of the four, as the docstring says.
    assert exp.model_compare() is None and len(shown) == 1
    assert ("compare", ("glm", "gam", "tree")) in exp._services
    assert exp.model_compare(models=["glm", "tree"]) is None
    assert shown[-1].children[0].value == "Accuracy"
    # With a view asked for, the call is an ordinary one, for any number of models.
    assert exp.model_compare(models=["glm", "gam", "tree", "xgb1"], show="accuracy_plot").msg is None
    assert len(shown) == 2
    # Outside a page the default is the same, and the result says which models it took.
    result = exp.model_compare(show="accuracy_plot")
    assert result.msg == ('Compared "glm", "gam", "tree", the first 3 of the 4 models; '
                          "choose others with models=[...].") and result.msg_type == "info"
    assert result.data["Model"].unique().tolist() == ["glm", "gam", "tree"]


def test_coverage_at_the_ends_of_its_range_is_reported(recorder, shown):
    # The coverage control allows 0 and 1: the service answers alpha 1 and 0 with a message.
    exp = experiment_with("regression", ["glm", "xgb2"])
    assert exp.model_compare() is None
    tabs, area = shown[-1].children
    tabs.value = "Reliability"
    reliability = recorder.items(area)[-1]
    level = find(reliability, widgets.BoundedFloatText)[0]
    views = page_areas(reliability)
    for value in (1, 0):
        level.value = value
        for view in views:
            assert recorder.notices(view) == [("alpha should be between 0 and 1.", "error")]
            assert recorder.errors(view) == [] and figures(recorder, view) == []
    level.value = 0.5
    assert_clean(recorder, "Reliability", reliability)


@pytest.mark.parametrize("order", [["glm", "xgb2"], ["xgb2", "glm"]])
def test_feature_choices_are_those_every_compared_model_reads(recorder, shown, order):
    # glm reads a, b and g; xgb2, trained after a selection, a and g only. The comparison refuses a
    # feature one of them does not read: the pages offer only the features both read, and each works.
    exp = experiment_with("regression", ["glm"])
    exp.data_api.apply_feature_select(["a", "g"])
    assert exp.model_train(model="xgb2").msg is None
    read = {name: exp.model_api.custom_model_dict[name].get_feature_names() for name in order}
    shared = [name for name in read[order[0]] if all(name in own for own in read.values())]
    assert shared == ["a", "g"]
    assert exp.model_compare(models=order) is None
    tabs, area = shown[-1].children
    offered = {"Overfit": shared, "Robustness": ["All Features"] + shared, "Resilience": ["None"] + shared}
    for name, options in offered.items():
        tabs.value = name
        page = recorder.items(area)[-1]
        (chooser,) = [w for w in find(page, widgets.Dropdown) if w.options[0] == options[0]]
        assert list(chooser.options) == options
        for option in options:
            chooser.value = option
            for view in page_areas(page):
                assert [n for n in recorder.notices(view) if n[1] == "error"] == [], (name, option)
                assert recorder.errors(view) == [], (name, option)
