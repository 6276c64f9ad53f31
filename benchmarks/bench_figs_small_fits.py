"""FIGS on small tables: the rows checked once a fit, beside the tree builder's checks at every call.

A FIGS fit grows up to a hundred small scikit-learn trees on the same float32
rows, and predicts with each on them. The package's fit lets the first tree's
fit check the rows and hands the rest the same array unchecked; the peer is
the same fit with the builder's checks run at every fit, prediction and leaf
lookup (``check_input=True`` forced), as scikit-learn does by default. Both
grow the same trees to the bit (asserted). Processor seconds, best of five,
one thread.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_figs_small_fits.py
"""

import time
from contextlib import contextmanager

import numpy as np
from sklearn.tree import DecisionTreeRegressor

import kelvra.threads
from kelvra.models.figs import FIGSClassifier, FIGSRegressor

from _timing import print_ratio


@contextmanager
def checked_at_every_call():
    originals = {name: getattr(DecisionTreeRegressor, name) for name in ("fit", "predict", "apply")}
    for name, method in originals.items():
        setattr(DecisionTreeRegressor, name, lambda self, *args, _method=method, check_input=True, **kwargs:
                _method(self, *args, check_input=True, **kwargs))
    try:
        yield
    finally:
        for name, method in originals.items():
            setattr(DecisionTreeRegressor, name, method)


def best_cpu(func, repeats=5):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.process_time()
        result = func()
        best = min(best, time.process_time() - start)
    return best, result


def trees(model):
    return [np.concatenate([t.tree_.threshold, t.tree_.value.ravel(), t.tree_.feature.astype(float)])
            for t in model.sklearn_trees_]


def main():
    kelvra.threads.set_num_threads(1)
    gen = np.random.default_rng(0)
    for n_rows, n_columns in ((200, 4), (1000, 4), (455, 30)):
        X = gen.normal(size=(n_rows, n_columns))
        y = X[:, 0] + X[:, 1] ** 2 + gen.normal(size=n_rows)
        weights = gen.uniform(0.5, 2.0, size=n_rows)
        for model, target in ((FIGSRegressor, y), (FIGSClassifier, (y > 1).astype(int))):
            ours_s, ours = best_cpu(lambda: model().fit(X, target, sample_weight=weights))
            with checked_at_every_call():
                peer_s, peer = best_cpu(lambda: model().fit(X, target, sample_weight=weights))
            assert all(np.array_equal(a, b) for a, b in zip(trees(ours), trees(peer), strict=True))
            print_ratio(f"{model.__name__}, {n_rows} rows x {n_columns}, {len(ours.sklearn_trees_)} trees",
                        ours_s, peer_s, "checked at every call", engine_name="checked once")


if __name__ == "__main__":
    main()
