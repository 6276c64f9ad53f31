"""The detectors' memory check: work the free memory cannot hold is refused in words, with its estimate.

Each detector estimates what its fit or its scoring allocates beside the rows
it is given; that estimate is compared with what the process can still get
before anything is allocated, and a ``MemoryError`` on the way (an estimate
that fell short, or memory another program took meanwhile) gets the same
words instead of a traceback from deep inside a library.
"""

import numpy as np

from ...exceptions import KelvraError
from ...utils.memory import available_memory, gigabytes_text

FLOAT_BYTES = 8  # of a float64


def float_copy_bytes(X):
    """Bytes of the float64 copy that reading ``X`` as a matrix makes (none for a float64 array)."""
    if isinstance(X, np.ndarray) and X.dtype == np.float64:
        return 0
    return FLOAT_BYTES * X.shape[0] * X.shape[1]


def rows_bytes(X, standardization, scale=True):
    """The float copy that reading ``X`` makes (none for float64 rows), and the scaled copy unless the rows
    come scaled (a ``scale`` that is no flag is refused by the scoring itself)."""
    scaled = standardization and scale is not False and scale is not np.False_
    return float_copy_bytes(X) + (FLOAT_BYTES * X.shape[0] * X.shape[1] if scaled else 0)


def memory_refusal(name, shape, needed, free=None):
    """The refusal of work on a table of ``shape`` that needs ``needed`` bytes more (``free`` of them known free)."""
    text = f"{name} on {shape[0]:,} \u00d7 {shape[1]:,} rows needs about {gigabytes_text(needed)} more memory"
    if free is None:
        return KelvraError(text + ", which this session could not get.")
    return KelvraError(f"{text}; {gigabytes_text(free)} is free.")


def check_room(name, shape, needed):
    """Refuse, in words, work on a table of ``shape`` needing ``needed`` bytes more than the free memory."""
    free = available_memory()
    if free is not None and needed > free:
        raise memory_refusal(name, shape, needed, free)


def within_memory(name, X, needed_bytes, work):
    """``work()``, once ``needed_bytes()`` (the work's estimate on ``X``) fits in the free memory.

    Rows not yet read as a two-dimensional table (a list) are not estimated
    here: the work reads them first and refuses other shapes in words.
    """
    shape = getattr(X, "shape", None)
    if shape is None or len(shape) != 2:
        return work()
    needed = needed_bytes()
    check_room(name, shape, needed)
    try:
        return work()
    except MemoryError:
        raise memory_refusal(name, shape, needed) from None


__all__ = ["FLOAT_BYTES", "check_room", "float_copy_bytes", "memory_refusal", "rows_bytes", "within_memory"]
