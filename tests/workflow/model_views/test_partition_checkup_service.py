"""The segmented diagnostics service: segments, the ranked table, the dispatcher and the views of one segment."""

import hashlib
import re
import types

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kelvra.workflow.partition_checkup_service as pcs
from kelvra.diagnoser import Accuracy
from kelvra.diagnoser.utils import get_scoring_metric
from kelvra.exceptions import KelvraError
from kelvra.workflow.partition_checkup_service import SegmentedDiagnoseAPI, segment_text

N_TEST = 60


@pytest.fixture
def shown(monkeypatch):
    """What the service hands to IPython's display in a notebook."""
    from kelvra.utils import kernel

    items = []
    monkeypatch.setattr(pcs, "display", items.append)
    monkeypatch.setattr(kernel, "in_jupyter_kernel", lambda: True)
    return items


@pytest.fixture
def reg_api(reg_pipelines, shown):
    return SegmentedDiagnoseAPI(reg_pipelines[0])


def _fingerprint(data):
    return {key: hashlib.sha1(np.ascontiguousarray(value).tobytes()).hexdigest()
            for key, value in data.items() if isinstance(value, np.ndarray)}


# ------------------------------------------------------------------ construction

def test_construction_sets_the_empty_state(reg_pipelines, cls_pipelines):
    reg, cls = SegmentedDiagnoseAPI(reg_pipelines[0]), SegmentedDiagnoseAPI(cls_pipelines[0])
    assert reg.metric_list == ["MSE", "MAE", "R2"] and cls.metric_list == ["ACC", "AUC", "F1", "LogLoss", "Brier"]
    reg.metric_list.append("X")
    assert SegmentedDiagnoseAPI(reg_pipelines[1]).metric_list == ["MSE", "MAE", "R2"]
    assert reg.result_dict == {} and reg.segment_params is None and reg.match_id is None
    assert reg.result_table is None and reg.segment_accuracy_obj is None and not hasattr(reg, "metric_dict")


@pytest.mark.parametrize("task_type", ["", "multiclass", None])
def test_other_task_types_are_refused(reg_pipelines, task_type):
    pipeline = types.SimpleNamespace(estimator=None, get_data_dict=dict, get_feature_names=list,
                                     get_feature_types=list,
                                     dataset=types.SimpleNamespace(task_type=task_type, random_state=0))
    with pytest.raises(KelvraError, match="Non-supported task type."):
        SegmentedDiagnoseAPI(pipeline)


# ------------------------------------------------------------------ segments

@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_bucket_segments_cover_every_test_row_once(reg_api, method):
    reg_api._get_all_segments(method, 4)
    by_feature = {}
    for key, record in reg_api.result_dict.items():
        assert key == f"{record['feature']}-{record['group_id']}"
        assert np.all(np.diff(record["idx"]) > 0) and record["size"] == len(record["idx"])
        by_feature.setdefault(record["feature"], []).append(record)
    assert list(by_feature) == reg_api.feature_names
    for feature, records in by_feature.items():
        assert sorted(np.concatenate([r["idx"] for r in records]).tolist()) == list(range(N_TEST))
        assert [r["upper_bound"] for r in records] == [")"] * (len(records) - 1) + ["]"]
    assert all(len(r["group_range"]) == 1 for r in by_feature["grade"])
    assert reg_api.segment_params == {"segment_method": method, "segment_bins": 4, "random_state": 0}


def test_segments_are_recomputed_only_for_new_settings(reg_api):
    reg_api._get_all_segments("uniform", 5)
    held = reg_api.result_dict
    reg_api._get_all_segments("uniform", 5)
    assert reg_api.result_dict is held
    reg_api._get_all_segments("quantile", 5)
    assert reg_api.result_dict is not held
    reg_api._get_all_segments("other", 5)
    assert reg_api.result_dict == {} and reg_api.segment_params["segment_method"] == "other"


class ScriptedResidualModel:
    """Stands in for the residual model with scripted one-dimensional effects."""

    effects = {}

    def __init__(self, feature_names, feature_types, random_state):
        self.calls = []

    def fit(self, x, y):
        assert y.ndim == 1

    def parse_model(self):
        return self

    def global_interpret(self, X, y):
        assert y.shape == (len(X), 1)
        self.effects_ = {"1D": ScriptedResidualModel.effects}
        self.intercept_ = 0.25


def test_automatic_segments_from_scripted_effects(reg_api, monkeypatch):
    x_test = reg_api.data_dict["x"][reg_api.data_dict["test_idx"]]
    middle = float(np.median(x_test[:, 1]))
    ScriptedResidualModel.effects = {
        "X0": {"values": np.array([1.0, 2.0]), "splits": np.array([-np.inf, 0.5, np.inf])},
        "X1": {"values": np.array([3.0]), "splits": np.array([0.2, middle])},  # finite outer edges
        "X2": {"values": np.array([]), "splits": np.array([-np.inf])},  # no interval: no segment
    }
    monkeypatch.setattr(pcs, "XGB1Regressor", ScriptedResidualModel)
    segments = reg_api._calculate_all_segments(segment_method="auto", segment_bins=5)
    assert [k for k in segments if k.startswith("X")] == ["X0-0", "X0-1", "X1-0", "X3-0", "X4-0"]
    assert segments["X0-0"]["upper_bound"] == ")" and segments["X0-1"]["upper_bound"] == "]"
    assert segments["X0-0"]["size"] + segments["X0-1"]["size"] == N_TEST
    inside = np.flatnonzero((x_test[:, 1] >= 0.2) & (x_test[:, 1] <= middle))
    assert segments["X1-0"]["idx"].tolist() == inside.tolist()
    assert segments["X3-0"] == {**segments["X3-0"], "group_range": [-np.inf, np.inf], "upper_bound": "]",
                                "effect": 0.25, "size": N_TEST}
    assert segments["X1-0"]["effect"] == 3.0


