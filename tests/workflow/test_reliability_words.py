"""Reliability views refuse what they cannot read, in the same words on every road."""

import numpy as np
import pandas as pd
import pytest

import kelvra

SENTENCE = "The reliability test needs at least 3 test samples."


def _experiment(task_type, n, test_ratio, models, target=None, seed=0):
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": gen.normal(size=n), "b": gen.normal(size=n)})
    frame["y"] = (frame["a"] > 0).astype(int) if task_type == "classification" else frame["a"] + gen.normal(size=n)
    if target is not None:
        frame["y"] = target(frame, gen)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(silent=True)
    exp.data_prepare(target="y", task_type=task_type, test_ratio=test_ratio, silent=True)
    assert exp.model_train(model=models).msg is None
    return exp


@pytest.fixture(scope="module")
def classifier():
    noisy = lambda frame, gen: (frame["a"] + gen.normal(size=len(frame)) > 0).astype(int)  # noqa: E731
    return _experiment("classification", 300, 0.3, ["glm", "tree"], target=noisy)


@pytest.mark.parametrize("call, show", [
    ("model_diagnose", "reliability_table"), ("model_diagnose", "reliability_distance"),
    ("model_diagnose", "reliability_marginal"), ("model_compare", "reliability_perf"),
    ("model_compare", "reliability_bandwidth"),
])
def test_a_classifiers_reliability_refuses_alpha_by_name(classifier, call, show):
    models = {"model": "glm"} if call == "model_diagnose" else {"models": ["glm", "tree"]}
    plain = getattr(classifier, call)(show=show, **models)
    assert plain.data is not None or plain.figure is not None, plain.msg
    refused = getattr(classifier, call)(show=show, alpha=0.2, **models)
    assert refused.msg.startswith(f"alpha is not an option of {show}.") and refused.data is None
    # The refusal changed nothing: the same answer as before.
    again = getattr(classifier, call)(show=show, **models)
    if isinstance(plain.data, pd.DataFrame):
        pd.testing.assert_frame_equal(again.data, plain.data)


def test_a_regressions_reliability_still_reads_alpha():
    exp = _experiment("regression", 300, 0.3, ["glm", "tree"])
    tables = [exp.model_diagnose(model="glm", show="reliability_table", alpha=alpha).data for alpha in (0.1, 0.4)]
    # A larger error rate: narrower intervals, and a lower coverage.
    assert tables[1]["Average Bandwidth"].item() < tables[0]["Average Bandwidth"].item()
    assert exp.model_compare(models=["glm", "tree"], show="reliability_bandwidth", alpha=0.4).msg is None


@pytest.mark.parametrize("task_type, n, test_ratio, seed, shows", [
    ("regression", 10, 0.2, 0, ["reliability_coverage", "reliability_bandwidth"]),
    ("classification", 40, 0.05, 4, ["reliability_bandwidth"]),  # a seed whose two test rows hold both classes
])
def test_two_test_rows_get_the_same_sentence_from_the_comparison_and_the_diagnosis(task_type, n, test_ratio, seed,
                                                                                    shows):
    exp = _experiment(task_type, n, test_ratio, ["glm", "tree"], seed=seed)
    assert len(exp.dataset.test_idx) == 2
    assert exp.model_diagnose(model="glm", show="reliability_table").msg == SENTENCE
    for show in shows:
        result = exp.model_compare(models=["glm", "tree"], show=show)
        assert (result.msg, result.msg_type) == (SENTENCE, "error"), show


def test_every_width_0_is_said_whatever_the_threshold():
    # A tree on a separable target: its probabilities, and their calibration, are 0 or 1.
    exp = _experiment("classification", 300, 0.3, ["tree"])
    for threshold in (0.5, 1.1, 10.0):
        result = exp.model_diagnose(model="tree", show="reliability_distance", threshold=threshold)
        assert result.msg == ("Every width is 0 (the calibrated probabilities are all 0 or 1), so no sample is less "
                              "reliable than another at any threshold: there are no distances to show.")
        assert result.data is None
    service = exp._services[("diagnose", "tree")][1]
    assert not np.any(service._reliability_diagnoser(0.1).method.width)
