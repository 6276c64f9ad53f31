"""Exact SHAP values of scikit-learn's histogram gradient boosting.

The fitted trees (one per boosting iteration for a regressor or a binary
classifier) are read into one node table and explained by the package's
interventional tree SHAP engine against the background rows, in double
precision as the model compares: a row goes left when its value is at most
the split's threshold, and a missing value the way the split sends missing
values. The values are on the scale the trees add up on: a regressor's
prediction, a classifier's log-odds.

Models the table cannot hold go another way: categorical splits (a set of
categories sent left) and the one-tree-per-class iterations of a multiclass
model.
"""

import numpy as np

from .._core import treeshap as _treeshap
from ..utils.progress import Progress

_MODULE = "sklearn.ensemble._hist_gradient_boosting"
# Rows explained between two steps of the progress bar.
_ROWS_PER_STEP = 50


def is_hist_boosting(model):
    return any(cls.__module__.startswith(_MODULE) for cls in type(model).__mro__)


def has_categorical_splits(model):
    """True when a fitted histogram gradient boosting model treats some feature as categorical."""
    flags = getattr(model, "is_categorical_", None)
    return flags is not None and bool(np.any(flags))


def _node_table(model):
    """The trees as one node table (children numbered across trees), or None when it cannot hold them."""
    predictors = getattr(model, "_predictors", None)
    if not predictors or has_categorical_splits(model) or any(len(trees) != 1 for trees in predictors):
        return None
    nodes = [trees[0].nodes for trees in predictors]
    sizes = np.array([len(tree) for tree in nodes], dtype=np.int64)
    roots = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
    table = np.concatenate(nodes)
    leaf = table["is_leaf"].astype(bool)
    if np.any(table["is_categorical"][~leaf]):
        return None
    shift = np.repeat(roots, sizes)
    return {
        "feature": np.where(leaf, -1, table["feature_idx"]).astype(np.int64),
        "threshold": np.ascontiguousarray(table["num_threshold"], dtype=float),
        "missing_left": np.ascontiguousarray(table["missing_go_to_left"], dtype=np.uint8),
        "left": np.where(leaf, -1, table["left"].astype(np.int64) + shift),
        "right": np.where(leaf, -1, table["right"].astype(np.int64) + shift),
        "value": np.ascontiguousarray(table["value"], dtype=float),
        "roots": roots,
    }


class HistTreeContributions:
    """Interventional tree SHAP of a histogram gradient boosting model inside ``inputs``."""

    def __init__(self, table, baseline, inputs, background, regressor):
        # The background is read once: each leaf's rows counted by the features they pass.
        self._engine = _treeshap.Interventional(background=inputs.transform(background), **table)
        self._baseline = baseline
        self.inputs = inputs
        self.output = "prediction" if regressor else "log-odds"
        # The trees score the model's class 1: the other class's log-odds are their negation.
        self._sign = -1.0 if not regressor and inputs.positive == 0 else 1.0
        self.seconds_per_row = 0.0

    @classmethod
    def of(cls, inputs, background, regressor):
        """The engine of the model, or None when its trees cannot be read into the node table."""
        table = _node_table(inputs.model)
        if table is None:
            return None
        baseline = np.ravel(np.asarray(inputs.model._baseline_prediction, dtype=float))
        if baseline.size != 1:
            return None
        return cls(table, float(baseline[0]), inputs, background, regressor)

    def explain(self, X):
        Z = self.inputs.transform(X)
        chunks = np.array_split(np.arange(len(Z)), max(1, -(-len(Z) // _ROWS_PER_STEP)))
        progress = Progress(len(chunks), "SHAP")
        values, base = np.empty(Z.shape), np.empty(len(Z))
        try:
            for rows in chunks:
                values[rows] = self._sign * self._engine.explain(Z[rows])
                base[rows] = self._sign * (self._engine.base + self._baseline)
                progress.step()
        finally:
            progress.close()
        return self.inputs.per_feature(values), base
