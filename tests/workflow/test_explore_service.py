"""The exploratory-analysis service over a real dataset object."""

import inspect

import numpy as np
import pandas as pd
import pytest

from kelvra import Experiment
from kelvra.data import eda as eda_module
from kelvra.data.base import DataSet
from kelvra.workflow.explore_service import EdaAPI


@pytest.fixture
def dataset():
    gen = np.random.default_rng(4)
    n = 80
    frame = pd.DataFrame({
        "a": gen.normal(size=n),
        "b": gen.integers(0, 9, size=n),
        "c": gen.choice(["u", "v", "w"], size=n),
        "d": gen.normal(size=n),
    })
    return DataSet(frame)


@pytest.fixture
def drawn(monkeypatch):
    """Records the view record each drawer gets, and answers with a marker figure."""
    seen = []
    for name in ("plot_univariate", "plot_bivariate", "plot_multivariate"):
        monkeypatch.setattr(EdaAPI, name,
                            staticmethod(lambda record, figsize=(6, 6), _n=name: seen.append(
                                (_n, record, figsize)) or f"fig-{_n}"))
    return seen


def test_snapshot_converts_numbers_and_keeps_the_dataset(dataset):
    api = EdaAPI(dataset)
    assert api.data["b"].dtype == float and api.data["c"].dtype != float
    assert dataset.data_init["b"].dtype.kind == "i"
    assert api.meta is dataset.meta_info and list(api.data.columns) == dataset.included_feature


def test_views_return_the_figure(dataset):
    api = EdaAPI(dataset)
    for kwargs in ({"show": "univariate", "uni_feature": "a"},
                   {"show": "univariate", "uni_feature": "c"},
                   {"show": "bivariate", "bi_features": ["c", "a"]},
                   {"show": "multivariate"},
                   {"show": "multivariate", "multi_type": "correlation_graph"}):
        res = api.eda(**kwargs, figsize=(4, 3))
        assert res.data is None
        if kwargs["show"] == "multivariate":
            # The association matrix mixes statistics: the message names them.
            assert res.msg == eda_module.association_note(api.meta, list(api.data.columns)) and "η" in res.msg
        else:
            assert res.msg is None
        assert tuple(res.figure.get_size_inches()) == (4, 3)


def test_records_handed_to_the_drawers(dataset, drawn):
    api = EdaAPI(dataset)
    res = api.eda(show="bivariate", bi_features=["b", "a", "b"])
    assert res.figure == "fig-plot_bivariate"
    name, record, figsize = drawn[-1]
    assert record["input"] == {"feature_0": "b", "feature_1": "a", "log_scale": False}
    assert record["value"]["data"] is api.data and figsize == (6, 6)
    api.eda(show="multivariate", multi_features=["c", "a"])
    record = drawn[-1][1]
    assert record == {"key": "multivariate", "input": {"multi_type": "correlation_heatmap"},
                      "value": {"data": record["value"]["data"], "meta": api.meta}}
    assert list(record["value"]["data"].columns) == ["c", "a"]
    api.eda("multivariate")
    assert list(drawn[-1][1]["value"]["data"].columns) == ["a", "b", "c", "d"]
    api.univariate_plot("a", log_scale=True)
    assert drawn[-1][1]["input"] == {"feature_0": "a", "log_scale": True}


@pytest.mark.parametrize("kwargs,message", [
    ({"show": "bivariate", "bi_features": ["a", "a"]},
     "bi_features is expected to have two different feature names."),
    ({"show": "bivariate", "bi_features": ["a"]},
     "bi_features is expected to have two different feature names."),
    ({"show": "bivariate", "bi_features": ["a", "b", "c"]},
     "bi_features is expected to have two different feature names."),
    ({"show": None}, "Unsupported value of show."),
    ({"show": "trivariate"}, "Unsupported value of show."),
    ({"show": "univariate", "uni_feature": "zz"}, "Unsupported value of uni_feature."),
    ({"show": "bivariate", "bi_features": ["a", "zz"]}, "Unsupported value of bi_features."),
    ({"show": "multivariate", "multi_type": "pairs"}, "Unsupported value of multi_type."),
    ({"show": "multivariate", "multi_features": []}, "multi_features is expected to name at least one feature."),
    ({"show": "univariate", "uni_feature": "a", "figsize": [6, 6]}, "figsize should be a tuple of two positive numbers."),
])
def test_refused_requests(dataset, drawn, kwargs, message):
    res = EdaAPI(dataset).eda(**kwargs)
    assert res.msg.startswith(message) and res.msg_type == "error"
    assert drawn == []


class Text(str):
    pass


@pytest.mark.parametrize("kwargs,name", [
    ({"show": "multivariate", "multi_type": None}, "multi_type"),
    ({"show": "bivariate", "bi_features": ("a", "b")}, "bi_features"),
    ({"show": Text("univariate"), "uni_feature": "a"}, "show"),
])
def test_exact_argument_types(dataset, kwargs, name):
    res = EdaAPI(dataset).eda(**kwargs)
    assert name in res.msg and "type" in res.msg
    assert isinstance(res.exception, TypeError)


