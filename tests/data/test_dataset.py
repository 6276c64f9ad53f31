import copy
import datetime
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra.config import CLS_METRICS, REG_METRICS
from kelvra.data.base import DataSet
from kelvra.exceptions import KelvraError

PREPARED_STATE = ("target_name", "sample_weight_name", "task_type", "split_method", "test_ratio",
                  "random_state", "feature_names", "feature_types", "excluded_feature")


def _state(ds):
    state = {name: copy.copy(getattr(ds, name)) for name in PREPARED_STATE}
    state["transformers"] = (id(ds.xt), id(ds.yt))
    state["train_idx"] = None if ds.train_idx is None else ds.train_idx.tolist()
    state["meta_info"] = dict(ds.meta_info)
    return state


# ------------------------------------------------------------- construction
def test_frame_input(mixed_frame):
    frame = mixed_frame.set_index(np.arange(100, 130))
    ds = DataSet(data=frame, normalize_strategy="minmax", encode_strategy="ordinal")
    assert ds.columns == list(mixed_frame.columns) == list(ds.data.columns)
    assert type(ds.columns) is list
    assert ds.data is ds.data_init and list(ds.data_init.index) == list(range(30))
    assert type(ds.meta_info) is dict
    assert ds.meta_info == {"income": "numerical", "age": "numerical", "colour": "categorical",
                            "grade": "numerical", "weight": "numerical", "label": "categorical"}
    assert ds.included_feature == ds.columns and ds.excluded_feature == []
    assert ds.train_idx is None and ds.target_name is None


def test_headerless_object_array_and_label_text():
    values = np.array([["1.5", "a", 3], ["2.5", "b", 4], ["x", "a", 5]], dtype=object)
    ds = DataSet(data=values[:2])
    assert ds.columns == ["X0", "X1", "X2"]
    assert ds.meta_info == {"X0": "numerical", "X1": "categorical", "X2": "numerical"}
    assert DataSet(data=values).meta_info["X0"] == "categorical"
    assert DataSet(data=pd.DataFrame({0: [1, 2], 1: [3, 4]})).columns == ["0", "1"]


@pytest.mark.parametrize("data", [
    None, [[1, 2], [3, 4]], np.arange(5), pd.DataFrame(), pd.DataFrame({"a": []}),
    pd.DataFrame([[1, 2]], columns=[1, "1"]), "Friedman",
])
def test_refused_inputs(data):
    with pytest.raises(KelvraError):
        DataSet(data=data)


@pytest.mark.parametrize("columns, message", [
    (["a", "b", "a", "c"], 'the name "a" is given more than once'),
    ([1, "1", "x", "x"], 'the names "1", "x" are given more than once'),
])
def test_repeated_column_names_are_named(columns, message):
    with pytest.raises(KelvraError, match="^data should have unique column names; " + message):
        DataSet(data=pd.DataFrame([[1, 2, 3, 4]], columns=columns))


@pytest.mark.parametrize("column, message", [
    (np.arange(4) + 1j, '^The column "z" holds complex numbers'),
    (pd.Series([1.0, 2 + 1j, None, 3.0], dtype=object), '^The column "z" holds complex numbers'),
    ([[1, 2], [3], [], [4]], '^The column "z" holds lists or other containers in cells'),
    (["a", "b", {"k": 1}, "c"], '^The column "z" holds lists or other containers in cells'),
    ([np.zeros(2)] * 4, '^The column "z" holds lists'),
])
def test_cells_without_one_real_value_are_refused_by_column(column, message):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "z": column})
    with pytest.raises(KelvraError, match=message):
        DataSet(data=frame)
    # Tuples are single values: a categorical column of them loads.
    assert DataSet(data=frame.assign(z=[(1, 2), (3,), (1, 2), ()])).meta_info["z"] == "categorical"
    with pytest.raises(KelvraError, match='^The columns "X0", "X1" hold complex numbers'):
        DataSet(data=np.array([[1 + 1j, 2], [3, 4j]]))


# ---------------------------------------------------------------- metadata
def test_init_data_binds_a_new_dict(mixed_frame):
    ds = DataSet(data=mixed_frame)
    ds.update_meta_info("grade", "categorical")
    earlier = ds.meta_info
    ds.init_data()
    assert earlier["grade"] == "categorical" and ds.meta_info["grade"] == "numerical"
    assert ds.meta_info is not earlier


