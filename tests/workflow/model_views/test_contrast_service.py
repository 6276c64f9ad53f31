"""The model comparison service: construction, dispatch, cached comparison objects and the nine views."""

import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.linear_model import LinearRegression, Ridge

import kelvra.workflow.contrast_service as cs
from kelvra.exceptions import KelvraError
from kelvra.utils import TestDataResult
from kelvra.workflow.contrast_service import CompareAPI

from .conftest import TEST_IDX, TRAIN_IDX, prepared, regression_frame, trained

WARNING = "Compared models contain external models, and the corresponding datasets might be different"


class Renamed:
    """A pipeline under another name (the dashboard's empty slot, or a clash of names)."""

    def __init__(self, pipeline, name):
        self._pipeline, self.name = pipeline, name

    def __getattr__(self, attribute):
        return getattr(self._pipeline, attribute)


# ------------------------------------------------------------------ construction

def test_construction_keeps_every_model_in_order(reg_pipelines):
    api = CompareAPI(reg_pipelines)
    assert api.pipelines is reg_pipelines and api.task_type == "regression"
    assert list(api.estimators) == ["lr", "tree", "ridge"]
    assert list(api.data_dicts) == ["x", "y", "sample_weight", "train_idx", "test_idx", "feature_names",
                                    "feature_types", "target_name"]
    for key in ("x", "y", "sample_weight", "train_idx", "test_idx"):
        assert list(api.data_dicts[key]) == ["lr", "tree", "ridge"]
    assert api.estimators["tree"] is reg_pipelines[1].estimator
    assert api.data_dicts["sample_weight"]["lr"] is not None
    assert api.compare_pipeline_data() is None


def test_dataset_check_and_its_exceptions(reg_pipelines, other_reg_pipeline):
    lr, tree, _ = reg_pipelines
    warned = CompareAPI([lr, other_reg_pipeline]).compare_pipeline_data()
    assert warned.msg == WARNING and warned.msg_type == "warn"
    # Empty dashboard slots take no part in the check, but are still entered.
    slots = [lr, Renamed(other_reg_pipeline, "Select Model")]
    api = CompareAPI(slots)
    assert api.compare_pipeline_data() is None and list(api.estimators) == ["lr", "Select Model"]
    assert CompareAPI([other_reg_pipeline]).compare_pipeline_data() is None
    # The same name twice: the later pipeline's model and data.
    clash = CompareAPI([lr, Renamed(tree, "lr")])
    assert list(clash.estimators) == ["lr"] and clash.estimators["lr"] is tree.estimator


@pytest.mark.parametrize("pipelines", [None, []])
def test_construction_needs_a_pipeline(pipelines):
    with pytest.raises(KelvraError, match="at least one model pipeline"):
        CompareAPI(pipelines)


def test_construction_names_a_missing_data_entry(reg_pipelines):
    class NoWeights(Renamed):
        def get_data_dict(self):
            data = self._pipeline.get_data_dict()
            del data["sample_weight"]
            return data

    with pytest.raises(KelvraError, match='"bad" lack "sample_weight"'):
        CompareAPI([reg_pipelines[0], NoWeights(reg_pipelines[1], "bad")])


# ------------------------------------------------------------------ dispatcher

ROUTES = [
    ({"show": "accuracy_plot"}, "accuracy_plot", {"metric": "MSE", "figsize": (8, 6)}),
    ({"show": "overfit", "slice_feature": "X1"}, "overfit",
     {"slice_feature": "X1", "method": "histogram", "min_samples": 20, "bins": 20, "metric": "MSE",
      "original_scale": False, "figsize": (8, 6)}),
    ({"show": "reliability_perf", "bins": 10, "alpha": 0.2}, "reliability_perf",
     {"alpha": 0.2, "bins": 10, "figsize": (8, 6)}),
    ({"show": "reliability_coverage", "alpha": 1}, "reliability_coverage", {"alpha": 1, "figsize": (8, 6)}),
    ({"show": "reliability_bandwidth", "alpha": 0.15}, "reliability_bandwidth", {"alpha": 0.15, "figsize": (8, 6)}),
    ({"show": "robustness_perf", "perturb_features": ["X0"], "perturb_size": 1, "metric": "R2"}, "robustness_perf",
     {"perturb_features": ["X0"], "perturb_method": "raw", "perturb_size": 1, "metric": "R2", "figsize": (8, 6)}),
    ({"show": "robustness_perf_worst", "alpha": 0.15}, "robustness_perf_worst",
     {"perturb_features": None, "perturb_method": "raw", "perturb_size": 0.1, "metric": "MSE", "alpha": 0.15,
      "figsize": (8, 6)}),
    ({"show": "resilience_perf", "immu_feature": "None"}, "resilience_perf",
     {"immu_feature": "None", "resilience_method": "worst-sample", "metric": "MSE", "figsize": (8, 6)}),
    ({"show": "resilience_distance", "immu_feature": "X2", "alpha": 0.3, "figsize": (10, 8)}, "resilience_distance",
     {"immu_feature": "X2", "resilience_method": "worst-sample", "metric": "MSE", "alpha": 0.3, "n_clusters": 10,
      "psi_buckets": "uniform", "distance_metric": "PSI", "figsize": (10, 8)}),
]


