"""Exact SHAP values of linear models: each feature's term minus its mean over the background.

A linear score is a sum of one term per feature (a GLM's categorical feature
is the sum of its one-hot columns), so its interventional Shapley value is
that term at the row minus the term's mean over the background, and the base
value is the score's mean over the background. A classifier is explained on
its decision function (the log-odds of a logistic model), the scale on which
it is linear.

The closed form is used only after it has reproduced the model's own score
on the first rows of the background.
"""

import numpy as np

from .._core import glm as _design
from ..models import get_model_name
from ..threads import limited_threads
from ._response import is_regressor_like
from ._shap_inputs import scoring_model

# Background rows on which the closed form must reproduce the model's score.
_CHECKED_ROWS = 1000


class _Terms:
    """A linear score as ``intercept`` plus the sum of ``per_feature(X)``, one column per feature."""

    def __init__(self, per_feature, intercept, score, output, inputs=None):
        self._per_feature = per_feature
        self.intercept = intercept
        self.score = score
        self.output = output
        # The unwrapped model's inputs (None for the built-in GLM, read directly).
        self.inputs = inputs

    def per_feature(self, X):
        with limited_threads(len(X)):
            return self._per_feature(X)


def _glm_terms(estimator, n_features):
    """The built-in GLM: its design matrix, one block of columns per feature (``effects_``)."""
    coef = np.ravel(np.asarray(estimator.coef_, dtype=float))
    owners = np.full(len(coef), -1)
    for record in estimator.effects_["1D"].values():
        owners[list(record["fidx_dummy"])] = record["fidx"][0]
    if (owners < 0).any() or owners.max() >= n_features:
        return None
    starts = np.searchsorted(owners, np.arange(n_features + 1)).astype(np.int64)
    if np.array_equal(np.sort(owners), owners):
        # Each feature's columns side by side in feature order: the native engine sums the blocks.
        def per_feature(X):
            return _design.block_contributions(estimator._get_processed_data(X), coef, starts)
    else:
        weights = np.zeros((len(coef), n_features))
        weights[np.arange(len(coef)), owners] = coef

        def per_feature(X):
            return estimator._get_processed_data(X) @ weights
    classifier = not is_regressor_like(estimator)
    score = estimator.decision_function if classifier else estimator.predict
    return _Terms(per_feature, float(np.ravel(estimator.intercept_)[0]), score,
                  "log-odds" if classifier else "prediction")


def _sklearn_terms(inputs, n_features, regressor):
    """A scikit-learn linear model fed the rows' columns, one to one or traced back to them."""
    if not type(inputs.model).__module__.startswith("sklearn.linear_model"):
        return None
    model = scoring_model(inputs.model)
    coef = np.asarray(getattr(model, "coef_", np.empty(0)), dtype=float)
    width = n_features if inputs.owners is None else len(inputs.owners)
    if coef.size != width or (coef.ndim == 2 and coef.shape[0] != 1):
        return None
    coef = np.ravel(coef)
    intercept = float(np.ravel(getattr(model, "intercept_", 0.0))[0])
    if regressor:
        score, output = model.predict, "prediction"
    else:
        if not hasattr(model, "decision_function"):
            return None
        # The decision function favours the model's last class; the system may score the other one.
        sign = 1.0 if inputs.positive == len(model.classes_) - 1 else -1.0
        coef, intercept = sign * coef, sign * intercept
        output = "log-odds" if hasattr(model, "predict_proba") and "Logistic" in type(inputs.model).__name__ \
            else "decision function"

        def score(Z):
            return sign * model.decision_function(Z)
    # A feature's term is the sum of the terms of the columns made from it.
    return _Terms(lambda X: inputs.per_feature(inputs.transform(X) * coef), intercept,
                  lambda X: score(inputs.transform(X)), output, inputs)


def linear_terms(estimator, inputs, background):
    """The linear terms of a GLM or scikit-learn linear model, or None when the model is not one."""
    n_features = background.shape[1]
    if get_model_name(estimator) == "glm":
        terms = _glm_terms(estimator, n_features)
    elif inputs is not None:
        terms = _sklearn_terms(inputs, n_features, is_regressor_like(estimator))
    else:
        terms = None
    if terms is None:
        return None
    rows = background[:_CHECKED_ROWS]
    try:
        expected = np.ravel(np.asarray(terms.score(rows), dtype=float))
        rebuilt = terms.intercept + terms.per_feature(rows).sum(axis=1)
    except Exception:
        return None
    scale = max(1.0, float(np.max(np.abs(expected))) if expected.size else 1.0)
    if expected.shape != rebuilt.shape or not np.allclose(rebuilt, expected, rtol=1e-7, atol=1e-9 * scale):
        return None
    return terms


class LinearContributions:
    """SHAP values of linear terms against a background.

    The background's values are kept: the global view explains the background
    itself, and a million-row sample is then explained at the cost of one
    design matrix.
    """

    def __init__(self, terms, background):
        self._terms = terms
        self.output = terms.output
        self.inputs = terms.inputs
        self._background = background
        centred = terms.per_feature(background)
        self._means = centred.mean(axis=0)
        centred -= self._means
        self._background_values = centred
        self._base = terms.intercept + float(self._means.sum())

    def explain(self, X):
        values = self._background_values if X is self._background else self._terms.per_feature(X) - self._means
        return values, np.full(len(X), self._base)
