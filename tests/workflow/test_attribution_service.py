"""ExplainAPI over a stand-in pipeline and spy explainers: dispatch, defaults, checks, caches and
the tables of the ten views."""

import types

import numpy as np
import pandas as pd
import pytest

import kelvra.workflow.attribution_service as service
from kelvra.exceptions import KelvraError, KelvraInfo
from kelvra.utils import TestDataResult
from kelvra.workflow.attribution_service import ExplainAPI

NAMES = ["a", "b", "c"]
TRAIN_X = np.arange(12.0).reshape(4, 3)
TEST_X = -np.arange(6.0).reshape(2, 3)


class StubPipeline:
    """Train and test rows that differ; a transformer that multiplies by 10."""

    def __init__(self):
        self.dataset = types.SimpleNamespace(feature_names=list(NAMES), random_state=7)
        self.estimator = object()
        self.requests = []

    def get_feature_names(self):
        return list(NAMES)

    def get_feature_types(self):
        return ["numerical", "numerical", "categorical"]

    def get_target_name(self):
        return "y"

    @staticmethod
    def transform_original(feature, values):
        return np.asarray(values) * 10, "numerical"

    def get_data(self, train=False, test=False):
        self.requests.append("test" if test else "train")
        if test:
            return TEST_X, np.array([1.0, 0.0]), None
        return TRAIN_X, np.array([0.0, 1.0, 1.0, 0.0]), None


class Spy:
    """Records construction, fit and every call; answers with canned records."""

    log = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        Spy.log.append(("build", type(self).__name__, args, kwargs))

    def fit(self, *data):
        self.fitted = data
        Spy.log.append(("fit", type(self).__name__, data))

    def _call(self, name, *args, **kwargs):
        Spy.log.append((name, type(self).__name__, args, kwargs))
        return "figure:" + name


class SpyPFI(Spy):
    def pfi(self):
        return TestDataResult(key="pfi", value={"feature_names": ["c", "a", "b"], "importance": [0.3, 0.1, 0.2]})

    def plot_fi(self, result, figsize):
        return self._call("plot_fi", result, figsize=figsize)


class SpyPDP(Spy):
    def explain(self, feature0, feature1):
        Spy.log.append(("explain", "SpyPDP", (feature0, feature1), {}))
        if feature1 is None:
            return TestDataResult(key="pdp", value={
                "grid_values": [np.array([1.0, 2.0, 3.0, 4.0, 5.0])],
                "outputs": {"average": np.array([[0.1, 0.2, 0.3, 0.4, 0.5]]),
                            "individual": np.arange(15.0).reshape(1, 3, 5)}})
        return TestDataResult(key="pdp", value={
            "grid_values": [np.array([1.0, 2.0, 3.0]), np.array([10.0, 20.0])],
            "outputs": {"average": np.array([[[0, 1], [2, 3], [4, 5]]], dtype=float)}})

    def calculate_hstatistics(self):
        return TestDataResult(key="hstats", value={"feature_names": SpyPDP.pairs, "importance": SpyPDP.h})

    def plot_pdp(self, result, sliced_line, scaler, figsize):
        return self._call("plot_pdp", result, sliced_line=sliced_line, scaler=scaler, figsize=figsize)

    def plot_ice(self, result, sample_size, scaler, figsize):
        return self._call("plot_ice", result, sample_size, scaler=scaler, figsize=figsize)

    def plot_hstats_fi(self, result, figsize):
        return self._call("plot_hstats_fi", result, figsize=figsize)


class SpyALE(Spy):
    def explain(self, feature0, feature1):
        if feature1 is None:
            return TestDataResult(key="ale", value={"feature0": feature0, "feature1": None,
                                                    "outputs": np.array([-1.0, 0.0, 1.0]),
                                                    "grid_values": [np.array([0.0, 0.5, 1.0])],
                                                    "type": "numerical"})
        return TestDataResult(key="ale", value={"feature0": feature0, "feature1": feature1,
                                                "outputs": np.array([[0, 1], [2, 3], [4, 5]], dtype=float),
                                                "grid_values": [np.array([1.0, 2.0, 3.0]), np.array([10.0, 20.0])],
                                                "type": "pariwise"})

    @staticmethod
    def plot_ale(result, sliced_line=False, scaler=None, figsize=(8, 6)):
        Spy.log.append(("plot_ale", "SpyALE", (result,), {"sliced_line": sliced_line, "scaler": scaler,
                                                          "figsize": figsize}))
        return "figure:plot_ale"


