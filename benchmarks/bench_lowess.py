"""Lowess trend lines: the native engine beside statsmodels' lowess.

- One fit of 5,000 points (the residual plot's largest sample per class) with
  frac 0.1 and statsmodels' other defaults, checked to agree to rounding; on
  uniform x and on x with few distinct values (long runs of ties); the engine
  at the package's thread setting and on one thread.
- The classification residual plot of a 200,000-row record (two classes, two
  trend lines of 5,000 sampled points each), drawn with the engine and with
  statsmodels' lowess in its place: the whole plot, point clouds included.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_lowess.py
"""

import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from statsmodels.nonparametric.smoothers_lowess import lowess as statsmodels_lowess  # noqa: E402

import kelvra.threads  # noqa: E402
from _timing import best_time, print_ratio  # noqa: E402
from kelvra.diagnoser import accuracy as accuracy_module  # noqa: E402
from kelvra.diagnoser.utils import lowess_fit  # noqa: E402
from kelvra.utils import TestDataResult  # noqa: E402

N_POINTS = 5_000
PLOT_ROWS = 200_000
FRAC = 0.1
REPEATS = 3


def reference(y, x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return statsmodels_lowess(y, x, frac=FRAC)


def bench_fit(label, y, x):
    t_statsmodels, expected = best_time(lambda: reference(y, x), REPEATS)
    t_engine, got = best_time(lambda: lowess_fit(y, x, FRAC), REPEATS)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)
    print_ratio(label, t_engine, t_statsmodels, "statsmodels", digits=4)
    # The package's thread setting spreads the fits; one thread shows the engine alone.
    threads = kelvra.threads.get_num_threads()
    kelvra.threads.set_num_threads(1)
    try:
        t_single, _ = best_time(lambda: lowess_fit(y, x, FRAC), REPEATS)
    finally:
        kelvra.threads.set_num_threads(threads)
    print_ratio(f"{label}, one thread", t_single, t_statsmodels, "statsmodels", digits=4)


def residual_record(n, gen):
    x = gen.uniform(size=n)
    proba = 1 / (1 + np.exp(-3 * (x - 0.5)))
    label = gen.uniform(size=n) < proba
    return TestDataResult(key="accuracy_residual", value={
        "task_type": "classification", "feature": "x1", "type": "numerical", "plot_type": "with_class",
        "data": {"x": x, "residual": label - proba}})


def draw(record):
    fig = accuracy_module.Accuracy.plot_residual(record)
    lines = [line.get_xydata() for line in fig.axes[0].lines]
    plt.close(fig)
    return lines


def draw_with_statsmodels(record):
    engine_fit = accuracy_module.lowess_fit
    accuracy_module.lowess_fit = lambda y, x, frac: reference(y, x)
    try:
        return draw(record)
    finally:
        accuracy_module.lowess_fit = engine_fit


def main():
    gen = np.random.default_rng(0)
    x = gen.uniform(size=N_POINTS)
    y = np.abs(gen.uniform(size=N_POINTS) - x)
    bench_fit(f"lowess fit, {N_POINTS:,} points, uniform x", y, x)
    bench_fit(f"lowess fit, {N_POINTS:,} points, 20 distinct x", y, np.floor(x * 20))

    record = residual_record(PLOT_ROWS, gen)
    t_engine, got = best_time(lambda: draw(record), REPEATS)
    t_statsmodels, expected = best_time(lambda: draw_with_statsmodels(record), REPEATS)
    for a, b in zip(got, expected):
        np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)
    print_ratio(f"classification residual plot, {PLOT_ROWS:,} rows", t_engine, t_statsmodels, "statsmodels")


if __name__ == "__main__":
    main()