def test_automatic_segments_with_the_real_residual_model(cls_pipelines):
    api = SegmentedDiagnoseAPI(cls_pipelines[0])
    segments = api._calculate_all_segments(segment_method="auto", segment_bins=5)
    for feature in api.feature_names:
        records = [r for r in segments.values() if r["feature"] == feature]
        assert records and records[-1]["upper_bound"] == "]"
        # The model's edges run from -inf to +inf: every test row is in one segment.
        assert sum(r["size"] for r in records) == N_TEST


# ------------------------------------------------------------------ ranked table

@pytest.mark.parametrize("bounds, upper_bound, text", [
    ((0.123456, 2.0), ")", "[0.1235, 2.0)"),
    ((-np.inf, np.inf), "]", "[-inf, inf]"),
    ((1, 5), ")", "[1, 5)"),
    ((np.int64(-3), 2.5), "]", "[-3, 2.5]"),
    ((1e16, 2e16), ")", "[1e+16, 2e+16)"),
    ((0.00004, 0.00006), ")", "[0.0, 0.0001)"),
    ((0.12344, 0.12341), "]", "[0.1234, 0.1234]"),
])
def test_segment_text(bounds, upper_bound, text):
    assert segment_text(list(bounds), upper_bound) == text


def test_a_category_stays_as_it_is():
    assert segment_text(["<b>"], ")") == "<b>" and segment_text([2.0], "]") == 2.0


def test_segment_table_ranks_worst_first_and_maps_ids(reg_api, shown):
    result = reg_api.segmented_diagnose(show="segment_table")
    table = result.data
    assert table is not reg_api.result_table and table.equals(reg_api.result_table)
    # The data carry weights: the message says which scores use them.
    assert result.msg_type == "info" and result.msg == (
        'The segment scores are unweighted; accuracy_table and frailzone inside a segment weigh the rows by the '
        'sample weights "w".')
    assert list(table.columns) == ["Segment ID", "Feature", "Segment", "Size", "MSE"]
    assert table["Segment ID"].tolist() == list(range(len(table))) and list(table.index) == list(range(len(table)))
    assert table["MSE"].is_monotonic_decreasing
    assert len(reg_api.match_id) == len(table)
    for segment_id, key in enumerate(reg_api.match_id):
        record = reg_api.result_dict[key]
        assert table.loc[segment_id, "Feature"] == record["feature"]
        assert table.loc[segment_id, "MSE"] == pytest.approx(reg_api.metric_dict[key])
    # Scores are unweighted means over the segment's test rows.
    key = reg_api.match_id[0]
    test_idx = reg_api.data_dict["test_idx"][reg_api.result_dict[key]["idx"]]
    errors = (reg_api.data_dict["y"][test_idx] - reg_api.data_dict["prediction"][test_idx]) ** 2
    assert table.loc[0, "MSE"] == pytest.approx(errors.mean(), rel=1e-12)


def test_a_table_cut_to_one_feature_is_that_features_part_of_the_whole_table(reg_api, shown):
    whole = reg_api.segmented_diagnose(show="segment_table").data
    for feature in ("X2", "grade"):
        cut = reg_api.segmented_diagnose(show="segment_table", segment_feature=feature).data
        expected = whole[whole["Feature"] == feature].drop(columns="Segment ID").reset_index(drop=True)
        pd.testing.assert_frame_equal(cut.drop(columns="Segment ID"), expected, check_exact=True)


def test_segment_table_display(reg_api, shown):
    table = reg_api.segmented_diagnose(show="segment_table", segment_feature="grade").data
    assert len(table) == 3 and shown[-1].data.index.tolist() == [0, 1, 2]
    full = reg_api.segmented_diagnose(show="segment_table").data
    styled = shown[-1]
    assert len(full) > 10 and styled.data.shape[0] == 10 and styled.data.index.tolist() == list(range(10))
    html = styled.to_html()
    assert "width: 9em" in html


def test_segment_table_escapes_user_text(reg_api, shown, monkeypatch):
    reg_api._get_all_segments("uniform", 5)
    reg_api.result_dict = {"<b>x</b>-0": {"feature": "<b>x</b>", "group_id": 0, "group_range": ["<i>c</i>"],
                                          "upper_bound": "]", "idx": np.arange(5), "size": 5}}
    reg_api._get_segment_table(None, "MSE")
    reg_api.segment_table()
    html = shown[-1].to_html()
    assert "&lt;b&gt;x&lt;/b&gt;" in html and "<i>c</i>" not in html


