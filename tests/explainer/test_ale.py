"""The ALE explainer: sample, request checks, the "ale" record and its plot."""

import numpy as np
import pytest

import kelvra.explainer.ale as ale_module
from kelvra.exceptions import KelvraError, KelvraInfo, KelvraWarning
from kelvra.explainer import ALE
from kelvra.explainer.ale import ALE_Model_Wrapper


class FakeEffects:
    """Stands in for the effect computation: records what it is asked and returns canned effects."""

    def __init__(self, found):
        self.found = found
        self.calls = []

    def __call__(self, matrix, positions, model, feature_type="numerical", grid_size=20, encode_fun=None,
                 categorical=(), left_out=None):
        self.calls.append(dict(matrix=matrix, positions=positions, model=model, feature_type=feature_type,
                               grid_size=grid_size, encode_fun=encode_fun, categorical=list(categorical),
                               left_out=left_out))
        return self.found


def pair_effects(matrix, rows=(0.1, 0.2, 0.3), columns=(1.0, 2.0)):
    return np.asarray(rows, dtype=float), np.asarray(columns, dtype=float), np.asarray(matrix, dtype=float)


@pytest.fixture
def data():
    gen = np.random.default_rng(2)
    x = gen.uniform(size=(50, 3))
    x[:, 2] = gen.integers(0, 5, size=50)
    return x


def test_fit_keeps_the_seeded_sample_and_leaves_numpys_generator_alone(models):
    x = np.arange(2001 * 3, dtype=float).reshape(2001, 3)
    np.random.seed(5)
    state = np.random.get_state()[1].copy()
    explainer = ALE(models.linear([1, 1, 1]))
    explainer.fit(x[:2000])
    np.testing.assert_array_equal(explainer.x, x[:2000])
    explainer.fit(x)
    np.random.seed(0)
    expected = x[np.random.choice(2001, 2000, replace=False)]  # what reseeding the global generator draws
    np.testing.assert_array_equal(explainer.x, expected)
    np.random.set_state(("MT19937", state, 624, 0, 0.0))
    again = ALE(models.linear([1, 1, 1]))
    again.fit(x)
    np.testing.assert_array_equal(again.x, expected)
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    assert list(explainer.feature_names) == ["X0", "X1", "X2"]
    assert list(explainer.feature_types) == ["numerical"] * 3


def test_later_fit_keeps_names_and_bad_sample_size_is_refused(models, data):
    explainer = ALE(models.linear([1, 1, 1]), feature_names=["a", "b", "c"])
    explainer.fit(data)
    explainer.fit(data[:10])
    assert explainer.feature_names == ["a", "b", "c"] and len(explainer.x) == 10
    for bad in (0, -1):
        with pytest.raises(KelvraError, match="sample_size should be a positive integer."):
            ALE(models.linear([1, 1, 1]), sample_size=bad).fit(data)


def test_one_feature_request_and_record(models, data, monkeypatch):
    fake = FakeEffects((np.array([0.0, 1.0, 2.0]), np.array([-0.1, 0.0, 0.1]), np.array([0.0, 5.0, 5.0])))
    monkeypatch.setattr(ale_module, "effects", fake)
    model = models.linear([1, 1, 1])
    explainer = ALE(model, feature_names=["a", "b", "c"], feature_types=["numerical", "numerical", "categorical"],
                    grid=7)
    explainer.fit(data)
    value = explainer.explain("a").value
    call = fake.calls[-1]
    assert call["model"] is model and call["positions"] == [0] and call["feature_type"] == "numerical"
    assert call["grid_size"] == 7 and call["encode_fun"](12) == 12
    np.testing.assert_array_equal(call["matrix"], data)
    assert list(value) == ["feature0", "feature1", "outputs", "grid_values", "type"]
    assert value["feature1"] is None and value["type"] == "numerical"
    np.testing.assert_array_equal(value["outputs"], [-0.1, 0.0, 0.1])
    np.testing.assert_array_equal(value["grid_values"][0], [0.0, 1.0, 2.0])

    explainer.explain("c")
    assert fake.calls[-1]["feature_type"] == "categorical" and fake.calls[-1]["grid_size"] == 5
    # A category's levels are chained by the other features, the category columns read as categories.
    assert fake.calls[-1]["categorical"] == [2]


@pytest.mark.parametrize(
    "request_, build, error, message",
    [
        (("c",), dict(), KelvraWarning, "ALE does not support categorical features with only one unique value."),
        (("a",), dict(grid=1), KelvraWarning, "only one unique value"),
        (("a", "a"), dict(), KelvraError, "Two feature names should be different."),
        (("a", "c"), dict(), KelvraWarning, "The ALE-2D heatmap does not support categorical features."),
        (("c", "a"), dict(), KelvraWarning, "The ALE-2D heatmap does not support categorical features."),
        (("zz",), dict(), KelvraError, "Unknown feature: zz."),
        (("a", "zz"), dict(), KelvraError, "Unknown feature: zz."),
    ],
)
def test_refused_requests_never_reach_the_computation(models, data, monkeypatch, request_, build, error, message):
    fake = FakeEffects(None)
    monkeypatch.setattr(ale_module, "effects", fake)
    x = data.copy()
    x[:, 2] = 3.0  # a categorical column with one value
    explainer = ALE(models.linear([1, 1, 1]), feature_names=["a", "b", "c"],
                    feature_types=["numerical", "numerical", "categorical"], **build)
    explainer.fit(x)
    with pytest.raises(error, match=message):
        explainer.explain(*request_)
    assert fake.calls == []


