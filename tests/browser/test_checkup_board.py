"""The diagnostics page in Chromium: every tab renders, a quiet weak-spot search says so,
and a control re-runs only its own view."""

import pytest

from .conftest import figure_sources, fresh, mark_shown, wait_for_new_figures

expect = pytest.importorskip("playwright.sync_api").expect

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-b")]

# A seeded 300-row frame, a small linear model trained on it.
EXPERIMENT_CELL = """
import numpy as np, pandas as pd
from sklearn.linear_model import LinearRegression, LogisticRegression
gen = np.random.default_rng(3)
n = 300
frame = pd.DataFrame({{"a": gen.normal(size=n), "b": gen.uniform(size=n), "g": gen.choice(["u", "v", "w"], size=n)}})
signal = 2 * frame["a"] - frame["b"] + (frame["g"] == "u") + gen.normal(scale=0.3, size=n)
frame["y"] = (signal > signal.median()).astype(int) if "{task}" == "classification" else signal
import kelvra
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
exp.data_prepare(target="y", task_type="{task}", silent=True)
_ = exp.model_train(model={estimator}(), name="m")
"""

# Each tab in an order where the next one carries a label the previous one lacks,
# so waiting on that label waits for the switch.
TABS = [("Accuracy", "Residual Plot:"), ("Overfit", "Min Sample:"), ("Reliability", "Expected Coverage:"),
        ("FrailZone", "Min Sample:"), ("Robustness", "Noise Step:"), ("Resilience", "Immutable Feature:")]

# Boxes of the page that scroll their own content up and down: a row of controls taller than its box.
_SCROLLED_BOXES = """() => [...document.querySelectorAll(".widget-box")].filter(box => {
  const style = getComputedStyle(box);
  return ["auto", "scroll"].includes(style.overflowY) && box.clientHeight > 0
    && box.scrollHeight > box.clientHeight + 1;
}).map(box => `${box.innerText.slice(0, 40)}: ${box.clientHeight} of ${box.scrollHeight} px`)"""


def _open_tab(page, name, label):
    page.locator(".widget-toggle-button", has_text=name).click()
    page.get_by_text(label, exact=True).first.wait_for()
    # The page was built before it is shown: a figure or an info notice is there.
    page.locator(".widget-output img, .kv-info").first.wait_for()
    assert page.locator(".kv-error").count() == 0, name


@pytest.mark.parametrize("task, estimator", [("regression", "LinearRegression"),
                                             ("classification", "LogisticRegression")])
def test_every_diagnostics_tab_renders(open_page, screenshots, task, estimator):
    page = open_page([EXPERIMENT_CELL.format(task=task, estimator=estimator), "exp.model_diagnose()"],
                     ".widget-toggle-button")
    page.get_by_text("Residual Plot:").wait_for()
    page.locator(".widget-output img").first.wait_for()
    for width in (1000, 1400, 1920):
        page.set_viewport_size({"width": width, "height": 1000})
        page.wait_for_timeout(500)
        assert page.evaluate(_SCROLLED_BOXES) == [], width
    for name, label in TABS:
        _open_tab(page, name, label)
        page.screenshot(path=str(screenshots / f"diagnose_{task}_{name}.png"), full_page=True)
    assert page.get_by_text("Diagnosing:").count() == 0  # the progress row is gone once built

    # A weak-spot threshold no region can reach: an info notice, no figure, no table.
    _open_tab(page, "FrailZone", "Min Sample:")
    threshold = page.locator(".kv-form input[type=number]").first
    # The default threshold may find no region either: wait for the notice of this search.
    quiet = page.locator(".kv-info", has_text="No weak regions detected.")
    mark_shown(quiet)
    threshold.fill("100")
    threshold.press("Enter")
    fresh(quiet).wait_for()
    # The table area is emptied right after the notice shows.
    expect(page.locator("table")).to_have_count(0)
    expect(page.locator(".widget-output img")).to_have_count(0)

    # A residual-axis change re-draws the residual plot and nothing else.
    _open_tab(page, "Accuracy", "Residual Plot:")
    before = figure_sources(page)
    page.locator("select").nth(1).select_option("a")
    after = wait_for_new_figures(page, before)
    assert sum(b != a for b, a in zip(before, after)) == 1
