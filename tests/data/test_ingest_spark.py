"""Spark sampling against a real local session (marked ``spark``; needs Java)."""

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
    session = ingest._spark_session()
    session.sparkContext.setLogLevel("ERROR")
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
