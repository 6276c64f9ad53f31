"""Downloads from a real HTTPS store on 127.0.0.1 with its own certificate."""

import os
import socket
import ssl
import urllib.error

import numpy as np
import pandas as pd
import pytest

from kelvra.data import ingest
from kelvra.workflow.records_service import DataAPI


def test_first_call_downloads_then_cache_serves(store, bike_frame, tmp_path):
    store.serve("BikeSharing", bike_frame)
    first = ingest.load_online_data("BikeSharing")
    pd.testing.assert_frame_equal(first, bike_frame)
    assert os.listdir(tmp_path / "cache") == ["BikeSharing.csv"]
    store.stop()
    for mode in ("external", "internal"):
        pd.testing.assert_frame_equal(ingest.load_online_data("BikeSharing", mode=mode),
                                      bike_frame)
    assert store.hits == ["/BikeSharing.csv"]


@pytest.mark.parametrize("mode, path", [
    ("internal", "/internal/TaiwanCredit.csv"),
    ("Internal", "/TaiwanCredit.csv"),
    (None, "/TaiwanCredit.csv"),
])
def test_mode_chooses_the_address_table(store, bike_frame, mode, path):
    store.routes[path] = bike_frame.to_csv(index=False).encode()
    pd.testing.assert_frame_equal(ingest.load_online_data("TaiwanCredit", mode=mode), bike_frame)
    assert store.hits == [path]


def test_one_download_gives_three_housing_caches(store, housing_frame, tmp_path):
    store.serve("CaliforniaHousing", housing_frame)
    raw = ingest.load_online_data("CaliforniaHousing_raw")
    trim1 = ingest.load_online_data("CaliforniaHousing_trim1")
    trim2 = ingest.load_online_data("CaliforniaHousing_trim2")
    assert sorted(os.listdir(tmp_path / "cache")) == [
        "CaliforniaHousing_raw.csv", "CaliforniaHousing_trim1.csv", "CaliforniaHousing_trim2.csv"]
    assert store.hits == ["/CaliforniaHousing.csv"] * 3
    pd.testing.assert_frame_equal(raw, housing_frame)
    assert raw["AveOccup"].max() > 5 and trim1["AveOccup"].max() == 5
    assert np.array_equal(trim1["AveOccup"], np.minimum(raw["AveOccup"], 5))
    for column in ("AveRooms", "AveBedrms", "Population", "AveOccup"):
        bound = np.quantile(raw[column], 0.98, method="nearest")
        assert trim2[column].max() == bound and bound in set(raw[column])
    pd.testing.assert_frame_equal(trim2[["MedInc", "MedHouseVal"]], raw[["MedInc", "MedHouseVal"]])
    # The cached trimmed file comes back as stored.
    pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "cache" / "CaliforniaHousing_trim2.csv"),
                                  trim2)


def test_http_error_propagates_and_nothing_is_cached(store, tmp_path):
    with pytest.raises(urllib.error.HTTPError):
        ingest.load_online_data("SimuCredit")
    assert os.listdir(tmp_path / "cache") == []


def test_server_closing_mid_body_leaves_no_cache(store, bike_frame, tmp_path):
    store.routes["/BikeSharing.csv"] = ("truncate", bike_frame.to_csv(index=False).encode())
    with pytest.raises(Exception):
        ingest.load_online_data("BikeSharing")
    assert os.listdir(tmp_path / "cache") == []


def test_foreign_certificate_is_refused(certificates, foreign_store, monkeypatch, bike_frame,
                                        tmp_path):
    foreign_store.serve("BikeSharing", bike_frame)
    monkeypatch.setattr(ingest, "CA_BUNDLE", certificates["ca"])
    monkeypatch.setitem(ingest.DATA_LINK, "BikeSharing", f"{foreign_store.base}BikeSharing.csv")
    with pytest.raises(urllib.error.URLError) as info:
        ingest.load_online_data("BikeSharing")
    assert isinstance(info.value.reason, ssl.SSLCertVerificationError)
    assert os.listdir(tmp_path / "cache") == []


def _closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_service_retries_in_the_other_mode(store, bike_frame, monkeypatch):
    port = _closed_port()
    monkeypatch.setitem(ingest.DATA_LINK, "BikeSharing",
                        f"https://127.0.0.1:{port}/BikeSharing.csv")
    store.routes["/internal/BikeSharing.csv"] = bike_frame.to_csv(index=False).encode()
    api = DataAPI()
    result = api.load_online_data("BikeSharing")
    assert result.msg is None
    pd.testing.assert_frame_equal(result.data, bike_frame)
    assert api.mode == "external"


def test_service_reports_when_both_modes_fail(store, monkeypatch):
    port = _closed_port()
    for table in (ingest.DATA_LINK, ingest.DATA_LINK_INTERNAL):
        monkeypatch.setitem(table, "BikeSharing", f"https://127.0.0.1:{port}/BikeSharing.csv")
    api = DataAPI()
    result = api.load_online_data("BikeSharing")
    assert result.msg == "Loading Fail: No network."
    assert api.dataset is None and api.fs_list == []
