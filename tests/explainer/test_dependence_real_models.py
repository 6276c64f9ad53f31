"""Dependence explainers on the package's own additive models, whose shape functions are known."""

import numpy as np
import pytest

from kelvra.explainer import ALE, PDP
from kelvra.models import GAMRegressor, GLMRegressor


@pytest.fixture(scope="module", params=["glm", "gam"])
def additive_model(request, friedman_xy):
    X, y, names, types_ = friedman_xy
    X, y = X[:300], y[:300]
    if request.param == "glm":
        model = GLMRegressor(feature_names=names, feature_types=types_)
    else:
        model = GAMRegressor(feature_names=names, feature_types=types_, n_splines=6)
    return model.fit(X, y), X, names, types_


@pytest.mark.parametrize("feature", [0, 2, 5])
def test_dependence_and_ale_follow_the_models_own_shape_function(additive_model, feature):
    model, X, names, types_ = additive_model
    pdp = PDP(model, grid=12, feature_names=names, feature_types=types_).fit(X)
    value = pdp.explain(names[feature]).value
    grid = value["grid_values"][0]
    rows = np.tile(X[:1], (len(grid), 1))
    rows[:, feature] = grid
    shape = model.partial_dependence((feature,), rows)
    average = value["outputs"]["average"].ravel()
    np.testing.assert_allclose(average - average.mean(), shape - shape.mean(), atol=1e-8)

    explainer = ALE(model, feature_names=names, feature_types=types_, grid=12)
    explainer.fit(X)
    record = explainer.explain(names[feature]).value
    grid = record["grid_values"][0]
    rows = np.tile(X[:1], (len(grid), 1))
    rows[:, feature] = grid
    gap = record["outputs"] - model.partial_dependence((feature,), rows)
    np.testing.assert_allclose(gap, gap[0], atol=1e-8)
