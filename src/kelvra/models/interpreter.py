"""Interpreter objects of the interpretable models.

A fitted GLM, GAM or XGB2 estimator returns one of these from ``parse_model()``,
built around itself. The interpretation service keeps one per data side and
calls ``global_interpret(X=..., y=..., sample_weight=...)`` once on that side's
rows; everything computed from the data stays on the interpreter, never on
the estimator, which both sides share.

What ``global_interpret`` leaves (n rows, m effects, p features):

- ``intercept_``: the model's constant term on the raw-output scale;
- ``effect_names_``, ``effect_fidx_``: the effects in the estimator's order;
- ``effect_contributions_`` (n x m): each effect's contribution to the raw
  output (linear predictor, log-odds for classifiers) on every row, so that
  ``intercept_ + effect_contributions_.sum(axis=1)`` is the raw output;
- ``feature_names_``, ``feature_contributions_`` (n x p): the same split by
  feature, a pairwise effect shared equally between its two features;
- ``effect_importance_``, ``feature_importance_``: the weighted variance of
  each column of those contributions, scaled to sum to 1 (all 0 for a
  constant model);
- ``active_feature_names_``, ``active_main_effect_names_``,
  ``active_interaction_names_``: the features and effects with a positive
  importance, most important first (the first two fall back to every name, so
  that a constant model still offers its features);
- ``effects_vis_``: for each pairwise effect, its two feature names;
- ``effect_grids_`` (FANOVA only): per effect, the grid of each of its features
  on this side's data and the effect on that grid.

This module imports nothing from the ``kelvra.models`` package initialiser:
the estimator modules import it, and the initialiser imports them.
"""

import numpy as np

from .._core import glm as _design

# Grid of a numerical main effect: its distinct values on the data when there
# are at most this many, else as many evenly spaced points between its extremes.
GRID_SIZE = 100


def _row_weights(sample_weight, n_rows):
    if sample_weight is None:
        return np.ones(n_rows)
    weights = np.asarray(sample_weight, dtype=float).ravel()
    if weights.shape[0] != n_rows or not np.isfinite(weights).all() or (weights < 0).any() \
            or weights.sum() <= 0:
        raise ValueError("sample_weight should hold one finite, non-negative weight per row, not all zero.")
    return weights


def _constant_columns(values, weights):
    """Columns holding one value on every row of positive weight."""
    kept = values[weights > 0]
    return (kept == kept[:1]).all(axis=0)


def _weighted_variance(values, weights, constant):
    """Weighted variance of each column of values; 0 for the columns marked constant.

    The weighted mean of equal values may differ from them in the last bit, which
    would give a constant column a tiny variance and, once shares are taken, a
    large importance.
    """
    mean = np.average(values, axis=0, weights=weights)
    variance = np.average((values - mean) ** 2, axis=0, weights=weights)
    variance[constant] = 0.0
    return variance


def _shares(importance):
    total = importance.sum()
    return importance / total if total > 0 else np.zeros_like(importance)


def _ranked(names, importance, fallback):
    """Names with a positive importance, most important first; all names when none is."""
    order = np.argsort(-importance, kind="stable")
    active = [names[i] for i in order if importance[i] > 0]
    return active if active or not fallback else list(names)


