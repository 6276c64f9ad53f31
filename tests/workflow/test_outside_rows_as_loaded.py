"""A registered model is scored on the user's rows as loaded: each value to the last bit, missing values as the
table holds them, each column in its loaded dtype; every number is recounted from the model's own predict."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
import xgboost as xgb
from sklearn.compose import make_column_transformer
from sklearn.ensemble import (HistGradientBoostingClassifier, HistGradientBoostingRegressor,
                              RandomForestClassifier, RandomForestRegressor)
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.metrics import mean_squared_error, roc_auc_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, StandardScaler

import kelvra
from kelvra.workflow import loaded_rows
from kelvra.workflow.loaded_rows import LoadedRows

N = 400


def _thresholds(gen):
    """Plain float64 numbers: a tree's thresholds sit on training values, which a 1-ulp slip crosses."""
    x, z = gen.normal(size=N), gen.uniform(size=N)
    return pd.DataFrame({"x": x, "z": z}), np.sin(3 * x) + z


def _missing(gen):
    """Missing numbers that carry signal, and text with missing values."""
    x, z = gen.normal(size=N), gen.uniform(size=N)
    gone = gen.uniform(size=N) < 0.2
    x[gone] = np.nan
    c = pd.Series(gen.choice(["a", "b", "c"], size=N), dtype="str")
    c[gen.uniform(size=N) < 0.1] = np.nan
    w = gen.uniform(size=N)
    return pd.DataFrame({"x": x, "z": z, "c": c, "w": w}), np.where(gone, 1.5, np.nan_to_num(x)) + z + w


def _categorical(gen):
    c = pd.Categorical(gen.choice(["u", "v", "w"], size=N), categories=["w", "u", "v"])
    z = gen.uniform(size=N)
    return pd.DataFrame({"c": c, "z": z}), (c == "u") * 1.0 + z


def _arrow_nullable(gen):
    i = pd.array(gen.integers(0, 9, size=N), dtype="Int64")
    i[gen.uniform(size=N) < 0.1] = pd.NA
    f = pd.array(gen.normal(size=N), dtype="double[pyarrow]")
    f[gen.uniform(size=N) < 0.1] = None
    s = pd.array(gen.choice(["p", "q"], size=N), dtype="string[pyarrow]")
    flag = pd.array(gen.uniform(size=N) < 0.5, dtype="boolean")
    frame = pd.DataFrame({"i": i, "f": f, "s": s, "flag": flag})
    return frame, (frame["i"].fillna(4).to_numpy(float) + frame["f"].fillna(0).to_numpy(float)
                   + (frame["s"] == "p").to_numpy(bool) + frame["flag"].to_numpy(bool, na_value=False))


TABLES = {"thresholds": _thresholds, "missing": _missing, "categorical": _categorical,
          "arrow_nullable": _arrow_nullable}


def _encoded(model, numbers, texts):
    return make_pipeline(make_column_transformer(
        (make_pipeline(SimpleImputer(strategy="most_frequent"), OneHotEncoder(handle_unknown="ignore")), texts),
        (make_pipeline(SimpleImputer(), StandardScaler()), numbers)), model)


CASES = [
    ("thresholds", "regression", lambda: HistGradientBoostingRegressor(random_state=0), None),
    ("thresholds", "classification", lambda: HistGradientBoostingClassifier(random_state=0), None),
    ("thresholds", "regression", lambda: RandomForestRegressor(n_estimators=10, random_state=0), None),
    ("thresholds", "regression", lambda: xgb.XGBRegressor(n_estimators=20, max_depth=3), None),
    ("thresholds", "regression", lambda: make_pipeline(StandardScaler(), Ridge()), None),
    ("missing", "classification", lambda: HistGradientBoostingClassifier(max_iter=30, random_state=0),
     ["x", "z"]),
    ("missing", "regression", lambda: RandomForestRegressor(n_estimators=10, random_state=0), ["x", "z", "w"]),
    ("missing", "classification", lambda: xgb.XGBClassifier(n_estimators=20, max_depth=3), ["x", "z"]),
    ("missing", "classification", lambda: _encoded(LogisticRegression(), ["x", "z", "w"], ["c"]), None),
    ("categorical", "classification",
     lambda: xgb.XGBClassifier(n_estimators=20, max_depth=3, enable_categorical=True, tree_method="hist"), None),
    ("categorical", "regression",
     lambda: HistGradientBoostingRegressor(max_iter=30, categorical_features="from_dtype"), None),
    ("arrow_nullable", "regression",
     lambda: _encoded(HistGradientBoostingRegressor(max_iter=30), ["i", "f"], ["s", "flag"]), None),
    ("arrow_nullable", "classification",
     lambda: _encoded(RandomForestClassifier(n_estimators=10, random_state=0), ["i", "f"], ["s", "flag"]), None),
]
IDS = [f"{table}-{task[:3]}-{index}" for index, (table, task, _, _) in enumerate(CASES)]


