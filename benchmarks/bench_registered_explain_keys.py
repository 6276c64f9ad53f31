"""Every explanation view of a registered model beside the predictions it makes, in one run.

The table of the scale benchmarks (40 floats, three of them with a few missing
values, 9 integer codes, 3 text columns), prepared with 20 % test rows; a
scikit-learn pipeline (the text columns ordinal-encoded, then a 50-iteration
histogram gradient boosting) fitted on the training rows as loaded and
registered, a regressor (and with ``--classifier`` a classifier too).

Each view (``model_explain(show=...)``, every key with its default options,
and the row-heavy ones again on every training row) runs twice:

1. once with the model's scoring methods counting what they are given (the
   view's time and peak memory above its start);
2. once with them keeping every input they are handed (frames of the user's
   columns given to the pipeline, and arrays given straight to its final step
   where a view scores the model's own inputs), spilled to disk as they come.
   The first run also sums the time spent inside the model's methods.

The peer is the predictions themselves: the pipeline's (or its final step's)
own method called on exactly those inputs, read back from disk outside the
timing, one call per call the view made; the SHAP views, which read the
trees rather than predict, are also set beside shap's ``TreeExplainer`` on
the final step and as many rows. Each line prints the view's time, the
predictions' time, their ratio, the view's peak memory, the peer's, and the
size of the largest input given at once.

The views run in the order listed, on one registered model: what the model's
adapter builds once and keeps (the table on the model scale, the sorted values
of a column whose cells are made), and what the service keeps (the rows the
dependence views draw, on the model scale, and their trace through the
pipeline), is paid for by the first view that needs it.
With ``--first`` each view is instead a session's first view: the same fitted
pipeline (a copy) registered on a freshly loaded and prepared table.

With ``--warm=N`` each view instead runs once to warm up and then N times
more: the line gives the median of those calls beside the median time spent
inside the model's scoring methods in them, and their ratio (what the view
spends of its own per unit of the model's time). ``--only="label;label"``
keeps the views named. With ``--figures`` too, the line also gives the median
time of the view's figure (its explainer's drawing function, from the record
to the finished ``Figure``) beside a bare matplotlib figure with the same
artists (the same figure size, image and colour bar, bars, curves, legend,
fixed tick labels, view limits, title and axis labels, tight layout), built from plain
matplotlib calls and timed on its own, and the ratio of the call less its
figure to the time inside the model.

Everything runs on one thread a side (run it under ``taskset -c 4,5``).

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_registered_explain_keys.py [ROWS ...] [--classifier |
     --classifier-only] [--keys=pfi,pdp,...] [--heavy] [--skip="label;label"] [--only="label;label"] [--first]
     [--warm=N [--figures]]
"""

import copy
import gc
import os
import pickle
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OrdinalEncoder
from threadpoolctl import threadpool_limits

from _memory import Peak
from _user_table import user_table
import kelvra

TEXT = ["gender", "region", "grade"]
METHODS = ("predict", "predict_proba", "decision_function")

# (label, show, options): every key with its defaults; the row-heavy ones again on all training rows.
VIEWS = [
    ("pfi", "pfi", {}),
    ("pdp f3", "pdp", {"uni_feature": "f3"}),
    # f0 has a few missing numbers: its curve leaves out the value standing for them.
    ("pdp f0", "pdp", {"uni_feature": "f0"}),
    ("pdp gender", "pdp", {"uni_feature": "gender"}),
    ("pdp f3 x f4", "pdp", {"bi_features": ["f3", "f4"]}),
    ("pdp gender x region", "pdp", {"bi_features": ["gender", "region"]}),
    ("ice f3", "ice", {"uni_feature": "f3"}),
    ("hstats", "hstats", {}),
    ("ale f3", "ale", {"uni_feature": "f3"}),
    ("ale f0", "ale", {"uni_feature": "f0"}),
    ("ale gender", "ale", {"uni_feature": "gender"}),
    ("ale c0", "ale", {"uni_feature": "c0"}),
    ("ale f3 x f4", "ale", {"bi_features": ["f3", "f4"]}),
    # In the data's units: each edge is read as the number of a cell holding it.
    ("ale f0, data units", "ale", {"uni_feature": "f0", "original_scale": True}),
    ("ale c0, data units", "ale", {"uni_feature": "c0", "original_scale": True}),
    ("shap_fi", "shap_fi", {}),
    ("shap_summary", "shap_summary", {}),
    ("shap_scatter f3", "shap_scatter", {"uni_feature": "f3"}),
    ("shap_waterfall", "shap_waterfall", {"sample_id": 0}),
    ("lime", "lime", {"sample_id": 0}),
]
ALL_ROWS = 1_000_000  # more than the rows: every training row
HEAVY = [
    ("pdp f3, all rows", "pdp", {"uni_feature": "f3", "sample_size": ALL_ROWS}),
    ("ale f3, all rows", "ale", {"uni_feature": "f3", "sample_size": ALL_ROWS}),
]


