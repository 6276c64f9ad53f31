"""The rows a training hands a model, and what the model keeps of them.

``model_train`` hands a model that reads its rows in single precision (the
tree, FIGS) its training rows in float32, and predicts every row in blocks;
the pair model (XGB2) gets its float64 training rows alone, the step model
(XGB1) reads them in float32 and only its split features in float64; both are
predicted in blocks too. None of them builds the model-scale
matrix of every row: the rows are put on the model scale from the table's
columns. The recount is the same estimator fitted on the float64 training rows
that every service reads (``get_data(train=True)``), then asked to predict all
rows at once: trees, predictions and held predictions equal to the last bit,
also for rows restored after training.
The boosted trees keep their training rows for the interpretation: the
experiment's cached rows as they are, a user's array as a copy.
"""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kelvra
import kelvra.data.model_cache as model_cache
import kelvra.workflow.pipeline as pipeline_module
from kelvra.data.model_cache import rows_in_dtype
from kelvra.models import XGB2Regressor


@pytest.fixture
def small_blocks(monkeypatch):
    # Blocks of a few rows, so that a small table is gathered and predicted in many, with a short last one.
    monkeypatch.setattr(model_cache, "_GATHER_BLOCK_ROWS", 7)
    monkeypatch.setattr(pipeline_module, "_PREDICT_BLOCK_ROWS", 16)


def _trees(estimator):
    if not hasattr(estimator, "tree_") and not hasattr(estimator, "sklearn_trees_"):
        return []  # boosted trees: their predictions are compared
    return getattr(estimator, "sklearn_trees_", [estimator])


CASES = [  # model, target, task, weighted, rows left out
    ("tree", "target", "regression", False, False),
    ("tree", "label", "classification", True, True),
    ("figs", "target", "regression", True, True),
    ("figs", "label", "classification", False, False),
    ("xgb2", "label", "classification", True, True),
    ("xgb1", "target", "regression", False, True),
    ("xgb1", "label", "classification", True, False),
]


@pytest.mark.parametrize("model, target, task, weighted, removed", CASES)
def test_training_without_the_matrix_gives_the_model_of_the_float64_rows(units_frame, small_blocks, model, target,
                                                                          task, weighted, removed):
    frame = units_frame.drop(columns=["label" if target == "target" else "target"])
    # Missing cells, filled by the columns' codecs.
    frame.loc[::13, "hours"] = np.nan
    frame.loc[::17, "education"] = None
    if weighted:
        frame = frame.assign(w=np.random.default_rng(5).uniform(0.2, 3.0, len(frame)))
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target=target, task_type=task, test_ratio=0.25, random_state=1, silent=True,
                     **({"sample_weight": "w"} if weighted else {}))
    dataset = exp.model_api.dataset
    if removed:
        dataset.update_outlier([int(i) for i in dataset.train_idx[:9]] + [int(dataset.test_idx[0])])
    result = exp.model_train(model=model, params={model: {"n_estimators": 5}} if model.startswith("xgb") else None)
    assert result.msg is None or "failed" not in result.msg, result.msg
    pipeline = exp.model_api.custom_model_dict[model]
    held = dataset._model_cache._entries
    # Neither the matrix of every row nor (for the trees) the float64 training rows were built for the
    # training: a service builds them when it asks.
    assert not any(key[0] == "x" for key in held)
    if model in ("tree", "figs", "xgb1"):
        assert not any(key[0] == "x-part" and key[-1] == "train" for key in held)

    x_train, y_train, w_train = pipeline.get_data(train=True)
    assert x_train.dtype == np.float64 and len(x_train) == len(dataset.train_idx)
    trained = pipeline.estimator
    recount = type(trained)(**trained.get_params())
    recount.fit(x_train, y_train, **({"sample_weight": w_train} if weighted else {}))
    for ours, theirs in zip(_trees(trained), _trees(recount), strict=True):
        np.testing.assert_array_equal(ours.tree_.feature, theirs.tree_.feature)
        np.testing.assert_array_equal(ours.tree_.threshold, theirs.tree_.threshold)
        np.testing.assert_array_equal(ours.tree_.value, theirs.tree_.value)
    if model == "xgb1":
        assert trained.intercept_ == recount.intercept_
        for name, effect in recount.effects_["1D"].items():
            np.testing.assert_array_equal(trained.effects_["1D"][name]["splits"], effect["splits"])
            np.testing.assert_array_equal(trained.effects_["1D"][name]["values"], effect["values"])

    if removed:
        # The restored rows alone are predicted: from the table when the matrix is not held (the pair
        # model's training rows are their own part; the others' recount above built the matrix).
        unbuilt = not any(key[0] == "x" for key in held)
        dataset.update_outlier([])
        pipeline.get_predictions()
        assert unbuilt == (model == "xgb2") == (not any(key[0] == "x" for key in held))
    x_all = pipeline.get_data()[0]
    prediction, proba = pipeline.get_predictions()
    np.testing.assert_array_equal(prediction, recount.predict(x_all))
    if task == "classification":
        np.testing.assert_array_equal(proba, recount.predict_proba(x_all)[:, 1])
    else:
        assert proba is None
    board = exp.model_api.get_leaderboard()
    assert board.shape[0] == 1


@settings(max_examples=40, deadline=None)
@given(n_rows=st.integers(0, 40), n_cols=st.integers(1, 4), block=st.integers(1, 9), seed=st.integers(0, 2 ** 16),
       order=st.sampled_from("CF"))
def test_rows_gathered_in_blocks_equal_numpy_gather_and_cast(n_rows, n_cols, block, seed, order):
    gen = np.random.default_rng(seed)
    # Values with more digits than float32 holds, some past its range and some missing.
    matrix = gen.normal(scale=10.0 ** gen.integers(-3, 40), size=(50, n_cols))
    matrix[gen.uniform(size=matrix.shape) < 0.1] = np.nan
    positions = gen.integers(0, 50, size=n_rows)
    original = model_cache._GATHER_BLOCK_ROWS
    model_cache._GATHER_BLOCK_ROWS = block
    try:
        with np.errstate(over="ignore"):
            got = rows_in_dtype(matrix, positions, np.float32, order=order)
            expected = matrix[positions].astype(np.float32)
    finally:
        model_cache._GATHER_BLOCK_ROWS = original
    assert got.dtype == np.float32 and got.shape == (n_rows, n_cols)
    assert got.flags.f_contiguous if order == "F" else got.flags.c_contiguous
    np.testing.assert_array_equal(got, expected)


def test_boosted_trees_keep_the_cached_training_rows_and_copy_a_users_array(units_frame):
    exp = kelvra.Experiment()
    exp.data_loader(data=units_frame.drop(columns=["label"]))
    exp.data_prepare(target="target", task_type="regression", test_ratio=0.25, random_state=1, silent=True)
    exp.model_train(model="xgb2", params={"xgb2": {"n_estimators": 5}})
    pipeline = exp.model_api.custom_model_dict["xgb2"]
    x_train, y_train, _ = pipeline.get_data(train=True)
    assert np.shares_memory(pipeline.estimator.X_, x_train)
    np.testing.assert_array_equal(pipeline.estimator.X_, x_train)
    with pytest.raises(ValueError):
        pipeline.estimator.X_[0, 0] = 1.0

    users = np.array(x_train)
    model = XGB2Regressor(n_estimators=5).fit(users, y_train)
    users[:] = 0.0  # the user's array changes after the fit; the model's rows do not
    assert not np.shares_memory(model.X_, users)
    np.testing.assert_array_equal(model.X_, x_train)
