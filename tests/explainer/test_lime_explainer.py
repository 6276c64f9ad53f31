"""LIME: the "lime" record (exact numbers through a stand-in LIME explainer), the real package on
small models, and the plot."""

import types

import lime.lime_tabular
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.dummy import DummyClassifier, DummyRegressor
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline

from kelvra.exceptions import KelvraError
from kelvra.explainer import LIME
from kelvra.explainer import lime as lime_module
from kelvra.explainer.lime import NUM_SAMPLES, lime_bytes

# Training data: column 2 is a category code; the sample's code 1 is held by a quarter of the rows.
TRAIN = np.column_stack([np.arange(8.0), np.linspace(-1, 1, 8), [1, 0, 1, 2, 2, 0, 3, 3]])
SAMPLE = np.array([2.0, 0.5, 1.0])
MEAN, SCALE = np.array([3.0, 0.0, 0.0]), np.array([2.0, 0.5, 1.0])


class FakeLimeExplainer:
    """Records its construction; explains with fixed LIME weights (feature 1 is not listed)."""

    built = []
    local_exp = [(2, 0.8), (0, -0.4)]

    def __init__(self, training_data, **kwargs):
        FakeLimeExplainer.built.append((training_data, kwargs))
        self.feature_names = list(kwargs["feature_names"])
        self.scaler = types.SimpleNamespace(mean_=MEAN, scale_=SCALE)
        self.random_state = np.random.RandomState(kwargs["random_state"])

    def explain_instance(self, x, predict_fn, num_features, num_samples):
        assert (num_features, num_samples) == (1000, 5000)
        self.draw = self.random_state.uniform()
        return types.SimpleNamespace(local_exp={1: list(self.local_exp)})


@pytest.fixture
def fake_lime(monkeypatch):
    FakeLimeExplainer.built = []
    monkeypatch.setattr(lime.lime_tabular, "LimeTabularExplainer", FakeLimeExplainer)
    return FakeLimeExplainer


def _fitted(types_=("numerical", "numerical", "categorical"), cate_names=None):
    model = LinearRegression().fit(TRAIN, TRAIN @ [1.0, 2.0, 0.5])
    explainer = LIME(model, feature_names=["a", "b", "c"], feature_types=list(types_))
    if cate_names is not None:
        explainer.cate_names = cate_names
    explainer.fit(TRAIN, np.zeros(8))
    return explainer


def test_construction_and_fit_tell_lime_the_data_and_categories(fake_lime):
    explainer = _fitted()
    data, kwargs = fake_lime.built[0]
    assert data is TRAIN
    # The category's codes in order and their counts, as the package would count them itself.
    stats = kwargs.pop("training_data_stats")
    assert stats["feature_values"] == {2: [0.0, 1.0, 2.0, 3.0]} and stats["feature_frequencies"] == {2: [2] * 4}
    assert kwargs == {"feature_names": ["a", "b", "c"], "discretize_continuous": False, "verbose": False,
                      "mode": "regression", "random_state": 0, "categorical_features": [2]}
    assert explainer.cate_names == ["c"] and explainer.task_type == "regression"

    classifier = LogisticRegression().fit(TRAIN, [0, 1] * 4)
    plain = LIME(classifier)
    assert plain.predict_func == classifier.predict_proba
    plain.fit(TRAIN, [0, 1] * 4)
    assert list(plain.feature_names) == ["X0", "X1", "X2"] and list(plain.feature_types) == ["numerical"] * 3
    assert fake_lime.built[1][1]["categorical_features"] == [] and plain.cate_names == []
    assert fake_lime.built[1][1]["mode"] == "classification"


@pytest.mark.parametrize("centered, categorical_effect, a_effect", [
    (True, 0.75 * 0.8, -0.2 * (2 - 3)),    # a quarter of the rows share the category
    (False, 0.8, -0.2 * 2),
])
def test_effects_weights_and_display_order(fake_lime, centered, categorical_effect, a_effect):
    value = _fitted().local_explain_data(SAMPLE, centered=centered).value
    assert list(value) == ["feature_names", "feature_values", "effect", "value", "weight_0", "weight_1", "output"]
    # Feature b is not listed by LIME: weight 0, effect 0, shown first.
    assert list(value["feature_names"]) == ["b", "a", "c"]
    np.testing.assert_allclose(value["effect"], [0.0, a_effect, categorical_effect])
    np.testing.assert_allclose(value["weight_0"], [0.0, -0.2, 0.0])
    np.testing.assert_allclose(value["weight_1"], [0.0, 0.0, 0.8])
    np.testing.assert_array_equal(value["value"], [0.5, 2.0, 1.0])
    assert value["feature_values"] is SAMPLE


