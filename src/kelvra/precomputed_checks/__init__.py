"""Single-model diagnostics on data scored elsewhere.

Each ``test_<key>`` function takes feature data, targets and the predictions
of any model, wraps them in a :class:`FakeModelPipeline`, asks the diagnose
service for one result (``DiagnoseAPI.model_diagnose(show=<key>, ...)``),
shows its message as plain text and returns it. Options left at None are not
passed, so the service's defaults apply; nothing is kept between calls.
"""

import functools
import inspect

import numpy as np
import pandas as pd

from ..exceptions import KelvraError
from ..utils import TestResult
from ..utils.validation import check_options
from ..workflow.diagnose_api import DiagnoseAPI
from ._option_docs import option_docs
from ._scored_pipeline import FakeDateSet, FakeModelPipeline

DOCSTRING = """

    Parameters
    ----------

    x : ndarray of shape (n_samples, n_features), default=None
        The covariate data.

    y : ndarray of shape (n_samples, ), default=None
        The actual response.

    prediciton : ndarray of shape (n_samples, ), default=None
        The model prediction for regression tasks and predicted class for binary classification tasks.

    prediciton_proba : ndarray of shape (n_samples, ), default=None
        The predicted probability of the positive class in binary classificaiton tasks.
        Not need for regression tasks.

    task_type : {'regression', 'classification'}, default=None
        The task type.

    feature_names : list, default=None
        Feature names.

    feature_types: list, default=None
        Feature types, can be 'numerical' or 'categorical'.

    target_name : str, default=None
        Target name.

    train_idx : array-like of shape (n_samples_train,), default=None
        If train_idx and test_idx are not None, it will be ignored.

    test_idx : array-like of shape (n_samples_test,), default=None
        If train_idx and test_idx are not None, it will be ignored.

    random_state : int, default=None
        Random seed for train / test split.
        If None, it will be 0.
"""


def _get_diagnose_result(pipeline_input, parameter_dict, key):
    """One diagnose-service result for scored data; None options are left to the service."""
    changed_parameter = {name: value for name, value in parameter_dict.items() if value is not None}
    pipeline = FakeModelPipeline(**pipeline_input)
    service = DiagnoseAPI(pipeline=pipeline)
    return service.model_diagnose(show=key, **changed_parameter)


def add_docs(docs):
    """Decorator: ``docs`` goes before the function's own documentation."""

    def wrapper(func):
        func.__doc__ = docs if func.__doc__ is None else docs + func.__doc__
        return func

    return wrapper


def _run(key, data, options):
    # The runner is looked up here at call time, so a replaced runner is used.
    result = _get_diagnose_result(parameter_dict=options, pipeline_input=data, key=key)
    result.show_message(use_widgets=False)
    return result


def _boolean_as_numbers(x):
    """True/False features as 1/0: the slicing and the figures compute bounds and widths on x.

    A bool array, nested lists of flags, and nullable and Arrow columns of numbers or flags are given as floats, a
    missing value as NaN (which the service refuses by its row): numpy reads a
    table holding them as objects. Anything else is passed as given (and
    checked by the service).
    """
    if isinstance(x, np.ndarray) and x.dtype == bool:
        return x.astype(float)
    if isinstance(x, (list, tuple)):
        # Nested lists of flags are read by numpy as a bool array: given as floats, as such an array is.
        try:
            array = np.asarray(x)
        except (TypeError, ValueError):
            return x  # lists of different lengths: refused by the service, by name
        return array.astype(float) if array.dtype == bool else x
    if isinstance(x, pd.DataFrame):
        flags = [column for column, dtype in x.dtypes.items() if pd.api.types.is_bool_dtype(dtype) or (
            pd.api.types.is_numeric_dtype(dtype) and isinstance(dtype, pd.api.extensions.ExtensionDtype))]
        if flags:
            x = x.copy()  # the caller's table stays as it is
            for column in flags:
                x[column] = x[column].to_numpy(dtype=float, na_value=np.nan)
    return x


def _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name, train_idx, test_idx,
          task_type, random_state):
    return {"x": _boolean_as_numbers(x), "y": y, "prediction": prediction, "prediction_proba": prediction_proba,
            "feature_names": feature_names, "feature_types": feature_types, "target_name": target_name,
            "train_idx": train_idx, "test_idx": test_idx, "task_type": task_type, "random_state": random_state}


