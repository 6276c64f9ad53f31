"""Every dashboard in Chromium at three window widths: nothing cut, messages kept, choosers set.

One notebook opens every page on scikit-learn's breast-cancer table (with a
categorical group column, ten models), and the diagnostics and segmented pages
on the diabetes table (with its sex column as text), in Voila (every tab of
every card at the narrowest width) and in JupyterLab's default layout, the
file browser open beside the notebook (every tab at 1000 and 1400 px; at a
1000 px window the output area is about 560 px wide).  The training page
shows its leaderboard, a model trained there first.  At each width the test
measures the labels, buttons, tab titles, choosers, tables and figures of the
shown pages: an element whose content is wider or taller than its box, a
chooser too narrow for its choice, anything that sticks out of the output
area or of an ancestor which hides overflow, or that sits out of sight in a
box scrolled sideways (headless Chromium draws no scroll bar, and a user
rarely finds one), is cut; so is a box wider than the output area (a wide
table's own scroll box apart).  A figure shown so much smaller than drawn that
its tick labels fall below 9 px is cut too.
"""

import re
import time
import warnings

import pytest

from .conftest import STEP_TIMEOUT

# The two passes run in different browser groups, each on a worker with its own server.
pytestmark = pytest.mark.browser

WIDTHS = (1000, 1400, 1920)

SETUP_CELL = """
import numpy as np, kelvra
from sklearn.datasets import load_breast_cancer
frame = load_breast_cancer(as_frame=True).frame.iloc[:, [0, 1, 2, 3, 4, 20, 21, -1]].copy()
frame.insert(0, "region", np.where(frame["mean radius"] > 14, "north", "south"))
frame.insert(0, "size", frame.pop("mean area"))  # a numeric first column
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_prepare(target="target", task_type="classification", silent=True)
_ = exp.model_train(model=["glm", "xgb2"])
from sklearn.linear_model import LogisticRegression
for _c in range(8):  # ten models: the comparison pages' widest tables
    _ = exp.model_train(model=LogisticRegression(C=0.1 * (_c + 1), max_iter=500), name=f"logit{_c}")
# A group pair, so that the fairness tabs show their figures and tables (the
# comparison's metrics table of ten models runs wider than the output area).
_groups = dict(group_category=["region"], reference_group=["north"], protected_group=["south"])
_ = exp.model_fairness(model="glm", show="metrics", **_groups)
_ = exp.model_fairness_compare(models=["glm", "xgb2"] + [f"logit{_c}" for _c in range(8)], show="metrics", **_groups)
from sklearn.datasets import load_diabetes
diabetes = load_diabetes(as_frame=True, scaled=False).frame.rename(columns={"target": "progression"})
diabetes["sex"] = np.where(diabetes["sex"] == 1, "female", "male")
reg = kelvra.Experiment()
_ = reg.data_loader(data=diabetes)
_ = reg.data_prepare(target="progression", task_type="regression", silent=True)
_ = reg.model_train(model=["glm"])
"""

# Each page in an area of its own class, so that a check can be scoped to it.
PAGES = {
    "train": "exp.model_train()",
    "eda": "exp.eda()",
    "diagnose": "exp.model_diagnose()",
    "explain": "exp.model_explain()",
    "interpret": "exp.model_interpret()",
    "segmented": "exp.segmented_diagnose()",
    "compare": "exp.model_compare()",
    "fairness": "exp.model_fairness()",
    "fairness-compare": "exp.model_fairness_compare()",
    "select": "exp.feature_select()",
    "summary": "exp.data_summary()",
    "diagnose-regression": "reg.model_diagnose()",
    "segmented-regression": "reg.segmented_diagnose()",
    # Last: opening the preparation page prepares the data again.
    "prepare": "exp.data_prepare()",
}

# Tabs measured at every width: their region tables sit beside a figure when
# the row has room and must then still show their last column ("Gap").
REGION_TABS = {"diagnose": ["FrailZone", "Overfit"], "diagnose-regression": ["FrailZone", "Overfit"],
               "segmented-regression": ["Frailzone"]}


