"""Read a fitted boosted-tree ensemble back as an intercept plus main and pairwise effects.

``XGBInterpreter.fit`` runs, in order: rule extraction (one rule per leaf of
every tree, from xgboost's node table, walked by the native engine), effect
aggregation (rules grouped by feature set onto the grid of their split points),
purification (pairwise marginals moved into the main effects, main effects
centred on the data) and intercept calibration against the model's own output.
"""

import threading
from contextlib import contextmanager

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, is_classifier, is_regressor

from kelvra._core import xgbtree as _engine
from kelvra.models._protocol import names_and_types_or_defaults
from kelvra.models.utils import (
    count_cells,
    dfs,  # noqa: F401  (the single-tree walk; rule extraction runs the same walk natively)
    evaluate_effects,
    predict_1D_func_tree,
    predict_2D_func_tree,
)
from kelvra.models._binstats import bin_sums
from kelvra.models.xgb2.purify import purify_interactions
from kelvra.threads import threads_for


def _as_float32_values(values):
    """Values rounded to float32 and held in float64: float64 comparisons of them are float32 comparisons."""
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=float).astype(np.float32).astype(float)


def float64_split_edges(thresholds):
    """Thresholds as the float64 edges that route every row as xgboost does.

    xgboost rounds a row's value to float32 and sends it right when that is
    not below the float32 threshold t. The rows it sends right are then the
    values from the smallest float64 that rounds to t (or above it) on: with
    that edge, a float64 comparison ``value >= edge`` routes each row as the
    trees do, a value that rounds onto a split point included (0.694171944
    of float64 data rounds onto the threshold 0.69417197 and goes right; so
    do rows of 0.15 at the threshold 0.15000001). A threshold of 0 stays 0:
    the values below it that round to -0.0 are smaller than any float32.
    """
    t32 = np.asarray(thresholds, dtype=float).astype(np.float32)
    below = np.nextafter(t32, np.float32(-np.inf)).astype(float)
    # The midpoint of two neighbouring float32 values is exact in float64; a
    # tie rounds to the even neighbour, so it belongs to t when t is even.
    middle = (below + t32.astype(float)) / 2
    with np.errstate(over="ignore", invalid="ignore"):
        edges = np.where(middle.astype(np.float32) >= t32, middle, np.nextafter(middle, np.inf))
    edges = np.where(np.isfinite(t32), edges, t32.astype(float))
    return np.where(t32 == 0, 0.0, edges)


def booster_rules(estimator):
    """The leaf rules of every splitting tree of a fitted xgboost model, as flat arrays.

    Reads the booster's node table (``trees_to_dataframe``) and walks all trees
    in one native call. Split features are column indices: the position of the
    node's feature in the booster's names (first match) when it has names, else
    the number after the leading "f". Returns the engine's dict: rule_tree,
    rule_value, split_offsets, split_feature, split_lb, split_ub, constant_sum
    (the summed values of the single-leaf trees).
    """
    booster = estimator.get_booster()
    table = booster.trees_to_dataframe()
    names = booster.feature_names
    is_leaf = table["Yes"].isna().to_numpy()
    # Each distinct feature text is resolved once.
    codes, texts = pd.factorize(table["Feature"])
    if names is not None:
        lookup = {}
        for position, name in enumerate(names):
            lookup.setdefault(name, position)
        columns = [lookup.get(text, -1) for text in texts]
    else:
        columns = [int(text[1:]) if text[1:].isdigit() else -1 for text in texts]
    columns = np.asarray(columns + [-1], dtype=np.int64)  # code -1 (a missing text) maps to the last entry
    feature = np.where(is_leaf, -2, columns[codes]).astype(np.int64)
    ids = pd.Index(table["ID"])
    yes = ids.get_indexer(table["Yes"])
    no = ids.get_indexer(table["No"])
    threshold = np.where(is_leaf, -2.0, table["Split"].to_numpy(dtype=float))
    return _engine.extract_rules(
        table["Tree"].to_numpy(dtype=np.int64), table["Node"].to_numpy(dtype=np.int64), is_leaf.astype(np.uint8),
        feature, threshold, yes.astype(np.int64), no.astype(np.int64), table["Gain"].to_numpy(dtype=float))


