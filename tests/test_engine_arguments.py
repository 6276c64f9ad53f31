"""The native engines called directly, as the package never calls them: every argument they cannot read as
given is refused by its name, and what they can read (a float64 array back from pickle) is read."""

import inspect
import pickle
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kelvra import _core
from kelvra._core import (binstats, dcor, distance, explain, fairness, figs, glm, integrity, metrics, outlier,
                          purify, reliability, relu, resilience, robustness, segments, slicing, threads, treeshap,
                          xgbtree)


def through_pickle(a):
    """The array as it comes back from pickle: equal, but its dtype is not numpy's own float64 object."""
    back = pickle.loads(pickle.dumps(a))
    assert back.dtype == np.float64 and back.dtype is not np.dtype(np.float64)
    return back


# A 3-node tree (root 0 splits column 0 at 0.5) as the tree-SHAP engine reads it.
STUMP = {"feature": np.array([0, -1, -1]), "threshold": np.array([0.5, 0, 0]),
         "missing_left": np.zeros(3, np.uint8), "left": np.array([1, -1, -1]), "right": np.array([2, -1, -1]),
         "value": np.array([0, 1.0, 2.0]), "roots": np.array([0])}


# ------------------------------------------------------------------ arrays written in place

def _quantile(x):
    n = len(x)
    robustness.quantile_perturb(x, robustness.prepare_quantile_columns(x.copy(), np.array([0, 2])),
                                np.arange(n)[::-1].copy(), np.linspace(-0.5, 0.4, 2 * n).reshape(2, n), 0.3)


def _boxes(out):
    # two effects of 2 and 2 x 2 cells; rule 0 adds 1.5 to cell 1 of the first, rule 1 adds 2 to row 0 of the second
    xgbtree.accumulate_boxes(out, [0, 2, 6], [2, 2, 2], [0, 1, 3], [0, 1], [0, 1, 3], [1, 0, 0], [2, 1, 2],
                             [1.5, 2.0])


IN_PLACE = {
    "purify.sweep": lambda t: purify.sweep(t, [np.zeros(4), np.zeros(3)]),
    "purify.purify": lambda t: purify.purify(t, None, [np.zeros(4), np.zeros(3)], 1e-9, 10),
    "explain.column_fill": lambda t: explain.column_fill(t, 1, np.arange(4.0)),
    "robustness.add_to_columns": lambda t: robustness.add_to_columns(t, np.array([2]), np.ones((4, 1))),
    "robustness.quantile_perturb": _quantile,
    "robustness.quantile_perturb_column": lambda t: robustness.quantile_perturb_column(
        t, 1, np.array([3, 1, 0, 2]), np.array([0.4, -0.4, 0.1, 0.0]), 0.5),
    "robustness.assign_categories": lambda t: robustness.assign_categories(
        t, 0, np.array([1, 0, 1, 1]), np.array([0, 0, 1, 0]), np.array([7.0, 9.0])),
    "robustness.assign_category_columns": lambda t: robustness.assign_category_columns(
        t, np.array([0, 2]), np.ones((2, 4), np.int64), np.zeros((2, 4), np.int64), [np.array([5.0]), np.array([6.0])]),
    "xgbtree.accumulate_boxes": lambda t: _boxes(t.reshape(-1)),
}


@pytest.mark.parametrize("name", IN_PLACE)
def test_a_float64_array_back_from_pickle_is_written_in_place(name):
    table = np.arange(12.0).reshape(4, 3) ** 1.5
    if name.startswith("purify"):
        table = table.T.copy()  # (3, 4): one marginal per axis
    expected = table.copy()
    IN_PLACE[name](expected)
    pickled = through_pickle(table)
    IN_PLACE[name](pickled)
    assert not np.array_equal(pickled, table)  # the call changed the caller's array ...
    np.testing.assert_array_equal(pickled, expected)  # ... as it changes numpy's own float64


