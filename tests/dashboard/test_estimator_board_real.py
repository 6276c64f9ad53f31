"""The training and explanation pages over the real services, opened through the facade."""

import ipywidgets as widgets
import matplotlib.figure
import numpy as np
import pandas as pd
import pytest

import kelvra
from kelvra.dashboard import attribution_board, estimator_board, utils  # noqa: F401  (patched by the recorder)

from .conftest import find, walk


def small_frame(task, n=200):
    """Friedman-like numbers and, for classification, a categorical column and a 0/1 target."""
    gen = np.random.default_rng(0)
    x = gen.uniform(size=(n, 5))
    frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(5)])
    signal = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] \
        + gen.normal(scale=0.5, size=n)
    if task == "classification":
        frame["grade"] = gen.choice(["A", "B", "C"], size=n)
        signal = signal + 3 * (frame["grade"] == "A")
        signal = (signal > np.median(signal)).astype(int)
    frame["y"] = signal
    return frame


@pytest.mark.parametrize("task, metric", [("regression", "test_MSE"), ("classification", "test_AUC")])
def test_train_register_and_explain_through_the_pages(recorder, shown, task, metric):
    exp = kelvra.Experiment()
    exp.data_loader(data=small_frame(task))
    exp.data_prepare(target="y", task_type=task, silent=True)
    assert exp.model_train() is None
    card = shown[-1]
    panel_rows = card.children[0].children[0].children[1].children
    assert [row.children[0].description for row in panel_rows] == [
        kelvra.config.model_name_items[key] for key in exp.model_api.model_item]
    checks = {row.children[0].description: row.children[0] for row in panel_rows}
    checks["GLM"].value = checks["XGB2"].value = True
    (run_row,) = recorder.items(card.children[0].children[0].children[2])
    run_row.children[1].click()
    leaderboard_out, prog_out, cap_out = card.children[2].children
    assert recorder.notices(cap_out) == [("Model Training Done", "info")]
    table = recorder.items(leaderboard_out)[1].value
    assert "glm" in table and "xgb2" in table and metric in table
    assert set(exp.model_api.custom_model_dict) == {"glm", "xgb2"}

    reg_out, reg_cap_out = card.children[5].children[1], card.children[5].children[3]
    (box,) = recorder.items(reg_out)
    box.children[0].value = "xgb2"
    box.children[1].click()
    assert recorder.notices(reg_cap_out) == [("Register xgb2 Done", "info")]
    assert "xgb2" in exp.model_api.registered_pipeline

    assert exp.model_explain(model="xgb2") is None
    container = shown[-1]
    toggle, _, inter_out = container.children
    pages = {}
    for name in toggle.options:
        toggle.value = name
        (pages[name],) = recorder.items(inter_out)
    for name, page in pages.items():
        areas = [w for w in walk(page) if isinstance(w, widgets.Output)]
        for area in areas:
            items = recorder.items(area)
            assert not any(isinstance(item, BaseException) for item in items), (name, items)
            assert sum(isinstance(item, matplotlib.figure.Figure) for item in items) == 1, (name, items)
    assert len([w for w in walk(pages["Global-Explainability"]) if isinstance(w, widgets.Output)]) == 5
    assert find(pages["Global-Explainability"], widgets.Dropdown)[0].options[0] in exp.dataset.feature_names


def test_facade_without_arguments(shown, monkeypatch):
    exp = kelvra.Experiment()
    exp.data_loader(data=small_frame("regression", n=80))
    exp.data_prepare(target="y", silent=True)
    assert exp.model_explain().msg == 'Need to run "model_train" or "register" first.'
    assert exp.model_train(model="xgb2").msg is None
    assert exp.model_explain() is None and isinstance(shown[-1].children[0], widgets.ToggleButtons)
    # Outside a notebook the calls stay ordinary.
    monkeypatch.setattr(utils, "is_jupyter_notebook", lambda: False)
    assert exp.model_train().msg == "model should be a model name, a list of names or an estimator."
    assert exp.model_explain(model="xgb2").msg is not None
    assert len(shown) == 1


def run_glm_on_the_page(exp, recorder, shown):
    """Open the training page, tick GLM and press RUN; the page's card."""
    assert exp.model_train() is None
    card = shown[-1]
    checks = {row.children[0].description: row.children[0]
              for row in card.children[0].children[0].children[1].children}
    checks["GLM"].value = True
    (run_row,) = recorder.items(card.children[0].children[0].children[2])
    run_row.children[1].click()
    return card


def test_the_page_names_the_test_categories_unseen_in_training(recorder, shown):
    gen = np.random.default_rng(5)
    n = 200
    frame = pd.DataFrame({"region": gen.choice(["north", "south", "east"], size=n), "age": gen.uniform(size=n)})
    frame.loc[[3, 8], "region"] = "island"  # two test rows only
    frame["wage"] = frame["region"].map({"north": 0.0, "south": 3.0, "east": -2.0}).fillna(0.0) + frame["age"]
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    rows = np.arange(n)
    exp.data_prepare(target="wage", task_type="regression", train_idx=rows[rows % 5 != 3],
                     test_idx=rows[rows % 5 == 3], silent=True)
    card = run_glm_on_the_page(exp, recorder, shown)
    assert recorder.notices(card.children[2].children[2]) == [
        ("Model Training Done", "info"),
        ("glm: Categories of the test rows unseen in training, predicted as the reference level: "
         "region (island).", "info")]


def test_the_pages_say_that_the_test_rows_all_weigh_nothing(recorder, shown):
    # Every test row weighs 0: every test score on the leaderboards is NaN, which model_train and register
    # say; the page's RUN and Register say it too, not a bare "Done" beside a board of NaN.
    gen = np.random.default_rng(2)
    n = 100
    rows = np.arange(n)
    frame = pd.DataFrame({"a": gen.normal(size=n), "b": gen.normal(size=n)})
    frame["y"] = frame["a"] - frame["b"] + gen.normal(scale=0.1, size=n)
    frame["w"] = np.where(rows % 5 == 3, 0.0, 1.0)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", sample_weight="w", train_idx=rows[rows % 5 != 3],
                     test_idx=rows[rows % 5 == 3], silent=True)
    note = "The test rows all weigh 0: every test score is undefined (NaN)."
    card = run_glm_on_the_page(exp, recorder, shown)
    assert recorder.notices(card.children[2].children[2]) == [("Model Training Done", "info"), (note, "info")]
    assert np.isnan(exp.model_api.get_leaderboard()["test_MSE"].to_numpy()).all()

    reg_out, reg_cap_out = card.children[5].children[1], card.children[5].children[3]
    (box,) = recorder.items(reg_out)
    box.children[0].value = "glm"
    box.children[1].click()
    assert recorder.notices(reg_cap_out) == [("Register glm Done", "info"), (note, "info")]
    assert "glm" in exp.model_api.registered_pipeline
    # The note the calls give.
    other = kelvra.Experiment()
    other.data_loader(data=frame)
    other.data_prepare(target="y", task_type="regression", sample_weight="w", train_idx=rows[rows % 5 != 3],
                       test_idx=rows[rows % 5 == 3], silent=True)
    assert other.model_train(model="glm").msg == note and other.register("glm").msg == note