def test_explain_before_fit_is_refused(models):
    with pytest.raises(KelvraError, match="Call fit before explain."):
        ALE(models.linear([1])).explain("X0")


@pytest.mark.parametrize(
    "found, outcome",
    [
        (pair_effects([[0.5, -0.5], [0.0, 0.25], [1.0, 0.123456789]]), "rounded"),
        (pair_effects(np.full((20, 20), 4e-7), rows=np.arange(20) / 7, columns=np.arange(20) / 3), "unrounded"),
        (pair_effects(np.zeros((3, 2))), KelvraInfo),
        (pair_effects([[1e-5, 0.0], [0.0, 0.0], [0.0, 0.0]]), KelvraInfo),
        (pair_effects([[0.5, -0.5], [0.25, 1.0], [0.1, 0.2]], rows=(0.123456, 0.2, 0.3)), "grid rounded"),
    ],
)
def test_pair_record_rounding_and_zero_check(models, data, monkeypatch, found, outcome):
    fake = FakeEffects(found)
    monkeypatch.setattr(ale_module, "effects", fake)
    explainer = ALE(models.linear([1, 1, 1]), grid=4)
    explainer.fit(data)
    if outcome is KelvraInfo:
        with pytest.raises(KelvraInfo, match=r"ALE-2D heatmap\(centered\) is zero or nearly zero."):
            explainer.explain("X0", "X1")
        return
    value = explainer.explain("X0", "X1").value
    assert fake.calls[-1]["positions"] == [0, 1] and fake.calls[-1]["grid_size"] == 4
    assert value["type"] == "pariwise" and value["feature1"] == "X1"
    matrix = found[2]
    if outcome == "rounded":
        np.testing.assert_array_equal(value["outputs"], np.round(matrix, 6))
    elif outcome == "unrounded":
        np.testing.assert_array_equal(value["outputs"], matrix)
        np.testing.assert_array_equal(value["grid_values"][0], np.round(np.arange(20) / 7, 4))
    else:
        np.testing.assert_array_equal(value["outputs"], matrix)
        np.testing.assert_array_equal(value["grid_values"][0], [0.1235, 0.2, 0.3])
        np.testing.assert_array_equal(value["grid_values"][1], [1.0, 2.0])


def test_score_model_regressor_itself_classifier_wrapped(models, data):
    regressor = models.linear([1, 2, 3])
    explainer = ALE(regressor, response_method="bogus", grid=5)
    explainer.fit(data)
    explainer.explain("X0")  # a regressor ignores response_method

    formula = lambda Z: Z[:, 0] - Z[:, 1]  # noqa: E731
    proba, decision = models.ProbaOnly(formula), models.DecisionOnly(formula)
    np.testing.assert_allclose(ALE_Model_Wrapper(proba).predict(data), proba.predict_proba(data)[:, 1])
    np.testing.assert_allclose(ALE_Model_Wrapper(decision).predict(data), formula(data))
    with pytest.raises(KelvraError, match="The estimator does not have predict_proba and decision_function."):
        ALE_Model_Wrapper(models.NeitherClassifier()).predict(data)
    for model, lacking in ((proba, "decision_function"), (decision, "predict_proba")):
        with pytest.raises(KelvraError, match=f"The estimator does not have {lacking}: choose another"):
            ALE_Model_Wrapper(model, response_method=lacking).predict(data)
    wrapper = ALE_Model_Wrapper(proba, response_method="bogus")  # stored unchecked
    with pytest.raises(KelvraError, match="response_method should be either auto, predict_proba or decision_function."):
        wrapper.predict(data)
    bad = ALE(proba, response_method="bogus", grid=5)
    bad.fit(data)
    with pytest.raises(KelvraError, match="response_method should be either"):
        bad.explain("X0")


class _OlderRegressor:
    """A regressor of the older convention: ``_estimator_type`` alone, no scikit-learn tags."""

    _estimator_type = "regressor"

    def predict(self, X):
        return np.asarray(X, dtype=float) @ [2.0, 0.0, 0.0]