def test_numpy_scalars_are_the_values_they_hold(dataset, drawn):
    """A name or a key read from an array's values is a str; the drawers get the plain value."""
    api = EdaAPI(dataset)
    res = api.eda(show=np.str_("univariate"), uni_feature=np.array(["d", "a"])[1])
    assert res.msg is None and res.figure == "fig-plot_univariate"
    assert type(drawn[-1][1]["input"]["feature_0"]) is str
    res = api.eda(show="univariate", uni_feature=np.int64(3))
    assert res.msg == "uni_feature should be of type str, got int64."


def test_dispatcher_keeps_doc_and_annotations():
    sig = inspect.signature(EdaAPI.eda)
    assert EdaAPI.eda.__doc__.startswith("Exploratory data analysis.\n") and "figsize" in EdaAPI.eda.__doc__
    assert sig.parameters["show"].annotation is str and sig.parameters["bi_features"].annotation is list
    assert sig.parameters["figsize"].default == (6, 6)


def test_stale_snapshot_and_unavailable_view(dataset, monkeypatch):
    dataset.set_excluded_feature(["d"])
    api = EdaAPI(dataset)
    dataset.set_excluded_feature([])
    res = api.eda(show="univariate", uni_feature="d")
    assert res.msg_type == "error" and "d" in res.msg
    monkeypatch.setattr(eda_module, "display", lambda obj: None)
    frame = pd.DataFrame({"k": [1.0] * 10, "a": np.arange(10.0)})
    res = EdaAPI(DataSet(frame)).eda(show="univariate", uni_feature="k")
    assert res.msg == "The data of this feature is unavailable." and res.msg_type == "warn"


def test_missing_values_are_reported_once(monkeypatch):
    shown = []
    monkeypatch.setattr(eda_module, "display", shown.append)
    frame = pd.DataFrame({"bp": [1.0, np.nan, 3.0, 2.5, np.nan, 4.0], "grade": ["a", None, "b", "a", "b", np.nan]})
    api = EdaAPI(DataSet(frame))
    res = api.eda(show="univariate", uni_feature="bp")
    assert res.msg == '2 of the 6 values of "bp" are missing: the figure draws the 4 present.' and shown == []
    assert res.msg_type == "info" and res.figure is not None
    assert api.eda(show="univariate", uni_feature="grade").msg is None


def _drawn_heights(figure):
    return np.array([patch.get_height() for patch in figure.axes[0].patches])


@pytest.mark.parametrize("column, said", [
    # One missing value among 400 floats; 71 of pandas' NA in a nullable integer column of many values.
    (pd.Series(np.r_[np.nan, np.random.default_rng(1).normal(size=399)]),
     '1 of the 400 values of "x" is missing: the figure draws the 399 present.'),
    (pd.Series(np.where(np.arange(400) % 5 == 1, None, np.arange(400) * 7 % 331), dtype="Int64"),
     '80 of the 400 values of "x" are missing: the figure draws the 320 present.'),
])
def test_a_numeric_column_with_missing_values_draws_those_present(column, said, monkeypatch):
    monkeypatch.setattr(eda_module, "display", lambda obj: None)
    frame = pd.DataFrame({"x": column, "other": np.arange(400.0)})
    res = EdaAPI(DataSet(frame)).eda(show="univariate", uni_feature="x")
    assert (res.msg, res.msg_type) == (said, "info")
    present = column.dropna().to_numpy(dtype=float)
    # The histogram is numpy's of the values present; the axis says how many were left out.
    expected, _ = np.histogram(present, bins=20, density=True)
    assert np.allclose(_drawn_heights(res.figure), expected)
    missing = len(column) - len(present)
    assert res.figure.axes[0].get_xlabel() == f"x\n({missing} of 400 values missing, not drawn)"


def test_a_feature_with_no_value_present_or_one_value_is_refused_with_the_count(monkeypatch):
    monkeypatch.setattr(eda_module, "display", lambda obj: None)
    frame = pd.DataFrame({"none": [np.nan] * 5, "flat": [2.0, np.nan, 2.0, 2.0, 2.0], "a": np.arange(5.0)})
    api = EdaAPI(DataSet(frame))
    assert api.eda(show="univariate", uni_feature="none").msg == \
        "The data of this feature is unavailable: all 5 of its values are missing."
    assert api.eda(show="univariate", uni_feature="flat").msg == \
        "The data of this feature is unavailable: its 4 values present are all equal (1 missing)."


def test_experiment_forwards_and_follows_the_included_features(dataset):
    exp = Experiment()
    assert exp.eda(show="univariate", uni_feature="a").msg == 'Need to run "data_loader" first.'
    exp.data_loader(data=dataset.data_init)
    assert exp.eda(show="univariate", uni_feature="a").figure is not None
    first = exp._eda_api()
    assert exp._eda_api() is first
    exp.data_summary(feature_exclude=["d"], silent=True)
    assert exp._eda_api() is not first
    assert exp.eda(show="univariate", uni_feature="d").msg.startswith("Unsupported value of uni_feature.")


