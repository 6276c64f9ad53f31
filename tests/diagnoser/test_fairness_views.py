"""Fairness: per-pair and per-segment records, tables, plots and feature distances."""

import matplotlib.colors as mcolors
import numpy as np
import pandas as pd
import pytest

import kelvra.diagnoser.fairness as fairness_module
from kelvra.diagnoser.fairness import Fairness

pytestmark = pytest.mark.filterwarnings("ignore:.*non-interactive.*:UserWarning")


def with_pairs(pairs, initial=None):
    """An unfitted diagnoser holding the given (category, reference, protected) pairs."""
    diagnoser = Fairness(None, ["a"], "y")
    for category, reference, protected in pairs:
        diagnoser.group_categories.append(category)
        diagnoser.reference_groups.append(reference)
        diagnoser.protected_groups.append(protected)
        diagnoser.initial_value_dict.setdefault(reference, reference)
        diagnoser.initial_value_dict.setdefault(protected, protected)
    diagnoser.initial_value_dict.update(initial or {})
    return diagnoser


THREE = [("sex", "sex:Male", "sex:Female"), ("race", "race:A", "race:B"), ("race", "race:A", "race:C")]


def rows(*items):
    return np.array(items, dtype=object).reshape(-1, 3)


# --------------------------------------------------------------------------- per-pair records, table, plot

def test_metric_records_and_table():
    diagnoser = with_pairs(THREE, {"race:A": "A", "race:B": 2})
    record = diagnoser._metric_generate([0.9, 0.7, 1.1], "SMD(%)")
    assert record.columns.tolist() == ["Group Index", "Group Category", "Reference Group", "Protected Group",
                                       "SMD(%)", "x"]
    assert record["x"].tolist() == ["0 (sex)", "1 (race)", "2 (race)"]
    assert record.index.tolist() == [0, 0, 0] and record["SMD(%)"].tolist() == [0.9, 0.7, 1.1]
    assert record.loc[:, "Protected Group"].tolist() == ["sex:Female", "2", "race:C"]
    table = diagnoser.metrics_table([0.9, np.nan, 0], "Precision")
    assert "x" not in table.columns and table["Precision"].dtype == float and np.isnan(table["Precision"].iloc[1])
    assert table.reset_index(drop=True).index.tolist() == [0, 1, 2]
    assert diagnoser.reference_groups == ["sex:Male", "race:A", "race:A"]  # nothing changed


@pytest.mark.parametrize("call, error", [
    (lambda d: d._metric_generate([0.5], "AIR"), IndexError),
    (lambda d: d.metrics_table([0.5, 0.6, 0.7], "Missing"), KeyError),
    (lambda d: with_pairs([])._metric_generate([], "AIR"), ValueError),
])
def test_record_failures_are_the_libraries(call, error):
    with pytest.raises(error):
        call(with_pairs(THREE))


def test_plot_metrics():
    diagnoser = with_pairs(THREE[:1])
    fig = diagnoser.plot_metrics([0.6], "AIR", metric_threshold=0.8, figsize=None)
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == (8, 6)
    assert ax.get_title() == "Adverse Impact Ratio" and ax.get_ylabel() == "AIR" and ax.get_xlabel() == ""
    assert [p.get_height() for p in ax.patches] == pytest.approx([0.6])
    fig.canvas.draw()
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0 (sex)"]
    dashed = [line for line in ax.lines if line.get_linestyle() == "--"]
    assert len(dashed) == 1 and dashed[0].get_ydata()[0] == 0.8 and mcolors.to_hex(dashed[0].get_color()) == "#ff0000"
    fig = with_pairs(THREE).plot_metrics([1.0, -20.0, 5.0], "SMD")
    ax = fig.axes[0]
    assert ax.get_title() == "Standardized Mean Difference" and ax.get_ylabel() == "SMD(%)"
    assert not [line for line in ax.lines if line.get_linestyle() == "--"]


def test_plot_metrics_keeps_a_slot_for_an_undefined_ratio_and_fits_its_texts_in_the_figure():
    fig = with_pairs(THREE).plot_metrics([1.2, np.nan, 0.4], "AIR")
    ax = fig.axes[0]
    assert [p.get_height() for p in ax.patches] == pytest.approx([1.2, 0.4])
    assert [p.get_x() + p.get_width() / 2 for p in ax.patches] == pytest.approx([0, 2])
    assert ax.get_xlim() == (-0.5, 2.5)
    assert "1 (race)" in ax.texts[0].get_text()  # named as undefined
    fig.canvas.draw()
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0 (sex)", "1 (race)", "2 (race)"]
    renderer = fig.canvas.get_renderer()
    inside = fig.bbox.padded(1)
    for text in [ax.title, ax.yaxis.label, *ax.get_xticklabels()]:
        box = text.get_window_extent(renderer)
        assert inside.x0 <= box.x0 and box.x1 <= inside.x1 and inside.y0 <= box.y0 and box.y1 <= inside.y1