def _registered(table, task, build, columns, seed=3):
    frame, signal = TABLES[table](np.random.default_rng(seed))
    target = signal + np.random.default_rng(seed + 1).normal(scale=0.2, size=N)
    if task == "classification":
        target = (target > np.median(target)).astype(int)
    frame = frame.assign(y=target)
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    prepared = exp.data_prepare(target="y", task_type=task, silent=True)
    # The built-in models' fill is still said; the outside model is given the missing values themselves.
    assert prepared.msg is None or prepared.msg.startswith("Missing feature values:"), prepared.msg
    columns = [name for name in frame.columns if name != "y"] if columns is None else columns
    train, test = exp.dataset.train_idx, exp.dataset.test_idx
    model = build().fit(frame.iloc[train][columns], frame["y"].iloc[train])
    result = exp.register(model, name="own")
    assert result.msg is None, result.msg
    return exp, frame, columns, model, train, test, result.data


def _own(model, rows, task):
    """The model's own answer on the user's rows: class-1 probability or prediction."""
    return model.predict_proba(rows)[:, 1] if task == "classification" else model.predict(rows)


@pytest.mark.parametrize("table, task, build, columns", CASES, ids=IDS)
def test_every_score_is_the_models_own_on_the_rows_as_loaded(table, task, build, columns):
    exp, frame, columns, model, train, test, board = _registered(table, task, build, columns)
    pipeline = exp.model_api.registered_pipeline["own"]
    # What the model is handed: the loaded rows, to the bit, with their missing values and dtypes.
    given = pipeline.estimator.original_frame(pipeline.get_data(train=True)[0])
    pd.testing.assert_frame_equal(given, frame.iloc[train][columns].reset_index(drop=True), check_exact=True)
    for rows, side in ((train, "train"), (test, "test")):
        own = _own(model, frame.iloc[rows][columns], task)
        prediction, proba = pipeline.get_predictions(train=side == "train", test=side == "test")
        np.testing.assert_array_equal(proba if task == "classification" else prediction, own)
        y = frame["y"].iloc[rows]
        metric, score = (("AUC", roc_auc_score(y, own)) if task == "classification"
                         else ("MSE", mean_squared_error(y, own)))
        assert float(board.loc[0, f"{side}_{metric}"]) == pytest.approx(score, abs=5e-5)
    accuracy = exp.model_diagnose(model="own", show="accuracy_table")
    assert accuracy.msg is None
    metric = "AUC" if task == "classification" else "MSE"
    own_train = _own(model, frame.iloc[train][columns], task)
    expected = (roc_auc_score if task == "classification" else mean_squared_error)(frame["y"].iloc[train], own_train)
    assert float(accuracy.data.loc["Train", metric]) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("case", [0, 6, 10], ids=["thresholds", "missing", "categorical"])
def test_a_waterfall_and_a_partial_dependence_add_up_to_the_models_own_predictions(case):
    table, task, build, columns = CASES[case]
    exp, frame, columns, model, train, _, _ = _registered(table, task, build, columns)
    rows = frame.iloc[train][columns].reset_index(drop=True)
    waterfall = exp.model_explain(model="own", show="shap_waterfall", sample_id=0)
    service = exp._services[("explain", "own")][1]
    x_train = exp.model_api.registered_pipeline["own"].get_data(train=True)[0]
    base = service.shap_obj.local_explain_data(x_train[0]).value["base_value"]
    assert waterfall.data["Effect"].sum() + base == pytest.approx(model.predict(rows.iloc[:1])[0], abs=1e-9)
    feature = columns[-1]  # a number column of each table
    pdp = exp.model_explain(model="own", show="pdp", uni_feature=feature, grid_size=5, sample_size=N,
                            original_scale=True)
    assert pdp.msg is None, pdp.msg
    for value, average in zip(pdp.data[feature], pdp.data["values"]):
        assert average == pytest.approx(model.predict(rows.assign(**{feature: value})).mean(), abs=1e-9)


@pytest.mark.parametrize("show", ["lime", "shap_waterfall"])
def test_a_local_view_shows_a_missing_cell_as_missing_where_the_model_reads_it_so(show):
    # A missing number's model-scale cell holds the column's fill, a missing text its own category: the
    # registered model is given the missing value in both.
    exp, frame, columns, _, train, _, _ = _registered(*CASES[8])
    rows = frame.iloc[train][columns].reset_index(drop=True)
    for missing in ("x", "c"):
        sample_id = int(np.flatnonzero(rows[missing].isna() & rows.drop(columns=missing).notna().all(axis=1))[0])
        result = exp.model_explain(model="own", show=show, sample_id=sample_id, original_scale=True)
        shown = result.data.set_index("Feature Name")["Feature Value"]
        assert pd.isna(shown[missing]), (missing, shown[missing])
        for name in set(columns) - {missing}:
            expected = rows.loc[sample_id, name]
            assert shown[name] == (expected if name == "c" else pytest.approx(expected, rel=1e-12)), name
        labels = [text.get_text() for ax in result.figure.axes for text in ax.get_yticklabels() + ax.texts]
        assert any("nan" in label for label in labels), labels


