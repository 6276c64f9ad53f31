"""Numbers written on figures and controls with the precision the data carry.

A bound on a slider or a score in a legend reads best with as many decimals as
the values need and no more, and values shown side by side share one format.
"""

import decimal

import numpy as np

# Decimals written at most, whatever the data hold.
MOST_DECIMALS = 6


def data_decimals(values, most=MOST_DECIMALS):
    """The fewest decimals (up to ``most``) that write every finite value exactly."""
    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    # Float noise is a thousandth of the last decimal, and of the values' own size when they are all
    # below 1: a column in millionths would otherwise round to 0 "exactly".
    scale = min(1.0, float(np.max(np.abs(values)))) if values.size else 1.0
    for decimals in range(most):
        if np.allclose(np.round(values, decimals), values, rtol=0, atol=scale * 10.0 ** -(decimals + 3)):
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


def column_format(values, most=MOST_DECIMALS):
    """One format for a column of numbers: each value written with the fewest decimals that write every
    value of the column as it reads at ``most`` decimals, so that the column reads in one format ("-0"
    written as "0")."""
    values = np.asarray(values, dtype=float)
    shown = np.round(values[np.isfinite(values)], most)
    # Equal to the digits at ``most`` decimals, up to the doubles' own rounding of them.
    slack = 10.0 ** -(most + 2) + 4 * np.spacing(np.abs(shown))
    decimals = next((d for d in range(most) if np.all(np.abs(np.round(shown, d) - shown) <= slack)), most)
    return lambda value: fixed(value, decimals)


def column_texts(frame, most=MOST_DECIMALS):
    """A copy of ``frame`` whose columns of floats are texts, each column written in one format
    (``column_format``); the other columns as they are."""
    import pandas as pd

    written = frame.copy()
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        if pd.api.types.is_float_dtype(column.dtype):
            written.isetitem(position, column.map(column_format(column.to_numpy(dtype=float), most)).astype(object))
    return written


def _decimal(units, decimals):
    """The double nearest ``units`` / 10**``decimals``, read from its decimal text."""
    return float(f"{units}e{-decimals}")


# Exact decimal arithmetic on doubles: a double's expansion has at most 767 significant digits, and
# its units at up to BOUND_DECIMALS decimals at most about 1100 digits.
_EXACT = decimal.Context(prec=1200, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN)
# Decimals tried at most: the shortest text of any double, subnormals included, has fewer.
BOUND_DECIMALS = 345


def _units(value, decimals, rounding):
    """``value`` * 10**``decimals`` rounded to a whole number, exactly (no double scaling, which
    overflows past 1e308 and rounds at 1e16 and more)."""
    scaled = _EXACT.scaleb(decimal.Decimal(value), decimals)
    return int(scaled.to_integral_value(rounding=rounding, context=_EXACT))


def _window(bound, below, above, closed, slack):
    """(low, high, fits): the span a printed ``bound`` may take between its sides, and its membership test.

    A side without rows (None) lets the bound go ``slack`` (at least its own
    rounding) past itself; a side with rows is open where the bound must part
    that row from it.
    """
    tol = max(float(slack), 1e-13 * abs(bound))
    low = float(below) if below is not None else bound - tol
    high = float(above) if above is not None else bound + tol
    low_open = below is not None and not closed
    high_open = above is not None and closed

    def fits(value):
        return (value > low if low_open else value >= low) and (value < high if high_open else value <= high)

    return low, high, fits


def held_bound(bound, below=None, above=None, closed=False, slack=0.0, least_decimals=None):
    """The shortest decimal that parts the rows where ``bound`` does.

    ``below``/``above``: the nearest row values on either side of the cut. A
    lower bound or an open upper bound ("[b", "b)") cuts below ``above``, the
    smallest value it puts over the cut, and above ``below``: the bound ``t``
    is taken with ``below < t <= above``. A closed upper bound ("b]") holds
    ``below``, the largest value it holds, and not ``above``: ``below <= t <
    above``. A side without rows (None) lets ``t`` go at most ``slack`` (at
    least the rounding of ``bound``) past ``bound``. Among the decimals with
    the fewest significant digits that fit (whole tens, hundreds, ... too:
    2e14 between rows far apart, unless it writes longer than the shortest
    whole number), the nearest to ``bound``; ``least_decimals``: the fewest
    decimals written (None: no fewest).
    ``bound`` itself, or the side value it must hold, where no decimal fits.
    """
    bound = float(bound)
    if not np.isfinite(bound):
        return bound
    low, high, fits = _window(bound, below, above, closed, slack)

    if not low <= high:
        return bound
    if not (np.isfinite(low) and np.isfinite(high)):  # a rounding reach past the largest double
        return bound if fits(bound) else _fallback(bound, below, above, closed)
    def first_fit(least):
        for decimals in range(least, BOUND_DECIMALS):
            first = _units(low, decimals, decimal.ROUND_FLOOR)
            last = _units(high, decimals, decimal.ROUND_CEILING)
            nearest = min(max(_units(bound, decimals, decimal.ROUND_HALF_EVEN), first), last)
            candidates = {first, first + 1, last - 1, last, nearest - 1, nearest, nearest + 1}
            fitting = [value for value in (_decimal(units, decimals) for units in candidates) if fits(value)]
            if fitting:
                return min(fitting, key=lambda value: (abs(value - bound), value))
        return None

    if least_decimals is not None:
        shown = first_fit(int(least_decimals))
    else:
        # From the place of the largest digit of either side: one significant digit at the fewest. Whole
        # tens are taken where they write no longer than the whole number (1e15 writes 1000000000000000.0).
        largest = max(abs(low), abs(high))
        coarsest = -int(np.floor(np.log10(largest))) if largest > 0 else 0
        shown = first_fit(coarsest)
        if coarsest < 0:
            whole = first_fit(0)
            if shown is None or (whole is not None and len(repr(whole)) < len(repr(shown))):
                shown = whole
    if shown is not None:
        return shown
    if fits(bound):
        return bound
    return _fallback(bound, below, above, closed)


