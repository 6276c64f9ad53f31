"""Every facade dispatcher, and the checks on scored data, against a table of odd values per option.

Each odd value must come back as a result or a message (never an exception),
within a few seconds of processor time on a small table, and must leave
nothing behind: the good call afterwards gives the result it gave before.
"""

import copy
import inspect
import time

import numpy as np
import pandas as pd
import pytest
from pandas.io.formats.style import Styler
from sklearn.ensemble import IsolationForest
from sklearn.linear_model import LogisticRegression

import kelvra
from kelvra import precomputed_checks
from kelvra.data.outlier_detection import KvPCA
from kelvra.utils import TestResult
from kelvra.workflow.equity_service._records import pair_snapshot

ODD_VALUES = {
    "None": None, "nan": np.nan, "inf": np.inf, "-inf": -np.inf, "-1": -1, "0": 0, "2**63": 2**63,
    "True": True, "empty text": "", "empty list": [], "(0, 0)": (0, 0), "(8,)": (8,),
    "unknown name": "no_such_name", "array": np.array([1, 0]),
}
# The options of the dispatchers and scored-data checks also meet an int no float holds:
# their numbers are compared and their sizes counted as ints, never converted first.
# 10**5000 is past the digits Python writes out: no message may write it with str().
OPTION_VALUES = {**ODD_VALUES, "10**400": 10**400, "10**5000": 10**5000}

# A refusal is quick; a value that is accepted runs on 400 rows (280 training)
# in a second or two of processor time.  The bound is the calling thread's
# processor time, not the wall clock, and generous: only a runaway setting
# (a loop that never ends) spends it; a machine under load makes a call wait,
# and its shared caches and cores cost some processor time too.  Tables this
# small run on one thread, so the caller's time is the work's.
SECONDS = 60

GROUPS = {"group_category": ["gender"], "reference_group": ["male"], "protected_group": ["female"]}
MODELS = ["glm", "xgb2"]

# (dispatcher, good call, options given odd values); the good call sets the rest.
FACADE_CASES = [
    ("eda", {"show": "univariate", "uni_feature": "income"},
     ["show", "uni_feature", "bi_features", "multi_features", "multi_type", "figsize"]),
    ("eda", {"show": "bivariate", "bi_features": ["income", "debt"]}, ["bi_features"]),
    ("eda", {"show": "multivariate"}, ["multi_features", "multi_type"]),
    ("data_quality", {"show": "integrity_single_column_check"}, ["show", "dataset", "figsize"]),
    ("data_quality", {"show": "drift_test_distance"}, ["distance_metric", "psi_buckets", "show_feature"]),
    ("model_diagnose", {"model": "xgb2", "show": "frailzone", "slice_features": ["income"]},
     ["model", "show", "slice_features", "slice_method", "bins", "threshold", "min_samples", "use_test", "metric",
      "original_scale", "figsize"]),
    ("model_diagnose", {"model": "xgb2", "show": "reliability_perf"}, ["alpha", "bins"]),
    ("model_diagnose", {"model": "xgb2", "show": "reliability_marginal"},
     ["alpha", "show_feature", "bins", "threshold", "original_scale"]),
    ("model_diagnose", {"model": "xgb2", "show": "accuracy_residual"}, ["show_feature", "use_test"]),
    ("model_diagnose", {"model": "xgb2", "show": "resilience_shift_histogram"}, ["show_feature", "n_clusters"]),
    ("model_diagnose", {"model": "xgb2", "show": "robustness_perf_worst"}, ["alpha"]),
    ("model_diagnose", {"model": "xgb2", "show": "resilience_distance"},
     ["resilience_method", "immu_feature", "alpha", "n_clusters", "psi_buckets", "distance_metric"]),
    ("model_diagnose", {"model": "xgb2", "show": "robustness_perf"},
     ["perturb_features", "perturb_method", "perturb_size"]),
    ("model_explain", {"model": "xgb2", "show": "pdp", "uni_feature": "income", "sample_size": 100},
     ["model", "show", "uni_feature", "bi_features", "sample_size", "grid_size", "response_method", "sliced_line",
      "use_test", "original_scale", "figsize"]),
    ("model_explain", {"model": "xgb2", "show": "hstats", "sample_size": 50}, ["grid_size"]),
    ("model_explain", {"model": "xgb2", "show": "ale", "bi_features": ["income", "debt"], "sample_size": 100},
     ["bi_features", "grid_size", "sliced_line"]),
    ("model_explain", {"model": "xgb2", "show": "ice", "uni_feature": "debt"}, ["uni_feature", "sample_size"]),
    ("model_explain", {"model": "xgb2", "show": "shap_scatter", "uni_feature": "debt", "sample_size": 50},
     ["uni_feature", "sample_size"]),
    ("model_explain", {"model": "xgb2", "show": "pfi"}, ["n_repeats"]),
    ("model_explain", {"model": "xgb2", "show": "lime", "sample_id": 3}, ["sample_id", "centered"]),
    ("model_explain", {"model": "xgb2", "show": "shap_waterfall", "sample_id": 3, "sample_size": 50},
     ["sample_id"]),
    ("model_interpret", {"model": "xgb2", "show": "global_effect_plot", "uni_feature": "income"},
     ["model", "show", "uni_feature", "bi_features", "sliced_line", "original_scale", "use_test", "figsize"]),
    ("model_interpret", {"model": "xgb2", "show": "local_fi", "sample_id": 3}, ["sample_id", "centered"]),
    ("model_interpret", {"model": "tree", "show": "tree_global"}, ["tree_idx", "root", "depth"]),
    ("model_interpret", {"model": "tree", "show": "tree_local", "sample_id": 3}, ["sample_id", "tree_idx"]),
    ("model_compare", {"models": MODELS, "show": "overfit", "slice_feature": "income"},
     ["models", "show", "slice_feature", "slice_method", "bins", "min_samples", "metric", "original_scale",
      "figsize"]),
    ("model_compare", {"models": MODELS, "show": "reliability_perf"}, ["alpha", "bins"]),
    ("model_compare", {"models": MODELS, "show": "accuracy_plot"}, ["metric"]),
    ("model_compare", {"models": MODELS, "show": "reliability_bandwidth"}, ["alpha"]),
    ("model_compare", {"models": MODELS, "show": "robustness_perf_worst"}, ["alpha"]),
    ("model_compare", {"models": MODELS, "show": "resilience_distance"},
     ["resilience_method", "immu_feature", "alpha", "n_clusters", "psi_buckets", "distance_metric"]),
    ("model_compare", {"models": MODELS, "show": "robustness_perf"},
     ["perturb_features", "perturb_method", "perturb_size"]),
    ("segmented_diagnose", {"model": "xgb2", "show": "segment_table"},
     ["model", "show", "segment_feature", "segment_method", "segment_bins", "metric", "rank_metric"]),
    ("segmented_diagnose", {"model": "xgb2", "show": "frailzone", "segment_id": 1, "slice_features": ["income"]},
     ["segment_id", "slice_features", "slice_method", "slice_bins", "threshold", "min_samples", "use_test",
      "original_scale", "figsize"]),
    ("segmented_diagnose", {"model": "xgb2", "show": "accuracy_residual", "segment_id": 1,
                            "show_feature": "income"}, ["segment_id", "show_feature"]),
    ("segmented_diagnose", {"model": "xgb2", "show": "distribution_shift", "segment_id": 1},
     ["distance_metric", "psi_buckets", "show_feature"]),
    ("model_fairness", {"model": "xgb2", "show": "metrics"},
     ["model", "show", "metric", "favorable_class", "group_category", "reference_group", "protected_group",
      "favorable_threshold", "metric_threshold", "weighted", "figsize", "use_solas"]),
    ("model_fairness", {"model": "xgb2", "show": "segmented", "segment_feature": "income"},
     ["segment_feature", "segment_bins"]),
    ("model_fairness", {"model": "xgb2", "show": "thresholding"},
     ["thresholding_bins", "performance_metric"]),
    ("model_fairness", {"model": "xgb2", "show": "binning", "binning_dict": {"income": {"type": "quantile",
                                                                                       "value": (2, 3)}}},
     ["binning_dict", "binning_original", "binning_highlight"]),
    ("model_fairness", {"model": "xgb2", "show": "data_comparing", "distance_metric": "PSI"},
     ["distance_metric", "favorable_class"]),
    ("model_fairness_compare", {"models": MODELS, "show": "metrics"},
     ["models", "show", "metric", "favorable_class", "group_category", "reference_group", "protected_group",
      "favorable_threshold", "metric_threshold"]),
    ("model_fairness_compare", {"models": MODELS, "show": "segmented", "segment_feature": "income"},
     ["segment_feature", "segment_bins"]),
]

# Dispatchers that change what the experiment holds run on an experiment of their own.
# (data_loader is left to its own tests: a text is a name looked up online, and
# its Spark options start a Java session.)
STATE_CASES = [
    ("data_summary", {"silent": True}, ["feature_type", "feature_exclude", "silent"]),
    ("data_prepare", {"target": "default", "task_type": "classification", "test_ratio": 0.3, "random_state": 0,
                      "silent": True},
     ["target", "sample_weight", "task_type", "split_method", "test_ratio", "random_state"]),
    ("feature_select", {"method": "cor", "threshold": 0.01, "apply_result": False},
     ["method", "corr_algorithm", "preset", "threshold", "figsize", "apply_result"]),
    ("feature_select", {"method": "rcit", "kernel_size": 5, "n_forward_phase": 1, "apply_result": False},
     ["kernel_size", "n_forward_phase"]),
    ("model_train", {"model": "glm"}, ["model", "name", "params"]),
    ("register", {"model": "glm", "name": "kept"}, ["model", "name", "support_hpo"]),
]

SCORED_CASES = [
    ("test_frailzone", {"slice_features": ["X0"]},
     ["slice_features", "slice_method", "metric", "bins", "threshold", "min_samples", "use_test", "figsize"]),
    ("test_reliability_marginal", {}, ["alpha", "bins", "threshold", "show_feature"]),
    ("test_resilience_distance", {},
     ["resilience_method", "immu_feature", "metric", "alpha", "n_clusters", "psi_buckets", "distance_metric"]),
    ("test_accuracy_residual", {}, ["show_feature", "use_test", "figsize"]),
]


# Experiments built once per table and setting: (a copy of the table, whether trained, the experiment).
_BUILT = []


def _built(frame, train):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="default", task_type="classification", test_ratio=0.3, random_state=0, silent=True)
    if train:
        assert exp.model_train(model=MODELS).msg is None
    return exp


