"""Outlier detectors: the k-means tree, the one-class SVM and the detector table."""

import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sklearn.ensemble import IsolationForest
from sklearn.metrics import roc_auc_score
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler
from sklearn.svm import OneClassSVM as SkOneClassSVM

import kelvra.threads
from kelvra._core import outlier as engine
from kelvra.config.estimator_settings import od_param_items, param_render
from kelvra.data.outlier_detection import KvOD, od_name_items
from kelvra.data.outlier_detection import centroid_fork as fork_module
from kelvra.data.outlier_detection.centroid_fork import CentroidFork
from kelvra.data.outlier_detection.ocsvm import OneClassSVM
from kelvra.exceptions import KelvraError

FAR = list(range(300, 305))


@pytest.fixture(scope="module")
def blobs():
    """Three blobs of 100 rows in 5 features and five far points (rows 300..304)."""
    gen = np.random.default_rng(0)
    parts = [gen.normal(c, 0.5, size=(100, 5)) for c in (0, 4, 8)] + [gen.uniform(20, 30, size=(5, 5))]
    x = np.vstack(parts)
    x[:100, 0] += gen.normal(0, 3, size=100)
    return x


@pytest.fixture(scope="module")
def fitted_fork(blobs):
    model = CentroidFork(n_components=1, min_samples_leaf=20, max_leaves=4, min_distance=0.01)
    model.fit(blobs)
    return model


def hand_tree():
    """Root 1 splits on x0 (left when x0 - 1 < 0); node 3 splits on x1 (left when x1 < 0)."""
    def leaf(node_id, parent, is_left, depth):
        return {"node_id": node_id, "parent_id": parent, "is_left": is_left, "is_leaf": True, "depth": depth,
                "left_child_id": None, "right_child_id": None, "n_samples": 10}

    tree = {1: leaf(1, None, False, 0), 2: leaf(2, 1, True, 1), 3: leaf(3, 1, False, 1),
            4: leaf(4, 3, True, 2), 5: leaf(5, 3, False, 2)}
    tree[1].update(is_leaf=False, left_child_id=2, right_child_id=3, distance=0.5,
                   kmeans_coef=np.array([1.0, 0.0]), kmeans_intercept=-1.0)
    tree[3].update(is_leaf=False, left_child_id=4, right_child_id=5, distance=0.25,
                   kmeans_coef=np.array([0.0, 1.0]), kmeans_intercept=0.0)
    model = CentroidFork(standardization=False)
    model.tree_, model.node_count_, model.leaf_idx_list_ = tree, 5, [2, 4, 5]
    return model


def numpy_route(model, X):
    """The reference walk: every node's hyperplane on all rows, full-length masks."""
    produced = []

    def dfs(node_id, flag):
        node = model.tree_[node_id]
        if node["is_leaf"]:
            produced.append(np.array(node_id * flag))
            return
        left_flag = np.dot(X, node["kmeans_coef"]) + node["kmeans_intercept"] < 0
        dfs(node["left_child_id"], np.logical_and(left_flag, flag))
        dfs(node["right_child_id"], np.logical_and(~left_flag, flag))

    dfs(1, np.ones(X.shape[0]) * True)
    return np.sum(produced, axis=0)


def test_routing_engine_equals_the_numpy_walk(fitted_fork):
    model = hand_tree()
    x = np.array([[0.5, 3.0], [1.0, -2.0], [2.0, 0.0], [2.0, -0.5], [np.nan, -1.0], [0.0, np.nan]])
    leaves = model.predict_leaf_id(x)
    assert leaves.dtype == np.int64 and list(leaves) == [2, 4, 5, 4, 5, 5]  # exact 0 and NaN go right
    assert list(leaves) == list(numpy_route(model, x))
    gen = np.random.default_rng(1)
    big = gen.normal(size=(100_000, 5)) * 2
    coef, intercept, _, _ = fitted_fork._tree_arrays()
    margins = np.abs(big @ coef.T + intercept)
    clear = (margins > 1e-9).all(axis=1)
    np.testing.assert_array_equal(fitted_fork.predict_leaf_id(big)[clear], numpy_route(fitted_fork, big)[clear])
    with pytest.raises(ValueError):
        engine.route(x, np.zeros((2, 3)), np.zeros(2), np.zeros(2, dtype=np.int64), np.zeros(2, dtype=np.int64))


def test_input_validation():
    model = CentroidFork()
    x = np.arange(10.0).reshape(5, 2)
    kept, y, w = model._validate_input(x, None, [0, 2, 2, 0, 4])
    np.testing.assert_array_equal(kept, x[[1, 2, 4]])
    np.testing.assert_allclose(w, [0.75, 0.75, 1.5])
    assert list(y) == [1.0, 1.0, 1.0] and model.n_features_in_ == 2
    _, _, w = model._validate_input(x[:3], None, [1, -1, 3])
    np.testing.assert_allclose(w, [0.5, 1.5])
    empty = model._validate_input(x, None, [0] * 5)
    assert all(len(a) == 0 for a in empty)
    _, y, _ = model._validate_input(x, np.ones((5, 1)), None)
    assert y.shape == (5,)
    for weights, message in (([1, 2], "sample_weight shape mismatches the input"),
                             ([0, 0, 5, 0, 0], "n_samples=1")):
        with pytest.raises(ValueError, match=message):
            model._validate_input(x, None, weights)
    with pytest.raises(ValueError, match="no sample with a positive weight"):
        CentroidFork().fit(x, sample_weight=np.zeros(5))


def test_defaults_and_component_cap(blobs):
    model = CentroidFork()
    assert model.get_params() == {
        "n_components": 10, "d_reduction_method": "pca", "alpha": 1, "max_depth": 4, "max_leaves": 10,
        "min_samples_leaf": 50, "min_distance": 0.2, "distance_measure": "ReconstErr",
        "distance_measure_param": None, "standardization": True, "random_state": 0}
    assert model.fit(blobs[:, :3]) is model
    assert model.get_params()["n_components"] == 3
    # Three columns reconstructed exactly: no split, the root is the one leaf.
    assert model.leaf_idx_list_ == [1] and model.node_count_ == 1
    leaves = model.predict_leaf_id(blobs[:, :3])
    assert leaves.dtype == float and set(leaves) == {1.0}
    assert model.decision_path(blobs[:4, :3]).tolist() == [[1.0]] * 4


