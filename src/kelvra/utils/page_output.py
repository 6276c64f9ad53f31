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

import ipywidgets as widgets
from ipywidgets.widgets.interaction import show_inline_matplotlib_plots
from IPython.display import clear_output

from .kernel_capture import _entered, _enter, _kernel_shell, _leave, _running_a_cell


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
