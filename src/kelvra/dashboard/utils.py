"""Notebook helpers shared by the dashboards, and the icon stylesheet setting.

Importing this module builds no widget and displays nothing: panel modules bind
these names at import time.
"""

import functools
import html
import re
import sys
import weakref
from contextlib import contextmanager, nullcontext
from urllib.parse import urlsplit

from IPython.display import clear_output, display

from ..exceptions import KelvraError
from ..utils.kernel import in_jupyter_kernel
from ..utils.shared_looks import inert_widget, shared_layout

# Where the dashboards load the Font Awesome 4.7.0 stylesheet
# ("font-awesome.min.css") from.  By default nowhere: JupyterLab, Voila and the
# classic notebook ship the icon font with the widget front end, so icon
# buttons render without a link and no page makes the browser fetch anything
# from another machine.  A user may choose an absolute https:// address (a
# protocol-relative one would follow an http:// notebook page to a third party
# without transport security) or a path on the notebook server itself.
_DEFAULT_STYLESHEET = {"url": "", "integrity": None}
_stylesheet = dict(_DEFAULT_STYLESHEET)


def _is_server_path(url):
    # A path on the notebook's own server, in plain path characters only: no
    # scheme, no host, no "//host" and no backslash (which browsers read as "/").
    return re.fullmatch(r"[A-Za-z0-9._~%/-]+", url) is not None and not url.startswith("//")


def set_stylesheet(url=None, integrity=None):
    """Choose where the icon stylesheet comes from; no argument restores the default (no link).

    ``url`` is an absolute https:// address, a path on the notebook server
    ("/files/font-awesome.min.css"), or "" for no link.  ``integrity`` is an
    optional subresource-integrity value ("sha384-...") that the browser checks.
    """
    if url is None:
        _stylesheet.clear()
        _stylesheet.update(_DEFAULT_STYLESHEET)
        return
    if not isinstance(url, str):
        raise KelvraError("url should be a string.")
    if url != "":
        parts = urlsplit(url)
        if not ((parts.scheme == "https" and parts.netloc) or _is_server_path(url)):
            raise KelvraError("url should be an absolute https:// address or a path on the notebook server.")
    if integrity is not None and not isinstance(integrity, str):
        raise KelvraError("integrity should be a string.")
    _stylesheet.clear()
    _stylesheet.update({"url": url, "integrity": integrity})


def stylesheet_link():
    """The HTML ``<link>`` element of the icon stylesheet, attributes escaped; "" when none is set."""
    if not _stylesheet["url"]:
        return ""
    attributes = f'rel="stylesheet" href="{html.escape(_stylesheet["url"], quote=True)}"'
    if _stylesheet.get("integrity"):
        attributes += (f' integrity="{html.escape(_stylesheet["integrity"], quote=True)}"'
                       ' crossorigin="anonymous"')
    return f"<link {attributes}/>"


def expand_colab_cell_height(platform):
    """Let a Colab output cell grow with its dashboard; a silent no-op elsewhere.

    Any value is accepted and the result is None.  Panel constructors call
    this, so nothing here may raise: the Colab module is imported and used
    under one guard.
    """
    if platform != "colab":
        return None
    try:
        from google.colab import output

        output.eval_js("google.colab.output.setIframeHeight(0, true, {maxHeight: 5000})")
    except Exception:
        # Not Colab after all, or a Colab without that call: the page still works.
        pass
    return None


def is_jupyter_notebook():
    """True inside a Jupyter kernel (Notebook, JupyterLab, Voila) outside Colab."""
    if "google.colab" in sys.modules:
        return False
    return in_jupyter_kernel()


# Long dashboards must not collapse into a small scroll box: the classic
# notebook's auto-scroll and JupyterLab's "scrolled outputs" are lifted.  Tab
# titles of the dashboards take the width of their text rather than the front
# end's fixed tab width, which cuts "Categorical Attributes".  Plain CSS, no
# script.
_NO_SCROLL_STYLE = (
    "<style>"
    "div.output_scroll{height:auto !important;box-shadow:none !important;}"
    ".jp-CodeCell.jp-mod-outputsScrolled .jp-Cell-outputArea"
    "{max-height:none !important;overflow-y:visible !important;}"
    ".data-summary-tab > .lm-TabBar .lm-TabBar-tab,.data-summary-tab > .p-TabBar .p-TabBar-tab"
    "{flex:0 0 auto !important;}"
    "</style>"
)


def expand_notebook_scroll():
    """Show a stylesheet that keeps tall outputs at full height and tab titles whole in Jupyter."""
    from IPython.display import HTML, display

    display(HTML(_NO_SCROLL_STYLE))


# JupyterLab and Voila lay an output out as a full-width CSS table, which a
# flex row takes for an unboundedly wide item: inside a table box the output
# is as wide as what it shows.
_TABLE_BOX_STYLE = "<style>.kv-table-box .jp-OutputArea-child{width:auto !important;}</style>"


