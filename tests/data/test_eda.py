"""Exploratory plot classes, the association measures and the two data utilities."""

import random

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from scipy.stats import gaussian_kde

from kelvra.data import eda
from kelvra.data.consistency_audit.correlation import correlation_ratio, symmetric_theil_u_correlation
from kelvra.data.eda import (BarPlot, BivariatePlot, BoxHorizontalPlot, BoxVerticalPlot, CorrelationGraphPlot,
                             DataDescriber, HeatmapPlot, HisDensityPlot, MultivariatePlot, ScatterPlot,
                             StackbarPlot, UnivariatePlot, _HisDensityPlot)


@pytest.fixture
def shown(monkeypatch):
    """Records what the module displays in the notebook."""
    seen = []
    monkeypatch.setattr(eda, "display", lambda obj: seen.append(obj.value))
    return seen


@pytest.fixture(scope="module")
def frame():
    gen = np.random.default_rng(5)
    n = 200
    text = gen.choice(["a", "b", "c"], size=n).astype(object)
    text[[3, 7]] = np.nan
    zero_iqr = np.full(n, 5.0)
    zero_iqr[:35] = np.arange(35) * 10.0
    return pd.DataFrame({
        "f": gen.normal(size=n),
        "i": gen.integers(0, 50, size=n),
        "c": text,
        "g": gen.choice([2, 10, 1], size=n),
        "k": np.full(n, 3.0),
        "u29": np.arange(n) % 29,
        "u30": np.arange(n) % 30,
        "z": zero_iqr,
    })


META = {"f": "numerical", "i": "numerical", "c": "categorical", "g": "categorical", "k": "numerical",
        "u29": "numerical", "u30": "Numerical", "z": "numerical", "odd": "other"}


def _bar_heights(fig):
    return [p.get_height() for p in fig.axes[0].patches]


def test_univariate_charts_by_type(frame):
    plot = UnivariatePlot(frame, META)
    fig = plot.plot(["f", "c"], figsize=(5, 4))
    ax = fig.axes[0]
    assert len(ax.patches) == 20 and ax.get_xlabel() == "f"
    assert tuple(fig.get_size_inches()) == (5, 4)
    curve = ax.lines[0]
    assert curve.get_color() == "red" and curve.get_linestyle() == "--"
    xs = curve.get_xdata()
    assert len(xs) == 100 and xs[0] == frame["f"].min() and xs[-1] == frame["f"].max()
    np.testing.assert_allclose(curve.get_ydata(), gaussian_kde(frame["f"].to_numpy())(xs))
    assert sum(p.get_height() * p.get_width() for p in ax.patches) == pytest.approx(1.0)
    bars = plot.plot(["g"])
    labels = [t.get_text() for t in bars.axes[0].get_xticklabels()]
    assert labels == ["1", "2", "10"]  # numeric order, not text order
    # Shares, as a numerical feature's value bars give them, and said on the axis.
    assert _bar_heights(bars) == pytest.approx(frame["g"].value_counts(normalize=True).loc[[1, 2, 10]].tolist())
    assert bars.axes[0].get_ylabel() == "Share of rows" and ax.get_ylabel() == "Density"
    before = plt.get_fignums()
    assert plot.plot(["u30"]) is None and plt.get_fignums() == before


@settings(max_examples=60, deadline=None)
@given(st.integers(-10**12, 10**12), st.lists(st.integers(0, 40), min_size=2, max_size=30, unique=True),
       st.integers(1, 3))
def test_a_few_whole_numbers_are_drawn_on_ticks_naming_each_in_full(base, offsets, repeat):
    values = np.repeat(np.array([base + 7 * offset for offset in offsets], dtype=float), repeat)
    fig = _HisDensityPlot(pd.DataFrame({"n": values})).plot(feature_name="n")
    texts = [t.get_text() for t in fig.axes[0].get_xticklabels()]
    assert texts == [str(base + 7 * offset) for offset in sorted(offsets)]
    plt.close(fig)