def test_written_arrays_must_be_float64_of_this_machine():
    # Equal kind and size but the other byte order is no float64 of this machine: a converted copy would
    # take the writes away from the caller.
    for call, name in [(lambda a: explain.column_fill(a, 0, np.zeros(4)), "x"),
                       (lambda a: robustness.add_to_columns(a, np.array([0]), np.ones((4, 1))), "x"),
                       (lambda a: purify.sweep(a.reshape(3, 4), [np.zeros(4), np.zeros(3)]), "mat"),
                       (lambda a: _boxes(a.ravel()[:6]), "out")]:
        with pytest.raises(ValueError, match=rf"^{name} must be a float64 array; got >f8\."):
            call(np.zeros((4, 3), dtype=">f8"))
        with pytest.raises(ValueError, match=rf"^{name} must be a float64 array; got float32\."):
            call(np.zeros((4, 3), np.float32))


# ------------------------------------------------------------------ array contents a cast would change

Z2 = np.array([1 + 2j, 3 + 0j])
X22 = np.zeros((2, 2))

CONTENTS = [
    ("a", lambda: distance.ks(Z2, [1.0, 2.0])),
    ("sample1", lambda: distance.psi_columns(Z2.reshape(2, 1), np.zeros((2, 1)))),
    ("y", lambda: dcor.correlation_1d([1.0, 2.0], Z2)),
    ("weights", lambda: dcor.correlation_pairwise([1.0, 2.0], [1.0, 3.0], Z2)),
    ("pred", lambda: metrics.regression_by_group([1.0, 2.0], Z2)),
    ("y", lambda: metrics.regression_by_group([None, 1.0], [1.0, 2.0])),  # None would be NaN
    ("X", lambda: outlier.project(Z2.reshape(1, 2), [1.0, 1.0], 0.0)),
    ("mat", lambda: purify.measure(Z2)),
    ("pred", lambda: reliability.interval_bounds(Z2, [0.0, 0.0], [0.0, 0.0], 0.1)),
    ("weights[0]", lambda: relu.local_linear(X22, [Z2.reshape(2, 1)], [np.zeros(1)])),
    ("column", lambda: resilience.immutable_groups(Z2, 2)),
    ("c0", lambda: slicing.region_members([0.0], [1.0], [True], Z2)),
    ("closed1", lambda: slicing.region_members([0.0], [1.0], [0.5], [0.5])),
    ("values", lambda: binstats.bucket_sums(Z2, [0.5])),
    ("cuts", lambda: segments.rows_beside_cuts([1.0, 2.0], Z2)),
    ("newton", lambda: figs.newton_node_values([1], Z2[:1], [1.0], [1.0], [-1, -1], [-1, -1], 0.0, 1.0)),
    ("values", lambda: robustness.category_counts(Z2)),
    ("codes", lambda: integrity.correlation_ratios(X22, Z2)),
    ("columns[0]", lambda: integrity.spearman([Z2, np.zeros(2)])),
    ("X", lambda: glm.design_matrix(Z2.reshape(2, 1), [0], [0, 0], [])),
    ("groups[0]", lambda: fairness.mean_difference_sums([0.0, 1.0], [Z2], [0], [0])),
    # fractions where integers or flags are due (a cast would truncate them)
    ("starts", lambda: glm.block_contributions(X22, [1.0, 1.0], [0, 1.5, 2])),
    ("cols", lambda: explain.grid_fill(X22, [0.5], np.zeros((1, 1)))),
    ("node", lambda: xgbtree.extract_rules([0], [0.5], [1], [0], [0.0], [0], [0], [1.0])),
    ("is_leaf", lambda: xgbtree.extract_rules([0], [0], [0.5], [0], [0.0], [0], [0], [1.0])),
    ("lo", lambda: xgbtree.accumulate_boxes(np.zeros(2), [0, 2], [2], [0, 1], [0], [0, 1], [0.5], [2], [1.0])),
    ("n_groups", lambda: metrics.metric_by_layers("MSE", [1.0, 2.0], [1.0, 2.0], [np.array([0, 1])], [2.5])),
    ("labels[0]", lambda: metrics.metric_by_layers("MSE", [1.0, 2.0], [1.0, 2.0], [np.array([0.0, 1.0])], [2])),
    ("positive", lambda: fairness.ratio_sums("recall_ratio", [0.2, 0.8], [0.5, 1.0], [np.ones(2)], [0], [0],
                                             [0.5])),
    ("missing_left", lambda: treeshap.Interventional(**{**STUMP, "missing_left": np.array([2, 0, 0])},
                                                     background=np.zeros((1, 1)))),
    ("sets[0]", lambda: resilience.subset_pair_scores("MSE", [1.0, 2.0], [1.0, 2.0], None, [np.array([0.5])],
                                                      [1])),
    ("order", lambda: robustness.worst_fraction_scores("MSE", [1.0, 2.0], np.zeros((1, 2)),
                                                       np.array([[0.0, 1.0]]), [1])),
    ("offsets", lambda: binstats.bin_sums(X22, [0.0, 1.0, 0.0, 1.0], [0, 2, 4.0], [0.0, 1.0], [])),
]


