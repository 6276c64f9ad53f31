"""Depth-1 boosted trees read back as one step function per feature.

``XGB1Regressor`` fits xgboost stumps (every tree splits once), sums the stumps
of each feature into a step function on the grid of its thresholds, merges
cells that hold fewer than ``min_bin_size`` of the training rows into a
neighbour, and then either keeps the summed leaf values ("xgb") or refits one
value per cell with a penalised linear model on cell indicators that keeps each
cell near its summed leaf value as far as the data do not say otherwise
("glm"). Its prediction is exactly the intercept plus the steps, so the
segments cut at the steps' edges carry the model's own effect values. The
segmented diagnostics fit it to the absolute residuals of another model to find
where that model errs.

Cells follow the float64 convention of the segments: a value equal to an edge
belongs to the cell to its right, and the outer edges are -inf and +inf.
"""

import json

import numpy as np
import pandas as pd
import scipy.sparse as sp
from scipy.special import expit
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.linear_model import Ridge, RidgeCV
from sklearn.utils.validation import check_is_fitted

from kelvra._core import xgbtree as _engine
from kelvra.models._protocol import (checked_prediction_input, fitted_column_names, keeps_earlier_fit,
                                     settle_names_and_types, validate_training_input)
from kelvra.exceptions import KelvraError
from kelvra.models import _interpret_plots as draw
from kelvra.models._binstats import bin_sums
from kelvra.models._library_class import LibraryClass
from kelvra.models.interpreter import FANOVAInterpreter
from kelvra.plots import PlotHBar
from kelvra.utils.figures import leading_bars
from kelvra.utils.results import TestDataResult
from kelvra.models.utils import count_cells, evaluate_effects
from kelvra.models.xgb2.interpret import booster_rules, float64_split_edges as _as_edges
# The stumps take their training data and weights exactly as the depth-2 estimators do.
from kelvra.models.xgb2.xgboost import _WEIGHT_RULES, monotone_constraints
from kelvra.models._hyper_params import BOOSTING, UNIT_CLOSED, StrOptions, check_boosting_settings

_CONSTRAINTS = {**BOOSTING, "min_bin_size": [UNIT_CLOSED], "refit_method": [StrOptions({"glm", "xgb"})]}
from kelvra.threads import follows_thread_policy, threads_for


def _cells(grid, column):
    return np.clip(np.searchsorted(grid, column, "right") - 1, 0, len(grid) - 2)


# Penalties tried by the "glm" refit, as shares of the training weight: from
# next to none (the plain refit) to so much that the summed stump values stay.
_PENALTY_SHARES = np.logspace(-4, 2, 7)
_NEWTON_STEPS = 50  # a bound only: the penalised likelihood settles within a few


def _cell_design(X, steps):
    """One indicator column per cell of every step function, in the order of the steps."""
    rows = np.arange(X.shape[0])
    blocks = [sp.csr_matrix((np.ones(X.shape[0]), (rows, _cells(edges, X[:, j]))), shape=(X.shape[0], len(edges) - 1))
              for j, edges, *_ in steps]
    return sp.hstack(blocks, format="csr")


def _held_out_likelihood(y, weights, stumps):
    """Scorer of the left-out working fits: the log-likelihood of the classes at their left-out log-odds."""
    # Every row counts by its own weight, not by the working weight given as sample_weight.
    def score(identity, left_out, _working, sample_weight=None):
        margin = stumps + identity.predict(left_out)
        return -np.average(np.logaddexp(0, margin) - y * margin, weights=weights)
    return score


def _penalised_logistic(design, y, weights, stumps, intercept):
    """Newton steps of the logistic likelihood, each a weighted ridge fit of the working response.

    The cells start at the stumps' log-odds and the penalty keeps them near it.
    Its strength is chosen once, on the first step, by the likelihood of every
    training row at its leave-one-out log-odds: chosen anew at every step on
    the working response, it would follow separable classes toward no penalty
    at all.
    """
    margin = intercept + stumps
    penalty = None
    for _ in range(_NEWTON_STEPS):
        positive = expit(margin)
        variance = np.maximum(positive * (1 - positive), 1e-10)
        working = margin - stumps + (y - positive) / variance
        if penalty is None:
            model = RidgeCV(alphas=_PENALTY_SHARES * np.sum(weights * variance),
                            scoring=_held_out_likelihood(y, weights, stumps))
            penalty = model.fit(design, working, sample_weight=weights * variance).alpha_
        else:
            model = Ridge(alpha=penalty, solver="sparse_cg", tol=1e-6).fit(design, working,
                                                                           sample_weight=weights * variance)
        updated = stumps + model.intercept_ + design @ model.coef_
        moved = np.max(np.abs(updated - margin))
        margin = updated
        if moved < 1e-6:
            break
    return model


