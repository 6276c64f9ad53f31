"""Favourable outcome, the four metric calculators and the metric dispatcher of Fairness."""

import numpy as np
import pandas as pd
import pytest

from kelvra.diagnoser.fairness import Fairness
from kelvra.exceptions import KelvraError

AIR, PRECISION, RECALL, SMD = ("adverse_impact_ratio", "precision_ratio", "recall_ratio",
                               "standardized_mean_difference")


# --------------------------------------------------------------------------- literal pandas transcription

def pandas_ratio(metric, outcome, reference, protected, label, favorable_class, segment):
    """The group-rate ratio as groupby sums, outer merges and fillna(0); NaN weights count as 0."""
    outcome = pd.Series(np.asarray(outcome))
    label = pd.Series(np.asarray(label, dtype=object))
    protected, reference = np.nan_to_num(protected), np.nan_to_num(reference)
    if metric == AIR:
        num, base = outcome == favorable_class, pd.Series(True, index=outcome.index)
    else:
        num = (outcome == 1) & (label == 1)
        base = outcome == 1 if metric == PRECISION else label == 1

    def rule(pro_fav, pro_sample, ref_fav, ref_sample):
        if ref_fav == 0 or pro_sample == 0:
            return np.nan  # a zero denominator: undefined
        if pro_fav == 0:
            return 0
        return (pro_fav / pro_sample) / (ref_fav / ref_sample)

    if segment is None:
        return rule(protected[num].sum(), protected[base].sum(), reference[num].sum(), reference[base].sum())
    work = pd.concat([pd.DataFrame({"protected": protected, "reference": reference}), segment], axis=1)

    def summed(mask, column, name):
        table = work[mask.to_numpy()].groupby("Segment Index")[column].sum().reset_index()
        table.columns = ["Segment Index", name]
        return table

    table = summed(num, "protected", "pro_fav")
    for part in (summed(base, "protected", "pro_sample"), summed(num, "reference", "ref_fav"),
                 summed(base, "reference", "ref_sample")):
        table = table.merge(part, on="Segment Index", how="outer")
    table = table.fillna(0)
    table["metrics"] = [rule(*row) for row in table[["pro_fav", "pro_sample", "ref_fav", "ref_sample"]].to_numpy()]
    # Every segment with rows, whether or not it has a row in the selections: nothing selected is 0/0, NaN.
    labels = segment[["Segment Index", "Segment"]].dropna(subset=["Segment Index"])
    labels = labels.drop_duplicates("Segment Index").sort_values("Segment Index")
    return labels.merge(table[["Segment Index", "metrics"]], on="Segment Index", how="left")[
        ["Segment Index", "Segment", "metrics"]].to_numpy()


def pandas_smd(outcome, reference, protected, segment):
    outcome = pd.Series(np.asarray(outcome, dtype=float))
    protected, reference = np.nan_to_num(protected), np.nan_to_num(reference)

    def rule(pro_sum, ref_sum, pro_out, ref_out, std):
        if pro_sum == 0 or ref_sum == 0 or std == 0:
            return 0
        return (pro_out / pro_sum - ref_out / ref_sum) / std * 100

    if segment is None:
        return rule(protected.sum(), reference.sum(), (outcome * protected).sum(), (outcome * reference).sum(),
                    outcome.std())
    work = pd.concat([pd.DataFrame({"outcome": outcome, "protected_outcome": outcome * protected,
                                    "reference_outcome": outcome * reference, "protected": protected,
                                    "reference": reference}), segment], axis=1)
    grouped = work.groupby("Segment Index")
    table = pd.concat([grouped["protected"].sum(), grouped["reference"].sum(), grouped["protected_outcome"].sum(),
                       grouped["reference_outcome"].sum(), grouped["outcome"].std()], axis=1).fillna(0)
    # In a segment where a group has no rows there is no mean to compare: undefined, not 0.
    table["metrics"] = [np.nan if row[0] == 0 or row[1] == 0 else rule(*row) for row in table.to_numpy()]
    labels = segment[["Segment Index", "Segment"]].drop_duplicates("Segment Index").sort_values("Segment Index")
    return labels.merge(table["metrics"].reset_index(), on="Segment Index")[
        ["Segment Index", "Segment", "metrics"]].to_numpy()


def assert_segment_results_equal(got, want):
    assert got.shape == want.shape
    assert list(got[:, 0]) == list(want[:, 0]) and list(got[:, 1]) == list(want[:, 1])
    np.testing.assert_allclose(got[:, 2].astype(float), want[:, 2].astype(float), rtol=1e-10, atol=1e-12)


