"""FairnessAPI over real prepared datasets: construction, dispatcher, groups, metric views, data comparison."""

import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from kelvra.data.base import DataSet
from kelvra.diagnoser.fairness import equal_count_segments
from kelvra.exceptions import KelvraError
from kelvra.utils import TestResult
from kelvra.workflow.equity_service import _importance
from kelvra.workflow.equity_service.equity_contrast_service import FairnessCompareAPI
from kelvra.workflow.equity_service.equity_service import FairnessAPI
from kelvra.workflow.pipeline import ModelPipeline


def prepared(frame, target, task, drop=(), random_state=0):
    dataset = DataSet(data=frame.drop(columns=list(drop)))
    dataset.data_prepare(target_name=target, task_type=task, test_ratio=0.3, random_state=random_state)
    return dataset


def fitted_pipeline(dataset, estimator):
    estimator.fit(dataset.get_x(dataset.train_idx), dataset.get_y(dataset.train_idx))
    return ModelPipeline(dataset=dataset, estimator=estimator)


class StubImportance:
    """Stands in for both importance sources; records which one was asked."""

    calls = []

    def __init__(self, estimator=None, feature_names=None, n_repeats=None, pipeline=None):
        self.names = feature_names if pipeline is None else pipeline.get_feature_names()
        StubImportance.calls.append("pfi" if pipeline is None else "interpret")
        self.unp = self

    def fit(self, x, y):
        return self

    def _value(self):
        return types.SimpleNamespace(value={"feature_names": self.names,
                                            "importance": list(np.arange(len(self.names), 0, -1.0))})

    pfi = get_fi = _value


@pytest.fixture(autouse=True)
def stub_importance(monkeypatch):
    StubImportance.calls = []
    monkeypatch.setitem(sys.modules, "kelvra.explainer", types.SimpleNamespace(PFI=StubImportance))
    monkeypatch.setitem(sys.modules, "kelvra.workflow.insight_service",
                        types.SimpleNamespace(InterpretAPI=StubImportance))
    return StubImportance


@pytest.fixture(scope="module")
def credit_dataset(fairness_credit_frame):
    return prepared(fairness_credit_frame, "credit", "classification", drop=["amount"])


@pytest.fixture
def credit_api(credit_dataset):
    pipeline = fitted_pipeline(credit_dataset, LogisticRegression(max_iter=500))
    return FairnessAPI(pipeline, original_scale=True)


@pytest.fixture
def amount_api(fairness_credit_frame):
    dataset = prepared(fairness_credit_frame, "amount", "regression", drop=["credit"])
    return FairnessAPI(fitted_pipeline(dataset, LinearRegression()), original_scale=True)


def sex_pair():
    return {"group_category": ["sex"], "reference_group": ["Male"], "protected_group": ["Female"]}


# --------------------------------------------------------------------------- construction


def test_original_scale_table_holds_the_test_rows_in_order(credit_dataset):
    """The original-scale rows are the test rows, in the test order, joined to their own predictions."""
    pipeline = fitted_pipeline(credit_dataset, LogisticRegression(max_iter=500))
    api = FairnessAPI(pipeline, original_scale=True)
    df = api.get_df()
    test_idx = credit_dataset.test_idx
    assert not np.array_equal(np.sort(test_idx), test_idx)  # a shuffled split shows misalignment
    assert list(df.columns) == [*credit_dataset.columns, "Prediction"]
    raw = credit_dataset.data.iloc[test_idx].reset_index(drop=True)
    pd.testing.assert_series_equal(df["age"], raw["age"])
    pd.testing.assert_series_equal(df["sex"], raw["sex"])
    x, y, _ = pipeline.get_removed_data()
    np.testing.assert_allclose(df["Prediction"], pipeline.estimator.predict_proba(x)[:, 1])
    # The text target ("good"/"bad") is held as the model's 0/1 labels.
    np.testing.assert_array_equal(df["credit"], y)
    assert api.favorable_class is None and api.favorable_threshold is None and api.binning_dict == {}
    assert api.binning_result is None and api.init_result is None and not api.get_reference()


def test_model_scale_table_has_features_target_and_prediction(credit_dataset):
    api = FairnessAPI(fitted_pipeline(credit_dataset, LogisticRegression(max_iter=500)))
    assert list(api.get_df().columns) == [*credit_dataset.feature_names, "credit", "Prediction"]


@pytest.mark.parametrize("estimator, source", [(LogisticRegression(max_iter=500), "pfi"), ("glm", "interpret")])
def test_importance_comes_from_the_model_kind(credit_dataset, stub_importance, estimator, source):
    if estimator == "glm":
        from kelvra.models import GLMClassifier

        estimator = GLMClassifier(feature_names=credit_dataset.feature_names,
                                  feature_types=credit_dataset.feature_types)
    api = FairnessAPI(fitted_pipeline(credit_dataset, estimator))
    assert stub_importance.calls == []  # ranked when first read, not when the service is built
    api.model_fairness(show="metrics", **sex_pair())
    assert stub_importance.calls == []
    assert list(api.vi.columns) == ["Feature Name", "Importance"]
    assert list(api.vi["Feature Name"]) == credit_dataset.feature_names
    api.model_fairness(show="data_comparing", **sex_pair())
    assert stub_importance.calls == [source]  # once, however often it is read


@pytest.mark.parametrize("task, target, drop, estimator", [
    ("classification", "credit", ["amount"], LogisticRegression(max_iter=500)),
    ("regression", "amount", ["credit"], LinearRegression())])
