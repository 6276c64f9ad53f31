"""The data quality service over a real prepared dataset."""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.base import BaseEstimator
from sklearn.ensemble import IsolationForest
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import MinMaxScaler

from kelvra import Experiment
from kelvra.config.estimator_settings import od_param_items
from kelvra.data.base import DataSet
from kelvra.data.binned_violins import bin_count_for, binned_quantiles, column_bins
from kelvra.data.outlier_detection import CentroidFork, KvECOD, KvKNN, KvPCA, OneClassSVM, od_name_items
from kelvra.exceptions import KelvraError, KelvraInfo
from kelvra.workflow import records_health_service as service_module
from kelvra.workflow.records_health_service import DataQualityAPI
from kelvra.workflow.records_service import DataAPI


C = "<b>c</b>"  # a column name that must never reach HTML unescaped


def make_frame(n=120, seed=0):
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": gen.normal(size=n), "x2": gen.normal(size=n),
                          C: gen.choice(["a", "b", "<b>x</b>"], n), "y": gen.normal(size=n)})
    frame.loc[[5, 6], :] = frame.loc[[7, 7], :].to_numpy()  # one group of three identical rows
    return frame


@pytest.fixture
def data_api():
    api = DataAPI(dataset=DataSet(make_frame()))
    api.prepare_data(target="y", task_type="regression", silent=True)
    return api


