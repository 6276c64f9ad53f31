import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.ensemble import (GradientBoostingClassifier, GradientBoostingRegressor, RandomForestClassifier,
                              RandomForestRegressor)
from sklearn.inspection import partial_dependence
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline

from kelvra import config
from kelvra.exceptions import KelvraError, KelvraInfo
from kelvra.explainer import PDP
from kelvra.explainer import _response
from kelvra.explainer import pdp as pdp_module
from kelvra.utils import TestDataResult


@pytest.fixture(scope="module")
def boosted(friedman_xy):
    X, y, names, types_ = friedman_xy
    reg = GradientBoostingRegressor(n_estimators=20, max_depth=3, random_state=0).fit(X, y)
    clf = GradientBoostingClassifier(n_estimators=20, max_depth=3, random_state=0).fit(X, y > np.median(y))
    return reg, clf


@pytest.mark.parametrize("in_place", [False, True], ids=["stacked", "in-place"])
@pytest.mark.parametrize("which", ["regressor", "classifier"])
@pytest.mark.parametrize("features", [["X0"], ["X0", "X2"], ["code", "X1"]])
def test_dependence_equals_scikit_learn_on_the_same_grid(friedman_xy, boosted, which, features, in_place,
                                                         monkeypatch):
    # Large samples score the grid on one working copy, small ones on stacked copies.
    monkeypatch.setattr(_response, "IN_PLACE_ROWS", 1 if in_place else 10 ** 9)
    X, _, names, types_ = friedman_xy
    model = boosted[0] if which == "regressor" else boosted[1]
    explainer = PDP(model, grid=15, kind="both", feature_names=names, feature_types=types_).fit(X)
    value = explainer.explain(*features).value
    cols = [names.index(f) for f in features]
    reference = partial_dependence(model, X, cols, custom_values=dict(zip(cols, value["grid_values"])),
                                   method="brute", kind="both")
    np.testing.assert_allclose(value["outputs"]["average"], reference["average"], rtol=0, atol=1e-10)
    np.testing.assert_allclose(value["outputs"]["individual"], reference["individual"], rtol=0, atol=1e-10)
    assert value["feature_names"] == features


def test_default_grid_is_scikit_learns_and_categorical_grid_is_the_codes(friedman_xy, boosted):
    X, _, names, types_ = friedman_xy
    explainer = PDP(boosted[0], grid=20, feature_names=names, feature_types=types_).fit(X)
    ours = explainer.explain("X3").value["grid_values"][0]
    theirs = partial_dependence(boosted[0], X, [3], grid_resolution=20, method="brute")["grid_values"][0]
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(explainer.explain("code").value["grid_values"][0], [0, 1, 2, 3])

    # Few distinct values: the values themselves; one value repeated on 95% of rows: the whole range.
    column = np.r_[np.zeros(96), [1.0, 2.0, 3.0, 4.0]]
    few = np.column_stack([np.r_[np.zeros(50), np.ones(50)], column])
    grid = PDP(boosted[0], grid=5).fit(few)
    np.testing.assert_array_equal(grid._grid_of(0), [0.0, 1.0])
    np.testing.assert_allclose(PDP(boosted[0], grid=3).fit(few)._grid_of(1), [0.0, 2.0, 4.0])


def test_one_model_call_per_feature_or_pair_split_only_at_the_row_cap(models, monkeypatch):
    gen = np.random.default_rng(3)
    X = gen.uniform(size=(40, 3))
    model = models.Formula(lambda Z: Z[:, 0] * Z[:, 1] + Z[:, 2])
    explainer = PDP(model, grid=6, kind="both").fit(X)
    one = explainer.explain("X0").value
    pair = explainer.explain("X0", "X1").value
    assert model.calls == [40 * 6, 40 * 36]

    monkeypatch.setattr(config, "EXPLAIN_MAX_BATCH_ROWS", 100)
    model.calls = []
    again = explainer.explain("X0", "X1").value
    assert max(model.calls) <= 100 and sum(model.calls) == 40 * 36
    np.testing.assert_array_equal(again["outputs"]["individual"], pair["outputs"]["individual"])
    # A known formula: PD of x0 is x0 * mean(x1) + mean(x2).
    np.testing.assert_allclose(one["outputs"]["average"][0],
                               one["grid_values"][0] * X[:, 1].mean() + X[:, 2].mean(), rtol=1e-12)


