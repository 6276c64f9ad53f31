"""Models fitted outside the system are scored on the inputs they were fitted on, or refused."""

import numpy as np
import pandas as pd
import pytest
from sklearn.calibration import CalibratedClassifierCV
from sklearn.compose import make_column_transformer
from sklearn.ensemble import RandomForestClassifier
from sklearn.frozen import FrozenEstimator
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import mean_squared_error, roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

import kelvra


def _experiment(frame, target, task_type):
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target=target, task_type=task_type, silent=True).msg is None
    return exp


@pytest.fixture(scope="module")
def diabetes():
    exp = _experiment(load_diabetes(as_frame=True, scaled=False).frame, "target", "regression")
    raw = exp.model_api.make_pipeline(None)
    return exp, raw.get_raw_data(train=True), raw.get_raw_data(test=True)


def test_a_model_fitted_on_the_original_columns_scores_as_in_scikit_learn(diabetes):
    exp, (x_train, y_train, _), (x_test, y_test, _) = diabetes
    # The user's own column order, not the dataset's.
    columns = list(x_train.columns)[::-1]
    model = LinearRegression().fit(x_train[columns], y_train)
    board = exp.register(model, name="own").data
    expected = mean_squared_error(y_test, model.predict(x_test[columns]))
    assert float(board.loc[0, "test_MSE"]) == pytest.approx(expected, abs=1e-4)
    pipeline = exp.model_api.registered_pipeline["own"]
    assert pipeline.get_feature_names() == columns
    prediction, _ = pipeline.get_predictions(test=True)
    np.testing.assert_allclose(prediction, model.predict(x_test[columns]), rtol=1e-10)
    # The diagnostics read the same predictions.
    accuracy = exp.model_diagnose(model="own", show="accuracy_table")
    assert accuracy.msg is None


def test_a_model_on_a_subset_of_the_features_is_given_that_subset(diabetes):
    exp, (x_train, y_train, _), (x_test, y_test, _) = diabetes
    model = LinearRegression().fit(x_train[["bmi", "s5"]], y_train)
    exp.register(model, name="two")
    prediction, _ = exp.model_api.registered_pipeline["two"].get_predictions(test=True)
    np.testing.assert_allclose(prediction, model.predict(x_test[["bmi", "s5"]]), rtol=1e-10)


def test_a_classifier_with_its_own_encoding_and_labels(credit_frame):
    frame = credit_frame.assign(default=credit_frame["default"].map({0: "paid", 1: "late"}))
    exp = _experiment(frame, "default", "classification")
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    x_test, y_test, _ = exp.model_api.make_pipeline(None).get_raw_data(test=True)
    model = make_pipeline(make_column_transformer((OneHotEncoder(), ["gender"]),
                                                  (StandardScaler(), ["income", "debt", "age"])),
                          LogisticRegression()).fit(x_train, y_train)
    board = exp.register(model, name="own").data
    # The system's class 1 is the second label in sorted order: "paid".
    proba = model.predict_proba(x_test)[:, list(model.classes_).index("paid")]
    expected = roc_auc_score(y_test == "paid", proba)
    assert float(board.loc[0, "test_AUC"]) == pytest.approx(expected, abs=1e-4)
    accuracy = np.mean(model.predict(x_test) == y_test)
    assert float(board.loc[0, "test_ACC"]) == pytest.approx(accuracy, abs=1e-4)


def test_a_model_trained_by_the_system_stays_on_the_model_scale(friedman_frame):
    exp = _experiment(friedman_frame, "target", "regression")
    model = LinearRegression()
    board = exp.model_train(model=model, name="ols").data
    trained = exp.model_api.custom_model_dict["ols"].estimator
    x_test, y_test, _ = exp.model_api.make_pipeline(None).get_data(test=True)
    expected = mean_squared_error(y_test, trained.predict(x_test))
    assert float(board.loc[0, "test_MSE"]) == pytest.approx(expected, abs=1e-4)
    assert exp.register("ols").msg is None
    assert exp.model_api.registered_pipeline["ols"].estimator is trained and trained is not model


