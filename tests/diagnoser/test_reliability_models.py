"""The two uncertainty models of the reliability test: conformal intervals and isotonic calibration."""

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.ensemble import GradientBoostingRegressor, HistGradientBoostingRegressor
from sklearn.isotonic import IsotonicRegression
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

from kelvra.diagnoser.reliability import CalibratedClassifier, ResidualConformalRegressor
from kelvra.diagnoser.utils import FakeClassifier
from kelvra.exceptions import KelvraError


pytestmark = pytest.mark.usefixtures("one_openmp_thread")


class ConstantModel:
    """A fitted quantile model that predicts the same offset for every row."""

    def __init__(self, offset):
        self.offset = offset

    def predict(self, x):
        return np.full(len(x), float(self.offset))


def hand_set_regressor(lower, upper, q):
    model = ResidualConformalRegressor()
    model.quantile_model = [ConstantModel(lower), ConstantModel(upper)]
    model.calibrated_q = q
    return model


# ------------------------------------------------------------------ conformal regressor


def test_constructors_and_defaults():
    model = ResidualConformalRegressor()
    assert (model.alpha, model.depth, model.random_state) == (0.05, 5, 0)
    assert model.params_dict == {"max_depth": 5, "random_state": 0}
    for name in ("coverage", "avg_coverage", "width", "uncover", "pred_test", "quantile_model", "calibrated_q"):
        assert getattr(model, name) is None
    calibrated = CalibratedClassifier()
    assert calibrated.ini_estimator is None and calibrated.estimator is None and calibrated.random_state == 0


def unit_free(weights):
    """Weights with a mean of 1 over the positive ones, as a library that is not scale-free is handed them."""
    return (weights / weights[weights > 0].mean()).astype(np.float32).astype(float)


def reference_calibrated_q(x, y, pred, alpha, random_state=0, depth=5, sample_weight=None):
    """The split-conformal correction computed step by step with scikit-learn and numpy."""
    train, calib = train_test_split(np.arange(len(x)), test_size=0.33, random_state=random_state)
    residual_train = y[train] - pred[train]
    residual_calib = y[calib] - pred[calib]
    offsets = []
    for level in (alpha / 2, 1 - alpha / 2):
        model = HistGradientBoostingRegressor(max_depth=depth, random_state=random_state, loss="quantile",
                                              quantile=level)
        model.fit(x[train], residual_train,
                  sample_weight=None if sample_weight is None else unit_free(sample_weight[train]))
        offsets.append(model.predict(x[calib]))
    scores = np.maximum(residual_calib - offsets[1], offsets[0] - residual_calib)
    if sample_weight is not None:  # weights of 0 or one value: the rows of weight 0 are left out
        scores = scores[sample_weight[calib] > 0]
    ratio = min(max((1 - alpha) * (len(scores) + 1) / len(scores), 0), 1)
    return np.quantile(scores, ratio), scores, len(train), len(calib)


@pytest.mark.parametrize("n_rows, alpha, weighted", [
    (100, 0.1, False),   # 67 training rows, 33 calibration rows, level 0.9 * 34 / 33
    (101, 0.1, True),    # 67 / 34, weights reach the quantile models and the correction
    (12, 0.1, False),    # 4 calibration rows: the level is clipped to 1, the largest score
    (60, 1.0, False),    # both quantiles 0.5: the level is 0, the smallest score
])
def test_fit_matches_the_step_by_step_reference(n_rows, alpha, weighted):
    gen = np.random.default_rng(3)
    x = gen.normal(size=(n_rows, 3))
    pred = x[:, 0]
    y = pred + gen.normal(scale=1 + np.abs(x[:, 1]), size=n_rows)
    weight = np.where(gen.random(n_rows) < 0.2, 0.0, 1.7) if weighted else None
    model = ResidualConformalRegressor(alpha=alpha)
    model.fit(x, y.reshape(-1, 1), pred, pred_proba=np.zeros(n_rows), sample_weight=weight)
    expected, scores, n_train, n_calib = reference_calibrated_q(x, y, pred, alpha, sample_weight=weight)
    assert model.calibrated_q == pytest.approx(expected, rel=1e-12, abs=1e-12)
    if n_rows == 12:
        assert model.calibrated_q == pytest.approx(scores.max())
    if alpha == 1.0:
        assert model.calibrated_q == pytest.approx(scores.min())
    assert [type(m) for m in model.quantile_model] == [HistGradientBoostingRegressor] * 2
    assert [m.quantile for m in model.quantile_model] == [alpha / 2, 1 - alpha / 2]
    assert (n_rows - n_calib, n_calib) == (n_train, int(np.ceil(0.33 * n_rows)))
    # fit leaves the results of an earlier evaluation alone.
    assert model.width is None and model.coverage is None


