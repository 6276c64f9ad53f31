"""Pages of one experiment follow what the experiment holds: they say what a change reset
and refuse to act on work that is gone."""

import datetime

import ipywidgets as widgets

import kelvra
import kelvra.dashboard.checkup_board  # noqa: F401 - the pages are loaded before the recorder patches them
import kelvra.dashboard.estimator_board  # noqa: F401
import kelvra.dashboard.records_board  # noqa: F401
from kelvra.dashboard.component import form_columns
from kelvra.utils import TestResult

from .conftest import find, walk as _walk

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


OUT_OF_DATE = "This page is out of date: {} was reset. Open it again."


def test_training_page_refuses_its_actions_after_a_new_preparation(shown, recorder, small_frame):
    exp = _prepared_with_a_model(small_frame)
    exp.model_train()
    card = shown[-1]
    reg_out, reg_cap_out = card.children[5].children[1], card.children[5].children[3]
    (box,) = recorder.items(reg_out)
    box.children[0].value = "glm"
    # A new split resets the models the page offers.
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, silent=True)
    box.children[1].click()
    # Said once for the card, under RUN, whichever button is pressed.
    cap_out = card.children[2].children[2]
    assert recorder.notices(cap_out) == [(OUT_OF_DATE.format("the preparation"), "error")]
    assert recorder.notices(reg_cap_out) == []
    assert exp.model_api.registered_pipeline == {} and exp.model_api.training_record == {}
    run_row = recorder.items(card.children[0].children[0].children[2])[0]
    run_row.children[1].click()
    assert recorder.notices(cap_out) == [(OUT_OF_DATE.format("the preparation"), "error")]
    assert recorder.notices(reg_cap_out) == []
    # A page opened after the change acts as usual.
    exp.model_train(model="glm")
    exp.model_train()
    card = shown[-1]
    (box,) = recorder.items(card.children[5].children[1])
    box.children[0].value = "glm"
    box.children[1].click()
    assert recorder.notices(card.children[5].children[3]) == [("Register glm Done", "info")]


def test_model_page_stops_computing_for_a_model_of_replaced_data(shown, recorder, small_frame):
    exp = _prepared_with_a_model(small_frame)
    exp.model_diagnose()
    page = recorder.items(shown[-1].children[1])[-1]
    exp.data_loader(data=small_frame)
    dataset_choice = find(page, widgets.Dropdown, options=("Training", "Testing"))[0]
    dataset_choice.value = "Training"
    # Said once, under the card's tab bar, in place of the tab's page.
    assert recorder.notices(shown[-1].children[1]) == [(OUT_OF_DATE.format("the data"), "error")]
    areas = [w for w in _walk(page) if isinstance(w, widgets.Output)]
    assert [n for area in areas for n in recorder.notices(area)] == []


def test_data_pages_refuse_actions_only_after_new_data(shown, recorder, small_frame):
    exp = _prepared_with_a_model(small_frame)
    exp.data_summary()
    summary = shown[-1]
    exp.data_prepare()
    prepare = shown[-1]
    update = form_columns(prepare.children[0])[-1].children[1].children[0]
    # A new preparation (in code or on the page) leaves both data pages working.
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, silent=True)
    update.click()
    assert recorder.notices(prepare.children[-1])[0] == ("Update Data Preparation Done", "info")
    exclude_box, cap_out = summary.children[5], summary.children[6]
    exclude_box.children[1].value = "c"
    exclude_box.children[2].children[0].click()
    assert recorder.notices(cap_out)[0] == ('Excluded attribute "c"', "info")
    # New data: both refuse, and change nothing of the new data.
    exp.data_loader(data=small_frame)
    update.click()
    assert recorder.notices(prepare.children[-1]) == [(OUT_OF_DATE.format("the data"), "error")]
    exclude_box.children[1].value = "b"
    exclude_box.children[2].children[0].click()
    assert recorder.notices(cap_out) == [(OUT_OF_DATE.format("the data"), "error")]
    assert exp.dataset.excluded_feature == [] and exp.dataset.train_idx is None


def test_pages_stay_current_when_the_trained_model_itself_is_registered(shown, recorder, small_frame):
    exp = _prepared_with_a_model(small_frame)
    exp.model_diagnose("glm")
    diagnose = recorder.items(shown[-1].children[1])[-1]
    exp.model_train()
    card = shown[-1]
    reg_out, reg_cap_out = card.children[5].children[1], card.children[5].children[3]
    (box,) = recorder.items(reg_out)
    box.children[0].value = "glm"
    box.children[1].click()
    assert recorder.notices(reg_cap_out) == [("Register glm Done", "info")]
    # The training page made the registration: it trains on.
    find(card, widgets.Checkbox, description="GLM")[0].value = True
    run_row = recorder.items(card.children[0].children[0].children[2])[0]
    run_row.children[1].click()
    assert not [n for n in recorder.notices(card.children[2].children[2]) if "out of date" in n[0]]
    assert sorted(exp.model_api.training_record) == ["glm", "glm_v2"]
    # The diagnostics of "glm", opened before, still show the same model: they compute on.
    find(diagnose, widgets.Dropdown, options=("Training", "Testing"))[0].value = "Training"
    notices = [n for area in _walk(diagnose) if isinstance(area, widgets.Output) for n in recorder.notices(area)]
    assert not [n for n in notices if "out of date" in n[0]]
    # A training in code of a name the training page shows puts it out of date too.
    from sklearn.linear_model import Ridge

    assert exp.model_train(model=Ridge(), name="glm_v2").msg is None
    run_row.children[1].click()
    assert recorder.notices(card.children[2].children[2]) == [
        ('This page is out of date: the model "glm_v2" was trained again. Open it again.', "error")]
