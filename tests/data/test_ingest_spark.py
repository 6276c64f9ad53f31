"""Spark sampling against a real local session (marked ``spark``; needs Java)."""

import datetime
import os
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from kelvra.data import ingest
from kelvra.exceptions import KelvraError
from kelvra.workflow.records_service import DataAPI

N_ROWS = 20000  # strata A and B at 9:1
ARROW = "spark.sql.execution.arrow.pyspark.enabled"

# pyspark's own notes on pandas 3 and on a missing pyarrow are not ours to test.
# One worker runs them all, so that the test run starts one Spark session (a JVM), not one a worker.
pytestmark = [pytest.mark.filterwarnings("ignore:.*PySpark does not yet fully support"),
              pytest.mark.filterwarnings("ignore:.*Arrow optimization"),
              pytest.mark.filterwarnings("ignore:.*copy keyword is deprecated"),
              pytest.mark.xdist_group("spark")]


@pytest.fixture(scope="module")
def spark_session():
    if shutil.which("java") is None:
        pytest.skip("Java is needed for a Spark session")
    pytest.importorskip("pyspark")
    saved = (ingest.SPARK_EXECUTOR_MEMORY, ingest.SPARK_DRIVER_MEMORY, ingest.SPARK_OFFHEAP_SIZE)
    # A small session is enough for a 20,000-row table.
    ingest.SPARK_EXECUTOR_MEMORY = ingest.SPARK_DRIVER_MEMORY = "1g"
    ingest.SPARK_OFFHEAP_SIZE = "256m"
    # A JVM that lives a minute spends most of its processor time compiling
    # hot code at the top tier and collecting garbage on several threads: the
    # first tier and one collector thread halve that on a starved machine.
    java_options = os.environ.get("JAVA_TOOL_OPTIONS")
    os.environ["JAVA_TOOL_OPTIONS"] = " ".join(
        filter(None, [java_options, "-XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:CICompilerCount=1"]))
    try:
        session = ingest._spark_session()
    finally:
        if java_options is None:
            os.environ.pop("JAVA_TOOL_OPTIONS")
        else:
            os.environ["JAVA_TOOL_OPTIONS"] = java_options
    session.sparkContext.setLogLevel("ERROR")
    # A few thousand rows need no 200 shuffle partitions (the default), one a task.
    session.conf.set("spark.sql.shuffle.partitions", "2")
    yield session
    session.stop()
    _end_java_process()
    ingest.SPARK_EXECUTOR_MEMORY, ingest.SPARK_DRIVER_MEMORY, ingest.SPARK_OFFHEAP_SIZE = saved


def _end_java_process():
    """The JVM ended with the module's session: pyspark keeps it for a next session, and it otherwise sat idle
    (1.4 GB, its threads) beside every later test of the worker. A next session starts a JVM of its own."""
    from pyspark import SparkContext

    gateway = SparkContext._gateway
    if gateway is None:
        return
    gateway.shutdown()
    process = getattr(gateway, "proc", None)
    if process is not None:
        process.stdin.close()  # the JVM exits when its stdin closes
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    SparkContext._gateway = SparkContext._jvm = None


@pytest.fixture(scope="module")
def spark_table(spark_session, tmp_path_factory):
    from pyspark.sql import functions as F

    path = str(tmp_path_factory.mktemp("spark") / "strata.parquet")
    (spark_session.range(N_ROWS)
     .withColumn("stratum", F.when(F.col("id") % 10 == 0, "B").otherwise("A"))
     .withColumn("value", F.col("id") * 0.5)
     .coalesce(1).write.parquet(path))
    return path