def test_fit_falls_back_to_gradient_boosting(monkeypatch):
    import sklearn.ensemble

    def refuse(*args, **kwargs):
        raise RuntimeError("not available")

    gen = np.random.default_rng(0)
    x = gen.normal(size=(60, 2))
    y = x[:, 0] + gen.normal(size=60)
    # The same rows fitted before with the histogram learner: a fit kept for them is not what is fitted now.
    ResidualConformalRegressor(alpha=0.2).fit(x, y, np.zeros(60))
    monkeypatch.setattr(sklearn.ensemble, "HistGradientBoostingRegressor", refuse)
    model = ResidualConformalRegressor(alpha=0.2)
    model.fit(x, y, np.zeros(60))
    assert [type(m) for m in model.quantile_model] == [GradientBoostingRegressor] * 2
    assert [m.alpha for m in model.quantile_model] == [0.1, 0.9]
    assert model.quantile_model[0].max_depth == 5


@pytest.mark.parametrize("name, lower, upper, q, y, covered, uncover, width", [
    # Offsets -1 / +1 around pred 0 widened by 0.5: bounds -1.5 and 1.5.
    ("inside and outside", -1, 1, 0.5, [0.0, 2.0, -3.0], [True, False, False], [1, 2], 3.0),
    # A target exactly on a bound is covered and listed as uncovered as well.
    ("on the bounds", -1, 1, 0.5, [1.5, -1.5, 0.2], [True, True, True], [0, 1], 3.0),
    # A negative correction narrows the band: bounds -0.5 and 0.5.
    ("negative correction", -1, 1, -0.5, [0.7, 0.4, -0.6], [False, True, False], [0, 2], 1.0),
    # Crossing quantile models: lower bound 1, upper bound -1; nothing is covered, width stays positive.
    ("crossing bounds", 1, -1, 0.0, [0.0, 1.0, -2.0], [False, False, False], [0, 1, 2], 2.0),
])
def test_interval_evaluation_on_hand_set_models(name, lower, upper, q, y, covered, uncover, width):
    model = hand_set_regressor(lower, upper, q)
    x = np.zeros((3, 2))
    pred = np.zeros(3)
    lower_bounds, centre, upper_bounds = model.predict(x, pred)
    assert centre is pred
    np.testing.assert_array_equal(lower_bounds, pred + lower - q)
    np.testing.assert_array_equal(upper_bounds, pred + upper + q)
    model.evaluate(x, np.array(y), pred, pred_proba=np.ones(3))
    np.testing.assert_array_equal(model.coverage, covered)
    assert model.avg_coverage == pytest.approx(np.mean(covered))
    np.testing.assert_array_equal(model.uncover, uncover)
    np.testing.assert_array_equal(model.width, np.full(3, width))
    assert model.pred_test is pred
    # The single evaluations agree with evaluate.
    np.testing.assert_array_equal(model.evaluate_coverage(x, np.array(y), pred), covered)
    np.testing.assert_array_equal(model.evaluate_uncovered_spot(x, np.array(y), pred), uncover)
    np.testing.assert_array_equal(model.evaluate_interval_width(x, pred), np.full(3, width))


