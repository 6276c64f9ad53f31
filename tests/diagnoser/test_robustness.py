"""Robustness: perturbation schemes, level runs, results, plots and the comparison."""

import threading
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression, LogisticRegression

from kelvra.diagnoser import robustness as robustness_module
from kelvra.diagnoser.robustness import Robustness, RobustnessComp
from kelvra.exceptions import KelvraError
from kelvra.utils import TestDataResult

NAMES = ["n0", "n1", "n2", "c0", "c1"]
TYPES = ["numerical"] * 3 + ["categorical"] * 2


@pytest.fixture(scope="module")
def reg(mixed_features_and_noise):
    x, noise = mixed_features_and_noise
    y = 3 * x[:, 0] + np.sin(6 * x[:, 1]) + x[:, 3] + 0.5 * x[:, 4] + noise
    return SimpleNamespace(x=x, y=y, model=LinearRegression().fit(x[:200], y[:200]), train_idx=np.arange(200),
                           test_idx=np.arange(200, 300))


def fit(data, estimator=None, **options):
    diagnoser = Robustness(data.model if estimator is None else estimator, **options)
    diagnoser.fit(data.x, data.y, train_idx=data.train_idx, test_idx=data.test_idx, feature_names=NAMES,
                  feature_types=TYPES)
    return diagnoser


class CountingRegressor(RegressorMixin, BaseEstimator):
    """Wraps a model; counts predictions and notices two of them running at once."""

    def __init__(self, model=None):
        self.model = model
        self.calls = []
        self.overlaps = 0
        self._inside = 0
        self._guard = threading.Lock()

    def fit(self, x, y):
        return self

    def predict(self, x):
        with self._guard:
            self._inside += 1
            self.overlaps += self._inside > 1
        time.sleep(0.002)  # give another thread the chance to come in
        self.calls.append(len(x))
        with self._guard:
            self._inside -= 1
        return self.model.predict(x)


# ---------------------------------------------------------------------------- fit


def test_default_fit_builds_the_table(reg):
    diagnoser = fit(reg, method="quantile")
    assert diagnoser.perturb_features == NAMES
    assert diagnoser.n_change_cols_idx == [0, 1, 2] and diagnoser.c_change_cols_idx == [3, 4]
    assert diagnoser.n_features == 5 and diagnoser.score_name == "MSE"
    table = diagnoser.perturb_result
    assert list(table.columns) == ["noise_level", "worst_ratio", "MSE"] and len(table) == 500
    assert list(table.index) == list(range(500))
    assert table["worst_ratio"].tolist() == np.repeat(np.round(np.arange(1, 11) / 10, 4), 50).tolist()
    assert table["noise_level"].iloc[:50].tolist() == np.repeat([0.0, 0.1, 0.2, 0.3, 0.4], 10).tolist()
    # Level 0 changes nothing: its repeats all hold the unperturbed score.
    full = table[table["worst_ratio"] == 1.0]
    pred = reg.model.predict(reg.x[200:])
    level0 = full[full["noise_level"] == 0.0]["MSE"]
    np.testing.assert_allclose(level0, np.mean((reg.y[200:] - pred) ** 2))
    # The perturbed levels differ from repeat to repeat and hurt the score on average.
    level4 = full[full["noise_level"] == 0.4]["MSE"]
    assert level4.nunique() > 1 and level4.mean() > level0.mean()


def test_worst_fraction_scores_of_one_level(reg):
    diagnoser = fit(reg, n_repeats=2, resilience_alpha_list=(0.7, 0.1))
    test_x, test_y = reg.x[200:], reg.y[200:]
    result = diagnoser._run_perturbation(reg.x[:200], test_x, test_y, 3)
    assert result.shape == (2, 3)
    for seed in range(2):
        x = diagnoser._raw_perturbation(reg.x[:200], test_x.copy(), [0, 1, 2], 3, seed)
        x = diagnoser._categorical_perturbation(reg.x[:200], x, [3, 4], 3, seed)
        pred = reg.model.predict(x)
        order = np.argsort(np.abs(test_y - pred))[::-1]
        for a, k in enumerate([10, 70, 100]):
            assert result[seed, a] == pytest.approx(np.mean((test_y[order[:k]] - pred[order[:k]]) ** 2))
    np.testing.assert_array_equal(test_x, reg.x[200:])  # the run works on copies


@pytest.mark.parametrize("features, n_idx, c_idx", [
    (("n1",), [1], []),
    (["c1", "n2", "n0", "n2"], [0, 2], [4]),
    (["nowhere"], [], []),
])
def test_perturb_features_are_resolved_in_feature_order(reg, features, n_idx, c_idx):
    diagnoser = fit(reg, perturb_features=features, n_repeats=2)
    assert (diagnoser.n_change_cols_idx, diagnoser.c_change_cols_idx) == (n_idx, c_idx)
    assert diagnoser.perturb_features is features
    if not n_idx:  # nothing perturbed: every level scores like level 0
        full = diagnoser.perturb_result[diagnoser.perturb_result["worst_ratio"] == 1.0]
        assert full["MSE"].nunique() == 1


@pytest.mark.parametrize("options, message", [
    ({"perturb_features": "n0"}, "^Invalid perturb_features, Robustness not working.$"),
    ({"perturb_features": np.array(["n0"])}, "^Invalid perturb_features"),
    ({"perturb_features": []}, "^No features is selected for perturbation, Robustness not working.$"),
    ({"method": "Quantile"}, "^Not Supported perturb_method$"),
    ({"method": "Quantile", "metric": "nope"}, "^Unsupported value of metric.$"),
    ({"n_repeats": 0}, "n_repeats"),
    ({"noise_step": -0.1}, "noise_step"),
    ({"proba_step": "0.1"}, "proba_step"),
    ({"resilience_alpha_list": ["a"]}, "resilience_alpha_list"),
])
def test_fit_errors(reg, options, message):
    with pytest.raises(KelvraError, match=message):
        fit(reg, **options)


def test_alpha_list_and_repeats_shape_the_table(reg):
    alphas = (0.5, 0.1, 0.5, 1.0)
    diagnoser = fit(reg, resilience_alpha_list=alphas, n_repeats=1)
    assert diagnoser.resilience_alpha_list == [0.1, 0.5, 1.0] and alphas == (0.5, 0.1, 0.5, 1.0)
    assert len(diagnoser.perturb_result) == 15


@pytest.mark.parametrize("step, labels", [(3e-5, [0.0, 3e-5, 6e-5, 9e-5, 1.2e-4]), (1e-5, [0.0, 1e-5, 2e-5, 3e-5, 4e-5]),
                                          (0.12345, [0.0, 0.1234, 0.2469, 0.3704, 0.4938])])
