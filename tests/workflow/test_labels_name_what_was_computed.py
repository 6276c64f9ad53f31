"""Labels name the class as the target holds it, the scale a view computed on and the segmentation it used."""

import numpy as np
import pandas as pd
import pytest

import kelvra


def _experiment(frame, task_type, models):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(silent=True)
    exp.data_prepare(target="y", task_type=task_type, silent=True)
    assert exp.model_train(model=models).msg is None
    return exp


def _classification(target_kind, n=300):
    gen = np.random.default_rng(0)
    x = gen.normal(size=(n, 3))
    y = (gen.uniform(size=n) < 1 / (1 + np.exp(-(1.5 * x[:, 0] - x[:, 1])))).astype(int)
    frame = pd.DataFrame(x, columns=["a", "b", "c"])
    frame["y"] = {"int64": y, "Int64": pd.array(y, dtype="Int64"), "text": np.where(y == 1, "yes", "no"),
                  "float": y.astype(float)}[target_kind]
    return frame


@pytest.mark.parametrize("target_kind, written", [("int64", "class 1"), ("Int64", "class 1"),
                                                  ("text", 'class "yes"'), ("float", "class 1.0")])
def test_shap_and_lime_name_the_class_as_the_target_holds_it(target_kind, written):
    exp = _experiment(_classification(target_kind), "classification", ["glm", "xgb2"])
    for model in ("glm", "xgb2"):
        message = exp.model_explain(model=model, show="shap_fi").msg
        assert f"log-odds of {written}," in message, message
    lime = exp.model_explain(model="glm", show="lime", sample_id=0)
    assert lime.msg.startswith(f"LIME explains the probability of {written}: a weight is its local slope")
    axis = lime.figure.axes[0]
    assert axis.get_xlabel() == f"Effect and weight, on the probability of {written}"
    assert axis.get_ylabel().startswith("Feature")


def test_lime_names_the_prediction_of_a_regressor_on_its_axis_and_the_uncentred_effect_of_a_classifier():
    gen = np.random.default_rng(1)
    frame = pd.DataFrame(gen.normal(size=(200, 2)), columns=["a", "b"])
    frame["y"] = 2 * frame["a"] + gen.normal(size=200)
    exp = _experiment(frame, "regression", ["glm"])
    lime = exp.model_explain(model="glm", show="lime", sample_id=0, centered=False)
    assert lime.msg is None and lime.figure.axes[0].get_xlabel() == "Effect and weight, on the prediction"
    exp = _experiment(_classification("int64"), "classification", ["glm"])
    lime = exp.model_explain(model="glm", show="lime", sample_id=0, centered=False)
    assert lime.msg.endswith("an effect the weight times the feature's value.")


@pytest.fixture(scope="module")
def category_driven():
    gen = np.random.default_rng(0)
    n = 400
    frame = pd.DataFrame({"x": gen.normal(size=n), "c": gen.choice(list("abcd"), n)})
    frame["y"] = frame["x"] + (frame["c"] == "b") + 0.3 * gen.normal(size=n)
    return _experiment(frame, "regression", ["glm", "xgb1"])


def test_xgb1_iv_of_a_regression_is_named_the_effect_variance_and_is_its_step_functions_variance(category_driven):
    exp = category_driven
    result = exp.model_interpret(model="xgb1", show="xgb1_iv")
    assert list(result.data.columns) == ["Feature Name", "effect_variance"]
    assert result.figure.axes[0].get_title() == "Effect Variance (weighted variance of the step function)"
    assert result.msg_type == "info" and "no information value" in result.msg
    # The model's own predictions with one feature moving and the others held at one row: its step function.
    pipeline = exp._model_pipeline("xgb1")
    x = np.array(pipeline.get_data(train=True)[0])
    for j, name in enumerate(pipeline.get_feature_names()):
        moved = np.repeat(x[:1], len(x), axis=0)
        moved[:, j] = x[:, j]
        shown = result.data.set_index("Feature Name").loc[name, "effect_variance"]
        assert shown == pytest.approx(np.var(pipeline.estimator.predict(moved)), rel=1e-5), name