# ---------------------------------------------------------------- accuracy, weak spots and overfit
@add_docs("Get accuracy result." + DOCSTRING)
def test_accuracy_table(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                        target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None):
    parameter_dict = {}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("accuracy_table", pipeline_input, parameter_dict)


@add_docs("Plot confusion matrix, ROC and Recall-Precision, only supports classifiers." + DOCSTRING)
@option_docs("figsize")
def test_accuracy_plot(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                       target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                       figsize=None):
    parameter_dict = {"figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("accuracy_plot", pipeline_input, parameter_dict)


@add_docs("Get marginal residual plot based on a given feature." + DOCSTRING)
@option_docs("show_feature", "use_test", "figsize")
def test_accuracy_residual(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                           target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                           show_feature=None, use_test=None, figsize=None):
    parameter_dict = {"show_feature": show_feature, "use_test": use_test, "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("accuracy_residual", pipeline_input, parameter_dict)


@add_docs("Get marginal frailzone result based on a given feature." + DOCSTRING)
@option_docs("slice_features", "slice_method", "metric", "bins", "threshold=frailzone_threshold", "min_samples",
             "use_test", "figsize")
def test_frailzone(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                   target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                   slice_method=None, slice_features=None, metric=None, bins=None, threshold=None, min_samples=None,
                   use_test=None, figsize=None):
    parameter_dict = {"slice_method": slice_method, "slice_features": slice_features, "metric": metric,
                      "bins": bins, "threshold": threshold, "min_samples": min_samples, "use_test": use_test,
                      "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("frailzone", pipeline_input, parameter_dict)


@add_docs("Get marginal overfit result based on a given feature." + DOCSTRING)
@option_docs("slice_features", "slice_method", "metric", "bins", "threshold=overfit_threshold", "min_samples",
             "figsize")
def test_overfit(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                 target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                 slice_method=None, slice_features=None, metric=None, bins=None, threshold=None, min_samples=None,
                 figsize=None):
    parameter_dict = {"slice_method": slice_method, "slice_features": slice_features, "metric": metric,
                      "bins": bins, "threshold": threshold, "min_samples": min_samples, "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("overfit", pipeline_input, parameter_dict)


# ---------------------------------------------------------------- reliability
@add_docs("Get empirical coverage and average bandwidth for regression or Brier Loss for classification."
          + DOCSTRING)
@option_docs("alpha=reliability_alpha")
def test_reliability_table(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                           target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                           alpha=None):
    parameter_dict = {"alpha": alpha}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("reliability_table", pipeline_input, parameter_dict)


@add_docs("Compare data distance between reliable and unreliable samples." + DOCSTRING)
@option_docs("alpha=reliability_alpha", "threshold=reliability_threshold", "distance_metric", "figsize")
def test_reliability_distance(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                              target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                              alpha=None, threshold=None, distance_metric=None, figsize=None):
    parameter_dict = {"alpha": alpha, "threshold": threshold, "distance_metric": distance_metric,
                      "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("reliability_distance", pipeline_input, parameter_dict)


@add_docs("Get marginal slicing reliability result based on a given feature." + DOCSTRING)
@option_docs("alpha=reliability_alpha", "bins", "figsize")
def test_reliability_marginal(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                              target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                              alpha=None, bins=None, threshold=None, show_feature=None, figsize=None):
    parameter_dict = {"alpha": alpha, "bins": bins, "threshold": threshold, "show_feature": show_feature,
                      "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("reliability_marginal", pipeline_input, parameter_dict)


@add_docs("Get reliability diagram, only for classifiers." + DOCSTRING)
@option_docs("alpha=reliability_alpha", "bins", "figsize")
def test_reliability_perf(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                          target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                          alpha=None, bins=None, figsize=None):
    parameter_dict = {"alpha": alpha, "bins": bins, "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("reliability_perf", pipeline_input, parameter_dict)


@add_docs("Get the calibrated predicted probability vs original predicted probability, only for classifiers."
          + DOCSTRING)
@option_docs("alpha=reliability_alpha", "figsize")
def test_reliability_calibration(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                                 target_name=None, train_idx=None, test_idx=None, task_type=None,
                                 random_state=None, alpha=None, figsize=None):
    parameter_dict = {"alpha": alpha, "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("reliability_calibration", pipeline_input, parameter_dict)


# ---------------------------------------------------------------- resilience
@add_docs("Get resilience test result in each step." + DOCSTRING)
@option_docs("resilience_method", "immu_feature", "metric", "figsize")
def test_resilience_perf(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                         target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                         resilience_method=None, immu_feature=None, metric=None, figsize=None):
    parameter_dict = {"resilience_method": resilience_method, "immu_feature": immu_feature, "metric": metric,
                      "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("resilience_perf", pipeline_input, parameter_dict)


@add_docs("Compare data distance between samples in the worst region and the remaining region." + DOCSTRING)
@option_docs("resilience_method", "immu_feature", "alpha=resilience_alpha", "n_clusters", "metric",
             "distance_metric", "psi_buckets", "figsize")
def test_resilience_distance(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                             target_name=None, train_idx=None, test_idx=None, task_type=None, random_state=None,
                             resilience_method=None, immu_feature=None, metric=None, alpha=None, n_clusters=None,
                             psi_buckets=None, distance_metric=None, figsize=None):
    parameter_dict = {"resilience_method": resilience_method, "immu_feature": immu_feature, "alpha": alpha,
                      "n_clusters": n_clusters, "metric": metric, "psi_buckets": psi_buckets,
                      "distance_metric": distance_metric, "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("resilience_distance", pipeline_input, parameter_dict)


@add_docs("Compare marginal distribution histogram between the worst region and remaining region." + DOCSTRING)
@option_docs("resilience_method", "immu_feature", "alpha=resilience_alpha", "n_clusters", "metric",
             "show_feature=resilience_show_feature", "figsize")
def test_resilience_shift_histogram(x, y, prediction, prediction_proba=None, feature_names=None,
                                    feature_types=None, target_name=None, train_idx=None, test_idx=None,
                                    task_type=None, random_state=None, resilience_method=None, immu_feature=None,
                                    alpha=None, n_clusters=None, metric=None, show_feature=None, figsize=None):
    parameter_dict = {"resilience_method": resilience_method, "immu_feature": immu_feature, "alpha": alpha,
                      "n_clusters": n_clusters, "metric": metric, "show_feature": show_feature, "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("resilience_shift_histogram", pipeline_input, parameter_dict)


@add_docs("Compare marginal distribution density between the worst region and remaining region." + DOCSTRING)
@option_docs("resilience_method", "immu_feature", "alpha=resilience_alpha", "n_clusters", "metric",
             "show_feature=resilience_show_feature", "figsize")
def test_resilience_shift_density(x, y, prediction, prediction_proba=None, feature_names=None, feature_types=None,
                                  target_name=None, train_idx=None, test_idx=None, task_type=None,
                                  random_state=None, resilience_method=None, immu_feature=None, alpha=None,
                                  n_clusters=None, metric=None, show_feature=None, figsize=None):
    parameter_dict = {"resilience_method": resilience_method, "immu_feature": immu_feature, "alpha": alpha,
                      "n_clusters": n_clusters, "metric": metric, "show_feature": show_feature, "figsize": figsize}
    pipeline_input = _data(x, y, prediction, prediction_proba, feature_names, feature_types, target_name,
                           train_idx, test_idx, task_type, random_state)
    return _run("resilience_shift_density", pipeline_input, parameter_dict)


def _answering_unknown_options(func):
    """``func`` answering a keyword it does not take with a shown message, as the services do."""
    options = list(inspect.signature(func).parameters)

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        try:
            check_options(func.__name__, kwargs, options)
        except KelvraError as exc:
            result = TestResult(msg=str(exc), msg_type=exc.msg_type, exception=exc)
            result.show_message(use_widgets=False)
            return result
        return func(*args, **kwargs)

    return wrapper


# Public functions named test_*: not test cases for a collector that imports them.
for _name, _value in list(globals().items()):
    if _name.startswith("test_") and callable(_value):
        globals()[_name] = _answering_unknown_options(_value)
        globals()[_name].__test__ = False
del _name, _value

__all__ = ["DOCSTRING", "FakeDateSet", "FakeModelPipeline", "add_docs", "test_accuracy_table",
           "test_accuracy_plot", "test_accuracy_residual", "test_frailzone", "test_overfit", "test_reliability_table",
           "test_reliability_distance", "test_reliability_marginal", "test_reliability_perf",
           "test_reliability_calibration", "test_resilience_perf", "test_resilience_distance",
           "test_resilience_shift_histogram", "test_resilience_shift_density"]