def test_shifting_predictions_shifts_bounds_not_widths():
    model = hand_set_regressor(-0.5, 2.0, 0.25)
    x = np.zeros((4, 1))
    pred = np.array([0.0, 1.0, -2.0, 3.5])
    lower, _, upper = model.predict(x, pred)
    lower2, _, upper2 = model.predict(x, pred + 10)
    np.testing.assert_allclose(lower2 - lower, 10)
    np.testing.assert_allclose(upper2 - upper, 10)
    np.testing.assert_array_equal(model.evaluate_interval_width(x, pred), model.evaluate_interval_width(x, pred + 10))


def test_predict_before_fit_is_reported():
    with pytest.raises(KelvraError, match="not fitted"):
        ResidualConformalRegressor().predict(np.zeros((2, 1)), np.zeros(2))


# ------------------------------------------------------------------ calibrated classifier


@pytest.fixture(scope="module")
def scored_classifier():
    gen = np.random.default_rng(5)
    x = gen.normal(size=(400, 3))
    y = (gen.uniform(size=400) < 1 / (1 + np.exp(-2 * x[:, 0] - x[:, 1]))).astype(int)
    model = LogisticRegression(C=0.05).fit(x[:200], y[:200])
    return model, x[200:], y[200:]


class ProbaOnlyClassifier(ClassifierMixin, BaseEstimator):
    """A fitted classifier with probabilities and no decision function (nor set_new_pred)."""

    classes_ = np.array([0, 1])

    def __sklearn_is_fitted__(self):
        return True

    def fit(self, x, y):
        return self

    def predict_proba(self, x):
        p = 1 / (1 + np.exp(-3 * np.asarray(x)[:, 0]))
        return np.column_stack([1 - p, p])

    def predict(self, x):
        return (self.predict_proba(x)[:, 1] > 0.5).astype(int)


def test_calibration_of_a_fitted_model_is_prefit_isotonic_and_monotone(scored_classifier):
    _, x, y = scored_classifier
    estimator = ProbaOnlyClassifier()
    model = CalibratedClassifier(estimator)
    model.fit(x[:100], y[:100].reshape(-1, 1), pred=np.zeros(100), pred_proba=np.zeros(100))
    assert model.ini_estimator is estimator
    raw = estimator.predict_proba(x[:100])[:, 1]
    reference = IsotonicRegression(out_of_bounds="clip", y_min=0, y_max=1).fit(raw, y[:100])
    record = model.get_calibration(x[100:], prediction_proba=np.zeros(5))
    assert record.key == "reliability_calibration" and list(record.value) == ["pred_initial", "pred_calibrated"]
    np.testing.assert_allclose(record.value["pred_initial"], estimator.predict_proba(x[100:])[:, 1])
    np.testing.assert_allclose(record.value["pred_calibrated"], reference.predict(record.value["pred_initial"]))
    # Calibrated probabilities never decrease as the raw ones grow.
    order = np.argsort(record.value["pred_initial"], kind="stable")
    assert np.all(np.diff(record.value["pred_calibrated"][order]) >= 0)
    np.testing.assert_array_equal(model.predict_ori(x[:3]), estimator.predict_proba(x[:3]))
    assert model.predict(x[100:], prediction=np.zeros(3)).shape == (100,)


def test_a_model_with_decision_function_is_calibrated_on_that_score(scored_classifier):
    estimator, x, y = scored_classifier
    model = CalibratedClassifier(estimator)
    model.fit(x[:100], y[:100])
    calibrated = model.estimator.predict_proba(x[100:])[:, 1]
    order = np.argsort(estimator.decision_function(x[100:]), kind="stable")
    assert np.all(np.diff(calibrated[order]) >= 0)
    model.evaluate(x[100:], y[100:])
    np.testing.assert_allclose(model.width, np.sqrt(calibrated * (1 - calibrated)))
    assert model.width.max() <= 0.5
    np.testing.assert_array_equal(model.pred_test, model.estimator.predict(x[100:]))


