"""Real pipelines over real datasets for the comparison and segmented services.

Seeded tables with a fixed split (the first 240 rows train, the last 60 test):
a Friedman-like regression with a categorical column, a weight column and a
feature whose large values occur in test rows only; a classification with a
categorical column.
"""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kelvra.data.base import DataSet
from kelvra.workflow.pipeline import ModelPipeline

N_ROWS, N_TRAIN = 300, 240
TRAIN_IDX, TEST_IDX = np.arange(N_TRAIN), np.arange(N_TRAIN, N_ROWS)


def regression_frame():
    gen = np.random.default_rng(3)
    x = gen.uniform(size=(N_ROWS, 5))
    frame = pd.DataFrame(x, columns=[f"X{i}" for i in range(5)])
    # Values from 4 up appear in the test rows only: a segment without training rows.
    frame.loc[N_ROWS - 8:, "X4"] = gen.uniform(4, 5, size=8)
    frame["grade"] = gen.choice(["a", "b", "c"], size=N_ROWS)
    frame["w"] = gen.uniform(0.5, 2, size=N_ROWS)
    frame["target"] = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3]
                       + 3 * (frame["grade"] == "b") + gen.normal(size=N_ROWS))
    return frame


def classification_frame():
    gen = np.random.default_rng(4)
    x = gen.normal(size=(N_ROWS, 3))
    frame = pd.DataFrame(x, columns=["A", "B", "C"])
    frame["kind"] = gen.choice(["u", "v"], size=N_ROWS)
    logit = 1.5 * x[:, 0] - x[:, 1] + 0.8 * (frame["kind"] == "u")
    frame["label"] = (gen.uniform(size=N_ROWS) < 1 / (1 + np.exp(-logit))).astype(int)
    return frame


def prepared(frame, target, task_type, weight=None):
    dataset = DataSet(data=frame)
    dataset.data_prepare(target_name=target, sample_weight_name=weight, task_type=task_type,
                         train_idx=TRAIN_IDX, test_idx=TEST_IDX)
    return dataset


def trained(dataset, estimator, name):
    pipeline = ModelPipeline(dataset=dataset, estimator=estimator, name=name)
    pipeline.fit(*pipeline.get_raw_data(train=True))
    return pipeline


@pytest.fixture(scope="session")
def reg_dataset():
    return prepared(regression_frame(), "target", "regression", weight="w")


@pytest.fixture(scope="session")
def reg_pipelines(reg_dataset):
    return [trained(reg_dataset, LinearRegression(), "lr"),
            trained(reg_dataset, DecisionTreeRegressor(max_depth=3, random_state=0), "tree"),
            trained(reg_dataset, Ridge(alpha=1.0), "ridge")]


@pytest.fixture(scope="session")
def other_reg_pipeline():
    """A model over another dataset object built from the same table."""
    return trained(prepared(regression_frame(), "target", "regression", weight="w"), LinearRegression(), "other")


@pytest.fixture(scope="session")
def cls_pipelines():
    dataset = prepared(classification_frame(), "label", "classification")
    return [trained(dataset, LogisticRegression(), "logit"),
            trained(dataset, DecisionTreeClassifier(max_depth=3, random_state=0), "tree")]
