"""Figures of the reliability test: marginal profile, reliability diagrams, calibration, comparisons."""

from types import SimpleNamespace

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from kelvra.diagnoser import reliability as rel
from kelvra.diagnoser.reliability import Reliability, ReliabilityComp


def record(**value):
    return SimpleNamespace(value=value)


def marginal_record():
    hist = pd.DataFrame({"data_": [0.1, 0.5, 0.9, 0.7], "type_": ["Below Threshold", "Above Threshold",
                                                                 "Below Threshold", "Below Threshold"]})
    return record(feature="X0", bins=2, threshold_value=1.5, avg_x=[0.1, 0.5, 0.5, 0.9], avg_width=[1, 1, 2, 2],
                  uncover_hist=hist, title="Segmented Bandwidth", ylabel="Avg Bandwidth",
                  hue_order=["Below Threshold", "Above Threshold"])


def test_marginal_figure(monkeypatch):
    calls = []
    monkeypatch.setattr(rel, "scale_plot_ticks", lambda **kwargs: calls.append(kwargs))
    fig = Reliability.plot_marginal(marginal_record(), figsize=(6, 5))
    top, bottom = fig.axes
    assert tuple(fig.get_size_inches()) == (6, 5)
    assert top.get_title() == "Segmented Bandwidth" and top.get_ylabel() == "Avg Bandwidth"
    step, threshold = top.get_lines()
    np.testing.assert_array_equal(step.get_xdata(), [0.1, 0.5, 0.5, 0.9])
    assert threshold.get_color() == "red" and threshold.get_linestyle() == "--"
    assert all(label.get_text() == "" for label in top.get_xticklabels())
    assert bottom.get_xlabel() == "X0" and bottom.get_ylabel() == "Count"
    assert [t.get_text() for t in bottom.get_legend().get_texts()] == ["Below Threshold", "Above Threshold"]
    assert bottom.get_legend().get_title().get_text() == ""
    assert calls == []  # no scaler, no relabelling
    fig = Reliability.plot_marginal(marginal_record(), scaler="mapper")
    assert len(calls) == 1
    assert calls[0]["feature"] == "X0" and calls[0]["scaler"] == "mapper" and calls[0]["axis"] == 0
    assert calls[0]["ax"] is fig.axes[1]


def perf_value(brier_base=0.123457, brier_calib=0.1):
    return {"purpose": "diagnose", "calib_curve_x": np.array([0.2, 0.8]), "calib_curve_y": np.array([0.1, 0.9]),
            "calib_brier_score": np.round(brier_calib, 6), "base_curve_x": np.array([0.3, 0.7]),
            "base_curve_y": np.array([0.2, 0.6]), "base_brier_score": np.round(brier_base, 6),
            "hist_pred": pd.DataFrame({"data_": [0.1, 0.3, 0.7]}), "bins": np.linspace(0, 1, 21)}


def test_reliability_diagram():
    fig = Reliability.plot_perf(record(**perf_value()))
    top, bottom = fig.axes
    assert tuple(fig.get_size_inches()) == (8, 6)
    diagonal, original, calibrated = top.get_lines()
    assert diagonal.get_linestyle() == "--" and diagonal.get_color() == "grey"
    assert [t.get_text() for t in top.get_legend().get_texts()] == \
        ["Original: Brier-score=0.1235", "Calibrated: Brier-score=0.1000"]  # one format for both
    assert top.get_title() == "Reliability Diagram (Quantile Bins)"
    assert bottom.get_xlabel() == "Mean Predicted Probability" and bottom.get_ylabel() == "Count"
    assert len(bottom.patches) == 20


def test_calibration_scatter():
    fig = Reliability.plot_calibration(record(pred_initial=np.array([[0.1], [0.6]]),
                                              pred_calibrated=np.array([[0.0], [0.7]])))
    ax = fig.axes[0]
    assert ax.get_title() == "Isotonic Regression"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Original Predicted Probability", "Calibrated Predicted Probability")
    np.testing.assert_array_equal(ax.collections[0].get_offsets(), [[0.1, 0.0], [0.6, 0.7]])


@pytest.mark.parametrize("purpose, labels, title", [
    ("compare_original", ["A: Brier-score=0.08123", "B: Brier-score=0.07900"], "Reliability Diagram: Testing Data"),
    ("compare_calibrated", ["A Calibrated: Brier-score=0.050000", "B Calibrated: Brier-score=0.000010"],
     "Reliability Diagram (Quantile Bins)"),
])
def test_comparison_reliability_diagram(purpose, labels, title):
    output = {"A": record(**perf_value(0.081234, 0.05)), "B": record(**perf_value(0.079, 0.00001))}
    fig = ReliabilityComp.plot_perf(record(purpose=purpose, bins=20, output=output), (5, 4))
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == (5, 4)
    assert len(ax.get_lines()) == 3
    assert [t.get_text() for t in ax.get_legend().get_texts()] == labels
    assert ax.get_title() == title and ax.get_ylabel() == "Observed Frequency"


def test_comparison_diagram_of_another_purpose_is_empty():
    fig = ReliabilityComp.plot_perf(record(purpose="diagnose", output={}))
    assert fig.axes == []


def test_coverage_and_bandwidth_comparisons():
    fig = ReliabilityComp.plot_coverage(record(x=np.array(["A", "B"]), coverage=[0.88, 0.93], average=0.9))
    ax = fig.axes[0]
    assert [p.get_height() for p in ax.patches] == [0.88, 0.93]
    line = ax.get_lines()[0]
    assert line.get_color() == "red" and line.get_ydata()[0] == 0.9
    assert ax.get_title() == "Empirical Coverage"

    table = pd.DataFrame({"Model": ["A"] * 5 + ["B"] * 5, "Bandwidth": np.arange(10.0)})
    fig = ReliabilityComp.plot_bandwidth(record(task_type="classification", data=table, ylabel="Root(p(1-p))",
                                                title="Uncertainty Comparison"))
    ax = fig.axes[0]
    assert ax.get_xlabel() == "" and ax.get_ylabel() == "Root(p(1-p))"
    assert ax.get_title() == "Uncertainty Comparison"
    assert [t.get_text() for t in ax.get_xticklabels()] == ["A", "B"]
