"""Exact SHAP values of an EBM from its additive terms.

The model's raw score (a regressor's prediction, a classifier's log-odds) is
its intercept plus one table per main effect and per pair. Against a
background B the interventional Shapley values are, term by term:

- main effect f(x_j): to feature j, f(x_j) minus its mean over B;
- pair f(x_j, x_k): half of the two ways the pair can be completed, to j
  ``[g_j(x_j) - m + f(x_j, x_k) - g_k(x_k)] / 2`` and to k symmetrically,
  where g_j(x_j) is the mean of f(x_j, b_k) over the background rows b,
  g_k(x_k) the mean of f(b_j, x_k), and m the mean of f(b_j, b_k).

g_j is itself a table on j's grid: the pair table weighted by the background's
share of rows in each cell along k. Every table is evaluated by the models'
native effect engine.
"""

import numpy as np

from ..models.utils import count_cells, evaluate_effects
from ._response import is_regressor_like


class AdditiveContributions:
    """SHAP values of the main and pairwise effect tables of an EBM."""

    def __init__(self, estimator, background):
        self.output = "prediction" if is_regressor_like(estimator) else "log-odds"
        self._n_features = background.shape[1]
        items = [item for order in estimator.effects_.values() for item in order.values()]
        self._fidx = [tuple(int(j) for j in item["fidx"]) for item in items]
        self._grids = [[np.asarray(g, dtype=float) for g in item["split_unique_list"]] for item in items]
        self._values = [np.asarray(item["values"], dtype=float) for item in items]
        self._means = self._terms(background).mean(axis=0)
        self._base = float(estimator.intercept_) + float(self._means.sum())
        self._pairs = self._pair_margins(background)

    def _terms(self, X):
        return evaluate_effects(X, self._fidx, self._grids, self._values, single_precision=False, per_effect=True)

    def _pair_margins(self, background):
        """For each pair (position, j, k): g_j on j's grid and g_k on k's grid, as one-feature tables."""
        pairs = [e for e, fidx in enumerate(self._fidx) if len(fidx) == 2]
        fidx, grids, values = [], [], []
        for e in pairs:
            j, k = self._fidx[e]
            share_j, share_k = (counts / len(background) for counts in
                                count_cells(background, [(j,), (k,)], [[self._grids[e][0]], [self._grids[e][1]]]))
            fidx += [(j,), (k,)]
            grids += [[self._grids[e][0]], [self._grids[e][1]]]
            values += [self._values[e] @ share_k, share_j @ self._values[e]]
        return pairs, fidx, grids, values

    def explain(self, X):
        terms = self._terms(X) - self._means
        values = np.zeros((len(X), self._n_features))
        pairs, fidx, grids, tables = self._pairs
        margins = evaluate_effects(X, fidx, grids, tables, single_precision=False, per_effect=True) if pairs else None
        for e, term_fidx in enumerate(self._fidx):
            if len(term_fidx) == 1:
                values[:, term_fidx[0]] += terms[:, e]
        for position, e in enumerate(pairs):
            j, k = self._fidx[e]
            centred_j = margins[:, 2 * position] - self._means[e]
            centred_k = margins[:, 2 * position + 1] - self._means[e]
            # terms[:, e] is f(x) - m; each feature gets half of its own gain and half of the last step.
            values[:, j] += 0.5 * (centred_j + terms[:, e] - centred_k)
            values[:, k] += 0.5 * (centred_k + terms[:, e] - centred_j)
        return values, np.full(len(X), self._base)
