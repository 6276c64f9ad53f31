"""Whole-row counts of a sample: each stratum's share, the chance per row a draw needs, the rows kept.

Spark draws each row with a probability, so a draw holds a random number of
rows.  A sample of an exact size is drawn a little larger than asked and cut
down to size here, at random, with a numpy generator seeded by the caller.
"""

import numpy as np

# A draw aims this many standard deviations (and a few rows) above the rows it
# needs, so that it falls short about once in a billion draws; a short draw is
# drawn again at a higher chance.
_MARGIN_SD = 6.0
_MARGIN_ROWS = 20.0


def apportion(total, weights):
    """``total`` whole rows shared out in proportion to ``weights``: the largest-remainder rule.

    Each entry gets the whole part of its quota; the rows left over go one
    each to the largest remainders, the first of equal remainders first.  An
    entry of weight 0 gets no row.  The quotas are counted exactly (a float
    weight is a fraction of whole numbers): in floats, equal remainders (a
    third each, say) differ in their last bits and the row would go by them.
    """
    weights = np.asarray(weights, dtype=float)
    # Every weight as a whole number over one power of two, the largest denominator among them.
    ratios = [float(w).as_integer_ratio() for w in weights]
    denominator = max(den for _, den in ratios)
    whole = [num * (denominator // den) for num, den in ratios]
    whole_sum = sum(whole)
    parts = [divmod(total * w, whole_sum) for w in whole]
    counts = np.array([q for q, _ in parts], dtype=np.int64)
    left = int(total - counts.sum())
    # Equal remainders keep their order (a stable sort); an entry of weight 0 comes last.
    order = sorted(range(len(parts)), key=lambda i: -parts[i][1] if whole[i] > 0 else 1)
    counts[order[:left]] += 1
    return counts


def draw_fractions(wanted, rows):
    """The chance per row at which a draw from ``rows`` rows holds ``wanted`` of them all but always.

    1.0 where the rows are no more than wanted (every row is needed), 0.0
    where none is wanted.
    """
    wanted = np.asarray(wanted, dtype=float)
    rows = np.asarray(rows, dtype=float)
    aimed = wanted + _MARGIN_SD * np.sqrt(wanted) + _MARGIN_ROWS
    with np.errstate(divide="ignore", invalid="ignore"):
        fractions = np.minimum(aimed / rows, 1.0)
    return np.where(wanted <= 0, 0.0, np.where(rows <= wanted, 1.0, fractions))


def raised_fractions(fractions, wanted, drawn):
    """Higher chances for the strata whose draw fell short: at least twice the old one, at most 1.0.

    The rows a stratum holds are estimated again from what its short draw
    held (``drawn`` at ``fractions``).
    """
    fractions = np.asarray(fractions, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        estimated = np.where(fractions > 0, np.asarray(drawn, dtype=float) / fractions, 0.0)
    needed = np.where(estimated > 0, draw_fractions(wanted, estimated), 1.0)
    return np.minimum(np.maximum(2.0 * fractions, needed), 1.0)


def kept_rows(codes, quotas, seed):
    """Positions of the rows kept: in each stratum, ``quotas[code]`` of its rows at random, in table order.

    ``codes`` gives each drawn row's stratum (0, 1, ...); a row of code -1
    belongs to no stratum and is never kept.  A stratum with fewer rows than
    its quota keeps them all.
    """
    codes = np.asarray(codes, dtype=np.int64)
    quotas = np.asarray(quotas, dtype=np.int64)
    keys = np.random.default_rng(int(seed) % 2**64).random(len(codes))
    order = np.lexsort((keys, codes))
    ordered = codes[order]
    # A row's rank among its stratum's rows, in the order of the random keys.
    rank = np.arange(len(codes)) - np.searchsorted(ordered, ordered, side="left")
    kept = (ordered >= 0) & (rank < quotas[np.maximum(ordered, 0)])
    return np.sort(order[kept])


__all__ = ["apportion", "draw_fractions", "raised_fractions", "kept_rows"]
