"""XGB1's weight of evidence and information value do not depend on the weights' units."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from kelvra.models import XGB1Classifier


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
