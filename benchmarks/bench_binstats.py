"""Per-bin sums (count, weight, weighted target) of many features: the engine beside the numpy loop.

1,000,000 rows x 50 features x 32 bins, with weights. The reference is one
searchsorted and three bincounts per feature; the engine walks each feature
once, features spread over the package's threads. Each side is timed as the
best of a few runs.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_binstats.py
"""

import numpy as np

from _timing import best_time, print_ratio
from kelvra.models._binstats import bin_sums, bin_sums_reference


def main():
    gen = np.random.default_rng(0)
    n, p, k = 1_000_000, 50, 32
    X = gen.normal(size=(n, p))
    y, w = gen.uniform(size=n), gen.uniform(size=n)
    edges = [np.concatenate([[-np.inf], np.sort(gen.normal(size=k - 1)), [np.inf]]) for _ in range(p)]
    engine, got = best_time(lambda: bin_sums(X, edges, y, w))
    plain, want = best_time(lambda: bin_sums_reference(X, edges, y, w))
    for a, b in zip(got, want):
        for u, v in zip(a, b):
            np.testing.assert_array_equal(u, v)
    print_ratio(f"bin sums, {n} rows x {p} features x {k} bins", engine, plain)


if __name__ == "__main__":
    main()
