"""A fairness answer is a function of the study's pairs and the call's own arguments.

Every answer of a history of fairness calls is compared with the same call
made first on a fresh service over the same pipeline and pairs, and the AIR
of the metrics view is recounted with pandas at the class and cut-off its
figure states.
"""

import re

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sklearn.linear_model import LogisticRegression

from kelvra.data.base import DataSet
from kelvra.exceptions import KelvraError
from kelvra.workflow.equity_service.equity_service import FairnessAPI
from kelvra.workflow.pipeline import ModelPipeline

PAIRS = {"group_category": ["sex", "age"], "reference_group": ["Male", (20, 45)],
         "protected_group": ["Female", (45, 71)]}
BINNING = {"income": {"type": "quantile", "value": (2, 3)}}


@pytest.fixture(scope="module")
def pipeline(fairness_credit_frame):
    dataset = DataSet(data=fairness_credit_frame.drop(columns=["amount"]))
    dataset.data_prepare(target_name="credit", task_type="classification", test_ratio=0.3, random_state=0)
    estimator = LogisticRegression(max_iter=500).fit(dataset.get_x(dataset.train_idx),
                                                     dataset.get_y(dataset.train_idx))
    return ModelPipeline(dataset=dataset, estimator=estimator)


def fresh_service(pipeline, draw_distances=False):
    api = FairnessAPI(pipeline, original_scale=True)
    api.vi = pd.DataFrame({"Feature Name": api.feature_names, "Importance": np.linspace(1, 0, len(api.feature_names))})
    api.set_groups(**PAIRS)
    if not draw_distances:
        # The distance chart takes most of a history's time, and its numbers are in the result.
        api.fairness.plot_marginal_distance = lambda result, figsize=None, caption=None: None
    return api


def call(api, view, metric, favorable_class, favorable_threshold):
    options = dict(show=view, metric=metric, favorable_class=favorable_class,
                   favorable_threshold=favorable_threshold)
    if view == "data_comparing":  # the distances read neither (given, each is refused by name)
        options = dict(show=view)
    if view == "segmented":
        options.update(segment_feature="age", segment_bins=3)
    elif view == "thresholding":
        options.update(thresholding_bins=7)
    elif view == "binning":
        options.update(binning_dict=BINNING)
    result = api.model_fairness(**options)
    plt.close("all")
    return result


def answer(result):
    """What a user reads: the table (or the distances), the note and the figure's line."""
    caption = None if result.figure is None or result.figure._suptitle is None else result.figure._suptitle.get_text()
    data = result.data
    if isinstance(data, dict):
        data = [np.asarray(distances, dtype=float).tolist() for _, distances in data["value"]["distance_value"]]
    return data, result.msg, caption


def assert_same_answer(got, expected):
    (data, msg, caption), (data0, msg0, caption0) = got, expected
    assert (msg, caption) == (msg0, caption0)
    if isinstance(data0, pd.DataFrame):
        pd.testing.assert_frame_equal(data, data0)
    else:
        assert data == data0


FIRST_ANSWERS = {}
CALLS = st.tuples(st.sampled_from(["metrics", "segmented", "thresholding", "binning", "data_comparing"]),
                  st.sampled_from(["AIR", "Precision", "Recall"]), st.sampled_from([0, 1, None]),
                  st.sampled_from([0.3, 0.5, 0.7, None]))