def test_grown_tree_scores_and_flags(fitted_fork, blobs):
    model = fitted_fork
    assert model.node_count_ % 2 == 1 and len(model.leaf_idx_list_) == (model.node_count_ + 1) // 2 <= 4
    assert list(model.estimators_) == model.leaf_idx_list_
    for node_id, record in model.tree_.items():
        if not record["is_leaf"]:
            left, right = model.tree_[record["left_child_id"]], model.tree_[record["right_child_id"]]
            assert record["right_child_id"] == record["left_child_id"] + 1
            assert left["n_samples"] + right["n_samples"] == record["n_samples"]
            assert min(left["n_samples"], right["n_samples"]) >= 20 and record["distance"] >= 0.01
    scaled = model.scaler_.transform(blobs)
    # Recount: a training row is measured by the fold models that left it out, against the spread of the
    # held-out errors of its leaf; a new row by every fold's models, the squared distances averaged.
    leaves = model.predict_leaf_id(scaled)
    held_out, as_new = np.zeros(len(blobs)), np.zeros(len(blobs))
    for leaf, record in model.estimators_.items():
        rows = scaled[leaves == leaf]
        assert sorted(np.concatenate(record["folds"])) == list(range(len(rows)))
        errors = [xgb.predict(pca.inverse_transform(pca.transform(rows))) - rows
                  for pca, xgb in zip(record["pca"], record["xgb"])]
        held = np.empty_like(rows)
        for fold, error, pca in zip(record["folds"], errors, record["pca"]):
            assert pca.n_samples_ == len(rows) - len(fold)
            held[fold] = error[fold]
        mean = held.mean(axis=0)
        values, vectors = np.linalg.eigh(np.cov(held, rowvar=False))
        spread = values > 1e-12 * values.max()
        distance = lambda e: np.sum(((e - mean) @ vectors[:, spread]) ** 2 / values[spread], axis=1)
        held_out[leaves == leaf] = distance(held)
        as_new[leaves == leaf] = np.mean([distance(error) for error in errors], axis=0)
    np.testing.assert_allclose(model.score, held_out, rtol=1e-6)
    np.testing.assert_allclose(model.decision_function(blobs), as_new, rtol=1e-6)
    np.testing.assert_allclose(model.decision_function(scaled, scale=False), as_new, rtol=1e-6)
    assert model.score.dtype == np.float64 and (model.score >= 0).all()
    flags = model.predict()
    assert flags.dtype == np.float64 and (flags == -1).sum() == (model.score > np.quantile(model.score, 0.9)).sum()
    assert (model.predict(threshold=1.0) == 1).all()
    assert (model.predict(blobs[:10]) == -1).sum() == 1 and list(model.predict(blobs[:1])) == [1.0]
    path = model.decision_path(blobs)
    leaves = model.predict_leaf_id(scaled)
    for row, leaf in zip(path[:50], leaves[:50]):
        assert row[leaf - 1] == 1 and row[0] == 1


def test_rule_text_and_tree_diagram(shown_figures):
    model = hand_tree()
    model.tree_[1]["kmeans_coef"] = np.array([0.5, -1.25])
    model.tree_[1]["kmeans_intercept"] = -0.1
    assert model.get_rule() == "0.5000 * x0 + -1.2500 * x1 + -0.1000 < 0"
    assert model.get_rule(1, left=False) == "0.5000 * x0 + -1.2500 * x1 + -0.1000 >= 0"
    assert model.get_rule(2) is None and model.get_rule(99) is None
    assert model.plot_tree() is None
    texts = sorted(t.get_text() for t in shown_figures[-1].axes[0].texts)
    assert texts == ["Node 1\nDistance: 0.5000\nSize: 10", "Node 3\nDistance: 0.2500\nSize: 10",
                     "____Node 2____\nSize: 10", "____Node 4____\nSize: 10", "____Node 5____\nSize: 10"]
    model.plot_tree(draw_depth=0, start_node_id=3)
    (box,) = shown_figures[-1].axes[0].texts
    assert box.get_bbox_patch().get_facecolor()[:3] == pytest.approx((229 / 255, 129 / 255, 57 / 255))


def test_distance_measures(monkeypatch, capsys):
    x = np.random.default_rng(2).normal(size=(40, 3))
    model = CentroidFork(distance_measure=None)
    model.n_features_in_ = 3
    left, right = np.arange(20), np.arange(20, 40)
    assert model._calculate_distance(x, left, right) == 0
    assert capsys.readouterr().out == "Not supported distance measure.\n"
    calls = []
    monkeypatch.setattr(fork_module, "calculate_distance", lambda a, b, **kw: calls.append(kw) or 1.5)
    model.distance_measure = "PSI"
    assert model._calculate_distance(x, left, right) == 4.5 and calls == [{"method": "PSI"}] * 3
    seen = []
    model.distance_measure = lambda *args, **kw: seen.append((len(args), kw)) or 7
    model.distance_measure_param = {"p": 2}
    assert model._calculate_distance(x, left, right) == 7 and seen == [(4, {"p": 2})]
    model.n_components = 10
    rec, recon, pca = model.calculate_spca(x[:4])  # fewer rows than components
    assert rec.shape == (3,) and recon.shape == (4, 3) and pca.n_components == 3


def test_small_leaf_scores_stay_finite():
    gen = np.random.default_rng(3)
    x = np.vstack([gen.normal(0, 1, size=(60, 6)), gen.normal(6, 1, size=(5, 6))])
    model = CentroidFork(n_components=2, min_samples_leaf=5, max_leaves=2, min_distance=0.0)
    model.fit(x)
    assert min(model.tree_[leaf]["n_samples"] for leaf in model.leaf_idx_list_) <= 6
    assert np.isfinite(model.score).all()
    assert (model.predict() == -1).sum() > 0


def planted_outliers(n_features, with_category, n_rows=300, n_far=6, seed=0):
    """Standard normal rows with ``n_far`` rows on a sphere well outside them (the first rows), and
    optionally a one-hot three-level category."""
    gen = np.random.default_rng(seed)
    x = gen.standard_normal((n_rows, n_features))
    direction = gen.standard_normal((n_far, n_features))
    x[:n_far] = direction / np.linalg.norm(direction, axis=1, keepdims=True) * (np.sqrt(n_features) + 6)
    if with_category:
        x = np.hstack([x, np.eye(3)[gen.integers(0, 3, n_rows)]])
    return x, np.arange(n_rows) < n_far


@pytest.mark.parametrize("n_features, with_category, max_leaves", [
    (30, False, 3), (10, True, 4), (10, False, 1)], ids=["30d-leaves", "10d-category-leaves", "10d-one-leaf"])
def test_the_tree_scores_planted_outliers_above_the_rest(n_features, with_category, max_leaves):
    """Each far row lands in a leaf whose models are fitted on it too: it must still score above the rows
    around it, as a 5-nearest-neighbour distance and an isolation forest rank it."""
    x, far = planted_outliers(n_features, with_category)
    model = CentroidFork(max_leaves=max_leaves).fit(x)
    assert (len(model.leaf_idx_list_) > 1) == (max_leaves > 1)
    neighbours = NearestNeighbors(n_neighbors=6).fit(x).kneighbors(x)[0][:, 1:].mean(axis=1)
    forest = -IsolationForest(random_state=0).fit(x).score_samples(x)
    assert roc_auc_score(far, neighbours) > 0.99 and roc_auc_score(far, forest) > 0.99
    assert roc_auc_score(far, model.score) > 0.98
    assert roc_auc_score(far, model.decision_function(x)) > 0.98
    flagged = model.predict(threshold=1 - far.mean())
    assert far[flagged == -1].sum() >= far.sum() - 1


def test_a_tree_on_one_column_scores_each_row_by_its_own_error():
    """One feature: the boosted correction predicts one number a row, which is that row's correction. The
    scores of new rows are recounted from the leaf's own models."""
    x, _ = planted_outliers(1, False)
    model = CentroidFork(max_leaves=1).fit(x)
    assert model.score.shape == (x.shape[0],) and np.isfinite(model.score).all()
    new = np.array([[0.0], [0.5], [8.0]])
    models = model.estimators_[1]
    scaled = model.scaler_.transform(new)
    recount = np.zeros(len(new))
    for reduction, booster in zip(models["pca"], models["xgb"]):
        reconstruction = reduction.inverse_transform(reduction.transform(scaled))
        error = booster.predict(reconstruction).reshape(-1, 1) - scaled
        variance = models["pca_recon"].explained_variance_
        recount += (models["pca_recon"].transform(error) ** 2 / variance).sum(axis=1)
    np.testing.assert_allclose(model.decision_function(new), recount / len(models["xgb"]), rtol=1e-9)