@pytest.fixture
def service(data_api, monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    return DataQualityAPI(data_api)


class Flagger:
    """A detector whose scores are given: the rows listed in ``high`` score 10, 11, ..., the others 0."""

    def __init__(self, high=(0,)):
        self.high = list(high)

    def fit(self, X):
        self.score = np.zeros(X.shape[0])
        self.score[self.high] = 10 + np.arange(len(self.high))
        return self

    def predict(self, threshold=0.9):
        return np.where(self.score > np.quantile(self.score, threshold), -1.0, 1.0)


def test_construction(service, data_api):
    assert service.model_list is od_name_items
    assert service.model_config["if"]["standardization"] is True  # rendered by default
    assert list(service.model_dict) == list(od_name_items)
    assert type(service.model_dict["ocsvm"]["estimator"]) is OneClassSVM
    raw = DataQualityAPI(data_api, model_item=od_param_items)
    assert raw.model_config["if"]["bootstrap"] == "False"
    changed = raw.model_config_setting({"knn": {"n_neighbors": 7, "new": 1}})
    assert changed["knn"]["n_neighbors"] == 7 and changed["knn"]["new"] == 1
    assert raw.model_config["knn"]["n_neighbors"] == 5
    with pytest.raises(KeyError):
        raw.model_config_setting({"nope": {"a": 1}})
    assert service.embedding is None and service.support_ttv is None and service.dataset_type is None
    np.testing.assert_array_equal(service.train_idx, data_api.dataset.train_idx)
    assert list(service.data.columns) == ["x1", "x2", C, "y"]


def test_sample_updates(service, data_api, monkeypatch):
    service._dataset_update("all")
    assert service.support_ttv is True
    assert service.ttv_module.data.shape == (120, 3) and service.outlier_using_data.dtype == np.float64
    service._dataset_update("train")
    assert service.support_ttv is False and service.outlier_using_data.shape == (96, 3)
    assert list(service.consistency_audit_module.data.index) == list(service.train_idx)
    unsplit = DataAPI(dataset=DataSet(make_frame()))
    bare = DataQualityAPI(unsplit)
    bare._dataset_update("all")
    assert bare.support_ttv is False and bare.outlier_using_data is None
    with pytest.raises(KelvraError, match='Need to run "data_prepare" first$'):
        bare._dataset_update("test")
    assert bare.data_quality(show="od_score_distribution", method=OneClassSVM()).msg == \
        'Need to run "data_prepare" first.'
    assert bare.data_quality(show="drift_test_info").msg == \
        'Need to run "data_prepare" first: drift compares the training and the test rows.'
    assert bare.data_quality(show="integrity_highly_correlated_features").msg is None


def test_samples_read_the_cached_model_scale_matrix(service, data_api):
    """Each sample is the dataset's transform of its raw rows; "all" shares the cached array."""
    dataset = data_api.dataset
    raw = dataset.data_init[dataset.feature_names].to_numpy()
    expected = np.asarray(dataset.xt.transform(raw), dtype="float64")
    for part, rows in (("all", slice(None)), ("train", service.train_idx), ("test", service.test_idx)):
        service._dataset_update(part)
        np.testing.assert_array_equal(service.outlier_using_data, expected[rows])
    service._dataset_update("all")
    assert np.shares_memory(service.outlier_using_data, dataset.model_matrix())
    assert not service.outlier_using_data.flags.writeable


def test_table_is_a_snapshot(service, data_api):
    """Edits of the dataset's table after the service is built do not reach the service's rows."""
    before = service.data.copy()
    data_api.dataset.data_init.loc[0, "x1"] = -99.0
    data_api.dataset.data_init.iloc[1, 1] = -98.0
    pd.testing.assert_frame_equal(service.data, before)


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_drift_reads_the_cached_parts_of_the_rows_in_use(service, data_api, metric):
    """The drift table equals the check on rows gathered from the matrix, also once the dataset's parts moved on:
    then on the rows in use, as a service built after the change answers."""
    from kelvra.data.holdout_audit.holdout_audit import TrainTestValidation

    dataset = data_api.dataset
    matrix = pd.DataFrame(np.asarray(dataset.model_matrix()), columns=dataset.feature_names)

    def gathered(train, test):
        check = TrainTestValidation(data=matrix, meta_info=dataset.meta_info, train_idx=train, test_idx=test)
        return check.feature_drift(distance_metric=metric).data

    pd.testing.assert_frame_equal(service.data_quality(show="drift_test_distance", distance_metric=metric).data,
                                  gathered(service.train_idx, service.test_idx))
    dataset.update_outlier(service.train_idx[:3])  # the dataset's parts no longer match the service's rows
    expected = gathered(service.train_idx[3:], service.test_idx)
    pd.testing.assert_frame_equal(service.data_quality(show="drift_test_distance", distance_metric=metric).data,
                                  expected)
    fresh = DataQualityAPI(data_api)
    pd.testing.assert_frame_equal(fresh.data_quality(show="drift_test_distance", distance_metric=metric).data,
                                  expected)


def test_integrity_views(service):
    res = service.data_quality(show="integrity_single_column_check")
    table = res.data.data
    assert table.shape == (4, 10)
    assert list(table.iloc[:, -2]) == ["-", "-", "0", "-"] and table.iloc[2, -1] == "[]"
    html = res.data.to_html()
    assert "<b>c</b>" not in html and "&lt;b&gt;c&lt;/b&gt;" in html
    assert "0.0000" in html  # the number format survives the merge
    dup = service.data_quality(show="integrity_duplicated_samples").data
    assert list(dup.columns) == ["Leakage", "x1", "x2", C, "y"]
    assert [list(i) for i in dup.index] == [[5, 6, 7]]
    corr = service.data_quality(show="integrity_highly_correlated_features").data
    assert corr.data.shape == (4, 4)
    clean = DataQualityAPI(DataAPI(dataset=DataSet(make_frame().drop([5, 6]))))
    assert clean.data_quality(show="integrity_duplicated_samples").msg == "No duplicated samples"


def test_drift_views(service):
    res = service.data_quality(show="drift_test_distance", distance_metric="KS")
    assert list(res.data.columns) == ["Features", "KS"]
    info = service.data_quality(show="drift_test_info")
    assert list(info.data.columns) == ["Train Size", "Test Size", "Energy Distance"]
    assert service.data_quality(show="drift_test_info", dataset="train").msg.startswith('drift_test_info compares the training')


def test_registry_names_and_reset(service):
    detectors = [Flagger(), Flagger(), Flagger()]
    assert service.fit_get_method(detectors) == ["Flagger", "Flagger_0", "Flagger_0_1"]
    assert service.fit_get_method(Flagger()) == "Flagger_0_1_2"
    assert service.fit_get_method([Flagger()]) == ["Flagger_0_1_2_3"]
    named = Flagger()
    assert service.fit_get_method(named, model_name="Flagger") == "Flagger"
    assert service.custom_model_dict["Flagger"]["estimator"] is not named and not hasattr(named, "score")
    service.fit_get_method(Flagger(), dataset="train")
    assert list(service.custom_model_dict) == ["Flagger"] and service.dataset_type == "train"
    service.singlerun("Flagger", dataset="train")
    res = service.data_quality(show="od_score_distribution", method="Flagger", dataset="all")
    assert res.msg.startswith("method should be a detector or the name of a fitted detector. kelvra's detectors")


def test_a_detector_given_is_fitted_on_a_copy(service):
    mine = Flagger(high=[4])
    first = service.data_quality(show="od_score_distribution", method=mine)
    assert first.msg is None and not hasattr(mine, "score")
    # The user refits their object on other rows: the scores kept under its name stay.
    mine.fit(np.zeros((50, 3)))
    again = service.data_quality(show="od_score_distribution", method="Flagger")
    assert again.msg is None
    pd.testing.assert_frame_equal(again.data, first.data)


def test_removal_and_revert_restore_the_dataset(service, data_api):
    dataset = data_api.dataset
    before = (dataset.train_idx.copy(), dataset.test_idx.copy(), dataset.data_init.copy())
    res = service.data_quality(show="od_score_distribution", method=Flagger(high=[3, 50]), threshold=0.98,
                               remove_outliers=True)
    assert res.msg is None and list(dataset.removed_idx) == [3, 50]
    service.fit_get_method(Flagger(high=[0, 2]), dataset="train", model_name="t")
    service.apply_model("t", threshold=0.98)
    assert list(dataset.removed_idx) == sorted(service.train_idx[[0, 2]])
    service.revert_removal()
    np.testing.assert_array_equal(dataset.train_idx, before[0])
    np.testing.assert_array_equal(dataset.test_idx, before[1])
    pd.testing.assert_frame_equal(dataset.data_init, before[2])


def test_score_and_marginal_views(service):
    name = service.fit_get_method(Flagger(high=[4]))
    res = service.get_score_density(name, threshold=1.0)
    assert list(res.data.columns) == ["Score", "Row"] and res.data.shape == (120, 2)
    ax = res.figure.axes[0]
    assert ax.get_title() == "Score Distribution (Flagger)" and ax.lines[-1].get_xdata()[0] == 10
    assert len(service.get_score_density(name).figure.axes[0].lines) == 1  # no level: no cut line
    marginal = service.marginal_outlier(name, threshold=0.99)
    assert marginal.data.shape == (3, 4) and list(marginal.data["feature"]) == ["x1", "x2", C]
    assert marginal.data["value"].between(0, 1).all() and set(marginal.data["type_"]) == {"outlier"}
    with pytest.raises(KelvraInfo, match="No outlier"):
        service.marginal_outlier(name, threshold=1.0)


def test_marginal_view_scales_only_the_flagged_rows(service):
    """The table is the flagged rows of the min-max scaled matrix; the violins count every row."""
    name = service.fit_get_method(Flagger(high=[4, 9, 30]))
    np.random.seed(0)
    res = service.marginal_outlier(name, threshold=0.97)
    # The dots' spread is the call's own: the user's random stream goes on as if nothing was drawn.
    assert np.random.random() == np.random.RandomState(0).random()
    dots = res.figure.axes[0].collections[-1].get_offsets()
    again = service.marginal_outlier(name, threshold=0.97).figure.axes[0].collections[-1].get_offsets()
    np.testing.assert_array_equal(dots, again)
    # Each dot is its row's value, near its feature's line.
    np.testing.assert_array_equal(dots[:, 0], res.data["value"].to_numpy())
    assert np.all(np.abs(dots[:, 1] - np.tile(np.arange(3), 3)) < 0.4)
    X = service.outlier_using_data
    scaled = MinMaxScaler().fit_transform(X)[[4, 9, 30]]
    np.testing.assert_array_equal(res.data["value"].to_numpy(), scaled.reshape(-1))
    bins = column_bins(X, bin_count_for(X.shape[0]))
    assert all(counts.sum() == X.shape[0] for _, counts in bins)
    edges, counts = bins[0]
    width = edges[1] - edges[0]
    assert np.allclose(binned_quantiles(edges, counts, [0.25, 0.5, 0.75]),
                       np.quantile(X[:, 0], [0.25, 0.5, 0.75]), atol=width)
    assert "binned counts of all 120 rows" in res.figure.axes[0].texts[-1].get_text()



@settings(max_examples=60, deadline=None)
@given(base=st.floats(1e-6, 1e9), ulps=st.lists(st.integers(0, 40), min_size=2, max_size=60))
def test_violins_of_a_column_whose_values_differ_in_their_last_bits_count_every_row(base, ulps):
    """A span of fewer floats than bins (0.1 + 0.2 beside 0.3, say) gives the bins edges that are all
    distinct: equal edges were refused by the bin engine ("edges must be strictly increasing")."""
    values = base + np.array(ulps, dtype=float) * np.spacing(base)
    X = np.c_[values, np.arange(values.size, dtype=float)]
    for edges, counts in column_bins(X, bin_count_for(X.shape[0])):
        assert np.all(np.diff(edges) > 0) and counts.sum() == X.shape[0]
        assert edges[0] == X[:, 0].min() or edges[0] == X[:, 1].min()


def test_marginal_view_of_a_sample_whose_values_differ_in_their_last_bits(monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    frame = make_frame()
    frame["x1"] = frame["x1"].astype(float)
    frame.loc[100:, "x1"] = 0.1 + 0.2  # 0.30000000000000004
    frame.loc[110:, "x1"] = 0.3
    exp = Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", train_idx=np.arange(100), test_idx=np.arange(100, 120),
                     silent=True)
    res = exp.data_quality(show="od_marginal_outlier_distribution", method=Flagger(high=[0, 1]), dataset="test",
                           threshold=0.9)
    assert res.msg is None
    assert sorted(set(res.data["row"])) == [100, 101]

def test_tsne_views(service, shown_figures):
    service._dataset_update("all")
    service.dataset_type = "all"
    a, b = service.fit_get_method([Flagger(high=[1, 2]), Flagger(high=[2])], model_name=["OneClassSVM", "b"])
    first = service.tsne_downsample(models=[a, b], thresholds=[0.999, 0.99], n_samples=60)
    assert first.data.shape == (60 + 1 + 1, 2)
    labels = [t.get_text() for t in first.figure.axes[0].get_legend().get_texts()]
    assert labels == ["non-outliers", "OneClassSVM (0.999)", "b (0.99)"]
    np.random.uniform(size=5)
    second = service.tsne_downsample(models=[a, b], thresholds=[0.999, 0.99], n_samples=60)
    np.testing.assert_allclose(first.data, second.data)
    with pytest.raises(KelvraError, match="cal_tsne"):
        service.tsne_plot(models=[a], thresholds=[0.9])
    service.cal_tsne()
    assert service.embedding.shape == (120, 2)
    assert service.tsne_plot(models=[a], thresholds=[0.9]) is None
    assert shown_figures[-1].axes[0].get_title() == "T-SNE projection"


class Marker(Flagger):
    """A detector whose scores are yes/no marks (or whole numbers): the rows listed in ``high`` are marked."""

    def __init__(self, high=(0,), kind=bool):
        super().__init__(high)
        self.kind = kind

    def fit(self, X):
        super().fit(X)
        self.score = (self.score > 0).astype(self.kind)
        return self

    def predict(self, threshold=0.9):
        return np.where(self.score.astype(float) > np.quantile(self.score.astype(float), threshold), -1.0, 1.0)


@pytest.mark.parametrize("kind", [bool, np.int64])
def test_scores_kept_as_marks_or_whole_numbers_are_drawn_with_their_cut(service, kind):
    res = service.data_quality(show="od_score_distribution", method=Marker(high=[3, 9], kind=kind), threshold=0.5,
                               remove_outliers=True)
    assert res.msg is None and list(service.dataset.removed_idx) == [3, 9]
    marks = np.zeros(120)
    marks[[3, 9]] = 1
    assert res.figure.axes[0].lines[-1].get_xdata()[0] == np.quantile(marks, 0.5)
    np.testing.assert_array_equal(res.data["Score"].to_numpy(dtype=float), marks)


class Unscored(Flagger):
    """Fits and labels like a detector, but keeps no scores."""

    def fit(self, X):
        return self


NOT_A_DETECTOR = " is not an outlier detector kelvra can read: a detector needs fit(X), predict(threshold=...)"


@pytest.mark.parametrize("kwargs, message", [
    ({"show": "od_score_distribution", "method": IsolationForest()}, "IsolationForest" + NOT_A_DETECTOR),
    ({"show": "od_marginal_outlier_distribution", "method": IsolationForest()}, "IsolationForest" + NOT_A_DETECTOR),
    ({"show": "od_score_distribution", "method": Unscored()}, "Unscored" + NOT_A_DETECTOR),
    ({"show": "od_tsne_comparison", "method": [Flagger(high=[7]), Unscored()], "threshold": [0.9, 0.9]},
     "Unscored" + NOT_A_DETECTOR),
    ({"show": "od_tsne_comparison", "method": [Flagger(), IsolationForest()], "threshold": [0.9, 0.9]},
     "IsolationForest" + NOT_A_DETECTOR),
    ({"show": "od_tsne_comparison", "threshold": [0.9]},
     "Unsupported value of method. It takes a list of detectors or names of fitted detectors. kelvra's "
     "detectors are KvIsolationForest, KvClusterLOF, KvPCA, CentroidFork, KvKNN, KvHBOS, OneClassSVM and KvECOD, "
     "from kelvra.data.outlier_detection: pass one as an object, as method=[KvECOD(), KvPCA()]. "
     "The fitted detectors of this sample are kept."),
    ({"show": "od_tsne_comparison", "method": [Flagger(), Flagger()], "threshold": [0.9]},
     "The length of method should be the same as that of threshold. Give one level per detector, as "
     "threshold=[0.999] * 2, or one number for them all."),
    ({"show": "od_score_distribution"}, "method should be a detector or the name of a fitted detector. kelvra's "
     "detectors are KvIsolationForest, KvClusterLOF,"),
    ({"show": "od_score_distribution", "method": KvKNN},
     "method takes a detector object, not its class: pass KvKNN(), with its settings between the brackets."),
    ({"show": "od_tsne_comparison", "method": [KvECOD(), KvPCA], "threshold": [0.9, 0.9]},
     "method takes a detector object, not its class: pass KvPCA(),"),
    ({"show": "od_score_distribution", "method": "missing"},
     "method should be a detector or the name of a fitted detector."),
    ({"show": "od_marginal_outlier_distribution", "method": [Flagger(), Flagger()], "threshold": [0.9, 0.9]},
     "threshold should be a float."),
    ({"show": "od_score_distribution", "method": Flagger(), "threshold": 1.5}, "threshold should be within [0, 1]."),
    ({"show": "od_tsne_comparison", "method": [Flagger()], "threshold": [-0.1]},
     "threshold should be within [0, 1]."),
    ({"show": "integrity_single_column_check", "dataset": None}, "Unsupported value of dataset."),
    ({"show": "nope"}, "Unsupported value of show."),
])
def test_dispatcher_refusals_change_nothing(service, kwargs, message):
    service.fit_get_method(Flagger(), model_name="kept")
    res = service.data_quality(**kwargs)
    assert res.msg.startswith(message)
    assert list(service.custom_model_dict) == ["kept"] and service.dataset.removed_idx.size == 0


def _matrices(obj, seen=None):
    """The 2-D arrays an object holds, its attributes followed into the objects it holds."""
    seen = set() if seen is None else seen
    if id(obj) in seen:
        return []
    seen.add(id(obj))
    found = []
    for value in getattr(obj, "__dict__", {}).values():
        if isinstance(value, np.ndarray):
            found += [value] if value.ndim == 2 and value.shape[0] > 10 else []
        elif hasattr(value, "__dict__") and not isinstance(value, type):
            found += _matrices(value, seen)
    return found


@pytest.mark.parametrize("dataset", ["all", "train"])
def test_an_equal_detector_is_fitted_once_and_holds_no_copy_of_the_rows(service, dataset):
    first = service.data_quality(show="od_score_distribution", method=KvECOD(), dataset=dataset)
    again = service.data_quality(show="od_score_distribution", method=KvECOD(), dataset=dataset)
    assert first.msg is None
    assert again.msg == 'An equal KvECOD is already fitted on this sample: the one kept as "KvECOD" is shown.'
    pd.testing.assert_frame_equal(again.data, first.data)
    # Other settings are another detector.
    assert service.data_quality(show="od_score_distribution", method=KvECOD(standardization=False),
                                dataset=dataset).msg is None
    service.data_quality(show="od_tsne_comparison", method=[KvPCA(), KvPCA()], threshold=[0.9, 0.9], dataset=dataset)
    assert list(service.custom_model_dict) == ["KvECOD", "KvECOD_0", "KvPCA"]
    # Each scores from the sample itself: no working array, no copy of the rows.
    for entry in service.custom_model_dict.values():
        assert all(matrix is service.outlier_using_data for matrix in _matrices(entry["estimator"]))
    # Holding no copy changes no score: the kept detector scores as pyod's, fitted alone on the sample.
    from pyod.models.ecod import ECOD

    fitted = service.custom_model_dict["KvECOD"]["estimator"]
    sample = np.asarray(service.outlier_using_data)
    reference = ECOD().fit(sample.copy())
    np.testing.assert_allclose(fitted.score, reference.decision_scores_, rtol=1e-12)
    rows = sample[[0, 3, 7]] * 1.5
    np.testing.assert_allclose(fitted.decision_function(rows), reference.decision_function(rows), rtol=1e-12)
    assert _matrices(fitted) == [service.outlier_using_data]


def test_tsne_key_never_removes(service):
    service.fit_get_method(Flagger(high=[1]))
    res = service.data_quality(show="od_tsne_comparison", method=["Flagger", Flagger(high=[3])],
                               threshold=[0.99, 0.99], remove_outliers=True)
    assert res.msg is None and service.dataset.removed_idx.size == 0


def test_tsne_on_a_small_sample_lowers_its_perplexity(monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    api = DataAPI(dataset=DataSet(make_frame(n=25)))
    api.prepare_data(target="y", task_type="regression", silent=True)
    res = DataQualityAPI(api).data_quality(show="od_tsne_comparison", method=[Flagger(high=[1, 2])],
                                           threshold=[0.9], dataset="train")
    assert res.msg is None and res.data.shape == (20, 2)
    assert service_module._tsne(30).perplexity == pytest.approx(29 / 3) and service_module._tsne(31).perplexity == 30
    with pytest.raises(KelvraError, match="at least 4 rows; the sample has 3"):
        service_module._tsne(3)


def test_new_test_categories_of_mixed_types(monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    frame = make_frame(n=40)
    frame[C] = frame[C].astype(object)
    frame.loc[[35, 36, 37], C] = [5, "w", 5]
    api = DataAPI(dataset=DataSet(frame))
    api.prepare_data(target="y", task_type="regression", train_idx=np.arange(30), test_idx=np.arange(30, 40),
                     silent=True)
    res = DataQualityAPI(api).data_quality(show="integrity_single_column_check")
    assert res.msg is None
    table = res.data.data if hasattr(res.data, "data") else res.data
    assert table.loc[C].iloc[-1] == "[5, 'w']" and table.loc[C].iloc[-2] == "2"  # 5 twice: listed first


def test_new_test_categories_of_a_bool_column_read_as_the_values(monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    frame = make_frame(n=40)
    frame["flag"] = [True] * 33 + [False] * 7
    api = DataAPI(dataset=DataSet(frame))
    api.prepare_data(target="y", task_type="regression", train_idx=np.arange(30), test_idx=np.arange(30, 40),
                     silent=True)
    table = DataQualityAPI(api).data_quality(show="integrity_single_column_check").data.data
    assert table.loc["flag"].iloc[-2:].tolist() == ["1", "[False]"]


def test_facade_rebuilds_on_a_new_preparation(monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    exp = Experiment()
    exp.data_loader(data=make_frame())
    assert exp.data_quality(show="drift_test_info").msg.startswith('Need to run "data_prepare"')
    exp.data_prepare(target="y", task_type="regression", silent=True)
    res = exp.data_quality(show="drift_test_info")
    assert res.msg is None and res.data["Train Size"].iloc[0] == 96
    assert exp.data_quality().msg.startswith("Unsupported value of show. The choices are")


def test_revert_after_a_new_split_restores_every_row(monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    exp = Experiment()
    exp.data_loader(data=make_frame())
    exp.data_prepare(target="y", task_type="regression", silent=True)
    dataset = exp.dataset
    table = dataset.data_init.copy()
    res = exp.data_quality(show="od_score_distribution", method=Flagger(high=[3, 50]), threshold=0.98,
                           remove_outliers=True)
    assert res.msg.startswith("Removed 2 rows as outliers") and list(dataset.removed_idx) == [3, 50]
    exp.data_prepare(target="y", task_type="regression", random_state=5, silent=True)
    exp._data_quality_api().revert_removal()
    assert dataset.removed_idx.size == 0
    assert sorted(np.concatenate([dataset.train_idx, dataset.test_idx])) == list(range(120))
    pd.testing.assert_frame_equal(dataset.data_init, table)


def test_a_removal_by_a_detector_fitted_before_says_both(monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    exp = Experiment()
    exp.data_loader(data=make_frame())
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.data_quality(show="od_score_distribution", method=Flagger(high=[3, 50, 7]), threshold=0.97,
                     remove_outliers=True)
    # An equal detector is reused (a note of the view), and its higher threshold removes fewer rows.
    again = exp.data_quality(show="od_score_distribution", method=Flagger(high=[3, 50, 7]), threshold=0.99,
                             remove_outliers=True)
    assert again.msg == ('An equal Flagger is already fitted on this sample: the one kept as "Flagger" is shown. '
                         "2 of the 120 rows are left out as outliers now. This removal replaced the earlier one: "
                         "1 of its 3 rows are back. To restore every row: exp.dataset.update_outlier([]).")
    assert again.msg_type == "info" and list(exp.dataset.removed_idx) == [7, 50]


def test_a_removal_says_what_it_changed_and_how_to_undo_it(monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    exp = Experiment()
    exp.data_loader(data=make_frame())
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model="glm")
    first = exp.data_quality(show="od_score_distribution", method=Flagger(high=[3, 50, 7]), threshold=0.97,
                             remove_outliers=True)
    assert first.msg == ('Removed 3 rows as outliers; 3 of the 120 rows are left out now. The model "glm" was '
                         "trained on the earlier rows, while its scores and diagnostics read the rows left now: "
                         "train it again to compare on the same rows. "
                         "To restore every row: exp.dataset.update_outlier([]).")
    assert first.msg_type == "info" and first.figure is not None
    # Another detector replaces the removal: the first one's rows come back, and the message says so.
    second = exp.data_quality(show="od_score_distribution", method=Flagger(high=[3, 60, 61]), threshold=0.97,
                              remove_outliers=True)
    assert second.msg.startswith("Removed 2 rows as outliers; 3 of the 120 rows are left out now. This removal "
                                 "replaced the earlier one: 2 of its 3 rows are back.")
    # The same removal again changes nothing, and says so beside which fitted detector it read.
    assert exp.data_quality(show="od_score_distribution", method=Flagger(high=[3, 60, 61]), threshold=0.97,
                            remove_outliers=True).msg == ('An equal Flagger is already fitted on this sample: '
                                                          'the one kept as "Flagger_0" is shown. The detector flags '
                                                          'just the 3 rows already left out: 0 removed, 3 of the '
                                                          '120 rows left out.')
    exp.dataset.update_outlier([])
    assert exp.dataset.removed_idx.size == 0
    # A threshold that flags no row removes none, in words.
    none_flagged = exp.data_quality(show="od_score_distribution", method=Flagger(high=[3]), threshold=1.0,
                                    remove_outliers=True)
    assert none_flagged.msg.endswith("No row is above the threshold; nothing removed.")
    assert exp.dataset.removed_idx.size == 0


@pytest.mark.parametrize("show", ["od_score_distribution", "od_marginal_outlier_distribution"])
def test_a_removal_that_flags_no_row_replaces_the_earlier_one_in_both_views(show, monkeypatch):
    """Flagging no row, a removal leaves no row out, whichever view asked for it, and says the rows are back."""
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    exp = Experiment()
    exp.data_loader(data=make_frame())
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.data_quality(show=show, method=Flagger(high=[3, 50]), threshold=0.98, remove_outliers=True)
    assert list(exp.dataset.removed_idx) == [3, 50]
    none_flagged = exp.data_quality(show=show, method="Flagger", threshold=1.0, remove_outliers=True)
    assert exp.dataset.removed_idx.size == 0
    assert "0 of the 120 rows are left out as outliers now. This removal replaced the earlier one: 2 of its 2 " \
           "rows are back." in none_flagged.msg


def _labelled(kind):
    """``make_frame`` under a row index that is not 0..n-1."""
    frame = make_frame()
    if kind == "offset":
        frame.index = frame.index + 10_000
    elif kind == "strings":
        frame.index = [f"row-{i}" for i in range(len(frame))]
    elif kind == "gaps":
        frame.index = np.arange(len(frame)) * 3 + 1
    else:  # "dropna": the labels left after rows with a gap are dropped
        frame.loc[[0, 2, 3], "x1"] = np.nan
        frame = frame.dropna()
    return frame


@pytest.mark.parametrize("kind", ["offset", "strings", "gaps", "dropna"])
def test_tables_of_rows_use_the_users_row_labels(kind, monkeypatch):
    from kelvra.workflow.pipeline import ModelPipeline

    monkeypatch.setattr(service_module, "display", lambda obj: None)
    frame = _labelled(kind)
    frame.loc[frame.index[11], C] = "a text far longer than the others"
    api = DataAPI()
    api.ingest(data=frame)
    api.prepare_data(target="y", task_type="regression", random_state=4, silent=True)
    dataset = api.dataset
    quality = DataQualityAPI(api)
    # The long text's row, as pandas labels it.
    columns = quality.data_quality(show="integrity_single_column_check").data.data
    assert columns.loc[C, ("Long String", "Index")] == str(frame.index[11])
    # Duplicated rows (with the leakage flag) as pandas labels them.
    duplicated = quality.data_quality(show="integrity_duplicated_samples").data
    assert [list(group) for group in duplicated.index] == [list(frame.index[frame.duplicated(keep=False)])]
    assert "Leakage" in duplicated.columns
    side = "train" if 4 in dataset.train_idx else "test"
    positions = dataset.train_idx if side == "train" else dataset.test_idx
    quality.dataset_type = side
    quality._dataset_update(side)
    # Outlier views: each sample's label beside its score and its flagged feature values.
    name = quality.fit_get_method(Flagger(high=[2, 9]), dataset=side)
    scores = quality.get_score_density(name, threshold=0.9).data
    assert list(scores.columns) == ["Score", "Row"]
    assert list(scores["Row"]) == list(frame.index[positions])
    flagged = quality.marginal_outlier(name, threshold=0.97).data
    assert list(flagged["row"]) == np.repeat(frame.index[positions[[2, 9]]], 3).tolist()
    # The raw rows a model trains and is tested on.
    pipeline = ModelPipeline(dataset=dataset, estimator=LinearRegression())
    for flags, rows in (({"train": True}, dataset.train_idx), ({"test": True}, dataset.test_idx)):
        X, y, _ = pipeline.get_raw_data(**flags)
        assert list(X.index) == list(frame.index[rows])
        pd.testing.assert_frame_equal(X, frame.loc[X.index, ["x1", "x2", C]], check_dtype=False)
        assert np.array_equal(y, frame.loc[X.index, "y"].to_numpy())


class Columns(BaseEstimator):
    """A detector with settings read by ``get_params``: rows score by their largest value over ``columns``."""

    def __init__(self, columns=(0,)):
        self.columns = columns

    def fit(self, X):
        self.score = np.asarray(X)[:, list(self.columns)].max(axis=1)
        return self

    def predict(self, threshold=0.9):
        return np.where(self.score > np.quantile(self.score, threshold), -1.0, 1.0)


@pytest.mark.parametrize("kind, setting", [(Flagger, "high"), (Columns, "columns")])
def test_a_detector_whose_list_setting_changed_is_fitted_again(service, kind, setting):
    """Equal settings are judged against those the detector had when fitted, not the list it still shares."""
    def shown(detector):
        res = service.data_quality(show="od_score_distribution", method=detector)
        return res.msg, res.data["Score"].to_numpy()

    def fitted_alone(values):
        return np.asarray(kind(**{setting: values}).fit(service.outlier_using_data).score)

    mine = kind(**{setting: [0]})
    assert shown(mine)[0] is None
    getattr(mine, setting).append(2)  # the user's cell changes the list in place, then runs again
    msg, scores = shown(mine)
    assert msg is None
    np.testing.assert_array_equal(scores, fitted_alone([0, 2]))
    name = kind.__name__
    # A fresh detector with the new list is the second one kept; one with the first list, the first.
    msg, scores = shown(kind(**{setting: [0, 2]}))
    assert msg == f'An equal {name} is already fitted on this sample: the one kept as "{name}_0" is shown.'
    np.testing.assert_array_equal(scores, fitted_alone([0, 2]))
    msg, scores = shown(kind(**{setting: [0]}))
    assert msg == f'An equal {name} is already fitted on this sample: the one kept as "{name}" is shown.'
    np.testing.assert_array_equal(scores, fitted_alone([0]))
    assert list(service.custom_model_dict) == [name, f"{name}_0"]


def test_one_level_serves_every_detector_of_a_comparison(service):
    detectors = [Flagger(high=[1]), Flagger(high=[2, 3])]
    for kwargs, level in (({}, "0.999"), ({"threshold": 0.9}, "0.9")):
        res = service.data_quality(show="od_tsne_comparison", method=detectors, **kwargs)
        labels = [t.get_text() for t in res.figure.axes[0].get_legend().get_texts()]
        assert labels == ["non-outliers", f"Flagger ({level})", f"Flagger_0 ({level})"]
    # A one-item list with one level is that detector, for the single views too.
    assert service.data_quality(show="od_score_distribution", method=[Flagger(high=[1])], threshold=0.9).msg == \
        'An equal Flagger is already fitted on this sample: the one kept as "Flagger" is shown.'


class Faulty(Flagger):
    """A user's detector with one fault: rows 0 and 1 score high unless ``fault`` spoils the answer."""

    def __init__(self, fault):
        super().__init__(high=[0, 1])
        self.fault = fault

    def fit(self, X):
        if self.fault == "fit":
            raise np.linalg.LinAlgError("Singular matrix")
        super().fit(X)
        if self.fault in ("nan", "one nan"):
            self.score[slice(None) if self.fault == "nan" else [5]] = np.nan
        elif self.fault in ("inf", "-inf", "nan and inf"):
            self.score[[3, 4]] = np.inf if self.fault != "-inf" else -np.inf
            if self.fault == "nan and inf":
                self.score[5] = np.nan
        elif self.fault == "text":
            self.score = self.score.astype(str)
        elif self.fault == "short scores":
            self.score = self.score[:-1]
        return self

    def predict(self, threshold=0.9):
        if self.fault == "predict":
            raise ValueError("threshold must be set before predict")
        labels = super().predict(threshold)
        return {"short labels": labels[2:], "long labels": np.append(labels, -1.0),
                "column labels": labels.reshape(-1, 1)}.get(self.fault, labels)


SCORE, MARGINAL, TSNE = "od_score_distribution", "od_marginal_outlier_distribution", "od_tsne_comparison"
FAULTS = [
    ("fit", [(SCORE, False), (MARGINAL, False), (TSNE, False)],
     "The detector Faulty failed in fit(X): LinAlgError: Singular matrix."),
    ("predict", [(SCORE, True), (MARGINAL, False), (MARGINAL, True)],
     "The detector Faulty failed in predict(threshold=0.97): ValueError: threshold must be set before predict."),
    ("nan", [(SCORE, False), (MARGINAL, False), (TSNE, False)],
     "The detector Faulty scored 96 of the 96 rows NaN: a detector keeps one score per row in score, a finite "
     "number,"),
    ("one nan", [(TSNE, False)], "The detector Faulty scored 1 of the 96 rows NaN"),
    # An infinite score ranks no row either: the quantile cut it meets is NaN or infinite.
    ("inf", [(SCORE, False), (MARGINAL, True), (TSNE, False)],
     "The detector Faulty scored 2 of the 96 rows infinite: a detector keeps one score per row in score, a finite "
     "number, larger meaning more outlying."),
    ("-inf", [(SCORE, True), (TSNE, False)], "The detector Faulty scored 2 of the 96 rows infinite"),
    ("nan and inf", [(MARGINAL, False)], "The detector Faulty scored 3 of the 96 rows NaN or infinite"),
    ("text", [(SCORE, False)], "The detector Faulty kept scores that are not numbers (values of type <U"),
    ("short scores", [(TSNE, False)], "The detector Faulty kept 95 scores in score for the 96 rows it was fitted on"),
    ("short labels", [(SCORE, True), (MARGINAL, False)],
     "The detector Faulty returned 94 labels from predict for the 96 rows it was fitted on: a detector labels "
     "every row, -1 for an outlier."),
    ("long labels", [(SCORE, True)], "The detector Faulty returned 97 labels from predict for the 96 rows"),
    ("column labels", [(MARGINAL, True)],
     "The detector Faulty returned labels of shape (96, 1) from predict for the 96 rows"),
]


@pytest.mark.parametrize("fault, calls, message", FAULTS, ids=[case[0] for case in FAULTS])
def test_a_failing_outside_detector_is_named_and_the_call_keeps_nothing(service, fault, calls, message):
    """Refused on the training rows: the detectors of all rows, their sample and the dataset stay."""
    service.fit_get_method(Flagger(high=[7]), model_name="kept")
    sample = service.outlier_using_data
    for show, remove in calls:
        method = [Faulty(fault)] if show == TSNE else Faulty(fault)
        threshold = [0.97] if show == TSNE else 0.97
        res = service.data_quality(show=show, method=method, threshold=threshold, remove_outliers=remove,
                                   dataset="train")
        assert res.msg is not None and res.msg.startswith(message), (show, remove, res.msg)
        assert res.figure is None and res.data is None
        assert list(service.custom_model_dict) == ["kept"] and service.dataset_type == "all"
        assert service.outlier_using_data is sample and service.dataset.removed_idx.size == 0
    assert service.data_quality(show=SCORE, method="kept").msg is None


def test_kelvras_own_detectors_faults_are_not_dressed_as_the_users(service, monkeypatch):
    def broken(self, X):
        raise ZeroDivisionError("a fault of kelvra's")

    monkeypatch.setattr(KvPCA, "fit", broken)
    with pytest.raises(ZeroDivisionError):
        service.data_quality(show=SCORE, method=KvPCA())
    assert service.custom_model_dict == {}


@pytest.mark.parametrize("show, remove", [(SCORE, False), (SCORE, True), (MARGINAL, False), (TSNE, False)])
def test_a_threshold_given_as_a_0d_array_is_read_as_its_number(service, show, remove):
    method = [Flagger(high=[3, 4, 5])] if show == TSNE else Flagger(high=[3, 4, 5])
    level = np.array(0.97)
    answer = service.data_quality(show=show, method=method, threshold=level, remove_outliers=remove)
    assert answer.msg is None or answer.msg_type != "error", answer.msg
    assert answer.figure is not None
    assert level.shape == () and float(level) == 0.97  # the caller's array is left as it was
    # The 0-d array draws what the plain number draws: the same cut, so the same count of flagged rows.
    plain = service.data_quality(show=show, method=method, threshold=0.97, remove_outliers=remove)
    assert plain.figure is not None
    if answer.data is not None:
        pd.testing.assert_frame_equal(pd.DataFrame(answer.data), pd.DataFrame(plain.data))
    if remove:
        assert service.dataset.removed_idx.tolist() == [3, 4, 5]


def test_a_detector_short_of_memory_is_a_message_and_keeps_the_detectors_held(service, monkeypatch):
    from kelvra.data.outlier_detection import _memory

    kept = service.data_quality(show="od_score_distribution", method=KvPCA())
    assert kept.msg is None
    monkeypatch.setattr(_memory, "available_memory", lambda: 10)
    res = service.data_quality(show="od_score_distribution", method=KvECOD())
    assert res.msg is not None and res.msg.startswith("ECOD on ") and "more memory; 1 MB is free." in res.msg
    assert list(service.custom_model_dict) == ["KvPCA"]


def test_duplicated_rows_with_a_missing_value_are_listed_with_their_leakage(monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    nan = np.nan
    frame = pd.DataFrame({"a": [1, 1, nan, nan, 3, 4, 5, 6, nan, nan], "b": [2, 2, 7, 7, 1, 2, 3, 4, 7, 7],
                          "y": [0.5, 0.5, 1, 1, 2, 3, 4, 5, 1, 1]})
    api = DataAPI(dataset=DataSet(frame))
    api.prepare_data(target="y", task_type="regression", silent=True)
    table = DataQualityAPI(api).data_quality(show="integrity_duplicated_samples").data
    marked = frame.duplicated(keep=False)
    assert [list(group) for group in table.index] == [[0, 1], [2, 3, 8, 9]]
    assert sorted(np.concatenate(list(table.index)).tolist()) == list(frame.index[marked])
    train = set(api.dataset.train_idx.tolist())
    assert list(table["Leakage"]) == [0 < len(train & set(g)) < len(g) for g in ([0, 1], [2, 3, 8, 9])]


@pytest.mark.parametrize("show", ["drift_test_info", "drift_test_distance"])
@pytest.mark.parametrize("dataset", ["train", "test"])
def test_drift_of_one_part_says_it_compares_the_two_and_keeps_the_detectors(service, show, dataset):
    assert service.data_quality(show="od_score_distribution", method=Flagger(), dataset="train").msg is None
    held = (dict(service.custom_model_dict), service.dataset_type, service.outlier_using_data)
    result = service.data_quality(show=show, dataset=dataset)
    assert result.msg == (f'{show} compares the training and the test rows: give dataset="all" (the default), '
                          f'not "{dataset}".')
    assert (service.custom_model_dict, service.dataset_type) == held[:2] and service.outlier_using_data is held[2]
    # The default compares the two parts.
    assert service.data_quality(show=show).msg is None


@pytest.mark.parametrize("dataset", ["all", "train"])
def test_a_detector_fitted_on_other_features_is_not_read_by_name(dataset, monkeypatch):
    """A detector fitted before a feature selection scored the rows on the features of then: naming it after
    the selection is refused (it would flag rows by a feature no longer used), an object is fitted anew."""
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    exp = Experiment()
    exp.data_loader(data=make_frame())
    exp.data_prepare(target="y", task_type="regression", silent=True)
    assert exp.data_quality(show="od_score_distribution", method=KvECOD(), dataset=dataset).msg is None
    exp.dataset.apply_feature_select(["x1", "x2"])
    for show in ("od_score_distribution", "od_marginal_outlier_distribution"):
        refused = exp.data_quality(show=show, method="KvECOD", dataset=dataset, threshold=0.9, remove_outliers=True)
        assert isinstance(refused.exception, KelvraError) and "KvECOD" in refused.msg and "x1, x2" in refused.msg
        assert exp.dataset.removed_idx.size == 0
    rows = exp.dataset.model_matrix()
    rows = rows if dataset == "all" else rows[exp.dataset.train_idx]
    fresh = exp.data_quality(show="od_score_distribution", method=KvECOD(), dataset=dataset)
    np.testing.assert_allclose(fresh.data["Score"], KvECOD().fit(rows).score)
    # The features of the first fit again: the detector kept for them is read by its name once more.
    exp.dataset.apply_feature_select(["x1", "x2", C])
    assert exp.data_quality(show="od_score_distribution", method="KvECOD", dataset=dataset).msg is None


@pytest.mark.parametrize("detector", [CentroidFork, KvECOD, OneClassSVM, Flagger], ids=lambda cls: cls.__name__)
def test_a_test_part_of_one_row_is_refused_in_words_by_every_detector(detector, monkeypatch):
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    exp = Experiment()
    exp.data_loader(data=make_frame())
    exp.data_prepare(target="y", task_type="regression", train_idx=np.arange(119), test_idx=np.array([119]),
                     silent=True)
    res = exp.data_quality(show="od_score_distribution", method=detector(), dataset="test")
    assert res.msg == "The data should hold at least two rows." and res.figure is None
    assert exp.dataset.removed_idx.size == 0
    # The whole table is still searched as before.
    assert exp.data_quality(show="od_score_distribution", method=detector(), dataset="all").msg is None


@pytest.mark.parametrize("detector", [KvPCA, CentroidFork], ids=lambda cls: cls.__name__)
def test_scores_equal_but_for_rounding_on_a_test_part_of_three_rows_are_drawn(detector, monkeypatch):
    """On three rows every Mahalanobis score is the same number up to its last bits: the score view draws them
    (it failed inside numpy's histogram, "Too many bins for data range")."""
    monkeypatch.setattr(service_module, "display", lambda obj: None)
    exp = Experiment()
    exp.data_loader(data=make_frame())
    test = np.arange(105, 108)  # rows whose scores differ in their last bits for both detectors
    exp.data_prepare(target="y", task_type="regression", train_idx=np.setdiff1d(np.arange(120), test), test_idx=test,
                     silent=True)
    res = exp.data_quality(show="od_score_distribution", method=detector(), dataset="test", threshold=0.5)
    assert res.msg is None and res.figure is not None
    # Three centred rows in two components: each squared Mahalanobis distance is (n - 1) k / n = 4/3.
    np.testing.assert_allclose(res.data["Score"], 4 / 3, rtol=1e-12)
    assert sum(p.get_height() for p in res.figure.axes[0].patches) == 3


def test_a_shuffled_table_flags_the_same_rows_by_their_labels():
    """Whole-number codes sit on the histograms' edges: the table with its rows shuffled gives each row, named by
    its label, the score it had, and flags the same rows (the histogram detector flagged others)."""
    from kelvra.data.outlier_detection import KvHBOS

    gen = np.random.default_rng(4)
    n = 300
    frame = pd.DataFrame({"x1": gen.normal(size=n), "k": gen.integers(0, 6, n).astype(float),
                          "c": gen.choice(["a", "b", "c"], n), "y": gen.normal(size=n)},
                         index=[f"r{i}" for i in range(n)])
    shuffled = frame.iloc[gen.permutation(n)]
    scores = []
    for table in (frame, shuffled):
        exp = Experiment()
        exp.data_loader(data=table)
        exp.data_prepare(target="y", task_type="regression", silent=True)
        result = exp.data_quality(show="od_score_distribution", method=KvHBOS(), dataset="all", threshold=0.9)
        assert result.msg is None
        scores.append(result.data.set_index("Row")["Score"])
    given_order, other_order = scores
    pd.testing.assert_series_equal(other_order.reindex(given_order.index), given_order, check_exact=True)
    flagged = [set(s.index[s > s.quantile(0.9)]) for s in scores]
    assert flagged[0] == flagged[1] and len(flagged[0]) == 30
