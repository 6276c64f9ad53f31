"""A made model-scale value is read as the first cell of its column holding it, whichever way the column is
searched (a pass over the column for a few values, or its sorted values with their filter): recounted by
enumerating the column's cells."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvra
from kelvra.data.base import DataSet
from kelvra.workflow import loaded_rows
from kelvra.workflow.loaded_rows import LoadedRows


def _enumerated(loaded, j, values):
    """The first row whose cell of column j holds each value on the model scale; the fill of a missing number
    the first missing row where no held cell scales to it; -1 otherwise."""
    scaled = loaded.scaled[:, j]
    codec = loaded.codecs[j]
    missing = loaded.table.iloc[:, j].isna().to_numpy() if codec.kind == "numerical" else \
        np.zeros(len(scaled), dtype=bool)
    fill = float(codec.transform(np.array([np.nan]))[0]) if missing.any() else None
    out = []
    for value in values:
        if codec.kind != "numerical":
            value = min(max(round(0.0 if np.isnan(value) else value), 0), len(codec.labels_) - 1)
        held = [i for i in range(len(scaled)) if not missing[i] and scaled[i] == value]
        if held:
            out.append(held[0])
        elif fill is not None and value == fill:
            out.append(int(np.flatnonzero(missing)[0]))
        else:
            out.append(-1)
    return out


def _number_and_text_table(numbers, dtype="float64"):
    n = len(numbers)
    return pd.DataFrame({"x": pd.array(numbers, dtype=dtype), "t": [["a", "b", "c"][i % 3] for i in range(n)],
                         "y": np.arange(n, dtype=float)})


def _loaded(frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    return LoadedRows(exp.dataset, [name for name in frame.columns if name != "y"])


_numbers = st.lists(st.sampled_from([0.0, -0.0, 1.5, 2.0, 3.0, 7.25, np.nan, 1e-300]), min_size=12, max_size=40)


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(numbers=_numbers, data=st.data())
def test_made_values_found_as_the_column_enumerated(numbers, data, monkeypatch_module):
    frame = _number_and_text_table(numbers)
    loaded = _loaded(frame)
    assert [codec.kind for codec in loaded.codecs] == ["numerical", "categorical"]
    shown = loaded.scaled[:, 0].tolist() + [float(loaded.codecs[0].transform(np.array([np.nan]))[0])]
    made = np.array(data.draw(st.lists(st.sampled_from(shown + [0.123, np.nan, -0.0]), min_size=1, max_size=8)))
    codes = np.array(data.draw(st.lists(st.sampled_from([0.0, 1.0, 2.0, 2.4, -1.0, 7.0, np.nan]), min_size=1,
                                        max_size=8)))
    for j, values in ((0, made), (1, codes)):
        expected = _enumerated(loaded, j, values)
        # A pass over the column (few values) and the sorted column with its filter (many) both give it; so
        # does the sorted column where a sample of the values (one of them, the last case) takes values
        # repeated for as many distinct ones as there are values. A pass finds each value's first cell by a
        # pass per value, or (none so) by numpy's unique.
        as_many = -(-len(frame) // len(values))
        for few, filtered_from, sample, by_passes in ((0, 1, 2048, 16), (0, 10 ** 9, 2048, 16), (10 ** 9, 1, 2048, 16),
                                                      (10 ** 9, 1, 2048, 0), (10 ** 9, 10 ** 9, 2048, 16),
                                                      (as_many, 1, 1, 16)):
            monkeypatch_module.setattr(loaded_rows, "_FIRST_BY_PASSES", by_passes)
            monkeypatch_module.setattr(loaded_rows, "_FEW_MADE", few)
            monkeypatch_module.setattr(loaded_rows, "_DISTINCT_SAMPLE", sample)
            monkeypatch_module.setattr(loaded_rows, "_FILTERED_FROM", filtered_from)
            monkeypatch_module.setattr(loaded_rows, "_FILTERED_ASKED_FROM", filtered_from)
            monkeypatch_module.setattr(loaded_rows, "_SORTED_SEARCH_FROM", 1)
            fresh = LoadedRows(loaded._dataset, loaded.columns)
            assert fresh._cell_rows(j, values).tolist() == expected
            # Held first for a value no cell holds, the column's rows are found when a value held is asked.
            fresh = LoadedRows(loaded._dataset, loaded.columns)
            assert fresh._cell_rows(j, np.array([np.nan, 1e300])).tolist() == _enumerated(loaded, j, [np.nan, 1e300])
            assert fresh._cell_rows(j, values).tolist() == expected


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(numbers=_numbers, data=st.data())
def test_made_values_asked_again_and_again_are_found_as_the_column_enumerated(numbers, data, monkeypatch_module):
    # A view setting columns to grid values in turn asks the same few values many times, then others: the rows
    # found are kept for them, and only them.
    n = len(numbers)
    # The column as loaded: its missing cells NaN, or pd.NA of a nullable or an Arrow column.
    frame = _number_and_text_table(numbers, data.draw(st.sampled_from(["float64", "Float64", "double[pyarrow]"])))
    # The enumeration reads the whole table on the model scale: from another experiment of the same table.
    reference, loaded = _loaded(frame), _loaded(frame)
    monkeypatch_module.setattr(loaded_rows, "_FEW_MADE", 1)
    shown = reference.scaled[:, 0].tolist() + [float(reference.codecs[0].transform(np.array([np.nan]))[0])]
    pool = {0: shown + [0.123, np.nan, -0.0], 1: [0.0, 1.0, 2.0, 2.4, -1.0, 7.0, np.nan]}
    for _ in range(data.draw(st.integers(1, 8))):
        j = data.draw(st.sampled_from([0, 1]))
        values = np.array(data.draw(st.lists(st.sampled_from(pool[j]), min_size=1, max_size=6)))
        assert loaded._cell_rows(j, values).tolist() == _enumerated(reference, j, values)
    # Neither column was kept on the model scale, whole or sorted, for a few values.
    assert loaded._scaled_columns == [None, None] and loaded._scaled is None
    assert all(len(asked) * 1 < n for asked, _ in loaded._answered.values())


@settings(max_examples=60, deadline=None)
@given(values=st.lists(st.sampled_from([0.0, 1.5, -2.0, 7.25, 1e-300, np.inf, -np.inf, np.nan]) | st.floats(),
                       max_size=60))
def test_a_columns_sorted_values_are_numpys_distinct_values(values):
    values = np.array(values, dtype=np.float64) + 0.0  # a column's model values: -0.0 read as 0.0
    assert loaded_rows._sorted_distinct(values).tobytes() == np.unique(values).tobytes()


@pytest.fixture(scope="module")
def monkeypatch_module():
    with pytest.MonkeyPatch.context() as patch:
        yield patch


def _first_rows(cells, values, n_codes):
    """The first position of ``cells`` equal to each value read as the lookup reads it (-1: none), enumerated."""
    out = []
    for value in values:
        if n_codes:
            value = min(max(float(np.rint(0.0 if np.isnan(value) else value)), 0), n_codes - 1)
        out.append(next((i for i, cell in enumerate(cells) if cell == value), -1))
    return out


_cells = [0.0, -0.0, 0.25, 0.5, 1.0, 2.0, 1e-300, -1e-300, np.nan, np.inf, -np.inf]


@settings(max_examples=40, deadline=None)
@given(cells=st.lists(st.sampled_from(_cells), max_size=30),
       asked=st.lists(st.sampled_from(_cells + [0.3, 2.5, 1.5, -0.4, -7.0, 1e300]), max_size=30),
       n_codes=st.sampled_from([0, 1, 3]), filtered=st.booleans(), sorted_from=st.sampled_from([1, 4096]),
       seed=st.integers(0, 2 ** 16))
def test_the_engine_finds_each_made_value_as_the_enumeration_and_numpy(cells, asked, n_codes, filtered,
                                                                       sorted_from, seed):
    from kelvra.workflow.made_cells import HeldFilter, held_column, held_rows, numpy_held_rows
    gen = np.random.default_rng(seed)
    # A short column of the values drawn, or a long one (5,000 distinct values) holding them too: the filter and
    # the sample of its blocks at work.
    if seed % 2:
        cells = cells + gen.choice(np.arange(5000) / 7.0 - 300.0, size=5000, replace=False).tolist()
        asked = asked + gen.choice(cells, size=40).tolist() + (gen.uniform(-300, 400, size=40)).tolist()
    column = np.array(cells, dtype=float)
    if n_codes:
        column = np.clip(np.rint(np.nan_to_num(column)), 0, n_codes - 1)
    column = column[~np.isnan(column)] + 0.0
    distinct, first = np.unique(column, return_index=True)
    values = np.array(asked, dtype=float)
    expected = _first_rows(column.tolist(), values, n_codes)
    # The values as a strided column of a matrix, as the frames read them.
    strided = np.column_stack([values, -values])[:, 0]
    found = held_rows(held_column(distinct, first, filtered), strided, n_codes, sorted_from)
    assert found.tolist() == expected
    numpy_filter = HeldFilter(distinct) if filtered and distinct.size else None
    assert numpy_held_rows(distinct, first, values, numpy_filter, n_codes, sorted_from).tolist() == expected
    if not n_codes:
        # Number columns read from a matrix's rows, looked up and mapped back in one pass: numpy's arithmetic to
        # the bit, and whether some value of each column is held.
        from kelvra.workflow.made_cells import mapped_back, numpy_mapped_back
        matrix = np.column_stack([-values, values, values[::-1]])
        held = [held_column(distinct, first, filtered)] * 2
        scale, offset = gen.uniform(0.01, 100.0, size=2), gen.uniform(-1e3, 1e3, size=2)
        want, want_held = numpy_mapped_back(held, matrix, [1, 2], scale, offset, sorted_from)
        # Read from the matrix's rows, or from its columns where they lie (a matrix laid out by column).
        for laid_out in (matrix, np.asfortranarray(matrix)):
            got, got_held = mapped_back(held, laid_out, [1, 2], scale, offset, sorted_from)
            assert got.flags.f_contiguous and got.shape == (len(values), 2)
            assert np.array_equal(np.isnan(got), np.isnan(want))
            assert (got.view(np.uint64)[~np.isnan(got)] == want.view(np.uint64)[~np.isnan(want)]).all()
            assert got_held.tolist() == want_held.tolist() == [max(expected, default=-1) >= 0] * 2
        # Raw numbers put on the model scale on the way, as a number column's codec puts them (NaN: the fill).
        from kelvra.workflow.made_cells import scaled_held_hits, scaled_held_rows
        low, scale = (0.0, 1.0) if seed % 3 == 0 else (gen.uniform(-10.0, 10.0), gen.uniform(0.01, 100.0))
        raw = np.where(np.isnan(values), np.nan, values * scale + low)
        fill = column[0] * scale + low if column.size else 0.5
        scaled = (np.where(np.isnan(raw), fill, raw) - low) / scale
        want = held_rows(held_column(distinct, first, filtered), scaled, 0, sorted_from)
        got = scaled_held_rows(held_column(distinct, first, filtered), raw, fill, low, scale, sorted_from)
        assert got.tolist() == want.tolist()
        # Told by its hits alone: where a cell holds the value, and its row.
        at, rows = scaled_held_hits(held_column(distinct, first, filtered), raw, fill, low, scale, sorted_from)
        assert at.tolist() == np.flatnonzero(want >= 0).tolist() and rows.tolist() == want[want >= 0].tolist()
        if seed % 3 == 0:
            # As they are; NaN read as the fill, the first cell's value.
            assert got.tolist() == [0 if np.isnan(value) and column.size else hit
                                    for value, hit in zip(values, expected)]


@pytest.mark.parametrize("case", ["noise", "held", "mixed"])
def test_a_long_column_of_many_made_values_is_found_as_a_plain_sorted_search(case):
    # A column of 100,000 distinct values and 40,000 made ones: noise lets a few hundred values through its
    # filter by chance (found by a walk along the column's sample), held values are searched in sorted order;
    # a few values lie past either end. Recounted by numpy's searchsorted on the sorted values.
    from kelvra.workflow.made_cells import held_column, held_rows, mapped_back

    gen = np.random.default_rng(7)
    cells = gen.normal(size=100_000)
    distinct, first = np.unique(cells, return_index=True)
    made = {"noise": cells[:40_000] + gen.normal(scale=0.05, size=40_000),
            "held": gen.choice(cells, size=40_000),
            "mixed": np.where(gen.uniform(size=40_000) < 0.02, gen.choice(cells, size=40_000),
                              gen.normal(size=40_000))}[case]
    made[:6] = [np.nan, -np.inf, np.inf, distinct[0], distinct[-1], -0.0]
    place = np.minimum(np.searchsorted(distinct, made + 0.0), distinct.size - 1)
    expected = np.where(distinct[place] == made, first[place], -1)
    column = held_column(distinct, first, True)
    assert held_rows(column, made).tolist() == expected.tolist()
    # Read from a matrix's rows, looked up and mapped back in one pass: numpy's arithmetic to the bit.
    matrix = np.column_stack([-made, made])
    block, held = mapped_back([column], matrix, [1], [2.5], [-1.0])
    assert block[:, 0].tobytes() == (made * 2.5 + -1.0).tobytes()
    assert held.tolist() == [bool((expected >= 0).any())]


def _enumerated_distinct_first(values):
    """Each distinct value (NaNs as one, 0.0 and -0.0 as one, sorted, NaN last) as its first cell holds it,
    with that cell's position, by a walk over the values."""
    firsts = {}
    for i, value in enumerate(values):
        key = "nan" if np.isnan(value) else value + 0.0
        firsts.setdefault(key, i)
    keys = sorted((key for key in firsts if key != "nan")) + (["nan"] if "nan" in firsts else [])
    first = np.array([firsts[key] for key in keys], dtype=np.int64)
    return values[first], first


