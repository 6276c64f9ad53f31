"""The column-wise feature transform and the dataset's cached model-scale arrays."""

from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra.data.base import DataSet
from kelvra.data.model_cache import ModelScaleCache, read_only, remember_rows, rows_of
from kelvra.data.preprocessing import ColumnCodec, FeatureTransformer, _key, fit_codecs, to_numbers
from kelvra.exceptions import KelvraError


def value_by_value(codec, values):
    """The transform one value at a time through the category keys: the reference."""
    raw = np.asarray(values, dtype=object).ravel()
    missing = pd.isna(pd.Series(raw)).to_numpy()
    missing_code = float(len(codec.categories_)) if codec.has_missing_ else np.nan
    return np.array([missing_code if gap else codec._codes.get(_key(v), np.nan) for v, gap in zip(raw, missing)],
                    dtype="float64")


# Fitted columns (categorical) and columns to transform: keys tell 1 from True,
# 1 from Decimal("1") and 1 from "1"; 1 and 1.0 share a code; values unseen at
# fit have no code; missing values get the missing category when it was seen.
CATEGORY_CASES = [
    ("text with gaps", ["b", "a", None, "c", "a"], ["a", "c", np.nan, "zz", None, "b"]),
    ("text without gaps", ["b", "a", "c"], ["a", None, "q"]),
    ("ints and floats", [3, 1.0, 2, 1, 2.5], [1, 1.0, 2.0, 2.5, 7, np.nan, -0.0]),
    ("bools beside numbers", [True, 1, 0, "x", False, None], [True, 1, 1.0, 0, False, "x", None, np.True_]),
    ("decimals beside numbers", [Decimal("1"), 1, "1"], [Decimal("1"), 1, 1.0, "1", Decimal("2")]),
    ("numbers and text", [1, "a", 2.5, "b"], [2.5, "a", 1, "2.5", None]),
    ("timestamps", [pd.Timestamp("2020-01-01"), pd.Timestamp("2021-01-01"), None],
     [pd.Timestamp("2021-01-01"), pd.NaT, pd.Timestamp("2019-01-01")]),
]


@pytest.mark.parametrize("label, fitted, given", CATEGORY_CASES, ids=[c[0] for c in CATEGORY_CASES])
def test_category_codes_match_the_value_by_value_rule(label, fitted, given):
    codec = ColumnCodec("c", "categorical").fit(np.array(fitted, dtype=object))
    expected = value_by_value(codec, np.array(given, dtype=object))
    for values in (np.array(given, dtype=object), pd.Series(given, dtype=object)):
        np.testing.assert_array_equal(codec.transform(values), expected)
    # Every value the codec was fitted on has a code: a model is never given NaN for it.
    assert not np.isnan(codec.transform(np.array(fitted, dtype=object))).any()


def test_typed_columns_give_the_codes_of_their_objects():
    """Numeric, bool, nullable, string and category dtypes against their object form."""
    frame = pd.DataFrame({
        "ints": [3, 1, 2, 1, 9],
        "floats": [0.5, np.nan, 2.0, 0.5, -1.0],
        "flags": [True, False, True, True, False],
        "nullable": pd.array([1, None, 2, 2, 5], dtype="Int64"),
        "strings": pd.array(["x", None, "y", "x", "w"], dtype="string"),
        "text": pd.array(["x", None, "y", "x", "w"], dtype="str"),
        "arrow text": pd.array(["x", "y", None, "y", "w"], dtype="string[pyarrow]"),
        "category": pd.Categorical(["lo", "hi", None, "lo", "mid"]),
    })
    fit_rows = frame.iloc[:4]  # the last row holds values unseen at fit
    codecs = fit_codecs(fit_rows, dict.fromkeys(frame.columns, "categorical"))
    transformer = FeatureTransformer(codecs, list(frame.columns))
    expected = np.column_stack([value_by_value(codecs[name], frame[name].to_numpy(dtype=object))
                                for name in frame.columns])
    np.testing.assert_array_equal(transformer.transform(frame), expected)
    np.testing.assert_array_equal(transformer.transform(frame.to_numpy(dtype=object)), expected)
    assert np.isnan(np.delete(expected[4], 2)).all() and not np.isnan(expected[:4]).all()  # flags: seen


