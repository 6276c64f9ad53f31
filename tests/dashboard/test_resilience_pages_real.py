"""The resilience pages of the diagnostics and comparison dashboards when a ratio selects no worst sample."""

import ipywidgets as widgets
import numpy as np
import pandas as pd

import kelvra
from kelvra.dashboard import checkup_board, contrast_board, utils  # noqa: F401  (patched by the recorder)

from .conftest import find, walk

NO_WORST = ('No worst samples at this ratio (alpha=0.1): each group of the immutable feature "Income" gives up '
            "int(m × ratio) of its m test rows: none at this ratio; the smallest ratio that gives some is ")


def small_groups_experiment():
    """Nine incomes over 36 test rows: each group holds fewer than ten, too few to give up 10 % of."""
    gen = np.random.default_rng(0)
    n = 180
    frame = pd.DataFrame({"Income": gen.integers(1, 10, n).astype(float), "X1": gen.uniform(size=n)})
    frame["y"] = 3 * frame["Income"] + 10 * frame["X1"] + gen.normal(size=n)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.2, random_state=0, silent=True)
    assert exp.model_train(model=["glm", "xgb2"]).msg is None
    return exp


def _notices(recorder, page):
    areas = [w for w in walk(page) if isinstance(w, widgets.Output)]
    return [notice for area in areas for notice in recorder.notices(area)]


def test_a_ratio_without_worst_samples_is_said_on_both_pages(recorder, shown):
    exp = small_groups_experiment()
    calls = {"diagnose": (exp.model_diagnose, {"model": "glm"}),
             "compare": (exp.model_compare, {"models": ["glm", "xgb2"]})}
    for name, (call, models) in calls.items():
        # The calls themselves: the views of the worst rows are refused, the score curve is noted.
        for show in ("resilience_distance",) + (("resilience_shift_histogram",) if name == "diagnose" else ()):
            refused = call(**models, show=show, immu_feature="Income", alpha=0.1)
            assert refused.msg_type == "info" and refused.data is None and refused.figure is None
            assert NO_WORST in refused.msg and "alpha" not in refused.msg.split("ratio (alpha=0.1)")[1], refused.msg
        perf = call(**models, show="resilience_perf", immu_feature="Income")
        assert perf.msg_type == "info" and "no worst samples at this ratio" in perf.msg, perf.msg
        assert perf.data.isna().any().any() and perf.figure is not None
        smallest = float(refused.msg.rsplit(" ", 1)[1].rstrip("."))
        assert call(**models, show="resilience_distance", immu_feature="Income", alpha=smallest).msg is None

        # The pages show the service's message in every view.
        assert call(**{"models" if name == "compare" else "model": list(models.values())[0]}) is None
        tabs, area = shown[-1].children
        tabs.value = "Resilience"
        page = recorder.items(area)[-1]
        find(page, widgets.Dropdown, value="None")[0].value = "Income"
        find(page, widgets.Dropdown, value=0.2)[0].value = 0.1
        notices = _notices(recorder, page)
        assert any(NO_WORST in text and kind == "info" for text, kind in notices), (name, notices)
        assert any("no worst samples at this ratio" in text for text, _ in notices), (name, notices)
        assert not any(kind == "error" for _, kind in notices), (name, notices)