class _EffectInterpreter:
    """What both interpreters derive from per-effect contributions."""

    def __init__(self, estimator):
        self.estimator = estimator

    def global_interpret(self, X, y=None, sample_weight=None):
        X = np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[0] == 0:
            raise ValueError("X should be a 2-D array with at least one row.")
        weights = _row_weights(sample_weight, X.shape[0])
        names, fidx = self._effects()
        contributions = self._contributions(X, fidx)

        self.X_ = X
        self.y_ = y
        self.sample_weight_ = weights
        self.intercept_ = float(np.ravel(self.estimator.intercept_)[0])
        self.effect_names_ = names
        self.effect_fidx_ = fidx
        self.effect_contributions_ = contributions
        effect_constant = _constant_columns(contributions, weights)
        self.effect_importance_ = _shares(_weighted_variance(contributions, weights, effect_constant))

        self.feature_names_ = list(self.estimator.feature_names_)
        share = np.zeros((len(fidx), len(self.feature_names_)))
        for e, columns in enumerate(fidx):
            for j in columns:
                share[e, j] += 1.0 / len(columns)
        self.feature_contributions_ = contributions @ share
        # A feature is constant when every effect it takes part in is; testing the
        # product itself would see the last-bit noise of the matrix product.
        feature_constant = ~((share > 0) & ~effect_constant[:, None]).any(axis=0)
        self.feature_importance_ = _shares(_weighted_variance(self.feature_contributions_, weights,
                                                              feature_constant))

        orders = [len(columns) for columns in fidx]
        main = [e for e, order in enumerate(orders) if order == 1]
        pairs = [e for e, order in enumerate(orders) if order == 2]
        self.active_feature_names_ = _ranked(self.feature_names_, self.feature_importance_, fallback=True)
        self.active_main_effect_names_ = _ranked([names[e] for e in main], self.effect_importance_[main],
                                                 fallback=True)
        self.active_interaction_names_ = _ranked([names[e] for e in pairs], self.effect_importance_[pairs],
                                                 fallback=False)
        self.effects_vis_ = {names[e]: {"type": "pairwise",
                                        "feature_name1": self.feature_names_[fidx[e][0]],
                                        "feature_name2": self.feature_names_[fidx[e][1]]} for e in pairs}
        self._after_interpret(X)
        return self

    def _after_interpret(self, X):
        pass


class GLMInterpreter(_EffectInterpreter):
    """Interpreter of a fitted GLM engine: one main effect per feature."""

    def _effects(self):
        records = self.estimator.effects_["1D"]
        return list(records), [tuple(record["fidx"]) for record in records.values()]

    def _contributions(self, X, fidx):
        # One processed matrix for all features, then each block's share.
        estimator = self.estimator
        processed = estimator._get_processed_data(X)
        starts = [record["fidx_dummy"][0] for record in estimator.effects_["1D"].values()]
        starts = np.array(starts + [processed.shape[1]], dtype=np.int64)
        return _design.block_contributions(processed, np.asarray(estimator.coef_, dtype=float), starts)


class FANOVAInterpreter(_EffectInterpreter):
    """Interpreter of a functional-ANOVA model (GAM, XGB2): main and pairwise effects."""

    def _effects(self):
        names, fidx = [], []
        for order in sorted(self.estimator.effects_, key=lambda key: int(key[:-1])):
            for name, item in self.estimator.effects_[order].items():
                names.append(name)
                fidx.append(tuple(int(j) for j in item["fidx"]))
        return names, fidx

    def _contributions(self, X, fidx):
        columns = [np.ravel(self.estimator.partial_dependence(columns, X)) for columns in fidx]
        return np.column_stack(columns) if columns else np.zeros((X.shape[0], 0))

    def _after_interpret(self, X):
        items = {}
        for order in self.estimator.effects_.values():
            items.update(order)
        self.effect_grids_ = {}
        for name, columns in zip(self.effect_names_, self.effect_fidx_):
            item = items[name]
            grids = [self._grid(X[:, j], item, axis) for axis, j in enumerate(columns)]
            self.effect_grids_[name] = {"grid_values": grids, "outputs": self._effect_on_grid(X, columns, grids)}

    def _grid(self, column, item, axis):
        """Points at which one feature of an effect is shown, within this side's data."""
        low, high = column.min(), column.max()
        splits = item.get("split_unique_list")
        if splits is not None:
            # Tree effects change value only at their split points.
            edges = np.asarray(splits[axis], dtype=float)
            inner = edges[np.isfinite(edges) & (edges > low) & (edges < high)]
            return np.unique(np.concatenate([[low], inner, [high]]))
        distinct = np.unique(column)
        if item.get("type") == "categorical" or distinct.shape[0] <= GRID_SIZE:
            return distinct
        return np.linspace(low, high, GRID_SIZE)

    def _effect_on_grid(self, X, columns, grids):
        """The effect at every grid point (every combination for a pair: rows follow the first grid)."""
        shape = tuple(len(grid) for grid in grids)
        points = np.repeat(X[:1], int(np.prod(shape)), axis=0)
        mesh = np.meshgrid(*grids, indexing="ij")
        for j, values in zip(columns, mesh):
            points[:, j] = values.ravel()
        return np.reshape(self.estimator.partial_dependence(columns, points), shape)
