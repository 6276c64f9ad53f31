"""Whole-row counts of a sample, checked against exact arithmetic and recounts."""

from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy import stats

from kelvra.data.sample_counts import apportion, draw_fractions, kept_rows, raised_fractions

weights_lists = st.lists(st.one_of(st.just(0.0), st.floats(1e-6, 1e6), st.integers(0, 5).map(float)),
                         min_size=1, max_size=8).filter(lambda w: sum(w) > 0)


@settings(max_examples=300, deadline=None)
@given(total=st.integers(0, 10**9), weights=weights_lists)
def test_apportion_gives_each_share_its_whole_rows_by_the_largest_remainders(total, weights):
    counts = apportion(total, weights)
    exact = [total * Fraction(w) / sum(map(Fraction, weights)) for w in weights]
    remainders = [q - int(q) for q in exact]
    assert counts.dtype == np.int64 and int(counts.sum()) == total
    tolerance = Fraction(1, 10**6)
    for count, quota, weight in zip(counts, exact, weights):
        assert abs(count - quota) < 1 + tolerance
        assert weight > 0 or count == 0
    # A row above the whole part never goes to a smaller remainder than a row denied.
    raised = [r for c, q, r in zip(counts, exact, remainders) if c > int(q)]
    denied = [r for c, q, r, w in zip(counts, exact, remainders, weights) if c <= int(q) and w > 0 and r > 0]
    if raised and denied:
        assert min(raised) >= max(denied) - tolerance


@pytest.mark.parametrize("total, weights, expected", [
    (1, [1, 1], [1, 0]),           # a tie goes to the first stratum
    (10, [1, 1, 1], [4, 3, 3]),
    (1000, [1, 2], [333, 667]),
    (1000, [1, 1, 2], [250, 250, 500]),
    (7, [0, 3, 0], [0, 7, 0]),
    # Remainders of a third (two thirds) each, which floats hold a few units of the last place apart.
    (129, [2, 2, 0.5], [58, 57, 14]),
    (96, [1, 1, 7], [11, 11, 74]),
])
def test_apportion_cases(total, weights, expected):
    assert apportion(total, weights).tolist() == expected


@pytest.mark.parametrize("wanted, rows", [(1, 200000), (10, 200000), (1000, 200000), (1000, 1200),
                                          (150000, 200000), (333, 18000)])
def test_a_draw_at_the_fraction_falls_short_all_but_never(wanted, rows):
    fraction = float(draw_fractions([wanted], [rows])[0])
    assert wanted / rows < fraction <= 1.0
    assert stats.binom.cdf(wanted - 1, rows, fraction) < 1e-8


def test_fractions_at_the_ends_and_raised_after_a_short_draw():
    assert draw_fractions([0, 5, 5, 6], [100, 5, 4, 0]).tolist() == [0.0, 1.0, 1.0, 1.0]
    fractions = np.array([0.01, 0.4, 0.6])
    raised = raised_fractions(fractions, [100, 100, 100], [80, 30, 50])
    assert np.all(raised >= np.minimum(2 * fractions, 1.0)) and np.all(raised <= 1.0)
    assert raised[0] >= draw_fractions([100], [8000])[0]
    # A draw that met no row of its stratum reads the stratum whole.
    assert raised_fractions([0.3], [10], [0]).tolist() == [1.0]


@settings(max_examples=200, deadline=None)
@given(codes=st.lists(st.integers(-1, 3), max_size=300), quotas=st.lists(st.integers(0, 80), min_size=4, max_size=4),
       seed=st.integers(-2**63, 2**63 - 1))
def test_kept_rows_hold_each_quota_in_table_order(codes, quotas, seed):
    kept = kept_rows(codes, quotas, seed)
    frame = pd.DataFrame({"code": codes})
    assert np.all(np.diff(kept) > 0)
    held = frame["code"][frame["code"] >= 0].value_counts()
    recount = frame["code"].iloc[kept].value_counts()
    assert -1 not in recount.index
    for code, quota in enumerate(quotas):
        assert recount.get(code, 0) == min(quota, held.get(code, 0))
    assert np.array_equal(kept, kept_rows(codes, quotas, seed))


def test_kept_rows_are_a_uniform_choice():
    # 10 rows of one stratum, 3 kept: each row is kept by 3 in 10 seeds.
    seen = np.zeros(10)
    for seed in range(4000):
        seen[kept_rows(np.zeros(10, dtype=np.int64), [3], seed)] += 1
    assert stats.chisquare(seen, np.full(10, seen.sum() / 10)).pvalue > 1e-4
