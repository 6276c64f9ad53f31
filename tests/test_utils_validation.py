"""Argument checks: every entry form, None handling and the type strictness."""

import numpy as np
import pandas as pd
import pytest

from kelvra.exceptions import KelvraError
from kelvra.utils import parameter_check, render_validation

NAMES = ["X0", "X1", "X2"]
COLUMNS = pd.Index(["X0", "X1", "X2", "target"])
ALPHAS = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
UNI_BI = ["uni_feature", "bi_features"]

PASSING = {
    "None passes with flag False": [None, "bins", int, False],
    "int": [3, "bins", int, False],
    "numpy int for int": [np.int64(3), "bins", int, False],
    "float": [0.5, "alpha", float, False],
    "int for float": [30, "metric_threshold", float, False],
    "numpy int for float": [np.int32(30), "metric_threshold", float, False],
    "numpy float for float": [np.float32(0.5), "alpha", float, False],
    "bool": [True, "use_test", bool, False],
    "numpy bool": [np.bool_(False), "use_test", bool, False],
    "tuple": [(8, 6), "figsize", tuple, True],
    "dict": [{"X0": [1, 2]}, "binning_dict", dict, False],
    "ndarray": [np.arange(3), "train_idx", np.ndarray, False],
    "member of list": ["MSE", "metric", ["MSE", "MAE", "R2"], False],
    "member of pandas Index": ["target", "target", COLUMNS, True],
    "float member by ==": [np.float64(0.1), "alpha", ALPHAS, False],
    "text None is a value": ["None", "immu_feature", ["None"] + NAMES, False],
    "list of members": [["X0", "X2"], "perturb_features", list, False, NAMES],
    "empty list of members": [[], "perturb_features", list, False, NAMES],
    "list of members of an Index": [["X0", "target"], "group_category", list, False, COLUMNS],
    "list of float items": [[0.99, 1], "threshold", list, True, float],
    "list without members": [["a", 1], "reference_group", list, False],
    "group: first value only": [["X0", None], UNI_BI, [NAMES, list], True, NAMES],
    "group: second value only": [[None, ["X0", "X1"]], UNI_BI, [NAMES, list], True, NAMES],
    "group: both values": [["X2", ["X0", "X1"]], UNI_BI, [NAMES, list], True, NAMES],
    "group: one pair item is not our business": [[None, ["X0"]], UNI_BI, [NAMES, list], True, NAMES],
    "group: one-value form": [["X1"], ["uni_feature"], [NAMES, list], True, NAMES],
    "group: nothing given, not required": [[None, None], UNI_BI, [NAMES, list], False, NAMES],
}

