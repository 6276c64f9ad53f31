"""The decorator that turns reported failures of a dispatcher into a result object."""

import functools

from ..exceptions import KelvraException
from .results import TestResult


def safe_execute(func):
    """Wrap a public dispatcher so that its reported failures come back as a result.

    The wrapped function takes the same arguments (it binds as a method like
    the original) and returns the original's result unchanged, None included.
    A ``KelvraError``, ``KelvraWarning`` or ``KelvraInfo`` becomes
    ``TestResult(msg=str(e), msg_type=e.msg_type)`` carrying the exception, with
    neither data nor figure.  Any other exception propagates with its traceback:
    a bug must stay visible.
    """

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except KelvraException as exc:
            return TestResult(msg=str(exc), msg_type=exc.msg_type, exception=exc)

    return wrapper


__all__ = ["safe_execute"]