@pytest.mark.parametrize("request_kwargs, view, expected", ROUTES)
def test_dispatcher_routes_each_key_with_its_options(reg_pipelines, request_kwargs, view, expected):
    api = CompareAPI(reg_pipelines[:2])
    calls = []
    setattr(api, view, lambda **kwargs: calls.append(kwargs) or "answer")
    assert api.model_compare(**request_kwargs) == "answer"
    assert calls == [expected]


def test_classification_default_metric_and_odd_task_type(cls_pipelines):
    api = CompareAPI(cls_pipelines)
    calls = []
    api.accuracy_plot = lambda **kwargs: calls.append(kwargs)
    api.model_compare(show="accuracy_plot")
    api.task_type = "multiclass"
    refused = api.model_compare(show="accuracy_plot")
    api.model_compare(show="accuracy_plot", metric="ACC")
    assert [c["metric"] for c in calls] == ["AUC", "ACC"]
    assert refused.msg == "task_type should be either classification or regression."


REFUSALS = [
    ({"show": "nothing"}, "show"),
    ({}, "show"),
    ({"show": "overfit"}, "slice_feature"),
    ({"show": "overfit", "slice_feature": "X1", "slice_method": "tree"}, "slice_method"),
    ({"show": "reliability_bandwidth", "metric": "AUC"}, "metric"),
    ({"show": "resilience_distance", "alpha": 0.15}, "alpha"),
    ({"show": "resilience_perf", "immu_feature": "Y9"}, "immu_feature"),
    ({"show": "robustness_perf", "perturb_features": ["X0", "Y9"]}, "perturb_features"),
    ({"show": "robustness_perf", "perturb_features": "X0"}, "perturb_features"),
    ({"show": "accuracy_plot", "figsize": [8, 6]}, "figsize"),
    ({"show": "accuracy_plot", "bins": True}, "bins"),
    ({"show": "accuracy_plot", "original_scale": 1}, "original_scale"),
]


@pytest.mark.parametrize("request_kwargs, argument", REFUSALS)
def test_dispatcher_refuses_bad_arguments_before_building(reg_pipelines, request_kwargs, argument):
    api = CompareAPI(reg_pipelines[:2])
    result = api.model_compare(**request_kwargs)
    assert result.msg_type == "error" and argument in result.msg
    assert not [name for name in vars(api) if name.endswith("_obj")]


# ------------------------------------------------------------------ cached builders

class SpyComparison:
    """Counts constructions and fits, answers every view with a canned record and figure."""

    built, fitted = [], []
    fail = False

    def __init__(self, **record):
        self.record = record
        SpyComparison.built.append(record)

    def fit(self, **data):
        SpyComparison.fitted.append(sorted(data))
        if SpyComparison.fail:
            raise RuntimeError("fit failed")

    def _result(self, **value):
        return TestDataResult(key="spy", value=value)

    def diagnose_metric(self, metric):
        return self._result(data=pd.DataFrame({"Model": ["a"], " ": ["train"], "MSE": [1.0]}))

    def compare(self):
        return self._result(data=np.array([["a", 0.5, 1.0]], dtype=object), xlabel="X1", ylabel="MSE Gap")

    def weightless_points(self):
        return [()]

    def undefined_bins(self):
        return {}

    def compare_coverage(self):
        return self._result(x=["a"], coverage=[0.9])

    def compare_bandwidth(self):
        return self._result(data=pd.DataFrame({"Model": ["a"], "Bandwidth": [1.0]}))

    def compare_perf(self, *args, **kwargs):
        return self._result(data=pd.DataFrame({"worst_ratio": [1.0], "MSE": [1.0]}), performance={"a": [1.0, 2.0]},
                            param=[0.1, 0.2], x_label="Worst Sample Ratio", y_label="MSE",
                            output={"a": TestDataResult(key="curve", value={"base_curve_x": [0.2, 0.6],
                                                                            "base_curve_y": [0.1, 0.7]})})

    def compare_perf_worst(self, worst_ratio, xaxis):
        return self._result(data=pd.DataFrame({"worst_ratio": [worst_ratio], "MSE": [1.0]}), y_label="MSE")

    def weightless_worst(self, table):
        return [False] * len(table)

    def undefined_note(self):
        return None

    def empty_worst_message(self, alpha, n_clusters=None):
        return None

    def no_remaining_message(self, alpha, n_clusters=None):
        return None

    def compare_distance(self, **kwargs):
        return self._result(data=pd.DataFrame({"Model": ["a"], "Feature Name": ["X1"], "PSI": [0.1]}))

    @staticmethod
    def _figure(*args, **kwargs):
        return "figure"

    plot_metric = plot_overfit_comp = plot_coverage = plot_bandwidth = plot_perf = plot_perf_worst = _figure
    plot_distance = _figure


@pytest.fixture
def spy_api(monkeypatch, reg_pipelines):
    for name in ("AccuracyComp", "OverFitComp", "ReliabilityComp", "RobustnessComp", "ResilienceComp"):
        monkeypatch.setattr(cs, name, SpyComparison)
    SpyComparison.built, SpyComparison.fitted, SpyComparison.fail = [], [], False
    return CompareAPI(reg_pipelines[:2])


