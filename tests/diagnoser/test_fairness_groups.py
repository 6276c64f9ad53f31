"""Fairness: construction, fit, group labels and the group mutators."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import FeatureUnion, Pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from kelvra.diagnoser.fairness import Fairness, group_label
from kelvra.diagnoser.fairness.diagnoser import NEGATIVE_WEIGHTS, WEIGHTS_NOT_NUMBERS
from kelvra.exceptions import KelvraError


@pytest.fixture
def fitted(fairness_frame, fairness_meta, fairness_stubs):
    classifier, _ = fairness_stubs
    diagnoser = Fairness(classifier(fairness_frame["score"].to_numpy()), ["age", "income"], "target", fairness_meta)
    diagnoser.fit(fairness_frame[["age", "income"]].to_numpy(), fairness_frame["target"].to_numpy(),
                  ori_x=fairness_frame)
    return diagnoser


def pair_lists(diagnoser):
    return list(diagnoser.reference_groups), list(diagnoser.protected_groups), list(diagnoser.group_categories)


# --------------------------------------------------------------------------- construction and fit

def test_new_diagnoser_state(fairness_stubs):
    classifier, _ = fairness_stubs
    diagnoser = Fairness(classifier(), ["a"], "y", {"a": "numerical"})
    assert diagnoser.meta_info == {"a": "numerical"} and not hasattr(diagnoser, "feature_types")
    assert diagnoser.df is None and diagnoser.reused_arguments is None and diagnoser.sample_weight is None
    assert diagnoser.protected_groups == [] and diagnoser.reference_dict == {} and diagnoser.weighted_group == []
    assert list(diagnoser.display_metric.items()) == [("SMD", "SMD(%)"), ("AIR", "AIR"),
                                                      ("Precision", "Precision"), ("Recall", "Recall")]
    assert diagnoser.title_metric["AIR"] == "Adverse Impact Ratio"


def test_fit_without_original_table(fairness_stubs):
    classifier, _ = fairness_stubs
    proba = np.array([0.1, 0.7, 0.4])
    diagnoser = Fairness(classifier(proba), ["a", "b"], "y")
    diagnoser.fit(np.arange(6).reshape(3, 2), np.array([0, 1, 1]), sample_weight=[1, 2, 3])
    assert list(diagnoser.df.columns) == ["a", "b", "y", "Prediction"]
    np.testing.assert_allclose(diagnoser.df["Prediction"], proba)
    assert diagnoser.df["y"].dtype.kind == "f"  # one common float array
    assert list(diagnoser.reused_arguments) == ["group_data", "protected_groups", "reference_groups",
                                                "group_categories", "sample_weight"]
    assert diagnoser.reused_arguments["group_data"] is diagnoser.df
    assert diagnoser.reused_arguments["sample_weight"] == [1, 2, 3]
    assert diagnoser.get_group_df().columns.tolist() == ["Group Index", "Group Category", "Reference Group",
                                                         "Protected Group"]
    assert diagnoser.get_group_df().empty


def test_fit_keeps_text_inputs_apart_from_predictions(fairness_stubs):
    classifier, _ = fairness_stubs
    diagnoser = Fairness(classifier([0.2, 0.9]), ["city"], "y")
    diagnoser.fit(np.array([["Paris"], ["Rome"]], dtype=object), np.array([0, 1]))
    assert diagnoser.df["Prediction"].dtype.kind == "f"
    assert diagnoser.get_outcome(class_result=True).tolist() == [0, 1]


def _y_transformer(y, numeric):
    pipeline = Pipeline([("union", FeatureUnion([("ntransformer", numeric)]))])
    return SimpleNamespace(transformer_=pipeline.fit(y.reshape(-1, 1)))


@pytest.mark.parametrize("kind", ["scaling", "no scaling step", "not a pipeline", "none"])
def test_regressor_predictions_on_the_original_scale(kind, fairness_stubs):
    _, regressor = fairness_stubs
    y = np.array([10.0, 20.0, 40.0, 50.0])
    model_space = np.array([-1.0, 0.5, 0.0, 1.2])
    transformer = {
        "scaling": lambda: _y_transformer(y, Pipeline([("scaling", StandardScaler())])),
        "no scaling step": lambda: _y_transformer(y, Pipeline([("identity", FunctionTransformer())])),
        "not a pipeline": lambda: _y_transformer(y, StandardScaler()),
        "none": lambda: None,
    }[kind]()
    diagnoser = Fairness(regressor(model_space), ["a"], "y", y_transformer=transformer)
    diagnoser.fit(np.zeros((4, 1)), y)
    if kind == "scaling":
        scaling = transformer.transformer_.named_steps["union"].transformer_list[0][1].named_steps["scaling"]
        want = scaling.inverse_transform(model_space.reshape(-1, 1)).ravel()
        assert not np.allclose(want, model_space)
    else:
        want = model_space
    np.testing.assert_allclose(diagnoser.df["Prediction"], want)


def test_fit_matches_the_original_table_by_position(fairness_frame, fairness_meta, fairness_stubs):
    classifier, _ = fairness_stubs
    shuffled = fairness_frame.sample(frac=1.0, random_state=1)
    snapshot = shuffled.copy()
    diagnoser = Fairness(classifier(shuffled["score"].to_numpy()), ["age"], "target", fairness_meta)
    diagnoser.fit(shuffled[["age"]].to_numpy(), shuffled["target"].to_numpy(), ori_x=shuffled)
    assert diagnoser.df.index.equals(pd.RangeIndex(40))
    np.testing.assert_array_equal(diagnoser.df["Prediction"], shuffled["score"])  # each row its own score
    pd.testing.assert_frame_equal(shuffled, snapshot)  # ori_x untouched
    with pytest.raises(KelvraError, match="ori_x should have one row per row of x"):
        diagnoser.fit(shuffled[["age"]].to_numpy(), shuffled["target"].to_numpy(), ori_x=shuffled.iloc[:30])


def test_refit_starts_without_groups(fitted, fairness_frame):
    fitted.add_reference("sex", "Male")
    fitted.add_protected("sex", "Female")
    fitted.add_weighted_pair("w_ref", "w_pro")
    lists = fitted.protected_groups
    fitted.fit(fairness_frame[["age", "income"]].to_numpy(), fairness_frame["target"].to_numpy(),
               ori_x=fairness_frame)
    assert pair_lists(fitted) == ([], [], []) and fitted.reference_dict == {} and fitted.weighted_group == []
    assert fitted.protected_groups is lists  # callers holding the lists see the change
    assert fitted.metrics_calculation("adverse_impact_ratio") == []
    fitted.add_reference("sex", "Male")  # the group columns come back with the groups
    fitted.add_protected("sex", "Female")
    assert {"sex:Male", "sex:Female"} <= set(fitted.df.columns)


# --------------------------------------------------------------------------- labels

@pytest.mark.parametrize("column, value, meta_type, want", [
    ("age", (18.0, 65.5), "numerical", "18.0<=age<65.5"),
    ("c", (99.999, 250.0), "numerical", "99.999<=c<2.50e+02"),  # every digit a bound needs
    ("c", (100.0, 100.004), "numerical", "100.0<=c<100.004"),
    ("Year", (2001, 2003), "numerical", "2001<=Year<2003"),
    ("income", (30040, 45040.5), "numerical", "30040<=income<45040.5"),
    ("price", (130.25, 1e9), "numerical", "130.25<=price<1.00e+09"),
    ("age", (18, 65), "numerical", "18<=age<65"),
    ("income", (50, 150), "numerical", "50<=income<1.50e+02"),
    ("c", (100, 1 / 3), "numerical", "100<=c<0.3333333333333333"),
    ("c", (-1.5, 0.0), "numerical", "-1.5<=c<0.0"),
    ("grade", 1, "categorical", "grade:1"),
    ("sex", "Female", "categorical", "sex:Female"),
])
def test_group_labels(column, value, meta_type, want):
    assert group_label(column, value, meta_type) == want


@pytest.mark.parametrize("value, top, want", [
    ((62.2, float(np.nextafter(87.0, np.inf))), 87.0, "62.2<=Age<=87.0"),   # moved just above the maximum
    ((62.2, float(np.nextafter(87, np.inf))), np.int64(87), "62.2<=Age<=87.0"),  # whole-number column
    ((62.2, 87.0), 87.0, "62.2<=Age<87.0"),                                  # the maximum is left out
    ((62.2, 90.0), 87.0, "62.2<=Age<90.0"),                                  # an end beyond it, as given
    ((10.0, 20.0), 87.0, "10.0<=Age<20.0"),
])
def test_a_range_that_takes_in_the_largest_value_is_labelled_closed(value, top, want):
    assert group_label("Age", value, "numerical", top) == want


def test_range_must_be_two_numbers():
    for bad in [(1,), "ab", (1, "x"), 5]:
        with pytest.raises(KelvraError, match="pair of numbers"):
            group_label("age", bad, "numerical")


# --------------------------------------------------------------------------- reference and protected groups

def test_indicator_columns_and_display_values(fitted):
    fitted.add_reference("age", (18.0, 65.5))
    column = fitted.df["18.0<=age<65.5"]
    assert column.dtype.kind == "f" and column.iloc[0] == 1.0  # age 18.0 is in
    assert fitted.df.loc[fitted.df["age"] == 65.5, "18.0<=age<65.5"].eq(0).all()
    fitted.add_reference("grade", 1)
    fitted.add_protected("grade", 10)
    np.testing.assert_array_equal(fitted.df["grade:1"], (fitted.df["grade"] == 1).astype(float))
    assert fitted.initial_value_dict["grade:1"] == 1
    assert fitted.initial_value_dict["18.0<=age<65.5"] == "18.0<=age<65.5"
    table = fitted.get_group_df()
    assert table.loc[0, "Reference Group"] == "1" and table.loc[0, "Protected Group"] == "10"


@pytest.mark.parametrize("dtype", [object, "str", pd.StringDtype(), "category"])
def test_text_groups_with_missing_values_count_them_in_no_group(dtype, fairness_frame, fairness_meta, fairness_stubs):
    classifier, _ = fairness_stubs
    frame = fairness_frame.copy()
    race = frame["race"].to_numpy(dtype=object)
    race[[3, 7, 11]] = None
    frame["race"] = pd.Series(race, dtype=dtype)
    diagnoser = Fairness(classifier(frame["score"].to_numpy()), ["age"], "target", fairness_meta)
    diagnoser.fit(frame[["age"]].to_numpy(), frame["target"].to_numpy(), ori_x=frame)
    diagnoser.add_reference("race", "A")
    diagnoser.add_protected("race", "B")
    for level in ("A", "B"):
        want = np.array([value == level for value in race], dtype=float)  # None equals no level
        np.testing.assert_array_equal(diagnoser.df[f"race:{level}"].to_numpy(), want)
    assert diagnoser.missing_group_rows() == {"race": 3}
    favourable = frame["score"].to_numpy() >= 0.5
    rate = {level: favourable[race == level].mean() for level in ("A", "B")}
    air = diagnoser.metrics_calculation("adverse_impact_ratio", favorable_threshold=0.5)
    assert air[0] == pytest.approx(rate["B"] / rate["A"], rel=1e-12)


def test_replacing_a_reference_removes_its_pairs(fitted, capsys):
    fitted.add_reference("sex", "Male")
    fitted.add_protected("sex", "Female")
    fitted.add_reference("race", "A")
    fitted.add_protected("race", "B")
    fitted.add_protected("race", "C")
    fitted.add_weighted_pair("w_ref", "w_pro")
    arguments = fitted.reused_arguments
    capsys.readouterr()
    assert fitted.add_reference("race", "B") == 2  # its two pairs, said by the services, never printed
    assert capsys.readouterr().out == ""
    assert pair_lists(fitted) == (["sex:Male", "By Weights:w_ref"], ["sex:Female", "By Weights:w_pro"],
                                  ["sex", "By Weights"])
    assert {"race:A", "race:C"} <= set(fitted.df.columns)  # columns stay
    assert fitted.reused_arguments is arguments and arguments["protected_groups"] is fitted.protected_groups
    # The same reference again on a column without pairs: no second column, no error.
    columns = list(fitted.df.columns)
    assert fitted.add_reference("race", "B") == 0
    assert capsys.readouterr().out == ""
    assert list(fitted.df.columns) == columns


def test_group_errors_keep_the_pairs(fitted):
    with pytest.raises(KelvraError, match=r"^Please set reference group first\.$"):
        fitted.add_protected("age", (40, 65))
    fitted.add_reference("age", (18, 65))
    fitted.add_protected("age", (65.0, 80.0))  # touching ranges pass
    before = (pair_lists(fitted), list(fitted.df.columns))
    cases = [
        (lambda: fitted.add_reference("age", (18, 65)), "^Repeated reference group$"),
        # The pair and the rows both groups would hold are named.
        (lambda: fitted.add_protected("age", (60, 80)), r'^Overlapped group range\. The protected group "60<=age<80" '
                                                        r'and the reference group "18<=age<65" share 60<=age<65: '),
        (lambda: fitted.add_protected("age", (18, 65)), r"^Overlapped group range\. .* share 18<=age<65: "),
        (lambda: fitted.add_protected("age", (65, 80)), r"^Repeated protected group\.$"),  # 65 is 65.0
        (lambda: fitted.remove_pair(protected="nope"), r"^This protected group does not exist\.$"),
        (lambda: fitted.remove_pair(remove_id=-1), r"^This protected group does not exist\.$"),
        (lambda: fitted.remove_pair(remove_id=1), r"^This protected group does not exist\.$"),
        # groups no row belongs to: a typo, an empty range, a range beside the data
        (lambda: fitted.add_protected("age", (70, 10)),
         r"^A numeric group is a \(lower, upper\) range: the lower bound 70 is above the upper bound 10\.$"),
        (lambda: fitted.add_protected("age", (70, 70)),
         r'^The group "70<=age<70" has no rows: the test rows\' values of "age" run from'),
        (lambda: fitted.add_protected("age", (200, 300)), "has no rows"),
        (lambda: fitted.add_reference("race", "Z"),
         r'^The group "race:Z" has no rows: the test rows\' values of "race" are "A", "B", "C"\.$'),
        (lambda: fitted.remove_pair(remove_id=True), r"^This protected group does not exist\.$"),
        (lambda: fitted.add_reference("nowhere", "x"), "unknown"),
        (lambda: fitted.add_reference("income", "x"), "pair of numbers"),
    ]
    for call, message in cases:
        with pytest.raises(KelvraError, match=message):
            call()
    assert (pair_lists(fitted), list(fitted.df.columns)) == before
    fitted.add_reference("sex", "Male")
    with pytest.raises(KelvraError, match=r"^Protected group cannot be same as reference group\.$"):
        fitted.add_protected("sex", "Male")



def test_one_level_written_two_ways_is_one_group(fitted):
    # grade holds the integers 1, 2 and 10: 1.0 is the level 1 under another label, with the same rows.
    fitted.add_reference("grade", 1)
    fitted.add_protected("grade", 2)
    before = (pair_lists(fitted), list(fitted.df.columns))
    with pytest.raises(KelvraError, match=r"^Protected group cannot be same as reference group\.$"):
        fitted.add_protected("grade", 1.0)
    with pytest.raises(KelvraError, match=r"^Repeated protected group\.$"):
        fitted.add_protected("grade", 2.0)
    assert (pair_lists(fitted), list(fitted.df.columns)) == before
    fitted.add_protected("grade", 10.0)  # another level passes, however it is written
    assert fitted.protected_groups == ["grade:2", "grade:10.0"]

def test_remove_pair(fitted):
    fitted.add_reference("race", "A")
    for value in ("B", "C"):
        fitted.add_protected("race", value)
    fitted.add_reference("sex", "Male")
    fitted.add_protected("sex", "Female")
    held = fitted.protected_groups
    fitted.remove_pair(protected="sex:Female", remove_id=0)  # the number wins
    assert fitted.protected_groups == ["race:C", "sex:Female"] and fitted.protected_groups is held
    assert fitted.get_group_df()["Group Index"].tolist() == [0, 1]
    fitted.remove_pair(protected="race:C")
    fitted.add_protected("race", "B")  # no new reference needed; the column is reused
    assert pair_lists(fitted) == (["sex:Male", "race:A"], ["sex:Female", "race:B"], ["sex", "race"])
    assert list(fitted.df.columns).count("race:B") == 1


# --------------------------------------------------------------------------- weighted pairs

def test_weighted_pairs(fitted, fairness_frame):
    fitted.df["flag"] = fairness_frame["sex"].eq("Female")
    fitted.add_weighted_pair("w_ref", "w_pro")
    fitted.add_weighted_pair("w_ref", "w_pro", "other")
    fitted.add_weighted_pair("flag", "flag", "same")  # a group against itself is accepted
    assert pair_lists(fitted) == (["By Weights:w_ref", "other:w_ref", "same:flag"],
                                  ["By Weights:w_pro", "other:w_pro", "same:flag"],
                                  ["By Weights", "other", "same"])
    assert fitted.weighted_group == ["By Weights", "other", "same"]
    assert fitted.reference_value_dict == {"By Weights": "w_ref", "other": "w_ref", "same": "flag"}
    assert fitted.df["same:flag"].dtype.kind == "f" and fitted.df["same:flag"].max() == 1.0
    table = fitted.get_group_df()
    assert table.iloc[2].tolist() == [2, "same", "flag", "flag"]
    assert fitted.reused_arguments["group_data"] is fitted.df and fitted.reference_dict == {}


def test_weighted_pair_missing_values_stay_missing(fitted):
    fitted.df["w_nan"] = fitted.df["w_pro"].where(fitted.df.index % 5 != 0)
    fitted.add_weighted_pair("w_ref", "w_nan")
    assert fitted.df["By Weights:w_nan"].isna().sum() == 8
    # Missing weights count as 0 in the metrics.
    fitted.df["w_zero"] = fitted.df["w_nan"].fillna(0)
    fitted.add_weighted_pair("w_ref", "w_zero", "z")
    air = fitted.metrics_calculation("adverse_impact_ratio")
    assert air[0] == pytest.approx(air[1])


def test_refused_weighted_pairs_change_nothing(fitted):
    fitted.add_reference("sex", "Male")
    fitted.add_protected("sex", "Female")
    fitted.add_weighted_pair("w_ref", "w_pro")
    fitted.df["negative"] = fitted.df["w_pro"] - 1
    fitted.df["text"] = "a"
    fitted.df["nothing"] = 0.0
    fitted.df["Female"] = fitted.df["w_pro"]
    before = (pair_lists(fitted), list(fitted.weighted_group), dict(fitted.initial_value_dict),
              list(fitted.df.columns), fitted.df["sex:Female"].copy())
    cases = [
        (("w_ref", "negative"), f"^{NEGATIVE_WEIGHTS}$"),
        (("text", "w_pro"), f"^{WEIGHTS_NOT_NUMBERS}$"),
        (("w_ref", "nothing"), '^The weight column "nothing" has no positive weight: its group has no rows.$'),
        (("w_ref", "sex:Female"), r"^Repeated protected group\.$"),  # the column of a protected group
        (("sex:Male", "w_pro"), r"^Repeated protected group\.$"),
        (("w_ref", "w_pro"), r"^Repeated protected group\.$"),  # the same pair twice
        (("w_ref", "Female", "sex"), r"^Repeated protected group\.$"),  # would overwrite sex:Female
    ]
    for args, message in cases:
        with pytest.raises(KelvraError, match=message):
            fitted.add_weighted_pair(*args)
    with pytest.raises(KeyError):
        fitted.add_weighted_pair("w_ref", "missing")
    after = (pair_lists(fitted), list(fitted.weighted_group), dict(fitted.initial_value_dict),
             list(fitted.df.columns), fitted.df["sex:Female"])
    assert after[:4] == before[:4]
    pd.testing.assert_series_equal(after[4], before[4])
    # A later indicator pair of a category name is not shadowed by a failed weighted call.
    fitted.add_reference("race", "A")
    fitted.add_protected("race", "B")
    assert "race" not in fitted.weighted_group


def test_mutators_need_a_fitted_diagnoser(fairness_stubs):
    classifier, _ = fairness_stubs
    diagnoser = Fairness(classifier(), ["a"], "y", {"a": "numerical"})
    for call in (lambda: diagnoser.add_reference("a", (0, 1)), lambda: diagnoser.add_weighted_pair("a", "a"),
                 lambda: diagnoser.metrics_calculation("adverse_impact_ratio")):
        with pytest.raises(KelvraError, match="not fitted"):
            call()


def test_real_classifier_smoke(fairness_frame, fairness_meta):
    from sklearn.linear_model import LogisticRegression

    x = fairness_frame[["age", "income"]].to_numpy()
    model = LogisticRegression().fit(x, fairness_frame["target"])
    diagnoser = Fairness(model, ["age", "income"], "target", fairness_meta)
    diagnoser.fit(x, fairness_frame["target"].to_numpy())
    np.testing.assert_allclose(diagnoser.df["Prediction"], model.predict_proba(x)[:, 1])
    diagnoser.add_reference("age", (18, 40))
    diagnoser.add_protected("age", (40, 90))
    values = [diagnoser.metrics_calculation(m, favorable_threshold=0.4)[0]
              for m in ("adverse_impact_ratio", "precision_ratio", "recall_ratio")]
    assert all(np.isfinite(values))


def test_a_category_group_is_never_read_from_a_weighted_pairs_column_of_its_label(fitted, fairness_frame):
    # The weighted pair "sex" of the weight columns "w_ref" and "Male" holds the label "sex:Male".
    fitted.df["Male"] = fairness_frame["w_pro"] + 1.0
    fitted.add_weighted_pair("w_ref", "Male", "sex")
    before = fitted.df["sex:Male"].copy()
    with pytest.raises(KelvraError, match="^The group \"sex:Male\" has the label of a weighted pair's group: give "
                                          "that pair another category.$"):
        fitted.add_reference("sex", "Male")
    pd.testing.assert_series_equal(fitted.df["sex:Male"], before)
    assert fitted.reference_dict == {} and pair_lists(fitted) == (["sex:w_ref"], ["sex:Male"], ["sex"])
    # A group whose label no column holds is added as ever, its rows those of its level.
    fitted.add_reference("sex", "Female")
    np.testing.assert_array_equal(fitted.df["sex:Female"].to_numpy(), fairness_frame["sex"].eq("Female").to_numpy())


def test_a_level_written_as_another_levels_group_is_refused_not_read_from_its_column(fairness_stubs):
    classifier, _ = fairness_stubs
    frame = pd.DataFrame({"mix": pd.Series(["x", "1", 1, "x", "1", 1], dtype=object), "y": [0, 1, 0, 1, 0, 1]})
    diagnoser = Fairness(classifier([0.2, 0.7, 0.6, 0.9, 0.4, 0.3]), ["mix"], "y", {"mix": "categorical"})
    diagnoser.fit(np.zeros((6, 1)), frame["y"].to_numpy(), ori_x=frame)
    diagnoser.add_reference("mix", "x")
    diagnoser.add_protected("mix", "1")
    diagnoser.remove_pair(remove_id=0)
    with pytest.raises(KelvraError, match='^The group "mix:1" is written as another group of "mix" that holds other '
                                          r'rows \(a number and its text, 1 and "1", are written alike\): give the '
                                          "column one type to compare them.$"):
        diagnoser.add_protected("mix", 1)
    np.testing.assert_array_equal(diagnoser.df["mix:1"].to_numpy(), [0, 1, 0, 0, 1, 0])


def test_true_and_1_of_one_column_are_two_groups(fairness_stubs):
    # An object column holding True beside 1 (and False beside 0): the dataset codes four levels, not two.
    classifier, _ = fairness_stubs
    gen = np.random.default_rng(5)
    n = 400
    mix = pd.Series(np.array([True, 1, False, 0, "x"], dtype=object)[gen.integers(0, 5, size=n)], dtype=object)
    proba = np.round(gen.uniform(size=n), 3)
    frame = pd.DataFrame({"mix": mix, "y": (gen.uniform(size=n) < 0.5).astype(int)})
    diagnoser = Fairness(classifier(proba), ["mix"], "y", {"mix": "categorical"})
    diagnoser.fit(np.zeros((n, 1)), frame["y"].to_numpy(), ori_x=frame)
    diagnoser.add_reference("mix", True)
    for protected in (1, False, 0, "x"):
        diagnoser.add_protected("mix", protected)
    with pytest.raises(KelvraError, match=r"^Repeated protected group\.$"):
        diagnoser.add_protected("mix", 1.0)  # the number 1 again, however it is written
    # A group no row holds names every level the rows hold: 0 and 1 beside False and True.
    with pytest.raises(KelvraError, match=r'^The group "mix:y" has no rows: the test rows\' values of "mix" are '
                                          r'0, 1, False, True, "x"\.$'):
        diagnoser.add_protected("mix", "y")
    air = diagnoser.metrics_calculation("adverse_impact_ratio", 1, None, None)

    def rate(level):
        inside = mix.map(lambda value: isinstance(value, bool) == isinstance(level, bool) and value == level)
        return (proba[inside.to_numpy()] >= 0.5).mean()

    want = [rate(level) / rate(True) for level in (1, False, 0, "x")]
    np.testing.assert_allclose(np.asarray(air, dtype=float).ravel(), want, rtol=1e-12)
    assert len(set(np.round(want, 12))) == 4
    # A column of booleans alone still reads 1 as True.
    booleans = frame.assign(mix=gen.integers(0, 2, size=n).astype(bool))
    diagnoser.fit(np.zeros((n, 1)), frame["y"].to_numpy(), ori_x=booleans)
    diagnoser.add_reference("mix", 1)
    np.testing.assert_array_equal(diagnoser.df["mix:1"].to_numpy(), booleans["mix"].to_numpy(dtype=float))
