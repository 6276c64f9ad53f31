"""scikit-learn's estimator checks on the GLM and GAM estimators.

Each expected failure names a check that cannot apply to a documented
behaviour of the estimator, with the reason.
"""

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from kelvra.models.gam import GAMClassifier, GAMRegressor
from kelvra.models.glm import GLMClassifier, GLMRegressor

from .estimator_checks import run_estimator_check

OWN_COLUMN_MESSAGE = "prediction refuses another column count with its own documented message"
NO_ZERO_WEIGHT_ERROR_GLM = ("the GLM leaves weights without a positive entry to scikit-learn, "
                            "whose error does not mention the weights")
ZERO_WEIGHT_MESSAGE = 'weights without a positive entry are refused with the documented "Invalid sample_weight"'
MULTICLASS_MESSAGE = 'a third label is refused with the documented "multi-classification not supported"'
TRANSLATED_PARAMETERS = ("fit and set_params translate l1_regularization/l2_regularization into the "
                         "scikit-learn penalty parameters (alpha, C, penalty, solver), which they write")
RESCALED_WEIGHTS = ("weights are rescaled to sum to the row count, so the smoothing penalty weighs "
                    "differently than for repeated rows")
FACADE_RETURNS_ENGINE = "the facade's fit and set_params return the engine, which does the work, not the facade"
UNKINDED_GAM = ("an unfitted GAM has no estimator kind (documented), so the generic checks train the "
                "binary classifier on a three-class target; its classifier behaviour is tested in test_gam.py")


def expected_failures(estimator):
    if isinstance(estimator, GLMRegressor):
        return {
            "check_estimators_fit_returns_self": FACADE_RETURNS_ENGINE,
            "check_readonly_memmap_input": FACADE_RETURNS_ENGINE,
            "check_parameters_default_constructible": FACADE_RETURNS_ENGINE,
            "check_do_not_raise_errors_in_init_or_set_params": TRANSLATED_PARAMETERS,
            "check_n_features_in_after_fitting": OWN_COLUMN_MESSAGE,
            "check_all_zero_sample_weights_error": NO_ZERO_WEIGHT_ERROR_GLM,
        }
    if type(estimator).__name__ == "GLMClassifier":  # the logistic engine
        return {
            "check_estimators_overwrite_params": TRANSLATED_PARAMETERS,
            "check_dont_overwrite_parameters": TRANSLATED_PARAMETERS,
            "check_set_params": TRANSLATED_PARAMETERS,
            "check_do_not_raise_errors_in_init_or_set_params": TRANSLATED_PARAMETERS,
            "check_n_features_in_after_fitting": OWN_COLUMN_MESSAGE,
            "check_all_zero_sample_weights_error": NO_ZERO_WEIGHT_ERROR_GLM,
            "check_classifier_not_supporting_multiclass": MULTICLASS_MESSAGE,
        }
    failures = {
        "check_n_features_in_after_fitting": OWN_COLUMN_MESSAGE,
        "check_all_zero_sample_weights_error": ZERO_WEIGHT_MESSAGE,
    }
    if isinstance(estimator, GAMClassifier):
        failures.update({name: UNKINDED_GAM for name in (
            "check_fit_score_takes_y", "check_estimators_overwrite_params", "check_dont_overwrite_parameters",
            "check_estimators_fit_returns_self", "check_readonly_memmap_input", "check_n_features_in_after_fitting",
            "check_positive_only_tag_during_fit", "check_sample_weights_list",
            "check_sample_weight_equivalence_on_dense_data", "check_dtype_object",
            "check_f_contiguous_array_estimator", "check_methods_sample_order_invariance",
            "check_methods_subset_invariance", "check_dict_unchanged", "check_fit2d_predict1d")})
    else:
        failures["check_sample_weight_equivalence_on_dense_data"] = RESCALED_WEIGHTS
    return failures


ESTIMATORS = [
    GLMRegressor(),
    GLMClassifier(),
    GAMRegressor(n_splines=5, max_iter=30),
    GAMClassifier(n_splines=5, max_iter=30),
]


@pytest.mark.filterwarnings("ignore")
@parametrize_with_checks(ESTIMATORS, expected_failed_checks=expected_failures, xfail_strict=True)
def test_scikit_learn_estimator_checks(estimator, check, request):
    run_estimator_check(estimator, check, request)
