"""The explanation page of XGB2 in Chromium: both tabs and the controls of each view."""

import pytest

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-a")]

EXPLAIN_CELLS = ["""
import numpy as np, pandas as pd
gen = np.random.default_rng(0)
x = gen.uniform(size=(150, 4))
frame = pd.DataFrame(x, columns=["x0", "x1", "x2", "x3"])
frame["y"] = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
import kelvra
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_prepare(target="y", silent=True)
_ = exp.model_train(model="xgb2")
""", 'exp.model_explain(model="xgb2")']

# The image sources of every output area of the shown tab, in page order
# (null for an area without an image).
SOURCES = """() => Array.from(document.querySelectorAll('.fix-img .widget-output'))
    .filter(area => area.offsetParent !== null && !area.querySelector('.widget-output'))
    .map(area => { const img = area.querySelector('img'); return img ? img.src : null; })"""


def test_explanation_page(open_page, screenshots):
    page = open_page(EXPLAIN_CELLS, ".widget-toggle-buttons")

    def wait_sources(condition):
        # The sources at the moment the condition held (a view being redrawn
        # passes through its status line and the service's own drawing).
        found = page.wait_for_function(f"() => {{ const s = ({SOURCES})(); return ({condition})(s) ? s : false; }}")
        return found.json_value()

    # Importance, one-feature PDP and ALE, two-feature PDP and ALE: one image each.
    first = wait_sources("s => s.length === 5 && s.every(src => src)")
    assert page.evaluate("document.querySelectorAll('.fix-img .widget-output img').length") == 5
    assert page.get_by_text("Calculating post-hoc statistics:").count() == 0

    univariate = page.locator(".fix-img select").first
    univariate.select_option(index=1)
    changed = wait_sources(f"s => s[1] !== {first[1]!r} && s[2] !== {first[2]!r} && s.every(src => src)")
    assert changed[0] == first[0] and changed[3:] == first[3:]

    page.locator(".fix-img .widget-checkbox input").nth(2).check()
    sliced = wait_sources(f"s => s[3] !== {first[3]!r} && s[4] !== {first[4]!r} && s.every(src => src)")
    assert sliced[0] == first[0]

    page.get_by_role("button", name="Local-Explainability").click()
    local = wait_sources("s => s.length === 2 && s.every(src => src)")
    index = page.locator(".checkbox-center input[type=number]")
    index.fill("5")
    index.press("Enter")
    fifth = wait_sources(f"s => s[0] !== {local[0]!r} && s[1] !== {local[1]!r} && s.every(src => src)")

    # Past the data: the field holds 10000, both columns say which rows there are, the page still works.
    index.fill("20000")
    index.press("Enter")
    page.wait_for_function("document.querySelector('.checkbox-center input[type=number]').value === '10000'")
    page.wait_for_function("""() => Array.from(document.querySelectorAll('.checkbox-center .widget-output'))
        .filter(area => area.innerText.includes('sample_id should be an integer from 0 to')).length === 2""")
    assert page.get_by_text("Traceback").count() == 0
    index.fill("3")
    index.press("Enter")
    wait_sources(f"s => s.length === 2 && s.every(src => src) && s[0] !== {fifth[0]!r}")

    # Switching tabs shows the pages as they were left, without running anything.
    page.get_by_role("button", name="Global-Explainability").click()
    left = wait_sources("s => s.length === 5 && s.every(src => src)")
    assert left[0] == first[0] and page.locator(".fix-img .widget-checkbox input").nth(2).is_checked()
    page.screenshot(path=str(screenshots / "explain_global.png"), full_page=True)
    page.get_by_role("button", name="Local-Explainability").click()
    wait_sources("s => s.length === 2 && s.every(src => src)")
    assert index.input_value() == "3"
    page.screenshot(path=str(screenshots / "explain_local.png"), full_page=True)
    page.get_by_role("button", name="Global-Explainability").click()
    assert wait_sources("s => s.length === 5 && s.every(src => src)") == left