def test_leaf_models_fitted_side_by_side_equal_one_by_one(blobs):
    """Leaves fitted on several threads give the records and scores of a one-thread fit."""
    fits = {}
    for n_threads in (1, 4):
        kelvra.threads.set_num_threads(n_threads)
        try:
            model = CentroidFork(n_components=2, min_samples_leaf=20, max_leaves=4, min_distance=0.01)
            model.fit(blobs)
        finally:
            kelvra.threads.set_num_threads(None)
        fits[n_threads] = model
    one, many = fits[1], fits[4]
    assert len(one.leaf_idx_list_) > 1
    assert list(many.estimators_) == one.leaf_idx_list_ == many.leaf_idx_list_
    np.testing.assert_array_equal(many.score, one.score)
    for leaf in one.leaf_idx_list_:
        np.testing.assert_array_equal(many.estimators_[leaf]["pca_recon"].components_,
                                      one.estimators_[leaf]["pca_recon"].components_)


def test_one_class_svm():
    x = np.random.default_rng(4).normal(size=(100, 3)) * [1, 10, 100]
    model = OneClassSVM()
    params = model.estimator.get_params()
    assert (params["kernel"], params["nu"], params["gamma"], params["max_iter"]) == ("rbf", 0.5, "scale", -1)
    assert model.scaler_ is None and model.score is None
    assert model.fit(x) is model
    scaled = StandardScaler().fit_transform(x)
    np.testing.assert_allclose(model.score, -SkOneClassSVM().fit(scaled).decision_function(scaled))
    np.testing.assert_allclose(model.decision_function(x), model.score)
    assert (model.predict() == -1).sum() == 10 and list(model.predict(x[:1])) == [1.0]
    raw = OneClassSVM(standardization=False)
    raw.fit(x)
    assert raw.scaler_ is None
    np.testing.assert_allclose(raw.decision_function(x), raw.decision_function(x, scale=False))


def test_name_table_matches_the_parameter_table():
    assert list(od_name_items) == list(od_param_items) == list(KvOD)


def _settings(key, rendered):
    settings = {name: entry[3] for name, entry in od_param_items[key].items()}
    if rendered:
        settings = {name: param_render(key, name, value) for name, value in settings.items()}
    if key == "cbtree":
        settings.update(min_samples_leaf=20, max_leaves=4)
    return settings


@pytest.mark.parametrize("rendered", [False, True], ids=["raw", "rendered"])
@pytest.mark.parametrize("key", list(od_param_items))
def test_detector_table(blobs, key, rendered):
    model = KvOD[key](**_settings(key, rendered))
    model.fit(blobs)
    assert model.score.shape == (305,) and model.score.dtype == np.float64
    assert set(FAR) <= set(np.argsort(-model.score)[:10])
    flags = model.predict(threshold=0.9)
    np.testing.assert_array_equal(flags == -1, model.score > np.quantile(model.score, 0.9))
    if len(np.unique(model.score)) == len(model.score):
        assert (flags == -1).sum() == 31
    if key == "cbtree":
        assert type(model) is CentroidFork
    if key == "ocsvm":
        assert type(model) is OneClassSVM


@pytest.mark.parametrize("key", ["if", "cb", "ocsvm", "pca"])
def test_false_flag_disables_scaling(blobs, key):
    settings = _settings(key, False)
    settings["standardization"] = "False"
    model = KvOD[key](**settings)
    assert model.standardization is False
    model.fit(blobs * [1, 1, 1, 1, 1000])
    assert model.scaler_ is None
    np.testing.assert_allclose(model.decision_function(blobs * [1, 1, 1, 1, 1000], scale=True), model.score)


def test_detector_references(blobs):
    scaled = StandardScaler().fit_transform(blobs)
    forest = KvOD["if"](**_settings("if", True))
    forest.fit(blobs)
    reference = IsolationForest(max_samples=256, random_state=0).fit(scaled)
    np.testing.assert_allclose(forest.score, -reference.score_samples(scaled))
    knn = KvOD["knn"](**_settings("knn", True))
    knn.fit(blobs)
    distances, _ = NearestNeighbors(n_neighbors=6).fit(scaled).kneighbors(scaled)
    np.testing.assert_allclose(knn.score, distances[:, 1:].mean(axis=1))


def test_histogram_and_ecdf_detectors_against_pyod(blobs):
    """HBOS scores the standardised rows (its densities depend on the units); ECOD's scores are the
    same on the rows as given, so it skips the scaling; both score new rows as pyod does."""
    from pyod.models.ecod import ECOD
    from pyod.models.hbos import HBOS

    # Columns in very different units, with ties, so that the scaling would show.
    x = np.round(blobs * [1, 10, 100, 0.01, 1000], 1)
    new = x[::7] * 1.1
    scaler = StandardScaler().fit(x)
    hbos = KvOD["hbos"](**_settings("hbos", True))
    hbos.fit(x)
    reference = HBOS().fit(scaler.transform(x))
    np.testing.assert_allclose(hbos.score, reference.decision_scores_, rtol=1e-12)
    np.testing.assert_allclose(hbos.decision_function(new), reference.decision_function(scaler.transform(new)),
                               rtol=1e-12)
    assert not np.allclose(HBOS().fit(x).decision_scores_, hbos.score)
    for flag in ("True", "False"):
        ecod = KvOD["ecod"](standardization=flag)
        ecod.fit(x)
        assert ecod.scaler_ is None
        reference = ECOD().fit(x)
        np.testing.assert_allclose(ecod.score, reference.decision_scores_, rtol=1e-12)
        np.testing.assert_allclose(ecod.decision_function(new), reference.decision_function(new), rtol=1e-12)
    scaled = ECOD().fit(scaler.transform(x))
    np.testing.assert_allclose(ecod.score, scaled.decision_scores_, rtol=1e-12)
    np.testing.assert_array_equal(x, np.round(blobs * [1, 10, 100, 0.01, 1000], 1))


def test_detectors_refuse_bad_input(blobs):
    with pytest.raises(KelvraError, match="finite"):
        KvOD["ecod"](standardization="True").fit(np.array([[1.0, np.nan], [2.0, 3.0]]))
    with pytest.raises(KelvraError, match="standardization"):
        KvOD["hbos"](standardization="yes")
    with pytest.raises(KelvraError, match="n_neighbors"):
        KvOD["knn"](n_neighbors=5).fit(blobs[:5])
    with pytest.raises(KelvraError, match="n_clusters"):
        KvOD["cb"](n_clusters=10).fit(blobs[:5])
    gmm = KvOD["cb"](n_clusters=3, clustering_method="Gaussian Mixture Model")
    assert gmm.clustering_method == "gmm"


