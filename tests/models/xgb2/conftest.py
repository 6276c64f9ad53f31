"""Small data sets and fitted models for the XGB2 tests."""

import numpy as np
import pytest


def friedman_like(n=200, seed=0):
    """Friedman-like regression data on four columns, X rounded to 2 decimals."""
    gen = np.random.default_rng(seed)
    X = np.round(gen.uniform(size=(n, 4)), 2)
    signal = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3]
    y = signal + gen.normal(scale=1.0, size=n)
    return X, y, signal


@pytest.fixture(scope="session")
def reg_data():
    X, y, _ = friedman_like()
    return X, y


@pytest.fixture(scope="session")
def cls_data():
    X, _, signal = friedman_like()
    gen = np.random.default_rng(1)
    logit = (signal - signal.mean()) / signal.std() * 2
    y = (gen.uniform(size=len(signal)) < 1 / (1 + np.exp(-logit))).astype(int)
    return X, y


@pytest.fixture(autouse=True)
def _one_xgboost_thread():
    # Tiny fits gain nothing from threads, and under parallel test workers
    # xgboost's spinning threads slow every fit down a hundredfold.
    import xgboost

    with xgboost.config_context(nthread=1):
        yield
