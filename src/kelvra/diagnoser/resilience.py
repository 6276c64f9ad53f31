"""Resilience diagnostics: how far a model's score falls on its hardest test samples.

The test samples are ranked by a worstness score (larger is worse) under one of
three schemes — the model's own absolute residual ("worst-sample"), the
distance from the training data in principal-component space ("outer-sample"),
or the in-sample probability of being hard for a boosted-tree model
("hard-sample") — and the model is scored on the worst fraction of them for
several fractions, optionally within every value or bin of an immutable
feature. The fourth scheme ("worst-cluster") scores the model on the k-means
cluster of test samples with the largest mean residual, for 1 to 10 clusters.

The selection of the worst rows and their scoring run in the native engine
``kelvra._core.resilience``; clustering, projection and boosting are library calls.
"""

import hashlib
import sys

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from .base import BaseDiagnoser
from .utils import categorical_names, column_distances, get_scoring_metric
from ._worst_scoring import engine_metric_id, subset_pair_scores, worst_count
from ._model_features import of_model
from ..utils.weight_units import boosting_range, unit_free_weights, unit_weights
from ._slicing import weightless
from ._category_order import categorical_columns, one_hot
from ._undefined_scores import (numbers_text, rows_reason, subset_reason, undefined_score_text,
                               weightless_reason)
from ..utils import TestDataResult
from ..utils.figures import labels_set_after, new_figure, show_figure
from ..utils.number_format import fixed, shared_decimals
from ..data.model_cache import rows_of
from ..exceptions import KelvraWarning, KelvraInfo, KelvraError  # noqa: F401  (the module's exception set)
from .._core import resilience as _engine
from ..models.xgb2.interpret import threads_for_prediction
from ..threads import limited_call, limited_threads, threads_for
from ..utils.progress import tracked

RATIO_SCHEMES = ("worst-sample", "outer-sample", "hard-sample")
CLUSTER_SCHEME = "worst-cluster"
CLUSTER_COUNTS = np.arange(1, 10, 1).tolist() + [10]
DEFAULT_ALPHAS = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)

# The share of test rows the hard-sample scheme marks as hard, whatever the fractions asked for.
HARD_SHARE = 0.3

# The random parts of the schemes (clustering, boosting, projection) always use this seed.
SCHEME_SEED = 0
# Distance views list at most this many features.
TOP_FEATURES = 10


def _check_some_hard_row(n_test):
    """Refuse, naming the cause, a test part so small that the hard share of it truncates to no row: the boosted
    classifier of the scheme would be fitted on one class and fail."""
    if worst_count(n_test, HARD_SHARE) > 0:
        return
    needed = next(n for n in range(n_test + 1, n_test + 100) if worst_count(n, HARD_SHARE) > 0)
    raise KelvraError(f"Hard-sample scheme failed: it marks the {HARD_SHARE:.0%} of the test rows of largest residual "
                      f"as hard, none of the {n_test} here (int({n_test} x {HARD_SHARE:g}) = 0): it needs at least "
                      f"{needed} test rows.")


def _boosting_target(train_y, test_y):
    """A regression target's training and test values as the hard-sample regressor reads them.

    Boosting keeps a split only if it gains more than a fixed floor (about
    1e-6), and a gain goes with the square of the target's unit; it also reads
    the target in single precision.  A target in millionths left the regressor
    without a split, and one near 1e6 kept few digits of its residuals, so the
    hard rows changed with the unit.  The training median is taken off and the
    spread brought into [2^10, 2^11) by a power of two: the residuals' order is
    that of the target in its own unit.
    """
    train_y = np.ravel(np.asarray(train_y, dtype=float))
    test_y = np.ravel(np.asarray(test_y, dtype=float))
    finite = train_y[np.isfinite(train_y)]
    if not finite.size:
        return train_y, test_y
    centre = float(np.median(finite))
    spread = float(np.ptp(finite - centre))
    return boosting_range(train_y - centre, spread), boosting_range(test_y - centre, spread)


def _rows_digest(rows, threads):
    """A digest of the (training rows, weights, test rows) K-means reads (their dtype, shape and bytes; None for no
    weights) and of the threads it runs on: equal digests, the same clusters (only the digest is kept, not the
    rows). None for rows not held as numbers in an array: they are not shared."""
    digest = hashlib.sha256(str(threads).encode())
    for block in rows:
        if block is None:
            digest.update(b"none")
            continue
        if not isinstance(block, np.ndarray) or block.dtype.kind not in "biuf":
            return None
        block = np.ascontiguousarray(block)
        digest.update(f"{block.dtype.str}{block.shape}".encode())
        digest.update(memoryview(block).cast("B"))
    return digest.digest()


def _cluster_labels(n_clusters, train_x, weights, test_x, most):
    """The test rows' labels of the K-means of ``n_clusters`` clusters fitted on the training rows (``most``: the
    largest count the scheme fits, named when the rows are too few)."""
    model = KMeans(n_clusters=n_clusters, n_init=10, random_state=SCHEME_SEED)
    with limited_threads(len(train_x)):
        try:
            model.fit(train_x, sample_weight=weights)
        except ValueError:
            # K-means cannot make more clusters than it is given rows: said in words, not as
            # scikit-learn's "n_samples=8 should be >= n_clusters=9".
            if len(train_x) >= n_clusters:
                raise
            raise KelvraError(f"The worst-cluster scheme fits K-means of 1 to {most} clusters on the training rows: "
                              f"it needs at least {most} of them, and the training part holds "
                              f"{len(train_x)}.") from None
        return model.predict(test_x)