def table_box(children, classes=()):
    """A column as wide as the table it shows (at most its row), for a row that wraps.

    Placed in a row with ``flex_flow="row wrap"`` beside a figure, the table
    stays whole: beside the figure when the row has room, below it when not.
    In a fixed share of the row its last columns would sit out of sight.
    """
    import ipywidgets as widgets

    # Classes set when the box is made: each one added later is a message of its own.
    style = inert_widget("table box style", lambda: widgets.HTML(_TABLE_BOX_STYLE, layout=shared_layout(display="none")))
    return widgets.VBox(list(children) + [style], layout=shared_layout(width="auto", max_width="100%"),
                        _dom_classes=["kv-table-box", *classes])


# The out-of-date check of the page being built, or of the page whose callback
# runs: callbacks bound meanwhile (also those a callback binds later, such as
# a tab built at its first show) take it.  None outside every page.
_page_check = [None]


@contextmanager
def page_scope(out_of_date):
    """Build a page under ``out_of_date`` (None while the page is current, else the reason not to act).

    ``out_of_date`` may offer ``keep_current()``, called after each action the
    page took: what that action changed does not put the page itself out of date.

    Every callback bound through ``bind_output``, ``bind_click`` or
    ``bind_change`` while the scope is open checks it first.  The widgets made
    meanwhile share their layouts and styles where they look alike
    (``sharing_looks``): a page's state stays small enough to be read quickly.
    """
    from ..utils.shared_looks import sharing_looks

    saved = _page_check[0]
    _page_check[0] = out_of_date
    try:
        with sharing_looks():
            yield
    finally:
        _page_check[0] = saved


# The checks of the pages whose action runs, innermost last.  A callback that
# the action itself sets off (a chooser it sets, a tab's page it builds, a
# redraw it asks for) is part of that action: what the action changed before
# it is the page's own doing, not a reason to refuse.
_acting = []

# The area under a card's tab bar, by the check of its page: there a refused
# callback of the card says why, in place of the tab's page; and the reason
# it shows there now, which the other callbacks the same change reaches leave as it is.
_notice_areas = weakref.WeakKeyDictionary()
_notices_shown = weakref.WeakKeyDictionary()


def guarded(callback, area=None):
    """``callback`` refused once the page it is bound on is out of date.

    The reason is shown under the card's tab bar (``bind_tabs``), else in
    ``area`` (by default the output area the callback runs in), and nothing
    runs, so nothing the page holds changes.
    """
    out_of_date = _page_check[0]

    @functools.wraps(callback)
    def run(*args, **kwargs):
        inside = out_of_date is not None and any(check is out_of_date for check in _acting)
        if not inside and out_of_date_notice(out_of_date, area):
            return None
        if out_of_date is not None:
            # The page acts: its tab may show a page again.
            _notices_shown.pop(out_of_date, None)
        _acting.append(out_of_date)
        try:
            with page_scope(out_of_date):
                return callback(*args, **kwargs)
        finally:
            _acting.pop()
            # What the page's own action changed (a model it trained or
            # registered, a setting of a study it shares) is what the page
            # shows from now on.
            keep_current = getattr(out_of_date, "keep_current", None)
            if not inside and keep_current is not None:
                keep_current()

    return run


def bind_output(callback, controls, area=None):
    """``widgets.interactive_output`` of the guarded ``callback``, in an output area that keeps
    what it shows in the kernel; ``area`` shows a refusal when the returned output is not on the page."""
    from ..utils.page_output import interactive_area

    return interactive_area(guarded(callback, area), controls)


class Settling:
    """Controls that one change sets in turn, and the views that wait for them.

    A method control that sets the ratio control's options and then its value
    moves the ratio twice (to the first new option, then to the one meant),
    and every view bound on both would run at each step and again for the
    method itself: a worst-cluster study fits its clusters each time.  While
    a ``Settling`` is entered, the views made ``quiet`` by it skip their runs;
    bound on the first control after the callback that sets the others, they
    run once that control's change reaches them, on the settled values.
    """

    def __init__(self):
        self._depth = 0

    def __enter__(self):
        self._depth += 1
        return self

    def __exit__(self, *exc):
        self._depth -= 1

    def quiet(self, callback):
        """``callback``, skipped while the controls settle."""
        @functools.wraps(callback)
        def run(*args, **kwargs):
            if self._depth:
                return None
            return callback(*args, **kwargs)
        return run


def bind_click(button, callback, area):
    """Run the guarded ``callback`` on a click of ``button``; a refusal is shown in ``area``."""
    button.on_click(guarded(callback, area))


def bind_change(widget, callback, area, names="value"):
    """Run the guarded ``callback`` on a change of ``widget``'s ``names``; a refusal is shown in ``area``."""
    widget.observe(guarded(callback, area), names=names)


