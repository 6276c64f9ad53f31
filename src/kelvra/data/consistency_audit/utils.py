"""Text helpers of the integrity checks."""

import html

import numpy as np
import pandas as pd


def string_baseform(s, allow_empty=False):
    """``s`` with every character that is not a letter or digit removed (blanks too).

    When nothing is left and ``allow_empty`` is false the text comes back unchanged.
    """
    base = "".join(ch for ch in s if ch.isalnum())
    if not base and not allow_empty:
        return s
    return base


def is_string_column(series):
    """True when the column is of a text-capable dtype and holds at least one ``str``.

    The values are never hashed: lists and dicts may occur in object columns.
    """
    dtype = series.dtype
    if not (dtype == object or isinstance(dtype, (pd.StringDtype, pd.CategoricalDtype))
            or pd.api.types.is_string_dtype(dtype)):
        return False
    return any(isinstance(value, str) for value in series.to_numpy(dtype=object))


def truncate_string(s, max_length=50):
    """``s`` cut to ``max_length`` characters, with "…" when it was longer."""
    s = str(s)
    return s if len(s) <= max_length else s[: max_length - 1] + "…"


def format_list(labels, max_items=10):
    """The labels as one text: the first ``max_items``, then "…" when there are more."""
    labels = list(labels)
    shown = ", ".join(str(label) for label in labels[:max_items])
    return shown + (", …" if len(labels) > max_items else "")


def format_number(value, ndigits=4):
    """A number as short text: integers as they are, others rounded to ``ndigits``."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return str(int(value))
    return f"{float(value):.{ndigits}g}"


def _cell_html(value, precision):
    # Cells come from the user's own data (special-only samples, long texts,
    # new categories): every text is escaped, containers included, since a
    # Styler's own escaping only reaches plain str cells.
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (float, np.floating)):
        return f"{float(value):.{precision}f}"
    if isinstance(value, str):
        return html.escape(value)
    return html.escape(str(value))


def escaped_format(styler, precision):
    """``styler`` showing floats with ``precision`` decimals and every text escaped.

    Labels of both axes are escaped too; the styler is changed in place and
    returned.
    """
    styler.format(lambda value: _cell_html(value, precision))
    styler.format_index(escape="html", axis=0)
    styler.format_index(escape="html", axis=1)
    return styler


__all__ = ["string_baseform", "is_string_column", "truncate_string", "format_list", "format_number",
           "escaped_format"]