@pytest.mark.parametrize("sign, ascending", [(-1, False), (1, True)])
def test_ranking_follows_the_metric_sign(reg_api, monkeypatch, sign, ascending):
    def fake_metric(metric, average=True):
        return "FAKE", sign, lambda y, p: np.abs(y - p) if sign == -1 else float(np.mean(np.abs(y - p))), False, True

    monkeypatch.setattr(pcs, "get_scoring_metric", fake_metric)
    reg_api._get_all_segments("uniform", 5)
    reg_api._get_segment_table(None, "FAKE")
    scores = reg_api.result_table["FAKE"]
    assert (scores.is_monotonic_increasing if ascending else scores.is_monotonic_decreasing)


def test_classification_scores_read_probabilities_only_for_probability_metrics(cls_pipelines, shown):
    api = SegmentedDiagnoseAPI(cls_pipelines[0])
    data = api.data_dict
    for metric, source in (("AUC", "prediction_proba"), ("ACC", "prediction")):
        table = api.segmented_diagnose(show="segment_table", metric=metric).data
        key = api.match_id[0]
        rows = data["test_idx"][api.result_dict[key]["idx"]]
        _, _, func, _, _ = get_scoring_metric(metric, average=False)
        assert table.loc[0, metric] == pytest.approx(np.mean(func(data["y"][rows], data[source][rows])))
    unweighted = api.segmented_diagnose(show="segment_table")
    assert unweighted.data.columns[-1] == "ACC" and unweighted.msg is None  # no weights, nothing to say


# ------------------------------------------------------------------ dispatcher

# Every diagnosis of a segment opens its message by naming the segment.
SEGMENT_NOTE = re.compile(r'^Segment \d+: "[^"]+" .+? \(\d+ test rows; [^)]*, ranked by \w+\)\.( |$)')


def _after_note(message):
    """What a segment's diagnosis says after naming its segment (None: nothing more)."""
    assert message is not None and SEGMENT_NOTE.match(message), message
    return message[SEGMENT_NOTE.match(message).end():] or None


@pytest.mark.parametrize("kwargs, argument", [
    ({}, "show"),
    ({"show": "segment_tables"}, "show"),
    ({"show": "accuracy_table"}, "segment_id"),
    ({"show": "accuracy_table", "segment_id": True}, "segment_id"),
    ({"show": "accuracy_residual", "segment_id": 0, "show_feature": "nope"}, "show_feature"),
    ({"show": "frailzone", "segment_id": 0}, "slice_features"),
    ({"show": "frailzone", "segment_id": 0, "slice_features": ["X0", "nope"]}, "slice_features"),
    ({"show": "segment_table", "segment_method": "kmeans"}, "segment_method"),
    ({"show": "segment_table", "slice_method": "grid"}, "slice_method"),
    ({"show": "segment_table", "metric": "AUC"}, "metric"),
    ({"show": "segment_table", "psi_buckets": "equal"}, "psi_buckets"),
    ({"show": "segment_table", "use_test": 1}, "use_test"),
    ({"show": "segment_table", "figsize": [8, 6]}, "figsize"),
    ({"show": "segment_table", "segment_feature": "nope"}, "segment_feature"),
    # a weak-spot search takes one or two features (not an empty answer)
    ({"show": "frailzone", "segment_id": 0, "slice_features": ["X0", "X1", "X2"]},
     "slice_features should be a list of one or two feature names."),
])
def test_dispatcher_refusals_compute_nothing(reg_api, kwargs, argument):
    result = reg_api.segmented_diagnose(**kwargs)
    assert result.msg_type == "error" and argument in result.msg
    assert reg_api.result_dict == {} and reg_api.segment_params is None


def test_dispatcher_accepts_the_documented_values(reg_api, shown):
    for kwargs in ({"metric": "MAE"}, {"segment_method": "auto"}, {"segment_id": None}):
        assert reg_api.segmented_diagnose(show="segment_table", **kwargs).msg_type == "info"
    for show, kwargs in (("frailzone", {"slice_features": ["X0"], "threshold": 1, "min_samples": 0}),
                         ("distribution_shift", {"distance_metric": "KS", "psi_buckets": "quantile"})):
        assert reg_api.segmented_diagnose(show=show, segment_id=0, **kwargs).msg_type in ("info", "warning")
    # An option the key does not read is refused by name, with the key's own options.
    for kwargs in ({"slice_bins": 7}, {"segment_id": 0}, {"threshold": 1}):
        assert reg_api.segmented_diagnose(show="segment_table", **kwargs).msg.startswith(
            f"{next(iter(kwargs))} is not an option of segment_table. Its options are segment_feature, ")
    target = reg_api.pipeline.dataset.target_name
    for feature in (target + "_predict", target, "X2"):
        result = reg_api.segmented_diagnose(show="accuracy_residual", segment_id=0, show_feature=feature)
        assert _after_note(result.msg) is None and list(result.data.columns) == ["x", "Residual"]
    # Without show_feature, the residuals against the prediction (as for the whole model).
    default = reg_api.segmented_diagnose(show="accuracy_residual", segment_id=0)
    against = reg_api.segmented_diagnose(show="accuracy_residual", segment_id=0, show_feature=target + "_predict")
    pd.testing.assert_frame_equal(default.data, against.data)


def test_a_feature_without_segments_stops_every_key(reg_api, monkeypatch, shown):
    reg_api._get_all_segments("uniform", 5)
    reg_api.result_dict = {k: v for k, v in reg_api.result_dict.items() if v["feature"] != "X2"}
    for show, row in (("segment_table", {}), ("accuracy_table", {"segment_id": 0})):
        result = reg_api.segmented_diagnose(show=show, segment_feature="X2", **row)
        assert result.msg == "No binning for this feature"


