"""Calls that escaped with a library's error or answered in misleading words, each in a table of its family.

Families: values past the float range and other odd values (answered with the
option's range), options a key does not read (refused by name, with the key's
own options), and the messages of calls without a model, a view or a pair.
"""

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier

import kelvra
from kelvra.exceptions import KelvraError

FEATURES = ["income", "debt", "age", "gender"]


def _credit(n=240, seed=4):
    """Credit-like rows whose category " male" has a space at its edge (and "male" is another category)."""
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({"income": gen.lognormal(10, 0.4, n), "debt": gen.uniform(0, 1, n),
                          "age": gen.integers(20, 70, n).astype(float),
                          "gender": gen.choice([" male", "male", "female"], n)})
    logit = 3 * (frame["debt"] - 0.5) + 0.8 * (frame["gender"] == " male")
    frame["default"] = (gen.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return frame


def _experiment(frame, target="default", task="classification"):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target=target, task_type=task, test_ratio=0.3, random_state=0, silent=True)
    return exp


@pytest.fixture(scope="module")
def exp():
    exp = _experiment(_credit())
    assert exp.model_train(model=["glm", "xgb2"]).msg is None
    return exp


# ------------------------------------------------------------------ escapes

ESCAPE_CASES = [
    # A parameter past the float range gets the range, as 2**63 does.
    ({"model": "glm", "params": {"glm": {"l1_regularization": 10**400}}},
     "l1_regularization of glm should be a number from 0 to 100; got an integer of 401 digits."),
    ({"model": "glm", "params": {"glm": {"l2_regularization": -10**5000}}},
     "l2_regularization of glm should be a number from 0 to 100; got an integer of 5,001 digits."),
    ({"model": "xgb2", "params": {"xgb2": {"reg_lambda": 10**400}}},
     "reg_lambda of xgb2 should be a number from 0 to 100; got an integer of 401 digits."),
    ({"model": "xgb1", "params": {"xgb1": {"eta": 10**5000}}}, "eta of xgb1 should be a number from 0 to 1; got "),
    ({"model": "reludnn", "params": {"reludnn": {"learning_rate": 10**400}}},
     "learning_rate of reludnn should be a number from "),
]


@pytest.mark.parametrize("arguments, message", ESCAPE_CASES, ids=[c[1].split(" should")[0] for c in ESCAPE_CASES])
def test_parameters_past_the_float_range_are_answered_with_the_range(exp, arguments, message):
    board = exp.model_api.get_leaderboard().copy()
    result = exp.model_train(**arguments)
    assert result.msg_type == "error" and result.msg.startswith(message), result.msg
    pd.testing.assert_frame_equal(exp.model_api.get_leaderboard(), board)


@pytest.mark.parametrize("show", ["frailzone", "overfit"])
@pytest.mark.parametrize("slice_features", [["income"], ["income", "debt"]])
def test_a_vanishing_threshold_draws_its_regions_on_finite_axes(exp, show, slice_features):
    # 5e-324 times a classifier's score makes every region weak: the threshold line is then at infinity.
    result = exp.model_diagnose(model="xgb2", show=show, slice_features=slice_features, threshold=5e-324)
    assert result.msg_type != "error", result.msg
    if result.figure is not None:
        for ax in result.figure.axes:
            assert np.isfinite(ax.get_xlim()).all() and np.isfinite(ax.get_ylim()).all()