def test_every_noise_level_keeps_a_label_of_its_own(reg, step, labels):
    # Four decimals would write the levels of a step below them alike, and their scores would be one level's.
    table = fit(reg, noise_step=step, n_repeats=2, resilience_alpha_list=[]).perturb_result
    np.testing.assert_array_equal(table["noise_level"].to_numpy(), np.repeat(labels, 2))
    unperturbed = np.mean((reg.y[200:] - reg.model.predict(reg.x[200:])) ** 2)
    np.testing.assert_allclose(table.loc[table["noise_level"] == 0.0, "MSE"], unperturbed, rtol=1e-12)


@settings(max_examples=300, deadline=None)
@given(step=st.floats(min_value=1e-300, max_value=1e3, allow_subnormal=False))
def test_noise_level_labels_are_distinct_and_as_near_as_four_decimals_allow(step):
    levels = np.arange(robustness_module.N_LEVELS) * step
    labels = robustness_module._level_labels(step)
    assert len(np.unique(labels)) == len(levels)
    rounded = np.round(levels, 4)
    if len(np.unique(rounded)) == len(levels):
        np.testing.assert_array_equal(labels, rounded)  # the labels tables always had
    else:
        np.testing.assert_allclose(labels, levels, rtol=5e-4, atol=0)


def test_missing_pieces_of_a_call_are_reported_before_anything_changes(reg):
    diagnoser = Robustness(reg.model)
    for kwargs in ({"perturbed_y": [[reg.y[200:]]] * 5}, {"train_idx": None}, {"test_idx": None}):
        call = {"train_idx": reg.train_idx, "test_idx": reg.test_idx, **kwargs}
        with pytest.raises(KelvraError):
            diagnoser.fit(reg.x, reg.y, **call)
        assert diagnoser.perturb_result is None and not hasattr(diagnoser, "x")
    with pytest.raises(KelvraError, match="estimator"):
        Robustness(None).fit(reg.x, reg.y, prediction=reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx)


def test_a_failing_pool_falls_back_to_the_same_table(reg, monkeypatch):
    pooled = fit(reg, method="quantile", n_repeats=3).perturb_result

    class BrokenPool:
        def __init__(self, *args, **kwargs):
            raise RuntimeError("no threads today")

    monkeypatch.setattr(robustness_module, "Parallel", BrokenPool)
    pd.testing.assert_frame_equal(fit(reg, method="quantile", n_repeats=3).perturb_result, pooled)


@pytest.mark.parametrize("method", ["raw", "quantile"])
def test_tables_shared_by_the_levels_change_no_number(reg, monkeypatch, method):
    # Shared: the repeats run one after another, each drawing its normals once for its four levels.
    drawn = []
    normals = Robustness._raw_normals
    monkeypatch.setattr(Robustness, "_raw_normals", staticmethod(lambda *args: drawn.append(args) or
                                                                 normals(*args)))
    shared = fit(reg, method=method, n_repeats=3).perturb_result
    assert len(drawn) == (3 if method == "raw" else 0)
    monkeypatch.setattr(Robustness, "_prepare_level_tables", lambda self, test_rows: None)
    pd.testing.assert_frame_equal(fit(reg, method=method, n_repeats=3).perturb_result, shared)
    assert len(drawn) == (3 + 4 * 3 if method == "raw" else 0)


def test_a_scheme_of_a_subclass_gets_fresh_training_rows_at_every_level(reg):
    seen = []

    class OwnNoise(Robustness):
        def _raw_perturbation(self, train_x, test_x, change_cols_idx, n_noise, seed=0, **extra):
            seen.append(train_x)
            return super()._raw_perturbation(train_x, test_x, change_cols_idx, n_noise, seed)

    diagnoser = OwnNoise(reg.model, n_repeats=2)
    diagnoser.fit(reg.x, reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx, feature_names=NAMES,
                  feature_types=TYPES)
    assert len(seen) == 4 * 2
    assert all(np.array_equal(rows, reg.x[reg.train_idx]) for rows in seen)
    assert len({id(rows) for rows in seen}) == 4  # one copy per level, shared by its repeats
    pd.testing.assert_frame_equal(diagnoser.perturb_result, fit(reg, n_repeats=2).perturb_result)


def test_level_zero_predicts_once_and_predictions_never_overlap(reg):
    estimator = CountingRegressor(reg.model)
    fit(reg, estimator=estimator, n_repeats=3)
    test_calls = [n for n in estimator.calls if n == 100]
    assert len(test_calls) == 1 + 4 * 3  # one at level 0, n_repeats at each other level
    assert estimator.overlaps == 0  # a user model is not trusted with concurrent calls


def test_level_zero_scores_the_rows_unperturbed_and_other_levels_seed_each_repeat(reg):
    diagnoser = fit(reg, n_repeats=4)
    calls = []

    def spy(name):
        def scheme(train_x, test_x, cols, n_noise, seed):
            calls.append((name, n_noise, seed))
            return test_x
        return scheme

    diagnoser.n_perturbation_func, diagnoser.c_perturbation_func = spy("numerical"), spy("categorical")
    result = diagnoser._run_perturbation(reg.x[:200], reg.x[200:], reg.y[200:], 0)
    assert calls == []  # no noise: no scheme runs, one prediction stands for every repeat
    assert result.shape == (4, 10) and (result == result[0]).all()
    calls.clear()
    diagnoser._run_perturbation(reg.x[:200], reg.x[200:], reg.y[200:], 2)
    assert [seed for name, _, seed in calls if name == "numerical"] == [0, 1, 2, 3]


def test_own_models_predict_without_the_lock():
    from kelvra.models import GLMRegressor

    assert isinstance(robustness_module._prediction_lock(GLMRegressor()), type(robustness_module.nullcontext()))
    model = LinearRegression()
    assert robustness_module._prediction_lock(model) is robustness_module._prediction_lock(model)


def test_scored_data_are_ranked_and_scored_in_the_calling_thread(reg, monkeypatch):
    class NoPool:
        def __init__(self, *args, **kwargs):
            raise AssertionError("scored data need no pool")

    monkeypatch.setattr(robustness_module, "Parallel", NoPool)
    gen = np.random.default_rng(0)
    n_repeats = 2
    perturbed_y = [[reg.y[200:] + level for _ in range(n_repeats)] for level in range(5)]
    perturbed_prediction = [[reg.y[200:] + level + gen.normal(scale=0.1 * (level + r + 1), size=100)
                             for r in range(n_repeats)] for level in range(5)]
    diagnoser = Robustness(None, n_repeats=n_repeats)
    diagnoser.fit(reg.x, reg.y, prediction=reg.y, perturbed_y=perturbed_y, perturbed_prediction=perturbed_prediction,
                  train_idx=reg.train_idx, test_idx=reg.test_idx, sample_weight=gen.uniform(size=300))
    full = diagnoser.perturb_result[diagnoser.perturb_result["worst_ratio"] == 1.0]["MSE"].to_numpy()
    expected = [np.mean((perturbed_y[level][r] - perturbed_prediction[level][r]) ** 2)
                for level in range(5) for r in range(n_repeats)]
    np.testing.assert_allclose(full, expected)  # unweighted, and level 0 repeats differ
    assert full[0] != full[1]
    with pytest.raises(KelvraError, match="n_repeats"):
        Robustness(None, n_repeats=3).fit(reg.x, reg.y, prediction=reg.y, perturbed_y=perturbed_y,
                                          perturbed_prediction=perturbed_prediction, train_idx=reg.train_idx,
                                          test_idx=reg.test_idx)