def test_held_predictions_spare_the_model_and_give_its_own_table(fairness_credit_frame, task, target, drop,
                                                                  estimator, monkeypatch):
    pipeline = fitted_pipeline(prepared(fairness_credit_frame, target, task, drop=drop), estimator)
    cold = FairnessAPI(pipeline, original_scale=True)  # nothing held yet: the model predicts the test rows
    pipeline.get_predictions()
    calls = []
    method = "predict" if task == "regression" else "predict_proba"
    own = getattr(type(estimator), method)
    monkeypatch.setattr(type(estimator), method, lambda self, x: calls.append(len(x)) or own(self, x))
    warm = FairnessAPI(pipeline, original_scale=True)
    assert calls == []
    pd.testing.assert_frame_equal(warm.get_df(), cold.get_df())
    x, _, _ = pipeline.get_removed_data()
    expected = own(estimator, x) if task == "regression" else own(estimator, x)[:, 1]
    np.testing.assert_array_equal(warm.get_df()["Prediction"].to_numpy(), expected)


def test_failed_importance_keeps_the_service_and_is_reported_by_data_comparison(credit_dataset, monkeypatch):
    def broken(pipeline):
        print("noise that must not show")
        raise ValueError("depth above 2")

    monkeypatch.setattr(_importance, "_importance_value", broken)
    api = FairnessAPI(fitted_pipeline(credit_dataset, LogisticRegression(max_iter=500)))
    assert api.vi is None
    result = api.model_fairness(show="data_comparing", **sex_pair())
    assert result.msg == "Feature importance is not available: ValueError: depth above 2"
    assert not api.get_reference()  # refused before any pair was applied


# --------------------------------------------------------------------------- dispatcher


@pytest.mark.parametrize("kwargs, message", [
    ({}, None),
    ({"show": "metrics", "metric": "NPV"}, None),
    ({"show": "metrics", "metric": None},
     'metric should name a fairness metric. The choices are "AIR", "SMD", "Precision", "Recall".'),
    ({"show": "metrics", "performance_metric": "R2"}, None),
    ({"show": "metrics", "original_scale": "yes"}, None),
    ({"show": "metrics", "figsize": [6, 4]}, None),
    ({"show": "segmented", "segment_feature": None}, None),
    ({"show": "segmented", "segment_feature": "w_c"}, None),
    ({"show": "thresholding", "thresholding_bins": 1}, "thresholding_bins should be an integer from 2 to 1000."),
    ({"show": "binning", "binning_dict": [("age", (2, 3))]}, None),
    ({"show": "data_comparing", "distance_metric": "psi"}, None),
    ({"show": "metrics", "group_category": ["gender"]}, None),
    # a classifier's threshold cuts a probability: NaN, infinity or a value outside [0, 1] cut nothing
    ({"show": "metrics", "favorable_threshold": float("nan")}, "favorable_threshold should be a finite number."),
    ({"show": "segmented", "segment_feature": "age", "favorable_threshold": float("inf")},
     "favorable_threshold should be a finite number."),
    ({"show": "metrics", "favorable_threshold": 1.5},
     "favorable_threshold should be from 0 to 1 for a classifier: it cuts the predicted probability (got 1.5)."),
    ({"show": "metrics", "favorable_threshold": -1.0}, None),
])
def test_dispatcher_refuses_bad_arguments_before_any_view(credit_api, kwargs, message):
    result = credit_api.model_fairness(**{**sex_pair(), **kwargs})
    assert result.msg is not None
    if message is not None:
        assert result.msg.startswith(message)
    assert not credit_api.get_reference()
    assert not any(hasattr(credit_api, name) for name in ("metrics_params", "cutoff_params", "binning_params"))


def test_thresholding_is_refused_for_a_regressor_but_binning_runs(amount_api):
    amount_api.add_reference("sex", "Male")
    amount_api.add_protected("sex", "Female")
    assert amount_api.model_fairness(show="thresholding", metric="SMD").msg == \
        "Thresholding is a classification study: a regression's prediction is no probability to cut."
    amount_api.set_feature_bin("age", "uniform", (2, 2))
    result = amount_api.model_fairness(show="binning", metric="SMD", binning_dict=amount_api.binning_dict)
    assert result.msg is None and list(result.data.columns) == ["ID", "Configuration", "sex | SMD(%)", "MSE"]
    # A classifier's metric (the default "AIR" included) is refused naming it and the regression's own.
    for show, metric, extra in [("metrics", None, {}), ("segmented", "Precision", {"segment_feature": "age"}),
                                ("binning", "Recall", {"binning_dict": amount_api.binning_dict})]:
        options = {} if metric is None else {"metric": metric}
        assert amount_api.model_fairness(show=show, **options, **extra).msg == (
            f'"{metric or "AIR"}" is a classification metric: a regression predicts no class; it takes "SMD".')


def test_dispatcher_forwards_each_key_with_its_names(credit_api, monkeypatch):
    seen = {}
    for view in ("metrics", "segmented", "thresholding", "binning"):
        monkeypatch.setattr(credit_api, view, lambda *a, _v=view, **k: seen.setdefault(_v, (a, k)) and TestResult())
    credit_api.model_fairness(show="metrics")
    assert seen["metrics"] == ((None, None, None), {"metric": "AIR", "favorable_class": None,
                                                    "favorable_threshold": None, "weighted": None,
                                                    "metric_threshold": None, "figsize": None})
    credit_api.model_fairness(show="binning", metric="Recall", binning_highlight=2, binning_original=True)
    kwargs = seen["binning"][1]
    assert (kwargs["fairness_metric"], kwargs["highlight"], kwargs["show_original"],
            kwargs["performance_metric"]) == ("Recall", 2, True, "ACC")
    credit_api.model_fairness(show="segmented", segment_feature="credit")  # the target passes the check
    assert seen["segmented"][1]["segment_feature"] == "credit"


