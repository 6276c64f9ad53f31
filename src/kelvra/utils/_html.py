"""Small HTML building blocks shared by the result object and the widget helpers.

Messages and table cells often carry user text (feature names from an uploaded
CSV header, a mistyped show key), so every piece of text that ends up in HTML
goes through :func:`escape_text` first.
"""

import copy
import hashlib
import html
import math
import numbers

import numpy as np
import pandas as pd

# Look of a status line per signal type: text colour, background, border, symbol.
_SIGNAL_STYLES = {
    "info": ("#31708f", "#d9edf7", "#bce8f1", "\u2139"),
    "warn": ("#8a6d3b", "#fcf8e3", "#faebcc", "\u26a0"),
    "error": ("#a94442", "#f2dede", "#ebccd1", "\u2716"),
}

_SPECIAL = set("&<>\"'")


def escape_text(value):
    """The text of ``value`` made safe to place in HTML; line breaks are kept visible."""
    return html.escape(plain_text(value), quote=True).replace("\n", "<br>")


def plain_text(value):
    """Readable text of a value for users.

    Numpy scalars go through ``str`` (numpy 2 prints ``np.float64(..)`` for
    their ``repr``), also inside tuples and lists such as a table shape.
    """
    if value is None:
        return "None"
    if isinstance(value, str):
        return value
    if isinstance(value, tuple):
        inner = ", ".join(plain_text(v) for v in value)
        return f"({inner},)" if len(value) == 1 else f"({inner})"
    if isinstance(value, list):
        return "[" + ", ".join(plain_text(v) for v in value) + "]"
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        number = float(value)
        return "NaN" if math.isnan(number) else format(number, ".10g")
    return str(value)


class RichText:
    """A piece of output that shows as HTML in a notebook and as plain text elsewhere.

    ``IPython.display.display`` prints the ``repr`` of what it is given when no
    notebook front end is attached, so the plain form lives in ``__repr__``.
    """

    def __init__(self, text, html_text):
        self.text = text
        self.html = html_text

    def __repr__(self):
        return self.text

    def _repr_html_(self):
        return self.html


# How the pages show a table wider than their output: the table scrolls
# sideways inside its own box while its first column (the row's name: a
# feature, a segment, a model) stays in view.  Sticky cells need an opaque
# background, or the scrolled cells show through them.
WIDE_TABLE_CLASS = "kv-wide-table"
_SCROLL_BOX = "display:block;overflow-x:auto;max-width:100%;"
_STICKY_CELL = "position:sticky;left:0;z-index:1;"
_STICKY_BACKGROUND = "background-color:var(--jp-layout-color0, #fff);"
_STICKY_SELECTOR = "tr > :first-child"
# The background at no more weight than an id: a colour a Styler sets on a
# cell (an excluded row's grey) comes later and wins.
_STICKY_BACKGROUND_SELECTOR = ":where(tr > :first-child)"
# In an HTML widget the box sits in the widget's content, a flex item that
# JupyterLab leaves at its content's width (its minimum width is "auto"): the
# box, as wide as that, then scrolled nothing and the whole card scrolled
# sideways.  Let the content shrink to the widget, and the box scrolls.
_HTML_WIDGET_CONTENT = f".widget-html-content:has(> .{WIDE_TABLE_CLASS}){{min-width:0;}}"
_WIDE_TABLE_CSS = (f"<style>.{WIDE_TABLE_CLASS}{{{_SCROLL_BOX}}}"
                   f".{WIDE_TABLE_CLASS} {_STICKY_SELECTOR}{{{_STICKY_CELL}{_STICKY_BACKGROUND}}}"
                   f"{_HTML_WIDGET_CONTENT}</style>")


def wide_table_html(table_html):
    """``table_html`` (one or more HTML tables) in a box that scrolls sideways, first column kept in view."""
    return f'{_WIDE_TABLE_CSS}<div class="{WIDE_TABLE_CLASS}">{table_html}</div>'


