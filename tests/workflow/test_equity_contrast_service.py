"""FairnessCompareAPI: several models on the same pairs, dispatcher checks, segmented reuse."""

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.tree import DecisionTreeClassifier

from kelvra.data.base import DataSet
from kelvra.diagnoser.fairness.diagnoser import SMD_OF_CLASSIFIER
from kelvra.workflow.equity_service import equity_contrast_service
from kelvra.workflow.equity_service.equity_contrast_service import FairnessCompareAPI
from kelvra.workflow.pipeline import ModelPipeline


def prepared(frame, target, task, drop):
    dataset = DataSet(data=frame.drop(columns=[drop]))
    dataset.data_prepare(target_name=target, task_type=task, test_ratio=0.3, random_state=0)
    return dataset


def pipeline_of(dataset, estimator):
    estimator.fit(dataset.get_x(dataset.train_idx), dataset.get_y(dataset.train_idx))
    return ModelPipeline(dataset=dataset, estimator=estimator)


@pytest.fixture(scope="module")
def credit_dataset(fairness_credit_frame):
    return prepared(fairness_credit_frame, "credit", "classification", "amount")


@pytest.fixture
def shown(monkeypatch):
    items = []
    monkeypatch.setattr(equity_contrast_service, "display", items.append)
    return items


@pytest.fixture
def compare(credit_dataset, shown):
    pipelines = {"logit": pipeline_of(credit_dataset, LogisticRegression(max_iter=500)),
                 "tree": pipeline_of(credit_dataset, DecisionTreeClassifier(max_depth=3, random_state=0))}
    return FairnessCompareAPI(pipelines)


def test_models_share_pairs_and_rows(compare, credit_dataset, shown):
    assert shown == []  # one dataset: no warning
    assert compare.fairness is compare.fairness_compare.fairness_dict["logit"]
    assert compare.add_reference("sex", "Male").msg is None
    compare.add_protected("sex", "Female")
    for fairness in compare.fairness_compare.fairness_dict.values():
        assert fairness.protected_groups == ["sex:Female"]
        raw = credit_dataset.data.iloc[credit_dataset.test_idx].reset_index(drop=True)
        np.testing.assert_array_equal(fairness.df["age"], raw["age"])
    assert compare.add_reference("sex", "Male").msg == "Repeated reference group"
    assert compare.get_group_df()["Group Index"].tolist() == [0]
    assert compare.remove_pair(remove_id=0) is None
    assert all(not f.reference_groups for f in compare.fairness_compare.fairness_dict.values())
    assert compare.is_regressor is False and "TNR" in compare.metric_dict and "TNR" not in compare.metrics_list


def test_datasets_that_differ_give_one_warning(fairness_credit_frame, shown):
    first = prepared(fairness_credit_frame, "credit", "classification", "amount")
    second = prepared(fairness_credit_frame, "credit", "classification", "amount")
    third = prepared(fairness_credit_frame, "credit", "classification", "amount")
    api = FairnessCompareAPI({"a": pipeline_of(first, LogisticRegression()),
                              "b": pipeline_of(second, LogisticRegression()),
                              "c": pipeline_of(third, LogisticRegression())})
    assert len(shown) == 1 and "might be different" in shown[0].value
    assert api.get_df()["age"].tolist() == first.data["age"].iloc[first.test_idx].tolist()


@pytest.mark.parametrize("kwargs, message", [
    ({}, None),
    ({"show": "metrics", "metric": "FPR"}, None),
    ({"show": "metrics", "metric": None},
     'metric should name a fairness metric. The choices are "AIR", "SMD", "Precision", "Recall".'),
    ({"show": "metrics", "performance_metric": "AUC"}, "performance_metric is not an option of metrics."),
    ({"show": "segmented"}, None),
    ({"show": "metrics", "group_category": ["nope"], "reference_group": ["x"], "protected_group": ["y"]}, None),
])
def test_dispatcher_refusals(compare, kwargs, message):
    result = compare.compare_fairness(**kwargs)
    assert result.msg is not None and (message is None or result.msg.startswith(message))