@settings(max_examples=40, deadline=None)
@given(pool=st.lists(st.sampled_from(_cells + [3.5, -2.0, 1e300]), min_size=1, max_size=8, unique_by=str),
       size=st.sampled_from([0, 1, 5, 40, 3000]), spread=st.booleans(), seed=st.integers(0, 2 ** 16))
def test_a_column_s_distinct_values_and_first_cells_are_those_enumerated(pool, size, spread, seed):
    # Long columns of few values tie again and again: the unstable sort orders equal values any way, and the
    # first cell must still be the first, of 0.0 and -0.0 the one it holds. Spread, the values are all
    # distinct but for the infinities and NaNs.
    from kelvra.workflow.made_cells import distinct_first

    gen = np.random.default_rng(seed)
    values = gen.choice(np.array(pool, dtype=np.float64), size=size)
    if spread:
        values = values + gen.permutation(size) * 0.001
    distinct, first = distinct_first(values)
    expected, expected_first = _enumerated_distinct_first(values)
    assert first.tolist() == expected_first.tolist()
    assert distinct.tobytes() == expected.tobytes()


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(labels=st.lists(st.sampled_from(["a", "b", "c", "d", "e"]), min_size=12, max_size=40), data=st.data())
def test_made_codes_asked_again_and_again_are_found_as_numpy_searches_them(labels, data, monkeypatch_module):
    # A perturbed category column asks its codes at every repeat: counted, not sorted, and read from the codes
    # answered before. Recounted by numpy: the codes as read (rounded, within the categories), searched among
    # the column's distinct codes.
    frame = pd.DataFrame({"x": np.arange(len(labels), dtype=float), "t": labels,
                          "y": np.arange(len(labels), dtype=float)})
    loaded = _loaded(frame)
    monkeypatch_module.setattr(loaded_rows, "_FEW_MADE", 1)  # a short column's few codes found by a pass
    assert loaded.codecs[1].kind == "categorical"
    n_codes = len(loaded.codecs[1].labels_)
    distinct, first = np.unique(loaded.scaled[:, 1], return_index=True)
    codes = [float(c) for c in range(n_codes)] + [0.4, 2.5, -1.0, n_codes + 3.0, np.nan]
    for _ in range(data.draw(st.integers(1, 4))):
        values = np.array(data.draw(st.lists(st.sampled_from(codes), min_size=1, max_size=len(labels) - 1)))
        read = np.clip(np.rint(np.nan_to_num(values, nan=0.0)), 0, n_codes - 1)
        place = np.minimum(np.searchsorted(distinct, read), distinct.size - 1)
        expected = np.where(np.isin(read, distinct), first[place], -1)
        assert loaded._cell_rows(1, values).tolist() == expected.tolist()


