"""FairnessComp: several models' fairness side by side, overall and per segment."""

import re

import numpy as np
import pandas as pd
import pytest

from kelvra.diagnoser.fairness import Fairness, FairnessComp, categorical_segments, equal_count_segments
from kelvra.diagnoser.fairness.diagnoser import NEGATIVE_WEIGHTS
from kelvra.exceptions import KelvraError

pytestmark = pytest.mark.filterwarnings("ignore:.*non-interactive.*:UserWarning")

META = {"sex": "categorical", "grade": "categorical", "age": "numerical", "w_ref": "numerical",
        "w_pro": "numerical", "y": "categorical"}


@pytest.fixture
def table():
    return pd.DataFrame({
        "sex": ["F", "M"] * 6,
        "grade": ["g10", "g2", "g1", "g2"] * 3,
        "age": [20.0, 25, 31, 38, 44, 47, 52, 58, 61, 66, 70, 75],
        "w_ref": [0, 1, 0.5, 1, 0, 2, 1, 1, 0, 1, 1, 0.5],
        "w_pro": [1, 0, 1, 0.5, 2, 0, 1, 0, 1, 1, 0, 1],
        "y": [1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1],
    })


@pytest.fixture
def comparison(table, fairness_stubs):
    classifier, _ = fairness_stubs
    models = {"glm": classifier(np.linspace(0.05, 0.95, 12)), "xgb": classifier(np.linspace(0.95, 0.05, 12)),
              "gam": classifier(np.full(12, 0.6))}
    comp = FairnessComp(models, {name: ["age"] for name in models}, {name: "y" for name in models}, META,
                        {name: None for name in models})
    x = {name: table[["age"]].to_numpy() for name in models}
    comp.fit(x, {name: table["y"].to_numpy() for name in models}, ori_x=table)
    return comp


def states(comp):
    return {name: (list(d.reference_groups), list(d.protected_groups), list(d.group_categories),
                   list(d.weighted_group), list(d.df.columns)) for name, d in comp.fairness_dict.items()}


# --------------------------------------------------------------------------- set-up and fit

def test_construction_and_fit(comparison, table, fairness_stubs):
    fresh = FairnessComp({}, {}, {})
    assert fresh.fairness_dict is None and fresh.sort_method is None and fresh.original_scale is True
    assert fresh.display_metric["SMD"] == "SMD(%)" and fresh.title_metric["AIR"] == "Adverse Impact Ratio"
    assert list(comparison.fairness_dict) == ["glm", "xgb", "gam"]
    diagnosers = list(comparison.fairness_dict.values())
    assert all(isinstance(d, Fairness) and d.reference_groups == [] for d in diagnosers)
    assert diagnosers[0] is not diagnosers[1] and all(d.meta_info is META for d in diagnosers)
    assert list(diagnosers[0].df.columns) == list(table.columns) + ["Prediction"]


def test_fit_without_original_scale_and_without_transformers(table, fairness_stubs):
    classifier, _ = fairness_stubs
    comp = FairnessComp({"a": classifier(np.full(12, 0.5))}, {"a": ["age"]}, {"a": "y"}, META,
                        original_scale=False)
    comp.fit({"a": table[["age"]].to_numpy()}, {"a": table["y"].to_numpy()}, sample_weight={"a": np.ones(12)},
             ori_x=table)
    assert list(comp.fairness_dict["a"].df.columns) == ["age", "y", "Prediction"]


def test_failed_fit_keeps_the_old_diagnosers(comparison, table, fairness_stubs):
    classifier, _ = fairness_stubs
    comparison.metrics(["sex"], ["M"], ["F"])
    old = comparison.fairness_dict
    comparison.estimator = {"glm": comparison.estimator["glm"], "bad": object()}
    comparison.y_transformer = None  # None serves every model
    comparison.feature_names["bad"], comparison.target_name["bad"] = ["age"], "y"
    with pytest.raises(AttributeError):
        comparison.fit({"glm": table[["age"]].to_numpy(), "bad": table[["age"]].to_numpy()},
                       {"glm": table["y"].to_numpy(), "bad": table["y"].to_numpy()}, ori_x=table)
    assert comparison.fairness_dict is old and old["glm"].protected_groups == ["sex:F"]