def test_sample_is_drawn_once_with_seed_zero_and_leaves_numpys_generator_alone(models):
    X = np.arange(2001 * 2, dtype=float).reshape(2001, 2)
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    explainer = PDP(models.linear([1, 1]), kind="individual").fit(X)  # the ICE form: default sample 2000
    np.testing.assert_array_equal(np.random.get_state()[1], before)
    expected = X[np.random.RandomState(0).choice(2001, 2000, replace=False)]
    np.testing.assert_array_equal(explainer.x, expected)
    assert np.shape(explainer.explain("X0").value["outputs"]["individual"])[1] == 2000
    np.testing.assert_array_equal(PDP(models.linear([1, 1]), sample_size=5000).fit(X).x, X)


def test_kept_draws_are_those_of_their_own_row_count_and_sample_size_and_read_only():
    from kelvra.explainer._grid import sample_positions

    for n_rows, size in [(50, 10), (50, 20), (60, 10), (50, 10)]:
        drawn = sample_positions(n_rows, size)
        np.testing.assert_array_equal(drawn, np.random.RandomState(0).choice(n_rows, size, replace=False))
        assert not drawn.flags.writeable


@pytest.mark.parametrize("kind, keys", [("average", {"average"}), ("individual", {"individual"}),
                                        ("both", {"average", "individual"})])
def test_kind_chooses_the_outputs(models, kind, keys):
    X = np.random.default_rng(0).uniform(size=(10, 2))
    value = PDP(models.linear([1, 2]), grid=4, kind=kind).fit(X).explain("X1").value
    assert set(value["outputs"]) == keys


@pytest.mark.parametrize(
    "build, call, message",
    [
        (dict(grid=0), "fit", "grid_size should be a positive integer."),
        (dict(sample_size=0), "fit", "sample_size should be a positive integer."),
        (dict(sample_size=-3), "fit", "sample_size should be a positive integer."),
        (dict(grid=True), "fit", "grid_size should be a positive integer."),
        (dict(kind="all"), "fit", "kind should be"),
        (dict(feature_names=["a", "b", "c"]), "fit",
         "feature_names should have 2 names, one per column of X; it has 3."),
        (dict(), "explain_unfitted", "Call fit before explain."),
        (dict(), "unknown", "Unknown feature: nope."),
        (dict(), "same", "Two feature names should be different."),
        (dict(), "hstats_unfitted", "Call fit before calculate_hstatistics."),
    ],
)
def test_bad_requests_raise_clear_errors(models, build, call, message):
    X = np.random.default_rng(0).uniform(size=(10, 2))
    explainer = PDP(models.linear([1, 2]), **build)
    with pytest.raises(KelvraError, match=message):
        if call == "fit":
            explainer.fit(X)
        elif call == "explain_unfitted":
            explainer.explain("X0")
        elif call == "hstats_unfitted":
            explainer.calculate_hstatistics()
        elif call == "unknown":
            explainer.fit(X).explain("nope")
        else:
            explainer.fit(X).explain("X1", "X1")


def test_classifier_outputs_follow_response_method(models):
    X = np.random.default_rng(0).uniform(size=(12, 2))
    formula = lambda Z: 2 * Z[:, 0] - Z[:, 1]  # noqa: E731
    proba = PDP(models.ProbaOnly(formula), grid=3).fit(X).explain("X0").value
    decision = PDP(models.DecisionOnly(formula), grid=3).fit(X).explain("X0").value
    grid = proba["grid_values"][0]
    expected_proba = (1 / (1 + np.exp(-(2 * grid[:, None] - X[:, 1][None, :])))).mean(axis=1)
    np.testing.assert_allclose(proba["outputs"]["average"][0], expected_proba, rtol=1e-12)
    np.testing.assert_allclose(decision["outputs"]["average"][0], 2 * grid - X[:, 1].mean(), rtol=1e-12)
    with pytest.raises(KelvraError, match="response_method should be either"):
        PDP(models.ProbaOnly(formula), response_method="proba").fit(X).explain("X0")
    with pytest.raises(KelvraError, match="does not have predict_proba and decision_function"):
        PDP(models.NeitherClassifier()).fit(X).explain("X0")


