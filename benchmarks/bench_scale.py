"""Every diagnose key at scale, measured against the model's own predict.

Builds a regression and a classification table of N rows x 52 features (50
numerical, 2 categorical; 20 % test rows), trains GLM and XGB2 through the
Experiment facade and runs every diagnose key twice. Per key it prints:

- the first call's time and the repeated call's time (cached diagnosers and
  model-scale arrays make the second one cheaper),
- the first call's time as a multiple of one ``predict`` over the test rows,
- the peak growth of the process's resident memory during the first call.

The keys that fit new models (reliability's quantile models or calibration,
the hard-sample and worst-cluster resilience schemes, extra rows on request) are
expected to cost what those fits cost: for them the time spent inside the
fits (sklearn/xgboost ``fit`` methods, timed where the key calls them) and the
key's time as a multiple of it are printed too. The others stay within 10
predicts.

Usage: ``python benchmarks/bench_scale.py [N_ROWS] [--with-schemes]`` (default
1,000,000 rows; ``--with-schemes`` adds the two resilience schemes that train
models of their own). The models are trained once per task.
"""

import functools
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

ARGS = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
N_ROWS = int(ARGS[0]) if ARGS else 1_000_000
# The hard-sample and worst-cluster schemes train a boosted model or ten
# k-means clusterings on the training rows: minutes at full size, so on request.
WITH_SCHEMES = "--with-schemes" in sys.argv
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
# The resilience schemes that train models of their own, run beside the keys.
FITTING_SCHEMES = ("hard-sample", "worst-cluster")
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


class FitTimer:
    """Wall time spent inside the ``fit`` of the model classes the diagnostics train (outermost calls only)."""

    def __init__(self):
        self.seconds = 0.0
        self._depth = threading.local()
        from sklearn.calibration import CalibratedClassifierCV
        from sklearn.cluster import KMeans
        from sklearn.ensemble import GradientBoostingRegressor, HistGradientBoostingRegressor
        from sklearn.isotonic import IsotonicRegression
        from xgboost import XGBClassifier, XGBRegressor
        for cls in (HistGradientBoostingRegressor, GradientBoostingRegressor, KMeans, IsotonicRegression,
                    CalibratedClassifierCV, XGBRegressor, XGBClassifier):
            cls.fit = self._timed(cls.fit)

    def _timed(self, fit):
        @functools.wraps(fit)
        def wrapper(*args, **kwargs):
            depth = getattr(self._depth, "value", 0)
            self._depth.value = depth + 1
            start = time.perf_counter()
            try:
                return fit(*args, **kwargs)
            finally:
                self._depth.value = depth
                if depth == 0:
                    self.seconds += time.perf_counter() - start
        return wrapper


FITS = None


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
        print(f"{'key':28s} {'first s':>9s} {'again s':>9s} {'x predict':>10s} {'peak MB':>9s} "
              f"{'fits s':>8s} {'x fits':>7s}")
        runs = [(key, OPTIONS.get(key, {})) for key in DIAGNOSE_LIST
                if key not in CLASSIFICATION_ONLY or task == "classification"]
        if WITH_SCHEMES:
            runs += [("resilience_perf", {"resilience_method": scheme}) for scheme in FITTING_SCHEMES]
        for key, options in runs:
            label = key if "resilience_method" not in options else f"{key} {options['resilience_method']}"
            FITS.seconds = 0.0
            with PeakMemory() as memory:
                first, result = timed(lambda: exp.model_diagnose(model=model, show=key, **options))
            fits = FITS.seconds
            again, _ = timed(lambda: exp.model_diagnose(model=model, show=key, **options))
            plt.close("all")
            note = (result.msg or "")[:40]
            fitted = f"{fits:8.2f} {first / fits:7.2f}" if fits > 0 else f"{'':8s} {'':7s}"
            print(f"{label:28s} {first:9.2f} {again:9.2f} {first / predict_time:10.1f} "
                  f"{memory.growth / 2 ** 20:9.0f} {fitted}  {note}")


def main():
    global FITS
    print(f"kelvra {kelvra.__version__}; threads {kelvra.threads.get_num_threads()}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    gen = np.random.default_rng(0)
    FITS = FitTimer()  # read per key: the training of the models under diagnosis is not counted
    for task in ("regression", "classification"):
        run_task(task, gen)


if __name__ == "__main__":
    main()
