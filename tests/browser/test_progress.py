"""Progress of a long call in a JupyterLab notebook, in Chromium."""

import pytest

from .conftest import PAGE_TIMEOUT, _OpenedPages

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-lab")]

# As many rows as the package needs to hand interpret's bags to worker
# processes (below it boosts them in the kernel, without a running-time bar),
# and little boosting per bag: two busy cores fit it in seconds.
EBM_CELLS = ["""
from sklearn.datasets import make_friedman1
from kelvra.models import EBMRegressor
from kelvra.threads import SMALL_WORK_ROWS, set_num_threads
set_num_threads(2)
X, y = make_friedman1(n_samples=SMALL_WORK_ROWS, n_features=5, random_state=0)
""", """
model = EBMRegressor(interactions=0, outer_bags=4, max_rounds=1000).fit(X, y)
print("fitted")
"""]

# Every progress bar's label the page shows, however briefly: the fit's bar
# may come and go between two looks at the page.
RECORD_BARS = """
window.__kvBars = [];
new MutationObserver(() => {
  for (const bar of document.querySelectorAll(".jp-OutputArea .widget-hprogress")) {
    const text = bar.innerText.trim();
    if (text && !window.__kvBars.includes(text)) window.__kvBars.push(text);
  }
}).observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
"""


def test_an_ebm_fit_in_worker_processes_shows_its_running_time(open_lab, screenshots):
    page = open_lab(EBM_CELLS, ".jp-RenderedText:has-text('fitted')", init_script=RECORD_BARS)
    page.screenshot(path=str(screenshots / "ebm_fit_progress.png"), full_page=True)
    labels = page.evaluate("window.__kvBars")
    assert any(label.startswith("EBM fit 0:0") for label in labels), labels
    # The bar is gone once the fit ends.
    assert page.locator(".jp-OutputArea .widget-hprogress").count() == 0


BAR_CELLS = ["""
import time
from kelvra.utils.progress import Progress
with Progress(6, "Work") as bar:
    for _ in range(6):
        time.sleep(0.2)
        bar.step()
""", """
print("after the bar")
"""]

# A page area whose computation showed a bar, drawn again later (a tab shown anew).
AREA_CELLS = ["""
import ipywidgets as widgets
from IPython.display import display
from kelvra.utils.progress import Progress

def compute():
    with Progress(6, "Work") as bar:
        for _ in range(6):
            bar.step()
    print("computed")

area = widgets.interactive_output(compute, {})
display(area)
""", """
display(area)
print("drawn again")
"""]


def _nothing_left_of_the_bar(page):
    page.wait_for_timeout(1500)  # the front end draws the outputs again after the last message
    text = page.inner_text("body")
    # A view of a closed model says "Loading widget..." until the front end gives up
    # with "Error displaying widget: model not found".
    assert not any(left in text for left in ("Loading widget", "model not found", "Error displaying widget"))
    assert page.locator(".widget-hprogress").count() == 0


def test_a_closed_bar_leaves_nothing_in_jupyterlab(open_lab, screenshots):
    page = open_lab(AREA_CELLS, ":text('drawn again')")
    _nothing_left_of_the_bar(page)
    page.screenshot(path=str(screenshots / "closed_bar_lab.png"), full_page=True)


def test_a_closed_bar_leaves_nothing_in_voila(notebook_server, browser, request, screenshots):
    # The cells themselves, as Voila runs and draws a notebook's cells.
    opened = _OpenedPages(notebook_server, browser, request, screenshots)
    try:
        name, page = opened.new("", BAR_CELLS)
        page.goto(f"{notebook_server['url']}/voila/render/{name}?token={notebook_server['token']}",
                  timeout=PAGE_TIMEOUT)
        page.wait_for_selector("text=after the bar", timeout=PAGE_TIMEOUT)
        _nothing_left_of_the_bar(page)
        # Not even the emptied area: a widget a cell shows is one more look-up the page may give up.
        assert page.locator(".widget-output").count() == 0
        page.screenshot(path=str(screenshots / "closed_bar_voila.png"), full_page=True)
    finally:
        opened.close()
