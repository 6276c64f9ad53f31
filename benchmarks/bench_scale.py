"""Every diagnose key at scale, measured against the model's own predict.

Builds a regression and a classification table of N rows x 52 features (50
numerical, 2 categorical; 20 % test rows), trains GLM and XGB2 through the
Experiment facade and runs every diagnose key twice. Per key it prints:

- the first call's time and the repeated call's time (cached diagnosers and
  model-scale arrays make the second one cheaper),
- the first call's time as a multiple of one ``predict`` over the test rows,
- the peak growth of the process's resident memory during the first call.

The keys that fit new models (reliability's quantile models, the hard-sample
and worst-cluster resilience schemes) are expected to cost what those fits
cost; the others stay within 10 predicts.

Usage: ``python benchmarks/bench_scale.py [N_ROWS]`` (default 1,000,000); the
models are trained once per task, which dominates the run at full size.
"""

import gc
import os
import sys
import threading
import time

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import kelvra  # noqa: E402
from kelvra.config import DIAGNOSE_LIST  # noqa: E402

N_ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
N_NUMERIC = 50
MODELS = ("glm", "xgb2")

# Options that make each key do its full work (the others keep their defaults).
OPTIONS = {
    "accuracy_residual": {"show_feature": "x0"},
    "reliability_marginal": {"show_feature": "x0"},
    "frailzone": {"slice_features": ["x0", "x1"]},
    "overfit": {"slice_features": ["x0", "x1"]},
    "resilience_shift_histogram": {"show_feature": "x0"},
    "resilience_shift_density": {"show_feature": "x0"},
    "robustness_perf": {"perturb_features": ["x0", "x1", "x2"]},
    "robustness_perf_worst": {"perturb_features": ["x0", "x1", "x2"]},
}
CLASSIFICATION_ONLY = ("accuracy_plot", "reliability_perf", "reliability_calibration")
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class PeakMemory:
    """Largest resident size seen while the block runs (sampled every 5 ms), minus the size at entry."""

    def __enter__(self):
        gc.collect()
        self.start = self.peak = resident_bytes()
        self._running = True
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while self._running:
            self.peak = max(self.peak, resident_bytes())
            time.sleep(0.005)

    def __exit__(self, *exc):
        self._running = False
        self._thread.join()
        self.peak = max(self.peak, resident_bytes())
        self.growth = self.peak - self.start


def make_table(task, gen):
    x = gen.normal(size=(N_ROWS, N_NUMERIC))
    frame = pd.DataFrame(x, columns=[f"x{j}" for j in range(N_NUMERIC)])
    frame["region"] = gen.choice(["north", "south", "east", "west"], size=N_ROWS)
    frame["grade"] = gen.choice(list("abcdefgh"), size=N_ROWS)
    signal = (x[:, 0] + 0.5 * x[:, 1] ** 2 - x[:, 2] * x[:, 3] + 0.3 * (frame["region"] == "north")
              + gen.normal(scale=0.5, size=N_ROWS))
    frame["target"] = (signal > np.median(signal)).astype(int) if task == "classification" else signal
    return frame


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def run_task(task, gen):
    exp = kelvra.Experiment()
    exp.data_loader(data=make_table(task, gen))
    exp.data_prepare(target="target", task_type=task, test_ratio=0.2, random_state=0, silent=True)
    for model in MODELS:
        fit_time, trained = timed(lambda: exp.model_train(model=[model]))
        if trained.msg:
            print(f"{task} {model}: training failed: {trained.msg}")
            continue
        pipeline = exp.model_api.custom_model_dict[model]
        x_test = pipeline.get_data(test=True)[0]
        predict = pipeline.estimator.predict_proba if task == "classification" else pipeline.estimator.predict
        predict_time = min(timed(lambda: predict(x_test))[0] for _ in range(3))
        print(f"\n{task} / {model}: {N_ROWS:,} rows, {len(x_test):,} test rows; training {fit_time:.1f} s, "
              f"one predict over the test rows {predict_time * 1000:.1f} ms")
        print(f"{'key':28s} {'first s':>9s} {'again s':>9s} {'x predict':>10s} {'peak MB':>9s}  note")
        for key in DIAGNOSE_LIST:
            if key in CLASSIFICATION_ONLY and task != "classification":
                continue
            options = OPTIONS.get(key, {})
            with PeakMemory() as memory:
                first, result = timed(lambda: exp.model_diagnose(model=model, show=key, **options))
            again, _ = timed(lambda: exp.model_diagnose(model=model, show=key, **options))
            plt.close("all")
            note = (result.msg or "")[:40]
            print(f"{key:28s} {first:9.2f} {again:9.2f} {first / predict_time:10.1f} "
                  f"{memory.growth / 2 ** 20:9.0f}  {note}")


def main():
    print(f"kelvra {kelvra.__version__}; threads {kelvra.threads.get_num_threads()}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    gen = np.random.default_rng(0)
    for task in ("regression", "classification"):
        run_task(task, gen)


if __name__ == "__main__":
    main()
