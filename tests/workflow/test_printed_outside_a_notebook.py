"""Outside a notebook, what a service shows while it runs is printed as readable tables."""

import numpy as np
import pandas as pd
import pytest

import kelvra


def test_summary_and_quality_tables_print_as_text(capsys):
    gen = np.random.default_rng(0)
    frame = pd.DataFrame({"a": gen.normal(size=60), "b": gen.normal(size=60), "c": gen.choice(["x", "y"], 60)})
    frame["a2"] = frame["a"] * 2 + gen.normal(scale=0.01, size=60)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    capsys.readouterr()
    summary = exp.data_summary(feature_exclude=["b"])
    printed = capsys.readouterr().out
    # The summary's two tables and its shape, as text; the result still holds the tables themselves.
    assert printed.startswith("Numerical Attributes\n") and "\nCategorical Attributes\n" in printed
    assert summary.data["Numerical"].to_string() in printed and "Data Shape:(60, 4)" in printed
    assert "text/html" not in printed and "<table" not in printed and len(printed) < 2000
    for show in ("integrity_single_column_check", "integrity_highly_correlated_features"):
        result = exp.data_quality(show=show)
        printed = capsys.readouterr().out
        assert result.msg is None and "Styler object" not in printed and "<table" not in printed, show
        assert "a2" in printed, show


def test_the_segment_table_prints_as_a_table(capsys):
    from kelvra.workflow import partition_checkup_service

    gen = np.random.default_rng(1)
    frame = pd.DataFrame({"a": gen.normal(size=120), "b": gen.normal(size=120)})
    frame["y"] = frame["a"] + gen.normal(scale=0.5, size=120)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model="glm")
    with pytest.MonkeyPatch.context() as patch:
        shown = []
        patch.setattr(partition_checkup_service, "display", shown.append)
        result = exp.segmented_diagnose(model="glm", show="segment_table", segment_method="uniform")
    assert result.msg is None
    (item,) = shown
    assert "Styler" not in repr(item) and "Segment" in repr(item).splitlines()[0]
