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


def _first_cells(numbers, scaled, values):
    """By hand: the number of the first cell holding a number whose model-scale value equals each value asked."""
    out = []
    for value in values:
        found = np.nan
        for number, cell in zip(numbers, scaled):
            if not np.isnan(number) and cell == value:
                found = number
                break
        out.append(found)
    return np.array(out)


def test_column_read_once_is_read_again_after_each_change_of_the_data():
    """What a view in the data's units reads of a column is kept between views and read anew after a removal of
    rows, a new preparation (another scale, another fill), a re-typing and a new table."""
    import kelvra

    gen = np.random.default_rng(3)
    n = 400
    frame = pd.DataFrame({"v": np.round(gen.normal(size=n), 1), "u": gen.normal(size=n),
                          "target": gen.normal(size=n)})
    frame.loc[gen.uniform(size=n) < 0.1, "v"] = np.nan
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)

    def check(dataset):
        numbers = dataset.data["v"].to_numpy(dtype=np.float64, na_value=np.nan)
        scaled = np.asarray(dataset.model_matrix(["v"]))[:, 0]
        asked = np.r_[scaled[:60], 0.123, np.nan]
        found = loaded_numbers(dataset, "v", asked, np.full(asked.shape, -7.0))
        expected = _first_cells(numbers, scaled, asked)
        assert np.array_equal(found, np.where(np.isnan(expected), -7.0, expected), equal_nan=True)
        assert missing_stand_in(dataset, "v") == _looked_up(numbers, scaled)

    # The largest number in the training rows of the first split only: the second scales the column anew.
    top = int(frame["v"].idxmax())
    rest = np.setdiff1d(np.arange(n), [top])
    for train in (np.r_[top, rest[:300]], rest[:300]):
        exp.data_prepare(target="target", task_type="regression", train_idx=np.sort(train),
                         test_idx=np.setdiff1d(np.arange(n), train), silent=True)
        check(exp.dataset)
        check(exp.dataset)
        exp.dataset.update_outlier(np.flatnonzero(frame["v"].isna())[:5])
        check(exp.dataset)
        exp.dataset.update_outlier([])
        check(exp.dataset)
    # A new table given to the same dataset under the same names: other cells, another scale and fill.
    other = frame.assign(v=gen.normal(size=n) * 3)
    other.loc[:9, "v"] = np.nan
    dataset = exp.dataset
    dataset.data = other
    exp.data_prepare(target="target", task_type="regression", test_ratio=0.3, random_state=1, silent=True)
    assert exp.dataset is dataset
    check(dataset)
    assert missing_stand_in(dataset, "v") is not None
