"""Every explainer used on its own refuses settings that cannot work, in its own words, at fit or at the call."""

import re

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from kelvra.exceptions import KelvraError
from kelvra.explainer import ALE, LIME, PDP, PFI, SHAP

X = np.random.default_rng(3).normal(size=(60, 3))
Y = X @ [2.0, -1.0, 0.5]
MODEL = LinearRegression().fit(X, Y)

# How each explainer is fitted on its own.
FITS = {PFI: lambda e: e.fit(X, Y), PDP: lambda e: e.fit(X), SHAP: lambda e: e.fit(X), ALE: lambda e: e.fit(X),
        LIME: lambda e: e.fit(X, Y)}
NAMES = "feature_names should be a list of feature names, one per column."
TYPES = "feature_types should be a list of feature types, one per column."
# (explainer, settings, the refusal): feature lists that are no list of one entry per column,
# counts that would allocate without end, options that are none of the choices.
REFUSED = [(kind, {"feature_names": value}, NAMES) for kind in FITS for value in (5, np.array("a"), "abc", {"a": 1})]
REFUSED += [(kind, {"feature_types": value}, TYPES) for kind in (PDP, ALE, LIME)
            for value in (5, np.array("numerical"), "numerical")]
REFUSED += [
    # Names that do not fit X are blamed, not X; a name given twice would make two columns one.
    *[(kind, {"feature_names": ["a", "b"]}, "feature_names should have 3 names, one per column of X; it has 2.")
      for kind in (PFI, PDP, SHAP, ALE)],
    *[(kind, {"feature_names": ["a", "a", "c"]}, 'feature_names should name each column once: "a" is repeated.')
      for kind in (PFI, PDP, SHAP, ALE)],
    (ALE, {"feature_types": ["numerical"] * 4}, "feature_types should have 3 entries, one per column."),
    (LIME, {"feature_names": ["a", "b"]}, "feature_names should have 3 entries, one per column of x."),
    (LIME, {"feature_types": ["numerical"]}, "feature_types should have 3 entries, one per column of x."),
    (PFI, {"n_repeats": 2**31}, "n_repeats should be a positive integer of at most 1,000."),
    (PDP, {"grid": 2**31}, "grid_size should be a positive integer of at most 10,000."),
    (ALE, {"grid": 10**400}, "grid should be a positive integer of at most 10,000."),
    (ALE, {"grid": 0}, "grid should be a positive integer."),
    (ALE, {"grid": np.nan}, "grid should be a positive integer."),
    (PDP, {"kind": np.array([])}, "kind should be either average, individual or both."),
    (LIME, {"random_state": -1}, "random_state should be an integer from 0 to 4294967295."),
    (LIME, {"random_state": 2**63}, "random_state should be an integer from 0 to 4294967295."),
]


@pytest.mark.parametrize("kind, settings, told", REFUSED,
                         ids=[f"{k.__name__}-{'-'.join(s)}-{next(iter(s.values()))!r:.12}" for k, s, _ in REFUSED])
def test_settings_that_cannot_work_are_refused_at_fit(kind, settings, told):
    explainer = kind(MODEL, **settings)  # stored unchecked
    with pytest.raises(KelvraError, match=f"^{re.escape(told)}$"):
        FITS[kind](explainer)


@pytest.mark.parametrize("names", [("a", "b", "c"), np.array(["a", "b", "c"]), ["a", "b", "c"]], ids=type)
def test_any_list_of_names_names_the_columns(names):
    pdp = PDP(MODEL, grid=5, feature_names=names).fit(X)
    assert pdp.explain("b").value["feature_names"] == ["b"]
    # The column named "b" is the second.
    np.testing.assert_array_equal(pdp.explain("b").value["grid_values"][0],
                                  PDP(MODEL, grid=5).fit(X).explain("X1").value["grid_values"][0])
    pfi = PFI(MODEL, feature_names=names).fit(X, Y)
    assert list(pfi.feature_names) == ["a", "b", "c"]


def test_lime_explains_one_row_and_refuses_any_other_shape():
    lime = LIME(MODEL)
    lime.fit(X, Y)
    for rows in (X[:2], X[0][:2], X[:1, :2], X[:1][None], "abc", None):
        with pytest.raises(KelvraError, match=re.escape("x should be one row of 3 values: a 1-D array, "
                                                        "or a 2-D array of one row.")):
            lime.local_explain_data(rows)
    flat, table = lime.local_explain_data(X[7]).value, lime.local_explain_data(X[7:8]).value
    np.testing.assert_array_equal(table["effect"], flat["effect"])
    np.testing.assert_array_equal(table["feature_values"], X[7])


def test_requests_that_name_no_feature_or_hold_no_numbers_are_refused():
    pdp, ale, shap = PDP(MODEL, grid=5).fit(X), ALE(MODEL), SHAP(MODEL).fit(X)
    ale.fit(X)
    for call in (pdp.explain, ale.explain, lambda name: pdp.explain("X0", name), shap.global_explain_data):
        for name in (np.array([]), ["X0"], {"X0": 1}):
            with pytest.raises(KelvraError, match="^Unknown feature: "):
                call(name)
    for rows in ("abc", [[1, 2], [3]], np.array(["a", "b", "c"])):
        with pytest.raises(KelvraError, match="^x should hold numbers.$"):
            shap.local_explain_data(rows)
        with pytest.raises(KelvraError, match="^x should hold numbers.$"):
            LIME(MODEL).fit(rows, Y)
    # Whole numbers no float holds are named as such, in a row or in a table.
    past = re.escape("should hold numbers within the float range (about 1.8e308).")
    for call in (lambda: shap.local_explain_data(10**400), lambda: shap.local_explain_data([10**5000, 1, 2]),
                 lambda: LIME(MODEL).fit([[10**400, 1, 2]] * 5, Y[:5])):
        with pytest.raises(KelvraError, match="^x " + past):
            call()
    for kind in (PFI, PDP, ALE, SHAP):
        with pytest.raises(KelvraError, match="^X " + past):
            kind(MODEL).fit(np.array([[10**400, 1, 2]] * 5, dtype=object), *([Y[:5]] if kind is PFI else []))
    # A list of rows fits as the array of them.
    lime = LIME(MODEL)
    lime.fit(X.tolist(), Y)
    expected = LIME(MODEL)
    expected.fit(X, Y)
    np.testing.assert_array_equal(lime.local_explain_data(X[3]).value["effect"],
                                  expected.local_explain_data(X[3]).value["effect"])