def test_probability_metrics_use_the_second_column():
    gen = np.random.default_rng(2)
    x = gen.normal(size=(200, 3))
    y = (x[:, 0] + gen.normal(size=200) > 0).astype(int)
    model = LogisticRegression().fit(x[:120], y[:120])
    diagnoser = Robustness(model, metric="AUC", n_repeats=2)
    diagnoser.fit(x, y, train_idx=np.arange(120), test_idx=np.arange(120, 200))
    table = diagnoser.perturb_result
    level0 = table[(table["worst_ratio"] == 1.0) & (table["noise_level"] == 0.0)]["AUC"]
    from sklearn.metrics import roc_auc_score

    assert level0.iloc[0] == pytest.approx(roc_auc_score(y[120:], model.predict_proba(x[120:])[:, 1]))


# ---------------------------------------------------------------------------- schemes


def scheme_owner(noise_step=0.1, proba_step=0.1):
    return Robustness(None, noise_step=noise_step, proba_step=proba_step)


def numpy_raw(owner, train_x, test_x, cols, n_noise, seed):
    """The raw scheme in plain numpy, with the generator's normal(0, scale) draws."""
    rng = np.random.default_rng(seed)
    scale = owner.noise_step * n_noise * np.std(train_x[:, cols], 0, ddof=1)
    perturb_x = rng.normal(loc=0, scale=scale, size=(test_x.shape[0], len(cols)))
    test_x[:, cols] = test_x[:, cols] + perturb_x.reshape(-1, len(cols))
    return test_x


def numpy_quantile(owner, test_x, cols, n_noise, seed):
    """The quantile scheme in plain numpy (equal values ranked by the stable sort)."""
    n = test_x.shape[0]
    idx = np.arange(n)
    rng = np.random.default_rng(seed)
    rng.shuffle(idx)
    for i in cols:
        v = test_x[idx, i]
        reference = np.sort(v, kind="stable")
        quantiles = np.zeros(n)
        quantiles[np.argsort(v, kind="stable")] = np.argsort(reference, kind="stable") / n
        moved = np.clip(quantiles + owner.noise_step * n_noise * rng.uniform(-0.5, 0.5, size=(n,)), 0,
                        quantiles.max())
        test_x[idx, i] = reference[np.round(moved * n, 0).astype(int)]
    return test_x


def numpy_categorical(owner, train_x, test_x, cols, n_noise, seed):
    """The categorical scheme in plain numpy, writing the category's value."""
    n = test_x.shape[0]
    rng = np.random.default_rng(seed)
    for i in cols:
        change_proba = min(owner.proba_step * n_noise, 1.0)
        values, counts = np.unique(train_x[:, i], return_counts=True)
        idx = np.nonzero(rng.choice(2, n, replace=True, p=[1 - change_proba, change_proba]))[0]
        test_x[idx, i] = values[rng.choice(len(values), n, replace=True, p=counts / counts.sum())[idx]]
    return test_x


@pytest.mark.parametrize("seed, n_noise", [(0, 1), (3, 4), (7, 2)])
def test_quantile_and_categorical_schemes_equal_numpy(reg, seed, n_noise):
    owner = scheme_owner(noise_step=0.25, proba_step=0.2)
    train_x, test_x = reg.x[:200], reg.x[200:].copy()
    test_x[:10, 0] = test_x[10:20, 0]  # ties
    for cols in ([2, 0], [1, 1]):  # the raw scheme keeps the last sum of a column listed twice
        expected = numpy_raw(owner, train_x, test_x.copy(), cols, n_noise, seed)
        np.testing.assert_array_equal(owner._raw_perturbation(train_x, test_x.copy(), cols, n_noise, seed), expected)
    for cols in ([2, 0], [1, 1]):  # a column listed twice moves twice
        expected = numpy_quantile(owner, test_x.copy(), cols, n_noise, seed)
        assert owner._quantile_perturbation(train_x, test_x.copy(), cols, n_noise, seed).tolist() == expected.tolist()
    expected = numpy_categorical(owner, train_x, test_x.copy(), [4, 3], n_noise, seed)
    got = owner._categorical_perturbation(train_x, test_x.copy(), [4, 3], n_noise, seed)
    np.testing.assert_array_equal(got, expected)
    assert set(np.unique(got[:, 4])) <= {1.0, 3.0, 7.0}  # values, not positions


def test_scheme_edges(reg):
    owner = scheme_owner()
    train_x, test_x = reg.x[:200], reg.x[200:].copy()
    for scheme in (owner._raw_perturbation, owner._quantile_perturbation, owner._categorical_perturbation):
        same = test_x.copy()
        assert scheme(train_x, same, [], 3) is same and np.array_equal(same, test_x)
        assert np.array_equal(scheme(train_x, test_x.copy(), [0, 3], 0, 5), test_x)  # level 0 changes nothing
    one = owner._raw_perturbation(train_x, test_x.copy(), [0, 1], 1, 4) - test_x
    two = owner._raw_perturbation(train_x, test_x.copy(), [0, 1], 2, 4) - test_x
    np.testing.assert_allclose(two, 2 * one, atol=1e-12)
    assert np.std(two[:, 0]) == pytest.approx(0.2 * np.std(train_x[:, 0], ddof=1), rel=0.3)
    # Five rows: rank fractions 0 to 0.8; every value written is one of the column's own.
    five = np.array([[5.0], [1.0], [4.0], [2.0], [3.0]])
    moved = owner._quantile_perturbation(None, five.copy(), [0], 4, 1)
    assert set(moved[:, 0]) <= set(five[:, 0])
    # Level 1 moves a rank by less than a quarter: five distinct values stay in place.
    assert np.array_equal(owner._quantile_perturbation(None, five.copy(), [0], 1, 2), five)
    # A change probability above 1 is capped: every cell is redrawn.
    strong = scheme_owner(proba_step=0.3)
    expected = numpy_categorical(strong, train_x, test_x.copy(), [3], 4, 0)
    np.testing.assert_array_equal(strong._categorical_perturbation(train_x, test_x.copy(), [3], 4, 0), expected)
    # The schemes write into arrays of any dtype and order they are given.
    ints = np.asfortranarray(np.arange(20).reshape(10, 2))
    assert owner._quantile_perturbation(None, ints, [1], 4, 0) is ints
    assert set(ints[:, 1]) <= set(range(1, 20, 2))


