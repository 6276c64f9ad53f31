"""What the user's table holds is said in words: identifiers, levels with spaces, predictions, drift scales."""

import datetime

import numpy as np
import pandas as pd
import pytest
from scipy.stats import wasserstein_distance
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression

import kelvra
from kelvra import experiment as experiment_module
from kelvra.data.identifiers import IDENTIFIER_MIN_ROWS
from kelvra.workflow import records_health_service, records_service


@pytest.fixture(autouse=True)
def _quiet(monkeypatch):
    monkeypatch.setattr(records_service, "display", lambda *a: None)
    monkeypatch.setattr(records_health_service, "display", lambda *a: None)
    monkeypatch.setattr(experiment_module, "_in_notebook", lambda: False)


def _frame(n=400, seed=0, **columns):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": rng.normal(50, 20, size=n), "x2": rng.exponential(3, size=n), **columns})
    frame["y"] = frame["x1"] * 3 + rng.normal(size=n)
    return frame


ID_NOTE = ('The column "id" holds a different value in each of the 400 rows, likely an identifier: no model can '
           'learn from it. Exclude it with data_summary(feature_exclude=["id"]) before data_prepare.')


@pytest.mark.parametrize("columns, said", [
    ({"id": [f"C{i:04d}" for i in range(400)]}, ID_NOTE),
    # Numbers held as text: the refusal also says how to read them as numbers.
    ({"id": [str(1000 + i) for i in range(400)]}, ID_NOTE),
    ({"id": [f"C{i}" for i in range(400)], "name": [f"N{i}" for i in range(400)]},
     'The columns "id", "name" hold a different value in each of the 400 rows, likely identifiers: no model can '
     'learn from them. Exclude them with data_summary(feature_exclude=["id", "name"]) before data_prepare.'),
    # A repeated level, a missing one, or numbers: not an identifier.
    ({"id": [f"C{i}" for i in range(399)] + ["C0"]}, None),
    ({"id": [f"C{i}" for i in range(399)] + [None]}, None),
    ({"id": np.arange(400.0)}, None),
], ids=["text", "numbers-as-text", "two", "repeated", "missing", "numbers"])
def test_a_column_of_one_level_per_row_is_named_at_load_and_summary_and_refused_at_preparation(columns, said):
    frame = _frame(**columns)
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg == said
    # Each identifier is a categorical column with as many levels as rows, as a pandas recount says.
    summary = exp.data_summary(silent=True)
    assert summary.msg == said
    categorical = summary.data["Categorical"].set_index("name")["n_unique"]
    assert [name for name in categorical.index if categorical[name] == len(frame)
            and frame[name].notna().all()] == ([] if said is None else [c for c in columns])
    prepared = exp.data_prepare(target="y", task_type="regression", silent=True)
    if said is None:
        assert "identifier" not in (prepared.msg or "") and exp.dataset.train_idx is not None
        return
    names = list(columns)
    assert prepared.msg.startswith(said.split(":")[0] + ", which the models cannot learn from")
    assert exp.dataset.train_idx is None
    assert ('feature_type={"id": "numerical"}' in prepared.msg) == (columns["id"][0] == "1000")
    # Excluded, the rest prepares and nothing more is said.
    assert exp.data_summary(feature_exclude=names, silent=True).msg is None
    assert exp.data_prepare(target="y", task_type="regression", silent=True).msg is None
    assert exp.dataset.feature_names == ["x1", "x2"]


@pytest.mark.parametrize("ids", [[f"C{i:04d}" for i in range(400)], [str(1000 + i) for i in range(400)]],
                         ids=["text", "numbers-as-text"])
