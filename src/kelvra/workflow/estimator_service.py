"""Model training service: build the listed models, train them with timing,
register outside models and rank everything in leaderboards.

``ModelAPI`` catches nothing: an error of a pipeline, scorer, registry look-up or
estimator reaches the caller (the training panel reports a failed run itself).
"""

import time
import types
from copy import copy, deepcopy

import numpy as np
import pandas as pd
from sklearn.metrics import accuracy_score, check_scoring, r2_score
from sklearn.utils import ClassifierTags, RegressorTags, Tags, TargetTags
from sklearn.utils.validation import check_is_fitted

from ..diagnoser.utils import estimator_type
from ..exceptions import KelvraError
from ..utils.validation import ArgumentTypeError, shown_value
from ..threads import limited_call
from ..models import KVCLASSIFIER, KVREGRESSOR, get_model_name
from .leaderboard_scores import native_scores, refuse_unscorable
from .outside_model import OriginalScaleModel, in_code_order, no_probabilities_refusal, numeric_predictions
from .pipeline import ModelPipeline

# The decimals a leaderboard is read at: scores to 4, seconds to 1.
SCORE_DIGITS = 4
TIME_DIGITS = 1

# Keyword arguments each built-in model gets before its configuration entry.
# The interpretable models are named and typed after the dataset's features,
# so that their interpretations speak of the features the user knows and a
# nominal feature is one-hot (GLM) or a factor (GAM), never a quantity.
def _dataset_names(dataset):
    return {"feature_names": dataset.feature_names, "feature_types": dataset.feature_types}


_FIXED_KEYWORDS = {
    "glm": _dataset_names,
    "gam": _dataset_names,
    "tree": _dataset_names,
    "figs": _dataset_names,
    "ebm": _dataset_names,
    "reludnn": _dataset_names,
    "xgb1": _dataset_names,
    "xgb2": _dataset_names,
    "gaminet": lambda dataset: {"normalize": True, "reg_clarity": 0.1, "loss_threshold": 0.01,
                                "warm_start": True, "verbose": False},
}


def __sklearn_is_fitted__():
    """The fitted test attached to a registered model that has none: it is fitted."""
    return True


def _regression_score(self, X, y, sample_weight=None):
    y_pred = self.predict(X)
    return r2_score(y, y_pred, sample_weight=sample_weight)


def _classification_score(self, X, y, sample_weight=None):
    return accuracy_score(y, self.predict(X), sample_weight=sample_weight)


def _sklearn_tags(self):
    """Estimator tags of a registered model that has none, from its declared type.

    Recent scikit-learn reads an estimator's type only through its tags; its
    scorers refuse an object without them.
    """
    kind = getattr(self, "_estimator_type", None)
    return Tags(estimator_type=kind, target_tags=TargetTags(required=True),
                classifier_tags=ClassifierTags() if kind == "classifier" else None,
                regressor_tags=RegressorTags() if kind == "regressor" else None)


def _regressor_tags(self):
    """Tags of a model registered for a regression task without a declared type: its class's, as a regressor.

    ``class M(BaseEstimator, RegressorMixin)`` (the mixin after the base)
    declares no type to scikit-learn; the experiment's task says what it is.
    """
    try:
        tags = type(self).__sklearn_tags__(self)
    except Exception:  # no tags of its own, or tags that cannot be read: built from the type
        return _sklearn_tags(self)
    tags.estimator_type = "regressor"
    if tags.regressor_tags is None:
        tags.regressor_tags = RegressorTags()
    return tags


def _declared_type(estimator):
    # scikit-learn's is_regressor/is_classifier raise for objects without tags
    # (plain user models); the declared type is read without failing instead.
    return estimator_type(estimator)


def _check(condition, message):
    # Explicit, so that the checks hold under ``python -O`` too.
    if not condition:
        raise AssertionError(message)