def _percent_texts(alpha):
    """The worst and remaining percents of a ratio, as printed in titles and legends."""
    percent = float(alpha) * 100
    if int(percent) == percent:
        worst = int(percent)
        return str(worst), str(100 - worst)
    return str(percent), str(100 - percent)


class Resilience(BaseDiagnoser):
    """Resilience Test

    Parameters
    ----------
    estimator : object or None
        The fitted model (``predict``, and ``predict_proba`` for classification);
        None when its predictions are given to ``fit``.
    task_type : {"regression", "classification"} or None
        None lets the diagnoser base settle it on ``fit``.
    immu_feature : str or None
        An immutable feature: the ratio schemes then take the same worst
        fraction from every value of it (or every equal-count bin, when it is
        numerical and has at least ``bins`` distinct values).
    method : {"worst-sample", "outer-sample", "hard-sample", "worst-cluster"}
        The scheme that ranks the test samples.
    alpha_list : iterable of float
        The worst-sample fractions of the ratio schemes (1.0 is always added).
    bins : int, default 10
        Number of equal-count bins of a numerical immutable feature.
    metric : str, dict or None
        The metric (see ``get_scoring_metric``); None selects its default.
    random_state : int, default 0
        Kept by the base; the schemes always use the seed 0.
    """

    def __init__(self, estimator, task_type=None, immu_feature=None, method="worst-sample",
                 alpha_list=DEFAULT_ALPHAS, bins=10, metric=None, random_state=0):
        super().__init__(estimator, task_type, random_state)
        self.bins = bins
        self.method = method
        self.feature_name = immu_feature
        self.alpha_list = alpha_list
        self.metric = metric
        if method == "worst-sample":
            self.get_worst_samples_func = self.get_worstness_worst_samples
        elif method == "outer-sample":
            self.get_worst_samples_func = self.get_worstness_outer_samples
        elif method == "hard-sample":
            self.get_worst_samples_func = self.get_worstness_hard_samples
        elif method != CLUSTER_SCHEME:
            raise KelvraError("Not Supported method")
        self.score_name, _, self.scoring_func, self.needs_proba, _ = get_scoring_metric(self.metric, average=True)
        self.worst_sample_ind_list = None
        self.worst_sample_score_list = None
        self.remaining_sample_score_list = None
        self.full_sample_score = None
        self.param_list = None
        # The clusters of rows fitted before ({"rows": the digest of the training rows, their weights and the test
        # rows, "labels": {count: test rows' labels}}), shared by the models of a comparison and by one model's
        # diagnosers of other settings: K-means reads the rows alone, not the model nor the metric, so a model
        # given the same rows is given the same clusters without fitting them again.
        self._shared_clusters = None

    # ------------------------------------------------------------------ selection

    def _test_rows(self):
        return self.x if self.test_idx is None else rows_of(self.x, self.test_idx)

    def _immutable_groups(self, feature_name):
        """Group id per test row (-1: no group) and the number of groups.

        A categorical feature, or one with fewer distinct values than
        ``bins``: one group per distinct value, in ascending order (a missing
        value equals none of them). Otherwise ``bins`` equal-count bins along
        the ascending feature value; equal values keep their row order, so the
        bins repeat across machines.
        """
        if isinstance(self.bins, bool) or not isinstance(self.bins, (int, np.integer)) or self.bins < 1:
            raise KelvraError("bins should be a positive integer.")
        column = self.feature_names.index(feature_name)
        values = np.asarray(self._test_rows()[:, column], dtype=np.float64)
        bins = int(self.bins)
        if self.feature_types is not None and self.feature_types[column] == "categorical":
            # Every level is a group, however many there are: a category's codes follow its labels' order, and
            # bins of them would merge levels by their labels and split a level between two bins.
            bins = len(values) + 1
        return _engine.immutable_groups(values, bins)

    def _select_worst(self, alphas, worstness, feature_name):
        """The worst positions for every fraction: one sort, reused for all of them."""
        worstness = np.asarray(worstness, dtype=np.float64).ravel()
        n_samples = len(worstness)
        if feature_name is None:
            # Equal scores keep a fixed order: the stable ascending order, reversed.
            descending = np.argsort(worstness, kind="stable")[::-1]
            return [descending[:worst_count(n_samples, alpha)].copy() for alpha in alphas]
        group, n_groups = self._immutable_groups(feature_name)
        chosen = _engine.stratified_worst(worstness, group, n_groups, np.asarray(alphas, dtype=np.float64))
        return [positions.tolist() for positions in chosen]

    def _get_samples_index(self, alpha, worstness, feature_name):
        """Positions, within the test rows, of the worst ``alpha`` fraction of them.

        Without an immutable feature: an integer array, worst first. With one: a
        list of ints, group after group, each group giving up int(m * alpha) of
        its m rows, worst first. Equal scores come in descending position.
        """
        return self._select_worst([alpha], worstness, feature_name)[0]

    # ------------------------------------------------------------------ worstness

    @staticmethod
    def get_worstness_worst_samples(train_x, train_y, test_x, test_y, test_pred, train_sample_weight=None,
                                    test_sample_weight=None):
        """Absolute residual of every test row (class-1 probability against the 0/1 label)."""
        return np.abs(np.ravel(test_y).astype(float) - np.ravel(test_pred).astype(float))

    @staticmethod
    def get_worstness_outer_samples(train_x, train_y, test_x, test_y, test_pred, train_sample_weight=None,
                                    test_sample_weight=None):
        """Squared Mahalanobis distance of every standardised test row from the training data.

        Computed in principal-component space: the sum over the components of
        the squared projection divided by the component's variance. Components
        without variance (a constant column, fewer training rows than columns)
        carry no distance and are left out, instead of dividing by zero.
        """
        with limited_threads(len(train_x)):
            scaler = StandardScaler().fit(train_x)
            pca = PCA(random_state=SCHEME_SEED).fit(scaler.transform(train_x))
            pca_x = pca.transform(scaler.transform(test_x))
        variance = pca.explained_variance_
        top = np.nanmax(variance) if len(variance) else 0.0
        kept = variance > top * max(np.shape(train_x)) * np.finfo(float).eps
        return np.sum(pca_x[:, kept] ** 2 / variance[kept], axis=1)

    @staticmethod
    def get_worstness_hard_samples(train_x, train_y, test_x, test_y, test_pred, train_sample_weight=None,
                                   test_sample_weight=None):
        """In-sample probability that a test row is among the 30% hardest for a boosted-tree model.

        A regressor fitted on the training rows marks the 30% test rows of
        largest residual as hard; a classifier fitted on the test rows then
        scores each row's probability of being hard. Returns None (after
        printing "XGB fit failed") when the classifier cannot be fitted, e.g.
        when no row is marked hard.
        """
        # The module's names, read through the module: xgboost loads with the first hard-sample scheme.
        this = sys.modules[__name__]
        XGBClassifier, XGBRegressor = this.XGBClassifier, this.XGBRegressor
        depth = 8
        regr = XGBRegressor(n_estimators=100, max_depth=depth, random_state=SCHEME_SEED,
                            n_jobs=threads_for(len(train_x)))
        regr.fit(train_x, train_y, sample_weight=unit_weights(train_sample_weight))
        with threads_for_prediction(regr, len(test_x)) as model:
            predicted = model.predict(test_x)
        residuals = np.abs(np.ravel(test_y).astype(float) - np.ravel(predicted).astype(float))
        n_samples = len(residuals)
        sample_ind = np.argsort(residuals, kind="stable")[::-1][:worst_count(n_samples, HARD_SHARE)]
        worst_y = np.zeros(n_samples, dtype=int)
        worst_y[sample_ind] = 1
        try:
            clf = XGBClassifier(n_estimators=100, max_depth=depth, random_state=SCHEME_SEED,
                                n_jobs=threads_for(len(test_x)))
            clf.fit(test_x, worst_y, sample_weight=unit_weights(test_sample_weight))
            proba = clf.predict_proba(test_x)
            return proba[:, list(clf.classes_).index(1)]
        except Exception:
            print("XGB fit failed")
            return None

    # ------------------------------------------------------------------ fit

    def _test_prediction(self, proba, test_x, test_rows):
        """Class-1 probabilities (``proba`` true) or predictions of the test rows.

        Where the model's own answers for every row are held since ``fit``,
        they are read instead of asking the model again.
        """
        held = self.pred_proba if proba else self.pred
        if self.model_answers_held() and held is not None:
            return np.ravel(held[test_rows])
        if self.estimator is None:
            if proba:
                if self.pred_proba is None:
                    raise KelvraError("The metric needs class probabilities, which were not given.")
                return np.ravel(self.pred_proba[test_rows])
            return np.ravel(self.pred[test_rows])
        if proba:
            if not hasattr(self.estimator, "predict_proba"):
                raise KelvraError("The metric needs class probabilities, but the estimator has no predict_proba.")
            return np.ravel(np.asarray(limited_call(self.estimator.predict_proba, test_x))[:, -1])
        return np.ravel(limited_call(self.estimator.predict, test_x))

    def fit(self, x, y, prediction=None, prediction_proba=None, train_idx=None, test_idx=None, sample_weight=None,
            feature_names=None, feature_types=None, target_name=None, predict_name=None, distance_x=None):
        """Rank the test samples and score the model on the worst ones for every fraction or cluster count.

        ``distance_x``: every row of ``x`` on the scale the clusters and the
        distances are read on (None: ``x`` itself, already on the model's scale).
        """
        super().fit(x, y, prediction, prediction_proba, train_idx, test_idx, sample_weight, feature_names,
                    feature_types, target_name, predict_name)
        self._distance_x = None if distance_x is None else np.asarray(distance_x, dtype=float)
        self.worst_sample_ind_list = []
        self.worst_sample_score_list = []
        self.remaining_sample_score_list = []

        test_rows = slice(None) if self.test_idx is None else self.test_idx
        if self.test_idx is None:
            test_x, test_y, test_w = self.x, self.y, self.sample_weight
            train_x = train_y = train_w = None
        else:
            test_x, test_y = rows_of(self.x, self.test_idx), self.y[self.test_idx]
            test_w = None if self.sample_weight is None else self.sample_weight[self.test_idx]
            train_x, train_y = rows_of(self.x, self.train_idx), self.y[self.train_idx]
            train_w = None if self.sample_weight is None else self.sample_weight[self.train_idx]
        test_pred = self._test_prediction(self.task_type == "classification", test_x, test_rows)
        # The metric reads the same kind of output for regression and for label metrics: predict once.
        same_kind = self.needs_proba == (self.task_type == "classification")
        metric_pred = test_pred if same_kind else self._test_prediction(self.needs_proba, test_x, test_rows)

        self.full_sample_score = self.scoring_func(test_y, metric_pred, sample_weight=test_w)
        if self.method in RATIO_SCHEMES:
            try:
                alphas = np.asarray(list(self.alpha_list), dtype=float).ravel()
            except (TypeError, ValueError):
                raise KelvraError("alpha_list should hold fractions.") from None
            if not np.isfinite(alphas).all():
                raise KelvraError("alpha_list should hold fractions.")
            self.param_list = np.unique(np.append(alphas, 1.0)).tolist()
            # The outer and hard schemes fit a model on the rows: a category enters it one-hot.
            coded_train, coded_test = train_x, test_x
            if self.get_worst_samples_func is not self.get_worstness_worst_samples:
                # Rows given in the caller's units are read on the model's scale, as the trained model's own
                # diagnostics read them: the boosted trees of the hard-sample scheme take single precision, which
                # merges nearby values of a column of large numbers (a time stamp in nanoseconds) and fails past
                # its range, so the worst samples would depend on the units.
                if self._distance_x is not None and self.test_idx is not None:
                    train_x, test_x = self._distance_x[self.train_idx], self._distance_x[self.test_idx]
                coded_train, coded_test = one_hot([train_x, test_x], categorical_columns(self.feature_types))
            if self.get_worst_samples_func is self.get_worstness_hard_samples:
                _check_some_hard_row(len(test_y))
            read_train_y, read_test_y = train_y, test_y
            if (self.get_worst_samples_func is self.get_worstness_hard_samples and self.task_type != "classification"
                    and train_y is not None):
                read_train_y, read_test_y = _boosting_target(train_y, test_y)
            worstness = self.get_worst_samples_func(coded_train, read_train_y, coded_test, read_test_y, test_pred,
                                                    train_w, test_w)
            if worstness is None:
                raise KelvraError("Hard-sample scheme failed.")
            position_sets = self._select_worst(self.param_list, worstness, self.feature_name)
            want_remaining = [alpha < 1.0 for alpha in self.param_list]
        elif self.method == CLUSTER_SCHEME:
            self.param_list = list(CLUSTER_COUNTS)
            if self._distance_x is not None and self.test_idx is not None:
                train_x, test_x = self._distance_x[self.train_idx], self._distance_x[self.test_idx]
            # Clusters of one-hot categories: no level lies nearer another for its label.
            train_x, test_x = one_hot([train_x, test_x], categorical_columns(self.feature_types))
            position_sets = self._worst_clusters(train_x, train_w, test_x, test_y, test_pred)
            want_remaining = [n_clusters > 1 for n_clusters in self.param_list]
        else:
            return

        worst, remaining = subset_pair_scores(self.scoring_func, engine_metric_id(self.metric, self.score_name),
                                              test_y, metric_pred, test_w, position_sets, want_remaining)
        self.worst_sample_score_list.extend(worst)
        self.remaining_sample_score_list.extend(remaining)
        self.worst_sample_ind_list.extend(position_sets)

    def _worst_clusters(self, train_x, train_w, test_x, test_y, test_pred):
        """Per cluster count: the ascending positions of the test rows in the cluster of largest mean residual."""
        residual = np.abs(np.ravel(test_y).astype(float) - np.ravel(test_pred).astype(float))
        # Weighted sums of squared distances overflow near the largest float; in an exact power-of-two unit the
        # clusters are those of the weights as given.
        weights = None if train_w is None else unit_free_weights(np.asarray(train_w, dtype=float))
        shared = getattr(self, "_shared_clusters", None)
        rows = None if shared is None else _rows_digest((train_x, weights, test_x), threads_for(len(train_x)))
        fitted = shared.get("labels") if rows is not None and shared.get("rows") == rows else None
        labels_of = {}
        position_sets = []
        for n_clusters in tracked(self.param_list, "Resilience", min_steps=2):
            labels = None if fitted is None else fitted.get(n_clusters)
            if labels is None:
                labels = _cluster_labels(n_clusters, train_x, weights, test_x, max(self.param_list))
            labels_of[n_clusters] = labels
            counts = np.bincount(labels, minlength=n_clusters)
            totals = np.bincount(labels, weights=residual, minlength=n_clusters)
            with np.errstate(invalid="ignore", divide="ignore"):
                means = totals / counts  # NaN for a label no test row carries
            position_sets.append(np.flatnonzero(labels == np.nanargmax(means)))
        if rows is not None and fitted is None:
            shared["rows"], shared["labels"] = rows, labels_of
        return position_sets

    # ------------------------------------------------------------------ views

    def _lookup(self, alpha, n_clusters):
        """Position in ``param_list`` of the ratio (ratio schemes) or cluster count asked for."""
        if self.param_list is None:
            raise KelvraError("Resilience is not fitted; call fit first.")
        value = alpha if self.method in RATIO_SCHEMES else n_clusters
        try:
            candidates = np.flatnonzero(np.isclose(self.param_list, value))
        except (TypeError, OverflowError):  # None, text or an int past the float range: nothing matches it
            candidates = []
        if len(candidates) == 0:
            name = "alpha" if self.method in RATIO_SCHEMES else "n_clusters"
            allowed = ", ".join(f"{float(p):g}" if name == "alpha" else str(int(p)) for p in self.param_list)
            raise KelvraError(f"This value does not exist. {name} should be one of the evaluated values: {allowed}.")
        return int(candidates[0])

    def _get_info(self, alpha, n_clusters, compare_to):
        """Titles, legend texts, x label and worst positions of one evaluated ratio or cluster count."""
        k = self._lookup(alpha, n_clusters)
        worst_score = self.worst_sample_score_list[k]
        remaining_score = self.remaining_sample_score_list[k]
        worst_sample_ind = np.asarray(self.worst_sample_ind_list[k], dtype=int)
        score = str(self.score_name)
        # The two legend scores share one format, as many decimals as they need.
        decimals = shared_decimals([worst_score, remaining_score])
        worst_text, remaining_text = fixed(worst_score, decimals), fixed(remaining_score, decimals)
        if self.method in RATIO_SCHEMES:
            worst_percent, remaining_percent = _percent_texts(alpha)
            x_label = "Worst Sample Ratio"
            if compare_to == "remaining":
                title = f"Distribution Shift: {worst_percent}%-Worst vs Remaining"
                r_title = f"{remaining_percent}%-Remaining Sample: {score}={remaining_text}"
            elif compare_to == "full":
                title = f"Distribution Shift: {worst_percent}%-Worst vs Full"
                r_title = f"100% Testing Data: {score}={fixed(self.full_sample_score, decimals)}"
            else:
                raise KelvraError("Unsupported value of compare_to.")
            ws_title = f"{worst_percent}%-Worst Sample: {score}={worst_text}"
        elif self.method == CLUSTER_SCHEME:
            clusters = str(n_clusters)
            x_label = "# Clusters"
            if compare_to == "remaining":
                title = f"Distribution Shift: {clusters}-Cluster-Worst vs Remaining"
                r_title = f"Remaining Sample: {score}={remaining_text}"
            elif compare_to == "full":
                title = f"Distribution Shift: {clusters}-Cluster-Worst vs Full"
                r_title = f"100% Full Sample: {score}={fixed(self.full_sample_score, decimals)}"
            else:
                raise KelvraError("Unsupported value of compare_to.")
            ws_title = f"{clusters}-Cluster-Worst Sample: {score}={worst_text}"
        else:
            raise KelvraError("Unsupported value of method.")
        return title, ws_title, r_title, x_label, worst_sample_ind

    def _smallest_ratio_with_rows(self):
        """The smallest evaluated ratio whose worst set holds rows (1.0 always does, given test rows)."""
        for param, rows in zip(self.param_list, self.worst_sample_ind_list):
            if len(rows):
                return param
        return None

    def _no_rows_cause(self):
        """Why a ratio selects no worst sample: each group of the immutable feature, or the test set, is too small."""
        smallest = self._smallest_ratio_with_rows()
        after = "" if smallest is None else f"; the smallest ratio that gives some is {smallest:g}"
        if self.feature_name is not None:
            return (f'each group of the immutable feature "{self.feature_name}" gives up int(m × ratio) of its m test '
                    f"rows: none at this ratio{after}")
        return f"the test set is too small{after}"

    def empty_worst_message(self, alpha, n_clusters=None):
        """The message of a ratio that selects no worst sample (nothing to compare or draw); None otherwise."""
        k = self._lookup(alpha, n_clusters)
        if len(self.worst_sample_ind_list[k]):
            return None
        return f"No worst samples at this ratio (alpha={float(alpha):g}): {self._no_rows_cause()}."

    def no_remaining_message(self, alpha, n_clusters=None, view="distance"):
        """The message of a ratio (or cluster count) whose worst set is the whole test part; None otherwise.

        With no remaining sample there is nothing to measure the worst samples
        against: every distance would be NaN, a shift would draw one sample.
        """
        k = self._lookup(alpha, n_clusters)
        n_test = len(self.y) if self.test_idx is None else len(self.test_idx)
        if len(self.worst_sample_ind_list[k]) < n_test:
            return None
        if self.method in RATIO_SCHEMES:
            return (f"No {view} to show: the worst samples at alpha={float(alpha):g} leave no other test samples "
                    "to compare them with; choose a smaller alpha.")
        return (f"No {view} to show: the worst cluster at n_clusters={n_clusters} holds every test sample, "
                "leaving none to compare it with; choose more clusters.")

    def undefined_note(self):
        """The note on worst-sample scores that are undefined (NaN), saying why; None when every one is defined."""
        if self.param_list is None:
            return None
        test_y = np.ravel(self.y if self.test_idx is None else self.y[self.test_idx])
        test_w = self.sample_weight
        if test_w is not None and self.test_idx is not None:
            test_w = np.asarray(test_w)[self.test_idx]
        by_reason = {}
        for param, score, rows in zip(self.param_list, self.worst_sample_score_list, self.worst_sample_ind_list):
            if np.isnan(score):
                rows = np.asarray(rows, dtype=np.int64)
                if len(rows) == 0:
                    reason = "no worst samples at this ratio: " + self._no_rows_cause()
                elif weightless(test_w, rows):
                    reason = weightless_reason("the worst samples")
                else:
                    reason = subset_reason(self.score_name, test_y[rows], "the worst samples",
                                            None if test_w is None else np.asarray(test_w)[rows])
                by_reason.setdefault(reason, []).append(param)
        place = "worst sample ratio" if self.method in RATIO_SCHEMES else "cluster count"
        notes = [undefined_score_text(str(self.score_name),
                                f"at {place}{'s' if len(params) > 1 else ''} {numbers_text(params)}", reason)
                 for reason, params in by_reason.items()]
        return " ".join(notes) or None

    def shift_note(self, alpha, n_clusters=None):
        """The note on the shift legends' scores that are undefined (NaN), saying why; None when both are defined.

        The legends write the worst and the remaining samples' scores: a rare class can leave the remaining
        samples (or the worst ones) with one class, where AUC has no value.
        """
        k = self._lookup(alpha, n_clusters)
        test_y = np.ravel(self.y if self.test_idx is None else self.y[self.test_idx])
        test_w = self.sample_weight
        if test_w is not None and self.test_idx is not None:
            test_w = np.asarray(test_w)[self.test_idx]
        worst = np.asarray(self.worst_sample_ind_list[k], dtype=np.int64)
        kept = np.ones(len(test_y), dtype=bool)
        kept[worst] = False
        notes = []
        for what, score, rows in (("the worst samples", self.worst_sample_score_list[k], worst),
                                  ("the remaining samples", self.remaining_sample_score_list[k],
                                   np.flatnonzero(kept))):
            if score is None or not np.isnan(score) or len(rows) == 0:
                continue
            if weightless(test_w, rows):
                reason = weightless_reason("they")
            else:
                reason = rows_reason(self.score_name, test_y[rows], None if test_w is None else test_w[rows])
            notes.append(undefined_score_text(str(self.score_name), f"on {what}", reason))
        return " ".join(notes) or None

    def get_target_idx(self, alpha, n_clusters=None):
        """The stored worst positions of one evaluated ratio (or cluster count)."""
        return self.worst_sample_ind_list[self._lookup(alpha, n_clusters)]

    def get_perf(self):
        """Record "resilience_perf": the worst-sample score of every ratio or cluster count."""
        if self.param_list is None:
            raise KelvraError("Resilience is not fitted; call fit first.")
        title = "Resilience Test"
        if self.method in RATIO_SCHEMES:
            x_label = "Worst Sample Ratio"
            if self.feature_name is not None:
                title = f'Resilience Test s.t. Immutable "{self.feature_name}"'
        elif self.method == CLUSTER_SCHEME:
            x_label = "# Clusters"
        else:
            raise KelvraError("Unsupported value of method.")
        return TestDataResult(key="resilience_perf", value={
            "purpose": "diagnose",
            "title": title,
            "y_label": self.score_name,
            "x_label": x_label,
            "param": self.param_list,
            "performance": self.worst_sample_score_list,
            "full_score": self.full_sample_score,
        })

    @staticmethod
    def plot_perf(diagnose_result, figsize=(8, 6)):
        """Line of the worst-sample score over the ratios (or cluster counts), with the full-sample score dashed."""
        value = diagnose_result.value
        fig, ax = new_figure(figsize, ticks_when_needed=True)
        if value["purpose"] == "diagnose":
            ax.plot(value["param"], value["performance"])
            ax.axhline(value["full_score"], color="red", linestyle="--")
        ax.set_title(value["title"], fontsize=15)
        ax.set_xlabel(value["x_label"], fontsize=12)
        ax.set_ylabel(value["y_label"], fontsize=12)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    def _samples(self, worst_sample_ind, compare_to, on_distance_scale=False):
        """The worst rows and the reference rows (remaining or all test rows)."""
        test_x = self._test_rows()
        if on_distance_scale and getattr(self, "_distance_x", None) is not None:
            test_x = self._distance_x if self.test_idx is None else self._distance_x[self.test_idx]
        worst = test_x[worst_sample_ind]
        reference = np.delete(test_x, worst_sample_ind, axis=0) if compare_to == "remaining" else test_x
        return worst, reference

    def get_distance(self, alpha=0.1, n_clusters=None, psi_buckets="uniform", distance_metric="PSI",
                     compare_to="remaining"):
        """Record "resilience_distance": the ten features whose worst rows moved most from the reference."""
        title, _, _, _, worst_sample_ind = self._get_info(alpha, n_clusters, compare_to)
        worst, reference = self._samples(worst_sample_ind, compare_to, on_distance_scale=True)
        distances = column_distances(reference, worst, feature_types=self.feature_types, distance_metric=distance_metric,
                                     psi_buckets=psi_buckets)
        # Largest first; NaN sorts above every number, equal distances keep a fixed order.
        kept = np.argsort(distances, kind="stable")[::-1][:TOP_FEATURES]
        return TestDataResult(key="resilience_distance", value={
            "purpose": "diagnose",
            "distance_metric": distance_metric,
            "title": title,
            "x": [self.feature_names[j] for j in kept],
            "y": np.round(distances[kept], 4),
            "categorical": [name for name in categorical_names(self.feature_names, self.feature_types)
                            if name in {self.feature_names[j] for j in kept}],
        })

    def get_shift(self, alpha=0.1, n_clusters=None, show_feature=None, compare_to="remaining"):
        """Record "resilience_shift": the reference rows and the worst rows, labelled in "resi_type_"."""
        if show_feature is None:
            show_feature = self.feature_name
        if show_feature is None:
            show_feature = self.feature_names[0]
        if show_feature not in self.feature_names:
            raise KelvraError("Unsupported value of show_feature.")
        feature_type = self.feature_types[self.feature_names.index(show_feature)]
        title, ws_title, r_title, _, worst_sample_ind = self._get_info(alpha, n_clusters, compare_to)
        test_x = self._test_rows()
        worst_sample_ind = np.asarray(worst_sample_ind, dtype=np.int64)
        if compare_to == "remaining":
            kept = np.ones(len(test_x), dtype=bool)
            kept[worst_sample_ind] = False
            reference_ind = np.flatnonzero(kept)
        else:
            reference_ind = np.arange(len(test_x))
        # The reference rows then the worst rows, gathered into one table at once: on a
        # large test set, gathering, framing and concatenating the two parts apart
        # copied every row three times.
        rows = test_x[np.concatenate([reference_ind, worst_sample_ind])]
        data = pd.DataFrame(rows, columns=self.feature_names, copy=False)
        data["resi_type_"] = np.repeat(np.array([r_title, ws_title], dtype=object),
                                       [len(reference_ind), len(worst_sample_ind)])
        return TestDataResult(key="resilience_shift", value={
            "title": title,
            "show_feature": show_feature,
            "feature_type": feature_type,
            "data": data,
        })