def test_histogram_defaults_log_scale_and_float_labels():
    table = pd.DataFrame({"x": [1.0, 2.0, 2.0, 3.5, 4.0, 7.0], "y": [1.0, 1.0, 2.0, 2.0, 2.0, 1.0]})
    fig = _HisDensityPlot(table).plot(feature_name="x")
    assert len(fig.axes[0].patches) == 10 and fig.axes[0].get_yscale() == "linear"
    assert tuple(fig.get_size_inches()) == (8, 6)
    assert _HisDensityPlot(table).plot(4, "x", True).axes[0].get_yscale() == "log"
    labels = [t.get_text() for t in BarPlot(table).plot(feature_name="y").axes[0].get_xticklabels()]
    assert labels == ["1.0", "2.0"]


@pytest.mark.parametrize("values", [["a", "b", "c"], [np.nan, np.nan], [4.0, 4.0, 4.0], [4.0, np.nan, 4.0]],
                         ids=["text", "all missing", "constant", "constant beside a missing value"])
def test_density_unavailable_shows_message_and_draws_nothing(values, shown):
    before = plt.get_fignums()
    assert _HisDensityPlot(pd.DataFrame({"x": values})).plot(feature_name="x") is None
    assert shown == ["The data of this feature is unavailable"]
    assert plt.get_fignums() == before


def test_unknown_column_fails_before_any_figure(frame):
    before = plt.get_fignums()
    for call in (lambda: BarPlot(frame).plot(feature_name=None),
                 lambda: StackbarPlot(frame).plot("c", "nope"),
                 lambda: ScatterPlot(frame).plot("nope", "f")):
        with pytest.raises(IndexError):
            call()
    assert plt.get_fignums() == before


def _stack_reference(first, second):
    # The plain per-pair count: a value that equals nothing (NaN) counts nowhere.
    return np.array([[int(np.sum((second == s) & (first == p))) for p in np.unique(first)]
                     for s in np.unique(second)])


def test_stacked_bars_match_per_pair_counts():
    gen = np.random.default_rng(1)
    first = gen.choice([10.0, 2.0, np.nan, 5.0], size=80)
    second = gen.choice([1.0, 3.0, 7.0], size=80)
    second[:3] = np.nan
    table = pd.DataFrame({"a": first, "b": second})
    fig = StackbarPlot(table).plot("a", "b")
    ax = fig.axes[0]
    expected = _stack_reference(first, second)
    heights = np.array(_bar_heights(fig)).reshape(expected.shape)
    np.testing.assert_array_equal(heights, expected)
    assert [t.get_text() for t in ax.get_xticklabels()][:3] == ["2.0", "5.0", "10.0"]
    assert ax.get_legend().get_title().get_text() == "b" and ax.get_ylabel() == "count"
    # The same feature twice gives a diagonal table.
    twice = np.array(_bar_heights(StackbarPlot(table).plot("b", "b"))).reshape(4, 4)
    np.testing.assert_array_equal(twice, np.diag(np.diag(_stack_reference(second, second))))


@pytest.mark.parametrize("order", [("code", "city"), ("city", "code")])
def test_stacked_bars_of_number_codes_with_missing_values_beside_text(order):
    # The table mixes types, so the codes reach the chart as objects beside NaN: each code is still one bar
    # or segment, and the missing codes count nowhere, as in a table of numbers alone.
    gen = np.random.default_rng(3)
    code = gen.choice([3.0, 1.0, 2.0, np.nan], size=60)
    table = pd.DataFrame({"code": code, "city": gen.choice(["x", "y", "z"], size=60)})
    ax = StackbarPlot(table).plot(*order).axes[0]
    expected = pd.crosstab(table[order[1]], table[order[0]])
    assert [t.get_text() for t in ax.get_legend().get_texts()][:len(expected)] == [str(v) for v in expected.index]
    heights = np.array(_bar_heights(ax.figure)).reshape(-1, len(ax.get_xticklabels()))
    shown = heights[:len(expected.index), :len(expected.columns)]
    np.testing.assert_array_equal(shown, expected.to_numpy())
    assert heights.sum() == expected.to_numpy().sum()


