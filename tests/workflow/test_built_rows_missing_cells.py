"""Rows the explainers build for a registered model carry the user's missing values where the user's rows hold
them, though the median that fills them is also a common value of the column: each number is recounted from the
model's own predict on the rows as loaded."""

import itertools
import math
import threading

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.metrics import mean_squared_error

import kelvra
from kelvra.utils.row_sources import note_rows
from kelvra.workflow.loaded_rows import LoadedRows

N = 300


@pytest.fixture(scope="module")
def table():
    # k: whole numbers whose median (3) is their commonest value, 20 % missing; the model reads a missing k
    # as 4.5, well apart from a real 3. x is coarse and d has three levels, so that many rows share cells.
    gen = np.random.default_rng(5)
    k = gen.choice([0.0, 1, 2, 3, 4, 5, 6], size=N, p=[0.05, 0.1, 0.15, 0.4, 0.15, 0.1, 0.05])
    gone = gen.uniform(size=N) < 0.2
    k[gone] = np.nan
    x = np.round(gen.normal(size=N), 1)
    d = gen.integers(0, 3, size=N).astype(float)
    y = np.where(gone, 4.5, np.nan_to_num(k)) + x + 0.5 * d * x + gen.normal(scale=0.1, size=N)
    return pd.DataFrame({"k": k, "x": x, "d": d, "y": y})


def _registered(frame, columns, wrap=None):
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    train = exp.dataset.train_idx
    rows = frame.iloc[train][columns].reset_index(drop=True)
    assert rows["k"].isna().any() and rows["k"].median() == 3.0 and (rows["k"] == 3.0).sum() > 30
    model = HistGradientBoostingRegressor(max_iter=40, random_state=0).fit(rows, frame["y"].iloc[train])
    result = exp.register(model if wrap is None else wrap(model), name="own")
    assert result.msg is None, result.msg
    return exp, model, rows, frame["y"].iloc[train].to_numpy()


@pytest.fixture(scope="module")
def registered(table):
    return _registered(table, ["k", "x", "d"])


class _NoShuffledCopies:
    """Stands for the native row and column fillers: a registered model is told its shuffles, never given a
    shuffled copy of the rows."""

    def __getattr__(self, name):
        raise AssertionError(f"a shuffled copy of the rows was built ({name})")


@pytest.mark.parametrize("in_place_rows", [None, 50], ids=["all repeats at once", "a repeat at a time"])
def test_permutation_importance_is_the_models_own_on_shuffled_loaded_columns(registered, monkeypatch,
                                                                             in_place_rows):
    from kelvra.explainer import _response, pfi

    if in_place_rows is not None:
        monkeypatch.setattr(_response, "IN_PLACE_ROWS", in_place_rows)
    monkeypatch.setattr(pfi, "_explain", _NoShuffledCopies())
    exp, model, rows, y = registered
    exp._services.pop(("explain", "own"), None)
    result = exp.model_explain(model="own", show="pfi", n_repeats=2)
    assert result.msg is None, result.msg
    baseline = mean_squared_error(y, model.predict(rows))
    gen = np.random.default_rng(0)  # the explainer's seed: the shuffles of each feature in turn
    for name in rows.columns:
        drops = [mean_squared_error(y, model.predict(rows.assign(**{name: rows[name].to_numpy()[order]})))
                 - baseline for order in (gen.permutation(len(rows)) for _ in range(2))]
        shown = result.data.set_index("Feature Name").loc[name, "Importance"]
        assert shown == pytest.approx(np.mean(drops), rel=1e-9, abs=1e-12), name
    # The model was given its rows by position: no model-scale rows were built for it.
    assert exp.dataset.held_model_part("train", list(rows.columns)) is None


@pytest.mark.parametrize("features", [("x",), ("k",), ("x", "d")], ids=["one", "the filled column", "pair"])
def test_partial_dependence_of_a_sample_is_the_models_own_with_the_grid_set(registered, features):
    exp, model, rows, _ = registered
    size = 120  # fewer than the rows: a drawn sample, whose rows are the loaded ones
    sample = rows.iloc[np.random.RandomState(0).choice(len(rows), size, replace=False)]
    assert sample["k"].isna().any()
    options = {"uni_feature": features[0]} if len(features) == 1 else {"bi_features": list(features)}
    result = exp.model_explain(model="own", show="pdp", grid_size=4, sample_size=size, original_scale=True,
                               **options)
    assert result.msg is None, result.msg
    for _, point in result.data.iterrows():
        grid = {name: point[name] for name in features}
        assert point["values"] == pytest.approx(model.predict(sample.assign(**grid)).mean(), abs=1e-9), grid


def _exact_shap(predict, row, background):
    """Each feature's interventional Shapley value, by enumerating every coalition on the loaded rows."""
    names = list(background.columns)
    p = len(names)

    def worth(coalition):
        return predict(background.assign(**{name: row[name] for name in coalition})).mean()

    values = {}
    for name in names:
        others = [other for other in names if other != name]
        values[name] = sum(math.factorial(len(s)) * math.factorial(p - len(s) - 1) / math.factorial(p)
                           * (worth(s + (name,)) - worth(s))
                           for size in range(p) for s in itertools.combinations(others, size))
    return values


