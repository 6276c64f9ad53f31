"""The dashboards in Chromium: the clicks a person makes, and what the page then shows."""

import pandas as pd
import pytest

import kelvra

from .conftest import figure_sources, fresh, load_helper, mark_shown, show_page, wait_for_new_figures

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-b")]

XSS = "<img src=x onerror=window.__xss=1>"

# A seeded 60-row frame: three numbers in blobs, a category, a numerical target.
FRAME_CELL = """
import numpy as np, pandas as pd
gen = np.random.default_rng(7)
x = np.repeat(np.array([[0., 0, 0], [5, 5, 0], [0, 5, 5]]), 20, axis=0) + gen.normal(scale=0.3, size=(60, 3))
frame = pd.DataFrame(x, columns=["a", "b", "c"])
frame["colour"] = gen.choice(["red", "green"], size=60)
frame["y"] = x @ np.array([1.0, -2.0, 0.5]) + gen.normal(scale=0.1, size=60)
import kelvra
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
"""


def _centre(box):
    return box["y"] + box["height"] / 2


def test_data_loader_page(open_page, store, screenshots):
    store.serve("BikeSharing", pd.DataFrame({"season": [1, 2, 3], "cnt": [10.0, 20.0, 30.0]}))
    store.serve("SimuCredit", pd.DataFrame({"x": [1.0, 2.0], "Status": [0, 1]}))
    page = open_page(["import kelvra\nexp = kelvra.Experiment()\nexp.data_loader()"], "select")
    chooser = page.locator("select").first
    chooser.select_option("Upload new data")
    upload = page.locator("button.widget-upload")
    with page.expect_file_chooser() as chosen:
        upload.click()
    chosen.value.set_files(files=[{"name": "x.csv", "mimeType": "text/csv",
                                   "buffer": f"{XSS},b,y\n1,2,3\n4,5,6\n".encode()}])
    table = page.locator("table.dataframe").first
    table.get_by_text(XSS).wait_for()
    assert page.evaluate("window.__xss") is None and upload.is_disabled()
    assert table.locator("tbody tr").count() == 2
    page.get_by_text("With Header").click()
    page.locator("table.dataframe tbody tr:nth-child(3)").first.wait_for()
    page.screenshot(path=str(screenshots / "data_loader_upload.png"), full_page=True)

    chooser.select_option("BikeSharing")
    page.locator("table.dataframe").get_by_text("season").wait_for()
    store.stop()
    chooser.select_option("SimuCredit")
    page.get_by_text("Loading Fail: No network.").wait_for()
    assert page.locator("table.dataframe").count() == 0


def test_data_summary_and_preparation_pages(open_page, screenshots):
    page = open_page([FRAME_CELL, "exp.data_summary()", "exp.data_prepare()"], "text=Default Data Preparation Done")
    assert page.get_by_text("Numerical Attributes").count() == 1 and page.get_by_text("Categorical Attributes").count() == 1
    assert page.locator(".data-summary-tab td", has_text="0.").first.inner_text().count(".") == 1
    selects = page.locator(".widget-tab select, .data-summary-tab ~ * select")
    change_feature, change_type, exclude_feature = (page.locator("select").nth(i) for i in range(3))
    # The revert buttons show their icon.
    icons = page.locator("button.jupyter-button i.fa-history")
    assert icons.count() == 2 and icons.first.bounding_box()["width"] > 0
    change_feature.select_option("a")
    change_type.select_option("categorical")
    page.locator("button", has_text="OK").nth(0).click()
    page.get_by_text("Change type Done").wait_for()
    page.get_by_role("tab", name="Categorical Attributes").click()
    page.locator(".data-summary-tab td", has_text="a").first.wait_for()
    page.locator("button", has_text="OK").nth(1).click()  # "Select" is no column
    page.locator(".kv-error").first.wait_for()
    exclude_feature.select_option("b")
    page.locator("button", has_text="OK").nth(1).click()
    page.get_by_text('Excluded attribute "b"').wait_for()
    page.screenshot(path=str(screenshots / "data_summary.png"), full_page=True)
    del selects

    # The preparation form: labels and controls of a row share a centre line.
    label = page.get_by_text("Target Variable:")
    target = page.locator(".kv-form-col").nth(1).locator("select").first
    assert abs(_centre(label.bounding_box()) - _centre(target.bounding_box())) <= 4
    ratio_label = page.get_by_text("Test Ratio:")
    ratio = page.locator(".kv-form-col").nth(5).locator("input").first
    assert abs(_centre(ratio_label.bounding_box()) - _centre(ratio.bounding_box())) <= 4
    split = page.locator(".kv-form-col").nth(1).locator("select").nth(1)
    split.select_option("kmeans")
    page.get_by_role("button", name="UPDATE").click()
    # Choosing "kmeans" shows the cluster count and sliders at once; UPDATE draws them
    # again (a new count box) before it says it is done: a count typed before that may
    # land in the box it replaces.
    page.get_by_text("Update Data Preparation Done").wait_for()
    page.get_by_text("n_Clusters:").wait_for()
    page.locator(".widget-slider").nth(3).wait_for()
    count = page.locator(".kv-form input[type=number]").last
    count.fill("3")
    count.press("Enter")
    page.get_by_text("Cluster 2(").wait_for()
    page.wait_for_function("document.querySelectorAll('.widget-hslider').length === 3")
    assert page.locator(".widget-readout").first.inner_text() == "0.20"
    # UPDATE already said "Update Data Preparation Done": wait for the OK's own notice.
    done = page.get_by_text("Update Data Preparation Done")
    mark_shown(done)
    page.locator(".split-btn button", has_text="OK").click()
    fresh(done).wait_for()
    page.screenshot(path=str(screenshots / "data_prepare.png"), full_page=True)