# ------------------------------------------------------------------ one segment

def _segment_id(api, feature, predicate):
    for segment_id, key in enumerate(api.match_id):
        record = api.result_dict[key]
        if record["feature"] == feature and predicate(record):
            return segment_id
    raise AssertionError("no such segment")


def test_segment_rows_follow_the_range_over_all_rows(reg_api, shown):
    reg_api.segmented_diagnose(show="segment_table")
    x = reg_api.data_dict["x"]
    for feature in ("X1", "grade"):
        column = x[:, reg_api.feature_names.index(feature)]
        for segment_id, key in enumerate(reg_api.match_id):
            record = reg_api.result_dict[key]
            if record["feature"] != feature:
                continue
            rows = reg_api._get_segment_data_idx(segment_id)
            r = record["group_range"]
            if len(r) == 1:
                expected = column == r[0]
            elif record["upper_bound"] == "]":
                expected = (column >= r[0]) & (column <= r[1])
            else:
                expected = (column >= r[0]) & (column < r[1])
            assert rows.tolist() == np.flatnonzero(expected).tolist()
    # An upper edge belongs to the next segment; the last one is closed.
    reg_api.result_dict["X1-0"]["group_range"] = [0.0, float(column_value := x[3, 1])]
    open_id = _segment_id(reg_api, "X1", lambda rec: rec is reg_api.result_dict["X1-0"])
    assert 3 not in reg_api._get_segment_data_idx(open_id)
    reg_api.result_dict["X1-0"]["upper_bound"] = "]"
    assert 3 in reg_api._get_segment_data_idx(open_id) and column_value > 0


def test_missing_values_are_in_no_segment(reg_api, shown):
    reg_api.segmented_diagnose(show="segment_table")
    segment_id = _segment_id(reg_api, "X0", lambda rec: True)
    reg_api.result_dict[reg_api.match_id[segment_id]]["group_range"] = [-np.inf, np.inf]
    x = reg_api.data_dict["x"].copy()
    x[7, 0] = np.nan
    reg_api.data_dict = dict(reg_api.data_dict, x=x)
    assert 7 not in reg_api._get_segment_data_idx(segment_id)
    assert len(reg_api._get_segment_data_idx(segment_id)) == x.shape[0] - 1


@pytest.mark.parametrize("segment_id", [-1, 10_000, 2.0])
def test_segment_ids_outside_the_table_are_refused(reg_api, shown, segment_id):
    reg_api.segmented_diagnose(show="segment_table")
    with pytest.raises(KelvraError, match="segment_id should be a Segment ID"):
        reg_api._get_segment_data_idx(segment_id)


def test_views_before_any_table(reg_api):
    message = "Please run get_all_segment and get_segment_table first to decide segment id"
    with pytest.raises(KelvraError, match=message):
        reg_api.accuracy_table(0)
    reg_api._get_all_segments("uniform", 5)  # segments, but no table yet
    with pytest.raises(KelvraError, match=message):
        reg_api.accuracy_table(0)


def test_accuracy_inside_a_segment(reg_api, shown):
    before = _fingerprint(reg_api.data_dict)
    result = reg_api.segmented_diagnose(show="accuracy_table", segment_id=0)
    table = result.data
    assert list(table.index) == ["Train", "Test", "Gap"] and (table.dtypes == float).all()
    rows = reg_api._get_segment_data_idx(0)
    data = reg_api.data_dict
    reference = Accuracy(reg_api.estimator, random_state=0)
    reference.fit(data["x"], data["y"], prediction=data["prediction"], sample_weight=data["sample_weight"],
                  train_idx=np.intersect1d(data["train_idx"], rows), test_idx=np.intersect1d(data["test_idx"], rows))
    np.testing.assert_allclose(table.to_numpy(), reference.get_scoring(), rtol=1e-12)
    first = reg_api.segment_accuracy_obj
    residual = reg_api.segmented_diagnose(show="accuracy_residual", segment_id=0, show_feature="X1",
                                          use_test=False)
    assert reg_api.segment_accuracy_obj is not first
    assert len(residual.data) == len(np.intersect1d(data["train_idx"], rows))
    test_side = reg_api.segmented_diagnose(show="accuracy_residual", segment_id=0, show_feature="X1")
    assert len(test_side.data) == len(np.intersect1d(data["test_idx"], rows))
    assert _fingerprint(reg_api.data_dict) == before


def test_a_segment_of_test_rows_only_cannot_be_diagnosed(reg_api, shown):
    reg_api.segmented_diagnose(show="segment_table", segment_feature="X4")
    # The largest X4 values occur in test rows only: the top bucket.
    top = _segment_id(reg_api, "X4", lambda rec: rec["upper_bound"] == "]")
    before = _fingerprint(reg_api.data_dict)
    for show, extra in (("accuracy_table", {}), ("frailzone", {"slice_features": ["X0"]})):
        result = reg_api.segmented_diagnose(show=show, segment_id=top, segment_feature="X4", **extra)
        assert _after_note(result.msg) == "This segment is not supported to diagnose."
    assert reg_api.segment_accuracy_obj is None
    assert _fingerprint(reg_api.data_dict) == before


