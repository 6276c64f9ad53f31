"""Integrity checks of one table: single columns, duplicates, associated features."""

import datetime
import inspect

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra._core import integrity as engine
from kelvra.data.consistency_audit import consistency_audit as audit_module
from kelvra.data.consistency_audit.consistency_audit import DataIntegrityCheck, _duplicate_table_pandas


@pytest.fixture
def integrity_frame():
    """Twelve rows with the awkward columns of real uploads."""
    return pd.DataFrame({
        "const": [1.0, 1.0, np.nan] + [1.0] * 9,
        "allnan": [np.nan] * 12,
        "text": ["abc", "abd", "abe", "abf", "a" * 20] + [None] * 7,
        "special": ["@@", "#!", "", "a#", "@@"] + [np.nan] * 7,
        "mixed": ["1", "2", "x", True] + [None] * 8,
        "objects": [[1, 2], datetime.date(2020, 1, 1), "w", "1"] + [None] * 8,
        "<b>x</b>": ["<b>x</b>"] + ["y"] * 11,
    })


def check(frame, meta=None):
    return DataIntegrityCheck(frame, meta if meta is not None else {c: "categorical" for c in frame.columns})


def test_constructor_needs_an_exact_dict_and_declares_its_types():
    class Sub(dict):
        pass

    for bad in (Sub(), None, []):
        with pytest.raises(TypeError, match="meta_info"):
            DataIntegrityCheck(pd.DataFrame(), bad)
    params = inspect.signature(DataIntegrityCheck.__init__).parameters
    assert params["data"].annotation == "pd.DataFrame" and params["meta_info"].annotation is dict
    long_params = inspect.signature(DataIntegrityCheck.long_string).parameters
    assert long_params["quantile_threshold"].annotation is float
    assert long_params["length_difference"].annotation is int


def test_simple_column_checks(integrity_frame):
    c = check(integrity_frame)
    single = c.is_single_value()["Is Single Value"]
    assert single["const"] and not single["allnan"] and not single["<b>x</b>"] and not single["text"]
    ratio = c.null_ratio()["Null Ratio"]
    assert ratio["const"] == pytest.approx(1 / 12) and ratio["allnan"] == 1.0 and ratio.dtype == "float64"
    long = c.long_string()
    assert list(long.columns) == ["Long String Num", "Long String Index"]
    assert long.loc["text", "Long String Num"] == 1 and long.loc["text", "Long String Index"] == "4"
    assert long.loc["const", "Long String Index"] == []
    # Lengths 3,3,3,3 and 8 with threshold 3: 8 = 3 + 5 is not long, 9 is.
    for length, n_long in ((8, 0), (9, 1)):
        frame = pd.DataFrame({"t": ["abc"] * 4 + ["x" * length]})
        assert check(frame).long_string().iloc[0, 0] == n_long


def test_long_string_argument_types():
    c = check(pd.DataFrame({"t": ["abc", "de"]}))
    for kwargs in ({"length_difference": True}, {"length_difference": 5.0}, {"length_difference": None},
                   {"quantile_threshold": None}, {"quantile_threshold": "0.8"}):
        with pytest.raises(TypeError):
            c.long_string(**kwargs)
    assert c.long_string(quantile_threshold=1).iloc[0, 0] == 0


def test_empty_tables_keep_their_titles():
    no_rows = check(pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=object)}))
    assert not no_rows.is_single_value()["Is Single Value"].any()
    assert no_rows.null_ratio()["Null Ratio"].isna().all()
    assert list(no_rows.special_characters().iloc[:, 0]) == ["0.0%", "0.0%"]
    assert no_rows.duplicated_samples() == "Dataset does not contain any data"
    no_cols = check(pd.DataFrame(index=range(3)))
    assert list(no_cols.is_single_value().columns) == ["Is Single Value"]
    assert list(no_cols.long_string().columns) == ["Long String Num", "Long String Index"]
    assert no_cols.special_characters().index.name == "Column Name"
    assert no_cols.mixed_data_type().empty


def test_special_characters(integrity_frame):
    table = check(integrity_frame).special_characters()
    assert table.loc["special", "% Special-Only Samples"] == "25.0%"  # 3 of 12 rows
    assert table.loc["special", "Most Common Special-Only Samples"] == ["@@", "#!"]
    assert table.loc["const", "% Special-Only Samples"] == "0.0%"
    frame = pd.DataFrame({"s": ["!", "?", "?", "!", "a"], "n": [1, 2, 3, 4, 5]})
    t = check(frame).special_characters(n_most_common=None)
    assert t.loc["s", "Most Common Special-Only Samples"] == ["!", "?"]
    assert check(frame).special_characters(0).loc["s", "Most Common Special-Only Samples"] == []
    third = check(pd.DataFrame({"s": ["#", "a", "b"]})).special_characters()
    assert third.iloc[0, 0] == "33.33333333333333%"


