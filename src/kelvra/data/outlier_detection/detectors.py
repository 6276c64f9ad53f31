"""Outlier detectors over scikit-learn and pyod, on one small shared base.

Every detector standardizes its inputs when asked (a scaler fitted on the
training rows; skipped by those whose scores no per-column scaling changes),
keeps the training rows' scores in ``score`` (larger means more outlying) and
labels rows with the quantile rule: -1.0 above the ``threshold`` quantile of
the scores being labelled, 1.0 elsewhere.
"""

import inspect
import os
from concurrent.futures import ThreadPoolExecutor
from numbers import Integral, Real

import numpy as np
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA, SparsePCA
from sklearn.ensemble import IsolationForest
from sklearn.mixture import GaussianMixture
from sklearn import get_config
from sklearn.preprocessing import StandardScaler

from ... import _numba_cache
from ...exceptions import KelvraError
from ...threads import limited_call, threads_for
from ._checks import (COUNT_FROM_1, COUNT_OR_SHARE, OPEN_SHARE, FINITE_NON_NEGATIVE, FINITE_POSITIVE, SEED, UNIT_CLOSED, Interval,
                      StrOptions, check_memory, check_settings, finite_values, float_table, quantile_labels,
                      rows_to_score)
from ._memory import FLOAT_BYTES, float_copy_bytes, within_memory

# Components with a variance this small against the largest carry no spread.
_VARIANCE_FLOOR = 1e-12


def _finite_matrix(X):
    array = float_table(X)
    if array.shape[0] < 2:
        raise KelvraError("The data should hold at least two rows.")
    return finite_values(array)


def _compiled_pyod(name, module, attribute):
    """pyod's ``module.attribute`` for the detector ``name``, its compiled helper refused in words.

    The numba helpers the detector runs are kept compiled on disk from then on
    (see :mod:`kelvra._numba_cache`).

    pyod's HBOS and ECOD are compiled by numba (its KNN loads numba too), whose
    llvmlite library is loaded on first use; where too little memory is free to map it (an
    address-space cap, mostly) loading fails with an ``OSError`` naming
    ``libllvmlite.so``, and a later try with an ``ImportError``.
    """
    import importlib

    try:
        found = getattr(importlib.import_module(module), attribute)
        for helper_module, helper in _NUMBA_HELPERS.get(attribute, ()):
            _numba_cache.keep_compiled(importlib.import_module(helper_module), helper)
        return found
    except (OSError, ImportError, MemoryError):
        raise KelvraError(f"{name} could not load its compiled helper (numba's llvmlite library, which pyod's "
                          f"{attribute} needs): this most often means too little memory is free to load it "
                          "(an address-space limit, for one). Free some memory and run it again, or choose "
                          "another detector.") from None


# pyod's numba functions each detector runs: compiled on their first call in every process (HBOS's takes
# seconds), so kept compiled on disk between processes.
_NUMBA_HELPERS = {
    "HBOS": (("pyod.models.hbos", "_calculate_outlier_scores"),),
    "ECOD": (("pyod.utils.stat_models", "ecdf_terminate_equals_inplace"),),
}


# Fewest rows per thread when the isolation forest scores rows side by side.
_IFOREST_BLOCK_ROWS = 8_192
_FLOAT = FLOAT_BYTES
# Rows k-means labels at a time, and the brute neighbour search measures at a time.
_KMEANS_CHUNK = _SEARCH_CHUNK = 256


