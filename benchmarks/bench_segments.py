"""Ranking segments by their score: the grouped metrics engine against the literal loop.

1,000,000 test rows, 10 features cut into 100 quantile buckets each: 1,000
overlapping segments. Every segment is scored with one metric and the segments
are ranked, as the segmented diagnostics do.

- engine: ``segment_scores`` with the features' segment labels that the
  service keeps beside its segments (one pass of the grouped metrics engine
  per feature, the features on the package's threads);
- engine from row sets alone: the same, the labels rebuilt from the row sets;
- loop: per segment ``mean(scoring_func(y[rows], pred[rows]))`` with
  ``get_scoring_metric(metric, average=False)``, the plain per-segment way.

Both rank with one ``argsort``; the scores are checked to agree.

Growth of the service (``--growth``, also run by default after the ranking):
on the table of ``_user_table`` at 100,000 and 1,000,000 rows (20 % test rows)
with XGB2 trained through ``Experiment``, a first
``segmented_diagnose(show="segment_table")`` (the service built anew) and the
``accuracy_table`` of a segment (segments 1 to 4, each diagnosed once), each the best of three, with the peak growth
of resident memory, and the exponent of each call's growth between the two
sizes (time ~ rows ** exponent), per task.
"""

import sys
import warnings

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402

from _timing import best_time, print_ratio  # noqa: E402
from _user_table import trained_experiment  # noqa: E402
from bench_scale import PeakMemory  # noqa: E402
from kelvra.diagnoser.utils import get_scoring_metric  # noqa: E402
from kelvra.workflow._segment_scores import loop_scores, segment_scores  # noqa: E402

N_ROWS = 1_000_000
N_FEATURES, N_BINS = 10, 100
REPEATS = 3


def make_segments(gen):
    """Row positions of each quantile bucket of each feature (ascending, as the service holds them),
    and per feature the bucket label of every row."""
    segments, layers = [], []
    for f in range(N_FEATURES):
        column = gen.uniform(size=N_ROWS)
        edges = np.quantile(column, np.linspace(0, 1, N_BINS + 1))
        bucket = np.clip(np.searchsorted(edges[1:-1], column, side="right"), 0, N_BINS - 1)
        order = np.argsort(bucket, kind="stable")
        counts = np.bincount(bucket, minlength=N_BINS)
        segments += np.split(order, np.cumsum(counts)[:-1])
        layers.append((list(range(f * N_BINS, (f + 1) * N_BINS)), bucket.astype(np.int64)))
    return segments, layers


def rank(scores, sign):
    return np.argsort(-sign * scores, kind="stable")


def main():
    gen = np.random.default_rng(0)
    segments, layers = make_segments(gen)
    y_reg = gen.normal(size=N_ROWS)
    pred = y_reg + gen.normal(scale=0.5, size=N_ROWS)
    y_cls = (gen.uniform(size=N_ROWS) < 0.3).astype(float)
    proba = np.round(np.clip(0.3 * y_cls + 0.7 * gen.uniform(size=N_ROWS), 0, 1), 3)
    print(f"{len(segments)} segments over {N_ROWS:,} rows ({N_FEATURES} features x {N_BINS} bins)")
    for metric, y, score in (("MSE", y_reg, pred), ("AUC", y_cls, proba), ("ACC", y_cls, (proba > 0.5) * 1.0)):
        _, sign, func, _, _ = get_scoring_metric(metric, average=False)
        engine_time, engine = best_time(lambda: segment_scores(metric, func, y, score, segments, layers=layers),
                                        REPEATS)
        sets_time, from_sets = best_time(lambda: segment_scores(metric, func, y, score, segments), 1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            loop_time, plain = best_time(lambda: loop_scores(func, y, score, segments), 1)
        worst = float(max(np.nanmax(np.abs(engine - plain)), np.nanmax(np.abs(from_sets - plain))))
        same_order = np.array_equal(rank(engine, sign), rank(plain, sign))
        print_ratio(f"{metric} ranking", engine_time, loop_time, "per-segment loop", ratio_digits=1,
                    note=f"  (largest difference {worst:.1e}, same ranking: {same_order})")
        print_ratio(f"{metric} ranking from row sets alone", sets_time, loop_time, "per-segment loop",
                    ratio_digits=1)


GROWTH_ROWS = (100_000, 1_000_000)


def service_calls(exp):
    """{call: (best seconds, peak memory growth in MB)} of a first segment table and one segment's accuracy table."""
    def first_table():
        exp._services.pop(("segmented", "xgb2"), None)
        return exp.segmented_diagnose(model="xgb2", show="segment_table")

    segment_ids = iter(range(1, 2 + REPEATS))

    def accuracy():  # each time another segment: its first diagnosis
        return exp.segmented_diagnose(model="xgb2", show="accuracy_table", segment_id=next(segment_ids))

    out = {}
    for name, call in (("segment_table", first_table), ("accuracy_table", accuracy)):
        with PeakMemory() as memory:
            result = call()
        assert result.msg is None or name == "accuracy_table", result.msg
        seconds, _ = best_time(call, REPEATS)
        out[name] = (seconds, memory.growth / 2**20)
    return out


def growth_main():
    for task in ("regression", "classification"):
        measured = {}
        for n_rows in GROWTH_ROWS:
            exp = trained_experiment(n_rows, task)
            measured[n_rows] = service_calls(exp)
            del exp
            for name, (seconds, megabytes) in measured[n_rows].items():
                print(f"{task} {n_rows:>9,} rows: {name:<15s} {seconds:7.3f} s, peak +{megabytes:.0f} MB")
        small, large = GROWTH_ROWS
        for name in ("segment_table", "accuracy_table"):
            exponent = np.log(measured[large][name][0] / measured[small][name][0]) / np.log(large / small)
            print(f"{task} {name}: time grows as rows ** {exponent:.2f} from {small:,} to {large:,} rows")


if __name__ == "__main__":
    if "--growth" not in sys.argv:
        main()
    growth_main()