def test_a_caller_set_category_list_is_kept(fake_lime):
    # Names a caller assigned win; "c" then takes the numerical formula: 0.8 * (1 - 0).
    value = _fitted(cate_names=["a"]).local_explain_data(SAMPLE).value
    effects = dict(zip(value["feature_names"], value["effect"]))
    assert effects["c"] == pytest.approx(0.8) and effects["a"] == pytest.approx(-0.2 * (1 - 1 / 8))


def test_every_explanation_starts_from_the_same_generator_state(fake_lime):
    explainer = _fitted()
    explainer.local_explain_data(SAMPLE)
    first = explainer.limeexplainer.draw
    explainer.local_explain_data(TRAIN[5])
    explainer.local_explain_data(SAMPLE)
    assert explainer.limeexplainer.draw == first


def test_refusals(fake_lime):
    with pytest.raises(KelvraError, match="Call fit"):
        LIME(LinearRegression()).local_explain_data(SAMPLE)

    from sklearn.base import BaseEstimator

    class NeitherKind(BaseEstimator):
        def predict(self, X):
            return np.zeros(len(X))

    explainer = LIME(NeitherKind())
    with pytest.raises(KelvraError, match="regressor or a classifier"):
        explainer.fit(TRAIN, np.zeros(8))
    assert explainer.limeexplainer is None and explainer.x is TRAIN and list(explainer.feature_names) == [
        "X0", "X1", "X2"]


def test_lime_memory_estimate_is_low_but_of_the_size_the_explanation_takes(peak_of):
    # Measured by the operating system, in a process of its own: 5,000 samples of 1,500 features.
    code = ("from sklearn.linear_model import LinearRegression\nfrom kelvra.explainer import LIME\n"
            "X = rng.normal(size=(40, 1500)); explainer = LIME(LinearRegression().fit(X, X[:, 0]))\n"
            "explainer.fit(X, X[:, 0])\n# run\nexplainer.local_explain_data(X[0])")
    peak = peak_of(code)
    assert 0.6 * peak <= lime_bytes(NUM_SAMPLES, 1500) <= 1.2 * peak, (lime_bytes(NUM_SAMPLES, 1500), peak)


def test_an_explanation_past_the_free_memory_is_refused_in_words(fake_lime, monkeypatch):
    explainer = _fitted()
    needed = lime_bytes(NUM_SAMPLES, 3)
    drawn, explain = [], FakeLimeExplainer.explain_instance
    monkeypatch.setattr(FakeLimeExplainer, "explain_instance",
                        lambda self, *args, **kwargs: drawn.append(1) or explain(self, *args, **kwargs))
    monkeypatch.setattr(lime_module, "available_memory", lambda: needed - 1)
    with pytest.raises(KelvraError, match=r"^LIME's 5,000 perturbed samples of 3 features need about 1 MB more "
                                          r"memory; 1 MB is free: select fewer features first\.$"):
        explainer.local_explain_data(SAMPLE)
    assert drawn == []  # refused before any sample was drawn
    monkeypatch.setattr(lime_module, "available_memory", lambda: needed)
    explainer.local_explain_data(SAMPLE)
    assert len(drawn) == 1

    def short_of_memory(*args, **kwargs):
        raise MemoryError("Unable to allocate 261 MiB")

    # An estimate that fell short (or memory taken meanwhile) gets the same words.
    monkeypatch.setattr(FakeLimeExplainer, "explain_instance", short_of_memory)
    with pytest.raises(KelvraError, match="need about 1 MB more memory, which this session could not get: select "
                                          "fewer features first"):
        explainer.local_explain_data(SAMPLE)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_real_package_on_a_linear_model(task):
    gen = np.random.default_rng(0)
    X = np.column_stack([gen.normal(size=(300, 3)), gen.integers(0, 3, 300)])
    target = 2 * X[:, 0] - X[:, 1] + 0.5 * X[:, 3]
    if task == "regression":
        model = LinearRegression().fit(X, target)
    else:
        target = (target > 0).astype(int)
        model = LogisticRegression().fit(X, target)
    explainer = LIME(model, feature_names=["a", "b", "c", "d"],
                     feature_types=["numerical"] * 3 + ["categorical"])
    explainer.fit(X, target)
    first = explainer.local_explain_data(X[4]).value
    again = explainer.local_explain_data(X[4]).value
    np.testing.assert_array_equal(first["effect"], again["effect"])
    # One row as a 2-D array, as scikit-learn takes rows, is the same one row.
    as_table = explainer.local_explain_data(X[4:5]).value
    for key in first:
        np.testing.assert_array_equal(as_table[key], first[key])
    assert np.all(np.diff(np.abs(first["effect"])) >= 0)
    weights = dict(zip(first["feature_names"], first["weight_0"] + first["weight_1"]))
    if task == "regression":
        # A linear model is its own local surrogate: LIME finds its slopes.
        assert weights["a"] == pytest.approx(2, rel=0.05) and weights["b"] == pytest.approx(-1, rel=0.05)
    else:
        assert weights["a"] > 0 > weights["b"]
    values = dict(zip(first["feature_names"], first["value"]))
    assert [values[name] for name in "abcd"] == list(X[4])


