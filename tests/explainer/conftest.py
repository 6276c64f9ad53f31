"""Fixtures of the explainer tests: small seeded data and models whose output is a known formula."""

import itertools
import math
import types

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin


class FormulaRegressor(RegressorMixin, BaseEstimator):
    """A 'fitted' regressor whose prediction is ``formula(X)``; records every predict call's row count."""

    def __init__(self, formula=None):
        self.formula = formula

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        self.__dict__.setdefault("calls", []).append(len(X))
        return np.asarray(self.formula(X), dtype=float) + np.zeros(len(X))


class ProbaOnly(ClassifierMixin, BaseEstimator):
    """Class-1 probability = sigmoid of ``formula(X)``."""

    def __init__(self, formula=None):
        self.formula = formula
        self.classes_ = np.array([0, 1])

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-np.asarray(self.formula(np.asarray(X, dtype=float)), dtype=float)))
        return np.column_stack([1 - p, p])

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)


class DecisionOnly(ClassifierMixin, BaseEstimator):
    def __init__(self, formula=None):
        self.formula = formula
        self.classes_ = np.array([0, 1])

    def decision_function(self, X):
        return np.asarray(self.formula(np.asarray(X, dtype=float)), dtype=float)

    def predict(self, X):
        return (self.decision_function(X) > 0).astype(int)


class NeitherClassifier(ClassifierMixin, BaseEstimator):
    def predict(self, X):
        return np.zeros(len(X), dtype=int)


class NeitherKind(BaseEstimator):
    """Neither regressor nor classifier."""

    def predict(self, X):
        return np.zeros(len(X))


class FlippedClasses:
    """A model fitted outside on its own columns (ten times the rows), whose class order is the reverse of
    the system's: the shape of the services' adapter of an outside model."""

    _estimator_type = "classifier"
    classes_ = np.array([0, 1])

    def __init__(self, estimator):
        self.estimator = estimator
        self._proba_columns = np.array([1, 0])

    def original_frame(self, X):
        return np.asarray(X) * 10.0

    def predict_proba(self, X):
        return self.estimator.predict_proba(self.original_frame(X))[:, self._proba_columns]

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)


@pytest.fixture(scope="session")
def models():
    return types.SimpleNamespace(
        Formula=FormulaRegressor,
        ProbaOnly=ProbaOnly,
        DecisionOnly=DecisionOnly,
        NeitherClassifier=NeitherClassifier,
        NeitherKind=NeitherKind,
        FlippedClasses=FlippedClasses,
        linear=lambda beta, c=0.0: FormulaRegressor(lambda X: X @ np.asarray(beta, dtype=float) + c),
    )


@pytest.fixture(scope="session")
def friedman_xy():
    """Five uniform features, one categorical code column (0..3) last, Friedman-like target."""
    gen = np.random.default_rng(5)
    n = 600
    x = gen.uniform(size=(n, 5))
    code = gen.integers(0, 4, size=n).astype(float)
    X = np.column_stack([x, code])
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + code + gen.normal(size=n))
    names = [f"X{i}" for i in range(5)] + ["code"]
    types_ = ["numerical"] * 5 + ["categorical"]
    return X, y, names, types_


def _exact_shapley(score, x, background):
    """Interventional Shapley values by enumerating every coalition (tiny p only)."""
    p = len(x)
    phi = np.zeros(p)
    for j in range(p):
        others = [k for k in range(p) if k != j]
        for size in range(p):
            for subset in itertools.combinations(others, size):
                weight = math.factorial(size) * math.factorial(p - size - 1) / math.factorial(p)
                rows = background.copy()
                rows[:, list(subset)] = x[list(subset)]
                without = score(rows).mean()
                rows[:, j] = x[j]
                phi[j] += weight * (score(rows).mean() - without)
    return phi


@pytest.fixture(scope="session")
def exact_shapley():
    return _exact_shapley


def _enumerated_shapley(score, x, background):
    """The same from the score of every coalition at once: one call of the score on 2**p copies of the
    background (up to ten features or so)."""
    p = len(x)
    coalitions = np.array([[(s >> j) & 1 for j in range(p)] for s in range(2 ** p)], dtype=bool)
    rows = np.where(coalitions[:, None, :], x, background[None, :, :]).reshape(-1, p)
    worth = score(rows).reshape(2 ** p, len(background)).mean(axis=1)
    weight = np.array([math.factorial(s) * math.factorial(max(p - s - 1, 0)) / math.factorial(p)
                       for s in coalitions.sum(axis=1)])
    phi = np.zeros(p)
    for j in range(p):
        without = np.flatnonzero(~coalitions[:, j])
        phi[j] = np.sum(weight[without] * (worth[without | (1 << j)] - worth[without]))
    return phi


@pytest.fixture(scope="session")
def enumerated_shapley():
    return _enumerated_shapley