def nearest_held_bound(bound, below=None, above=None, closed=False, slack=0.0, least_decimals=4):
    """``bound`` rounded to the nearest at the fewest decimals (``least_decimals`` at least) that part
    the rows where ``bound`` does; the sides as ``held_bound`` takes them.

    Rounded to the nearest, a printed cut is never moved toward a row to hold
    it (0.263158 is not written 0.2631): where the nearest rounding would put
    a row on the other side, more decimals are written instead, unless the
    row value the bound must hold (the smallest row above a lower or open
    upper bound, the largest row under a closed one) writes shorter: a cut a
    rounding error past the row 32 with the next row at 37, as a model's
    single-precision split gives it, is written 37.0, not 32.0000004. A
    ``bound`` that itself lies beyond a side (a cut tidied in the data's
    units) gives the side value it must hold.
    """
    bound = float(bound)
    if not np.isfinite(bound):
        return bound
    low, high, fits = _window(bound, below, above, closed, slack)

    if not (low <= high and np.isfinite(low) and np.isfinite(high)):
        return bound if fits(bound) else _fallback(bound, below, above, closed)
    held = None if (below if closed else above) is None else _fallback(bound, below, above, closed)

    def shorter(value):
        """``value``, or the held row value where that fits and writes shorter."""
        if held is not None and fits(held) and len(repr(held)) < len(repr(value)):
            return held
        return value

    least = int(least_decimals)
    for decimals in range(least, BOUND_DECIMALS):
        value = _decimal(_units(bound, decimals, decimal.ROUND_HALF_EVEN), decimals)
        if fits(value):
            return value if decimals == least else shorter(value)
        if value == bound:
            break
    return shorter(bound) if fits(bound) else _fallback(bound, below, above, closed)


def _fallback(bound, below, above, closed):
    """The side value a bound that no decimal writes must hold (``bound`` where there is none)."""
    held = above if not closed else below
    return bound if held is None else float(held)


def sides_of_cut(ordered, bound, closed):
    """(below, above) of ``held_bound``: the positions in ascending ``ordered`` beside a cut at ``bound``.

    Positions, None where no row lies on that side.
    """
    position = int(np.searchsorted(ordered, bound, side="right" if closed else "left"))
    return (position - 1 if position > 0 else None), (position if position < len(ordered) else None)


def held_integer_bound(bound, below=None, above=None, closed=False):
    """The whole number with the fewest significant digits that parts integer rows where ``bound`` does.

    ``below``/``above``: the nearest integer row values on either side of the
    cut, exact (Python or numpy integers; a float64 holds no integer past
    2**53 exactly, so these are read from the user's column); the sides as
    ``held_bound`` takes them. A side without rows gives the other side's
    value itself; ``bound`` (a float) only picks the nearest among equally
    short integers.
    """
    low = None if below is None else int(below) + (0 if closed else 1)
    high = None if above is None else int(above) - (1 if closed else 0)
    if low is None and high is None:
        return int(bound) if np.isfinite(bound) else bound
    if low is None:
        return high
    if high is None:
        return low
    if high < low:  # no integer parts them: the row the bound must hold
        return int(above) if not closed else int(below)
    target = int(bound) if np.isfinite(bound) else low
    for power in range(len(str(max(abs(low), abs(high)))), -1, -1):
        step = 10 ** power
        first, last = -((-low) // step) * step, (high // step) * step
        if first <= last:
            quotient, remainder = divmod(target, step)
            nearest = quotient * step + (step if 2 * remainder >= step else 0)
            return int(min(max(nearest, first), last))
    return low
