"""The same data, settings and random state train the same model, for every built-in model and penalty.

Each case trains a model in two fresh experiments over one table and compares
what the two models answer on the test rows, bit for bit.
"""

import numpy as np
import pandas as pd
import pytest

import kelvra
from kelvra.models import KVCLASSIFIER, KVREGRESSOR

# Small settings of the slow models: the seeds matter whatever the size.
QUICK = {"ebm": {"outer_bags": 2, "max_rounds": 100}, "reludnn": {"max_epochs": 20},
         "xgb1": {"n_estimators": 20}, "xgb2": {"n_estimators": 20}, "gam": {"n_splines": 6}}
PENALTIES = [{}, {"l1_regularization": 0.05}, {"l2_regularization": 0.05},
             {"l1_regularization": 0.05, "l2_regularization": 0.05}]
CASES = [(task, "glm", penalty) for task in ("regression", "classification") for penalty in PENALTIES] + \
    [(task, name, QUICK.get(name, {})) for task, registry in (("regression", KVREGRESSOR),
                                                              ("classification", KVCLASSIFIER))
     for name in registry if name != "glm"]


@pytest.fixture(scope="module")
def frame():
    gen = np.random.default_rng(5)
    n = 160
    x = gen.normal(size=(n, 4))
    colour = gen.choice(["red", "green", "blue"], size=n)
    logit = 1.2 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.8 * (colour == "red")
    table = pd.DataFrame(x, columns=["a", "b", "c", "d"])
    table["colour"] = colour
    table["amount"] = logit + gen.normal(scale=0.3, size=n)
    table["label"] = (gen.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return table


def trained_answers(frame, task, name, params):
    exp = kelvra.Experiment()
    target, dropped = ("amount", "label") if task == "regression" else ("label", "amount")
    exp.data_loader(data=frame.drop(columns=[dropped]))
    exp.data_prepare(target=target, task_type=task, silent=True)
    result = exp.model_train(model=name, params={name: params})
    assert result.exception is None, result.msg
    pipeline = exp.model_api.custom_model_dict[name]
    x = pipeline.get_data(test=True)[0]
    estimator = pipeline.estimator
    return estimator.predict_proba(x) if task == "classification" else estimator.predict(x)


@pytest.mark.parametrize("task, name, params", CASES, ids=[f"{t}-{n}-{'-'.join(p) or 'default'}"
                                                           for t, n, p in CASES])
def test_two_trainings_give_the_same_model(frame, task, name, params):
    first = trained_answers(frame, task, name, params)
    second = trained_answers(frame, task, name, params)
    np.testing.assert_array_equal(first, second)
