"""Train/test splitting: random sampling, outer samples, or k-means clusters.

The dataset object, which builds the splitter, validates the settings before
it calls ``split``; the splitter refuses only what is known once it has
clustered (a cluster too small for its test ratio).  Otherwise what numpy and
scikit-learn raise reaches the caller unchanged.
"""

import math

from abc import ABCMeta, abstractmethod

import numpy as np
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from ..exceptions import KelvraError
from ..threads import limited_threads

# Components whose explained variance is this small against the largest carry
# no direction of their own (constant or collinear columns, fewer rows than
# columns); dividing by their variance would give inf or NaN distances.
_VARIANCE_FLOOR = 1e-12


class BaseDataSpliter(metaclass=ABCMeta):
    @abstractmethod
    def __init__(self):
        pass

    @abstractmethod
    def split(self, X, y=None, groups=None):
        pass


class TrainTestSpliter(BaseDataSpliter):
    """Divide rows into a training part and a test part.

    ``split_method`` is "random" (scikit-learn's ``train_test_split``),
    "outer-sample" (the rows nearest the centre in principal-component space
    form the test part) or "kmeans" (one test ratio per k-means cluster, given
    as a list in ``test_size``).
    """

    def __init__(self, test_size=0.2, split_method="random", shuffle=True, stratify=None,
                 random_state=None):
        self.test_size = test_size
        self.random_state = random_state
        self.shuffle = shuffle
        self.stratify = stratify
        self.split_method = split_method

    def split(self, X, y=None, idx=None, groups=None):
        """Return (train_x, test_x[, train_y, test_y][, train_idx, test_idx]).

        An unknown ``split_method`` returns None.
        """
        if self.split_method == "random":
            return _random_split(self, X, y, idx)
        if self.split_method == "outer-sample":
            return _outer_sample_split(self, X, y, idx)
        if self.split_method == "kmeans":
            return _kmeans_split(self, X, y, idx)
        return None


def _in_play(X, y, idx):
    return [a for a in (X, y, idx) if a is not None]


def _random_split(spliter, X, y, idx):
    return train_test_split(*_in_play(X, y, idx), test_size=spliter.test_size,
                            shuffle=spliter.shuffle, stratify=spliter.stratify,
                            random_state=spliter.random_state)


def _outer_sample_split(spliter, X, y, idx):
    X = StandardScaler().fit_transform(X)
    pca = PCA(random_state=0)
    with limited_threads(X.shape[0]):
        pca.fit(X)
        pca_X = pca.transform(X)
    variance = pca.explained_variance_
    # Only components with a clearly positive variance measure a distance.
    keep = variance > _VARIANCE_FLOOR * (variance.max() if variance.size else 0.0)
    worstness = np.sum(pca_X[:, keep] ** 2 / variance[keep], axis=1)
    # Equal distances (duplicated rows) are ranked by position: numpy's default sort orders them by the
    # CPU's sorting kernel, which would put other rows in the test part on another machine.
    worst_rank = np.argsort(worstness.ravel(), kind="stable")
    k = _rows_at_share(X.shape[0], spliter.test_size)
    test_rows, train_rows = worst_rank[:k], worst_rank[k:]

    result = [X[train_rows], X[test_rows]]
    if y is not None:
        y = np.asarray(y)
        result += [y[train_rows], y[test_rows]]
    if idx is not None:
        idx = np.asarray(idx)
        result += [idx[train_rows], idx[test_rows]]
    return tuple(result)


def _rows_at_share(n_rows, share):
    """The whole rows of a share of ``n_rows``, rounded down, as the share reads in decimals.

    A share such as 0.29 is held a little below itself in binary, and 100 times it falls below 29: within a few
    units of the last place, the product is taken as the whole number it misses.
    """
    return math.floor(n_rows * share * (1 + 4 * np.finfo(float).eps))


def _empty_like_rows(a):
    # Zero rows with the trailing shape of the array: (0, p) for a matrix,
    # (0,) for a vector, so a 1-D target works as well as a column.
    return np.array([], dtype=int).reshape((0,) + np.shape(a)[1:])


def _scaled_kmeans_labels(X_scaled, n_clusters, random_state):
    model = KMeans(n_clusters=n_clusters, n_init=10, random_state=random_state)
    with limited_threads(X_scaled.shape[0]):
        model.fit(X_scaled)
    return model.labels_


