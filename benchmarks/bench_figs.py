"""Leaf values of the logistic tree sums: the native engine against the numpy reading.

The reference sums each leaf's Newton weights, residuals and own log-odds
with np.bincount and each split node's leaves through the tree's decision
path (a sparse rows-by-nodes matrix).
"""

import numpy as np
from sklearn.tree import DecisionTreeRegressor

from _timing import best_time, print_ratio
from kelvra._core import figs as engine


def numpy_node_values(tree, X, leaf, newton, gradient, own, penalty, max_step):
    nodes = tree.tree_.node_count
    hessian = np.bincount(leaf, newton, nodes)
    reached = hessian > 0
    leaf_value = np.zeros(nodes)
    leaf_value[reached] = np.bincount(leaf, newton * own, nodes)[reached] / hessian[reached] + np.clip(
        np.bincount(leaf, gradient, nodes)[reached] / (hessian[reached] + penalty), -max_step, max_step)
    passes = tree.decision_path(X).T.tocsr()
    weight = passes @ newton
    total = passes @ (newton * leaf_value[leaf])
    return np.divide(total, weight, out=np.zeros(nodes), where=weight > 0), weight


def main():
    gen = np.random.default_rng(0)
    for n in (100_000, 1_000_000):
        X = gen.normal(size=(n, 5))
        tree = DecisionTreeRegressor(max_depth=5, random_state=0).fit(X[:20_000], X[:20_000, 0] ** 2 + X[:20_000, 1])
        leaf = tree.apply(X)
        p = gen.uniform(0.01, 0.99, size=n)
        newton, gradient, own = p * (1 - p), (gen.uniform(size=n) < 0.3) - p, gen.normal(size=n)
        structure = tree.tree_
        t_engine, (value, weight) = best_time(lambda: engine.newton_node_values(
            leaf, newton, gradient, own, structure.children_left, structure.children_right, 1.0, 4.0))
        t_ref, (value_ref, weight_ref) = best_time(
            lambda: numpy_node_values(tree, X, leaf, newton, gradient, own, 1.0, 4.0))
        np.testing.assert_allclose(value, value_ref, rtol=1e-9, atol=1e-12)
        print_ratio(f"leaf and node values, n={n}, depth-5 tree", t_engine, t_ref)


if __name__ == "__main__":
    main()
