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


# ------------------------------------------------- stores that misbehave
def _load_message(name="BikeSharing"):
    return DataAPI().load_online_data(name).msg


def test_redirect_away_from_https_is_refused(store, bike_frame, tmp_path):
    http_copy = "http://127.0.0.1:9/BikeSharing.csv"
    for path in ("/BikeSharing.csv", "/internal/BikeSharing.csv"):
        store.routes[path] = ("redirect", http_copy)
    with pytest.raises(ingest.DownloadRefused, match="not HTTPS"):
        ingest.load_online_data("BikeSharing")
    assert _load_message() == (f"Loading Fail: The store redirected the download to {http_copy}, "
                               "which is not HTTPS: the redirect was refused.")
    assert os.listdir(tmp_path / "cache") == []


def test_redirect_to_https_is_followed(store, bike_frame):
    store.routes["/BikeSharing.csv"] = ("redirect", f"{store.base}moved/BikeSharing.csv")
    store.routes["/moved/BikeSharing.csv"] = bike_frame.to_csv(index=False).encode()
    pd.testing.assert_frame_equal(ingest.load_online_data("BikeSharing"), bike_frame)


ERROR_PAGE = b"<!DOCTYPE html>\n<html><body><h1>Service unavailable</h1>\n<p>later</p></body></html>\n"


@pytest.mark.parametrize("route, reason", [
    (("page", ERROR_PAGE), "The store answered with a web page, not a CSV table."),
    (("unannounced", b"a,b\n"), "The store's answer is not a data table: it has 0 rows and 2 columns."),
    (("unannounced", b"x,y\n1,2,3,4\n5,6\n"), "The store's answer is not a CSV table (Line 2 has 4"),
])
def test_an_answer_that_is_not_the_table_is_never_cached(store, tmp_path, route, reason):
    store.routes["/BikeSharing.csv"] = store.routes["/internal/BikeSharing.csv"] = route
    assert _load_message().startswith("Loading Fail: " + reason)
    assert os.listdir(tmp_path / "cache") == []


def test_a_cached_file_that_is_no_table_is_fetched_again_once(store, bike_frame, tmp_path):
    ingest.cache_folder()
    (tmp_path / "cache" / "BikeSharing.csv").write_bytes(ERROR_PAGE)
    store.serve("BikeSharing", bike_frame)
    from kelvra import Experiment

    exp = Experiment()
    first = exp.data_loader(data="BikeSharing")
    pd.testing.assert_frame_equal(first.data, bike_frame)
    assert first.msg_type == "info" and "was removed and the dataset downloaded again" in first.msg
    assert exp.data_api.dataset is not None
    second = DataAPI().load_online_data("BikeSharing")
    assert second.msg is None and store.hits == ["/BikeSharing.csv"]


