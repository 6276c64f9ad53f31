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
    # Recounted: the first of 4, 5, ... decimals whose half-even rounding parts the rows alike.
    for places in range(4, 400):
        expected = _rounded(cut, places)
        if _parts_alike(expected, below, above):
            break
    assert shown == expected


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
