"""Interpreter objects: global interpretation of GLM, GAM and tree-effect models."""

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from kelvra.models import XGB1Regressor
from kelvra.models.figs import FIGSRegressor
from kelvra.models.gam import GAMClassifier, GAMRegressor
from kelvra.models.glm import GLMClassifier, GLMRegressor
from kelvra.models.interpreter import FANOVAInterpreter, GLMInterpreter
from kelvra.utils.weight_units import unit_free_weights

FAST = dict(n_splines=6)


def raw_output(model, X):
    if hasattr(model, "__model__") and hasattr(model.__model__, "_linear_predictor"):
        # GAM: the engine's linear predictor, on the engine's category codes.
        return model.__model__._linear_predictor(model._model_input(X))
    return model.decision_function(X) if hasattr(model, "decision_function") else model.predict(X)


@pytest.mark.parametrize("make, task, interpreter_class", [
    (lambda d: GLMRegressor(feature_names=d.names, feature_types=d.types, l2_regularization=0.1), "reg",
     GLMInterpreter),
    (lambda d: GAMRegressor(feature_names=d.names, feature_types=d.types, **FAST), "reg", FANOVAInterpreter),
    (lambda d: GLMClassifier(feature_names=d.names, feature_types=d.types), "cls", GLMInterpreter),
    (lambda d: GAMClassifier(feature_names=d.names, feature_types=d.types, **FAST), "cls", FANOVAInterpreter),
], ids=["glm-reg", "gam-reg", "glm-cls", "gam-cls"])
def test_contributions_and_intercept_give_the_raw_output(make, task, interpreter_class, reg_data, cls_data):
    data = reg_data if task == "reg" else cls_data
    model = make(data)
    fitted = model.fit(data.X, data.y)
    interpreter = model.parse_model()
    assert type(interpreter) is interpreter_class
    train, test = slice(0, 150), slice(150, None)
    weights = np.linspace(0.5, 2.0, 150)
    assert interpreter.global_interpret(X=data.X[train], y=data.y[train], sample_weight=weights) is interpreter
    np.testing.assert_allclose(interpreter.intercept_ + interpreter.effect_contributions_.sum(axis=1),
                               raw_output(fitted, data.X[train]), rtol=0, atol=1e-8)
    np.testing.assert_allclose(interpreter.feature_contributions_, interpreter.effect_contributions_)
    assert interpreter.feature_importance_.sum() == pytest.approx(1.0)
    assert interpreter.active_feature_names_ and set(interpreter.active_feature_names_) <= set(data.names)
    assert set(interpreter.active_main_effect_names_) <= set(data.names)
    assert interpreter.active_interaction_names_ == [] and interpreter.effects_vis_ == {}

    # The other side's interpreter keeps its own results; the estimator carries none of them.
    other = model.parse_model().global_interpret(X=data.X[test], y=data.y[test])
    assert other.effect_contributions_.shape[0] == len(data.y) - 150
    assert interpreter.effect_contributions_.shape[0] == 150
    assert not hasattr(fitted, "effect_contributions_")


def test_importance_is_the_weighted_variance_share(reg_data):
    model = GLMRegressor(feature_names=reg_data.names, feature_types=reg_data.types)
    engine = model.fit(reg_data.X, reg_data.y)
    weights = np.where(np.arange(len(reg_data.y)) < 100, 3.0, 1.0)
    unp = engine.parse_model().global_interpret(X=reg_data.X, y=reg_data.y, sample_weight=weights)
    C = unp.effect_contributions_
    mean = (C * weights[:, None]).sum(0) / weights.sum()
    variance = ((C - mean) ** 2 * weights[:, None]).sum(0) / weights.sum()
    np.testing.assert_allclose(unp.effect_importance_, variance / variance.sum())
    order = np.argsort(-variance)
    assert unp.active_feature_names_ == [reg_data.names[i] for i in order]
    with pytest.raises(ValueError):
        engine.parse_model().global_interpret(X=reg_data.X, y=reg_data.y, sample_weight=np.zeros(len(weights)))


