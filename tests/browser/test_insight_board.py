"""The interpretation dashboard in Chromium: one card per built-in interpretable model, driven by clicks."""

import pytest

from .conftest import mark_shown

pytestmark = [pytest.mark.browser, pytest.mark.xdist_group("browser-boards-a")]

# One kernel trains every model once on 150 seeded rows (a feature named in
# HTML checks that names show as text) and opens one card per model.  The
# notebook itself only builds a "Start" button: the work runs on its click, as
# comm messages from the page, so the page is served before the long part.
MODELS_CELL = r"""
import warnings
import numpy as np, pandas as pd, ipywidgets as w
import kelvra
from kelvra.models import GLMRegressor
ORDER = ["xgb2", "glm_typed", "xgb1", "gam", "tree", "figs", "ebm", "reludnn"]
FAST = {"gam": None, "tree": {"max_depth": 3}, "figs": {"max_depth": 2, "max_iter": 10},
        "xgb1": {"n_estimators": 20}, "xgb2": {"n_estimators": 20},
        "ebm": {"interactions": 2, "outer_bags": 1, "max_rounds": 100},
        "reludnn": {"hidden_layer_sizes": [8, 8], "max_epochs": 150}}
gen = np.random.default_rng(5)
n = 150
frame = pd.DataFrame({"a": gen.normal(size=n), "b": gen.uniform(size=n), "c": gen.normal(size=n),
                      "<b>f</b>": gen.normal(size=n), "g": gen.choice(["u", "v", "w"], size=n)})
frame["y"] = (2 * frame["a"] - frame["b"] + frame["a"] * frame["c"] + 0.5 * frame["<b>f</b>"]
              + (frame["g"] == "u") + gen.normal(scale=0.3, size=n))
exp = kelvra.Experiment()
_ = exp.data_loader(data=frame)
_ = exp.data_prepare(target="y", task_type="regression", silent=True)
cards = w.Output()

def start(_button):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for key, params in FAST.items():
            # A call with settings of its own says which: information, not a refusal.
            trained = exp.model_train(model=key, params=None if params is None else {key: params})
            assert trained.msg is None or trained.msg_type == "info", trained.msg
        # A GLM typed after the dataset: one coefficient group per categorical feature.
        ds = exp.dataset
        exp.model_train(model=GLMRegressor(feature_names=ds.feature_names, feature_types=ds.feature_types),
                        name="glm_typed")
    with cards:
        for key in ORDER:
            exp.model_interpret(key)

button = w.Button(description="Start")
button.on_click(start)
w.VBox([button, cards])
"""
ORDER = ["xgb2", "glm_typed", "xgb1", "gam", "tree", "figs", "ebm", "reludnn"]


# What each leaf output area of a card shows: the src of its one image, null
# without image, "many" with more than one (a figure must never show twice),
# "unseen" for an image laid out without width.
LEAVES = """card => Array.from(card.querySelectorAll('.widget-output'))
    .filter(o => !o.querySelector('.widget-output'))
    .map(o => { const imgs = o.querySelectorAll('img');
                if (imgs.length > 1) return 'many';
                if (imgs.length === 0) return null;
                return imgs[0].getBoundingClientRect().width > 0 ? imgs[0].src : 'unseen'; })"""
CARD = "document.querySelectorAll('.fix-img')[index]"


def _sources(page, index, count):
    """The image sources of card ``index`` once it shows ``count`` images, one per area at most.

    A view redraws in steps (the service's own drawing, the clear, the result's
    figure): reading only at a moment with the full count never sees the gap.
    """
    handle = page.wait_for_function(
        f"""([index, count]) => {{
            const shown = ({LEAVES})({CARD});
            const images = shown.filter(s => s !== null);
            return !shown.includes('many') && !shown.includes('unseen') && images.length === count ? images : false;
        }}""", arg=[index, count])
    return handle.json_value()


def _wait_images(page, index, count):
    """Wait until card ``index`` shows ``count`` images, one per area at most."""
    page.wait_for_function(
        f"""([index, count]) => {{
            const leaves = ({LEAVES})({CARD});
            return !leaves.includes('many') && !leaves.includes('unseen')
                && leaves.filter(s => s !== null).length === count;
        }}""", arg=[index, count])


