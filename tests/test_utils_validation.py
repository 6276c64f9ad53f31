"""Argument checks: every entry form, None handling and the type strictness."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from kelvra.exceptions import KelvraError
from kelvra.utils import parameter_check, render_validation
from kelvra.utils.validation import (FIGSIZE, Count, NonEmptyList, Number, RowId, check_flag, check_number,
                                     check_options, check_row_id, shown_level, shown_value)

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
    # The sentence first; a refusal from a fixed set goes on with the choices.
    assert str(info.value).startswith(message)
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
        with pytest.raises(KelvraError, match=r'^Unsupported value of show\. The choices are "pfi", "pdp", "ale"\.$'):
            parameter_check(value, "show", allowed, flag)


def test_malformed_entries_are_programming_errors():
    # A wrong entry is a bug in the calling service: it must not pass for a user mistake.
    with pytest.raises(ValueError):
        render_validation([[1, "bins", int]])
    with pytest.raises(TypeError):
        render_validation([["a", "name", "abc", False]])
    with pytest.raises(ValueError):
        render_validation([[["a", None], ["uni_feature"], [NAMES, list], True, NAMES]])


# ------------------------------------------------------------------ choices, counts, numbers, rows
def test_refusals_from_a_long_set_name_the_closest_values():
    columns = [f"col{i}" for i in range(30)] + ["wage", "age"]
    with pytest.raises(KelvraError) as info:
        parameter_check("Wage", "target", columns, True)
    assert str(info.value) == 'Unsupported value of target. The closest are "wage", "age".'
    with pytest.raises(KelvraError) as info:
        parameter_check("zzz", "target", columns, True)
    assert str(info.value).startswith('Unsupported value of target. The choices are "col0", "col1"')
    assert str(info.value).endswith(", ... (32 in all).")
    with pytest.raises(KelvraError, match=r'^Unsupported value of perturb_features\. The choices are "X0", "X1", "X2"\.$'):
        render_validation([[["X0", "Z"], "perturb_features", list, False, NAMES]])


ODD = [None, np.nan, np.inf, -np.inf, -1, 0, 2**63, True, np.bool_(False), "", [], (0, 0), 2.0, np.arange(2)]


@pytest.mark.parametrize("value", ODD, ids=repr)
def test_a_count_takes_only_integers_within_its_range(value):
    with pytest.raises(KelvraError, match=r"^grid_size should be an integer from 1 to 50\.$"):
        render_validation([[value, "grid_size", Count(50), True]])


def test_a_count_takes_its_ends_and_numpy_integers():
    render_validation([[1, "bins", Count(50), True], [np.int64(50), "bins", Count(50), True],
                       [0, "min_samples", Count(10, low=0), True], [None, "bins", Count(50), False]])


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf, -0.5, True, "1", None, np.array([0.5])], ids=repr)
def test_a_number_is_finite_and_within_its_range(value):
    with pytest.raises(KelvraError, match=r"^threshold should be a finite non-negative number\.$"):
        render_validation([[value, "threshold", Number(0), True]])
    render_validation([[0, "threshold", Number(0), True], [1e9, "threshold", Number(0), True]])
    with pytest.raises(KelvraError, match=r"^alpha should be a finite number within \(0, 1\]\.$"):
        check_number(0, "alpha", 0, 1, low_open=True)


# An int no float holds is answered as the float past the same end: (bounds, the float, the message).
@pytest.mark.parametrize("bounds, alike, message", [
    ((0, 1), 2.0, r"^alpha should be a finite number within \[0, 1\]\.$"),
    ((0,), np.inf, r"^alpha should be a finite non-negative number\.$"),
    ((), np.inf, r"^alpha should be a finite number\.$"),
    ((0, 1000), 2000.0, r"^alpha should be a finite number within \[0, 1000\]\.$"),
])
def test_an_int_past_the_float_range_gets_the_range_message(bounds, alike, message):
    for value in (10**400, -10**400, 2**1024, alike):
        with pytest.raises(KelvraError, match=message):
            check_number(value, "alpha", *bounds)
    assert check_number(2**1023, "alpha") == 2**1023  # the largest power of two a float holds
    assert shown_value(10**400) == "an integer of 401 digits" and shown_value(-(10**50)) == "an integer of 51 digits"


@pytest.mark.parametrize("value", [(0, 0), (8,), ("a", "b"), (8, np.inf), (8, np.nan), (True, 6), [8, 6], None])
def test_figsize_is_two_positive_finite_numbers(value):
    with pytest.raises(KelvraError, match=r"^figsize should be a tuple of two positive numbers\.$"):
        render_validation([[value, "figsize", FIGSIZE, True]])
    render_validation([[(8, 6.5), "figsize", FIGSIZE, True], [(np.int64(3), np.float32(2)), "figsize", FIGSIZE, True]])


def test_figsize_is_bounded_in_pixels_at_the_figures_dpi(monkeypatch):
    import matplotlib

    # A huge figure would allocate its whole bitmap: the bound follows the dpi.
    # Below one pixel a side nothing can be saved: matplotlib writes an empty image, or fails on NaN.
    render_validation([[(50, 0.5), "figsize", FIGSIZE, True], [(0.01, 0.01), "figsize", FIGSIZE, True]])
    for value in [(50.01, 6), (8, 10**4), (700, 700), (5e-324, 5), (0.001, 0.001), (8, 0.0099)]:
        with pytest.raises(KelvraError, match=r"^figsize should be from 0\.01 to 50 inches a side "
                                              r"\(1 to 5,000 pixels at 100 dpi\)\.$"):
            render_validation([[value, "figsize", FIGSIZE, True]])
    monkeypatch.setitem(matplotlib.rcParams, "figure.dpi", 200)
    for value in [(30, 6), (0.004, 6)]:
        with pytest.raises(KelvraError, match=r"from 0\.005 to 25 inches a side \(1 to 5,000 pixels at 200 dpi\)"):
            render_validation([[value, "figsize", FIGSIZE, True]])


@settings(max_examples=60, deadline=None)
@given(st.tuples(st.floats(min_value=5e-324, max_value=2), st.floats(min_value=5e-324, max_value=2)))
def test_every_small_figsize_accepted_can_be_saved(size):
    import io

    import matplotlib.pyplot as plt

    try:
        render_validation([[size, "figsize", FIGSIZE, True]])
    except KelvraError:
        assert min(size) < 0.01
        return
    figure = plt.figure(figsize=size, dpi=100)
    try:
        figure.add_subplot().plot([0, 1])
        figure.savefig(io.BytesIO(), format="png")
    finally:
        plt.close(figure)


def test_row_ids_and_lists():
    assert check_row_id(np.int64(3), "sample_id", 4) == 3
    for value in (-1, 4, True, 1.0, None, np.array([1])):
        with pytest.raises(KelvraError, match=r"^sample_id should be an integer from 0 to 3\.$"):
            check_row_id(value, "sample_id", 4)
    with pytest.raises(KelvraError, match=r"^There is no row to choose by sample_id\.$"):
        check_row_id(0, "sample_id", 0)
    pair = NonEmptyList(NAMES, 2, what="two feature names")
    for value, message in [([], r"^reference_group should be a list of at least one item\.$"),
                           ("a", r"^reference_group should be a list\.$")]:
        with pytest.raises(KelvraError, match=message):
            render_validation([[value, "reference_group", NonEmptyList(), False]])
    with pytest.raises(KelvraError, match=r"^bi_features should hold two feature names\.$"):
        render_validation([[["X0"], "bi_features", pair, False]])
    with pytest.raises(KelvraError, match=r"^Unsupported value of bi_features\."):
        render_validation([[["X0", "Z"], "bi_features", pair, False]])
    # A missing pair in a one-value group: no choices to list from a rule.
    with pytest.raises(KelvraError, match=r"^Unsupported value of bi_features\.$"):
        render_validation([[[None], ["bi_features"], [pair], True]])
    with pytest.raises(KelvraError, match=r"^use_test should be a bool\.$"):
        check_flag(np.array([True, False]), "use_test")
    # As an entry the row count is read only when the row is checked, and None is refused with the range.
    counted = []
    rows = RowId(lambda: counted.append(1) or 5)
    assert counted == []
    for value in (None, 5, 1.5):
        with pytest.raises(KelvraError, match=r"^sample_id should be an integer from 0 to 4\.$"):
            render_validation([[value, "sample_id", rows, True]])
    render_validation([[4, "sample_id", rows, True]])


def test_unknown_options_are_named_with_the_calls_options():
    check_options("eda", {"show": 1}, ["show", "figsize"])
    with pytest.raises(KelvraError, match=r"^bogus is not an option of eda\. Its options are show, figsize\.$"):
        check_options("eda", {"show": 1, "bogus": 2}, ["show", "figsize"])
    with pytest.raises(KelvraError, match=r"^a, b are not options of eda\. Its options are show\.$"):
        check_options("eda", {"a": 1, "b": 2}, ["show"])
    with pytest.raises(KelvraError, match=r'^"q{40}\.\.\." \(a text of 10,000 characters\) is not an option of eda\.'):
        check_options("eda", {"q" * 10_000: 1}, ["show"])


# (value, as echoed, as echoed with its type)
ECHO_CASES = [
    ("abc", "abc", 'str "abc"'),
    ("q" * 10_000, '"' + "q" * 40 + '..." (a text of 10,000 characters)', '"' + "q" * 40 + '..." (a text of 10,000 characters)'),
    (pd.DataFrame(np.zeros((30, 3))), "a DataFrame of 30 rows and 3 columns", "a DataFrame of 30 rows and 3 columns"),
    (pd.Series(range(7)), "a Series of 7 values", "a Series of 7 values"),
    (np.zeros((2, 2)), "a numpy array of shape (2, 2)", "a numpy array of shape (2, 2)"),
    (["q" * 100], "a list of 1 item", "a list of 1 item"),
    ({i: i for i in range(50)}, "a dict of 50 items", "a dict of 50 items"),
    (0.5, "0.5", "float 0.5"),
    (None, "None", "None"),
    (["a", 1], "['a', 1]", "list ['a', 1]"),
    # Whole numbers too long to echo (Python refuses to write out the longest at all): their size.
    (10**400, "an integer of 401 digits", "an integer of 401 digits"),
    (-(10**5000), "an integer of 5,001 digits", "an integer of 5,001 digits"),
    (10**400 - 1, "an integer of 400 digits", "an integer of 400 digits"),
    (2**63, "9223372036854775808", "int 9223372036854775808"),
]


@settings(deadline=None, derandomize=True, max_examples=200)
@given(st.integers(min_value=40, max_value=4000), st.integers(min_value=1, max_value=9), st.booleans())
@example(digits=400, lead=1, negative=False)
def test_a_whole_number_too_long_to_echo_is_told_by_its_count_of_digits(digits, lead, negative):
    value = (-1 if negative else 1) * (lead * 10**digits + 7)
    shown = shown_value(value)
    assert shown == f"an integer of {digits + 1:,} digits", shown


@pytest.mark.parametrize("value, shown, typed", ECHO_CASES, ids=[str(i) for i in range(len(ECHO_CASES))])
def test_refused_values_are_echoed_short(value, shown, typed):
    assert shown_value(value) == shown and shown_value(value, typed=True) == typed
    assert shown_value("abc", quote=True) == '"abc"' and shown_value("abc", literal=True) == "'abc'"
    assert shown_value(value, literal=True) == (repr(value) if isinstance(value, str) and value == shown else shown)


from hypothesis import given, settings, strategies as st  # noqa: E402


@settings(deadline=None, derandomize=True, max_examples=100)
@given(st.text(min_size=0, max_size=5_000))
def test_an_echoed_text_is_kept_short_and_starts_as_given(text):
    shown = shown_value(text)
    assert len(shown) <= 90
    assert shown == text if len(text) <= 40 else shown.startswith('"' + text[:40] + '..."')


@pytest.mark.parametrize("level, shown", [
    (" Male", '" Male"'), ("Male ", '"Male "'), ("", '""'), ("\tA", '"\tA"'),
    ("Male", "Male"), ("New York", "New York"), (3, "3"), (2.5, "2.5"), (None, "None"),
])
def test_a_level_is_quoted_only_where_a_page_would_hide_part_of_it(level, shown):
    assert shown_level(level) == shown


def test_a_figure_whose_bitmap_the_free_memory_cannot_hold_is_refused_before_it_is_drawn(monkeypatch):
    import matplotlib

    from kelvra.utils import memory
    from kelvra.utils.validation import check_figsize

    monkeypatch.setitem(matplotlib.rcParams, "figure.dpi", 100)
    needed = 12 * 5_000 * 2_500  # RGBA with its mask, and the image copied out
    monkeypatch.setattr(memory, "available_memory", lambda: needed - 1)
    with pytest.raises(KelvraError, match=r"^A figure of figsize=\(50, 25\), 5,000 × 2,500 pixels at 100 dpi, needs "
                                          r"about 0\.1 GB more memory; 0\.1 GB is free: choose a smaller figsize\.$"):
        check_figsize((50, 25))
    check_figsize((8, 6))
    monkeypatch.setattr(memory, "available_memory", lambda: needed)
    check_figsize((50, 25))
    monkeypatch.setattr(memory, "available_memory", lambda: None)  # no limit told
    check_figsize((50, 50))