@pytest.mark.parametrize("route", ["announced", "unannounced"])
def test_a_body_past_the_size_cap_is_refused(store, bike_frame, monkeypatch, tmp_path, route):
    body = bike_frame.to_csv(index=False).encode()
    monkeypatch.setattr(ingest, "DOWNLOAD_MAX_BYTES", len(body) // 2)
    store.routes["/BikeSharing.csv"] = body if route == "announced" else ("unannounced", body)
    with pytest.raises(ingest.DownloadRefused, match="larger than the download limit"):
        ingest.load_online_data("BikeSharing")
    assert os.listdir(tmp_path / "cache") == []


def test_a_trickling_store_is_held_to_the_deadline(store, bike_frame, monkeypatch, tmp_path):
    import time

    monkeypatch.setattr(ingest, "DOWNLOAD_TIMEOUT", 2.0)
    monkeypatch.setattr(ingest, "DOWNLOAD_DEADLINE", 1.0)
    body = bike_frame.to_csv(index=False).encode()
    store.routes["/BikeSharing.csv"] = ("trickle", body, 1.0)
    began = time.monotonic()
    with pytest.raises(ingest.DownloadRefused, match="longer than 1 s"):
        ingest.load_online_data("BikeSharing")
    # The whole trickle takes minutes (a byte a second); only the deadline ends it this soon,
    # however busy the machine.
    assert len(body) > 300 and time.monotonic() - began < 60
    assert os.listdir(tmp_path / "cache") == []


def test_each_failure_names_its_cause(store, certificates, foreign_store, monkeypatch):
    # HTTP status: the asked store's answer first, the other address's after it.
    store.routes["/internal/BikeSharing.csv"] = ("page", ERROR_PAGE)
    assert _load_message() == ("Loading Fail: The store answered HTTP 404 (Not Found). The other "
                               "address: The store answered with a web page, not a CSV table.")
    # A certificate that the trusted bundle does not prove.
    for table in (ingest.DATA_LINK, ingest.DATA_LINK_INTERNAL):
        monkeypatch.setitem(table, "BikeSharing", f"{foreign_store.base}BikeSharing.csv")
    assert _load_message().startswith("Loading Fail: The store's certificate could not be "
                                      "verified (")
    # A plain-HTTP address says so instead of "No network.".
    for table in (ingest.DATA_LINK, ingest.DATA_LINK_INTERNAL):
        monkeypatch.setitem(table, "BikeSharing", "http://127.0.0.1:9/BikeSharing.csv")
    assert _load_message() == ("Loading Fail: The dataset store address should start with "
                               "https://.")


def test_a_store_that_trickles_its_headers_is_held_to_the_deadline(store, bike_frame, monkeypatch,
                                                                   tmp_path):
    import time

    # Every byte arrives well within the stall timeout; only the deadline stops it.
    monkeypatch.setenv("KELVRA_DOWNLOAD_DEADLINE", "1")
    store.routes["/BikeSharing.csv"] = ("slow-headers", bike_frame.to_csv(index=False).encode(), 4.0)
    began = time.monotonic()
    with pytest.raises(ingest.DownloadRefused, match=r"longer than 1 s \(KELVRA_DOWNLOAD_DEADLINE\)"):
        ingest.load_online_data("BikeSharing")
    # The headers alone take minutes (a byte every 4 s); only the deadline ends it this soon.
    assert time.monotonic() - began < 60
    assert os.listdir(tmp_path / "cache") == []


def test_the_deadline_leaves_a_prompt_store_alone(store, bike_frame, monkeypatch):
    monkeypatch.setenv("KELVRA_DOWNLOAD_DEADLINE", "5")
    store.serve("BikeSharing", bike_frame)
    pd.testing.assert_frame_equal(ingest.load_online_data("BikeSharing"), bike_frame)


@pytest.mark.parametrize("variable, text, form", [
    ("KELVRA_DOWNLOAD_DEADLINE", "abc", "a positive number of seconds"),
    ("KELVRA_DOWNLOAD_DEADLINE", "0", "a positive number of seconds"),
    ("KELVRA_DOWNLOAD_DEADLINE", "nan", "a positive number of seconds"),
    ("KELVRA_DOWNLOAD_DEADLINE", "inf", "a positive number of seconds"),
    ("KELVRA_DOWNLOAD_MAX_BYTES", "1e6", "a positive whole number of bytes"),
    ("KELVRA_DOWNLOAD_MAX_BYTES", "-5", "a positive whole number of bytes"),
])
def test_a_malformed_setting_fails_only_the_download(store, bike_frame, friedman200, monkeypatch,
                                                     variable, text, form):
    from kelvra import Experiment

    monkeypatch.setenv(variable, text)
    store.serve("BikeSharing", bike_frame)
    exp = Experiment()
    own = exp.data_loader(data=friedman200)
    assert own.msg is None and exp.data_api.dataset is not None
    assert exp.data_loader(data="Friedman").msg is None
    assert _load_message() == f"Loading Fail: {variable} should be {form}, not {text!r}."
    assert store.hits == []


def _unwritable(tmp_path, monkeypatch):
    import tempfile

    def refuse(*args, **kwargs):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(tempfile, "mkstemp", refuse)
    return tmp_path / "cache", "Permission denied"


def _a_file(tmp_path, monkeypatch):
    (tmp_path / "plain").write_text("")
    monkeypatch.setattr(ingest, "CACHE_DIR", str(tmp_path / "plain"))
    return tmp_path / "plain", "it is a file, not a folder"


def _below_a_file(tmp_path, monkeypatch):
    (tmp_path / "plain").write_text("")
    monkeypatch.setattr(ingest, "CACHE_DIR", str(tmp_path / "plain" / "cache"))
    return tmp_path / "plain" / "cache", "Not a directory"


@pytest.mark.parametrize("make", [_unwritable, _a_file, _below_a_file])
def test_an_unusable_cache_folder_is_named_with_its_reason(store, bike_frame, tmp_path, monkeypatch,
                                                           make):
    store.serve("BikeSharing", bike_frame)
    folder, reason = make(tmp_path, monkeypatch)
    assert _load_message() == (f'Loading Fail: The dataset cache folder "{folder}" cannot be used '
                               f"({reason}): set KELVRA_DATA_CACHE to a folder that can be written.")
    assert store.hits == []


def test_a_redirect_loop_is_one_line(store):
    for path in ("/BikeSharing.csv", "/internal/BikeSharing.csv"):
        store.routes[path] = ("redirect", f"{store.base}{path[1:]}")
    with pytest.raises(ingest.DownloadRefused) as info:
        ingest.load_online_data("BikeSharing")
    assert str(info.value) == ("The store redirected the download in a loop (HTTP 302 from "
                               f"{store.base}BikeSharing.csv).")
    message = _load_message()
    assert message.startswith("Loading Fail: The store redirected the download in a loop (")
    assert "\n" not in message
