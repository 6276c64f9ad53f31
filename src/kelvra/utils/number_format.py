"""Numbers written on figures and controls with the precision the data carry.

A bound on a slider or a score in a legend reads best with as many decimals as
the values need and no more, and values shown side by side share one format.
"""

import numpy as np

# Decimals written at most, whatever the data hold.
MOST_DECIMALS = 6


def data_decimals(values, most=MOST_DECIMALS):
    """The fewest decimals (up to ``most``) that write every finite value exactly."""
    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    for decimals in range(most):
        if np.allclose(np.round(values, decimals), values, rtol=0, atol=10.0 ** -(decimals + 3)):
            return decimals
    return most


def step_decimals(step, most=MOST_DECIMALS):
    """The fewest decimals at which values ``step`` apart still read apart."""
    step = abs(float(step))
    if not np.isfinite(step) or step == 0:
        return most
    return int(np.clip(np.ceil(-np.log10(step) - 1e-9), 0, most))


def shared_decimals(values, significant=4, most=MOST_DECIMALS):
    """Decimals that give the smallest non-zero magnitude among ``values`` ``significant`` digits."""
    values = np.abs(np.asarray(values, dtype=float))
    values = values[np.isfinite(values) & (values > 0)]
    if values.size == 0:
        return 2
    digits = int(np.floor(np.log10(values.min()))) + 1
    return int(np.clip(significant - digits, 0, most))


def fixed(value, decimals):
    """``value`` with exactly ``decimals`` decimals ("-0" written as "0")."""
    value = float(value)
    if not np.isfinite(value):
        return str(value)
    return f"{np.round(value, decimals) + 0.0:.{decimals}f}"


def shared_texts(values, significant=4):
    """Values shown side by side (a legend), all written with the same decimals."""
    decimals = shared_decimals(values, significant)
    return [fixed(value, decimals) for value in values]
