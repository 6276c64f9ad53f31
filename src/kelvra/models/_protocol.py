"""Pieces of the estimator protocol shared by the GLM, GAM, wrapper and XGB families.

Every family validates its training data the same way (scikit-learn's input
check, rows without a positive weight dropped, weights rescaled to the row
count, a single sample refused, two-label encoding for classifiers); they
differ only in the exception class, one message text and two weight rules,
which each family passes in as a :class:`WeightRules`.
"""

import functools
from copy import deepcopy
from dataclasses import dataclass

import numpy as np
from sklearn.preprocessing import LabelBinarizer
from sklearn.utils import ClassifierTags, RegressorTags
from sklearn.utils._param_validation import InvalidParameterError
from sklearn.utils.validation import check_array, check_is_fitted, validate_data

from ..threads import follows_thread_policy
from ..utils.byte_order import native_array
from ..utils.validation import shown_value
from ..utils.weight_units import unit_free_weights

_FEATURE_COUNT_MESSAGE = ("The number of features in predict is\n" + " " * 21
                          + "different from the number of features in fit.")


@dataclass(frozen=True)
class WeightRules:
    """How one family checks its sample weights."""

    error: type
    shape_message: str
    # GAM flattens the weights before comparing their length with the rows,
    # so any shape holding n values passes; the others accept n values or an
    # n x 1 column only.
    flatten_first: bool
    # GAM and the wrappers refuse weights without a positive entry; the GLM
    # leaves them to scikit-learn's own checks.
    refuse_no_positive: bool


def validate_xy(estimator, x, y, y_numeric=False):
    """scikit-learn's check of a feature matrix and target.

    Records ``n_features_in_`` on the estimator and flattens an n x 1 target
    (with scikit-learn's data-conversion warning); its errors pass unchanged.
    """
    x, y = validate_data(estimator, x, y, y_numeric=y_numeric)
    x, y = native_array(x), native_array(y)
    if y_numeric and y.dtype.kind in "USV":
        # scikit-learn converts only object targets; text must become numbers too.
        y = y.astype(np.float64)
    return x, y


def select_weighted_rows(x, y, sample_weight, rules):
    """Drop the rows without a positive weight and rescale the rest to sum to their count."""
    n_rows = x.shape[0]
    if sample_weight is None:
        return x, y, np.ones(n_rows)
    try:
        weights = np.asarray(sample_weight, dtype=float)
    except (TypeError, ValueError) as exc:
        raise rules.error("sample_weight should hold numbers.") from exc
    if rules.flatten_first:
        weights = weights.ravel()
        if weights.shape[0] != n_rows:
            raise rules.error(rules.shape_message)
    else:
        one_column = weights.ndim == 1 or (weights.ndim == 2 and weights.shape[1] == 1)
        if weights.ndim == 0 or weights.shape[0] != n_rows or not one_column:
            raise rules.error(rules.shape_message)
        weights = weights.ravel()
    # An infinite weight would turn every rescaled weight into 0 or NaN.
    if np.isposinf(weights).any():
        raise rules.error("Invalid sample_weight")
    kept = np.flatnonzero(weights > 0)  # NaN compares False and drops its row
    # Summed in an exact power-of-two unit: weights near the largest float would overflow the sum.
    x, y, weights = x[kept], y[kept], unit_free_weights(weights[kept])
    total = weights.sum()
    if total > 0:
        weights = weights.shape[0] * weights / total
    elif rules.refuse_no_positive:
        raise rules.error("Invalid sample_weight")
    return x, y, weights


def refuse_single_sample(x, error):
    if x.shape[0] == 1:
        raise error("n_samples=1")


def encode_two_labels(estimator, y, error):
    """Fit a new label binarizer on y and return y coded 0.0/1.0 (1.0 for the second sorted label).

    ``label_binarizer_`` and ``classes_`` are written before the class count is
    checked, so a rejected target leaves them describing that target.
    """
    estimator.label_binarizer_ = LabelBinarizer()
    estimator.label_binarizer_.fit(y)
    estimator.classes_ = estimator.label_binarizer_.classes_
    if len(estimator.classes_) > 2:
        raise error("multi-classification not supported")
    if len(estimator.classes_) == 1:
        raise error("Classifier can't train when only one class is present.")
    return estimator.label_binarizer_.transform(y) * 1.0


class ThresholdLabels:
    """Class labels read from the probability of the second class: strictly above 0.5 gives it.

    Callers holding the probabilities already (a pipeline predicting both at
    once) turn them into the labels ``predict`` would return without asking the
    model again.
    """

    def labels_from_proba(self, proba):
        positive = np.asarray(proba)
        if positive.ndim == 2:
            positive = positive[:, 1]
        return self.label_binarizer_.inverse_transform((positive > 0.5).astype(int))

    @follows_thread_policy
    def predict(self, X):
        """Class labels: the second class where its probability is strictly above 0.5."""
        return self.labels_from_proba(self.predict_proba(X))


def validate_training_input(estimator, x, y, sample_weight, *, classifier, rules):
    """The common validation of every family, in its documented order."""
    x, y = validate_xy(estimator, x, y, y_numeric=not classifier)
    x, y, sample_weight = select_weighted_rows(x, y, sample_weight, rules)
    refuse_single_sample(x, rules.error)
    if classifier:
        y = encode_two_labels(estimator, y, rules.error)
    return x, np.ravel(y), np.ravel(sample_weight)