def _experiment(credit_frame, train=True):
    """An experiment of its own on ``credit_frame``, prepared (and its two models trained): a deep copy, an
    experiment as independent as a fresh one, of the one built for an equal table. Most tests change what
    theirs holds; building it took a tenth of a second, most of it training."""
    for frame, trained, exp in _BUILT:
        if trained == train and frame.dtypes.equals(credit_frame.dtypes) and frame.equals(credit_frame):
            return copy.deepcopy(exp)
    exp = _built(credit_frame, train)
    _BUILT.append((credit_frame.copy(), train, exp))
    return copy.deepcopy(exp)


@pytest.fixture(scope="module")
def trained(credit_frame):
    exp = _experiment(credit_frame)
    assert exp.model_train(model="tree").msg is None
    # The fairness services keep their group pairs: defined once, here.
    assert exp.model_fairness(model="xgb2", show="metrics", **GROUPS).msg is None
    assert exp.model_fairness_compare(models=MODELS, show="metrics", **GROUPS).msg is None
    return exp


def _same(before, after):
    """Whether two results hold the same data (tables compared by value)."""
    if isinstance(before, Styler):
        before, after = before.data, after.data
    if isinstance(before, (pd.DataFrame, pd.Series)):
        try:
            pd.testing.assert_frame_equal(pd.DataFrame(before), pd.DataFrame(after), check_exact=False)
        except AssertionError:
            return False
        return True
    if isinstance(before, dict):
        return before.keys() == after.keys() and all(_same(before[k], after[k]) for k in before)
    return type(before) is type(after) and (before is None or repr(before) == repr(after))


def _answers(call, kwargs, label):
    """Call once; the answer must be a result or a message, given within SECONDS of processor time."""
    start = time.thread_time()
    result = call(**kwargs)
    elapsed = time.thread_time() - start
    assert isinstance(result, TestResult), (label, result)
    assert result.msg is not None or result.data is not None or result.figure is not None, label
    assert elapsed < SECONDS, (label, elapsed)
    return result


def _odd_calls(call, good, options):
    for option in options:
        # A group list is read with the other two: an accepted one would add a pair.
        others = GROUPS if option in GROUPS else {}
        for label, value in OPTION_VALUES.items():
            _answers(call, {**good, **others, option: value}, f"{option}={label}")


def _drive(call, good, options, check_same=True):
    before = _answers(call, good, "good call")
    assert before.msg is None or before.msg_type != "error", before.msg
    _odd_calls(call, good, options)
    unknown = _answers(call, {**good, "bogus": 1}, "unknown keyword")
    assert unknown.msg.startswith("bogus is not an option of") and ". Its options are " in unknown.msg
    after = _answers(call, good, "good call after")
    if check_same:
        assert after.msg == before.msg and _same(before.data, after.data)
    return after


@pytest.mark.parametrize("name, good, options", FACADE_CASES,
                         ids=[f"{case[0]}-{case[1].get('show')}" for case in FACADE_CASES])
def test_odd_values_answer_with_a_message_and_change_nothing(trained, name, good, options):
    _drive(getattr(trained, name), good, options)


@pytest.mark.parametrize("name, good, options", STATE_CASES, ids=[case[0] for case in STATE_CASES])
def test_odd_values_leave_the_experiments_data_and_models_as_they_were(credit_frame, name, good, options):
    exp = _experiment(credit_frame, train=name in ("feature_select", "register"))
    board = None if name not in ("feature_select",) else exp.model_api.get_leaderboard()
    # A good registration cannot be repeated under its name: it comes last, once.
    odd_only = name == "register"
    call = getattr(exp, name)
    _odd_calls(call, good, options)
    assert _answers(call, {**good, "bogus": 1}, "unknown keyword").msg.startswith("bogus is not an option of")
    if odd_only:
        # Only the values a user could mean registered anything: a text name,
        # None (the model's own name) and support_hpo=True (under "kept").
        assert set(exp.model_api.registered_pipeline) == {"glm", "kept", "no_such_name"}
        assert exp.model_api.get_leaderboard_registered()["Model"].tolist() == \
            list(exp.model_api.registered_pipeline)
        return
    assert exp.dataset.target_name == "default" and exp.dataset.task_type == "classification"
    answered = call(**good)
    # A note may say how a number was computed (a category's score); nothing is refused.
    assert answered.msg is None or answered.msg_type == "info", answered.msg
    if board is not None:
        pd.testing.assert_frame_equal(exp.model_api.get_leaderboard(), board)


@pytest.fixture(scope="module")
def scored():
    gen = np.random.default_rng(3)
    x = gen.uniform(size=(300, 3))
    y = x[:, 0] + x[:, 1] ** 2 + gen.normal(scale=0.1, size=300)
    prediction = x[:, 0] + x[:, 1] ** 2
    return {"x": x, "y": y, "prediction": prediction, "task_type": "regression",
            "feature_names": ["X0", "X1", "X2"], "feature_types": ["numerical"] * 3}


@pytest.mark.parametrize("name, good, options", SCORED_CASES, ids=[case[0] for case in SCORED_CASES])
def test_scored_data_checks_answer_odd_values_with_a_message(scored, capsys, name, good, options):
    call = getattr(precomputed_checks, name)
    _drive(lambda **kwargs: call(**scored, **kwargs), good, options)


@pytest.fixture(scope="module")
def scored_classification(scored):
    labels = (scored["y"] > np.median(scored["y"])).astype(float)
    proba = np.clip(scored["prediction"] / 2, 0.01, 0.99)
    return {**scored, "y": labels, "prediction": (proba > 0.5).astype(float), "prediction_proba": proba,
            "task_type": "classification"}


SCORED_FUNCTIONS = [name for name in precomputed_checks.__all__ if name.startswith("test_")]
# Functions that answer classification only; the others run on the regression data.
CLASSIFICATION_ONLY = ("test_accuracy_plot", "test_reliability_perf", "test_reliability_calibration")


@pytest.mark.parametrize("name", SCORED_FUNCTIONS)
def test_every_argument_of_the_scored_data_checks_answers_odd_values(scored, scored_classification, capsys, name):
    call = getattr(precomputed_checks, name)
    data = scored_classification if name in CLASSIFICATION_ONLY else scored
    good = {"slice_features": ["X0"]} if name in ("test_frailzone", "test_overfit") else {}
    arguments = list(inspect.signature(inspect.unwrap(call)).parameters)
    _drive(lambda **kwargs: call(**{**data, **kwargs}), good, arguments)


# Ints past the float range (10**400): refused in the words the same call gives a float out of its range
# (2.0 where that is out of range, else infinity), never an OverflowError of the conversion.
# (dispatcher or scored-data check, good call, option, the float answered alike)
BEYOND_FLOAT_CASES = [
    ("model_diagnose", {"model": "xgb2", "show": "frailzone", "slice_features": ["income"]}, "threshold", np.inf),
    ("model_diagnose", {"model": "xgb2", "show": "resilience_distance"}, "alpha", 2.0),
    ("model_diagnose", {"model": "xgb2", "show": "reliability_table"}, "alpha", 2.0),
    ("model_diagnose", {"model": "xgb2", "show": "robustness_perf_worst"}, "alpha", 2.0),
    ("model_compare", {"models": MODELS, "show": "reliability_perf"}, "alpha", 2.0),
    ("model_compare", {"models": MODELS, "show": "reliability_bandwidth"}, "alpha", 2.0),
    ("model_compare", {"models": MODELS, "show": "resilience_distance"}, "alpha", 2.0),
    ("model_compare", {"models": MODELS, "show": "robustness_perf_worst"}, "alpha", 2.0),
    ("model_compare", {"models": MODELS, "show": "robustness_perf"}, "perturb_size", 2000.0),
    ("segmented_diagnose", {"model": "xgb2", "show": "frailzone", "segment_id": 1, "slice_features": ["income"]},
     "threshold", np.inf),
    ("model_fairness", {"model": "xgb2", "show": "metrics"}, "favorable_threshold", 2.0),
    ("model_fairness", {"model": "xgb2", "show": "metrics"}, "metric_threshold", np.inf),
    ("model_fairness_compare", {"models": MODELS, "show": "metrics"}, "favorable_threshold", 2.0),
    ("test_reliability_marginal", {}, "threshold", np.inf),
    ("test_reliability_marginal", {}, "alpha", 2.0),
    ("test_reliability_table", {}, "alpha", 2.0),
    ("test_resilience_distance", {}, "alpha", 2.0),
    ("test_frailzone", {"slice_features": ["X0"]}, "threshold", np.inf),
]


def _message(trained, scored, name, kwargs):
    if name.startswith("test_"):
        return getattr(precomputed_checks, name)(**scored, **kwargs).msg
    return getattr(trained, name)(**kwargs).msg


@pytest.mark.parametrize("name, good, option, alike", BEYOND_FLOAT_CASES,
                         ids=[f"{case[0]}-{case[1].get('show')}-{case[2]}" for case in BEYOND_FLOAT_CASES])
def test_ints_past_the_float_range_get_the_range_message_of_the_call(trained, scored, capsys, name, good, option,
                                                                      alike):
    expected = _message(trained, scored, name, {**good, option: alike})
    # A classifier's reliability views take no alpha: refused by name whatever its value.
    assert expected is not None and ("should" in expected or "Unsupported" in expected
                                     or expected.startswith(f"{option} is not an option")), expected
    for value in (10**400, -10**400):
        message = _message(trained, scored, name, {**good, option: value})
        # The classifier's threshold echoes the value it refuses: 2.0, or the size of the int.
        assert message == expected.replace("(got 2.0)", "(got an integer of 401 digits)"), (value, message)


@pytest.mark.parametrize("groups", [
    {"group_category": ["age"], "reference_group": [[10**400, 2]], "protected_group": [(40, 50)]},
    {"group_category": ["age"], "reference_group": [(20, 40)], "protected_group": [(40, -10**400)]},
    {"group_category": ["gender", "age"], "reference_group": ["male", (20, 40)],
     "protected_group": ["female", (2**1100, 2**1101)]},
])
@pytest.mark.parametrize("name", ["model_fairness", "model_fairness_compare"])
def test_group_bounds_past_the_float_range_are_refused_keeping_the_pairs(trained, name, groups):
    models = {"model": "xgb2"} if name == "model_fairness" else {"models": MODELS}
    held = _held_pairs(trained)
    result = getattr(trained, name)(show="metrics", **models, **groups)
    assert result.msg == "A numeric group should be given as a (lower, upper) pair of numbers within the float range."
    assert result.data is None and _held_pairs(trained) == held


HUGE = 10**5000  # past the 4,300 digits Python writes out with str()


@pytest.mark.parametrize("cells", [[10**400] * 400, [HUGE] + [1] * 399, [2.5] * 399 + [-10**400],
                                   ["a"] * 399 + [10**400]])
