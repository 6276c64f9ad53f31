"""Each diagnose key of a registered model beside the predictions it makes, in one run.

The table of the scale benchmarks (40 floats, three of them with a few missing
values, 9 integer codes, 3 text columns) prepared with 20 % test rows; a
scikit-learn pipeline (the text columns ordinal-encoded, then a 50-iteration
histogram gradient boosting) fitted on the training rows as loaded and
registered. With ``--classifier`` the target is 0/1 and the pipeline a
classifier.

The keys of ``model_diagnose``, of ``segmented_diagnose``, of ``model_fairness`` and a comparison's
(``model_compare`` of the model and a second one fitted on the same rows). For every key,
a first call is made (whatever the session sets up once and holds for later
services, such as a classifier's calibration scores of the test rows, is made
by it), a second call records the frames the model is given (its ``predict`` and
``predict_proba`` and ``decision_function`` wrapped); then the key is timed on a fresh
diagnose service, and set beside the peer: the model's own predict (or
predict_proba) on exactly those frames, built ahead, only the calls timed. A
key that gives the model no row (it reads the predictions held since
registration, or what a first call held) is set beside one predict of the rows
it reads. ``--first`` times a key's first call on a model registered anew for each
timing (nothing a first call makes is held yet), beside the model's own methods on
the frames a first call gives it; the imports and the first figure of the key are
paid ahead, by the call that records those frames. ``--inside`` times a key's first
call of the process instead. Each line gives
both times and their ratio, the peak memory above the call's start of either
side, and the size of the largest frame the model is given.

``--library`` sets a key that does library work beside that work as well: the calls of statsmodels' ``lowess``
(a classifier's residual trends) and scikit-learn's ``KMeans`` fits and predicts (the worst-cluster resilience)
the key makes are recorded with their inputs (the very arrays, the same settings) during the recording call,
and replayed on their own, timed beside the key in each turn; the line then adds the library's time and the
ratio of the key to the library's work plus the model's.

Everything runs on one thread a side (run it under ``taskset -c 2,3`` to keep
it to a couple of cores).

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_registered_diagnose_keys.py [ROWS ...] [--classifier]
     [--only "LABEL;LABEL"]   (the labels the lines print)
     [--repeat N]   (each side timed N times in turn, the best kept: for a busy machine)
     [--first]   (each timed call is a first call: on a model registered anew)
     [--library]   (the library work a key does, replayed beside it)
     [--inside]   (the peer is the time spent inside the model's own methods during the key's one call,
                   no frame kept: for keys whose frames do not fit in memory, 53 frames of 800,000 rows at 1M)
"""

import contextlib
import io
import os
import sys
import time
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import OrdinalEncoder  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from _user_table import user_table  # noqa: E402
from _memory import Peak  # noqa: E402
import kelvra  # noqa: E402

TEXT = ["gender", "region", "grade"]

# (label, show, options, the rows a key that gives the model none reads: "train", "test" or "both").
KEYS = [
    ("accuracy_table", "accuracy_table", {}, "both"),
    ("accuracy_plot", "accuracy_plot", {}, "test"),
    ("accuracy_residual", "accuracy_residual", {}, "train"),
    ("accuracy_residual test f3", "accuracy_residual", {"use_test": True, "show_feature": "f3"}, "test"),
    ("reliability_table", "reliability_table", {}, "test"),
    ("reliability_distance", "reliability_distance", {}, "test"),
    ("reliability_marginal f3", "reliability_marginal", {"show_feature": "f3"}, "test"),
    ("reliability_perf", "reliability_perf", {}, "test"),
    ("reliability_calibration", "reliability_calibration", {}, "test"),
    ("frailzone f3", "frailzone", {"slice_features": ["f3"]}, "train"),
    ("frailzone f3,gender", "frailzone", {"slice_features": ["f3", "gender"]}, "train"),
    # (a classifier's tree slicing takes a per-row metric: ACC is put in for it below)
    ("frailzone tree f3,f4", "frailzone", {"slice_features": ["f3", "f4"], "slice_method": "tree"}, "train"),
    ("overfit f3", "overfit", {"slice_features": ["f3"]}, "both"),
    ("overfit f3,f4 orig", "overfit", {"slice_features": ["f3", "f4"], "original_scale": True}, "both"),
    ("resilience_perf", "resilience_perf", {}, "test"),
    ("resilience_perf cluster", "resilience_perf", {"resilience_method": "worst-cluster"}, "test"),
    ("resilience_distance", "resilience_distance", {}, "test"),
    ("resilience_shift_histogram", "resilience_shift_histogram", {"show_feature": "f3"}, "test"),
    ("resilience_shift_density", "resilience_shift_density", {"show_feature": "f3"}, "test"),
    ("robustness_perf", "robustness_perf", {}, "test"),
    ("robustness_perf_worst", "robustness_perf_worst", {}, "test"),
]
# The segmented diagnoses (segment_diagnose), in order: the segment table first, then the views of its worst
# segment. A view that gives the model no row is set beside one predict of all test rows (a segment holds
# only some of them).
SEGMENTED_KEYS = [
    ("segment_table f3", "segment_table", {"segment_feature": "f3"}, "test"),
    ("segment accuracy_table", "accuracy_table", {"segment_id": 1}, "test"),
    ("segment accuracy_residual", "accuracy_residual", {"segment_id": 1}, "test"),
    ("segment frailzone f4", "frailzone", {"segment_id": 1, "slice_features": ["f4"]}, "test"),
    # (the segment's rows against every other row of both sides)
    ("segment distribution_shift", "distribution_shift", {"segment_id": 1}, "both"),
]
# The fairness studies (model_fairness), each on a fresh service: a pair on a text column and one on an
# integer column (codes 0-2 against 3-8). A study that gives the model no row is set beside one predict of the
# test rows it reads.
GROUPS = {"group_category": ["gender", "c3"], "reference_group": ["male", (0, 3)],
          "protected_group": ["female", (3, 9)]}