# --------------------------------------------------------------------------- fixtures

@pytest.fixture
def classifier_fairness(fairness_frame, fairness_meta, fairness_stubs):
    stub_classifier, _ = fairness_stubs
    frame = fairness_frame
    diagnoser = Fairness(stub_classifier(frame["score"].to_numpy()), ["age", "income"], "target", fairness_meta)
    diagnoser.fit(frame[["age", "income"]].to_numpy(), frame["target"].to_numpy(), ori_x=frame)
    diagnoser.add_reference("sex", "Male")
    diagnoser.add_protected("sex", "Female")
    diagnoser.add_reference("race", "A")
    diagnoser.add_protected("race", "B")
    diagnoser.add_protected("race", "C")
    diagnoser.add_reference("age", (18, 40))
    diagnoser.add_protected("age", (40, 65))
    diagnoser.add_weighted_pair("w_ref", "w_pro")
    return diagnoser


def regression_fairness(fairness_frame, fairness_meta, regressor, values):
    frame = fairness_frame
    diagnoser = Fairness(regressor(values), ["age", "income"], "target", fairness_meta)
    diagnoser.fit(frame[["age", "income"]].to_numpy(), frame["target"].to_numpy(), ori_x=frame)
    diagnoser.add_reference("sex", "Male")
    diagnoser.add_protected("sex", "Female")
    diagnoser.add_weighted_pair("w_ref", "w_pro", "weights")
    return diagnoser


# --------------------------------------------------------------------------- favourable outcome

def test_outcome_rules(classifier_fairness, fairness_frame, fairness_meta, fairness_stubs):
    diagnoser = classifier_fairness
    score = fairness_frame["score"]
    flags = diagnoser.get_outcome(favorable_threshold=score.iloc[0], class_result=True)
    assert flags.iloc[0] == 1 and flags.name == "Prediction" and flags.dtype.kind == "i"
    assert diagnoser.get_outcome(favorable_threshold=score.iloc[0], favorable_class=0, class_result=True).iloc[0] == 0
    pd.testing.assert_series_equal(diagnoser.get_outcome(class_result=True),
                                   diagnoser.get_outcome(favorable_threshold=0.5, favorable_class=1.0,
                                                         class_result=True))
    np.testing.assert_allclose(diagnoser.get_outcome(favorable_class=0), 1 - score)
    np.testing.assert_allclose(diagnoser.get_outcome(favorable_threshold=0.9), score)
    for class_result in (True, False):
        with pytest.raises(KelvraError, match='^Unsupported value of "favorable_class"$'):
            diagnoser.get_outcome(favorable_class=2, class_result=class_result)
    _, regressor = fairness_stubs
    reg = Fairness(regressor([5.0, 1.0, 2.5, 7.0]), ["x"], "y", fairness_meta)
    reg.fit(np.zeros((4, 1)), np.array([1, 2, 3, 10]))
    np.testing.assert_array_equal(reg.get_outcome(class_result=True), [1, 0, 1, 1])  # median 2.5
    np.testing.assert_array_equal(reg.get_outcome(favorable_class=2), [5.0, 1.0, 2.5, 7.0])


# --------------------------------------------------------------------------- calculators (cases of the parts)

PR_CASES = [
    # protected, reference, outcome, label, precision, recall
    ([1, 1, 0, 0], [0, 0, 1, 1], [1, 1, 1, 1], [1, 0, 1, 1], 0.5, 1.0),
    # the protected group has no true positive: precision 0, recall over no actual positive undefined
    ([1, 1, 0, 0], [0, 0, 1, 1], [1, 1, 1, 1], [0, 0, 1, 1], 0, np.nan),
    ([1, 1, 0, 0], [0, 0, 1, 1], [0, 1, 1, 1], [1, 0, 1, 1], 0, 0),
    ([0.5, 2.0, 0, 0], [0, 0, 1.0, 3.0], [1, 1, 1, 1], [1, 0, 1, 0], 0.8, 1.0),
    # the reference group has no true positive: both ratios divide by zero
    ([0.5, 2.0, 0, 0], [0, 0, 1.0, 3.0], [1, 1, 1, 1], [1, 0, 0, 0], np.nan, np.nan),
    ([1, 1, 0, 0], [0, 0, 1, 1], [0, 0, 0, 0], [1, 1, 1, 1], np.nan, np.nan),
]


