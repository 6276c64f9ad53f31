"""The weak-spot and overfit keys of the diagnose service and the Experiment facade."""

from types import SimpleNamespace

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kelvra.workflow.diagnose_api import DiagnoseAPI


class Pipeline:
    """What the service reads of a pipeline; scored data when no estimator is given."""

    transform_original = None

    def __init__(self, task_type, estimator=None, n=600):
        gen = np.random.default_rng(5)
        self.x = gen.uniform(size=(n, 3))
        noise = gen.normal(scale=0.1 + 2.0 * (self.x[:, 1] > 0.7), size=n)
        if task_type == "regression":
            self.y = 3 * self.x[:, 0] + noise
        else:
            self.y = (3 * self.x[:, 0] + noise > 1.5).astype(float)
        self.split = (np.arange(400), np.arange(400, n))
        self.dataset = SimpleNamespace(task_type=task_type, random_state=0)
        self.estimator = estimator
        if estimator is not None:
            estimator.fit(self.x[:400], self.y[:400])

    def get_data_dict(self):
        data = {"x": self.x, "y": self.y, "train_idx": self.split[0], "test_idx": self.split[1],
                "feature_names": ["a", "b", "c"], "feature_types": None, "sample_weight": None}
        if self.estimator is None:
            data["prediction"] = 3 * self.x[:, 0] if self.dataset.task_type == "regression" else (
                self.x[:, 0] > 0.5).astype(float)
            if self.dataset.task_type == "classification":
                data["prediction_proba"] = np.clip(self.x[:, 0] + 0.2 * np.sin(9 * self.x[:, 1]), 0, 1)
        return data

    def get_feature_names(self):
        return ["a", "b", "c"]

    def get_feature_types(self):
        return ["numerical"] * 3

    def get_target_name(self):
        return "target"



@pytest.mark.parametrize("show", ["frailzone", "overfit"])
@pytest.mark.parametrize("features", [["b"], ["b", "a"]])
def test_regions_table_and_figure(show, features):
    api = DiagnoseAPI(pipeline=Pipeline("regression", DecisionTreeRegressor(max_depth=6, random_state=0)))
    result = api.model_diagnose(show=show, slice_features=features, threshold=1.05, min_samples=5)
    assert result.msg is None, result.msg
    assert isinstance(result.data, pd.DataFrame) and len(result.data) >= 1
    assert result.data.columns[0] == features[0] and "Gap" in result.data.columns
    assert all(text[0] == "[" and text[-1] in ")]" for text in result.data[features[0]])
    title = "Weak Regions" if show == "frailzone" else "Overfit Regions"
    assert result.figure.axes[0].get_title() == title


def test_classification_defaults_to_auc_and_scored_data():
    api = DiagnoseAPI(pipeline=Pipeline("classification"))
    result = api.model_diagnose(show="frailzone", slice_features=["b"], threshold=1.02, min_samples=5,
                                use_test=True)
    assert result.msg is None, result.msg
    assert "test_AUC" in result.data.columns
    result = api.model_diagnose(show="overfit", slice_features=["a"], metric="ACC", threshold=100.0)
    assert result.msg == "No overfit regions detected." and result.data is None


def test_nothing_found_reports_a_message():
    api = DiagnoseAPI(pipeline=Pipeline("regression"))
    result = api.model_diagnose(show="frailzone", slice_features=["c"], threshold=100.0)
    assert result.msg == "No weak regions detected."
    assert plt.get_fignums() == []


def _inside(values, text):
    """Rows of ``values`` inside a printed range "[lower, upper)" or "[lower, upper]"."""
    lower, upper = (float(bound) for bound in text[1:-1].split(", "))
    return (values >= lower) & ((values <= upper) if text.endswith("]") else (values < upper))


@pytest.mark.parametrize("task_type,metric", [("regression", "R2"), ("regression", "MSE"),
                                              ("classification", "AUC"), ("classification", "F1"),
                                              ("classification", "ACC")])
