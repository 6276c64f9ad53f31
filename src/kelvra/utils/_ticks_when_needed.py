"""Axes whose first tick of each list is made when something first needs it, as matplotlib makes the others.

matplotlib keeps an axis's ticks in lists it fills lazily: the first tick when
the list is first read, the others as a draw asks for them, each copying the
first.  Building an axes reads all four lists at once anyway: turning the
grid off sets a parameter of every major tick, and clipping the axis to the
axes' patch clips every tick, which makes the first major and minor tick of
both axes (a few milliseconds each, most of the time of a new axes) whether
the figure is drawn or not.

These axes keep the lists unread while the axes is built: the parameters go
where matplotlib keeps them for ticks yet to be made (the axis's tick
keywords, which every new tick is made with), and the clip is given to the
first tick of a list as it is made.  A drawn figure makes the same ticks, in
the same state, when it draws; one kept for its table never makes them.

A colour bar's axes is made by matplotlib (``Figure.colorbar`` chooses no
class for it): ``colour_bar_ticks_when_needed`` has them made of the same
class, their set-up by the colour bar counted as part of their build.
"""

import contextlib

from matplotlib.axes import Axes
from matplotlib.axis import XAxis, YAxis

_LISTS = ("majorTicks", "minorTicks")


class _FirstTicksWhenNeeded:
    """An axis whose tick lists building the axes does not read."""

    _ticks_clip = None
    _building = False

    def _unread(self):
        # A list matplotlib has not made yet is not in the instance's dict (its lazy descriptor makes it).
        return [name for name in _LISTS if name not in self.__dict__]

    def _with_unread_lists(self, call):
        """``call()`` with the lists not yet made seen as empty by it, then left to be made as before."""
        unread = self._unread()
        for name in unread:
            self.__dict__[name] = []
        try:
            return call()
        finally:
            for name in unread:
                if self.__dict__.get(name) == []:
                    del self.__dict__[name]

    def set_clip_path(self, path, transform=None):
        self._with_unread_lists(lambda: super(_FirstTicksWhenNeeded, self).set_clip_path(path, transform))
        self._ticks_clip = (path, transform)

    def set_tick_params(self, which="major", reset=False, **kwargs):
        def apply():
            return super(_FirstTicksWhenNeeded, self).set_tick_params(which, reset, **kwargs)
        # Only the axes' own fixed settings while it is built: a value given later that a tick refuses is
        # refused at once, as matplotlib refuses it.
        if not self._building or reset:
            return apply()
        return self._with_unread_lists(apply)

    # An empty list of ticks asked for (``set_ticks([])`` asks for as many ticks as it sets) needs no first tick.
    def get_major_ticks(self, numticks=None):
        if numticks == 0 and _LISTS[0] not in self.__dict__:
            return []
        return super().get_major_ticks(numticks)

    def get_minor_ticks(self, numticks=None):
        if numticks == 0 and _LISTS[1] not in self.__dict__:
            return []
        return super().get_minor_ticks(numticks)

    def _get_tick(self, major):
        # The lazy list is empty while it makes its first tick; the later ones copy that tick's clip.
        first = self.__dict__.get(_LISTS[0 if major else 1]) == []
        tick = super()._get_tick(major)
        if first and self._ticks_clip is not None:
            tick.set_clip_path(*self._ticks_clip)
        return tick


class XAxisTicksWhenNeeded(_FirstTicksWhenNeeded, XAxis):
    pass


class YAxisTicksWhenNeeded(_FirstTicksWhenNeeded, YAxis):
    pass


class AxesTicksWhenNeeded(Axes):
    """matplotlib's rectilinear ``Axes`` with the axes above."""

    def __init__(self, *args, **kwargs):
        try:
            super().__init__(*args, **kwargs)
        finally:
            for axis in (getattr(self, "xaxis", None), getattr(self, "yaxis", None)):
                if axis is not None:
                    axis._building = False

    def _init_axis(self):
        # As Axes._init_axis, with the axes above.
        self.xaxis = XAxisTicksWhenNeeded(self, clear=False)
        self.xaxis._building = True
        self.spines.bottom.register_axis(self.xaxis)
        self.spines.top.register_axis(self.xaxis)
        self.yaxis = YAxisTicksWhenNeeded(self, clear=False)
        self.yaxis._building = True
        self.spines.left.register_axis(self.yaxis)
        self.spines.right.register_axis(self.yaxis)


@contextlib.contextmanager
def colour_bar_ticks_when_needed(figure):
    """While entered, the axes ``figure.add_subplot`` makes without a class or projection of its own (a colour
    bar's, which ``Figure.colorbar`` makes) are ``AxesTicksWhenNeeded``, still being built until the exit.

    The colour bar sets its axes up with settings of its own (which side its ticks are on), none that a tick
    refuses: they wait for the first ticks as the axes' build does, instead of making the first tick of
    each list of both axes at once.
    """
    made = []
    original = figure.add_subplot

    def add_subplot(*args, **kwargs):
        if not {"axes_class", "projection", "polar"} & kwargs.keys():
            kwargs["axes_class"] = AxesTicksWhenNeeded
        axes = original(*args, **kwargs)
        if isinstance(axes, AxesTicksWhenNeeded):
            made.append(axes)
            for axis in (axes.xaxis, axes.yaxis):
                axis._building = True
        return axes

    figure.add_subplot = add_subplot
    try:
        yield figure
    finally:
        del figure.add_subplot
        for axes in made:
            for axis in (axes.xaxis, axes.yaxis):
                axis._building = False
