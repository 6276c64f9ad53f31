"""The robustness engines against their numpy references."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra._core import robustness as engine
from kelvra.diagnoser import robustness
from kelvra.diagnoser._worst_scoring import worst_fraction_scores
from kelvra.diagnoser.utils import get_scoring_metric

METRICS = ["MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier"]


def reference_quantile_column(x, col, shuffled, uniform, scale):
    """The quantile move of one column in numpy, ties ranked by the stable sort."""
    n = x.shape[0]
    v = x[shuffled, col]
    reference = np.sort(v, kind="stable")
    quantiles = np.zeros(n)
    quantiles[np.argsort(v, kind="stable")] = np.argsort(reference, kind="stable") / n
    moved = np.clip(quantiles + scale * uniform, 0, quantiles.max())
    x[shuffled, col] = reference[np.round(moved * n, 0).astype(int)]
    return x


@pytest.mark.parametrize("n, scale", [(200, 0.1), (200, 0.4), (37, 1.0), (5, 0.3), (1, 0.4), (2, 0.0)])
def test_quantile_column_matches_the_numpy_reference(n, scale):
    gen = np.random.default_rng(n)
    x = gen.normal(size=(n, 3))
    x[:, 1] = gen.integers(0, 4, n)  # ties
    if n > 10:
        x[:3, 2] = np.nan
        x[3:6, 2] = -0.0
        x[6:9, 2] = 0.0
    for col in range(3):
        shuffled = gen.permutation(n)
        uniform = gen.uniform(-0.5, 0.5, n)
        expected = reference_quantile_column(x.copy(), col, shuffled, uniform, scale)
        engine.quantile_perturb_column(x, col, shuffled, uniform, scale)
        np.testing.assert_array_equal(x, expected)


def test_prepared_columns_on_threads_match_the_numpy_reference():
    # Above the engine's threading size: groups of columns move on threads.
    gen = np.random.default_rng(4)
    n = 120_000
    x = gen.normal(size=(n, 6))
    x[:, 1] = gen.integers(0, 50, n)  # ties
    x[:, 4] = np.round(x[:, 4], 1)
    cols = [5, 1, 4, 0, 2]
    shuffled = gen.permutation(n)
    uniform = gen.uniform(-0.5, 0.5, size=(len(cols), n))
    expected = x.copy()
    for c, col in enumerate(cols):
        reference_quantile_column(expected, col, shuffled, uniform[c], 0.3)
    for n_threads in (1, 3, 0):
        moved = x.copy()
        engine.quantile_perturb(moved, engine.prepare_quantile_columns(x, cols), shuffled, uniform, 0.3,
                                n_threads=n_threads)
        np.testing.assert_array_equal(moved, expected)
    with pytest.raises(ValueError, match="n_threads"):
        engine.quantile_perturb(x.copy(), engine.prepare_quantile_columns(x, cols), shuffled, uniform, 0.3,
                                n_threads=-1)


def test_assign_category_columns_equals_column_after_column():
    gen = np.random.default_rng(6)
    n = 500
    x = gen.normal(size=(n, 4))
    cols = [2, 0, 2]  # a column listed twice keeps its later assignment
    tables = [np.array([1.0, 4.0]), np.array([0.5, 7.0, 9.0]), np.array([-3.0])]
    chosen = gen.integers(0, 2, size=(3, n))
    draws = np.vstack([gen.integers(0, len(t), n) for t in tables])
    draws[1, chosen[1] == 0] = 99  # unchosen rows may hold anything
    expected = x.copy()
    for c, col in enumerate(cols):
        engine.assign_categories(expected, col, chosen[c], draws[c], tables[c])
    got = x.copy()
    engine.assign_category_columns(got, cols, chosen, draws, tables)
    np.testing.assert_array_equal(got, expected)
    # Rows laid out by column are written where they lie.
    by_column = np.asfortranarray(x)
    engine.assign_category_columns(by_column, cols, chosen, draws, tables)
    assert by_column.flags.f_contiguous and not by_column.flags.c_contiguous
    np.testing.assert_array_equal(by_column, expected)
    with pytest.raises(ValueError, match="Fortran-contiguous"):
        engine.assign_category_columns(np.zeros((n, 8))[:, ::2], cols, chosen, draws, tables)
    draws[0, np.flatnonzero(chosen[0])[0]] = 2
    for bad in ({"draws": draws}, {"cols": [2, 0, 4]}, {"categories": tables[:2]}):
        arguments = {"cols": cols, "chosen": chosen, "draws": np.vstack([gen.integers(0, 1, n)] * 3),
                     "categories": tables, **bad}
        untouched = x.copy()
        with pytest.raises(ValueError):
            engine.assign_category_columns(untouched, **arguments)
        np.testing.assert_array_equal(untouched, x)


def test_category_counts_match_numpy_unique():
    gen = np.random.default_rng(0)
    values = gen.choice([7.0, 1.0, 3.0, np.nan, -0.0, 0.0], 1000)
    distinct, counts = engine.category_counts(values)
    expected_distinct, expected_counts = np.unique(values, return_counts=True)
    np.testing.assert_array_equal(distinct, expected_distinct)
    np.testing.assert_array_equal(counts, expected_counts)
    many = gen.normal(size=5000).round(2)  # beyond the first table size
    np.testing.assert_array_equal(engine.category_counts(many)[0], np.unique(many))
    assert [a.tolist() for a in engine.category_counts(np.zeros(0))] == [[], []]


def test_assign_categories_writes_values_and_refuses_bad_draws():
    x = np.zeros((6, 2))
    chosen = np.array([1, 0, 1, 1, 0, 1])
    draws = np.array([2, 5, 0, 1, 9, 2])  # unchosen rows may hold anything
    engine.assign_categories(x, 1, chosen, draws, np.array([1.0, 3.0, 7.0]))
    np.testing.assert_array_equal(x[:, 1], [7, 0, 1, 3, 0, 7])
    np.testing.assert_array_equal(x[:, 0], 0)
    before = x.copy()
    with pytest.raises(ValueError, match="draws"):
        engine.assign_categories(x, 0, np.ones(6, dtype=np.int64), draws, np.array([1.0, 3.0, 7.0]))
    np.testing.assert_array_equal(x, before)


@settings(max_examples=40, deadline=None)
@given(n_rows=st.integers(0, 40), n_cols=st.integers(1, 20), data=st.data())
def test_noise_added_to_columns_with_or_without_a_copy_is_numpy_s_sum(n_rows, n_cols, data):
    # The rows copied from a source in the same pass, or written in place: numpy's (noise * scale) then +, to the
    # bit (a column listed twice keeps its last sum, as numpy's fancy assignment); the source is left as it was.
    # Columns that follow one another are added a run at a time: runs long enough for vector instructions, runs
    # broken by a gap or a column out of order, and no scale (the noise added as it is) are all drawn.
    gen = np.random.default_rng(data.draw(st.integers(0, 2 ** 16)))
    source = gen.normal(size=(n_rows, n_cols)) * 10.0 ** gen.integers(-3, 4, size=(n_rows, n_cols))
    source[gen.uniform(size=source.shape) < 0.1] = np.nan
    if data.draw(st.booleans()):
        first = data.draw(st.integers(0, n_cols - 1))
        cols = list(range(first, data.draw(st.integers(first + 1, n_cols))))
        cols += data.draw(st.lists(st.integers(0, n_cols - 1), max_size=3))
    else:
        cols = data.draw(st.lists(st.integers(0, n_cols - 1), min_size=1, max_size=n_cols + 1))
    noise = gen.standard_normal(size=(n_rows, len(cols)))
    scale = gen.uniform(0.0, 3.0, size=len(cols)) if data.draw(st.booleans()) else None
    expected = source.copy()
    expected[:, cols] = source[:, cols] + (noise if scale is None else noise * scale)
    kept = source.copy()
    fresh = np.full_like(source, 7.0)
    engine.add_to_columns(fresh, cols, noise, scale, source=source)
    in_place = source.copy()
    engine.add_to_columns(in_place, cols, noise, scale)
    # Rows laid out by column (the source read as it lies, or in the other layout; the noise in either).
    by_column = np.full(source.shape, 7.0, order="F")
    column_noise = np.asfortranarray(noise) if data.draw(st.booleans()) else noise
    engine.add_to_columns(by_column, cols, column_noise, scale,
                          source=np.asfortranarray(source) if data.draw(st.booleans()) else source)
    by_column_in_place = np.array(source, order="F")  # a copy whatever the shape
    engine.add_to_columns(by_column_in_place, cols, column_noise, scale)
    for got in (fresh, in_place, by_column, by_column_in_place):
        assert np.ascontiguousarray(got).tobytes() == expected.tobytes()
    assert source.tobytes() == kept.tobytes()


def test_noise_added_from_a_source_refuses_another_shape_or_the_rows_themselves():
    x = np.zeros((4, 3))
    with pytest.raises(ValueError, match="shape"):
        engine.add_to_columns(x, [0], np.ones((4, 1)), None, source=np.zeros((4, 2)))
    with pytest.raises(ValueError, match="overlap"):
        engine.add_to_columns(x, [0], np.ones((4, 1)), None, source=x)
    np.testing.assert_array_equal(x, 0.0)
    by_column = np.zeros((4, 3), order="F")
    with pytest.raises(ValueError, match="shape"):
        engine.add_to_columns(by_column, [0], np.ones((4, 1)), None, source=np.zeros((4, 2), order="F"))
    with pytest.raises(ValueError, match="overlap"):
        engine.add_to_columns(by_column, [0], np.ones((4, 1)), None, source=by_column)
    with pytest.raises(ValueError, match="noise"):
        engine.add_to_columns(by_column, [0, 1], np.ones((4, 1), order="F"), None)
    with pytest.raises(ValueError, match="Fortran-contiguous"):
        engine.add_to_columns(np.zeros((4, 6))[:, ::2], [0], np.ones((4, 1)), None)
    np.testing.assert_array_equal(by_column, 0.0)


@pytest.mark.parametrize("bad, message", [
    (np.zeros((4, 2), dtype=np.float32), "float64"),
    (np.zeros((2, 4)).T, "C-contiguous"),
    (np.zeros(4), "2-D"),
])
def test_in_place_transforms_refuse_arrays_they_cannot_write(bad, message):
    with pytest.raises(ValueError, match=message):
        engine.quantile_perturb_column(bad, 0, np.arange(4), np.zeros(4), 0.1)
    with pytest.raises(ValueError, match="integers"):
        engine.quantile_perturb_column(np.zeros((4, 2)), 0, np.arange(4.0), np.zeros(4), 0.1)
    with pytest.raises(ValueError, match="col"):
        engine.assign_categories(np.zeros((4, 2)), 2, np.zeros(4, dtype=np.int64), np.zeros(4, dtype=np.int64),
                                 np.zeros(1))


def reference_worst_fractions(scoring_func, y, preds, orders, counts, weight):
    out = np.empty((len(preds), len(counts)))
    for r, (pred, order) in enumerate(zip(preds, orders)):
        for a, k in enumerate(counts):
            idx = order[::-1][:k]
            out[r, a] = scoring_func(y[idx], pred[idx], sample_weight=None if weight is None else weight[idx])
    return out


@pytest.mark.parametrize("name", METRICS)
@pytest.mark.parametrize("weighted", [False, True])
def test_worst_fraction_scores_match_the_scoring_function(name, weighted):
    gen = np.random.default_rng(5)
    n, repeats = 90, 4
    y = gen.integers(0, 2, n).astype(float)
    if name in ("MSE", "MAE", "R2"):
        y = gen.normal(size=n)
        preds = y + gen.normal(size=(repeats, n))
    elif name in ("ACC", "F1"):
        preds = gen.integers(0, 2, (repeats, n)).astype(float)
    else:
        preds = np.round(gen.uniform(size=(repeats, n)), 1)  # ties in the residuals and in AUC
    weight = gen.uniform(0, 2, n) if weighted else None
    if weighted:
        weight[gen.choice(n, 20, replace=False)] = 0.0
    orders = np.vstack([np.argsort(np.abs(y - p)) for p in preds])
    counts = [int(n * a) for a in (0.0, 0.01, 0.1, 0.5, 0.7, 1.0)]  # 90 * 0.7 -> 62
    assert counts[4] == 62
    func = get_scoring_metric(name)[2]
    got = engine.worst_fraction_scores(name, y, preds, orders, np.array(counts), weight)
    expected = reference_worst_fractions(func, y, preds, orders, counts, weight)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-14, equal_nan=True)
    # The Python fallback (a metric without a native form) gives the same table.
    np.testing.assert_allclose(worst_fraction_scores(func, None, y, preds, orders, counts, weight), expected,
                               rtol=1e-12, atol=1e-14, equal_nan=True)


@pytest.mark.parametrize("weighted", [False, True])
def test_worst_fraction_auc_is_the_auc_of_each_prefix_gathered(weighted):
    # AUC's prefixes share one sort of the rows by score: each must still be, to the bit, the AUC the metrics
    # engine gives the prefix's rows gathered worst first (tied scores summed in that order), and roc_auc_score's.
    from sklearn.metrics import roc_auc_score
    from kelvra._core import metrics

    gen = np.random.default_rng(11)
    n, repeats = 3000, 3
    y = gen.integers(0, 2, n).astype(float)
    preds = np.round(gen.uniform(size=(repeats, n)), 1)  # a few scores, each held by hundreds of rows
    preds[2, gen.choice(n, 5, replace=False)] = np.nan  # the prefixes reaching them are undefined
    weight = None
    if weighted:
        weight = np.round(gen.uniform(0, 3, n), 1) * 1e-3 / 7  # their sums over tied rows round by their order
        weight[gen.choice(n, 400, replace=False)] = 0.0
    orders = np.vstack([gen.permutation(n) for _ in range(repeats)])
    counts = np.array([n, 0, 1, 63, 64, 70, 90, 300, 1500, 300, 2999])  # unsorted, repeated
    got = engine.worst_fraction_scores("AUC", y, preds, orders, counts, weight)
    for r in range(repeats):
        for a, k in enumerate(counts):
            rows = orders[r][::-1][:k]
            sub_weight = None if weight is None else weight[rows]
            expected = metrics.classification_by_group(y[rows], preds[r][rows], weight=sub_weight,
                                                       metrics=["AUC"])["AUC"][0]
            np.testing.assert_array_equal(got[r, a], expected)
            kept = rows if weight is None else rows[sub_weight > 0]
            if np.isnan(preds[r][rows]).any() or len(np.unique(y[kept])) < 2:
                assert np.isnan(got[r, a])
            else:
                assert got[r, a] == pytest.approx(roc_auc_score(
                    y[kept], preds[r][kept], sample_weight=None if weight is None else weight[kept]), rel=1e-12)


@settings(max_examples=40, deadline=None)
@given(n=st.integers(0, 300), n_repeats=st.integers(1, 3), data=st.data())
def test_residual_orders_are_numpy_s_stable_argsort(n, n_repeats, data):
    # Equal residuals (values on a coarse grid, predictions equal to the target), -0.0 beside 0.0, NaN and
    # infinities in targets and predictions; rows short enough for the comparison sort and long enough for
    # the radix passes. The dispatcher's other dtypes (float32, integer labels) keep numpy's ranks too.
    gen = np.random.default_rng(data.draw(st.integers(0, 2 ** 16)))
    y = np.round(gen.normal(size=n), int(gen.integers(0, 3)))
    preds = np.round(y + gen.normal(size=(n_repeats, n)), int(gen.integers(0, 3)))
    for cells, value in ((gen.uniform(size=preds.shape) < 0.1, np.nan), (gen.uniform(size=preds.shape) < 0.05, np.inf),
                         (gen.uniform(size=preds.shape) < 0.05, -np.inf), (gen.uniform(size=preds.shape) < 0.1, -0.0)):
        preds[cells] = value
    equal = gen.uniform(size=preds.shape) < 0.1
    preds[equal] = np.broadcast_to(y, preds.shape)[equal]
    y[gen.uniform(size=n) < 0.05] = np.nan
    y[gen.uniform(size=n) < 0.1] = 0.0
    expected = np.vstack([np.argsort(np.abs(y - p), kind="stable") for p in preds]).reshape(n_repeats, n)
    got = engine.residual_orders(y, preds)
    assert got.dtype == np.int64 and got.shape == (n_repeats, n)
    np.testing.assert_array_equal(got, expected)
    for other in (preds.astype(np.float32), np.nan_to_num(preds, posinf=9, neginf=-9).astype(np.int64)):
        reference = np.vstack([np.argsort(np.abs(y - p), kind="stable") for p in other]).reshape(n_repeats, n)
        np.testing.assert_array_equal(robustness._residual_orders(y, other), reference)
    labels = (y > 0).astype(np.int64)
    reference = np.vstack([np.argsort(np.abs(labels - p), kind="stable") for p in preds]).reshape(n_repeats, n)
    np.testing.assert_array_equal(robustness._residual_orders(labels, preds), reference)
    with pytest.raises(ValueError, match="column per entry"):
        engine.residual_orders(np.zeros(n + 1), preds)


def test_worst_fraction_scores_edges():
    y = np.array([1.0])
    got = engine.worst_fraction_scores("MSE", y, np.array([[3.0]]), np.array([[0]]), np.array([0, 1]))
    assert np.isnan(got[0, 0]) and got[0, 1] == 4.0
    with pytest.raises(ValueError, match="permutation"):
        engine.worst_fraction_scores("MSE", np.zeros(3), np.zeros((1, 3)), np.array([[0, 0, 1]]), np.array([1]))
    with pytest.raises(ValueError, match="shape"):
        engine.worst_fraction_scores("MSE", np.zeros(3), np.zeros((2, 3)), np.array([[0, 1, 2]]), np.array([1]))


@settings(max_examples=30, deadline=None)
@given(n_rows=st.integers(1, 600), n_cols=st.integers(1, 7), data=st.data())
def test_columns_gathered_from_rows_are_numpy_s_gather(n_rows, n_cols, data):
    # Rows in any order and repeated, across blocks of rows; columns in any order and repeated; NaN kept.
    gen = np.random.default_rng(data.draw(st.integers(0, 2 ** 16)))
    x = gen.normal(size=(n_rows, n_cols))
    x[gen.uniform(size=x.shape) < 0.1] = np.nan
    rows = gen.integers(0, n_rows, size=data.draw(st.integers(0, 700)))
    cols = data.draw(st.lists(st.integers(0, n_cols - 1), min_size=1, max_size=n_cols + 2))
    got = engine.gather_columns(x, rows, cols)
    assert got.flags.c_contiguous and got.shape == (len(cols), len(rows))
    assert got.tobytes() == np.ascontiguousarray(x[rows][:, cols].T).tobytes()
    with pytest.raises(ValueError, match="rows"):
        engine.gather_columns(x, np.array([0, n_rows]), cols)
