"""The tree engines and kelvra.models.utils against plain numpy/pandas references."""

import time

import hypothesis
import hypothesis.strategies as st
import numpy as np
import pandas as pd
import pytest
import xgboost as xgb

from kelvra._core import xgbtree as engine
from kelvra.models.utils import (
    count_cells,
    dfs,
    evaluate_effects,
    get_predict_func,
    predict_1D_func_tree,
    predict_2D_func_tree,
)
from kelvra.models.xgb2.interpret import booster_rules, rule_records

INF = np.inf


# ---- references ------------------------------------------------------------

def ref_rules(model):
    """A recursive walk of every tree of the node table, keyed by node ID."""
    booster = model.get_booster()
    table = booster.trees_to_dataframe().set_index("ID")
    names = booster.feature_names
    rules, constant = [], 0.0

    def column(feature):
        return names.index(feature) if names is not None else int(feature[1:])

    def walk(node_id, path):
        row = table.loc[node_id]
        if row["Feature"] == "Leaf":
            rules.append({"splits": {k: dict(v) for k, v in path.items()}, "values": row["Gain"]})
            return
        token = f"f{column(row['Feature'])}"
        lb, ub = (path[token]["lb"], path[token]["ub"]) if token in path else (-INF, INF)
        walk(row["Yes"], {**path, token: {"lb": lb, "ub": min(ub, row["Split"])}})
        walk(row["No"], {**path, token: {"lb": max(lb, row["Split"]), "ub": ub}})

    for tree in sorted(table["Tree"].unique()):
        root = table.loc[f"{tree}-0"]
        if root["Feature"] == "Leaf":
            constant += root["Gain"]
        else:
            walk(f"{tree}-0", {})
    return rules, constant


@pytest.fixture(scope="module")
def models(reg_data):
    X, y = reg_data
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    return {
        "depth 2": (xgb.XGBRegressor(max_depth=2, n_estimators=8, tree_method="exact").fit(X, y), X),
        "depth 3 named": (xgb.XGBRegressor(max_depth=3, n_estimators=5).fit(frame, y), X),
        "hist": (xgb.XGBRegressor(max_depth=2, n_estimators=8, tree_method="hist", max_bin=16).fit(X, y), X),
    }


@pytest.mark.parametrize("name", ["depth 2", "depth 3 named", "hist"])
def test_extract_rules_matches_a_recursive_walk(models, name):
    model, _ = models[name]
    got = booster_rules(model)
    want, constant = ref_rules(model)
    assert rule_records(got) == want
    assert got["constant_sum"] == pytest.approx(constant)


@pytest.mark.parametrize("name", ["depth 2", "depth 3 named", "hist"])
def test_each_row_lies_in_the_box_of_the_leaf_xgboost_picks(models, name):
    model, X = models[name]
    rules = booster_rules(model)
    records = rule_records(rules)
    booster = model.get_booster()
    leaves = booster.predict(xgb.DMatrix(X, feature_names=booster.feature_names), pred_leaf=True)
    table = model.get_booster().trees_to_dataframe().set_index("ID")
    x32 = X.astype(np.float32)
    for t in np.unique(rules["rule_tree"]):
        tree_rules = [records[r] for r in np.flatnonzero(rules["rule_tree"] == t)]
        inside = np.ones((len(X), len(tree_rules)), dtype=bool)
        for k, rule in enumerate(tree_rules):
            for token, b in rule["splits"].items():
                col = x32[:, int(token[1:])]
                inside[:, k] &= (col >= np.float32(b["lb"])) & (col < np.float32(b["ub"]))
        assert (inside.sum(1) == 1).all()
        picked = np.array([tree_rules[k]["values"] for k in inside.argmax(1)])
        leaf_values = table.loc[[f"{t}-{int(leaf)}" for leaf in leaves[:, t]], "Gain"].to_numpy()
        np.testing.assert_array_equal(picked, leaf_values)


