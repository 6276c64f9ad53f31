"""Train/test validation: leakage, new categories, sizes, feature drift and energy distance."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from sklearn.preprocessing import MinMaxScaler, OrdinalEncoder

from kelvra.data.holdout_audit import holdout_audit as module
from kelvra.data.holdout_audit.holdout_audit import TrainTestValidation
from kelvra.diagnoser.utils import energy_dist
from kelvra.utils import TestResult


@pytest.fixture
def split_frame():
    """Fifteen rows: a category with test-only values, a number, and duplicate groups."""
    cat = [1, 7, 1, 7, 1, 7, 1, 7, 5, 5, 5, 7, 9, 9, 9]
    num = [0.0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]
    num[8] = num[1] = 50.0  # rows 1 (train) and 8 (test) differ in "cat" ...
    frame = pd.DataFrame({"cat": cat, "num": num, "kind": ["a"] * 15})
    frame.loc[[0, 2], ["cat", "num"]] = [1, 99.0]       # a group inside the training rows
    frame.loc[[3, 11], ["cat", "num"]] = [7, 77.0]      # a group across the split
    frame.loc[[12, 13], ["cat", "num"]] = [9, 66.0]     # a group inside the test rows
    return frame


@pytest.fixture
def validator(split_frame):
    meta = {"cat": "categorical", "num": "numerical", "kind": "other"}
    return TrainTestValidation(data=split_frame, train_idx=np.arange(8), test_idx=np.arange(8, 15),
                               meta_info=meta)


def test_constructor_reads_types(validator):
    assert validator.feature_names == ["cat", "num", "kind"]
    assert validator.feature_types == ["categorical", "numerical", "other"]
    assert validator.numerical_index == [1] and validator.categorical_index == [0, 2]
    with pytest.raises(KeyError):
        TrainTestValidation(pd.DataFrame({"a": [1]}), np.arange(1), np.arange(0), {})


def test_leakage_flags_groups_across_the_split(validator):
    table = validator.leakage_samples()
    assert list(table.columns) == ["Leakage", "cat", "num", "kind"]
    flags = {tuple(label): flag for label, flag in zip(table.index, table["Leakage"])}
    assert flags == {(0, 2): False, (3, 11): True, (12, 13): False}
    empty = validator.leakage_samples(pd.DataFrame(columns=["cat", "num", "kind"]))
    assert empty.empty and list(empty.columns) == ["Leakage", "cat", "num", "kind"]


def test_leakage_groups_rows_equal_with_a_missing_value():
    # Rows 1 and 4 (training, test) share a missing value; 2 and 3 (both test) too; 0 and 5 differ in "b".
    frame = pd.DataFrame({"a": [1.0, np.nan, np.nan, np.nan, np.nan, 1.0], "b": ["u", "v", None, None, "v", "w"]})
    table = TrainTestValidation(frame, np.array([0, 1]), np.array([2, 3, 4, 5]),
                                {"a": "numerical", "b": "categorical"}).leakage_samples()
    assert [list(labels) for labels in table.index] == [[1, 4], [2, 3]]
    assert list(table["Leakage"]) == [True, False]
    marked = frame.index[frame.duplicated(keep=False)]
    assert sorted(np.concatenate(list(table.index)).tolist()) == list(marked)


def test_leakage_needs_a_row_on_each_side_of_the_split():
    # A split of one's own may leave rows in neither part (rows 4-5 here): a group of an unused row and a test
    # row, or of an unused row and a training row, shows no test row in training.
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 3.0, 1.0, 2.0, 7.0, 7.0, 7.0]})
    table = TrainTestValidation(frame, np.array([0, 6]), np.array([2, 3, 7, 8]),
                                {"a": "numerical"}).leakage_samples()
    flags = {tuple(labels): flag for labels, flag in zip(table.index, table["Leakage"])}
    train, test = {0, 6}, {2, 3, 7, 8}
    groups = frame.groupby("a").groups
    recount = {tuple(rows): bool(set(rows) & train) and bool(set(rows) & test)
               for rows in groups.values() if len(rows) > 1}
    assert flags == recount == {(0, 4): False, (1, 5): False, (2, 3): False, (6, 7, 8): True}


def test_new_categories_and_sizes(validator):
    table = validator.new_category()
    assert list(table.index) == ["cat", "kind"]
    assert table.loc["cat", ("New Categories", "Num")] == 2
    assert table.loc["cat", ("New Categories", "Example Samples")] == [5, 9]  # counts tie: ascending
    assert table.loc["kind", ("New Categories", "Example Samples")] == []
    sizes = validator.size_comparison()
    assert sizes.to_dict("list") == {"Train Size": [8], "Test Size": [7]}


_KINDS = {
    "bool": lambda draw: st.booleans(),
    "int64": lambda draw: st.integers(-10**12, 10**12),
    "float64": lambda draw: st.floats(-1e12, 1e12, allow_nan=False, allow_subnormal=False),
    "category": lambda draw: st.sampled_from([1, 2, 3, 40, 500]),
    "str": lambda draw: st.text("ab", min_size=1, max_size=2),
}


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_new_categories_print_as_the_values_the_column_holds(data):
    kind = data.draw(st.sampled_from(sorted(_KINDS)))
    values = data.draw(st.lists(_KINDS[kind](data), min_size=2, max_size=12))
    column = pd.Series(values, dtype="category" if kind == "category" else kind)
    cut = data.draw(st.integers(1, len(values) - 1))
    frame = pd.DataFrame({"c": column})
    table = TrainTestValidation(data=frame, train_idx=np.arange(cut), test_idx=np.arange(cut, len(values)),
                                meta_info={"c": "categorical"}).new_category()
    listed = table.loc["c", ("New Categories", "Example Samples")]
    # Recounted from the plain Python values: the test values no training row holds, the most frequent first.
    plain = [v.item() if hasattr(v, "item") else v for v in values]
    new = {v for v in plain[cut:]} - set(plain[:cut])
    assert sorted(map(repr, listed)) == sorted(map(repr, new))
    counts = [plain[cut:].count(v) for v in listed]
    assert counts == sorted(counts, reverse=True)
    # The text a table shows is the values' own: no numpy scalar repr.
    assert "np." not in str(listed)


def test_true_beside_1_is_a_new_category_of_its_own():
    # The training rows hold 1, 0 and "a"; True and False beside them are other levels, as the dataset codes them.
    column = pd.Series([1, 1, "a", 0, True, "a", 1, True, False, 1.0], dtype=object)
    table = TrainTestValidation(data=pd.DataFrame({"c": column}), train_idx=np.arange(4), test_idx=np.arange(4, 10),
                                meta_info={"c": "categorical"}).new_category()
    listed = table.loc["c", ("New Categories", "Example Samples")]
    assert table.loc["c", ("New Categories", "Num")] == 2
    assert [(type(v), v) for v in listed] == [(bool, True), (bool, False)]  # True in two rows, False in one


def _fake_twosample(value, seen):
    class Result:
        pass

    def fake(**kwargs):
        seen.append(kwargs)
        result = Result()
        result.value = dict(value, figure="fig")
        return result

    return fake


@pytest.mark.parametrize("value, shape, columns", [
    ({"features": ["cat", "num"], "PSI": [0.123456, 2]}, (2, 2), ["Features", "PSI"]),
    ({"x": [[1, 2, 3, 4, 5]], "y": [[0.1] * 5], "y_label": "Proportion"}, (5, 2), ["cat", "Proportion"]),
    ({"x": [[1, 2, 3], [1, 2, 3, 4]], "y": [[0.1] * 3, [0.2] * 4], "y_label": "P"}, (7, 3), ["cat", "P", "Group"]),
    ({"x": [["a", "b"]], "y": [[0.5, 0.5]], "y_label": "P"}, (2, 2), ["cat", "P"]),
])
def test_feature_drift_tables(validator, monkeypatch, value, shape, columns):
    seen = []
    monkeypatch.setattr(module, "twosample_test", _fake_twosample(value, seen))
    show = None if "features" in value else "cat"
    res = validator.feature_drift(show_feature=show)
    assert isinstance(res, TestResult) and res.figure == "fig"
    assert res.data.shape == shape and list(res.data.columns) == columns
    assert list(seen[0]) == ["sample1", "sample2", "feature_names", "feature_types", "distance_metric",
                             "psi_buckets", "show_feature", "sample1_name", "sample2_name", "figsize",
                             "level_labels"]
    assert seen[0]["sample1"].shape == (8, 3) and seen[0]["sample2_name"] == "test_x"
    if "features" in value:
        assert res.data["PSI"].tolist() == [0.1235, 2.0]
    if columns[-1] == "Group":
        assert res.data["Group"].tolist() == [0] * 3 + [1] * 4


def test_feature_drift_with_the_real_test(validator):
    numeric = TrainTestValidation(validator.data[["num"]], validator.train_idx, validator.test_idx,
                                  {"num": "numerical"})
    res = numeric.feature_drift(distance_metric="KS")
    assert list(res.data.columns) == ["Features", "KS"] and res.data["KS"].iloc[0] > 0


def test_quantile_drift_of_whole_numbers_is_that_of_their_shares():
    # Columns of a few whole numbers: each value fills whole quantile steps of the pooled rows, and keeps its
    # bin; the drift is the PSI of the values' shares in the two parts, as the equal-width bins give it.
    gen = np.random.default_rng(3)
    frame = pd.DataFrame({"flag": np.r_[gen.random(300) < 0.45, gen.random(100) < 0.6].astype(int),
                          "level": np.r_[gen.integers(0, 3, 300), gen.integers(1, 4, 100)]})
    split = TrainTestValidation(frame, np.arange(300), np.arange(300, 400),
                                {"flag": "numerical", "level": "numerical"})
    drift = split.feature_drift(psi_buckets="quantile").data.set_index("Features")["PSI"]
    for column in frame:
        values = sorted(frame[column].unique())
        p = frame[column][:300].value_counts(normalize=True).reindex(values, fill_value=0).clip(lower=1e-4)
        q = frame[column][300:].value_counts(normalize=True).reindex(values, fill_value=0).clip(lower=1e-4)
        assert drift[column] == pytest.approx(float(np.sum((p - q) * np.log(p / q))), abs=5e-5)
        assert drift[column] > 0.01


def test_energy_distance_sampling_and_display(validator, monkeypatch):
    shown = []
    monkeypatch.setattr(module, "display", shown.append)
    res = validator.drift_test()
    assert res.figure is None and list(res.data.columns) == ["Train Size", "Test Size", "Energy Distance"]
    assert shown[0] is res.data
    assert validator.data["cat"].tolist()[8] == 5  # categories stay values after encoding a copy
    seen = []
    monkeypatch.setattr(module, "energy_dist", lambda a, b: seen.append((a.shape, b.shape)) or 0.5)
    train = np.random.default_rng(0).uniform(size=(30000, 2))
    test = np.zeros((5, 2))
    TrainTestValidation._train_test_energy_distance(train, test)
    assert seen[-1] == ((10000, 2), (5, 2))
    TrainTestValidation._train_test_energy_distance(train, test, allow_samples=False)
    after_seed = np.random.uniform()
    np.random.seed(0)
    assert after_seed == np.random.uniform() and seen[-1] == ((30000, 2), (5, 2))


def test_energy_distance_on_full_small_samples(validator):
    x = np.random.default_rng(1).uniform(size=(40, 2))
    value = TrainTestValidation._train_test_energy_distance(x[:30], x[30:])
    assert value == pytest.approx(energy_dist(x[:30], x[30:]))


@pytest.mark.parametrize("n_rows", [200, 16_000])
def test_energy_distance_draws_rows_before_encoding_them(n_rows):
    """(The levels one-hot: their labels change nothing, see the relabelling test.)"""
    # The drawn rows alone are encoded and scaled, with codes and ranges of the whole
    # table: the distance of the whole table encoded and scaled, then drawn from.
    gen = np.random.default_rng(4)
    data = pd.DataFrame({"num": gen.normal(size=n_rows), "cat": gen.choice(["b", "a", "c", None], size=n_rows),
                         "code": gen.integers(0, 5, size=n_rows).astype(float)})
    data.loc[::7, "num"] = np.nan
    test_idx = np.arange(0, n_rows, 3)
    train_idx = np.setdiff1d(np.arange(n_rows), test_idx)
    meta = {"num": "numerical", "cat": "categorical", "code": "categorical"}
    validator = TrainTestValidation(data, train_idx, test_idx, meta)
    # A category enters one-hot, two different levels (missing among them) at distance 1.
    onehot = [pd.get_dummies(data[name], dummy_na=True).to_numpy(dtype=float) * np.sqrt(0.5) for name in ("cat", "code")]
    scaled = np.hstack([MinMaxScaler().fit_transform(data[["num"]].to_numpy())] + onehot)
    draw = np.random.RandomState(0)
    train = scaled[train_idx][draw.choice(len(train_idx), size=min(len(train_idx), 10_000), replace=False)]
    test = scaled[test_idx][draw.choice(len(test_idx), size=min(len(test_idx), 10_000), replace=False)]
    assert train.shape[0] == min(len(train_idx), 10_000)
    expected = energy_dist(train, test)
    assert validator.samples_distance()["Energy Distance"].iloc[0] == pytest.approx(expected, rel=1e-12)


def test_energy_distance_holds_no_copy_of_the_table():
    import tracemalloc

    gen = np.random.default_rng(5)
    data = pd.DataFrame(gen.normal(size=(400_000, 10)), columns=[f"x{i}" for i in range(10)])
    data["cat"] = gen.integers(0, 4, size=400_000).astype(float)
    meta = {name: "numerical" for name in data.columns} | {"cat": "categorical"}
    validator = TrainTestValidation(data, np.arange(300_000), np.arange(300_000, 400_000), meta)
    tracemalloc.start()
    try:
        validator.samples_distance()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The drawn rows (2 x 10,000) and one column at a time: far below the table's 35 MB.
    assert peak < data.memory_usage().sum() / 3


def test_the_energy_distance_of_a_category_does_not_depend_on_its_labels():
    gen = np.random.default_rng(8)
    n = 600
    level = np.where(np.arange(n) < 400, gen.choice(4, n), gen.choice(4, n, p=[.45, .05, .45, .05]))
    data = pd.DataFrame({"num": gen.normal(size=n), "cat": np.array(list("ABCD"))[level]})
    meta = {"num": "numerical", "cat": "categorical"}
    train_idx, test_idx = np.arange(400), np.arange(400, n)
    got = TrainTestValidation(data, train_idx, test_idx, meta).samples_distance()["Energy Distance"].iloc[0]
    swapped = data.assign(cat=np.array(list("ACBD"))[level])
    assert TrainTestValidation(swapped, train_idx, test_idx, meta).samples_distance()["Energy Distance"].iloc[0] == \
        pytest.approx(got, rel=1e-12)
    # The same as scipy's energy distance on the one-hot levels beside the scaled number (one column: the pairs).
    from scipy.spatial.distance import cdist
    rows = np.column_stack([(data["num"] - data["num"].min()) / np.ptp(data["num"]),
                            pd.get_dummies(data["cat"]).to_numpy(dtype=float) * np.sqrt(0.5)])
    a, b = rows[train_idx], rows[test_idx]
    expected = np.sqrt(2 * cdist(a, b).mean() - cdist(a, a).mean() - cdist(b, b).mean())
    assert got == pytest.approx(expected, rel=1e-9)
