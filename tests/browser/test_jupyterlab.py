"""A dashboard opened from a notebook in JupyterLab itself, its cells run with "Run All Cells"."""

import pytest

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
