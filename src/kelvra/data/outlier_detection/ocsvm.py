"""The one-class SVM outlier detector: scores that grow outside the learned support."""

import numpy as np
from sklearn.svm import OneClassSVM as sklearn_OneClassSVM
from sklearn.preprocessing import StandardScaler

from ...exceptions import KelvraError

from ._checks import (COUNT_FROM_0, FINITE_NON_NEGATIVE, FINITE_POSITIVE, LARGEST_NATIVE_COUNT, FiniteInterval,
                      Integral, Interval, Real, StrOptions, check_settings, finite_values, float_table,
                      quantile_labels, rows_to_score)
from ._memory import FLOAT_BYTES as _FLOAT, rows_bytes, within_memory

_NAME = "One-Class SVM"

# The settings the library's own checks would pass on to its native solver, where
# a number past a C integer or a float overflows instead of being refused.
_CONSTRAINTS = {
    "degree": [COUNT_FROM_0],
    "gamma": [StrOptions({"scale", "auto"}), FINITE_NON_NEGATIVE],
    "coef0": [FiniteInterval(Real, None, None, closed="neither")],
    "tol": [FINITE_POSITIVE],
    "nu": [Interval(Real, 0, 1, closed="right")],
    "cache_size": [FINITE_POSITIVE],
    "verbose": ["boolean", COUNT_FROM_0],
    "max_iter": [Interval(Integral, -1, LARGEST_NATIVE_COUNT, closed="both")],
}


class OneClassSVM:
    """One-class SVM with optional standardization and a quantile labelling rule.

    ``score`` holds the training rows' outlier scores (the negated signed
    distance to the learned boundary); ``predict`` marks as -1.0 the rows
    scored above the ``threshold`` quantile of the scores it labels.
    """

    def __init__(self, kernel="rbf", degree=3, gamma="scale", coef0=0.0, tol=0.001, nu=0.5, shrinking=True,
                 cache_size=200, verbose=False, max_iter=-1, standardization=True):
        self.estimator = sklearn_OneClassSVM(kernel=kernel, degree=degree, gamma=gamma, coef0=coef0, tol=tol,
                                             nu=nu, shrinking=shrinking, cache_size=cache_size, verbose=verbose,
                                             max_iter=max_iter)
        self.standardization = standardization
        self.scaler_ = None
        self.score = None

    def get_params(self, deep=False):
        """The constructor's settings (the inner model's, and ``standardization``)."""
        params = {name: value for name, value in self.estimator.get_params(deep=False).items()}
        params["standardization"] = self.standardization
        return params

    def fit(self, X, y=None, sample_weight=None):
        """Fit on ``X``; returns the detector (the fitted scikit-learn model is ``estimator``)."""
        check_settings(self, _CONSTRAINTS, self.get_params())
        return within_memory(_NAME, X, lambda: self._fit_bytes(X), lambda: self._fitted(X, y, sample_weight))

    def _rows_bytes(self, X, scale=True):
        """The float copy that reading ``X`` makes, and the scaled copy (unless the rows come scaled)."""
        return rows_bytes(X, self.standardization, scale)

    def _fit_bytes(self, X):
        """What a fit on ``X`` allocates: the solver's kernel cache or, after it, the support vectors."""
        n_rows = X.shape[0]
        params = self.estimator.get_params()
        # The cache holds kernel columns in single precision, up to cache_size MB (at least two columns),
        # about three quarters of them filled: the columns cached shorten as the solver drops rows from
        # its active set. The solver keeps about ten numbers a row beside.
        cache = max(3 * min(params["cache_size"] * 2**20, 4 * n_rows * n_rows) // 4, 8 * n_rows)
        solving = cache + _FLOAT * n_rows * 10
        # At least a share nu of the rows are support vectors, copied out of the rows.
        support = int(params["nu"] * n_rows) * _FLOAT * X.shape[1]
        gram = _FLOAT * n_rows * n_rows if callable(params["kernel"]) else 0  # a callable's kernel matrix
        return self._rows_bytes(X) + gram + max(solving, support)

    def _score_bytes(self, X, scale=True):
        """What scoring ``X`` allocates: its scaled copy and the scores (and a callable's kernel values)."""
        kernel = self.estimator.kernel
        gram = _FLOAT * X.shape[0] * len(self.estimator.support_) if callable(kernel) else 0
        return self._rows_bytes(X, scale) + gram + _FLOAT * X.shape[0]

    def _fitted(self, X, y, sample_weight):
        X = finite_values(float_table(X))
        if self.standardization:
            scaler = StandardScaler()
            scaler.fit(X)
            X = scaler.transform(X)
            self.scaler_ = scaler
        self.estimator.fit(X, y, sample_weight)
        # The width scored rows must have, read by the shared row check.
        self.n_features_in_ = self.estimator.n_features_in_
        self.score = self.decision_function(X, scale=False)
        return self

    def decision_function(self, X, scale=True):
        """Outlier score of every row; larger means more outlying."""
        if not hasattr(self.estimator, "support_"):
            raise KelvraError("The detector is not fitted yet.")
        return within_memory(_NAME, X, lambda: self._score_bytes(X, scale), lambda: self._scores(X, scale))

    def _scores(self, X, scale):
        X = finite_values(rows_to_score(self, X, scale))
        if self.standardization and scale:
            X = self.scaler_.transform(X)
        return -self.estimator.decision_function(X)

    def predict(self, X=None, scale=True, threshold=0.9):
        """1.0 for normal rows, -1.0 for rows scored above the ``threshold`` quantile of these scores."""
        scores = self.score if X is None else self.decision_function(X, scale=scale)
        return quantile_labels(scores, threshold)


__all__ = ["OneClassSVM"]
