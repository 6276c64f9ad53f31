"""Pages of one experiment follow what the experiment holds: they say what a change reset
and refuse to act on work that is gone."""

import datetime

import ipywidgets as widgets

import kelvra
import kelvra.dashboard.records_board  # noqa: F401 - loaded before the recorder patches the pages
from kelvra.utils import TestResult

from .conftest import find

RESET = "The new data reset the preparation (target and split) and the 1 trained or registered models."


def _prepared_with_a_model(frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model="glm")
    return exp


def test_loader_page_says_what_new_data_reset(shown, recorder, small_frame, monkeypatch):
    exp = _prepared_with_a_model(small_frame)
    monkeypatch.setattr(exp.data_api, "load_online_data", lambda name, mode=None: TestResult(data=small_frame))
    exp.data_loader()
    select, area = shown[-1].children
    select.value = "Friedman"
    (cap_out,) = recorder.items(area)
    assert recorder.notices(cap_out) == [(RESET, "info")]
    # Loading again over unprepared data resets nothing, and says nothing.
    select.value = "Select Data"
    select.value = "Friedman"
    assert recorder.notices(cap_out) == []

    # An uploaded table says the same.
    exp = _prepared_with_a_model(small_frame)
    exp.data_loader()
    select, area = shown[-1].children
    select.value = "Upload new data"
    upload_all, _ = recorder.items(area)
    upload = find(upload_all, widgets.FileUpload)[0]
    content = small_frame.to_csv(index=False).encode()
    upload.value = ({"name": "f.csv", "type": "text/csv", "size": len(content), "content": memoryview(content),
                     "last_modified": datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)},)
    assert recorder.notices(upload_all.children[1]) == [(RESET, "info")]
