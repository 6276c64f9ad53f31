"""Progress of a long call in a JupyterLab notebook, in Chromium."""

import pytest

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-lab")]

# 20,000 rows: interpret boosts the bags in worker processes (the test
# session holds the package to one thread; a user's kernel uses every CPU).
EBM_CELLS = ["""
from sklearn.datasets import make_friedman1
from kelvra.models import EBMRegressor
from kelvra.threads import set_num_threads
set_num_threads(2)
X, y = make_friedman1(n_samples=20_000, random_state=0)
""", """
model = EBMRegressor(interactions=5).fit(X, y)
print("fitted")
"""]


def test_an_ebm_fit_in_worker_processes_shows_its_running_time(open_lab, screenshots):
    page = open_lab(EBM_CELLS, ".widget-hprogress")
    page.locator(".jp-OutputArea .widget-hprogress", has_text="EBM fit 0:0").first.wait_for()
    page.screenshot(path=str(screenshots / "ebm_fit_progress.png"), full_page=True)
    page.locator(".jp-OutputArea", has_text="fitted").first.wait_for()
    # The bar is gone once the fit ends.
    assert page.locator(".jp-OutputArea .widget-hprogress").count() == 0
