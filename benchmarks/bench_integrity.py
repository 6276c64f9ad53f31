"""Integrity checks of a 1,000,000 x 50 table: the native engines beside plain pandas.

- single-column checks (single value, missing share): one engine pass per
  column against pandas ``nunique`` and ``isna``;
- the text checks of the single-column view (long texts, special-only samples,
  numbers among texts) on the text columns: one native pass over the cells
  against the per-value Python rules they follow;
- duplicated rows (groups of identical rows, ordered by content): the hashed
  native grouping against pandas ``duplicated`` + ``groupby``;
- the association table (``highly_correlated_features``: Spearman between
  numerical columns, Theil's U and the correlation ratio with the text
  columns) with the native Spearman against the same check on pandas'
  ``corr(method="spearman")``.  pandas ranks every pair anew as soon as any
  value is missing, so that case runs on ``--corr-rows`` rows (default
  200,000); the table without missing values runs on all rows.

The table holds float columns with missing values and few distinct values (so
that rows repeat) and two text columns.

Growth of the Spearman engine: on the user-like table of ``_user_table`` (49
numerical columns, three of them with a few missing values) at 100,000,
300,000 and 1,000,000 rows, with and without the three columns, the engine's
time and the exponent of its growth from the smallest to the largest size
(time ~ rows ** exponent; N log N reads about 1.1), beside pandas at the
smallest size.

Run: PYTHONPATH=src python benchmarks/bench_integrity.py [--rows N] [--columns K] [--corr-rows M]
(``--spearman-growth``: only the growth of the Spearman engine)
"""

import argparse
import sys

import numpy as np
import pandas as pd

from _timing import best_time, print_ratio
from _user_table import NAN_COLUMNS, user_table
from kelvra.data.consistency_audit import _engine as integrity_engine
from kelvra.data.consistency_audit import consistency_audit as audit_module
from kelvra.data.consistency_audit.consistency_audit import DataIntegrityCheck, _duplicate_table_pandas
from kelvra.data.consistency_audit.utils import string_baseform


def per_value_text_checks(column):
    """Text lengths, special-only samples and numbers among texts, value by value."""
    values = column.dropna()
    lengths = values.map(lambda value: len(str(value)))
    special = sum(1 for v in column if isinstance(v, str) and len(v) > 0 and len(string_baseform(v, True)) == 0)

    def is_float(value):
        try:
            float(value)
        except (ValueError, TypeError):
            return False
        return True

    numbers = sum(is_float(v) for v in values)
    return int(lengths.sum()), special, numbers


def pandas_spearman(frame):
    return frame.corr(method="spearman")


