"""Figures of the package: each drawn on a ``Figure`` of its own, never through pyplot.

pyplot keeps one registry of open figures and one current figure and axes for
the whole process: two experiments drawing in two threads would draw on each
other's axes through it.  ``new_figure`` makes a figure (and its axes) with a
canvas of its own, that no other thread can reach; ``show_figure`` puts it in
the notebook's output once, as pyplot's notebook backend did when a figure was
shown.  Outside a notebook nothing is shown: the figure comes back in the
result, where ``savefig`` draws it.
"""

import contextlib
import functools
import types

from .kernel import in_jupyter_kernel
from .results import mark_shown


def new_figure(figsize=None, nrows=1, ncols=1, *, axes=True, ticks_when_needed=False, **subplots):
    """A new figure of ``figsize`` inches (matplotlib's default when None), with its axes.

    Returns ``(figure, axes)`` as ``pyplot.subplots(nrows, ncols, **subplots)``
    does (one axes, or an array of them); with ``axes=False`` only the
    figure, for a caller that lays its axes out itself.  With
    ``ticks_when_needed`` the axes make their first ticks when the figure is
    drawn (see ``axes_class``), not as they are built.
    """
    # matplotlib loads with the first figure (here and in each module that
    # draws), not with the package: a session that has not drawn yet does
    # not pay for it.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from ._plain_figure import PlainTextFigure
    figure = PlainTextFigure(figsize=figsize)
    FigureCanvasAgg(figure)
    if not axes:
        return figure
    if ticks_when_needed:
        subplots["subplot_kw"] = {"axes_class": axes_class(), **(subplots.get("subplot_kw") or {})}
    return figure, figure.subplots(nrows, ncols, **subplots)


def axes_class():
    """matplotlib's rectilinear ``Axes``, but for its first ticks: made when the figure is drawn (or when
    something reads them), in the state building the axes leaves them in, instead of as the axes is built."""
    from ._ticks_when_needed import AxesTicksWhenNeeded
    return AxesTicksWhenNeeded


def colour_bar_ticks_when_needed(figure):
    """A context in which a colour bar added to ``figure`` gets axes of ``axes_class()``, whose first ticks wait
    for the draw as well (see ``_ticks_when_needed.colour_bar_ticks_when_needed``)."""
    from ._ticks_when_needed import AxesTicksWhenNeeded, colour_bar_ticks_when_needed as when_needed
    if axes_class() is not AxesTicksWhenNeeded:
        return contextlib.nullcontext(figure)
    return when_needed(figure)


def _label_at(labels, x, pos=None):
    return labels.get(x, "")


def fixed_ticks(axis, positions, labels=None):
    """``axis.set_ticks(positions, labels=labels)``, the ticks left for matplotlib to make as it draws.

    The same locator, view interval and labels; ``set_ticks`` also makes every tick at once (a few
    milliseconds each: a chart of fifty labelled rows spent most of its time there), which drawing the
    figure does in turn, the figure drawn or not.
    """
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter
    shared = getattr(axis, "_get_shared_axis", None)
    named = getattr(axis, "_get_axis_name", None)
    if shared is None or named is None:  # a matplotlib without them: its own way
        axis.set_ticks(positions, labels=labels)
        return
    ticks = axis.convert_units(positions)
    locator = FixedLocator(ticks)
    if len(ticks):
        before = tuple(axis.get_view_interval())
        for one in shared():
            # set_view_interval keeps an inverted axis inverted.
            one.set_view_interval(min(ticks), max(ticks))
        if tuple(axis.get_view_interval()) != before:
            axis.axes.callbacks.process(f"{named()}lim_changed", axis.axes)
    axis.axes.stale = True
    axis.set_major_locator(locator)
    if labels is None:
        return
    labels = [label.get_text() if hasattr(label, "get_text") else label for label in labels]
    if labels and len(labels) != len(locator.locs):
        raise ValueError(f"{len(labels)} tick labels for {len(locator.locs)} ticks.")
    # As set_ticklabels labels fixed ticks: by their position, blank elsewhere.
    axis.set_major_formatter(FuncFormatter(functools.partial(_label_at, dict(zip(locator.locs, labels))))
                             if labels else NullFormatter())
    axis.stale = True