# --------------------------------------------------------------------------- segmented records

INTERVALS = [rows(["0", "-1.5<=x<0.0", 0.2], ["1", "0.0<=x<=9.0", 0.4]),
             rows(["0", "-1.5<=x<0.0", np.nan], ["1", "0.0<=x<=9.0", 1.2])]


def test_interval_segments_keep_the_callers_order():
    diagnoser = with_pairs(THREE[:2])
    group_result, groups, numerical = diagnoser._segmented_metric_generate(result=INTERVALS, sort_method="natsort")
    assert numerical
    assert group_result[["segment_index", "group_index"]].to_numpy().tolist() == [[0, 0], [0, 1], [1, 0], [1, 1]]
    assert group_result["lower"].tolist() == [-1.5, -1.5, 0.0, 0.0]
    assert group_result["upper"].tolist() == [0.0, 0.0, 9.0, 9.0]
    assert group_result["segment_index"].dtype == np.int64
    assert groups.tolist() == [["sex", "sex:Female"], ["race", "race:B"]]


def test_feature_names_holding_the_interval_signs():
    diagnoser = with_pairs(THREE[:1])
    group_result, _, numerical = diagnoser._segmented_metric_generate([rows(["0", "1.0<=a<b<2.5", 0.1],
                                                                            ["1", "2.5<=a<b<=3.0", 0.2])])
    assert numerical and group_result["upper"].tolist() == [2.5, 3.0] and group_result["lower"].tolist() == [1.0, 2.5]


@pytest.mark.parametrize("labels, sort_method, want", [
    (["item10", "item2"], "natsort", {"item2": 0, "item10": 1}),
    (["item10", "item2"], "sort", {"item10": 0, "item2": 1}),
    ([10, 2, 1], "sort", {1: 0, 2: 1, 10: 2}),
    ([10, 2, 1], "natsort", {1: 0, 2: 1, 10: 2}),
    (["0.0<=x<1.0", "other"], "sort", {"0.0<=x<1.0": 0, "other": 1}),  # one category makes all categorical
    (["x<=40", "y<=40"], "natsort", {"x<=40": 0, "y<=40": 1}),  # a category's own "<=" bounds no range
])
def test_category_segments_are_numbered_in_display_order(labels, sort_method, want):
    result = [rows(*[[k, label, 0.5] for k, label in enumerate(labels)])]
    group_result, _, numerical = with_pairs(THREE[:1])._segmented_metric_generate(result, sort_method)
    assert not numerical and "lower" not in group_result
    assert dict(zip(group_result["segment"], group_result["segment_index"])) == want


def test_segmented_table_for_intervals():
    table = with_pairs(THREE[:2]).segmented_metrics_table(INTERVALS, "AIR")
    assert table.columns.tolist() == ["Segment", "Lower Bound", "Upper Bound", "Range", "0-sex | AIR",
                                      "1-race | AIR"]
    assert table["Segment"].tolist() == [0, 1]
    # Each range with its ends, as the label writes it: the last one closed.
    assert table["Range"].tolist() == [f"[{lo}, {hi}{end}" for lo, hi, end in
                                       zip(table["Lower Bound"], table["Upper Bound"], (")", "]"))]
    assert table["1-race | AIR"].tolist()[1] == 1.2
    assert np.isnan(table["1-race | AIR"].iloc[0])  # an undefined ratio stays undefined, not 0


