"""Fitted tree models read into one node table for the interventional tree SHAP engine.

The table holds every tree of the model, its nodes numbered across trees
(see ``kelvra._core.treeshap.Interventional``): a row goes left when its value
is at most the split's threshold, a missing value the way the split sends
missing values, and the trees' leaf values add up, with the model's constant
``baseline``, to the score the values explain:

- scikit-learn's decision trees and forests (random forests, extra trees):
  a regressor's prediction, a classifier's probability of the scored class
  (each tree's leaf shares, averaged over a forest's trees);
- scikit-learn's gradient boosting: the raw score, its constant initial score
  plus the learning rate times each tree's leaf;
- scikit-learn's histogram gradient boosting (``_shap_hist``);
- xgboost's tree boosters (``_shap_xgboost``): the margin;
- FIGS: its intercept plus the sum of its scikit-learn trees (the log-odds of
  a classifier).

Rows are compared as the model compares them: scikit-learn's trees and
xgboost cast them to single precision first (``single_precision``), the
histogram boosting reads them in double precision. A tree model whose trees
the table cannot hold (categorical splits, one tree per class of a multiclass
model, an initial score that varies by row, ...) is not read: ``read_trees``
raises ``TreeNotRead`` with the sentence that says why, which the result
shows beside the permutation way's values.
"""

import numpy as np

from ._node_table import join_trees
from ._shap_hist import hist_trees, is_hist_boosting
from ._shap_xgboost import is_xgboost, xgboost_trees
from ._tree_reasons import TreeNotRead, classes_note

_TREE_MODULE = "sklearn.tree"
_FOREST_MODULE = "sklearn.ensemble._forest"
_BOOSTING_MODULE = "sklearn.ensemble._gb"
_FIGS_MODULE = "kelvra.models.figs"


def _derives_from(model, module):
    return any(cls.__module__.startswith(module) for cls in type(model).__mro__)


class TreeTable:
    """The node table of a model, the constant its trees add to, and how rows and values are read.

    ``output`` names the explained score ("prediction", "probability" or
    "log-odds"); ``sign`` is -1 where the trees score the other class's
    log-odds than the one explained.
    """

    def __init__(self, nodes, baseline, output, single_precision, sign=1.0, routed=None):
        self.nodes = nodes
        self.baseline = float(baseline)
        self.output = output
        self.single_precision = single_precision
        self.sign = sign
        # routed(Z): the model's own leaf of each tree for each row (n x trees, positions in each tree's
        # nodes), for a model that adds its leaves up in single precision; None for the others.
        self.routed = routed

    def leaves_reached(self, Z):
        """(the sum of the leaves the model routes each row to, in double precision, and of their magnitudes)."""
        reached = self.nodes["roots"][None, :] + np.asarray(self.routed(Z), dtype=np.int64)
        leaves = self.nodes["value"][reached]
        return self.baseline + leaves.sum(axis=1), abs(self.baseline) + np.abs(leaves).sum(axis=1)

    def rows(self, Z):
        """The rows as the model compares them (double precision holds every single-precision value)."""
        Z = np.asarray(Z, dtype=float)
        if self.single_precision:
            with np.errstate(over="ignore"):
                Z = Z.astype(np.float32).astype(float)
        return np.ascontiguousarray(Z)


def sklearn_tree(estimator, column=0, scale=1.0):
    """One fitted scikit-learn tree: its leaves' values (a classifier's share of class ``column``) times scale."""
    tree = estimator.tree_
    value = np.asarray(tree.value[:, 0, :], dtype=float)
    if value.shape[1] > 1:
        # A classifier's probability is the leaf's class shares normalised to one, as predict_proba does.
        total = value.sum(axis=1)
        value = value[:, column] / np.where(total == 0.0, 1.0, total)
    else:
        value = value[:, 0]
    return {"feature": np.asarray(tree.feature, dtype=np.int64), "threshold": np.asarray(tree.threshold, dtype=float),
            "missing_left": np.asarray(tree.missing_go_to_left, dtype=np.uint8),
            "left": np.asarray(tree.children_left, dtype=np.int64),
            "right": np.asarray(tree.children_right, dtype=np.int64), "value": value * scale}