def test_the_calls_suggested_for_an_identifier_keep_the_types_and_exclusions_held(ids):
    # data_summary sets exactly the types and exclusions it is given: a suggested call that named the
    # identifier alone brought back the column excluded before and undid the type set by hand.
    frame = _frame(id=ids, code=np.arange(400) % 7, note=["n"] * 400)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    said = exp.data_summary(feature_type={"code": "categorical"}, feature_exclude=["note"], silent=True).msg
    refused = exp.data_prepare(target="y", task_type="regression", silent=True).msg
    calls = [text[text.index("data_summary("):].split(")")[0] + ")" for text in (said, refused)]
    calls += [refused[refused.rindex("data_summary("):].rstrip(".")] if ids[0] == "1000" else []
    for call in calls:
        exp.data_summary(feature_type={"code": "categorical"}, feature_exclude=["note"], silent=True)
        eval("exp." + call, {"exp": exp})
        assert exp.dataset.meta_info["code"] == "categorical" and "note" in exp.dataset.excluded_feature
    assert "id" in exp.dataset.excluded_feature or exp.dataset.meta_info["id"] == "numerical"
    # So does the refusal of a column of dates.
    exp.data_loader(data=_frame(day=pd.date_range("2020-01-01", periods=400), code=np.arange(400) % 7,
                                note=["n"] * 400))
    exp.data_summary(feature_type={"code": "categorical"}, feature_exclude=["note"], silent=True)
    refused = exp.data_prepare(target="y", task_type="regression", silent=True).msg
    assert 'data_summary(feature_type={"code": "categorical"}, feature_exclude=["note", "day"])' in refused


def test_a_column_of_dates_is_not_called_an_identifier_but_refused_as_dates():
    # As a Spark date column arrives in pandas: Python dates, one a row.
    days = [datetime.date(2020, 1, 1) + datetime.timedelta(days=i) for i in range(400)]
    exp = kelvra.Experiment()
    assert exp.data_loader(data=_frame(day=days)).msg is None
    assert exp.data_summary(silent=True).msg is None
    prepared = exp.data_prepare(target="y", task_type="regression", silent=True)
    assert prepared.msg.startswith('The column "day" holds dates or times, which the models cannot read')


def test_a_small_table_of_distinct_labels_is_not_called_an_identifier():
    rows = IDENTIFIER_MIN_ROWS - 1
    frame = _frame(n=rows, label=[f"L{i}" for i in range(rows)])
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target="y", task_type="regression", silent=True).msg is None


@pytest.fixture(scope="module")
def spaced_levels():
    rng = np.random.default_rng(1)
    n = 400
    frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n),
                          "Gender": rng.choice([" Male", "Female"], n, p=[0.6, 0.4])})
    frame["y"] = (frame["x1"] + (frame["Gender"] == " Male") + rng.normal(size=n) > 0.5).astype(int)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(records_service, "display", lambda *a: None)
        exp = kelvra.Experiment()
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="classification", silent=True)
        exp.model_train(model="glm")
    return exp, frame


def test_a_level_with_a_space_at_its_edge_is_shown_quoted_in_tables_and_messages(spaced_levels):
    exp, frame = spaced_levels
    top = frame["Gender"].value_counts().index[0]
    assert top == " Male"
    summary = exp.data_summary(silent=True).data["Categorical"].set_index("name")
    assert summary.loc["Gender", "top"] == '" Male"'
    refused = exp.model_fairness(model="glm", show="metrics", group_category=["Gender"],
                                 reference_group=["Male"], protected_group=["Female"])
    assert refused.msg == ('The group "Gender:Male" has no rows: the test rows\' values of "Gender" are '
                           '" Male", "Female".')
    metrics = exp.model_fairness(model="glm", show="metrics", group_category=["Gender"],
                                 reference_group=[" Male"], protected_group=["Female"])
    assert metrics.msg is None
    assert metrics.data[["Reference Group", "Protected Group"]].values.tolist() == [['" Male"', "Female"]]
    segmented = exp.model_fairness(model="glm", show="segmented", segment_feature="Gender")
    assert sorted(segmented.data["Value"]) == ['" Male"', "Female"]


class _ObjectAnswers(RegressorMixin, BaseEstimator):
    """A regressor that answers with an object array: Python floats, or whatever ``answer`` makes of them."""

    def __init__(self, answer=float):
        self.answer = answer

    def fit(self, X, y):
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return np.array([self.answer(value) for value in self.model_.predict(X)], dtype=object)


