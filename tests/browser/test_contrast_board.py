"""The model comparison dashboard in Chromium: GLM against XGB2 on every tab."""

from types import SimpleNamespace
from urllib.parse import urlparse

import pytest

from .conftest import figure_sources, wait_for_new_figures

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-a")]

# The categorical feature's name is markup: the dropdowns must show it as text.
CAT = "<b>g</b>"

SETUP_CELL = """
import numpy as np, pandas as pd, kelvra
gen = np.random.default_rng(5)
n = 300
frame = pd.DataFrame({"a": gen.normal(size=n), "b": gen.uniform(size=n),
                      "<b>g</b>": gen.choice(["u", "v", "w"], size=n)})
signal = 2 * frame["a"] - frame["b"] + (frame["<b>g</b>"] == "u") + gen.normal(scale=0.3, size=n)
frame["y"] = (signal > signal.median()).astype(int) if TASK == "classification" else signal
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_prepare(target="y", task_type=TASK, silent=True)
_ = exp.model_train(model="glm")
_ = exp.model_train(model="xgb2")
"""

SCOPE = ".inner-padding .widget-output"


# Voila's page template itself links Font Awesome and MathJax from public CDNs;
# nothing else may be asked for beyond the loopback, and nothing at all once
# the page is up.
VOILA_TEMPLATE_ASSETS = ("/npm/@fortawesome/fontawesome-free@", "/ajax/libs/mathjax/")


@pytest.fixture
def offline(browser, monkeypatch):
    """Every page opened by the test: requests beyond the loopback refused and noted, dialogs noted.

    Set ``page_up`` once the page has shown; ``check()`` then fails on any
    refused request but Voila's own template assets while loading, and on any dialog.
    """
    state = SimpleNamespace(page_up=False, loading=[], loaded=[], dialogs=[])
    new_context = browser.new_context

    def guard(route):
        if urlparse(route.request.url).hostname in ("127.0.0.1", "localhost"):
            route.continue_()
        else:
            (state.loaded if state.page_up else state.loading).append(route.request.url)
            route.abort()

    def note_dialog(dialog):
        state.dialogs.append(dialog.message)
        dialog.dismiss()

    def guarded_context(**options):
        context = new_context(**options)
        context.route("**/*", guard)
        context.on("page", lambda page: page.on("dialog", note_dialog))
        return context

    def check():
        ours = [url for url in state.loading if not any(asset in url for asset in VOILA_TEMPLATE_ASSETS)]
        assert (ours, state.loaded, state.dialogs) == ([], [], [])

    state.check = check
    monkeypatch.setattr(browser, "new_context", guarded_context)
    return state


def wait_figures(page, count):
    """The figures of the shown page, once there are ``count`` of them."""
    page.wait_for_function("([scope, count]) => document.querySelectorAll(scope + ' img').length === count",
                           arg=[SCOPE, count])
    return figure_sources(page, SCOPE)


def new_figures(page, before, every=False):
    return wait_for_new_figures(page, before, scope=SCOPE, every=every)


def tab(page, name, marker):
    """Choose a tab and wait until its page (known by the text ``marker``) is the one shown."""
    page.get_by_role("button", name=name, exact=True).click()
    page.locator(".inner-padding").get_by_text(marker, exact=True).wait_for()


def assert_labels_on_one_line(page):
    """No form label wraps: each label's text is one line high."""
    heights = page.evaluate("""() => [...document.querySelectorAll('.inner-padding .kv-form-label')].map(label => {
        const text = document.createRange();
        text.selectNodeContents(label.querySelector('.widget-html-content') || label);
        return [label.innerText, text.getClientRects().length];
    })""")
    assert heights and all(lines == 1 for _, lines in heights), heights


def column_select(page, column, row=0):
    return page.locator(".inner-padding .kv-form-col").nth(column).locator("select").nth(row)