OVERFIT = dict(slice_feature="X1", method="histogram", bins=10, min_samples=20, metric="MSE",
               original_scale=False, figsize=(8, 6))
ROBUST = dict(perturb_features=None, perturb_method="raw", perturb_size=0.1, metric="MSE", figsize=(8, 6))
RESILIENT = dict(immu_feature=None, resilience_method="worst-sample", metric="MSE", figsize=(8, 6))
DISTANCE = dict(RESILIENT, alpha=0.1, n_clusters=10, psi_buckets="uniform", distance_metric="PSI")

# (first request, second request, does the second one build a new comparison?)
CACHE_CASES = [
    (("accuracy_plot", dict(metric="MSE", figsize=(8, 6))), ("accuracy_plot", dict(metric="R2", figsize=(4, 4))),
     False),
    (("overfit", OVERFIT), ("overfit", dict(OVERFIT, original_scale=True, figsize=(5, 5))), False),
    (("overfit", OVERFIT), ("overfit", dict(OVERFIT, bins=5)), True),
    (("overfit", OVERFIT), ("overfit", dict(OVERFIT, metric="MAE")), True),
    (("reliability_coverage", dict(alpha=0.1, figsize=(8, 6))), ("reliability_bandwidth", dict(alpha=0.1, figsize=(8, 6))),
     False),
    (("reliability_coverage", dict(alpha=0.1, figsize=(8, 6))), ("reliability_bandwidth", dict(alpha=0.05, figsize=(8, 6))),
     True),
    (("reliability_perf", dict(alpha=0.1, bins=10)), ("reliability_perf", dict(alpha=0.1, bins=5, target="calibrated")),
     False),
    (("robustness_perf", ROBUST), ("robustness_perf_worst", dict(ROBUST, alpha=0.3)), False),
    (("robustness_perf", ROBUST), ("robustness_perf", dict(ROBUST, perturb_size=0.2)), True),
    (("robustness_perf", ROBUST), ("robustness_perf", dict(ROBUST, perturb_features=["X0", "X1", "X2", "X3", "X4",
                                                                                      "grade"])), True),
    (("robustness_perf", dict(ROBUST, perturb_features=["X0"])), ("robustness_perf", dict(ROBUST, perturb_features=["X0"])),
     False),
    (("resilience_perf", RESILIENT), ("resilience_distance", dict(DISTANCE, alpha=0.3, psi_buckets="quantile")), False),
    (("resilience_perf", RESILIENT), ("resilience_perf", dict(RESILIENT, immu_feature="None")), False),
    (("resilience_perf", RESILIENT), ("resilience_perf", dict(RESILIENT, resilience_method="worst-cluster")), True),
]


@pytest.mark.parametrize("first, second, rebuilds", CACHE_CASES)
def test_comparisons_are_rebuilt_only_when_their_record_changes(spy_api, first, second, rebuilds):
    if first[0] == "reliability_perf":
        spy_api.task_type = "classification"  # calibration curves are refused for regression before any build
    for view, kwargs in (first, second):
        result = getattr(spy_api, view)(**kwargs)
        assert result.figure == "figure"
    assert len(SpyComparison.built) == len(SpyComparison.fitted) == (2 if rebuilds else 1)
    assert SpyComparison.fitted[0] == sorted(spy_api.data_dicts)
    assert SpyComparison.built[0]["estimators"] is spy_api.estimators


def test_records_hold_the_constructor_arguments(spy_api):
    spy_api.robustness_perf(**ROBUST)
    spy_api.resilience_perf(**dict(RESILIENT, immu_feature="None"))
    spy_api.reliability_bandwidth(alpha=0.1, figsize=(8, 6))
    assert list(spy_api.robustness_params) == ["estimators", "task_type", "method", "noise_step", "proba_step",
                                               "metric", "perturb_features", "random_state"]
    assert spy_api.robustness_params["noise_step"] == spy_api.robustness_params["proba_step"] == 0.1
    assert spy_api.resilience_params["immu_feature"] is None and "task_type" not in spy_api.resilience_params
    assert list(spy_api.reliability_params) == ["estimators", "task_type", "alpha", "random_state"]


@pytest.mark.parametrize("view, kwargs", [
    ("accuracy_plot", dict(metric="MSE", figsize=(8, 6))),
    ("overfit", OVERFIT),
    ("reliability_bandwidth", dict(alpha=0.1, figsize=(8, 6))),
    ("robustness_perf", ROBUST),
    ("resilience_perf", RESILIENT),
])
def test_a_failed_fit_leaves_nothing_to_reuse(spy_api, view, kwargs):
    SpyComparison.fail = True
    with pytest.raises(RuntimeError):
        getattr(spy_api, view)(**kwargs)
    kind = {"accuracy_plot": "accuracy", "reliability_bandwidth": "reliability", "robustness_perf": "robustness",
            "resilience_perf": "resilience"}.get(view, view)
    assert not hasattr(spy_api, f"{kind}_obj") and not hasattr(spy_api, f"{kind}_params")
    SpyComparison.fail = False
    assert getattr(spy_api, view)(**kwargs).figure == "figure"
    assert len(SpyComparison.built) == 2