class _StandardizedDetector:
    """Base of the detectors: scaling flag, stored training scores and the quantile rule."""

    # Scores that a positive per-column affine map leaves unchanged (rank-based
    # ones): the scaling would only cost a copy of the matrix.
    _scale_free = False
    # Detectors that read the matrix one whole column at a time get the scaled
    # copy column by column (contiguous columns are several times faster to read).
    _column_major = False
    # Setting name -> what it may be (standardization is a flag on every detector).
    _constraints = {}
    # The name a refusal gives the detector.
    _display_name = None

    def _working_bytes(self, n_rows, n_columns, fitting):
        """Bytes the detector allocates while it fits (``fitting``) or scores that many rows, beside the scaled copy."""
        return _FLOAT * n_rows * 4

    def _needed_bytes(self, X, n_rows=None):
        """Memory a fit on ``X`` (or a scoring of ``n_rows`` rows of that width) takes beyond ``X`` itself."""
        fitting = n_rows is None
        n_rows = X.shape[0] if fitting else n_rows
        scaled = _FLOAT * X.shape[0] * X.shape[1] if self._scales() else 0
        return float_copy_bytes(X) + scaled + self._working_bytes(n_rows, X.shape[1], fitting)

    def _within_memory(self, X, work, n_rows=None):
        """``work()`` after the memory check of a fit on ``X`` (or a scoring of ``n_rows`` rows of it)."""
        return within_memory(self._display_name or type(self).__name__, X, lambda: self._needed_bytes(X, n_rows), work)

    def __init__(self, standardization=True):
        self.standardization = standardization
        self.scaler_ = None
        self.score = None

    def _scales(self):
        return self.standardization and not self._scale_free

    def _scaled(self, X):
        """``X`` in the units of the fitted scaler."""
        if not self._column_major:
            return self.scaler_.transform(X)
        return self._scaled_into(X, np.empty(X.shape, order="F"))  # contiguous columns

    def _scaled_into(self, X, out):
        """``X`` in the units of the fitted scaler, written into ``out``: the scaler's own two steps, its values."""
        np.subtract(X, self.scaler_.mean_, out=out)
        out /= self.scaler_.scale_
        return out

    def _fit_scaler(self, X):
        """Fit the scaler on ``X``; returns ``X`` scaled."""
        # One fit over all rows: a fit block by block drifts from it by about
        # 1e-12, which moves whole-number values sitting on a histogram edge
        # into the next bin.
        self.scaler_ = StandardScaler().fit(X)
        if not self._column_major:
            return self.scaler_.transform(X)
        return self._scaled(X)

    def _prepare(self, X, scale):
        rows_to_score(self, X, scale)
        X = _finite_matrix(X)
        if self._scales() and scale:
            X = self._scaled(X)
        return X

    def get_params(self, deep=False):
        """The constructor's settings as they stand."""
        return {name: getattr(self, name) for name in inspect.signature(type(self).__init__).parameters
                if name != "self"}

    def _check_settings(self):
        check_settings(self, self._constraints, self.get_params())

    def fit(self, X, y=None):
        """Fit on ``X`` and keep the training scores in ``score``; returns the detector."""
        self._check_settings()
        return self._fitted_by_policy(X)

    def _fitted_by_policy(self, X):
        # The libraries' OpenMP and BLAS pools held to the package's threads for these rows (and the memory
        # check counting the threads they will run on): k-means adds its threads' partial sums in the order
        # the threads finish, so on a pool of several threads a small table's scores changed from one fit to
        # the next.
        return limited_call(lambda rows: self._within_memory(rows, lambda: self._fitted(rows)), X)

    def _fitted(self, X):
        X = _finite_matrix(X)
        self.n_features_in_ = X.shape[1]
        if self._scales():
            X = self._fit_scaler(X)
        self._fit(X)
        self.score = np.asarray(self._training_scores(X), dtype="float64")
        return self

    def _training_scores(self, X):
        return self._score(X)

    def decision_function(self, X, scale=True):
        """Outlier score of every row of ``X``; larger means more outlying."""
        if self.score is None:
            raise KelvraError("The detector is not fitted yet.")
        def scored(rows):
            return self._within_memory(rows, lambda: np.asarray(self._score(self._prepare(rows, scale)),
                                                                dtype="float64"), self._scored_rows(rows))

        return limited_call(scored, X)

    def _scored_rows(self, X):
        """How many rows scoring ``X`` works on (None for rows not yet read as a matrix)."""
        shape = getattr(X, "shape", None)
        return None if shape is None or len(shape) != 2 else shape[0]

    def predict(self, X=None, scale=True, threshold=0.9):
        """1.0 for normal rows, -1.0 for rows scored above the ``threshold`` quantile of these scores."""
        if X is None and self.score is None:
            raise KelvraError("The detector is not fitted yet.")
        scores = self.score if X is None else self.decision_function(X, scale=scale)
        return quantile_labels(scores, threshold)


