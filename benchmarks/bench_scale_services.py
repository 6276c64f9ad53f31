"""The data quality service at scale, each public call beside its engine and the plain way.

Builds the regression table of ``bench_scale`` (N rows x 52 features: 50
numerical, 2 categorical; 20 % test rows), trains a GLM for the one-predict
yardstick and runs every data quality key through ``Experiment.data_quality``.
Per call it prints its time, that time over one predict of the test rows and
over its engine (the native engine, or the detector, called directly on the
same arrays), and the peak growth of resident memory during the call. Lines
below the table set the engines beside the plain pandas / pyod ways.

Engines: single-column checks - the integrity checker on the raw columns;
duplicated rows - the native grouping; correlations - the native Spearman and
correlation ratios; drift - the native per-column PSI / WD1 / KS on the
model-scale train and test rows; outlier keys - the same detector fitted
directly on the model-scale matrix; the k-means tree - scikit-learn's
``KMeans`` with the tree's settings refitted on every node it split (on its
own ``--tree-rows`` rows, default 20,000; a comma-separated list runs each
size), with the time its leaf models (each leaf's reduction and boosted
regressor) take.

The exploration views (``eda``), the model comparison's accuracy view and the
explanations that score altered rows follow: the views against their time and
memory budgets, ``model_compare(show="accuracy_plot")`` over the predictions it
needs (both models on the training and the test rows), ``model_explain``'s
"pdp" at ``sample_size=100000`` beside scikit-learn's ``partial_dependence``
on the same rows and grid, and "pfi" over the predictions it needs (one per
feature plus the baseline on the training rows; one predict timed as the best
of three).

Usage: ``python benchmarks/bench_scale_services.py [N_ROWS] [--tree-rows M[,M2...]] [--only pfi]``
(default 1,000,000 rows; ``--only pfi`` trains the two models and prints only the "pfi" lines).
"""

import os
import sys
import time

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from _timing import best_time  # noqa: E402
from bench_scale import N_ROWS, PeakMemory, make_table, timed  # noqa: E402
import kelvra  # noqa: E402
from kelvra._core import distance as distance_engine  # noqa: E402
from kelvra.data.consistency_audit import _engine as integrity_engine  # noqa: E402
from kelvra.data.consistency_audit.consistency_audit import DataIntegrityCheck  # noqa: E402
from kelvra.data.outlier_detection import KvOD  # noqa: E402
from kelvra.data.outlier_detection.centroid_fork import CentroidFork  # noqa: E402
from kelvra.diagnoser.utils import PSI_BINS, PSI_EPS  # noqa: E402
from kelvra.workflow import records_health_service  # noqa: E402
from kelvra.workflow.records_health_service import rendered_od_param_items  # noqa: E402

# "--only pfi": train the two models and time only the permutation importance lines.
ONLY_PFI = "--only" in sys.argv and sys.argv[sys.argv.index("--only") + 1] == "pfi"
TREE_ROWS = ([int(rows) for rows in sys.argv[sys.argv.index("--tree-rows") + 1].split(",")]
             if "--tree-rows" in sys.argv else [20_000])
DETECTORS = ("hbos", "ecod", "if", "pca")
records_health_service.display = lambda obj: None  # tables are measured, not printed


def detector(key):
    settings = rendered_od_param_items()[key]
    return KvOD[key](**{name: entry[3] for name, entry in settings.items()})


def load():
    return f"load {os.getloadavg()[0]:.1f}"


class Table:
    def __init__(self, predict_seconds):
        self.predict = predict_seconds
        print(f"{'public call':44s} {'s':>7s} {'x predict':>10s} {'engine s':>9s} {'x engine':>9s} "
              f"{'peak MB':>8s}")

    def row(self, label, seconds, growth, engine=None):
        engine_cols = f"{engine:9.2f} {seconds / engine:9.2f}" if engine else f"{'':9s} {'':9s}"
        print(f"{label:44s} {seconds:7.2f} {seconds / self.predict:10.1f} {engine_cols} "
              f"{growth / 2 ** 20:8.0f}  {load()}", flush=True)


def measured(call):
    with PeakMemory() as memory:
        seconds, result = timed(call)
    plt.close("all")
    if getattr(result, "msg", None):
        print(f"   note: {result.msg[:70]}")
    return seconds, memory.growth


