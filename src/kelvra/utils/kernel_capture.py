"""What a thread shows in a kernel while an area is entered, taken from the display publisher and the streams.

An area (an ``OutputArea`` of ``page_output``, or ``Muted``'s sink) is
entered in a thread; until it is left, what the thread displays, prints or
clears goes to the innermost area entered, through a hook on the kernel's
display publisher and the thread's writes to ``sys.stdout`` and
``sys.stderr``. Outside a kernel nothing is taken.

Nothing here makes a widget: a service that only mutes what its work shows
loads no widget library (ipywidgets and the widget classes take a fifth of a
second to import).
"""

import sys
import threading

# The areas entered in each thread, innermost last: what is shown goes to the last.
_entered = threading.local()


def _areas():
    if not hasattr(_entered, "areas"):
        _entered.areas = []
    return _entered.areas


def _kernel_shell():
    """The kernel's shell, with a display publisher that takes hooks; None elsewhere."""
    if "IPython" not in sys.modules:
        return None  # a kernel, or any IPython shell, has loaded it: no need to load it to learn there is none
    from IPython import get_ipython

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


__all__ = ["Muted"]