def make_table(n_rows, n_cols, seed=0, missing=True):
    gen = np.random.default_rng(seed)
    columns = {}
    for j in range(n_cols - 2):
        values = gen.integers(0, 3, size=n_rows).astype(float)
        if missing and j % 5 == 0:
            values[gen.uniform(size=n_rows) < 0.05] = np.nan
        columns[f"f{j}"] = values
    columns["t0"] = gen.choice(["a", "b", "c"], size=n_rows).astype(object)
    columns["t1"] = gen.choice(["u", "v"], size=n_rows).astype(object)
    return pd.DataFrame(columns)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--columns", type=int, default=50)
    parser.add_argument("--corr-rows", type=int, default=200_000)
    args = parser.parse_args()
    data = make_table(args.rows, args.columns)
    meta = {c: ("categorical" if c.startswith("t") else "numerical") for c in data.columns}
    check = DataIntegrityCheck(data, meta)
    label = f"{args.rows:,} x {args.columns}"

    def native_columns():
        return check.is_single_value(), check.null_ratio()

    def pandas_columns():
        return data.nunique() == 1, data.isna().sum() / data.shape[0]

    engine_s, (single, ratio) = best_time(native_columns)
    plain_s, (single_ref, ratio_ref) = best_time(pandas_columns)
    assert list(single["Is Single Value"]) == list(single_ref)
    assert np.allclose(ratio["Null Ratio"], ratio_ref)
    print_ratio(f"single-column checks {label}", engine_s, plain_s, "pandas")
    floats = data.iloc[:, : args.columns - 2]
    float_check = DataIntegrityCheck(floats, meta)
    engine_s, _ = best_time(lambda: (float_check.is_single_value(), float_check.null_ratio()))
    plain_s, _ = best_time(lambda: (floats.nunique() == 1, floats.isna().sum() / floats.shape[0]))
    print_ratio(f"single-column checks, float columns only {args.rows:,} x {floats.shape[1]}", engine_s, plain_s,
                "pandas")

    texts = data[["t0", "t1"]]
    text_check = DataIntegrityCheck(texts, meta)
    engine_s, _ = best_time(lambda: (text_check.long_string(), text_check.special_characters(),
                                     text_check.mixed_data_type()), repeats=2)
    plain_s, _ = best_time(lambda: [per_value_text_checks(texts[c]) for c in texts.columns], repeats=1)
    print_ratio(f"text checks {args.rows:,} x {texts.shape[1]} text columns", engine_s, plain_s, "per-value Python")

    wide = data.iloc[:, : min(args.columns, 8)]  # few columns: rows repeat
    engine_s, groups = best_time(lambda: DataIntegrityCheck(wide, meta).duplicated_samples(), repeats=2)
    plain_s, reference = best_time(lambda: _duplicate_table_pandas(wide), repeats=2)
    assert [list(i) for i in groups.index[:50]] == [list(i) for i in reference.index[:50]]
    print_ratio(f"duplicated rows {args.rows:,} x {wide.shape[1]}", engine_s, plain_s, "pandas")

    native_spearman = audit_module.spearman
    for rows, missing in ((args.rows, False), (args.corr_rows, True)):
        table = make_table(rows, args.columns, seed=1, missing=missing)
        corr_check = DataIntegrityCheck(table, meta)
        audit_module.spearman = native_spearman
        engine_s, native = best_time(corr_check.highly_correlated_features, repeats=1)
        audit_module.spearman = pandas_spearman
        plain_s, reference = best_time(corr_check.highly_correlated_features, repeats=1)
        audit_module.spearman = native_spearman
        assert np.allclose(native.data, reference.data, equal_nan=True)
        what = "with" if missing else "without"
        print_ratio(f"association table {rows:,} x {args.columns} {what} missing values", engine_s, plain_s,
                    "pandas spearman")

    spearman_growth()


GROWTH_ROWS = (100_000, 300_000, 1_000_000)


def spearman_growth():
    times = {"with": [], "without": []}
    for rows in GROWTH_ROWS:
        numeric = user_table(rows).select_dtypes("number").drop(columns="target")
        for what, frame in (("with", numeric), ("without", numeric.drop(columns=list(NAN_COLUMNS)))):
            seconds, native = best_time(lambda: integrity_engine.spearman(frame), repeats=5)
            times[what].append(seconds)
            note = ""
            if rows == GROWTH_ROWS[0]:
                plain_s, reference = best_time(lambda: frame.corr(method="spearman"), repeats=1)
                note = (f", pandas {plain_s:.3f} s (ratio {plain_s / seconds:.1f}x, largest difference "
                        f"{np.nanmax(np.abs(native.to_numpy() - reference.to_numpy())):.1e})")
            print(f"Spearman engine {rows:,} x {frame.shape[1]} {what} the columns with missing values: "
                  f"{seconds:.3f} s{note}")
    for what, seconds in times.items():
        exponent = np.log(seconds[-1] / seconds[0]) / np.log(GROWTH_ROWS[-1] / GROWTH_ROWS[0])
        print(f"Spearman engine {what} the columns with missing values: time grows as rows ** {exponent:.2f} "
              f"from {GROWTH_ROWS[0]:,} to {GROWTH_ROWS[-1]:,} rows")


if __name__ == "__main__":
    if "--spearman-growth" in sys.argv:
        spearman_growth()
    else:
        main()
