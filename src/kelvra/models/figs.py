"""Fast interpretable greedy-tree sums (FIGS): a few small trees whose outputs add up.

The model is an intercept plus a sum of scikit-learn regression trees. Trees
are added one at a time, each grown on the residual of the others, until the
split budget ``max_iter`` is spent (or a new tree finds no split); after each
addition every tree is refitted on the residual of all the others
(backfitting), keeping its own number of splits. No tree is deeper than
``max_depth``. The classifier fits the same sum on the log-odds scale: each
tree is grown on the working response and weights of iteratively reweighted
least squares (a Newton step on the logistic loss, bounded), and its leaves
then take a Newton step with an L2 penalty, as boosting's leaves do.

The trees are in ``sklearn_trees_``; the interpreter serves the tree views
over them and the heat map of rows against the nodes of one tree.
"""

import numpy as np
from scipy.special import expit
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.tree import DecisionTreeRegressor
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from ..utils.figures import new_figure, show_figure
from .._core import figs as _leaves
from ..exceptions import KelvraError
from ..threads import follows_thread_policy
from ..utils.weight_units import settled_weights, unit_free_weights
from ..utils.results import TestDataResult
from . import _interpret_plots as draw
from ._hyper_params import COUNT_FROM_1, NATIVE_COUNT_FROM_1, SEED, check_hyper_parameters
from ._protocol import fitted_column_names, keeps_earlier_fit, settle_names_and_types
from ._tree_drawing import subtree_nodes
from .tree import TreeInterpreter, _checked_int

_MIN_LEAF_ROWS = 5
# A split gaining less than this share of the responses' mean square is rounding, not a gain.
_ROUNDING_GAIN = 1e-10
# At most this many trees in the sum, and backfitting sweeps after each addition.
MAX_TREES = 10
BACKFIT_SWEEPS = 2
# Newton weights p(1 - p) are kept away from 0 so that working responses stay finite.
_MIN_NEWTON_WEIGHT = 1e-6
# Bound of one Newton step of the working response, on the log-odds scale.
_MAX_NEWTON_STEP = 4.0
# Penalty on a classifier leaf's Newton step, in units of rows of weight 1 (the L2 leaf penalty of boosting).
LEAF_PENALTY = 1.0


def _splits(tree):
    return int((tree.tree_.children_left != -1).sum())


