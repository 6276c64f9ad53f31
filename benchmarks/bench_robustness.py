"""Robustness perturbations and scoring: the native engine against plain numpy, and a whole run.

1. Perturbation transforms on 1,000,000 rows x 20 features, the random draws
   made beforehand and shared by both ways:
   * quantile move of 20 numerical columns. numpy: per column, the gather in
     shuffled order, the sorts, clip, round and scatter. Engine: the columns
     sorted once (a robustness run sorts them once for its 41 perturbations),
     then one pass per perturbation, groups of columns on the package's threads.
   * categorical redraw of 20 columns of 5 categories. numpy: per column the
     training categories (np.unique) and the masked assignment. Engine: the
     categories counted once per run, then the assignment of all columns in
     one pass over the rows (its bytes moved per second are printed beside
     the machine's copy bandwidth).
2. Worst-fraction scores: 100,000 rows, 10 repeats, 10 fractions, MSE and AUC,
   against a loop of numpy / scikit-learn calls.
3. A whole robustness run (raw perturbation, 5 levels x 10 repeats) divided by
   the time of the model predictions it needs (1 + 4 x 10 on the test rows),
   for a user model (predictions serialised) and one of the system's own models.
4. (``registered`` only) ``robustness_perf`` of a registered scikit-learn pipeline (the table and pipeline of
   bench_registered_diagnose_keys.py, regression or, with ``--classifier``, classifier), three calls on fresh
   diagnose services: the first (what the session builds once is counted in it) and the later ones, each set
   beside the time spent inside the model's own predict or predict_proba during that very call (the machine's
   load then weighs on both sides alike), on one thread; and each call's peak resident memory above its start
   beside the peer's: one noisy frame made at a time from the test rows as loaded (held before it starts, as
   the session holds its test rows), in plain numpy and pandas, with the repeat's normals drawn once for its
   four levels, and the model's own predict on it.
Each comparison checks that both ways agree before it prints the times.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_robustness.py
     PYTHONPATH=src .venv/bin/python benchmarks/bench_robustness.py registered [ROWS ...] [--classifier]
     (for the memory lines, MALLOC_MMAP_THRESHOLD_=65536 in the environment: every large array then comes from,
     and goes back to, the system, so that the resident size follows what each side holds rather than what
     glibc kept of earlier frees; the times are then a little longer on both sides)
"""

import numpy as np
import pandas as pd
from sklearn.metrics import roc_auc_score
from xgboost import XGBRegressor

from _memory import Peak
from _timing import best_time, print_ratio
from kelvra._core import robustness as engine
from kelvra.diagnoser.robustness import Robustness
from kelvra.models.xgb2.xgboost import XGB2Regressor

N_ROWS = 1_000_000
N_FEATURES = 20
REPEATS = 3


def report(label, engine_time, numpy_time, unit="engine"):
    print_ratio(label, engine_time, numpy_time, engine_name=unit)


# ---------------------------------------------------------------------------- transforms


def numpy_quantile(x, idx, uniform, scale, kind=None):
    """The plain way, column by column; kind "stable" fixes the ranks of equal values as the engine does."""
    n = x.shape[0]
    for c in range(x.shape[1]):
        v = x[idx, c]
        reference = np.sort(v, kind=kind)
        quantiles = np.zeros(n)
        quantiles[np.argsort(v, kind=kind)] = np.argsort(reference, kind=kind) / n
        moved = np.clip(quantiles + scale * uniform[c], 0, quantiles.max())
        x[idx, c] = reference[np.round(moved * n, 0).astype(int)]
    return x


def numpy_categorical(train_x, x, chosen, draws):
    for c in range(x.shape[1]):
        values, _ = np.unique(train_x[:, c], return_counts=True)
        rows = np.nonzero(chosen[c])[0]
        x[rows, c] = values[draws[c][rows]]
    return x