def test_eda_page(open_page, screenshots):
    page = open_page([FRAME_CELL, "exp.eda()"], ".card .widget-output img")
    page.wait_for_function("document.querySelectorAll('.card .widget-output img').length >= 3")
    images = page.locator(".card .widget-output img")
    first = [images.nth(i).get_attribute("src") for i in range(3)]
    count = images.count()
    page.locator(".card select").first.select_option("b")
    # As many figures again, the first one new (not a moment with the first area empty).
    page.wait_for_function("""([first, count]) => {
        const images = document.querySelectorAll('.card .widget-output img');
        return images.length === count && images[0].src !== first; }""", arg=[first[0], count])
    assert images.nth(2).get_attribute("src") == first[2]
    page.locator(".card select").nth(2).select_option("a")
    page.get_by_text("Choose two different features.").wait_for()
    page.screenshot(path=str(screenshots / "eda.png"), full_page=True)


def test_feature_select_page(open_page, screenshots):
    cells = [FRAME_CELL, "exp.data_prepare(target='y', silent=True)", "exp.feature_select()"]
    page = open_page(cells, ".card .widget-toggle-buttons")
    for label in ["Distance Correlation", "Feature Importance", "Conditional Independence", "Correlation"]:
        # Each page has a figure and a table, as the previous one had: wait for the switch.
        show_page(page, page.get_by_role("button", name=label, exact=True))
        page.locator(".inner-padding .fix-img img").first.wait_for()
        page.locator(".inner-padding table").first.wait_for()
        assert page.locator(".inner-padding th", has_text="Selected").count() == 0
    before = figure_sources(page, ".inner-padding .fix-img")
    assert len(before) == 1
    page.locator(".inner-padding select").first.select_option("spearman")
    page.get_by_role("button", name="UPDATE").click()
    wait_for_new_figures(page, before, ".inner-padding .fix-img")
    page.get_by_role("button", name="CONFIRM").click()
    page.get_by_text("Selected Features:").wait_for()
    page.screenshot(path=str(screenshots / "feature_select.png"), full_page=True)


COMPONENT_CELL = """
import copy, ipywidgets as w
from types import SimpleNamespace
from kelvra.config import model_param_items
from kelvra.config.estimator_settings import model_param_specific
from kelvra.dashboard.component import ModelParameterPanel, original_scale_widget
items = model_param_specific(copy.deepcopy(model_param_items),
                             SimpleNamespace(feature_names=["f0", "<b>x</b>"], task_type="regression"))
panel = ModelParameterPanel("XGB2", items["xgb2"])
check, box = original_scale_widget()
tags, alpha = panel.model_config["Feature_increasing"], panel.model_config["reg_alpha"]
report = w.interactive_output(lambda tags, alpha, scale: print("kernel:", list(tags), alpha, scale),
                              {"tags": tags, "alpha": alpha, "scale": check})
w.VBox([panel.parameter_panel(), box, report])
"""


def test_component_page(open_page, screenshots):
    page = open_page([COMPONENT_CELL], "text=kernel: [] 0.0 False")
    form = page.locator(".kv-form").first
    label, field = form.get_by_text("Model Name", exact=True), form.locator("input[type=text]").first
    assert abs(_centre(label.bounding_box()) - _centre(field.bounding_box())) <= 4
    tag_input = page.locator(".jupyter-widget-tagsinput input").first
    tag_input.fill("<b>x</b>")
    tag_input.press("Enter")
    page.locator(".jupyter-widget-tagsinput").get_by_text("<b>x</b>", exact=True).wait_for()
    alpha = page.locator(".kv-form-col input[type=number]").nth(3)
    alpha.fill("0.5")
    alpha.press("Enter")
    page.get_by_text("Original Scale").click()
    page.get_by_text("kernel: ['<b>x</b>'] 0.5 True").wait_for()
    assert page.evaluate("document.querySelectorAll('.jupyter-widget-tagsinput b').length") == 0
    page.screenshot(path=str(screenshots / "component.png"), full_page=True)


# A user's notebook of nine cards, each card a cell of its own, on the 600-row
# table of the message counts (tests/dashboard).
NINE_CARD_CELLS = load_helper("dashboard", "page_models.py", "_kelvra_page_models").NINE_CARD_CELLS

