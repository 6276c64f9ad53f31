"""A registered model's costs beside the model's own work on the same rows, in one run.

The table of the scale benchmarks (40 floats, three of them with a few missing
values, 9 integer codes, 3 text columns) with a regression target, prepared
with 20 % test rows; a scikit-learn pipeline (the text columns ordinal-encoded,
then a 50-iteration histogram gradient boosting) fitted on the training rows
as loaded and registered. Each line sets a call beside its peer on the same
rows, time and peak memory above the start of the call:

1. ``register`` (which scores the training and test rows) beside the model's
   own two predictions of those rows, and beside its one prediction of the
   frame register gives it (every row in use, in the table's order, in one
   frame: the model's own work in the call); the memory beside the table's
   size. Each side runs ``--repeats`` times (default 3), in turn, and shows
   its best time (the machine is shared) and its largest peak. One predict
   of all the rows may cost a little more than two of them: a part of 20,000
   rows of 52 columns stays in the processor's cache while the model's trees
   pass over it again and again.
2. ``model_explain(show="pfi")`` beside scikit-learn's
   ``permutation_importance`` of the same pipeline on the same rows (the
   training rows, as the view's default) and shuffles count (one repeat); the memory beside the rows a repeat needs.
3. With ``--classifier`` (in place of 1 and 2): ``register`` of a classifier
   (the same encoding, then a 50-iteration histogram gradient boosting
   classifier) with every 97th row left out as an outlier, beside the model's
   own ``predict_proba`` and ``predict`` of the rows in use, gathered from the
   table as a frame for it.
4. With ``--wide``: ``shap_fi`` of a registered random forest on a table of
   2,000 features (its 40 training rows explained against themselves) beside
   shap's ``TreeExplainer`` on the same rows: the values alone, the view's
   first call with its figure (it puts the rows on the model scale and builds
   the explainer), and its second call (the values held, the figure drawn
   again).

Everything runs on one thread a side (run it under ``taskset -c 2,3`` to keep
it to a couple of cores).

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_outside_rows.py [ROWS ...] [--classifier] [--wide] [--repeats=N]
"""

import os
import sys
import warnings

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor, RandomForestRegressor
from sklearn.inspection import permutation_importance
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OrdinalEncoder
from threadpoolctl import threadpool_limits

from _memory import Peak
from _user_table import user_table
import kelvra
from kelvra.explainer import SHAP

TEXT = ["gender", "region", "grade"]


def _line(label, ours, peer, peer_name, note=""):
    print(f"{label}: kelvra {ours.seconds:.2f} s, +{ours.mb:.0f} MB; {peer_name} {peer.seconds:.2f} s, "
          f"+{peer.mb:.0f} MB; time ratio {ours.seconds / peer.seconds:.2f}x{note}", flush=True)


def _best(peaks):
    """A side's shortest time and its largest peak of the runs: a run may reuse memory freed by the one before
    it (the allocator keeps it), and then shows less than the call needs."""
    shown = type("Best", (), {})()
    shown.seconds, shown.mb = min(peak.seconds for peak in peaks), max(peak.mb for peak in peaks)
    return shown


def _pipeline():
    encode = ColumnTransformer([("text", OrdinalEncoder(), TEXT)], remainder="passthrough")
    return make_pipeline(encode, HistGradientBoostingRegressor(max_iter=50, random_state=0))


def rows_run(n_rows, repeats=3):
    frame = user_table(n_rows, task="regression")
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type="regression", test_ratio=0.2, random_state=0, silent=True)
    dataset = exp.dataset
    features = [name for name in frame.columns if name != "target"]
    train = frame.iloc[dataset.train_idx][features].reset_index(drop=True)
    test = frame.iloc[dataset.test_idx][features].reset_index(drop=True)
    y_train = frame["target"].iloc[dataset.train_idx].to_numpy()
    model = _pipeline().fit(train, frame["target"].iloc[dataset.train_idx])
    table_mb = frame.memory_usage(deep=True).sum() / 1e6
    print(f"{n_rows:,} rows: {len(train):,} training and {len(test):,} test rows; the table is {table_mb:.0f} MB",
          flush=True)

    # The frame register gives the model: every row in use (here all of them), in the table's order.
    given = frame[features]
    twos, ones, registers = [], [], []
    for repeat in range(repeats):
        with Peak() as peer:
            model.predict(train)
            model.predict(test)
        twos.append(peer)
        with Peak() as peer:
            whole = model.predict(given)
        ones.append(peer)
        with Peak() as ours:
            # Each registration its own name: a name is registered once (each is a new copy of the model).
            result = exp.register(model, name="own" if repeat == repeats - 1 else f"own{repeat}")
        assert result.msg is None, result.msg
        registers.append(ours)
    held = exp.model_api.registered_pipeline["own"].get_predictions()[0]
    assert np.array_equal(held, whole), "register holds other predictions than the model's own"
    ours = _best(registers)
    _line("register", ours, _best(twos), "its two predicts", f" (the table: {table_mb:.0f} MB)")
    _line("register", ours, _best(ones), "its one predict of the frame it is given",
          f" (best of {repeats}; memory ratio {ours.mb / max(_best(ones).mb, 1e-9):.2f}x)")

    repeat_mb = train.memory_usage(deep=True).sum() / 1e6
    with Peak() as peer:
        importances = permutation_importance(model, train, y_train, n_repeats=1, random_state=0, n_jobs=1,
                                             scoring="neg_mean_squared_error")
    with Peak() as ours:
        result = exp.model_explain(model="own", show="pfi", n_repeats=1)
    assert result.msg is None, result.msg
    shown = result.data.set_index("Feature Name")["Importance"]
    _line("pfi", ours, peer, "scikit-learn permutation_importance",
          f" (a repeat's rows: {repeat_mb:.0f} MB; f3 {shown['f3']:.4f} / {importances.importances_mean[3]:.4f})")


