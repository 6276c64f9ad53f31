"""A model keeps its own features in the interpretation when a later selection narrows the dataset's."""

import contextlib
import io

import numpy as np
import pandas as pd
import pytest

import kelvra


def _quiet(call, **options):
    with contextlib.redirect_stdout(io.StringIO()):
        return call(**options)


@pytest.fixture(scope="module")
def selected_after_training():
    gen = np.random.default_rng(3)
    n = 120
    frame = pd.DataFrame({"x": gen.uniform(size=n), "z": gen.uniform(size=n),
                          "grade": pd.array(gen.choice(["a", "b"], n), dtype="str")})
    frame["y"] = 5 * frame["x"] + 0.3 * frame["z"] + 0.2 * (frame["grade"] == "b") + gen.normal(size=n) * 0.05
    exp = kelvra.Experiment()
    _quiet(exp.data_loader, data=frame)
    _quiet(exp.data_prepare, target="y", task_type="regression", random_state=0)
    _quiet(exp.model_train, model=["glm", "xgb1"], params={"xgb1": {"n_estimators": 20}})
    before = {"z": _quiet(exp.model_interpret, model="xgb1", show="global_effect_plot", uni_feature="z").data,
              "grade": _quiet(exp.model_interpret, model="glm", show="glm_coef_plot", uni_feature="grade").data}
    selected = _quiet(exp.feature_select, method="cor", threshold=0.5)
    assert selected.msg_type != "error" and exp.dataset.feature_names == ["x"]
    return exp, before


def test_views_of_features_the_selection_left_out(selected_after_training):
    exp, before = selected_after_training
    effect = _quiet(exp.model_interpret, model="xgb1", show="global_effect_plot", uni_feature="z")
    assert effect.msg is None
    pd.testing.assert_frame_equal(effect.data, before["z"])
    coef = _quiet(exp.model_interpret, model="glm", show="glm_coef_plot", uni_feature="grade")
    assert coef.msg is None
    pd.testing.assert_frame_equal(coef.data, before["grade"])
    # A numeric feature is no categorical one: the choices are the model's categorical features.
    refused = _quiet(exp.model_interpret, model="glm", show="glm_coef_plot", uni_feature="z")
    assert refused.msg == 'Unsupported value of uni_feature. The choices are "grade", "Numeric".'
