"""How far a bin edge may move onto a value: across rounding, never across data.

One table of columns, run against the native slicing engine and the Python
binning alike: the engine's edges are numpy's histogram edges snapped by the
Python rule, bit for bit, and the snapped edges put every value in the bin of
the exact edges unless the value sits within a few units in the last place of
an edge.
"""

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings, strategies as st

from kelvra._core import slicing
from kelvra.diagnoser.utils import Bucketing
from kelvra.utils.bin_edges import snap_edges, snap_reach

GEN = np.random.default_rng(7)
UNIFORM = GEN.uniform(0, 1, 300)

COLUMNS = {
    "whole numbers scaled": (np.arange(3.0, 9.0) - 3.0) / 5.0,
    "prices scaled": (np.round(np.arange(169, 230) / 100, 2) - 1.69) / (2.29 - 1.69),
    "tiny span": 1e-300 * np.arange(0.0, 50.0),
    "huge span": np.array([-1e300, -3e299, 0.0, 2e299, 1e300]),
    "large magnitude, small span": 1.7e9 + np.arange(-100.0, 101.0),
    "large magnitude, scaled": (np.arange(-100.0, 101.0) + 100.0) / 200.0,
    "negative": -np.arange(1.0, 50.0) / 7.0,
    "one value": np.full(5, 3.0),
    "sentinel": np.r_[UNIFORM, 1e9, 1e9, 1e9],
    "sentinel, scaled": np.r_[UNIFORM, 1e9, 1e9, 1e9] / 1e9,
    "negative sentinel": np.r_[UNIFORM, -1e9],
    "NaN": np.r_[UNIFORM, np.nan],
    "infinite end": np.r_[UNIFORM, np.inf],
}


def _engine_edges(values, bins):
    result = slicing.weak_search(values, scores=np.zeros(len(values)), bins=bins, min_samples=1, score_sign=-1.0,
                                 threshold_value=1.0)
    return result["edges"]


def _bins(values, edges):
    return np.searchsorted(edges[1:-1], values, side="right")


@pytest.mark.parametrize("name", list(COLUMNS))
@pytest.mark.parametrize("bins", [3, 4, 10])
def test_engine_and_python_snap_edges_alike_and_only_across_rounding(name, bins):
    values = COLUMNS[name]
    unique = np.unique(values)
    if not np.isfinite(values).all():
        with pytest.raises(ValueError, match="finite"):
            _engine_edges(values, bins)
        finite = unique[np.isfinite(unique)]
        exact = np.histogram_bin_edges(finite, bins=bins)
        snapped = snap_edges(exact, unique)  # NaN sorts last and reaches no edge
        np.testing.assert_array_equal(snapped, snap_edges(exact, finite))
        return
    n = min(len(unique), bins)
    exact = np.histogram_bin_edges(values, bins=n)
    snapped = snap_edges(exact, unique)
    assert _engine_edges(values, bins).tobytes() == snapped.tobytes()
    reach = snap_reach(exact)
    moved = snapped != exact
    assert (np.abs(snapped - exact)[moved] <= reach[moved]).all()
    # A value changes bins only when it sits within reach of an edge.
    near = (np.abs(values[:, None] - exact[None, 1:-1]) <= reach[None, 1:-1]).any(axis=1)
    changed = _bins(values, snapped) != _bins(values, exact)
    assert not (changed & ~near).any()


@pytest.mark.parametrize("edges, values, expected", [
    # Infinite ends keep the inner edges' own reach.
    ([-np.inf, 2.0, np.inf], [1.0, np.nextafter(2.0, 0.0), 3.0], [-np.inf, np.nextafter(2.0, 0.0), np.inf]),
    ([-np.inf, 2.0, np.inf], [1.0, 2.0 - 1e-9, 3.0], [-np.inf, 2.0, np.inf]),
    # A value a whole unit off an edge at 1e9 is data, not rounding.
    ([0.0, 1e9, 2e9], [0.0, 1e9 - 1.0, 2e9], [0.0, 1e9, 2e9]),
    ([0.0, 1e9, 2e9], [0.0, np.nextafter(1e9, 0.0), 2e9], [0.0, np.nextafter(1e9, 0.0), 2e9]),
])
def test_an_edge_reaches_the_values_a_few_units_in_the_last_place_off(edges, values, expected):
    np.testing.assert_array_equal(snap_edges(edges, np.sort(values)), expected)


def _columns():
    small = st.floats(0, 1, allow_nan=False, width=32)
    sentinel = st.sampled_from([1e9, 999999.0, -1e9, 1e11])
    return st.one_of(
        st.lists(small, min_size=8, max_size=60).flatmap(
            lambda xs: st.lists(sentinel, min_size=1, max_size=3).map(lambda s: xs + s)),
        st.lists(st.integers(1, 5).map(float), min_size=4, max_size=60),
        st.lists(st.integers(1, 30000).map(lambda k: round(k / 100, 2)), min_size=4, max_size=60),
        st.lists(st.floats(-1e6, 1e6, allow_nan=False), min_size=4, max_size=60),
        st.lists(st.integers(-100, 100).map(lambda k: 1.7e9 + k), min_size=4, max_size=60),
    )