# ---------------------------------------------------------------- H-statistic


def _brute_force_h2(f, X, j, k):
    """Friedman-Popescu H² at the data points, n² predictions per dependence."""
    num, den = _brute_force_h2_parts(f, X, j, k)
    return num / den


def _brute_force_h2_parts(f, X, j, k):
    """The numerator and denominator of the brute-force H²."""

    def pd(cols):
        out = []
        for row in X:
            Z = X.copy()
            Z[:, cols] = row[cols]
            out.append(f(Z).mean())
        return np.array(out)

    pj, pk, pjk = pd([j]), pd([k]), pd([j, k])
    pj, pk, pjk = pj - pj.mean(), pk - pk.mean(), pjk - pjk.mean()
    return np.sum((pjk - pj - pk) ** 2), np.sum(pjk ** 2)


def test_hstatistics_equal_brute_force_when_the_grid_is_every_value(models):
    X = np.random.default_rng(4).normal(size=(25, 3))
    f = lambda Z: Z[:, 0] * Z[:, 1] + np.sin(Z[:, 2]) * Z[:, 0] + Z[:, 1] ** 2  # noqa: E731
    value = PDP(models.Formula(f), grid=100).fit(X).calculate_hstatistics().value
    got = dict(zip(value["feature_names"], value["importance"]))
    for j, k in [(0, 1), (0, 2), (1, 2)]:
        np.testing.assert_allclose(got[(f"X{j}", f"X{k}")], _brute_force_h2(f, X, j, k), rtol=1e-9, atol=1e-12)
    assert list(value["importance"]) == sorted(value["importance"])


@settings(deadline=None, derandomize=True, max_examples=40)
@given(rows=st.lists(st.tuples(st.integers(-3, 3), st.integers(-3, 3), st.integers(-3, 3)), min_size=2, max_size=10),
       unit=st.sampled_from([1e-300, 1e-200, 1e-160, 1e-3, 1.0, 1e3, 1e160, 1e200, 1e300]))
def test_hstatistics_do_not_depend_on_the_predictions_unit(models, rows, unit):
    # The dependences are squared: a model predicting past about 1e154 gave NaN, below about 1e-154 an H² of 0.
    X = np.array(rows, dtype=float)
    f = lambda Z: Z[:, 0] * Z[:, 1] + Z[:, 2] * Z[:, 0] + Z[:, 1]  # noqa: E731
    value = PDP(models.Formula(lambda Z: unit * f(Z)), grid=100).fit(X).calculate_hstatistics().value
    got = dict(zip(value["feature_names"], value["importance"]))
    for j, k in [(0, 1), (0, 2), (1, 2)]:
        num, den = _brute_force_h2_parts(f, X, j, k)
        expected = num / den if den > 1e-9 else 0.0  # a flat joint dependence: its spread is rounding
        np.testing.assert_allclose(got[(f"X{j}", f"X{k}")], expected, rtol=1e-9, atol=1e-9)


@settings(deadline=None, derandomize=True, max_examples=30)
@given(rows=st.lists(st.tuples(st.floats(-5, 5), st.floats(-5, 5), st.integers(0, 3)), min_size=3, max_size=40),
       unit=st.sampled_from([1e-6, 1.0, 1e6]))