def test_weak_regions_inside_a_segment(reg_api, shown):
    before = _fingerprint(reg_api.data_dict)
    table = reg_api.segmented_diagnose(show="segment_table", segment_feature="grade").data
    result = reg_api.segmented_diagnose(show="frailzone", segment_id=0, segment_feature="grade",
                                        slice_features=["X0"], threshold=0.5, min_samples=2, slice_bins=4)
    if _after_note(result.msg) is not None:
        assert _after_note(result.msg) == "No weak regions detected."
    else:
        rows = reg_api._get_segment_data_idx(0)
        assert result.data["#Test"].max() <= len(np.intersect1d(reg_api.data_dict["test_idx"], rows))
        assert result.figure is not None
    assert table.loc[0, "Feature"] == "grade"
    assert _fingerprint(reg_api.data_dict) == before


def test_distribution_shift_tables(reg_api, shown):
    reg_api.segmented_diagnose(show="segment_table")
    distances = reg_api.segmented_diagnose(show="distribution_shift", segment_id=0).data
    assert list(distances.columns) == ["Features", "PSI"] and distances["PSI"].dtype == float
    assert sorted(distances["Features"]) == sorted(reg_api.feature_names)
    assert (distances["PSI"] == distances["PSI"].round(4)).all()
    shares = reg_api.segmented_diagnose(show="distribution_shift", segment_id=0, show_feature="X1",
                                        distance_metric="WD1").data
    # Each view returns the figure it drew, at the size asked, so that it can be saved.
    for feature in (None, "X1"):
        result = reg_api.segmented_diagnose(show="distribution_shift", segment_id=0, show_feature=feature,
                                            figsize=(7, 3))
        assert tuple(result.figure.get_size_inches()) == (7, 3) and result.figure.axes[0].has_data()
    assert shares.columns[0] == "X1" and shares.columns[-1] == "Group" and len(shares.columns) == 3
    assert shares["Group"].tolist() == sorted(shares["Group"].tolist()) and set(shares["Group"]) == {0.0, 1.0}
    assert list(shares.index) == list(range(len(shares)))


def test_distribution_shift_with_one_distribution(reg_api, shown, monkeypatch):
    reg_api.segmented_diagnose(show="segment_table")
    record = types.SimpleNamespace(value={"x": [np.array([0.5, 1.5])], "y": [np.array([0.3, 0.7])],
                                          "y_label": "Share"})
    monkeypatch.setattr(pcs, "twosample_split", lambda *args, **kwargs: record)
    table = reg_api.distribution_shift(segment_id=0, show_feature="X1", distance_metric="PSI",
                                       psi_buckets="uniform", figsize=(8, 6)).data
    assert table.to_dict("list") == {"X1": [0.5, 1.5], "Share": [0.3, 0.7]}


def test_distribution_shift_samples_and_a_segment_of_every_row(reg_api, shown, monkeypatch):
    reg_api.segmented_diagnose(show="segment_table", segment_method="auto")
    seen = {}
    real = pcs.twosample_split

    def spy(x, inside, **kwargs):
        seen.update(kwargs, x=x, inside=inside)
        return real(x, inside, **kwargs)

    monkeypatch.setattr(pcs, "twosample_split", spy)
    reg_api.distribution_shift(segment_id=0, show_feature=None, distance_metric="KS", psi_buckets="quantile",
                               figsize=(8, 6))
    # The segment's rows against every other row.
    assert len(seen["inside"]) == len(seen["x"]) == reg_api.data_dict["x"].shape[0]
    np.testing.assert_array_equal(np.flatnonzero(seen["inside"]), reg_api._get_segment_data_idx(0))
    assert seen["psi_buckets"] == "quantile" and seen["plot_title"] == "Data distance(In segment vs. out of segment)"
    # A segment holding every row leaves nothing to compare with: the two-sample test says so.
    key = reg_api.match_id[0]
    reg_api.result_dict[key]["group_range"] = [-np.inf, np.inf]
    reg_api.result_dict[key]["upper_bound"] = "]"
    with pytest.raises(KelvraError, match="^Segment 0 holds every row: no row out of it is left to compare it with.$"):
        reg_api.distribution_shift(segment_id=0, show_feature=None, distance_metric="PSI", psi_buckets="uniform",
                                   figsize=(8, 6))


def test_experiment_segments_a_model(friedman_frame, shown):
    import kelvra
    from sklearn.linear_model import LinearRegression

    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    exp.model_train(model=LinearRegression(), name="lr")
    table = exp.segmented_diagnose(model="lr", show="segment_table").data
    assert table.columns[-1] == "MSE" and len(table) == 25
    assert _after_note(exp.segmented_diagnose(model="lr", show="accuracy_table", segment_id=0).msg) is None
    assert "Unsupported value of model" in exp.segmented_diagnose(model="nope", show="segment_table").msg


def test_features_dropped_by_a_selection_after_training_stay_usable(shown):
    import kelvra
    from sklearn.datasets import load_diabetes

    exp = kelvra.Experiment()
    exp.data_loader(data=load_diabetes(as_frame=True).frame)
    exp.data_prepare(target="target", task_type="regression", test_ratio=0.3, random_state=0, silent=True)
    exp.model_train(model="glm")
    exp.feature_select(method="cor", threshold=0.3)
    assert "age" not in exp.dataset.feature_names  # the model still reads it
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="age")
    assert table.msg is None and set(table.data["Feature"]) == {"age"}
    for options in ({"show": "accuracy_residual", "show_feature": "age"},
                    {"show": "frailzone", "slice_features": ["age", "sex"], "min_samples": 5}):
        assert _after_note(exp.segmented_diagnose(model="glm", segment_id=0, **options).msg) in (
            None, "No weak regions detected.")