def test_a_column_past_the_float_range_is_refused_at_load_keeping_the_data(credit_frame, cells):
    exp = _experiment(credit_frame, train=False)
    loaded = exp.data_loader(data=credit_frame.assign(big=cells))
    assert loaded.msg.startswith('The column "big" holds whole numbers past the float range (about 1.8e308)')
    assert "big" not in exp.dataset.columns and exp.dataset.target_name == "default"
    as_array = kelvra.Experiment().data_loader(data=credit_frame.assign(big=cells).to_numpy())
    assert as_array.msg.startswith('The column "X5" holds whole numbers past the float range')
    # Whole numbers a float holds, however long, load as numbers.
    assert kelvra.Experiment().data_loader(data=credit_frame.assign(big=[2**64] * 400)).msg is None


def test_both_leaderboards_are_tables_without_rows_before_any_model(credit_frame):
    exp = _experiment(credit_frame, train=False)
    names = list(exp.dataset.scoring)
    columns = ["Model", *[f"test_{m}" for m in names], *[f"train_{m}" for m in names], "Time"]
    api = exp.model_api
    for board in (api.get_leaderboard(), api.get_leaderboard(rank_metric="AUC"), api.get_leaderboard_registered()):
        assert isinstance(board, pd.DataFrame) and board.empty and list(board.columns) == columns
    with pytest.raises(kelvra.exceptions.KelvraError, match="^Unsupported value of rank_metric"):
        api.get_leaderboard(rank_metric="abc")


@pytest.mark.parametrize("board", ["get_leaderboard", "get_leaderboard_registered"])
def test_odd_rank_metrics_are_answered_with_the_metrics_to_rank_by(credit_frame, board):
    # The leaderboards return a table, not a result: a refused value raises KelvraError, naming the metrics.
    exp = _experiment(credit_frame)
    exp.register("glm")
    call = getattr(exp.model_api, board)
    before = call()
    names = list(exp.dataset.scoring)
    for label, value in ODD_VALUES.items():
        if value is None:
            pd.testing.assert_frame_equal(call(rank_metric=value), before)
            continue
        with pytest.raises(kelvra.exceptions.KelvraError) as refused:
            call(rank_metric=value)
        assert str(refused.value).endswith("task are " + ", ".join(names) + "."), label
    for name in names:
        assert sorted(call(rank_metric=name)["Model"]) == sorted(before["Model"])
    pd.testing.assert_frame_equal(call(), before)


FAIRNESS_CASES = [case for case in FACADE_CASES if case[0].startswith("model_fairness")]
# Group lists that a study refuses half way: the third pair repeats the second one.
REPEATED_PAIR = {"group_category": ["gender", "age", "age"], "reference_group": ["male", (20, 40), (20, 40)],
                 "protected_group": ["female", (40, 55), (40, 55)]}
# A column's protected groups share its one reference group.
SHARED_REFERENCE = {**REPEATED_PAIR, "protected_group": ["female", (40, 55), (55, 70)]}


def _held_pairs(exp):
    """The group pairs of every fairness service the experiment keeps (a service without pairs is left out)."""
    pairs = {key: pair_snapshot(held[1].fairness) for key, held in exp._services.items()
             if hasattr(held[1], "fairness")}
    return {key: held for key, held in pairs.items() if held != ((), (), ())}


@pytest.mark.parametrize("name, good, options", FAIRNESS_CASES,
                         ids=[f"{case[0]}-{case[1].get('show')}" for case in FAIRNESS_CASES])
def test_refused_fairness_calls_keep_the_stored_group_pairs(credit_frame, name, good, options):
    exp = _experiment(credit_frame)
    call = getattr(exp, name)
    # Every call names groups, so that a call refused after adding some pairs would keep them.
    for option in options:
        for label, value in ODD_VALUES.items():
            before = _held_pairs(exp)
            result = call(**{**good, **GROUPS, option: value})
            if result.data is None and result.figure is None:
                assert _held_pairs(exp) == before, f"{option}={label}"
    before = _held_pairs(exp)
    assert call(**{**good, **REPEATED_PAIR}).msg == "Repeated protected group."
    assert _held_pairs(exp) == before
    shared = call(**{**good, **SHARED_REFERENCE})
    assert shared.data is not None or shared.figure is not None, shared.msg
    assert any(pairs[0] == ("gender", "age", "age") for pairs in _held_pairs(exp).values())


def test_a_refused_study_on_a_service_without_pairs_adds_none(credit_frame):
    exp = _experiment(credit_frame)
    bad_binning = {"income": {"type": "no_such_method", "value": 3}}
    assert exp.model_fairness(model="xgb2", show="metrics", **REPEATED_PAIR).msg.startswith("Repeated")
    assert exp.model_fairness(model="xgb2", show="binning", **GROUPS, binning_dict=bad_binning).msg is not None
    assert exp.model_fairness_compare(models=MODELS, show="metrics", **REPEATED_PAIR).msg.startswith("Repeated")
    assert _held_pairs(exp) == {}
    # The next study without groups has nothing to run on.
    assert exp.model_fairness(model="xgb2", show="metrics").msg.startswith("No group selected")
    assert exp.model_fairness_compare(models=MODELS, show="metrics").msg.startswith("No group selected")


def test_large_perturbations_of_compared_classifiers_answer(rare_default_credit_frame):
    # Large perturbations leave some worst-sample scores undefined: the box plot still draws.
    exp = _experiment(rare_default_credit_frame)
    for size in (3, 3.0, 10):
        result = _answers(exp.model_compare, {"models": MODELS, "show": "robustness_perf_worst",
                                              "perturb_size": size}, f"perturb_size={size}")
        assert result.figure is not None
        # The undefined scores are named in a note.
        assert result.msg is None or (result.msg_type == "info" and "is undefined (NaN)" in result.msg)


# ------------------------------------------------------------------ estimators
from kelvra.exceptions import KelvraError  # noqa: E402
from sklearn.utils._param_validation import InvalidParameterError  # noqa: E402
from kelvra.models import KVCLASSIFIER, KVREGRESSOR  # noqa: E402

# Settings that keep a fit of each family short, unless the odd value replaces one.
QUICK = {"gam": {"n_splines": 5, "max_iter": 20}, "xgb1": {"n_estimators": 10}, "xgb2": {"n_estimators": 10},
         "figs": {"max_iter": 5}, "reludnn": {"hidden_layer_sizes": (4,), "max_epochs": 20},
         "ebm": {"outer_bags": 1, "max_rounds": 20, "interactions": 0}}
ESTIMATOR_CASES = [(key, task) for key in ("glm", "gam", "xgb1", "xgb2", "tree", "figs", "reludnn", "ebm")
                   for task in ("regression", "classification")]
# A refusal is a clear error of the value; anything else (an index or zero-division error, a hang) is a fault.
REFUSALS = (ValueError, TypeError, KelvraError)
# Settings typed as text, driven through every option beside the values above (None and True among them).
ODD_SETTINGS = {"number as text": "3", "word": "deep"}
# Settings that a library would take and fail on (or wrap around) inside: each is refused at fit
# by the parameter check, which names the parameter.
ENGINE_LIMITS = {
    "glm": [("feature_names", -1), ("feature_types", 5)],
    "figs": [("max_depth", "3"), ("max_depth", "deep"), ("max_iter", "3")],
    "xgb1": [("eta", True), ("max_bin", 1), ("max_bin", 10**12), ("mono_increasing_list", None)],
    "xgb2": [("eta", True), ("max_bin", 1), ("max_bin", 10**12), ("mono_increasing_list", None),
             ("mono_decreasing_list", None)],
    "ebm": [("max_bins", 2), ("max_interaction_bins", 2), ("interactions", [(0,)])],
}


def _estimator_table(task):
    gen = np.random.default_rng(4)
    x = gen.uniform(size=(80, 3))
    value = x[:, 0] + 2 * x[:, 1] - x[:, 2]
    return x, value if task == "regression" else (value > value.mean()).astype(int)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("key, task", ESTIMATOR_CASES, ids=[f"{key}-{task}" for key, task in ESTIMATOR_CASES])
def test_estimators_refuse_odd_settings_and_inputs_or_predict_finite_values(key, task):
    registry = KVREGRESSOR if task == "regression" else KVCLASSIFIER
    x, y = _estimator_table(task)
    base = QUICK.get(key, {})
    for option in registry[key]().get_params(deep=False):
        for label, value in {**ODD_VALUES, **ODD_SETTINGS}.items():
            model = registry[key](**{**base, option: value})
            start = time.thread_time()
            try:
                model.fit(x, y)
                prediction = np.asarray(model.predict(x))
            except REFUSALS:
                continue
            finally:
                assert time.thread_time() - start < SECONDS, (option, label)
            assert prediction.shape == (len(x),), (option, label)
            if task == "regression":
                assert np.isfinite(prediction).all(), (option, label)
            else:
                assert np.isfinite(model.predict_proba(x)).all(), (option, label)

    for option, value in ENGINE_LIMITS.get(key, ()):
        with pytest.raises(InvalidParameterError, match=f"'{option}' parameter"):
            registry[key](**{**base, option: value}).fit(x, y)

    model = registry[key](**base).fit(x, y)
    for label, value in ODD_VALUES.items():
        with pytest.raises(REFUSALS):
            model.predict(value)
    before = model.predict(x)
    with pytest.raises(REFUSALS):
        model.predict(np.c_[x, x[:, :1]])
    np.testing.assert_array_equal(model.predict(x), before)


# ------------------------------------------------------------ answers that name their cause
def _scored_call(name, **changes):
    """A scored-data check on the regression data (classification when probabilities are given)."""
    gen = np.random.default_rng(5)
    x = gen.uniform(size=(60, 2))
    labels = (x[:, 0] > 0.5).astype(float)
    data = {"x": x, "y": x[:, 0], "prediction": x[:, 0], "task_type": "regression"}
    if "prediction_proba" in changes:
        data.update(y=labels, prediction=labels, task_type="classification")
    good = {"slice_features": ["X0"]} if name in ("test_frailzone", "test_overfit") else {}
    return lambda: getattr(precomputed_checks, name)(**{**data, **good, **changes})


def _with_nan(row, column, value=np.nan):
    x = np.random.default_rng(5).uniform(size=(60, 2))
    x[row, column] = value
    return x


def _by_name_pipeline():
    from sklearn.compose import ColumnTransformer
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler

    return Pipeline([("columns", ColumnTransformer([("scaled", StandardScaler(), ["income"])])),
                     ("forest", RandomForestClassifier(n_estimators=5))])


