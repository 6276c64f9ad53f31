"""The package's figure: its texts are drawn as written, never read as math.

Feature names, category levels and target names go into titles, axis labels,
tick labels and legends as users wrote them.  matplotlib reads any text with
two "$" as TeX math: "price ($) x cost ($)" would be drawn as "price () x cost ()"
with the part between the signs in italics, and a name such as "a_b_c" between
two "$" stops the drawing with a parse error.  No text of the package is meant
as math, so every text of the figure is drawn plain, also those matplotlib only
makes while drawing (tick labels).
"""

import matplotlib
from matplotlib.figure import Figure
from matplotlib.text import Text


def _plain_texts(figure):
    for text in figure.findobj(Text):
        text.set_parse_math(False)


class PlainTextFigure(Figure):
    """A matplotlib ``Figure`` whose texts are never parsed as math."""

    def draw(self, renderer):
        _plain_texts(self)
        with matplotlib.rc_context({"text.parse_math": False}):
            return super().draw(renderer)

    def tight_layout(self, *args, **kwargs):
        _plain_texts(self)
        with matplotlib.rc_context({"text.parse_math": False}):
            return super().tight_layout(*args, **kwargs)

    def get_tightbbox(self, *args, **kwargs):
        _plain_texts(self)
        with matplotlib.rc_context({"text.parse_math": False}):
            return super().get_tightbbox(*args, **kwargs)
