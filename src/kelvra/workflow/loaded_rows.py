"""Model-scale rows taken back to the rows of the table as it was loaded.

The services score rows on the model scale: min-max scaled numbers whose
missing values hold the column median, category codes. A model fitted
outside the system reads the user's own columns, and turning a scaled value
back by arithmetic lands a float one or two units in the last place off the
value it was scaled from (a tree whose threshold is that value then sends the
row the other way), gives the median where the table holds no value, and
gives text where the table holds a pandas categorical, an Arrow type or a
nullable one.

`LoadedRows` therefore reads every cell it can from the table itself:

- a row equal to a row of the table on the model scale is that row of the
  table, every cell as loaded (NaN or pd.NA where it held no value);
- a row that equals a row of the table in every column but one (a grid value
  or a perturbation put into one column of a data row) takes that row's
  cells in the other columns;
- any other cell (rows a method builds: hybrids of two rows, perturbations)
  is read by its column: a value a cell of the column holds on the model
  scale is that cell's value as loaded; the median that fills a missing
  number is a missing value when no value of the column scales to it; a
  value no cell holds (a grid point, a perturbed number) is mapped back by
  arithmetic, as the method made it.

Rows a method describes are not looked up at all: the method that built
them says which rows of an array it holds they copy, which columns it took
from other rows (a shuffled column) and which hold values it made (a grid
value, noise), in ``kelvra.utils.row_sources``. Where those rows are known
rows of the table (a dataset's own array, or rows taken whole from one), the
frame is the table's rows by position, a shuffled column the column's cells
by position, and a made column read by its column as above: pandas indexing
and column assignment, memory of the rows given. The description is checked
against the values (one comparison of the copied cells); where they deny it,
or nothing is said, the rows are found by value as above. Rows named by their
positions in the table (``TableRows``) or told by their description alone,
with no values built (``DescribedRows``), are built the same way with nothing
to compare.

A missing number and the median that fills it are one value on the model
scale. Where the median is also a value of the column, the values cannot tell
them apart; the methods that build rows say which rows each built row copies
(``kelvra.utils.row_sources``): a copied cell is the cell of the row it was
copied from, where the values bear the claim out, and the rows copied are
found in turn (a dataset's own array, a sample noted by the method that drew
it, or by value). Rows nothing is said of are found by value as above, and a
built row then tells a missing value from the median only by its other cells,
taking the first row of the table that matches them.

Each column keeps the dtype it was loaded with: a categorical its categories
and their order, an Arrow or nullable column its type. A column whose built
values its dtype cannot hold (2.5 in an integer column) is given as float64.
"""

import contextlib

import numpy as np
import pandas as pd

from ..utils.original_units import bound_text, fill_as_written, original_value
from ..utils.row_sources import NOT_SAID, TableRows, cell_rows, described_rows, first_row_within, held_table_rows
from ..data.preprocessing import number_scaling, plain_numbers
from .made_cells import SORTED_SEARCH_FROM, distinct_first, held_column, held_rows, held_set, mapped_back, \
    read_codes, read_values, scaled_held_hits, scaled_numbers

# Odd 64-bit multipliers of the row keys, one per column (cycled past the last).
_MULTIPLIERS = np.random.default_rng(0x6B656C).integers(1, 2 ** 63, size=257, dtype=np.uint64) * 2 + 1


# Cells keyed at once when rows are keyed: a block of columns holds about this many.
_KEYED_CELLS = 1 << 20


def _cell_keys(values, column):
    """A 64-bit key of each model-scale value, mixed by its column's place (equal values, equal keys).

    ``column``: the place of the values' column, or of each column of a block of them (its last axis).
    """
    values = np.asarray(values, dtype=np.float64) + 0.0  # -0.0 and 0.0 are one value
    values = np.where(np.isnan(values), np.nan, values)  # one NaN bit pattern
    bits = np.ascontiguousarray(values).view(np.uint64)
    bits = bits ^ (bits >> np.uint64(29))
    return bits * _MULTIPLIERS[np.asarray(column) % len(_MULTIPLIERS)]