# (detector, setting, value, what the refusal says): each refused at fit in the detector's own words,
# before the library it is handed to fails in its own or trains on it.
REFUSED_DETECTOR_SETTINGS = [
    ("if", "n_estimators", 0, "'n_estimators' parameter of KvIsolationForest must be an int in the range [1, "),
    ("if", "n_estimators", 2**31, "'n_estimators' parameter of KvIsolationForest"),
    ("if", "max_samples", "auto", "'max_samples' parameter"),
    ("if", "max_features", 1.5, "'max_features' parameter"),
    ("if", "max_features", 6, "max_features should be at most the number of columns (5)"),
    ("if", "bootstrap", 1, "'bootstrap' parameter"),
    ("if", "random_state", -1, "'random_state' parameter"),
    ("cb", "n_clusters", np.nan, "'n_clusters' parameter"),
    ("cb", "clustering_method", "dbscan", "'clustering_method' parameter of KvClusterLOF must be a str among"),
    ("cb", "clustering_threshold", 2, "'clustering_threshold' parameter"),
    ("pca", "cumulative_variance", np.nan, "'cumulative_variance' parameter"),
    ("pca", "score_type", "abc", "'score_type' parameter"),
    ("pca", "tol", np.inf, "'tol' parameter of KvPCA must be a finite float in the range [0.0, inf)"),
    ("pca", "alpha", 10**400, "'alpha' parameter"),
    ("cbtree", "max_depth", None, "'max_depth' parameter of CentroidFork must be an int in the range [0, "),
    ("cbtree", "max_leaves", 0, "'max_leaves' parameter"),
    ("cbtree", "min_samples_leaf", 1.5, "'min_samples_leaf' parameter"),
    ("cbtree", "min_distance", -1, "'min_distance' parameter"),
    ("cbtree", "distance_measure", "abc", 'Unsupported value of distance_measure. The choices are "ReconstErr", "PSI", '
                                          '"WD1", "KS", "Euclidean".'),
    ("cbtree", "distance_measure", 5, "'distance_measure' parameter"),
    ("cbtree", "standardization", np.array(True), "'standardization' parameter"),
    ("knn", "n_neighbors", 0, "'n_neighbors' parameter"),
    ("knn", "algorithm", "fast", "'algorithm' parameter"),
    ("knn", "radius", 10**400, "'radius' parameter"),
    ("hbos", "n_bins", 2**31, "'n_bins' parameter"),
    ("hbos", "n_bins", 2**31 - 1, "KvHBOS with n_bins=2147483647 would need about"),
    ("hbos", "n_bins", 0, "'n_bins' parameter"),
    ("hbos", "tol", 0, "'tol' parameter of KvHBOS must be a float in the range (0.0, 1.0)"),
    ("ocsvm", "degree", 2**63, "'degree' parameter of OneClassSVM"),
    ("ocsvm", "max_iter", 2**31, "'max_iter' parameter"),
    ("ocsvm", "coef0", 10**400, "'coef0' parameter"),
    ("ocsvm", "nu", True, "'nu' parameter"),
    ("ecod", "standardization", None, "'standardization' parameter"),
]


@pytest.mark.parametrize("key, name, value, told", REFUSED_DETECTOR_SETTINGS,
                         ids=[f"{c[0]}-{c[1]}-{c[2]!r:.12}" for c in REFUSED_DETECTOR_SETTINGS])
def test_detector_settings_that_cannot_work_are_refused_at_fit(blobs, key, name, value, told):
    detector = KvOD[key](**{name: value})  # stored unchecked
    with pytest.raises(KelvraError, match=re.escape(told)):
        detector.fit(blobs)
    assert getattr(detector, "score", None) is None


@pytest.mark.parametrize("key", list(KvOD))
def test_every_detector_fits_to_itself_and_labels_by_a_share(blobs, key):
    detector = KvOD[key]()
    assert detector.fit(blobs) is detector
    for threshold in (1.5, -0.1, "0.9", np.nan, None, [0.9], np.array([0.5, 0.9])):
        with pytest.raises(KelvraError, match=re.escape("threshold should be a finite number within [0, 1].")):
            detector.predict(threshold=threshold)
    # The rule, recounted: the rows scored above the share's quantile of the scores.
    for threshold in (0, 0.9, 1, np.array(0.5), np.float32(0.75)):
        flags = detector.predict(threshold=threshold)
        cut = np.sort(detector.score)[int(np.ceil(float(threshold) * (len(blobs) - 1)))] \
            if float(threshold) in (0, 1) else np.quantile(detector.score, float(threshold))
        assert set(np.flatnonzero(flags == -1)) == set(np.flatnonzero(detector.score > cut))


# Rows that cannot be scored by a fitted detector, and the sentence each gets.
UNSCORABLE_ROWS = [
    (np.array([["a"] * 5] * 4), "The data should hold numbers only."),
    ([[1, 2], [3]], "The data should hold numbers only."),
    ("abc", "The data should hold numbers only."),
    (np.zeros(5), "The data should be a two-dimensional table."),
    (np.zeros((4, 2)), "The data should have 5 columns, as the data the detector was fitted on."),
    (np.array([[0.0, 1.0, np.nan, 2.0, 3.0]] * 4), "The data should hold finite numbers only (no NaN or infinity)."),
    (np.array([[0.0, 1.0, 2.0, -np.inf, 3.0]] * 4), "The data should hold finite numbers only (no NaN or infinity)."),
]


@pytest.mark.parametrize("key", list(KvOD))
def test_rows_that_cannot_be_scored_are_refused_in_words(blobs, key):
    detector = KvOD[key]().fit(blobs)
    before = detector.score.copy()
    for rows, told in UNSCORABLE_ROWS:
        # The centroid tree also tells each row's path through its nodes.
        calls = (detector.decision_function, detector.predict, getattr(detector, "decision_path", detector.predict))
        for call in calls:
            with pytest.raises(KelvraError, match=f"^{re.escape(told)}$"):
                call(rows)
    for scale in (np.array([]), "True", None):
        with pytest.raises(KelvraError, match="^scale should be a bool.$"):
            detector.predict(blobs[:5], scale=scale)
    np.testing.assert_array_equal(detector.score, before)
    # A list of rows is scored as the array of them.
    np.testing.assert_array_equal(detector.decision_function(blobs[:4].tolist()), detector.decision_function(blobs[:4]))


# Tables no detector is fitted on, and the sentence each gets from every detector, the centroid tree included.
UNFITTABLE_ROWS = [
    ("abc", "The data should hold numbers only."),
    ([[1, 2], [3]], "The data should hold numbers only."),
    (np.zeros(5), "The data should be a two-dimensional table."),
    ([[10**400, 1.0, 2.0]] * 10, "The data should hold numbers within the float range (about 1.8e308)."),
    ([[1.0, np.nan, 2.0]] + [[1.0, 2.0, 3.0]] * 9, "The data should hold finite numbers only (no NaN or infinity)."),
    ([[1.0, 2.0, np.inf]] + [[1.0, 2.0, 3.0]] * 9, "The data should hold finite numbers only (no NaN or infinity)."),
]


@pytest.mark.parametrize("key", list(KvOD))
def test_tables_that_cannot_be_fitted_are_refused_in_words(blobs, key):
    for rows, told in UNFITTABLE_ROWS + [(blobs[:, 0], "The data should be a two-dimensional table.")]:
        with pytest.raises(KelvraError, match=f"^{re.escape(told)}$"):
            KvOD[key]().fit(rows)


def test_fit_seeds_the_global_generator(blobs):
    np.random.seed(123)
    CentroidFork(max_leaves=1, random_state=3).fit(blobs[:60])
    drawn = np.random.uniform()
    np.random.seed(3)
    assert drawn == np.random.uniform()


