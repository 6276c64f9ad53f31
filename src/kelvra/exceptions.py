"""Exceptions of kelvra.

All three are raised, never returned nor sent through :mod:`warnings`.  The
public dispatchers are wrapped by :func:`kelvra.utils.safe_execute`, which turns
them into a result object carrying the message.
"""


class KelvraException(Exception):
    """Common base of the exceptions that a dispatcher reports as a message."""

    #: How a result object shows the message: "error", "warn" or "info".
    msg_type = "error"


class KelvraError(KelvraException):
    """A bad argument or a state in which the call cannot go on."""

    msg_type = "error"


class KelvraWarning(KelvraException):
    """A result that was produced but must be read with care."""

    msg_type = "warn"


class KelvraInfo(KelvraException):
    """A search that found nothing, e.g. no weak regions."""

    msg_type = "info"


def cause_line(exc):
    """A failure as one line: a reported one by its message, any other by its type and message."""
    if isinstance(exc, KelvraException):
        return str(exc) if str(exc).endswith(".") else f"{exc}."
    text = str(exc).strip().splitlines()[0].strip() if str(exc).strip() else ""
    if text and text[-1] not in ".!?":
        text += "."
    return f"{type(exc).__name__}: {text}" if text else f"{type(exc).__name__}."


__all__ = ["KelvraException", "KelvraError", "KelvraWarning", "KelvraInfo"]
