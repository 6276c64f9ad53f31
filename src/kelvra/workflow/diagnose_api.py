"""The diagnose service: one dispatcher, ``model_diagnose(show=...)``, over the
diagnosers of one model pipeline.

It relies on no more of a pipeline than scored data offer: ``get_data_dict()``,
``get_feature_names()``, ``get_target_name()``, ``dataset.task_type`` and
``dataset.random_state``; ``estimator`` and ``transform_original`` may be None.
"""

import inspect

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

from ..utils.figures import new_figure, rectangle_limits, show_figure
from ..utils.hue_histogram import has_density, layered_density_curves, layered_density_histogram
from ..config import CLS_METRICS, DIAGNOSE_LIST, REG_METRICS
from ..data.class_names import class_namer
from ..diagnoser.accuracy import Accuracy
from ..diagnoser._slicing import region_table_in_units
from ..diagnoser.frailzone import FrailZone, check_tree_min_samples
from ..diagnoser.overfit import OverFit
from ..diagnoser.reliability import Reliability, check_error_rate, check_reliability_rows
from ..diagnoser._undefined_scores import (drawn_or_said, noted_result, parts_note, require_scores, search_notes,
                                          whole_test_scores_missing, worst_scores_missing, worst_scores_note)
from ..diagnoser.resilience import Resilience
from ..diagnoser.robustness import Robustness, check_worst_ratio
from ..exceptions import KelvraError, KelvraInfo
from ..data.model_cache import rows_of
from ..data.value_bars import SHARE_AXIS, is_discrete, value_edges
from ..plots import scale_plot_ticks
from ._marginal_bins import bin_sizes, level_labels, level_table, marginal_table, written_edges
from ._distance_scale import model_scale, say_wd1_scale, scaled_by
from ._scored_checks import check_scored_data
from ..utils import TestResult, parameter_check, render_validation, safe_execute
from ..utils.results import add_notes, joined_notes
from ..utils.original_units import (figure_scaler, filled_rows_note, is_categorical, is_integers, original_values,
                                    tidy_bounds, unit_columns)
from ..utils.validation import (CLUSTERS_CEILING, PERTURB_CEILING, RELIABILITY_BINS_CEILING, SIZE_CEILING,
                                SLICE_BINS_CEILING, Count, check_count, check_figsize, check_number, check_options,
                                shown_value)


# Share of the rows held out when the pipeline gives no split (scored data).
DEFAULT_TEST_RATIO = 0.2

# Options of each show key with their defaults; None defaults are filled from
# the pipeline at call time.
_OPTIONS = {
    "accuracy_table": {},
    "accuracy_plot": {"figsize": (18, 6)},
    "accuracy_residual": {"show_feature": None, "use_test": False, "original_scale": False, "figsize": (8, 6)},
    "reliability_table": {"alpha": 0.1},
    "reliability_distance": {"alpha": 0.1, "threshold": 1.1, "distance_metric": "PSI", "figsize": (8, 6)},
    "reliability_marginal": {"alpha": 0.1, "show_feature": None, "bins": 10, "threshold": 1.1,
                             "original_scale": False, "figsize": (8, 6)},
    "reliability_perf": {"alpha": 0.1, "bins": 10, "figsize": (8, 6)},
    "reliability_calibration": {"alpha": 0.1, "figsize": (8, 6)},
    "frailzone": {"slice_features": None, "slice_method": "histogram", "bins": 10, "threshold": 1.1,
                  "min_samples": 20, "use_test": False, "metric": None, "original_scale": False, "figsize": (8, 8)},
    "overfit": {"slice_features": None, "slice_method": "histogram", "bins": 10, "threshold": 1.1,
                "min_samples": 20, "metric": None, "original_scale": False, "figsize": (8, 8)},
    "resilience_perf": {"resilience_method": "worst-sample", "immu_feature": None, "metric": None, "figsize": (8, 6)},
    "resilience_distance": {"resilience_method": "worst-sample", "immu_feature": None, "alpha": 0.1, "n_clusters": 10,
                            "metric": None, "psi_buckets": "uniform", "distance_metric": "PSI", "figsize": (8, 6)},
    "resilience_shift_histogram": {"resilience_method": "worst-sample", "immu_feature": None, "alpha": 0.1,
                                   "n_clusters": 10, "metric": None, "show_feature": None, "original_scale": False,
                                   "figsize": (8, 6)},
    "resilience_shift_density": {"resilience_method": "worst-sample", "immu_feature": None, "alpha": 0.1,
                                 "n_clusters": 10, "metric": None, "show_feature": None, "original_scale": False,
                                 "figsize": (8, 6)},
    "robustness_perf": {"perturb_features": None, "perturb_method": "raw", "perturb_size": 0.1, "metric": None,
                        "figsize": (8, 6)},
    "robustness_perf_worst": {"perturb_features": None, "perturb_method": "raw", "perturb_size": 0.1, "alpha": 0.1,
                              "metric": None, "figsize": (8, 6)},
}

RESILIENCE_METHODS = ["worst-sample", "outer-sample", "hard-sample", "worst-cluster"]

# The reliability test splits its test rows 60/40 and the conformal regressor
# splits the 60 % again: fewer rows leave one of the parts empty.

# Views whose alpha is the error rate of a regression's prediction intervals: a classifier's take none
# (its calibration views, which only a classifier has, read none either).
_INTERVAL_VIEWS = ("reliability_table", "reliability_distance", "reliability_marginal", "reliability_perf",
                   "reliability_calibration")

_FIT_KEYS = tuple(inspect.signature(Accuracy.fit).parameters)[1:]


_check_figsize = check_figsize


def _distance_result(value, figsize):
    """Bar chart and table of a distance record: one bar per feature, largest distance first.

    The rows are measured on the model's scale (scored data are put on it first), which a WD1 table says.
    """
    figure, ax = new_figure(figsize, ticks_when_needed=True)
    ax.bar(value["x"], value["y"])
    ax.tick_params(axis="x", labelrotation=45 if len(value["x"]) > 5 else 0)
    ax.set_ylabel(value["distance_metric"], fontsize=12)
    ax.set_title(value["title"], fontsize=15)
    figure.set_layout_engine("tight")
    show_figure(figure)
    # Named as the comparison's distance table and the importance tables name a feature column.
    table = pd.DataFrame({"Feature Name": value["x"], value["distance_metric"]: np.asarray(value["y"])})
    return say_wd1_scale(TestResult(figure=figure, data=table), value["distance_metric"],
                         categorical=value.get("categorical"))


# The legend's title (and the table's index) over the labels of the two samples compared.
SHIFT_LEGEND = "Sample"


