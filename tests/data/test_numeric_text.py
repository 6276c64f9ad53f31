"""Columns that look numeric but hold a few text values are named, with the values in the way."""

import numpy as np
import pandas as pd
import pytest

from kelvra.data.base import DataSet
from kelvra.data.numeric_text import text_in_numeric_columns, text_in_numeric_note


def _numbers_with(text, n=60):
    values = np.arange(n).astype(object)
    values[[4, 9, 14][:len(text)]] = text
    return values


@pytest.mark.parametrize("column, found", [
    (_numbers_with(["forty", "n/a"]), ["forty", "n/a"]),
    (_numbers_with(["forty", "forty"]), ["forty"]),  # each value once
    (_numbers_with(["a", "b", "c"], n=20), None),  # 15 % text: a text column
    (np.array([str(i) for i in range(60)], dtype=object), None),  # numbers as text, nothing in the way
    (np.array(["red", "green"] * 30, dtype=object), None),
    (np.where(np.arange(60) % 7 == 0, None, np.arange(60)).astype(object), None),  # missing values only
    (np.arange(60.0), None),  # numerical
    (np.array([True, False] * 30), None),
    # A file sorted with its text first: 120 of 5,000 values, all in the first rows.
    (np.where(np.arange(5000) < 120, "n/a", np.arange(5000).astype(str)).astype(object), ["n/a"]),
    (np.where(np.arange(5000) >= 4880, "n/a", np.arange(5000).astype(str)).astype(object), ["n/a"]),
])
def test_columns_that_look_numeric_but_hold_text(column, found):
    frame = pd.DataFrame({"x": column})
    meta = {"x": DataSet(frame).meta_info["x"]}
    assert text_in_numeric_columns(frame, meta) == ({} if found is None else {"x": found})


def test_the_note_names_included_columns_only():
    frame = pd.DataFrame({"age": _numbers_with(["forty", "n/a"]), "code": _numbers_with(["x"]),
                          "y": np.arange(60.0)})
    dataset = DataSet(frame)
    assert text_in_numeric_note(dataset) == (
        'These columns look numeric but hold text, so they are categorical: "age" ("forty", "n/a"), '
        '"code" ("x"). To use one as numerical, replace its text (by missing values, say) and load the '
        "data again.")
    dataset.set_excluded_feature(["code"])
    assert '"code"' not in text_in_numeric_note(dataset)
    dataset.set_excluded_feature(["code", "age"])
    assert text_in_numeric_note(dataset) is None
