"""A refused value is echoed in a line: a 10,000-character text is cut, a table is named by its size."""

import numpy as np
import pandas as pd
import pytest
from sklearn.utils._param_validation import InvalidParameterError

import kelvra
from kelvra.models import EBMClassifier, GLMClassifier, ReluDNNClassifier

LONG = "q" * 10_000
TABLE = pd.DataFrame(np.zeros((30, 3)))
LONG_SHOWN = "(a text of 10,000 characters)"
TABLE_SHOWN = "a DataFrame of 30 rows and 3 columns"


@pytest.fixture(scope="module")
def exp(credit_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=credit_frame)
    exp.data_prepare(target="default", task_type="classification", test_ratio=0.3, random_state=0, silent=True)
    assert exp.model_train(model="glm").msg is None
    return exp


def _fairness(exp, reference, weighted=None):
    return exp.model_fairness(model="glm", show="metrics", group_category=["gender"], reference_group=[reference],
                              protected_group=["female"], weighted=weighted)


# (label, call on the experiment, the value's echo, a name the message gives)
FACADE_CASES = [
    ("table setting, long text", lambda exp: exp.model_train(model="glm", params={"glm": {"l1_regularization": LONG}}),
     LONG_SHOWN, "l1_regularization of glm"),
    ("table setting, a table", lambda exp: exp.model_train(model="glm", params={"glm": {"l2_regularization": TABLE}}),
     TABLE_SHOWN, "l2_regularization of glm"),
    ("feature list naming a long text",
     lambda exp: exp.model_train(model="xgb2", params={"xgb2": {"mono_increasing_list": [LONG]}}),
     LONG_SHOWN, "mono_increasing_list of xgb2"),
    ("estimator's own setting, long text", lambda exp: exp.model_train(model="glm", params={"glm": {"penalty": LONG}}),
     LONG_SHOWN, "'penalty' parameter"),
    ("estimator's own setting, a table", lambda exp: exp.model_train(model="glm", params={"glm": {"penalty": TABLE}}),
     TABLE_SHOWN, "'penalty' parameter"),
    # The group's label is "gender:" and the value.
    ("category group, long text", lambda exp: _fairness(exp, LONG), "(a text of 10,007 characters)", "has no rows"),
    # A table as a category group failed inside pandas before.
    ("category group, a table", lambda exp: _fairness(exp, TABLE), TABLE_SHOWN, "reference_group[0]"),
    ("weight column, long text", lambda exp: _fairness(exp, LONG, weighted=[0]), LONG_SHOWN, "reference_group[0]"),
    ("weighted position, a table", lambda exp: _fairness(exp, "male", weighted=[TABLE]), TABLE_SHOWN, "weighted"),
]


@pytest.mark.parametrize("call, shown, name", [case[1:] for case in FACADE_CASES],
                         ids=[case[0] for case in FACADE_CASES])
def test_refused_values_are_echoed_in_a_line_through_the_experiment(exp, call, shown, name):
    first, again = call(exp), call(exp)
    assert first.msg is not None and first.msg == again.msg
    # A refused group list is followed by the lists' form, about 280 characters.
    assert len(first.msg) < 500 and shown in first.msg and name in first.msg, first.msg


X = np.random.default_rng(0).normal(size=(60, 3))
Y = (X[:, 0] > 0).astype(int)

ESTIMATOR_CASES = [
    (GLMClassifier, {"solver": LONG}, LONG_SHOWN, "'solver' parameter"),
    (GLMClassifier, {"C": TABLE}, TABLE_SHOWN, "'C' parameter"),
    (EBMClassifier, {"interactions": LONG}, LONG_SHOWN, "'interactions' parameter"),
    (EBMClassifier, {"interactions": [(0, 1), LONG]}, LONG_SHOWN, "'interactions' parameter"),
    (EBMClassifier, {"interactions": [(0, LONG)]}, LONG_SHOWN, "'interactions' parameter"),
    (ReluDNNClassifier, {"hidden_layer_sizes": TABLE}, TABLE_SHOWN, "'hidden_layer_sizes' parameter"),
]


@pytest.mark.parametrize("cls, settings, shown, name", ESTIMATOR_CASES,
                         ids=[f"{case[0].__name__}-{next(iter(case[1]))}-{i}" for i, case in enumerate(ESTIMATOR_CASES)])
def test_estimators_alone_echo_a_refused_setting_in_a_line(cls, settings, shown, name):
    with pytest.raises(InvalidParameterError) as refused:
        cls(**settings).fit(X, Y)
    message = str(refused.value)
    assert len(message) < 300 and shown in message and name in message, message


def test_a_short_refused_setting_reads_as_before():
    with pytest.raises(InvalidParameterError, match=r"Got 'newton' instead\.$"):
        GLMClassifier(solver="newton").fit(X, Y)
    with pytest.raises(InvalidParameterError, match=r"Got 'ab' as a pair\.$"):
        EBMClassifier(interactions=["ab"]).fit(X, Y)
