"""The fairness dashboard in Chromium on the "SolasSimu1" demonstration data.

One notebook, one walk through the card: group pairs added and removed on the
setting page, the metrics and segmented pages, the cut-off slider moved with
the keyboard, and a binning study.
"""

import re

import pytest

from .conftest import STEP_TIMEOUT, figure_sources, fresh, mark_shown, show_page, wait_for_new_figures
from .test_page_fit import _show_tab

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-a")]

SETUP = """
import kelvra
from sklearn.linear_model import LogisticRegression
exp = kelvra.Experiment()
_ = exp.data_loader(data="SolasSimu1")
_ = exp.data_prepare(target="Label", task_type="classification", silent=True)
_ = exp.model_train(model=LogisticRegression(), name="LR")
"""


# Each range slider's read-out ("low - high", written by the kernel) against
# its two handles' values in the page, to the coarser of the two roundings.
_READOUTS_FOLLOW_HANDLES = """chooser => {
  const decimals = text => (text.trim().split(".")[1] || "").length;
  const handles = [...chooser.querySelectorAll(".noUi-handle")].map(h => h.getAttribute("aria-valuenow") || "");
  const readouts = [...chooser.querySelectorAll(".widget-html")].map(o => o.innerText.trim()).filter(t => t.includes(" - "));
  if (handles.length !== 4 || readouts.length !== 2 || handles.some(h => isNaN(parseFloat(h)))) return false;
  return readouts.every((text, i) => text.split(" - ").every((part, j) => {
    const handle = handles[2 * i + j];
    const tolerance = 0.51 * 10 ** -Math.min(decimals(part), decimals(handle));
    return Math.abs(parseFloat(part) - parseFloat(handle)) <= tolerance;
  }));
}"""


def _selected_text(select):
    return select.evaluate("s => s.selectedIndex < 0 ? null : s.options[s.selectedIndex].text")


def _add_weighted_pair(page, category, reference, protected):
    page.locator("select:has(option:text-is('By Weights'))").select_option("By Weights")
    name = page.locator("input[placeholder='Category Name']")
    name.fill(category)
    name.press("Tab")
    chooser = page.locator(".kv-form", has=name).last
    chooser.locator("select").nth(0).select_option(reference)
    chooser.locator("select").nth(1).select_option(protected)
    page.get_by_role("button", name="ADD").click()


