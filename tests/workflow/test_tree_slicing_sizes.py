"""Tree slicing refuses a least region size of 0 by name, in both services, before anything runs."""

import contextlib
import io

import numpy as np
import pandas as pd
import pytest

import kelvra

REFUSAL = 'min_samples should be at least 1 with slice_method "tree", not 0'


@pytest.fixture(scope="module")
def small_experiment():
    gen = np.random.default_rng(1)
    frame = pd.DataFrame({"x0": gen.uniform(size=60), "x1": gen.normal(size=60)})
    frame["y"] = frame.x0 + frame.x1 + gen.normal(size=60)
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", silent=True)
        exp.model_train(model=["glm"])
    return exp


@pytest.mark.parametrize("service", ["model_diagnose", "segmented_diagnose"])
def test_min_samples_zero_is_refused_for_tree_slicing_only(small_experiment, service):
    call = getattr(small_experiment, service)
    extra = {"segment_id": 0, "segment_feature": "x0", "segment_bins": 2} if service == "segmented_diagnose" else {}
    with contextlib.redirect_stdout(io.StringIO()):
        if extra:
            call(model="glm", show="segment_table", segment_feature="x0", segment_bins=2)
        refused = call(model="glm", show="frailzone", slice_features=["x0"], slice_method="tree", min_samples=0,
                       **extra)
        assert refused.msg.endswith("each leaf of the slicing tree holds at least one sample.")
        assert REFUSAL in refused.msg and refused.data is None
        # Histogram slicing takes 0, and tree slicing 1, as before the refusal.
        for method, least in (("histogram", 0), ("tree", 1)):
            res = call(model="glm", show="frailzone", slice_features=["x0"], slice_method=method,
                       min_samples=least, **extra)
            assert res.msg is None or "min_samples" not in res.msg
