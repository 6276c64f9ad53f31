"""In Chromium: pages whose study or data changed after they opened say so, once a tab, and a fairness
page whose last pair is deleted says so in words on every tab and in code.

The Voila notebook opens the pages, then changes what they were opened on
in a later cell (the favourable response of the fairness study) or on
another page (a new preparation): every tab pressed, every control changed,
shows one out-of-date notice under the card's tab bar and no number.
"""

import pytest

from .conftest import STEP_TIMEOUT

expect = pytest.importorskip("playwright.sync_api").expect

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-b")]

SETUP = """
import numpy as np, pandas as pd, kelvra
gen = np.random.default_rng(5)
n = 400
frame = pd.DataFrame({"age": gen.uniform(18, 70, n), "income": gen.normal(50, 10, n),
                      "sex": gen.choice(["F", "M"], n)})
signal = (frame["age"] - 40) / 10 + (frame["income"] - 50) / 10 + (frame["sex"] == "M") + gen.normal(size=n)
frame["y"] = (signal > 0).astype(int)
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_prepare(target="y", task_type="classification", silent=True)
_ = exp.model_train(model="glm")
_ = exp.model_fairness(model="glm", show="metrics", group_category=["sex"], reference_group=["F"],
                       protected_group=["M"])
"""


def _probe(name, call):
    return (f"import ipywidgets as _w\n_out = _w.Output()\n_out.add_class('kv-probe-{name}')\n"
            f"display(_out)\nwith _out:\n    {call}\n")


STUDY_CHANGED = "This page is out of date: its favourable class was changed by another call. Open it again."
PREPARATION_RESET = "This page is out of date: the preparation was reset. Open it again."


def _one_notice_under_the_tabs(card, text):
    """The card shows ``text`` once, as the page of its tab, and nothing else of a page."""
    notice = card.locator(".kv-notification", has_text=text)
    expect(notice).to_have_count(1, timeout=STEP_TIMEOUT)
    expect(card.locator(".kv-notification")).to_have_count(1)
    expect(card.locator(".inner-padding, table, .widget-output img")).to_have_count(0)


def test_a_fairness_page_refuses_every_tab_once_a_later_call_changed_its_study(open_page, screenshots):
    cells = [SETUP, _probe("fairness", 'exp.model_fairness(model="glm")'),
             '_ = exp.model_fairness(model="glm", show="metrics", favorable_class=0)\nprint("study changed")']
    page = open_page(cells, "text=study changed")
    card = page.locator(".kv-probe-fairness")
    card.get_by_text("Variable Impact:").wait_for()
    # The page shows the favourable response it opened on; the study now holds another one.
    favourable = card.locator(".kv-form", has_text="Favorable Response:").locator("select").first
    assert favourable.evaluate("s => s.options[s.selectedIndex].text") == "1"
    for label in ["Metrics", "Segmented", "Binning", "Thresholding", "Setting"]:
        card.locator(".widget-toggle-button", has_text=label).click()
        _one_notice_under_the_tabs(card, STUDY_CHANGED)
    page.screenshot(path=str(screenshots / "stale-fairness.png"), full_page=True)


def test_deleting_the_last_pair_on_the_page_leaves_words_on_every_tab(open_page, screenshots):
    cells = [SETUP, _probe("fairness", 'exp.model_fairness(model="glm")')]
    page = open_page(cells, ".kv-probe-fairness >> text=Variable Impact:")
    card = page.locator(".kv-probe-fairness")
    tabs = ["Metrics", "Segmented", "Thresholding"]
    # Each study stores the arguments the page sends, which it sends again once the pair is gone.
    for label in tabs + ["Setting"]:
        card.locator(".widget-toggle-button", has_text=label).click()
        card.locator(f".inner-padding").first.wait_for()
        if label != "Setting":
            card.locator("table").first.wait_for()
    card.get_by_role("button", name="DEL").click()
    card.get_by_text('Deleted group pair 0 of "sex"').wait_for()
    for label in tabs:
        card.locator(".widget-toggle-button", has_text=label).click()
        card.locator(".kv-notification", has_text="No group selected.").first.wait_for()
        assert card.get_by_text("Traceback").count() == 0 and card.get_by_text("Error").count() == 0, label
        page.screenshot(path=str(screenshots / f"no-pair-{label}.png"), full_page=True)


def test_a_card_says_once_under_its_tabs_that_it_is_out_of_date(open_page, screenshots):
    cells = [SETUP, _probe("diagnose", 'exp.model_diagnose(model="glm")'),
             _probe("explain", 'exp.model_explain(model="glm")'), _probe("prepare", "exp.data_prepare()")]
    page = open_page(cells, ".kv-probe-prepare >> text=UPDATE")
    diagnose, explain = page.locator(".kv-probe-diagnose"), page.locator(".kv-probe-explain")
    diagnose.locator(".widget-toggle-button", has_text="Resilience").click()
    diagnose.get_by_text("Immutable Feature:").wait_for()
    explain.locator(".widget-toggle-button", has_text="Local-Explainability").click()
    explain.get_by_text("LIME:").wait_for()
    # A new preparation (another seed) made on the preparation page puts both cards out of date.
    prepare = page.locator(".kv-probe-prepare")
    seed = prepare.locator(".kv-form input[type=number]").nth(0)
    seed.fill("7")
    seed.press("Tab")
    prepare.get_by_role("button", name="UPDATE").click()
    prepare.get_by_text("Update Data Preparation Done").wait_for(timeout=STEP_TIMEOUT)
    # The method chooser feeds four views of the tab, the sample index two.
    diagnose.locator("select:has(option:text-is('outer-sample'))").select_option("outer-sample")
    _one_notice_under_the_tabs(diagnose, PREPARATION_RESET)
    index = explain.locator("input[type=number]").first
    index.fill("3")
    index.press("Enter")
    _one_notice_under_the_tabs(explain, PREPARATION_RESET)
    page.screenshot(path=str(screenshots / "stale-cards.png"), full_page=True)
