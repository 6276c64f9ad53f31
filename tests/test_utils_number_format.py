"""A column of numbers written in one format."""

import decimal

import numpy as np
import pandas as pd
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra.utils.number_format import column_texts

_NUMBERS = st.one_of(st.floats(min_value=-1e9, max_value=1e9), st.floats(min_value=-1e-3, max_value=1e-3),
                     st.sampled_from([-2.5e-19, 0.0, -0.0, 2.178, 0.15339, 5.0, np.nan]))


def _decimals(text):
    return len(text.split(".")[1]) if "." in text else 0


@settings(max_examples=80, deadline=None)
@given(st.lists(_NUMBERS, min_size=1, max_size=8), st.integers(min_value=0, max_value=6))
def test_a_column_reads_in_one_format_with_the_value_to_the_decimals_asked(values, most):
    frame = pd.DataFrame({"name": [f"r{k}" for k in range(len(values))], "x": values,
                          "n": np.arange(len(values), dtype=np.int64)})
    written = column_texts(frame, most)
    assert written["name"].tolist() == frame["name"].tolist() and written["n"].tolist() == frame["n"].tolist()
    texts = [text for text, value in zip(written["x"], values) if not np.isnan(value)]
    if not texts:
        return
    decimals = {_decimals(text) for text in texts}
    assert len(decimals) == 1 and decimals.pop() <= most
    for text, value in zip(texts, [value for value in values if not np.isnan(value)]):
        # The text is the value to ``most`` decimals, by exact decimal arithmetic; never "-0".
        exact = decimal.Decimal(value).quantize(decimal.Decimal(1).scaleb(-most), rounding=decimal.ROUND_HALF_EVEN)
        assert abs(decimal.Decimal(text) - exact) <= decimal.Decimal(1).scaleb(-most)
        assert not (text.startswith("-") and decimal.Decimal(text) == 0)
