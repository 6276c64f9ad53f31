"""Exact SHAP values of tree ensembles through the shap library's tree explainer.

scikit-learn trees, forests and gradient boosting, and xgboost models (alone,
or as the last step of a pipeline whose columns are traced to the features) are
explained by ``shap.TreeExplainer`` with interventional feature perturbation:
the exact Shapley values of the same game the permutation explainer samples,
against a background of rows, on the scale the trees add up on: a
regressor's prediction, a forest classifier's class-1 probability, a boosted
classifier's log-odds (on the probability the library's values would only be
approximate). The background is the whole sample, as for the permutation
explainer, up to ``TREE_BACKGROUND`` rows (the library's own limit before it
warns of slow runs); a larger sample gives a seeded draw of that many rows.
Deep trees cost the same per explained row whatever the background beyond a
hundred rows or so: each row's walk then covers every node of every tree.
scikit-learn's histogram gradient boosting goes to the package's own engine
(``_shap_hist``) on the same background, with the same check that the values
add up to the model's score.
"""

import time

import numpy as np

from ..threads import get_num_threads
from ..utils.progress import Progress
from ._response import is_regressor_like, model_score
from ._shap_hist import HistTreeContributions, is_hist_boosting

TREE_BACKGROUND = 1000
# What the library's raw output of a classifier is: forests average class shares, boosting sums log-odds.
_OUTPUTS = {"probability": "probability", "log_odds": "log-odds"}
# Rows explained between two steps of the progress bar.
_ROWS_PER_STEP = 50
# Work (seconds, judged from the first rows) above which blocks of rows go to worker processes:
# starting the workers (each imports the libraries) costs a few seconds of its own.
_PARALLEL_SECONDS = 6.0
# Background rows on which the values must add up to the model's score.
_CHECKED_ROWS = 5
_TREE_MODULES = ("sklearn.tree", "sklearn.ensemble._forest", "sklearn.ensemble._gb", "xgboost")


def _is_tree_ensemble(model):
    # By the classes it derives from: the built-in decision tree is scikit-learn's.
    return any(cls.__module__.startswith(_TREE_MODULES) for cls in type(model).__mro__)


def _background_rows(background, seed):
    if len(background) <= TREE_BACKGROUND:
        return background
    rows = np.sort(np.random.default_rng(seed).choice(len(background), TREE_BACKGROUND, replace=False))
    return background[rows]


def _library_values(explainer, Z):
    """The library's values of some rows (run in a worker process for big forests)."""
    return np.asarray(explainer.shap_values(Z, check_additivity=False), dtype=float)


class TreeContributions:
    """Interventional tree SHAP of the model inside ``inputs``.

    The library explains rows on one thread: when the rows timed at
    construction show that the call would take more than several seconds,
    blocks of rows go to worker processes, as many as the package's thread
    setting.
    """

    def __init__(self, explainer, inputs, regressor):
        self._explainer = explainer
        self.inputs = inputs
        self._regressor = regressor
        self.output = "prediction" if regressor else _OUTPUTS.get(explainer.model.tree_output, "probability")
        # Measured on the first rows: how the rows are shared out.
        self.seconds_per_row = 0.0

    def _class_values(self, values):
        base = np.ravel(np.asarray(self._explainer.expected_value, dtype=float))
        if values.ndim == 3:
            # One slice per class: keep the class scored as class 1.
            return values[:, :, self.inputs.positive], base[self.inputs.positive]
        if not self._regressor and self.inputs.positive == 0:
            # A single output scores the last class: the other class's is its complement.
            return -values, (1.0 - base[0]) if self.output == "probability" else -base[0]
        return values, base[0]

    def _blocks(self, Z, chunks):
        """The library's values block by block, in order."""
        workers = min(get_num_threads(), len(chunks))
        done = 0
        if workers > 1 and self.seconds_per_row * len(Z) > _PARALLEL_SECONDS:
            from joblib import Parallel, delayed

            try:
                for block in Parallel(n_jobs=workers, backend="loky", return_as="generator")(
                        delayed(_library_values)(self._explainer, Z[rows]) for rows in chunks):
                    done += 1
                    yield block
            except Exception:
                # A model that cannot be sent to another process is explained here.
                if done:
                    raise
        for rows in chunks[done:]:
            yield _library_values(self._explainer, Z[rows])

    def explain(self, X):
        Z = self.inputs.transform(X)
        chunks = np.array_split(np.arange(len(Z)), -(-len(Z) // _ROWS_PER_STEP))
        progress = Progress(len(chunks), "SHAP")
        values, base = np.empty(Z.shape), np.empty(len(Z))
        try:
            for rows, block in zip(chunks, self._blocks(Z, chunks)):
                values[rows], base[rows] = self._class_values(block)
                progress.step()
        finally:
            progress.close()
        return self.inputs.per_feature(values), base


def _library_engine(inputs, data, regressor):
    """The library's tree explainer of the model, or None when the library is missing or cannot read the model."""
    try:
        import shap
    except ImportError:
        return None
    try:
        explainer = shap.TreeExplainer(inputs.model, data=inputs.transform(data),
                                       feature_perturbation="interventional", model_output="raw")
    except Exception:
        # A model the library cannot read (an unsupported loss or objective) goes the permutation way.
        return None
    return TreeContributions(explainer, inputs, regressor)


def _adds_up(engine, estimator, background):
    """True when the values add up to the system's score of the model (the class, the column map)."""
    rows = background[:_CHECKED_ROWS]
    try:
        started = time.perf_counter()
        values, base = engine.explain(rows)
        engine.seconds_per_row = (time.perf_counter() - started) / len(rows)
        score = model_score(estimator)(rows)
    except Exception:
        return False
    total = values.sum(axis=1) + base
    if engine.output == "log-odds":
        total = 1.0 / (1.0 + np.exp(-total))
    return bool(np.allclose(total, score, rtol=1e-6, atol=1e-6))


def tree_contributions(estimator, inputs, background, seed):
    """The tree engine of a tree ensemble, or None when the model is not one that is explained this way."""
    if inputs is None:
        return None
    regressor = is_regressor_like(estimator)
    data = _background_rows(background, seed)
    if is_hist_boosting(inputs.model):
        engine = HistTreeContributions.of(inputs, data, regressor)
    elif _is_tree_ensemble(inputs.model):
        engine = _library_engine(inputs, data, regressor)
    else:
        return None
    return engine if engine is not None and _adds_up(engine, estimator, background) else None


class TreeSumContributions:
    """FIGS: an intercept plus a sum of scikit-learn trees (the log-odds of a classifier).

    Shapley values add over the terms of a sum: each tree's interventional
    values against the same background, summed.
    """

    def __init__(self, explainers, intercept, regressor):
        self._explainers = explainers
        self._intercept = intercept
        self.output = "prediction" if regressor else "log-odds"

    def explain(self, X):
        values = np.zeros(X.shape)
        base = self._intercept
        for explainer in self._explainers:
            values += np.asarray(explainer.shap_values(X, check_additivity=False), dtype=float).reshape(X.shape)
            base += float(np.ravel(explainer.expected_value)[0])
        return values, np.full(len(X), base)


def tree_sum_contributions(estimator, background, seed):
    """The engine of a fitted FIGS model, or None when the library is missing."""
    try:
        import shap
    except ImportError:
        return None
    data = _background_rows(background, seed)
    explainers = [shap.TreeExplainer(tree, data=data, feature_perturbation="interventional", model_output="raw")
                  for tree in estimator.sklearn_trees_]
    return TreeSumContributions(explainers, float(estimator.intercept_), is_regressor_like(estimator))