def constant_model(value, classifier):
    """A fitted model that answers one number (a classifier: one class-1 probability) on every row."""
    if not classifier:
        return DummyRegressor(strategy="constant", constant=value).fit(np.zeros((2, 1)), [0.0, 0.0])
    model = DummyClassifier(strategy="prior").fit(np.zeros((2, 1)), [0, 1])
    model.class_prior_ = np.array([1 - value, value])
    return model


@pytest.mark.parametrize("task", ["regression", "classification"])
@given(value=st.floats(-1e6, 1e6) | st.sampled_from([0.0, 0.658216784, -0.3755441, 1e-7, 0.16666666666666666]),
       seed=st.integers(0, 3))
@settings(max_examples=15, deadline=None)
def test_a_model_constant_around_the_row_has_no_weight_at_all(task, value, seed):
    # LIME's ridge on a constant answer left rounding noise (weights of 1e-32) drawn as bars, at full scale.
    value = abs(value) % 1 if task == "classification" else value
    gen = np.random.default_rng(seed)
    X = np.column_stack([gen.normal(size=(6, 2)), gen.integers(0, 2, 6)])
    explainer = LIME(constant_model(value, task == "classification"), feature_names=["a", "b", "c"],
                     feature_types=["numerical", "numerical", "categorical"])
    explainer.fit(X, np.zeros(6))
    for centered in (True, False):
        explained = explainer.local_explain_data(X[2], centered=centered).value
        for key in ("effect", "weight_0", "weight_1"):
            assert (np.asarray(explained[key]) == 0).all(), (key, explained[key])
        assert explained["constant"] == value


# Categorical columns the explainer is told the codes and counts of, or (NaN, -0.0) left to count itself.
COUNTED = {"codes": ([0.0, 1.0, 2.0], True), "codes with gaps": ([0.0, 3.0, 7.0], True),
           "not codes": ([5.0, -1.0, 2.0, 0.5], True),
           "a missing code": ([0.0, 1.0, np.nan], False), "-0.0 among the codes": ([-0.0, 1.0, 2.0], False)}


@pytest.mark.parametrize("codes, told", COUNTED.values(), ids=COUNTED.keys())
def test_the_explainer_is_told_the_categories_it_would_count_and_explains_the_same(monkeypatch, codes, told):
    gen = np.random.default_rng(1)
    X = np.column_stack([gen.normal(size=(300, 2)), gen.choice(codes, 300), gen.choice([3.0, 1.0], 300)])
    model = make_pipeline(SimpleImputer(), LinearRegression()).fit(X, X[:, 0] - np.nan_to_num(X[:, 2]))
    names, kinds = ["a", "b", "c", "d"], ["numerical", "numerical", "categorical", "categorical"]
    explainer = LIME(model, feature_names=names, feature_types=kinds).fit(X, None)
    monkeypatch.setattr(lime_module, "category_counts", lambda x, categorical: None)
    counted = LIME(model, feature_names=names, feature_types=kinds).fit(X, None)
    assert (explainer.limeexplainer.training_data_stats is not None) == told
    for j in (2, 3):
        assert [str(v) for v in explainer.limeexplainer.feature_values[j]] == \
            [str(v) for v in counted.limeexplainer.feature_values[j]]
        np.testing.assert_array_equal(explainer.limeexplainer.feature_frequencies[j],
                                      counted.limeexplainer.feature_frequencies[j])
    row = X[int(np.flatnonzero(~np.isnan(X[:, 2]))[0])]  # (the package cannot name a missing code)
    for key, value in explainer.local_explain_data(row).value.items():
        np.testing.assert_array_equal(value, counted.local_explain_data(row).value[key])