@pytest.mark.parametrize("name, call", CONTENTS, ids=[f"{i}-{c[0]}" for i, c in enumerate(CONTENTS)])
def test_arrays_a_cast_would_change_are_refused_by_name(name, call):
    with pytest.raises(ValueError, match=rf"^{re.escape(name)} (must|holds)"):
        call()


def test_integers_above_the_int64_range_are_refused():
    with pytest.raises(ValueError, match="^cols holds an integer above the int64 range"):
        explain.grid_fill(X22, np.array([2**63], np.uint64), np.zeros((1, 1)))


# ------------------------------------------------------------------ scalars

def _prepared():
    return robustness.prepare_quantile_columns(np.zeros((2, 1)), np.array([0]))


SCALARS = [
    (TypeError, "n_bins", lambda: distance.psi([1.0], [2.0], n_bins=2.5)),
    (TypeError, "quantile", lambda: distance.psi([1.0], [2.0], quantile="yes")),
    (TypeError, "intercept", lambda: outlier.project(X22, [1.0, 1.0], "a")),
    (TypeError, "intercept", lambda: outlier.project(X22, [1.0, 1.0], np.complex64(1 + 1j))),
    (ValueError, "n_threads", lambda: outlier.project(X22, [1.0, 1.0], 0.0, -1)),
    (ValueError, "n_threads", lambda: outlier.project(X22, [1.0, 1.0], 0.0, 2**40)),
    (TypeError, "n_threads", lambda: dcor.correlation_pairwise([1.0, 2.0], [1.0, 3.0], None, 1.0)),
    (TypeError, "metric", lambda: metrics.sample_terms(None, [1.0], [1.0])),
    (TypeError, "threshold", lambda: metrics.classification_by_group([1.0], [0.5], threshold="x")),
    (TypeError, "n_groups", lambda: metrics.regression_by_group([1.0], [1.0], n_groups=1.5)),
    (TypeError, "prepared", lambda: robustness.quantile_perturb(np.zeros((2, 1)), None, [0, 1], np.zeros((1, 2)),
                                                                0.1)),
    (TypeError, "col", lambda: robustness.quantile_perturb_column(np.zeros((2, 1)), 0.0, [0, 1], [0.0, 0.0], 0.1)),
    (TypeError, "cells", lambda: integrity.text_scan(["a"], "length")),
    (TypeError, "kind", lambda: integrity.text_scan(np.array(["a"], object), 1)),
    (TypeError, "bins", lambda: slicing.weak_search([1.0, 2.0], scores=[0.0, 1.0], bins="3", min_samples=1,
                                                    score_sign=1.0, threshold_value=0.0)),
    (TypeError, "tol", lambda: purify.purify(np.zeros(2), None, [np.zeros(())], "x", 3)),
    (TypeError, "margs", lambda: purify.sweep(np.zeros(2), np.zeros(()))),
    (TypeError, "lo", lambda: reliability.binned_mean([0.5], [1.0], 2, None, 1.0, 0.0)),
    (TypeError, "single_precision", lambda: xgbtree.evaluate(X22, [], [0], [], [0], [], "yes")),
    (TypeError, "strict", lambda: glm.design_matrix(X22, [], [0], [], 2)),
    (TypeError, "favorable_class", lambda: fairness.ratio_sums("adverse_impact_ratio", [0.0], None, [[1.0]], [0],
                                                               [0], [0.5], 1.5)),
    (TypeError, "groups", lambda: fairness.mean_difference_sums([0.0], "groups", [0], [0])),
    (TypeError, "bins", lambda: resilience.immutable_groups([1.0, 2.0], 1.5)),
    (ValueError, "n_threads", lambda: threads.set_limit(-1)),
    (ValueError, "n_threads", lambda: treeshap.Interventional(**STUMP, background=np.zeros((1, 1)), n_threads=2**40)),
    (TypeError, "weights", lambda: relu.local_linear(X22, np.float64(1.0), [np.zeros(1)])),
    (TypeError, "n_threads", lambda: binstats.bin_sums(X22, [0.0, 1.0, 0.0, 1.0], [0, 2, 4], [0.0, 1.0], [], "2")),
    (TypeError, "col", lambda: explain.column_fill(np.zeros((2, 2)), None, [0.0, 0.0])),
    (TypeError, "penalty", lambda: figs.newton_node_values([0], [1.0], [1.0], [1.0], [-1], [-1], None, 1.0)),
    (TypeError, "groups", lambda: slicing._set_two_level_groups("many")),
    # a whole number no float can hold is a number past the float range, not a wrong type
    (ValueError, "tol", lambda: purify.purify(np.zeros(2), None, [np.zeros(())], 10**400, 3)),
    (ValueError, "eps", lambda: distance.psi([1.0], [2.0], eps=10**400)),
    (ValueError, "lo", lambda: reliability.binned_mean([0.5], [1.0], 2, -10**400, 1.0, 0.0)),
    (ValueError, "q", lambda: reliability.interval_bounds([0.5], [0.0], [0.0], 10**400)),
    (ValueError, "penalty", lambda: figs.newton_node_values([0], [1.0], [1.0], [1.0], [-1], [-1], 10**400, 1.0)),
]


