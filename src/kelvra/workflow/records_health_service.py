"""The data quality service: integrity checks, train/test drift and outlier detection.

One dispatcher, ``DataQualityAPI.data_quality(show=...)``, checks the one
prepared dataset of a data workflow service.  The raw included columns and the
split positions are snapshots taken when the service is built; the feature
matrix that detectors are fitted on is read from the dataset at every call.
"""

import inspect
from functools import partial
import numbers
import weakref
from copy import deepcopy

import numpy as np
import pandas as pd
from sklearn.manifold import TSNE
from sklearn.preprocessing import MinMaxScaler, StandardScaler

from ..utils.kernel import display
from ..utils.figures import new_figure, show_figure
from ..config import CONSISTENCY_AUDIT_LIST, DRIFT_LIST, OUTLIER_DETECTION_LIST
from ..config.estimator_settings import od_param_items, param_render
from ..data.consistency_audit.consistency_audit import DataIntegrityCheck
from ..data.consistency_audit.utils import escaped_format
from ..data.binned_density import histogram_with_density
from ..data.binned_violins import draw_binned_violins
from ..data.holdout_audit.holdout_audit import TrainTestValidation
from ..data.outlier_detection import DETECTOR_CLASSES, KvOD, od_name_items
from ..exceptions import cause_line
from ..utils import KelvraError, KelvraInfo, TestResult, parameter_check, render_validation, safe_execute
from ..utils.progress import busy
from ..utils.results import add_notes, show_table, succeeded
from ..utils.validation import FIGSIZE, Number, refuses_unread, unread_checks, unsupported_value
from ..diagnoser.utils import categorical_names
from ._distance_scale import say_wd1_scale
from ._marginal_bins import level_labels
from .outside_model import untrained_clone

DATASET_CHOICES = ["all", "train", "test"]
_SINGLE_DETECTOR_KEYS = ("od_score_distribution", "od_marginal_outlier_distribution")
_METHOD_MESSAGE = "method should be a detector or the name of a fitted detector."
_PREPARE_MESSAGE = 'Need to run "data_prepare" first'
# The options each key reads (every key reads the sample it looks at); another option given to it is
# refused by name.  The t-SNE map takes remove_outliers and never removes (several detectors, one map).
_DETECTOR_OPTIONS = ("dataset", "method", "threshold", "remove_outliers", "figsize")
_READS = {
    "integrity_single_column_check": ("dataset",),
    "integrity_duplicated_samples": ("dataset",),
    "integrity_highly_correlated_features": ("dataset",),
    "drift_test_distance": ("dataset", "distance_metric", "psi_buckets", "show_feature", "figsize"),
    "drift_test_info": ("dataset",),
    "od_score_distribution": _DETECTOR_OPTIONS,
    "od_marginal_outlier_distribution": _DETECTOR_OPTIONS,
    "od_tsne_comparison": _DETECTOR_OPTIONS,
}
_DRIFT_MESSAGE = 'Need to run "data_prepare" first: drift compares the training and the test rows.'
_DRIFT_KEYS = ("drift_test_distance", "drift_test_info")
_PAIRING_MESSAGE = "The length of method should be the same as that of threshold."
# What a refused outlier call puts back: the registry, its sample and the sample's views.
_SAMPLE_STATE = ("custom_model_dict", "dataset_type", "consistency_audit_module", "support_ttv", "ttv_module",
                 "outlier_using_data", "_raw_ttv_module")


def rendered_od_param_items():
    """The outlier-detector parameter table with every default turned into its constructor value."""
    return {key: {name: entry[:3] + [param_render(key, name, entry[3])] for name, entry in params.items()}
            for key, params in od_param_items.items()}


