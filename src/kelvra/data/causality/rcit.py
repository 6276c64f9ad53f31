"""Randomized (conditional) independence tests over random Fourier features.

`rit_test` tests whether two variables are independent and `rcit_test` whether
they are independent given a set of conditioning variables. Both replace the
Gaussian kernel matrices of the kernel tests by a few random Fourier features,
so their cost is linear in the number of samples: the statistic is n times the
squared norm of a (partial) cross-covariance of the features, and its null
distribution, a weighted sum of chi-squared variables, is approximated by
moment matching (Lindsay-Pilla-Basak with four moments, falling back to
Hall-Buckley-Eagleson).

Both return the pair (p_value, statistic). They validate nothing and keep no
state: every random draw comes from a generator seeded in the call.
"""

import numpy as np
from momentchi2 import hbe, lpb4
from scipy.spatial import distance_matrix


def random_fourier_features(x, num_f=25, sigma=1, seed=None):
    """Random Fourier features of a Gaussian kernel of bandwidth ``sigma``.

    ``x`` is a 2-D sample (n_samples x n_features); the result is the
    n_samples x num_f matrix sqrt(2) cos(x w' + b), with w normal of scale
    1/sigma and b uniform on [0, 2 pi), drawn in that order from
    ``numpy.random.default_rng(seed)``. The mean over the features of the
    product of two rows' features approximates exp(-|x - x'|^2 / (2 sigma^2)).
    A ``sigma`` of 0 is read as 1.
    """
    if sigma == 0:
        sigma = 1
    x = np.array(x, dtype=float)
    _, n_features = x.shape
    generator = np.random.default_rng(seed)
    w = generator.normal(0, 1, size=(num_f, n_features)) * (1 / sigma)
    b = generator.uniform(size=num_f) * (2 * np.pi)
    return np.sqrt(2) * np.cos(x @ w.T + b)


def _leading_rows(r, n_subsamples):
    """How many leading rows enter a bandwidth (never negative)."""
    return max(r if r < n_subsamples else n_subsamples, 0)


def _median_bandwidth(data, r1):
    """Median Euclidean distance over the distinct pairs of the first r1 rows.

    With fewer than two rows there is no pair and the median is undefined; a
    bandwidth of 1 is used then (as for a zero median), rather than letting NaN
    features turn every p-value into 0, i.e. "dependent".
    """
    head = data[:r1]
    distances = distance_matrix(head, head)[np.tril_indices(r1, -1)]
    if distances.size == 0:
        return 1.0
    bandwidth = np.median(distances)
    return bandwidth if np.isfinite(bandwidth) else 1.0


def _standardise(columns):
    """Centre each column and divide it by its sample standard deviation.

    A constant column becomes zeros instead of 0/0: it carries no information,
    and NaN would poison every covariance that follows.
    """
    scale = columns.std(axis=0, ddof=1)
    scale = np.where(scale > 0, scale, 1.0)
    return (columns - columns.mean(axis=0)) / scale


def _cross_cov(a, b):
    """Sample cross-covariance block of the columns of a (rows) with those of b."""
    return np.cov(np.hstack([a, b]), rowvar=False)[: a.shape[1], a.shape[1]:]


def _null_p_value(res_x, res_y, statistics, leverage=None):
    """p-value of the statistic under the weighted chi-squared null.

    The weights are the positive eigenvalues of the second-moment matrix of the
    products of every residual x feature with every residual y feature. A
    regression on a conditioning set shrinks each row's residual by its
    leverage h (a row the regression fits closely keeps little of its spread),
    so that the residuals understate the products' null spread, by n / (n - df)
    on average: with ``leverage`` each row's products are read at 1 / (1 - h)
    times their square, which restores it (as a leverage-corrected variance
    does), so that the test holds its level however many rows the set spends.
    """
    r = res_x.shape[0]
    nx, ny = res_x.shape[1], res_y.shape[1]
    d1, d2 = np.meshgrid(np.arange(nx), np.arange(ny))
    res = res_x[:, d1.ravel()] * res_y[:, d2.ravel()]
    if leverage is not None:
        res = res / np.sqrt(np.clip(1.0 - leverage, _LEAST_SPREAD_LEFT, None))[:, None]
    # The eigenvalues of res'res / r are the squared singular values of res / sqrt(r):
    # taken from res itself they keep their relative accuracy down to the smallest
    # (through the product they would carry the rounding of the largest, and the
    # nearly null ones of collinear products would come out of either sign).
    eigen_values = np.linalg.svd(res / np.sqrt(r), compute_uv=False) ** 2
    eigen_values = eigen_values[eigen_values > 0]
    try:
        p_value = 1 - lpb4(eigen_values, statistics)
    except Exception:
        p_value = 1 - hbe(eigen_values, statistics)
    # An undefined or non-positive p-value reads as 0; there is no upper clamp.
    return p_value if p_value > 0 else 0