def _models_message(messages):
    """One message for the models compared, from each model's (None where it has none).

    Said plainly when every model has the same one; else each is said with the
    names of the models it holds for, so that none reads as every model's.
    """
    held = {}
    for name, message in messages.items():
        if message is not None:
            held.setdefault(message, []).append(name)
    if not held:
        return None
    if len(held) == 1 and len(next(iter(held.values()))) == len(messages):
        return next(iter(held))
    return " ".join(f"{', '.join(names)}: {message}" for message, names in held.items())


class ResilienceComp:
    """Resilience Test of several models under one configuration.

    Parameters
    ----------
    estimators : dict
        Model name to fitted estimator; its order is the order of the models everywhere.
    immu_feature, method, alpha_list, bins, metric, random_state
        As for :class:`Resilience`, shared by all models.
    """

    def __init__(self, estimators=None, immu_feature=None, method="worst-sample", alpha_list=DEFAULT_ALPHAS,
                 bins=10, metric=None, random_state=0):
        self.bins = bins
        self.method = method
        self.estimators = estimators
        self.alpha_list = alpha_list
        self.metric = metric
        self.random_state = random_state
        self.immu_feature = immu_feature
        self.score_name, _, _, _, _ = get_scoring_metric(self.metric, average=True)
        self.worst_dict = None
        self.resilience_dict = None
        self.param_list = None

    def _models(self):
        if not isinstance(self.estimators, dict):
            raise KelvraError("estimators should be a dict of model name to estimator.")
        return self.estimators

    def fit(self, x, y, sample_weight=None, train_idx=None, test_idx=None, feature_names=None, target_name=None,
            feature_types=None):
        """Fit one :class:`Resilience` per model; data per model when ``x`` is a dict keyed by model name."""
        models = self._models()
        self.worst_dict = {}
        self.resilience_dict = {}
        per_model = isinstance(x, dict)
        clusters = {}  # the worst-cluster scheme's clusters, fitted once for the models given the same rows
        for name, estimator in models.items():
            if per_model:
                use_x, use_y = x[name], y[name]
                use_weight = None if sample_weight is None else sample_weight[name]
                use_train = None if train_idx is None else train_idx[name]
                use_test = None if test_idx is None else test_idx[name]
            else:
                use_x, use_y, use_weight, use_train, use_test = x, y, sample_weight, train_idx, test_idx
            resilience = Resilience(estimator, alpha_list=self.alpha_list, immu_feature=self.immu_feature,
                                    method=self.method, bins=self.bins, metric=self.metric,
                                    random_state=self.random_state)
            resilience._shared_clusters = clusters
            try:
                resilience.fit(use_x, use_y, sample_weight=use_weight, train_idx=use_train, test_idx=use_test,
                               feature_names=of_model(feature_names, name), target_name=target_name,
                               feature_types=of_model(feature_types, name))
            finally:
                resilience._shared_clusters = None  # the labels are not held past the comparison's fit
            self.resilience_dict[name] = resilience
            self.worst_dict[name] = resilience.worst_sample_score_list
            self.param_list = resilience.param_list

    def _fitted(self):
        if self.resilience_dict is None:
            raise KelvraError("ResilienceComp is not fitted; call fit first.")

    def undefined_note(self):
        """Every model's note on its undefined worst-sample scores ("glm: AUC is undefined ..."); None if none."""
        self._fitted()
        notes = [(name, resilience.undefined_note()) for name, resilience in self.resilience_dict.items()]
        return " ".join(f"{name}: {note}" for name, note in notes if note) or None

    def empty_worst_message(self, alpha, n_clusters=None):
        """The message of a ratio that selects no worst sample for some model; None otherwise.

        Named as ``no_remaining_message`` names its models.
        """
        self._fitted()
        return _models_message({name: resilience.empty_worst_message(alpha, n_clusters)
                                for name, resilience in self.resilience_dict.items()})

    def no_remaining_message(self, alpha, n_clusters=None):
        """The message of a ratio that leaves some model no remaining sample to compare with; None otherwise.

        Said plainly when it holds for every model (alpha 1 always does); else it names the models it holds for.
        """
        self._fitted()
        return _models_message({name: resilience.no_remaining_message(alpha, n_clusters)
                                for name, resilience in self.resilience_dict.items()})

    def compare_perf(self):
        """Record "resilience_perf" with every model's worst-sample scores."""
        title = "Resilience Test"
        if self.method in RATIO_SCHEMES:
            x_label = "Worst Sample Ratio"
            if self.immu_feature is not None:
                title = f'Resilience Test s.t. Immutable "{self.immu_feature}"'
        elif self.method == CLUSTER_SCHEME:
            x_label = "# Clusters"
        else:
            raise KelvraError("Unsupported value of method.")
        self._fitted()
        n_params = 0 if self.param_list is None else len(self.param_list)
        performance = {name: [self.worst_dict[name][i] for i in range(n_params)] for name in self._models()}
        return TestDataResult(key="resilience_perf", value={
            "purpose": "compare",
            "title": title,
            "x_label": x_label,
            "y_label": self.score_name,
            "param": self.param_list,
            "performance": performance,
        })

    def compare_distance(self, alpha=None, n_clusters=None, psi_buckets="uniform", distance_metric="PSI"):
        """Record "resilience_distance": every model's feature distances between its worst and remaining rows."""
        self._fitted()
        if not self._models():
            raise KelvraError("There is no model to compare.")
        rows, result, categorical = [], None, []
        for name in self._models():
            result = self.resilience_dict[name].get_distance(alpha=alpha, n_clusters=n_clusters,
                                                            psi_buckets=psi_buckets,
                                                            distance_metric=distance_metric)
            rows.extend([name, feature, distance] for feature, distance in zip(result.value["x"], result.value["y"]))
            categorical.extend(n for n in result.value["categorical"] if n not in categorical)
        return TestDataResult(key="resilience_distance", value={
            "purpose": "compare",
            "distance_metric": distance_metric,
            "title": result.value["title"],
            "data": pd.DataFrame(rows, columns=["Model", "Feature Name", distance_metric]),
            "categorical": categorical,
        })

    @staticmethod
    def plot_perf(diagnose_result, figsize=(8, 6)):
        """One line (with markers) of worst-sample scores per model."""
        value = diagnose_result.value
        fig, ax = new_figure(figsize, ticks_when_needed=True)
        for name, scores in value["performance"].items():
            ax.plot(value["param"], scores, marker="o", label=name)
        ax.legend()
        ax.set_title(value["title"], fontsize=15)
        ax.set_xlabel(value["x_label"], fontsize=12)
        ax.set_ylabel(value["y_label"], fontsize=12)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    @staticmethod
    def plot_distance(diagnose_result, figsize=(8, 6)):
        """Grouped bars: per feature, one bar per model."""
        import seaborn as sns
        value = diagnose_result.value
        fig, ax = new_figure(figsize, ticks_when_needed=True)
        with labels_set_after(ax):
            sns.barplot(data=value["data"], x="Feature Name", y=value["distance_metric"], hue="Model", ax=ax)
        ax.set_xlabel(None)
        ax.set_title(value["title"], fontsize=15)
        ax.set_ylabel(value["distance_metric"], fontsize=12)
        ax.tick_params(axis="x", labelrotation=45)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


__all__ = ["Resilience", "ResilienceComp"]


def __getattr__(name):
    # xgboost is read only by the hard-sample scheme: it loads with its first use.
    if name in ("XGBClassifier", "XGBRegressor"):
        import xgboost

        value = getattr(xgboost, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
