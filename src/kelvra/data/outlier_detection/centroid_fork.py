"""The k-means tree outlier detector.

A tree is grown best-first by two-centre k-means splits; each leaf carries a
dimension reduction, a boosted regressor that corrects its reconstruction,
and a principal-component model of the remaining error.  A sample's score is
the squared Mahalanobis distance of its corrected reconstruction error from
the errors of its leaf's training rows: larger means more outlying.

The leaf models are fitted fold by fold on the leaf's other rows, so that a
far training row is measured by models that did not learn it: the training
scores ``score`` are these held-out scores, and a new row is scored by every
fold's models, the scores averaged.
"""

import copy
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from sklearn.cluster import KMeans
from sklearn.base import BaseEstimator
from sklearn.decomposition import PCA, SparsePCA
from sklearn.preprocessing import StandardScaler
from sklearn.utils.validation import check_is_fitted, validate_data

from ...diagnoser.utils import DISTANCE_METHODS, calculate_distance
from ...exceptions import KelvraError
from ...threads import get_num_threads, limited_threads, threads_for
from ..._core import outlier as _engine
from ...utils.validation import choices_text
from ...utils.figures import new_figure, show_figure
from ._checks import (COUNT_FROM_0, COUNT_FROM_1, FINITE_NON_NEGATIVE, SEED, StrOptions, check_settings,
                      finite_values, float_table, quantile_labels, rows_to_score)
from ._memory import FLOAT_BYTES as _FLOAT, check_room, rows_bytes, within_memory

_NAME = "K-Means Tree"

# What each setting may be; a callable distance is the user's own.
_CONSTRAINTS = {
    "n_components": [COUNT_FROM_1],
    "d_reduction_method": [StrOptions({"pca", "sparse_pca"})],
    "alpha": [FINITE_NON_NEGATIVE],
    "max_depth": [COUNT_FROM_0],
    "max_leaves": [COUNT_FROM_1],
    "min_samples_leaf": [COUNT_FROM_1],
    "min_distance": [FINITE_NON_NEGATIVE],
    # A name is checked against the per-feature distances, which take any case.
    "distance_measure": [str, callable],
    "distance_measure_param": [dict, None],
    "random_state": SEED,
}

# Error components whose variance is this small against the largest carry no
# spread to measure against (a leaf with no more rows than features).
_VARIANCE_FLOOR = 1e-12

# Folds of a leaf's rows for its held-out errors, and the fewest rows a fold
# may hold for the leaf to be dealt into folds.
_FOLDS = 3
_LEAST_FOLD_ROWS = 2


def _leaf_folds(n_rows, random_state):
    """The held-out positions of each fold of a leaf's ``n_rows`` rows, dealt at random.

    A leaf too small to leave out a fold is one fold fitted and scored on all its rows.
    """
    if n_rows < _FOLDS * _LEAST_FOLD_ROWS:
        return [np.arange(n_rows)]
    order = np.random.RandomState(random_state).permutation(n_rows)
    return [np.sort(part) for part in np.array_split(order, _FOLDS)]


def _corrected_error(reduction, xgb, rows):
    """The boosted correction of the reduction's reconstruction of ``rows``, minus the rows."""
    xs_hat_pc = np.dot(reduction.transform(rows), reduction.components_)
    xs_hat_pc += reduction.mean_
    # The error takes the place of the reconstruction, which is not read again. On one column the
    # regressor predicts one number a row, not a column of them: it is read as the rows' shape.
    return np.subtract(xgb.predict(xs_hat_pc).reshape(rows.shape), rows, out=xs_hat_pc)


def _mahalanobis(pca_recon, error):
    """Squared Mahalanobis distance of each error from the leaf's errors, over the components with spread."""
    t = pca_recon.transform(error)
    variance = pca_recon.explained_variance_
    kept = variance > _VARIANCE_FLOOR * max(float(np.max(variance, initial=0.0)), np.finfo(float).tiny)
    return np.sum(np.square(t[:, kept]) / variance[kept], axis=1)


def _leaf_workers(n_leaves):
    return max(1, min(get_num_threads(), n_leaves))