def bind_tabs(show_tab, toggle):
    """The area under a card's tab bar ``toggle``, showing ``show_tab(toggle=...)`` at each choice.

    Once the page is out of date, every refused callback of the card shows
    the reason there, in place of the tab's page: one notice at the top of
    the tab, however many of the tab's areas a change reaches.
    """
    return notice_area(bind_output(show_tab, {"toggle": toggle}))


def notice_area(area):
    """Make ``area`` the one place where the page being built says it is out of date; returns it.

    A card shows the notice once: its refused callbacks, whatever area each
    would show its result in, say why there, and a reason already shown there
    is not shown again.
    """
    if _page_check[0] is not None:
        _notice_areas[_page_check[0]] = area
    return area


@contextmanager
def shown_while_building(widget):
    """Show ``widget`` (a page's progress row) in the cell's output while the block runs; an empty output after.

    The cell then shows the page it builds as its one widget: Voila looks
    every widget a cell shows up on its own, and an emptied row left beside the
    page would be one more look-up that may give up before the page has loaded.
    """
    shown = display(widget, display_id=True)
    try:
        yield widget
    finally:
        if shown is not None:
            shown.update({"text/plain": ""}, raw=True)


def out_of_date_notice(out_of_date, area=None):
    """True, with the reason shown, when ``out_of_date()`` gives one.

    It is shown under the card's tab bar when the page has one (``bind_tabs``),
    else in ``area`` (or the current output area).
    """
    reason = out_of_date() if out_of_date is not None else None
    if reason is None:
        return False
    from ..utils import KvWidget

    if out_of_date in _notice_areas:
        if _notices_shown.get(out_of_date) == reason:
            return True
        _notices_shown[out_of_date] = reason
        area = _notice_areas[out_of_date]
    with area if area is not None else nullcontext():
        clear_output()
        display(KvWidget.notification(text=reason, signal_type="error"))
    return True


# Figures are drawn at most about 8 inches (790 px) wide, whose tick labels
# stay 9 px high down to two thirds of that width: a box holding a figure
# keeps that width, and a row of such boxes wraps rather than shrink them
# (at a 1000 px window JupyterLab's file browser leaves ~560 px of output).
_FIGURE_MIN_WIDTH = "520px"
_BOARD_STYLE = (
    "<style>"
    ".kv-board .widget-hbox:has(> .widget-box .widget-output img){flex-wrap:wrap;}"
    ".kv-board .widget-hbox > .widget-box:has(.widget-output img)"
    "{min-width:min(%s,100%%);flex-grow:1;}"
    ".kv-board .widget-box:has(> .widget-output img){min-width:min(%s,100%%);}"
    # A button's text is never cut ("ADD" shown as "A").
    ".kv-board .widget-button{min-width:max-content;}"
    "</style>" % (_FIGURE_MIN_WIDTH, _FIGURE_MIN_WIDTH)
)


def board_style():
    """A hidden widget carrying the dashboards' layout rules; shown once beside a board."""
    import ipywidgets as widgets

    return inert_widget("board style", lambda: widgets.HTML(_BOARD_STYLE, layout=shared_layout(display="none")))


_WIDE_CANVAS_STYLE = "<style>.kv-wide-canvas .widget-output img{max-width:none !important;}</style>"


def wide_canvas(children):
    """A box that shows its figure at the size drawn, scrolled sideways when wider than the page.

    For diagrams whose text must stay legible however many nodes they draw:
    shrunk to the page, a deep tree's node texts could not be read.
    """
    import ipywidgets as widgets

    style = inert_widget("wide canvas style",
                         lambda: widgets.HTML(_WIDE_CANVAS_STYLE, layout=shared_layout(display="none")))
    # No minimum width: in a row, the box keeps the row's width and scrolls.
    box = widgets.Box(list(children) + [style],
                      layout=shared_layout(width="100%", min_width="0", overflow="auto hidden"))
    box.add_class("kv-wide-canvas")
    return box


def show_running(text):
    import ipywidgets as widgets

    # A live status line in the view's own area, replaced by the result.
    display(widgets.HTML(f"<p class='kv-running'>{text}</p>"))


def show_view(running_text, compute):
    """Run one view in the current output area and show its result there.

    What the service draws while it runs is cleared, then the result's message
    and figure are shown, each once.  A raised error leaves the area (which
    shows it) without the status line.
    """
    show_running(running_text)
    try:
        res = compute()
    except BaseException:
        clear_output()
        raise
    clear_output()
    res.show_message()
    res.show_figure()


__all__ = ["board_style", "wide_canvas", "expand_colab_cell_height", "expand_notebook_scroll",
           "is_jupyter_notebook", "set_stylesheet", "stylesheet_link", "table_box", "page_scope", "guarded", "notice_area", "shown_while_building",
           "bind_output", "bind_click", "bind_change", "bind_tabs", "out_of_date_notice", "show_running", "show_view"]