class DataQualityAPI:
    """Integrity, drift and outlier analyses of the dataset of ``records_service``.

    ``model_item`` is the outlier-detector parameter table (element [3] of each
    parameter entry is its value); by default the rendered ``od_param_items``.
    """

    def __init__(self, records_service, model_item=None):
        self.records_service = records_service
        self.dataset = records_service.dataset
        self.model_item = rendered_od_param_items() if model_item is None else model_item
        self.processed_data = {}
        self.model_list = od_name_items
        self.model_config = self.model_config_setting()
        self.model_dict = self.model_prepare()
        self.custom_model_dict = {}
        self.training_record = {}
        self.training_failed_list = []
        self.cache = {}
        self.embedding = None
        self.consistency_audit_module = None
        self.support_ttv = None
        self.ttv_module = None
        self.outlier_using_data = None
        self.dataset_type = None
        # The detectors' "train" and "test" samples are the split's parts with every row, as the "all" sample
        # holds every row of the table: rows left out as outliers stay in them, so that a removal, which
        # replaces the earlier one, finds them again whenever this service was built.
        self.train_idx = deepcopy(getattr(self.dataset, "_train_idx", None))
        self.test_idx = deepcopy(getattr(self.dataset, "_test_idx", None))
        # Row labels are positions: the leakage check reads them as both.
        # A column selection is already a snapshot (pandas copies on write):
        # no eager copy of the whole table.
        self.data = self.dataset.data_init[self.dataset.included_feature].reset_index(drop=True)
        # Where the stored embedding came from, so that a plot never draws
        # the coordinates of other rows.
        self._embedding_origin = None
        self._raw_ttv_module = None
        self._sample_held = None

    # ------------------------------------------------------------ dispatcher
    @safe_execute
    @refuses_unread(_READS)
    def data_quality(self, show=None, distance_metric="PSI", dataset="all", method=None, threshold=0.999,
                     remove_outliers=False, psi_buckets="uniform", show_feature=None, figsize=(8, 6)):
        """Data quality analysis: integrity checks, drift tests and outlier detection.

        show : "integrity_single_column_check", "integrity_duplicated_samples"
            or "integrity_highly_correlated_features"
            Checks of each column, duplicated rows, and pairs of highly
            correlated features, on the rows of ``dataset`` ("all" by default,
            "train" or "test").
        show : "drift_test_distance" or "drift_test_info"
            The distance of each feature between the training and the test
            rows by ``distance_metric`` ("PSI" by default over ``psi_buckets``
            "uniform" or "quantile" buckets, "WD1" or "KS"), or the
            distributions of ``show_feature`` alone; the sizes of both parts
            and their energy distance.  WD1 is measured on the model scale,
            where a numerical feature runs from 0 to 1 over the whole table:
            times the column's range (max - min) it is in the column's units.
            They compare the two parts: a ``dataset`` other than "all" is
            refused.
        show : "od_score_distribution", "od_marginal_outlier_distribution"
            or "od_tsne_comparison"
            The outlier scores of the detector ``method`` on the rows of
            ``dataset`` with the cut at quantile ``threshold`` (default
            0.999); the features of the rows above it against the others; a
            t-SNE map of the rows that each detector of a list flags.
            ``remove_outliers=True`` leaves the flagged rows out of the data.

        ``method`` is a detector object (kelvra's own, from
        ``kelvra.data.outlier_detection``, or any object with ``fit(X)``,
        ``predict(threshold=...)`` and, once fitted, a ``score`` per row), or
        the name of one already fitted on this sample; a list of them for
        "od_tsne_comparison", with a list of as many levels in ``threshold``
        or one number for them all.  A detector equal to one already fitted
        on this sample (same class and settings) is not fitted again: the
        message names the one shown.  A detector that fails, or answers
        something else than one score or label per row, is refused naming
        it, and the call keeps nothing.
        An option the key does not read is refused, naming it and the key's options.
        ``figsize`` is (width, height) in inches, 1 to 5,000 pixels a side at the
        figure's dpi (0.01 to 50 inches at 100 dpi).
        """
        if isinstance(threshold, np.ndarray) and threshold.ndim == 0:
            threshold = threshold.item()  # a 0-d array is its one number (np.float64(0.99) already is a float)
        if isinstance(method, list) and _is_level(threshold) and isinstance(show, str) \
                and show == "od_tsne_comparison":
            # One level for every detector of the list (the default level included).
            threshold = [threshold] * len(method)
        show_list = CONSISTENCY_AUDIT_LIST + OUTLIER_DETECTION_LIST + DRIFT_LIST
        argument_valid_dict = {key: [] for key in show_list}
        argument_valid_dict.update({
            # Options of one view are checked for every view, as that view would (the others ignore them).
            "general": [[figsize, "figsize", FIGSIZE, False],
                        [dataset, "dataset", ["all", "train", "test"], False],
                        [distance_metric, "distance_metric", ["PSI", "WD1", "KS"], False],
                        [psi_buckets, "psi_buckets", ["uniform", "quantile"], False],
                        [show_feature, "show_feature", self.dataset.feature_names, False],
                        [remove_outliers, "remove_outliers", bool, False],
                        # A level given to a view with no detector: one level, or a list of them, as the
                        # outlier views take it.
                        *unread_checks(show, OUTLIER_DETECTION_LIST,
                                       [threshold, "threshold", list, True, float] if isinstance(threshold, list)
                                       else [threshold, "threshold", Number(0, 1), True])],
            "drift_test_distance": [[distance_metric, "distance_metric", ["PSI", "WD1", "KS"], False],
                                    [psi_buckets, "psi_buckets", ["uniform", "quantile"], False],
                                    [show_feature, "show_feature", self.dataset.feature_names, False]],
            "od_score_distribution": [[remove_outliers, "remove_outliers", bool, False],
                                      [threshold, "threshold", float, True]],
            "od_marginal_outlier_distribution": [[remove_outliers, "remove_outliers", bool, False],
                                                 [threshold, "threshold", float, True]],
            "od_tsne_comparison": [[method, "method", list, True],
                                   [remove_outliers, "remove_outliers", bool, False],
                                   [threshold, "threshold", list, True, float]],
        })
        if isinstance(method, list) and not _is_level(threshold) and (
                not hasattr(threshold, "__len__") or len(method) != len(threshold)):
            raise KelvraError(f"{_PAIRING_MESSAGE} Give one level per detector, as threshold=[0.999] * "
                              f"{len(method)}, or one number for them all.")
        parameter_check(show, "show", show_list, True)
        render_validation(argument_valid_dict["general"])
        if show == "od_tsne_comparison" and not isinstance(method, list):
            raise KelvraError("Unsupported value of method. It takes a list of detectors or names of fitted "
                              f"detectors. {self._detector_choices(dataset, several=True)}")
        render_validation(argument_valid_dict[show])
        if dataset not in DATASET_CHOICES:
            # None passes the general check but names no sample.
            raise unsupported_value("dataset", DATASET_CHOICES)
        if show not in OUTLIER_DETECTION_LIST and method is not None:
            # Given to a view with no detector, a detector is still checked as the outlier views would (not fitted).
            for item in method if isinstance(method, list) else [method]:
                self._check_detector(item, dataset)
        if show in OUTLIER_DETECTION_LIST:
            if self.train_idx is not None:
                method = self._checked_method(show, method, threshold, dataset)
            # A refused detector leaves the registry and its sample as they were.
            held = {name: getattr(self, name) for name in _SAMPLE_STATE}
            held["custom_model_dict"] = dict(self.custom_model_dict)
            try:
                return self._outlier_view(show, dataset, method, threshold, remove_outliers, figsize)
            except BaseException as exc:
                if not isinstance(exc, KelvraInfo):  # "No outlier" is an answer: the detector stays fitted
                    for name, value in held.items():
                        setattr(self, name, value)
                raise

        if show in _DRIFT_KEYS:
            # Refused before the sample changes: the detectors fitted on the sample held stay.
            if self.train_idx is None:
                raise KelvraError(_DRIFT_MESSAGE)
            if dataset != "all":
                raise KelvraError(f'{show} compares the training and the test rows: give dataset="all" (the '
                                  f'default), not "{dataset}".')
        if dataset != self.dataset_type:
            self.custom_model_dict = {}
            self.dataset_type = dataset
        self._dataset_update(dataset=dataset)

        if show == "integrity_single_column_check":
            return self._single_column_view()
        if show == "integrity_duplicated_samples":
            res = self.consistency_audit_module.duplicated_samples()
            if isinstance(res, str):
                # A table without rows: the checker says so in words.
                raise KelvraInfo(res)
            if self.support_ttv:
                res = self.ttv_module.leakage_samples(res)
            if res.shape[0] == 0:
                raise KelvraInfo("No duplicated samples")
            # Found by position (the leakage check reads the groups as
            # positions); listed by the user's own row labels.
            res = _groups_by_label(res, self.dataset.row_labels)
            display(res)
            return TestResult(data=res)
        if show == "integrity_highly_correlated_features":
            res = self.consistency_audit_module.highly_correlated_features()
            show_table(res)
            return TestResult(data=res)
        if show == "drift_test_distance":
            if self.support_ttv is not True:
                raise KelvraError(_DRIFT_MESSAGE)
            result = self.ttv_module.feature_drift(distance_metric=distance_metric, psi_buckets=psi_buckets,
                                                   show_feature=show_feature, figsize=figsize,
                                                   level_labels=partial(level_labels, self.dataset.transform_original))
            # One feature's figure shows shares, which hold no distance.
            if show_feature is not None:
                return result
            return say_wd1_scale(result, distance_metric, categorical=categorical_names(
                self.ttv_module.feature_names, self.ttv_module.feature_types))
        if show == "drift_test_info":
            if self.support_ttv is not True:
                raise KelvraError(_DRIFT_MESSAGE)
            return self.ttv_module.drift_test()
        raise KelvraError("Unsupported show type")

    def _outlier_view(self, show, dataset, method, threshold, remove_outliers, figsize):
        """The outlier views, from the sample update on; ``method`` has been checked."""
        if dataset != self.dataset_type:
            self.custom_model_dict = {}
            self.dataset_type = dataset
        self._dataset_update(dataset=dataset)
        if self.train_idx is None:
            raise KelvraError(_PREPARE_MESSAGE + ".")
        notes = []
        if show in _SINGLE_DETECTOR_KEYS:
            if not isinstance(method, str):
                method = self._fitted_name(method, dataset, notes)
            # Labelled before anything is drawn: labels that cannot be read refuse the call.
            labels = self._labels(method, threshold) if remove_outliers else None
            if show == "od_score_distribution":
                res = self.get_score_density(model=method, threshold=threshold, figsize=figsize)
            else:
                try:
                    res = self.marginal_outlier(method, threshold=threshold, figsize=figsize)
                except KelvraInfo:
                    # No row flagged: nothing to draw, but the removal asked for still replaces the earlier
                    # one (with none), as the score view's does; the answer is "No outlier", followed by what
                    # the removal changed.
                    if not remove_outliers:
                        raise
                    self._remove_flagged(labels)
                    raise KelvraInfo("No outlier.") from None
            if remove_outliers:
                self._remove_flagged(labels)
            return _noted(res, notes)
        names = [item if isinstance(item, str) else self._fitted_name(item, dataset, notes) for item in method]
        return _noted(self.tsne_downsample(models=names, thresholds=threshold, figsize=figsize), notes)

    def _checked_method(self, show, method, threshold, dataset):
        """The detector request checked before any state changes; a one-item list becomes its item."""
        def check_level(level):
            if not 0 <= level <= 1:
                raise KelvraError("threshold should be within [0, 1].")

        if show in _SINGLE_DETECTOR_KEYS:
            if isinstance(method, list):
                if len(method) != 1:
                    raise KelvraError(_METHOD_MESSAGE)
                method = method[0]
            self._check_detector(method, dataset)
            check_level(threshold)
        else:
            for item in method:
                self._check_detector(item, dataset)
            for level in threshold:
                check_level(level)
        return method

    def _check_detector(self, item, dataset):
        """Refuse an item of ``method`` that is no detector nor the name of one fitted on ``dataset``."""
        registry = self.custom_model_dict if dataset == self.dataset_type else {}
        if isinstance(item, str):
            if item not in registry:
                raise KelvraError(f"{_METHOD_MESSAGE} {self._detector_choices(dataset)}")
            fitted_on = registry[item].get("features")
            if fitted_on is not None and fitted_on != tuple(self.dataset.feature_names):
                # Its scores read the features of then: it would flag rows by a feature no longer used.
                raise KelvraError(f'The detector "{item}" was fitted on the features {", ".join(fitted_on)}; the '
                                  f'features are {", ".join(self.dataset.feature_names)} now. Pass a detector '
                                  "object to fit it on them, as method=KvECOD().")
        elif item is None:
            raise KelvraError(f"{_METHOD_MESSAGE} {self._detector_choices(dataset)}")
        elif isinstance(item, type):
            # The class itself has the methods, unbound: its fit fails in the library's words.
            raise KelvraError(f"method takes a detector object, not its class: pass {item.__name__}(), with "
                              "its settings between the brackets.")
        elif not _has_detector_methods(item):
            raise _not_a_detector(item)

    def _detector_choices(self, dataset, several=False):
        """The sentence that says which detectors ``method`` can name and how to give one."""
        names = [cls.__name__ for cls in DETECTOR_CLASSES.values()]
        example = "method=[KvECOD(), KvPCA()]" if several else "method=KvECOD()"
        text = (f"kelvra's detectors are {', '.join(names[:-1])} and {names[-1]}, from "
                f"kelvra.data.outlier_detection: pass one as an object, as {example}.")
        features = tuple(self.dataset.feature_names)
        fitted = [name for name, entry in self.custom_model_dict.items()
                  if entry.get("features", features) == features] if dataset == self.dataset_type else []
        if fitted:
            text += f" The fitted detectors of this sample are {', '.join(fitted)}."
        return text

    def _fitted_name(self, detector, dataset, notes):
        """The registry name of ``detector`` fitted on the current sample.

        An equal detector (same class, same settings) already fitted on this
        very sample is used again rather than fitted and kept a second time:
        a notebook cell run again must not pile up copies of it.  The
        dispatcher has brought the sample of ``dataset`` up to date.
        """
        settings = _settings_of(detector)
        for name, entry in self.custom_model_dict.items():
            sample = entry.get("sample")
            if (settings is not None and type(entry["estimator"]) is type(detector)
                    and sample is not None and sample() is self.outlier_using_data
                    and _same_settings(entry.get("settings"), settings)):
                notes.append(f'An equal {type(detector).__name__} is already fitted on this sample: '
                             f'the one kept as "{name}" is shown.')
                return name
        return self.fit_get_method(method=detector, dataset=dataset)

    def _single_column_view(self):
        audit = self.consistency_audit_module
        # The long texts are listed by the user's own row labels, as the duplicates and the outlier scores are;
        # the sample's index holds the rows' positions.
        labelled = audit.data.set_axis(self.dataset.labels_of(audit.data.index.to_numpy()), axis=0)
        res = DataIntegrityCheck(data=labelled, meta_info=audit.meta_info).single_column_check()
        if self.support_ttv is True:
            # New categories are listed by their own labels, read from the raw rows.
            res2 = self._raw_train_test().new_category()
            res2 = res.data.join(res2)
            count = res2.iloc[:, -2].fillna(-1).astype(int).astype(str).replace("-1", "-")
            examples = res2.iloc[:, -1].map(lambda v: "-1" if _is_missing(v) else str(v)).replace("-1", "-")
            res2.isetitem(res2.shape[1] - 2, count)
            res2.isetitem(res2.shape[1] - 1, examples)
            res = escaped_format(res2.style.use(res.export()), 4)
        show_table(res)
        return TestResult(data=res)

    # ------------------------------------------------------------ sample state
    def _dataset_update(self, dataset):
        # The detectors and the drift checks read the dataset's cached
        # model-scale matrix: nothing is transformed again and the "all"
        # sample is the cached array itself (read-only), not a copy.
        feature_names = self.dataset.feature_names
        if dataset == "all":
            used_data = self.data
            if self.train_idx is None:
                self.support_ttv = False
            else:
                self.support_ttv = True
                self.outlier_using_data = self.dataset.model_matrix()
                # The train/test checks compare the rows in use now: outliers removed or restored since
                # this service was built change them (the detectors' samples stay those it was built on).
                train, test = self._rows_in_use()
                self.ttv_module = TrainTestValidation(
                    data=pd.DataFrame(self.outlier_using_data, columns=feature_names, copy=False),
                    meta_info=self.dataset.meta_info, train_idx=train, test_idx=test,
                    row_parts=self._model_scale_parts)
                # The raw rows serve the new-category column only: built when it is shown.
                self._raw_ttv_module = None
        else:
            self.support_ttv = False
            positions = self.train_idx if dataset == "train" else self.test_idx
            if positions is None:
                raise KelvraError(_PREPARE_MESSAGE)
            self.outlier_using_data = self._sample_rows(dataset, positions)
            used_data = self.data.iloc[positions]
        self.consistency_audit_module = DataIntegrityCheck(data=used_data, meta_info=self.dataset.meta_info)

    def _sample_rows(self, dataset, positions):
        """The training or test rows of the model-scale matrix, taken once per matrix.

        The same array serves every later call on that sample, so that the
        detectors fitted on it hold one copy between them, and a detector
        equal to one already fitted is known to meet the same rows.
        """
        matrix = self.dataset.model_matrix()
        held = self._sample_held
        if held is not None and held[0] == dataset and held[1]() is matrix:
            return held[2]
        rows = matrix[positions]
        rows.flags.writeable = False
        self._sample_held = (dataset, weakref.ref(matrix), rows)
        return rows

    def _rows_in_use(self):
        """Positions of the training and the test rows in use now (the split less the removed outliers)."""
        return self.dataset.part_positions("train"), self.dataset.part_positions("test")

    def _model_scale_parts(self):
        """(training rows, test rows) in use of the model-scale matrix, from the dataset's cache (the
        diagnostics hold them already)."""
        return self.dataset.model_part("train")[0], self.dataset.model_part("test")[0]

    def _raw_train_test(self):
        """The train/test comparison over the raw feature columns (new categories by their labels)."""
        if self._raw_ttv_module is None:
            raw = self.dataset.data_init[self.dataset.feature_names]
            train, test = self._rows_in_use()
            self._raw_ttv_module = TrainTestValidation(
                data=raw.reset_index(drop=True), meta_info=self.dataset.meta_info,
                train_idx=train, test_idx=test)
        return self._raw_ttv_module

    # ------------------------------------------------------------ detectors
    def model_config_setting(self, param_dict={}):  # noqa: B006 - one shared default, never modified
        config = {}
        for key, params in self.model_item.items():
            config[key] = {}
            for name, entry in params.items():
                config[key][name] = entry[3]
        for key, params in param_dict.items():
            target = config[key]  # a key the table does not hold is refused, even without settings
            for name, value in params.items():
                target[name] = value
        return config

    def model_prepare(self):
        return {key: {"estimator": KvOD[key](**self.model_config[key])} for key in self.model_list}

    def _registry_name(self, detector):
        name = type(detector).__name__
        for i in range(100):
            if name in self.custom_model_dict:
                name = name + "_" + str(i)
        return name

    def fit_get_method(self, method, dataset="all", model_name=None):
        """Fit the detector (or list of detectors) on the sample and register it; returns its name(s)."""
        if dataset != self.dataset_type:
            self.custom_model_dict = {}
            self.dataset_type = dataset
        self._dataset_update(dataset)
        X = self.outlier_using_data
        if isinstance(method, list):
            return [self._fit_and_register(detector, X, None if model_name is None else model_name[k])
                    for k, detector in enumerate(method)]
        return self._fit_and_register(method, X, model_name)

    def _fit_and_register(self, detector, X, name):
        # The registry keeps a copy of its own: the caller refitting the object
        # given must not change the scores kept under its name.
        if not _has_detector_methods(detector):
            raise _not_a_detector(detector)
        # Copied now: a list setting the caller changes in place later makes another detector.
        settings = _kept_settings(detector)
        _check_two_rows(X)
        fitted = _answered(detector, "when kelvra copied it", lambda: untrained_clone(detector))
        _answered(detector, "in fit(X)", lambda: fitted.fit(X))
        # Checked before the detector is kept: every view reads these scores.
        score = _answered(detector, "when its score was read", lambda: getattr(fitted, "score", None))
        if callable(score) or score is None:
            raise _not_a_detector(detector)
        _check_scores(detector, score, X.shape[0])
        name = self._registry_name(detector) if name is None else name
        # The sample is held weakly: the entry only tells which sample it was fitted on.
        # The features too: a name is read only while they are the features in use.
        self.custom_model_dict[name] = {"estimator": fitted, "settings": settings, "sample": _weak(X),
                                        "features": tuple(self.dataset.feature_names)}
        return name

    def singlerun(self, model_name, dataset="all"):
        """Train single model."""
        if dataset != self.dataset_type:
            self.custom_model_dict = {}
            self.dataset_type = dataset
        self._dataset_update(dataset=dataset)
        _check_two_rows(self.outlier_using_data)
        self.custom_model_dict[model_name]["estimator"].fit(self.outlier_using_data)
        self.custom_model_dict[model_name]["features"] = tuple(self.dataset.feature_names)

    def apply_model(self, model, threshold):
        """Remove from the dataset the rows that the registered detector ``model`` flags."""
        self._remove_flagged(self._labels(model, threshold))

    def _labels(self, model, threshold):
        """The labels of the registered detector ``model`` at ``threshold``: one per row it was fitted on."""
        detector = self.custom_model_dict[model]["estimator"]
        labels = _answered(detector, f"in predict(threshold={threshold})",
                           lambda: detector.predict(threshold=threshold))
        n_rows = np.shape(detector.score)[0]
        try:
            labels = np.asarray(labels)
        except (TypeError, ValueError):  # rows of unequal lengths
            labels = None
        if labels is None or labels.shape != (n_rows,):
            returned = "labels that are not an array" if labels is None else _counted(labels.shape, "labels")
            raise KelvraError(f"The detector {type(detector).__name__} returned {returned} from predict for the "
                              f"{n_rows} rows it was fitted on: a detector labels every row, -1 for an outlier.")
        return labels

    def _remove_flagged(self, labels):
        """Remove from the dataset the rows of the current sample labelled -1."""
        positions = np.where(np.asarray(labels) == -1)[0]
        if self.dataset_type == "train":
            positions = np.asarray(self.train_idx)[positions]
        elif self.dataset_type == "test":
            positions = np.asarray(self.test_idx)[positions]
        self.dataset.update_outlier(positions)

    def revert_removal(self):
        """Restore every removed row."""
        self.dataset.update_outlier([])

    # ------------------------------------------------------------ views
    def _sample_labels(self):
        """The user's row labels of the rows of ``outlier_using_data``, in its order."""
        if self.dataset_type in ("train", "test"):
            return self.dataset.labels_of(self.train_idx if self.dataset_type == "train" else self.test_idx)
        return self.dataset.row_labels

    def get_score_density(self, model, threshold=None, figsize=(8, 6)):
        """Histogram of the detector's scores with the cut at the ``threshold`` quantile."""
        scores = np.asarray(self.custom_model_dict[model]["estimator"].score)
        fig, ax = new_figure(figsize)
        note = histogram_with_density(scores, ax)
        if note is not None:
            ax.text(1.0, -0.08, note, transform=ax.transAxes, ha="right", va="top", fontsize=8, color="0.4")
        if threshold is not None:
            # As numbers: yes/no marks kept as scores have no quantile of their own.
            ax.axvline(np.quantile(scores.astype("float64"), threshold), linestyle="--", color="red")
        ax.set_title("Score Distribution ({})".format(model), fontsize=15)
        ax.set_ylabel("", fontsize=12)
        fig.set_layout_engine("tight")
        show_figure(fig)
        table = pd.DataFrame(scores.reshape(-1, 1), columns=["Score"])
        table["Row"] = self._sample_labels().to_numpy()
        return TestResult(figure=fig, data=table)

    def marginal_outlier(self, model, threshold=None, figsize=(8, 6)):
        """Per-feature distributions of all rows with the flagged rows laid over them as dots."""
        feature_names = self.dataset.feature_names
        flagged = np.asarray(self._labels(model, threshold) == -1)
        if not flagged.any():
            raise KelvraInfo("No outlier")
        X = self.outlier_using_data
        # The scaler only reads the columns' ranges; just the flagged rows are scaled.
        scaler = MinMaxScaler().fit(X)
        outliers = pd.DataFrame(scaler.transform(X[flagged]), columns=feature_names)
        outlier_table = _long_table(outliers, feature_names)
        outlier_table["type_"] = "outlier"
        # Each flagged sample by its label in the user's table, on each of its feature rows.
        outlier_table["row"] = np.repeat(self._sample_labels()[flagged].to_numpy(), len(feature_names))
        fig, ax = new_figure(figsize)
        note = draw_binned_violins(ax, X, feature_names, scale=scaler.scale_, offset=scaler.min_)
        # The dots' spread about their feature's row comes from a generator of
        # the call's own: the same call draws the same figure, and the user's
        # numpy random stream is left where it was.
        rows = np.tile(np.arange(len(feature_names), dtype="float64"), int(flagged.sum()))
        jitter = np.random.default_rng(_JITTER_SEED).uniform(-_JITTER, _JITTER, size=len(rows))
        ax.scatter(outlier_table["value"].to_numpy(), rows + jitter, s=16, color="white", edgecolor="black",
                   linewidth=1, zorder=5)
        ax.set_xlabel("")
        ax.set_ylabel("feature")
        ax.set_title("Outliers distribution ({})".format(model), fontsize=15)
        ax.text(1.0, -0.06, note, transform=ax.transAxes, ha="right", va="top", fontsize=8, color="0.4")
        fig.set_layout_engine("tight")
        show_figure(fig)
        return TestResult(figure=fig, data=outlier_table)

    def _flags(self, models, thresholds):
        outlier_dict = {}
        for i, name in enumerate(models):
            # The rows the detector itself labels -1, as the other views and a removal take them: an outside
            # detector's labels need not be its scores above their quantile.
            outlier_dict[name] = np.asarray(self._labels(name, thresholds[i]) == -1)
        n_rows = self.outlier_using_data.shape[0]
        counts = np.sum([outlier_dict[name] for name in models] + [np.zeros(n_rows, dtype=bool)], axis=0)
        return outlier_dict, counts == 0

    def tsne_downsample(self, models=[], thresholds=[], n_samples=1000, random_state=0,  # noqa: B006
                        figsize=(8, 6)):
        """t-SNE map of a sample of unflagged rows and every flagged row of each detector."""
        stand_x = StandardScaler().fit_transform(self.outlier_using_data)
        outlier_dict, non_outlier_ind = self._flags(models, thresholds)
        non_outlier = stand_x[non_outlier_ind]
        sample_size = min(n_samples, non_outlier.shape[0])
        # A generator of the call's own: the same seed draws the same rows
        # without disturbing numpy's global random state.
        drawn = np.random.RandomState(random_state).choice(np.arange(non_outlier.shape[0]), size=sample_size,
                                                           replace=False)
        blocks = [non_outlier[drawn]] + [stand_x[outlier_dict[name]] for name in models]
        new_data = np.concatenate(blocks, axis=0)
        with busy("t-SNE"):
            self.embedding = _tsne(new_data.shape[0], random_state=random_state).fit_transform(new_data)
        self._embedding_origin = ("tsne_downsample", None, new_data.shape[0])
        fig, ax = new_figure(figsize)
        ax.scatter(self.embedding[:sample_size, 0], self.embedding[:sample_size, 1], alpha=0.5,
                   label="non-outliers")
        base = sample_size
        for i, name in enumerate(models):
            count = int(outlier_dict[name].sum())
            block = self.embedding[base:base + count]
            ax.scatter(block[:, 0], block[:, 1], alpha=0.5, label=name + " (" + str(thresholds[i]) + ")")
            ax.set_aspect("equal", "datalim")
            base += count
        ax.set_title("t-SNE projection", fontsize=15)
        ax.legend()
        fig.set_layout_engine("tight")
        show_figure(fig)
        return TestResult(figure=fig, data=pd.DataFrame(self.embedding, columns=["Dimension 1", "Dimension 2"]))

    def cal_tsne(self):
        """Embed every row of the current sample; ``tsne_plot`` then draws it for any detectors."""
        stand_x = StandardScaler().fit_transform(self.outlier_using_data)
        with busy("t-SNE"):
            self.embedding = _tsne(stand_x.shape[0]).fit_transform(stand_x)
        self._embedding_origin = ("cal_tsne", self.dataset_type, stand_x.shape[0])

    def tsne_plot(self, models=[], thresholds=[], figsize=(8, 6)):  # noqa: B006
        """Draw the embedding of ``cal_tsne`` with the rows each detector flags."""
        n_rows = None if self.outlier_using_data is None else self.outlier_using_data.shape[0]
        if self._embedding_origin != ("cal_tsne", self.dataset_type, n_rows):
            raise KelvraError('The stored embedding is not of the current sample; run "cal_tsne" first.')
        outlier_dict, non_outlier_ind = self._flags(models, thresholds)
        fig, ax = new_figure(figsize)
        ax.scatter(self.embedding[non_outlier_ind, 0], self.embedding[non_outlier_ind, 1], alpha=0.5,
                   label="non-outliers")
        for name in models:
            flagged = self.embedding[outlier_dict[name]]
            ax.scatter(flagged[:, 0], flagged[:, 1], alpha=0.5, label=name)
            ax.set_aspect("equal", "datalim")
        ax.set_title("T-SNE projection", fontsize=15)
        ax.legend()
        show_figure(fig)


