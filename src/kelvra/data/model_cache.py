"""Arrays on the model scale, computed once and handed out read-only.

A dataset transforms its raw table to the model scale once per preparation
and feature list; every pipeline, service and diagnoser then reads the same
arrays. The arrays are flagged read-only, so a caller that wants to change
one has to copy it first and the cache stays what was computed.
"""

import copy
import mmap
import threading
import weakref
from collections import OrderedDict

import numpy as np

from ..utils.memory import mapped_empty
from ..utils.row_sources import note_rows


def read_only(array):
    """A read-only view of ``array`` (the array itself is left writable)."""
    if array is None:
        return None
    view = np.asarray(array).view()
    view.flags.writeable = False
    return view


class ModelScaleCache:
    """Arrays of one preparation, keyed by what they were computed from.

    Parameters
    ----------
    max_entries : int
        The most keys held at once; the least recently used one goes first.
        A key is typically (what, feature list, rows). Index arrays and targets
        are small, so the count alone is a loose bound.
    max_bytes : int
        The most memory the held arrays may take together (views of one array
        count once). A full model-scale matrix of a large table takes hundreds
        of megabytes: past this budget the least recently used entries go, but
        the newest one always stays.
    """

    def __init__(self, max_entries=32, max_bytes=3 * 2 ** 30):
        self.max_entries = max_entries
        self.max_bytes = max_bytes
        self._entries = OrderedDict()

    def get(self, key, build):
        """The array stored under ``key``; ``build()`` computes it on first use."""
        if key in self._entries:
            self._entries.move_to_end(key)
            return self._entries[key]
        value = build()
        value = tuple(read_only(v) for v in value) if isinstance(value, tuple) else read_only(value)
        self._entries[key] = value
        while len(self._entries) > 1 and (len(self._entries) > self.max_entries
                                          or self.held_bytes() > self.max_bytes):
            self._entries.popitem(last=False)
        return value

    def held(self, key):
        """The array stored under ``key``, or None when none is: nothing is computed."""
        return self._entries.get(key)

    def held_bytes(self):
        """Memory of the held arrays, each underlying buffer counted once."""
        owners = {}
        for value in self._entries.values():
            for array in value if isinstance(value, tuple) else (value,):
                if array is None:
                    continue
                owner = array
                while isinstance(owner.base, np.ndarray):
                    owner = owner.base
                owners[id(owner)] = owner.nbytes
        return sum(owners.values())

    def drop(self, keep=lambda key: False):
        """Forget every entry whose key ``keep`` does not accept."""
        for key in [k for k in self._entries if not keep(k)]:
            del self._entries[key]

    def __len__(self):
        return len(self._entries)

    def __deepcopy__(self, memo):
        # NumPy's deep copy of a read-only array is writable; the copy's arrays
        # are frozen again, so that a copied experiment hands out read-only
        # arrays as this one does (and may remember their gathers).
        twin = type(self).__new__(type(self))
        memo[id(self)] = twin
        twin.max_entries, twin.max_bytes = self.max_entries, self.max_bytes
        twin._entries = OrderedDict()
        for key, value in self._entries.items():
            twin._entries[copy.deepcopy(key, memo)] = frozen_in_place(copy.deepcopy(value, memo))
        return twin


def unchangeable(array):
    """Whether ``array`` and every array it views are read-only (a cache's own arrays, frozen when built):
    a holder may keep it as it is instead of a copy."""
    while isinstance(array, np.ndarray):
        if array.flags.writeable:
            return False
        array = array.base
    # An array of its own memory, or over a mapping of its own (``mapped_empty``) that nothing else holds.
    return array is None or isinstance(array, mmap.mmap)


def frozen_in_place(value):
    """``value`` (an array, None or a tuple of them) with every array made read-only in place."""
    for array in value if isinstance(value, tuple) else (value,):
        if array is not None:
            array.flags.writeable = False
    return value


# Rows gathered at a time by :func:`rows_in_dtype`: a block's float64 gather
# (a few MB) is the only temporary, whatever the number of rows.
_GATHER_BLOCK_ROWS = 4_096


def rows_in_dtype(matrix, positions, dtype, order="C"):
    """``matrix[positions].astype(dtype, order=order)`` without the full gather in ``matrix``'s dtype.

    The rows are gathered block by block straight into the new array: the
    same values (numpy's rounding of each number), the memory of the result
    alone.
    """
    positions = np.asarray(positions)
    out = mapped_empty((positions.shape[0],) + matrix.shape[1:], dtype=dtype, order=order)
    for start in range(0, positions.shape[0], _GATHER_BLOCK_ROWS):
        stop = start + _GATHER_BLOCK_ROWS
        out[start:stop] = matrix[positions[start:stop]]
    return out


# Row gathers already held by a cache: (id of the whole array, id of the row
# positions) -> weak references to the whole array, the positions and the
# gathered rows, and the function that gives the rows where they are only
# gathered when asked for (else None). Weak, so an entry dies with the whole
# array or the positions and holds no memory.
_known_rows = {}
_known_rows_lock = threading.Lock()


def remember_rows(whole, idx, rows):
    """Record that the read-only ``rows`` equal ``whole[idx]``, so that :func:`rows_of` hands them out.

    All three must be read-only arrays held by a cache: the record is only as
    true as they are unchanged. ``rows`` may instead be a function giving them
    (read-only, held by a cache) or None where it no longer can: called when
    :func:`rows_of` first asks for them, so that rows nobody reads are never
    gathered (the training rows of a million-row table are 330 MB).
    """
    given = None if callable(rows) and not isinstance(rows, np.ndarray) else rows
    if any(array.flags.writeable for array in (whole, idx) + (() if given is None else (given,))):
        raise ValueError("only read-only arrays can be remembered")
    with _known_rows_lock:
        for key in [key for key, entry in _known_rows.items() if _dead(entry)]:
            del _known_rows[key]
        _known_rows[(id(whole), id(idx))] = (weakref.ref(whole), weakref.ref(idx),
                                             None if given is None else weakref.ref(given),
                                             rows if given is None else None)


def _dead(entry):
    whole, idx, rows, build = entry
    return whole() is None or idx() is None or (build is None and rows() is None)


def rows_of(x, idx):
    """``x[idx]``: the remembered read-only gather when there is one, else a fresh copy.

    A large table's diagnostics gather the same training and test rows again
    and again; the model-scale cache already holds them. Callers must not
    write into the result.
    """
    key = (id(x), id(idx))
    with _known_rows_lock:
        entry = _known_rows.get(key)
    if entry is not None:
        whole_ref, index_ref, rows_ref, build = entry
        if whole_ref() is x and index_ref() is idx:
            rows = rows_ref() if rows_ref is not None else None
            if rows is None and build is not None:
                rows = build()
                if isinstance(rows, np.ndarray) and not rows.flags.writeable and rows.dtype == x.dtype and \
                        rows.shape == (len(idx),) + x.shape[1:]:
                    with _known_rows_lock:
                        if _known_rows.get(key) is entry:
                            _known_rows[key] = (whole_ref, index_ref, weakref.ref(rows), build)
                else:
                    rows = None
            if rows is not None:
                return rows
    return note_rows(x[idx], x, idx) if np.ndim(idx) == 1 and np.asarray(idx).dtype.kind in "iu" else x[idx]


__all__ = ["ModelScaleCache", "frozen_in_place", "read_only", "remember_rows", "rows_in_dtype", "rows_of",
           "unchangeable"]
