"""Reliability with sample weights: the summary numbers, the conformal correction and the calibration views
weigh the rows, a row of weight 0 is left out, and weights in another unit give the same numbers."""

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.calibration import calibration_curve
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

from kelvra.diagnoser.reliability import Reliability, weighted_quantile
from kelvra.exceptions import KelvraError

pytestmark = pytest.mark.usefixtures("one_openmp_thread")


def weights_with_zeros(n_rows=300, seed=1):
    gen = np.random.default_rng(seed)
    weights = gen.uniform(0.5, 2.0, n_rows)
    weights[gen.random(n_rows) < 0.2] = 0.0
    return weights


def fitted(data, weights, task_type):
    diagnoser = Reliability(data["model"], task_type=task_type)
    diagnoser.fit(data["x"], data["y"], train_idx=data["train_idx"], test_idx=data["test_idx"],
                  sample_weight=weights)
    return diagnoser


def evaluation_rows(n_test=100, seed=0):
    """Positions, among the test rows, of the evaluation part and of the calibration part (a 60/40 split)."""
    return train_test_split(np.arange(n_test), test_size=0.6, random_state=seed)


@pytest.mark.parametrize("unit", [1.0, 1e-6, 1e6])
def test_coverage_width_and_correction_weigh_the_rows(reg_data, unit):
    weights = weights_with_zeros()
    diagnoser = fitted(reg_data, weights * unit, "regression")
    value = diagnoser.get_result().value
    assert value == fitted(reg_data, weights, "regression").get_result().value
    # Recount on the evaluation rows with the intervals the fitted method draws.
    eval_pos, calib_pos = evaluation_rows()
    test_rows = reg_data["test_idx"]
    w = weights[test_rows][eval_pos]
    x, y = reg_data["x"][test_rows][eval_pos], reg_data["y"][test_rows][eval_pos]
    lower, _, upper = diagnoser.method.predict(x, reg_data["model"].predict(x))
    covered = (y >= lower) & (y <= upper)
    assert value["coverage"] == pytest.approx(np.sum(w * covered) / np.sum(w), abs=1e-6)
    assert value["bandwidth"] == pytest.approx(np.sum(w * (upper - lower)) / np.sum(w), abs=1e-6)
    assert value["coverage"] != pytest.approx(covered.mean(), abs=1e-6)


def test_rows_of_weight_zero_are_left_out_of_the_correction(reg_data):
    weights = (weights_with_zeros() > 0).astype(float)
    diagnoser = fitted(reg_data, weights, "regression")
    method = diagnoser.method
    _, calib_pos = evaluation_rows()
    rows = reg_data["test_idx"][calib_pos]
    _, conformal = train_test_split(np.arange(len(rows)), test_size=0.33, random_state=0)
    rows = rows[conformal]
    x, residual = reg_data["x"][rows], reg_data["y"][rows] - reg_data["model"].predict(reg_data["x"][rows])
    scores = np.maximum(residual - method.quantile_model[1].predict(x), method.quantile_model[0].predict(x) - residual)
    kept = scores[weights[rows] > 0]
    assert 0 < len(kept) < len(scores)
    level = min(1.0, 0.9 * (len(kept) + 1) / len(kept))
    assert method.calibrated_q == pytest.approx(np.quantile(kept, level), rel=1e-12)


def split_parts(n_test=100, seed=0):
    """Positions, among the test rows, of each part of the reliability split: the evaluation rows, the
    calibration rows and, within these, the interval models' rows and the conformal correction's."""
    eval_pos, calib_pos = evaluation_rows(n_test, seed)
    fit_pos, conformal_pos = train_test_split(np.arange(len(calib_pos)), test_size=0.33, random_state=seed)
    return {"evaluation": eval_pos, "calibration": calib_pos, "interval models": calib_pos[fit_pos],
            "conformal correction": calib_pos[conformal_pos]}


