"""Segment scores through the grouped metrics engine against the per-segment loop."""

import numpy as np
import pytest

from kelvra.diagnoser.utils import get_scoring_metric
from kelvra.workflow._segment_scores import loop_scores, segment_scores

METRICS = ["MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier"]


def _data(metric, gen, n=400):
    y = (gen.uniform(size=n) < 0.4).astype(float)
    if metric in ("MSE", "MAE", "R2"):
        y = gen.normal(size=n)
        pred = np.round(y + gen.normal(scale=0.5, size=n), 1)  # rounded: ties
    elif metric in ("ACC", "F1"):
        pred = (gen.uniform(size=n) < 0.5).astype(float)
    else:
        pred = np.round(gen.uniform(size=n), 2)
    return y, pred


def _row_sets(y, gen):
    n = len(y)
    single_class = np.flatnonzero(y == y[0])[:7]
    sets = [np.sort(gen.choice(n, size=size, replace=False)) for size in (50, 120, 2, 30)]
    # overlapping sets, one row, no row, one class only
    return sets + [sets[0][:10], np.array([5]), np.array([], dtype=np.int64), single_class]


@pytest.mark.parametrize("metric", METRICS)
def test_engine_scores_equal_the_literal_loop(metric):
    gen = np.random.default_rng(METRICS.index(metric))
    y, pred = _data(metric, gen)
    row_sets = _row_sets(y, gen)
    _, _, scoring_func, _, _ = get_scoring_metric(metric, average=False)
    engine = segment_scores(metric, scoring_func, y, pred, row_sets)
    with np.errstate(all="ignore"):
        reference = np.array([np.mean(scoring_func(y[rows], pred[rows])) if len(rows) else np.nan
                              for rows in row_sets])
    np.testing.assert_array_equal(np.isnan(engine), np.isnan(reference))
    np.testing.assert_allclose(engine, reference, rtol=1e-10, atol=1e-12, equal_nan=True)
    assert np.isnan(engine[6])  # the empty set
    if metric == "AUC":
        assert np.isnan(engine[7])  # a single class


def test_input_the_engine_refuses_goes_to_the_scoring_function():
    y, pred = np.array([0.0, 2.0, 1.0]), np.array([0.2, 0.4, 0.9])
    calls = []

    def scoring_func(y_true, y_pred):
        calls.append(len(y_true))
        return np.zeros(len(y_true))

    assert segment_scores("Brier", scoring_func, y, pred, [np.array([0, 1]), np.array([2])]).tolist() == [0, 0]
    assert calls == [2, 1]
    # A metric without a table name is scored by its function alone; empty sets are never passed to it.
    calls.clear()
    assert np.isnan(loop_scores(scoring_func, y, pred, [np.array([], dtype=int)])).all() and calls == []


@pytest.mark.parametrize("metric", METRICS)
def test_held_labels_give_the_scores_of_the_row_sets(metric):
    """Two features' segments as the service holds them: label per row, one layer per feature."""
    gen = np.random.default_rng(10 + METRICS.index(metric))
    y, pred = _data(metric, gen)
    n = len(y)
    first = gen.integers(0, 4, size=n)
    second = np.where(gen.uniform(size=n) < 0.1, 3, gen.integers(0, 3, size=n))  # label 3: in no segment
    row_sets = [np.flatnonzero(first == k) for k in range(4)] + [np.flatnonzero(second == k) for k in range(3)]
    row_sets.append(np.array([], dtype=np.int64))
    layers = [([0, 1, 2, 3], first), ([4, 5, 6], second), ([7], np.ones(n, dtype=np.int64))]
    _, _, scoring_func, _, _ = get_scoring_metric(metric, average=False)
    held = segment_scores(metric, scoring_func, y, pred, row_sets, layers=layers)
    with np.errstate(all="ignore"):
        reference = loop_scores(scoring_func, y, pred, row_sets)
    np.testing.assert_allclose(held, reference, rtol=1e-10, atol=1e-12, equal_nan=True)
    np.testing.assert_allclose(segment_scores(metric, scoring_func, y, pred, row_sets), reference,
                               rtol=1e-10, atol=1e-12, equal_nan=True)


def test_layer_engine_refuses_bad_labels():
    from kelvra._core import metrics

    y = np.zeros(4)
    with pytest.raises(ValueError, match="group labels"):
        metrics.metric_by_layers("MSE", y, y, [np.array([0, 1, 2, 0])], np.array([2]))
    with pytest.raises(ValueError, match="one value per row"):
        metrics.metric_by_layers("MSE", y, y, [np.array([0, 1])], np.array([2]))
    with pytest.raises(ValueError, match="Unknown metric"):
        metrics.metric_by_layers("RMSE", y, y, [], np.array([], dtype=np.int64))
