"""The Experiment facade's data road, over the data workflow service."""

import importlib.util
import sys
import types

import numpy as np
import pandas as pd
import pytest

import kelvra
from kelvra import experiment as experiment_module
from kelvra.config.misc_settings import DATASET_NAMES
from kelvra.data import ingest
from kelvra.workflow import records_service


@pytest.fixture(autouse=True)
def _quiet(tmp_path, monkeypatch):
    monkeypatch.setattr(ingest, "CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setattr(records_service, "display", lambda *a: None)
    monkeypatch.setattr(experiment_module, "_in_notebook", lambda: False)


def test_data_road_on_friedman():
    exp = kelvra.Experiment()
    loaded = exp.data_loader(data="Friedman")
    assert loaded.msg is None and loaded.data.shape == (2000, 11)
    assert exp.dataset is exp.data_api.dataset and loaded.data.equals(exp.dataset.data)
    summary = exp.data_summary(feature_exclude=["X9"], silent=True)
    assert summary.msg is None and summary.data["Shape"] == (2000, 11)
    prepared = exp.data_prepare(target="target", task_type="regression", split_method="random",
                                test_ratio=0.2, random_state=0, silent=True)
    assert prepared.msg is None and prepared.data["Value"][3] == "regression"
    selected = exp.feature_select(method="cor", threshold=0.2)
    assert selected.msg is None and list(selected.data.columns) == ["Feature name", "Coefficient",
                                                                    "Selected"]
    assert exp.dataset.feature_names == exp.data_api.fs["selected_features"]
    assert "X9" not in exp.dataset.feature_names_user_select


@pytest.mark.parametrize("kwargs, message", [
    (dict(data="friedman"), "Unsupported value of data"),
    (dict(data=12), "data should be"),
    (dict(), "data should be"),
    (dict(data="Friedman", spark_path="/tmp/x"), "either data or spark_path"),
    (dict(data=pd.DataFrame()), "at least one row"),
])
def test_loader_refusals_keep_the_data(kwargs, message):
    exp = kelvra.Experiment()
    exp.data_loader(data=pd.DataFrame({"a": [1, 2], "b": [3, 4]}))
    kept = exp.dataset
    result = exp.data_loader(**kwargs)
    assert message in result.msg and exp.dataset is kept


def test_frame_is_copied_in():
    frame = pd.DataFrame({"a": np.arange(10.0), "t": np.arange(10.0) * 2})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    frame.loc[0, "a"] = 99.0
    assert exp.dataset.data.loc[0, "a"] == 0.0


def test_steps_need_their_predecessors():
    exp = kelvra.Experiment()
    assert exp.data_summary().msg == 'Need to run "data_loader" first.'
    exp.data_loader(data="CoCircles")
    exp.data_prepare(target="target", silent=True)
    assert exp.data_api.data_prepared
    # The service's flag survives a new dataset; the facade asks the data.
    exp.data_loader(data="Friedman")
    assert exp.data_api.data_prepared
    assert exp.feature_select(method="cor").msg == 'Need to run "data_prepare" first.'


def test_panels_in_a_notebook(monkeypatch):
    shown = []
    monkeypatch.setattr(experiment_module, "_in_notebook", lambda: True)
    monkeypatch.setattr(experiment_module, "_show", shown.append)

    class DataLoaderPanel:
        def __init__(self, records_service, state_watch=None):
            self.records_service = records_service

        def ingester_panel(self, data_list):
            return ("loader", self.records_service, data_list)

    class DataPanel:
        def __init__(self, records_service, platform, state_watch=None, out_of_date=None):
            self.args = (records_service, platform)

        def data_summary_panel(self):
            return ("summary",) + self.args

        def data_prepare_panel(self):
            return ("prepare",) + self.args

    board = types.ModuleType("kelvra.dashboard.records_board")
    board.DataLoaderPanel, board.DataPanel = DataLoaderPanel, DataPanel
    # The stand-in boards open in the real page frame, whatever this worker imported before.
    import kelvra.dashboard.utils as page_frame
    monkeypatch.setitem(sys.modules, "kelvra.dashboard", types.ModuleType("kelvra.dashboard"))
    monkeypatch.setitem(sys.modules, "kelvra.dashboard.utils", page_frame)
    monkeypatch.setitem(sys.modules, "kelvra.dashboard.records_board", board)
    exp = kelvra.Experiment(platform="colab")
    assert exp.data_loader() is None
    assert shown[-1] == ("loader", exp.data_api, list(DATASET_NAMES) + ["Upload new data"])
    exp.data_loader(data="CoCircles")
    exp.data_summary()
    exp.data_prepare()
    assert shown[-2:] == [("summary", exp.data_api, "colab"), ("prepare", exp.data_api, "colab")]
    # With arguments the service runs as from code.
    assert exp.data_summary(silent=True).data["Shape"] == (2000, 3)


def test_calls_without_arguments_in_a_kernel_without_dashboards(monkeypatch):
    # A notebook kernel, but no dashboard package: the calls run as from code.
    import IPython

    class ZMQInteractiveShell:
        pass

    monkeypatch.setattr(IPython, "get_ipython", lambda: ZMQInteractiveShell())
    find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: None if name == "kelvra.dashboard" else find_spec(name, *a))
    exp = experiment_module.Experiment()
    assert exp.data_loader().msg == "data should be a dataset name, a DataFrame or a 2-D array."
    exp.data_loader(data="Friedman")
    assert exp.data_summary(silent=False).msg is None