def test_a_shap_dependence_draws_no_point_for_a_row_the_model_was_given_no_value():
    # The table names such rows missing; a point at the column's fill would show a value no row holds there.
    exp, frame, columns, _, _, _, _ = _registered(*CASES[6])
    result = exp.model_explain(model="own", show="shap_scatter", uni_feature="x", sample_size=100,
                               original_scale=True)
    axis = result.figure.axes[0]
    points = np.asarray(axis.collections[0].get_offsets(), dtype=float)
    missing = result.data["data"].isna().to_numpy()
    assert 0 < missing.sum() < len(missing)
    assert np.isnan(points[missing, 0]).all()
    # The others at their loaded value, on the model's scale the axis is drawn on.
    low, high = frame["x"].min(), frame["x"].max()
    np.testing.assert_allclose(points[~missing, 0], (result.data["data"][~missing] - low) / (high - low),
                               rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(points[:, 1], result.data["value"])
    assert axis.get_xlabel() == f"x ({missing.sum()} of 100 rows without a value, not drawn)"


def test_residuals_on_the_data_units_say_how_many_rows_are_drawn_at_the_fill_of_a_missing_number():
    # Relabelled in the data's units, a row without x sits at its median, a value it does not hold: the message
    # counts them (pandas on the rows drawn), for a built-in model and a registered one alike.
    exp, frame, _, _, train, test, _ = _registered(*CASES[6])
    exp.model_train(model="glm")
    median = float(f"{frame['x'].median():.6g}")
    for model in ("own", "glm"):
        for use_test, part, rows in ((False, "training", train), (True, "test", test)):
            result = exp.model_diagnose(model=model, show="accuracy_residual", show_feature="x", use_test=use_test,
                                        original_scale=True)
            count = int(frame["x"].iloc[rows].isna().sum())
            assert 0 < count < len(rows)
            assert result.msg.endswith(f'{count:,} of the {len(rows):,} {part} rows have no value of "x"; they are '
                                       f"counted at its median {median:g}, as prepared."), result.msg
            # On the model's scale, against a column without a missing value or the prediction: nothing to say.
            for options in ({"show_feature": "x"}, {"show_feature": "z", "original_scale": True},
                            {"original_scale": True}):
                assert exp.model_diagnose(model=model, show="accuracy_residual", use_test=use_test,
                                          **options).msg is None
    # A segment's residuals count the rows of the segment drawn, inside the range its table prints.
    segments = exp.segmented_diagnose(model="own", show="segment_table", segment_feature="z",
                                      original_scale=True).data
    for segment_id, text in zip(segments["Segment ID"], segments["Segment"]):
        low, high = (float(bound) for bound in text[1:-1].split(", "))
        inside = (frame["z"] >= low) & ((frame["z"] <= high) if text.endswith("]") else (frame["z"] < high))
        for use_test, part, rows in ((False, "training", train), (True, "test", test)):
            drawn = inside.iloc[rows]
            count = int(frame["x"].iloc[rows][drawn].isna().sum())
            msg = exp.segmented_diagnose(model="own", show="accuracy_residual", segment_id=segment_id,
                                         show_feature="x", use_test=use_test, original_scale=True).msg
            tail = (f'{count:,} of the {int(drawn.sum()):,} {part} rows {"has" if count == 1 else "have"} no value of '
                    f'"x"; {"it is" if count == 1 else "they are"} counted at its median {median:g}, as prepared.')
            assert msg.endswith(tail) if count else "no value of" not in msg, msg


@pytest.mark.parametrize("keyed_cells", [None, 14], ids=["one block", "blocks of two columns"])
def test_built_rows_carry_the_users_own_cells(monkeypatch, keyed_cells):
    if keyed_cells is not None:
        # Rows keyed a block of columns at a time still match the keys of a row with one cell left out.
        monkeypatch.setattr(loaded_rows, "_KEYED_CELLS", keyed_cells)
    # An odd count of numbers: the median that fills the missing one is also a value of the column.
    frame = pd.DataFrame({"x": [0.1, 0.2, np.nan, 0.30000000000000004, 0.5, np.nan, 0.7],
                          "n": pd.array([1, pd.NA, 3, 4, 5, 6, 7], dtype="Int64"),
                          "c": pd.Categorical(list("abcabca"), categories=["c", "a", "b"]),
                          "y": np.arange(7.0)})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, silent=True)
    dataset = exp.dataset
    loaded = LoadedRows(dataset, ["x", "n", "c"])
    scaled = np.asarray(dataset.model_matrix(["x", "n", "c"]))
    # Data rows in any order: the rows as loaded.
    order = [5, 2, 0, 6]
    pd.testing.assert_frame_equal(loaded.frame(scaled[order]),
                                  frame[["x", "n", "c"]].iloc[order].reset_index(drop=True), check_exact=True)
    # A grid value put into one column of data rows: the other cells stay the rows' own (NaN where missing).
    grid = scaled[order].copy()
    grid[:, 1] = 0.25
    built = loaded.frame(grid)
    assert built["x"].isna().tolist() == [True, True, False, False]
    assert built["x"].iloc[2] == 0.1 and built["c"].dtype == frame["c"].dtype
    assert built["n"].tolist() == [2.5] * 4  # a value an integer column cannot hold is given as a float
    # A hybrid of two rows: each cell the user's own, as loaded.
    hybrid = np.array([[scaled[3, 0], scaled[1, 1], scaled[6, 2]]])
    one = loaded.frame(hybrid)
    assert one["x"].iloc[0] == 0.30000000000000004 and one["n"].iloc[0] is pd.NA and one["c"].iloc[0] == "a"


