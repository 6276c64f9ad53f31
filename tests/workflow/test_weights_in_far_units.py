"""A session's weighted scores are the same whatever the unit of its sample weights."""

import contextlib
import io

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import brier_score_loss, log_loss

import kelvra

# Near the largest float a sum of a few hundred weights overflows; weights of 2^-1070 are subnormal, and
# their products with ordinary terms lose every digit.
UNITS = [1e306, 2.0**-1070]


@pytest.fixture(scope="module")
def sessions():
    gen = np.random.default_rng(3)
    n = 400
    frame = pd.DataFrame(gen.normal(size=(n, 3)), columns=["a", "b", "c"])
    frame["y"] = (frame.a + frame.b * frame.c + gen.normal(scale=0.5, size=n) > 0.3).astype(int)
    weights = gen.integers(0, 5, n).astype(float)
    held = {}
    for unit in [1.0, *UNITS]:
        exp = kelvra.Experiment()
        with contextlib.redirect_stdout(io.StringIO()):
            exp.data_loader(data=frame.assign(w=weights * unit))
            exp.data_prepare(target="y", task_type="classification", sample_weight="w", test_ratio=0.3,
                             random_state=0, silent=True)
            exp.model_train(model="glm")
        held[unit] = exp
    return held


def _table(exp, show):
    with contextlib.redirect_stdout(io.StringIO()):
        result = exp.model_diagnose(model="glm", show=show)
    return result


@pytest.mark.parametrize("unit", UNITS, ids=["1e306", "2^-1070"])
def test_accuracy_and_reliability_tables_in_a_far_unit_are_those_of_the_plain_weights(sessions, unit):
    plain = sessions[1.0]
    pipeline = plain.model_api.custom_model_dict["glm"]
    x, y, w = pipeline.get_data(test=True)
    proba = pipeline.estimator.predict_proba(x)[:, 1]
    accuracy = _table(sessions[unit], "accuracy_table")
    assert accuracy.msg is None
    # Recounted from the model's own probabilities on the test rows, in the plain weights.
    assert accuracy.data.loc["Test", "LogLoss"] == pytest.approx(log_loss(y, proba, sample_weight=w), rel=1e-12)
    assert accuracy.data.loc["Test", "Brier"] == pytest.approx(brier_score_loss(y, proba, sample_weight=w),
                                                               rel=1e-12)
    for show in ("accuracy_table", "reliability_table"):
        far, given = _table(sessions[unit], show), _table(plain, show)
        assert far.msg == given.msg
        # Weights of 1e306 are rounded, so their scores may differ in the last bits; 2^-1070 is exact.
        pd.testing.assert_frame_equal(far.data, given.data, check_exact=unit != 1e306, rtol=1e-12)