def test_numbers_take_the_fill_value_and_scale_from_any_input_form():
    column = pd.Series([4.0, None, 2.0, 10.0, np.inf], dtype=object)
    codec = ColumnCodec("n", "numerical").fit(column.iloc[:4].to_numpy(dtype=object))
    assert (codec.fill_value_, codec.min_, codec.scale_) == (4.0, 2.0, 8.0)
    expected = np.array([0.25, 0.25, 0.0, 1.0, np.inf])
    for values in (column, column.astype(float), column.to_numpy(dtype=float), column.astype(str).replace("None", "")
                   .replace("", np.nan).to_numpy(dtype=object)):
        np.testing.assert_array_equal(codec.transform(values), expected)


# ------------------------------------------------------------ the cached matrix

@pytest.fixture
def prepared(mixed_frame):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="label", sample_weight_name="weight")
    return ds


def fresh_matrix(ds, names):
    """The model-scale matrix transformed from the raw objects, bypassing every cache."""
    return FeatureTransformer(ds._codecs, names).transform(ds.data_init[names].to_numpy(dtype=object))


def test_cached_matrix_is_the_fresh_one_computed_once_and_read_only(prepared):
    ds = prepared
    matrix = ds.model_matrix()
    np.testing.assert_array_equal(matrix, fresh_matrix(ds, ds.feature_names))
    assert ds.model_matrix() is matrix
    x, y, w = ds.model_part("test")
    assert ds.model_part("test")[0] is x
    np.testing.assert_array_equal(x, matrix[ds.test_idx])
    np.testing.assert_array_equal(y, ds.get_y(ds.test_idx))
    np.testing.assert_array_equal(w, ds.get_sample_weight(ds.test_idx))
    assert ds.model_part("all")[0].shape == matrix.shape
    for array in (matrix, x, y, w, ds.part_positions("train")):
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 7
    own = ds.get_x(ds.test_idx)
    own[0, 0] = 7  # get_x hands out a copy of its own
    assert ds.model_matrix()[ds.test_idx[0], 0] != 7
    with pytest.raises(KelvraError, match="part should be"):
        ds.model_part("validation")


@pytest.mark.parametrize("change", [
    lambda ds: ds.data_prepare(target_name="label", sample_weight_name="weight", random_state=5),
    lambda ds: ds.update_meta_info("grade", "categorical") or ds.data_prepare(target_name="label"),
    lambda ds: ds.set_excluded_feature(["age"]) or ds.data_prepare(target_name="label"),
    lambda ds: ds.apply_feature_select(["colour", "grade"]),
    lambda ds: ds.update_outlier([0, 1, 2]),
], ids=["split", "types", "exclusions", "selection", "outliers"])
def test_a_change_gives_new_arrays(prepared, change):
    ds = prepared
    before_test = ds.model_part("test")[0]
    before_all = ds.model_part("all")[0]
    change(ds)
    x_all, _, _ = ds.model_part("all")
    x_test = ds.model_part("test")[0]
    assert x_test is not before_test and x_all is not before_all
    assert_offsets_place_the_parts(ds)
    np.testing.assert_array_equal(x_all, fresh_matrix(ds, ds.feature_names)[ds.part_positions("all")])
    np.testing.assert_array_equal(x_test, fresh_matrix(ds, ds.feature_names)[ds.test_idx])


def assert_offsets_place_the_parts(ds):
    everything = ds.part_positions("all")
    for part in ("train", "test", "all"):
        offsets = ds.part_offsets(part)
        np.testing.assert_array_equal(offsets, np.searchsorted(everything, ds.part_positions(part)))
        assert not offsets.flags.writeable


def test_offsets_place_each_part_within_all_rows(prepared):
    assert_offsets_place_the_parts(prepared)
    prepared.update_outlier([0, 4, 5])  # "all" then skips rows of the table
    assert_offsets_place_the_parts(prepared)


def test_cache_keeps_within_its_byte_budget_and_counts_views_once():
    cache = ModelScaleCache(max_entries=10, max_bytes=2000)
    big = cache.get("big", lambda: np.zeros(100))  # 800 bytes
    cache.get("view", lambda: big[:50])  # the same buffer
    assert cache.held_bytes() == 800 and len(cache) == 2
    cache.get("second", lambda: np.zeros(100))
    cache.get("third", lambda: np.zeros(100))  # 2400 bytes: the oldest entries go
    assert len(cache) == 2 and cache.held_bytes() == 1600
    cache.get("huge", lambda: np.zeros(1000))  # beyond the budget alone: still kept
    assert len(cache) == 1 and cache.get("huge", lambda: None).shape == (1000,)


