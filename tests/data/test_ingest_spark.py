"""Spark sampling against a real local session (marked ``spark``; needs Java)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

from kelvra.data import ingest
from kelvra.exceptions import KelvraError
from kelvra.workflow.records_service import DataAPI

N_ROWS = 20000  # strata A and B at 9:1

# pyspark's own notes on pandas 3 and on a missing pyarrow are not ours to test.
# One worker runs them all, so that the test run starts one Spark session (a JVM), not one a worker.
pytestmark = [pytest.mark.filterwarnings("ignore:.*PySpark does not yet fully support"),
              pytest.mark.filterwarnings("ignore:.*Arrow optimization"),
              pytest.mark.filterwarnings("ignore:.*copy keyword is deprecated"),
              pytest.mark.xdist_group("spark")]


@pytest.fixture(scope="module")
def spark_table(tmp_path_factory):
    if shutil.which("java") is None:
        pytest.skip("Java is needed for a Spark session")
    pytest.importorskip("pyspark")
    from pyspark.sql import functions as F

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
    path = str(tmp_path_factory.mktemp("spark") / "strata.parquet")
    (session.range(N_ROWS)
     .withColumn("stratum", F.when(F.col("id") % 10 == 0, "B").otherwise("A"))
     .withColumn("value", F.col("id") * 0.5)
     .coalesce(1).write.parquet(path))
    yield path
    session.stop()
    ingest.SPARK_EXECUTOR_MEMORY, ingest.SPARK_DRIVER_MEMORY, ingest.SPARK_OFFHEAP_SIZE = saved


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
    (10, {"B": 1, "C": 5}, {"B": 10}),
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
def test_odd_paths_and_options_are_answered_in_words(spark_table, tmp_path):
    import kelvra
    import pandas as pd

    (tmp_path / "text.csv").write_text("a,b\n1,2\n")
    (tmp_path / "empty").mkdir()
    cases = [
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
        pd.testing.assert_frame_equal(exp.dataset.data, held)
    assert exp.data_loader(spark_path=spark_table, sample_size=100).msg is None
    loaded = exp.data_loader(spark_path=spark_table, sample_size=10**9)
    assert loaded.msg_type == "info" and loaded.msg.startswith(
        "sample_size 1000000000 is above the table's 20,000 rows: the whole table was loaded.")
    assert len(exp.dataset.data) == N_ROWS