def test_large_tables_score_as_the_library_does(monkeypatch):
    """The isolation forest's rows scored in blocks side by side, and the PCA detector's solver for tall
    tables, give the scores of one library call and of the full decomposition."""
    from kelvra.data.outlier_detection import detectors

    monkeypatch.setattr(detectors, "threads_for", lambda rows: 4)
    gen = np.random.default_rng(3)
    x = gen.normal(size=(20_000, 4)) @ gen.normal(size=(4, 4))
    x[:, 3] = x[:, 0] - x[:, 1]  # a column with no spread of its own in the last component
    scaled = StandardScaler().fit_transform(x)
    forest = KvOD["if"](n_estimators=20, random_state=0).fit(x)
    reference = IsolationForest(n_estimators=20, max_samples=256, random_state=0).fit(scaled)
    np.testing.assert_array_equal(forest.score, -reference.score_samples(scaled))
    np.testing.assert_array_equal(forest.decision_function(x[:9000]), -reference.score_samples(scaled[:9000]))

    for score_type in ("mahalanobis", "reconstruction_error"):
        pca = KvOD["pca"](cumulative_variance=0.99, score_type=score_type).fit(x)
        full = detectors.PCA(svd_solver="full").fit(scaled)
        k = pca.n_components_
        assert k == int(np.searchsorted(np.cumsum(full.explained_variance_ratio_), 0.99 - 1e-12) + 1)
        t = (scaled - full.mean_) @ full.components_[:k].T
        if score_type == "mahalanobis":
            expected = (t ** 2 / full.explained_variance_[:k]).sum(axis=1)
        else:
            expected = ((scaled - (t @ full.components_[:k] + full.mean_)) ** 2).sum(axis=1)
        np.testing.assert_allclose(pca.score, expected, rtol=1e-9, atol=1e-12)
        # New rows are scaled by the scaler the fit folded into the decomposition.
        np.testing.assert_allclose(pca.decision_function(x[:500]), expected[:500], rtol=1e-9, atol=1e-12)
    # A column without spread keeps its units, as the scaler's own fit leaves it.
    flat = np.c_[x, np.full(len(x), 3.0)]
    pca = KvOD["pca"](cumulative_variance=0.99).fit(flat)
    reference = StandardScaler().fit(flat)
    np.testing.assert_allclose(pca.scaler_.scale_, reference.scale_, rtol=1e-12)
    np.testing.assert_allclose(pca.decision_function(flat[:50]), pca.score[:50], rtol=1e-9, atol=1e-12)


def _ascending_scaler(x):
    """scikit-learn's scaler of the columns' values in ascending order, each column summed on its own."""
    return StandardScaler().fit(np.asfortranarray(np.sort(x, axis=0)))


def test_histogram_scores_on_whole_numbers_sitting_on_edges_equal_pyod_at_size():
    """Codes 0..10 in ten bins sit on every edge; a scaler fitted in blocks drifts by 1e-12 from the
    one fit over all rows and moved them to the next bin once the rows outnumbered one block."""
    from pyod.models.hbos import HBOS

    gen = np.random.default_rng(0)
    n = 100_000
    x = np.column_stack([gen.integers(0, 11, n), gen.integers(0, 21, n), gen.normal(size=n)]).astype(float)
    hbos = KvOD["hbos"](**_settings("hbos", True)).fit(x)
    reference = HBOS().fit(_ascending_scaler(x).transform(x))
    np.testing.assert_allclose(hbos.score, reference.decision_scores_, rtol=1e-12)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(codes=st.lists(st.integers(2, 12), min_size=1, max_size=3), unit=st.sampled_from([1e-6, 0.1, 1.0, 3.0, 1e6]),
       rows=st.integers(20, 400), seed=st.integers(0, 2**32 - 1))
def test_histogram_scores_do_not_hang_on_the_rows_order(codes, unit, rows, seed):
    """Whole-number codes (in any unit) sit on the histograms' edges: each row keeps its score, and the rows
    flagged stay the same, whatever the order of the table's rows."""
    gen = np.random.default_rng(seed)
    x = np.column_stack([gen.integers(0, k, rows) * unit for k in codes] + [gen.normal(size=rows)])
    order = gen.permutation(rows)
    given_order = KvOD["hbos"]().fit(x)
    shuffled = KvOD["hbos"]().fit(x[order])
    np.testing.assert_array_equal(shuffled.score, given_order.score[order])
    np.testing.assert_array_equal(shuffled.predict(threshold=0.9), given_order.predict(threshold=0.9)[order])


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_histogram_scores_of_shuffled_rows_are_the_same_rows_scores(seed):
    """Whole numbers on the bins' edges: the last digit of a scaler summed in the rows' order moved every
    row at one value to the next bin when the rows were shuffled, and another tenth of them was flagged."""
    from pyod.models.hbos import HBOS

    gen = np.random.default_rng(seed)
    n = 300
    x = np.column_stack([gen.normal(size=n), gen.integers(0, 6, n) / 5, gen.integers(0, 3, n) / 2,
                         gen.uniform(size=n)])
    order = gen.permutation(n)
    hbos = KvOD["hbos"](**_settings("hbos", True)).fit(x)
    shuffled = KvOD["hbos"](**_settings("hbos", True)).fit(x[order])
    np.testing.assert_array_equal(shuffled.score, hbos.score[order])
    np.testing.assert_array_equal(shuffled.predict(threshold=0.9), hbos.predict(threshold=0.9)[order])
    np.testing.assert_array_equal(shuffled.decision_function(x[:40]), hbos.decision_function(x[:40]))
    # Either order's scores are pyod's on the columns standardised by their mean and scale.
    reference = HBOS().fit(_ascending_scaler(x).transform(x))
    np.testing.assert_allclose(hbos.score, reference.decision_scores_, rtol=1e-12)


# --------------------------------------------------------------------------- memory

@pytest.mark.parametrize("key", list(KvOD))
def test_a_detector_without_the_memory_it_needs_says_so_before_it_allocates(blobs, key, monkeypatch):
    from kelvra.data.outlier_detection import _memory, detectors, ocsvm

    monkeypatch.setattr(_memory, "available_memory", lambda: 1000)
    allocated = []
    for module, reader in [(detectors, "_finite_matrix"), (ocsvm, "float_table"), (fork_module, "float_table")]:
        monkeypatch.setattr(module, reader, lambda X: allocated.append(X))
    detector = KvOD[key]()
    with pytest.raises(KelvraError) as refused:
        detector.fit(blobs)
    assert re.fullmatch(rf"{od_name_items[key]} on {blobs.shape[0]:,} \u00d7 {blobs.shape[1]} rows needs about \d+ MB "
                        r"more memory; 1 MB is free\.", str(refused.value))
    assert allocated == [] and getattr(detector, "score", None) is None


@pytest.mark.parametrize("key, library, method", [
    ("ecod", "pyod.models.ecod.ECOD", "fit"), ("knn", "sklearn.neighbors.NearestNeighbors", "kneighbors"),
    ("ocsvm", "sklearn.svm.OneClassSVM", "fit"), ("cbtree", "xgboost.XGBRegressor", "fit")])
def test_memory_running_out_on_the_way_is_answered_with_the_estimate(blobs, monkeypatch, key, library, method):
    def exhausted(*args, **kwargs):
        raise MemoryError((len(blobs), 1), np.dtype("float64"))

    monkeypatch.setattr(f"{library}.{method}", exhausted)
    detector = KvOD[key](**_settings(key, False))
    with pytest.raises(KelvraError, match=rf"^{od_name_items[key]} on {blobs.shape[0]:,} \u00d7 {blobs.shape[1]} rows "
                                          r"needs about \d+ MB more memory, which this session could not get\.$"):
        detector.fit(blobs)
    assert getattr(detector, "score", None) is None


def test_the_tree_checks_its_leaves_models_once_it_knows_the_leaves(blobs, monkeypatch):
    """The leaves' boosted models (a hundred trees a feature) are counted once growth has made the leaves,
    and refused before any is fitted when the memory left cannot hold them."""
    from kelvra.data.outlier_detection import _memory

    tree = KvOD["cbtree"](n_components=1, min_samples_leaf=20, max_leaves=4, min_distance=0.01)
    room = tree._growth_bytes(blobs)
    monkeypatch.setattr(_memory, "available_memory", lambda: room)
    with pytest.raises(KelvraError, match=rf"^K-Means Tree on {blobs.shape[0]:,} \u00d7 {blobs.shape[1]} rows needs "
                                          r"about \d+(\.\d)? [MG]B more memory; \d+ MB is free\.$"):
        tree.fit(blobs)
    assert len(tree.tree_) > 1 and not hasattr(tree, "estimators_") and not hasattr(tree, "score")
    sizes = [record["n_samples"] for record in tree.tree_.values() if record["is_leaf"]]
    assert tree._leaf_models_bytes(sizes, blobs.shape[1]) > room