def test_gam_effect_grids_come_from_the_data(reg_data):
    model = GAMRegressor(feature_names=reg_data.names, feature_types=reg_data.types, **FAST)
    model.fit(reg_data.X, reg_data.y)
    unp = model.parse_model().global_interpret(X=reg_data.X, y=reg_data.y)
    code = unp.effect_grids_["code"]
    np.testing.assert_array_equal(code["grid_values"][0], [1.0, 2.0, 5.0])
    grid = unp.effect_grids_["x0"]["grid_values"][0]
    assert grid.shape == (100,) and grid[0] == reg_data.X[:, 0].min() and grid[-1] == reg_data.X[:, 0].max()
    points = np.repeat(reg_data.X[:1], 100, axis=0)
    points[:, 0] = grid
    np.testing.assert_allclose(unp.effect_grids_["x0"]["outputs"], model.partial_dependence((0,), points))


class TreeEffects:
    """A fitted model with tree-style main and pairwise effects, as an XGB2 estimator offers them."""

    feature_names_ = ["a", "b", "c"]
    intercept_ = 0.5

    def __init__(self):
        inf = np.inf
        self.effects_ = {
            "1D": {
                "a": {"fidx": (0,), "type": "numerical", "density": None, "values": np.array([-1.0, 1.0]),
                      "split_unique_list": [np.array([-inf, 0.5, inf])]},
                "c": {"fidx": (2,), "type": "numerical", "density": None, "values": np.array([0.0, 0.0]),
                      "split_unique_list": [np.array([-inf, 0.2, inf])]},
            },
            "2D": {
                "c x b": {"fidx": (2, 1), "type": "pairwise", "density": None,
                          "values": np.array([[0.0, 2.0], [0.0, -2.0]]),
                          "split_unique_list": [np.array([-inf, 0.5, inf]), np.array([-inf, 0.3, inf])]},
            },
        }

    def partial_dependence(self, fidx, X):
        if tuple(fidx) == (0,):
            return np.where(X[:, 0] < 0.5, -1.0, 1.0)
        if tuple(fidx) == (2,):
            return np.zeros(len(X))
        high_b = X[:, 1] >= 0.3
        return np.where(high_b, np.where(X[:, 2] < 0.5, 2.0, -2.0), 0.0)

    def decision_function(self, X):
        return self.intercept_ + sum(self.partial_dependence(item["fidx"], X)
                                     for order in self.effects_.values() for item in order.values())


def test_tree_effects_with_pairs():
    gen = np.random.default_rng(5)
    X = gen.uniform(size=(120, 3))
    model = TreeEffects()
    unp = FANOVAInterpreter(model).global_interpret(X=X, y=None)
    assert unp.effect_names_ == ["a", "c", "c x b"] and unp.effect_fidx_ == [(0,), (2,), (2, 1)]
    np.testing.assert_allclose(unp.intercept_ + unp.effect_contributions_.sum(axis=1), model.decision_function(X))
    # A pairwise effect is shared equally by its two features.
    pair = unp.effect_contributions_[:, 2]
    np.testing.assert_allclose(unp.feature_contributions_[:, 1], pair / 2)
    np.testing.assert_allclose(unp.feature_contributions_[:, 2], pair / 2)
    assert unp.active_main_effect_names_ == ["a"]  # c is constant
    assert unp.active_interaction_names_ == ["c x b"]
    assert unp.effects_vis_ == {"c x b": {"type": "pairwise", "feature_name1": "c", "feature_name2": "b"}}
    assert unp.active_feature_names_[0] in ("a", "b", "c")
    # Grids follow the split points inside the data's range; outputs[j, i] sits at (grid0[j], grid1[i]).
    grid_c, grid_b = unp.effect_grids_["c x b"]["grid_values"]
    np.testing.assert_allclose(grid_c, [X[:, 2].min(), 0.5, X[:, 2].max()])
    np.testing.assert_allclose(grid_b, [X[:, 1].min(), 0.3, X[:, 1].max()])
    outputs = unp.effect_grids_["c x b"]["outputs"]
    assert outputs.shape == (3, 3)
    assert outputs[0, 2] == 2.0 and outputs[2, 2] == -2.0 and outputs[0, 0] == 0.0