@settings(max_examples=30, deadline=None)
@given(size=st.sampled_from([4096, 6000]), n=st.integers(0, 3000), held_share=st.sampled_from([0.0, 0.01, 0.5]),
       sorted_from=st.sampled_from([1, 4096, 10 ** 9]), seed=st.integers(0, 2 ** 16))
def test_numbers_read_one_after_another_through_the_filter_are_found_as_numpy_searches_them(size, n, held_share,
                                                                                              sorted_from, seed):
    # A made number column read in order (a column of a block, or a column mapped back) takes the filter's pass
    # of its own: each value let through or not, NaN and -0.0 among them, recounted by numpy's search of the
    # sorted distinct values.
    from kelvra.workflow.made_cells import held_column, held_rows, mapped_back

    gen = np.random.default_rng(seed)
    distinct = np.unique(np.concatenate([[0.0], gen.normal(size=size - 1)]))
    first = gen.permutation(10 * distinct.size)[:distinct.size]
    values = np.where(gen.uniform(size=n) < held_share, gen.choice(distinct, size=n), gen.normal(size=n))
    special = np.array([np.nan, -0.0, distinct[-1], np.inf, -np.inf, np.nextafter(distinct[0], -1.0)])
    values[:min(n, special.size)] = special[:min(n, special.size)]
    read = values + 0.0
    place = np.minimum(np.searchsorted(distinct, read), distinct.size - 1)
    expected = np.where(np.isin(read, distinct), first[place], -1)
    column = held_column(distinct, first, True)
    assert held_rows(column, np.ascontiguousarray(values), 0, sorted_from).tolist() == expected.tolist()
    # Raw numbers told by their hits, tile after tile of them (NaN read as the fill, the least value).
    from kelvra.workflow.made_cells import scaled_held_hits
    filled = np.where(np.isnan(values), first[0], expected)
    at, rows = scaled_held_hits(column, values, distinct[0], 0.0, 1.0, sorted_from)
    assert at.tolist() == np.flatnonzero(filled >= 0).tolist() and rows.tolist() == filled[filled >= 0].tolist()
    block, held = mapped_back([column], values.reshape(-1, 1), [0], [3.0], [-2.0], sorted_from)
    assert block[:, 0].tobytes() == (values * 3.0 + -2.0).tobytes()
    assert held.tolist() == [bool((expected >= 0).any())]


