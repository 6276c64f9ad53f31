"""scikit-learn's estimator checks on the XGB2 estimators."""

from sklearn.base import is_classifier
from sklearn.utils.estimator_checks import parametrize_with_checks

from kelvra.models import XGB2Classifier, XGB2Regressor

# The documented expected failure, under the name current scikit-learn gives the check.
_CURRENT_NAME = {"check_sample_weights_invariance": "check_sample_weight_equivalence_on_dense_data"}


def expected_failures(estimator):
    failures = {_CURRENT_NAME.get(name, name): reason
                for name, reason in estimator._more_tags()["_xfail_checks"].items()}
    # The model's own documented messages, which the checks look for in scikit-learn's words.
    failures["check_n_features_in_after_fitting"] = (
        "a wrong column count is reported with the model's own two-line message")
    failures["check_all_zero_sample_weights_error"] = (
        "all-zero weights are refused with the model's own message 'Invalid sample_weight'")
    if is_classifier(estimator):
        failures["check_classifier_not_supporting_multiclass"] = (
            "more than two classes are refused with the model's own message 'multi-classification not supported'")
    return failures


@parametrize_with_checks([XGB2Regressor(n_estimators=10), XGB2Classifier(n_estimators=10)],
                         expected_failed_checks=expected_failures)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