def test_a_feature_named_like_a_pair_shows_its_own_main_effect():
    # "a x b" is a feature beside "a" and "b", and also the name of their pair.
    from kelvra.models import XGB2Regressor

    gen = np.random.default_rng(0)
    X = gen.normal(size=(300, 3))
    y = X[:, 0] * X[:, 1] + 0.5 * X[:, 2] + X[:, 0]
    model = XGB2Regressor(n_estimators=50, feature_names=["a", "b", "a x b"]).fit(X, y)
    unp = model.parse_model().global_interpret(X)
    assert unp.effect_fidx_[:4] == [(0,), (1,), (2,), (0, 1)] and unp.effect_names_[2:4] == ["a x b", "a x b"]
    main = unp.get_effect("a x b").value
    grid = main["grid_values"][0]
    points = np.zeros((len(grid), 3))
    points[:, 2] = grid
    np.testing.assert_array_equal(main["outputs"], model.partial_dependence((2,), points))
    pair = unp.get_effect("a", "b").value
    mesh = np.zeros((pair["outputs"].size, 3))
    mesh[:, :2] = np.stack(np.meshgrid(*pair["grid_values"], indexing="ij"), axis=-1).reshape(-1, 2)
    np.testing.assert_array_equal(pair["outputs"].ravel(), model.partial_dependence((0, 1), mesh))


class ScaledTreeEffects(TreeEffects):
    """TreeEffects with effect values that are not exact binary fractions (0.1 steps)."""

    def partial_dependence(self, fidx, X):
        return 0.1 * super().partial_dependence(fidx, X)


def test_effects_constant_on_the_side_have_no_importance():
    # Identical rows (and one row of zero weight that differs): every effect is
    # constant on the weighted rows, so nothing is important, although the weighted
    # mean of 0.1s and the matrix product of the feature split differ in the last bit.
    X = np.repeat([[0.7, 0.9, 0.1]], 7, axis=0)
    X[0] = [0.1, 0.1, 0.9]
    weights = np.r_[0.0, np.full(6, 0.3)]
    model = ScaledTreeEffects()
    unp = FANOVAInterpreter(model).global_interpret(X=X, y=None, sample_weight=weights)
    np.testing.assert_array_equal(unp.effect_importance_, np.zeros(3))
    np.testing.assert_array_equal(unp.feature_importance_, np.zeros(3))
    assert unp.active_main_effect_names_ == ["a", "c"] and unp.active_interaction_names_ == []
    # A feature is still important when one of its effects varies.
    X[1, 0] = 0.2
    unp = FANOVAInterpreter(model).global_interpret(X=X, y=None, sample_weight=weights)
    np.testing.assert_array_equal(unp.feature_importance_, [1.0, 0.0, 0.0])


def _drawn_effect(figure):
    """The main effect's line as drawn: its points and how they are joined."""
    line = figure.axes[0].lines[0]
    return line.get_xdata(), line.get_ydata(), line.get_drawstyle()