# The detectors' estimates against the peak the operating system measures in a fresh interpreter, on tables
# just large enough for the rows' arrays to outweigh the libraries' own: low, but of the size of the work.
_SET_UP = ("from kelvra.data.outlier_detection import KvOD\n"
           "X = rng.normal(size=({n}, {d})); X[:, 0] = np.round(X[:, 0]); X[::4] += 6\n"
           "detector = KvOD[{key!r}](**{settings!r}); detector.fit(X[::50])\n# run\ndetector.fit(X)")


# Each measure above runs in a process of its own, forked from one that imported numpy and the detectors once
# (seconds of processor time a fresh interpreter spends again on every measure) and has done nothing else: its
# memory is that of a fresh interpreter after the same imports, and each fork's set-up, peak and whatever it
# frees leave the next fork's untouched. The libraries' pools read their sizes when they load: one thread,
# as the measures that share it ask.
_FORKING_PEAKS = """
import json, os, sys, traceback
import numpy as np
from kelvra.data.outlier_detection import KvOD


def status(field):
    with open("/proc/self/status") as handle:
        return next(int(line.split()[1]) for line in handle if line.startswith(field + ":")) * 1024


def measured(set_up, run):
    namespace = {"np": np, "rng": np.random.default_rng(0)}
    exec(set_up, namespace)
    with open("/proc/self/clear_refs", "w") as handle:
        handle.write("5")  # the peak starts again from the memory held now
    before = status("VmRSS")
    exec(run, namespace)
    return status("VmHWM") - before


for line in sys.stdin:
    set_up, run = json.loads(line)
    pid = os.fork()
    if not pid:
        try:
            answer = {"peak": measured(set_up, run)}
        except BaseException:
            answer = {"error": traceback.format_exc()}
        sys.stdout.write(json.dumps(answer) + "\\n")
        sys.stdout.flush()
        os._exit(0)
    os.waitpid(pid, 0)
"""