def test_models_that_cannot_take_the_data_are_refused(diabetes):
    exp, (x_train, y_train, _), _ = diabetes
    api = exp.model_api
    held = dict(api.registered_pipeline)
    renamed = LinearRegression().fit(x_train.rename(columns={"bmi": "BMI"}), y_train)
    narrow = LinearRegression().fit(x_train.to_numpy()[:, :3], y_train)
    cases = [
        (renamed, 'The model was fitted on the column "BMI", which is not a feature of the prepared data; '
                  "it should take columns among age, sex, bmi, bp, s1, s2, s3, s4, s5, s6."),
        (narrow, "The model takes 3 columns, but the data has 10 features. A model fitted on an array should "
                 "take the features (age, sex, bmi, bp, s1, s2, s3, s4, s5, s6) in this order, on the model "
                 "scale; a model fitted on a DataFrame of the original columns is given those columns."),
        (LinearRegression(), "The model LinearRegression is not fitted: fit it before registering it, or "
                             "train it with model_train(model=...)."),
        (LinearRegression, "model should be an estimator instance, not the class LinearRegression: pass "
                           "LinearRegression()."),
    ]
    for model, message in cases:
        assert exp.register(model, name="refused").msg == message
    assert api.registered_pipeline == held and "refused" not in api.training_record


class TwoOutputs(LinearRegression):
    def predict(self, X):
        return np.column_stack([super().predict(X)] * 2)


def test_a_refused_pipeline_is_left_as_it_was(diabetes):
    exp, (x_train, y_train, _), _ = diabetes
    model = TwoOutputs().fit(x_train, y_train)
    pipeline = exp.model_api.make_pipeline(model)
    features = pipeline.get_feature_names()
    assert exp.register(pipeline, name="wide").msg == "Model predict output should have one value per row."
    assert pipeline.estimator is model and pipeline.get_feature_names() == features


class PlainModel:
    """A user's model with predict only: no score, no tags, no fitted marker."""

    def __init__(self, slope):
        self.slope = slope

    def predict(self, X):
        return np.asarray(X, dtype=float)[:, 0] * self.slope


def _refit(model, x, y):
    # Another experiment, or the user, fitting the same object on other rows.
    model.fit(x.iloc[::-1].iloc[:100] * 3.0, np.asarray(y)[:100] * -1.0)


def test_models_given_by_the_user_are_neither_shared_nor_changed(diabetes):
    from sklearn.ensemble import RandomForestRegressor

    exp, (x_train, y_train, _), (x_test, _, _) = diabetes
    forest = RandomForestRegressor(n_estimators=10, random_state=0)
    exp.model_train(model=forest, name="forest")
    assert not hasattr(forest, "estimators_")  # the experiment trained a clone
    fitted = LinearRegression().fit(x_train, y_train)
    exp.register(fitted, name="linear")
    plain = PlainModel(2.0)
    exp.register(plain, name="plain")
    before = {name: exp.model_api.custom_model_dict.get(name, exp.model_api.registered_pipeline.get(name))
              .get_predictions(test=True)[0].copy() for name in ("forest", "linear", "plain")}
    held_attributes = {name: set(vars(model)) for name, model in
                       (("forest", forest), ("linear", fitted), ("plain", plain))}
    _refit(forest, x_train, y_train)
    _refit(fitted, x_train, y_train)
    plain.slope = -5.0
    for name, model in (("forest", forest), ("linear", fitted), ("plain", plain)):
        pipeline = exp.model_api.registered_pipeline.get(name) or exp.model_api.custom_model_dict[name]
        afresh = np.ravel(pipeline.estimator.predict(pipeline.get_data(test=True)[0]))
        np.testing.assert_allclose(afresh, before[name], rtol=1e-12)
    # Nothing of the pipeline's needs was put on the user's objects.
    assert set(vars(plain)) == held_attributes["plain"] == {"slope"}
    assert not hasattr(plain, "score") and not hasattr(plain, "__sklearn_is_fitted__")
    assert not hasattr(plain, "classes_") and not hasattr(plain, "__sklearn_tags__")
    assert "is_fitted_" not in vars(fitted) and "is_fitted_" not in vars(forest)


def test_models_whose_answers_cannot_be_read_say_which_step(diabetes, credit_frame):
    exp, (x_train, y_train, _), _ = diabetes
    # "sex" cast to text for the fit: the model is given the data's own numbers.
    as_text = x_train.astype({"sex": str})
    encoded = make_pipeline(make_column_transformer((OneHotEncoder(), ["sex"]), remainder="passthrough"),
                            LinearRegression()).fit(as_text, y_train)
    message = exp.register(encoded, name="text_sex").msg
    assert message.startswith('The model\'s step "columntransformer" (ColumnTransformer) cannot read the columns '
                              "it is given (TypeError: ")
    assert "sex: float64" in message and "should cast them in a step of its own" in message
    assert "text_sex" not in exp.model_api.registered_pipeline
    # A classifier fitted on the model-scale rows with its own text labels predicts text.
    cls = _experiment(credit_frame, "default", "classification")
    x, y, _ = cls.model_api.make_pipeline(None).get_data(train=True)
    labelled = make_pipeline(LogisticRegression()).fit(x, np.where(y > 0, "late", "paid"))
    assert cls.register(labelled, name="labels").msg.startswith(
        "The model's predictions are not numbers: its step \"logisticregression\" (LogisticRegression) returned "
        "text values such as '")