def test_metrics_table_has_a_column_per_model(compare):
    result = compare.compare_fairness(show="metrics", group_category=["sex"], reference_group=["Male"],
                                      protected_group=["Female"])
    assert result.msg is None
    assert len(result.data.columns) == 6 and list(result.data.index) == [0]
    assert compare.compare_fairness(show="metrics", metric="SMD").msg == SMD_OF_CLASSIFIER


def test_segmented_reuses_until_arguments_or_pairs_change(compare, monkeypatch):
    calls = []
    original = compare.fairness_compare.segmented
    monkeypatch.setattr(compare.fairness_compare, "segmented", lambda **k: calls.append(k) or original(**k))
    compare.add_reference("sex", "Male")
    compare.add_protected("sex", "Female")
    compare.compare_fairness(show="segmented", segment_feature="race", metric_threshold=0.8)
    compare.compare_fairness(show="segmented", segment_feature="race", metric_threshold=0.9, figsize=(6, 4))
    assert len(calls) == 1
    compare.add_reference("race", "A")
    compare.add_protected("race", "B")
    result = compare.compare_fairness(show="segmented", segment_feature="race")
    # a race pair split by race: each segment lacks one of its groups, so its ratios are undefined
    assert len(calls) == 2 and result.msg_type == "info" and "is undefined (NaN) for group 1" in result.msg
    compare.compare_fairness(show="segmented", segment_feature="race", segment_bins=3)
    assert len(calls) == 3


def test_failed_segmented_call_keeps_nothing_stale(compare):
    failed = compare.compare_fairness(show="segmented", segment_feature="race")
    assert failed.msg == "No group selected." and not hasattr(compare, "segmented_params")
    compare.add_reference("sex", "Male")
    compare.add_protected("sex", "Female")
    assert compare.compare_fairness(show="segmented", segment_feature="race").msg is None


@pytest.mark.parametrize("favorable_class, line", [(1, -30), (0, -30)])
def test_smd_line_sign_on_regression_models(fairness_credit_frame, shown, favorable_class, line):
    dataset = prepared(fairness_credit_frame, "amount", "regression", "credit")
    api = FairnessCompareAPI({"lin": pipeline_of(dataset, LinearRegression())})
    result = api.compare_fairness(show="metrics", metric="SMD", metric_threshold=30, favorable_class=favorable_class,
                                  group_category=["sex"], reference_group=["Male"], protected_group=["Female"])
    dashed = [l for l in result.figure.axes[0].get_lines() if l.get_linestyle() == "--"]
    assert [l.get_ydata()[0] for l in dashed] == [line]


def test_set_favorable_keeps_what_is_not_given(compare):
    compare.set_favorable(0, 0.4)
    compare.set_favorable(favorable_threshold=0.6)
    assert (compare.favorable_class, compare.favorable_threshold) == (0, 0.6)


@pytest.mark.parametrize("given, stored, message", [
    (("higher", "0.5"), (1, 0.5), None),
    (("lower", " 0.25 "), (0, 0.25), None),
    ((0, 0.7), (0, 0.7), None),
    ((np.int64(1), "1e-1"), (1, 0.1), None),
    (("Higher", "0.5"), (0, 0.6), 'Unsupported value of "favorable_class"'),
    ((True, "0.5"), (0, 0.6), 'Unsupported value of "favorable_class"'),
    ((2, "0.5"), (0, 0.6), 'Unsupported value of "favorable_class"'),
    ((1, "abc"), (0, 0.6), "favorable_threshold should be a number."),
    ((1, ""), (0, 0.6), "favorable_threshold should be a number."),
    ((1, "nan"), (0, 0.6), "favorable_threshold should be a number."),
])
def test_set_favorable_reads_the_dashboard_values(compare, given, stored, message):
    compare.set_favorable(0, 0.6)
    result = compare.set_favorable(favorable_class=given[0], favorable_threshold=given[1])
    assert result.msg == message
    assert (compare.favorable_class, compare.favorable_threshold) == stored
    assert type(compare.favorable_class) is int and type(compare.favorable_threshold) is float


def test_precision_with_class_zero_favourable_says_it_is_of_class_one(compare):
    compare.add_reference("sex", "Male")
    compare.add_protected("sex", "Female")
    result = compare.compare_fairness(show="metrics", metric="Precision", favorable_class=0)
    assert result.msg.startswith("The Precision Ratio is of class 1 (predicted and actual class 1), not of the "
                                 "favourable class 0.")
    assert result.figure.axes[0].get_title() == "Precision Ratio (class 1)"


