"""The resilience engines against their numpy references."""

import numpy as np
import pytest

from kelvra._core import resilience as engine
from kelvra.diagnoser._worst_scoring import subset_pair_scores
from kelvra.diagnoser.utils import get_scoring_metric

METRICS = ["MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier"]


def reference_stratified(worstness, group, n_groups, alpha):
    """Group by group, each group's int(m * alpha) largest scores: the stable ascending order reversed."""
    chosen = []
    for g in range(n_groups):
        members = np.flatnonzero(group == g)
        order = members[np.argsort(worstness[members], kind="stable")[::-1]]
        chosen.extend(order[:max(int(len(members) * alpha), 0)].tolist())
    return chosen


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_stratified_worst_matches_the_numpy_reference(seed):
    gen = np.random.default_rng(seed)
    n = 500
    worstness = gen.integers(0, 20, n).astype(float)  # many ties
    worstness[gen.choice(n, 10, replace=False)] = np.nan
    worstness[gen.choice(n, 5, replace=False)] = -0.0
    group = gen.integers(-1, 7, n)  # -1: no group
    alphas = [0.0, 0.1, 0.25, 0.7, 1.0, 1.5, -0.2]
    chosen = engine.stratified_worst(worstness, group, 7, np.array(alphas))
    for alpha, positions in zip(alphas, chosen):
        assert positions.tolist() == reference_stratified(worstness, group, 7, alpha)


def test_stratified_worst_edges():
    # Empty input, an empty group, one row.
    assert [p.tolist() for p in engine.stratified_worst(np.zeros(0), np.zeros(0, dtype=np.int64), 3,
                                                        np.array([0.5]))] == [[]]
    one = engine.stratified_worst(np.array([2.0]), np.array([1]), 3, np.array([1.0, 0.5]))
    assert [p.tolist() for p in one] == [[0], []]
    # NaN ranks as the worst score, ties come in descending position.
    chosen = engine.stratified_worst(np.array([1.0, np.nan, 1.0, 0.5]), np.zeros(4, dtype=np.int64), 1,
                                     np.array([1.0]))
    assert chosen[0].tolist() == [1, 2, 0, 3]
    with pytest.raises(ValueError, match="group ids"):
        engine.stratified_worst(np.ones(3), np.array([0, 1, 3]), 3, np.array([0.5]))
    with pytest.raises(ValueError, match="integers"):
        engine.stratified_worst(np.ones(3), np.array([0.0, 1.5, 1.0]), 3, np.array([0.5]))


def reference_groups(values, bins):
    """Distinct-value codes below ``bins`` distinct values (NaN in no group), else equal-count bins."""
    n = len(values)
    distinct = np.unique(values)
    if len(distinct) < bins:
        group = np.searchsorted(distinct, values).astype(np.int64)
        group[np.isnan(values)] = -1
        return group, len(distinct)
    sorted_ind = np.argsort(values, kind="stable")
    group = np.empty(n, dtype=np.int64)
    for i in range(bins):
        stop = n if i == bins - 1 else int(n * (1 / bins) * (i + 1))
        group[sorted_ind[int(n * (1 / bins) * i):stop]] = i
    return group, bins


@pytest.mark.parametrize("values, bins", [
    (np.array([3.0, 1.0, np.nan, 1.0, 7.0, -0.0, 0.0, np.nan]), 10),  # by value; NaN counts as one value
    (np.array([3.0, 1.0, np.nan, 1.0, 7.0, -0.0, 0.0, np.nan]), 5),   # exactly bins distinct: by bin
    (np.random.default_rng(0).normal(size=1001).round(1), 10),         # ties across bin edges
    (np.arange(7.0), 3),                                               # bins of 2, 2 and 3 rows
    (np.arange(5.0), 1),
    (np.zeros(0), 4),
])
def test_immutable_groups_match_the_numpy_reference(values, bins):
    group, n_groups = engine.immutable_groups(values, bins)
    expected_group, expected_n = reference_groups(values, bins)
    assert n_groups == expected_n
    np.testing.assert_array_equal(group, expected_group)
    with pytest.raises(ValueError, match="bins"):
        engine.immutable_groups(values, 0)


