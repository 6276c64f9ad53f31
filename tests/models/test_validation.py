"""The training-data validation every family shares: weights, single samples and labels."""

import re

import numpy as np
import pytest

from kelvra.exceptions import KelvraError
from kelvra.models.gam import GAMClassifier, GAMRegressor
from kelvra.models.glm import GLMClassifier, KvLinearRegression
from kelvra.models.wrapper.general import ClassifierWrapper, RegressorWrapper

GLM_LENGTH = "sample_weight shape mismatches the input"
GAM_LENGTH = "sample_weight shape does not match the input shape."

FAMILIES = {
    "glm": (KvLinearRegression, GLMClassifier, ValueError, GLM_LENGTH),
    "gam": (GAMRegressor, GAMClassifier, ValueError, GAM_LENGTH),
    "wrapper": (RegressorWrapper, ClassifierWrapper, KelvraError, GLM_LENGTH),
}

LENGTH = "length"  # the family's own length message
EMPTY = "empty"    # no row keeps a positive weight

# (weights, rows, outcome): outcome is (kept rows, rescaled weights) or a failure marker / message.
WEIGHT_CASES = [
    ([0, 1, 1, 2], 4, ([1, 2, 3], [0.75, 0.75, 1.5])),
    ([2, 0, 2, 4], 4, ([0, 2, 3], [0.75, 0.75, 1.5])),
    ([5, 5, 5], 3, ([0, 1, 2], [1.0, 1.0, 1.0])),
    ([-1, 2, 2], 3, ([1, 2], [1.0, 1.0])),
    ([np.nan, 1, 1, 2], 4, ([1, 2, 3], [0.75, 0.75, 1.5])),
    ([1, 3], 2, ([0, 1], [0.5, 1.5])),
    ([0, 0, 3], 3, "n_samples=1"),
    ([0, 0, 0, 0], 4, EMPTY),
    ([1, 1, 1], 4, LENGTH),
    ([1, 1, 1, 1, 0], 4, LENGTH),
    ([[1], [2], [1], [4]], 4, ([0, 1, 2, 3], [0.5, 1.0, 0.5, 2.0])),
    ([[1, 2, 1, 4]], 4, "row"),  # GAM flattens first and accepts it; the others refuse it
    (2.0, 4, LENGTH),
    ([[1, 1], [1, 1], [1, 1], [1, 1]], 4, LENGTH),
    ([1, np.inf, 1, 1], 4, "Invalid sample_weight"),
]


def expected_failure(family, outcome, classifier):
    _, _, error, length = FAMILIES[family]
    if outcome == LENGTH:
        return error, length
    if outcome == "row":
        return (None, None) if family == "gam" else (error, length)
    if outcome == EMPTY:
        if family == "glm":
            # The GLM leaves empty weights to scikit-learn: the label binarizer refuses no labels.
            return (ValueError, None) if classifier else (None, None)
        return error, "Invalid sample_weight"
    if isinstance(outcome, str):
        return error, outcome
    return None, None


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("classifier", [False, True], ids=["regressor", "classifier"])
@pytest.mark.parametrize("weights, rows, outcome", WEIGHT_CASES)
def test_weight_table(family, classifier, weights, rows, outcome):
    regressor_class, classifier_class, _, _ = FAMILIES[family]
    estimator = classifier_class() if classifier else regressor_class()
    x = np.arange(rows * 2, dtype=float).reshape(rows, 2)
    y = np.array(["a", "b"] * rows)[:rows] if classifier else np.arange(rows, dtype=float)
    if classifier and rows == 4:
        y = np.array(["a", "b", "a", "b"])
    error, message = expected_failure(family, outcome, classifier)
    if error is not None:
        with pytest.raises(error, match=None if message is None else "^" + re.escape(message) + "$"):
            estimator._validate_input(x, y, weights)
        return
    if outcome == "row":
        outcome = ([0, 1, 2, 3], [0.5, 1.0, 0.5, 2.0])
    if outcome == EMPTY:  # GLM regressor: empty arrays, no error of its own
        x_out, y_out, w_out = estimator._validate_input(x, y, weights)
        assert x_out.shape == (0, 2) and y_out.shape == (0,) and w_out.shape == (0,)
        return
    kept, rescaled = outcome
    x_out, y_out, w_out = estimator._validate_input(x, y, weights)
    np.testing.assert_array_equal(x_out, x[kept])
    np.testing.assert_allclose(w_out, rescaled)
    assert w_out.ndim == 1 and y_out.ndim == 1
    if not classifier:
        np.testing.assert_array_equal(y_out, y[kept])


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.DataConversionWarning")
@pytest.mark.parametrize("family", list(FAMILIES))
def test_single_sample_and_label_rules(family):
    regressor_class, classifier_class, error, _ = FAMILIES[family]
    with pytest.raises(error, match="^n_samples=1$"):
        regressor_class()._validate_input([[1.0, 2.0]], [3.0], None)
    x = np.arange(12, dtype=float).reshape(6, 2)

    clf = classifier_class()
    x_out, y_out, w_out = clf._validate_input(x, np.array([7, 3, 7, 3, 3, 7]), None)
    assert list(clf.classes_) == [3, 7] and list(y_out) == [1.0, 0.0, 1.0, 0.0, 0.0, 1.0]
    assert list(w_out) == [1.0] * 6
    _, y_out, _ = clf._validate_input(x, np.array(["b", "a", "b", "a", "a", "b"]).reshape(-1, 1), None)
    assert list(clf.classes_) == ["a", "b"] and list(y_out) == [1.0, 0.0, 1.0, 0.0, 0.0, 1.0]

    with pytest.raises(error, match="^multi-classification not supported$"):
        clf._validate_input(x, np.array([1, 2, 3, 1, 2, 3]), None)
    assert list(clf.classes_) == [1, 2, 3] and len(clf.label_binarizer_.classes_) == 3
    # A label met only in dropped rows does not count.
    _, y_out, _ = clf._validate_input(x, np.array([1, 2, 3, 1, 2, 1]), [1, 1, 0, 1, 1, 1])
    assert list(clf.classes_) == [1, 2]
    with pytest.raises(error, match="^Classifier can't train when only one class is present.$"):
        clf._validate_input(x, np.array([1, 2, 1, 2, 1, 1]), [1, 0, 1, 0, 1, 1])


@pytest.mark.parametrize("family", list(FAMILIES))
def test_target_shapes_and_types(family):
    regressor_class, _, _, _ = FAMILIES[family]
    x = np.arange(8, dtype=float).reshape(4, 2)
    with pytest.warns(Warning):  # scikit-learn's data-conversion warning for a column target
        _, y_out, _ = regressor_class()._validate_input(x, np.arange(4.0).reshape(-1, 1), None)
    assert y_out.shape == (4,)
    _, y_out, _ = regressor_class()._validate_input(x, np.array([1, 2, 3, 4], dtype=object), None)
    assert y_out.dtype == float
    with pytest.raises(ValueError):
        regressor_class()._validate_input(np.array([[1.0, np.nan], [2.0, 3.0]]), [1.0, 2.0], None)
    with pytest.raises(ValueError):
        regressor_class()._validate_input(x, ["a", "b", "c", "d"], None)
    estimator = regressor_class()
    estimator._validate_input(x, np.arange(4.0), None)
    assert estimator.n_features_in_ == 2