FAIRNESS_KEYS = [
    ("fairness metrics", "metrics", {}, "test"),
    ("fairness segmented f3", "segmented", {"segment_feature": "f3", "segment_bins": 5}, "test"),
    ("fairness segmented region", "segmented", {"segment_feature": "region"}, "test"),
    ("fairness thresholding", "thresholding", {}, "test"),
    ("fairness binning f3", "binning", {"binning_dict": {"f3": {"type": "quantile", "value": (2, 4)}}}, "test"),
    ("fairness data_comparing", "data_comparing", {}, "train"),
]
# The comparison (model_compare) of the registered model with a second one fitted on the same rows ("own 2", a
# shallower boosting), each on a fresh service. A comparison that gives the models no row is set beside one predict
# of the test rows it reads (of the first model).
COMPARE_KEYS = [
    ("compare resilience cluster", "resilience_perf", {"resilience_method": "worst-cluster"}, "test"),
]
# The methods through which a key gives the model rows (a calibration reads the decision function).
SCORING_METHODS = ("predict", "predict_proba", "decision_function")
CLASSIFIER_ONLY = {"accuracy_plot", "thresholding", "reliability_perf", "reliability_calibration"}


def _pipeline(classifier):
    encode = ColumnTransformer([("text", OrdinalEncoder(), TEXT)], remainder="passthrough")
    model = (HistGradientBoostingClassifier if classifier else HistGradientBoostingRegressor)(
        max_iter=50, random_state=0)
    return make_pipeline(encode, model)


class _Wrapping:
    """Puts ``_wrapped(name)`` in place of the registered copy's scoring methods while entered."""

    def __enter__(self):
        for name in SCORING_METHODS:
            if hasattr(type(self.model), name):
                setattr(self.model, name, self._wrapped(name))
        return self

    def __exit__(self, *exc):
        for name in SCORING_METHODS:
            self.model.__dict__.pop(name, None)