# (label, call on the trained experiment or on scored data, what its message says)
CAUSE_CASES = [
    ("scored: every row tested", lambda exp: _scored_call("test_accuracy_table", test_idx=np.arange(60))(),
     "The training part is empty: test_idx holds every row."),
    # ---- the parts' rows as the preparation of the experiment's data takes them
    ("scored: parts sharing rows", lambda exp: _scored_call("test_accuracy_table", train_idx=np.arange(40),
                                                            test_idx=np.arange(30, 60))(),
     "train_idx and test_idx should not share rows."),
    ("scored: a training row twice", lambda exp: _scored_call("test_accuracy_table", train_idx=np.zeros(40, int))(),
     "train_idx has repeated positions."),
    ("scored: a test row twice", lambda exp: _scored_call("test_reliability_table",
                                                          test_idx=np.r_[np.arange(10), 3])(),
     "test_idx has repeated positions."),
    ("scored: one test row", lambda exp: _scored_call("test_accuracy_table", train_idx=np.arange(59),
                                                      test_idx=np.array([59]))(),
     "The test part holds 1 row: each of the training and the test part needs at least 2."),
    ("scored: one training row", lambda exp: _scored_call("test_accuracy_table", train_idx=np.array([0]))(),
     "The training part holds 1 row: each of the training and the test part needs at least 2."),
    ("scored: too few rows to split", lambda exp: _scored_call("test_accuracy_table", x=np.eye(5), y=np.arange(5.0),
                                                               prediction=np.arange(5.0))(),
     "x holds 5 rows: split without train_idx and test_idx, a part would hold fewer than 2"),
    ("scored: inf in x", lambda exp: _scored_call("test_resilience_distance", x=_with_nan(2, 1, np.inf))(),
     "x should hold finite numbers: 1 value is NaN or infinite (row 2)."),
    ("scored: NaN in x of frailzone", lambda exp: _scored_call("test_frailzone", x=_with_nan(4, 0))(),
     "x should hold finite numbers"),
    ("scored: NaN in x of overfit", lambda exp: _scored_call("test_overfit", x=_with_nan(4, 1))(),
     "x should hold finite numbers"),
    ("scored: probabilities above 1", lambda exp: _scored_call("test_reliability_table",
                                                               prediction_proba=np.full(60, 3.0))(),
     "prediction_proba should hold probabilities from 0 to 1; row 0 holds 3."),
    ("scored: probabilities below 0", lambda exp: _scored_call("test_reliability_perf",
                                                               prediction_proba=np.full(60, -0.5))(),
     "prediction_proba should hold probabilities from 0 to 1; row 0 holds -0.5."),
    ("scored: nested names", lambda exp: _scored_call("test_accuracy_table", feature_names=[["X0"], "X1"])(),
     "feature_names should be a list of 2 texts, one per column of x."),
    ("ale grid of one on a number", lambda exp: exp.model_explain(model="xgb2", show="ale", uni_feature="income",
                                                                 grid_size=1),
     "grid_size should be at least 2 for the ALE of a numerical feature."),
    ("download mode", lambda exp: kelvra.Experiment().data_loader(data="Friedman", mode=np.array([1, 2])),
     'Unsupported value of mode. The choices are "external", "internal".'),
    ("segment bins of a comparison", lambda exp: exp.model_fairness_compare(
        models=MODELS, show="segmented", segment_feature="income", segment_bins=0, **GROUPS),
     "segment_bins should be an integer from 1 to"),
    ("pipeline picking columns by name", lambda exp: exp.model_train(model=_by_name_pipeline(), name="by_name"),
     "A pipeline that picks columns by name is fitted on the table yourself and given to register."),
    ("rcit selecting nothing", lambda exp: exp.feature_select(method="rcit", threshold=0, kernel_size=5,
                                                              n_forward_phase=1),
     'The selection by "rcit" with threshold 0.0 keeps no feature'),
    # ---- undefined numbers and misleading messages: answered in words
    ("resilience distance, worst samples are every test row",
     lambda exp: exp.model_diagnose(model="xgb2", show="resilience_distance", resilience_method="outer-sample",
                                    alpha=1.0),
     "No distance to show: the worst samples at alpha=1 leave no other test samples to compare them with"),
    ("resilience shift, worst samples are every test row", lambda exp: exp.model_diagnose(
        model="xgb2", show="resilience_shift_density", alpha=1.0),
     "No shift to show: the worst samples at alpha=1 leave no other test samples to compare them with"),
    ("scored: resilience distance, worst samples are every test row",
     lambda exp: _scored_call("test_resilience_distance", resilience_method="hard-sample", alpha=1.0)(),
     "No distance to show: the worst samples at alpha=1 leave no other test samples to compare them with"),
    ("resilience distance of one cluster", lambda exp: exp.model_diagnose(
        model="xgb2", show="resilience_distance", resilience_method="worst-cluster", n_clusters=1),
     "No distance to show: the worst cluster at n_clusters=1 holds every test sample"),
    ("compared resilience distance of one cluster", lambda exp: exp.model_compare(
        models=MODELS, show="resilience_distance", resilience_method="worst-cluster", n_clusters=1),
     "No distance to show: the worst cluster at n_clusters=1 holds every test sample"),
    ("compared worst ratio past any float", lambda exp: exp.model_compare(
        models=MODELS, show="robustness_perf_worst", alpha=1e308),
     "alpha should be one of 0.1, 0.2, ..., 0.9 and 1.0."),
    ("compared worst ratio not offered", lambda exp: exp.model_compare(
        models=MODELS, show="robustness_perf_worst", alpha=1.5),
     "alpha should be one of 0.1, 0.2, ..., 0.9 and 1.0."),
    ("interpret key of 10,000 characters", lambda exp: _short_echo(exp.model_interpret(model="xgb2", show="x" * 10**4)),
     '"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..." (a text of 10,000 characters) is not a supported key by xgb2.'),
    ("interpret key given a table", lambda exp: _short_echo(exp.model_interpret(
        model="xgb2", show=pd.DataFrame(np.zeros((30, 3))))),
     "a DataFrame of 30 rows and 3 columns is not a supported key by xgb2."),
    ("register a name of 10,000 characters", lambda exp: _short_echo(exp.register("x" * 10**4)),
     "No trained model is named \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\" (a text of 10,000 characters)."),
    ("local effects of no row", lambda exp: exp.model_interpret(model="xgb2", show="local_fi", sample_id=None),
     "sample_id should be an integer from 0 to 279."),
    ("local effects of a fractional row", lambda exp: exp.model_interpret(model="xgb2", show="local_ei",
                                                                          sample_id=1.5),
     "sample_id should be an integer from 0 to 279."),
    ("lime of no row on the test side", lambda exp: exp.model_explain(model="xgb2", show="lime", sample_id=None,
                                                                      use_test=True),
     "sample_id should be an integer from 0 to 119."),
    ("a feature of dates", lambda exp: _prepared_anew(exp, opened=pd.date_range("2020-01-01", periods=400)),
     'The column "opened" holds dates or times, which the models cannot read: exclude it with '
     'data_summary(feature_exclude=["opened"]), or load the table again with numbers in their place'),
    ("a target with missing values", lambda exp: _prepared_anew(
        exp, default=exp.dataset.data["default"].where(np.arange(400) % 7 > 0)),
     'The target "default" has 58 missing values (of 400 rows): drop those rows and load the table again, '
     'data_loader(data=table.dropna(subset=["default"])).'),
    # ---- end of undefined numbers and misleading messages
    # ---- group bounds: NaN is none, and an overlap names the pair and what both groups would hold
    ("a NaN group bound", lambda exp: exp.model_fairness(
        model="xgb2", show="metrics", group_category=["age"], reference_group=[[np.nan, 80]],
        protected_group=[[20, 40]]),
     "A numeric group should be given as a (lower, upper) pair of numbers; NaN is no bound (got nan, 80)."),
    ("one value as a numeric group", lambda exp: exp.model_fairness(
        model="xgb2", show="metrics", group_category=["age", "age"], reference_group=[[20, 40], [20, 40]],
        protected_group=[[40, 60], 70]),
     'protected_group[1] should be a (lower, upper) pair of numbers, not 70: "age" is a numerical column, whose '
     'groups are ranges. To compare its values one by one, read it as categories first: '
     'data_summary(feature_type={"age": "categorical"}).'),
    ("overlapping group ranges", lambda exp: exp.model_fairness_compare(
        models=MODELS, show="metrics", group_category=["age"], reference_group=[[30, 80]],
        protected_group=[[20, 40]]),
     'Overlapped group range. The protected group "20<=age<40" and the reference group "30<=age<80" share '
     "30<=age<40: a pair compares two groups with no row in common."),
    # ---- options a key does not read are checked as the key that reads them would
    ("diagnose: a cluster count of no cluster method", lambda exp: exp.model_diagnose(
        model="xgb2", show="resilience_distance", n_clusters=-1), "n_clusters should be an integer from 1 to 1000."),
    ("select: rcit's random features given to cor", lambda exp: exp.feature_select(method="cor", kernel_size=-1),
     "kernel_size should be an integer from 1 to 10000."),
    # ---- ... or, where the dispatcher takes each option by name, refused by name
    ("explain: a row given to pfi", lambda exp: exp.model_explain(model="xgb2", show="pfi", sample_id=HUGE),
     "sample_id is not an option of pfi. Its options are n_repeats, use_test, figsize."),
    ("interpret: a row given to a global view", lambda exp: exp.model_interpret(
        model="glm", show="global_fi", sample_id=-3),
     "sample_id is not an option of global_fi. Its options are use_test, figsize."),
    ("quality: outlier removal given to the drift test", lambda exp: exp.data_quality(
        show="drift_test_distance", remove_outliers="x"), "remove_outliers is not an option of drift_test_distance. "
     "Its options are dataset, distance_metric, psi_buckets, show_feature, figsize."),
    ("compare: a slicing method given to accuracy", lambda exp: exp.model_compare(
        models=MODELS, show="accuracy_plot", slice_method=1j),
     "slice_method is not an option of accuracy_plot. Its options are metric, figsize."),
    ("fairness: a segment feature given to metrics", lambda exp: exp.model_fairness(
        model="xgb2", show="metrics", segment_feature=5, **GROUPS), "segment_feature is not an option of metrics."),
    ("fairness comparison: a segment feature given to metrics", lambda exp: exp.model_fairness_compare(
        models=MODELS, show="metrics", segment_feature="nosuch", **GROUPS),
     "segment_feature is not an option of metrics."),
    # ... and where the keys reading one differ, as the least strict of them would (or by name, as above)
    ("compare: a ratio given to a view reading none", lambda exp: exp.model_compare(
        models=MODELS, show="accuracy_plot", alpha=5.0),
     "alpha is not an option of accuracy_plot. Its options are metric, figsize."),
    ("compare: a NaN ratio given to robustness", lambda exp: exp.model_compare(
        models=MODELS, show="robustness_perf", alpha=np.nan), "alpha is not an option of robustness_perf. Its "
     "options are perturb_features, perturb_method, perturb_size, metric, figsize."),
    ("diagnose: a ratio given to the cluster method", lambda exp: exp.model_diagnose(
        model="xgb2", show="resilience_distance", resilience_method="worst-cluster", alpha=5.0),
     "alpha should be one of 0.1, 0.2, ..., 0.9 and 1.0."),
    ("segmented: a feature shown given to the segment table", lambda exp: exp.segmented_diagnose(
        model="xgb2", show="segment_table", show_feature="nosuch"),
     "show_feature is not an option of segment_table. Its options are segment_feature, segment_method, segment_bins, rank_metric, metric, original_scale."),
    ("segmented: a segment given to the segment table", lambda exp: exp.segmented_diagnose(
        model="xgb2", show="segment_table", segment_id=-1), "segment_id is not an option of segment_table."),
    ("segmented: sliced features given to the accuracy table", lambda exp: exp.segmented_diagnose(
        model="xgb2", show="accuracy_table", segment_id=0, slice_features=["nosuch"]),
     "slice_features is not an option of accuracy_table. Its options are segment_feature, segment_method, segment_bins, rank_metric, metric, segment_id."),
    ("segmented: three sliced features given to the segment table", lambda exp: exp.segmented_diagnose(
        model="xgb2", show="segment_table", slice_features=["age", "age", "age"]),
     "slice_features is not an option of segment_table."),
    ("explain: a feature given to pfi", lambda exp: exp.model_explain(model="xgb2", show="pfi", uni_feature=5),
     "uni_feature is not an option of pfi. Its options are n_repeats, use_test, figsize."),
    ("interpret: a feature given to a global view", lambda exp: exp.model_interpret(
        model="glm", show="global_fi", uni_feature="nosuch"),
     "uni_feature is not an option of global_fi. Its options are use_test, figsize."),
    ("quality: a level given to the drift test", lambda exp: exp.data_quality(
        show="drift_test_distance", threshold=2.0), "threshold is not an option of drift_test_distance."),
    ("quality: a detector given to the drift test", lambda exp: exp.data_quality(
        show="drift_test_info", method="nosuch"),
     "method is not an option of drift_test_info. Its options are dataset."),
    ("eda: a relation drawing given to one feature's view", lambda exp: exp.eda(
        show="univariate", uni_feature="age", multi_type="nosuch"),
     "multi_type is not an option of univariate. Its options are uni_feature, figsize."),
    ("eda: a feature given to the relations' view", lambda exp: exp.eda(show="multivariate", uni_feature="nosuch"),
     "uni_feature is not an option of multivariate. Its options are multi_features, multi_type, figsize."),
    ("fairness: a highlighted configuration given to metrics", lambda exp: exp.model_fairness(
        model="xgb2", show="metrics", binning_highlight=-1, **GROUPS),
     "binning_highlight is not an option of metrics."),
    ("fairness: a highlighted configuration of no form given to binning", lambda exp: exp.model_fairness(
        model="xgb2", show="binning", binning_highlight=-1, **GROUPS),
     "binning_highlight should be a configuration ID, an integer from 0."),
    # ---- names and values too long for Python to write out: named all the same
    ("target too long to write", lambda exp: exp.data_prepare(target=HUGE, task_type="classification", silent=True),
     '"target" must be str'),
    ("weight too long to write", lambda exp: exp.data_prepare(target="default", sample_weight=HUGE,
                                                              task_type="classification", silent=True),
     '"sample_weight" must be str'),
    ("excluded column too long to write", lambda exp: exp.data_summary(feature_exclude=[HUGE], silent=True),
     "an integer of 5,001 digits is not a column of the data."),
    ("typed column too long to write", lambda exp: exp.data_summary(feature_type={HUGE: "numerical"}, silent=True),
     "an integer of 5,001 digits is not a column of the data."),
    ("reference group too long to write", lambda exp: exp.model_fairness(
        model="xgb2", show="metrics", group_category=["gender"], reference_group=[HUGE], protected_group=["female"]),
     'The group "gender:an integer of 5,001 digits" has no rows'),
    ("binned feature too long to write", lambda exp: exp.model_fairness(
        model="xgb2", show="binning", **GROUPS, binning_dict={HUGE: {"type": "quantile", "value": (2, 3)}}),
     "an integer of 5,001 digits is not a feature of the model."),
]
# Nested lists of different lengths, which numpy cannot shape, are refused naming the argument.
RAGGED = [[1, 2], [3]]
CAUSE_CASES += [(f"scored: ragged {name}",
                 lambda exp, name=name: _scored_call("test_accuracy_table", **{name: RAGGED})(),
                 f"{name} holds lists of different lengths: it should be an array with one value (or one row of "
                 "values) per sample.")
                for name in ("x", "y", "prediction", "prediction_proba", "train_idx", "test_idx")]
