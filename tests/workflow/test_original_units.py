"""Tables asked for with ``original_scale=True`` hold the data's own values: numbers in the data's
units, categories by their labels, regions of a categorical feature as the categories they hold."""

import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from sklearn.datasets import load_diabetes

import kelvra
from kelvra.diagnoser._slicing import bounds_on_original_scale
from kelvra.utils.original_units import categories_between, categories_text

EDUCATION = ["primary", "secondary", "bachelor", "master", "phd"]
REGION = ["north", "south"]


@pytest.fixture(scope="module")
def frame():
    table = load_diabetes(as_frame=True).frame
    gen = np.random.default_rng(3)
    table["age"] = np.round(table["age"] * 100 + 50)  # whole years
    table["education"] = gen.choice(EDUCATION, size=len(table))
    table["region"] = gen.choice(REGION, size=len(table))
    table["target"] = table["target"] + 30 * (table["education"] == "phd")
    return table


@pytest.fixture(scope="module")
def exp(frame):
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target="target", task_type="regression", silent=True).msg is None
    assert exp.model_train(model=["glm"]).msg is None
    return exp


def _train_rows(exp, frame):
    return frame.iloc[exp.dataset.train_idx].reset_index(drop=True)


@pytest.mark.parametrize("show", ["pdp", "ale", "ice"])
def test_effect_grids_are_in_the_data_units(exp, frame, show):
    model = exp.model_explain(model="glm", show=show, uni_feature="age").data
    original = exp.model_explain(model="glm", show=show, uni_feature="age", original_scale=True).data
    assert model["age"].max() <= 1.0  # the model's scale stays behind the unticked box
    # Whole years with fewer values than grid points: the grid runs over the training rows' own ages.
    ages = _train_rows(exp, frame)["age"]
    assert np.isin(np.round(original["age"].to_numpy(dtype=float), 9), ages).all()
    assert (original["age"].min(), original["age"].max()) == (ages.min(), ages.max())
    pd.testing.assert_frame_equal(original.drop(columns="age"), model.drop(columns="age"))
    categories = exp.model_explain(model="glm", show=show, uni_feature="education", original_scale=True).data
    assert set(categories["education"]) == set(EDUCATION)


def test_a_pair_of_categories_is_tabled_by_labels(exp):
    table = exp.model_explain(model="glm", show="pdp", bi_features=["education", "region"],
                              original_scale=True).data
    assert list(table.columns) == ["education", "region", "values"]
    assert set(zip(table["education"], table["region"])) == {(e, r) for e in EDUCATION for r in REGION}