def _grouped_classifier():
    """A registered classifier of two numbers (one with missing values that carry signal) beside a group column."""
    # Numbers on a grid of hundredths: test rows sit on the model's thresholds, which are training values; a
    # missing number that carries signal is read by the model itself.
    gen = np.random.default_rng(0)
    x, z = np.round(gen.normal(size=N), 2), np.round(gen.uniform(size=N), 2)
    gone = gen.uniform(size=N) < 0.2
    x[gone] = np.nan
    group = pd.Series(gen.choice(["a", "b"], size=N), dtype="str")
    signal = np.where(gone, 1.5, np.nan_to_num(x)) + z + (group == "b") * 0.5
    y = (signal + gen.normal(scale=0.3, size=N) > np.median(signal)).astype(int)
    frame = pd.DataFrame({"x": x, "z": z, "g": group, "y": y})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="classification", silent=True)
    train, test = exp.dataset.train_idx, exp.dataset.test_idx
    model = HistGradientBoostingClassifier(max_iter=30, random_state=0).fit(frame.iloc[train][["x", "z"]],
                                                                              frame["y"].iloc[train])
    assert exp.register(model, name="own").msg is None
    return exp, frame, model, test


GROUP_PAIR = {"group_category": ["g"], "reference_group": ["a"], "protected_group": ["b"]}


def _ratio(favourable, groups):
    rates = pd.Series(favourable).groupby(groups.to_numpy()).mean()
    return rates["b"] / rates["a"]


def test_an_adverse_impact_ratio_is_recounted_from_the_models_own_probabilities():
    exp, frame, model, test = _grouped_classifier()
    result = exp.model_fairness(model="own", show="metrics", metric="AIR", **GROUP_PAIR)
    rows = frame.iloc[test]

    def recount(numbers):
        favourable = pd.Series(model.predict_proba(numbers)[:, 1] >= 0.5, index=rows.index)
        rates = favourable.groupby(rows["g"]).mean()
        return rates["b"] / rates["a"]

    own = recount(rows[["x", "z"]])
    assert float(result.data["AIR"].iloc[0]) == pytest.approx(own, rel=1e-12)
    # The table shows the fault: the rows one unit in the last place up, or filled, give another ratio.
    up = rows[["x", "z"]].apply(lambda column: np.nextafter(column.to_numpy(), np.inf))
    filled = rows[["x", "z"]].fillna({"x": frame["x"].median()})
    assert recount(up) != pytest.approx(own) and recount(filled) != pytest.approx(own)


# (pipeline holds its test predictions, binning entry of x, per configuration the values x takes inside the entry,
# the model writes into the rows it is given)
REBINNINGS = {
    "bins": (True, {"type": "quantile", "value": (1, 3)}, [1, 2, 3], False),
    "bins, none held": (False, {"type": "quantile", "value": (1, 3)}, [1, 2, 3], False),
    # Values outside a custom range (in the model's units, x scaled to 0..1) stay the rows' own: missing ones
    # included, whose fill (the median) lies above it.
    "custom range": (True, {"type": "custom", "value": (0.0, 0.45)}, [1], False),
    # Every configuration's rows are the test rows: what one model call writes into them reaches no later call.
    "bins, a model writing its rows": (True, {"type": "quantile", "value": (1, 3)}, [1, 2, 3], True),
}


def _written(inputs):
    """Writes into a frame given to a model, in place, as a careless model might."""
    inputs.loc[:, "z"] = -1.0
    inputs.fillna({"x": -1.0}, inplace=True)
    inputs.iloc[0, 0] = 7.0


@pytest.mark.parametrize("feature", ["z", "c"])
def test_an_effect_asked_again_gives_a_model_writing_its_rows_the_rows_as_loaded_again(feature):
    # The sample's rows gathered by the first call are kept for the next: what the model wrote into its frame
    # reaches neither them nor the next frame.
    exp, frame, columns, *_ = _registered(*CASES[8])
    registered = exp._model_pipeline("own").estimator.estimator
    given, answer = [], registered.predict_proba

    def recorded(inputs):
        given.append(inputs.copy())
        scores = answer(inputs)
        _written(inputs)
        return scores
    registered.predict_proba = recorded
    try:
        first = exp.model_explain(model="own", show="ale", uni_feature=feature)
        calls = len(given)
        again = [exp.model_explain(model="own", show="ale", uni_feature=feature) for _ in range(2)]
    finally:
        del registered.predict_proba
    assert first.msg is None, first.msg
    for result in again:
        pd.testing.assert_frame_equal(result.data, first.data, check_exact=True)
    assert calls and len(given) == 3 * calls
    for k, after in enumerate(given[calls:]):
        pd.testing.assert_frame_equal(after, given[k % calls], check_exact=True)
    # ... and those are the table's cells as loaded, missing values and all, in every column not set by the effect.
    for rows in given:
        kept = [name for name in columns if name != feature]
        assert rows["x"].isna().any() and rows["c"].isna().sum() >= (feature != "c")
        assert set(map(tuple, rows[kept].astype(object).where(rows[kept].notna(), None).to_numpy())) <= \
            set(map(tuple, frame[kept].astype(object).where(frame[kept].notna(), None).to_numpy()))


