"""The weak-region and overfit figures draw a categorical slice feature as one bar per category:
at the category's position, named by its label, as high as its share of the searched rows."""

import matplotlib
import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_diabetes
from sklearn.ensemble import RandomForestRegressor

import kelvra
from kelvra.diagnoser import FrailZone
from kelvra.data.value_bars import SHARE_AXIS

EDUCATION = ["bachelor", "master", "phd", "primary", "secondary"]  # the data's order: alphabetical


@pytest.fixture(scope="module")
def frame():
    table = load_diabetes(as_frame=True).frame
    gen = np.random.default_rng(5)
    table["education"] = gen.choice(EDUCATION, size=len(table), p=[0.1, 0.15, 0.2, 0.25, 0.3])
    table["target"] = table["target"] + 40 * (table["education"] == "phd")
    return table


@pytest.fixture(scope="module")
def exp(frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    exp.model_train(model=RandomForestRegressor(n_estimators=20, max_depth=4, random_state=0), name="rf")
    return exp


def searched_rows(exp, frame, show):
    # The weak-spot search runs on the training rows by default, the overfit density on the test rows.
    rows = exp.dataset.train_idx if show == "frailzone" else exp.dataset.test_idx
    return frame.iloc[rows]


def bars_of(ax, horizontal=False):
    """(tick labels, bar heights) of the density panel's first layer of bars."""
    ticks = [t.get_text() for t in (ax.get_yticklabels() if horizontal else ax.get_xticklabels())]
    heights = [p.get_width() if horizontal else p.get_height() for p in ax.patches[:len(ticks)]]
    return ticks, np.array(heights)


@pytest.mark.parametrize("original_scale", [False, True])
@pytest.mark.parametrize("show", ["frailzone", "overfit"])
def test_one_category_bar_per_category(exp, frame, show, original_scale):
    res = exp.model_diagnose(model="rf", show=show, slice_features=["education"], threshold=0.5, min_samples=5,
                             original_scale=original_scale)
    assert res.msg is None
    main, bottom = res.figure.axes[:2]
    ticks, heights = bars_of(bottom)
    shares = searched_rows(exp, frame, show)["education"].value_counts(normalize=True)
    assert ticks == [name for name in EDUCATION if name in shares.index]
    np.testing.assert_allclose(heights, shares[ticks].to_numpy())
    assert bottom.get_ylabel() == SHARE_AXIS and bottom.get_xlabel() == "education"
    # The curve above runs over the same positions as the bars: a category sits on its bar.
    assert main.get_xlim() == bottom.get_xlim()


@pytest.mark.parametrize("show", ["frailzone", "overfit"])
def test_a_categorical_side_of_a_region_map(exp, frame, show):
    res = exp.model_diagnose(model="rf", show=show, slice_features=["bmi", "education"], threshold=0.5,
                             min_samples=5)
    assert res.figure is not None, res.msg  # a note beside the figure (undefined scores) may come with it
    main, bottom, left = res.figure.axes[:3]
    ticks, heights = bars_of(left, horizontal=True)
    shares = searched_rows(exp, frame, show)["education"].value_counts(normalize=True)
    assert ticks == EDUCATION
    np.testing.assert_allclose(heights, shares[ticks].to_numpy())
    assert main.get_ylim() == left.get_ylim()
    # The numerical side keeps its histogram over the map's range.
    np.testing.assert_allclose(bottom.get_xlim(), main.get_xlim(), atol=1e-9)



def _zone_over_a_category(x, y, bins):
    """A weak-spot search over the category "g" (first column) of a model predicting the second column
    "u"; returns it and the row halves (0: training, 1: test)."""

    class Mean:
        def predict(self, data):
            return data[:, 1]

    zone = FrailZone(Mean(), ["g"], task_type="regression", threshold=1.0, bins=bins, min_samples=5)
    half = np.arange(len(y)) % 2
    zone.fit(x, y, np.flatnonzero(half == 0), np.flatnonzero(half == 1), feature_names=["g", "u"],
             feature_types=["categorical", "numerical"])
    return zone, half

def test_the_weak_part_of_each_category_is_drawn_over_its_bar():
    gen = np.random.default_rng(0)
    n = 600
    codes = gen.choice([0, 1, 2, 5], size=n, p=[0.4, 0.3, 0.2, 0.1]).astype(float)
    x = np.column_stack([codes, gen.uniform(size=n)])
    y = x[:, 1] + gen.normal(scale=0.1, size=n) + 2.0 * (codes == 5) * gen.normal(size=n)
    zone, half = _zone_over_a_category(x, y, bins=10)
    labels = {0: "a", 1: "b", 2: "c", 5: "f"}

    def scaler(feature, values):
        if feature == "g":
            return np.array([labels.get(int(v), "") for v in values], dtype=object), "categorical"
        return values, "numerical"

    fig = FrailZone.plot_marginal(zone.get_marginal(), scaler=scaler)
    bottom = fig.axes[1]
    ticks, heights = bars_of(bottom)
    assert ticks == ["a", "b", "c", "f"]
    train = codes[half == 0]
    np.testing.assert_allclose(heights, [np.mean(train == c) for c in (0, 1, 2, 5)])
    assert [p.get_x() + p.get_width() / 2 for p in bottom.patches[:4]] == pytest.approx([0, 1, 2, 5])
    # The weak part of a bar is never more than the bar.
    weak = np.array([p.get_height() for p in bottom.patches[4:8]])
    assert (weak <= heights + 1e-12).all() and weak.sum() > 0
    matplotlib.pyplot.close(fig)


def test_the_segmented_weak_spot_figure_names_categories_on_the_model_scale(exp):
    res = exp.segmented_diagnose(model="rf", show="frailzone", segment_id=0, slice_features=["education"],
                                 threshold=0.5, min_samples=2, original_scale=False)
    assert res.figure is not None, res.msg
    ticks, heights = bars_of(res.figure.axes[1])
    assert ticks and set(ticks) <= set(EDUCATION) and heights.sum() == pytest.approx(1.0)


def test_the_overfit_comparison_names_categories_on_the_model_scale(exp):
    exp.model_train(model=RandomForestRegressor(n_estimators=10, max_depth=2, random_state=1), name="rf2")
    res = exp.model_compare(models=["rf", "rf2"], show="overfit", slice_feature="education")
    assert res.msg is None
    labels = [t.get_text() for t in res.figure.axes[0].get_xticklabels()]
    assert {label for label in labels if label} <= set(EDUCATION) and any(labels)


def test_many_categories_draw_the_largest_and_count_the_others():
    gen = np.random.default_rng(1)
    n = 2000
    codes = np.minimum(gen.geometric(0.15, size=n) - 1, 19).astype(float)  # 20 categories, few rows in the last
    x = np.column_stack([codes, gen.uniform(size=n)])
    y = x[:, 1] + gen.normal(scale=0.1, size=n) * (1 + (codes % 3 == 0))
    zone, half = _zone_over_a_category(x, y, bins=20)

    def scaler(feature, values):
        if feature == "g":
            return np.array([f"k{int(v):02d}" if float(v).is_integer() else "" for v in values], dtype=object), \
                "categorical"
        return values, "numerical"

    fig = FrailZone.plot_marginal(zone.get_marginal(), scaler=scaler)
    bottom = fig.axes[1]
    ticks, heights = bars_of(bottom)
    train = codes[half == 0]
    counts = np.bincount(train.astype(int), minlength=20)
    kept = np.sort(np.argsort(-counts, kind="stable")[:15])
    assert ticks == [f"k{c:02d}" for c in kept]
    np.testing.assert_allclose(heights, counts[kept] / len(train))
    others = int(counts.sum() - counts[kept].sum())
    assert bottom.get_xlabel() == f"g\n(largest 15 of 20 categories; {others} rows in the others)"
    matplotlib.pyplot.close(fig)
