"""Result objects: what services return (``TestResult``) and what diagnosers and
explainers compute (``TestDataResult``)."""

import base64
import copy
import functools
import io
import math
import sys
import threading
import weakref

import numpy as np
import pandas as pd

from ..exceptions import KelvraError, KelvraInfo, KelvraWarning
from ._html import _SIGNAL_STYLES, RichText, escape_text, plain_text, safe_styler, wide_table_html
from .kernel import display

_EXCEPTION_BY_TYPE = {"error": KelvraError, "warn": KelvraWarning, "info": KelvraInfo}
_LABEL_BY_TYPE = {"error": "Error", "warn": "Warning", "info": "Info"}


def _is_styler(value):
    """Whether ``value`` is a pandas Styler.

    pandas loads its Styler module (and jinja2) with the first ``.style``: while
    nothing has loaded it no Styler exists, and asking costs no import.
    """
    style = sys.modules.get("pandas.io.formats.style")
    return style is not None and isinstance(value, style.Styler)


def __getattr__(name):
    # The widget helpers load ipywidgets and the Styler module jinja2: both come with their first use.
    if name == "KvWidget":
        from .kvwidget import KvWidget

        return KvWidget
    if name == "Styler":
        try:
            from pandas.io.formats.style import Styler
        except ImportError:  # pragma: no cover - without jinja2 no Styler can exist

            class Styler:  # noqa: D101 - stands in so isinstance tests stay valid
                pass

        globals()["Styler"] = Styler
        return Styler
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# ------------------------------------------------------------ shown once
# A service shows its figures (``utils.figures.show_figure``) and some of its
# tables while it runs. When its result then ends the cell, the notebook shows the result's
# ``_repr_html_`` as well: that leaves out what the same cell already shows
# (the services call ``mark_shown`` on the tables they display).
# Shown again from a later cell, the result shows everything.

# Backends that draw to files or memory only: their figures reach a notebook
# through ``_repr_html_`` alone.
_NON_DISPLAYING_BACKENDS = {"agg", "cairo", "pdf", "pgf", "ps", "svg", "template"}

# id(object) -> (weak reference to it, cell): what the current cell displayed.
_shown_in_cell = {}
_shown_lock = threading.Lock()


def joined_notes(*notes):
    """The notes that are set (not None, not empty), as one text; None when none is."""
    return " ".join(note for note in notes if note) or None


def in_words(names):
    """Names read as a list in a sentence: "a", "a and b", "a, b and c"."""
    names = list(names)
    return " and ".join([", ".join(names[:-1]), names[-1]] if len(names) > 1 else names)


def succeeded(result):
    """True when ``result`` holds what its call did, with or without a note ("info" or "warn").

    A failure reported by ``safe_execute`` carries its exception and neither
    data nor figure; None (a page opened instead) is no result either.
    """
    return result is not None and not (result.exception is not None
                                       and result.data is None and result.figure is None)


def add_notes(result, *notes):
    """Say the notes that are set after the result's own message, as one text.

    A result that had no message gets an "info" one; a warning stays a warning.
    The exception a result carries says the notes too, so that
    ``raise_for_msg`` raises the whole message.
    """
    text = joined_notes(result.msg, *notes)
    if text is None or text == result.msg:
        return
    if result.msg is None:
        result.msg_type = "info"
    result.msg = text
    carried = result.exception
    if carried is not None and str(carried) != text:
        result.exception = type(carried)(text)
        result.exception.__cause__ = carried


def _cell_number():
    """The running notebook cell's number, or None outside an IPython shell."""
    if "IPython" not in sys.modules:
        return None  # no shell can run where nothing has loaded IPython
    try:
        from IPython import get_ipython
    except ImportError:  # pragma: no cover - IPython is a dependency
        return None
    shell = get_ipython()
    return None if shell is None else getattr(shell, "execution_count", None)


def _remember_shown(obj, cell):
    try:
        reference = weakref.ref(obj)
    except TypeError:  # a dict of tables: held until another cell shows something
        def reference():
            return obj
    # Experiments in other threads show their own figures and tables meanwhile.
    with _shown_lock:
        for key in [key for key, (_, at) in _shown_in_cell.items() if at != cell]:
            del _shown_in_cell[key]
        _shown_in_cell[id(obj)] = (reference, cell)


def _was_shown(obj, cell):
    entry = _shown_in_cell.get(id(obj))
    return entry is not None and entry[1] == cell and entry[0]() is obj