def page_cells():
    cells = [SETUP_CELL]
    for name, call in PAGES.items():
        cells.append(f"import ipywidgets as _w\n_out = _w.Output()\n_out.add_class('kv-probe-{name}')\n"
                     f"display(_out)\nwith _out:\n    {call}\n")
    cells.append("print('all pages open')")
    return cells


# Default tick labels (10 pt at 100 dpi) stay at least 9 px high on screen:
# a figure may be shown at no less than this share of the width it was drawn at.
MIN_FIGURE_SCALE = 9 / (10 * 100 / 72)

# Elements that must show all their text on one line, or all their content.
_CUT = r"""
([scope, minScale]) => {
  const cut = [], all = sel => document.querySelectorAll(sel.split(",").map(x => scope + " " + x.trim()).join(","));
  const area = document.querySelector(scope).getBoundingClientRect();
  const visible = el => { const r = el.getBoundingClientRect(), s = getComputedStyle(el);
                          return r.width > 0 && r.height > 0 && s.visibility !== "hidden"; };
  const name = el => {
    const probe = el.closest("[class*='kv-probe-']");
    const page = probe ? [...probe.classList].find(c => c.startsWith("kv-probe-")).slice(9) : "?";
    const text = el.tagName === "SELECT" && el.selectedIndex >= 0 ? el.options[el.selectedIndex].text
                 : (el.innerText || el.value || el.tagName);
    return page + ": " + text.trim().slice(0, 40).replace(/\s+/g, " ");
  };
  const lines = el => {
    const tops = new Set(), walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const range = document.createRange(); range.selectNodeContents(node);
      [...range.getClientRects()].filter(r => r.width > 1).forEach(r => tops.add(Math.round(r.top)));
    }
    return tops.size;
  };
  const canvas = document.createElement("canvas").getContext("2d");
  // A drop-down shows its choice in its box less its padding (the arrow's room):
  // a longer choice is cut ("All Featu...") without any overflow to measure.
  const choiceCut = el => {
    if (el.tagName !== "SELECT" || el.multiple || el.size > 1 || el.selectedIndex < 0) return false;
    const s = getComputedStyle(el);
    canvas.font = s.font;
    const text = canvas.measureText(el.options[el.selectedIndex].text).width;
    return text + parseFloat(s.paddingLeft) + parseFloat(s.paddingRight) > el.clientWidth + 1;
  };
  // A wide canvas (a deep tree) and a wide table's box are made to scroll
  // sideways: what they hide past their edge is in view once scrolled (a wide
  // table keeps its first column in view meanwhile, checked apart).
  const scroller = (el, kind) => (kind === "figure" || kind === "table") && el.closest(".kv-wide-canvas, .kv-wide-table");
  const check = (el, kind, oneLine) => {
    if (!visible(el)) return;
    const wide = kind === "table" && el.classList.contains("kv-wide-table");
    if ((!wide && el.scrollWidth > el.clientWidth + 1) || el.scrollHeight > el.clientHeight + 2)
      cut.push(kind + " overflows " + name(el) + ` (${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight})`);
    else if (oneLine && lines(el) > 1) cut.push(kind + " wraps " + name(el));
    else if (choiceCut(el)) cut.push(kind + " cuts its choice " + name(el) + ` (${el.clientWidth} px)`);
    else if (kind === "figure" && el.naturalWidth > 0 && el.getBoundingClientRect().width < minScale * el.naturalWidth - 1)
      cut.push(`figure shrunk ${name(el)} (${Math.round(el.getBoundingClientRect().width)} of ${el.naturalWidth} px)`);
    const r = el.getBoundingClientRect();
    const holder = scroller(el, kind);
    const outer = holder ? holder.getBoundingClientRect() : r;
    if (outer.right > area.right + 1 || outer.left < area.left - 1) {
      cut.push(`${kind} sticks out of the output area ${name(el)} (${Math.round(r.left)}..${Math.round(r.right)} `
               + `in ${Math.round(area.left)}..${Math.round(area.right)})`);
      return;
    }
    // What must show, axis by axis: the element, or across the page the box the
    // user scrolls it into view in, which must then show itself.  Sideways, a
    // scroll box hides what is past its edge (headless Chromium draws no
    // scroll bar to tell, and a user rarely looks for one), except a box made
    // to be scrolled: a wide canvas or a wide table's box.
    const shown = {x: [r.left, r.right, 1], y: [r.top, r.bottom, 2]};
    for (let a = el.parentElement, scrolled = false; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a), q = a.getBoundingClientRect();
      const box = {x: [s.overflowX, q.left + a.clientLeft, q.left + a.clientLeft + a.clientWidth],
                   y: [s.overflowY, q.top, q.bottom]};
      const hidden = Object.entries(box).find(([axis, [overflow, low, high]]) => {
        const [from, to, slack] = shown[axis];
        const scrolls = overflow === "auto" || overflow === "scroll";
        const canvas = axis === "x" && Boolean(scroller(a, kind));
        if (scrolls && (axis === "y" || canvas)) { shown[axis] = [low, high, slack]; return false; }
        return overflow !== "visible" && (to > high + slack || from < low - slack);
      });
      if (hidden) { cut.push(`${kind} clipped ${name(el)} (${hidden[0]} by ${a.className.trim().split(/\s+/).pop()})`); break; }
    }
  };
  all(".kv-form-label .widget-html-content, .widget-label, .widget-html-content > p")
    .forEach(el => check(el, "label", el.closest(".kv-form-label") !== null || /:\s*$/.test(el.innerText)));
  all(".widget-readout").forEach(el => check(el, "read-out", true));
  all(".widget-checkbox .widget-label-basic").forEach(el => check(el, "check box", true));
  all(".lm-TabBar-tabLabel, .p-TabBar-tabLabel, .widget-toggle-button")
    .forEach(el => check(el, "tab", true));
  // Buttons that show a text (an icon button's glyph sits in its padding).
  all(".widget-button").forEach(el => { if (el.innerText.trim()) check(el, "button", true); });
  all("select, input[type=text], input[type=number]").forEach(el => check(el, "control", false));
  all("table, .widget-output img").forEach(el => check(el, el.tagName === "IMG" ? "figure" : "table", false));
  // A form label and the control in the same row of the next column show side
  // by side: a form wrapped between them leaves the label at the end of one
  // line and its control at the start of the next.
  all(".kv-form-label").forEach(label => {
    const column = label.closest(".kv-form-col"), form = label.closest(".kv-form");
    if (!column || !form || !visible(label) || !/:\s*$/.test(label.innerText)) return;
    const columns = [...form.querySelectorAll(".kv-form-col")].filter(c => c.closest(".kv-form") === form);
    const next = columns[columns.indexOf(column) + 1];
    const row = [...column.children].indexOf(label);
    const control = next && next.children[row];
    if (!control || !visible(control) || control.querySelector(".kv-form-label") || control.classList.contains("kv-form-label")) return;
    const a = label.getBoundingClientRect(), b = control.getBoundingClientRect(), middle = (b.top + b.bottom) / 2;
    if (middle < a.top - 2 || middle > a.bottom + 2 || b.left < a.right - 2)
      cut.push(`label apart from its control ${name(label)} (${Math.round(a.left)},${Math.round(a.top)} and `
               + `${Math.round(b.left)},${Math.round(b.top)})`);
  });
  // No box is wider than the output area: a box as wide as its content over an
  // output (which Voila and JupyterLab lay out as a full-width table) takes an
  // unbounded width, and what wraps to that width (a note under a table) runs
  // off the page.  A wide table's own scroll box and a wide canvas hold what is
  // wider; only the outermost box too wide is named.
  const tooWide = [...document.querySelectorAll([".widget-box", ".widget-output", ".widget-html"]
                                               .map(x => scope + " " + x).join(","))]
    .filter(el => visible(el) && !(el.parentElement && el.parentElement.closest(".kv-wide-table, .kv-wide-canvas"))
                  && el.getBoundingClientRect().width > area.width + 1);
  tooWide.filter(el => !tooWide.some(other => other !== el && other.contains(el)))
    .forEach(el => cut.push(`box wider than the output area ${name(el)} `
                            + `(${Math.round(el.getBoundingClientRect().width)} px in ${Math.round(area.width)} px)`));
  // Nor does a line across a box (a rule, a message, a table) end past the area.
  [...document.querySelectorAll(scope + " .widget-inline-hbox")]
    .filter(el => visible(el) && !el.closest(".kv-wide-table, .kv-wide-canvas")
                  && (el.getBoundingClientRect().right > area.right + 1 || el.getBoundingClientRect().left < area.left - 1))
    .forEach(el => cut.push(`line past the output area ${name(el)} `
                            + `(${Math.round(el.getBoundingClientRect().left)}..${Math.round(el.getBoundingClientRect().right)} `
                            + `in ${Math.round(area.left)}..${Math.round(area.right)})`));
  // Nor does a form column run into its neighbour (a drop-down over the next label).
  all(".kv-form").forEach(form => {
    const columns = [...form.querySelectorAll(".kv-form-col")].filter(c => c.closest(".kv-form") === form && visible(c));
    columns.forEach((c, i) => columns.slice(i + 1).forEach(d => {
      const a = c.getBoundingClientRect(), b = d.getBoundingClientRect();
      if (Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1)
        cut.push(`form columns overlap ${name(c)} / ${name(d)}`);
    }));
  });
  return cut;
}
"""

