"""SHAP by model family beside the shap library's permutation explainer (the way every model went before).

Each case explains the default sample (500 rows of a 2,400-row table, also the
background) as ``shap_fi`` does: ``SHAP(...).fit(X).global_explain_data()``.
The permutation explainer's cost is linear in the explained rows: it is timed
on 50 rows and scaled to 500 (said on the line).

1. A 100-tree random forest (regression): the tree engine. Target: at most 5 s.
2. A gradient boosting classifier behind a scaler in a pipeline: the tree engine.
3. A logistic regression: the closed form on the log-odds.
4. An EBM regressor: its additive terms.
5. The GLM on 1,000,000 rows with a nominal feature, explaining every row
   (``sample_size`` = 1,000,000): the closed form beside one predict of the
   same rows. Target: at most 3 times the predict.
6. A registered pipeline (one-hot encoders, a scaler and pass-through in a
   column transformer, then a 100-tree random forest) fitted on the original
   columns: ``model_explain(show="shap_fi")`` on 500 rows beside the shap
   library's tree explainer on the same rows once transformed (the same 500
   rows as background). Target: at most 3 times the library. The permutation
   explainer, which such pipelines went through before, is timed on 10 rows
   and scaled to 500. Beside it, the H-statistic view's explainer on that
   pipeline, its grid copies scored on the forest's own inputs, against the
   same through the whole pipeline.

7. scikit-learn's histogram gradient boosting (regressor and classifier, 50
   iterations, the table of case 1), ``SHAP(...).fit(X).global_explain_data()``
   on 500 rows beside the shap library's tree explainer on the same rows (the
   same 500 rows as background). Target: at most 1.5 times the library (said
   with the package's threads and on one). Three settings: the plain table,
   whose features have more values than the model's bins, so that thresholds
   fall on rows (the library compares in single precision and misroutes
   them); the table rounded to two decimals, thresholds between rows; and
   that rounded table with trees of depth 3. Each gives the largest
   difference to the library and, on the 3 rows where the two differ most,
   to the values enumerated over every coalition.

8. Each tree family (decision tree of unlimited depth, random forest, extra
   trees, gradient boosting regressor and classifier, xgboost regressor and
   classifier, FIGS), ``SHAP(...).fit(X).global_explain_data()`` with
   ``sample_size`` 500 and 5,000 (the background then the seeded 1,000 rows of
   the cap, every sample row explained), beside the shap library's tree
   explainer given the same whole background (a masker that keeps every row)
   on the same rows, and beside the library's default call (its masker keeps
   100 background rows). Target: the package at most the library's time with
   the same background. The library's cost is linear in the explained rows: at
   5,000 rows it is timed on 500 of them and scaled (said on the line). Each
   line gives the largest difference to the values enumerated over every
   coalition on 3 rows, for the package and for both library calls (through
   the model's own score: xgboost's is added up in single precision, which
   bounds its gap to that rounding).

9. Each tree family behind a one-hot encoder of two code columns and a scaler
   (a ColumnTransformer, eight user features, 2,400 rows), ``SHAP(...).fit(X)
   .global_explain_data()`` on 500 rows against the same 500 as background,
   each feature's columns played together: beside the shap library's exact
   explainer through the whole pipeline (every coalition of the eight
   features over the same background; timed on 5 rows and scaled), which
   computes the same values, and beside its tree explainer on the transformed
   columns summed per feature, the game of the columns. Each line gives the
   largest difference to the exact explainer's values, for the package and
   for the columns' game.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_shap.py [--only pipeline | --only hist | --only families |
--only grouped]
"""

import os
import sys
import time

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import (ExtraTreesRegressor, GradientBoostingClassifier, GradientBoostingRegressor,
                              HistGradientBoostingClassifier, HistGradientBoostingRegressor, RandomForestRegressor)
from sklearn.tree import DecisionTreeRegressor
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from _timing import best_time, print_ratio
import kelvra
from kelvra.explainer import SHAP
from kelvra.explainer.shapley import _PermutationContributions
from kelvra.models import EBMRegressor, FIGSRegressor, GLMRegressor

# The explainer tests' enumeration of every coalition.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "explainer"))
from conftest import _enumerated_shapley as enumerated_shapley  # noqa: E402

SAMPLE = 500
PERMUTATION_ROWS = 50


def table(n, seed=0):
    gen = np.random.default_rng(seed)
    X = np.column_stack([gen.uniform(size=(n, 7)), gen.integers(0, 5, n)])
    y = 3 * X[:, 0] + 2 * X[:, 1] * X[:, 2] + np.sin(4 * X[:, 3]) + 0.5 * X[:, 7] + gen.normal(scale=0.3, size=n)
    return X, y


