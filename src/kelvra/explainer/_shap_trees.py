"""Exact SHAP values of tree models through the package's tree SHAP engine.

scikit-learn's decision trees, forests, gradient boosting and histogram
gradient boosting, xgboost's tree boosters and FIGS (alone, or as the last
step of a pipeline whose columns are traced to the features) are read into
one node table (``_tree_tables``) and explained by the interventional tree
SHAP engine: the exact Shapley values of the same game the permutation
explainer samples, against every background row, comparing rows as the
model does, on the scale the trees add up on: a regressor's prediction, a
tree or forest classifier's class-1 probability, a boosted classifier's
log-odds. The background is the whole sample, as for the permutation
explainer, up to ``TREE_BACKGROUND`` rows; a larger sample gives a seeded
draw of that many rows. The values are checked to add up to the model's own
score on a few background rows: a model read wrong goes the permutation way.
"""

import numpy as np

from .._core import treeshap as _treeshap
from ..utils.progress import Progress
from ._response import is_regressor_like, model_score
from ._tree_tables import read_trees

TREE_BACKGROUND = 1000
# Rows explained between two steps of the progress bar.
_ROWS_PER_STEP = 50
# Background rows on which the values must add up to the model's score.
_CHECKED_ROWS = 5


def _background_rows(background, seed):
    if len(background) <= TREE_BACKGROUND:
        return background
    rows = np.sort(np.random.default_rng(seed).choice(len(background), TREE_BACKGROUND, replace=False))
    return background[rows]


class TreeContributions:
    """Interventional tree SHAP of the tree model inside ``inputs`` against the background rows."""

    def __init__(self, table, inputs, background):
        # The background is read once: each leaf's rows counted by the features they pass.
        self._engine = _treeshap.Interventional(background=table.rows(inputs.transform(background)), **table.nodes)
        self._table = table
        self.inputs = inputs
        self.output = table.output
        self.background_rows = len(background)

    def explain(self, X):
        Z = self._table.rows(self.inputs.transform(X))
        chunks = np.array_split(np.arange(len(Z)), max(1, -(-len(Z) // _ROWS_PER_STEP)))
        progress = Progress(len(chunks), "SHAP")
        values, base = np.empty(Z.shape), np.empty(len(Z))
        sign = self._table.sign
        try:
            for rows in chunks:
                values[rows] = sign * self._engine.explain(Z[rows])
                base[rows] = sign * (self._engine.base + self._table.baseline)
                progress.step()
        finally:
            progress.close()
        return self.inputs.per_feature(values), base


def _adds_up(engine, estimator, background):
    """True when the values add up to the system's score of the model (the class, the column map)."""
    rows = background[:_CHECKED_ROWS]
    try:
        values, base = engine.explain(rows)
        score = model_score(estimator)(rows)
    except Exception:
        return False
    total = values.sum(axis=1) + base
    if engine.output == "log-odds":
        total = 1.0 / (1.0 + np.exp(-total))
    # xgboost adds its trees up in single precision.
    return bool(np.allclose(total, score, rtol=1e-6, atol=1e-6))


def tree_contributions(estimator, inputs, background, seed):
    """The tree engine of a tree model, or None when the model is not one whose trees are read."""
    if inputs is None:
        return None
    table = read_trees(inputs.model, inputs.positive, is_regressor_like(estimator))
    if table is None:
        return None
    try:
        engine = TreeContributions(table, inputs, _background_rows(background, seed))
    except ValueError:
        # A path that splits on more distinct features than the engine's masks hold goes the permutation way.
        return None
    return engine if _adds_up(engine, estimator, background) else None