def test_mixed_types_survive_lists_and_dates(integrity_frame):
    table = check(integrity_frame).mixed_data_type()
    assert list(table.columns) == ["With mixed", "Categorical : Numerical"]
    assert table.loc["mixed", "With mixed"] and table.loc["mixed", "Categorical : Numerical"] == "0.25 : 0.75"
    # A list and a date are no numbers: the view goes on instead of failing.
    assert table.loc["objects", "Categorical : Numerical"] == "0.75 : 0.25"
    assert table.loc["const", "Categorical : Numerical"] == "-"
    record = DataIntegrityCheck._check_mixed_percentage(pd.Series(["w"] * 4 + ["1"]))
    assert record["strings"] == 0.8 and record["numbers"] == 0.2 and record["strings_examples"] == {"w"}
    words = DataIntegrityCheck._check_mixed_percentage(pd.Series([f"w{i}" for i in range(5)] + ["1", "2"]))
    assert words["strings_examples"] == {"w0", "w1", "w2"}


def test_single_column_table_is_a_safe_styler(integrity_frame):
    styler = check(integrity_frame).single_column_check()
    table = styler.data
    assert table.shape == (7, 8)
    assert list(table.columns.get_level_values(0)) == [
        "Is Single Value", "Null Ratio", "Mixed Data Types", "Mixed Data Types",
        "Long String", "Long String", "Special Characters", "Special Characters"]
    assert table.loc["special", ("Special Characters", "Ratio")] == 0.25
    html = styler.to_html()
    assert "<b>x</b>" not in html and "&lt;b&gt;x&lt;/b&gt;" in html
    assert "0.0833" in html  # missing share of "const", four decimals
    assert [s["selector"] for s in styler.export()["table_styles"]] == [
        "th.col_heading", "th.col_heading.level0", "th,td"]


DUPLICATE_CASES = {
    "mixed": pd.DataFrame({"a": [1.0, 2, 1, 3, 2, 1, np.nan, np.nan, -0.0, 0.0],
                           "b": ["x", "y", "x", "z", "y", "x", "q", "q", "p", "p"]}),
    "one column": pd.DataFrame({"a": [3, 1, 3, 2, 1]}),
    "none": pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]}),
    "category": pd.DataFrame({"c": pd.Categorical(["b", "a", "b", "a"], categories=["b", "a"]),
                              "d": [True, False, True, False]}),
    "labels": pd.DataFrame({"a": [5, 5, 1, 1]}, index=[2, 9, 0, 7]),
    # Float columns only (read as they lie), thousands of groups, missing values and -0.0.
    "floats": pd.DataFrame(np.where(np.random.default_rng(4).uniform(size=(6000, 3)) < 0.02, np.nan,
                                    np.random.default_rng(5).integers(-6, 7, size=(6000, 3)) * 0.5),
                           columns=["x", "y", "z"]).replace(0.0, -0.0),
}


@pytest.mark.parametrize("case", list(DUPLICATE_CASES))
def test_duplicates_match_the_pandas_grouping(case):
    frame = DUPLICATE_CASES[case]
    native = check(frame).duplicated_samples()
    reference = _duplicate_table_pandas(frame)
    assert list(native.columns) == list(frame.columns)
    assert [list(i) for i in native.index] == [list(i) for i in reference.index]
    pd.testing.assert_frame_equal(native.reset_index(drop=True), reference.reset_index(drop=True),
                                  check_dtype=False)


def _pandas_groups(frame):
    """{content: labels} of the rows pandas' ``duplicated(keep=False)`` marks, missing cells equal to each
    other; contents in ascending order, a missing cell after every value."""
    marked = frame.duplicated(keep=False).to_numpy()
    groups = {}
    for label, row in zip(frame.index[marked], frame[marked].itertuples(index=False, name=None)):
        groups.setdefault(tuple(None if pd.isna(v) else v for v in row), []).append(label)
    return dict(sorted(groups.items(), key=lambda item: [(v is None, 0 if v is None else v) for v in item[0]]))