class SpySHAP(Spy):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.shap_val = None

    def fit(self, X):
        if SpySHAP.fail:
            raise RuntimeError("fit failed")
        super().fit(X)

    def _global(self, name, feature):
        Spy.log.append((name, "SpySHAP", (feature,), {}))
        values = types.SimpleNamespace(values=np.array([[1.0, -2.0, 0.5], [-3.0, 2.0, 0.5]]),
                                       data=np.array([[10.0, 20.0, 30.0], [11.0, 21.0, 31.0]]))
        self.shap_val = values
        return TestDataResult(key="shap", value={"feature_names": list(NAMES), "shap_values": values})

    def global_explain_data(self, feature):
        return self._global("global_explain_data", feature)

    def get_explain_data(self, feature):
        return self._global("get_explain_data", feature)

    def local_explain_data(self, x, kept=None):
        Spy.log.append(("local_explain_data", "SpySHAP", (x,), {"kept": kept}))
        return TestDataResult(key="shap_local", value={
            "feature_names": list(NAMES), "feature_values": np.asarray(x),
            "shap_values": types.SimpleNamespace(values=np.array([0.1, 0.2, 0.3]))})

    def plot_shap(self, result, plot_type, figsize, scaler=None):
        return self._call("plot_shap", result, plot_type=plot_type, scaler=scaler, figsize=figsize)


class SpyLIME(Spy):
    def local_explain_data(self, x, centered):
        Spy.log.append(("local_explain_data", "SpyLIME", (x,), {"centered": centered}))
        row = np.asarray(x)
        return TestDataResult(key="lime", value={
            "feature_names": np.array(["c", "a", "b"]), "feature_values": row,
            "effect": np.array([0.01, -0.2, 0.3]), "value": np.array([row[2], 0.123456, row[1]]),
            "weight_0": np.array([0.0, -0.5, 0.0]), "weight_1": np.array([0.25, 0.0, 0.75])})

    @staticmethod
    def plot_lime(result, max_show=10, figsize=None):
        Spy.log.append(("plot_lime", "SpyLIME", (result,), {"figsize": figsize,
                                                            "value": np.array(result.value["value"])}))
        return "figure:plot_lime"


@pytest.fixture
def api(monkeypatch):
    Spy.log = []
    SpyPDP.pairs, SpyPDP.h = [("a", "b"), ("a", "c")], [0.1, 0.3]
    SpySHAP.fail = False
    for name, spy in [("PFI", SpyPFI), ("PDP", SpyPDP), ("ALE", SpyALE), ("SHAP", SpySHAP), ("LIME", SpyLIME)]:
        monkeypatch.setattr(service, name, spy)
    return ExplainAPI(StubPipeline())


def events(kind):
    return [entry for entry in Spy.log if entry[0] == kind]


# ------------------------------------------------------------------ construction and data

def test_construction_reads_the_pipeline_once(api):
    assert api.feature_names == NAMES and api.feature_types[2] == "categorical"
    assert api.target_name == "y" and api.random_state == 7 and api.dataset is api.pipeline.dataset
    assert api.transform_original is StubPipeline.transform_original
    assert not any(hasattr(api, name) for name in ("shap_obj", "shap_params", "lime_obj", "lime_params"))
    assert api._get_data(use_test=1)[0] is TEST_X and api._get_data(use_test=0)[0] is TRAIN_X
    with pytest.raises(AttributeError):
        ExplainAPI()


# ------------------------------------------------------------------ dispatcher

class ModelScaleFigure:
    """Equal to the scaler figures get on the model's scale: numbers left as they are (categories named)."""

    def __eq__(self, scaler):
        return callable(scaler) and np.asarray(scaler("a", np.array([1.0]))[0]).tolist() == [1.0]


MODEL_SCALE = ModelScaleFigure()

