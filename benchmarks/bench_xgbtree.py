"""Tree rules, effect aggregation and effect evaluation: the native engines beside plain numpy/pandas.

1. Rule extraction + aggregation for 1,000 depth-2 trees, from xgboost's node
   table (built once, outside the timing, for both sides). The reference walks
   each tree's own node table with a recursive Python walk and aggregates each
   effect with pandas and np.ix_, step by step as the decomposition is written.
2. Evaluation of 50 effects (10 main, 40 pairwise) on 1,000,000 rows. The
   reference is searchsorted + fancy indexing per effect and axis in float32,
   summed across effects (what the engine computes in one pass, on all cores).
3. Merging of small neighbouring bins over 20,000 cells (and the engine alone
   on 1,000,000). The reference is the merging as written with numpy: argmin
   of the group counts, join the smaller neighbour, repeat.
Each side is timed as the best of a few runs.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_xgbtree.py
"""

import numpy as np
import pandas as pd
import xgboost as xgb

from _timing import best_time, print_ratio
from kelvra._core import xgbtree
from kelvra.models.utils import dfs, evaluate_effects
from kelvra.models.xgb2.interpret import XGBInterpreter


class TableModel:
    """An xgboost model whose node table is already built."""

    def __init__(self, model, table):
        self._model, self._table = model, table
        self.n_features_in_ = model.n_features_in_

    def get_booster(self):
        model, table = self._model, self._table

        class Booster:
            feature_names = model.get_booster().feature_names

            @staticmethod
            def trees_to_dataframe():
                return table

        return Booster


def reference_rules(table):
    """Per tree: its own node table, then the recursive walk; constant trees summed."""
    table = table.set_index("ID")
    table["is_leaf"] = table["Yes"].isna()
    table["features"] = np.where(table["is_leaf"], -2, table["Feature"].str[1:].replace("eaf", "-2").astype(int))
    table["thresholds"] = np.where(table["is_leaf"], -2, table["Split"])
    positions = pd.Series(np.arange(len(table)), index=table.index)
    table["root_index"] = positions[table["Tree"].astype(str) + "-0"].to_numpy()
    for side, column in (("Yes", "children_left"), ("No", "children_right")):
        pos = positions.reindex(table[side].fillna("")).to_numpy()
        table[column] = np.where(table["is_leaf"], -2, pos - table["root_index"].to_numpy())
    table = table.set_index("Tree")
    rules = []
    splitting = table.loc[(table["Feature"] == "Leaf") & (table["Node"] != 0)].index.unique()
    for tree in splitting:
        rows = table.loc[[tree]]
        node_table = pd.DataFrame({"value": rows["Gain"].to_numpy(), "feature": rows["features"].to_numpy(),
                                   "threshold": rows["thresholds"].to_numpy(),
                                   "children_left": rows["children_left"].to_numpy().astype(int),
                                   "children_right": rows["children_right"].to_numpy().astype(int)})
        rules.extend(dfs(node_table, 0, {}, 1.0))
    intercept = table.loc[(table["Feature"] == "Leaf") & (table["Node"] == 0), "Gain"].sum()
    return rules, intercept


def reference_aggregate(rules, names):
    tokens = [list(r["splits"]) for r in rules]
    order = max(len(t) for t in tokens)
    padded = np.vstack([np.array(t + ["none"] * (order - len(t))) for t in tokens])
    unique, inverse = np.unique(np.sort(padded, axis=1), axis=0, return_inverse=True)
    inverse = inverse.ravel()
    effects = {f"{k}D": {} for k in range(1, order + 1)}
    for e, row in enumerate(unique):
        key = [t for t in row if t != "none"]
        members = np.flatnonzero(inverse == e)
        grids, positions = [], []
        for token in key:
            bounds = pd.DataFrame([rules[r]["splits"][token] for r in members])[["lb", "ub"]].to_numpy()
            grid = np.unique(np.hstack([bounds.ravel(), [np.inf, -np.inf]]))
            grids.append(grid)
            positions.append(np.searchsorted(grid, bounds, "left"))
        table = np.zeros([len(g) - 1 for g in grids])
        for m, r in enumerate(members):
            table[np.ix_(*[np.arange(p[m, 0], p[m, 1]) for p in positions])] += rules[r]["values"]
        fidx = tuple(int(t[1:]) for t in key)
        effects[f"{len(key)}D"][" x ".join(names[i] for i in fidx)] = {
            "fidx": fidx, "values": table, "split_unique_list": grids}
    return effects


def reference(table, names):
    rules, intercept = reference_rules(table)
    return rules, intercept, reference_aggregate(rules, names)


