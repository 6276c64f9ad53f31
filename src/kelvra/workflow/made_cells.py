"""The row of the cell of a column that holds each made model-scale value (-1: no cell holds it).

A column's cells are held as its distinct model-scale values, sorted, with the
first row holding each (see ``LoadedRows``). Most made values (perturbed
numbers) are held by no cell: a bit filter of the column's values rules out
nearly all of them with one read each, and only those it lets through are
searched among the sorted values. The native engine
(``kelvra._core.made_cells``) does the reading, the filter and the search in
one pass over the values, without the GIL; ``numpy_held_rows`` is the same
lookup in numpy, the reference the engine is checked against.

The values are read as the lookup compares them: numbers as they are (-0.0 as
0.0, NaN matching nothing), category codes rounded half to even and kept within
the categories (NaN as code 0).
"""

import numpy as np

from .._core import made_cells as _engine

# Values searched at once from which they are searched in sorted order (each search then starts where the
# last one ended, and the reads of a long column follow one another), when the column holds as many values.
SORTED_SEARCH_FROM = 4096

# Bits of a filter per distinct value: about one value in two hundred not held passes it.
_FILTER_BITS = 16
_SLOT_MULTIPLIER = np.uint64(0x9E3779B97F4A7C15)
_SIX = np.uint64(6)
_TWELVE = np.uint64(12)
_EIGHTEEN = np.uint64(18)
_SIXTY_THREE = np.uint64(63)
_ONE = np.uint64(1)


def held_column(distinct, rows, filtered):
    """The engine's table of a column's cells: ``distinct`` (sorted, no NaN, no -0.0), the first row holding
    each, and (``filtered``) their bit filter; kept for every lookup of the column."""
    return _engine.HeldColumn(np.asarray(distinct, dtype=np.float64), np.asarray(rows, dtype=np.int64),
                              bool(filtered))


def held_set(raw, fill, low, scale):
    """Which model-scale values a number column's cells hold, ``(np.where(np.isnan(raw), fill, raw) - low) / scale``
    (-0.0 as 0.0), for ``mapped_back`` alone: whether a made value is held, not by which row. Built by the engine
    in a few passes over the raw numbers, with no sort and no Python step per column part; None
    when some cell's value is NaN on the model scale (the sorted cells refuse it)."""
    held = _engine.HeldSet(np.ascontiguousarray(raw, dtype=np.float64), float(fill), float(low), float(scale))
    return held if held.complete else None


def held_rows(column, values, n_codes=0, sorted_from=SORTED_SEARCH_FROM):
    """The row of the cell of ``column`` (from ``held_column``) holding each value, -1 for none.

    ``n_codes``: 0 for a number column, else its number of categories (values read as codes).
    """
    return column.rows_of(values, int(n_codes), int(sorted_from))


def scaled_held_rows(column, raw, fill, low, scale, sorted_from=SORTED_SEARCH_FROM):
    """``held_rows`` of the raw numbers ``raw`` (1-D float64) put on the model scale as a number column's codec
    puts them, ``(np.where(np.isnan(raw), fill, raw) - low) / scale``: one pass of the engine, with no model-scale
    copy of the column."""
    return column.rows_of_scaled(np.ascontiguousarray(raw, dtype=np.float64), float(fill), float(low), float(scale),
                                 int(sorted_from))


def scaled_held_hits(column, raw, fill, low, scale, sorted_from=SORTED_SEARCH_FROM):
    """``scaled_held_rows`` told by its hits: (the positions of the raw numbers some cell holds, in order; the row
    found for each), the rest being -1. A long column of values hardly any cell holds writes no row per value."""
    return column.hits_of_scaled(np.ascontiguousarray(raw, dtype=np.float64), float(fill), float(low), float(scale),
                                 int(sorted_from))


def scaled_numbers(raw, fill, low, scale):
    """A number column's raw values (1-D) on the model scale as its codec puts them,
    ``(np.where(np.isnan(raw), fill, raw) - low) / scale``, plus 0.0 (-0.0 as 0.0), a new array: one pass of the
    engine over the raw values, where numpy's steps each go over the column again."""
    raw = np.ascontiguousarray(raw, dtype=np.float64)
    out = np.empty((raw.shape[0], 1), dtype=np.float64)
    _engine.scaled_into(out, np.zeros(1, dtype=np.int64), [raw], *(np.array([v], dtype=np.float64)
                                                                   for v in (fill, low, scale)))
    out = out[:, 0]
    out += 0.0
    return out


def mapped_back(columns, values, cols, scale, offset, sorted_from=SORTED_SEARCH_FROM):
    """Made number columns ``cols`` of ``values`` (2-D, any strides; ``columns``: the ``held_column`` or ``held_set``
    of each)
    in the data's units, ``values * scale + offset`` per column, laid out by column; and whether a cell of each
    column holds some of its values (that column is then built from its cells, ``held_rows`` telling which).

    The engine reads each column once from ``values`` (the rows of a perturbed matrix, say), and looks it up
    and maps it back while it is in cache; ``numpy_mapped_back`` is the same in numpy."""
    values = np.asarray(values)
    cols = np.asarray(cols, dtype=np.int64)
    out = np.empty((len(cols), values.shape[0]), dtype=np.float64)
    held = _engine.mapped_back(list(columns), values, cols, np.asarray(scale, dtype=np.float64),
                               np.asarray(offset, dtype=np.float64), out, int(sorted_from))
    return out.T, held


