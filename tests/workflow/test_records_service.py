"""DataAPI: loading, summary and metadata, preparation, selection and history."""

import inspect

import numpy as np
import pandas as pd
import pytest

from kelvra.data.base import DataSet
from kelvra.workflow import records_service
from kelvra.workflow.records_service import DataAPI


class FakeDataSet:
    """Records every call and answers with canned values."""

    def __init__(self, records=None):
        self.calls = []
        self.records = records or {}
        self.columns = ["a", "b", "c", "d", "t", "w"]
        self.meta_info = {c: "numerical" for c in self.columns}
        self.feature_names_user_select = ["a", "b", "c", "d"]
        self.excluded_feature = []
        self.target_name, self.sample_weight_name = "t", "w"
        self.task_type, self.split_method, self.test_ratio, self.random_state = (
            "regression", "random", 0.2, 0)
        self.train_idx, self.test_idx = np.arange(8), np.arange(8, 10)
        self.data = pd.DataFrame({c: range(10) for c in self.columns})

    def __getattr__(self, name):
        if name.startswith("feature_selection_"):
            def method(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                return self.records[name]
            return method
        raise AttributeError(name)

    def metadata_unchanged(self, feature_type=None, feature_exclude=None):
        return False

    def init_data(self):
        self.calls.append(("init_data", (), {}))

    def update_meta_info(self, *args):
        self.calls.append(("update_meta_info", args, {}))

    def set_excluded_feature(self, *args):
        self.calls.append(("set_excluded_feature", args, {}))

    def summary(self):
        self.calls.append(("summary", (), {}))
        return {"Numerical": pd.DataFrame({"name": ["a", "<b>x</b>"], "n_missing": [3.0, 0.0],
                                           "mean": [0.123456789, 2.0]}),
                "Categorical": pd.DataFrame({"name": ["<i>c</i>"], "top": ["<script>"]}),
                "Shape": (10, 6)}

    def data_prepare(self, **kwargs):
        self.calls.append(("data_prepare", (), kwargs))

    def apply_feature_select(self, *args):
        self.calls.append(("apply_feature_select", args, {}))
        return "ignored"


def _names(fake):
    return [name for name, _, _ in fake.calls]


# ----------------------------------------------------------- construction
def test_constructor():
    api = DataAPI()
    assert (api.mode, api.fs_list, api.dataset, api.data_prepared, api.highcode_mode) == (
        "external", [], None, False, False)
    assert api.fs_list is not DataAPI().fs_list
    positional = DataAPI("ds", True, "internal")
    assert (positional.dataset, positional.highcode_mode, positional.mode) == (
        "ds", True, "internal")


def test_ingest_copies_and_keeps_history(mixed_frame_small):
    api = DataAPI()
    assert api.ingest(mixed_frame_small) is None
    mixed_frame_small.iloc[0, 0] = -999.0
    assert api.get_dataframe().iloc[0, 0] != -999.0
    assert api.get_dataframe() is api.get_dataframe()
    api.fs_list.append({"method": "cor"})
    api.data_prepared = True
    first = api.dataset
    api.ingest(data=mixed_frame_small)
    assert api.dataset is not first and api.fs_list == [{"method": "cor"}] and api.data_prepared
    kept = api.dataset
    assert api.ingest(None).msg is not None and api.dataset is kept


def test_get_dataframe_without_data():
    with pytest.raises(AttributeError):
        DataAPI().get_dataframe()


# ----------------------------------------------------------------- loading
@pytest.fixture
def loader_calls(monkeypatch):
    calls, plan = [], {}

    def fake(dataset="", mode="external"):
        calls.append(mode)
        outcome = plan.get(mode, "frame")
        if isinstance(outcome, BaseException) or (isinstance(outcome, type)
                                                  and issubclass(outcome, BaseException)):
            raise outcome
        return (None if outcome is None else pd.DataFrame({"x": [1]})), None

    monkeypatch.setattr(records_service, "fetch_online_data", fake)
    return calls, plan


@pytest.mark.parametrize("mode, failing, expected", [
    ("external", {"external": OSError("down")}, ["external", "internal"]),
    ("internal", {"internal": OSError("down")}, ["internal", "external"]),
    ("exernal", {"exernal": OSError("down")}, ["exernal", "internal"]),
    ("external", {}, ["external"]),
])
def test_retry_in_the_other_mode(loader_calls, mode, failing, expected):
    calls, plan = loader_calls
    plan.update(failing)
    api = DataAPI()
    result = api.load_online_data("BikeSharing", mode=mode)
    assert result.msg is None and list(result.data.columns) == ["x"]
    assert calls == expected and api.mode == "external"


def test_unknown_name_is_one_call(loader_calls):
    calls, plan = loader_calls
    plan["external"] = None
    result = DataAPI().load_online_data("BikeSharng")
    assert result.msg is None and result.data is None and calls == ["external"]


def test_both_attempts_fail_with_chained_errors(loader_calls):
    calls, plan = loader_calls
    plan.update(external=OSError("first"), internal=ValueError("second"))
    result = DataAPI().load_online_data("BikeSharing")
    # Each cause is told, the asked mode's first.
    assert result.msg == ("Loading Fail: No network. The other address: The downloaded dataset "
                          "could not be read (ValueError: second).")
    assert isinstance(result.exception.__context__, ValueError)
    assert isinstance(result.exception.__context__.__context__, OSError)


def test_non_string_name_fails_in_both_modes():
    assert DataAPI().load_online_data(None).msg == "Loading Fail: No network."


@pytest.mark.parametrize("failing", [{"external": KeyboardInterrupt},
                                     {"external": OSError("x"), "internal": KeyboardInterrupt}])
def test_interrupts_are_not_swallowed(loader_calls, failing):
    loader_calls[1].update(failing)
    with pytest.raises(KeyboardInterrupt):
        DataAPI().load_online_data("BikeSharing")


def test_spark_loader_passes_keywords_and_the_note(monkeypatch):
    seen = {}
    notes = iter([None, "sample_fractions weighs only the strata of sample_by_feature: a plain random sample was drawn."])
    monkeypatch.setattr(records_service, "fetch_spark_data",
                        lambda **kwargs: (seen.update(kwargs) or pd.DataFrame({"x": [1]}), next(notes)))
    api = DataAPI()
    quiet = api.load_spark_data("/data/t")
    assert quiet.data.shape == (1, 1) and quiet.msg is None and quiet.msg_type is None
    assert seen == dict(path="/data/t", sample_size=None, sample_by_feature=None,
                        sample_fractions=None, random_state=0)
    noted = api.load_spark_data("/data/t", sample_size=1, sample_fractions={"a": 1})
    assert noted.data.shape == (1, 1) and noted.msg_type == "info" and noted.msg.startswith("sample_fractions")
    assert api.dataset is None


# ------------------------------------------------------- summary and types
@pytest.fixture
def shown(monkeypatch):
    items = []
    monkeypatch.setattr(records_service, "display", items.append)
    return items


def test_data_summary_sequence_and_display(shown, capsys):
    fake = FakeDataSet()
    api = DataAPI(fake)
    api.data_prepared = True
    exclude = ["<b>x</b>", "zz"]
    result = api.data_summary(feature_type={"a": "categorical", "b": "numerical"},
                              feature_exclude=exclude)
    assert _names(fake) == ["init_data", "update_meta_info", "update_meta_info",
                            "set_excluded_feature", "summary"]
    assert fake.calls[1][1] == ("a", "categorical") and fake.calls[3][1][0] is exclude
    assert result.figure is None and result.data["Shape"] == (10, 6)
    assert api.data_prepared is False
    (item,) = shown
    text = item._repr_html_()  # the notebook's tables, as HTML
    assert text.index("Numerical Attributes") < text.index("Categorical")
    assert "<b>x</b>" not in text and "&lt;b&gt;x&lt;/b&gt;" in text
    plain = repr(item)  # outside a notebook, the same tables as text
    assert plain.startswith("Numerical Attributes\n") and "\n\nCategorical Attributes\n" in plain
    assert "<script>" not in text and "<i>c</i>" not in text
    assert text.count("background-color: grey") == 1  # one grey style rule for one row
    assert ">3<" in text and ">0.1235<" in text
    assert capsys.readouterr().out == "Data Shape:(10, 6)\n"


def test_data_summary_silent_and_defaults(shown, capsys):
    fake = FakeDataSet()
    result = DataAPI(fake).data_summary(feature_type={}, silent=True)
    assert _names(fake) == ["init_data", "set_excluded_feature", "summary"]
    assert fake.calls[1][1] == ([],)
    assert shown == [] and capsys.readouterr().out == "" and result.msg is None


@pytest.mark.parametrize("kwargs", [dict(feature_type=["a"]), dict(feature_exclude="a"),
                                    dict(silent=1)])
def test_data_summary_refuses_bad_types_before_any_change(kwargs):
    fake = FakeDataSet()
    api = DataAPI(fake)
    api.data_prepared = True
    assert api.data_summary(**kwargs).msg is not None
    assert fake.calls == [] and api.data_prepared


def test_metadata_steps_and_prepared_flag():
    fake = FakeDataSet()
    api = DataAPI(fake)
    api.data_prepared = True
    assert api.set_meta("a", "categorical") is None and api.data_prepared
    api.set_exclude(["a"])
    assert not api.data_prepared
    api.data_prepared = True
    api.initialize_meta()
    assert not api.data_prepared
    assert api.get_summary()["Shape"] == (10, 6)


# ------------------------------------------------------------- preparation
def test_prepare_data_signature():
    parameters = inspect.signature(DataAPI.prepare_data).parameters
    assert [p.default for p in list(parameters.values())[1:]] == [
        None, None, None, "random", 0.2, 0, None, None, False]
    assert parameters["target"].annotation is str
    assert parameters["random_state"].annotation is int


@pytest.mark.parametrize("kwargs", [dict(random_state=True), dict(random_state=None),
                                    dict(random_state=np.int64(1)), dict(split_method=None),
                                    dict(target=np.str_("a"))])
def test_prepare_data_binding_types(kwargs):
    fake = FakeDataSet()
    # Refused at binding, answered as a message like every other bad argument.
    result = DataAPI(fake).prepare_data(**kwargs)
    assert result.msg.startswith("type of argument") and isinstance(result.exception, TypeError)
    assert fake.calls == []


@pytest.mark.parametrize("kwargs, message", [
    (dict(target="zz"), "Unsupported value of target."),
    (dict(sample_weight="zz"), "Unsupported value of sample_weight."),
    (dict(task_type="ranking"), "Unsupported value of task_type."),
    (dict(split_method="Random"), "Unsupported value of split_method."),
    (dict(train_idx=[1, 2]), "train_idx should be a numpy array."),
    (dict(silent="yes"), "silent should be a bool."),
    (dict(test_ratio=1), "test_ratio should be float (0 to 1)."),
    (dict(test_ratio=np.float32(0.2)), "test_ratio should be float (0 to 1)."),
    (dict(split_method="kmeans", test_ratio=0.2),
     "test_ratio should be a list of float (0 to 1) as split_method is kmeans."),
    (dict(split_method="kmeans", test_ratio=(0.2, 0.3)),
     "test_ratio should be a list of float (0 to 1) as split_method is kmeans."),
])
def test_prepare_data_refusals(kwargs, message):
    fake = FakeDataSet()
    api = DataAPI(fake)
    result = api.prepare_data(**kwargs)
    assert result.msg.startswith(message) and fake.calls == [] and not api.data_prepared
    assert not hasattr(api, "config_info")


@pytest.mark.parametrize("seed, message", [
    (-1, "random_state should be an integer from 0 to 4294967295."),
    (2 ** 32, "random_state should be an integer from 0 to 4294967295."),
    (None, "random_state should be int."), (True, "random_state should be int."), (1.5, "random_state should be int."),
])
def test_a_cluster_preview_refuses_a_seed_the_split_refuses(seed, message):
    # scikit-learn's own error reached the caller; None drew clusters at random, which no split forms.
    frame = pd.DataFrame({"a": np.arange(12.0) % 5, "y": np.arange(12.0)})
    result = DataAPI(DataSet(frame)).cluster_preview(2, random_state=seed)
    assert result.msg == message and result.data is None


@pytest.mark.parametrize("kwargs", [
    dict(), dict(test_ratio=1.5), dict(test_ratio=np.float64(0.3)),
    dict(split_method="outer-sample", test_ratio=[0.2, 0.3]),
    dict(split_method="kmeans", test_ratio=[0.2, 0.3]), dict(task_type="Classification"),
])
def test_prepare_data_passes_values_unchanged(kwargs, monkeypatch):
    monkeypatch.setattr(records_service, "display", lambda *a: None)
    fake = FakeDataSet()
    fake.spliter = type("S", (), {"new_test_ratio": 0.25})()
    api = DataAPI(fake)
    api.prepare_data(**kwargs)
    expected = dict(target_name=None, sample_weight_name=None, task_type=None, test_ratio=0.2,
                    split_method="random", random_state=0, train_idx=None, test_idx=None)
    expected.update({{"target": "target_name", "task_type": "task_type"}.get(k, k): v
                     for k, v in kwargs.items()})
    (name, _, passed), = fake.calls
    assert name == "data_prepare" and passed == expected
    assert passed["test_ratio"] is kwargs.get("test_ratio", passed["test_ratio"])
    assert api.data_prepared


def test_prepare_data_display_and_silence(monkeypatch):
    shown = []
    monkeypatch.setattr(records_service, "display", shown.append)
    api = DataAPI(FakeDataSet())
    with pd.option_context("display.max_colwidth", 50):
        result = api.prepare_data(silent=True)
        assert shown == [] and pd.get_option("display.max_colwidth") == 50
        assert result.data is not api.config_info and result.data.equals(api.config_info) and api.data_prepared
        api.prepare_data()
        assert shown == [api.config_info] and pd.get_option("display.max_colwidth") == 200


def test_config_table():
    fake = FakeDataSet()
    fake.excluded_feature = ["c", "t", "w", "c", "a"]
    api = DataAPI(fake)
    table = api.get_config()
    assert list(table.columns) == ["Config", "Value"] and list(table.index) == list(range(7))
    assert list(table["Config"]) == ["Excluded columns", "Target variable", "Sample weight",
                                     "Task type", "Split method", "Test ratio", "Random state"]
    assert table["Value"].tolist() == [["c", "a"], "t", "w", "regression", "random", 0.2, 0]
    assert api.get_config() is not table
    fake.split_method = "manual"
    fake._train_idx, fake._test_idx = np.arange(800), np.arange(800, 1000)
    assert api.get_config()["Value"][5] == 0.2
    fake.split_method = "kmeans"
    fake.spliter = type("S", (), {"new_test_ratio": 0.37})()
    assert api.get_config()["Value"][5] == 0.37


# ------------------------------------------------------- feature selection
def _pfi_record():
    return {"method": "pfi", "threshold": 0.99, "preset": None, "feature_names": ["a", "b", "c"],
            "importance": [0.1234567, 0.5, 2.0], "cal_method": "accumulated", "cut_point": 1,
            "selected_features": ["c"]}


def _rcit_record(logs=True):
    record = {"method": "rcit", "threshold": 0.05, "preset": [],
              "feature_names": ["a", "b", "c", "d"], "selected_features": ["b", "d"], "logs": []}
    if logs:
        record["logs"] = [{"p_value": np.array([0.5, 0.01, 0.7, 0.02]), "mbset": []},
                          {"p_value": np.full(4, np.nan), "mbset": [1, 3]}]
    return record


def _cor_record(selected=("a",)):
    return {"method": "cor", "threshold": 0.1, "preset": None, "feature_names": ["a", "b"],
            "importance": [0.5, -0.05], "cal_method": "absolute", "algorithm": "pearson",
            "selected_features": list(selected)}


@pytest.fixture
def fake_service():
    fake = FakeDataSet({"feature_selection_pfi": _pfi_record(),
                        "feature_selection_corr": _cor_record(),
                        "feature_selection_distcorr": dict(_cor_record(), method="dcor"),
                        "feature_selection_rcit": _rcit_record()})
    return fake, DataAPI(fake)


def test_select_feature_defaults(fake_service):
    fake, api = fake_service
    result = api.select_feature()
    assert fake.calls[0] == ("feature_selection_corr", (None,), {"algorithm": "pearson"})
    assert fake.calls[1] == ("apply_feature_select", (["a"],), {})
    assert list(result.data.columns) == ["Feature name", "Coefficient", "Selected"]
    assert result.figure is not None and api.fs is api.fs_list[-1]


def test_pfi_table_holds_numbers_in_reverse_order(fake_service):
    _, api = fake_service
    table = api.select_feature(method="pfi", apply_result=False).data
    assert table.values.tolist() == [["c", 2.0, 1], ["b", 0.5, 0], ["a", 0.123457, 0]]
    assert list(table.index) == [0, 1, 2]
    assert (table["Importance"].dtype, table["Selected"].dtype) == (np.float64, np.int64)


@pytest.mark.parametrize("method, column", [("cor", "Coefficient"), ("dcor", "Coefficient"), ("pfi", "Importance")])
def test_a_sort_by_the_score_orders_by_value(fake_service, method, column):
    # As text, 4.7e-05 and 3e-06 sorted above 0.502 and 0.498.
    fake, api = fake_service
    key = {"cor": "feature_selection_corr", "dcor": "feature_selection_distcorr", "pfi": "feature_selection_pfi"}
    fake.records[key[method]] = {**fake.records[key[method]], "feature_names": ["n1", "x0", "n2", "x1"],
                                 "importance": [4.7e-05, 0.502, 3e-06, 0.498], "selected_features": ["x0", "x1"]}
    table = api.select_feature(method=method, apply_result=False).data
    ordered = table.sort_values(column, ascending=False)
    assert ordered["Feature name"].tolist() == ["x0", "x1", "n1", "n2"]
    assert ordered["Selected"].tolist() == [1, 1, 0, 0]


@pytest.mark.parametrize("method, options, message", [
    ("pfi", {"preset": ["a", "<b>"]}, "Elements in preset should be within ['a', 'b', 'c', 'd']."),
    ("cor", {"preset": ("a", "<b>")}, "Elements in preset should be within ['a', 'b', 'c', 'd']."),
    ("rcit", {"preset": [["a"]]}, "Elements in preset should be within ['a', 'b', 'c', 'd']."),
    ("cor", {"preset": 0.5}, "preset should be a list of feature names, not float 0.5."),
    ("cor", {"preset": "a"}, 'preset should be a list of feature names, not str "a".'),
    ("cor", {"corr_algorithm": np.array(["pearson"])}, 'Unsupported value of corr_algorithm. The choices are '
                                                       '"pearson", "spearman".'),
    ("cor", {"corr_algorithm": "kendall"}, "Unsupported value of corr_algorithm."),
])
def test_bad_preset_or_correlation_is_refused_before_any_work(fake_service, method, options, message):
    fake, api = fake_service
    result = api.select_feature(method=method, **options)
    assert result.msg.startswith(message)
    assert fake.calls == [] and api.fs_list == [] and not hasattr(api, "fs")


def test_rcit_arguments_and_table(fake_service):
    fake, api = fake_service
    preset = ["a"]
    result = api.select_feature(method="rcit", preset=preset, threshold=0.05, kernel_size=20,
                                n_forward_phase=3, apply_result=False)
    name, _, kwargs = fake.calls[0]
    assert name == "feature_selection_rcit" and kwargs["pre_mbset"] is preset
    assert (kwargs["rcit_numf"], kwargs["rcit_k"], kwargs["threshold"]) == (20, 3, 0.05)
    table = result.data
    assert list(table.columns) == ["Feature name", "RCIT Fine-Tuned"]
    assert list(table["RCIT Fine-Tuned"]) == ["Significant"] * 2 + ["Insignificant"] * 2
    assert set(table["Feature name"][:2]) == {"b", "d"}
    assert all(table.loc[i, "Feature name"] == "abcd"[i] for i in table.index)
    api.select_feature(method="rcit", apply_result=False)
    assert fake.calls[1][2]["pre_mbset"] == []


def test_rcit_without_logs_keeps_every_feature(fake_service):
    fake, api = fake_service
    fake.records["feature_selection_rcit"] = _rcit_record(logs=False)
    table = api.select_feature(method="rcit", apply_result=False).data
    assert sorted(table["Feature name"]) == ["a", "b", "c", "d"]
    assert table.set_index("Feature name")["RCIT Fine-Tuned"].to_dict() == {
        "b": "Significant", "d": "Significant", "a": "Insignificant", "c": "Insignificant"}


def test_empty_selection_is_shown_but_not_recorded(fake_service):
    fake, api = fake_service
    fake.records["feature_selection_corr"] = _cor_record(selected=())
    result = api.select_feature(method="cor")
    assert result.msg == ('The selection by "cor" with threshold 0.1 keeps no feature, and model training '
                          "requires at least one: choose a smaller threshold.")
    assert api.fs_list == [] and "apply_feature_select" not in _names(fake)
    # RCIT draws its tests even when its last pass keeps nothing: refused all the same, by its threshold.
    fake.records["feature_selection_rcit"] = {**_rcit_record(), "selected_features": []}
    assert api.select_feature(method="rcit").msg == (
        'The selection by "rcit" with threshold 0.05 keeps no feature, and model training requires at least one: '
        "choose a larger threshold.")
    assert api.fs_list == [] and "apply_feature_select" not in _names(fake)


def test_history_and_apply(fake_service):
    fake, api = fake_service
    assert list(api.get_fs_table().columns) == ["Index", "Method", "Threshold", "Preset",
                                                "Selected"]
    assert len(api.get_fs_table()) == 0
    api.select_feature(method="pfi", apply_result=False)
    api.select_feature(method="rcit", apply_result=False)
    assert "apply_feature_select" not in _names(fake)
    assert [r["method"] for r in api.fs_list] == ["pfi", "rcit"] and api.fs is api.fs_list[1]
    table = api.get_fs_table()
    assert table.values.tolist() == [[0, "pfi", 0.99, None, ["c"]], [1, "rcit", 0.05, [],
                                                                    ["b", "d"]]]
    assert api.get_fs_table() is not table
    assert api.apply_feature_select(["a"]) is None


@pytest.mark.parametrize("kwargs, message", [
    (dict(method="PFI"), "Unsupported value of method."),
    (dict(method=None), "Unsupported value of method."),
    (dict(threshold="0.1"), "threshold should be a float."),
    (dict(kernel_size=1.5), "kernel_size should be an integer."),
    (dict(figsize=[8, 6]), "figsize should be a tuple."),
    (dict(apply_result=1), "apply_result should be a bool."),
])
def test_select_feature_argument_checks(fake_service, kwargs, message):
    fake, api = fake_service
    assert api.select_feature(**kwargs).msg.startswith(message) and fake.calls == []


# ------------------------------------------------------------- integration
@pytest.fixture
def mixed_frame_small():
    gen = np.random.default_rng(11)
    n = 60
    x = gen.normal(size=(n, 3))
    return pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1], "noise": x[:, 2],
                         "kind": gen.choice(["a", "b"], size=n),
                         "y": 3 * x[:, 0] - 2 * x[:, 1] + gen.normal(scale=0.1, size=n)})


def test_service_on_a_real_dataset(mixed_frame_small, shown, monkeypatch):
    monkeypatch.setattr(records_service, "display", lambda *a: None)
    api = DataAPI()
    api.ingest(data=mixed_frame_small)
    assert api.data_summary(feature_exclude=["noise"], silent=True).msg is None
    result = api.prepare_data(target="y", task_type="Regression", random_state=2, silent=True)
    assert result.msg is None and result.data["Value"][0] == ["noise"]
    assert isinstance(api.dataset, DataSet) and api.dataset.task_type == "regression"
    selected = api.select_feature(method="cor", threshold=0.3)
    assert selected.msg_type == "info" and selected.msg.startswith("A categorical feature (kind) is scored by")
    assert api.dataset.feature_names == ["x0", "x1"]
    kmeans = api.prepare_data(target="y", split_method="kmeans", test_ratio=[0.2, 0.4],
                              silent=True)
    assert kmeans.data["Value"][5] == api.dataset.spliter.new_test_ratio
    refused = api.prepare_data(target="y", split_method="outer-sample", test_ratio=1.5)
    assert refused.msg == "test_ratio should be float (0 to 1)."
    assert api.dataset.split_method == "kmeans"
