"""DataGraph: the feature-selection entry, bar charts, the RCIT heat map, the distance chart."""

import types

import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pytest

from kelvra.exceptions import KelvraError
from kelvra.workflow import records_service
from kelvra.workflow.records_service import DataGraph

BLUE, ORANGE = "#2596be", "#e28743"


def _bars(fig):
    ax = fig.axes[0]
    return ax, [p for p in ax.patches if hasattr(p, "get_width")]


def _labels(ax):
    return [t.get_text() for t in ax.get_yticklabels()]


def _accumulated(n, cut_point, selected=("f0",)):
    importance = list(np.linspace(0.01, 1, n))
    return {"method": "pfi", "threshold": 0.9, "preset": None,
            "feature_names": [f"f{i}" for i in range(n)], "importance": importance,
            "cal_method": "accumulated", "cut_point": cut_point,
            "selected_features": list(selected)}


# ------------------------------------------------------------------- entry
@pytest.fixture
def routine(monkeypatch):
    seen = []
    monkeypatch.setattr(records_service, "_draw_feature_select",
                        lambda *args: seen.append(args) or "drawn")
    return seen


def test_entry_binds_and_hands_over(routine):
    record = {"method": "cor"}
    assert DataGraph.plot_feature_select(record) == "drawn"
    DataGraph().plot_feature_select(record, 5)
    DataGraph.plot_feature_select(feature_select_result=record)
    DataGraph.plot_feature_select(record, figsize=(10, 4))
    DataGraph.plot_feature_select(record, max_show=None)
    assert [args[1:] for args in routine] == [(10, (8, 6)), (5, (8, 6)), (10, (8, 6)),
                                              (10, (10, 4)), (None, (8, 6))]
    assert routine[0][0] is record


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2, 3, 4), {}),
                                          (({},), {"colour": 1}), (({}, 5), {"max_show": 6}),
                                          ((), {"max_show": 3})])
def test_entry_binding_errors_draw_nothing(routine, args, kwargs):
    with pytest.raises(TypeError):
        DataGraph.plot_feature_select(*args, **kwargs)
    assert routine == [] and plt.get_fignums() == []


# -------------------------------------------------------------- bar charts
def test_accumulated_with_others_bar():
    record = _accumulated(12, 5)
    fig = DataGraph.plot_feature_select(record, max_show=5)
    ax, bars = _bars(fig)
    assert len(bars) == 6 and _labels(ax) == ["Others", "f7", "f8", "f9", "f10", "f11"]
    assert bars[0].get_width() == pytest.approx(sum(record["importance"][:7]))
    assert ax.get_title() == "XGB-based Feature Importance (Top10)"
    assert ax.lines[0].get_ydata()[0] == pytest.approx(0.5)


@pytest.mark.parametrize("n, max_show, cut_point, line", [
    (12, 5, 0, 5.5), (12, 5, 12, -0.5), (4, 10, 2, 1.5), (10, 10, 10, -0.5)])
def test_accumulated_reference_line(n, max_show, cut_point, line):
    fig = DataGraph.plot_feature_select(_accumulated(n, cut_point), max_show=max_show)
    ax, bars = _bars(fig)
    assert ax.lines[0].get_ydata()[0] == pytest.approx(line)
    assert len(bars) == min(n, max_show) + (n > max_show)
    assert ax.get_title().endswith("(Top10)") == (n > 10)


def test_correlation_colours_title_and_legend():
    record = {"method": "cor", "threshold": 0.3, "preset": None,
              "feature_names": ["a", "b", "c"], "importance": [0.5, -0.8, 0.0],
              "cal_method": "absolute", "algorithm": "spearman", "selected_features": ["a", "b"]}
    fig = DataGraph.plot_feature_select(record)
    ax, bars = _bars(fig)
    assert _labels(ax) == ["c", "a", "b"]
    assert [b.get_width() for b in bars] == [0.0, 0.5, 0.8]
    assert [mcolors.to_hex(b.get_facecolor()) for b in bars] == [ORANGE, BLUE, ORANGE]
    assert ax.get_title() == "Spearman Correlation"
    assert ax.lines[0].get_xdata()[0] == 0.3
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Positive", "Negative"]


def test_correlation_accumulated_gives_others_a_colour():
    record = dict(_accumulated(4, 1), method="cor", importance=[0.1, -0.2, 0.3, -0.4])
    ax, bars = _bars(DataGraph.plot_feature_select(record, max_show=2))
    assert mcolors.to_hex(bars[0].get_facecolor()) == BLUE and _labels(ax)[0] == "Others"