def test_an_additive_model_has_no_interaction_whatever_the_rounding(models, rows, unit):
    # The joint dependence of an additive model is the sum of its two one-feature dependences: the
    # residual H² measures is the rounding of the sums, a few units of the last place squared, which the
    # machine's numeric kernels (their thread counts) set. It was printed and drawn as bars of the pairs'
    # "strength", ranked by that noise.
    X = np.array(rows, dtype=float)
    f = lambda Z: unit * (np.sin(Z[:, 0]) * 3.3 + Z[:, 1] ** 2 / 7 + 0.1 * Z[:, 2])  # noqa: E731
    explained = PDP(models.Formula(f), grid=7).fit(X).calculate_hstatistics()
    np.testing.assert_array_equal(explained.value["importance"], 0.0)
    assert explained.value["feature_names"] == [("X0", "X1"), ("X0", "X2"), ("X1", "X2")]
    bars = PDP.plot_hstats_fi(explained).axes[0].patches
    assert [bar.get_width() for bar in bars] == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("shift", [1 / 3, 0.7])
@pytest.mark.parametrize("swapped", [False, True], ids=["copy-second", "copy-first"])
def test_hstatistics_equal_to_rounding_keep_the_feature_order(models, monkeypatch, shift, swapped):
    # X1 and X2 are one column and its shifted copy: their spreads, and the H² of
    # their pairs with X0, are equal numbers that rounding (the machine's numeric
    # kernels) sets a few units of the last place apart, either way.
    gen = np.random.default_rng(3)
    x0, z, x3 = gen.uniform(-1, 1, (3, 300))
    X = np.column_stack([x0, z + shift, z, x3] if swapped else [x0, z, z + shift, x3])
    value = PDP(models.Formula(lambda Z: Z[:, 0] * (Z[:, 1] + Z[:, 2]) + 0.2 * Z[:, 3]),
                grid=6).fit(X).calculate_hstatistics().value
    np.testing.assert_allclose(value["importance"][-2], value["importance"][-1], rtol=1e-12)
    assert value["feature_names"][-2:] == [("X0", "X1"), ("X0", "X2")]

    # At the cut of the most varying features, the first of the two equal ones is kept.
    monkeypatch.setattr(pdp_module, "HSTAT_TOP_FEATURES", 2)
    cut = PDP(models.Formula(lambda Z: 3 * Z[:, 0] + Z[:, 1] + Z[:, 2] + 0.1 * Z[:, 3]),
              grid=6).fit(X).calculate_hstatistics().value
    assert cut["feature_names"] == [("X0", "X1")]


def test_hstatistics_known_values_and_pair_selection(models, monkeypatch):
    gen = np.random.default_rng(6)
    X = gen.uniform(-1, 1, size=(400, 5))
    additive = PDP(models.Formula(lambda Z: Z[:, 0] ** 2 + 3 * Z[:, 1] + Z[:, 2]), grid=8).fit(X)
    np.testing.assert_allclose(additive.calculate_hstatistics().value["importance"], 0, atol=1e-12)
    product = PDP(models.Formula(lambda Z: Z[:, 0] * Z[:, 1]), grid=8).fit(X).calculate_hstatistics().value
    assert product["feature_names"][-1] == ("X0", "X1") and product["importance"][-1] > 0.95
    constant = PDP(models.Formula(lambda Z: np.zeros(len(Z))), grid=5).fit(X).calculate_hstatistics().value
    np.testing.assert_array_equal(constant["importance"], 0)

    # Only pairs of the most varying features: here X4, X2 and X0 by their slopes.
    monkeypatch.setattr(pdp_module, "HSTAT_TOP_FEATURES", 3)
    ranked = PDP(models.linear([2, 0.1, 3, 0.2, 5]), grid=5).fit(X).calculate_hstatistics().value
    assert sorted(ranked["feature_names"]) == [("X0", "X2"), ("X0", "X4"), ("X2", "X4")]

    one = PDP(models.linear([1]), grid=5).fit(X[:, :1]).calculate_hstatistics()
    assert one.value["feature_names"] == [] and len(one.value["importance"]) == 0
    fig = PDP.plot_hstats_fi(one, figsize=(5, 4))
    assert fig.axes[0].get_title() == "Pairwise Interaction Strength"

    # Of the 45 pairs of ten features only the strongest are labelled, the rest counted.
    many = TestDataResult(key="hstats", value={"feature_names": [(f"f{k}", "g") for k in range(45)],
                                               "importance": np.linspace(0, 1, 45)})
    ax = PDP.plot_hstats_fi(many).axes[0]
    assert [t.get_text() for t in ax.get_yticklabels()] == [f"f{k} x g" for k in range(25, 45)]
    assert ax.get_ylabel() == "strongest 20 of 45 pairs"