def test_data_comparing_result_carries_figure_and_distances(credit_api):
    result = credit_api.model_fairness(show="data_comparing", distance_metric="KS", **sex_pair())
    assert result.msg.startswith("A categorical feature (sex, race) has no order: its KS is the total variation")
    assert credit_api.model_fairness(show="data_comparing", distance_metric="PSI", **sex_pair()).msg is None
    assert result.data["value"]["vi"].equals(credit_api.vi)
    assert len(result.data["value"]["distance_value"]) == 1
    figure = result.figure
    assert figure is not None and figure.axes[0].get_title() == "Protected vs. Reference | Group: 0 (sex)"
    # The figure is drawn at the size asked, and the page's own call gets it too.
    sized = credit_api.model_fairness(show="data_comparing", figsize=(9, 4)).figure
    assert tuple(sized.get_size_inches()) == (9, 4)
    assert credit_api.data_comparing(distance_metric="psi").axes[0].has_data()
    assert credit_api.favorable_class == 1


def test_cutoff_and_binning_studies_note_undefined_ratios(credit_api):
    # At the highest cut-off the few youngest rows have no favourable outcome: no reference rate to divide by.
    pair = {"group_category": ["age"], "reference_group": [[20, 23]], "protected_group": [[23, 70]]}
    result = credit_api.model_fairness(show="thresholding", favorable_threshold=1.0, thresholding_bins=10, **pair)
    assert np.isnan(result.data["AIR"].iloc[0]) and result.msg_type == "info"
    assert result.msg.startswith("Adverse Impact Ratio is undefined (NaN) for group 0 at the cut-off ")
    assert credit_api.model_fairness(show="thresholding", favorable_threshold=0.5).msg is None
    # no probability reaches 1 in any re-binned configuration either
    credit_api.set_feature_bin("age", "uniform", (2, 3))
    binned = credit_api.model_fairness(show="binning", binning_dict=credit_api.binning_dict, favorable_threshold=1.0)
    assert binned.msg.startswith("Adverse Impact Ratio is undefined (NaN) for group 0 in some configurations")
    assert binned.data.filter(like="AIR").isna().all().all()


def test_data_comparing_defaults_to_psi_and_names_weighted_pairs(credit_api, shown_figures):
    assert credit_api.add_weighted_pair("w_a", "w_b", "W").msg is None
    result = credit_api.model_fairness(show="data_comparing")
    assert result.msg == "Weighted pairs have no distance view, and every pair is weighted: group 0 (W)."
    assert result.msg_type == "info"
    result = credit_api.model_fairness(show="data_comparing", **sex_pair())  # no distance named: PSI
    assert result.msg == "Weighted pairs have no distance view: group 0 (W) is not drawn."
    assert result.data["value"]["distance_title"] == "PSI" and len(result.data["value"]["distance_value"]) == 1
    figure = shown_figures[-1]
    assert figure.axes[0].get_title() == "Protected vs. Reference | Group: 1 (sex)"


def test_precision_and_recall_are_of_class_one_whatever_the_favourable_class():
    from sklearn.datasets import load_breast_cancer

    frame = load_breast_cancer(as_frame=True).frame.iloc[:, [0, 1, 2, -1]]
    dataset = prepared(frame, "target", "classification")
    api = FairnessAPI(fitted_pipeline(dataset, LogisticRegression(max_iter=2000)), original_scale=True)
    pair = {"group_category": ["mean texture"], "reference_group": [[0, 20]], "protected_group": [[20, 40]]}
    for metric, title in (("Precision", "Precision Ratio"), ("Recall", "Recall Ratio")):
        class_one = api.model_fairness(show="metrics", metric=metric, **pair)
        class_zero = api.model_fairness(show="metrics", metric=metric, favorable_class=0)
        assert class_one.msg is None and class_one.figure.axes[0].get_title() == title
        assert class_zero.data[metric].tolist() == class_one.data[metric].tolist()
        assert class_zero.msg == f"The {title} is of class 1 (predicted and actual class 1), not of the " \
                                 "favourable class 0."
        assert class_zero.msg_type == "info" and class_zero.figure.axes[0].get_title() == f"{title} (class 1)"
        pair = {}
    segmented = api.model_fairness(show="segmented", metric="Recall", segment_feature="mean radius",
                                   favorable_class=0)
    assert segmented.msg.startswith("The Recall Ratio is of class 1")
    assert segmented.figure._suptitle.get_text() == "Recall Ratio (class 1): Favourable class 0, cut-off 0.5"


# --------------------------------------------------------------------------- groups and favourable outcome


def test_a_group_without_rows_is_refused_naming_the_values_present(credit_api):
    result = credit_api.model_fairness(show="metrics", group_category=["sex"], reference_group=["Male"],
                                       protected_group=["Femal"])
    assert result.msg == 'The group "sex:Femal" has no rows: the test rows\' values of "sex" are "Female", "Male".'
    assert credit_api.add_reference("age", [80, 90]).msg.startswith(
        'The group "80<=age<90" has no rows: the test rows\' values of "age" run from 2')
    assert credit_api.get_protected() == []


def test_undefined_ratios_are_nan_with_a_note(credit_api):
    # No probability reaches 1: neither group has a favourable outcome, so the ratio divides by zero.
    result = credit_api.model_fairness(show="metrics", favorable_threshold=1.0, **sex_pair())
    assert result.msg_type == "info" and result.msg.startswith(
        "Adverse Impact Ratio is undefined (NaN) for group 0: a denominator is zero")
    assert np.isnan(result.data["AIR"].iloc[0])
    assert "Undefined (zero denominator): 0 (sex)" in [t.get_text() for t in result.figure.axes[0].texts]
    result = credit_api.model_fairness(show="segmented", segment_feature="race", favorable_threshold=1.0)
    assert result.msg_type == "info" and result.data.filter(like="AIR").isna().all().all()
    assert credit_api.model_fairness(show="metrics").msg is None