def no_tick_labels(axis):
    """``axis.set_ticklabels([])``, the ticks left for drawing to make: the same blank labels.

    ``set_ticklabels`` makes every tick of the axis now to blank it, which
    drawing the figure does anyway.
    """
    from matplotlib.ticker import NullFormatter
    axis.set_major_formatter(NullFormatter())


@contextlib.contextmanager
def labels_set_after(ax):
    """While entered, seaborn leaves the axis labels of ``ax`` to its caller, who sets both after it.

    seaborn labels an axis that has no label, and first makes every tick of it
    to find whether their labels show.  An axis without a label holds a blank
    one while entered, and none again after.
    """
    blank = [axis.label for axis in (ax.xaxis, ax.yaxis) if not axis.label.get_text()]
    for label in blank:
        label.set_text(" ")
    try:
        yield ax
    finally:
        for label in blank:
            if label.get_text() == " ":
                label.set_text("")


def grid_layout_when_drawn(figure, grid):
    """``grid.tight_layout(figure)``, made when the figure is first drawn instead of now.

    Laying a grid out measures every tick label, and so makes every tick of
    every panel: most of the time of a figure of a few panels.  A figure kept
    for its table and never drawn no longer pays for it, and a drawn one pays
    once, as it did.  The layout is made at the resolution the figure was
    made at, whatever the resolution it is first drawn at (a savefig at
    another dpi), so the panels stand where a layout made now would put them.
    """
    figure.set_layout_engine(_grid_at_first_draw()(grid, figure.dpi))
    return figure


@functools.cache
def _grid_at_first_draw():
    # The class is made with matplotlib's, which loads with the first figure.
    from matplotlib.layout_engine import TightLayoutEngine

    class GridAtFirstDraw(TightLayoutEngine):
        """A tight layout of one grid (its own spacing set, as ``GridSpec.tight_layout`` sets it), made once.

        A ``TightLayoutEngine`` to matplotlib, so that ``figure.tight_layout()`` replaces it without a
        warning, as it would replace no engine.
        """

        def __init__(self, grid, dpi):
            super().__init__()
            self._grid, self._dpi, self._done = grid, dpi, False

        def execute(self, fig):
            if self._done:
                return
            self._done = True
            from matplotlib.backends.backend_agg import RendererAgg
            drawn_at = fig.dpi
            try:
                if drawn_at != self._dpi:
                    fig.dpi = self._dpi
                width, height = fig.bbox.size
                # A renderer of its own: the canvas keeps the one it draws with.
                self._grid.tight_layout(fig, renderer=RendererAgg(width, height, fig.dpi))
            finally:
                if fig.dpi != drawn_at:
                    fig.dpi = drawn_at

    return GridAtFirstDraw


@contextlib.contextmanager
def rectangle_limits(ax):
    """While entered, the data limits of a rectangle added to ``ax`` (each bar of ``bar``, ``barh``, a
    histogram) are found from its four corners.

    matplotlib finds a patch's limits by walking its outline as Bezier
    curves through a transform it builds for the purpose: about a
    millisecond a bar, most of a histogram's time.  A rectangle's outline
    is its corners, mapped by its own patch transform, and the data limits
    grow by exactly the points matplotlib would find.  Any other patch (or
    a rectangle not drawn in data coordinates) is left to matplotlib.
    """
    import numpy as np
    from matplotlib.patches import Rectangle
    original = ax._update_patch_limits
    pending = []  # the corners of the bars of one bar() call, added to the limits at its end

    def update(patch):
        if type(patch) is not Rectangle or ax.name != "rectilinear" or patch.get_data_transform() is not ax.transData:
            return original(patch)
        if not patch.get_width() and not patch.get_height():
            return None
        corners = _upright_corners(patch)
        if corners is None:
            corners = patch.get_patch_transform().transform(_UNIT_SQUARE)
        if pending:
            pending[-1].append(corners)
        else:
            ax.update_datalim(corners)
        return None

    def batched(draw):
        # Nothing reads the limits while bar() adds its bars: their corners grow them at once, to the same
        # smallest, largest and smallest positive values. A method of ``ax`` named as the one it stands for:
        # seaborn finds a default colour by the drawing method's name, with a bar it then takes off its axes.
        @functools.wraps(draw)
        def bars(_, *args, **kwargs):
            if pending or kwargs.get("xerr") is not None or kwargs.get("yerr") is not None:
                return draw(*args, **kwargs)
            pending.append([])
            try:
                return draw(*args, **kwargs)
            finally:
                corners = pending.pop()
                if corners:
                    ax.update_datalim(np.concatenate(corners))
        return types.MethodType(bars, ax)

    ax._update_patch_limits = update
    ax.bar, ax.barh = batched(ax.bar), batched(ax.barh)
    try:
        yield ax
    finally:
        del ax._update_patch_limits, ax.bar, ax.barh