def test_remembered_rows_are_handed_out_only_for_the_very_arrays():
    whole = read_only(np.arange(12.0).reshape(6, 2))
    idx = read_only(np.array([4, 1]))
    rows = read_only(whole[idx])
    remember_rows(whole, idx, rows)
    assert rows_of(whole, idx) is rows
    same_values = np.array([4, 1])
    fresh = rows_of(whole, same_values)  # equal positions, another array: a plain gather
    assert fresh is not rows and fresh.flags.writeable
    np.testing.assert_array_equal(fresh, rows)
    del rows
    np.testing.assert_array_equal(rows_of(whole, idx), whole[[4, 1]])  # the gather died: a plain one again
    with pytest.raises(ValueError):
        remember_rows(whole, idx, whole[idx])  # a writable array could change under the record


def test_a_new_table_drops_the_cache(prepared):
    ds = prepared
    token, matrix = ds.model_scale_token, ds.model_matrix()
    changed = ds.data.copy()
    changed["income"] = changed["income"] * 2
    ds.data = changed
    assert ds.model_scale_token is not token
    assert ds.model_matrix() is not matrix
    np.testing.assert_array_equal(ds.model_matrix(), fresh_matrix(ds, ds.feature_names))


def test_an_unchanged_outlier_list_keeps_the_cache(prepared):
    ds = prepared
    ds.update_outlier([3])
    token, x = ds.model_scale_token, ds.model_part("train")[0]
    ds.update_outlier(np.array([3]))
    assert ds.model_scale_token is token and ds.model_part("train")[0] is x


def test_a_part_built_from_its_own_rows_holds_the_bits_of_the_whole_matrix():
    # Every kind of column a table loads with, each with a missing value; rows left out make "all" a part too.
    gen = np.random.default_rng(4)
    n = 40
    frame = pd.DataFrame({
        "x": np.where(gen.uniform(size=n) < 0.2, np.nan, gen.normal(size=n)),
        "i": pd.array(np.where(gen.uniform(size=n) < 0.2, None, gen.integers(-3, 9, size=n)), dtype="Int64"),
        "f": pd.array(np.where(gen.uniform(size=n) < 0.2, None, gen.normal(size=n)), dtype="double[pyarrow]"),
        "s": pd.array(np.where(gen.uniform(size=n) < 0.2, None, gen.choice(["p", "q"], size=n)),
                      dtype="string[pyarrow]"),
        "c": pd.Categorical(gen.choice(["u", "v", None], size=n), categories=["v", "u"]),
        "t": pd.Series(gen.choice(["a", "b", None], size=n), dtype="str"),
        "y": gen.normal(size=n),
    })
    ds = DataSet(data=frame)
    ds.update_meta_info("i", "categorical")
    ds.data_prepare(target_name="y")
    ds.update_outlier([0, 7])
    names = tuple(ds.feature_names)
    parts = {part: ds.model_part(part, own_rows=True)[0] for part in ("train", "test", "all")}
    # Rows in any order, repeated, in float32 laid out by column (as trees train on them).
    picked = np.random.default_rng(5).choice(ds.part_positions("all"), size=60)
    rows = {dtype: ds.model_rows(picked, dtype=dtype, order="F") for dtype in (np.float64, np.float32)}
    # Only the parts' rows were put on the model scale.
    assert ds._model_cache.held(("x", names)) is None
    whole = ds.model_matrix()
    for part, x in parts.items():
        assert np.array_equal(x.view(np.uint64), whole[ds.part_positions(part)].view(np.uint64)), part
        assert ds.held_model_part(part) is x
    # The same bits from the table's columns as gathered from the matrix, now held.
    for dtype, bits in ((np.float64, np.uint64), (np.float32, np.uint32)):
        expected = whole[picked].astype(dtype).view(bits)
        assert rows[dtype].flags.f_contiguous and np.array_equal(rows[dtype].view(bits), expected)
        assert np.array_equal(ds.model_rows(picked, dtype=dtype).view(bits), expected)


def test_rows_of_a_long_table_are_the_codecs_numbers_bit_for_bit():
    # Long enough that the rows come in a mapping of their own; number columns with gaps beside a text one.
    gen = np.random.default_rng(8)
    n = 30_000
    frame = pd.DataFrame({f"x{j}": np.where(gen.uniform(size=n) < 0.1, np.nan, gen.normal(size=n) * 10 ** j)
                          for j in range(6)})
    frame["t"] = pd.Series(gen.choice(["a", "b", None], size=n), dtype="str")
    frame["y"] = gen.normal(size=n)
    ds = DataSet(data=frame)
    ds.data_prepare(target_name="y")
    picked = np.sort(gen.choice(n, size=25_000, replace=False))[::-1]
    expected = np.empty((len(picked), 7))
    for j, name in enumerate(ds.feature_names):
        codec, raw = ds._codecs[name], frame[name].to_numpy()
        expected[:, j] = (codec.transform(raw[picked]) if name == "t" else
                          (np.where(np.isnan(raw[picked]), codec.fill_value_, raw[picked]) - codec.min_) / codec.scale_)
    for dtype, order, bits in ((np.float64, "C", np.uint64), (np.float32, "F", np.uint32)):
        rows = ds.model_rows(picked, dtype=dtype, order=order)
        assert rows.flags.f_contiguous if order == "F" else rows.flags.c_contiguous
        assert np.array_equal(rows.view(bits), expected.astype(dtype).view(bits))