# (arguments, the view's explainer construction, the view's plot call keywords)
ROUTES = [
    ({"show": "pfi"}, ("SpyPFI", {"feature_names": NAMES, "n_repeats": 1}), ("plot_fi", {"figsize": (8, 6)})),
    ({"show": "pdp", "uni_feature": "a"},
     ("SpyPDP", {"grid": 100, "sample_size": 2000, "response_method": "auto", "feature_names": NAMES,
                 "feature_types": ["numerical", "numerical", "categorical"]}),
     ("plot_pdp", {"sliced_line": False, "scaler": MODEL_SCALE, "figsize": (8, 6)})),
    ({"show": "pdp", "uni_feature": "c", "bi_features": ["a", "b"], "sliced_line": True, "grid_size": 3},
     ("SpyPDP", {"grid": 3, "sample_size": 2000, "response_method": "auto", "feature_names": NAMES,
                 "feature_types": ["numerical", "numerical", "categorical"]}),
     ("plot_pdp", {"sliced_line": True, "scaler": MODEL_SCALE, "figsize": (8, 6)})),
    ({"show": "ice", "uni_feature": "b", "sample_size": 3, "response_method": "decision_function"},
     ("SpyPDP", {"grid": 100, "response_method": "decision_function", "kind": "individual",
                 "feature_names": NAMES, "feature_types": ["numerical", "numerical", "categorical"]}),
     ("plot_ice", {"scaler": MODEL_SCALE, "figsize": (8, 6)})),
    ({"show": "hstats", "sample_size": 50},
     ("SpyPDP", {"grid": 10, "sample_size": 50, "response_method": "auto", "feature_names": NAMES,
                 "feature_types": ["numerical", "numerical", "categorical"]}),
     ("plot_hstats_fi", {"figsize": (8, 6)})),
    ({"show": "ale", "bi_features": ["a", "b"], "figsize": (5, 4)},
     ("SpyALE", {"grid": 10, "sample_size": 2000, "response_method": "auto", "feature_names": NAMES,
                 "feature_types": ["numerical", "numerical", "categorical"]}),
     ("plot_ale", {"sliced_line": False, "scaler": MODEL_SCALE, "figsize": (5, 4)})),
    ({"show": "ale", "uni_feature": "a", "grid_size": 7},
     ("SpyALE", {"grid": 7, "sample_size": 2000, "response_method": "auto", "feature_names": NAMES,
                 "feature_types": ["numerical", "numerical", "categorical"]}),
     ("plot_ale", {"sliced_line": False, "scaler": MODEL_SCALE, "figsize": (8, 6)})),
    ({"show": "shap_fi"}, ("SpySHAP", {"estimator": None, "feature_names": NAMES, "sample_size": 500}),
     ("plot_shap", {"plot_type": "bar", "scaler": None, "figsize": (8, 6)})),
    ({"show": "shap_summary", "sample_size": 20},
     ("SpySHAP", {"estimator": None, "feature_names": NAMES, "sample_size": 20}),
     ("plot_shap", {"plot_type": "beeswarm", "scaler": None, "figsize": (8, 6)})),
    ({"show": "shap_scatter", "uni_feature": "c", "original_scale": True},
     ("SpySHAP", {"estimator": None, "feature_names": NAMES, "sample_size": 500}),
     ("plot_shap", {"plot_type": "scatter", "scaler": StubPipeline.transform_original, "figsize": (8, 6)})),
    ({"show": "shap_waterfall", "sample_id": 1},
     ("SpySHAP", {"estimator": None, "feature_names": NAMES, "sample_size": 500}),
     ("plot_shap", {"plot_type": "waterfall", "scaler": MODEL_SCALE, "figsize": (8, 6)})),
    ({"show": "lime", "sample_id": 2, "centered": False},
     ("SpyLIME", {"estimator": None, "feature_names": NAMES,
                  "feature_types": ["numerical", "numerical", "categorical"]}),
     ("plot_lime", {"figsize": (8, 6)})),
]


@pytest.mark.parametrize("arguments, built, plotted", ROUTES, ids=[str(r[0]) for r in ROUTES])
def test_each_key_builds_its_explainer_with_the_views_defaults(api, arguments, built, plotted):
    result = api.model_explain(**arguments)
    assert result.msg is None and result.figure == "figure:" + plotted[0]
    assert isinstance(result.data, pd.DataFrame)
    (_, kind, args, kwargs), = events("build")
    expected = dict(built[1])
    if "estimator" in expected:
        expected["estimator"] = api.estimator
    else:
        assert args == (api.estimator,)
    assert kind == built[0] and kwargs == expected
    (_, _, plot_args, plot_kwargs), = events(plotted[0])
    assert {key: plot_kwargs[key] for key in plotted[1]} == plotted[1]
    # Fitted on the training rows, features only (with the target for PFI and LIME).
    (_, _, fitted), = events("fit")
    assert fitted[0] is TRAIN_X and len(fitted) == (2 if kind in ("SpyPFI", "SpyLIME") else 1)