def test_missing_text_values_are_a_labelled_level():
    # Text beside None or NaN cannot be ordered: the missing values count as one level, drawn last.
    table = pd.DataFrame({"grade": ["b", None, "a", "b", np.nan, "a", "b"],
                          "sex": ["M", "F", "F", None, "M", "M", "F"]})
    bars = BarPlot(table).plot(feature_name="grade")
    assert [t.get_text() for t in bars.axes[0].get_xticklabels()] == ["a", "b", "(missing)"]
    assert _bar_heights(bars) == pytest.approx([2 / 7, 3 / 7, 2 / 7])
    stacked = StackbarPlot(table).plot("grade", "sex")
    assert [t.get_text() for t in stacked.axes[0].get_xticklabels()] == ["a", "b", "(missing)"]
    assert [t.get_text() for t in stacked.axes[0].get_legend().get_texts()] == ["F", "M", "(missing)"]
    # rows: F, M, missing sex; columns: a, b, missing grade
    np.testing.assert_array_equal(np.array(_bar_heights(stacked)).reshape(3, 3), [[1, 1, 1], [1, 1, 1], [0, 1, 0]])


@pytest.mark.parametrize("values, texts, shares, rows", [
    # The number 1 and the text "1": two levels, drawn on two ticks (they shared one, bar over bar).
    ([1, "1", "a", "1", 1, 1], ["1", "'1'", "a"], [3 / 6, 2 / 6, 1 / 6], [[0, 4, 5], [1, 3], [2]]),
    # A text value "(missing)" beside missing cells: the text is quoted, the missing level keeps its name.
    (["(missing)", None, "b", "(missing)", np.nan, "(missing)"], ["'(missing)'", "b", "(missing)"],
     [3 / 6, 1 / 6, 2 / 6], [[0, 3, 5], [2]]),
    # True equals 1 for numpy and pandas, which counted them as one level (the model scale keeps two).
    ([1, True, "a", True, 1.0, 1], ["1", "True", "a"], [3 / 6, 2 / 6, 1 / 6], [[0, 4, 5], [1, 3], [2]]),
])
def test_levels_that_print_alike_are_told_apart_in_every_chart(values, texts, shares, rows):
    table = pd.DataFrame({"v": pd.Series(values, dtype=object), "sex": ["M", "F", "F", "M", "M", "F"],
                          "w": [1.0, 5.0, 3.0, 2.0, 6.0, 0.5]})
    bars = BarPlot(table).plot(feature_name="v").axes[0]
    assert [t.get_text() for t in bars.get_xticklabels()] == texts
    assert [p.get_x() + p.get_width() / 2 for p in bars.patches] == pytest.approx([0, 1, 2])
    assert _bar_heights(bars.figure) == pytest.approx(shares)
    stacked = StackbarPlot(table).plot("v", "sex").axes[0]
    assert [t.get_text() for t in stacked.get_xticklabels()] == texts
    assert [t.get_text() for t in StackbarPlot(table).plot("sex", "v").axes[0].get_legend().get_texts()] == texts
    # Boxes: one per level present (missing cells have none), each spanning its own rows' quartiles.
    upright = BoxVerticalPlot(table).plot("v", "w").axes[0]
    assert [t.get_text() for t in upright.get_xticklabels()] == texts[:len(rows)]
    for patch, held in zip(upright.patches, rows):
        heights = patch.get_path().vertices[:, 1]
        assert (heights.min(), heights.max()) == pytest.approx(tuple(np.percentile(table["w"][held], [25, 75])))