CAUSE_CASES += [("scored: deeper ragged x",
                 lambda exp: _scored_call("test_reliability_table", x=[[[1], [2]], [[3], 4]])(),
                 "x holds lists of different lengths")]


def _short_echo(result):
    """The result, once its message is checked to echo the refused value in a line, not whole."""
    assert result.msg is not None and len(result.msg) < 400, len(result.msg or "")
    return result


def _prepared_anew(exp, **columns):
    """The preparation's answer on the experiment's table with these columns set, in an experiment of its own."""
    other = kelvra.Experiment()
    other.data_loader(data=exp.dataset.data.assign(**columns))
    return other.data_prepare(target="default", task_type="classification", test_ratio=0.3, random_state=0,
                              silent=True)


def _held_state(exp):
    return (exp.model_api.get_leaderboard(), exp.model_api.get_leaderboard_registered(),
            list(exp.dataset.feature_names), len(exp.data_api.fs_list))


@pytest.mark.filterwarnings("ignore")
def test_refusals_name_their_cause_and_change_nothing(credit_frame):
    exp = _experiment(credit_frame)
    # Nothing registered yet: the registered board is a table of its columns, and a bad metric is refused.
    empty = exp.model_api.get_leaderboard_registered()
    assert empty.empty and list(empty.columns) == list(exp.model_api.get_leaderboard().columns)
    with pytest.raises(kelvra.exceptions.KelvraError, match="^Unsupported value of rank_metric"):
        exp.model_api.get_leaderboard_registered(rank_metric="abc")
    before = _held_state(exp)
    for label, call, message in CAUSE_CASES:
        result = call(exp)
        assert result.msg is not None and message in result.msg, (label, result.msg)
        assert result.data is None and result.figure is None, label
    after = _held_state(exp)
    pd.testing.assert_frame_equal(after[0], before[0])
    pd.testing.assert_frame_equal(after[1], before[1])
    assert after[2:] == before[2:]
    # A trained model registered under a name of its own keeps its training time.
    board = exp.register("xgb2", name="my_xgb2").data
    assert board["Time"].tolist() == exp.model_api.get_leaderboard().set_index("Model").loc[["xgb2"], "Time"].tolist()
    # The residuals of a segment default to the prediction, as for the whole model.
    residual = exp.segmented_diagnose(model="xgb2", show="accuracy_residual", segment_id=1)
    assert residual.msg_type != "error" and residual.figure is not None
    # A column mixing True, 1 and text keeps its promise: its missing values are a category, and the models train.
    mixed = credit_frame.assign(mixed=np.array([True, 1, "a", None], dtype=object)[np.arange(len(credit_frame)) % 4])
    mixed_exp = _experiment(mixed, train=False)
    assert "kept as a category of their own" in mixed_exp.data_prepare(
        target="default", task_type="classification", test_ratio=0.3, random_state=0).msg
    assert mixed_exp.model_train(model=MODELS).msg is None
    # True/False features are read as 1 and 0: the figures of a weak or overfit region draw.
    flags = _with_nan(0, 0, 0) > 0.5
    for name in ("test_frailzone", "test_overfit"):
        result = _scored_call(name, x=flags, y=flags[:, 0] * 2.0, prediction=np.where(flags[:, 0], 0.0, 2.0),
                              threshold=None)()
        assert result.msg is None or result.msg_type == "info", (name, result.msg)


# ------------------------------------------------- values without a sound answer
# Each call below once crashed, took the kernel down or kept an unusable entry:
# now each is answered in words and leaves what the experiment holds as it was.
# (Spark paths and options are in tests/data/test_ingest_spark.py: they start a Java session.)
HUGE_FIGURE = (10**4, 10**4)
FIGURE_BOUND = "figsize should be from 0.01 to 50 inches a side (1 to 5,000 pixels at 100 dpi)."
NOT_A_DETECTOR = "IsolationForest is not an outlier detector kelvra can read: a detector needs fit(X)"
DETECTOR_CHOICES = ("kelvra's detectors are KvIsolationForest, KvClusterLOF, KvPCA, CentroidFork, KvKNN, KvHBOS, "
                    "OneClassSVM and KvECOD, from kelvra.data.outlier_detection: pass one as an object")
TEXT_NAME = "name should be a non-empty string."


def _fitted_classifier(exp):
    from sklearn.linear_model import LogisticRegression

    x, y = exp.model_api.make_pipeline(None).get_data(train=True)[:2]
    return LogisticRegression().fit(x, y)


def _with_column(credit_frame, values):
    return credit_frame.assign(extra=[values[i % len(values)] for i in range(len(credit_frame))])


