"""The model-scale value standing only for a column's missing numbers, and the numbers as loaded read for model-scale
values: found by passes over the column, the same answers as the column looked up or sorted with np.isin and
np.unique (-0.0 equal to 0.0, NaN equal to nothing, the first cell of a value read), on generated columns."""

import numpy as np
import pandas as pd
from hypothesis import given, settings, strategies as st

from kelvra.workflow.loaded_rows import loaded_numbers, missing_stand_in


class _Dataset:
    """A table's column and its model-scale values, as a prepared dataset hands them out."""

    def __init__(self, numbers, scaled):
        self.data = pd.DataFrame({"v": numbers})
        self._scaled = np.asarray(scaled, dtype=np.float64)[:, None]

    def model_matrix(self, names):
        assert list(names) == ["v"]
        return self._scaled


def _looked_up(numbers, scaled):
    """The answer by np.isin, as the fill was first looked up among the other values."""
    missing = np.isnan(numbers)
    if not missing.any():
        return None
    scaled = np.asarray(scaled, dtype=np.float64) + 0.0
    fill = scaled[np.flatnonzero(missing)[0]]
    return None if np.isin(fill, scaled[~missing]) else float(fill)


_VALUES = st.sampled_from([0.0, -0.0, 0.5, 1.0, -1.0, 2.0, np.inf, -np.inf, 1e-300, np.nan])


@settings(max_examples=300, deadline=None)
@given(numbers=st.lists(_VALUES, min_size=1, max_size=30), fill=_VALUES, scale=st.sampled_from([1.0, 0.5, -2.0]))
def test_the_stand_in_is_the_fill_no_other_value_equals(numbers, fill, scale):
    numbers = np.array(numbers, dtype=np.float64)
    # On the model scale: each number scaled, a missing one at the fill (which may equal a scaled number).
    with np.errstate(invalid="ignore"):
        scaled = np.where(np.isnan(numbers), fill, numbers * scale)
    found = missing_stand_in(_Dataset(numbers, scaled), "v")
    expected = _looked_up(numbers, scaled)
    assert (found is None) == (expected is None)
    if expected is not None:
        assert np.array_equal(np.float64(found), np.float64(expected), equal_nan=True)
        # By hand: no value of a cell equals it.
        assert not (scaled[~np.isnan(numbers)] == found).any()


def test_a_fill_some_cell_scales_to_stands_for_nothing():
    numbers = np.array([1.0, np.nan, 3.0, 2.0])
    assert missing_stand_in(_Dataset(numbers, [0.0, 0.5, 1.0, 0.5]), "v") is None
    assert missing_stand_in(_Dataset(numbers, [0.0, 0.25, 1.0, 0.5]), "v") == 0.25
    # -0.0 is the 0.0 of a cell; no missing cell: no stand-in.
    assert missing_stand_in(_Dataset(numbers, [0.0, -0.0, 1.0, 0.5]), "v") is None
    assert missing_stand_in(_Dataset(np.array([1.0, 2.0]), [0.0, 1.0]), "v") is None


def _mapped_back_by_sorting(numbers, scaled, values, mapped):
    """``loaded_numbers`` without its missing fill, as it first read each value's cell: the column sorted with
    np.unique, its first cell of each value."""
    held = np.flatnonzero(~np.isnan(numbers))
    distinct, first = np.unique(np.asarray(scaled, dtype=np.float64)[held] + 0.0, return_index=True)
    flat = np.asarray(values, dtype=np.float64).ravel() + 0.0
    out = np.asarray(mapped, dtype=np.float64).ravel().copy()
    if distinct.size:
        place = np.minimum(np.searchsorted(distinct, flat), distinct.size - 1)
        hit = distinct[place] == flat
        out[hit] = numbers[held[first[place[hit]]]]
    return out


@settings(max_examples=300, deadline=None)
@given(numbers=st.lists(_VALUES, min_size=0, max_size=40), fill=_VALUES,
       asked=st.lists(st.one_of(_VALUES, st.integers(0, 39)), min_size=0, max_size=12),
       missing_fill=st.booleans())
def test_values_read_as_the_first_cell_scaled_to_them(numbers, fill, asked, missing_fill):
    numbers = np.array(numbers, dtype=np.float64)
    # Two numbers an ulp apart scale to one value: the first cell's number is read.
    with np.errstate(invalid="ignore"):
        scaled = np.where(np.isnan(numbers), fill, np.round(numbers * 0.5, 1))
    # A value asked: some cell's model-scale value (by its place) or any value.
    values = np.array([scaled[a] if isinstance(a, int) and a < len(scaled) else (np.nan if isinstance(a, int) else a)
                       for a in asked], dtype=np.float64)
    mapped = values * 2.0 + 0.25
    found = loaded_numbers(_Dataset(numbers, scaled), "v", values, mapped, missing_fill=missing_fill)
    expected = _mapped_back_by_sorting(numbers, scaled, values, mapped)
    if missing_fill:
        stand_in = _looked_up(numbers, scaled)
        if stand_in is not None:
            expected[values + 0.0 == stand_in] = np.nan
    assert found.shape == values.shape
    assert np.array_equal(found, expected, equal_nan=True) and np.array_equal(np.signbit(found), np.signbit(expected))
