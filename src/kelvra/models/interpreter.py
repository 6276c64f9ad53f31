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
- ``feature_constant_``: the features whose every effect holds one value on
  the side's rows of positive weight (their importance is 0, and so are their centred scores there);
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
import pandas as pd
from sklearn.base import is_classifier

from .._core import glm as _design
from ..exceptions import KelvraError
from ..utils.results import TestDataResult
from ..utils.validation import shown_value
from ..utils.weight_units import unit_free_weights
from . import _interpret_plots as draw

# Grid of a numerical main effect: its distinct values on the data when there
# are at most this many, else as many evenly spaced points between its extremes.
GRID_SIZE = 100


def _row_weights(sample_weight, n_rows):
    if sample_weight is None:
        return np.ones(n_rows)
    weights = np.asarray(sample_weight, dtype=float).ravel()
    if weights.shape[0] != n_rows or not np.isfinite(weights).all() or (weights < 0).any() \
            or not weights.any():
        raise ValueError("sample_weight should hold one finite, non-negative weight per row, not all zero.")
    return unit_free_weights(weights)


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


def _weighted_means(values, weights):
    """Weighted mean of each column of values; a column of one value on the rows of positive weight has
    that value as its mean.

    The weighted mean of equal values may differ from them in the last bit: a
    score centred on it would read 1e-16 where the row is the typical row.
    """
    means = np.average(values, axis=0, weights=weights)
    constant = _constant_columns(values, weights)
    means[constant] = values[weights > 0][0, constant]
    return means


def _shares(importance):
    total = importance.sum()
    return importance / total if total > 0 else np.zeros_like(importance)


def _ranked(names, importance, fallback):
    """Names with a positive importance, most important first; all names when none is."""
    order = np.argsort(-importance, kind="stable")
    active = [names[i] for i in order if importance[i] > 0]
    return active if active or not fallback else list(names)


def _one_row(X, n_features):
    """One sample as a 1 x p float matrix; anything else is refused."""
    X = np.asarray(X, dtype=float)
    if X.ndim == 1:
        X = X.reshape(1, -1)
    if X.ndim != 2 or X.shape[0] != 1 or X.shape[1] != n_features:
        raise KelvraError(f"X should hold one row of the model's {n_features} features.")
    return X


def _first(y):
    """The sample's target value, or None when no target is given."""
    if y is None:
        return None
    flat = np.ravel(np.asarray(y))
    if not flat.size:
        return None
    return flat[0].item() if isinstance(flat[0], np.generic) else flat[0]


def prediction_scale(estimator):
    """The scale of an interpreter's raw output: "log-odds" for a classifier, None for a regressor's own units."""
    return "log-odds" if is_classifier(estimator) else None