@pytest.mark.parametrize("kind", ["xgb1", "xgb2", "gam"])
def test_main_effects_are_drawn_as_the_model_answers_between_grid_points(kind, reg_data, shown_figures):
    """Tree effects are step functions: each value holds from its split point (where xgboost sends a row
    right) to the next; a spline effect is a curve. Recounted with the model's own partial dependence."""
    from kelvra.models.xgb2.xgb1 import XGB1Regressor
    from kelvra.models.xgb2.xgboost import XGB2Regressor
    X = reg_data.X[:, :5]
    model = {"xgb1": lambda: XGB1Regressor(), "xgb2": lambda: XGB2Regressor(n_estimators=40),
             "gam": lambda: GAMRegressor(**FAST)}[kind]().fit(X, reg_data.y)
    interpreter = model.parse_model().global_interpret(X=X, y=reg_data.y)
    figure = interpreter.plot_main_effect(interpreter.get_effect("X3" if kind != "gam" else "X0"))
    x, y, style = _drawn_effect(figure)
    if kind == "gam":
        assert style == "default"
        return
    assert style == "steps-post" and len(x) > 3
    j = 3
    # Between two grid points, and just below each one, the drawn value is the model's effect there.
    probes = np.concatenate([(x[:-1] + x[1:]) / 2, x[1:] - 1e-4 * np.diff(x), x])
    drawn = y[np.searchsorted(x, probes, side="right") - 1]
    rows = np.repeat(X[:1], len(probes), axis=0)
    rows[:, j] = probes
    answered = np.ravel(model.partial_dependence((j,), rows))
    np.testing.assert_allclose(drawn - drawn[0], answered - answered[0], rtol=0, atol=1e-5)
    if kind == "xgb1":  # main effects only: the effect is the data's partial dependence up to a constant
        pdp = np.array([model.predict(np.column_stack([X[:, :j], np.full(len(X), v), X[:, j + 1:]])).mean()
                        for v in probes])
        np.testing.assert_allclose(drawn - drawn[0], pdp - pdp[0], rtol=0, atol=1e-4)


@pytest.mark.parametrize("rows", [slice(None), slice(0, 60)], ids=["all-rows", "one-code-left-out"])
def test_category_bars_stand_over_their_codes_in_the_strip(reg_data, rows, shown_figures):
    """Codes 1, 2 and 5 (none between): each effect bar is drawn at its code, over that code's share of the
    rows and its label, whatever codes a side lacks. Recounted with the model's own partial dependence."""
    model = GAMRegressor(feature_names=reg_data.names, feature_types=reg_data.types, **FAST)
    model.fit(reg_data.X, reg_data.y)
    X = reg_data.X[rows]
    if rows.stop is not None:
        X = X[X[:, 5] != 2.0]  # a side without code 2: its codes 1 and 5
    interpreter = model.parse_model().global_interpret(X=X, y=None)
    figure = interpreter.plot_main_effect(interpreter.get_effect("code"))
    effect, strip = figure.axes
    codes = np.unique(X[:, 5])
    centre = [p.get_x() + p.get_width() / 2 for p in effect.patches]
    np.testing.assert_allclose(centre, codes)
    np.testing.assert_allclose([p.get_x() + p.get_width() / 2 for p in strip.patches], codes)
    rows_at = np.repeat(X[:1], len(codes), axis=0)
    rows_at[:, 5] = codes
    np.testing.assert_allclose([p.get_height() for p in effect.patches],
                               model.partial_dependence((5,), rows_at))
    # Both panels show the same stretch of the axis: a code's bar sits over its strip bar.
    np.testing.assert_allclose(effect.get_xlim(), strip.get_xlim())


def _weighted_answers(interpreter, X):
    """Every weighted number an interpreter gives: importances, a row's centred scores, information values."""
    answers = [np.atleast_1d(getattr(interpreter, name)) for name in ("feature_importance_", "effect_importance_",
                                                                      "tree_importance_") if hasattr(interpreter, name)]
    if hasattr(interpreter, "get_local_fi"):
        answers.append(interpreter.get_local_fi(X[:1], centered=True).value["feature_scores"])
    if hasattr(interpreter, "get_iv"):
        answers.append(interpreter.get_iv().value["information_value"])
    return answers


@pytest.mark.parametrize("make", [
    lambda d: GLMRegressor(feature_names=d.names, feature_types=d.types),
    lambda d: GAMRegressor(feature_names=d.names, feature_types=d.types, **FAST),
    lambda d: FIGSRegressor(max_depth=3, max_iter=8),
    lambda d: XGB1Regressor(n_estimators=20),
], ids=["glm", "gam", "figs", "xgb1"])
@pytest.mark.parametrize("unit", [2.0 ** -40, 1e-300, 1e306])
def test_weighted_answers_do_not_depend_on_the_weights_units(make, unit, reg_data):
    # Weights near the largest float overflow the weighted sums of contributions unless read without their unit.
    engine = make(reg_data).fit(reg_data.X, reg_data.y)
    weights = np.where(np.arange(len(reg_data.y)) % 7 == 0, 0.0, np.linspace(0.5, 2.0, len(reg_data.y)))
    plain = _weighted_answers(engine.parse_model().global_interpret(reg_data.X, reg_data.y, weights), reg_data.X)
    scaled = _weighted_answers(engine.parse_model().global_interpret(reg_data.X, reg_data.y, weights * unit),
                               reg_data.X)
    for ours, theirs in zip(scaled, plain):
        np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=1e-12)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.floats(min_value=0.0, max_value=1e300, allow_subnormal=False), min_size=1, max_size=30)
       .filter(lambda w: max(w) > 0), st.integers(-900, 900))
