"""Overfit detector, the OverFit diagnoser and the overfit comparison."""

import matplotlib.pyplot as plt
import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from kelvra.diagnoser import overfit as of
from kelvra.diagnoser.overfit import BaseDetector, HistogramDetector, OverFit, OverFitComp
from kelvra.exceptions import KelvraError, KelvraInfo
from kelvra.utils import TestDataResult

from .scored_regions import Scored


@pytest.fixture(params=[True, False], ids=["engine", "numpy"])
def path(request, monkeypatch):
    monkeypatch.setattr(BaseDetector, "_use_native", request.param)
    return request.param


def detector(features=("a",), **kwargs):
    d = HistogramDetector(slice_features=list(features), **{"metric": "MSE", "min_samples": 1, **kwargs})
    d.feature_names = ["a", "b", "c"]
    return d


def cols(*columns):
    n = len(columns[0])
    return np.column_stack(list(columns) + [np.zeros(n)] * (3 - len(columns)))


@pytest.mark.parametrize("metric,threshold,expected", [("MSE", 1.2, 1.2), ("ACC", 1.2, 1 / 1.2), ("ACC", 0, np.inf),
                                                        ("R2", -1, -1)])
def test_constructor(metric, threshold, expected):
    d = BaseDetector(metric=metric, threshold=threshold)
    assert d.threshold == expected and d.detected_region_stats is None
    assert (d.min_samples, d.bins) == (30, 10)
    assert not hasattr(d, "detected_region") and not hasattr(d, "is_metric_additive")


def test_box_operations():
    d = detector()
    d.fidx, d.threshold_value = [0], 0.5
    train = np.array([0.0, 1.0, 2.0])
    test = np.array([0.0, 1.0, 3.0, 3.0])
    args = (train, test, train, np.array([0.0, 3.0, 1.0, 1.0]), train, np.zeros(4))
    # No test row, or test rows without train rows: no gap (NaN); the search reads it as 0.
    rule = d.get_rule_list(*args, 5.0, 6.0)[0]
    assert rule["splits"] == {"f0": {"lb": 5.0, "ub": 6.0}} and np.isnan(rule["values"]) and rule["counts"] == 0
    assert d.evaluate_slice(*args, 5.0, 6.0) == []
    rule = d.get_rule_list(*args, 3.0, 3.0, right=True)[0]
    assert np.isnan(rule["values"]) and rule["counts"] == 2
    assert d.evaluate_slice(*args, 3.0, 3.0, right=True) == []  # lower is better: kept when gap >= 0.5
    d.threshold_value = 0.0
    assert d.evaluate_slice(*args, 3.0, 3.0, right=True) == [{"lb1": 3.0, "ub1": 3.0}]
    # Test score 9 (row at 1), train score 0: gap 9; test rows that all weigh 0 leave the box without a gap.
    assert d.get_rule_list(*args, 1.0, 2.0)[0]["values"] == 9.0
    rule = d.get_rule_list(*args, 1.0, 2.0, test_sample_weight=np.zeros(4))[0]
    assert np.isnan(rule["values"]) and rule["counts"] == 1
    assert d.evaluate_slice(*args, 1.0, 2.0, test_sample_weight=np.zeros(4)) == []


def test_one_feature_merge(path):
    # Five bins over the test values 0..4; the test predictions are off in bins 1 and 2 only.
    test_x = np.repeat(np.arange(5.0), 4)
    train_x = np.repeat(np.arange(5.0), 6)
    d = detector(bins=5, min_samples=8, threshold=1.5)
    test_pred = np.where((test_x >= 1) & (test_x < 3), 2.0, 0.1)
    d._fit(cols(train_x), np.zeros(30), np.full(30, 0.1), cols(test_x), np.zeros(20), test_pred)
    edges = d.bins1d
    assert d.detected_region == [{"lb1": edges[1], "ub1": edges[3]}]
    bounds = [(r["splits"]["f0"]["lb"], r["splits"]["f0"]["ub"]) for r in d.rule_list]
    assert bounds == [(edges[1], edges[3]), (edges[0], edges[1]), (edges[3], edges[4]), (edges[4], edges[5])]
    assert d.rule_list[0]["counts"] == 8 and d.rule_list[0]["values"] == pytest.approx(4.0 - 0.01)
    # One test row fewer than min_samples: no region, one record per bin.
    d.min_samples = 9
    d._fit(cols(train_x), np.zeros(30), np.full(30, 0.1), cols(test_x), np.zeros(20), test_pred)
    assert d.detected_region == [] and len(d.rule_list) == 5