def explain(model, X, sample_size=SAMPLE):
    return SHAP(estimator=model, sample_size=sample_size).fit(X).global_explain_data(None)


def permutation_seconds(model, X):
    """The permutation explainer on PERMUTATION_ROWS rows of the sample, scaled to the whole sample."""
    sample = SHAP(estimator=model, sample_size=SAMPLE).fit(X)._sample
    engine = _PermutationContributions(model, sample, [f"X{j}" for j in range(X.shape[1])])
    start = time.perf_counter()
    engine.explain(sample[:PERMUTATION_ROWS])
    return (time.perf_counter() - start) * len(sample) / PERMUTATION_ROWS


def compare(label, model, X, repeats=2):
    seconds, _ = best_time(lambda: explain(model, X), repeats=repeats)
    print_ratio(label, seconds, permutation_seconds(model, X), plain_name="permutation explainer",
                engine_name="family", note=f" (permutation timed on {PERMUTATION_ROWS} rows, scaled to {SAMPLE})")
    return seconds


def encoded_frame(n, seed=0):
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({f"x{j}": gen.normal(size=n) for j in range(6)})
    frame["city"] = gen.choice(list("abcde"), n)
    frame["kind"] = gen.choice(list("pqr"), n)
    frame["size"] = gen.choice(["s", "m", "l", "xl"], n)
    frame["y"] = (2 * frame.x0 + frame.x1 * frame.x2 + frame.city.map(dict(a=0, b=1, c=-1, d=2, e=0.5))
                  + (frame.kind == "q") * frame.x3 + gen.normal(scale=0.3, size=n))
    return frame


def encoded_pipeline_case():
    """shap_fi of a registered encoder + forest pipeline beside the library's tree explainer on its columns."""
    import shap

    exp = kelvra.Experiment()
    exp.data_loader(data=encoded_frame(3_000))
    exp.data_prepare(target="y", task_type="regression", silent=True)
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    encoder = ColumnTransformer([("codes", OneHotEncoder(handle_unknown="ignore"), ["city", "kind", "size"]),
                                 ("scaled", StandardScaler(), ["x0", "x1", "x2"])], remainder="passthrough")
    model = make_pipeline(encoder, RandomForestRegressor(100, random_state=0, n_jobs=4)).fit(x_train, y_train)
    exp.register(model, name="encoded forest")
    exp.model_explain(model="encoded forest", show="pfi")
    service = exp._services[("explain", "encoded forest")][1]

    def shap_fi():
        # A new explainer each time, as the first call of the view builds it.
        for name in ("shap_obj", "shap_params"):
            service.__dict__.pop(name, None)
        return exp.model_explain(model="encoded forest", show="shap_fi", sample_size=SAMPLE)

    seconds, result = best_time(shap_fi, repeats=2)
    sample = service.shap_obj._sample
    rows = service.estimator.original_frame(sample)
    Z = encoder.transform(rows)
    forest = model[-1]

    def library():
        explainer = shap.TreeExplainer(forest, data=Z, feature_perturbation="interventional")
        return explainer.shap_values(Z, check_additivity=False)

    library_seconds, _ = best_time(library, repeats=2)
    print(result.msg)
    print_ratio("encoder + 100-tree forest pipeline, shap_fi on 500 rows", library_seconds, seconds,
                plain_name="shap_fi", engine_name="shap TreeExplainer on the transformed rows", ratio_digits=2,
                note=" (ratio = shap_fi over the library; target at most 3x)")
    engine = _PermutationContributions(service.estimator, sample, service.feature_names)
    start = time.perf_counter()
    engine.explain(sample[:10])
    permutation = (time.perf_counter() - start) * len(sample) / 10
    print_ratio("  the same before (permutation explainer)", seconds, permutation, plain_name="permutation explainer",
                engine_name="shap_fi", note=" (permutation timed on 10 rows, scaled to 500)")
    hstat_case(service)