def test_given_predictions_are_handed_to_the_fake_classifier(scored_classifier):
    _, x, y = scored_classifier
    estimator = ProbaOnlyClassifier()
    proba = estimator.predict_proba(x)[:, 1]
    labels = (proba > 0.5).astype(int)
    model = CalibratedClassifier()
    model.fit(x[:120], y[:120], pred=labels[:120], pred_proba=proba[:120])
    fake = model.ini_estimator
    assert isinstance(fake, FakeClassifier)
    assert model._inner_classifier() is fake
    # The calibration of given predictions equals that of the model that made them.
    direct = CalibratedClassifier(estimator)
    direct.fit(x[:120], y[:120])
    record = model.get_calibration(x[120:], prediction_proba=proba[120:])
    np.testing.assert_allclose(record.value["pred_initial"], proba[120:])
    np.testing.assert_allclose(record.value["pred_calibrated"], direct.estimator.predict_proba(x[120:])[:, 1])
    perf = model.get_perf(x[120:], y[120:], bins=10, prediction_proba=proba[120:])
    assert perf.value["base_brier_score"] == pytest.approx(np.mean((proba[120:] - y[120:]) ** 2), abs=1e-6)
    model.evaluate(x[120:], y[120:], pred=labels[120:], pred_proba=proba[120:])
    assert model.width.shape == (80,) and model.pred_test.shape == (80,)
    # A second fit keeps the classifier built by the first, and calibrates on its own rows.
    model.fit(x[:50], y[:50], pred=labels[:50], pred_proba=proba[:50])
    assert model.ini_estimator is fake
    direct.fit(x[:50], y[:50])
    np.testing.assert_allclose(model.get_calibration(x[:50], prediction_proba=proba[:50]).value["pred_calibrated"],
                               direct.estimator.predict_proba(x[:50])[:, 1])


def test_performance_record(scored_classifier):
    estimator, x, y = scored_classifier
    model = CalibratedClassifier(estimator)
    model.fit(x[:100], y[:100])
    record = model.get_perf(x[100:], y[100:])
    value = record.value
    assert record.key == "reliability_performance"
    assert list(value) == ["purpose", "calib_curve_x", "calib_curve_y", "calib_brier_score", "base_curve_x",
                           "base_curve_y", "base_brier_score", "hist_pred", "bins"]
    assert value["purpose"] == "diagnose"
    np.testing.assert_allclose(value["bins"], np.linspace(0, 1, 21))
    assert len(value["calib_curve_x"]) <= 20 and len(value["base_curve_x"]) == len(value["base_curve_y"])
    raw = estimator.predict_proba(x[100:])[:, 1]
    np.testing.assert_allclose(value["hist_pred"]["data_"], raw)
    assert value["base_brier_score"] == np.round(np.mean((raw - y[100:]) ** 2), 6)
    assert len(model.get_perf(x[100:], y[100:], bins=10).value["bins"]) == 11


@pytest.mark.parametrize("label", [0, 1])
def test_a_one_class_calibration_part_calibrates_to_that_class(scored_classifier, label):
    estimator, x, _ = scored_classifier
    for model in (CalibratedClassifier(estimator), CalibratedClassifier()):
        proba = estimator.predict_proba(x[:30])[:, 1]
        model.fit(x[:30], np.full(30, label), pred=(proba > 0.5).astype(int), pred_proba=proba)
        model.evaluate(x[:30], np.full(30, label), pred=(proba > 0.5).astype(int), pred_proba=proba)
        np.testing.assert_array_equal(model.width, np.zeros(30))
        np.testing.assert_array_equal(model.pred_test, np.full(30, label))
        record = model.get_calibration(x[:30], prediction_proba=proba)
        np.testing.assert_array_equal(record.value["pred_calibrated"], np.full(30, float(label)))


def test_nothing_to_calibrate_on_is_reported(scored_classifier):
    estimator, x, _ = scored_classifier
    with pytest.raises(KelvraError, match="No samples"):
        CalibratedClassifier(estimator).fit(x[:0], np.zeros(0))