def test_constant_test_column_and_ratio_one(path):
    d = detector(threshold=1.0)
    d._fit(cols(np.full(10, 2.0)), np.zeros(10), np.zeros(10), cols(np.full(6, 2.0)), np.zeros(6), np.ones(6))
    assert d.threshold_value == 0
    np.testing.assert_array_equal(d.bins1d, [1.5, 2.5])
    assert d.detected_region == [{"lb1": 2.0, "ub1": 2.0}]
    assert d.rule_list == [{"splits": {"f0": {"lb": 1.5, "ub": 2.5}}, "values": 1.0, "counts": 6}]


def test_training_values_beyond_the_test_range(path):
    test_x = np.linspace(0, 1, 20)
    train_x = np.array([-5.0, 0.5, 9.0])
    train_pred = np.array([3.0, 0.0, 3.0])  # off only outside the test range
    y_train, y_test, test_pred = np.zeros(3), np.zeros(20), np.zeros(20)
    d = detector(bins=2, threshold=100.0)
    d._fit(cols(train_x), y_train, train_pred, cols(test_x), y_test, test_pred)
    # One feature: rows outside [0, 1] fall in no bin, so the lower bin has no train row.
    values = [r["values"] for r in d.rule_list]
    assert np.isnan(values[0]) and values[1] == 0.0
    d = detector(("a", "b"), bins=2, threshold=100.0)
    d._fit(cols(train_x, np.zeros(3)), y_train, train_pred, cols(test_x, np.zeros(20)), y_test, test_pred)
    # Two features: they join the first and the last first-feature bin.
    assert [r["values"] for r in d.rule_list] == [-9.0, -4.5]


def test_fit_table_and_conditional_closure(path):
    gen = np.random.default_rng(6)
    test_x = cols(gen.integers(0, 4, 400).astype(float), gen.integers(0, 6, 400).astype(float))
    train_x = cols(gen.integers(0, 4, 600).astype(float), gen.integers(0, 6, 600).astype(float))
    test_pred = np.where(test_x[:, 1] >= 3, 1.0, 0.2)
    d = detector(("a", "b"), threshold=1.0, bins=3, min_samples=5)
    table = d.fit(train_x, np.zeros(600), test_x, np.zeros(400), np.full(600, 0.2), test_pred,
                  feature_names=["a", "b", "c"])
    assert list(table.columns) == ["[a", "a)", "[b", "b)", "#Test", "#Train", "test_MSE", "train_MSE", "Gap"]
    assert table["Gap"].is_monotonic_decreasing and len(table) >= 2
    for record in d.detected_region_stats:
        assert list(record)[-7:] == ["#Train", "#Test", "test_MSE All", "test_MSE", "train_MSE All", "train_MSE",
                                     "Gap"]
        # "ub1" closed at the test maximum; "ub2" closed at the largest b among the test rows
        # inside the first interval.
        for x, key in ((test_x, "#Test"), (train_x, "#Train")):
            in1 = (x[:, 0] >= record["lb1"]) & (
                x[:, 0] <= record["ub1"] if record["ub1"] == test_x[:, 0].max() else x[:, 0] < record["ub1"])
            test_in1 = (test_x[:, 0] >= record["lb1"]) & (
                test_x[:, 0] <= record["ub1"] if record["ub1"] == test_x[:, 0].max()
                else test_x[:, 0] < record["ub1"])
            closed2 = record["ub2"] == test_x[test_in1, 1].max()
            in2 = (x[:, 1] >= record["lb2"]) & (x[:, 1] <= record["ub2"] if closed2 else x[:, 1] < record["ub2"])
            assert record[key] == np.sum(in1 & in2)


def test_fit_drops_regions_without_train_rows():
    test_x = cols(np.linspace(0, 1, 30))
    train_x = cols(np.linspace(0, 0.3, 10))
    d = detector(bins=3, threshold=1.0)
    # Bin 0: train rows scored 1, test rows 0 (gap -1). Bins 1 and 2: no train row (gap 0 >= 0).
    out = d.fit(train_x, np.zeros(10), test_x, np.zeros(30), np.ones(10), np.zeros(30),
                feature_names=["a", "b", "c"])
    assert d.detected_region == [{"lb1": d.bins1d[1], "ub1": 1.0}]
    # Measured as a whole the region has no train score: dropped.
    assert out is None and d.detected_region_stats == []


# --------------------------------------------------------------------------- OverFit


