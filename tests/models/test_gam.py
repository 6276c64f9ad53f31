"""Spline additive models: construction, fitting over pygam, prediction and interpretation hooks."""

import copy
import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from pygam.terms import FactorTerm, SplineTerm
from sklearn.base import is_classifier, is_regressor
from sklearn.exceptions import NotFittedError

from kelvra.exceptions import KelvraError
from kelvra.models import gam as gam_module
from kelvra.models.gam import GAMClassifier, GAMRegressor
from kelvra.models.interpreter import FANOVAInterpreter

FAST = dict(n_splines=6)
FEATURE_COUNT = ("The number of features in predict is\n" + " " * 21
                 + "different from the number of features in fit.")


@pytest.fixture(scope="module")
def fitted_pair(reg_data, cls_data):
    reg = GAMRegressor(feature_names=reg_data.names, feature_types=reg_data.types, **FAST).fit(reg_data.X,
                                                                                            reg_data.y)
    clf = GAMClassifier(feature_names=cls_data.names, feature_types=cls_data.types, **FAST).fit(cls_data.X,
                                                                                              cls_data.y)
    return reg, clf


def test_construction():
    model = GAMRegressor()
    assert model.get_params() == dict(feature_names=None, feature_types=None, spline_order=3, n_splines=20,
                                      lam=0.6, max_iter=100)
    model = GAMClassifier(None, None, 2, 10, 1.0, 50)
    assert (model.spline_order, model.n_splines, model.lam, model.max_iter) == (2, 10, 1.0, 50)
    names = ["a"]
    assert GAMRegressor(feature_names=names).feature_names is names
    assert not model.__sklearn_is_fitted__() and not hasattr(model, "_estimator_type")
    assert not is_classifier(model) and not is_regressor(GAMRegressor())
    assert GAMClassifier()._more_tags() == {
        "binary_only": True,
        "_xfail_checks": {"check_sample_weights_invariance":
                          ("zero sample_weight is not equivalent to removing samples",)}}
    assert "_more_tags" not in vars(GAMRegressor)


def test_fit_builds_one_term_per_feature(reg_data):
    X = reg_data.X[:, [0, 5, 1]]
    names, types = ["a", "code", "b"], ["numerical", "categorical", "numerical"]
    model = GAMRegressor(feature_names=names, feature_types=types, lam=[0.5], **FAST)
    assert model.fit(X, reg_data.y) is model
    terms = model.__model__.terms
    kinds = [type(term) for term in terms]
    assert kinds[:3] == [SplineTerm, FactorTerm, SplineTerm] and terms[3].isintercept
    assert [term.feature for term in list(terms)[:3]] == [0, 1, 2]
    assert terms[0].n_splines == 6 and terms[0].spline_order == 3
    assert model._estimator_type == "regressor" and model.n_iter_ == 100 and model.is_fitted_
    assert model.feature_names_ == names and model.feature_names_ is not names
    names.append("later")
    assert model.feature_names_ == ["a", "code", "b"]
    for attr in ("spline_order", "n_splines", "lam"):
        assert attr not in vars(model.__model__)
    default = GAMRegressor(**FAST).fit(X, reg_data.y)
    assert default.feature_names_ == ["X0", "X1", "X2"] and default.feature_types_ == ["numerical"] * 3


class RecordingGAM:
    """Stands in for LinearGAM and records how fit drives it."""

    calls = []

    def __init__(self, **kwargs):
        RecordingGAM.calls.append(("init", list(kwargs)))
        self.__dict__.update(kwargs)
        self.coef_ = np.zeros(1)

    def fit(self, *args, **kwargs):
        RecordingGAM.calls.append(("fit", len(args), list(kwargs)))
        return self


def test_fit_procedure_with_a_recording_engine(monkeypatch):
    monkeypatch.setattr(gam_module, "LinearGAM", RecordingGAM)
    RecordingGAM.calls = []
    X = np.column_stack([np.linspace(0, 1, 6), [1, 2, 1, 2, 1, 2]])
    model = GAMRegressor(feature_types=["numerical", "categorical"], lam=0.3).fit(X, np.arange(6.0))
    assert RecordingGAM.calls[0] == ("init", ["spline_order", "n_splines", "lam", "max_iter"])
    assert RecordingGAM.calls[1] == ("init", ["terms", "max_iter"])
    assert RecordingGAM.calls[2] == ("fit", 3, [])  # X, y and the weights, by position
    assert isinstance(model.__model__, RecordingGAM)
    assert not any(hasattr(model.__model__, attr) for attr in ("spline_order", "n_splines", "lam"))

    # The engine is built before validation: a rejected fit has called its constructor,
    # and a fitted estimator keeps its earlier engine.
    engine = model.__model__
    RecordingGAM.calls = []
    with pytest.raises(ValueError, match="^n_samples=1$"):
        model.fit(X[:1], [1.0])
    assert RecordingGAM.calls == [("init", ["spline_order", "n_splines", "lam", "max_iter"])]
    assert model.__model__ is engine