# The corners of the unit square, as a rectangle's outline (a path of straight segments) visits them.
_UNIT_SQUARE = ((0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0))


def _upright_corners(patch):
    """The points ``patch.get_patch_transform()`` maps the unit square to, for a rectangle not rotated; else None.

    Unrotated, that transform is its bounding box's (the rotation about its
    point and back adds exact zeros), so a corner is the box's start plus its
    extent, as the transform's ``extent * 1 + start`` rounds it. Without
    building the four transforms of each bar.
    """
    import numpy as np
    if patch.angle != 0 or patch.rotation_point not in ("xy", "center") or \
            getattr(patch, "_aspect_ratio_correction", None) != 1.0:
        return None
    (x0, y0), (x1, y1) = patch.get_bbox().get_points()
    width, height = x1 - x0, y1 - y0
    if not np.isfinite((x0, y0, width, height)).all():
        return None
    right, top = width + x0, height + y0
    return np.array(((x0, y0), (right, y0), (right, top), (x0, top)))


def _figure_formats_ready(shell):
    from matplotlib.figure import Figure
    formatters = shell.display_formatter.formatters
    for mime in ("image/png", "image/svg+xml", "image/jpeg", "application/pdf"):
        formatter = formatters.get(mime)
        if formatter is None:
            continue
        try:
            formatter.lookup_by_type(Figure)
            return True
        except KeyError:
            continue
    return False


def _prepare_formats(shell):
    """Let the shell show figures as images, in the formats of the notebook's backend settings.

    The notebook backend registers them when pyplot is first imported; a
    kernel where nothing imported pyplot would otherwise show a figure as its
    text ``<Figure size ...>``.
    """
    if _figure_formats_ready(shell):
        return
    from IPython.core.pylabtools import select_figure_formats

    try:
        from matplotlib_inline.config import InlineBackend

        settings = InlineBackend.instance(parent=shell)
        formats, options = settings.figure_formats, settings.print_figure_kwargs
    except Exception:  # noqa: BLE001 - no notebook backend settings: its defaults
        formats, options = {"png"}, {"bbox_inches": "tight"}
    select_figure_formats(shell, formats, **options)


def _display(figure):
    from IPython import get_ipython
    from IPython.display import display

    _prepare_formats(get_ipython())
    display(figure)


def show_figure(figure):
    """Show a finished figure in the notebook's output, once; returns the figure.

    The result that holds the figure then leaves it out of its own display in
    the same cell.  Outside a notebook kernel nothing is shown.
    """
    if figure is not None and in_jupyter_kernel():
        _display(figure)
        mark_shown(figure)
    return figure


# Bars an importance chart draws: past a few dozen the labels overlap and no one
# can read them, while laying out thousands of them takes seconds.
LEADING_BARS = 20


def leading_bars(ascending, noun="features", shown=LEADING_BARS):
    """The leading ``shown`` entries of a list in ascending importance, still ascending, and a note of the rest.

    The note ("top 20 of 2,000 features") is None when nothing is left out; the
    chart's table keeps every entry.
    """
    ascending = list(ascending)
    if len(ascending) <= shown:
        return ascending, None
    return ascending[len(ascending) - shown:], f"top {shown} of {len(ascending):,} {noun}"


__all__ = ["axes_class", "colour_bar_ticks_when_needed", "fixed_ticks", "grid_layout_when_drawn", "labels_set_after", "no_tick_labels", "rectangle_limits",
           "new_figure", "show_figure", "leading_bars",
           "LEADING_BARS"]