@pytest.mark.parametrize("method, metric", [("uniform", "MSE"), ("quantile", "R2"), ("auto", "MAE")])
def test_held_segment_labels_score_as_the_records(reg_api, method, metric):
    reg_api._get_all_segments(method, 4)
    reg_api._get_all_segments_metric(metric=metric)
    held = dict(reg_api.metric_dict)
    assert reg_api.result_dict.layers  # the labels were kept beside the records
    reg_api.result_dict = dict(reg_api.result_dict)  # records alone: labels rebuilt from the row sets
    reg_api._get_all_segments_metric(metric=metric)
    assert list(held) == list(reg_api.metric_dict)
    np.testing.assert_allclose(list(held.values()), list(reg_api.metric_dict.values()), rtol=1e-12,
                               equal_nan=True)


def test_a_categorical_segment_is_named_by_its_category(friedman_frame, shown):
    import kelvra
    from sklearn.linear_model import LinearRegression

    frame = friedman_frame.assign(colour=np.where(friedman_frame["X0"] > 0.5, "<b>red</b>", "green"))
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    exp.model_train(model=LinearRegression(), name="lr")
    table = exp.segmented_diagnose(model="lr", show="segment_table", segment_feature="colour").data
    assert sorted(table["Segment"]) == ["<b>red</b>", "green"]
    # The numerical features keep their ranges.
    ranges = exp.segmented_diagnose(model="lr", show="segment_table", segment_feature="X1").data["Segment"]
    assert all(text.startswith("[") for text in ranges)


def test_weak_regions_of_a_segment_count_the_rows_inside_their_bounds(reg_api, shown, rows_in_printed_range):
    # Searched on the training rows with threshold 0: every bin is weak, so the merged region reaches
    # the segment's training maximum, which the test rows of the segment do not hold.
    reg_api.segmented_diagnose(show="segment_table", segment_feature="grade")
    result = reg_api.segmented_diagnose(show="frailzone", segment_id=0, segment_feature="grade",
                                        slice_features=["X0"], threshold=0.0, min_samples=2, slice_bins=4,
                                        metric="MSE", use_test=False)
    assert result.msg_type == "info" and result.msg.startswith("Segment 0:"), result.msg
    data = reg_api._segment_data(0)
    x, y, pred, w = (np.asarray(data[key]) for key in ("x", "y", "prediction", "sample_weight"))
    column = reg_api.feature_names.index("X0")
    searched_top = x[data["train_idx"], column].max()
    assert searched_top != x[data["test_idx"], column].max()
    for _, region in result.data.iterrows():
        for part in ("train", "test"):
            rows = data[part + "_idx"]
            inside = rows[rows_in_printed_range(x[rows, column], region["X0"])]
            assert region["#Train" if part == "train" else "#Test"] == len(inside)
            mse = np.average((y[inside] - pred[inside]) ** 2, weights=w[inside])
            np.testing.assert_allclose(region[part + "_MSE"], mse, rtol=1e-9)


def test_a_segment_id_reads_the_table_last_shown_for_its_feature(reg_api):
    shown_table = reg_api.segmented_diagnose(show="segment_table", segment_feature="X0", segment_method="quantile",
                                             segment_bins=4, rank_metric="MAE", original_scale=True).data
    implicit = reg_api.segmented_diagnose(show="accuracy_table", segment_feature="X0", segment_id=1)
    explicit = reg_api.segmented_diagnose(show="accuracy_table", segment_feature="X0", segment_id=1,
                                          segment_method="quantile", segment_bins=4, rank_metric="MAE")
    # The ID names the row shown: same rows diagnosed, and the message names that row's bounds (in the
    # data's units) and its table.
    pd.testing.assert_frame_equal(implicit.data, explicit.data)
    row = shown_table.loc[1]
    assert implicit.msg == (f'Segment 1: "X0" {row["Segment"]} ({row["Size"]} test rows; quantile segments, '
                            "4 bins of \"X0\", ranked by MAE).")
    # A call with options of its own reads the table they make; other features keep their defaults.
    own = reg_api.segmented_diagnose(show="accuracy_table", segment_feature="X0", segment_id=1,
                                     segment_method="uniform")
    assert "uniform segments, 5 bins of \"X0\", ranked by MSE" in own.msg
    other = reg_api.segmented_diagnose(show="accuracy_table", segment_feature="X1", segment_id=1)
    assert "uniform segments, 5 bins of \"X1\", ranked by MSE" in other.msg
    # Showing another table for the feature moves the reference along.
    reg_api.segmented_diagnose(show="segment_table", segment_feature="X0", segment_method="uniform", segment_bins=3)
    assert "uniform segments, 3 bins of \"X0\", ranked by MSE" in reg_api.segmented_diagnose(
        show="accuracy_table", segment_feature="X0", segment_id=0).msg