def _is_level(value):
    """Whether ``value`` is one number (a level), not a list of them."""
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _check_two_rows(X):
    """Refuse a sample of fewer than two rows (a test part of one row): it holds no outlier to find."""
    if X.shape[0] < 2:
        raise KelvraError("The data should hold at least two rows.")


def _has_detector_methods(detector):
    """Whether ``detector`` offers fit(X) and predict(threshold=...), as kelvra's detectors do."""
    fit, predict = getattr(detector, "fit", None), getattr(detector, "predict", None)
    if not (callable(fit) and callable(predict)):
        return False
    try:
        parameters = inspect.signature(predict).parameters.values()
    except (TypeError, ValueError):
        return True  # a signature Python cannot read: the fitted scores are checked still
    return any(p.name == "threshold" or p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters)


def _not_a_detector(detector):
    names = [cls.__name__ for cls in DETECTOR_CLASSES.values()]
    return KelvraError(f"{type(detector).__name__} is not an outlier detector kelvra can read: a detector needs "
                       "fit(X), predict(threshold=...) and, once fitted, a score attribute with one score per row "
                       f"(larger means more outlying). kelvra's detectors are {', '.join(names[:-1])} and "
                       f"{names[-1]}, from kelvra.data.outlier_detection.")


_OWN_DETECTORS = tuple(DETECTOR_CLASSES.values())
_ONE_SCORE_PER_ROW = "a detector keeps one score per row in score, a finite number, larger meaning more outlying."