def _size(data):
    if isinstance(data, pd.DataFrame):
        return data.memory_usage(deep=True).sum()
    return np.asarray(data).nbytes


class Recorder:
    """Wraps the scoring methods of the pipeline and of its final step; counts (and may keep) their inputs.

    A call of the final step made by the pipeline's own method is the pipeline's call, not one of its own.
    """

    def __init__(self, pipeline):
        self.pipeline, self.final = pipeline, pipeline.steps[-1][1]
        self.keep_in = None
        self.inside = 0
        # Whether each input's size is measured (a deep count of a frame's text takes milliseconds: timed apart,
        # and taken off the view's time).
        self.sizes = True
        self.reset()
        for owner, level in ((pipeline, "pipeline"), (self.final, "final")):
            for method in METHODS:
                if hasattr(owner, method):
                    setattr(owner, method, self._wrapped(getattr(owner, method), level, method))

    def reset(self, keep_in=None):
        self.calls, self.rows, self.largest, self.keep_in, self.kept = 0, 0, 0, keep_in, []
        self.seconds = 0.0
        self.measuring = 0.0

    def _wrapped(self, method, level, name):
        def wrapped(X, *args, **kwargs):
            if level == "final" and self.inside:
                return method(X, *args, **kwargs)
            self.calls += 1
            self.rows += len(X)
            if self.sizes:
                start = time.perf_counter()
                self.largest = max(self.largest, _size(X))
                self.measuring += time.perf_counter() - start
            if self.keep_in is not None:
                path = os.path.join(self.keep_in, f"{len(self.kept):06d}.pkl")
                with open(path, "wb") as handle:
                    pickle.dump(X, handle, protocol=pickle.HIGHEST_PROTOCOL)
                self.kept.append((level, name, path))
            self.inside += 1
            start = time.perf_counter()
            try:
                return method(X, *args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
                self.inside -= 1
        return wrapped

    def unwrapped(self, level, name):
        owner = self.pipeline if level == "pipeline" else self.final
        return getattr(type(owner), name).__get__(owner)


class FigureClock:
    """Times the explainers' drawing functions, each call from the view's record to the finished figure."""

    DRAWERS = (("PDP", "plot_pdp"), ("PDP", "plot_ice"), ("PDP", "plot_hstats_fi"), ("ALE", "plot_ale"))

    def __init__(self):
        from kelvra import explainer

        self.seconds, self.last = 0.0, None
        for owner, name in self.DRAWERS:
            owner = getattr(explainer, owner)
            setattr(owner, name, staticmethod(self._timed(getattr(owner, name))))

    def _timed(self, draw):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                self.last = draw(*args, **kwargs)
                return self.last
            finally:
                self.seconds += time.perf_counter() - start
        return timed


def figure_plan(figure):
    """What a bare matplotlib figure needs to draw the artists of ``figure``'s first axes again, read from them."""
    from matplotlib.collections import LineCollection
    from matplotlib.ticker import FixedLocator

    ax = figure.axes[0]
    ticks = []
    for axis in (ax.xaxis, ax.yaxis):
        locator = axis.get_major_locator()
        if isinstance(locator, FixedLocator):
            locs = list(locator.locs)
            ticks.append((locs, [axis.get_major_formatter()(x, k) for k, x in enumerate(locs)]))
        else:
            ticks.append(None)
    rotation = ax.xaxis._major_tick_kw.get("labelrotation")
    return {
        "size": tuple(figure.get_size_inches()),
        "images": [(np.asarray(image.get_array()), image.get_extent()) for image in ax.images],
        "bars": [(r.get_x() + r.get_width() / 2, r.get_height(), r.get_width(), r.get_y()) for r in ax.patches],
        "collections": [(c.get_segments(), c.get_colors(), c.get_alpha(), c.get_linewidths())
                        for c in ax.collections if isinstance(c, LineCollection)],
        "lines": [(line.get_xdata(), line.get_ydata(), line.get_color(), line.get_linewidth(), line.get_label())
                  for line in ax.lines],
        "legend": ax.get_legend() is not None,
        "ticks": ticks,
        "rotation": rotation,
        "limits": (ax.get_xlim(), ax.get_ylim()),
        "texts": [(ax.get_title(), ax.title.get_fontsize()), (ax.get_xlabel(), ax.xaxis.label.get_fontsize()),
                  (ax.get_ylabel(), ax.yaxis.label.get_fontsize())],
    }


def bare_figure(plan):
    """The artists of ``plan`` drawn with plain matplotlib calls on a new figure of its own canvas."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure

    figure = Figure(figsize=plan["size"])
    FigureCanvasAgg(figure)
    ax = figure.subplots()
    for values, extent in plan["images"]:
        image = ax.imshow(values, interpolation="nearest", aspect="auto", extent=extent)
        figure.colorbar(image, ax=ax, orientation="vertical", use_gridspec=True)
    if plan["bars"]:
        x, height, width, bottom = zip(*plan["bars"])
        ax.bar(x, height, width=width, bottom=bottom)
    for segments, colors, alpha, widths in plan["collections"]:
        ax.add_collection(LineCollection(segments, colors=colors, alpha=alpha, linewidths=widths))
        ax.autoscale_view()
    for x, y, color, width, label in plan["lines"]:
        ax.plot(x, y, color=color, linewidth=width, label=label)
    if plan["legend"]:
        ax.legend(loc="best")
    for axis, fixed in zip((ax.xaxis, ax.yaxis), plan["ticks"]):
        if fixed is not None:
            axis.set_ticks(fixed[0], labels=fixed[1])
    if plan["rotation"]:
        ax.tick_params(axis="x", labelrotation=plan["rotation"])
    (title, title_size), (xlabel, x_size), (ylabel, y_size) = plan["texts"]
    ax.set_title(title, fontsize=title_size)
    ax.set_xlabel(xlabel, fontsize=x_size)
    ax.set_ylabel(ylabel, fontsize=y_size)
    ax.set_xlim(plan["limits"][0])
    ax.set_ylim(plan["limits"][1])
    figure.set_layout_engine("tight")
    return figure


def bare_figure_seconds(plan, repeats):
    """Median time of ``bare_figure(plan)`` over ``repeats`` builds, after a first one."""
    bare_figure(plan)
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        bare_figure(plan)
        seconds.append(time.perf_counter() - start)
    return float(np.median(seconds))


def _pipeline(classifier):
    encode = ColumnTransformer([("text", OrdinalEncoder(), TEXT)], remainder="passthrough")
    model = (HistGradientBoostingClassifier if classifier else HistGradientBoostingRegressor)(
        max_iter=50, random_state=0)
    return make_pipeline(encode, model)


def _fresh(exp):
    """Drop the explainers a service keeps between views, so that each view pays for its own."""
    for key, held in exp._services.items():
        if key[0] == "explain":
            for name in ("shap_obj", "shap_params", "lime_obj", "lime_params"):
                held[1].__dict__.pop(name, None)


def _peer(recorder):
    """Time and peak memory of the model's own methods on the kept inputs, each read back outside the timing."""
    seconds, peak = 0.0, 0.0
    for level, name, path in recorder.kept:
        with open(path, "rb") as handle:
            data = pickle.load(handle)
        method = recorder.unwrapped(level, name)
        with Peak() as one:
            method(data)
        seconds += one.seconds
        peak = max(peak, one.mb)
        del data
    return seconds, peak


def tree_explainer_seconds(pipeline, rows):
    """shap's TreeExplainer on the pipeline's final step, the rows (transformed) both background and explained."""
    import shap

    inputs = np.asarray(pipeline[:-1].transform(rows), dtype=float)
    with Peak() as peer:
        masker = shap.maskers.Independent(inputs, max_samples=len(inputs))
        shap.TreeExplainer(pipeline.steps[-1][1], data=masker, feature_perturbation="interventional").shap_values(
            inputs, check_additivity=False)
    return peer.seconds


def view_run(exp, recorder, label, show, options, spill, tree_peer=None):
    import matplotlib.pyplot as plt

    _fresh(exp)
    recorder.reset()
    # The garbage of what ran before (an earlier session's cycles) is collected now, not in the middle of the
    # view: a full collection of it takes a quarter of a second, charged to whichever view it falls in.
    gc.collect()
    with Peak() as ours:
        result = exp.model_explain(model="own", show=show, **options)
    plt.close("all")
    assert result.msg is None or result.msg_type == "info", result.msg
    calls, rows, largest, inside = recorder.calls, recorder.rows, recorder.largest, recorder.seconds
    # The recorder's own counting of the inputs' sizes is no part of the view.
    ours.seconds -= recorder.measuring
    _fresh(exp)
    keep = tempfile.mkdtemp(dir=spill)
    recorder.reset(keep_in=keep)
    exp.model_explain(model="own", show=show, **options)
    plt.close("all")
    recorder.keep_in = None
    seconds, peer_mb = _peer(recorder)
    shutil.rmtree(keep)
    ratio = ours.seconds / seconds if seconds else float("inf")
    note = "" if tree_peer is None else f" | shap TreeExplainer {tree_peer:.2f} s, {ours.seconds / tree_peer:.2f}x"
    print(f"{label:<18} kelvra {ours.seconds:7.2f} s (in the model {inside:6.2f} s), +{ours.mb:5.0f} MB | "
          f"predicts {seconds:7.2f} s, +{peer_mb:4.0f} MB, {calls} calls, {rows:,} rows | ratio {ratio:5.2f}x | "
          f"largest input {largest / 1e6:.0f} MB{note}", flush=True)


def warm_run(exp, recorder, label, show, options, repeats, clock=None):
    """Medians of ``repeats`` calls of the view after a first one: the call, and the time inside the model
    (with a ``FigureClock``, the view's figure too, beside a bare matplotlib figure of the same artists)."""
    import matplotlib.pyplot as plt

    recorder.sizes = False
    calls, inside, figures = [], [], []
    for repeat in range(repeats + 1):
        recorder.reset()
        if clock is not None:
            clock.seconds, clock.last = 0.0, None
        gc.collect()
        start = time.perf_counter()
        result = exp.model_explain(model="own", show=show, **options)
        seconds = time.perf_counter() - start
        plan = None if clock is None or clock.last is None else figure_plan(clock.last)
        plt.close("all")
        assert result.msg is None or result.msg_type == "info", result.msg
        if repeat:
            calls.append(seconds)
            inside.append(recorder.seconds)
            figures.append(0.0 if clock is None else clock.seconds)
    recorder.sizes = True
    call, model = float(np.median(calls)), float(np.median(inside))
    ratio = call / model if model else float("inf")
    note = ""
    if plan is not None:
        figure = float(np.median(figures))
        bare = bare_figure_seconds(plan, max(repeats, 10))
        rest = float(np.median(np.subtract(calls, figures)))
        note = (f" | figure {figure * 1e3:5.1f} ms, bare matplotlib {bare * 1e3:5.1f} ms | without the figure "
                f"{rest * 1e3:7.1f} ms, ratio {rest / model if model else float('inf'):5.2f}x")
    print(f"{label:<20} call {call * 1e3:7.1f} ms | in the model {model * 1e3:7.1f} ms | ratio {ratio:5.2f}x "
          f"| median of {repeats} warm calls{note}", flush=True)


def _session(frame, task, model=None):
    """(experiment, recorder): the table loaded and prepared, the pipeline (fitted here when not given) registered."""
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type=task, test_ratio=0.2, random_state=0, silent=True)
    if model is None:
        features = [name for name in frame.columns if name != "target"]
        train = frame.iloc[exp.dataset.train_idx][features].reset_index(drop=True)
        model = _pipeline(task == "classification").fit(train, frame["target"].iloc[exp.dataset.train_idx])
    result = exp.register(model, name="own")
    assert result.msg is None, result.msg
    return exp, Recorder(exp._model_pipeline("own").estimator.estimator)


