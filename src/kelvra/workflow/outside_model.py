"""Models fitted outside the system, given the inputs they were fitted on.

Every service hands a model the dataset's rows on the model scale (min-max
scaled numbers, ordinal category codes, the target encoded 0/1 for
classification).  A model the user fitted on a DataFrame of the original
columns knows them by name (``feature_names_in_``): it is wrapped in
`OriginalScaleModel`, which takes model-scale rows, gives the model the rows of
the table as loaded behind them (``LoadedRows``: each value to the bit, missing
values as the table holds them, each column in its loaded dtype), and turns
the model's answers back onto the model scale.  A model fitted on an array
(``n_features_in_`` only) is taken to be fitted on the model scale, in the
dataset's feature order, and must take that many columns; a classifier of
those that lists its classes as the codes 1, 0 is wrapped in
`CodeOrderModel`, which gives its probabilities in code order.  Whatever
cannot fit is refused with a message saying what the model must accept.
"""

import copy

import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.utils import ClassifierTags, RegressorTags, Tags, TargetTags
from sklearn.utils.validation import check_is_fitted

from ..diagnoser.utils import estimator_type
from ..exceptions import KelvraError
from ..utils.row_sources import DescribedRows, TableRows
from ..utils.validation import shown_value
from .loaded_rows import LoadedRows


def check_estimator_instance(model):
    """Refuse an estimator class given where an instance belongs."""
    if isinstance(model, type):
        raise KelvraError(f"model should be an estimator instance, not the class {model.__name__}: "
                          f"pass {model.__name__}().")


def no_probabilities_refusal(estimator):
    """The refusal of a classifier without ``predict_proba``, naming its class."""
    return KelvraError(f"{type(estimator).__name__} offers no predict_proba: a model for a "
                       "classification task should give class probabilities.")


def offers_probabilities_once_fitted(estimator):
    """Whether an unfitted estimator lacking ``predict_proba`` may offer it once fitted.

    scikit-learn's meta-estimators offer ``predict_proba`` as their fitted
    step does (``available_if``): a StackingClassifier's default final step
    is built by its fit, so the unfitted object has none. Its class still
    defines the method, which a class without it (LinearSVC) does not.
    """
    return hasattr(type(estimator), "predict_proba")


def untrained_clone(estimator):
    """A new, unfitted estimator with the user's settings, for the experiment to train.

    Training the user's own instance would tie the experiment's results to
    whatever later fits that instance.  An object that scikit-learn cannot
    clone (no ``get_params``, a constructor that alters its arguments or keeps
    one under another name, so that ``get_params`` cannot read it) is
    deep-copied instead, as registration copies it.
    """
    try:
        return clone(estimator)
    except (TypeError, RuntimeError, AttributeError):
        return kept_copy(estimator)


def kept_copy(estimator):
    """A deep copy of a fitted estimator, so that refitting the user's object changes nothing here."""
    try:
        return copy.deepcopy(estimator)
    except Exception as exc:
        raise KelvraError(f"The model {type(estimator).__name__} cannot be copied ({type(exc).__name__}: "
                          f"{exc}); the experiment keeps its own copy of each model it is given.") from exc


def _check_fitted(estimator):
    try:
        check_is_fitted(estimator)
    except NotFittedError:
        raise KelvraError(f"The model {type(estimator).__name__} is not fitted: fit it before registering "
                          "it, or train it with model_train(model=...).") from None
    except (TypeError, AttributeError):
        # Not a scikit-learn estimator: whatever predicts was trained by its owner.
        pass


def _answering_step(estimator):
    """Who answers ``predict``: a pipeline's last step, by its name, else the estimator itself."""
    steps = getattr(estimator, "steps", None)
    if isinstance(steps, list) and steps:
        name, step = steps[-1]
        return f'its step "{name}" ({type(step).__name__})'
    return type(estimator).__name__


# What pandas infers for an object array of plain numbers (no text, no flags, no missing marker).
_NUMBER_KINDS = ("floating", "integer", "mixed-integer-float")


def numeric_predictions(prediction, estimator):
    """The predictions as an array of numbers, or a refusal naming the step that returned something else."""
    values = np.asarray(prediction)
    if values.dtype.kind in "biuf":
        return values
    flat = values.ravel()
    # An object array of numbers (a model that builds its answer from Python floats) holds numbers all the same.
    if values.dtype == object and flat.size and pd.api.types.infer_dtype(flat, skipna=False) in _NUMBER_KINDS:
        return values.astype(np.float64)
    example = next((value for value in flat if not isinstance(value, (bool, np.bool_, int, float, np.number))),
                   flat[0] if flat.size else None)
    if isinstance(example, np.generic):
        example = example.item()
    kind = "text" if isinstance(example, str) else f"{type(example).__name__}"
    raise KelvraError(f"The model's predictions are not numbers: {_answering_step(estimator)} returned "
                      f"{kind} values such as {shown_value(example, literal=True)}. A registered model should predict "
                      "numbers: the target on its own scale, or the class codes 0 and 1 of a classifier.")