def _check_sklearn_tree(model, estimator, regressor):
    tree = getattr(estimator, "tree_", None)
    if tree is None:
        return False
    if tree.n_outputs != 1:
        raise TreeNotRead(f"The tree engine reads trees of one output; this model's trees have {tree.n_outputs}.")
    if not regressor and int(np.ravel(tree.n_classes)[0]) != 2:
        raise TreeNotRead(classes_note(model, int(np.ravel(tree.n_classes)[0])))
    return True


def _tree_or_forest(model, positive, regressor):
    trees = [model] if hasattr(model, "tree_") else list(getattr(model, "estimators_", []))
    if not trees or not all([_check_sklearn_tree(model, tree, regressor) for tree in trees]):
        return None
    column = 0 if regressor else positive
    nodes = join_trees([sklearn_tree(tree, column, 1.0 / len(trees)) for tree in trees])
    return None if nodes is None else TreeTable(nodes, 0.0, "prediction" if regressor else "probability", True)


def _log_odds_sign(regressor, positive):
    # Boosted classifiers score the last class: the first class's log-odds are their negation.
    return -1.0 if not regressor and positive == 0 else 1.0


def _constant_initial_score(model):
    """The initial raw score of a gradient boosting model; TreeNotRead when it varies by row."""
    from sklearn.dummy import DummyClassifier, DummyRegressor

    init = model.init_
    if isinstance(init, str) and init == "zero":
        return 0.0
    if not isinstance(init, (DummyClassifier, DummyRegressor)):
        raise TreeNotRead(f"The tree engine does not read gradient boosting started from an init model "
                          f"({type(init).__name__}), whose score varies by row.")
    raw = np.asarray(model._raw_predict_init(np.zeros((1, model.n_features_in_), dtype=np.float32)), dtype=float)
    if raw.size != 1:
        raise TreeNotRead("The tree engine does not read gradient boosting whose initial score has several parts.")
    return float(raw.ravel()[0])


def _gradient_boosting(model, positive, regressor):
    stages = np.asarray(model.estimators_)
    if stages.ndim != 2 or stages.shape[1] != 1:
        raise TreeNotRead(classes_note(model, stages.shape[1] if stages.ndim == 2 else None))
    if not regressor and model.loss != "log_loss":
        raise TreeNotRead(f'The tree engine does not read gradient boosting with loss="{model.loss}", whose trees '
                          "do not add up to the log-odds.")
    baseline = _constant_initial_score(model)
    nodes = join_trees([sklearn_tree(tree, 0, model.learning_rate) for tree in stages[:, 0]])
    if nodes is None:
        return None
    return TreeTable(nodes, baseline, "prediction" if regressor else "log-odds", True,
                     _log_odds_sign(regressor, positive))


def _figs(model, positive, regressor):
    trees = getattr(model, "sklearn_trees_", None)
    if trees is None:
        return None
    if not trees:
        # No split found: the intercept alone, one leaf.
        nodes = join_trees([{"feature": np.array([-1]), "threshold": np.zeros(1), "missing_left": np.zeros(1),
                             "left": np.array([-1]), "right": np.array([-1]), "value": np.zeros(1)}])
    else:
        nodes = join_trees([sklearn_tree(tree) for tree in trees])
    if nodes is None:
        return None
    return TreeTable(nodes, float(model.intercept_), "prediction" if regressor else "log-odds", True,
                     _log_odds_sign(regressor, positive))


def read_trees(model, positive, regressor):
    """The node table of a fitted tree model, or None when it is no tree model.

    Raises TreeNotRead, with the sentence that says why, for a tree model whose trees the table cannot hold.
    """
    # HistGradientBoosting splits in double precision; xgboost reads its rows as float32 and adds its
    # leaves up in single precision.
    for recognised, read, single in ((is_hist_boosting, hist_trees, False), (is_xgboost, xgboost_trees, True)):
        if recognised(model):
            found = read(model)
            if found is None:
                return None
            nodes, baseline, routed = found
            return TreeTable(nodes, baseline, "prediction" if regressor else "log-odds", single,
                             _log_odds_sign(regressor, positive), routed)
    if _derives_from(model, _FIGS_MODULE):
        return _figs(model, positive, regressor)
    if _derives_from(model, _BOOSTING_MODULE):
        return _gradient_boosting(model, positive, regressor)
    if _derives_from(model, _TREE_MODULE) or _derives_from(model, _FOREST_MODULE):
        return _tree_or_forest(model, positive, regressor)
    return None