@pytest.mark.parametrize("pro, ref, outcome, label, precision, recall", PR_CASES)
@pytest.mark.parametrize("favorable_class", [1, 0])
def test_precision_recall_cases(pro, ref, outcome, label, precision, recall, favorable_class):
    args = (pd.Series(outcome), np.array(ref, float), np.array(pro, float), pd.Series(label), favorable_class)
    got_precision, got_recall = Fairness._precision_ratio_cal(*args), Fairness._recall_ratio_cal(*args)
    assert got_precision == pytest.approx(precision, nan_ok=True) and got_recall == pytest.approx(recall, nan_ok=True)
    if precision == 0:
        assert type(got_precision) is int  # the zero rule gives the integer 0


AIR_CASES = [
    # protected (10 rows, 3 favourable) vs reference (20 rows, 12 favourable)
    ([1] * 10 + [0] * 20, [0] * 10 + [1] * 20, [1] * 3 + [0] * 7 + [1] * 12 + [0] * 8, 1, 0.5),
    ([1, 1, 0, 0], [0, 0, 1, 1], [0, 0, 1, 1], 1, 0),  # protected without favourable outcome
    ([1, 1, 0, 0], [0, 0, 1, 1], [1, 0, 0, 0], 1, np.nan),  # reference without: undefined, not 0
    ([2.0, 2.0, 0, 0, 0, 0], [0, 0, 1, 1, 1, 1], [1, 0, 1, 1, 0, 0], 1, 1.0),  # weighted
    ([1, 1, 0, 0], [0, 0, 1, 1], [0, 1, 0, 0], 0, 0.5),  # class 0 counts the zeros
]


@pytest.mark.parametrize("pro, ref, outcome, favorable_class, want", AIR_CASES)
def test_adverse_impact_ratio_cases(pro, ref, outcome, favorable_class, want):
    got = Fairness._adverse_impact_ratio_cal(pd.Series(outcome), np.array(ref, float), np.array(pro, float),
                                             None, favorable_class)
    assert got == pytest.approx(want, nan_ok=True)


SMD_CASES = [
    # outcome, protected, reference, want
    ([1, 2, 3, 4], [1, 1, 0, 0], [0, 0, 1, 1], -154.919334),
    ([1, 2, 3, 4], [0, 0, 1, 1], [1, 1, 0, 0], 154.919334),
    ([1, 2, 3, 4, 10], [1, 1, 0, 0, 0], [0, 0, 1, 1, 0], -2 / np.std([1, 2, 3, 4, 10], ddof=1) * 100),
    # weighted protected mean 3 (not 4) against the reference mean 2
    ([2, 6, 1, 3], [3, 1, 0, 0], [0, 0, 1, 1], (3 - 2) / np.std([2, 6, 1, 3], ddof=1) * 100),
    ([3, 3, 3, 3], [1, 1, 0, 0], [0, 0, 1, 1], 0),
    ([1, 2, 3, 4], [0, 0, 0, 0], [0, 0, 1, 1], 0),
]


@pytest.mark.parametrize("outcome, pro, ref, want", SMD_CASES)
def test_standardized_mean_difference_cases(outcome, pro, ref, want):
    got = Fairness._standardized_mean_difference_cal(pd.Series(outcome, dtype=float), np.array(ref, float),
                                                     np.array(pro, float), None, 0)
    assert got == pytest.approx(want, abs=1e-6)


def test_single_row_smd_is_nan_over_the_table_and_zero_per_segment():
    one = (pd.Series([3.0]), np.array([1.0]), np.array([1.0]))
    assert np.isnan(Fairness._standardized_mean_difference_cal(*one))
    segment = pd.DataFrame({"Segment Index": [0], "Segment": ["s"]})
    result = Fairness._standardized_mean_difference_cal(*one, segment=segment)
    assert result[0, 2] == 0