def _unknown_labels(estimator, labels, classes):
    """The refusal of a classifier that predicts a label the target does not hold, naming one."""
    known = set(classes)
    try:
        example = next((label for label in labels if label not in known), labels[0] if len(labels) else None)
    except TypeError:  # a label that cannot be looked up (a list, say)
        example = labels[0]
    if isinstance(example, np.generic):
        example = example.item()
    return KelvraError(f"The model predicts labels that are not the target's classes: {_answering_step(estimator)} "
                       f"returned {shown_value(example, literal=True)}, where the target's classes are "
                       f"{', '.join(shown_value(label, literal=True) for label in classes)}.")


def _failing_step(estimator, frame):
    """(name, step, error) of the first step of a pipeline that cannot transform ``frame``; None otherwise."""
    steps = getattr(estimator, "steps", None)
    if not isinstance(steps, list):
        return None
    data = frame
    for name, step in steps[:-1]:
        if step is None or isinstance(step, str):
            continue  # "passthrough" and dropped steps
        try:
            data = step.transform(data)
        except Exception as exc:  # noqa: BLE001 - only looked at to name the step
            return name, step, exc
    return None


def _unread_columns(estimator, frame, exc):
    """The refusal of a model that cannot read its columns in the data's own types, naming the failing step."""
    failing = _failing_step(estimator, frame)
    where = "The model" if failing is None else f'The model\'s step "{failing[0]}" ({type(failing[1]).__name__})'
    error = exc if failing is None else failing[2]
    types = ", ".join(f"{name}: {dtype}" for name, dtype in frame.dtypes.items())
    return KelvraError(f"{where} cannot read the columns it is given ({type(error).__name__}: {error}). It is "
                       f"given its columns in the data's own types ({types}); a model fitted on columns cast to "
                       "another type (categories cast to text, say) should cast them in a step of its own.")


class _FittedUserModel:
    """What scikit-learn asks of a fitted estimator, for a view of the user's fitted ``estimator`` of kind
    ``_estimator_type``: its settings are the model's own."""

    def get_params(self, deep=True):
        inner = getattr(self.estimator, "get_params", None)
        return inner(deep=deep) if inner is not None else dict(vars(self.estimator))

    def __sklearn_is_fitted__(self):
        return True

    def __sklearn_tags__(self):
        kind = self._estimator_type
        return Tags(estimator_type=kind, target_tags=TargetTags(required=True),
                    classifier_tags=ClassifierTags() if kind == "classifier" else None,
                    regressor_tags=RegressorTags() if kind == "regressor" else None)