def transforms():
    gen = np.random.default_rng(0)
    x = gen.normal(size=(N_ROWS, N_FEATURES))
    idx = gen.permutation(N_ROWS)
    uniform = gen.uniform(-0.5, 0.5, size=(N_FEATURES, N_ROWS))
    scale = 0.2
    cols = np.arange(N_FEATURES)

    numpy_time = best_time(lambda: numpy_quantile(x.copy(), idx, uniform, scale), repeats=1)[0]
    stable_time, expected = best_time(lambda: numpy_quantile(x.copy(), idx, uniform, scale, "stable"), repeats=1)
    prepare_time, prepared = best_time(lambda: engine.prepare_quantile_columns(x, cols), repeats=2)

    def apply():
        out = x.copy()
        engine.quantile_perturb(out, prepared, idx, uniform, scale)
        return out

    copy_time = best_time(lambda: x.copy(), REPEATS)[0]
    apply_time, got = best_time(apply, REPEATS)
    apply_time -= copy_time  # both ways work on a copy; numpy's copy is not timed either
    np.testing.assert_array_equal(got, expected)
    print(f"{N_ROWS:,} rows x {N_FEATURES} columns")
    report("quantile move, one perturbation (sort + move)", prepare_time + apply_time, numpy_time)
    report("quantile move, per perturbation of a run (move; columns sorted once per run)",
           apply_time + prepare_time / 41, numpy_time)
    report("  the same against numpy with stable sorts (the engine's exact reference)",
           apply_time + prepare_time / 41, stable_time)

    train_x = gen.integers(0, 5, size=(N_ROWS, N_FEATURES)).astype(float) * 1.5
    chosen = gen.choice(2, size=(N_FEATURES, N_ROWS), p=[0.7, 0.3])
    draws = gen.integers(0, 5, size=(N_FEATURES, N_ROWS))
    x_cat = train_x[::-1].copy()

    def engine_categorical(tables):
        out = x_cat.copy()
        if tables is None:
            tables = [engine.category_counts(train_x[:, c])[0] for c in range(N_FEATURES)]
        # All columns in one pass over the rows, as the diagnoser calls it.
        engine.assign_category_columns(out, list(range(N_FEATURES)), chosen, draws, tables)
        return out

    numpy_time, expected = best_time(lambda: numpy_categorical(train_x, x_cat.copy(), chosen, draws), repeats=1)
    copy_time = best_time(lambda: x_cat.copy(), REPEATS)[0]
    single_time, got = best_time(lambda: engine_categorical(None), REPEATS)
    np.testing.assert_array_equal(got, expected)
    count_time, tables = best_time(lambda: [engine.category_counts(train_x[:, c])[0] for c in range(N_FEATURES)],
                                   REPEATS)
    assign_time = best_time(lambda: engine_categorical(tables), REPEATS)[0] - copy_time
    report("categorical redraw, one perturbation (count + assign)", single_time - copy_time, numpy_time)
    report("categorical redraw, per perturbation of a run (assign; categories counted once per run)",
           assign_time + count_time / 41, numpy_time)
    # The assignment's memory traffic against the machine's: it reads the flags
    # and draws (int64) twice (once to check every draw before writing, once to
    # assign) and reads and writes back the cache lines of x.
    copy_bandwidth = 2 * x_cat.nbytes / copy_time
    moved = 2 * (chosen.nbytes + draws.nbytes) + 2 * x_cat.nbytes
    print(f"  assignment moves {moved / 1e9:.2f} GB in {assign_time:.3f} s: {moved / assign_time / 1e9:.1f} GB/s; "
          f"this machine copies at {copy_bandwidth / 1e9:.1f} GB/s (read + write)")


# ---------------------------------------------------------------------------- worst-fraction scores


def scores():
    gen = np.random.default_rng(1)
    n, repeats = 100_000, 10
    alphas = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
    counts = np.array([int(n * a) for a in alphas])
    y = gen.normal(size=n)
    preds = y + gen.normal(size=(repeats, n))
    y_cls = (y > 0).astype(float)
    probas = np.round(1 / (1 + np.exp(-(y + gen.normal(size=(repeats, n))))), 3)
    print(f"worst-fraction scores: {n:,} rows, {repeats} repeats, {len(alphas)} fractions")
    for name, target, pred in (("MSE", y, preds), ("AUC", y_cls, probas)):
        orders = np.vstack([np.argsort(np.abs(target - p)) for p in pred])

        def loop():
            out = np.empty((repeats, len(alphas)))
            for r in range(repeats):
                worst_first = orders[r][::-1]
                for a, k in enumerate(counts):
                    rows = worst_first[:k]
                    if name == "MSE":
                        out[r, a] = np.mean((target[rows] - pred[r][rows]) ** 2)
                    else:
                        out[r, a] = roc_auc_score(target[rows], pred[r][rows])
            return out

        numpy_time, expected = best_time(loop, repeats=1)
        engine_time, got = best_time(lambda: engine.worst_fraction_scores(name, target, pred, orders, counts), REPEATS)
        np.testing.assert_allclose(got, expected, rtol=1e-9)
        report(f"  {name}", engine_time, numpy_time)


# ---------------------------------------------------------------------------- whole run


