"""Exploratory charts that can be read: categories in the data's order and only as many as fit, labels
clear of one another and of the colour bar."""

import numpy as np
import pandas as pd
import pytest

from kelvra.data.eda import (MAX_CATEGORIES, BarPlot, BoxHorizontalPlot, BoxVerticalPlot, CorrelationGraphPlot,
                             StackbarPlot)


def _texts(labels):
    return [t.get_text() for t in labels]


@pytest.mark.parametrize("cls, pair, axis", [
    (BoxVerticalPlot, ("grade", "price"), "x"),
    (BoxHorizontalPlot, ("price", "grade"), "y"),
])
def test_boxes_follow_the_data_order(cls, pair, axis):
    grade = np.array([1, 4, 3, 2, 5] * 8)  # first seen as 1, 4, 3, 2, 5
    table = pd.DataFrame({"grade": grade, "price": grade * 10.0 + np.arange(40) % 3})
    ax = cls(table).plot(*pair).axes[0]
    labels = ax.get_xticklabels() if axis == "x" else ax.get_yticklabels()
    assert _texts(labels) == ["1.0", "2.0", "3.0", "4.0", "5.0"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == pair


def test_a_column_of_many_levels_draws_the_largest_and_counts_the_rest():
    gen = np.random.default_rng(0)
    codes = np.concatenate([np.repeat(np.arange(MAX_CATEGORIES), 10), gen.integers(100, 600, size=700)])
    table = pd.DataFrame({"zip": [f"z{c:03d}" for c in codes], "value": gen.normal(size=len(codes))})
    n_levels = table["zip"].nunique()
    left_out = len(table) - 10 * MAX_CATEGORIES

    bars = BarPlot(table).plot(feature_name="zip").axes[0]
    assert len(bars.patches) == MAX_CATEGORIES
    assert _texts(bars.get_xticklabels()) == [f"z{c:03d}" for c in range(MAX_CATEGORIES)]
    assert bars.get_xlabel() == (f"zip\n(largest {MAX_CATEGORIES} of {n_levels} categories; "
                                 f"{left_out} rows in the others)")
    assert bars.get_xticklabels()[0].get_rotation() == 45

    boxes = BoxVerticalPlot(table).plot("zip", "value").axes[0]
    assert _texts(boxes.get_xticklabels()) == [f"z{c:03d}" for c in range(MAX_CATEGORIES)]
    assert boxes.get_xlabel().startswith(f"zip\n(largest {MAX_CATEGORIES} of {n_levels} categories")


def test_stacked_bars_keep_the_largest_and_merge_small_segments():
    gen = np.random.default_rng(1)
    first = np.concatenate([np.repeat(["a", "b"], 50), [f"r{k}" for k in range(40)]])  # 42 categories
    second = np.concatenate([np.repeat(np.arange(12), 10), gen.integers(0, 12, size=20)]).astype(float)
    table = pd.DataFrame({"first": first, "second": second})
    ax = StackbarPlot(table).plot("first", "second").axes[0]
    legend = _texts(ax.get_legend().get_texts())
    assert len(legend) == 10 and legend[-1] == "3 others"
    assert sum(p.get_height() for p in ax.patches) == 100 + (MAX_CATEGORIES - 2)  # a, b and the largest singletons
    assert ax.get_xlabel().startswith(f"first\n(largest {MAX_CATEGORIES} of 42 categories")


def test_correlation_graph_keeps_its_nodes_clear_of_the_colour_bar():
    gen = np.random.default_rng(2)
    table = pd.DataFrame(gen.normal(size=(50, 6)), columns=[f"serum_level_{k}" for k in range(6)])
    fig = CorrelationGraphPlot(table.corr()).plot(corr_threshold=0.0)
    graph, bar = fig.axes[0], fig.axes[-1]
    renderer = fig.canvas.get_renderer()
    rightmost = max(text.get_window_extent(renderer).x1 for text in graph.texts)
    assert rightmost < bar.get_window_extent(renderer).x0
