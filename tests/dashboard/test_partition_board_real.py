"""The segmented diagnostics dashboard over the real segmented service of small trained models."""

import ipywidgets as widgets
import matplotlib.figure
import numpy as np
import pandas as pd
import pytest
from pandas.io.formats.style import Styler
from sklearn.linear_model import LinearRegression, LogisticRegression

import kelvra
from kelvra import experiment
from kelvra.dashboard import partition_board, utils  # noqa: F401  (patched by the recorder)
from kelvra.diagnoser import accuracy
from kelvra.utils import figures as shown_figures
from kelvra.utils import kernel
from kelvra.workflow import partition_checkup_service as pcs

from .conftest import find, walk

XSS_NAME, XSS_VALUE = "<b>f</b>", "<img src=x onerror=alert(1)>"


@pytest.fixture
def shown(monkeypatch, recorder):
    pages = []
    monkeypatch.setattr(utils, "is_jupyter_notebook", lambda: True)
    monkeypatch.setattr(experiment, "_show", pages.append)
    # As a notebook does: a figure shown while drawing lands in the current area.
    monkeypatch.setattr(pcs, "display", recorder.display)
    monkeypatch.setattr(accuracy, "display", recorder.display)
    monkeypatch.setattr(shown_figures, "in_jupyter_kernel", lambda: True)
    monkeypatch.setattr(shown_figures, "_display", recorder.display)
    monkeypatch.setattr(kernel, "in_jupyter_kernel", lambda: True)  # the segment table shown as a notebook shows it
    return pages


@pytest.fixture
def segment_rows(monkeypatch):
    """The rows of every segment the service diagnoses, in request order."""
    seen = []
    inner = pcs.SegmentedDiagnoseAPI._get_segment_data_idx

    def record(self, segment_id):
        rows = inner(self, segment_id)
        seen.append(rows.tolist())
        return rows

    monkeypatch.setattr(pcs.SegmentedDiagnoseAPI, "_get_segment_data_idx", record)
    return seen


def trained(task, category="g", value="u"):
    gen = np.random.default_rng(3)
    n = 300
    frame = pd.DataFrame({"a": gen.normal(size=n), "b": gen.uniform(size=n),
                          category: gen.choice([value, "v", "w"], size=n)})
    signal = 2 * frame["a"] - frame["b"] + (frame[category] == value) + gen.normal(scale=0.3, size=n)
    frame["y"] = (signal > signal.median()).astype(int) if task == "classification" else signal
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type=task, silent=True)
    estimator = LogisticRegression() if task == "classification" else LinearRegression()
    exp.model_train(model=estimator, name="m")
    return exp


def current_page(recorder, card):
    return recorder.items(card.children[1])[-1]


def areas(page):
    return [w for w in walk(page) if isinstance(w, widgets.Output)]


def assert_clean(recorder, page):
    for area in areas(page):
        assert recorder.errors(area) == []
        assert [n for n in recorder.notices(area) if n[1] == "error"] == []