def test_failed_refit_keeps_the_earlier_model(fitted_pair, cls_data):
    _, clf = fitted_pair
    clf = GAMClassifier(feature_names=cls_data.names, feature_types=cls_data.types, **FAST).fit(cls_data.X,
                                                                                              cls_data.y)
    engine, before = clf.__model__, clf.predict_proba(cls_data.X)
    three = np.resize(np.array(["a", "b", "c"]), len(cls_data.y))
    with pytest.raises(ValueError, match="^multi-classification not supported$"):
        clf.fit(cls_data.X, three)
    assert clf.__model__ is engine and clf._estimator_type == "classifier"
    # What validation writes before its class check stays, as documented.
    assert list(clf.classes_) == ["a", "b", "c"]
    np.testing.assert_array_equal(clf.predict_proba(cls_data.X), before)
    with pytest.raises(ValueError, match="feature_types has 3 entries, but X has 4 columns."):
        clf.set_params(feature_types=["numerical"] * 3).fit(cls_data.X, cls_data.y)
    assert clf.__model__ is engine and clf.n_features_in_ == 4


def test_a_diverged_fit_is_said_in_words_and_keeps_the_earlier_model(cls_data, monkeypatch):
    from pygam import LogisticGAM

    clf = GAMClassifier(feature_names=cls_data.names, feature_types=cls_data.types, **FAST).fit(cls_data.X,
                                                                                              cls_data.y)
    engine, before = clf.__model__, clf.predict_proba(cls_data.X)
    # Every working weight of the logistic fit vanishing (all rows predicted with certainty) is pygam's divergence.
    mask = LogisticGAM._mask
    monkeypatch.setattr(LogisticGAM, "_mask", lambda self, weights: mask(self, np.zeros_like(weights)))
    with pytest.raises(KelvraError, match=r"^The GAM fit diverged with lam=0: .* use a larger lam.$"):
        clf.set_params(lam=0).fit(cls_data.X, cls_data.y)
    assert clf.__model__ is engine
    np.testing.assert_array_equal(clf.predict_proba(cls_data.X), before)


def test_feature_without_term(reg_data):
    X = reg_data.X[:, :3]
    model = GAMRegressor(feature_types=["numerical", "Numeric", "numerical"], **FAST).fit(X, reg_data.y)
    assert len(model.__model__.terms) == 3  # two features and the intercept
    np.testing.assert_array_equal(model.partial_dependence((2,), X), model.__model__.partial_dependence(1, X))
    np.testing.assert_array_equal(model.partial_dependence((1,), X), np.zeros(len(X)))
    model.parse_model()
    assert list(model.effects_["1D"]) == ["X0", "X1", "X2"]


def test_partial_dependence_sums_to_the_linear_predictor(fitted_pair, reg_data, cls_data):
    for model, data in zip(fitted_pair, (reg_data, cls_data)):
        p = data.X.shape[1]
        total = sum(model.partial_dependence((j,), data.X) for j in range(p))
        model.parse_model()
        # The engine reads each category as its position among the training categories.
        engine_input = model._model_input(data.X)
        np.testing.assert_allclose(total + model.intercept_, model.__model__._linear_predictor(engine_input),
                                   rtol=0, atol=1e-8)
    reg, _ = fitted_pair
    np.testing.assert_array_equal(reg.partial_dependence((1, 2), reg_data.X),
                                  reg.__model__.partial_dependence(1, reg._model_input(reg_data.X)))


def test_factor_levels_follow_the_categories_whatever_their_codes():
    # Codes 0, 2, 5, 9 with gaps: every level keeps its own value.
    gen = np.random.default_rng(3)
    codes = gen.choice([0.0, 2.0, 5.0, 9.0], size=300)
    level_effect = {0.0: -2.0, 2.0: 5.0, 5.0: 0.0, 9.0: 3.0}
    y = np.vectorize(level_effect.get)(codes) + gen.normal(scale=0.2, size=300)
    model = GAMRegressor(feature_types=["categorical"], **FAST).fit(codes.reshape(-1, 1), y)
    fitted = model.predict(np.array(sorted(level_effect)).reshape(-1, 1))
    np.testing.assert_allclose(fitted, [level_effect[c] for c in sorted(level_effect)], atol=0.15)