def classifier_run(n_rows, repeats=3):
    """``register`` of a classifier with every 97th row left out as an outlier, beside the model's own
    ``predict_proba`` and ``predict`` of the rows in use (gathered from the table for the peer too)."""
    frame = user_table(n_rows, task="classification")
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type="classification", test_ratio=0.2, random_state=0, silent=True)
    exp.dataset.update_outlier(np.arange(0, n_rows, 97))
    features = [name for name in frame.columns if name != "target"]
    encode = ColumnTransformer([("text", OrdinalEncoder(), TEXT)], remainder="passthrough")
    model = make_pipeline(encode, HistGradientBoostingClassifier(max_iter=50, random_state=0))
    model.fit(frame.iloc[exp.dataset.train_idx][features], frame["target"].iloc[exp.dataset.train_idx])
    # The rows in use, in the table's order: every row but those left out.
    in_use = np.setdiff1d(np.arange(n_rows), np.arange(0, n_rows, 97))
    peers, registers = [], []
    for repeat in range(repeats):
        with Peak() as peer:
            rows = frame.iloc[in_use][features].reset_index(drop=True)
            scores = model.predict_proba(rows)[:, 1]
            labels = model.predict(rows)
            del rows
        peers.append(peer)
        with Peak() as ours:
            result = exp.register(model, name="own" if repeat == repeats - 1 else f"own{repeat}")
        assert result.msg is None, result.msg
        registers.append(ours)
    held = exp.model_api.registered_pipeline["own"].get_predictions()
    assert np.array_equal(held[1], scores) and np.array_equal(held[0], labels.astype(float)), \
        "register holds other answers than the model's own"
    _line(f"register of a classifier, {len(in_use):,} rows in use of {n_rows:,}", _best(registers), _best(peers),
          "its gather, predict_proba and predict", f" (best of {repeats})")


def wide_run(width=2000, rows=50):
    import shap

    gen = np.random.default_rng(0)
    X = gen.normal(size=(rows, width))
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(width)]).assign(y=X[:, 0] + X[:, 1] * X[:, 2])
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.2, random_state=0, silent=True)
    train_frame = frame.iloc[exp.dataset.train_idx]
    forest = RandomForestRegressor(50, random_state=0, n_jobs=1).fit(train_frame.drop(columns="y"),
                                                                    train_frame["y"])
    exp.register(forest, name="forest")
    rows_in = frame.iloc[exp.dataset.train_idx].drop(columns="y").to_numpy()
    with Peak() as peer:
        masker = shap.maskers.Independent(rows_in, max_samples=len(rows_in))
        shap.TreeExplainer(forest, data=masker, feature_perturbation="interventional").shap_values(
            rows_in, check_additivity=False)
    with Peak() as ours:
        result = exp.model_explain(model="forest", show="shap_fi", sample_size=len(rows_in))
    assert result.msg is None or "exact" in result.msg, result.msg
    with Peak() as again:
        result = exp.model_explain(model="forest", show="shap_fi", sample_size=len(rows_in))
    assert result.msg is None or "exact" in result.msg, result.msg
    # The values alone, as the view computes them (the view also draws a bar and a label per feature).
    service = exp._services[("explain", "forest")][1]
    prepared = service._get_data(use_test=False)[0]
    with Peak() as values:
        SHAP(estimator=service.estimator, sample_size=len(prepared)).fit(prepared).global_explain_data(None)
    _line(f"SHAP values of a registered forest, {width} features, {len(rows_in)} rows", values, peer,
          "shap TreeExplainer")
    _line(f"shap_fi view (values and figure), {width} features, first call", ours, peer, "shap TreeExplainer")
    _line(f"shap_fi view, {width} features, second call", again, peer, "shap TreeExplainer")


def main():
    warnings.filterwarnings("ignore")
    args = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
    repeats = next((int(arg.split("=", 1)[1]) for arg in sys.argv[1:] if arg.startswith("--repeats=")), 3)
    kelvra.threads.set_num_threads(1)
    print(f"load average {os.getloadavg()[0]:.1f}; CPUs {sorted(os.sched_getaffinity(0))}", flush=True)
    with threadpool_limits(1):
        for n_rows in [int(arg) for arg in args] or [100_000]:
            if "--classifier" in sys.argv:
                classifier_run(n_rows, repeats)
            else:
                rows_run(n_rows, repeats)
        if "--wide" in sys.argv:
            wide_run()


if __name__ == "__main__":
    main()
