"""Real interpretable pipelines over small seeded tables, and a recording fake interpreter.

Regression: a Friedman-like table of 200 rows with five numeric columns and a
categorical column; classification: a credit-like table with a categorical
column. The first 150 rows train, the rest test.
"""

import numpy as np
import pandas as pd
import pytest

from kelvra.data.base import DataSet
from kelvra.models import GAMRegressor, GLMClassifier, GLMRegressor, XGB1Regressor, XGB2Classifier, XGB2Regressor
from kelvra.utils import TestDataResult
from kelvra.workflow.pipeline import ModelPipeline

N_ROWS, N_TRAIN = 200, 150


def regression_frame():
    gen = np.random.default_rng(21)
    x = gen.uniform(size=(N_ROWS, 5))
    frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(5)])
    frame["grade"] = gen.choice(["a", "b", "c"], size=N_ROWS)
    frame["target"] = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
                       + 5 * x[:, 4] + 3 * (frame["grade"] == "b") + gen.normal(scale=0.5, size=N_ROWS))
    return frame


def classification_frame():
    gen = np.random.default_rng(22)
    x = gen.normal(size=(N_ROWS, 3))
    frame = pd.DataFrame(x, columns=["income", "debt", "age"])
    frame["kind"] = gen.choice(["u", "v"], size=N_ROWS)
    logit = 1.5 * x[:, 0] - x[:, 1] + 0.8 * x[:, 0] * x[:, 2] + 0.8 * (frame["kind"] == "u")
    frame["label"] = (gen.uniform(size=N_ROWS) < 1 / (1 + np.exp(-logit))).astype(int)
    return frame


def prepared(frame, target, task_type):
    dataset = DataSet(data=frame)
    dataset.data_prepare(target_name=target, task_type=task_type, train_idx=np.arange(N_TRAIN),
                         test_idx=np.arange(N_TRAIN, N_ROWS))
    return dataset


def trained(dataset, make):
    estimator = make(dataset.feature_names, dataset.feature_types)
    pipeline = ModelPipeline(dataset=dataset, estimator=estimator)
    pipeline.fit(*pipeline.get_raw_data(train=True))
    return pipeline


MAKERS = {
    "glm": lambda n, t: GLMRegressor(feature_names=n, feature_types=t),
    "gam": lambda n, t: GAMRegressor(feature_names=n, feature_types=t, n_splines=6),
    "xgb1": lambda n, t: XGB1Regressor(feature_names=n, feature_types=t, n_estimators=30),
    "xgb2": lambda n, t: XGB2Regressor(feature_names=n, feature_types=t, n_estimators=20),
}
CLS_MAKERS = {
    "glm": lambda n, t: GLMClassifier(feature_names=n, feature_types=t),
    "xgb2": lambda n, t: XGB2Classifier(feature_names=n, feature_types=t, n_estimators=20),
}


@pytest.fixture(scope="session")
def reg_dataset():
    return prepared(regression_frame(), "target", "regression")


@pytest.fixture(scope="session")
def cls_dataset():
    return prepared(classification_frame(), "label", "classification")


@pytest.fixture(scope="session")
def reg_pipelines(reg_dataset):
    return {key: trained(reg_dataset, make) for key, make in MAKERS.items()}


@pytest.fixture(scope="session")
def cls_pipelines(cls_dataset):
    return {key: trained(cls_dataset, make) for key, make in CLS_MAKERS.items()}


class FakeInterpreter:
    """Records every call; ``get_*`` answer the configured value dicts, ``plot_*`` a sentinel figure."""

    def __init__(self, values=None, fail_global=0):
        self.values = values or {}
        self.calls = []
        self.fail_global = fail_global

    def global_interpret(self, X, y, sample_weight):
        self.calls.append(("global_interpret", X, y, sample_weight))
        if self.fail_global:
            self.fail_global -= 1
            raise RuntimeError("preparation failed")

    def __getattr__(self, name):
        if name.startswith("get_"):
            def get(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                value = self.values.get(name[4:], {})
                return TestDataResult(key=name, value=value(*args, **kwargs) if callable(value) else value)
            return get
        if name.startswith("plot_"):
            def plot(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                from kelvra.utils.figures import new_figure
                return new_figure(axes=False)
            return plot
        raise AttributeError(name)


class FakeEstimator:
    """parse_model returns a new fake interpreter per call, sharing one value dict."""

    def __init__(self, values=None, fail_global=0):
        self.values = values or {}
        self.fail_global = fail_global
        self.made = []

    def parse_model(self):
        unp = FakeInterpreter(self.values, self.fail_global)
        self.made.append(unp)
        return unp


class FakePipeline:
    """Two sides of 4 and 3 rows, features a, b, c (c categorical)."""

    def __init__(self, estimator):
        self.estimator = estimator
        self.dataset = type("D", (), {"feature_names": ["a", "b", "c"], "cfeature_names": ["c", "z"]})()
        gen = np.random.default_rng(0)
        self.sides = {"train": (gen.normal(size=(4, 3)), np.arange(4.0), None),
                      "test": (gen.normal(size=(3, 3)), np.arange(3.0) + 10, np.ones(3))}
        self.data_calls = []

    def get_data(self, train=False, test=False):
        side = "train" if train else "test"
        self.data_calls.append(side)
        return self.sides[side]

    def transform_original(self, feature_name, values):
        return np.asarray(values), "numerical"

    def get_feature_names(self):
        return ["a", "b", "c"]

    def get_feature_types(self):
        return ["numerical", "numerical", "categorical"]


@pytest.fixture
def fake_service(monkeypatch):
    """A service over a fake pipeline whose model key is chosen by the test."""
    from kelvra.workflow import insight_service

    def build(model_name, values=None, use_test=False, fail_global=0):
        monkeypatch.setattr(insight_service, "get_model_name", lambda estimator: model_name)
        estimator = FakeEstimator(values, fail_global)
        return insight_service.InterpretAPI(FakePipeline(estimator), use_test=use_test)

    return build