@pytest.mark.parametrize("held, entry, inside, writes", REBINNINGS.values(), ids=REBINNINGS.keys())
def test_a_rebinning_study_gives_the_model_the_test_rows_as_loaded_with_the_binned_column_made(monkeypatch, held,
                                                                                            entry, inside, writes):
    if not held:
        from kelvra.workflow.equity_service import equity_service

        monkeypatch.setattr(equity_service, "test_output", lambda pipeline: None)
    exp, frame, model, test = _grouped_classifier()
    rows = frame.iloc[test].reset_index(drop=True)
    registered = exp._model_pipeline("own").estimator.estimator  # the copy the experiment keeps
    given, answer = [], registered.predict_proba

    def recorded(inputs):
        given.append(inputs.copy())
        scores = answer(inputs)
        if writes:
            _written(inputs)
        return scores
    registered.predict_proba = recorded
    try:
        result = exp.model_fairness(model="own", show="binning", metric="AIR", binning_dict={"x": entry},
                                    **GROUP_PAIR)
    finally:
        del registered.predict_proba
    assert result.msg is None or result.msg_type != "error", result.msg
    # The rows as they are are predicted only when no prediction of them is held, and are then the test rows as
    # loaded; each other configuration's rows are the test rows as loaded (missing values and all) but in the
    # binned part of x, which holds as many values as the configuration has bins.
    if not held:  # the study's table, then the rows as they are
        for _ in range(2):
            pd.testing.assert_frame_equal(given.pop(0), rows[["x", "z"]], check_exact=True)
    assert len(given) == len(inside)
    kept = np.zeros(len(rows), dtype=bool)
    if entry["type"] == "custom":  # the range is in the model's units
        scaled = exp._model_pipeline("own").get_removed_data()[0][:, 0]
        kept = ~((scaled >= entry["value"][0]) & (scaled <= entry["value"][1]))
        assert rows["x"][kept].isna().any()
    for bins, inputs in zip(inside, given):
        pd.testing.assert_series_equal(inputs["z"], rows["z"], check_exact=True)
        pd.testing.assert_series_equal(inputs["x"][kept], rows["x"][kept], check_exact=True)
        assert inputs["x"][~kept].nunique(dropna=False) == bins
    recounted = [_ratio(model.predict_proba(inputs)[:, 1] >= 0.5, rows["g"]) for inputs in [rows[["x", "z"]], *given]]
    np.testing.assert_allclose(result.data["g | AIR"].to_numpy(dtype=float), recounted, rtol=1e-12)


class _MissingApart:
    """Predicts 100 where x is missing, else x itself: a missing number is no median to it."""

    def fit(self, X, y):
        self.feature_names_in_ = np.array(list(X.columns), dtype=object)
        return self

    def predict(self, X):
        return np.where(X["x"].isna(), 100.0, X["x"].to_numpy(dtype=float, na_value=np.nan))


def test_rows_restored_after_outliers_are_the_rows_as_loaded():
    # Row 0 misses x; row 6 holds the median that fills it (3 in any split), alike in every other cell.
    frame = pd.DataFrame({"x": [np.nan, 3.0, 3.0, 3.0, 1.0, 3.0, 3.0, 3.0, np.nan, 5.0],
                          "c": pd.Series(["a"] + ["b"] * 5 + ["a"] + ["b"] * 3, dtype="str"),
                          "y": np.arange(10.0)})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, silent=True)
    model = _MissingApart().fit(frame[["x", "c"]], frame["y"])
    assert exp.register(model, name="own").msg is None
    pipeline = exp.model_api.registered_pipeline["own"]
    # Each board scores the rows in use then: those left in keep their predictions, the restored are predicted.
    for left_out in (0, 6):
        for rows in ([left_out], []):
            exp.dataset.update_outlier(np.array(rows, dtype=int))
            board = exp.model_api.get_leaderboard_registered()
    np.testing.assert_array_equal(pipeline.get_predictions()[0],
                                  model.predict(frame.iloc[pipeline.get_row_positions()]))
    train = pipeline.get_row_positions(train=True)
    expected = mean_squared_error(frame["y"].iloc[train], model.predict(frame.iloc[train]))
    assert float(board.loc[0, "train_MSE"]) == pytest.approx(expected, abs=5e-5)


class _WritingClassifier:
    """Scores from x (0.5 where it is missing, squared where c is "a"), writing into each frame it is given.

    ``given`` is the class's: the experiment's deep copy of the model records there too."""

    given = []
    _estimator_type = "classifier"

    def fit(self, X, y):
        self.feature_names_in_ = np.array(list(X.columns), dtype=object)
        self.classes_ = np.unique(y)
        return self

    def _scores(self, X, method):
        type(self).given.append((method, X.copy(), X["x"].to_numpy()))
        x = X["x"].to_numpy(dtype=float, na_value=np.nan)
        p = np.where(np.isnan(x), 0.5, 1 / (1 + np.exp(-x)))
        p = np.where(X["c"].eq("a").to_numpy(dtype=bool, na_value=False), p ** 2, p)
        X.loc[:, "x"] = -1.0
        X.iloc[0, 1] = "b"
        return p

    def predict_proba(self, X):
        p = self._scores(X, "predict_proba")
        return np.column_stack([1 - p, p])

    def predict(self, X):
        return self.classes_[(self._scores(X, "predict") >= 0.5).astype(int)]


