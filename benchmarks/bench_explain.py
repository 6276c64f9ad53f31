"""Dependence explainers: partial dependence, H-statistics and accumulated local effects.

Each line sets the explainer (or its native engine) beside the plain way on the
same input:
* PDP: all one-feature dependences (p = 20, n = 2000, G = 100) against
  scikit-learn's ``partial_dependence`` (brute force) on the same grids, and
  against the model's own predict time on the same rows; the batch fill alone
  against numpy's tile-and-assign.
* H-statistic over 10 features (45 pairs, G = 10): the explainer against the
  straightforward per-pair way on the same grid (one predict per grid point,
  n = 2000), and against Friedman and Popescu's definition at the data points
  (n^2 predictions per dependence, n = 300); the engine alone over 190 pairs
  against the per-pair numpy expression.
* ALE on 10^6 rows (M = 100, and 100 x 100 cells): the accumulation engines
  against a vectorised numpy transcription; and the explainer's total time
  over the predictions it needs.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_explain.py
"""

import itertools

import numpy as np
import pandas as pd
import xgboost
from sklearn.inspection import partial_dependence
from sklearn.linear_model import LinearRegression

from _timing import best_time, print_ratio
from kelvra._core import explain as _explain
from kelvra.explainer import PDP
from kelvra.explainer.PyALE import ale
from kelvra.explainer.PyALE._effects import quantile_edges


def friedman(n, p, seed=0):
    gen = np.random.default_rng(seed)
    X = gen.uniform(size=(n, p))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
    return X, y + gen.normal(size=n)


def models(X, y):
    boosted = xgboost.XGBRegressor(n_estimators=50, max_depth=3, n_jobs=1).fit(X, y)
    return {"xgboost": boosted, "GLM": LinearRegression().fit(X, y)}


# ---------------------------------------------------------------- PDP


def bench_pdp():
    n, p, G = 2000, 20, 100
    X, y = friedman(n, p)
    for name, model in models(X, y).items():
        explainer = PDP(model, grid=G).fit(X)
        grids = [explainer._grid_of(j) for j in range(p)]

        def ours():
            return [explainer.explain(f"X{j}").value["outputs"]["average"] for j in range(p)]

        def sklearn_way():
            return [partial_dependence(model, X, [j], custom_values={j: grids[j]}, method="brute")["average"]
                    for j in range(p)]

        def predictions_only():
            stacked = np.tile(X, (G, 1))
            for _ in range(p):
                model.predict(stacked)

        t_ours, a = best_time(ours, repeats=2)
        t_sk, b = best_time(sklearn_way, repeats=1)
        np.testing.assert_allclose(np.concatenate(a, axis=None), np.concatenate(b, axis=None), rtol=1e-6, atol=1e-6)
        t_pred, _ = best_time(predictions_only, repeats=2)
        print_ratio(f"PDP all {p} features, {name}", t_ours, t_sk, "scikit-learn")
        print(f"PDP all {p} features, {name}: explainer / its predictions = {t_ours / t_pred:.2f} "
              f"(explainer {t_ours:.3f} s, predict {t_pred:.3f} s)")

    cols = np.array([3])
    grid = np.linspace(0, 1, G)[:, None]

    def numpy_fill():
        out = np.tile(X, (G, 1))
        out[:, 3] = np.repeat(grid[:, 0], n)
        return out

    t_fill, filled = best_time(lambda: _explain.grid_fill(X, cols, grid), repeats=5)
    t_np, reference = best_time(numpy_fill, repeats=5)
    np.testing.assert_array_equal(filled, reference)
    print_ratio(f"grid fill {G} x {n} x {p}", t_fill, t_np)


# ---------------------------------------------------------------- H-statistic


def straightforward_hstat(model, X, grids):
    """Per pair: one predict per grid point of each dependence, then the numpy expression."""
    n, p = X.shape

    def dependence(cols, points):
        values = []
        for point in points:
            Z = X.copy()
            Z[:, cols] = point
            values.append(model.predict(Z).mean())
        return np.array(values)

    cells = [np.argmin(np.abs(X[:, j][:, None] - grids[j][None, :]), axis=1) for j in range(p)]
    one = [dependence([j], grids[j][:, None]) for j in range(p)]
    out = {}
    for j, k in itertools.combinations(range(p), 2):
        points = np.array([(a, b) for a in grids[j] for b in grids[k]])
        joint = dependence([j, k], points).reshape(len(grids[j]), len(grids[k]))[cells[j], cells[k]]
        pj, pk = one[j][cells[j]], one[k][cells[k]]
        pj, pk, joint = pj - pj.mean(), pk - pk.mean(), joint - joint.mean()
        out[(f"X{j}", f"X{k}")] = np.sum((joint - pj - pk) ** 2) / np.sum(joint ** 2)
    return out