def test_extract_rules_refuses_broken_tables():
    base = dict(tree=[0, 0, 0], node=[0, 1, 2], is_leaf=np.array([0, 1, 1], np.uint8), feature=[0, -2, -2],
                threshold=[0.5, -2, -2], yes=[1, -1, -1], no=[2, -1, -1], value=[0.0, 1.0, 2.0])
    assert len(engine.extract_rules(**base)["rule_value"]) == 2
    with pytest.raises(ValueError, match="outside"):
        engine.extract_rules(**{**base, "yes": [7, -1, -1]})
    with pytest.raises(ValueError, match="cycle"):
        engine.extract_rules(**{**base, "is_leaf": np.array([0, 0, 1], np.uint8), "feature": [0, 0, -2],
                                "threshold": [0.5, 0.5, -2], "yes": [1, 0, -1], "no": [2, 2, -1]})
    with pytest.raises(ValueError, match="another tree"):
        engine.extract_rules(**{**base, "tree": [0, 0, 1]})
    with pytest.raises(ValueError, match="feature"):
        engine.extract_rules(**{**base, "feature": [-1, -2, -2]})
    # both children of every split are the same node: 2**63 paths, not a tree
    n = 64
    with pytest.raises(ValueError, match="reached twice"):
        engine.extract_rules(tree=[0] * n, node=list(range(n)), is_leaf=np.array([0] * (n - 1) + [1], np.uint8),
                             feature=[0] * (n - 1) + [-2], threshold=[0.5] * (n - 1) + [-2],
                             yes=list(range(1, n)) + [-1], no=list(range(1, n)) + [-1], value=[0.0] * n)


def test_extract_rules_walks_a_very_deep_tree():
    # a chain of 300000 splits, each with a leaf on its "no" side: the walk must
    # not run out of call stack
    depth = 300_000
    splits, leaves = np.arange(depth), depth + 1 + np.arange(depth)
    table = dict(
        tree=np.zeros(2 * depth + 1, np.int64),
        node=np.arange(2 * depth + 1),
        is_leaf=np.r_[np.zeros(depth), np.ones(depth + 1)].astype(np.uint8),
        feature=np.r_[np.zeros(depth), np.full(depth + 1, -2)].astype(np.int64),
        threshold=np.r_[np.arange(depth, 0, -1.0), np.full(depth + 1, -2.0)],
        yes=np.r_[splits + 1, np.full(depth + 1, -1)],
        no=np.r_[leaves, np.full(depth + 1, -1)],
        value=np.r_[np.zeros(depth), 7.0, np.ones(depth)],
    )
    rules = engine.extract_rules(**table)
    assert len(rules["rule_value"]) == depth + 1
    assert rules["rule_value"][0] == 7.0  # the deepest "yes" leaf comes first
    assert rules["split_ub"][0] == 1.0 and rules["split_lb"][-1] == depth


def test_effect_tables_whose_size_wraps_around_are_refused():
    # four axes of 2**16 cells: 2**64 cells would wrap to an empty table
    edges = np.arange(2.0**16 + 1)
    with pytest.raises(ValueError, match="too large"):
        engine.cell_counts(np.zeros((3, 1)), np.zeros(4, np.int64), np.array([0, 4]), np.tile(edges, 4),
                           np.arange(5) * len(edges))
    with pytest.raises(ValueError, match="too large"):
        engine.accumulate_boxes(np.zeros(4), np.array([0, 0]), np.array([2**32, 2**32]), np.array([0, 2]),
                                np.array([0]), np.array([0, 2]), np.array([0, 0]), np.array([1, 1]), np.array([1.0]))


# ---- dfs ---------------------------------------------------------------------

def test_dfs_narrows_a_feature_split_twice():
    # root x0 < 1; its left child x0 < 0.5; right child splits x12 < 3
    tree = pd.DataFrame({
        "value": [0.0, 0.0, 0.0, 1.0, 2.0, 3.0, 4.0],
        "feature": [0, 0, 12, -2, -2, -2, -2],
        "threshold": [1.0, 0.5, 3.0, -2, -2, -2, -2],
        "children_left": [1, 3, 5, -2, -2, -2, -2],
        "children_right": [2, 4, 6, -2, -2, -2, -2],
    })
    bounds = {}
    rules = list(dfs(tree, 0, bounds, 1.0))
    assert bounds == {}
    assert rules == [
        {"splits": {"f0": {"lb": -INF, "ub": 0.5}}, "values": 1.0},
        {"splits": {"f0": {"lb": 0.5, "ub": 1.0}}, "values": 2.0},
        {"splits": {"f0": {"lb": 1.0, "ub": INF}, "f12": {"lb": -INF, "ub": 3.0}}, "values": 3.0},
        {"splits": {"f0": {"lb": 1.0, "ub": INF}, "f12": {"lb": 3.0, "ub": INF}}, "values": 4.0},
    ]
    assert dfs(tree, 2, {"f0": {"lb": 1.0, "ub": INF}}, 2.0)[1]["values"] == 8.0


# ---- boxes, counts, evaluation ---------------------------------------------

