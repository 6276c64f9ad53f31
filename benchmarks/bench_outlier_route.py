"""Routing rows through the k-means tree: the native engine beside the numpy walk.

The numpy walk evaluates every internal node's hyperplane on all rows and
carries full-length masks (one matrix-vector product per node); the engine
follows each row's own path.  A tree of 10 leaves over 1,000,000 x 20 rows.

Run: PYTHONPATH=src python benchmarks/bench_outlier_route.py [--rows N]
"""

import argparse

import numpy as np

from _timing import best_time, print_ratio
from kelvra.data.outlier_detection import CentroidFork


def numpy_route(model, X):
    produced = []

    def dfs(node_id, flag):
        node = model.tree_[node_id]
        if node["is_leaf"]:
            produced.append(np.array(node_id * flag))
            return
        left_flag = np.dot(X, node["kmeans_coef"]) + node["kmeans_intercept"] < 0
        dfs(node["left_child_id"], np.logical_and(left_flag, flag))
        dfs(node["right_child_id"], np.logical_and(~left_flag, flag))

    dfs(1, np.ones(X.shape[0]) * True)
    return np.sum(produced, axis=0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    gen = np.random.default_rng(0)
    centres = gen.normal(0, 4, size=(12, 20))
    train = np.vstack([gen.normal(c, 1.0, size=(400, 20)) for c in centres])
    model = CentroidFork(n_components=3, min_samples_leaf=100, max_leaves=10, max_depth=6, min_distance=0.0)
    model.fit(train)
    print(f"tree: {len(model.leaf_idx_list_)} leaves, {model.node_count_} nodes")
    X = centres[gen.integers(0, 12, size=args.rows)] + gen.normal(size=(args.rows, 20))
    Xs = model.scaler_.transform(X)
    engine_s, leaves = best_time(lambda: model.predict_leaf_id(Xs))
    plain_s, reference = best_time(lambda: numpy_route(model, Xs))
    coef, intercept, _, _ = model._tree_arrays()
    clear = (np.abs(Xs @ coef.T + intercept) > 1e-9).all(axis=1)
    assert np.array_equal(leaves[clear], reference[clear])
    print_ratio(f"routing {args.rows:,} x 20", engine_s, plain_s, "numpy walk")


if __name__ == "__main__":
    main()