def _assert_groups_as_pandas_counts(frame):
    table = check(frame).duplicated_samples()
    expected = _pandas_groups(frame)
    assert [list(labels) for labels in table.index] == list(expected.values())
    held = [tuple(None if pd.isna(v) else v for v in row) for row in table.itertuples(index=False, name=None)]
    assert held == list(expected)


NAN = np.nan
MISSING_CASES = {
    # Rows 2 and 3 are equal cell for cell, a missing value included.
    "missing a": pd.DataFrame({"a": [1, 1, NAN, NAN, 3, 4, 5, 6], "b": [2, 2, 7, 7, 1, 2, 3, 4]}),
    "missing differs elsewhere": pd.DataFrame({"a": [NAN, NAN, NAN, 1], "b": [1.0, 2.0, 1.0, NAN]}),
    "all missing rows": pd.DataFrame({"a": [NAN, NAN, 2.0, 2.0], "b": [NAN, NAN, 2.0, 3.0]}),
    "one column": pd.DataFrame({"a": [NAN, 1.0, NAN, 1.0, 0.5]}),
    "text missing": pd.DataFrame({"t": ["x", None, None, "x", NAN], "n": [1, 2, 2, 1, 2]}),
    "category missing": pd.DataFrame({"c": pd.Categorical(["u", None, None, "u"]), "n": [0.5, 0.5, 0.5, 0.5]}),
    "labelled": pd.DataFrame({"a": [NAN, 4.0, NAN, 4.0]}, index=[9, 3, 1, 7]),
}


@pytest.mark.parametrize("case", list(MISSING_CASES))
def test_duplicates_with_missing_values_group_as_pandas_marks_them(case):
    _assert_groups_as_pandas_counts(MISSING_CASES[case])


@settings(max_examples=40, deadline=None)
@given(n=st.integers(0, 60), n_cols=st.integers(1, 3), text=st.booleans(), seed=st.integers(0, 2**32 - 1))
def test_duplicates_with_missing_values_on_generated_tables(n, n_cols, text, seed):
    gen = np.random.default_rng(seed)
    values = gen.integers(0, 3, size=(n, n_cols)).astype(float)
    values[gen.uniform(size=(n, n_cols)) < 0.3] = np.nan
    frame = pd.DataFrame(values, columns=[f"c{j}" for j in range(n_cols)])
    if text:
        frame["t"] = pd.Series(gen.choice(["p", "q", None], size=n), dtype=object)
    if n == 0:
        assert check(frame).duplicated_samples() == "Dataset does not contain any data"
    else:
        _assert_groups_as_pandas_counts(frame)


def test_single_values_of_text_and_large_integers():
    frame = pd.DataFrame({"t": ["a", None, "a"], "u": ["a", "b", None], "m": [1, 1.0, True],
                          "big": np.array([2 ** 60, 2 ** 60 + 1, 2 ** 60]), "l": [[1], [1], None]})
    assert list(check(frame).is_single_value()["Is Single Value"]) == [True, False, True, False, True]
    assert list(check(frame).null_ratio()["Null Ratio"]) == pytest.approx([1 / 3, 1 / 3, 0, 0, 1 / 3])


def test_duplicates_fall_back_for_unorderable_values():
    frame = pd.DataFrame({"a": [1, "x", 1, "x"], "b": [0, 0, 0, 0]})
    table = check(frame).duplicated_samples()
    assert sorted(map(list, table.index)) == [[0, 2], [1, 3]]


def test_spearman_engine_equals_pandas(rng):
    x = rng.integers(0, 6, size=(300, 6)).astype(float)
    x[:, 1] = x[:, 0] * 2 + rng.normal(size=300)
    x[rng.uniform(size=300) < 0.2, 2] = np.nan
    x[rng.uniform(size=300) < 0.3, 3] = np.nan
    x[:, 4] = 3.0  # no spread
    x[:, 5] = np.nan  # no values
    x[:2, 5] = [1.0, 2.0]
    frame = pd.DataFrame(x)
    np.testing.assert_allclose(engine.spearman(np.asfortranarray(x)), frame.corr(method="spearman"),
                               rtol=1e-12, atol=1e-12)
    # Columns of many distinct values (ranked by sorting) beside few-valued ones (ranked by counting).
    wide = np.column_stack([rng.normal(size=5000), rng.integers(0, 4, 5000), rng.normal(size=5000).round(1)])
    wide[rng.uniform(size=5000) < 0.1, 0] = np.nan
    np.testing.assert_allclose(engine.spearman(np.asfortranarray(wide)), pd.DataFrame(wide).corr(method="spearman"),
                               rtol=1e-12, atol=1e-12)
    # Without any missing value the columns keep only their ranks.
    complete = wide[~np.isnan(wide).any(axis=1)]
    np.testing.assert_allclose(engine.spearman(complete), pd.DataFrame(complete).corr(method="spearman"),
                               rtol=1e-12, atol=1e-12)