@settings(max_examples=40, deadline=None)
@given(st.lists(st.text(alphabet=" ab", max_size=2), min_size=1, max_size=4, unique=True), st.data())
def test_every_level_of_a_text_column_has_a_tick_text_of_its_own(levels, data):
    # The empty text printed as nothing: its bar or segment stood under a blank tick.
    rows = data.draw(st.lists(st.sampled_from(levels + [None]), min_size=2, max_size=12))
    table = pd.DataFrame({"v": pd.Series(rows, dtype=object), "sex": (["M", "F"] * 6)[:len(rows)]})
    held = [level for level in levels if level in rows]
    for ax in (BarPlot(table).plot(feature_name="v").axes[0], StackbarPlot(table).plot("v", "sex").axes[0]):
        ticks = [t.get_text() for t in ax.get_xticklabels()]
        plt.close(ax.figure)
        assert len(ticks) == len(held) + (None in rows) and all(ticks) and len(set(ticks)) == len(ticks), ticks
        if "" in held:
            assert ticks[sorted(held).index("")] == "''"


def test_the_heatmap_keeps_true_and_1_apart_as_the_bars_do():
    gen = np.random.default_rng(3)
    levels = gen.integers(0, 3, 60)
    table = pd.DataFrame({"v": pd.Series([[1, True, "a"][i] for i in levels], dtype=object),
                          "x": levels * 1.5 + gen.normal(size=60)})
    heat = MultivariatePlot(table, {"v": "categorical", "x": "numerical"}).plot("correlation_heatmap").axes[0]
    x = table["x"].to_numpy()
    # The correlation ratio eta of x on the three levels, recounted from the group means.
    between = sum((levels == g).sum() * (x[levels == g].mean() - x.mean()) ** 2 for g in range(3))
    eta = np.sqrt(between / ((x - x.mean()) ** 2).sum())
    assert float(heat.collections[0].get_array().reshape(2, 2)[0, 1]) == pytest.approx(eta)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.sampled_from([1, "1", True, "True", 2, "2", "(missing)", "a", None, np.nan]), max_size=30))
def test_bars_of_any_mix_of_levels_are_one_per_level_on_ticks_of_their_own(values):
    plt.close("all")
    values = values + ["a"]  # a text among them: the missing cells are a level of their own, "(missing)"
    column = pd.Series(values, dtype=object)
    ax = BarPlot(pd.DataFrame({"v": column})).plot(feature_name="v").axes[0]
    texts = [t.get_text() for t in ax.get_xticklabels()]
    # Each level (a number, a text, the missing cells) is a bar of its own, on its own tick.
    kinds = {(type(v) if isinstance(v, (str, bool)) else float, v) for v in values if not pd.isna(v)}
    assert len(texts) == len(set(texts)) == len(ax.patches) == len(kinds) + bool(column.isna().any())
    # A text is quoted where a number, or the missing cells' level, prints as it does.
    alike = {str(v) for v in values if not isinstance(v, str) and not pd.isna(v)}
    alike |= {"(missing)"} if column.isna().any() else set()
    shares = {}
    for v in values:
        key = "(missing)" if pd.isna(v) else repr(v) if isinstance(v, str) and v in alike else str(v)
        shares[key] = shares.get(key, 0) + 1 / len(values)
    assert dict(zip(texts, _bar_heights(ax.figure))) == pytest.approx(shares)