def _prepared_with_models(frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(feature_type={"X4": "categorical"}, feature_exclude=["X3"], silent=True)
    exp.data_prepare(target="target", silent=True)
    exp.feature_select(method="cor", threshold=0.1)
    exp.model_train(model="glm")
    return exp


def _with_a_note(call):
    """The service call, its results carrying a note of their own."""
    def noted(*args, **kwargs):
        result = call(*args, **kwargs)
        result.msg, result.msg_type = "A note of the service.", "info"
        return result
    return noted


@pytest.mark.parametrize("service_call, facade_call, reset", [
    ("data_summary", lambda exp: exp.data_summary(feature_exclude=["X2"], silent=True),
     "The column types or exclusions changed, which reset the preparation (target and split), the feature "
     'selection and the 1 trained or registered models. Run "data_prepare" again.'),
    ("prepare_data", lambda exp: exp.data_prepare(target="target", random_state=1, silent=True),
     "The new preparation reset the feature selection and the 1 trained or registered models."),
])
def test_a_result_with_a_note_still_says_what_was_reset(friedman_frame, monkeypatch, service_call, facade_call,
                                                        reset):
    exp = _prepared_with_models(friedman_frame)
    monkeypatch.setattr(exp.data_api, service_call, _with_a_note(getattr(exp.data_api, service_call)))
    result = facade_call(exp)
    assert result.msg == f"A note of the service. {reset}" and result.msg_type == "info"
    assert result.data is not None


def test_a_summary_that_changes_nothing_keeps_the_work(friedman_frame):
    exp = _prepared_with_models(friedman_frame)
    dataset, features = exp.dataset, list(exp.dataset.feature_names)
    split, api = dataset.train_idx, exp.model_api
    same = exp.data_summary(feature_type={"X4": "categorical"}, feature_exclude=["X3"], silent=True)
    assert same.msg is None and same.data["Shape"] == (400, 6)
    assert np.array_equal(dataset.train_idx, split) and dataset.feature_names == features
    assert exp.model_api is api and "glm" in api.training_record and exp.data_api.data_prepared
    assert exp.model_diagnose(model="glm", show="accuracy_table").msg is None


@pytest.mark.parametrize("kwargs, reset", [
    (dict(feature_type={"X4": "categorical"}),
     "the preparation (target and split), the feature selection and the 1 trained or registered models"),
    (dict(feature_exclude=["X3"]),
     "the preparation (target and split), the feature selection and the 1 trained or registered models"),
])
def test_a_summary_that_changes_the_metadata_says_what_it_reset(friedman_frame, kwargs, reset):
    exp = _prepared_with_models(friedman_frame)
    changed = exp.data_summary(silent=True, **kwargs)
    assert changed.msg == (f"The column types or exclusions changed, which reset {reset}. "
                           'Run "data_prepare" again.')
    assert changed.msg_type == "info" and changed.data["Shape"] == (400, 6)
    assert exp.dataset.train_idx is None
    again = exp.data_summary(silent=True, **kwargs)
    assert again.msg is None  # nothing prepared was left to reset


@pytest.mark.parametrize("kwargs, message", [
    (dict(feature_type={"X4": "categorical", "nope": "numerical"}), "nope is not a column of the data."),
    (dict(feature_type={"X4": "categorical"}, feature_exclude=["X3", "target"]),
     "target is the target, never a feature."),
])
def test_a_refused_summary_keeps_the_work(friedman_frame, kwargs, message):
    exp = _prepared_with_models(friedman_frame)
    split, api = exp.dataset.train_idx, exp.model_api
    refused = exp.data_summary(silent=True, **kwargs)
    assert refused.msg == message
    assert np.array_equal(exp.dataset.train_idx, split) and exp.dataset.meta_info["X4"] == "categorical"
    assert exp.dataset.excluded_feature == ["X3"] and exp.dataset.target_name == "target"
    assert exp.model_api is api and "glm" in api.training_record


def test_a_target_prepared_while_excluded_keeps_its_exclusion(friedman_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_summary(feature_exclude=["target"], silent=True)
    exp.data_prepare(target="target", silent=True)
    # Asking for the exclusions the data already have keeps the preparation.
    assert exp.data_summary(feature_exclude=["target"], silent=True).msg is None
    assert exp.dataset.target_name == "target"


def test_integer_column_names_are_named_by_their_text():
    frame = pd.DataFrame(np.random.default_rng(0).normal(size=(60, 4)))
    exp = kelvra.Experiment()
    loaded = exp.data_loader(data=frame)
    assert loaded.msg == 'The columns are named by their text from now on: "0", "1", "2", "3".'
    assert loaded.msg_type == "info" and list(loaded.data.columns) == ["0", "1", "2", "3"]
    assert exp.data_prepare(target=3, silent=True).msg == 'The columns are named by their text: use target="3".'
    assert exp.data_summary(feature_exclude=[2], silent=True).msg == (
        '2 is not a column of the data. Columns are named by their text: use "2".')
    assert exp.data_prepare(target="3", silent=True).msg is None


def test_a_prediction_name_clash_is_refused_at_preparation(friedman_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame.assign(target_predict=1.0))
    assert exp.data_prepare(target="target", silent=True).msg == (
        'The feature "target_predict" clashes with the name of the prediction of target "target": rename or '
        "exclude it.")
    exp.data_summary(feature_exclude=["target_predict"], silent=True)
    assert exp.data_prepare(target="target", silent=True).msg is None


def test_a_selection_that_keeps_no_feature_says_what_to_change(friedman_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_prepare(target="target", silent=True)
    features = list(exp.dataset.feature_names)
    refused = exp.feature_select(method="cor", threshold=0.99)
    assert refused.msg == ('The selection by "cor" with threshold 0.99 keeps no feature, and model training '
                           "requires at least one: choose a smaller threshold.")
    assert exp.dataset.feature_names == features


@pytest.mark.parametrize("mode, variables", [
    ("external", "KELVRA_DATA_URL or KELVRA_DATA_URL_INTERNAL (both are tried, KELVRA_DATA_URL's store first)"),
    ("internal", "KELVRA_DATA_URL_INTERNAL or KELVRA_DATA_URL (both are tried, "
                 "KELVRA_DATA_URL_INTERNAL's store first)"),
])
def test_a_missing_store_address_names_every_variable_tried(monkeypatch, mode, variables):
    # The addresses in force when neither environment variable is set; the
    # loader falls back to the other mode's store, so both variables count.
    monkeypatch.setitem(ingest.DATA_LINK, "TaiwanCredit", "https://datasets.kelvra.example/TaiwanCredit.csv")
    monkeypatch.setitem(ingest.DATA_LINK_INTERNAL, "TaiwanCredit",
                        "https://datasets.internal.kelvra.example/TaiwanCredit.csv")
    result = kelvra.Experiment().data_loader(data="TaiwanCredit", mode=mode)
    assert result.msg == ('No dataset store address is set, so "TaiwanCredit" cannot be downloaded: set the '
                          f"environment variable {variables} to the address of a store that holds it "
                          "(before importing kelvra), or load the table yourself and pass it as data.")


def test_selection_failures_come_back_as_messages(friedman_frame, monkeypatch):
    from kelvra.data import selection

    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    exp.data_prepare(target="target", silent=True)
    assert exp.feature_select(method="cor", figsize=(-1, 3)).msg == (
        "figsize should be a tuple of two positive numbers.")

    def singular(*args, **kwargs):
        raise np.linalg.LinAlgError("Singular matrix")

    monkeypatch.setattr(selection, "select_by_distance_correlation", singular)
    failed = exp.feature_select(method="dcor")
    assert failed.msg == 'Feature selection by "dcor" failed: LinAlgError: Singular matrix.'
    assert isinstance(failed.exception.__cause__, np.linalg.LinAlgError)


def test_preparing_again_alike_keeps_the_work_and_otherwise_says_what_it_reset(friedman_frame):
    exp = _prepared_with_models(friedman_frame)
    exp.register("glm")
    dataset, features, split = exp.dataset, list(exp.dataset.feature_names), exp.dataset.train_idx
    # The notebook cell run again: preparation, selection and models stay.
    again = exp.data_prepare(target="target", silent=True)
    assert again.msg is None and list(again.data["Config"])[0] == "Excluded columns"
    assert np.array_equal(dataset.train_idx, split) and dataset.feature_names == features
    assert not exp.model_api.get_leaderboard().empty and list(exp.model_api.registered_pipeline) == ["glm"]
    other = exp.data_prepare(target="target", random_state=1, silent=True)
    assert other.msg == "The new preparation reset the feature selection and the 1 trained or registered models."
    assert other.msg_type == "info" and exp.model_api.get_leaderboard().empty
    exp.model_train(model="glm")
    loaded = exp.data_loader(data=friedman_frame)
    assert loaded.msg == ("The new data reset the preparation (target and split) "
                          "and the 1 trained or registered models.")
    assert exp.data_loader(data=friedman_frame).msg is None  # nothing prepared was left


@pytest.mark.parametrize("first, second, same", [
    (dict(test_ratio=0.2), dict(test_ratio=0.2), True),
    (dict(test_ratio=0.2), dict(test_ratio=0.25), False),
    (dict(task_type="regression"), dict(task_type="Regression"), True),
    (dict(sample_weight="X0"), dict(), False),
    (dict(split_method="outer-sample"), dict(split_method="random"), False),
    (dict(train_idx=np.arange(300), test_idx=np.arange(300, 400)),
     dict(train_idx=np.arange(300), test_idx=np.arange(300, 400)), True),
    (dict(train_idx=np.arange(300), test_idx=np.arange(300, 400)),
     dict(train_idx=np.arange(290), test_idx=np.arange(300, 400)), False),
])
def test_a_preparation_is_kept_only_for_the_same_request(friedman_frame, first, second, same):
    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    assert exp.data_prepare(target="target", silent=True, **first).msg is None
    transformer = exp.dataset.yt
    exp.data_prepare(target="target", silent=True, **second)
    assert (exp.dataset.yt is transformer) is same


@pytest.mark.parametrize("split", [dict(train_idx=np.arange(300), test_idx=np.arange(300, 400)),
                                   dict(test_ratio=0.25)])
def test_the_configuration_gives_the_splits_test_ratio_whatever_rows_were_left_out_since(friedman_frame, split):
    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame)
    config = exp.data_prepare(target="target", silent=True, **split).data
    exp.dataset.update_outlier(exp.dataset.test_idx[:40])
    again = exp.data_prepare(target="target", silent=True, **split)
    assert again.msg is None
    pd.testing.assert_frame_equal(again.data, config)
    assert config.set_index("Config").loc["Test ratio", "Value"] == pytest.approx(0.25)


def test_text_in_a_numeric_column_is_named_by_the_loader_and_the_summary():
    from sklearn.datasets import load_diabetes

    frame = load_diabetes(as_frame=True, scaled=False).frame
    frame["age"] = frame["age"].astype(object)
    frame.loc[[5, 9], "age"] = ["forty", "n/a"]
    note = ('These columns look numeric but hold text, so they are categorical: "age" ("forty", "n/a"). '
            "To use one as numerical, replace its text (by missing values, say) and load the data again.")
    exp = kelvra.Experiment()
    loaded = exp.data_loader(data=frame)
    assert (loaded.msg, loaded.msg_type) == (note, "info") and loaded.data.shape == (442, 11)
    summary = exp.data_summary(silent=True)
    assert summary.msg == note and "age" in summary.data["Categorical"]["name"].tolist()
    assert exp.dataset.meta_info["age"] == "categorical"  # the type stays the user's to set
    assert exp.data_summary(feature_exclude=["age"], silent=True).msg is None


def test_the_preparation_says_which_missing_values_it_filled(friedman_frame):
    frame = friedman_frame.copy()
    frame.loc[[3, 50, 51, 90], "X1"] = np.nan
    frame["shade"] = np.where(np.arange(len(frame)) % 2 == 0, "dark", "light").astype(object)
    frame.loc[[7, 8], "shade"] = None
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    prepared = exp.data_prepare(target="target", silent=True)
    median = frame["X1"].median()
    assert prepared.msg == (f'Missing feature values: "X1" 4 filled with the column median {median:.6g}; '
                            '"shade" 2 kept as a category of their own.')
    assert prepared.msg_type == "info" and prepared.data is not None
    # The fill stays what it was: the median on the model scale.
    column = exp.dataset.feature_names.index("X1")
    filled = exp.dataset.get_x([3, 50])[:, column]
    assert np.allclose(filled, exp.dataset.xt.transform_feature("X1", [median, median]))
    # Preparing anew says both what it filled and what it reset.
    exp.model_train(model="glm")
    again = exp.data_prepare(target="target", random_state=1, silent=True)
    assert again.msg.startswith('Missing feature values: "X1" 4') and again.msg.endswith(
        "The new preparation reset the 1 trained or registered models.")
    # Without the gappy features nothing is said.
    exp.data_summary(feature_exclude=["X1", "shade"], silent=True)
    assert exp.data_prepare(target="target", silent=True).msg is None


@pytest.mark.parametrize("arguments, message", [
    ({"mode": "Internal"}, 'Unsupported value of mode. The choices are "external", "internal".'),
    ({"mode": None}, 'Unsupported value of mode. The choices are "external", "internal".'),
    ({"platform": "lab"}, 'Unsupported value of platform. The choices are "jupyter", "colab".'),
    ({"highcode_mode": "yes"}, "highcode_mode should be a bool."),
])
def test_a_wrong_setting_of_the_experiment_raises_as_data_loader_refuses_it(arguments, message):
    # A misspelt mode was read as "external" without a word, while data_loader(mode=...) refuses it.
    with pytest.raises(kelvra.KelvraError, match=f"^{message}$".replace(".", r"\.")):
        kelvra.Experiment(**arguments)
    assert kelvra.Experiment(platform="colab", mode="internal", highcode_mode=True).data_api.mode == "internal"