# (show, options of the first call, the held kind, calls that must leave it as it is)
HELD_CASES = [
    ("robustness_perf", {}, "robustness", [dict(perturb_method=None), dict(perturb_features=None),
                                           dict(perturb_features=[]), dict(perturb_method="bad")]),
    ("resilience_distance", {}, "resilience", [dict(resilience_method=None), dict(psi_buckets=None),
                                               dict(distance_metric=None), dict(resilience_method="bad")]),
    ("overfit", {"slice_feature": "X1"}, "overfit", [dict(slice_method=None), dict(slice_method="tree")]),
]


@pytest.mark.parametrize("show, first, kind, later", HELD_CASES)
def test_none_is_the_default_and_a_refusal_keeps_what_is_held(spy_api, show, first, kind, later):
    assert spy_api.model_compare(show=show, **first).figure == "figure"
    held, record = getattr(spy_api, f"{kind}_obj"), getattr(spy_api, f"{kind}_params")
    for options in later:
        result = spy_api.model_compare(show=show, **first, **options)
        refused = any(value is not None for value in options.values())
        if refused:
            name = next(iter(options))
            assert result.msg.startswith(f"Unsupported value of {name}. The choices are"), options
        else:  # the default's own comparison, reused
            assert result.msg is None and result.figure == "figure", options
        assert getattr(spy_api, f"{kind}_obj") is held and getattr(spy_api, f"{kind}_params") is record, options
    assert len(SpyComparison.built) == 1


def test_an_empty_feature_list_is_refused_with_the_choices(reg_compare):
    held = reg_compare.model_compare(show="robustness_perf", perturb_features=["X0", "X3"])
    obj = reg_compare.robustness_obj
    refused = reg_compare.model_compare(show="robustness_perf", perturb_features=[])
    assert refused.msg == ('Unsupported value of perturb_features. The choices are "X0", "X1", "X2", "X3", "X4", '
                           '"grade".')
    assert reg_compare.robustness_obj is obj
    # None is the default method, computed by the comparison already held.
    again = reg_compare.model_compare(show="robustness_perf", perturb_features=["X0", "X3"], perturb_method=None)
    assert again.msg is None and reg_compare.robustness_obj is obj
    pd.testing.assert_frame_equal(again.data, held.data)


def test_a_feature_list_changed_in_place_perturbs_the_features_it_names_now(reg_pipelines):
    """A notebook that edits its list between two calls is answered for what the list names at each call,
    as a comparison built for that list alone answers."""
    features = ["X0"]
    api = CompareAPI(reg_pipelines[:2])
    api.model_compare(show="robustness_perf", perturb_features=features)
    features[0] = "X3"
    changed = api.model_compare(show="robustness_perf", perturb_features=features)
    fresh = CompareAPI(reg_pipelines[:2]).model_compare(show="robustness_perf", perturb_features=["X3"])
    assert changed.msg is None and fresh.msg is None
    pd.testing.assert_frame_equal(changed.data, fresh.data)


def test_view_tables_from_canned_records(spy_api):
    overfit = spy_api.overfit(**OVERFIT).data
    assert list(overfit.columns) == ["Model", "X1", "MSE Gap"] and overfit["X1"].dtype == float
    perf = spy_api.resilience_perf(**RESILIENT).data
    assert perf.to_dict("list") == {"Model": ["a", "a"], "Worst Sample Ratio": [0.1, 0.2], "MSE": [1.0, 2.0]}
    coverage = spy_api.reliability_coverage(alpha=0.1, figsize=(8, 6)).data
    assert coverage["Coverage"].dtype == float and coverage["Model"].tolist() == ["a"]


def test_worst_ratio_without_rows_is_reported(spy_api, monkeypatch):
    monkeypatch.setattr(SpyComparison, "compare_perf_worst",
                        lambda self, worst_ratio, xaxis: self._result(data=pd.DataFrame({"worst_ratio": []})))
    with pytest.raises(KelvraError, match="This value does not exist."):
        spy_api.robustness_perf_worst(**dict(ROBUST, alpha=0.2))


# ------------------------------------------------------------------ real comparisons

@pytest.fixture(scope="module")
def reg_compare(reg_pipelines):
    return CompareAPI(reg_pipelines[:2])


@pytest.mark.parametrize("show, kwargs, columns", [
    ("accuracy_plot", {}, ["Model", " ", "MSE", "MAE", "R2"]),
    ("overfit", {"slice_feature": "X0"}, ["Model", "X0", "MSE Gap"]),
    ("reliability_coverage", {}, ["Model", "Coverage"]),
    ("reliability_bandwidth", {}, ["Model", "Bandwidth"]),
    ("robustness_perf", {"perturb_features": ["X0", "X3"]}, ["noise_level", "worst_ratio", "MSE", "Model"]),
    ("robustness_perf_worst", {"perturb_features": ["X0", "X3"], "alpha": 0.2},
     ["noise_level", "worst_ratio", "MSE", "Model"]),
    ("resilience_perf", {}, ["Model", "Worst Sample Ratio", "MSE"]),
    ("resilience_distance", {"distance_metric": "WD1"}, ["Model", "Feature Name", "WD1"]),
])
def test_regression_views_end_to_end(reg_compare, show, kwargs, columns):
    result = reg_compare.model_compare(show=show, **kwargs)
    # WD1 says the scale it is read on, the gap curve its bins without test rows; the other views have
    # nothing to add.
    said = {"resilience_distance": "WD1 is on the model scale", "overfit": "MSE Gap is undefined (NaN)"}.get(show)
    assert (result.msg if said is None else result.msg[:len(said)]) == said and result.figure is not None
    assert list(result.data.columns) == columns
    assert set(result.data["Model"]) == {"lr", "tree"}
    # One label per row, across the models' blocks.
    assert list(result.data.index) == list(range(len(result.data)))


