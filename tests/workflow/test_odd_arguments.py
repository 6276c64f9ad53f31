"""Every facade dispatcher, and the checks on scored data, against a table of odd values per option.

Each odd value must come back as a result or a message (never an exception),
within a few seconds on a small table, and must leave nothing behind: the
good call afterwards gives the result it gave before.
"""

import inspect
import time

import numpy as np
import pandas as pd
import pytest

import kelvra
from kelvra import precomputed_checks
from kelvra.utils import TestResult
from kelvra.workflow.equity_service._records import pair_snapshot

ODD_VALUES = {
    "None": None, "nan": np.nan, "inf": np.inf, "-inf": -np.inf, "-1": -1, "0": 0, "2**63": 2**63,
    "True": True, "empty text": "", "empty list": [], "(0, 0)": (0, 0), "(8,)": (8,),
    "unknown name": "no_such_name", "array": np.array([1, 0]),
}

# A refusal is quick; a value that is accepted runs on 400 rows (280 training).
SECONDS = 8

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


def _experiment(credit_frame, train=True):
    exp = kelvra.Experiment()
    exp.data_loader(data=credit_frame)
    exp.data_prepare(target="default", task_type="classification", test_ratio=0.3, random_state=0, silent=True)
    if train:
        assert exp.model_train(model=MODELS).msg is None
    return exp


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
    if isinstance(before, pd.io.formats.style.Styler):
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
    """Call once; the answer must be a result or a message, given within SECONDS."""
    start = time.perf_counter()
    result = call(**kwargs)
    elapsed = time.perf_counter() - start
    assert isinstance(result, TestResult), (label, result)
    assert result.msg is not None or result.data is not None or result.figure is not None, label
    assert elapsed < SECONDS, (label, elapsed)
    return result


def _odd_calls(call, good, options):
    for option in options:
        # A group list is read with the other two: an accepted one would add a pair.
        others = GROUPS if option in GROUPS else {}
        for label, value in ODD_VALUES.items():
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
    assert call(**good).msg is None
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
# Group lists that a study refuses half way: the third pair repeats the second's reference.
SHARED_REFERENCE = {"group_category": ["gender", "age", "age"], "reference_group": ["male", (20, 40), (20, 40)],
                    "protected_group": ["female", (40, 55), (55, 70)]}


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
    refused = call(**{**good, **SHARED_REFERENCE})
    assert refused.msg.startswith('Repeated reference group: "20<=age<40" is already')
    assert "run one study per protected group" in refused.msg
    assert all(pairs[0] == ("gender",) for pairs in _held_pairs(exp).values())


def test_a_refused_study_on_a_service_without_pairs_adds_none(credit_frame):
    exp = _experiment(credit_frame)
    bad_binning = {"income": {"type": "no_such_method", "value": 3}}
    assert exp.model_fairness(model="xgb2", show="metrics", **SHARED_REFERENCE).msg.startswith("Repeated")
    assert exp.model_fairness(model="xgb2", show="binning", **GROUPS, binning_dict=bad_binning).msg is not None
    assert exp.model_fairness_compare(models=MODELS, show="metrics", **SHARED_REFERENCE).msg.startswith("Repeated")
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
from kelvra.models import KVCLASSIFIER, KVREGRESSOR  # noqa: E402

# Settings that keep a fit of each family short, unless the odd value replaces one.
QUICK = {"gam": {"n_splines": 5, "max_iter": 20}, "xgb1": {"n_estimators": 10}, "xgb2": {"n_estimators": 10},
         "figs": {"max_iter": 5}, "reludnn": {"hidden_layer_sizes": (4,), "max_epochs": 20},
         "ebm": {"outer_bags": 1, "max_rounds": 20, "interactions": 0}}
ESTIMATOR_CASES = [(key, task) for key in ("glm", "gam", "xgb1", "xgb2", "tree", "figs", "reludnn", "ebm")
                   for task in ("regression", "classification")]
# A refusal is a clear error of the value; anything else (an index or zero-division error, a hang) is a fault.
REFUSALS = (ValueError, TypeError, KelvraError)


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
        for label, value in ODD_VALUES.items():
            model = registry[key](**{**base, option: value})
            start = time.perf_counter()
            try:
                model.fit(x, y)
                prediction = np.asarray(model.predict(x))
            except REFUSALS:
                continue
            finally:
                assert time.perf_counter() - start < SECONDS, (option, label)
            assert prediction.shape == (len(x),), (option, label)
            if task == "regression":
                assert np.isfinite(prediction).all(), (option, label)
            else:
                assert np.isfinite(model.predict_proba(x)).all(), (option, label)

    model = registry[key](**base).fit(x, y)
    for label, value in ODD_VALUES.items():
        with pytest.raises(REFUSALS):
            model.predict(value)
    before = model.predict(x)
    with pytest.raises(REFUSALS):
        model.predict(np.c_[x, x[:, :1]])
    np.testing.assert_array_equal(model.predict(x), before)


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


def test_an_error_rate_too_small_for_the_interval_quantiles_is_refused(trained, scored):
    refusal = "alpha=1e-16 leaves the interval quantiles alpha/2 and 1 - alpha/2 not both between 0 and 1"
    cases = [
        (trained.model_diagnose, {"model": "xgb2", "show": "reliability_table"}),
        (trained.model_compare, {"models": MODELS, "show": "reliability_bandwidth"}),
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
         "AUC Gap is undefined (NaN) for glm at "),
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
