"""The native fairness group sums against a plain numpy reference."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra._core import fairness


def ratio_reference(metric, score, positive, groups, ref, pro, thresholds, favorable_class, seg, n_seg):
    """sums[T, P, S, 4] and base_rows[T, S] by masks and bincount."""
    W = np.nan_to_num(np.column_stack(groups))
    valid = seg >= 0
    sums = np.zeros((len(thresholds), len(ref), n_seg, 4))
    rows = np.zeros((len(thresholds), n_seg), dtype=np.int64)
    for j, t in enumerate(thresholds):
        out = (score >= t).astype(int)
        if metric == "adverse_impact_ratio":
            num, base = out == favorable_class, np.ones(len(score), bool)
        elif metric == "precision_ratio":
            num, base = (out == 1) & (positive == 1), out == 1
        else:
            num, base = (out == 1) & (positive == 1), positive == 1
        rows[j] = np.bincount(seg[valid & base], minlength=n_seg)
        for p, (r, q) in enumerate(zip(ref, pro)):
            for k, (g, mask) in enumerate([(q, num), (q, base), (r, num), (r, base)]):
                m = valid & mask
                sums[j, p, :, k] = np.bincount(seg[m], weights=W[m, g], minlength=n_seg)
    return sums, rows


def smd_reference(score, groups, ref, pro, seg, n_seg):
    import pandas as pd

    W = np.nan_to_num(np.column_stack(groups))
    valid = seg >= 0
    present = valid & ~np.isnan(score)
    sums = np.zeros((len(ref), n_seg, 4))
    for p, (r, q) in enumerate(zip(ref, pro)):
        sums[p, :, 0] = np.bincount(seg[valid], weights=W[valid, q], minlength=n_seg)
        sums[p, :, 1] = np.bincount(seg[valid], weights=W[valid, r], minlength=n_seg)
        sums[p, :, 2] = np.bincount(seg[present], weights=W[present, q] * score[present], minlength=n_seg)
        sums[p, :, 3] = np.bincount(seg[present], weights=W[present, r] * score[present], minlength=n_seg)
    rows = np.bincount(seg[valid], minlength=n_seg)
    std = pd.Series(score[valid]).groupby(seg[valid]).std().reindex(range(n_seg)).to_numpy()
    return sums, rows, std


def make_case(seed, n=3000, n_groups=5, n_seg=7):
    gen = np.random.default_rng(seed)
    score = np.round(gen.uniform(size=n), 2)  # many ties, some exactly at the thresholds
    score[gen.uniform(size=n) < 0.03] = np.nan
    positive = (gen.uniform(size=n) < 0.4).astype(np.uint8)
    groups = []
    for g in range(n_groups):
        if g % 2 == 0:
            w = (gen.uniform(size=n) < 0.3).astype(float)  # indicator
        else:
            w = np.round(gen.exponential(size=n), 2)  # weighted, with zeros
            w[gen.uniform(size=n) < 0.2] = 0.0
            w[gen.uniform(size=n) < 0.02] = np.nan
        groups.append(w)
    seg = gen.integers(-1, n_seg, size=n)
    seg[seg == 3] = 2  # segment 3 stays empty
    ref = np.array([0, 0, 2, 1, 4], dtype=np.int64)
    pro = np.array([1, 2, 3, 3, 4], dtype=np.int64)
    return score, positive, groups, ref, pro, seg, n_seg


THRESHOLDS = {
    "one": np.array([0.5]),
    "grid of 20": np.linspace(0.05, 0.95, 20),
    "unsorted, ties and NaN": np.array([0.7, 0.3, 0.3, np.nan, 0.0, 1.0, -np.inf, 0.71]),
}


@pytest.mark.parametrize("metric", ["adverse_impact_ratio", "precision_ratio", "recall_ratio"])
@pytest.mark.parametrize("favorable_class", [1, 0])
@pytest.mark.parametrize("grid", list(THRESHOLDS))
def test_ratio_sums_match_reference(metric, favorable_class, grid):
    score, positive, groups, ref, pro, seg, n_seg = make_case(1)
    thresholds = THRESHOLDS[grid]
    sums, rows = fairness.ratio_sums(metric, score, positive, groups, ref, pro, thresholds, favorable_class,
                                     seg, n_seg)
    want_sums, want_rows = ratio_reference(metric, score, positive, groups, ref, pro, thresholds,
                                           favorable_class, seg, n_seg)
    np.testing.assert_allclose(sums, want_sums, rtol=1e-12, atol=1e-9)
    np.testing.assert_array_equal(rows, want_rows)
    # Empty selections are exactly 0, so the zero guards of the ratios hold.
    np.testing.assert_array_equal(sums == 0, np.isclose(want_sums, 0, atol=1e-12))


def test_ratio_sums_without_segments_and_thread_independence():
    score, positive, groups, ref, pro, seg, _ = make_case(2, n=300_000, n_groups=6)
    thresholds = np.linspace(0, 1, 33)
    one = fairness.ratio_sums("recall_ratio", score, positive, groups, ref, pro, thresholds, 1, n_threads=1)
    many = fairness.ratio_sums("recall_ratio", score, positive, groups, ref, pro, thresholds, 1, n_threads=4)
    np.testing.assert_array_equal(one[0], many[0])
    whole = np.zeros(len(score), dtype=np.int64)
    want, _ = ratio_reference("recall_ratio", score, positive, groups, ref, pro, thresholds, 1, whole, 1)
    np.testing.assert_allclose(one[0], want, rtol=1e-10)


def test_ratio_sums_edge_inputs():
    # Single class, all-zero groups and no rows at all.
    score = np.array([0.2, 0.8, 0.8, np.nan])
    zeros, ones = np.zeros(4), np.ones(4)
    sums, rows = fairness.ratio_sums("precision_ratio", score, np.zeros(4, np.uint8), [zeros, ones],
                                     np.array([0]), np.array([1]), np.array([0.8]), 1)
    np.testing.assert_array_equal(sums[0, 0, 0], [0, 2, 0, 0])
    assert rows[0, 0] == 2
    empty = np.empty(0)
    sums, rows = fairness.ratio_sums("adverse_impact_ratio", empty, None, [empty, empty], np.array([0]),
                                     np.array([1]), np.array([0.5]), 1)
    assert sums.shape == (1, 1, 1, 4) and not sums.any() and rows[0, 0] == 0


@pytest.mark.parametrize("seed", [3, 4])
def test_mean_difference_sums_match_reference(seed):
    score, _, groups, ref, pro, seg, n_seg = make_case(seed)
    score = score * 100 + 1e4  # an offset score checks the two-pass spread
    sums, rows, std = fairness.mean_difference_sums(score, groups, ref, pro, seg, n_seg)
    want_sums, want_rows, want_std = smd_reference(score, groups, ref, pro, seg, n_seg)
    np.testing.assert_allclose(sums, want_sums, rtol=1e-12)
    np.testing.assert_array_equal(rows, want_rows)
    np.testing.assert_allclose(std, want_std, rtol=1e-9)
    assert np.isnan(std[3])  # the empty segment


def _row_order_sum(values):
    """The sum from +0.0 in row order, one addition at a time (np.sum adds pairwise)."""
    return np.cumsum(np.concatenate([[0.0], values]))[-1]


def smd_row_order(score, W, ref, pro, seg, n_seg):
    """mean_difference_sums by masks and row-order sums over the counted rows alone."""
    seg = np.zeros(len(score), dtype=np.int64) if seg is None else seg
    sums = np.zeros((len(ref), n_seg, 4))
    rows = np.zeros(n_seg, dtype=np.int64)
    std = np.full(n_seg, np.nan)
    weight, weighted = np.zeros((W.shape[1], n_seg)), np.zeros((W.shape[1], n_seg))
    for s in range(n_seg):
        inside = seg == s
        rows[s] = inside.sum()
        seen = inside & ~np.isnan(score)
        y = score[seen]
        if len(y) >= 2:
            mean = _row_order_sum(y) / len(y)
            std[s] = np.sqrt(_row_order_sum((y - mean) * (y - mean)) / (len(y) - 1))
        for g in range(W.shape[1]):
            counted = inside & (W[:, g] != 0) & ~np.isnan(W[:, g])
            weight[g, s] = _row_order_sum(W[counted, g])
            scored = counted & ~np.isnan(score)
            weighted[g, s] = _row_order_sum(W[scored, g] * score[scored])
    for p, (r, q) in enumerate(zip(ref, pro)):
        sums[p, :, 0], sums[p, :, 1] = weight[q], weight[r]
        sums[p, :, 2], sums[p, :, 3] = weighted[q], weighted[r]
    return sums, rows, std


def _bits(a):
    return np.ascontiguousarray(a, dtype=float).view(np.int64)


@settings(max_examples=150, deadline=None)
@given(n=st.integers(0, 70), n_groups=st.integers(1, 6), n_seg=st.sampled_from([None, 1, 3]),
       layout=st.sampled_from(["columns", "F", "C"]), seed=st.integers(0, 2**32 - 1))
def test_mean_difference_sums_equal_row_order_sums_to_the_bit(n, n_groups, n_seg, layout, seed):
    """Every sum is the same additions in row order as over the counted rows alone: NaN, zero and -0.0 weights,
    NaN, infinite and -0.0 scores, rows outside every segment, one to six groups, strided columns."""
    gen = np.random.default_rng(seed)
    score = gen.choice([0.0, -0.0, 1.5, -2.25, 1e300, np.nan, np.inf, -np.inf, 3.0 + 1e-13], size=n,
                       p=[.1, .1, .1, .1, .05, .1, .02, .02, .41]) * gen.choice([1.0, gen.normal()], size=n)
    W = gen.choice([0.0, -0.0, 1.0, np.nan, 0.5, 2.0 / 3.0, 1e-310], size=(n, n_groups))
    W[:, ::2] = gen.uniform(size=(n, (n_groups + 1) // 2)) < 0.5  # indicators beside weights
    W = np.asfortranarray(W) if layout == "F" else np.ascontiguousarray(W)
    columns = [W[:, g] for g in range(n_groups)] if layout != "columns" else [W[:, g].copy() for g in range(n_groups)]
    ref = gen.integers(0, n_groups, size=3)
    pro = gen.integers(0, n_groups, size=3)
    seg = None if n_seg is None else gen.integers(-1, n_seg, size=n)
    got = fairness.mean_difference_sums(score, columns, ref, pro, seg, 1 if n_seg is None else n_seg)
    with np.errstate(invalid="ignore", over="ignore"):
        want = smd_row_order(score, W, ref, pro, seg, 1 if n_seg is None else n_seg)
    np.testing.assert_array_equal(_bits(got[0]), _bits(want[0]))
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(_bits(got[2]), _bits(want[2]))


@pytest.mark.parametrize("segmented", [False, True])
def test_mean_difference_sums_do_not_depend_on_the_threads(segmented):
    """Past the size where the groups are summed on several threads (each group on one), every sum is the
    one-thread sum to the bit, five groups leaving one lane of a pair of them alone."""
    score, _, groups, ref, pro, seg, n_seg = make_case(6, n=60_000, n_groups=5)
    codes, count = (seg, n_seg) if segmented else (None, 1)
    one = fairness.mean_difference_sums(score, groups, ref, pro, codes, count, n_threads=1)
    many = fairness.mean_difference_sums(score, groups, ref, pro, codes, count, n_threads=4)
    for a, b in zip(one, many):
        np.testing.assert_array_equal(_bits(a) if a.dtype == float else a, _bits(b) if b.dtype == float else b)


def test_mean_difference_single_row_has_no_spread():
    sums, rows, std = fairness.mean_difference_sums(np.array([3.0]), [np.ones(1)], np.array([0]), np.array([0]))
    assert rows[0] == 1 and np.isnan(std[0])
    np.testing.assert_array_equal(sums[0, 0], [1, 1, 3, 3])


def test_group_columns_are_read_with_their_stride():
    gen = np.random.default_rng(5)
    W = gen.uniform(size=(100, 3))
    score = gen.uniform(size=100)
    strided = fairness.mean_difference_sums(score, [W[:, 0], W[:, 2]], np.array([0]), np.array([1]))
    copied = fairness.mean_difference_sums(score, [W[:, 0].copy(), W[:, 2].copy()], np.array([0]), np.array([1]))
    np.testing.assert_array_equal(strided[0], copied[0])


@pytest.mark.parametrize("call, message", [
    (lambda: fairness.ratio_sums("fpr", np.zeros(2), None, [np.zeros(2)], [0], [0], [0.5]), "metric must"),
    (lambda: fairness.ratio_sums("recall_ratio", np.zeros(2), None, [np.zeros(2)], [0], [0], [0.5]), "positive"),
    (lambda: fairness.ratio_sums("adverse_impact_ratio", np.zeros(2), None, [np.zeros(3)], [0], [0], [0.5]),
     "one value per row"),
    (lambda: fairness.ratio_sums("adverse_impact_ratio", np.zeros(2), None, [np.zeros(2)], [0], [1], [0.5]),
     "index the group columns"),
    (lambda: fairness.ratio_sums("adverse_impact_ratio", np.zeros(2), None, [np.zeros(2)], [0], [0], []),
     "at least one"),
    (lambda: fairness.ratio_sums("adverse_impact_ratio", np.zeros(2), None, [np.zeros(2)], [0], [0], [0.5], 2),
     "favorable_class"),
    (lambda: fairness.ratio_sums("adverse_impact_ratio", np.zeros(2), None, [np.zeros(2)], [0], [0], [0.5], 1,
                                 np.array([0, 2]), 2), "segment codes"),
    (lambda: fairness.mean_difference_sums(np.zeros((2, 2)), [np.zeros(2)], [0], [0]), "one-dimensional"),
    # float codes are refused rather than truncated (1.7 would count as segment 1)
    (lambda: fairness.ratio_sums("adverse_impact_ratio", np.zeros(2), None, [np.zeros(2)], [0], [0], [0.5], 1,
                                 np.array([0.5, 1.7]), 2), "segment must hold integers"),
    (lambda: fairness.mean_difference_sums(np.zeros(2), [np.zeros(2), np.zeros(2)], [0], np.array([1.5])),
     "protected must hold integers"),
    (lambda: fairness.mean_difference_sums(np.zeros(2), [np.zeros(2)], np.array([0.0]), [0]),
     "reference must hold integers"),
])
def test_bad_shapes_raise_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@settings(deadline=None, derandomize=True, max_examples=120)
@given(rows=st.lists(st.tuples(st.integers(-3, 3), st.booleans()), min_size=2, max_size=15),
       unit=st.sampled_from([1e-300, 1e-200, 1e-160, 1e-3, 1.0, 1e3, 1e160, 1e200, 1e300]))
def test_standardized_mean_difference_does_not_depend_on_the_scores_unit(rows, unit):
    # The spread squares the scores' deviations: past about 1e154 it was inf and below about 1e-154 0, and
    # either read as no difference (0).
    from kelvra.diagnoser.fairness.engine import mean_difference_values

    score = np.array([r[0] for r in rows], dtype=float)
    protected = np.array([r[1] for r in rows], dtype=float)
    spread = np.std(score, ddof=1)
    pro, ref = score[protected == 1], score[protected == 0]
    expected = 0.0 if spread == 0 or not len(pro) or not len(ref) else (pro.mean() - ref.mean()) / spread * 100
    values, _, _ = mean_difference_values(score * unit, [1.0 - protected, protected], np.array([0]), np.array([1]))
    assert values[0, 0] == pytest.approx(expected, rel=1e-9, abs=1e-9)