# --------------------------------------------------------------------------- metrics

def test_metrics_per_model(comparison, table):
    result = comparison.metrics(["sex", "By W"], ["M", "w_ref"], ["F", "w_pro"], weighted=[1])
    assert list(result) == ["glm", "xgb", "gam"]
    for name, diagnoser in comparison.fairness_dict.items():
        assert diagnoser.group_categories == ["sex", "By W"] and diagnoser.weighted_group == ["By W"]
        assert result[name] == diagnoser.metrics_calculation("adverse_impact_ratio")
    assert result["glm"] != result["xgb"]
    # Without lists the pairs held are measured; another metric and threshold pass through.
    again = comparison.metrics(metric="recall_ratio", favorable_threshold=0.3)
    assert again["glm"] == comparison.fairness_dict["glm"].metrics_calculation("recall_ratio", 1, 0.3)


def test_metrics_failures_leave_every_model_unchanged(comparison, table, fairness_stubs):
    with pytest.raises(KelvraError, match=r"^No group selected\.$"):
        comparison.metrics()
    # A list left out is refused, not read as no list at all.
    with pytest.raises(KelvraError, match="^group_category and protected_group are given without reference_group"):
        comparison.metrics(["sex"], None, ["F"])
    comparison.metrics(["sex"], ["M"], ["F"])
    before = states(comparison)
    with pytest.raises(KelvraError, match=r"^Repeated protected group\.$"):
        comparison.metrics(["sex"], ["M"], ["F"])
    with pytest.raises(KelvraError, match=r'^Unsupported value of "metric"\.$'):
        comparison.metrics(["grade"], ["g1"], ["g2"], metric="FPR")
    assert states(comparison) == before
    # A failure at the second model undoes the pairs added to the first.
    comparison.fairness_dict["xgb"].df["w_bad"] = -1.0
    comparison.fairness_dict["glm"].df["w_bad"] = 1.0
    with pytest.raises(KelvraError, match=f"^{NEGATIVE_WEIGHTS}$"):
        comparison.metrics(["grade", "W"], ["g1", "w_ref"], ["g2", "w_bad"], weighted={1})
    after = states(comparison)
    for name in ("glm", "xgb"):
        assert after[name][:4] == before[name][:4]
        assert [c for c in after[name][4] if c != "w_bad"] == before[name][4]


def test_metric_records_table_and_plot(comparison):
    result = comparison.metrics(["sex", "grade", "age"], ["M", "g1", (18, 40)], ["F", "g10", (40, 80)])
    records = comparison._metric_generate(result, "AIR")
    assert len(records) == 9 and records["Group Index"].tolist() == [0, 0, 0, 1, 1, 1, 2, 2, 2]
    assert records["Model Name"].tolist()[:3] == ["glm", "xgb", "gam"] and set(records.index) == {0}
    assert records["x"].tolist()[3] == "1 (grade)" and records["Protected Group"].tolist()[3] == "g10"
    assert records["Reference Group"].tolist()[6] == "18<=age<40"
    result["xgb"] = [np.nan, result["xgb"][1], result["xgb"][2]]
    table = comparison.metrics_table(result, "AIR")
    assert table.columns.tolist() == ["Group Index", "Group Category", "Reference Group", "Protected Group",
                                      "glm_AIR", "xgb_AIR", "gam_AIR"]
    assert table["Group Index"].tolist() == [0, 1, 2]
    np.testing.assert_allclose(table["glm_AIR"], result["glm"])
    assert np.isnan(table["xgb_AIR"].iloc[0])  # an undefined ratio stays undefined, not 0
    assert table.equals(comparison.metrics_table(result, "AIR"))
    fig = comparison.plot_metrics(result, "AIR", metric_threshold=0.8, figsize=None)
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == (8, 6) and ax.get_title() == "Adverse Impact Ratio"
    assert ax.get_legend().get_title().get_text() == ""
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["glm", "xgb", "gam"]
    heights = [[p.get_height() for p in container] for container in ax.containers]
    defined = [value for value in result["glm"] if not np.isnan(value)]
    np.testing.assert_allclose(heights[0], defined)
    # undefined ratios draw no bar and are named in the figure
    assert [t.get_text() for t in ax.texts] == ["Undefined (zero denominator): 0 (sex): xgb, 2 (age): glm"]
    assert sum(line.get_linestyle() == "--" for line in ax.lines) == 1
    fig.canvas.draw()
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0 (sex)", "1 (grade)", "2 (age)"]
    # The legend sits beside the axes, inside the figure: it covers no bar.
    legend_box, axes_box = ax.get_legend().get_window_extent(), ax.get_window_extent()
    assert legend_box.x0 >= axes_box.x1 and legend_box.x1 <= fig.bbox.x1
    smd = comparison.metrics_table({"glm": [1.0, 2.0, 3.0]}, "SMD")
    assert smd.columns[-3:].tolist() == ["glm_SMD(%)", "xgb_SMD(%)", "gam_SMD(%)"]
    assert smd["xgb_SMD(%)"].tolist() == [0, 0, 0]


