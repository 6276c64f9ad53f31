"""The generated table the scale benchmarks share: N rows x 52 columns as a user's table holds them.

40 floats (three of them with a few missing values), 9 integer codes, 3
categories ("gender", "region", "grade") and 0.1 % duplicated rows, with a
regression or a 0/1 target; ``trained_experiment`` prepares it (20 % test rows)
and trains XGB2 through ``Experiment``. The name does not start with ``bench_`` so that
``make bench`` does not run it as a benchmark.
"""

import numpy as np
import pandas as pd

import kelvra

N_FLOATS, N_CODES = 40, 9
NAN_COLUMNS = ("f0", "f1", "f2")


def user_table(n_rows, task="classification", seed=0):
    gen = np.random.default_rng(seed)
    x = gen.normal(size=(n_rows, N_FLOATS))
    frame = pd.DataFrame(x, columns=[f"f{j}" for j in range(N_FLOATS)])
    for name in NAN_COLUMNS:
        frame.loc[gen.uniform(size=n_rows) < 0.001, name] = np.nan
    for j in range(N_CODES):
        frame[f"c{j}"] = gen.integers(0, 3 + 2 * j, size=n_rows)
    frame["gender"] = gen.choice(["male", "female"], size=n_rows)
    frame["region"] = gen.choice(["north", "south", "east", "west"], size=n_rows)
    frame["grade"] = gen.choice(list("abcdefgh"), size=n_rows)
    signal = (x[:, 3] + 0.5 * x[:, 4] ** 2 - x[:, 5] * x[:, 6] + 0.3 * (frame["gender"] == "male")
              + 0.1 * frame["c0"] + gen.normal(scale=0.5, size=n_rows))
    frame["target"] = (signal > np.median(signal)).astype(int) if task == "classification" else signal
    # Each chosen row repeats the one chosen before it.
    duplicated = gen.choice(n_rows, size=max(n_rows // 1000, 2), replace=False)
    rows = np.arange(n_rows)
    rows[duplicated[1:]] = duplicated[:-1]
    return frame.iloc[rows].reset_index(drop=True)


def trained_experiment(n_rows, task="classification"):
    exp = kelvra.Experiment()
    exp.data_loader(data=user_table(n_rows, task))
    exp.data_summary(silent=True)
    exp.data_prepare(target="target", task_type=task, test_ratio=0.2, random_state=0)
    exp.model_train(model=["xgb2"])
    return exp
