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
        A key is typically (what, feature list, rows), and a full model-scale
        matrix of a large table takes hundreds of megabytes.
    """

    def __init__(self, max_entries=8):
        self.max_entries = max_entries
        self._entries = OrderedDict()

    def get(self, key, build):
        """The array stored under ``key``; ``build()`` computes it on first use."""
        if key in self._entries:
            self._entries.move_to_end(key)
            return self._entries[key]
        value = build()
        value = tuple(read_only(v) for v in value) if isinstance(value, tuple) else read_only(value)
        self._entries[key] = value
        while len(self._entries) > self.max_entries:
            self._entries.popitem(last=False)
        return value

    def drop(self, keep=lambda key: False):
        """Forget every entry whose key ``keep`` does not accept."""
        for key in [k for k in self._entries if not keep(k)]:
            del self._entries[key]

    def __len__(self):
        return len(self._entries)


__all__ = ["ModelScaleCache", "read_only"]
