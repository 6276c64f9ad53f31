"""The fairness comparison page opens on the models named, as the other comparison page does."""

from sklearn.linear_model import LogisticRegression

import kelvra


def test_the_fairness_comparison_page_opens_on_the_models_named(shown, recorder, credit_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=credit_frame)
    exp.data_prepare(target="default", task_type="classification", silent=True)
    for name, c in (("a", 1.0), ("b", 0.1), ("c", 0.01)):
        assert exp.model_train(model=LogisticRegression(C=c), name=name).msg is None
    for _ in range(2):  # the cell run again
        assert exp.model_fairness_compare(models=["a", "c"]) is None
    assert len(shown) == 2 and ("fairness_compare", ("a", "c")) in exp._services
    compared = exp._services[("fairness_compare", ("a", "c"))][1]
    assert list(compared.fairness_compare.fairness_dict) == ["a", "c"]
    assert exp.model_fairness_compare() is None and ("fairness_compare", ("a", "b", "c")) in exp._services
    # With a view named, an ordinary call.
    result = exp.model_fairness_compare(models=["a", "c"], show="metrics", group_category=["gender"],
                                        reference_group=["male"], protected_group=["female"])
    assert result.msg is None and len(shown) == 3