def _map_leaves(work, items, sizes=None):
    """``[work(item) for item in items]``, the leaves' work side by side on the package's threads.

    Each leaf's models are small (a boosted model of thousands of small trees
    cannot use many threads on a few thousand rows) and independent of the
    others, so the leaves share the cores instead; every result is the one a
    leaf gets alone. The largest leaves (by ``sizes``, default the items'
    lengths) start first, so that no long one is left for the end. The linear
    algebra inside runs on one thread per leaf.
    """
    workers = _leaf_workers(len(items))
    if workers == 1:
        return [work(item) for item in items]
    sizes = [len(item) for item in items] if sizes is None else list(sizes)
    with limited_threads(n_rows=0), ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {k: pool.submit(work, items[k]) for k in sorted(range(len(items)), key=lambda k: -sizes[k])}
        return [futures[k].result() for k in range(len(items))]


class CentroidFork(BaseEstimator):
    """K-means tree outlier detector.

    Parameters
    ----------
    n_components : int, default 10
        Components of the dimension reduction; lowered by ``fit`` to the
        smaller of the training matrix's row and column counts.
    d_reduction_method : {"pca", "sparse_pca"}, default "pca"
    alpha : float, default 1
        Sparsity of the sparse PCA.
    max_depth : int, default 4
    max_leaves : int, default 10
    min_samples_leaf : int, default 50
    min_distance : float, default 0.2
        Least distance between the two children for a split to be taken.
    distance_measure : str or callable, default "ReconstErr"
        "ReconstErr", a per-feature distance name ("Euclidean", "PSI", "WD1",
        "KS"), or a callable ``f(X, y, left_indice, right_indice, **params)``.
    distance_measure_param : dict, default None
    standardization : bool, default True
    random_state : int, default 0
    """

    def __init__(self, n_components=10, d_reduction_method="pca", alpha=1, max_depth=4, max_leaves=10,
                 min_samples_leaf=50, min_distance=0.2, distance_measure="ReconstErr",
                 distance_measure_param=None, standardization=True, random_state=0):
        self.n_components = n_components
        self.d_reduction_method = d_reduction_method
        self.alpha = alpha
        self.max_depth = max_depth
        self.max_leaves = max_leaves
        self.min_samples_leaf = min_samples_leaf
        self.min_distance = min_distance
        self.distance_measure = distance_measure
        self.distance_measure_param = distance_measure_param
        self.standardization = standardization
        self.random_state = random_state

    def _validate_input(self, x, y, sample_weight):
        if y is None:
            y = np.ones(x.shape[0])
        x, y = validate_data(self, x, y)
        if sample_weight is None:
            sample_weight = np.ones(x.shape[0])
        else:
            sample_weight = np.asarray(sample_weight)
            if sample_weight.shape[0] != x.shape[0]:
                raise ValueError("sample_weight shape mismatches the input")
            kept = np.where(sample_weight > 0)[0]
            x, y, sample_weight = x[kept], y[kept], sample_weight[kept]
            total = np.sum(sample_weight)
            if total > 0:
                sample_weight = sample_weight.ravel() * x.shape[0] / total
        if x.shape[0] == 1:
            raise ValueError("n_samples=1")
        return x, np.ravel(y), np.ravel(sample_weight).astype(float)

    def _add_node(self, parent_id, is_left, is_leaf, depth, sample_indice):
        self.node_count_ += 1
        node_id = self.node_count_
        if parent_id is not None:
            self.tree_[parent_id]["left_child_id" if is_left else "right_child_id"] = node_id
        self.tree_[node_id] = {"node_id": node_id, "parent_id": parent_id, "is_left": is_left,
                               "is_leaf": is_leaf, "depth": depth, "left_child_id": None,
                               "right_child_id": None, "n_samples": len(sample_indice)}
        return self.node_count_

    def _calculate_distance(self, X, left_indice, right_indice, y=None):
        distance = 0
        if isinstance(self.distance_measure, str):
            if self.distance_measure == "ReconstErr":
                distance = self.dist(X, y, left_indice, right_indice)
            else:
                per_column = [calculate_distance(X[left_indice, i], X[right_indice, i],
                                                 method=self.distance_measure)
                              for i in range(self.n_features_in_)]
                distance = np.sum(per_column)
        elif hasattr(self.distance_measure, "__call__"):
            if self.distance_measure_param is not None:
                distance = self.distance_measure(X, y, left_indice, right_indice, **self.distance_measure_param)
            else:
                distance = self.distance_measure(X, y, left_indice, right_indice)
        else:
            print("Not supported distance measure.")
        return distance

    def _node_split(self, X, y, sample_weight, sample_indice):
        # The node's rows are a copy of their own, which k-means may centre in place rather than copy again.
        kmeans = KMeans(n_clusters=2, n_init=10, random_state=self.random_state, copy_x=False)
        with limited_threads(len(sample_indice)):
            kmeans.fit(X[sample_indice], sample_weight=sample_weight[sample_indice])
        c1, c2 = kmeans.cluster_centers_[0], kmeans.cluster_centers_[1]
        coef = c2 - c1
        intercept = 0.5 * (np.sum(c1 ** 2) - np.sum(c2 ** 2))
        # The side test of growth is the routing engine's own projection, so a
        # training row always lands where growth put it.
        scores = _engine.project(np.ascontiguousarray(X[sample_indice], dtype="float64"), coef, float(intercept))
        left_flag = scores < 0
        left_indice = sample_indice[left_flag]
        right_indice = sample_indice[~left_flag]
        distance = self._calculate_distance(X=X, y=y, left_indice=left_indice, right_indice=right_indice)
        return coef, intercept, left_indice, right_indice, distance

    def fit(self, X, y=None, sample_weight=None):
        """Grow the tree on ``X``, fit the leaf models and keep the training scores in ``score``; returns self."""
        check_settings(self, _CONSTRAINTS, self.get_params(deep=False))
        if isinstance(self.distance_measure, str) and self.distance_measure != "ReconstErr" \
                and self.distance_measure.upper() not in DISTANCE_METHODS:
            raise KelvraError("Unsupported value of distance_measure. "
                              + choices_text(self.distance_measure, ["ReconstErr", *DISTANCE_METHODS.values()]))
        return within_memory(_NAME, X, lambda: self._growth_bytes(X), lambda: self._fitted(X, y, sample_weight))

    def _rows_bytes(self, X, scale=True):
        """The float copy that reading ``X`` makes, and the scaled copy (unless the rows come scaled)."""
        return rows_bytes(X, self.standardization, scale)

    def _growth_bytes(self, X):
        """What growing the tree on ``X`` allocates: at the root, k-means' copy of the rows and the copy its
        tolerance takes, then the two children's rows, their reconstruction and its errors."""
        return self._rows_bytes(X) + _FLOAT * X.shape[0] * (4 * X.shape[1] + 4)

    def _leaf_models_bytes(self, leaf_sizes, n_columns):
        """What fitting the leaves' models allocates, the leaves side by side: for each leaf being fitted, its
        rows, their reconstruction and the boosted regressor's copies (features, targets, gradients and
        predictions in single precision, about three and a half of the rows); and the regressors' trees,
        one a fold, feature and round, of about a kilobyte each."""
        at_once = sum(sorted(leaf_sizes, reverse=True)[:_leaf_workers(len(leaf_sizes))])
        return _FLOAT * at_once * n_columns * 11 // 2 + len(leaf_sizes) * _FOLDS * n_columns * 100 * 1024

    def _score_bytes(self, X, scale=True):
        """What scoring ``X`` allocates: its scaled copy, and each leaf's rows, their reconstruction and its
        errors' components (the scores of a leaf are taken in its arrays)."""
        return self._rows_bytes(X, scale) + _FLOAT * X.shape[0] * (2 * X.shape[1] + 2)

    def _fitted(self, X, y, sample_weight):
        X = finite_values(float_table(X))
        smallest = min(X.shape[0], X.shape[1])
        if smallest < self.n_components:
            self.n_components = smallest
        if self.standardization:
            scaler = StandardScaler()
            scaler.fit(X)
            X = scaler.transform(X)
            self.scaler_ = scaler
        np.random.seed(self.random_state)
        X, y, sample_weight = self._validate_input(X, y, sample_weight)
        if X.shape[0] == 0:
            # Growth cannot start from nothing; say why instead of failing in k-means.
            raise ValueError("no sample with a positive weight")
        n = X.shape[0]

        self.tree_ = {}
        self.node_count_ = 0
        root_indice = np.arange(n)
        pending_node_list = [{"node_id": 1, "parent_id": None, "depth": 0, "sample_indice": root_indice,
                              "is_left": False}]
        self._add_node(None, False, True, 0, root_indice)

        for _ in range(self.max_leaves - 1):
            while pending_node_list and not all(p.get("has_split_info") for p in pending_node_list):
                node = pending_node_list.pop(0)
                k = len(node["sample_indice"])
                is_leaf = node["depth"] >= self.max_depth or k < 2 * self.min_samples_leaf
                if not is_leaf and node.get("has_split_info"):
                    pending_node_list.append(node)
                    continue
                if not is_leaf:
                    coef, intercept, left_indice, right_indice, distance = self._node_split(
                        X, y, sample_weight, node["sample_indice"])
                    is_leaf = (len(left_indice) < self.min_samples_leaf
                               or len(right_indice) < self.min_samples_leaf
                               or distance < self.min_distance)
                if is_leaf:
                    continue
                node.update({"has_split_info": True, "distance": distance, "left_indice": left_indice,
                             "right_indice": right_indice, "kmeans_coef": coef, "kmeans_intercept": intercept})
                pending_node_list.append(node)
            if not pending_node_list:
                break
            best = pending_node_list.pop(int(np.argmax([p["distance"] for p in pending_node_list])))
            depth = best["depth"] + 1
            left_id = self._add_node(best["node_id"], True, True, depth, best["left_indice"])
            pending_node_list.append({"node_id": left_id, "parent_id": best["node_id"],
                                      "sample_indice": best["left_indice"], "depth": depth, "is_left": True})
            right_id = self._add_node(best["node_id"], False, True, depth, best["right_indice"])
            pending_node_list.append({"node_id": right_id, "parent_id": best["node_id"],
                                      "sample_indice": best["right_indice"], "depth": depth, "is_left": False})
            record = self.tree_[best["node_id"]]
            record["is_leaf"] = False
            record["distance"] = best["distance"]
            record["kmeans_coef"] = best["kmeans_coef"]
            record["kmeans_intercept"] = best["kmeans_intercept"]

        self.leaf_idx_list_ = [node_id for node_id, record in self.tree_.items() if record["is_leaf"]]
        leaf_id = self.predict_leaf_id(X)
        leaf_rows = [np.where(leaf_id == leaf)[0] for leaf in self.leaf_idx_list_]
        # The leaves' sizes are known now: their models' memory is checked before they are fitted.
        check_room(_NAME, X.shape, self._leaf_models_bytes([len(rows) for rows in leaf_rows], X.shape[1]))
        fitted = self._fit_leaf_models(X, leaf_rows)
        self.estimators_ = {leaf: record for leaf, (record, _) in zip(self.leaf_idx_list_, fitted)}
        # Each training row is scored by the models of its leaf that did not see it.
        self.score = np.zeros(X.shape[0], dtype="float64")
        for rows, (_, scores) in zip(leaf_rows, fitted):
            self.score[rows] = scores
        return self

    def _fit_leaf_models(self, X, leaf_rows):
        """The model record of every leaf, in the order of ``leaf_rows``, the leaves fitted side by side,
        with the training scores of each leaf's rows.

        A boosted regressor learns the rows it is fitted on, far ones included:
        scored by its own models, a far row of a leaf reads as well
        reconstructed as any other. So each leaf's rows are dealt into folds;
        the reduction and the regressor of a fold are fitted on the other
        folds' rows, each training row is scored by the fold models that did
        not see it, and the error model is fitted on those held-out errors,
        which is what the errors of new rows are like. Each boosted regressor
        grows one tree per feature and round and gets its share of the threads.
        """
        # Loaded here, before the leaf threads start, not with the detectors.
        from xgboost import XGBRegressor

        workers = _leaf_workers(len(leaf_rows))

        def fit_leaf(idx):
            folds = _leaf_folds(len(idx), self.random_state)
            rows = X[idx]
            reductions, boosters = [], []
            error = np.empty_like(rows)
            for held in folds:
                kept = np.ones(len(idx), dtype=bool)
                if len(folds) > 1:
                    kept[held] = False
                _, xs_hat_pc, reduction = self.calculate_spca(rows[kept])
                xgb = XGBRegressor(max_depth=2, n_estimators=100,
                                   n_jobs=max(1, threads_for(len(idx)) // workers))
                xgb.fit(xs_hat_pc, rows[kept])
                del xs_hat_pc
                error[held] = _corrected_error(reduction, xgb, rows[held])
                reductions.append(reduction)
                boosters.append(xgb)
            del rows
            pca_recon = PCA()
            pca_recon.fit(error)
            # "folds": the positions, among the leaf's rows, that each fold's models left out.
            record = {"pca": reductions, "pca_recon": pca_recon, "xgb": boosters, "folds": folds}
            return record, _mahalanobis(pca_recon, error)

        return _map_leaves(fit_leaf, leaf_rows)

    def _tree_arrays(self):
        """The fitted tree as arrays for the routing engine: node k at row k - 1."""
        m = self.node_count_
        p = len(next(r["kmeans_coef"] for r in self.tree_.values() if not r["is_leaf"]))
        coef = np.zeros((m, p))
        intercept = np.zeros(m)
        left = np.zeros(m, dtype=np.int64)
        right = np.zeros(m, dtype=np.int64)
        for node_id, record in self.tree_.items():
            if not record["is_leaf"]:
                coef[node_id - 1] = record["kmeans_coef"]
                intercept[node_id - 1] = record["kmeans_intercept"]
                left[node_id - 1] = record["left_child_id"]
                right[node_id - 1] = record["right_child_id"]
        return coef, intercept, left, right

    def decision_path(self, X, scale=True):
        """0/1 marks over all nodes (column j is node j + 1) on each sample's root-to-leaf path."""
        check_is_fitted(self, "tree_")
        X = finite_values(rows_to_score(self, X, scale))
        if self.standardization and scale:
            X = self.scaler_.transform(X)
        n_samples = X.shape[0]
        prediction = self.predict_leaf_id(X)
        path_all = np.zeros((n_samples, self.node_count_))
        for node_id in self.leaf_idx_list_:
            path = []
            current = node_id
            while True:
                path.append(current - 1)
                parent = self.tree_[current]["parent_id"]
                if parent is None:
                    break
                current = parent
            sample_indice = np.where(prediction == node_id)[0]
            if len(sample_indice) > 0:
                path_all[np.ix_(sample_indice, path)] = 1
        return path_all

    def predict_leaf_id(self, X):
        """Leaf id of every row of ``X`` (already in the tree's feature space)."""
        check_is_fitted(self, "tree_")
        if self.tree_[1]["is_leaf"]:
            return np.ones(X.shape[0]) * True
        coef, intercept, left, right = self._tree_arrays()
        return _engine.route(np.ascontiguousarray(X, dtype="float64"), coef, intercept, left, right)

    def calculate_spca(self, xs):
        """Fit the dimension reduction on ``xs``: (per-column MSE, reconstruction, model)."""
        n_rows, n_cols = np.shape(xs)
        rec_metrics = np.zeros(n_cols, dtype="float64")
        # A block smaller than n_components (a small leaf) keeps as many
        # components as it can hold; the detector's setting is left alone.
        k = min(self.n_components, n_rows, n_cols)
        if self.d_reduction_method == "sparse_pca":
            model = SparsePCA(n_components=k, alpha=self.alpha)
        else:
            model = PCA(n_components=k)
        model.fit(xs)
        xs_hat_pc = np.dot(model.transform(xs), model.components_)
        xs_hat_pc += model.mean_
        # Per-column mean squared error; the errors are written column by column, so that each column is
        # summed as a contiguous row of their transpose.
        errors = np.subtract(xs, xs_hat_pc, order="F")
        np.square(errors, out=errors)
        rec_metrics[:] = np.mean(errors.T, axis=1)
        return rec_metrics, xs_hat_pc, model

    def dist(self, X, y, left_indice, right_indice):
        xs = X[np.concatenate((left_indice, right_indice))]
        rec_metrics = self.calculate_spca(xs)[0]
        return np.max(rec_metrics)

    def decision_function(self, X, scale=True):
        """Outlier score of every row of ``X``; larger means more outlying."""
        check_is_fitted(self, "tree_")
        return within_memory(_NAME, X, lambda: self._score_bytes(X, scale), lambda: self._scores(X, scale))

    def _scores(self, X, scale):
        X = finite_values(rows_to_score(self, X, scale))
        if self.standardization and scale:
            X = self.scaler_.transform(X)
        score = np.zeros(X.shape[0], dtype="float64")
        leaf = self.predict_leaf_id(X)

        def score_leaf(leaf_id):
            idx = np.where(leaf == leaf_id)[0]
            models = self.estimators_[int(leaf_id)]
            rows = X[idx]
            # A new row was seen by none of the fold models: each measures it, the scores are averaged.
            total = np.zeros(len(idx))
            for reduction, xgb in zip(models["pca"], models["xgb"]):
                total += _mahalanobis(models["pca_recon"], _corrected_error(reduction, xgb, rows))
            score[idx] = total / len(models["xgb"])

        _map_leaves(score_leaf, list(np.unique(leaf)), sizes=np.unique(leaf, return_counts=True)[1])
        return score

    def predict(self, X=None, scale=True, threshold=0.9):
        """1.0 for normal rows, -1.0 for rows scored above the ``threshold`` quantile of the scores."""
        scores = self.score if X is None else self.decision_function(X, scale=scale)
        return quantile_labels(scores, threshold)

    def get_rule(self, node_id=1, left=True):
        """The condition to go from ``node_id`` to its left (or right) child, or None for a leaf."""
        if node_id not in self.tree_ or self.tree_[node_id]["is_leaf"]:
            return None
        record = self.tree_[node_id]
        terms = [format(c, "0.4f") + " * x" + format(i, "d") for i, c in enumerate(record["kmeans_coef"])]
        rule = " + ".join(terms) + " + %0.4f" % record["kmeans_intercept"]
        return rule + (" < 0" if left else " >= 0")

    def plot_tree(self, draw_depth=np.inf, start_node_id=1, figsize=(10, 6)):
        """Draw the tree from ``start_node_id`` down ``draw_depth`` levels; returns None."""
        draw_tree = copy.deepcopy(self.tree_)
        pending_node_list = [draw_tree[start_node_id]]
        start_depth = draw_tree[start_node_id]["depth"]
        deepest = np.max([record["depth"] for record in draw_tree.values()])
        total_depth = min(draw_depth, deepest - start_depth) + 1
        max_depth = min(start_depth + draw_depth, deepest)
        draw_subtree = {}
        idx = 0
        while pending_node_list:
            node = pending_node_list.pop()
            if node["depth"] > max_depth:
                continue
            if node["parent_id"] is not None and idx != 0:
                parent_xy = draw_subtree[node["parent_id"]]["xy"]
                d = node["depth"] - start_depth
                offset = 1 / 2 ** (d + 1)
                x = parent_xy[0] - offset if node["is_left"] else parent_xy[0] + offset
                xy = (x, 3 * d / (3 * total_depth - 2))
            else:
                xy, parent_xy = (0.5, 0.1), None
            idx += 1
            draw_subtree[node["node_id"]] = node
            node["xy"] = xy
            node["parent_xy"] = parent_xy
            if node["is_leaf"]:
                node["label"] = "____Node " + str(node["node_id"]) + "____" + "\nSize: " + str(int(node["n_samples"]))
            else:
                node["label"] = ("Node " + str(node["node_id"]) + "\nDistance: %0.4f" % node["distance"]
                                 + "\nSize: " + str(int(node["n_samples"])))
                pending_node_list.append(draw_tree[node["left_child_id"]])
                pending_node_list.append(draw_tree[node["right_child_id"]])

        fig = new_figure(figsize, axes=False)
        ax = fig.add_axes([0.0, 0.0, 1, 1])
        extent = ax.get_window_extent()
        ax_width, ax_height = extent.width, extent.height
        color_list = [229, 129, 57]
        color_leaf_list = [57, 157, 229]
        idx = 0
        for node in draw_subtree.values():
            colour = "#%2x%2x%2x" % tuple(color_leaf_list if node["is_leaf"] else color_list)
            d = node["depth"] - start_depth
            kwargs = dict(bbox={"fc": colour, "boxstyle": "round"}, arrowprops={"arrowstyle": "<-"},
                          ha="center", va="center", zorder=100 - 10 * d, xycoords="axes pixels", fontsize=14)
            box = (node["xy"][0] * ax_width, (1 - node["xy"][1]) * ax_height)
            if node["parent_id"] is None or idx == 0:
                ax.annotate(node["label"], box, **kwargs)
            else:
                px, py = node["parent_xy"]
                shift = 0.01 / 2 ** (d + 1)
                point_x = (px - shift) if node["is_left"] else (px + shift)
                point = (point_x * ax_width, (1 - py - 0.1 / total_depth) * ax_height)
                ax.annotate(node["label"], point, box, **kwargs)
            idx += 1
        ax.set_axis_off()
        show_figure(fig)
        return None


__all__ = ["CentroidFork"]