_EMPTY_CHOOSERS = r"""
() => [...document.querySelectorAll("select")].filter(s => s.options.length > 0 && s.selectedIndex < 0)
        .map(s => (s.closest("[class*='kv-probe-']") || {className: "?"}).className.match(/kv-probe-[\w-]+/)[0])
"""


def _text(page, name):
    # The text as written, whether the front end lays the area out now or not
    # (JupyterLab skips the cells out of view).
    return page.locator(f".kv-probe-{name}").text_content()


def _tabs(page, name):
    """The labels of the tab buttons of page ``name``'s card."""
    return page.evaluate("s => [...document.querySelectorAll(s + ' .widget-toggle-button')].map(b => b.innerText)",
                         f".kv-probe-{name}")


# The area's markup and height, unchanged for ``quiet`` ms after it changed
# from ``before``, every figure decoded (an image takes its height only then,
# which a busy machine may do after the quiet time) and no page still being
# built (a tab's page is built at its first show, a line standing in for it
# meanwhile): the card has swapped its page and the front end laid it out.
_SWAPPED = """([selector, before, quiet]) => {
  const el = document.querySelector(selector), key = el.innerHTML.length + ":" + el.getBoundingClientRect().height;
  if (window.__kvArea !== key) { window.__kvArea = key; window.__kvAreaSince = Date.now(); return false; }
  const decoded = [...el.querySelectorAll("img")].every(img => img.complete);
  return key !== before && decoded && !el.querySelector(".kv-building") && Date.now() - window.__kvAreaSince > quiet;
}"""
_AREA_KEY = "s => { const el = document.querySelector(s); return el.innerHTML.length + ':' + el.getBoundingClientRect().height; }"


