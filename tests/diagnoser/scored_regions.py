"""A model whose scores are set by the data, and the two region searches, shared by the region tests."""

import numpy as np
import pytest

from kelvra.diagnoser.frailzone import BaseSlicing
from kelvra.diagnoser.overfit import BaseDetector


@pytest.fixture(params=[True, False], ids=["engine", "numpy"])
def search_path(request, monkeypatch):
    """Runs a test on the native searches and on the numpy procedure."""
    monkeypatch.setattr(BaseSlicing, "_use_native", request.param)
    monkeypatch.setattr(BaseDetector, "_use_native", request.param)


class Scored:
    """A model that reads its scores from the last column (so any prediction can be set)."""

    def __init__(self, task):
        self.task = task

    def predict(self, x):
        return (x[:, -1] > 0.5).astype(float) if self.task == "classification" else x[:, -1]

    def predict_proba(self, x):
        return np.column_stack([1 - x[:, -1], x[:, -1]])