class TooFewRows(ValueError):
    """The rows cannot support a conditional test: the regression on the z features spends nearly all of them."""

    def __init__(self, n_rows, dof):
        super().__init__(f"{n_rows} rows, {dof:.0f} spent by the conditioning set")
        self.n_rows, self.dof = n_rows, dof


# A conditional test needs this many degrees of freedom left after the
# regression on the conditioning set's features: below it the null's spread
# rests on too few residual dimensions to be read.
MIN_RESIDUAL_DOF = 20

# The least share of a row's spread a regression is taken to leave (a row it
# fits exactly has a residual of 0 whatever the weight).
_LEAST_SPREAD_LEFT = 1e-6

# Ridge added to the covariance of the z features before the regression on them.
_RIDGE = 1e-10
# numpy's default cut-off of pinv, relative to the largest singular value.
_PINV_CUTOFF = 1e-15


def _partial_on_z_features(f_x, f_y, f_z):
    """Residual x and y features after their ridge regression on the z features, the
    partial cross-covariance and each row's leverage (the diagonal of the hat matrix,
    whose trace is the regression's degrees of freedom).

    The fit F (F'F + lam I)^-1 F' f (lam = ridge times n - 1, as the covariance
    of the standardised features is F'F / (n - 1)) is taken on the singular
    directions of F itself: a direction of singular value s takes the share
    s^2 / (s^2 + lam) of the features (none below the pseudo-inverse's
    cut-off). Through the covariance the small eigenvalues of a collinear set
    (trending series, near copies) carry the rounding of its largest one, which
    the tiny ridge amplifies some 1e11 times: p-values then moved in their
    fifth digit with the BLAS kernel and its thread count, and a search took
    another path. The singular values of F are accurate to the rounding of F,
    and the share moves smoothly with them. With more features than rows the
    n directions of the rows are all there are, and no num_f x num_f matrix
    is formed.
    """
    n = f_z.shape[0]
    ridge = _RIDGE * (n - 1)
    u, singular, _ = np.linalg.svd(f_z, full_matrices=False)
    eigen = singular ** 2
    fitted = np.where(eigen + ridge > _PINV_CUTOFF * (eigen.max() + ridge), eigen / (eigen + ridge), 0.0)
    centred_x = f_x - f_x.mean(axis=0)
    centred_y = f_y - f_y.mean(axis=0)
    res_x = centred_x - u @ (fitted[:, None] * (u.T @ centred_x))
    res_y = centred_y - u @ (fitted[:, None] * (u.T @ centred_y))
    # x's features against y's residual: Cxy - Cxz Czz^-1 Czy.
    cxy_z = centred_x.T @ res_y / (n - 1)
    return res_x, res_y, cxy_z, (u ** 2) @ fitted


