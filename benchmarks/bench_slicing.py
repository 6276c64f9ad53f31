"""Histogram slicing: the native engine beside the plain numpy procedure on the same input.

The numpy side is the slicers' own ``_fit1d``/``_fit2d`` (masks per bin,
np.average, the metric function per box); the engine side is the same search
through ``kelvra._core.slicing``, with its column conversions and the records
built back in Python. The set-up both share (per-sample scores, threshold
value) is done once outside the timing.
Searches over 1,000,000 rows: one feature with 100 bins, two features with
10 x 10 bins; an additive metric (MSE) and a non-additive one (AUC); the
weak-spot form and the overfit form.

Last, the two-feature weak-spot search on one thread beside the memory floor
of its one grouping of the rows by (first-feature bin, second-feature bin): the
two slice columns read, the scores and weights read and written once, at the
machine's measured copy bandwidth (the regrouping of the rows of joined
regions comes on top and depends on the data): how far the engine is from the
memory limit, and how much the threads add on this machine at its current load.
"""

import os

import numpy as np

import kelvra
from _timing import best_time, print_ratio
from kelvra.diagnoser import _slicing
from kelvra.diagnoser.frailzone import HistogramSlicing
from kelvra.diagnoser.overfit import HistogramDetector

N = 1_000_000
NAMES = ["a", "b"]


def data(metric, gen, n):
    x = gen.uniform(size=(n, 2))
    if metric == "MSE":
        y = np.sin(6 * x[:, 0]) + x[:, 1] + gen.normal(scale=0.3, size=n)
        pred = np.sin(6 * x[:, 0]) + gen.normal(scale=0.3 + 0.5 * x[:, 1], size=n)
    else:
        y = (x[:, 0] + x[:, 1] + gen.normal(scale=0.4, size=n) > 1).astype(float)
        pred = np.clip(0.5 * (x[:, 0] + x[:, 1]) + gen.normal(scale=0.2, size=n), 0, 1)
    return x, y, pred


def weak_case(metric, features, bins, gen):
    x, y, pred = data(metric, gen, N)
    w = gen.uniform(0.5, 2.0, N)
    slicer = HistogramSlicing(slice_features=features, bins=bins, min_samples=100, metric=metric)
    slicer.feature_names = NAMES
    # The set-up shared by both ways (per-sample scores, threshold, columns) is
    # done once; only the search is timed.
    if slicer.is_metric_additive:
        scores = slicer.scoring_func(y, pred)
    else:
        scores = slicer.scoring_func(y, pred, sample_weight=_slicing.positive_weights(w))
    slicer.threshold_value = slicer.threshold * slicer._mean_score(scores, w)
    slicer.fidx = [0] if len(features) == 1 else [0, 1]
    native = "scores" if slicer.is_metric_additive else metric

    def run(use_engine):
        if use_engine:
            c1 = x[:, 1] if len(features) == 2 else None
            return slicer._search_native(x[:, 0], c1, y, pred, scores, w, native)
        if len(features) == 1:
            return slicer._fit1d(x[:, 0], y, pred, scores, sample_weight=w)
        return slicer._fit2d(x[:, :2], y, pred, scores, sample_weight=w)

    return run


def overfit_case(metric, features, bins, gen):
    x, y, pred = data(metric, gen, N)
    cut = int(0.7 * N)
    test_pred = pred[cut:] + (gen.normal(scale=0.3, size=N - cut) if metric == "MSE" else 0.0)
    if metric != "MSE":
        test_pred = np.clip(test_pred + gen.normal(scale=0.15, size=N - cut), 0, 1)
    train_x, train_y, train_pred = x[:cut], y[:cut], pred[:cut]
    test_x, test_y = x[cut:], y[cut:]
    detector = HistogramDetector(slice_features=features, bins=bins, min_samples=100, metric=metric, threshold=1.05)
    detector.feature_names = NAMES
    detector.threshold_value = (detector.threshold - 1) * detector.scoring_func(train_y, train_pred)
    detector.fidx = [0] if len(features) == 1 else [0, 1]

    def run(use_engine):
        if use_engine:
            two = len(features) == 2
            return detector._search_native(train_x[:, 0], test_x[:, 0], train_x[:, 1] if two else None,
                                           test_x[:, 1] if two else None, train_y, test_y, train_pred,
                                           test_pred, None, None, metric)
        if len(features) == 1:
            return detector._fit1d(train_x[:, 0], test_x[:, 0], train_y, test_y, train_pred, test_pred)
        return detector._fit2d(train_x[:, :2], test_x[:, :2], train_y, test_y, train_pred, test_pred)

    return run


def main():
    gen = np.random.default_rng(0)
    cases = [
        ("weak-spot 1 feature, 100 bins", weak_case, ["a"], 100),
        ("weak-spot 2 features, 10 x 10 bins", weak_case, ["a", "b"], 10),
        ("overfit 1 feature, 100 bins", overfit_case, ["a"], 100),
        ("overfit 2 features, 10 x 10 bins", overfit_case, ["a", "b"], 10),
    ]
    print(f"histogram slicing over {N:,} rows (best of 3 engine runs, 1 numpy run)")
    for label, make, features, bins in cases:
        for metric in ("MSE", "AUC"):
            run = make(metric, features, bins, gen)
            engine = best_time(lambda: run(True), 3)[0]
            numpy = best_time(lambda: run(False), 1)[0]
            print_ratio(f"{label}, {metric}", engine, numpy, digits=4, plain_digits=3, ratio_digits=0)
    memory_floor(gen)


def memory_floor(gen):
    """The two-feature MSE search on one thread against the time its regroupings need at copy bandwidth."""
    run = weak_case("MSE", ["a", "b"], 10, gen)
    threads = kelvra.threads.get_num_threads()
    kelvra.threads.set_num_threads(1)
    try:
        one_thread = best_time(lambda: run(True), 3)[0]
    finally:
        kelvra.threads.set_num_threads(threads)
    many = best_time(lambda: run(True), 3)[0]
    source = np.random.default_rng(1).normal(size=4 * N)
    target = np.empty_like(source)
    copy_seconds = best_time(lambda: np.copyto(target, source), 5)[0]
    bandwidth = 2 * source.nbytes / copy_seconds  # bytes read + written per second
    # The grouping reads both slice columns, and reads and writes the scores and the weights.
    moved = (2 + 2 * 2) * 8 * N
    print(f"two features, MSE, load average {os.getloadavg()[0]:.1f}: engine on 1 thread {one_thread:.4f} s, "
          f"on {threads} threads {many:.4f} s; its grouping of the rows moves {moved / 1e6:.0f} MB, "
          f"{moved / bandwidth:.4f} s at this machine's copy bandwidth of {bandwidth / 1e9:.1f} GB/s")


if __name__ == "__main__":
    main()