def figures(recorder, area):
    return [item for item in recorder.items(area) if isinstance(item, matplotlib.figure.Figure)]


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_every_page_over_a_trained_model(recorder, shown, task):
    exp = trained(task)
    assert exp.segmented_diagnose() is None
    card = shown[-1]
    tabs = card.children[0]
    page = current_page(recorder, card)
    table_out, text_out = page.children[2], page.children[5]
    styler = recorder.items(table_out)[0]
    assert isinstance(styler, Styler) and len(styler.data) == 10
    # Five bins of "a" and of "b" and the three levels of "g": the table shows ten, the chooser offers all
    # thirteen, and the page says so.
    assert find(page, widgets.Dropdown)[2].options == tuple(range(13))
    assert recorder.notices(table_out) == [("The table shows the first 10 of the 13 segments; every Segment ID "
                                            "from 0 to 12 can be chosen below.", "info")]
    assert recorder.notices(text_out)[0][0].startswith("Setting done. Diagnose segment is ")

    method, feature, segment_id = find(page, widgets.Dropdown)
    (bins,) = find(page, widgets.IntText)
    (confirm,) = find(page, widgets.Button)
    feature.value = "g"
    assert bins.disabled and segment_id.options == (0, 1, 2)
    (styler,) = recorder.items(table_out)
    row = styler.data.loc[1]
    segment_id.value = 1
    confirm.click()
    assert recorder.notices(text_out) == [(f"Setting done. Diagnose segment is g: {row['Segment']}", "info")]
    feature.value = "a"
    method.value = "auto"
    assert bins.disabled
    method.value = "uniform"
    feature.value = "g"

    for label in ["Accuracy", "Residual", "Frailzone", "Distribution"]:
        tabs.value = label
        page = current_page(recorder, card)
        assert "Diagnose Segment ID : 1" in page.children[0].value
        assert_clean(recorder, page)
    tabs.value = "Accuracy"
    (table_output,) = areas(current_page(recorder, card))
    # The segment's accuracy table, and the message naming the segment diagnosed.
    table, note = recorder.items(table_output)
    assert recorder.notices(table_output)[0][0].startswith('Segment 1: "g" ')

    tabs.value = "Residual"
    page = current_page(recorder, card)
    (area,) = areas(page)
    first = figures(recorder, area)
    assert len(first) == 1
    find(page, widgets.Dropdown, options=("train", "test"))[0].value = "test"
    assert len(figures(recorder, area)) == 1 and figures(recorder, area)[0] is not first[0]
    assert_clean(recorder, page)

    tabs.value = "Frailzone"
    page = current_page(recorder, card)
    left, table_display = areas(page)
    (threshold,) = find(page, widgets.BoundedFloatText)
    find(page, widgets.Dropdown, value="None")[0].value = "b"
    assert len(figures(recorder, left)) == 1 and len(recorder.items(table_display)) == 1
    threshold.value = 100
    if task == "regression":  # no region is a hundred times worse than the whole segment
        ((text, kind),) = recorder.notices(left)
        assert kind == "info" and text.startswith('Segment 1: "g" ') and text.endswith(" No weak regions detected.")
        assert recorder.items(table_display) == []
    else:
        assert len(figures(recorder, left)) == 1 and len(recorder.items(table_display)) == 1
    assert_clean(recorder, page)

    tabs.value = "Distribution"
    page = current_page(recorder, card)
    (area,) = areas(page)
    assert len(figures(recorder, area)) == 1
    target, metric = find(page, widgets.Dropdown)[:2]
    target.value = "a"
    metric.value = "KS"
    assert len(figures(recorder, area)) == 1
    assert_clean(recorder, page)

    # A bin count the service refuses is reported on the segmentation page, no traceback.
    tabs.value = "Segmentation"
    feature.value = "a"
    bins.value = 0
    assert recorder.notices(table_out) == [("segment_bins should be an integer from 1 to 1000.", "error")]
    assert confirm.disabled and recorder.errors(table_out) == []


def test_the_weak_spot_page_diagnoses_the_chosen_segment_for_every_metric(recorder, shown, segment_rows):
    exp = trained("regression")
    exp.segmented_diagnose()
    card = shown[-1]
    page = current_page(recorder, card)
    method, feature, segment_id = find(page, widgets.Dropdown)
    segment_id.value = 2
    find(page, widgets.Button)[0].click()
    segment_rows.clear()
    card.children[0].value = "Frailzone"
    frail = current_page(recorder, card)
    metric = find(frail, widgets.Dropdown, options=("MSE", "MAE", "R2"))[0]
    for name in ["MAE", "R2", "MSE"]:
        metric.value = name
    card.children[0].value = "Accuracy"
    assert len(segment_rows) == 5
    accuracy_rows = segment_rows[-1]
    assert all(rows == accuracy_rows for rows in segment_rows)


def test_user_text_is_shown_as_text(recorder, shown):
    exp = trained("regression", category=XSS_NAME, value=XSS_VALUE)
    exp.segmented_diagnose()
    card = shown[-1]
    page = current_page(recorder, card)
    feature = find(page, widgets.Dropdown)[1]
    feature.value = XSS_NAME
    (styler,) = recorder.items(page.children[2])
    segment = styler.data.loc[1, "Segment"]
    find(page, widgets.Dropdown)[2].value = 1
    find(page, widgets.Button)[0].click()
    (notice,) = recorder.items(page.children[5])
    assert "<b>f" not in notice.value
    assert recorder.notices(page.children[5]) == [(f"Setting done. Diagnose segment is {XSS_NAME}: {segment}", "info")]
    assert "<b>f" not in styler.to_html() and "&lt;b&gt;f&lt;/b&gt;" in styler.to_html()