def numpy_quantile_known(owner, test_x, cols, n_noise, seed):
    """The quantile scheme in plain numpy where missing cells keep their place and rank nowhere."""
    n = test_x.shape[0]
    idx = np.arange(n)
    rng = np.random.default_rng(seed)
    rng.shuffle(idx)
    uniform = rng.uniform(-0.5, 0.5, size=(len(cols), n))
    for c, i in enumerate(cols):
        values = test_x[idx, i]
        known = ~np.isnan(values)
        v, m = values[known], known.sum()
        reference = np.sort(v, kind="stable")
        quantiles = np.zeros(m)
        quantiles[np.argsort(v, kind="stable")] = np.argsort(reference, kind="stable") / m
        moved = np.clip(quantiles + owner.noise_step * n_noise * uniform[c][known], 0, quantiles.max())
        test_x[idx[known], i] = reference[np.round(moved * m, 0).astype(int)]
    return test_x


class NanTolerantRegressor(RegressorMixin, BaseEstimator):
    """A linear model that reads a missing cell as 0, as tree libraries send it down a branch."""

    def fit(self, x, y):
        self.model_ = LinearRegression().fit(np.nan_to_num(x), y)
        return self

    def predict(self, x):
        return self.model_.predict(np.nan_to_num(np.asarray(x, dtype=float)))


def test_missing_cells_stay_out_of_the_spread_and_the_ranks(reg):
    owner = scheme_owner(noise_step=0.25)
    train_x = reg.x[:200].copy()
    train_x[::9, 0] = np.nan
    complete_train = train_x[~np.isnan(train_x[:, 0])]
    raw = owner._raw_perturbation(train_x, reg.x[200:].copy(), [0], 2, 3)
    np.testing.assert_array_equal(raw, numpy_raw(owner, complete_train, reg.x[200:].copy(), [0], 2, 3))
    test_x = reg.x[200:].copy()
    test_x[::7, 1] = np.nan
    test_x[:10, 0] = test_x[10:20, 0]  # ties
    for cols in ([1, 0], [0, 1, 2]):
        moved = owner._quantile_perturbation(None, test_x.copy(), cols, 3, 5)
        np.testing.assert_array_equal(moved, numpy_quantile_known(owner, test_x.copy(), cols, 3, 5))
        assert np.array_equal(np.isnan(moved), np.isnan(test_x))
    # Without missing cells the move is the one of the whole column.
    np.testing.assert_array_equal(numpy_quantile_known(owner, reg.x[200:].copy(), [0], 3, 5),
                                  numpy_quantile(owner, reg.x[200:].copy(), [0], 3, 5))


@pytest.mark.parametrize("method", ["raw", "quantile"])
def test_a_missing_training_cell_leaves_level_zero_at_the_models_score(reg, method):
    x = reg.x.copy()
    x[::11, 0] = np.nan
    model = NanTolerantRegressor().fit(x[:200], reg.y[:200])
    diagnoser = Robustness(model, method=method, n_repeats=3, metric="MSE")
    diagnoser.fit(x, reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx, feature_names=NAMES,
                  feature_types=TYPES)
    table = diagnoser.perturb_result
    everything = table[table["worst_ratio"] == 1.0]
    level0 = everything[everything["noise_level"] == 0.0]["MSE"]
    own = np.mean((reg.y[200:] - model.predict(x[200:])) ** 2)
    assert level0.tolist() == pytest.approx([own] * 3)
    assert np.isfinite(everything["MSE"]).all()


def test_categorical_frequencies_follow_the_training_rows():
    owner = scheme_owner(proba_step=0.25)
    train = np.repeat([0.0, 1.0, 2.0], [5000, 3000, 2000]).reshape(-1, 1)
    drawn = owner._categorical_perturbation(train, np.full((20000, 1), 9.0), [0], 4, 0)[:, 0]
    assert (drawn != 9).all()
    np.testing.assert_allclose([np.mean(drawn == v) for v in (0, 1, 2)], [0.5, 0.3, 0.2], atol=0.02)


# ---------------------------------------------------------------------------- results and plots


@pytest.fixture(scope="module")
def fitted(reg):
    return fit(reg, n_repeats=4)


@pytest.mark.parametrize("features, n_features, title", [
    (["age"], 10, "Model Performance: Perturb on age"),
    (["a", "b", "c"], 10, "Model Performance: Perturb on 3 Features"),
    (list("abcdefghij"), 10, "Model Performance: Perturb on All Features"),
    (["only"], 1, "Model Performance: Perturb on only"),
    # A feature listed twice is perturbed once: counted once.
    (["age", "age"], 10, "Model Performance: Perturb on age"),
    (["a", "b", "b"], 3, "Model Performance: Perturb on 2 Features"),
])
def test_perf_titles(fitted, features, n_features, title):
    fitted_copy = Robustness(None)
    fitted_copy.perturb_result, fitted_copy.score_name = fitted.perturb_result, "MSE"
    fitted_copy.perturb_features, fitted_copy.n_features = features, n_features
    assert fitted_copy.diagnose_perf().value["title"] == title


def test_perf_records(fitted):
    record = fitted.diagnose_perf()
    assert record.key == "robustness_perf" and list(record.value) == ["purpose", "title", "y_label", "data"]
    assert len(record.value["data"]) == 20 and (record.value["data"]["worst_ratio"] == 1.0).all()
    record.value["data"].iloc[0, 2] = -1  # a selection, not a view
    assert (fitted.perturb_result["MSE"] != -1).all()

    worst = fitted.diagnose_perf_worst()
    assert list(worst.value) == ["purpose", "noise_level", "xaxis", "alpha", "y_label", "title", "data"]
    assert worst.value["title"] == "10%-Worst Sample Performance" and len(worst.value["data"]) == 20
    by_ratio = fitted.diagnose_perf_worst(noise_level=0.3, worst_ratio=0.5, xaxis="worst_ratio")
    assert by_ratio.value["title"] == "Worst Sample Performance" and by_ratio.value["alpha"] == 0.5
    assert len(by_ratio.value["data"]) == 40  # 0.3 is found: the stored levels are rounded
    assert fitted.diagnose_perf_worst(noise_level=0.25, xaxis="worst_ratio").value["data"].empty
    unknown = fitted.diagnose_perf_worst(xaxis="ratio").value
    assert unknown["title"] is None and unknown["data"] is None
    with pytest.raises(KelvraError, match="not fitted"):
        Robustness(None).diagnose_perf()


@pytest.mark.parametrize("ratio, text", [(0.07, "7.000000000000001"), (0.05, "5"), (1.0, "100"), (1, "100"),
                                         (0.125, "12.5"), (0.3333, "33.33")])
def test_worst_percent_texts(ratio, text):
    assert robustness_module._percent_text(ratio) == text


