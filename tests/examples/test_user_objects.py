"""What a user hands the experiment along the tour comes back as it went in."""

import copy
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import LinearRegression

import kelvra


class SlopeModel:
    """A user's own model: predict only, fitted by its owner."""

    def __init__(self, slope):
        self.slope = slope

    def predict(self, X):
        return np.asarray(X, dtype=float)[:, 0] * self.slope


def _assert_unchanged(given, kept, where):
    if isinstance(given, pd.DataFrame):
        pd.testing.assert_frame_equal(given, kept, check_exact=True, obj=where)
    elif isinstance(given, np.ndarray):
        assert given.dtype == kept.dtype and np.array_equal(given, kept), where
    elif isinstance(given, (list, tuple, dict, str, int, float, type(None))):
        assert given == kept, where
    else:  # an estimator: the same attributes, the same state
        assert set(vars(given)) == set(vars(kept)), where
        assert not hasattr(given, "__sklearn_is_fitted__") or hasattr(type(given), "__sklearn_is_fitted__"), where
        assert pickle.dumps(given) == pickle.dumps(kept), where


@pytest.fixture
def checked():
    """Call a public method, then check that every argument is as it was given."""

    def call(public_call, /, **arguments):
        kept = copy.deepcopy(arguments)
        result = public_call(**arguments)
        for name, value in arguments.items():
            _assert_unchanged(value, kept[name], f"{public_call.__name__}({name}=...)")
        return result

    return call


def test_arguments_of_the_tour_are_neither_changed_nor_shared(checked, friedman_frame):
    frame = friedman_frame.assign(X9=np.arange(len(friedman_frame)) % 3, X4=friedman_frame["X4"].round(1))
    exp = kelvra.Experiment()
    assert checked(exp.data_loader, data=frame).msg is None
    checked(exp.data_summary, feature_type={"X9": "categorical"}, feature_exclude=["X3"], silent=True)
    train_idx, test_idx = np.arange(300), np.arange(300, 400)
    assert checked(exp.data_prepare, target="target", task_type="regression", train_idx=train_idx,
                   test_idx=test_idx, silent=True).msg is None
    assert checked(exp.feature_select, method="cor", threshold=0.05, preset=["X0"]).exception is None
    assert checked(exp.model_train, model=["glm"], params={"glm": {"l1_regularization": 0.01}}).exception is None
    forest = RandomForestRegressor(n_estimators=5, random_state=0)
    assert checked(exp.model_train, model=forest, name="forest").msg is None
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    linear = LinearRegression().fit(x_train, y_train)
    assert checked(exp.register, model=linear, name="linear").msg is None
    assert checked(exp.register, model=SlopeModel(2.0), name="slope").msg is None
    assert checked(exp.model_diagnose, model="linear", show="frailzone", slice_features=["X0"]).msg is None
    assert checked(exp.model_explain, model="forest", show="pdp", uni_feature="X0").msg is None
    assert checked(exp.model_compare, models=["glm", "forest"], show="robustness_perf").msg is None
    checked(exp.model_fairness, model="glm", show="metrics", group_category=["X9"], reference_group=[0],
            protected_group=[1])
    # The user's table stays the user's: nothing done on the experiment's copy reaches it.
    exp.dataset.data.iloc[0, 0] = -1.0
    assert frame.iloc[0, 0] != -1.0
