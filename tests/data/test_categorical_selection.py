"""Feature selection scores a category by measures that do not depend on its labels."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kelvra
from kelvra.data.base import DataSet
from kelvra.data.selection import category_distance_correlation, correlation_ratio

# The dcor package compiles its numba code, cached beside its sources, on import: imported by a test on the
# worker that runs the other dcor checks, never at collection by every worker at once (concurrent first
# compiles into one cache abort a process).
pytestmark = pytest.mark.xdist_group("dcor")


@pytest.fixture(scope="module")
def dcor():
    return pytest.importorskip("dcor")


def _driver_table(labels=("a", "b", "c"), n=600, seed=0):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, 3, n)
    y = 2.0 * (codes == 1) + rng.normal(size=n)
    return pd.DataFrame({"cat": np.array(labels, dtype=object)[codes].astype(str),
                         "x": rng.normal(size=n), "y": y})


def _prepared(frame, task="regression"):
    ds = DataSet(data=frame)
    ds.data_prepare(target_name="y", task_type=task, random_state=0)
    return ds


def _hand_eta(frame):
    groups = frame.groupby("cat")["y"]
    between = (groups.count() * (groups.mean() - frame["y"].mean()) ** 2).sum()
    return np.sqrt(between / ((frame["y"] - frame["y"].mean()) ** 2).sum())


@pytest.mark.parametrize("labels", [("a", "b", "c"), ("a", "z", "c"), ("c", "a", "b"), ("b", "c", "a")])
def test_scores_and_selections_do_not_depend_on_the_labels(labels, dcor):
    reference = _driver_table()
    frame = _driver_table(labels)
    ds = _prepared(frame)
    training = frame.iloc[ds.train_idx]
    onehot = pd.get_dummies(training["cat"]).to_numpy(dtype=float)
    expected = {"cor": _hand_eta(training),
                "dcor": dcor.distance_correlation(onehot, training["y"].to_numpy())}
    expected_spearman = _hand_eta(training.assign(y=training["y"].rank()))
    for record, want in [(ds.feature_selection_corr(), expected["cor"]),
                         (ds.feature_selection_corr(algorithm="spearman"), expected_spearman),
                         (ds.feature_selection_distcorr(), expected["dcor"])]:
        scores = dict(zip(record["feature_names"], record["importance"]))
        assert scores["cat"] == pytest.approx(want, rel=1e-9)
        assert record["selected_features"] == ["cat"] and record["categorical_features"] == ["cat"]
    # The numerical feature keeps its correlation with the target.
    x_score = dict(zip(*(ds.feature_selection_corr()[k] for k in ("feature_names", "importance"))))["x"]
    assert x_score == pytest.approx(np.corrcoef(training["x"], training["y"])[0, 1])
    # Same rows, other labels: the same numbers.
    base = _prepared(reference)
    assert ds.feature_selection_corr()["importance"] == pytest.approx(base.feature_selection_corr()["importance"])


@settings(max_examples=25, deadline=None)
@given(st.integers(2, 6), st.integers(0, 10_000), st.booleans())
def test_category_scores_equal_a_recount_on_generated_tables(dcor, k, seed, weighted):
    rng = np.random.default_rng(seed)
    n = 60
    codes = rng.integers(0, k, n)
    y = rng.normal(size=n) + codes % 2
    w = rng.integers(1, 4, n).astype(float) if weighted else None
    # Integer weights count a row that many times: the recount repeats the rows.
    repeat = np.ones(n, dtype=int) if w is None else w.astype(int)
    frame = pd.DataFrame({"cat": np.repeat(codes, repeat), "y": np.repeat(y, repeat)})
    if frame["cat"].nunique() < 2:
        assert correlation_ratio(codes, y, w) == pytest.approx(0.0)
        return
    assert correlation_ratio(codes, y, w) == pytest.approx(_hand_eta(frame), abs=1e-10)
    relabelled = rng.permutation(k)[codes] * 7.5
    onehot = pd.get_dummies(frame["cat"]).to_numpy(dtype=float)
    want = dcor.distance_correlation(onehot, frame["y"].to_numpy())
    assert category_distance_correlation(codes, y, w) == pytest.approx(want, abs=1e-9)
    assert category_distance_correlation(relabelled, y, w) == pytest.approx(want, abs=1e-9)


def test_a_class_target_scores_cramers_v_and_a_constant_scores_zero():
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 4, 400)
    y = (rng.random(400) < 0.2 + 0.15 * codes).astype(float)
    table = pd.crosstab(codes, y).to_numpy()
    from scipy.stats import chi2_contingency
    cramers_v = np.sqrt(chi2_contingency(table, correction=False)[0] / 400)
    assert correlation_ratio(codes, y) == pytest.approx(cramers_v)
    assert correlation_ratio(np.zeros(400), y) == 0.0
    assert category_distance_correlation(np.zeros(400), y) == 0.0
    assert correlation_ratio(codes, np.ones(400)) == 0.0


def test_a_driver_beside_its_near_copy_and_noise_keeps_the_driver():
    rng = np.random.default_rng(5)
    n = 800
    level = rng.integers(0, 5, n)
    effect = np.array([0.0, 2.0, -1.0, 1.0, 0.0])[level]
    # A near-copy: the same level on all but 2 % of the rows.
    copy = np.where(rng.random(n) < 0.02, rng.integers(0, 5, n), level)
    frame = pd.DataFrame({"driver": np.array(list("pqrst"))[level], "copy": np.array(list("TSRQP"))[copy],
                          "noise": np.array(list("vwxyz"))[rng.integers(0, 5, n)],
                          "y": effect + 0.5 * rng.normal(size=n)})
    ds = _prepared(frame)
    for record in (ds.feature_selection_corr(0.3), ds.feature_selection_distcorr(0.3)):
        scores = dict(zip(record["feature_names"], record["importance"]))
        assert scores["driver"] > scores["copy"] > 0.5 > 0.3 > scores["noise"]
        assert "driver" in record["selected_features"] and "noise" not in record["selected_features"]


def test_the_table_says_how_a_category_was_scored_and_nothing_selected_still_shows_scores():
    exp = kelvra.Experiment()
    exp.data_loader(data=_driver_table(n=300))
    exp.data_prepare(target="y", silent=True)
    shown = exp.feature_select(method="dcor", apply_result=False)
    assert shown.msg_type == "info" and "(cat) is scored by the distance correlation" in shown.msg
    kept = exp.data_api.fs_list[:]
    empty = exp.feature_select(method="cor", threshold=0.99, apply_result=False)
    assert empty.msg_type == "warn" and empty.msg.startswith('The selection by "cor" with threshold 0.99 keeps no')
    assert empty.figure is not None
    assert empty.data["Selected"].tolist() == [0, 0] and empty.data["Coefficient"].abs().max() > 0.5
    assert exp.data_api.fs_list == kept
    refused = exp.feature_select(method="cor", threshold=0.99)
    assert "choose a smaller threshold" in refused.msg and refused.data is None
    assert exp.dataset.feature_names == ["cat", "x"]
