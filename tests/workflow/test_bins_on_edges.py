"""Rows sitting exactly on a bin edge, counted by every view that bins or slices a numerical feature.

Whole numbers 3..8 and prices with two decimals land exactly on the edges of
equal-width bins in the data's units, while on the model's scale they can
scale a hair below them (6 -> 0.6 against the edge 0.6000000000000001). Each
printed bin must hold the rows its printed bounds say, with a value equal to
an open upper bound in the next bin, and its counts and scores must be those
of a pandas recount of those rows.
"""

import numpy as np
import pandas as pd
import pytest

import kelvra
from kelvra.diagnoser.fairness import equal_count_segments
from kelvra.diagnoser.fairness.labels import interval_bounds
from kelvra.workflow.equity_service._binning import BinningEntry, rebinned_column, sorted_values

N = 3000


def _frame(seed=0):
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "k": gen.integers(3, 9, N),  # whole numbers 3..8
        "price": np.round(gen.integers(169, 230, N) / 100, 2),  # 1.69..2.29, two decimals
        "z": gen.normal(size=N),
        # Values closer together than four decimals tell apart: written bounds need more.
        "w": gen.choice([1.00001, 1.00004, 1.00006, 1.00009, 1.00012], N),
    })
    # Noisy where k is 6 and the price 2.09 or more: rows that move between bins change the scores.
    noise = gen.normal(size=N) * (1 + 2 * (frame["k"] == 6) + 1.5 * (frame["price"] >= 2.09))
    frame["y"] = 1.5 * frame["k"] + 3 * frame["price"] + frame["z"] + noise
    return frame


@pytest.fixture(scope="module")
def frame():
    return _frame()


@pytest.fixture(scope="module")
def exp(frame):
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target="y", task_type="regression", silent=True).msg is None
    assert exp.model_train(model=["glm", "xgb2"]).msg is None
    return exp


def _rows(exp, frame, part, model="glm"):
    """The part's rows in the data's units, with the squared error of the model (on its scale) as "err"."""
    pipeline = exp._model_pipeline(model)
    positions = exp.dataset.part_positions(part)
    rows = frame.iloc[positions].reset_index(drop=True)
    _, y, _ = pipeline.get_data(**{part: True})
    prediction, _ = pipeline.get_predictions(**{part: True})
    rows["err"] = (np.asarray(y, dtype=float) - np.asarray(prediction, dtype=float)) ** 2
    return rows


def _inside(rows, feature, lower, upper, closed):
    values = rows[feature]
    return (values >= lower) & ((values <= upper) if closed else (values < upper))


def _segment_bounds(text):
    lower, upper = text.strip("[])").split(", ")
    return float(lower), float(upper), text.endswith("]")


def _check_region_table(table, features, parts, rows_of):
    """Every region's counts and MSE are those of the rows inside its printed ranges, ends as printed."""
    assert len(table) > 0
    for _, region in table.iterrows():
        for part in parts:
            rows = rows_of(part)
            inside = np.ones(len(rows), dtype=bool)
            for feature in features:
                inside &= _inside(rows, feature, *_segment_bounds(region[feature]))
            label = "#Test" if part == "test" else "#Train"
            assert inside.sum() == region[label], (dict(region), part)
            if inside.any():
                assert region[f"{part}_MSE"] == pytest.approx(rows.loc[inside, "err"].mean(), rel=1e-9)


@pytest.mark.parametrize("feature, method, bins, segments", [
    ("k", "uniform", 5, ["[3, 4)", "[4, 5)", "[5, 6)", "[6, 7)", "[7, 8]"]),  # an integer column, as integers
    ("k", "quantile", 5, None),
    ("price", "uniform", 3, ["[1.69, 1.89)", "[1.89, 2.09)", "[2.09, 2.29]"]),
    ("price", "quantile", 4, None),
    ("w", "quantile", 4, None),
    ("w", "uniform", 4, None),
])
def test_segment_tables_count_and_score_the_rows_of_their_printed_bounds(exp, frame, feature, method, bins,
                                                                        segments):
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature=feature,
                                   segment_method=method, segment_bins=bins, original_scale=True).data
    test = _rows(exp, frame, "test")
    if segments is not None:
        assert sorted(table["Segment"]) == segments
    held = 0
    for _, segment in table.iterrows():
        inside = _inside(test, feature, *_segment_bounds(segment["Segment"]))
        assert segment["Size"] == inside.sum() > 0, segment["Segment"]
        assert segment["MSE"] == pytest.approx(test.loc[inside, "err"].mean(), rel=1e-9)
        held += inside.sum()
    assert held == len(test)  # the printed segments part the rows: none counted twice or left out