def test_single_model_plots(fitted):
    fig = Robustness.plot_perf(fitted.diagnose_perf(), figsize=(12, 4))
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == (12, 4)
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0.0", "0.1", "0.2", "0.3", "0.4"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Perturbation Size", "MSE")
    assert ax.get_legend() is None and len(ax.patches) == 5
    shades = [patch.get_facecolor() for patch in ax.patches]
    assert shades[0] != shades[-1] and sum(shades[0][:3]) > sum(shades[-1][:3])  # light to dark
    fig = Robustness.plot_perf_worst(fitted.diagnose_perf_worst(xaxis="worst_ratio", noise_level=0.2))
    ax = fig.axes[0]
    assert len(ax.get_xticklabels()) == 10 and ax.get_xlabel() == "Worst Sample Ratio"
    assert ax.get_title() == "Worst Sample Performance"
    empty = Robustness.plot_perf_worst(fitted.diagnose_perf_worst(xaxis="ratio"))
    assert empty.axes == []


def _box_table(levels, repeats, missing=0.0, seed=0, score="AUC", spread=0.05):
    gen = np.random.default_rng(seed)
    table = pd.DataFrame({"noise_level": np.repeat(np.asarray(levels, dtype=float), repeats),
                          score: gen.normal(0.7, spread, len(levels) * repeats)})
    table.loc[gen.uniform(size=len(table)) < missing, score] = np.nan
    return table


def _with_gaps(table):
    table = table.copy()
    score = table.columns[1]
    table.loc[table["noise_level"] == 0.2, score] = np.nan  # a level without a score: no box
    table.loc[3, score], table.loc[7, score] = np.inf, 200.0  # an infinite score left out, an outlier drawn
    return table


@pytest.mark.parametrize("table, width", [
    (_box_table([0.0, 0.1, 0.2, 0.3, 0.4], 10), 0.8),
    (_with_gaps(_box_table([0.0, 0.1, 0.2, 0.3, 0.4], 10, missing=0.3, score="MSE", spread=30.0)), 0.5),
    (_box_table([0.0, 0.0, 0.0, 0.0, 0.0], 10), 0.8),  # a step of 0: one level
    (_box_table([0.0, 1.0], 6), 0.5),  # levels of 0 and 1 only: seaborn's categorical colours
    (_box_table([0.0, 1.0, 2.0], 4).astype({"noise_level": int}), 0.8),  # a hand-made table of whole levels
])
def test_boxes_are_seaborns_to_the_pixel(table, width):
    import io

    import seaborn as sns

    from kelvra.utils.figures import new_figure

    score = table.columns[1]
    value = {"data": table, "y_label": score, "title": "t"}

    def drawn(own):
        fig = new_figure((5, 4), axes=False)
        if own:
            Robustness._boxes(fig, "noise_level", value, width=width)
        else:
            with robustness_module._quiet_boxplot():
                sns.boxplot(x="noise_level", y=score, hue="noise_level", data=table, palette="Blues", legend=False,
                            width=width, ax=fig.gca())
        for ax in fig.axes:  # as the plots label them
            ax.set_xlabel("Perturbation Size")
            ax.set_ylabel(score)
        out = io.BytesIO()
        fig.savefig(out, format="rgba", dpi=40)
        return out.getvalue(), [(ax.get_xlim(), ax.get_ylim(), [t.get_text() for t in ax.get_xticklabels()],
                                 list(ax.get_yticks()), len(ax.patches), len(ax.lines)) for ax in fig.axes]

    own, seaborns = drawn(True), drawn(False)
    assert own[1] == seaborns[1]
    assert own[0] == seaborns[0]


# ---------------------------------------------------------------------------- comparison


def comparison(n_models, levels=(0.0, 0.1, 0.2), ratios=(0.1, 1.0), repeats=3):
    names = ["zeta", "alpha", "mid"][:n_models]
    tables = []
    for m, name in enumerate(names):
        rows = [(level, ratio, 10 * m + level + ratio + r) for ratio in ratios for level in levels
                for r in range(repeats)]
        table = pd.DataFrame(rows, columns=["noise_level", "worst_ratio", "MSE"])
        table["Model"] = name
        tables.append(table)
    comp = RobustnessComp(estimators=dict.fromkeys(names), perturb_features=["a"])
    comp.perturb_result, comp.model_names = pd.concat(tables), names
    comp.score_name, comp.n_features = "MSE", 3
    return comp


@pytest.mark.parametrize("n_models, offsets", [(1, {"zeta": 0.0}), (2, {"zeta": -0.125, "alpha": 0.125}),
                                               (3, {"zeta": -0.125, "alpha": 0.0, "mid": 0.125})])
def test_median_lines_sit_at_the_box_centres(n_models, offsets):
    comp = comparison(n_models)
    record = comp.compare_perf()
    line = record.value["line"]
    assert record.value["order"] is comp.model_names and record.value["title"] == "Model Performance: Perturb on a"
    assert line["Model"].tolist()[:n_models] == sorted(comp.model_names)  # by name within a level
    for name, offset in offsets.items():
        rows = line[line["Model"] == name]
        np.testing.assert_allclose(rows["noise_level"], np.arange(3) + offset)
        m = comp.model_names.index(name)
        np.testing.assert_allclose(rows["MSE"], 10 * m + np.array([0.0, 0.1, 0.2]) + 1.0 + 1)  # median repeat
    assert len(record.value["data"]) == 9 * n_models


def test_worst_comparison_records():
    comp = comparison(2)
    record = comp.compare_perf_worst(worst_ratio=0.1)
    assert list(record.value) == ["purpose", "alpha", "xaxis", "noise_level", "worst_ratio", "y_label", "title",
                                  "order", "line", "data"]
    assert record.value["title"] == "10%-Worst Sample Performance" and len(record.value["data"]) == 18
    by_ratio = comp.compare_perf_worst(noise_level=0.2, xaxis="worst_ratio")
    assert by_ratio.value["line"].columns[0] == "worst_ratio"
    assert sorted(set(by_ratio.value["line"]["worst_ratio"] + 0.125 * np.where(
        by_ratio.value["line"]["Model"] == "zeta", 1, -1))) == [0.0, 1.0]
    missing = comp.compare_perf_worst(worst_ratio=0.15)
    assert missing.value["line"].empty and missing.value["data"].empty
    with pytest.raises(KelvraError, match="Unsupported value of xaxis."):
        comp.compare_perf_worst(xaxis="ratio")
    with pytest.raises(KelvraError, match="not fitted"):
        RobustnessComp({"m": None}).compare_perf()


def test_comparison_plots_draw_undefined_scores():
    # Each model's rows keep their own labels in the stacked table; a NaN score must not break the boxes.
    comp = comparison(2)
    comp.perturb_result.loc[comp.perturb_result["noise_level"] == 0.2, "MSE"] = np.nan
    assert RobustnessComp.plot_perf_worst(comp.compare_perf_worst(worst_ratio=0.1)).axes
    assert RobustnessComp.plot_perf(comp.compare_perf()).axes


