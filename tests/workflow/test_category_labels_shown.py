"""Views name a category's levels by their labels and describe it by its levels' shares, on either scale."""

import numpy as np
import pandas as pd
import pytest

import kelvra

RENAMED = {"a": "m", "b": "b", "c": "zz", "d": "d"}


def _frame(renamed=False):
    rng = np.random.default_rng(4)
    n = 1500
    level = rng.choice(list("abcd"), n, p=[0.4, 0.3, 0.2, 0.1])
    frame = pd.DataFrame({"k": rng.exponential(3.0, n), "x": rng.normal(size=n), "cat": level})
    spread = pd.Series(level).map({"a": 0.3, "b": 1.5, "c": 0.6, "d": 1.0}).to_numpy()
    frame["y"] = frame.k + frame.x + spread * rng.normal(size=n)
    if renamed:
        frame["cat"] = frame["cat"].map(RENAMED)
    return frame


def _experiment(frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model=["glm"])
    return exp


@pytest.fixture(scope="module")
def labelled():
    frame = _frame()
    return frame, _experiment(frame)


def _shares(values):
    return pd.Series(values).value_counts(normalize=True).sort_index()


def test_one_category_of_the_drift_and_segment_views_is_shown_by_its_labels(labelled):
    frame, exp = labelled
    drift = exp.data_quality(show="drift_test_distance", show_feature="cat")
    assert [t.get_text() for t in drift.figure.axes[0].get_xticklabels()] == list("abcd")
    for group, rows in enumerate((exp.dataset.train_idx, exp.dataset.test_idx)):
        part = drift.data[drift.data.Group == group].set_index("cat")["Proportion"]
        pd.testing.assert_series_equal(part, _shares(frame.cat.iloc[np.asarray(rows)]), check_names=False,
                                       check_index_type=False)
    shift = exp.segmented_diagnose(model="glm", show="distribution_shift", segment_feature="x", segment_id=0,
                                   show_feature="cat")
    assert [t.get_text() for t in shift.figure.axes[0].get_xticklabels()] == list("abcd")
    assert set(shift.data["cat"]) == set("abcd")
    assert shift.data.groupby("Group")["Proportion"].sum().to_numpy() == pytest.approx([1.0, 1.0])


def test_the_resilience_shift_table_follows_the_scale_and_gives_a_category_its_shares(labelled):
    frame, exp = labelled
    test = frame.iloc[np.asarray(exp.dataset.test_idx)]
    for original_scale, scale, column in ((True, "data's units", test.k),
                                          (False, "model's scale", (test.k - frame.k.min()) / np.ptp(frame.k))):
        table = exp.model_diagnose(model="glm", show="resilience_shift_histogram", show_feature="k",
                                   original_scale=original_scale).data
        assert scale in table.columns.name
        # The worst and the remaining rows are the test rows, split in two.
        assert table["count"].sum() == len(test)
        assert (table["count"] * table["mean"]).sum() / len(test) == pytest.approx(column.mean())
        assert (table["min"].min(), table["max"].max()) == pytest.approx((column.min(), column.max()))
    shares = exp.model_diagnose(model="glm", show="resilience_shift_density", show_feature="cat").data
    assert list(shares.columns) == list("abcd") and shares.sum(axis=1).to_numpy() == pytest.approx([1.0, 1.0])
    counts = exp.model_diagnose(model="glm", show="resilience_shift_histogram", show_feature="k").data["count"]
    pooled = (shares.mul(counts.to_numpy(), axis=0).sum() / counts.sum())
    pd.testing.assert_series_equal(pooled, _shares(test.cat), check_names=False, check_index_type=False)


def test_renamed_levels_give_the_same_reliability(labelled, renamed):
    _, exp = labelled
    first = exp.model_diagnose(model="glm", show="reliability_table").data
    pd.testing.assert_frame_equal(renamed.model_diagnose(model="glm", show="reliability_table").data, first)
    # The levels' widths, each under its own label.
    widths = [e.model_diagnose(model="glm", show="reliability_marginal", show_feature="cat").data
              for e in (exp, renamed)]
    by_label = [dict(zip(w["Bin"], w["Avg Bandwidth"])) for w in widths]
    assert {RENAMED[k]: v for k, v in by_label[0].items()} == pytest.approx(by_label[1])
    # The loud level b is seen: its rows get the widest intervals.
    assert max(by_label[0], key=by_label[0].get) == "b"


@pytest.fixture(scope="module")
def renamed():
    return _experiment(_frame(renamed=True))


@pytest.mark.parametrize("method", ["outer-sample", "hard-sample", "worst-cluster"])
def test_renamed_levels_find_the_same_worst_rows(labelled, renamed, method):
    tables = [e.model_diagnose(model="glm", show="resilience_perf", resilience_method=method).data
              for e in (labelled[1], renamed)]
    pd.testing.assert_frame_equal(tables[0], tables[1])


