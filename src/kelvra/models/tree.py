"""Decision trees with the system's estimator interface, and the interpreter of tree models.

``TreeRegressor`` and ``TreeClassifier`` are scikit-learn's decision trees,
told the feature names and types of the dataset so that their drawings name
the features. :class:`TreeInterpreter` serves the tree views over any list of
fitted scikit-learn trees: one for these models, several for FIGS.
"""

from numbers import Real

import numpy as np
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
from sklearn.utils.validation import check_is_fitted

from ..exceptions import KelvraError
from ..utils.results import TestDataResult
from ..utils.weight_units import settled_weights, unit_free_weights
from ._hyper_params import NATIVE_COUNT_FROM_1, Interval, check_hyper_parameters
from ._protocol import fitted_column_names, keeps_earlier_fit, settle_names_and_types
from ._tree_drawing import draw_nodes, drawn_levels, subtree_nodes
from .interpreter import _constant_columns, _weighted_variance


def _checked_int(value, name, low, high):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or not low <= value < high:
        raise KelvraError(f"{name} should be an integer from {low} to {high - 1}.")
    return int(value)


class TreeInterpreter:
    """Tree views over fitted scikit-learn trees, for one data side.

    After ``global_interpret``: ``sklearn_trees_`` (the trees, in the model's
    order) and ``tree_importance_`` (each tree's share of the weighted
    variance of the summed output on the side's rows; 1.0 for a single tree).
    """

    def __init__(self, estimator, trees):
        self.estimator = estimator
        self.sklearn_trees_ = list(trees)
        self.feature_names_ = list(estimator.feature_names_)

    def _outputs(self, X):
        """One column per tree: its regression value, or its class-1 fraction (no column without trees)."""
        columns = []
        for tree in self.sklearn_trees_:
            if isinstance(tree, DecisionTreeClassifier):
                columns.append(tree.predict_proba(X)[:, -1])
            else:
                columns.append(np.ravel(tree.predict(X)) if tree.n_outputs_ == 1 else tree.predict(X)[:, 0])
        return np.column_stack(columns) if columns else np.zeros((X.shape[0], 0))

    def global_interpret(self, X, y=None, sample_weight=None):
        X = np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[0] == 0:
            raise ValueError("X should be a 2-D array with at least one row.")
        weights = np.ones(X.shape[0]) if sample_weight is None else \
            unit_free_weights(np.ravel(np.asarray(sample_weight, dtype=float)))
        self.X_, self.y_, self.sample_weight_ = X, None if y is None else np.ravel(y), weights
        outputs = self._outputs(X)
        # A tree whose output is equal on every weighted row varies nothing: the last-bit rounding of its
        # weighted mean is no share of the variance.
        variance = _weighted_variance(outputs, weights, _constant_columns(outputs, weights))
        total = variance.sum()
        self.tree_importance_ = variance / total if total > 0 else np.full(len(variance), 1.0 / max(len(variance), 1))
        return self

    def _tree(self, tree_idx):
        if not self.sklearn_trees_:
            # A tree sum whose first tree found no split is its intercept alone.
            raise KelvraError("The model made no split: it predicts one constant for every row and has no tree "
                              "to show.")
        return self.sklearn_trees_[_checked_int(tree_idx, "tree_idx", 0, len(self.sklearn_trees_))]

    @staticmethod
    def _is_classifier(tree):
        return isinstance(tree, DecisionTreeClassifier)

    # ------------------------------------------------------------ one tree
    def get_global_tree(self, depth, root, tree_idx):
        """The trees, and the nodes of tree ``tree_idx`` below ``root`` down to ``depth`` levels."""
        tree = self._tree(tree_idx)
        root = _checked_int(root, "root", 0, tree.tree_.node_count)
        depth = _checked_int(depth, "depth", 1, np.iinfo(np.int32).max)
        value = {"sklearn_trees": self.sklearn_trees_, "tree_idx": int(tree_idx), "root": root, "depth": depth,
                 "nodes": subtree_nodes(tree.tree_, root, depth)}
        return TestDataResult(key="global_tree", value=value)

    def plot_global_tree(self, result, scaler=None, figsize=None):
        value = result.value
        tree = value["sklearn_trees"][value["tree_idx"]]
        # The levels drawn, not those asked for: a tree shallower than ``depth`` below the root has fewer.
        levels = drawn_levels(tree.tree_, value["nodes"], value["root"])
        title = f"Tree {value['tree_idx']} from node {value['root']}, {levels} level{'s' if levels > 1 else ''}"
        return draw_nodes(tree.tree_, value["nodes"], self.feature_names_, self._is_classifier(tree), scaler,
                          figsize, title=title, rows=getattr(self, "X_", None), positive=value.get("positive_name"))

    def get_local_tree(self, X, tree_idx=0):
        """Per tree: the nodes on the sample's decision path, and those nodes with their children."""
        self._tree(tree_idx)
        X = np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[0] != 1 or X.shape[1] != len(self.feature_names_):
            raise KelvraError(f"X should hold one row of the model's {len(self.feature_names_)} features.")
        node_index, node_related = [], []
        for tree in self.sklearn_trees_:
            path = tree.decision_path(X).indices.tolist()
            structure = tree.tree_
            related = list(path)
            for node in path:
                for child in (structure.children_left[node], structure.children_right[node]):
                    if child != -1 and child not in related:
                        related.append(int(child))
            node_index.append(path)
            node_related.append(related)
        value = {"sklearn_trees": self.sklearn_trees_, "node_index": node_index, "node_related": node_related,
                 "tree_idx": int(tree_idx), "x": X[0].copy()}
        return TestDataResult(key="local_tree", value=value)

    def plot_local_tree(self, result, scaler=None, figsize=None):
        value = result.value
        t = value["tree_idx"]
        tree = value["sklearn_trees"][t]
        return draw_nodes(tree.tree_, value["node_related"][t], self.feature_names_, self._is_classifier(tree),
                          scaler, figsize, highlighted=set(value["node_index"][t]),
                          title=f"Decision path in tree {t}", rows=getattr(self, "X_", None),
                          positive=value.get("positive_name"))