@pytest.mark.parametrize("method, title", [("dcor", "Distance Correlation"), ("rit", "RIT")])
def test_other_absolute_charts(method, title):
    record = {"method": method, "threshold": 0.2, "feature_names": ["a", "b", "c"],
              "importance": [0.5, 0.1, 0.3], "cal_method": "absolute",
              "selected_features": ["a"]}
    ax, bars = _bars(DataGraph.plot_feature_select(record))
    assert ax.get_title() == title
    if method == "rit":
        assert _labels(ax) == ["a", "c", "b"] and ax.get_xlim() == pytest.approx((0, 0.22))
    else:
        assert _labels(ax) == ["b", "c", "a"]


def test_empty_selection_raises_after_drawing(shown_figures):
    record = dict(_accumulated(3, 0), selected_features=[])
    with pytest.raises(KelvraError, match='^The selection by "pfi" with threshold 0.9 keeps no feature, and model training requires '
                                         'at least one: choose a larger threshold.$'):
        DataGraph.plot_feature_select(record)
    assert len(shown_figures) == 1


@pytest.mark.parametrize("change", [dict(method="lasso"), dict(cal_method="absolute"),
                                    dict(cal_method="relative")])
def test_unsupported_results_draw_nothing(change):
    with pytest.raises(KelvraError, match="^Unsupported value of method.$"):
        DataGraph.plot_feature_select(dict(_accumulated(3, 1), **change))
    assert plt.get_fignums() == []


@pytest.mark.parametrize("max_show", [0, -1, None, 2.5])
def test_bad_max_show_draws_nothing(max_show):
    with pytest.raises(KelvraError, match="max_show"):
        DataGraph.plot_feature_select(_accumulated(3, 1), max_show)
    assert plt.get_fignums() == []


# ------------------------------------------------------------ RCIT heat map
def _worked_example(**change):
    record = {"method": "rcit", "threshold": 0.05, "feature_names": ["a", "b", "c", "d"],
              "logs": [{"p_value": np.array([0.01, 0.5, np.nan, np.nan]), "mbset": []},
                       {"p_value": np.full(4, np.nan), "mbset": [0, 2]}],
              "selected_features": ["a", "c"]}
    record.update(change)
    return record


def test_worked_example():
    fig, ind_ = DataGraph.plot_feature_select(_worked_example())
    assert ind_ == [3, 1, 2, 0] and isinstance(ind_, list)
    mat, _ = records_service._rcit_state_matrix(_worked_example())
    assert mat.values.tolist() == [[2, 3, 3], [1, 0, 0], [0, 3, 3], [0, 0, 0]]
    heat = fig.axes[0]
    assert heat.get_title() == "RCIT" and heat.get_xlabel() == "Iterations"
    assert heat.get_ylabel() == "Features"
    assert [t.get_text() for t in heat.get_yticklabels()] == ["d", "b", "c", "a"]
    colorbar = fig.axes[1]
    assert [t.get_text() for t in colorbar.get_yticklabels()] == [
        "Removed", "Insignificant", "Significant", "Selected"]
    assert list(colorbar.get_yticks()) == pytest.approx([0.375, 1.125, 1.875, 2.625])
    assert colorbar.yaxis_inverted()


def test_threshold_and_blanket_states():
    record = _worked_example(
        logs=[{"p_value": np.array([0.05, 0.0500001, np.nan, np.nan]), "mbset": [1, 2]}],
        selected_features=["d"])
    mat, ind_ = records_service._rcit_state_matrix(record)
    assert mat[0].tolist() == [2, 1, 3, 0]
    assert mat[1].tolist() == [0, 0, 0, 3]  # the outcome column ignores the last iteration
    assert sorted(ind_) == [0, 1, 2, 3]


def test_empty_logs():
    fig, ind_ = DataGraph.plot_feature_select(_worked_example(logs=[],
                                                              selected_features=["c", "a"]))
    assert ind_ == [0, 1]
    assert [t.get_text() for t in fig.axes[0].get_yticklabels()] == ["c", "a"]
    with pytest.raises(KelvraError, match="keeps no feature"):
        DataGraph.plot_feature_select(_worked_example(logs=[], selected_features=[]))


# ---------------------------------------------------------- distance chart
def test_distance_chart():
    result = types.SimpleNamespace(value={"x": ["z", "a", "m"], "y": [3, 1, 2],
                                          "title": "Drift", "distance_metric": "PSI"})
    fig = DataGraph.plot_distance(result, figsize=(5, 4))
    ax = fig.axes[0]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["z", "a", "m"]
    assert [p.get_height() for p in ax.patches] == [3, 1, 2]
    assert ax.get_title() == "Drift" and ax.get_ylabel() == "PSI"
    assert tuple(fig.get_size_inches()) == (5, 4)
    empty = DataGraph.plot_distance(types.SimpleNamespace(
        value={"x": [], "y": [], "title": "t", "distance_metric": "m"}))
    assert len(empty.axes[0].patches) == 0