@pytest.mark.parametrize("show", ["shap_waterfall", "lime"])
def test_one_rows_values_are_the_rows_own(exp, frame, show):
    sample_id = 4
    raw = _train_rows(exp, frame).iloc[sample_id]
    # SHAP draws its background from the sample; LIME reads no sample size.
    sample = {"sample_size": 50} if show == "shap_waterfall" else {}
    model = exp.model_explain(model="glm", show=show, sample_id=sample_id, **sample).data
    table = exp.model_explain(model="glm", show=show, sample_id=sample_id, original_scale=True, **sample).data
    shown = dict(zip(table["Feature Name"], table["Feature Value"]))
    assert shown["education"] == raw["education"] and shown["region"] == raw["region"]
    for name in ("age", "bmi", "s5"):
        assert shown[name] == pytest.approx(raw[name])
    assert dict(zip(model["Feature Name"], model["Feature Value"]))["age"] <= 1.0


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_one_rows_explanation_says_which_numbers_the_row_lacks(frame, task):
    from sklearn.compose import make_column_transformer
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    table = frame[["age", "bmi", "education", "target"]].copy()
    if task == "classification":
        table["target"] = np.where(table["target"] > table["target"].median(), "yes", "no")
    table.loc[[3, 10, 11], "bmi"] = np.nan
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="target", task_type=task, random_state=0, silent=True)
    exp.model_train(model="glm")
    train = table.iloc[exp.dataset.train_idx].reset_index(drop=True)
    lacking = int(np.flatnonzero(train["bmi"].isna())[0])
    full = int(np.flatnonzero(train.notna().all(axis=1))[0])
    fill = float(f'{table["bmi"].median():.6g}')  # preparation fills a missing number with the median
    note = (f'Sample {lacking} has no value of "bmi" (read at {fill!r}): the model reads the value the '
            "preparation filled in, shown as the sample's.")
    # A registered pipeline reads the rows as loaded: it is given no value there, and shown none.
    last = LogisticRegression(max_iter=1000) if task == "classification" else LinearRegression()
    outside = make_pipeline(make_column_transformer((SimpleImputer(), ["age", "bmi"]),
                                                    (OneHotEncoder(), ["education"])), last)
    outside.fit(train[["age", "bmi", "education"]], train["target"])
    assert exp.register(outside, name="outside").msg is None
    for show in ("shap_waterfall", "lime"):
        res = exp.model_explain(model="glm", show=show, sample_id=lacking, original_scale=True)
        assert note in res.msg
        assert dict(zip(res.data["Feature Name"], res.data["Feature Value"]))["bmi"] == pytest.approx(fill)
        for said in (exp.model_explain(model="glm", show=show, sample_id=full, original_scale=True),
                     exp.model_explain(model="glm", show=show, sample_id=lacking)):
            assert "has no value" not in (said.msg or "")
        given = exp.model_explain(model="outside", show=show, sample_id=lacking, original_scale=True)
        assert "has no value" not in (given.msg or "")
        assert pd.isna(dict(zip(given.data["Feature Name"], given.data["Feature Value"]))["bmi"])


def test_shap_dependence_data_holds_labels(exp):
    table = exp.model_explain(model="glm", show="shap_scatter", uni_feature="education", sample_size=50,
                              original_scale=True).data
    assert set(table["data"]) <= set(EDUCATION)


@pytest.mark.parametrize("show", ["frailzone", "overfit"])
def test_region_tables_name_the_categories_they_hold(exp, frame, show, rows_in_printed_range):
    options = dict(model="glm", show=show, slice_features=["age", "education"], threshold=0.5, min_samples=5)
    model = exp.model_diagnose(**options).data
    table = exp.model_diagnose(original_scale=True, **options).data
    assert len(table) > 0 and list(table.columns) == list(model.columns)
    model_tops = [float(text[1:-1].split(", ")[1]) for text in model["age"]]
    lows = [float(text[1:-1].split(", ")[0]) for text in table["age"]]
    assert max(model_tops) <= 1 and frame["age"].min() <= min(lows) and max(lows) > 1
    # A categorical region lists its categories once on either scale, never a range of codes.
    assert "[education" not in table.columns and (model["education"] == table["education"]).all()
    # Each region holds exactly the training and test rows inside its age range, read as printed, and among
    # its categories.
    for part, count in (("train", "#Train"), ("test", "#Test")):
        rows = frame.iloc[exp.dataset.part_positions(part)]
        for _, region in table.iterrows():
            held = region["education"].strip("{}").split(", ")
            assert set(held) <= set(EDUCATION)
            inside = rows_in_printed_range(rows["age"], region["age"]) & rows["education"].isin(held).to_numpy()
            assert inside.sum() == region[count], (region["age"], part)


def test_segments_inside_name_their_bounds_in_the_data_units(exp, frame):
    weak = exp.segmented_diagnose(model="glm", show="frailzone", segment_id=0, slice_features=["age"],
                                  threshold=0.5, min_samples=2, original_scale=True)
    # The message names the segment in the data's units first.
    assert weak.msg.startswith('Segment 0: "') and weak.msg.split("). ", 1)[1:] in ([], ["No weak regions detected."])
    if weak.data is not None and len(weak.data):
        bounds = [float(bound) for text in weak.data["age"] for bound in text[1:-1].split(", ")]
        assert frame["age"].min() <= min(bounds) and max(bounds) <= frame["age"].max()