def test_an_ordered_category_keeps_its_order_in_every_chart():
    size = pd.Categorical(["small", "large", "medium", None, "large", "small", "large"],
                          categories=["small", "medium", "large", "huge"], ordered=True)
    table = pd.DataFrame({"size": size, "sex": ["M", "F", "F", "M", "M", "F", "F"],
                          "w": [1.0, 5.0, 3.0, 2.0, 6.0, 0.0, 4.0]})
    order = ["small", "medium", "large"]  # "huge" holds no row
    bars = BarPlot(table).plot(feature_name="size")
    assert [t.get_text() for t in bars.axes[0].get_xticklabels()] == order + ["(missing)"]
    assert _bar_heights(bars) == pytest.approx([2 / 7, 1 / 7, 3 / 7, 1 / 7])
    stacked = StackbarPlot(table).plot("size", "sex")
    assert [t.get_text() for t in stacked.axes[0].get_xticklabels()] == order + ["(missing)"]
    # rows: F, M; columns in the category's order
    np.testing.assert_array_equal(np.array(_bar_heights(stacked)).reshape(2, 4), [[1, 1, 2, 0], [1, 0, 1, 1]])
    legend = StackbarPlot(table).plot("sex", "size").axes[0].get_legend()
    assert [t.get_text() for t in legend.get_texts()] == order + ["(missing)"]
    upright = BoxVerticalPlot(table).plot("size", "w").axes[0]
    assert [t.get_text() for t in upright.get_xticklabels()] == order
    lying = BoxHorizontalPlot(table).plot("w", "size").axes[0]
    assert [t.get_text() for t in lying.get_yticklabels()] == order


def test_stacked_bars_without_rows():
    fig = StackbarPlot(pd.DataFrame({"a": [], "b": []})).plot("a", "b")
    assert len(fig.axes[0].patches) == 0 and fig.axes[0].get_xlabel() == "a"


@pytest.mark.parametrize("cls,pair,log_axes", [
    (BoxVerticalPlot, ("g", "f"), ("linear", "symlog")),
    (BoxHorizontalPlot, ("f", "g"), ("symlog", "linear")),
    (ScatterPlot, ("f", "i"), ("symlog", "symlog")),
])
def test_box_and_scatter_axes(frame, cls, pair, log_axes):
    plain = cls(frame).plot(*pair)
    ax = plain.axes[0]
    assert (ax.get_xlabel(), ax.get_ylabel()) == pair
    assert (ax.get_xscale(), ax.get_yscale()) == ("linear", "linear")
    assert tuple(plain.get_size_inches()) == (8, 6)
    logged = cls(frame).plot(*pair, log_scale="yes").axes[0]
    assert (logged.get_xscale(), logged.get_yscale()) == log_axes


def test_bivariate_picks_chart_by_types(frame, monkeypatch):
    plot = BivariatePlot(frame, META)
    calls = []
    for attr in ("hisden", "bar", "stack", "bvp", "bhp", "sca"):
        monkeypatch.setattr(getattr(plot, attr), "plot",
                            lambda *a, _attr=attr, **k: calls.append((_attr, k)) or _attr)
    cases = [(["c", "g"], "stack"), (["c", "f"], "bvp"), (["f", "c"], "bhp"), (["f", "i"], "sca"),
             (["f", "f"], "hisden"), (["g", "g"], "bar"), (["u30", "f"], None), (["u30", "u30"], None)]
    for pair, chart in cases:
        calls.clear()
        assert plot.plot(pair + ["extra"]) == chart
        assert [c[0] for c in calls] == ([chart] if chart else [])
    plot.plot(["f", "f"])
    assert calls[-1][1] == {"feature_name": "f", "bins": 20, "figsize": (6, 6)}
    with pytest.raises(KeyError):
        plot.plot(["missing", "f"])


def _graph(values, names=("a", "b", "c")):
    return CorrelationGraphPlot(correlation=pd.DataFrame(values, columns=list(names)))


def _edge_colours(fig):
    return fig.axes[0].collections[1].get_edgecolor() if len(fig.axes[0].collections) > 1 else []


def test_correlation_graph_edges_title_and_seeding():
    upper = np.array([[1.0, 0.2, 0.2001], [0.9, 1.0, np.nan], [0.9, 0.9, 1.0]])
    fig = _graph(upper).plot(random_state=7)
    after = np.random.random()
    np.random.seed(7)
    assert after == np.random.random()
    assert fig.axes[0].get_title() == "Correlation Cut-off at 0.20"
    # Only the pair (a, c) exceeds the cut-off; the lower triangle is never read.
    assert len(_edge_colours(fig)) == 1
    assert _graph(upper).plot(corr_threshold=1).axes[0].get_title() == "Correlation Cut-off at 1.00"
    assert len(_edge_colours(_graph(upper).plot(corr_threshold=-1))) == 2
    signed = _graph(np.array([[1, -0.5, 0.5], [0, 1, 0], [0, 0, 1]]))
    green, orange = _edge_colours(signed.plot())
    assert green[1] > green[0] and orange[0] > orange[2]
    assert len(fig.axes) == 3  # graph, colour-bar holder, colour bar


