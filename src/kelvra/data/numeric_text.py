"""Columns that look numeric but hold a few text values ("forty", "n/a"): nine in ten of their values or more
are numbers.

Such a column is read as categorical, with one level per number; the user
decides its type, and is told which values stand in the way.
"""

import pandas as pd

from .preprocessing import CATEGORICAL

# Share of the present values that must read as numbers for a column to look numeric.
NUMERIC_SHARE = 0.9
SHOWN_EXAMPLES = 3
# Values read first to pass over plainly text columns.
_GLANCE = 200


def text_in_numeric_columns(frame, meta_info):
    """{column: [a few text values]} of the categorical columns at least nine in ten of whose present values
    read as numbers (``NUMERIC_SHARE``), and the others not."""
    found = {}
    for name in frame.columns:
        if meta_info.get(name) != CATEGORICAL or pd.api.types.is_bool_dtype(frame[name].dtype):
            continue
        values = frame[name]
        present = values[values.notna()]
        if present.empty:
            continue
        # A glance at values spread over the whole column, not its first rows: a file sorted so that its
        # text ("n/a") comes first would look like a text column from its head.
        glance = present.iloc[::-(-len(present) // _GLANCE)]
        if pd.to_numeric(glance.astype(object), errors="coerce").isna().mean() > 0.5:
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