# --------------------------------------------------------------------------- segment cuts

@pytest.mark.parametrize("n, bins, sizes", [(10, 3, [4, 3, 3]), (11, 5, [3, 2, 2, 2, 2]), (4, 1, [4]),
                                             (4, 4, [1, 1, 1, 1])])
def test_equal_count_bin_sizes(n, bins, sizes):
    values = pd.Series(np.arange(n, 0, -1, dtype=float))
    segments = equal_count_segments(values, bins, "f")
    assert segments["Segment Index"].value_counts().sort_index().tolist() == sizes
    assert segments["Segment Index"].iloc[-1] == "0"  # the smallest value is in the first bin
    labels = segments.drop_duplicates("Segment Index").sort_values("Segment Index")["Segment"].tolist()
    assert all(re.search(r"<=f<[^=]", label) for label in labels[:-1]) and "<=f<=" in labels[-1]


def test_equal_count_labels():
    # Rows of one value are not split: the middle run, all ones, leaves no bin of its own.
    ties = equal_count_segments(pd.Series([1.0, 1.0, 1.0, 1.0, 2.0, 2.0]), 3, "f")
    assert ties["Segment"].tolist() == ["1.0<=f<2.0"] * 4 + ["2.0<=f<=2.0"] * 2
    assert ties["Segment Index"].tolist() == ["0"] * 4 + ["1"] * 2
    # Two decimals where they part the rows as the bounds do, more where they would not.
    close = equal_count_segments(pd.Series([0.1231, 0.1234, 0.1236, 0.987]), 2, "p")
    assert close["Segment"].drop_duplicates().tolist() == ["0.12<=p<0.1236", "0.1236<=p<=0.99"]
    assert equal_count_segments(pd.Series([0.5, 0.984]), 1, "p")["Segment"].iloc[0] == "0.5<=p<=0.984"
    assert equal_count_segments(pd.Series([0.123, 0.987]), 1, "p")["Segment"].iloc[0] == "0.12<=p<=0.99"
    assert equal_count_segments(pd.Series([7, 9, 8]), 1, "n")["Segment"].iloc[0] == "7<=n<=9"
    for bins in (0, 4, 1.5, True):
        with pytest.raises(KelvraError, match="bins should be an integer"):
            equal_count_segments(pd.Series([1.0, 2.0, 3.0]), bins, "f")
    with pytest.raises(KelvraError, match="missing values"):
        equal_count_segments(pd.Series([1.0, np.nan]), 1, "f")


def test_categorical_segments():
    segments = categorical_segments(pd.Series(["b", "a", "c"]))
    assert segments["Segment Index"].tolist() == [1.0, 0.0, 2.0] and segments["Segment"].tolist() == ["b", "a", "c"]
    with pytest.raises(KelvraError, match="missing values"):
        categorical_segments(pd.Series(["a", None], name="g"))