def test_fairness_card_on_solas_simulation(open_page, screenshots):
    page = open_page([SETUP, "exp.model_fairness()"], "text=Variable Impact:")
    from playwright.sync_api import expect

    expect.set_options(timeout=STEP_TIMEOUT)

    tabs = page.locator(".narrow-tab-fairness button")
    expect(tabs).to_have_text(["Setting", "Metrics", "Segmented", "Binning", "Thresholding"])

    # Setting: a weighted pair and a range pair, then the weighted one deleted.
    _add_weighted_pair(page, "Race", "Majority", "Minority")
    pairs = page.locator("table", has=page.locator("th", has_text="Protected Group"))
    pairs.locator("td", has_text="Minority").wait_for()
    delete_row = page.locator(".kv-form", has=page.get_by_role("button", name="DEL"))
    # The table and the delete chooser are two widgets: the chooser may take its new pair a moment later.
    page.wait_for_function("s => s.selectedIndex >= 0", arg=delete_row.locator("select").element_handle())
    assert _selected_text(delete_row.locator("select")) == "0"
    # The comparison of the pairs comes after the pair table: a weighted pair alone has
    # nothing to draw, which the section says as a note.
    comparison = page.locator(".fix-img", has_text="Distance Metric:")
    comparison.locator(".kv-info", has_text="Weighted pairs have no distance view").wait_for()
    assert page.get_by_text("Traceback").count() == 0
    distance = comparison.locator(".widget-output img")

    page.locator("select:has(option:text-is('By Weights'))").select_option("x1")
    chooser = page.locator(".kv-form", has=page.locator(".noUi-handle")).last
    readouts = chooser.locator(".widget-html").filter(has_text=re.compile(r"\S - \S"))
    expect(readouts.first).to_contain_text(" - ")
    full_range = readouts.first.inner_text()
    handles = chooser.locator(".noUi-handle")
    # A page key moves a handle by a fortieth of the column's range: 24 presses
    # leave the reference below 0.4 and the protected group above 0.6, apart.
    for handle, key in ((handles.nth(1), "PageDown"), (handles.nth(2), "PageUp")):
        handle.focus()
        for _ in range(24):
            handle.press(key)
    expect(readouts.first).not_to_have_text(full_range)
    expect(readouts.nth(1)).not_to_have_text(full_range)
    # The kernel writes the read-outs: once they show where the handles stand,
    # it holds the sliders' last values (a busy kernel gets them late, after
    # a click on another widget may already have gone out).
    page.wait_for_function(_READOUTS_FOLLOW_HANDLES, arg=chooser.element_handle(), timeout=STEP_TIMEOUT)
    page.get_by_role("button", name="ADD").click()
    pairs.locator("td", has_text="<=x1<").first.wait_for()
    expect(distance).to_have_count(1)  # the range pair is drawn, the weighted one not

    # Another reference range for x1 is refused: the two pairs stay listed above the notice.
    handles.nth(0).focus()
    for _ in range(3):
        handles.nth(0).press("PageUp")
    page.wait_for_function(_READOUTS_FOLLOW_HANDLES, arg=chooser.element_handle(), timeout=STEP_TIMEOUT)
    mark_shown(distance)
    page.get_by_role("button", name="ADD").click()
    page.get_by_text("A column has one reference group, which all its pairs share").wait_for()
    expect(pairs.locator("tbody tr")).to_have_count(2)
    expect(fresh(distance)).to_have_count(1)  # the comparison is drawn again after every click

    # DEL draws the comparison again: cleared at once, drawn once computed.  The earlier
    # figure still shows a moment after the table has changed: read then, it may be gone
    # the next moment, and a wait for a change from nothing would never end.
    mark_shown(distance)
    delete_row.locator("select").select_option(label="0")
    page.get_by_role("button", name="DEL").click()
    expect(pairs.locator("tbody tr")).to_have_count(1)
    expect(pairs.locator("td", has_text="Minority")).to_have_count(0)
    expect(fresh(distance)).to_have_count(1)
    expect(distance).to_have_count(1)
    # Another distance metric redraws the comparison once: one new figure in place of the old.
    scope = ".inner-padding .fix-img .widget-output"
    before = figure_sources(page, scope)
    page.locator("select:has(option:text-is('KS'))").select_option("KS")
    assert len(wait_for_new_figures(page, before, scope)) == 1
    page.screenshot(path=str(screenshots / "fairness_setting.png"), full_page=True)

    # Metrics, and a second metric whose default threshold is the same.
    tabs.get_by_text("Metrics").click()
    metrics = page.locator(".inner-padding")
    metrics.locator("table th", has_text="AIR").wait_for()
    expect(metrics.locator(".widget-output img")).to_have_count(1)
    metrics.locator("select").select_option("Precision Ratio")
    metrics.locator("table th", has_text="Precision").wait_for()
    expect(metrics.locator("input[type=number]")).to_have_value("0.8")

    # Segmented: the first column is numerical, so the table has bounds.
    tabs.get_by_text("Segmented").click()
    page.locator(".inner-padding table th", has_text="Lower Bound").wait_for()

    # Thresholding: the cut-off moves with the keyboard and the table follows on release.
    tabs.get_by_text("Thresholding").click()
    table = page.locator(".inner-padding table")
    table.locator("th", has_text="Threshold").wait_for()
    before = table.inner_text()
    handle = page.locator(".inner-padding .noUi-handle").first
    handle.focus()
    for _ in range(3):
        handle.press("ArrowRight")
    expect(page.locator(".inner-padding table")).not_to_have_text(before)

    # Binning: a feature must be chosen; then one study with its configuration table.
    tabs.get_by_text("Binning").click()
    binning = page.locator(".inner-padding")
    binning.get_by_role("button", name="ADD").click()
    binning.get_by_text("Choose a feature to re-bin first.").wait_for()
    binning.locator("select:has(option:text-is('Select Attribute'))").select_option("x1")
    binning.get_by_role("button", name="ADD").click()
    binning.get_by_text("Binning Applied").wait_for()
    binning.locator("td", has_text="n_bins: {1, 2, 3, 4, 5}").wait_for()
    binning.locator("td", has_text="Original").wait_for()
    expect(binning.locator(".widget-output img")).to_have_count(1)
    page.screenshot(path=str(screenshots / "fairness_binning.png"), full_page=True)
    # A configuration id narrows the table; an unknown one says so; Clear All empties the page's areas.
    study = binning.locator("table", has=page.locator("th", has_text="Configuration"))
    highlight = binning.locator("input[type=text]")
    highlight.fill("0")
    expect(study.locator("tbody tr")).to_have_count(1)
    expect(study.locator("td", has_text="Original")).to_have_count(1)
    highlight.fill("99")
    binning.get_by_text("No configuration has the ID 99: the IDs are 0 to 5.").wait_for()
    expect(study.locator("tbody tr")).to_have_count(6)
    binning.get_by_role("button", name="Clear All").click()
    expect(binning.locator("table")).to_have_count(0)
    expect(binning.locator(".widget-output img")).to_have_count(0)
    expect(binning.get_by_text("Binning Applied")).to_have_count(0)

    # The dashboard adds no stylesheet or font from outside the machine (Voila's own
    # page template loads its icon font and MathJax from a CDN: those are left out).
    loaded = page.evaluate("performance.getEntriesByType('resource').map(e => e.name)")
    outside = [url for url in loaded if not url.startswith(("http://127.0.0.1", "data:", "blob:"))]
    assert [url for url in outside if "font-awesome/4.7.0" in url or "bootstrapcdn" in url] == []
    assert page.locator("link[href*='font-awesome/4.7.0']").count() == 0