def _printed_bins(text):
    return [(float(lower), float(upper), end == "]")
            for lower, upper, end in re.findall(r"\[(-?[\d.e+-]+), (-?[\d.e+-]+)([)\]])", text)]


def test_overfit_gap_is_undefined_over_bins_without_test_rows_and_they_are_named(reg_compare):
    result = reg_compare.model_compare(show="overfit", slice_feature="X0", bins=20, original_scale=True)
    frame = regression_frame()
    test, train = frame["X0"].iloc[TEST_IDX].to_numpy(), frame["X0"].iloc[TRAIN_IDX].to_numpy()
    every = np.r_[test, train]
    # Recount: the equal-width bins over the test values that hold no test row (all hold training rows).
    edges = np.histogram_bin_edges(test, bins=20)
    empty = np.flatnonzero(np.histogram(test, bins=edges)[0] == 0)
    assert len(empty) and (np.histogram(train, bins=edges)[0] > 0).all()
    assert result.msg.startswith("MSE Gap is undefined (NaN) for lr over the X0 bin")
    assert result.msg.endswith(": there are no test rows there.")
    for model in ("lr", "tree"):
        named = _printed_bins(result.msg.split(f"{model} over the X0 ")[1].split(";")[0].split(":")[0])
        assert len(named) == len(empty)
        for (lower, upper, closed), k in zip(named, empty):
            # The printed bounds cut the rows where the bin's edges do, and hold no test row.
            for printed, edge in ((lower, edges[k]), (upper, edges[k + 1])):
                assert not ((every >= min(printed, edge)) & (every < max(printed, edge))).any()
            assert not closed and not ((test >= lower) & (test < upper)).any()
        curve = result.data[result.data["Model"] == model]
        points, gaps = curve["X0"].to_numpy(dtype=float), curve["MSE Gap"].to_numpy(dtype=float)
        bin_of = np.minimum(np.searchsorted(edges, points, side="right") - 1, 19)
        away = np.abs(points[:, None] - edges[None, :]).min(axis=1) > 1e-9  # off the edges' rounding
        undefined = np.isin(bin_of, empty)
        assert np.isnan(gaps[undefined & away]).all()
        assert np.isfinite(gaps[~undefined & away]).all() and (gaps[~undefined & away] != 0).all()


def test_overfit_grid_follows_original_scale(reg_compare, reg_pipelines):
    plain = reg_compare.model_compare(show="overfit", slice_feature="X0").data
    original = reg_compare.model_compare(show="overfit", slice_feature="X0", original_scale=True).data
    expected, _ = reg_pipelines[0].transform_original("X0", plain["X0"].to_numpy(dtype=float))
    np.testing.assert_allclose(original["X0"].to_numpy(dtype=float), expected)
    assert not np.allclose(expected, plain["X0"].to_numpy(dtype=float))  # the features are rescaled
    pd.testing.assert_frame_equal(original.drop(columns="X0"), plain.drop(columns="X0"))



@settings(max_examples=15, deadline=None)
@given(labels=st.lists(st.text(alphabet="ab0 .é", max_size=3), min_size=2, max_size=5, unique=True), seed=st.integers(0, 2**16))
def test_overfit_grid_of_a_category_in_the_data_units_is_its_labels(labels, seed):
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({"x": gen.uniform(size=300), "level": gen.choice(labels, size=300)})
    frame["target"] = frame["x"] + gen.normal(size=300) * (1 + frame["level"].map({v: k for k, v in enumerate(labels)}))
    dataset = prepared(frame, "target", "regression")
    pipelines = [trained(dataset, LinearRegression(), "lr"), trained(dataset, Ridge(alpha=5.0), "ridge")]
    # No region reaches min_samples: each level's bin keeps its own gap (no overfit bins merged).
    table = CompareAPI(pipelines).model_compare(show="overfit", slice_feature="level", bins=1000,
                                                min_samples=10**6, original_scale=True).data
    train, test = frame.iloc[TRAIN_IDX], frame.iloc[TEST_IDX]
    for pipeline in pipelines:
        gaps = {}
        for sign, part, rows in ((1, "test", test), (-1, "train", train)):
            x, y, _ = pipeline.get_data(**{part: True})
            error = pd.Series((np.asarray(y, dtype=float) - pipeline.estimator.predict(x)) ** 2)
            for level, mse in error.groupby(rows["level"].to_numpy()).mean().items():
                gaps[level] = gaps.get(level, 0.0) + sign * mse
        own = table[table["Model"] == pipeline.name]
        # One row per level of the test rows, named by its label.
        assert sorted(own["level"]) == sorted(set(test["level"]))
        expected = [gaps[level] if level in set(train["level"]) else np.nan for level in own["level"]]
        np.testing.assert_allclose(own["MSE Gap"].to_numpy(dtype=float), expected, rtol=1e-9)

