"""Shared helpers of the diagnosers: metrics, distances, bucketing and two-sample tests.

- ``get_scoring_metric``: a metric key (or a scoring configuration) turned into
  its name, sign, scoring function and flags; the scoring runs on the native
  weighted-metrics engine and never raises on a degenerate subset.
- ``calculate_distance``, ``twosample_test``, ``energy_dist``: distances between
  two samples on the native distance engine.
- ``FakeClassifier``: a fitted binary classifier that answers with given
  predictions.
- ``Bucketing``: one feature cut into buckets.
- ``estimator_type``: the declared type of any estimator-like object.
"""

from collections.abc import Sequence

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, ClassifierMixin

from ..utils.figures import fixed_ticks, new_figure, rectangle_limits, show_figure
from ..data.value_bars import is_discrete
from .._core import distance as _distance
from .._core import metrics as _metrics
from .._core.segments import rows_beside_cuts
from ..exceptions import KelvraError
from ..utils import TestDataResult
from ..utils.validation import shown_level
from ..utils.bin_edges import quantile_edges, snap_edges, snap_reach

# Metric key -> (sign, needs_proba, additive, family).  The additive ones are
# the means of a per-sample term; their keys match the configuration's
# REG_METRICS_ADDITIVE / CLS_METRICS_ADDITIVE.
_METRIC_SPECS = {
    "MSE": (-1, False, True, "regression"),
    "MAE": (-1, False, True, "regression"),
    "R2": (1, False, False, "regression"),
    "ACC": (1, False, True, "classification"),
    "AUC": (1, True, False, "classification"),
    "F1": (1, False, False, "classification"),
    "LogLoss": (-1, True, True, "classification"),
    "Brier": (-1, True, True, "classification"),
}

# A metric of None: the squared error scores values and 0/1 labels alike, so it
# serves also when no task type is known.
DEFAULT_METRIC = "MSE"

# Number of PSI bins and the floor of a bin's share (an empty bin would make
# the logarithm infinite).
PSI_BINS = 10
PSI_EPS = 1e-4

DISTANCE_METHODS = {"PSI": "PSI", "WD1": "WD1", "KS": "KS", "EUCLIDEAN": "Euclidean"}
BUCKET_TYPES = ("uniform", "quantile")


# --------------------------------------------------------------------------- estimators


def estimator_type(estimator):
    """"regressor", "classifier" or None, as the object declares itself.

    scikit-learn's ``is_regressor``/``is_classifier`` raise for objects that do
    not implement ``__sklearn_tags__`` (plain user models); this reads the tags
    when they can be read and the older ``_estimator_type`` attribute otherwise.
    """
    tags = getattr(estimator, "__sklearn_tags__", None)
    if callable(tags):
        try:
            kind = tags().estimator_type
        except Exception:  # a broken or partial tag implementation: fall back
            kind = None
        if kind is not None:
            return kind
    return getattr(estimator, "_estimator_type", None)


# --------------------------------------------------------------------------- metrics


def _as_vector(values, name):
    try:
        array = np.asarray(values, dtype=float)
    except (TypeError, ValueError):
        raise KelvraError(f"{name} should hold numbers.") from None
    return array.ravel()


def _engine_call(name, func, *args, **kwargs):
    try:
        return func(*args, **kwargs)
    except ValueError as exc:
        # The engine names the offending input; keep its sentence.
        text = str(exc).rstrip(".")
        raise KelvraError(f"Cannot compute {name}: {text}.") from None


def _aggregate_func(name, needs_proba, family):
    """The metric of the rows given, weighted, as one float (NaN when undefined)."""

    def scoring_func(y_true, y_pred, sample_weight=None):
        y = _as_vector(y_true, "y_true")
        pred = _as_vector(y_pred, "y_pred")
        weight = None if sample_weight is None else _as_vector(sample_weight, "sample_weight")
        if family == "regression":
            result = _engine_call(name, _metrics.regression_by_group, y, pred, weight=weight, metrics=[name])
        elif needs_proba:
            result = _engine_call(name, _metrics.classification_by_group, y, pred, weight=weight, metrics=[name])
        else:
            # Predicted labels: they are scored as given, not through a threshold.
            result = _engine_call(
                name, _metrics.classification_by_group, y, pred, weight=weight, label=pred, metrics=[name]
            )
        return float(result[name][0])

    scoring_func.__name__ = f"{name}_score"
    return scoring_func


