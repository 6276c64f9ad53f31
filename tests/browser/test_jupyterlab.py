"""A dashboard opened from a notebook in JupyterLab itself, its cells run with "Run All Cells"."""

import pytest

import kelvra

from .test_dashboard_pages import NINE_CARD_CELLS, nine_cards_drawn

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-lab")]

FRAME_CELL = """
import numpy as np, pandas as pd
gen = np.random.default_rng(7)
frame = pd.DataFrame({"a": gen.normal(size=40), "colour": gen.choice(["red", "green"], size=40)})
frame["y"] = 2 * frame["a"] + gen.normal(scale=0.1, size=40)
import kelvra
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
"""


def test_data_summary_in_jupyterlab(open_lab, screenshots):
    page = open_lab([FRAME_CELL, "exp.data_summary()"], ".data-summary-tab")
    page.get_by_role("tab", name="Categorical Attributes").click()
    page.locator(".jp-OutputArea .data-summary-tab td", has_text="colour").first.wait_for()
    assert page.locator(".jp-OutputArea .jp-OutputArea-output[data-mime-type='application/vnd.jupyter.stderr']").count() == 0
    page.screenshot(path=str(screenshots / "jupyterlab_data_summary.png"), full_page=True)


def test_nine_cards_in_jupyterlab_are_all_drawn(open_lab, screenshots):
    page = open_lab(NINE_CARD_CELLS, ".jp-RenderedText:has-text('nine cards open')")
    nine_cards_drawn(page, page.locator(".jp-Notebook .jp-Cell"))
    assert f"nine cards open from {kelvra.__file__}" in page.locator(".jp-Notebook").inner_text()
    page.screenshot(path=str(screenshots / "jupyterlab_nine_cards.png"), full_page=True)