def test_summary_follows_types_and_keeps_excluded_rows(mixed_frame):
    ds = DataSet(data=mixed_frame)
    ds.set_excluded_feature(["age"])
    ds.update_meta_info("grade", "categorical")
    summary = ds.summary()
    assert summary["Shape"] == (30, 6)
    assert list(summary["Numerical"]["name"]) == ["income", "age", "weight"]
    assert list(summary["Categorical"]["name"]) == ["colour", "grade", "label"]
    colour = summary["Categorical"].set_index("name").loc["colour"]
    assert colour["n_missing"] == 2 and colour["n_unique"] == 3



def test_summary_and_fill_note_count_the_values_missing_as_numbers():
    # Text typed numerical: the empty text is no number, so it is missing beside None, as the statistics
    # leave it out and the model scale fills it; nullable and plain numbers count their own missing markers.
    frame = pd.DataFrame({"t": pd.Series(["1", "2", "", "4", None, "6", "7.5", ""], dtype=object),
                          "n": pd.array([1, None, 3, 4, 5, None, 7, 8], dtype="Int64"),
                          "f": [0.5, np.nan, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0],
                          "y": np.arange(8.0)})
    ds = DataSet(data=frame)
    ds.update_meta_info("t", "numerical")
    table = ds.summary()["Numerical"].set_index("name")
    for name in ("t", "n", "f"):
        numbers = pd.to_numeric(frame[name].astype(object), errors="coerce").astype(float)
        recount = [numbers.isna().sum(), numbers.mean(), numbers.std(), numbers.min(), numbers.median(), numbers.max()]
        np.testing.assert_allclose(table.loc[name].to_numpy(dtype=float), recount, rtol=1e-12)
    ds.data_prepare(target_name="y", random_state=0)
    filled = pd.to_numeric(frame["t"], errors="coerce")
    assert ds.missing_fill_note() == (f'Missing feature values: "t" 3 filled with the column median '
                                      f'{filled.median():.6g}; "n" 2 filled with the column median 4.5; "f" 1 filled '
                                      "with the column median 3.")
    scaled = ds.model_matrix(["t"])[:, 0]
    np.testing.assert_allclose(scaled[[2, 4, 7]], (filled.median() - filled.min()) / (filled.max() - filled.min()))

@pytest.mark.parametrize("values", [
    [0.0, -0.0, 1.0, 0.0, -0.0, 2.0],  # rounded readings: -0.0 is the level 0
    pd.array([0.0, -0.0, 1.0, None, -0.0, 2.0], dtype="Float64"),
    pd.array([0.0, -0.0, 1.0, 0.0, None, 2.0], dtype=pd.ArrowDtype(pa.float64())),
])
def test_summary_of_numbers_typed_categorical_counts_their_levels(values):
    frame = pd.DataFrame({"z": values, "y": np.arange(6.0)})
    ds = DataSet(data=frame)
    ds.update_meta_info("z", "categorical")
    row = ds.summary()["Categorical"].set_index("name").loc["z"]
    # Counted as NumPy floats, where -0.0 == 0.0 (Arrow's own count tells them apart by their bits).
    counts = pd.Series(frame["z"].to_numpy(dtype=float, na_value=np.nan)).value_counts()
    assert (row["n_unique"], float(row["top"]), row["top_freq"]) == (len(counts), counts.index[0], counts.iloc[0])
    ds.data_prepare(target_name="y", random_state=0)
    assert len(np.unique(ds.model_matrix(["z"])[frame["z"].notna().to_numpy(), 0])) == len(counts)


@pytest.mark.parametrize("call, message", [
    (lambda ds: ds.update_meta_info("Select", "numerical"), "not a column"),
    (lambda ds: ds.update_meta_info("age", "Type"), "numerical or categorical"),
    (lambda ds: ds.update_meta_info("colour", "numerical"), "not numbers"),
    (lambda ds: ds.set_excluded_feature(["nope"]), "not a column"),
    (lambda ds: ds.set_excluded_feature(list(ds.columns)), "stay included"),
])
def test_refused_metadata_changes(mixed_frame, call, message):
    ds = DataSet(data=mixed_frame)
    before = dict(ds.meta_info), list(ds.excluded_feature)
    with pytest.raises(KelvraError, match=message):
        call(ds)
    assert (ds.meta_info, ds.excluded_feature) == before


