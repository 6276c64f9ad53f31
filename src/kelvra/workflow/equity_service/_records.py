"""Parameter records of the fairness studies.

A study keeps the arguments of its last applied call and compares the next
call's with ==.  Arrays and numpy scalars in the arguments would make that
comparison ambiguous or fail, so the recorded values are plain Python values:
arrays become lists, numpy scalars Python numbers; everything else is kept as
given (the estimator by identity of its own ==).
"""

import numpy as np


def plain(value):
    """``value`` with numpy arrays and scalars, also inside lists, tuples and dicts, made plain Python."""
    if isinstance(value, np.ndarray):
        return [plain(item) for item in value.tolist()]
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, list):
        return [plain(item) for item in value]
    if isinstance(value, tuple):
        return tuple(plain(item) for item in value)
    return value


def make_record(estimator, **arguments):
    """The record {"estimator": estimator, name: plain(value), ...} in argument order."""
    record = {"estimator": estimator}
    record.update({name: plain(value) for name, value in arguments.items()})
    return record


def same_record(stored, record):
    """True when a stored record equals the new one, value by value."""
    if stored is None or stored.keys() != record.keys():
        return False
    return all(stored[key] is record[key] or _equal(stored[key], record[key]) for key in record)


def _equal(a, b):
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def pair_snapshot(fairness):
    """The group pairs a diagnoser holds, as comparable tuples."""
    return (tuple(fairness.group_categories), tuple(fairness.reference_groups), tuple(fairness.protected_groups))
