"""The segmented diagnostics dashboard in Chromium: segment, confirm, and diagnose the segment."""

import pytest

from .conftest import STEP_TIMEOUT, fresh, mark_shown, show_page

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-b")]

VOILA_TEMPLATE_ASSETS = ("https://cdn.jsdelivr.net/npm/@fortawesome/fontawesome-free@",
                         "https://cdnjs.cloudflare.com/ajax/libs/mathjax/")
CATEGORY = "<b>f</b>"  # a column name that is markup: it must show as text

# A seeded 200-row regression: two numbers and a category (named as markup), a linear model.
CELLS = ["""
import numpy as np, pandas as pd
from sklearn.linear_model import LinearRegression
gen = np.random.default_rng(3)
frame = pd.DataFrame({"a": gen.normal(size=200), "b": gen.uniform(size=200),
                      "<b>f</b>": gen.choice(["u", "v", "w"], size=200)})
frame["y"] = 2 * frame["a"] - frame["b"] + (frame["<b>f</b>"] == "u") + gen.normal(scale=0.3, size=200)
import kelvra
from kelvra.dashboard.utils import set_stylesheet
set_stylesheet("files/font-awesome.min.css")  # a path on this notebook server
exp = kelvra.Experiment()
exp.data_loader(data=frame)
exp.data_prepare(target="y", task_type="regression", silent=True)
_ = exp.model_train(model=LinearRegression(), name="lm")
""", "exp.segmented_diagnose()"]


def test_segment_and_diagnose(open_page, notebook_server, screenshots):
    from playwright.sync_api import expect

    (notebook_server["root"] / "font-awesome.min.css").write_text("/* local */")
    dialogs = []
    page = open_page(CELLS, "text=Setting done. Diagnose segment is")
    page.on("dialog", lambda dialog: (dialogs.append(dialog.message), dialog.dismiss()))
    card = page.locator(".card-with-tab")
    table = card.locator(".inner-padding table").first
    assert 0 < table.locator("tbody tr").count() <= 10

    method, feature, segment_id = (card.locator("select").nth(i) for i in range(3))
    bins = card.locator("input[type=number]").first
    confirm = card.get_by_role("button", name="Confirm")

    def settled():
        # The service shows the table first; the refresh then offers its IDs.
        page.wait_for_function("""() => {
            const rows = document.querySelectorAll('.card-with-tab .inner-padding table tbody tr').length;
            return rows > 0 && document.querySelectorAll('.card-with-tab select')[2].options.length === rows; }""")

    def tab(name):
        # The pages share labels, figures and tables: wait until the card shows the chosen one.
        show_page(page, card.locator(".widget-toggle-buttons button", has_text=name), ".card-with-tab .inner-padding")

    def confirm_row(row):
        """Confirm the segment of table row ``row``; the message names its feature."""
        cells = table.locator("tbody tr").nth(row).locator("td")
        feature_cell, segment_cell = (cells.nth(i).inner_text().strip() for i in (1, 2))
        segment_id.select_option(str(row))
        confirm.click()
        # The message already names a segment of this feature (the kept ID): wait for this row's.
        named = f"Setting done. Diagnose segment is {feature_cell}: {segment_cell}"
        message = card.locator(".kv-info", has_text=named)
        message.wait_for()
        return message.inner_text().strip()

    # A numerical feature: its segments only, the bins box enabled; "auto" disables it.
    feature.select_option("b")
    page.wait_for_function("""() => {
        const cells = [...document.querySelectorAll('.card-with-tab .inner-padding table tbody tr td:nth-of-type(2)')];
        return cells.length > 0 && cells.every(c => c.innerText.trim() === 'b');}""")
    settled()
    assert bins.is_enabled()
    segment = table.locator("tbody tr").nth(1).locator("td").nth(2).inner_text().strip()
    assert confirm_row(1).endswith(f"Diagnose segment is b: {segment}")
    tab("Accuracy")
    card.get_by_text("Diagnose Segment ID : 1").wait_for()
    card.locator(".inner-padding table").first.wait_for()
    tab("Segmentation")
    method.select_option("auto")
    page.wait_for_function("document.querySelector('.card-with-tab input[type=number]').disabled")
    method.select_option("uniform")
    # The front end holds a widget's second change until the kernel is done with its first,
    # while another widget's change goes at once: wait until "uniform" is in before the feature
    # changes, or the kernel may cut the category with "auto" (segments named "{w}").
    page.wait_for_function("!document.querySelector('.card-with-tab input[type=number]').disabled")
    settled()

    # The category: three segments, each one category, the bins box disabled, its name shown as text.
    feature.select_option(CATEGORY)
    page.wait_for_function("""() => {
        const cells = [...document.querySelectorAll('.card-with-tab .inner-padding table tbody tr td:nth-of-type(3)')];
        return cells.length === 3 && cells.every(c => !c.innerText.trim().startsWith('{'));}""")
    settled()
    assert bins.is_disabled()
    assert card.locator(".inner-padding table td", has_text=CATEGORY).count() == 3
    assert f"Setting done. Diagnose segment is {CATEGORY}: " in confirm_row(2)
    page.screenshot(path=str(screenshots / "segmentation.png"), full_page=True)

    tab("Accuracy")
    card.get_by_text("Diagnose Segment ID : 2").wait_for()
    card.locator(".inner-padding table").first.wait_for()

    def image():
        return card.locator(".inner-padding img").first

    def image_changes(before):
        page.wait_for_function("(before) => { const i = document.querySelectorAll('.card-with-tab .inner-padding img');"
                               " return i.length === 1 && i[0].src !== before; }", arg=before)

    tab("Residual")
    card.get_by_text("Diagnose Segment ID : 2").wait_for()
    image().wait_for()
    before = image().get_attribute("src")
    card.locator(".inner-padding select").first.select_option("test")
    image_changes(before)

    tab("Frailzone")
    image().wait_for()
    card.locator(".inner-padding table").first.wait_for()  # the weak-region table
    page.screenshot(path=str(screenshots / "segment_frailzone.png"), full_page=True)
    card.locator(".inner-padding select").nth(2).select_option("b")  # Feature 2
    threshold = card.locator(".inner-padding input[type=number]").nth(2)
    threshold.fill("100")
    threshold.press("Enter")
    card.get_by_text("No weak regions detected.").wait_for()
    # The table area is emptied right after the notice shows.
    expect(card.locator(".inner-padding table")).to_have_count(0, timeout=STEP_TIMEOUT)

    tab("Distribution")
    image().wait_for()
    before = image().get_attribute("src")
    card.locator(".inner-padding select").nth(1).select_option("KS")  # the distances of every feature
    image_changes(before)
    before = image().get_attribute("src")
    card.locator(".inner-padding select").first.select_option("a")  # the two distributions of one
    image_changes(before)
    page.screenshot(path=str(screenshots / "segment_distribution.png"), full_page=True)

    # A bin count the service refuses: its message, no traceback, nothing to confirm.
    tab("Segmentation")
    feature.select_option("a")
    bins.fill("0")
    bins.press("Enter")
    card.get_by_text("segment_bins should be an integer from 1 to 1000.").wait_for()
    assert confirm.is_disabled() and page.get_by_text("Traceback").count() == 0

    # Markup in data stays text; the stylesheet setting links a file of this server, and
    # nothing was fetched from anywhere else.
    assert dialogs == [] and page.evaluate("document.querySelectorAll('.card-with-tab b').length") == 0
    assert page.locator('link[href="files/font-awesome.min.css"]').count() == 1
    fetched = page.evaluate("performance.getEntriesByType('resource').map(e => e.name)")
    assert any(url.endswith("font-awesome.min.css") for url in fetched)
    outside = [url for url in fetched if not url.startswith((notebook_server["url"], "data:"))]
    # Voila's own page template links its icon font and MathJax from CDNs; the dashboard adds nothing.
    assert [url for url in outside if not url.startswith(VOILA_TEMPLATE_ASSETS)] == []