def _per_sample_func(name):
    """The per-row terms of an additive metric; their weighted mean is the metric."""

    def scoring_func(y_true, y_pred, sample_weight=None):
        # Weights are the caller's to apply when it averages the terms.
        y = _as_vector(y_true, "y_true")
        pred = _as_vector(y_pred, "y_pred")
        if len(y) != len(pred):
            raise KelvraError(f"Cannot compute {name}: y_true and y_pred differ in length.")
        return _engine_call(name, _metrics.sample_terms, name, y, pred)

    scoring_func.__name__ = f"{name}_terms"
    return scoring_func


def _from_configuration(config, average):
    """A scoring configuration: {"name", "func", "sign", "needs_proba", "additive", "sample_func"}.

    ``func(y_true, y_pred, sample_weight=None)`` returns the metric of the rows;
    ``sample_func(y_true, y_pred)`` the per-row terms of an additive metric,
    required when such a metric is asked for per sample.
    """
    name = config.get("name")
    func = config.get("func")
    if not isinstance(name, str) or not callable(func):
        raise KelvraError("A scoring configuration needs a text name and a callable func.")
    sign = config.get("sign", 1)
    if sign not in (1, -1):
        raise KelvraError("The sign of a scoring configuration should be 1 or -1.")
    needs_proba = bool(config.get("needs_proba", False))
    additive = bool(config.get("additive", False))
    if not average and additive:
        sample_func = config.get("sample_func")
        if not callable(sample_func):
            raise KelvraError("An additive scoring configuration needs a callable sample_func.")

        def scoring_func(y_true, y_pred, sample_weight=None):
            return sample_func(y_true, y_pred)

        return name, sign, scoring_func, needs_proba, additive
    return name, sign, func, needs_proba, additive


def get_scoring_metric(metric, average=True):
    """Resolve a metric into ``(score_name, score_sign, scoring_func, needs_proba, is_metric_additive)``.

    ``metric`` is a key ("MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss",
    "Brier"; case-sensitive), None for the default "MSE", or a scoring
    configuration dict (see ``_from_configuration``).

    ``scoring_func(y_true, y_pred, sample_weight=None)`` returns the metric's own
    value, unsigned.  With ``average=False`` an additive metric returns one term
    per row instead (unweighted: the caller averages them with its weights).
    A subset the metric cannot score gives NaN rather than an error: an empty
    subset, AUC on one class, R2 on one row; LogLoss always knows both classes
    and F1 scores 0 when nothing is positive.
    """
    if isinstance(metric, dict):
        return _from_configuration(metric, average)
    if metric is None:
        metric = DEFAULT_METRIC
    if not isinstance(metric, str) or metric not in _METRIC_SPECS:
        raise KelvraError("Unsupported value of metric.")
    sign, needs_proba, additive, family = _METRIC_SPECS[metric]
    if not average and additive:
        func = _per_sample_func(metric)
    else:
        func = _aggregate_func(metric, needs_proba, family)
    return metric, sign, func, needs_proba, additive


def additive_metrics(task_type=None):
    """Names of the metrics that are a mean of per-row terms, for a task type (None: every task)."""
    return [name for name, (_, _, additive, family) in _METRIC_SPECS.items()
            if additive and task_type in (None, family)]


# --------------------------------------------------------------------------- distances


def _method_name(method):
    if not isinstance(method, str) or method.upper() not in DISTANCE_METHODS:
        raise KelvraError("Unsupported value of method.")
    return DISTANCE_METHODS[method.upper()]


def _present(values):
    """A 1-D array without missing values (NaN, None, pandas NA)."""
    array = np.asarray(values).ravel()
    if array.dtype.kind == "f":
        return array[~np.isnan(array)]
    if array.dtype.kind in "iub":
        return array
    return array[~pd.isna(array)]


def _numeric(array):
    """The float form of a sample, or None when it holds text."""
    if array.dtype.kind in "fiub":
        return array.astype(float, copy=False)
    try:
        return array.astype(float)
    except (TypeError, ValueError):
        return None


def _category_codes(a, b):
    """Codes of both samples over the sorted union of their categories."""
    if a.dtype.kind in "fiub" and b.dtype.kind in "fiub":
        # Numbers (category codes, say) sort and look up in one vectorised pass;
        # the categories are the same Python numbers the general path yields.
        values = np.unique(np.concatenate([a, b]))
        categories = values.astype(object)
        return categories, np.searchsorted(values, a).astype(float), np.searchsorted(values, b).astype(float)
    union = pd.unique(np.concatenate([a.astype(object), b.astype(object)]))
    # Mixed types (numbers and text) have no common order; their text has.
    try:
        categories = np.array(sorted(union), dtype=object)
    except TypeError:
        categories = np.array(sorted(union, key=str), dtype=object)
    lookup = {value: code for code, value in enumerate(categories)}
    codes_a = np.fromiter((lookup[v] for v in a), dtype=float, count=len(a))
    codes_b = np.fromiter((lookup[v] for v in b), dtype=float, count=len(b))
    return categories, codes_a, codes_b