def test_regression_refusals_end_to_end(reg_compare):
    had = getattr(reg_compare, "reliability_params", None)
    assert reg_compare.model_compare(show="reliability_perf").msg == "reliability_perf is a classification view: a regression has no class probabilities."
    # refused before any model is fitted for it
    assert getattr(reg_compare, "reliability_params", None) == had
    distance = reg_compare.model_compare(show="resilience_distance", alpha=1)
    assert distance.msg == ("No distance to show: the worst samples at alpha=1 leave no other test samples to "
                            "compare them with; choose a smaller alpha.")
    worst = reg_compare.model_compare(show="robustness_perf_worst", perturb_features=["X0", "X3"], alpha=0.15)
    assert worst.msg == "alpha should be one of 0.1, 0.2, ..., 0.9 and 1.0."
    with pytest.raises(KelvraError, match="Unsupported value of metric."):
        reg_compare.accuracy_plot(metric="AUC", figsize=(8, 6))


@pytest.mark.parametrize("show, kwargs", [
    ("resilience_distance", {"distance_metric": "WD1"}),
    ("robustness_perf_worst", {"perturb_features": ["X0", "X3"]}),
])
def test_a_ratio_within_rounding_of_an_offered_one_is_that_ratio(reg_compare, show, kwargs):
    # 0.1 + 0.2 is 0.30000000000000004: the evaluated 30 % ratio in every view of worst samples, as a
    # single model's views take it.
    near = reg_compare.model_compare(show=show, alpha=0.1 + 0.2, **kwargs)
    exact = reg_compare.model_compare(show=show, alpha=0.3, **kwargs)
    assert near.msg == exact.msg
    pd.testing.assert_frame_equal(near.data, exact.data)


@settings(max_examples=12, deadline=None)
@given(seed=st.integers(0, 2**16), tenths=st.integers(1, 9),
       form=st.sampled_from(["sum", "product", "complement"]))
def test_a_ratio_computed_in_tenths_is_the_offered_ratio(seed, tenths, form):
    frame = regression_frame().sample(frac=1, random_state=seed).reset_index(drop=True)
    dataset = prepared(frame, "target", "regression", weight="w")
    api = CompareAPI([trained(dataset, LinearRegression(), "lr"), trained(dataset, Ridge(alpha=seed % 7), "ridge")])
    alpha = {"sum": sum([0.1] * tenths), "product": tenths * 0.1, "complement": 1 - (10 - tenths) * 0.1}[form]
    near = api.model_compare(show="resilience_distance", alpha=alpha)
    exact = api.model_compare(show="resilience_distance", alpha=tenths / 10)
    assert near.msg == exact.msg
    pd.testing.assert_frame_equal(near.data, exact.data)


def test_accuracy_table_is_the_comparisons_own(reg_compare):
    first = reg_compare.model_compare(show="accuracy_plot").data
    second = reg_compare.model_compare(show="accuracy_plot", metric="R2").data
    # One table of the comparison, handed to each caller as a copy of its own.
    assert first is not second
    pd.testing.assert_frame_equal(first, second)
    assert first[" "].tolist() == ["train", "test", "train", "test"]


def test_undefined_accuracy_scores_are_said_per_model():
    from sklearn.linear_model import LinearRegression
    from sklearn.tree import DecisionTreeRegressor

    from kelvra.data.base import DataSet

    # One test row: its R2 is undefined, the other scores are not.
    dataset = DataSet(data=regression_frame().iloc[:41])
    dataset.data_prepare(target_name="target", task_type="regression", train_idx=np.arange(40), test_idx=[40])
    pipelines = [trained(dataset, LinearRegression(), "lr"),
                 trained(dataset, DecisionTreeRegressor(max_depth=2, random_state=0), "tree")]
    result = CompareAPI(pipelines).model_compare(show="accuracy_plot")
    assert result.msg == ("lr: R2 is undefined (NaN) on the test part: it is one row. "
                          "tree: R2 is undefined (NaN) on the test part: it is one row.")
    assert result.msg_type == "info" and result.figure is not None
    assert result.data["R2"].isna().tolist() == [False, True, False, True]
    assert result.data[["MSE", "MAE"]].notna().all().all()


def test_classification_views_end_to_end(cls_pipelines):
    api = CompareAPI(cls_pipelines)
    perf = api.model_compare(show="reliability_perf", bins=5)
    assert perf.msg is None
    assert list(perf.data.columns) == ["Model", "Mean Predicted Probability", "Observed Frequancy"]
    assert perf.data["Observed Frequancy"].between(0, 1).all()
    accuracy = api.model_compare(show="accuracy_plot")
    assert list(accuracy.data.columns) == ["Model", " ", "ACC", "AUC", "F1", "LogLoss", "Brier"]
    assert api.model_compare(show="reliability_bandwidth").msg is None
    assert api.model_compare(show="reliability_coverage").msg == "reliability_coverage is a regression view: a classifier has no prediction intervals."