def test_segmented_table_for_categories_and_digit_codes():
    result = [rows(["a", "item10", 0.1], ["b", "item2", 0.2]), rows(["b", "item2", 0.3])]
    table = with_pairs(THREE[1:]).segmented_metrics_table(result, "Recall")
    assert table.columns.tolist() == ["Segment", "Value", "0-race | Recall", "1-race | Recall"]
    assert table["Value"].tolist() == ["item2", "item10"]
    assert table.iloc[1].tolist() == [1, "item10", 0.1, 0.0]  # no row for pair 1 shows 0
    numeric_labels = [rows([1.0, 1, 0.5], [2.0, 10, 0.6], [3.0, 2, 0.7])]
    table = with_pairs(THREE[:1]).segmented_metrics_table(numeric_labels, "SMD")
    assert table["Value"].tolist() == ["1", "2", "10"] and table.columns[-1] == "0-sex | SMD(%)"
    digits = [rows(*[[str(k), f"{k}.0<=x<{k + 1}.0", k / 10] for k in range(11)])]
    table = with_pairs(THREE[:1]).segmented_metrics_table(digits, "AIR")
    assert table["Segment"].tolist() == list(range(11))


def test_plot_segmented_metrics_grid():
    three = [INTERVALS[0], INTERVALS[1], rows(["0", "-1.5<=x<0.0", -30.0], ["1", "0.0<=x<=9.0", 0.5])]
    fig = with_pairs(THREE).plot_segmented_metrics(three, "SMD", metric_threshold=-5)
    assert tuple(fig.get_size_inches()) == (12, 9)
    visible = [ax for ax in fig.axes if ax.axison]
    assert len(visible) == 3 and not fig.axes[3].axison
    assert [ax.get_ylabel() for ax in visible] == ["SMD(%)", "", "SMD(%)"]
    assert visible[0].get_ylim() == pytest.approx((-33.0, 1.32))
    assert visible[0].get_title() == "Group: 0 (sex)" and visible[2].get_title() == "Group: 2 (race)"
    assert all(mcolors.to_hex(p.get_facecolor()) == "#1f77b4" for p in visible[0].patches)
    assert all(sum(line.get_linestyle() == "--" for line in ax.lines) == 1 for ax in visible)
    fig = with_pairs(THREE[:1]).plot_segmented_metrics(INTERVALS[:1], "AIR")
    assert tuple(fig.get_size_inches()) == (12, 4.5) and fig.axes[0].get_ylim() == (0, 1)
    assert not fig.axes[1].axison and not [line for line in fig.axes[0].lines if line.get_linestyle() == "--"]
    fig = with_pairs(THREE[:2]).plot_segmented_metrics(INTERVALS, "AIR", figsize=(5, 3))
    assert tuple(fig.get_size_inches()) == (5, 3) and [ax.get_ylabel() for ax in fig.axes] == ["AIR", ""]


def _binning_table(n_pairs):
    """A re-binning search table: configurations 0..3 of ``n_pairs`` pairs, the rows as the search lays them out."""
    pairs = [("sex", "Male", "Female"), ("race", "A", "B"), ("race", "A", "C")][:n_pairs]
    n = 4 * n_pairs
    return pd.DataFrame({
        "Configuration ID": np.repeat(np.arange(4), n_pairs),
        "Configuration": np.repeat(["original", "age: 2", "age: 3", "age: 4"], n_pairs),
        "Group Index": np.tile(np.arange(n_pairs), 4),
        "Group Category": np.tile([p[0] for p in pairs], 4),
        "Reference Group": np.tile([p[1] for p in pairs], 4),
        "Protected Group": np.tile([p[2] for p in pairs], 4),
        "AIR": np.linspace(0.7, 1.2, n), "ACC": np.repeat([0.8, 0.78, 0.75, 0.7], n_pairs)})


def _fairness_grid_figures():
    from kelvra.workflow.equity_service._binning import plot_binning
    three = [INTERVALS[0], INTERVALS[1], rows(["0", "-1.5<=x<0.0", -30.0], ["1", "0.0<=x<=9.0", 0.5])]
    return [
        lambda: with_pairs(THREE).plot_segmented_metrics(three, "SMD", metric_threshold=-5, figsize=(6, 5),
                                                         caption="Favourable class 1, cut-off 0.5"),
        lambda: with_pairs(THREE[:1]).plot_segmented_metrics(INTERVALS[:1], "AIR", figsize=(5, 2)),
        lambda: plot_binning(_binning_table(2), "AIR", "ACC", False, None, (6, 3), "Favourable class 1, cut-off 0.5"),
        lambda: plot_binning(_binning_table(3), "AIR", "ACC", True, 0, (6, 5), None),
        lambda: plot_binning(_binning_table(2), "AIR", "ACC", True, 2, (6, 3), None),
    ]