@pytest.mark.parametrize("error, name, call", SCALARS, ids=[f"{i}-{c[1]}" for i, c in enumerate(SCALARS)])
def test_scalars_of_the_wrong_type_or_range_are_refused_by_name(error, name, call):
    with pytest.raises(error, match=rf"^{name} (must|is)"):
        call()


def test_a_number_past_the_float_range_is_said_so():
    with pytest.raises(ValueError, match=r"^tol is past the float range \(about 1\.8e308 either way\)\.$"):
        purify.purify(np.zeros(2), None, [np.zeros(())], 10**400, 3)
    with pytest.raises(ValueError, match=r"^min_count is past the float range"):
        xgbtree.merge_small_bins(np.ones(3), -10**400)


# ------------------------------------------------------------------ values no answer can be taken of

MASK = np.array([True, False])
ORDER = np.array([[0, 1]])

UNANSWERABLE = [
    ("categories must be strictly increasing within a record; record 0 is not.",
     lambda: glm.linear_output(np.ones((2, 1)), [0], [0, 3], [3.0, 2.0, 1.0], np.zeros(3))),
    ("categories must be strictly increasing within a record; record 0 is not.",
     lambda: glm.recode_unseen(np.ones((2, 1)), [0], [0, 3], [3.0, 2.0, 1.0])),
    ("categories must be strictly increasing within a record; record 0 is not.",
     lambda: glm.design_matrix(np.ones((2, 1)), [0], [0, 2], [1.0, 1.0])),
    ("categories must be finite numbers; record 0 holds nan.",
     lambda: glm.recode_unseen(np.ones((2, 1)), [0], [0, 2], [1.0, np.nan])),
    ("ks must hold row counts from 0 to the 2 rows of y; found -7.",
     lambda: robustness.worst_fraction_scores("MSE", [1.0, 2.0], np.zeros((1, 2)), ORDER, [-7])),
    ("ks must hold row counts from 0 to the 2 rows of y; found 3.",
     lambda: robustness.worst_fraction_scores("MSE", [1.0, 2.0], np.zeros((1, 2)), ORDER, [1, 3])),
    ("groups[0] must hold finite weights of 0 or more (NaN counts as 0); found -1.0.",
     lambda: fairness.ratio_sums("adverse_impact_ratio", [0.2, 0.8], None, [np.array([1.0, -1.0]), np.ones(2)],
                                 [0], [1], [0.5])),
    ("groups[1] must hold finite weights of 0 or more (NaN counts as 0); found inf.",
     lambda: fairness.mean_difference_sums([0.2, 0.8], [np.ones(2), np.array([np.inf, 1.0])], [0], [1])),
    # past the weights checked two at a time: the last of an odd count
    ("groups[0] must hold finite weights of 0 or more (NaN counts as 0); found -inf.",
     lambda: fairness.mean_difference_sums([0.2, 0.8, 0.5], [np.array([1.0, np.nan, -np.inf])], [0], [0])),
    ("lo must be below hi, or no bin holds a value; got 1.0 and 1.0.",
     lambda: reliability.binned_mean([0.5], [1.0], 2, 1.0, 1.0, 0.0)),
    ("lo must be below hi, or no bin holds a value; got 2.0 and 1.0.",
     lambda: reliability.binned_mean([0.5], [1.0], 2, 2.0, 1.0, 0.0)),
    ("lo and hi must be finite numbers; got 0.0 and inf.",
     lambda: reliability.binned_mean([0.5], [1.0], 2, 0.0, np.inf, 0.0)),
    ("n_bins must be at least 1; got 0.", lambda: reliability.binned_mean([0.5], [1.0], 0, 0.0, 1.0, 0.0)),
    ("a must hold at least one number that is not NaN.", lambda: distance.ks([], [1.0])),
    ("b must hold at least one number that is not NaN.", lambda: distance.wd1([1.0], [np.nan, np.nan])),
    ("a must hold at least one number that is not NaN.", lambda: distance.psi([], [1.0])),
    ("x must hold at least one row without NaN.", lambda: distance.energy(np.zeros(0), np.ones(2))),
    ("y must hold at least one row without NaN.", lambda: distance.energy(np.ones((2, 2)), [[np.nan, 1.0]])),
    ("eps must be a positive finite number; got nan.", lambda: distance.psi([1.0, 2.0], [1.0, 3.0], eps=np.nan)),
    ("eps must be a positive finite number; got -1.0.", lambda: distance.psi([1.0, 2.0], [1.0, 3.0], eps=-1)),
    ("eps must be a positive finite number; got 0.0.",
     lambda: distance.psi_columns(np.ones((2, 1)), np.ones((2, 1)), eps=0.0)),
    ("rows must hold positions (integers); got an array of booleans, which numpy would read as a mask: give "
     "np.flatnonzero(mask).", lambda: explain.row_fill(X22, MASK, np.array([0]), np.zeros((2, 1)))),
    ("cols must hold positions (integers); got an array of booleans, which numpy would read as a mask: give "
     "np.flatnonzero(mask).", lambda: explain.grid_fill(X22, MASK[:1], np.zeros((1, 1)))),
    # booleans were read as rows 0 and 1 where x[rows] takes the rows of a mask
    ("rows must hold positions (integers); got an array of booleans, which numpy would read as a mask: give "
     "np.flatnonzero(mask).", lambda: robustness.gather_columns(X22, MASK, [0])),
    ("cols must hold positions (integers); got an array of booleans, which numpy would read as a mask: give "
     "np.flatnonzero(mask).", lambda: robustness.gather_columns(X22, [0], MASK)),
    ("cols must hold positions (integers); got an array of booleans, which numpy would read as a mask: give "
     "np.flatnonzero(mask).", lambda: robustness.add_to_columns(X22.copy(), MASK, np.zeros((2, 2)))),
    ("shuffled must hold positions (integers); got an array of booleans, which numpy would read as a mask: give "
     "np.flatnonzero(mask).", lambda: robustness.quantile_perturb_column(X22.copy(), 0, MASK, np.zeros(2), 0.1)),
    ("sets[0] must hold positions (integers); got an array of booleans, which numpy would read as a mask: give "
     "np.flatnonzero(mask).", lambda: resilience.subset_pair_scores("MSE", [1.0, 2.0], [0.0, 0.0], None, [MASK], [1])),
    ("items must hold positions (integers); got an array of booleans, which numpy would read as a mask: give "
     "np.flatnonzero(mask).", lambda: slicing.score_members([0, 2], MASK, scores=[1.0, 2.0])),
    # a tree whose root has another node id, or a row no split reaches, would drop its rules without a word
    ("node row 0 (tree 0, node id 7) is not reached from its tree's root, the row of node id 0.",
     lambda: xgbtree.extract_rules([0, 0, 0], [7, 1, 2], [0, 1, 1], [0, -1, -1], [0.5, 0, 0], [1, 0, 0], [2, 0, 0],
                                   [0, 1.0, 2.0])),
    ("node row 3 (tree 1, node id 5) is not reached from its tree's root, the row of node id 0.",
     lambda: xgbtree.extract_rules([0, 0, 0, 1], [0, 1, 2, 5], [0, 1, 1, 1], [0, -1, -1, -1], [0.5, 0, 0, 0],
                                   [1, 0, 0, 0], [2, 0, 0, 0], [0, 1.0, 2.0, 3.0])),
    ("tree 0 has two roots (rows 0 and 1 have node id 0).",
     lambda: xgbtree.extract_rules([0, 0], [0, 0], [1, 1], [-1, -1], [0.0, 0.0], [0, 0], [0, 0], [1.0, 2.0])),
]


