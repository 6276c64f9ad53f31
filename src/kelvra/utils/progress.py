"""A progress bar for long loops (fairness studies, explainers), shown only inside a notebook kernel."""

import ipywidgets as widgets
from IPython.display import display


def _in_kernel():
    try:
        from IPython import get_ipython
    except ImportError:
        return False
    shell = get_ipython()
    return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"


class Progress:
    """Counts ``total`` steps on a bar in a notebook; does nothing elsewhere."""

    # Loops shorter than this finish before a bar would help.
    MIN_STEPS = 5

    def __init__(self, total, description):
        self.bar = None
        if total >= self.MIN_STEPS and _in_kernel():
            self.bar = widgets.IntProgress(value=0, min=0, max=total, description=description)
            display(self.bar)

    def step(self):
        if self.bar is not None:
            self.bar.value += 1

    def close(self):
        if self.bar is not None:
            self.bar.close()
