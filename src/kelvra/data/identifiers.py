"""Categorical columns with a level of their own in every row: likely identifiers.

Such a column (a customer number, a name) tells the rows apart and nothing
more: a model that reads it as a category learns each training row by heart
(train R² 1.0) and meets only unseen levels on the test rows. It is named at
load and in the summary, and refused as a feature at preparation, as a column
of dates is.
"""

import pandas as pd

from .preprocessing import CATEGORICAL

# Fewer rows than this may hold distinct levels by chance (a table of a few labelled rows).
IDENTIFIER_MIN_ROWS = 50

# What pandas infers for object columns of dates, times or durations.
_DATE_KINDS = ("datetime64", "datetime", "date", "time", "timedelta64", "timedelta", "period")


def holds_dates(series):
    """Whether a column holds dates, times or durations (typed so, or as Python objects)."""
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        # A category column of dates holds them as its levels.
        return holds_dates(pd.Series(dtype.categories))
    if dtype.kind in "mM" or isinstance(dtype, (pd.DatetimeTZDtype, pd.PeriodDtype)):
        return True
    if isinstance(dtype, pd.ArrowDtype):
        # Arrow's times of day and calendar intervals have no NumPy kind of dates ("O").
        import pyarrow as pa  # present: pandas holds the column in it

        return pa.types.is_temporal(dtype.pyarrow_dtype)
    return dtype == object and pd.api.types.infer_dtype(series, skipna=True) in _DATE_KINDS


def identifier_columns(frame, meta_info, names=None):
    """The categorical columns of ``names`` (default all), held as text or objects, with a distinct value in
    every row and none missing.

    A column of numbers typed categorical by hand is the user's own choice
    and is left alone; so is a column of dates (a Spark date column arrives
    as Python dates), whose distinct days say when, not which row.
    """
    rows = frame.shape[0]
    if rows < IDENTIFIER_MIN_ROWS:
        return []
    names = list(frame.columns) if names is None else names
    return [name for name in names if meta_info.get(name) == CATEGORICAL
            and not pd.api.types.is_numeric_dtype(frame[name].dtype) and not holds_dates(frame[name])
            and frame[name].notna().all() and frame[name].nunique(dropna=False) == rows]


def _opening(names, rows):
    """'The column "id" holds a different value in each of the 400 rows, likely an identifier'."""
    one = len(names) == 1
    listed = ", ".join(f'"{name}"' for name in names[:5]) + (", ..." if len(names) > 5 else "")
    return (f"{'The column' if one else 'The columns'} {listed} {'holds' if one else 'hold'} a different value "
            f"in each of the {rows:,} rows, likely {'an identifier' if one else 'identifiers'}")


def exclusion_call(names, excluded=(), set_types=None):
    """The data_summary call that excludes ``names``.

    data_summary sets exactly the types and exclusions it is given: the call
    also repeats those already ``excluded`` and the types set by hand
    (``set_types``), which it would otherwise undo.
    """
    listed = ", ".join(f'"{name}"' for name in [*dict.fromkeys([*excluded, *names])])
    types = ""
    if set_types:
        types = "feature_type={" + ", ".join(f'"{name}": "{kind}"' for name, kind in set_types.items()) + "}, "
    return f"data_summary({types}feature_exclude=[{listed}])"


def _exclusion(names, excluded=(), set_types=None):
    return f"Exclude {'it' if len(names) == 1 else 'them'} with {exclusion_call(names, excluded, set_types)}"


def _types_set(dataset):
    """{column: type} of the columns whose type was set by hand, unlike the one read from the data."""
    read = getattr(dataset, "_meta_info_init", dataset.meta_info)
    return {name: kind for name, kind in dataset.meta_info.items() if read.get(name) != kind}


def identifier_note(dataset):
    """The sentence that names the dataset's included likely identifiers; None without any."""
    found = identifier_columns(dataset.data, dataset.meta_info, dataset.included_feature)
    if not found:
        return None
    return (f"{_opening(found, dataset.data.shape[0])}: no model can learn from "
            f"{'it' if len(found) == 1 else 'them'}. "
            f"{_exclusion(found, dataset.excluded_feature, _types_set(dataset))} before data_prepare.")


def refusal(frame, meta_info, features, excluded=(), set_types=None):
    """The refusal of features that are likely identifiers, or None; ``excluded`` and ``set_types`` are the
    exclusions and the hand-set types held, which the suggested call keeps."""
    found = identifier_columns(frame, meta_info, features)
    if not found:
        return None
    text = (f"{_opening(found, frame.shape[0])}, which the models cannot learn from: each training row's "
            f"category is unseen in the test rows. {_exclusion(found, excluded, set_types)}")
    numbers = [name for name in found if pd.to_numeric(frame[name].astype(object), errors="coerce").notna().all()]
    if numbers:
        # Numbers typed categorical by hand may measure something after all.
        types = {**(set_types or {}), numbers[0]: "numerical"}
        listed = ", ".join(f'"{name}": "{kind}"' for name, kind in types.items())
        kept = "" if not excluded else ", feature_exclude=[" + ", ".join(f'"{name}"' for name in excluded) + "]"
        return (f"{text}, or, for a number that measures something, set its type with "
                f"data_summary(feature_type={{{listed}}}{kept}).")
    return f"{text}."


__all__ = ["IDENTIFIER_MIN_ROWS", "exclusion_call", "holds_dates", "identifier_columns", "identifier_note", "refusal"]