def brute_force_hstat(model, X):
    """Friedman and Popescu's H² of every pair, each dependence evaluated at every data point."""
    n, p = X.shape

    def dependence(cols):
        stacked = np.tile(X, (n, 1))
        stacked[:, cols] = np.repeat(X[:, cols], n, axis=0)
        return model.predict(stacked).reshape(n, n).mean(axis=1)

    one = [dependence([j]) for j in range(p)]
    out = {}
    for j, k in itertools.combinations(range(p), 2):
        pj, pk, joint = one[j] - one[j].mean(), one[k] - one[k].mean(), dependence([j, k])
        joint = joint - joint.mean()
        out[(f"X{j}", f"X{k}")] = np.sum((joint - pj - pk) ** 2) / np.sum(joint ** 2)
    return out


def bench_hstat():
    n, p, G = 2000, 10, 10
    X, y = friedman(n, p, seed=1)
    model = models(X, y)["xgboost"]
    explainer = PDP(model, grid=G).fit(X)
    grids = [explainer._grid_of(j) for j in range(p)]
    t_ours, result = best_time(explainer.calculate_hstatistics, repeats=1)
    t_plain, reference = best_time(lambda: straightforward_hstat(model, X, grids), repeats=1)
    got = dict(zip(result.value["feature_names"], result.value["importance"]))
    np.testing.assert_allclose([got[key] for key in reference], list(reference.values()), rtol=1e-4, atol=1e-5)  # float32 scores
    print_ratio(f"H-statistic {p} features ({len(reference)} pairs), xgboost, same grid", t_ours, t_plain,
                "per-grid-point loop")

    small = X[:300]
    grid_explainer = PDP(model, grid=G).fit(small)
    t_grid, _ = best_time(grid_explainer.calculate_hstatistics, repeats=1)
    t_brute, _ = best_time(lambda: brute_force_hstat(model, small), repeats=1)
    print_ratio(f"H-statistic {p} features, xgboost, n = {len(small)}", t_grid, t_brute,
                "data-point definition (n^2 rows)")

    # The engine alone: 190 pairs of 20 features.
    gen = np.random.default_rng(2)
    F, P = 20, 190
    pd_one = [gen.normal(size=G) for _ in range(F)]
    cells = gen.integers(0, G, size=(F, n))
    pairs = np.array(list(itertools.combinations(range(F), 2)))
    pd_two = [gen.normal(size=G * G) for _ in range(P)]
    one_offsets = np.arange(F + 1, dtype=np.int64) * G
    two_offsets = np.arange(P + 1, dtype=np.int64) * G * G
    flat_one, flat_two = np.concatenate(pd_one), np.concatenate(pd_two)

    def numpy_pairs():
        out = np.empty(P)
        for q, (j, k) in enumerate(pairs):
            pj, pk = pd_one[j][cells[j]], pd_one[k][cells[k]]
            joint = pd_two[q].reshape(G, G)[cells[j], cells[k]]
            pj, pk, joint = pj - pj.mean(), pk - pk.mean(), joint - joint.mean()
            out[q] = np.sum((joint - pj - pk) ** 2) / np.sum(joint ** 2)
        return out

    t_engine, h2 = best_time(lambda: _explain.hstat(flat_one, one_offsets, cells, flat_two, two_offsets, pairs),
                             repeats=5)
    t_numpy, reference = best_time(numpy_pairs, repeats=5)
    np.testing.assert_allclose(h2, reference, rtol=1e-9)
    print_ratio(f"H-statistic engine, {P} pairs x {n} rows", t_engine, t_numpy)


# ---------------------------------------------------------------- ALE


def numpy_ale_1d(x, edges, d):
    M = len(edges) - 1
    bins = np.clip(np.searchsorted(edges, x, side="left"), 1, M) - 1
    counts = np.bincount(bins, minlength=M).astype(float)
    sums = np.bincount(bins, weights=d, minlength=M)
    means = np.divide(sums, counts, out=np.zeros(M), where=counts > 0)
    eff = np.r_[0.0, np.cumsum(means)]
    return eff - np.sum(counts * (eff[:-1] + eff[1:]) / 2) / counts.sum()