# --------------------------------------------------------------------------- segmented comparison

def test_segmented_numeric(comparison):
    comparison.sort_method = "natsort"
    result = comparison.segmented(["sex"], ["M"], ["F"], segment_feature="age", bins=3)
    assert comparison.sort_method == "sort" and list(result) == ["glm", "xgb", "gam"]
    segments = result["glm"][0]
    assert segments[:, 0].tolist() == ["0", "1", "2"]
    # The fewest digits that part the ages 38 | 44 and 58 | 61 alike.
    assert segments[:, 1].tolist() == ["20.0<=age<40.0", "40.0<=age<60.0", "60.0<=age<=75.0"]
    table = comparison.segmented_metrics_table(result, "AIR")
    assert table.columns.tolist() == ["Segment", "Lower Bound", "Upper Bound", "Range", "Group Index", "glm_AIR",
                                      "xgb_AIR", "gam_AIR"]
    assert table["Segment"].tolist() == [0, 1, 2] and table["Upper Bound"].tolist() == [40.0, 60.0, 75.0]
    assert table["Range"].tolist() == ["[20.0, 40.0)", "[40.0, 60.0)", "[60.0, 75.0]"]
    np.testing.assert_allclose(table["xgb_AIR"], result["xgb"][0][:, 2].astype(float))


def test_segmented_categorical_orders_and_plot(comparison):
    result = comparison.segmented(["sex", "age"], ["M", (18, 40)], ["F", (40, 80)], segment_feature="grade")
    assert comparison.sort_method == "natsort"
    records, numerical = comparison._segmented_generate(result, sort_method="natsort")
    assert not numerical and len(records) == 3 * 2 * 3 and records.index.tolist() == list(range(18))
    assert dict(zip(records["segment"], records["segment_index"])) == {"g1": 0, "g2": 1, "g10": 2}
    plain, _ = comparison._segmented_generate(result)
    assert dict(zip(plain["segment"], plain["segment_index"])) == {"g1": 0, "g10": 1, "g2": 2}
    table = comparison.segmented_metrics_table(result, "AIR")
    assert table.columns.tolist()[:3] == ["Segment", "Value", "Group Index"]
    assert table["Value"].tolist() == ["g1", "g1", "g2", "g2", "g10", "g10"]
    fig = comparison.plot_segmented_metrics(result, "AIR", metric_threshold=0.8, sort_method=comparison.sort_method)
    # One pair a row: each panel holds every model's bars, its legend beside the axes.
    assert tuple(fig.get_size_inches()) == (6, 9)
    left, right = fig.axes
    assert left.get_ylabel() == right.get_ylabel() == "AIR" and left.get_xlabel() == "Segment"
    assert left.get_position().x0 == right.get_position().x0 and left.get_position().y0 > right.get_position().y1
    assert left.get_title() == "Group: 0 (sex)" and right.get_title() == "Group: 1 (age)"
    assert left.get_legend().get_title().get_text() == ""
    assert [t.get_text() for t in left.get_legend().get_texts()] == ["glm", "xgb", "gam"]
    # every sex ratio is undefined here: a grade holds one sex only
    assert len(left.containers) == 3 and not any(len(c) for c in left.containers)
    note = left.texts[0]
    assert note.get_text().replace("\n", " ").startswith(
        "Undefined (zero denominator): segment 0: glm, segment 0: xgb, segment 0: gam")
    assert [len(c) for c in right.containers] == [0, 3, 3]  # glm: the younger group has no favourable row
    fig.canvas.draw()
    # The note is wrapped within its panel, not run past the figure's edge.
    assert note.get_window_extent().x1 <= left.get_window_extent().x1
    assert [t.get_text() for t in left.get_xticklabels()] == ["0", "1", "2"]
    assert left.get_ylim() == right.get_ylim()