def test_segments_come_back_in_index_order():
    outcome = pd.Series([1, 0, 1, 1, 0, 1])
    pro, ref = np.array([1, 1, 0, 0, 1, 0.0]), np.array([0, 0, 1, 1, 0, 1.0])
    segment = pd.DataFrame({"Segment Index": [2, 2, 0, 0, 1, 1], "Segment": ["c", "c", "a", "a", "b", "b"],
                            "extra": 1})
    rows = Fairness._adverse_impact_ratio_cal(outcome, ref, pro, segment=segment)
    assert rows.shape == (3, 3)
    assert list(rows[:, 0]) == [0, 1, 2] and list(rows[:, 1]) == ["a", "b", "c"]
    # Segments with no predicted (or no actual) positive are kept, their ratio undefined: 0/0 is no disparity.
    label = pd.Series([1, 1, 1, 1, 0, 1])
    precision = Fairness._precision_ratio_cal(pd.Series([1, 0, 0, 1, 0, 0]), ref, pro, label, segment=segment)
    assert list(precision[:, 0]) == [0, 1, 2]
    # Segment 0: the reference group's one predicted positive is a true one, the protected group has no row.
    assert np.isnan(precision[:, 2].astype(float)).tolist() == [True, True, True]
    empty = Fairness._recall_ratio_cal(outcome, ref, pro, pd.Series([0] * 6), segment=segment)
    assert list(empty[:, 0]) == [0, 1, 2] and np.isnan(empty[:, 2].astype(float)).all()


# --------------------------------------------------------------------------- dispatcher

def test_metric_checks(classifier_fairness, fairness_frame, fairness_meta, fairness_stubs):
    with pytest.raises(KelvraError, match=r'^"SMD" is a regression metric: a classifier\'s groups are compared by '
                                          r'a ratio, "AIR", "Precision" or "Recall"\.$'):
        classifier_fairness.metrics_calculation(SMD)
    for metric in ("FPR", "TNR"):
        with pytest.raises(KelvraError, match=r'^Unsupported value of "metric"\.$'):
            classifier_fairness.metrics_calculation(metric)
    with pytest.raises(KelvraError, match='^Unsupported value of "favorable_class"$'):
        classifier_fairness.metrics_calculation(AIR, favorable_class=2)
    _, regressor = fairness_stubs
    reg = regression_fairness(fairness_frame, fairness_meta, regressor, np.arange(40.0))
    for metric, name in ((AIR, "AIR"), (PRECISION, "Precision"), ("FPR", "FPR")):
        with pytest.raises(KelvraError, match=rf'^"{name}" is a classification metric: a regression predicts no '
                                              r'class; it takes "SMD"\.$'):
            reg.metrics_calculation(metric)
    empty = Fairness(regressor(np.arange(4.0)), ["x"], "y")
    empty.fit(np.zeros((4, 1)), np.arange(4))
    assert empty.metrics_calculation(SMD) == []


@pytest.mark.parametrize("metric", [AIR, PRECISION, RECALL])
@pytest.mark.parametrize("favorable_class, threshold", [(1, None), (0, 0.5), (1, 0.71)])
def test_classifier_metrics_match_pandas(classifier_fairness, metric, favorable_class, threshold):
    diagnoser = classifier_fairness
    df = diagnoser.df
    outcome = (df["Prediction"] >= (0.5 if threshold is None else threshold)).astype(int)
    got = diagnoser.metrics_calculation(metric, favorable_class, threshold)
    want = [pandas_ratio(metric, outcome, df[r].values, df[p].values, df["target"], favorable_class, None)
            for r, p in zip(diagnoser.reference_groups, diagnoser.protected_groups)]
    assert len(got) == 5
    np.testing.assert_allclose(got, want, rtol=1e-12)
    if threshold is None:
        assert got == diagnoser.metrics_calculation(metric, favorable_class, 0.5)


