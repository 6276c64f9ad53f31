"""What a call returns is the caller's to change.

Every key of every dispatcher is asked once; every table and container of its
answer is then edited in place (numbers doubled, rows sorted and dropped,
columns renamed, keys and items added) and the same call asked again: the
answer must be the one given before the edits.  Calls that change what the
experiment holds are followed by a look at what it holds instead.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from pandas.io.formats.style import Styler

import kelvra
from kelvra import precomputed_checks
from kelvra.data.outlier_detection import KvPCA
from kelvra.config import COMPARE_LIST, DIAGNOSE_LIST, EXPLAIN_LIST, FAIRNESS_COMPARE_LIST, FAIRNESS_LIST

GROUPS = {"group_category": ["gender"], "reference_group": ["male"], "protected_group": ["female"]}
MODELS = ["glm", "xgb2"]
TRAINED = {"glm": {}, "xgb2": {"n_estimators": 10}, "tree": {"max_depth": 3}, "figs": {"max_depth": 2},
           "xgb1": {"n_estimators": 10}, "reludnn": {"max_epochs": 5}}
SMALL = {"sample_size": 40}

# Options a key needs beside the model; the others run at their defaults.
DIAGNOSE_OPTIONS = {"frailzone": {"slice_features": ["income"]}, "overfit": {"slice_features": ["income"]},
                    "robustness_perf": {"perturb_size": 0.1}, "robustness_perf_worst": {"perturb_size": 0.1}}
EXPLAIN_OPTIONS = {"pdp": {"uni_feature": "income", **SMALL}, "ice": {"uni_feature": "debt", **SMALL},
                   "hstats": SMALL, "ale": {"uni_feature": "income", **SMALL}, "pfi": {"n_repeats": 2},
                   "shap_fi": SMALL, "shap_summary": SMALL, "shap_scatter": {"uni_feature": "debt", **SMALL},
                   "shap_waterfall": {"sample_id": 3, **SMALL}, "lime": {"sample_id": 3}}
COMPARE_OPTIONS = {"overfit": {"slice_feature": "income"}, "robustness_perf": {"perturb_size": 0.1},
                   "robustness_perf_worst": {"perturb_size": 0.1}}
FAIRNESS_OPTIONS = {"segmented": {"segment_feature": "income", "segment_bins": 2},
                    "thresholding": {"thresholding_bins": 3},
                    "binning": {"binning_dict": {"income": {"type": "quantile", "value": (2, 3)}}}}
INTERPRET_CASES = [("glm", key) for key in ("global_fi", "local_fi", "glm_coef_plot", "glm_coef_table")] + \
    [("xgb2", key) for key in ("global_fi", "global_ei", "global_effect_plot", "local_fi", "local_ei")] + \
    [("tree", "tree_global"), ("tree", "tree_local"), ("figs", "figs_heatmap"), ("xgb1", "xgb1_woe"),
     ("xgb1", "xgb1_iv")] + [("reludnn", key) for key in ("llm_summary", "llm_violin", "llm_pc")]
INTERPRET_OPTIONS = {"local_fi": {"sample_id": 3}, "local_ei": {"sample_id": 3}, "tree_local": {"sample_id": 3},
                     "global_effect_plot": {"uni_feature": "income"}, "xgb1_woe": {"uni_feature": "income"}}

CASES = [("eda", {"show": "univariate", "uni_feature": "income"}),
         ("eda", {"show": "bivariate", "bi_features": ["income", "debt"]}),
         ("eda", {"show": "multivariate"}),
         *[("data_quality", {"show": key}) for key in ("integrity_single_column_check", "integrity_duplicated_samples",
                                                       "integrity_highly_correlated_features", "drift_test_distance",
                                                       "drift_test_info")],
         ("data_quality", {"show": "od_score_distribution", "method": "KvPCA"}),
         ("data_quality", {"show": "od_marginal_outlier_distribution", "method": "KvPCA"}),
         *[("model_diagnose", {"model": "xgb2", "show": key, **DIAGNOSE_OPTIONS.get(key, {})})
           for key in DIAGNOSE_LIST],
         *[("model_explain", {"model": "xgb2", "show": key, **EXPLAIN_OPTIONS.get(key, {})}) for key in EXPLAIN_LIST],
         *[("model_interpret", {"model": model, "show": key, **INTERPRET_OPTIONS.get(key, {})})
           for model, key in INTERPRET_CASES],
         *[("model_compare", {"models": MODELS, "show": key, **COMPARE_OPTIONS.get(key, {})}) for key in COMPARE_LIST
           if key != "reliability_coverage"],
         ("segmented_diagnose", {"model": "xgb2", "show": "segment_table", "segment_feature": "income"}),
         *[("segmented_diagnose", {"model": "xgb2", "show": key, "segment_feature": "income", "segment_id": 1,
                                   **({"slice_features": ["debt"]} if key == "frailzone" else {})})
           for key in ("accuracy_table", "accuracy_residual", "frailzone", "distribution_shift")],
         *[("model_fairness", {"model": "xgb2", "show": key, **GROUPS, **FAIRNESS_OPTIONS.get(key, {})})
           for key in FAIRNESS_LIST],
         *[("model_fairness_compare", {"models": MODELS, "show": key, **GROUPS, **FAIRNESS_OPTIONS.get(key, {})})
           for key in FAIRNESS_COMPARE_LIST]]


def fingerprint(value):
    """What a reader of ``value`` reads, as plain comparable values."""
    if isinstance(value, Styler):
        return ("styled", fingerprint(value.data))
    if isinstance(value, pd.DataFrame):
        return ("frame", repr(value.to_dict("split")))
    if isinstance(value, pd.Series):
        return ("series", value.name, repr(value.to_dict()))
    if isinstance(value, np.ndarray):
        return ("array", repr(value.tolist()))
    if isinstance(value, dict):
        return ("dict", tuple((repr(key), fingerprint(item)) for key, item in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(fingerprint(item) for item in value))
    return ("other", repr(value))


def edit(value):
    """Edit every table and container of ``value`` in place, as a user might."""
    if isinstance(value, Styler):
        edit(value.data)
    elif isinstance(value, pd.DataFrame):
        for column in value.columns[:3]:
            if pd.api.types.is_numeric_dtype(value[column]) and not pd.api.types.is_bool_dtype(value[column]):
                value[column] *= 2
            elif isinstance(column, str) or not value.columns.duplicated().any():
                value[column] = "x"
        if len(value.columns) and value.columns.is_unique:
            value.sort_values(by=value.columns[0], inplace=True, ascending=False)
        if len(value):
            value.drop(index=value.index[0], inplace=True)
        value.columns = [f"edited {name}" for name in value.columns]
    elif isinstance(value, pd.Series):
        if pd.api.types.is_numeric_dtype(value) and not pd.api.types.is_bool_dtype(value):
            value *= 2
        if len(value):
            value.drop(index=value.index[0], inplace=True)
        value.name = "edited"
    elif isinstance(value, np.ndarray):
        if value.flags.writeable and value.dtype.kind in "fiu" and value.size:
            value *= 2
    elif isinstance(value, dict):
        for item in list(value.values()):
            edit(item)
        value["edited"] = True
    elif isinstance(value, list):
        for item in value:
            edit(item)
        value.append("edited")
    elif isinstance(value, tuple):
        for item in value:
            edit(item)


@pytest.fixture(scope="module")
def experiment(credit_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=credit_frame)
    exp.data_prepare(target="default", task_type="classification", test_ratio=0.3, random_state=0, silent=True)
    for name, params in TRAINED.items():
        assert exp.model_train(model=name, params={name: params}).exception is None, name
    # A detector fitted once, asked for by name.
    assert exp.data_quality(show="od_score_distribution", method=KvPCA()).exception is None
    plt.close("all")
    return exp


def asked(call, kwargs):
    result = call(**kwargs)
    plt.close("all")
    # A search that finds nothing says so ("No weak regions detected."); anything else is an answer.
    assert result.msg_type in (None, "info") or result.exception is None, result.msg
    return result


def assert_edits_stay_with_the_caller(call, kwargs):
    first = asked(call, kwargs)
    before = fingerprint(first.data), first.msg
    edit(first.data)
    again = asked(call, kwargs)
    assert (fingerprint(again.data), again.msg) == before
    # The caller's edits stayed on the caller's copy, and a second answer is a copy of its own.
    assert again.data is None or again.data is not first.data


def ids(cases):
    return [f"{name}-{kwargs.get('model', '')}-{kwargs.get('show', '')}" for name, kwargs in cases]


@pytest.mark.parametrize("name, kwargs", CASES, ids=ids(CASES))
def test_editing_an_answer_leaves_the_next_answer_as_it_was(experiment, name, kwargs):
    assert_edits_stay_with_the_caller(getattr(experiment, name), kwargs)


def test_editing_a_regression_comparison_leaves_the_next_as_it_was(friedman_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    exp.model_train(model=MODELS, params={"xgb2": {"n_estimators": 10}})
    for key in ("reliability_coverage", "reliability_bandwidth", "accuracy_plot"):
        assert_edits_stay_with_the_caller(exp.model_compare, {"models": MODELS, "show": key})


def test_calls_that_change_the_experiment_return_its_tables_as_copies(credit_frame):
    exp = kelvra.Experiment()
    loaded = exp.data_loader(data=credit_frame)
    kept = fingerprint(exp.dataset.data)
    edit(loaded.data)
    assert fingerprint(exp.dataset.data) == kept
    for call, kwargs in [(exp.data_summary, {"silent": True}),
                         (exp.data_prepare, {"target": "default", "task_type": "classification", "silent": True}),
                         (exp.feature_select, {"method": "cor", "threshold": 0.01, "apply_result": False}),
                         (exp.model_train, {"model": "glm"}), (exp.register, {"model": "glm"})]:
        result = asked(call, kwargs)
        assert result.exception is None, (call.__name__, result.msg)
        held = what_it_holds(exp)
        edit(result.data)
        assert what_it_holds(exp) == held, call.__name__
    # The data page's configuration table is asked again after an edit too.
    config = exp.data_prepare(target="default", task_type="classification", silent=True)
    before = fingerprint(config.data)
    edit(config.data)
    assert fingerprint(exp.data_prepare(target="default", task_type="classification", silent=True).data) == before


def what_it_holds(exp):
    prepared = exp.dataset.train_idx is not None
    return (fingerprint(exp.dataset.data), fingerprint(exp.data_api.get_config()) if prepared else None,
            fingerprint(exp.model_api.get_leaderboard()) if prepared else None)


@pytest.fixture(scope="module")
def scored():
    gen = np.random.default_rng(3)
    x = gen.uniform(size=(200, 3))
    y = x[:, 0] + x[:, 1] ** 2 + gen.normal(scale=0.1, size=200)
    return {"x": x, "y": y, "prediction": x[:, 0] + x[:, 1] ** 2, "task_type": "regression",
            "feature_names": ["X0", "X1", "X2"], "feature_types": ["numerical"] * 3}


SCORED = [name for name in precomputed_checks.__all__ if name.startswith("test_")]
CLASSIFICATION_ONLY = ("test_accuracy_plot", "test_reliability_perf", "test_reliability_calibration")


@pytest.mark.parametrize("name", SCORED)
def test_editing_a_scored_data_answer_leaves_the_next_as_it_was(scored, capsys, name):
    data = dict(scored)
    if name in CLASSIFICATION_ONLY:
        labels = (scored["y"] > np.median(scored["y"])).astype(float)
        proba = np.clip(scored["prediction"] / 2, 0.01, 0.99)
        data.update(y=labels, prediction=(proba > 0.5).astype(float), prediction_proba=proba,
                    task_type="classification")
    kwargs = {**data, **({"slice_features": ["X0"]} if name in ("test_frailzone", "test_overfit") else {})}
    call = getattr(precomputed_checks, name)
    assert_edits_stay_with_the_caller(call, kwargs)