def test_segmented_plot_grid_and_digit_codes(comparison):
    result = {name: [np.array([[str(k), f"{k}.0<=a<{k + 1}.0", v] for k in range(11)], dtype=object)
                     for v in (0.4, 1.4, -20.0)] for name in ("glm", "xgb")}
    comparison.fairness_dict = {name: comparison.fairness_dict[name] for name in ("glm", "xgb")}
    for d in comparison.fairness_dict.values():
        d.reference_groups[:] = ["r", "r", "r"]
        d.protected_groups[:] = ["p0", "p1", "p2"]
        d.group_categories[:] = ["c", "c", "d"]
    table = comparison.segmented_metrics_table(result, "SMD")
    assert table["Segment"].tolist()[::3] == list(range(11)) and "glm_SMD(%)" in table
    fig = comparison.plot_segmented_metrics(result, "SMD")
    assert tuple(fig.get_size_inches()) == (6, 13.5) and len(fig.axes) == 3
    assert fig.axes[0].get_ylim() == pytest.approx((-22.0, 1.54))
    assert [ax.get_ylabel() for ax in fig.axes] == ["SMD(%)"] * 3


def test_segmented_checks_come_before_any_change(comparison, table):
    before = states(comparison)
    cases = [
        (dict(segment_feature=None), "unknown"),
        (dict(segment_feature="age", bins=0), "bins should be an integer"),
        (dict(segment_feature="age", bins=13), "bins should be an integer"),
    ]
    for keywords, message in cases:
        with pytest.raises(KelvraError, match=message):
            comparison.segmented(["sex"], ["M"], ["F"], **keywords)
    comparison.meta_info = dict(META, nowhere="numerical")
    with pytest.raises(KelvraError, match="not in the test table"):
        comparison.segmented(["sex"], ["M"], ["F"], segment_feature="nowhere")
    assert states(comparison) == before and comparison.sort_method is None
    empty = FairnessComp({}, {}, {})
    empty.fit({}, {})
    assert empty.segmented(segment_feature="age") == {} and empty.sort_method is None


def test_real_regressors_with_target_transformers(table):
    from types import SimpleNamespace

    from sklearn.linear_model import LinearRegression
    from sklearn.pipeline import FeatureUnion, Pipeline
    from sklearn.preprocessing import StandardScaler

    target = table["age"].to_numpy() * 3 + 5
    union = Pipeline([("union", FeatureUnion([("ntransformer", Pipeline([("scaling", StandardScaler())]))]))])
    transformer = SimpleNamespace(transformer_=union.fit(target.reshape(-1, 1)))
    scaled = transformer.transformer_.transform(target.reshape(-1, 1)).ravel()
    x = table[["w_ref", "w_pro"]].to_numpy()
    models = {"lin": LinearRegression().fit(x, scaled), "lin2": LinearRegression().fit(x[:, :1], scaled)}
    frame = table.assign(target=target)
    comp = FairnessComp(models, {"lin": ["w_ref", "w_pro"], "lin2": ["w_ref"]}, {"lin": "target", "lin2": "target"},
                        META, {"lin": transformer, "lin2": transformer})
    comp.fit({"lin": x, "lin2": x[:, :1]}, {"lin": scaled, "lin2": scaled}, ori_x=frame)
    result = comp.metrics(["sex"], ["M"], ["F"], metric="standardized_mean_difference")
    single = Fairness(models["lin"], ["w_ref", "w_pro"], "target", META, transformer)
    single.fit(x, scaled, ori_x=frame)
    single.add_reference("sex", "M")
    single.add_protected("sex", "F")
    assert result["lin"] == pytest.approx(single.metrics_calculation("standardized_mean_difference"))
    scaling = transformer.transformer_.named_steps["union"].transformer_list[0][1].named_steps["scaling"]
    np.testing.assert_allclose(comp.fairness_dict["lin"].df["Prediction"],
                               scaling.inverse_transform(models["lin"].predict(x).reshape(-1, 1)).ravel())
    with pytest.raises(KelvraError, match=r'^"AIR" is a classification metric: a regression predicts no class; it '
                                          r'takes "SMD"\.$'):
        comp.metrics(metric="adverse_impact_ratio")