@pytest.mark.parametrize("use_test", [False, True])
def test_min_samples_bounds_every_region_of_every_metric(task_type, metric, use_test):
    pipeline = Pipeline(task_type)
    api = DiagnoseAPI(pipeline=pipeline)
    options = dict(show="frailzone", slice_features=["b"], metric=metric, threshold=1.0, bins=40, use_test=use_test)
    every = api.model_diagnose(min_samples=1, **options).data
    searched = pipeline.x[pipeline.split[1] if use_test else pipeline.split[0], 1]
    column = "#Test" if use_test else "#Train"
    # The counts are those of the searched rows inside each printed range.
    assert every[column].tolist() == [int(_inside(searched, text).sum()) for text in every["b"]]
    if metric != "MSE":
        assert every[column].min() < 8, "the case should hold small regions"
    bounded = api.model_diagnose(min_samples=8, **options)
    # The same search keeps exactly the regions holding at least 8 searched rows.
    expected = every[every[column] >= 8].reset_index(drop=True)
    if expected.empty:
        assert bounded.data is None and bounded.msg == "No weak regions detected."
    else:
        pd.testing.assert_frame_equal(bounded.data, expected)
    assert api.model_diagnose(min_samples=10 ** 6, **options).msg == "No weak regions detected."


@pytest.mark.parametrize("show", ["frailzone", "overfit"])
@pytest.mark.parametrize("task_type,metric", [("classification", "AUC"), ("classification", "ACC"),
                                              ("regression", "R2"), ("regression", "MSE")])
def test_a_threshold_of_zero_is_the_limit_of_small_thresholds(show, task_type, metric):
    api = DiagnoseAPI(pipeline=Pipeline(task_type))
    options = dict(show=show, slice_features=["b"], metric=metric, min_samples=1)
    zero, tiny = (api.model_diagnose(threshold=t, **options) for t in (0.0, 1e-9))
    assert zero.msg == tiny.msg
    pd.testing.assert_frame_equal(zero.data, tiny.data)
    if metric != "MSE":
        # Higher is better: every searched bin is beyond so small a threshold, and the regions hold
        # every row of the searched part.
        column = "#Train" if show == "frailzone" else "#Test"
        assert zero.data[column].sum() == (400 if show == "frailzone" else 200)


@pytest.mark.parametrize("show,kwargs,message", [
    ("frailzone", {}, "slice_features should be a list of one or two feature names."),
    ("frailzone", {"slice_features": ["a", "b", "c"]}, "slice_features should be a list of one or two"),
    ("frailzone", {"slice_features": ["zz"]}, "Unsupported value of slice_features."),
    ("frailzone", {"slice_features": ["a"], "slice_method": "forest"}, "Unsupported value of slice_method."),
    ("overfit", {"slice_features": ["a"], "slice_method": "tree"}, "Unsupported value of slice_method."),
    ("overfit", {"slice_features": ["a"], "use_test": True}, "use_test is not an option of overfit."),
    ("frailzone", {"slice_features": ["a"], "metric": "AUC"}, "Unsupported value of metric."),
    ("frailzone", {"slice_features": ["a"], "bins": 0}, "bins should be an integer from 1 to 1000."),
    ("frailzone", {"slice_features": ["a"], "threshold": -1}, "threshold should be a finite non-negative number."),
    ("frailzone", {"slice_features": ["a"], "slice_method": "tree", "metric": "R2"},
     'Tree slicing cannot score the metric "R2": the tree is grown on per-row scores, so it takes MSE or MAE. '
     'Pass one of them as metric, or use slice_method "histogram".'),
])
def test_bad_options_answer_with_a_message(show, kwargs, message):
    api = DiagnoseAPI(pipeline=Pipeline("regression"))
    result = api.model_diagnose(show=show, **kwargs)
    assert result.msg is not None and result.msg.startswith(message)


@pytest.mark.parametrize("metric", [None, "AUC", "F1"])
def test_tree_slicing_names_the_metrics_it_takes(metric):
    api = DiagnoseAPI(pipeline=Pipeline("classification"))
    result = api.model_diagnose(show="frailzone", slice_features=["a"], slice_method="tree", metric=metric)
    assert result.msg == (f'Tree slicing cannot score the metric "{metric or "AUC"}": the tree is grown on per-row '
                          'scores, so it takes ACC, LogLoss or Brier. Pass one of them as metric, or use '
                          'slice_method "histogram".')
    assert api.model_diagnose(show="frailzone", slice_features=["a"], slice_method="tree", metric="Brier",
                              threshold=1.0, min_samples=5).data is not None


