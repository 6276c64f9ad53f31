"""The model comparison service: two or three model pipelines side by side.

``CompareAPI(pipelines)`` holds the pipelines' estimators and their data, and
answers ``model_compare(show=...)`` with one comparison view: accuracy,
overfit gap along one feature, reliability (coverage, bandwidth, calibration),
robustness under perturbation and resilience on the worst samples.

Each test kind builds one comparison object from ``kelvra.diagnoser`` and keeps
it with the constructor arguments it was built with (``<kind>_obj`` and
``<kind>_params``): a request whose arguments are unchanged reuses it, so
options that only shape a view (figure size, scale, bins of a curve, the
worst-sample ratio, distance settings) never refit.
"""

import numpy as np
import pandas as pd

from ..config import CLS_METRICS, COMPARE_LIST, REG_METRICS
from ..diagnoser import AccuracyComp, OverFitComp, ReliabilityComp, ResilienceComp, RobustnessComp
from ..diagnoser.reliability import check_error_rate, check_reliability_rows
from ..diagnoser.robustness import check_worst_ratio
from ..diagnoser._slicing import bin_texts
from ..diagnoser._undefined_scores import (bins_note, noted_result, parts_note, require_scores,
                                          whole_test_scores_missing, worst_scores_missing, worst_scores_note)
from ..exceptions import KelvraError, KelvraInfo, KelvraWarning
from ..utils import TestResult, parameter_check, render_validation, safe_execute
from ..utils.original_units import figure_scaler
from ..utils.validation import (CLUSTERS_CEILING, FIGSIZE, PERTURB_CEILING, RELIABILITY_BINS_CEILING,
                                SIZE_CEILING, SLICE_BINS_CEILING, Count, Number, refuses_unread, unread_checks,
                                unsupported_value)
from ._distance_scale import say_wd1_scale, scaled_by

# The views reading alpha: an error rate (reliability) or a worst-sample ratio (robustness, resilience).
ALPHA_READERS = ("reliability_coverage", "reliability_bandwidth", "reliability_perf", "robustness_perf_worst",
                 "resilience_distance")
# Keys of a pipeline's data dictionary that every comparison fits on, per model.
PER_MODEL_KEYS = ("x", "y", "sample_weight", "train_idx", "test_idx")

# The placeholder name of an empty model slot of the comparison dashboard.
EMPTY_SLOT = "Select Model"

ALPHA_CHOICES = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]


def _offered_ratio(alpha):
    """The offered worst-sample ratio that ``alpha`` stands for within rounding, else ``alpha`` as given."""
    try:
        return check_worst_ratio(alpha)
    except KelvraError:
        return alpha


def _model_table(blocks, columns):
    """Stack name/number blocks into a table whose columns after "Model" are float."""
    table = pd.DataFrame(np.vstack(blocks), columns=columns)
    for column in columns[1:]:
        table[column] = table[column].astype(float)
    return table


def _one_row_label_each(table):
    """A copy of a stack of per-model tables labelled 0 .. n-1 (each model's block repeats the same labels)."""
    return table.reset_index(drop=True)


def _column(values):
    return np.asarray(values).reshape(-1, 1)


# The options each key reads; another option given to it is refused by name.
_ROBUSTNESS = ("perturb_features", "perturb_method", "perturb_size", "metric", "figsize")
_RESILIENCE = ("immu_feature", "resilience_method", "metric", "figsize")
_READS = {
    "accuracy_plot": ("metric", "figsize"),
    "overfit": ("slice_feature", "slice_method", "min_samples", "bins", "metric", "original_scale", "figsize"),
    "robustness_perf": _ROBUSTNESS,
    "robustness_perf_worst": _ROBUSTNESS + ("alpha",),
    "reliability_perf": ("alpha", "bins", "figsize"),
    "reliability_coverage": ("alpha", "figsize"),
    "reliability_bandwidth": ("alpha", "figsize"),
    "resilience_perf": _RESILIENCE,
    "resilience_distance": _RESILIENCE + ("alpha", "n_clusters", "psi_buckets", "distance_metric"),
}