def test_segment_table_in_the_data_units(exp, frame):
    model = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="age").data
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="age",
                                   original_scale=True).data
    pd.testing.assert_frame_equal(table.drop(columns="Segment"), model.drop(columns="Segment"))
    assert model["Segment"].iloc[0].startswith("[0")
    # Each segment's bounds in the data's units hold its test rows.
    ages = frame["age"].iloc[exp.dataset.test_idx]
    for text, size in zip(table["Segment"], table["Size"]):
        lower, upper = (float(part) for part in text.strip("[])").split(", "))
        inside = (ages >= lower) & ((ages <= upper) if text.endswith("]") else (ages < upper))
        assert inside.sum() == size, text
    # The service's own table (the IDs later calls refer to) stays on the model's scale.
    again = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="age").data
    pd.testing.assert_frame_equal(again, model)


def _letters(feature, values):
    """A 26-level categorical feature "c" whose codes name the letters a to z."""
    values = np.asarray(values, dtype=float)
    if feature != "c":
        return values * 100, "numerical"
    labels = np.full(values.shape, "", dtype=object)
    whole = (values == np.round(values)) & (values >= 0) & (values < 26)
    labels[whole] = [chr(ord("a") + int(v)) for v in values[whole]]
    return labels, "categorical"


@pytest.mark.parametrize("lower, upper, held", [
    (0.8, 2.4, ["b", "c"]),            # a bin cut between codes holds the whole codes inside
    (0.0, 2.0, ["a", "b"]),            # the upper bound is open ...
    (23.0, 25.0, ["x", "y", "z"]),     # ... except at the top code, where the last bin closes
    (2.2, 2.8, []),                    # no whole code inside
])
def test_categories_a_bin_holds(lower, upper, held):
    assert categories_between(_letters, "c", lower, upper) == held


def _empty_first(feature, values):
    """A categorical feature whose code 0 is the category named by the empty text, then "b" and "c"."""
    values = np.asarray(values, dtype=float)
    labels = np.full(values.shape, "", dtype=object)
    whole = (values == np.round(values)) & (values >= 1) & (values < 3)
    labels[whole] = ["b" if v == 1 else "c" for v in values[whole]]
    return labels, "categorical"


@pytest.mark.parametrize("lower, upper, held", [
    (0.0, 0.5, [""]),          # the empty text is a category's name below a named code ...
    (0.0, 2.0, ["", "b", "c"]),
    (1.0, 5.0, ["b", "c"]),    # ... and past the top code a name of nothing
])
def test_a_category_named_by_the_empty_text_is_held(lower, upper, held):
    assert categories_between(_empty_first, "t", lower, upper) == held


def test_many_categories_are_counted_and_numbers_mapped():
    table = pd.DataFrame({"[c": [0.0, 3.0], "c)": [25.0, 4.5], "[x": [0.1, 0.2], "x)": [0.2, 0.3],
                          "Gap": [1.0, 2.0]})
    mapped = bounds_on_original_scale(table, ["c", "x"], _letters, closed={"x": [False, True]})
    assert mapped["c"].tolist() == ["{a, b, c, d, e, ... (+21 more)}", "{d, e}"]
    assert list(mapped.columns) == ["c", "x", "Gap"]  # each feature's region in one cell, where the bounds were
    assert mapped["x"].tolist() == ["[10.0, 20.0)", "[20.0, 30.0]"]  # with the ends it has
    assert table["[c"].tolist() == [0.0, 3.0]  # the given table is left as it was
    model_scale = bounds_on_original_scale(table, ["c", "x"], None, _letters)
    assert model_scale["c"].tolist() == mapped["c"].tolist() and model_scale["x"].tolist() == ["[0.1, 0.2)",
                                                                                                   "[0.2, 0.3)"]
    # Nothing names the categories: the codes stay a range of numbers.
    assert bounds_on_original_scale(table, ["c"], None, None)["c"].tolist() == ["[0.0, 25.0)", "[3.0, 4.5)"]
    assert categories_text(["a"]) == "{a}"


