"""The package's thread policy on a loaded machine: each case under the policy beside its one-thread form.

The benchmark starts one busy process per CPU (and stops them at the end), then
times four small pieces of work that the libraries' own thread pools used to
slow down hundreds of times on a busy machine:
  * a depth-2 XGB2 fit on 2,000 rows;
  * the hard-sample resilience scheme on 150 rows;
  * the conformal regressor's calibration and evaluation (reliability) on 300 rows;
  * a GAM fit on 2,000 rows.
"policy" runs with the default setting (every core, one thread below the row
threshold); "one thread" sets the package to a single thread. The ratio is
policy time over one-thread time (best of five, the two settings taking turns so
that both meet the same load); the target is at most 1.3.

``--unguarded`` adds a third run with the row threshold switched off (every
pool on every core, as the libraries do on their own); on a loaded machine it
can take minutes.
"""

import multiprocessing as mp
import sys
import time

import numpy as np

import kelvra.threads as policy  # first: sets the OpenMP wait policy before any library loads
from _timing import best_time
from kelvra.diagnoser.reliability import Reliability
from kelvra.diagnoser.resilience import Resilience
from kelvra.models.gam import GAMRegressor
from kelvra.models.glm import GLMRegressor
from kelvra.models.xgb2.xgboost import XGB2Regressor

REPEATS = 5


def _spin(stop):
    while not stop.is_set():
        pass


def friedman(n_rows, seed=0):
    gen = np.random.default_rng(seed)
    x = gen.uniform(size=(n_rows, 5))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2
         + 10 * x[:, 3] + 5 * x[:, 4] + gen.normal(size=n_rows))
    return x, y


def xgb2_fit():
    x, y = friedman(2000)
    return lambda: XGB2Regressor(max_depth=2, random_state=0).fit(x, y)


def hard_sample_resilience():
    x, y = friedman(150)
    model = GLMRegressor().fit(x, y)
    rows = np.arange(150)
    return lambda: Resilience(model, "regression", method="hard-sample").fit(
        x, y, train_idx=rows[:100], test_idx=rows[100:])


def conformal_reliability():
    x, y = friedman(300)
    model = GLMRegressor().fit(x, y)
    rows = np.arange(300)
    return lambda: Reliability(model, "regression").fit(x, y, train_idx=rows[:200], test_idx=rows[200:])


def gam_fit():
    x, y = friedman(2000)
    return lambda: GAMRegressor().fit(x, y)


CASES = [("XGB2 fit, 2,000 rows", xgb2_fit), ("hard-sample resilience, 150 rows", hard_sample_resilience),
         ("conformal reliability, 300 rows", conformal_reliability), ("GAM fit, 2,000 rows", gam_fit)]


def timed(run, n_threads, threshold):
    """One timing of ``run`` under the given setting."""
    policy.set_num_threads(n_threads)
    policy.SMALL_WORK_ROWS = threshold
    return best_time(run, 1)[0]


def best_of_alternating(run, settings):
    """Best time of each setting, the settings taking turns so that they meet the same load."""
    best = [float("inf")] * len(settings)
    for _ in range(REPEATS):
        for k, (n_threads, threshold) in enumerate(settings):
            best[k] = min(best[k], timed(run, n_threads, threshold))
    return best


def main(unguarded=False):
    threshold = policy.SMALL_WORK_ROWS
    runs = [(label, make()) for label, make in CASES]
    for _, run in runs:  # warm imports and caches up before the machine is loaded
        run()
    n_busy = policy.available_cpus()
    stop = mp.Event()
    busy = [mp.Process(target=_spin, args=(stop,), daemon=True) for _ in range(n_busy)]
    for process in busy:
        process.start()
    time.sleep(0.5)
    print(f"{n_busy} busy processes on {policy.available_cpus()} CPUs; best of {REPEATS}")
    try:
        for label, run in runs:
            with_policy, single = best_of_alternating(run, [(None, threshold), (1, threshold)])
            line = (f"{label}: policy {with_policy:.3f} s, one thread {single:.3f} s, "
                    f"ratio {with_policy / single:.2f}")
            if unguarded:
                line += f", every pool on every core {timed(run, None, 0):.3f} s"
            print(line)
    finally:
        policy.set_num_threads(None)
        policy.SMALL_WORK_ROWS = threshold
        stop.set()
        for process in busy:
            process.join(5)
            if process.is_alive():
                process.terminate()


if __name__ == "__main__":
    main(unguarded="--unguarded" in sys.argv)