def test_a_classifier_registered_on_rows_left_after_outliers_is_given_them_as_loaded_gathered_once():
    # Its probabilities and its labels are asked of the same rows: gathered from the table once, each call
    # given a frame of its own, so that what the model wrote into the first reaches neither the second frame
    # nor the table.
    gen = np.random.default_rng(7)
    x = gen.normal(size=60)
    x[[1, 9, 40]] = np.nan
    frame = pd.DataFrame({"x": x, "c": pd.Series(gen.choice(["a", "b", None], size=60), dtype="str"),
                          "y": np.where(gen.normal(size=60) + np.nan_to_num(x) > 0, "yes", "no")})
    loaded = frame.copy()
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="classification", test_ratio=0.3, silent=True)
    exp.dataset.update_outlier(np.array([2, 7, 30]))
    model = _WritingClassifier().fit(frame[["x", "c"]], frame["y"])
    _WritingClassifier.given = []
    assert exp.register(model, name="own").msg is None
    pipeline = exp.model_api.registered_pipeline["own"]
    positions = pipeline.get_row_positions()
    assert len(positions) == 57
    rows = loaded.iloc[positions][["x", "c"]].reset_index(drop=True)
    assert [method for method, *_ in _WritingClassifier.given] == ["predict_proba", "predict"]
    for _, inputs, _ in _WritingClassifier.given:
        pd.testing.assert_frame_equal(inputs, rows, check_exact=True)
    assert np.shares_memory(_WritingClassifier.given[0][2], _WritingClassifier.given[1][2])
    pd.testing.assert_frame_equal(frame, loaded, check_exact=True)
    # What is held is the model's own answers on those rows.
    own = _WritingClassifier().fit(loaded[["x", "c"]], loaded["y"])
    np.testing.assert_array_equal(pipeline.get_predictions()[1], own.predict_proba(rows.copy())[:, 1])
    np.testing.assert_array_equal(pipeline.get_predictions()[0],
                                  (own.predict(rows.copy()) == "yes").astype(float))


_TARGETS = {"ints": [0, 1], "other ints": [3, 7], "texts": ["no", "yes"], "floats": [0.5, 1.5],
            "flags": [False, True]}
_TARGETS_REGISTERED = {}


class _HalfLabels:
    """Its second class where x is at least 10, else its first (any labels, floats among them)."""

    _estimator_type = "classifier"

    def fit(self, X, y):
        self.feature_names_in_ = np.array(list(X.columns), dtype=object)
        self.classes_ = np.unique(np.asarray(y, dtype=object))
        return self

    def predict_proba(self, X):
        high = (X["x"].to_numpy() >= 10).astype(float)
        return np.column_stack([1 - high, high])

    def predict(self, X):
        return self.classes_[(X["x"].to_numpy() >= 10).astype(int)]


def _registered_on(kind):
    """The registered model of a small table whose target holds the labels of ``kind`` (built once)."""
    if kind not in _TARGETS_REGISTERED:
        labels = _TARGETS[kind]
        frame = pd.DataFrame({"x": np.arange(20.0), "y": [labels[k % 2] for k in range(20)]})
        exp = kelvra.Experiment()
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="classification", test_ratio=0.3, random_state=0, silent=True)
        model = _HalfLabels().fit(frame[["x"]], frame["y"])
        assert exp.register(model, name="own").msg is None
        _TARGETS_REGISTERED[kind] = exp._model_pipeline("own").estimator
    return _TARGETS_REGISTERED[kind]


_LABEL = st.one_of(st.sampled_from([0, 1, 3, 7, 0.5, 1.5, 1.0, -0.0, 2, True, False, "no", "yes", "maybe", "1",
                                    None, np.nan]),
                   st.integers(-3, 9), st.text(max_size=2))


@settings(max_examples=150, deadline=None)
@given(kind=st.sampled_from(sorted(_TARGETS)), labels=st.lists(_LABEL, min_size=1, max_size=12),
       as_numbers=st.booleans())
