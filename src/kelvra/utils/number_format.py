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


def _decimal(units, decimals):
    """The double nearest ``units`` / 10**``decimals``, read from its decimal text."""
    return float(f"{units}e-{decimals}")


def held_bound(bound, below=None, above=None, closed=False, slack=0.0, least_decimals=0):
    """The shortest decimal that parts the rows where ``bound`` does.

    ``below``/``above``: the nearest row values on either side of the cut. A
    lower bound or an open upper bound ("[b", "b)") cuts below ``above``, the
    smallest value it puts over the cut, and above ``below``: the bound ``t``
    is taken with ``below < t <= above``. A closed upper bound ("b]") holds
    ``below``, the largest value it holds, and not ``above``: ``below <= t <
    above``. A side without rows (None) lets ``t`` go at most ``slack`` (at
    least the rounding of ``bound``) past ``bound``. Among the shortest
    decimals that fit (``least_decimals`` at the fewest), the nearest to
    ``bound``; whole numbers are never written in tens. ``bound`` itself, or
    the side value it must hold, where no decimal fits.
    """
    bound = float(bound)
    if not np.isfinite(bound) or abs(bound) >= 1e16:
        return bound
    tol = max(float(slack), 1e-13 * abs(bound))
    low = float(below) if below is not None else bound - tol
    high = float(above) if above is not None else bound + tol
    low_open = below is not None and not closed
    high_open = above is not None and closed

    def fits(value):
        return (value > low if low_open else value >= low) and (value < high if high_open else value <= high)

    if not low <= high:
        return bound
    for decimals in range(int(least_decimals), 330):
        scale = 10.0 ** decimals
        if not np.isfinite(scale * max(abs(low), abs(high))):
            break
        first, last = int(np.floor(low * scale)), int(np.ceil(high * scale))
        nearest = int(np.clip(np.round(bound * scale), first, last))
        candidates = {first, first + 1, last - 1, last, nearest - 1, nearest, nearest + 1}
        fitting = [value for value in (_decimal(units, decimals) for units in candidates) if fits(value)]
        if fitting:
            return min(fitting, key=lambda value: (abs(value - bound), value))
    if fits(bound):
        return bound
    held = above if not closed else below
    return bound if held is None else float(held)


def sides_of_cut(ordered, bound, closed):
    """(below, above) of ``held_bound``: the positions in ascending ``ordered`` beside a cut at ``bound``.

    Positions, None where no row lies on that side.
    """
    position = int(np.searchsorted(ordered, bound, side="right" if closed else "left"))
    return (position - 1 if position > 0 else None), (position if position < len(ordered) else None)