@pytest.mark.parametrize("n_features, max_show, figsize, shown, size", [
    (3, 10, None, 3, (8, 3.0)),
    (25, 10, None, 10, (8, 6.5)),
    (4, 4, None, 4, (8, 3.5)),
    (25, 10, (5, 5), 10, (5, 5)),
])
def test_plot_shows_the_largest_effects(shown_figures, n_features, max_show, figsize, shown, size):
    effect = np.linspace(-1, 2, n_features)
    effect = effect[np.argsort(np.abs(effect))]
    weight = np.where(np.arange(n_features) % 2 == 0, effect, 0.0)
    record = types.SimpleNamespace(value={
        "feature_names": np.array([f"f{i}" for i in range(n_features)]), "effect": effect,
        "value": np.arange(n_features, dtype=float), "weight_0": np.minimum(weight, 0),
        "weight_1": np.maximum(weight, 0)})
    fig = LIME.plot_lime(record, max_show=max_show, figsize=figsize)
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == pytest.approx(size)
    assert [t.get_text() for t in ax.get_yticklabels()] == [f"f{i}" for i in range(n_features - shown,
                                                                                     n_features)]
    assert ax.get_title() == "Local Weights and Effects"
    assert shown_figures == [fig]  # once


@settings(max_examples=30, deadline=None)
@given(shape=st.tuples(st.integers(1, 60), st.integers(2, 5)), seed=st.integers(0, 2 ** 16),
       kind=st.sampled_from(["spread", "constant", "nearly constant", "large offset", "codes"]))
def test_the_scaler_fitted_a_column_at_a_time_is_the_scaler_of_the_matrix(shape, seed, kind):
    from sklearn.preprocessing import StandardScaler

    from kelvra.explainer._lime_scale import column_scaler

    gen = np.random.default_rng(seed)
    X = gen.normal(size=shape) * 10.0 ** gen.integers(-6, 6, size=shape[1])
    X[:, 0] = {"spread": X[:, 0], "constant": 0.1, "nearly constant": 0.1 + 1e-17 * gen.normal(size=shape[0]),
               "large offset": 1e9 + X[:, 0], "codes": gen.integers(0, 3, size=shape[0])}[kind]
    X = np.ascontiguousarray(X)  # as the explainer is given the rows: a row-major matrix
    expected = StandardScaler(with_mean=False).fit(X)
    got = column_scaler(lambda j: X[:, j].copy(), *shape)
    for name in ("mean_", "var_", "scale_"):
        assert getattr(got, name).view(np.uint64).tolist() == getattr(expected, name).view(np.uint64).tolist(), name
    assert got.n_samples_seen_ == expected.n_samples_seen_
    # Raw numbers at some rows of a longer column, put on the model scale as they are summed: a missing number
    # takes the fill, then (v - low) / scale, each step rounded.
    from kelvra.explainer._lime_scale import ScaledNumbers
    raw = np.concatenate([X, gen.normal(size=(3, shape[1]))])
    raw[gen.uniform(size=raw.shape) < 0.2] = np.nan
    rows = gen.permutation(len(raw))[:shape[0]]
    fill, low, scale = gen.normal(size=3) * 10.0 ** gen.integers(-3, 3, size=3)
    scale = abs(scale) + 1e-3
    model_scale = np.ascontiguousarray((np.where(np.isnan(raw[rows]), fill, raw[rows]) - low) / scale)
    expected = StandardScaler(with_mean=False).fit(model_scale)
    got = column_scaler(lambda j: ScaledNumbers(raw[:, j].copy(), rows, fill, low, scale), *shape)
    for name in ("mean_", "var_", "scale_"):
        assert getattr(got, name).view(np.uint64).tolist() == getattr(expected, name).view(np.uint64).tolist(), name
    # Rows it cannot take: a missing or infinite value (counted apart or refused by the scaler), one column
    # (summed in pairwise blocks).
    for bad in (np.nan, np.inf):
        spoilt = X.copy()
        spoilt[-1, -1] = bad
        assert column_scaler(lambda j: spoilt[:, j], *shape) is None
    assert column_scaler(lambda j: X[:, 0], shape[0], 1) is None