class MemberWithoutEstimator:
    """A calibrated member that predicts but names its classifier neither way."""

    def __init__(self, member):
        self._member = member

    def predict_proba(self, x):
        return self._member.predict_proba(x)


def test_a_calibrated_model_without_its_inner_classifier_is_reported(scored_classifier):
    estimator, x, y = scored_classifier
    proba = estimator.predict_proba(x)[:, 1]
    model = CalibratedClassifier()
    model.fit(x[:100], y[:100], pred=(proba[:100] > 0.5).astype(int), pred_proba=proba[:100])
    model.estimator.calibrated_classifiers_ = [MemberWithoutEstimator(model.estimator.calibrated_classifiers_[0])]
    held = model.ini_estimator.prediction_proba
    for call in (lambda: model.predict(x[:100], prediction=np.zeros(100)),
                 lambda: model.get_calibration(x[:100], prediction_proba=proba[:100]),
                 lambda: model.evaluate(x[:100], y[:100], pred_proba=proba[:100])):
        with pytest.raises(KelvraError, match="Error in calibrated classifier."):
            call()
    assert model.ini_estimator.prediction_proba is held and model.width is None
    # A model that serves no given predictions never looks for the inner classifier.
    direct = CalibratedClassifier(estimator)
    direct.fit(x[:100], y[:100])
    direct.estimator.calibrated_classifiers_ = [MemberWithoutEstimator(direct.estimator.calibrated_classifiers_[0])]
    assert direct.get_calibration(x[:100]).value["pred_calibrated"].shape == (100,)


# ------------------------------------------------------------------ fits kept for their exact input
def _step_data(n_rows=90, seed=7):
    gen = np.random.default_rng(seed)
    x = gen.normal(size=(n_rows, 3))
    x[:, 2] = gen.integers(0, 4, n_rows)  # codes, read as a category where the study says so
    pred = x[:, 0]
    y = pred + gen.normal(scale=1 + np.abs(x[:, 1]), size=n_rows)
    return x, y, pred, np.where(gen.random(n_rows) < 0.2, 0.0, 1.5)


def _nudged(values, row=5, by=None):
    """``values`` with one entry moved by one unit in the last place (or times 1 + ``by``)."""
    values = np.array(values, dtype=float)
    values[row] = np.nextafter(values[row], np.inf) if by is None else values[row] * (1 + by)
    return values


def _fitted_model(x, y, pred, weight=None, **settings):
    model = ResidualConformalRegressor(**{"alpha": 0.2, **settings})
    model.fit(x, y, pred, sample_weight=weight)
    return model