# (dispatcher, arguments, the message's start); a callable argument is built from the experiment.
UNANSWERED_CASES = [
    ("eda", {"show": "univariate", "uni_feature": "income", "figsize": HUGE_FIGURE}, FIGURE_BOUND),
    ("data_quality", {"show": "drift_test_distance", "figsize": HUGE_FIGURE}, FIGURE_BOUND),
    ("feature_select", {"method": "cor", "threshold": 0.01, "apply_result": False, "figsize": HUGE_FIGURE},
     FIGURE_BOUND),
    ("model_diagnose", {"model": "xgb2", "show": "accuracy_residual", "figsize": HUGE_FIGURE}, FIGURE_BOUND),
    ("model_explain", {"model": "glm", "show": "pfi", "figsize": HUGE_FIGURE}, FIGURE_BOUND),
    ("model_interpret", {"model": "glm", "show": "global_fi", "figsize": HUGE_FIGURE}, FIGURE_BOUND),
    ("model_compare", {"models": MODELS, "show": "accuracy_plot", "figsize": HUGE_FIGURE}, FIGURE_BOUND),
    ("segmented_diagnose", {"model": "xgb2", "show": "accuracy_residual", "segment_id": 0, "figsize": HUGE_FIGURE},
     FIGURE_BOUND),
    ("model_fairness", {"model": "xgb2", "show": "metrics", **GROUPS, "figsize": HUGE_FIGURE}, FIGURE_BOUND),
    ("model_fairness_compare", {"models": MODELS, "show": "metrics", **GROUPS, "figsize": HUGE_FIGURE},
     FIGURE_BOUND),
    ("test_accuracy_residual", {"figsize": HUGE_FIGURE}, FIGURE_BOUND),
    ("test_frailzone", {"slice_features": ["X0"], "figsize": (8, 60)}, FIGURE_BOUND),
    # The threshold line sits at threshold times the mean width (0.3529 here): near the float
    # maximum the figure's limits overflow.
    ("test_reliability_marginal", {"threshold": 1e308},
     "threshold should be at most 2.834e+307 for these data: the threshold line, threshold times the mean width "
     "0.3529, is drawn up to 1e+307."),
    ("data_loader", {"data": lambda exp, frame: _with_column(frame, [1 + 2j, 3.0])},
     'The column "extra" holds complex numbers'),
    ("data_loader", {"data": lambda exp, frame: _with_column(frame, [["a", "b"], []])},
     'The column "extra" holds lists or other containers in cells'),
    ("data_quality", {"show": "od_score_distribution", "method": lambda exp, frame: IsolationForest()},
     NOT_A_DETECTOR),
    ("data_quality", {"show": "od_marginal_outlier_distribution", "method": lambda exp, frame: IsolationForest()},
     NOT_A_DETECTOR),
    ("data_quality", {"show": "od_score_distribution"},
     "method should be a detector or the name of a fitted detector. " + DETECTOR_CHOICES),
    ("data_quality", {"show": "od_tsne_comparison", "threshold": [0.9]},
     "Unsupported value of method. It takes a list of detectors or names of fitted detectors. " + DETECTOR_CHOICES),
]
# A distance view reads a distance and its buckets: None is refused alone, with the choices, before the segment.
UNANSWERED_CASES += [
    ("segmented_diagnose", {"model": "xgb2", "show": "distribution_shift", "segment_id": 1, "distance_metric": None},
     'Unsupported value of distance_metric. The choices are "PSI", "WD1", "KS".'),
    ("segmented_diagnose", {"model": "xgb2", "show": "distribution_shift", "segment_id": 1, "psi_buckets": None},
     'Unsupported value of psi_buckets. The choices are "uniform", "quantile".'),
]
# The sampling options of a Spark table, given with a table: refused, and the held data kept.
SPARK_ONLY = "applies only to a Spark table read from spark_path: a table or dataset given as data is loaded whole."
UNANSWERED_CASES += [("data_loader", {"data": lambda exp, frame: frame, option: value}, f"{option} {SPARK_ONLY}")
                     for option, value in (("sample_size", "x"), ("sample_size", -1), ("sample_size", 10**400),
                                           ("sample_size", 100), ("sample_by_feature", "gender"),
                                           ("sample_fractions", {"male": 0.5}), ("random_state", 7),
                                           ("random_state", "x"), ("random_state", None))]
UNANSWERED_CASES += [("data_loader", {"data": "Friedman", "sample_size": 10, "random_state": 1},
                      "sample_size and random_state apply only to a Spark table"),
                     ("data_loader", {"data": lambda exp, frame: frame.to_numpy(), "sample_by_feature": "a",
                                      "sample_fractions": {}, "sample_size": 5},
                      "sample_size, sample_by_feature and sample_fractions apply only to a Spark table")]
UNANSWERED_CASES += [("model_train", {"model": lambda exp, frame: LogisticRegression(), "name": name}, TEXT_NAME)
                     for name in ([], {}, np.array(["a"]), -1, "")]
UNANSWERED_CASES += [("register", {"model": lambda exp, frame: _fitted_classifier(exp), "name": name}, TEXT_NAME)
                     for name in ([], {"a": 1}, np.array([1]), -1)]
# A setting of another type that scikit-learn's parent reads before any check (its tags read the solver).
UNANSWERED_CASES += [("model_train", {"model": "glm", "params": {"glm": {"solver": solver}}},
                      """Training "glm" failed: InvalidParameterError: The 'solver' parameter of GLM""")
                     for solver in (pd.DataFrame({"a": [1, 2]}), np.array(["lbfgs", "saga"]))]


# ---- outside outlier detectors that fail, or answer something else than one score or label per row
class _OutsideDetector:
    """A user's detector scoring rows by their first column; ``fault`` names what goes wrong."""

    def __init__(self, fault):
        self.fault = fault

    def fit(self, X):
        if self.fault == "fit":
            raise ValueError("Input contains NaN")
        self.score = np.full(X.shape[0], np.nan) if self.fault == "nan" else np.asarray(X)[:, 0].copy()
        return self

    def predict(self, threshold=0.9):
        if self.fault == "predict":
            raise RuntimeError("not calibrated")
        labels = np.where(self.score > np.quantile(self.score, threshold), -1, 1)
        return labels[:-3] if self.fault == "short" else labels


def _outside(fault, several=False):
    return lambda exp, frame: [_OutsideDetector(fault)] if several else _OutsideDetector(fault)


OUTSIDE_FAILED = "The detector _OutsideDetector failed in "
UNANSWERED_CASES += [
    ("data_quality", {"show": "od_score_distribution", "method": _outside("fit")},
     OUTSIDE_FAILED + "fit(X): ValueError"),
    ("data_quality", {"show": "od_tsne_comparison", "method": _outside("fit", several=True), "dataset": "train"},
     OUTSIDE_FAILED + "fit(X): ValueError: Input contains NaN."),
    ("data_quality", {"show": "od_marginal_outlier_distribution", "method": _outside("predict")},
     OUTSIDE_FAILED + "predict(threshold=0.999): RuntimeError: not calibrated."),
    ("data_quality", {"show": "od_score_distribution", "method": _outside("predict"), "remove_outliers": True},
     OUTSIDE_FAILED + "predict(threshold=0.999): RuntimeError"),
    ("data_quality", {"show": "od_score_distribution", "method": _outside("nan"), "dataset": "test"},
     "The detector _OutsideDetector scored 120 of the 120 rows NaN"),
    ("data_quality", {"show": "od_score_distribution", "method": _outside("short"), "remove_outliers": True},
     "The detector _OutsideDetector returned 397 labels from predict for the 400 rows it was fitted on"),
    ("data_quality", {"show": "od_marginal_outlier_distribution", "method": _outside("short"), "dataset": "train"},
     "The detector _OutsideDetector returned 277 labels from predict for the 280 rows it was fitted on"),
]
# ---- end of outside outlier detectors


def _held_data_and_detectors(exp):
    services = exp._services
    quality = services.get("data_quality")
    return (exp.dataset.data.copy(), exp.model_api.get_leaderboard().copy(),
            list(exp.model_api.registered_pipeline),
            None if quality is None else list(quality[1].custom_model_dict))


@pytest.fixture(scope="module")
def unanswered(credit_frame):
    exp = _experiment(credit_frame)
    # The data-quality service exists, with one detector of its own, before the odd calls.
    assert exp.data_quality(show="od_score_distribution", method=KvPCA()).msg is None
    return exp


@pytest.mark.parametrize("name, arguments, message", UNANSWERED_CASES,
                         ids=[f"{case[0]}-{i}" for i, case in enumerate(UNANSWERED_CASES)])
def test_values_without_a_sound_answer_are_refused_in_words(unanswered, credit_frame, scored, capsys, name,
                                                            arguments, message):
    exp = unanswered
    before = _held_data_and_detectors(exp)
    kwargs = {key: value(exp, credit_frame) if callable(value) else value for key, value in arguments.items()}
    if name.startswith("test_"):  # a check on scored data
        result = getattr(precomputed_checks, name)(**scored, **kwargs)
    else:
        result = getattr(exp, name)(**kwargs)
    assert isinstance(result, TestResult) and result.msg is not None and result.msg.startswith(message), result.msg
    after = _held_data_and_detectors(exp)
    pd.testing.assert_frame_equal(after[0], before[0])
    pd.testing.assert_frame_equal(after[1], before[1])
    assert after[2:] == before[2:]


# ------------------------------------------------------------------ group lists, error rates, undefined scores
# Group lists of the wrong shape: one message naming the list at fault and the form the lists take.
PAIR_LIST_CASES = [
    ({"group_category": ["gender"], "reference_group": [["male"]], "protected_group": [["female"]]},
     'reference_group[0] should be one category value of "gender"'),
    ({"group_category": ["gender", "age"], "reference_group": ["male"], "protected_group": ["female", (20, 40)]},
     "reference_group holds 1 item for the 2 pairs of group_category."),
    ({**GROUPS, "reference_group": {"a": 1}}, "reference_group should be a list"),
    ({**GROUPS, "weighted": [0]}, "reference_group[0] of the weighted pair 0 should name a weight column"),
    ({**GROUPS, "weighted": [5]}, "weighted should hold pair positions from 0 to 0, not 5."),
    # --- fairness groups: the lists read as given ---
    ({"group_category": ["gender"], "reference_group": ["male", "female"], "protected_group": ["female", "male"]},
     "reference_group holds 2 items for the 1 pair of group_category."),
    ({"group_category": ["age"], "reference_group": [(20, 40)], "protected_group": [(40, 50), (50, 60)]},
     "protected_group holds 2 items for the 1 pair of group_category."),
    ({"reference_group": ["male"], "protected_group": ["female"]},
     "reference_group and protected_group are given without group_category: a new pair needs all three lists."),
    ({"group_category": ["age", "age"], "reference_group": [(20, 30), (30, 40)], "protected_group": [(40, 50),
                                                                                                  (50, 60)]},
     'reference_group gives "age" two reference groups, "20<=age<30" (pair 0) and "30<=age<40" (pair 1)'),
    # --- end of fairness groups ---
]


@pytest.mark.parametrize("held", [False, True], ids=["fresh", "pairs held"])
def test_group_lists_of_the_wrong_shape_are_refused_naming_the_list(credit_frame, held):
    exp = _experiment(credit_frame)
    if held:
        assert exp.model_fairness(model="xgb2", show="metrics", **GROUPS).msg is None
        assert exp.model_fairness_compare(models=MODELS, show="metrics", **GROUPS).msg is None
    for call, good in ((exp.model_fairness, {"model": "xgb2", "show": "metrics"}),
                       (exp.model_fairness_compare, {"models": MODELS, "show": "metrics"})):
        for groups, message in PAIR_LIST_CASES:
            before = _held_pairs(exp)
            refused = _answers(call, {**good, **groups}, message)
            assert refused.msg.startswith(message) and refused.data is None, (message, refused.msg)
            if not message.startswith("reference_group should be a list"):
                assert "one item per pair" in refused.msg, refused.msg
            assert _held_pairs(exp) == before, message


