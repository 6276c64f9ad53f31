"""Training requests checked before anything is built, and library failures answered as messages."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import HistGradientBoostingRegressor, StackingClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.svm import SVC
from sklearn.tree import DecisionTreeClassifier

import kelvra
from kelvra.models import GAMRegressor


def _experiment(frame, target, task_type):
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target=target, task_type=task_type, silent=True).msg is None
    return exp


@pytest.fixture
def regression(friedman_frame):
    return _experiment(friedman_frame, "target", "regression")


@pytest.mark.parametrize("params, message", [
    ({"xgb2": {"max_depth": 5}}, "max_depth of xgb2 is fixed at 2 and cannot be set."),
    ({"xgb2": {"n_estimators": 0}}, "n_estimators of xgb2 should be an integer from 1 to 10000; got 0."),
    ({"xgb2": {"eta": float("nan")}}, "eta of xgb2 should be a number from 0 to 1; got nan."),
    ({"glm": {"l1_regularization": -0.5}},
     "l1_regularization of glm should be a number from 0 to 100; got -0.5."),
    ({"gam": {"lam": -1}}, "lam of gam should be a number from 0 to 10; got -1."),
    # One range for the splines: from one more than the spline order to the table's bound.
    ({"gam": {"n_splines": 0}}, "n_splines of gam should be an integer from 4 (one more than spline_order, 3) to "
                                "1000; got 0."),
    ({"gam": {"n_splines": "many"}}, "n_splines of gam should be an integer from 4 (one more than spline_order, 3) "
                                     "to 1000; got 'many'."),
    ({"gam": {"n_splines": True}}, "n_splines of gam should be an integer from 4 (one more than spline_order, 3) "
                                   "to 1000; got True."),
    ({"gam": {"n_splines": 3}}, "n_splines of gam should be an integer from 4 (one more than spline_order, 3) to "
                                "1000; got 3."),
    ({"gam": {"n_splines": 10000}}, "n_splines of gam should be an integer from 4 (one more than spline_order, 3) "
                                    "to 1000; got 10000."),
    ({"gam": {"n_splines": 6, "spline_order": 7}}, "n_splines of gam should be an integer from 8 (one more than "
                                                   "spline_order, 7) to 1000; got 6."),
    ({"gam": {"spline_order": 25}}, "n_splines of gam should be larger than spline_order (25); got 20."),
    ({"xgb2": {"mono_increasing_list": ["X1", "X7"]}},
     'mono_increasing_list of xgb2 names "X7", which is not a feature; the features are X0, X1, X2, X3, X4.'),
    ({"xgb2": {"mono_decreasing_list": "X9"}},
     'mono_decreasing_list of xgb2 names "X9", which is not a feature; the features are X0, X1, X2, X3, X4.'),
    # The tables' bounds are those the engines accept.
    ({"reludnn": {"learning_rate": 0.0}}, "learning_rate of reludnn should be a number from 1e-06 to 1; got 0.0."),
    ({"xgb2": {"max_bin": 1}}, "max_bin of xgb2 should be an integer from 2 to 10000; got 1."),
    ({"ebm": {"max_interaction_bins": 2}}, "max_interaction_bins of ebm should be an integer from 3 to 1000; got 2."),
    # The features' names and types come from the dataset: a second value is refused in words.
    ({"glm": {"feature_names": ["X0"]}}, "feature_names of glm is taken from the dataset and cannot be set."),
    ({"tree": {"feature_types": ["numerical"]}}, "feature_types of tree is taken from the dataset and cannot be set."),
])
def test_parameters_are_checked_against_the_tables_before_building(regression, params, message):
    api = regression.model_api
    config = api.model_config
    result = regression.model_train(model=list(params), params=params)
    assert result.msg == message
    assert api.model_config is config and api.training_record == {}


@pytest.mark.parametrize("params, named", [
    ({"glm": {"C": -1}}, "The 'C' parameter of GLMClassifier must be a float in the range (0.0, inf]. Got -1"),
    ({"glm": {"penalty": "abc"}}, "The 'penalty' parameter of GLMClassifier must be a str among"),
])
def test_settings_outside_the_tables_are_refused_by_the_model_at_fit(credit_frame, params, named):
    exp = _experiment(credit_frame, "default", "classification")
    api = exp.model_api
    config = api.model_config
    result = exp.model_train(model=list(params), params=params)
    assert result.msg.startswith(f'Training "{next(iter(params))}" failed: ') and named in result.msg
    # The refused setting is not kept for the next call.
    assert api.model_config is config and api.training_record == {}
    assert exp.model_train(model=list(params)).msg is None


def test_parameters_within_the_tables_train(regression):
    params = {"xgb2": {"n_estimators": 5, "max_depth": 2, "mono_increasing_list": ["X3"]},
              "gam": {"n_splines": 6, "spline_order": 2}}
    assert regression.model_train(model=["xgb2", "gam"], params=params).msg == (
        '"xgb2" was trained with n_estimators=5, mono_increasing_list=[\'X3\']; its other parameters are at their '
        'defaults. "gam" was trained with n_splines=6, spline_order=2; its other parameters are at their defaults.')
    assert regression.model_api.custom_model_dict["xgb2"].estimator.n_estimators == 5


def test_settings_the_network_stores_without_reading_are_named_so(regression):
    # The network's L1 and dropout editors set values its training never reads: "trained with" alone
    # would say they shaped it.
    network = {"max_epochs": 2, "hidden_layer_sizes": [4]}
    result = regression.model_train(model="reludnn", params={"reludnn": {**network, "l1_reg": 0.5,
                                                                         "dropout_prob": 0.3}})
    assert result.msg == ('"reludnn" was trained with max_epochs=2, hidden_layer_sizes=[4], l1_reg=0.5, '
                          "dropout_prob=0.3; its other parameters are at their defaults. l1_reg and dropout_prob "
                          "are stored only: this model's training does not read them.")
    pipeline = regression.model_api.custom_model_dict["reludnn"]
    rows = pipeline.get_data(test=True)[0]
    stored_only = pipeline.estimator.predict(rows)
    result = regression.model_train(model="reludnn", params={"reludnn": network})
    assert result.msg.endswith("its other parameters are at their defaults.")
    np.testing.assert_array_equal(regression.model_api.custom_model_dict["reludnn"].estimator.predict(rows),
                                  stored_only)


def test_a_failing_model_does_not_stop_the_others(regression, monkeypatch):
    def diverged(self, *args, **kwargs):
        raise ValueError("PIRLS optimization has diverged.\nTry increasing regularization.")

    monkeypatch.setattr(GAMRegressor, "fit", diverged)
    api = regression.model_api
    result = regression.model_train(model=["gam", "glm"], params={"gam": {"n_splines": 6}})
    assert result.msg == 'Training "gam" failed: ValueError: PIRLS optimization has diverged.'
    assert result.msg_type == "warn" and result.data["Model"].tolist() == ["glm"]
    assert isinstance(result.exception.__cause__, ValueError)
    # The setting was the call's own: the next call trains the defaults.
    assert api.training_failed_list == ["gam"] and api.model_config["gam"]["n_splines"] == 20
    alone = regression.model_train(model="gam")
    assert alone.msg == 'Training "gam" failed: ValueError: PIRLS optimization has diverged.'
    assert alone.msg_type == "error" and alone.data is None
    assert isinstance(alone.exception.__cause__, ValueError) and "gam" not in api.training_record


def test_a_failed_training_again_says_the_earlier_model_is_kept(regression, monkeypatch):
    first = regression.model_train(model="gam", params={"gam": {"n_splines": 6}})
    scores = first.data.set_index("Model").loc["gam"]

    def diverged(self, *args, **kwargs):
        raise ValueError("PIRLS optimization has diverged.")

    monkeypatch.setattr(GAMRegressor, "fit", diverged)
    result = regression.model_train(model=["gam", "glm"])
    assert result.msg == ('Training "gam" failed: ValueError: PIRLS optimization has diverged. '
                          'The model trained earlier as "gam" is kept.')
    # The leaderboard's row of "gam" is the earlier model's, as the message says.
    pd.testing.assert_series_equal(result.data.set_index("Model").loc["gam"], scores)
    alone = regression.model_train(model="gam")
    assert alone.msg.endswith('The model trained earlier as "gam" is kept.') and alone.msg_type == "error"



class _NanAtFirstRow(LinearRegression):
    """Fits as a linear regression, but cannot answer its first row."""

    def predict(self, X):
        prediction = super().predict(X)
        prediction[0] = np.nan
        return prediction


def test_a_refused_training_again_says_the_earlier_model_is_kept(regression):
    # A refusal of the system's own (predictions that cannot be scored) is said as it is, and the board's
    # row under the name is still the earlier model's: said too, as for a library's failure.
    first = regression.model_train(model=LinearRegression(), name="ols")
    refused = regression.model_train(model=_NanAtFirstRow(), name="ols")
    assert refused.msg == ('The predictions of the model "ols" cannot be scored: of its 400 training and test rows, '
                           '1 is NaN. The model trained earlier as "ols" is kept.')
    assert refused.msg_type == "error"
    assert not isinstance(regression.model_api.custom_model_dict["ols"].estimator, _NanAtFirstRow)
    pd.testing.assert_frame_equal(regression.model_api.get_leaderboard(), first.data)
    # Without an earlier model the refusal is all there is to say.
    alone = regression.model_train(model=_NanAtFirstRow(), name="other")
    assert alone.msg == ('The predictions of the model "other" cannot be scored: of its 400 training and test '
                         'rows, 1 is NaN.')


def test_estimator_failures_and_mismatches(regression, credit_frame):
    failing = regression.model_train(model=HistGradientBoostingRegressor(max_iter=0), name="hgb")
    assert failing.msg.startswith('Training "hgb" failed: InvalidParameterError: The \'max_iter\' parameter')
    assert failing.exception.__cause__ is not None
    cases = [
        (LinearRegression, "model should be an estimator instance, not the class LinearRegression: pass "
                           "LinearRegression()."),
        (LogisticRegression(), "LogisticRegression is a classifier, and the task is regression: a classifier "
                               "cannot learn a continuous target."),
    ]
    for model, message in cases:
        assert regression.model_train(model=model).msg == message
    classification = _experiment(credit_frame, "default", "classification")
    refused = classification.model_train(model=SVC())
    assert refused.msg == ("SVC offers no predict_proba: a model for a classification task should give "
                           "class probabilities.")
    assert classification.model_api.training_record == {}


def test_an_estimator_offering_probabilities_once_fitted_is_trained(credit_frame):
    # A StackingClassifier's default final step (a logistic regression) is built by its fit: its
    # predict_proba is there only then.
    exp = _experiment(credit_frame, "default", "classification")
    model = StackingClassifier([("lr", LogisticRegression()), ("tree", DecisionTreeClassifier(max_depth=3,
                                                                                             random_state=0))])
    assert not hasattr(model, "predict_proba")
    board = exp.model_train(model=model, name="stack")
    assert board.msg is None
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_data(train=True)
    x_test, y_test, _ = exp.model_api.make_pipeline(None).get_data(test=True)
    own = clone(model).fit(x_train, y_train).predict_proba(x_test)[:, 1]
    score = float(board.data.set_index("Model").loc["stack", "test_AUC"])
    assert score == pytest.approx(roc_auc_score(y_test, own), abs=1e-4)
    # One that offers none once fitted either is still refused in words, and nothing is filed.
    refused = exp.model_train(model=SVC(), name="svc")
    assert refused.msg == ("SVC offers no predict_proba: a model for a classification task should give "
                           "class probabilities.")
    assert "svc" not in exp.model_api.training_record


def test_training_a_registered_model_says_how_to_train_another_setting(regression):
    regression.model_train(model="glm")
    regression.register("glm")
    refused = regression.model_train(model="glm", params={"glm": {"l1_regularization": 0.1}})
    assert refused.msg == ('The model "glm" is registered and keeps the setting it was scored with. To train '
                           'another setting, give it as an estimator under a new name: '
                           'model_train(model=GLMRegressor(...), name="glm_2").')
    second = regression.model_train(model=kelvra.models.GLMRegressor(l1_regularization=0.1), name="glm_2")
    assert second.msg is None and second.data["Model"].tolist() == ["glm", "glm_2"]
    with pytest.raises(kelvra.exceptions.KelvraError,
                       match="^Unsupported value of rank_metric; the metrics of this regression task are "
                             "MSE, MAE, R2.$"):
        regression.model_api.get_leaderboard(rank_metric="AUC")


def test_infinite_features_and_a_negative_seed_are_refused_at_preparation(friedman_frame):
    frame = friedman_frame.copy()
    frame.loc[3, "X2"] = -np.inf
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    assert exp.data_prepare(target="target", silent=True).msg == (
        'The feature "X2" holds infinite values: replace them (by a missing value, say) or exclude the feature.')
    assert exp.data_prepare(target="target", random_state=-1, silent=True).msg == (
        "random_state should be an integer from 0 to 4294967295.")
    assert exp.dataset.train_idx is None


def test_an_infinite_perturbation_is_refused(regression):
    regression.model_train(model="glm")
    result = regression.model_diagnose(model="glm", show="robustness_perf", perturb_size=float("inf"))
    assert result.msg == "perturb_size should be a finite number within [0, 1000]."


def test_the_experiments_xgb2_is_the_estimator_with_reg_lambda_1(regression):
    """The one setting where the experiment's table and the estimator's own defaults part, as the help says."""
    from kelvra.models.xgb2.xgboost import XGB2Regressor
    regression.model_train(model="xgb2")
    pipeline = regression.model_api.custom_model_dict["xgb2"]
    x, y, _ = pipeline.get_data(train=True)
    assert pipeline.estimator.get_params()["reg_lambda"] == 1 and XGB2Regressor().reg_lambda == 0
    np.testing.assert_array_equal(XGB2Regressor(reg_lambda=1).fit(x, y).predict(x), pipeline.estimator.predict(x))


def test_a_class_whose_rows_all_weigh_zero_is_a_single_class():
    # Every "yes" row weighs 0: the models would learn one class and the board show AUC as NaN.
    gen = np.random.default_rng(3)
    x = gen.normal(size=80)
    frame = pd.DataFrame({"x": x, "y": np.where(x > 0, "yes", "no"), "w": np.where(x > 0, 0.0, 1.5)})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    assert exp.data_prepare(target="y", task_type="classification", sample_weight="w", silent=True).msg is None
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    message = "part holds a single class among its rows of positive weight"
    assert message in exp.model_train(model="tree").msg
    assert message in exp.register(LogisticRegression().fit(x_train, y_train), name="own").msg
    assert exp.model_api.get_leaderboard().empty
    # Every test row weighs 0: no class at all to score the models on.
    frame["w"] = 1.0
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="classification", sample_weight="w", silent=True)
    test_rows = exp.model_api.dataset.test_idx
    frame.loc[frame.index[test_rows], "w"] = 0.0
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="classification", sample_weight="w", silent=True)
    assert "The test part's rows all weigh 0" in exp.model_train(model="tree").msg


@pytest.mark.parametrize("weights, said", [
    (None, 'The training part holds one row: "{}" needs at least 2 to learn from; prepare the data with another '
           "split."),
    ([0, 0, 1.5, 0, 1, 1, 1], 'The training part holds one row of positive weight (rows of weight 0 count for '
                              'nothing): "{}" needs at least 2 to learn from; prepare the data with another split '
                              "or other weights."),
])
def test_one_training_row_is_refused_in_words_not_as_a_bare_value_error(weights, said):
    # The built-in models refuse a single row as scikit-learn's checks ask: the answer was only
    # 'Training "glm" failed: ValueError: n_samples=1.'
    gen = np.random.default_rng(3)
    n_train = 1 if weights is None else 3
    frame = pd.DataFrame({"a": gen.normal(size=n_train + 4), "b": gen.uniform(size=n_train + 4)})
    frame["y"] = 2 * frame["a"] + frame["b"]
    if weights is not None:
        frame["w"] = weights
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True, train_idx=np.arange(n_train),
                     test_idx=np.arange(n_train, n_train + 4), **({} if weights is None else {"sample_weight": "w"}))
    for name in ("glm", "xgb1", "gam", "xgb2"):
        result = exp.model_train(model=name)
        assert result.msg_type == "error" and said.format(name) in result.msg, result.msg
    # The tree learns one row (a leaf): still trained.
    assert exp.model_train(model="tree").msg_type != "error"