class _LabelsReversed(LogisticRegression):
    """A logistic model that lists its classes (and scores) in the other order than sorted."""

    def fit(self, X, y):
        super().fit(X, y)
        self.classes_ = self.classes_[::-1].copy()
        self.coef_, self.intercept_ = -self.coef_, -self.intercept_
        return self


def test_a_classifier_decision_function_is_the_users_own(credit_frame):
    frame = credit_frame.assign(default=credit_frame["default"].map({0: "paid", 1: "late"}))
    exp = _experiment(frame, "default", "classification")
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    x_test, y_test, _ = exp.model_api.make_pipeline(None).get_raw_data(test=True)
    columns = ["income", "debt", "age"]
    plain = make_pipeline(StandardScaler(), LogisticRegression()).fit(x_train[columns], y_train)
    reversed_ = make_pipeline(StandardScaler(), _LabelsReversed()).fit(x_train[columns], y_train)
    assert list(reversed_.classes_) == ["paid", "late"]
    for name, model in (("plain", plain), ("reversed", reversed_)):
        assert exp.register(model, name=name).msg is None
        result = exp.model_explain(model=name, show="pdp", uni_feature="debt", response_method="decision_function",
                                   original_scale=True)
        assert result.msg is None
        # The log-odds of "paid" (the system's class 1) averaged over the training rows at each grid value.
        paid = 1.0 if model.classes_[1] == "paid" else -1.0
        recount = [paid * np.mean(model.decision_function(x_train[columns].assign(debt=value)))
                   for value in result.data["debt"]]
        np.testing.assert_allclose(result.data["values"], recount, rtol=1e-10)
        # The calibration reads the model's decision function, as scikit-learn's would (its calibrator
        # takes sorted classes only: the reversed model is calibrated alike).
        table = exp.model_diagnose(model=name, show="reliability_table").data
        evaluation, calibration = train_test_split(np.arange(len(y_test)), test_size=0.6, random_state=0)
        calibrated = CalibratedClassifierCV(FrozenEstimator(plain), method="isotonic").fit(
            x_test[columns].iloc[calibration], y_test[calibration])
        proba = calibrated.predict_proba(x_test[columns].iloc[evaluation])[:, list(calibrated.classes_).index("paid")]
        brier = np.mean((proba - (y_test[evaluation] == "paid")) ** 2)
        assert float(table.loc[0, "Calibrated"]) == pytest.approx(brier, rel=1e-12)
    # A model without a decision function is not given one.
    forest = RandomForestClassifier(n_estimators=5, random_state=0).fit(x_train[columns], y_train)
    exp.register(forest, name="forest")
    assert not hasattr(exp.model_api.registered_pipeline["forest"].estimator, "decision_function")
    refused = exp.model_explain(model="forest", show="pdp", uni_feature="debt", response_method="decision_function")
    assert refused.msg == "The estimator does not have decision_function: choose another response_method."


def _codes_reversed(model):
    """The same fitted logistic model listing its classes as the codes 1, 0 (and scoring class 0)."""
    model.classes_ = model.classes_[::-1].copy()
    model.coef_, model.intercept_ = -model.coef_, -model.intercept_
    return model


class _CodesReversedLogistic(LogisticRegression):
    def fit(self, X, y, sample_weight=None):
        return _codes_reversed(super().fit(X, y, sample_weight=sample_weight))


def test_a_classifier_on_the_model_scale_listing_its_codes_reversed_is_read_by_code(credit_frame):
    exp = _experiment(credit_frame, "default", "classification")
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_data(train=True)
    x_test, y_test, _ = exp.model_api.make_pipeline(None).get_data(test=True)
    model = _codes_reversed(LogisticRegression().fit(x_train, y_train))
    assert list(model.classes_) == [1, 0]
    # The model's own probability of class code 1 is its first column.
    own = model.predict_proba(x_test)[:, 0]
    board = exp.register(model, name="reversed").data
    assert float(board.loc[0, "test_AUC"]) == pytest.approx(roc_auc_score(y_test, own), abs=1e-4)
    pdp = exp.model_explain(model="reversed", show="pdp", uni_feature="debt", grid_size=3, sample_size=len(x_train))
    debt = exp.model_api.registered_pipeline["reversed"].get_feature_names().index("debt")
    recount = [model.predict_proba(np.column_stack([x_train[:, :debt], np.full(len(x_train), value),
                                                    x_train[:, debt + 1:]]))[:, 0].mean()
               for value in pdp.data["debt"]]
    np.testing.assert_allclose(pdp.data["values"], recount, rtol=1e-12)
    # The linear SHAP values add up to the model's own log-odds of class code 1.
    waterfall = exp.model_explain(model="reversed", show="shap_waterfall", sample_id=0, sample_size=50)
    base = exp._services[("explain", "reversed")][1].shap_obj.local_explain_data(x_train[0]).value["base_value"]
    assert waterfall.data["Effect"].sum() + base == pytest.approx(-model.decision_function(x_train[:1])[0], abs=1e-9)
    # Trained by the system, such a model is ranked alike.
    trained = exp.model_train(model=_CodesReversedLogistic(), name="trained").data.set_index("Model")
    own = _CodesReversedLogistic().fit(x_train, y_train).predict_proba(x_test)[:, 0]
    assert float(trained.loc["trained", "test_AUC"]) == pytest.approx(roc_auc_score(y_test, own), abs=1e-4)