@pytest.mark.parametrize("view", range(len(_fairness_grid_figures())))
def test_fairness_panels_that_make_their_ticks_when_drawn_draw_as_matplotlib_axes_do(monkeypatch, view):
    # The segmented and re-binning panels, built before any of their y ticks is made, against the same figure
    # on matplotlib's own axes, pixel for pixel.
    from matplotlib.axes import Axes
    from kelvra.utils import figures

    lazy = _fairness_grid_figures()[view]()
    assert not {"majorTicks", "minorTicks"} & set(vars(lazy.axes[0].yaxis))
    monkeypatch.setattr(figures, "axes_class", lambda: Axes)
    eager = _fairness_grid_figures()[view]()
    assert type(eager.axes[0]) is Axes
    np.testing.assert_array_equal(_pixels(lazy), _pixels(eager))


def _pixels(fig):
    fig.set_dpi(40)
    fig.canvas.draw()
    return np.asarray(fig.canvas.buffer_rgba()).copy()


@pytest.mark.parametrize("index, heights", [
    ([0, 2, 5, 11], [0.4, np.nan, -0.3, 1.2]),  # gaps, an undefined bar, a slot order that is not the text's
    ([5, 0, 11, 2], [0.9, 0.1, 0.5, 0.3]),  # given out of order: the slots are ascending
    ([3], [0.7]),
    ([0, 1, 2], [np.nan, np.nan, 0.2]),
])
def test_segment_bars_draw_what_seaborn_draws(index, heights):
    import seaborn as sns
    from kelvra.diagnoser.fairness.records import segment_bars
    from kelvra.utils.figures import new_figure
    drawn = []
    for seaborn in (True, False):
        fig, ax = new_figure((4, 3))
        if seaborn:
            sns.barplot(data=pd.DataFrame({"segment_index": np.asarray(index, dtype=np.int64), "metrics": heights}),
                        x="segment_index", y="metrics", orient="v", ax=ax, color="#1f77b4", saturation=1)
        else:
            segment_bars(ax, np.asarray(index, dtype=np.int64), np.asarray(heights), "#1f77b4")
        ax.set_ylim(-0.5, 1.5)
        ax.set_xlabel("Segment")
        ax.set_ylabel("")
        drawn.append((_pixels(fig), [t.get_text() for t in ax.get_xticklabels()], ax.get_xlim()))
    (seaborn_pixels, seaborn_labels, seaborn_limits), (pixels, labels, limits) = drawn
    assert labels == seaborn_labels == [str(i) for i in sorted(index)] and limits == seaborn_limits
    assert np.array_equal(pixels, seaborn_pixels)


# --------------------------------------------------------------------------- feature distances

@pytest.fixture
def distance_diagnoser(fairness_frame, fairness_meta, fairness_stubs):
    classifier, _ = fairness_stubs
    diagnoser = Fairness(classifier(fairness_frame["score"].to_numpy()), ["age", "income", "race"], "target",
                         fairness_meta)
    diagnoser.fit(fairness_frame[["age", "income"]].to_numpy(), fairness_frame["target"],
                  ori_x=fairness_frame)
    diagnoser.add_reference("sex", "Male")
    diagnoser.add_protected("sex", "Female")
    diagnoser.add_weighted_pair("w_ref", "w_pro")
    diagnoser.add_reference("grade", 1)
    diagnoser.add_protected("grade", 10)
    return diagnoser


def test_prediction_distance_calls(distance_diagnoser, monkeypatch):
    calls, script = [], iter([0.1, 0.5, 0.3, np.nan, 0.2, 0.2])

    def spy(reference, protected, **keywords):
        calls.append((reference, protected, keywords))
        return next(script)

    monkeypatch.setattr(fairness_module, "calculate_distance", spy)
    df = distance_diagnoser.df
    result = distance_diagnoser.prediction_distance(metric_name="psi", favorable_class=0)
    assert list(result) == ["input", "value"] and result["input"] == {"metric_name": "psi"}
    assert result["value"]["distance_title"] == "psi"
    entries = result["value"]["distance_value"]
    assert len(entries) == 2  # the weighted pair is skipped
    assert entries[0][0] is distance_diagnoser.feature_names
    assert entries[0][1] == [0.1, 0.5, 0.3] and np.isnan(entries[1][1][0])
    reference, protected, keywords = calls[2]
    assert keywords == {"method": "psi", "samples_type": "categorical"}
    np.testing.assert_array_equal(reference, df.loc[df["sex"] == "Male", "race"].to_numpy())
    np.testing.assert_array_equal(protected, df.loc[df["sex"] == "Female", "race"].to_numpy())
    assert calls[3][2]["samples_type"] == "numerical"