def test_correlation_matrix_by_feature_types(monkeypatch):
    gen = np.random.default_rng(2)
    n = 60
    table = pd.DataFrame({
        "c1": gen.choice(["x", "y", -1], size=n).astype(object),
        "n1": gen.normal(size=n),
        "c2": gen.choice(["p", "q"], size=n).astype(object),
        "n2": gen.normal(size=n),
        "odd": gen.normal(size=n),
    })
    table.loc[[0, 5], "c1"] = np.nan
    meta = {"c1": "categorical", "n1": "numerical", "c2": "categorical", "n2": "numerical", "odd": "text"}
    real_ratio = eda.correlation_ratio
    matrix = MultivariatePlot(table, meta).heatmap.correlation
    assert list(matrix.columns) == list(table.columns) == list(matrix.index)
    assert matrix.loc["odd"].isna().all() and matrix["odd"].isna().all()
    np.testing.assert_allclose(matrix.loc[["n1", "n2"], ["n1", "n2"]],
                               table[["n1", "n2"]].corr(method="spearman"))
    codes = pd.Series(pd.factorize(table["c1"])[0]).replace(-1, np.nan)
    keep = codes.notna().to_numpy()
    # Each ratio is taken over the rows where the category is present (missing codes left out).
    for cat, cat_codes, rows in (("c1", codes.to_numpy(), keep), ("c2", pd.factorize(table["c2"])[0], slice(None))):
        for num in ("n1", "n2"):
            assert matrix.loc[num, cat] == matrix.loc[cat, num] == pytest.approx(
                real_ratio(np.asarray(cat_codes, dtype=float)[rows], table[num].to_numpy()[rows]))
    theil = symmetric_theil_u_correlation(codes[keep].to_numpy(),
                                          pd.factorize(table["c2"])[0][keep].astype(float))
    assert matrix.loc["c1", "c2"] == matrix.loc["c2", "c1"] == pytest.approx(theil)
    assert matrix.loc["c1", "c1"] == 1.0


@pytest.mark.parametrize("features, names", [
    (["f", "i"], ["Spearman ρ (-1 to 1)"]),
    (["f", "c"], ["η (0 to 1, no sign)"]),
    (["c", "g"], ["Theil's U (0 to 1, no sign)"]),
    (["f", "i", "c", "g"], ["Spearman ρ (-1 to 1)", "η (0 to 1, no sign)", "Theil's U (0 to 1, no sign)"]),
])
def test_the_heatmap_names_the_statistic_of_each_kind_of_pair(frame, features, names):
    fig = MultivariatePlot(frame[features], META).plot("correlation_heatmap")
    assert fig.axes[0].get_title() == "Feature Associations"
    assert fig.axes[1].get_ylabel() == "   ".join(names)
    note = eda.association_note(META, features)
    assert note.startswith("A pair's association is ") and note.count("(") == len(names)
    assert ("no sign" in note) == (features != ["f", "i"])


def test_multivariate_views_and_heatmap_sizes(frame):
    plot = MultivariatePlot(frame[["f", "i", "c"]], META)
    assert tuple(plot.plot("correlation_heatmap").get_size_inches()) == (6, 6)
    assert plot.plot("correlation_graph").axes[0].get_title().startswith("Correlation Cut-off")
    assert plot.plot("other") is None
    fig = HeatmapPlot(correlation=pd.DataFrame(np.zeros((2, 2)))).plot()
    assert tuple(fig.get_size_inches()) == (8, 6)
    assert fig.axes[1].get_ylim() == (-1.0, 1.0)


