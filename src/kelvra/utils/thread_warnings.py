"""Warnings one thread raises during a block, caught without taking other threads' warnings.

``warnings.catch_warnings`` swaps the process's one warning state (its filter
list and the function that writes a warning) and puts back on leaving what it
found. Two such blocks overlapping in two threads put back each other's state:
one block recorded the other thread's warnings, and the last one out could
leave the other's recorder in place, every later warning of the session lost.
Here the writing function is stood in for once (the stand-in hands a warning
to the block of the thread that raised it, any other to the writer it stood in
for), and the filter a block needs is put in front of the list while the block
runs and taken out of it when it leaves.
"""

import threading
import warnings
from contextlib import contextmanager

_lock = threading.Lock()
# Thread id -> the list of the innermost block that thread entered.
_sinks = {}
_writer = None  # the warnings module's writer the stand-in hands other warnings to


def _write(message):
    sink = _sinks.get(threading.get_ident())
    if sink is None:
        return _writer(message)
    sink.append(message)
    return None


@contextmanager
def caught_here(category):
    """Within the block, this thread's warnings are recorded in the list it yields, not shown.

    Those of ``category`` are recorded whatever the filters say; the others as
    the filters let them through (an ignored one is not recorded, an error is
    raised).
    """
    global _writer
    ident = threading.get_ident()
    caught = []
    entry = ("always", None, category, None, 0)
    with _lock:
        if _writer is None:
            _writer = warnings._showwarnmsg
            warnings._showwarnmsg = _write
        outer = _sinks.get(ident)
        _sinks[ident] = caught
        filters = warnings.filters
        filters.insert(0, entry)
        warnings._filters_mutated()
    try:
        yield caught
    finally:
        with _lock:
            if outer is None:
                del _sinks[ident]
            else:
                _sinks[ident] = outer
            # The entry is in the list it was put in and in any copy another thread's block made since.
            for held in {id(filters): filters, id(warnings.filters): warnings.filters}.values():
                for k, kept in enumerate(held):
                    if kept is entry:
                        del held[k]
                        break
            warnings._filters_mutated()


__all__ = ["caught_here"]
