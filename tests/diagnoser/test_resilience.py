"""Resilience: worst-sample schemes, selection, views and the comparison."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import mean_squared_error

from kelvra.diagnoser import resilience as resilience_module
from kelvra.diagnoser.resilience import Resilience, ResilienceComp
from kelvra.exceptions import KelvraError


pytestmark = pytest.mark.usefixtures("one_thread")


@pytest.fixture(scope="module")
def reg(mixed_features_and_noise):
    x, noise = mixed_features_and_noise
    y = 3 * x[:, 0] + np.sin(6 * x[:, 1]) + x[:, 3] + noise
    model = LinearRegression().fit(x[:200], y[:200])
    return SimpleNamespace(x=x, y=y, model=model, train_idx=np.arange(200), test_idx=np.arange(200, 300),
                           names=["a", "b", "c", "d", "e"],
                           types=["numerical"] * 3 + ["categorical"] * 2)


@pytest.fixture(scope="module")
def cls():
    gen = np.random.default_rng(1)
    n = 300
    x = gen.normal(size=(n, 3))
    y = (x[:, 0] + 0.5 * x[:, 1] + gen.normal(scale=0.8, size=n) > 0).astype(int)
    model = LogisticRegression().fit(x[:200], y[:200])
    return SimpleNamespace(x=x, y=y, model=model, train_idx=np.arange(200), test_idx=np.arange(200, 300),
                           names=["u", "v", "w"])


def fitted(data, **options):
    diagnoser = Resilience(data.model, **options)
    diagnoser.fit(data.x, data.y, train_idx=data.train_idx, test_idx=data.test_idx, feature_names=data.names,
                  feature_types=getattr(data, "types", None))
    return diagnoser


# ---------------------------------------------------------------------------- construction and fit


def test_default_fit_scores_every_fraction(reg):
    diagnoser = fitted(reg)
    assert diagnoser.param_list == pytest.approx([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0])
    assert all(len(lst) == 10 for lst in (diagnoser.worst_sample_ind_list, diagnoser.worst_sample_score_list,
                                          diagnoser.remaining_sample_score_list))
    test_y, pred = reg.y[200:], reg.model.predict(reg.x[200:])
    residual = np.abs(test_y - pred)
    assert diagnoser.full_sample_score == pytest.approx(np.mean((test_y - pred) ** 2))
    for alpha, rows, worst, rest in zip(diagnoser.param_list, diagnoser.worst_sample_ind_list,
                                        diagnoser.worst_sample_score_list, diagnoser.remaining_sample_score_list):
        k = int(100 * alpha)
        assert isinstance(rows, np.ndarray) and len(rows) == k
        np.testing.assert_array_equal(rows, np.argsort(residual, kind="stable")[::-1][:k])
        assert worst == pytest.approx(np.mean((test_y[rows] - pred[rows]) ** 2))
        if alpha < 1:
            keep = np.delete(np.arange(100), rows)
            assert rest == pytest.approx(np.mean((test_y[keep] - pred[keep]) ** 2))
    assert np.isnan(diagnoser.remaining_sample_score_list[-1])
    assert sorted(diagnoser.worst_sample_ind_list[-1]) == list(range(100))
    # Worst scores fall as the fraction grows toward the whole test part.
    assert diagnoser.worst_sample_score_list[0] > diagnoser.worst_sample_score_list[-1]


@pytest.mark.parametrize("alpha_list, expected", [
    ((0.5, 0.1, 0.5), [0.1, 0.5, 1.0]),
    ((0.3, 1), [0.3, 1.0]),
    ([1.2, 0.4], [0.4, 1.0, 1.2]),
])
def test_param_list_is_distinct_and_ascending_with_one(reg, alpha_list, expected):
    diagnoser = fitted(reg, alpha_list=alpha_list)
    assert diagnoser.param_list == expected
    if 1.2 in expected:
        assert np.isnan(diagnoser.remaining_sample_score_list[-1])
        assert len(diagnoser.worst_sample_ind_list[-1]) == 100


def test_construction_errors(reg):
    for method in ("Worst-Sample", "worst_sample", None):
        with pytest.raises(KelvraError, match="^Not Supported method$"):
            Resilience(reg.model, method=method, metric="NoSuchMetric")  # method first, then metric
    with pytest.raises(KelvraError, match="Unsupported value of metric."):
        Resilience(reg.model, metric="NoSuchMetric")
    with pytest.raises(KelvraError, match="alpha_list"):
        fitted(reg, alpha_list=(0.1, np.nan))


def test_refit_replaces_results_and_given_predictions_match_the_estimator(reg):
    diagnoser = fitted(reg)
    diagnoser.fit(reg.x, reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx)
    assert len(diagnoser.worst_sample_score_list) == 10
    scored = Resilience(None)
    scored.fit(reg.x, reg.y, prediction=reg.model.predict(reg.x), train_idx=reg.train_idx, test_idx=reg.test_idx)
    assert scored.worst_sample_score_list == pytest.approx(diagnoser.worst_sample_score_list)


def test_without_test_idx_all_rows_are_the_test_part(reg):
    diagnoser = Resilience(reg.model)
    diagnoser.fit(reg.x, reg.y)
    assert len(diagnoser.worst_sample_ind_list[-1]) == 300
    with pytest.raises(Exception):  # no training part: the clustering library refuses
        Resilience(reg.model, method="worst-cluster").fit(reg.x, reg.y)


class CountingClassifier(ClassifierMixin, BaseEstimator):
    """A logistic model that records which prediction methods were asked."""

    def __init__(self, model=None):
        self.model = model
        self.calls = []

    def fit(self, x, y):
        return self

    @property
    def classes_(self):
        return np.array([0, 1])

    def predict(self, x):
        self.calls.append("predict")
        return self.model.predict(x)

    def predict_proba(self, x):
        self.calls.append("predict_proba")
        return self.model.predict_proba(x)


def test_classification_ranks_on_probabilities_and_scores_on_what_the_metric_needs(cls):
    estimator = CountingClassifier(cls.model)
    diagnoser = Resilience(estimator, task_type="classification", metric="ACC")
    diagnoser.fit(cls.x, cls.y, train_idx=cls.train_idx, test_idx=cls.test_idx)
    proba = cls.model.predict_proba(cls.x[200:])[:, 1]
    labels = cls.model.predict(cls.x[200:])
    residual = np.abs(cls.y[200:] - proba)
    rows = diagnoser.worst_sample_ind_list[0]
    np.testing.assert_array_equal(rows, np.argsort(residual, kind="stable")[::-1][:10])
    assert diagnoser.worst_sample_score_list[0] == pytest.approx(np.mean(labels[rows] == cls.y[200:][rows]))
    # The base asks once each; then the worstness asks for probabilities and ACC for labels.
    assert estimator.calls[-2:] == ["predict_proba", "predict"]


def test_single_class_subsets_score_nan_instead_of_failing():
    # The worst tenth holds only positives: AUC there is undefined, NaN rather than an error.
    y = np.tile([1, 0], 20)
    proba = np.where(y == 1, 0.6, 0.2)
    proba[:4] = 0.05  # four badly missed positives
    diagnoser = Resilience(None, metric="AUC", alpha_list=(0.1,))
    diagnoser.fit(np.zeros((40, 1)), y, prediction=(proba > 0.5).astype(int), prediction_proba=proba)
    assert diagnoser.task_type == "classification"
    assert np.isnan(diagnoser.worst_sample_score_list[0])
    assert diagnoser.remaining_sample_score_list[0] == pytest.approx(1.0)


def test_no_weights_reach_the_scoring_function_as_none(reg):
    seen = []

    def mse(y_true, y_pred, sample_weight=None):
        seen.append(sample_weight)
        return float(np.mean((np.ravel(y_true) - np.ravel(y_pred)) ** 2)) if len(y_true) else np.nan

    configured = fitted(reg, metric={"name": "my_mse", "func": mse, "sign": -1})
    assert seen and all(weight is None for weight in seen)
    assert configured.score_name == "my_mse"
    # The configuration's own function and the native engine agree.
    assert configured.worst_sample_score_list == pytest.approx(fitted(reg).worst_sample_score_list, rel=1e-12)
    weighted = Resilience(reg.model, metric={"name": "my_mse", "func": mse})
    weighted.fit(reg.x, reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx, sample_weight=np.ones(300))
    assert all(weight is not None for weight in seen[-20:])


# ---------------------------------------------------------------------------- selection


def selector(column, bins=10):
    """A fitted-looking diagnoser whose test rows hold one feature column."""
    diagnoser = Resilience(None)
    diagnoser.x = np.asarray(column, dtype=float).reshape(-1, 1)
    diagnoser.test_idx = None
    diagnoser.feature_names = ["f"]
    diagnoser.feature_types = None
    diagnoser.bins = bins
    return diagnoser


@pytest.mark.parametrize("n, alpha, k", [(10, 0.3, 3), (29, 0.1, 2), (90, 0.7, 62), (7, 0.1, 0), (5, 1.0, 5)])
def test_unstratified_counts_truncate(n, alpha, k):
    worstness = np.random.default_rng(n).permutation(n).astype(float)
    rows = selector(np.zeros(n))._get_samples_index(alpha, worstness, None)
    assert isinstance(rows, np.ndarray)
    np.testing.assert_array_equal(rows, np.argsort(worstness)[::-1][:k])


def test_stratified_selection_by_value_and_by_bin():
    # Fewer distinct values than bins: grouped by value; a group of 4 gives up nothing at 0.2.
    column = [0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2]
    worstness = np.arange(14.0)
    assert selector(column)._get_samples_index(0.2, worstness, "f") == [8, 13]
    assert selector([0, 0, 0, 0])._get_samples_index(0.2, np.arange(4.0), "f") == []
    # A missing value matches no group and is never selected.
    assert selector([np.nan, 1, 1, 1, 1])._get_samples_index(1.0, np.array([9.0, 1, 2, 3, 4]), "f") == [4, 3, 2, 1]
    # 100 distinct values, 10 bins: the worst row of each bin of ten, bin by bin.
    gen = np.random.default_rng(0)
    column = gen.permutation(100).astype(float)
    worstness = gen.uniform(size=100)
    rows = selector(column)._get_samples_index(0.1, worstness, "f")
    expected = []
    for b in range(10):
        members = np.flatnonzero((column >= 10 * b) & (column < 10 * b + 10))
        expected.append(int(members[np.argmax(worstness[members])]))
    assert rows == expected
    # 7 rows in 3 bins of 2, 2 and 3 rows: every row belongs to a bin.
    assert sorted(selector(np.arange(7.0), bins=3)._get_samples_index(1.0, np.arange(7.0), "f")) == list(range(7))
    assert selector(np.arange(7.0), bins=3)._get_samples_index(0.5, np.arange(7.0), "f") == [1, 3, 6]
    # One bin: the unstratified selection, as a list.
    assert selector(column, bins=1)._get_samples_index(0.3, worstness, "f") == \
        selector(column)._get_samples_index(0.3, worstness, None).tolist()


def test_immutable_feature_keeps_its_distribution_in_the_fit(reg):
    diagnoser = fitted(reg, immu_feature="d")
    column = reg.x[200:, 3]
    rows = diagnoser.worst_sample_ind_list[diagnoser.param_list.index(0.5)]
    assert isinstance(rows, list)
    for value in np.unique(column):
        members = np.sum(column == value)
        assert np.sum(column[rows] == value) == int(members * 0.5)
    assert diagnoser.get_perf().value["title"] == 'Resilience Test s.t. Immutable "d"'


def test_a_category_of_more_levels_than_bins_is_grouped_by_level_whatever_its_labels():
    # Twelve levels, more than the ten bins: each level gives up its own worst fraction. Its codes follow
    # its labels' order, so relabelling the levels must change no selected row.
    gen = np.random.default_rng(3)
    codes = gen.integers(0, 12, 400).astype(float)
    worstness = gen.uniform(size=400)
    selected = []
    for column in (codes, gen.permutation(12).astype(float)[codes.astype(int)]):
        diagnoser = selector(column)
        diagnoser.feature_types = ["categorical"]
        rows = diagnoser._get_samples_index(0.3, worstness, "f")
        expected = []
        for level in np.unique(column):
            members = np.flatnonzero(column == level)
            expected += members[np.argsort(worstness[members], kind="stable")[::-1]][:int(len(members) * 0.3)].tolist()
        assert rows == expected
        selected.append(sorted(rows))
    assert selected[0] == selected[1]


# ---------------------------------------------------------------------------- worstness scores


def test_worst_and_outer_scores():
    scores = Resilience.get_worstness_worst_samples(None, None, None, np.array([1, 0]), np.array([0.2, 0.2]))
    np.testing.assert_allclose(scores, [0.8, 0.2])
    gen = np.random.default_rng(0)
    train = gen.normal(size=(50, 3))
    test = np.vstack([train.mean(axis=0), gen.normal(size=(4, 3))])
    outer = Resilience.get_worstness_outer_samples(train, None, test, None, None)
    assert outer[0] == pytest.approx(0.0, abs=1e-12)
    # The squared Mahalanobis distance under the training covariance.
    centred = test - train.mean(axis=0)
    cov = np.cov((train - train.mean(axis=0)) / train.std(axis=0), rowvar=False)
    scaled = centred / train.std(axis=0)
    np.testing.assert_allclose(outer, np.einsum("ij,jk,ik->i", scaled, np.linalg.inv(cov), scaled), rtol=1e-8,
                               atol=1e-12)
    # A constant training column carries no distance instead of dividing by zero.
    train[:, 2] = 1.0
    test[:, 2] = 5.0
    outer = Resilience.get_worstness_outer_samples(train, None, test, None, None)
    assert np.isfinite(outer).all()


def test_outer_scores_do_not_depend_on_the_model(reg):
    a = fitted(reg, method="outer-sample")
    other = LinearRegression().fit(reg.x[:50], reg.y[:50])
    b = Resilience(other, method="outer-sample")
    b.fit(reg.x, reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx, feature_types=reg.types)
    for rows_a, rows_b in zip(a.worst_sample_ind_list, b.worst_sample_ind_list):
        np.testing.assert_array_equal(rows_a, rows_b)


def test_hard_sample_scheme_marks_thirty_percent_and_fails_clearly(reg, monkeypatch, capsys):
    marked = []
    real = resilience_module.XGBClassifier

    class Spy(real):
        def fit(self, x, y, **kwargs):
            marked.append(np.asarray(y).copy())
            return super().fit(x, y, **kwargs)

    monkeypatch.setattr(resilience_module, "XGBClassifier", Spy)
    gen = np.random.default_rng(0)
    train_x, test_x = gen.normal(size=(40, 2)), gen.normal(size=(10, 2))
    scores = Resilience.get_worstness_hard_samples(train_x, gen.normal(size=40), test_x, gen.normal(size=10), None)
    assert marked[-1].sum() == 3 and len(scores) == 10 and ((0 <= scores) & (scores <= 1)).all()

    # Three test rows mark none as hard (0.9 truncates to 0): one class, the classifier fails.
    assert Resilience.get_worstness_hard_samples(train_x, gen.normal(size=40), test_x[:3], np.zeros(3), None) is None
    assert "XGB fit failed" in capsys.readouterr().out
    diagnoser = Resilience(reg.model, method="hard-sample")
    with pytest.raises(KelvraError, match="Hard-sample scheme failed."):
        diagnoser.fit(reg.x[:203], reg.y[:203], train_idx=np.arange(200), test_idx=np.arange(200, 203))


@pytest.mark.parametrize("n_test", [1, 2, 3])
def test_hard_samples_of_a_test_part_too_small_to_mark_one_are_refused_with_the_cause(reg, n_test, capsys):
    # 30 % of 3 test rows truncates to none: the refusal said only "Hard-sample scheme failed.".
    diagnoser = Resilience(reg.model, method="hard-sample")
    with pytest.raises(KelvraError) as refused:
        diagnoser.fit(reg.x[:200 + n_test], reg.y[:200 + n_test], train_idx=np.arange(200),
                      test_idx=np.arange(200, 200 + n_test))
    assert str(refused.value) == (
        "Hard-sample scheme failed: it marks the 30% of the test rows of largest residual as hard, none of the "
        f"{n_test} here (int({n_test} x 0.3) = 0): it needs at least 4 test rows.")
    assert "XGB fit failed" not in capsys.readouterr().out
    # Four test rows mark one of them.
    diagnoser.fit(reg.x[:204], reg.y[:204], train_idx=np.arange(200), test_idx=np.arange(200, 204))
    assert len(diagnoser.worst_sample_ind_list) == len(diagnoser.param_list)


def test_hard_sample_fit_uses_the_same_rows_for_every_model(reg):
    a = fitted(reg, method="hard-sample", alpha_list=(0.2,))
    other = LinearRegression().fit(reg.x[:30], reg.y[:30])
    b = Resilience(other, method="hard-sample", alpha_list=(0.2,))
    b.fit(reg.x, reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx, feature_types=reg.types)
    np.testing.assert_array_equal(a.worst_sample_ind_list[0], b.worst_sample_ind_list[0])


# ---------------------------------------------------------------------------- worst cluster


def test_worst_cluster_scheme(reg):
    diagnoser = fitted(reg, method="worst-cluster", immu_feature="a", alpha_list=(0.5,))
    assert diagnoser.param_list == list(range(1, 11))
    assert all(isinstance(k, int) for k in diagnoser.param_list)
    assert diagnoser.worst_sample_ind_list[0].tolist() == list(range(100))
    assert diagnoser.worst_sample_score_list[0] == pytest.approx(diagnoser.full_sample_score)
    assert np.isnan(diagnoser.remaining_sample_score_list[0])
    assert not np.isnan(diagnoser.remaining_sample_score_list[1:]).any()
    for rows in diagnoser.worst_sample_ind_list:
        assert np.all(np.diff(rows) > 0)
    assert diagnoser.get_perf().value["title"] == "Resilience Test"


def test_worst_cluster_skips_empty_labels_and_breaks_ties_low(reg, monkeypatch):
    class FixedClusters:
        """Labels chosen by the test: label 0 never occurs; labels 1 and 2 tie on the mean residual."""

        def __init__(self, n_clusters, **kwargs):
            self.n_clusters = n_clusters

        def fit(self, x, sample_weight=None):
            return self

        def predict(self, x):
            return np.where(np.arange(len(x)) % 2 == 0, 1, 2) if self.n_clusters > 2 else np.zeros(len(x), int)

    monkeypatch.setattr(resilience_module, "KMeans", FixedClusters)
    diagnoser = Resilience(None, method="worst-cluster")
    diagnoser.fit(np.zeros((8, 1)), np.array([0, 0, 0, 0, 1, 1, 1, 1.0]),
                  prediction=np.array([1, 1, 1, 1, 0, 0, 0, 0.0]), train_idx=np.arange(4), test_idx=np.arange(8))
    assert diagnoser.worst_sample_ind_list[2].tolist() == [0, 2, 4, 6]


@pytest.mark.parametrize("n_train", [1, 8, 9])
def test_worst_clusters_of_fewer_training_rows_than_clusters_are_refused_in_words(n_train):
    # K-means of up to 10 clusters on 8 training rows ended in scikit-learn's ValueError
    # "n_samples=8 should be >= n_clusters=9".
    gen = np.random.default_rng(3)
    x, y = gen.uniform(size=(n_train + 6, 2)), gen.normal(size=n_train + 6)
    diagnoser = Resilience(None, method="worst-cluster")
    with pytest.raises(KelvraError) as refused:
        diagnoser.fit(x, y, prediction=np.zeros(len(y)), train_idx=np.arange(n_train),
                      test_idx=np.arange(n_train, len(y)))
    assert str(refused.value) == ("The worst-cluster scheme fits K-means of 1 to 10 clusters on the training rows: it "
                                  f"needs at least 10 of them, and the training part holds {n_train}.")


def test_worst_clusters_of_ten_training_rows_are_found():
    gen = np.random.default_rng(3)
    x, y = gen.uniform(size=(16, 2)), gen.normal(size=16)
    diagnoser = Resilience(None, method="worst-cluster")
    diagnoser.fit(x, y, prediction=np.zeros(16), train_idx=np.arange(10), test_idx=np.arange(10, 16))
    # Ten clusters of ten rows: each test row is the cluster of the training row nearest to it.
    nearest = np.argmin(((x[10:, None, :] - x[None, :10, :]) ** 2).sum(axis=2), axis=1)
    residual = np.abs(y[10:])
    worst = max(set(nearest), key=lambda k: residual[nearest == k].mean())
    assert diagnoser.worst_sample_ind_list[-1].tolist() == np.flatnonzero(nearest == worst).tolist()


# ---------------------------------------------------------------------------- performance views


def hand_set(method="worst-sample", params=(0.07, 0.1, 0.125, 0.5, 1.0), feature=None):
    diagnoser = Resilience(None, method=method, immu_feature=feature, metric="MSE")
    diagnoser.param_list = list(params)
    diagnoser.worst_sample_score_list = [0.7123456 + i for i in range(len(params))]
    diagnoser.remaining_sample_score_list = [0.8456 + i for i in range(len(params) - 1)] + [np.nan]
    diagnoser.worst_sample_ind_list = [[i, i + 1] for i in range(len(params))]
    diagnoser.full_sample_score = 0.5
    return diagnoser


@pytest.mark.parametrize("alpha, title, worst, rest", [
    # The two scores share one format: four significant digits of the smaller one.
    (0.1, "Distribution Shift: 10%-Worst vs Remaining", "10%-Worst Sample: MSE=1.712",
     "90%-Remaining Sample: MSE=1.846"),
    (0.125, "Distribution Shift: 12.5%-Worst vs Remaining", "12.5%-Worst Sample: MSE=2.712",
     "87.5%-Remaining Sample: MSE=2.846"),
    (0.07, "Distribution Shift: 7.000000000000001%-Worst vs Remaining", "7.000000000000001%-Worst Sample: MSE=0.7123",
     "93.0%-Remaining Sample: MSE=0.8456"),
    (1.0, "Distribution Shift: 100%-Worst vs Remaining", "100%-Worst Sample: MSE=4.712",
     "0%-Remaining Sample: MSE=nan"),
    (0.1000001, "Distribution Shift: 10.00001%-Worst vs Remaining", "10.00001%-Worst Sample: MSE=1.712",
     "89.99999%-Remaining Sample: MSE=1.846"),
])
def test_info_texts_of_the_ratio_schemes(alpha, title, worst, rest):
    full_score = "MSE=0." + "5".ljust(len(worst.split("=")[1].split(".")[1]), "0")  # the worst score's format
    info = hand_set()._get_info(alpha, None, "remaining")
    assert info[:4] == (title, worst, rest, "Worst Sample Ratio")
    assert isinstance(info[4], np.ndarray)
    full = hand_set()._get_info(alpha, None, "full")
    assert full[0] == title.replace("Remaining", "Full") and full[2] == "100% Testing Data: " + full_score


def test_info_texts_of_the_cluster_scheme_and_lookup_errors():
    diagnoser = hand_set("worst-cluster", params=range(1, 11))
    assert diagnoser._get_info(0.9, 3, "remaining")[:4] == (
        "Distribution Shift: 3-Cluster-Worst vs Remaining", "3-Cluster-Worst Sample: MSE=2.712",
        "Remaining Sample: MSE=2.846", "# Clusters")
    assert diagnoser._get_info(None, 3, "full")[2] == "100% Full Sample: MSE=0.500"
    assert diagnoser.get_target_idx(0.5, 4) == [3, 4]
    for alpha, clusters in [(0.1, 11), (0.1, None)]:
        with pytest.raises(KelvraError, match="This value does not exist."):
            diagnoser._get_info(alpha, clusters, "nowhere")  # the look-up is reported first
    with pytest.raises(KelvraError, match="Unsupported value of compare_to."):
        diagnoser._get_info(None, 2, "nowhere")
    with pytest.raises(KelvraError, match="This value does not exist."):
        hand_set().get_target_idx(0.11)
    # The refusal names the argument and the values that were evaluated.
    with pytest.raises(KelvraError, match=r"alpha should be one of the evaluated values: 0\.07, 0\.1, 0\.125, 0\.5, 1\."):
        hand_set().get_target_idx(0.11)
    with pytest.raises(KelvraError, match=r"n_clusters should be one of the evaluated values: 1, 2, 3, .*, 10\."):
        diagnoser.get_target_idx(None, 11)
    diagnoser.method = "elsewhere"
    for call in (lambda: diagnoser._get_info(None, 2, "full"), diagnoser.get_perf):
        with pytest.raises(KelvraError, match="Unsupported value of method."):
            call()
    with pytest.raises(KelvraError, match="not fitted"):
        Resilience(None).get_perf()


def test_perf_record_and_plot():
    diagnoser = hand_set(feature=3)
    record = diagnoser.get_perf()
    assert record.key == "resilience_perf"
    assert list(record.value) == ["purpose", "title", "y_label", "x_label", "param", "performance", "full_score"]
    assert record.value["title"] == 'Resilience Test s.t. Immutable "3"'
    assert record.value["param"] is diagnoser.param_list
    assert record.value["performance"] is diagnoser.worst_sample_score_list
    fig = Resilience.plot_perf(record, figsize=(5, 4))
    ax = fig.axes[0]
    assert len(ax.lines) == 2 and ax.lines[1].get_color() == "red" and ax.lines[1].get_linestyle() == "--"
    assert ax.get_title() == record.value["title"] and ax.get_ylabel() == "MSE"
    assert tuple(fig.get_size_inches()) == (5, 4)
    record.value["purpose"] = "compare"
    assert len(Resilience.plot_perf(record).axes[0].lines) == 0


# ---------------------------------------------------------------------------- distance and shift


def test_distance_compares_reference_first_and_lists_the_ten_largest(reg, monkeypatch):
    diagnoser = fitted(reg)
    diagnoser.x = np.hstack([reg.x] * 3)[:, :12]
    diagnoser.feature_names = [f"f{j}" for j in range(12)]
    calls = []
    scripted = np.array([0.12345, np.nan, 0.5, 0.5, 0.12355, 0.12346, 0.0, 0.1, 0.2, 0.3, 0.05, 0.01])

    def fake_distances(a, b, **kwargs):
        calls.append((a.shape, b.shape, kwargs))
        return scripted.copy()

    monkeypatch.setattr(resilience_module, "column_distances", fake_distances)
    record = diagnoser.get_distance(alpha=0.2, psi_buckets="quantile", distance_metric="KS")
    # The types go along, so that a category is measured on its categories.
    assert calls == [((80, 12), (20, 12), {"feature_types": diagnoser.feature_types, "distance_metric": "KS",
                                           "psi_buckets": "quantile"})]
    assert record.value["x"][0] == "f1" and np.isnan(record.value["y"][0])
    assert record.value["x"][1:3] == ["f3", "f2"]  # equal distances: the later feature first
    assert "f11" not in record.value["x"] and len(record.value["x"]) == 10
    y = dict(zip(record.value["x"], record.value["y"]))
    assert (y["f0"], y["f4"], y["f5"]) == (0.1234, 0.1236, 0.1235)
    assert list(record.value) == ["purpose", "distance_metric", "title", "x", "y", "categorical"]


def test_distance_with_everything_worst_gets_an_empty_reference(reg):
    diagnoser = fitted(reg)
    record = diagnoser.get_distance(alpha=1.0)
    assert np.isnan(record.value["y"]).all()
    full = diagnoser.get_distance(alpha=0.3, compare_to="full")
    assert full.value["title"] == "Distribution Shift: 30%-Worst vs Full"


def test_shift_tables(reg):
    diagnoser = fitted(reg, immu_feature="e")
    record = diagnoser.get_shift(alpha=0.2)
    assert record.value["show_feature"] == "e" and record.value["feature_type"] == "categorical"
    data = record.value["data"]
    assert list(data.columns) == reg.names + ["resi_type_"] and len(data) == 100
    assert list(data.index) == list(range(100))
    rows = diagnoser.worst_sample_ind_list[1]  # 19 rows: each category gives up its own fifth
    _, ws_title, r_title, _, _ = diagnoser._get_info(0.2, None, "remaining")
    assert (data["resi_type_"].iloc[:100 - len(rows)] == r_title).all()
    assert (data["resi_type_"].iloc[100 - len(rows):] == ws_title).all()
    np.testing.assert_array_equal(data[reg.names].iloc[100 - len(rows):].to_numpy(), reg.x[200:][rows])
    assert len(diagnoser.get_shift(alpha=0.2, compare_to="full").value["data"]) == 100 + len(rows)
    only_worst = diagnoser.get_shift(alpha=1.0, show_feature="b").value
    assert len(only_worst["data"]) == 100 and only_worst["feature_type"] == "numerical"
    # No immutable feature and no feature named: the first feature is shown.
    assert fitted(reg).get_shift().value["show_feature"] == "a"
    with pytest.raises(KelvraError, match="show_feature"):
        diagnoser.get_shift(show_feature="zz")
    # The table equals the two parts framed apart and stacked.
    for ratio, compare_to in [(0.2, "remaining"), (0.2, "full"), (1.0, "remaining")]:
        _, ws_title, r_title, _, rows = diagnoser._get_info(ratio, None, compare_to)
        test_x = reg.x[200:]
        reference = np.delete(test_x, rows, axis=0) if compare_to == "remaining" else test_x
        parts = [pd.DataFrame(part, columns=reg.names).assign(resi_type_=label)
                 for part, label in [(reference, r_title), (test_x[rows], ws_title)]]
        pd.testing.assert_frame_equal(diagnoser.get_shift(alpha=ratio, compare_to=compare_to).value["data"],
                                      pd.concat(parts).reset_index(drop=True))


# ---------------------------------------------------------------------------- comparison


def test_comparison_of_two_models(reg, monkeypatch):
    other = LinearRegression().fit(reg.x[:40], reg.y[:40])
    comp = ResilienceComp(estimators={"lr": reg.model, "small": other}, metric="MAE")
    assert (comp.method, comp.bins, comp.random_state, comp.score_name) == ("worst-sample", 10, 0, "MAE")
    assert comp.worst_dict is None and comp.param_list is None
    data = {"x": {"lr": reg.x, "small": reg.x, "extra": None}, "y": {"lr": reg.y, "small": reg.y},
            "train_idx": {"lr": reg.train_idx, "small": reg.train_idx},
            "test_idx": {"lr": reg.test_idx, "small": reg.test_idx}}
    comp.fit(data["x"], data["y"], train_idx=data["train_idx"], test_idx=data["test_idx"], feature_names=reg.names)
    assert comp.worst_dict["lr"] is comp.resilience_dict["lr"].worst_sample_score_list
    shared = ResilienceComp(estimators={"lr": reg.model, "small": other}, metric="MAE")
    shared.fit(reg.x, reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx, feature_names=reg.names)
    assert shared.worst_dict == comp.worst_dict

    perf = comp.compare_perf()
    assert perf.key == "resilience_perf" and list(perf.value["performance"]) == ["lr", "small"]
    assert perf.value["performance"]["lr"] == comp.worst_dict["lr"]
    assert perf.value["performance"]["lr"] is not comp.worst_dict["lr"]
    assert perf.value["x_label"] == "Worst Sample Ratio" and perf.value["y_label"] == "MAE"

    distance = comp.compare_distance(alpha=0.1, distance_metric="WD1")
    table = distance.value["data"]
    assert list(table.columns) == ["Model", "Feature Name", "WD1"]
    assert table["Model"].tolist() == ["lr"] * 5 + ["small"] * 5
    assert distance.value["title"] == "Distribution Shift: 10%-Worst vs Remaining"
    with pytest.raises(KelvraError, match="This value does not exist."):
        comp.compare_distance()

    fig = ResilienceComp.plot_perf(perf)
    ax = fig.axes[0]
    assert [line.get_marker() for line in ax.lines] == ["o", "o"]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["lr", "small"]
    fig = ResilienceComp.plot_distance(distance)
    ax = fig.axes[0]
    assert ax.get_xlabel() == "" and ax.get_ylabel() == "WD1"
    assert all(label.get_rotation() == 45 for label in ax.get_xticklabels())


def _clusters_recounted(x, types, train, test, residual, n_clusters, weights=None):
    """The worst cluster's test positions by scikit-learn's K-means on the rows, categories one-hot, and numpy."""
    from sklearn.cluster import KMeans

    numbers = [j for j, kind in enumerate(types) if kind != "categorical"]
    parts = [x[:, numbers]] + [(x[:, [j]] == np.unique(x[:, j])[None, :]).astype(float)
                               for j, kind in enumerate(types) if kind == "categorical"]
    coded = np.hstack(parts)
    model = KMeans(n_clusters=n_clusters, n_init=10, random_state=0).fit(coded[train], sample_weight=weights)
    labels = model.predict(coded[test])
    means = np.array([residual[labels == k].mean() if (labels == k).any() else -np.inf for k in range(n_clusters)])
    return np.flatnonzero(labels == np.argmax(means))


def test_a_comparisons_models_given_the_same_rows_share_their_clusters(reg, monkeypatch):
    # K-means reads the rows alone: a second model given the same rows was given the same ten fits again.
    fits = []
    original = resilience_module.KMeans.fit
    monkeypatch.setattr(resilience_module.KMeans, "fit",
                        lambda self, *args, **kwargs: fits.append(self.n_clusters) or original(self, *args, **kwargs))
    other = LinearRegression().fit(reg.x[:40, :3], reg.y[:40])
    models = {"lr": reg.model, "small": _Column(0), "other": other}
    weights = np.where(np.arange(len(reg.y)) % 5 == 0, 0.0, 1.0)
    x = {"lr": reg.x, "small": reg.x, "other": reg.x[:, :3]}
    types = {"lr": reg.types, "small": reg.types, "other": reg.types[:3]}
    comp = ResilienceComp(estimators=models, method="worst-cluster", metric="MSE")
    comp.fit(x, {name: reg.y for name in models}, sample_weight={name: weights for name in models},
             train_idx={name: reg.train_idx for name in models}, test_idx={name: reg.test_idx for name in models},
             feature_names={"lr": reg.names, "small": reg.names, "other": reg.names[:3]}, feature_types=types)
    # "other" reads three of the columns: its rows differ, and its clusters are its own.
    assert fits == list(range(1, 11)) * 2
    for name, estimator in models.items():
        fitted = comp.resilience_dict[name]
        assert fitted._shared_clusters is None  # no rows held past the fit
        residual = np.abs(reg.y[reg.test_idx] - estimator.predict(x[name][reg.test_idx]))
        for n_clusters, rows in zip(fitted.param_list, fitted.worst_sample_ind_list):
            expected = _clusters_recounted(x[name], types[name], reg.train_idx, reg.test_idx, residual, n_clusters,
                                           weights[reg.train_idx])
            assert np.array_equal(rows, expected), (name, n_clusters)
            assert fitted.worst_sample_score_list[n_clusters - 1] == pytest.approx(
                np.average(residual[rows] ** 2, weights=weights[reg.test_idx][rows]), rel=1e-12)


def test_comparison_titles_and_states(reg):
    comp = ResilienceComp(estimators={}, method="worst-cluster", immu_feature="a")
    with pytest.raises(KelvraError, match="not fitted"):
        comp.compare_perf()
    comp.fit(reg.x, reg.y)
    empty = comp.compare_perf().value
    assert empty["performance"] == {} and empty["param"] is None
    assert (empty["title"], empty["x_label"]) == ("Resilience Test", "# Clusters")
    with pytest.raises(KelvraError, match="no model"):
        comp.compare_distance(n_clusters=2)
    comp.method, comp.immu_feature = "outer-sample", 7
    assert comp.compare_perf().value["title"] == 'Resilience Test s.t. Immutable "7"'
    comp.method = "other"
    with pytest.raises(KelvraError, match="Unsupported value of method."):
        comp.compare_perf()
    with pytest.raises(KelvraError, match="estimators"):
        ResilienceComp().fit(reg.x, reg.y)
    with pytest.raises(KelvraError, match="^Not Supported method$"):
        ResilienceComp(estimators={"m": reg.model}, method="bad").fit(reg.x, reg.y)


def test_shift_data_is_a_table_for_the_service(reg):
    record = fitted(reg, method="worst-cluster").get_shift(n_clusters=4, show_feature="c")
    assert isinstance(record.value["data"], pd.DataFrame)
    assert record.value["title"] == "Distribution Shift: 4-Cluster-Worst vs Remaining"


class _Column:
    """A regressor predicting one column of its input."""

    def __init__(self, j):
        self.j = j

    def predict(self, x):
        return np.asarray(x)[:, self.j]


def test_worst_samples_that_weigh_nothing_have_no_score_and_the_comparison_says_why():
    gen = np.random.default_rng(3)
    n, test = 60, np.arange(30, 60)
    y = gen.normal(size=n)
    first = y + gen.normal(scale=0.1, size=n)
    bad = test[:3]
    first[bad] += 5.0  # the first model's worst tenth of the test rows, which all weigh 0
    second = y + gen.normal(scale=0.1, size=n)
    w = gen.uniform(0.5, 2.0, n)
    w[bad] = 0.0
    x = np.column_stack([first, second])
    comp = ResilienceComp({"first": _Column(0), "second": _Column(1)}, metric="MSE", alpha_list=(0.1, 0.5))
    comp.fit(x, y, sample_weight=w, train_idx=np.arange(30), test_idx=test, feature_names=["p", "q"])
    for name, column in (("first", 0), ("second", 1)):
        residual = np.abs(y[test] - x[test, column])
        for ratio, score in zip(comp.param_list, comp.worst_dict[name]):
            worst = test[np.argsort(residual)[::-1][:int(30 * ratio)]]
            if not w[worst].sum() > 0:
                assert np.isnan(score)
            else:
                assert score == pytest.approx(mean_squared_error(y[worst], x[worst, column], sample_weight=w[worst]),
                                              rel=1e-9)
    assert np.isnan(comp.worst_dict["first"][0]) and not np.isnan(comp.worst_dict["second"]).any()
    assert comp.undefined_note() == ("first: MSE is undefined (NaN) at worst sample ratio 0.1: the worst samples all "
                                     "weigh 0, and rows of weight 0 count for nothing.")


def test_hard_samples_do_not_depend_on_the_weights_unit():
    """The boosted models behind the hard-sample scheme add fixed amounts to weighted sums."""
    gen = np.random.default_rng(4)
    x = gen.normal(size=(160, 3))
    y = x[:, 0] + gen.normal(scale=1 + np.abs(x[:, 1]), size=160)
    w = gen.uniform(0.2, 3.0, size=160)
    hard = [Resilience.get_worstness_hard_samples(x[:100], y[:100], x[100:], y[100:], x[100:, 0],
                                                  w[:100] * unit, w[100:] * unit) for unit in (1.0, 1e-6, 1e6)]
    np.testing.assert_array_equal(hard[1], hard[0])
    np.testing.assert_array_equal(hard[2], hard[0])


@pytest.mark.parametrize("unit", [1e9, 1e-9, 2.0 ** -1000, 1e-300, 1e300, 1e306])
def test_worst_clusters_and_hard_samples_in_far_weights_units(unit):
    # A sum of weights of 1e306 overflows, and the cluster draw divided by it.
    gen = np.random.default_rng(6)
    x = gen.normal(size=(160, 3))
    y = x[:, 0] + gen.normal(scale=1 + np.abs(x[:, 1]), size=160)
    w = gen.integers(0, 4, size=160).astype(float)
    scheme = SimpleNamespace(param_list=[2, 3, 4])
    clusters = [Resilience._worst_clusters(scheme, x[:100], w[:100] * u, x[100:], y[100:], x[100:, 0])
                for u in (1.0, unit)]
    for base, scaled in zip(*clusters):
        np.testing.assert_array_equal(scaled, base)
    hard = [Resilience.get_worstness_hard_samples(x[:100], y[:100], x[100:], y[100:], x[100:, 0],
                                                  w[:100] * u, w[100:] * u) for u in (1.0, unit)]
    np.testing.assert_array_equal(hard[1], hard[0])


class _Proba(ClassifierMixin, BaseEstimator):
    """A classifier whose probability of class 1 is its first column."""

    classes_ = np.array([0, 1])

    def predict_proba(self, x):
        p = np.asarray(x, dtype=float)[:, 0]
        return np.column_stack([1 - p, p])

    def predict(self, x):
        return (np.asarray(x, dtype=float)[:, 0] > 0.5).astype(int)


def test_worst_samples_whose_weighed_rows_hold_one_class_are_said_so():
    # The three worst test rows hold both classes, but the one of class 1 weighs 0: the weighted AUC there
    # has one class, which the note said as "AUC cannot be computed on the worst samples".
    gen = np.random.default_rng(0)
    n, test = 60, np.arange(30, 60)
    y = gen.integers(0, 2, n)
    p = np.where(y == 1, 0.7, 0.4)
    bad = test[:3]
    y[bad], p[bad] = [0, 0, 1], [0.97, 0.96, 0.02]
    w = np.ones(n)
    w[bad[2]] = 0.0
    diagnoser = Resilience(_Proba(), metric="AUC", alpha_list=(0.1,))
    diagnoser.fit(np.column_stack([p, gen.normal(size=n)]), y, sample_weight=w, train_idx=np.arange(30),
                  test_idx=test, feature_names=["p", "q"])
    worst = test[diagnoser.worst_sample_ind_list[0]]
    assert sorted(worst) == sorted(bad) and pd.unique(y[worst[w[worst] > 0]]).tolist() == [0]
    assert np.isnan(diagnoser.worst_sample_score_list[0])
    assert diagnoser.undefined_note() == ("AUC is undefined (NaN) at worst sample ratio 0.1: the worst samples of "
                                          "positive weight hold one class.")


def test_a_comparison_names_the_models_whose_worst_cluster_holds_every_test_sample():
    # Each model reads its own columns: for "b" every test row lies in one cluster of its training rows.
    gen = np.random.default_rng(0)
    n, train, test = 80, np.arange(40), np.arange(40, 80)
    y = gen.normal(size=n)
    xa = gen.uniform(size=(n, 1))
    xb = np.where(np.arange(n) % 2 == 0, 0.0, 10.0)[:, None] + gen.uniform(size=(n, 1)) * 0.1
    xb[test, 0] = 10 + gen.uniform(size=40) * 0.1
    comp = ResilienceComp({"a": _Column(0), "b": _Column(0)}, method="worst-cluster", metric="MSE")
    comp.fit({"a": xa, "b": xb}, {"a": y, "b": y}, train_idx={"a": train, "b": train},
             test_idx={"a": test, "b": test}, feature_names=["x"], feature_types=["numerical"])
    held = {name: [len(rows) for rows in resilience.worst_sample_ind_list]
            for name, resilience in comp.resilience_dict.items()}
    assert held["a"][:2] == [40, 20] and held["b"][:2] == [40, 40]
    assert comp.no_remaining_message(None, 2) == (
        "b: No distance to show: the worst cluster at n_clusters=2 holds every test sample, leaving none to compare "
        "it with; choose more clusters.")
    # Every model's: said as one model's.
    assert comp.no_remaining_message(None, 1).startswith("No distance to show: the worst cluster at n_clusters=1")


def test_a_comparison_names_the_models_left_without_worst_samples():
    # "a" is scored on 5 test rows, "b" on 30: a tenth of 5 rows is none, of 30 three. The message named the
    # first model that had one, and named it even where every model had the same.
    gen = np.random.default_rng(2)
    x, y = gen.normal(size=(60, 1)), gen.normal(size=60)
    comp = ResilienceComp({"a": _Column(0), "b": _Column(0)}, metric="MSE", alpha_list=(0.1, 0.5))
    comp.fit({"a": x, "b": x}, {"a": y, "b": y}, train_idx={"a": np.arange(30), "b": np.arange(30)},
             test_idx={"a": np.arange(55, 60), "b": np.arange(30, 60)}, feature_names=["x"])
    assert [len(rows) for rows in comp.resilience_dict["a"].worst_sample_ind_list[:2]] == [0, 2]
    assert comp.empty_worst_message(0.1) == ("a: No worst samples at this ratio (alpha=0.1): the test set is too "
                                             "small; the smallest ratio that gives some is 0.5.")
    assert comp.empty_worst_message(0.5) is None
    alone = ResilienceComp({"a": _Column(0), "b": _Column(0)}, metric="MSE", alpha_list=(0.1, 0.5))
    alone.fit(x, y, train_idx=np.arange(55), test_idx=np.arange(55, 60), feature_names=["x"])
    assert alone.empty_worst_message(0.1).startswith("No worst samples at this ratio (alpha=0.1)")


@settings(max_examples=15, deadline=None)
@given(seed=st.integers(0, 10_000), unit=st.sampled_from([(1e-6, 0.0), (2.0 ** -20, 0.0), (1e6, 0.0), (1.0, 1e6)]))
def test_hard_samples_of_a_regression_target_do_not_depend_on_its_unit(seed, unit):
    """The boosted trees of the hard-sample scheme keep a split only past a fixed gain and read single precision:
    a target in millionths left them without a split, and one near 1e6 lost its residuals' digits."""
    factor, offset = unit
    gen = np.random.default_rng(seed)
    x = gen.uniform(size=(160, 3))
    y = 20 * x[:, 0] + 5 * np.sin(6 * x[:, 1]) + gen.normal(scale=1 + 3 * x[:, 2], size=160)
    chosen = []
    for target in (y, y * factor + offset):
        model = LinearRegression().fit(x[:100], target[:100])
        diagnoser = Resilience(model, method="hard-sample", alpha_list=(0.1, 0.3))
        diagnoser.fit(x, target, train_idx=np.arange(100), test_idx=np.arange(100, 160))
        chosen.append(diagnoser)
    plain, scaled = chosen
    if factor == 2.0 ** -20 and offset == 0:
        # A power of two scales every gain and residual exactly: the same rows, and MSE by the square of the unit.
        for rows, rows_in_unit in zip(plain.worst_sample_ind_list, scaled.worst_sample_ind_list):
            np.testing.assert_array_equal(rows_in_unit, rows)
        np.testing.assert_allclose(scaled.worst_sample_score_list,
                                   np.multiply(plain.worst_sample_score_list, factor ** 2), rtol=1e-6)
        return
    # Another unit rounds the boosted fits' sums otherwise, which can swap rows at a near tie (two of the six
    # worst of 60, for one seed in a few hundred); the hard rows are those of the plain target but for such
    # swaps (a fit without a split picks largely other rows).
    for rows, rows_in_unit in zip(plain.worst_sample_ind_list, scaled.worst_sample_ind_list):
        assert len(set(rows) & set(rows_in_unit)) >= min(0.8 * len(rows), len(rows) - 2), (rows, rows_in_unit)