@pytest.fixture(scope="module")
def forked_peak_of():
    """``peak_of(code)`` with one library thread, each measure in a fork of a process that imported the detectors."""
    import json
    import os
    import subprocess
    import sys
    from pathlib import Path

    import kelvra

    env = dict(os.environ, PYTHONPATH=str(Path(kelvra.__file__).resolve().parents[1]), KELVRA_NUM_THREADS="1",
               OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    server = subprocess.Popen([sys.executable, "-c", _FORKING_PEAKS], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)

    def peak_of(code):
        set_up, run = code.split("# run")
        server.stdin.write(json.dumps([set_up, run]) + "\n")
        server.stdin.flush()
        line = server.stdout.readline()
        assert line, "the forking process ended"
        answer = json.loads(line)
        assert "peak" in answer, answer.get("error")
        return answer["peak"]

    try:
        yield peak_of
    finally:
        server.stdin.close()
        server.wait(timeout=60)


# The six measures share one forking process: on one worker.
@pytest.mark.xdist_group("detector-peaks")
@pytest.mark.parametrize("key, n, d, settings, estimate", [
    ("cb", 20000, 20, {}, lambda d, x: d._needed_bytes(x)),
    ("cb", 20000, 20, {"clustering_method": "gmm", "n_clusters": 4}, lambda d, x: d._needed_bytes(x)),
    # Large enough that memory the set-up freed or a pool's first limit took (up to about 1.5 MB seen on a
    # busy machine) cannot hide the search's own.
    ("knn", 40000, 10, {}, lambda d, x: d._needed_bytes(x)),
    ("knn", 40000, 20, {"n_neighbors": 20}, lambda d, x: d._needed_bytes(x)),
    ("ocsvm", 4000, 20, {"cache_size": 4}, lambda d, x: d._fit_bytes(x)),
    ("cbtree", 40000, 10, {"max_leaves": 1}, lambda d, x: max(d._growth_bytes(x), d._rows_bytes(x)
                                                             + d._leaf_models_bytes([len(x)], x.shape[1]))),
], ids=["cb", "cb-gmm", "knn-tree", "knn-brute", "ocsvm", "cbtree"])
def test_the_detectors_estimates_are_of_the_size_of_their_fits(forked_peak_of, key, n, d, settings, estimate):
    from threadpoolctl import threadpool_limits

    peak = forked_peak_of(_SET_UP.format(n=n, d=d, key=key, settings=settings))
    with threadpool_limits(limits=1):
        needed = estimate(KvOD[key](**settings), np.empty((n, d)))
    _assert_of_the_size(needed, peak)


def test_the_brute_neighbour_search_is_counted_in_each_of_its_threads(peak_of):
    # Each OpenMP thread of scikit-learn's brute search holds its own square of distances (one thread:
    # the knn-brute case above). The package runs its libraries on as many threads as it may use itself.
    from threadpoolctl import threadpool_limits

    threads = 4
    settings = {"n_neighbors": 20}
    peak = peak_of(f"import kelvra.threads\nkelvra.threads.set_num_threads({threads})\n"
                   + _SET_UP.format(n=10000, d=20, key="knn", settings=settings), library_threads=threads)
    with threadpool_limits(limits=threads, user_api="openmp"):
        needed = KvOD["knn"](**settings)._needed_bytes(np.empty((10000, 20)))
    _assert_of_the_size(needed, peak)


def _assert_of_the_size(needed, peak):
    # Above: at these sizes the process may serve part of the work from memory an earlier step freed
    # (a peak 1.2 times below the estimate was seen on a busy machine); an estimate above the work
    # refuses a little early, below it lets a fit run out of memory.
    assert 0.6 * peak <= needed <= 1.5 * peak, (needed, peak)


@pytest.mark.parametrize("key, settings", [("ecod", {}), ("hbos", {}), ("hbos", {"n_bins": "auto"}), ("if", {}),
                                           ("pca", {}), ("pca", {"score_type": "reconstruction_error"}),
                                           ("cb", {}), ("cb", {"standardization": False}), ("knn", {})])
def test_detectors_work_in_about_twice_the_matrix(key, settings):
    """Fitting and scoring allocate at most twice the matrix at their peak: ECOD and HBOS score a
    column at a time (pyod's own take about seven times the matrix), with pyod's scores."""
    import tracemalloc

    from pyod.models.ecod import ECOD
    from pyod.models.hbos import HBOS

    # pyod's "auto" bin count tries every count up to about the square root of the rows, column by
    # column, and scores the rows one by one in Python (each step traced here): an eighth of the rows
    # keeps that (run twice, ours and pyod's) to seconds, its peak the same share of the matrix.
    # The neighbour search's and k-means' working memory grows with the rows as the matrix does (their
    # peaks are the same share of it from 5,000 rows on), while their time grows faster: fewer rows
    # show the same share. k-means' few numbers a cluster weigh a little more on fewer rows (2.02 of the
    # matrix on 10,000 rows, 2.01 on 20,000), so it keeps twice the neighbour search's rows.
    rows = {"knn": 5_000, "cb": 10_000}.get(key, 2_500 if settings.get("n_bins") == "auto" else 20_000)
    # New rows against the training rows: a quarter of them for the neighbour search, as on 20,000 rows.
    new_rows = rows // 4 if key == "knn" else min(rows, 5_000)
    x = np.random.default_rng(3).normal(size=(rows, 40))
    x[:, 5] = np.round(x[:, 5])  # ties
    detector = KvOD[key](**settings)
    detector.fit(x[:100])  # the libraries' first call loads and compiles what they keep
    tracemalloc.start()
    try:
        detector.fit(x)
        scored = detector.decision_function(x[:new_rows])
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The isolation forest grows its trees in threads, each holding its draw of rows while it grows: how
    # many are held at once depends on how the threads' work overlaps on a busy machine (2.3x seen).
    # k-means holds a few numbers a row (weights, norms) beside its two copies of the rows.
    assert peak <= {"if": 2.5, "cb": 2.05}.get(key, 2) * x.nbytes
    if key not in ("ecod", "hbos"):
        return
    if key == "ecod":
        reference = ECOD().fit(x)
        new = reference.decision_function(x[:new_rows])
    else:
        scaler = StandardScaler().fit(x)
        reference = HBOS(**settings).fit(scaler.transform(x))
        new = reference.decision_function(scaler.transform(x[:new_rows]))
    np.testing.assert_allclose(detector.score, reference.decision_scores_, rtol=1e-12)
    np.testing.assert_allclose(scored, new, rtol=1e-12)


def _cluster_lof_recount(scaled, new, n_clusters, method, use_weights):
    """Cluster-based LOF scores of the rows and of new rows, from a clustering fitted here and numpy distances."""
    from sklearn.cluster import KMeans
    from sklearn.mixture import GaussianMixture

    if method == "kmeans":
        clusterer = KMeans(n_clusters=n_clusters, n_init=10, random_state=0).fit(scaled)
        centres = clusterer.cluster_centers_
    else:
        clusterer = GaussianMixture(n_components=n_clusters, random_state=0).fit(scaled)
        centres = clusterer.means_
    sizes = pd.Series(clusterer.predict(scaled)).value_counts().reindex(range(n_clusters), fill_value=0)
    # The fewest largest clusters holding at least 90% of the rows.
    by_size = sizes.sort_values(ascending=False, kind="stable")
    large = set(by_size.index[:int(np.argmax(by_size.cumsum().to_numpy() >= 0.9 * len(scaled))) + 1])

    def scores(rows):
        labels = clusterer.predict(rows)
        distances = np.sqrt(((rows[:, None, :] - centres[None]) ** 2).sum(axis=2))
        nearest_large = distances[:, sorted(large)].min(axis=1)
        score = np.array([distances[i, c] if c in large else nearest_large[i] for i, c in enumerate(labels)])
        return score * sizes.to_numpy()[labels] if use_weights else score

    return scores(scaled), scores(new)


@pytest.mark.parametrize("method, use_weights, standardization",
                         [("kmeans", False, True), ("kmeans", True, False), ("gmm", True, True)])
def test_cluster_lof_scores_in_row_blocks_equal_a_recount(method, use_weights, standardization):
    """The rows are labelled and measured to the centres a block at a time, and k-means centres the
    scaled copy in place: the scores are those of one clustering of the whole table and numpy distances."""
    gen = np.random.default_rng(5)
    x = np.vstack([gen.normal(c, 1.0, size=(1500, 6)) for c in (0, 3, 6, 9)])
    x[:, 0] = np.round(x[:, 0])  # ties
    x[:40] += 15  # a small far cluster
    given = x.copy()
    new = x[::5] + 0.3
    detector = KvOD["cb"](n_clusters=6, clustering_method=method, use_weights=use_weights,
                          standardization=standardization).fit(x)
    np.testing.assert_array_equal(x, given)  # the caller's rows are left as they were
    scaler = StandardScaler().fit(x) if standardization else None
    scaled, new_scaled = (scaler.transform(x), scaler.transform(new)) if scaler else (x, new)
    expected, expected_new = _cluster_lof_recount(scaled, new_scaled, 6, method, use_weights)
    # Equal to rounding: k-means' threads add the centres' sums in an order of their own (a last
    # bit apart on four threads), and the mixture's densities are products of blocks of rows.
    np.testing.assert_allclose(detector.score, expected, rtol=1e-12)
    np.testing.assert_allclose(detector.decision_function(new), expected_new, rtol=1e-12)


@pytest.mark.parametrize("algorithm, score_method, width", [("auto", "mean", 4), ("auto", "median", 20),
                                                            ("ball_tree", "largest", 6), ("brute", "mean", 6)])
def test_neighbour_scores_in_blocks_equal_one_search(algorithm, score_method, width):
    """The training rows and new rows are searched a block at a time: their scores are pyod's of one
    search over them all, duplicated rows dropped from their own neighbours as pyod drops them."""
    from pyod.models.knn import KNN

    gen = np.random.default_rng(2)
    x = gen.normal(size=(1500, width))
    x[:, 0] = np.round(x[:, 0])
    x[:30] = x[30:60]  # duplicated rows
    x[1000:1010] = x[1010]  # a row with more duplicates than neighbours
    new = np.vstack([x[:700], gen.normal(size=(1400, width))])  # eight blocks, rows of the table among them
    detector = KvOD["knn"](algorithm=algorithm, score_method=score_method).fit(x)
    scaler = StandardScaler().fit(x)
    reference = KNN(method=score_method, algorithm=algorithm).fit(scaler.transform(x))
    np.testing.assert_array_equal(detector.score, reference.decision_scores_)
    np.testing.assert_array_equal(detector.estimator_.labels_, reference.labels_)
    assert detector.estimator_.threshold_ == reference.threshold_
    np.testing.assert_array_equal(detector.decision_function(new), reference.decision_function(scaler.transform(new)))


def test_scoring_new_rows_without_the_memory_is_refused_with_the_fitted_scores_kept(blobs, monkeypatch):
    from kelvra.data.outlier_detection import _memory

    detector = KvOD["ecod"]().fit(blobs)
    kept = detector.score.copy()
    monkeypatch.setattr(_memory, "available_memory", lambda: 1000)
    with pytest.raises(KelvraError, match=rf"^ECOD on 7 \u00d7 {blobs.shape[1]} rows needs about \d+ MB more memory"):
        detector.decision_function(blobs[:7])
    np.testing.assert_array_equal(detector.score, kept)


@pytest.mark.parametrize("detector", ["KvHBOS", "KvECOD", "KvKNN"])
@pytest.mark.parametrize("failure", [
    OSError("Could not find/load shared object file 'libllvmlite.so' from resource location: 'llvmlite.binding'."),
    ImportError("cannot import name 'njit' from partially initialized module 'numba'"),
    MemoryError(),
])
def test_a_compiled_helper_that_cannot_load_is_answered_in_words(monkeypatch, detector, failure):
    import importlib

    from kelvra.data import outlier_detection

    real = importlib.import_module

    def failing(name, *args, **kwargs):
        if name.startswith("pyod.models."):
            raise failure
        return real(name, *args, **kwargs)

    monkeypatch.setattr(importlib, "import_module", failing)
    name = detector[2:]
    with pytest.raises(KelvraError, match=rf"^{name} could not load its compiled helper \(numba's llvmlite library, "
                                          rf"which pyod's {name} needs\): this most often means too little memory"):
        getattr(outlier_detection, detector)().fit(np.random.default_rng(0).normal(size=(50, 2)))


def test_hbos_under_an_address_space_cap_answers_in_words():
    # The helper is mapped on first use: in a process of its own whose limit leaves no room for it.
    import os
    import subprocess
    import sys
    from pathlib import Path

    import kelvra

    script = """
import resource
import numpy as np
from kelvra.data.outlier_detection import KvHBOS
from kelvra.exceptions import KelvraError
with open("/proc/self/status") as handle:
    size = next(int(line.split()[1]) for line in handle if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 20 * 2**20, resource.RLIM_INFINITY))
try:
    KvHBOS().fit(np.random.default_rng(0).normal(size=(200, 3)))
    print("fitted")
except KelvraError as exc:
    print(exc)
"""
    env = dict(os.environ, PYTHONPATH=str(Path(kelvra.__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("HBOS could not load its compiled helper"), done.stdout


# Rows with ties (ECOD's helper gives tied values one probability) in a few columns.
_TIED_ROWS = "np.random.default_rng(7).normal(size=(400, 3))"

# One process imports the libraries and forks the processes the test watches: importing them takes each
# process seconds, and the compilations the test is about come only with the first fits. The first fork runs
# pyod's own detectors, column by column, before kelvra is imported at all: its helpers compiled there.
# Then six forks fit kelvra's HBOS and ECOD on the cache folder none of them has filled, all at once when
# told. Each fork writes what it found to a file of its own; the parent fails when any of them failed.
_FORKED_FITS = """
import json, os, sys, time, traceback
import numpy as np
import pyod.models.hbos, pyod.utils.stat_models
from pyod.models.ecod import ECOD
from pyod.models.hbos import HBOS
start, names = sys.argv[1], sys.argv[2:]


def tied_rows():
    X = """ + _TIED_ROWS + """
    X[:, 1] = np.round(X[:, 1])
    return X


def forked(name, work):
    pid = os.fork()
    if pid:
        return pid
    try:
        found = work()
        with open(os.path.join(start, "found-" + name), "w") as handle:
            json.dump(found, handle)
    except BaseException:
        with open(os.path.join(start, "failed-" + name), "w") as handle:
            handle.write(traceback.format_exc())
        os._exit(1)
    os._exit(0)


def pyod_alone():
    X = tied_rows()
    sums = [np.zeros(len(X)), np.zeros(len(X))]
    for j in range(X.shape[1]):
        sums[0] += HBOS().fit(X[:, j:j + 1]).decision_scores_
        sums[1] += ECOD().fit(X[:, j:j + 1]).decision_scores_
    return [total.tolist() for total in sums]


children = [forked("reference", pyod_alone)]
from kelvra import _numba_cache
from kelvra.data.outlier_detection import KvECOD, KvHBOS
# A busy machine must not turn the wait for the compiling process into a compile of its own.
_numba_cache.LOCK_WAIT = 900


def first_fit_when_told(name):
    open(os.path.join(start, "ready-" + name), "w").close()
    while not os.path.exists(os.path.join(start, "go")):
        time.sleep(0.01)
    X = tied_rows()
    clock = time.process_time()
    scores = [KvHBOS(standardization=False).fit(X).score, KvECOD().fit(X).score]
    clock = time.process_time() - clock
    helpers = [pyod.models.hbos._calculate_outlier_scores, pyod.utils.stat_models.ecdf_terminate_equals_inplace]
    return {"cpu": clock, "scores": [score.tolist() for score in scores],
            "hits": [sum(helper.stats.cache_hits.values()) for helper in helpers],
            "misses": [sum(helper.stats.cache_misses.values()) for helper in helpers]}


children += [forked(name, lambda name=name: first_fit_when_told(name)) for name in names]
sys.exit(1 if any(os.waitpid(pid, 0)[1] for pid in children) else 0)
"""


def test_first_fits_of_processes_started_at_once_share_one_compilation(tmp_path):
    """Six processes fit HBOS and ECOD at the same instant on an empty cache folder: one compiles each
    helper, the others wait and load it (numba alone lets them all write the entry at once), and every one
    scores the rows exactly as pyod does with the helpers it compiles itself."""
    import json
    import os
    import subprocess
    import sys
    import time
    from pathlib import Path

    import kelvra

    cache, start = tmp_path / "cache", tmp_path / "start"
    start.mkdir()
    env = dict(os.environ, NUMBA_CACHE_DIR=str(cache), PYTHONPATH=str(Path(kelvra.__file__).resolve().parents[1]))
    names = [str(i) for i in range(6)]
    parent = subprocess.Popen([sys.executable, "-c", _FORKED_FITS, str(start), *names], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 600  # only a hang reaches it
        while not all((start / f"ready-{name}").exists() for name in names):
            failed = [path.read_text() for path in start.glob("failed-*")]
            assert parent.poll() is None and not failed and time.monotonic() < deadline, failed
            time.sleep(0.05)
        (start / "go").touch()
        _, err = parent.communicate(timeout=900)
    finally:
        parent.kill()
    assert parent.returncode == 0, [err] + [path.read_text() for path in start.glob("failed-*")]
    runs = [json.loads((start / f"found-{name}").read_text()) for name in names]
    expected = json.loads((start / "found-reference").read_text())
    assert all(run["scores"] == expected for run in runs)
    # One signature per helper: one process compiled it, the five others loaded it.
    for helper in (0, 1):
        assert sorted((run["misses"][helper], run["hits"][helper]) for run in runs) == [(0, 1)] * 5 + [(1, 0)]
    compiled = next(run["cpu"] for run in runs if run["misses"][0])
    assert max(run["cpu"] for run in runs if not any(run["misses"])) < 0.5 * compiled, runs
    indexes = sorted(path.name for path in cache.rglob("*.nbi"))
    assert [name.split("-")[0] for name in indexes] == ["hbos._calculate_outlier_scores",
                                                       "stat_models.ecdf_terminate_equals_inplace"]
    assert all(list(index.parent.glob("*.lock")) for index in cache.rglob("*.nbi"))


@pytest.mark.skipif(kelvra.threads.available_cpus() < 2, reason="one CPU: the pools hold one thread already")
@pytest.mark.parametrize("key, settings", [
    ("cb", {"n_clusters": 4}),
    ("cb", {"clustering_method": "gmm", "n_clusters": 3}),
    ("pca", {}),
    ("knn", {"algorithm": "brute"}),
])
def test_a_small_table_is_fitted_and_scored_on_one_library_thread(monkeypatch, key, settings):
    """Fewer rows than the package's small-work bound run the libraries on one thread, however large the
    pools the user's environment started: k-means with several threads scored a table of 2,049 rows
    differently from one fit to the next (its threads' sums are added in the order they finish)."""
    from threadpoolctl import threadpool_info, threadpool_limits

    seen = []
    detector_class = type(KvOD[key]())
    for step in ("_fit", "_score"):
        run = getattr(detector_class, step)

        def spied(self, x, run=run):
            seen.extend(pool["num_threads"] for pool in threadpool_info() if pool["user_api"] in ("openmp", "blas"))
            return run(self, x)

        monkeypatch.setattr(detector_class, step, spied)
    gen = np.random.default_rng(3)
    x = gen.normal(size=(2049, 3))
    x[:, 0] = np.round(x[:, 0], 1)
    assert x.shape[0] < kelvra.threads.SMALL_WORK_ROWS
    with threadpool_limits(limits=1):
        alone = KvOD[key](**settings).fit(x)
    with threadpool_limits(limits=4):
        fits = [KvOD[key](**settings).fit(x) for _ in range(3)]
        scored = [fit.decision_function(x[::-1]) for fit in fits]
    assert seen and set(seen) == {1}
    for fit, rows in zip(fits, scored):
        np.testing.assert_array_equal(fit.score, alone.score)
        np.testing.assert_array_equal(rows, alone.decision_function(x[::-1]))