@pytest.fixture(scope="module")
def regression():
    gen = np.random.default_rng(2)
    x = gen.uniform(size=(500, 5))
    # Noise only above 0.6: the deep tree memorises it there.
    y = 3 * x[:, 0] + gen.normal(scale=0.3, size=500) * (x[:, 0] > 0.6)
    model = DecisionTreeRegressor(max_depth=8, random_state=0).fit(x[:300], y[:300])
    return dict(x=x, y=y, model=model, train_idx=np.arange(300), test_idx=np.arange(300, 500),
                feature_names=[f"f{j}" for j in range(5)], feature_types=["numerical"] * 5)


def fitted(data, features=("f0",), **kwargs):
    diag = OverFit(data["model"], list(features), **{"metric": "MSE", **kwargs})
    diag.fit(data["x"], data["y"], data["train_idx"], data["test_idx"], feature_names=data["feature_names"],
             feature_types=data["feature_types"])
    return diag


def test_overfit_defaults_and_refusals(regression):
    diag = OverFit(regression["model"], ["f0"])
    assert (diag.task_type, diag.threshold, diag.method, diag.bins, diag.min_samples, diag.metric,
            diag.random_state, diag.diag, diag.output) == (None, 1.2, "histogram", 10, 20, None, 0, None, None)
    with pytest.raises(KelvraError, match="Fit the overfit test first."):
        diag.get_target_idx()
    diag.method = "Histogram"
    with pytest.raises(KelvraError, match="overfit method should be histogram."):
        diag.fit(regression["x"], regression["y"], regression["train_idx"], regression["test_idx"])
    assert diag.diag is None


def test_non_finite_targets_and_predictions_are_refused(regression):
    prediction = regression["model"].predict(regression["x"])
    y = regression["y"].copy()
    y[310] = np.nan
    with pytest.raises(KelvraError, match="The test targets hold 1 missing or infinite value"):
        OverFit(None, ["f0"], metric="MSE", task_type="regression").fit(
            regression["x"], y, regression["train_idx"], regression["test_idx"], prediction=prediction,
            feature_names=regression["feature_names"])
    prediction[[0, 1]] = np.nan
    with pytest.raises(KelvraError, match="The training predictions hold 2 missing or infinite values"):
        OverFit(None, ["f0"], metric="MSE", task_type="regression").fit(
            regression["x"], regression["y"], regression["train_idx"], regression["test_idx"],
            prediction=prediction, feature_names=regression["feature_names"])


@pytest.mark.parametrize("features, row, value, said", [
    (["f0"], 350, np.nan, "slice feature values of the test rows hold 1 missing or infinite value"),
    (["f0", "f1"], 5, -np.inf, "slice feature values of the training rows hold 1 missing or infinite value"),
    (["f0", "zz"], None, None, 'The slice feature "zz" is not a feature of the data'),
])
def test_slice_features_that_cannot_be_binned_are_refused(regression, features, row, value, said):
    x = regression["x"].copy()
    if row is not None:
        x[row, regression["feature_names"].index(features[-1])] = value
    with pytest.raises(KelvraError, match=said):
        OverFit(regression["model"], features, metric="MSE").fit(
            x, regression["y"], regression["train_idx"], regression["test_idx"],
            prediction=regression["model"].predict(regression["x"]),
            feature_names=regression["feature_names"], feature_types=regression["feature_types"])


def test_a_metric_undefined_on_the_training_rows_is_refused_with_its_cause():
    # The threshold is a multiple of the training score: undefined, every gap compared with NaN failed, and
    # the test said it found no overfit region.
    gen = np.random.default_rng(1)
    x = gen.uniform(size=(150, 2))
    y = (x[:, 0] > 0.5).astype(float)
    y[:100] = 1.0
    proba = np.clip(x[:, 0] + gen.normal(scale=0.2, size=150), 0.01, 0.99)
    with pytest.raises(KelvraError, match="AUC is undefined on the training rows: they hold one class"):
        OverFit(None, ["x0"], task_type="classification", metric="AUC", min_samples=1).fit(
            x, y, np.arange(100), np.arange(100, 150), prediction=(proba > 0.5).astype(float),
            prediction_proba=proba, feature_names=["x0", "x1"])


def test_training_rows_whose_weighed_rows_hold_one_class_are_refused_so():
    gen = np.random.default_rng(1)
    x = gen.uniform(size=(150, 2))
    y = (x[:, 0] > 0.5).astype(float)
    w = np.ones(150)
    w[:100] = np.where(y[:100] == 1.0, 1.0, 0.0)  # the training rows of class 0 weigh 0
    proba = np.clip(x[:, 0] + gen.normal(scale=0.2, size=150), 0.01, 0.99)
    with pytest.raises(KelvraError, match="AUC is undefined on the training rows: those of positive weight hold "
                                          "one class"):
        OverFit(None, ["x0"], task_type="classification", metric="AUC", min_samples=1).fit(
            x, y, np.arange(100), np.arange(100, 150), prediction=(proba > 0.5).astype(float),
            prediction_proba=proba, sample_weight=w, feature_names=["x0", "x1"])