@pytest.mark.parametrize("days", [
    pd.Series(pd.date_range("2020-01-01", periods=30, unit="ns")),
    pd.Series(pd.date_range("2020-01-01", periods=30, unit="s")),
    pd.Series(pd.date_range("2020-01-01", periods=30, tz="UTC")),
    pd.Series(pd.to_timedelta(np.arange(30), unit="D")),
    pd.Series([datetime.date(2020, 1, 1 + i) for i in range(30)], dtype=pd.ArrowDtype(pa.date32())),
], ids=["ns", "s", "zoned", "durations", "arrow dates"])
def test_dates_are_not_typed_numerical(mixed_frame, days):
    # Their numbers would be the stored ticks, in whatever unit the column was read in (the same day is
    # 1.58e18 in ns, 1.58e9 in s), and no preparation takes a date as a feature.
    ds = DataSet(data=mixed_frame.assign(day=days))
    before = dict(ds.meta_info)
    with pytest.raises(KelvraError, match='The column "day" holds dates or times'):
        ds.update_meta_info("day", "numerical")
    with pytest.raises(KelvraError, match='The column "day" holds dates or times'):
        ds.metadata_unchanged({"day": "numerical"})
    assert ds.meta_info == before


def test_exclusions_are_deduplicated_and_replaced(mixed_frame):
    ds = DataSet(data=mixed_frame)
    ds.set_excluded_feature(["age", "age", "grade"])
    assert ds.excluded_feature == ["age", "grade"]
    assert ds.included_feature == ["income", "colour", "weight", "label"]
    ds.set_excluded_feature([])
    assert ds.excluded_feature == []


def test_numeric_data_has_no_missing_values(mixed_frame):
    frame = mixed_frame.copy()
    frame.loc[[0, 5], "income"] = np.nan
    ds = DataSet(data=frame)
    ds.set_excluded_feature(["grade"])
    numeric = ds.get_numeric_data()
    assert list(numeric.columns) == ["income", "age", "weight"]
    assert numeric.shape == (30, 3) and not numeric.isna().any().any()


# ------------------------------------------------------------- preparation
VALID = [
    ({}, dict(target_name="label", task_type="classification", split_method="random",
              n_test=6, features=["income", "age", "colour", "grade", "weight"])),
    (dict(target_name="label", sample_weight_name="weight", task_type="Classification"),
     dict(task_type="classification", features=["income", "age", "colour", "grade"])),
    (dict(target_name="income", split_method="outer-sample", test_ratio=0.3),
     dict(task_type="regression", n_test=9)),
    (dict(target_name="income", split_method="kmeans", test_ratio=[0.2, 0.5, 0.0]),
     dict(split_method="kmeans")),
    (dict(target_name="income", train_idx=np.arange(20), test_idx=np.arange(20, 30)),
     dict(split_method="manual", n_test=10)),
]


@pytest.mark.parametrize("kwargs, expected", VALID)
def test_valid_preparations(mixed_frame, kwargs, expected):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(**kwargs)
    for key, value in expected.items():
        if key == "n_test":
            assert len(ds.test_idx) == value
        elif key == "features":
            assert ds.feature_names == value
        else:
            assert getattr(ds, key) == value
    assert ds.train_idx.dtype.kind == "i" and ds.test_idx.dtype.kind == "i"
    assert set(ds.train_idx).isdisjoint(ds.test_idx)
    assert len(ds.train_idx) + len(ds.test_idx) == 30
    assert ds.predict_name == ds.target_name + "_predict"
    assert ds.feature_names_user_select == ds.feature_names
    assert ds.feature_types == [ds.meta_info[n] for n in ds.feature_names]
    assert ds.cfeature_names == [n for n in ds.feature_names if ds.meta_info[n] == "categorical"]
    assert [ds.feature_names[i] for i in ds.cfeature_index_list] == ds.cfeature_names
    if ds.split_method == "kmeans":
        assert 0 < ds.spliter.new_test_ratio < 1