def hstat_case(service):
    """The H-statistic view's explainer on that pipeline: grid copies on the forest's own inputs, or through
    the whole pipeline (the adapter back to the original columns, then the column transformer) as before."""
    from kelvra.explainer import PDP, _grid_scores

    X = service._get_data(use_test=False)[0]

    def hstats():
        explainer = PDP(service.estimator, grid=10, sample_size=2000, feature_names=service.feature_names,
                        feature_types=service.feature_types).fit(X)
        return explainer.calculate_hstatistics().value["importance"]

    def timed():
        # Processor time as well: on a busy machine the wall time mostly measures the other work.
        cpu = time.process_time()
        seconds, result = best_time(hstats, repeats=1)
        return seconds, time.process_time() - cpu, result

    # One thread for the forest: its pool's waits would blur what the wrapping costs.
    forest = service.estimator.estimator[-1]
    jobs = forest.n_jobs
    forest.set_params(n_jobs=1)
    traced_inputs = _grid_scores.GridScores._traced_inputs
    try:
        traced_seconds, traced_cpu, traced = timed()
        _grid_scores.GridScores._traced_inputs = lambda *args: None
        plain_seconds, plain_cpu, plain = timed()
    finally:
        _grid_scores.GridScores._traced_inputs = traced_inputs
        forest.set_params(n_jobs=jobs)
    print_ratio("  H-statistics of the pipeline (grid 10, 2,000 rows), wall", traced_seconds, plain_seconds,
                plain_name="through the whole pipeline", engine_name="on the forest's inputs",
                note=f" (max difference {np.max(np.abs(traced - plain)):.1e})")
    print_ratio("  the same in processor time", traced_cpu, plain_cpu, plain_name="through the whole pipeline",
                engine_name="on the forest's inputs", note=" (the rest is the forest's predictions)")


def hist_boosting_case():
    """Histogram gradient boosting: the package's tree engine beside the library's tree explainer."""
    import shap
    from threadpoolctl import threadpool_limits

    from kelvra.threads import get_num_threads, set_num_threads

    X, y = table(2_400)
    settings = [("plain table", X, {}), ("table rounded to 2 decimals", np.round(X, 2), {}),
                ("rounded table, depth 3", np.round(X, 2), {"max_depth": 3})]
    for setting, data, params in settings:
        for model in (HistGradientBoostingRegressor(max_iter=50, random_state=0, **params),
                      HistGradientBoostingClassifier(max_iter=50, random_state=0, **params)):
            regressor = isinstance(model, HistGradientBoostingRegressor)
            with threadpool_limits(1):
                model.fit(data, y if regressor else (y > np.median(y)).astype(int))
            threads = get_num_threads()
            seconds, record = best_time(lambda: explain(model, data))
            set_num_threads(1)
            try:
                one_seconds, _ = best_time(lambda: explain(model, data))
            finally:
                set_num_threads(threads)
            values = record.value["shap_values"]
            sample = np.array(values.data)

            def library():
                explainer = shap.TreeExplainer(model, data=sample, feature_perturbation="interventional")
                return np.asarray(explainer.shap_values(sample, check_additivity=False))

            library_seconds, library_values = best_time(library)
            gap = np.abs(values.values - library_values)
            print_ratio(f"{type(model).__name__}(max_iter=50), {setting}, 500 rows", library_seconds, seconds,
                        plain_name="package engine", engine_name="shap TreeExplainer", ratio_digits=2,
                        note=f" ({threads} threads; ratio = package over the library, target at most 1.5x; "
                             f"max difference {gap.max():.1e})")
            print_ratio("  the same on one thread", library_seconds, one_seconds, plain_name="package engine",
                        engine_name="shap TreeExplainer", ratio_digits=2, note=" (ratio = package over the library)")
            score = model.predict if regressor else model.decision_function
            rows = np.argsort(-gap.max(axis=1), kind="stable")[:3]
            exact = np.array([enumerated_shapley(score, sample[i], sample) for i in rows])
            print(f"  beside every coalition's score on the 3 rows farthest apart: package "
                  f"{np.max(np.abs(values.values[rows] - exact)):.1e}, library "
                  f"{np.max(np.abs(library_values[rows] - exact)):.1e}")


# Rows of the library's tree explainer timed at the larger sample, scaled to the whole of it.
LIBRARY_ROWS = 500


def tree_families():
    import xgboost

    return [
        ("DecisionTreeRegressor (unlimited depth)", DecisionTreeRegressor(random_state=0), False),
        ("RandomForestRegressor(30 trees, depth 8)", RandomForestRegressor(30, max_depth=8, random_state=0,
                                                                           n_jobs=4), False),
        ("ExtraTreesRegressor(30 trees, depth 8)", ExtraTreesRegressor(30, max_depth=8, random_state=0, n_jobs=4),
         False),
        ("GradientBoostingRegressor(100 trees, depth 3)", GradientBoostingRegressor(random_state=0), False),
        ("GradientBoostingClassifier(100 trees, depth 3)", GradientBoostingClassifier(random_state=0), True),
        ("XGBRegressor(100 trees, depth 6)", xgboost.XGBRegressor(n_estimators=100, n_jobs=4), False),
        ("XGBClassifier(100 trees, depth 6)", xgboost.XGBClassifier(n_estimators=100, n_jobs=4), True),
        ("FIGSRegressor(max_iter 30)", FIGSRegressor(max_depth=4, max_iter=30), False),
    ]