def _show_tab(page, name, label):
    button = page.locator(f".kv-probe-{name} .widget-toggle-button", has_text=label).first
    if "mod-active" in (button.get_attribute("class") or ""):
        return
    area = f".kv-probe-{name}"
    before = page.evaluate(_AREA_KEY, area)
    button.click()
    page.wait_for_function(_SWAPPED, arg=[area, before, 400], polling=100)


# Every page area as wide as the new window lays it out, unchanged for ``quiet`` ms:
# JupyterLab lays its panels out again some frames after a resize, later on a busy machine.
_LAID_OUT = """([width, quiet]) => {
  const areas = [...document.querySelectorAll("[class*='kv-probe-']")];
  const key = window.innerWidth + ":" + areas.map(a => Math.round(a.getBoundingClientRect().width)).join(",");
  if (window.__kvLayout !== key) { window.__kvLayout = key; window.__kvLayoutSince = Date.now(); return false; }
  return window.innerWidth === width && Date.now() - window.__kvLayoutSince > quiet;
}"""


def _check_widths(page, screenshots, prefix, every_tab_at=WIDTHS[:1], drawn_and_scrolled=False):
    """What is cut on every page at each width, as "width tab: finding" lines.

    Every tab of a card is measured at the widths ``every_tab_at`` (by default
    the narrowest, where things are cut first), its first tab at the others;
    the region tabs at every width.  With ``drawn_and_scrolled``, each tab at
    the narrowest width is also measured for figures drawn wider than the
    output area (on the pages ``DRAWN_FOR_THE_PAGE``) and for wide tables that
    lose their first column when scrolled.
    """
    found, scrolled = [], 0
    for width in WIDTHS:
        page.set_viewport_size({"width": width, "height": 1000})
        page.wait_for_function(_LAID_OUT, arg=[width, 500], polling=100)
        for name in PAGES:
            # In view first: JupyterLab leaves the cells out of view unrendered,
            # where the tab buttons read as empty texts.
            page.locator(f".kv-probe-{name}").scroll_into_view_if_needed()
            tabs = (_tabs(page, name) or [None])[:None if width in every_tab_at else 1]
            tabs += [label for label in REGION_TABS.get(name, []) if label not in tabs]
            for label in tabs:
                if label is not None:
                    _show_tab(page, name, label)
                here = [f"{width} {label or ''}: {line}" for line in page.evaluate(_CUT, [f".kv-probe-{name}", MIN_FIGURE_SCALE])]
                if drawn_and_scrolled and width == WIDTHS[0]:
                    boxes, lost = page.evaluate(_FIRST_COLUMN_KEPT, f".kv-probe-{name}")
                    scrolled += boxes
                    here += [f"{width} {label or ''}: {name}: {line}" for line in lost]
                    if name in DRAWN_FOR_THE_PAGE:
                        here += [f"{width} {label or ''}: {line}"
                                 for line in page.evaluate(_DRAWN_TOO_WIDE, f".kv-probe-{name}")]
                if here:
                    # A picture of each view with a finding (on a starved machine
                    # a picture of every view costs minutes).
                    page.locator(f".kv-probe-{name}").screenshot(
                        path=str(screenshots / f"{prefix}-{name}-{label or 'page'}-{width}.png"))
                found += here
            if tabs[0] is not None:
                _show_tab(page, name, tabs[0])
    if drawn_and_scrolled and not scrolled:
        found.append(f"{WIDTHS[0]}: no table scrolled sideways, so none was checked for its first column")
    return found