def test_a_number_column_scaled_in_one_pass_is_numpy_s_arithmetic_with_minus_zero_as_zero():
    # The column's values as its sorted cells are built from them: numpy's (fill where NaN - low) / scale, to
    # the bit, a -0.0 (a cell of -0.0 with low 0.0) read as 0.0; the raw numbers left as they were.
    from kelvra.workflow.made_cells import scaled_numbers
    gen = np.random.default_rng(3)
    raw = gen.normal(size=5000) * 10.0 ** gen.integers(-4, 5, size=5000)
    raw[::7], raw[::11], raw[::13] = np.nan, -0.0, np.inf
    kept = raw.copy()
    for fill, low, scale in ((0.25, 0.0, 1.0), (3.5, -2.0, 0.3), (np.nan, 1e300, 1e-300)):
        with np.errstate(all="ignore"):  # infinities and overflow, as numpy computes them
            expected = (np.where(np.isnan(raw), fill, raw) - low) / scale + 0.0
        got = scaled_numbers(raw[::1], fill, low, scale)
        assert got.view(np.uint64).tolist() == expected.view(np.uint64).tolist()
    assert not np.signbit(scaled_numbers(raw, 0.0, 0.0, 1.0)[11])
    assert kept.tobytes() == raw.tobytes()


@settings(max_examples=40, deadline=None)
@given(n_codes=st.integers(1, 9), data=st.data())
def test_made_codes_read_in_one_pass_are_numpy_s_codes_and_their_counts(n_codes, data):
    # Halves round to even, NaN reads as 0, infinities and codes out of range keep to the ends; a column of the
    # rows of a matrix is read in place (any stride).
    gen = np.random.default_rng(data.draw(st.integers(0, 2 ** 16)))
    n = data.draw(st.integers(0, 300))
    special = gen.choice([np.nan, np.inf, -np.inf, -0.0, 0.5, 1.5, 2.5, -1.5, 1e300], size=(n, 3))
    matrix = np.where(gen.uniform(size=(n, 3)) < 0.5, special, np.round(gen.normal(scale=n_codes, size=(n, 3)), 1))
    from kelvra.workflow.made_cells import read_codes, read_values
    column = matrix[:, 1]
    codes, counts = read_codes(column, n_codes)
    expected = read_values(column, n_codes)
    assert codes.dtype == np.int64 and codes.tolist() == expected.astype(np.int64).tolist()
    assert counts.tolist() == np.bincount(expected.astype(np.int64), minlength=n_codes).tolist()