@settings(max_examples=60, deadline=None)
@given(n=st.integers(1, 400), levels=st.sampled_from([2, 5, 50, 10_000]),
       missing=st.lists(st.sampled_from([0.0, 0.002, 0.05, 0.5, 0.97, 1.0]), min_size=3, max_size=3),
       seed=st.integers(0, 2**32 - 1))
def test_spearman_with_missing_values_equals_pandas_on_generated_tables(n, levels, missing, seed):
    """Each column ranked once over its own rows, carried over to the rows a pair shares: pandas'
    pairwise ranking, for few and many lost rows, ties, empty and one-row overlaps."""
    gen = np.random.default_rng(seed)
    x = gen.integers(0, levels, size=(n, 5)).astype(float)
    x[:, 1] += gen.normal(size=n) * (levels > 10)  # many distinct values beside tied ones
    for j, share in enumerate(missing):
        x[gen.uniform(size=n) < share, j] = np.nan
    np.testing.assert_allclose(engine.spearman(x), pd.DataFrame(x).corr(method="spearman"), rtol=1e-12, atol=1e-12)


def test_correlation_engines_read_a_list_of_columns_in_place(rng):
    """The columns of a table as separate buffers give what the gathered matrix gives, to the bit."""
    n = 3000
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 4, n), rng.normal(size=n).round(1),
                         rng.integers(0, 1000, n)]).astype(float)
    codes = rng.integers(0, 3, n).astype(float)
    for table in (x, np.where(rng.uniform(size=x.shape) < 0.05, np.nan, x)):
        columns = [table[:, j] for j in range(table.shape[1])]  # strided views, not copies
        np.testing.assert_array_equal(engine.spearman(columns), engine.spearman(table))
        np.testing.assert_allclose(engine.spearman(columns), pd.DataFrame(table).corr(method="spearman"),
                                   rtol=1e-12, atol=1e-12)
        np.testing.assert_array_equal(engine.correlation_ratios(columns, codes),
                                      engine.correlation_ratios(table, codes))
    with pytest.raises(ValueError, match="same length"):
        engine.spearman([x[:, 0], x[:-1, 1]])
    with pytest.raises(ValueError, match="one value per row"):
        engine.correlation_ratios([x[:, 0], x[:-1, 1]], codes)
    assert engine.spearman([]).shape == (0, 0)


def test_engines_equal_numpy(rng):
    x = rng.integers(0, 3, size=(500, 4)).astype(float)
    x[rng.uniform(size=x.shape) < 0.1] = np.nan
    x[:, 3] = 7.0
    missing, single = engine.column_summary(np.asfortranarray(x))
    assert list(missing) == list(np.isnan(x).sum(0))
    assert list(single) == [pd.Series(x[:, j]).nunique() == 1 for j in range(4)]
    by_column = engine.column_summary_columns([x[:, j] for j in range(4)])
    assert list(by_column[0]) == list(missing) and list(by_column[1]) == list(single)
    order, starts = engine.duplicate_groups(x)
    ref = _duplicate_table_pandas(pd.DataFrame(x))
    groups = [list(order[starts[g]:starts[g + 1]]) for g in range(len(starts) - 1)]
    assert groups == [list(i) for i in ref.index]


def test_association_table(rng):
    n = 60
    frame = pd.DataFrame({"x": rng.normal(size=n), "y": rng.normal(size=n), "c": rng.choice(["a", "b"], n),
                          "d": rng.choice(["u", "v", "w"], n), "o": rng.normal(size=n)})
    frame.loc[3, "c"] = np.nan
    meta = {"x": "numerical", "y": "numerical", "c": "categorical", "d": "categorical", "o": "other"}
    styler = check(frame, meta).highly_correlated_features()
    table = styler.data
    spearman = frame[["x", "y"]].corr(method="spearman")
    np.testing.assert_allclose(table.loc[["x", "y"], ["x", "y"]], spearman)
    assert table.loc["c", "c"] == 1.0 and table.loc["c", "x"] == table.loc["x", "c"]
    assert table.loc["o"].isna().all() and table["o"].isna().all()
    html = styler.set_uuid("t").to_html()  # a random table id could itself hold "2f"
    assert "2f" not in html and f"{table.loc['x', 'y']:.2f}" in html
    with pytest.raises(KeyError):
        check(frame, {"x": "numerical"}).highly_correlated_features()