def rule_records(rules):
    """The flat engine rules as rule records {"splits": {"f<col>": {"lb", "ub"}}, "values"}."""
    offsets = rules["split_offsets"].tolist()
    tokens = [f"f{f}" for f in rules["split_feature"].tolist()]
    lbs = rules["split_lb"].tolist()
    ubs = rules["split_ub"].tolist()
    records = []
    for r, value in enumerate(rules["rule_value"].tolist()):
        splits = {tokens[k]: {"lb": lbs[k], "ub": ubs[k]} for k in range(offsets[r], offsets[r + 1])}
        records.append({"splits": splits, "values": value})
    return records


def effect_partial_dependence(effects, fidx, X):
    """One main (one index) or pairwise (two indices) effect of an effect table, evaluated at every row of X.

    The effect is found by its set of columns, so a pair matches in either
    order; it is always evaluated with its own column order and grids.
    """
    ndim = len(fidx)
    predict_fun = None
    if ndim == 1:
        for item in effects["1D"].values():
            if set(item["fidx"]) == set(fidx):
                predict_fun = predict_1D_func_tree(item["fidx"], item["split_unique_list"][0], item["values"], True)
                break
    elif ndim == 2:
        for item in effects["2D"].values():
            if set(item["fidx"]) == set(fidx):
                predict_fun = predict_2D_func_tree(item["fidx"], item["split_unique_list"][0],
                                                   item["split_unique_list"][1], item["values"], True)
                break
    if predict_fun is None:
        raise ValueError("Effect not found.")
    return predict_fun(X)



# Predictions running on each booster (by id), and the condition that guards
# the count and the boosters' thread settings.
_running = {}
_settings = threading.Condition()


@contextmanager
def threads_for_prediction(xgb_model, n_rows):
    """Within the block, ``xgb_model`` predicts ``n_rows`` rows on the package's thread count for them.

    A booster whose parameter is set is unconfigured until its next
    prediction, and a prediction running meanwhile in another thread fails on
    that state (the diagnosers predict from several threads). So the thread
    count is changed only while no prediction runs on the booster; blocks
    that keep the current count run side by side.
    """
    if not hasattr(xgb_model, "get_booster"):
        yield xgb_model
        return
    n_threads = threads_for(n_rows)
    booster = xgb_model.get_booster()
    key = id(booster)
    with _settings:
        while getattr(booster, "_kelvra_nthread", None) != n_threads and _running.get(key, 0):
            _settings.wait()
        if getattr(booster, "_kelvra_nthread", None) != n_threads:
            booster.set_param({"nthread": n_threads})
            booster._kelvra_nthread = n_threads
        _running[key] = _running.get(key, 0) + 1
    try:
        yield xgb_model
    finally:
        with _settings:
            _running[key] -= 1
            if not _running[key]:
                del _running[key]
            _settings.notify_all()


