"""The fairness road of the Experiment facade: one service per model, comparison across models."""

import pytest
from sklearn.linear_model import LogisticRegression

import kelvra


@pytest.fixture(scope="module")
def experiment(fairness_credit_frame):
    exp = kelvra.Experiment()
    assert exp.data_loader(data=fairness_credit_frame.drop(columns=["amount"])).msg is None
    assert exp.data_prepare(target="credit", task_type="classification", silent=True).msg is None
    assert exp.model_train(model=LogisticRegression(max_iter=500), name="logit").msg is None
    assert exp.model_train(model=LogisticRegression(C=0.1, max_iter=500), name="soft").msg is None
    return exp


def test_model_fairness_keeps_its_service_and_pairs(experiment):
    first = experiment.model_fairness(model="logit", show="metrics", group_category=["sex"],
                                      reference_group=["Male"], protected_group=["Female"])
    assert first.msg is None and first.data["Protected Group"].tolist() == ["Female"]
    again = experiment.model_fairness(model="logit", show="segmented", segment_feature="race")
    assert again.msg is None and again.data.shape[0] == 3  # the pair set above is still held
    assert experiment.model_fairness(model="nope", show="metrics").msg.startswith("Unsupported value of model")


def test_model_fairness_compare_puts_models_side_by_side(experiment):
    result = experiment.model_fairness_compare(models=["logit", "soft"], show="metrics", group_category=["sex"],
                                               reference_group=["Male"], protected_group=["Female"])
    assert result.msg is None and len(result.data) == 1
    assert experiment.model_fairness_compare(models="logit", show="metrics").msg == \
        "models should be a list of trained or registered model names."


def test_a_study_can_be_repeated_and_other_groups_replace_the_pairs(experiment):
    pairs = dict(group_category=["sex"], reference_group=["Male"], protected_group=["Female"])
    first = experiment.model_fairness(model="soft", show="metrics", **pairs)
    assert first.msg is None
    # The notebook cell run again, or with another metric, class or view: the same pairs.
    for options in (dict(show="metrics"), dict(show="metrics", metric="Precision"),
                    dict(show="metrics", favorable_class=0), dict(show="segmented", segment_feature="race")):
        again = experiment.model_fairness(model="soft", **options, **pairs)
        # Served, not refused (another class may leave a ratio undefined: an info note).
        assert again.msg_type in (None, "info") and again.data is not None, options
        if options["show"] == "metrics":
            assert again.data["Protected Group"].tolist() == ["Female"]
    other = experiment.model_fairness(model="soft", show="metrics", group_category=["race"],
                                      reference_group=["A"], protected_group=["B"])
    assert other.msg == "The group pairs of the earlier study were replaced by the ones given."
    assert other.data["Protected Group"].tolist() == ["B"]
    # A refused study keeps the pairs held.
    refused = experiment.model_fairness(model="soft", show="metrics", group_category=["race"],
                                        reference_group=["C"], protected_group=["C"])
    assert refused.msg is not None
    kept = experiment.model_fairness(model="soft", show="metrics")
    assert kept.msg is None and kept.data["Protected Group"].tolist() == ["B"]
    for _ in range(2):
        compared = experiment.model_fairness_compare(models=["logit", "soft"], show="metrics", metric="Precision",
                                                     **pairs)
        assert compared.msg in (None, "The group pairs of the earlier study were replaced by the ones given.")
        assert compared.data["Protected Group"].tolist() == ["Female"]