def test_set_groups_adds_pairs_and_refuses_a_service_without_any(credit_api):
    with pytest.raises(KelvraError, match="^No group selected.$"):
        credit_api.set_groups()
    credit_api.set_groups(group_category=["sex", "By Weights"], reference_group=["Male", "w_a"],
                          protected_group=["Female", "w_b"], weighted=[1])
    assert credit_api.get_protected() == ["sex:Female", "By Weights:w_b"]
    with pytest.raises(KelvraError, match=r"^Repeated protected group\.$"):
        credit_api.set_groups(**sex_pair())
    assert len(credit_api.get_group_df()) == 2
    # Another protected group of the column is compared with its one reference group.
    credit_api.set_groups(group_category=["race", "race"], reference_group=["A", "A"], protected_group=["B", "C"])
    assert credit_api.get_reference()[2:] == ["race:A", "race:A"]
    credit_api.remove_pair(3)
    credit_api.remove_pair(2)
    credit_api.remove_pair(0)
    assert credit_api.get_categories() == ["By Weights"]
    assert credit_api.get_reference() is credit_api.fairness.reference_groups


def test_set_favorable_keeps_what_is_not_given(credit_api):
    credit_api.set_favorable(1, 0.7)
    credit_api.set_favorable(favorable_class=0)
    credit_api.set_favorable()
    assert (credit_api.favorable_class, credit_api.favorable_threshold) == (0, 0.7)


def test_mutators_report_refusals_as_messages(credit_api):
    assert credit_api.add_protected("sex", "Female").msg == "Please set reference group first."
    ok = credit_api.add_reference("sex", "Male")
    assert ok.msg is None and ok.data is None and ok.figure is None


# --------------------------------------------------------------------------- metric views


def count_calls(monkeypatch, api, name):
    calls = []
    original = getattr(api, name)

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return original(*args, **kwargs)

    monkeypatch.setattr(api, name, spy)
    return calls


def test_metrics_reapplies_groups_only_when_the_record_changes(credit_api, monkeypatch):
    applied = count_calls(monkeypatch, credit_api, "set_groups")
    computed = count_calls(monkeypatch, credit_api.fairness, "metrics_calculation")
    first = credit_api.metrics(**sex_pair(), favorable_class=1, favorable_threshold=0.5)
    credit_api.metrics(**sex_pair(), favorable_class=1, favorable_threshold=0.5, metric_threshold=None)
    assert len(applied) == 1 and len(computed) == 2
    assert list(first.data.columns) == ["Group Index", "Group Category", "Reference Group", "Protected Group",
                                        "AIR"]
    # numpy items in the group lists compare as plain values, not as an ambiguous array
    credit_api.metrics(group_category=np.array(["sex"]), reference_group=["Male"], protected_group=["Female"],
                       favorable_class=np.int64(1), favorable_threshold=0.5)


def test_a_class_is_asked_by_its_label_as_by_its_code(credit_api, amount_api):
    # "good" sorts after "bad": it is class 1.
    assert list(credit_api.pipeline.dataset.yt.classes_) == ["bad", "good"]
    for label, code in (("good", 1), ("bad", 0), (np.str_("good"), 1)):
        by_label = credit_api.model_fairness(show="metrics", **sex_pair(), favorable_class=label)
        by_code = credit_api.model_fairness(show="metrics", **sex_pair(), favorable_class=code)
        assert by_label.msg == by_code.msg and by_label.data.equals(by_code.data)
        assert by_label.figure._suptitle.get_text() == f'Favourable class {code} ("{["bad", "good"][code]}"), ' \
                                                       "cut-off 0.5"
    refused = credit_api.model_fairness(show="metrics", **sex_pair(), favorable_class="Good")
    assert refused.msg == 'Unsupported value of favorable_class. The choices are 0, 1, "bad", "good".'
    # A regression's classes are its sides, as before.
    assert amount_api.model_fairness(show="metrics", **sex_pair(), favorable_class="good").msg.startswith(
        "Unsupported value of favorable_class. The choices are 0, 1.")


def test_an_unset_class_and_cut_off_mean_one_and_one_half_whatever_is_stored(credit_api, monkeypatch):
    credit_api.set_groups(**sex_pair())
    credit_api.set_favorable(0, 0.3)
    computed = count_calls(monkeypatch, credit_api.fairness, "metrics_calculation")
    metrics = credit_api.metrics(favorable_threshold=None)
    segmented = credit_api.segmented(None, None, None, "race", "AIR", None, None, 5, None, 0.8, None)
    assert [(call["favorable_class"], call["favorable_threshold"]) for call in computed] == [(1, 0.5)] * 2
    for result in (metrics, segmented):
        # Class 1 named with the label the target holds for it.
        assert result.figure._suptitle.get_text() == 'Favourable class 1 ("good"), cut-off 0.5'
    assert (credit_api.favorable_class, credit_api.favorable_threshold) == (0, 0.3)  # the setting is kept


def test_segmented_reuses_its_result_until_arguments_pairs_or_favourable_outcome_change(credit_api, monkeypatch):
    computed = count_calls(monkeypatch, credit_api.fairness, "metrics_calculation")
    args = dict(**sex_pair(), segment_feature="age", metric="AIR", favorable_class=1, favorable_threshold=0.5,
                segment_bins=3, weighted=None, figsize=None)
    credit_api.segmented(**args, metric_threshold=0.8)
    credit_api.segmented(**args, metric_threshold=0.9)
    assert len(computed) == 1
    credit_api.add_reference("race", "A")
    credit_api.add_protected("race", "B")
    table = credit_api.segmented(**args, metric_threshold=0.9).data
    assert len(computed) == 2 and table.shape[1] == 6  # Segment, bounds, range, one column per pair
    credit_api.set_favorable(favorable_threshold=0.6)  # a stored setting is not read: nothing to compute
    credit_api.segmented(**args, metric_threshold=0.9)
    assert len(computed) == 2
    credit_api.segmented(**{**args, "favorable_threshold": 0.6}, metric_threshold=0.9)
    credit_api.segmented(**{**args, "favorable_class": 0}, metric_threshold=0.9)
    assert [call["favorable_threshold"] for call in computed[2:]] == [0.6, 0.5]
    assert [call["favorable_class"] for call in computed[2:]] == [1, 0]


