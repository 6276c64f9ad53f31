"""Fits of the reliability test's interval models, kept for the exact rows they were fitted on.

Each reliability study fits two quantile models of the residual (most of its
cost). A notebook asks for it again and again on the same rows: every view of
the scored-data checks builds a study of its own, a model comparison fits the
study each model's diagnosis already fitted, and a view asked again with
another bin count or threshold refits nothing else. A fit is a function of its
rows, targets, weights and settings: the last few are kept under a digest of
exactly those (every byte of every array, its dtype and shape), and a study of
the same input reads the fitted models back. Anything different in any digit,
or arrays that are not plain numbers, is fitted afresh.

The models are only ever asked to predict, never refitted or changed, so one
fit serves every study that reads it.
"""

import hashlib
import threading
from collections import OrderedDict

import numpy as np

# The fits kept at once: a study fits one per error rate, and the views of a
# notebook's last few studies are what is asked again.
KEPT_FITS = 8

_held = OrderedDict()
_lock = threading.Lock()


def input_digest(*parts):
    """A digest of ``parts`` (arrays of numbers, None, or values written exactly by ``repr``); None when an
    array holds anything but numbers, whose bytes would not stand for its values, or a part is another object."""
    digest = hashlib.blake2b(digest_size=32)
    for part in parts:
        if isinstance(part, np.ndarray):
            if part.dtype.kind not in "biuf":
                return None
            part = np.ascontiguousarray(part)
            digest.update(repr(("array", part.dtype.str, part.shape)).encode())
            digest.update(part)  # its bytes, read in place
        elif _plain(part):
            digest.update(repr((type(part).__name__, part)).encode())
        else:
            # A generator or any other object: its text need not tell its state (a random generator
            # prints the same before and after a draw), so such a fit is never kept.
            return None
    return digest.digest()


def _plain(value):
    """Whether ``value`` is written exactly by ``repr``: None, a number, a text, a class, or a tuple of them."""
    if isinstance(value, tuple):
        return all(_plain(item) for item in value)
    return value is None or isinstance(value, (bool, int, float, str, type, np.integer, np.floating))


def held_fit(key, fit):
    """What ``fit()`` returns, computed once for ``key`` (None: never kept); a fit that raises keeps nothing."""
    if key is None:
        return fit()
    with _lock:
        if key in _held:
            _held.move_to_end(key)
            return _held[key]
    value = fit()
    with _lock:
        _held[key] = value
        _held.move_to_end(key)
        while len(_held) > KEPT_FITS:
            _held.popitem(last=False)
    return value


def forget_fits():
    """Drop every kept fit."""
    with _lock:
        _held.clear()