def _raw_score(model, classifier):
    import xgboost

    if isinstance(model, xgboost.XGBModel):
        return lambda Z: model.predict(Z, output_margin=True).astype(float)
    return model.decision_function if classifier else model.predict


def tree_families_case():
    """Every tree family on the package's engine beside the library's tree explainer, with the same whole
    background and with its default 100 rows."""
    import shap

    X, y = table(8_000)
    for name, model, classifier in tree_families():
        model.fit(X, (y > np.median(y)).astype(int) if classifier else y)
        score = _raw_score(model, classifier)
        for size in (SAMPLE, 5_000):
            seconds, record = best_time(lambda: explain(model, X, sample_size=size), repeats=1)
            values = record.value["shap_values"]
            sample = np.array(values.data)
            rows = min(len(sample), LIBRARY_ROWS)
            background = _background_of(sample)

            def library(data):
                # The library does not read FIGS: its trees one by one, their values summed.
                trees = getattr(model, "sklearn_trees_", [model])
                return sum(np.asarray(shap.TreeExplainer(tree, data=data, feature_perturbation="interventional")
                                      .shap_values(sample[:rows], check_additivity=False)) for tree in trees)

            full_seconds, full = best_time(lambda: library(shap.maskers.Independent(
                background, max_samples=len(background))), repeats=1)
            default_seconds, default = best_time(lambda: library(background), repeats=1)
            scale = len(sample) / rows
            exact = np.array([enumerated_shapley(score, sample[i], background) for i in range(3)])
            gaps = [np.max(np.abs(v[:3] - exact)) for v in (values.values, full, default)]
            scaled = f", library timed on {rows} rows and scaled" if rows < len(sample) else ""
            print_ratio(f"{name}, {len(sample):,} rows against {len(background):,}", seconds,
                        full_seconds * scale, plain_name="shap TreeExplainer (same background)",
                        engine_name="package", ratio_digits=2,
                        note=f" (ratio = library over package, target at least 1{scaled}; "
                             f"enumeration gap: package {gaps[0]:.1e}, library {gaps[1]:.1e})")
            print_ratio("  beside the library's default call (100 background rows)", seconds,
                        default_seconds * scale, plain_name="shap TreeExplainer (default)", engine_name="package",
                        ratio_digits=2, note=f" (its enumeration gap {gaps[2]:.1e}, against its own 100 rows "
                                             "it is not the game the message names)")
            print(f"  {record.value['message']}")


GROUPED_ROWS = 5


def grouped_table(n, seed=0):
    """Six numbers and two code columns (0..4 and 0..2); a target whose codes interact with the numbers."""
    gen = np.random.default_rng(seed)
    X = np.column_stack([gen.normal(size=(n, 6)), gen.integers(0, 5, n), gen.integers(0, 3, n)]).astype(float)
    y = (2 * X[:, 0] * (X[:, 6] == 1) + X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) + (X[:, 7] == 2) * X[:, 4]
         + gen.normal(scale=0.3, size=n))
    return X, y


def grouped_families():
    import xgboost

    from sklearn.ensemble import HistGradientBoostingClassifier

    return [
        ("DecisionTreeRegressor (depth 8)", DecisionTreeRegressor(max_depth=8, random_state=0), False),
        ("RandomForestRegressor(100 trees, depth 8)", RandomForestRegressor(100, max_depth=8, random_state=0,
                                                                            n_jobs=4), False),
        ("GradientBoostingClassifier(100 trees, depth 3)", GradientBoostingClassifier(random_state=0), True),
        ("HistGradientBoostingClassifier(100 iterations)", HistGradientBoostingClassifier(random_state=0), True),
        ("XGBRegressor(100 trees, depth 6)", xgboost.XGBRegressor(n_estimators=100, n_jobs=4), False),
        ("FIGSRegressor(max_iter 30)", FIGSRegressor(max_depth=4, max_iter=30), False),
    ]