# ---------------------------------------------------------------- plots


def test_plots_draw_one_shown_figure_each(models, shown_figures, friedman_xy):
    X, _, names, types_ = friedman_xy
    shown = shown_figures
    model = models.Formula(lambda Z: Z[:, 0] * Z[:, 1] + Z[:, 5])
    explainer = PDP(model, grid=5, kind="both", feature_names=names, feature_types=types_).fit(X)

    line = explainer.plot_pdp(explainer.explain("X0"), figsize=(5, 4))
    assert len(line.axes[0].lines) == 1 and line.axes[0].get_xlabel() == "X0"
    assert line.axes[0].title.get_fontsize() == 15
    bars = explainer.plot_pdp(explainer.explain("code"))
    assert len(bars.axes[0].patches) == 4
    heat = explainer.plot_pdp(explainer.explain("X0", "X1"), sliced_line=False)
    assert heat.axes[0].get_title() == "Partial Dependence"
    scaled = explainer.plot_pdp(explainer.explain("X0"), scaler=lambda f, v: (np.asarray(v) * 10, "numerical"))
    labels = [t.get_text() for t in scaled.axes[0].get_xticklabels()]
    assert any(label not in ("", "0.0") for label in labels)

    ice = explainer.explain("X0")
    fig = explainer.plot_ice(ice, 7)
    # The drawn curves as one collection of seven lines, and their mean.
    (curves,) = fig.axes[0].collections
    assert len(curves.get_segments()) == 7 and len(fig.axes[0].lines) == 1
    shown_rows = np.asarray(ice.value["outputs"]["individual"])[0]
    assert any(np.allclose(curves.get_segments()[0][:, 1], row) for row in shown_rows)
    assert shown == [line, bars, heat, scaled, fig]
    with pytest.raises(KelvraError, match="sample_size should be a positive integer."):
        explainer.plot_ice(ice, 0)


def test_constant_pair_dependence_is_reported_not_drawn(models):
    X = np.random.default_rng(0).uniform(size=(20, 3))
    explainer = PDP(models.Formula(lambda Z: Z[:, 2]), grid=4).fit(X)
    with pytest.raises(KelvraInfo, match="PDP-2D heatmap is constant."):
        explainer.plot_pdp(explainer.explain("X0", "X1"))


def _encoded_pipeline(model, dropped=(), pandas=False):
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    kept = [j for j in range(5) if j not in dropped]
    encoder = ColumnTransformer([("code", OneHotEncoder(sparse_output=not pandas), [5]),
                                 ("scaled", StandardScaler(), kept[:2]), ("rest", "passthrough", kept[2:])])
    return make_pipeline(encoder.set_output(transform="pandas") if pandas else encoder, model)


