"""One estimator joined to the dataset it learns from.

`ModelPipeline` hands the estimator the dataset's rows on the model scale
(features preprocessed by the dataset's ``xt``, target encoded by its ``yt``),
and gives the services and diagnosers the data they work on: the training,
test or all rows, and the data dictionary of a diagnoser's ``fit``.

Data on the model scale come from the dataset's cache (computed once per
preparation and feature list) and the predictions of the pipeline on its own
rows are cached beside them: every array handed out is read-only.

Rows: the pipeline's rows are the dataset's training and test rows (removed
outliers excluded), in the dataset's row order. "All rows" means these rows,
and the ``train_idx``/``test_idx`` of the data dictionary are positions into
them.
"""

import copy
import weakref

import numpy as np

from ..data.model_cache import frozen_in_place, read_only, remember_rows
from ..exceptions import KelvraError
from ..utils.row_sources import reads_described_rows
from ..utils.validation import shown_value
from ..models._protocol import ThresholdLabels, predicts_rows_alone, reads_rows_in_single_precision
from ..threads import limited_call, limited_threads
from .weighted_fit import fit_estimator


def _is_fitted(estimator):
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted

    try:
        check_is_fitted(estimator)
    except NotFittedError:
        return False
    except (TypeError, AttributeError):
        # Not a scikit-learn estimator (a plain object with predict, say):
        # whatever predicts has been trained by its owner.
        return callable(getattr(estimator, "predict", None))
    except Exception:
        # scikit-learn's check reads the estimator's tags, which some parents derive from
        # settings not checked yet (a solver given as a table): an estimator that tells
        # whether it is fitted is asked instead, and the setting is refused in words at fit.
        told = getattr(estimator, "__sklearn_is_fitted__", None)
        if not callable(told):
            raise
        return bool(told())
    return True


# Rows a model that reads them in single precision predicts at a time: its
# float32 copy of a block (a few MB) instead of one of every row.
_PREDICT_BLOCK_ROWS = 65_536


def _predict_all(estimator, x, classification):
    """(labels or values, probability of class 1 or None) of ``x``.

    A classifier whose labels are its thresholded probabilities gives both
    from one pass of the model over the rows.
    """
    n_rows = np.shape(x)[0]
    if n_rows > _PREDICT_BLOCK_ROWS and predicts_rows_alone(estimator):
        return _predict_in_blocks(estimator, n_rows, lambda start, stop: x[start:stop], classification)
    return _predict_rows(estimator, x, classification)


class TrainingColumns:
    """Training rows on the model scale, read on request: ``read(columns, dtype)`` puts those columns (positions
    among the model's features; None for every one) of every training row on the model scale, a new array.

    Handed to a model that reads its rows in more than one precision (``fit_from_columns``) so that the rows
    are never held as a whole in float64 for it."""

    def __init__(self, dataset, positions, names):
        self._dataset, self._positions, self._names = dataset, positions, tuple(names)
        self.shape = (positions.shape[0], len(self._names))

    def read(self, columns, dtype):
        chosen = self._names if columns is None else tuple(self._names[j] for j in columns)
        if not chosen:
            return np.empty((self.shape[0], 0), dtype=dtype)
        return self._dataset.model_rows(self._positions, chosen, dtype=dtype)


def _reads_training_columns(estimator):
    """Whether ``estimator`` is one of this package's models that fits from training columns read on request."""
    return type(estimator).__module__.startswith("kelvra.") and callable(getattr(estimator, "fit_from_columns", None))


def _predict_in_blocks(estimator, n_rows, rows_between, classification):
    """``_predict_all`` of ``n_rows`` rows given a block at a time: ``rows_between(start, stop)``."""
    blocks = [_predict_rows(estimator, rows_between(start, min(start + _PREDICT_BLOCK_ROWS, n_rows)),
                            classification)
              for start in range(0, n_rows, _PREDICT_BLOCK_ROWS)]
    return (np.concatenate([labels for labels, _ in blocks]),
            np.concatenate([proba for _, proba in blocks]) if classification else None)


def _predict_rows(estimator, x, classification):
    if not classification:
        return np.ravel(np.asarray(limited_call(estimator.predict, x))), None
    both = np.asarray(limited_call(estimator.predict_proba, x))
    if type(estimator).predict is ThresholdLabels.predict:
        prediction = estimator.labels_from_proba(both)
    else:
        prediction = limited_call(estimator.predict, x)
    return np.ravel(np.asarray(prediction)), both[:, 1]