def test_object_arrays_of_numbers_are_read_as_numbers_and_others_name_their_kind():
    exp = kelvra.Experiment()
    exp.data_loader(data=_frame())
    exp.data_prepare(target="y", task_type="regression", silent=True)
    X, y = exp.model_api.make_pipeline(None).get_data(train=True)[:2]
    fitted = _ObjectAnswers().fit(X, y)
    board = exp.register(fitted, name="objects")
    assert board.msg is None
    test_x, test_y = exp.model_api.make_pipeline(None).get_data(test=True)[:2]
    predicted = LinearRegression().fit(X, y).predict(test_x)
    row = board.data.set_index("Model").loc["objects"]
    # The leaderboard's MSE against the plain float predictions, on the model scale of the target.
    expected = np.mean((np.asarray(test_y, float) - predicted) ** 2)
    assert row["test_MSE"] == pytest.approx(expected, rel=1e-3)
    for answer, kind in ((lambda v: f"{v:.2f}", "text"), (lambda v: None, "NoneType"),
                         (lambda v: bool(v > 0), "bool")):
        refused = exp.register(_ObjectAnswers(answer).fit(X, y), name=f"refused_{kind}")
        assert refused.msg.startswith(f"The model's predictions are not numbers: _ObjectAnswers returned {kind} "
                                      "values such as"), refused.msg


def test_the_wd1_drift_says_its_scale_and_is_the_columns_distance_over_their_range():
    frame = _frame(c=np.random.default_rng(3).choice(list("abc"), 400))
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    drift = exp.data_quality(show="drift_test_distance", distance_metric="WD1")
    assert drift.msg == ("WD1 is on the model scale, where each numerical feature runs from 0 to 1 over the whole "
                         "table: times a column's range (max - min) it is in the column's units. " + _category("c"))
    assert drift.msg_type == "info"
    table = drift.data.set_index("Features")["WD1"]
    dataset = exp.dataset
    for column in ("x1", "x2"):
        values = frame[column].to_numpy()
        units = wasserstein_distance(values[dataset.train_idx], values[dataset.test_idx])
        assert table[column] == pytest.approx(units / (values.max() - values.min()), abs=5e-5)
    # The other distances have no scale to say.
    assert exp.data_quality(show="drift_test_distance", distance_metric="PSI").msg is None


WD1_MODEL_SCALE = ("WD1 is on the model scale, where each numerical feature runs from 0 to 1 over the whole table: "
                   "times a column's range (max - min) it is in the column's units.")


@pytest.fixture(scope="module")
def wd1_views():
    """A classification experiment whose columns have ranges far from 1, and its WD1 distance views."""
    rng = np.random.default_rng(5)
    n = 300
    frame = pd.DataFrame({"x1": rng.normal(500, 200, n), "x2": rng.exponential(0.01, n),
                          "age": rng.integers(18, 80, n).astype(float), "c": rng.choice(list("ab"), n)})
    frame["y"] = (frame["x1"] / 100 + (frame["c"] == "a") + rng.normal(size=n) > 5.5).astype(int)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="classification", silent=True)
    exp.model_train(model=["glm", "xgb2"])
    return frame, exp


def _category(names, metric="WD1"):
    return (f"A categorical feature ({names}) has no order: its {metric} is the total variation distance between "
            "the category shares (half the sum of their absolute differences, 0 to 1), which does not depend on the "
            "categories' labels.")


def _wd1_in_units(frame, rows, other, column):
    values = frame[column].to_numpy()
    return wasserstein_distance(values[rows], values[other])