def test_accumulate_boxes_matches_ix_reference():
    gen = np.random.default_rng(0)
    shapes = [(4,), (3, 5), (2, 2, 3)]
    sizes = [int(np.prod(s)) for s in shapes]
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    ref = [np.zeros(s) for s in shapes]
    rule_effect, lo, hi, values, bound_offsets = [], [], [], [], [0]
    for r in range(60):
        e = int(gen.integers(3))
        shape = shapes[e]
        a = [int(gen.integers(0, s + 1)) for s in shape]
        b = [int(gen.integers(0, s + 1)) for s in shape]
        l, h = np.minimum(a, b), np.maximum(a, b)
        v = gen.normal()
        ref[e][np.ix_(*[np.arange(i, j) for i, j in zip(l, h)])] += v
        rule_effect.append(e)
        lo.extend(l)
        hi.extend(h)
        values.append(v)
        bound_offsets.append(bound_offsets[-1] + len(shape))
    out = np.zeros(offsets[-1])
    engine.accumulate_boxes(out, offsets, [s for shape in shapes for s in shape], [0, 1, 3, 6], rule_effect,
                            bound_offsets, lo, hi, values)
    for e, shape in enumerate(shapes):
        np.testing.assert_allclose(out[offsets[e]:offsets[e + 1]].reshape(shape), ref[e], atol=1e-12)

    with pytest.raises(ValueError, match="outside its table"):
        engine.accumulate_boxes(out, offsets, [4, 3, 5, 2, 2, 3], [0, 1, 3, 6], [0], [0, 1], [0], [5], [1.0])
    with pytest.raises(ValueError, match="float64"):
        engine.accumulate_boxes(out.astype(np.float32), offsets, [4, 3, 5, 2, 2, 3], [0, 1, 3, 6], [], [0], [], [],
                                [])


def test_count_cells_matches_histogram():
    gen = np.random.default_rng(1)
    X = np.round(gen.uniform(-1, 2, size=(300, 3)), 1)
    X[::17, 1] = np.nan
    X[3, 0], X[4, 0], X[5, 2] = INF, -INF, 0.5
    g0, g1, g2 = np.array([-INF, 0.0, 0.5, 1.0, INF]), np.array([-INF, 0.3, INF]), np.array([-INF, 0.5, INF])
    main, pair = count_cells(X, [(0,), (1, 2)], [[g0], [g1, g2]])
    assert main.dtype == np.int64
    np.testing.assert_array_equal(main, np.histogram(X[:, 0], bins=g0)[0])
    np.testing.assert_array_equal(pair, np.histogramdd(X[:, [1, 2]], bins=[g1, g2])[0])
    assert pair.sum() == np.isfinite(X[:, 1]).sum()


def ref_cell(grid, x):
    return np.clip(np.searchsorted(grid, x, "right") - 1, 0, len(grid) - 2)


def ref_evaluate(X, fidx_list, grids_list, values_list, single_precision):
    cols = []
    for fidx, grids, values in zip(fidx_list, grids_list, values_list):
        index, missing = [], np.zeros(len(X), dtype=bool)
        for f, grid in zip(fidx, grids):
            x = X[:, f]
            missing |= np.isnan(x)
            if single_precision:
                x, grid = x.astype(np.float32), np.asarray(grid).astype(np.float32)
            index.append(ref_cell(grid, np.where(np.isnan(x), 0, x)))
        cols.append(np.where(missing, np.nan, values[tuple(index)]))
    return np.column_stack(cols)


@pytest.mark.parametrize("single_precision", [True, False])
def test_evaluate_matches_searchsorted_reference(single_precision):
    gen = np.random.default_rng(2)
    X = np.round(gen.uniform(-1, 2, size=(500, 4)), 2)
    X[::31, 2] = np.nan
    X[1, 0], X[2, 0], X[3, 1] = INF, -INF, 0.5  # 0.5 is an edge: it belongs to the cell on its right
    grids = {f: np.concatenate([[-INF], np.sort(gen.choice(np.arange(-1, 2, 0.25), 4, replace=False)), [INF]])
             for f in range(4)}
    grids[1] = np.array([-INF, 0.5, INF])
    fidx_list = [(0,), (1,), (2, 0), (3, 1)]
    grids_list = [[grids[f] for f in fidx] for fidx in fidx_list]
    values_list = [gen.normal(size=tuple(len(g) - 1 for g in gs)) for gs in grids_list]

    want = ref_evaluate(X, fidx_list, grids_list, values_list, single_precision)
    per = evaluate_effects(X, fidx_list, grids_list, values_list, single_precision, per_effect=True)
    np.testing.assert_array_equal(per, want)
    np.testing.assert_allclose(evaluate_effects(X, fidx_list, grids_list, values_list, single_precision),
                               want.sum(1), rtol=1e-12)
    assert per[3, 1] == values_list[1][1]
    np.testing.assert_array_equal(predict_1D_func_tree((0,), grids[0], values_list[0], single_precision)(X),
                                  want[:, 0])
    np.testing.assert_array_equal(predict_2D_func_tree([2, 0], grids[2], grids[0], values_list[2],
                                                       single_precision)(X), want[:, 2])