def wide_table_styler(styler):
    """``styler`` made to render as a table that scrolls sideways with its first column in view.

    Changes and returns ``styler`` itself: call it on a Styler of your own.
    """
    styler.set_table_attributes(f'class="{WIDE_TABLE_CLASS}" style="{_SCROLL_BOX}"')
    # Its style rules name the table by an id: one read from the table's
    # contents, not a random one, so the same table drawn again (a tab shown
    # anew) is the same HTML, while two tables of one page keep ids apart.
    styler.set_uuid("kv" + hashlib.sha1(styler.data.to_csv().encode()).hexdigest()[:12])
    return styler.set_table_styles([{"selector": _STICKY_SELECTOR, "props": _STICKY_CELL},
                                    {"selector": _STICKY_BACKGROUND_SELECTOR, "props": _STICKY_BACKGROUND}],
                                   overwrite=False)


def frame_to_html(frame, flagged=None, table_class="kv-table"):
    """An HTML table of ``frame`` with every label and cell escaped.

    Rows whose flag in ``flagged`` is true are greyed out and struck through,
    so they stand apart from the others at a glance.  The index is shown only
    when it carries information (anything but the default 0..n-1 range).
    """
    show_index = not _is_default_index(frame.index)
    header = "".join(
        f'<th style="padding:4px 8px;text-align:left;border-bottom:1px solid #999;">'
        f"{escape_text(name)}</th>"
        for name in ([frame.index.name or ""] if show_index else []) + list(frame.columns)
    )
    rows = []
    for position, (label, values) in enumerate(zip(frame.index, frame.itertuples(index=False, name=None))):
        is_flagged = bool(flagged[position]) if flagged is not None else False
        style = ' style="background-color:#e0e0e0;color:#888;text-decoration:line-through;"' if is_flagged else ""
        css = ' class="kv-flagged"' if is_flagged else ""
        cells = [label] + list(values) if show_index else list(values)
        # The kept-in-view first cell hides its row's grey unless it carries it too.
        first = "background-color:#e0e0e0;" if is_flagged else ""
        body = "".join(f'<td style="padding:4px 8px;{first if i == 0 else ""}">{escape_text(v)}</td>'
                       for i, v in enumerate(cells))
        rows.append(f"<tr{css}{style}>{body}</tr>")
    return wide_table_html(
        f'<table class="{table_class}" style="border-collapse:collapse;font-size:13px;">'
        f"<thead><tr>{header}</tr></thead><tbody>{''.join(rows)}</tbody></table>"
    )


def _is_default_index(index):
    return isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1 and index.name is None


def _has_special(value):
    return isinstance(value, str) and not _SPECIAL.isdisjoint(value)


def _escape_if_text(value):
    return html.escape(value, quote=True) if isinstance(value, str) else value


def safe_styler(styler):
    """A Styler that renders the same table with its text cells and labels escaped.

    A Styler does not escape by default, and the data-quality tables hold user
    column names and even cells that were flagged for holding special
    characters.  The caller's Styler is never changed: when some text needs
    escaping a deep copy is made, its labels are escaped through
    ``format_index`` and its data is swapped for an escaped copy of the same
    shape, so the formats and styles set on positions still apply.
    """
    data = styler.data
    # Numeric columns keep their dtype (and so their number formats and
    # gradients); only columns that can hold text are looked at.
    text_columns = [i for i in range(data.shape[1]) if not pd.api.types.is_numeric_dtype(data.dtypes.iloc[i])]
    cell_needs = any(data.iloc[:, i].map(_has_special).any() for i in text_columns)
    labels = list(data.columns) + list(data.index)
    label_needs = any(_has_special(v) or (isinstance(v, tuple) and any(map(_has_special, v))) for v in labels)
    if not (cell_needs or label_needs):
        return styler
    safe = copy.deepcopy(styler)
    if cell_needs:
        escaped = data.copy()
        for i in text_columns:
            escaped.isetitem(i, data.iloc[:, i].map(_escape_if_text))
        safe.data = escaped
    if label_needs:
        safe.format_index(escape="html", axis=0)
        safe.format_index(escape="html", axis=1)
    return safe
