"""In Chromium: the data pages opened over a prepared experiment with a model keep that work, and pages
opened before new data refuse their actions."""

import pytest

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-b")]

PREPARED_CELL = """
import numpy as np, pandas as pd
gen = np.random.default_rng(7)
frame = pd.DataFrame(gen.normal(size=(80, 3)), columns=["a", "b", "c"])
frame["y"] = frame["a"] - 2 * frame["b"] + gen.normal(scale=0.1, size=80)
import kelvra
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_summary(feature_exclude=["c"], silent=True)
_ = exp.data_prepare(target="y", task_type="regression", random_state=3, silent=True)
_ = exp.model_train(model="glm")
"""


def test_opening_the_pages_keeps_the_work_and_an_action_says_what_it_reset(open_page):
    page = open_page([PREPARED_CELL, "exp.data_summary()", "exp.data_prepare()"],
                     "text=Current Data Preparation Kept")
    # The exclusion made in code is shown; the preparation form holds the seed of the preparation.
    page.locator(".data-summary-tab tr.kv-flagged", has_text="c").first.wait_for()
    assert page.locator(".kv-form input[type=number]").nth(0).input_value() == "3"
    exclude_feature = page.locator("select").nth(2)
    exclude_feature.select_option("b")
    page.locator("button", has_text="OK").nth(1).click()
    page.get_by_text('Excluded attribute "b"').wait_for()
    page.get_by_text("which reset the preparation (target and split) and the 1 trained or registered "
                     "models").wait_for()


STALE = "This page is out of date: the data was reset. Open it again."


def test_pages_opened_before_new_data_refuse_every_action(open_page):
    from playwright.sync_api import expect

    cells = [PREPARED_CELL.replace('frame["y"] =', 'frame["sex"] = gen.choice(["F", "M"], size=80)\nframe["y"] ='),
             '_ = exp.model_fairness("glm", show="data_comparing", group_category=["sex"], '
             'reference_group=["F"], protected_group=["M"])',
             "exp.segmented_diagnose()", "exp.eda()", "exp.model_fairness()",
             '_ = exp.data_loader(data=frame.drop(columns="a"))\nprint("New data loaded")']
    page = open_page(cells, "text=New data loaded")
    # The cards by their tab bars, which stay when a refusal takes the place of a tab's page.
    segmented = page.locator(".kv-board", has=page.locator(".widget-toggle-button", has_text="Segmentation"))
    eda = page.locator(".kv-board", has_text="Univariate:")
    fairness = page.locator(".kv-board", has=page.locator(".widget-toggle-button", has_text="Binning"))
    pair_row = fairness.locator("td", has_text="sex")
    pair_row.first.wait_for()

    segmented.get_by_role("button", name="Confirm").click()
    expect(segmented.locator(".kv-notification", has_text=STALE)).to_have_count(1)
    expect(segmented.get_by_role("button", name="Confirm")).to_have_count(0)
    # The old column "a" is not drawn again: the view refuses.
    eda.locator("select").first.select_option("b")
    expect(eda.locator(".kv-notification", has_text=STALE)).to_have_count(1)
    fairness.get_by_role("button", name="DEL").click()
    expect(fairness.locator(".kv-notification", has_text=STALE)).to_have_count(1)
    assert page.get_by_text("This protected group does not exist.").count() == 0
    assert page.get_by_text("Traceback").count() == 0


# A wage-like table: a regression on "wage", pages open on "xgb2", then "xgb2" trained again in a cell.
RETRAIN_CELLS = [
    """
import numpy as np, pandas as pd
gen = np.random.default_rng(0)
n = 600
frame = pd.DataFrame({"age": gen.integers(18, 81, n), "year": gen.integers(2003, 2010, n),
                      "race": gen.choice(["1. White", "2. Black", "3. Asian"], n, p=[0.8, 0.12, 0.08]),
                      "jobclass": gen.choice(["1. Industrial", "2. Information"], n)})
frame["wage"] = 40 + 0.8 * frame["age"] + 9 * (frame["jobclass"] == "2. Information") + gen.normal(0, 30, n)
import kelvra
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_prepare(target="wage", task_type="regression", silent=True)
_ = exp.model_train(model=["glm", "xgb2"])
_ = exp.model_fairness(model="xgb2", show="metrics", metric="SMD", group_category=["race"],
                       reference_group=["1. White"], protected_group=["2. Black"])
""",
] + [f"import ipywidgets as _w\n_out = _w.Output()\n_out.add_class('kv-probe-{name}')\ndisplay(_out)\n"
     f"with _out:\n    {call}\n"
     for name, call in [("diagnose", 'exp.model_diagnose("xgb2")'), ("fairness", 'exp.model_fairness("xgb2")'),
                        ("train", "exp.model_train()")]] + [
    'print(exp.model_train(model="xgb2", params={"xgb2": {"n_estimators": 3}}).msg)',
]
RETRAINED = 'This page is out of date: the model "xgb2" was trained again. Open it again.'
DISCARDED = 'Training "xgb2" again discarded the 1 fairness group pair set for it and the results kept for it.'


def _pages_refuse_after_the_retrain(page):
    from playwright.sync_api import expect

    page.get_by_text(DISCARDED).wait_for()
    diagnose, fairness, train = (page.locator(f".kv-probe-{name}") for name in ("diagnose", "fairness", "train"))
    diagnose.locator("select:has(option:text-is('Training'))").first.select_option("Training")
    expect(diagnose.locator(".kv-notification", has_text=RETRAINED)).to_have_count(1)
    # ADD on the fairness page adds nothing to a pair list the training discarded.
    fairness.get_by_role("button", name="ADD").click()
    expect(fairness.locator(".kv-notification", has_text=RETRAINED)).to_have_count(1)
    assert fairness.get_by_text("Added group pair").count() == 0
    train.locator("select:has(option:text-is('xgb2'))").first.select_option("xgb2")
    train.get_by_role("button", name="Register").click()
    expect(train.locator(".kv-notification", has_text=RETRAINED)).to_have_count(1)
    assert page.get_by_text("Register xgb2 Done").count() == 0
    assert page.get_by_text("Traceback").count() == 0


def test_pages_on_a_model_trained_again_refuse_their_actions(open_page):
    page = open_page(RETRAIN_CELLS, "text=again discarded the 1 fairness group pair")
    _pages_refuse_after_the_retrain(page)


@pytest.mark.xdist_group("browser-lab")
def test_pages_on_a_model_trained_again_refuse_their_actions_in_jupyterlab(open_lab):
    page = open_lab(RETRAIN_CELLS, ".jp-RenderedText:has-text('again discarded the 1 fairness group pair')")
    _pages_refuse_after_the_retrain(page)