@pytest.mark.parametrize("a,b,expected", [
    ([0, 0, 1, 1], [5, 5, 7, 7], 1.0),
    ([0, 1, 0, 1], [0, 0, 1, 1], 0.0),
    ([0, 0, 0], [1, 1, 1], np.nan),
    ([], [], np.nan),
])
def test_symmetric_theil_u(a, b, expected):
    np.testing.assert_allclose(symmetric_theil_u_correlation(np.array(a, float), np.array(b, float)), expected)


def test_symmetric_theil_u_against_entropies():
    gen = np.random.default_rng(0)
    a = gen.integers(0, 3, size=300).astype(float)
    b = (a + gen.integers(0, 2, size=300)) % 4

    def h(*cols):
        _, counts = np.unique(np.column_stack(cols), axis=0, return_counts=True)
        p = counts / counts.sum()
        return -(p * np.log(p)).sum()

    expected = 2 * (h(a) + h(b) - h(a, b)) / (h(a) + h(b))
    assert symmetric_theil_u_correlation(a, b) == pytest.approx(expected)


def test_correlation_ratio():
    codes = np.array([0, 0, 1, 1, 2, 2], float)
    y = np.array([1.0, 3.0, 5.0, 7.0, 2.0, 2.0])
    means = np.array([2.0, 6.0, 2.0])
    between = 2 * ((means - y.mean()) ** 2).sum()
    assert correlation_ratio(codes, y) == pytest.approx(np.sqrt(between / ((y - y.mean()) ** 2).sum()))
    assert correlation_ratio(codes, np.ones(6)) == 0.0
    assert np.isnan(correlation_ratio(np.array([]), np.array([])))


def test_histogram_density_layouts(frame):
    x29, x30 = frame["u29"].to_numpy(), frame["u30"].to_numpy()
    three = HisDensityPlot.plot(x29, False, 29)
    assert list(three) == ["10", "15", "20"] and three["10"] == three["20"]
    assert len(three["15"]["height"]) == 29
    wide = HisDensityPlot().plot(x=x30, jupyter=False, unique_num=30)
    assert [len(wide[k]["mid"]) for k in wide] == [10, 15, 20]
    entry = wide["15"]
    widths = np.diff(np.histogram(x30, bins=15)[1])
    assert np.sum(np.array(entry["height"]) * widths) == pytest.approx(1.0)
    np.testing.assert_allclose(entry["density"], gaussian_kde(x30.astype(float))(entry["mid"]))
    notebook = HisDensityPlot.plot(x29, None, 29)["10"]
    assert list(notebook) == ["height", "mid", "density_x", "density_y"] and len(notebook["mid"]) == 29
    gen = np.random.default_rng(0)
    x = gen.normal(size=1000)
    fd = HisDensityPlot.plot(x, True, 1000)
    q1, q3 = np.quantile(x, [0.25, 0.75])
    bins = int(np.ceil((x.max() - x.min()) / (2 * (q3 - q1) / 1000 ** (1 / 3))))
    assert list(fd) == ["10"] and len(fd["10"]["height"]) == bins
    assert fd["10"]["density_x"][0] == x.min() and len(fd["10"]["density_y"]) == 100


def test_histogram_density_failures(frame):
    z = frame["z"].to_numpy()
    assert len(HisDensityPlot.plot(z, False, 36)["20"]["mid"]) == 20
    with pytest.raises((OverflowError, ValueError)):
        HisDensityPlot.plot(z, True, 36)  # zero interquartile range
    with pytest.raises(Exception):
        HisDensityPlot.plot(frame["k"].to_numpy(), False, 1)