REFUSED = [
    (dict(target_name="nope"), "target"),
    (dict(target_name="label", task_type="ranking"), "classification or regression"),
    (dict(target_name="grade", task_type="classification"), "two classes"),
    (dict(target_name="colour", task_type="classification"), "missing values"),
    (dict(target_name="label", task_type="regression"), "numerical"),
    (dict(target_name="label", sample_weight_name="label"), "differ"),
    (dict(target_name="label", sample_weight_name="colour"), "numerical column"),
    (dict(target_name="label", test_ratio=1.0), "test_ratio should be float"),
    (dict(target_name="label", test_ratio=0), "test_ratio should be float"),
    (dict(target_name="label", test_ratio=1.5), "test_ratio should be float"),
    (dict(target_name="label", test_ratio=True), "test_ratio should be float"),
    (dict(target_name="label", split_method="kmeans", test_ratio=0.2), "list of float"),
    (dict(target_name="label", split_method="kmeans", test_ratio=[0.2, 1.2]), "list of float"),
    (dict(target_name="label", split_method="kmeans", test_ratio=[0, 0]), "empty"),
    (dict(target_name="label", split_method="Random"), "split_method"),
    (dict(target_name="label", random_state=True), "random_state"),
    (dict(target_name="label", train_idx=np.arange(10)), "together"),
    (dict(target_name="label", train_idx=np.arange(20), test_idx=np.arange(15, 30)), "share"),
    (dict(target_name="label", train_idx=np.arange(20), test_idx=np.array([31])), "outside"),
    (dict(target_name="label", train_idx=np.arange(20), test_idx=np.array([], dtype=int)),
     "non-empty"),
    (dict(target_name="label", train_idx=np.arange(20.0), test_idx=np.arange(20, 30)),
     "integers"),
]


@pytest.mark.parametrize("kwargs, message", REFUSED)
def test_refused_preparations_leave_the_dataset_as_it_was(mixed_frame, kwargs, message):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="income", sample_weight_name="weight", random_state=3)
    before = _state(ds)
    with pytest.raises(KelvraError, match=message):
        ds.data_prepare(**kwargs)
    assert _state(ds) == before


@pytest.mark.parametrize("written", [lambda idx: idx.astype(float), lambda idx: idx.astype(bool)],
                         ids=["float", "bool"])
def test_a_manual_split_asked_again_in_positions_of_another_kind_is_refused(mixed_frame, written):
    # The same request kept the preparation before its positions were checked: 0.0, 1.0, ... (or 0/1 as
    # False/True) passed after a manual split of those rows, where a first preparation refuses them.
    train, test = np.array([0, 1]), np.array([2, 3, 4])
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="label", train_idx=train, test_idx=test)
    before = _state(ds)
    with pytest.raises(KelvraError, match="train_idx should be a non-empty 1-D array of integers."):
        ds.data_prepare(target_name="label", train_idx=written(train), test_idx=test)
    assert _state(ds) == before
    fresh = DataSet(data=mixed_frame)
    with pytest.raises(KelvraError, match="train_idx should be a non-empty 1-D array of integers."):
        fresh.data_prepare(target_name="label", train_idx=written(train), test_idx=test)


def test_a_target_mixing_a_text_class_with_a_number_is_refused_in_words(mixed_frame):
    # The classes are coded in sorted order: scikit-learn's encoder raised a TypeError on 1 beside "no".
    label = mixed_frame.label.to_numpy(dtype=object)
    label[label == "yes"] = 1
    frame = mixed_frame.assign(label=pd.Series(label, dtype=object))
    ds = DataSet(data=frame)
    ds.data_prepare(target_name="income", random_state=3)
    before = _state(ds)
    with pytest.raises(KelvraError) as refused:
        ds.data_prepare(target_name="label", task_type="classification")
    assert str(refused.value) == ('The target "label" mixes a text class with another kind of value (1 and \'no\'): '
                                  "write both as texts (or both as numbers) and load the table again.")
    assert _state(ds) == before


@pytest.mark.parametrize("one", [True, Decimal("1")], ids=["bool", "decimal"])
def test_a_target_of_classes_that_pandas_merges_is_refused_in_words(mixed_frame, one):
    # pandas counts 0, 1 and True (or Decimal("1")) as two classes; the encoding tells three apart, and
    # scikit-learn's encoder raised a ValueError on its list of them.
    label = np.array([0, 1, one] * 10, dtype=object)
    ds = DataSet(data=mixed_frame.assign(label=pd.Series(label, dtype=object)))
    ds.data_prepare(target_name="income", random_state=3)
    before = _state(ds)
    with pytest.raises(KelvraError, match=r'The target "label" holds 3 classes of different types, 0, '):
        ds.data_prepare(target_name="label", task_type="classification")
    assert _state(ds) == before