class _EffectInterpreter:
    """What both interpreters derive from per-effect contributions, and the views built on it."""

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
        # The target may come as an n x 1 column (the segmented diagnostics pass residuals so).
        self.y_ = None if y is None else np.ravel(np.asarray(y))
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
        self.feature_share_ = share
        self.feature_contributions_ = contributions @ share
        # A feature is constant when every effect it takes part in is; testing the
        # product itself would see the last-bit noise of the matrix product.
        feature_constant = ~((share > 0) & ~effect_constant[:, None]).any(axis=0)
        self.feature_constant_ = feature_constant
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

    # ------------------------------------------------------------ helpers
    def _require_interpreted(self):
        if not hasattr(self, "effect_contributions_"):
            raise KelvraError("The interpreter has no data yet: run global_interpret first.")

    def _feature_index(self, name):
        if isinstance(name, str) and name in self.feature_names_:
            return self.feature_names_.index(name)
        raise KelvraError(f"{shown_value(name)} is not a feature of the model.")

    def _row_scores(self, X):
        """Per-effect and per-feature contributions of one row (pairs shared half and half)."""
        effects = np.asarray(self._contributions(X, self.effect_fidx_), dtype=float)[0]
        return effects, effects @ self.feature_share_

    # ------------------------------------------------------------ global importance
    def get_fi(self):
        """Every model feature, in model order, with its share of the weighted output variance."""
        self._require_interpreted()
        return TestDataResult(key="fi", value={"feature_names": list(self.feature_names_),
                                               "importance": self.feature_importance_.copy()})

    def plot_fi(self, result, figsize=None):
        return draw.importance_bars(result.value["feature_names"], result.value["importance"],
                                    "Feature Importance", figsize)

    # ------------------------------------------------------------ local importance
    def get_local_fi(self, X, y=None, centered=False):
        """One sample's feature scores: intercept + sum of scores is the model's raw output.

        With ``centered`` each feature's weighted mean on this side's rows moves
        from its score into the intercept, so a score reads as a departure
        from the typical row.
        """
        self._require_interpreted()
        X = _one_row(X, len(self.feature_names_))
        effects, scores = self._row_scores(X)
        intercept = self.intercept_
        if centered:
            means = _weighted_means(self.feature_contributions_, self.sample_weight_)
            scores = scores - means
            intercept = intercept + float(means.sum())
            # A feature whose every effect holds one value on the weighted rows is centred effect by effect:
            # the matrix product that shares pairs out between their features differs in its last bits from
            # row to row, and a typical row would read a score of 1e-16.
            held = getattr(self, "feature_constant_", None)
            if held is not None and held.any():
                effect_means = _weighted_means(self.effect_contributions_, self.sample_weight_)
                scores[held] = ((effects - effect_means) @ self.feature_share_)[held]
        value = {"feature_names": list(self.feature_names_), "feature_values": X[0].copy(),
                 "feature_scores": scores, "intercept": intercept,
                 "predicted": intercept + float(scores.sum()), "prediction_scale": prediction_scale(self.estimator),
                 "actual": _first(y)}
        return TestDataResult(key="local_fi", value=value)

    def plot_local_fi(self, result, scaler=None, figsize=None):
        value = result.value
        labels = [draw.original_labels(name, [x], scaler)[0]
                  for name, x in zip(value["feature_names"], value["feature_values"])]
        return draw.local_bars(value["feature_names"], value["feature_scores"], labels, value, figsize)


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

    def get_coef(self):
        """"table": the intercept, then one row per processed column, with its group and coefficient.

        The group is "Numeric" for a numerical feature and the feature's name
        for the indicator columns of a categorical one. "levels" holds, per
        row of the table, (feature, category code) for an indicator column and
        None otherwise, so that a caller can name the levels by their labels.
        The reference level's column is all zeros: its coefficient, whatever
        the solver left in it, moves nothing and reads 0.
        """
        rows = [("Intercept", "Intercept", float(np.ravel(self.estimator.intercept_)[0]))]
        levels = [None]
        for feature, record in self.estimator.effects_["1D"].items():
            categories = record.get("categories") if record["type"] == "categorical" else None
            for k, (name, group, coef) in enumerate(zip(record["feature_name_dummy"], record["type_dummy"],
                                                         record["coefs"])):
                if categories is None:
                    rows.append((name, group, float(coef)))
                    levels.append(None)
                else:
                    rows.append((name, group, 0.0 if k == 0 else float(coef)))
                    levels.append((feature, float(categories[k])))
        table = pd.DataFrame(rows, columns=["Feature Name", "Group", "Coefficient"])
        return TestDataResult(key="coef", value={"table": table, "levels": levels})

    def plot_coef(self, result, show_feature="Numeric", figsize=None):
        """The coefficients of one group: "Numeric" or one categorical feature's indicators."""
        show_feature = "Numeric" if show_feature is None else show_feature
        table = result.value["table"]
        levels = result.value.get("levels")
        if levels is None:
            groups = table["Group"].tolist()
            numeric = [group == "Numeric" for group in groups]
            owners = [None if group in ("Intercept", "Numeric") else group for group in groups]
        else:
            # Read from what each row is, not from its group's text: a category may be named "Numeric" or
            # "Intercept", and a number "Intercept".
            numeric = [row > 0 and level is None for row, level in enumerate(levels)]
            owners = [None if level is None else level[0] for level in levels]
        if show_feature == "Numeric":
            chosen = np.asarray(numeric, dtype=bool)
            if not chosen.any():
                raise KelvraError("The model has no numeric feature.")
        else:
            chosen = np.array([owner is not None and owner == show_feature for owner in owners], dtype=bool)
            if not chosen.any():
                raise KelvraError(f"{shown_value(show_feature)} is not a categorical feature of the model.")
        rows = table[chosen]
        title = "Coefficients of the numeric features" if show_feature == "Numeric" \
            else f"Coefficients of {show_feature}"
        if show_feature == "Numeric" and result.value.get("original_scale"):
            title += ", per unit of the data"
        return draw.coefficients(rows, title, figsize)


