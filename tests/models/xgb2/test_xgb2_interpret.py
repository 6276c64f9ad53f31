"""XGBInterpreter steps on hand-made boosters, rule lists and effect tables."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from kelvra.models.xgb2 import interpret as interpret_module
from kelvra.models.xgb2.interpret import XGBInterpreter

INF = np.inf
NAN = np.nan


# ---- rule extraction on a fake booster -------------------------------------

class FakeBooster:
    def __init__(self, table, feature_names=None):
        self._table = table
        self.feature_names = feature_names

    def trees_to_dataframe(self):
        return self._table.copy()


class FakeModel:
    def __init__(self, table, feature_names=None, n_features_in=13):
        self._booster = FakeBooster(table, feature_names)
        self.n_features_in_ = n_features_in

    def get_booster(self):
        return self._booster


def node_table(split_feature="f0", pair_feature="f12"):
    rows = [
        # tree 0: nodes 0, 1, 2, 5, 6; the root and its left child both split on one feature
        (0, 0, split_feature, 1.0, "0-1", "0-2", 9.0),
        (0, 1, split_feature, 0.5, "0-5", "0-6", 9.0),
        (0, 2, "Leaf", NAN, NAN, NAN, 3.0),
        (0, 5, "Leaf", NAN, NAN, NAN, 1.0),
        (0, 6, "Leaf", NAN, NAN, NAN, 2.0),
        # tree 1: a single leaf
        (1, 0, "Leaf", NAN, NAN, NAN, 0.25),
        # tree 2: one split on a two-digit column
        (2, 0, pair_feature, 3.0, "2-1", "2-2", 9.0),
        (2, 1, "Leaf", NAN, NAN, NAN, 4.0),
        (2, 2, "Leaf", NAN, NAN, NAN, 5.0),
    ]
    table = pd.DataFrame(rows, columns=["Tree", "Node", "Feature", "Split", "Yes", "No", "Gain"])
    table.insert(2, "ID", [f"{t}-{n}" for t, n in zip(table["Tree"], table["Node"])])
    table["Missing"] = table["No"]
    table["Cover"] = 1.0
    return table


EXPECTED_RULES = [
    {"splits": {"f0": {"lb": -INF, "ub": 0.5}}, "values": 1.0},
    {"splits": {"f0": {"lb": 0.5, "ub": 1.0}}, "values": 2.0},
    {"splits": {"f0": {"lb": 1.0, "ub": INF}}, "values": 3.0},
    {"splits": {"f12": {"lb": -INF, "ub": 3.0}}, "values": 4.0},
    {"splits": {"f12": {"lb": 3.0, "ub": INF}}, "values": 5.0},
]


@pytest.mark.parametrize("names, split_feature, pair_feature", [
    (None, "f0", "f12"),
    ([f"c{i}" for i in range(13)], "c0", "c12"),
])
def test_extract_rules_from_a_node_table(names, split_feature, pair_feature):
    interp = XGBInterpreter(FakeModel(node_table(split_feature, pair_feature), names))
    interp._extract_rules()
    assert interp.all_rules_ == EXPECTED_RULES
    assert interp.intercept_ == 0.25


def test_extract_rules_of_an_all_constant_model():
    table = pd.DataFrame({"Tree": [0, 1], "Node": [0, 0], "ID": ["0-0", "1-0"], "Feature": ["Leaf", "Leaf"],
                          "Split": [NAN, NAN], "Yes": [NAN, NAN], "No": [NAN, NAN], "Gain": [0.5, -0.25]})
    interp = XGBInterpreter(FakeModel(table))
    interp._extract_rules()
    assert interp.all_rules_ == [] and interp.intercept_ == 0.25


def test_booster_names_map_to_the_first_matching_column():
    table = node_table("c", "c")
    interp = XGBInterpreter(FakeModel(table, ["a", "b", "c"]))
    interp._extract_rules()
    assert {token for rule in interp.all_rules_ for token in rule["splits"]} == {"f2"}


# ---- aggregation of hand-made rule lists -----------------------------------

def rule(values, **splits):
    return {"splits": {token: {"lb": lb, "ub": ub} for token, (lb, ub) in splits.items()}, "values": values}


def aggregator(rules, n_features=11, **settings):
    interp = XGBInterpreter(None, **settings)
    interp.feature_names_ = [f"X{i}" for i in range(n_features)]
    interp.feature_types_ = ["numerical"] * n_features
    if n_features > 2:
        interp.feature_types_[2] = "categorical"
    interp.intercept_ = 0.0
    interp.all_rules_ = rules
    return interp


def test_main_effects_only():
    interp = aggregator([rule(1.0, f2=(-INF, 1.0)), rule(2.0, f2=(1.0, INF)), rule(0.5, f2=(-INF, 3.0)),
                         rule(7.0, f10=(4.0, INF))])
    interp._aggregate(None)
    assert interp.max_effect_order_ == 1 and list(interp.effects_) == ["1D"]
    assert list(interp.effects_["1D"]) == ["X10", "X2"]  # token text order: f10 before f2
    item = interp.effects_["1D"]["X2"]
    assert list(item) == ["fidx", "type", "density", "values", "split_unique_list"]
    assert item["fidx"] == (2,) and item["type"] == "categorical" and item["density"] is None
    np.testing.assert_array_equal(item["split_unique_list"][0], [-INF, 1.0, 3.0, INF])
    np.testing.assert_array_equal(item["values"], [1.5, 2.5, 2.0])  # overlapping boxes accumulate
    np.testing.assert_array_equal(interp.effects_["1D"]["X10"]["values"], [0.0, 7.0])


def test_pairs_only_and_both_orders_of_a_pair():
    interp = aggregator([
        rule(1.0, f3=(-INF, 1.0), f5=(-INF, 2.0)),
        rule(2.0, f5=(2.0, INF), f3=(-INF, 1.0)),   # the same pair, tokens the other way round
        rule(4.0, f10=(0.0, INF), f2=(-INF, 5.0)),
    ])
    interp._aggregate(None)
    assert interp.max_effect_order_ == 2 and interp.effects_["1D"] == {}
    assert list(interp.effects_["2D"]) == ["X10 x X2", "X3 x X5"]
    pair = interp.effects_["2D"]["X3 x X5"]
    assert pair["fidx"] == (3, 5) and pair["type"] == "pairwise"
    np.testing.assert_array_equal(pair["values"], [[1.0, 2.0], [0.0, 0.0]])
    other = interp.effects_["2D"]["X10 x X2"]
    assert other["fidx"] == (10, 2)
    np.testing.assert_array_equal(other["split_unique_list"][0], [-INF, 0.0, INF])
    np.testing.assert_array_equal(other["split_unique_list"][1], [-INF, 5.0, INF])
    np.testing.assert_array_equal(other["values"], [[0.0, 0.0], [4.0, 0.0]])  # [cell of col 10, cell of col 2]


@pytest.mark.parametrize("calibrate, n_points", [(True, 3), (False, 4)])
def test_split_calibration_merges_bounds_equal_in_float32(calibrate, n_points):
    interp = aggregator([rule(1.0, f0=(-INF, 0.1)), rule(2.0, f0=(0.1 + 1e-12, INF))], split_calibration=calibrate)
    interp._aggregate(None)
    assert len(interp.effects_["1D"]["X0"]["split_unique_list"][0]) == n_points


def test_true_to_data_densities():
    X = np.array([[0.0, 1.0], [1.0, 1.0], [1.0, 3.0], [NAN, 2.0], [2.0, NAN]])
    interp = aggregator([rule(1.0, f0=(-INF, 1.0)), rule(1.0, f0=(1.0, INF), f1=(-INF, 2.0))], n_features=2,
                        true_to_data=True)
    interp._aggregate(X)
    main = interp.effects_["1D"]["X0"]
    np.testing.assert_array_equal(main["density"], [1.0, 3.0])  # 1.0 counts right of its split, NaN dropped
    pair = interp.effects_["2D"]["X0 x X1"]
    np.testing.assert_array_equal(pair["density"], [[1.0, 0.0], [1.0, 1.0]])
    assert pair["density"].dtype == np.float64


def test_rules_without_splits_go_to_the_intercept():
    interp = aggregator([rule(1.5), rule(1.0, f0=(-INF, 1.0))])
    interp.intercept_ = 0.25
    interp._aggregate(None)
    assert interp.intercept_ == 1.75 and list(interp.effects_["1D"]) == ["X0"]


# ---- purification step -------------------------------------------------------

def effect_table():
    return {
        "1D": {"X0": {"fidx": (0,), "type": "numerical", "density": None, "values": np.array([1.0, 3.0]),
                      "split_unique_list": [np.array([-INF, 0.5, INF])]}},
        "2D": {"X0 x X1": {"fidx": (0, 1), "type": "pairwise", "density": None,
                           "values": np.array([[1.0, 2.0], [3.0, 6.0]]),
                           "split_unique_list": [np.array([-INF, 0.5, INF]), np.array([-INF, 0.0, INF])]}},
    }


def purifier(effects, order, **settings):
    interp = XGBInterpreter(None, **settings)
    interp.feature_names_, interp.feature_types_ = ["X0", "X1", "X2"], ["numerical"] * 3
    interp.effects_, interp.max_effect_order_, interp.intercept_ = effects, order, 0.0
    return interp


def test_purify_off_changes_nothing():
    effects = effect_table()
    interp = purifier(effects, 2, purification=False)
    interp._purify(np.zeros((3, 3)))
    assert interp.effects_["1D"]["X0"]["density"] is None and interp.intercept_ == 0.0
    np.testing.assert_array_equal(interp.effects_["2D"]["X0 x X1"]["values"], [[1.0, 2.0], [3.0, 6.0]])


def test_purify_moves_marginals_down_and_centres_main_effects():
    X = np.array([[0.0, -1.0, 0], [0.0, 1.0, 0], [1.0, 1.0, 0], [0.5, 0.5, 0]])
    interp = purifier(effect_table(), 2)
    grid_total = lambda e, c: (c + e["1D"]["X0"]["values"][:, None] + e["2D"]["X0 x X1"]["values"]  # noqa: E731
                               + e["1D"]["X1"]["values"][None, :])
    interp._purify(X)
    effects = interp.effects_
    assert list(effects["1D"]) == ["X0", "X1"]
    pair = effects["2D"]["X0 x X1"]["values"]
    assert np.abs(pair.mean(0)).max() < 1e-3 and np.abs(pair.mean(1)).max() < 1e-3
    for item in effects["1D"].values():
        assert item["density"].dtype == np.int64
        assert abs(np.average(item["values"], weights=item["density"])) < 1e-12
    np.testing.assert_array_equal(effects["1D"]["X0"]["density"], [2, 2])  # 0.5 lies right of the split 0.5
    # intercept + effects is unchanged in every cell
    np.testing.assert_allclose(grid_total(effects, interp.intercept_),
                               [[1 + 1, 1 + 2], [3 + 3, 3 + 6]], atol=1e-12)


@pytest.mark.parametrize("order, calls", [(1, []), (2, [("2D", "1D")]), (3, [("3D", "2D"), ("2D", "1D")]),
                                          (5, [("3D", "2D"), ("2D", "1D")])])
def test_purify_orders(monkeypatch, order, calls):
    seen = []
    effects = {f"{k}D": {} for k in range(1, order + 1)}
    effects["1D"] = effect_table()["1D"]

    def recording(x, high, low, weighted, names, types, tol, n_jobs=-1):
        seen.append((next(k for k, v in effects.items() if v is high), next(k for k, v in effects.items()
                                                                          if v is low), tol, n_jobs))

    monkeypatch.setattr(interpret_module, "purify_interactions", recording)
    interp = purifier(effects, order, purification_tolerance=0.01, n_jobs=3)
    interp._purify(np.array([[0.0, 0, 0], [1.0, 0, 0]]))
    assert [(h, l) for h, l, *_ in seen] == calls
    assert all(tol == 0.01 and n_jobs == 3 for *_, tol, n_jobs in seen)
    assert interp.intercept_ == 2.0  # the constant mean of X0's table moved out


# ---- evaluation and calibration ----------------------------------------------

def test_raw_output_edges():
    interp = purifier({}, 0)
    interp.intercept_ = 1.5
    assert interp._get_raw_output(np.zeros((3, 3))) == 1.5
    interp.effects_ = {"1D": {}, "2D": {}}
    np.testing.assert_array_equal(interp._get_raw_output(np.zeros((3, 3))), [1.5, 1.5, 1.5])
    interp.effects_ = {"1D": {}, "2D": {}, "3D": {"a": {}}}
    with pytest.raises(ValueError, match="Effect not found."):
        interp._get_raw_output(np.zeros((3, 3)))


def test_raw_output_sums_main_then_pairwise_effects():
    interp = purifier(effect_table(), 2)
    interp.intercept_ = 10.0
    X = np.array([[0.0, -1.0, 0], [1.0, 1.0, 0]])
    np.testing.assert_array_equal(interp._get_raw_output(X), [10 + 1 + 1, 10 + 3 + 6])
    np.testing.assert_array_equal(interp._partial_dependence([1, 0], X), [1.0, 6.0])
    for bad in [(), (0, 1, 2), (0, 0), (2,)]:
        with pytest.raises(ValueError, match="Effect not found."):
            interp._partial_dependence(bad, X)


class ConstantRegressor(RegressorMixin, BaseEstimator):
    def predict(self, X):
        return np.full(len(X), 4.0, dtype=np.float32)


class SureClassifier(ClassifierMixin, BaseEstimator):
    def predict_proba(self, X):
        return np.column_stack([np.zeros(len(X)), np.ones(len(X))]).astype(np.float32)


class Neither(BaseEstimator):
    pass


@pytest.mark.parametrize("model, expected", [(ConstantRegressor(), 4.0 - 0.25),
                                             (SureClassifier(), 15.942385 - 0.25), (Neither(), 7.0)])
def test_calibrate_intercept(model, expected):
    interp = purifier(effect_table(), 2)
    interp.estimator, interp.intercept_ = model, 7.0
    X = np.array([[0.0, -1.0, 0], [0.0, 1.0, 0]])  # effects: X0 gives -1 on both rows, the pair 0.5 and 2
    interp.effects_["1D"]["X0"]["values"] = np.array([-1.0, 3.0])
    interp.effects_["2D"]["X0 x X1"]["values"] = np.array([[0.5, 2.0], [0.0, 0.0]])
    interp._calibrate_intercept(X)
    assert interp.intercept_ == pytest.approx(expected, abs=1e-5)
    before = interp.intercept_
    interp._calibrate_intercept(X)
    assert interp.intercept_ == pytest.approx(before, abs=1e-12)


def test_constructor_defaults_and_fit_copies_names():
    model = FakeModel(node_table(), n_features_in=13)
    names = [f"n{i}" for i in range(13)]
    interp = XGBInterpreter(model, feature_names=names)
    assert interp.get_params(deep=False) == {
        "estimator": model, "feature_names": names, "feature_types": None, "purification": True,
        "true_to_data": False, "split_calibration": False, "purification_tolerance": 0.001, "n_jobs": 1}
    assert interp.estimator is model and interp.feature_names is names


def test_fit_calibrates_on_complete_rows_and_gives_a_float_intercept():
    from xgboost import XGBRegressor

    gen = np.random.default_rng(3)
    X = gen.uniform(size=(200, 3))
    y = 2 * X[:, 0] + X[:, 1] * X[:, 2] + 0.1 * gen.normal(size=200)
    X[::7, 1] = np.nan  # xgboost learns with missing cells
    model = XGBRegressor(n_estimators=20, max_depth=2, random_state=0, n_jobs=1).fit(X, y)
    interp = XGBInterpreter(model).fit(X)
    assert type(interp.intercept_) is float and np.isfinite(interp.intercept_)
    complete = np.isfinite(X).all(axis=1)
    raw = interp._get_raw_output(X[complete])
    np.testing.assert_allclose(raw.mean(), model.predict(X[complete]).mean(), atol=1e-5)
    # Every tree a single leaf (a constant target): the intercept is still a plain float.
    constant = XGBRegressor(n_estimators=3, max_depth=2, n_jobs=1).fit(X, np.full(200, 1.5))
    flat = XGBInterpreter(constant).fit(X)
    assert type(flat.intercept_) is float and flat.intercept_ == pytest.approx(1.5, abs=1e-5)