def _answered(detector, where, call):
    """``call()``, a step of ``detector``; an outside detector's own failure is refused naming it and its error."""
    if type(detector) in _OWN_DETECTORS:
        # kelvra's detectors refuse bad input in words; any other failure of theirs is a fault to be seen.
        return call()
    try:
        return call()
    except Exception as exc:  # noqa: BLE001 - the user's object failing, answered in words
        raise KelvraError(f"The detector {type(detector).__name__} failed {where}: {cause_line(exc)}") from exc


def _counted(shape, noun):
    if len(shape) == 0:
        return f"one value instead of {noun}"
    if len(shape) == 1:
        return f"{shape[0]} {noun}"
    return f"{noun} of shape {tuple(shape)}"


def _check_scores(detector, score, n_rows):
    """Refuse, saying what the detector kept, a ``score`` that is not one number per fitted row."""
    name = type(detector).__name__
    try:
        values = np.asarray(score)
    except (TypeError, ValueError):  # rows of unequal lengths
        values = None
    if values is None or values.dtype.kind not in "biuf":
        kept = "values of unequal lengths" if values is None else f"values of type {values.dtype}"
        raise KelvraError(f"The detector {name} kept scores that are not numbers ({kept}): {_ONE_SCORE_PER_ROW}")
    if values.shape != (n_rows,):
        raise KelvraError(f"The detector {name} kept {_counted(values.shape, 'scores')} in score for the {n_rows} "
                          f"rows it was fitted on: {_ONE_SCORE_PER_ROW}")
    # NaN or an infinity ranks no row: the quantile cut of an infinite score is NaN or infinite too.
    unranked = ~np.isfinite(values) if values.dtype.kind == "f" else np.zeros(values.shape, dtype=bool)
    if unranked.any():
        nan = np.isnan(values[unranked])
        what = "NaN" if nan.all() else "infinite" if not nan.any() else "NaN or infinite"
        raise KelvraError(f"The detector {name} scored {int(unranked.sum())} of the {n_rows} rows {what}: "
                          f"{_ONE_SCORE_PER_ROW}")