def test_segmented_after_a_failed_call_computes_afresh(credit_api):
    args = dict(group_category=None, reference_group=None, protected_group=None, metric="AIR",
                favorable_class=1, favorable_threshold=0.5, segment_bins=3, weighted=None, metric_threshold=0.8,
                figsize=None)
    with pytest.raises(KelvraError, match="No group selected."):
        credit_api.segmented(segment_feature="race", **args)
    credit_api.set_groups(**sex_pair())
    assert credit_api.segmented(segment_feature="race", **args).data.shape[0] == 3


@pytest.mark.parametrize("bins", [0, 1000, 2.0])
def test_numerical_segment_count_is_checked_before_groups_are_applied(credit_api, bins):
    with pytest.raises(KelvraError, match="segment_bins should be an integer from 1 to 60"):
        credit_api.segmented(**sex_pair(), segment_feature="age", metric="AIR", favorable_class=1,
                             favorable_threshold=0.5, segment_bins=bins, weighted=None, metric_threshold=None,
                             figsize=None)
    assert not credit_api.get_reference()


@pytest.mark.parametrize("values, bins, labels", [
    (np.arange(1.0, 11.0), 3, ["1.0<=f<5.0", "5.0<=f<8.0", "8.0<=f<=10.0"]),
    (np.arange(1, 11), 3, ["1<=f<5", "5<=f<8", "8<=f<=10"]),
    (np.array([1, 1, 1, 1]), 2, ["1<=f<=1"]),  # one value: one bin, not an empty "1<=f<1" beside it
    (np.array([0.123, 9.876]), 1, ["0.12<=f<=9.88"]),
])
def test_numerical_segments_are_equal_count_bins(credit_api, values, bins, labels):
    shuffled = np.random.default_rng(0).permutation(values)
    credit_api.fairness.df = pd.DataFrame({"f": shuffled})
    credit_api.meta_info = {"f": "numerical"}
    segments = credit_api._get_segments("f", bins)
    assert credit_api.sort_method == "sort"
    order = np.argsort(shuffled, kind="stable")
    assert list(dict.fromkeys(segments["Segment"].to_numpy()[order])) == labels


def test_categorical_segments_are_the_categories_whatever_the_count(credit_api):
    credit_api.fairness.df = pd.DataFrame({"c": ["b", "a", "c", "a"]})
    credit_api.meta_info = {"c": "categorical"}
    segments = credit_api._get_segments("c", 0)
    assert list(segments["Segment Index"]) == [1.0, 0.0, 2.0, 0.0] and list(segments["Segment"]) == ["b", "a", "c", "a"]
    assert credit_api.sort_method == "natsort"


@pytest.mark.parametrize("favorable_class, sign", [(1, 1), (None, 1), (0, -1)])
def test_smd_follows_the_favourable_side_and_its_line_stays_below_zero(amount_api, favorable_class, sign):
    """Below 0 is the protected group less favoured: at class 0 (lower predictions) the difference turns."""
    result = amount_api.metrics(**sex_pair(), metric="SMD", favorable_class=favorable_class)
    df = amount_api.fairness.df
    prediction = df["Prediction"]
    recount = (prediction[df["sex"] == "Female"].mean() - prediction[df["sex"] == "Male"].mean()) \
        / prediction.std() * 100
    assert result.data["SMD(%)"].iloc[0] == pytest.approx(sign * recount, rel=1e-10)
    dashed = [l for l in result.figure.axes[0].get_lines() if l.get_linestyle() == "--"]
    assert [l.get_ydata()[0] for l in dashed] == [-0.8]
    # Per segment too, and in the comparison: one rule.
    by_race = {klass: amount_api.model_fairness(show="segmented", metric="SMD", segment_feature="race",
                                                favorable_class=klass).data.iloc[:, -1].to_numpy(dtype=float)
               for klass in (1, favorable_class)}
    np.testing.assert_allclose(by_race[favorable_class], sign * by_race[1], rtol=1e-12)
    compared = FairnessCompareAPI({"lin": amount_api.pipeline}).compare_fairness(
        show="metrics", metric="SMD", favorable_class=favorable_class, **sex_pair())
    assert compared.data.filter(like="SMD").iloc[0, 0] == pytest.approx(sign * recount, rel=1e-10)


def test_segments_where_a_group_has_no_rows_name_that_group(credit_api):
    result = credit_api.model_fairness(show="segmented", segment_feature="age", segment_bins=5,
                                       group_category=["age"], reference_group=[(20, 45)],
                                       protected_group=[(45, 70)])
    # A recount: which group has no rows in each segment of the same cut.
    table = credit_api.get_df()
    segments = equal_count_segments(table["age"], 5, "age")["Segment Index"].to_numpy()
    reference = ((table["age"] >= 20) & (table["age"] < 45)).to_numpy()
    protected = ((table["age"] >= 45) & (table["age"] < 70)).to_numpy()
    expected = {"reference": [], "protected": [], "both": []}
    for segment in sorted(set(segments), key=int):
        inside = segments == segment
        empty = [name for name, rows in (("reference", reference), ("protected", protected)) if not rows[inside].any()]
        if empty:
            expected["both" if len(empty) == 2 else empty[0]].append(str(segment))
    assert expected["reference"] and expected["protected"]
    texts = {"reference": "the reference group has no rows there", "protected": "the protected group has no rows there",
             "both": "neither group has rows there"}
    for cause, listed in expected.items():
        if listed:
            assert f"{', '.join(listed)} ({texts[cause]})" in result.msg, result.msg
    assert "no favourable outcome" not in result.msg, result.msg
    assert result.data["0-age | AIR"].isna().sum() == sum(len(listed) for listed in expected.values())