def numpy_ale_2d(xj, xk, ej, ek, d2):
    Mj, Mk = len(ej) - 1, len(ek) - 1
    bj = np.clip(np.searchsorted(ej, xj, side="left"), 1, Mj) - 1
    bk = np.clip(np.searchsorted(ek, xk, side="left"), 1, Mk) - 1
    flat = bj * Mk + bk
    N = np.bincount(flat, minlength=Mj * Mk).astype(float).reshape(Mj, Mk)
    S = np.bincount(flat, weights=d2, minlength=Mj * Mk).reshape(Mj, Mk)
    delta = np.divide(S, N, out=np.zeros_like(S), where=N > 0)
    full = np.argwhere(N > 0)
    for a, b in np.argwhere(N == 0):  # the nearest non-empty cell
        nearest = full[np.argmin((full[:, 0] - a) ** 2 + (full[:, 1] - b) ** 2)]
        delta[a, b] = delta[tuple(nearest)]
    F = np.zeros((Mj + 1, Mk + 1))
    F[1:, 1:] = delta.cumsum(axis=0).cumsum(axis=1)
    step_j = ((F[1:, 1:] - F[:-1, 1:]) + (F[1:, :-1] - F[:-1, :-1])) / 2
    step_k = ((F[1:, 1:] - F[1:, :-1]) + (F[:-1, 1:] - F[:-1, :-1])) / 2
    fj = np.r_[0.0, np.cumsum(np.sum(N * step_j, axis=1) / np.maximum(N.sum(axis=1), 1e-300))]
    fk = np.r_[0.0, np.cumsum(np.sum(N * step_k, axis=0) / np.maximum(N.sum(axis=0), 1e-300))]
    F -= fj[:, None] + fk[None, :]
    corners = (F[:-1, :-1] + F[:-1, 1:] + F[1:, :-1] + F[1:, 1:]) / 4
    return F - np.sum(N * corners) / N.sum()


def bench_ale():
    n, M = 1_000_000, 100
    gen = np.random.default_rng(3)
    xj = gen.normal(size=n)
    xk = 0.8 * xj + 0.6 * gen.normal(size=n)  # correlated: some empty cells
    ej, ek = quantile_edges(xj, M), quantile_edges(xk, M)
    d, d2 = gen.normal(size=n), gen.normal(size=n)
    t_engine, (eff, _) = best_time(lambda: _explain.ale_1d(xj, ej, d))
    t_numpy, reference = best_time(lambda: numpy_ale_1d(xj, ej, d))
    np.testing.assert_allclose(eff, reference, rtol=1e-8, atol=1e-10)
    print_ratio(f"ALE 1-D accumulation, {n} rows, M = {M}", t_engine, t_numpy)
    t_engine, (eff2, _) = best_time(lambda: _explain.ale_2d(xj, xk, ej, ek, d2))
    t_numpy, reference2 = best_time(lambda: numpy_ale_2d(xj, xk, ej, ek, d2))
    np.testing.assert_allclose(eff2, reference2, rtol=1e-8, atol=1e-9)
    print_ratio(f"ALE 2-D accumulation, {n} rows, {M} x {M} cells", t_engine, t_numpy)

    X, y = friedman(2000, 20, seed=4)
    model = models(X, y)["xgboost"]
    frame = pd.DataFrame(X, columns=[f"X{j}" for j in range(20)])
    stacked2, stacked4 = np.tile(X, (2, 1)), np.tile(X, (4, 1))
    t_one, _ = best_time(lambda: ale(X=frame, model=model, feature=["X0"], grid_size=100), repeats=5)
    t_pred_one, _ = best_time(lambda: model.predict(stacked2), repeats=5)
    t_two, _ = best_time(lambda: ale(X=frame, model=model, feature=["X0", "X1"], grid_size=10), repeats=5)
    t_pred_two, _ = best_time(lambda: model.predict(stacked4), repeats=5)
    print(f"ALE one feature, xgboost, 2000 rows: explainer / its predictions = {t_one / t_pred_one:.2f} "
          f"(explainer {t_one:.4f} s, predict {t_pred_one:.4f} s)")
    print(f"ALE pair, xgboost, 2000 rows: explainer / its predictions = {t_two / t_pred_two:.2f} "
          f"(explainer {t_two:.4f} s, predict {t_pred_two:.4f} s)")


if __name__ == "__main__":
    bench_pdp()
    bench_hstat()
    bench_ale()