def test_features_reach_the_views_as_the_dispatcher_picks_them(api):
    api.model_explain(show="pdp", uni_feature="c", bi_features=["a", "b", "c"])
    api.model_explain(show="ice", uni_feature="c", bi_features=["b", "a"])
    # ICE reads the first of bi_features, as its help says.
    api.model_explain(show="ice", bi_features=["c", "a"])
    assert [entry[2] for entry in events("explain")] == [("a", "b"), ("b", None), ("c", None)]
    # ICE hands the sample size to the plot only, by position (None: 2000).
    assert events("plot_ice")[0][2][1] == 2000
    api.model_explain(show="shap_scatter", uni_feature="c")
    assert events("global_explain_data")[0][2] == ("c",)


def test_use_test_and_original_scale(api):
    api.model_explain(show="pdp", uni_feature="a", use_test=True, original_scale=True)
    assert events("fit")[0][2][0] is TEST_X
    assert events("plot_pdp")[0][3]["scaler"] is StubPipeline.transform_original


@pytest.mark.parametrize("arguments, message", [
    ({"show": None}, "Unsupported value of show."),
    ({"show": "shap"}, "Unsupported value of show."),
    ({"show": "pdp", "uni_feature": "a", "grid_size": 2.0}, "grid_size should be an integer from 1 to 1000."),
    ({"show": "pfi", "use_test": "yes"}, "use_test should be a bool."),
    ({"show": "pfi", "figsize": [8, 6]}, "figsize should be a tuple of two positive numbers."),
    ({"show": "pdp"}, "One of uni_feature, bi_features should be given."),
    ({"show": "pdp", "uni_feature": "zz"}, "Unsupported value of uni_feature."),
    ({"show": "ale", "bi_features": ("a", "b")}, "bi_features should be a list."),
    ({"show": "ale", "bi_features": ["a", "zz"]}, "Unsupported value of bi_features."),
    ({"show": "ice", "bi_features": ["a", "zz"]}, "Unsupported value of bi_features."),
    ({"show": "ice"}, "One of uni_feature, bi_features should be given."),
    ({"show": "shap_scatter"}, "Unsupported value of uni_feature."),
    ({"show": "lime", "sample_id": None}, "sample_id should be an integer from 0 to 3."),
    ({"show": "shap_waterfall", "sample_id": 1.0}, "sample_id should be an integer from 0 to 3."),
    ({"show": "lime", "sample_id": -1}, "sample_id should be an integer from 0 to 3."),
    ({"show": "pfi", "n_repeats": 0}, "n_repeats should be an integer from 1 to 100."),
    ({"show": "pfi", "n_repeats": None}, "n_repeats should be an integer from 1 to 100."),
    ({"show": "hstats", "grid_size": 51}, "grid_size should be an integer from 1 to 50."),
    ({"show": "pdp", "bi_features": ["a", "b"], "grid_size": 101}, "grid_size should be an integer from 1 to 100."),
    ({"show": "pdp", "uni_feature": "a", "grid_size": 2**63}, "grid_size should be an integer from 1 to 1000."),
    ({"show": "shap_fi", "sample_size": 0}, "sample_size should be an integer from 1 to 1000000."),
    ({"show": "pfi", "figsize": (0, 0)}, "figsize should be a tuple of two positive numbers."),
    ({"show": "pfi", "figsize": (8,)}, "figsize should be a tuple of two positive numbers."),
    ({"show": "hstats", "response_method": "proba"}, "Unsupported value of response_method. The choices are"),
])
def test_refused_arguments_build_nothing(api, arguments, message):
    result = api.model_explain(**arguments)
    # The sentence first, then the allowed values where there is a fixed set.
    assert result.msg.startswith(message) and result.msg_type == "error"
    assert Spy.log == []


def test_pairs_and_rows_out_of_range_answer_before_any_explainer_is_built(api):
    assert api.model_explain(show="pdp", bi_features=["a"]).msg == "bi_features should hold two feature names."
    # An option the key does not read is refused by name, with the key's own options.
    for arguments, unread in (({"show": "pfi", "bi_features": ["a"]}, "bi_features"),
                              ({"show": "pfi", "uni_feature": "a"}, "uni_feature"),
                              ({"show": "lime", "grid_size": 5}, "grid_size"),
                              ({"show": "pdp", "uni_feature": "a", "sample_id": 0}, "sample_id"),
                              ({"show": "shap_scatter", "uni_feature": "a", "bi_features": ["a", "b"]}, "bi_features")):
        assert api.model_explain(**arguments).msg.startswith(f"{unread} is not an option of {arguments['show']}. "
                                                             "Its options are "), arguments
    # A row past the end of the explained side is refused by its range (4 training, 2 test rows).
    assert api.model_explain(show="lime", sample_id=4).msg == "sample_id should be an integer from 0 to 3."
    assert api.model_explain(show="shap_waterfall", sample_id=2, use_test=True).msg \
        == "sample_id should be an integer from 0 to 1."
    assert Spy.log == []


