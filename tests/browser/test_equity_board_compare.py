"""The fairness comparison dashboard in Chromium, over two models of the "SolasSimu1" data."""

import re

import pytest

from .conftest import STEP_TIMEOUT

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-a")]

SETUP_CELL = """
import kelvra
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier
exp = kelvra.Experiment()
_ = exp.data_loader(data="SolasSimu1")
_ = exp.data_summary(feature_type={"Segment": "categorical"}, silent=True)
_ = exp.data_prepare(target="Label", task_type="classification", silent=True)
_ = exp.model_train(model=LogisticRegression(max_iter=500), name="logit")
_ = exp.model_train(model=DecisionTreeClassifier(max_depth=3, random_state=0), name="tree")
"""

LOOPBACK = re.compile(r"^(https?://127\.0\.0\.1[:/]|data:|blob:|about:)")
# What Voila's page template loads from public CDNs on every page (its icon font and MathJax),
# whatever the notebook shows.
VOILA_TEMPLATE = re.compile(r"^https://(cdn\.jsdelivr\.net/npm/@fortawesome/fontawesome-free@"
                            r"|cdnjs\.cloudflare\.com/ajax/libs/mathjax/)")


def test_compare_two_models(open_page, screenshots):
    from playwright.sync_api import expect

    page = open_page([SETUP_CELL, "exp.model_fairness_compare()"], "text=Response Setting:")
    page.on("dialog", lambda dialog: pytest.fail(f"unexpected dialog: {dialog.message}"))
    tabs = page.locator(".narrow-tab-fairness button")
    assert tabs.all_inner_texts() == ["Setting", "Metrics", "Segment"]
    area = page.locator(".inner-padding")

    # No pair yet: the comparison says so and shows no table.
    tabs.get_by_text("Metrics").click()
    area.get_by_text("No group selected").wait_for()
    assert area.locator("table").count() == 0

    # A class pair on "Segment" and a weighted pair of the data's own membership columns.
    tabs.get_by_text("Setting").click()
    category = area.locator("select:has(option:text-is('By Weights'))")
    category.wait_for()
    assert category.input_value() == "Age < 62"  # the last column
    category.select_option(label="Segment")
    chooser = area.locator(".kv-form .kv-form")  # the row of the chosen category, inside the group row
    chooser.locator("select option:text-is('2')").first.wait_for(state="attached")
    reference, protected = chooser.locator("select").nth(0), chooser.locator("select").nth(1)
    reference.select_option(label="1")
    protected.select_option(label="2")
    area.get_by_role("button", name="ADD").click()
    pair_rows = area.locator("table tbody tr")
    pair_rows.first.wait_for()
    delete_choice = area.locator(".kv-form").last.locator("select")
    expect(delete_choice.locator("option:checked")).to_have_text("0", timeout=STEP_TIMEOUT)

    category.select_option(label="By Weights")
    area.get_by_placeholder("Category Name").fill("Membership")
    chooser.locator("select option:text-is('Minority')").first.wait_for(state="attached")
    chooser.locator("select").nth(0).select_option(label="Majority")
    chooser.locator("select").nth(1).select_option(label="Minority")
    area.get_by_role("button", name="ADD").click()
    expect(pair_rows).to_have_count(2, timeout=STEP_TIMEOUT)
    assert area.locator("table td", has_text="Membership").count() == 1

    # A numeric column gives two range sliders, each with its read-out; the keyboard moves a handle.
    category.select_option(label="x1")
    # The ends on the grid of a round step (0.005) that take in the column, read out at as many decimals as
    # tell one step from the next; the keyboard moves a handle one step, to a round value.
    readout = area.locator("p", has_text=re.compile(r"^0\.000 - 1\.000$")).first
    readout.wait_for()
    assert area.locator(".widget-hslider").count() == 2
    area.locator(".noUi-handle").nth(1).press("ArrowLeft")
    area.locator("p", has_text=re.compile(r"^0\.000 - 0\.995$")).wait_for()
    page.screenshot(path=str(screenshots / "fairness_compare_setting.png"), full_page=True)

    # Metrics: one image and a table with one value column per model.
    tabs.get_by_text("Metrics").click()
    table = area.locator("table")
    table.locator("th", has_text="logit").wait_for()
    assert table.locator("th", has_text="tree").count() == 1 and table.locator("tbody tr").count() == 2
    expect(area.locator(".widget-output img")).to_have_count(1, timeout=STEP_TIMEOUT)
    area.locator("select").select_option(label="Recall Ratio")
    table.locator("th", has_text="Recall").first.wait_for()
    page.screenshot(path=str(screenshots / "fairness_compare_metrics.png"), full_page=True)

    # Segment: a numerical feature cut in 3 bins gives bounds per segment.
    tabs.get_by_text("Segment").click()
    feature = area.locator("select:has(option:text-is('x2'))")
    feature.wait_for()
    feature.select_option(label="x2")
    bins = area.locator("input[type=number]").nth(1)
    bins.fill("3")
    bins.press("Enter")
    expect(area.locator("table tbody tr")).to_have_count(6, timeout=STEP_TIMEOUT)  # 3 segments x 2 pairs
    assert area.locator("table th", has_text="Lower Bound").count() == 1
    assert area.locator("table th", has_text="Upper Bound").count() == 1
    expect(area.locator(".widget-output img")).to_have_count(1, timeout=STEP_TIMEOUT)
    page.screenshot(path=str(screenshots / "fairness_compare_segment.png"), full_page=True)

    # Back on the setting page: the pairs are listed, the controls as the user left them
    # (the column, and the handle moved); DEL empties the table.
    tabs.get_by_text("Setting").click()
    expect(category).to_have_value("x1", timeout=STEP_TIMEOUT)
    area.locator("p", has_text=re.compile(r"^0\.000 - 0\.995$")).wait_for()
    expect(pair_rows).to_have_count(2, timeout=STEP_TIMEOUT)
    area.get_by_role("button", name="DEL").click()
    expect(pair_rows).to_have_count(1, timeout=STEP_TIMEOUT)
    assert area.locator("table td", has_text="Membership").count() == 1
    area.get_by_role("button", name="DEL").click()
    # The table is drawn again after each DEL: empty for a moment, then with its header only.
    expect(area.locator("table th", has_text="Group Index")).to_have_count(1, timeout=STEP_TIMEOUT)
    expect(pair_rows).to_have_count(0, timeout=STEP_TIMEOUT)

    fetched = page.evaluate("performance.getEntriesByType('resource').map(entry => entry.name)")
    assert [url for url in fetched if not LOOPBACK.match(url) and not VOILA_TEMPLATE.match(url)] == []
    # The dashboard itself links no stylesheet or font from elsewhere.
    links = area.locator("link").evaluate_all("links => links.map(link => link.href)")
    assert [url for url in links if not LOOPBACK.match(url)] == []