def tree_against_kmeans(n_rows):
    """The k-means tree's fit beside the k-means fits of the nodes it evaluated."""
    from sklearn.cluster import KMeans

    gen = np.random.default_rng(1)
    X = gen.normal(size=(n_rows, 52))
    X[: n_rows // 3] += 2.0
    nodes = []
    leaf_seconds = []
    original, original_leaves = CentroidFork._node_split, CentroidFork._fit_leaf_models

    def recording(self, X, y, sample_weight, sample_indice):
        nodes.append((X, sample_weight, sample_indice))
        return original(self, X, y, sample_weight, sample_indice)

    def timed_leaves(self, X, leaf_rows):
        seconds, models = timed(lambda: original_leaves(self, X, leaf_rows))
        leaf_seconds.append(seconds)
        return models

    CentroidFork._node_split, CentroidFork._fit_leaf_models = recording, timed_leaves
    try:
        with PeakMemory() as memory:
            fit_seconds, _ = timed(lambda: CentroidFork().fit(X))
    finally:
        CentroidFork._node_split, CentroidFork._fit_leaf_models = original, original_leaves
    start = time.perf_counter()
    for Xs, weight, rows in nodes:
        KMeans(n_clusters=2, n_init=10, random_state=0).fit(Xs[rows], sample_weight=weight[rows])
    kmeans_seconds = time.perf_counter() - start
    print(f"k-means tree fit on {n_rows:,} x 52: {fit_seconds:.2f} s (leaf models {sum(leaf_seconds):.2f} s), "
          f"the {len(nodes)} node k-means fits {kmeans_seconds:.2f} s, ratio {fit_seconds / kmeans_seconds:.2f}x; "
          f"peak {memory.growth / 2 ** 20:.0f} MB  {load()}")


def explain_against_plain(exp, table):
    """PDP beside scikit-learn's partial_dependence, PFI beside the predictions it needs."""
    from sklearn.inspection import partial_dependence

    for name in ("glm", "xgb2"):
        item = exp.model_api.custom_model_dict[name]
        x_train, y_train = item.get_data()[:2]
        x_train = np.asarray(x_train)
        sample = x_train[np.random.default_rng(0).choice(len(x_train), size=min(100_000, len(x_train)),
                                                         replace=False)]
        grid = np.linspace(sample[:, 0].min(), sample[:, 0].max(), 100)
        if not ONLY_PFI:
            plain = timed(lambda: partial_dependence(item.estimator, sample, [0], custom_values={0: grid},
                                                     method="brute"))[0]
            seconds, growth = measured(lambda: exp.model_explain(model=name, show="pdp", uni_feature="x0",
                                                                 sample_size=100_000))
            table.row(f"model_explain pdp 100,000 rows {name}", seconds, growth, plain)
        # The best of three single predicts: one timing on a busy machine swings far more than the ratio may.
        predictions = best_time(lambda: item.estimator.predict(x_train))[0] * (x_train.shape[1] + 1)
        seconds, growth = measured(lambda: exp.model_explain(model=name, show="pfi"))
        table.row(f"model_explain pfi {name}", seconds, growth, predictions)
    print("   (engine column: pdp - scikit-learn's partial_dependence on 100,000 rows and a 100-point grid; "
          "pfi - one predict per feature plus one)")


def main():
    print(f"kelvra {kelvra.__version__}; threads {kelvra.threads.get_num_threads()}; {load()} on "
          f"{os.cpu_count()} CPUs; {N_ROWS:,} rows x 52 features")
    exp = kelvra.Experiment()
    exp.data_loader(data=make_table("regression", np.random.default_rng(0)))
    exp.data_prepare(target="target", task_type="regression", test_ratio=0.2, random_state=0, silent=True)
    exp.model_train(model=["glm"])
    pipeline = exp.model_api.custom_model_dict["glm"]
    x_test = pipeline.get_data(test=True)[0]
    predict = min(timed(lambda: pipeline.estimator.predict(x_test))[0] for _ in range(3))
    print(f"one predict over the {len(x_test):,} test rows (GLM): {predict * 1000:.0f} ms\n")
    if ONLY_PFI:
        exp.model_train(model=["xgb2"])
        explain_against_plain(exp, Table(predict))
        return

    dataset = exp.dataset
    matrix = np.asarray(dataset.model_matrix())
    train, test = matrix[dataset.train_idx], matrix[dataset.test_idx]
    raw = dataset.data_init[dataset.feature_names]
    meta = dataset.meta_info
    numeric = raw[dataset.nfeature_names].astype(float)
    # Once per session, not any key's cost: the first figure with text loads the
    # fonts, and the first data quality call builds the service (its snapshot of the table).
    warm = plt.figure()
    plt.title("warm-up")
    plt.tight_layout()
    warm.savefig(os.devnull, format="png")
    plt.close(warm)
    build_seconds = timed(exp._data_quality_api)[0]
    print(f"data quality service built once per session: {build_seconds:.2f} s\n")
    table = Table(predict)

    engines = {
        "integrity_single_column_check": lambda: DataIntegrityCheck(raw, meta).single_column_check(),
        "integrity_duplicated_samples": lambda: integrity_engine.duplicate_groups(raw),
        "integrity_highly_correlated_features": lambda: (
            integrity_engine.spearman(numeric),
            [integrity_engine.correlation_ratios(numeric, raw[c].factorize()[0].astype(float))
             for c in dataset.cfeature_names]),
    }
    for key, engine in engines.items():
        engine_seconds = timed(engine)[0]
        seconds, growth = measured(lambda: exp.data_quality(show=key))
        table.row(key, seconds, growth, engine_seconds)

    drift_engines = {
        "PSI": lambda: distance_engine.psi_columns(train, test, PSI_BINS, False, PSI_EPS),
        "WD1": lambda: distance_engine.wd1_columns(train, test),
        "KS": lambda: distance_engine.ks_columns(train, test),
    }
    for metric, engine in drift_engines.items():
        engine_seconds = timed(engine)[0]
        seconds, growth = measured(lambda: exp.data_quality(show="drift_test_distance", distance_metric=metric))
        table.row(f"drift_test_distance {metric}", seconds, growth, engine_seconds)

    plain = {}
    for key in DETECTORS:
        # Each detector runs once first, so that no side pays a one-time compile.
        detector(key).fit(matrix[:2000])
        direct_seconds = timed(lambda: detector(key).fit(matrix))[0]
        seconds, growth = measured(lambda: exp.data_quality(show="od_score_distribution", method=detector(key)))
        table.row(f"od_score_distribution {key}", seconds, growth, direct_seconds)
        plain[key] = direct_seconds
    seconds, growth = measured(lambda: exp.data_quality(show="od_marginal_outlier_distribution",
                                                        method=detector("hbos")))
    table.row("od_marginal_outlier_distribution hbos", seconds, growth, plain["hbos"])

    print()
    eda_views = [("univariate x0", {"show": "univariate", "uni_feature": "x0"}),
                 ("univariate region", {"show": "univariate", "uni_feature": "region"}),
                 ("bivariate x0 x1", {"show": "bivariate", "bi_features": ["x0", "x1"]}),
                 ("bivariate x0 region", {"show": "bivariate", "bi_features": ["x0", "region"]}),
                 ("bivariate region grade", {"show": "bivariate", "bi_features": ["region", "grade"]}),
                 ("multivariate heatmap", {"show": "multivariate"}),
                 ("multivariate graph", {"show": "multivariate", "multi_type": "correlation_graph"})]
    for label, options in eda_views:
        def drawn():
            result = exp.eda(**options)
            if result.figure is not None:
                result.figure.savefig(os.devnull, format="png")  # what a notebook's inline display does
            return result
        seconds, growth = measured(drawn)
        table.row(f"eda {label}", seconds, growth)

    print()
    exp.model_train(model=["xgb2"])
    pipelines = [exp.model_api.custom_model_dict[name] for name in ("glm", "xgb2")]
    needed = 0.0
    for item in pipelines:
        for test in (False, True):
            rows = item.get_data(test=test)[0]
            needed += min(timed(lambda: item.estimator.predict(rows))[0] for _ in range(2))
    seconds, growth = measured(lambda: exp.model_compare(models=["glm", "xgb2"], show="accuracy_plot"))
    table.row("model_compare accuracy_plot", seconds, growth, needed)
    print("   (engine column: the predictions it needs, both models on the training and test rows)")
    explain_against_plain(exp, table)
    print()
    from pyod.models.ecod import ECOD
    from pyod.models.hbos import HBOS

    # Both sides timed here, one after the other, the best of `repeats`: the process's first calls at
    # full size also pay for the fresh memory they touch, which neither detector's own work is.
    for key, own, how, repeats in (("hbos", HBOS, "standardises first, read column by column", 3),
                                   ("ecod", ECOD, "no standardising: its scores do not change with it", 1)):
        own().fit(matrix[:2000])
        own_seconds = kelvra_seconds = float("inf")
        for _ in range(repeats):
            own_seconds = min(own_seconds, timed(lambda: own().fit(matrix))[0])
            kelvra_seconds = min(kelvra_seconds, timed(lambda: detector(key).fit(matrix))[0])
        print(f"{key}: pyod's own {own_seconds:.2f} s; kelvra's detector {kelvra_seconds:.2f} s ({how}), "
              f"ratio {own_seconds / kelvra_seconds:.2f}x (best of {repeats})  {load()}")
    for n_rows in TREE_ROWS:
        tree_against_kmeans(n_rows)


if __name__ == "__main__":
    main()
