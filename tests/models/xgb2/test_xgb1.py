"""XGB1Regressor: step functions of depth-1 boosted trees, as the segmented diagnostics use them."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.base import clone
from sklearn.datasets import load_diabetes
from sklearn.metrics import r2_score, roc_auc_score
from sklearn.model_selection import train_test_split

from kelvra.models import KVREGRESSOR, XGB1Classifier, XGB1Regressor, get_model_name

KEYWORDS = dict(n_estimators=20, eta=0.3, gamma=0, reg_alpha=0, reg_lambda=1, refit_method="glm",
                min_bin_size=0.05, max_bin=256, mono_increasing_list=[], mono_decreasing_list=[],
                feature_names=["a", "b", "c", "d", "flat"], feature_types=["numerical"] * 5, random_state=0)


@pytest.fixture(scope="module")
def residual_data(reg_data):
    X, y = reg_data
    X = np.column_stack([X, np.full(len(X), 3.0)])  # a constant column is never split
    residual = np.abs(y - y.mean())
    return X, residual


def segments(effect, column):
    """Rows per interval as the segmented service forms them (the last interval closed)."""
    splits, out = effect["splits"], []
    for i in range(len(effect["values"])):
        lower, upper = splits[i], splits[i + 1]
        last = i + 1 == len(splits) - 1
        out.append(np.flatnonzero((lower <= column) & ((column <= upper) if last else (column < upper))))
    return out


def test_keywords_are_kept():
    model = XGB1Regressor(**KEYWORDS)
    assert model.get_params() == KEYWORDS
    assert clone(model).get_params() == KEYWORDS
    assert XGB1Regressor().get_params()["refit_method"] == "glm"
    assert KVREGRESSOR["xgb1"] is XGB1Regressor and get_model_name(model) == "xgb1"


@pytest.mark.parametrize("refit_method", ["glm", "xgb"])
def test_step_functions_as_the_segmented_service_reads_them(residual_data, refit_method):
    X, residual = residual_data
    model = XGB1Regressor(**{**KEYWORDS, "refit_method": refit_method})
    assert model.fit(X, residual) is model
    interp = model.parse_model()
    interp.global_interpret(X=X, y=residual.reshape(-1, 1))
    effects = interp.effects_["1D"]
    assert "flat" not in effects and set(effects) <= set(KEYWORDS["feature_names"])
    assert effects
    total = np.full(len(X), interp.intercept_)
    for name, effect in effects.items():
        splits, values = effect["splits"], effect["values"]
        assert len(values) >= 2 and len(splits) == len(values) + 1
        assert splits[0] == -np.inf and splits[-1] == np.inf and np.all(np.diff(splits) > 0)
        rows = segments(effect, X[:, KEYWORDS["feature_names"].index(name)])
        assert sum(len(r) for r in rows) == len(X)  # the intervals cover every row
        assert min(len(r) for r in rows) >= KEYWORDS["min_bin_size"] * len(X)
        for r, value in zip(rows, values):
            total[r] += value
    np.testing.assert_allclose(model.predict(X), total, atol=1e-12)


def test_xgb_refit_without_merging_reproduces_xgboost(residual_data):
    X, residual = residual_data
    model = XGB1Regressor(n_estimators=20, refit_method="xgb", min_bin_size=0).fit(X, residual)
    np.testing.assert_allclose(model.predict(X), model.estimator_.predict(X), atol=1e-5)


def test_glm_refit_fits_the_steps_by_least_squares(residual_data):
    X, residual = residual_data
    glm = XGB1Regressor(n_estimators=20, min_bin_size=0).fit(X, residual)
    xgbfit = XGB1Regressor(n_estimators=20, refit_method="xgb", min_bin_size=0).fit(X, residual)
    assert np.mean((glm.predict(X) - residual) ** 2) <= np.mean((xgbfit.predict(X) - residual) ** 2)


def rare_positives(seed, n):
    """About 6 % positives on four columns, one of them without effect."""
    gen = np.random.default_rng(seed)
    X = gen.uniform(size=(n, 4))
    logit = -4.5 + 3 * X[:, 0] - 2 * X[:, 1] + 2 * X[:, 2] ** 2
    return X, (gen.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)


def tangled(seed, n):
    """Two correlated columns and a wavy one: the cells of one feature take up effects of another."""
    gen = np.random.default_rng(seed)
    X = gen.uniform(size=(n, 4))
    X[:, 1] = 0.7 * X[:, 0] + 0.3 * X[:, 1]
    signal = X[:, 0] - 2 * (X[:, 1] - 0.5) ** 2 + np.sin(8 * X[:, 2])
    positive = (gen.uniform(size=n) < 1 / (1 + np.exp(-3 * signal))).astype(int)
    return X, signal + 0.5 * gen.normal(size=n), positive


@pytest.mark.parametrize("seed", range(4))
def test_glm_refit_holds_up_against_the_stumps_on_small_noisy_tables(seed):
    # Hundreds of cell indicators on a few hundred noisy rows (or a few dozen
    # positives): a refit that chases the noise scores far below the stumps.
    X, y = load_diabetes(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.2, random_state=seed)
    glm, stumps = (r2_score(y_test, XGB1Regressor(refit_method=refit).fit(X_train, y_train).predict(X_test))
                   for refit in ("glm", "xgb"))
    assert glm >= stumps - 0.01
    (X_train, y_train), (X_new, y_new) = rare_positives(seed, 2000), rare_positives(99, 20000)
    glm, stumps = (roc_auc_score(y_new, XGB1Classifier(refit_method=refit).fit(X_train, y_train)
                                 .decision_function(X_new)) for refit in ("glm", "xgb"))
    assert glm >= stumps - 0.02


def test_glm_refit_follows_the_data_where_they_are_plenty():
    gen = np.random.default_rng(0)
    X = gen.uniform(size=(4000, 3))
    y = 2.0 * (X[:, 0] > 0.3) + 1.5 * (X[:, 1] > 0.6) - (X[:, 2] > 0.5) + 0.3 * gen.normal(size=4000)
    # Five stumps stop short of the steps; the refit of their cells reaches them.
    fits = {refit: XGB1Regressor(n_estimators=5, refit_method=refit).fit(X[:2000], y[:2000])
            for refit in ("glm", "xgb")}
    scores = {refit: r2_score(y[2000:], model.predict(X[2000:])) for refit, model in fits.items()}
    assert scores["glm"] > scores["xgb"] + 0.1
    again = XGB1Regressor(n_estimators=5).fit(X[:2000], y[:2000])
    assert again.intercept_ == fits["glm"].intercept_
    np.testing.assert_array_equal(again.predict(X), fits["glm"].predict(X))


@pytest.mark.parametrize("model, seed, n", [(XGB1Regressor, 9, 300), (XGB1Classifier, 0, 300)])
def test_glm_refit_keeps_the_monotone_constraints(model, seed, n):
    X, y, positive = tangled(seed, n)
    fitted = model(feature_names=list("abcd"), mono_increasing_list=["a", "b"],
                   mono_decreasing_list=["c"]).fit(X, positive if model is XGB1Classifier else y)
    effects = fitted.effects_["1D"]
    assert {"a", "b", "c"} <= set(effects)
    for name, sign in (("a", 1), ("b", 1), ("c", -1)):
        assert np.all(sign * np.diff(effects[name]["values"]) >= 0), (name, effects[name]["values"])


def test_settings_checks(residual_data):
    X, residual = residual_data
    with pytest.raises(ValueError, match="refit_method"):
        XGB1Regressor(refit_method="tree").fit(X, residual)
    model = XGB1Regressor(n_estimators=2, feature_names=["x1", "x10", "c", "d", "e"], mono_increasing_list="x1")
    assert model.fit(X, residual).xgb_params_["monotone_constraints"] == "(1, 0, 0, 0, 0)"
    with pytest.raises(ValueError, match="number of features"):
        model.predict(X[:, :2])


def test_constant_target_has_no_effects(residual_data):
    X, _ = residual_data
    model = XGB1Regressor(n_estimators=3).fit(X, np.full(len(X), 0.5))
    interp = model.parse_model().global_interpret(X=X, y=np.full((len(X), 1), 0.5))
    assert interp.effects_["1D"] == {} and interp.intercept_ == pytest.approx(0.5)
    np.testing.assert_allclose(model.predict(X), 0.5)


def _near_float32_edges(seed, n, scale):
    """Columns on a two-decimal grid, each value nudged by less than a float32 step: float32 reads many
    of them as the grid value (a threshold), float64 on either side of it."""
    gen = np.random.default_rng(seed)
    X = np.round(gen.normal(size=(n, 4)), 2) + gen.choice([-1e-9, 0.0, 1e-9], size=(n, 4))
    X[:, 3] *= scale  # past float32's range when scale is 1e39
    y = X[:, 0] + np.sin(3 * X[:, 1]) + 0.5 * (X[:, 2] > 0.1) + gen.normal(scale=0.3, size=n)
    return X, y


@pytest.mark.parametrize("model, refit_method, weights", [
    (XGB1Regressor, "glm", None),
    (XGB1Regressor, "xgb", "zeros"),
    (XGB1Classifier, "glm", "positive"),
])
def test_a_fit_from_columns_read_on_request_is_the_fit_of_the_float64_rows(model, refit_method, weights):
    X, y = _near_float32_edges(3, 600, 1.0)
    if model is XGB1Classifier:
        y = (y > np.median(y)).astype(int)
    w = None if weights is None else np.random.default_rng(4).uniform(0.2, 3.0, len(y))
    if weights == "zeros":
        w[::7] = 0.0  # rows the fit leaves out
    asked = []

    def read(columns, dtype):
        asked.append((None if columns is None else tuple(columns), np.dtype(dtype)))
        return np.array(X if columns is None else X[:, columns], dtype=dtype)

    settings = dict(n_estimators=15, refit_method=refit_method, min_bin_size=0.02)
    ours = model(**settings).fit_from_columns(read, y, w)
    recount = model(**settings).fit(X, y, w)
    assert ours.effects_["1D"].keys() == recount.effects_["1D"].keys() and ours.effects_["1D"]
    for name, effect in recount.effects_["1D"].items():
        np.testing.assert_array_equal(ours.effects_["1D"][name]["splits"], effect["splits"])
        np.testing.assert_array_equal(ours.effects_["1D"][name]["values"], effect["values"])
    assert ours.intercept_ == recount.intercept_
    np.testing.assert_array_equal(ours.predict(X), recount.predict(X))
    # The rows are read whole in float32 alone; in float64 only the split features are.
    assert asked[0] == (None, np.dtype(np.float32))
    assert len(asked) == 2 and asked[1][1] == np.float64
    assert {effect["fidx"][0] for effect in ours.effects_["1D"].values()} <= set(asked[1][0])


def test_rows_float32_cannot_hold_are_judged_as_the_float64_fit_judges_them():
    X, y = _near_float32_edges(3, 200, 1e39)
    with pytest.raises(Exception) as plain:
        XGB1Regressor(n_estimators=5).fit(X, y)
    with pytest.raises(type(plain.value), match="too large"):
        XGB1Regressor(n_estimators=5).fit_from_columns(lambda columns, dtype: np.array(X, dtype=dtype), y)


from hypothesis import given, settings, strategies as st  # noqa: E402


@settings(max_examples=20, deadline=None)
@given(centre=st.floats(1.0, 1e6), spacing=st.floats(1e-5, 1e-2), rows=st.integers(40, 120), in_units=st.booleans())
def test_drawn_bin_bounds_hold_the_rows_each_bin_counts(centre, spacing, rows, in_units):
    import matplotlib.pyplot as plt

    # Values a few ten-thousandths apart: four significant digits of a bound between two of them can fall
    # on the far side of one.
    values = centre + spacing * np.arange(rows)
    low, width = values.min(), values.max() - values.min()
    X = ((values - low) / width).reshape(-1, 1)
    y = np.sin(np.arange(rows) / 7.0) + (np.arange(rows) > rows // 2)
    model = XGB1Regressor(n_estimators=20, feature_names=["x"]).fit(X, y)
    unp = model.parse_model().global_interpret(X=X, y=y)
    scaler = (lambda name, v: (low + np.asarray(v, dtype=float) * width, "numerical")) if in_units else None
    result = unp.get_woe("x")
    figure = unp.plot_woe(result, scaler=scaler)
    labels = [text.get_text() for text in figure.axes[0].get_xticklabels()]
    plt.close(figure)
    shown = values if in_units else X[:, 0]
    bounds = np.array([float(label.strip("[)").split(", ")[0]) for label in labels[1:]])
    table = result.value["table"]
    # The bin each row is counted in, and the bin the written bounds put it in.
    counted = np.searchsorted(table["Upper"].to_numpy()[:-1], X[:, 0], side="right")
    written = np.searchsorted(bounds, shown, side="right")
    assert len(labels) > 1 and np.bincount(counted, minlength=len(labels)).tolist() == table["Count"].tolist()
    # A row the model's scale puts at a bound itself (a split at a row's value) lies on it within the mapping's
    # rounding: either side is as near as a number can say. Every other row reads in its own bin.
    clear = np.abs(shown[:, None] - bounds[None, :]).min(axis=1) > 1e-13 * np.abs(shown).max()
    assert (written[clear] == counted[clear]).all()
def _unrounded_rows(n, seed):
    """Rows of full float64 precision: xgboost's split points are such values rounded to float32."""
    gen = np.random.default_rng(seed)
    X = gen.normal(size=(n, 3))
    y = 2 * X[:, 0] + np.sin(3 * X[:, 1]) + gen.normal(scale=0.3, size=n)
    return X, y