@settings(max_examples=10, deadline=None)
@given(data=st.data())
def test_a_table_put_on_the_model_scale_holds_each_codec_s_numbers_bit_for_bit(data):
    # A table's number columns are written by the engine a tile of rows at a time, its other columns by their
    # codecs: each column as its own codec puts it on the model scale, whatever the columns beside it. Values
    # the codecs were not fitted on (outside the range, infinities, -0.0, missing) are among them.
    gen = np.random.default_rng(data.draw(st.integers(0, 2 ** 16)))
    # Eight columns: the engine's tiles are then 1,024 rows, and a long table spans two of them.
    n = data.draw(st.one_of(st.integers(0, 40), st.integers(1100, 1500)))
    kinds = data.draw(st.lists(st.sampled_from(["float", "int", "Int64", "float32", "text"]), min_size=8, max_size=8))
    columns = {}
    for j, kind in enumerate(kinds):
        numbers = gen.normal(size=n) * 10.0 ** gen.integers(-5, 6)
        if kind == "float":
            numbers[gen.uniform(size=n) < 0.1] = np.nan
            numbers[gen.uniform(size=n) < 0.05] = gen.choice([np.inf, -np.inf, -0.0, 0.0])
            columns[f"v{j}"] = numbers
        elif kind == "int":
            columns[f"v{j}"] = gen.integers(-50, 50, size=n)
        elif kind == "Int64":
            columns[f"v{j}"] = pd.array(np.where(gen.uniform(size=n) < 0.2, None, gen.integers(-9, 9, size=n)),
                                        dtype="Int64")
        elif kind == "float32":
            columns[f"v{j}"] = numbers.astype(np.float32)
        else:
            columns[f"v{j}"] = pd.Series(gen.choice(["a", "b", None], size=n), dtype="str")
    frame = pd.DataFrame(columns)
    types = {name: "categorical" if kind == "text" else "numerical" for name, kind in zip(frame.columns, kinds)}
    codecs = fit_codecs(frame.iloc[: n // 2 + 1], types)
    names = list(frame.columns)
    got = FeatureTransformer(codecs, names).transform(frame)
    expected = np.empty((n, len(names)))
    for j, name in enumerate(names):
        expected[:, j] = codecs[name].transform(frame[name])
    assert got.flags.c_contiguous and np.array_equal(got.view(np.uint64), expected.view(np.uint64))


def test_rows_of_number_columns_in_numpy_dtypes_are_their_numbers_cast_bit_for_bit():
    # Integer, unsigned, bool and float32 number columns are gathered and cast as they are copied; an integer
    # column typed categorical keeps its codes.
    gen = np.random.default_rng(11)
    n = 50
    frame = pd.DataFrame({"i": gen.integers(-40, 900, size=n), "u": gen.integers(0, 255, size=n).astype(np.uint8),
                          "b": gen.uniform(size=n) < 0.3,
                          "f": np.where(gen.uniform(size=n) < 0.2, np.nan, gen.normal(size=n)).astype(np.float32),
                          "k": gen.integers(3, 7, size=n)})
    meta = {**dict.fromkeys("iubf", "numerical"), "k": "categorical"}
    codecs = fit_codecs(frame, meta)
    transformer = FeatureTransformer(codecs, list(frame.columns))
    rows = gen.integers(0, n, size=80)
    expected = np.empty((len(rows), 5))
    for j, name in enumerate("iubf"):
        codec, numbers = codecs[name], np.array([float(value) for value in frame[name].iloc[rows]])
        expected[:, j] = (np.where(np.isnan(numbers), codec.fill_value_, numbers) - codec.min_) / codec.scale_
    expected[:, 4] = [sorted(set(frame["k"])).index(value) for value in frame["k"].iloc[rows]]
    got = transformer.transform_rows(frame, rows)
    assert np.array_equal(got.view(np.uint64), expected.view(np.uint64))
    # A column's numbers are a new array, a float64 column's too: writing to them leaves the table as it was.
    for name in ("i", "f"):
        column = frame[name].astype(np.float64) if name == "f" else frame[name]
        numbers = to_numbers(column)
        numbers[:] = 0
        assert column.abs().sum() > 0


def test_rows_of_a_wide_table_are_each_codec_s_numbers_bit_for_bit(monkeypatch):
    # A wide table's number columns are gathered a block of columns of one dtype at a time (a block holds 20
    # columns of 30 rows here, so that a dtype's 25 columns take two blocks), beside text, nullable and
    # category-typed columns and a dtype of a few columns only; rows in any order, repeated.
    monkeypatch.setattr(FeatureTransformer, "_BLOCK_CELLS", 20 * 30)
    gen = np.random.default_rng(12)
    n = 40
    columns = {}
    for j in range(150):
        kind = ("float", "int32", "float32", "text", "Int64", "code")[j % 6]
        numbers = gen.normal(size=n) * 10.0 ** gen.integers(-4, 5)
        if kind == "float":
            numbers[gen.uniform(size=n) < 0.15] = np.nan
            numbers[gen.uniform(size=n) < 0.05] = gen.choice([np.inf, -np.inf, -0.0])
            columns[f"v{j}"] = numbers
        elif kind == "int32":
            columns[f"v{j}"] = gen.integers(-2 ** 31, 2 ** 31 - 1, size=n).astype(np.int32)
        elif kind == "float32":
            columns[f"v{j}"] = np.where(gen.uniform(size=n) < 0.15, np.nan, numbers).astype(np.float32)
        elif kind == "text":
            columns[f"v{j}"] = pd.Series(gen.choice(["a", "b", None], size=n), dtype="str")
        elif kind == "Int64":
            columns[f"v{j}"] = pd.array(np.where(gen.uniform(size=n) < 0.2, None, gen.integers(-9, 9, size=n)),
                                        dtype="Int64")
        else:
            columns[f"v{j}"] = gen.integers(3, 7, size=n)
    for j in range(3):
        columns[f"u{j}"] = gen.integers(0, 255, size=n).astype(np.uint8)
    frame = pd.DataFrame(columns)
    frame["late"] = gen.normal(size=n)  # a block of its own
    before = frame.copy()
    types = {name: "categorical" if name.startswith("v") and int(name[1:]) % 6 in (3, 5) else "numerical"
             for name in frame.columns}
    codecs = fit_codecs(frame.iloc[: n // 2], types)  # values outside the fitted range among the others
    names = list(np.random.default_rng(13).permutation(frame.columns))
    rows = gen.integers(0, n, size=30)
    expected = np.empty((len(rows), len(names)))
    for j, name in enumerate(names):
        codec, values = codecs[name], frame[name].iloc[rows]
        if codec.kind == "categorical":
            expected[:, j] = value_by_value(codec, values)
        else:
            numbers = values.to_numpy(dtype=np.float64, na_value=np.nan)
            expected[:, j] = (np.where(np.isnan(numbers), codec.fill_value_, numbers) - codec.min_) / codec.scale_
    transformer = FeatureTransformer(codecs, names)
    for dtype, order, bits in ((np.float64, "C", np.uint64), (np.float32, "F", np.uint32)):
        got = transformer.transform_rows(frame, rows, dtype=dtype, order=order)
        assert got.flags.f_contiguous if order == "F" else got.flags.c_contiguous
        assert np.array_equal(got.view(bits), expected.astype(dtype).view(bits)), dtype
    # The table's own values are read, never written.
    pd.testing.assert_frame_equal(frame, before)


# Values that sort alike: numbers written as text ("01", "1", "1.0" are all 1), and a number beside its text.
ALIKE_CASES = [
    ("numbers as text", ["1.0", "2", "01", "1", "10", "1.0"], ["01", "1", "1.0", "2", "10"]),
    ("a number beside its text", [1, "1", 2, "2.0"], [1, "1", 2, "2.0"]),
    ("text beside a number", ["b", "1", 1, "a"], [1, "1", "a", "b"]),
]


@pytest.mark.parametrize("label, values, ordered", ALIKE_CASES, ids=[c[0] for c in ALIKE_CASES])
@settings(max_examples=30, deadline=None)
@given(data=st.data())
def test_levels_that_sort_alike_take_codes_whatever_the_order_of_the_rows(label, values, ordered, data):
    # Their codes (and the models and the GLM's reference level read from them) would otherwise follow the row
    # that comes first: their text, then their type, orders them.
    rows = data.draw(st.permutations(values))
    codec = ColumnCodec("c", "categorical").fit(np.array(rows, dtype=object))
    assert [(type(v), v) for v in codec.categories_] == [(type(v), v) for v in ordered]