class _XGB1Base(BaseEstimator):
    """Depth-1 boosted trees with one step function per feature (regression or log-odds scale).

    Parameters
    ----------
    n_estimators : int, default=100
        Number of gradient boosted trees.
    eta : float, default=0.3
        Boosting learning rate.
    gamma : float, default=0
        Minimum loss reduction required to make a split.
    reg_alpha : float, default=0
        L1 regularization term on weights.
    reg_lambda : float, default=1
        L2 regularization term on weights.
    refit_method : {"glm", "xgb"}, default="glm"
        "glm" refits the value of every cell by a linear model on cell
        indicators (least squares; logistic for a classifier) with a ridge
        penalty on how far each cell moves from its summed leaf value. The
        penalty is chosen by leave-one-out cross-validation on the training
        rows: on a small noisy table the cells stay near the trees' values, on
        a large one they follow the data. "xgb" keeps the summed leaf values of
        the trees.
    min_bin_size : float, default=0.01
        Smallest share of the training rows a cell may hold; smaller cells are
        merged into a neighbour.
    max_bin : int, default=256
        Maximum number of bins per feature for the histogram method.
    mono_increasing_list, mono_decreasing_list : tuple of str, default=()
        Names of the features whose effect is constrained to increase or decrease.
    feature_names : list or None, default=None
        The list of feature names (when None: the columns of a fitted table, else X0, X1, ...).
    feature_types : list or None, default=None
        The list of feature types ("numerical" for every column when None).
    random_state : int, default=0
        The random seed.

    Attributes
    ----------
    effects_ : dict
        {"1D": {feature name: {"fidx", "type", "values", "splits", "split_unique_list"}}}: the step
        function of every feature the trees split on; "splits" are the m + 1
        cell edges from -inf to +inf, "values" the m cell values.
    intercept_ : float
        Constant term; ``predict`` is the intercept plus every step.
    """

    _classifier = False
    _booster_class = LibraryClass("xgboost", "XGBRegressor")
    # A row's answer is the intercept plus its own cell of each step function.
    _rows_predicted_alone = True

    def __init__(self, n_estimators=100, eta=0.3, gamma=0, reg_alpha=0, reg_lambda=1, refit_method="glm",
                 min_bin_size=0.01, max_bin=256, mono_increasing_list=(), mono_decreasing_list=(),
                 feature_names=None, feature_types=None, random_state=0):
        self.n_estimators = n_estimators
        self.eta = eta
        self.gamma = gamma
        self.reg_alpha = reg_alpha
        self.reg_lambda = reg_lambda
        self.refit_method = refit_method
        self.min_bin_size = min_bin_size
        self.max_bin = max_bin
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.random_state = random_state

    @follows_thread_policy
    @keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        """Fit the stumps and build the step functions; returns the estimator."""
        check_boosting_settings(self, _CONSTRAINTS, 1)
        X, y, weights = validate_training_input(self, X, y, sample_weight, classifier=self._classifier, rules=_WEIGHT_RULES)
        estimator, margin = self._fit_stumps(X, y, weights)
        return self._fit_steps(estimator, margin, lambda features: (X, {j: j for j in features}), y, weights)

    @follows_thread_policy
    @keeps_earlier_fit
    def fit_from_columns(self, read, y, sample_weight=None):
        """``fit`` of the rows that ``read`` gives, without holding them in float64 as a whole.

        ``read(columns, dtype)`` returns the training rows (every row, in the
        order of ``y``) restricted to the column positions ``columns`` (None:
        every column), as a new C-ordered array of ``dtype``: the values ``X``
        given to ``fit`` would hold there. xgboost reads its rows in single
        precision, so it is handed them in float32 (the same numbers it rounds
        them to) and they are let go once it is done; the cells of the step
        functions are counted and refitted on the float64 values of the split
        features alone. The model equals the one ``fit`` gives on those rows.
        """
        check_boosting_settings(self, _CONSTRAINTS, 1)
        rows = read(None, np.float32)
        if not np.isfinite(rows).all():
            # A value beyond float32's range (or one the checks refuse): ``fit`` judges the float64 rows.
            del rows
            return self.fit(read(None, np.float64), y, sample_weight)
        kept = None
        if sample_weight is not None:
            # The rows ``fit`` keeps: those of a positive weight (the weights are validated below).
            kept = np.flatnonzero(np.ravel(np.asarray(sample_weight, dtype=float)) > 0)
        rows, y, weights = validate_training_input(self, rows, y, sample_weight, classifier=self._classifier,
                                                   rules=_WEIGHT_RULES)
        estimator, margin = self._fit_stumps(rows, y, weights)
        del rows

        def float64_columns(features):
            values = read(list(features), np.float64)
            if kept is not None and kept.shape[0] != values.shape[0]:
                values = values[kept]
            return values.reshape(len(values), len(features)), {j: k for k, j in enumerate(features)}
        return self._fit_steps(estimator, margin, float64_columns, y, weights)

    def _fit_stumps(self, X, y, weights):
        """The xgboost stumps fitted on validated rows X, and their summed output on those rows."""
        names, _ = settle_names_and_types(self.feature_names, self.feature_types, self.n_features_in_,
                                          refuse_duplicates=False, columns=fitted_column_names(self))
        self.xgb_params_ = {
            "max_depth": 1,
            "n_estimators": self.n_estimators,
            "eta": self.eta,
            "gamma": self.gamma,
            "max_bin": self.max_bin,
            "reg_lambda": self.reg_lambda,
            "reg_alpha": self.reg_alpha,
            "monotone_constraints": monotone_constraints(self, names),
            "random_state": self.random_state,
        }
        estimator = self._booster_class(**self.xgb_params_, n_jobs=threads_for(X.shape[0]))
        # xgboost reads a target in single precision: near 1e9 its values round to multiples of 64, and the
        # stumps of a spread of tens fitted one constant. A regression target is read less its median, which
        # the margin (and so the intercept) takes back; the stumps' values are differences, the same either way.
        centre = float(np.median(y)) if not self._classifier and len(y) else 0.0
        estimator.fit(X, y - centre if centre else y, sample_weight=weights)
        # The margin is single precision; the centre is added in double, as it was taken off.
        margin = np.asarray(self._margin(estimator, X), dtype=np.float64) + centre
        if centre:
            # The booster kept as ``estimator_`` answers in the target's units too (in its single precision).
            booster = estimator.get_booster()
            base = json.loads(booster.save_config())["learner"]["learner_model_param"]["base_score"]
            base = np.ravel(json.loads(base) if base.startswith("[") else [float(base)])
            booster.set_param({"base_score": float(base[0]) + centre})
        return estimator, margin

    def _fit_steps(self, estimator, margin, float64_columns, y, weights):
        """The step functions of the fitted stumps, their cells read on the training rows in float64.

        ``float64_columns(features)`` gives (values, where): a float64 array
        holding the training rows' columns ``features``, and the position of
        each of those features among its columns.
        """
        names, types = settle_names_and_types(self.feature_names, self.feature_types, self.n_features_in_,
                                              refuse_duplicates=False, columns=fitted_column_names(self))
        n_rows = margin.shape[0]
        features, grids, values = self._summed_steps(estimator)
        split, local = float64_columns(features)
        counts = count_cells(split, [(local[j],) for j in features], [[g] for g in grids])
        steps = []  # (column, edges, cell counts)
        for j, grid, cell_values, cell_counts in zip(features, grids, values, counts):
            labels = _engine.merge_small_bins(cell_counts.astype(float), self.min_bin_size * n_rows)
            if labels[-1] == 0:
                continue  # one cell left: the feature has no effect
            starts = np.flatnonzero(np.diff(labels)) + 1
            edges = np.concatenate([[grid[0]], grid[starts], [grid[-1]]])
            group_counts = np.bincount(labels, weights=cell_counts).astype(float)
            summed = np.bincount(labels, weights=cell_counts * cell_values)
            plain = np.bincount(labels, weights=cell_values) / np.bincount(labels)
            step = np.where(group_counts > 0, summed / np.where(group_counts > 0, group_counts, 1), plain)
            steps.append((j, edges, step, group_counts))

        raw = evaluate_effects(split, [(local[j],) for j, *_ in steps], [[e] for _, e, *_ in steps],
                               [s for _, _, s, _ in steps], single_precision=False)
        intercept = float(np.average(margin - raw, weights=weights))
        if self.refit_method == "glm":
            intercept, steps = self._refit_glm(split, local, y, weights, steps, intercept)

        effects = {}
        for j, edges, step, group_counts in steps:
            # Centre every step on the training rows; its mean moves into the intercept.
            mean = float(np.average(step, weights=group_counts)) if group_counts.sum() > 0 else float(step.mean())
            step = step - mean
            intercept += mean
            effects[names[j]] = {"fidx": (j,), "type": types[j], "values": step, "splits": edges,
                                 "split_unique_list": [edges]}
        self.feature_names_ = names
        self.feature_types_ = types
        self.estimator_ = estimator
        self.effects_ = {"1D": effects}
        self.intercept_ = float(intercept)
        return self

    @staticmethod
    def _summed_steps(estimator):
        """Per split feature: its threshold grid and the summed leaf values of its stumps per cell."""
        rules = booster_rules(estimator)
        feature = rules["split_feature"]  # one split per rule at depth 1
        lb, ub = _as_edges(rules["split_lb"]), _as_edges(rules["split_ub"])
        value = rules["rule_value"]
        features = np.unique(feature)
        grids, tables = [], []
        for j in features:
            mine = feature == j
            bounds = np.concatenate([lb[mine], ub[mine]])
            grids.append(np.unique(np.concatenate([bounds, [-np.inf, np.inf]])))
        if len(features):
            sizes = np.array([len(g) - 1 for g in grids], dtype=np.int64)
            offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
            out = np.zeros(int(offsets[-1]))
            effect = np.searchsorted(features, feature)
            lo = np.array([np.searchsorted(grids[e], b) for e, b in zip(effect, lb)], dtype=np.int64)
            hi = np.array([np.searchsorted(grids[e], b) for e, b in zip(effect, ub)], dtype=np.int64)
            _engine.accumulate_boxes(out, offsets, sizes, np.arange(len(features) + 1, dtype=np.int64),
                                     effect.astype(np.int64), np.arange(len(value) + 1, dtype=np.int64), lo, hi,
                                     value)
            tables = [out[offsets[e]:offsets[e + 1]].copy() for e in range(len(features))]
        return [int(j) for j in features], grids, tables

    def _margin(self, estimator, X):
        """The stumps' summed output: the prediction, or the log-odds of a classifier."""
        return estimator.predict(X, output_margin=True) if self._classifier else estimator.predict(X)

    def _refit_glm(self, split, local, y, weights, steps, intercept):
        """Every cell value refitted by a penalised linear model on cell indicators.

        The penalty falls on how far each cell moves from the summed stump value
        (``intercept`` plus the steps is the stumps' own fit): with a few hundred
        noisy rows the indicators alone would chase the noise, with many rows the
        data pull the cells where least squares (or the logistic likelihood)
        wants them. Its strength is chosen on the training rows by efficient
        leave-one-out cross-validation, so the refit draws no random folds.
        """
        if not steps:
            mean = float(np.average(y, weights=weights))
            if self._classifier:
                mean = float(np.log(np.clip(mean, 1e-7, 1 - 1e-7) / (1 - np.clip(mean, 1e-7, 1 - 1e-7))))
            return mean, steps
        # ``split`` holds the split features' columns; ``local`` maps a feature to its column there.
        design = _cell_design(split, [(local[j], *rest) for j, *rest in steps])
        summed = np.concatenate([step for _, _, step, _ in steps])
        stumps = design @ summed
        if self._classifier:
            model = _penalised_logistic(design, y, weights, stumps, intercept)
        else:
            model = RidgeCV(alphas=_PENALTY_SHARES * weights.sum()).fit(design, y - stumps, sample_weight=weights)
        values = summed + model.coef_
        refitted, start = [], 0
        for j, edges, _, group_counts in steps:
            width = len(edges) - 1
            step = values[start:start + width]
            start += width
            refitted.append((j, edges, step, group_counts))
        return float(model.intercept_), refitted

    def _raw_output(self, X):
        """The intercept plus the step of every feature at every row of X."""
        X = checked_prediction_input(self, X)
        items = list(self.effects_["1D"].values())
        return self.intercept_ + evaluate_effects(X, [item["fidx"] for item in items],
                                                  [[item["splits"]] for item in items],
                                                  [item["values"] for item in items], single_precision=False)

    def partial_dependence(self, fidx, X):
        """The step of one feature at every row of X."""
        for item in self.effects_["1D"].values():
            if len(fidx) == 1 and set(item["fidx"]) == set(fidx):
                return evaluate_effects(X, [item["fidx"]], [[item["splits"]]], [item["values"]],
                                        single_precision=False)
        raise ValueError("Effect not found.")

    def parse_model(self):
        """The interpreter object of the fitted model."""
        check_is_fitted(self)
        return XGB1Interpreter(self)


