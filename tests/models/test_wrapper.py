"""Estimators around the user's prediction and training functions."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from kelvra.exceptions import KelvraError
from kelvra.models.wrapper.general import ClassifierWrapper, RegressorWrapper


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return "ignored"


def test_wrappers_without_functions():
    for wrapper_class in (RegressorWrapper, ClassifierWrapper):
        wrapper = clone(wrapper_class())
        assert set(wrapper.get_params()) >= {"predict_func", "predict_proba_func", "fit_func"}
        with pytest.raises(KelvraError, match="^Fit function not available.$"):
            wrapper.fit([[0.0], [1.0]], [0, 1])
        with pytest.raises(KelvraError, match="^predict function not provided.$"):
            wrapper.predict([[0.0]])
        # Something given that is no function is named, not called.
        for name in ("fit_func", "predict_func"):
            with pytest.raises(KelvraError, match=f"^{name} should be a function; got list \\[1, 2\\].$"):
                wrapper_class(**{name: [1, 2]}).fit([[0.0], [1.0]], [0, 1]) if name == "fit_func" else \
                    wrapper_class(**{name: [1, 2]}).predict([[0.0]])
    with pytest.raises(KelvraError, match="^predict_proba_func should be a function; got str \"p\".$"):
        ClassifierWrapper(predict_proba_func="p").predict_proba([[0.0]])
    clf = ClassifierWrapper(classes_=["x"])
    with pytest.raises(KelvraError, match="^predict_proba function not provided.$"):
        clf.decision_function([[0.0]])
    with pytest.raises(KelvraError):
        clf.fit([[0.0], [1.0]], ["no", "yes"])
    assert list(clf.classes_) == ["no", "yes"]  # replaced by validation before the missing function
    assert "_more_tags" not in vars(RegressorWrapper) and ClassifierWrapper()._more_tags() == {"binary_only": True}


def test_fit_hands_the_validated_data_to_the_training_function():
    fit_func = Recorder()
    clf = ClassifierWrapper(fit_func=fit_func, classes_=["unused"])
    X = np.arange(10, dtype=float).reshape(5, 2)
    assert clf.fit(X, ["yes", "no", "yes", "no", "no"], [0, 1, 1, 1, 1]) is None
    (x_seen, y_seen, w_seen), = fit_func.calls
    np.testing.assert_array_equal(x_seen, X[1:])
    assert list(y_seen) == [0.0, 1.0, 0.0, 0.0] and w_seen.sum() == pytest.approx(4)
    assert list(clf.classes_) == ["no", "yes"] and clf.n_features_in_ == 2

    reg_fit = Recorder()
    RegressorWrapper(fit_func=reg_fit).fit(X, np.arange(5.0))
    assert list(reg_fit.calls[0][2]) == [1.0] * 5


def test_prediction_returns_the_users_output_unchanged():
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    seen = []
    column = np.array([[0.2], [0.7]])
    wrapper = RegressorWrapper(predict_func=lambda X: seen.append(X) or column, predict_proba_func=lambda X: 1)
    assert wrapper.predict(frame) is column and seen[0] is frame
    assert not hasattr(wrapper, "predict_proba") and not hasattr(wrapper, "decision_function")

    proba = np.array([[1.0, 0.0], [0.0, 1.0], [0.5, 0.5], [0.3, 0.3]])
    clf = ClassifierWrapper(predict_func=lambda X: proba[:, 1], predict_proba_func=lambda X: proba)
    assert clf.predict_proba(None) is proba
    np.testing.assert_array_equal(clf.predict(None), proba[:, 1])  # no threshold, no labels
    bound = np.log(0.99999 / 0.00001)
    np.testing.assert_allclose(clf.decision_function(None), [-bound, bound, 0.0, np.log(0.3 / 0.7)])
    with pytest.raises(IndexError):
        ClassifierWrapper(predict_proba_func=lambda X: np.array([0.1, 0.9])).decision_function(None)


def test_functions_are_looked_up_at_each_call():
    wrapper = RegressorWrapper(predict_func=lambda X: 1)
    wrapper.set_params(predict_func=lambda X: 2)
    assert wrapper.predict(None) == 2


@pytest.mark.parametrize("weights, message", [
    ([1, 1, 1, 0], "sample_weight shape mismatches the input"),
    ([0, 0, 0], "Invalid sample_weight"),
    ([0, 0, 5], "n_samples=1"),
])
def test_validation_errors_are_kelvra_errors(weights, message):
    wrapper = RegressorWrapper(fit_func=Recorder())
    with pytest.raises(KelvraError) as caught:
        wrapper.fit(np.zeros((3, 1)), [1.0, 2.0, 3.0], weights)
    assert str(caught.value) == message