class KvIsolationForest(_StandardizedDetector):
    """Isolation forest: rows isolated by few random splits score high."""

    _display_name = "Isolation Forest"

    _constraints = {"n_estimators": [COUNT_FROM_1], "max_samples": COUNT_OR_SHARE, "max_features": COUNT_OR_SHARE,
                    "bootstrap": ["boolean"], "random_state": SEED}

    def __init__(self, n_estimators=100, max_samples=256, max_features=1.0, bootstrap=False,
                 standardization=True, random_state=0):
        super().__init__(standardization)
        self.n_estimators = n_estimators
        self.max_samples = max_samples
        self.max_features = max_features
        self.bootstrap = bootstrap
        self.random_state = random_state

    def _fit_scaler(self, X):
        # The forest reads its rows in single precision and would cast the scaled copy
        # again in the fit and in every block it scores: cast once, the same values.
        return super()._fit_scaler(X).astype(np.float32)

    def _fit(self, X):
        # More samples per tree than rows only draws a library warning.
        if isinstance(self.max_features, Integral) and self.max_features > X.shape[1]:
            raise KelvraError(f"max_features should be at most the number of columns ({X.shape[1]}), "
                              "or a share of them from 0 to 1.")
        samples = min(self.max_samples, X.shape[0]) if isinstance(self.max_samples, Integral) \
            else max(int(self.max_samples * X.shape[0]), 1)
        # A tree of n samples has at most 2n - 1 nodes of about a hundred bytes each.
        check_memory(self, self.n_estimators * (512 + 100 * (2 * samples - 1)), f"n_estimators={self.n_estimators}")
        self.estimator_ = IsolationForest(
            n_estimators=self.n_estimators, max_samples=min(self.max_samples, X.shape[0]),
            max_features=self.max_features, bootstrap=self.bootstrap, random_state=self.random_state,
            n_jobs=threads_for(X.shape[0]))
        self.estimator_.fit(X)

    def _score(self, X):
        # The library walks every tree over the rows on one thread; blocks of
        # rows are scored side by side instead (the trees' walk releases the
        # GIL), each row by the same trees in the same order as in one call.
        threads = min(threads_for(X.shape[0]), max(1, X.shape[0] // _IFOREST_BLOCK_ROWS))
        if threads == 1:
            return -self.estimator_.score_samples(X)
        blocks = np.array_split(np.arange(X.shape[0]), threads)
        with ThreadPoolExecutor(max_workers=threads) as pool:
            parts = list(pool.map(lambda rows: self.estimator_.score_samples(X[rows[0]:rows[-1] + 1]), blocks))
        return -np.concatenate(parts)


class KvClusterLOF(_StandardizedDetector):
    """Cluster-based local outlier factor over k-means or a Gaussian mixture.

    "Large" clusters are the fewest largest ones that cover at least
    (1 - clustering_threshold) of the rows.  A row scores its distance to its
    own centre when its cluster is large, else to the nearest large centre;
    with ``use_weights`` the distance is multiplied by its cluster's size.
    """

    _display_name = "Cluster-Based LOF"
    _constraints = {"n_clusters": [COUNT_FROM_1], "clustering_method": [StrOptions({"kmeans", "gmm"})],
                    "clustering_threshold": [UNIT_CLOSED], "use_weights": ["boolean"], "random_state": SEED}

    def __init__(self, n_clusters=10, clustering_method="kmeans", clustering_threshold=0.1, use_weights=False,
                 standardization=True, random_state=0):
        super().__init__(standardization)
        self.n_clusters = n_clusters
        self.clustering_method = clustering_method
        self.clustering_threshold = clustering_threshold
        self.use_weights = use_weights
        self.random_state = random_state

    def _fit_scaler(self, X):
        scaled = super()._fit_scaler(X)
        self._rows_given = X  # to write the scaled rows again once the clustering has moved them
        return scaled

    def _fit(self, X):
        # The rows as given when X is the scaled copy of them (held no longer than the fit).
        given, self._rows_given = getattr(self, "_rows_given", None), None
        if self.n_clusters > X.shape[0]:
            raise KelvraError("n_clusters should not exceed the number of rows.")
        if self.clustering_method == "kmeans":
            # k-means centres a copy of its rows, unless they are its own to change: the scaled copy is,
            # and is centred in place (the same values as in a copy), then put back by adding the mean
            # again, which leaves some a rounding away: they are scaled again from the rows as given.
            own = given is not None
            self.clusterer_ = KMeans(n_clusters=self.n_clusters, n_init=10, random_state=self.random_state,
                                     copy_x=not own)
            try:
                labels = self.clusterer_.fit_predict(X)
            finally:
                if own:
                    self._scaled_into(given, X)
            self.centres_ = self.clusterer_.cluster_centers_
        else:
            self.clusterer_ = GaussianMixture(n_components=self.n_clusters, random_state=self.random_state)
            labels = self.clusterer_.fit(X).predict(X)
            self.centres_ = self.clusterer_.means_
        sizes = np.bincount(labels, minlength=self.n_clusters)
        order = np.argsort(-sizes, kind="stable")
        covered = np.cumsum(sizes[order])
        n_large = int(np.searchsorted(covered, (1 - self.clustering_threshold) * X.shape[0]) + 1)
        self.large_ = np.zeros(self.n_clusters, dtype=bool)
        self.large_[order[:min(n_large, self.n_clusters)]] = True
        self.sizes_ = sizes

    def _working_bytes(self, n_rows, n_columns, fitting):
        rows = _FLOAT * n_rows * n_columns
        # The labels and the scores, and a block of the row-to-centre differences.
        working = _FLOAT * n_rows * 2 + rows // 4
        if fitting and self.clustering_method == "kmeans":
            # k-means centres a copy of the caller's rows (the scaled ones are centred in place), and the
            # columns' variance, which sets its tolerance, takes another for a moment; then each centre
            # drawn by k-means++ measures a few candidates' distances to every row.
            copies = 1 if self._scales() else 2
            candidates = 2 + int(np.log(self.n_clusters))
            working = max(working, copies * rows + _FLOAT * n_rows * 2,
                          (copies - 1) * rows + _FLOAT * n_rows * 3 * candidates)
        elif fitting:
            # The mixture starts from a k-means (its copy of the rows and the variance's), then holds
            # each row's weight in every component while a component's densities take two copies.
            working = max(working, 2 * rows + _FLOAT * n_rows * (3 * self.n_clusters + 8))
        return working

    def _score(self, X):
        # A Gaussian mixture's log-densities take two copies of the rows they label; k-means labels its
        # rows in chunks of 256, so blocks of whole chunks give each row the label of one call.
        labels = _by_row_blocks(X, 2, self.clusterer_.predict, step=_KMEANS_CHUNK)
        # The differences of a row to every centre take n_clusters copies of the row.
        return np.concatenate([self._block_scores(X[start:stop], labels[start:stop])
                               for start, stop in _row_blocks(X.shape[0], self.n_clusters)])

    def _block_scores(self, rows, labels):
        differences = rows[:, None, :] - self.centres_[None, :, :]
        np.square(differences, out=differences)
        distances = np.sqrt(differences.sum(axis=2))
        own = distances[np.arange(rows.shape[0]), labels]
        nearest_large = distances[:, self.large_].min(axis=1)
        score = np.where(self.large_[labels], own, nearest_large)
        if self.use_weights:
            score = score * self.sizes_[labels]
        return score


class KvPCA(_StandardizedDetector):
    """Principal-component scores: Mahalanobis distance in the kept components, or reconstruction error.

    The kept components are the first ones whose cumulative explained variance
    reaches ``cumulative_variance``.
    """

    _display_name = "PCA"
    _constraints = {"cumulative_variance": [UNIT_CLOSED], "d_reduction_method": [StrOptions({"pca", "sparse_pca"})],
                    "score_type": [StrOptions({"mahalanobis", "reconstruction_error"})], "tol": [FINITE_NON_NEGATIVE],
                    "alpha": [FINITE_NON_NEGATIVE], "whiten": ["boolean"], "random_state": SEED}

    def __init__(self, cumulative_variance=0.9, d_reduction_method="pca", score_type="mahalanobis", tol=0.0,
                 alpha=0.1, whiten=False, standardization=True, random_state=0):
        super().__init__(standardization)
        self.cumulative_variance = cumulative_variance
        self.d_reduction_method = d_reduction_method
        self.score_type = score_type
        self.tol = tol
        self.alpha = alpha
        self.whiten = whiten
        self.random_state = random_state

    def fit(self, X, y=None):
        """Fit on ``X`` and keep the training scores in ``score``; returns the detector.

        On a standardized tall table (many more rows than columns) the scaling
        is folded into the decomposition: one centred copy of the rows, its
        Gram matrix, and the eigenvectors of the standardized covariance,
        where the scaler, the decomposition and the scores would each read or
        copy the whole matrix again.
        """
        self._check_settings()
        return self._fitted_by_policy(X)

    def _working_bytes(self, n_rows, n_columns, fitting):
        # A centred copy of the rows and their projection (errors are worked out in blocks of rows).
        return _FLOAT * n_rows * (2 * n_columns + 4)

    def _needed_bytes(self, X, n_rows=None):
        # A fit (no rows to score given) on a tall table folds the scaling into the decomposition: no scaled copy.
        folded = n_rows is None and self._scales() and self.d_reduction_method == "pca" and _is_tall(X)
        return super()._needed_bytes(X, n_rows) - (_FLOAT * X.shape[0] * X.shape[1] if folded else 0)

    def _fitted(self, X):
        X = _finite_matrix(X)
        self.n_features_in_ = X.shape[1]
        if not (self._scales() and self.d_reduction_method == "pca" and _is_tall(X)):
            return super()._fitted(X)
        n_rows, n_columns = X.shape
        mean = X.mean(axis=0)
        centred = X - mean
        gram = centred.T @ centred
        variance = np.diag(gram) / n_rows
        self.scaler_ = _fitted_scaler(mean, variance, n_rows)
        scale = self.scaler_.scale_
        variances, vectors = np.linalg.eigh(gram / np.outer(scale, scale) / (n_rows - 1))
        variances, vectors = np.maximum(variances[::-1], 0.0), vectors[:, ::-1]
        cumulative = np.cumsum(variances / variances.sum()) if variances.sum() > 0 else np.ones(n_columns)
        k = int(min(np.searchsorted(cumulative, self.cumulative_variance - 1e-12) + 1, n_columns))
        self.n_components_ = k
        # The standardized rows are centred: their mean is zero.
        self.mean_ = np.zeros(n_columns)
        self.components_ = np.ascontiguousarray(vectors[:, :k].T)
        self.variances_ = variances[:k]
        # The projection of the standardized rows, read from the centred ones.
        projection = self.components_.T / scale[:, None]
        if self.score_type == "reconstruction_error":
            def errors(rows):  # a block of the centred rows, standardized in place
                t = rows @ projection
                rows /= scale
                return _squared_error_sums(rows, t @ self.components_)

            self.score = _by_row_blocks(centred, 2, errors)
        else:
            self.score = self._mahalanobis(centred @ projection)
        return self

    def _fit(self, X):
        # The library's own choice of solver: on many more rows than columns the
        # eigenvectors of the covariance matrix (one pass over the rows), the
        # full decomposition of the rows otherwise; the same components.
        full = PCA(svd_solver="auto", whiten=self.whiten).fit(X)
        cumulative = np.cumsum(full.explained_variance_ratio_)
        k = int(min(np.searchsorted(cumulative, self.cumulative_variance - 1e-12) + 1, len(cumulative)))
        self.n_components_ = k
        if self.d_reduction_method == "pca":
            self.mean_ = full.mean_
            self.components_ = full.components_[:k]
            self.variances_ = full.explained_variance_[:k]
        else:
            # tol 0 would run to max_iter: the library's own tolerance stands in.
            options = {} if self.tol == 0 else {"tol": self.tol}
            sparse = SparsePCA(n_components=k, alpha=self.alpha, random_state=self.random_state, **options).fit(X)
            self.sparse_ = sparse
            self.mean_ = sparse.mean_
            self.components_ = sparse.components_
            self.variances_ = np.var(sparse.transform(X), axis=0, ddof=1) if X.shape[0] > 1 else np.zeros(k)

    def _project(self, X):
        if self.d_reduction_method == "sparse_pca":
            return self.sparse_.transform(X)
        # The centring moved after the product: no temporary as large as X.
        return X @ self.components_.T - self.mean_ @ self.components_.T

    def _score(self, X):
        if self.score_type == "reconstruction_error":
            return _by_row_blocks(X, 2, self._reconstruction_errors)
        return self._mahalanobis(self._project(X))

    def _reconstruction_errors(self, X):
        reconstruction = self._project(X) @ self.components_
        reconstruction += self.mean_
        return _squared_error_sums(X, reconstruction)

    def _mahalanobis(self, t):
        """Sum of the squared projections over their variances (``t`` is overwritten)."""
        largest = max(float(np.max(self.variances_, initial=0.0)), np.finfo(float).tiny)
        kept = self.variances_ > _VARIANCE_FLOOR * largest
        # The sum of squares over variances as one product: no copy of the kept columns.
        weights = np.zeros(len(self.variances_))
        weights[kept] = 1.0 / self.variances_[kept]
        np.square(t, out=t)
        return t @ weights


def _row_blocks(n_rows, copies, step=1):
    """(start, stop) of blocks of ``n_rows`` rows so small that ``copies`` arrays of their size take a quarter
    of the rows at most (the work's temporaries, not the whole table's); blocks are whole multiples of ``step``."""
    block = max(step, n_rows // (4 * copies) // step * step)
    return [(start, min(start + block, n_rows)) for start in range(0, n_rows, block)]


def _by_row_blocks(X, copies, work, step=1):
    """``work(rows)`` over the blocks of ``_row_blocks`` of the rows of ``X``, joined."""
    blocks = _row_blocks(X.shape[0], copies, step)
    if len(blocks) <= 1:
        return work(X)
    return np.concatenate([work(X[start:stop]) for start, stop in blocks])


def _squared_error_sums(X, reconstruction):
    """Per row the sum of (X - reconstruction) ** 2, worked out in ``reconstruction`` (overwritten): no
    other array the size of the rows."""
    np.subtract(X, reconstruction, out=reconstruction)
    np.square(reconstruction, out=reconstruction)
    return reconstruction.sum(axis=1)


def _is_tall(X):
    """Many more rows than columns: the rule by which scikit-learn's PCA decomposes the covariance."""
    return X.shape[1] <= 1000 and X.shape[0] >= 10 * X.shape[1]


def _fitted_scaler(mean, variance, n_rows):
    """A StandardScaler fitted from the columns' mean and (population) variance."""
    scaler = StandardScaler()
    scaler.mean_, scaler.var_ = mean, variance
    scale = np.sqrt(variance)
    # Columns without spread keep their units, as the scaler's own fit leaves them.
    scale[scale < 10 * np.finfo(scale.dtype).eps] = 1.0
    scaler.scale_ = scale
    scaler.n_samples_seen_ = n_rows
    scaler.n_features_in_ = mean.shape[0]
    return scaler


class _PyodDetector(_StandardizedDetector):
    """A pyod model: its training scores are the model's own ``decision_scores_``."""

    def _training_scores(self, X):
        return self.estimator_.decision_scores_

    def _score(self, X):
        return self.estimator_.decision_function(X)


class KvKNN(_PyodDetector):
    """Distance to the k nearest training rows (mean, largest or median of the k)."""

    _display_name = "KNN"

    _constraints = {"n_neighbors": [COUNT_FROM_1],
                    "algorithm": [StrOptions({"auto", "ball_tree", "kd_tree", "brute"})],
                    "score_method": [StrOptions({"mean", "largest", "median"})], "radius": [FINITE_POSITIVE]}

    def __init__(self, n_neighbors=5, algorithm="auto", score_method="mean", radius=1.0, standardization=True):
        super().__init__(standardization)
        self.n_neighbors = n_neighbors
        self.algorithm = algorithm
        self.score_method = score_method
        self.radius = radius

    def _searches_by_tree(self, n_rows, n_columns):
        """Whether the neighbours are searched in a tree: scikit-learn's choice for "auto" (wide or few rows: none)."""
        if self.algorithm == "auto":
            return n_columns <= 15 and self.n_neighbors < n_rows // 2
        return self.algorithm != "brute"

    def _working_bytes(self, n_rows, n_columns, fitting):
        # A block of rows' neighbours and their distances at a time (below), copied as the search turns
        # squared distances into distances and drops each training row itself, and the scores; a tree
        # keeps an index of the training rows beside. The rows themselves are not copied.
        start, stop = (self._blocks(n_rows, n_columns) or [(0, 0)])[0]
        return _FLOAT * ((stop - start) * self._numbers_a_row(n_rows, n_columns) + n_rows * (2 if fitting else 1)
                         + self._brute_thread_numbers(n_rows, n_columns))

    def _brute_thread_numbers(self, n_rows, n_columns):
        """Numbers scikit-learn's brute search holds in each of its threads: a square of distances between a
        chunk of the searched rows and a chunk of the training rows, and the chunk's neighbour heaps."""
        if self._searches_by_tree(n_rows, n_columns):
            return 0
        chunk = get_config()["pairwise_dist_chunk_size"]
        return _search_threads() * chunk * (chunk + 2 * (self.n_neighbors + 1))

    def _numbers_a_row(self, n_rows, n_columns):
        """Numbers the search holds for each row it searches for."""
        return (6 if self._searches_by_tree(n_rows, n_columns) else 4) * (self.n_neighbors + 1)

    def _blocks(self, n_rows, n_columns):
        """Blocks of rows searched at a time, whose numbers take a quarter of the rows' at most: whole chunks
        of the brute search's 256 rows, measured as in one call."""
        copies = -(-self._numbers_a_row(n_rows, n_columns) // max(n_columns, 1))  # in rows of the table
        return _row_blocks(n_rows, copies, step=_SEARCH_CHUNK)

    def _fit(self, X):
        KNN = _compiled_pyod("KNN", "pyod.models.knn", "KNN")

        if self.n_neighbors >= X.shape[0]:
            raise KelvraError("n_neighbors should be smaller than the number of rows.")
        model = KNN(n_neighbors=self.n_neighbors, method=self.score_method, algorithm=self.algorithm,
                    radius=self.radius)
        # pyod's fit, with the training rows' own search a block of rows at a time: every row's k + 1
        # nearest rows at once would take several times the table on narrow tables.
        model._set_n_classes(None)
        model.neigh_.fit(X)
        model.tree_ = model.neigh_._tree if model.neigh_._tree is not None else model.neigh_
        model.decision_scores_ = np.concatenate([self._training_scores_of(model, X, start, stop)
                                                 for start, stop in self._blocks(*X.shape)]).ravel()
        model._process_decision_scores()
        self.estimator_ = model

    def _training_scores_of(self, model, X, start, stop):
        """Scores of the training rows start..stop: their k + 1 nearest training rows less the row itself,
        dropped as scikit-learn drops it (the first neighbour where the row's duplicates crowd it out)."""
        distances, neighbours = model.neigh_.kneighbors(X[start:stop], n_neighbors=self.n_neighbors + 1)
        others = neighbours != np.arange(start, stop)[:, None]
        others[others.all(axis=1), 0] = False
        return model._get_dist_by_method(distances[others].reshape(stop - start, self.n_neighbors))

    def _score(self, X):
        # Each row's neighbours are searched on their own, so blocks of rows give the scores of one call.
        return np.concatenate([self.estimator_.decision_function(X[start:stop])
                               for start, stop in self._blocks(*X.shape)])


def _search_threads():
    """Threads scikit-learn's neighbour search runs on: OpenMP's count, as the user's settings leave it."""
    try:
        from sklearn.utils._openmp_helpers import _openmp_effective_n_threads
    except ImportError:  # a later scikit-learn: count every core, which can only refuse early
        return os.cpu_count() or 1
    return _openmp_effective_n_threads()


def _column_sum(n_rows, n_columns, column_scores):
    """The sum over the columns of ``column_scores(j)``, one column at a time: no matrix of per-cell scores."""
    total = np.zeros(n_rows)
    for j in range(n_columns):
        total += column_scores(j)
    return total


class KvHBOS(_StandardizedDetector):
    """Histogram-based outlier score: rows in thin bins of many features score high.

    The scaling matters here: the densities are per unit of the scaled column
    and the score adds ``alpha`` to them.  A row's score is a sum over the
    columns, so the detector bins and scores one column at a time (pyod's
    HBOS on that column), reading the scaled matrix in column order: the
    per-cell scores of the whole table are never held at once.
    """

    _display_name = "HBOS"
    _column_major = True
    # pyod takes "auto" bins too, and a regularizer strictly between 0 and 1.
    _constraints = {"n_bins": [COUNT_FROM_1, StrOptions({"auto"})], "alpha": [OPEN_SHARE], "tol": [OPEN_SHARE]}

    def __init__(self, n_bins=10, alpha=0.1, tol=0.5, standardization=True):
        super().__init__(standardization)
        self.n_bins = n_bins
        self.alpha = alpha
        self.tol = tol

    def _working_bytes(self, n_rows, n_columns, fitting):
        # One column's bins, per-cell scores and the running sum (pyod's HBOS takes about six copies of the column).
        return _FLOAT * n_rows * 9

    def _fit_scaler(self, X):
        # Whole-number values sit on the histograms' edges, where the last digit of the scaler's mean or
        # scale puts them in one bin or the next; summed in the rows' order, those digits (and so the rows
        # flagged) would change with the order of the table's rows. Each column's mean and scale are
        # scikit-learn's of its values in ascending order, one column at a time (no copy of the matrix).
        columns = [StandardScaler().fit(np.sort(X[:, j])[:, None]) for j in range(X.shape[1])]
        scaler = StandardScaler()
        for name in ("mean_", "var_", "scale_"):
            setattr(scaler, name, np.concatenate([getattr(column, name) for column in columns]))
        scaler.n_samples_seen_ = columns[0].n_samples_seen_ if columns else X.shape[0]
        scaler.n_features_in_ = X.shape[1]
        self.scaler_ = scaler
        return self._scaled(X)

    def _fit(self, X):
        HBOS = _compiled_pyod("HBOS", "pyod.models.hbos", "HBOS")

        if isinstance(self.n_bins, Integral):
            # The histograms' edges and densities: a few floats a bin and column.
            check_memory(self, 32 * (int(self.n_bins) + 1) * X.shape[1], f"n_bins={self.n_bins}")
        self.estimators_ = []

        def fitted_column(j):
            model = HBOS(n_bins=self.n_bins, alpha=self.alpha, tol=self.tol).fit(X[:, j:j + 1])
            scores = model.decision_scores_
            # The per-column model keeps its bins; its scores and labels are the size of the rows.
            del model.decision_scores_, model.labels_
            self.estimators_.append(model)
            return scores

        self.training_scores_ = _column_sum(X.shape[0], X.shape[1], fitted_column)

    def _training_scores(self, X):
        scores, self.training_scores_ = self.training_scores_, None
        return scores

    def _score(self, X):
        return _column_sum(X.shape[0], X.shape[1],
                           lambda j: self.estimators_[j].decision_function(X[:, j:j + 1]))


class KvECOD(_StandardizedDetector):
    """Empirical-cumulative-distribution outlier score: rows in the far tails score high.

    The score reads each column's ranks and the sign of its skewness only,
    which standardising leaves as they are: the detector works on the rows
    as given whatever ``standardization`` says.  A row's score is a sum over
    the columns, so it is taken one column at a time (pyod's ECOD on that
    column): the working arrays stay the size of one column.  New rows are
    scored against the training rows (kept as given, not copied).
    """

    _display_name = "ECOD"
    _scale_free = True

    def __init__(self, standardization=True):
        super().__init__(standardization)

    def _working_bytes(self, n_rows, n_columns, fitting):
        # pyod's ECOD of one column: its tail probabilities, ranks and sorted copies, about 14 of the column.
        return _FLOAT * n_rows * 16

    def _scored_rows(self, X):
        # New rows are ranked among the training rows.
        rows = super()._scored_rows(X)
        return None if rows is None else rows + self.train_rows_.shape[0]

    def _fit(self, X):
        self.train_rows_ = X

    def _training_scores(self, X):
        ECOD = _compiled_pyod("ECOD", "pyod.models.ecod", "ECOD")

        return _column_sum(X.shape[0], X.shape[1], lambda j: ECOD().fit(X[:, j:j + 1]).decision_scores_)

    def _score(self, X):
        ECOD = _compiled_pyod("ECOD", "pyod.models.ecod", "ECOD")

        train = self.train_rows_
        return _column_sum(X.shape[0], X.shape[1],
                           lambda j: ECOD().fit(train[:, j:j + 1]).decision_function(X[:, j:j + 1]))


__all__ = ["KvIsolationForest", "KvClusterLOF", "KvPCA", "KvKNN", "KvHBOS", "KvECOD"]
