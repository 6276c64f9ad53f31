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
fit serves every study that reads it. Their answers are a function of the fit
and of the rows asked about: each study asks about the same evaluation rows
again, so the last few answers of kept fits are kept too, under the fit's key
and a digest of the rows, read-only since every study is handed the same arrays.
"""

import hashlib
import threading
from collections import OrderedDict

import numpy as np

# The fits kept at once: a study fits one per error rate, and the views of a
# notebook's last few studies are what is asked again.
KEPT_FITS = 8
# The answers kept at once: one set of evaluation rows per study.
KEPT_ANSWERS = 8

_held = OrderedDict()
_answers = OrderedDict()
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
    return _kept(_held, KEPT_FITS, key, fit)


def held_answers(fit_key, rows, answer):
    """The arrays ``answer()`` returns for ``rows`` (an array of numbers) of the fit kept under ``fit_key``,
    computed once, read-only; computed each time where the fit or the rows have no key."""
    rows_key = None if fit_key is None else input_digest(rows)
    if rows_key is None:
        return answer()
    return _kept(_answers, KEPT_ANSWERS, (fit_key, rows_key), lambda: _read_only(answer()))


def _read_only(arrays):
    for array in arrays:
        array.setflags(write=False)
    return arrays


def _kept(store, capacity, key, compute):
    if key is None:
        return compute()
    with _lock:
        if key in store:
            store.move_to_end(key)
            return store[key]
    value = compute()
    with _lock:
        store[key] = value
        store.move_to_end(key)
        while len(store) > capacity:
            store.popitem(last=False)
    return value


def forget_fits():
    """Drop every kept fit and its kept answers."""
    with _lock:
        _held.clear()
        _answers.clear()