@pytest.mark.parametrize("one, zero, listed", [(True, 1, "1, True"), (False, 0, "0, False")])
def test_a_target_of_two_classes_that_pandas_counts_as_one_is_refused_naming_both(mixed_frame, one, zero, listed):
    # True beside 1: two classes to the encoding, one to pandas; "exactly two classes" would say otherwise.
    label = np.array([one, zero] * 15, dtype=object)
    ds = DataSet(data=mixed_frame.assign(label=pd.Series(label, dtype=object)))
    with pytest.raises(KelvraError, match=rf'^The target "label" holds 2 classes of different types, {listed}, which '
                                          "pandas counts as one: "):
        ds.data_prepare(target_name="label", task_type="classification")


@pytest.mark.parametrize("days", [
    pd.array([datetime.time(h % 24, h) for h in range(30)], dtype=pd.ArrowDtype(pa.time64("us"))),
    pd.Categorical(pd.date_range("2020-01-01", periods=30)),
    pd.Categorical(pd.period_range("2020-01", periods=30, freq="M")),
], ids=["arrow times", "category of dates", "category of months"])
def test_a_feature_of_times_held_by_arrow_or_as_categories_is_refused_as_dates(mixed_frame, days):
    # They have no NumPy kind of dates, and were coded as categories like any text.
    ds = DataSet(data=mixed_frame.assign(day=days))
    with pytest.raises(KelvraError, match='The column "day" holds dates or times'):
        ds.data_prepare(target_name="income")
    assert ds.train_idx is None


@pytest.mark.parametrize("when", [
    pd.date_range("2020-01-01", periods=30),
    pd.date_range("2020-01-01", periods=30, tz="UTC"),
    pd.to_timedelta(np.arange(1, 31), unit="s"),
    pd.period_range("2020-01", periods=30, freq="M"),
], ids=["dates", "dates with a zone", "durations", "months"])
def test_dates_are_refused_as_a_regression_target_or_a_weight_naming_the_column(mixed_frame, when):
    # Both were read as their ticks: the weights as nanoseconds since 1970, and the target was taken by the
    # preparation, then training failed with a TypeError of the target pipeline.
    ds = DataSet(data=mixed_frame.assign(day=when))
    ds.set_excluded_feature(["day"])  # a feature of dates is refused on its own
    ds.data_prepare(target_name="income", random_state=3)
    before = _state(ds)
    with pytest.raises(KelvraError, match='A regression target should be numerical: the target "day" holds dates'):
        ds.data_prepare(target_name="day", task_type="regression")
    with pytest.raises(KelvraError, match='sample_weight should be a numerical column: "day" holds dates'):
        ds.data_prepare(target_name="income", sample_weight_name="day")
    assert _state(ds) == before


def test_a_feature_spanning_more_than_the_float_range_is_refused(mixed_frame):
    # Its largest value less its smallest is inf: the model scale put every row at 0 and the largest at NaN.
    income = mixed_frame.income.to_numpy()
    wide = (income - income.mean()) / np.abs(income - income.mean()).max() * 1.5e308  # from about -1.5e308 to 1.5e308
    ds = DataSet(data=mixed_frame.assign(income=wide))
    with pytest.raises(KelvraError, match='The feature "income" spans more than the largest float'):
        ds.data_prepare(target_name="label")
    assert ds.train_idx is None
    # Up to the largest float, it is scaled as any other.
    ds = DataSet(data=mixed_frame.assign(income=wide / 2))
    ds.data_prepare(target_name="label")
    scaled = ds.model_matrix()[:, ds.feature_names.index("income")]
    assert np.isfinite(scaled).all() and scaled.min() == 0 and scaled.max() == 1


