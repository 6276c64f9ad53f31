"""Explainable boosting machines (interpret-core) read in the layout of the XGB2 effects.

``EBMRegressor`` and ``EBMClassifier`` train interpret-core's explainable
boosting machine: one shape function per feature and the ``interactions``
strongest pairs. The library centres every term; its pairs are then purified
with the library's own purification (pairs carry no main effect, main effects
are centred). ``parse_model`` reads the per-term score tables
into ``effects_`` as XGB2 has them ("1D"/"2D" items with ``values`` on
``split_unique_list`` grids from -inf to +inf, and ``intercept_``), so the
functional-ANOVA interpreter serves EBM with the same views.

Keywords: ``interactions``, ``outer_bags``, ``inner_bags``, ``max_bins``,
``max_interaction_bins``, ``max_rounds``, ``early_stopping_rounds``,
``early_stopping_tolerance`` and ``random_state`` are the library's own.
Every column is binned as continuous: the system's categorical features are
integer codes, which cut points between the codes separate exactly.

``early_stopping_rounds=0`` turns early stopping off: every bag then boosts
all ``max_rounds`` rounds (5,000 by default), for the main effects and again
for the pairs. Even a table of 150 rows then takes about twenty times as long
to fit (minutes instead of seconds); lower ``max_rounds`` along with it. Such a
fit says so in ``training_note_``, which the training result shows.
"""

from contextlib import nullcontext
from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils._param_validation import InvalidParameterError
from sklearn.utils.validation import check_is_fitted

from ..threads import follows_thread_policy, get_num_threads
from ..utils.progress import Progress, ticking
from ..utils.validation import shown_value
from ._fit_checks import binary_only, checked_fit_input, checked_predict_input
from ._hyper_params import (COUNT_FROM_0, FINITE, SEED, SHARE, EntryList, Interval, check_hyper_parameters,
                            refuse_beyond_memory)
from ._library_class import LibraryClass
from ._protocol import fitted_column_names, keeps_earlier_fit, refuse_unknown_features, settle_names_and_types
from .interpreter import FANOVAInterpreter
from .utils import evaluate_effects


# Boosting work (rows x features x rounds x bags) from which the outer bags are
# boosted in worker processes. A worker process takes about a second to start,
# against tens of seconds of boosting for a few thousand rows: even a small
# table's eight bags of up to 5,000 rounds gain from them.
PARALLEL_BAG_WORK = 20_000_000


def bag_processes(n_rows, n_features, outer_bags, max_rounds):
    """Worker processes for the outer bags: one (this process) when the boosting is too little to pay for
    starting workers, else as many as the bags within the package's thread setting, less this process's."""
    rounds = max_rounds if isinstance(max_rounds, (int, float, np.number)) and np.isfinite(max_rounds) else 5000
    work = float(n_rows) * max(1, n_features) * max(1.0, float(rounds)) * outer_bags
    if outer_bags < 2 or work < PARALLEL_BAG_WORK:
        return 1
    # Past two cores one is left to this process, which hands out the bags and
    # gathers them (the library's own default leaves one too).
    threads = get_num_threads()
    return max(1, min(threads - 1 if threads > 2 else threads, outer_bags))


class _BagSteps:
    """interpret's boosting callback, stepping a progress bar as each bag of each stage ends.

    The library boosts every outer bag up to ``max_rounds`` rounds, for the
    main effects and then for the pairs; on few rows early stopping hardly
    ever ends a bag sooner, so even a small table takes seconds. The callback
    runs in the caller's process only when the bags are boosted one after the
    other there (one thread): the bar is shown then. Bags boosted in worker
    processes (large tables) cannot step it; the fit shows its running time
    instead.
    """

    def __init__(self, progress):
        self.progress = progress
        self.bag = None

    @classmethod
    def for_fit(cls, outer_bags, interactions, n_jobs):
        if n_jobs != 1:
            return None
        progress = Progress(outer_bags * (2 if interactions else 1), "EBM fit")
        if progress.bar is None:  # no bar to step: the library runs without a callback
            return None
        return cls(progress)

    def __call__(self, bag_index, n_steps, progressed, best_score):
        if bag_index != self.bag:
            if self.bag is not None:
                self.progress.step()
            self.bag = bag_index
        return False  # never stops the boosting


COUNT_FROM_3 = Interval(Integral, 3, None, closed="left")
# The library's native code holds its round counts in 64-bit integers.
ROUNDS = Interval(Integral, 0, 2**63 - 1, closed="both")

