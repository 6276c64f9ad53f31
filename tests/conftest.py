"""Shared fixtures: headless plotting and small generated datasets."""

import os

# pytest-xdist already runs one worker per core: native thread pools (OpenMP in
# scikit-learn and xgboost, OpenBLAS) would oversubscribe the machine.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


@pytest.fixture
def rng():
    return np.random.default_rng(0)


@pytest.fixture(scope="session")
def friedman_frame():
    """A small Friedman #1 regression table: features X0..X4 and "target"."""
    gen = np.random.default_rng(1)
    n = 400
    x = gen.uniform(size=(n, 5))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2
         + 10 * x[:, 3] + 5 * x[:, 4] + gen.normal(scale=1.0, size=n))
    frame = pd.DataFrame(x, columns=[f"X{i}" for i in range(5)])
    frame["target"] = y
    return frame


@pytest.fixture(scope="session")
def credit_frame():
    """A small credit-like classification table with a protected attribute."""
    gen = np.random.default_rng(2)
    n = 400
    income = gen.lognormal(mean=10, sigma=0.4, size=n)
    debt = gen.uniform(0, 1, size=n)
    age = gen.integers(20, 70, size=n)
    gender = gen.choice(["female", "male"], size=n)
    logit = 0.00005 * (income - income.mean()) - 3 * (debt - 0.5) + 0.02 * (age - 45)
    default = (gen.uniform(size=n) < 1 / (1 + np.exp(logit))).astype(int)
    return pd.DataFrame({"income": income, "debt": debt, "age": age,
                         "gender": gender, "default": default})


def pytest_collection_modifyitems(config, items):
    # Interactive backends warn under Agg when a display is set; keep output quiet.
    os.environ.setdefault("MPLBACKEND", "Agg")
