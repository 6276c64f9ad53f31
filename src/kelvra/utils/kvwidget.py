"""Widget builders shared by every dashboard panel."""

import ipywidgets as widgets
import pandas as pd

from ..exceptions import KelvraError
from ._html import _SIGNAL_STYLES, escape_text, frame_to_html, plain_text
from .shared_looks import inert_widget, shared_layout


class _Notification(widgets.HTML):
    """A status line that can stand in a box, and that shows as plain HTML when displayed.

    A widget displayed inside an ``Output`` area lives in the notebook as a
    reference to a widget model; Voila loses such references when a tabbed
    card shows a kept page again, and the message goes blank.  Displayed on
    its own, the line is therefore ordinary HTML output (with a text form for
    consoles), which every front end keeps, and no widget model is sent; as a
    child of a box it is still the widget.
    """

    def __init__(self, text, **kwargs):
        self._text = text
        super().__init__(**kwargs)

    # Shown on its own, the line needs no widget model on the page: the model
    # is opened (and sent) only when a box first holds the line, which asks
    # for its id.  A page then sends no widget for each message it shows.
    _box_held = False

    def open(self):
        if self._box_held:
            super().open()

    @property
    def model_id(self):
        if self.comm is None:
            self._box_held = True
            self.open()
        return self.comm.comm_id

    def _repr_mimebundle_(self, **kwargs):
        return {"text/plain": self._text, "text/html": self.value}


def _across():
    """The layout of a line across its box: the whole width, no side margin.

    The front end gives every inline widget a margin of 2 px all round: at
    the whole width that margin would end the line 2 px past its box.
    """
    return shared_layout(width="100%", margin="2px 0")


class KvWidget:
    """Spacers, separators, status lines and tables for the dashboards.

    Used as a namespace: every member is a static method called on the class.
    Status lines and tables are new widgets at each call; spacers and rules,
    which hold nothing and never change, are one widget per size shown in
    every place that asks for one (a page sends fewer widgets).  Static methods (not class methods) matter here:
    ``KvWidget.margin_right`` is handed around uncalled as a spacer column, and a
    static method is the same object on every attribute access.
    """

    @staticmethod
    def margin_right(width):
        """An empty widget taking ``width`` (a CSS length) of horizontal space."""
        return inert_widget(("margin_right", width),
                            lambda: widgets.Box(layout=shared_layout(width=width, min_width=width)))

    @staticmethod
    def margin_top(height):
        """An empty widget taking ``height`` (a CSS length) of vertical space.

        It sets no width: a column stretches it across, while in a row it takes
        no room from the labels and controls beside it.
        """
        return inert_widget(("margin_top", height),
                            lambda: widgets.Box(layout=shared_layout(height=height, min_height=height)))

    @staticmethod
    def divider():
        """A horizontal rule across the containing box."""
        return inert_widget("divider", lambda: widgets.HTML(
            value='<hr class="kv-divider" style="border:0;border-top:1px solid #ccc;margin:6px 0;">',
            layout=_across(),
        ))

    @staticmethod
    def notification(text, signal_type, highcode_mode=False):
        """A status line showing ``text``; its colours and symbol follow ``signal_type``.

        ``signal_type`` is "info", "warn" or "error".  With ``highcode_mode`` (a
        service used from code rather than from a dashboard) the line is drawn
        compact, as coloured text without the boxed card of the dashboards.
        """
        if signal_type not in _SIGNAL_STYLES:
            raise KelvraError("Unsupported value of signal_type.")
        colour, background, border, symbol = _SIGNAL_STYLES[signal_type]
        body = f"<span>{symbol}</span>&nbsp;<span>{escape_text(text)}</span>"
        if highcode_mode:
            style = f"color:{colour};"
        else:
            style = (
                f"color:{colour};background-color:{background};border:1px solid {border};"
                "border-radius:4px;padding:6px 10px;margin:2px 0;"
            )
        value = f'<div class="kv-notification kv-{signal_type}" style="{style}">{body}</div>'
        return _Notification(plain_text(text), value=value, layout=_across())

    @staticmethod
    def table(frame, exclude_list=None):
        """A table widget of ``frame``; rows flagged in ``exclude_list`` are greyed out.

        ``exclude_list`` holds one flag per row, in row order.  A ``frame`` of
        None (for example a leaderboard before any model was trained) gives a
        short "No table to show." line instead of a table.
        """
        if frame is None:
            return widgets.HTML(value='<p class="kv-table-empty"><i>No table to show.</i></p>')
        if isinstance(frame, pd.Series):
            frame = frame.to_frame()
        if not isinstance(frame, pd.DataFrame):
            raise KelvraError("frame should be a DataFrame.")
        flags = None
        if exclude_list is not None:
            flags = list(exclude_list)
            if len(flags) != len(frame):
                raise KelvraError("exclude_list should hold one flag per row of the table.")
        return widgets.HTML(value=frame_to_html(frame, flags), layout=_across())