def test_the_facade_opens_the_card_only_without_arguments(recorder, shown):
    exp = kelvra.Experiment()
    res = exp.segmented_diagnose()
    assert res.msg == 'Need to run "data_loader" first.' or "data_prepare" in res.msg
    exp = trained("regression")
    assert exp.segmented_diagnose(model="m", show="segment_table").data is not None and shown == []
    assert exp.segmented_diagnose(model="nope").msg.startswith("Unsupported value of model")
    assert "rank_metric" in exp.segmented_diagnose(model="m", show="segment_table", rank_metric="ACC").msg
    assert exp.segmented_diagnose(model="m") is None and len(shown) == 1


@pytest.mark.parametrize("excluded", [["Segment"], ["Segment", "x1", "Minority", "Majority", "Age >= 62", "Age < 62"]])
def test_the_pages_open_clean_when_the_first_column_is_excluded(recorder, shown, excluded):
    # "SolasSimu1" starts with its "Segment" column, which users exclude (with
    # the group columns, say): every page must start on a feature the model uses.
    exp = kelvra.Experiment()
    exp.data_loader(data="SolasSimu1")
    exp.data_summary(feature_exclude=excluded, silent=True)
    exp.data_prepare(target="Label", task_type="classification", silent=True)
    exp.model_train(model=LogisticRegression(), name="m")
    assert exp.segmented_diagnose() is None
    card = shown[-1]
    page = current_page(recorder, card)
    feature = find(page, widgets.Dropdown)[1]
    assert not set(excluded) & set(feature.options)
    assert recorder.notices(page.children[5])[0][0].startswith("Setting done. Diagnose segment is ")
    for label in ["Accuracy", "Residual", "Frailzone", "Distribution"]:
        card.children[0].value = label
        page = current_page(recorder, card)
        assert all(not set(excluded) & set(box.options) for box in find(page, widgets.Dropdown))
        assert_clean(recorder, page)
    card.children[0].value = "Residual"
    (area,) = areas(current_page(recorder, card))
    assert len(figures(recorder, area)) == 1


def test_residual_and_weak_spot_figures_draw_without_library_warnings(recorder, shown):
    # Whole-year ages (many rows share one) and a segment cut on the category, so that
    # inside it the category has a single value.
    import warnings

    gen = np.random.default_rng(5)
    n = 600
    frame = pd.DataFrame({"age": gen.integers(18, 80, n), "b": gen.normal(size=n),
                          "g": gen.choice(["u", "v"], size=n)})
    signal = 0.05 * frame["age"] + frame["b"] + (frame["g"] == "u") + gen.normal(scale=0.5, size=n)
    frame["y"] = (signal > signal.median()).astype(int)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="classification", silent=True)
    exp.model_train(model=LogisticRegression(), name="m")
    exp.segmented_diagnose()
    card = shown[-1]
    page = current_page(recorder, card)
    method, feature, segment_id = find(page, widgets.Dropdown)
    feature.value = "g"
    find(page, widgets.Button)[0].click()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        card.children[0].value = "Residual"
        page = current_page(recorder, card)
        (area,) = areas(page)
        for dataset in ("test", "train"):
            find(page, widgets.Dropdown, options=("train", "test"))[0].value = dataset
            (figure,) = figures(recorder, area)
            # Both classes' points and both trend lines are drawn.
            assert len(figure.axes[0].lines) >= 2
        card.children[0].value = "Frailzone"
        page = current_page(recorder, card)
        left, _ = areas(page)
        first, second = find(page, widgets.Dropdown)[0], find(page, widgets.Dropdown, value="None")[0]
        # Every region counts as weak: each choice draws its figure.
        find(page, widgets.BoundedFloatText)[0].value = 1
        for pair in (("age", "g"), ("g", "age")):
            first.value, second.value = pair
            (figure,) = figures(recorder, left)
            for axes in figure.axes:
                assert axes.get_xlim()[0] < axes.get_xlim()[1] and axes.get_ylim()[0] != axes.get_ylim()[1]
        assert_clean(recorder, page)
    assert [str(w.message) for w in caught if issubclass(w.category, (RuntimeWarning, UserWarning))] == []
