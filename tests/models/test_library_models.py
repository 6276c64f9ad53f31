"""Tree sums, explainable boosting and ReLU networks: registries, scikit-learn checks, keyword mapping."""

import copy

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from sklearn.datasets import load_breast_cancer
from sklearn.metrics import brier_score_loss, log_loss, roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.utils.estimator_checks import parametrize_with_checks

from kelvra.config import model_param_items
from kelvra.models import (KVCLASSIFIER, KVREGRESSOR, EBMClassifier, EBMRegressor, FIGSClassifier, FIGSRegressor,
                           ReluDNNClassifier, ReluDNNRegressor, get_model_name)

from .estimator_checks import run_estimator_check

LEAF_COUNTS = "min_samples_leaf counts rows, so a doubled weight and a repeated row give other leaves"
BAGGING = "bagging and boosting rounds sample rows, so a doubled weight and a repeated row differ"
MINIBATCHES = "minibatches hold rows, so a doubled weight and a repeated row change the updates"
SHORT_TRAINING = "the checks' networks train 50 epochs to stay fast, too few for the score (or accuracy) the check asks for"


def _expected(estimator):
    if isinstance(estimator, (FIGSRegressor, FIGSClassifier)):
        return {"check_sample_weight_equivalence_on_dense_data": LEAF_COUNTS}
    if isinstance(estimator, (EBMRegressor, EBMClassifier)):
        return {"check_sample_weight_equivalence_on_dense_data": BAGGING}
    failures = {"check_sample_weight_equivalence_on_dense_data": MINIBATCHES}
    failures["check_regressors_train" if isinstance(estimator, ReluDNNRegressor) else "check_classifiers_train"] = \
        SHORT_TRAINING
    return failures


ESTIMATORS = [
    FIGSRegressor(max_depth=2, max_iter=6), FIGSClassifier(max_depth=2, max_iter=6),
    EBMRegressor(outer_bags=1, max_rounds=30, interactions=0), EBMClassifier(outer_bags=1, max_rounds=30, interactions=0),
    ReluDNNRegressor(hidden_layer_sizes=(5,), max_epochs=50), ReluDNNClassifier(hidden_layer_sizes=(5,), max_epochs=50),
]


@pytest.mark.filterwarnings("ignore")
@parametrize_with_checks(ESTIMATORS, expected_failed_checks=_expected, xfail_strict=False)
def test_scikit_learn_estimator_checks(estimator, check, request):
    run_estimator_check(estimator, check, request)


@pytest.mark.parametrize("key, regressor, classifier", [
    ("figs", FIGSRegressor, FIGSClassifier), ("ebm", EBMRegressor, EBMClassifier),
    ("reludnn", ReluDNNRegressor, ReluDNNClassifier)])
def test_registered_and_built_from_the_parameter_table(key, regressor, classifier):
    assert KVREGRESSOR[key] is regressor and KVCLASSIFIER[key] is classifier
    defaults = {name: entry[3] for name, entry in model_param_items[key].items()}
    for cls in (regressor, classifier):
        model = cls(**defaults)
        assert get_model_name(model) == key
        assert {name: model.get_params()[name] for name in defaults} == defaults


def test_relu_keywords_reach_the_network(reg_data):
    model = ReluDNNRegressor(hidden_layer_sizes=[6, 3], max_epochs=7, learning_rate=0.01, batch_size=1000,
                             val_ratio=0.25, n_epoch_no_change=3, l1_reg=0.5, dropout_prob=0.3,
                             feature_names=reg_data.names, random_state=4)
    with pytest.warns(Warning):  # 7 epochs do not converge
        model.fit(reg_data.X, reg_data.y)
    network = model.network_
    assert network.hidden_layer_sizes == (6, 3) and network.max_iter == 7 and network.learning_rate_init == 0.01
    assert network.early_stopping and network.validation_fraction == 0.25 and network.n_iter_no_change == 3
    assert network.batch_size == 150 and network.random_state == 4 and network.activation == "relu"
    # Keywords without a counterpart are kept as given and change nothing.
    assert model.l1_reg == 0.5 and model.dropout_prob == 0.3