def test_explainer_failures_that_are_ours_come_back_as_messages(api, monkeypatch):
    def zero_surface(self, feature0, feature1):
        raise KelvraInfo("ALE-2D heatmap(centered) is zero or nearly zero.")

    monkeypatch.setattr(SpyALE, "explain", zero_surface)
    result = api.model_explain(show="ale", bi_features=["a", "b"])
    assert result.msg_type == "info" and result.figure is None


def test_names_are_checked_against_the_models_features(api):
    # A later selection on the dataset does not change the model's columns.
    api.pipeline.dataset.feature_names = ["a"]
    assert api.model_explain(show="pdp", uni_feature="c").msg is None


# ------------------------------------------------------------------ caches

CACHE_CASES = [
    # SHAP: (use_test, sample_size, key) per call -> number of builds
    ([(False, None, "shap_fi"), (False, None, "shap_fi")], 1),
    ([(False, None, "shap_fi"), (False, None, "shap_summary"), (False, None, "shap_scatter")], 1),
    ([(False, None, "shap_fi"), (False, 500, "shap_waterfall")], 1),
    ([(False, 500, "shap_fi"), (False, 400, "shap_fi")], 2),
    ([(False, None, "shap_fi"), (True, None, "shap_fi"), (True, None, "shap_fi"), (False, None, "shap_fi")], 3),
    # LIME: only the side matters
    ([(False, None, "lime"), (False, None, "lime")], 1),
    ([(False, None, "lime"), (True, None, "lime"), (True, None, "lime"), (False, None, "lime")], 3),
]


@pytest.mark.parametrize("calls, builds", CACHE_CASES)
def test_cache_rules(api, calls, builds):
    for use_test, sample_size, show in calls:
        extra = {"uni_feature": "b"} if show == "shap_scatter" else {}
        assert api.model_explain(show=show, use_test=use_test, sample_size=sample_size, **extra).msg is None
    assert len(events("build")) == builds == len(events("fit"))


def test_global_values_are_computed_once_and_options_never_rebuild(api):
    api.model_explain(show="shap_fi")
    api.model_explain(show="shap_waterfall", sample_id=1, figsize=(4, 4))
    api.model_explain(show="shap_scatter", uni_feature="a", original_scale=True)
    api.model_explain(show="shap_summary")
    assert len(events("build")) == 1
    assert [e[2] for e in events("global_explain_data")] == [(None,)]
    assert [e[2] for e in events("get_explain_data")] == [("a",), (None,)]
    np.testing.assert_array_equal(events("local_explain_data")[0][2][0], TRAIN_X[1])
    # Every training row is kept: the row's place among them is its own.
    assert events("local_explain_data")[0][3] == {"kept": 1}
    api.model_explain(show="lime", sample_id=0)
    api.model_explain(show="lime", sample_id=3, centered=False, original_scale=True, figsize=(3, 3))
    assert len(events("build")) == 2


def test_shap_is_built_inside_the_mute_output(api, monkeypatch):
    entered = []

    class Recorder:
        def __enter__(self):
            entered.append("in")

        def __exit__(self, *exc):
            entered.append("out")
            return False

    api.mute_out = Recorder()
    original_fit = SpySHAP.fit
    monkeypatch.setattr(SpySHAP, "fit", lambda self, X: (entered.append("fit"), original_fit(self, X)))
    api.model_explain(show="shap_fi")
    assert entered == ["in", "fit", "out"]


def test_a_failed_shap_build_is_raised_through_the_mute(api):
    # The mute drops what is shown, never an exception.
    with pytest.raises(ValueError, match="goes on"):
        with api.mute_out:
            raise ValueError("goes on")
    SpySHAP.fail = True
    with pytest.raises(RuntimeError, match="fit failed"):
        api.model_explain(show="shap_fi")
    assert not hasattr(api, "shap_obj") and not hasattr(api, "shap_params")
    SpySHAP.fail = False
    assert api.model_explain(show="shap_fi").msg is None and hasattr(api, "shap_obj")


# ------------------------------------------------------------------ tables