def test_single_precision_compares_like_xgboost():
    # 0.1 as a float64 edge; a value just below it rounds to float32(0.1), where
    # xgboost (comparing in float32) sends it to the right of the threshold.
    grid, values = np.array([-INF, 0.1, INF]), np.array([1.0, 2.0])
    X = np.array([[0.0999999999], [0.1], [0.05]])
    np.testing.assert_array_equal(predict_1D_func_tree((0,), grid, values, True)(X), [2.0, 2.0, 1.0])
    np.testing.assert_array_equal(predict_1D_func_tree((0,), grid, values, False)(X), [1.0, 2.0, 1.0])


def test_get_predict_func_on_three_axes_and_bad_tables():
    gen = np.random.default_rng(3)
    grids = [np.array([-INF, 0.5, INF]), np.array([-INF, 0.2, 0.8, INF]), np.array([-INF, 0.0, INF])]
    values = gen.normal(size=(2, 3, 2))
    X = gen.uniform(-1, 1, size=(50, 3))
    want = ref_evaluate(X, [(0, 1, 2)], [grids], [values], True)[:, 0]
    np.testing.assert_array_equal(get_predict_func((0, 1, 2), grids, values)(X), want)
    with pytest.raises(ValueError, match="does not fit"):
        predict_1D_func_tree((0,), grids[1], np.zeros(2), True)
    with pytest.raises(ValueError, match="outside X"):
        predict_1D_func_tree((5,), grids[0], np.zeros(2), True)(X)


@pytest.mark.parametrize("counts, min_count, labels", [
    ([5, 5, 5], 3, [0, 1, 2]),
    ([5, 1, 5], 3, [0, 0, 1]),        # the small bin joins its left neighbour among equals
    ([5, 1, 2, 9], 3, [0, 1, 1, 2]),  # ... its smaller neighbour otherwise
    ([0, 0, 0], 3, [0, 0, 0]),         # never fewer than one group
    ([1, 9], 3, [0, 0]),
    ([], 3, []),
])
def test_merge_small_bins(counts, min_count, labels):
    np.testing.assert_array_equal(engine.merge_small_bins(np.asarray(counts, dtype=float), min_count), labels)


def ref_merge_small_bins(counts, min_count):
    """The merging as written: scan for the smallest group, join it to its smaller neighbour, repeat."""
    groups = [[b, b, float(c)] for b, c in enumerate(counts)]
    while len(groups) > 1:
        smallest = min(range(len(groups)), key=lambda g: (groups[g][2], g))
        if not groups[smallest][2] < min_count:
            break
        if smallest == 0:
            other = 1
        elif smallest == len(groups) - 1:
            other = smallest - 1
        else:
            other = smallest + 1 if groups[smallest + 1][2] < groups[smallest - 1][2] else smallest - 1
        left = min(smallest, other)
        groups[left][1] = groups[left + 1][1]
        groups[left][2] += groups[left + 1][2]
        del groups[left + 1]
    labels = np.zeros(len(counts), dtype=np.int64)
    for g, (first, last, _) in enumerate(groups):
        labels[first:last + 1] = g
    return labels


@hypothesis.settings(max_examples=300, deadline=None)
@hypothesis.given(counts=st.lists(st.integers(0, 12), max_size=60), min_count=st.integers(0, 40))
def test_merge_small_bins_follows_the_written_merging(counts, min_count):
    # small integer counts give many ties, where the order of merges decides the groups
    got = engine.merge_small_bins(np.asarray(counts, dtype=float), float(min_count))
    np.testing.assert_array_equal(got, ref_merge_small_bins(counts, min_count))


def test_merge_small_bins_of_a_million_cells_takes_little_processor_time():
    counts = np.random.default_rng(0).integers(0, 5, size=1_000_000).astype(float)
    start = time.thread_time()
    labels = engine.merge_small_bins(counts, 50.0)
    assert time.thread_time() - start < 10  # a scan per merge took hours here
    group_counts = np.bincount(labels, weights=counts)
    assert (group_counts >= 50).all() and (np.diff(labels) >= 0).all()


def test_merge_small_bins_refuses_nan_counts():
    with pytest.raises(ValueError, match="counts must not hold NaN"):
        engine.merge_small_bins(np.array([1.0, np.nan]), 3.0)
