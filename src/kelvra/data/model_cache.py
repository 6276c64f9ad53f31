"""Arrays on the model scale, computed once and handed out read-only.

A dataset transforms its raw table to the model scale once per preparation
and feature list; every pipeline, service and diagnoser then reads the same
arrays. The arrays are flagged read-only, so a caller that wants to change
one has to copy it first and the cache stays what was computed.
"""

from collections import OrderedDict

import numpy as np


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


__all__ = ["ModelScaleCache", "read_only"]