def test_a_view_ranked_its_own_way_leaves_the_shown_ranking_to_the_next_view(reg_api, shown):
    # Both rankings are the same segments of one feature: only the metric tells them apart.
    by_mae = reg_api.segmented_diagnose(show="segment_table", segment_feature="X0", rank_metric="R2").data
    by_mse = reg_api.segmented_diagnose(show="segment_table", segment_feature="X0").data
    k = int(np.flatnonzero(by_mse["Segment"].to_numpy() != by_mae["Segment"].to_numpy())[0])
    own = reg_api.segmented_diagnose(show="accuracy_table", segment_feature="X0", segment_id=k, rank_metric="R2")
    again = reg_api.segmented_diagnose(show="accuracy_table", segment_feature="X0", segment_id=k)
    assert own.msg.startswith(f'Segment {k}: "X0" {by_mae.loc[k, "Segment"]} ')
    assert again.msg.startswith(f'Segment {k}: "X0" {by_mse.loc[k, "Segment"]} ')


def test_a_bare_segment_id_reads_the_table_last_shown_whatever_its_feature(reg_api):
    shown_table = reg_api.segmented_diagnose(show="segment_table", segment_feature="X0", segment_method="quantile",
                                             segment_bins=4, original_scale=True).data
    bare = reg_api.segmented_diagnose(show="accuracy_table", segment_id=2)
    explicit = reg_api.segmented_diagnose(show="accuracy_table", segment_feature="X0", segment_id=2,
                                          segment_method="quantile", segment_bins=4)
    pd.testing.assert_frame_equal(bare.data, explicit.data)
    row = shown_table.loc[2]
    assert bare.msg == (f'Segment 2: "X0" {row["Segment"]} ({row["Size"]} test rows; quantile segments, '
                        '4 bins of "X0", ranked by MSE).')
    # Options of its own still make their own table, of all features.
    assert "uniform segments, 3 bins of all features" in reg_api.segmented_diagnose(
        show="accuracy_table", segment_id=0, segment_bins=3).msg
    # The table of all features shown next is the one a bare ID reads from then on.
    reg_api.segmented_diagnose(show="segment_table", segment_bins=3)
    assert "uniform segments, 3 bins of all features" in reg_api.segmented_diagnose(
        show="accuracy_table", segment_id=0).msg


# --------------------------------------------------------------------------- row bookkeeping by counting

