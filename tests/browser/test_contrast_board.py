"""The model comparison dashboard in Chromium: GLM against XGB2 on every tab."""

from urllib.parse import urlparse

import pytest

try:
    from .conftest import PAGE_TIMEOUT, STEP_TIMEOUT, _write_notebook
except ImportError:  # the browser harness is not in this checkout
    pytest.skip("no browser harness", allow_module_level=True)

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser")]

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

IMAGES = "[...document.querySelectorAll('.inner-padding .widget-output img')].map(i => i.src)"


# Voila's page template itself links Font Awesome and MathJax from public CDNs;
# nothing else may be asked for beyond the loopback, and nothing at all once
# the page is up.
VOILA_TEMPLATE_ASSETS = ("/npm/@fortawesome/fontawesome-free@", "/ajax/libs/mathjax/")


@pytest.fixture
def open_offline(notebook_server, browser, screenshots, request):
    """Open ``cells`` as a Voila page with every request beyond the loopback refused.

    Yields the opener and a checker of the refused requests.
    """
    contexts, outside = [], []

    def guard(route):
        if urlparse(route.request.url).hostname in ("127.0.0.1", "localhost"):
            route.continue_()
        else:
            outside.append((bool(contexts) and getattr(contexts[-1], "ready", False), route.request.url))
            route.abort()

    def check_outside():
        ours = [url for ready, url in outside
                if ready or not any(asset in url for asset in VOILA_TEMPLATE_ASSETS)]
        assert ours == []

    def open_(cells, ready):
        name = f"{request.node.name}-{len(contexts)}.ipynb"
        _write_notebook(notebook_server["root"] / name, cells)
        context = browser.new_context(viewport={"width": 1500, "height": 1000})
        contexts.append(context)
        context.route("**/*", guard)
        page = context.new_page()
        page.set_default_timeout(STEP_TIMEOUT)
        dialogs = []
        page.on("dialog", lambda dialog: (dialogs.append(dialog.message), dialog.dismiss()))
        page.goto(f"{notebook_server['url']}/voila/render/{name}?token={notebook_server['token']}",
                  timeout=PAGE_TIMEOUT, wait_until="commit")
        try:
            page.wait_for_selector(ready, timeout=PAGE_TIMEOUT)
        except Exception:
            page.screenshot(path=str(screenshots / f"{name}-not-ready.png"), full_page=True)
            raise
        context.ready = True
        page.dialogs = dialogs
        return page

    yield open_, check_outside
    for context in contexts:
        context.close()


def images(page):
    return page.evaluate(IMAGES)


def wait_images(page, count, changed_from=None, changed=()):
    """Wait until the shown page holds ``count`` images, those at ``changed`` differing from ``changed_from``.

    Returns the sources seen when the condition held: a view redraws in steps
    (the figure drawn while computing, an empty area, the result's figure).
    """
    return page.wait_for_function(
        """([count, before, changed]) => {
            const now = %s;
            return now.length === count && changed.every(i => now[i] !== before[i]) && now;
        }""" % IMAGES, arg=[count, changed_from or [], list(changed)]).json_value()


def tab(page, name, marker):
    """Choose a tab and wait until its page (known by the text ``marker``) is the one shown."""
    page.get_by_role("button", name=name, exact=True).click()
    page.locator(".inner-padding").get_by_text(marker, exact=True).wait_for()


def column_select(page, column, row=0):
    return page.locator(".inner-padding .kv-form-col").nth(column).locator("select").nth(row)


def test_regression_comparison_on_every_tab(open_offline, screenshots):
    open_, check_outside = open_offline
    page = open_(["TASK = 'regression'\n" + SETUP_CELL, "exp.model_compare()"], ".inner-padding .widget-output img")
    # 1. The card opens on "Accuracy": MSE and MAE side by side.
    assert page.locator(".widget-toggle-button.mod-active").inner_text() == "Accuracy"
    wait_images(page, 2)
    page.screenshot(path=str(screenshots / "compare_accuracy.png"), full_page=True)

    # 2. Overfit: another feature, then the original scale; each time the one image changes.
    tab(page, "Overfit", "Original Scale")
    first = wait_images(page, 1)
    feature = column_select(page, 1)
    assert feature.locator("option").all_inner_texts() == ["a", "b", CAT]
    feature.select_option("b")
    second = wait_images(page, 1, first, [0])
    page.get_by_text("Original Scale").click()
    wait_images(page, 1, second, [0])

    # 3. Reliability: 0.8 and Enter redraws coverage and bandwidth.
    tab(page, "Reliability", "Expected Coverage (1-alpha):")
    before = wait_images(page, 2)
    level = page.locator(".inner-padding input[type=number]").first
    level.fill("0.8")
    level.press("Enter")
    wait_images(page, 2, before, [0, 1])

    # 4. Robustness: a categorical feature greys the noise scale out; "All Features" enables it again.
    tab(page, "Robustness", "Perturb:")
    wait_images(page, 2)
    scale = column_select(page, 3)
    column_select(page, 1).select_option(CAT)
    page.wait_for_function("s => s.disabled", arg=scale.element_handle())
    column_select(page, 1).select_option("All Features")
    page.wait_for_function("s => !s.disabled", arg=scale.element_handle())
    column_select(page, 1).select_option("a")
    page.screenshot(path=str(screenshots / "compare_robustness.png"), full_page=True)

    # 5. Resilience: "worst-cluster" switches the ratio to cluster counts and redraws the distances.
    tab(page, "Resilience", "Immutable Feature:")
    before = wait_images(page, 2)
    column_select(page, 1).select_option("worst-cluster")
    page.get_by_text("Worst Clusers:").wait_for()
    ratio = column_select(page, 5)
    page.wait_for_function("s => s.options.length === 9 && s.selectedOptions[0].text === '8'",
                           arg=ratio.element_handle())
    assert ratio.locator("option").all_inner_texts() == [str(k) for k in range(9, 0, -1)]
    assert column_select(page, 3).is_disabled()
    wait_images(page, 2, before, [1])
    page.screenshot(path=str(screenshots / "compare_resilience.png"), full_page=True)

    # 6. Back on Robustness the earlier choice is still there.
    tab(page, "Robustness", "Perturb:")
    assert column_select(page, 1).locator("option:checked").inner_text() == "a"
    assert page.locator(".kv-error, [data-mime-type='application/vnd.jupyter.stderr']").count() == 0
    assert page.locator(".inner-padding b").count() == 0 and page.dialogs == []
    check_outside()


def test_classification_accuracy_and_calibration(open_offline, screenshots):
    open_, check_outside = open_offline
    page = open_(["TASK = 'classification'\n" + SETUP_CELL, "exp.model_compare()"],
                 ".inner-padding .widget-output img")
    wait_images(page, 2)
    tab(page, "Reliability", "Bins:")
    before = wait_images(page, 2)
    bins = page.locator(".inner-padding input[type=number]").first
    bins.fill("25")
    bins.press("Enter")
    after = wait_images(page, 2, before, [0])
    # The bandwidth view does not follow the bins.
    assert after[1] == before[1]
    page.screenshot(path=str(screenshots / "compare_calibration.png"), full_page=True)
    check_outside()
