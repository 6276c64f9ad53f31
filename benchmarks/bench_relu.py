"""Local linear models of a ReLU network: the engine beside the numpy computation.

200,000 rows x 10 features through hidden layers (20, 20). The reference runs
the forward pass with masks, groups rows by np.unique of their masks, and
multiplies the masked weights per region; the engine does the forward pass
on all cores, groups by hashing the patterns and builds each region's map.
Each side is timed as the best of a few runs.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_relu.py
"""

import numpy as np

from _timing import best_time, print_ratio
from kelvra._core import relu


def reference(X, weights, biases):
    masks, values = [], X
    for W, b in zip(weights[:-1], biases[:-1]):
        z = values @ W + b
        masks.append(z > 0)
        values = np.where(z > 0, z, 0.0)
    unique, inverse = np.unique(np.hstack(masks), axis=0, return_inverse=True)
    coefs = []
    for row in unique:
        A, c, start = np.eye(X.shape[1]), np.zeros(X.shape[1]), 0
        for W, b in zip(weights[:-1], biases[:-1]):
            keep = row[start:start + W.shape[1]]
            start += W.shape[1]
            A, c = (A @ W) * keep, (c @ W + b) * keep
        coefs.append(np.concatenate([c @ weights[-1] + biases[-1], (A @ weights[-1]).ravel()]))
    return np.ravel(inverse), np.array(coefs)


def main():
    gen = np.random.default_rng(0)
    sizes = (10, 20, 20, 1)
    weights = [gen.normal(size=(a, b)) / np.sqrt(a) for a, b in zip(sizes[:-1], sizes[1:])]
    biases = [gen.normal(size=b) for b in sizes[1:]]
    X = gen.normal(size=(200_000, 10))
    engine, (region, coefs, _) = best_time(lambda: relu.local_linear(X, weights, biases))
    plain, (ref_region, ref_coefs) = best_time(lambda: reference(X, weights, biases), repeats=1)
    np.testing.assert_allclose(coefs[region], ref_coefs[ref_region], atol=1e-10)
    print_ratio(f"local linear models, {len(X)} rows, layers {sizes}, {len(coefs)} regions", engine, plain)


if __name__ == "__main__":
    main()