XSS = "<img src=x onerror=window.__xss=1>"

ESCAPING = """
import numpy as np, pandas as pd
import kelvra
from sklearn.linear_model import LogisticRegression
gen = np.random.default_rng(0)
frame = pd.DataFrame({"<b>c</b>": gen.choice(["<img src=x onerror=window.__xss=1>", "plain"], 200),
                      "x": gen.normal(size=200)})
frame["y"] = (frame["x"] + gen.normal(size=200) > 0).astype(int)
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_prepare(target="y", task_type="classification", silent=True)
_ = exp.model_train(model=LogisticRegression(), name="m")
"""


def test_fairness_card_shows_user_text_literally(open_page):
    page = open_page([ESCAPING, "exp.model_fairness()"], "text=Variable Impact:")
    from playwright.sync_api import expect

    expect.set_options(timeout=STEP_TIMEOUT)
    dialogs = []
    page.on("dialog", lambda dialog: (dialogs.append(dialog.message), dialog.dismiss()))
    page.locator("select:has(option:text-is('By Weights'))").select_option("<b>c</b>")
    chooser = page.locator(".kv-form", has=page.locator("text=Reference:")).last
    chooser.locator("select").nth(0).select_option(XSS)
    chooser.locator("select").nth(1).select_option("plain")
    page.get_by_role("button", name="ADD").click()
    pairs = page.locator("table", has=page.locator("th", has_text="Protected Group"))
    pairs.get_by_text(XSS).wait_for()
    expect(pairs.locator("td", has_text="<b>c</b>")).to_have_count(1)
    page.locator(".narrow-tab-fairness button").get_by_text("Metrics").click()
    page.locator(".inner-padding table").get_by_text(XSS).wait_for()
    assert page.evaluate("window.__xss") is None and dialogs == []


# Breast cancer's 30 features and a group column: a Variable Impact figure of 31 bars.
MANY_FEATURES = """
import numpy as np, kelvra
from sklearn.datasets import load_breast_cancer
frame = load_breast_cancer(as_frame=True).frame
frame.columns = [name.replace(" ", "_") for name in frame.columns]
frame.insert(0, "region", np.where(frame["mean_radius"] > 14, "north", "south"))
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_prepare(target="target", task_type="classification", silent=True)
_ = exp.model_train(model=["glm"])
_ = exp.model_fairness(model="glm", show="metrics", group_category=["region"], reference_group=["north"],
                       protected_group=["south"])
"""

# Elements of the card's output area that end past it (a wide canvas or a wide
# table's scroll box apart, whose content is made to scroll), as "class: px".
_PAST_THE_AREA = r"""card => {
  const area = card.closest(".jp-OutputArea-output").getBoundingClientRect();
  return [...card.querySelectorAll("*")].filter(el => {
      const r = el.getBoundingClientRect();
      return (r.width > 0 || r.height > 0) && !el.closest(".kv-wide-canvas, .kv-wide-table")
             && (r.right > area.right + 0.5 || r.left < area.left - 0.5);
    }).map(el => `${String(el.className).trim().split(/\s+/).slice(-2).join(".")}: ${Math.round(el.getBoundingClientRect().right - area.right)} px`);
}"""