# Depths and leaf sizes that the tree builder can hold.
_SIZES = {"max_depth": [NATIVE_COUNT_FROM_1, None],
          "min_samples_leaf": [NATIVE_COUNT_FROM_1, Interval(Real, 0.0, 1.0, closed="neither")]}


class _NamedTree:
    """The dataset's names and types kept beside a fitted scikit-learn tree, and its interpreter."""

    # scikit-learn's tree builder and its predict read float32 rows, each row on its own.
    _rows_in_single_precision = True

    @keeps_earlier_fit
    def fit(self, X, y, sample_weight=None, check_input=True):
        # The tree builder's own table first, so that every setting is refused in these words.
        check_hyper_parameters(self, {**getattr(self, "_parameter_constraints", {}), **_SIZES})
        if sample_weight is not None:
            # The tree builder squares weighted counts (1e-300 squared is 0, 1e300 squared inf) and
            # sums weights: in an exact power-of-two unit it grows the tree of the weights as given.
            # Weights the builder would refuse reach it as given, for its own message.
            try:
                given = np.asarray(sample_weight, dtype=float)
            except (TypeError, ValueError):
                given = None
            if given is not None and np.isfinite(given).all() and (given >= 0).all():
                sample_weight = unit_free_weights(given)
                # The same weights in another unit differ in their last bits, and so do the builder's sums
                # of them: a node of one class would read an impurity of a few units of rounding and be
                # split into two leaves of that class in one unit and not in another. Weights of mean 1 over
                # the rows that weigh anything, rounded to single precision, are the same numbers in every
                # unit, and their sums over a node are exact.
                positive = sample_weight > 0
                if positive.any() and given.ndim == 1:
                    sample_weight = settled_weights(sample_weight * (positive.sum() / sample_weight.sum()))
        super().fit(X, y, sample_weight=sample_weight, check_input=check_input)
        self._settle_names()
        return self

    def _settle_names(self):
        self.feature_names_, self.feature_types_ = settle_names_and_types(
            self.feature_names, self.feature_types, self.n_features_in_, refuse_duplicates=False,
            columns=fitted_column_names(self))

    def parse_model(self):
        """The interpreter object of the fitted tree."""
        check_is_fitted(self)
        return TreeInterpreter(self, [self])


class TreeRegressor(_NamedTree, DecisionTreeRegressor):
    """scikit-learn's regression tree with the configuration's defaults.

    Parameters
    ----------
    criterion : str, default="squared_error"
    max_depth : int, default=5
    min_samples_leaf : int, default=5
    ccp_alpha : float, default=0.0
        Cost-complexity pruning strength.
    feature_names, feature_types : list or None
        Names and types of the columns (when None: the columns of a fitted table, else X0, X1, ...;
        "numerical" for every column).
    random_state : int, default=0
    """

    def __init__(self, criterion="squared_error", max_depth=5, min_samples_leaf=5, ccp_alpha=0.0,
                 feature_names=None, feature_types=None, random_state=0):
        super().__init__(criterion=criterion, max_depth=max_depth, min_samples_leaf=min_samples_leaf,
                         ccp_alpha=ccp_alpha, random_state=random_state)
        self.feature_names = feature_names
        self.feature_types = feature_types

    # Criteria whose splits and impurities a shift of the target leaves as they are (Poisson's do not).
    _SHIFT_FREE_CRITERIA = ("squared_error", "friedman_mse", "absolute_error")

    def fit(self, X, y, sample_weight=None, check_input=True):
        """Fit the tree on the target less its median, which goes back into every node's value.

        The builder's squared error sums squares of the target: near 1e9 (a time
        stamp in seconds) they swamp a spread of tens, and the tree grew other
        splits than the same target near 0. The splits read the target less its
        median; the nodes' values are the target's own.
        """
        centre = 0.0
        if self.criterion in self._SHIFT_FREE_CRITERIA:
            try:
                target = np.asarray(y, dtype=float)
            except (TypeError, ValueError):
                target = None  # the builder refuses it in its own words
            if target is not None and target.ndim == 1 and target.size and np.isfinite(target).all():
                centre = float(np.median(target))
                y = target - centre
        super().fit(X, y, sample_weight=sample_weight, check_input=check_input)
        if centre:
            self.tree_.value[:] += centre
        return self


class TreeClassifier(_NamedTree, DecisionTreeClassifier):
    """scikit-learn's classification tree with the configuration's defaults (see :class:`TreeRegressor`)."""

    def __init__(self, criterion="gini", max_depth=5, min_samples_leaf=5, ccp_alpha=0.0, feature_names=None,
                 feature_types=None, random_state=0):
        super().__init__(criterion=criterion, max_depth=max_depth, min_samples_leaf=min_samples_leaf,
                         ccp_alpha=ccp_alpha, random_state=random_state)
        self.feature_names = feature_names
        self.feature_types = feature_types