def _kept_settings(detector):
    """A copy of the constructor settings of ``detector`` that later changes of its own values leave alone."""
    settings = _settings_of(detector)
    try:
        return deepcopy(settings)
    except Exception:  # noqa: BLE001 - settings that cannot be copied cannot be compared later either
        return None


def _settings_of(detector):
    """The constructor settings of ``detector`` by name, or None when they cannot all be read."""
    get_params = getattr(detector, "get_params", None)
    if callable(get_params):
        try:
            return dict(get_params(deep=False))
        except Exception:  # noqa: BLE001 - an outside object's own fault: no settings to compare
            return None
    try:
        parameters = list(inspect.signature(type(detector).__init__).parameters.values())[1:]
    except (TypeError, ValueError):
        return None
    settings = {}
    for parameter in parameters:
        if parameter.kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD) \
                or not hasattr(detector, parameter.name):
            return None
        settings[parameter.name] = getattr(detector, parameter.name)
    return settings


def _same_settings(held, given):
    if held is None or given is None or held.keys() != given.keys():
        return False
    for key, value in held.items():
        other = given[key]
        if type(value) is not type(other):
            return False
        if isinstance(value, np.ndarray):
            if not (value.shape == other.shape and np.array_equal(value, other)):
                return False
            continue
        try:
            if not bool(value == other):
                return False
        except Exception:  # noqa: BLE001 - values that cannot be compared are not the same setting
            return False
    return True