def rows_run(n_rows, classifier, keys, heavy, spill, skipped=(), first=False, only=None, warm=0, clock=None):
    task = "classification" if classifier else "regression"
    frame = user_table(n_rows, task=task)
    features = [name for name in frame.columns if name != "target"]
    exp, recorder = _session(frame, task)
    # Kept unwrapped: each first view registers a copy of it.
    model = copy.deepcopy(exp._model_pipeline("own").estimator.estimator)
    for owner in (model, model.steps[-1][1]):
        for method in METHODS:
            owner.__dict__.pop(method, None)
    train = frame.iloc[exp.dataset.train_idx][features].reset_index(drop=True)
    print(f"{n_rows:,} rows, {task}: {len(train):,} training rows "
          f"({train.memory_usage(deep=True).sum() / 1e6:.0f} MB as loaded)", flush=True)
    # The SHAP views explain 500 rows against themselves: shap's tree explainer on as many rows.
    tree_peer = None
    for label, show, options in VIEWS + (HEAVY if heavy else []):
        if (keys and show not in keys) or label in skipped or (only is not None and label not in only):
            continue
        if warm:
            warm_run(exp, recorder, label, show, options, warm, clock)
            continue
        if show.startswith("shap") and tree_peer is None:
            tree_peer = tree_explainer_seconds(model, train.iloc[:500])
        if first:
            del exp, recorder
            gc.collect()
            exp, recorder = _session(frame, task, copy.deepcopy(model))
        view_run(exp, recorder, label, show, options, spill, tree_peer if show.startswith("shap") else None)