def rit_test(x, y, num_f2=5, n_subsamples=100, seed=0):
    """Randomized independence test of x and y: returns (p_value, statistic).

    ``x`` and ``y`` are each flattened into one variable (a table of several
    columns becomes one long column, read row by row). ``num_f2`` random
    features are drawn for each; the bandwidths come from the first
    ``n_subsamples`` values. A constant ``x`` or ``y`` gives (1, 0).
    """
    x = np.array(x, dtype=float).reshape(-1, 1)
    y = np.array(y, dtype=float).reshape(-1, 1)
    r = x.shape[0]
    r1 = _leading_rows(r, n_subsamples)
    if x.std() == 0 or y.std() == 0:
        return 1, 0

    x = (x - x.mean()) / x.std(ddof=1)
    y = (y - y.mean()) / y.std(ddof=1)
    four_x = random_fourier_features(x, num_f=num_f2, sigma=_median_bandwidth(x, r1), seed=seed)
    four_y = random_fourier_features(y, num_f=num_f2, sigma=_median_bandwidth(y, r1), seed=seed)
    f_x = _standardise(four_x)
    f_y = _standardise(four_y)

    cxy = _cross_cov(f_x, f_y)
    statistics = r * np.sum(cxy ** 2)
    res_x = f_x - f_x.mean(axis=0)
    res_y = f_y - f_y.mean(axis=0)
    return _null_p_value(res_x, res_y, statistics), statistics


def rcit_test_bytes(n_rows, num_f):
    """Memory of one conditional test with ``num_f`` random features of z on ``n_rows`` rows, a low estimate.

    The features, their standardised copy, the singular value decomposition's
    working copy and its singular vectors are rows x num_f each (min(rows,
    num_f) columns for the vectors); the decomposition adds a few squares of
    the smaller side (measured: 433 MB at 10,000 rows and 1,000 features,
    937 MB at 2,000 rows and 10,000 features).
    """
    n_rows, num_f = int(n_rows), int(num_f)
    return 8 * (4 * n_rows * num_f + 4 * min(n_rows, num_f) ** 2)


def rcit_test(x, y, z=None, num_f=100, num_f2=5, n_subsamples=100, seed=0):
    """Randomized conditional independence test of x and y given z.

    Returns (p_value, statistic). ``x`` and ``y`` are flattened into one
    variable each; ``z`` is a 2-D array with one row per value. Constant
    columns of ``z`` are dropped; without ``z``, or when no column is left,
    the unconditional `rit_test` answers: with ``num_f2`` and ``seed`` but its
    own 100 bandwidth rows whatever ``n_subsamples`` is, and with all its own
    defaults but ``seed`` in the second case. A constant ``x`` or ``y`` gives (1, 0). ``num_f`` random features
    are drawn for z and ``num_f2`` for x and for y joined with z.
    """
    x = np.array(x, dtype=float).reshape(-1, 1)
    y = np.array(y, dtype=float).reshape(-1, 1)
    r = x.shape[0]
    r1 = _leading_rows(r, n_subsamples)
    if z is None:
        return rit_test(x, y, num_f2=num_f2, seed=seed)

    z = np.array(z, dtype=float)
    z = z[:, z.std(axis=0) > 0]
    if z.shape[1] == 0:
        return rit_test(x, y, seed=seed)
    if x.std() == 0 or y.std() == 0:
        return 1, 0

    x = (x - x.mean()) / x.std(ddof=1)
    y = (y - y.mean()) / y.std(ddof=1)
    z = (z - z.mean(axis=0)) / z.std(axis=0, ddof=1)
    y = np.hstack([y, z])

    four_z = random_fourier_features(z, num_f=num_f, sigma=_median_bandwidth(z, r1), seed=seed)
    four_x = random_fourier_features(x, num_f=num_f2, sigma=_median_bandwidth(x, r1), seed=seed)
    four_y = random_fourier_features(y, num_f=num_f2, sigma=_median_bandwidth(y, r1), seed=seed)
    f_x = _standardise(four_x)
    f_y = _standardise(four_y)
    f_z = _standardise(four_z)

    res_x, res_y, cxy_z, leverage = _partial_on_z_features(f_x, f_y, f_z)
    # The regression's degrees of freedom: the trace of its hat matrix.
    dof = float(np.sum(leverage))
    if r - 1 - dof < MIN_RESIDUAL_DOF:
        raise TooFewRows(r, dof)
    statistics = r * np.sum(cxy_z ** 2)
    return _null_p_value(res_x, res_y, statistics, leverage=leverage), statistics


__all__ = ["random_fourier_features", "rit_test", "rcit_test", "rcit_test_bytes"]