def _opened(front_end, open_page, open_lab, cells, said):
    """The page of ``cells`` in Voila or JupyterLab, once a last cell has printed ``said``."""
    cells = [*cells, f"print({said!r})"]
    if front_end == "voila":
        return open_page(cells, f"text={said}")
    return open_lab(cells, f".jp-RenderedText:has-text({said!r})")


@pytest.mark.parametrize("front_end", ["voila", "lab"])
def test_fairness_setting_keeps_its_choice_and_shows_a_legible_variable_impact(open_page, open_lab, screenshots,
                                                                            front_end):
    from playwright.sync_api import expect

    page = _opened(front_end, open_page, open_lab, [MANY_FEATURES, "exp.model_fairness()"], "fairness open")
    expect.set_options(timeout=STEP_TIMEOUT)
    card = page.locator(".card-with-tab")
    figure = card.locator(".kv-wide-canvas .widget-output img")
    expect(figure).to_have_count(1)
    tabs = card.locator(".narrow-tab-fairness button")
    chooser = card.locator("select:has(option:text-is('By Weights'))")
    for width, column in ((1000, "mean_texture"), (1400, "region"), (1920, "worst_radius")):
        page.set_viewport_size({"width": width, "height": 1000})
        rows = card.locator(".kv-form", has=page.locator("text=Reference:"))
        mark_shown(rows)
        chooser.select_option(column)
        group_row = fresh(rows).last
        if column == "region":
            expect(group_row.locator("select").first).to_have_value("north")
        else:
            # The sliders' read-outs of the chosen column, written by the kernel:
            # the whole range, not the ends pressed together.
            readouts = group_row.locator(".widget-html", has_text=" - ")
            expect(readouts).to_have_count(2)
            page.wait_for_timeout(1000)  # any value the browser sent back has come by now
            low, high = readouts.first.inner_text().split(" - ")
            assert float(low) < float(high), (column, low, high)
            # Wide enough to aim at, and a key press moves a bound to a round value (a step of 0.5 here).
            sliders = group_row.locator(".noUi-target").evaluate_all(
                "els => els.map(e => e.getBoundingClientRect().width)")
            assert len(sliders) == 2 and min(sliders) >= 150, (width, sliders)
            handle = group_row.locator(".noUi-handle").first
            shown = readouts.first.inner_text()
            handle.focus()
            handle.press("ArrowRight")
            expect(readouts.first).not_to_have_text(shown)
            moved = float(readouts.first.inner_text().split(" - ")[0])
            assert moved > float(low) and (moved * 2).is_integer(), (column, low, moved)
        kernel_texts = ".widget-html, select"
        before = group_row.locator(kernel_texts).all_inner_texts()
        show_page(page, tabs.get_by_text("Metrics"))
        card.locator(".inner-padding table th", has_text="AIR").wait_for()
        show_page(page, tabs.get_by_text("Setting"))
        page.wait_for_timeout(1000)
        # The chooser and the group row it drew are as the user left them.
        assert _selected_text(chooser) == column
        assert rows.last.locator(kernel_texts).all_inner_texts() == before
        # The figure at its drawn size: its names as legible as drawn, the
        # canvas within the page and scrolled sideways where it is wider.
        drawn = figure.evaluate("img => [img.naturalWidth, img.getBoundingClientRect().width]")
        assert abs(drawn[0] - drawn[1]) <= 1, drawn
        assert page.evaluate(_PAST_THE_AREA, card.element_handle()) == []
        page.screenshot(path=str(screenshots / f"fairness-setting-{front_end}-{width}.png"), full_page=True)


@pytest.mark.parametrize("front_end", ["voila", "lab"])
def test_registering_the_shown_model_itself_leaves_its_page_working(open_page, open_lab, front_end):
    from playwright.sync_api import expect

    page = _opened(front_end, open_page, open_lab, [SETUP, "exp.model_fairness()", "_ = exp.register('LR')"],
                   "registered")
    expect.set_options(timeout=STEP_TIMEOUT)
    tabs = page.locator(".narrow-tab-fairness button")
    show_page(page, tabs.get_by_text("Metrics"))
    metrics = page.locator(".inner-padding")
    metrics.get_by_text("No group selected").wait_for()
    metrics.locator("select").first.select_option("Precision Ratio")
    expect(metrics.locator("input[type=number]")).to_have_value("0.8")
    page.wait_for_timeout(1000)
    assert page.get_by_text("This page is out of date").count() == 0


