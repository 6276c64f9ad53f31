"""A categorical feature's marginal reliability bins are its levels: every row in the bin of its level, the
level named as the segment table names it, recounted with pandas on the rows the profile reads."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kelvra


def _experiment(frame, target, task_type, categorical):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(feature_type={name: "categorical" for name in categorical}, silent=True)
    exp.data_prepare(target=target, task_type=task_type, silent=True)
    assert exp.model_train(model="glm").msg is None
    return exp


def _assert_levels_recount(exp, frame, feature, segment_labels=True):
    """Each bin is one level: its label, its size and its mean width recounted with pandas."""
    for original_scale in (False, True):
        result = exp.model_diagnose(model="glm", show="reliability_marginal", show_feature=feature,
                                    original_scale=original_scale)
        assert result.msg is None, result.msg
        diagnoser = exp._services[("diagnose", "glm")][1]._reliability_diagnoser(0.1)
        rows = exp.dataset.test_idx[diagnoser.profiled_rows_]
        # A declared category's levels are texts: 1.0 is the level "1.0".
        profiled = pd.DataFrame({"level": frame[feature].iloc[rows].map(str).to_numpy(),
                                 "width": np.asarray(diagnoser.method.width, dtype=float)})
        grouped = profiled.groupby("level", sort=True)["width"].agg(["size", "mean"])
        table = result.data.set_index("Bin")
        assert table.index.is_unique and sorted(table.index) == sorted(grouped.index)
        table = table.loc[grouped.index]
        assert list(table["Size"]) == list(grouped["size"]) and table["Size"].sum() == len(rows)
        np.testing.assert_allclose(table.iloc[:, 1], grouped["mean"], rtol=1e-12)
    if segment_labels:
        # The levels as the segment table labels them.
        segments = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature=feature,
                                          segment_method="uniform").data
        assert set(table.index) <= set(segments["Segment"])


def test_modechoice_mode_has_one_bin_per_level():
    import statsmodels.api as sm

    frame = sm.datasets.modechoice.load_pandas().data.drop(columns=["individual"])
    exp = _experiment(frame, "choice", "classification", ["mode"])
    _assert_levels_recount(exp, frame, "mode")
    table = exp.model_diagnose(model="glm", show="reliability_marginal", show_feature="mode").data
    assert list(table["Bin"]) == ["1.0", "2.0", "3.0", "4.0"]


@settings(max_examples=8, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow])
@given(n_levels=st.integers(1, 6), text=st.booleans(), seed=st.integers(0, 2 ** 16))
def test_generated_categories_have_one_bin_per_level(n_levels, text, seed):
    gen = np.random.default_rng(seed)
    n = 200
    names = [f"L{k}" for k in range(n_levels)] if text else list(np.arange(n_levels) * 2.5 - 3)
    frame = pd.DataFrame({"c": gen.choice(np.array(names, dtype=object), n), "x": gen.normal(size=n)})
    frame["y"] = frame["x"] + frame["c"].map({name: k for k, name in enumerate(names)}) \
        + gen.normal(scale=0.3 + 0.4 * frame["x"].abs(), size=n)
    exp = _experiment(frame, "y", "regression", ["c"])
    _assert_levels_recount(exp, frame, "c")