def _wait_changed(page, index, position, old, count):
    """Wait until image ``position`` of card ``index`` differs from ``old``, with ``count`` images in all."""
    page.wait_for_function(
        f"""([index, position, old, count]) => {{
            const shown = ({LEAVES})({CARD});
            if (shown.includes('many') || shown.includes('unseen')) return false;
            const images = shown.filter(s => s !== null);
            return images.length === count && images[position] !== old;
        }}""", arg=[index, position, old, count])


def _show_tab(page, card, index, label, count):
    """Choose tab ``label`` of card ``index`` and wait until it shows ``count`` images drawn since.

    Two pages of a card may show as many images (a tree's picture and its
    decision path): the count alone can be met by the page shown before.
    """
    mark_shown(card.locator("img"))
    card.get_by_role("button", name=label, exact=True).click()
    page.wait_for_function(
        f"""([index, count]) => {{
            const leaves = ({LEAVES})({CARD});
            return !leaves.includes('many') && !leaves.includes('unseen')
                && leaves.filter(s => s !== null).length === count
                && {CARD}.querySelectorAll('img[data-kv-seen]').length === 0;
        }}""", arg=[index, count])


def test_interpretation_cards_of_every_model(open_page, screenshots):
    page = open_page([MODELS_CELL], "button:has-text('Start')")
    page.get_by_role("button", name="Start").click()
    page.wait_for_selector(f".fix-img >> nth={len(ORDER) - 1}")
    cards = {key: page.locator(".fix-img").nth(i) for i, key in enumerate(ORDER)}
    index = {key: i for i, key in enumerate(ORDER)}
    # Global pages: importance (two columns where the model has both), effects or tree pictures.
    global_images = {"xgb2": 4, "glm_typed": 2, "xgb1": 4, "gam": 2, "tree": 1, "figs": 2, "ebm": 4,
                     "reludnn": 4}
    for key, count in global_images.items():
        _wait_images(page, index[key], count)
    assert page.get_by_text("Interpreting:").count() == 0  # every progress row was emptied

    # XGB2: the main effect follows "Feature:", the interaction its dropdown and "Sliced:".
    xgb2, i = cards["xgb2"], index["xgb2"]
    fi, ei, main, inter = _sources(page, i, 4)
    xgb2.locator("select").nth(0).select_option(index=1)
    _wait_changed(page, i, 2, main, 4)
    now = _sources(page, i, 4)
    assert now[:2] == [fi, ei] and now[3] == inter
    main = now[2]
    xgb2.locator("select").nth(1).select_option(index=1)
    _wait_changed(page, i, 3, inter, 4)
    inter = _sources(page, i, 4)[3]
    xgb2.locator(".widget-checkbox input").nth(1).check()
    _wait_changed(page, i, 3, inter, 4)
    inter = _sources(page, i, 4)[3]
    xgb2.get_by_text("Original Scale").click()
    _wait_changed(page, i, 2, main, 4)
    _wait_changed(page, i, 3, inter, 4)
    _wait_images(page, i, 4)
    page.screenshot(path=str(screenshots / "insight_xgb2_global.png"), full_page=True)

    # Its local page: two columns for sample 0, both redrawn for sample 3; an index
    # past the data is reported in both columns and the page stays usable.
    _show_tab(page, xgb2, i, "Local-Interpretability", 2)
    before = _sources(page, i, 2)
    sample = xgb2.locator("input[type=number]")
    sample.fill("3")
    sample.press("Enter")
    _wait_changed(page, i, 0, before[0], 2)
    _wait_changed(page, i, 1, before[1], 2)
    sample.fill("20000")
    sample.press("Enter")
    page.wait_for_function(f"document.querySelectorAll('.fix-img')[{i}].querySelectorAll('.kv-error').length === 2")
    assert sample.input_value() == "10000" and _sources(page, i, 0) == []
    sample.fill("4")
    sample.press("Enter")
    _wait_images(page, i, 2)
    _show_tab(page, xgb2, i, "Global-Interpretability", 4)

    # GLM: choosing the categorical feature redraws the coefficient plot only.
    glm, i = cards["glm_typed"], index["glm_typed"]
    fi, coef = _sources(page, i, 2)
    assert glm.locator("select option").all_inner_texts() == ["Numeric", "g"]
    glm.locator("select").select_option("g")
    _wait_changed(page, i, 1, coef, 2)
    assert _sources(page, i, 2)[0] == fi
    _show_tab(page, glm, i, "Local-Interpretability", 1)
    glm.get_by_text("Centered:").wait_for()

    # XGB1: "Space:" keeps its place unseen; the WoE plot follows the main effect's feature.
    xgb1, i = cards["xgb1"], index["xgb1"]
    space = xgb1.locator(".widget-dropdown", has_text="Space:")
    assert space.evaluate("e => getComputedStyle(e).visibility") == "hidden"
    assert space.evaluate("e => e.getBoundingClientRect().height") > 0
    woe = _sources(page, i, 4)[3]
    xgb1.locator("select").first.select_option(index=1)
    _wait_changed(page, i, 3, woe, 4)
    _wait_images(page, i, 4)

    # Feature names render as text everywhere.
    options = page.locator(".fix-img select option").all_inner_texts()
    assert "<b>f</b>" in options
    assert page.evaluate("document.querySelectorAll('.fix-img select b').length") == 0

    # Trees: node and depth inputs redraw; FIGS offers each tree with its share.
    tree, i = cards["tree"], index["tree"]
    picture = _sources(page, i, 1)[0]
    depth = tree.locator("input[type=number]").first
    depth.fill("2")
    depth.press("Enter")
    _wait_changed(page, i, 0, picture, 1)
    # The diagram keeps the size it was drawn at (its node texts legible); a
    # narrow page scrolls it sideways.
    page.set_viewport_size({"width": 1000, "height": 1000})
    # Laid out again after the resize before it is measured; looked up at each try,
    # since a redraw puts a new image in place of the one found first.
    shown, drawn = page.wait_for_function(
        f"""index => {{
            const i = {CARD}.querySelector('.kv-wide-canvas img');
            return i && i.complete && i.getBoundingClientRect().width > 0
                ? [i.getBoundingClientRect().width, i.naturalWidth] : false;
        }}""", arg=i).json_value()
    assert drawn > 0 and abs(shown - drawn) <= 1, (shown, drawn)
    page.set_viewport_size({"width": 1500, "height": 1000})
    figs, i = cards["figs"], index["figs"]
    tree_choice = figs.locator("select").first
    assert all("%)" in text for text in tree_choice.locator("option").all_inner_texts())
    diagram, heatmap = _sources(page, i, 2)
    tree_choice.select_option(index=1)
    _wait_changed(page, i, 0, diagram, 2)
    _wait_changed(page, i, 1, heatmap, 2)
    _wait_images(page, i, 2)

    # Every local page of the other models shows one picture per column.
    for key, count in {"gam": 1, "tree": 1, "figs": 1, "ebm": 2, "reludnn": 1}.items():
        _show_tab(page, cards[key], index[key], "Local-Interpretability", count)
    # A tree's decision path too keeps the size it was drawn at.
    for key in ("tree", "figs"):
        shown, drawn = cards[key].locator(".kv-wide-canvas img").first.evaluate(
            "i => [i.getBoundingClientRect().width, i.naturalWidth]")
        assert drawn > 0 and abs(shown - drawn) <= 1, (key, shown, drawn)
    # The network's summary: the violin plot beside the local linear models' table.
    reludnn = cards["reludnn"]
    _show_tab(page, reludnn, index["reludnn"], "LLM-Summary", 1)
    reludnn.locator("table").first.wait_for()
    assert reludnn.locator("table").count() == 1
    assert page.locator(".fix-img .kv-error").count() == 0
    page.screenshot(path=str(screenshots / "insight_all.png"), full_page=True)
    assert page.evaluate("window.__x") is None