def test_data_describer():
    table = pd.DataFrame({"c": ["x", "y", np.nan, "x", 3], "n": [1, 2, 3, 4, 5],
                          "e": [np.nan] * 5, "o": [1.0, 1.0, 2.0, 2.0, 2.0]})
    meta = {"c": "categorical", "n": "numerical", "e": "numerical", "o": "other"}
    before = table.copy()
    result = DataDescriber(table).describe_onetype(meta)
    assert list(result) == ["c", "n", "e", "o"]
    cat = result["c"]["categorical"]
    assert cat["unique"] == 4 and cat["missing"] == 1
    assert cat["top5"][0][0] == "x" and cat["top5"][1][0] == 2 and "nan" in cat["top5"][0] and "3" in cat["top5"][0]
    num = result["n"]["numerical"]
    assert list(num) == ["missing", "count", "mean", "std", "min", "25%", "50%", "75%", "max"]
    assert all(isinstance(v, float) for v in num.values()) and num["mean"] == 3.0
    assert result["e"]["numerical"]["missing"] == 5.0 and result["e"]["numerical"]["count"] == 0.0
    assert "numerical" in result["o"]
    pd.testing.assert_frame_equal(table, before)
    assert DataDescriber(pd.DataFrame()).describe_onetype({}) == {}


@pytest.mark.parametrize("missing_every, sampled", [(4, True), (2, False)])
def test_a_large_scatter_samples_among_the_rows_holding_both_values(missing_every, sampled, monkeypatch):
    # Rows missing a value are no point: a sample drawn among every row would draw fewer points than it says.
    monkeypatch.setattr(eda, "EXACT_ROWS", 50)
    gen = np.random.default_rng(4)
    table = pd.DataFrame({"a": gen.normal(size=200), "b": gen.normal(size=200), "c": ["u"] * 200})
    table.loc[::missing_every, "a"] = np.nan
    table.loc[1::missing_every * 2, "b"] = np.nan
    both = table[["a", "b"]].dropna()
    ax = ScatterPlot(table).plot("a", "b").axes[0]
    drawn = np.asarray(ax.collections[0].get_offsets(), dtype=float)
    assert np.isfinite(drawn).all() and len(drawn) == min(50, len(both))
    assert set(map(tuple, drawn.tolist())) <= set(map(tuple, both.to_numpy().tolist()))
    assert len(both) == (125 if sampled else 50)
    assert [t.get_text() for t in ax.texts] == ([f"50 of {len(both)} rows drawn at random"] if sampled else [])


@pytest.mark.parametrize("column", [pd.Series(["a", None, np.nan, pd.NA, "a"], dtype=object),
                                    pd.Series(["a", None, "a", None, pd.NA], dtype="string[pyarrow]"),
                                    pd.Series(["a", np.nan, "a", None, np.nan], dtype="str")])
def test_data_describer_counts_every_kind_of_missing_value_as_one_level(column):
    described = DataDescriber(pd.DataFrame({"c": column})).describe_onetype({"c": "categorical"})["c"]["categorical"]
    assert described == {"unique": 2, "top5": [["nan", "a"], [3, 2]], "missing": 3}


def test_large_tables_draw_a_stated_sample_and_binned_densities(frame, monkeypatch):
    """Past the exact-drawing size a scatter shows a random sample and a density comes from binned counts."""
    monkeypatch.setattr(eda, "EXACT_ROWS", 50)
    fig = ScatterPlot(frame).plot("f", "i")
    ax = fig.axes[0]
    drawn = ax.collections[0].get_offsets()
    assert len(drawn) == 50 and ax.texts[-1].get_text() == "50 of 200 rows drawn at random"
    pairs = set(map(tuple, frame[["f", "i"]].to_numpy().tolist()))
    assert all(tuple(point) in pairs for point in np.asarray(drawn).tolist())
    fig = _HisDensityPlot(frame).plot(feature_name="f", bins=20)
    ax = fig.axes[0]
    assert ax.texts[-1].get_text() == "Density curve from binned counts of all 200 rows"
    curve = ax.lines[0]
    exact = gaussian_kde(frame["f"].to_numpy())(curve.get_xdata())
    np.testing.assert_allclose(curve.get_ydata(), exact, atol=0.01 * exact.max())