# A weighted pair's category is its label, a text; the other pairs' categories stay columns.
WEIGHTED_LABEL_CASES = [
    ({"group_category": [5], "reference_group": ["income"], "protected_group": ["debt"], "weighted": [0]},
     "group_category[0] of the weighted pair 0 should be a non-empty text: the label the pair is shown under."),
    ({"group_category": ["gender", ""], "reference_group": ["male", "income"], "protected_group": ["female", "debt"],
      "weighted": [1]}, "group_category[1] of the weighted pair 1 should be a non-empty text"),
    ({"group_category": ["men vs women", "sex"], "reference_group": ["income", "male"],
      "protected_group": ["debt", "female"], "weighted": [0]}, "Unsupported value of group_category."),
]


@pytest.fixture(scope="module")
def weighted_frame(credit_frame):
    """The credit table with each gender as a column of 0/1 row weights."""
    return credit_frame.assign(w_men=(credit_frame["gender"] == "male") * 1.0,
                               w_women=(credit_frame["gender"] == "female") * 1.0)


@pytest.mark.parametrize("name, models", [("model_fairness", {"model": "xgb2"}),
                                          ("model_fairness_compare", {"models": MODELS})])
def test_a_weighted_pair_is_shown_under_the_label_given_as_its_group_category(weighted_frame, name, models):
    exp = _experiment(weighted_frame)
    call = getattr(exp, name)
    weighted = call(show="metrics", **models, group_category=["men vs women"], reference_group=["w_men"],
                    protected_group=["w_women"], weighted=[0])
    assert weighted.msg is None, weighted.msg
    table = weighted.data
    assert table[["Group Index", "Group Category", "Reference Group", "Protected Group"]].values.tolist() == \
        [[0, "men vs women", "w_men", "w_women"]]
    # Weights of 0 and 1 pick the rows of each gender: the ratio is that of the category pair.
    by_category = exp.model_fairness(show="metrics", model="xgb2", **GROUPS).data \
        if name == "model_fairness" else exp.model_fairness_compare(show="metrics", models=MODELS, **GROUPS).data
    value_columns = [column for column in table.columns if "AIR" in str(column)]
    assert value_columns
    np.testing.assert_allclose(table[value_columns].to_numpy(dtype=float),
                               by_category[value_columns].to_numpy(dtype=float), rtol=1e-12)
    for groups, message in WEIGHTED_LABEL_CASES:
        held = _held_pairs(exp)
        refused = call(show="metrics", **models, **groups)
        assert refused.msg.startswith(message) and refused.data is None, refused.msg
        assert _held_pairs(exp) == held


def test_an_error_rate_too_small_for_the_interval_quantiles_is_refused(trained, scored):
    refusal = "alpha=1e-16 leaves the interval quantiles alpha/2 and 1 - alpha/2 not both between 0 and 1"
    # A regression's intervals read alpha (a classifier's views refuse it by name).
    cases = [
        (lambda **kwargs: precomputed_checks.test_reliability_table(**scored, **kwargs), {}),
    ]
    for call, good in cases:
        before = _answers(call, good, "good call")
        refused = _answers(call, {**good, "alpha": 1e-16}, "alpha=1e-16")
        assert refused.msg.startswith(refusal) and refused.msg.endswith("at least 1e-15."), refused.msg
        after = _answers(call, {**good, "alpha": 1e-15}, "alpha=1e-15")
        assert after.msg is None and after.data is not None
        assert _same(before.data, _answers(call, good, "good call after").data)


@pytest.fixture(scope="module")
def circles():
    """Two rings: a linear model's worst samples, and the slices at the rings' edges, hold one class."""
    from sklearn.datasets import make_circles

    x, y = make_circles(n_samples=500, noise=0.1, random_state=0)
    exp = kelvra.Experiment()
    exp.data_loader(data=pd.DataFrame({"X0": x[:, 0], "X1": x[:, 1], "target": y}))
    exp.data_prepare(target="target", task_type="classification", test_ratio=0.3, random_state=0, silent=True)
    assert exp.model_train(model=MODELS).msg is None
    return exp


def test_undefined_classification_scores_come_with_the_reason(circles, credit_frame):
    one_class = "hold one class"
    cases = [
        (circles.model_diagnose, {"model": "glm", "show": "resilience_perf"},
         "AUC is undefined (NaN) at worst sample ratios 0.1, 0.2"),
        (circles.model_compare, {"models": MODELS, "show": "resilience_perf"},
         "glm: AUC is undefined (NaN) at worst sample ratios 0.1, 0.2"),
        (circles.model_compare, {"models": MODELS, "show": "robustness_perf_worst"},
         "AUC is undefined (NaN) for glm at noise levels 0, 0.1"),
        (circles.model_compare, {"models": MODELS, "show": "overfit", "slice_feature": "X0"},
         "AUC Gap is undefined (NaN) for glm over the X0 bin"),
        (circles.model_diagnose, {"model": "xgb2", "show": "frailzone", "slice_features": ["X0"], "bins": 50,
                                  "min_samples": 1, "threshold": 0.5},
         "test_AUC (and the Gap) is undefined (NaN) for "),
    ]
    for call, kwargs, note in cases:
        result = _answers(call, kwargs, note)
        assert result.msg_type == "info" and result.data is not None, result.msg
        assert result.msg.startswith(note) and one_class in result.msg, result.msg
        # The note names every undefined score: the table holds NaN only where the note says.
        assert pd.DataFrame(result.data).isna().any().any()
    # Inside a segment too; there, a few regions hold no training rows.
    segmented = circles.segmented_diagnose(model="xgb2", show="frailzone", segment_id=0, slice_features=["X0"],
                                           slice_bins=50, min_samples=1, threshold=0.5)
    assert segmented.msg_type == "info" and segmented.data is not None
    assert "(and the Gap) is undefined (NaN) for region rows " in segmented.msg, segmented.msg
    # The worst samples of one class leave no score at all: the refusal says why.
    refused = circles.model_diagnose(model="glm", show="robustness_perf_worst")
    assert "(they hold one class (or none))" in refused.msg
    # Every score defined: no note.
    assert _experiment(credit_frame).model_diagnose(model="glm", show="resilience_perf").msg is None


# ------------------------------------------------------------------ fairness groups: answers on held pairs
def test_a_weighted_array_is_refused_in_the_same_words_on_a_fresh_and_a_held_study(credit_frame):
    exp = _experiment(credit_frame)
    odd = {**GROUPS, "weighted": np.ones((3, 3))}
    for call, good in ((exp.model_fairness, {"model": "xgb2", "show": "metrics"}),
                       (exp.model_fairness_compare, {"models": MODELS, "show": "metrics"})):
        fresh = _answers(call, {**good, **odd}, "fresh")
        assert _answers(call, {**good, **GROUPS}, "held").msg is None
        before = _held_pairs(exp)
        held = _answers(call, {**good, **odd}, "held")
        assert fresh.msg == held.msg == "weighted should be a list." and held.data is None
        assert _held_pairs(exp) == before


def test_answers_on_groups_name_the_models_and_rows_they_are_about(credit_frame):
    exp = _experiment(credit_frame)
    assert exp.model_fairness_compare(models=MODELS, show="metrics", **GROUPS).msg is None
    compare = exp._services[("fairness_compare", tuple(MODELS))][1]
    # The pairs of one model edited on their own: the comparison names the model left without any.
    compare.fairness_compare.fairness_dict["xgb2"].remove_pair(remove_id=0)
    for show in ({"show": "metrics"}, {"show": "segmented", "segment_feature": "age"}):
        refused = exp.model_fairness_compare(models=MODELS, **show)
        assert refused.msg.startswith('No group selected for the model "xgb2" (the other models hold group pairs)')
    # A range beside the test rows but inside the data: the values named are the test rows'.
    assert exp.model_fairness(model="xgb2", show="metrics", **GROUPS).msg is None
    tested = exp._services[("fairness", "xgb2")][1].fairness.df["income"]
    above = credit_frame["income"][credit_frame["income"] > tested.max()]
    assert not above.empty  # the data run past the test rows
    refused = exp.model_fairness(model="xgb2", show="metrics", group_category=["income"],
                                 reference_group=[(tested.max() + 1e-6, above.max() + 1)],
                                 protected_group=[(0, tested.min())])
    assert refused.msg.endswith(f'has no rows: the test rows\' values of "income" run from {tested.min()} to '
                                f'{tested.max()}.'), refused.msg
    kept = exp.model_fairness(model="xgb2", show="metrics")
    assert kept.data["Protected Group"].tolist() == ["female"]


# ------------------------------------------------------------------ undefined scores of the accuracy table
def _one_class_scores(train_idx=None, test_idx=None, labels=None):
    gen = np.random.default_rng(0)
    x = gen.uniform(size=(60, 2))
    y = np.ones(60) if labels is None else labels
    return precomputed_checks.test_accuracy_table(x=x, y=y, prediction=y, prediction_proba=gen.uniform(size=60),
                                                  task_type="classification", train_idx=train_idx, test_idx=test_idx)


def test_accuracy_tables_say_why_a_score_is_undefined(credit_frame):
    labels = (np.arange(60) % 2).astype(float)
    labels[58:] = 1.0
    cases = [
        ("one class everywhere", _one_class_scores(),
         "AUC is undefined (NaN) on the train part: it holds one class. "
         "AUC is undefined (NaN) on the test part: it holds one class. The Gap is undefined where a part is."),
        ("a test part of two rows of one class",
         _one_class_scores(np.arange(58), np.array([58, 59]), labels),
         "AUC is undefined (NaN) on the test part: it holds one class. The Gap is undefined where a part is."),
    ]
    for label, result, note in cases:
        assert result.msg == note and result.msg_type == "info", (label, result.msg)
        table = result.data
        assert table.loc[:, table.isna().any()].columns.tolist() == ["AUC"], label
    assert np.isfinite(cases[1][1].data.loc["Train", "AUC"])
    # Every score defined: the table comes without a note.
    assert _experiment(credit_frame).model_diagnose(model="glm", show="accuracy_table").msg is None


