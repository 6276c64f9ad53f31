"""XGB1's weight of evidence and information value do not depend on the weights' units; a step function of
one value on the rows has no effect variance."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings, strategies as st

from kelvra.models import XGB1Classifier, XGB1Regressor


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(5)
    n = 300
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] - 0.7 * X[:, 1] + rng.normal(scale=0.8, size=n) > 0).astype(float)
    w = rng.uniform(0.2, 3.0, size=n)
    w[rng.uniform(size=n) < 0.1] = 0.0
    model = XGB1Classifier(n_estimators=30, feature_names=["a", "b", "c"]).fit(X, y, sample_weight=w)
    return model, X, y, w


def _tables(model, X, y, w, feature):
    unp = model.parse_model()
    unp.global_interpret(X, y=y, sample_weight=w)
    iv = dict(zip(unp.get_iv().value["feature_names"], unp.get_iv().value["information_value"]))
    return unp.get_woe(feature).value["table"], iv


def _recount(model, X, y, w, feature):
    """WoE and IV by hand: weighted counts per step cell, each smoothed by half a row of mean weight."""
    edges = model.effects_["1D"][feature]["splits"]
    j = ["a", "b", "c"].index(feature)
    cells = pd.cut(X[:, j], edges, right=False, labels=False)
    frame = pd.DataFrame({"cell": cells, "event": w * y, "non": w * (1 - y)})
    sums = frame.groupby("cell").sum().reindex(range(len(edges) - 1), fill_value=0.0)
    half_row = 0.5 * w[w > 0].mean()
    events, non = sums["event"] + half_row, sums["non"] + half_row
    woe = np.log((events / events.sum()) / (non / non.sum()))
    return woe.to_numpy(), float(((events / events.sum() - non / non.sum()) * woe).sum())


@settings(max_examples=25, deadline=None)
@given(exponent=st.floats(-6, 6))
def test_woe_and_iv_are_unchanged_when_every_weight_is_scaled(fitted, exponent):
    model, X, y, w = fitted
    base_woe, base_iv = _tables(model, X, y, w, "a")
    woe, iv = _tables(model, X, y, w * 10.0 ** exponent, "a")
    np.testing.assert_allclose(woe["WoE"], base_woe["WoE"], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(woe["Weight Share"], base_woe["Weight Share"], rtol=1e-9)
    for name in iv:
        assert iv[name] == pytest.approx(base_iv[name], rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("scale", [1e-6, 1.0, 1e6])
def test_woe_and_iv_equal_a_weighted_recount(fitted, scale):
    model, X, y, w = fitted
    for feature in model.effects_["1D"]:
        table, iv = _tables(model, X, y, w * scale, feature)
        woe, value = _recount(model, X, y, w * scale, feature)
        np.testing.assert_allclose(table["WoE"], woe, rtol=1e-9)
        assert iv[feature] == pytest.approx(value, rel=1e-9)


@pytest.mark.parametrize("labels", [["no", "yes"], [3, 7], [False, True]], ids=["text", "numbers", "bool"])
def test_woe_and_iv_read_the_second_class_as_the_event_whatever_the_labels(fitted, labels):
    # A binary classifier's classes are events and non-events whatever they
    # are called: the tables equal those of the same rows labelled 0 and 1.
    _, X, y, w = fitted
    named = np.asarray(labels, dtype=object if isinstance(labels[0], str) else None)[y.astype(int)]
    model = XGB1Classifier(n_estimators=30, feature_names=["a", "b", "c"]).fit(X, named, sample_weight=w)
    table, iv = _tables(model, X, named, w, "a")
    assert "WoE" in table
    woe, total = _recount(model, X, y, w, "a")
    np.testing.assert_allclose(table["WoE"], woe, rtol=1e-12, atol=1e-12)
    assert iv["a"] == pytest.approx(total, rel=1e-12)


@pytest.fixture(scope="module")
def fitted_regressor():
    rng = np.random.default_rng(6)
    X = rng.uniform(size=(300, 2))
    y = 3 * X[:, 0] + X[:, 1] + rng.normal(scale=0.1, size=300)
    return XGB1Regressor(n_estimators=30, feature_names=["a", "b"]).fit(X, y)


def _step_variance(model, X, w, feature):
    """The weighted variance over the rows of a feature's step value, the step read off its cells by pandas."""
    item = model.effects_["1D"][feature]
    cells = pd.cut(X[:, ["a", "b"].index(feature)], item["splits"], right=False, labels=False)
    steps = np.asarray(item["values"], dtype=float)[cells]
    # Weights scaled to a largest of 1 first: numpy's covariance of subnormal weights (2e-313) overflows.
    return float(np.cov(steps, aweights=w / w.max(), ddof=0)) if w[w > 0].size > 1 else 0.0


@settings(max_examples=60, deadline=None)
@example(value=0.5, rows=4, weights=[0.0, 0.0, 2.2250738585e-313, 2.2250738585e-313, 0.0, 0.0])
@given(value=st.floats(0.01, 0.99), rows=st.integers(1, 6),
       weights=st.lists(st.floats(0.0, 1e6), min_size=6, max_size=6).filter(lambda w: sum(w) > 0))
def test_the_effect_variance_of_a_feature_held_at_one_value_is_zero(fitted_regressor, value, rows, weights):
    # The effect variance of a regression is each step function's weighted variance over the side's rows: a
    # feature of one value on them varies nothing, and the last bits of its weighted mean are no variance.
    model = fitted_regressor
    rng = np.random.default_rng(rows)
    X = np.column_stack([np.full(rows, value), rng.uniform(size=rows)])
    w = np.asarray(weights[:rows])
    if not w.sum() > 0:
        w[0] = 1.0
    unp = model.parse_model()
    unp.global_interpret(X, y=X[:, 1], sample_weight=w)
    iv = dict(zip(unp.get_iv().value["feature_names"], unp.get_iv().value["information_value"]))
    assert iv["a"] == 0.0
    assert iv["b"] == pytest.approx(_step_variance(model, X, w, "b"), rel=1e-9, abs=1e-15)