@pytest.mark.parametrize("build, response_method", [
    (lambda X, y, c, m: _encoded_pipeline(RandomForestRegressor(15, max_depth=5, random_state=0)).fit(X, y),
     "auto"),
    (lambda X, y, c, m: _encoded_pipeline(RandomForestRegressor(15, max_depth=5, random_state=0), dropped=[2])
     .fit(X, y), "auto"),
    (lambda X, y, c, m: _encoded_pipeline(LogisticRegression(max_iter=500)).fit(X, c), "decision_function"),
    (lambda X, y, c, m: _encoded_pipeline(RandomForestRegressor(15, max_depth=5, random_state=0), pandas=True)
     .fit(X, y), "auto"),
    (lambda X, y, c, m: m.FlippedClasses(_encoded_pipeline(RandomForestClassifier(15, max_depth=5, random_state=0))
                                         .fit(X * 10.0, c)), "auto"),
], ids=["forest", "a feature dropped", "decision function", "named columns", "outside model, reversed classes"])
def test_wrapped_models_are_scored_on_their_own_inputs_with_the_same_results(friedman_xy, models, monkeypatch,
                                                                             build, response_method):
    from kelvra.explainer import _grid_scores

    X, y, names, types_ = friedman_xy
    model = build(X, y, (y > np.median(y)).astype(int), models)
    pipeline = getattr(model, "estimator", model)
    transformer = pipeline.steps[0][1]
    transformed, scored = [], []
    real_transform = transformer.transform
    monkeypatch.setattr(transformer, "transform", lambda Z: transformed.append(len(Z)) or real_transform(Z))
    final = pipeline.steps[-1][1]
    for method in ("predict", "predict_proba", "decision_function"):
        if hasattr(final, method):
            monkeypatch.setattr(final, method, lambda Z, real=getattr(final, method): scored.append(Z.shape) or real(Z))
    monkeypatch.setattr(config, "EXPLAIN_MAX_BATCH_ROWS", 1200)

    def results(explainer):
        return (explainer.explain("X0", "code").value["outputs"]["individual"],
                explainer.calculate_hstatistics().value["importance"])

    options = dict(grid=6, sample_size=200, kind="individual", response_method=response_method,
                   feature_names=names, feature_types=types_)
    traced = PDP(model, **options).fit(X)
    with warnings.catch_warnings():
        # A model fitted on named columns is given its names.
        warnings.simplefilter("error", UserWarning)
        traced_results = results(traced)
    assert traced._grid_scores._inputs is not None
    # The transformers see the sample and each grid point, never the stacked copies of the sample; the
    # wider encoded copies come in batches no larger in memory than copies of the rows would be.
    assert sum(transformed) < 200 * 40
    assert max(rows * width for rows, width in scored) <= 1200 * X.shape[1]
    monkeypatch.setattr(_grid_scores.GridScores, "_traced_inputs", lambda *args: None)
    plain_results = results(PDP(model, **options).fit(X))
    for traced_value, plain_value in zip(traced_results, plain_results):
        np.testing.assert_allclose(traced_value, plain_value, rtol=0, atol=1e-12)


def test_a_read_only_sample_is_traced_once_per_model_and_scored_as_when_traced_anew(friedman_xy, monkeypatch):
    # The views of a side share one sample that no one can write: its trace, kept by the caller, is found again
    # for the same model (and only for it); a writable sample is traced each time.
    from sklearn.preprocessing import StandardScaler

    from kelvra.explainer import _grid_scores

    X, y, names, types_ = friedman_xy
    traced = []
    real = _grid_scores.model_inputs
    monkeypatch.setattr(_grid_scores, "model_inputs", lambda *args: traced.append(1) or real(*args))
    frozen = np.array(X[:150])
    frozen.flags.writeable = False

    traces = {}

    def pdp(model, sample, feature):
        explainer = PDP(model, grid=5, sample_size=150, feature_names=names, feature_types=types_).fit(sample)
        explainer._held_traces = traces
        return explainer.explain(feature).value

    model, other = (make_pipeline(StandardScaler(), GradientBoostingRegressor(n_estimators=n, random_state=0))
                    .fit(X, y) for n in (20, 5))
    pdp(model, frozen, "X0")
    again = pdp(model, frozen, "code")
    assert len(traced) == 1
    pdp(other, frozen, "code")
    fresh = pdp(model, np.array(frozen), "code")
    assert len(traced) == 3
    np.testing.assert_array_equal(again["outputs"]["average"], fresh["outputs"]["average"])
    reference = partial_dependence(model, X[:150], [5], custom_values={5: again["grid_values"][0]},
                                   method="brute", kind="average")
    np.testing.assert_allclose(again["outputs"]["average"], reference["average"], rtol=0, atol=1e-10)


