"""A text target's classes are named by code and label wherever a view names a class."""

import numpy as np
import pandas as pd
import pytest

import kelvra
from kelvra.data.class_names import class_choices, class_code, class_name

TEXT = np.array(["approved", "denied"], dtype=object)  # sorted: class 1 is "denied"


@pytest.mark.parametrize("classes, code, name", [
    (TEXT, 1, '1 ("denied")'), (TEXT, 0, '0 ("approved")'),
    (np.array([0, 1]), 1, "1"), (np.array([0.0, 1.0]), 0, "0"),
    (np.array([1, 2]), 1, "1 (target value 2)"), (np.array([False, True]), 1, "1 (target value True)"),
    (None, 1, "1"),
])
def test_a_class_is_named_by_its_code_and_the_label_it_stands_for(classes, code, name):
    assert class_name(classes, code) == name


@pytest.mark.parametrize("classes, value, code", [
    (TEXT, "denied", 1), (TEXT, np.str_("approved"), 0), (TEXT, 1, 1), (TEXT, 0.0, 0), (TEXT, "Denied", None),
    # A code is read first: with the labels 1 and 2, 1 is class 1.
    (np.array([1, 2]), 1, 1), (np.array([1, 2]), 2, 1), (np.array([1, 2]), 3, None),
    (np.array([False, True]), True, 1), (np.array([0, 1]), "1", None),
    (TEXT, ["denied"], None), (TEXT, np.array(["denied", "approved"]), None), (TEXT, float("nan"), None),
])
def test_a_class_is_found_by_its_code_or_its_label(classes, value, code):
    assert class_code(classes, value) == code


def test_the_choices_of_a_class_option_are_the_codes_and_the_labels_that_are_not_codes():
    assert class_choices(TEXT) == [0, 1, "approved", "denied"]
    assert class_choices(np.array([0, 1])) == [0, 1] and class_choices(np.array([1, 2])) == [0, 1, 2]


@pytest.fixture(scope="module")
def text_target():
    gen = np.random.default_rng(0)
    x = gen.normal(size=(300, 2))
    frame = pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "g": gen.choice(["f", "m"], size=300),
                          "y": np.where(x[:, 0] + gen.normal(size=300) > 0, "denied", "approved")})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="classification", random_state=0, silent=True)
    exp.model_train(model="glm")
    return exp


def test_the_views_of_class_one_name_its_label(text_target):
    exp = text_target
    pdp = exp.model_explain(model="glm", show="pdp", uni_feature="a").figure.axes[0]
    assert pdp.get_ylabel() == 'Average probability of class 1 ("denied")'
    ice = exp.model_explain(model="glm", show="ice", uni_feature="a", grid_size=5, response_method="decision_function")
    assert ice.figure.axes[0].get_ylabel() == 'Decision function of class 1 ("denied")'
    perf = exp.model_diagnose(model="glm", show="reliability_perf").figure.axes
    assert [perf[0].get_ylabel(), perf[1].get_xlabel()] == ['Observed Frequency of class 1 ("denied")',
                                                           'Mean Predicted Probability of class 1 ("denied")']
    calibration = exp.model_diagnose(model="glm", show="reliability_calibration").figure.axes[0]
    assert calibration.get_xlabel() == 'Original Predicted Probability of class 1 ("denied")'


def test_a_rows_actual_class_is_named_with_the_target_it_holds(text_target):
    exp = text_target
    pipeline = exp.model_api.custom_model_dict["glm"]
    raw = np.asarray(pipeline.get_raw_data(train=True)[1])
    for sample_id in range(4):
        title = exp.model_interpret(model="glm", show="local_fi", sample_id=sample_id).figure.axes[0].get_title()
        label = raw[sample_id]
        assert title.endswith(f'| Actual: {list(TEXT).index(label)} ("{label}")'), title


def test_the_preparation_and_a_segment_by_the_target_name_the_classes(text_target):
    exp = text_target
    config = exp.data_api.get_config()  # the table data_prepare shows
    assert config.set_index("Config").loc["Classes", "Value"] == '0 ("approved"), 1 ("denied")'
    segmented = exp.model_fairness(model="glm", show="segmented", segment_feature="y", group_category=["g"],
                                   reference_group=["m"], protected_group=["f"]).data
    assert segmented["Value"].tolist() == ['0 ("approved")', '1 ("denied")']