def _category_distance(a, b, name):
    """PSI or total variation of two category samples, their missing values one category more."""
    if len(a) == 0 or len(b) == 0:
        return float("nan")
    missing_a, missing_b = np.asarray(pd.isna(a), dtype=bool), np.asarray(pd.isna(b), dtype=bool)
    categories, present_a, present_b = _category_codes(a[~missing_a], b[~missing_b])
    missing_code = len(categories)
    codes_a = np.full(len(a), float(missing_code))
    codes_b = np.full(len(b), float(missing_code))
    codes_a[~missing_a], codes_b[~missing_b] = present_a, present_b
    n_categories = missing_code + int(missing_a.any() or missing_b.any())
    if name == "PSI":
        return _categorical_psi(codes_a, codes_b, n_categories)
    return _total_variation(codes_a, codes_b, n_categories)


def _categorical_psi(codes_a, codes_b, n_categories):
    p = np.bincount(codes_a.astype(int), minlength=n_categories) / len(codes_a)
    q = np.bincount(codes_b.astype(int), minlength=n_categories) / len(codes_b)
    p, q = np.maximum(p, PSI_EPS), np.maximum(q, PSI_EPS)
    return float(np.sum((p - q) * np.log(p / q)))


def _total_variation(codes_a, codes_b, n_categories):
    p = np.bincount(codes_a.astype(int), minlength=n_categories) / len(codes_a)
    q = np.bincount(codes_b.astype(int), minlength=n_categories) / len(codes_b)
    return float(0.5 * np.abs(p - q).sum())


def categorical_names(feature_names, feature_types):
    """The names whose type is "categorical" (any case), in order."""
    if feature_types is None:
        return []
    return [name for name, kind in zip(feature_names, feature_types)
            if isinstance(kind, str) and kind.lower() == "categorical"]


def category_distance_note(distance_metric, named):
    """What a WD1, KS or Euclidean table holds for the categorical features ``named`` (None: nothing to say)."""
    if not named or _method_name(distance_metric) == "PSI":
        return None
    listed = ", ".join(str(name) for name in named)
    return (f"A categorical feature ({listed}) has no order: its {_method_name(distance_metric)} is the total "
            "variation distance between the category shares (half the sum of their absolute differences, 0 to 1), "
            "which does not depend on the categories' labels.")


def calculate_distance(a, b, method="PSI", buckettype="uniform", samples_type="numerical"):
    """Distance between two 1-D samples of one feature; larger means more different.

    ``method`` (any case): "PSI" (population stability index over ten bins cut
    on the pooled sample, equal-width for ``buckettype`` "uniform" or pooled
    quantiles for "quantile", where a value that fills a whole quantile step
    keeps a bin of its own, so that a 0/1 column is two bins; a bin's share is
    floored at 1e-4), "WD1" (first
    Wasserstein distance), "KS" (Kolmogorov-Smirnov statistic) or "Euclidean"
    (the absolute difference of the means).  Missing numbers are dropped
    first; an empty sample gives NaN.

    A categorical sample (``samples_type`` "categorical", or values that are
    text) is compared on its category shares over the union of both samples'
    categories: PSI as above, and in place of WD1, KS and Euclidean (which
    need an order and units that categories lack) the total variation
    distance, half the sum of the shares' absolute differences, from 0 to 1.
    A missing category (None, NaN, pandas NA) is one category more, as the
    prepared data codes it. Neither depends on the categories' labels, and PSI does not depend on the
    order of the two samples.
    """
    name = _method_name(method)
    if buckettype not in BUCKET_TYPES:
        raise KelvraError("Unsupported value of buckettype.")
    # Callers pass the dataset's own type tag: only "categorical" (any case)
    # marks categories; every other tag is numeric.
    categorical = isinstance(samples_type, str) and samples_type.lower() == "categorical"
    raw_a, raw_b = np.asarray(a).ravel(), np.asarray(b).ravel()
    a, b = _present(raw_a), _present(raw_b)
    numeric_a = numeric_b = None
    if not categorical and len(a) and len(b):
        numeric_a, numeric_b = _numeric(a), _numeric(b)
    if categorical or (len(a) and len(b) and (numeric_a is None or numeric_b is None)):
        # A missing category is a category of its own, as the model reads it (the prepared
        # codes give it a level): a group whose values are missing more often differs.
        return _category_distance(raw_a, raw_b, name)
    if len(a) == 0 or len(b) == 0:
        return float("nan")
    if name == "PSI":
        return float(_distance.psi(numeric_a, numeric_b, PSI_BINS, buckettype == "quantile", PSI_EPS))
    if name == "WD1":
        return float(_distance.wd1(numeric_a, numeric_b))
    if name == "KS":
        return float(_distance.ks(numeric_a, numeric_b))
    return float(abs(np.mean(numeric_a) - np.mean(numeric_b)))