def test_a_category_named_by_the_empty_text_is_shown_as_that_text():
    rng = np.random.default_rng(4)
    n = 200
    frame = pd.DataFrame({"x": rng.normal(size=n), "t": pd.Series(rng.choice(["", "b", "c"], n), dtype="str")})
    frame["y"] = frame.x + (frame.t == "").to_numpy() + rng.normal(size=n)
    exp = _experiment(frame)
    test = frame.t.iloc[np.asarray(exp.dataset.test_idx)]
    for method in ("uniform", "auto"):
        table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="t",
                                       segment_method=method).data
        sizes = dict(zip(table["Segment"], table["Size"]))
        assert sizes.get('""' if method == "uniform" else '{""}') == (test == "").sum(), sizes
    shift = exp.segmented_diagnose(model="glm", show="distribution_shift", segment_id=0, show_feature="t").data
    assert set(shift["t"]) == {"", "b", "c"}


def _named_ticks(axis):
    return [tick.get_text() for tick in axis.get_ticklabels() if tick.get_text()]


@pytest.mark.parametrize("kind", ["str", "string[pyarrow]", "category"])
def test_the_figures_name_a_category_of_the_empty_text_on_its_tick(kind):
    # The scaler writes "" off the codes and for such a category alike: its bar or tick went unnamed, where
    # the tables write '""'.
    rng = np.random.default_rng(5)
    n = 300
    levels = rng.choice(["", " a", "b"], n).astype(object)
    levels[rng.uniform(size=n) < 0.1] = None
    column = pd.Categorical(levels) if kind == "category" else pd.array(list(levels), dtype=kind)
    frame = pd.DataFrame({"x": rng.normal(size=n), "t": column})
    frame["y"] = frame.x + (levels == "") + rng.normal(size=n)
    exp = _experiment(frame)
    named = ['""', '" a"', "b", "nan"]
    for original_scale in (False, True):
        for show in ("pdp", "ale"):
            figure = exp.model_explain(model="glm", show=show, uni_feature="t", original_scale=original_scale).figure
            assert _named_ticks(figure.axes[0].xaxis) == named, (show, original_scale)
    # The residuals name the levels on the data's units (on the model's scale their ticks are codes).
    residual = exp.model_diagnose(model="glm", show="accuracy_residual", show_feature="t", original_scale=True)
    assert _named_ticks(residual.figure.axes[0].xaxis) == named
    pair = exp.model_explain(model="glm", show="pdp", bi_features=["x", "t"], original_scale=True).figure
    assert _named_ticks(pair.axes[0].yaxis) == named
    # The share bars of the drift and segment views and the density bars under a weak-region map.
    drift = exp.data_quality(show="drift_test_distance", show_feature="t").figure
    shift = exp.segmented_diagnose(model="glm", show="distribution_shift", segment_feature="x", segment_id=0,
                                   show_feature="t").figure
    weak = exp.model_diagnose(model="glm", show="frailzone", slice_features=["t"], threshold=0.8).figure
    for figure in (drift, shift):
        assert _named_ticks(figure.axes[0].xaxis) == named
    assert _named_ticks(weak.axes[-1].xaxis) == named


def test_the_overfit_comparison_in_the_data_units_gives_each_level_its_gap_by_its_label():
    frame = _frame()
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model=["glm", "xgb2"])
    table = exp.model_compare(models=["glm", "xgb2"], show="overfit", slice_feature="cat", bins=10,
                              original_scale=True).data
    for model in ("glm", "xgb2"):
        pipeline = exp._model_pipeline(model)
        gaps = {}
        for sign, part in ((1, "test"), (-1, "train")):
            x, y, _ = pipeline.get_data(**{part: True})
            rows = frame.iloc[exp.dataset.part_positions(part)].reset_index(drop=True)
            error = (np.asarray(y, dtype=float) - np.ravel(pipeline.estimator.predict(x))) ** 2
            for level, mse in pd.Series(error).groupby(rows["cat"].to_numpy()).mean().items():
                gaps[level] = gaps.get(level, 0.0) + sign * mse
        own = table[table["Model"] == model]
        # One row per level, named by its label (not a grid of codes between them).
        assert list(own["cat"]) == list("abcd")
        assert own["MSE Gap"].to_numpy() == pytest.approx([gaps[level] for level in "abcd"], rel=1e-9)
    plain = exp.model_compare(models=["glm", "xgb2"], show="overfit", slice_feature="cat", bins=10).data
    assert pd.api.types.is_float_dtype(plain["cat"]) and len(plain) == 2000  # the model's scale keeps its grid