@settings(max_examples=200, deadline=None)
@given(first=st.lists(st.text("ab ,", min_size=1, max_size=4), min_size=1, max_size=5, unique=True),
       second=st.lists(st.text("ab ,", min_size=1, max_size=4), min_size=1, max_size=5, unique=True),
       words=st.lists(st.text("ab", min_size=1, max_size=3), min_size=2, max_size=5, unique=True))
def test_a_set_of_categories_reads_back_as_the_categories_it_holds(first, second, words):
    # A category whose name holds a comma is one category: "{a, b}" would read as two.
    assert categories_text(words) != categories_text([", ".join(words)])
    assume(first != second)
    assert categories_text(first) != categories_text(second)


def test_an_automatic_segment_names_a_category_holding_a_comma_as_one():
    gen = np.random.default_rng(1)
    frame = pd.DataFrame({"x": gen.normal(size=300),
                          "t": pd.Series(gen.choice(["a, b", "a", "b"], 300), dtype="str")})
    frame["y"] = frame["x"] + 3 * (frame["t"] == "a, b") + gen.normal(size=300)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model=["glm"])
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="t",
                                   segment_method="auto").data
    test = frame["t"].iloc[exp.dataset.test_idx]
    held = []
    for cell, size in zip(table["Segment"], table["Size"]):
        labels = [quoted or plain for quoted, plain in re.findall(r'"([^"]*)"|([^",{} ][^,{}]*)', cell)]
        assert size == test.isin(labels).sum(), (cell, labels)
        held += labels
    assert sorted(held) == ["a", "a, b", "b"], list(table["Segment"])


@pytest.mark.parametrize("original_scale", [False, True])
def test_categorical_axes_are_labelled_by_category(exp, original_scale):
    pair = exp.model_explain(model="glm", show="pdp", bi_features=["education", "region"],
                             original_scale=original_scale).figure.axes[0]
    shown = [t.get_text() for t in pair.get_xticklabels() if t.get_text()]
    assert shown == sorted(EDUCATION)  # one tick per category, under its cell
    assert [t.get_text() for t in pair.get_yticklabels() if t.get_text()] == sorted(REGION)
    bars = exp.model_explain(model="glm", show="pdp", uni_feature="education",
                             original_scale=original_scale).figure.axes[0]
    assert [t.get_text() for t in bars.get_xticklabels()] == sorted(EDUCATION)
    waterfall = exp.model_explain(model="glm", show="shap_waterfall", sample_id=4, sample_size=50,
                                  original_scale=original_scale).figure.axes[0]
    assert any(t.get_text().split(" = ")[-1] in EDUCATION for t in waterfall.get_yticklabels())


def test_the_residual_table_keeps_the_model_inputs(exp):
    # Its "x" column is the model's input as the residuals were taken; only the figure is relabelled.
    residual = exp.model_diagnose(model="glm", show="accuracy_residual", show_feature="age", original_scale=True)
    assert residual.data["x"].between(0, 1).all()
    assert float(residual.figure.axes[0].get_xticklabels()[1].get_text()) > 1


def test_automatic_segments_of_a_category_name_the_categories_they_hold(exp):
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_method="auto",
                                   segment_feature="education").data
    held = [cell.strip("{}").split(", ") for cell in table["Segment"]]
    assert all(cell.startswith("{") for cell in table["Segment"]) and len(table) > 1
    assert sorted(label for labels in held for label in labels) == sorted(EDUCATION)  # each in one segment