def test_figs_respects_its_split_budget_and_depth(reg_data):
    model = FIGSRegressor(max_depth=2, max_iter=7, feature_names=reg_data.names).fit(reg_data.X, reg_data.y)
    splits = sum(int((t.tree_.children_left != -1).sum()) for t in model.sklearn_trees_)
    assert splits <= 7 and model.n_iter_ == splits and all(t.get_depth() <= 2 for t in model.sklearn_trees_)
    np.testing.assert_allclose(model.predict(reg_data.X),
                               model.intercept_ + sum(t.predict(reg_data.X) for t in model.sklearn_trees_))
    assert model.score(reg_data.X, reg_data.y) > 0.5


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")  # the row too large, as read
@pytest.mark.parametrize("model", [FIGSRegressor, FIGSClassifier])
def test_figs_checks_its_rows_once_and_grows_the_trees_a_checked_fit_grows(model, reg_data, monkeypatch):
    y = reg_data.y if model is FIGSRegressor else (reg_data.y > np.median(reg_data.y)).astype(int)
    weights = np.random.default_rng(4).uniform(0.5, 2.0, size=y.size)
    fitted = model(max_depth=3, max_iter=12).fit(reg_data.X, y, sample_weight=weights)
    # A finite row that single precision cannot hold is refused, in the fit and in a prediction.
    too_large = reg_data.X.copy()
    too_large[7, 2] = 1e39
    with pytest.raises(ValueError, match=r"infinity or a value too large for dtype\('float32'\)"):
        model(max_depth=3, max_iter=12).fit(too_large, y)
    with pytest.raises(ValueError, match=r"infinity or a value too large for dtype\('float32'\)"):
        fitted.predict(too_large)
    # The trees the builder grows and predicts with every check made.
    from sklearn.tree import DecisionTreeRegressor
    for method in ("fit", "predict", "apply"):
        monkeypatch.setattr(DecisionTreeRegressor, method, lambda self, *args, _method=getattr(
            DecisionTreeRegressor, method), check_input=True, **kwargs: _method(self, *args, check_input=True, **kwargs))
    checked = model(max_depth=3, max_iter=12).fit(reg_data.X, y, sample_weight=weights)
    assert len(fitted.sklearn_trees_) == len(checked.sklearn_trees_) > 1
    for ours, theirs in zip(fitted.sklearn_trees_, checked.sklearn_trees_):
        for part in ("feature", "threshold", "value", "children_left", "children_right"):
            np.testing.assert_array_equal(getattr(ours.tree_, part), getattr(theirs.tree_, part))
    np.testing.assert_array_equal(fitted.predict(reg_data.X), checked.predict(reg_data.X))


@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_figs_classifier_keeps_separable_data_at_finite_log_odds():
    # Breast cancer is nearly separable: unbounded Newton steps sent the log-odds to millions.
    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
    model = FIGSClassifier().fit(X_train, y_train)
    margin = model.decision_function(X_train)
    assert np.abs(margin).max() < 20
    np.testing.assert_allclose(margin, model.intercept_ + sum(t.predict(X_train) for t in model.sklearn_trees_))
    proba = model.predict_proba(X_test)[:, 1]
    assert roc_auc_score(y_test, proba) > 0.96 and log_loss(y_test, proba) < 0.3
    # Rescaled weights change nothing: the leaf penalty counts rows of mean weight.
    scaled = FIGSClassifier().fit(X_train, y_train, sample_weight=np.full(len(y_train), 50.0))
    np.testing.assert_allclose(scaled.decision_function(X_test), model.decision_function(X_test))


@settings(max_examples=25, deadline=None)
@given(seed=st.integers(0, 2**16), unit=st.sampled_from([1e-3, 1e-6, 0.1, 7.3, 1e5]),
       classifier=st.booleans())
@example(seed=8, unit=1e-3, classifier=True)
def test_figs_fits_the_same_model_whatever_the_weights_unit(seed, unit, classifier):
    # Weights in another unit differ from the plain ones in their last bits once brought to mean 1; the
    # backfitted trees amplified those bits into other splits (a test Brier score 0.14 apart).
    gen = np.random.default_rng(seed)
    n = 160
    X = np.column_stack([gen.normal(size=n), gen.normal(size=n), gen.integers(0, 3, n)])
    signal = X[:, 0] + X[:, 0] * X[:, 1] + (X[:, 2] == 1) + gen.normal(size=n)
    y = (signal > 0.3).astype(int) if classifier else signal
    weights = gen.choice([0.0, 0.5, 1.0, 3.0], n)
    model = FIGSClassifier if classifier else FIGSRegressor
    plain = model(max_depth=5, max_iter=100).fit(X, y, sample_weight=weights)
    other = model(max_depth=5, max_iter=100).fit(X, y, sample_weight=weights * unit)
    answer = "decision_function" if classifier else "predict"
    np.testing.assert_array_equal(getattr(other, answer)(X), getattr(plain, answer)(X))