@pytest.fixture(scope="module")
def mixed_table(spark_session, tmp_path_factory):
    """(path, its rows as Spark's plain conversion gives them): strata with missing values, every flat type."""
    from pyspark.sql import functions as F

    path = str(tmp_path_factory.mktemp("spark") / "mixed.parquet")
    i = F.col("id")
    (spark_session.range(N_ROWS)
     .withColumn("g", F.when(i % 3 == 0, F.lit(None)).when(i % 3 == 1, "P").otherwise("Q"))
     .withColumn("k", (i % 4).cast("int"))
     .withColumn("x", F.when(i % 5 == 0, F.lit(float("nan"))).when(i % 5 == 1, F.lit(None).cast("double"))
                 .otherwise((i % 2).cast("double")))
     .withColumn("rare", F.when(i == 7, "r").otherwise("c"))
     .withColumn("day", F.date_add(F.lit(datetime.date(2020, 1, 1)), i.cast("int")))
     .withColumn("at", F.timestamp_seconds(i * 3600))
     .withColumn("n", F.when(i % 6 == 0, F.lit(None)).otherwise(i.cast("int")))
     .withColumn("flag", F.when(i % 7 == 0, F.lit(None)).otherwise(i % 2 == 0))
     .withColumn("ratio", ((i % 4) / 8).cast("float"))
     .withColumn("week", F.date_add(F.lit(datetime.date(2020, 1, 1)), (i % 3).cast("int")))
     .coalesce(1).write.parquet(path))
    spark_session.conf.set(ARROW, "false")
    try:
        rows = spark_session.read.load(path).toPandas()
    finally:
        spark_session.conf.unset(ARROW)
    return path, rows


def _counts(frame):
    return frame["stratum"].value_counts().to_dict()


def _check_rows(frame):
    """Drawn rows are rows of the table, each once, in table order, with their own values."""
    assert frame["id"].is_unique and frame["id"].is_monotonic_increasing
    assert (frame["value"] == frame["id"] * 0.5).all()
    assert (frame["stratum"] == frame["id"].map(lambda i: "B" if i % 10 == 0 else "A")).all()
    assert frame.index.equals(pd.RangeIndex(len(frame)))


@pytest.mark.spark
def test_whole_table_and_plain_samples(spark_table):
    whole, note = ingest.fetch_spark_data(spark_table, sample_by_feature="stratum", sample_fractions={"A": 0.0})
    assert len(whole) == N_ROWS and list(whole.columns) == ["id", "stratum", "value"]
    assert note == "sample_by_feature and sample_fractions draw only with sample_size: the whole table was loaded."
    above, note = ingest.fetch_spark_data(spark_table, sample_size=10**9)
    assert len(above) == N_ROWS
    assert note == "sample_size 1000000000 is above the table's 20,000 rows: the whole table was loaded."
    empty = ingest.load_spark_data(spark_table, sample_size=0)
    assert len(empty) == 0 and list(empty.columns) == ["id", "stratum", "value"]
    plain, note = ingest.fetch_spark_data(spark_table, sample_size=2000, sample_by_feature=["stratum"],
                                          sample_fractions={"B": 1.0}, random_state=3)
    assert len(plain) == 2000 and note.startswith("sample_by_feature stratifies only by one column name")
    assert 0.05 < _counts(plain).get("B", 0) / len(plain) < 0.15  # proportional, not by weight


@pytest.mark.spark
@pytest.mark.parametrize("size", [1, 10, 1000, 1000.7, N_ROWS])
def test_a_plain_sample_holds_the_rows_asked(spark_table, size):
    frame, note = ingest.fetch_spark_data(spark_table, sample_size=size, random_state=5)
    assert len(frame) == int(size) and note is None
    _check_rows(frame)
    if size == 1000:
        again = ingest.load_spark_data(spark_table, sample_size=size, random_state=5)
        other = ingest.load_spark_data(spark_table, sample_size=size, random_state=6)
        assert again["id"].tolist() == frame["id"].tolist() != other["id"].tolist()


# (sample_size, weights) -> rows of A and B: the size shared by the weights in
# whole rows, the larger remainder taking the odd row (the first on a tie).
STRATIFIED_CASES = [
    (1, None, {"A": 1}),
    (10, None, {"A": 5, "B": 5}),
    (1000, None, {"A": 500, "B": 500}),
    (1000, {"A": 1, "B": 2}, {"A": 333, "B": 667}),
    (10, {"B": 1}, {"B": 10}),
]


@pytest.mark.spark
@pytest.mark.parametrize("size, weights, expected", STRATIFIED_CASES)
def test_a_stratified_sample_holds_each_stratum_its_share(spark_table, size, weights, expected):
    frame, note = ingest.fetch_spark_data(spark_table, sample_size=size, sample_by_feature="stratum",
                                          sample_fractions=weights, random_state=1)
    assert _counts(frame) == expected and note is None
    _check_rows(frame)