def test_module_binds_the_outside_helpers():
    for name in ("string_baseform", "is_string_column", "truncate_string", "format_list", "format_number",
                 "symmetric_theil_u_correlation", "correlation_ratio", "defaultdict", "infer_dtype"):
        assert hasattr(audit_module, name)


@pytest.mark.parametrize("values, dtype", [
    (["a", "a", "a"], object),                  # one text, native pass
    (["a", "b", "a"], object),
    ([np.str_("a"), "a"], object),              # a str subclass equals its text
    (["a", None, "a"], object),                 # a missing marker: pandas decides
    (["a", 1, "a"], object),
    ([None, None], object),
    ([], object),
    (["a", None, "a"], "string"),               # python-backed text dtype: non-text cells are missing
    (["a", None, "b"], "string"),
    ([None, None], "string"),
    (["x", np.nan, "x"], pd.StringDtype("python", na_value=np.nan)),
])
def test_text_columns_match_pandas(values, dtype):
    column = pd.Series(values, dtype=dtype, name="t")
    frame = column.to_frame()
    assert check(frame).is_single_value()["Is Single Value"].iloc[0] == (column.nunique() == 1)
    assert check(frame).null_ratio()["Null Ratio"].iloc[0] == pytest.approx(
        column.isna().sum() / len(column) if len(column) else np.nan, nan_ok=True)


def test_text_summary_engine():
    cells = np.array(["a", "a", None, 1.0, np.str_("a")], dtype=object)
    assert engine.text_summary(cells) == (2, 3, True)
    assert engine.text_summary(cells[::2]) == (1, 2, True)  # strided
    assert engine.text_summary(np.array(["a", "b"], dtype=object)) == (0, 2, False)
    assert engine.text_summary(np.array([], dtype=object)) == (0, 0, False)
    with pytest.raises(ValueError):
        engine.text_summary(np.zeros(3))


def test_correlation_ratios_engine_equals_corrwith(rng):
    from kelvra.data.consistency_audit._engine import correlation_ratios
    from kelvra.data.consistency_audit.correlation import correlation_ratio

    n = 300
    numeric = pd.DataFrame({"x": rng.normal(size=n), "nan": rng.normal(size=n), "const": np.full(n, 2.5),
                            "steps": rng.integers(0, 4, n) * 1.5, "empty": np.full(n, np.nan)})
    numeric.loc[rng.uniform(size=n) < 0.2, "nan"] = np.nan
    codes = pd.Series(rng.integers(0, 5, n).astype(float))
    codes[rng.uniform(size=n) < 0.1] = np.nan
    codes[codes == 3] = 4.0  # a category without rows
    expected = numeric.corrwith(codes, method=correlation_ratio)
    np.testing.assert_allclose(correlation_ratios(numeric, codes), expected, rtol=1e-12, equal_nan=True)
    assert correlation_ratios(numeric, codes)["const"] == 0.0
    with pytest.raises(ValueError, match="non-negative integers"):
        correlation_ratios(numeric, codes - 1)


@settings(deadline=None, derandomize=True, max_examples=120)
@given(rows=st.lists(st.tuples(st.integers(-3, 3), st.integers(0, 2)), min_size=2, max_size=15),
       unit=st.sampled_from([1e-300, 1e-200, 1e-160, 1e-3, 1.0, 1e3, 1e160, 1e200, 1e300]))
def test_correlation_ratio_does_not_depend_on_the_unit(rows, unit):
    # Squared deviations of values beyond about 1e154 overflowed (NaN) and below about 1e-154 vanished
    # (read as a constant column, 0); the ratio of a column in another unit is the same.
    values = np.array([r[0] for r in rows], dtype=float)
    codes = np.array([r[1] for r in rows], dtype=float)
    frame = pd.DataFrame({"v": values, "g": codes})
    between = (frame.groupby("g")["v"].transform("mean") - values.mean()).pow(2).sum()
    total = ((values - values.mean()) ** 2).sum()
    expected = np.sqrt(between / total) if total > 0 else 0.0
    got = engine.correlation_ratios((values * unit)[:, None], codes)[0]
    assert got == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_single_value_columns_equal_the_full_summary():
    columns = [np.array([np.nan, 2.0, 2.0, np.nan]), np.array([0.0, -0.0, np.nan]), np.array([np.nan, np.nan]),
               np.array([]), np.array([1.0, 1.0, 3.0, 1.0]), np.arange(10.0)[::3], np.array([5, 5, 5])]
    expected = engine.column_summary_columns(columns)[1]
    np.testing.assert_array_equal(engine.single_value_columns(columns), expected)
    assert list(expected) == [True, True, False, False, False, False, True]