def test_names_given_twice_or_as_lists_are_answered_in_words(exp):
    # A feature named twice is taken once, and the message says so (for a pair too).
    for show, option, names in (("multivariate", "multi_features", FEATURES * 2),
                                ("multivariate", "multi_features", ["age", "age", "debt"]),
                                ("bivariate", "bi_features", ["age", "age", "debt"])):
        result = exp.eda(show=show, **{option: names})
        assert result.figure is not None and result.msg_type == "info", result.msg
        repeated = ", ".join(f'"{name}"' for name in dict.fromkeys(names) if names.count(name) > 1)
        said = f"{option} names {repeated} more than once; each feature is taken once."
        # The association matrix also says which statistic each pair holds.
        assert result.msg == said if show == "bivariate" else result.msg.startswith(said + " A pair's association")
    # A list of lists is no pair of names.
    assert exp.model_interpret(model="glm", show="glm_coef_plot", bi_features=[["age"], ["income"]]).msg \
        .startswith("bi_features is not an option of glm_coef_plot.")
    assert exp.model_interpret(model="xgb2", show="global_effect_plot", bi_features=[["age"], ["income"]]).msg \
        .startswith("Unsupported value of bi_features.")


def test_a_model_trained_but_not_registered_is_named_so(exp):
    for call in (exp.model_api.get_model, exp.model_api.get_model_config):
        with pytest.raises(KelvraError, match=r'^The model "xgb2" is trained but not registered; register it '
                                              r'first with register\(model="xgb2"\)\.'):
            call("xgb2")
        with pytest.raises(KelvraError, match=r'^No registered model is named "nope"'):
            call("nope")


# ------------------------------------------------------------------ options a key does not read

PAIR_OF_GENDER = {"group_category": ["gender"], "reference_group": ["male"], "protected_group": ["female"]}
PAIR_OPTIONS = "group_category, reference_group, protected_group, weighted"
# (call, arguments, the option refused, its key, the key's options as the message lists them)
UNREAD_CASES = [
    ("model_explain", {"model": "xgb2", "show": "pfi", "uni_feature": "age"}, "uni_feature", "pfi",
     "n_repeats, use_test, figsize"),
    ("model_explain", {"model": "xgb2", "show": "lime", "grid_size": 5}, "grid_size", "lime",
     "sample_id, centered, use_test, original_scale, figsize"),
    ("model_explain", {"model": "xgb2", "show": "pdp", "uni_feature": "age", "sample_id": 7}, "sample_id", "pdp",
     "uni_feature, bi_features, sample_size, grid_size, response_method, use_test, original_scale, sliced_line, "
     "figsize"),
    ("model_interpret", {"model": "glm", "show": "glm_coef_table", "depth": 5}, "depth", "glm_coef_table",
     "use_test, original_scale"),
    ("model_interpret", {"model": "xgb2", "show": "global_fi", "sample_id": 3}, "sample_id", "global_fi",
     "use_test, figsize"),
    ("segmented_diagnose", {"model": "xgb2", "show": "segment_table", "slice_bins": 7}, "slice_bins",
     "segment_table", "segment_feature, segment_method, segment_bins, rank_metric, metric, original_scale"),
    ("model_compare", {"models": ["glm", "xgb2"], "show": "accuracy_plot", "alpha": 0.2}, "alpha", "accuracy_plot",
     "metric, figsize"),
    ("eda", {"show": "univariate", "uni_feature": "age", "multi_type": "correlation_graph"}, "multi_type",
     "univariate", "uni_feature, figsize"),
    ("data_quality", {"show": "drift_test_info", "threshold": 0.9}, "threshold", "drift_test_info", "dataset"),
    # Fairness: every study reads the group pairs; the distances no favourable outcome; no study original_scale.
    ("model_fairness", {"model": "xgb2", "show": "metrics", **PAIR_OF_GENDER, "segment_bins": 7}, "segment_bins",
     "metrics", f"{PAIR_OPTIONS}, metric, favorable_class, favorable_threshold, metric_threshold, figsize"),
    ("model_fairness", {"model": "xgb2", "show": "thresholding", **PAIR_OF_GENDER, "metric_threshold": 0.8},
     "metric_threshold", "thresholding",
     f"{PAIR_OPTIONS}, metric, performance_metric, favorable_class, favorable_threshold, thresholding_bins, figsize"),
    ("model_fairness", {"model": "xgb2", "show": "data_comparing", **PAIR_OF_GENDER, "favorable_threshold": 0.3},
     "favorable_threshold", "data_comparing", f"{PAIR_OPTIONS}, distance_metric, figsize"),
    ("model_fairness", {"model": "glm", "show": "segmented", **PAIR_OF_GENDER, "segment_feature": "age",
                        "original_scale": True}, "original_scale", "segmented",
     f"{PAIR_OPTIONS}, segment_feature, segment_bins, metric, favorable_class, favorable_threshold, "
     "metric_threshold, figsize"),
    ("model_fairness_compare", {"models": ["glm", "xgb2"], "show": "metrics", **PAIR_OF_GENDER,
                                "performance_metric": "AUC"}, "performance_metric", "metrics",
     f"{PAIR_OPTIONS}, metric, favorable_class, favorable_threshold, metric_threshold, figsize"),
    ("model_fairness_compare", {"models": ["glm", "xgb2"], "show": "metrics", **PAIR_OF_GENDER,
                                "segment_feature": "age"}, "segment_feature", "metrics",
     f"{PAIR_OPTIONS}, metric, favorable_class, favorable_threshold, metric_threshold, figsize"),
]


