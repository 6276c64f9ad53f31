"""The facade's calls without arguments open the dashboard pages inside a notebook."""

import ipywidgets as widgets
import numpy as np
import pandas as pd

import kelvra
import kelvra.dashboard.records_board  # noqa: F401 - loaded before the recorder patches the pages
from kelvra.dashboard.component import form_columns


def test_data_pages_open_without_arguments(shown, recorder, small_frame):
    exp = kelvra.Experiment()
    assert exp.data_loader() is None
    chooser = shown[-1]
    assert "Upload new data" in chooser.children[0].options and "Select Data" == chooser.children[0].value
    assert exp.data_loader(data=small_frame).msg is None
    assert exp.data_summary() is None and isinstance(shown[-1].children[1], widgets.Tab)
    assert exp.data_prepare() is None and "card" in shown[-1]._dom_classes
    assert exp.data_api.data_prepared


def test_calls_with_arguments_stay_ordinary(shown, small_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=small_frame)
    assert exp.data_summary(silent=True).data["Shape"] == (60, 5)
    assert exp.data_prepare(target="y", silent=True).msg is None
    assert shown == []


def _prepared_with_a_model(small_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=small_frame)
    exp.data_summary(feature_exclude=["c"], silent=True)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, random_state=3, silent=True)
    exp.model_train(model="glm")
    return exp


def test_opening_the_data_pages_keeps_the_work(shown, recorder, small_frame):
    exp = _prepared_with_a_model(small_frame)
    split = exp.dataset.train_idx
    assert exp.data_summary() is None and exp.data_prepare() is None
    prepare_page = shown[-1]
    assert exp.dataset.excluded_feature == ["c"] and exp.dataset.target_name == "y"
    assert np.array_equal(exp.dataset.train_idx, split) and exp.dataset.random_state == 3
    assert list(exp.model_api.training_record) == ["glm"]
    # The preparation form starts from the preparation held.
    form = form_columns(prepare_page.children[0])
    assert (form[1].children[0].value, form[4].children[1].value, form[7].children[1].value) == ("y", 3, 0.3)
    assert recorder.notices(prepare_page.children[-1]) == [("Current Data Preparation Kept", "info")]


def test_a_page_action_says_what_it_reset(shown, recorder, small_frame):
    exp = _prepared_with_a_model(small_frame)
    exp.data_summary()
    page = shown[-1]
    exclude_box, cap_out = page.children[5], page.children[6]
    exclude_box.children[1].value = "b"
    exclude_box.children[2].children[0].click()
    assert recorder.notices(cap_out) == [
        ('Excluded attribute "b"', "info"),
        ("The column types or exclusions changed, which reset the preparation (target and split) and the 1 "
         'trained or registered models. Run "data_prepare" again.', "info")]
    assert exp.dataset.excluded_feature == ["c", "b"]
    # On the preparation page, UPDATE with other settings names the models it reset.
    exp.data_prepare(target="y", silent=True)
    exp.model_train(model="glm")
    exp.data_prepare()
    page = shown[-1]
    form = form_columns(page.children[0])
    form[4].children[1].value = 5
    form[-1].children[1].children[0].click()
    assert recorder.notices(page.children[-1]) == [
        ("Update Data Preparation Done", "info"),
        ("The new preparation reset the 1 trained or registered models.", "info")]


def test_the_fairness_page_starts_from_a_study_run_in_code(shown, recorder, credit_frame):
    from sklearn.linear_model import LogisticRegression

    exp = kelvra.Experiment()
    exp.data_loader(data=credit_frame)
    exp.data_prepare(target="default", task_type="classification", silent=True)
    exp.model_train(model=LogisticRegression(), name="logit")
    study = dict(group_category=["gender"], reference_group=["male"], protected_group=["female"])
    assert exp.model_fairness(model="logit", show="metrics", favorable_class=0, favorable_threshold=0.3,
                              **study).msg is None
    assert exp.model_fairness(model="logit") is None
    setting = exp._services[("fairness", "logit")][1]
    # Building the page binds its controls to the service: they must hand back the study's outcome.
    assert (setting.favorable_class, setting.favorable_threshold) == (0, 0.3)
    assert exp.model_fairness(model="logit", show="metrics", metric="Precision", **study).msg is None


def test_the_summary_page_names_text_in_numeric_columns(shown, recorder, small_frame):
    frame = small_frame.assign(a=small_frame["a"].astype(object))
    frame.loc[3, "a"] = "n/a"
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary()
    ((text, kind),) = recorder.notices(shown[-1].children[-1])
    assert kind == "info" and text.startswith('These columns look numeric but hold text, so they are categorical: '
                                              '"a" ("n/a").')


def test_the_summary_page_names_a_likely_identifier(shown, recorder):
    rows = 60
    frame = pd.DataFrame({"id": [f"C{i}" for i in range(rows)], "x": np.arange(rows) % 7, "y": np.arange(rows) * 0.5})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary()
    ((text, kind),) = recorder.notices(shown[-1].children[-1])
    assert kind == "info" and text == (f'The column "id" holds a different value in each of the {rows} rows, likely '
                                       'an identifier: no model can learn from it. Exclude it with '
                                       'data_summary(feature_exclude=["id"]) before data_prepare.')


def test_single_model_pages_name_their_model_and_open_on_the_same_default(shown, small_frame, monkeypatch):
    from sklearn.linear_model import LinearRegression

    from kelvra import experiment

    names = []
    monkeypatch.setattr(experiment, "_show_model_name", names.append)
    exp = kelvra.Experiment()
    exp.data_loader(data=small_frame)
    exp.data_prepare(target="y", silent=True)
    x, y, _ = exp.model_api.make_pipeline(None).get_data(train=True)
    # Only a registered model: every page opens on it (trained models would come first).
    assert exp.register(model=LinearRegression().fit(x, y), name="ols").msg is None
    for open_page in (exp.model_diagnose, exp.model_explain, exp.segmented_diagnose, exp.model_fairness):
        assert open_page() is None, open_page.__name__
    assert names == ["ols"] * 4 and len(shown) == 4