TEXTS = ["@@", "a#", "", " 1e5 ", "nan", "١٢", "_", "½", "x", "@@", "1_000", "#!", "abcdefghijklmnopqrstuvwxyz"]


@pytest.mark.parametrize("dtype", [object, "string"])
def test_text_checks_follow_the_per_value_rules(dtype):
    column = pd.Series(TEXTS * 3 + ["#!"], dtype=dtype, name="t")
    c = check(column.to_frame())
    n = len(column)

    def is_float(text):
        try:
            float(text)
        except ValueError:
            return False
        return True

    special = [s for s in column if len(s) > 0 and not any(ch.isalnum() for ch in s)]
    row = c.special_characters().loc["t"]
    assert row["% Special-Only Samples"] == str(len(special) / n * 100) + "%"
    assert row["Most Common Special-Only Samples"] == ["@@", "#!"]  # 6 and 4 of them
    nums = sum(is_float(s) for s in column)
    ratio = f"{np.round((n - nums) / n, 4)} : {np.round(nums / n, 4)}"
    assert c.mixed_data_type().loc["t", "Categorical : Numerical"] == ratio
    assert DataIntegrityCheck._check_mixed_percentage(column)["numbers_examples"] == {" 1e5 ", "nan", "١٢"}
    lengths = column.map(len)
    long_count = int((lengths > lengths.quantile(0.8, interpolation="nearest") + 5).sum())
    assert c.long_string().loc["t", "Long String Num"] == long_count == 3


def test_text_scan_numbers_agree_with_float():
    def accepted(text):
        try:
            float(text)
        except ValueError:
            return False
        return True

    alphabet = list("0123456789.eE+-_ infINFtyTYaAnN\t\u00a0\u0661\u00bdxZ#@,/\u2003")
    gen = np.random.default_rng(0)
    cells = ["".join(gen.choice(alphabet, size=gen.integers(0, 7))) for _ in range(20000)]
    cells += ["Infinity", "-inf", " nan ", "1_0", "1__0", "\uff11\uff12", "\u00a01e3\u2003", "iNf", "-Infinity ",
              "+nan", "--inf", "inf_", "\u2003NaN\u00a0", "nan1", "a"]
    got = engine.text_scan(np.array(cells, dtype=object), "number")
    np.testing.assert_array_equal(got, [accepted(text) for text in cells])
    assert engine.text_scan(np.array(["1", 2.0], dtype=object), "number") is None


def test_spearman_of_long_columns_equals_the_ranks_of_scipy(rng):
    """Past about 130,000 rows the columns are ordered through buckets of their key range: wide
    ranges, ties, signed zeros and infinities rank as scipy ranks them."""
    from scipy.stats import rankdata

    n = 140_000
    x = np.column_stack([rng.normal(size=n), np.round(rng.normal(size=n), 2), np.exp(rng.normal(size=n) * 30),
                         np.where(rng.uniform(size=n) < 0.999, 1.0, rng.normal(size=n) * 1e300),
                         rng.choice([-0.0, 0.0, 1.0, -np.inf, np.inf], size=n), rng.normal(size=n)])
    ranks = np.column_stack([rankdata(x[:, j]) for j in range(x.shape[1])])
    np.testing.assert_allclose(engine.spearman(x), np.corrcoef(ranks, rowvar=False), rtol=1e-12, atol=1e-12)


def test_long_stable_orders_equal_numpy_stable_argsort(rng):
    """The bucketed order of long inputs keeps numpy's stable order exactly, ties by position
    (read through the worst-rows engine, which lists a stable argsort reversed)."""
    from kelvra._core import resilience

    n = 150_000
    worstness = np.concatenate([np.round(rng.normal(size=n - 20), 1), [np.nan] * 5, [-0.0, 0.0] * 5,
                                [np.inf, -np.inf] * 2, [1e308]])
    rng.shuffle(worstness)
    (ranked,) = resilience.stratified_worst(worstness, np.zeros(n, dtype=np.int64), 1, np.array([1.0]))
    np.testing.assert_array_equal(ranked, np.argsort(worstness, kind="stable")[::-1])
