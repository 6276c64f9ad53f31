"""A segment's message and its table print one cut, rounded to the nearest, in the table's units."""

import contextlib
import decimal
import io
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kelvra
from kelvra.utils.number_format import nearest_held_bound


def _rounded(value, decimals):
    """``value`` rounded half to even at ``decimals`` places, in exact decimal arithmetic."""
    return float(decimal.Decimal(value).quantize(decimal.Decimal(1).scaleb(-decimals), decimal.ROUND_HALF_EVEN,
                                                 decimal.Context(prec=2000)))


def _parts_alike(value, below, above):
    return below < value <= above  # a lower bound: the row above is held, the row below is not


@settings(max_examples=200, deadline=None)
@given(below=st.floats(-1e6, 1e6), gap=st.floats(0, 1e3), share=st.floats(0, 1))
def test_a_cut_is_its_nearest_rounding_at_the_fewest_decimals_that_part_the_rows(below, gap, share):
    above = below + gap
    if not above > below:
        return
    cut = below + share * (above - below)
    if not _parts_alike(cut, below, above):
        cut = above
    shown = nearest_held_bound(cut, below, above)
    assert _parts_alike(shown, below, above)
    # Recounted: the first of 4, 5, ... decimals whose half-even rounding parts the rows alike; past 4
    # decimals, the row above itself where it writes shorter.
    for places in range(4, 400):
        expected = _rounded(cut, places)
        if _parts_alike(expected, below, above):
            break
    if places > 4 and len(repr(float(above))) < len(repr(expected)):
        expected = float(above)
    assert shown == expected


def _column(kind, values):
    if kind == "integers":
        return np.unique(np.round(values * 50))
    if kind == "many decimals":
        return np.unique(values * np.pi)
    return np.unique(np.r_[values, 1e9])  # a sentinel beside small values


@settings(max_examples=200, deadline=None)
@given(kind=st.sampled_from(["integers", "many decimals", "sentinel"]),
       values=st.lists(st.floats(0, 1, allow_subnormal=False), min_size=2, max_size=30).map(np.array),
       position=st.integers(0, 100), closed=st.booleans())
def test_a_single_precision_cut_beside_a_row_is_written_as_the_data_holds_it(kind, values, position, closed):
    rows = _column(kind, values)
    if len(rows) < 2:
        return
    k = position % (len(rows) - 1)
    below, above = float(rows[k]), float(rows[k + 1])
    # A model's split in single precision: a float32 rounding error past the row below.
    cut = below + max(abs(float(np.float32(below)) - below), float(np.spacing(below)))
    if not cut < above:
        return
    shown = nearest_held_bound(cut, below, above, closed)
    assert (below <= shown < above) if closed else (below < shown <= above)
    held = below if closed else above
    # Never longer than the row value it holds, unless it is the cut at four decimals.
    assert len(repr(shown)) <= len(repr(held)) or shown == _rounded(cut, 4), (cut, shown, held)


@pytest.fixture(scope="module")
def integer_experiment():
    gen = np.random.default_rng(0)
    n = 400
    frame = pd.DataFrame({"x0": gen.integers(0, 20, n), "x1": gen.normal(size=n)})
    frame["y"] = frame.x0 / 5 + frame.x1 + gen.normal(size=n)
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", silent=True)
        exp.model_train(model=["glm"])
    return exp


def _bounds(text):
    return [float(part) for part in re.findall(r"-?[\d.]+(?:e-?\d+)?", text)]


@pytest.mark.parametrize("method", ["uniform", "quantile"])
@pytest.mark.parametrize("original_scale", [False, True])
def test_message_and_table_print_the_same_cut(integer_experiment, method, original_scale):
    exp = integer_experiment
    with contextlib.redirect_stdout(io.StringIO()):
        table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="x0",
                                       segment_method=method, segment_bins=4, original_scale=original_scale).data
        messages = [exp.segmented_diagnose(model="glm", show="accuracy_table", segment_id=int(segment_id)).msg
                    for segment_id in table["Segment ID"]]
    # Integers 0..19 on the model's scale are k/19: no rounding of a cut may cross a row.
    rows = np.arange(20)
    for cell, message in zip(table["Segment"], messages):
        said = re.match(r'Segment \d+: "x0" (.+?) \(\d+ test rows', message).group(1)
        if original_scale:
            assert said == cell
            lower, upper = _bounds(cell)
        else:
            assert said.startswith(f"{cell} on the model's scale, ") and said.endswith(" in the data's units")
            low, high = _bounds(cell)
            lower, upper = _bounds(said[len(cell):])
            # The same rows on either scale.
            np.testing.assert_array_equal((rows / 19 >= low) & (rows / 19 < high if cell.endswith(")") else True),
                                          (rows >= lower) & (rows < upper if cell.endswith(")") else True))
        if method == "uniform" and original_scale:
            # Four equal bins of 0..19 cut at 4.75, 9.5 and 14.25: each cut as it is, not a nearby whole number.
            assert {lower, upper} <= {0.0, 4.75, 9.5, 14.25, 19.0}
    if not original_scale and method == "quantile":
        # The cut at the row 5/19 is written to the nearest, at the decimals that keep that row inside.
        assert any("0.26315789" in cell for cell in table["Segment"])
        assert not any("0.2631)" in cell or "[0.2631," in cell for cell in table["Segment"])


def test_automatic_segments_of_few_values_are_bounded_at_values_of_the_data():
    # Ages on a few values with some missing (so read as decimals): the boosted model's single-precision
    # splits lie a rounding error past a value, and each bound is printed as an age of the data.
    gen = np.random.default_rng(0)
    n = 600
    ages = np.array([17.5, 22.0, 27.0, 32.0, 37.0, 42.0])
    frame = pd.DataFrame({"age": gen.choice(ages, n), "z": gen.normal(size=n)})
    frame.loc[:5, "age"] = np.nan
    frame["y"] = (frame.age.fillna(30) > 30) * 3 + frame.z + gen.normal(size=n) * (1 + 2 * (frame.z > 1))
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, random_state=0, silent=True)
        exp.model_train(model=["glm"])
        table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="age",
                                       segment_method="auto", original_scale=True).data
    assert len(table) > 1
    for cell in table["Segment"]:
        assert set(_bounds(cell)) <= set(ages), cell
