"""Exact SHAP values of tree models through the package's tree SHAP engine.

scikit-learn's decision trees, forests, gradient boosting and histogram
gradient boosting, xgboost's tree boosters and FIGS (alone, or as the last
step of a pipeline whose columns are traced to the features) are read into
one node table (``_tree_tables``) and explained by the interventional tree
SHAP engine: the exact Shapley values of the same game the permutation
explainer samples, against every background row, comparing rows as the
model does, on the scale the trees add up on: a regressor's prediction, a
tree or forest classifier's class-1 probability, a boosted classifier's
log-odds. Behind one-hot encoders, binning, scalers or imputers the players
are the user's features: the engine takes each feature's whole block of
columns from the explained row or from the background row.

The background is the whole sample, as for the permutation explainer, up to
``TREE_BACKGROUND`` rows; a larger sample gives a seeded draw of that many
rows. The engine's tables are estimated before they are built: where the
background would take more than ``TREE_MEMORY`` bytes (or a quarter of the
machine's memory), a seeded draw of the rows that fit is used and the result
says so. The values are checked to add up to the model's own score on a few
background rows: a model read wrong goes the permutation way.
"""

import numpy as np

from .._core import treeshap as _treeshap
from ..models._hyper_params import machine_memory
from ..utils.progress import Progress
from ._response import is_regressor_like, model_score
from ._tree_reasons import TreeNotRead
from ._tree_tables import read_trees

TREE_BACKGROUND = 1000
# The most bytes the engine's tables of one model and background may take.
TREE_MEMORY = 2 * 2 ** 30
# Rows explained between two steps of the progress bar.
_ROWS_PER_STEP = 50
# Background rows on which the values must add up to the model's score.
_CHECKED_ROWS = 5
# The unit roundoff of single precision, in which xgboost adds its leaves up.
_SINGLE_ROUNDOFF = 2.0 ** -24
_PATH_NOTE = "A path of the trees splits on more than 64 features, more than the tree engine's masks hold."
_MISREAD_NOTE = "The tree engine's values of this model did not add up to its own score on the background."
_SPARSE_NOTE = ("The pipeline hands the model a sparse matrix, which this model may read otherwise than the engine: "
                "a dense one (sparse_threshold=0 on the ColumnTransformer, or sparse_output=False on its "
                "encoders) lets the engine read it.")


def _draw(background, count, seed):
    if len(background) <= count:
        return background
    rows = np.sort(np.random.default_rng(seed).choice(len(background), count, replace=False))
    return background[rows]


def _gigabytes(n_bytes):
    return f"{n_bytes / 2 ** 30:,.2f} GB"


def memory_budget():
    """The bytes the engine's tables may take: TREE_MEMORY, and no more than a quarter of the machine's memory."""
    machine = machine_memory()
    return TREE_MEMORY if machine is None else min(TREE_MEMORY, machine // 4)


class TreeContributions:
    """Interventional tree SHAP of the tree model inside ``inputs`` against the background rows."""

    def __init__(self, table, inputs, background, players):
        # The background is read once: each leaf's rows counted by the features they pass.
        Z = table.rows(inputs.transform(background))
        self._engine = _treeshap.Interventional(background=Z, **players, **table.nodes)
        self._players = players.get("n_players", Z.shape[1])
        self._table = table
        self.inputs = inputs
        self.output = table.output
        self.background_rows = len(background)
        self.memory_note = None

    def explain(self, X):
        Z = self._table.rows(self.inputs.transform(X))
        chunks = np.array_split(np.arange(len(Z)), max(1, -(-len(Z) // _ROWS_PER_STEP)))
        progress = Progress(len(chunks), "SHAP")
        values, base = np.empty((len(Z), self._players)), np.empty(len(Z))
        sign = self._table.sign
        try:
            for rows in chunks:
                values[rows] = sign * self._engine.explain(Z[rows])
                base[rows] = sign * (self._engine.base + self._table.baseline)
                progress.step()
        finally:
            progress.close()
        return values, base


def _players(inputs, n_features):
    """The engine's players: each feature's columns together behind traced transforms, else the columns."""
    if not inputs.grouped:
        return {}
    return {"players": np.asarray(inputs.owners, dtype=np.int64), "n_players": int(n_features)}


def _adds_up(engine, table, estimator, background):
    """True when the values add up to the system's score of the model (the class, the column map, the sums).

    A model that adds its leaves up in single precision (xgboost) is held to the leaves it routes each row
    to: their double-precision sum must be the engine's exactly, and its own score may differ from that
    by its rounding, at most one unit of single precision per tree times the leaves' magnitudes.
    """
    rows = background[:_CHECKED_ROWS]
    try:
        values, base = engine.explain(rows)
        score = model_score(estimator)(rows)
        total = values.sum(axis=1) + base
        slack = np.zeros(len(rows))
        if table.routed is not None:
            routed, magnitude = table.leaves_reached(table.rows(engine.inputs.transform(rows)))
            if not np.allclose(table.sign * total, routed, rtol=0, atol=1e-9 * (1.0 + magnitude.max())):
                return False
            slack = (len(table.nodes["roots"]) + 1) * _SINGLE_ROUNDOFF * magnitude
    except Exception:
        return False
    if engine.output == "log-odds":
        # The logistic function shrinks differences: the slack on the log-odds bounds the probabilities'.
        total = 1.0 / (1.0 + np.exp(-total))
    return bool(np.all(np.abs(total - score) <= 1e-6 + 1e-6 * np.abs(score) + slack))


def _fitting_background(table, inputs, background, players, seed):
    """(the background the engine's memory bound admits, the sentence that says it was drawn down, or None)."""
    budget = memory_budget()
    width = len(inputs.owners) if inputs.grouped else background.shape[1]

    def needed(m):
        return _treeshap.estimate_bytes(m=m, p=width, **players, **table.nodes)

    full = needed(len(background))
    if full <= budget:
        return background, None
    low, high = 0, len(background)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if needed(middle) <= budget else (low, middle)
    if low == 0:
        return None, (f"The tree engine would need about {_gigabytes(needed(1))} for this model's trees, more "
                      f"than its bound of {_gigabytes(budget)}.")
    note = (f"The tree engine's tables against all {len(background):,} rows would take about {_gigabytes(full)}, "
            f"more than its bound of {_gigabytes(budget)}: the values are against a seeded draw of {low:,} of them.")
    return _draw(background, low, seed), note


def tree_contributions(estimator, inputs, background, seed):
    """(the tree engine of a tree model or None, the sentence that says why a tree model is not read or None)."""
    if inputs is None:
        return None, None
    try:
        table = read_trees(inputs.model, inputs.positive, is_regressor_like(estimator))
    except TreeNotRead as reason:
        return None, str(reason)
    if table is None:
        return None, None
    players = _players(inputs, background.shape[1])
    try:
        rows, memory_note = _fitting_background(table, inputs, _draw(background, TREE_BACKGROUND, seed), players,
                                                seed)
        if rows is None:
            return None, memory_note
        engine = TreeContributions(table, inputs, rows, players)
    except ValueError as error:
        # A path that splits on more distinct features than the engine's masks hold goes the permutation way.
        return None, _PATH_NOTE if "more than 64 features" in str(error) else _MISREAD_NOTE
    engine.memory_note = memory_note
    if not _adds_up(engine, table, estimator, background):
        return None, f"{_MISREAD_NOTE} {_SPARSE_NOTE}" if inputs.sparse else _MISREAD_NOTE
    return engine, None