def _rare_positives(n=4000, seed=0):
    """About 4 % positives, three numerical features and a categorical code column."""
    gen = np.random.default_rng(seed)
    X = gen.uniform(size=(n, 4))
    X[:, 3] = gen.integers(0, 5, n)
    logit = -5.2 + 3 * X[:, 0] - 2 * X[:, 1] + (X[:, 3] == 2) + 2 * X[:, 2] ** 2
    return X, (gen.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("weighted", [False, True])
def test_the_networks_validation_loss_is_the_librarys_log_loss_to_the_bit(dtype, weighted):
    # Certain and impossible probabilities (clipped), string and integer labels, one row and many.
    from kelvra.models.reludnn import validation_log_loss

    gen = np.random.default_rng(0)
    for n in (1, 2, 7, 300):
        for classes in (np.array([0, 1]), np.array(["no", "yes"])):
            y = gen.choice(classes, size=n)
            first = gen.uniform(size=n)
            first[: n // 3] = gen.choice([0.0, 1.0], size=n // 3)
            proba = np.column_stack([first, 1 - first]).astype(dtype)
            weights = gen.uniform(0, 3, size=n) if weighted else None
            assert validation_log_loss(y, proba, classes, weights) == \
                log_loss(y, proba, sample_weight=weights, labels=classes)


def test_relu_classifier_beats_the_base_rate_on_rare_positives():
    # Early stopping on validation accuracy stopped a network that a constant beat.
    X, y = _rare_positives()
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
    model = ReluDNNClassifier().fit(X_train, y_train)
    proba = model.predict_proba(X_test)[:, 1]
    base_rate = np.full(len(y_test), y_train.mean())
    assert brier_score_loss(y_test, proba) < brier_score_loss(y_test, base_rate)
    assert roc_auc_score(y_test, proba) > 0.75 and not model.collapsed_


def test_relu_network_reads_inputs_at_any_scale(reg_data):
    # Trained on standardised inputs with the scaling folded into the first layer.
    scales = np.array([1000.0, 1.0, 0.001, 1.0, 50.0, 1.0])
    plain = ReluDNNRegressor(hidden_layer_sizes=(8,), max_epochs=200).fit(reg_data.X, reg_data.y)
    scaled = ReluDNNRegressor(hidden_layer_sizes=(8,), max_epochs=200).fit(reg_data.X * scales, reg_data.y)
    np.testing.assert_allclose(scaled.predict(reg_data.X * scales), plain.predict(reg_data.X), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(plain.predict(reg_data.X), plain.network_.predict(reg_data.X), atol=1e-10)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("make", [ReluDNNRegressor, ReluDNNClassifier])
def test_relu_network_reads_a_nominal_feature_one_hot_and_reports_it_as_one_feature(make):
    gen = np.random.default_rng(3)
    n = 600
    codes = gen.integers(0, 8, n).astype(float)
    X = np.column_stack([gen.uniform(size=n), codes, gen.normal(size=n)])
    # An effect that is no function of the code's size.
    target = X[:, 0] + np.array([0.0, 2.0, -1.0, 1.5, -2.0, 0.5, 2.5, -1.5])[codes.astype(int)]
    y = target if make is ReluDNNRegressor else (target > np.median(target)).astype(int)
    model = make(hidden_layer_sizes=(12,), max_epochs=100, feature_names=["x", "c", "z"],
                 feature_types=["numerical", "categorical", "numerical"]).fit(X, y)
    raw = model.predict if make is ReluDNNRegressor else model.decision_function
    assert model.network_.coefs_[0].shape[0] == 2 + 8  # two numbers, one block of eight categories

    unp = model.parse_model().global_interpret(X, y)
    assert unp.llm_coefficients_.shape[1] == 4 and unp.feature_contributions_.shape == (n, 3)
    rebuilt = unp.llm_coefficients_[unp.llm_of_row_, 0] + unp.feature_contributions_.sum(axis=1)
    np.testing.assert_allclose(rebuilt, raw(X), rtol=1e-9, atol=1e-9)
    # A category's contribution is its local weight; the reference category adds nothing.
    np.testing.assert_array_equal(unp.local_weights_[:, 1], unp.feature_contributions_[:, 1])
    assert np.all(unp.feature_contributions_[codes == 0, 1] == 0)
    np.testing.assert_allclose(unp.feature_contributions_[:, 0], unp.local_weights_[:, 0] * X[:, 0])
    local = unp.get_local_fi(X[5]).value
    np.testing.assert_allclose(local["predicted"], raw(X[5:6])[0], rtol=1e-9, atol=1e-9)

    unseen = X[:4].copy()
    unseen[:, 1] = [99.0, -1.0, 0.0, 3.0]
    reference = unseen.copy()
    reference[:2, 1] = 0.0
    np.testing.assert_allclose(raw(unseen), raw(reference))
    assert model.unseen_categories(unseen) == {"c": [-1.0, 99.0]}
    unseen[0, 1] = 2.5
    with pytest.raises(ValueError, match="Categorical feature c holds codes that are not whole numbers"):
        raw(unseen)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("rows, positives, early", [(25, 1, False), (25, 2, True), (19, 1, False)])
def test_relu_classifier_with_a_class_of_one_row_trains_without_early_stopping(rows, positives, early):
    # The library's validation split keeps each class's share on both sides: it cannot split one row.
    gen = np.random.default_rng(1)
    X = gen.normal(size=(rows, 2))
    y = np.where(np.arange(rows) < positives, "yes", "no")
    model = ReluDNNClassifier(max_epochs=20).fit(X, y)
    assert model.network_.early_stopping is early
    assert (model.training_note_ is not None) == (rows >= 20 and not early)
    assert set(model.predict(X)) <= {"no", "yes"}


@pytest.fixture(scope="module")
def small_network():
    gen = np.random.default_rng(5)
    X = gen.normal(size=(60, 3))
    return ReluDNNRegressor(hidden_layer_sizes=(6,), max_epochs=50).fit(X, X @ [1.0, 2.0, 3.0]), X


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@settings(max_examples=40, deadline=None)
@given(row=st.integers(0, 59), weights=st.lists(st.floats(1e-3, 1e3), min_size=2, max_size=6),
       zeros=st.integers(0, 3))
def test_relu_importance_of_rows_that_weigh_alike_is_zero(small_network, row, weights, zeros):
    # Copies of one row (beside rows of weight 0) have equal contributions: nothing varies, so no feature
    # is important, however the weighted mean rounds.
    model, X = small_network
    rows = np.vstack([np.repeat(X[[row]], len(weights), axis=0), X[:zeros] + 1.0])
    unp = model.parse_model().global_interpret(rows, sample_weight=weights + [0.0] * zeros)
    np.testing.assert_array_equal(unp.feature_importance_, np.zeros(3))
    assert sorted(unp.active_feature_names_) == ["X0", "X1", "X2"]


@pytest.mark.filterwarnings("ignore")
def test_a_network_collapsed_to_a_constant_says_so(reg_data):
    collapsed = ReluDNNRegressor(hidden_layer_sizes=(2,), learning_rate=20.0, max_epochs=50).fit(reg_data.X, reg_data.y)
    assert collapsed.collapsed_ and np.ptp(collapsed.predict(reg_data.X)) == 0


@pytest.mark.parametrize("settings, note", [
    ({"early_stopping_rounds": 0, "interactions": 1},
     "early_stopping_rounds=0 turns early stopping off: each of the 2 bags boosted all 20 rounds for the main "
     "effects and again for the pairs; early_stopping_rounds from 1 to 1000 (50 by default) or a smaller "
     "max_rounds shortens the fit."),
    ({"early_stopping_rounds": 0, "interactions": 0}, "all 20 rounds for the main effects;"),
    ({"early_stopping_rounds": 5, "interactions": 1}, None),
    ({"early_stopping_rounds": 0, "max_rounds": 0, "interactions": 0}, None),
])
def test_an_ebm_fit_without_early_stopping_says_what_it_boosted(reg_data, settings, note):
    model = EBMRegressor(**{"outer_bags": 2, "max_rounds": 20, **settings}).fit(reg_data.X, reg_data.y)
    if note is None:
        assert model.training_note_ is None
    else:
        assert note in model.training_note_


def test_ebm_effects_reproduce_the_library(cls_data):
    model = EBMClassifier(interactions=2, outer_bags=1, max_rounds=100, feature_names=cls_data.names)
    model.fit(cls_data.X, cls_data.y)
    np.testing.assert_allclose(model.decision_function(cls_data.X), model.booster_.decision_function(cls_data.X),
                               atol=1e-10)
    np.testing.assert_allclose(model.predict_proba(cls_data.X), model.booster_.predict_proba(cls_data.X), atol=1e-10)
    assert set(model.predict(cls_data.X)) <= {"no", "yes"}
    assert len(model.effects_["2D"]) == 2 and all(" x " in name for name in model.effects_["2D"])


@pytest.mark.parametrize("make", [EBMRegressor, EBMClassifier])
def test_ebm_pairs_hold_no_main_effect(make):
    import pandas as pd

    gen = np.random.default_rng(1)
    n = 300
    X = np.column_stack([gen.normal(size=n), gen.integers(0, 2, n), gen.integers(0, 3, n), np.ones(n),
                         gen.uniform(size=n)]).astype(float)
    target = X[:, 0] + X[:, 2] + X[:, 0] * X[:, 1] + X[:, 4] ** 2
    y = target if make is EBMRegressor else (target > 1).astype(int)
    model = make(interactions=8, outer_bags=1, max_rounds=100).fit(X, y)
    raw = model.predict if make is EBMRegressor else model.decision_function
    library = model.booster_.predict if make is EBMRegressor else model.booster_.decision_function
    new = np.column_stack([gen.normal(size=200) * 2, gen.integers(-1, 3, 200), gen.integers(-1, 4, 200),
                           gen.choice([0.0, 2.0], 200), gen.uniform(-0.2, 1.2, 200)])
    np.testing.assert_allclose(raw(new), library(new), rtol=0, atol=1e-12)
    unp = model.parse_model().global_interpret(X, y)
    # The constant feature does nothing: no importance, and its pairs are the other feature's main effects.
    assert unp.feature_importance_[3] == 0.0
    for name, item in model.effects_["2D"].items():
        part = unp.effect_contributions_[:, unp.effect_names_.index(name)]
        if 3 in item["fidx"]:
            np.testing.assert_array_equal(part, 0.0)
        # Within each bin of either feature the pair averages 0 over the training rows.
        for axis, j in enumerate(item["fidx"]):
            bins = np.searchsorted(item["split_unique_list"][axis], X[:, j], side="right")
            np.testing.assert_allclose(pd.Series(part).groupby(bins).mean(), 0.0, atol=1e-9)


def test_xgb1_classifier_steps_give_the_log_odds(cls_data):
    from kelvra.models import XGB1Classifier, get_model_name

    for refit in ("glm", "xgb"):
        model = XGB1Classifier(n_estimators=30, refit_method=refit, feature_names=cls_data.names,
                               feature_types=cls_data.types).fit(cls_data.X, cls_data.y)
        assert get_model_name(model) == "xgb1" and set(model.predict(cls_data.X)) <= {"no", "yes"}
        margin = model.decision_function(cls_data.X)
        np.testing.assert_allclose(model.predict_proba(cls_data.X)[:, 1], 1 / (1 + np.exp(-margin)))
        assert model.score(cls_data.X, cls_data.y) > 0.7
        # The WoE view reads events from the 0/1 target of the side.
        unp = model.parse_model().global_interpret(X=cls_data.X, y=(cls_data.y == "yes").astype(float))
        assert "WoE" in unp.get_woe(unp.active_main_effect_names_[0]).value["table"]


def test_an_ebm_fit_in_one_process_steps_a_progress_bar_per_bag(cls_data, monkeypatch, progress_steps):
    from kelvra.models import ebm as ebm_module

    steps, Recording = progress_steps
    monkeypatch.setattr(ebm_module, "Progress", Recording)
    model = EBMClassifier(interactions=2, outer_bags=3, max_rounds=50).fit(cls_data.X, cls_data.y)
    # Three bags for the main effects, three for the pairs: a step at each change of bag.
    assert steps == [("open", 6, "EBM fit")] + ["step"] * 5 + ["close"]
    assert model.booster_.get_params()["callback"] is None
    copy.deepcopy(model).predict(cls_data.X)


@pytest.mark.parametrize("rows, bags, threads, expected", [
    (300, 8, 8, 7),          # a small table still boosts 8 bags of up to 5,000 rounds: workers pay
    (7_000, 8, 3, 2),        # within the package's thread setting, one core left to this process
    (7_000, 8, 2, 2),
    (7_000, 8, 1, 1),
    (7_000, 1, 8, 1),        # one bag: nothing to share out
    (20, 8, 8, 1),           # too little boosting to pay for starting workers
])
def test_ebm_boosts_its_bags_in_worker_processes_by_the_work(monkeypatch, rows, bags, threads, expected):
    from kelvra.models import ebm as ebm_module

    monkeypatch.setattr(ebm_module, "get_num_threads", lambda: threads)
    assert ebm_module.bag_processes(rows, 14, bags, 5000 if rows > 20 else 10) == expected