def test_a_part_whose_weighed_rows_hold_one_class_is_said_so():
    # Both classes on the test rows, but those of class 0 weigh 0: the weighted AUC there has one class.
    from kelvra.diagnoser._undefined_scores import parts_note

    table = pd.DataFrame({"AUC": [0.8, np.nan, np.nan]}, index=["Train", "Test", "Gap"])
    labels = {"Train": np.array([0, 1, 0, 1]), "Test": np.array([0, 1, 1])}
    weights = {"Train": np.ones(4), "Test": np.array([0.0, 2.0, 1.0])}
    assert parts_note(table, labels, weights) == (
        "AUC is undefined (NaN) on the test part: its rows of positive weight hold one class. "
        "The Gap is undefined where a part is.")
    assert parts_note(table, labels) == ("AUC is undefined (NaN) on the test part: AUC cannot be computed on it. "
                                         "The Gap is undefined where a part is.")
    # One class whatever the weights: said plainly.
    assert parts_note(table, {"Test": np.array([1, 1, 1])}, weights).startswith(
        "AUC is undefined (NaN) on the test part: it holds one class.")


# ------------------------------------------------ user models in training, estimators' limits
# (training service and estimators used alone)
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin  # noqa: E402
from sklearn.linear_model import LinearRegression  # noqa: E402


class _TwoColumnRegressor(RegressorMixin, BaseEstimator):
    """Predicts every value twice: two columns a row."""

    def fit(self, X, y, sample_weight=None):
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return np.repeat(self.model_.predict(X)[:, None], 2, axis=1)


class _ThreeProbabilityClassifier(ClassifierMixin, BaseEstimator):
    """A third probability column beside the two of its classes."""

    def fit(self, X, y, sample_weight=None):
        self.model_ = LogisticRegression(max_iter=500).fit(X, y)
        self.classes_ = self.model_.classes_
        return self

    def predict(self, X):
        return self.model_.predict(X)

    def predict_proba(self, X):
        return np.c_[self.model_.predict_proba(X), np.zeros(len(X))]


class _RenamedSetting(RegressorMixin, BaseEstimator):
    """Keeps its setting under another name: scikit-learn cannot clone it."""

    def __init__(self, alpha=1.0):
        self.a = alpha

    def fit(self, X, y, sample_weight=None):
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X)


class _FaultyAnswers(BaseEstimator):
    """A sound fit whose answers no score can be taken of: ``fault`` spoils them from row ``start`` on."""

    def __init__(self, fault="nan", start=0):
        self.fault, self.start = fault, start

    def fit(self, X, y, sample_weight=None):
        self.classes_ = np.unique(y)
        self.model_ = (LogisticRegression(max_iter=500) if len(self.classes_) == 2 else LinearRegression()).fit(X, y)
        return self

    def _spoiled(self, values, X):
        values = np.array(values, dtype=float)
        # Rows recognised by their values, so that any rows of the dataset in any order meet the same fault.
        rows = np.asarray(X)[:, 0] > self.start
        values[rows] = {"nan": np.nan, "inf": np.inf, "above": 1.5, "below": -0.5}[self.fault]
        return values


class _FaultyRegressor(RegressorMixin, _FaultyAnswers):
    def predict(self, X):
        return self._spoiled(self.model_.predict(X), X)


class _FaultyClassifier(ClassifierMixin, _FaultyAnswers):
    def predict(self, X):
        return self.model_.predict(X) if self.fault in ("above", "below") else self._spoiled(self.model_.predict(X), X)

    def predict_proba(self, X):
        proba = self.model_.predict_proba(X)
        return np.c_[1 - self._spoiled(proba[:, 1], X), self._spoiled(proba[:, 1], X)]


def _fitted(exp, model):
    x, y, _ = exp.model_api.make_pipeline(None).get_data(train=True)
    return model.fit(x, y)


def _rows_past(exp, start):
    """How many of the training and test rows the faulty models spoil, counted on the prepared matrix."""
    pipeline = exp.model_api.make_pipeline(None)
    rows = np.r_[pipeline.get_data(train=True)[0][:, 0], pipeline.get_data(test=True)[0][:, 0]]
    return int((rows > start).sum()), len(rows)


def test_predictions_that_cannot_be_scored_are_told_as_such(friedman_frame, credit_frame):
    regression = kelvra.Experiment()
    regression.data_loader(data=friedman_frame)
    regression.data_prepare(target="target", task_type="regression", test_ratio=0.3, random_state=0, silent=True)
    classification = _experiment(credit_frame, train=False)
    # (experiment, model, what cannot be scored, why); every row spoilt past a value of the first column.
    cases = [(regression, _FaultyRegressor("nan"), "predictions", "NaN"),
             (regression, _FaultyRegressor("inf", start=0.5), "predictions", "infinite"),
             (classification, _FaultyClassifier("nan", start=0.2), "probabilities", "NaN"),
             (classification, _FaultyClassifier("above"), "probabilities", "above 1"),
             (classification, _FaultyClassifier("below", start=0.3), "probabilities", "below 0")]
    for exp, model, what, why in cases:
        spoilt, n_rows = _rows_past(exp, model.start)
        assert 0 < spoilt <= n_rows
        verb = "is" if spoilt == 1 else "are"
        told = f"of its {n_rows:,} training and test rows, {spoilt:,} {verb} {why}."
        refused = exp.model_train(model=model, name="faulty")
        assert refused.msg == f'The {what} of the model "faulty" cannot be scored: {told}', refused.msg
        # The fit went well: nothing is said of what the model is fitted on.
        assert "prepared numerical matrix" not in refused.msg and "Input contains" not in refused.msg
        assert "faulty" not in exp.model_api.training_record and "faulty" not in exp.model_api.custom_model_dict
        registered = exp.register(model=_fitted(exp, model), name="mine")
        assert registered.msg == f'The {what} of the model "mine" cannot be scored: {told}', registered.msg
        assert "mine" not in exp.model_api.registered_pipeline and "mine" not in exp.model_api.training_record
    # Beside built-in models it is named among the failures, the others are ranked.
    listed = regression.model_train(model="glm")
    assert listed.msg is None
    assert regression.model_train(model=_FaultyRegressor("nan"), name="again").msg.startswith(
        'The predictions of the model "again" cannot be scored')


def test_user_models_train_as_they_register(friedman_frame, credit_frame):
    regression = kelvra.Experiment()
    regression.data_loader(data=friedman_frame)
    regression.data_prepare(target="target", task_type="regression", test_ratio=0.3, random_state=0, silent=True)
    cases = [(regression, _TwoColumnRegressor, "Model predict output should have one value per row."),
             (_experiment(credit_frame), _ThreeProbabilityClassifier,
              "Num of model predict_proba output columns should be 2.")]
    for exp, kind, reason in cases:
        assert exp.model_train(model="glm").msg is None
        for _ in range(2):  # a cell run twice
            refused = exp.model_train(model=kind())
            assert refused.msg == f'The model "{kind.__name__}" cannot be ranked: {reason}'
            assert refused.data is None
            # Nothing of it is kept; the models trained before are.
            assert list(exp.model_api.training_record) == list(exp.model_api.custom_model_dict) \
                == ["glm"] + (["xgb2"] if exp is not regression else [])
            assert exp.register(model=_fitted(exp, kind()), name="mine").msg == reason
            assert "mine" not in exp.model_api.registered_pipeline

    # A model scikit-learn cannot clone is trained on a copy, as it is registered one.
    user = _RenamedSetting()
    for _ in range(2):
        trained = regression.model_train(model=user)
        assert trained.msg is None and "_RenamedSetting" in list(trained.data["Model"])
    assert not hasattr(user, "model_")
    assert regression.register(model=_fitted(regression, _RenamedSetting()), name="renamed").msg is None
    board = regression.model_api.get_leaderboard().set_index("Model")
    np.testing.assert_array_equal(board.loc["_RenamedSetting"].drop("Time"), board.loc["renamed"].drop("Time"))


# Settings each family's library holds in narrower types than Python's numbers, or options that do not exist.
NARROW_LIMITS = [("gam", "lam", [[]]), ("gam", "lam", 1e308), ("gam", "lam", 2**63),
                 ("xgb1", "gamma", 1e308), ("xgb1", "reg_alpha", 1e308), ("xgb1", "reg_lambda", 1e308),
                 ("xgb1", "n_estimators", 2**63), ("xgb2", "gamma", 1e308), ("xgb2", "reg_alpha", 1e308),
                 ("xgb2", "reg_lambda", 1e308), ("xgb2", "max_depth", 2**63), ("xgb2", "n_estimators", 2**63),
                 ("ebm", "max_rounds", 2**64), ("ebm", "early_stopping_rounds", 2**31)]


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_estimators_refuse_numbers_their_libraries_cannot_hold(task):
    registry = KVREGRESSOR if task == "regression" else KVCLASSIFIER
    x, y = _estimator_table(task)
    for key, option, value in NARROW_LIMITS:
        with pytest.raises(InvalidParameterError, match=f"'{option}' parameter|{option}={value}"):
            registry[key](**{**QUICK.get(key, {}), option: value}).fit(x, y)
    if task == "classification":
        with pytest.raises(InvalidParameterError, match=r"'multi_class' parameter .* among"):
            registry["glm"](multi_class="nope").fit(x, y)
    # Names of no column are refused as the other families refuse them.
    with pytest.raises(ValueError, match=r"^feature_names has 1 entries, but X has 3 columns\.$"):
        registry["xgb2"](feature_names=["nosuch"], **QUICK["xgb2"]).fit(x, y)


class _BaseFirstRegressor(BaseEstimator, RegressorMixin):
    """The mixin after the base: scikit-learn reads no estimator type from it."""

    def fit(self, X, y, sample_weight=None):
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X)


def test_a_regressor_that_declares_no_type_is_explained_as_the_tasks_regressor(friedman_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_prepare(target="target", task_type="regression", test_ratio=0.3, random_state=0, silent=True)
    user = _fitted(exp, _BaseFirstRegressor())
    assert exp.register(model=user, name="mine").msg is None
    assert not hasattr(user, "_estimator_type")  # the user's object is left as it was
    for show in ("pfi", "hstats", "ale"):
        result = exp.model_explain(model="mine", show=show, **({"uni_feature": "X0"} if show == "ale" else {}))
        assert result.exception is None, (show, result.msg)
    pdp = exp.model_explain(model="mine", show="pdp", uni_feature="X0", sample_size=50, grid_size=5).data
    # A linear model's partial dependence climbs by its coefficient, on the model's scale of X0.
    grid = pdp.iloc[:, 0].to_numpy(dtype=float)
    values = pdp.iloc[:, 1].to_numpy(dtype=float)
    np.testing.assert_allclose(np.diff(values) / np.diff(grid), user.model_.coef_[0], rtol=1e-9)
    assert exp.model_diagnose(model="mine", show="accuracy_table").exception is None
    # Trained here, it is the same.
    unfitted = _BaseFirstRegressor()
    assert exp.model_train(model=unfitted, name="trained").msg is None and not hasattr(unfitted, "_estimator_type")
    assert exp.model_explain(model="trained", show="pfi").exception is None