# A regression on ten features with two pairs (its variable impact two panels that do not fit side by side at
# 1000 px), and a classifier whose thresholding table is the widest of its card.
FIT = """
import numpy as np, kelvra
from sklearn.datasets import load_diabetes, load_breast_cancer
d = load_diabetes(as_frame=True, scaled=False).frame.rename(columns={"target": "progression"})
d["sex"] = np.where(d["sex"] == 1, "female", "male")
reg = kelvra.Experiment()
_ = reg.data_loader(data=d)
_ = reg.data_prepare(target="progression", task_type="regression", silent=True)
_ = reg.model_train(model=["glm"])
_ = reg.model_fairness(model="glm", show="metrics", metric="SMD", group_category=["sex", "age"],
                       reference_group=["female", (19, 40)], protected_group=["male", (50, 80)])
f = load_breast_cancer(as_frame=True).frame.iloc[:, [0, 1, 2, 3, 4, 20, 21, -1]].copy()
f.insert(0, "region", np.where(f["mean radius"] > 14, "north", "south"))
exp = kelvra.Experiment()
_ = exp.data_loader(data=f)
_ = exp.data_prepare(target="target", task_type="classification", silent=True)
_ = exp.model_train(model=["glm"])
_ = exp.model_fairness(model="glm", show="metrics", group_category=["region"], reference_group=["north"],
                       protected_group=["south"])
"""

# What a card hides of its tables and figures: a table whose scroll box holds
# columns past its edge, a table squeezed below the width it takes on its own
# (its headers wrapped) where the output area has that width, an element
# ending past the output area.
_HIDDEN = r"""card => {
  const area = card.closest(".jp-OutputArea-output").getBoundingClientRect();
  const shown = el => el.getBoundingClientRect().width > 0;
  const natural = t => { const copy = t.cloneNode(true); copy.style.cssText = "position:absolute;max-width:none";
                         card.appendChild(copy); const w = copy.scrollWidth; copy.remove(); return w; };
  return [...card.querySelectorAll(".kv-wide-table")].filter(t => shown(t) && t.scrollWidth > t.clientWidth + 1)
      .map(t => `table ${t.scrollWidth} px in ${t.clientWidth} px`)
    .concat([...card.querySelectorAll(".kv-wide-table")]
      .filter(t => shown(t) && natural(t) < area.width - 40 && t.getBoundingClientRect().width < natural(t) - 1)
      .map(t => `table squeezed to ${Math.round(t.getBoundingClientRect().width)} of ${natural(t)} px`))
    .concat([...card.querySelectorAll("table, .widget-output img")]
      .filter(el => shown(el) && el.getBoundingClientRect().right > area.right + 0.5)
      .map(el => `${el.tagName} ends ${Math.round(el.getBoundingClientRect().right - area.right)} px past the area`));
}"""


@pytest.mark.parametrize("front_end, widths", [("voila", (1000, 1400)), ("lab", (1000,))])
def test_fairness_tables_and_figures_use_the_width_they_have(open_page, open_lab, screenshots, front_end, widths):
    from playwright.sync_api import expect

    page = _opened(front_end, open_page, open_lab, [FIT, _probe_cell("reg"), _probe_cell("exp")], "cards open")
    expect.set_options(timeout=STEP_TIMEOUT)
    found = []
    for width in widths:
        page.set_viewport_size({"width": width, "height": 1000})
        page.wait_for_timeout(1000)
        for name, tabs in (("reg", ["Setting", "Metrics"]), ("exp", ["Thresholding", "Metrics"])):
            card = page.locator(f".kv-probe-{name} .card-with-tab")
            card.scroll_into_view_if_needed()
            for label in tabs:
                _show_tab(page, name, label)
                card.locator(".widget-output img").first.wait_for()
                if label == "Thresholding":
                    # The slider reads out the grid cut-off the table was computed at.
                    cell = card.locator("table td", has_text=re.compile(r"^0\.\d{4}$")).first
                    expect(card.locator(".widget-readout").first).to_have_text(cell.inner_text())
                found += [f"{front_end} {width} {name} {label}: {line}"
                          for line in page.evaluate(_HIDDEN, card.element_handle())]
                page.screenshot(path=str(screenshots / f"fairness-fit-{front_end}-{name}-{label}-{width}.png"))
    assert found == [], "\n".join(found)


def _probe_cell(name):
    return (f"import ipywidgets as _w\n_out = _w.Output()\n_out.add_class('kv-probe-{name}')\n"
            f"display(_out)\nwith _out:\n    {name}.model_fairness(model='glm')\n")