def reuse_row_answers(answers, answered_rows, rows, answer):
    """The arrays of ``answers`` (each one value per row of the sorted ``answered_rows``, or None) at ``rows``.

    Rows not answered yet get ``answer(missing_rows)``'s values, asked once for all of them.
    """
    places = np.minimum(np.searchsorted(answered_rows, rows), max(len(answered_rows) - 1, 0))
    found = (answered_rows[places] == rows) if len(answered_rows) else np.zeros(len(rows), dtype=bool)
    if found.all():
        return tuple(None if values is None else values[places] for values in answers)
    fresh = answer(rows[~found])
    out = []
    for old, new in zip(answers, fresh):
        if old is None or new is None:
            out.append(None)
            continue
        values = np.empty(len(rows), dtype=np.result_type(old, new))
        values[found] = old[places[found]]
        values[~found] = new
        out.append(values)
    return tuple(out)


class ModelPipeline:
    """An estimator and its dataset.

    Parameters
    ----------
    dataset : kelvra.data.base.DataSet
        The prepared dataset; held by reference, never copied or written.
    estimator : estimator
        Fitted or not; ``fit`` trains it in place.
    name : str or None
        The pipeline's name; None takes the estimator's class name.
    """

    def __init__(self, dataset=None, estimator=None, name=None):
        self.dataset = dataset
        self.estimator = estimator
        self.name = type(estimator).__name__ if name is None else name
        # A trained model keeps the columns it was trained on, whatever
        # feature selection the dataset goes through later.
        self._feature_names = None
        self._feature_types = None
        self._predictions = None
        self._predictions_key = None
        if estimator is not None and _is_fitted(estimator):
            self._freeze_features()

    def __deepcopy__(self, memo):
        # The held predictions are handed out read-only; NumPy's deep copy of
        # an array is writable, so the copy's are frozen again.
        twin = type(self).__new__(type(self))
        memo[id(self)] = twin
        for key, value in self.__dict__.items():
            twin.__dict__[key] = copy.deepcopy(value, memo)
        for held in (twin._predictions or {}).values():
            frozen_in_place(held)
        if twin.__dict__.get("_test_scores") is not None:
            frozen_in_place((twin._test_scores[1],))
        return twin

    # ------------------------------------------------------------ features
    def _freeze_features(self):
        self._feature_names = list(self.dataset.feature_names)
        self._feature_types = list(self.dataset.feature_types)

    def use_features(self, names):
        """Take exactly these prepared features, in this order (the columns of a model fitted outside)."""
        self._feature_names = list(names)
        self._feature_types = [self.dataset.meta_info[name] for name in self._feature_names]
        self._predictions = self._predictions_key = self._test_scores = None

    def get_feature_names(self):
        """Feature names in model column order (the dataset's current ones until the pipeline is trained)."""
        names = self._feature_names if self._feature_names is not None else self.dataset.feature_names
        return list(names)

    def get_feature_types(self):
        """"numerical" or "categorical" for each feature, in model column order."""
        types = self._feature_types if self._feature_types is not None else self.dataset.feature_types
        return list(types)

    def get_target_name(self):
        return self.dataset.target_name

    # ---------------------------------------------------------------- rows
    @staticmethod
    def _part(train=False, test=False):
        return "train" if train else "test" if test else "all"

    def _rows(self, train=False, test=False):
        """Dataset positions of the training rows, the test rows, or both (train wins)."""
        # Whether the data are prepared, without a copy of each part's positions (what train_idx gives).
        if not self.dataset.is_prepared:
            raise KelvraError('Need to run "data_prepare" first.')
        return self.dataset.part_positions(self._part(train, test))

    def _weights(self, positions):
        if self.dataset.sample_weight_name is None:
            return None
        return np.asarray(self.dataset.get_sample_weight(positions), dtype=float)

    def get_raw_data(self, train=False, test=False):
        """(X, y, sample_weight) before preprocessing, what ``fit`` takes.

        X holds the raw columns of the dataset's current features (those a new
        ``fit`` trains on), its rows labelled as in the user's table; y the raw
        target, sample_weight the weights or None.
        """
        positions = self._rows(train=train, test=test)
        X = self.dataset.data[list(self.dataset.feature_names)].iloc[positions]
        X.index = self.dataset.labels_of(positions)  # the rows as the user labelled them
        return X, self.dataset.get_raw_y(positions), self._weights(positions)

    def get_data(self, train=False, test=False):
        """(X, y, sample_weight) on the model scale: X a 2-D float array in the model's
        feature order, y encoded (0/1 for classification), weights or None. No flag: all rows.

        The arrays are read-only and shared by every caller: copy one to change it."""
        self._rows(train=train, test=test)
        # A model given the table's own rows reads model-scale ones only where a service builds them: the
        # matrix of every row is not built for one part of them.
        return self.dataset.model_part(self._part(train, test), self.get_feature_names(),
                                       own_rows=reads_described_rows(self.estimator))

    def scored_rows(self, train=False, test=False):
        """(X, y) of the rows for a method that scores the estimator on them (permutation importance): the
        model-scale rows and targets of ``get_data``, except that a model given the table's own rows by
        their description is given them by position (``table_rows``), with no model-scale matrix built
        and kept for them (the training rows of a million-row table are 330 MB of float64)."""
        table_rows = getattr(self.estimator, "table_rows", None)
        if reads_described_rows(self.estimator) and table_rows is not None:
            positions = self.get_row_positions(train=train, test=test)
            return table_rows(positions), self.dataset.model_targets(self._part(train, test))[0]
        return self.get_data(train=train, test=test)[:2]

    def get_predictions(self, train=False, test=False):
        """(prediction, prediction_proba) of the estimator on the training, test or all rows, read-only.

        prediction_proba is the probability of class 1 for a classifier, None
        for a regressor. The estimator predicts all rows once; the result is
        kept until the data, the rows, the estimator or its training change.
        """
        self._rows()
        if not self._predictions_held():
            prediction, proba = self._predict_rows_in_use()
            self._predictions = {"all": (read_only(prediction), read_only(proba))}
            self._predictions_key = self._predictions_token()
        part = self._part(train, test)
        if part not in self._predictions:
            inside = self.dataset.part_offsets(part)
            prediction, proba = self._predictions["all"]
            self._predictions[part] = (read_only(prediction[inside]),
                                       None if proba is None else read_only(proba[inside]))
        return self._predictions[part]

    def _predict_rows_in_use(self):
        """(prediction, proba) of every row in use.

        When only the rows in use changed since the last prediction (outliers
        left out or restored), the rows predicted then keep their answers and
        only the others are predicted: leaving rows out predicts nothing again,
        and no copy of the matrix is made for it.
        """
        classification = self.dataset.task_type == "classification"
        positions = self.dataset.part_positions("all")
        names = tuple(self.get_feature_names())
        token = getattr(self.dataset, "model_values_token", None)
        held = getattr(self, "_predicted_rows", None)
        answers = self._answers_of_rows_in_use(classification, positions, names, token, held)
        # Noted once the answers are had: a predict that fails (or is interrupted) leaves the answers held
        # beside the rows they are of, so that a later change of rows reuses none at another row's place.
        self._predicted_rows = (token, names, self.estimator, positions)
        return answers

    def _answers_of_rows_in_use(self, classification, positions, names, token, held):
        """``_predict_rows_in_use``'s answers, given ``held``: the rows, features and estimator of the answers
        held."""
        if (held is None or self._predictions is None or token is None or held[0] is not token
                or held[1] != names or held[2] is not self.estimator):
            if predicts_rows_alone(self.estimator) and self.dataset.held_model_part("all", names) is None:
                # Each block of rows is put on the model scale as it is predicted: training scores its
                # model without the float64 matrix of every row, which the first service that reads
                # it builds. A model that reads single precision gets its blocks in it: the rows it would
                # convert them to, without the float64 block beside them.
                dtype = np.float32 if reads_rows_in_single_precision(self.estimator) else np.float64
                return _predict_in_blocks(self.estimator, positions.shape[0], lambda start, stop:
                                          self.dataset.model_rows(positions[start:stop], names, dtype=dtype),
                                          classification)
            return _predict_all(self.estimator, self.get_data()[0], classification)
        table_rows = getattr(self.estimator, "table_rows", None)
        if reads_described_rows(self.estimator) and table_rows is not None:
            # The rows restored are named to a model given the table's own rows by their positions: found by
            # their model-scale values, a row holding the median that fills a missing number would be taken
            # for an earlier row missing it, alike in every other cell.
            def rows_of(rows):
                return table_rows(rows)
        else:
            def rows_of(rows):
                return self.dataset.model_rows(rows, names)
        return reuse_row_answers(self._predictions["all"], held[3], positions, lambda rows: _predict_all(
            self.estimator, rows_of(rows), classification))

    def hold_predictions(self, prediction, proba=None):
        """Keep the estimator's answers on ``get_data()``'s rows (every row in use) as ``get_predictions``
        keeps its own: ``prediction`` its ``predict``, ``proba`` a classifier's ``predict_proba``. A caller that
        has just asked the estimator for them spares it a second pass over the rows."""
        self._rows()
        self._predicted_rows = (getattr(self.dataset, "model_values_token", None), tuple(self.get_feature_names()),
                                self.estimator, self.dataset.part_positions("all"))
        self._predictions = {"all": (read_only(np.ravel(np.asarray(prediction))),
                                     None if proba is None else read_only(np.asarray(proba)[:, 1]))}
        self._predictions_key = self._predictions_token()

    def held_predictions(self, train=False, test=False):
        """What ``get_predictions`` gives, when the estimator's predictions of these rows are held already;
        None otherwise (nothing is predicted)."""
        self._rows()
        return self.get_predictions(train=train, test=test) if self._predictions_held() else None

    def _predictions_token(self):
        return (self.dataset.model_scale_token, tuple(self.get_feature_names()), self.estimator)

    def _predictions_held(self):
        """The predictions held are those of the present data, features and estimator."""
        key, cached = self._predictions_token(), self._predictions_key
        return cached is not None and cached[0] is key[0] and cached[1] == key[1] and cached[2] is key[2]

    def held_test_scores(self, ask):
        """The estimator's calibration scores of the test rows, ``ask()``, read-only: asked once and held
        while the data, the rows in use, the features and the estimator stay those they were asked under,
        as the predictions are. Each diagnose service fits its reliability study on them: the model is
        not asked for the test rows again by a later one."""
        self._rows()
        key = (*self._predictions_token(), self.dataset.part_positions("test"))
        held = self.__dict__.get("_test_scores")
        if held is None or not (held[0][0] is key[0] and held[0][1] == key[1] and held[0][2] is key[2]
                                and held[0][3] is key[3]):
            held = (key, read_only(np.asarray(ask())))
            self._test_scores = held
        return held[1]

    def get_removed_data(self):
        """(X, y, sample_weight) of the rows the fairness study uses: the test rows, on the model scale."""
        return self.get_data(test=True)

    def get_row_positions(self, train=False, test=False):
        """Dataset positions of the rows that ``get_data`` gives for the same flags, in the same order."""
        return self._rows(train=train, test=test)

    # ------------------------------------------------------------ training
    def fit(self, X, y, sample_weight=None):
        """Train the estimator in place on raw rows (what ``get_raw_data(train=True)`` returns)."""
        names = list(self.dataset.feature_names)
        transformer = self.dataset.xt
        if transformer is None:
            raise KelvraError('Need to run "data_prepare" first.')
        if hasattr(X, "columns"):
            missing = [name for name in names if name not in X.columns]
            if missing:
                raise KelvraError(f"X lacks the feature {missing[0]}.")
            X = X[names]
        return self.fit_model_scale(transformer.transform(X), self.dataset.yt.transform(y), sample_weight)

    def training_data(self):
        """(X, y, sample_weight) that ``fit_model_scale`` trains on: the values of ``get_data(train=True)``.

        A model that reads its rows in single precision is handed them in
        float32, put on the model scale column by column from the table (or
        gathered from the matrix of every row when it is held): the same
        numbers, so the same model, without a float64 copy of the rows beside
        the model's own float32 one. The float32 rows are laid out column by
        column, as a tree builder reads them (one feature of a node's rows at
        a time). A model whose rows are predicted a block at a time gets the
        training rows alone on the model scale (the part ``get_data`` then
        hands out): neither builds the matrix of every row, which the first
        service that reads it builds. A model that reads its rows in float32
        and only some columns in float64 is handed a :class:`TrainingColumns`
        to read them from, a column set at a time.
        """
        names = self.get_feature_names()
        if _reads_training_columns(self.estimator):
            return (TrainingColumns(self.dataset, self._rows(train=True), names),
                    *self.dataset.model_targets("train"))
        if reads_rows_in_single_precision(self.estimator):
            rows = self.dataset.model_rows(self._rows(train=True), names, dtype=np.float32, order="F")
            return (rows, *self.dataset.model_targets("train"))
        if predicts_rows_alone(self.estimator):
            self._rows(train=True)
            return self.dataset.model_part("train", names, own_rows=True)
        return self.get_data(train=True)

    def fit_model_scale(self, X, y, sample_weight=None):
        """Train the estimator in place on rows already on the model scale (what ``get_data`` returns)."""
        with limited_threads(np.shape(X)[0]):
            if isinstance(X, TrainingColumns):
                self.estimator.fit_from_columns(X.read, y, sample_weight)
            else:
                # Its result (engine, None, self) is not used.
                fit_estimator(self.estimator, X, y, sample_weight)
        self._freeze_features()
        self._predictions = self._predictions_key = self._test_scores = None
        # Each preparation fits a target transformer of its own: it tells the
        # split (and target and weights) this estimator learned from.
        self.fitted_preparation = self.dataset.yt
        return self

    # ------------------------------------------------------ data dictionary
    def _training_rows_when_asked(self):
        """A function giving ``get_data(train=True)[0]`` while the data, the rows in use and the features are
        those of now; None once they have changed (the rows would then be other rows). The rows themselves
        where the dataset keeps no state to compare."""
        token = getattr(self.dataset, "model_scale_token", None)
        if token is None:
            return self.get_data(train=True)[0]
        names, owner = tuple(self.get_feature_names()), weakref.ref(self)

        def training_rows():
            pipeline = owner()
            if pipeline is None or getattr(pipeline.dataset, "model_scale_token", None) is not token or \
                    tuple(pipeline.get_feature_names()) != names:
                return None
            return pipeline.get_data(train=True)[0]
        return training_rows

    def get_data_dict(self):
        """A new dict of the keyword arguments of a diagnoser's fit, over all rows."""
        self._rows()
        train_pos = self.dataset.part_offsets("train")
        test_pos = self.dataset.part_offsets("test")
        x, y, weights = self.get_data()
        # The diagnosers gather the training and test rows of x: the cached
        # parts serve them without a copy. The training rows are taken from the
        # cache only when a diagnoser first gathers them (many read only the
        # test rows, or a few columns of the training ones).
        remember_rows(x, train_pos, self._training_rows_when_asked())
        remember_rows(x, test_pos, self.get_data(test=True)[0])
        prediction, proba = self.get_predictions()
        data = {"x": x, "y": y, "prediction": prediction}
        if self.dataset.task_type == "classification":
            data["prediction_proba"] = proba
        data.update({
            "train_idx": train_pos,
            "test_idx": test_pos,
            "sample_weight": weights,
            "feature_names": self.get_feature_names(),
            "feature_types": self.get_feature_types(),
            "target_name": self.get_target_name(),
            "predict_name": self.dataset.predict_name,
        })
        return data

    # ---------------------------------------------------- original scale
    def transform_original(self, feature_name, values):
        """Model-scale values of a feature, the target or the prediction back on the original scale.

        Returns (labels, kind), one label per value: kind "target" for the
        target and the prediction, else the feature's type. A categorical
        feature gives its category name at whole codes and "" anywhere else
        (between codes and outside their range), as tick labels need.
        """
        values = np.asarray(values)
        target = self.get_target_name()
        if feature_name in (target, self.dataset.predict_name, f"{target}_predict"):
            labels = self.dataset.yt.inverse_transform(values.astype(float).ravel())
            return np.asarray(labels).reshape(values.shape), "target"
        names = self.get_feature_names()
        if feature_name not in names:
            raise KelvraError(f"{shown_value(feature_name)} is not a feature of the model.")
        kind = self.get_feature_types()[names.index(feature_name)]
        xt = self.dataset.xt
        codes = values.astype(float)
        if kind != "categorical":
            return np.asarray(xt.inverse_transform_feature(feature_name, codes.ravel()),
                              dtype=float).reshape(values.shape), kind
        names_by_code = np.array([str(category) for category in xt.categories(feature_name)], dtype=object)
        flat = codes.ravel()
        labels = np.full(flat.shape[0], "", dtype=object)
        whole = np.isfinite(flat) & (flat == np.round(flat)) & (flat >= 0) & (flat < names_by_code.shape[0])
        labels[whole] = names_by_code[flat[whole].astype(int)]
        return labels.reshape(values.shape), kind