def test_prediction_outputs(fitted_pair, reg_data, cls_data):
    reg, clf = fitted_pair
    assert reg.predict(reg_data.X).shape == (len(reg_data.X),)
    assert reg.score(reg_data.X, reg_data.y) > 0.8
    proba = clf.predict_proba(cls_data.X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(proba[:, 1], clf.__model__.predict_proba(cls_data.X))
    assert np.array_equal(clf.predict(cls_data.X), np.where(proba[:, 1] > 0.5, "yes", "no"))
    p = np.clip(proba[:, 1], 1e-7, 1 - 1e-7)
    np.testing.assert_allclose(clf.decision_function(cls_data.X), np.log(p / (1 - p)))
    weights = np.ones(len(cls_data.y))
    weights[:10] = 0
    expected = np.mean((clf.predict(cls_data.X) == cls_data.y)[10:])
    assert clf.score(cls_data.X, cls_data.y, sample_weight=weights) == pytest.approx(expected)


def test_probability_extremes_and_ties(fitted_pair, cls_data, monkeypatch):
    _, clf = fitted_pair
    engine = clf.__model__
    monkeypatch.setattr(engine, "predict_proba", lambda X: np.array([1.0, 0.5, 0.0]))
    proba = clf.predict_proba(cls_data.X[:3])
    np.testing.assert_array_equal(proba, [[0.0, 1.0], [0.5, 0.5], [1.0, 0.0]])  # not clipped
    assert list(clf.predict(cls_data.X[:3])) == ["yes", "no", "no"]
    np.testing.assert_allclose(clf.decision_function(cls_data.X[:3]), [np.log(9999999), 0.0, -np.log(9999999)])


def test_probabilities_of_rows_far_outside_the_training_range_are_those_of_the_linear_predictor(fitted_pair, cls_data):
    from scipy.special import expit

    _, clf = fitted_pair
    far = cls_data.X[:40].copy()
    far[:20, 0] *= 1e4  # the splines extrapolate linearly: logits of thousands, either sign
    far[20:, 1] *= -1e4
    logits = clf.__model__._linear_predictor(far)
    assert (np.abs(logits) > 710).any()  # past exp's range in the engine's own logistic
    proba = clf.predict_proba(far)
    np.testing.assert_allclose(proba[:, 1], expit(logits), rtol=1e-12, atol=0)
    np.testing.assert_array_equal(proba[:, 0], 1 - proba[:, 1])
    assert np.array_equal(clf.predict(far), np.where(logits > 0, "yes", "no"))


def test_prediction_input_checks(fitted_pair, reg_data):
    reg, clf = fitted_pair
    wider = np.column_stack([reg_data.X, reg_data.X[:, 0]])
    with pytest.raises(ValueError) as caught:
        reg.predict(wider)
    assert str(caught.value) == FEATURE_COUNT and len(FEATURE_COUNT) == 103
    with pytest.raises(ValueError):
        reg.predict(np.where(np.arange(6) == 0, np.nan, reg_data.X))
    for method in (GAMRegressor().predict, GAMClassifier().predict_proba, GAMClassifier().predict,
                   GAMClassifier().decision_function):
        with pytest.raises(NotFittedError):
            method(reg_data.X)
    with pytest.raises(NotFittedError):
        GAMRegressor().score(reg_data.X, reg_data.y)


def test_unseen_categories_read_as_the_first_training_category(fitted_pair, reg_data, cls_data):
    # The code column holds 1, 2 and 5 in training: 0 and 9 fall outside pygam's factor range, 3 inside it.
    for model, data, column in zip(fitted_pair, (reg_data, cls_data), (5, 3)):
        rows, reference = data.X[:6].copy(), data.X[:6].copy()
        first = np.unique(data.X[:, column])[0]
        unseen_codes = [first - 1, np.max(data.X[:, column]) + 4]
        rows[:2, column] = unseen_codes
        reference[:2, column] = first
        score = model.predict if is_regressor(model) else model.decision_function
        np.testing.assert_allclose(score(rows), score(reference))
        np.testing.assert_allclose(model.partial_dependence((column,), rows),
                                   model.partial_dependence((column,), reference))
        assert model.unseen_categories(rows) == {data.names[column]: unseen_codes}
        assert model.unseen_categories(data.X) == {}


def test_parse_model(reg_data):
    X = reg_data.X[:, [0, 5, 1]]
    model = GAMRegressor(feature_names=["a", "b", "c"], feature_types=["numerical", "categorical", "numerical"],
                         **FAST).fit(X, reg_data.y)
    first = model.parse_model()
    assert model.effects_ == {"1D": {"a": {"fidx": (0,), "type": "numerical"},
                                     "b": {"fidx": (1,), "type": "categorical"},
                                     "c": {"fidx": (2,), "type": "numerical"}}}
    assert model.intercept_ == model.__model__.coef_[-1]
    second = model.parse_model()
    assert isinstance(first, FANOVAInterpreter) and first is not second and first.estimator is model
    duplicated = GAMRegressor(feature_names=["a", "a", "c"], **FAST).fit(X, reg_data.y)
    duplicated.parse_model()
    assert list(duplicated.effects_["1D"]) == ["a", "c"] and duplicated.effects_["1D"]["a"]["fidx"] == (1,)


def test_a_long_fit_steps_a_progress_bar_and_keeps_no_trace_of_it(reg_data, monkeypatch, progress_steps):
    steps, Recording = progress_steps
    monkeypatch.setattr(gam_module, "Progress", Recording)
    monkeypatch.setattr(gam_module._IterationSteps, "LONG_FIT_WORK", 1e5)
    model = GAMRegressor(feature_types=["numerical"] * 5 + ["categorical"], max_iter=30, **FAST)
    model.fit(reg_data.X, reg_data.y)
    assert steps[0] == ("open", 30, "GAM fit") and steps[-1] == "close" and "step" in steps
    assert [str(c) for c in model.__model__.callbacks] == ["deviance", "diffs"]
    assert set(model.__model__.logs_) == {"deviance", "diffs"}
    copy.deepcopy(model).predict(reg_data.X)
    steps.clear()
    monkeypatch.setattr(gam_module._IterationSteps, "LONG_FIT_WORK", 1e12)
    model.fit(reg_data.X, reg_data.y)
    assert steps == []


def test_a_fit_that_stops_at_its_iteration_limit_says_so_in_a_note(cls_data, capsys):
    """pygam prints its own words on the notebook's output; the model keeps them as a note instead."""
    model = GAMClassifier(max_iter=1).fit(cls_data.X, cls_data.y)
    assert capsys.readouterr().out == ""
    assert model.training_note_ == ("The GAM fit stopped at max_iter=1 iterations before it converged: a larger "
                                    "max_iter or a larger lam (smoother splines) may let it converge.")
    assert GAMClassifier().fit(cls_data.X, cls_data.y).training_note_ is None


@pytest.mark.parametrize("settings, lowest, got", [
    ({"n_splines": 0}, 4, 0), ({"n_splines": 3}, 4, 3), ({"spline_order": 30}, 31, 20),
    ({"n_splines": 1, "spline_order": 1}, 2, 1)])
def test_too_few_splines_are_refused_with_the_one_range_they_take(reg_data, settings, lowest, got):
    order = settings.get("spline_order", 3)
    with pytest.raises(ValueError, match=re.escape(
            f"The 'n_splines' parameter of GAMRegressor must be an int in the range [{lowest}, 2147483647] "
            f"(more than spline_order, {order}). Got {got} instead.")):
        GAMRegressor(**settings).fit(reg_data.X, reg_data.y)
    GAMRegressor(n_splines=2, spline_order=1).fit(reg_data.X[:60], reg_data.y[:60])


@settings(max_examples=10, deadline=None)
@given(seed=st.integers(0, 10_000), offset=st.sampled_from([1e3, 1e6, -1e9, 2.0 ** 40]))
def test_a_regression_target_far_from_zero_fits_the_curves_of_the_target_near_it(seed, offset):
    # pygam adds a tiny ridge to every coefficient, the intercept's too: a target near 1e9 lost 0.6 of its
    # predictions to the intercept's shrinkage (for curves of a spread of 10), one near 1e6 lost 6e-4.
    gen = np.random.default_rng(seed)
    X = np.column_stack([gen.uniform(size=200), gen.integers(0, 3, 200)])
    y = 5 * np.sin(4 * X[:, 0]) + X[:, 1] + gen.normal(size=200)
    near = GAMRegressor(feature_types=["numerical", "categorical"], **FAST).fit(X, y)
    far = GAMRegressor(feature_types=["numerical", "categorical"], **FAST).fit(X, y + offset)
    np.testing.assert_allclose(far.predict(X) - offset, near.predict(X), rtol=0, atol=1e-9 * (1 + abs(offset)) ** 0.5)
    far.parse_model(), near.parse_model()
    assert far.intercept_ - offset == pytest.approx(near.intercept_, abs=1e-9 * (1 + abs(offset)) ** 0.5)


@pytest.mark.parametrize("model_class, engine", [(GAMRegressor, "LinearGAM"), (GAMClassifier, "LogisticGAM")])
def test_features_of_one_value_in_training_leave_the_fit_of_the_others_as_it_is(model_class, engine):
    # Each spline on a column of one value copied the intercept: from three such features on, pygam's solver
    # gave another fit (a test MSE four times as large, or a classifier that did not converge).
    import pygam

    gen = np.random.default_rng(4)
    x = gen.uniform(size=96)
    y = x + gen.normal(size=96) * 0.5
    if model_class is GAMClassifier:
        y = (y > 0.5).astype(float)
    w = gen.choice([0.0, 1.0, 2.0], 96)
    X = np.column_stack([x, np.zeros(96), np.full(96, 0.25), np.zeros(96), np.ones(96)])
    model = model_class(feature_types=["numerical"] * 5, n_splines=20, lam=0.6).fit(X, y, sample_weight=w)
    # The model fits the rows of positive weight, the weights in a unit of mean 1.
    kept = w > 0
    alone = getattr(pygam, engine)(pygam.s(0, n_splines=20, spline_order=3, lam=0.6)).fit(
        x[kept, None], y[kept], weights=w[kept] / w[kept].mean())
    rows = np.column_stack([gen.uniform(size=24), gen.uniform(size=(24, 4))])
    expected = alone.predict(rows[:, :1]) if engine == "LinearGAM" else alone.predict_proba(rows[:, :1])
    got = model.predict(rows) if engine == "LinearGAM" else model.predict_proba(rows)[:, 1]
    np.testing.assert_allclose(got, expected, rtol=1e-7, atol=1e-9)
    for i in range(1, 5):
        assert not model.partial_dependence((i,), rows).any()


def test_fits_in_two_threads_take_only_their_own_printed_text(reg_data, monkeypatch, capsys):
    # Two fits overlapping so: the first enters its capture, the second enters its own, the first leaves,
    # then the second. Each used to swap the process's one sys.stdout, the last one out putting back the
    # first one's buffer: every later print of the session went into it.
    import sys
    import threading

    plain_fit = gam_module.LinearGAM.fit
    first_inside, second_inside, first_done = threading.Event(), threading.Event(), threading.Event()
    names = {}

    def fit(engine, *args, **kwargs):
        if names[threading.get_ident()] == "first":
            first_inside.set()
            assert second_inside.wait(30)
            print("did not converge")  # pygam's own words for this fit alone
        else:
            second_inside.set()
            assert first_done.wait(30)
        return plain_fit(engine, *args, **kwargs)

    monkeypatch.setattr(gam_module.LinearGAM, "fit", fit)
    before, notes = sys.stdout, {}

    def run(name, after=None):
        names[threading.get_ident()] = name
        if after is not None:
            assert after.wait(30)
        notes[name] = GAMRegressor(**FAST).fit(reg_data.X, reg_data.y).training_note_
        if name == "first":
            first_done.set()

    threads = [threading.Thread(target=run, args=("first",)),
               threading.Thread(target=run, args=("second", first_inside))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sys.stdout is before
    print("after the fits")
    assert capsys.readouterr().out == "after the fits\n"
    assert notes["second"] is None and notes["first"].startswith("The GAM fit stopped at max_iter=")


@pytest.mark.parametrize("model_name", ["reg", "clf"])
def test_a_p_value_svd_that_does_not_converge_leaves_the_fit_as_it_is(fitted_pair, reg_data, cls_data, monkeypatch,
                                                                       model_name):
    # LAPACK's SVD of a term's coefficient covariance failed to converge after the fit (a factor term of 361
    # levels, the BLAS on one thread) and took the whole fit with it: the model reads no p-value.
    import pickle

    import scipy.linalg

    fitted, data = (fitted_pair[0], reg_data) if model_name == "reg" else (fitted_pair[1], cls_data)
    def unconverged(*args, **kwargs):
        raise np.linalg.LinAlgError("SVD did not converge")

    monkeypatch.setattr(scipy.linalg, "pinv", unconverged)
    model = copy.deepcopy(fitted).fit(data.X, data.y)
    np.testing.assert_array_equal(model.__model__.coef_, fitted.__model__.coef_)
    np.testing.assert_array_equal(model.predict(data.X), fitted.predict(data.X))
    assert np.isnan(model.__model__.statistics_["p_values"]).all()
    assert "_compute_p_value" not in vars(model.__model__)
    pickle.dumps(model)