# The pages whose figures are drawn for the output area of a 1000 px window
# (the other pages' figures, drawn at 8 x 6 in, are shown scaled down).
DRAWN_FOR_THE_PAGE = ("fairness", "fairness-compare")

# Figures drawn wider than the output area they open in (a wide canvas apart:
# a diagram made to scroll sideways), as "page: natural width in area width".
_DRAWN_TOO_WIDE = r"""
scope => {
  const area = document.querySelector(scope), width = area.getBoundingClientRect().width;
  return [...area.querySelectorAll(".widget-output img")]
    .filter(img => img.naturalWidth > width + 1 && !img.closest(".kv-wide-canvas"))
    .map(img => `${scope.slice(10)}: figure drawn ${img.naturalWidth} px wide in ${Math.round(width)} px`);
}
"""

# A wide table scrolled to its far right keeps its first column's cells in its
# box.  Returns [tables that scroll, findings]; every table is scrolled back.
_FIRST_COLUMN_KEPT = r"""
scope => {
  const found = [];
  const boxes = [...document.querySelectorAll(scope + " .kv-wide-table")]
    .filter(box => box.scrollWidth > box.clientWidth + 1);
  boxes.forEach((box, i) => {
    box.scrollLeft = box.scrollWidth;
    const b = box.getBoundingClientRect(), left = b.left + box.clientLeft;
    box.querySelectorAll("tr > :first-child").forEach(cell => {
      const c = cell.getBoundingClientRect();
      if (c.width > 0 && (c.left < left - 1 || c.right > left + box.clientWidth + 1))
        found.push(`table ${i} scrolled by ${box.scrollLeft} px: "${cell.innerText.trim().slice(0, 30)}" out of view`);
    });
    box.scrollLeft = 0;
  });
  return [boxes.length, [...new Set(found)]];
}
"""