def test_overfit_records_and_target_idx(regression):
    diag = fitted(regression, features=("f0", "f1"), threshold=1.05, min_samples=5)
    assert isinstance(diag.diag, HistogramDetector) and diag.diag.min_samples == 5
    result = diag.get_result()
    assert result.key == "overfit_data" and list(result.value) == ["data", "threshold_value"]
    marginal = diag.get_marginal().value
    assert list(marginal) == ["slice_features", "bins", "method", "min_samples", "metric", "detected_region_stats",
                              "fidx", "rule_list", "x", "y", "threshold_value", "score_name", "_sign",
                              "feature_names"]
    assert marginal["x"].shape == (200, 5) and marginal["_sign"] == -1
    idx = diag.get_target_idx()
    assert sum(r["#Test"] for r in marginal["detected_region_stats"]) == len(idx)


def test_overfit_distance_and_shift(regression, monkeypatch):
    diag = fitted(regression, threshold=1.05, min_samples=5)
    idx = diag.get_target_idx()
    distance = diag.get_distance()
    assert distance.key == "overfit_shift"
    assert list(distance.value) == ["purpose", "distance_metric", "title", "x", "y"]
    assert distance.value["title"] == "Distribution Shift: Overfit vs Remaining Regions"
    assert distance.value["x"][0] == "f0" and len(distance.value["x"]) == 5
    assert list(distance.value["y"]) == sorted(distance.value["y"], reverse=True)
    shift = diag.get_shift()
    assert list(shift.value)[-3:] == ["title", "feature_type", "data"] and shift.value["threshold_value"] == 1.05
    labels = shift.value["data"]["resi_type_"].value_counts().to_dict()
    assert labels == {"Remaining Regions": 200 - len(np.unique(idx)), "Overfit Regions": len(idx)}
    for call in (diag.get_distance, diag.get_shift):
        with pytest.raises(KelvraError, match="Unsupported value of compare_to."):
            call(compare_to="all")
    with pytest.raises(KelvraError, match='show_feature "zz" is not a feature of the data'):
        diag.get_shift(show_feature="zz")

    quiet = fitted(regression, threshold=100.0)
    with pytest.raises(KelvraInfo, match="No overfit regions detected."):
        quiet.get_target_idx()


# --------------------------------------------------------------------------- figures


@pytest.fixture
def shows(shown_figures):
    return shown_figures


def plot_record(stats, rules, x, fidx):
    return TestDataResult(key="overfit_plot", value={
        "slice_features": ["a"], "bins": 10, "method": "histogram", "min_samples": 1, "metric": "MSE",
        "detected_region_stats": stats, "fidx": fidx, "rule_list": rules, "x": x, "y": None,
        "threshold_value": 0.2, "score_name": "MSE", "_sign": -1, "feature_names": ["a", "b"]})


def test_plot_marginal(shows):
    with pytest.raises(KelvraInfo, match="No overfit regions detected."):
        OverFit.plot_marginal(plot_record([], [], np.zeros((3, 2)), [0]))
    assert plt.get_fignums() == []

    x = np.column_stack([np.linspace(0, 10, 50), np.linspace(-1, 1, 50)])
    rules = [{"splits": {"f0": {"lb": 0.0, "ub": 5.0}}, "values": 0.5, "counts": 1},
             {"splits": {"f0": {"lb": 5.0, "ub": 10.0}}, "values": 0, "counts": 1}]
    fig = OverFit.plot_marginal(plot_record([{"lb1": 0.0, "ub1": 5.0, "Gap": 0.5}], rules, x, [0]), grid=11)
    ax_main, ax_bottom = fig.axes
    np.testing.assert_array_equal(ax_main.lines[0].get_ydata(), [0.5] * 5 + [0.0] * 6)
    assert ax_main.get_ylabel() == "MSE Gap" and ax_main.get_title() == "Overfit Regions"
    assert ax_main.texts[0].xy == pytest.approx((3.0 - 0.1, 0.5 + 0.05 * 0.5))

    stats = [{"lb1": 0.0, "ub1": 10.0, "lb2": -1.0, "ub2": 1.0}, {"lb1": 0.0, "ub1": 5.0, "lb2": -1.0, "ub2": 0.0}]
    fig = OverFit.plot_marginal(plot_record(stats, [], x, [0, 1]), grid=4)
    img = fig.axes[0].images[0].get_array()
    # Region 1, later in the list, wins where the two overlap (lower-left quarter).
    assert img[-1, 0] == 2 and img[0, -1] == 1
    assert [t.get_text() for t in fig.axes[0].texts] == ["0", "1"]
    assert len(shows) == 2 and shows[1] is fig


