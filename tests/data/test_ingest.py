"""Demonstration datasets without the network: generated data and the cache folder."""

import copy
import os

import numpy as np
import pandas as pd
import pytest

from kelvra.config.misc_settings import DATASET_NAMES
from kelvra.data import ingest, utils
from kelvra.exceptions import KelvraError


def test_friedman_is_fixed_and_not_cached(tmp_path):
    first = ingest.load_online_data("Friedman")
    assert first.shape == (2000, 11)
    assert list(first.columns) == [f"X{i}" for i in range(10)] + ["target"]
    assert list(first.index) == list(range(2000))
    pd.testing.assert_frame_equal(first, ingest.load_online_data(dataset="Friedman", mode="x"))
    assert os.listdir(tmp_path / "cache") == []


def test_cocircles_classes():
    frame = ingest.load_online_data("CoCircles")
    assert list(frame.columns) == ["X0", "X1", "target"]
    assert frame["target"].value_counts().to_dict() == {0.0: 1000, 1.0: 1000}


def test_solas_simu_columns_and_params_untouched():
    before = copy.deepcopy(utils.FREDMAN_PARAMS)
    frame = ingest.load_online_data("SolasSimu1")
    assert list(frame.columns) == ["Segment", "x1", "x2", "x3", "x4", "x5", "Label", "Minority",
                                   "Majority", "Age >= 62", "Age < 62"]
    assert list(frame.index) == list(range(len(frame)))
    assert utils.FREDMAN_PARAMS == before
    assert set(frame["Label"]) == {0, 1}
    assert np.all(frame["Minority"] + frame["Majority"] == 1)
    assert np.all(frame["Age >= 62"] + frame["Age < 62"] == 1)
    pd.testing.assert_frame_equal(frame, ingest.load_online_data("SolasSimu1"))


def test_every_catalogue_name_is_known():
    assert set(DATASET_NAMES) == set(ingest._DOWNLOADED) | set(ingest._GENERATED)


@pytest.mark.parametrize("name", ["", "friedman", "FRIEDMAN", "../BikeSharing", "Nope"])
def test_unknown_names_give_none_and_create_the_folder(tmp_path, name):
    assert ingest.load_online_data(name) is None
    assert os.path.isdir(tmp_path / "cache")
    assert os.listdir(tmp_path / "cache") == []


def test_name_must_be_exactly_str(tmp_path):
    class Name(str):
        pass

    for bad in (None, Name("Friedman"), 3):
        with pytest.raises(TypeError, match='"dataset" must be str; got'):
            ingest.load_online_data(bad)
    with pytest.raises(TypeError, match='"file_name" must be str'):
        ingest.check_exist(None)
    assert not os.path.exists(tmp_path / "cache")
    with pytest.raises(TypeError):
        ingest.load_online_data("Friedman", "external", "extra")


def test_check_exist(tmp_path):
    exists, path = ingest.check_exist("SimuCredit")
    assert not exists and path == str(tmp_path / "cache" / "SimuCredit.csv")
    open(path, "w").close()
    assert ingest.check_exist("SimuCredit") == (True, path)


@pytest.mark.parametrize("name", ["../x", "a/b", "..", "x\x00y"])
def test_check_exist_refuses_paths(name):
    with pytest.raises(KelvraError, match="path separators"):
        ingest.check_exist(name)


def test_cached_file_is_served_as_stored(tmp_path, monkeypatch):
    monkeypatch.setattr(ingest, "_download_csv", lambda url: pytest.fail("no download expected"))
    ingest.cache_folder()
    stored = pd.DataFrame({"AveOccup": [9.0, 1.0]})
    stored.to_csv(tmp_path / "cache" / "CaliforniaHousing_trim1.csv", index=False)
    for mode in ("external", "internal"):
        pd.testing.assert_frame_equal(ingest.load_online_data("CaliforniaHousing_trim1", mode),
                                      stored)


def test_unreadable_cache_is_fetched_again(tmp_path, monkeypatch):
    fresh = pd.DataFrame({"a": [1, 2, 3]})
    calls = []
    monkeypatch.setattr(ingest, "_download_csv", lambda url: calls.append(url) or fresh.copy())
    ingest.cache_folder()
    (tmp_path / "cache" / "SolasHMDA.csv").write_bytes(b"\xff\xfe\x00garbage\n\"unclosed")
    pd.testing.assert_frame_equal(ingest.load_online_data("SolasHMDA"), fresh)
    assert calls == [ingest.DATA_LINK["SolasHMDA"]]
    pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "cache" / "SolasHMDA.csv"), fresh)


def test_failed_write_leaves_no_file(tmp_path, monkeypatch):
    monkeypatch.setattr(ingest, "_download_csv", lambda url: pd.DataFrame({"a": [1]}))

    def broken_to_csv(self, *args, **kwargs):
        args[0].write("a\n1\n")
        raise OSError("disk full")

    monkeypatch.setattr(pd.DataFrame, "to_csv", broken_to_csv)
    with pytest.raises(OSError, match="disk full"):
        ingest.load_online_data("SimuCredit")
    assert os.listdir(tmp_path / "cache") == []


def test_package_folder_by_default(tmp_path, monkeypatch):
    package_folder = tmp_path / "pkg" / "kelvra" / "dataset"
    monkeypatch.setattr(ingest, "CACHE_DIR", None)
    monkeypatch.setattr(ingest, "_package_cache_folder", lambda: str(package_folder))
    assert ingest.check_exist("BikeSharing")[1] == str(package_folder / "BikeSharing.csv")
    assert package_folder.is_dir()


def test_read_only_install_falls_back_to_user_cache(tmp_path, monkeypatch):
    blocker = tmp_path / "site-packages"
    blocker.write_text("not a folder")  # the package folder cannot be made below a file
    monkeypatch.setattr(ingest, "CACHE_DIR", None)
    monkeypatch.setattr(ingest, "_package_cache_folder", lambda: str(blocker / "dataset"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "user"))
    assert ingest.load_online_data("Friedman").shape == (2000, 11)
    assert ingest.check_exist("TaiwanCredit")[1] == str(
        tmp_path / "user" / "kelvra" / "dataset" / "TaiwanCredit.csv")


def test_no_writable_folder_raises(tmp_path, monkeypatch):
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    monkeypatch.setattr(ingest, "CACHE_DIR", None)
    monkeypatch.setattr(ingest, "_package_cache_folder", lambda: str(blocker / "a"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocker / "b"))
    with pytest.raises(OSError):
        ingest.load_online_data("Friedman")


def test_store_address_must_be_https(monkeypatch):
    monkeypatch.setitem(ingest.DATA_LINK, "BikeSharing", "http://127.0.0.1:9/BikeSharing.csv")
    with pytest.raises(KelvraError, match="https"):
        ingest.load_online_data("BikeSharing")


def test_links_follow_the_store_setting():
    links = utils.store_links("https://mirror.test/data")
    assert links["SolasHMDA"] == "https://mirror.test/data/SolasHMDA.csv"
    assert set(utils.DATA_LINK) == set(utils.DOWNLOAD_KEYS) == set(ingest.DATA_LINK_INTERNAL)
    assert ingest.DATA_LINK is utils.DATA_LINK


@pytest.mark.parametrize("loaded, start", [(1, "The sample holds 1 row, not 3:"), (2, "The sample holds 2 rows, not 3:")])
def test_a_short_stratified_sample_counts_its_rows_in_words(loaded, start):
    note = ingest._short_strata_note(["B"], np.array([loaded]), np.array([3]), loaded, 3)
    assert note.startswith(start)
