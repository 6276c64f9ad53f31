"""The interpretation dashboard over the real interpretation service of small trained models."""

import warnings

import ipywidgets as widgets
import matplotlib.figure
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LinearRegression

import kelvra
from kelvra.dashboard import insight_board, utils  # noqa: F401  (patched by the recorder)
from kelvra.models import GLMRegressor
from kelvra.utils._html import RichText

from .conftest import find, walk

FAST = {
    "glm": None,
    "gam": None,
    "tree": {"max_depth": 3},
    "figs": {"max_depth": 2, "max_iter": 10},
    "xgb1": {"n_estimators": 20},
    "xgb2": {"n_estimators": 20},
    "ebm": {"interactions": 2, "outer_bags": 1, "max_rounds": 100},
    "reludnn": {"hidden_layer_sizes": [8, 8], "max_epochs": 150},
}


@pytest.fixture
def shown(shown):
    yield shown
    plt.close("all")


@pytest.fixture(scope="module")
def trained_experiment():
    gen = np.random.default_rng(3)
    n = 200
    frame = pd.DataFrame({"a": gen.normal(size=n), "b": gen.uniform(size=n), "c": gen.normal(size=n),
                          "g": gen.choice(["u", "v", "w"], size=n)})
    frame["y"] = (2 * frame["a"] - frame["b"] + frame["a"] * frame["c"] + (frame["g"] == "u")
                  + gen.normal(scale=0.3, size=n))
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    with warnings.catch_warnings():
        # A network trained for a few epochs has not converged, on purpose.
        warnings.simplefilter("ignore", ConvergenceWarning)
        for key, params in FAST.items():
            assert exp.model_train(model=key, params=None if params is None else {key: params}).exception is None, key
    plt.close("all")
    return exp


def pages_of(card, recorder):
    toggle, _, shown_area = card.children
    pages = {}
    for label in toggle.options:
        toggle.value = label
        pages[label] = recorder.items(shown_area)[-1]
    toggle.value = toggle.options[0]
    return pages


def area_items(page, recorder):
    return {area: recorder.items(area) for area in walk(page) if isinstance(area, widgets.Output)}


def figures(items):
    return [item for item in items if isinstance(item, matplotlib.figure.Figure)]


@pytest.mark.parametrize("key", list(FAST))
def test_every_view_shows_one_figure(trained_experiment, recorder, shown, key):
    assert trained_experiment.model_interpret(key) is None
    card = shown[-1]
    pages = pages_of(card, recorder)
    assert ("LLM-Summary" in pages) is (key == "reludnn")
    for label, page in pages.items():
        for area, items in area_items(page, recorder).items():
            assert not any(isinstance(item, BaseException) for item in items), (label, items)
            # XGB1 on this regression says that its "iv" bars are effect variances, not information values.
            expected = [] if key != "xgb1" or label != "Global-Interpretability" else [
                (notice, "info") for notice, _ in recorder.notices(area) if notice.startswith(
                    "A target that is not binary has no information value")]
            assert recorder.notices(area) == expected, (label, recorder.notices(area))
            if area is card.children[2]:
                continue
            if label == "LLM-Summary" and not figures(items):
                assert [type(item) for item in items] == [RichText]
                assert "kv-wide-table" in items[0]._repr_html_()
                continue
            # An empty area is the view that a model does not have (gam's right column).
            assert len(figures(items)) in ((0, 1) if key == "gam" else (1,)), (label, items)


def test_interactions_redraw_with_the_service(trained_experiment, recorder, shown):
    exp = trained_experiment
    # The training service's GLM is typed after the dataset: every group the
    # chooser offers, the category feature "g" included, draws its coefficients.
    exp.model_interpret("glm")
    glm_global = pages_of(shown[-1], recorder)["Global-Interpretability"]
    selector = find(glm_global, widgets.Dropdown, description="Feature:")[0]
    assert list(selector.options) == ["Numeric", "g"]
    coef_area = find(glm_global, widgets.Output)[1]
    for group in ("g", "Numeric"):
        selector.value = group
        assert recorder.notices(coef_area) == [] and len(figures(recorder.items(coef_area))) == 1

    # A GLM typed after the dataset has one coefficient group per category feature.
    dataset = exp.dataset
    if "glm_typed" not in exp.model_api.custom_model_dict:
        exp.model_train(model=GLMRegressor(feature_names=dataset.feature_names,
                                           feature_types=dataset.feature_types), name="glm_typed")
    exp.model_interpret("glm_typed")
    glm_global = pages_of(shown[-1], recorder)["Global-Interpretability"]
    selector = find(glm_global, widgets.Dropdown, description="Feature:")[0]
    coef_area = find(glm_global, widgets.Output)[1]
    before = figures(recorder.items(coef_area))
    selector.value = "g"
    after = figures(recorder.items(coef_area))
    assert len(after) == 1 and after != before and recorder.notices(coef_area) == []

    exp.model_interpret("xgb2")
    pages = pages_of(shown[-1], recorder)
    effect = find(pages["Global-Interpretability"], widgets.Dropdown, description="Interaction effect:")[0]
    effect.value = effect.options[-1]
    sliced = find(pages["Global-Interpretability"], widgets.Checkbox, description="")[0]
    sliced.value = True
    local = pages["Local-Interpretability"]
    find(local, widgets.BoundedIntText)[0].value = 3
    for page in pages.values():
        for area, items in area_items(page, recorder).items():
            assert recorder.notices(area) == [] and not any(isinstance(i, BaseException) for i in items)
    # An index past the training rows is reported in both columns; the page stays usable.
    index = find(local, widgets.BoundedIntText)[0]
    index.value = 10000
    local_areas = [a for a in walk(local) if isinstance(a, widgets.Output)]
    assert [recorder.notices(a)[0][1] for a in local_areas] == ["error", "error"]
    index.value = 4
    assert all(len(figures(recorder.items(a))) == 1 for a in local_areas)


def test_facade_picks_the_first_model_and_refuses_outside_models(recorder, shown):
    gen = np.random.default_rng(0)
    frame = pd.DataFrame({"a": gen.normal(size=80), "b": gen.normal(size=80)})
    frame["y"] = frame["a"] - frame["b"]
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    assert exp.model_interpret().msg == 'Need to run "model_train" or "register" first.'
    exp.model_train(model=LinearRegression(), name="lin")
    res = exp.model_interpret()
    refused = ('Interpretation serves the built-in interpretable models ({}); "lin" is not one of them: '
               "model_explain explains any model.")
    assert res.msg == refused.format("glm, gam, tree, figs, xgb1, xgb2, ebm, reludnn") and shown == []
    assert exp.model_interpret("lin", show="global_fi").msg == res.msg
    exp.model_train(model="glm")
    assert exp.model_interpret() is None and "fix-img" in shown[-1]._dom_classes
    assert exp.model_interpret("glm", show="global_fi").msg is None and len(shown) == 1
    assert exp.model_interpret("lin").msg == res.msg