def checked_prediction_input(estimator, X, finite=True):
    """X validated for prediction: scikit-learn's array check, then the fitted check, then the columns.

    The array check comes first, so invalid input to an unfitted estimator
    reports the input error. The columns must be as many as in fit, and are
    then held to scikit-learn's feature-name convention: a table whose column
    names differ from those of fit (another order included) is refused, and
    scikit-learn warns when only one of fit and predict had names. Reading
    columns by position alone would give another feature's values to each
    coefficient without a word. ``finite=False`` lets NaN and infinity through
    for a model that reports them itself.
    """
    checked = check_array(X, ensure_all_finite=finite)
    check_is_fitted(estimator)
    if checked.shape[1] != estimator.n_features_in_:
        raise ValueError(_FEATURE_COUNT_MESSAGE)
    validate_data(estimator, X, reset=False, skip_check_array=True)
    return native_array(checked)


def with_kind(tags, kind, binary_only=False):
    """Mark scikit-learn tags as a regressor's or a classifier's (kind None leaves them generic)."""
    if kind == "regressor":
        tags.estimator_type = "regressor"
        tags.regressor_tags = RegressorTags()
        tags.target_tags.required = True
    elif kind == "classifier":
        tags.estimator_type = "classifier"
        tags.classifier_tags = ClassifierTags(multi_class=not binary_only)
        tags.target_tags.required = True
    return tags


def kept_on_failure(estimator):
    """Snapshot of an estimator's state, restored by :func:`restore` when a fit fails half-way."""
    return dict(estimator.__dict__)


def restore(estimator, snapshot):
    estimator.__dict__.clear()
    estimator.__dict__.update(snapshot)


def keeps_earlier_fit(fit):
    """A ``fit`` that, refused or failed part way, leaves the estimator as it was before the call.

    Some settings (names of another width than X, say) can only be judged
    once X is read, which already records its width on the estimator.
    """
    @functools.wraps(fit)
    def guarded(self, *args, **kwargs):
        snapshot = kept_on_failure(self)
        try:
            return fit(self, *args, **kwargs)
        except BaseException:
            restore(self, snapshot)
            raise
    return guarded


def reads_rows_in_single_precision(estimator):
    """Whether ``estimator`` is one of this package's models that read every row in single precision.

    Such a model (a tree, a sum of trees) converts its rows to float32 at fit
    and at predict whatever it is given, and predicts each row from that row
    alone: handed float32 rows, or rows in blocks, it fits the same trees and
    gives the same answers bit for bit, without a float64 copy of the rows.
    """
    kind = type(estimator)
    return kind.__module__.startswith("kelvra.") and getattr(kind, "_rows_in_single_precision", False) is True


def predicts_rows_alone(estimator):
    """Whether ``estimator`` is one of this package's models whose answer for a row is that row's alone.

    Such a model (trees, sums of trees or of step functions) gives each row
    the same answer bit for bit whatever other rows it is asked with, so its
    rows may be predicted a block at a time.
    """
    kind = type(estimator)
    return kind.__module__.startswith("kelvra.") and (
        getattr(kind, "_rows_predicted_alone", False) is True or reads_rows_in_single_precision(estimator))


def fitted_column_names(estimator):
    """The column names of the table the estimator was last fitted on, or None.

    scikit-learn's input check records them (``feature_names_in_``) for a
    table whose column names are all texts, and drops them for any other input.
    """
    names = getattr(estimator, "feature_names_in_", None)
    return None if names is None else [str(name) for name in names]


def names_and_types_or_defaults(feature_names, feature_types, n_features, columns=None):
    """Copies of the given lists, or the defaults and "numerical" for every column; nothing is checked.

    The default names are ``columns`` (those of a fitted table), else X0, X1, ...:
    a model fitted on a table speaks of its columns, and settings that name
    features are read by those names.
    """
    if feature_names is not None:
        names = deepcopy(feature_names)
    elif columns is not None and len(columns) == n_features:
        names = list(columns)
    else:
        names = [f"X{i}" for i in range(n_features)]
    types = ["numerical"] * n_features if feature_types is None else deepcopy(feature_types)
    return names, types


def settle_names_and_types(feature_names, feature_types, n_features, refuse_duplicates, columns=None):
    """Copies of the given lists, or the defaults (``columns``, else X0, X1, ...) and "numerical" for every column.

    A list whose length differs from the column count would leave columns out
    of the model (or name columns that do not exist): it is refused. Repeated
    names are refused where one feature's record would replace another's.
    """
    names, types = names_and_types_or_defaults(feature_names, feature_types, n_features, columns)
    for label, values in (("feature_names", names), ("feature_types", types)):
        if len(values) != n_features:
            raise ValueError(f"{label} has {len(values)} entries, but X has {n_features} columns.")
    if refuse_duplicates:
        seen = set()
        for name in names:
            if name in seen:
                raise ValueError(f"Duplicate feature name: {shown_value(name)}.")
            seen.add(name)
    return names, types


def refuse_unknown_features(estimator, parameter, named, feature_names):
    """Refuse a setting that names a feature the model does not have, with the names it may use.

    ``named`` is the setting's feature names in the order given; a name
    matching no feature would otherwise be ignored without a word.
    """
    unknown = [name for name in named if name not in feature_names]
    if unknown:
        raise InvalidParameterError(
            f"The {parameter!r} parameter of {type(estimator).__name__} names {shown_value(unknown[0], literal=True)}, which is not a "
            f"feature; the features are {', '.join(map(str, feature_names))}.")