def test_integer_columns_map_back_exactly_as_their_cells_enumerated():
    # Whether every cell of an integer number column comes back from its model value as itself (its made values
    # are then only mapped back): answered from the whole numbers between its ends where those all come back,
    # else by its cells. Columns of codes over short and long spans, some holding only the numbers that come
    # back, some reaching 2**53; recounted cell by cell.
    gen = np.random.default_rng(12)
    n = 300
    columns = {}
    for k, (base, span, dtype) in enumerate([(b, s, d) for b in (0, -50, 12_345, 2 ** 53 - 40, 2 ** 53 - 3)
                                             for s in (1, 3, 10, 100, 299, 5000) for d in ("int64", "uint16")]):
        if dtype == "uint16" and not 0 <= base <= 60_000:
            continue
        numbers = base + np.arange(span + 1)
        scale, low = float(span), float(base)
        comes_back = ((numbers - low) / scale) * scale + low == numbers
        pool = numbers[comes_back] if k % 3 == 0 else numbers  # only those that come back, or any
        cells = np.concatenate([[base, base + span], gen.choice(pool, size=n - 2)])
        columns[f"i{k}"] = cells.astype(dtype)
    frame = pd.DataFrame({**columns, "y": np.arange(n, dtype=float)})
    dataset = DataSet(data=frame)
    for name in columns:
        dataset.update_meta_info(name, "numerical")
    dataset.data_prepare(target_name="y")
    loaded = LoadedRows(dataset, list(columns))
    answers = []
    for j, name in enumerate(columns):
        codec, numbers = loaded.codecs[j], columns[name].astype(np.float64)
        back = ((numbers - codec.min_) / codec.scale_) * codec.scale_ + codec.min_
        enumerated = bool(np.abs(numbers).max() < 2.0 ** 53 and all(
            np.float64(b).tobytes() == np.float64(x).tobytes() for b, x in zip(back, numbers)))
        assert loaded._maps_back_exactly(j) == enumerated, name
        answers.append(enumerated)
    assert 0 < sum(answers) < len(answers)