def test_a_fit_is_read_back_for_the_same_input_and_made_afresh_for_any_other(monkeypatch):
    from kelvra.diagnoser import _fit_memo

    _fit_memo.forget_fits()
    x, y, pred, weight = _step_data()
    first = _fitted_model(x, y, pred, weight)
    # Equal arrays in other objects: the models fitted before, the same correction.
    again = _fitted_model(x.copy(), y.copy(), pred.copy(), weight.copy())
    assert all(a is b for a, b in zip(again.quantile_model, first.quantile_model))
    assert again.calibrated_q == first.calibrated_q and again.quantile_model is not first.quantile_model
    weighed = np.flatnonzero(weight)[0]
    # Each differs from the first in one digit. The fit reads the residuals: a target or prediction is moved
    # by more than a residual's last place, a weight by more than the single precision the interval models
    # are handed weights in.
    changes = {
        "a feature": lambda: _fitted_model(_nudged(x.ravel()).reshape(x.shape), y, pred, weight),
        "a target": lambda: _fitted_model(x, _nudged(y, by=1e-12), pred, weight),
        "a prediction": lambda: _fitted_model(x, y, _nudged(pred, by=1e-12), weight),
        "a weight": lambda: _fitted_model(x, y, pred, _nudged(weight, row=weighed, by=1e-6)),
        "no weights": lambda: _fitted_model(x, y, pred),
        "alpha": lambda: _fitted_model(x, y, pred, weight, alpha=0.2000000001),
        "depth": lambda: _fitted_model(x, y, pred, weight, depth=3),
        "seed": lambda: _fitted_model(x, y, pred, weight, random_state=1),
        "single precision": lambda: _fitted_model(x.astype(np.float32), y, pred, weight),
        "a category": lambda: _fitted_model(x, y, pred, weight, categorical=[2]),
    }
    fitted = {}
    for label, fit in changes.items():
        model = fitted[label] = fit()
        assert not any(a is b for a, b in zip(model.quantile_model, first.quantile_model)), label
    # Fitted afresh, as a fit that keeps nothing makes it: the step-by-step reference.
    changed_weight = _nudged(weight, row=weighed, by=1e-6)
    expected, *_ = reference_calibrated_q(x, y, pred, 0.2, sample_weight=changed_weight)
    assert fitted["a weight"].calibrated_q == pytest.approx(expected, rel=1e-12, abs=1e-12)
    # Only the last few fits are kept: the oldest is fitted again once as many others followed.
    monkeypatch.setattr(_fit_memo, "KEPT_FITS", 2)
    kept = _fitted_model(x, y, pred, weight)
    assert _fitted_model(x, y, pred, weight).quantile_model[0] is kept.quantile_model[0]
    _fitted_model(x, y, pred, weight, random_state=2)
    _fitted_model(x, y, pred, weight, random_state=3)
    assert _fitted_model(x, y, pred, weight).quantile_model[0] is not kept.quantile_model[0]


def test_a_kept_fit_answers_rows_asked_before_from_what_it_answered(monkeypatch):
    from kelvra.diagnoser import _fit_memo

    _fit_memo.forget_fits()
    x, y, pred, weight = _step_data()
    first = _fitted_model(x, y, pred, weight)
    asked = []
    predict = HistGradientBoostingRegressor.predict
    monkeypatch.setattr(HistGradientBoostingRegressor, "predict",
                        lambda model, rows: asked.append(len(rows)) or predict(model, rows))
    rows, other = x[:40], _nudged(x[:40].ravel(), row=3).reshape(40, 3)
    widths = first.evaluate_interval_width(rows, pred[:40])
    # Another study of the same fit, asked about equal rows: read back, the same widths.
    again = _fitted_model(x.copy(), y, pred, weight)
    np.testing.assert_array_equal(again.evaluate_interval_width(rows.copy(), pred[:40]), widths)
    assert len(asked) == 2 and not again._offsets(rows)[0].flags.writeable
    # Rows differing in one digit are asked of the models; so are any rows of models put in place of the fit's.
    expected = again.quantile_model[0].predict(other)
    np.testing.assert_array_equal(again._offsets(other)[0], expected)
    swapped = _fitted_model(x, y, pred, weight)
    swapped.quantile_model = swapped.quantile_model[::-1]
    np.testing.assert_array_equal(swapped._offsets(rows)[0], first._offsets(rows)[1])
    assert len(asked) == 7


def test_arrays_of_other_than_numbers_and_other_objects_are_never_keyed():
    from kelvra.diagnoser._fit_memo import input_digest

    numbers = np.arange(6.0).reshape(2, 3)
    assert input_digest(numbers) == input_digest(numbers.copy())
    assert input_digest(numbers) != input_digest(numbers.astype(np.float32))  # same values, other bytes
    assert input_digest(numbers) != input_digest(numbers.reshape(3, 2))  # same bytes, another shape
    assert input_digest(numbers, None) != input_digest(numbers, 0)
    assert input_digest(np.array([1.0, "a"], dtype=object)) is None  # its bytes are pointers
    # A random generator prints the same before and after a draw: a fit seeded by one is never kept.
    generator = np.random.RandomState(0)
    assert input_digest(numbers, generator) is None
    assert input_digest(numbers, (1, 2.5, "a", None)) is not None
