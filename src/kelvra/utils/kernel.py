"""Whether the code runs inside a Jupyter kernel, where widgets can be shown."""

import sys


def in_jupyter_kernel():
    """True inside an IPython kernel that talks to a front end (Notebook, JupyterLab, Voila)."""
    # A kernel runs inside IPython: where nothing has loaded it yet there is no
    # kernel, and a script or test worker is spared IPython's import.
    if "IPython" not in sys.modules:
        return False
    try:
        from IPython import get_ipython
    except ImportError:
        return False
    shell = get_ipython()
    return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"


def display(*objs, **kwargs):
    """IPython's ``display``, loaded with the first thing shown rather than with the package."""
    from IPython.display import display as ipython_display

    return ipython_display(*objs, **kwargs)


def clear_output(wait=False):
    """IPython's ``clear_output``, loaded with its first use."""
    from IPython.display import clear_output as ipython_clear_output

    return ipython_clear_output(wait=wait)