@pytest.mark.parametrize("task_type, part, named", [
    ("regression", "evaluation", "evaluation rows (40 % of the test rows)"),
    ("regression", "interval models", "rows that fit the interval models (67 % of the calibration rows)"),
    ("regression", "conformal correction", "rows of the conformal correction (33 % of the calibration rows)"),
    ("classification", "evaluation", "evaluation rows (40 % of the test rows)"),
    ("classification", "calibration", "calibration rows (60 % of the test rows)"),
])
def test_a_part_of_the_split_whose_rows_all_weigh_zero_is_refused_naming_it(reg_data, cls_data, task_type, part,
                                                                              named):
    # A random split may leave every row of positive weight out of one part: nothing can be fitted, or
    # weighed, on rows that count for nothing.
    data = reg_data if task_type == "regression" else cls_data
    weights = np.ones(len(data["y"]))
    weights[data["test_idx"][split_parts()[part]]] = 0.0
    with pytest.raises(KelvraError) as refused:
        fitted(data, weights, task_type)
    assert str(refused.value) == (f"The {named} of the reliability test all weigh 0: each part of its random split "
                                  "of the test rows needs rows of positive weight (another random_state splits them "
                                  "otherwise).")
    # A classifier's calibration fits no interval models: weights of 0 there leave it a number.
    if task_type == "classification":
        weights = np.ones(len(data["y"]))
        weights[data["test_idx"][split_parts()["conformal correction"]]] = 0.0
        assert np.isfinite(fitted(data, weights, task_type).get_result().value["Calibrated"])


class SinglePrecision(ClassifierMixin, BaseEstimator):
    """A classifier scoring in float32 on few distinct scores, as boosted trees do: the isotonic fit on its
    scores sums the weights of tied scores in single precision."""

    def __init__(self, model=None):
        self.model = model
        if model is not None:
            self.classes_ = model.classes_

    def fit(self, x, y):
        return self

    def predict(self, x):
        return self.model.predict(x)

    def decision_function(self, x):
        return np.round(self.model.decision_function(x), 1).astype(np.float32)

    def predict_proba(self, x):
        return self.model.predict_proba(x).astype(np.float32)


@pytest.mark.parametrize("unit", [1e-6, 3.7, 1e6])
def test_calibration_gives_the_same_numbers_in_any_weights_unit(unit):
    x, y = make_classification(n_samples=3000, n_features=4, n_informative=3, n_redundant=0, random_state=0)
    data = {"x": x, "y": y, "model": SinglePrecision(LogisticRegression().fit(x[:2000], y[:2000])),
            "train_idx": np.arange(2000), "test_idx": np.arange(2000, 3000)}
    gen = np.random.default_rng(0)
    weights = gen.integers(1, 5, size=3000) * (gen.random(3000) > 0.2)
    value = fitted(data, weights * unit, "classification").get_result().value
    expected = fitted(data, weights.astype(float), "classification").get_result().value
    assert value.keys() == expected.keys()
    # The same numbers but for the rounding of the weighted means.
    for key, number in expected.items():
        exact = number is None or isinstance(number, str)
        assert value[key] == (number if exact else pytest.approx(number, rel=1e-13, abs=0)), key


@pytest.mark.parametrize("single", [False, True], ids=["double", "single-precision-ties"])
def test_the_calibrated_model_is_scikit_learns_fit_on_the_weighted_calibration_rows(single):
    from sklearn.calibration import CalibratedClassifierCV
    from sklearn.frozen import FrozenEstimator
    from kelvra.utils.weight_units import unit_weights

    x, y = make_classification(n_samples=1500, n_features=4, n_informative=3, n_redundant=0, random_state=1)
    model = LogisticRegression().fit(x[:1000], y[:1000])
    model = SinglePrecision(model) if single else model
    data = {"x": x, "y": y, "model": model, "train_idx": np.arange(1000), "test_idx": np.arange(1000, 1500)}
    weights = np.random.default_rng(2).integers(0, 4, size=1500) * 1e-9
    diagnoser = fitted(data, weights, "classification")
    # The recount: scikit-learn's prefit isotonic calibration on the calibration rows (60 % of the test rows),
    # their weights in the unit of their mean, asked about every test row.
    _, calib_pos = evaluation_rows(500)
    rows = data["test_idx"][calib_pos]
    every = np.arange(len(rows))
    reference = CalibratedClassifierCV(FrozenEstimator(model), cv=[(every, every)], method="isotonic")
    reference.fit(x[rows], y[rows], sample_weight=unit_weights(weights[rows]))
    test_x = x[data["test_idx"]]
    proba, scores = diagnoser.held_test_rows()
    calibrated = diagnoser.get_calibration(None, prediction_proba=proba, scores=scores).value["pred_calibrated"]
    assert calibrated.tobytes() == reference.predict_proba(test_x)[:, 1].tobytes()
    np.testing.assert_array_equal(diagnoser.method.predict(test_x), reference.predict(test_x))


