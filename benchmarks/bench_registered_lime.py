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
A second line splits both sides into their phases: kelvra's explainer fitted (``fit_from_columns``: the
statistics of the training rows), its first frame's door work (``held_set``: which values each number column's
cells hold, built once a session), the lime package's ``explain_instance`` (the model's calls inside it) and
the figure (``plot_lime``, which the peer does not draw); lime's explainer built and its ``explain_instance``.
A third line sets a later view (the explainer and the door's sets held) beside lime's ``explain_instance``
alone on its built explainer, with and without kelvra's figure; a fourth adds to lime's side the pipeline's
call on the explained row alone (a frame of one row), which the view makes apart from the samples' call.
One thread a side (run it under ``taskset -c 4,5``); the sizes are run one after the other in one process.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_registered_lime.py [ROWS ...] [--classifier]
     [--repeat N]   (each side N times in turn, on a fresh session each, the best kept: for a busy machine)
"""

import gc
import os
import sys
import time
import warnings

import lime.lime_tabular
import numpy as np
import kelvra.explainer.lime as kelvra_lime
import kelvra.workflow.loaded_rows as loaded_rows
import pandas as pd
from threadpoolctl import threadpool_limits

from _memory import Peak
from _user_table import user_table
from bench_registered_explain_keys import TEXT, _session
import kelvra

NUM_SAMPLES, NUM_FEATURES = 5000, 1000  # as the view draws and weighs them


class Phases:
    """Seconds spent inside some functions while entered ({label: seconds}), their owners' attributes wrapped."""

    def __init__(self, *wrapped):
        self.wrapped, self.seconds = wrapped, {}

    def __enter__(self):
        self._held = []
        for owner, name, label in self.wrapped:
            original = owner.__dict__[name]
            function = original.__func__ if isinstance(original, staticmethod) else original

            def timed(*args, _function=function, _label=label, **kwargs):
                start = time.perf_counter()
                try:
                    return _function(*args, **kwargs)
                finally:
                    self.seconds[_label] = self.seconds.get(_label, 0.0) + time.perf_counter() - start
            setattr(owner, name, staticmethod(timed) if isinstance(original, staticmethod) else timed)
            self._held.append((owner, name, original))
        return self

    def __exit__(self, *exc):
        for owner, name, original in self._held:
            setattr(owner, name, original)

    def text(self, labels):
        return ", ".join(f"{label} {self.seconds.get(label, 0.0):.3f}" for label in labels)


def _kelvra_phases():
    return Phases((kelvra_lime.LIME, "fit_from_columns", "explainer"), (loaded_rows, "held_set", "door sets"),
                  (lime.lime_tabular.LimeTabularExplainer, "explain_instance", "explain_instance"),
                  (kelvra_lime.LIME, "plot_lime", "figure"))


KELVRA_PHASES = ("explainer", "door sets", "explain_instance", "figure")


def kelvra_view(exp, recorder):
    import matplotlib.pyplot as plt

    recorder.reset()
    recorder.sizes = False  # only the time inside the model is read here: no count of its inputs' sizes
    with _kelvra_phases() as phases, Peak() as ours:
        result = exp.model_explain(model="own", show="lime", sample_id=0)
    plt.close("all")
    assert result.msg is None or result.msg_type == "info", result.msg
    ours.phases = phases
    return ours, recorder.seconds, result


def lime_direct(pipeline, train, task):
    """The lime package on the training rows, the text columns coded; returns (Peak, seconds inside predict,
    seconds of explainer built, of explain_instance, of a second explain_instance on the built explainer, of
    the pipeline's call on the explained row alone as a frame of one row: the best of five)."""
    features = list(train.columns)
    text = [features.index(name) for name in TEXT]
    labels = {j: pd.Index(sorted(train.iloc[:, j].dropna().unique())) for j in text}
    numbers = train.copy()
    for j in text:
        numbers[features[j]] = labels[j].get_indexer(train.iloc[:, j])
    numbers = numbers.to_numpy(dtype=np.float64)
    method = pipeline.predict_proba if task == "classification" else pipeline.predict
    inside = [0.0]

    def frame_of(samples):
        frame = pd.DataFrame(samples, columns=features)
        for j in text:
            frame[features[j]] = labels[j][samples[:, j].astype(np.int64)]
        return frame

    def predict(samples):
        frame = frame_of(samples)
        start = time.perf_counter()
        try:
            return method(frame)
        finally:
            inside[0] += time.perf_counter() - start

    with Peak() as peer:
        explainer = lime.lime_tabular.LimeTabularExplainer(
            numbers, mode=task, feature_names=features, categorical_features=text, discretize_continuous=False,
            random_state=0)
        built = time.perf_counter()
        explainer.explain_instance(numbers[0], predict, num_features=NUM_FEATURES, num_samples=NUM_SAMPLES)
    built -= peer._clock
    spent = inside[0]
    start = time.perf_counter()
    explainer.explain_instance(numbers[0], predict, num_features=NUM_FEATURES, num_samples=NUM_SAMPLES)
    again = time.perf_counter() - start
    row = frame_of(numbers[:1])
    one_row = []
    for _ in range(5):
        start = time.perf_counter()
        method(row)
        one_row.append(time.perf_counter() - start)
    return peer, spent, built, peer.seconds - built, again, min(one_row)


def later_view(exp):
    """Seconds of a second view of the session (the explainer and the door's sets held) and of its figure."""
    import matplotlib.pyplot as plt

    with _kelvra_phases() as phases:
        start = time.perf_counter()
        exp.model_explain(model="own", show="lime", sample_id=0)
        seconds = time.perf_counter() - start
    plt.close("all")
    return seconds, phases.seconds.get("figure", 0.0)


def rows_run(n_rows, task, repeat=1):
    frame = user_table(n_rows, task=task)
    features = [name for name in frame.columns if name != "target"]
    best = None
    for _ in range(repeat):  # each side in turn, a fresh session for each first view
        exp, recorder = _session(frame, task)
        ours, predicts, _ = kelvra_view(exp, recorder)
        later, later_figure = later_view(exp)
        pipeline = exp._model_pipeline("own").estimator.estimator
        train = frame.iloc[exp.dataset.train_idx][features].reset_index(drop=True)
        del exp, recorder
        gc.collect()
        peer, peer_predicts, built, explained, again, one_row = lime_direct(pipeline, train, task)
        if best is None:
            best = [ours, predicts, later, later_figure, peer, peer_predicts, built, explained, again, one_row]
        else:  # the best of each time; the memory of the first turn
            if ours.seconds < best[0].seconds:
                best[0].seconds, best[0].phases, best[1] = ours.seconds, ours.phases, predicts
            if later < best[2]:
                best[2], best[3] = later, later_figure
            if peer.seconds < best[4].seconds:
                best[4].seconds, best[5], best[6], best[7] = peer.seconds, peer_predicts, built, explained
            best[8], best[9] = min(best[8], again), min(best[9], one_row)
    ours, predicts, later, later_figure, peer, peer_predicts, built, explained, again, one_row = best
    print(f"{n_rows:>9,} {task:<14} kelvra {ours.seconds:6.3f} s, +{ours.mb:5.0f} MB "
          f"(in the model {predicts:5.3f} s) | "
          f"lime {peer.seconds:6.3f} s, +{peer.mb:5.0f} MB (in the model {peer_predicts:5.3f} s) | "
          f"kelvra / lime {ours.seconds / peer.seconds:5.2f}x, kelvra / predictions "
          f"{ours.seconds / predicts:6.1f}x", flush=True)
    figure = ours.phases.seconds.get("figure", 0.0)
    print(f"{'':24} phases: kelvra {ours.phases.text(KELVRA_PHASES)} | lime explainer {built:.3f}, "
          f"explain_instance {explained:.3f} | kelvra without its figure / lime "
          f"{(ours.seconds - figure) / peer.seconds:5.2f}x", flush=True)
    print(f"{'':24} later view: kelvra {later:6.3f} s (figure {later_figure:.3f}) | lime explain_instance "
          f"{again:6.3f} s | kelvra / lime {later / again:5.2f}x, without its figure "
          f"{(later - later_figure) / again:5.2f}x", flush=True)
    # The view scores the explained row in a call of its own (its frame is the table's own row, by position):
    # the model's work on the frames the view gives it is lime's samples plus that one row.
    print(f"{'':24} the model's call on the explained row alone {one_row:6.3f} s | kelvra without its figure / "
          f"(lime explain_instance + that call) {(later - later_figure) / (again + one_row):5.2f}x", flush=True)


def main():
    warnings.filterwarnings("ignore")
    import matplotlib

    matplotlib.use("Agg")
    kelvra.threads.set_num_threads(1)
    print(f"load average {os.getloadavg()[0]:.1f}; CPUs {sorted(os.sched_getaffinity(0))}; "
          f"kelvra from {os.path.dirname(kelvra.__file__)}", flush=True)
    task = "classification" if "--classifier" in sys.argv else "regression"
    args = sys.argv[1:]
    repeat = 1
    if "--repeat" in args:
        at = args.index("--repeat")
        repeat = int(args[at + 1])
        del args[at:at + 2]
    with threadpool_limits(1):
        for n_rows in [int(arg) for arg in args if not arg.startswith("--")] or [100_000]:
            rows_run(n_rows, task, repeat)


if __name__ == "__main__":
    main()
