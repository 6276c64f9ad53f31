"""Columns that look numeric but hold a few text values ("forty", "n/a").

Such a column is read as categorical, with one level per number; the user
decides its type, and is told which values stand in the way.
"""

import pandas as pd

from .preprocessing import CATEGORICAL

# Share of the present values that must read as numbers for a column to look numeric.
NUMERIC_SHARE = 0.9
SHOWN_EXAMPLES = 3


def text_in_numeric_columns(frame, meta_info):
    """{column: [a few text values]} of the categorical columns whose other values are numbers."""
    found = {}
    for name in frame.columns:
        if meta_info.get(name) != CATEGORICAL or pd.api.types.is_bool_dtype(frame[name].dtype):
            continue
        values = frame[name]
        present = values[values.notna()]
        if present.empty or pd.to_numeric(present.iloc[:200].astype(object), errors="coerce").isna().mean() > 0.5:
            continue  # plainly text (names, labels): no need to read every value
        numbers = pd.to_numeric(present.astype(object), errors="coerce")
        text = present[numbers.isna()]
        if text.empty or (len(present) - len(text)) < NUMERIC_SHARE * len(present):
            continue
        found[name] = [str(value) for value in pd.unique(text.astype(object))[:SHOWN_EXAMPLES]]
    return found


def text_in_numeric_note(dataset):
    """The sentence that names the dataset's included columns of that kind and their text; None without any."""
    found = text_in_numeric_columns(dataset.data[dataset.included_feature], dataset.meta_info)
    if not found:
        return None
    listed = ", ".join(f'"{name}" (' + ", ".join(f'"{value}"' for value in values) + ")"
                       for name, values in found.items())
    return (f"These columns look numeric but hold text, so they are categorical: {listed}. "
            "To use one as numerical, replace its text (by missing values, say) and load the data again.")


__all__ = ["text_in_numeric_columns", "text_in_numeric_note"]