class OriginalScaleModel(_FittedUserModel):
    """A model fitted on the original columns, seen by the services as a model-scale one.

    Parameters
    ----------
    estimator : fitted estimator
        The user's model; never changed.
    dataset : kelvra.data.base.DataSet
        The prepared dataset whose inverse transform gives the original values.
    columns : list of str
        The model's own columns (its ``feature_names_in_``), which are also
        the pipeline's features in that order.
    """

    # Rows told by their description (``DescribedRows``) are built from the table directly.
    reads_described_rows = True

    def __init__(self, estimator, dataset, columns):
        self.estimator = estimator
        self.dataset = dataset
        self.columns = list(columns)
        self._estimator_type = estimator_type(estimator)
        if self._estimator_type == "classifier":
            self.classes_ = np.array([0, 1])
            self._proba_columns = self._class_codes()

    def _class_codes(self):
        # The model's probability columns follow its own class order; the
        # services read the column of class code 1 (the second sorted label).
        classes = getattr(self.estimator, "classes_", None)
        target = list(self.dataset.yt.classes_)
        codes = None
        if classes is not None and len(classes) == 2:
            try:
                codes = self.dataset.yt.transform(np.asarray(classes, dtype=object))
            except (ValueError, TypeError):
                codes = None
        if codes is None or not np.all(np.isfinite(codes)) or sorted(codes) != [0.0, 1.0]:
            raise KelvraError(f"The model's classes {list(classes) if classes is not None else None} are not "
                              f"the target's classes {target}.")
        return np.argsort(codes)

    def _loaded(self):
        """The loaded rows of the model's columns, built anew when the dataset's table or preparation changes."""
        dataset = self.dataset
        key = (dataset.model_scale_token, id(dataset.data))
        held = getattr(self, "_loaded_rows", None)
        if held is None or held[0] != key:
            held = (key, LoadedRows(dataset, self.columns))
            self._loaded_rows = held
        return held[1]

    def keeping_rows(self, gathered=None):
        """A context within which the table's rows gathered for a frame are kept for the next frame of the
        same rows, starting from ``gathered`` (see ``LoadedRows.keeping_rows``)."""
        return self._loaded().keeping_rows(gathered)

    def table_rows(self, positions):
        """The rows of the loaded table at ``positions``, as this model's ``predict`` and ``predict_proba``
        take them in place of model-scale rows."""
        return TableRows(positions, len(self.columns))

    def original_frame(self, X):
        """Model-scale rows as the rows of the table as loaded: its cells where the values are its own,
        in the dtypes the columns were loaded with (see ``LoadedRows``). ``TableRows`` and
        ``DescribedRows`` are built from the table by position."""
        loaded = self._loaded()
        if isinstance(X, TableRows):
            return loaded.rows_at(X.positions)
        if isinstance(X, DescribedRows):
            frame = loaded.described_frame(X)
            if frame is not None:
                return frame
            X = X.values()
        positions = loaded.part_positions(X)
        X = np.asarray(X, dtype="float64")
        if X.ndim != 2 or X.shape[1] != len(self.columns):
            raise KelvraError(f"The feature matrix should have {len(self.columns)} columns.")
        return loaded.frame(X, positions)

    def missing_numbers(self, X):
        """Per cell of model-scale rows X of the table (a part's own array, or rows noted as copies of it),
        whether the table lacks that number: the model-scale rows hold its fill there, and this model is given
        a missing value. None when the rows behind X are not known."""
        loaded = self._loaded()
        positions = loaded._base_positions([X]) if np.ndim(X) == 2 and np.shape(X)[1] == len(self.columns) \
            else None
        if positions is None:
            return None
        table = self.dataset.data[self.columns].iloc[np.asarray(positions, dtype=np.int64)]
        mask = np.zeros((len(table), len(self.columns)), dtype=bool)
        for j, name in enumerate(self.columns):
            if loaded.codecs[j].kind == "numerical":
                mask[:, j] = table[name].isna().to_numpy(dtype=bool)
        return mask

    def _answer(self, method, X):
        frame = self.original_frame(X)
        try:
            return np.asarray(getattr(self.estimator, method)(frame))
        except (TypeError, ValueError) as exc:
            raise _unread_columns(self.estimator, frame, exc) from exc

    def predict(self, X):
        prediction = np.ravel(self._answer("predict", X))
        if self._estimator_type == "classifier":
            try:
                return self._label_codes(prediction)
            except (ValueError, TypeError):
                raise _unknown_labels(self.estimator, prediction.astype(object), self.dataset.yt.classes_) from None
        return numeric_predictions(prediction, self.estimator).astype("float64")

    def _label_codes(self, labels):
        """The target's codes of the model's predicted ``labels`` (1-D), as the target's encoding gives them.

        A classifier predicts a few distinct labels over many rows: each distinct label is encoded once and
        the codes spread back to the rows (the encoding reads a Python object per label, which at a million
        rows costs a tenth of a second). Labels numpy cannot sort, or that are not all texts or all numbers,
        are encoded row by row."""
        try:
            distinct, inverse = np.unique(labels, return_inverse=True)
        except TypeError:
            distinct = None
        if distinct is not None and labels.dtype == object:
            kinds = {str if isinstance(value, str) else bool if isinstance(value, (bool, np.bool_)) else
                     float if isinstance(value, (int, float, np.integer, np.floating)) else None
                     for value in distinct}
            if len(kinds) != 1 or None in kinds:
                distinct = None
        if distinct is None:
            return self.dataset.yt.transform(labels.astype(object))
        return self.dataset.yt.transform(distinct.astype(object))[np.ravel(inverse)]

    def predict_proba(self, X):
        return self._answer("predict_proba", X)[:, self._proba_columns]

    @property
    def decision_function(self):
        """The user's classifier's decision function, favouring class code 1; absent when the model has none."""
        if self._estimator_type != "classifier" or getattr(self.estimator, "decision_function", None) is None:
            raise AttributeError(f"{type(self.estimator).__name__} has no decision_function")
        return self._decision_function

    def _decision_function(self, X):
        scores = np.asarray(self._answer("decision_function", X), dtype="float64")
        if scores.ndim == 2 and scores.shape[1] == 1:
            scores = scores[:, 0]
        if scores.ndim != 1:
            raise KelvraError(f"The model's decision_function gives scores of shape {scores.shape}; "
                              "a binary classifier gives one score per row.")
        # A binary decision function favours the model's second class; the services read it as
        # favouring class code 1, which is the model's first class when its labels sort the other way.
        return scores if self._proba_columns[1] == 1 else -scores

    def fit(self, X, y, sample_weight=None):
        """Train the user's model on model-scale rows given back in its original columns and labels."""
        target = self.dataset.yt.inverse_transform(np.asarray(y, dtype="float64"))
        kwargs = {} if sample_weight is None else {"sample_weight": sample_weight}
        self.estimator.fit(self.original_frame(X), target, **kwargs)
        return self

    def __repr__(self):
        return f"OriginalScaleModel({self.estimator!r})"