@pytest.mark.parametrize("model", [XGB1Regressor, XGB1Classifier])
@pytest.mark.parametrize("weighted", [False, True])
def test_xgb_refit_routes_rows_on_a_split_point_as_xgboost_does(model, weighted):
    # A row whose value rounds onto a float32 split point goes right in
    # xgboost; read in float64 it fell left, a whole step away.
    X, y = _unrounded_rows(400, 0)
    if model is XGB1Classifier:
        y = (y > np.median(y)).astype(int)
    weights = np.random.default_rng(1).uniform(0.5, 2, len(y)) if weighted else None
    fitted = model(n_estimators=50, refit_method="xgb", min_bin_size=0).fit(X, y, weights)
    if model is XGB1Classifier:
        np.testing.assert_allclose(fitted.predict_proba(X), fitted.estimator_.predict_proba(X), atol=1e-5)
        raw, margin = fitted.decision_function(X), fitted.estimator_.predict(X, output_margin=True)
    else:
        raw, margin = fitted.predict(X), fitted.estimator_.predict(X)
        np.testing.assert_allclose(raw, margin, atol=1e-5)
    # Each step read at the rows, as partial_dependence gives it, adds up to the model's output.
    steps = sum(fitted.partial_dependence(effect["fidx"], X) for effect in fitted.effects_["1D"].values())
    np.testing.assert_allclose(fitted.intercept_ + steps, margin, atol=1e-5)
    np.testing.assert_allclose(fitted.intercept_ + steps, raw, atol=1e-12)