def test_segments_where_a_group_has_no_rows_name_that_group_for_every_model(compare):
    result = compare.compare_fairness(show="segmented", segment_feature="age", segment_bins=5,
                                      group_category=["age"], reference_group=[(20, 45)],
                                      protected_group=[(45, 70)])
    for name in compare.pipelines:
        assert f"{name}: Adverse Impact Ratio is undefined (NaN) for group 0 in segments 0, 1 (the protected " \
               "group has no rows there)" in result.msg
    assert "no favourable outcome" not in result.msg


def test_a_comparison_computes_with_its_own_class_and_cut_off_and_keeps_them_for_the_pages(compare):
    import matplotlib.pyplot as plt
    import pandas as pd

    compare.add_reference("sex", "Male")
    compare.add_protected("sex", "Female")
    views = [dict(show="metrics"), dict(show="segmented", segment_feature="age", segment_bins=2)]
    first = [compare.compare_fairness(**view, favorable_threshold=None) for view in views]
    assert [r.figure._suptitle.get_text() for r in first] == ['Favourable class 1 ("good"), cut-off 0.5'] * 2
    for view in views:
        compare.compare_fairness(**view, favorable_class=0, favorable_threshold=0.3)
    assert (compare.favorable_class, compare.favorable_threshold) == (0, 0.3)
    # None is class 1 and 0.5 again, whatever ran before or is stored.
    again = [compare.compare_fairness(**view, favorable_class=None, favorable_threshold=None) for view in views]
    for before, after in zip(first, again):
        pd.testing.assert_frame_equal(after.data, before.data)
        assert after.figure._suptitle.get_text() == 'Favourable class 1 ("good"), cut-off 0.5'
    assert (compare.favorable_class, compare.favorable_threshold) == (0, 0.3)
    plt.close("all")


def _recount_ratio(metric, table, prediction, threshold, segments):
    """Per segment, the protected group's rate over the reference group's, from the test rows; NaN for 0/0."""
    chosen = prediction >= threshold
    actual = table["credit"].to_numpy() == 1
    numerator, base = {"AIR": (chosen, np.ones_like(chosen)), "Precision": (chosen & actual, chosen),
                       "Recall": (chosen & actual, actual)}[metric]
    out = []
    for segment in sorted(set(segments), key=int):
        inside = segments == segment
        rates = []
        for group in ("Female", "Male"):
            rows = inside & (table["sex"].to_numpy() == group)
            rates.append((numerator[rows].sum(), base[rows].sum()))
        (pro_num, pro_base), (ref_num, ref_base) = rates
        out.append(np.nan if pro_base == 0 or ref_num == 0 else (pro_num / pro_base) / (ref_num / ref_base))
    return np.array(out)


@pytest.mark.parametrize("metric", ["AIR", "Precision", "Recall"])
def test_segments_with_nothing_selected_are_kept_as_undefined_for_every_model(compare, metric):
    from kelvra.diagnoser.fairness import equal_count_segments

    # A high cut-off leaves some age segments with no prediction at or above it: 0/0 there, never 0.
    threshold = 0.8
    result = compare.compare_fairness(show="segmented", metric=metric, segment_feature="age", segment_bins=4,
                                      favorable_threshold=threshold, **{
                                          "group_category": ["sex"], "reference_group": ["Male"],
                                          "protected_group": ["Female"]})
    assert len(result.data) == 4
    some_undefined = False
    for name, pipeline in compare.pipelines.items():
        table = compare.fairness_compare.fairness_dict[name].df
        x, _, _ = pipeline.get_removed_data()
        prediction = pipeline.estimator.predict_proba(x)[:, 1]
        segments = equal_count_segments(table["age"], 4, "age")["Segment Index"].to_numpy()
        want = _recount_ratio(metric, table, prediction, threshold, segments)
        got = result.data[f"{name}_{metric}"].to_numpy(dtype=float)
        np.testing.assert_allclose(got, want, rtol=1e-12)
        if np.isnan(want).any():
            some_undefined = True
            assert f"{name}: " in result.msg and "undefined (NaN)" in result.msg
    assert some_undefined or metric == "AIR"
    # One model alone: the same rows, the same cells.
    alone = FairnessCompareAPI({"logit": compare.pipelines["logit"]}).compare_fairness(
        show="segmented", metric=metric, segment_feature="age", segment_bins=4, favorable_threshold=threshold,
        group_category=["sex"], reference_group=["Male"], protected_group=["Female"])
    np.testing.assert_array_equal(alone.data[f"logit_{metric}"], result.data[f"logit_{metric}"])