def energy_dist(s1, s2):
    """Energy distance sqrt(2E|X-Y| - E|X-X'| - E|Y-Y'|) between two row samples.

    Euclidean norms over the columns, V-statistic means (all pairs, the zero
    self-pairs included); in one column this equals
    ``scipy.stats.energy_distance``.  Rows holding NaN are dropped; an empty
    sample gives NaN.  Memory stays linear in the number of rows.
    """
    x, y = np.asarray(s1, dtype=float), np.asarray(s2, dtype=float)
    if x.ndim == 1:
        x = x.reshape(-1, 1)
    if y.ndim == 1:
        y = y.reshape(-1, 1)
    if x.ndim != 2 or y.ndim != 2:
        raise KelvraError("The samples should be two-dimensional.")
    if x.shape[1] != y.shape[1]:
        raise KelvraError("The samples should have the same number of columns.")
    if x.shape[1] == 0:
        raise KelvraError("The samples should have at least one column.")
    if np.isnan(x).any(axis=1).all() or np.isnan(y).any(axis=1).all():
        return float("nan")  # no row to compare
    return float(_distance.energy(x, y))


# --------------------------------------------------------------------------- two-sample test


def _feature_columns(sample, n_features, name):
    array = np.asarray(sample)
    if array.ndim != 2 or array.shape[1] != n_features:
        raise KelvraError(f"{name} should have one column per feature.")
    if array.shape[0] == 0:
        raise KelvraError(f"{name} is empty.")
    return array


def column_distances(x1, x2, feature_types=None, distance_metric="PSI", psi_buckets="uniform"):
    """One :func:`calculate_distance` per column of two 2-D samples, in column order.

    ``feature_types`` None treats every column as numerical. The numerical
    columns of numeric samples are measured in one engine call (PSI, WD1, KS);
    the others, and the Euclidean distance, column by column.
    """
    name = _method_name(distance_metric)
    if psi_buckets not in BUCKET_TYPES:
        raise KelvraError("Unsupported value of buckettype.")
    x1, x2 = np.asarray(x1), np.asarray(x2)
    n_columns = x1.shape[1]
    if feature_types is None:
        feature_types = ["numerical"] * n_columns
    distances = np.empty(n_columns)
    numerical = [j for j, kind in enumerate(feature_types) if kind != "categorical"]
    other = [j for j in range(n_columns) if j not in set(numerical)]
    if numerical and name != "Euclidean":
        # Every column numerical: the engine reads the samples in place.
        # Numeric samples go to the engine whole (each column is measured on
        # its own, and a few category columns cost less than a copy of the
        # others); samples holding objects give it their numerical columns.
        whole = x1.dtype.kind in "fiub" and x2.dtype.kind in "fiub"
        picked = slice(None) if whole or len(numerical) == n_columns else numerical
        m1 = _numeric(x1[:, picked]) if x1.dtype.kind != "O" else None
        m2 = _numeric(x2[:, picked]) if x2.dtype.kind != "O" else None
        if m1 is None or m2 is None:
            other = list(range(n_columns))  # text in a numerical column: compare one by one
        else:
            if name == "PSI":
                values = _distance.psi_columns(m1, m2, PSI_BINS, psi_buckets == "quantile", PSI_EPS)
            elif name == "WD1":
                values = _distance.wd1_columns(m1, m2)
            else:
                values = _distance.ks_columns(m1, m2)
            distances[numerical] = values[numerical] if whole and len(numerical) < n_columns else values
    else:
        other = list(range(n_columns))
    for j in other:
        distances[j] = calculate_distance(
            x1[:, j], x2[:, j], method=distance_metric, buckettype=psi_buckets,
            samples_type="categorical" if feature_types[j] == "categorical" else "numerical",
        )
    return distances