def test_a_segments_diagnosis_reads_the_rows_of_its_printed_bounds(exp, frame):
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="k",
                                   segment_method="uniform", segment_bins=5, original_scale=True).data
    segment_id = int(table.loc[table["Segment"] == "[6, 7)", "Segment ID"].iloc[0])
    accuracy = exp.segmented_diagnose(model="glm", show="accuracy_table", segment_id=segment_id).data
    for part in ("train", "test"):
        rows = _rows(exp, frame, part)
        shown = float(accuracy.loc[part.capitalize(), "MSE"])  # written with four decimals
        assert shown == pytest.approx(rows.loc[rows["k"] == 6, "err"].mean(), abs=5e-5)
    weak = exp.segmented_diagnose(model="glm", show="frailzone", segment_id=segment_id, slice_features=["price"],
                                  slice_bins=3, threshold=0.5, min_samples=1, original_scale=True)

    def rows_of(part):
        rows = _rows(exp, frame, "test" if part == "search" else part)
        return rows[rows["k"] == 6].reset_index(drop=True)

    _check_region_table(weak.data, ["price"], ("train", "test"), rows_of)


@pytest.mark.parametrize("show, features, bins", [
    ("frailzone", ["k"], 5),
    ("frailzone", ["price"], 3),
    ("frailzone", ["price", "k"], 3),
    ("overfit", ["k"], 5),
    ("overfit", ["price"], 3),
    ("overfit", ["price", "k"], 3),
])
def test_region_tables_count_and_score_the_rows_of_their_printed_bounds(exp, frame, show, features, bins):
    table = exp.model_diagnose(model="glm", show=show, slice_features=features, bins=bins, threshold=0.5,
                               min_samples=1, original_scale=True).data
    searched = "test"  # the weak-spot search runs on the test rows, the overfit one bins the test values

    def rows_of(part):
        return _rows(exp, frame, searched if part == "search" else part)

    _check_region_table(table, features, ("train", "test"), rows_of)
    bounds = {bound for text in table[features[0]] for bound in _segment_bounds(text)[:2]}
    if features[0] == "k":  # equal-width bins of 3..8 in five: the edges are the whole numbers themselves
        assert set(bounds) <= {3.0, 4.0, 5.0, 6.0, 7.0, 8.0}
    else:
        assert set(bounds) <= {1.69, 1.89, 2.09, 2.29}


def test_overfit_comparison_curves_step_at_the_data_values(exp, frame):
    """Each model's gap curve is flat over whole bins of k (merged overfit bins share one value), and each
    flat stretch is the gap of the rows of the bins it spans."""
    curves = exp.model_compare(models=["glm", "xgb2"], show="overfit", slice_feature="k", bins=5, min_samples=1,
                               original_scale=True).data
    for model in ("glm", "xgb2"):
        curve = curves[curves["Model"] == model]
        train, test = _rows(exp, frame, "train", model), _rows(exp, frame, "test", model)
        for gap, points in curve.groupby("MSE Gap"):
            lower, upper = np.floor(points["k"].min()), np.floor(points["k"].max()) + 1
            closed = upper > 8
            expected = test.loc[_inside(test, "k", lower, min(upper, 8), closed), "err"].mean() \
                - train.loc[_inside(train, "k", lower, min(upper, 8), closed), "err"].mean()
            assert gap == pytest.approx(expected, rel=1e-9), (model, lower, upper)