def test_predicted_labels_take_the_codes_the_targets_encoding_gives_each_of_them(kind, labels, as_numbers):
    # Each distinct label is encoded once and its code spread back to its rows: the codes (and a refusal) are
    # those of encoding every row's label, whatever the labels and the array's dtype.
    model = _registered_on(kind)
    values = np.array(labels, dtype=object)
    if as_numbers:
        try:
            values = np.array(labels)
        except ValueError:
            pass
    try:
        expected = model.dataset.yt.transform(values.astype(object))
    except (ValueError, TypeError):
        expected = None
    if expected is None:
        with pytest.raises((ValueError, TypeError)):
            model._label_codes(values)
    else:
        got = model._label_codes(values)
        assert got.dtype == np.float64 and got.shape == expected.shape
        assert np.array_equal(got.view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("show, options", [("pdp", {"grid_size": 50}), ("ice", {"grid_size": 50}),
                                           ("ale", {"grid_size": 4})], ids=["pdp", "ice", "ale"])
def test_a_grid_of_a_column_with_missing_numbers_holds_the_values_the_model_is_given(show, options):
    # The median filling x (4.5) is no value of x: a grid of x's distinct values (and an ALE edge, a quantile of
    # them) holds it, and the model is given a missing value there. The table says so, as the model was told.
    frame = pd.DataFrame({"x": [np.nan, 1.0, 2.0, 3.0, 4.0, 5.0, np.nan, 6.0, 7.0, 2.0, 5.0, 6.0],
                          "c": pd.Series(list("abababababab"), dtype="str"), "y": np.arange(12.0)})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.25, silent=True)
    model = _MissingApart().fit(frame[["x", "c"]], frame["y"])
    assert exp.register(model, name="own").msg is None
    rows = frame.iloc[exp.model_api.registered_pipeline["own"].get_row_positions(train=True)][["x", "c"]]
    assert rows["x"].isna().any() and frame["x"].median() == 4.5 and not (frame["x"] == 4.5).any()
    result = exp.model_explain(model="own", show=show, uni_feature="x", original_scale=True, **options)
    assert result.msg is None, result.msg
    grid = result.data["x"].to_numpy(dtype=float)
    if show == "ale":
        # Its edges are quantiles of the sample's cells, the fill left out: each is a value the rows hold, which
        # the model is given as such (at the fill it would be given a missing value, no place on the axis).
        assert set(grid) <= set(rows["x"].dropna()) and len(grid) >= 2, grid
        return
    # A curve's grid is made of the values the rows hold: the model is given each as such, and the figure
    # draws no point at the fill.
    assert sorted(grid) == sorted(set(rows["x"].dropna())), grid
    figure_x = result.figure.axes[0].lines[-1].get_xdata()
    assert len(figure_x) == len(grid)
    answers = result.data["values"] if show == "pdp" else result.data.drop(columns="x").mean(axis=1)
    for value, answer in zip(grid, answers):
        assert answer == pytest.approx(model.predict(rows.assign(x=value)).mean(), abs=1e-12), value


class _MissingAs(_MissingApart):
    """Predicts ``missing`` where x is missing, else x times (1 + z): what it does with a missing x is its own."""

    def __init__(self, missing):
        self.missing = missing

    def predict(self, X):
        x = X["x"].to_numpy(dtype=float, na_value=np.nan)
        return np.where(np.isnan(x), self.missing, x * (1.0 + X["z"].to_numpy(dtype=float)))


def _ale_recount(x, z, fill, grid_size, predict):
    """The accumulated local effects of x by their formula: quantile edges of the filled values (the fill, no
    value of x, left out), each row scored at both edges of its interval with the model's own predict."""
    values = np.where(np.isnan(x), fill, x)
    edges = np.unique(np.quantile(values, np.linspace(0, 1, grid_size + 1), method="inverted_cdf"))
    edges = edges[edges != fill]
    bins = np.clip(np.searchsorted(edges, values, side="left"), 1, len(edges) - 1)
    frame = lambda column: pd.DataFrame({"x": column, "z": z})
    local = predict(frame(edges[bins])) - predict(frame(edges[bins - 1]))
    counts = np.bincount(bins, minlength=len(edges))[1:]
    accumulated = np.r_[0.0, np.cumsum(np.bincount(bins, weights=local, minlength=len(edges))[1:] / counts)]
    return edges, accumulated - counts @ ((accumulated[1:] + accumulated[:-1]) / 2) / counts.sum()


@pytest.mark.parametrize("grid_size", [2, 4, 7])
def test_an_ale_never_asks_the_model_about_a_missing_value_of_the_feature(grid_size):
    # An even count of values of x: the median filling its 60 missing cells is no value of x, and a quantile edge
    # falls on it. Given there, the model answered for a missing x: an effect of 100 in a model x * (1 + z).
    gen = np.random.default_rng(21)
    x, z = gen.uniform(0, 10, 400), gen.uniform(size=400)
    x[:60] = np.nan
    frame = pd.DataFrame({"x": x, "z": z, "y": np.nan_to_num(x, nan=5.0) + z})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    fill = frame["x"].median()
    assert not (frame["x"] == fill).any()
    for name, missing in (("high", 100.0), ("low", -50.0)):
        assert exp.register(_MissingAs(missing).fit(frame[["x", "z"]], frame["y"]), name=name).msg is None
    rows = frame.iloc[exp.model_api.registered_pipeline["high"].get_row_positions(train=True)]
    edges, expected = _ale_recount(rows["x"].to_numpy(), rows["z"].to_numpy(), fill, grid_size,
                                   _MissingAs(100.0).predict)
    found = {}
    for name in ("high", "low"):
        one = exp.model_explain(model=name, show="ale", uni_feature="x", grid_size=grid_size, original_scale=True)
        assert one.msg is None, one.msg
        np.testing.assert_array_equal(one.data["x"].to_numpy(dtype=float), edges)
        np.testing.assert_allclose(one.data["values"], expected, rtol=1e-10, atol=1e-10)
        pair = exp.model_explain(model=name, show="ale", bi_features=["x", "z"], grid_size=grid_size,
                                 original_scale=True)
        assert pair.msg is None and set(pair.data["x"]) == set(edges), pair.msg
        found[name] = pair.data
    # What the model does with a missing x is never asked: both models' surfaces are one.
    pd.testing.assert_frame_equal(found["high"], found["low"])


@settings(max_examples=8, deadline=None)
@given(seed=st.integers(0, 2**16), missing=st.integers(2, 120), grid_size=st.integers(2, 12),
       unit=st.sampled_from([1e-6, 1.0, 1e6]))
