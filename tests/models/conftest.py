"""Small fixed-seed datasets for the model tests."""

from types import SimpleNamespace

import numpy as np
import pytest


@pytest.fixture(scope="session")
def reg_data():
    """Friedman-like regression: five numeric columns and a categorical code column holding 5, 1 and 2."""
    gen = np.random.default_rng(11)
    n = 200
    numeric = gen.uniform(size=(n, 5))
    codes = gen.choice([5.0, 1.0, 2.0], size=n)
    y = (10 * np.sin(np.pi * numeric[:, 0] * numeric[:, 1]) + 20 * (numeric[:, 2] - 0.5) ** 2
         + 10 * numeric[:, 3] + 5 * numeric[:, 4] + 3.0 * (codes == 2) - 2.0 * (codes == 5)
         + gen.normal(scale=0.5, size=n))
    X = np.column_stack([numeric, codes])
    names = ["x0", "x1", "x2", "x3", "x4", "code"]
    types = ["numerical"] * 5 + ["categorical"]
    return SimpleNamespace(X=X, y=y, names=names, types=types)


@pytest.fixture(scope="session")
def cls_data():
    """Logistic classification with the string labels "no" and "yes" and a categorical column."""
    gen = np.random.default_rng(12)
    n = 200
    numeric = gen.normal(size=(n, 3))
    codes = gen.choice([0.0, 1.0, 2.0], size=n)
    logit = 1.5 * numeric[:, 0] - numeric[:, 1] + 0.8 * (codes == 2) - 0.3
    y = np.where(gen.uniform(size=n) < 1 / (1 + np.exp(-logit)), "yes", "no")
    X = np.column_stack([numeric, codes])
    names = ["n0", "n1", "n2", "group"]
    types = ["numerical"] * 3 + ["categorical"]
    return SimpleNamespace(X=X, y=y, names=names, types=types)


@pytest.fixture
def progress_steps():
    """(steps, bar class): a stand-in for the progress bar that records its use in ``steps``, as shown."""
    steps = []

    class Recording:
        bar = True  # as shown in a notebook

        def __init__(self, total, description):
            steps.append(("open", total, description))

        def step(self):
            steps.append("step")

        def close(self):
            steps.append("close")

    return steps, Recording
