"""Models that a diagnostic fits read a category by an order learnt from the data: relabelling it changes nothing."""

import numpy as np
import pandas as pd
import pytest

from kelvra.diagnoser._category_order import LevelOrder, one_hot
from kelvra.diagnoser.frailzone import FrailZone
from kelvra.diagnoser.reliability import Reliability

# Two relabellings of six levels: the codes a prepared table would give them.
LABELS = [[0, 1, 2, 3, 4, 5], [0, 4, 1, 5, 2, 3], [5, 3, 4, 0, 1, 2]]


def test_each_level_gets_its_statistic_and_an_unseen_level_the_overall_one():
    codes = np.array([2, 2, 2, 7, 7, 0, 0, 0, 0], dtype=float)
    target = np.array([1, 5, 3, 10, -2, 4, 0, 8, 2], dtype=float)
    weights = np.array([1, 1, 2, 1, 0, 1, 1, 1, 3], dtype=float)
    x = codes[:, None]
    frame = pd.DataFrame({"c": codes, "t": target, "w": weights})
    for quantile in (0.1, 0.5, 0.95):
        fitted = LevelOrder([0], quantile=quantile).fit(x, target, weights)
        # Rows of weight 0 are left out: level 7 holds one row, 10.
        kept = frame[frame.w > 0]
        want = kept.groupby("c").t.quantile(quantile)
        got = fitted.transform(np.array([[0.0], [2.0], [7.0], [3.0], [np.nan]]))[:, 0]
        assert got[:3] == pytest.approx(want.loc[[0.0, 2.0, 7.0]].to_numpy())
        assert got[3] == pytest.approx(kept.t.quantile(quantile)) and np.isnan(got[4])
    mean = LevelOrder([0]).fit(x, target, weights).transform(x)[:, 0]
    want = frame.assign(wt=frame.t * frame.w).groupby("c")[["wt", "w"]].sum()
    assert mean == pytest.approx((want.wt / want.w).loc[codes].to_numpy())


def test_one_hot_spreads_the_levels_of_every_block_and_keeps_the_numbers_in_front():
    train = np.array([[0.5, 2.0, 1.0], [0.1, 0.0, 1.0], [0.9, np.nan, 0.0]])
    test = np.array([[0.3, 5.0, 1.0]])  # a level only the test rows hold
    coded_train, coded_test, nothing = one_hot([train, test, None], [1])
    levels = [0.0, 2.0, 5.0]
    want = pd.get_dummies(pd.Categorical(np.r_[train[:, 1], test[:, 1]], categories=levels)).to_numpy(float)
    np.testing.assert_array_equal(coded_train, np.column_stack([train[:, [0, 2]], want[:3]]))
    np.testing.assert_array_equal(coded_test, np.column_stack([test[:, [0, 2]], want[3:]]))
    assert nothing is None and one_hot([train], [])[0] is not None


def _six_levels(seed=0, n=1200):
    """A category of six levels, two of which (1 and 3) a model blind to it predicts badly."""
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 6, n)
    x1 = rng.normal(size=n)
    spread = np.array([0, 2, 0.3, 2.2, 0, 0.2])[level]
    y = x1 + spread * rng.choice([-1, 1], n) + 0.3 * rng.normal(size=n)
    return level, x1, y


def test_tree_slicing_finds_the_same_weak_levels_whatever_their_labels():
    level, x1, y = _six_levels()
    train = np.arange(800)
    squared = pd.DataFrame({"level": level[train], "e": (y - x1)[train] ** 2})
    weak = set(squared.groupby("level").e.mean().loc[lambda s: s >= 1.2 * squared.e.mean()].index)
    assert weak == {1, 3}
    tables = []
    for codes in LABELS:
        x = np.column_stack([x1, np.asarray(codes, dtype=float)[level]])
        zone = FrailZone(None, ["cat"], task_type="regression", method="tree", metric="MSE", min_samples=20)
        zone.fit(x, y, train, np.arange(800, len(y)), prediction=x1, feature_names=["x1", "cat"],
                 feature_types=["numerical", "categorical"])
        assert set(level[train][zone.get_target_idx()]) == weak, codes
        tables.append(zone.output.drop(columns=zone.output.columns[:2]).sort_values("Gap").to_numpy())
    for table in tables[1:]:
        np.testing.assert_allclose(table, tables[0])


def test_conformal_intervals_do_not_depend_on_the_labels():
    level, x1, y = _six_levels(seed=1, n=600)
    results = []
    for codes in LABELS:
        coded = np.asarray(codes, dtype=float)[level]
        diag = Reliability(None, task_type="regression", alpha=0.1)
        diag.fit(np.column_stack([x1, coded]), y, prediction=x1,
                 feature_names=["x1", "cat"], feature_types=["numerical", "categorical"])
        table = diag.get_result().value
        marginal = diag.get_marginal(["cat"]).value
        # The marginal width of a level is the mean width over its evaluation rows.
        rows = pd.DataFrame({"code": diag.test_x[:, 1], "w": diag.method.width})
        per_code = rows.groupby("code").w.mean()
        assert marginal["avg_width"][::2] == pytest.approx(per_code.loc[marginal["levels"]].to_numpy())
        by_level = per_code.rename(index={float(c): k for k, c in enumerate(codes)}).sort_index()
        results.append((table["coverage"], table["bandwidth"], by_level.to_numpy()))
    for coverage, bandwidth, by_level in results[1:]:
        assert (coverage, bandwidth) == (results[0][0], results[0][1])
        np.testing.assert_allclose(by_level, results[0][2])
    # The spread of the two loud levels is seen: their intervals are the widest.
    assert set(np.argsort(results[0][2])[-2:]) == {1, 3}
