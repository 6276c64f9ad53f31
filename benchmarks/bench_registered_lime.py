"""A registered model's first LIME view beside the lime package used directly, and beside its predictions.

The table and registered pipeline of ``bench_registered_explain_keys.py`` (40 floats, three with a few missing
values, 9 integer codes, 3 text columns; an ordinal encoder then a 50-iteration histogram gradient boosting,
fitted on the training rows as loaded). For each size:

- kelvra: ``model_explain(show="lime", sample_id=0)`` as the session's first view, figure included (its time,
  the time spent inside the model's own methods, and its peak memory above its start);
- lime: what a user of the package does with the same rows and model: a ``LimeTabularExplainer`` built on the
  training rows (the text columns as ordinal codes, told as categorical) and ``explain_instance`` of the first
  training row with as many samples and features, the samples handed to the pipeline's ``predict`` as a frame
  of the user's columns (codes read back as their labels); no figure.

Printed: both times and peaks, the predictions' time, and the ratios kelvra / lime and kelvra / predictions.
One thread a side (run it under ``taskset -c 4,5``); the sizes are run one after the other in one process.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_registered_lime.py [ROWS ...] [--classifier]
"""

import gc
import os
import sys
import time
import warnings

import lime.lime_tabular
import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

from _memory import Peak
from _user_table import user_table
from bench_registered_explain_keys import TEXT, _session
import kelvra

NUM_SAMPLES, NUM_FEATURES = 5000, 1000  # as the view draws and weighs them


def kelvra_view(exp, recorder):
    import matplotlib.pyplot as plt

    recorder.reset()
    recorder.sizes = False  # only the time inside the model is read here: no count of its inputs' sizes
    with Peak() as ours:
        result = exp.model_explain(model="own", show="lime", sample_id=0)
    plt.close("all")
    assert result.msg is None or result.msg_type == "info", result.msg
    return ours, recorder.seconds, result


def lime_direct(pipeline, train, task):
    """The lime package on the training rows, the text columns coded; returns (Peak, seconds inside predict)."""
    features = list(train.columns)
    text = [features.index(name) for name in TEXT]
    labels = {j: pd.Index(sorted(train.iloc[:, j].dropna().unique())) for j in text}
    numbers = train.copy()
    for j in text:
        numbers[features[j]] = labels[j].get_indexer(train.iloc[:, j])
    numbers = numbers.to_numpy(dtype=np.float64)
    method = pipeline.predict_proba if task == "classification" else pipeline.predict
    inside = [0.0]

    def predict(samples):
        frame = pd.DataFrame(samples, columns=features)
        for j in text:
            frame[features[j]] = labels[j][samples[:, j].astype(np.int64)]
        start = time.perf_counter()
        try:
            return method(frame)
        finally:
            inside[0] += time.perf_counter() - start

    with Peak() as peer:
        explainer = lime.lime_tabular.LimeTabularExplainer(
            numbers, mode=task, feature_names=features, categorical_features=text, discretize_continuous=False,
            random_state=0)
        explainer.explain_instance(numbers[0], predict, num_features=NUM_FEATURES, num_samples=NUM_SAMPLES)
    return peer, inside[0]


def rows_run(n_rows, task):
    frame = user_table(n_rows, task=task)
    features = [name for name in frame.columns if name != "target"]
    exp, recorder = _session(frame, task)
    ours, predicts, _ = kelvra_view(exp, recorder)
    pipeline = exp._model_pipeline("own").estimator.estimator
    train = frame.iloc[exp.dataset.train_idx][features].reset_index(drop=True)
    del exp, recorder
    gc.collect()
    peer, peer_predicts = lime_direct(pipeline, train, task)
    print(f"{n_rows:>9,} {task:<14} kelvra {ours.seconds:6.2f} s, +{ours.mb:5.0f} MB "
          f"(in the model {predicts:5.2f} s) | "
          f"lime {peer.seconds:6.2f} s, +{peer.mb:5.0f} MB (in the model {peer_predicts:5.2f} s) | "
          f"kelvra / lime {ours.seconds / peer.seconds:5.2f}x, kelvra / predictions "
          f"{ours.seconds / predicts:6.1f}x", flush=True)


def main():
    warnings.filterwarnings("ignore")
    import matplotlib

    matplotlib.use("Agg")
    kelvra.threads.set_num_threads(1)
    print(f"load average {os.getloadavg()[0]:.1f}; CPUs {sorted(os.sched_getaffinity(0))}; "
          f"kelvra from {os.path.dirname(kelvra.__file__)}", flush=True)
    task = "classification" if "--classifier" in sys.argv else "regression"
    with threadpool_limits(1):
        for n_rows in [int(arg) for arg in sys.argv[1:] if not arg.startswith("--")] or [100_000]:
            rows_run(n_rows, task)


if __name__ == "__main__":
    main()