def test_automatic_segments_of_a_category_name_every_category_their_diagnoses_read(frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    # "master" left in the training rows only: the segments, cut from the test rows, never see it.
    test_rows = frame.iloc[exp.dataset.test_idx]
    exp.dataset.update_outlier(exp.dataset.test_idx[(test_rows["education"] == "master").to_numpy()])
    exp.model_train(model=["glm"])
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_method="auto",
                                   segment_feature="education").data
    named = {segment_id: cell.strip("{}").split(", ") for segment_id, cell in zip(table["Segment ID"],
                                                                                  table["Segment"])}
    assert sorted(label for labels in named.values() for label in labels) == sorted(EDUCATION)
    parts = {part: frame.iloc[exp.dataset.part_positions(part)] for part in ("train", "test")}
    for segment_id, labels in named.items():
        for part in parts:
            residual = exp.segmented_diagnose(model="glm", show="accuracy_residual", segment_id=int(segment_id),
                                              show_feature="age", use_test=part == "test")
            assert len(residual.data) == parts[part]["education"].isin(labels).sum(), (labels, part)


@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_training_rows_of_a_category_no_test_row_holds_are_counted_in_a_note(frame, method):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    test_rows = frame.iloc[exp.dataset.test_idx]
    exp.dataset.update_outlier(exp.dataset.test_idx[test_rows["education"].isin(["master", "phd"]).to_numpy()])
    exp.model_train(model=["glm"])
    result = exp.segmented_diagnose(model="glm", show="segment_table", segment_method=method,
                                    segment_feature="education")
    train = frame.iloc[exp.dataset.part_positions("train")]
    outside = train["education"].isin(["master", "phd"]).sum()
    assert result.msg == (f'{outside} of the {len(train)} training rows lie outside every segment of "education": '
                          "their categories (master, phd) are held by no test row.")
    # Every other training row lies in the segment of its category; the numerical end segments are open.
    assert sorted(result.data["Segment"]) == sorted(set(EDUCATION) - {"master", "phd"})
    assert exp.segmented_diagnose(model="glm", show="segment_table", segment_method=method,
                                  segment_feature="age").msg is None


def test_training_rows_between_the_segments_of_a_number_are_counted_in_a_note():
    # The test rows hold no value from 0.35 to 0.65: the equal-width bin [0.4, 0.6) cut from them has no
    # test row and is no segment, so the training rows in it lie outside every segment of "x".
    test_x = np.tile([0.0, 0.1, 0.3, 0.7, 0.9, 1.0], 5)
    train_x = np.tile([0.05, 0.15, 0.25, 0.35, 0.45, 0.5, 0.55, 0.65, 0.75, 0.85, 0.95], 6)
    gen = np.random.default_rng(0)
    frame = pd.DataFrame({"x": np.concatenate([train_x, test_x]), "z": gen.normal(size=len(train_x) + 30)})
    frame["y"] = frame["x"] + frame["z"] + gen.normal(size=len(frame))
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True, train_idx=np.arange(len(train_x)),
                     test_idx=np.arange(len(train_x), len(frame)))
    exp.model_train(model=["glm"])
    outside = int(((train_x >= 0.4) & (train_x < 0.6)).sum())
    for feature in ("x", None):
        result = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature=feature,
                                        original_scale=True)
        assert result.msg == (f'{outside} of the {len(train_x)} training rows lie outside every segment of "x": '
                              "their values fall between segments, where no test row lies.")
        shown = result.data[result.data["Feature"] == "x"]
        assert sorted(shown["Segment"]) == ["[0.0, 0.2)", "[0.2, 0.4)", "[0.6, 0.8)", "[0.8, 1.0]"]
    # Quantile and automatic segments leave no value between them.
    for method in ("quantile", "auto"):
        assert exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="x",
                                      segment_method=method).msg is None


@settings(max_examples=60, deadline=None)
@given(offset=st.floats(-1e12, 1e12), spread=st.floats(1e-6, 1e9), points=st.integers(2, 30),
       seed=st.integers(0, 2**16), at=st.floats(0, 1))
