import copy
from types import SimpleNamespace

import ipywidgets
import pytest
import sklearn
from packaging.version import InvalidVersion

from kelvra.config import estimator_settings as es
from kelvra.config.estimator_settings import model_param_specific

CONSTRAINTS = [("xgb2", "mono_increasing_list", "Feature_increasing"),
               ("xgb2", "mono_decreasing_list", "Feature_decreasing"),
               ("xgb1", "mono_increasing_list", "Feature_increasing"),
               ("xgb1", "mono_decreasing_list", "Feature_decreasing"),
               ("gaminet", "mono_increasing_list", "Feature_increasing"),
               ("gaminet", "mono_decreasing_list", "Feature_decreasing")]
PLACEHOLDER = '0,1... or "f0","f1"...'


@pytest.fixture
def table():
    return copy.deepcopy(es.model_param_items)


def _dataset(task_type="regression", names=("a", "b", "c")):
    return SimpleNamespace(task_type=task_type, feature_names=list(names))


def _versions(monkeypatch, sk="1.9.1", ipw="8.1.9"):
    monkeypatch.setattr(sklearn, "__version__", sk)
    monkeypatch.setattr(ipywidgets, "__version__", ipw)


@pytest.mark.parametrize("sk, task_type, options", [
    ("0.24.2", "regression", ["mse", "mae"]),
    ("0.24.2", "classification", ["gini", "entropy"]),
    ("1.0rc1", "regression", ["mse", "mae"]),  # a pre-release is older than its release
    ("1.0.2", "regression", ["squared_error", "absolute_error"]),
    ("1.0.2", "classification", ["gini", "entropy"]),
    ("1.1.0rc1", "classification", ["gini", "entropy"]),
    ("1.3.0", "regression", ["squared_error", "absolute_error"]),
    ("1.3.0", "classification", ["gini", "entropy", "log_loss"]),
    ("1.3.0", None, ["gini", "entropy", "log_loss"]),
    ("1.3.0", "Regression", ["gini", "entropy", "log_loss"]),  # task type is not normalised here
])
def test_tree_criterion_by_version_and_task(monkeypatch, table, sk, task_type, options):
    _versions(monkeypatch, sk=sk)
    out = model_param_specific(table, _dataset(task_type))
    assert out is table
    assert table["tree"]["criterion"] == ["Dropdown", [options[0], options], "Criterion", options[0]]


@pytest.mark.parametrize("ipw", ["8.0.0", "8.1.1"])
def test_tags_input_offers_the_datasets_own_feature_list(monkeypatch, table, ipw):
    _versions(monkeypatch, ipw=ipw)
    dataset = _dataset()
    model_param_specific(table, dataset)
    entries = [table[m][p] for m, p, _ in CONSTRAINTS]
    for (m, p, label), entry in zip(CONSTRAINTS, entries):
        assert entry == ["TagsInput", [[], ["a", "b", "c"]], label, []]
        assert entry[1][1] is dataset.feature_names
    lists = [lst for e in entries for lst in (e, e[1], e[1][0], e[3])]
    assert len({id(lst) for lst in lists}) == len(lists)


@pytest.mark.parametrize("ipw", ["7.7.1", "8.0.0rc1"])
def test_old_ipywidgets_get_free_text_and_never_read_feature_names(monkeypatch, table, ipw):
    _versions(monkeypatch, ipw=ipw)
    dataset = SimpleNamespace(task_type="classification")  # no feature_names at all
    model_param_specific(table, dataset)
    for m, p, label in CONSTRAINTS:
        assert table[m][p] == ["Text", ["", PLACEHOLDER], label, []]
        # The empty free text renders to the empty default.
        assert es.param_render(m, p, table[m][p][1][0], flis=[]) == []


def test_only_seven_entries_change_and_a_second_call_gives_the_same_table(monkeypatch, table):
    _versions(monkeypatch, ipw="7.7.1")
    model_param_specific(table, _dataset())
    _versions(monkeypatch)
    before = copy.deepcopy(table)
    dataset = _dataset("classification")
    model_param_specific(table, dataset)
    first = copy.deepcopy(table)
    model_param_specific(table, dataset)
    assert table == first
    changed = {(m, p) for m in table for p in table[m] if table[m][p] != before[m][p]}
    assert changed == {("tree", "criterion")} | {(m, p) for m, p, _ in CONSTRAINTS}
    untouched = es.model_param_items
    assert table["glm"] == untouched["glm"] and table["reludnn"] == untouched["reludnn"]


def test_the_module_table_is_rewritten_in_place_when_passed(monkeypatch):
    _versions(monkeypatch)
    # Put the original seven entries back afterwards, whatever happens.
    for model, param in [("tree", "criterion")] + [(m, p) for m, p, _ in CONSTRAINTS]:
        monkeypatch.setitem(es.model_param_items[model], param, es.model_param_items[model][param])
    dataset = _dataset("regression")
    assert model_param_specific(es.model_param_items, dataset) is es.model_param_items
    from kelvra.config import model_param_items
    assert model_param_items["xgb1"]["mono_increasing_list"][1][1] is dataset.feature_names


def test_failures_reach_the_caller(monkeypatch, table):
    _versions(monkeypatch)
    with pytest.raises(AttributeError):
        model_param_specific(table, SimpleNamespace(feature_names=["a"]))
    assert table == es.model_param_items  # nothing assigned before the failure

    with pytest.raises(AttributeError):
        model_param_specific(table, SimpleNamespace(task_type="regression"))
    assert table["tree"]["criterion"][1][0] == "squared_error"  # criterion came first

    partial = copy.deepcopy(es.model_param_items)
    del partial["xgb1"]
    with pytest.raises(KeyError, match="xgb1"):
        model_param_specific(partial, _dataset())
    assert partial["xgb2"]["mono_decreasing_list"][0] == "TagsInput"
    assert partial["gaminet"]["mono_increasing_list"][1] == [[], []]

    _versions(monkeypatch, sk="not a version")
    fresh = copy.deepcopy(es.model_param_items)
    with pytest.raises(InvalidVersion):
        model_param_specific(fresh, _dataset())
    assert fresh == es.model_param_items