def _row_keys(matrix):
    """The sum of each row's cell keys (modulo 2**64), a block of columns at a time: a wide table costs a few
    calls, a long one no more memory than a block."""
    keys = np.zeros(matrix.shape[0], dtype=np.uint64)
    width = max(1, _KEYED_CELLS // max(1, matrix.shape[0]))
    for start in range(0, matrix.shape[1], width):
        stop = min(start + width, matrix.shape[1])
        keys += _cell_keys(matrix[:, start:stop], np.arange(start, stop)).sum(axis=1, dtype=np.uint64)
    return keys


class _KeyIndex:
    """The first row of each distinct key, looked up by sorted search."""

    def __init__(self, keys):
        self.keys, self.rows = np.unique(keys, return_index=True)

    def find(self, keys):
        """The row holding each key (-1: none)."""
        if not self.keys.size:
            return np.full(len(keys), -1, dtype=np.int64)
        place = np.minimum(np.searchsorted(self.keys, keys), self.keys.size - 1)
        return np.where(self.keys[place] == keys, self.rows[place], -1).astype(np.int64)


# Cells of the column per distinct made value below which the column's sorted values are built and kept:
# the engine's pass over a column costs a few nanoseconds a cell, sorting it some thirty times as much (a
# pass for 5,000 values over 100,000 cells about 1 ms, the sort 15 ms).
_FEW_MADE = 8
# Values asked from which a pass over the column filters its cells first.
_FILTERED_ASKED_FROM = 64
# Passes over a column for a few made values after which its sorted values are built (asked again and
# again, a column is cheaper sorted once).
_SCANS_BEFORE_SORT = 4
# Values asked by a pass over a column up to which the first cell of each is found by a pass over the cells
# found per value, rather than a sort of their places.
_FIRST_BY_PASSES = 16

# Values searched at once from which they are searched in sorted order (see ``made_cells``).
_SORTED_SEARCH_FROM = SORTED_SEARCH_FROM

# A filter is kept for a column with this many distinct values or more: a shorter sorted search is cheap.
_FILTERED_FROM = 4096

# Cells of a column checked first for mapping back to themselves (most columns that do not fail at once).
_EXACT_FIRST = 1024
# Whole numbers between an integer column's ends checked in place of its cells, at most.
_WHOLE_SPAN_UP_TO = 1 << 16

# The engine's cells of a column none of whose values is looked up: its values are only mapped back.
_NO_CELLS = held_column(np.empty(0, dtype=np.float64), np.empty(0, dtype=np.int64), False)

# Columns put in one by one beside a block of mapped-back numbers at most (each is a block of the frame).
_PUT_BESIDE_UP_TO = 32


def _among(values, known):
    """Whether every one of the sorted distinct ``values`` is among the sorted distinct ``known`` (the same values
    asked again, as a method that draws the same samples asks them, are compared in one pass)."""
    return values.size <= known.size and (np.array_equal(values, known) or np.isin(values, known).all())


# Values of a column's made numbers looked at to tell, before sorting them all, whether they are as many
# distinct values as made numbers (noise) are: a column given that many is sorted, whatever the values asked.
_DISTINCT_SAMPLE = 2048
# The share of the sample's values that are distinct from which the values are taken for distinct values.
_NEARLY_ALL = 0.98


def _many_distinct(values, n_cells):
    """Whether the made numbers ``values``, read (``read_values``) nearly all distinct in an even sample of them,
    are too many to be looked up by a pass over a column of ``n_cells`` cells (``_FEW_MADE``). Only the way the
    column is searched depends on it: a pass and the sorted values find the same rows. Only the sample is read."""
    values = np.asarray(values)
    if len(values) * _FEW_MADE < n_cells or len(values) <= _DISTINCT_SAMPLE:
        return False  # few values: counted exactly
    sample = read_values(values[::len(values) // _DISTINCT_SAMPLE])
    distinct = np.unique(sample)
    distinct = distinct[~np.isnan(distinct)]
    return distinct.size >= _NEARLY_ALL * sample.size and \
        distinct.size * (len(values) / sample.size) * _FEW_MADE >= n_cells


def _sorted_distinct(values, in_place=False):
    """``np.unique`` of float64 values without -0.0: one sort and a comparison of neighbours (numpy hashes a long
    column before it sorts the distinct values, a fifth more time for a column of measured numbers). Values with
    a NaN are left to numpy (its NaNs are one value). ``in_place``: ``values`` is the caller's own array, sorted
    where it is (no copy of a long column made to be sorted)."""
    if in_place and values.flags.writeable:
        values.sort()
        ordered = values
    else:
        ordered = np.sort(values)
    if not ordered.size or np.isnan(ordered[-1]):  # NaNs sort last
        return np.unique(values)
    new = np.empty(ordered.size, dtype=bool)
    new[0] = True
    np.not_equal(ordered[1:], ordered[:-1], out=new[1:])
    return ordered if new.all() else ordered[new]


def _same(a, b):
    return (a == b) | (np.isnan(a) & np.isnan(b))


def _equal_cells(a, b):
    """Whether two arrays hold the same values, NaN where the other holds NaN (compared for NaN only where
    == fails: a missing number is rare)."""
    return np.array_equal(a, b) or np.array_equal(a, b, equal_nan=True)


def _whole_range_maps_back(column, codec):
    """Whether every whole number from the least to the greatest of ``column`` (a NumPy integer dtype) maps back
    from the model scale of ``codec`` to itself, bit for bit: then every cell does. Read from the column's two
    ends and the numbers between, not its every cell (a column of codes holds a few numbers many times); False
    when the span is long or reaches 2**53, the codec computes otherwise, or a number in it does not map back
    (the cells are then checked one by one)."""
    ints = column.to_numpy()
    if not ints.size or not plain_numbers(codec, column):
        return False
    low, high = int(ints.min()), int(ints.max())
    if low <= -(2 ** 53) or high >= 2 ** 53 or high - low >= min(_WHOLE_SPAN_UP_TO, ints.size):
        return False
    numbers = np.arange(low, high + 1, dtype=np.float64)
    back = ((numbers - codec.min_) / codec.scale_) * codec.scale_ + codec.min_
    return bool(np.array_equal(back.view(np.uint64), numbers.view(np.uint64)))


class LoadedRows:
    """The loaded table's rows behind model-scale rows of the named columns.

    Parameters
    ----------
    dataset : kelvra.data.base.DataSet
        A prepared dataset: its table as loaded and its codecs.
    columns : list of str
        The columns of the model-scale rows, in their order.
    """

    def __init__(self, dataset, columns):
        self.columns = list(columns)
        self.table = dataset.data[self.columns]
        # The table the rows are read from: rows another service gathered from this very object are its rows.
        self._source = dataset.data
        self.codecs = [dataset.xt.codecs[name] for name in self.columns]
        self._dataset = dataset
        # Built when first needed: rows a method describes, and the dataset's own rows, are read by
        # their positions and never looked up by value.
        self._scaled = None
        self._scaled_columns = [None] * len(self.columns)
        self._index = None
        self._cells = [None] * len(self.columns)
        self._held = {}
        self._sets = {}
        self._exact = {}
        self._places = None
        self._scans = {}
        self._answered = {}
        self._numbers = {}
        self._one_off = {}
        self._ambiguous_columns = None
        self._columns = None
        # (positions, frame): the table's rows last gathered whole, while ``keeping_rows`` is open.
        self._kept = None
        self._keeping = 0
        # (positions, frame): the last few rows gathered whole, when few (see ``_gathered``).
        self._last_gathered = None
        # The names of a block of mapped-back columns, by the block's columns: each frame of a study has the same
        # ones, and pandas builds a frame's columns from a list of names anew every time.
        self._block_names = {}
        self._unique_names = len(set(self.columns)) == len(self.columns)

    @property
    def scaled(self):
        """The table's rows on the model scale, whole: built for finding rows by value (their keys hash whole
        rows). A check of copied cells reads only its cells (``_scaled_cells``) and a lookup by column only
        its column (``_scaled_column``): at a million rows the whole table costs seconds and the table's size
        again in memory, where a check reads a few thousand rows."""
        if self._scaled is None:
            self._scaled = np.asarray(self._dataset.model_matrix(self.columns), dtype=np.float64)
        return self._scaled

    def _held_scaled(self):
        """The whole table on the model scale when it is held already (here or by the dataset); else None."""
        if self._scaled is None:
            held = getattr(self._dataset, "held_model_matrix", None)
            matrix = held(self.columns) if held is not None else None
            if matrix is not None:
                self._scaled = np.asarray(matrix, dtype=np.float64)
        return self._scaled

    def _scaled_column(self, j, keep=True):
        """Column j of the table on the model scale, read-only: the whole table's column where it is held, else
        the column alone put on the model scale (kept when ``keep``). Each column is put on the model scale by
        its own codec, value by value: the same bits as the whole table's column."""
        held = self._held_scaled()
        if held is not None:
            return held[:, j]
        column = self._scaled_columns[j]
        if column is None:
            column = np.asarray(self.codecs[j].transform(self._table_column(j)), dtype=np.float64)
            column.setflags(write=False)
            if keep:
                self._scaled_columns[j] = column
        return column

    def _scaled_cells(self, j, rows):
        """The model-scale values of column j's cells at ``rows`` (the same bits as the whole table's): read
        from what is held, else just those cells put on the model scale."""
        held = self._held_scaled()
        if held is not None:
            return held[rows, j]
        if self._scaled_columns[j] is not None:
            return self._scaled_columns[j][rows]
        rows = np.asarray(rows, dtype=np.int64)
        if rows.size > 1:
            # A cell named many times (the first row holding each drawn category) is put on the model scale once.
            distinct, inverse = np.unique(rows, return_inverse=True)
            if distinct.size < rows.size:
                return self._scaled_cells(j, distinct)[inverse.ravel()]
        return np.asarray(self.codecs[j].transform(self._table_column(j).iloc[rows]), dtype=np.float64)

    @property
    def _keys(self):
        return self._key_index()[0]

    @property
    def _rows(self):
        return self._key_index()[1]

    def _key_index(self):
        if self._index is None:
            keys = _row_keys(self.scaled)
            self._index = (keys, _KeyIndex(keys))
        return self._index

    @property
    def _ambiguous(self):
        """Columns whose filled median is also a value of the column: only a row's other cells tell a missing
        value from that number."""
        if self._ambiguous_columns is None:
            self._ambiguous_columns = [j for j in range(len(self.columns)) if self._cell_table(j, False)[2]]
        return self._ambiguous_columns

    def _cell_table(self, j, with_rows=True):
        """(sorted distinct model-scale values of column j, the first row holding each, whether the fill that a
        missing number takes is one of them). Without ``with_rows`` the rows may be None: the values alone are
        found by a plain sort, a fraction of the time of finding each one's first row, and most made values
        (perturbed numbers) are held by no cell, so their rows are never read."""
        if self._cells[j] is None or (with_rows and self._cells[j][1] is None):
            # Read once: the sorted values answer every later lookup of the column.
            self._cells[j] = self._sorted_cells(j, with_rows)
        return self._cells[j]

    def _sorted_cells(self, j, with_rows):
        codec = self.codecs[j]
        scaling = self._raw_numbers(j, held=True) if self._scaled_columns[j] is None else None
        if scaling is not None and all(isinstance(v, (float, np.floating)) for v in scaling[1:]):
            # A number column put on the model scale from its own numbers in one pass (the same bits), rather
            # than read down the rows of the whole table where it is held: a cache line of every row.
            values = scaled_numbers(*scaling)
        else:
            values = self._scaled_column(j, keep=False) + 0.0
        self._scaled_columns[j] = None
        missing = self.table.iloc[:, j].isna().to_numpy() if codec.kind == "numerical" else \
            np.zeros(len(values), dtype=bool)
        held = np.flatnonzero(~missing) if missing.any() else None
        kept = values if held is None else values[held]
        rows = None
        if with_rows:
            distinct, rows = distinct_first(kept)
            if held is not None:
                rows = held[rows]
        else:
            distinct = _sorted_distinct(kept, in_place=True)  # the same values (no -0.0 among them)
        ambiguous = False
        if held is not None:
            fill = float(codec.transform(np.array([np.nan]))[0]) + 0.0
            place = int(np.searchsorted(distinct, fill))
            ambiguous = place < distinct.size and distinct[place] == fill
            if not ambiguous:
                # The fill stands for a missing value only: it is read as one.
                distinct = np.insert(distinct, place, fill)
                if rows is not None:
                    rows = np.insert(rows, place, int(np.flatnonzero(missing)[0]))
        return distinct, rows, ambiguous

    def _cell_rows(self, j, values):
        """The row of the table whose cell of column j each model-scale value is (-1: a value no cell holds)."""
        # Codes as the arithmetic reads them: rounded and kept within the categories.
        n_codes = len(self.codecs[j].labels_) if self.codecs[j].kind != "numerical" else 0
        if self._cells[j] is None and len(values) < len(self.table):
            found = self._rows_without_sorting(j, values, n_codes)
            if found is not None:
                return found
        # The engine finds the place of each value among the sorted ones; the rows of those found are read.
        found = held_rows(self._held_column(j), values, n_codes, _SORTED_SEARCH_FROM)
        hit = np.flatnonzero(found >= 0)
        if hit.size:
            found[hit] = self._cell_table(j)[1][found[hit]]
        return found

    def _rows_without_sorting(self, j, values, n_codes):
        """``_cell_rows`` of values asked of a column not sorted yet, where a few distinct ones (a grid put into
        many rows) are looked up by a pass over the column, or are all among those answered so: sorting the
        values asked costs less than sorting the column, and their rows are kept for the next ask. None where
        the column is to be sorted."""
        if n_codes:
            # Codes read are whole numbers 0..n_codes-1: counted rather than sorted (the rows of a perturbed
            # category column are as many as the test rows, its codes a handful), in one pass of the engine.
            codes, counts = read_codes(values, n_codes)
            asked = np.flatnonzero(counts).astype(np.float64)
            read = None  # the codes as numbers, where they are searched (codes.astype(np.float64))
        else:
            codes = None
            if _many_distinct(values, len(self.table)):
                return None
            read = read_values(values, n_codes)
            asked = np.unique(read)
            asked = asked[~np.isnan(asked)]  # NaN is no cell's value
        known = self._answered.get(j)
        if known is not None and _among(asked, known[0]):
            if codes is not None:
                return self._rows_of_answered_codes(known, codes, n_codes)
            return self._rows_of_answered(known, read)
        if self._scans.get(j, 0) < _SCANS_BEFORE_SORT and asked.size * _FEW_MADE < len(self.table):
            self._scans[j] = self._scans.get(j, 0) + 1
            if known is not None:
                merged = np.union1d(known[0], asked)
                asked = merged if merged.size * _FEW_MADE < len(self.table) else asked
            known = (asked, self._first_cells(j, asked))
            self._answered[j] = known
            return self._rows_of_answered(known, codes.astype(np.float64) if read is None else read)
        return None

    @staticmethod
    def _rows_of_answered(known, values):
        """The row of each value among the values answered (sorted, with their rows); -1 for any other."""
        asked, rows = known
        if not asked.size or not (rows >= 0).any():
            # No cell holds any value answered (perturbed numbers, as a rule): nothing to search for.
            return np.full(len(values), -1, dtype=np.int64)
        place = np.minimum(np.searchsorted(asked, values), asked.size - 1)
        return np.where(asked[place] == values, rows[place], -1).astype(np.int64)

    @staticmethod
    def _rows_of_answered_codes(known, codes, n_codes):
        """``_rows_of_answered`` of category codes (whole numbers 0..n_codes-1): read from a table by code."""
        asked, rows = known
        by_code = np.full(n_codes, -1, dtype=np.int64)
        by_code[asked.astype(np.intp)] = rows
        return by_code.take(codes)

    def _held_column(self, j):
        """The engine's table of column j's cells (with a filter for a long column), built once: the place of a
        value among the sorted ones, -1 for none."""
        if j not in self._held:
            distinct = self._cell_table(j, False)[0]
            # Held with their places for rows: which cell holds a value is read from its place.
            if self._places is None or self._places.size < distinct.size:
                self._places = np.arange(len(self.table) + 1, dtype=np.int64)
            self._held[j] = held_column(distinct, self._places[:distinct.size], distinct.size >= _FILTERED_FROM)
            # The sorted cells tell all the held set told (``_made_frame`` reads them first): it is let go.
            self._sets.pop(j, None)
        return self._held[j]

    def _first_cells(self, j, asked):
        """For each of a few distinct values (``asked``: sorted, no NaN), by one pass over the column: the row
        of the first cell holding it (the fill of a missing number: the first missing cell, where no cell
        holds the fill; -1: no cell), as the column's sorted values would give, without sorting the column.
        The column on the model scale is not kept: a view that sets many columns to grid values in turn
        keeps only the rows of its grid values."""
        if not asked.size or not len(self.table):
            return np.full(asked.size, -1, dtype=np.int64)
        # The value asked each cell holds (-1: none), by the engine in one pass over the column: a sorted
        # search of every cell costs a chain of reads, a filter of the values asked (held in cache) one read.
        # No search is sorted: the values asked are held in cache, and sorting the column is what this avoids.
        table = held_column(asked, np.arange(asked.size, dtype=np.int64), asked.size >= _FILTERED_ASKED_FROM)
        scaling = self._raw_numbers(j)
        if scaling is None:
            column = self._scaled_column(j, keep=False) + 0.0
            found = held_rows(table, column, 0, column.size + 1)
            cells = np.flatnonzero(found >= 0)
            place = found[cells]
        else:
            # A number column put on the model scale in the same pass, a tile at a time; only the cells holding
            # a value asked are told.
            cells, place = scaled_held_hits(table, *scaling, sorted_from=scaling[0].size + 1)
        # Which cells found are missing ones (only those are read: a missing cell holds the fill's value, so
        # when the fill is asked every missing cell is among them).
        missing = self._table_column(j).iloc[cells].isna().to_numpy() if cells.size and \
            self.codecs[j].kind == "numerical" else np.zeros(cells.size, dtype=bool)
        rows = np.full(asked.size, -1, dtype=np.int64)
        kept_place, kept_cells = (place[~missing], cells[~missing]) if missing.any() else (place, cells)
        if kept_place.size and asked.size <= _FIRST_BY_PASSES:
            # The cells found lie in row order: each value's first is where its place first comes, one pass of
            # comparisons per value asked (a perturbed category column asks its few codes of every cell), where
            # numpy's unique sorts the places of every cell found.
            for k in range(asked.size):
                at = kept_place == k
                first = int(at.argmax())
                if at[first]:
                    rows[k] = kept_cells[first]
        else:
            held, first = np.unique(kept_place, return_index=True)
            rows[held] = kept_cells[first]
        if missing.any():
            fill = float(self.codecs[j].transform(np.array([np.nan]))[0]) + 0.0
            at = min(int(np.searchsorted(asked, fill)), asked.size - 1)
            if asked[at] == fill and not ((place == at) & ~missing).any():
                # The fill stands for a missing value only: it is read as one.
                rows[at] = int(cells[missing][0])
        return rows

    def _raw_numbers(self, j, held=False):
        """(raw, fill, low, scale) of column j (``number_scaling``) when nothing on the model scale is held for it
        (or, with ``held``, whatever is held); else None (the model-scale column is read)."""
        if not held and (self._scaled_columns[j] is not None or self._held_scaled() is not None):
            return None
        return self._number_scaling(j)

    def _number_scaling(self, j):
        """``number_scaling`` of column j, taken once: a float64 column's numbers are a view of it, any other
        column's a float64 copy (a method that makes values in every column looks each column up, view after
        view)."""
        if j not in self._numbers:
            self._numbers[j] = number_scaling(self.codecs[j], self._table_column(j))
        return self._numbers[j]

    def _one_off_index(self, j):
        if j not in self._one_off:
            self._one_off[j] = _KeyIndex(self._keys - _cell_keys(self.scaled[:, j], j))
        return self._one_off[j]

    def _matched(self, X, keys, index):
        """The row of the table equal to each row of X under ``index``'s keys (-1: none), checked cell by cell."""
        rows = index.find(keys)
        hit = np.flatnonzero(rows >= 0)
        if hit.size:
            equal = _same(self.scaled[rows[hit]], X[hit])
            return rows, hit, equal
        return rows, hit, None

    def row_sources(self, X, positions=None, _depth=0):
        """(rows, sources): the table's row equal to each row of X (-1: none), and for each cell the row of the
        table whose cell it is (-1: a built value)."""
        X = np.asarray(X, dtype=np.float64)
        sources = np.full(X.shape, -1, dtype=np.int64)
        if positions is not None:
            rows = np.asarray(positions, dtype=np.int64)
            sources[:] = rows[:, None]
            return rows, sources
        said = self._said_sources(X, sources, _depth)
        open_rows = np.flatnonzero(~said)
        if open_rows.size:
            sources[open_rows] = self._matched_sources(X[open_rows])
        for j in np.flatnonzero((sources < 0).any(axis=0)):
            empty = np.flatnonzero(sources[:, j] < 0)
            sources[empty, j] = self._cell_rows(j, X[empty, j])
        rows = np.where((sources == sources[:, :1]).all(axis=1), sources[:, 0], -1) if X.shape[1] else \
            np.full(len(X), -1, dtype=np.int64)
        return rows, sources

    # Notes of notes followed at most (a sample of a sample of ...): a cycle is no provenance.
    _NOTE_DEPTH = 8

    def _said_sources(self, X, sources, depth):
        """Fill ``sources`` with the cells the method that built X says each row copies (the rows of the array
        it built them from, found in turn), where the values bear the claim out; True for each row it spoke of."""
        said = np.zeros(len(X), dtype=bool)
        noted = cell_rows(X) if depth < self._NOTE_DEPTH else None
        if noted is None or any(isinstance(base, TableRows) or np.ndim(base) != 2 or np.shape(base)[1] != X.shape[1]
                                for base in noted[0]):
            return said
        bases, claims = noted
        said = (claims != NOT_SAID).any(axis=1)
        row, column = np.nonzero(claims >= 0)
        if row.size:
            base_sources = np.vstack([self.row_sources(base, self.part_positions(base), depth + 1)[1]
                                      for base in bases])
            found = base_sources[claims[row, column], column]
            good = found >= 0
            # A claim the values do not bear out (a working copy written since its note) is read by value.
            good[good] = _same(self.scaled[found[good], column[good]], X[row[good], column[good]])
            sources[row[good], column[good]] = found[good]
        return said

    def _matched_sources(self, X):
        """The cells of rows of X found by value: a row equal to a row of the table, or equal to one in all but
        one column (-1: cells left to be read by their column)."""
        sources = np.full(X.shape, -1, dtype=np.int64)
        keys = _row_keys(X)
        rows, hit, equal = self._matched(X, keys, self._rows)
        if hit.size:
            rows[hit[~equal.all(axis=1)]] = -1
        sources[rows >= 0] = rows[rows >= 0, None]
        open_rows = np.flatnonzero(rows < 0)
        if open_rows.size and self._ambiguous:
            for j in range(X.shape[1]):
                still = open_rows[(sources[open_rows] < 0).all(axis=1)]
                if not still.size:
                    break
                part = X[still]
                found, hit, equal = self._matched(part, keys[still] - _cell_keys(part[:, j], j),
                                                  self._one_off_index(j))
                if hit.size:
                    others = np.ones(X.shape[1], dtype=bool)
                    others[j] = False
                    good = hit[equal[:, others].all(axis=1)]
                    sources[still[good][:, None], np.flatnonzero(others)[None, :]] = found[good, None]
        return sources

    def frame(self, X, positions=None):
        """The loaded rows behind model-scale rows X as a DataFrame of the columns, rows numbered 0..k-1.

        ``positions``: the table's rows X is known to hold, one per row (None: found by value).
        """
        if positions is not None:
            # Known rows of the table: taken by position, nothing is compared or looked up.
            return self.rows_at(positions)
        X = np.asarray(X, dtype=np.float64)
        described = self._described_frame(X)
        if described is not None:
            return described
        rows, sources = self.row_sources(X)
        if (rows >= 0).all():
            return self.table.iloc[rows].reset_index(drop=True)
        return pd.DataFrame({name: self._column(j, X[:, j], sources[:, j]) for j, name in enumerate(self.columns)})

    def rows_at(self, positions):
        """The table's rows at ``positions`` (into the loaded table), every cell as loaded, numbered 0..k-1."""
        positions = np.asarray(positions, dtype=np.int64)
        if self._keeping:
            # The rows as they stand, asked before the frames that change some of their columns: gathered once.
            return self._gathered(positions)
        return self.table.iloc[positions].reset_index(drop=True)

    def _base_positions(self, bases, depth=0):
        """The table's row behind each row of the ``bases`` (their rows numbered one after the other): a
        dataset's own array, or rows a method says it copied whole from one; None when some row is not known."""
        parts = []
        for base in bases:
            if isinstance(base, TableRows):
                parts.append(base.positions)
                continue
            if np.ndim(base) != 2 or np.shape(base)[1] != len(self.columns):
                return None
            positions = self.part_positions(base)
            if positions is None:
                noted = described_rows(base) if depth < self._NOTE_DEPTH else None
                if noted is None or noted[2] or noted[3] or (noted[1] < 0).any():
                    return None
                inner = self._base_positions(noted[0], depth + 1)
                if inner is None:
                    return None
                positions = inner[noted[1]]
            parts.append(np.asarray(positions, dtype=np.int64))
        return parts[0] if len(parts) == 1 else np.concatenate(parts)

    def _described_frame(self, X):
        """The loaded rows behind X built from what the method that built X says of it: the table's rows by
        position, a column that copies other rows by theirs, a column of made values read by its column;
        None when the note is missing, leaves a row unsaid, or the values do not bear it out."""
        noted = described_rows(X)
        if noted is None or len(noted[1]) != len(X) or (noted[1] < 0).any():
            return None
        bases, rows, cells, made = noted
        if any(len(np.shape(base)) != 2 or np.shape(base)[1] != X.shape[1] for base in bases):
            return None
        behind = self._base_positions(bases)
        if behind is None:
            return None
        positions = behind[rows]
        moved = {j: behind[source] for j, source in cells.items()}
        if not self._borne_out(X, positions, moved, made, noted):
            return None
        return self._made_frame(X, positions, moved, made)

    def _made_frame(self, X, positions, moved, made):
        """``_positioned_frame`` of the rows X describes, each made column read by its column.

        A number column none of whose made values a cell holds is those values mapped back, in a float
        column (see ``_column``). When such columns may be most of the frame (every number of a row
        perturbed), the number columns are read from the rows of X once each, looked up and mapped back into
        one block laid out by column (by the engine, ``mapped_back``, once a column's cells are held), the
        other columns put in beside it; a column some of whose values a cell holds is built from its cells.
        """
        # A moved column copies other rows' cells. In the table's order: the block of numbers is laid out, and
        # the other columns put in beside it, by column position (a pair asked as (x, z) of a model reading
        # (z, x) would otherwise hand it its columns swapped).
        made = sorted(j for j in dict.fromkeys(made) if j not in moved)
        numbers = [j for j in made if self._maps_back_alone(j)]
        if not len(X) or 2 * len(numbers) <= len(self.columns):
            columns = {j: self._column(j, X[:, j], self._made_rows(j, X[:, j])) for j in made}
            return self._positioned_frame(positions, moved, columns)
        columns = {j: self._column(j, X[:, j], self._cell_rows(j, X[:, j])) for j in made if j not in numbers}
        # As ``inverse_transform`` maps them: values * scale + min, two roundings.
        scale = np.array([self.codecs[j].scale_ for j in numbers], dtype=np.float64)
        offset = np.array([self.codecs[j].min_ for j in numbers], dtype=np.float64)
        # Columns whose cells are held already are read from X, looked up and mapped back by the engine, one
        # pass each; the others are first looked up by ``_cell_rows`` (a few distinct values are found by a
        # pass over the column, without sorting it).
        # A column whose cells all map back to themselves is only mapped back (``_maps_back_exactly``): the engine
        # is given no cells for it. A column not sorted yet is given the values its cells hold (``_held_values``):
        # most made numbers (noise) are held by none, and the column is sorted only when some is.
        cells = {j: _NO_CELLS if self._maps_back_exactly(j) else self._held.get(j) for j in numbers}
        for j in numbers:
            if cells[j] is None:
                cells[j] = self._held_values(j)
        fused = [k for k, j in enumerate(numbers) if cells[j] is not None]
        if len(fused) == len(numbers):
            block, held = mapped_back([cells[j] for j in numbers], X, numbers, scale, offset, _SORTED_SEARCH_FROM)
        else:
            block = np.empty((len(numbers), len(X)), dtype=np.float64).T
            held = np.zeros(len(numbers), dtype=bool)
            if fused:
                block[:, fused], held[fused] = mapped_back(
                    [cells[numbers[k]] for k in fused], X, [numbers[k] for k in fused], scale[fused],
                    offset[fused], _SORTED_SEARCH_FROM)
            for k in sorted(set(range(len(numbers))) - set(fused)):
                j = numbers[k]
                sources = self._cell_rows(j, X[:, j])
                held[k] = (sources >= 0).any()
                if held[k]:
                    columns[j] = self._column(j, X[:, j], sources)
                else:
                    block[:, k] = X[:, j] * scale[k] + offset[k]
        for k in fused:
            if held[k]:
                j = numbers[k]
                columns[j] = self._column(j, X[:, j], self._cell_rows(j, X[:, j]))
        floats = ~held
        # An integer column whose made values are all whole keeps its dtype (``_column``).
        for k in np.flatnonzero(floats):
            if self._table_column(numbers[k]).dtype != np.float64:
                values = block[:, k]
                floats[k] = (np.isfinite(values) & (values != np.trunc(values))).any()
                if not floats[k]:
                    columns[numbers[k]] = self._column(numbers[k], X[:, numbers[k]],
                                                       np.full(len(X), -1, dtype=np.int64))
        others = len(self.columns) - int(floats.sum())
        if others > _PUT_BESIDE_UP_TO or 2 * others >= len(self.columns):
            # Many other columns: put in one by one, they would split the frame into as many blocks.
            columns.update({j: pd.Series(block[:, k], name=self.columns[j]) for k, j in enumerate(numbers)
                            if floats[k]})
            return self._positioned_frame(positions, moved, columns)
        if not floats.all():
            block = np.asfortranarray(block[:, floats])
        return self._beside_block(block, [j for j, f in zip(numbers, floats) if f], positions, moved, columns)

    def _held_values(self, j):
        """``held_set`` of number column j, built once: whether made values are held by some cell, told without
        sorting the column and finding its cells (the first frame of a study that perturbs every number would
        do so for each number column). None where the column is put on the model scale otherwise, or a cell's
        value is NaN there: its sorted cells are read instead."""
        if j not in self._sets:
            scaling = self._number_scaling(j)
            self._sets[j] = held_set(*scaling) if scaling is not None and \
                all(isinstance(v, (float, np.floating)) for v in scaling[1:]) else None
        return self._sets[j]

    def _made_rows(self, j, values):
        """``_cell_rows`` where the rows matter; for a column whose cells all map back to themselves
        (``_maps_back_exactly``), no row: its values mapped back are the numbers of the cells holding them."""
        if self._maps_back_exactly(j):
            return np.full(len(values), -1, dtype=np.int64)
        return self._cell_rows(j, values)

    def _maps_back_exactly(self, j):
        """Whether every cell of column j, a number column without a missing cell in float64 or a NumPy integer
        dtype (a whole number below 2**53), maps back from its model-scale value to its own number, bit for bit,
        by ``inverse_transform``'s arithmetic: a made value a cell holds then maps back to that cell's number (to
        every holder's), and the column's made values are built by the arithmetic alone, no cell looked up (a
        column of integer codes, say; most measured numbers come back an ulp off). Found once per column, from
        a few cells first."""
        if j not in self._exact:
            self._exact[j] = self._every_cell_maps_back(j)
        return self._exact[j]

    def _every_cell_maps_back(self, j):
        codec, column = self.codecs[j], self._table_column(j)
        dtype = column.dtype
        if not (self._maps_back_alone(j) and isinstance(dtype, np.dtype) and dtype.kind in "iuf"):
            return False
        if dtype.kind in "iu" and _whole_range_maps_back(column, codec):
            return True
        scaling = self._number_scaling(j)
        if scaling is None:
            return False
        raw, _, low, scale = scaling
        for part in (raw[:_EXACT_FIRST], raw):
            if np.isnan(part).any() or (dtype.kind in "iu" and part.size and not np.abs(part).max() < 2.0 ** 53):
                return False
            back = ((part - low) / scale) * scale + low  # the model scale, then inverse_transform
            if not np.array_equal(back.view(np.uint64), np.ascontiguousarray(part).view(np.uint64)):
                return False
        return True

    def _maps_back_alone(self, j):
        """Whether made values of column j that no cell holds make the column by themselves, mapped back into a
        float column (a float64 column, or an integer one: it turns float when a value is not whole)."""
        dtype = self._table_column(j).dtype
        return self.codecs[j].kind == "numerical" and (dtype == np.float64 or pd.api.types.is_integer_dtype(dtype))

    def _beside_block(self, block, block_columns, positions, moved, columns):
        """The frame whose columns ``block_columns`` (ascending) are the columns of ``block`` (one block of the
        frame), each other column the given loaded values (``columns``), the table's cells at its positions in
        ``moved``, or the table's cells at ``positions``."""
        key = tuple(block_columns)
        names = self._block_names.get(key)
        if names is None:
            names = self._block_names[key] = pd.Index([self.columns[j] for j in block_columns])
        # Each frame its own names (a model may set their index's name); the copy shares the names themselves.
        out = pd.DataFrame(block, columns=names.copy(), copy=False)
        placed = set(block_columns)
        for j in range(len(self.columns)):
            if j in placed:
                continue
            if j in columns:
                column = columns[j]
            else:
                column = self._table_column(j).iloc[moved[j] if j in moved else positions].reset_index(drop=True)
            # The names are the table's own, each once: pandas need not look the new one up among the others
            # (a search of a text index built anew at each insert).
            out.insert(j, self.columns[j], column, allow_duplicates=self._unique_names)
        return out

    def described_frame(self, described):
        """The loaded rows behind rows told by their description alone (``DescribedRows``): the table's rows by
        position, each column that copies other rows by theirs; None when its base is not rows of the table."""
        base = described.base
        if isinstance(base, TableRows):
            behind = base.positions
        elif np.ndim(base) != 2 or np.shape(base)[1] != len(self.columns):
            return None
        else:
            behind = self._base_positions([base])
        if behind is None:
            return None
        moved = {j: behind[source] for j, source in described.cells.items()}
        return self._positioned_frame(behind[described.rows], moved, {})

    def _positioned_frame(self, positions, moved, made):
        """The table's rows at ``positions``, each column of ``moved`` holding the column's cells at its own
        positions and each column of ``made`` the given loaded values."""
        if not moved and not made:
            return self._gathered(positions)
        replaced = dict(made)
        for j, source in moved.items():
            replaced[j] = self._table_column(j).iloc[source].reset_index(drop=True)
        if 2 * len(replaced) > len(self.columns):
            # Most columns replaced: the frame is built column by column, only the others gathered.
            kept = [j for j in range(len(self.columns)) if j not in replaced]
            gathered = self.table.iloc[positions, kept].reset_index(drop=True) if kept else None
            place = {j: k for k, j in enumerate(kept)}
            return pd.DataFrame({name: replaced[j] if j in replaced else gathered.iloc[:, place[j]]
                                 for j, name in enumerate(self.columns)})
        out = self._gathered(positions)
        for j, column in replaced.items():
            out.isetitem(j, column)
        return out

    @contextlib.contextmanager
    def keeping_rows(self, gathered=None):
        """Within this, the table's rows last gathered whole are kept, and a frame of the same rows that
        replaces some of their columns starts from them: a study that asks about the same rows again and
        again, each time with other values made in a column, gathers them once. Let go on leaving.

        ``gathered``: ``(table, positions, frame)``, rows the caller gathered already, ``frame`` being
        ``table.iloc[positions]`` renumbered 0..k-1 with at least these columns (other columns may differ):
        kept as the first rows gathered when ``table`` is the very table these rows are read from, so that
        the rows are not gathered a second time."""
        if gathered is not None and self._kept is None:
            table, positions, frame = gathered
            if table is self._source and len(frame) == len(positions) and set(self.columns) <= set(frame.columns):
                self._kept = (np.array(positions, dtype=np.int64), frame[self.columns])
        self._keeping += 1
        try:
            yield self
        finally:
            self._keeping -= 1
            if not self._keeping:
                self._kept = None

    def _gathered(self, positions):
        """The table's rows at ``positions``, numbered 0..k-1, a frame of its own to the caller.

        While rows are kept, the frame is a shallow copy of the kept one when the positions are the same: it
        shares their columns, and pandas copies a column before writing it in place (copy on write), so a
        model that writes into the frame it is given changes neither the kept rows nor the next frame."""
        kept = self._kept
        if kept is not None and np.array_equal(kept[0], positions):
            return kept[1].copy(deep=False)
        # The dependence views give the model the same few thousand sample rows call after call (each view
        # of a side draws the same rows): the last such rows are kept between calls, and shared as above.
        last = self._last_gathered
        if last is not None and np.array_equal(last[0], positions):
            return last[1].copy(deep=False)
        out = self.table.iloc[positions].reset_index(drop=True)
        if self._keeping:
            self._kept = (np.array(positions, dtype=np.int64), out)
            out = out.copy(deep=False)
        elif len(positions) * len(self.columns) <= self._HELD_GATHERED_CELLS:
            self._last_gathered = (np.array(positions, dtype=np.int64), out)
            out = out.copy(deep=False)
        return out

    # The most cells (rows x columns) of rows gathered whole kept between calls: the dependence views' sample
    # (2,000 rows, given twice by an effect of one feature, four times by a pair) of a table of some width.
    _HELD_GATHERED_CELLS = 1 << 19

    # Cells compared at once when a description is checked against the values.
    _CHECKED_CELLS = 1 << 20
    # A check of at least the table's rows over this reads its columns whole (kept for later checks) rather
    # than putting its cells on the model scale one part at a time.
    _WHOLE_COLUMNS_FROM = 8

    def _borne_out(self, X, positions, moved, made, noted=None):
        """Whether each cell of X that a description says is copied holds the model-scale value of the cell of
        the table it names (a working copy may have been written since its note).

        ``noted``: the description (``described_rows``) the positions were read from. Only the compared
        cells are read on the model scale: from the array the rows were copied from where it is the dataset's
        own (its rows are the table's on the model scale), else from the whole table where it is held, else
        from its columns or just those cells (the first view of a million rows checks a few thousand)."""
        if len(set(made)) == X.shape[1]:
            return True  # every value made: no cell is said to be copied
        if noted is not None and len(noted[0]) == 1 and self.part_positions(noted[0][0]) is not None:
            return self._matches_rows(X, np.asarray(noted[0][0]), noted[1], noted[2], made)
        scaled = self._held_scaled()
        if scaled is None and len(X) * self._WHOLE_COLUMNS_FROM >= len(self.table):
            for j in range(X.shape[1]):
                if j not in made:
                    self._scaled_column(j)
        if all(j in moved or j in made for j in range(X.shape[1])):
            # No column copies whole rows (LIME's samples: made numbers, drawn categories): only the moved
            # columns hold cells to check, each against its own cells, with no matrix of the rows built.
            return all(_equal_cells(X[:, j], self._scaled_cells(j, moved[j])) for j in moved)
        rebuilt = [j for j in range(X.shape[1]) if j in moved or j in made]
        step = max(1, self._CHECKED_CELLS // max(1, X.shape[1]))
        for start in range(0, len(X), step):
            part = X[start:start + step]
            rows = positions[start:start + step]
            if scaled is not None:
                expected = scaled.take(rows, axis=0)
            else:
                expected = np.empty(part.shape, dtype=np.float64)
                for j in range(X.shape[1]):
                    if j not in moved and j not in made:
                        expected[:, j] = self._scaled_cells(j, rows)
            for j in rebuilt:
                # Checked apart below (a moved column) or not at all (made values).
                expected[:, j] = self._scaled_cells(j, moved[j][start:start + step]) if j in moved else \
                    part[:, j]
            # Missing numbers are filled on the model scale: NaN is rare, and compared only where == fails.
            if not (np.array_equal(expected, part) or np.array_equal(expected, part, equal_nan=True)):
                return False
        return True

    def _matches_rows(self, X, base, rows, cells, made):
        """Whether X holds ``base[rows]`` in each column but those of ``cells`` ({column: the rows of base whose
        cells it holds}) and ``made``: the check of copied cells against an array of the table's rows."""
        step = max(1, self._CHECKED_CELLS // max(1, X.shape[1]))
        skipped = sorted(set(made) | set(cells))
        for start in range(0, len(X), step):
            part = X[start:start + step]
            chunk = np.asarray(rows[start:start + step])
            if chunk.size and 0 <= chunk[0] and chunk[0] + chunk.size <= len(base) and \
                    (chunk.size == 1 or (np.diff(chunk) == 1).all()):
                # Rows that follow one another in base (the rows as they are, say): compared with a view of
                # them, none copied; the columns checked apart or not at all are let pass.
                expected = base[chunk[0]:chunk[0] + chunk.size]
                equal = part == expected
                equal[:, skipped] = True
                if not equal.all():
                    differ = ~equal
                    if not (np.isnan(part[differ]) & np.isnan(expected[differ])).all():
                        return False
                if not all(_equal_cells(part[:, j], base[source[start:start + step], j])
                           for j, source in cells.items()):
                    return False
                continue
            expected = base.take(chunk, axis=0)
            for j in made:
                expected[:, j] = part[:, j]
            for j, source in cells.items():
                expected[:, j] = base[source[start:start + step], j]
            if not (np.array_equal(expected, part) or np.array_equal(expected, part, equal_nan=True)):
                return False
        return True

    def _table_column(self, j):
        """Column j of the table, taken out once (a frame of many columns is slow to index again and again)."""
        if self._columns is None:
            # Every column at once: a view asks for most of them, and one pass costs less than an iloc each.
            self._columns = [column for _, column in self.table.items()]
        return self._columns[j]

    def _column(self, j, values, sources):
        column = self._table_column(j)
        if self.codecs[j].kind == "numerical" and len(sources) and (sources < 0).all():
            # Every value made (a perturbed number column): the column is the values mapped back, as
            # writing them over a gather of the column would leave it: in a float column, or in an
            # integer one that cannot hold a fraction among them (it then turns float, below).
            made = np.asarray(self.codecs[j].inverse_transform(values), dtype=np.float64)
            if column.dtype == np.float64 or (pd.api.types.is_integer_dtype(column.dtype)
                                              and (np.isfinite(made) & (made != np.trunc(made))).any()):
                return pd.Series(made, name=column.name)
        # The column's values taken by position (a Series of them numbered 0..k-1, as iloc and reset_index
        # give, without their index taken and dropped).
        out = pd.Series(column.array.take(np.maximum(sources, 0)), name=column.name, copy=False)
        built = np.flatnonzero(sources < 0)
        if not built.size:
            return out
        made = self.codecs[j].inverse_transform(values[built])
        try:
            out.iloc[built] = made
            return out
        except (TypeError, ValueError):
            pass
        # A value the dtype cannot hold (2.5 in an integer column, a label outside a categorical's categories).
        if self.codecs[j].kind == "numerical":
            out = pd.Series(out.to_numpy(dtype=np.float64, na_value=np.nan), name=out.name)
        else:
            out = out.astype(object)
        out.iloc[built] = made
        return out

    def part_positions(self, X):
        """The table's rows of X when X is the dataset's own model-scale array of a part of its rows, or a slice
        of its rows, or rows of the table put on the model scale and noted so, read-only (``held_table_rows``);
        else None."""
        held = held_table_rows(X)
        if held is not None:
            return held
        dataset = self._dataset
        for part in ("all", "train", "test"):
            try:
                # Only arrays already held can hold X: none is built to be compared.
                held = dataset.held_model_part(part, self.columns)
            except Exception:  # noqa: BLE001 - a dataset without parts: rows are found by value
                return None
            if held is None:
                continue
            first = first_row_within(X, held)
            if first is not None:
                return dataset.part_positions(part)[first:first + len(X)]
        return None


def _column_of(dataset, feature):
    """(numbers, scaled): a numerical feature's column as loaded, as numbers (NaN where missing), and on the
    model scale (-0.0 read as 0.0)."""
    numbers = dataset.data[feature].to_numpy(dtype=np.float64, na_value=np.nan)
    return numbers, np.asarray(dataset.model_matrix([feature]), dtype=np.float64)[:, 0] + 0.0


def _derived(dataset, key, build):
    """``build()`` once per state of the data, where the dataset keeps arrays derived from it (forgotten with
    the model-scale arrays whenever the table, its types, the preparation or the rows in use change)."""
    derived = getattr(dataset, "derived_arrays", None)
    return build() if derived is None else derived(key, build)


def _stand_in(dataset, feature):
    """The model-scale value standing only for a numerical feature's missing cells, as an array of none or one:
    read by every view of the feature, found once."""

    def build():
        numbers, scaled = _column_of(dataset, feature)
        missing = np.isnan(numbers)
        if not missing.any():
            return np.empty(0, dtype=np.float64)
        fill = scaled[np.flatnonzero(missing)[0]]
        # One value against the column: compared, not looked up by np.isin, which sorts the column with it; the
        # same equality (-0.0 is 0.0, NaN is nothing).
        return np.empty(0, dtype=np.float64) if (scaled[~missing] == fill).any() else np.array([fill])

    return _derived(dataset, ("missing stand-in", feature), build)


def _column_cells(dataset, feature):
    """(values, numbers) of a numerical feature's column: the distinct model-scale values of its cells that
    hold a number, sorted, and the number as loaded of the first cell holding each.

    Every view in the data's units reads these; the column is sorted once here, not passed over on every view
    (some twenty milliseconds of a million-row table, each view)."""

    def build():
        numbers, scaled = _column_of(dataset, feature)
        held = np.flatnonzero(~np.isnan(numbers))
        # Of the cells holding one value, the first (the sort itself where no two cells are equal).
        distinct, first = distinct_first(scaled[held])
        del scaled
        return distinct, numbers[held[first]]

    return _derived(dataset, ("loaded numbers", feature), build)


def missing_stand_in(dataset, feature):
    """The model-scale value that stands for a numerical feature's missing cells and for nothing else (the fill
    where no number of the column scales to it), or None: a model reading the rows as loaded is given a missing
    value wherever a row holds it."""
    if not hasattr(dataset, "model_matrix"):
        return None
    stand_in = _stand_in(dataset, feature)
    return float(stand_in[0]) if stand_in.size else None


def loaded_numbers(dataset, feature, values, mapped, missing_fill=False):
    """Model-scale values of a numerical feature in the data's units, as a registered model is given them: a
    value that is the model-scale value of a cell of the column reads as that cell's number as loaded (an
    integer column's -1 as -1, not the -1.0000000000000009 the arithmetic gives back); any other keeps its
    ``mapped`` value (the arithmetic's).

    ``missing_fill`` (a model reading the rows as loaded): the fill of the column's missing numbers, where no
    number of the column scales to it, is a missing value, as `LoadedRows` gives it to the model; a grid value
    or an edge taken from the sample's filled cells is then the model's answer to a missing value, not to the
    median it is shown as otherwise."""
    values = np.asarray(values, dtype=np.float64)
    mapped = np.asarray(mapped, dtype=np.float64).reshape(values.shape)
    if not hasattr(dataset, "model_matrix"):
        return mapped
    held, numbers = _column_cells(dataset, feature)
    flat = values.ravel() + 0.0
    out = mapped.ravel().copy()
    if held.size and flat.size:
        # Each value asked found among the column's distinct values (a binary search of the few asked): the
        # number read is that of the first cell holding it. NaN is no cell's value (NaN != NaN); -0.0 is none
        # either (made 0.0 on both sides).
        place = np.minimum(np.searchsorted(held, flat), held.size - 1)
        hit = held[place] == flat
        out[hit] = numbers[place[hit]]
    if missing_fill:
        stand_in = _stand_in(dataset, feature)
        if stand_in.size:
            out[flat == stand_in[0]] = np.nan
    return out.reshape(values.shape)


def row_cells_as_loaded(pipeline, names, shown, sample_id, use_test=False):
    """``shown``, one row's values in the data's units (features ``names``), with each number read from the
    row's own cell as loaded (the row ``sample_id`` of the training rows, or of the test rows with
    ``use_test``): the mapping back from the model's scale gives an integer column's 32 as 31.999999999999996,
    while the model was given the cell itself. A missing cell keeps what is shown (the fill, or a missing
    value); a value the model's scale changed (a bound) stays."""
    dataset = getattr(pipeline, "dataset", None)
    table = getattr(dataset, "data", None)
    codecs = getattr(getattr(dataset, "xt", None), "codecs", None)
    if table is None or codecs is None:
        return shown
    position = pipeline.get_row_positions(**({"test": True} if use_test else {"train": True}))[sample_id]
    numbers = [k for k, name in enumerate(names)
               if name in codecs and codecs[name].kind == "numerical" and name in table.columns]
    # The row's cells read at once: a column at a time costs a pandas lookup per feature.
    row = table.iloc[int(position)]
    shown = shown.copy()
    for k, cell in zip(numbers, row[[names[k] for k in numbers]].tolist()):
        name = names[k]
        if pd.isna(cell) or pd.isna(shown[k]):
            continue
        cell, mapped = float(cell), float(shown[k])
        # Only the rounding of the mapping is mended.
        gap = abs(cell - mapped)
        if gap <= 1e-9 * max(abs(cell), abs(mapped)) or gap <= 1e-9 * _model_unit(pipeline, name):
            shown[k] = cell
    return shown


def _model_unit(pipeline, name):
    """Data units per model unit of a number feature (0 when the mapping back is unknown)."""
    ends = np.asarray(pipeline.transform_original(name, np.array([0.0, 1.0]))[0], dtype=float).ravel()
    width = abs(ends[1] - ends[0]) if ends.size == 2 else 0.0
    return width if np.isfinite(width) else 0.0


def filled_sample_note(pipeline, sample_id, use_test, model_row):
    """Which numbers the side's row ``sample_id`` lacks in the loaded table, and the value a model reading the
    model's scale is given instead (preparation fills a missing number with its column's median), as a note on a
    view of that row in the data's units; None when it lacks none. ``model_row()`` gives the row's model-scale
    values in the pipeline's feature order."""
    table = getattr(getattr(pipeline, "dataset", None), "data", None)
    positions = getattr(pipeline, "get_row_positions", None)
    if not isinstance(table, pd.DataFrame) or not callable(positions):
        return None
    row = int(np.asarray(positions(train=not use_test, test=use_test))[sample_id])
    values, filled = None, []
    for j, (name, kind) in enumerate(zip(pipeline.get_feature_names(), pipeline.get_feature_types())):
        if kind == "categorical" or name not in table.columns or not pd.isna(table[name].iloc[row]):
            continue
        values = np.ravel(model_row()) if values is None else values
        # As the preparation writes it, with the digits that keep it among the column's values (a time stamp).
        value = fill_as_written(original_value(pipeline.transform_original, name, values[j]),
                                pd.to_numeric(table[name], errors="coerce").dropna().to_numpy(dtype=float))
        filled.append(f'"{name}" (read at {bound_text(value)})')
    if not filled:
        return None
    return (f"Sample {sample_id} has no value of {', '.join(filled)}: the model reads the value the "
            "preparation filled in, shown as the sample's.")


__all__ = ["LoadedRows", "filled_sample_note", "loaded_numbers", "missing_stand_in", "row_cells_as_loaded"]