@pytest.mark.parametrize("message, call", UNANSWERABLE, ids=[f"{i}-{c[0].split()[0]}" for i, c in enumerate(UNANSWERABLE)])
def test_values_no_answer_can_be_taken_of_are_refused_in_words(message, call):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call()


def test_engines_answer_where_the_refused_values_are_not_given():
    # The edges of each table above, just inside: answers, not refusals.
    assert robustness.worst_fraction_scores("MSE", [1.0, 2.0], np.zeros((1, 2)), ORDER, [0, 2]).shape == (1, 2)
    means, counts = reliability.binned_mean([0.5, 1.0], [1.0, 3.0], 2, 0.0, 1.0, -1.0)
    np.testing.assert_array_equal(counts, [1, 1])
    np.testing.assert_array_equal(means, [1.0, 3.0])
    assert distance.ks([np.nan, 1.0], [2.0]) == 1.0
    extracted = xgbtree.extract_rules([0, 0, 0, 1], [0, 1, 2, 0], [0, 1, 1, 1], [0, -1, -1, -1], [0.5, 0, 0, 0],
                                      [1, 0, 0, 0], [2, 0, 0, 0], [0, 1.0, 2.0, 3.0])
    assert extracted["constant_sum"] == 3.0 and list(extracted["rule_value"]) == [1.0, 2.0]
    np.testing.assert_array_equal(explain.row_fill(X22, np.array([1]), np.array([0]), np.ones((1, 1))), [[1.0, 0.0]])


