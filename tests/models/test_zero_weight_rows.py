"""A row of weight 0 is a row left out, and weights in another unit give the same model, for every built-in
model and task."""

import copy
import numbers

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra.models import KVCLASSIFIER, KVREGRESSOR
from kelvra.models.figs import FIGSClassifier
from kelvra.models.tree import TreeClassifier


def _table(task, n=400, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    signal = X[:, 0] + X[:, 1] ** 2 - 0.5 * X[:, 2] + rng.normal(size=n)
    y = (signal > 1).astype(int) if task == "classification" else signal
    w = rng.uniform(0.5, 2.0, size=n)
    w[rng.uniform(size=n) < 0.2] = 0.0
    return X, y, w, rng.normal(size=(150, 4))


@pytest.fixture(scope="module")
def library_fits():
    """The libraries' fits in this module's tests: (what it was given, the model it learned)."""
    return []


@pytest.fixture
def library_models_fitted_once(monkeypatch, library_fits):
    """interpret's boosting machines (inside the built-in EBM) and scikit-learn's networks (inside the ReLU
    network) trained once per distinct input in the module.

    A fit given the settings, rows, targets and weights of an earlier one, to the last bit, takes that
    fit's learned state: the library's seeded training would only repeat itself (seconds a fit). A model
    that hands the library anything else, in any digit, is trained on it. The built-in models hand the
    library weights brought to one unit, so most fits of a test in other units are one; the weight-unit
    and far-unit tests train on the same table: their fits in unit weights are one too. A network seeded
    by a generator rather than a number draws anew at every fit: it is always trained.
    """
    from interpret.glassbox import ExplainableBoostingClassifier, ExplainableBoostingRegressor
    from sklearn.neural_network import MLPClassifier, MLPRegressor

    done = library_fits
    for library_class in (ExplainableBoostingClassifier, ExplainableBoostingRegressor, MLPClassifier, MLPRegressor):
        def once(model, X, y, sample_weight=None, _fit=library_class.fit, **kwargs):
            given = (type(model), model.get_params(), np.array(X, dtype=float), np.array(y),
                     None if sample_weight is None else np.array(sample_weight, dtype=float), kwargs)
            if not isinstance(given[1]["random_state"], numbers.Integral):
                return _fit(model, X, y, sample_weight, **kwargs)
            for earlier, fitted in done:
                if earlier[0] is given[0] and earlier[1] == given[1] and earlier[5] == given[5] and all(
                        a is b or (a is not None and b is not None and np.array_equal(a, b, equal_nan=True))
                        for a, b in zip(earlier[2:5], given[2:5])):
                    model.__dict__.update(copy.deepcopy(fitted.__dict__))
                    return model
            _fit(model, X, y, sample_weight, **kwargs)
            done.append((given, copy.deepcopy(model)))  # as learned, whatever a test does with it after
            return model
        monkeypatch.setattr(library_class, "fit", once)
    return done


def _every_builtin_model():
    """(task, key) of every built-in model; the EBM's on one test worker, where they share interpret's fits."""
    return [pytest.param(task, key, marks=pytest.mark.xdist_group("zero-weight-rows-ebm")) if key == "ebm"
            else (task, key)
            for task, registry in (("regression", KVREGRESSOR), ("classification", KVCLASSIFIER)) for key in registry]


def _output(model, X, task):
    return model.predict_proba(X)[:, 1] if task == "classification" else model.predict(X)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("task, key", _every_builtin_model())
def test_rows_of_weight_zero_change_no_builtin_model(task, key, library_models_fitted_once):
    X, y, w, X_new = _table(task)
    registry = KVCLASSIFIER if task == "classification" else KVREGRESSOR
    kept = w > 0
    weighted = registry[key]().fit(X, y, sample_weight=w)
    dropped = registry[key]().fit(X[kept], y[kept], sample_weight=w[kept])
    np.testing.assert_allclose(_output(weighted, X_new, task), _output(dropped, X_new, task), rtol=0, atol=1e-9)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("task, key", _every_builtin_model())
def test_weights_in_another_unit_change_no_builtin_model(task, key, library_models_fitted_once):
    X, y, w, X_new = _table(task, n=200)
    registry = KVCLASSIFIER if task == "classification" else KVREGRESSOR
    base = _output(registry[key]().fit(X, y, sample_weight=w), X_new, task)
    for unit in (1e-6, 1e6):
        scaled = _output(registry[key]().fit(X, y, sample_weight=w * unit), X_new, task)
        np.testing.assert_allclose(scaled, base, rtol=0, atol=1e-7, err_msg=f"weights x {unit:g}")


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_figs_classifier_does_not_depend_on_the_weights_units(seed):
    # The first working response takes two values, so many nodes are pure up
    # to rounding; splitting one or not must not turn on the weights' units.
    X, y, w, X_new = _table("classification", n=1000, seed=seed)
    w = w + 0.5
    base = FIGSClassifier().fit(X, y, sample_weight=w).predict_proba(X_new)[:, 1]
    for scale in (3.0, 1 / 7, 1e6):
        scaled = FIGSClassifier().fit(X, y, sample_weight=w * scale).predict_proba(X_new)[:, 1]
        np.testing.assert_allclose(scaled, base, rtol=0, atol=1e-9)


@settings(max_examples=20, deadline=None, derandomize=True)
@given(seed=st.integers(0, 2**16), n=st.integers(60, 500),
       unit=st.sampled_from([3.0, 1 / 7, 0.1, 1e-6, 1e6, 2.54]))
def test_a_classification_trees_nodes_do_not_depend_on_the_weights_units(seed, n, unit):
    # A node of one class sums its weights to the node's total up to rounding: in some units it read an
    # impurity of a few units of rounding and was split into two leaves of that class. The diagram, the node
    # table and a row's path then changed with the unit, the predictions not.
    X, y, w, _ = _table("classification", n=n, seed=seed)
    base = TreeClassifier().fit(X, y, sample_weight=w).tree_
    scaled = TreeClassifier().fit(X, y, sample_weight=w * unit).tree_
    for tree in (base, scaled):
        split = tree.children_left != -1
        assert (tree.value[split, 0, :].min(axis=1) > 0).all(), "a node of one class was split"
    assert scaled.node_count == base.node_count
    np.testing.assert_array_equal(scaled.feature, base.feature)
    np.testing.assert_array_equal(scaled.threshold, base.threshold)
    np.testing.assert_array_equal(scaled.n_node_samples, base.n_node_samples)


# Units a data scientist meets (survey weights in the billions, tiny shares, frequency weights of 1e12) and the
# float limits, where a sum of weights overflows or a squared weight underflows.
FAR_UNITS = [1e9, 1e12, 1e-9, 2.0 ** -1000, 1e-300, 1e300, 1e306]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("task, key", _every_builtin_model())
def test_weights_far_from_one_change_no_builtin_model(task, key, library_models_fitted_once):
    X, y, w, X_new = _table(task, n=200)
    registry = KVCLASSIFIER if task == "classification" else KVREGRESSOR
    base = _output(registry[key]().fit(X, y, sample_weight=w), X_new, task)
    for unit in FAR_UNITS:
        scaled = _output(registry[key]().fit(X, y, sample_weight=w * unit), X_new, task)
        np.testing.assert_allclose(scaled, base, rtol=0, atol=1e-7, err_msg=f"weights x {unit:g}")
    # Weights of 1e-300 beside weights near 1 train a model too. Where the library reads single
    # precision (EBM, ReLU networks) such a weight is 0, so its row is left out like a row of weight 0.
    tiny = np.random.default_rng(5).uniform(size=w.size) < 0.3
    mixed = _output(registry[key]().fit(X, y, sample_weight=np.where(tiny, w * 1e-300, w)), X_new, task)
    assert np.isfinite(mixed).all()
    if key in ("ebm", "reludnn"):
        zeroed = _output(registry[key]().fit(X, y, sample_weight=np.where(tiny, 0.0, w)), X_new, task)
        np.testing.assert_allclose(mixed, zeroed, rtol=0, atol=1e-7)
