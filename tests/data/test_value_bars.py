"""A feature of a few whole numbers is drawn as each value's share of the rows, not as a wavy density."""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression

import kelvra
from kelvra.data.eda import _HisDensityPlot
from kelvra.data.value_bars import DISCRETE_LIMIT, SHARE_AXIS, draw_value_bars, is_discrete, value_edges


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 2, 3], True),
    ([1.0, 2.0, np.nan, 5.0], True),  # missing values do not count
    (list(range(DISCRETE_LIMIT)) * 2, True),
    (list(range(DISCRETE_LIMIT + 1)), False),  # too many values: a density reads better
    ([0.5, 1.5, 2.5], False),  # not whole numbers
    ([4, 4, 4], False),  # one value: nothing to draw per value
    (["a", "b"], False),
    ([], False),
])
def test_what_counts_as_discrete(values, expected):
    assert is_discrete(np.array(values, dtype=object)) is expected


@pytest.mark.parametrize("values", [[1, 2, 5, 5, 2, 1, 1], [0.0, 0.25, 1.0, 1.0]])
def test_every_value_has_a_bin_of_its_own_centred_on_it(values):
    edges = value_edges(values)
    levels, counts = np.unique(values, return_counts=True)
    assert np.histogram(values, bins=edges)[0].tolist() == counts.tolist()
    inside = np.searchsorted(edges, levels) - 1
    assert inside.tolist() == list(range(len(levels)))


def test_bars_hold_each_values_share_and_the_largest_categories():
    fig, ax = plt.subplots()
    values = np.array([0] * 5 + [1] * 3 + [2] * 2 + [3] * 1 + [np.nan])
    drawn, shares = draw_value_bars(ax, values, labels=lambda v: f"c{v:g}", name="g", limit=3)
    assert drawn.tolist() == [0, 1, 2] and shares.tolist() == pytest.approx([5 / 11, 3 / 11, 2 / 11])
    assert [t.get_text() for t in ax.get_xticklabels()] == ["c0", "c1", "c2"]
    assert ax.get_xlabel() == "g\n(largest 3 of 4 categories; 1 rows in the others)"
    assert ax.get_ylabel() == SHARE_AXIS
    plt.close(fig)


