"""kelvra: develop, explain, validate and compare supervised models on tabular data."""

from .exceptions import KelvraError, KelvraInfo, KelvraWarning
from . import threads  # noqa: F401  (applies the thread setting to the native pools)

__version__ = "0.1.0"


def __getattr__(name):
    # The facade pulls in every service; load it only when asked for.
    if name == "Experiment":
        from .experiment import Experiment

        return Experiment
    raise AttributeError(f"module 'kelvra' has no attribute {name!r}")


__all__ = ["Experiment", "KelvraError", "KelvraWarning", "KelvraInfo", "__version__"]