def test_comparison_fit_and_plots(reg):
    small = LinearRegression().fit(reg.x[:30], reg.y[:30])
    comp = RobustnessComp({"big": reg.model, "small": small}, n_repeats=2, noise_step=0.2, metric="MAE")
    per_model = {"big": reg.x, "small": reg.x}
    comp.fit(per_model, {"big": reg.y, "small": reg.y}, train_idx={"big": reg.train_idx, "small": reg.train_idx},
             test_idx={"big": reg.test_idx, "small": reg.test_idx}, feature_names=NAMES, feature_types=TYPES)
    assert comp.perturb_features == NAMES and comp.model_names == ["big", "small"]
    assert comp.score_name == "MAE" and comp.n_features == 5
    assert len(comp.perturb_result) == 2 * 100 and comp.perturb_result.index[0] == comp.perturb_result.index[100]
    assert sorted(comp.perturb_result["noise_level"].unique()) == [0.0, 0.2, 0.4, 0.6, 0.8]
    assert comp.compare_perf().value["title"] == "Model Performance: Perturb on All Features"

    shared = RobustnessComp({"big": reg.model, "small": small}, n_repeats=2, noise_step=0.2, metric="MAE")
    shared.fit(reg.x, reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx, feature_names=NAMES,
               feature_types=TYPES)
    pd.testing.assert_frame_equal(shared.perturb_result, comp.perturb_result)

    fig = RobustnessComp.plot_perf(comp.compare_perf())
    ax = fig.axes[0]
    assert ax.get_legend().get_title().get_text() == "Model"
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["big", "small"]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0.0", "0.2", "0.4", "0.6", "0.8"]
    assert len(ax.patches) >= 10 and ax.get_xlabel() == "Perturbation Size"
    fig = RobustnessComp.plot_perf_worst(comp.compare_perf_worst(noise_level=0.4, xaxis="worst_ratio"))
    assert fig.axes[0].get_xlabel() == "Worst Sample Ratio"
    hand_made = TestDataResult(key="robustness_perf_worst", value={"xaxis": "ratio"})
    assert RobustnessComp.plot_perf_worst(hand_made).axes == []
    with pytest.raises(KelvraError, match="estimators"):
        RobustnessComp({}).fit(reg.x, reg.y, train_idx=reg.train_idx, test_idx=reg.test_idx)


@pytest.mark.parametrize("order", [["big", "small"], ["small", "big"]])
def test_a_comparison_title_says_all_features_only_when_no_model_keeps_one_unperturbed(reg, order):
    # "small" reads n0..n2, "big" all five: perturbing n0..n2 leaves big's c0, c1 as they are, whichever
    # model comes last (the title was read from the last model's feature count).
    small = LinearRegression().fit(reg.x[:200, :3], reg.y[:200])
    models = {"big": reg.model, "small": small}
    x = {"big": reg.x, "small": reg.x[:, :3]}
    names, types = {"big": NAMES, "small": NAMES[:3]}, {"big": TYPES, "small": TYPES[:3]}
    same = {name: reg.y for name in order}
    titles = {}
    for features in (NAMES[:3], NAMES):
        comp = RobustnessComp({name: models[name] for name in order}, perturb_features=features, n_repeats=2)
        comp.fit({name: x[name] for name in order}, same, train_idx={name: reg.train_idx for name in order},
                 test_idx={name: reg.test_idx for name in order}, feature_names=names, feature_types=types)
        titles[len(features)] = comp.compare_perf().value["title"]
    assert titles == {3: "Model Performance: Perturb on 3 Features", 5: "Model Performance: Perturb on All Features"}


from hypothesis import example, given, settings, strategies as st  # noqa: E402

from kelvra.diagnoser.robustness import WORST_RATIOS, check_worst_ratio  # noqa: E402


@settings(deadline=None, derandomize=True, max_examples=150)
@given(st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-10, 10**400),
                 st.sampled_from(WORST_RATIOS).map(lambda r: r * (1 + 1e-9))))
@example(1e308)
@example(1.5)
@example(0.30000000000000004)
@example(2**64)
@example(10**400)
def test_a_worst_ratio_is_an_offered_one_or_refused_with_the_choices(alpha):
    try:
        ratio = check_worst_ratio(alpha)
    except KelvraError as refused:
        assert str(refused) == "alpha should be one of 0.1, 0.2, ..., 0.9 and 1.0."
        assert abs(alpha) > 10 or not np.isfinite(alpha) or not np.isclose(WORST_RATIOS, alpha).any()
    else:
        assert ratio in WORST_RATIOS and np.isclose(ratio, alpha)


@pytest.mark.parametrize("cols", [[0], [3, 1], list(range(9)), [2, 2, 5]], ids=["one", "two", "nine", "repeated"])
def test_training_spreads_read_column_by_column_equal_the_whole_gather_to_the_last_bit(cols):
    from kelvra.diagnoser.robustness import _training_spread, _training_spread_by_column

    gen = np.random.default_rng(1)
    # Large values of small spread: a different order of summation shows in the last bits.
    x = gen.normal(size=(3001, 9)) * 10.0 ** gen.uniform(-3, 3, size=9) + 1e6
    x[gen.integers(0, 3001, 40), gen.integers(0, 9, 40)] = np.nan
    x[:, 8] = np.nan
    x[5, 8] = 1.0  # one known cell: no spread
    train_idx = gen.permutation(3001)[:2500]
    # The gather of every perturbed column at once, then the columns asked for, as a run read them before.
    read = sorted(set(cols))
    with np.errstate(all="ignore"):
        expected = _training_spread(x[np.ix_(train_idx, read)], [read.index(col) for col in cols])
    np.testing.assert_array_equal(_training_spread_by_column(x, train_idx, cols), expected)


def test_training_spreads_gathered_in_groups_and_blocks_of_rows_are_each_column_s_own(monkeypatch):
    from kelvra.diagnoser.robustness import _training_spread, _training_spread_by_column

    gen = np.random.default_rng(2)
    x = gen.normal(size=(500, 7)) * 10.0 ** gen.uniform(-3, 3, size=7) + 1e6
    x[gen.integers(0, 500, 30), gen.integers(0, 7, 30)] = np.nan
    train_idx = gen.permutation(500)[:333]
    cols = [6, 0, 3, 3, 1]
    expected = [_training_spread(x[train_idx, col].reshape(-1, 1), [0])[0] for col in cols]
    # Two columns a group, blocks of 7 rows (the last one short); then everything at once.
    for group_bytes, block in ((2 * 8 * 333, 7), (1, 1000), (1 << 30, 64)):
        monkeypatch.setattr(robustness_module, "_SPREAD_GATHER_BYTES", group_bytes)
        monkeypatch.setattr(robustness_module, "_SPREAD_ROW_BLOCK", block)
        got = _training_spread_by_column(x, train_idx, cols)
        assert got.tobytes() == np.array(expected).tobytes()