@pytest.mark.parametrize("refit_method", ["glm", "xgb"])
def test_rows_on_a_decimal_split_point_are_refitted_in_their_own_cell(refit_method):
    # 0.7 and 0.9 round to float32 values just below them: read as float32
    # against the float64 edge 0.7, the rows at 0.7 were refitted in the cell
    # to the left (0.46 predicted for a target of 0 or 2).
    gen = np.random.default_rng(0)
    x = gen.integers(1, 10, 400) / 10
    X = np.column_stack([x, gen.normal(size=400)])
    truth = 2.0 * (x >= 0.7)
    model = XGB1Regressor(refit_method=refit_method).fit(X, truth + gen.normal(scale=0.05, size=400))
    assert np.abs(model.predict(X) - truth).max() < 0.1


@settings(max_examples=25, deadline=None)
@given(seed=st.integers(0, 10_000), n=st.integers(30, 120))
def test_xgb_refit_equals_xgboost_on_generated_rows(seed, n):
    X, y = _unrounded_rows(n, seed)
    fitted = XGB1Regressor(n_estimators=10, refit_method="xgb", min_bin_size=0).fit(X, y)
    np.testing.assert_allclose(fitted.predict(X), fitted.estimator_.predict(X), atol=1e-5)


@settings(max_examples=10, deadline=None)
@given(seed=st.integers(0, 10_000), offset=st.sampled_from([1e6, -1e6, 1e9, 2.0 ** 33]),
       refit=st.sampled_from(["glm", "xgb"]))
def test_a_regression_target_far_from_zero_gets_the_steps_of_the_target_near_it(seed, offset, refit):
    # xgboost reads the target in single precision: near 1e9 its values round to multiples of 64, and the
    # stumps of a spread of 30 predicted one constant (0.65 off near 1e6).
    gen = np.random.default_rng(seed)
    X = gen.uniform(size=(300, 2))
    y = 20 * X[:, 0] + 5 * np.sin(6 * X[:, 1]) + gen.normal(size=300)
    near = XGB1Regressor(n_estimators=30, refit_method=refit).fit(X, y)
    far = XGB1Regressor(n_estimators=30, refit_method=refit).fit(X, y + offset)
    np.testing.assert_allclose(far.predict(X) - offset, near.predict(X), rtol=0, atol=1e-6 * (1 + abs(offset)) ** 0.5)
    assert far.intercept_ - offset == pytest.approx(near.intercept_, abs=1e-6 * (1 + abs(offset)) ** 0.5)