def test_segments_without_a_group_show_an_undefined_difference_named_in_the_note(amount_api):
    # Age segments below 45 hold no protected row, those above it no reference row: no mean to compare there.
    result = amount_api.model_fairness(show="segmented", metric="SMD", segment_feature="age", segment_bins=5,
                                       group_category=["age"], reference_group=[(20, 45)],
                                       protected_group=[(45, 70)])
    assert result.msg_type == "info" and result.msg == (
        "Standardized Mean Difference is undefined (NaN) for group 0 in segments 0, 1 (the protected group has no "
        "rows there) and segments 3, 4 (the reference group has no rows there).")
    smd = result.data.filter(like="SMD").iloc[:, 0]
    assert smd.iloc[[0, 1, 3, 4]].isna().all() and np.isfinite(smd.iloc[2])
    # Both groups in every segment: nothing to say.
    both = amount_api.model_fairness(show="segmented", metric="SMD", segment_feature="race", **sex_pair())
    assert both.msg is None and both.data is not None


# --------------------------------------------------------------------------- sample weights


@pytest.fixture(scope="module")
def weighted_credit(fairness_credit_frame):
    frame = fairness_credit_frame.drop(columns=["w_b", "amount"]).copy()
    weights = frame["w_a"].to_numpy() * 3
    weights[::5] = 0.0  # a fifth of the rows left out, had the weights been applied
    frame["w_a"] = weights
    dataset = DataSet(data=frame)
    dataset.data_prepare(target_name="credit", task_type="classification", sample_weight_name="w_a",
                         test_ratio=0.3, random_state=0)
    return dataset


UNWEIGHTED = ('The sample weights "w_a" are not applied: every fairness number here counts each test row once '
              "(a weighted pair's rows by their group weight), unlike accuracy and the other diagnostics.")


def test_every_view_says_the_sample_weights_are_not_applied(weighted_credit):
    """The numbers are the unweighted recount, far from the weighted one, and every result says so."""
    pipeline = fitted_pipeline(weighted_credit, LogisticRegression(max_iter=500))
    api = FairnessAPI(pipeline, original_scale=True)
    result = api.model_fairness(show="metrics", **sex_pair())
    df, weights = api.fairness.df, pipeline.get_removed_data()[2]
    favourable = (df["Prediction"] >= 0.5).astype(float)
    female, male = (df["sex"] == "Female").to_numpy(), (df["sex"] == "Male").to_numpy()
    unweighted = favourable[female].mean() / favourable[male].mean()
    weighted = np.average(favourable[female], weights=weights[female]) \
        / np.average(favourable[male], weights=weights[male])
    assert result.data["AIR"].iloc[0] == pytest.approx(unweighted, rel=1e-12)
    assert abs(weighted - unweighted) > 1e-3
    api.set_feature_bin("age", "uniform", (2, 3))
    views = {"metrics": {}, "segmented": {"segment_feature": "race"}, "thresholding": {},
             "binning": {"binning_dict": api.binning_dict}, "data_comparing": {}}
    for show, options in views.items():
        assert UNWEIGHTED in api.model_fairness(show=show, **options).msg, show
    compare = FairnessCompareAPI({"logit": pipeline})
    for show, options in [("metrics", {}), ("segmented", {"segment_feature": "race"})]:
        assert UNWEIGHTED in compare.compare_fairness(show=show, **sex_pair(), **options).msg, show
        compare.remove_pair(0)


def test_no_weight_note_without_sample_weights(credit_api):
    assert credit_api.model_fairness(show="metrics", **sex_pair()).msg is None


@pytest.mark.parametrize("show, options", [("thresholding", {}), ("binning", {"binning_dict": {"age": {
    "type": "uniform", "value": (2, 3)}}})])
@pytest.mark.parametrize("metric", ["Precision", "Recall"])
def test_class_one_ratios_say_so_in_every_view(credit_api, show, options, metric):
    note = (f"The {metric} Ratio is of class 1 (predicted and actual class 1), not of the favourable class 0.")
    at_zero = credit_api.model_fairness(show=show, metric=metric, favorable_class=0, **sex_pair(), **options)
    assert at_zero.msg.startswith(note)
    assert at_zero.figure._suptitle.get_text().startswith(f"{metric} Ratio (class 1): ")
    assert credit_api.model_fairness(show=show, metric=metric, favorable_class=1, **options).msg is None


# --------------------------------------------------------------------------- missing values of a segment feature


def test_missing_segment_values_count_where_preparation_put_them(fairness_credit_frame):
    """As in segmented_diagnose: a missing number counts at the prepared median, a missing category in its level."""
    frame = fairness_credit_frame.drop(columns=["amount", "w_b"]).copy()
    frame.loc[::7, "age"] = np.nan
    frame["race"] = frame["race"].astype(object)
    frame.loc[::11, "race"] = None
    dataset = prepared(frame, "credit", "classification")
    pipeline = fitted_pipeline(dataset, LogisticRegression(max_iter=500))
    api = FairnessAPI(pipeline, original_scale=True)
    df = api.fairness.df
    missing_age = int(df["age"].isna().sum())
    by_age = api.model_fairness(show="segmented", **sex_pair(), segment_feature="age")
    median = frame["age"].median()
    assert by_age.msg == (f'{missing_age} of the {len(df)} test rows have no value of "age"; they are counted at its '
                          f"median {median:g}, as prepared.")
    # The same cut of a column filled by hand.
    filled = FairnessAPI(pipeline, original_scale=True)
    filled.fairness.df["age"] = df["age"].fillna(median)
    expected = filled.model_fairness(show="segmented", **sex_pair(), segment_feature="age")
    assert expected.msg is None
    pd.testing.assert_frame_equal(by_age.data, expected.data)
    # A category: its missing values are a level of their own, recounted by pandas.
    by_race = api.model_fairness(show="segmented", segment_feature="race")
    missing_race = int(df["race"].isna().sum())
    assert by_race.msg.endswith(f'{missing_race} of the {len(df)} test rows have no value of "race"; they are counted '
                                'in the level "nan", as prepared.')
    race = df["race"].astype(object).where(df["race"].notna(), "nan")
    favourable = df["Prediction"] >= 0.5
    for _, row in by_race.data.iterrows():
        rows = race == row["Value"]
        female, male = favourable[rows & (df["sex"] == "Female")], favourable[rows & (df["sex"] == "Male")]
        assert row.iloc[-1] == pytest.approx(female.mean() / male.mean(), rel=1e-12), row["Value"]
    compared = FairnessCompareAPI({"logit": pipeline}).compare_fairness(show="segmented", **sex_pair(),
                                                                        segment_feature="age")
    assert compared.msg == by_age.msg
    np.testing.assert_allclose(compared.data.iloc[:, -1], by_age.data.iloc[:, -1], rtol=1e-12)


