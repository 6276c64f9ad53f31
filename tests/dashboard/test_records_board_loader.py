"""The dataset chooser and the CSV upload page, fired on the widget objects."""

import datetime
import io

import ipywidgets as widgets
import numpy as np
import pandas as pd
import pytest

from kelvra.dashboard import records_board
from kelvra.dashboard.records_board import DataLoaderPanel
from kelvra.data.base import DataSet
from kelvra.exceptions import KelvraError
from kelvra.utils import TestResult, safe_execute
from kelvra.workflow.records_service import DataAPI

from .conftest import find, html_texts

XSS = "<img src=x onerror=window.__xss=1>"


class StoreService(DataAPI):
    """A data service whose store holds the given tables by name (or is unreachable)."""

    def __init__(self, tables, mode="external"):
        super().__init__(mode=mode)
        self.tables, self.fetches, self.reachable = tables, [], True

    @safe_execute
    def load_online_data(self, dataset, mode="external"):
        self.fetches.append((dataset, mode))
        if not self.reachable:
            raise KelvraError("Loading Fail: No network.")
        return TestResult(data=self.tables.get(dataset))


def _v8_change(content, name="f.csv"):
    return ({"name": name, "type": "text/csv", "size": len(content), "content": memoryview(content),
             "last_modified": datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)},)


def _open_upload(panel, recorder):
    page = panel.ingester_panel(["Upload new data"])
    page.children[0].value = "Upload new data"
    upload_all, out = recorder.items(page.children[1])
    upload = find(upload_all, widgets.FileUpload)[0]
    header = find(upload_all, widgets.Checkbox)[0]
    cap_out = upload_all.children[1]
    return upload, header, cap_out, out


def test_chooser_page_and_shared_default(recorder):
    service = StoreService({})
    panel = DataLoaderPanel(service)
    page = panel.ingester_panel()
    panel.ingester_panel()
    assert DataLoaderPanel.ingester_panel.__defaults__[0] == []
    select = page.children[0]
    assert select.options == ("Select Data",) and select.layout.width == "20%"
    names = ["Friedman", "Upload new data", "Friedman"]
    page = panel.ingester_panel(names)
    assert page.children[0].options == ("Select Data", *names) and names == ["Friedman", "Upload new data", "Friedman"]
    assert recorder.items(page.children[1]) == [] and service.fetches == []
    with pytest.raises(TypeError):
        DataLoaderPanel()
    # A single name is refused rather than offered one character per entry.
    for wrong in ("Friedman", ("Friedman",), ["Friedman", 3]):
        with pytest.raises(KelvraError, match="^data_list should be a list of dataset names.$"):
            panel.ingester_panel(wrong)


def test_fetch_shows_the_table_and_keeps_the_mode(recorder, small_frame):
    service = StoreService({"Small": small_frame, "Tiny": small_frame.head(3)}, mode="internal")
    page = DataLoaderPanel(service).ingester_panel(["Small", "Tiny"])
    select, area = page.children
    select.value = "Small"
    (cap_out,) = recorder.items(area)
    (table,) = recorder.items(cap_out)
    assert table is service.get_dataframe() and table.shape == (60, 5)
    assert service.fetches == [("Small", "internal")] and service.mode == "internal"
    select.value = "Select Data"
    assert recorder.items(area) == [cap_out]  # the table stays in view
    select.value = "Tiny"
    assert recorder.items(cap_out)[0].shape == (3, 5)


def test_failed_fetch_replaces_the_old_table_with_the_message(recorder, small_frame):
    service = StoreService({"Small": small_frame, "Other": small_frame})
    select, area = DataLoaderPanel(service).ingester_panel(["Small", "Other"]).children
    select.value = "Small"
    held = service.dataset
    service.reachable = False
    select.value = "Other"
    (cap_out,) = recorder.items(area)
    assert recorder.notices(cap_out) == [("Loading Fail: No network.", "error")]
    assert not any(isinstance(item, pd.DataFrame) for item in recorder.items(cap_out))
    assert service.dataset is held


def test_fetch_refused_by_the_dataset_shows_its_message(recorder):
    service = StoreService({"Empty": pd.DataFrame()})
    select, area = DataLoaderPanel(service).ingester_panel(["Empty", "Nameless"]).children
    select.value = "Empty"
    (cap_out,) = recorder.items(area)
    ((text, kind),) = recorder.notices(cap_out)
    assert kind == "error" and service.dataset is None
    select.value = "Nameless"
    assert recorder.notices(cap_out) == [("No dataset is named Nameless.", "error")]


def test_upload_page_tree(recorder):
    upload, header, cap_out, out = _open_upload(DataLoaderPanel(StoreService({})), recorder)
    assert upload.accept == ".csv" and upload.multiple is False and upload.description == "Upload Data"
    assert (upload.layout.width, upload.layout.height) == ("30%", "50px")
    assert header.value is True and header.description == "With Header" and header.indent is True
    assert isinstance(out, widgets.Output) and recorder.items(out) == []


CSV = ("{},b,y\n1,2,3\n4,5,6\n7,8,9\n".format(XSS)).encode()


