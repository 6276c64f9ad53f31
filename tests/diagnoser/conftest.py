"""Small fitted models and splits for the diagnoser tests."""

import numpy as np
import pytest
from sklearn.datasets import make_classification, make_friedman1
from sklearn.linear_model import LinearRegression, LogisticRegression
from threadpoolctl import threadpool_limits


@pytest.fixture(scope="module")
def reg_data():
    x, y = make_friedman1(n_samples=300, random_state=0)
    model = LinearRegression().fit(x[:200], y[:200])
    return {"x": x, "y": y, "model": model, "train_idx": np.arange(200), "test_idx": np.arange(200, 300),
            "feature_names": [f"X{i}" for i in range(x.shape[1])]}


@pytest.fixture(scope="module")
def cls_data():
    x, y = make_classification(n_samples=300, n_features=4, n_informative=3, n_redundant=0, random_state=0)
    model = LogisticRegression().fit(x[:200], y[:200])
    return {"x": x, "y": y, "model": model, "train_idx": np.arange(200), "test_idx": np.arange(200, 300),
            "feature_names": [f"X{i}" for i in range(x.shape[1])]}


# Thread limits, taken by a module with pytestmark = pytest.mark.usefixtures(...).
@pytest.fixture
def one_openmp_thread():
    # The quantile models are tiny; OpenMP threads only add waiting on a busy machine.
    with threadpool_limits(limits=1, user_api="openmp"):
        yield


@pytest.fixture
def one_thread():
    # Boosting and k-means spin up a thread per core; on a loaded machine that is
    # far slower than one thread for these small fits.
    with threadpool_limits(1):
        yield


@pytest.fixture(scope="module")
def mixed_features_and_noise():
    """300 rows of five features and a noise term for a regression target built from them.

    Columns 0-2 are uniform numbers; column 3 holds four integer categories and
    column 4 three float-coded ones, so the diagnostics meet categorical columns
    stored as numbers.
    """
    gen = np.random.default_rng(0)
    n = 300
    x = gen.uniform(size=(n, 5))
    x[:, 3] = gen.integers(0, 4, n)
    x[:, 4] = gen.choice([1.0, 3.0, 7.0], n)
    return x, gen.normal(scale=0.3, size=n)