# (page, a tab to visit, the tab whose messages, read-outs and choices must stay)
ROUND_TRIPS = [("segmented", "Accuracy", "Segmentation"), ("fairness", "Metrics", "Setting"),
               ("fairness-compare", "Metrics", "Setting"), ("compare", "Accuracy", "Reliability"),
               ("diagnose", "Overfit", "FrailZone"), ("explain", "Local-Explainability", "Global-Explainability"),
               ("interpret", "Local-Interpretability", "Global-Interpretability"),
               ("select", "Correlation", "Distance Correlation"), ("diagnose-regression", "Accuracy", "Reliability"),
               ("segmented-regression", "Residual", "Segmentation"), ("fairness", "Setting", "Binning")]

# What the user set on a page: each chooser's choice, each box's text and each
# slider's handles.
_CHOICES = """scope => [...document.querySelectorAll(scope + " select, " + scope + " input, " + scope + " .noUi-handle")]
  .map(el => el.tagName === "SELECT" ? el.selectedIndex : el.tagName === "INPUT" ? el.type + ":" + el.value
             : el.getAttribute("aria-valuenow"))"""


def _round_trips(page, trips):
    for name, there, back in trips:
        _show_tab(page, name, back)
        before = _text(page, name), page.evaluate(_CHOICES, f".kv-probe-{name}")
        _show_tab(page, name, there)
        _show_tab(page, name, back)
        assert (_text(page, name), page.evaluate(_CHOICES, f".kv-probe-{name}")) == before, (name, back)


# The pages whose card opens on a row of tabs.
TABBED = ["diagnose", "explain", "interpret", "segmented", "compare", "fairness", "fairness-compare", "select",
          "diagnose-regression", "segmented-regression"]

# Every tabbed card drawn, and no widget drawn as a JavaScript error.
_ALL_DRAWN = """names => !document.querySelector('.jupyter-widgets-error-widget') &&
  names.every(n => document.querySelector('.kv-probe-' + n + ' .widget-toggle-button'))"""


def _drawn_in_view(page, name, deadline):
    """True once the card of page ``name``, scrolled into view, shows its tab buttons (before ``deadline``)."""
    from playwright.sync_api import TimeoutError as PlaywrightTimeoutError

    probe = page.locator(f".kv-probe-{name}")
    try:
        # At least a few seconds each: a card drawn meanwhile shows at once.
        probe.scroll_into_view_if_needed(timeout=max(5_000, 1000 * (deadline - time.monotonic())))
        probe.locator(".widget-toggle-button").first.wait_for(timeout=max(5_000, 1000 * (deadline - time.monotonic())))
        return True
    except PlaywrightTimeoutError:
        return False