def test_training_tables_kept_for_a_matrix_are_those_of_its_present_training_rows_and_cells(reg, monkeypatch):
    # What a fit reads of the training rows is kept for a new diagnoser of the same read-only matrix; other
    # training rows, or a matrix that may be written in place, are read anew. Every fit perturbs with the
    # spreads and the category frequencies numpy recounts on its own training rows.
    used, counted = [], []
    raw, categorical = Robustness._raw_perturbation, Robustness._categorical_perturbation
    by_column = robustness_module._training_spread_by_column

    def spying_raw(self, *args, _spread=None, **kwargs):
        used.append(("spread", _spread))
        return raw(self, *args, _spread=_spread, **kwargs)

    def spying_categorical(self, *args, _tables=None, **kwargs):
        used.append(("categories", _tables))
        return categorical(self, *args, _tables=_tables, **kwargs)

    monkeypatch.setattr(Robustness, "_raw_perturbation", spying_raw)
    monkeypatch.setattr(Robustness, "_categorical_perturbation", spying_categorical)
    monkeypatch.setattr(robustness_module, "_training_spread_by_column",
                        lambda x, rows, cols: counted.append(list(cols)) or by_column(x, rows, cols))
    writable = reg.x.copy()
    writable[:200:13, 1] = np.nan  # missing training cells stay out of the spread
    frozen = writable.copy()
    frozen.flags.writeable = False
    model = NanTolerantRegressor().fit(frozen[:200], reg.y[:200])

    def check(x, train_idx, perturb_features=None, read=None):
        used.clear()
        before = len(counted)
        Robustness(model, n_repeats=2, perturb_features=perturb_features).fit(
            x, reg.y, train_idx=train_idx, test_idx=reg.test_idx, feature_names=NAMES, feature_types=TYPES)
        cols = [j for j in range(3) if perturb_features is None or NAMES[j] in perturb_features]
        spreads = [value for kind, value in used if kind == "spread"]
        assert len(spreads) == 8
        for spread in spreads:
            assert spread.tobytes() == np.nanstd(x[train_idx][:, cols], axis=0, ddof=1).tobytes()
        for tables in (value for kind, value in used if kind == "categories"):
            for col, (categories, frequencies) in tables.items():
                values, counts = np.unique(x[train_idx, col], return_counts=True)
                assert categories.tolist() == values.tolist()
                assert frequencies.tobytes() == (counts / counts.sum()).tobytes()
        assert counted[before:] == ([] if read is None else [read])

    first, fewer, other = np.arange(200), np.arange(30, 200), np.r_[30:200, 230:260]
    check(frozen, first, read=[0, 1, 2])
    check(frozen, first.copy())  # the same rows (another array of them): the spreads kept
    check(frozen, first, perturb_features=["n2", "n0", "c1"])
    check(frozen, fewer, read=[0, 1, 2])  # rows left out
    check(frozen, first, perturb_features=["n1"], read=[1])  # rows put back: those of the rows left out dropped
    check(frozen, other, read=[0, 1, 2])  # as many rows, split anew
    check(writable, first, read=[0, 1, 2])
    writable[:200] *= 2.0  # written in place between two fits
    check(writable, first, read=[0, 1, 2])


@settings(max_examples=40, deadline=None)
@given(p=st.lists(st.floats(0.0, 1.0), min_size=1, max_size=24).filter(lambda p: sum(p) > 0),
       n=st.integers(0, 300), seed=st.integers(0, 2 ** 16))
def test_draws_placed_among_the_probabilities_are_the_generator_s_choice(p, n, seed):
    # The categorical scheme draws its uniforms once for the four levels of a repeat and places them among each
    # level's probabilities (counted among a few, searched among many): numpy's own choice of the same seed,
    # draw for draw.
    from kelvra.diagnoser.robustness import _choice_index

    p = np.array(p) / np.sum(p)
    expected = np.random.default_rng(seed).choice(len(p), n, replace=True, p=p)
    got = _choice_index(p, np.random.default_rng(seed).random(n))
    assert got.dtype == expected.dtype and got.tolist() == expected.tolist()
    # A uniform on a cumulated probability goes past it, as the generator's search to the right places it.
    cdf = p.cumsum() / p.cumsum()[-1]
    assert _choice_index(p, cdf).tolist() == cdf.searchsorted(cdf, side="right").tolist()


class _Zero(RegressorMixin, BaseEstimator):
    def fit(self, x, y):
        return self

    def predict(self, x):
        return np.zeros(len(x))


def test_equal_residuals_are_ranked_by_position():
    # Which of equal residuals count among the worst must not follow the CPU's sorting kernel: the last rows
    # by position do. R2 reads the worst rows' targets, so another choice among them scores otherwise.
    gen = np.random.default_rng(5)
    x = gen.normal(size=(200, 5))
    y = gen.choice([-1.0, 1.0], size=200) * gen.choice([1.0, 2.0], size=200, p=[0.8, 0.2])
    data = SimpleNamespace(x=x, y=y, model=_Zero(), train_idx=np.arange(100), test_idx=np.arange(100, 200))
    diagnoser = fit(data, metric="R2", resilience_alpha_list=[0.1])
    table = diagnoser.perturb_result
    test_y = y[100:]
    assert np.sum(np.abs(test_y) == 2) > 10
    worst = test_y[np.argsort(np.abs(test_y), kind="stable")[::-1][:10]]
    expected = 1 - np.sum(worst ** 2) / np.sum((worst - worst.mean()) ** 2)
    scores = table[(table["noise_level"] == 0.0) & (table["worst_ratio"] == 0.1)]["R2"]
    np.testing.assert_allclose(scores, expected, rtol=1e-12)


# ---------------------------------------------------------------------------- a model of the table's columns


def _frame_bits(frame):
    """Everything a model can read of a frame: names, dtypes, index and each column's values to the bit."""
    columns = []
    for name in frame.columns:
        column = frame[name]
        values = column.to_numpy()
        columns.append(values.tobytes() if values.dtype.kind in "biuf" else
                       (column.isna().tolist(), column.astype(object).tolist()))
    return list(frame.columns), [str(d) for d in frame.dtypes], frame.index, columns