@pytest.mark.parametrize("values, bins, labels", [
    # The second and third runs start inside the rows of 6 (of 2.09): those rows are not split.
    (np.repeat(np.arange(3, 9), [80, 5, 5, 300, 5, 5]), 3, ["3<=k<6", "6<=k<=8"]),
    # A bound reads as the shortest decimal that parts the rows where it does.
    (np.repeat([1.69, 2.09, 2.29], [10, 50, 10]), 3, ["1.69<=k<2.0", "2.0<=k<=2.29"]),
    (np.repeat([1.69, 1.7, 2.09, 2.29], [10, 10, 10, 10]), 4, ["1.69<=k<1.7", "1.7<=k<2.0", "2.0<=k<2.2",
                                                               "2.2<=k<=2.29"]),
])
def test_equal_count_fairness_segments_hold_the_rows_of_their_labels(values, bins, labels):
    column = pd.Series(np.random.default_rng(1).permutation(values), name="k")
    segments = equal_count_segments(column, bins, "k")
    assert sorted(set(segments["Segment"]), key=lambda text: interval_bounds(text)[0]) == labels
    for label, rows in segments.groupby("Segment"):
        lower, upper = interval_bounds(label)
        inside = _inside(column.to_frame(), "k", lower, upper, label.count("<=") == 2)
        assert inside.sum() == len(rows) and inside[rows.index].all(), label


@pytest.mark.parametrize("method", ["uniform", "quantile"])
@pytest.mark.parametrize("values, bins", [
    (np.arange(3.0, 9.0), 5),
    (np.round(np.arange(169, 230) / 100, 2), 3),
])
def test_rebinned_fairness_columns_average_the_rows_of_data_unit_bins(method, values, bins):
    """The binning study's bin means: on the model's scale, a bin holds the rows of a data-unit bin."""
    gen = np.random.default_rng(2)
    data = gen.choice(values, 2000)
    low, high = data.min(), data.max()
    scaled = (data - low) / (high - low)
    x = np.column_stack([scaled, gen.normal(size=len(data))])
    means, codes = rebinned_column(x, BinningEntry("f", 0, method, (bins, bins)), bins, ["f", "g"],
                                   ["numerical", "numerical"])
    if method == "uniform":
        edges = np.linspace(low, high, bins + 1)  # in the data's units
    else:
        edges = np.quantile(data, np.linspace(0, 1, bins + 1))
    expected = np.digitize(data, np.round(edges[1:-1], 9))
    # One code per data-unit bin and each row averaged with exactly the rows of its bin.
    assert pd.crosstab(codes, expected).astype(bool).sum(axis=1).eq(1).all()
    np.testing.assert_allclose(means, pd.Series(scaled).groupby(expected).transform("mean"), rtol=1e-12)


@pytest.mark.parametrize("values", [
    np.arange(3.0, 9.0),  # six values, many rows on each
    np.round(np.arange(169, 230) / 100, 2),
    np.random.default_rng(4).normal(size=700),  # measured numbers
])
def test_every_bin_count_cut_from_one_sort_averages_the_rows_of_numpys_quantile_bins(values):
    """The study sorts a feature's values once for all its bin counts; each count still averages the rows of
    numpy's quantile bins (taken in the data's units), with the rows in their own order."""
    gen = np.random.default_rng(3)
    # Each of a few values on many rows, or measured numbers each on its own row.
    data = gen.choice(values, 2000) if len(values) < 100 else gen.permutation(values)
    low, high = data.min(), data.max()
    scaled = (data - low) / (high - low)
    x = np.column_stack([gen.normal(size=len(data)), scaled])
    entry = BinningEntry("f", 1, "quantile", (2, 5))
    ordered = sorted_values(x, entry)
    assert ordered is not None
    for bins in entry.options:
        means, codes = rebinned_column(x, entry, bins, ["g", "f"], ["numerical", "numerical"], ordered)
        edges = np.quantile(data, np.linspace(0, 1, bins + 1))
        expected = np.digitize(data, np.round(edges[1:-1], 9))
        assert pd.crosstab(codes, expected).astype(bool).sum(axis=1).eq(1).all()
        np.testing.assert_allclose(means, pd.Series(scaled).groupby(expected).transform("mean"), rtol=1e-12)


@pytest.mark.parametrize("share, bins", [(0.4, 2), (0.4, 3), (0.6, 2), (0.5, 4), (0.2, 2)])
def test_quantile_rebinning_leaves_a_two_valued_column_as_it_is(share, bins):
    """A 0/1 feature in two or more quantile bins keeps both values: no bin pours one into the other."""
    gen = np.random.default_rng(5)
    data = (gen.uniform(size=500) < share).astype(float)
    x = np.column_stack([data, gen.normal(size=len(data))])
    means, codes = rebinned_column(x, BinningEntry("f", 0, "quantile", (bins, bins)), bins, ["f", "g"],
                                   ["numerical", "numerical"])
    np.testing.assert_array_equal(means, data)
    np.testing.assert_array_equal(codes, data.astype(int))