# What each card shows once drawn, and the script that tells which are not (yet).
_openings = load_helper("browser", "voila_openings.py", "_kelvra_voila_openings")
NINE_CARDS, _UNDRAWN = _openings.NINE_CARDS, _openings.UNDRAWN


class FrontEndGaveUp(AssertionError):
    """Cards drawn as errors, or never drawn, after the page's widget manager gave up waiting: for the
    widgets' states, or, looking a widget up while they loaded, for a model that came a moment later."""


def _widget_errors(page):
    """The page console's errors of the widget manager (not the page template's fetches from a CDN it cannot reach)."""
    return [line for line in getattr(page, "kv_console", [])
            if line.startswith(("error", "pageerror")) and "ERR_NAME_NOT_RESOLVED" not in line]


def _only_looked_up_too_soon(page):
    """Whether every widget drawn as an error was looked up too soon: the library's look-up of a widget
    still loading gives up after two seconds, and one giving up just after the last widgets came leaves
    its card "model not found" although the page holds every widget it shows (a missing or closed
    widget would be lacking)."""
    from .conftest import every_widget_held

    errors = _widget_errors(page)
    return bool(errors) and all("widget model not found" in line and "renderModel" in line for line in errors) \
        and every_widget_held(page)


def nine_cards_drawn(page, cells=None):
    """Wait, within a load-scaled deadline, until every one of the nine cards is drawn; fail at a widget error.

    ``cells``: a locator of the notebook's cells, each scrolled into view in turn
    (JupyterLab draws a cell's widgets once it comes into view).  A widget error,
    or cards still undrawn a minute (load-scaled) after the front end gave up
    waiting for the widgets' states, raise ``FrontEndGaveUp``; so do widgets
    drawn as "model not found" only because they were looked up too soon
    (every widget shown held by the page).  Any other error fails the check.
    """
    import time

    from .conftest import SLOWDOWN, STEP_TIMEOUT, front_end_gave_up, widget_load_story

    deadline = time.monotonic() + 2 * STEP_TIMEOUT / 1000
    gave_up_at = None
    while True:
        if cells is not None:
            for index in range(cells.count()):
                cells.nth(index).scroll_into_view_if_needed()
        undrawn, error = page.evaluate(_UNDRAWN, NINE_CARDS)
        if error:
            # The front end asks for the list of widgets right after its wait lapses: give it time to show.
            page.wait_for_timeout(int(10_000 * SLOWDOWN))
        if not error and not undrawn:
            return
        def story():
            return (f"cards not drawn: {undrawn}; widget load: {widget_load_story(page)}; "
                    f"the console's errors: {_widget_errors(page)[:12]}")
        if error and _only_looked_up_too_soon(page):
            raise FrontEndGaveUp(f"widgets looked up too soon, the page holding every one: {story()}")
        if front_end_gave_up(page):
            # Having given up, the front end draws widgets as errors, or leaves them "Loading widget..." for good.
            gave_up_at = gave_up_at or time.monotonic()
            if error or time.monotonic() - gave_up_at > 60 * SLOWDOWN:
                raise FrontEndGaveUp(("a widget drawn as 'Error displaying widget', " if error else "") + story())
        assert not error, f"a widget drawn as 'Error displaying widget', {story()}"
        assert time.monotonic() < deadline, f"cards never drawn: {story()}"
        page.wait_for_timeout(1000)


# On the worker of the other long Voila check: this group's worker has the most to run besides.
# Never rerun as a whole: the page is opened at most twice, the count reported.
@pytest.mark.xdist_group("browser-fit")
@pytest.mark.flaky(reruns=0)
def test_nine_cards_in_a_users_notebook_are_all_drawn(open_page, screenshots, record_property):
    import warnings

    # What a user does when the page fails through no fault of its own (the
    # README's Voila section): open it again, once.  A second failure fails.
    page = open_page(NINE_CARD_CELLS, "text=nine cards open", as_written=True, reopen=1)
    openings = page.kv_openings
    try:
        nine_cards_drawn(page)
    except FrontEndGaveUp as gave_up:
        if openings > 1:
            pytest.fail(f"Voila's widget library gave up waiting after the page had stalled once: {gave_up}")
        print(f"\nThe front end gave up waiting on the first opening; the page opened again.\n{gave_up}")
        warnings.warn("The Voila page's widget manager gave up waiting; the page was opened again.")
        page = open_page(NINE_CARD_CELLS, "text=nine cards open", as_written=True, reopen=False)
        openings = 2
        try:
            nine_cards_drawn(page)
        except FrontEndGaveUp as again:
            pytest.fail(f"Voila's widget library gave up waiting in both openings: {again}")
    record_property("voila_openings", openings)
    print(f"\nEvery card drawn; the page opened {openings} time(s).")
    # The kernel ran the kelvra these tests import.
    assert f"nine cards open from {kelvra.__file__}" in page.inner_text("body")
    page.screenshot(path=str(screenshots / "voila_nine_cards.png"), full_page=True)