class XGB1Regressor(RegressorMixin, _XGB1Base):
    """Depth-1 XGBoostRegressor with one step function per feature (parameters: see ``_XGB1Base``)."""

    @follows_thread_policy
    def predict(self, X):
        """The intercept plus the step of every feature at every row of X."""
        return self._raw_output(X)


class XGB1Classifier(ClassifierMixin, _XGB1Base):
    """Depth-1 XGBoostClassifier: one step function per feature on the log-odds of the second class.

    Parameters as :class:`XGB1Regressor`; "glm" refits the cells by penalised logistic regression.
    """

    _classifier = True
    _booster_class = LibraryClass("xgboost", "XGBClassifier")

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    @follows_thread_policy
    def decision_function(self, X):
        """Log-odds of the second class: the intercept plus every step."""
        return self._raw_output(X)

    def predict_proba(self, X):
        positive = 1.0 / (1.0 + np.exp(-self._raw_output(X)))
        return np.column_stack([1.0 - positive, positive])

    def predict(self, X):
        code = (self._raw_output(X) > 0).astype(int)
        return self.label_binarizer_.inverse_transform(code)


class XGB1Interpreter(FANOVAInterpreter):
    """Interpreter of a fitted :class:`XGB1Regressor` (or :class:`XGB1Classifier`).

    After ``global_interpret`` it holds, besides what every effect interpreter
    derives from the data, ``effects_["1D"][name] = {"values", "splits"}`` for
    every feature the model splits on, and ``intercept_``.

    Weight of evidence reads the step cells of a feature as its bins. With a
    0/1 target (the side's ``y``) a bin's WoE is ln(share of events / share of
    non-events), each count smoothed by half a row of the side's mean weight
    (0.5 when unweighted), and the information value sums
    (share of events - share of non-events) x WoE over the bins. Any other
    target has no events: the table then gives each bin's weight share, mean
    target and step effect, and the information value is the weighted
    variance of the step function on the side's rows.
    """

    def global_interpret(self, X, y=None, sample_weight=None):
        super().global_interpret(X, y=y, sample_weight=sample_weight)
        self.effects_ = {"1D": {name: {"values": item["values"].copy(), "splits": item["splits"].copy()}
                                for name, item in self.estimator.effects_["1D"].items()}}
        self.intercept_ = float(self.estimator.intercept_)
        return self

    def _target(self):
        """The side's target as numbers; a binary classifier's classes as 0 and 1 (the second class).

        Events are the model's second class whatever the classes are called
        ("no"/"yes", 3/7): read as they are, text would not count and other
        numbers would pass for a target that is not binary.
        """
        y = self.y_
        classes = getattr(self.estimator, "classes_", None)
        if y is not None and self.estimator._classifier and classes is not None and len(classes) == 2 \
                and np.isin(y, classes).all():
            return (y == classes[1]).astype(float)
        return y

    def _binary_target(self):
        y = self._target()
        return y is not None and y.size > 0 and np.isin(y, (0.0, 1.0)).all() and np.unique(y).size == 2

    def _bin_tables(self):
        """Per model feature: its step edges (one open bin when unused), step values and bin sums on this side."""
        self._require_interpreted()
        if self.y_ is None:
            raise KelvraError("Weight of evidence needs the target of the rows.")
        edges, steps = [], []
        for name in self.feature_names_:
            item = self.effects_["1D"].get(name)
            if item is None:
                edges.append(np.array([-np.inf, np.inf]))
                steps.append(np.zeros(1))
            else:
                edges.append(np.asarray(item["splits"], dtype=float))
                steps.append(np.asarray(item["values"], dtype=float))
        sums = bin_sums(self.X_, edges, self._target().astype(float), self.sample_weight_)
        return edges, steps, sums

    def _woe(self, weight, weighted_y):
        # Half a row of the side's mean weight (rows of weight 0 left out): a
        # fixed 0.5 added to weighted counts would weigh more or less beside
        # them as the weights' units change, and with it every WoE and IV.
        counted = self.sample_weight_[self.sample_weight_ > 0]
        smoothing = 0.5 * (float(counted.mean()) if counted.size else 1.0)
        events = weighted_y + smoothing
        non_events = (weight - weighted_y) + smoothing
        event_share, non_share = events / events.sum(), non_events / non_events.sum()
        woe = np.log(event_share / non_share)
        return woe, (event_share - non_share) * woe

    def _information_values(self, edges, steps, sums):
        binary = self._binary_target()
        values = []
        for step, (_, weight, weighted_y) in zip(steps, sums):
            weight, weighted_y = weight[:-1], weighted_y[:-1]
            if binary:
                values.append(float(self._woe(weight, weighted_y)[1].sum()))
                continue
            # A step function of one value on the weighted rows (their cells hold one step) varies
            # nothing: the weighted mean of that value can differ from it in the last bit, which
            # would read as a variance of 1e-33.
            held = step[weight > 0]
            if not held.size or (held == held[0]).all():
                values.append(0.0)
            else:
                mean = np.average(step, weights=weight)
                values.append(float(np.average((step - mean) ** 2, weights=weight)))
        return np.array(values)

    def get_woe(self, feature):
        """"table": one row per step cell of the feature on this side's rows."""
        j = self._feature_index(feature)
        edges, steps, sums = self._bin_tables()
        count, weight, weighted_y = (a[:-1] for a in sums[j])
        edge = edges[j]
        share = weight / weight.sum()
        with np.errstate(invalid="ignore", divide="ignore"):
            mean_y = np.where(weight > 0, weighted_y / np.where(weight > 0, weight, 1), np.nan)
        table = pd.DataFrame({"Bin": np.arange(len(count)), "Lower": edge[:-1], "Upper": edge[1:],
                              "Count": count, "Weight Share": share})
        binary = self._binary_target()
        if binary:
            woe, iv = self._woe(weight, weighted_y)
            table["Event Rate"] = mean_y
            table["WoE"] = woe
            table["IV"] = iv
        else:
            table["Mean Target"] = mean_y
        table["Effect"] = steps[j]
        return TestDataResult(key="woe", value={"feature_name": feature, "binary": binary, "table": table})

    def plot_woe(self, result, scaler=None, figsize=None):
        value = result.value
        table = value["table"]
        edges = np.concatenate([table["Lower"].to_numpy(), table["Upper"].to_numpy()[-1:]])
        # The bounds are written to part the side's rows as the bins counted them.
        rows = self.X_[:, self._feature_index(value["feature_name"])]
        if value["binary"]:
            return draw.bin_bars(value["feature_name"], edges, table["WoE"], "WoE",
                                 f"Weight of evidence of {value['feature_name']}", scaler, figsize, rows=rows)
        return draw.bin_bars(value["feature_name"], edges, table["Mean Target"] - np.average(
            self._target(), weights=self.sample_weight_), "Mean target - overall mean",
            f"Mean target per bin of {value['feature_name']}", scaler, figsize, rows=rows)

    def get_iv(self):
        """Every model feature, in model order, with its information value on this side's rows.

        A binary target gives information values; any other target the
        weighted variance of each feature's step function ("measure" names which).
        """
        edges, steps, sums = self._bin_tables()
        measure = "information_value" if self._binary_target() else "effect_variance"
        # A binary classifier's side whose rows hold one class is no target that is not
        # binary: "single_class" keeps that class so the answer can say why.
        classes = getattr(self.estimator, "classes_", None)
        held = np.unique(self.y_) if self.y_ is not None else ()
        single = (held[0] if measure == "effect_variance" and self.estimator._classifier and classes is not None
                  and len(classes) == 2 and len(held) == 1 and np.isin(held, classes).all() else None)
        return TestDataResult(key="iv", value={"feature_names": list(self.feature_names_),
                                               "information_value": self._information_values(edges, steps, sums),
                                               "measure": measure, "single_class": single})

    def plot_iv(self, result, figsize=None):
        names, values = result.value["feature_names"], np.asarray(result.value["information_value"], dtype=float)
        # The leading features only: the table keeps every one.
        order, left_out = leading_bars(np.argsort(values, kind="stable"))
        title = ("Information Value" if result.value.get("measure", "information_value") == "information_value"
                 else "Effect Variance (weighted variance of the step function)")
        return PlotHBar.plot(X=[str(names[i]) for i in order], height=values[order],
                             value=[f"{values[i]:.4g}" for i in order],
                             title=title if left_out is None else f"{title} ({left_out})",
                             figsize=draw.figure_size(figsize))


def __getattr__(name):
    # xgboost loads with the first fit of this family (or the first read of these names).
    if name in ("XGBClassifier", "XGBRegressor"):
        import xgboost

        return getattr(xgboost, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
