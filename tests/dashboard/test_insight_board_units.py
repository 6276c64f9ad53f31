"""The interpretation pages read in the data's units: categories by label, splits in years, log-odds named."""

import ipywidgets as widgets
import matplotlib.pyplot as plt
import pytest

import kelvra

from .conftest import find
from .test_insight_board_real import figures, pages_of


@pytest.fixture
def shown(shown):
    yield shown
    plt.close("all")


def experiment(frame, target, task):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame.drop(columns=[{"target": "label", "label": "target"}[target]]))
    exp.data_prepare(target=target, task_type=task, random_state=0, silent=True)
    return exp


def last_figure(area, recorder):
    drawn = figures(recorder.items(area))
    assert len(drawn) == 1 and recorder.notices(area) == []
    return drawn[0]


def test_tree_page_splits_by_label_once_the_box_is_ticked(units_frame, recorder, shown):
    exp = experiment(units_frame, "target", "regression")
    assert exp.model_train(model="tree", params={"tree": {"max_depth": 2}}).exception is None
    assert exp.model_interpret("tree") is None
    page = pages_of(shown[-1], recorder)["Global-Interpretability"]
    area = find(page, widgets.Output)[0]

    def root_split():
        texts = [t.get_text() for t in last_figure(area, recorder).axes[0].texts if t.get_text().startswith("#0")]
        return texts[0].splitlines()[1]

    assert root_split() == "education <= 1.5"
    find(page, widgets.Checkbox, description="Original Scale")[0].value = True
    assert root_split() == "education in {Bachelors, Doctorate}"


def test_glm_page_names_levels_and_the_classifier_local_page_names_log_odds(units_frame, recorder, shown):
    exp = experiment(units_frame, "label", "classification")
    assert exp.model_train(model="glm").msg is None
    assert exp.model_interpret("glm") is None
    pages = pages_of(shown[-1], recorder)
    page = pages["Global-Interpretability"]
    find(page, widgets.Dropdown, description="Feature:")[0].value = "education"
    coef = last_figure(find(page, widgets.Output)[1], recorder)
    assert [t.get_text() for t in coef.axes[0].get_yticklabels()] == \
        ["education_Bachelors", "education_Doctorate", "education_HS-grad", "education_Masters"]

    local = pages["Local-Interpretability"]
    title = last_figure(find(local, widgets.Output)[0], recorder).axes[0].get_title()
    assert title.startswith("Predicted log-odds: ") and "(probability " in title