def test_numbers_near_the_largest_float_have_their_median_mean_and_std():
    # The mean of the two middle values (and the sums of the mean and the variance) overflowed: the missing
    # values were filled with inf, which put every row of the model scale at 0 and the filled ones at NaN;
    # the summary's std was inf from magnitudes past 1e154, and 0 from those below 1e-154.
    present = [1.0e308, 1.5e308, 1.2e308, 1.6e308]
    frame = pd.DataFrame({"f": present[:2] + [np.nan] + present[2:] + [np.nan], "y": np.arange(6.0),
                          "g": [1e200, -1e200, 3e199, 0.0, 1.0, 2.0],  # squares past the float range
                          "h": [1e-200, 2e-200, 3e-200, 5e-200, 0.0, 4e-200]})  # squares below it
    ds = DataSet(data=frame)
    for name in ("g", "h"):
        spread = [Decimal(value) for value in frame[name]]
        centre = sum(spread) / 6
        assert ds.summary()["Numerical"].set_index("name").loc[name, "std"] == pytest.approx(
            float((sum((x - centre) ** 2 for x in spread) / 5).sqrt()), rel=1e-15)
    exact = [Decimal(value) for value in present]
    mean = sum(exact) / 4
    row = ds.summary()["Numerical"].set_index("name").loc["f"]
    assert row["median"] == float((exact[1] + exact[2]) / 2) == 1.35e308
    assert row["mean"] == pytest.approx(float(mean), rel=1e-15)
    assert row["std"] == pytest.approx(float((sum((x - mean) ** 2 for x in exact) / 3).sqrt()), rel=1e-15)
    ds.data_prepare(target_name="y", train_idx=np.arange(4), test_idx=np.array([4, 5]))
    scaled = ds.model_matrix()[:, 0]
    assert scaled[[2, 5]].tolist() == [(1.35e308 - 1.0e308) / 0.6e308] * 2 and scaled.max() == 1


@settings(max_examples=60, deadline=None)
@given(values=st.lists(st.floats(-1e3, 1e3, allow_nan=False).filter(lambda v: v == 0 or abs(v) > 1e-3),
                       min_size=2, max_size=9),
       unit=st.integers(-1000, 1010))
def test_the_summary_of_numbers_in_any_unit_is_their_exact_median_mean_and_std(values, unit):
    column = [np.ldexp(v, unit) for v in values]
    if not all(np.isfinite(column)) or any(0 < abs(v) < 2.0 ** -1000 for v in column):
        return  # past the float range, or too near subnormals to hold the values' digits
    row = DataSet(data=pd.DataFrame({"f": column + [np.nan], "y": np.arange(len(column) + 1.0)})).summary()[
        "Numerical"].set_index("name").loc["f"]
    exact = [Decimal(v) for v in column]
    n = len(exact)
    mean = sum(exact) / n
    middle = sorted(exact)[(n - 1) // 2:n // 2 + 1]
    std = (sum((x - mean) ** 2 for x in exact) / (n - 1)).sqrt()
    scale = float(max(abs(x) for x in exact)) or 1.0
    # Within rounding of the exact values, in the column's own unit.
    assert row["mean"] == pytest.approx(float(mean), rel=1e-12, abs=1e-12 * scale)
    assert row["median"] == pytest.approx(float(sum(middle) / len(middle)), rel=1e-12, abs=1e-12 * scale)
    assert row["std"] == pytest.approx(float(std), rel=1e-9, abs=1e-12 * scale)


def test_refused_when_no_feature_is_left(mixed_frame):
    ds = DataSet(data=mixed_frame[["income", "label"]])
    with pytest.raises(KelvraError, match="At least one feature"):
        ds.data_prepare(target_name="label", sample_weight_name="income")


def test_outer_sample_on_four_rows_is_refused(mixed_frame):
    ds = DataSet(data=mixed_frame.iloc[:4])
    with pytest.raises(KelvraError, match="empty"):
        ds.data_prepare(target_name="income", split_method="outer-sample")
    assert ds.train_idx is None


def test_metadata_change_clears_the_preparation(mixed_frame):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="label")
    ds.update_meta_info("grade", "categorical")
    assert ds.train_idx is None and ds.xt is None
    ds.data_prepare(target_name="label")
    ds.set_excluded_feature(["age"])
    assert ds.train_idx is None


