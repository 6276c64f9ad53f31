"""Small fitted models and splits for the diagnoser tests."""

import numpy as np
import pytest
from sklearn.datasets import make_classification, make_friedman1
from sklearn.linear_model import LinearRegression, LogisticRegression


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