def test_weights_lose_their_unit_exactly(weights, shift):
    # Scaled by a power of two: any weighted mean of them is the one of the weights as given, to the bit (but for
    # weights so far below the largest that they fall under the smallest normal float).
    low, high = min(w for w in weights if w > 0) * 2.0 ** shift, max(weights) * 2.0 ** shift
    weights = np.ldexp(np.array(weights), shift) if 1e-300 < low and high < 1e300 else np.array(weights)
    free = unit_free_weights(weights)
    assert 0.5 <= free.max() < 1.0
    normal = free >= np.finfo(float).tiny
    ratio = weights[normal] / free[normal]
    assert (ratio == ratio[0]).all() and np.log2(ratio[0]) == round(np.log2(ratio[0]))
    values = np.linspace(-3.0, 7.0, len(weights))
    if (free[weights > 0] >= np.finfo(float).tiny * 2.0 ** 60).all():  # products of them stay normal too
        assert np.average(values, weights=free) == np.average(values, weights=weights)


@pytest.fixture(scope="module")
def centring_models(reg_data):
    from kelvra.models.reludnn import ReluDNNRegressor
    gam = GAMRegressor(feature_names=reg_data.names, feature_types=reg_data.types, **FAST).fit(reg_data.X, reg_data.y)
    from kelvra.models.xgb2.xgboost import XGB2Regressor
    relu = ReluDNNRegressor(hidden_layer_sizes=(8,), max_epochs=30, feature_names=reg_data.names,
                            feature_types=reg_data.types).fit(reg_data.X, reg_data.y)
    xgb2 = XGB2Regressor(n_estimators=30, feature_names=reg_data.names,
                         feature_types=reg_data.types).fit(reg_data.X, reg_data.y)
    return gam, relu, xgb2


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")  # a short training does for this
@settings(max_examples=40, deadline=None)
@given(value=st.floats(0.05, 0.95), row=st.integers(0, 199),
       weights=st.lists(st.floats(0.0, 1e6), min_size=6, max_size=6).filter(lambda w: sum(w) > 0))
def test_a_score_centred_on_a_feature_of_one_value_is_zero(centring_models, reg_data, value, row, weights):
    # Centred on the side's weighted mean, the score of a feature held at one value on the weighted rows is 0 on
    # each of them (and the scores still add up to the uncentred output): the weighted mean of equal contributions can
    # differ from them in the last bit, and so can the rows of the product that shares a pair out between its
    # features. A GAM on rows of one x2; a ReLU network and an XGB2 with pairs on one row repeated.
    gam, relu, xgb2 = centring_models
    weights = np.asarray(weights)
    held = reg_data.X[row:row + 6].copy() if row < 194 else reg_data.X[:6].copy()
    held[:, 2] = value
    repeated = np.repeat(reg_data.X[[row]], 6, axis=0)
    for model, X, columns in ((gam, held, [2]), (relu, repeated, slice(None)), (xgb2, repeated, slice(None))):
        unp = model.parse_model().global_interpret(X, reg_data.y[:6], sample_weight=weights)
        for k in np.flatnonzero(weights > 0):
            local = unp.get_local_fi(X[[k]], centered=True).value
            np.testing.assert_array_equal(local["feature_scores"][columns], 0.0)
            uncentred = unp.get_local_fi(X[[k]], centered=False).value
            assert local["predicted"] == pytest.approx(uncentred["predicted"], abs=1e-9)