def _lists_codes_reversed(estimator):
    """Whether a classifier fitted on the encoded target lists its classes as the codes 1, 0 (its probability
    columns, and the class its decision function favours, then follow that order)."""
    classes = getattr(estimator, "classes_", None)
    if classes is None or estimator_type(estimator) != "classifier":
        return False
    codes = np.asarray(classes)
    if codes.dtype.kind not in "biuf":
        return False  # text labels: a model fitted on the encoded target lists numbers
    return codes.shape == (2,) and codes[0] == 1 and codes[1] == 0


def in_code_order(estimator):
    """``estimator``, or a classifier listing its classes as the codes 1, 0 seen through `CodeOrderModel`."""
    return CodeOrderModel(estimator) if _lists_codes_reversed(estimator) else estimator


class CodeOrderModel(_FittedUserModel):
    """A classifier fitted on model-scale rows and the encoded target whose classes are listed as 1, 0, seen by
    the services as one that lists them 0, 1.

    Every service reads a classifier's second probability column, and its decision function, as favouring
    class code 1; this model's own second column is class 0's. Its answers are otherwise its own.

    Parameters
    ----------
    estimator : fitted classifier
        The user's model; never changed.
    """

    def __init__(self, estimator):
        self.estimator = estimator
        self.classes_ = np.array([0, 1])
        self._estimator_type = "classifier"

    def _reversed(self):
        # Read at each call: a model refitted (hyper-parameter search) may list its classes otherwise then.
        return _lists_codes_reversed(self.estimator)

    @property
    def _proba_columns(self):
        """The model's own probability columns of class codes 0 and 1 (read by the SHAP engines)."""
        return np.array([1, 0]) if self._reversed() else np.array([0, 1])

    @property
    def n_features_in_(self):
        return self.estimator.n_features_in_

    def predict(self, X):
        return self.estimator.predict(X)

    def predict_proba(self, X):
        proba = np.asarray(self.estimator.predict_proba(X))
        return proba[:, ::-1] if self._reversed() and proba.ndim == 2 else proba

    @property
    def decision_function(self):
        """The user's decision function, favouring class code 1; absent when the model has none."""
        if getattr(self.estimator, "decision_function", None) is None:
            raise AttributeError(f"{type(self.estimator).__name__} has no decision_function")
        return self._decision_function

    def _decision_function(self, X):
        scores = np.asarray(self.estimator.decision_function(X))
        return -scores if self._reversed() else scores

    def fit(self, X, y, sample_weight=None):
        kwargs = {} if sample_weight is None else {"sample_weight": sample_weight}
        self.estimator.fit(X, y, **kwargs)
        return self


    def __repr__(self):
        return f"CodeOrderModel({self.estimator!r})"


def fit_outside_model(pipeline):
    """Give a pipeline's outside model the inputs it was fitted on, or refuse it.

    Changes the pipeline (its features and estimator) only when the model is
    accepted; returns nothing.
    """
    estimator = pipeline.estimator
    check_estimator_instance(estimator)
    _check_fitted(estimator)
    dataset = pipeline.dataset
    names = getattr(estimator, "feature_names_in_", None)
    if names is not None:
        names = [str(name) for name in names]
        candidates = list(dataset.feature_names_user_select)
        unknown = [name for name in names if name not in candidates]
        if unknown:
            raise KelvraError(f'The model was fitted on the column "{unknown[0]}", which is not a feature '
                              f"of the prepared data; it should take columns among {', '.join(candidates)}.")
        adapted = OriginalScaleModel(estimator, dataset, names)
        pipeline.use_features(names)
        pipeline.estimator = adapted
        return
    count = getattr(estimator, "n_features_in_", None)
    features = pipeline.get_feature_names()
    if count is not None and count != len(features):
        raise KelvraError(f"The model takes {count} columns, but the data has {len(features)} features. "
                          "A model fitted on an array should take the features "
                          f"({', '.join(features)}) in this order, on the model scale; a model fitted on "
                          "a DataFrame of the original columns is given those columns.")
    pipeline.estimator = in_code_order(estimator)


__all__ = ["CodeOrderModel", "OriginalScaleModel", "check_estimator_instance", "fit_outside_model", "in_code_order",
           "kept_copy", "no_probabilities_refusal", "numeric_predictions", "offers_probabilities_once_fitted",
           "untrained_clone"]