def _checked_user_outputs(pipeline, support_hpo=False):
    """(prediction, a classifier's probabilities or None) of a user's model on every row in use, as it
    returned them, once it offers what the system calls; ``AssertionError`` if not.

    Its ``predict`` (and a classifier's two-column ``predict_proba``) answers
    the rows with numbers, one per row. Answers of that shape are kept as the
    pipeline's predictions, which the scores read next.
    """
    estimator = pipeline.estimator
    kind = _declared_type(estimator)
    if isinstance(estimator, OriginalScaleModel):
        # A model fitted on the table's own columns is given the rows in use by their positions: no
        # model-scale matrix is built for it.
        rows_x = estimator.table_rows(pipeline.get_row_positions())
        if kind == "classifier":
            # Asked twice of the same rows (probabilities, then labels): the rows are gathered from the
            # table once for both, each call given a frame of its own (see ``LoadedRows.keeping_rows``).
            with estimator.keeping_rows():
                return _user_outputs(pipeline, estimator, kind, rows_x, support_hpo)
    else:
        rows_x = pipeline.get_data()[0]
    return _user_outputs(pipeline, estimator, kind, rows_x, support_hpo)


def _user_outputs(pipeline, estimator, kind, rows_x, support_hpo):
    """``_checked_user_outputs`` of ``estimator`` (of declared type ``kind``) given ``rows_x``, every row in
    use."""
    proba = None
    if kind == "regressor":
        _check(hasattr(estimator, "predict"), "Model does not include function predict")
    elif kind == "classifier":
        _check(hasattr(estimator, "predict"), "Model does not include function predict")
        _check(hasattr(estimator, "predict_proba"), "Model does not include function predict_proba")
        proba = limited_call(estimator.predict_proba, rows_x)
        _check(np.shape(proba)[1:] == (2,), "Num of model predict_proba output columns should be 2")
    if support_hpo:
        _check(hasattr(estimator, "fit"), "Model does not include function fit")
    prediction = limited_call(estimator.predict, rows_x)
    values = np.ravel(numeric_predictions(prediction, estimator))
    if kind == "classifier":
        # Scored against the encoded target: other numbers (a model fitted on labels -1 and 1) are no class.
        other = values[np.isfinite(values) & (values != 0) & (values != 1)]
        if other.size:
            raise AssertionError("A classifier fitted on the model-scale rows should predict the class codes 0 and 1 "
                                 f"of the target; the model predicted {shown_value(other[0].item())}")
    # A prediction that does not flatten to one value per row cannot be
    # scored row by row; it would be flattened into another length.
    _check(np.size(prediction) == len(rows_x), "Model predict output should have one value per row")
    hold = getattr(pipeline, "hold_predictions", None)
    if hold is not None and np.ndim(prediction) == 1 and kind in ("regressor", "classifier"):
        hold(prediction, proba)
    return prediction, proba


def _one_training_row(pipeline, name):
    """The refusal of a built-in model given one training row to learn from (of positive weight, when weighted)."""
    targets = getattr(getattr(pipeline, "dataset", None), "model_targets", None)
    weights = None if targets is None else targets("train")[1]
    weighted = weights is not None and np.asarray(weights).size > 1
    kept = " of positive weight (rows of weight 0 count for nothing)" if weighted else ""
    remedy = "another split or other weights" if weighted else "another split"
    return (f'The training part holds one row{kept}: "{name}" needs at least 2 to learn from; prepare the data '
            f"with {remedy}.")


