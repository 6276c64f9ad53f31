"""Two-sample distances: the native engine beside the usual numpy/scipy way.

- PSI, WD1 and KS of every column of two 1,000,000 x 50 samples: one engine call
  per measure against a Python loop of numpy (PSI) or scipy (WD1, KS) calls,
  for row-major input and for the column-major layout of DataFrame values;
- the same measures on one column of 1,000,000 values;
- the energy distance of two 20,000 x 10 samples against the pairwise mean
  distances of scipy's cdist taken in row chunks (the engine keeps O(n) memory).

Run: PYTHONPATH=src python benchmarks/bench_distance.py [--rows N] [--columns K]
"""

import argparse

import numpy as np
from scipy import stats
from scipy.spatial.distance import cdist

from _timing import best_time, print_ratio
from kelvra._core import distance


def psi_numpy(a, b, n_bins=10, eps=1e-4):
    pooled = np.concatenate([a, b])
    edges = np.unique(np.quantile(pooled, np.linspace(0, 1, n_bins + 1)))
    p = np.maximum(np.histogram(a, edges)[0] / len(a), eps)
    q = np.maximum(np.histogram(b, edges)[0] / len(b), eps)
    return np.sum((p - q) * np.log(p / q))


def energy_pairwise(x, y, chunk=2000):
    """Mean pairwise distances by chunks of rows, never the whole n x m matrix."""

    def mean_distance(u, v):
        total = 0.0
        for start in range(0, len(u), chunk):
            total += cdist(u[start:start + chunk], v).sum()
        return total / (len(u) * len(v))

    return np.sqrt(2 * mean_distance(x, y) - mean_distance(x, x) - mean_distance(y, y))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--columns", type=int, default=50)
    parser.add_argument("--energy-rows", type=int, default=20_000)
    args = parser.parse_args()

    gen = np.random.default_rng(0)
    rows, cols = args.rows, args.columns
    s1 = gen.normal(size=(rows, cols))
    s2 = gen.normal(0.05, 1.1, size=(rows, cols))

    measures = [
        ("PSI (quantile bins)", lambda: distance.psi_columns(s1, s2, 10, True, 1e-4),
         lambda a, b: psi_numpy(a, b), "numpy"),
        ("WD1", lambda: distance.wd1_columns(s1, s2), stats.wasserstein_distance, "scipy"),
        ("KS", lambda: distance.ks_columns(s1, s2), lambda a, b: stats.ks_2samp(a, b).statistic, "scipy"),
    ]
    total_engine = total_reference = 0.0
    timings = {}
    for label, engine_call, reference, reference_name in measures:
        engine_seconds, got = best_time(engine_call, 1)
        reference_seconds, expected = best_time(lambda: [reference(s1[:, j], s2[:, j]) for j in range(cols)], 1)
        assert np.allclose(got, expected, rtol=1e-9, atol=1e-12), label
        print_ratio(f"{label} over {cols} columns x {rows} rows", engine_seconds, reference_seconds, reference_name)
        total_engine += engine_seconds
        total_reference += reference_seconds
        timings[label] = reference_seconds
    print_ratio(f"all three over {cols} columns", total_engine, total_reference, "numpy/scipy")

    # A DataFrame's values come column-major: the engine then reads each
    # column in place, with no transposition.
    f1, f2 = np.asfortranarray(s1), np.asfortranarray(s2)
    for label, engine_call, reference_seconds in [
        ("PSI (quantile bins)", lambda: distance.psi_columns(f1, f2, 10, True, 1e-4), timings["PSI (quantile bins)"]),
        ("WD1", lambda: distance.wd1_columns(f1, f2), timings["WD1"]),
        ("KS", lambda: distance.ks_columns(f1, f2), timings["KS"]),
    ]:
        engine_seconds = best_time(engine_call, 1)[0]
        print_ratio(f"{label} over {cols} column-major columns", engine_seconds, reference_seconds, "numpy/scipy")
    del f1, f2

    a, b = s1[:, 0].copy(), s2[:, 0].copy()
    for label, engine_call, reference, reference_name in [
        ("PSI one column", lambda: distance.psi(a, b, 10, True, 1e-4), lambda: psi_numpy(a, b), "numpy"),
        ("WD1 one column", lambda: distance.wd1(a, b), lambda: stats.wasserstein_distance(a, b), "scipy"),
        ("KS one column", lambda: distance.ks(a, b), lambda: stats.ks_2samp(a, b).statistic, "scipy"),
    ]:
        engine_seconds, got = best_time(engine_call, 1)
        reference_seconds, expected = best_time(reference, 1)
        assert np.isclose(got, expected, rtol=1e-9), label
        print_ratio(f"{label} ({rows} values)", engine_seconds, reference_seconds, reference_name)

    n = args.energy_rows
    x = gen.uniform(size=(n, 10))
    y = gen.uniform(size=(n, 10)) ** 1.1
    engine_seconds, got = best_time(lambda: distance.energy(x, y), 1)
    reference_seconds, expected = best_time(lambda: energy_pairwise(x, y), 1)
    assert np.isclose(got, expected, rtol=1e-8), "energy"
    print_ratio(f"energy distance {n} x {n} rows, 10 columns", engine_seconds, reference_seconds,
                "numpy pairwise (chunked cdist)")
    engine_seconds = best_time(lambda: distance.energy(x, y, n_threads=1), 1)[0]
    print_ratio("energy distance, engine on one thread", engine_seconds, reference_seconds,
                "numpy pairwise (chunked cdist)")


if __name__ == "__main__":
    main()
