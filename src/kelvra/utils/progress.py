"""Progress of long calls: a bar in a notebook, gone when the call ends.

Every long loop of the package (training a list of models, permutation
importance, H-statistics, SHAP, LIME, the robustness, reliability and
resilience fits, the fairness binning search, the RCIT selection, t-SNE)
counts its steps on a :class:`Progress`; a call whose steps run out of sight
(an EBM fit boosted in worker processes) shows its running time instead.
Inside a notebook kernel it is an ipywidgets bar; elsewhere it is silent
unless asked for, when it is one line on standard error rewritten in place::

    import kelvra.utils.progress
    kelvra.utils.progress.set_progress("always")   # "auto" (default): notebooks only; "never"

The environment variable ``KELVRA_PROGRESS`` sets the same modes at import.
The bar (or line) is removed when the loop ends, however it ends: an
interrupt or an error closes it too.
"""

import os
import sys
import threading
import time
from contextlib import contextmanager

from ..exceptions import KelvraError
from .kernel import display, in_jupyter_kernel

MODES = ("auto", "always", "never")
ENV_VAR = "KELVRA_PROGRESS"
_mode = os.environ.get(ENV_VAR, "auto").strip().lower() or "auto"
if _mode not in MODES:
    _mode = "auto"


def set_progress(mode):
    """Show progress "auto" (in notebooks), "always" (a text line elsewhere) or "never"."""
    global _mode
    if mode not in MODES:
        raise KelvraError("mode should be one of auto, always and never.")
    _mode = mode


def get_progress():
    return _mode


# A name of this module's own, so that tests can stand in for the kernel.
_in_kernel = in_jupyter_kernel


class _TextLine:
    """The bar as one line on standard error, rewritten at each step and wiped at the end."""

    def __init__(self, total, description):
        self.max = total
        self.value = 0
        self._description = description
        self._drawn = 0
        self._draw()

    def _draw(self):
        line = f"{self._description}: {self.value}/{self.max}"
        # A shorter line than the last one also covers what is left of it.
        sys.stderr.write("\r" + line.ljust(self._drawn))
        sys.stderr.flush()
        self._drawn = max(self._drawn, len(line))

    def step(self):
        self.value += 1
        self._draw()

    def describe(self, description):
        self._description = description
        self._draw()

    def close(self):
        sys.stderr.write("\r" + " " * (self._drawn + 1) + "\r")
        sys.stderr.flush()


class _WidgetBar:
    """The bar, shown inside an output area of its own that is emptied when the bar closes.

    A closed widget still named by a notebook output is drawn again (a tab shown
    anew, a reloaded page, Voila's rendering) as "Error displaying widget: model
    not found"; the emptied area that stays in its place draws nothing.  Shown
    as a cell's own output, the area is then replaced by an empty output: Voila
    looks every widget a cell shows up on its own, and an empty area is one
    more look-up that may give up before the page's widgets have loaded.
    """

    def __init__(self, total, description):
        # Only a kernel draws bars: ipywidgets (and IPython) load with the first one.
        import ipywidgets as widgets

        from .page_output import OutputArea

        # The label is shown whole: a long one (a pass name, a running time) is not cut short.
        self._bar = widgets.IntProgress(value=0, min=0, max=total, description=description,
                                        style={"description_width": "initial"})
        self._area = OutputArea()
        self._area.append_display_data(self._bar)
        # Inside an output area (a page's callback) the display id goes with nothing, and the
        # update at the end changes nothing there.
        self._shown = display(self._area, display_id=True)

    def step(self):
        self._bar.value += 1

    def describe(self, description):
        self._bar.description = description

    def close(self):
        self._area.outputs = ()
        self._bar.close()
        if self._shown is not None:
            self._shown.update({"text/plain": ""}, raw=True)


class Progress:
    """Counts ``total`` steps on a bar in a notebook; does nothing elsewhere unless asked.

    Also a context manager that closes the bar on leaving, whatever happens.
    """

    # Loops shorter than this finish before a bar would help.
    MIN_STEPS = 5

    def __init__(self, total, description, min_steps=None):
        self.bar = None
        shown = total >= (self.MIN_STEPS if min_steps is None else min_steps)
        if not shown or _mode == "never":
            return
        if _in_kernel():
            self.bar = _WidgetBar(total, description)
        elif _mode == "always":
            self.bar = _TextLine(total, description)

    def step(self):
        if self.bar is not None:
            self.bar.step()

    def describe(self, description):
        """Show another label on the bar."""
        if self.bar is not None:
            self.bar.describe(description)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def tracked(items, description, total=None, min_steps=None):
    """Yield the items, one bar step after each; the bar closes when the loop ends or breaks."""
    items = list(items) if total is None and not hasattr(items, "__len__") else items
    with Progress(len(items) if total is None else total, description, min_steps) as progress:
        for item in items:
            yield item
            progress.step()


def busy(description):
    """A bar for one long call that cannot count its steps: empty while it runs, gone after."""
    return Progress(1, description, min_steps=1)


def _clock(seconds):
    minutes, seconds = divmod(int(seconds), 60)
    return f"{minutes}:{seconds:02d}"


@contextmanager
def ticking(description, interval=1.0):
    """A bar for one long call whose steps happen out of sight (in worker processes).

    Its label shows the time the call has run, rewritten every ``interval``
    seconds from a thread: a sign of life where no step can be counted. The
    bar is removed when the call ends, however it ends.
    """
    progress = busy(description)
    if progress.bar is None:
        yield progress
        return
    started = time.monotonic()
    done = threading.Event()

    def tick():
        while not done.wait(interval):
            progress.describe(f"{description} {_clock(time.monotonic() - started)}")

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    try:
        yield progress
    finally:
        done.set()
        ticker.join()
        progress.close()


def run_interruptibly(func, *args, **kwargs):
    """``func(*args, **kwargs)`` in a worker thread, the caller waiting in short slices.

    A long native computation (a large linear-algebra call) does not let
    Python see an interrupt until it returns; waiting in slices does, so an
    interrupt stops the caller at once. The abandoned computation ends on its
    own in the background and its result is dropped.
    """
    outcome = {}

    def run():
        try:
            outcome["value"] = func(*args, **kwargs)
        except BaseException as exc:  # handed to the caller below
            outcome["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    try:
        worker.start()
    except RuntimeError:
        # No thread to be had (its stack does not fit under an address-space
        # limit): the call runs in the caller's thread, uninterruptible.
        return func(*args, **kwargs)
    while worker.is_alive():
        worker.join(0.1)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
