"""Arrays and tables in this machine's byte order.

numpy reads a big-endian array by its dtype, but compiled libraries that take
the buffer as it lies (xgboost, pandas' take) read its bytes as native numbers:
a model fitted on it learns from garbage, or the library refuses the buffer.
Values are swapped to native order where they enter, equal as numpy reads them.
"""

import numpy as np


def native_array(values):
    """``values`` with its bytes in native order (the same array when they already are)."""
    if isinstance(values, np.ndarray) and not values.dtype.isnative:
        return values.astype(values.dtype.newbyteorder("="))
    return values


def native_columns(frame):
    """``frame`` with every numpy column in native byte order (the same table when all already are)."""
    swapped = {name: dtype.newbyteorder("=") for name, dtype in frame.dtypes.items()
               if isinstance(dtype, np.dtype) and not dtype.isnative}
    return frame.astype(swapped) if swapped else frame


__all__ = ["native_array", "native_columns"]