def main():
    warnings.filterwarnings("ignore")
    import matplotlib

    matplotlib.use("Agg")
    args = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
    keys, skipped, only, warm = None, (), None, 0
    for arg in sys.argv[1:]:
        if arg.startswith("--keys="):
            keys = set(arg.split("=", 1)[1].split(","))
        if arg.startswith("--skip="):
            skipped = set(arg.split("=", 1)[1].split(";"))
        if arg.startswith("--only="):
            only = set(arg.split("=", 1)[1].split(";"))
        if arg.startswith("--warm="):
            warm = int(arg.split("=", 1)[1])
    kelvra.threads.set_num_threads(1)
    print(f"load average {os.getloadavg()[0]:.1f}; CPUs {sorted(os.sched_getaffinity(0))}", flush=True)
    clock = FigureClock() if warm and "--figures" in sys.argv else None
    spill = tempfile.mkdtemp(prefix="explain_keys_")
    try:
        with threadpool_limits(1):
            for n_rows in [int(arg) for arg in args] or [100_000]:
                first = "--first" in sys.argv
                if "--classifier-only" not in sys.argv:
                    rows_run(n_rows, False, keys, "--heavy" in sys.argv, spill, skipped, first, only, warm, clock)
                if "--classifier" in sys.argv or "--classifier-only" in sys.argv:
                    rows_run(n_rows, True, keys, "--heavy" in sys.argv, spill, skipped, first, only, warm, clock)
    finally:
        shutil.rmtree(spill, ignore_errors=True)


if __name__ == "__main__":
    main()
