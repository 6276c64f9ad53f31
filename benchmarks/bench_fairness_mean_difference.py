"""The mean-difference group sums on the native engine against the plain numpy way.

A search over re-binned features scores each configuration's predictions on
the same group columns: N_ROWS test rows, two pairs of 0/1 indicator columns
(four groups, each row in one group of a pair at random), one call per
configuration. The plain way: per group its weight and weighted score by
masked sums, and the spread of the score. The ratios sums engine on the same
columns is timed beside it.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_fairness_mean_difference.py [N_ROWS ...]
"""

import sys

import numpy as np

from _timing import best_time, print_ratio
from kelvra._core import fairness

CALLS = 200


def case(n_rows):
    gen = np.random.default_rng(0)
    score = gen.normal(size=n_rows)
    weights = np.empty((n_rows, 4), order="F")
    weights[:, 0] = gen.uniform(size=n_rows) < 0.5
    weights[:, 1] = 1 - weights[:, 0]
    weights[:, 2] = gen.uniform(size=n_rows) < 0.4
    weights[:, 3] = 1 - weights[:, 2]
    return score, [weights[:, g] for g in range(4)], np.array([0, 2]), np.array([1, 3])


def plain(score, columns, reference, protected):
    seen = ~np.isnan(score)
    weight = [column[(column != 0) & ~np.isnan(column)].sum() for column in columns]
    weighted = [(column * score)[seen & (column != 0) & ~np.isnan(column)].sum() for column in columns]
    sums = np.array([[weight[p], weight[r], weighted[p], weighted[r]] for r, p in zip(reference, protected)])
    return sums, np.std(score[seen], ddof=1)


def main():
    sizes = [int(arg) for arg in sys.argv[1:]] or [20_000, 1_000_000]
    for n_rows in sizes:
        score, columns, reference, protected = case(n_rows)
        calls = max(3, CALLS * 20_000 // n_rows)

        def engine():
            for _ in range(calls):
                out = fairness.mean_difference_sums(score, columns, reference, protected, n_threads=1)
            return out

        def numpy_way():
            for _ in range(calls):
                out = plain(score, columns, reference, protected)
            return out

        def ratios():
            for _ in range(calls):
                fairness.ratio_sums("adverse_impact_ratio", score, None, columns, reference, protected,
                                    np.array([0.0]), n_threads=1)

        engine_time, (sums, _, std) = best_time(engine)
        plain_time, (want_sums, want_std) = best_time(numpy_way)
        ratio_time, _ = best_time(ratios)
        worst = float(np.max(np.abs(sums[:, 0, :] - want_sums) / np.maximum(np.abs(want_sums), 1)))
        print(f"{n_rows:,} rows, 2 pairs, {calls} calls: {engine_time / calls * 1e3:.3f} ms a call "
              f"(the ratio sums {ratio_time / calls * 1e3:.3f} ms)")
        print_ratio("mean-difference sums", engine_time, plain_time, "plain numpy", digits=3,
                    note=f"  (largest relative difference {worst:.1e}, spread {abs(std[0] - want_std):.1e})")


if __name__ == "__main__":
    main()