def random_segment_case(seed, n=400):
    """Ties at the threshold, NaN scores, zero/NaN weights, empty and single-row segments, text codes."""
    gen = np.random.default_rng(seed)
    score = np.round(gen.uniform(size=n), 1)
    score[:5] = 0.5
    score[5:9] = np.nan
    codes = gen.choice(["2", "10", "7"], size=n).astype(object)
    codes[10] = "3"  # a single-row segment
    codes[11:14] = np.nan  # rows outside every segment
    segment = pd.DataFrame({"Segment Index": codes, "Segment": ["seg " + str(c) for c in codes]})
    w_ref = np.round(gen.exponential(size=n), 2)
    w_pro = np.round(gen.exponential(size=n), 2)
    w_pro[gen.uniform(size=n) < 0.1] = 0.0
    w_pro[gen.uniform(size=n) < 0.05] = np.nan
    frame = pd.DataFrame({"g": gen.choice(["a", "b", "c", "d"], size=n), "w_ref": w_ref, "w_pro": w_pro,
                          "target": (gen.uniform(size=n) < 0.5).astype(int), "x": gen.uniform(size=n)})
    frame.loc[frame["g"] == "d", "target"] = 0  # a group without positives
    return score, frame, segment


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("metric, favorable_class", [(AIR, 1), (AIR, 0), (PRECISION, 1), (RECALL, 1), (SMD, 1)])
def test_segmented_metrics_match_pandas(seed, metric, favorable_class, fairness_stubs):
    classifier, regressor = fairness_stubs
    score, frame, segment = random_segment_case(seed)
    model = regressor(score) if metric == SMD else classifier(score)
    meta = {"g": "categorical", "w_ref": "numerical", "w_pro": "numerical", "x": "numerical"}
    diagnoser = Fairness(model, ["x"], "target", meta)
    diagnoser.fit(frame[["x"]].to_numpy(), frame["target"].to_numpy(), ori_x=frame)
    diagnoser.add_reference("g", "a")
    for value in ("b", "c", "d"):
        diagnoser.add_protected("g", value)
    diagnoser.add_weighted_pair("w_ref", "w_pro")
    diagnoser.add_reference("x", (0.0, 0.5))
    diagnoser.add_protected("x", (0.5, 2.0))
    df = diagnoser.df
    outcome = df["Prediction"] if metric == SMD else (df["Prediction"] >= 0.5).astype(int)
    for seg in (None, segment):
        got = diagnoser.metrics_calculation(metric, favorable_class, None, seg)
        for i, (r, p) in enumerate(zip(diagnoser.reference_groups, diagnoser.protected_groups)):
            if metric == SMD:
                want = pandas_smd(outcome, df[r].values, df[p].values, seg)
            else:
                want = pandas_ratio(metric, outcome, df[r].values, df[p].values, df["target"], favorable_class, seg)
            if seg is None:
                np.testing.assert_allclose(got[i], want, rtol=1e-10)
            else:
                assert_segment_results_equal(got[i], want)
                assert list(got[i][:, 0])[:2] == ["10", "2"]  # text codes sort as text



def weighted_pair_in_units(frame, meta, model, unit):
    """A diagnoser of the one weighted pair w_ref/w_pro, its weights times ``unit``."""
    frame = frame.assign(w_ref=frame["w_ref"] * unit, w_pro=frame["w_pro"] * unit)
    diagnoser = Fairness(model, ["age", "income"], "target", meta)
    diagnoser.fit(frame[["age", "income"]].to_numpy(), frame["target"].to_numpy(), ori_x=frame)
    diagnoser.add_weighted_pair("w_ref", "w_pro")
    return diagnoser


@pytest.mark.parametrize("unit", [2.0**1020, 2.0**-1000])
def test_weights_in_far_units_give_the_same_metrics(fairness_frame, fairness_meta, fairness_stubs, unit):
    # A power of two changes no digit of a weight, so every rate and mean is the same number; 2**1020 a
    # weight overflows the groups' sums (and a score times a weight) unless the weights are brought near 1.
    classifier, regressor = fairness_stubs
    segment = pd.DataFrame({"Segment Index": fairness_frame["race"].to_numpy(),
                            "Segment": fairness_frame["race"].to_numpy()})
    score = fairness_frame["score"].to_numpy()
    for model, metric in [(classifier(score), AIR), (classifier(score), PRECISION), (classifier(score), RECALL),
                          (regressor(score * 300), SMD)]:
        far = weighted_pair_in_units(fairness_frame, fairness_meta, model, unit)
        near = weighted_pair_in_units(fairness_frame, fairness_meta, model, 1.0)
        for favorable_class in (1, 0):
            assert far.metrics_calculation(metric, favorable_class) == near.metrics_calculation(metric, favorable_class)
            np.testing.assert_array_equal(far.metrics_calculation(metric, favorable_class, segment=segment)[0][:, 2],
                                          near.metrics_calculation(metric, favorable_class, segment=segment)[0][:, 2])
        if metric != SMD:
            np.testing.assert_array_equal(far._metric_matrix(metric, 1, [0.2, 0.5]),
                                          near._metric_matrix(metric, 1, [0.2, 0.5]))
    assert np.isfinite(near.metrics_calculation(SMD)[0])


