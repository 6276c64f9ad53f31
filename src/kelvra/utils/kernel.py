"""Whether the code runs inside a Jupyter kernel, where widgets can be shown."""


def in_jupyter_kernel():
    """True inside an IPython kernel that talks to a front end (Notebook, JupyterLab, Voila)."""
    try:
        from IPython import get_ipython
    except ImportError:
        return False
    shell = get_ipython()
    return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"