@pytest.mark.parametrize("name, arguments, option, key, reads", UNREAD_CASES,
                         ids=[f"{c[0]}-{c[3]}-{c[2]}" for c in UNREAD_CASES])
def test_an_option_the_key_does_not_read_is_refused_by_name(exp, name, arguments, option, key, reads):
    result = getattr(exp, name)(**arguments)
    assert result.msg == f"{option} is not an option of {key}. Its options are {reads}."
    # Without it the same call answers.
    arguments = {k: v for k, v in arguments.items() if k != option}
    assert getattr(exp, name)(**arguments).msg_type != "error"


def test_ice_reads_the_first_of_bi_features(exp):
    pair = exp.model_explain(model="xgb2", show="ice", bi_features=["age", "income"], sample_size=20)
    one = exp.model_explain(model="xgb2", show="ice", uni_feature="age", sample_size=20)
    assert pair.msg is None and list(pair.data.columns)[0] == "age"
    pd.testing.assert_frame_equal(pair.data, one.data)


# ------------------------------------------------------------------ messages

MODEL_SERVICES = ["model_diagnose", "model_explain", "model_interpret", "segmented_diagnose", "model_fairness"]


@pytest.mark.parametrize("name", MODEL_SERVICES)
def test_without_a_model_the_first_trained_one_answers(exp, name):
    # No view either: the keys of the first model's service, not a refusal of the model.
    listed = getattr(exp, name)()
    assert "The choices are" in listed.msg and "Unsupported value of model" not in listed.msg


@pytest.mark.parametrize("name, arguments", [
    ("model_diagnose", {"show": "accuracy_table"}),
    ("model_explain", {"show": "pfi"}),
    ("model_interpret", {"show": "glm_coef_table"}),
    ("segmented_diagnose", {"show": "segment_table"}),
])
def test_the_default_model_is_named_and_answers_as_it_does_by_name(exp, name, arguments):
    named = getattr(exp, name)(model="glm", **arguments)
    default = getattr(exp, name)(**arguments)
    assert default.msg.endswith('Model "glm", the first of "glm", "xgb2"; name another with model="...".')
    default.raise_for_msg()  # the note beside the answer is no failure
    frame = getattr(default.data, "data", default.data)
    pd.testing.assert_frame_equal(frame, getattr(named.data, "data", named.data))