def test_every_wd1_distance_view_on_the_model_scale_says_so_and_is_the_columns_distance_over_their_range(wd1_views):
    frame, exp = wd1_views
    ranges = {column: frame[column].max() - frame[column].min() for column in ("x1", "x2", "age")}

    def frame_rows(model_x1):
        # x1 differs in every row: its model-scale value names the user's row.
        units = frame["x1"].min() + np.asarray(model_x1) * ranges["x1"]
        return np.abs(frame["x1"].to_numpy()[None, :] - units[:, None]).argmin(axis=1)

    def rows_of_diagnoser(show):
        service = exp._services[("diagnose", "xgb2")][1]
        if show == "reliability_distance":
            diagnoser = service._reliability_diagnoser(0.1)
            test_x, chosen = diagnoser.test_x, diagnoser.get_target_idx(1.1)
        else:
            diagnoser = service._resilience_diagnoser("worst-sample", None, None)
            test_x, chosen = diagnoser._test_rows(), diagnoser._get_info(0.1, None, "remaining")[-1]
        marked = np.zeros(len(test_x), bool)
        marked[chosen] = True
        return frame_rows(test_x[marked, 0]), frame_rows(test_x[~marked, 0])

    for show in ("reliability_distance", "resilience_distance"):
        result = exp.model_diagnose(model="xgb2", show=show, distance_metric="WD1")
        assert (result.msg, result.msg_type) == (WD1_MODEL_SCALE + " " + _category("c"), "info"), show
        table = result.data.set_index("Feature Name")["WD1"]
        chosen, others = rows_of_diagnoser(show)
        for column, width in ranges.items():
            assert table[column] * width == pytest.approx(_wd1_in_units(frame, chosen, others, column),
                                                          rel=1e-3, abs=5e-5 * width), (show, column)
        if show == "resilience_distance":
            diagnosed = table
    compared = exp.model_compare(models=["glm", "xgb2"], show="resilience_distance", distance_metric="WD1")
    assert (compared.msg, compared.msg_type) == (WD1_MODEL_SCALE + " " + _category("c"), "info")
    xgb2 = compared.data[compared.data["Model"] == "xgb2"].set_index("Feature Name")["WD1"]
    pd.testing.assert_series_equal(xgb2.sort_index(), diagnosed.sort_index(), check_names=False)

    shift = exp.segmented_diagnose(model="glm", show="distribution_shift", segment_id=0, segment_feature="x1",
                                   distance_metric="WD1")
    assert shift.msg.endswith(" " + WD1_MODEL_SCALE + " " + _category("c")), shift.msg
    service = exp._services[("segmented", "glm")][1]
    inside = np.zeros(len(frame), bool)
    inside[service._get_segment_data_idx(0)] = True
    table = shift.data.set_index("Features")["WD1"]
    for column, width in ranges.items():
        assert table[column] * width == pytest.approx(_wd1_in_units(frame, inside, ~inside, column),
                                                      rel=1e-3, abs=5e-5 * width), column
    # PSI and KS compare shares and ranks: no scale to say; one feature's shares hold no distance.
    # (KS says only what it is for the category.)
    for result, said in ((exp.model_diagnose(model="glm", show="resilience_distance", distance_metric="KS"),
                          _category("c", "KS")),
                         (exp.model_compare(models=["glm", "xgb2"], show="resilience_distance", distance_metric="PSI"),
                          None)):
        assert result.msg == said
    one = exp.segmented_diagnose(model="glm", show="distribution_shift", segment_id=0, segment_feature="x1",
                                 distance_metric="WD1", show_feature="x2")
    assert "WD1" not in one.msg


def test_the_fairness_data_comparison_gives_wd1_in_the_columns_units(wd1_views):
    frame, exp = wd1_views
    result = exp.model_fairness(model="glm", show="data_comparing", distance_metric="WD1", group_category=["c"],
                                reference_group=["a"], protected_group=["b"])
    assert result.msg == _category("c")
    names, distances = result.data["value"]["distance_value"][0]
    got = dict(zip(names, distances))
    test = frame.iloc[np.asarray(exp.dataset.test_idx)]
    reference, protected = (test["c"] == "a").to_numpy(), (test["c"] == "b").to_numpy()
    for column in ("x1", "x2", "age"):
        values = test[column].to_numpy()
        assert got[column] == pytest.approx(wasserstein_distance(values[reference], values[protected]), rel=1e-9)


def test_scored_data_measure_wd1_on_the_model_scale_and_say_so():
    from kelvra.precomputed_checks import test_resilience_distance

    rng = np.random.default_rng(2)
    x = np.column_stack([rng.normal(500, 200, 300), rng.normal(size=300)])
    y = x[:, 0] / 100 + rng.normal(size=300)
    prediction = y + rng.normal(scale=0.5, size=300)
    result = test_resilience_distance(x, y, prediction, feature_names=["a", "b"],
                                      feature_types=["numerical"] * 2, target_name="y", task_type="regression",
                                      train_idx=np.arange(200), test_idx=np.arange(200, 300), random_state=0,
                                      distance_metric="WD1")
    assert (result.msg, result.msg_type) == (WD1_MODEL_SCALE, "info")
    # The 10 % worst test rows by absolute residual against the others, in units over the range of every row.
    worst = np.zeros(100, bool)
    worst[np.argsort(np.abs(y - prediction)[200:])[-10:]] = True
    table = result.data.set_index("Feature Name")["WD1"]
    for j, name in enumerate(["a", "b"]):
        values = x[200:, j]
        expected = wasserstein_distance(values[~worst], values[worst]) / np.ptp(x[:, j])
        assert table[name] == pytest.approx(expected, abs=5e-5), name