def _weak(matrix):
    try:
        return weakref.ref(matrix)
    except TypeError:
        return None


def _noted(result, notes):
    """The view's result with the notes on the detectors it reused."""
    if succeeded(result):
        add_notes(result, *notes)
    return result


# scikit-learn's default perplexity; it must stay below the number of rows.
_PERPLEXITY = 30.0
_TSNE_MIN_ROWS = 4


def _tsne(n_rows, **options):
    """A t-SNE of ``n_rows`` rows: the default perplexity, or a third of the rows when there are too few for it."""
    if n_rows < _TSNE_MIN_ROWS:
        raise KelvraError(f"The t-SNE map needs at least {_TSNE_MIN_ROWS} rows; the sample has {n_rows}.")
    return TSNE(perplexity=_PERPLEXITY if n_rows > _PERPLEXITY else (n_rows - 1) / 3, **options)


def _is_missing(value):
    return not isinstance(value, (list, tuple, np.ndarray)) and pd.isna(value)


def _groups_by_label(table, labels):
    """The duplicate table with each group of row positions given as the rows' labels in ``labels``."""
    positions = [np.asarray(group, dtype=np.int64) for group in table.index]
    bounds = np.cumsum([0] + [group.size for group in positions])
    # One gather of every group's labels, cut at the group starts.
    gathered = labels[np.concatenate(positions) if positions else np.empty(0, dtype=np.int64)].to_numpy()
    groups = np.empty(len(positions), dtype=object)
    for k in range(len(positions)):
        groups[k] = gathered[bounds[k]:bounds[k + 1]]
    relabelled = table.copy(deep=False)
    relabelled.index = groups
    return relabelled


# Half the height of the band the flagged rows' dots are spread over, about their feature's row.
_JITTER = 0.15
_JITTER_SEED = 0


def _long_table(frame, feature_names):
    """One row per (sample, feature): "value" then "feature", samples in row order."""
    values = frame.to_numpy(dtype="float64")
    return pd.DataFrame({"value": values.reshape(-1),
                         "feature": np.tile(np.asarray(feature_names, dtype=object), values.shape[0])})


__all__ = ["DataQualityAPI", "rendered_od_param_items"]