def test_a_refused_row_of_the_linear_output_leaves_no_value_unwritten():
    # Row 1 holds a fractional category: refused by record number, and no value is stale memory.
    values, refused = glm.linear_output(np.array([[1.0], [1.5], [2.0]]), [0], [0, 2], [1.0, 2.0], [0.0, 1.0])
    assert refused == 0 and values.shape == (3,) and np.isnan(values).all()
    values, refused = glm.linear_output(np.array([[1.0], [2.0], [7.0]]), [0], [0, 2], [1.0, 2.0], [0.0, 1.0], 0.5)
    assert refused == -1
    np.testing.assert_array_equal(values, [0.5, 1.5, 0.5])  # the unseen 7 counts as the reference level


def _functions():
    for area in _core.areas:
        module = getattr(_core, area)
        for name in sorted(vars(module)):
            member = getattr(module, name)
            if not name.startswith("_") and callable(member) and not isinstance(member, type):
                yield f"{area}.{name}", member


def _parameters(function):
    signature = re.match(r"\w+\((.*)\) ->", function.__doc__.splitlines()[0]).group(1)
    return [part.split(":")[0].strip() for part in signature.split(", ") if ":" in part]


@pytest.mark.parametrize("garbage", [object(), "text", None, 2.5], ids=["object", "str", "None", "float"])
def test_every_engine_function_names_the_argument_it_refuses(garbage):
    # Given the right number of arguments, a refusal names one of them: never pybind11's list of signatures.
    for qualified, function in _functions():
        parameters = _parameters(function)
        if not parameters:
            continue
        try:
            function(**{p: garbage for p in parameters})
        except (TypeError, ValueError) as exc:
            message = str(exc)
            assert "incompatible function arguments" not in message, qualified
            assert any(message.startswith(p) or re.search(rf"\b{p}\b", message) for p in parameters), \
                (qualified, message)
        else:
            # None may stand for every optional argument; a number is a 0-d table, whose measure is -inf
            assert garbage is None or qualified == "purify.measure", qualified


