"""Output areas that record in the kernel what is shown inside them.

An ``ipywidgets.Output`` used as a context manager asks the front end to
capture the messages of the running request, and the front end sends the
area's outputs back to the kernel after each one.  While Voila runs a
notebook its executor stands in for that front end: it sends each update on
the channel where it waits for the cell's reply, through a blocking copy of
the socket that swallows the socket's wake-up.  On a busy machine the reply
then arrives unseen and the page stops at "Executing k of n" for good.

While a cell runs, an ``OutputArea`` keeps what is displayed, printed or
cleared inside it itself and sets its ``outputs``, as ``append_display_data``
does: the front end (or Voila's executor) only receives the new state and
sends nothing back.  In a callback of a page on screen (a click, a change)
the front end captures, as for any ``Output``; Voila's executor is done by
then.  Outside a kernel it is an ``Output`` like any other.
"""

import sys
import threading

import ipywidgets as widgets
from ipywidgets.widgets.interaction import show_inline_matplotlib_plots
from IPython.display import clear_output

# The areas entered in each thread, innermost last: what is shown goes to the last.
_entered = threading.local()


def _areas():
    if not hasattr(_entered, "areas"):
        _entered.areas = []
    return _entered.areas


def _kernel_shell():
    """The kernel's shell, with a display publisher that takes hooks; None elsewhere."""
    try:
        from IPython import get_ipython
    except ImportError:
        return None
    shell = get_ipython()
    if shell is None or getattr(shell, "kernel", None) is None:
        return None
    if not hasattr(getattr(shell, "display_pub", None), "register_hook"):
        return None
    return shell


def _running_a_cell(shell):
    """Whether the kernel is running a cell (Voila's executor may be the one waiting), not a callback."""
    get_parent = getattr(shell, "get_parent", None)
    parent = get_parent() if get_parent is not None else None
    return bool(parent) and parent.get("header", {}).get("msg_type") == "execute_request"


class _AreaStream:
    """``sys.stdout`` or ``sys.stderr`` while an area is entered: this thread's text goes to the area.

    Text is written to the area a line at a time (and whatever is left when
    the area is left or shows something else), so a print is one update.
    Other threads write to the stream as before.
    """

    def __init__(self, name, inner):
        self.name = name
        self.inner = inner
        self._owner = threading.get_ident()
        self._pending = []

    def write(self, text):
        if threading.get_ident() != self._owner or not _areas():
            return self.inner.write(text)
        self._pending.append(text)
        if "\n" in text:
            self.flush()
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        if threading.get_ident() != self._owner or not _areas():
            self.inner.flush()
        elif self._pending:
            text, self._pending = "".join(self._pending), []
            _areas()[-1]._add_stream(self.name, text)

    def __getattr__(self, name):
        # Everything else (encoding, isatty, fileno, ...) is the stream's own.
        return getattr(self.inner, name)


class _Capture:
    """The hook on the display publisher and the two streams, for as long as any area is entered."""

    def __init__(self, shell):
        self.shell = shell
        self.stdout = _AreaStream("stdout", sys.stdout)
        self.stderr = _AreaStream("stderr", sys.stderr)

    def start(self):
        sys.stdout.flush()
        sys.stderr.flush()
        sys.stdout, sys.stderr = self.stdout, self.stderr
        self.shell.display_pub.register_hook(self.hook)

    def flush(self):
        self.stdout.flush()
        self.stderr.flush()

    def stop(self):
        self.flush()
        self.shell.display_pub.unregister_hook(self.hook)
        # Put back only what is still ours (another thread may have set its own since).
        if sys.stdout is self.stdout:
            sys.stdout = self.stdout.inner
        if sys.stderr is self.stderr:
            sys.stderr = self.stderr.inner

    def hook(self, msg):
        areas = _areas()
        kind = msg["header"]["msg_type"]
        if not areas or kind not in ("display_data", "clear_output"):
            # An update of a display elsewhere goes where that display is.
            return msg
        self.flush()
        content = msg["content"]
        if kind == "clear_output":
            areas[-1]._clear(bool(content.get("wait")))
        else:
            areas[-1]._add({"output_type": "display_data", "data": content["data"],
                            "metadata": content.get("metadata", {})})
        return None