class XGBInterpreter(BaseEstimator):
    """Parent class for all tree unwrapper."""

    def __init__(self, estimator, feature_names=None, feature_types=None, purification=True, true_to_data=False,
                 split_calibration=False, purification_tolerance=0.001, n_jobs=1):
        self.estimator = estimator
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.purification = purification
        self.true_to_data = true_to_data
        self.split_calibration = split_calibration
        self.purification_tolerance = purification_tolerance
        self.n_jobs = n_jobs

    def _extract_rules(self):
        """Rules of every splitting tree into ``all_rules_``; single-leaf trees summed into ``intercept_``.

        The walk of all trees runs in one native call (the same walk as
        :func:`kelvra.models.utils.dfs` on each tree's node table).
        """
        rules = booster_rules(self.estimator)
        all_rules = rule_records(rules)
        self.all_rules_ = all_rules
        self.intercept_ = float(rules["constant_sum"])

    def _aggregate(self, X):
        """Group the rules by feature set into the effect table ``effects_`` on their split grids.

        An effect's grid along one feature holds every bound its rules use there
        (as float32 values with ``split_calibration``), closed by -inf and +inf;
        its table sums, per cell, the values of the rules whose box covers it.
        The grids of all effects are built in one sort, and the boxes added in
        one native call.
        """
        rules = self.all_rules_
        token_lists = [list(rule["splits"].keys()) for rule in rules]
        max_effect_order = np.max([len(tokens) for tokens in token_lists])
        self.max_effect_order_ = max_effect_order

        # Effects in ascending order of their tokens sorted as text (column 10,
        # "f10", comes before column 2, "f2"); a rule's tokens give its effect.
        keys = [tuple(sorted(tokens)) for tokens in token_lists]
        effect_keys = sorted({key for key in keys if key})
        effect_of = {key: e for e, key in enumerate(effect_keys)}
        rule_effect, rule_values, lbs, ubs = [], [], [], []
        for rule, key in zip(rules, keys):
            if key:
                rule_effect.append(effect_of[key])
                rule_values.append(rule["values"])
                splits = rule["splits"]
                for token in key:
                    lbs.append(splits[token]["lb"])
                    ubs.append(splits[token]["ub"])

        dims = np.array([len(key) for key in effect_keys], dtype=np.int64)
        axis_offsets = np.concatenate([[0], np.cumsum(dims)]).astype(np.int64)
        n_axes = int(axis_offsets[-1])
        rule_effect = np.asarray(rule_effect, dtype=np.int64)
        rule_dims = dims[rule_effect] if len(rule_effect) else np.zeros(0, dtype=np.int64)
        bound_offsets = np.concatenate([[0], np.cumsum(rule_dims)]).astype(np.int64)
        within = np.arange(bound_offsets[-1]) - np.repeat(bound_offsets[:-1], rule_dims)
        bound_axis = np.repeat(axis_offsets[:-1][rule_effect] if len(rule_effect) else rule_effect, rule_dims) + within
        lbs, ubs = np.asarray(lbs, dtype=float), np.asarray(ubs, dtype=float)
        if self.split_calibration:
            lbs, ubs = lbs.astype(np.float32).astype(float), ubs.astype(np.float32).astype(float)

        # One sort of (axis, bound) gives every grid and the position of every bound in its grid.
        values = np.concatenate([lbs, ubs, np.full(n_axes, -np.inf), np.full(n_axes, np.inf)])
        axes = np.concatenate([bound_axis, bound_axis, np.arange(n_axes), np.arange(n_axes)])
        order = np.lexsort((values, axes))
        sorted_values, sorted_axes = values[order], axes[order]
        first = np.ones(len(order), dtype=bool)
        first[1:] = (sorted_values[1:] != sorted_values[:-1]) | (sorted_axes[1:] != sorted_axes[:-1])
        position = np.empty(len(order), dtype=np.int64)
        position[order] = np.cumsum(first) - 1
        grid_points = sorted_values[first]
        grid_offsets = np.concatenate([[0], np.cumsum(np.bincount(sorted_axes[first], minlength=n_axes))])
        n_bounds = len(lbs)
        lo = position[:n_bounds] - grid_offsets[bound_axis]
        hi = position[n_bounds:2 * n_bounds] - grid_offsets[bound_axis]

        shapes = (np.diff(grid_offsets) - 1).astype(np.int64)
        sizes = [int(np.prod(shapes[axis_offsets[e]:axis_offsets[e + 1]])) for e in range(len(effect_keys))]
        out_offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
        tables = np.zeros(int(out_offsets[-1]))
        _engine.accumulate_boxes(tables, out_offsets, shapes, axis_offsets, rule_effect, bound_offsets,
                                 lo.astype(np.int64), hi.astype(np.int64), np.asarray(rule_values, dtype=float))

        specs = []
        for e, key in enumerate(effect_keys):
            fidx = tuple(int(token[1:]) for token in key)
            grids = [grid_points[grid_offsets[a]:grid_offsets[a + 1]].copy()
                     for a in range(axis_offsets[e], axis_offsets[e + 1])]
            specs.append((fidx, grids, tuple(shapes[axis_offsets[e]:axis_offsets[e + 1]])))
        densities = [None] * len(specs)
        if self.true_to_data and specs:
            counts = count_cells(X, [axes[0] for axes in specs], [axes[1] for axes in specs])
            densities = [c.astype(float) for c in counts]

        effects = {f"{order}D": {} for order in range(1, int(max_effect_order) + 1)}
        for e, (fidx, grids, shape) in enumerate(specs):
            name = " x ".join(self.feature_names_[i] for i in fidx)
            effects[f"{len(fidx)}D"][name] = {
                "fidx": fidx,
                "type": "pairwise" if len(fidx) >= 2 else self.feature_types_[fidx[0]],
                "density": densities[e],
                "values": tables[out_offsets[e]:out_offsets[e + 1]].reshape(shape).copy(),
                "split_unique_list": grids,
            }
        self.effects_ = effects
        self.intercept_ += float(np.sum([rule["values"] for rule, key in zip(rules, keys) if not key]))

    def _purify(self, X, sample_weight=None):
        """Purify the effects so that the functional ANOVA assumption is satisfied.

        Interactions give their marginals to the effects one order lower; each
        main effect is then centred: its mean over the rows of X (weighted by
        ``sample_weight`` when given) is 0, and moves into the intercept.
        """
        if not self.purification:
            return
        top = min(self.max_effect_order_, 3)
        for order in range(top, 1, -1):
            low_all = self.effects_[f"{order - 1}D"]
            high_all = self.effects_[f"{order}D"]
            purify_interactions(X, high_all, low_all, self.true_to_data, self.feature_names_, self.feature_types_,
                                self.purification_tolerance, n_jobs=self.n_jobs)
        main_effects = self.effects_["1D"]
        if not main_effects:
            return
        # The effects are evaluated in float32, as xgboost routes the rows, so
        # the cells are counted in float32 too: counted in float64, a value
        # that rounds onto a split point would be centred in one cell and
        # shown in the other.
        X32, grids32 = _as_float32_values(X), [_as_float32_values(item["split_unique_list"][0])
                                               for item in main_effects.values()]
        fidx = [item["fidx"][0] for item in main_effects.values()]
        counts = count_cells(X32, [(j,) for j in fidx], [[grid] for grid in grids32])
        weighed = None
        if sample_weight is not None:
            weighed = [weight[:-1] for _, weight, _ in bin_sums(X32[:, fidx], grids32, np.zeros(len(X32)),
                                                               sample_weight)]
        for e, (item, density) in enumerate(zip(main_effects.values(), counts)):
            item["density"] = density
            cell_weights = density if weighed is None else weighed[e]
            if cell_weights.sum() <= 0:
                continue
            mean = np.average(item["values"], weights=cell_weights)
            item["values"] -= mean
            self.intercept_ += mean

    def _partial_dependence(self, fidx, X):
        """One effect evaluated at every row of X; the effect is matched by its set of columns."""
        return effect_partial_dependence(self.effects_, fidx, X)

    def _get_raw_output(self, X):
        """Intercept plus every effect at every row of X ("1D" items first, then "2D")."""
        if len(self.effects_) == 0:
            return self.intercept_
        items = []
        for key, group in self.effects_.items():
            if group and key not in ("1D", "2D"):
                raise ValueError("Effect not found.")
            items.extend(group.values())
        X = np.asarray(X, dtype=float)
        outputs = evaluate_effects(X, [item["fidx"] for item in items], [item["split_unique_list"] for item in items],
                                   [item["values"] for item in items], True)
        return self.intercept_ + outputs

    def _calibrate_intercept(self, X):
        """Shift ``intercept_`` so that the mean raw output on X equals the model's mean output.

        Only rows without missing values take part: xgboost sends a missing
        value down its default branch, which the effect tables do not hold, and
        one NaN row would make the intercept, and every raw output, NaN.
        Without such rows the intercept stays as the trees give it.
        """
        X = np.asarray(X, dtype=float)
        X = X[np.isfinite(X).all(axis=1)] if X.ndim == 2 else X
        if len(X) == 0:
            return
        if is_regressor(self.estimator):
            with threads_for_prediction(self.estimator, len(X)) as model:
                shift = np.mean(model.predict(X) - self._get_raw_output(X))
        elif is_classifier(self.estimator):
            with threads_for_prediction(self.estimator, len(X)) as model:
                p = np.clip(model.predict_proba(X)[:, 1], 1e-07, 1 - 1e-07)
            shift = np.mean(np.log(p / (1 - p)) - self._get_raw_output(X))
        else:
            return
        self.intercept_ = float(self.intercept_ + shift)

    def fit(self, X, sample_weight=None):
        """Read the ensemble back as effects, the main ones centred on the rows of X (weighted when given)."""
        self.n_features_in_ = self.estimator.n_features_in_
        self.feature_names_, self.feature_types_ = names_and_types_or_defaults(
            self.feature_names, self.feature_types, self.n_features_in_)
        self.effects_ = {}
        self.intercept_ = 0.0
        self._extract_rules()
        if len(self.all_rules_) == 0:
            self._calibrate_intercept(X)
        else:
            self._aggregate(X)
            self._purify(X, sample_weight)
            self._calibrate_intercept(X)
        self.intercept_ = float(self.intercept_)
        return self