@pytest.mark.spark
def test_a_stratum_too_small_for_its_share_is_taken_whole_and_said(spark_table):
    frame, note = ingest.fetch_spark_data(spark_table, sample_size=6000, sample_by_feature="stratum",
                                          random_state=1)
    assert _counts(frame) == {"A": 3000, "B": N_ROWS // 10}
    assert note == ('The sample holds 5,000 rows, not 6,000: stratum "B" has 2,000 rows, fewer than its share '
                    "of 3,000, and was taken whole.")
    whole, note = ingest.fetch_spark_data(spark_table, sample_size=N_ROWS, sample_by_feature="stratum")
    assert _counts(whole) == {"A": N_ROWS // 2, "B": N_ROWS // 10} and note.startswith("The sample holds 12,000")
    # Past the table, a stratum's share is still its share: the one too small for it alone is taken whole.
    past, note = ingest.fetch_spark_data(spark_table, sample_size=N_ROWS + 1, sample_by_feature="stratum")
    assert _counts(past) == {"A": N_ROWS // 2 + 1, "B": N_ROWS // 10} and note.startswith("The sample holds 12,001")
    everything, note = ingest.fetch_spark_data(spark_table, sample_size=10**9, sample_by_feature="stratum")
    assert len(everything) == N_ROWS and note.startswith("sample_size 1000000000 is above the table's 20,000 rows")
    _check_rows(everything)
    with pytest.raises(KelvraError, match="positive weight"):
        ingest.load_spark_data(spark_table, sample_size=100, sample_by_feature="stratum",
                               sample_fractions={"A": 0, "B": 0.0})


@pytest.mark.spark
def test_service_passes_the_defaults(spark_table):
    api = DataAPI()
    result = api.load_spark_data(spark_table)
    assert result.msg is None and len(result.data) == N_ROWS and api.dataset is None


def test_missing_pyspark_is_reported(monkeypatch):
    monkeypatch.setitem(sys.modules, "pyspark", None)
    with pytest.raises(KelvraError, match="^pyspark not installed.$"):
        ingest.load_spark_data("anywhere")
    assert DataAPI().load_spark_data("anywhere").msg == "pyspark not installed."


def test_a_session_that_cannot_start_says_spark_needs_java(tmp_path):
    pytest.importorskip("pyspark")
    script = ("import kelvra; r = kelvra.Experiment().data_loader(spark_path='t.parquet'); "
              "print(r.msg_type, r.msg, sep='|')")
    # The same kelvra as these tests, and a Java that is not there.
    package_parent = str(Path(ingest.__file__).resolve().parents[2])
    env = dict(os.environ, JAVA_HOME=str(tmp_path / "no-java"),
               PYTHONPATH=os.pathsep.join(filter(None, [package_parent, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=600)
    assert done.stdout.strip().splitlines()[-1] == (
        "error|Spark could not start a local session: [JAVA_GATEWAY_EXITED] Java gateway process exited before "
        "sending its port number. Spark runs on Java: install Java 17 or 21 and put java on the PATH, or set "
        "JAVA_HOME.")


@pytest.mark.spark
def test_odd_paths_and_options_are_answered_in_words(spark_session, spark_table, tmp_path):
    import kelvra

    (tmp_path / "text.csv").write_text("a,b\n1,2\n")
    (tmp_path / "empty").mkdir()
    no_rows = str(tmp_path / "no_rows.parquet")
    spark_session.range(0).write.parquet(no_rows)
    nothing = "draws no rows: nothing was loaded. Give a sample_size of 1 or more, or None for the whole table."
    cases = [
        # An empty load is said in the call's terms (the user gave a path and a size, not data).
        ({"spark_path": spark_table, "sample_size": 0}, f"sample_size 0 {nothing}"),
        ({"spark_path": spark_table, "sample_size": 0.5, "sample_by_feature": "stratum"}, f"sample_size 0.5 {nothing}"),
        ({"spark_path": no_rows}, f'The table at "{no_rows}" has no rows: nothing was loaded.'),
        ({"spark_path": no_rows, "sample_size": 10, "sample_by_feature": "id"},
         f'The table at "{no_rows}" has no rows: nothing was loaded.'),
        ({"spark_path": str(tmp_path / "missing")},
         f'Spark could not read the table at "{tmp_path / "missing"}": [PATH_NOT_FOUND] Path does not exist'),
        ({"spark_path": str(tmp_path / "text.csv")}, f'Spark could not read the table at "{tmp_path / "text.csv"}": '),
        ({"spark_path": str(tmp_path / "empty")}, f'Spark could not read the table at "{tmp_path / "empty"}": '),
        ({"spark_path": ""}, "spark_path should be the path of a table Spark can read, as text."),
        ({"spark_path": ["a"]}, "spark_path should be the path of a table Spark can read, as text."),
        ({"spark_path": spark_table, "sample_size": -1}, "sample_size should be None or a finite non-negative"),
        ({"spark_path": spark_table, "sample_size": "10"}, "sample_size should be None or a finite non-negative"),
        ({"spark_path": spark_table, "sample_size": 10, "sample_by_feature": "nope"},
         f'sample_by_feature "nope" is not a column of the table at "{spark_table}"; its columns are id, stratum, '
         "value."),
        ({"spark_path": spark_table, "sample_size": 10, "sample_by_feature": "stratum", "sample_fractions": [1]},
         "sample_fractions should be a dict of stratum to a finite non-negative weight."),
        ({"spark_path": spark_table, "sample_size": 10, "random_state": 2**63},
         "random_state should be an integer (a 64-bit seed)."),
    ]
    exp = kelvra.Experiment()
    held = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    exp.data_loader(data=held)
    for kwargs, message in cases:
        result = exp.data_loader(**kwargs)
        assert result.msg is not None and result.msg.startswith(message), (kwargs, result.msg)
        assert result.msg_type == "error"
        pd.testing.assert_frame_equal(exp.dataset.data, held)
    assert exp.data_loader(spark_path=spark_table, sample_size=100).msg is None
    loaded = exp.data_loader(spark_path=spark_table, sample_size=10**9)
    assert loaded.msg_type == "info" and loaded.msg.startswith(
        "sample_size 1000000000 is above the table's 20,000 rows: the whole table was loaded.")
    assert len(exp.dataset.data) == N_ROWS


def _strata(frame, column):
    """Rows per value of ``column``, missing values (null or NaN) counted under None, as pandas counts them."""
    return {(None if pd.isna(value) else value): count
            for value, count in frame[column].value_counts(dropna=False).items()}


def _are_table_rows(frame, path, session):
    """Drawn rows are rows of the table, each once, in table order, with every cell, null and dtype that Spark's
    plain conversion gives these rows (an int column without nulls among them is int32, with nulls float64)."""
    from pyspark.sql import functions as F

    assert frame["id"].is_unique and frame["id"].is_monotonic_increasing
    # A semi-join on the drawn ids: a literal list of thousands of ids makes Spark plan for seconds. The ids
    # cross through Arrow: from a list, Spark would start Python workers to read them.
    session.conf.set(ARROW, "true")
    try:
        ids = session.createDataFrame(pd.DataFrame({"id": frame["id"].to_numpy(dtype=np.int64)}))
        session.conf.set(ARROW, "false")
        rows = session.read.load(path).join(F.broadcast(ids), "id", "left_semi").toPandas()
    finally:
        session.conf.unset(ARROW)
    # Put in id order here (a sort by Spark is a shuffle and two jobs more): the columns and dtypes of the plain
    # conversion do not depend on the order of the rows.
    rows = rows.sort_values("id", kind="stable", ignore_index=True)
    pd.testing.assert_frame_equal(frame, rows)


# (sample_size, column, weights) -> rows per stratum, and the note. In the table (ids 0..19,999) "g" is missing
# where id % 3 == 0 (6,667 rows), "P" where it is 1 (6,667), "Q" where 2 (6,666); "x" is NaN where id % 5 == 0
# and null where 1 (8,000 missing in all), else id % 2; "k" is id % 4; "flag" is missing where id % 7 == 0, else
# whether id is even; "ratio" is (id % 4) / 8 in 32 bits; "week" is 1 January 2020 and id % 3 days.
STRATA_CASES = [
    (900, "g", None, {None: 300, "P": 300, "Q": 300}, None),
    (900, "g", {None: 1, "P": 1, "Q": 1}, {None: 300, "P": 300, "Q": 300}, None),
    (900, "g", {None: 2, "Q": 1}, {None: 600, "Q": 300}, None),
    (90, "x", None, {None: 30, 0.0: 30, 1.0: 30}, None),
    (90, "x", {float("nan"): 1, 1: 2}, {None: 30, 1.0: 60}, None),
    (1000, "k", {0: 1, np.int64(1): 3}, {0: 250, 1: 750}, None),
    (12000, "g", {None: 3, "P": 1}, {None: 6667, "P": 3000},
     "The sample holds 9,667 rows, not 12,000: stratum None (the missing values) has 6,667 rows, fewer than its "
     "share of 9,000, and was taken whole."),
    (10, "flag", {True: 1, None: 1}, {True: 5, None: 5}, None),
    (10, "ratio", {0.125: 1, 0.25: 1}, {0.125: 5, 0.25: 5}, None),
    (10, "week", {datetime.date(2020, 1, 2): 1, datetime.date(2020, 1, 3): 1},
     {datetime.date(2020, 1, 2): 5, datetime.date(2020, 1, 3): 5}, None),
]


@pytest.mark.spark
@pytest.mark.parametrize("size, column, weights, expected, said", STRATA_CASES)
def test_the_strata_are_the_column_s_values_the_missing_values_one_of_them(spark_session, mixed_table, size, column,
                                                                          weights, expected, said):
    path, _ = mixed_table
    frame, note = ingest.fetch_spark_data(path, sample_size=size, sample_by_feature=column, sample_fractions=weights,
                                          random_state=2)
    assert _strata(frame, column) == expected and note == said
    _are_table_rows(frame, path, spark_session)


@pytest.mark.spark
def test_the_strata_of_times_are_the_clock_times_the_table_shows(spark_session, tmp_path):
    # In New York, 05:30 and 06:30 UTC on 7 November 2021 both read 01:30 (the hour winter time repeats), and
    # 12:00 UTC reads 07:00; the session's zone is not this process's.
    from pyspark.sql import functions as F

    path = str(tmp_path / "times.parquet")
    step = F.when(F.col("id") % 3 == 0, 0).when(F.col("id") % 3 == 1, 3600).otherwise(23400)
    spark_session.range(6).withColumn("at", F.timestamp_seconds(F.lit(1636263000) + step)).coalesce(1) \
        .write.parquet(path)
    spark_session.conf.set("spark.sql.session.timeZone", "America/New_York")
    try:
        shown = ingest.load_spark_data(path)["at"]
        night, morning = shown.iloc[0], shown.iloc[2]
        assert shown.value_counts().to_dict() == {night: 4, morning: 2}
        frame = ingest.load_spark_data(path, sample_size=4, sample_by_feature="at", random_state=1)
        assert frame["at"].value_counts().to_dict() == {night: 2, morning: 2}
        frame = ingest.load_spark_data(path, sample_size=2, sample_by_feature="at", sample_fractions={morning: 1})
        assert frame["id"].tolist() == [2, 5]
    finally:
        spark_session.conf.unset("spark.sql.session.timeZone")


@pytest.mark.spark
def test_a_stratum_of_one_row_is_found_whatever_the_seed(spark_session, mixed_table):
    # A first draw of 10,000 of the 20,000 rows missed the one "r" row at every other seed.
    path, _ = mixed_table
    for seed in range(4):
        frame, note = ingest.fetch_spark_data(path, sample_size=30, sample_by_feature="rare", random_state=seed)
        assert _strata(frame, "rare") == {"c": 15, "r": 1}
        assert note == 'The sample holds 16 rows, not 30: stratum "r" has 1 row, fewer than its share of 15, and was ' \
                       "taken whole."
        _are_table_rows(frame, path, spark_session)


REFUSED_KEYS = [
    ("g", {"P": 1, "Z": 1}, 'sample_fractions names a stratum that the column "g" does not hold: "Z". Its strata are '
                            'None (the missing values), "P" and "Q".'),
    ("k", {"0": 1, "1": 3}, 'sample_fractions keys "0" and "1" are text, but the column "k" holds numbers: give them '
                            "as numbers (0 and 1)."),
    ("k", {None: 1, 0: 1}, 'sample_fractions names a stratum that the column "k" does not hold: None (missing '
                           "values). Its strata are 0, 1, 2 and 3."),
    ("g", {1: 1}, 'sample_fractions key 1 is a number, but the column "g" holds text: give it as text ("1").'),
    ("g", {None: 1, float("nan"): 2}, "sample_fractions names the stratum None (the missing values) twice, as None "
                                      "and nan."),
    ("g", {"P": 0}, "sample_fractions should give a positive weight to a stratum of the table."),
    ("week", {"2020-01-02": 1}, 'sample_fractions key "2020-01-02" is text, but the column "week" holds dates: give it '
                                "as a date (datetime.date(2020, 1, 2))."),
    ("flag", {1: 1}, 'sample_fractions key 1 is a number, but the column "flag" holds booleans: give it as a boolean.'),
]


@pytest.mark.spark
@pytest.mark.parametrize("column, weights, message", REFUSED_KEYS)
def test_sample_fractions_keys_that_name_no_stratum_are_refused_by_name(mixed_table, column, weights, message):
    with pytest.raises(KelvraError, match=f"^{re.escape(message)}$"):
        ingest.load_spark_data(mixed_table[0], sample_size=100, sample_by_feature=column, sample_fractions=weights)


@pytest.mark.spark
def test_a_column_named_like_the_draw_s_helper_in_another_case_is_kept(spark_session, tmp_path):
    # Spark matches column names regardless of case: the helper column must not take the table's place.
    from pyspark.sql import functions as F

    path = str(tmp_path / "helper_names.parquet")
    (spark_session.range(30).withColumn("__KELVRA_STRATUM", F.col("id") * 10).withColumn("g", F.col("id") % 3)
     .coalesce(1).write.parquet(path))
    frame = ingest.load_spark_data(path, sample_size=9, sample_by_feature="g", random_state=1)
    assert list(frame.columns) == ["id", "__KELVRA_STRATUM", "g"]
    assert (frame["__KELVRA_STRATUM"] == frame["id"] * 10).all() and (frame["g"] == frame["id"] % 3).all()
    assert frame["g"].value_counts().to_dict() == {0: 3, 1: 3, 2: 3}


@pytest.mark.spark
def test_a_local_path_is_read_as_python_reads_it(mixed_table, monkeypatch):
    path, _ = mixed_table
    folder, name = os.path.split(path)
    monkeypatch.chdir(folder)  # not the folder the Java process started in
    monkeypatch.setenv("HOME", folder)
    for given in (name, os.path.join("~", name), "file:" + path):
        assert len(ingest.load_spark_data(given, sample_size=3)) == 3, given
    with pytest.raises(KelvraError) as refused:
        ingest.load_spark_data("nope.parquet")
    assert str(refused.value).startswith('Spark could not read the table at "nope.parquet": [PATH_NOT_FOUND] Path '
                                         f"does not exist: file:{folder}/nope.parquet.")


@pytest.mark.spark
def test_a_local_path_with_pattern_characters_reads_the_file_it_names(spark_session, tmp_path):
    # Spark reads "[1]" as a pattern of one character: "a[1].parquet" was read as "a1.parquet".
    for name, rows in (("a1.parquet", 4), ("a[1].parquet", 3), ("b{x}", 5)):
        spark_session.range(rows).coalesce(1).write.parquet(str(tmp_path / name))
    assert len(ingest.load_spark_data(str(tmp_path / "a[1].parquet"))) == 3
    assert len(ingest.load_spark_data(str(tmp_path / "b{x}"), sample_size=2, sample_by_feature="id")) == 2
    with pytest.raises(KelvraError) as refused:
        ingest.load_spark_data(str(tmp_path / "c[1]*"))
    assert f"Path does not exist: file:{tmp_path}/c[1]*." in str(refused.value)


@pytest.fixture
def conversions(spark_session, monkeypatch):
    """The Arrow setting each toPandas call ran with."""
    DataFrame = type(spark_session.range(1))  # the session's own class of table (pyspark's "classic" one)
    seen, plain = [], DataFrame.toPandas

    def recorded(self):
        seen.append(self.sparkSession.conf.get(ARROW))
        return plain(self)

    monkeypatch.setattr(DataFrame, "toPandas", recorded)
    return seen


@pytest.mark.spark
def test_the_table_crosses_through_arrow_with_the_plain_conversion_s_columns(spark_session, mixed_table, conversions,
                                                                             monkeypatch):
    from pyspark.sql import functions as F

    path, rows = mixed_table
    spark_session.conf.set(ARROW, "false")  # the session's own setting, put back after each load
    try:
        pd.testing.assert_frame_equal(ingest.load_spark_data(path), rows)
        assert conversions == ["true"] and spark_session.conf.get(ARROW) == "false"
        # Arrays and structs reach pandas from Arrow as numpy arrays and dicts: converted plainly.
        # Built by Spark's own functions: a table made from Python rows starts Python workers to read them.
        nested = spark_session.range(1).select(F.array(F.lit(1), F.lit(2)).alias("a"),
                                               F.struct(F.lit(1).alias("i"), F.lit("a").alias("t")).alias("s"))
        assert ingest._to_pandas(nested).iloc[0].tolist() == [[1, 2], nested.first()["s"]]
        # Without pyarrow, the plain conversion at once, with no word of Arrow from Spark.
        monkeypatch.setitem(sys.modules, "pyarrow", None)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            first = ingest._to_pandas(spark_session.read.load(path).limit(100))
        pd.testing.assert_frame_equal(first, rows.head(100))
        assert conversions[1:] == ["false", "false"] and not [w for w in caught if "Arrow" in str(w.message)]
    finally:
        spark_session.conf.unset(ARROW)


def _log_level(session):
    return session.sparkContext._jvm.org.apache.logging.log4j.LogManager.getRootLogger().getLevel().toString()


@pytest.mark.spark
def test_spark_logs_only_errors_while_the_loader_reads(spark_session, spark_table, monkeypatch):
    levels, draw = [], ingest._spark_sample

    def recorded(session, *args):
        levels.append(_log_level(session))
        return draw(session, *args)

    monkeypatch.setattr(ingest, "_spark_sample", recorded)
    try:
        spark_session.sparkContext.setLogLevel("WARN")
        with pytest.raises(KelvraError, match="PATH_NOT_FOUND"):
            ingest.load_spark_data(spark_table + ".missing")
        assert levels == ["ERROR"] and _log_level(spark_session) == "WARN"
        # A log kept quieter stays so.
        spark_session.sparkContext.setLogLevel("FATAL")
        ingest.load_spark_data(spark_table, sample_size=1)
        assert levels[1:] == ["FATAL"] and _log_level(spark_session) == "FATAL"
    finally:
        spark_session.sparkContext.setLogLevel("ERROR")


@pytest.mark.spark
def test_a_spark_date_column_is_no_identifier_at_load(mixed_table):
    import kelvra

    loaded = kelvra.Experiment().data_loader(spark_path=mixed_table[0], sample_size=500)
    assert loaded.msg is None and isinstance(loaded.data["day"].dropna().iloc[0], datetime.date)


def test_a_weight_key_names_a_32_bit_stratum_as_pandas_prints_it():
    # A float column holds 32-bit values: the user reads 0.1 in pandas, where Spark holds 0.10000000149011612.
    pytest.importorskip("pyspark")
    from hypothesis import given, settings, strategies as st
    from pyspark.sql import types as T

    @settings(max_examples=60, deadline=None)
    @given(st.lists(st.floats(width=32, allow_nan=False, allow_infinity=False), min_size=1, max_size=6, unique=True))
    def check(values):
        strata = sorted({float(v) + 0.0 for v in values})  # as Spark groups them: -0.0 is 0.0
        printed = float(str(np.float32(strata[-1])))
        weights = ingest._stratum_weights(strata, {printed: 1.0}, "r", T.FloatType())
        assert weights.tolist() == [0.0] * (len(strata) - 1) + [1.0]

    check()


@pytest.fixture(scope="module")
def many_strata_table(spark_session, tmp_path_factory):
    """40,000 rows: "v" holds 40,000 distinct values (null for ids divisible by 997, a stratum of 41); "w" is
    the id below 20,000 (a stratum of one row each) and -1 from there on (one stratum of 20,000 rows)."""
    from pyspark.sql import functions as F

    path = str(tmp_path_factory.mktemp("spark") / "many.parquet")
    i = F.col("id")
    (spark_session.range(40_000)
     .withColumn("v", F.when(i % 997 == 0, F.lit(None).cast("double")).otherwise(i * 0.25))
     .withColumn("w", F.when(i < 20_000, i).otherwise(F.lit(-1)))
     .coalesce(1).write.parquet(path))
    return path


@pytest.mark.spark
def test_a_draw_by_a_column_of_many_values_costs_about_a_grouped_count(spark_session, many_strata_table):
    import time

    start = time.perf_counter()
    spark_session.read.load(many_strata_table).groupBy("v").count().collect()
    counted = time.perf_counter() - start
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        start = time.perf_counter()
        frame, note = ingest.fetch_spark_data(many_strata_table, sample_size=1000, sample_by_feature="v",
                                              random_state=3)
        drawn = time.perf_counter() - start
    # A literal map of the 40,000 values took minutes where the count takes a second: only that is caught.
    assert drawn < 30 * counted + 60
    assert not [w for w in said if "PySpark does not yet fully support" in str(w.message)]
    assert len(frame) == 1000 and note is None
    assert frame["v"].dropna().is_unique and frame["v"].isna().sum() <= 1
    assert ((frame["v"] == frame["id"] * 0.25) | (frame["id"] % 997 == 0)).all()
    _are_table_rows(frame, many_strata_table, spark_session)


@pytest.mark.spark
def test_thousands_of_short_strata_are_named_a_few(spark_session, many_strata_table):
    frame, note = ingest.fetch_spark_data(many_strata_table, sample_size=30_000, sample_by_feature="w")
    counts = frame["w"].value_counts()
    # 20,001 strata share 30,000 rows: the one-row strata are taken whole, the large one gives its share.
    assert counts.drop(-1).eq(1).all() and len(counts) == 20_001
    short = 30_000 - len(frame)
    assert short > 0 and note.startswith(f"The sample holds {len(frame):,} rows, not 30,000: strata ")
    assert note.count(", ") < 40 and "in all)" in note
    _are_table_rows(frame, many_strata_table, spark_session)


# What Spark prints at the start of a local session when it starts with its own default logging.
STARTUP_NOTES = ("log4j profile", "Setting default log level", "setLogLevel", "WARN Utils", "NativeCodeLoader",
                 "could not bind", "[Stage ")


@pytest.mark.spark
def test_the_first_load_of_a_process_prints_no_spark_start_up_notes(tmp_path):
    if shutil.which("java") is None:
        pytest.skip("Java is needed for a Spark session")
    pytest.importorskip("pyspark")
    pd.DataFrame({"a": range(10), "b": list("pqrstuvwxy")}).to_parquet(tmp_path / "t.parquet", index=False)
    script = ("import kelvra; exp = kelvra.Experiment(); r = exp.data_loader(spark_path='t.parquet'); "
              "print(r.msg_type, r.msg, exp.dataset.data.shape, sep='|')")
    package_parent = str(Path(ingest.__file__).resolve().parents[2])
    env = {key: value for key, value in os.environ.items() if key not in ("SPARK_LOCAL_IP", "SPARK_CONF_DIR")}
    env.update(KELVRA_SPARK_EXECUTOR_MEMORY="1g", KELVRA_SPARK_DRIVER_MEMORY="1g", KELVRA_SPARK_OFFHEAP_SIZE="256m",
               JAVA_TOOL_OPTIONS="-XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:CICompilerCount=1",
               PYTHONPATH=os.pathsep.join(filter(None, [package_parent, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", script], capture_output=True, text=True, env=env,
                          cwd=tmp_path, timeout=600)
    assert done.stdout.strip().splitlines()[-1].endswith("|(10, 2)"), done.stdout + done.stderr
    printed = done.stdout + done.stderr
    assert [note for note in STARTUP_NOTES if note in printed] == [], printed


def test_the_start_up_settings_keep_what_the_user_chose(tmp_path, monkeypatch):
    from kelvra.data import spark_startup

    monkeypatch.delenv("SPARK_CONF_DIR", raising=False)
    monkeypatch.delenv("SPARK_HOME", raising=False)
    monkeypatch.setenv("SPARK_LOCAL_IP", "10.1.2.3")
    settings = spark_startup.quiet_startup_settings()
    assert os.environ["SPARK_LOCAL_IP"] == "10.1.2.3" and settings["spark.ui.showConsoleProgress"] == "false"
    written = settings["spark.driver.extraJavaOptions"].split("file:", 1)[1]
    assert "org.apache.spark.util.Utils" in Path(written).read_text()
    monkeypatch.delenv("SPARK_LOCAL_IP")
    spark_startup.quiet_startup_settings()
    assert os.environ["SPARK_LOCAL_IP"] == "127.0.0.1"
    # A log configuration of the user's own is Spark's to read.
    (tmp_path / "log4j2.properties").write_text("rootLogger.level = info\n")
    monkeypatch.setenv("SPARK_CONF_DIR", str(tmp_path))
    assert "spark.driver.extraJavaOptions" not in spark_startup.quiet_startup_settings()