def kmeans_cluster_labels(X, n_clusters, random_state=None):
    """The cluster of each row as the "kmeans" split forms it for this count and seed.

    Dashboards number their per-cluster test ratios with it, so that ratio i
    applies to the very rows the split puts in cluster i.
    """
    return _scaled_kmeans_labels(_standardized(X), n_clusters, random_state)


# Columns whose largest magnitude lies outside these bounds are standardized in
# a power-of-two unit of their own: their squares, summed over the rows, would
# overflow (a column of weights near 1e306) or vanish (one near 1e-300).
_LARGEST_PLAIN = 2.0 ** 400
_SMALLEST_PLAIN = 2.0 ** -400


def _standardized(X):
    """The columns of ``X`` standardized as scikit-learn's scaler does, whatever their unit.

    A column near the float limits is first divided by an exact power of two
    that brings its largest magnitude into [0.5, 1): standardizing is free of
    the unit in exact arithmetic, and such a division changes no digit, so the
    column reads as it would in an ordinary unit instead of turning to NaN (its
    variance overflowing) or to a constant (its variance vanishing).  Columns in
    ordinary units are handed to the scaler as they are.
    """
    values = np.asarray(X, dtype=float)
    if values.ndim == 2 and values.size:
        top = np.max(np.abs(values), axis=0)
        far = np.isfinite(top) & (top > 0) & ((top > _LARGEST_PLAIN) | (top < _SMALLEST_PLAIN))
        if far.any():
            values = values.copy()
            for j in np.flatnonzero(far):
                values[:, j] = np.ldexp(values[:, j], -np.frexp(top[j])[1])
            return StandardScaler().fit_transform(values)
    return StandardScaler().fit_transform(X)


def _check_cluster_sizes(samples, ratios):
    """Refuse a cluster whose rows cannot make both a training and a test part at its ratio.

    A ratio strictly between 0 and 1 puts ceil(ratio * n) of a cluster's n
    rows in the test part and the rest in training, as scikit-learn's
    ``train_test_split`` counts them; each part needs a row.
    """
    for k, (n_rows, ratio) in enumerate(zip(samples, ratios)):
        if ratio in (0, 1):
            continue
        n_test = math.ceil(ratio * n_rows)
        if n_rows == 0 or n_rows - n_test == 0:
            rows = "no row" if n_rows == 0 else f"{n_rows:,} row{'' if n_rows == 1 else 's'}"
            raise KelvraError(
                f"Cluster {k} of the {len(ratios)} k-means clusters holds {rows}: too few to split at its test "
                f"ratio {ratio:g}. Use fewer clusters, give that cluster a ratio of 0 or 1, or choose another "
                "split_method.")


def _kmeans_split(spliter, X, y, idx):
    X = _standardized(X)
    ratios = spliter.test_size
    n_clusters = len(ratios)
    # One labelling for both the sizes and the membership, counted over every
    # label, so an empty cluster keeps its place beside its ratio.
    labels = _scaled_kmeans_labels(X, n_clusters, spliter.random_state)
    samples = np.bincount(labels, minlength=n_clusters)
    spliter.new_test_ratio = float(np.sum(samples * np.array(ratios)) / X.shape[0])

    _check_cluster_sizes(samples, ratios)

    arrays = [X] + [np.asarray(a) for a in (y, idx) if a is not None]
    stratify = spliter.stratify
    train_parts = [[] for _ in arrays]
    test_parts = [[] for _ in arrays]
    for k, ratio in enumerate(ratios):
        mask = labels == k
        rows = [a[mask] for a in arrays]
        if ratio == 0:
            split = []
            for r in rows:
                split += [r, _empty_like_rows(r)]
        elif ratio == 1:
            split = []
            for r in rows:
                split += [_empty_like_rows(r), r]
        else:
            cluster_stratify = stratify
            if stratify is not None and np.ndim(stratify) > 0:
                cluster_stratify = np.asarray(stratify)[mask]
            split = train_test_split(*rows, test_size=ratio, shuffle=spliter.shuffle,
                                     stratify=cluster_stratify,
                                     random_state=spliter.random_state)
        for j in range(len(arrays)):
            train_parts[j].append(split[2 * j])
            test_parts[j].append(split[2 * j + 1])

    result = []
    for j in range(len(arrays)):
        result += [np.concatenate(train_parts[j], 0), np.concatenate(test_parts[j], 0)]
    return tuple(result)


__all__ = ["BaseDataSpliter", "TrainTestSpliter", "kmeans_cluster_labels"]