@pytest.mark.parametrize("call, message", [
    (lambda: distance.ks([1.0]), r"ks\(\) missing required argument 'b'\.$"),
    (lambda: distance.ks([1.0], [2.0], [3.0]), r"ks\(\) takes 2 positional arguments but 3 were given\.$"),
    (lambda: distance.ks([1.0], b=[2.0], c=1), r"ks\(\) got an unexpected keyword argument 'c'\.$"),
    (lambda: distance.ks([1.0], a=[2.0]), r"ks\(\) got multiple values for argument 'a'\.$"),
    (lambda: slicing.weak_search([1.0, 2.0], None, [0.0, 1.0], None, None, None, 3, 1, 1.0, 0.0),
     r"weak_search\(\) takes 6 positional arguments but 10 were given\.$"),  # the settings are keywords only
    (lambda: slicing.weak_search([1.0, 2.0], scores=[0.0, 1.0], bins=3),
     r"weak_search\(\) missing required argument 'min_samples'\.$"),
])
def test_calls_that_do_not_fit_a_function_name_the_argument(call, message):
    with pytest.raises(TypeError, match=message):
        call()
    assert distance.ks([1.0, 2.0], b=[1.5, 3.0]) == 0.5  # a call that fits runs as before


# ------------------------------------------------------------------ malformed trees and noise scales

ROWS = np.array([[-1.0, 0.0], [1.0, 0.0], [0.0, 0.0]])


@pytest.mark.parametrize("left, right, text", [
    ([2, 3, 2], [3, 2, 3], "node 3 has two parents"),  # 2 -> 3 -> 2: a cycle
    # 4 -> 5 -> 4, each with one parent, apart from the root's tree
    ([2, 0, 0, 5, 4, 0, 0], [3, 0, 0, 6, 7, 0, 0], "node 4 is not reached from the root"),
    ([2, 0, 9], [3, 0, 0], "node 3 has child 9, which is no node id 1..3"),
    ([2, 0, 0], [0, 0, 0], "node 1 has one child 0; a leaf has both 0"),
    ([2, 1, 0], [3, 3, 0], "node 1 is the root and a child"),
    ([2, 0, 0], [2, 0, 0], "node 2 has two parents"),
    ([2, 2, 0], [3, 2, 0], "node 2 has two parents"),  # node 2 is its own child
])
def test_route_refuses_what_is_no_tree(left, right, text):
    with pytest.raises(ValueError, match=f"^left and right must describe a tree: {text}"):
        outlier.route(ROWS, np.tile([1.0, 0.0], (len(left), 1)), np.zeros(len(left)), np.array(left),
                      np.array(right))


def test_route_of_a_tree_ends_at_its_leaves():
    # node 1 sends x0 < 0 to leaf 2 and the rest to node 3, which sends x0 - 0.5 < 0 to leaf 4
    coef = np.array([[1.0, 0.0], [0.0, 0.0], [1.0, 0.0], [0.0, 0.0], [0.0, 0.0]])
    bias = np.array([0.0, 0.0, -0.5, 0.0, 0.0])
    leaves = outlier.route(ROWS, coef, bias, np.array([2, 0, 4, 0, 0]), np.array([3, 0, 5, 0, 0]))
    np.testing.assert_array_equal(leaves, [2, 5, 4])


def test_tree_shap_refuses_a_node_reached_twice():
    # both children of the root are node 1: the walk would visit the subtree twice (a chain of such nodes
    # doubles the visits at every level)
    shared = {**STUMP, "right": np.array([1, -1, -1])}
    with pytest.raises(ValueError, match="node 1 is reached from two places"):
        treeshap.Interventional(**shared, background=np.zeros((1, 1)))
    with pytest.raises(ValueError, match="node 0 is the root of two trees"):
        treeshap.Interventional(**{**STUMP, "roots": np.array([0, 0])}, background=np.zeros((1, 1)))


@pytest.mark.parametrize("scale", [np.nan, np.inf, -np.inf])
def test_quantile_moves_refuse_a_scale_that_is_no_finite_number(scale):
    gen = np.random.default_rng(4)
    x = gen.normal(size=(20, 2))
    before = x.copy()
    with pytest.raises(ValueError, match="^scale must be a finite number"):
        robustness.quantile_perturb(x, robustness.prepare_quantile_columns(x, np.array([0])), np.arange(20),
                                    gen.uniform(-0.5, 0.5, (1, 20)), scale)
    with pytest.raises(ValueError, match="^scale must be a finite number"):
        robustness.quantile_perturb_column(x, 0, np.arange(20), gen.uniform(-0.5, 0.5, 20), scale)
    np.testing.assert_array_equal(x, before)  # every row kept, none sent to the column's minimum


