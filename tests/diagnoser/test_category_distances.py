"""A category's distance between two samples does not depend on its labels: PSI and total variation."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kelvra
from kelvra.diagnoser.utils import calculate_distance, column_distances


def _shares(values, levels):
    return pd.Series(values).value_counts(normalize=True).reindex(levels, fill_value=0.0).to_numpy()


# Training rows uniform over A, B, C, D; test rows A 450, B 50, C 450, D 50 (and B, C swapped).
UNIFORM = np.repeat(list("ABCD"), 250)
SHIFTED = np.repeat(list("ABCD"), [450, 50, 450, 50])
SWAPPED = np.repeat(list("ACBD"), [450, 50, 450, 50])


@pytest.mark.parametrize("method", ["KS", "WD1", "Euclidean", "ks", "wd1"])
@pytest.mark.parametrize("test_rows", [SHIFTED, SWAPPED], ids=["shifted", "swapped"])
def test_a_category_gets_the_total_variation_of_its_shares(method, test_rows):
    # Half of |0.25 - 0.45| + |0.25 - 0.05| twice over: 0.4, whichever labels are swapped.
    assert calculate_distance(UNIFORM, test_rows, method=method, samples_type="categorical") == pytest.approx(0.4)
    codes = pd.Series(UNIFORM).map({"A": 0, "B": 1, "C": 2, "D": 3}).to_numpy()
    coded = pd.Series(test_rows).map({"A": 0, "B": 1, "C": 2, "D": 3}).to_numpy()
    assert calculate_distance(codes, coded, method=method, samples_type="categorical") == pytest.approx(0.4)
    psi = calculate_distance(UNIFORM, test_rows, method="PSI", samples_type="categorical")
    p, q = _shares(UNIFORM, list("ABCD")), _shares(test_rows, list("ABCD"))
    assert psi == pytest.approx(np.sum((p - q) * np.log(p / q))) == pytest.approx(0.8789, abs=1e-4)


@settings(max_examples=40, deadline=None)
@given(st.integers(1, 6), st.integers(0, 10_000), st.sampled_from(["KS", "WD1", "PSI"]))
def test_relabelling_the_categories_changes_no_distance(k, seed, method):
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, k, rng.integers(1, 80)), rng.integers(0, k, rng.integers(1, 80))
    relabel = rng.permutation(k) * 3.0 + 1
    got = calculate_distance(a, b, method=method, samples_type="categorical")
    assert calculate_distance(relabel[a], relabel[b], method=method, samples_type="categorical") == \
        pytest.approx(got, abs=1e-12)
    if method != "PSI":
        levels = list(range(k))
        assert got == pytest.approx(0.5 * np.abs(_shares(a, levels) - _shares(b, levels)).sum(), abs=1e-12)
    # Columns of a table: the category by its types, the numerical column as before.
    x1 = np.column_stack([a[:1].repeat(5).astype(float), np.arange(5.0)])
    x2 = np.column_stack([b[:1].repeat(4).astype(float), np.arange(4.0) + 0.5])
    both = column_distances(x1, x2, ["categorical", "numerical"], method)
    assert both[0] == pytest.approx(calculate_distance(x1[:, 0], x2[:, 0], method, samples_type="categorical"))
    assert both[1] == pytest.approx(calculate_distance(x1[:, 1], x2[:, 1], method))


@pytest.fixture(scope="module")
def four_levels():
    """A classification whose category of four levels shifts between the groups of a second category."""
    rng = np.random.default_rng(1)
    n = 400
    group = rng.choice(["g", "h"], n)
    level = np.where(group == "g", rng.choice(list("ABCD"), n), rng.choice(list("ABCD"), n, p=[.45, .05, .45, .05]))
    frame = pd.DataFrame({"level": level, "group": group, "x": rng.normal(size=n)})
    frame["y"] = (frame["x"] + (frame["level"] == "B") + 0.5 * rng.normal(size=n) > 0.3).astype(int)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="classification", silent=True)
    exp.model_train(model=["glm", "xgb2"])
    return frame, exp


def test_every_distance_view_names_the_total_variation_of_a_category(four_levels):
    frame, exp = four_levels
    said = "A categorical feature ({}) has no order: its {} is the total variation distance"
    drift = exp.data_quality(show="drift_test_distance", distance_metric="KS")
    train = frame.iloc[np.asarray(exp.dataset.train_idx)]["level"]
    test = frame.iloc[np.asarray(exp.dataset.test_idx)]["level"]
    want = 0.5 * np.abs(_shares(train, list("ABCD")) - _shares(test, list("ABCD"))).sum()
    assert drift.data.set_index("Features")["KS"]["level"] == pytest.approx(want, abs=1e-4)
    assert said.format("level, group", "KS") in drift.msg
    fair = exp.model_fairness(model="glm", show="data_comparing", distance_metric="WD1", group_category=["group"],
                              reference_group=["g"], protected_group=["h"])
    names, distances = fair.data["value"]["distance_value"][0]
    rows = frame.iloc[np.asarray(exp.dataset.test_idx)]
    got = dict(zip(names, distances))["level"]
    assert got == pytest.approx(0.5 * np.abs(_shares(rows.level[rows.group == "g"], list("ABCD"))
                                             - _shares(rows.level[rows.group == "h"], list("ABCD"))).sum())
    assert "its WD1 is the total variation distance" in fair.msg
    for show in ("reliability_distance", "resilience_distance"):
        result = exp.model_diagnose(model="xgb2", show=show, distance_metric="WD1")
        table = result.data.set_index("Feature Name")["WD1"]
        assert table.max() <= 1 and said.format("level, group", "WD1") in result.msg, show
    compared = exp.model_compare(models=["glm", "xgb2"], show="resilience_distance", distance_metric="KS")
    assert said.format("level, group", "KS") in compared.msg
    psi = exp.model_diagnose(model="glm", show="resilience_distance", distance_metric="PSI")
    assert psi.msg is None or "total variation" not in psi.msg
