"""scikit-learn's histogram gradient boosting read as trees for the tree SHAP engine.

The fitted trees (one per boosting iteration for a regressor or a binary
classifier) are read with the constant the model starts from. The model
compares in double precision: a row goes left when its value is at most the
split's threshold, and a missing value the way the split sends missing
values. The trees add up to a regressor's prediction, a classifier's
log-odds.

Models the table cannot hold go another way: categorical splits (a set of
categories sent left) and the one-tree-per-class iterations of a multiclass
model.
"""

import numpy as np

from ._node_table import join_trees
from ._tree_reasons import CATEGORICAL_NOTE, TreeNotRead, classes_note

_MODULE = "sklearn.ensemble._hist_gradient_boosting"


def is_hist_boosting(model):
    return any(cls.__module__.startswith(_MODULE) for cls in type(model).__mro__)


def has_categorical_splits(model):
    """True when a fitted histogram gradient boosting model treats some feature as categorical."""
    flags = getattr(model, "is_categorical_", None)
    return flags is not None and bool(np.any(flags))


def _tree(nodes):
    leaf = nodes["is_leaf"].astype(bool)
    return {"feature": np.where(leaf, -1, nodes["feature_idx"]), "threshold": nodes["num_threshold"],
            "missing_left": nodes["missing_go_to_left"], "left": np.where(leaf, -1, nodes["left"]),
            "right": np.where(leaf, -1, nodes["right"]), "value": nodes["value"]}


def hist_trees(model):
    """(node table, baseline, None) of a fitted model; TreeNotRead when the table cannot hold its trees."""
    predictors = getattr(model, "_predictors", None)
    if not predictors:
        return None
    if has_categorical_splits(model):
        raise TreeNotRead(CATEGORICAL_NOTE)
    if any(len(trees) != 1 for trees in predictors):
        raise TreeNotRead(classes_note(model, len(predictors[0])))
    nodes = [trees[0].nodes for trees in predictors]
    if any(np.any(tree["is_categorical"][~tree["is_leaf"].astype(bool)]) for tree in nodes):
        raise TreeNotRead(CATEGORICAL_NOTE)
    baseline = np.ravel(np.asarray(model._baseline_prediction, dtype=float))
    table = join_trees([_tree(tree) for tree in nodes])
    if baseline.size != 1 or table is None:
        return None
    # The model adds its trees up in double precision: no routing is needed to check the sums.
    return table, float(baseline[0]), None
