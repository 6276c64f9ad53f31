"""A training call trains each model with its defaults and that call's own settings.

Random histories of training and comparison calls are held against a fresh
experiment brought to the same state (each model trained by its last call
alone): the models answer the test rows alike, bit for bit, and so do the
leaderboard and the comparison.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvra
from kelvra.diagnoser.fairness.comparison import NO_PAIRS_FOR_THE_MODELS

SETTINGS = {"glm": [{}, {"l1_regularization": 0.05}, {"l2_regularization": 0.05},
                    {"l1_regularization": 0.05, "l2_regularization": 0.05}, {"l1_regularization": 0.0}],
            "xgb2": [{}, {"n_estimators": 5}, {"n_estimators": 20, "eta": 0.1}, {"n_estimators": 100}]}


@pytest.fixture(scope="module")
def frame():
    gen = np.random.default_rng(8)
    n = 160
    x = gen.normal(size=(n, 4))
    logit = 1.5 * x[:, 0] - x[:, 1] + 0.7 * x[:, 2] * x[:, 3]
    table = pd.DataFrame(x, columns=["a", "b", "c", "d"])
    table["label"] = (gen.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return table


def new_experiment(frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="label", task_type="classification", silent=True)
    return exp


def answers(exp, name):
    pipeline = exp.model_api.custom_model_dict[name]
    return pipeline.estimator.predict_proba(pipeline.get_data(test=True)[0])


TRAINING = st.tuples(st.just("train"), st.sampled_from(["glm", "xgb2"]), st.integers(0, 4))
COMPARING = st.just(("compare", None, None))
FRESH = {}


def fresh_answers(frame, state):
    """What a fresh experiment answers after training each model of ``state`` (name -> settings index) once."""
    key = tuple(sorted(state.items()))
    if key not in FRESH:
        exp = new_experiment(frame)
        for name, index in key:
            exp.model_train(model=name, params={name: SETTINGS[name][index]})
        compared = exp.model_compare(models=["glm", "xgb2"], show="accuracy_plot") if len(state) == 2 else None
        plt.close("all")
        FRESH[key] = ({name: answers(exp, name) for name in state}, _board_of(exp),
                      None if compared is None else compared.data)
    return FRESH[key]


def _board_of(exp):
    return exp.model_api.get_leaderboard().drop(columns="Time").set_index("Model").sort_index()


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(history=st.lists(st.one_of(TRAINING, COMPARING), min_size=2, max_size=5))
def test_every_training_call_answers_as_on_a_fresh_experiment(frame, history):
    exp = new_experiment(frame)
    state = {}
    for kind, name, index in history:
        if kind == "train":
            index %= len(SETTINGS[name])
            given_settings = SETTINGS[name][index]
            result = exp.model_train(model=name, params={name: given_settings} if given_settings else None)
            assert result.exception is None, result.msg
            changed = {key: value for key, value in given_settings.items()
                       if value != exp.model_api.model_item[name][key][3]}
            if changed:
                shown = ", ".join(f"{key}={value!r}" for key, value in changed.items())
                assert f'"{name}" was trained with {shown}; its other parameters are at their defaults.' in result.msg
            else:
                assert result.msg is None or "was trained with" not in result.msg
            state[name] = index
        elif len(state) == 2:
            compared = exp.model_compare(models=["glm", "xgb2"], show="accuracy_plot")
            plt.close("all")
            pd.testing.assert_frame_equal(compared.data, fresh_answers(frame, state)[2])
        if not state:
            continue
        fresh_models, fresh_board, _ = fresh_answers(frame, state)
        for trained in state:
            np.testing.assert_array_equal(answers(exp, trained), fresh_models[trained])
        pd.testing.assert_frame_equal(_board_of(exp), fresh_board)


def test_the_pages_configuration_is_not_read_by_a_training_call(frame):
    exp = new_experiment(frame)
    api = exp.model_api
    # What a run of the training page leaves on the service.
    api.model_config = api.model_config_setting({"xgb2": {"n_estimators": 5}})
    api.model_list = ["xgb2"]
    assert exp.model_train(model="xgb2").msg is None
    assert api.custom_model_dict["xgb2"].estimator.n_estimators == 100
    # ... and the call leaves it as the page set it.
    assert api.model_config["xgb2"]["n_estimators"] == 5 and api.model_list == ["xgb2"]
    fresh = new_experiment(frame)
    fresh.model_train(model="xgb2")
    np.testing.assert_array_equal(answers(exp, "xgb2"), answers(fresh, "xgb2"))


PAIRS = {"group_category": ["a_level", "b_level"], "reference_group": ["low", "low"],
         "protected_group": ["high", "high"]}


def test_a_retrain_says_which_pairs_it_discarded_and_the_studies_say_so_next(frame):
    table = frame.assign(a_level=np.where(frame["a"] > 0, "high", "low"), b_level=np.where(frame["b"] > 0, "high",
                                                                                         "low"))
    exp = new_experiment(table)
    exp.model_train(model=["glm", "xgb2"])
    assert exp.model_fairness(model="glm", show="metrics", **PAIRS).exception is None
    assert exp.model_fairness_compare(models=["glm", "xgb2"], show="metrics", **PAIRS).exception is None
    assert exp.model_fairness(model="xgb2", show="metrics", **PAIRS).exception is None
    plt.close("all")
    assert exp.model_train(model="glm").msg == (
        'Training "glm" again discarded the 2 fairness group pairs set for it, the 2 set for the fairness comparison '
        'of "glm" and "xgb2" and the results kept for it.')
    compared = exp.model_fairness_compare(models=["glm", "xgb2"], show="metrics")
    assert compared.msg == (NO_PAIRS_FOR_THE_MODELS + ' The 2 fairness group pairs set for this comparison were discarded '
                            'when "glm" was trained again; set them again.') and compared.msg_type == "error"
    own = exp.model_fairness(model="glm", show="metrics")
    assert own.msg == ('No group selected. The 2 fairness group pairs set for "glm" were discarded when it was '
                       'trained again; set them again.')
    # The other model's study kept its pairs; set again, the comparison answers as before and says no more.
    assert exp.model_fairness(model="xgb2", show="metrics").exception is None
    assert exp.model_fairness_compare(models=["glm", "xgb2"], show="metrics", **PAIRS).msg is None
    assert exp.model_fairness_compare(models=["glm", "xgb2"], show="metrics").msg is None
    plt.close("all")
    # Only the comparison holds pairs over "glm" now: the message names them alone.
    assert exp.model_train(model="glm").msg == (
        'Training "glm" again discarded the 2 fairness group pairs set for the fairness comparison of "glm" and '
        '"xgb2" and the results kept for it.')


def test_one_discarded_pair_is_said_as_one(frame):
    exp = new_experiment(frame.assign(a_level=np.where(frame["a"] > 0, "high", "low")))
    exp.model_train(model=["glm", "tree"])
    one = {key: value[:1] for key, value in PAIRS.items()}
    assert exp.model_fairness(model="glm", show="metrics", **one).exception is None
    assert exp.model_fairness_compare(models=["glm", "tree"], show="metrics", **one).exception is None
    plt.close("all")
    exp.model_train(model="glm")
    assert exp.model_fairness(model="glm", show="metrics").msg == (
        'No group selected. The 1 fairness group pair set for "glm" was discarded when it was trained again; '
        "set it again.")
    assert exp.model_fairness_compare(models=["glm", "tree"], show="metrics").msg.endswith(
        ' The 1 fairness group pair set for this comparison was discarded when "glm" was trained again; set it again.')


@pytest.mark.parametrize("refused", [{"metric": "R2"}, {"favorable_threshold": 2}])
def test_a_study_refused_while_it_sets_its_pairs_is_not_told_to_set_them(frame, refused):
    # The pairs discarded by a training are said until they are set again; a call that sets them and is
    # refused for another option answers as in a new experiment, and a later call that sets none is told.
    table = frame.assign(a_level=np.where(frame["a"] > 0, "high", "low"))
    one = {key: value[:1] for key, value in PAIRS.items()}
    exp, fresh = new_experiment(table), new_experiment(table)
    for session in (exp, fresh):
        session.model_train(model=["glm", "tree"])
    assert exp.model_fairness(model="glm", show="metrics", **one).exception is None
    assert exp.model_fairness_compare(models=["glm", "tree"], show="metrics", **one).exception is None
    plt.close("all")
    exp.model_train(model="glm")
    expected = fresh.model_fairness(model="glm", show="metrics", **one, **refused).msg
    assert expected and "discarded" not in expected
    assert exp.model_fairness(model="glm", show="metrics", **one, **refused).msg == expected
    assert exp.model_fairness_compare(models=["glm", "tree"], show="metrics", **one, **refused).msg == \
        fresh.model_fairness_compare(models=["glm", "tree"], show="metrics", **one, **refused).msg
    assert exp.model_fairness(model="glm", show="metrics").msg.endswith(
        'The 1 fairness group pair set for "glm" was discarded when it was trained again; set it again.')
