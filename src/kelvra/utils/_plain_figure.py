"""The package's figure: its texts are drawn as written, never read as math.

Feature names, category levels and target names go into titles, axis labels,
tick labels and legends as users wrote them.  matplotlib reads any text with
two "$" as TeX math: "price ($) x cost ($)" would be drawn as "price () x cost ()"
with the part between the signs in italics, and a name such as "a_b_c" between
two "$" stops the drawing with a parse error.  No text of the package is meant
as math, so every text of the figure is drawn plain, also the tick labels
matplotlib only makes while drawing: those are made first, then every text is
set plain on the figure itself (matplotlib's global settings stay as they are,
which another thread may be drawing with).
"""

from matplotlib.collections import Collection
from matplotlib.figure import Figure
from matplotlib.image import AxesImage
from matplotlib.lines import Line2D
from matplotlib.patches import Patch
from matplotlib.text import Text

# Artists that hold no text: not searched (a figure of 2,000 curves holds 2,000 of them).
_WITHOUT_TEXT = (Line2D, Patch, Collection, AxesImage)


def _texts(artist):
    for child in artist.get_children():
        if isinstance(child, Text):
            yield child
        if not isinstance(child, _WITHOUT_TEXT):
            yield from _texts(child)


def _plain_texts(figure):
    for axes in figure.axes:
        for axis in axes._axis_map.values():
            # The ticks the draw will show, made now (the draw makes none more for the same view), so that
            # their labels are set plain below.
            axis._update_ticks()
    for text in _texts(figure):
        text.set_parse_math(False)


class PlainTextFigure(Figure):
    """A matplotlib ``Figure`` whose texts are never parsed as math."""

    def draw(self, renderer):
        _plain_texts(self)
        return super().draw(renderer)

    def tight_layout(self, *args, **kwargs):
        _plain_texts(self)
        return super().tight_layout(*args, **kwargs)

    def get_tightbbox(self, *args, **kwargs):
        _plain_texts(self)
        return super().get_tightbbox(*args, **kwargs)