@settings(max_examples=60, deadline=None)
@given(pool=st.lists(st.sampled_from([0.0, -0.0, 0.5, 1.5, -2.0, 7.25, 1e-300, np.inf, -np.inf, np.nan]) | st.floats(
           allow_nan=False, allow_infinity=False, width=32), min_size=1, max_size=12),
       size=st.sampled_from([1, 7, 300, 5000]), spread=st.booleans(), n_made=st.integers(0, 600),
       fill=st.sampled_from([0.5, -2.0, 3.0]), low=st.sampled_from([0.0, -3.0]), scale=st.sampled_from([1.0, 0.7]),
       seed=st.integers(0, 2 ** 16))
def test_a_columns_held_set_tells_made_values_held_as_numpy_searches_its_cells(pool, size, spread, n_made, fill, low,
                                                                               scale, seed):
    # The values a column's cells hold on the model scale, told without sorting them: a made number is held
    # when numpy finds it among the cells put on the model scale (a missing cell as the fill's value, -0.0 as
    # 0.0), whatever the filter lets through; the columns mapped back on the way by numpy's arithmetic. Long
    # columns of a few numbers repeated size their filter by the distinct values; a cell NaN on the model scale
    # (an infinity less itself) leaves the set unusable.
    from kelvra.workflow.made_cells import held_column, held_set, mapped_back, numpy_mapped_back

    gen = np.random.default_rng(seed)
    raw = gen.choice(np.array(pool, dtype=np.float64), size=size)
    if spread:
        raw = raw + gen.permutation(size) * 0.001
    with np.errstate(all="ignore"):
        cells = (np.where(np.isnan(raw), fill, raw) - low) / scale + 0.0
    held = held_set(raw, fill, low, scale)
    if np.isnan(cells).any():
        assert held is None
        return
    assert held is not None and held.size == np.unique(cells).size
    made = np.where(gen.uniform(size=n_made) < 0.3, gen.choice(cells, size=n_made), gen.normal(size=n_made))
    special = np.array([np.nan, -0.0, np.inf, -np.inf, cells.min(), np.nextafter(cells.max(), np.inf)])
    made[:min(n_made, special.size)] = special[:min(n_made, special.size)]
    # Each column alone (a hit found or not) and with the others, read from a matrix's rows.
    matrix = np.column_stack([made, -made, np.where(np.isin(made, cells), np.pi, made)])
    sets = [held, held, held]
    scales, offsets = gen.uniform(0.01, 100.0, size=3), gen.uniform(-1e3, 1e3, size=3)
    got, got_held = mapped_back(sets, matrix, [0, 1, 2], scales, offsets)
    with np.errstate(over="ignore"):  # infinities and overflow, as numpy computes them
        want, want_held = numpy_mapped_back([np.unique(cells)] * 3, matrix, [0, 1, 2], scales, offsets)
    assert got.view(np.uint64).tolist() == want.view(np.uint64).tolist()
    assert got_held.tolist() == want_held.tolist()
    # The same read from the matrix laid out by column, its columns where they lie.
    got, got_held = mapped_back(sets, np.asfortranarray(matrix), [0, 1, 2], scales, offsets)
    assert got.view(np.uint64).tolist() == want.view(np.uint64).tolist()
    assert got_held.tolist() == want_held.tolist()
    # As the column's sorted cells tell it.
    distinct = np.unique(cells)
    sorted_cells = [held_column(distinct, np.arange(distinct.size), distinct.size >= 4096)] * 3
    assert mapped_back(sorted_cells, matrix, [0, 1, 2], scales, offsets)[1].tolist() == got_held.tolist()