@pytest.mark.parametrize("features, probed", [(["a"], False), (["a", "b"], False), (["a", "c"], True)],
                         ids=["a category", "a pair of categories", "a pair no row holds every combination of"])
def test_category_grids_read_the_samples_own_inputs_and_score_as_the_model_does(monkeypatch, features, probed):
    # A grid of category codes takes its model inputs from sample rows holding each code (or combination of
    # codes); a combination no sample row holds goes through the pipeline as a probe. Either way, each grid
    # copy scores as the pipeline's own predict on the sample with the codes set.
    import itertools

    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    gen = np.random.default_rng(3)
    n = 300
    x, a, b, c = gen.uniform(size=n), gen.integers(0, 4, n), gen.integers(0, 3, n), gen.integers(0, 3, n)
    c[(a == 3) & (c == 2)] = 1  # no row holds the codes (3, 2) of a and c
    X = np.column_stack([x, a, b, c]).astype(float)
    y = x + np.sin(a) * b + c ** 2 + gen.normal(scale=0.1, size=n)
    encoder = ColumnTransformer([("codes", OneHotEncoder(sparse_output=False), [1, 2, 3]),
                                 ("rest", StandardScaler(), [0])])
    model = make_pipeline(encoder, RandomForestRegressor(10, max_depth=5, random_state=0)).fit(X, y)
    names = ["x", "a", "b", "c"]
    explainer = PDP(model, sample_size=n, kind="individual", feature_names=names,
                    feature_types=["numerical"] + ["categorical"] * 3).fit(X)
    explainer._on_grid([0], np.array([[0.5]]))  # traced here, so that only the grid's own transforms are seen
    assert explainer._grid_scores._inputs is not None
    transformed = []
    real = explainer._grid_scores._inputs.transform
    monkeypatch.setattr(explainer._grid_scores._inputs, "transform",
                        lambda rows, *args: transformed.append(len(rows)) or real(rows, *args))
    value = explainer.explain(*features).value
    assert bool(transformed) == probed
    cols = [names.index(name) for name in features]
    expected = []
    for point in itertools.product(*value["grid_values"]):
        filled = X.copy()
        filled[:, cols] = point
        expected.append(model.predict(filled))
    np.testing.assert_allclose(value["outputs"]["individual"][0].reshape(n, -1).T, np.array(expected),
                               rtol=0, atol=1e-12)


@pytest.mark.parametrize("features", [["X0", "X3"], ["code", "X1"]], ids=["numbers", "a category and a number"])
def test_a_pair_after_its_features_alone_reads_their_probes_and_scores_as_probed_anew(friedman_xy, monkeypatch,
                                                                                      features):
    # The H-statistic asks every feature alone, then pairs of them: a pair's grid goes through no transform,
    # its model inputs (a one-hot block, a scaled column, a passed-through one) read from each feature's probe.
    X, y, names, types_ = friedman_xy
    model = _encoded_pipeline(RandomForestRegressor(10, max_depth=4, random_state=0)).fit(X, y)
    options = dict(grid=4, sample_size=100, kind="individual", feature_names=names, feature_types=types_)
    explainer = PDP(model, **options).fit(X)
    for name in features:
        explainer.explain(name)
    transformed = []
    real = explainer._grid_scores._inputs.transform
    monkeypatch.setattr(explainer._grid_scores._inputs, "transform",
                        lambda rows, *args: transformed.append(len(rows)) or real(rows, *args))
    paired = explainer.explain(*features).value["outputs"]["individual"]
    assert not transformed
    probed = PDP(model, **options).fit(X).explain(*features).value["outputs"]["individual"]
    np.testing.assert_array_equal(paired, probed)


def test_models_whose_inputs_mix_the_features_are_scored_as_they_stand(friedman_xy):
    from sklearn.linear_model import LinearRegression
    from sklearn.preprocessing import PolynomialFeatures

    X, y, names, types_ = friedman_xy
    model = make_pipeline(PolynomialFeatures(2), LinearRegression()).fit(X, y)
    explainer = PDP(model, grid=5, sample_size=100, feature_names=names, feature_types=types_).fit(X)
    value = explainer.explain("X0").value
    assert explainer._grid_scores._inputs is None
    reference = partial_dependence(model, explainer.x, [0], custom_values={0: value["grid_values"][0]},
                                   method="brute", kind="average")
    np.testing.assert_allclose(value["outputs"]["average"], reference["average"], atol=1e-10)


