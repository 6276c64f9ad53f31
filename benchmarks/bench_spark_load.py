"""A Spark table loaded by ``load_spark_data`` beside Spark's plain ``toPandas``.

A Parquet table of 2,000,000 rows (the first argument sets another count) is
written by a local Spark session: an ID, a stratum column at 6:3:1 with a
rare stratum of 50 rows, text with nulls, a number with NaN and nulls, and a
date.  Timed, each the best of three runs (one for the plain conversions) after
a load of each kind that warms Spark up:

- the whole table: ``load_spark_data(path)`` (through Arrow), beside
  ``toPandas()`` with Arrow off (Spark's conversion row by row, what the
  loader did without pyarrow) and with Arrow on (the conversion alone);
- a sample of 100,000 rows, plain and by the stratum column, beside a plain
  ``sample(...).toPandas()`` with Arrow off.

The loaded whole table is checked to hold the columns, dtypes and cells of
the plain conversion.  Needs pyspark, pyarrow and Java.
"""

import datetime
import os
import shutil
import sys
import tempfile
import warnings

from _timing import best_time, print_ratio

warnings.filterwarnings("ignore", message=".*PySpark does not yet fully support")
warnings.filterwarnings("ignore", message=".*copy keyword is deprecated")

import pandas as pd  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from kelvra.data import ingest  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
SAMPLE = 100_000
ARROW = "spark.sql.execution.arrow.pyspark.enabled"


def write_table(session, path):
    position = F.col("id") % 10
    stratum = (F.when(F.col("id") < 50, "rare").when(position < 6, "A").when(position < 9, "B").otherwise("C"))
    (session.range(ROWS)
     .withColumn("stratum", stratum)
     .withColumn("text", F.when(F.col("id") % 7 == 0, F.lit(None)).otherwise(F.concat(F.lit("t"), F.col("id") % 100)))
     .withColumn("value", F.when(F.col("id") % 11 == 0, F.lit(float("nan")))
                 .when(F.col("id") % 13 == 0, F.lit(None)).otherwise(F.rand(0)))
     .withColumn("day", F.date_add(F.lit(datetime.date(2020, 1, 1)), (F.col("id") % 1000).cast("int")))
     .write.parquet(path))


def plain(session, frame, arrow=False):
    session.conf.set(ARROW, "true" if arrow else "false")
    try:
        return frame.toPandas()
    finally:
        session.conf.unset(ARROW)


def main():
    session = ingest._spark_session()
    session.sparkContext.setLogLevel("ERROR")
    folder = tempfile.mkdtemp()
    try:
        run(session, os.path.join(folder, "table.parquet"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(session, path):
    write_table(session, path)
    table = session.read.load(path)
    print(f"Parquet table of {ROWS:,} rows x {len(table.columns)} columns; pyspark {session.version}")

    # One load of each kind first: the Java process compiles its hot code on the first runs.
    ingest.load_spark_data(path)
    ingest.load_spark_data(path, sample_size=SAMPLE, sample_by_feature="stratum")
    loaded_time, loaded = best_time(lambda: ingest.load_spark_data(path))
    plain_time, rows = best_time(lambda: plain(session, table), repeats=1)
    arrow_time, _ = best_time(lambda: plain(session, table, arrow=True))
    pd.testing.assert_frame_equal(loaded, rows)  # columns, dtypes and cells alike
    print_ratio(f"whole table, {ROWS:,} rows", loaded_time, plain_time, "plain toPandas", engine_name="load_spark_data")
    print(f"  toPandas through Arrow alone: {arrow_time:.3f} s")

    fraction = SAMPLE / ROWS
    plain_sample, _ = best_time(lambda: plain(session, table.sample(fraction=fraction, seed=0)), repeats=1)
    sample_time, frame = best_time(lambda: ingest.load_spark_data(path, sample_size=SAMPLE))
    assert len(frame) == SAMPLE
    print_ratio(f"sample of {SAMPLE:,} rows", sample_time, plain_sample, "plain sample().toPandas", engine_name="load_spark_data")
    strata_time, frame = best_time(lambda: ingest.load_spark_data(path, sample_size=SAMPLE, sample_by_feature="stratum"))
    counts = frame["stratum"].value_counts().to_dict()
    print_ratio(f"sample of {SAMPLE:,} rows by stratum {counts}", strata_time, plain_sample,
                "plain sample().toPandas", engine_name="load_spark_data")


if __name__ == "__main__":
    main()