def split_distances(x, inside, feature_types=None, distance_metric="PSI", psi_buckets="uniform"):
    """``column_distances(x[inside], x[~inside], ...)`` of one 2-D sample and a flag per row, the
    numerical columns of a numeric sample measured in place (neither part gathered whole)."""
    name = _method_name(distance_metric)
    if psi_buckets not in BUCKET_TYPES:
        raise KelvraError("Unsupported value of buckettype.")
    x, inside = np.asarray(x), np.asarray(inside, dtype=bool)
    n_columns = x.shape[1]
    if feature_types is None:
        feature_types = ["numerical"] * n_columns
    numerical = [j for j, kind in enumerate(feature_types) if kind != "categorical"]
    if not numerical or name == "Euclidean" or x.dtype.kind not in "fiub":
        return column_distances(x[inside], x[~inside], feature_types, distance_metric, psi_buckets)
    flags = inside.view(np.uint8)
    numeric = x.astype(float, copy=False)
    if name == "PSI":
        values = _distance.psi_split(numeric, flags, PSI_BINS, psi_buckets == "quantile", PSI_EPS)
    elif name == "WD1":
        values = _distance.wd1_split(numeric, flags)
    else:
        values = _distance.ks_split(numeric, flags)
    distances = np.empty(n_columns)
    distances[numerical] = values[numerical]
    for j in sorted(set(range(n_columns)) - set(numerical)):
        distances[j] = calculate_distance(x[inside, j], x[~inside, j], method=distance_metric,
                                          buckettype=psi_buckets, samples_type="categorical")
    return distances


def _shares(x1, x2, categorical, namer=None):
    """Per-sample shares of the feature's bins (numerical), values (a few whole numbers) or categories.

    ``namer``: maps a category feature's values (codes) to the labels shown.
    """
    a, b = _present(x1), _present(x2)
    if categorical or _numeric(a) is None or _numeric(b) is None:
        categories, codes_a, codes_b = _category_codes(a, b)
        n = len(categories)
        shares = [np.bincount(c.astype(int), minlength=n) / max(len(c), 1) for c in (codes_a, codes_b)]
        named = categories if namer is None or not categorical else namer(np.asarray(categories))
        labels = np.array([str(c) for c in named], dtype=object)
        return [labels, labels.copy()], shares, True
    a, b = _numeric(a), _numeric(b)
    pooled = np.concatenate([a, b])
    if is_discrete(pooled):
        # A few whole numbers: the share of each value, not of 20 bins most of which hold none.
        values = np.unique(pooled)
        shares = [np.bincount(np.searchsorted(values, s), minlength=len(values)) / max(len(s), 1) for s in (a, b)]
        labels = np.array(["{:g}".format(v) for v in values], dtype=object)
        return [labels, labels.copy()], shares, True
    edges = np.histogram_bin_edges(pooled, bins=20) if len(pooled) else np.linspace(0, 1, 21)
    centres = (edges[:-1] + edges[1:]) / 2
    shares = [np.histogram(s, bins=edges)[0] / max(len(s), 1) for s in (a, b)]
    return [centres, centres.copy()], shares, False


def twosample_test(sample1=None, sample2=None, feature_names=None, feature_types=None, distance_metric="PSI",
                   psi_buckets="uniform", show_feature=None, figsize=(8, 6), plot_title=None,
                   sample1_name="sample1", sample2_name="sample2", level_labels=None):
    """Compare two row samples feature by feature, draw the comparison and return it.

    With ``show_feature`` None: the distance of every feature (``distance_metric``
    "PSI", "WD1" or "KS"; PSI bins by ``psi_buckets``), largest first, drawn as
    horizontal bars; the value holds "features" and the distances under the
    key ``distance_metric``.  With a feature name: the share of each sample in
    20 equal-width bins of the pooled range (a numerical feature) or in each
    category, drawn as lines or bars; the value holds "x" (the bin centres or
    categories, once per sample), "y" (the shares) and "y_label".  The value
    always holds the "figure". ``level_labels(feature, codes)``: the labels of a
    categorical feature's codes, which name its categories (default: the codes).
    """
    names, types = _comparison_options(feature_names, feature_types, distance_metric, psi_buckets)
    x1 = _feature_columns(sample1, len(names), sample1_name)
    x2 = _feature_columns(sample2, len(names), sample2_name)
    return _drawn_comparison(lambda: column_distances(x1, x2, types, distance_metric, psi_buckets),
                             lambda j: (x1[:, j], x2[:, j]), names, types, distance_metric, show_feature, figsize,
                             plot_title, sample1_name, sample2_name, level_labels)