def printable_table(table):
    """What to display for ``table``: itself in a notebook, a Styler as the text of its table elsewhere.

    Outside a notebook IPython prints what it is given as its ``repr``, which
    for a pandas Styler is ``<pandas.io.formats.style.Styler object>``.
    """
    from . import kernel

    if _is_styler(table) and not kernel.in_jupyter_kernel():
        return RichText(table.data.to_string(), table._repr_html_())
    return table


def show_table(table):
    """Display a table while a service runs: as a notebook shows it there, as plain text elsewhere."""
    display(printable_table(table))


def mark_shown(obj):
    """Note that this cell's output shows ``obj``: a result of this cell holding it will not show it again."""
    cell = _cell_number()
    if cell is not None:
        _remember_shown(obj, cell)


def _backend_shows(figure):
    """True when pyplot's backend puts this figure in the output itself (a pyplot figure, a notebook backend)."""
    # pyplot numbers its figures; the number stays after the backend showed
    # and closed the figure (its manager does not).
    if getattr(figure, "number", None) is None:
        return False  # made without pyplot: nothing displays it on its own
    import matplotlib

    return str(matplotlib.get_backend()).lower() not in _NON_DISPLAYING_BACKENDS


def _release_from_pyplot(figure):
    """Let pyplot forget a figure that a result now holds, where no backend shows it.

    Outside notebooks (scripts, tests, servers: the drawing-only backends)
    pyplot would keep every figure a view drew until the process ends; the
    result keeps its figure, which draws the same without pyplot.  A
    notebook's backend still shows it, and then closes it itself.
    """
    if getattr(figure, "number", None) is None:
        return
    import matplotlib

    if str(matplotlib.get_backend()).lower() not in _NON_DISPLAYING_BACKENDS:
        return
    import matplotlib.pyplot as plt

    plt.close(figure)


def _is_table(value):
    return isinstance(value, (pd.DataFrame, pd.Series))


def _is_frame_mapping(value):
    return isinstance(value, dict)