def test_a_regressor_declared_by_the_older_attribute_is_scored_by_its_predict(data):
    # scikit-learn's is_regressor raises on it (no __sklearn_tags__): the explainer reads the attribute, as the
    # other explainers do. A linear model's effect is its slope times the edge, less a constant.
    explainer = ALE(_OlderRegressor(), grid=5)
    explainer.fit(data)
    value = explainer.explain("X0").value
    edges = value["grid_values"][0]
    np.testing.assert_allclose(np.diff(value["outputs"]), 2 * np.diff(edges), rtol=1e-12)
    pair = ALE(_OlderRegressor(), grid=5)
    pair.fit(data)
    with pytest.raises(KelvraInfo):  # additive: no pair effect
        pair.explain("X0", "X1")


def test_real_effects_end_to_end(models, data):
    explainer = ALE(models.Formula(lambda Z: Z[:, 0] * Z[:, 1] + Z[:, 2]), grid=5,
                    feature_types=["numerical", "numerical", "categorical"])
    explainer.fit(data)
    one = explainer.explain("X2").value
    assert one["type"] == "categorical" and len(one["outputs"]) == len(one["grid_values"][0]) == 5
    pair = explainer.explain("X0", "X1").value
    assert pair["outputs"].shape == (len(pair["grid_values"][0]), len(pair["grid_values"][1]))
    additive = ALE(models.Formula(lambda Z: Z[:, 0] + Z[:, 1]), grid=5)
    additive.fit(data)
    with pytest.raises(KelvraInfo):
        additive.explain("X0", "X1")


# ---------------------------------------------------------------- plot


def _record(kind, grid=(0.0, 1.0, 2.0), outputs=(-0.1, 0.0, 0.1)):
    return ale_module.TestDataResult(key="ale", value={"feature0": "f", "feature1": None,
                                                      "outputs": np.array(outputs), "grid_values": [np.array(grid)],
                                                      "type": kind})


def test_one_feature_plot_bars_or_line(shown_figures):
    shown = shown_figures
    bars = ALE.plot_ale(_record("categorical"), figsize=(5, 4))
    ax = bars.axes[0]
    assert [p.get_x() + p.get_width() / 2 for p in ax.patches] == [0.0, 1.0, 2.0]
    assert ax.get_title() == "Accumulated Local Effects" and ax.title.get_fontsize() == 15
    assert ax.get_xlabel() == "f" and ax.get_ylabel() == "" and ax.get_legend() is None
    line = ALE.plot_ale(_record("numerical"), sliced_line=True)
    np.testing.assert_array_equal(line.axes[0].lines[0].get_xdata(), [0.0, 1.0, 2.0])
    assert shown == [bars, line] and tuple(bars.get_size_inches()) == (5, 4)

    scaled = ALE.plot_ale(_record("numerical"), scaler=lambda f, v: (np.asarray(v) * 100, "numerical"))
    labels = [t.get_text().replace("\u2212", "-") for t in scaled.axes[0].get_xticklabels()]
    assert 100.0 in [float(label) for label in labels if label]  # tick 1.0 shown as 100


def test_pair_plot_goes_through_the_heat_map_helper(monkeypatch):
    seen = {}

    def fake_plot_interpret(self, **kwargs):
        seen.update(kwargs, names=(self.feature_name0, self.feature_name1, self.sliced_line))
        return "figure"

    monkeypatch.setattr(ale_module.PlotHeatmap, "plot_interpret", fake_plot_interpret)
    record = ale_module.TestDataResult(key="ale", value={
        "feature0": "a", "feature1": "b", "outputs": np.arange(8.0).reshape(2, 4),
        "grid_values": [np.array([0.0, 1.0]), np.array([2.0, 3.0, 4.0, 5.0])], "type": "anything"})
    assert ALE.plot_ale(record, sliced_line=True, figsize=(3, 3)) == "figure"
    assert seen["extent"] == [0.0, 1.0, 2.0, 5.0] and seen["names"] == ("a", "b", True)
    assert seen["title"] == "Accumulated Local Effects (centered)" and seen["importance"] is None
    assert seen["figsize"] == (3, 3) and seen["scaler"] is None


@pytest.mark.parametrize("pair", [False, True], ids=["one-feature", "pair"])
def test_the_kept_rows_are_scored_from_where_they_are_not_from_a_copy(models, data, monkeypatch, pair):
    from kelvra.explainer.PyALE import _effects

    read = []
    real_fill = _effects._explain.row_fill

    def fill(matrix, *args):
        read.append(matrix)
        return real_fill(matrix, *args)

    monkeypatch.setattr(_effects._explain, "row_fill", fill)
    model = models.Formula(lambda X: X[:, 0] * X[:, 1] + X[:, 2])
    explainer = ALE(model, feature_names=["a", "b", "c"]).fit(data)
    plain = explainer.explain("a", "b" if pair else None).value["outputs"]
    assert read and all(np.shares_memory(matrix, explainer.x) for matrix in read)
    # The same numbers as from a copy of the rows.
    copied = ALE(model, feature_names=["a", "b", "c"]).fit(data.copy(order="F"))
    np.testing.assert_array_equal(copied.explain("a", "b" if pair else None).value["outputs"], plain)
