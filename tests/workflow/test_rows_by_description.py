"""Rows a method describes (the table's rows, a column shuffled across them, a column set to made values) are
built for a registered model by pandas indexing on the loaded table, never looked up by value; each frame is
recounted with pandas on the loaded table itself."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import kelvra
from kelvra.utils.row_sources import DescribedRows, described_rows, note_rows
from kelvra.workflow import loaded_rows
from kelvra.workflow.loaded_rows import LoadedRows, loaded_numbers

COLUMNS = ["x", "n", "c", "s"]


@pytest.fixture(scope="module")
def prepared():
    # An odd count of numbers whose median (0.3) is a value too, a nullable integer, a categorical in its own
    # order and Arrow text, each with a missing value.
    frame = pd.DataFrame({"x": [0.1, 0.3, np.nan, 0.30000000000000004, 0.5, 0.3, 0.7, 0.2],
                          "n": pd.array([1, pd.NA, 3, 4, 5, 6, 7, -2], dtype="Int64"),
                          "c": pd.Categorical(list("abcab") + [None] + list("ca"), categories=["c", "a", "b"]),
                          "s": pd.array(list("pqpq") + [None] + list("pqp"), dtype="string[pyarrow]"),
                          "y": np.arange(8.0)})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.25, silent=True)
    dataset = exp.dataset
    train, train_positions = dataset.model_part("train", COLUMNS)[0], dataset.part_positions("train")
    return frame[COLUMNS], dataset, train, np.asarray(train_positions)


def _no_lookup(monkeypatch):
    def refused(*args):
        raise AssertionError("described rows are looked up by value")
    monkeypatch.setattr(loaded_rows, "_row_keys", refused)
    monkeypatch.setattr(LoadedRows, "_cell_table", refused)


def test_described_rows_are_the_tables_own_by_pandas_indexing(prepared, monkeypatch):
    table, dataset, train, positions = prepared
    loaded = LoadedRows(dataset, COLUMNS)
    gen = np.random.default_rng(3)
    rows = gen.integers(0, len(train), size=11)
    order = gen.permutation(len(rows))
    _no_lookup(monkeypatch)
    # Rows of the table, then the same rows with "x" (whose missing cell and median share one model value) and
    # "c" shuffled across them; a slice of the rows (a batch) finds its note too.
    picked = note_rows(train[rows], train, rows)
    expected = table.iloc[positions[rows]].reset_index(drop=True)
    pd.testing.assert_frame_equal(loaded.frame(picked), expected, check_exact=True)
    shuffled = train[rows].copy()
    shuffled[:, [0, 2]] = train[rows[order]][:, [0, 2]]
    note_rows(shuffled, train, rows, cells={0: rows[order], 2: rows[order]})
    expected = expected.assign(x=expected["x"].to_numpy()[order],
                               c=expected["c"].iloc[order].reset_index(drop=True))
    pd.testing.assert_frame_equal(loaded.frame(shuffled), expected, check_exact=True)
    pd.testing.assert_frame_equal(loaded.frame(shuffled[4:9]), expected.iloc[4:9].reset_index(drop=True),
                                  check_exact=True)
    # The same rows told by their description alone (no array built), and a batch of them.
    told = DescribedRows(train, rows, {0: rows[order], 2: rows[order]})
    pd.testing.assert_frame_equal(loaded.described_frame(told), expected, check_exact=True)
    pd.testing.assert_frame_equal(loaded.described_frame(told[4:9]), expected.iloc[4:9].reset_index(drop=True),
                                  check_exact=True)
    # A sample of a sample: the rows are followed back to the dataset's own array.
    inner = note_rows(picked[order], picked, order)
    pd.testing.assert_frame_equal(loaded.frame(inner), table.iloc[positions[rows[order]]].reset_index(drop=True),
                                  check_exact=True)


def test_a_made_column_holds_the_loaded_value_its_model_value_stands_for(prepared):
    table, dataset, train, positions = prepared
    loaded = LoadedRows(dataset, COLUMNS)
    rows = np.arange(len(train))
    # The model value of the integer -2 (a grid point on a cell) and one no cell holds.
    cell = int(np.flatnonzero(table["n"].iloc[positions].to_numpy(dtype=float, na_value=np.nan) == -2)[0])
    for value, expected in ((train[cell, 1], -2), (0.5 * (train[cell, 1] + train[cell - 1 if cell else 1, 1]),
                                                   None)):
        grid = train.copy()
        grid[:, 1] = value
        built = loaded.frame(note_rows(grid, train, rows, made=[1]))
        pd.testing.assert_frame_equal(built.drop(columns="n"),
                                      table.iloc[positions].reset_index(drop=True).drop(columns="n"),
                                      check_exact=True)
        if expected is not None:
            assert built["n"].dtype == table["n"].dtype and (built["n"] == expected).all()
        else:
            mapped = dataset.transform_original("n", np.array([value]))[0][0]
            assert built["n"].tolist() == [mapped] * len(grid)


@pytest.mark.parametrize("search_from, hits", [(1, True), (4096, True), (4096, False)])
def test_rows_of_made_values_only_read_each_cell_they_hit_and_map_back_the_rest(prepared, monkeypatch,
                                                                                 search_from, hits):
    # Every column made, as perturbed rows are: the number column holds model values of its cells (0.3,
    # whose missing cell shares its model value) and values no cell holds, or only the latter; searched
    # sorted or not.
    monkeypatch.setattr(loaded_rows, "_SORTED_SEARCH_FROM", search_from)
    table, dataset, train, positions = prepared
    loaded = LoadedRows(dataset, COLUMNS)
    rows = np.arange(len(train))
    made = train.copy()
    between = 0.5 * (made[0, 0] + made[1, 0])
    made[:, 0] = np.where((rows % 2 == 0) & hits, made[::-1, 0], between + rows * 1e-3)
    if not hits:  # the integer column too, between its values: a column of floats
        made[:, 1] = 0.5 * (made[:, 1] + np.roll(made[:, 1], 1)) + 1e-6
    built = loaded.frame(note_rows(made, train, rows, made=range(len(COLUMNS))))
    if not hits:
        assert built["n"].dtype == np.float64
        mapped = np.ravel(dataset.transform_original("n", made[:, 1])[0])
        np.testing.assert_array_equal(built["n"].to_numpy(), mapped.astype(float))
    model_x = dataset.model_matrix(["x"])[:, 0]
    cells = {}
    for value, number in zip(model_x, table["x"]):  # the first cell holding each model value, as loaded
        if not np.isnan(number):
            cells.setdefault(value, number)
    expected = [cells[value] if value in cells else dataset.transform_original("x", np.array([value]))[0][0]
                for value in made[:, 0]]
    assert built["x"].dtype == np.float64
    np.testing.assert_array_equal(built["x"].to_numpy(), np.asarray(expected, dtype=float))
    # The other columns hold their cells' model values: the rows as loaded (a missing integer's fill, 4, is a
    # value of the column too, which a made value cannot tell from it).
    loaded_rows_ = table.iloc[positions].reset_index(drop=True)
    pd.testing.assert_frame_equal(built[["c", "s"]], loaded_rows_[["c", "s"]], check_exact=True)
    if hits:
        held = loaded_rows_["n"].notna().to_numpy()
        assert built["n"].dtype == table["n"].dtype
        assert built["n"][held].tolist() == loaded_rows_["n"][held].tolist()


def _recounted(dataset, table, name, model_values):
    """Column ``name`` behind made model values, recounted on the loaded table: the first cell whose model value
    each is, as loaded; the fill of a missing number, where no cell holds it, a missing value; any other
    mapped back by the codec's arithmetic. Float where the table's column is, or where a mapped value is not
    whole."""
    column = table[name].reset_index(drop=True)
    scaled = dataset.model_matrix([name])[:, 0] + 0.0
    missing = column.isna().to_numpy()
    fill = float(dataset.xt.codecs[name].transform(np.array([np.nan]))[0])
    values, fraction = [], False
    for value in model_values:
        held = [i for i in range(len(column)) if not missing[i] and scaled[i] == value]
        if held or (missing.any() and value == fill):
            values.append(column.iloc[held[0] if held else int(np.flatnonzero(missing)[0])])
        else:
            values.append(float(dataset.transform_original(name, np.array([value]))[0][0]))
            fraction |= np.isfinite(values[-1]) and values[-1] != np.trunc(values[-1])
    dtype = np.float64 if column.dtype == np.float64 or fraction else column.dtype
    return pd.Series(pd.array([np.nan if v is pd.NA and dtype == np.float64 else v for v in values],
                              dtype=dtype), name=name)


def test_number_columns_of_made_values_mapped_back_together_are_those_recounted(monkeypatch):
    # Most columns numbers, every one made (perturbed rows): those whose values no cell holds make one block of
    # the frame; an integer column of whole made values keeps its dtype, one of fractions turns float, a float
    # column holding some cells' model values reads those cells.
    gen = np.random.default_rng(5)
    n = 40
    frame = pd.DataFrame({"a": np.where(np.arange(n) % 9 == 0, np.nan, gen.normal(size=n)),
                          "b": gen.normal(size=n), "d": gen.uniform(size=n), "i": gen.integers(-3, 9, size=n),
                          "j": pd.array(np.where(np.arange(n) % 7 == 0, None, gen.integers(0, 5, size=n)),
                                        dtype="Int64"),
                          "k": gen.integers(0, 100, size=n),
                          "c": pd.Categorical(gen.choice(list("pqr"), size=n)), "y": np.arange(n, dtype=float)})
    columns = ["a", "b", "d", "i", "j", "k", "c"]
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.25, silent=True)
    dataset = exp.dataset
    train = dataset.model_part("train", columns)[0]
    rows = np.arange(len(train))
    loaded = LoadedRows(dataset, columns)
    blocks = []
    beside_block = LoadedRows._beside_block
    monkeypatch.setattr(LoadedRows, "_beside_block", lambda self, block, *args: blocks.append(block.shape[1])
                        or beside_block(self, block, *args))
    for held in ("none", "a", "b i k"):
        made = train + gen.normal(scale=0.01, size=train.shape)
        if held == "a":  # some cells' own model values, the fill of a missing number among them
            made[::3, 0] = train[::-3, 0]
        if held == "b i k":
            # Cells' own model values in number columns without a missing cell: measured numbers (most of
            # which come back from their model values an ulp off) and integers (which come back as they were,
            # so their made values are only mapped back), among fractions or (k) alone.
            made[::4, 1], made[::2, 3] = train[::-4, 1], train[::-2, 3]
            made[:, 5] = train[gen.permutation(len(train)), 5]
        made[:, 4] = train[:, 4] + 100.0 / dataset.xt.codecs["j"].scale_  # whole numbers no cell holds
        made[:, 6] = np.rint(made[:, 6])
        built = loaded.frame(note_rows(made, train, rows, made=range(len(columns))))
        assert list(built.columns) == columns and built["b"].dtype == np.float64
        assert built["i"].dtype == np.float64 and built["j"].dtype == frame["j"].dtype
        assert built["k"].dtype == (frame["k"].dtype if held == "b i k" else np.float64)
        for j, name in enumerate(columns[:6]):
            pd.testing.assert_series_equal(built[name], _recounted(dataset, frame[columns], name, made[:, j]),
                                           check_exact=True)
        codes = np.clip(made[:, 6], 0, 2).astype(int)
        assert built["c"].tolist() == [dataset.xt.codecs["c"].labels_[code] for code in codes]
        assert built["c"].dtype == frame["c"].dtype
    # a, b, d, i, k mapped back together; then b, d, i, k (a reads cells); then (b reading cells, k whole)
    # too few of them for a block
    assert blocks == [5, 4]


def test_a_description_the_values_deny_is_read_by_value(prepared):
    table, dataset, train, positions = prepared
    loaded = LoadedRows(dataset, COLUMNS)
    rows = np.arange(len(train))
    work = note_rows(train.copy(), train, rows)
    # Written after its note: row 0 now holds row 1's cells, which the values tell.
    work[0] = train[1]
    built = loaded.frame(work)
    pd.testing.assert_frame_equal(built.iloc[[0]].reset_index(drop=True),
                                  table.iloc[positions[[1]]].reset_index(drop=True), check_exact=True)
    pd.testing.assert_frame_equal(built.iloc[1:].reset_index(drop=True),
                                  table.iloc[positions[1:]].reset_index(drop=True), check_exact=True)
    # Rows told over an array that holds no rows of the table are built as an array, and read by value.
    told = DescribedRows(train.copy(), rows[::-1], {2: rows})
    assert loaded.described_frame(told) is None
    expected = table.iloc[positions[::-1]].reset_index(drop=True)
    expected["c"] = table["c"].iloc[positions].reset_index(drop=True)
    pd.testing.assert_frame_equal(loaded.frame(told.values()), expected, check_exact=True)


@pytest.mark.parametrize("change, borne_out", [
    (None, True),
    ((2, 3, 9.0), False),  # a copied cell
    ((1, 2, 9.0), False),  # a cell of the column copying other rows
    ((0, 0, 0.5), False),  # a value where the row copied holds none
    ((3, 1, np.nan), True),  # a made value
])
def test_copied_cells_of_rows_in_order_are_checked_cell_by_cell(prepared, change, borne_out):
    # Rows that follow one another in the array they copy are compared with a view of it, none taken: each
    # copied cell must hold its row's value (NaN where that holds none), a column copying other rows their
    # cells, a made column anything. Taken in another order, the same rows answer the same.
    table, dataset, train, positions = prepared
    loaded = LoadedRows(dataset, COLUMNS)
    base = train.copy()
    base[1, 0] = np.nan
    rows = np.arange(1, len(base))
    cells = {2: rows[::-1]}
    built = base[rows].copy()
    built[:, 1] = 0.125
    built[:, 2] = base[rows[::-1], 2]
    if change is not None:
        built[change[0], change[1]] = change[2]
    assert loaded._matches_rows(built, base, rows, cells, [1]) is borne_out
    order = np.roll(np.arange(len(rows)), 1)
    assert loaded._matches_rows(built[order], base, rows[order], {2: rows[::-1][order]}, [1]) is borne_out


@pytest.mark.parametrize("held", [True, False])
@pytest.mark.parametrize("change, borne_out", [
    (None, True),
    ((1, 2, 9.0), False),  # a cell of a column copying other rows
    ((3, 3, np.nan), False),  # a copied text cell said missing where the table's is not
    ((0, 0, np.nan), True),  # made values: anything
    ((2, 1, 1e300), True),
])
def test_rows_of_made_and_moved_columns_only_are_checked_on_the_moved_cells(prepared, monkeypatch, held, change,
                                                                           borne_out):
    # LIME's samples: every number made, every category a cell of some row. Only those cells are checked,
    # each against the table's own cell on the model scale (recounted from the dataset's matrix), with the
    # whole table on the model scale held or not.
    table, dataset, train, positions = prepared
    whole = np.array(dataset.model_matrix(COLUMNS))
    sources = {2: np.array([3, 0, 5, 5, 1]), 3: np.array([2, 2, 4, 0, 5])}
    X = np.empty((5, len(COLUMNS)))
    X[:, 0] = np.linspace(-1.0, 2.0, 5)
    X[:, 1] = 0.375
    for j, rows in sources.items():
        X[:, j] = train[rows, j]
    if change is not None:
        X[change[0], change[1]] = change[2]
    moved = {j: positions[rows] for j, rows in sources.items()}
    expected = all(np.array_equal(X[:, j], whole[moved[j], j], equal_nan=True) for j in moved)
    assert expected is borne_out
    loaded = LoadedRows(dataset, COLUMNS)
    if held:
        loaded._scaled = whole
    else:
        monkeypatch.setattr(dataset, "held_model_matrix", lambda names=None: None)
    behind = positions[np.zeros(5, dtype=np.int64)]
    assert loaded._borne_out(X, behind, moved, [0, 1]) is borne_out
    if borne_out:
        frame = loaded._made_frame(X, behind, moved, [0, 1])
        for j, name in enumerate(COLUMNS[2:], start=2):
            pd.testing.assert_series_equal(frame[name], table[name].iloc[moved[j]].reset_index(drop=True),
                                           check_exact=True)


@pytest.mark.parametrize("whole_columns_from", [0, 8])
def test_a_check_of_copied_cells_reads_only_them_on_the_model_scale(prepared, monkeypatch, whole_columns_from):
    # The check of a description and the lookups by column answer as the whole table on the model scale does
    # (missing numbers, a nullable integer, a categorical, Arrow text), without that table being built: from
    # just the cells compared (0) or from whole columns (8: a check of many rows).
    table, dataset, train, positions = prepared
    whole = np.array(dataset.model_matrix(COLUMNS))
    rows = np.array([4, 0, 5, 0, 2])
    order = np.array([2, 0, 4, 1, 3])
    built = train[rows].copy()
    built[:, 2] = train[rows[order], 2]
    built[:, 1] = 0.5 * built[:, 1] + 0.125
    denied = built.copy()
    denied[3, 3] = train[rows[1], 3] + 1.0
    # A cell of the column copying other rows (the same row twice, read once) written after its note.
    moved_denied = built.copy()
    moved_denied[4, 2] = train[rows[order][4], 2] + 1.0
    cells = {2: rows[order]}

    def answers(loaded):
        for X in (built, denied, moved_denied):
            note_rows(X, train, rows, cells=cells, made=[1])
        behind = positions[rows]
        # Checked against the dataset's own array the rows copy (their note), and against the table's cells.
        checks = [loaded._borne_out(X, behind, {2: positions[rows[order]]}, [1], noted)
                  for X in (built, denied, moved_denied) for noted in (described_rows(X), None)]
        return checks, loaded.frame(built), [loaded._cell_table(j) for j in range(len(COLUMNS))]

    reference = LoadedRows(dataset, COLUMNS)
    reference._scaled = whole
    expected_checks, expected_frame, expected_tables = answers(reference)
    assert expected_checks == [True, True, False, False, False, False]

    def refused(*args):
        raise AssertionError("the whole table is put on the model scale")
    monkeypatch.setattr(LoadedRows, "_WHOLE_COLUMNS_FROM", whole_columns_from)
    monkeypatch.setattr(dataset, "model_matrix", refused)
    monkeypatch.setattr(dataset, "held_model_matrix", lambda names=None: None)
    loaded = LoadedRows(dataset, COLUMNS)
    checks, frame, tables = answers(loaded)
    assert checks == expected_checks
    pd.testing.assert_frame_equal(frame, expected_frame, check_exact=True)
    for (distinct, first, ambiguous), (want, want_first, want_ambiguous) in zip(tables, expected_tables):
        assert distinct.tobytes() == want.tobytes() and first.tolist() == want_first.tolist()
        assert ambiguous == want_ambiguous
    for j in range(len(COLUMNS)):  # to the bit
        assert loaded._scaled_column(j).tobytes() == whole[:, j].tobytes()
        assert loaded._scaled_cells(j, positions[rows[::-1]]).tobytes() == whole[positions[rows[::-1]], j].tobytes()
    assert loaded._scaled is None


# Every value of column "i" a recording model was given (the experiment keeps a copy of the model).
_GIVEN = []


class _Recording:
    """A fitted regressor that keeps every value of column "i" it is given."""

    _estimator_type = "regressor"

    def __init__(self, model):
        self.model, self.feature_names_in_ = model, model.feature_names_in_

    def predict(self, X):
        _GIVEN.append(X["i"].to_numpy())
        return self.model.predict(X)


def _integer_column_experiment():
    """A regression on an integer column whose values the mapping back from the model's scale gives with a rounding
    (16 as 15.999999999999998), and its training rows as loaded."""
    gen = np.random.default_rng(0)
    frame = pd.DataFrame({"i": gen.integers(-7, 41, size=300), "x": gen.normal(size=300)})
    frame["y"] = 0.1 * frame["i"] + frame["x"]
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    return exp, frame.iloc[exp.dataset.train_idx].reset_index(drop=True)


@pytest.mark.parametrize("show", ["pdp", "ice", "ale"])
def test_a_printed_grid_value_is_the_value_the_model_was_given(show):
    from sklearn.linear_model import LinearRegression

    exp, train = _integer_column_experiment()
    model = _Recording(LinearRegression().fit(train[["i", "x"]], train["y"]))
    exp.register(model, name="own")
    _GIVEN.clear()
    # More grid points than the column's values: the grid is the column's own values, integers as loaded
    # (the accumulated effects' edges are quantiles taken at the column's values).
    result = exp.model_explain(model="own", show=show, uni_feature="i", grid_size=60, original_scale=True)
    assert result.msg is None, result.msg
    printed = result.data["i"].to_numpy()
    values = sorted(set(train["i"]))
    if show == "ale":
        assert set(printed.tolist()) <= set(values) and len(printed) > 30
    else:
        assert printed.tolist() == values
    assert np.all(printed == np.round(printed))
    assert set(np.concatenate(_GIVEN).tolist()) == set(printed.tolist())


@pytest.fixture(scope="module")
def whole_numbers():
    """A registered linear model of an integer column printed with a rounding, and the training rows as loaded."""
    from sklearn.linear_model import LinearRegression

    exp, train = _integer_column_experiment()
    exp.register(LinearRegression().fit(train[["i", "x"]], train["y"]), name="own")
    return exp, train


@pytest.mark.parametrize("show", ["shap_waterfall", "lime"])
def test_a_local_view_prints_the_rows_own_numbers(whole_numbers, show):
    exp, train = whole_numbers
    for sample_id in range(12):
        table = exp.model_explain(model="own", show=show, sample_id=sample_id, original_scale=True).data
        shown = dict(zip(table["Feature Name"], table["Feature Value"]))
        assert [shown["i"], shown["x"]] == train.loc[sample_id, ["i", "x"]].tolist(), sample_id


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(low=st.integers(-10**12, 10**12), span=st.integers(1, 10**6), scale=st.integers(-200, 200),
       offset=st.floats(-1e12, 1e12), seed=st.integers(0, 2**16))
def test_a_waterfall_prints_generated_rows_own_numbers(low, span, scale, offset, seed):
    # Columns of any range and unit: the mapping back from the model's scale rounds at their magnitude.
    from sklearn.linear_model import LinearRegression

    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({"i": gen.integers(low, low + span, size=30, endpoint=True),
                          "x": offset + gen.normal(size=30) * 2.0 ** scale})
    assume(frame["x"].nunique() > 1)
    frame["y"] = gen.normal(size=30)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    train = frame.iloc[exp.dataset.train_idx].reset_index(drop=True)
    exp.register(LinearRegression().fit(train[["i", "x"]], train["y"]), name="own")
    for sample_id in (0, 7):
        table = exp.model_explain(model="own", show="shap_waterfall", sample_id=sample_id, original_scale=True).data
        shown = dict(zip(table["Feature Name"], table["Feature Value"]))
        assert [shown["i"], shown["x"]] == train.loc[sample_id, ["i", "x"]].tolist(), sample_id


def test_shap_dependence_prints_the_rows_own_numbers(whole_numbers):
    exp, train = whole_numbers
    table = exp.model_explain(model="own", show="shap_scatter", uni_feature="i", sample_size=60,
                              original_scale=True).data
    assert set(table["data"]) <= set(train["i"]) and np.all(table["data"] == np.round(table["data"]))


# The rows a counting model was asked about, call by call.
_ASKED = []


class _Counting:
    """A fitted model that counts the rows it is asked about."""

    def __init__(self, model):
        self.model, self.feature_names_in_ = model, model.feature_names_in_
        self._estimator_type = getattr(model, "_estimator_type", None) or (
            "classifier" if hasattr(model, "predict_proba") else "regressor")
        if hasattr(model, "classes_"):
            self.classes_ = model.classes_

    def predict(self, X):
        _ASKED.append(("predict", len(X)))
        return self.model.predict(X)

    def predict_proba(self, X):
        _ASKED.append(("predict_proba", len(X)))
        return self.model.predict_proba(X)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_registering_asks_the_model_about_each_row_once(task):
    from sklearn.linear_model import LinearRegression, LogisticRegression

    gen = np.random.default_rng(1)
    frame = pd.DataFrame({"a": gen.normal(size=200), "b": gen.normal(size=200)})
    frame["y"] = frame["a"] + gen.normal(size=200) if task == "regression" else (frame["a"] > 0).astype(int)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type=task, silent=True)
    train = frame.iloc[exp.dataset.train_idx]
    fitted = (LinearRegression() if task == "regression" else LogisticRegression()).fit(train[["a", "b"]],
                                                                                      train["y"])
    _ASKED.clear()
    result = exp.register(_Counting(fitted), name="own")
    assert result.msg is None, result.msg
    methods = ["predict"] if task == "regression" else ["predict_proba", "predict"]
    assert sorted(_ASKED) == sorted((method, len(frame)) for method in methods)
    # The model is given its rows by position: no model-scale rows were built for it.
    assert all(exp.dataset.held_model_part(part, ["a", "b"]) is None for part in ("all", "train", "test"))
    # The scores are the model's own on those rows (signed: larger is better).
    record = exp.model_api.training_record["own"]
    test = frame.iloc[exp.dataset.test_idx]
    if task == "regression":
        expected = np.mean((fitted.predict(test[["a", "b"]]) - test["y"]) ** 2)
        assert record["test_MSE"] == pytest.approx(-expected, rel=1e-12)


@settings(max_examples=25, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
@given(values=st.lists(st.one_of(st.integers(-10 ** 6, 10 ** 6).map(float),
                                 st.floats(-1e9, 1e9, allow_nan=False, allow_subnormal=False), st.just(np.nan)),
                       min_size=8, max_size=30))
def test_a_cells_model_value_reads_as_the_cell_as_loaded(values):
    frame = pd.DataFrame({"v": values, "y": np.arange(len(values), dtype=float)})
    assume(frame["v"].notna().sum() >= 2 and frame["v"].nunique() >= 2)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    dataset = exp.dataset
    scaled = np.asarray(dataset.model_matrix(["v"]))[:, 0]
    held = frame["v"].notna().to_numpy()
    between = (scaled[held].min() + scaled[held].max()) / 2
    codes = np.append(scaled[held], between)
    mapped = dataset.transform_original("v", codes)[0]
    shown = loaded_numbers(dataset, "v", codes, mapped)
    # Each cell's model value reads as the cell as loaded: the first cell of that model value, where values
    # too close for the scale (0 and 1e-256 beside -1) share one; a value no cell holds keeps the arithmetic's.
    first = pd.Series(frame["v"].to_numpy()[held]).groupby(scaled[held] + 0.0).transform("first").to_numpy()
    assert np.array_equal(shown[:-1], first)
    if not np.isin(between, scaled[held]):
        assert shown[-1] == mapped[-1]


# The frames a registered pipeline's scoring methods were handed, call by call.
_HANDED = []


@pytest.fixture(scope="module")
def registered_pipeline():
    """A registered pipeline (text ordinal-encoded, then histogram boosting) that keeps every frame it is
    handed; its numbers hold missing values whose fill is also a value of the column."""
    return _registered_pipeline()


def _registered_pipeline():
    from sklearn.compose import ColumnTransformer
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OrdinalEncoder

    gen = np.random.default_rng(5)
    size = 240
    x = np.round(gen.normal(size=size), 1)
    x[gen.uniform(size=size) < 0.1] = np.nan
    frame = pd.DataFrame({"x": x, "z": gen.uniform(size=size), "i": gen.integers(0, 5, size=size),
                          "t": pd.Series(gen.choice(["p", "q", "r"], size=size), dtype="str")})
    frame["y"] = np.nan_to_num(frame["x"], nan=2.0) + frame["z"] + (frame["t"] == "q") + gen.normal(size=size)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.25, silent=True)
    columns = ["x", "z", "i", "t"]
    train = frame.iloc[exp.dataset.train_idx][columns]
    model = make_pipeline(ColumnTransformer([("text", OrdinalEncoder(), ["t"])], remainder="passthrough"),
                          HistGradientBoostingRegressor(max_iter=10, random_state=0))
    exp.register(model.fit(train, frame["y"].iloc[exp.dataset.train_idx]), name="own")
    held = exp.model_api.registered_pipeline["own"].estimator.estimator

    def kept(method):
        def handed(X):
            _HANDED.append(X)
            return method(X)
        return handed
    held.predict = kept(held.predict)
    return exp, frame[columns].iloc[exp.dataset.train_idx].reset_index(drop=True)


def _no_row_lookup(monkeypatch):
    def refused(*args):
        raise AssertionError("rows are looked up by value")
    monkeypatch.setattr(loaded_rows, "_row_keys", refused)


@pytest.mark.parametrize("show, options", [("pdp", {"uni_feature": "x"}), ("pdp", {"bi_features": ["t", "z"]}),
                                           ("ice", {"uni_feature": "t"}), ("hstats", {"grid_size": 3}),
                                           ("ale", {"uni_feature": "z"}), ("pfi", {})])
def test_the_views_of_a_registered_pipeline_find_no_row_by_value(registered_pipeline, monkeypatch, show, options):
    exp, _ = registered_pipeline
    _no_row_lookup(monkeypatch)
    result = exp.model_explain(model="own", show=show, **options)
    assert result.msg is None, result.msg


def test_lime_hands_a_registered_model_the_explained_row_as_loaded_without_looking_it_up(registered_pipeline,
                                                                                         monkeypatch):
    from kelvra.explainer import lime as lime_module

    exp, train = registered_pipeline
    row = int(np.flatnonzero(train["x"].isna().to_numpy())[0])
    by_value = exp.model_explain(model="own", show="lime", sample_id=row)
    _no_row_lookup(monkeypatch)
    exp._services.pop(("explain", "own"))
    _HANDED.clear()
    described = exp.model_explain(model="own", show="lime", sample_id=row)
    assert described.msg is None, described.msg
    # The explained row is the table's own, its missing number missing; then LIME's drawn samples.
    pd.testing.assert_frame_equal(_HANDED[0], train.iloc[[row]].reset_index(drop=True), check_exact=True)
    assert [len(frame) for frame in _HANDED] == [1, lime_module.NUM_SAMPLES - 1]
    # Drawn numbers in their loaded dtype (an integer column's draws are no integers: floats), text as text.
    drawn = _HANDED[1]
    assert list(drawn.dtypes) == [train["x"].dtype, train["z"].dtype, np.float64, train["t"].dtype]
    assert drawn["t"].isin(["p", "q", "r"]).all()
    # The same answer as when the samples are found among the table's rows by value.
    pd.testing.assert_frame_equal(described.data, by_value.data, check_exact=True)
    # The drawn codes, said to copy the first training row holding each, are the cells a lookup of each code
    # among the table's cells finds.
    monkeypatch.setattr(lime_module.LIME, "_drawn_codes", lambda self, drawn: {})
    exp._services.pop(("explain", "own"))
    _HANDED.clear()
    exp.model_explain(model="own", show="lime", sample_id=row)
    pd.testing.assert_frame_equal(_HANDED[1], drawn, check_exact=True)


def test_pfi_gathers_a_registered_models_rows_once_for_every_shuffled_column(registered_pipeline, monkeypatch):
    # The rows as they stand are gathered once (not only the few rows any call keeps): each shuffled frame holds
    # the very columns of the first but its shuffled one, which is the recount of the table's rows.
    exp, train = registered_pipeline
    loaded = exp.model_api.registered_pipeline["own"].estimator._loaded()
    monkeypatch.setattr(LoadedRows, "_HELD_GATHERED_CELLS", 0)
    monkeypatch.setattr(loaded, "_last_gathered", None)
    exp._services.pop(("explain", "own"), None)
    _HANDED.clear()
    assert exp.model_explain(model="own", show="pfi").msg is None
    frames = [frame for frame in _HANDED if len(frame) == len(train)]
    assert len(frames) == 1 + len(train.columns)
    pd.testing.assert_frame_equal(frames[0], train, check_exact=True)
    for frame in frames[1:]:
        shared = [name for name in ("x", "z", "i")
                  if np.shares_memory(frame[name].to_numpy(), frames[0][name].to_numpy())]
        assert len(shared) >= 2, shared
    assert not loaded._keeping and loaded._kept is None


@pytest.mark.parametrize("use_test, centered", [(False, True), (True, False)])
def test_lime_fitted_from_the_training_columns_explains_as_on_their_matrix(use_test, centered):
    # A session's first LIME view builds no model-scale matrix of the rows: the explainer's statistics are taken
    # a column at a time. Once the matrix is held, the explainer is fitted on it, as for any model.
    exp, train = _registered_pipeline()
    side = "test" if use_test else "train"
    options = {"sample_id": 3, "use_test": use_test, "centered": centered}
    _HANDED.clear()
    by_columns = exp.model_explain(model="own", show="lime", **options)
    handed = list(_HANDED)
    assert exp.dataset.held_model_part(side) is None
    explainer = exp._services[("explain", "own")][1].lime_obj
    exp._services.pop(("explain", "own"))
    exp.dataset.model_part(side)
    _HANDED.clear()
    on_matrix = exp.model_explain(model="own", show="lime", **options)
    reference = exp._services[("explain", "own")][1].lime_obj
    assert explainer.x is None and reference.x is not None
    for name in ("mean_", "scale_"):
        assert getattr(explainer.limeexplainer.scaler, name).tobytes() == \
            getattr(reference.limeexplainer.scaler, name).tobytes()
    pd.testing.assert_frame_equal(by_columns.data, on_matrix.data, check_exact=True)
    assert len(handed) == len(_HANDED) == 2
    for got, expected in zip(handed, _HANDED):
        pd.testing.assert_frame_equal(got, expected, check_exact=True)


def test_lime_of_another_model_of_the_same_rows_reads_them_again_only_once_they_change(monkeypatch):
    # The explainer's statistics are those of the side's rows, whatever the model: another model's first view
    # starts from them. Rows left out as outliers are other rows: read anew, as the matrix of the rows left gives.
    import copy

    from kelvra.explainer import lime as lime_module

    exp, _ = _registered_pipeline()
    exp.model_explain(model="own", show="lime", sample_id=3)
    reads = []
    statistics = lime_module._column_statistics
    monkeypatch.setattr(lime_module, "_column_statistics", lambda *args: reads.append(1) or statistics(*args))
    other = copy.deepcopy(exp.model_api.registered_pipeline["own"].estimator.estimator)
    other.__dict__.pop("predict")
    exp.register(other, name="other")

    def by_columns_and_on_matrix(model):
        by_columns = exp.model_explain(model=model, show="lime", sample_id=3)
        exp._services.pop(("explain", model))
        exp.dataset.model_part("train")
        on_matrix = exp.model_explain(model=model, show="lime", sample_id=3)
        assert exp._services[("explain", model)][1].lime_obj.x is not None
        pd.testing.assert_frame_equal(by_columns.data, on_matrix.data, check_exact=True)

    by_columns_and_on_matrix("other")
    assert reads == []
    exp.dataset.update_outlier(np.asarray(exp.dataset.train_idx)[:20])
    assert exp.dataset.held_model_part("train") is None
    by_columns_and_on_matrix("own")
    assert reads == [1]


def _model_scale_builds(monkeypatch):
    """The parts, and "every row" for a matrix of several columns, that the dataset puts on the model scale."""
    from kelvra.data.base import DataSet

    built = []
    model_part, model_matrix = DataSet.model_part, DataSet.model_matrix

    def part_spy(self, part, *args, **kwargs):
        built.append(part)
        return model_part(self, part, *args, **kwargs)

    def matrix_spy(self, feature_names=None):
        if feature_names is None or len(feature_names) > 1:
            built.append("every row")
        return model_matrix(self, feature_names)
    monkeypatch.setattr(DataSet, "model_part", part_spy)
    monkeypatch.setattr(DataSet, "model_matrix", matrix_spy)
    return built


@pytest.mark.parametrize("show, options", [("pdp", {"uni_feature": "z", "original_scale": True}),
                                           ("hstats", {"grid_size": 3}), ("ale", {"uni_feature": "z"})])
def test_a_sampled_view_puts_only_its_sample_on_the_model_scale(monkeypatch, show, options):
    # A session's first view: none of the training rows is on the model scale yet.
    exp, train = _registered_pipeline()
    wholes = _model_scale_builds(monkeypatch)
    sample_size = 40  # of 180 training rows
    result = exp.model_explain(model="own", show=show, sample_size=sample_size, **options)
    assert result.msg is None, result.msg
    assert wholes == []
    if show != "pdp":
        return
    # Recounted with the model's own predict on the drawn rows as loaded, the feature set to each printed value.
    model = exp.model_api.registered_pipeline["own"].estimator.estimator
    drawn = train.iloc[np.random.RandomState(0).choice(len(train), sample_size, replace=False)].reset_index(drop=True)
    averages = [type(model).predict(model, drawn.assign(z=value)).mean() for value in result.data["z"]]
    np.testing.assert_array_equal(result.data["values"].to_numpy(), averages)


@pytest.mark.parametrize("show, options", [("shap_summary", {}),
                                           ("shap_waterfall", {"sample_id": "missing", "original_scale": True}),
                                           ("shap_scatter", {"uni_feature": "x", "original_scale": True,
                                                             "use_test": True})])
def test_a_shap_view_puts_only_its_sample_on_the_model_scale_and_explains_as_on_the_matrix(monkeypatch, show,
                                                                                           options):
    # A session's first SHAP view puts only the rows it keeps (and the explained row) on the model scale; once
    # the side's matrix is held it is read from it: the same values, the same frames handed to the model.
    exp, train = _registered_pipeline()
    if options.get("sample_id") == "missing":
        options = dict(options, sample_id=int(np.flatnonzero(train["x"].isna().to_numpy())[-1]))
    wholes = _model_scale_builds(monkeypatch)
    _HANDED.clear()
    sampled = exp.model_explain(model="own", show=show, sample_size=40, **options)
    handed = list(_HANDED)
    assert sampled.msg_type == "info" and wholes == []
    exp._services.pop(("explain", "own"))
    exp.dataset.model_part("test" if options.get("use_test") else "train")
    _HANDED.clear()
    on_matrix = exp.model_explain(model="own", show=show, sample_size=40, **options)
    pd.testing.assert_frame_equal(sampled.data, on_matrix.data, check_exact=True)
    assert len(handed) == len(_HANDED) > 0
    for got, expected in zip(handed, _HANDED):
        pd.testing.assert_frame_equal(got, expected, check_exact=True)
    if show == "shap_waterfall":
        # The explained row's missing number is shown missing, as the model was given it.
        assert pd.isna(sampled.data.set_index("Feature Name").loc["x", "Feature Value"])


def test_the_data_comparisons_importance_is_recounted_on_the_loaded_rows_with_no_model_scale_copy(
        registered_pipeline, monkeypatch):
    exp, train = registered_pipeline
    exp._services.pop(("fairness", "own"), None)
    built = _model_scale_builds(monkeypatch)
    result = exp.model_fairness(model="own", show="data_comparing", group_category=["t"], reference_group=["p"],
                                protected_group=["q"])
    assert result.msg_type != "error", result.msg
    # The study's test rows and the training rows the importance ranks on are given to the model as loaded,
    # by position: none is put on the model scale.
    assert built == []
    # Recounted with the model's own predict on the loaded training rows, each column shuffled in turn by the
    # seeded permutations, the score the mean squared error.
    model = exp.model_api.registered_pipeline["own"].estimator.estimator
    y = exp.dataset.data["y"].to_numpy()[exp.dataset.part_positions("train")]
    predict = type(model).predict.__get__(model)
    baseline = np.mean((y - predict(train)) ** 2)
    rng = np.random.default_rng(0)
    expected = {}
    for name in train.columns:
        shuffled = train.copy()
        shuffled[name] = train[name].to_numpy()[rng.permutation(len(train))]
        expected[name] = np.mean((y - predict(shuffled)) ** 2) - baseline
    ranked = result.data["value"]["vi"]
    np.testing.assert_allclose(ranked["Importance"].to_numpy(),
                               [expected[name] for name in ranked["Feature Name"]], rtol=1e-12, atol=1e-15)