def grouped_pipeline_case():
    """Tree families behind one-hot encoders and a scaler: the package's values of the user's features beside
    the library's exact explainer through the pipeline and its tree explainer on the pipeline's columns."""
    import shap
    import xgboost

    X, y = grouped_table(2_400)
    for name, model, classifier in grouped_families():
        encoder = ColumnTransformer([("codes", OneHotEncoder(handle_unknown="ignore"), [6, 7]),
                                     ("scaled", StandardScaler(), [0, 1, 2])], remainder="passthrough")
        pipeline = make_pipeline(encoder, model).fit(X, (y > np.median(y)).astype(int) if classifier else y)
        seconds, record = best_time(lambda: explain(pipeline, X), repeats=2)
        values = record.value["shap_values"]
        sample = np.array(values.data)
        if isinstance(model, xgboost.XGBModel):
            score = lambda Z: pipeline.predict(Z, output_margin=True).astype(float)  # noqa: E731
        else:
            score = pipeline.decision_function if classifier else pipeline.predict
        exact = shap.explainers.Exact(score, shap.maskers.Independent(sample, max_samples=len(sample)))
        start = time.perf_counter()
        library = exact(sample[:GROUPED_ROWS]).values
        library_seconds = (time.perf_counter() - start) * len(sample) / GROUPED_ROWS
        Z = encoder.transform(sample)
        inner = model
        owners = np.array([6] * 5 + [7] * 3 + [0, 1, 2, 3, 4, 5])
        trees = getattr(inner, "sklearn_trees_", [inner])
        start = time.perf_counter()
        columns = sum(np.asarray(shap.TreeExplainer(tree, data=shap.maskers.Independent(Z, max_samples=len(Z)),
                                                    feature_perturbation="interventional")
                                 .shap_values(Z[:GROUPED_ROWS], check_additivity=False)) for tree in trees)
        tree_seconds = (time.perf_counter() - start) * len(sample) / GROUPED_ROWS
        columns = np.stack([np.asarray(columns)[:, owners == j].sum(axis=1) for j in range(X.shape[1])], axis=1)
        gap = np.max(np.abs(values.values[:GROUPED_ROWS] - library))
        columns_gap = np.max(np.abs(columns - library))
        print_ratio(f"{name} behind one-hot + scaler, 500 rows against 500", seconds, library_seconds,
                    plain_name="shap Exact through the pipeline", engine_name="package", ratio_digits=1,
                    note=f" (library timed on {GROUPED_ROWS} rows and scaled; largest |value| "
                         f"{np.max(np.abs(library)):.3g}, package gap {gap:.1e})")
        print_ratio("  beside the library's tree explainer on the transformed columns, summed per feature", seconds,
                    tree_seconds, plain_name="shap TreeExplainer (columns' game)", engine_name="package",
                    ratio_digits=2, note=f" (timed on {GROUPED_ROWS} rows and scaled; its gap to the features' "
                                         f"exact values {columns_gap:.2g})")
        print(f"  {record.value['message']}")


def _background_of(sample):
    # The engine's background: the whole sample up to the cap, else the cap's seeded draw.
    from kelvra.explainer._shap_trees import TREE_BACKGROUND, _draw

    return _draw(sample, TREE_BACKGROUND, 0)


def main():
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    X, y = table(2_400)
    labels = (y > np.median(y)).astype(int)

    forest = RandomForestRegressor(n_estimators=100, random_state=0, n_jobs=4).fit(X, y)
    seconds = compare("random forest, 100 trees, 2,400 rows", forest, X)
    print(f"  target at most 5 s: {'met' if seconds <= 5 else 'NOT met'} ({seconds:.2f} s)")
    compare("scaler + gradient boosting classifier", make_pipeline(
        StandardScaler(), GradientBoostingClassifier(random_state=0)).fit(X, labels), X)
    compare("logistic regression", LogisticRegression(max_iter=1000).fit(X, labels), X)
    compare("EBM regressor", EBMRegressor(max_rounds=500).fit(X, y), X)

    encoded_pipeline_case()
    hist_boosting_case()
    tree_families_case()
    grouped_pipeline_case()

    big_X, big_y = table(1_000_000, seed=1)
    glm = GLMRegressor(feature_types=["numerical"] * 7 + ["categorical"]).fit(big_X, big_y)
    predict_seconds, _ = best_time(lambda: glm.predict(big_X))
    shap_seconds, _ = best_time(lambda: explain(glm, big_X, sample_size=len(big_X)))
    print_ratio("GLM, 1,000,000 rows, every row explained", predict_seconds, shap_seconds,
                plain_name="SHAP", engine_name="one predict", ratio_digits=2,
                note=" (ratio = SHAP over one predict; target at most 3x)")


if __name__ == "__main__":
    if sys.argv[1:] == ["--only", "pipeline"]:
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        encoded_pipeline_case()
    elif sys.argv[1:] == ["--only", "hist"]:
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        hist_boosting_case()
    elif sys.argv[1:] == ["--only", "families"]:
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        tree_families_case()
    elif sys.argv[1:] == ["--only", "grouped"]:
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        grouped_pipeline_case()
    else:
        main()