# Whole-year ages (many rows share one) in a classification, segmented by a category:
# inside a segment the category holds one value.
QUIET_CELLS = ["""
import numpy as np, pandas as pd
from sklearn.linear_model import LogisticRegression
gen = np.random.default_rng(5)
frame = pd.DataFrame({"age": gen.integers(18, 80, 600), "b": gen.normal(size=600), "g": gen.choice(["u", "v"], 600)})
signal = 0.05 * frame["age"] + frame["b"] + (frame["g"] == "u") + gen.normal(scale=0.5, size=600)
frame["y"] = (signal > signal.median()).astype(int)
import kelvra
exp = kelvra.Experiment()
exp.data_loader(data=frame)
exp.data_prepare(target="y", task_type="classification", silent=True)
_ = exp.model_train(model=LogisticRegression(), name="m")
_ = exp.segmented_diagnose(model="m", show="segment_table", segment_feature="g")
""", "exp.segmented_diagnose()"]


def test_residual_and_weak_spot_cards_show_no_library_warning(open_page):
    from playwright.sync_api import expect

    page = open_page(QUIET_CELLS, "text=Setting done. Diagnose segment is")
    card = page.locator(".card-with-tab")
    card.locator("select").nth(1).select_option("g")
    card.get_by_role("button", name="Confirm").click()
    page.get_by_text("Setting done. Diagnose segment is g:").wait_for()

    def tab(name):
        show_page(page, card.locator(".widget-toggle-buttons button", has_text=name), ".card-with-tab .inner-padding")

    inner = card.locator(".inner-padding")
    shown_now = inner.locator(".kv-notification, .widget-output img")

    def change(act):
        # Each change draws its view anew: wait for what it shows before the next one.
        mark_shown(shown_now)
        act()
        fresh(shown_now).first.wait_for()

    # Both pages open on "age", the first column.
    tab("Residual")
    inner.locator(".widget-output img").first.wait_for()
    change(lambda: inner.locator("select").nth(0).select_option("test"))
    expect(inner.locator(".widget-output img")).to_have_count(1)
    tab("Frailzone")
    shown_now.first.wait_for()
    # The number fields in page order: Min Sample, Slice Bins, Threshold.  At a threshold of 1
    # the weak regions are drawn.
    threshold = inner.locator("input[type=number]").nth(2)
    change(lambda: (threshold.fill("1"), threshold.press("Enter")))
    change(lambda: inner.locator("select:has(option:text-is('None'))").select_option("g"))
    inner.locator(".widget-output img").first.wait_for()
    page.wait_for_timeout(2000)
    assert page.get_by_text("Warning").count() == 0
    assert page.locator("[data-mime-type='application/vnd.jupyter.stderr']").count() == 0
