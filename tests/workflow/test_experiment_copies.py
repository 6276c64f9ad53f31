"""A deep copy of an experiment (a notebook's branch of an analysis) is an experiment of its own."""

import copy

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, roc_auc_score

import kelvra

CALLS = [
    ("model_diagnose", {"model": "glm", "show": "accuracy_table"}),
    ("model_diagnose", {"model": "glm", "show": "reliability_table"}),
    ("model_diagnose", {"model": "glm", "show": "resilience_perf"}),
    ("model_diagnose", {"model": "glm", "show": "robustness_perf"}),
    ("model_diagnose", {"model": "glm", "show": "frailzone", "slice_features": ["debt"]}),
    ("model_compare", {"models": ["glm", "lr"], "show": "accuracy_plot"}),
    ("model_explain", {"model": "glm", "show": "pfi"}),
    ("segmented_diagnose", {"model": "glm", "show": "segment_table", "segment_method": "uniform"}),
]


@pytest.fixture(scope="module")
def branched(credit_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=credit_frame)
    exp.data_prepare(target="default", task_type="classification", test_ratio=0.2, random_state=0, silent=True)
    exp.model_train(model="glm")
    exp.model_train(model=LogisticRegression(), name="lr")
    # The original has held rows, predictions and fitted diagnosers before it is copied.
    before = [getattr(exp, name)(**kwargs) for name, kwargs in CALLS]
    return exp, copy.deepcopy(exp), before


def test_every_service_answers_on_the_copy_as_on_the_original(branched):
    exp, twin, before = branched
    for (name, kwargs), held in zip(CALLS, before):
        result = getattr(twin, name)(**kwargs)
        assert result.exception is None and result.msg == held.msg, (name, kwargs["show"], result.msg)
        if isinstance(held.data, pd.DataFrame):
            pd.testing.assert_frame_equal(result.data, held.data)
    # Recounted with the copy's own model on the copy's test rows.
    pipeline = twin.model_api.custom_model_dict["glm"]
    x, y, _ = pipeline.get_data(test=True)
    table = twin.model_diagnose(model="glm", show="accuracy_table").data
    assert table.loc["Test", "ACC"] == pytest.approx(accuracy_score(y, pipeline.estimator.predict(x)), abs=1e-12)
    assert table.loc["Test", "AUC"] == pytest.approx(roc_auc_score(y, pipeline.estimator.predict_proba(x)[:, 1]),
                                                     abs=1e-12)


def test_the_copy_hands_out_read_only_arrays_and_leaves_the_original_alone(branched):
    exp, twin, before = branched
    pipeline = twin.model_api.custom_model_dict["glm"]
    held = [*pipeline.get_data(test=True)[:2], *pipeline.get_predictions(test=True)]
    assert not any(array.flags.writeable for array in held)
    assert pipeline is not exp.model_api.custom_model_dict["glm"]
    assert pipeline.dataset is twin.model_api.dataset is not exp.model_api.dataset
    # What the copy does stays in the copy.
    twin.model_train(model="xgb2")
    assert "xgb2" in twin.model_api.training_record and "xgb2" not in exp.model_api.training_record
    again = exp.model_diagnose(model="glm", show="accuracy_table")
    pd.testing.assert_frame_equal(again.data, before[0].data)
