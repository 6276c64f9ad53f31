"""Progress of a long call in a JupyterLab notebook, in Chromium."""

import pytest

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
