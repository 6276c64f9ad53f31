"""Local linear models of ReLU networks: the native engine equals the numpy reference."""

import numpy as np
import pytest

from kelvra._core import relu as engine


def reference(X, weights, biases):
    """Forward pass with masks, regions by np.unique of the masks, then the masked product chain."""
    masks, values = [], X
    for W, b in zip(weights[:-1], biases[:-1]):
        z = values @ W + b
        masks.append(z > 0)
        values = np.where(z > 0, z, 0.0)
    output = values @ weights[-1] + biases[-1]
    pattern = np.hstack(masks) if masks else np.zeros((len(X), 0), dtype=bool)
    unique, inverse = np.unique(pattern, axis=0, return_inverse=True)
    coefs = []
    for row in unique:
        A, c, start = np.eye(X.shape[1]), np.zeros(X.shape[1]), 0
        for W, b in zip(weights[:-1], biases[:-1]):
            keep = row[start:start + W.shape[1]]
            start += W.shape[1]
            A, c = (A @ W) * keep, (c @ W + b) * keep
        coefs.append(np.concatenate([c @ weights[-1] + biases[-1], (A @ weights[-1]).ravel()]))
    return np.ravel(inverse), np.array(coefs), np.ravel(output)


def network(sizes, seed):
    gen = np.random.default_rng(seed)
    weights = [gen.normal(size=(a, b)) for a, b in zip(sizes[:-1], sizes[1:])]
    biases = [gen.normal(size=b) for b in sizes[1:]]
    return weights, biases


def same_partition(a, b):
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


@pytest.mark.parametrize("sizes, n", [((3, 5, 1), 200), ((4, 6, 4, 1), 500), ((2, 1), 50)],
                         ids=["one-hidden", "two-hidden", "linear"])
def test_regions_and_maps_equal_the_reference(sizes, n):
    weights, biases = network(sizes, 1)
    X = np.random.default_rng(2).normal(size=(n, sizes[0]))
    region, coefs, counts = engine.local_linear(X, weights, biases)
    ref_region, ref_coefs, output = reference(X, weights, biases)
    assert same_partition(region, ref_region)
    np.testing.assert_allclose(coefs[region], ref_coefs[ref_region], rtol=0, atol=1e-12)
    np.testing.assert_allclose(coefs[region, 0] + (coefs[region, 1:] * X).sum(axis=1), output, rtol=0, atol=1e-10)
    np.testing.assert_array_equal(counts, np.bincount(region))
    assert region[0] == 0 and (np.diff(np.maximum.accumulate(region)) <= 1).all()  # ids by first appearance


def test_zero_pre_activation_is_inactive_and_edge_partitions():
    W1, b1 = np.array([[1.0, -1.0]]), np.array([0.0, 0.0])
    W2, b2 = np.array([[2.0], [3.0]]), np.array([0.5])
    X = np.array([[0.0], [1.0], [-1.0], [0.0]])
    region, coefs, counts = engine.local_linear(X, [W1, W2], [b1, b2])
    # x = 0 leaves both units at exactly 0: inactive, the constant map.
    assert region.tolist() == [0, 1, 2, 0] and counts.tolist() == [2, 1, 1]
    np.testing.assert_array_equal(coefs, [[0.5, 0.0], [0.5, 2.0], [0.5, -3.0]])
    # One region when every unit is always active; every row its own region when each differs.
    single = engine.local_linear(np.array([[1.0], [2.0], [3.0]]), [np.array([[1.0]]), np.array([[1.0]])],
                                 [np.array([0.0]), np.array([0.0])])
    assert single[2].tolist() == [3]
    steps = np.array([[1.0, 1.0, 1.0]])
    own = engine.local_linear(np.array([[0.5], [1.5], [2.5]]), [steps, np.ones((3, 1))],
                              [np.array([0.0, -1.0, -2.0]), np.array([0.0])])
    assert own[0].tolist() == [0, 1, 2]
    with pytest.raises(ValueError, match="one output unit"):
        engine.local_linear(X, [W1], [b1])