def test_xgb1_iv_of_a_binary_target_stays_the_information_value():
    exp = _experiment(_classification("int64"), "classification", ["xgb1"])
    result = exp.model_interpret(model="xgb1", show="xgb1_iv")
    assert list(result.data.columns) == ["Feature Name", "information_value"] and result.msg is None
    assert result.figure.axes[0].get_title() == "Information Value"


def test_xgb1_iv_of_a_side_left_with_one_class_says_so():
    # Trained on both classes; the test rows of class "yes" then left out as outliers.
    exp = _experiment(_classification("text"), "classification", ["xgb1"])
    dataset = exp.data_api.dataset
    test = np.asarray(dataset.test_idx)
    dataset.update_outlier(test[dataset.data["y"].to_numpy()[test] == "yes"])
    result = exp.model_interpret(model="xgb1", show="xgb1_iv", use_test=True)
    assert list(result.data.columns) == ["Feature Name", "effect_variance"]
    assert result.msg.startswith('The test rows hold a single class (0 ("no")), and information values need both:')
    # The training side keeps both classes and its information values.
    assert exp.model_interpret(model="xgb1", show="xgb1_iv").msg is None


@pytest.mark.parametrize("options, cut", [
    ({"segment_feature": "c"}, 'one segment a level of "c"'),
    ({"segment_feature": "c", "segment_method": "quantile", "segment_bins": 3}, 'one segment a level of "c"'),
    ({"segment_feature": "x"}, 'uniform segments, 5 bins of "x"'),
])
def test_a_segment_note_says_how_its_feature_was_cut(category_driven, options, cut):
    message = category_driven.segmented_diagnose(model="glm", show="accuracy_table", segment_id=0, **options).msg
    assert f"test rows; {cut}, ranked by MSE)." in message, message


def _lime_stems(figure):
    """{feature: the weight its stem draws} of a LIME figure: the stems are on its right-hand axes."""
    bars, stems = figure.axes
    names = [tick.get_text() for tick in bars.get_yticklabels()]
    drawn = {}
    for line in stems.lines:
        for x, y in zip(line.get_xdata(), line.get_ydata()):
            drawn[names[int(y)]] = float(x)
    return drawn


def test_lime_figure_says_its_weights_are_per_model_unit_when_the_table_gives_them_per_data_unit():
    gen = np.random.default_rng(0)
    n = 300
    frame = pd.DataFrame({"a": gen.uniform(0, 1, n), "b": gen.uniform(0, 100, n),
                          "c": gen.choice(["lo", "hi"], n)})
    frame["y"] = 2 * frame["a"] + 0.04 * frame["b"] + (frame["c"] == "hi") + 0.1 * gen.normal(size=n)
    exp = _experiment(frame, "regression", ["glm"])
    spans = (frame[["a", "b"]].max() - frame[["a", "b"]].min()).to_dict() | {"c": 1.0}
    model = exp.model_explain(model="glm", show="lime", sample_id=0)
    data = exp.model_explain(model="glm", show="lime", sample_id=0, original_scale=True)
    # Per unit of the data the table's slope of b is the generating 0.04; the figure draws it per model unit.
    weights = dict(zip(data.data["Feature Name"], data.data["Weight"]))
    assert weights["b"] == pytest.approx(0.04, rel=0.05)
    drawn = _lime_stems(data.figure)
    assert drawn == _lime_stems(model.figure)
    for name, span in spans.items():
        assert drawn[name] == pytest.approx(weights[name] * span, rel=1e-9), name
    assert data.figure.axes[0].get_xlabel() == ("Effect and weight, on the prediction\n"
                                                "(a number's weight per model unit: per its whole range in the data)")
    assert model.figure.axes[0].get_xlabel() == "Effect and weight, on the prediction"
    # Categories alone: their weights are the same on either scale, nothing to say.
    only_categories = _experiment(frame[["c", "y"]], "regression", ["glm"])
    result = only_categories.model_explain(model="glm", show="lime", sample_id=0, original_scale=True)
    assert result.figure.axes[0].get_xlabel() == "Effect and weight, on the prediction"
    assert _lime_stems(result.figure) == pytest.approx(dict(zip(result.data["Feature Name"], result.data["Weight"])))
