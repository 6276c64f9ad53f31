"""Training a built-in tree model through the experiment beside its bare fit: time and peak memory, one thread a side.

A table of N rows x 52 columns (40 normal, 9 integer codes, 3 one-hot) and a
target, prepared with 20 % test rows; every measurement runs in a fresh
interpreter, which trains the model once on 2,000 rows (imports), builds its
table (and, for the package, the prepared experiment), then times the call and reads its peak growth of resident memory
(the kernel's high-water mark, reset before the call, after the memory freed
during the set-up went back to the system).

- package: ``model_train(model=...)``, which fits the model on the training
  rows and scores it on every row for the leaderboard (its predictions held
  for the later services). The model-scale matrix of every row is left to
  the first later service that reads it.
- peer: the same estimator's bare ``fit`` on the training rows of the table
  (80 % of them) as a float64 array already held.

Each line prints both sides with the ratios. The peer holds its float64
training rows before its call; the package hands XGB1 its training rows in
float32 and the float64 values of its split features alone.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_tree_training_memory.py [N_ROWS ...] [--case NAME]
(default 300,000 and 1,000,000 rows; cases tree-regression, tree-classification, and on request figs-regression,
xgb2-regression, xgb1-regression)
"""

import ctypes
import gc
import sys

import numpy as np

from _memory import answered_as_child, cases_and_sizes, first_call, in_fresh_interpreter

CASES = ("tree-regression", "tree-classification")
EXTRA_CASES = ("figs-regression", "xgb2-regression", "xgb1-regression")
N_COLUMNS = 52


def make_table(n_rows, task, seed=0):
    gen = np.random.default_rng(seed)
    x = np.empty((n_rows, N_COLUMNS))
    x[:, :40] = gen.normal(size=(n_rows, 40))
    x[:, 40:49] = gen.integers(0, 7, size=(n_rows, 9))
    x[:, 49:] = np.eye(3)[gen.integers(0, 3, size=n_rows)]
    y = x[:, 0] * x[:, 1] + np.sin(x[:, 2]) + 0.2 * x[:, 40] + gen.normal(size=n_rows)
    if task == "classification":
        y = (y > np.median(y)).astype(int)
    return x, y


def experiment_of(n_rows, task):
    import pandas as pd

    import kelvra

    x, y = make_table(n_rows, task)
    frame = pd.DataFrame(x, columns=[f"x{j}" for j in range(N_COLUMNS)]).assign(target=y)
    del x, y
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type=task, test_ratio=0.2, random_state=0, silent=True)
    return exp


def package_side(model, task, n_rows):
    # The modules a first training imports are imported before the call: their memory is no training's.
    experiment_of(2_000, task).model_train(model=model)
    exp = experiment_of(n_rows, task)

    def run():
        result = exp.model_train(model=model)
        assert result.msg is None or "failed" not in result.msg, result.msg
    return run


def peer_side(model, task, n_rows):
    from kelvra.models import FIGSRegressor, TreeClassifier, TreeRegressor, XGB1Regressor, XGB2Regressor

    # The table's training rows (a random 80 %), held as a float64 array before the call.
    x, y = make_table(n_rows, task)
    train = np.sort(np.random.default_rng(0).permutation(n_rows)[: n_rows - n_rows // 5])
    x_train, y_train = x[train], y[train].astype(float)
    estimator = {("tree", "regression"): TreeRegressor, ("tree", "classification"): TreeClassifier,
                 ("figs", "regression"): FIGSRegressor,
                 # The experiment's setting of the boosted trees.
                 ("xgb2", "regression"): lambda: XGB2Regressor(reg_lambda=1),
                 ("xgb1", "regression"): XGB1Regressor}[model, task]()
    estimator.fit(x_train[:2_000], y_train[:2_000])

    def run():
        estimator.fit(x_train, y_train)
    return run


def measure(case, side, n_rows):
    """Seconds and peak MB of one side of one case, in this (fresh) interpreter."""
    from threadpoolctl import threadpool_limits

    import kelvra.threads

    model, task = case.split("-")
    kelvra.threads.set_num_threads(1)
    with threadpool_limits(1):
        call = (package_side if side == "package" else peer_side)(model, task, n_rows)
        gc.collect()
        # Memory freed while the set-up ran goes back to the system: a call that reused it would look smaller.
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        seconds, mb = first_call(call)
    return {"seconds": seconds, "mb": mb}


def main(argv):
    if answered_as_child(argv, measure):
        return
    cases, sizes = cases_and_sizes(argv, CASES, [300_000, 1_000_000])
    for n_rows in sizes:
        for case in cases:
            got, peer = (in_fresh_interpreter(__file__, case, side, n_rows) for side in ("package", "peer"))
            print(f"{case} at {n_rows:,} rows: package {got['seconds']:.2f} s, +{got['mb']:.0f} MB; "
                  f"bare fit {peer['seconds']:.2f} s, +{peer['mb']:.0f} MB; "
                  f"ratio {got['seconds'] / peer['seconds']:.2f}x time, {got['mb'] / max(peer['mb'], 1):.2f}x memory",
                  flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