@settings(max_examples=10, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(history=st.lists(CALLS, min_size=2, max_size=3))
def test_every_answer_of_a_history_is_that_of_a_fresh_study(pipeline, history):
    api = fresh_service(pipeline)
    for arguments in history:
        got = answer(call(api, *arguments))
        if arguments not in FIRST_ANSWERS:  # a first call on a fresh study gives the same answer every time
            FIRST_ANSWERS[arguments] = answer(call(fresh_service(pipeline), *arguments))
        assert_same_answer(got, FIRST_ANSWERS[arguments])


# The two-call histories that answered with the first call's class or cut-off.
@pytest.mark.parametrize("first, second", [
    (("data_comparing", "AIR", 0, 0.5), ("metrics", "AIR", 1, 0.5)),
    (("metrics", "AIR", 1, 0.7), ("segmented", "AIR", 1, 0.5)),
    (("metrics", "AIR", 0, 0.5), ("thresholding", "AIR", 1, 0.5)),
    (("metrics", "AIR", 1, 0.7), ("binning", "AIR", 1, 0.5)),
    (("binning", "AIR", 1, 0.7), ("binning", "AIR", 1, None)),
    (("metrics", "Recall", 0, 0.5), ("metrics", "Recall", 1, 0.5)),
    (("segmented", "AIR", 1, 0.5), ("segmented", "AIR", 0, 0.5)),
])
def test_a_view_after_another_answers_as_it_does_first(pipeline, first, second):
    api = fresh_service(pipeline)
    before = answer(call(api, *second))
    call(api, *first)
    assert_same_answer(answer(call(api, *second)), before)
    # A setting stored by hand is not read either.
    api.set_favorable(favorable_class=0, favorable_threshold=0.9)
    assert_same_answer(answer(call(api, *second)), before)


CAPTION = re.compile(r'^Favourable class ([01]) \("([^"]+)"\), cut-off ([0-9.]+)$')


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(favorable_class=st.sampled_from([0, 1, None]),
       favorable_threshold=st.one_of(st.none(), st.floats(0.05, 0.95).map(lambda v: round(v, 3))),
       before=st.sampled_from([None, ("metrics", "AIR", 0, 0.8), ("binning", "AIR", 1, 0.2)]))
def test_the_stated_class_and_cut_off_recount_the_air(pipeline, favorable_class, favorable_threshold, before):
    api = fresh_service(pipeline)
    if before is not None:
        call(api, *before)
    result = call(api, "metrics", "AIR", favorable_class, favorable_threshold)
    stated = CAPTION.match(result.figure._suptitle.get_text())
    klass, label, cutoff = int(stated.group(1)), stated.group(2), float(stated.group(3))
    # The label is the target's own for that class, its labels in sorted order.
    assert label == sorted(pipeline.dataset.data[pipeline.dataset.target_name].unique())[klass]
    assert (klass, cutoff) == (1 if favorable_class is None else favorable_class,
                               0.5 if favorable_threshold is None else favorable_threshold)
    # The recount: the test rows' probabilities of class 1 and their groups, in pandas.
    test = pipeline.dataset.data.iloc[pipeline.dataset.test_idx].reset_index(drop=True)
    x = pipeline.dataset.get_x(pipeline.dataset.test_idx)
    frame = pd.DataFrame({"sex": test["sex"], "age": test["age"],
                          "p": pipeline.estimator.predict_proba(x)[:, 1]})
    frame["favourable"] = frame["p"] >= cutoff if klass == 1 else frame["p"] < cutoff
    groups = [(frame["sex"] == "Male", frame["sex"] == "Female"),
              (frame["age"].between(20, 45, inclusive="left"), frame["age"].between(45, 71, inclusive="left"))]
    # A reference group with no favourable row leaves the ratio undefined (NaN), not infinite.
    recount = [frame.loc[protected, "favourable"].mean() / frame.loc[reference, "favourable"].mean()
               if frame.loc[reference, "favourable"].any() else np.nan for reference, protected in groups]
    np.testing.assert_allclose(result.data["AIR"].to_numpy(dtype=float), recount, rtol=1e-12)


def test_the_views_store_what_they_are_given_for_the_pages(pipeline):
    api = fresh_service(pipeline)
    call(api, "metrics", "AIR", 0, 0.3)
    assert (api.favorable_class, api.favorable_threshold) == (0, 0.3)
    # A cut-off of the threshold study picks a grid point: no setting.
    call(api, "thresholding", "AIR", 1, 0.7)
    assert (api.favorable_class, api.favorable_threshold) == (1, 0.3)
    call(api, "segmented", "AIR", None, None)
    assert (api.favorable_class, api.favorable_threshold) == (1, 0.3)


def test_the_distance_view_says_no_class_or_cut_off_changes_it(pipeline, monkeypatch):
    captions = []
    monkeypatch.setattr(plt.Figure, "suptitle", lambda fig, text, **k: captions.append(text))
    call(fresh_service(pipeline, draw_distances=True), "data_comparing", "AIR", 0, 0.3)
    assert captions == ["Distances of the features' values between the groups: no favourable class or cut-off "
                        "changes them"]


# --------------------------------------------------------------------------- segment counts, levels, pairs


@pytest.mark.parametrize("feature, bins, refused", [
    ("age", 0, True), ("age", 61, True), ("age", 1001, True), ("age", 2.0, True), ("age", True, True),
    ("age", 60, False), ("race", 0, False), ("race", 1001, True),
])
def test_one_range_message_for_segment_bins(pipeline, feature, bins, refused):
    message = "segment_bins should be an integer from 1 to 60, the number of test rows."
    api = fresh_service(pipeline)
    result = api.model_fairness(show="segmented", segment_feature=feature, segment_bins=bins)
    plt.close("all")
    assert (result.msg == message) if refused else result.msg_type in (None, "info")


def test_segment_bins_past_a_thousand_rows_name_the_ceiling():
    from kelvra.workflow.equity_service._segment_features import check_segment_bins

    for bins in (0, 1001):
        with pytest.raises(KelvraError, match=r"^segment_bins should be an integer from 1 to 1,000\.$"):
            check_segment_bins(bins, 5000)
    check_segment_bins(1000, 5000)


def test_number_and_boolean_levels_are_written_as_they_are(fairness_credit_frame):
    frame = fairness_credit_frame.drop(columns=["amount"]).assign(grade=lambda f: np.arange(len(f)) % 3 + 1.0,
                                                                 flag=lambda f: f["age"] > 45)
    dataset = DataSet(data=frame)
    dataset.data_prepare(target_name="credit", task_type="classification", test_ratio=0.3, random_state=0)
    dataset.meta_info["grade"] = "categorical"
    estimator = LogisticRegression(max_iter=500).fit(dataset.get_x(dataset.train_idx),
                                                     dataset.get_y(dataset.train_idx))
    api = FairnessAPI(ModelPipeline(dataset=dataset, estimator=estimator), original_scale=True)
    refused = api.add_reference("grade", "2.0")
    assert refused.msg == ('The group "grade:2.0" has no rows: the test rows\' values of "grade" are 1.0, 2.0, 3.0 '
                           '(numbers: give 2.0, not the text "2.0").')
    assert api.add_reference("sex", "male").msg == \
        'The group "sex:male" has no rows: the test rows\' values of "sex" are "Female", "Male".'
    assert api.add_reference("flag", "True").msg == (
        'The group "flag:True" has no rows: the test rows\' values of "flag" are the booleans False, True (give the '
        'group as True or False, not the text "True").')
    # Given as the booleans, the groups hold the rows a recount finds.
    given = api.model_fairness(show="metrics", group_category=["flag"], reference_group=[True],
                               protected_group=[False])
    assert given.msg is None
    df = api.get_df()
    assert df["flag:True"].sum() == (df["age"] > 45).sum() and df["flag:False"].sum() == (df["age"] <= 45).sum()


def test_a_replaced_reference_is_said_in_the_result_and_nothing_is_printed(pipeline, capsys):
    api = fresh_service(pipeline)
    api.remove_pair(1)
    api.remove_pair(0)  # the last pair: "sex" keeps its reference, with no pair on it
    call(api, "metrics", "AIR", 1, 0.5)  # refused: no pair
    assert api.model_fairness(show="metrics", **PAIRS).msg is None
    plt.close("all")
    assert api.add_reference("sex", "Female").msg == \
        'The reference group of "sex" is replaced: the pair built on the old one was removed.'
    assert capsys.readouterr().out == ""