@pytest.mark.parametrize("kind", ["str", "object", "category", "string[pyarrow]"])
def test_a_category_of_number_like_texts_keeps_every_text_as_a_level(kind, monkeypatch):
    # Codes such as "01", "1" and "1.0" are three levels: as floats they would merge into one ("nan" would be
    # missing).
    monkeypatch.setattr(eda_module, "display", lambda obj: None)
    texts = ["01", "1", "1", "1.0", "2", "02", "2", "nan"] * 3
    frame = pd.DataFrame({"code": pd.Series(texts, dtype=kind), "other": ["a", "b", "a"] * 8})
    dataset = DataSet(frame)
    dataset.meta_info["code"] = "categorical"
    api = EdaAPI(dataset)
    ax = api.eda(show="univariate", uni_feature="code").figure.axes[0]
    expected = pd.Series(texts).value_counts(normalize=True).sort_index()
    assert [t.get_text() for t in ax.get_xticklabels()] == expected.index.tolist()
    np.testing.assert_allclose(_drawn_heights(api.eda(show="univariate", uni_feature="code").figure), expected)
    ax = api.eda(show="bivariate", bi_features=["code", "other"]).figure.axes[0]
    table = pd.crosstab(frame["other"].astype(str), pd.Series(texts, name="code"))
    np.testing.assert_array_equal(_drawn_heights(ax.figure).reshape(table.shape), table.to_numpy())
    # Symmetric Theil's U of the two columns, recounted from the joint counts.
    joint = table.to_numpy() / table.to_numpy().sum()
    entropy = lambda p: -(p[p > 0] * np.log(p[p > 0])).sum()
    h_code, h_other = entropy(joint.sum(axis=0)), entropy(joint.sum(axis=1))
    u = 2 * (h_code + h_other - entropy(joint.ravel())) / (h_code + h_other)
    heat = api.eda(show="multivariate").figure.axes[0]
    assert float(heat.collections[0].get_array().reshape(2, 2)[0, 1]) == pytest.approx(u)


def test_an_ordered_category_of_numbers_keeps_its_own_order(monkeypatch):
    monkeypatch.setattr(eda_module, "display", lambda obj: None)
    gen = np.random.default_rng(2)
    levels = gen.choice([3, 1, 2], size=40)
    frame = pd.DataFrame({"grade": pd.Categorical(levels, categories=[3, 1, 2], ordered=True),
                          "group": gen.choice(["a", "b"], size=40), "v": gen.normal(size=40)})
    frame.loc[5, "grade"] = np.nan
    api = EdaAPI(DataSet(frame))
    ticks = lambda figure, axis="x": [t.get_text() for t in getattr(figure.axes[0], f"get_{axis}ticklabels")()]
    shares = frame["grade"].value_counts(normalize=True, dropna=False)
    bars = api.eda(show="univariate", uni_feature="grade").figure
    assert ticks(bars) == ["3.0", "1.0", "2.0", "(missing)"]
    np.testing.assert_allclose(_drawn_heights(bars), shares.reindex([3, 1, 2, np.nan]))
    assert ticks(api.eda(show="bivariate", bi_features=["grade", "v"]).figure) == ["3.0", "1.0", "2.0"]
    assert ticks(api.eda(show="bivariate", bi_features=["v", "grade"]).figure, "y") == ["3.0", "1.0", "2.0"]
    stacked = api.eda(show="bivariate", bi_features=["grade", "group"]).figure
    assert ticks(stacked) == ["3.0", "1.0", "2.0", "(missing)"]
    counts = pd.crosstab(frame["group"], frame["grade"].cat.add_categories([0]).fillna(0)).reindex(columns=[3, 1, 2, 0])
    np.testing.assert_array_equal(_drawn_heights(stacked).reshape(counts.shape), counts.to_numpy())


@pytest.mark.parametrize("pair", [["grade", "bp"], ["bp", "grade"]])
@pytest.mark.parametrize("grade, bp", [
    (["a", "b", "a"], [np.nan] * 3),  # no number at all
    (["a", None, "b"], [np.nan, 2.0, np.nan]),  # the only number has no category
    ([None] * 3, [1.0, 2.0, 3.0]),  # no category at all
])
def test_boxes_without_a_row_holding_both_are_refused_in_words(grade, bp, pair):
    frame = pd.DataFrame({"grade": pd.Series(grade, dtype="str"), "bp": bp})
    dataset = DataSet(frame)
    dataset.meta_info.update(grade="categorical", bp="numerical")
    res = EdaAPI(dataset).eda(show="bivariate", bi_features=pair)
    assert (res.msg, res.msg_type) == ('No row holds both a value of "grade" and one of "bp": there is no box to '
                                       "draw.", "warn")
    # One row holding both is enough for its box.
    frame.loc[0, ["grade", "bp"]] = ["a", 1.5]
    dataset = DataSet(frame)
    dataset.meta_info.update(grade="categorical", bp="numerical")
    assert EdaAPI(dataset).eda(show="bivariate", bi_features=pair).msg is None