def metric_data(name, gen, n):
    y = gen.integers(0, 2, n).astype(float)
    if name in ("MSE", "MAE", "R2"):
        y = gen.normal(size=n)
        return y, y + gen.normal(size=n)
    if name in ("ACC", "F1"):
        return y, gen.integers(0, 2, n).astype(float)
    return y, np.round(gen.uniform(size=n), 2)  # rounded: ties in AUC


def reference_pair(scoring_func, y, pred, weight, rows, want):
    def score(idx):
        return scoring_func(y[idx], pred[idx], sample_weight=None if weight is None else weight[idx])

    return score(rows), (score(np.delete(np.arange(len(y)), rows)) if want else np.nan)


@pytest.mark.parametrize("name", METRICS)
@pytest.mark.parametrize("weighted", [False, True])
def test_subset_pair_scores_match_the_scoring_function(name, weighted):
    gen = np.random.default_rng(3)
    n = 120
    y, pred = metric_data(name, gen, n)
    weight = gen.uniform(0, 2, n) if weighted else None
    if weighted:
        weight[:10] = 0.0  # zero weights
    one_class = np.flatnonzero(y == 1)[:5]  # AUC is undefined on it
    sets = [np.arange(0, 30), gen.permutation(n)[:50], np.array([], dtype=np.int64), np.array([7]),
            one_class, np.arange(n), np.arange(10)]  # the last: zero total weight when weighted
    want = [True, True, True, True, False, True, True]
    func = get_scoring_metric(name)[2]
    worst, remaining = engine.subset_pair_scores(name, y, pred, weight, sets, np.array(want, dtype=np.int64))
    for s, rows in enumerate(sets):
        expected = reference_pair(func, y, pred, weight, rows, want[s])
        np.testing.assert_allclose([worst[s], remaining[s]], expected, rtol=1e-12, atol=1e-14, equal_nan=True)


def test_subset_pair_scores_refuses_bad_positions_and_falls_back_for_configurations():
    y, pred = np.arange(5.0), np.arange(5.0) + 1
    with pytest.raises(ValueError, match="positions"):
        engine.subset_pair_scores("MSE", y, pred, None, [np.array([5])], np.array([1]))
    with pytest.raises(ValueError, match="Unknown metric"):
        engine.subset_pair_scores("RMSE", y, pred, None, [np.array([1])], np.array([1]))
    with pytest.raises(ValueError, match="integers"):
        engine.subset_pair_scores("MSE", y, pred, None, [np.array([1.0])], np.array([1]))
    # An excluded row with an infinite term leaves the remaining score alone.
    worst, remaining = engine.subset_pair_scores("MSE", y, np.array([np.inf, 1, 2, 3, 4.0]), None, [np.array([0])],
                                                 np.array([1]))
    assert np.isinf(worst[0]) and remaining[0] == 0.0

    # A scoring configuration has no native form: its function scores every subset.
    calls = []

    def func(y_true, y_pred, sample_weight=None):
        calls.append(len(y_true))
        return float(np.mean((y_true - y_pred) ** 2)) if len(y_true) else np.nan

    sets = [np.array([0, 1]), np.array([4])]
    worst, remaining = subset_pair_scores(func, None, y, pred, None, sets, [True, False])
    assert calls == [2, 3, 1]
    assert worst == [1.0, 1.0] and remaining[0] == 1.0 and np.isnan(remaining[1])
    # Input the engine refuses (classes other than 0 and 1) goes to the scoring function as well.
    auc = get_scoring_metric("AUC")[2]
    with pytest.raises(Exception, match="AUC"):
        subset_pair_scores(auc, "AUC", np.array([0.0, 2.0, 1.0]), np.array([0.1, 0.5, 0.9]), None,
                           [np.array([0, 1])], [True])