def test_regression_comparison_on_every_tab(open_page, offline, screenshots):
    page = open_page(["TASK = 'regression'\n" + SETUP_CELL, "exp.model_compare()"],
                     ".inner-padding .widget-output img")
    offline.page_up = True
    # 1. The card opens on "Accuracy": MSE and MAE side by side.
    assert page.locator(".widget-toggle-button.mod-active").inner_text() == "Accuracy"
    wait_figures(page, 2)
    page.screenshot(path=str(screenshots / "compare_accuracy.png"), full_page=True)

    # 2. Overfit: another feature, then the original scale; each time the one image changes.
    tab(page, "Overfit", "Original Scale")
    first = wait_figures(page, 1)
    feature = column_select(page, 1)
    assert feature.locator("option").all_inner_texts() == ["a", "b", CAT]
    feature.select_option("b")
    second = new_figures(page, first)
    page.get_by_text("Original Scale").click()
    new_figures(page, second)

    # 3. Reliability: 0.8 and Enter redraws coverage and bandwidth.
    tab(page, "Reliability", "Expected Coverage (1-alpha):")
    before = wait_figures(page, 2)
    level = page.locator(".inner-padding input[type=number]").first
    level.fill("0.8")
    level.press("Enter")
    # Coverage is redrawn first, bandwidth after it: wait for both.
    after = new_figures(page, before, every=True)
    assert after[0] != before[0] and after[1] != before[1]

    # 4. Robustness: a categorical feature greys the noise scale out; "All Features" enables it again.
    tab(page, "Robustness", "Perturb:")
    wait_figures(page, 2)
    scale = column_select(page, 3)
    column_select(page, 1).select_option(CAT)
    page.wait_for_function("s => s.disabled", arg=scale.element_handle())
    column_select(page, 1).select_option("All Features")
    page.wait_for_function("s => !s.disabled", arg=scale.element_handle())
    # The scale is enabled once both views of "All Features" are drawn: "a" redraws those.
    # (Compared with the first figures instead, the category's could pass for the redraw.)
    all_features = figure_sources(page, SCOPE)
    column_select(page, 1).select_option("a")
    new_figures(page, all_features)
    assert_labels_on_one_line(page)
    page.screenshot(path=str(screenshots / "compare_robustness.png"), full_page=True)

    # 5. Resilience: "worst-cluster" switches the ratio to cluster counts and redraws the distances.
    tab(page, "Resilience", "Immutable Feature:")
    before = wait_figures(page, 2)
    column_select(page, 1).select_option("worst-cluster")
    page.get_by_text("Worst Clusers:").wait_for()
    ratio = column_select(page, 5)
    page.wait_for_function("s => s.options.length === 9 && s.selectedOptions[0].text === '8'",
                           arg=ratio.element_handle())
    assert ratio.locator("option").all_inner_texts() == [str(k) for k in range(9, 0, -1)]
    assert column_select(page, 3).is_disabled()
    assert new_figures(page, before)[1] != before[1]
    assert_labels_on_one_line(page)
    page.screenshot(path=str(screenshots / "compare_resilience.png"), full_page=True)

    # 6. Back on Robustness the earlier choice is still there.
    tab(page, "Robustness", "Perturb:")
    assert column_select(page, 1).locator("option:checked").inner_text() == "a"
    assert page.locator(".kv-error, [data-mime-type='application/vnd.jupyter.stderr']").count() == 0
    assert page.locator(".inner-padding b").count() == 0
    offline.check()


def test_classification_accuracy_and_calibration(open_page, offline, screenshots):
    page = open_page(["TASK = 'classification'\n" + SETUP_CELL, "exp.model_compare()"],
                     ".inner-padding .widget-output img")
    offline.page_up = True
    wait_figures(page, 2)
    tab(page, "Reliability", "Bins:")
    before = wait_figures(page, 2)
    bins = page.locator(".inner-padding input[type=number]").first
    bins.fill("25")
    bins.press("Enter")
    after = new_figures(page, before)
    assert after[0] != before[0]
    # The bandwidth view does not follow the bins.
    assert after[1] == before[1]
    page.screenshot(path=str(screenshots / "compare_calibration.png"), full_page=True)
    offline.check()
