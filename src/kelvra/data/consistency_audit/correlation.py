"""Association measures between two columns, for pandas ``corr(method=callable)``.

pandas hands each measure two equal-length float arrays with the rows where
either side is missing already removed, and stores the number it returns.
Categories arrive as integer codes stored as floats.
"""

import numpy as np


def _dense_codes(values):
    """Codes 0..k-1 of the values (gaps allowed), and k.

    Category codes from ``factorize`` are already small non-negative integers:
    they are used as they are, without sorting; other values are ranked.
    """
    values = np.asarray(values).ravel()
    if values.size and values.dtype.kind in "fiu":
        low, high = values.min(), values.max()
        if low >= 0 and high < 4 * values.size + 16 and np.array_equal(values, np.floor(values)):
            return values.astype(np.int64), int(high) + 1
    uniques, codes = np.unique(values, return_inverse=True)
    return codes.ravel(), uniques.size


def _entropy(counts):
    share = counts[counts > 0] / counts.sum()
    return float(-(share * np.log(share)).sum())


def symmetric_theil_u_correlation(a, b):
    """Symmetric uncertainty 2·I(a;b) / (H(a) + H(b)) of two categorical code arrays.

    Natural-log entropies of the code frequencies; NaN for empty input or when
    both columns are constant (no entropy to share).
    """
    a = np.asarray(a)
    b = np.asarray(b)
    if a.size == 0 or a.size != b.size:
        return np.nan
    codes_a, ka = _dense_codes(a)
    codes_b, kb = _dense_codes(b)
    # One bincount gives the whole contingency table.
    joint = np.bincount(codes_a * kb + codes_b, minlength=ka * kb).astype(float)
    h_a = _entropy(joint.reshape(ka, kb).sum(axis=1))
    h_b = _entropy(joint.reshape(ka, kb).sum(axis=0))
    if h_a + h_b == 0:
        return np.nan
    mutual = h_a + h_b - _entropy(joint)
    return float(2.0 * mutual / (h_a + h_b))


def correlation_ratio(codes, y):
    """Correlation ratio sqrt(SS_between / SS_total) of a numeric ``y`` over categories.

    0.0 when ``y`` does not vary, NaN for empty input.
    """
    codes = np.asarray(codes)
    y = np.asarray(y, dtype=float)
    if y.size == 0 or codes.size != y.size:
        return np.nan
    groups, k = _dense_codes(codes)
    counts = np.bincount(groups, minlength=k).astype(float)
    sums = np.bincount(groups, weights=y, minlength=k)
    present = counts > 0
    means = sums[present] / counts[present]
    mean = y.mean()
    total = float(((y - mean) ** 2).sum())
    if total == 0:
        return 0.0
    between = float((counts[present] * (means - mean) ** 2).sum())
    return float(np.sqrt(min(between / total, 1.0)))


__all__ = ["symmetric_theil_u_correlation", "correlation_ratio"]