def twosample_split(x, inside, feature_names=None, feature_types=None, distance_metric="PSI",
                    psi_buckets="uniform", show_feature=None, figsize=(8, 6), plot_title=None,
                    sample1_name="sample1", sample2_name="sample2", level_labels=None):
    """``twosample_test(x[inside], x[~inside], ...)`` of one row sample and a flag per row, without
    a copy of either part."""
    names, types = _comparison_options(feature_names, feature_types, distance_metric, psi_buckets)
    x = np.asarray(x)
    inside = np.asarray(inside, dtype=bool)
    if x.ndim != 2 or x.shape[1] != len(names):
        raise KelvraError(f"{sample1_name} should have one column per feature.")
    if not inside.any():
        raise KelvraError(f"{sample1_name} is empty.")
    if inside.all():
        raise KelvraError(f"{sample2_name} is empty.")
    return _drawn_comparison(lambda: split_distances(x, inside, types, distance_metric, psi_buckets),
                             lambda j: (x[inside, j], x[~inside, j]), names, types, distance_metric, show_feature,
                             figsize, plot_title, sample1_name, sample2_name, level_labels)


def _comparison_options(feature_names, feature_types, distance_metric, psi_buckets):
    """The checked feature names and types of a two-sample comparison."""
    if distance_metric not in ("PSI", "WD1", "KS"):
        raise KelvraError("Unsupported value of distance_metric.")
    if psi_buckets not in BUCKET_TYPES:
        raise KelvraError("Unsupported value of psi_buckets.")
    names = list(feature_names) if feature_names is not None else None
    if not names:
        raise KelvraError("feature_names should list the features.")
    types = list(feature_types) if feature_types is not None else ["numerical"] * len(names)
    if len(types) != len(names):
        raise KelvraError("feature_types should have one entry per feature.")
    return names, types


