"""Wrappers that turn a user's prediction and training functions into estimators.

A wrapper holds no model: ``fit`` validates the training data and hands it to
``fit_func``; ``predict`` and ``predict_proba`` return what the user's
functions return for X, untouched.
"""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from ...exceptions import KelvraError
from ...utils.validation import shown_value
from .._protocol import WeightRules, validate_training_input, with_kind
from ...threads import follows_thread_policy

_WRAPPER_WEIGHTS = WeightRules(
    error=KelvraError,
    shape_message="sample_weight shape mismatches the input",
    flatten_first=False,
    refuse_no_positive=True,
)


def _user_function(func, name, missing):
    """The user's function, or a refusal: ``missing`` when none was given, a sentence when it is no function."""
    if func is None:
        raise KelvraError(missing)
    if not callable(func):
        raise KelvraError(f"{name} should be a function; got {shown_value(func, typed=True)}.")
    return func


class RegressorWrapper(BaseEstimator, RegressorMixin):

    def __init__(self, predict_func=None, predict_proba_func=None, fit_func=None):
        self.predict_func = predict_func
        self.predict_proba_func = predict_proba_func
        self.fit_func = fit_func

    def __sklearn_tags__(self):
        # BaseEstimator comes first among the bases and would hide the mixin's kind.
        return with_kind(BaseEstimator.__sklearn_tags__(self), "regressor")

    def _validate_input(self, x, y, sample_weight):
        """Internal function for validating the inputs of the fit function.

        Samples with zero sample_weight are removed.
        Sample_weight would be normalized, such that the sum equals sample size.
        Will raise an error if only one sample is given.
        """
        return validate_training_input(self, x, y, sample_weight, classifier=False, rules=_WRAPPER_WEIGHTS)

    @follows_thread_policy
    def fit(self, X, y, sample_weight=None):
        X, y, sample_weight = self._validate_input(X, y, sample_weight)
        _user_function(self.fit_func, "fit_func", "Fit function not available.")(X, y, sample_weight)

    @follows_thread_policy
    def predict(self, X):
        return _user_function(self.predict_func, "predict_func", "predict function not provided.")(X)


class ClassifierWrapper(BaseEstimator, ClassifierMixin):

    def __init__(self, predict_func=None, predict_proba_func=None, fit_func=None, classes_=None):
        self.predict_func = predict_func
        self.predict_proba_func = predict_proba_func
        self.fit_func = fit_func
        self.classes_ = classes_

    def _more_tags(self):
        return {"binary_only": True}

    def __sklearn_tags__(self):
        # BaseEstimator comes first among the bases and would hide the mixin's kind.
        return with_kind(BaseEstimator.__sklearn_tags__(self), "classifier", binary_only=True)

    def _validate_input(self, x, y, sample_weight):
        """Internal function for validating the inputs of the fit function.

        Samples with zero sample_weight are removed.
        Sample_weight would be normalized, such that the sum equals sample size.
        Will raise an error if only one sample is given.
        The target label would be encoded as 0 and 1.
        """
        return validate_training_input(self, x, y, sample_weight, classifier=True, rules=_WRAPPER_WEIGHTS)

    @follows_thread_policy
    def fit(self, X, y, sample_weight=None):
        X, y, sample_weight = self._validate_input(X, y, sample_weight)
        _user_function(self.fit_func, "fit_func", "Fit function not available.")(X, y, sample_weight)

    @follows_thread_policy
    def decision_function(self, X):
        p = np.clip(self.predict_proba(X)[:, 1], 0.00001, 0.99999)
        return np.log(p / (1 - p))

    @follows_thread_policy
    def predict_proba(self, X):
        return _user_function(self.predict_proba_func, "predict_proba_func", "predict_proba function not provided.")(X)

    @follows_thread_policy
    def predict(self, X):
        return _user_function(self.predict_func, "predict_func", "predict function not provided.")(X)