@pytest.mark.parametrize("levels", [[True, False], [1.0, 3.0]])
def test_missing_values_of_a_category_of_booleans_or_numbers_are_a_segment_of_their_own(fairness_credit_frame,
                                                                                       levels):
    frame = fairness_credit_frame.drop(columns=["amount", "w_b"]).copy()
    frame["code"] = pd.Series(np.resize(np.array(levels, dtype=object), len(frame)), dtype=object)
    frame.loc[::9, "code"] = None
    dataset = DataSet(data=frame)
    dataset.update_meta_info("code", "categorical")
    dataset.data_prepare(target_name="credit", task_type="classification", test_ratio=0.3, random_state=0)
    api = FairnessAPI(fitted_pipeline(dataset, LogisticRegression(max_iter=500)), original_scale=True)
    df = api.fairness.df
    result = api.model_fairness(show="segmented", **sex_pair(), segment_feature="code")
    # Each level, then the level preparation gives the missing values, last.
    assert result.data["Value"].tolist() == [str(level) for level in sorted(levels)] + ["nan"]
    code = df["code"].astype(object).where(df["code"].notna(), "nan").astype(str)
    favourable = df["Prediction"] >= 0.5
    for _, row in result.data.iterrows():
        rows = code == row["Value"]
        female, male = favourable[rows & (df["sex"] == "Female")], favourable[rows & (df["sex"] == "Male")]
        expected = female.mean() / male.mean() if male.any() else np.nan  # no favourable reference: undefined
        assert row.iloc[-1] == pytest.approx(expected, rel=1e-12, nan_ok=True), row["Value"]