def _drawn_comparison(distances_of, columns_of, names, types, distance_metric, show_feature, figsize, plot_title,
                      sample1_name, sample2_name, level_labels):
    """The figure and record of ``twosample_test``: ``distances_of()`` every feature's distance,
    ``columns_of(j)`` both samples' column j."""
    title = plot_title if plot_title is not None else f"Data distance({sample1_name} vs. {sample2_name})"

    if show_feature is None:
        distances = distances_of()
        order = np.argsort(-np.nan_to_num(distances, nan=-np.inf), kind="stable")
        ranked_names = [names[j] for j in order]
        ranked = distances[order]
        fig, ax = new_figure(figsize)
        with rectangle_limits(ax):
            ax.barh(np.arange(len(ranked))[::-1], ranked, color="#1f77b4")
        fixed_ticks(ax.yaxis, np.arange(len(ranked))[::-1], ranked_names)
        ax.set_xlabel(distance_metric, fontsize=12)
        ax.set_title(title, fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return TestDataResult(key="twosample_test",
                              value={"features": ranked_names, distance_metric: ranked.tolist(), "figure": fig})

    if show_feature not in names:
        raise KelvraError("Unsupported value of show_feature.")
    j = names.index(show_feature)
    namer = None if level_labels is None else (lambda codes: level_labels(show_feature, codes))
    xs, ys, categorical = _shares(*columns_of(j), types[j] == "categorical", namer)
    fig, ax = new_figure(figsize)
    labels = [sample1_name, sample2_name]
    if categorical:
        positions = np.arange(len(xs[0]))
        with rectangle_limits(ax):
            ax.bar(positions - 0.2, ys[0], width=0.4, label=labels[0])
            ax.bar(positions + 0.2, ys[1], width=0.4, label=labels[1])
        ax.set_xticks(positions)
        # Each bar is a level, named as the tables name it: quoted where spaces at its edges, or no character
        # at all (the empty text printed as a blank tick), are its name.
        ax.set_xticklabels([shown_level(level) if isinstance(level, str) else level for level in xs[0]])
    else:
        for x, y, label in zip(xs, ys, labels):
            ax.plot(x, y, label=label)
    ax.set_xlabel(show_feature, fontsize=12)
    ax.set_ylabel("Proportion", fontsize=12)
    ax.set_title(title, fontsize=15)
    ax.legend()
    fig.set_layout_engine("tight")
    show_figure(fig)
    return TestDataResult(key="twosample_test", value={"x": xs, "y": ys, "y_label": "Proportion", "figure": fig})


def twosample_table(value, distance_metric, show_feature):
    """The table of a ``twosample_test`` record: each feature's distance, or one feature's shares.

    One feature's shares are a row per bin or category and sample, "Group" 0
    for the first sample and 1 for the second; the bins or categories keep
    their own kind (numbers, or the categories' labels) and the shares are numbers.
    """
    if "features" in value:
        return pd.DataFrame({"Features": pd.Series(value["features"], dtype=object),
                             distance_metric: np.round(np.asarray(value[distance_metric], dtype=float), 4)})
    parts = [pd.DataFrame({show_feature: pd.Series(list(x)), value["y_label"]: np.asarray(y, dtype=float)})
             .assign(Group=group) for group, (x, y) in enumerate(zip(value["x"], value["y"]))]
    if len(parts) == 1:
        return parts[0].drop(columns="Group")
    return pd.concat(parts, axis=0).reset_index(drop=True)


# --------------------------------------------------------------------------- fake classifier


class FakeClassifier(ClassifierMixin, BaseEstimator):
    """A fitted binary classifier that answers with the predictions it holds.

    ``predict_proba`` returns ``[1 - p, p]`` (class 1 last) and ``predict`` the
    held labels (or ``p > 0.5`` when only probabilities are held).  The rows
    asked for must be as many as the predictions held: the classifier cannot
    tell rows apart, so a different number of rows is refused instead of
    answered with unrelated predictions.  It serves as the prefit model of
    scikit-learn's ``CalibratedClassifierCV``.
    """

    def __init__(self, prediction=None, prediction_proba=None):
        self.prediction = prediction
        self.prediction_proba = prediction_proba

    @property
    def classes_(self):
        return np.array([0, 1])

    def __sklearn_is_fitted__(self):
        return True

    def fit(self, X=None, y=None, sample_weight=None):
        return self

    def set_new_pred(self, prediction=None, prediction_proba=None):
        """Replace the held predictions; an argument left as None keeps its value."""
        if prediction is not None:
            self.prediction = prediction
        if prediction_proba is not None:
            self.prediction_proba = prediction_proba
        return self

    def _held(self, values, x, what):
        if values is None:
            raise KelvraError(f"FakeClassifier holds no {what}.")
        values = np.asarray(values).ravel()
        if x is not None and len(x) != len(values):
            raise KelvraError(
                f"FakeClassifier holds {len(values)} predictions but was asked for {len(x)} rows."
            )
        return values

    def predict_proba(self, x):
        proba = self._held(self.prediction_proba, x, "probabilities").astype(float)
        return np.column_stack([1.0 - proba, proba])

    def predict(self, x):
        if self.prediction is None and self.prediction_proba is not None:
            return (self.predict_proba(x)[:, 1] > 0.5).astype(int)
        return self._held(self.prediction, x, "predictions")


# --------------------------------------------------------------------------- bucketing


class _RowRanges(Sequence):
    """The bucket range ``[lower, upper]`` of every row, made on demand.

    A list of one range per row costs a Python list per row, seconds on a
    million rows, while callers read a few of them.
    """

    def __init__(self, bucket, edges):
        self._bucket = bucket
        self._lower, self._upper = edges[:-1].tolist(), edges[1:].tolist()

    def __len__(self):
        return len(self._bucket)

    def __getitem__(self, position):
        if isinstance(position, slice):
            return [self[i] for i in range(*position.indices(len(self)))]
        b = int(self._bucket[position])
        return [self._lower[b], self._upper[b]]

    def __eq__(self, other):
        return isinstance(other, Sequence) and list(self) == list(other)


class _RowCategories(_RowRanges):
    """The category ``[value]`` of every row, made on demand (a list per row would cost seconds)."""

    def __init__(self, codes, categories):
        self._bucket = codes
        self._categories = categories

    def __getitem__(self, position):
        if isinstance(position, slice):
            return [self[i] for i in range(*position.indices(len(self)))]
        return [self._categories[int(self._bucket[position])]]


def _tied_quantile_edges(edges, ordered):
    """Quantile ``edges`` where a value that fills a whole quantile step keeps a bucket of its own.

    Such a value is an edge twice; merging the repeats would pour its rows
    into a neighbour's bucket (a 0/1 column cut in four would be one bucket).
    Its bucket ends at the latest at the next larger value of ``ordered``;
    the largest value gets the closed top bucket ``[max, max]``.
    """
    values, repeats = np.unique(edges, return_counts=True)
    low, high = edges[0], edges[-1]
    if low == high:  # one value: one closed bucket
        return np.array([low, high], dtype=float)
    inner = values[(values > low) & (values < high)]
    cuts = set(inner.tolist())
    for tied in values[repeats > 1]:
        if tied == high:
            cuts.add(high)
            continue
        following = float(ordered[np.searchsorted(ordered, tied, side="right")])
        if not ((inner > tied) & (inner <= following)).any():  # no edge parts it from the next value yet
            cuts.add(following)
    cuts.discard(low)
    return np.array([low, *sorted(cuts - {high}), *([high] if high in cuts else []), high], dtype=float)


class Bucketing:
    """One feature cut into buckets: equal-width ("uniform") or equal-count ("quantile").

    ``get_group_idx(rows)`` cuts the feature's column of ``rows`` (edges from
    these rows) and returns ``(ids, ranges)``: per row the bucket id and the
    bucket's range, ``[lower, upper]`` for a numerical feature, ``[category]``
    for a categorical one.  Buckets are ``[lower, upper)``, the top one closed.
    A value that fills a whole quantile step has a bucket of its own (a
    tied top value the closed ``[max, max]``).
    Ids are numbered densely over the buckets that hold rows, from 0 in
    ascending order, so the highest id is the top occupied bucket.
    """

    def __init__(self, feature=None, method=None, n_bins=None, feature_names=None, feature_types=None):
        if method not in BUCKET_TYPES:
            raise KelvraError("Unsupported value of method.")
        if isinstance(n_bins, bool) or not isinstance(n_bins, (int, np.integer)) or n_bins < 1:
            raise KelvraError("n_bins should be a positive integer.")
        names = list(feature_names) if feature_names is not None else []
        if feature not in names:
            raise KelvraError("Unsupported value of feature.")
        self.feature = feature
        self.method = method
        self.n_bins = int(n_bins)
        self.feature_names = names
        self.feature_types = list(feature_types) if feature_types is not None else ["numerical"] * len(names)

    def _column(self, rows):
        col = self.feature_names.index(self.feature)
        array = np.asarray(rows)
        if array.ndim != 2 or array.shape[1] <= col:
            raise KelvraError("The rows should have one column per feature.")
        # One pass over the rows gathers the column: every later step reads it contiguous, not
        # one value per cache line of a row-ordered table.
        values = np.ascontiguousarray(array[:, col])
        categorical = self.feature_types[col] == "categorical"
        return values, None if categorical else _numeric(values)

    def _edges(self, numeric):
        if np.isnan(numeric).any():
            raise KelvraError(f"{self.feature} has missing values, which cannot be bucketed.")
        if self.method == "uniform":
            edges = np.linspace(numeric.min(), numeric.max(), self.n_bins + 1)
        else:
            edges = quantile_edges(numeric, self.n_bins)
        # An edge a hair off a value (the rounding of the model's scale) is put on it: the value opens the
        # upper bucket, as the printed bounds say.  Both steps look up the values beside a few points only:
        # the rows beside those points stand in for the sorted column, which would cost a sort.
        even = self.method == "uniform"
        with np.errstate(invalid="ignore"):
            reached = edges[1:-1] - snap_reach(edges, even)[1:-1]
        # An equal-width edge snaps to the first value from its reach down, a quantile edge to the first
        # value from the edge itself: the rows beside both points hold either.
        near = np.unique(np.concatenate([reached, edges[1:-1]]))
        edges = snap_edges(edges, numeric[rows_beside_cuts(numeric, near)], even=even)
        if self.method == "quantile":
            return _tied_quantile_edges(edges, numeric[rows_beside_cuts(numeric, edges)])
        edges = np.unique(edges)
        if len(edges) == 1:  # one value: one closed bucket
            edges = np.array([edges[0], edges[0]])
        return edges

    def numeric_edges(self, rows, ordered=None):
        """(values, edges) of a numerical feature with rows: its float column and the bucket edges cut from it.

        ``ordered``: the column's values in ascending order, when the caller sorted them once for several cuts
        (no negative zero among them: a partition may give either zero of a tie). The edges, which are read
        from the values' order statistics and neighbours, are then cut from them; a partition of sorted values
        is one pass.
        """
        _, numeric = self._column(rows)
        if numeric is None or len(numeric) == 0:
            raise KelvraError(f"{self.feature} has no numerical values to bucket.")
        return numeric, self._edges(numeric if ordered is None else ordered)

    def get_group_idx(self, rows):
        values, numeric = self._column(rows)
        if numeric is None:
            categories, codes = np.unique(values.astype(object) if values.dtype.kind == "O" else values,
                                          return_inverse=True)
            return codes.astype(int).ravel(), _RowCategories(codes.ravel(), categories)
        if np.isnan(numeric).any():
            raise KelvraError(f"{self.feature} has missing values, which cannot be bucketed.")
        if len(numeric) == 0:
            return np.zeros(0, dtype=int), []
        edges = self._edges(numeric)
        bucket = np.searchsorted(edges[1:-1], numeric, side="right")
        # Dense ids over the occupied buckets, ascending: a count per bucket, not a sort of the rows.
        occupied = np.bincount(bucket, minlength=len(edges) - 1) > 0
        ids = (np.cumsum(occupied) - 1)[bucket]
        return ids.astype(int).ravel(), _RowRanges(bucket, edges)


__all__ = [
    "get_scoring_metric",
    "calculate_distance",
    "category_distance_note",
    "categorical_names",
    "energy_dist",
    "twosample_split",
    "twosample_test",
    "FakeClassifier",
    "Bucketing",
    "estimator_type",
    "DEFAULT_METRIC",
]