def test_metric_matrix_rows_equal_single_calls(classifier_fairness, fairness_frame, fairness_meta, fairness_stubs):
    thresholds = [0.2, None, 0.5, 0.77, 0.9]
    for metric in (AIR, PRECISION, RECALL):
        matrix = classifier_fairness._metric_matrix(metric, 0, thresholds)
        assert matrix.shape == (5, 5)
        for row, t in zip(matrix, thresholds):
            np.testing.assert_allclose(row, classifier_fairness.metrics_calculation(metric, 0, t), rtol=1e-12)
    _, regressor = fairness_stubs
    reg = regression_fairness(fairness_frame, fairness_meta, regressor, np.arange(40.0) ** 1.5)
    matrix = reg._metric_matrix(SMD, 1, [1.0, 2.0])
    np.testing.assert_allclose(matrix, [reg.metrics_calculation(SMD)] * 2)
    # The mean difference reads no cut-off; at class 0 it is seen from the lower side.
    assert reg.metrics_calculation(SMD, favorable_threshold=1.0) == reg.metrics_calculation(SMD, 1, 30.0)
    flipped = [-value for value in reg.metrics_calculation(SMD)]
    assert reg.metrics_calculation(SMD, 0, 30.0) == flipped
    np.testing.assert_allclose(reg._metric_matrix(SMD, 0, [1.0]), [flipped])


def test_group_arrays_serve_a_new_score(classifier_fairness):
    from kelvra.diagnoser.fairness import engine

    W, ref, pro = classifier_fairness._group_arrays()
    assert W.shape == (40, len(set(ref) | set(pro))) and len(ref) == 5
    new_score = np.linspace(0, 1, 40)
    values, _, _ = engine.ratio_values(AIR, new_score, None, W, ref, pro, [0.5], 1)
    classifier_fairness.df["Prediction"] = new_score
    np.testing.assert_allclose(values[0, :, 0], classifier_fairness.metrics_calculation(AIR))


def test_agreement_with_fairlearn(fairness_frame, fairness_meta, fairness_stubs):
    fairlearn = pytest.importorskip("fairlearn.metrics")
    classifier, _ = fairness_stubs
    frame = fairness_frame
    diagnoser = Fairness(classifier(frame["score"].to_numpy()), ["age"], "target", fairness_meta)
    diagnoser.fit(frame[["age"]].to_numpy(), frame["target"].to_numpy(), ori_x=frame)
    diagnoser.add_reference("race", "A")
    diagnoser.add_protected("race", "B")
    diagnoser.add_protected("race", "C")
    y_pred = (frame["score"] >= 0.5).astype(int)
    frame_metrics = fairlearn.MetricFrame(
        metrics={"selection": fairlearn.selection_rate, "tpr": fairlearn.true_positive_rate},
        y_true=frame["target"], y_pred=y_pred, sensitive_features=frame["race"]).by_group
    air = diagnoser.metrics_calculation(AIR)
    recall = diagnoser.metrics_calculation(RECALL)
    for i, group in enumerate(["B", "C"]):
        assert air[i] == pytest.approx(frame_metrics.loc[group, "selection"] / frame_metrics.loc["A", "selection"])
        assert recall[i] == pytest.approx(frame_metrics.loc[group, "tpr"] / frame_metrics.loc["A", "tpr"])
    # With two groups the demographic parity ratio is the smaller of AIR and its inverse.
    diagnoser.add_reference("sex", "Male")
    diagnoser.add_protected("sex", "Female")
    sex_air = diagnoser.metrics_calculation(AIR)[-1]
    ratio = fairlearn.demographic_parity_ratio(frame["target"], y_pred, sensitive_features=frame["sex"])
    assert min(sex_air, 1 / sex_air) == pytest.approx(ratio)


def test_segment_table_must_line_up(classifier_fairness):
    good = pd.DataFrame({"Segment Index": np.arange(40) % 3, "Segment": np.arange(40) % 3})
    shuffled = good.sample(frac=1.0, random_state=0)
    for got, want in zip(classifier_fairness.metrics_calculation(AIR, segment=shuffled),
                         classifier_fairness.metrics_calculation(AIR, segment=good)):
        assert_segment_results_equal(got, want)
    bad = [good.iloc[:30], good.set_index(good.index + 5), good[["Segment"]]]
    for segment in bad:
        with pytest.raises(KelvraError):
            classifier_fairness.metrics_calculation(AIR, segment=segment)


def test_metrics_change_nothing(classifier_fairness):
    before = (classifier_fairness.df.copy(), list(classifier_fairness.protected_groups))
    classifier_fairness.metrics_calculation(RECALL, segment=pd.DataFrame({"Segment Index": [0] * 40,
                                                                          "Segment": ["all"] * 40}))
    pd.testing.assert_frame_equal(classifier_fairness.df, before[0])
    assert classifier_fairness.protected_groups == before[1]
