"""Memory of the leaderboard's re-score after outliers are left out, against a copy of the model matrix.

A generated table (rows x 20 normal columns), two built-in models; rows are
left out, then the leaderboard is read again. Printed: the traced peak of the
re-score and the process's growth, beside the matrix one copy of it would take.
Usage: python benchmarks/bench_leaderboard_rescore.py [rows]
"""

import sys
import tracemalloc

import numpy as np
import pandas as pd

import kelvra


def resident_megabytes():
    with open("/proc/self/statm") as handle:
        return int(handle.read().split()[1]) * 4096 / 2**20


def main(n_rows=200_000, n_columns=20):
    gen = np.random.default_rng(0)
    table = pd.DataFrame(gen.normal(size=(n_rows, n_columns)), columns=[f"x{j}" for j in range(n_columns)])
    table["y"] = table["x0"] + table["x1"] ** 2 + gen.normal(size=n_rows)
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model=["glm", "tree"])
    exp.model_api.get_leaderboard()
    matrix = exp.dataset.model_matrix().nbytes / 2**20
    exp.dataset.update_outlier(np.arange(0, n_rows, 50))
    before = resident_megabytes()
    tracemalloc.start()
    exp.model_api.get_leaderboard()
    peak = tracemalloc.get_traced_memory()[1] / 2**20
    tracemalloc.stop()
    grown = resident_megabytes() - before
    print(f"leaderboard re-score of 2 models at {n_rows:,} rows: traced peak {peak:.1f} MB, process +{grown:.1f} MB; "
          f"one copy of the matrix {matrix:.1f} MB (peak / copy {peak / matrix:.2f})")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 200_000)