# ------------------------------------------------------------ transformers
def test_feature_transformer_follows_the_features(mixed_frame):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="label", sample_weight_name="weight")
    raw = ds.data_init[ds.feature_names].values
    X = np.asarray(ds.xt.transform(raw), dtype="float64")
    assert X.shape == (30, 4) and np.all(np.isfinite(X))
    numeric = X[:, [0, 1, 3]]
    assert numeric.min() == 0 and numeric.max() == 1
    assert set(X[:, 2]) == {0.0, 1.0, 2.0, 3.0}  # three colours and the missing category
    assert ds.xt.categories("colour") == ["blue", "green", "red", ds.xt.categories("colour")[3]]
    labels, kind = ds.transform_original("colour", np.array([0.0, 2.0]))
    assert list(labels) == ["blue", "red"] and kind == "categorical"
    values, kind = ds.transform_original("income", X[:3, 0])
    assert np.allclose(values, mixed_frame["income"][:3]) and kind == "numerical"
    ds.apply_feature_select(["colour", "income"])
    assert ds.feature_names == ["income", "colour"]
    assert ds.feature_types == ["numerical", "categorical"] and ds.cfeature_index_list == [1]
    X2 = ds.xt.transform(ds.data_init[ds.feature_names].values)
    assert np.array_equal(X2, X[:, [0, 2]])
    assert np.array_equal(ds.get_x(ds.test_idx), X2[ds.test_idx])


def test_target_transformer(mixed_frame):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="label")
    ntransformer = dict(ds.yt.transformer_.named_steps["union"].transformer_list)["ntransformer"]
    assert "scaling" not in ntransformer.named_steps
    y = ds.get_y()
    assert set(y) == {0.0, 1.0} and np.array_equal(y == 1.0, mixed_frame["label"] == "yes")
    assert list(ds.yt.inverse_transform([1.0, 0.0])) == ["yes", "no"]
    assert ds.transform_original("label", [1.0])[1] == "target"
    assert list(ds.scoring) == list(CLS_METRICS) and all(hasattr(s, "_sign")
                                                         for s in ds.scoring.values())
    ds.data_prepare(target_name="income")
    assert np.allclose(ds.get_y(), mixed_frame["income"])
    assert np.allclose(ds.yt.inverse_transform(ds.get_y().reshape(-1, 1)), mixed_frame["income"])
    assert list(ds.scoring) == list(REG_METRICS)


@settings(max_examples=60, deadline=None)
@given(dtype=st.sampled_from(["float64", ">f8", "float32", "float16", "int64", "uint8", ">i4", "bool"]),
       values=st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64) | st.integers(-2 ** 62, 2 ** 62),
                       min_size=1, max_size=30))
def test_a_numeric_regression_target_reads_as_the_target_pipeline_reads_it(dtype, values):
    from kelvra.data.preprocessing import TargetTransformer

    with np.errstate(all="ignore"):
        target = np.array([float(v) for v in values]).astype(dtype)
    encoder = TargetTransformer("regression").fit(np.arange(3.0))
    # The pipeline's own reading: each value as a Python object, converted by its float64 step.
    expected = np.asarray(encoder.transformer_.transform(np.asarray(target, dtype=object).reshape(-1, 1)),
                          dtype="float64").ravel()
    got = encoder.transform(target)
    assert got.dtype == np.float64 and got.dtype.isnative
    np.testing.assert_array_equal(got, expected)


def test_pipeline_views(mixed_frame):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="label", sample_weight_name="weight")
    assert np.allclose(ds.get_sample_weight(ds.train_idx), mixed_frame["weight"][ds.train_idx])
    rows = ds.get_raw_rows(ds.test_idx)
    assert list(rows.index) == list(range(len(ds.test_idx)))
    assert rows["income"].tolist() == mixed_frame["income"][ds.test_idx].tolist()
    ds.data_prepare(target_name="label")
    assert np.all(ds.get_sample_weight() == 1)


# ---------------------------------------------------------------- outliers
def test_update_outlier_replaces_and_restores(mixed_frame):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="label", random_state=1)
    train, test = ds.train_idx.copy(), ds.test_idx.copy()
    said = ds.update_outlier(np.array([train[0], test[0], test[0]]))
    assert said.msg == "2 of the 30 rows are left out as outliers now; to restore every row: update_outlier([])."
    assert train[0] not in ds.train_idx and test[0] not in ds.test_idx
    assert len(ds.train_idx) == len(train) - 1
    ds.update_outlier(np.array([train[1]]))
    assert train[0] in ds.train_idx and train[1] not in ds.train_idx
    # A restore says what it restored, as a removal says what it left out.
    assert ds.update_outlier([]).msg == "Restored the 1 row left out as outliers; all 30 rows are in use again."
    assert np.array_equal(ds.train_idx, train) and np.array_equal(ds.test_idx, test)
    assert ds.update_outlier([]).msg == "No row was left out as an outlier; all 30 rows are in use."
    assert len(ds.data_init) == 30
    # A manual split of 20 of the rows: the other 10 are in use in no part, restored or not.
    manual = DataSet(data=mixed_frame)
    manual.data_prepare(target_name="label", train_idx=np.arange(12), test_idx=np.arange(22, 30))
    manual.update_outlier(np.array([0, 15]))
    assert manual.update_outlier([]).msg == ("Restored the 2 rows left out as outliers; all 20 rows of the split "
                                             "(of the 30) are in use again.")
    with pytest.raises(KelvraError):
        ds.update_outlier(test)
    with pytest.raises(KelvraError):
        ds.update_outlier(np.array([30]))