class _Opaque:
    """A model the tree engine does not read: explained by the library's permutations."""

    _estimator_type = "regressor"

    def __init__(self, model):
        self.model = model
        self.feature_names_in_ = model.feature_names_in_

    def predict(self, X):
        return self.model.predict(X)


@pytest.mark.parametrize("columns, wrap", [(["k", "x", "d"], None), (["k", "x"], _Opaque)],
                         ids=["tree engine", "permutations"])
def test_shap_values_are_the_exact_enumeration_on_the_loaded_rows(table, columns, wrap):
    # Two features for the permutations: one forward-and-reverse pair is then exact.
    exp, model, rows, _ = _registered(table, columns, wrap)
    size = 60
    background = rows.iloc[np.sort(np.random.default_rng(0).choice(len(rows), size, replace=False))]
    assert background["k"].isna().any() and (background["k"] == 3.0).any()
    missing = np.flatnonzero(rows["k"].isna().to_numpy())[0]
    for sample_id in (missing, int(np.flatnonzero(rows["k"].to_numpy() == 3.0)[0])):
        result = exp.model_explain(model="own", show="shap_waterfall", sample_id=int(sample_id),
                                   sample_size=size)
        assert result.msg is None or "SHAP values" in result.msg, result.msg
        expected = _exact_shap(model.predict, rows.iloc[sample_id], background)
        effects = result.data.set_index("Feature Name")["Effect"]
        for name in columns:
            assert effects[name] == pytest.approx(expected[name], abs=1e-9), (sample_id, name)


def test_a_noted_cell_is_the_users_own_and_a_claim_the_values_deny_is_read_by_value():
    frame = pd.DataFrame({"k": [3.0, np.nan, 3.0, 1.0, 5.0, np.nan, 3.0],
                          "x": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7], "y": np.arange(7.0)})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.3, silent=True)
    loaded = LoadedRows(exp.dataset, ["k", "x"])
    scaled = np.asarray(exp.dataset.model_matrix(["k", "x"]))
    # Row 1's k (missing) beside row 2's x, and row 0's k (a real 3) beside row 5's x: on the model scale both
    # k cells are the median, and row 2 and row 5 differ from them in x alone.
    hybrid = np.array([[scaled[1, 0], scaled[2, 1]], [scaled[0, 0], scaled[5, 1]]])
    note_rows(hybrid, scaled, [1, 0], cells={1: [2, 5]})
    built = loaded.frame(hybrid)
    assert built["k"].isna().tolist() == [True, False] and built["x"].tolist() == [0.3, 0.6]
    # A batch of the noted rows finds the note.
    assert loaded.frame(hybrid[1:])["k"].tolist() == [3.0]
    # A cell written after the note (a grid value put in a working copy) is read by its value.
    hybrid[0, 1] = scaled[3, 1]
    assert loaded.frame(hybrid)["x"].tolist() == [0.4, 0.6]


def test_an_array_that_dies_while_another_is_noted_neither_blocks_nor_keeps_its_note():
    # The last reference to a noted array goes while a note is being written: its weak reference's
    # callback runs there, on the same thread (as a garbage collection at any allocation would).
    from kelvra.utils import row_sources

    base = np.arange(6.0).reshape(3, 2)
    held = [note_rows(np.zeros((3, 2)), base, [0, 1, 2])]
    dead_key = id(held[0])

    def made_columns():
        held.clear()
        yield 1

    built = np.zeros((3, 2))
    writer = threading.Thread(target=note_rows, args=(built, base, [2, 1, 0]), kwargs={"made": made_columns()},
                              daemon=True)
    writer.start()
    writer.join(60)
    assert not writer.is_alive(), "writing a note waited for itself"
    bases, claims = row_sources.cell_rows(built)
    assert bases[0] is base and claims.tolist() == [[2, row_sources.MADE], [1, row_sources.MADE],
                                                   [0, row_sources.MADE]]
    assert dead_key not in row_sources._NOTES


def test_shap_views_show_a_missing_number_as_the_model_was_given_it(registered):
    exp, model, rows, _ = registered
    # The fill of a missing k is 3, the column's commonest value: the views show what the model read.
    missing = int(np.flatnonzero(rows["k"].isna().to_numpy())[0])
    three = int(np.flatnonzero(rows["k"].to_numpy() == 3.0)[0])
    for sample_id, shown in ((missing, None), (three, 3.0)):
        result = exp.model_explain(model="own", show="shap_waterfall", sample_id=sample_id, sample_size=40,
                                   original_scale=True)
        value = result.data.set_index("Feature Name").loc["k", "Feature Value"]
        assert (pd.isna(value) if shown is None else value == shown), (sample_id, value)
        labels = [text.get_text() for text in result.figure.axes[0].get_yticklabels()]
        assert any(label == ("k = nan" if shown is None else "k = 3") for label in labels), labels
    size = 60
    result = exp.model_explain(model="own", show="shap_scatter", uni_feature="k", sample_size=size,
                               original_scale=True)
    sample = rows.iloc[np.sort(np.random.default_rng(0).choice(len(rows), size, replace=False))]
    assert sample["k"].isna().any() and (sample["k"] == 3.0).any()
    pd.testing.assert_series_equal(result.data["data"].astype(float), sample["k"].reset_index(drop=True),
                                   check_names=False)