def test_experiment_compares_models_by_name(friedman_frame):
    import kelvra
    from sklearn.linear_model import LinearRegression

    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    exp.model_train(model=LinearRegression(), name="first")
    exp.model_train(model=LinearRegression(fit_intercept=False), name="second")
    result = exp.model_compare(models=["first", "second"], show="accuracy_plot")
    assert result.msg is None and result.data["Model"].unique().tolist() == ["first", "second"]
    again = exp.model_compare(models=["first", "second"], show="accuracy_plot", metric="MAE")
    pd.testing.assert_frame_equal(again.data, result.data)
    assert exp.model_compare(models="first", show="accuracy_plot").msg == "models should be a list of model names."
    assert "Unsupported value of model" in exp.model_compare(models=["first", "nope"], show="accuracy_plot").msg


def test_the_models_taken_by_default_are_said_beside_the_views_note(friedman_frame, monkeypatch):
    import kelvra
    from sklearn.linear_model import LinearRegression

    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    for name, intercept in (("a", True), ("b", False), ("c", True), ("d", False)):
        exp.model_train(model=LinearRegression(fit_intercept=intercept), name=name)
    compare = CompareAPI.model_compare

    def noted(self, **options):
        result = compare(self, **options)
        result.msg, result.msg_type = "A score is undefined.", "info"
        return result

    monkeypatch.setattr(CompareAPI, "model_compare", noted)
    result = exp.model_compare(show="accuracy_plot")
    assert result.msg == ('A score is undefined. Compared "a", "b", "c", the first 3 of the 4 models; '
                          "choose others with models=[...].") and result.msg_type == "info"
    assert result.data["Model"].unique().tolist() == ["a", "b", "c"]


# ------------------------------------------------------------------ a small table

@pytest.fixture(scope="module", params=["regression", "classification"])
def small_experiment(request):
    """32 rows, 8 of them tested: the worst 10 % of the test rows are a single row."""
    import kelvra

    gen = np.random.default_rng(0)
    frame = pd.DataFrame(gen.uniform(size=(32, 4)), columns=list("abcd"))
    target = 10 * np.sin(np.pi * frame.a * frame.b) + 20 * (frame.c - 0.5) ** 2 + 10 * frame.d + gen.normal(size=32)
    frame["target"] = target if request.param == "regression" else (target > np.median(target)).astype(int)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type=request.param, test_ratio=0.25, random_state=1, silent=True)
    assert exp.model_train(model=["glm", "xgb2"]).msg is None
    return exp


def test_every_comparison_answers_on_a_small_table(small_experiment):
    options = {"overfit": {"slice_feature": "a"}}
    for show in cs.COMPARE_LIST:
        result = small_experiment.model_compare(models=["glm", "xgb2"], show=show, **options.get(show, {}))
        assert result.msg is not None or result.data is not None, show


def test_worst_sample_robustness_of_a_comparison_says_what_one_model_says(small_experiment):
    compared = small_experiment.model_compare(models=["glm", "xgb2"], show="robustness_perf_worst", alpha=0.1)
    alone = small_experiment.model_diagnose(model="glm", show="robustness_perf_worst", alpha=0.1)
    assert compared.msg == alone.msg and compared.msg.startswith("No score could be computed on the worst test")
    assert compared.msg_type == "error" and compared.figure is None
    scored = small_experiment.model_compare(models=["glm", "xgb2"], show="robustness_perf_worst", alpha=0.5)
    assert scored.figure is not None and np.isfinite(scored.data.iloc[:, 1].astype(float)).any()


# ------------------------------------------------------------------ models reading different features

@pytest.fixture(scope="module")
def own_features_compare():
    """Two models of one dataset, trained before and after a feature selection, reading as many features at
    other positions: "X1" is the second column of "early" and the first of "late"."""
    from sklearn.linear_model import LinearRegression
    from sklearn.tree import DecisionTreeRegressor

    dataset = prepared(regression_frame(), "target", "regression", weight="w")
    pipelines = []
    for name, estimator, features in (("early", LinearRegression(), ["X0", "X1", "X2", "X3", "grade"]),
                                      ("late", DecisionTreeRegressor(max_depth=3, random_state=0),
                                       ["X1", "X2", "X3", "X4", "grade"])):
        dataset.apply_feature_select(features)
        pipelines.append(trained(dataset, estimator, name))
    assert [pipeline.get_feature_names()[:2] for pipeline in pipelines] == [["X0", "X1"], ["X1", "X2"]]
    return CompareAPI(pipelines), pipelines


def test_each_compared_model_is_read_on_its_own_features(own_features_compare):
    from scipy.stats import wasserstein_distance

    api, pipelines = own_features_compare
    curve = api.model_compare(show="overfit", slice_feature="X1").data
    table = api.model_compare(show="resilience_distance", distance_metric="WD1").data
    for pipeline in pipelines:
        names = pipeline.get_feature_names()
        x, y, _ = pipeline.get_data(test=True)
        # The gap curve runs over the model's own test values of the feature.
        own = x[:, names.index("X1")]
        grid = curve.loc[curve["Model"] == pipeline.name, "X1"].to_numpy(dtype=float)
        assert (grid.min(), grid.max()) == (own.min(), own.max())
        # Recount: the worst 10 % of the test rows by absolute residual, worst first (equal residuals by
        # descending position), against the others, feature by feature on the model's scale.
        residual = np.abs(y - pipeline.estimator.predict(x))
        worst = np.zeros(len(y), dtype=bool)
        worst[np.argsort(residual, kind="stable")[::-1][:int(len(y) * 0.1)]] = True
        rows = table[table["Model"] == pipeline.name].set_index("Feature Name")["WD1"]
        assert sorted(rows.index) == sorted(names)
        for feature in ("X1", "X4" if "X4" in names else "X0"):
            column = x[:, names.index(feature)]
            assert rows[feature] == pytest.approx(wasserstein_distance(column[worst], column[~worst]), abs=5e-5)


