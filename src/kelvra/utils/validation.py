"""Argument checks of the service dispatchers.

A dispatcher gathers one entry per argument and hands a group of entries to
``render_validation``; the first entry that fails raises ``KelvraError`` with a
short sentence naming the argument.  Entry forms:

``[value, name, T, flag]``
    ``value`` must be of type ``T`` (int, float, bool, tuple, list, dict,
    ``np.ndarray``, ...).
``[value, name, allowed, flag]``
    ``value`` must be one of ``allowed`` (a list, a pandas Index, ...), tested
    with ``==``.
``[value, name, list, flag, members]``
    ``value`` must be a list; each item must be one of ``members``, or of type
    ``members`` when that is a type.
``[[v1, v2], [n1, n2], [allowed1, allowed2], flag, members]``
    several values checked together: each value that is not None is checked
    against its own allowed item (``members`` serves the items whose allowed
    item is ``list``); with ``flag`` True at least one value must be given.

``flag`` False lets None pass untested; ``flag`` True refuses None.

Types are tested strictly enough for user mistakes to surface: a bool is no
int or float, an int or numpy integer is a valid float, a list is no tuple.
"""

import numpy as np
import pandas as pd

from ..exceptions import KelvraError

_TYPE_NAMES = {
    int: "an integer",
    float: "a float",
    bool: "a bool",
    tuple: "a tuple",
    list: "a list",
    dict: "a dict",
    str: "a string",
    np.ndarray: "a numpy array",
}


def _type_phrase(kind):
    return _TYPE_NAMES.get(kind, f"a {kind.__name__}")


def _is_bool(value):
    return isinstance(value, (bool, np.bool_))


def _has_type(value, kind):
    if kind is bool:
        return _is_bool(value)
    if kind is int:
        return isinstance(value, (int, np.integer)) and not _is_bool(value)
    if kind is float:
        return isinstance(value, (float, int, np.floating, np.integer)) and not _is_bool(value)
    return isinstance(value, kind)


def _is_member(value, allowed):
    """Whether ``value`` is one of ``allowed``; a test that cannot be made is a no.

    Arrays and pandas objects are never single allowed values (their ``==`` is
    elementwise), and an unhashable value against a pandas Index raises inside
    ``in``: both count as not allowed instead of leaking a TypeError or
    ValueError to the user.
    """
    if isinstance(value, (np.ndarray, pd.Series, pd.DataFrame, pd.Index)):
        return False
    try:
        return bool(value in allowed)
    except (TypeError, ValueError):
        return False


def _unsupported(name):
    return KelvraError(f"Unsupported value of {name}.")


def _check_value(value, name, allowed, members=None):
    """Check one value that is not None against its allowed type or values."""
    if isinstance(allowed, type):
        if not _has_type(value, allowed):
            raise KelvraError(f"{name} should be {_type_phrase(allowed)}.")
        if allowed is list and members is not None:
            for item in value:
                if isinstance(members, type):
                    if not _has_type(item, members):
                        raise KelvraError(f"{name} should be a list of {members.__name__}.")
                elif not _is_member(item, members):
                    raise _unsupported(name)
        return
    if isinstance(allowed, (str, bytes)):
        # A bare text would make ``in`` a substring test; the caller meant a list.
        raise TypeError(f"allowed values of {name} must be a collection, not a string")
    if not _is_member(value, allowed):
        raise _unsupported(name)


def _check_group(values, names, allowed, flag, members):
    if not (len(values) == len(names) and len(allowed) >= len(values)):
        raise ValueError("a grouped validation entry needs one name and one allowed item per value")
    given = False
    for value, name, allowed_item in zip(values, names, allowed):
        if value is None:
            continue
        given = True
        _check_value(value, name, allowed_item, members)
    if flag and not given:
        if len(names) == 1:
            raise _unsupported(names[0])
        raise KelvraError(f"One of {', '.join(names)} should be given.")


def _check_entry(entry):
    if len(entry) not in (4, 5):
        raise ValueError(f"a validation entry has 4 or 5 items, got {len(entry)}")
    value, name, allowed, flag = entry[:4]
    members = entry[4] if len(entry) == 5 else None
    if isinstance(name, (list, tuple)):
        _check_group(value, name, allowed, flag, members)
        return
    if value is None:
        if flag:
            raise _unsupported(name)
        return
    _check_value(value, name, allowed, members)


def render_validation(entries):
    """Check each entry in order and raise ``KelvraError`` on the first that fails.

    An empty list passes.  Returns None.
    """
    for entry in entries:
        _check_entry(entry)


def parameter_check(value, name, allowed, flag):
    """Check one argument against ``allowed``; with ``flag`` True None is refused too.

    Typically ``parameter_check(show, "show", SHOW_LIST, True)``, which raises
    ``KelvraError("Unsupported value of show.")`` for a key outside the list.
    """
    _check_entry([value, name, allowed, flag])


def check_figsize(figsize):
    """Refuse a figure size that is not two positive finite numbers (matplotlib would fail later)."""
    if not (isinstance(figsize, tuple) and len(figsize) == 2
            and all(isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))
                    and 0 < v < np.inf for v in figsize)):
        raise KelvraError("figsize should be a tuple of two positive numbers.")


__all__ = ["check_figsize", "parameter_check", "render_validation"]