class _FIGS(BaseEstimator):
    # Its trees read float32 rows (the fit converts once), and a row's sum is that row's alone.
    _rows_in_single_precision = True

    def __init__(self, max_depth=5, max_iter=100, feature_names=None, feature_types=None, random_state=0):
        self.max_depth = max_depth
        self.max_iter = max_iter
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.random_state = random_state

    def _tree(self, leaves, least_gain=0.0):
        return DecisionTreeRegressor(max_depth=self.max_depth, max_leaf_nodes=max(2, leaves),
                                     min_samples_leaf=_MIN_LEAF_ROWS, min_impurity_decrease=least_gain,
                                     random_state=self.random_state)

    def _sum(self, X, trees, skip=None, outputs=None):
        """The trees' outputs on X added up, but tree ``skip``'s; ``outputs``: those outputs, held."""
        total = np.zeros(X.shape[0])
        unchecked = True
        for k, tree in enumerate(trees):
            if k == skip:
                continue
            if outputs is None:
                # The first tree checks the rows (float32 may not hold them); the others read the same array.
                total += tree.predict(X, check_input=unchecked)
                unchecked = False
            else:
                total += outputs[k]
        return total

    @follows_thread_policy
    @keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        # The settings first: a depth or budget that is not a whole number of at least 1 names itself.
        check_hyper_parameters(self, {"max_depth": [NATIVE_COUNT_FROM_1], "max_iter": [COUNT_FROM_1],
                                      "random_state": SEED})
        X, y = validate_data(self, X, y, y_numeric=not isinstance(self, ClassifierMixin), ensure_min_samples=2)
        weights = _check_sample_weight(sample_weight, X, ensure_non_negative=True)
        if weights.sum() <= 0:
            raise ValueError("sample_weight should hold a positive weight.")
        target = self._target(y)
        # A row of weight 0 is a row left out: dropped before anything is
        # summed, so that it cannot move a sum's rounding, the rows the least
        # leaf size allows, or the scale below.
        counted = weights > 0
        if not counted.all():
            X, target, weights = X[counted], target[counted], weights[counted]
        # Weights of mean 1, so that the classifier's leaf penalty means the same whatever their scale
        # (summed in an exact power-of-two unit, where weights near the largest float do not overflow).
        weights = unit_free_weights(weights)
        weights = settled_weights(weights * (len(weights) / weights.sum()))
        self.intercept_ = self._start(target, weights)
        trees, budget = [], int(self.max_iter)
        # The tree builder reserves room for every leaf it may grow: no more
        # than the depth allows, nor than the rows can fill at the least leaf size.
        possible_leaves = min(2 ** min(self.max_depth, 30), max(2, X.shape[0] // _MIN_LEAF_ROWS))
        # The rows as the trees read them (single precision), converted once and
        # not at every fit and predict; each tree's outputs on them are held
        # until it is refitted, not predicted again for every other tree's fit.
        # Column by column in memory: the tree builder reads one feature of a
        # node's rows at a time, which a large table then serves from cache.
        X = np.asarray(X, dtype=np.float32, order="F")
        outputs = []
        while budget > 0 and len(trees) < MAX_TREES:
            tree = self._fit_tree(X, target, weights, trees, outputs, None, min(budget + 1, possible_leaves))
            if _splits(tree) == 0:
                break
            trees.append(tree)
            outputs.append(tree.predict(X, check_input=False))  # rows checked by its fit
            budget -= _splits(tree)
            for _ in range(BACKFIT_SWEEPS):
                for k in range(len(trees)):
                    trees[k] = self._fit_tree(X, target, weights, trees, outputs, k, _splits(trees[k]) + 1)
                    outputs[k] = trees[k].predict(X, check_input=False)
        self.sklearn_trees_ = trees
        self.n_iter_ = int(self.max_iter) - budget  # splits used
        self.n_features_in_ = X.shape[1]
        self.feature_names_, self.feature_types_ = settle_names_and_types(
            self.feature_names, self.feature_types, self.n_features_in_, refuse_duplicates=False,
            columns=fitted_column_names(self))
        return self

    def _fit_tree(self, X, target, weights, trees, outputs, skip, leaves):
        """A tree of at most ``leaves`` leaves on the residual of all trees but ``skip`` (a new one: None).

        ``outputs``: each tree's outputs on the rows of X.
        """
        response, fit_weights = self._working(X, target, weights, trees, outputs, skip)
        # A node whose responses are equal up to rounding is pure: splitting it
        # gains nothing but spends a split of the budget, and whether it is
        # split at all turns on the last bits of a sum (so a change of the
        # weights' units, or a row of weight 0, would grow other trees).
        least_gain = _ROUNDING_GAIN * float(np.average(response ** 2, weights=fit_weights))
        # The builder's checks of the rows (finite in single precision, their
        # shape) cost more than growing a small tree: the first tree's fit runs
        # them on the fit's float32 rows, and every later fit and prediction
        # reads that same array. Rows in another precision, or a response that
        # overflowed, are checked (converted, refused) as they always were.
        check = not trees or X.dtype != np.float32 or not np.isfinite(response).all()
        tree = self._tree(leaves, least_gain).fit(X, response, sample_weight=fit_weights, check_input=check)
        self._settle_leaves(tree, X, target, weights, trees, outputs, skip)
        return tree

    def _settle_leaves(self, tree, X, target, weights, trees, outputs, skip):
        """Leaf values other than the tree's own weighted means (the regressor keeps those)."""

    def __sklearn_is_fitted__(self):
        return hasattr(self, "sklearn_trees_")

    def _raw_output(self, X):
        check_is_fitted(self)
        X = validate_data(self, X, reset=False)
        # The trees read float32 rows: converted once for all of them, not once per tree.
        return self.intercept_ + self._sum(np.asarray(X, dtype=np.float32), self.sklearn_trees_)

    def parse_model(self):
        """The interpreter of the fitted sum: tree views and the row-by-node heat map."""
        check_is_fitted(self)
        return FIGSInterpreter(self, self.sklearn_trees_)


class FIGSRegressor(RegressorMixin, _FIGS):
    """FIGS regressor: a sum of small regression trees fitted by backfitting."""

    @staticmethod
    def _target(y):
        return np.asarray(y, dtype=float)

    @staticmethod
    def _start(target, weights):
        return float(np.average(target, weights=weights))

    def _working(self, X, target, weights, trees, outputs, skip):
        return target - self.intercept_ - self._sum(X, trees, skip, outputs), weights

    def predict(self, X):
        return self._raw_output(X)


class FIGSClassifier(ClassifierMixin, _FIGS):
    """FIGS binary classifier: the sum of trees is the log-odds of the second class."""

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    def _target(self, y):
        check_classification_targets(y)
        self.classes_ = np.unique(y)
        if len(self.classes_) != 2:
            raise ValueError(f"Only binary classification is supported; the target has {len(self.classes_)} classes.")
        return (y == self.classes_[1]).astype(float)

    @staticmethod
    def _start(target, weights):
        share = np.clip(np.average(target, weights=weights), 1e-6, 1 - 1e-6)
        return float(np.log(share / (1 - share)))

    def _working(self, X, target, weights, trees, outputs, skip):
        others = self.intercept_ + self._sum(X, trees, skip, outputs)
        current = others + (outputs[skip] if skip is not None else 0.0)
        p = expit(current)
        newton = np.maximum(p * (1 - p), _MIN_NEWTON_WEIGHT)
        # The tree's own part of the log-odds plus one Newton step. A row the
        # sum already classifies with confidence has a tiny weight and a huge
        # step; a pure leaf of such rows would jump to the step itself, so the
        # step is bounded as in LogitBoost.
        step = np.clip((target - p) / newton, -_MAX_NEWTON_STEP, _MAX_NEWTON_STEP)
        return current - others + step, weights * newton

    def _settle_leaves(self, tree, X, target, weights, trees, outputs, skip):
        """Each leaf: its rows' mean own log-odds plus one penalised Newton step.

        The step is G / (H + LEAF_PENALTY) over the leaf's rows (G the sum of
        weighted residuals y - p, H of the Newton weights), bounded like the
        working response. Without the penalty, a leaf of rows that the sum
        already separates moves further at every backfitting sweep: training
        log-odds run to the tens and test probabilities to 0 or 1.
        """
        others = self.intercept_ + self._sum(X, trees, skip, outputs)
        own = outputs[skip] if skip is not None else np.zeros(X.shape[0])
        p = expit(others + own)
        newton = weights * np.maximum(p * (1 - p), _MIN_NEWTON_WEIGHT)
        # Split nodes show the Newton-weighted mean of the leaves below them, as the tree views read it.
        structure = tree.tree_
        leaves = tree.apply(X, check_input=X.dtype != np.float32)  # float32: the rows its fit checked
        value, weight = _leaves.newton_node_values(leaves, newton, weights * (target - p), own,
                                                   structure.children_left, structure.children_right,
                                                   LEAF_PENALTY, _MAX_NEWTON_STEP)
        reached = weight > 0
        structure.value[reached, 0, 0] = value[reached]

    def decision_function(self, X):
        return self._raw_output(X)

    def predict_proba(self, X):
        positive = expit(self._raw_output(X))
        return np.column_stack([1.0 - positive, positive])

    def predict(self, X):
        positive = self._raw_output(X) > 0
        return self.classes_[positive.astype(int)]


class FIGSInterpreter(TreeInterpreter):
    """Tree views over the trees of a FIGS model, and the heat map of one tree's nodes over rows."""

    def get_tree_heatmap(self, depth, root, tree_idx, X):
        """"membership": nodes x rows, 1 where the row's decision path passes the node (subtree of
        ``root`` down to ``depth`` levels), rows ordered by the leaf they reach."""
        tree = self._tree(tree_idx)
        root = _checked_int(root, "root", 0, tree.tree_.node_count)
        depth = _checked_int(depth, "depth", 1, np.iinfo(np.int32).max)
        X = np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[1] != len(self.feature_names_) or X.shape[0] == 0:
            raise KelvraError(f"X should hold rows of the model's {len(self.feature_names_)} features.")
        nodes = subtree_nodes(tree.tree_, root, depth)
        paths = tree.decision_path(X).tocsc()[:, nodes].toarray().T.astype(np.int8)
        order = np.argsort(tree.apply(X), kind="stable")
        value = {"tree_idx": int(tree_idx), "root": root, "depth": depth, "nodes": nodes,
                 "row_order": order, "membership": paths[:, order]}
        return TestDataResult(key="tree_heatmap", value=value)

    def plot_tree_heatmap(self, result, figsize=None):
        value = result.value
        fig, ax = new_figure(draw.figure_size(figsize))
        ax.imshow(value["membership"], aspect="auto", interpolation="nearest", cmap="Blues")
        ax.set_yticks(np.arange(len(value["nodes"])), labels=[f"#{n}" for n in value["nodes"]])
        ax.set_xlabel("Rows, grouped by leaf", fontsize=12)
        ax.set_ylabel("Node", fontsize=12)
        ax.set_title(f"Rows through tree {value['tree_idx']} from node {value['root']}", fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig
