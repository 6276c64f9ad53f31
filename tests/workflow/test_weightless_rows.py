"""Rows of weight 0 count for nothing in the region and segment views of a weighted table."""

import contextlib
import io
import re

import numpy as np
import pandas as pd
import pytest

import kelvra


@pytest.fixture(scope="module")
def weighted_experiment():
    # Every row with x0 < 5 weighs 0, and there the model errs most.
    gen = np.random.default_rng(0)
    n = 500
    frame = pd.DataFrame({"x0": gen.uniform(0, 19, n), "x1": gen.normal(size=n)})
    frame["y"] = np.sin(frame.x0 / 3) + frame.x1 + gen.normal(size=n) * (1 + 2 * (frame.x0 < 5))
    frame["w"] = np.where(frame.x0 < 5, 0.0, gen.uniform(0.5, 2.0, n))
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", sample_weight="w", test_ratio=0.3, random_state=0)
        exp.model_train(model=["glm"])
    return exp


def _quiet(call, **options):
    with contextlib.redirect_stdout(io.StringIO()):
        return call(model="glm", **options)


@pytest.mark.parametrize("show, kind", [("frailzone", "weak"), ("overfit", "overfit")])
def test_no_region_of_weightless_rows_is_listed_and_the_message_says_why(weighted_experiment, show, kind):
    res = _quiet(weighted_experiment.model_diagnose, show=show, slice_features=["x0"], original_scale=True)
    assert res.msg is not None and "only rows of weight 0, which count for nothing" in res.msg
    assert f"never {kind}" in res.msg
    if res.data is not None:
        for cell in res.data["x0"]:
            upper = float(re.findall(r"[-\d.]+", cell)[1])
            assert upper > 5.0, f"{cell} lies among the rows of weight 0"


def test_a_segment_that_weighs_nothing_says_so_and_others_are_weighted(weighted_experiment):
    exp = weighted_experiment
    table = _quiet(exp.segmented_diagnose, show="segment_table", segment_feature="x0", segment_method="uniform",
                   segment_bins=4, original_scale=True).data
    for segment_id, cell in zip(table["Segment ID"], table["Segment"]):
        res = _quiet(exp.segmented_diagnose, show="accuracy_table", segment_id=int(segment_id))
        upper = float(re.findall(r"[-\d.]+", cell)[1])
        if upper <= 5.0:
            assert "The segment's training and test rows all weigh 0" in res.msg
            assert pd.to_numeric(res.data.stack(), errors="coerce").isna().all()
        else:
            assert "weigh 0" not in res.msg
            assert not pd.to_numeric(res.data.stack(), errors="coerce").isna().any()
