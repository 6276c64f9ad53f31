"""Input checks shared by the model families built on outside libraries (tree sums, EBM, ReLU networks).

They follow scikit-learn's own checks and messages, so these estimators behave
like any scikit-learn estimator on bad input before the library sees it.
"""

import numpy as np
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from kelvra.utils.byte_order import native_array
from kelvra.utils.weight_units import unit_weights


def binary_only(tags):
    """Estimator tags of a classifier of two classes."""
    tags.classifier_tags.multi_class = False
    return tags


def checked_fit_input(estimator, X, y, sample_weight, classifier):
    """(X, y, weights): validated arrays, rows of zero weight dropped; weights None when none were given.

    The weights are handed on in a unit of their own (``unit_weights``): the
    libraries behind these models are not scale-free.

    A classifier's target must hold exactly two classes, written to ``classes_``.
    """
    X, y = validate_data(estimator, X, y, y_numeric=not classifier, ensure_min_samples=2)
    X, y = native_array(X), native_array(y)
    if classifier:
        check_classification_targets(y)
        estimator.classes_ = np.unique(y)
        if len(estimator.classes_) != 2:
            raise ValueError("Only binary classification is supported; the target has "
                             f"{len(estimator.classes_)} class(es).")
    if sample_weight is None:
        return X, y, None
    weights = _check_sample_weight(sample_weight, X, ensure_non_negative=True)
    if not (weights > 0).any():
        raise ValueError("sample_weight should hold a positive weight.")
    # A weight that is 0 in single precision beside the others (1e-300 beside 1)
    # counts for nothing: its row goes with the rows of weight 0, which the
    # libraries refuse or would still read (bins, sketches).
    weights = unit_weights(weights)
    kept = weights > 0
    return X[kept], y[kept], weights[kept]


def checked_predict_input(estimator, X):
    check_is_fitted(estimator)
    return native_array(validate_data(estimator, X, reset=False))