def test_pfi_table_keeps_the_explainers_order(api):
    table = api.model_explain(show="pfi").data
    assert list(table.columns) == ["Feature Name", "Importance"]
    assert table["Feature Name"].tolist() == ["c", "a", "b"] and table["Importance"].tolist() == [0.3, 0.1, 0.2]


@pytest.mark.parametrize("show", ["pdp", "ale"])
def test_pair_tables_run_the_first_feature_fastest(api, show):
    table = api.model_explain(show=show, bi_features=["a", "b"]).data
    assert list(table.columns) == ["a", "b", "values"]
    assert table["a"].tolist() == [1, 2, 3, 1, 2, 3] and table["b"].tolist() == [10, 10, 10, 20, 20, 20]
    assert table["values"].tolist() == [0, 2, 4, 1, 3, 5]


def test_one_feature_tables(api):
    pdp = api.model_explain(show="pdp", uni_feature="a").data
    assert list(pdp.columns) == ["a", "values"] and pdp["values"].tolist() == [0.1, 0.2, 0.3, 0.4, 0.5]
    ale = api.model_explain(show="ale", uni_feature="b", original_scale=True).data
    assert list(ale.columns) == ["b", "values"] and ale["b"].tolist() == [0, 5, 10]  # the data's units
    ice = api.model_explain(show="ice", uni_feature="a", sample_size=1).data
    assert list(ice.columns) == ["a", "values-0", "values-1", "values-2"] and len(ice) == 5
    assert ice["values-1"].tolist() == [5, 6, 7, 8, 9]


@pytest.mark.parametrize("pairs, h, rows", [
    ([("a", "b"), ("a", "c")], [0.1, 0.3], [["a", "b", 0.1], ["a", "c", 0.3]]),
    ([], [], []),
])
def test_hstats_table(api, pairs, h, rows):
    SpyPDP.pairs, SpyPDP.h = pairs, h
    table = api.model_explain(show="hstats").data
    assert list(table.columns) == ["Feature 1", "Feature 2", "Importance"]
    assert table.values.tolist() == rows


def test_shap_tables(api):
    fi = api.model_explain(show="shap_fi").data
    assert list(fi.columns) == ["Feature Name", "Importance"] and fi["Importance"].tolist() == [2.0, 2.0, 0.5]
    summary = api.model_explain(show="shap_summary").data
    # Plain columns: one feature's column is a Series.
    assert not isinstance(summary.columns, pd.MultiIndex) and list(summary.columns) == NAMES
    assert isinstance(summary[NAMES[0]], pd.Series)
    assert summary.shape == (2, 3) and summary.iloc[1, 0] == -3.0
    scatter = api.model_explain(show="shap_scatter", uni_feature="c").data
    assert list(scatter.columns) == ["data", "value"] and scatter.values.tolist() == [[30, 0.5], [31, 0.5]]
    waterfall = api.model_explain(show="shap_waterfall", sample_id=0, use_test=True).data
    assert list(waterfall.columns) == ["Feature Name", "Feature Value", "Effect"]
    assert waterfall["Feature Value"].tolist() == TEST_X[0].tolist()
    assert waterfall["Effect"].tolist() == [0.1, 0.2, 0.3]


@pytest.mark.parametrize("original_scale, shown, in_table, weights", [
    (False, [8.0, 0.1235, 7.0], [8.0, 0.123456, 7.0], [0.25, -0.5, 0.75]),
    # Ten data units a model unit: the weights per unit of the data are a tenth.
    (True, [80.0, 1.235, 70.0], [80.0, 1.23456, 70.0], [0.025, -0.05, 0.075]),
])
def test_lime_table_and_displayed_values(api, original_scale, shown, in_table, weights):
    table = api.model_explain(show="lime", sample_id=2, original_scale=original_scale).data
    assert list(table.columns) == ["Feature Name", "Feature Value", "Effect", "Weight"]
    assert table["Feature Name"].tolist() == ["c", "a", "b"]
    np.testing.assert_allclose(table["Feature Value"].astype(float), in_table)
    np.testing.assert_allclose(table["Weight"], weights, rtol=1e-15)
    np.testing.assert_allclose(events("plot_lime")[0][3]["value"].astype(float), shown)


def test_unknown_key_of_a_longer_list_returns_none(api, monkeypatch):
    monkeypatch.setattr(service, "EXPLAIN_LIST", service.EXPLAIN_LIST + ["future_key"])
    assert api.model_explain(show="future_key") is None