@pytest.mark.parametrize("task, features", [("regression", None), ("classification", ["f1", "c0", "t0"])])
def test_a_model_of_the_tables_columns_is_given_rows_made_from_the_held_test_rows_without_a_copy_of_them(
        task, features, monkeypatch):
    # A model fitted on the table's own columns (a pipeline that encodes a text column) is given perturbed rows
    # made from the test rows as the dataset holds them (by row): the run keeps no copy of the test rows, neither
    # laid out by column nor with NaN in the number cells the loaded rows lack (only those cells are kept).
    # Every frame still holds a missing value exactly where the loaded test rows lack a number.
    import kelvra
    from sklearn.compose import ColumnTransformer
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OrdinalEncoder

    from kelvra.workflow.outside_model import OriginalScaleModel

    gen = np.random.default_rng(11)
    n = 300
    frame = pd.DataFrame({"f0": gen.normal(size=n), "f1": gen.normal(size=n) * 100, "c0": gen.integers(0, 5, n),
                          "t0": gen.choice(["a", "b", "c"], n), "f2": gen.uniform(size=n)})
    frame.loc[::23, "f1"] = np.nan
    signal = frame["f0"] + (frame["t0"] == "a") + 0.1 * frame["c0"]
    frame["target"] = (signal > signal.median()).astype(int) if task == "classification" else signal
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type=task, test_ratio=0.3, random_state=0, silent=True)
    columns = [name for name in frame.columns if name != "target"]
    learner = HistGradientBoostingClassifier if task == "classification" else HistGradientBoostingRegressor
    pipeline = make_pipeline(ColumnTransformer([("text", OrdinalEncoder(), ["t0"])], remainder="passthrough"),
                             learner(max_iter=10, random_state=0))
    train, test = exp.dataset.train_idx, exp.dataset.test_idx
    assert exp.register(pipeline.fit(frame.iloc[train][columns], frame["target"].iloc[train]), name="own").msg is None
    registered = exp._model_pipeline("own").estimator.estimator
    laid_out, tables = [], []
    original_frame = OriginalScaleModel.original_frame
    prepare = Robustness._prepare_level_tables

    def seen(self, X):
        if isinstance(X, np.ndarray) and X.ndim == 2 and X.shape[0] > 1 and X.shape[1] > 1:
            laid_out.append("rows" if X.flags.c_contiguous else "columns")
        return original_frame(self, X)

    monkeypatch.setattr(OriginalScaleModel, "original_frame", seen)
    monkeypatch.setattr(Robustness, "_prepare_level_tables",
                        lambda self, rows: tables.append((rows, prepare(self, rows))) or tables[-1][1])
    frames = []
    method = "predict_proba" if task == "classification" else "predict"
    answer = getattr(type(registered), method).__get__(registered)
    monkeypatch.setattr(registered, method, lambda given: frames.append(given.copy()) or answer(given), raising=False)
    result = exp.model_diagnose(model="own", show="robustness_perf", perturb_features=features)
    assert result.msg is None, result.msg
    assert laid_out and set(laid_out) == {"rows"} and len(frames) == 40
    rows, held = tables[0]

    def arrays(value):
        if isinstance(value, np.ndarray):
            return [value]
        parts = value.values() if isinstance(value, dict) else value if isinstance(value, tuple) else ()
        return [array for part in parts for array in arrays(part)]

    # The only rows the run holds are those it was given; the cells lacking are a row and a column each.
    assert len(rows) == len(test) and all(array is rows for array in arrays(vars(held)) if array.ndim == 2)
    assert held.lacking is not None and len(held.lacking[1][0]) == len(held.lacking[1][1]) > 0
    gone = frame["f1"].iloc[test].isna().to_numpy()
    assert gone.any()
    for given in frames:
        np.testing.assert_array_equal(given["f1"].isna().to_numpy(), gone)


class _NanOutsideTraining(RegressorMixin, BaseEstimator):
    """A linear model that answers NaN (or an infinite value) for a row whose first feature lies outside
    the range it was trained on, as a model of a lookup table or a log step does."""

    def __init__(self, model=None, outside=np.nan):
        self.model = model
        self.outside = outside

    def fit(self, x, y):
        self.low_, self.high_ = np.min(x[:, 0]), np.max(x[:, 0])
        return self

    def predict(self, x):
        x = np.asarray(x, dtype=float)
        prediction = self.model.predict(x)
        prediction[(x[:, 0] < self.low_) | (x[:, 0] > self.high_)] = self.outside
        return prediction


@pytest.mark.parametrize("outside, reason", [(np.nan, "NaN"), (np.inf, "infinite")])
def test_predictions_of_perturbed_rows_that_cannot_be_scored_are_refused_naming_the_level(reg, outside, reason):
    model = _NanOutsideTraining(reg.model, outside).fit(reg.x[:200], reg.y[:200])
    assert np.isfinite(model.predict(reg.x[200:])).all()
    # Recount of the first run that meets such rows: repeat 0 at level 1 (noise 0.1).
    perturbed = Robustness(model)._raw_perturbation(reg.x[:200], reg.x[200:].copy(), [0, 1, 2], 1, 0)
    faults = int((~np.isfinite(model.predict(perturbed))).sum())
    assert faults > 0
    with pytest.raises(KelvraError) as refused:
        fit(reg, model)
    assert str(refused.value) == (f"The model's predictions of the test rows perturbed at noise level 0.1 cannot be "
                                  f"scored: of the 100 rows, {faults} {'is' if faults == 1 else 'are'} {reason}.")


class _WideProbabilities(BaseEstimator):
    """A classifier whose class-1 scores leave [0, 1] for rows whose third feature is large (perturbed rows
    reach there more often)."""

    _estimator_type = "classifier"

    def fit(self, x, y):
        self.classes_ = np.array([0, 1])
        return self

    def predict_proba(self, x):
        p = 1 / (1 + np.exp(-(x[:, 0] - x[:, 1])))
        p = np.where(x[:, 2] > self.reach, p + 0.3, p)
        return np.column_stack([1 - p, p])

    def predict(self, x):
        return (self.predict_proba(x)[:, 1] > 0.5).astype(float)


@pytest.mark.parametrize("task, metric, reach", [("regression", "MSE", None), ("regression", "MAE", None),
                                                 ("classification", "AUC", np.inf),
                                                 ("classification", "ACC", 1.2),
                                                 ("classification", "LogLoss", 1.2)])
@pytest.mark.parametrize("weighted", [False, True])
def test_each_repeat_scored_as_it_comes_gives_the_scores_of_its_level_scored_whole(task, metric, reach, weighted,
                                                                                  monkeypatch):
    # A repeat's predictions are scored as soon as they are made and let go; the table is the one the levels
    # scored whole give (every prediction row held to the end), to the bit, and so is a refusal of predictions
    # outside [0, 1] where a metric of probabilities meets them.
    gen = np.random.default_rng(4)
    n = 900
    x = gen.uniform(size=(n, 4))
    y = x[:, 0] + gen.normal(scale=0.3, size=n)
    if task == "classification":
        y = (y > 0.5).astype(float)
        model = _WideProbabilities().fit(x, y)
        model.reach = reach
    else:
        model = LinearRegression().fit(x[:600], y[:600])
    weight = gen.uniform(size=n) if weighted else None
    if weighted:
        weight[::5] = 0.0

    def run():
        diagnoser = Robustness(model, task_type=task, metric=metric, noise_step=0.5)
        try:
            diagnoser.fit(x, y, train_idx=np.arange(600), test_idx=np.arange(600, n), sample_weight=weight)
        except KelvraError as exc:
            return str(exc)
        return diagnoser.perturb_result.to_numpy().tobytes(), diagnoser._weightless_worst.to_numpy().tobytes()

    as_they_come = run()
    monkeypatch.setattr(Robustness, "_row_scores", lambda self, y, prediction, weight: ("prediction", prediction))
    assert as_they_come == run()
    if metric == "LogLoss":
        assert "[0, 1]" in as_they_come  # the level whose rows leave [0, 1] is refused as a whole