def test_tree_method_and_integer_threshold_pass():
    api = DiagnoseAPI(pipeline=Pipeline("regression", DecisionTreeRegressor(max_depth=4, random_state=0)))
    result = api.model_diagnose(show="frailzone", slice_features="b", slice_method="tree", threshold=1,
                                min_samples=20)
    assert result.msg is None, result.msg
    assert len(result.figure.axes) == 2


def test_the_facade_forwards_the_keys(friedman_frame):
    import kelvra

    exp = kelvra.Experiment()
    assert exp.data_loader(data=friedman_frame).msg is None
    assert exp.data_prepare(target="target", task_type="regression", silent=True).msg is None
    features = friedman_frame[[f"X{i}" for i in range(5)]].to_numpy()
    model = DecisionTreeRegressor(max_depth=6, random_state=0).fit(features, friedman_frame["target"])
    assert exp.register(model, name="tree").msg is None
    result = exp.model_diagnose(model="tree", show="frailzone", slice_features=["X0"], threshold=1.05,
                                min_samples=5)
    assert result.msg is None, result.msg
    assert result.data.columns[0] == "X0" and result.data["X0"].iloc[0].startswith("[")
    result = exp.model_diagnose(model="tree", show="overfit", slice_features=["X0", "X1"], threshold=1.05,
                                min_samples=5)
    assert result.msg in (None, "No overfit regions detected.")


class WeightedPipeline(Pipeline):
    def __init__(self, unit):
        super().__init__("regression", DecisionTreeRegressor(max_depth=4, random_state=0))
        self.weights = np.random.default_rng(8).integers(0, 4, self.x.shape[0]) * unit

    def get_data_dict(self):
        return {**super().get_data_dict(), "sample_weight": self.weights}


@pytest.mark.parametrize("unit", [1e9, 1e-9, 2.0 ** -1000, 1e-300, 1e300])
def test_tree_slicing_finds_the_same_regions_in_any_weights_unit(unit):
    # The slicing tree squares weighted sums: 1e-300 squared is 0, 1e300 squared inf.
    def regions(weight_unit):
        api = DiagnoseAPI(pipeline=WeightedPipeline(weight_unit))
        return api.model_diagnose(show="frailzone", slice_features=["b", "a"], slice_method="tree",
                                  threshold=1.1, min_samples=20)

    base, scaled = regions(1.0), regions(unit)
    assert base.msg == scaled.msg
    assert len(base.data) > 1
    pd.testing.assert_frame_equal(scaled.data, base.data, rtol=1e-9)


@pytest.mark.parametrize("bins, min_samples", [(10, 20), (10, 1), (5, 30)])
def test_a_search_that_scores_no_bin_says_why_it_found_no_weak_region(bins, min_samples):
    # Class 1 is the top fifth of the range of "a" on the searched rows: each bin of "a" holds one class, so
    # the search scores no bin while the whole, the threshold's base, has an AUC.
    pipeline = Pipeline("classification")
    low, high = pipeline.x[:400, 0].min(), pipeline.x[:400, 0].max()
    pipeline.y = (pipeline.x[:, 0] >= np.linspace(low, high, 11)[8]).astype(float)
    api = DiagnoseAPI(pipeline=pipeline)
    result = api.model_diagnose(show="frailzone", slice_features=["a"], metric="AUC", bins=bins,
                                min_samples=min_samples)
    searched, labels = pipeline.x[:400, 0], pipeline.y[:400]
    edges = np.linspace(searched.min(), searched.max(), bins + 1)
    place = np.clip(np.searchsorted(edges, searched, side="right") - 1, 0, bins - 1)
    counts = np.bincount(place, minlength=bins)
    kept = np.flatnonzero(counts >= min_samples)
    one_class = sum(len(np.unique(labels[place == b])) < 2 for b in kept)
    assert one_class == len(kept) > 0 and result.data is None
    held = "that hold rows" if min_samples == 1 else f"of at least {min_samples} rows"
    assert result.msg == (f"No weak regions detected. AUC is undefined (NaN) in {one_class} of the {len(kept)} "
                          f"searched bins {held}: their rows hold one class, and such a bin is never weak.")