FAILING = {
    "None refused with flag True": ([None, "slice_feature", NAMES, True], "Unsupported value of slice_feature."),
    "None refused for a type": ([None, "sample_id", int, True], "Unsupported value of sample_id."),
    "bool is no int": ([True, "bins", int, False], "bins should be an integer."),
    "numpy bool is no int": ([np.bool_(True), "bins", int, False], "bins should be an integer."),
    "bool is no float": ([False, "alpha", float, False], "alpha should be a float."),
    "float is no int": ([1.5, "bins", int, False], "bins should be an integer."),
    "text is no int": (["3", "bins", int, False], "bins should be an integer."),
    "text is no bool": (["yes", "original_scale", bool, False], "original_scale should be a bool."),
    "number is no bool": ([1, "original_scale", bool, False], "original_scale should be a bool."),
    "list is no tuple": ([[8, 6], "figsize", tuple, False], "figsize should be a tuple."),
    "tuple is no list": ([("a",), "weighted", list, False], "weighted should be a list."),
    "list is no ndarray": ([[1, 2], "train_idx", np.ndarray, False], "train_idx should be a numpy array."),
    "list is no dict": ([[], "binning_dict", dict, False], "binning_dict should be a dict."),
    "not a member": (["AUC", "metric", ["MSE", "MAE", "R2"], False], "Unsupported value of metric."),
    "float not a member": ([0.15, "alpha", ALPHAS, False], "Unsupported value of alpha."),
    "float by == only": ([0.1 + 0.2, "alpha", [0.3], False], "Unsupported value of alpha."),
    "bare text for a list": (["X0", "perturb_features", list, False, NAMES], "perturb_features should be a list."),
    "list item not a member": ([["X0", "Z"], "perturb_features", list, False, NAMES],
                               "Unsupported value of perturb_features."),
    "list item not of item type": ([[0.9, "x"], "threshold", list, True, float], "threshold should be a list of float."),
    "bool item not a float": ([[0.9, True], "threshold", list, True, float], "threshold should be a list of float."),
    "list against an Index": ([["X0"], "target", COLUMNS, False], "Unsupported value of target."),
    "dict against an Index": ([{"X0": 1}, "target", COLUMNS, False], "Unsupported value of target."),
    "unhashable item against an Index": ([[["X0"]], "group_category", list, False, COLUMNS],
                                         "Unsupported value of group_category."),
    "array against a list": ([np.array(["X0", "X1"]), "target", NAMES, False], "Unsupported value of target."),
    "one-item array is no single value": ([np.array(["X0"]), "target", NAMES, False], "Unsupported value of target."),
    "group: nothing given": ([[None, None], UNI_BI, [NAMES, list], True, NAMES],
                             "One of uni_feature, bi_features should be given."),
    "group: one-value form, missing": ([[None], ["uni_feature"], [NAMES, list], True, NAMES],
                                       "Unsupported value of uni_feature."),
    "group: first checked even with second": ([["Z", ["X0", "X1"]], UNI_BI, [NAMES, list], True, NAMES],
                                              "Unsupported value of uni_feature."),
    "group: bare text pair": ([[None, "X0"], UNI_BI, [NAMES, list], True, NAMES], "bi_features should be a list."),
    "group: pair with a stranger": ([[None, ["X0", "Z"]], UNI_BI, [NAMES, list], True, NAMES],
                                    "Unsupported value of bi_features."),
}


@pytest.mark.parametrize("entry", PASSING.values(), ids=PASSING.keys())
def test_render_validation_accepts(entry):
    assert render_validation([entry]) is None


@pytest.mark.parametrize("entry, message", FAILING.values(), ids=FAILING.keys())
def test_render_validation_refuses_with_a_clean_error(entry, message):
    with pytest.raises(KelvraError) as info:
        render_validation([entry])
    assert str(info.value) == message
    assert type(info.value) is KelvraError


def test_render_validation_checks_in_order_and_passes_an_empty_group():
    render_validation([])
    entries = [[1, "bins", int, False], ["x", "alpha", float, False], [[8, 6], "figsize", tuple, False]]
    with pytest.raises(KelvraError, match=r"^alpha should be a float\.$"):
        render_validation(entries)


def test_render_validation_leaves_the_entries_untouched():
    values = ["X0", "X1"]
    entry = [values, "perturb_features", list, False, NAMES]
    render_validation([entry])
    assert entry[0] is values and values == ["X0", "X1"] and NAMES == ["X0", "X1", "X2"]


SHOW_KEYS = ["pfi", "pdp"] + ["ale"]


@pytest.mark.parametrize(
    "value, allowed, flag, ok",
    [
        ("pdp", SHOW_KEYS, True, True),
        ("ale", SHOW_KEYS, True, True),
        ("nope", SHOW_KEYS, True, False),
        (None, SHOW_KEYS, True, False),
        (None, SHOW_KEYS, False, True),
        (["pdp"], SHOW_KEYS, True, False),
        ("target", COLUMNS, True, True),
    ],
)
def test_parameter_check(value, allowed, flag, ok):
    if ok:
        assert parameter_check(value, "show", allowed, flag) is None
    else:
        with pytest.raises(KelvraError, match=r"^Unsupported value of show\.$"):
            parameter_check(value, "show", allowed, flag)


def test_malformed_entries_are_programming_errors():
    # A wrong entry is a bug in the calling service: it must not pass for a user mistake.
    with pytest.raises(ValueError):
        render_validation([[1, "bins", int]])
    with pytest.raises(TypeError):
        render_validation([["a", "name", "abc", False]])
    with pytest.raises(ValueError):
        render_validation([[["a", None], ["uni_feature"], [NAMES, list], True, NAMES]])