class Inside(_Wrapping):
    """Wraps the registered copy's scoring methods to sum the time spent inside them (nothing kept)."""

    def __init__(self, model):
        self.model, self.seconds, self.calls, self.rows = model, 0.0, 0, 0

    def _wrapped(self, name):
        original = getattr(type(self.model), name).__get__(self.model)

        def answer(frame, *args, **kwargs):
            start = time.perf_counter()
            try:
                return original(frame, *args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
                self.calls += 1
                self.rows += len(frame)
        return answer


class Recorder(_Wrapping):
    """Wraps the registered copy's scoring methods to keep a copy of every frame it is given."""

    def __init__(self, model):
        self.model, self.calls = model, None

    def _wrapped(self, name):
        original = getattr(type(self.model), name).__get__(self.model)

        def answer(frame, *args, **kwargs):
            if self.calls is not None:
                self.calls.append((name, frame.copy()))
            return original(frame, *args, **kwargs)
        return answer

    def __enter__(self):
        self.calls = []
        return super().__enter__()


class LibraryCalls:
    """Records the library work made while entered (statsmodels' ``lowess``; ``KMeans.fit`` and ``predict``), with
    the arrays as given (not copied: neither library writes to its input), to replay it alone (``replay``)."""

    def __enter__(self):
        import statsmodels.nonparametric.smoothers_lowess as smoothers
        from sklearn.cluster import KMeans

        self.calls, self._smoothers, self._kmeans = [], smoothers, KMeans
        self._lowess, self._fit, self._predict = smoothers.lowess, KMeans.fit, KMeans.predict
        fits = {}

        def lowess(*args, **kwargs):
            self.calls.append(("lowess", args, kwargs))
            return self._lowess(*args, **kwargs)

        def fit(model, X, y=None, sample_weight=None):
            fits[id(model)] = len(self.calls)
            self.calls.append(("kmeans fit", model.get_params(), X, sample_weight))
            return self._fit(model, X, y, sample_weight=sample_weight)

        def predict(model, X):
            self.calls.append(("kmeans predict", fits[id(model)], X))
            return self._predict(model, X)

        smoothers.lowess, KMeans.fit, KMeans.predict = lowess, fit, predict
        return self

    def __exit__(self, *exc):
        self._smoothers.lowess = self._lowess
        self._kmeans.fit, self._kmeans.predict = self._fit, self._predict

    def input_mb(self):
        """Size of the distinct arrays the library was given, in MB: the replay is handed them ready, where the key
        makes them (its peak holds them, the replay's does not)."""
        import numpy as np

        arrays = {}
        for call in self.calls:
            for part in call[1:]:
                for value in (part if isinstance(part, tuple) else (part,)):
                    if isinstance(value, np.ndarray):
                        arrays[id(value)] = value.nbytes
        return sum(arrays.values()) / 1e6

    def replay(self):
        """The recorded calls made again, the library's own functions on the same inputs."""
        fitted = {}
        for at, call in enumerate(self.calls):
            if call[0] == "lowess":
                self._lowess(*call[1], **call[2])
            elif call[0] == "kmeans fit":
                fitted[at] = self._kmeans(**call[1]).fit(call[2], sample_weight=call[3])
            else:
                fitted[call[1]].predict(call[2])


def _run(exp, show, options, kind=None, name="own"):
    if kind == "compare":
        models = [name, "own 2"]
        exp._services.pop(("compare", tuple(models)), None)  # each comparison on a fresh service
        result = exp.model_compare(models=models, show=show, **options)
        plt.close("all")
        assert result.msg is None or result.msg_type != "error", result.msg
        return result
    if kind == "fairness":
        exp._services.pop(("fairness", name), None)  # each study on a fresh service
        result = exp.model_fairness(model=name, show=show, **GROUPS, **options)
        plt.close("all")
        assert result.msg is None or result.msg_type != "error", result.msg
        return result
    if kind == "segmented":
        # The segment table is shown anew on a fresh service; the views of a segment read the table shown last.
        if show == "segment_table":
            exp._services.pop(("segmented", name), None)
        with contextlib.redirect_stdout(io.StringIO()):  # the tables a view prints outside a notebook
            result = exp.segmented_diagnose(model=name, show=show, **options)
        plt.close("all")
        assert result.msg is None or result.msg_type != "error", result.msg
        return result
    exp._services.pop(("diagnose", name), None)  # each key on a fresh service: its diagnoser fitted anew
    result = exp.model_diagnose(model=name, show=show, **options)
    plt.close("all")
    assert result.msg is None or result.msg_type != "error", result.msg
    return result


def rows_run(n_rows, classifier, only, repeat=1, inside=False, first=False, library=False):
    task = "classification" if classifier else "regression"
    frame = user_table(n_rows, task=task)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type=task, test_ratio=0.2, random_state=0, silent=True)
    dataset = exp.dataset
    features = [name for name in frame.columns if name != "target"]
    parts = {"train": frame.iloc[dataset.train_idx][features].reset_index(drop=True),
             "test": frame.iloc[dataset.test_idx][features].reset_index(drop=True)}
    parts["both"] = [parts["train"], parts["test"]]
    model = _pipeline(classifier).fit(parts["train"], frame["target"].iloc[dataset.train_idx])
    result = exp.register(model, name="own")
    assert result.msg is None, result.msg
    registered = exp._model_pipeline("own").estimator.estimator
    second = _pipeline(classifier).set_params(**{f"{_pipeline(classifier).steps[-1][0]}__max_depth": 3})
    assert exp.register(second.fit(parts["train"], frame["target"].iloc[dataset.train_idx]), name="own 2").msg is None
    read_method = "predict_proba" if classifier else "predict"
    print(f"{n_rows:,} rows ({task}): {len(parts['train']):,} training and {len(parts['test']):,} test rows",
          flush=True)
    keys = ([(*key, None) for key in KEYS] + [(*key, "segmented") for key in SEGMENTED_KEYS]
            + [(*key, "fairness") for key in FAIRNESS_KEYS] + [(*key, "compare") for key in COMPARE_KEYS])
    for label, show, options, reads, kind in keys:
        if (only and label not in only) or (show in CLASSIFIER_ONLY and not classifier):
            continue
        if classifier and options.get("slice_method") == "tree":
            options = {**options, "metric": "ACC"}
        if kind == "fairness" and not classifier and show != "data_comparing":
            # a regression's fairness metric is the mean difference
            options = {**options, "metric": "SMD"}
        if inside:
            # One call (a key's first: whatever the session builds once is counted in it).
            with Inside(registered) as within, Peak() as timed:
                _run(exp, show, options, kind)
            print(f"  {label:28s} kelvra {timed.seconds:7.2f} s +{timed.mb:5.0f} MB | inside the model "
                  f"{within.seconds:6.2f} s ({within.calls} calls, {within.rows:,} rows) | ratio "
                  f"{timed.seconds / within.seconds if within.seconds else float('inf'):5.2f}x", flush=True)
            continue
        if first:
            # A first call (on a model registered for it) gives the model the frames of any first call; the
            # imports are paid in it.
            name = f"own, {label}, recorded"
            assert exp.register(model, name=name).msg is None
            registered = exp._model_pipeline(name).estimator.estimator
            with Recorder(registered) as recorder, LibraryCalls() as work:
                _run(exp, show, options, kind, name)
        else:
            _run(exp, show, options, kind)  # what the session holds once made, as for the calls timed
            with Recorder(registered) as recorder, LibraryCalls() as work:
                _run(exp, show, options, kind)
        calls = recorder.calls
        predicted = bool(calls)
        if not predicted:  # no row given: one predict of the rows the key reads
            calls = [(read_method, part) for part in (parts[reads] if reads == "both" else [parts[reads]])]
        # Each side timed ``repeat`` times in turn, the best kept (the memory is the first time's): on a busy
        # machine one call of either may be slowed by other work.
        best = spent_best = library_best = float("inf")
        for attempt in range(repeat):
            name = "own"
            if first:  # registered anew: the call timed makes whatever a first call makes
                name = f"own, {label}, {attempt}"
                assert exp.register(model, name=name).msg is None
            with Peak() as timed:
                _run(exp, show, options, kind, name)
            with Peak() as timed_peer:
                spent = 0.0
                for name, rows in calls:
                    start = time.perf_counter()
                    getattr(registered, name)(rows)
                    spent += time.perf_counter() - start
            if library and work.calls:
                with Peak() as replayed:
                    work.replay()
                library_best = min(library_best, replayed.seconds)
            if attempt == 0:
                ours, peer = timed, timed_peer
                library_peak = replayed.mb if library and work.calls else None
            best, spent_best = min(best, timed.seconds), min(spent_best, spent)
        spent = spent_best
        n_given = sum(len(rows) for _, rows in calls)
        largest = max(rows.memory_usage(deep=True).sum() for _, rows in calls) / 1e6
        peer_name = "predicts" if predicted else f"one {read_method} of the {reads} rows"
        print(f"  {label:28s} kelvra {best:7.2f} s +{ours.mb:5.0f} MB | {peer_name} {spent:6.2f} s "
              f"+{peer.mb:4.0f} MB ({len(calls)} calls, {n_given:,} rows, largest frame {largest:.0f} MB) | "
              f"ratio {best / spent:5.2f}x", flush=True)
        if library and work.calls:
            kinds = sorted({call[0] for call in work.calls})
            print(f"  {'':28s} library work {library_best:7.2f} s +{library_peak:5.0f} MB on {work.input_mb():.0f} MB "
                  f"of inputs given ready ({len(work.calls)} calls: "
                  f"{', '.join(kinds)}) | kelvra / library {best / library_best:5.2f}x, "
                  f"kelvra / (library + model) {best / (library_best + spent):5.2f}x", flush=True)
        del calls, recorder, work


def main():
    warnings.filterwarnings("ignore")
    args = sys.argv[1:]
    only = set()
    if "--only" in args:
        at = args.index("--only")
        only = set(args[at + 1].split(";"))
        del args[at:at + 2]
    repeat = 1
    if "--repeat" in args:
        at = args.index("--repeat")
        repeat = int(args[at + 1])
        del args[at:at + 2]
    sizes = [int(arg) for arg in args if not arg.startswith("--")] or [100_000]
    kelvra.threads.set_num_threads(1)
    print(f"load average {os.getloadavg()[0]:.1f}; CPUs {sorted(os.sched_getaffinity(0))}", flush=True)
    with threadpool_limits(1):
        for n_rows in sizes:
            rows_run(n_rows, "--classifier" in args, only, repeat, "--inside" in args, "--first" in args,
                     "--library" in args)


if __name__ == "__main__":
    main()