def whole_run(n_jobs=None):
    """Run time over prediction time; n_jobs pins the models' own threads (None: xgboost's default, all cores)."""
    gen = np.random.default_rng(2)
    n_train, n_test = 50_000, 100_000
    x = gen.normal(size=(n_train + n_test, N_FEATURES))
    y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] + gen.normal(scale=0.3, size=len(x))
    train_idx, test_idx = np.arange(n_train), np.arange(n_train, n_train + n_test)
    user_model = XGBRegressor(n_estimators=300, max_depth=6, random_state=0, n_jobs=n_jobs)
    own_model = XGB2Regressor(n_estimators=300, random_state=0)
    threads = "all cores" if n_jobs is None else f"{n_jobs} thread"
    print(f"whole robustness run: {n_test:,} test rows x {N_FEATURES} features, 5 levels x 10 repeats, "
          f"models predicting on {threads}")
    for label, model in (("XGBRegressor, a user model: predictions serialised", user_model),
                         ("XGB2Regressor, the system's own: predictions concurrent", own_model)):
        model.fit(x[train_idx], y[train_idx])
        if n_jobs is not None and hasattr(model, "estimator_"):
            model.estimator_.set_params(n_jobs=n_jobs)
        test_x = x[test_idx]

        def needed_predictions():
            for _ in range(1 + 4 * 10):
                model.predict(test_x)

        predict_time = best_time(needed_predictions, repeats=1)[0]

        def run():
            diagnoser = Robustness(model, n_repeats=10)
            diagnoser.fit(x, y, train_idx=train_idx, test_idx=test_idx)
            return diagnoser

        run_time = best_time(run, repeats=1)[0]
        print(f"  {label}: run {run_time:.2f} s, its predictions {predict_time:.2f} s, "
              f"ratio {run_time / predict_time:.2f}")


# ---------------------------------------------------------------------------- registered pipeline


def _peer_frames_and_predicts(frame, test, numbers, spread, predict, repeats=2):
    """The peer of a registered run's memory: for a few repeats, the normals of the repeat drawn once, then at
    each noisy level one frame made from the test rows as loaded (the numbers plus their noise, the other columns
    as they are, in the model's column order) and the model's own predict on it, one frame at a time."""
    rows = frame.iloc[test].reset_index(drop=True)
    values = rows[numbers].to_numpy(dtype=np.float64)
    others = [name for name in rows.columns if name not in numbers]
    assert list(rows.columns) == numbers + others  # the numbers first, as the table holds them
    with Peak() as peak:
        for seed in range(repeats):
            normals = np.random.default_rng(seed).standard_normal(size=values.shape)
            for level in range(1, 5):
                noisy = normals * (0.1 * level * spread)
                noisy += values
                made = pd.DataFrame(noisy, columns=numbers, copy=False)
                for name in others:
                    made[name] = rows[name]
                predict(made)
                del made, noisy
    return peak


def registered_run(n_rows, classifier, calls=3):
    """robustness_perf of a registered pipeline, first and later calls, beside the time inside the model and the
    peer's memory."""
    import time
    import warnings

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from threadpoolctl import threadpool_limits

    import kelvra
    from _user_table import user_table
    from bench_registered_diagnose_keys import Inside, _pipeline

    warnings.filterwarnings("ignore")
    task = "classification" if classifier else "regression"
    kelvra.threads.set_num_threads(1)
    with threadpool_limits(1):
        frame = user_table(n_rows, task=task)
        exp = kelvra.Experiment()
        exp.data_loader(data=frame)
        exp.data_prepare(target="target", task_type=task, test_ratio=0.2, random_state=0, silent=True)
        features = [name for name in frame.columns if name != "target"]
        train = exp.dataset.train_idx
        model = _pipeline(classifier).fit(frame.iloc[train][features].reset_index(drop=True),
                                          frame["target"].iloc[train])
        assert exp.register(model, name="own").msg is None
        registered = exp._model_pipeline("own").estimator.estimator
        print(f"registered pipeline, robustness_perf: {n_rows:,} rows ({task}), one thread")
        for call in range(calls):
            exp._services.pop(("diagnose", "own"), None)  # the diagnoser fitted anew
            with Inside(registered) as within, Peak() as memory:
                start = time.perf_counter()
                result = exp.model_diagnose(model="own", show="robustness_perf")
                spent = time.perf_counter() - start
            plt.close("all")
            assert result.msg is None, result.msg
            print(f"  {'first' if call == 0 else 'later'} call: {spent:6.2f} s, inside the model {within.seconds:6.2f} s "
                  f"({within.calls} calls), ratio {spent / within.seconds:.3f}; +{memory.mb:5.0f} MB", flush=True)
        del result
        numbers = [name for name in features if pd.api.types.is_numeric_dtype(frame[name])]
        spread = frame.iloc[train][numbers].std().to_numpy()
        method = registered.predict_proba if classifier else registered.predict
        peer = _peer_frames_and_predicts(frame[features], exp.dataset.test_idx, numbers, spread, method)
        print(f"  peer (the repeat's normals, one noisy frame at a time and the model's predict on it): "
              f"+{peer.mb:5.0f} MB; a later call's memory over it {memory.mb / peer.mb:.2f}x", flush=True)


def main():
    import sys

    args = sys.argv[1:]
    if args and args[0] == "registered":
        for n_rows in [int(arg) for arg in args[1:] if not arg.startswith("--")] or [100_000]:
            registered_run(n_rows, "--classifier" in args)
        return
    transforms()
    scores()
    whole_run()
    whole_run(n_jobs=1)


if __name__ == "__main__":
    main()