def test_a_nullable_integer_segment_feature_filled_between_two_integers(fairness_credit_frame):
    frame = fairness_credit_frame.drop(columns=["amount", "w_b"]).copy()
    visits = pd.array(np.tile([0, 1], len(frame) // 2), dtype="Int64")
    visits[::10] = pd.NA
    visits[1::10] = pd.NA
    frame["visits"] = visits
    assert frame["visits"].median() == 0.5
    dataset = prepared(frame, "credit", "classification")
    api = FairnessAPI(fitted_pipeline(dataset, LogisticRegression(max_iter=500)), original_scale=True)
    df = api.fairness.df
    result = api.model_fairness(show="segmented", **sex_pair(), segment_feature="visits", segment_bins=2)
    assert result.msg.startswith(f'{int(df["visits"].isna().sum())} of the {len(df)} test rows have no value of '
                                 '"visits"; they are counted at its median 0.5, as prepared.')
    visits = df["visits"].astype(float).fillna(0.5)
    favourable = df["Prediction"] >= 0.5
    for _, row in result.data.iterrows():
        rows = (visits >= row["Lower Bound"]) & ((visits <= row["Upper Bound"]) if row["Range"].endswith("]")
                                                 else (visits < row["Upper Bound"]))
        female, male = favourable[rows & (df["sex"] == "Female")], favourable[rows & (df["sex"] == "Male")]
        assert row.iloc[-1] == pytest.approx(female.mean() / male.mean(), rel=1e-12), row["Range"]


@pytest.mark.parametrize("bounds", [(40.0, 40.0), (50.0, 30.0)])
def test_an_empty_custom_range_is_refused_before_the_search(credit_api, bounds):
    result = credit_api.model_fairness(show="binning", **sex_pair(),
                                       binning_dict={"age": {"type": "custom", "value": bounds}})
    assert result.msg == (f'The custom range of "age" is empty ({bounds[0]} to {bounds[1]}): its lower bound '
                          "should be below its upper bound, as the values between them are merged into one bin.")
    assert credit_api.get_group_df().empty


def test_a_custom_range_holding_no_value_is_said(credit_api):
    # Ages are written to one decimal: nothing lies strictly between 30.6 and 30.7.
    between = (30.61, 30.69)
    ages = credit_api.get_df()["age"]
    assert not ages.between(*between).any() and ages.between(30.5, 30.7).any()
    model_units = tuple(float(v) for v in credit_api.pipeline.dataset.xt.transform_feature("age", np.array(between)))
    result = credit_api.model_fairness(show="binning", **sex_pair(),
                                       binning_dict={"age": {"type": "custom", "value": model_units}})
    assert result.msg == ('The custom range (30.61, 30.69) of "age" holds no value of the test rows: it merges '
                          "nothing, and the configurations with it equal those without. Choose a range around the "
                          "values to merge.")
    assert result.data.iloc[0, 2:].tolist() == result.data.iloc[1, 2:].tolist()
    # A range around values merges them, and says nothing.
    around = tuple(float(v) for v in credit_api.pipeline.dataset.xt.transform_feature("age", np.array([30.5, 30.7])))
    merged = credit_api.model_fairness(show="binning", binning_dict={"age": {"type": "custom", "value": around}})
    assert merged.msg is None


def test_a_distance_a_group_has_no_value_for_is_said_to_be_undefined(fairness_credit_frame):
    """Race "C" rows have no income: their income distance to "A" is NaN, which the result says, pair by pair."""
    frame = fairness_credit_frame.copy()
    frame.loc[frame["race"] == "C", "income"] = np.nan
    dataset = prepared(frame, "credit", "classification", drop=["amount"])
    api = FairnessAPI(fitted_pipeline(dataset, LogisticRegression(max_iter=500)), original_scale=True)
    pairs = {"group_category": ["race", "sex", "race"], "reference_group": ["A", "w_a", "A"],
             "protected_group": ["C", "w_b", "B"], "weighted": [1]}
    for metric in ("PSI", "KS"):
        result = api.model_fairness(show="data_comparing", distance_metric=metric, **pairs)
        (features, first), (_, second) = result.data["value"]["distance_value"]
        assert [name for name, value in zip(features, first) if np.isnan(value)] == ["income"]
        assert not np.isnan(second).any()
        assert result.msg.endswith(f'{metric} is undefined (NaN) for group 0 on "income": a group of the pair holds '
                                   "no value of the feature (its rows' values are all missing).")
    api.remove_pair(remove_id=0)
    defined = api.model_fairness(show="data_comparing", distance_metric="PSI")
    assert defined.msg == "Weighted pairs have no distance view: group 0 (sex) is not drawn."


def test_a_performance_score_the_test_rows_cannot_give_is_said_to_be_undefined(fairness_credit_frame):
    """Test rows of one class have no AUC: the threshold and binning studies say so beside their NaN."""
    dataset = prepared(fairness_credit_frame, "credit", "classification", drop=["amount"])
    test = dataset.test_idx
    dataset.update_outlier(test[(fairness_credit_frame["credit"].iloc[test] == "good").to_numpy()])
    api = FairnessAPI(fitted_pipeline(dataset, LogisticRegression(max_iter=500)), original_scale=True)
    assert api.fairness.df["credit"].nunique() == 1
    said = "AUC is undefined (NaN) {} every {}: the test rows hold one class."
    cutoffs = api.model_fairness(show="thresholding", performance_metric="AUC", thresholding_bins=4, **sex_pair())
    assert np.isnan(cutoffs.data["AUC"]).all() and said.format("at", "cut-off") in cutoffs.msg
    binned = api.model_fairness(show="binning", performance_metric="AUC",
                                binning_dict={"age": {"type": "uniform", "value": (2, 3)}})
    assert np.isnan(binned.data["AUC"]).all() and said.format("in", "configuration") in binned.msg
    scored = api.model_fairness(show="thresholding", performance_metric="ACC", thresholding_bins=4)
    assert not np.isnan(scored.data["ACC"]).any() and "undefined" not in (scored.msg or "")


def test_a_numeric_class_targets_groups_are_its_classes_by_value_or_code(fairness_credit_frame):
    """A target of the numbers 2 and 5 is held as the classes 0 and 1: 5 against 2 is the pair of class 1
    against class 0, as 1 against 0 is; a range of the codes is read as before."""
    frame = fairness_credit_frame.assign(credit=np.where(fairness_credit_frame["credit"] == "good", 5, 2))
    dataset = prepared(frame, "credit", "classification", drop=["amount"])
    pipeline = fitted_pipeline(dataset, LogisticRegression(max_iter=500))
    favourable = pipeline.estimator.predict_proba(dataset.get_x(dataset.test_idx))[:, 1] >= 0.5
    five = (frame["credit"].iloc[dataset.test_idx] == 5).to_numpy()
    want = favourable[~five].mean() / favourable[five].mean()
    for reference, protected in ((5, 2), (1, 0), ((0.5, 1.5), (0, 0.5))):
        result = FairnessAPI(pipeline, original_scale=True).model_fairness(
            show="metrics", group_category=["credit"], reference_group=[reference], protected_group=[protected])
        assert result.msg is None and result.data["AIR"].iloc[0] == pytest.approx(want), reference


@pytest.mark.parametrize("metric, column, task, estimator", [("AIR", "AIR", "classification", LogisticRegression),
                                                                ("SMD", "SMD(%)", "regression", LinearRegression)])
def test_segments_of_a_category_are_named_in_the_note_by_their_numbers_in_the_table(metric, column, task,
                                                                                     estimator):
    # Branches "b2" .. "b11": the table lists them in their natural order (b2 before b10), where their codes
    # follow their text (b10 before b2); b3 and b10 hold no protected row.
    gen = np.random.default_rng(2)
    n = 600
    branch = gen.choice([f"b{k}" for k in range(2, 12)], size=n)
    sex = np.where(np.isin(branch, ["b3", "b10"]), "Male", gen.choice(["Female", "Male"], size=n))
    income = gen.normal(size=n)
    amount = income + gen.normal(size=n)
    frame = pd.DataFrame({"sex": sex, "branch": branch, "income": income,
                          "target": np.where(amount > 0, "good", "bad") if task == "classification" else amount})
    api = FairnessAPI(fitted_pipeline(prepared(frame, "target", task), estimator()), original_scale=True)
    result = api.model_fairness(show="segmented", metric=metric, segment_feature="branch", **sex_pair())
    # A recount on the test rows: the branches without a protected row, numbered as the table numbers them.
    test = api.get_df()
    empty = sorted(set(test["branch"]) - set(test.loc[test["sex"] == "Female", "branch"]), key=lambda b: int(b[1:]))
    numbers = result.data.set_index("Value")["Segment"]
    assert list(numbers.index) == sorted(numbers.index, key=lambda b: int(b[1:]))
    named = ", ".join(str(numbers[b]) for b in empty)
    assert f"group 0 in segments {named} (the protected group has no rows there)" in result.msg, result.msg
    shown = result.data.set_index("Value").filter(like=column).iloc[:, 0]
    assert sorted(shown.index[shown.isna()], key=lambda b: int(b[1:])) == empty
    compared = FairnessCompareAPI({"lin": api.pipeline}).compare_fairness(
        show="segmented", metric=metric, segment_feature="branch", **sex_pair())
    assert f"group 0 in segments {named} (the protected group has no rows there)" in compared.msg, compared.msg
