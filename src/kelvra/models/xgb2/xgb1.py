"""Depth-1 boosted trees read back as one step function per feature.

``XGB1Regressor`` fits xgboost stumps (every tree splits once), sums the stumps
of each feature into a step function on the grid of its thresholds, merges
cells that hold fewer than ``min_bin_size`` of the training rows into a
neighbour, and then either keeps the summed leaf values ("xgb") or refits one
value per cell with a linear model on cell indicators ("glm"). Its prediction
is exactly the intercept plus the steps, so the segments cut at the steps'
edges carry the model's own effect values. The segmented diagnostics fit it to
the absolute residuals of another model to find where that model errs.

Cells follow the float64 convention of the segments: a value equal to an edge
belongs to the cell to its right, and the outer edges are -inf and +inf.
"""

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression
from sklearn.utils.validation import check_is_fitted
from xgboost import XGBRegressor

from kelvra._core import xgbtree as _engine
from kelvra.models._protocol import checked_prediction_input, names_and_types_or_defaults, validate_training_input
from kelvra.models.interpreter import FANOVAInterpreter
from kelvra.models.utils import count_cells, evaluate_effects
from kelvra.models.xgb2.interpret import booster_rules
# The stumps take their training data and weights exactly as the depth-2 estimators do.
from kelvra.models.xgb2.xgboost import _WEIGHT_RULES, monotone_text
from kelvra.threads import follows_thread_policy, threads_for


def _as_edges(thresholds):
    """Thresholds as the shortest decimals of their float32 values.

    xgboost compares float32 feature values with float32 thresholds, and its
    dump may print a threshold with extra digits (0.15000001 for the float32 of
    0.15). Read back as float64, such a threshold would send the rows equal to
    0.15 to the left in float64 comparisons while xgboost sends them right. The
    shortest decimal of the float32 value (0.15) routes them as xgboost does and
    is the edge a reader expects.
    """
    return np.array([float(str(np.float32(t))) for t in thresholds], dtype=float)


def _cells(grid, column):
    return np.clip(np.searchsorted(grid, column, "right") - 1, 0, len(grid) - 2)


class XGB1Regressor(RegressorMixin, BaseEstimator):
    """Depth-1 XGBoostRegressor with one step function per feature.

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
        "glm" refits the value of every cell by linear regression on cell
        indicators; "xgb" keeps the summed leaf values of the trees.
    min_bin_size : float, default=0.01
        Smallest share of the training rows a cell may hold; smaller cells are
        merged into a neighbour.
    max_bin : int, default=256
        Maximum number of bins per feature for the histogram method.
    mono_increasing_list, mono_decreasing_list : tuple of str, default=()
        Names of the features whose effect is constrained to increase or decrease.
    feature_names : list or None, default=None
        The list of feature names (X0, X1, ... when None).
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
    def fit(self, X, y, sample_weight=None):
        """Fit the stumps and build the step functions; returns the estimator."""
        if self.refit_method not in ("glm", "xgb"):
            raise ValueError("refit_method should be either glm or xgb.")
        X, y, weights = validate_training_input(self, X, y, sample_weight, classifier=False, rules=_WEIGHT_RULES)
        names, types = names_and_types_or_defaults(self.feature_names, self.feature_types, self.n_features_in_)
        self.xgb_params_ = {
            "max_depth": 1,
            "n_estimators": self.n_estimators,
            "eta": self.eta,
            "gamma": self.gamma,
            "max_bin": self.max_bin,
            "reg_lambda": self.reg_lambda,
            "reg_alpha": self.reg_alpha,
            "monotone_constraints": monotone_text(names, self.mono_increasing_list, self.mono_decreasing_list),
            "random_state": self.random_state,
        }
        estimator = XGBRegressor(**self.xgb_params_, n_jobs=threads_for(X.shape[0]))
        estimator.fit(X, y, sample_weight=weights)

        features, grids, values = self._summed_steps(estimator)
        counts = count_cells(X, [(j,) for j in features], [[g] for g in grids])
        steps = []  # (column, edges, cell counts)
        for j, grid, cell_values, cell_counts in zip(features, grids, values, counts):
            labels = _engine.merge_small_bins(cell_counts.astype(float), self.min_bin_size * X.shape[0])
            if labels[-1] == 0:
                continue  # one cell left: the feature has no effect
            starts = np.flatnonzero(np.diff(labels)) + 1
            edges = np.concatenate([[grid[0]], grid[starts], [grid[-1]]])
            group_counts = np.bincount(labels, weights=cell_counts).astype(float)
            summed = np.bincount(labels, weights=cell_counts * cell_values)
            plain = np.bincount(labels, weights=cell_values) / np.bincount(labels)
            step = np.where(group_counts > 0, summed / np.where(group_counts > 0, group_counts, 1), plain)
            steps.append((j, edges, step, group_counts))

        if self.refit_method == "glm":
            intercept, steps = self._refit_glm(X, y, weights, steps)
        else:
            raw = evaluate_effects(X, [(j,) for j, *_ in steps], [[e] for _, e, *_ in steps],
                                   [s for _, _, s, _ in steps], single_precision=False)
            intercept = float(np.average(estimator.predict(X) - raw, weights=weights))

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

    @staticmethod
    def _refit_glm(X, y, weights, steps):
        """Least-squares value of every cell (the first cell of each feature is the reference)."""
        if not steps:
            return float(np.average(y, weights=weights)), steps
        blocks = []
        for j, edges, _, _ in steps:
            cells = _cells(edges, X[:, j])
            n_cells = len(edges) - 1
            rows = np.flatnonzero(cells > 0)
            blocks.append(sp.csr_matrix((np.ones(len(rows)), (rows, cells[rows] - 1)),
                                        shape=(X.shape[0], n_cells - 1)))
        design = sp.hstack(blocks).tocsr()
        model = LinearRegression().fit(design, y, sample_weight=weights)
        refitted, start = [], 0
        for j, edges, _, group_counts in steps:
            width = len(edges) - 2
            step = np.concatenate([[0.0], model.coef_[start:start + width]])
            start += width
            refitted.append((j, edges, step, group_counts))
        return float(model.intercept_), refitted

    @follows_thread_policy
    def predict(self, X):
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


class XGB1Interpreter(FANOVAInterpreter):
    """Interpreter of a fitted :class:`XGB1Regressor`.

    After ``global_interpret`` it holds, besides what every effect interpreter
    derives from the data, ``effects_["1D"][name] = {"values", "splits"}`` for
    every feature the model splits on, and ``intercept_``.
    """

    def global_interpret(self, X, y=None, sample_weight=None):
        super().global_interpret(X, y=y, sample_weight=sample_weight)
        self.effects_ = {"1D": {name: {"values": item["values"].copy(), "splits": item["splits"].copy()}
                                for name, item in self.estimator.effects_["1D"].items()}}
        self.intercept_ = float(self.estimator.intercept_)
        return self
