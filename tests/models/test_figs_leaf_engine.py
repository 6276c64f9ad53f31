"""The native leaf-value engine of the logistic tree sums against the numpy reading over a fitted tree."""

import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from kelvra._core import figs as engine


def numpy_node_values(tree, X, newton, gradient, own, penalty, max_step):
    """Node by node: the rows through it, their leaves' values weighted by Newton weight."""
    leaf = tree.apply(X)
    passes = tree.decision_path(X).toarray().astype(bool)
    leaf_value = {}
    for k in np.unique(leaf):
        rows = leaf == k
        h = newton[rows].sum()
        leaf_value[k] = (newton[rows] * own[rows]).sum() / h + np.clip(gradient[rows].sum() / (h + penalty),
                                                                        -max_step, max_step)
    row_value = np.array([leaf_value[k] for k in leaf])
    weight = np.array([newton[passes[:, k]].sum() for k in range(tree.tree_.node_count)])
    value = np.array([(newton * row_value)[passes[:, k]].sum() / w if w > 0 else 0.0
                      for k, w in enumerate(weight)])
    return value, weight


@pytest.mark.parametrize("n, leaves, penalty", [(40, 4, 1.0), (2000, 32, 0.0), (2000, 32, 5.0)])
def test_node_values_equal_the_numpy_reading(n, leaves, penalty):
    gen = np.random.default_rng(n + leaves)
    X = gen.normal(size=(n, 3))
    tree = DecisionTreeRegressor(max_leaf_nodes=leaves, min_samples_leaf=3, random_state=0).fit(X, X[:, 0] ** 2)
    fit_rows = X[: n // 2]  # some leaves reached by no row
    p = gen.uniform(0.001, 0.999, size=len(fit_rows))
    target = (gen.uniform(size=len(fit_rows)) < 0.3).astype(float)
    newton, gradient, own = p * (1 - p), target - p, gen.normal(size=len(fit_rows))
    value, weight = engine.newton_node_values(tree.apply(fit_rows), newton, gradient, own,
                                              tree.tree_.children_left, tree.tree_.children_right, penalty, 4.0)
    expected_value, expected_weight = numpy_node_values(tree, fit_rows, newton, gradient, own, penalty, 4.0)
    np.testing.assert_allclose(weight, expected_weight, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(value, expected_value, rtol=1e-10, atol=1e-12)


def test_rows_and_nodes_outside_the_tree_are_refused():
    left, right = np.array([1, -1, -1]), np.array([2, -1, -1])
    ones = np.ones(2)
    with pytest.raises(ValueError, match="does not reach a leaf"):
        engine.newton_node_values(np.array([0, 1]), ones, ones, ones, left, right, 1.0, 4.0)
    with pytest.raises(ValueError, match="child outside"):
        engine.newton_node_values(np.array([1, 2]), ones, ones, ones, np.array([1, -1, 0]), np.array([2, -1, 1]),
                                  1.0, 4.0)
    with pytest.raises(ValueError, match="one entry per row"):
        engine.newton_node_values(np.array([1, 2]), ones[:1], ones, ones, left, right, 1.0, 4.0)


class _FreshOutputs:
    """Each tree's outputs predicted afresh on the rows as given, whenever asked: no output is held."""

    def __init__(self, trees, X):
        self.trees, self.X = trees, X

    def __getitem__(self, k):
        return self.trees[k].predict(self.X)


def _backfitted_afresh(model, X, y):
    """The sum's trees grown as the fit grows them, every output predicted again from double-precision rows."""
    from kelvra.models import figs

    target = model._target(y)
    weights = np.ones(len(target))
    model.intercept_ = model._start(target, weights)
    trees, budget = [], model.max_iter
    fresh = _FreshOutputs(trees, X)
    possible = min(2 ** model.max_depth, len(X) // 5)
    while budget > 0 and len(trees) < figs.MAX_TREES:
        tree = model._fit_tree(X, target, weights, trees, fresh, None, min(budget + 1, possible))
        if figs._splits(tree) == 0:
            break
        trees.append(tree)
        budget -= figs._splits(tree)
        for _ in range(figs.BACKFIT_SWEEPS):
            for k in range(len(trees)):
                trees[k] = model._fit_tree(X, target, weights, trees, fresh, k, figs._splits(trees[k]) + 1)
    return trees


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_held_tree_outputs_grow_the_trees_that_fresh_predictions_grow(kind):
    from kelvra.models.figs import FIGSClassifier, FIGSRegressor

    gen = np.random.default_rng(4)
    X = gen.normal(size=(1500, 5)) * [1, 3, 0.1, 1, 100]
    y = X[:, 0] * X[:, 1] + np.sin(3 * X[:, 2]) + gen.normal(size=1500)
    y = (y > 0).astype(int) if kind == "classifier" else y
    make = FIGSClassifier if kind == "classifier" else FIGSRegressor
    fitted = make(max_depth=2, max_iter=15).fit(X, y)
    reference = _backfitted_afresh(make(max_depth=2, max_iter=15), X, y)
    assert len(fitted.sklearn_trees_) == len(reference) > 2
    for got, expected in zip(fitted.sklearn_trees_, reference):
        for field in ("feature", "threshold", "children_left", "value"):
            np.testing.assert_array_equal(getattr(got.tree_, field), getattr(expected.tree_, field))
    # The sum read from rows converted once equals each tree's own predict of the double-precision rows, added up.
    total = np.zeros(len(X))
    for tree in reference:
        total += tree.predict(X)
    raw = fitted.decision_function(X) if kind == "classifier" else fitted.predict(X)
    np.testing.assert_array_equal(raw, fitted.intercept_ + total)
