"""The base of the single-model diagnosers: the data every diagnoser works on."""

import numpy as np

from ..config import CLS_METRICS, REG_METRICS
from ..exceptions import KelvraError
from .utils import estimator_type
from ..threads import limited_call
from ..utils.weight_units import plain_unit_weights

TASK_TYPES = ("regression", "classification")


def _index_array(idx, n_rows, name):
    array = np.asarray(idx)
    if array.size == 0:
        return array.astype(int).ravel()
    if array.ndim != 1 or array.dtype.kind not in "iu":
        raise KelvraError(f"{name} should be a 1-D array of integer row positions.")
    if array.min() < -n_rows or array.max() >= n_rows:
        raise KelvraError(f"{name} holds row positions outside the data.")
    return array


def _per_row(values, n_rows, name):
    array = np.asarray(values).ravel()
    if len(array) != n_rows:
        raise KelvraError(f"{name} should have one value per row of x ({n_rows}), not {len(array)}.")
    return array


class BaseDiagnoser:
    """Holds a model (or its predictions) and the rows it is diagnosed on.

    ``estimator`` is a fitted model with ``predict`` (and ``predict_proba`` for a
    classifier, class 1 last), or None when the predictions are given to
    ``fit``.  ``task_type`` is "regression", "classification" or None; None is
    settled at ``fit``: given probabilities mean classification, then the
    estimator's declared type, then the presence of ``predict_proba``;
    otherwise regression.

    ``answers_given_are_the_models``: set by a caller whose predictions given
    to ``fit`` are the estimator's own answers for ``x`` (a service reading
    the ones its pipeline holds); the diagnoser then reads them where it
    would ask the estimator again for some of those rows.
    """

    answers_given_are_the_models = False

    def __init__(self, estimator, task_type, random_state):
        if task_type is not None and task_type not in TASK_TYPES:
            raise KelvraError("task_type should be either classification or regression.")
        self.estimator = estimator
        self.task_type = task_type
        self.random_state = random_state
        self._given_task_type = task_type

    def _settle_task_type(self, prediction_proba):
        if self._given_task_type is not None:
            return self._given_task_type
        if prediction_proba is not None:
            return "classification"
        kind = estimator_type(self.estimator) if self.estimator is not None else None
        if kind == "classifier":
            return "classification"
        if kind == "regressor":
            return "regression"
        if self.estimator is not None and hasattr(self.estimator, "predict_proba"):
            return "classification"
        return "regression"

    def fit(self, x, y, prediction, prediction_proba, train_idx, test_idx, sample_weight, feature_names,
            feature_types, target_name, predict_name):
        """Store the rows, predictions and split that the diagnostics read.

        Afterwards: ``x`` (2-D array of all rows), ``y``, ``pred`` and, for
        classification, ``pred_proba`` (1-D, class-1 probability) over all rows;
        ``train_idx``/``test_idx`` (integer row positions, both given or both
        None: then all rows form the test part and there is no training part);
        ``sample_weight`` (None or one per row); ``feature_names`` (a list;
        "X0", "X1", ... by default) and ``feature_types`` (all "numerical" by
        default); ``target_name`` and ``predict_name`` as given.  Bad input
        raises ``KelvraError`` before any attribute changes.
        """
        x = np.asarray(x)
        if x.ndim != 2:
            raise KelvraError("x should be a two-dimensional array.")
        n_rows, n_features = x.shape
        y = _per_row(y, n_rows, "y")
        task_type = self._settle_task_type(prediction_proba)
        prediction_given, proba_given = prediction is not None, prediction_proba is not None

        if prediction is None:
            if self.estimator is None:
                raise KelvraError("prediction should be given when there is no estimator.")
            prediction = limited_call(self.estimator.predict, x)
        pred = _per_row(prediction, n_rows, "prediction")

        pred_proba = None
        if task_type == "classification":
            if prediction_proba is None:
                if self.estimator is None:
                    raise KelvraError("prediction_proba should be given for classification without an estimator.")
                if not hasattr(self.estimator, "predict_proba"):
                    raise KelvraError("The estimator has no predict_proba for a classification task.")
                proba = np.asarray(limited_call(self.estimator.predict_proba, x))
                prediction_proba = proba[:, -1] if proba.ndim == 2 else proba
            pred_proba = _per_row(prediction_proba, n_rows, "prediction_proba").astype(float)

        if (train_idx is None) != (test_idx is None):
            raise KelvraError("train_idx and test_idx should be given together.")
        if train_idx is not None:
            train_idx = _index_array(train_idx, n_rows, "train_idx")
            test_idx = _index_array(test_idx, n_rows, "test_idx")

        if sample_weight is not None:
            # Every score of a diagnoser is a ratio of weighted sums: weights near the float limits are held in
            # an exact power-of-two unit where those sums neither overflow nor lose digits.
            given = _per_row(sample_weight, n_rows, "sample_weight").astype(float)
            sample_weight = plain_unit_weights(given)
            # The power of two the held weights were divided by: a weighted sum shown as such (a confusion
            # matrix's cell) is moved back to the weights' own unit by it, exactly.
            weight_exponent = int(np.frexp(float(given.max()))[1]) if sample_weight is not given else 0
        else:
            weight_exponent = 0

        if feature_names is None:
            feature_names = [f"X{j}" for j in range(n_features)]
        feature_names = list(feature_names)
        if len(feature_names) != n_features:
            raise KelvraError("feature_names should have one name per column of x.")
        if feature_types is None:
            feature_types = ["numerical"] * n_features
        feature_types = list(feature_types)
        if len(feature_types) != n_features:
            raise KelvraError("feature_types should have one type per column of x.")
        if any(kind not in ("numerical", "categorical") for kind in feature_types):
            raise KelvraError("feature_types should hold numerical or categorical.")

        self.task_type = task_type
        self.x = x
        self.y = y
        self.pred = pred
        self.pred_proba = pred_proba
        # Whether pred (and pred_proba) are answers the caller says are the estimator's own for x.
        self._model_answers_held = (self.estimator is not None and self.answers_given_are_the_models
                                    and prediction_given and (task_type != "classification" or proba_given))
        self.train_idx = train_idx
        self.test_idx = test_idx
        self.sample_weight = sample_weight
        self.weight_exponent = weight_exponent
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.target_name = target_name
        self.predict_name = predict_name

    def model_answers_held(self):
        """Whether ``pred`` and ``pred_proba`` hold the estimator's own answers for ``x`` (see the class)."""
        return getattr(self, "_model_answers_held", False)

    def get_metric(self):
        """The metric names of the task, in the order of its metric table."""
        if self.task_type == "regression":
            return list(REG_METRICS)
        if self.task_type == "classification":
            return list(CLS_METRICS)
        raise KelvraError("The task type is settled by fit; fit the diagnoser first.")


__all__ = ["BaseDiagnoser", "TASK_TYPES"]