def test_prediction_distance_with_the_real_function(distance_diagnoser):
    result = distance_diagnoser.prediction_distance("KS")
    values = result["value"]["distance_value"]
    assert len(values) == 2 and all(0 <= v <= 1 for v in values[0][1])


def test_plot_marginal_distance(distance_diagnoser, shown_figures):
    result = {"input": {"metric_name": "PSI"},
              "value": {"distance_value": [[["age", "income", "race"], [0.1, 0.5, 0.3]],
                                           [["age", "income", "race"], [0.2, 0.2, 0.0]]],
                        "distance_title": "PSI",
                        "vi": pd.DataFrame({"Feature Name": ["race", "age", "income"],
                                            "Importance": [3.0, 1.0, 2.0]})}}
    returned = distance_diagnoser.plot_marginal_distance(result)
    (fig,) = shown_figures
    assert returned is fig  # the figure shown is the one returned, to be saved
    assert tuple(fig.get_size_inches()) == (12, 4.5)
    panels = [ax for ax in fig.axes if ax.axison]
    assert len(fig.axes) == 4 and len(panels) == 4  # two panels and their twin axes
    left = fig.axes[0]
    assert left.get_title() == "Protected vs. Reference | Group: 0 (sex)"
    # titled by the pair's own group index: the weighted pair 1 has no panel
    assert fig.axes[1].get_title() == "Protected vs. Reference | Group: 2 (grade)"
    assert [p.get_height() for p in left.patches] == pytest.approx([0.5, 0.3, 0.1])
    assert [t.get_text() for t in left.get_xticklabels()] == ["income", "race", "age"]
    assert left.get_xticklabels()[0].get_rotation() == 45
    twin = fig.axes[2]
    assert list(twin.lines[0].get_ydata()) == [2.0, 3.0, 1.0] and twin.get_ylabel() == "VI"
    assert [t.get_text() for t in left.get_legend().get_texts()] == ["Distance", "VI"]
    assert left.get_ylabel() == "PSI"
    # Equal distances come in the reverse of their feature order.
    assert [t.get_text() for t in fig.axes[1].get_xticklabels()] == ["income", "age", "race"]


def test_plot_marginal_distance_without_indicator_pairs():
    import matplotlib.pyplot as plt

    diagnoser = with_pairs([("By Weights", "By Weights:a", "By Weights:b")])
    diagnoser.weighted_group.append("By Weights")
    assert diagnoser.plot_marginal_distance({"value": {}}) is None
    assert plt.get_fignums() == []


def test_segments_of_true_beside_1_are_two_segments(fairness_stubs):
    # A segment column holding True beside 1 (False beside 0): four levels, as the dataset codes them.
    classifier, _ = fairness_stubs
    gen = np.random.default_rng(9)
    n = 600
    levels = np.array([True, 1, False, 0, "a"], dtype=object)
    mix = pd.Series(levels[gen.integers(0, 5, size=n)], dtype=object, name="mix")
    sex = gen.choice(["F", "M"], size=n)
    proba = np.round(gen.uniform(size=n), 3)
    segment = fairness_module.categorical_segments(mix)
    assert segment["Segment Index"].nunique() == 5
    frame = pd.DataFrame({"sex": sex, "y": (gen.uniform(size=n) < 0.5).astype(int)})
    diagnoser = Fairness(classifier(proba), ["sex"], "y", {"sex": "categorical"})
    diagnoser.fit(np.zeros((n, 1)), frame["y"].to_numpy(), ori_x=frame)
    diagnoser.add_reference("sex", "M")
    diagnoser.add_protected("sex", "F")
    result = diagnoser.metrics_calculation("adverse_impact_ratio", 1, None, segment)
    table = diagnoser.segmented_metrics_table(result, "AIR")
    favourable = proba >= 0.5
    want = {}
    for level in levels:
        inside = mix.map(lambda value: isinstance(value, bool) == isinstance(level, bool) and value == level)
        inside = inside.to_numpy(dtype=bool)
        want[str(level)] = favourable[inside & (sex == "F")].mean() / favourable[inside & (sex == "M")].mean()
    assert sorted(table["Value"]) == sorted(want)
    got = dict(zip(table["Value"], table["0-sex | AIR"]))
    assert got == pytest.approx(want, rel=1e-12)
    assert len(set(np.round(list(want.values()), 12))) == 5