class _FramedProbabilities(LogisticRegression):
    """A logistic model handing its probabilities back as a DataFrame of its own."""

    def predict_proba(self, X):
        return pd.DataFrame(super().predict_proba(X), columns=["no", "yes"])


def test_probabilities_given_as_a_frame_explain_as_an_array_does(credit_frame):
    exp = _experiment(credit_frame, "default", "classification")
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_data(train=True)
    framed = _FramedProbabilities().fit(x_train, y_train)
    exp.register(LogisticRegression().fit(x_train, y_train), name="array")
    assert exp.register(framed, name="framed").msg is None
    views = [exp.model_explain(model=name, show="lime", sample_id=3) for name in ("array", "framed")]
    assert views[1].msg == views[0].msg
    pd.testing.assert_frame_equal(views[1].data, views[0].data)
    assert isinstance(framed.predict_proba(x_train[:2]), pd.DataFrame)  # the user's model is left as it was


class _ListedPredictions(LinearRegression):
    """A linear model handing its predictions back as a Python list."""

    def predict(self, X):
        return list(super().predict(X))


class _ListedProbabilities(LogisticRegression):
    """A logistic model handing its probabilities back as a Python list of rows."""

    def predict_proba(self, X):
        return super().predict_proba(X).tolist()


def test_predictions_given_as_a_list_explain_as_an_array_does(diabetes, credit_frame):
    exp, _, _ = diabetes
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_data(train=True)
    listed = _ListedPredictions().fit(x_train, y_train)
    exp.register(LinearRegression().fit(x_train, y_train), name="array_fit")
    assert exp.register(listed, name="listed").msg is None
    # Trained by the system, such a model answers as registered.
    assert exp.model_train(model=_ListedPredictions(), name="listed_trained").msg is None
    views = [exp.model_explain(model=name, show="lime", sample_id=3) for name in ("array_fit", "listed",
                                                                                  "listed_trained")]
    for view in views[1:]:
        assert view.msg == views[0].msg
        pd.testing.assert_frame_equal(view.data, views[0].data)
    assert isinstance(listed.predict(x_train[:2]), list)  # the user's model is left as it was
    classification = _experiment(credit_frame, "default", "classification")
    classification.model_train(model=LogisticRegression(), name="array_fit")
    assert classification.model_train(model=_ListedProbabilities(), name="listed").msg is None
    views = [classification.model_explain(model=name, show="lime", sample_id=3) for name in ("array_fit", "listed")]
    assert views[1].msg == views[0].msg
    pd.testing.assert_frame_equal(views[1].data, views[0].data)


class _CodedLabels(LogisticRegression):
    """A logistic model of the text labels whose predict gives codes of its own."""

    def predict(self, X):
        return (super().predict(X) == "late").astype(int)


def test_a_classifier_predicting_labels_the_target_does_not_hold_is_refused_naming_one(credit_frame):
    frame = credit_frame.assign(default=credit_frame["default"].map({0: "paid", 1: "late"}))
    exp = _experiment(frame, "default", "classification")
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    coded = make_pipeline(StandardScaler(), _CodedLabels()).fit(x_train[["income", "debt"]], y_train)
    assert exp.register(coded, name="coded").msg == (
        "The model predicts labels that are not the target's classes: its step \"_codedlabels\" "
        "(_CodedLabels) returned 0, where the target's classes are 'late', 'paid'.")
    # On the model-scale rows, a classifier fitted on labels of its own predicts them.
    x, y, _ = exp.model_api.make_pipeline(None).get_data(train=True)
    signed = LogisticRegression().fit(x, np.where(y > 0, 1, -1))
    assert exp.register(signed, name="signed").msg == (
        "A classifier fitted on the model-scale rows should predict the class codes 0 and 1 of the target; the "
        "model predicted -1.")
    assert not {"coded", "signed"} & set(exp.model_api.registered_pipeline)