_CONSTRAINTS = {
    # A count of pairs, a share of them, or the pairs themselves.
    "interactions": [COUNT_FROM_0, SHARE, EntryList("a list of feature pairs", nested=True)],
    "outer_bags": [COUNT_FROM_0],
    "inner_bags": [COUNT_FROM_0],
    # The library keeps a bin for missing and one for unseen values besides one at least for the data.
    "max_bins": [COUNT_FROM_3],
    "max_interaction_bins": [COUNT_FROM_3],
    "max_rounds": [ROUNDS],
    "early_stopping_rounds": [ROUNDS],
    "early_stopping_tolerance": [FINITE],
    "random_state": SEED,
}


def _interaction_pairs(estimator, names):
    """``interactions`` as the library takes it: a count or share as given, a list of pairs by column position.

    A pair names two distinct features, by name or by position; the library
    would look names up among its own ("feature_0000", ...) and read any other
    term length as an effect the model has no layout for.
    """
    value = estimator.interactions
    if isinstance(value, Real):
        # The library tells a count from a share by Python's own int and float.
        return int(value) if isinstance(value, Integral) else float(value)
    pairs = []
    for pair in value:
        if isinstance(pair, str) or not hasattr(pair, "__len__") or len(pair) != 2:
            raise InvalidParameterError(f"The 'interactions' parameter of {type(estimator).__name__} must be a "
                                        f"count, a share or a list of feature pairs. Got {shown_value(pair, literal=True)} as a pair.")
        refuse_unknown_features(estimator, "interactions", [f for f in pair if isinstance(f, str)], names)
        columns = tuple(names.index(f) if isinstance(f, str) else f for f in pair)
        if not all(isinstance(j, Integral) and not isinstance(j, bool) and 0 <= j < len(names) for j in columns) \
                or columns[0] == columns[1]:
            raise InvalidParameterError(f"The 'interactions' parameter of {type(estimator).__name__} names the pair "
                                        f"{shown_value(tuple(pair), literal=True)}; a pair is two distinct features, by name or by position "
                                        f"from 0 to {len(names) - 1}.")
        pairs.append(tuple(int(j) for j in columns))
    return pairs


def _pair_count(interactions, n_features):
    """How many pairs the library boosts: the count, the share of all pairs, or the pairs listed."""
    possible = n_features * (n_features - 1) // 2
    if isinstance(interactions, Integral):
        return min(int(interactions), possible)
    if isinstance(interactions, Real):
        return min(int(float(interactions) * possible), possible)
    return len(interactions)


def _distinct_values(X):
    """Distinct values of each column (NaN counted as one)."""
    if X.shape[0] == 0:
        return np.zeros(X.shape[1], dtype=np.int64)
    ordered = np.sort(X, axis=0)
    changes = (ordered[1:] != ordered[:-1]) & ~(np.isnan(ordered[1:]) & np.isnan(ordered[:-1]))
    return 1 + np.count_nonzero(changes, axis=0)


def _bags_bytes(estimator, X):
    """Memory of the bags, a low estimate.

    Each outer bag (and inner bag within it) holds a row sample, its scores,
    a score table per feature and three numbers per round of its
    early-stopping window; the binning takes a table of the largest bin count
    for every feature.  A pair's score table is as large as the product of
    its two features' interaction bins (at most ``max_interaction_bins``, at
    most the column's distinct values, and the two bins for missing and unseen
    values), and every outer bag keeps its own with its update: counted for
    the ``interactions`` pairs of the two features with the fewest bins.
    """
    n_rows, n_features = X.shape
    bags = max(1, int(estimator.outer_bags)) * (1 + int(estimator.inner_bags))
    bins = max(int(estimator.max_bins), int(estimator.max_interaction_bins))
    needed = bags * (9 * n_rows + 8 * 256 * n_features + 24 * int(estimator.early_stopping_rounds)) \
        + 8 * bins * n_features
    pairs = _pair_count(estimator.interactions, n_features)
    if pairs and n_features > 1:
        pair_bins = np.sort(np.minimum(_distinct_values(X), int(estimator.max_interaction_bins)) + 2)
        needed += 16 * max(1, int(estimator.outer_bags)) * pairs * int(pair_bins[0]) * int(pair_bins[1])
    return needed


def _add_on_union(item, grid, values):
    """Add a main effect given on ``grid`` onto a main effect item, both on the union of their cut points."""
    own = item["split_unique_list"][0]
    union = np.unique(np.concatenate([own, grid]))
    # Each union cell lies in one cell of either grid: the one of its left edge.
    cells = union[:-1]
    item["values"] = (np.asarray(item["values"], dtype=float)[np.searchsorted(own, cells, side="right") - 1]
                      + values[np.searchsorted(grid, cells, side="right") - 1])
    item["split_unique_list"] = [union]