class TestResult:
    """What a service call returns: a figure, a table (or tables) and a message.

    On success ``msg`` is None and ``figure``/``data`` hold the outcome; a call
    that ended in a reported failure (see ``safe_execute``) carries the message,
    its type ("error", "warn" or "info") and the exception itself, with no data
    and no figure.

    ``data`` may be a DataFrame, a pandas Styler, a dict of tables (possibly
    with a "Shape" tuple beside them), any other library object, or None.
    """

    # Keep pytest from taking the class for a test case where it is imported.
    __test__ = False

    def __init__(self, figure=None, data=None, msg=None, msg_type=None, exception=None):
        if msg_type is not None and msg_type not in _SIGNAL_STYLES:
            raise KelvraError("Unsupported value of msg_type.")
        self.figure = figure
        self.data = data
        self.msg = msg
        self.msg_type = msg_type
        self.exception = exception
        # The cell whose output already holds what the service showed while
        # making this result.
        self._cell = _cell_number()

    @property
    def figure(self):
        """The result's figure (a matplotlib Figure) or None."""
        return self._figure

    @figure.setter
    def figure(self, figure):
        self._figure = figure
        if figure is not None:
            _release_from_pyplot(figure)

    @property
    def _signal(self):
        # A message built without a type reports a problem.
        return self.msg_type or "error"

    def __repr__(self):
        parts = []
        if self.msg is not None:
            parts.append(f"msg={self.msg!r}")
            parts.append(f"msg_type={self._signal!r}")
        if self.data is not None:
            parts.append(f"data=<{type(self.data).__name__}>")
        if self.figure is not None:
            parts.append(f"figure=<{type(self.figure).__name__}>")
        return f"TestResult({', '.join(parts)})"

    # -- showing ---------------------------------------------------------------
    def show_message(self, use_widgets=True):
        """Show the message, if there is one, in the current output.

        Panels call this on every result, so a result without a message shows
        nothing.  ``use_widgets=False`` prints a plain line instead of the
        dashboard's status widget.
        """
        if self.msg is None:
            return
        if use_widgets:
            from .kvwidget import KvWidget

            display(KvWidget.notification(text=self.msg, signal_type=self._signal))
        else:
            print(f"{_LABEL_BY_TYPE[self._signal]}: {plain_text(self.msg)}")

    def show_figure(self):
        """Display the figure again in the current output; nothing when there is none.

        The service already showed the figure while drawing; panels clear their
        output area after the call, then show the message and the figure.  This
        method therefore does not clear anything itself, which would wipe the
        message shown just before it.
        """
        if self.figure is None:
            return
        display(self.figure)

    def show_data(self, ndigits=None):
        """Display the data in the current output; ``ndigits`` sets the decimals of tables."""
        if ndigits is not None and (isinstance(ndigits, bool) or not isinstance(ndigits, int) or ndigits < 0):
            raise KelvraError("ndigits should be a non-negative integer.")
        data = self.data
        if data is None:
            return
        if _is_frame_mapping(data):
            for key, value in data.items():
                if _is_table(value) or _is_styler(value):
                    display(RichText(plain_text(key), f"<h4>{escape_text(key)}</h4>"))
                    _display_table(value, ndigits)
                else:
                    text = f"{plain_text(key)}: {plain_text(value)}"
                    display(RichText(text, f"<p>{escape_text(text)}</p>"))
        elif _is_table(data) or _is_styler(data):
            _display_table(data, ndigits)
        else:
            display(data)

    def raise_for_msg(self):
        """Raise the reported failure again, for scripted use; nothing on success.

        A result that holds its table or figure with an "info" note beside it
        (the model a default picked, what a new preparation reset) succeeded:
        the note is no failure.  A message alone, a warning or a carried
        exception is raised.
        """
        if self.exception is not None:
            raise self.exception
        answered = self.data is not None or self.figure is not None
        if self.msg is not None and not (answered and self._signal == "info"):
            raise _EXCEPTION_BY_TYPE[self._signal](self.msg)

    def _repr_html_(self):
        """Message, table(s) and figure of the result, for a notebook cell.

        In the cell that made the result, the figure and a table that the
        service already showed there are left out: each appears once.
        """
        pieces = []
        if self.msg is not None:
            colour, background, border, symbol = _SIGNAL_STYLES[self._signal]
            pieces.append(
                f'<div class="kv-notification kv-{self._signal}" style="color:{colour};'
                f"background-color:{background};border:1px solid {border};border-radius:4px;"
                f'padding:6px 10px;margin:2px 0;">{symbol}&nbsp;{escape_text(self.msg)}</div>'
            )
        cell = _cell_number()
        same_cell = cell is not None and cell == getattr(self, "_cell", None)
        if self.data is not None and not (same_cell and _was_shown(self.data, cell)):
            pieces.append(_data_html(self.data))
        if self.figure is not None and not (same_cell and (_was_shown(self.figure, cell)
                                                           or _backend_shows(self.figure))):
            pieces.append(_figure_html(self.figure))
        if not pieces:
            # Everything is in the output already: nothing more, not even the text form.
            return "" if same_cell and (self.data is not None or self.figure is not None) else None
        return '<div class="kv-result">' + "".join(pieces) + "</div>"


def _display_table(table, ndigits):
    if _is_styler(table):
        # A Styler carries the number formats its maker chose; it is shown as
        # made, with its text escaped, and as the plain table outside a notebook.
        display(RichText(table.data.to_string(), wide_table_html(safe_styler(table).to_html())))
        return
    precision = pd.get_option("display.precision") if ndigits is None else ndigits
    with pd.option_context("display.precision", precision):
        if isinstance(table, pd.Series):
            display(table)  # a single column: shown as text, as notebooks show a Series
            return
        formatters = _exact_formatters(table)
        if ndigits is not None:
            formatters = {**_decimal_formatters(table, ndigits), **formatters}
        if formatters:
            display(RichText(table.to_string(formatters=formatters), _table_html(table, formatters)))
            return
        # The notebook's own rendering of the frame (rows and columns cut as
        # pandas' display options say), in a box that scrolls sideways.
        display(RichText(repr(table), wide_table_html(table._repr_html_())))


# A table's columns of bounds, listed in ``attrs[EXACT_COLUMNS]``: they are shown with every digit
# their value needs (pandas' six significant digits show 1700000050.0 as 1.700000e+09).
EXACT_COLUMNS = "exact_columns"


def exact_columns(table):
    return [column for column in getattr(table, "attrs", {}).get(EXACT_COLUMNS, ()) if column in table.columns]


def _exact_formatters(table):
    def text(value):
        if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
            return str(int(value))  # a whole number of an integer column, exact
        value = float(value)
        return "NaN" if math.isnan(value) else repr(value)
    return {column: text for column in exact_columns(table)}