def test_an_ale_is_the_same_whatever_a_model_answers_for_a_missing_value(seed, missing, grid_size, unit):
    # Every edge is a value of x: the model is never asked about a missing x, so two models that differ there alone
    # have one ALE (of x, and of x with z), in any unit, with few or many missing cells.
    gen = np.random.default_rng(seed)
    x, z = gen.uniform(0, 10, 300) * unit, gen.uniform(size=300)
    x[gen.permutation(300)[:missing]] = np.nan
    frame = pd.DataFrame({"x": x, "z": z, "y": z})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    found = []
    for name, answer in (("high", 100.0), ("low", -50.0)):
        exp.register(_MissingAs(answer).fit(frame[["x", "z"]], frame["y"]), name=name)
        one = exp.model_explain(model=name, show="ale", uni_feature="x", grid_size=grid_size, original_scale=True)
        pair = exp.model_explain(model=name, show="ale", bi_features=["x", "z"], grid_size=grid_size)
        assert one.msg is None and not one.data["x"].isna().any(), one.msg
        found.append((one.data, pair.msg, pair.data))
    pd.testing.assert_frame_equal(found[0][0], found[1][0])
    # A pair of x in millionths has a surface too small to draw (said alike for both).
    assert found[0][1] == found[1][1]
    if found[0][2] is not None:
        pd.testing.assert_frame_equal(found[0][2], found[1][2])


@pytest.mark.parametrize("order", [["x", "z", "c"], ["c", "z", "x"]], ids=["table-order", "reversed"])
@pytest.mark.parametrize("build", [
    # Reads its columns by position: a frame of the columns in another order is another model's input.
    lambda: make_pipeline(FunctionTransformer(np.asarray), LinearRegression()),
    # Checks the names and their order.
    lambda: make_pipeline(SimpleImputer(), HistGradientBoostingRegressor(max_iter=20, random_state=0)),
], ids=["by-position", "by-name"])
def test_a_pairs_partial_dependence_gives_the_model_its_columns_in_its_own_order(order, build):
    # The pair named in either order, numbers at grid values no row holds: the model is given each grid point
    # in the columns it was fitted on, in their order.
    gen = np.random.default_rng(8)
    frame = pd.DataFrame({"x": gen.normal(size=200), "z": gen.uniform(size=200), "c": gen.normal(size=200)})
    frame["y"] = 3 * frame["x"] - 2 * frame["z"] + frame["c"] + gen.normal(scale=0.1, size=200)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    model = build().fit(frame[order], frame["y"])
    assert exp.register(model, name="own").msg is None
    rows = frame.iloc[exp.model_api.registered_pipeline["own"].get_row_positions(train=True)][order]
    for pair in (["x", "z"], ["z", "x"], ["c", "x"], ["x", "c"]):
        result = exp.model_explain(model="own", show="pdp", bi_features=pair, grid_size=3, original_scale=True)
        assert result.msg is None, result.msg
        for a, b, average in zip(result.data[pair[0]], result.data[pair[1]], result.data["values"]):
            expected = model.predict(rows.assign(**{pair[0]: a, pair[1]: b})).mean()
            assert average == pytest.approx(expected, abs=1e-9), (pair, a, b)


@pytest.mark.parametrize("method", ["raw", "quantile"])
@pytest.mark.parametrize("case", [6, 8], ids=["missing-reg", "missing-cla"])
def test_a_perturbed_number_the_rows_lack_stays_missing_at_every_noise_level(case, method):
    # The model-scale rows hold the preparation's fill where x is missing: perturbed, fill plus noise reached
    # the model as a number the row never held, so a noise of 1e-9 moved the score off its level-0 value.
    table, task, build, columns = CASES[case]
    exp, frame, columns, model, _, test, _ = _registered(table, task, build, columns)
    rows = frame.iloc[test][columns].reset_index(drop=True)
    registered = exp._model_pipeline("own").estimator.estimator
    method_name = "predict_proba" if task == "classification" else "predict"
    given, answer = [], getattr(registered, method_name)

    def recorded(inputs):
        given.append(inputs.copy())
        return answer(inputs)
    setattr(registered, method_name, recorded)
    try:
        result = exp.model_diagnose(model="own", show="robustness_perf", perturb_features=["x"],
                                    perturb_method=method, perturb_size=1e-9)
    finally:
        setattr(registered, method_name, answer)
    assert result.msg is None, result.msg
    gone = rows["x"].isna().to_numpy()
    assert gone.any() and len(given) == 40  # 4 noisy levels x 10 repeats; level 0 is the answers held
    for inputs in given:
        np.testing.assert_array_equal(inputs["x"].isna().to_numpy(), gone)
        moved = inputs["x"].to_numpy()[~gone] - rows["x"].to_numpy()[~gone]
        if method == "raw":
            assert np.abs(moved).max() < 1e-7
        else:
            assert np.isin(inputs["x"].to_numpy()[~gone], rows["x"].to_numpy()[~gone]).all()
        pd.testing.assert_frame_equal(inputs.drop(columns="x"), rows.drop(columns="x"))
    own = _own(model, rows, task)
    y = frame["y"].iloc[test].to_numpy()
    expected = roc_auc_score(y, own) if task == "classification" else mean_squared_error(y, own)
    score = result.data.columns[-1]
    np.testing.assert_allclose(result.data[score], expected, rtol=1e-6)