def _open_drawn(open_fn, ready):
    """The page of every page cell (Voila or JupyterLab) once each card is drawn.

    On a starved machine both front ends have been seen to leave a fairness
    card undrawn (Voila reports "widget model not found" for a child of the
    card's box, which the kernel holds): the page is then opened once more in
    a fresh kernel, as a stalled Voila page is. Only a second such page fails.
    """
    from playwright.sync_api import TimeoutError as PlaywrightTimeoutError

    for attempt in (1, 2):
        page = open_fn(page_cells(), ready)
        try:
            page.wait_for_function(_ALL_DRAWN, arg=TABBED, timeout=60_000, polling=500)
            return page
        except PlaywrightTimeoutError:
            # JupyterLab draws a cell's widgets once it comes into view, as a
            # user scrolling down sees them: each card is looked at in view first.
            # A starved front end draws them slowly: one load-scaled wait for them all.
            deadline = time.monotonic() + STEP_TIMEOUT / 1000
            undrawn = [name for name in TABBED if not _drawn_in_view(page, name, deadline)]
            if not undrawn:
                return page
            if attempt == 2:
                pytest.fail(f"cards never showed drawn, twice: {undrawn}")
            # A warning, so that a green run's summary still counts the reopenings.
            warnings.warn(f"Cards left undrawn by the front end: {undrawn}; the page is opened again.")


def _train_on_page(page):
    """The first model of the training page trained there, so that its leaderboard is shown.

    It is trained under a new name (the page's own name is taken): the pages
    opened on the other models stay current.
    """
    train = page.locator(".kv-probe-train")
    train.locator("input[type=checkbox]").first.check()
    train.get_by_role("button", name="RUN").click()
    train.get_by_text("Model Training Done").wait_for(timeout=STEP_TIMEOUT)
    train.locator("table", has_text="train_").first.wait_for(timeout=STEP_TIMEOUT)


@pytest.mark.xdist_group("browser-fit")
def test_pages_in_voila_fit_keep_their_messages_and_start_their_choosers(open_page, screenshots):
    page = _open_drawn(open_page, "text=all pages open")
    page.wait_for_timeout(3000)
    assert page.evaluate(_EMPTY_CHOOSERS) == []
    _round_trips(page, ROUND_TRIPS)
    _train_on_page(page)
    page.locator(".kv-probe-train button.pbtn").first.click()  # the first model's parameter editors
    cut = _check_widths(page, screenshots, "pages")
    # The binning page's custom range at the narrowest width: a wider label and
    # read-out, in the feature's own units.
    page.set_viewport_size({"width": WIDTHS[0], "height": 1000})
    _show_tab(page, "fairness", "Binning")
    binning = page.locator(".kv-probe-fairness select")
    binning.nth(1).select_option("size")
    binning.nth(3).select_option("Custom")
    page.get_by_text("Custom Range:").wait_for()
    # The label changes first, the range after it: the read-out then shows the feature's
    # own units (its area, above 100) with two decimals.
    page.locator(".kv-probe-fairness .widget-readout", has_text=re.compile(r"\d{3,}\.\d\d\D+\d{3,}\.\d\d")).wait_for()
    page.locator(".kv-probe-fairness").screenshot(path=str(screenshots / "pages-fairness-custom-range.png"))
    cut += [f"custom range: {line}" for line in page.evaluate(_CUT, [".kv-probe-fairness", MIN_FIGURE_SCALE])]
    assert cut == [], "\n".join(cut)


@pytest.mark.xdist_group("browser-lab")
def test_pages_in_jupyterlab_fit_and_keep_their_messages(open_lab, screenshots):
    page = _open_drawn(open_lab, ".jp-RenderedText:has-text('all pages open')")
    page.wait_for_timeout(3000)
    _round_trips(page, ROUND_TRIPS[:2])
    _train_on_page(page)
    # JupyterLab as a user first sees it: the file browser open beside the notebook.
    assert page.locator("#jp-left-stack .jp-FileBrowser").is_visible()
    # Every tab at 1000 and 1400 px, where the output area is narrowest. At
    # 1000 px also: no figure drawn wider than its output area, and any table
    # that scrolls sideways keeps its first column in view.
    cut = _check_widths(page, screenshots, "lab", every_tab_at=WIDTHS[:2], drawn_and_scrolled=True)
    assert cut == [], "\n".join(cut)