def numpy_mapped_back(columns, values, cols, scale, offset, sorted_from=SORTED_SEARCH_FROM):
    """``mapped_back`` with numpy's arithmetic (``columns``' lookups by ``held_rows``; a ``held_set`` given as the
    sorted distinct values it holds, searched by numpy): the reference."""
    values = np.asarray(values, dtype=np.float64)[:, np.asarray(cols, dtype=np.int64)]

    def some_held(column, made):
        if isinstance(column, np.ndarray):
            return bool(np.isin(made + 0.0, column).any())
        return bool((held_rows(column, made, 0, sorted_from) >= 0).any())

    held = np.array([some_held(column, values[:, k]) for k, column in enumerate(columns)], dtype=bool)
    return values * np.asarray(scale, dtype=np.float64) + np.asarray(offset, dtype=np.float64), held


class HeldFilter:
    """Which model-scale values some values may be: a value it denies is none of them.

    A value sets three bits of one 64-bit word, all taken from the high bits of its mixed bit pattern; a value
    whose three bits are not all set is none of the values. One word read per value, all independent, costs a
    fraction of a sorted search's chain of reads. Equal values have equal bits (``+ 0.0`` makes -0.0 zero),
    so a value among them is never denied.
    """

    def __init__(self, distinct):
        words = 1 << max(3, int(_FILTER_BITS * distinct.size // 64 - 1).bit_length())
        self.shift = np.uint64(64 - (words.bit_length() - 1))
        word, bits = self._word_bits(distinct)
        self.words = np.zeros(words, dtype=np.uint64)
        np.bitwise_or.at(self.words, word, bits)

    def _word_bits(self, values):
        mixed = np.ascontiguousarray(values).view(np.uint64) * _SLOT_MULTIPLIER
        below = mixed >> (self.shift - _EIGHTEEN)
        bits = ((_ONE << (below & _SIXTY_THREE)) | (_ONE << ((below >> _SIX) & _SIXTY_THREE))
                | (_ONE << ((below >> _TWELVE) & _SIXTY_THREE)))
        return (mixed >> self.shift).view(np.int64), bits

    def passed(self, values):
        """Positions of the values that may be among them."""
        word, bits = self._word_bits(values)
        return np.flatnonzero((self.words.take(word) & bits) == bits)


def distinct_first(values):
    """``np.unique(values, return_index=True)``: the sorted distinct values and the position of the first of
    each. Sorted by an unstable sort (a fraction of the stable one's time on a long column), the first of
    equal values taken as the least position among them; each distinct value is read at that position, so
    that of equal values (0.0 and -0.0) the same one is given. Values with a NaN are left to numpy (its NaNs
    are one value)."""
    values = np.asarray(values)
    if values.dtype != np.float64 or values.ndim != 1 or not values.size:
        return np.unique(values, return_index=True)
    order = np.argsort(values)
    ordered = values[order]
    if np.isnan(ordered[-1]):  # NaNs sort last
        return np.unique(values, return_index=True)
    new = np.empty(values.size, dtype=bool)
    new[0] = True
    np.not_equal(ordered[1:], ordered[:-1], out=new[1:])
    if new.all():  # no two values equal (a column of measured numbers): the sort is the answer
        return ordered, order
    starts = np.flatnonzero(new)
    first = np.minimum.reduceat(order, starts)
    return values[first], first


def read_codes(values, n_codes):
    """(codes, counts): the made values of a category column of ``n_codes`` categories read as its codes, as
    ``read_values`` reads them, in int64; and how many read as each code. One pass of the engine over the values
    (any stride), where numpy's steps each go over them again."""
    return _engine.read_codes(values, int(n_codes))


def read_values(values, n_codes=0):
    """The values as the lookup compares them (float64, -0.0 as 0.0; codes rounded and kept within the
    categories)."""
    values = np.add(values, 0.0, dtype=np.float64)  # a new array: the codes are read into it in place
    if n_codes:
        np.nan_to_num(values, copy=False, nan=0.0)
        np.rint(values, out=values)
        np.clip(values, 0, n_codes - 1, out=values)
        values += 0.0
    return values


def _sorted_held_rows(distinct, rows, values, sorted_from):
    """``rows[k]`` for each value equal to ``distinct[k]`` (sorted), -1 for a value not among them; many values
    searched in sorted order."""
    last = distinct.size - 1
    if len(values) < sorted_from or distinct.size < sorted_from:
        place = np.minimum(np.searchsorted(distinct, values), last)
        return np.where(distinct[place] == values, rows[place], -1).astype(np.int64)
    order = np.argsort(values)
    ordered = values[order]
    place = np.minimum(np.searchsorted(distinct, ordered), last)
    hit = distinct[place] == ordered
    found = np.full(len(values), -1, dtype=np.int64)
    found[order[hit]] = rows[place[hit]]
    return found


def numpy_held_rows(distinct, rows, values, held_filter=None, n_codes=0, sorted_from=SORTED_SEARCH_FROM):
    """``held_rows`` in numpy: the values read, the filter's denials set aside, the rest searched among the
    sorted ``distinct`` values (``held_filter``: a ``HeldFilter`` of them, or None)."""
    values = read_values(values, n_codes)
    if not distinct.size:
        return np.full(len(values), -1, dtype=np.int64)
    if held_filter is None or len(values) < sorted_from:
        return _sorted_held_rows(distinct, rows, values, sorted_from)
    found = np.full(len(values), -1, dtype=np.int64)
    passed = held_filter.passed(values)
    found[passed] = _sorted_held_rows(distinct, rows, values[passed], sorted_from)
    return found


__all__ = ["HeldFilter", "SORTED_SEARCH_FROM", "distinct_first", "held_column", "held_rows", "held_set", "mapped_back",
           "numpy_held_rows",
           "numpy_mapped_back", "read_codes", "read_values", "scaled_held_hits",
           "scaled_numbers"]