def _reads(service):
    """The options each key reads for this comparison: a classifier's reliability views have no intervals, so
    no error rate alpha."""
    if service.task_type != "classification":
        return _READS
    return {**_READS, "reliability_perf": ("bins", "figsize"), "reliability_bandwidth": ("figsize",)}


class CompareAPI:
    """Comparison of model pipelines that share one dataset.

    Parameters
    ----------
    pipelines : list of ModelPipeline
        The compared pipelines, at least one. Task type, random state,
        feature names and types and target name come from the first one.
    """

    def __init__(self, pipelines=None):
        if not isinstance(pipelines, (list, tuple)) or len(pipelines) == 0:
            raise KelvraError("pipelines should be a list of at least one model pipeline.")
        first = pipelines[0]
        self.pipelines = pipelines
        self.dataset = first.dataset
        self.task_type = first.dataset.task_type
        self.data_dict = first.get_data_dict()
        self.feature_names = first.get_feature_names()
        self.feature_types = first.get_feature_types()
        self.transform_original = first.transform_original
        self.random_state = first.dataset.random_state
        self.estimators = {}
        self.data_dicts = {key: {} for key in PER_MODEL_KEYS}
        self.data_dicts.update({
            "feature_names": first.get_feature_names(),
            "feature_types": first.get_feature_types(),
            "target_name": first.get_target_name(),
        })
        # Each model's own features: one trained before a feature selection reads other columns than one
        # trained after it, and its rows hold its own columns.
        self.model_features = {}
        for pipeline in pipelines:
            name = pipeline.name
            self.estimators[name] = pipeline.estimator
            data = pipeline.get_data_dict()
            missing = [key for key in PER_MODEL_KEYS if key not in data]
            if missing:
                raise KelvraError(f'The data of the pipeline "{name}" lack "{missing[0]}".')
            for key in PER_MODEL_KEYS:
                self.data_dicts[key][name] = data[key]
            self.model_features[name] = (list(pipeline.get_feature_names()), list(pipeline.get_feature_types()))
        if any(own != (self.data_dicts["feature_names"], self.data_dicts["feature_types"])
               for own in self.model_features.values()):
            # The first model's names would label the other models' columns: each model reads its own.
            self.data_dicts["feature_names"] = {name: own[0] for name, own in self.model_features.items()}
            self.data_dicts["feature_types"] = {name: own[1] for name, own in self.model_features.items()}

    @safe_execute
    def compare_pipeline_data(self):
        """None when the compared pipelines share their dataset; a warning otherwise."""
        datasets = [pipeline.dataset for pipeline in self.pipelines if pipeline.name != EMPTY_SLOT]
        if len(datasets) < 2:
            return None
        equal_status = True
        for i in range(len(datasets)):
            for j in range(i, len(datasets)):
                equal_status = equal_status and bool(datasets[i] == datasets[j])
        if not equal_status:
            raise KelvraWarning("Compared models contain external models, and the corresponding datasets "
                                "might be different")
        return None

    # ---------------------------------------------------------------- dispatcher
    @safe_execute
    @refuses_unread(_reads)
    def model_compare(self, show=None, metric=None, perturb_features=None, perturb_method="raw",
                      resilience_method="worst-sample", psi_buckets="uniform", immu_feature=None,
                      slice_feature=None, perturb_size=0.1, distance_metric="PSI", min_samples=20, alpha=0.1,
                      n_clusters=10, bins=20, slice_method="histogram", original_scale=False, figsize=(8, 6)):
        """Compare the models in one view and return its ``TestResult``.

        show : "accuracy_plot"
            Train and test score of every metric per model (a table) and the
            chosen ``metric`` drawn by model.
        show : "overfit"
            Test-minus-train gap along ``slice_feature`` (required), one curve
            per model; ``min_samples``, ``bins``, ``metric``,
            ``original_scale``; ``slice_method`` "histogram" only. A point
            whose bin holds no training or no test rows, rows that all weigh
            0, or rows the metric cannot score (one class under AUC) has no
            gap (NaN); the message names those bins by their bounds. With
            ``original_scale`` a categorical feature's table has one row per
            level of a model's test rows, named by its label, with the gap of
            the bin holding it.
        show : "reliability_coverage", "reliability_bandwidth", "reliability_perf"
            Interval coverage (regression only), interval width or probability
            uncertainty, and calibration curves over ``bins`` quantile bins
            (a classification view); a regression's at error rate ``alpha``
            (a classifier's take no alpha).
        show : "robustness_perf", "robustness_perf_worst"
            Score under perturbation of ``perturb_features`` (default all) by
            ``perturb_method`` at steps of ``perturb_size`` (at most 1,000), on
            all test samples or on the worst ``alpha`` fraction of them (one of
            0.1, 0.2, ..., 0.9 and 1.0). With sample weights, a repeat whose
            worst samples all weigh 0 has no score (NaN), and the message says so.
        show : "resilience_perf", "resilience_distance"
            Score on the worst samples chosen by ``resilience_method``, and the
            distance of each feature between the worst samples of ``alpha``
            (``n_clusters`` for "worst-cluster") and the rest.

        ``metric`` None is "AUC" for classification and "MSE" for regression;
        ``perturb_method``, ``resilience_method``, ``psi_buckets``,
        ``distance_metric`` and ``slice_method`` None are their defaults.
        ``perturb_features`` names at least one feature.
        Each model is read on its own features (one trained before a feature
        selection, one after): a feature named by ``slice_feature``,
        ``immu_feature`` or ``perturb_features`` is one every compared model
        reads.
        ``bins`` is 1 to 1,000 (the cost of the overfit slices and of the
        calibration curves grows with it);
        ``min_samples`` is a non-negative integer.
        An option the key does not read is refused, naming it and the key's options.
        ``figsize`` is (width, height) in inches, 1 to 5,000 pixels a side at the
        figure's dpi (0.01 to 50 inches at 100 dpi).
        """
        metric_list = list(REG_METRICS) if self.task_type == "regression" else list(CLS_METRICS)
        features = list(self.feature_names)
        # None asks for the default, as in model_diagnose: the comparison objects would refuse it only
        # when fitted, after the held one of its kind was dropped.
        perturb_method, resilience_method, psi_buckets, distance_metric, slice_method = (
            default if value is None else value for value, default in (
                (perturb_method, "raw"), (resilience_method, "worst-sample"), (psi_buckets, "uniform"),
                (distance_metric, "PSI"), (slice_method, "histogram")))
        argument_valid_dict = {key: [] for key in COMPARE_LIST}
        argument_valid_dict.update({
            "general": [
                [bins, "bins", Count(SLICE_BINS_CEILING), True],
                [min_samples, "min_samples", Count(SIZE_CEILING, low=0), True],
                [metric, "metric", metric_list, False],
                [perturb_size, "perturb_size", Number(0, PERTURB_CEILING), True],
                [distance_metric, "distance_metric", ["PSI", "WD1", "KS"], False],
                [perturb_features, "perturb_features", list, False, features],
                [perturb_method, "perturb_method", ["raw", "quantile"], False],
                [immu_feature, "immu_feature", ["None"] + features, False],
                [resilience_method, "resilience_method",
                 ["worst-sample", "hard-sample", "outer-sample", "worst-cluster"], False],
                # Only its type here: each view reading alpha refuses a value out of its range in its own words;
                # the others refuse what none of them would take.
                [alpha, "alpha", float, True],
                *unread_checks(show, ALPHA_READERS, [alpha, "alpha", Number(0, 1, low_open=True), True]),
                [n_clusters, "n_clusters", Count(CLUSTERS_CEILING), True],
                [psi_buckets, "psi_buckets", ["uniform", "quantile"], False],
                # Checked for every key, as the one view reading them would (the others ignore them).
                [slice_feature, "slice_feature", features, False],
                [slice_method, "slice_method", ["histogram"], False],
                [original_scale, "original_scale", bool, False],
                [figsize, "figsize", FIGSIZE, False],
            ],
            "reliability_perf": [[bins, "bins", Count(RELIABILITY_BINS_CEILING), True]],
            "overfit": [
                [slice_feature, "slice_feature", features, True],
                [slice_method, "slice_method", ["histogram"], False],
            ],
            # A ratio within rounding of an offered one is taken (0.1 + 0.2 is the 0.3 evaluated), as the
            # worst-sample views of robustness and of a single model take it.
            "resilience_distance": [[_offered_ratio(alpha), "alpha", ALPHA_CHOICES, False]],
        })
        parameter_check(show, "show", COMPARE_LIST, True)
        render_validation(argument_valid_dict["general"])
        render_validation(argument_valid_dict[show])
        if isinstance(perturb_features, list) and not perturb_features:
            raise unsupported_value("perturb_features", features)
        if metric is None:
            if self.task_type == "classification":
                metric = "AUC"
            elif self.task_type == "regression":
                metric = "MSE"
            else:
                raise KelvraError("task_type should be either classification or regression.")

        if show == "accuracy_plot":
            return self.accuracy_plot(metric=metric, figsize=figsize)
        if show == "overfit":
            return self.overfit(slice_feature=slice_feature, method=slice_method, min_samples=min_samples,
                                bins=bins, metric=metric, original_scale=original_scale, figsize=figsize)
        if show == "robustness_perf":
            return self.robustness_perf(perturb_features=perturb_features, perturb_method=perturb_method,
                                        perturb_size=perturb_size, metric=metric, figsize=figsize)
        if show == "robustness_perf_worst":
            return self.robustness_perf_worst(perturb_features=perturb_features, perturb_method=perturb_method,
                                              perturb_size=perturb_size, metric=metric, alpha=alpha,
                                              figsize=figsize)
        if show == "reliability_perf":
            return self.reliability_perf(alpha=alpha, bins=bins, figsize=figsize)
        if show == "reliability_coverage":
            return self.reliability_coverage(alpha=alpha, figsize=figsize)
        if show == "reliability_bandwidth":
            return self.reliability_bandwidth(alpha=alpha, figsize=figsize)
        if show == "resilience_perf":
            return self.resilience_perf(immu_feature=immu_feature, resilience_method=resilience_method,
                                        metric=metric, figsize=figsize)
        if show == "resilience_distance":
            return self.resilience_distance(immu_feature=immu_feature, resilience_method=resilience_method,
                                            metric=metric, alpha=alpha, n_clusters=n_clusters,
                                            psi_buckets=psi_buckets, distance_metric=distance_metric,
                                            figsize=figsize)
        return None

    def _read_by_every_model(self, features, option):
        """Refuse a feature that a compared model does not read: its rows hold no column of it."""
        for feature in features:
            for name, (own, _) in self.model_features.items():
                if feature not in own:
                    raise KelvraError(f'The model "{name}" does not read the feature "{feature}": {option} should '
                                      "name a feature that every compared model reads.")

    # ---------------------------------------------------------------- cached builds
    def _build(self, kind, comparison_class, record):
        """Construct and fit the comparison of one test kind, unless ``record`` built the held one.

        The object is stored before ``fit`` and the record after it. A fit
        that fails drops both, so that the next request builds afresh instead
        of reusing an unfitted object.
        """
        obj_name, params_name = f"{kind}_obj", f"{kind}_params"
        if hasattr(self, obj_name) and not (hasattr(self, params_name) and getattr(self, params_name) != record):
            return
        setattr(self, obj_name, comparison_class(**record))
        try:
            getattr(self, obj_name).fit(**self.data_dicts)
        except BaseException:
            for name in (obj_name, params_name):
                if hasattr(self, name):
                    delattr(self, name)
            raise
        setattr(self, params_name, record)

    def _accuracy(self):
        self._build("accuracy", AccuracyComp, {"estimators": self.estimators, "task_type": self.task_type})

    def _overfit(self, slice_feature, method, bins, min_samples, metric):
        self._read_by_every_model([slice_feature], "slice_feature")
        self._build("overfit", OverFitComp, {
            "estimators": self.estimators, "task_type": self.task_type, "slice_feature": slice_feature,
            "method": method, "bins": bins, "min_samples": min_samples, "metric": metric,
        })

    def _reliability(self, alpha):
        # The intervals' quantiles are alpha / 2 and 1 - alpha / 2: at 0 the
        # quantile models cannot be fitted, at 1 the nominal coverage is nil.
        check_error_rate(alpha)
        check_reliability_rows(len(self.pipelines[0].get_data(test=True)[1]))
        self._build("reliability", ReliabilityComp, {
            "estimators": self.estimators, "task_type": self.task_type, "alpha": alpha,
            "random_state": self.random_state,
        })

    def _robustness(self, perturb_features, perturb_method, perturb_size, metric):
        self._read_by_every_model(perturb_features or [], "perturb_features")
        self._build("robustness", RobustnessComp, {
            "estimators": self.estimators, "task_type": self.task_type, "method": perturb_method,
            "noise_step": perturb_size, "proba_step": perturb_size, "metric": metric,
            # A list of the record's own: the caller's, edited in place later, would read as the record held.
            "perturb_features": None if perturb_features is None else list(perturb_features),
            "random_state": self.random_state,
        })

    def _resilience(self, immu_feature, resilience_method, metric):
        if isinstance(immu_feature, str) and immu_feature == "None":
            immu_feature = None
        self._read_by_every_model([] if immu_feature is None else [immu_feature], "immu_feature")
        self._build("resilience", ResilienceComp, {
            "estimators": self.estimators, "method": resilience_method, "immu_feature": immu_feature,
            "metric": metric, "random_state": self.random_state,
        })

    # ---------------------------------------------------------------- accuracy and overfit
    def accuracy_plot(self, metric, figsize):
        """Train and test scores of every model: the score table (shared, not copied) and one metric drawn."""
        self._accuracy()
        compare_result = self.accuracy_obj.diagnose_metric(metric)
        if not compare_result.value:
            raise unsupported_value("metric", self.accuracy_obj.metrics, metric)
        fig = self.accuracy_obj.plot_metric(compare_result, figsize=figsize)
        table = compare_result.value["data"]
        return noted_result(fig, table, self._undefined_scores(table))

    def _undefined_scores(self, scores):
        """The note naming, per model, its train or test scores that are undefined (NaN) and why, as one
        model's accuracy table says them; None when every score is defined."""
        notes = []
        for name in self.estimators:
            own = scores[scores["Model"] == name]
            table = pd.DataFrame(own[list(own.columns[2:])].to_numpy(dtype=float), columns=list(own.columns[2:]),
                                 index=[str(side).capitalize() for side in own[" "]])
            y = np.ravel(self.data_dicts["y"][name])
            sides = {"Train": np.asarray(self.data_dicts["train_idx"][name], dtype=np.int64),
                     "Test": np.asarray(self.data_dicts["test_idx"][name], dtype=np.int64)}
            parts = {part: y[rows] for part, rows in sides.items()}
            w = self.data_dicts["sample_weight"].get(name)
            weights = None if w is None else {part: np.ravel(w)[rows] for part, rows in sides.items()}
            note = parts_note(table, parts, weights)
            if note is not None:
                notes.append(f"{name}: {note}")
        return " ".join(notes) or None

    def overfit(self, slice_feature, method, bins, min_samples, metric, original_scale, figsize):
        """Test-minus-train gap of every model along one feature, on a common grid."""
        self._overfit(slice_feature, method, bins, min_samples, metric)
        scaler = self.pipelines[0].transform_original if original_scale else None
        compare_result = self.overfit_obj.compare()
        fig = self.overfit_obj.plot_overfit_comp(
            compare_result, scaler=figure_scaler(self.pipelines[0].transform_original, original_scale),
            figsize=figsize)
        value = compare_result.value
        out = _model_table([np.asarray(value["data"])], ["Model", value["xlabel"], value["ylabel"]])
        if scaler is not None:
            # The grid in the feature's original units, as the figure's ticks are.
            grid, kind = scaler(slice_feature, out[value["xlabel"]].to_numpy(dtype=float))
            if kind == "numerical":
                out[value["xlabel"]] = np.asarray(grid, dtype=float)
            elif kind == "categorical":
                # A category has no units between its codes: one point per level, named by its label.
                out = _model_table([np.asarray(self.overfit_obj.compare(levels=True).value["data"])],
                                   ["Model", value["xlabel"], value["ylabel"]])
                labels, _ = scaler(slice_feature, out[value["xlabel"]].to_numpy(dtype=float))
                out[value["xlabel"]] = pd.Series(np.asarray(labels, dtype=object), dtype=object)
        return noted_result(fig, out, self._undefined_gaps(slice_feature, value["ylabel"], scaler))

    def _undefined_gaps(self, slice_feature, score_column, scaler):
        """The note naming, per model, the bins of its gap curve without a gap (their bounds as a region
        table writes them) and why."""
        per_model = {}
        for name, bins in self.overfit_obj.undefined_bins().items():
            diag = self.overfit_obj.overfit_dict[name]
            counted = np.r_[np.asarray(diag.train_idx, dtype=np.int64), np.asarray(diag.test_idx, dtype=np.int64)]
            values = np.asarray(diag.x, dtype=float)[counted, diag.diag.fidx[0]]
            texts = bin_texts(bins, slice_feature, values, scaler, self.pipelines[0].transform_original)
            per_model[name] = [(text, entry[3]) for text, entry in zip(texts, bins)]
        return bins_note(score_column, slice_feature, per_model, score_column.removesuffix(" Gap"))

    # ---------------------------------------------------------------- reliability
    def reliability_coverage(self, alpha, figsize):
        """Average coverage of every model's prediction intervals (regression only)."""
        if self.task_type == "classification":
            raise KelvraError("reliability_coverage is a regression view: a classifier has no prediction intervals.")
        self._reliability(alpha=alpha)
        compare_result = self.reliability_obj.compare_coverage()
        fig = self.reliability_obj.plot_coverage(compare_result, figsize=figsize)
        value = compare_result.value
        block = np.hstack([_column(value["x"]).astype(object), _column(value["coverage"]).astype(object)])
        return TestResult(figure=fig, data=_model_table([block], ["Model", "Coverage"]))

    def reliability_bandwidth(self, alpha, figsize):
        """Interval width (regression) or probability uncertainty (classification) of every sample."""
        self._reliability(alpha=alpha)
        compare_result = self.reliability_obj.compare_bandwidth()
        fig = self.reliability_obj.plot_bandwidth(compare_result, figsize=figsize)
        return TestResult(figure=fig, data=compare_result.value["data"])

    def reliability_perf(self, alpha, bins=20, target="original", figsize=(8, 6)):
        """Calibration curves of every model on the first pipeline's test data (a model reading other features,
        on its own test rows).

        The table holds the uncalibrated curves whatever ``target`` is;
        ``target`` only chooses the curves drawn.
        """
        # Calibration curves are a classification view: refused before the models are fitted.
        if self.task_type == "regression":
            raise KelvraError("reliability_perf is a classification view: a regression has no class probabilities.")
        self._reliability(alpha=alpha)
        test_x, test_y, test_w = self._test_rows_of_each_model()
        compare_result = self.reliability_obj.compare_perf(test_x, test_y, bins=bins, target=target,
                                                           sample_weight=test_w)
        fig = self.reliability_obj.plot_perf(compare_result, figsize=figsize)
        blocks = []
        for name, calibration in compare_result.value["output"].items():
            curve_x = _column(calibration.value["base_curve_x"])
            names = np.repeat(str(name), curve_x.shape[0]).reshape(-1, 1)
            curve_y = _column(calibration.value["base_curve_y"])
            blocks.append(np.hstack([names.astype(object), curve_x.astype(object), curve_y.astype(object)]))
        columns = ["Model", "Mean Predicted Probability", "Observed Frequancy"]
        table = _model_table(blocks, columns) if blocks else pd.DataFrame(columns=columns)
        return TestResult(figure=fig, data=table)

    def _test_rows_of_each_model(self):
        """(x, y, sample_weight) of the first pipeline's test rows; per model (dicts keyed by model name)
        where a model reads other features, whose columns the first pipeline's rows do not hold."""
        first = self.pipelines[0].get_data(test=True)
        if not isinstance(self.data_dicts["feature_names"], dict):
            return first
        shared = self.model_features[self.pipelines[0].name]
        rows = {pipeline.name: first if self.model_features[pipeline.name] == shared
                else pipeline.get_data(test=True) for pipeline in self.pipelines}
        return tuple({name: part[k] for name, part in rows.items()} for k in range(3))

    # ---------------------------------------------------------------- robustness
    def robustness_perf(self, perturb_features, perturb_method, perturb_size, metric, figsize):
        """Scores of every model on all test samples at each noise level and repeat."""
        self._robustness(perturb_features, perturb_method, perturb_size, metric)
        compare_result = self.robustness_obj.compare_perf()
        require_scores(compare_result, lambda: whole_test_scores_missing(self.robustness_obj.test_weightless()))
        fig = self.robustness_obj.plot_perf(compare_result, figsize=figsize)
        return TestResult(figure=fig, data=_one_row_label_each(compare_result.value["data"]))

    def robustness_perf_worst(self, perturb_features, perturb_method, perturb_size, metric, alpha, figsize):
        """Scores of every model on its worst ``alpha`` fraction of test samples (one of 0.1, ..., 1.0)."""
        alpha = check_worst_ratio(alpha)
        self._robustness(perturb_features, perturb_method, perturb_size, metric)
        compare_result = self.robustness_obj.compare_perf_worst(worst_ratio=alpha, xaxis="noise_level")
        if len(compare_result.value["data"]) == 0:
            # A ratio the comparison was not run at selects nothing.
            raise KelvraError("This value does not exist.")
        table = compare_result.value["data"]
        weightless = self.robustness_obj.weightless_worst(table)
        # Every test row weightless leaves every worst set weightless: asked only then.
        whole = bool(len(weightless)) and bool(np.all(weightless)) and self.robustness_obj.test_weightless()
        require_scores(compare_result, worst_scores_missing(compare_result.value["y_label"], weightless, whole))
        fig = self.robustness_obj.plot_perf_worst(compare_result, figsize=figsize)
        return noted_result(fig, _one_row_label_each(table),
                            worst_scores_note(table, compare_result.value["y_label"], "Model", weightless))

    # ---------------------------------------------------------------- resilience
    def resilience_perf(self, immu_feature, resilience_method, metric, figsize):
        """Score of every model on its worst samples at each ratio (or cluster count)."""
        self._resilience(immu_feature=immu_feature, resilience_method=resilience_method, metric=metric)
        compare_result = self.resilience_obj.compare_perf()
        fig = self.resilience_obj.plot_perf(compare_result, figsize=figsize)
        out = compare_result.value
        params = list(out["param"])
        blocks = []
        for name, perf in out["performance"].items():
            scores = list(perf)
            blocks.append(np.column_stack([np.repeat(np.asarray(name, dtype=object), len(scores)),
                                           np.asarray(params, dtype=object), np.asarray(scores, dtype=object)]))
        result = _model_table(blocks, ["Model", out["x_label"], out["y_label"]])
        return noted_result(fig, result, self.resilience_obj.undefined_note())

    def resilience_distance(self, immu_feature, resilience_method, metric, alpha, n_clusters, psi_buckets,
                            distance_metric, figsize):
        """Distance of each feature between every model's worst samples and the rest."""
        self._resilience(immu_feature=immu_feature, resilience_method=resilience_method, metric=metric)
        empty = self.resilience_obj.empty_worst_message(alpha, n_clusters)
        if empty is not None:
            raise KelvraInfo(empty)
        whole = self.resilience_obj.no_remaining_message(alpha, n_clusters)
        if whole is not None:
            raise KelvraError(whole)
        compare_result = self.resilience_obj.compare_distance(alpha=alpha, n_clusters=n_clusters,
                                                              psi_buckets=psi_buckets,
                                                              distance_metric=distance_metric)
        table = compare_result.value["data"]
        fig = self.resilience_obj.plot_distance(compare_result, figsize=figsize)
        return say_wd1_scale(TestResult(figure=fig, data=table), distance_metric, scaled_by(self.pipelines[0]),
                             categorical=compare_result.value.get("categorical"))


__all__ = ["CompareAPI"]