class ModelAPI:
    """Training service over one dataset.

    Parameters
    ----------
    dataset : kelvra.data.base.DataSet
        The prepared dataset; its task type picks the regression or the
        classification registry, its scorers score every model.
    model_list : iterable of str
        The built-in models to prepare ("glm", "gam", "xgb2", ...).
    model_item : dict
        Model name to {parameter: [kind, args, label, default]}; the defaults
        form the model configuration.
    highcode_mode : bool
        Kept for callers.
    """

    def __init__(self, dataset, model_list=None, model_item=None, highcode_mode=False):
        self.dataset = dataset
        self.model_list = model_list
        self.model_item = model_item
        self.highcode_mode = highcode_mode
        self.processed_data = {}
        self.model_config = self.model_config_setting()
        self.model_dict = self.model_prepare()
        self.custom_model_dict = {}
        self.registered_pipeline = {}
        self.training_record = {}
        # Model name to (pipeline, training positions, test positions) its
        # record's scores were taken of: a change of the rows in use since
        # (outliers removed or restored) has the leaderboards score it again.
        self._scored_on = {}
        # Model name to what a user should know of its training (a collapsed
        # network, unseen test categories).
        self.training_notes = {}
        self.training_failed_list = []
        self.cache = {}

    # ------------------------------------------------------------ preparation
    def make_pipeline(self, estimator):
        """A new pipeline of ``estimator`` over the service's dataset."""
        return ModelPipeline(dataset=self.dataset, estimator=estimator)

    def _registered(self, name):
        """The registered pipeline of that name; any other name is refused in words."""
        try:
            return self.registered_pipeline[name]
        except (KeyError, TypeError):
            pass
        shown = shown_value(name, quote=True)
        known = ", ".join(f'"{item}"' for item in self.registered_pipeline) or "none yet"
        if isinstance(name, str) and name in self.custom_model_dict:
            raise KelvraError(f'The model {shown} is trained but not registered; register it first with '
                              f'register(model={shown}). The registered models are {known}.')
        raise KelvraError(f"No registered model is named {shown}; the registered models are {known}.")

    def get_model(self, name):
        """The registered pipeline of that name (the object itself)."""
        return self._registered(name)

    def model_config_setting(self, param_dict=None):
        """A new configuration: every model's parameter defaults, replaced or extended by ``param_dict``."""
        result = {}
        for model_name, entries in self.model_item.items():
            result[model_name] = {}
            for param_name, entry in entries.items():
                result[model_name][param_name] = entry[3]
        if param_dict is not None:
            for model_name, values in param_dict.items():
                for param_name, value in values.items():
                    result[model_name][param_name] = value
        return result

    def model_prepare(self):
        """A new dict of untrained pipelines, one per listed model, configured from ``model_config``."""
        return self._prepared(self.model_list, self.model_config)

    def keywords_from_data(self, name):
        """The keyword arguments model ``name`` is always built with from the dataset."""
        return tuple(_FIXED_KEYWORDS[name](self.dataset)) if name in _FIXED_KEYWORDS else ()

    def prepare_with(self, names, param_dict=None):
        """New untrained pipelines of ``names``, each built with its defaults and ``param_dict``'s entries for it.

        The settings are the call's own: ``model_config`` and ``model_list``
        (what the training page set last) stay as they are, so that the same
        call builds the same models whatever was trained before.
        """
        return self._prepared(names, self.model_config_setting(param_dict))

    def _prepared(self, names, config):
        result = {}
        for name in names:
            task_type = self.dataset.task_type
            if task_type == "regression":
                registry = KVREGRESSOR
            elif task_type == "classification":
                registry = KVCLASSIFIER
            else:
                raise KelvraError("unsupported task type")
            if name not in _FIXED_KEYWORDS:
                raise KelvraError(f"Model {name} is not supported.")
            fixed = _FIXED_KEYWORDS[name](self.dataset)
            # A configured None (EBM's feature_names entry) leaves the dataset's value in place.
            configured = {key: value for key, value in config[name].items()
                          if not (value is None and key in fixed)}
            estimator = registry[name](**fixed, **configured)
            result[name] = self.make_pipeline(estimator)
        return result

    # ---------------------------------------------------------------- training
    @staticmethod
    def _fit(pipeline):
        fit_model_scale = getattr(pipeline, "fit_model_scale", None)
        if fit_model_scale is not None:
            # The dataset's cached model-scale rows: what fitting the raw rows
            # would compute again.
            rows = getattr(pipeline, "training_data", None)
            fit_model_scale(*(rows() if rows is not None else pipeline.get_data(train=True)))
        else:
            X, y, sample_weight = pipeline.get_raw_data(train=True)
            pipeline.fit(X, y, sample_weight)

    def singlerun(self, pipeline, name):
        """Train ``pipeline`` in place, score it and file the record under ``name``.

        A user's model that does not answer as registration asks (one number a
        row from ``predict``, two columns from a classifier's ``predict_proba``)
        is refused with registration's reason, naming it; nothing is filed.
        """
        start = time.time()
        try:
            self._fit(pipeline)
        except ValueError as exc:
            # The built-in estimators refuse one row as scikit-learn's checks ask, in its own terse words.
            if str(exc) != "n_samples=1" or get_model_name(pipeline.estimator) == "arbitrary":
                raise
            raise KelvraError(_one_training_row(pipeline, name)) from exc
        fit_time = time.time() - start
        if get_model_name(pipeline.estimator) == "arbitrary":
            # Trained on the encoded target, a classifier may still list its classes as 1, 0.
            pipeline.estimator = in_code_order(pipeline.estimator)
            kind = self._declare_task_type(pipeline.estimator)
            # Checked before training too, unless the estimator could offer it only once fitted.
            if kind == "classifier" and not hasattr(pipeline.estimator, "predict_proba"):
                raise no_probabilities_refusal(pipeline.estimator)
            # A user's model is ranked only when it answers as registration
            # asks: a leaderboard would score whatever its answers flatten to.
            try:
                prediction, proba = _checked_user_outputs(pipeline)
            except AssertionError as exc:
                raise KelvraError(f'The model "{name}" cannot be ranked: {exc}.') from None
            # The experiment's own trained copy answers as a registered model does.
            self._hand_on_arrays(pipeline, prediction, proba)
        record = self._scored_record(pipeline, name)
        record["fit_time"] = fit_time
        self.training_record[name] = record
        self.custom_model_dict[name] = pipeline
        notes = [note for note in (self._collapse_note(pipeline), getattr(pipeline.estimator, "training_note_", None),
                                   self._unseen_note(pipeline)) if note]
        self.training_notes.pop(name, None)
        if notes:
            self.training_notes[name] = " ".join(notes)

    def _declare_task_type(self, estimator):
        """The estimator's declared type; one that declares none on a regression task is made its regressor.

        Every explainer and diagnoser reads a model's type to score it (a
        regressor's ``predict``, a classifier's probabilities).
        """
        kind = _declared_type(estimator)
        if kind is None and getattr(self.dataset, "task_type", None) == "regression":
            estimator._estimator_type = kind = "regressor"
            estimator.__sklearn_tags__ = types.MethodType(_regressor_tags, estimator)
        return kind

    @staticmethod
    def _collapse_note(pipeline):
        if getattr(pipeline.estimator, "collapsed_", False):
            return ("The trained network predicts one constant value; another learning rate, "
                    "more epochs or other layer sizes may train it.")
        return None

    def _unseen_note(self, pipeline):
        """Which test categories the model never saw in training (it reads them as the reference level)."""
        finder = getattr(pipeline.estimator, "unseen_categories", None)
        if finder is None:
            return None
        unseen = finder(pipeline.get_data(test=True)[0])
        if not unseen:
            return None
        parts = []
        for feature, codes in unseen.items():
            labels = self.dataset.transform_original(feature, np.asarray(codes, dtype=float))[0]
            parts.append(f"{feature} ({', '.join(map(str, labels))})")
        return ("Categories of the test rows unseen in training, predicted as the reference level: "
                + "; ".join(parts) + ".")

    def evaluate(self, pipeline, name=None):
        """Signed test scores, then signed training scores, of every scorer of the dataset.

        Predictions that cannot be scored (NaN, infinite, probabilities outside
        [0, 1]) are refused naming the model (``name``, or the pipeline's).
        """
        # One scorer over all metrics asks the model for each kind of response
        # once per side, instead of once per metric.
        scoring = self.dataset.scoring
        record = {}
        if not scoring:
            return record
        refuse_unscorable(pipeline, pipeline.name if name is None else name,
                          self.dataset.task_type == "classification")
        # The pipeline's own predictions of its rows, kept for the diagnoses
        # that follow, scored by the native engine; the scorers where it cannot.
        native = native_scores(pipeline, scoring, self.dataset.task_type == "classification")
        if native is not None:
            return native
        scorer = check_scoring(None, scoring=scoring)
        for side in ("test", "train"):
            x, y, weights = pipeline.get_data(**{side: True})
            scores = scorer(pipeline.estimator, x, y, sample_weight=weights)
            record.update({f"{side}_{metric}": scores[metric] for metric in scoring})
        return record

    @staticmethod
    def _rows_in_use(pipeline):
        """(training, test) dataset positions the pipeline reads now; None for a pipeline that does not say."""
        positions = getattr(pipeline, "get_row_positions", None)
        if positions is None:
            return None
        return np.array(positions(train=True)), np.array(positions(test=True))

    def _scored_record(self, pipeline, name):
        """``evaluate``'s record, with the rows it was scored on kept beside it."""
        rows = self._rows_in_use(pipeline)
        record = self.evaluate(pipeline, name)
        self._scored_on.pop(name, None)
        if rows is not None:
            self._scored_on[name] = (pipeline, *rows)
        return record

    def _record_on_rows_in_use(self, name):
        """The record of ``name``, its scores taken again if the rows in use changed since they were taken.

        A model keeps its training (and its time); its test and training
        scores are those of the rows the diagnoses read now, so that the
        leaderboards and the accuracy table give one score of one model.
        """
        record = self.training_record[name]
        scored = self._scored_on.get(name)
        if scored is None:
            return record
        pipeline, train_rows, test_rows = scored
        now_train, now_test = self._rows_in_use(pipeline)
        if np.array_equal(train_rows, now_train) and np.array_equal(test_rows, now_test):
            return record
        # The record is updated in place: whoever holds it reads the same scores.
        record.update(self.evaluate(pipeline, name))
        self._scored_on[name] = (pipeline, now_train, now_test)
        return record

    # ------------------------------------------------------------ registration
    def register_model(self, pipeline=None, name=None, support_hpo=False):
        """Check, complete, score once and register a pipeline under ``name`` (default: its own).

        A model built outside the system must offer what the system calls:
        ``predict`` (and ``predict_proba`` with two columns for a classifier;
        ``fit`` too when ``support_hpo``); a failed check raises
        ``AssertionError`` and changes nothing.  A prediction of more than one
        dimension (one value per row) is flattened, one given as a list (or
        anything but an array) made an array, and probabilities given as
        a DataFrame or a list made an array, by wrappers installed on a copy
        of the estimator.  Missing ``score``, ``__sklearn_is_fitted__`` and estimator
        tags are attached.  The pipeline is scored unless a record of that name
        exists already.
        """
        # Later calls name the model by a text: any other name could never be asked for.
        if name is not None and not (isinstance(name, str) and name):
            raise KelvraError("name should be a non-empty string.")
        if get_model_name(pipeline.estimator) == "arbitrary":
            prediction, proba = _checked_user_outputs(pipeline, support_hpo)
            self._hand_on_arrays(pipeline, prediction, proba)

        if name is None:
            name = pipeline.name
        estimator = pipeline.estimator
        kind = self._declare_task_type(estimator)
        if not hasattr(estimator, "score"):
            if kind == "regressor":
                estimator.score = types.MethodType(_regression_score, estimator)
            elif kind == "classifier":
                estimator.score = types.MethodType(_classification_score, estimator)
        if not hasattr(estimator, "__sklearn_tags__"):
            estimator.__sklearn_tags__ = types.MethodType(_sklearn_tags, estimator)
        if kind == "classifier" and not hasattr(estimator, "classes_"):
            # The pipeline encodes the classes as 0 and 1; scorers read them here.
            estimator.classes_ = np.array([0, 1])
        if not hasattr(estimator, "__sklearn_is_fitted__"):
            estimator.__sklearn_is_fitted__ = __sklearn_is_fitted__
        if estimator.__sklearn_is_fitted__():
            try:
                check_is_fitted(estimator)
            except Exception:
                estimator.is_fitted_ = True

        # A model trained here keeps its measured training time under any name
        # it is registered as; only a model fitted elsewhere has none.
        trained_as = [key for key, held in self.custom_model_dict.items()
                      if held is pipeline and key in self.training_record]
        fit_time = self.training_record[trained_as[0]].get("fit_time", np.nan) if trained_as else np.nan
        pipeline.name = name
        if name not in self.training_record:
            record = self._scored_record(pipeline, name)
            record["fit_time"] = fit_time
            self.training_record[name] = record
        self.registered_pipeline[name] = pipeline

    @classmethod
    def _hand_on_arrays(cls, pipeline, prediction, proba):
        """Install array answers on a copy of the pipeline's estimator when its ``prediction`` or ``proba``
        (as it gave them) are not arrays of the shapes the services read."""
        scores_as_given = proba is not None and not isinstance(proba, np.ndarray)
        # A list (or a Series) of one value per row is one dimension too, yet LIME reads
        # the prediction's ``shape``: it is handed on as an array like the others.
        if len(np.shape(prediction)) != 1 or not isinstance(prediction, np.ndarray) or scores_as_given:
            try:
                cls._install_array_answers(pipeline, deepcopy, scores_as_given)
            except Exception:
                cls._install_array_answers(pipeline, copy, scores_as_given)

    @staticmethod
    def _install_array_answers(pipeline, make_copy, scores=False):
        """Give the pipeline a copy of its estimator whose ``predict`` returns one dimension, and (``scores``)
        whose probabilities and decision function are arrays.

        The services index a classifier's probabilities as an array (``[:, 1]``, ``.shape``), which a
        DataFrame or a list of a model's own does not take."""
        clone = make_copy(pipeline.estimator)
        # The copy's own methods: the user's object must not be called, nor changed.
        original_predict = clone.predict

        def predict(x):
            return np.ravel(original_predict(x))

        clone.predict = predict
        for method in ("predict_proba", "decision_function") if scores else ():
            original = getattr(clone, method, None)
            if original is not None:
                setattr(clone, method, lambda x, original=original: np.asarray(original(x)))
        pipeline.estimator = clone

    def get_model_config(self, model):
        """[parameter, value] pairs of a registered model's estimator."""
        estimator = self._registered(model).estimator
        if hasattr(estimator, "get_params"):
            params = estimator.get_params()
        else:
            params = estimator.__dict__
        return [[key, value] for key, value in params.items()]

    # ------------------------------------------------------------ leaderboards
    def _leaderboard(self, names, rank_metric):
        scoring = self.dataset.scoring
        metric_columns = ["test_" + m for m in scoring] + ["train_" + m for m in scoring]
        # No model yet still gives the board's columns: a table with no rows.
        table = pd.DataFrame([self._record_on_rows_in_use(name) for name in names] if names else None,
                             columns=None if names else metric_columns + ["fit_time"])
        table["Model"] = list(names)
        table["Time"] = table["fit_time"].copy()
        table.index = range(len(names))
        table = table[["Model"] + metric_columns + ["Time"]]
        if rank_metric is not None:
            _check_rank_metric(rank_metric, scoring, self.dataset.task_type)
            table = table.sort_values(by="test_" + rank_metric, ascending=False, na_position="last",
                                      kind="stable")
        for prefix in ("test_", "train_"):
            for metric, scorer in scoring.items():
                table[prefix + metric] = table[prefix + metric] * scorer._sign
        # Numbers, not texts, so that the board can be sorted and computed with;
        # rounded to the digits it is read at.
        for column in metric_columns:
            table[column] = pd.to_numeric(table[column], errors="coerce").astype(float).round(SCORE_DIGITS)
        table["Time"] = pd.to_numeric(table["Time"], errors="coerce").astype(float).round(TIME_DIGITS)
        return table

    def get_leaderboard(self, rank_metric=None):
        """Every recorded model with its plain test and training metrics and time; no rows without records.

        The scores are of the training and test rows in use now: after outliers
        are removed or restored, a model is scored again on the rows left (its
        training stays as it was).
        """
        return self._leaderboard(list(self.training_record), rank_metric)

    def weightless_test_note(self):
        """What the answers say of a regression's test rows that all weigh 0, or None."""
        weights = self.dataset.model_targets("test")[1]
        if weights is None or (np.asarray(weights) > 0).any():
            return None
        return "The test rows all weigh 0: every test score is undefined (NaN)."

    def get_leaderboard_registered(self, rank_metric=None):
        """The registered models that have a record, as in ``get_leaderboard``; no rows when there is none."""
        names = [name for name in self.registered_pipeline if name in self.training_record]
        return self._leaderboard(names, rank_metric).reset_index(drop=True)


def _check_rank_metric(rank_metric, scoring, task_type):
    """Refuse a rank metric that is not one of the scorer names, naming those it can rank by.

    Only a text can be a name: a list or an array would fail the look-up with
    an unhashable-type or truth-value error of its own.
    """
    message = (f"Unsupported value of rank_metric; the metrics of this {task_type} task are "
               f"{', '.join(scoring)}.")
    if not isinstance(rank_metric, str):
        raise ArgumentTypeError(message)
    if rank_metric not in scoring:
        raise KelvraError(message)


__all__ = ["ModelAPI", "__sklearn_is_fitted__"]