def test_brier_scores_and_calibration_curves_weigh_the_rows(cls_data):
    weights = (weights_with_zeros() > 0) * 1e-6
    diagnoser = fitted(cls_data, weights, "classification")
    value = diagnoser.get_result().value
    eval_pos, _ = evaluation_rows()
    test_rows = cls_data["test_idx"][eval_pos]
    kept = test_rows[weights[test_rows] > 0]
    x, y = cls_data["x"][kept], cls_data["y"][kept]
    original = cls_data["model"].predict_proba(x)[:, 1]
    calibrated = diagnoser.method.estimator.predict_proba(x)[:, 1]
    assert value["Original"] == pytest.approx(np.mean((original - y) ** 2))
    assert value["Calibrated"] == pytest.approx(np.mean((calibrated - y) ** 2))
    everything = cls_data["test_idx"]
    perf = diagnoser.get_perf(cls_data["x"][everything], cls_data["y"][everything], bins=5,
                              sample_weight=weights[everything]).value
    kept = everything[weights[everything] > 0]
    proba = cls_data["model"].predict_proba(cls_data["x"][kept])[:, 1]
    share, mean = calibration_curve(cls_data["y"][kept], proba, n_bins=5, strategy="quantile")
    np.testing.assert_allclose(perf["base_curve_y"], share)
    np.testing.assert_allclose(perf["base_curve_x"], mean)
    assert perf["base_brier_score"] == pytest.approx(np.mean((proba - cls_data["y"][kept]) ** 2), abs=1e-6)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.floats(-1e6, 1e6), min_size=2, max_size=30), st.floats(0, 1),
       st.integers(1, 5), st.sampled_from([1e-9, 1e-3, 1.0, 7.0, 1e6]))
def test_weighted_quantile_of_equal_weights_is_numpys(values, level, repeat, unit):
    values = np.asarray(values)
    expected = np.quantile(values, level)
    got = weighted_quantile(values, level, np.full(len(values), float(repeat) * unit))
    assert got == pytest.approx(expected, rel=1e-9, abs=1e-9 * max(1.0, np.abs(values).max()))
    assert values.min() <= weighted_quantile(values, level, np.arange(1, len(values) + 1) * unit) <= values.max()


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 3), st.integers(1, 6)), min_size=2, max_size=20), st.floats(0, 1),
       st.randoms(use_true_random=False))
def test_weighted_quantile_of_tied_values_does_not_follow_the_rows_order(pairs, level, random):
    # [1, 2, 2] weighing (1, 1, 5) gave 1.2 at level 0.1 and the same pairs as (1, 5, 1) gave 1.6.
    values, weights = np.array(pairs, dtype=float).T
    shuffled = list(pairs)
    random.shuffle(shuffled)
    again, again_weights = np.array(shuffled, dtype=float).T
    assert weighted_quantile(again, level, again_weights) == weighted_quantile(values, level, weights)
    assert weighted_quantile([1.0, 2.0, 2.0], 0.1, [1.0, 5.0, 1.0]) == weighted_quantile([1.0, 2.0, 2.0], 0.1,
                                                                                          [1.0, 1.0, 5.0])
