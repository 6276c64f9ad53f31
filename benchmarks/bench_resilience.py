"""Worst-sample selection and scoring of the resilience diagnostics: the native engine against plain numpy.

1,000,000 test rows x 20 features; the ten default fractions (0.1 .. 0.9 and 1.0).
  * stratified selection: the worst fraction within each of 10 equal-count bins
    of an immutable feature. numpy: the per-fraction, per-bin loop (distinct
    values, argsort of the feature, argsort of each bin's scores). Engine: the
    bins in one call, the selection for all fractions in another.
  * scoring: the metric on each worst set and on the rows left over. numpy:
    indexing, np.delete and the metric (numpy for MSE, scikit-learn's roc_auc_score
    for AUC). Engine: one call for all sets.
Checks that both give the same positions and scores, then prints the times and ratios.
"""

import numpy as np
from sklearn.metrics import roc_auc_score

from _timing import best_time, print_ratio
from kelvra._core import resilience as engine

N_ROWS = 1_000_000
N_FEATURES = 20
BINS = 10
ALPHAS = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
REPEATS = 3


def numpy_selection(column, worstness):
    """The plain way: for every fraction, bin the feature and sort each bin's scores."""
    result = []
    for alpha in ALPHAS:
        n = len(worstness)
        assert len(np.unique(column)) >= BINS  # the equal-count bins apply
        sorted_ind = np.argsort(column, kind="stable")
        chosen = []
        for i in range(BINS):
            start, stop = int(n * (1 / BINS) * i), n if i == BINS - 1 else int(n * (1 / BINS) * (i + 1))
            members = np.sort(sorted_ind[start:stop])
            order = members[np.argsort(worstness[members], kind="stable")[::-1]]
            chosen.append(order[:int(len(members) * alpha)])
        result.append(np.concatenate(chosen))
    return result


def engine_selection(column, worstness):
    group, n_groups = engine.immutable_groups(column, BINS)
    return engine.stratified_worst(worstness, group, n_groups, np.array(ALPHAS))


def numpy_scores(metric, y, pred, sets):
    worst, remaining = [], []
    for alpha, rows in zip(ALPHAS, sets):
        rest = np.delete(np.arange(len(y)), rows)
        if metric == "MSE":
            worst.append(np.mean((y[rows] - pred[rows]) ** 2))
            remaining.append(np.mean((y[rest] - pred[rest]) ** 2) if alpha < 1 else np.nan)
        else:
            worst.append(roc_auc_score(y[rows], pred[rows]))
            remaining.append(roc_auc_score(y[rest], pred[rest]) if alpha < 1 else np.nan)
    return np.array(worst), np.array(remaining)


def engine_scores(metric, y, pred, sets):
    want = np.array([alpha < 1 for alpha in ALPHAS], dtype=np.int64)
    return engine.subset_pair_scores(metric, y, pred, None, sets, want)


def report(label, engine_time, numpy_time):
    print_ratio(label, engine_time, numpy_time, ratio_digits=0)


def main():
    gen = np.random.default_rng(0)
    x = gen.normal(size=(N_ROWS, N_FEATURES))
    column = np.round(x[:, 0], 2)  # the immutable feature, with ties
    y = x[:, :5].sum(axis=1) + gen.normal(size=N_ROWS)
    pred = x[:, :5].sum(axis=1)
    worstness = np.abs(y - pred)
    print(f"{N_ROWS:,} rows x {N_FEATURES} features, {len(ALPHAS)} fractions, {BINS} bins")

    engine_time, chosen = best_time(lambda: engine_selection(column, worstness), REPEATS)
    numpy_time, expected = best_time(lambda: numpy_selection(column, worstness), repeats=1)
    assert all(np.array_equal(a, b) for a, b in zip(chosen, expected))
    report("stratified worst-sample selection", engine_time, numpy_time)

    sets = list(chosen)
    engine_time, got = best_time(lambda: engine_scores("MSE", y, pred, sets), REPEATS)
    numpy_time, expected = best_time(lambda: numpy_scores("MSE", y, pred, sets), repeats=1)
    np.testing.assert_allclose(got, expected, rtol=1e-9, equal_nan=True)
    report("worst/remaining scores, MSE", engine_time, numpy_time)

    y_cls = (y > 0).astype(float)
    proba = np.round(1 / (1 + np.exp(-pred)), 3)  # ties
    engine_time, got = best_time(lambda: engine_scores("AUC", y_cls, proba, sets), REPEATS)
    numpy_time, expected = best_time(lambda: numpy_scores("AUC", y_cls, proba, sets), repeats=1)
    np.testing.assert_allclose(got, expected, rtol=1e-9, equal_nan=True)
    report("worst/remaining scores, AUC", engine_time, numpy_time)

    total_engine = best_time(lambda: engine_scores("MSE", y, pred, list(engine_selection(column, worstness))),
                             REPEATS)[0]
    total_numpy = best_time(lambda: numpy_scores("MSE", y, pred, numpy_selection(column, worstness)), repeats=1)[0]
    report("selection + MSE scores", total_engine, total_numpy)


if __name__ == "__main__":
    main()
