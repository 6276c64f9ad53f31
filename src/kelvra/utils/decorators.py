"""The decorator that turns reported failures of a dispatcher into a result object."""

import functools
import inspect
import threading

from ..exceptions import KelvraException
from .results import TestResult, handed_out
from .validation import check_options


def _keyword_names(func):
    """The keywords ``func`` accepts, or None when it takes any (``**kwargs``)."""
    try:
        parameters = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        return None
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters):
        return None
    return [p.name for p in parameters
            if p.kind in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
            and p.name != "self"]


# How deep the running thread is in wrapped dispatchers.
_calls = threading.local()


def safe_execute(func):
    """Wrap a public dispatcher so that its reported failures come back as a result.

    The wrapped function takes the same arguments (it binds as a method like
    the original) and returns the original's result, None included; a result
    object comes back as the caller's own copy (``handed_out``), its tables
    copied, so that editing them changes nothing the service keeps.
    A ``KelvraError``, ``KelvraWarning`` or ``KelvraInfo`` becomes
    ``TestResult(msg=str(e), msg_type=e.msg_type)`` carrying the exception, with
    neither data nor figure.  A keyword the function does not take is reported
    the same way, naming it and the function's options (a misspelt option is a
    user's slip, not a bug).  Any other exception propagates with its
    traceback: a bug must stay visible.
    """
    keywords = _keyword_names(func)

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        depth = getattr(_calls, "depth", 0)
        _calls.depth = depth + 1
        try:
            if keywords is not None and kwargs:
                check_options(func.__name__, kwargs, keywords)
            result = func(*args, **kwargs)
        except KelvraException as exc:
            return TestResult(msg=str(exc), msg_type=exc.msg_type, exception=exc)
        finally:
            _calls.depth = depth
        # What leaves the system is the caller's own; a dispatcher called by
        # another hands its result on uncopied, to be copied once on the way out.
        return handed_out(result) if depth == 0 else result

    return wrapper


__all__ = ["safe_execute"]