def test_overfit_comparison(regression, shows):
    other = DecisionTreeRegressor(max_depth=2, random_state=0).fit(regression["x"][:300], regression["y"][:300])
    comp = OverFitComp({"deep": regression["model"], "shallow": other}, "f0", task_type="classification",
                       metric="MSE")
    comp.fit(regression["x"], regression["y"], train_idx=regression["train_idx"], test_idx=regression["test_idx"],
             feature_names=regression["feature_names"], feature_types=regression["feature_types"])
    # The comparison's task type does not reach the per-model tests (these are regressors).
    assert [d.task_type for d in comp.overfit_dict.values()] == ["regression", "regression"]
    record = comp.compare()
    data = record.value["data"]
    assert record.key == "overfit_plot" and list(record.value) == ["xlabel", "ylabel", "title", "data"]
    assert data.shape == (2000, 3) and data.dtype.kind == "U"
    assert list(np.unique(data[:, 0])) == ["deep", "shallow"] and (data[:1000, 0] == "deep").all()
    grid = data[:1000, 1].astype(float)
    x0 = regression["x"][regression["test_idx"], 0]
    np.testing.assert_array_equal(grid, np.linspace(x0.min(), x0.max(), 1000))
    assert record.value["ylabel"] == "MSE Gap"

    per_model = OverFitComp({"deep": regression["model"]}, "f0", metric="MSE")
    per_model.fit({"deep": regression["x"]}, {"deep": regression["y"]}, train_idx={"deep": regression["train_idx"]},
                  test_idx={"deep": regression["test_idx"]}, feature_names=regression["feature_names"])
    np.testing.assert_array_equal(per_model.compare().value["data"], data[:1000])

    fig = OverFitComp.plot_overfit_comp(record, scaler=lambda f, t: ([f"s{v:g}" for v in t], "numerical"))
    ax = fig.axes[0]
    assert ax.get_xlabel() == "f0" and ax.get_ylabel() == "MSE Gap" and ax.get_title() == "Overfit Comparison"
    assert all(label.get_text().startswith("s") for label in ax.get_xticklabels())
    assert shows == [fig]


def test_compared_bins_without_a_gap_and_why(path):
    # Test values 0-3 and 8-9, training values 0-6: with 5 bins the middle two hold no test row, the
    # last no training row; under AUC the test rows at 2 and 3 are of one class.
    test_a, train_a = np.repeat([0.0, 1.0, 2.0, 3.0, 8.0, 9.0], 4), np.repeat(np.arange(7.0), 4)
    test_y = np.where((test_a == 2) | (test_a == 3), 1.0, np.tile([0.0, 1.0], 12))
    a = np.r_[train_a, test_a]
    x = np.column_stack([a, np.random.default_rng(0).uniform(size=len(a))])
    y = np.r_[np.tile([0.0, 1.0], 14), test_y]
    comp = OverFitComp({"m": Scored("classification")}, "a", bins=5, min_samples=10**6, metric="AUC")
    comp.fit(x, y, train_idx=np.arange(28), test_idx=np.arange(28, 52), feature_names=["a", "p"])
    edges = np.histogram_bin_edges(test_a, bins=5)
    expected = [(edges[1], edges[2], False, "score"), (edges[2], edges[3], False, "no test"),
                (edges[3], edges[4], False, "no test"), (edges[4], edges[5], True, "no train")]
    found = comp.undefined_bins()["m"]
    assert [entry[2:] for entry in found] == [entry[2:] for entry in expected]
    np.testing.assert_allclose([entry[:2] for entry in found], [entry[:2] for entry in expected])
    # The gap curve is NaN over exactly those bins.
    data = comp.compare().value["data"]
    points, gaps = data[:, 1].astype(float), data[:, 2].astype(float)
    np.testing.assert_array_equal(np.isnan(gaps), points >= edges[1])


def test_overfit_module_keeps_to_its_own_imports():
    import kelvra.diagnoser.overfit as module
    assert "frailzone" not in {getattr(v, "__module__", "") .rsplit(".", 1)[-1] for v in vars(module).values()}
    assert of.KelvraWarning is not None