class _EBM(BaseEstimator):

    def __init__(self, interactions=10, outer_bags=8, inner_bags=0, max_bins=256, max_interaction_bins=32,
                 max_rounds=5000, early_stopping_rounds=50, early_stopping_tolerance=0.0001, feature_names=None,
                 feature_types=None, random_state=0):
        self.interactions = interactions
        self.outer_bags = outer_bags
        self.inner_bags = inner_bags
        self.max_bins = max_bins
        self.max_interaction_bins = max_interaction_bins
        self.max_rounds = max_rounds
        self.early_stopping_rounds = early_stopping_rounds
        self.early_stopping_tolerance = early_stopping_tolerance
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.random_state = random_state

    @follows_thread_policy
    @keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        check_hyper_parameters(self, _CONSTRAINTS)
        X, y, sample_weight = checked_fit_input(self, X, y, sample_weight, isinstance(self, ClassifierMixin))
        refuse_beyond_memory(self, _bags_bytes(self, X),
                             f"outer_bags={self.outer_bags}, inner_bags={self.inner_bags}, "
                             f"max_bins={self.max_bins}, max_interaction_bins={self.max_interaction_bins}, "
                             f"early_stopping_rounds={self.early_stopping_rounds} on {X.shape[0]:,} rows")
        # Names and types that do not match the columns are refused before any training.
        names, types = settle_names_and_types(self.feature_names, self.feature_types, self.n_features_in_,
                                              refuse_duplicates=False, columns=fitted_column_names(self))
        interactions = _interaction_pairs(self, names)
        outer_bags = max(1, self.outer_bags)
        # The bags are seeded from random_state: the same model whichever process boosts them.
        n_jobs = bag_processes(X.shape[0], X.shape[1], outer_bags, self.max_rounds)
        booster = self._booster_class(
            interactions=interactions, outer_bags=outer_bags, inner_bags=self.inner_bags,
            max_bins=self.max_bins, max_interaction_bins=self.max_interaction_bins, max_rounds=self.max_rounds,
            early_stopping_rounds=self.early_stopping_rounds,
            early_stopping_tolerance=float(self.early_stopping_tolerance), random_state=self.random_state,
            feature_types=["continuous"] * X.shape[1], n_jobs=n_jobs)
        steps = _BagSteps.for_fit(outer_bags, interactions, n_jobs)
        if steps is not None:
            booster.set_params(callback=steps)
        try:
            with ticking("EBM fit") if n_jobs != 1 else nullcontext():
                booster.fit(X, y, sample_weight=sample_weight)
        finally:
            if steps is not None:
                steps.progress.close()
                booster.set_params(callback=None)  # the fitted model is kept and copied without the bar
        self.booster_ = booster
        self.feature_names_, self.feature_types_ = names, types
        self._read_terms()
        self.training_note_ = self._stopping_note(outer_bags, interactions)
        return self

    def _stopping_note(self, outer_bags, interactions):
        """What a fit without early stopping did, or None: it boosted every round of every bag."""
        if int(self.early_stopping_rounds) != 0 or int(self.max_rounds) == 0:
            return None
        stages = "for the main effects and again for the pairs" if interactions else "for the main effects"
        return (f"early_stopping_rounds=0 turns early stopping off: each of the {outer_bags:,} bags boosted all "
                f"{int(self.max_rounds):,} rounds {stages}; early_stopping_rounds from 1 to 1000 (50 by default) "
                "or a smaller max_rounds shortens the fit.")

    def __sklearn_is_fitted__(self):
        return hasattr(self, "booster_")

    def _read_terms(self):
        """The library's term tables as effect items; the missing and unknown bins are dropped.

        The library centres every term but leaves in a pair what its features do alone (a pair of a
        constant feature with another is the other's main effect): each pair is purified with the
        library's own purification on its training weights, and what it held of a main effect (and of
        the intercept) is moved there, on the union of the two grids. The sum of the terms is unchanged.
        """
        from interpret.utils import purify

        booster = self.booster_
        effects = {"1D": {}, "2D": {}}
        intercept = float(np.ravel(booster.intercept_)[0])
        mains, moved = {}, []
        for features, scores, weights in zip(booster.term_features_, booster.term_scores_, booster.bin_weights_):
            features = tuple(int(j) for j in features)
            # Pairs are scored on the coarser interaction bins when the library made them.
            level = 0 if len(features) == 1 else 1
            grids = [np.concatenate([[-np.inf], np.asarray(booster.bins_[j][min(level, len(booster.bins_[j]) - 1)],
                                                            dtype=float), [np.inf]]) for j in features]
            scores = np.asarray(scores, dtype=float)
            if len(features) == 2:
                # In a fixed order: the same fit reads as the same effects.
                scores, impurities, shift = purify(scores, np.asarray(weights, dtype=float), is_randomized=False)
                intercept += float(np.ravel(shift)[0])
                moved += [(features[axes[0]], grids[axes[0]], np.asarray(part, dtype=float)[1:-1])
                          for axes, part in impurities if len(axes) == 1]
            values = np.array(scores[tuple([slice(1, -1)] * len(features))], dtype=float)
            name = " x ".join(self.feature_names_[j] for j in features)
            item = {"fidx": features, "type": "pairwise" if len(features) == 2 else self.feature_types_[features[0]],
                    "values": values, "split_unique_list": grids}
            effects[f"{len(features)}D"][name] = item
            if len(features) == 1:
                mains[features[0]] = item
        for j, grid, part in moved:
            if j not in mains:
                mains[j] = effects["1D"][self.feature_names_[j]] = {
                    "fidx": (j,), "type": self.feature_types_[j], "values": np.zeros(len(grid) - 1),
                    "split_unique_list": [grid]}
            _add_on_union(mains[j], grid, part)
        self.effects_ = effects
        self.intercept_ = intercept

    def _items(self):
        return [item for order in self.effects_.values() for item in order.values()]

    def _raw_output(self, X):
        X = checked_predict_input(self, X)
        items = self._items()
        return self.intercept_ + evaluate_effects(X, [i["fidx"] for i in items], [i["split_unique_list"] for i in items],
                                                  [i["values"] for i in items], single_precision=False)

    def partial_dependence(self, fidx, X):
        """One main or pairwise effect at every row of X, found by its set of columns."""
        for item in self._items():
            if len(item["fidx"]) == len(fidx) and set(item["fidx"]) == set(fidx):
                return evaluate_effects(np.asarray(X, dtype=float), [item["fidx"]], [item["split_unique_list"]],
                                        [item["values"]], single_precision=False)
        raise ValueError("Effect not found.")

    def parse_model(self):
        """The functional-ANOVA interpreter of the fitted model."""
        check_is_fitted(self)
        return FANOVAInterpreter(self)


