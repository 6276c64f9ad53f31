"""The same model's numbers by every route a session offers agree.

A built-in tree is diagnosed as trained, as an outside model registered
around its own predict / predict_proba, and as one of the models of a
comparison; its accuracy is recounted with scikit-learn on the tree's own
probabilities.  The table carries what users have: sample weights with zeros,
a category with missing values and, for the classifier, text labels
("no" / "yes").
"""

import contextlib
import io

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn import metrics

import kelvra

N_ROWS, N_TRAIN = 400, 300


class _Wrapped(BaseEstimator):
    """An outside model that answers with another fitted model's predictions on the model scale."""

    def __init__(self, inner=None):
        self.inner = inner

    def fit(self, X, y, sample_weight=None):
        return self

    def __sklearn_is_fitted__(self):
        return True

    @property
    def n_features_in_(self):
        return self.inner.n_features_in_

    def predict(self, X):
        return self.inner.predict(X)


class WrappedClassifier(ClassifierMixin, _Wrapped):
    classes_ = np.array([0, 1])

    def predict_proba(self, X):
        return self.inner.predict_proba(X)


class WrappedRegressor(RegressorMixin, _Wrapped):
    pass


def _table(task):
    gen = np.random.default_rng(1 if task == "classification" else 2)
    table = pd.DataFrame({"a": gen.normal(size=N_ROWS), "b": gen.uniform(size=N_ROWS),
                          "c": gen.choice(["p", "q", "r"], size=N_ROWS)})
    table.loc[gen.choice(N_ROWS, 30, replace=False), "c"] = np.nan
    signal = table["a"] - table["b"] + (table["c"] == "q")
    if task == "classification":
        table["y"] = np.where(gen.uniform(size=N_ROWS) < 1 / (1 + np.exp(-signal)), "yes", "no")
    else:
        table["y"] = 3 * signal + gen.normal(size=N_ROWS)
    weights = gen.uniform(0.5, 2, size=N_ROWS)
    weights[gen.choice(N_ROWS, 40, replace=False)] = 0
    table["w"] = weights
    return table


@pytest.fixture(scope="module", params=["classification", "regression"])
def session(request):
    task = request.param
    exp = kelvra.Experiment()
    exp.data_loader(data=_table(task))
    exp.data_prepare(target="y", sample_weight="w", task_type=task, train_idx=np.arange(N_TRAIN),
                     test_idx=np.arange(N_TRAIN, N_ROWS), silent=True)
    exp.model_train(model=["glm", "tree"])
    tree = exp.model_api.custom_model_dict["tree"].estimator
    wrapped = WrappedClassifier(tree) if task == "classification" else WrappedRegressor(tree)
    assert exp.register(wrapped, name="wrapped").msg is None
    return exp, task


def _quiet(call, **options):
    with contextlib.redirect_stdout(io.StringIO()):
        return call(**options)


def _same(first, second):
    assert first.msg == second.msg
    if isinstance(first.data, pd.DataFrame):
        pd.testing.assert_frame_equal(first.data, second.data)
    else:
        assert first.data == second.data


CLASSIFIER_ONLY = ("accuracy_plot", "reliability_perf", "reliability_calibration")
VIEWS = [
    ("accuracy_table", {}), ("accuracy_plot", {}), ("accuracy_residual", {"show_feature": "c"}),
    ("reliability_table", {}), ("reliability_distance", {}), ("reliability_marginal", {"show_feature": "c"}),
    ("reliability_perf", {}), ("reliability_calibration", {}),
    ("frailzone", {"slice_features": ["c"]}), ("overfit", {"slice_features": ["a", "c"], "threshold": 0}),
    ("resilience_perf", {"resilience_method": "hard-sample"}), ("resilience_perf", {"immu_feature": "c"}),
    ("resilience_distance", {"resilience_method": "worst-cluster"}),
    ("resilience_shift_histogram", {"show_feature": "c"}), ("resilience_shift_density", {"show_feature": "a"}),
    ("robustness_perf", {"perturb_features": ["a", "c"]}), ("robustness_perf_worst", {"perturb_method": "quantile"}),
]


@pytest.mark.parametrize("show, options", VIEWS)
def test_a_model_registered_around_the_trained_one_is_diagnosed_alike(session, show, options):
    exp, task = session
    if task == "regression" and show in CLASSIFIER_ONLY:
        pytest.skip("a classifier's view")
    _same(_quiet(exp.model_diagnose, model="tree", show=show, **options),
          _quiet(exp.model_diagnose, model="wrapped", show=show, **options))


def _block(table, name):
    return table[table["Model"] == name].drop(columns="Model").reset_index(drop=True)


@pytest.mark.parametrize("show, options", [
    ("robustness_perf", {}), ("robustness_perf_worst", {"alpha": 0.3}),
    ("resilience_distance", {"resilience_method": "outer-sample"}),
])
def test_each_compared_model_has_its_own_views_numbers(session, show, options):
    exp, _ = session
    compared = _quiet(exp.model_compare, models=["glm", "tree", "wrapped"], show=show, **options).data
    for name in ("glm", "tree", "wrapped"):
        alone = _quiet(exp.model_diagnose, model=name, show=show, **options).data
        pd.testing.assert_frame_equal(_block(compared, name), alone.reset_index(drop=True))


def test_compared_scores_are_the_weighted_scores_of_each_models_own_predictions(session):
    exp, task = session
    compared = _quiet(exp.model_compare, models=["glm", "tree", "wrapped"], show="accuracy_plot").data
    resilience = _quiet(exp.model_compare, models=["glm", "tree", "wrapped"], show="resilience_perf").data
    for name in ("glm", "tree", "wrapped"):
        pipeline = exp.model_api.registered_pipeline.get(name) or exp.model_api.custom_model_dict[name]
        rows = []
        for part in ("train", "test"):
            x, y, w = pipeline.get_data(**{part: True})
            y, w = np.ravel(y), np.ravel(w)
            if task == "classification":
                proba = pipeline.estimator.predict_proba(x)[:, 1]
                rows.append([metrics.accuracy_score(y, proba > 0.5, sample_weight=w),
                             metrics.roc_auc_score(y, proba, sample_weight=w),
                             metrics.f1_score(y, proba > 0.5, sample_weight=w),
                             metrics.log_loss(y, proba, sample_weight=w),
                             metrics.brier_score_loss(y, proba, sample_weight=w)])
            else:
                prediction = pipeline.estimator.predict(x)
                rows.append([metrics.mean_squared_error(y, prediction, sample_weight=w),
                             metrics.mean_absolute_error(y, prediction, sample_weight=w),
                             metrics.r2_score(y, prediction, sample_weight=w)])
        block = compared[compared["Model"] == name]
        np.testing.assert_allclose(block.iloc[:, 2:].to_numpy(dtype=float), rows, rtol=1e-9)
        alone = _quiet(exp.model_diagnose, model=name, show="accuracy_table").data
        np.testing.assert_allclose(alone.iloc[:2].to_numpy(dtype=float), rows, rtol=1e-9)
        own = _quiet(exp.model_diagnose, model=name, show="resilience_perf").data
        np.testing.assert_allclose(resilience[resilience["Model"] == name].iloc[:, 2].to_numpy(dtype=float),
                                   own.iloc[:, 1].to_numpy(dtype=float), rtol=1e-12)
