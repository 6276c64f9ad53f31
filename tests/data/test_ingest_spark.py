"""Spark sampling against a real local session (marked ``spark``; needs Java)."""

import os
import shutil
import sys

import pytest

from kelvra.data import ingest
from kelvra.exceptions import KelvraError
from kelvra.workflow.records_service import DataAPI

N_ROWS = 20000  # strata A and B at 9:1

# pyspark's own notes on pandas 3 and on a missing pyarrow are not ours to test.
pytestmark = [pytest.mark.filterwarnings("ignore:.*PySpark does not yet fully support"),
              pytest.mark.filterwarnings("ignore:.*Arrow optimization"),
              pytest.mark.filterwarnings("ignore:.*copy keyword is deprecated")]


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


@pytest.mark.spark
def test_whole_table_and_plain_samples(spark_table):
    whole = ingest.load_spark_data(spark_table, sample_by_feature="stratum",
                                   sample_fractions={"A": 0.0})
    assert len(whole) == N_ROWS and list(whole.columns) == ["id", "stratum", "value"]
    assert len(ingest.load_spark_data(spark_table, sample_size=N_ROWS + 5)) == N_ROWS
    empty = ingest.load_spark_data(spark_table, sample_size=0)
    assert len(empty) == 0 and list(empty.columns) == ["id", "stratum", "value"]
    plain = ingest.load_spark_data(spark_table, sample_size=2000, sample_by_feature=["stratum"],
                                   sample_fractions={"B": 1.0}, random_state=3)
    assert 1700 < len(plain) < 2300
    assert 0.05 < _counts(plain).get("B", 0) / len(plain) < 0.15  # proportional, not by weight


@pytest.mark.spark
def test_stratified_samples(spark_table):
    balanced = _counts(ingest.load_spark_data(spark_table, sample_size=2000,
                                              sample_by_feature="stratum", random_state=1))
    assert 850 < balanced["A"] < 1150 and 850 < balanced["B"] < 1150
    only_b = _counts(ingest.load_spark_data(spark_table, sample_size=1000,
                                            sample_by_feature="stratum",
                                            sample_fractions={"B": 1}, random_state=1))
    assert "A" not in only_b and 850 < only_b["B"] < 1150
    # A stratum too small for its share is taken whole.
    capped = _counts(ingest.load_spark_data(spark_table, sample_size=6000,
                                            sample_by_feature="stratum", random_state=1))
    assert capped["B"] == N_ROWS // 10 and 2600 < capped["A"] < 3400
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