def test_a_refusal_for_the_default_model_names_it():
    # The first model reads one feature (a selection before its training), the second all three: a
    # refusal listing the first one's features must say which model it is about.
    gen = np.random.default_rng(0)
    frame = pd.DataFrame(gen.normal(size=(300, 3)), columns=["a", "b", "c"])
    frame["default"] = (gen.uniform(size=300) < 1 / (1 + np.exp(-2 * frame["a"]))).astype(int)
    exp = _experiment(frame)
    exp.feature_select(method="cor", threshold=0.05)
    assert exp.dataset.feature_names == ["a"] and exp.model_train(model="glm").msg is None
    exp.feature_select(method="cor", threshold=0.0)
    assert exp.model_train(model="xgb2").msg is None
    note = 'Model "glm", the first of "glm", "xgb2"; name another with model="...".'
    for name, arguments in (("model_explain", {"show": "pdp", "uni_feature": "c"}),
                            ("model_diagnose", {"show": "frailzone", "slice_features": ["c"]}),
                            ("segmented_diagnose", {"show": "segment_table", "segment_feature": "c"})):
        refused = getattr(exp, name)(**arguments)
        option = next(key for key in arguments if key != "show")
        assert refused.msg == f'Unsupported value of {option}. The choices are "a". {note}'
        assert str(refused.exception) == refused.msg
        assert getattr(exp, name)(model="xgb2", **arguments).msg_type != "error"


def test_interpretation_messages_say_what_to_do():
    exp = _experiment(_credit())
    assert exp.model_interpret().msg == 'Need to run "model_train" or "register" first.'
    exp.model_train(model=RandomForestClassifier(n_estimators=5, random_state=0), name="rf")
    exp.model_train(model="glm")
    # The first model with an interpretation is taken; an outside one is pointed to model_explain.
    # "glm" is not the first model of all: the first with an interpretation.
    assert exp.model_interpret(show="glm_coef_table").msg.endswith(
        'Model "glm", the first with an interpretation of "rf", "glm"; name another with model="...".')
    assert exp.model_interpret(model="rf", show="global_fi").msg == (
        'Interpretation serves the built-in interpretable models (glm, gam, tree, figs, xgb1, xgb2, ebm, '
        'reludnn); "rf" is not one of them: model_explain explains any model.')
    assert exp.model_interpret(model="glm").msg == ('Give show, one of the keys glm offers. The choices are '
                                                    '"global_fi", "local_fi", "glm_coef_plot", "glm_coef_table".')


def test_hstatistics_of_a_one_feature_model_say_why_the_table_is_empty():
    exp = _experiment(_credit()[["debt", "default"]])
    exp.model_train(model="glm")
    result = exp.model_explain(model="glm", show="hstats")
    assert result.msg_type == "info" and "reads one feature, so there is no pair" in result.msg
    assert list(result.data.columns) == ["Feature 1", "Feature 2", "Importance"] and result.data.empty


def test_levels_with_edge_spaces_are_quoted_where_tables_and_figures_name_them(exp):
    table = exp.segmented_diagnose(model="xgb2", show="segment_table", segment_feature="gender").data
    assert sorted(table["Segment"]) == ['" male"', "female", "male"]
    note = exp.segmented_diagnose(model="xgb2", show="accuracy_table", segment_feature="gender",
                                  segment_id=int(table.index[table["Segment"] == '" male"'][0])).msg
    assert note.startswith('Segment ') and '"gender" " male" (' in note
    # At a threshold near zero every region is weak: one a category, counted as pandas counts the test rows.
    counts = exp.dataset.data.iloc[exp.dataset.test_idx]["gender"].value_counts()
    weak = exp.model_diagnose(model="xgb2", show="frailzone", slice_features=["gender"], threshold=1e-9).data
    assert dict(zip(weak["gender"], weak["#Test"])) == {
        "{" + (f'"{level}"' if level != level.strip() else level) + "}": count for level, count in counts.items()}
    overfit = exp.model_diagnose(model="xgb2", show="overfit", slice_features=["gender"], threshold=1e-9).data
    assert '" male"' in " ".join(overfit["gender"])
    for show in ("pdp", "ale"):
        figure = exp.model_explain(model="xgb2", show=show, uni_feature="gender", original_scale=True).figure
        ticks = {tick.get_text() for tick in figure.axes[0].get_xticklabels()} - {""}
        assert ticks == {'" male"', "female", "male"}, ticks