@pytest.mark.parametrize("kwargs, option, feature", [
    ({"show": "overfit", "slice_feature": "X0"}, "slice_feature", "X0"),
    ({"show": "resilience_perf", "immu_feature": "X0"}, "immu_feature", "X0"),
    ({"show": "robustness_perf", "perturb_features": ["X1", "X0"]}, "perturb_features", "X0"),
])
def test_a_feature_some_compared_model_does_not_read_is_refused(own_features_compare, kwargs, option, feature):
    result = own_features_compare[0].model_compare(**kwargs)
    assert result.data is None
    assert result.msg == (f'The model "late" does not read the feature "{feature}": {option} should name a '
                          "feature that every compared model reads.")


@pytest.mark.parametrize("late_features", [["A", "C", "kind"], ["B", "C"]])
def test_calibration_curves_of_a_model_reading_other_features_are_its_own(late_features):
    from sklearn.calibration import calibration_curve
    from sklearn.linear_model import LogisticRegression
    from sklearn.tree import DecisionTreeClassifier

    from .conftest import classification_frame

    dataset = prepared(classification_frame(), "label", "classification")
    pipelines = []
    for name, estimator, features in (("early", LogisticRegression(), ["A", "B", "kind"]),
                                      ("late", DecisionTreeClassifier(max_depth=3, random_state=0), late_features)):
        dataset.apply_feature_select(features)
        pipelines.append(trained(dataset, estimator, name))
    table = CompareAPI(pipelines).model_compare(show="reliability_perf", bins=5).data
    for pipeline in pipelines:
        x, y, _ = pipeline.get_data(test=True)
        observed, predicted = calibration_curve(y, pipeline.estimator.predict_proba(x)[:, 1], n_bins=5,
                                                strategy="quantile")
        curve = table[table["Model"] == pipeline.name]
        np.testing.assert_allclose(curve["Mean Predicted Probability"].to_numpy(dtype=float), predicted)
        np.testing.assert_allclose(curve["Observed Frequancy"].to_numpy(dtype=float), observed)


# ------------------------------------------------------------------ a model failing where the others answer

class _GappedRegressor:
    """A registered regressor of the table's columns that answers NaN where X0 lies outside [low, high]
    (a lookup table, say): every loaded row is scored, some perturbed ones are not."""

    def __init__(self, low, high):
        self.low, self.high = low, high

    def fit(self, frame, y):
        self.feature_names_in_ = np.array(frame.columns, dtype=object)
        self.model_ = LinearRegression().fit(frame, y)
        return self

    def predict(self, frame):
        prediction = self.model_.predict(frame)
        prediction[(frame["X0"] < self.low) | (frame["X0"] > self.high)] = np.nan
        return prediction


@pytest.fixture(scope="module")
def fragile_experiment(friedman_frame):
    import kelvra
    from sklearn.compose import make_column_transformer
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    x, y, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    # A log of X0 cannot be taken of the noisy values below 0 that a perturbation makes.
    logged = make_pipeline(make_column_transformer((FunctionTransformer(np.log), ["X0"]), remainder="passthrough"),
                           LinearRegression())
    gapped = _GappedRegressor(friedman_frame["X0"].min(), friedman_frame["X0"].max())
    for name, model in (("plain", LinearRegression()), ("logged", logged), ("gapped", gapped)):
        assert exp.register(model.fit(x, y), name=name).msg is None
    return exp


@pytest.mark.filterwarnings("ignore:invalid value encountered in log:RuntimeWarning")
@pytest.mark.parametrize("fragile", ["logged", "gapped"])
@pytest.mark.parametrize("show", ["robustness_perf", "robustness_perf_worst"])
def test_a_model_failing_in_a_comparison_is_named_and_the_others_are_kept(fragile_experiment, fragile, show):
    exp = fragile_experiment
    alone = exp.model_diagnose(model=fragile, show=show)
    assert alone.data is None and alone.msg_type == "error"
    assert "cannot read the columns" in alone.msg if fragile == "logged" else alone.msg.startswith(
        "The model's predictions of the test rows perturbed at noise level 0.1 cannot be scored: of the 80 rows, ")
    for models in (["plain", fragile], [fragile, "plain"]):
        compared = exp.model_compare(models=models, show=show)
        assert (compared.data, compared.msg, compared.msg_type) == (None, f"{fragile}: {alone.msg}", "error")
        # What the comparison holds of the other views still answers.
        assert exp.model_compare(models=models, show="accuracy_plot").msg is None
    assert exp.model_compare(models=["plain"], show=show).msg is None