@pytest.fixture(scope="module")
def exp():
    # The raw diabetes table: "sex" holds 1 and 2, "age" 58 whole years.
    exp = kelvra.Experiment()
    exp.data_loader(data=load_diabetes(as_frame=True, scaled=False).frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    exp.model_train(model=LinearRegression(), name="lr")
    return exp


def test_the_univariate_view_draws_a_few_whole_numbers_value_by_value(exp):
    raw = load_diabetes(as_frame=True, scaled=False).frame
    ax = exp.eda(show="univariate", uni_feature="sex").figure.axes[0]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["1", "2"]
    heights = [p.get_height() for p in ax.patches]
    assert heights == pytest.approx(raw["sex"].value_counts(normalize=True).sort_index().tolist())
    assert ax.get_ylabel() == SHARE_AXIS and len(ax.lines) == 0
    # Many whole numbers keep the histogram and its density curve.
    ax = exp.eda(show="univariate", uni_feature="age").figure.axes[0]
    assert len(ax.lines) == 1 and len(ax.patches) == 20


@pytest.mark.parametrize("step", [1, 7, 1000])
def test_value_bars_are_as_wide_as_the_values_spacing(step):
    # Whole amounts in thousands are 1,000 apart: bars 0.8 wide would be invisible slivers on that axis.
    values = np.array([1, 2, 2, 3, 5, 5, 5]) * step
    table = pd.DataFrame({"amount": np.random.default_rng(0).permutation(values), "other": np.arange(7.0)})
    ax = _HisDensityPlot(table).plot(feature_name="amount").axes[0]
    spacing = np.min(np.diff(np.unique(values)))
    assert [p.get_width() for p in ax.patches] == pytest.approx([0.8 * spacing] * 4)
    assert [p.get_x() + p.get_width() / 2 for p in ax.patches] == pytest.approx(np.unique(values).tolist())
    shares = table["amount"].value_counts(normalize=True).sort_index()
    assert [p.get_height() for p in ax.patches] == pytest.approx(shares.tolist())
    assert ax.get_xlim() == pytest.approx((values.min() - spacing / 2, values.max() + spacing / 2))
    plt.close(ax.figure)


@settings(max_examples=40, deadline=None)
@given(step=st.integers(1, 10**6), low=st.integers(-10**6, 10**6),
       counts=st.lists(st.integers(1, 5), min_size=2, max_size=DISCRETE_LIMIT))
def test_generated_value_bars_never_overlap_and_fill_their_spacing(step, low, counts):
    levels = low + step * np.arange(len(counts))
    table = pd.DataFrame({"v": np.repeat(levels, counts).astype(float), "w": 0.0})
    ax = _HisDensityPlot(table).plot(feature_name="v").axes[0]
    lefts = np.array([p.get_x() for p in ax.patches])
    widths = np.array([p.get_width() for p in ax.patches])
    np.testing.assert_allclose(widths, 0.8 * step)
    assert np.all(lefts[1:] - (lefts[:-1] + widths[:-1]) > 0)  # a gap between neighbours, no overlap
    np.testing.assert_allclose([p.get_height() for p in ax.patches], np.array(counts) / sum(counts))
    plt.close(ax.figure)


@pytest.mark.parametrize("show", ["resilience_shift_density", "resilience_shift_histogram"])
@pytest.mark.parametrize("original_scale, ticks", [(True, ["1", "2"]), (False, ["0", "1"])])
def test_the_worst_sample_shift_draws_a_few_whole_numbers_value_by_value(exp, show, original_scale, ticks):
    res = exp.model_diagnose(model="lr", show=show, show_feature="sex", original_scale=original_scale)
    ax = res.figure.axes[0]
    assert ax.get_ylabel() == SHARE_AXIS and len(ax.lines) == 0
    assert [t.get_text() for t in ax.get_xticklabels()] == ticks
    # Two samples, two values: each sample's shares add up to one.
    heights = np.array([p.get_height() for p in ax.patches])
    assert len(heights) == 4 and heights.sum() == pytest.approx(2.0)
    # The density view says that it draws the shares instead; the legend and the table name the samples in words.
    said = ('"sex" holds only 2 values, whole numbers, between which a density curve would bend: each value\'s '
            "share of each sample is drawn, as in the histogram.")
    assert (res.msg, res.msg_type) == ((said, "info") if show == "resilience_shift_density" else (None, None))
    assert ax.get_legend().get_title().get_text() == "Sample" and res.data.index.name == "Sample"
    # A feature of many values keeps its density curves, without a word.
    res = exp.model_diagnose(model="lr", show="resilience_shift_density", show_feature="bmi")
    assert res.figure.axes[0].lines and res.msg is None
    assert res.figure.axes[0].get_legend().get_title().get_text() == "Sample"


def test_the_drift_view_of_one_feature_draws_a_few_whole_numbers_value_by_value(exp):
    raw = load_diabetes(as_frame=True, scaled=False).frame
    res = exp.data_quality(show="drift_test_distance", show_feature="sex")
    ax = res.figure.axes[0]
    # The view compares the rows on the model's scale, where 1 and 2 are 0 and 1.
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0", "1"] and len(ax.lines) == 0
    train = raw["sex"].iloc[exp.dataset.train_idx].value_counts(normalize=True).sort_index()
    test = raw["sex"].iloc[exp.dataset.test_idx].value_counts(normalize=True).sort_index()
    heights = [p.get_height() for p in ax.patches]
    assert heights == pytest.approx(train.tolist() + test.tolist())
    # Many values keep the line over 20 bins.
    assert len(exp.data_quality(show="drift_test_distance", show_feature="bmi").figure.axes[0].lines) == 2
