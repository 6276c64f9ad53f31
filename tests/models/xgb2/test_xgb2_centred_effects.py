"""XGB2's main effects have mean 0 over the training rows, weighted as the fit was, on any values."""

import numpy as np
import pytest

from kelvra.models import XGB2Classifier, XGB2Regressor


def _table(weighting, seed=4, n=500):
    rng = np.random.default_rng(seed)
    # Ninths, nineteenths and two-decimal values are not exact in float32:
    # many of them round onto a split point that float64 puts beside them.
    a, b = rng.integers(0, 9, n) / 9, rng.integers(0, 19, n) / 19
    c = np.round(rng.normal(size=n), 2)
    X = np.column_stack([a, b, c])
    signal = np.sin(3 * a) + b ** 2 + a * b + 0.3 * c + 0.1 * rng.normal(size=n)
    weights = {"none": None, "fractional": rng.uniform(0.1, 3.0, n),
               "zeros": rng.uniform(0.1, 3.0, n) * (rng.uniform(size=n) > 0.2),
               "large": rng.uniform(0.1, 3.0, n) * 1e6}[weighting]
    return X, signal, weights


def _lookup(item, column):
    """A main effect read from its table: the cell of float32(x) among the float32 split points."""
    grid = np.asarray(item["split_unique_list"][0], dtype=np.float32)
    cell = np.clip(np.searchsorted(grid, column.astype(np.float32), side="right") - 1, 0, len(grid) - 2)
    return np.asarray(item["values"])[cell]


@pytest.mark.parametrize("weighting", ["none", "fractional", "zeros", "large"])
@pytest.mark.parametrize("task", ["regression", "classification"])
def test_main_effects_are_centred_on_the_training_rows(task, weighting):
    X, signal, w = _table(weighting)
    if task == "regression":
        model = XGB2Regressor(n_estimators=200).fit(X, signal, sample_weight=w)
    else:
        # Noisy classes keep the log-odds well inside the range decision_function clips to.
        labels = np.random.default_rng(0).uniform(size=len(X)) < 1 / (1 + np.exp(-2 * (signal - np.median(signal))))
        model = XGB2Classifier(n_estimators=30, eta=0.1).fit(X, labels.astype(int), sample_weight=w)
    unp = model.parse_model()
    weights = np.ones(len(X)) if w is None else w
    main = model.effects_["1D"]
    assert len(main) == 3
    effects = {name: _lookup(item, X[:, item["fidx"][0]]) for name, item in main.items()}
    for name, values in effects.items():
        scale = np.abs(values).max()
        assert abs(np.average(values, weights=weights)) <= 1e-9 * max(scale, 1.0), name
    # The interpretation's per-row main effects (local_ei) agree and are centred as well.
    unp.global_interpret(X, sample_weight=w)
    for name, values in effects.items():
        column = unp.effect_contributions_[:, unp.effect_names_.index(name)]
        np.testing.assert_allclose(column, values, rtol=0, atol=1e-12)
    # Effects and intercept still give the model's own output.
    output = model.predict(X) if task == "regression" else model.decision_function(X)
    raw = unp.intercept_ + unp.effect_contributions_.sum(axis=1)
    np.testing.assert_allclose(raw, output, rtol=0, atol=1e-4)


def _held_step(grid, column):
    """The grid cell a value reads on a step view: each grid value holds up to the next grid point."""
    return np.clip(np.searchsorted(grid, column, side="right") - 1, 0, len(grid) - 1)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_effect_grids_read_at_a_rows_value_give_its_effect(task):
    # A float64 value just below a float32 split point rounds onto it and goes right in the trees: the grid
    # point shown must sit where such rows start, or they read the step to the left of theirs.
    X, signal, _ = _table("none")
    if task == "regression":
        model = XGB2Regressor(n_estimators=200).fit(X, signal)
    else:
        labels = np.random.default_rng(0).uniform(size=len(X)) < 1 / (1 + np.exp(-2 * (signal - np.median(signal))))
        model = XGB2Classifier(n_estimators=30, eta=0.1).fit(X, labels.astype(int))
    unp = model.parse_model()
    unp.global_interpret(X)
    checked = 0
    for e, columns in enumerate(unp.effect_fidx_):
        names = [unp.feature_names_[j] for j in columns]
        value = unp.get_effect(*names).value
        cells = [_held_step(np.asarray(grid), X[:, j]) for grid, j in zip(value["grid_values"], columns)]
        outputs = np.asarray(value["outputs"])
        read = outputs[cells[0]] if len(columns) == 1 else outputs[cells[0], cells[1]]
        np.testing.assert_allclose(read, unp.effect_contributions_[:, e], rtol=0, atol=1e-12, err_msg=str(names))
        checked += len(columns) == 2
    assert checked > 0  # a pair was read as well
