"""The made values' lookup: the native engine beside the plain numpy way, on the same columns.

A registered model is given perturbed rows as loaded: each made model-scale
value is looked up among its column's cells (a value a cell holds is that
cell, bit for bit). The cases are those of robustness on a table of ROWS rows
with 20 % test rows: the test rows of 40 float columns, 9 integer-code
columns and 3 category columns, made by

- noise: each value plus normal noise (almost no value held by a cell);
- quantile: each value moved to another value of its column (every value held);

looked up column after column, the caches emptied between two passes (a
prediction runs between two lookups). The engine (``kelvra._core.made_cells``,
filter and search in one pass over the values) is set beside
``numpy_held_rows`` (the same filter and sorted search in numpy), one thread a
side; the rows found are checked to agree.

Then whether any made number of a column is held, as a frame of perturbed rows
asks it of its 40 float columns (``mapped_back``): each column's held set
(``held_set``, built once from the raw numbers without a sort) beside numpy's
distinct values (``np.unique``, a sort), and a frame's lookup and map-back by
the engine beside ``numpy_mapped_back`` (numpy's ``isin`` on those values), from the made rows as a row-major
matrix and laid out by column.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_made_cells.py [ROWS ...]   (default 100000; 1000000
     holds about 1.5 GB of columns)
"""

import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

from _timing import print_ratio
from kelvra.workflow.made_cells import HeldFilter, held_column, held_rows, held_set, mapped_back, \
    numpy_held_rows, numpy_mapped_back

FLOATS, INTEGERS, CATEGORIES = 40, 9, 3
REPEATS = 3


def _columns(n_rows, gen):
    """Per column: (model-scale cells, number of categories or 0)."""
    out = [(gen.uniform(size=n_rows), 0) for _ in range(FLOATS)]
    out += [(gen.integers(0, 12, size=n_rows) / 11.0, 0) for _ in range(INTEGERS)]
    out += [(gen.integers(0, 4, size=n_rows).astype(float), 4) for _ in range(CATEGORIES)]
    return out


def _tables(columns):
    """Per column: its distinct values, first rows, numpy filter (long columns) and the engine's table."""
    tables = []
    for cells, _ in columns:
        distinct, first = np.unique(cells, return_index=True)
        filtered = distinct.size >= 4096
        tables.append((distinct, first, HeldFilter(distinct) if filtered else None,
                       held_column(distinct, first, filtered)))
    return tables


def _made(columns, n_test, case, gen):
    """The test rows' made values, a C-ordered matrix of rows as the perturbed rows are."""
    made = np.empty((n_test, len(columns)))
    for j, (cells, n_codes) in enumerate(columns):
        test = cells[:n_test]
        if n_codes:
            made[:, j] = np.where(gen.uniform(size=n_test) < 0.2, gen.integers(0, n_codes, size=n_test), test)
        elif case == "noise":
            made[:, j] = test + gen.normal(scale=0.05, size=n_test)
        else:
            made[:, j] = gen.choice(cells, size=n_test)
    return made


def _best(passes, evict):
    best = np.inf
    for _ in range(REPEATS):
        evict()
        start = time.perf_counter()
        found = passes()
        best = min(best, time.perf_counter() - start)
    return best, found


def rows_run(n_rows):
    gen = np.random.default_rng(0)
    columns = _columns(n_rows, gen)
    tables = _tables(columns)
    n_test = n_rows // 5
    junk = np.ones(8 << 20)  # 64 MB: more than the caches

    def evict():
        junk.__iadd__(1.0)

    for case in ("noise", "quantile"):
        made = _made(columns, n_test, case, gen)

        def engine():
            return [held_rows(table[3], made[:, j], n_codes) for j, ((_, n_codes), table) in
                    enumerate(zip(columns, tables))]

        def plain():
            return [numpy_held_rows(table[0], table[1], made[:, j], table[2], n_codes) for j, ((_, n_codes), table)
                    in enumerate(zip(columns, tables))]

        engine_time, found = _best(engine, evict)
        plain_time, expected = _best(plain, evict)
        agree = all(np.array_equal(a, b) for a, b in zip(found, expected))
        cells = made.size
        held = sum(int((rows >= 0).sum()) for rows in found) / cells
        print_ratio(f"{n_rows:,} rows, {case} ({n_test:,} test rows x {len(columns)} columns)", engine_time,
                    plain_time, "numpy", digits=4,
                    note=f"  ({engine_time / cells * 1e9:.1f} against {plain_time / cells * 1e9:.1f} ns a cell; "
                         f"{held:.0%} held; same rows: {agree})")


def held_run(n_rows):
    gen = np.random.default_rng(1)
    raw = [gen.normal(size=n_rows) for _ in range(FLOATS)]
    n_test = n_rows // 5
    junk = np.ones(8 << 20)

    def evict():
        junk.__iadd__(1.0)

    # The codec's arithmetic: (raw - low) / scale, no missing number (the fill unused).
    scalings = [(column, 0.0, float(column.min()), float(column.max() - column.min())) for column in raw]
    sets_time, sets = _best(lambda: [held_set(*scaling) for scaling in scalings], evict)
    distinct_time, distinct = _best(lambda: [np.unique((column - low) / scale + 0.0)
                                             for column, _, low, scale in scalings], evict)
    print_ratio(f"{n_rows:,} rows, each float column's held values ({FLOATS} columns)", sets_time, distinct_time,
                "numpy unique", digits=4)
    made = np.column_stack([(column[:n_test] - low) / scale + gen.normal(scale=0.05, size=n_test)
                            for column, _, low, scale in scalings])
    scale = np.array([s for *_, s in scalings])
    offset = np.array([low for _, _, low, _ in scalings])
    cols = list(range(FLOATS))
    engine_time, (block, held) = _best(lambda: mapped_back(sets, made, cols, scale, offset), evict)
    plain_time, (want, want_held) = _best(lambda: numpy_mapped_back(distinct, made, cols, scale, offset), evict)
    agree = block.tobytes() == np.asarray(want, order="F").tobytes() and held.tolist() == want_held.tolist()
    print_ratio(f"{n_rows:,} rows, a frame's {FLOATS} float columns held or not and mapped back "
                f"({n_test:,} test rows)", engine_time, plain_time, "numpy isin", digits=4,
                note=f"  (same values and answers: {agree})")
    # The perturbed rows a robustness run makes for a model of the table's columns are laid out by column: each
    # column is read where it lies, no tile of rows gathered first.
    by_column = np.asfortranarray(made)
    column_time, (block, held) = _best(lambda: mapped_back(sets, by_column, cols, scale, offset), evict)
    agree = block.tobytes() == np.asarray(want, order="F").tobytes() and held.tolist() == want_held.tolist()
    print_ratio("  the same made rows laid out by column", column_time, plain_time, "numpy isin", digits=4,
                note=f"  (same values and answers: {agree}; {engine_time / column_time:.2f}x faster than by row)")


def main():
    sizes = [int(arg) for arg in sys.argv[1:]] or [100_000]
    with threadpool_limits(1):
        for n_rows in sizes:
            rows_run(n_rows)
            held_run(n_rows)


if __name__ == "__main__":
    main()