def test_a_features_data_units_per_model_unit_are_its_range(offset, spread, points, seed, at):
    # The preparation scales a column by its range: a weight per model unit is the range times the weight per
    # data unit, read without losing digits on a column far from 0 (1e9 + a range of 0.001).
    from kelvra.data.preprocessing import ColumnCodec
    from kelvra.utils.original_units import unit_slopes

    values = offset + spread * np.random.default_rng(seed).uniform(size=points)
    codec = ColumnCodec("x", "numerical").fit(pd.Series(values))
    assume(np.ptp(values) > 0)

    def scaler(feature, model_values):
        return codec.inverse_transform(model_values), "numerical"

    assert unit_slopes(scaler, ["x"], [at])[0] == pytest.approx(values.max() - values.min(), rel=1e-9)
    # A category has no unit: its weight is left as it is.
    assert unit_slopes(lambda feature, v: (np.array(["a", "b"], dtype=object), "categorical"), ["c"], [1.0]) == [1.0]


def _trained_on_three_features(frame, model):
    """A regression session on age, bmi and education with ``model`` trained, and its training rows as loaded."""
    exp = kelvra.Experiment()
    exp.data_loader(data=frame[["age", "bmi", "education", "target"]])
    exp.data_prepare(target="target", task_type="regression", silent=True)
    assert exp.model_train(model=[model]).msg is None
    return exp, _train_rows(exp, frame)


def test_a_local_weight_profile_holds_the_rows_values_in_the_data_units(frame):
    exp, rows = _trained_on_three_features(frame, "reludnn")
    one = exp.model_interpret(model="reludnn", show="global_effect_plot", uni_feature="age",
                              original_scale=True).data
    np.testing.assert_allclose(one["values"].astype(float), rows["age"], rtol=1e-12)
    labels = exp.model_interpret(model="reludnn", show="global_effect_plot", uni_feature="education",
                                 original_scale=True).data
    assert list(labels["values"]) == list(rows["education"])
    pair = exp.model_interpret(model="reludnn", show="global_effect_plot", bi_features=["bmi", "education"],
                               original_scale=True).data
    np.testing.assert_allclose(pair["values"][:, 0].astype(float), rows["bmi"], rtol=1e-9, atol=1e-15)
    assert list(pair["values"][:, 1]) == list(rows["education"])
    # The weights are the ones drawn, on either scale; the model's scale keeps its values.
    model = exp.model_interpret(model="reludnn", show="global_effect_plot", uni_feature="age").data
    np.testing.assert_array_equal(model["weights"], one["weights"])
    assert model["values"].max() <= 1.0


def test_weight_of_evidence_bins_are_bounded_in_the_data_units(frame):
    exp, rows = _trained_on_three_features(frame, "xgb1")
    # A category's bins are named by the categories they hold, each counted on the loaded rows.
    woe = exp.model_interpret(model="xgb1", show="xgb1_woe", uni_feature="education", original_scale=True)
    labels = [text.get_text() for text in woe.figure.axes[0].get_xticklabels()]
    held = [set(label.strip("{}").split(", ")) for label in labels]
    assert len(held) > 1 and set().union(*held) == set(EDUCATION) and sum(map(len, held)) == len(EDUCATION)
    assert [int(rows["education"].isin(names).sum()) for names in held] == woe.data["Count"].tolist()
    for feature in ("age", "bmi"):
        model = exp.model_interpret(model="xgb1", show="xgb1_woe", uni_feature=feature).data
        table = exp.model_interpret(model="xgb1", show="xgb1_woe", uni_feature=feature, original_scale=True).data
        assert len(table) > 2 and model["Upper"].iloc[:-1].max() <= 1.0
        # Each bin's count recounted on the loaded rows between its bounds in the data's units.
        values = rows[feature].to_numpy(dtype=float)
        recount = [int(((values >= low) & (values < high)).sum()) for low, high in zip(table["Lower"], table["Upper"])]
        assert recount == table["Count"].tolist(), feature
        pd.testing.assert_frame_equal(table.drop(columns=["Lower", "Upper"]), model.drop(columns=["Lower", "Upper"]))
        labels = [text.get_text() for text in exp.model_interpret(
            model="xgb1", show="xgb1_woe", uni_feature=feature, original_scale=True).figure.axes[0].get_xticklabels()]
        assert labels[1].startswith(f"[{table['Lower'].iloc[1]:.4g}, ")