@settings(max_examples=80, deadline=None)
@given(ids=st.lists(st.integers(0, 70_000), max_size=300), n_rows=st.integers(0, 400), seed=st.integers(0, 2**31))
def test_row_bookkeeping_by_counting_equals_the_sorting_way(ids, n_rows, seed):
    """Labels, their rows and the rows two position lists share, counted: what np.unique,
    a stable argsort and np.intersect1d give."""
    ids = np.asarray(ids, dtype=np.int64)
    distinct, labels = pcs._dense_labels(ids)
    ref_distinct, ref_labels = np.unique(ids, return_inverse=True)
    np.testing.assert_array_equal(distinct, ref_distinct)
    np.testing.assert_array_equal(labels, ref_labels.ravel())
    order = np.argsort(labels, kind="stable")
    groups = pcs._rows_by_label(labels, len(distinct))[:len(distinct)]  # the service zips them with the ids
    assert [list(g) for g in groups] == [list(order[labels[order] == k]) for k in range(len(distinct))]
    gen = np.random.default_rng(seed)
    positions = gen.permutation(n_rows)[: n_rows // 2]  # unordered, as a random split holds them
    rows = np.sort(gen.choice(n_rows, size=n_rows // 3, replace=False)) if n_rows else np.zeros(0, np.int64)
    common = pcs._sorted_common(positions, rows, n_rows)
    np.testing.assert_array_equal(common, np.intersect1d(positions, rows))
    assert common.dtype == np.int64


@settings(max_examples=150, deadline=None)
@given(values=st.lists(st.one_of(st.integers(-3, 3).map(float), st.floats(-5, 5), st.just(np.nan),
                                 st.just(np.inf), st.just(-np.inf)), max_size=60),
       extra_cuts=st.lists(st.one_of(st.floats(-6, 6), st.just(np.inf), st.just(-np.inf)), max_size=4),
       picks=st.lists(st.integers(0, 59), max_size=4))
def test_rows_beside_cuts_give_each_bound_the_neighbours_of_the_sorted_column(values, extra_cuts, picks):
    """Searched in place of the whole stable-sorted column, the engine's rows give every cut, open or
    closed, the same nearest values on either side and the same rows holding them."""
    from kelvra._core import segments
    from kelvra.utils.number_format import sides_of_cut

    column = np.asarray(values, dtype=float)
    cuts = sorted(set([column[p] for p in picks if p < len(column) and not np.isnan(column[p])] + extra_cuts))
    rows = segments.rows_beside_cuts(column, np.asarray(cuts, dtype=float))
    order = np.argsort(column, kind="stable")
    assert len(set(rows.tolist())) == len(rows) and list(rows) == sorted(rows, key=lambda r: list(order).index(r))
    for cut in cuts:
        for closed in (False, True):
            whole = [None if p is None else order[p] for p in sides_of_cut(column[order], cut, closed)]
            held = [None if p is None else rows[p] for p in sides_of_cut(column[rows], cut, closed)]
            assert held == whole


def _undefined_scores_session(task_type, weights):
    import kelvra

    gen = np.random.default_rng(5)
    n = 400
    frame = pd.DataFrame({"x": gen.normal(size=n),
                          "t": pd.Series(gen.choice(["u", "v", "pure"], n, p=[0.45, 0.45, 0.1]), dtype="str")})
    noisy = frame.x + gen.normal(size=n)
    if task_type == "classification":
        frame["y"] = np.where((frame.t == "pure") | (noisy > 0), "yes", "no")
    else:
        frame["y"] = noisy
    frame["w"] = gen.choice([0.0, 1e-3], n) if weights else 1.0
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", sample_weight="w", task_type=task_type, silent=True)
    exp.model_train(model=["glm"])
    return frame, exp


@pytest.mark.parametrize("weights", [False, True])
def test_a_segments_accuracy_table_says_why_a_score_is_undefined(shown, weights):
    frame, exp = _undefined_scores_session("classification", weights)
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="t").data
    pure = int(table.loc[table["Segment"] == "pure", "Segment ID"].iloc[0])
    result = exp.segmented_diagnose(model="glm", show="accuracy_table", segment_id=pure)
    # Every row of the level holds "yes": one class on both parts, whatever the rows weigh.
    assert (frame.loc[frame.t == "pure", "y"] == "yes").all()
    assert result.data.columns[result.data.isna().any()].tolist() == ["AUC"]
    assert _after_note(result.msg) == (
        "AUC is undefined (NaN) on the train part: it holds one class. "
        "AUC is undefined (NaN) on the test part: it holds one class. The Gap is undefined where a part is.")
    # A part of one row of positive weight: R2 has no value there, and the note says so.
    frame, exp = _undefined_scores_session("regression", weights)
    exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="x", segment_method="quantile",
                           segment_bins=200)
    api = exp._services[("segmented", "glm")][1]
    weight = np.asarray(frame["w"])
    for segment_id in range(len(api.match_id)):
        rows = api._get_segment_data_idx(segment_id)
        test = np.intersect1d(exp.dataset.test_idx, rows)
        test = test[weight[test] > 0]
        if len(test) == 1 and (weight[np.intersect1d(exp.dataset.train_idx, rows)] > 0).sum() > 1:
            break
    else:
        pytest.fail("no segment of one weighed test row")
    result = exp.segmented_diagnose(model="glm", show="accuracy_table", segment_id=segment_id)
    assert result.data.columns[result.data.isna().any()].tolist() == ["R2"]
    assert result.msg.endswith(" ranked by MSE). R2 is undefined (NaN) on the test part: it is one row. "
                               "The Gap is undefined where a part is."), result.msg


def test_the_segment_table_says_why_a_segment_has_no_score(shown):
    frame, exp = _undefined_scores_session("classification", False)
    result = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="t", metric="AUC")
    table = result.data
    test = frame.iloc[exp.dataset.test_idx]
    assert test.groupby("t")["y"].nunique().to_dict() == {"pure": 1, "u": 2, "v": 2}
    pure = int(table.loc[table["Segment"] == "pure", "Segment ID"].iloc[0])
    assert np.isnan(table.loc[pure, "AUC"]) and table["AUC"].isna().sum() == 1
    assert result.msg.endswith(f"AUC is undefined (NaN) at Segment ID {pure}: the test rows there hold one class.")
    frame, exp = _undefined_scores_session("regression", False)
    result = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="x", metric="R2",
                                    segment_method="quantile", segment_bins=50)
    table = result.data
    single = table.loc[table["Size"] == 1, "Segment ID"].tolist()
    assert single and table.loc[table["R2"].isna(), "Segment ID"].tolist() == single
    one = len(single) == 1
    ids = (f"Segment ID{'' if one else 's'} " + ", ".join(str(i) for i in single) if len(single) <= 10
           else f"{len(single)} of the {len(table)} Segment IDs")
    assert result.msg.endswith(f"R2 is undefined (NaN) at {ids}: "
                               f"{'the segment holds' if one else 'each segment holds'} one test row."), result.msg


def test_automatic_segments_of_one_test_row_are_refused_in_words(shown):
    import kelvra

    gen = np.random.default_rng(2)
    frame = pd.DataFrame({"x": gen.normal(size=40), "t": pd.Series(gen.choice(["a", "b"], 40), dtype="str")})
    frame["y"] = frame.x + gen.normal(size=40)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True, train_idx=np.arange(39),
                     test_idx=np.array([39]))
    exp.model_train(model=["glm"])
    result = exp.segmented_diagnose(model="glm", show="segment_table", segment_method="auto")
    assert result.data is None and result.msg == (
        "The automatic segments are the steps of a boosted model fitted to the test rows' absolute residuals, "
        'which needs at least 2 test rows, and there is 1: use segment_method "uniform" or "quantile".')
    # The buckets of the one row still serve.
    assert exp.segmented_diagnose(model="glm", show="segment_table", segment_method="uniform").data["Size"].tolist() \
        == [1, 1]


def test_a_segment_table_asked_by_two_metrics_is_refused(reg_api):
    # It was scored and ranked by rank_metric, the metric asked for dropped without a word.
    res = reg_api.segmented_diagnose(show="segment_table", segment_feature="X0", metric="MAE", rank_metric="R2")
    assert res.data is None
    assert res.msg == ('The segment table is scored and ranked by one metric: metric "MAE" and rank_metric "R2" '
                       'differ (rank_metric is for a view of one segment).')
    same = reg_api.segmented_diagnose(show="segment_table", segment_feature="X0", metric="MAE", rank_metric="MAE")
    assert "MAE" in same.data.columns
