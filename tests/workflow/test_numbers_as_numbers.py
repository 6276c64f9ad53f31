"""Every table a dispatcher returns holds its numbers as numbers: a column of number texts (a sort or a sum of
them goes wrong) is found in no table of any key of any dispatcher, on a small regression and classification."""

import numpy as np
import pandas as pd
import pytest
from pandas.io.formats.style import Styler

import kelvra
from kelvra.config import (COMPARE_LIST, CONSISTENCY_AUDIT_LIST, DIAGNOSE_LIST, DRIFT_LIST, EXPLAIN_LIST,
                           FAIRNESS_COMPARE_LIST, FAIRNESS_LIST, INTERPRET_SUPPORT, OUTLIER_DETECTION_LIST,
                           SEGMENTED_DIAGNOSE_LIST)
from kelvra.data.outlier_detection import KvIsolationForest

MODELS = ["glm", "gam", "tree", "figs", "xgb1", "xgb2"]
PAIR = {"group_category": ["c"], "reference_group": ["a"], "protected_group": ["b"]}
# The options each key needs on this table (its feature "x0", row 0, segment 0).
OPTIONS = {
    "univariate": {"uni_feature": "x0"}, "bivariate": {"bi_features": ["x0", "x1"]},
    "od_score_distribution": {"method": KvIsolationForest}, "od_marginal_outlier_distribution":
        {"method": KvIsolationForest}, "od_tsne_comparison": {"method": [KvIsolationForest]},
    "accuracy_residual": {"show_feature": "x0"}, "reliability_distance": {"threshold": 1.0},
    "frailzone": {"slice_features": ["x0"]}, "overfit": {"slice_features": ["x0"], "threshold": 0.0},
    "pdp": {"uni_feature": "x0"}, "ice": {"uni_feature": "x0"}, "ale": {"uni_feature": "x0"},
    "shap_scatter": {"uni_feature": "x0"}, "shap_waterfall": {"sample_id": 0}, "lime": {"sample_id": 0},
    "global_effect_plot": {"uni_feature": "x0"}, "local_fi": {"sample_id": 0}, "local_ei": {"sample_id": 0},
    "tree_local": {"sample_id": 0}, "xgb1_woe": {"uni_feature": "x0"}, "segmented": {"segment_feature": "x0"},
    "binning": {"binning_dict": {"x0": {"type": "quantile", "value": (2, 3)}}},
}
REGRESSION_ONLY = {"reliability_coverage"}
CLASSIFICATION_ONLY = {"accuracy_plot", "reliability_perf", "reliability_calibration", "thresholding"}


def _calls():
    calls = [("eda", None, show) for show in ("univariate", "bivariate", "multivariate")]
    calls += [("data_quality", None, show) for show in CONSISTENCY_AUDIT_LIST + OUTLIER_DETECTION_LIST + DRIFT_LIST]
    calls += [("feature_select", None, method) for method in ("cor", "dcor", "pfi")]
    calls += [("model_diagnose", "glm", show) for show in DIAGNOSE_LIST]
    calls += [("model_explain", "glm", show) for show in EXPLAIN_LIST]
    calls += [("model_interpret", model, show) for model in MODELS for show in INTERPRET_SUPPORT[model]]
    calls += [("model_compare", ["glm", "xgb2"], show) for show in COMPARE_LIST]
    calls += [("segmented_diagnose", "glm", show) for show in SEGMENTED_DIAGNOSE_LIST]
    calls += [("model_fairness", "glm", show) for show in FAIRNESS_LIST]
    calls += [("model_fairness_compare", ["glm", "xgb2"], show) for show in FAIRNESS_COMPARE_LIST]
    return calls


@pytest.fixture(scope="module", params=["regression", "classification"])
def experiment(request):
    gen = np.random.default_rng(0)
    n = 240
    frame = pd.DataFrame({"x0": gen.normal(size=n), "x1": gen.uniform(size=n), "c": gen.choice(list("abc"), n)})
    score = frame["x0"] + frame["x1"] + (frame["c"] == "b") + 0.3 * gen.normal(size=n)
    frame["y"] = (score > score.median()).astype(int) if request.param == "classification" else score
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(silent=True)
    exp.data_prepare(target="y", task_type=request.param, silent=True)
    assert exp.model_train(model=MODELS).msg is None
    return request.param, exp


def _call(exp, task, dispatcher, model, show):
    options = {key: (value() if isinstance(value, type) else [v() for v in value] if isinstance(value, list)
                     and value and isinstance(value[0], type) else value)
               for key, value in OPTIONS.get(show, {}).items()}
    if dispatcher == "feature_select":
        return exp.feature_select(method=show, apply_result=False)
    if dispatcher == "segmented_diagnose":
        options = {**options, "segment_feature": "x0"} if show == "segment_table" else \
            {**options, "segment_feature": "x0", "segment_id": 0}
    if dispatcher == "model_compare":
        options = {}
    if dispatcher.startswith("model_fairness"):
        options = {**options, **PAIR}
        if task == "regression" and show != "data_comparing":
            options["metric"] = "SMD"
    if model is None:
        return getattr(exp, dispatcher)(show=show, **options)
    if isinstance(model, list):
        return getattr(exp, dispatcher)(models=model, show=show, **options)
    return getattr(exp, dispatcher)(model=model, show=show, **options)


def _tables(data, path="data"):
    if isinstance(data, Styler):
        yield from _tables(data.data, path)
    elif isinstance(data, pd.Series):
        yield path, data.to_frame()
    elif isinstance(data, pd.DataFrame):
        yield path, data
    elif isinstance(data, dict):
        for key, value in data.items():
            yield from _tables(value, f"{path}[{key!r}]")
    elif isinstance(data, (list, tuple)):
        for k, value in enumerate(data):
            yield from _tables(value, f"{path}[{k}]")


def _is_number_text(value):
    try:
        float(value)
    except (TypeError, ValueError):
        return False
    return True


def _number_columns_as_text(table):
    found = []
    for k in range(table.shape[1]):
        column = table.iloc[:, k]
        if pd.api.types.is_numeric_dtype(column.dtype) or isinstance(column.dtype, pd.CategoricalDtype):
            continue
        present = [value for value in column.dropna() if not isinstance(value, (bool, np.bool_))]
        texts = [value for value in present if isinstance(value, str)]
        if texts and len(texts) == len(present) and all(_is_number_text(value) for value in texts):
            found.append((table.columns[k], texts[:3]))
        elif present and not texts and all(isinstance(value, (int, float, np.number)) for value in present):
            found.append((table.columns[k], "numbers in an object column"))
    return found


@pytest.mark.parametrize("dispatcher", sorted({call[0] for call in _calls()}))
def test_every_table_of_every_key_holds_numbers_as_numbers(experiment, dispatcher):
    task, exp = experiment
    answered = 0
    for name, model, show in [call for call in _calls() if call[0] == dispatcher]:
        if show in (CLASSIFICATION_ONLY if task == "regression" else REGRESSION_ONLY):
            continue
        result = _call(exp, task, name, model, show)
        # A figure alone, or a key with nothing to tabulate on these rows, which says why.
        assert result.data is not None or result.figure is not None or result.msg, (show, task)
        answered += result.data is not None or result.figure is not None
        for path, table in _tables(result.data):
            assert not _number_columns_as_text(table), (show, task, path, _number_columns_as_text(table))
    assert answered