def test_segments_of_a_text_target_are_its_classes_by_label_as_for_one_model(compare, credit_dataset):
    """The comparison names a text target's segments as the single-model study does: 0 ("bad"), 1 ("good")."""
    from kelvra.workflow.equity_service.equity_service import FairnessAPI

    pair = dict(group_category=["sex"], reference_group=["Male"], protected_group=["Female"])
    compared = compare.compare_fairness(show="segmented", segment_feature="credit", **pair)
    single = FairnessAPI(compare.pipelines["logit"], original_scale=True).model_fairness(
        show="segmented", segment_feature="credit", **pair)
    assert single.data["Value"].tolist() == ['0 ("bad")', '1 ("good")']
    assert compared.data["Value"].tolist() == ['0 ("bad")', '1 ("good")']
    raw = credit_dataset.data.iloc[credit_dataset.test_idx].reset_index(drop=True)
    x = credit_dataset.get_x(credit_dataset.test_idx)
    for name, pipeline in compare.pipelines.items():
        favourable = pipeline.estimator.predict_proba(x)[:, 1] >= 0.5
        for row, label in enumerate(["bad", "good"]):
            rows = (raw["credit"] == label).to_numpy()
            female, male = rows & (raw["sex"] == "Female").to_numpy(), rows & (raw["sex"] == "Male").to_numpy()
            assert compared.data[f"{name}_AIR"].iloc[row] == \
                pytest.approx(favourable[female].mean() / favourable[male].mean())
    np.testing.assert_allclose(compared.data["logit_AIR"], single.data.iloc[:, -1])


def test_a_numeric_class_target_is_segmented_by_its_classes(fairness_credit_frame):
    """A target of the numbers 2 and 5 is held as the classes 0 and 1: its segments are those two classes, named
    by the target's values, not equal-count ranges of the codes ("[0.0, 1.0)")."""
    from kelvra.workflow.equity_service.equity_service import FairnessAPI

    frame = fairness_credit_frame.assign(credit=np.where(fairness_credit_frame["credit"] == "good", 5, 2))
    dataset = prepared(frame, "credit", "classification", "amount")
    assert dataset.meta_info["credit"] == "numerical"
    pipelines = {"logit": pipeline_of(dataset, LogisticRegression(max_iter=500)),
                 "tree": pipeline_of(dataset, DecisionTreeClassifier(max_depth=3, random_state=0))}
    pair = dict(group_category=["sex"], reference_group=["Male"], protected_group=["Female"])
    compared = FairnessCompareAPI(pipelines).compare_fairness(show="segmented", segment_feature="credit", **pair)
    single = FairnessAPI(pipelines["logit"], original_scale=True).model_fairness(
        show="segmented", segment_feature="credit", **pair)
    named = ["0 (target value 2)", "1 (target value 5)"]
    assert single.data["Value"].tolist() == named and compared.data["Value"].tolist() == named
    raw = frame.iloc[dataset.test_idx].reset_index(drop=True)
    x = dataset.get_x(dataset.test_idx)
    for name, pipeline in pipelines.items():
        favourable = pipeline.estimator.predict_proba(x)[:, 1] >= 0.5
        for row, value in enumerate([2, 5]):
            rows = (raw["credit"] == value).to_numpy()
            female, male = rows & (raw["sex"] == "Female").to_numpy(), rows & (raw["sex"] == "Male").to_numpy()
            assert compared.data[f"{name}_AIR"].iloc[row] == \
                pytest.approx(favourable[female].mean() / favourable[male].mean())
    np.testing.assert_allclose(compared.data["logit_AIR"], single.data.iloc[:, -1])
