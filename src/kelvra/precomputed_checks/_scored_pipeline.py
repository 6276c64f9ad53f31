"""A pipeline and a dataset over predictions made elsewhere.

The diagnose service is normally handed a model pipeline over a prepared
dataset. For data scored by any other model these two light classes stand in:
they hold the caller's objects as given (nothing copied or converted) and
answer the few pipeline operations the service calls. There are no sample
weights: the data selections give None in the weight position.
"""

import numpy as np

from ..exceptions import KelvraError


class FakeDateSet:
    """The dataset side of scored data: only the task type and the random seed."""

    def __init__(self, task_type, random_state):
        self.task_type = task_type
        self.random_state = random_state


def _rows(data, index, name):
    """Rows of ``data`` at the positions ``index``.

    Positions, never labels: a DataFrame or Series is read through ``iloc``
    (plain ``[]`` would pick columns or labels). A missing index would add an
    axis under numpy instead of failing, so it is refused by name.
    """
    if index is None:
        raise KelvraError(f"{name} is None: give the row indices of that part.")
    if hasattr(data, "iloc"):
        return data.iloc[index]
    return np.asarray(data)[index]


class FakeModelPipeline:
    """Fake model pipeline wrapper for testing model without model object"""

    def __init__(self, x=None, y=None, task_type=None, prediction=None, prediction_proba=None, feature_names=None,
                 feature_types=None, target_name=None, train_idx=None, test_idx=None, random_state=None):
        self.x = x
        self.y = y
        self.prediction = prediction
        self.prediction_proba = prediction_proba
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.target_name = target_name
        self.train_idx = train_idx
        self.test_idx = test_idx
        self.task_type = task_type
        self.random_state = random_state
        self.dataset = FakeDateSet(task_type=task_type, random_state=random_state)
        self.estimator = None
        self.transform_original = None

    def get_feature_names(self):
        return self.feature_names

    def get_feature_types(self):
        return self.feature_types

    def get_target_name(self):
        return self.target_name

    def get_data(self, train=False, test=False):
        """return the preprocessed data."""
        if train:
            return _rows(self.x, self.train_idx, "train_idx"), _rows(self.y, self.train_idx, "train_idx"), None
        if test:
            return _rows(self.x, self.test_idx, "test_idx"), _rows(self.y, self.test_idx, "test_idx"), None
        return self.x, self.y, None

    def get_data_dict(self):
        data = {
            "x": self.x,
            "y": self.y,
            "prediction": self.prediction,
            "feature_names": self.get_feature_names(),
            "feature_types": self.get_feature_types(),
            "target_name": self.get_target_name(),
            "train_idx": self.train_idx,
            "test_idx": self.test_idx,
        }
        if self.dataset.task_type == "classification":
            data["prediction_proba"] = self.prediction_proba
        return data


__all__ = ["FakeDateSet", "FakeModelPipeline"]