def _decimal_formatters(table, ndigits):
    """One format for each number column of ``table``: ``ndigits`` decimals, the same on every row.

    pandas would show a whole column in scientific notation (1.7494e-01) for
    one value below 10**-ndigits, beside columns of plain decimals.  A column
    holding a value of 10**15 or more is shown in scientific notation on
    every row instead.  Tables with repeated column names keep pandas' formats.
    """
    if not table.columns.is_unique:
        return {}
    formatters = {}
    for column in table.columns:
        values = table[column]
        if not pd.api.types.is_float_dtype(values.dtype):
            continue
        magnitudes = np.abs(values.to_numpy(dtype=float))
        magnitudes = magnitudes[np.isfinite(magnitudes)]
        scientific = bool(magnitudes.size) and magnitudes.max() >= 1e15
        formatters[column] = functools.partial(_decimal_text, ndigits, "e" if scientific else "f")
    return formatters


def _decimal_text(ndigits, kind, value):
    value = float(value)
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return f"{value:.{ndigits}{kind}}"


def _table_html(table, formatters=None):
    if _is_styler(table):
        return wide_table_html(safe_styler(table).to_html())
    if isinstance(table, pd.Series):
        table = table.to_frame()
    return wide_table_html(table.to_html(
        escape=True,
        max_rows=pd.get_option("display.max_rows"),
        max_cols=pd.get_option("display.max_columns"),
        formatters=(_exact_formatters(table) if formatters is None else formatters) or None,
    ))


def _data_html(data):
    if _is_table(data) or _is_styler(data):
        return _table_html(data)
    if _is_frame_mapping(data):
        parts = []
        for key, value in data.items():
            if _is_table(value) or _is_styler(value):
                parts.append(f"<h4>{escape_text(key)}</h4>{_table_html(value)}")
            else:
                parts.append(f"<p>{escape_text(key)}: {escape_text(value)}</p>")
        return "".join(parts)
    # A library object without a table of ours: its text form, escaped.
    return f"<pre>{escape_text(repr(data))}</pre>"


def _figure_html(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", bbox_inches="tight")
    encoded = base64.b64encode(buffer.getvalue()).decode("ascii")
    return f'<img src="data:image/png;base64,{encoded}" alt="figure"/>'


def _own_copy(value):
    """``value`` with every table, array and container in it copied; other objects (figures, models) shared."""
    if isinstance(value, (pd.DataFrame, pd.Series)):
        return value.copy(deep=True)
    if isinstance(value, np.ndarray):
        return value.copy()
    if _is_styler(value):
        styled = copy.deepcopy(value)
        styled.data = value.data.copy(deep=True)
        return styled
    if isinstance(value, dict):
        owned = copy.copy(value)  # keeps the kind of mapping (an ordered or a default dict)
        for key, item in value.items():
            owned[key] = _own_copy(item)
        return owned
    if isinstance(value, list):
        return [_own_copy(item) for item in value]
    if isinstance(value, tuple):
        items = [_own_copy(item) for item in value]
        return type(value)(*items) if hasattr(value, "_fields") else type(value)(items)
    if isinstance(value, set):
        return set(value)
    return value


def handed_out(result):
    """The caller's own copy of ``result``: editing its tables leaves what the service keeps as it was.

    Services keep the records and tables they computed (the next call with
    the same settings answers from them), and build results over them; a
    caller who sorts, scales or renames a returned table in place must not
    change the next answer.  A table the cell has shown stays shown.
    """
    if not isinstance(result, TestResult):
        return result
    owned = copy.copy(result)
    if result.data is not None:
        owned.data = _own_copy(result.data)
        cell = _cell_number()
        if cell is not None and owned.data is not result.data and _was_shown(result.data, cell):
            _remember_shown(owned.data, cell)
    return owned


class TestDataResult:
    """What a diagnoser or explainer computes: a result ``key`` and a ``value`` dict.

    The dict is kept as given (never copied): records built from shared arrays
    keep sharing them.
    """

    __test__ = False

    def __init__(self, key=None, value=None):
        self.key = key
        self.value = value

    def __repr__(self):
        if isinstance(self.value, dict):
            content = "{" + ", ".join(plain_text(k) for k in self.value) + "}"
        else:
            content = f"<{type(self.value).__name__}>"
        return f"TestDataResult(key={plain_text(self.key)!r}, value={content})"


__all__ = ["TestResult", "TestDataResult", "mark_shown", "printable_table", "show_table"]