def _enter(shell, area):
    """What this thread shows goes to ``area`` until ``_leave(area)``."""
    areas = _areas()
    if not areas:
        _entered.capture = _Capture(shell)
        _entered.capture.start()
    else:
        _entered.capture.flush()
    areas.append(area)


def _leave(area):
    capture = _entered.capture
    capture.flush()
    areas = _areas()
    areas.remove(area)
    if not areas:
        capture.stop()


class OutputArea(widgets.Output):
    """An ``Output`` whose ``with`` block, while a cell runs, keeps its displays, prints and clears in the kernel."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self._clear_waiting = False
        # How each entry was made, so that each exit undoes its own.
        self._entries = []

    def __enter__(self):
        shell = _kernel_shell()
        if shell is not None and not _running_a_cell(shell):
            # A callback of a page on screen: the front end captures, as for any ``Output``
            # (it draws a box shown again, with areas of widgets inside, as it was).
            shell = None
        self._entries.append(shell)
        if shell is None:
            return super().__enter__()
        _enter(shell, self)
        return None

    def __exit__(self, etype, evalue, tb):
        shell = self._entries.pop()
        if shell is None:
            return super().__exit__(etype, evalue, tb)
        _entered.capture.flush()
        if etype is not None:
            # As an ``Output`` does in a kernel: the traceback is shown in the area, and kept there.
            self._add({"output_type": "error", "ename": etype.__name__, "evalue": str(evalue),
                       "traceback": shell.InteractiveTB.structured_traceback(etype, evalue, tb)})
        _leave(self)
        return True if etype is not None else None

    def _clear(self, wait):
        if wait:
            self._clear_waiting = True
        else:
            self._clear_waiting = False
            self.outputs = ()

    def _add(self, output):
        if self._clear_waiting:
            self._clear_waiting = False
            self.outputs = (output,)
        else:
            self.outputs = self.outputs + (output,)

    def _add_stream(self, name, text):
        last = self.outputs[-1] if self.outputs and not self._clear_waiting else None
        if last is not None and last.get("output_type") == "stream" and last.get("name") == name:
            # One block of text per stream, as a front end shows it.
            self.outputs = self.outputs[:-1] + ({**last, "text": last["text"] + text},)
        else:
            self._add({"output_type": "stream", "name": name, "text": text})


class _Dropped:
    """Where what is shown inside ``Muted`` goes: nowhere."""

    def _add(self, output):
        pass

    def _clear(self, wait):
        pass

    def _add_stream(self, name, text):
        pass


class Muted:
    """Drops whatever is displayed or printed inside it, in a kernel; elsewhere nothing changes.

    It makes no widget, may be entered again and again, and lets an exception
    raised inside go on as usual.
    """

    def __init__(self):
        self._entries = []

    def __enter__(self):
        shell = _kernel_shell()
        sink = None if shell is None else _Dropped()
        if sink is not None:
            _enter(shell, sink)
        self._entries.append(sink)
        return self

    def __exit__(self, etype, evalue, tb):
        sink = self._entries.pop()
        if sink is not None:
            _leave(sink)
        return False


def interactive_area(callback, controls):
    """``ipywidgets.interactive_output`` drawn in an ``OutputArea``: ``callback(**values)`` on each change."""

    area = OutputArea()

    def show(change=None):
        values = {name: control.value for name, control in controls.items()}
        show_inline_matplotlib_plots()
        with area:
            clear_output(wait=True)
            callback(**values)
            show_inline_matplotlib_plots()

    for control in controls.values():
        control.observe(show, "value")
    show_inline_matplotlib_plots()
    show()
    return area
