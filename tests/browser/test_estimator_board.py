"""The model training page in Chromium: tick, tune, train, rank and register."""

import pytest

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-b")]

XSS = '<img src=x onerror="window.__x=1">'

# 150 Friedman-like rows; GAM is swapped for a model whose fitting fails.
TRAIN_CELLS = ["""
import numpy as np, pandas as pd
gen = np.random.default_rng(0)
x = gen.uniform(size=(150, 5))
frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(5)])
frame["y"] = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
import kelvra
from kelvra.models import KVREGRESSOR

class BrokenGAM(KVREGRESSOR["gam"]):
    def fit(self, *args, **kwargs):
        raise ValueError("this GAM does not fit")

KVREGRESSOR["gam"] = BrokenGAM
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_prepare(target="y", silent=True)
""", "exp.model_train()"]

# Records whether the run's progress bar was ever on the page.
WATCH_BAR = """() => {
    window.__bar = [];
    new MutationObserver(() => {
        const bar = document.querySelector('.progress-train');
        if (bar) window.__bar.push(bar.innerText);
    }).observe(document.body, {childList: true, subtree: true, characterData: true});
}"""


def test_training_page(open_page, screenshots):
    page = open_page(TRAIN_CELLS, ".card .list-item")
    assert page.locator(".list-item i.fa-cog").count() == page.locator(".list-item").count() >= 4

    def row(name):
        return page.locator(".list-item", has_text=name)

    def editor_inputs():
        return page.locator(".fix-config-from-overflow .kv-form-col").nth(1).locator("input")

    # The cog opens and closes a model's editor.
    row("GLM").locator("button").click()
    page.get_by_text("L1_regularization").wait_for()
    row("GLM").locator("button").click()
    page.get_by_text("L1_regularization").wait_for(state="detached")

    for name in ("GLM", "GAM", "XGB2"):
        row(name).get_by_role("checkbox").check()
    row("XGB2").locator("button").click()
    page.get_by_text("Learning_rate").wait_for()
    editor_inputs().first.fill(XSS)

    page.evaluate(WATCH_BAR)
    page.get_by_role("button", name="RUN").click()
    page.get_by_text("Model Training Done").wait_for()
    page.get_by_text("Model ['gam'] Training Failed").wait_for()
    board = page.locator("table.kv-table").first
    board.get_by_text("glm", exact=True).wait_for()
    board.get_by_text(XSS, exact=True).wait_for()
    assert board.get_by_text("gam", exact=True).count() == 0
    assert any("Training" in text for text in page.evaluate("window.__bar"))
    assert page.locator(".progress-train").count() == 0
    assert page.evaluate("window.__x") is None

    register = page.locator(".register-btn select")
    register.select_option("glm")
    page.get_by_role("button", name="Register").click()
    page.get_by_text("Register glm Done").wait_for()
    page.get_by_text("Registered Model").wait_for()
    page.get_by_role("button", name="Register").click()
    page.get_by_text("The model is already registered").wait_for()

    # A bad value in an editor stops the run before training and keeps the
    # configuration; corrected, the next run trains again.
    row("ReLU-DNN").locator("button").click()
    page.get_by_text("Layer_sizes").wait_for()
    sizes = editor_inputs().nth(1)
    sizes.fill("[40,,")
    page.get_by_role("button", name="RUN").click()
    page.get_by_text("Training stopped: ReLU-DNN, Layer_sizes: Invalid value of `hidden_layer_sizes`.").wait_for()
    assert page.get_by_text("Model Training Done").count() == 0
    sizes.fill("[40,40]")
    page.get_by_role("button", name="RUN").click()
    page.get_by_text("Model Training Done").wait_for()
    board.get_by_text("glm_v2", exact=True).wait_for()
    page.screenshot(path=str(screenshots / "model_training.png"), full_page=True)


# Two rows of the test part hold a region the training part never saw.
UNSEEN_CELLS = ["""
import numpy as np, pandas as pd
gen = np.random.default_rng(5)
frame = pd.DataFrame({"region": gen.choice(["north", "south", "east"], size=200), "age": gen.uniform(size=200)})
frame.loc[[3, 8], "region"] = "island"
frame["wage"] = frame["region"].map({"north": 0.0, "south": 3.0, "east": -2.0}).fillna(0.0) + frame["age"]
import kelvra
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
rows = np.arange(200)
_ = exp.data_prepare(target="wage", task_type="regression", train_idx=rows[rows % 5 != 3],
                     test_idx=rows[rows % 5 == 3], silent=True)
""", "exp.model_train()"]


def test_training_page_names_the_test_categories_unseen_in_training(open_page, screenshots):
    page = open_page(UNSEEN_CELLS, ".card .list-item")
    page.locator(".list-item", has_text="GLM").get_by_role("checkbox").check()
    page.get_by_role("button", name="RUN").click()
    page.get_by_text("Model Training Done").wait_for()
    page.get_by_text("glm: Categories of the test rows unseen in training, predicted as the reference level: "
                     "region (island).").wait_for()
    page.screenshot(path=str(screenshots / "model_training_unseen.png"), full_page=True)