class EBMRegressor(RegressorMixin, _EBM):
    """Explainable boosting regressor; see the module for its keywords.

    Parameters
    ----------
    early_stopping_rounds : int, default=50
        Rounds without improvement after which a bag stops boosting. 0 turns
        early stopping off: every bag boosts all ``max_rounds`` rounds, which
        on a small table takes about twenty times as long (minutes instead of
        seconds); lower ``max_rounds`` with it.
    max_bins, max_interaction_bins : int, default=256 and 32
        Bins per feature for the main effects and for the pairs; 3 at least
        (the library keeps one for missing and one for unseen values), and no
        more than a column's distinct values are used. A pair is boosted on a
        table of its two features' bins, so its time grows with their product:
        on 300 rows of 4 features and one core, 2.3 s at 32, 22 s at 128 and
        108 s from 300 up (every value its own bin). The fit refuses, before
        it allocates them, tables that cannot fit in memory, naming the
        estimate; a long fit shows its progress.
    outer_bags : int, default=8
        Bags boosted on samples of the rows and averaged; time and memory
        grow with their count.
    interactions : int, float or list, default=10
        How many pairs to add, as a count or a share, or the pairs themselves,
        each two features by name or by column position.
    """

    _booster_class = LibraryClass("interpret.glassbox", "ExplainableBoostingRegressor")

    def predict(self, X):
        return self._raw_output(X)


class EBMClassifier(ClassifierMixin, _EBM):
    """Explainable boosting binary classifier; see the module and :class:`EBMRegressor` for its keywords."""

    _booster_class = LibraryClass("interpret.glassbox", "ExplainableBoostingClassifier")

    def __sklearn_tags__(self):
        return binary_only(super().__sklearn_tags__())

    def decision_function(self, X):
        return self._raw_output(X)

    def predict_proba(self, X):
        positive = 1.0 / (1.0 + np.exp(-self._raw_output(X)))
        return np.column_stack([1.0 - positive, positive])

    def predict(self, X):
        positive = self._raw_output(X) > 0
        return self.classes_[positive.astype(int)]


def __getattr__(name):
    # interpret's boosters load with the first EBM fit (or the first read of these names).
    if name in ("ExplainableBoostingClassifier", "ExplainableBoostingRegressor"):
        from interpret import glassbox

        return getattr(glassbox, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
