"""Figures of the package: each drawn on a ``Figure`` of its own, never through pyplot.

pyplot keeps one registry of open figures and one current figure and axes for
the whole process: two experiments drawing in two threads would draw on each
other's axes through it.  ``new_figure`` makes a figure (and its axes) with a
canvas of its own, that no other thread can reach; ``show_figure`` puts it in
the notebook's output once, as pyplot's notebook backend did when a figure was
shown.  Outside a notebook nothing is shown: the figure comes back in the
result, where ``savefig`` draws it.
"""

import copy
import functools
import gc
import pickle
import threading

from .kernel import in_jupyter_kernel
from .results import mark_shown


def new_figure(figsize=None, nrows=1, ncols=1, *, axes=True, **subplots):
    """A new figure of ``figsize`` inches (matplotlib's default when None), with its axes.

    Returns ``(figure, axes)`` as ``pyplot.subplots(nrows, ncols, **subplots)``
    does (one axes, or an array of them); with ``axes=False`` only the
    figure, for a caller that lays its axes out itself.
    """
    # matplotlib loads with the first figure (here and in each module that
    # draws), not with the package: a session that has not drawn yet does
    # not pay for it.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    if axes and nrows == 1 and ncols == 1 and not subplots:
        figure = _one_axes_figure(figsize)
        if figure is not None:
            FigureCanvasAgg(figure)
            return figure, figure.axes[0]
    figure = Figure(figsize=figsize)
    FigureCanvasAgg(figure)
    if not axes:
        return figure
    return figure, figure.subplots(nrows, ncols, **subplots)


# Per figure size: (the settings it was made with, a pristine figure of one axes, pickled).
_PRISTINE = {}
_PRISTINE_LOCK = threading.Lock()
_PRISTINE_SIZES = 16


def _one_axes_figure(figsize):
    """A new figure of one axes, as ``Figure(figsize).subplots()`` makes it, without a canvas; None when it
    cannot be made so.

    A copy of a pristine one made under the same matplotlib settings (``rcParams``), unpickled: matplotlib
    builds the axes' ticks, spines, grid lines and texts one artist at a time, three times as long as a copy
    of them takes (12 ms, most of what an explanation of a few thousand rows spends on its figure). The
    settings are compared on each call, so that a style or a setting changed since is drawn as matplotlib
    draws it.
    """
    import matplotlib

    try:
        key = None if figsize is None else tuple(float(side) for side in figsize)
        held = _PRISTINE.get(key)
        if held is None or not dict.__eq__(held[0], matplotlib.rcParams):
            from matplotlib.figure import Figure
            settings = copy.deepcopy(dict(matplotlib.rcParams))
            try:
                pristine = Figure(figsize=figsize)
                pristine.subplots()
                copied = pickle.dumps(pristine, protocol=pickle.HIGHEST_PROTOCOL)
            except Exception:  # noqa: BLE001 - settings whose figures do not copy: built, and not tried again
                copied = None
            held = (settings, copied)
            with _PRISTINE_LOCK:
                if len(_PRISTINE) >= _PRISTINE_SIZES:
                    _PRISTINE.clear()
                _PRISTINE[key] = held
        if held[1] is None:
            return None
        # No collection while the copy is being made: one would find its artists alive (held by the unpickler)
        # and move them on to the older generations, whose full collections (a quarter of a second in a session
        # of large tables) then come sooner.
        collecting = gc.isenabled()
        gc.disable()
        try:
            return pickle.loads(held[1])
        finally:
            if collecting:
                gc.enable()
    except Exception:  # noqa: BLE001 - settings or a matplotlib that do not copy so: the figure is built
        return None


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


__all__ = ["fixed_ticks", "new_figure", "show_figure", "leading_bars", "LEADING_BARS"]