def _lone_samples_note(data, feature, curves):
    """What a shift figure and table cannot show of a sample of one row (no spread: a NaN standard deviation)
    or, where ``curves`` are drawn, of one value (no density: no curve); None when every sample has both."""
    values = np.asarray(data[feature], dtype=float)
    codes, samples = _sample_codes(data["resi_type_"].to_numpy())
    notes = []
    for at, name in enumerate(samples):
        sample = values[(codes == at) & ~np.isnan(values)]
        if len(sample) == 1:
            drawn = " it has no density, so no curve is drawn for it, and" if curves else ""
            notes.append(f'The sample "{name}" holds one row:{drawn} its standard deviation is undefined (NaN).')
        elif curves and len(sample) > 1 and not has_density(sample):
            notes.append(f'The sample "{name}" holds a single value: it has no density, so no curve is drawn for it.')
    return " ".join(notes) or None


def _shift_summary(data, feature, feature_type, to_original, original_scale):
    """The table describing ``feature`` in each sample of a shift table (reference rows, then worst rows).

    A category by the share of each sample's rows at each level, the levels by
    their labels: its codes are no quantity to average. A number by its
    summary statistics, in the data's units with ``original_scale`` (else on
    the model's scale), which the name of the table's columns says.
    """
    samples = pd.unique(data["resi_type_"])
    if feature_type == "categorical":
        codes = np.asarray(data[feature], dtype=float)
        levels = np.unique(codes[~np.isnan(codes)])
        shares = pd.crosstab(data["resi_type_"].to_numpy(), codes, normalize="index").reindex(
            index=samples, columns=levels, fill_value=0.0)
        shares.columns = pd.Index(level_labels(to_original, feature, levels), dtype=object,
                                  name=f"{feature}: share of rows")
        return shares.rename_axis(SHIFT_LEGEND)
    values = np.asarray(data[feature], dtype=float)
    # Rows scored elsewhere (no mapping back) are described as the caller gave them: no scale to name.
    scale = None
    if to_original is not None and original_scale:
        values = np.asarray(original_values(to_original, feature, values), dtype=float)
        scale = "data's units"
    elif to_original is not None:
        scale = "model's scale, 0 to 1 over the whole table"
    codes, samples = _sample_codes(data["resi_type_"].to_numpy())
    table = pd.DataFrame([_described(values[codes == at]) for at in range(len(samples))],
                         index=pd.Index(samples, name=SHIFT_LEGEND), columns=_DESCRIBED)
    if scale is not None:
        table.columns.name = f"{feature} ({scale})"
    return table


# The statistics of pandas' describe of a number, in its order.
_DESCRIBED = ["count", "mean", "std", "min", "25%", "50%", "75%", "max"]


def _described(values):
    """pandas' ``Series.describe()`` of a float array, to the last bit, without a Series per statistic.

    As pandas computes them: the missing values skipped, the mean a sum with
    zeros in their place, the standard deviation (one degree of freedom) in
    two passes about that mean, the quartiles numpy's linear ones of the
    values held.
    """
    missing = np.isnan(values)
    count = values.size - int(np.count_nonzero(missing))
    if count == 0:
        return [0.0] + [np.nan] * (len(_DESCRIBED) - 1)
    filled = np.where(missing, 0.0, values)
    mean = filled.sum(dtype=np.float64) / np.float64(count)
    std = np.nan
    if count > 1:
        squares = (mean - filled) ** 2
        squares[missing] = 0.0
        std = np.sqrt(squares.sum(dtype=np.float64) / (np.float64(count) - 1.0))
    low = np.where(missing, np.inf, values).min()
    high = np.where(missing, -np.inf, values).max()
    quartiles = np.quantile(values[~missing], [0.25, 0.5, 0.75])
    return [float(count), mean, std, low, *quartiles, high]


def _sample_codes(labels):
    """(codes, samples): each row's sample as its place in ``samples``, the labels in order of appearance.

    The shift table holds the reference rows, then the worst rows: two labels,
    found without hashing every row's label.
    """
    if len(labels) == 0:
        return np.zeros(0, dtype=np.int8), pd.unique(labels)
    first = labels[0]
    is_first = labels == first
    rest = labels[~is_first]
    if len(rest) and not (rest == rest[0]).all():
        codes, samples = pd.factorize(labels, sort=False)
        return codes, samples
    return (~is_first).astype(np.int8), np.array([first, *rest[:1]], dtype=object)


def _shift_plot_frame(data, feature):
    """The plotted feature and its sample labels, the labels as a categorical in order of appearance.

    seaborn draws a categorical hue in the order of its categories without
    hashing every label of the table to find them (a large part of the plot's
    time on a large test set); the figure is the one the text labels give.
    The record's own table is left as it is.
    """
    labels = data["resi_type_"].to_numpy()
    if len(labels) == 0:
        return data[[feature, "resi_type_"]]
    codes, samples = _sample_codes(labels)
    hue = pd.Categorical.from_codes(codes, categories=list(samples))
    return pd.DataFrame({feature: data[feature].to_numpy(), "resi_type_": hue}, index=data.index)


def _unweighted_marginal_note(diagnoser):
    """What a weighted table's marginal profile says of its weights: its bins count rows, not weights."""
    if getattr(diagnoser, "test_weight_", None) is None:
        return None
    return ("The bins' widths and uncovered shares count every test row once: the sample weights, "
            "which the reliability table applies, are not applied to this profile.")


def _unweighted_distance_note(diagnoser):
    """What a weighted table's reliability distances say of its weights: rows are compared one for one."""
    if getattr(diagnoser, "test_weight_", None) is None:
        return None
    return ("The unreliable rows (width at least the threshold times the mean width) and the distances count "
            "every test row once: the sample weights, which the reliability table applies, are not applied here.")