def _traced_peak(work):
    import tracemalloc

    tracemalloc.start()
    try:
        work()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_grid_batches_are_held_one_at_a_time(models, monkeypatch):
    # Wide rows, so that a batch of filled copies outweighs everything else the scores allocate.
    x = np.random.default_rng(3).normal(size=(1_000, 200))
    model = models.Formula(lambda Z: Z[:, 0] * Z[:, 1])
    grid_rows = np.linspace(-1, 1, 6).reshape(6, 1)
    reference = pdp_module.predict_on_grid(model.predict, x, [0], grid_rows)
    monkeypatch.setattr(config, "EXPLAIN_MAX_BATCH_ROWS", 1_000)  # one grid row a batch
    scores = []
    peak = _traced_peak(lambda: scores.append(pdp_module.predict_on_grid(model.predict, x, [0], grid_rows)))
    assert peak < 1.5 * x.nbytes, peak / x.nbytes
    np.testing.assert_array_equal(scores[0], reference)
    np.testing.assert_array_equal(reference, np.outer(grid_rows[:, 0], x[:, 1]))


@pytest.mark.parametrize("kind, features", [("average", ["X0", "X2"]), ("both", ["X0", "X2"]), ("both", ["X1"])])
def test_grid_scores_are_estimated_and_refused_in_words_before_they_are_built(friedman_xy, boosted, kind, features,
                                                                              monkeypatch):
    from kelvra.utils import memory

    X, _, names, types_ = friedman_xy
    explainer = PDP(boosted[0], grid=30, kind=kind, feature_names=names, feature_types=types_).fit(X)
    n_points = int(np.prod([len(explainer._grid_of(names.index(f))) for f in features]))
    needed = explainer._grid_bytes(n_points, kind == "both")
    # The estimate holds what the explanation allocates, and not far more.
    peak = _traced_peak(lambda: explainer.explain(*features))
    assert peak <= needed <= 4 * peak, (peak, needed)
    monkeypatch.setattr(memory, "available_memory", lambda: needed - 1)
    with pytest.raises(KelvraError, match=r"^The partial dependence of \d features? on [\d,]+( × [\d,]+)? grid points "
                                          rf"of {len(explainer.x):,} sample rows needs about .* more memory; .* is "
                                          r"free: lower grid_size or sample_size\.$"):
        explainer.explain(*features)
    monkeypatch.setattr(memory, "available_memory", lambda: needed)
    explainer.explain(*features)


def test_the_h_statistic_is_refused_in_words_before_its_pairs_are_built(friedman_xy, boosted, monkeypatch):
    from kelvra.utils import memory

    X, _, names, types_ = friedman_xy
    explainer = PDP(boosted[0], grid=30, feature_names=names, feature_types=types_).fit(X)
    widest = max(len(explainer._grid_of(j)) for j in range(len(names)))
    pairs = explainer._grid_bytes(widest * widest)
    monkeypatch.setattr(memory, "available_memory", lambda: pairs - 1)
    with pytest.raises(KelvraError, match=r"^The H-statistic's joint partial dependence on [\d,]+ × [\d,]+ grid points "
                                          r"of [\d,]+ sample rows needs about .* lower grid_size or sample_size\.$"):
        explainer.calculate_hstatistics()
    monkeypatch.setattr(memory, "available_memory", lambda: explainer._grid_bytes(widest) - 1)
    with pytest.raises(KelvraError, match=r"^The H-statistic's partial dependence on [\d,]+ grid points"):
        explainer.calculate_hstatistics()
    monkeypatch.setattr(memory, "available_memory", lambda: pairs)
    assert explainer.calculate_hstatistics().key == "hstats"
