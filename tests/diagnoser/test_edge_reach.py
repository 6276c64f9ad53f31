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
def test_quantile_buckets_keep_their_quantile_counts(values, bins):
    """Each row lies in the bucket of its quantile edges, unless it sits on an edge (a tie, up to rounding)."""
    data = np.asarray(values, dtype=float)
    low, span = data.min(), data.max() - data.min()
    for column in (data, (data - low) / (span if span > 0 else 1.0)):
        exact = np.unique(np.quantile(column, np.linspace(0, 1, bins + 1)))
        reach = snap_reach(exact, even=False)
        bucketing = Bucketing(feature="f", method="quantile", n_bins=bins, feature_names=["f"],
                              feature_types=["numerical"])
        _, edges = bucketing.numeric_edges(column.reshape(-1, 1))
        got = edges[np.searchsorted(edges[1:-1], column, side="right")]  # lower edge of each row's bucket
        expected = exact[np.searchsorted(exact[1:-1], column, side="right")]
        on_edge = (np.abs(column[:, None] - exact[None, :]) <= reach[None, :]).any(axis=1)
        moved = np.abs(got - expected) > snap_reach(expected, even=False)
        assert not (moved & ~on_edge).any(), (column[moved & ~on_edge], exact, edges)