@settings(deadline=None, derandomize=True, max_examples=150)
@given(values=_columns(), bins=st.integers(2, 6))
@example(values=[0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1e9, 1e9], bins=4)
@example(values=[1.0, 1.0, 1.0, 1.0, 2.0, 2.0], bins=5)  # a quantile edge rounded a hair above the ties of 1
@example(values=[1.0, 1.0, 1.0, 2.0, 3.0, 3.0], bins=5)
@example(values=[1.0, 1.0, 2.0, 3.0], bins=4)  # an edge already parts a tied value from the next one
@example(values=[0.0] * 6 + [1.0] * 4, bins=4)  # a 0/1 column
def test_quantile_buckets_keep_their_quantile_counts(values, bins):
    """Each row lies in the bucket of its quantile edges, unless it sits on an edge (a tie, up to rounding);
    a value that is more than one quantile edge has a bucket of its own."""
    data = np.asarray(values, dtype=float)
    low, span = data.min(), data.max() - data.min()
    for column in (data, (data - low) / (span if span > 0 else 1.0)):
        quantiles = np.quantile(column, np.linspace(0, 1, bins + 1))
        exact, repeats = np.unique(quantiles, return_counts=True)
        tied = set(exact[repeats > 1].tolist())
        reach = snap_reach(exact, even=False)
        bucketing = Bucketing(feature="f", method="quantile", n_bins=bins, feature_names=["f"],
                              feature_types=["numerical"])
        _, edges = bucketing.numeric_edges(column.reshape(-1, 1))
        got = edges[np.searchsorted(edges[1:-1], column, side="right")]  # lower edge of each row's bucket
        expected = exact[np.searchsorted(exact[1:-1], column, side="right")]
        # A tied value is its own bucket's lower edge; the rest of the step above it starts at the next value.
        for k, value in enumerate(column):
            if value in tied:
                expected[k] = value
            elif expected[k] in tied:
                expected[k] = column[column > expected[k]].min()
        on_edge = (np.abs(column[:, None] - exact[None, :]) <= reach[None, :]).any(axis=1)
        moved = np.abs(got - expected) > snap_reach(expected, even=False)
        assert not (moved & ~on_edge).any(), (column[moved & ~on_edge], exact, edges)


@pytest.mark.parametrize("values, bins", [
    (np.r_[np.zeros(24), np.ones(16)], 4),                  # 0/1: edges 0, 0, 0, 1, 1
    (np.r_[np.zeros(24), np.ones(16)], 2),                  # 0/1 in two: the median is 0
    (np.r_[np.ones(5), np.full(12, 3.0), np.full(23, 5.0)], 4),  # a tied top: edges 1, 3, 5, 5, 5
    (np.r_[np.arange(10.0), np.full(20, 10.0), np.arange(11.0, 21.0)], 4),  # a tie in the middle
    (np.r_[np.full(30, -7.5), [1.0]], 3),                    # a tied bottom beside one other value
])
def test_a_value_that_fills_a_quantile_step_keeps_a_bucket_of_its_own(values, bins):
    bucketing = Bucketing(feature="f", method="quantile", n_bins=bins, feature_names=["f"],
                          feature_types=["numerical"])
    ids, ranges = bucketing.get_group_idx(values.reshape(-1, 1))
    frame = pd.DataFrame({"v": values, "id": ids})
    quantiles = pd.Series(values).quantile(np.linspace(0, 1, bins + 1))
    tied = quantiles[quantiles.duplicated()].unique()
    buckets = frame.groupby("id")["v"]
    for value in tied:  # alone in its bucket, with all its rows
        members = frame.loc[frame["v"] == value, "id"].unique()
        assert len(members) == 1 and (buckets.nunique()[members[0]] == 1)
    # Buckets are ascending and part the rows; each row's range holds it, the top one closed.
    assert (buckets.max().iloc[:-1].to_numpy() < buckets.min().iloc[1:].to_numpy()).all()
    top = frame["id"].max()
    for k, (value, bucket) in enumerate(zip(values, ids)):
        lower, upper = ranges[k]
        assert lower <= value and (value <= upper if bucket == top else value < upper), (value, ranges[k])


_NEIGHBOURS = [0.1, 0.2, 0.1 + 0.2, 0.3, 0.7, 0.1 + 0.7, 0.8, 1.1, 2.0, np.nextafter(2.0, 3.0)]


@settings(deadline=None, derandomize=True, max_examples=300)
@given(values=st.lists(st.sampled_from(_NEIGHBOURS), min_size=2, max_size=200), bins=st.integers(2, 8),
       scaled=st.booleans())
@example(values=[0.1] * 40 + [0.1 + 0.2] * 40 + [0.3] * 40 + [1.1] * 40, bins=2, scaled=True)
def test_quantile_edges_never_carry_rows_across_neighbouring_values(values, bins, scaled):
    """Values one unit in the last place apart (0.1 + 0.2 beside 0.3): each exact quantile still parts the rows
    where it lies, counted exactly: at the whole position k (n - 1) / bins the value there opens the upper
    buckets; between two values the lower one stays below."""
    column = np.asarray(values, dtype=float)
    if scaled:  # as the model's scale holds it
        low, span = column.min(), column.max() - column.min()
        column = (column - low) / (span if span > 0 else 1.0)
    ordered = np.sort(column)
    n = len(ordered)
    bucketing = Bucketing(feature="f", method="quantile", n_bins=bins, feature_names=["f"],
                          feature_types=["numerical"])
    ids, _ = bucketing.get_group_idx(column.reshape(-1, 1))
    below = {int((ids < j).sum()) for j in range(int(ids.max()) + 2)}  # rows under each bucket boundary
    for k in range(1, bins):
        position, between = divmod(k * (n - 1), bins)
        if between and ordered[position] < ordered[position + 1]:
            expected = int((column <= ordered[position]).sum())
        else:
            expected = int((column < ordered[position]).sum())
        assert expected in below or expected == 0, (k, expected, sorted(below))
