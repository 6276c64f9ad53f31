"""The diagnostics dashboard over the real diagnose service of small trained models."""

import ipywidgets as widgets
import matplotlib.figure
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

import kelvra
from kelvra.dashboard import checkup_board, utils  # noqa: F401  (patched by the recorder)

from .conftest import find, walk


def small_frame(task):
    gen = np.random.default_rng(3)
    n = 300
    frame = pd.DataFrame({"a": gen.normal(size=n), "b": gen.uniform(size=n),
                          "g": gen.choice(["u", "v", "w"], size=n)})
    signal = 2 * frame["a"] - frame["b"] + (frame["g"] == "u") + gen.normal(scale=0.3, size=n)
    frame["y"] = (signal > signal.median()).astype(int) if task == "classification" else signal
    return frame


@pytest.mark.parametrize("task, estimator", [("regression", LinearRegression()),
                                             ("classification", LogisticRegression())])
def test_every_page_shows_a_figure_at_the_defaults(recorder, shown, task, estimator):
    exp = kelvra.Experiment()
    exp.data_loader(data=small_frame(task))
    exp.data_prepare(target="y", task_type=task, silent=True)
    exp.model_train(model=estimator, name="m")
    assert exp.model_diagnose() is None
    container = shown[-1]
    tabs = container.children[0]
    pages = {}
    for name in tabs.options:
        tabs.value = name
        pages[name] = recorder.items(container.children[1])[-1]
    for name, page in pages.items():
        areas = [w for w in walk(page) if isinstance(w, widgets.Output)]
        shown_items = [item for area in areas for item in recorder.items(area)]
        errors = [item for item in shown_items if isinstance(item, BaseException)]
        assert errors == [], (name, errors)
        notices = [n for area in areas for n in recorder.notices(area) if n[1] == "error"]
        assert notices == [], (name, notices)
        # A region search may find nothing on a small model: it says so instead.
        found_nothing = name in ("FrailZone", "Overfit") and any(
            n[1] == "info" for area in areas for n in recorder.notices(area))
        assert found_nothing or any(isinstance(item, matplotlib.figure.Figure) for item in shown_items), name
    # The regression reliability table draws as a figure too.
    if task == "regression":
        table_area = pages["Reliability"].children[3].children[2].children[0].children[1]
        assert any(isinstance(i, matplotlib.figure.Figure) for i in recorder.items(table_area))
    # A weak-spot search that finds nothing says so and leaves no stale table.
    threshold = find(pages["FrailZone"], widgets.BoundedFloatText)[0]
    threshold.value = 100
    figure_area, data_area = find(pages["FrailZone"], widgets.Output)[:2]
    assert recorder.notices(figure_area) == [("No weak regions detected.", "info")]
    assert recorder.items(data_area) == []