def engine_rules_and_aggregate(model, table):
    interp = XGBInterpreter(TableModel(model, table))
    interp.feature_names_ = [f"X{i}" for i in range(model.n_features_in_)]
    interp.feature_types_ = ["numerical"] * model.n_features_in_
    interp._extract_rules()
    interp._aggregate(None)
    return interp


def bench_rules():
    gen = np.random.default_rng(0)
    X = np.round(gen.uniform(size=(2000, 10)), 3)
    y = np.sin(3 * X[:, 0]) * X[:, 1] + X[:, 2:].sum(1) + gen.normal(0, 0.1, 2000)
    model = xgb.XGBRegressor(n_estimators=1000, max_depth=2, eta=0.05, tree_method="hist").fit(X, y)
    t_table, table = best_time(lambda: model.get_booster().trees_to_dataframe(), 1)

    t_engine, interp = best_time(lambda: engine_rules_and_aggregate(model, table), 3)
    t_ref, (rules, intercept, effects) = best_time(lambda: reference(table, interp.feature_names_), 3)

    assert sorted(map(repr, rules)) == sorted(map(repr, interp.all_rules_)) and np.isclose(intercept, interp.intercept_)
    for order, group in effects.items():
        for name, item in group.items():
            np.testing.assert_allclose(interp.effects_[order][name]["values"], item["values"], atol=1e-12)
    print_ratio(f"rule extraction + aggregation, 1000 depth-2 trees ({len(rules)} rules)", t_engine, t_ref,
                "numpy/pandas", digits=4, plain_digits=3, ratio_digits=0,
                note=f" (xgboost's node table, common to both: {t_table:.3f} s)")


def bench_evaluation():
    gen = np.random.default_rng(1)
    n, p = 1_000_000, 10
    X = gen.uniform(size=(n, p))
    grids = {j: np.concatenate([[-np.inf], np.sort(gen.uniform(size=12)), [np.inf]]) for j in range(p)}
    fidx_list = [(j,) for j in range(p)] + [(a, b) for a in range(p) for b in range(a + 1, p)][:40]
    grids_list = [[grids[j] for j in fidx] for fidx in fidx_list]
    values_list = [gen.normal(size=tuple(len(g) - 1 for g in gs)) for gs in grids_list]

    t_engine, got = best_time(lambda: evaluate_effects(X, fidx_list, grids_list, values_list), 3)

    def numpy_evaluate():
        X32 = X.astype(np.float32)
        total = np.zeros(n)
        for fidx, gs, values in zip(fidx_list, grids_list, values_list):
            index = tuple(np.clip(np.searchsorted(g.astype(np.float32), X32[:, j], "right") - 1, 0, len(g) - 2)
                          for j, g in zip(fidx, gs))
            total += values[index]
        return total

    t_ref, total = best_time(numpy_evaluate, 2)
    np.testing.assert_allclose(got, total, atol=1e-9)
    print_ratio("evaluation of 50 effects on 1,000,000 rows", t_engine, t_ref)


def numpy_merge_small_bins(counts, min_count):
    counts = counts.astype(float).copy()
    last = np.arange(len(counts))
    while len(counts) > 1:
        smallest = int(np.argmin(counts))
        if not counts[smallest] < min_count:
            break
        if smallest == 0:
            other = 1
        elif smallest == len(counts) - 1:
            other = smallest - 1
        else:
            other = smallest + 1 if counts[smallest + 1] < counts[smallest - 1] else smallest - 1
        left = min(smallest, other)
        counts[left] += counts[left + 1]
        last[left] = last[left + 1]
        counts, last = np.delete(counts, left + 1), np.delete(last, left + 1)
    labels = np.zeros(int(last[-1]) + 1 if len(last) else 0, dtype=np.int64)
    labels[last[:-1] + 1] = 1
    return np.cumsum(labels)


def bench_merge():
    gen = np.random.default_rng(2)
    counts = gen.integers(0, 5, size=20_000).astype(float)
    t_engine, got = best_time(lambda: xgbtree.merge_small_bins(counts, 50.0), 3)
    t_ref, want = best_time(lambda: numpy_merge_small_bins(counts, 50.0), 1)
    np.testing.assert_array_equal(got, want)
    print_ratio("merging of small bins over 20,000 cells", t_engine, t_ref, digits=4)
    big = gen.integers(0, 5, size=1_000_000).astype(float)
    t_big, _ = best_time(lambda: xgbtree.merge_small_bins(big, 50.0), 3)
    print(f"merging of small bins over 1,000,000 cells: engine {t_big:.3f} s")


if __name__ == "__main__":
    bench_rules()
    bench_evaluation()
    bench_merge()