@pytest.mark.parametrize("seed", range(6))
def test_the_parts_in_use_are_the_split_less_the_removed_rows(mixed_frame, seed):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="label", random_state=seed)
    train, test = ds.train_idx.copy(), ds.test_idx.copy()
    gen = np.random.default_rng(seed)
    # Some of each part, with repeats, in any order; the last seeds take every row of one part but one.
    removed = gen.choice(30, size=gen.integers(1, 12), replace=True)
    if seed >= 4:
        part = train if seed == 4 else test
        removed = np.concatenate([removed[~np.isin(removed, part)], part[1:]])[::-1]
    ds.update_outlier(removed)
    # The recount keeps each part's own order, as the split made it.
    assert ds.train_idx.tolist() == [p for p in train.tolist() if p not in set(removed.tolist())]
    assert ds.test_idx.tolist() == [p for p in test.tolist() if p not in set(removed.tolist())]
    with pytest.raises(KelvraError, match="^Removing these rows leaves the training or the test part empty.$"):
        ds.update_outlier(np.concatenate([removed, (train if seed % 2 else test)]))
    assert ds.removed_idx.tolist() == sorted(set(removed.tolist()))  # a refused removal keeps the last one


# ------------------------------------------------------- feature selection
def test_selection_needs_a_preparation(mixed_frame):
    ds = DataSet(data=mixed_frame)
    for call in (ds.feature_selection_corr, ds.feature_selection_pfi,
                 ds.feature_selection_distcorr, ds.feature_selection_rcit):
        with pytest.raises(KelvraError, match='Need to run "data_prepare" first.'):
            call()
    with pytest.raises(KelvraError, match="data_prepare"):
        ds.apply_feature_select(["income"])


@pytest.mark.parametrize("selected, message", [
    ([], "at least one feature"), (["label"], "not a feature"), (["nope"], "not a feature"),
    ("income", "should be a list"),
])
def test_refused_feature_selections(mixed_frame, selected, message):
    ds = DataSet(data=mixed_frame)
    ds.data_prepare(target_name="label")
    before = list(ds.feature_names)
    with pytest.raises(KelvraError, match=message):
        ds.apply_feature_select(selected)
    assert ds.feature_names == before


def test_callers_frame_is_left_alone():
    frame = pd.DataFrame({0: [1.0, 2.0], "t": [3.0, 4.0]}, index=[5, 6])
    ds = DataSet(data=frame)
    assert list(frame.columns) == [0, "t"] and list(frame.index) == [5, 6]
    assert ds.columns == ["0", "t"]


@pytest.mark.parametrize("build", [
    lambda values: pd.DataFrame(values, columns=["a", "b", "y"]),  # one big-endian block
    lambda values: values,  # a 2-D array
], ids=["frame", "array"])
def test_big_endian_data_is_read_as_numpy_reads_it(build):
    gen = np.random.default_rng(3)
    values = gen.normal(size=(60, 3))
    swapped = values.astype(">f8")
    native, other = DataSet(data=build(values)), DataSet(data=build(swapped))
    target = list(native.columns)[-1]
    for ds in (native, other):
        ds.data_prepare(target_name=target, task_type="regression", random_state=0)
    assert all(dtype.isnative for dtype in other.data.dtypes)
    np.testing.assert_array_equal(other.data.to_numpy(), values)
    np.testing.assert_array_equal(other.train_idx, native.train_idx)
    np.testing.assert_array_equal(other.model_matrix(), native.model_matrix())
    np.testing.assert_array_equal(other.get_y(), native.get_y())