class FANOVAInterpreter(_EffectInterpreter):
    """Interpreter of a functional-ANOVA model (GAM, XGB1, XGB2, EBM): main and pairwise effects."""

    def _effect_items(self):
        """(name, item) of every effect, main effects first: a name is unique within its order only."""
        return [(name, item) for order in sorted(self.estimator.effects_, key=lambda key: int(key[:-1]))
                for name, item in self.estimator.effects_[order].items()]

    def _effects(self):
        items = self._effect_items()
        return [name for name, _ in items], [tuple(int(j) for j in item["fidx"]) for _, item in items]

    def _contributions(self, X, fidx):
        columns = [np.ravel(self.estimator.partial_dependence(columns, X)) for columns in fidx]
        return np.column_stack(columns) if columns else np.zeros((X.shape[0], 0))

    def _feature_type(self, j):
        types = getattr(self.estimator, "feature_types_", None)
        return types[j] if types is not None else "numerical"

    def _after_interpret(self, X):
        # Held per effect, in the effects' order: a feature may be named like a pair ("a x b" beside "a"
        # and "b"), and found by its name the main effect would take the pair's table.
        self._grids_by_effect = []
        for (_, item), columns in zip(self._effect_items(), self.effect_fidx_):
            grids = [self._grid(X[:, j], item, axis, self._feature_type(j)) for axis, j in enumerate(columns)]
            # A tree effect is constant between its split points; a row at a split point goes to the split's
            # upper side (a tree sends x < split left), so the value at a grid point holds up to the next one.
            self._grids_by_effect.append({"grid_values": grids, "outputs": self._effect_on_grid(X, columns, grids),
                                          "steps": item.get("split_unique_list") is not None})
        self.effect_grids_ = dict(zip(self.effect_names_, self._grids_by_effect))

    def _grid(self, column, item, axis, feature_type="numerical"):
        """Points at which one feature of an effect is shown, within this side's data.

        Category codes are shown at the codes observed; numerical features at
        the split points inside the data's range (tree effects change value
        only there) or at up to ``GRID_SIZE`` points.
        """
        low, high = column.min(), column.max()
        distinct = np.unique(column)
        if feature_type == "categorical" or item.get("type") == "categorical":
            return distinct
        splits = item.get("split_unique_list")
        if splits is not None:
            edges = self._row_edges(np.asarray(splits[axis], dtype=float))
            inner = edges[np.isfinite(edges) & (edges > low) & (edges < high)]
            return np.unique(np.concatenate([[low], inner, [high]]))
        if distinct.shape[0] <= GRID_SIZE:
            return distinct
        return np.linspace(low, high, GRID_SIZE)

    def _row_edges(self, edges):
        """A tree effect's split points as the values from which the data's rows take the upper step."""
        return edges

    def _effect_on_grid(self, X, columns, grids):
        """The effect at every grid point (every combination for a pair: rows follow the first grid)."""
        shape = tuple(len(grid) for grid in grids)
        points = np.repeat(X[:1], int(np.prod(shape)), axis=0)
        mesh = np.meshgrid(*grids, indexing="ij")
        for j, values in zip(columns, mesh):
            points[:, j] = values.ravel()
        return np.reshape(self.estimator.partial_dependence(columns, points), shape)

    def _density(self, j):
        """Weighted share of this side's rows: per category code, or in 20 equal bins of a numerical feature."""
        column, weights = self.X_[:, j], self.sample_weight_
        if self._feature_type(j) == "categorical":
            codes, inverse = np.unique(column, return_inverse=True)
            share = np.bincount(inverse, weights=weights, minlength=len(codes))
            return {"names": codes, "scores": share / share.sum()}
        share, edges = np.histogram(column, bins=20, weights=weights)
        return {"names": edges, "scores": share / share.sum()}

    # ------------------------------------------------------------ effects
    def get_ei(self):
        """Every effect, in the model's order, with its share of the weighted output variance."""
        self._require_interpreted()
        return TestDataResult(key="ei", value={"effect_names": list(self.effect_names_),
                                               "importance": self.effect_importance_.copy()})

    def plot_ei(self, result, figsize=None):
        return draw.importance_bars(result.value["effect_names"], result.value["importance"],
                                    "Effect Importance", figsize, noun="effects")

    def get_effect(self, feature_name_0, feature_name_1=None):
        """A main effect (one name) or a pairwise effect (two names) on this side's grids.

        "grid_values" holds one grid per feature; "outputs" the effect at every
        grid point, for a pair outputs[j, i] at (grid_values[0][j],
        grid_values[1][i]) in the order the names are given. A feature the
        model never uses has a zero main effect.
        """
        self._require_interpreted()
        if feature_name_1 is None:
            return self._main_effect(feature_name_0)
        return self._pair_effect(feature_name_0, feature_name_1)

    def _main_effect(self, name):
        j = self._feature_index(name)
        effect = next((e for e, columns in enumerate(self.effect_fidx_) if columns == (j,)), None)
        if effect is None:
            grid = self._grid(self.X_[:, j], {}, 0, self._feature_type(j))
            outputs, importance, steps = np.zeros(len(grid)), 0.0, False
        else:
            stored = self._grids_by_effect[effect]
            grid, outputs = stored["grid_values"][0], stored["outputs"]
            importance = float(self.effect_importance_[effect])
            steps = bool(stored.get("steps", False))
        # "steps": the effect is a step function, each grid value held up to the next grid point.
        value = {"feature_name": name, "feature_type": self._feature_type(j), "grid_values": [grid.copy()],
                 "outputs": np.array(outputs, dtype=float), "importance": importance, "density": self._density(j),
                 "steps": steps}
        return TestDataResult(key="main_effect", value=value)

    def _pair_effect(self, name0, name1):
        j0, j1 = self._feature_index(name0), self._feature_index(name1)
        effect = next((e for e, columns in enumerate(self.effect_fidx_)
                       if len(columns) == 2 and j0 != j1 and set(columns) == {j0, j1}), None)
        if effect is None:
            raise KelvraError("No such interaction effect.")
        stored = self._grids_by_effect[effect]
        grids, outputs = [g.copy() for g in stored["grid_values"]], np.array(stored["outputs"], dtype=float)
        if self.effect_fidx_[effect] != (j0, j1):
            grids, outputs = grids[::-1], outputs.T.copy()
        value = {"feature_names": [name0, name1], "effect_name": self.effect_names_[effect], "grid_values": grids,
                 "outputs": outputs, "importance": float(self.effect_importance_[effect])}
        return TestDataResult(key="interaction", value=value)

    def plot_main_effect(self, result, scaler=None, figsize=None):
        return draw.main_effect(result.value, scaler, figsize)

    def plot_interaction(self, result, sliced_line=False, scaler=None, figsize=None):
        return draw.interaction(result.value, sliced_line, scaler, figsize)

    # ------------------------------------------------------------ local effects
    def get_local_ei(self, X, y=None):
        """One sample's effect scores (intercept + their sum is the raw output) and the values they read."""
        self._require_interpreted()
        X = _one_row(X, len(self.feature_names_))
        scores, _ = self._row_scores(X)
        values = [float(X[0, columns[0]]) if len(columns) == 1 else tuple(float(X[0, j]) for j in columns)
                  for columns in self.effect_fidx_]
        value = {"effect_names": list(self.effect_names_), "effect_values": values, "effect_scores": scores,
                 "effect_fidx": list(self.effect_fidx_), "intercept": self.intercept_,
                 "predicted": self.intercept_ + float(scores.sum()),
                 "prediction_scale": prediction_scale(self.estimator), "actual": _first(y)}
        return TestDataResult(key="local_ei", value=value)

    def plot_local_ei(self, result, scaler=None, figsize=None):
        value = result.value
        labels = []
        for columns, shown in zip(value["effect_fidx"], value["effect_values"]):
            parts = [shown] if len(columns) == 1 else list(shown)
            texts = [draw.original_labels(self.feature_names_[j], [x], scaler)[0] for j, x in zip(columns, parts)]
            labels.append(", ".join(texts))
        return draw.local_bars(value["effect_names"], value["effect_scores"], labels, value, figsize)