@pytest.mark.parametrize("version_text, change", [
    ("8.1.5", lambda content: _v8_change(content)),
    ("7.7.1", lambda content: {"f.csv": {"content": content}}),
])
def test_upload_reads_both_value_formats(recorder, monkeypatch, version_text, change):
    service = StoreService({})
    panel = DataLoaderPanel(service)
    monkeypatch.setattr(widgets, "__version__", version_text)
    upload, header, cap_out, out = _open_upload(panel, recorder)
    # Under 7.x the observer receives the mapping format; fire it directly.
    observer = upload._trait_notifiers["value"]["change"][-1]
    observer({"new": change(CSV), "name": "value", "owner": upload})
    assert upload.disabled and panel.content == CSV
    (table,) = recorder.items(cap_out)
    assert list(table.columns) == [XSS, "b", "y"] and table.shape == (3, 3)
    # The notebook shows the frame through pandas, which escapes labels.
    assert XSS not in table._repr_html_() and "&lt;img" in table._repr_html_()


def test_header_toggle_rereads_the_stored_bytes(recorder):
    service = StoreService({})
    panel = DataLoaderPanel(service)
    upload, header, cap_out, out = _open_upload(panel, recorder)
    header.value = False
    assert recorder.items(out) == [] and not hasattr(panel, "content")  # nothing uploaded yet
    header.value = True
    upload.value = _v8_change(CSV)
    header.value = False
    shown, = recorder.items(out)
    assert isinstance(shown, np.ndarray) and shown.shape == (4, 3)
    assert service.get_dataframe().shape == (4, 3)
    assert [str(c) for c in service.get_dataframe().columns] == list(service.dataset.columns)
    header.value = True
    assert service.get_dataframe().shape == (3, 3)
    # A rebuilt upload page reads the stored file at once, with a header row.
    service.ingest(data=pd.DataFrame({"q": [1, 2, 3]}))
    _open_upload(panel, recorder)
    assert list(service.get_dataframe().columns)[1:] == ["b", "y"]


def test_byte_order_mark_is_not_part_of_the_first_name(recorder):
    service = StoreService({})
    upload, *_ = _open_upload(DataLoaderPanel(service), recorder)
    upload.value = _v8_change(b"\xef\xbb\xbftarget,x\n1,2\n3,4\n")
    assert list(service.get_dataframe().columns) == ["target", "x"]


RAGGED = "Line 2 has 4 fields where the first line has 2: the file is not a regular CSV table."


@pytest.mark.parametrize("content, message", [
    ("caf\u00e9,x\n1,2\n".encode("latin-1"), "The file is not UTF-8 text."),
    (b"", "The file holds no data."),
    (b'a,b\n"1,2\n', "The file is not a readable CSV table."),
    # pandas would take the long row's first fields as an index and shift its values.
    (b"x,y\n1,2,3,4\n5,6\n7,8\n", RAGGED),
    (b"x,y\n1,2\n3,4,5\n", "Line 3 has 3 fields where the first line has 2: the file is not a "
                            "regular CSV table."),
])
def test_unreadable_upload_says_why_and_takes_another_file(recorder, small_frame, content,
                                                           message):
    service = StoreService({})
    service.ingest(data=small_frame)
    held = service.dataset
    panel = DataLoaderPanel(service)
    upload, header, cap_out, out = _open_upload(panel, recorder)
    upload.value = _v8_change(content)
    items = recorder.items(cap_out)
    assert html_texts(items[:1]) == ["Loading..."] and recorder.notices(cap_out) == [(message, "error")]
    assert service.dataset is held
    # The refused file is let go: the same page takes a corrected one.
    assert not upload.disabled and upload.value == ()
    header.value = False  # the stored file fails again, in the header area
    assert recorder.notices(out) == [(message, "error")] and service.dataset is held
    header.value = True
    upload.value = _v8_change(b"x,y\n1,2\n5,6\n")
    assert upload.disabled
    assert service.get_dataframe().to_dict("list") == {"x": [1, 5], "y": [2, 6]}


def test_rows_ending_in_a_delimiter_keep_their_values(recorder):
    service = StoreService({})
    upload, *_ = _open_upload(DataLoaderPanel(service), recorder)
    upload.value = _v8_change(b"x,y\n1,2,\n3,4,\n")
    assert service.get_dataframe().to_dict("list") == {"x": [1, 3], "y": [2, 4]}


@pytest.mark.parametrize("content", [
    b"9007199254740993,2.5\n2,0.5\n3,\n",  # an id of whole numbers beside decimals: neither takes the other's type
    b"True,1\n,2\nFalse,3\n",  # yes/no with a gap: categories, as with a header row, not the numbers 1.0/0.0
], ids=["whole numbers", "bools with a gap"])
def test_header_less_columns_load_as_pandas_reads_them(recorder, content):
    service = StoreService({})
    upload, header, *_ = _open_upload(DataLoaderPanel(service), recorder)
    header.value = False
    upload.value = _v8_change(content)
    loaded = service.get_dataframe()
    expected = pd.read_csv(io.BytesIO(content), header=None)
    assert loaded.dtypes.tolist() == expected.dtypes.tolist()
    for position in range(expected.shape[1]):
        assert loaded.iloc[:, position].tolist() == pytest.approx(expected.iloc[:, position].tolist(), nan_ok=True,
                                                                  rel=0, abs=0)
    with_header = DataSet(data=expected)
    assert list(service.dataset.meta_info.values()) == list(with_header.meta_info.values())


def test_rows_without_columns_are_refused_with_the_service_message(recorder):
    service = StoreService({})
    upload, header, cap_out, out = _open_upload(DataLoaderPanel(service), recorder)
    upload.value = _v8_change(b"a,b\n")
    ((text, kind),) = recorder.notices(cap_out)
    assert kind == "error" and service.dataset is None


@pytest.mark.parametrize("text, expected", [("7.7.1", False), ("8.0.0rc1", False), ("8.0.0", True), ("8.1.5", True)])
def test_widgets_version_switch(text, expected):
    assert records_board._widgets_8_or_later(text) is expected
