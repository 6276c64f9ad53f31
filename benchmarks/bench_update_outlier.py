"""Leaving out 1 % of the rows as outliers, beside the plain numpy way, at 100,000 and 1,000,000 rows.

``DataSet.update_outlier`` of 1 % of the rows (drawn at random), then the
training and test positions in use (``train_idx``, ``test_idx``), against the
plain way on the same positions: one flag per row marks the removed ones and
each part keeps its unflagged positions. The seconds of both are printed with
their ratio at each size, and the growth exponent of the package's way (the
slope of log seconds against log rows): 1 is linear in the rows.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_update_outlier.py
"""

import math

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

from _timing import best_time, print_ratio
from kelvra.data.base import DataSet

SIZES = (100_000, 1_000_000)


def prepared(n_rows):
    gen = np.random.default_rng(0)
    frame = pd.DataFrame(gen.normal(size=(n_rows, 5)), columns=[f"x{j}" for j in range(5)])
    dataset = DataSet(data=frame.assign(y=gen.normal(size=n_rows)))
    dataset.data_prepare(target_name="y", task_type="regression", test_ratio=0.2)
    return dataset, gen.choice(n_rows, n_rows // 100, replace=False)


def engine(dataset, removed):
    dataset.update_outlier([])
    dataset.update_outlier(removed)
    return dataset.train_idx, dataset.test_idx


def plain(n_rows, train, test, removed):
    flags = np.zeros(n_rows, dtype=bool)
    flags[removed] = True
    return train[~flags[train]], test[~flags[test]]


def main():
    seconds = []
    with threadpool_limits(1):
        for n_rows in SIZES:
            dataset, removed = prepared(n_rows)
            train, test = dataset.train_idx, dataset.test_idx
            got_time, got = best_time(lambda: engine(dataset, removed), repeats=5)
            ref_time, ref = best_time(lambda: plain(n_rows, train, test, removed), repeats=5)
            assert all(np.array_equal(a, b) for a, b in zip(got, ref))
            print_ratio(f"update_outlier of 1 % of {n_rows:,} rows", got_time, ref_time, digits=4)
            seconds.append(got_time)
    exponent = math.log(seconds[1] / seconds[0]) / math.log(SIZES[1] / SIZES[0])
    print(f"growth exponent of update_outlier: {exponent:.2f}")


if __name__ == "__main__":
    main()