class DiagnoseAPI:
    """Diagnostics of one model pipeline.

    Parameters
    ----------
    pipeline : ModelPipeline
        The model and its data (or a stand-in over scored data).
    """

    def __init__(self, pipeline=None):
        self.pipeline = pipeline
        self._accuracy = None
        self._accuracy_key = None
        self._reliability = None
        self._reliability_key = None
        self._resilience = None
        self._resilience_key = None
        self._clusters = {}  # the worst-cluster scheme's last clusters (see ``_resilience_diagnoser``)
        self._robustness = None
        self._robustness_key = None
        self._split = (None, None)

    # ------------------------------------------------------------ pipeline data
    @property
    def task_type(self):
        return self.pipeline.dataset.task_type

    @property
    def random_state(self):
        state = getattr(self.pipeline.dataset, "random_state", None)
        return 0 if state is None else state

    @property
    def target_name(self):
        # Scored data may come without names: the same defaults as the diagnosers'.
        name = self.pipeline.get_target_name()
        return "target" if name is None else name

    @property
    def feature_names(self):
        names = self.pipeline.get_feature_names()
        if names is None:
            return [f"X{j}" for j in range(np.shape(self.pipeline.get_data_dict()["x"])[1])]
        return list(names)

    @property
    def predict_name(self):
        name = getattr(self.pipeline.dataset, "predict_name", None)
        return name if name is not None else f"{self.target_name}_predict"

    def _check_scored_data(self):
        """Refuse scored data, and the arguments that describe it, before any option or row is read."""
        pipeline = self.pipeline
        data = {**pipeline.get_data_dict(), "task_type": self.task_type,
                "random_state": getattr(pipeline.dataset, "random_state", None),
                "feature_names": pipeline.get_feature_names(), "target_name": pipeline.get_target_name()}
        check_scored_data(data, DEFAULT_TEST_RATIO)

    def _check_scored_features(self, show, values):
        """Refuse scored data without feature columns for a view that fits, bins or draws the features.

        Such a view would end inside scikit-learn or xgboost on a table without
        columns; the views of the predictions alone (scores, calibration,
        worst samples by residual) still read such data.
        """
        if np.shape(self.pipeline.get_data_dict()["x"])[1] > 0:
            return
        reads = show in ("reliability_marginal", "resilience_shift_histogram", "resilience_shift_density")
        reads = reads or (show.startswith("reliability_") and self.task_type == "regression")
        reads = reads or (show in ("resilience_perf", "resilience_distance")
                          and values.get("resilience_method") != "worst-sample")
        if reads:
            raise KelvraError(f"x has no feature columns: {show} reads the features here; give at least one.")

    def _data_dict(self):
        """The diagnosers' fit data, with a seeded split where the pipeline has none."""
        data = dict(self.pipeline.get_data_dict())  # scored data: checked by model_diagnose
        n_rows = np.asarray(data["x"]).shape[0]
        train_idx, test_idx = data.get("train_idx"), data.get("test_idx")
        rows = np.arange(n_rows)
        if train_idx is None and test_idx is None:
            train_idx, test_idx = train_test_split(rows, test_size=DEFAULT_TEST_RATIO,
                                                   random_state=self.random_state)
            train_idx, test_idx = np.sort(train_idx), np.sort(test_idx)
        elif train_idx is None:
            train_idx = np.setdiff1d(rows, test_idx)
        elif test_idx is None:
            test_idx = np.setdiff1d(rows, train_idx)
        data["train_idx"], data["test_idx"] = train_idx, test_idx
        if data.get("target_name") is None:
            data["target_name"] = self.target_name
        data.setdefault("predict_name", self.predict_name)
        return {key: value for key, value in data.items() if key in _FIT_KEYS}

    def _distance_x(self, data):
        """The rows on the model's scale for clusters and distances, where the pipeline holds them in the
        caller's units (data scored elsewhere); None where they are on the model's scale already."""
        if scaled_by(self.pipeline):
            return None
        return model_scale(data["x"], data.get("feature_types"))

    def _current_split(self):
        """The dataset's own train and test rows (None where it holds no split)."""
        dataset = self.pipeline.dataset
        return tuple(None if getattr(dataset, name, None) is None else np.asarray(getattr(dataset, name))
                     for name in ("train_idx", "test_idx"))

    def _forget_stale_diagnosers(self):
        """Drop the fitted diagnosers when the data were split anew since they were fitted.

        They are cached by model and settings only: without this a second
        ``data_prepare`` would leave some views on the old rows and others on
        the new ones.
        """
        split = self._current_split()
        same = all((a is None and b is None) or (a is not None and b is not None and np.array_equal(a, b))
                   for a, b in zip(split, self._split))
        if not same:
            self._accuracy = self._reliability = self._resilience = self._robustness = None
            self._accuracy_key = self._reliability_key = self._resilience_key = self._robustness_key = None
        self._split = tuple(None if idx is None else idx.copy() for idx in split)

    def _accuracy_diagnoser(self):
        """The accuracy diagnoser of the pipeline's current model, fitted once."""
        key = id(self.pipeline.estimator)
        if self._accuracy is None or self._accuracy_key != key:
            diagnoser = Accuracy(self.pipeline.estimator, self.task_type, self.random_state)
            diagnoser.answers_given_are_the_models = True  # the pipeline's held answers of its model
            diagnoser.fit(**self._data_dict())
            self._accuracy, self._accuracy_key = diagnoser, key
        return self._accuracy

    # ------------------------------------------------------------ dispatcher
    @safe_execute
    def model_diagnose(self, show=None, **options):
        """Run one diagnostic and return its ``TestResult``.

        show : "accuracy_table"
            Train, test and gap score of every metric of the task (a numeric
            table indexed "Train", "Test", "Gap").
        show : "accuracy_plot"
            Confusion matrix, ROC and precision-recall curves of the test rows
            (classification only); option ``figsize`` (default (18, 6)).
        show : "accuracy_residual"
            Residuals against ``show_feature`` (a feature, the target or the
            prediction; default the prediction) on the training rows, or the
            test rows with ``use_test=True``; ``original_scale`` relabels the
            ticks in original units (the message counts the rows drawn at the
            median that fills their missing number); ``figsize`` (default (8, 6)).
        show : "reliability_table"
            Empirical coverage and average width of the conformal intervals
            (regression), or the Brier loss before and after isotonic
            calibration (classification), on 40 % of the test rows, weighed
            by the sample weights (a row of weight 0 is left out, also of the
            intervals' conformal correction); option ``alpha``, the error rate
            of the intervals (default 0.1; a regression's only: a classifier's
            views of its width take none).
        show : "reliability_distance"
            Distance per feature between the unreliable test rows (width at
            least ``threshold`` times the mean, default 1.1) and the others;
            options ``alpha`` (regression), ``distance_metric`` ("PSI", "WD1", "KS"),
            ``figsize``.
        show : "reliability_marginal"
            Mean width along ``show_feature`` (default the first feature) in
            ``bins`` bins (default 10, at most 1,000; a categorical feature has
            one bin per level, named as the segment table names it), with the
            rows above ``threshold`` times the mean width; options ``alpha``
            (regression), ``original_scale``, ``figsize``.
        show : "reliability_perf"
            Reliability diagram of the original and calibrated probabilities
            over ``bins`` quantile bins (default 10, at most 1,000: the cost
            grows with it), weighed as the table is, on all test rows,
            including the 60 % that fitted the calibrator (its message says
            so; "reliability_table" scores the other 40 % only);
            classification only.
        show : "reliability_calibration"
            Calibrated against original probability of every test row;
            classification only.
        show : "frailzone"
            Weak regions of ``slice_features`` (one or two features, required)
            where the score is worse than ``threshold`` (default 1.1) times
            the mean: the region table (largest test-minus-train gap first)
            and the weak-region figure. Options ``slice_method``
            ("histogram" or "tree"), ``bins`` (10, at most 1,000),
            ``min_samples`` (20: the least number of searched rows of
            every reported region, whatever the metric),
            ``use_test`` (search the test rows), ``metric`` (default "AUC"
            or "MSE"), ``original_scale``, ``figsize`` (default (8, 8)).
            The table writes each region of a numerical slice feature in
            one column named after it, as "[lower, upper)" or, where the
            upper bound is closed, "[lower, upper]" (a categorical feature
            lists the categories it holds): an upper bound equal to the
            largest value of the searched rows is closed, the last bin
            holding the maximum; for the second feature that maximum is
            taken over the searched rows inside the region's first
            interval. The training and test counts and scores are those of
            the rows inside the printed ranges, and the figure draws the
            same scores.
        show : "overfit"
            Regions of ``slice_features`` where the test score falls behind
            the train score by more than ``threshold`` allows: the region
            table and the overfit figure; the options of "frailzone" without
            ``use_test``, ``slice_method`` "histogram" only. The bins are cut
            on the test rows, which are the searched rows of the bounds rule
            of "frailzone".
        show : "resilience_perf"
            Score on the worst test samples for every worst-sample ratio (or
            cluster count), beside the score on all of them. Options
            ``resilience_method`` ("worst-sample", "outer-sample",
            "hard-sample", "worst-cluster"), ``immu_feature`` (a feature whose
            distribution the worst samples keep; None or "None" for none),
            ``metric`` (default "AUC" or "MSE"), ``figsize`` (default (8, 6)).
        show : "resilience_distance"
            Distance per feature between the worst samples of ratio ``alpha``
            (default 0.1; ``n_clusters``, default 10, for "worst-cluster") and
            the remaining ones, the ten largest; options of "resilience_perf"
            and ``psi_buckets`` ("uniform", "quantile"), ``distance_metric``
            ("PSI", "WD1", "KS").
        show : "resilience_shift_histogram", "resilience_shift_density"
            Histogram or density of ``show_feature`` (default the immutable
            feature, else the first feature) in the worst and the remaining
            samples; options of "resilience_distance" without the distance
            settings, and ``original_scale``.
        show : "robustness_perf"
            Score on all test samples when the inputs of ``perturb_features``
            (a list of names; default all) are perturbed at the noise levels
            0 to 4 times ``perturb_size`` (default 0.1, at most 1,000), ten
            repeats each, by ``perturb_method`` "raw" (normal noise) or
            "quantile" (rank noise); ``metric``, ``figsize``.
        show : "robustness_perf_worst"
            The same on the worst ``alpha`` fraction (default 0.1, one of 0.1,
            ..., 0.9 or 1.0) of the test samples. With sample weights, a
            repeat whose worst samples all weigh 0 has no score (NaN), and the
            message says so.

        ``figsize`` is (width, height) in inches, 1 to 5,000 pixels a side at the
        figure's dpi (0.01 to 50 inches at 100 dpi).
        """
        parameter_check(show, "show", DIAGNOSE_LIST, True)
        # Only a text can be a task type: an array has no single truth value.
        if not isinstance(self.task_type, str) or self.task_type not in ("classification", "regression"):
            raise KelvraError("task_type should be either classification or regression.")
        if self.pipeline.estimator is None:
            self._check_scored_data()
        allowed = _OPTIONS[show]
        check_options(show, options, [name for name in allowed if not (
            name == "alpha" and show in _INTERVAL_VIEWS and self.task_type == "classification")])
        values = dict(allowed)
        values.update({key: value for key, value in options.items() if value is not None})
        self._validate(show, values)
        if self.pipeline.estimator is None:
            self._check_scored_features(show, values)
        self._forget_stale_diagnosers()
        return getattr(self, show)(**values)

    def _validate(self, show, values):
        entries = []
        if "figsize" in values:
            _check_figsize(values["figsize"])
        if show.startswith("reliability_"):
            self._validate_reliability(show, values)
        if show in ("frailzone", "overfit"):
            self._validate_slicing(show, values)
        if show.startswith("resilience_"):
            self._validate_resilience(show, values)
        if show.startswith("robustness_"):
            self._validate_robustness(show, values)
        if show == "accuracy_residual":
            names = self.feature_names + [self.target_name, self.predict_name]
            entries += [
                [values["show_feature"], "show_feature", names, False],
                [values["use_test"], "use_test", bool, True],
                [values["original_scale"], "original_scale", bool, True],
            ]
        render_validation(entries)
        if show == "accuracy_residual" and values["show_feature"] in self.feature_names:
            # The residuals are drawn against the target or the prediction first: a feature of the same name
            # would silently be shown as the target's or the prediction's values.
            for other, role in ((self.target_name, "the target"), (self.predict_name, "the prediction")):
                if values["show_feature"] == other:
                    raise KelvraError(f"show_feature {shown_value(other, quote=True)} names both a feature and "
                                      f"{role}: give the target another name (target_name) to show either.")

    # ------------------------------------------------------------ accuracy
    def accuracy_table(self):
        diagnoser = self._accuracy_diagnoser()
        result = diagnoser.get_result().value
        labels = ["Train", "Test", "Gap"] if result["data"].shape[0] == 3 else ["All"]
        table = pd.DataFrame(result["data"], index=pd.Index(labels, name=" "), columns=list(result["col"]))
        y = np.ravel(diagnoser.y)
        if labels == ["All"] or diagnoser.test_idx is None:
            parts = {"All": y}
        else:
            parts = {"Train": y[np.asarray(diagnoser.train_idx, dtype=np.int64)],
                     "Test": y[np.asarray(diagnoser.test_idx, dtype=np.int64)]}
        weights = None
        if diagnoser.sample_weight is not None:
            w = np.ravel(diagnoser.sample_weight)
            weights = {"All": w} if "All" in parts else {
                "Train": w[np.asarray(diagnoser.train_idx, dtype=np.int64)],
                "Test": w[np.asarray(diagnoser.test_idx, dtype=np.int64)]}
        return noted_result(None, table, parts_note(table, parts, weights))

    def accuracy_plot(self, figsize=(18, 6)):
        if self.task_type != "classification":
            raise KelvraError("accuracy_plot is only available for classification.")
        record = self._accuracy_diagnoser().get_classification_plot()
        matrix = np.asarray(record.value["confusion_matrix"])
        classes = self._class_names(matrix.shape[0])
        record.value["class_names"] = classes
        figure = Accuracy.plot_classification_metrics(record, figsize=figsize)
        table = pd.DataFrame(matrix, index=pd.Index(classes, name="True label"),
                             columns=pd.Index(classes, name="Predicted label"))
        return TestResult(figure=figure, data=table)

    def _class_names(self, n_classes):
        """The user's labels of the encoded classes 0, 1, ... (the codes as text without a way back)."""
        to_original = getattr(self.pipeline, "transform_original", None)
        if to_original is not None:
            try:
                labels, _ = to_original(self.target_name, np.arange(n_classes, dtype=float))
                return [str(label) for label in np.ravel(labels)]
            except KelvraError:
                pass
        return [str(code) for code in range(n_classes)]

    def accuracy_residual(self, show_feature=None, use_test=False, original_scale=False, figsize=(8, 6)):
        if show_feature is None:
            show_feature = self.predict_name
        record = self._accuracy_diagnoser().get_residual(show_feature, use_test=use_test)
        scaler = getattr(self.pipeline, "transform_original", None) if original_scale else None
        figure = Accuracy.plot_residual(record, scaler=scaler, figsize=figsize)
        data = record.value["data"]
        table = pd.DataFrame({"x": np.asarray(data["x"]), "Residual": np.asarray(data["residual"])})
        # On the data's units the rows filled at preparation are drawn at the median, which they do not hold:
        # said, as the other views on the data's units say it.
        filled = None
        if scaler is not None and show_feature in self.feature_names:
            fit = self._data_dict()
            part, rows = ("test", fit["test_idx"]) if use_test else ("training", fit["train_idx"])
            filled = filled_rows_note(self.pipeline, [show_feature], [(part, rows)], fit["x"])
        return noted_result(figure, table, filled)

    # ------------------------------------------------------------ reliability
    def _validate_reliability(self, show, values):
        entries = [[values["alpha"], "alpha", float, True]]
        if "threshold" in values:
            entries.append([values["threshold"], "threshold", float, True])
        if "distance_metric" in values:
            entries.append([values["distance_metric"], "distance_metric", ["PSI", "WD1", "KS"], True])
        if "bins" in values:
            entries.append([values["bins"], "bins", int, True])
        if show == "reliability_marginal":
            entries += [
                [values["show_feature"], "show_feature", self.feature_names, False],
                [values["original_scale"], "original_scale", bool, True],
            ]
        render_validation(entries)
        check_error_rate(values["alpha"])
        if "threshold" in values:
            check_number(values["threshold"], "threshold", low=0)
        if "bins" in values:
            check_count(values["bins"], "bins", RELIABILITY_BINS_CEILING)
        if show in ("reliability_perf", "reliability_calibration") and self.task_type != "classification":
            raise KelvraError(f"{show} is only available for classification.")

    def _reliability_diagnoser(self, alpha):
        """The reliability diagnoser of the pipeline's current model at this alpha, fitted once."""
        key = (id(self.pipeline.estimator), alpha)
        if self._reliability is None or self._reliability_key != key:
            data = self._data_dict()
            check_reliability_rows(len(data["test_idx"]))
            diagnoser = Reliability(self.pipeline.estimator, self.task_type, alpha=alpha,
                                    random_state=self.random_state)
            diagnoser.answers_given_are_the_models = True  # the pipeline's held answers of its model
            diagnoser.fit(**data, distance_x=self._distance_x(data),
                          held_scores=getattr(self.pipeline, "held_test_scores", None))
            self._reliability, self._reliability_key = diagnoser, key
        return self._reliability

    def _reliability_test_rows(self, diagnoser):
        """Test rows, targets, their class-1 probabilities (given, or held by the diagnoser) and the
        calibration scores it holds (None: the calibrated model asks the classifier). Where the scores
        are held the rows are not read, and not gathered (None)."""
        rows = diagnoser.test_idx
        held = diagnoser.held_test_rows()
        if held is not None:
            return None, diagnoser.y[rows], held[0], held[1]
        proba = diagnoser.pred_proba[rows] if diagnoser.estimator is None else None
        return rows_of(diagnoser.x, rows), diagnoser.y[rows], proba, None

    def reliability_table(self, alpha=0.1):
        value = self._reliability_diagnoser(alpha).get_result().value
        if value["title"] == "Brier Loss:":
            table = pd.DataFrame([[value["Original"], value["Calibrated"]]], columns=["Original", "Calibrated"])
        else:
            table = pd.DataFrame([[value["coverage"], value["bandwidth"]]],
                                 columns=["Empirical Coverage", "Average Bandwidth"])
        table = table.astype(float)
        # Dashboards show a result through its figure; the table is drawn as one
        # so that it shows there too, and the frame stays in ``data``.
        figure, ax = new_figure((6, 1.2), ticks_when_needed=True)
        cells = [[f"{v:.4f}" for v in table.iloc[0]]]
        drawn = ax.table(cellText=cells, colLabels=list(table.columns), loc="center", cellLoc="center")
        for cell in drawn.get_celld().values():
            cell.get_text().set_usetex(False)
            cell.get_text().set_parse_math(False)
        drawn.scale(1, 1.6)
        ax.axis("off")
        ax.set_title(value["title"] if value["title"] == "Brier Loss:" else "Conformal Prediction", fontsize=12)
        show_figure(figure)
        return TestResult(data=table, figure=figure)

    def reliability_distance(self, alpha=0.1, threshold=1.1, distance_metric="PSI", figsize=(8, 6)):
        diagnoser = self._reliability_diagnoser(alpha)
        if not np.any(np.asarray(diagnoser.method.width)):
            # Width 0 everywhere: every sample is "at least threshold times the mean" whatever the threshold.
            reason = (" (the calibrated probabilities are all 0 or 1)" if self.task_type == "classification"
                      else " (every interval is a point)")
            raise KelvraInfo(f"Every width is 0{reason}, so no sample is less reliable than another at any "
                             "threshold: there are no distances to show.")
        if len(diagnoser.get_target_idx(threshold)) == len(diagnoser.test_y):
            # The unreliable rows are compared with the remaining ones: none remain.
            raise KelvraInfo("Every sample is unreliable for this threshold, so no reliable sample is left to "
                             "compare with: use a larger threshold.")
        value = diagnoser.get_distance(threshold, distance_metric=distance_metric).value
        if "distance_metric" not in value:
            raise KelvraInfo("No unreliable samples found for this threshold.")
        result = _distance_result(value, figsize)
        add_notes(result, _unweighted_distance_note(diagnoser))
        return result

    def reliability_marginal(self, alpha=0.1, show_feature=None, bins=10, threshold=1.1, original_scale=False,
                             figsize=(8, 6)):
        if show_feature is None:
            show_feature = self.feature_names[0]
        diagnoser = self._reliability_diagnoser(alpha)
        record = diagnoser.get_marginal([show_feature], bins=bins, threshold=threshold)
        scaler = getattr(self.pipeline, "transform_original", None) if original_scale else None
        figure = Reliability.plot_marginal(record, scaler=scaler, figsize=figsize)
        value = record.value
        if "levels" in value:
            # A category: one bin per level, named as the segment table names it, on either scale.
            labels = level_labels(getattr(self.pipeline, "transform_original", None), show_feature,
                                  value["levels"])
            return noted_result(figure, *level_table(value, labels), _unweighted_marginal_note(diagnoser))
        lower, upper = np.asarray(value["avg_x"][0::2], dtype=float), np.asarray(value["avg_x"][1::2], dtype=float)
        sizes = bin_sizes(value["uncover_hist"]["data_"], lower, upper)
        if scaler is not None and is_categorical(scaler, show_feature):
            scaler = None  # codes: the bounds stay on the model's scale
        # A bin holds the rows over its lower bound up to its upper one: each bound, in the figure's
        # units, parts the rows where it does. Read against all test rows (the bins were cut on a part).
        data = self._data_dict()
        test_idx = np.asarray(data["test_idx"])
        rows = np.asarray(data["x"], dtype=float)[test_idx, list(diagnoser.feature_names).index(show_feature)]
        units = unit_columns(self.pipeline, [show_feature], data["x"]).get(show_feature) if scaler else None
        units = units[test_idx] if units is not None and len(units) == len(data["x"]) else None
        top = float(np.max(value["uncover_hist"]["data_"])) if len(upper) else None
        lower = written_edges(scaler, show_feature, lower, rows, units, top)
        upper = written_edges(scaler, show_feature, upper, rows, units, top)
        smallest, alike = self._unbinned_value(value, scaler, show_feature, rows, units, diagnoser.profiled_rows_)
        table, note = marginal_table(value, lower, upper, sizes, smallest, alike)
        filled = None if scaler is None else filled_rows_note(
            self.pipeline, [show_feature], [("", test_idx[diagnoser.profiled_rows_])], data["x"])
        return noted_result(figure, table, note, filled, _unweighted_marginal_note(diagnoser))

    @staticmethod
    def _unbinned_value(value, scaler, feature, rows, units, profiled_rows):
        """(the value a marginal profile's rows in no bin hold, in the figure's units; whether they all hold it).

        The bins are open below: those rows sit at the smallest value profiled,
        or, for an integer column past 2**53, at several integers that share its
        float (then the largest of them, which they lie at or below). (None,
        True) when it profiles no row.
        """
        profiled = np.asarray(value["uncover_hist"]["data_"], dtype=float)
        if not len(profiled):
            return None, True
        smallest = float(np.min(profiled))
        if scaler is None:
            return smallest, True
        if is_integers(units):
            held = np.asarray(units)[np.asarray(profiled_rows)]
            at = {int(number) for number in held[np.asarray(rows)[np.asarray(profiled_rows)] == smallest]}
            if at:
                return (min(at), True) if len(at) == 1 else (max(at), False)
        at = np.flatnonzero(rows == smallest)
        if units is not None and len(at):
            return float(units[at[0]]), True  # as the user's table holds it
        return float(tidy_bounds(original_values(scaler, feature, np.array([smallest])))[0]), True

    def _name_class_one(self, record):
        """Have a calibration figure name class 1 with the target's label (its axes read class 1's probability)."""
        named = class_namer(getattr(self.pipeline, "dataset", None))
        if named is not None:
            record.value["class_name"] = named(1)

    def reliability_perf(self, alpha=0.1, bins=10, figsize=(8, 6)):
        diagnoser = self._reliability_diagnoser(alpha)
        x, y, proba, scores = self._reliability_test_rows(diagnoser)
        weights = None if diagnoser.sample_weight is None else np.asarray(diagnoser.sample_weight)[diagnoser.test_idx]
        record = diagnoser.get_perf(x, y, bins=bins, prediction_proba=proba, scores=scores, sample_weight=weights)
        self._name_class_one(record)
        figure = Reliability.plot_perf(record, figsize=figsize)
        value = record.value
        table = pd.DataFrame({"Original": [value["base_brier_score"]], "Calibrated": [value["calib_brier_score"]]},
                             index=pd.Index(["Brier Score"]))
        # The calibrator was fitted on part of these rows, which flatters the
        # calibrated score: say so, and where the held-out comparison is.
        n_rows, n_fitted = len(y), diagnoser.n_calibration_rows_
        note = (f"Brier scores on all {n_rows} test rows, of which {n_fitted} fitted the calibrator; "
                f'"reliability_table" compares them on the other {n_rows - n_fitted} rows only.')
        return TestResult(figure=figure, data=table, msg=note, msg_type="info")

    def reliability_calibration(self, alpha=0.1, figsize=(8, 6)):
        diagnoser = self._reliability_diagnoser(alpha)
        x, _, proba, scores = self._reliability_test_rows(diagnoser)
        record = diagnoser.get_calibration(x, prediction_proba=proba, scores=scores)
        self._name_class_one(record)
        figure = Reliability.plot_calibration(record, figsize=figsize)
        table = pd.DataFrame({"Original": np.ravel(record.value["pred_initial"]),
                              "Calibrated": np.ravel(record.value["pred_calibrated"])})
        return TestResult(figure=figure, data=table)

    # ------------------------------------------------------------ resilience and robustness
    def _task_metric(self, values):
        """The metric among the task's own; None becomes the task's default."""
        metrics = list(CLS_METRICS if self.task_type == "classification" else REG_METRICS)
        render_validation([[values["metric"], "metric", metrics, False]])
        if values["metric"] is None:
            values["metric"] = "AUC" if self.task_type == "classification" else "MSE"

    def _validate_resilience(self, show, values):
        names = self.feature_names
        immu_feature = values["immu_feature"]
        # "None" (the panels) and an empty list (scored data) both mean no immutable feature.
        if (isinstance(immu_feature, str) and immu_feature == "None") or \
                (isinstance(immu_feature, list) and not immu_feature):
            values["immu_feature"] = None
        entries = [
            [values["resilience_method"], "resilience_method", RESILIENCE_METHODS, True],
            [values["immu_feature"], "immu_feature", names, False],
        ]
        if "alpha" in values:
            # A cluster count is checked whichever method reads the ratio: given, it is a count.
            entries += [[values["alpha"], "alpha", float, True],
                        [values["n_clusters"], "n_clusters", Count(CLUSTERS_CEILING), True]]
        if "psi_buckets" in values:
            entries += [[values["psi_buckets"], "psi_buckets", ["uniform", "quantile"], True],
                        [values["distance_metric"], "distance_metric", ["PSI", "WD1", "KS"], True]]
        if "show_feature" in values:
            entries += [[values["show_feature"], "show_feature", names, False],
                        [values["original_scale"], "original_scale", bool, True]]
        render_validation(entries)
        if "alpha" in values and values["resilience_method"] == "worst-cluster":
            # The cluster method reads n_clusters: a ratio given to it is still checked as the ratio methods would.
            check_worst_ratio(values["alpha"])
        self._task_metric(values)

    def _resilience_diagnoser(self, resilience_method, immu_feature, metric):
        """The resilience diagnoser of the pipeline's current model for these settings, fitted once."""
        key = (id(self.pipeline.estimator), resilience_method, immu_feature, metric)
        if self._resilience is None or self._resilience_key != key:
            diagnoser = Resilience(self.pipeline.estimator, self.task_type, immu_feature=immu_feature,
                                   method=resilience_method, metric=metric, random_state=self.random_state)
            diagnoser.answers_given_are_the_models = True  # the pipeline's held answers of its model
            # The worst-cluster scheme's clusters read the rows alone: another metric's diagnoser of the same rows
            # is given those fitted for the last one (the test rows' labels, a few bytes a row).
            diagnoser._shared_clusters = self._clusters
            data = self._data_dict()
            diagnoser.fit(**data, distance_x=self._distance_x(data))
            self._resilience, self._resilience_key = diagnoser, key
        return self._resilience

    def _require_worst_samples(self, resilience_method, immu_feature, metric, alpha, n_clusters, view):
        """The fitted diagnoser, refusing a ratio that selects no worst sample, or every test sample: then
        there is nothing to compare or draw."""
        diagnoser = self._resilience_diagnoser(resilience_method, immu_feature, metric)
        message = diagnoser.empty_worst_message(alpha, n_clusters)
        if message is not None:
            raise KelvraInfo(message)
        message = diagnoser.no_remaining_message(alpha, n_clusters, view)
        if message is not None:
            raise KelvraError(message)
        return diagnoser

    def resilience_perf(self, resilience_method="worst-sample", immu_feature=None, metric=None, figsize=(8, 6)):
        diagnoser = self._resilience_diagnoser(resilience_method, immu_feature, metric)
        record = diagnoser.get_perf()
        figure = Resilience.plot_perf(record, figsize=figsize)
        value = record.value
        table = pd.DataFrame({value["x_label"]: value["param"], value["y_label"]: value["performance"]})
        return noted_result(figure, table, diagnoser.undefined_note())

    def resilience_distance(self, resilience_method="worst-sample", immu_feature=None, alpha=0.1, n_clusters=10,
                            metric=None, psi_buckets="uniform", distance_metric="PSI", figsize=(8, 6)):
        diagnoser = self._require_worst_samples(resilience_method, immu_feature, metric, alpha, n_clusters,
                                                "distance")
        value = diagnoser.get_distance(alpha=alpha, n_clusters=n_clusters, psi_buckets=psi_buckets,
                                       distance_metric=distance_metric).value
        return _distance_result(value, figsize)

    def _is_discrete(self, feature, values):
        """Whether a numerical feature holds a few whole numbers in the data's own units (the model's
        scale maps them to fractions)."""
        to_original = getattr(self.pipeline, "transform_original", None)
        return is_discrete(original_values(to_original, feature, np.asarray(values, dtype=float)))

    def _resilience_shift(self, kind, resilience_method, immu_feature, alpha, n_clusters, metric, show_feature,
                          original_scale, figsize):
        """The worst against the remaining samples of one feature, as histograms or densities."""
        import seaborn as sns
        diagnoser = self._require_worst_samples(resilience_method, immu_feature, metric, alpha, n_clusters, "shift")
        value = diagnoser.get_shift(alpha=alpha, n_clusters=n_clusters, show_feature=show_feature).value
        feature, data = value["show_feature"], value["data"]
        plotted = _shift_plot_frame(data, feature)
        figure, ax = new_figure(figsize, ticks_when_needed=True)
        note = None
        shares = value["feature_type"] == "categorical" or self._is_discrete(feature, plotted[feature])
        if value["feature_type"] != "categorical":
            note = _lone_samples_note(data, feature, curves=kind == "density" and not shares)
        # The axis labels are the figure's before seaborn draws: it labels an axis that has none, and
        # makes every tick to find whether their labels show.
        ax.set_xlabel(feature, fontsize=12)
        ax.set_ylabel(SHARE_AXIS if shares else "Density")
        # Each sample normalised on its own: the worst samples are the smaller part.
        with rectangle_limits(ax):
            if value["feature_type"] == "categorical":
                sns.histplot(data=plotted, x=feature, hue="resi_type_", discrete=True, stat="probability",
                             common_norm=False, multiple="dodge", shrink=0.8, ax=ax)
                if kind == "density":
                    note = (f'"{feature}" is categorical, which has no density: each category\'s share of each '
                            "sample is drawn, as in the histogram.")
            elif shares:
                # A few whole numbers: each value's share of the sample in a bin of its own (on the model's
                # scale the values are fractions), no curve bending between the values.
                sns.histplot(data=plotted, x=feature, hue="resi_type_", bins=value_edges(plotted[feature]),
                             stat="probability", common_norm=False, multiple="dodge", shrink=0.8, ax=ax)
                ax.set_xticks(np.unique(plotted[feature].dropna()))  # a tick on every value
                if kind == "density":
                    levels = np.unique(plotted[feature].dropna()).size
                    note = joined_notes(f'"{feature}" holds only {levels} values, whole numbers, between which a '
                                        "density curve would bend: each value's share of each sample is drawn, as "
                                        "in the histogram.", note)
            else:
                # As seaborn draws them, without its frames of each sample (it draws what they leave to it).
                draw = layered_density_histogram if kind == "histogram" else layered_density_curves
                hue = plotted["resi_type_"].array
                if not (plotted.index.is_unique and draw(ax, plotted[feature].to_numpy(), hue.codes,
                                                         list(hue.categories), "resi_type_")):
                    if kind == "histogram":
                        sns.histplot(data=plotted, x=feature, hue="resi_type_", stat="density", common_norm=False,
                                     ax=ax)
                    else:
                        sns.kdeplot(data=plotted, x=feature, hue="resi_type_", common_norm=False,
                                    warn_singular=False, ax=ax)
        # A category's ticks are its labels on either scale.
        scaler = self._figure_scaler(original_scale)
        if scaler is not None:
            scale_plot_ticks(ax=ax, feature=feature, scaler=scaler, axis=0)
        if ax.get_legend() is not None:
            ax.get_legend().set_title(SHIFT_LEGEND)  # the hue column's name is no word for the reader
        ax.set_xlabel(feature, fontsize=12)
        ax.set_title(value["title"], fontsize=15)
        figure.set_layout_engine("tight")
        show_figure(figure)
        to_original = getattr(self.pipeline, "transform_original", None)
        table = _shift_summary(data, feature, value["feature_type"], to_original, original_scale)
        # On the data's units the test rows filled at preparation sit at the median: said, as the other
        # tables on the data's units say it.
        filled = None
        if original_scale and to_original is not None and value["feature_type"] != "categorical":
            fit = self._data_dict()
            filled = filled_rows_note(self.pipeline, [feature], [("test", fit["test_idx"])], fit["x"])
        return noted_result(figure, table, diagnoser.shift_note(alpha, n_clusters), note, filled)

    def resilience_shift_histogram(self, resilience_method="worst-sample", immu_feature=None, alpha=0.1,
                                   n_clusters=10, metric=None, show_feature=None, original_scale=False,
                                   figsize=(8, 6)):
        return self._resilience_shift("histogram", resilience_method, immu_feature, alpha, n_clusters, metric,
                                      show_feature, original_scale, figsize)

    def resilience_shift_density(self, resilience_method="worst-sample", immu_feature=None, alpha=0.1,
                                 n_clusters=10, metric=None, show_feature=None, original_scale=False,
                                 figsize=(8, 6)):
        return self._resilience_shift("density", resilience_method, immu_feature, alpha, n_clusters, metric,
                                      show_feature, original_scale, figsize)

    def _validate_robustness(self, show, values):
        features = values["perturb_features"]
        if isinstance(features, str):  # one feature named on its own
            features = values["perturb_features"] = [features]
        if isinstance(features, tuple):
            features = values["perturb_features"] = list(features)
        entries = [
            [features, "perturb_features", list, False, self.feature_names],
            [values["perturb_method"], "perturb_method", ["raw", "quantile"], True],
            [values["perturb_size"], "perturb_size", float, True],
        ]
        if "alpha" in values:
            entries.append([values["alpha"], "alpha", float, True])
        render_validation(entries)
        if features is not None and not features:
            raise KelvraError("perturb_features should name at least one feature.")
        check_number(values["perturb_size"], "perturb_size", 0, PERTURB_CEILING)
        if "alpha" in values:
            check_worst_ratio(values["alpha"])
        self._task_metric(values)

    def _robustness_diagnoser(self, perturb_features, perturb_method, perturb_size, metric):
        """The robustness diagnoser of the pipeline's current model for these settings, fitted once."""
        features = None if perturb_features is None else tuple(perturb_features)
        key = (id(self.pipeline.estimator), features, perturb_method, perturb_size, metric)
        if self._robustness is None or self._robustness_key != key:
            if self.pipeline.estimator is None:
                raise KelvraError("The robustness test needs the model itself, not only its predictions.")
            diagnoser = Robustness(self.pipeline.estimator, self.task_type, method=perturb_method,
                                   perturb_features=None if features is None else list(features),
                                   noise_step=perturb_size, proba_step=perturb_size, metric=metric,
                                   random_state=self.random_state)
            diagnoser.answers_given_are_the_models = True  # the pipeline's held answers of its model
            diagnoser.fit(**self._data_dict())
            self._robustness, self._robustness_key = diagnoser, key
        return self._robustness

    def robustness_perf(self, perturb_features=None, perturb_method="raw", perturb_size=0.1, metric=None,
                        figsize=(8, 6)):
        diagnoser = self._robustness_diagnoser(perturb_features, perturb_method, perturb_size, metric)
        record = diagnoser.diagnose_perf()
        require_scores(record, lambda: whole_test_scores_missing(diagnoser.test_weightless()))
        figure = Robustness.plot_perf(record, figsize=figsize)
        return TestResult(figure=figure, data=record.value["data"].reset_index(drop=True))

    def robustness_perf_worst(self, perturb_features=None, perturb_method="raw", perturb_size=0.1, alpha=0.1,
                              metric=None, figsize=(8, 6)):
        diagnoser = self._robustness_diagnoser(perturb_features, perturb_method, perturb_size, metric)
        # The table holds the ratios rounded to 4 decimals and is matched exactly.
        ratio = next(round(r, 4) for r in diagnoser.resilience_alpha_list if np.isclose(r, alpha))
        record = diagnoser.diagnose_perf_worst(worst_ratio=ratio, xaxis="noise_level")
        weightless = diagnoser.weightless_worst(record.value["data"])
        # Every test row weightless leaves every worst set weightless: asked only then.
        whole = bool(len(weightless)) and bool(np.all(weightless)) and diagnoser.test_weightless()
        require_scores(record, worst_scores_missing(record.value["y_label"], weightless, whole))
        figure = Robustness.plot_perf_worst(record, figsize=figsize)
        table = record.value["data"].reset_index(drop=True)
        return noted_result(figure, table, worst_scores_note(table, record.value["y_label"], weightless=weightless))

    # ------------------------------------------------------------ weak spots and overfit
    def _validate_slicing(self, show, values):
        features = values["slice_features"]
        if isinstance(features, str):
            features = values["slice_features"] = [features]
        if isinstance(features, tuple):
            features = values["slice_features"] = list(features)
        if not isinstance(features, list) or not 1 <= len(features) <= 2:
            raise KelvraError("slice_features should be a list of one or two feature names.")
        methods = ["histogram", "tree"] if show == "frailzone" else ["histogram"]
        metrics = list(CLS_METRICS if self.task_type == "classification" else REG_METRICS)
        entries = [
            [features, "slice_features", list, True, self.feature_names],
            [values["slice_method"], "slice_method", methods, True],
            [values["bins"], "bins", int, True],
            [values["threshold"], "threshold", float, True],
            [values["min_samples"], "min_samples", int, True],
            [values["metric"], "metric", metrics, False],
            [values["original_scale"], "original_scale", bool, True],
        ]
        if "use_test" in values:
            entries.append([values["use_test"], "use_test", bool, True])
        render_validation(entries)
        check_count(values["bins"], "bins", SLICE_BINS_CEILING)
        check_number(values["threshold"], "threshold", low=0)
        check_count(values["min_samples"], "min_samples", SIZE_CEILING, low=0)
        check_tree_min_samples(values["slice_method"], values["min_samples"])
        if values["metric"] is None:
            values["metric"] = "AUC" if self.task_type == "classification" else "MSE"

    def _scaler(self, original_scale):
        return getattr(self.pipeline, "transform_original", None) if original_scale else None

    def _filled_note(self, scaler, features, data):
        """On the data's units, how many of the training and test rows counted had no value of a slice feature."""
        if scaler is None:
            return None
        return filled_rows_note(self.pipeline, features, [("training", data["train_idx"]), ("test", data["test_idx"])],
                                data["x"])

    def _figure_scaler(self, original_scale):
        return figure_scaler(getattr(self.pipeline, "transform_original", None), original_scale)

    def frailzone(self, slice_features=None, slice_method="histogram", bins=10, threshold=1.1, min_samples=20,
                  use_test=False, metric=None, original_scale=False, figsize=(8, 8)):
        diagnoser = FrailZone(self.pipeline.estimator, slice_features, task_type=self.task_type,
                              threshold=threshold, method=slice_method, bins=bins, min_samples=min_samples,
                              metric=metric, use_test=use_test, random_state=self.random_state)
        data = self._data_dict()
        diagnoser.fit(**data)
        scaler = self._scaler(original_scale)
        table = region_table_in_units(diagnoser, slice_features, scaler,
                                      getattr(self.pipeline, "transform_original", None),
                                      unit_columns(self.pipeline, slice_features, data["x"]) if scaler else None)
        figure = drawn_or_said(lambda: FrailZone.plot_marginal(
            diagnoser.get_marginal(), scaler=self._figure_scaler(original_scale), figsize=figsize), diagnoser, "weak")
        return noted_result(figure, table, *search_notes(diagnoser, table, "weak"),
                            self._filled_note(scaler, slice_features, data))

    def overfit(self, slice_features=None, slice_method="histogram", bins=10, threshold=1.1, min_samples=20,
                metric=None, original_scale=False, figsize=(8, 8)):
        diagnoser = OverFit(self.pipeline.estimator, slice_features, task_type=self.task_type, threshold=threshold,
                            method=slice_method, bins=bins, min_samples=min_samples, metric=metric,
                            random_state=self.random_state)
        data = self._data_dict()
        diagnoser.fit(**data)
        scaler = self._scaler(original_scale)
        table = region_table_in_units(diagnoser, slice_features, scaler,
                                      getattr(self.pipeline, "transform_original", None),
                                      unit_columns(self.pipeline, slice_features, data["x"]) if scaler else None)
        figure = drawn_or_said(lambda: OverFit.plot_marginal(
            diagnoser.get_marginal(), scaler=self._figure_scaler(original_scale), figsize=figsize), diagnoser,
            "overfit")
        return noted_result(figure, table, *search_notes(diagnoser, table, "overfit"),
                            self._filled_note(scaler, slice_features, data))


__all__ = ["DiagnoseAPI", "DIAGNOSE_LIST"]