# ------------------------------------------------------------------ sizes past memory

HUGE = 2**40
X4, G4 = np.arange(4.0), np.array([0, 1, 0, 1])

SIZES = [
    ("n_groups=2147483648", lambda: metrics.regression_by_group(X4, X4, None, G4, 2**31)),
    ("n_groups=2147483648", lambda: metrics.classification_by_group(X4 % 2, X4 / 4, None, G4, 2**31)),
    ("n_groups summing to", lambda: metrics.metric_by_layers("MSE", X4, X4, [G4], np.array([HUGE]))),
    (f"n_groups={HUGE}", lambda: resilience.stratified_worst(X4, G4, HUGE, np.array([0.5]))),
    (f"n_segments={HUGE}", lambda: fairness.mean_difference_sums(X4, [np.ones(4)], [0], [0], G4, HUGE)),
    (f"n_segments={HUGE}", lambda: fairness.ratio_sums("adverse_impact_ratio", X4, None, [np.ones(4)], [0], [0],
                                                       [0.5], 1, G4, HUGE)),
    (f"n_bins={HUGE}", lambda: reliability.binned_mean(X4, X4, HUGE, 0.0, 1.0, 0.0)),
    (f"n_bins={HUGE}", lambda: distance.psi(X4, X4, HUGE)),
    (f"n_bins={HUGE}", lambda: distance.psi_columns(X4[:, None], X4[:, None], HUGE)),
    (f"n_players={HUGE}", lambda: treeshap.Interventional(**STUMP, background=np.zeros((1, 1)),
                                                          players=np.array([0]), n_players=HUGE)),
    ("n_players=2147483648 for 100000 rows", lambda: treeshap.Interventional(
        **STUMP, background=np.zeros((1, 1)), players=np.array([0]), n_players=2**31).explain(np.zeros((100000, 1)))),
]


@pytest.mark.parametrize("what, call", SIZES, ids=[f"{i}-{c[0]}" for i, c in enumerate(SIZES)])
def test_sizes_past_memory_are_refused_by_name(what, call):
    with pytest.raises(ValueError, match=rf"^{re.escape(what)}.* needs [\d.]+ GiB of memory, more than"):
        call()


def chain(depth):
    """A tree that is a chain: split k sends x0 <= k to a leaf of value k, the rest on; the last leaf is depth."""
    n = 2 * depth + 1
    feature, left, right = np.full(n, -1), np.full(n, -1), np.full(n, -1)
    threshold, value = np.zeros(n), np.zeros(n)
    splits = 2 * np.arange(depth)
    feature[splits], threshold[splits], left[splits], right[splits] = 0, np.arange(depth), splits + 1, splits + 2
    value[splits + 1], value[-1] = np.arange(depth), depth
    return {"feature": feature, "threshold": threshold, "missing_left": np.zeros(n, np.uint8), "left": left,
            "right": right, "value": value, "roots": np.array([0])}


def test_a_deep_chain_is_computed_or_refused_by_memory():
    # Computed: one player takes the whole difference between a row's value and the background's mean.
    rows, background = np.array([[0.5], [7.2], [1e9]]), np.array([[3.0], [-2.0]])
    engine = treeshap.Interventional(**chain(2000), background=background)
    value_of = np.minimum(np.ceil(np.maximum(np.r_[rows[:, 0], background[:, 0]], 0)), 2000)
    assert engine.base == pytest.approx(value_of[3:].mean())
    np.testing.assert_allclose(engine.explain(rows)[:, 0], value_of[:3] - value_of[3:].mean(), rtol=1e-12)
    # Refused: 20,000 splits deep, the leaves' paths need 6 GiB, more than a process limited to 1.5 GiB may use.
    code = textwrap.dedent(f"""
        import resource, sys
        sys.path[:0] = {sys.path!r}
        import numpy as np
        from kelvra._core import treeshap
        resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))
    """) + textwrap.dedent(inspect.getsource(chain)) + textwrap.dedent("""
        try:
            treeshap.Interventional(**chain(20000), background=np.zeros((2, 1)))
        except ValueError as exc:
            print(exc)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert re.match(r"the trees' leaf paths \(200030000 splits\) needs 6\.0 GiB of memory, more than the [\d.]+ GiB",
                    done.stdout), done.stdout + done.stderr
