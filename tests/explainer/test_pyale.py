"""The ALE computation against known effects and a direct numpy reading of the procedure."""

import numpy as np
import pandas as pd
import pytest

from kelvra import config
from kelvra.exceptions import KelvraError
from kelvra.explainer.PyALE import ale


@pytest.fixture
def frame():
    gen = np.random.default_rng(7)
    n = 400
    data = pd.DataFrame({"a": gen.uniform(size=n), "b": gen.uniform(size=n), "c": gen.normal(size=n),
                         "code": gen.integers(0, 4, size=n).astype(float)})
    data.loc[:40, "a"] = 0.5  # ties
    return data


def test_linear_effect_is_the_slope_times_the_grid_less_a_constant(models, frame):
    model = models.linear([3.0, -2.0, 0.5, 1.0])
    result = ale(X=frame, model=model, feature=["a"], feature_type="numerical", grid_size=10,
                 include_CI=False, plot=False)
    edges = np.asarray(result.index)
    np.testing.assert_array_equal(edges, np.unique(np.quantile(frame["a"], np.linspace(0, 1, 11),
                                                               method="inverted_cdf")))
    shifted = result["eff"].to_numpy() - 3.0 * edges
    np.testing.assert_allclose(shifted, shifted[0], atol=1e-12)
    assert result["size"].sum() == len(frame) and result.index.name == "a"
    # Centred: the count-weighted mean of the interval midpoints is zero.
    eff, size = result["eff"].to_numpy(), result["size"].to_numpy()[1:]
    assert abs(np.sum(size * (eff[:-1] + eff[1:]) / 2)) < 1e-9


def test_categorical_effect_follows_the_codes_and_frequencies(models, frame):
    model = models.Formula(lambda Z: np.array([0.0, 2.0, 1.0, 5.0])[Z[:, 3].astype(int)] + Z[:, 0])
    result = ale(X=frame, model=model, feature=["code"], feature_type="categorical",
                 encode_fun=lambda v: v, predictors=list(frame.columns), grid_size=99,
                 include_CI=False, plot=False)
    np.testing.assert_array_equal(result.index, [0, 1, 2, 3])
    counts = np.bincount(frame["code"].astype(int))
    expected = np.array([0.0, 2.0, 1.0, 5.0])
    expected = expected - counts @ expected / counts.sum()
    np.testing.assert_allclose(result["eff"], expected, atol=1e-12)
    np.testing.assert_array_equal(result["size"], counts)


def _overlapping_levels(codes_of, n=600, seed=3):
    """Three levels whose rows of "x" overlap in a chain: A on [0, 1), B on [0.5, 1.5), C on [1, 2)."""
    gen = np.random.default_rng(seed)
    level = gen.integers(0, 3, size=n)
    x = gen.uniform(size=n) + 0.5 * level
    kind = np.array([0.0, 1.0, 1.0])[gen.integers(0, 3, size=n)]  # a category column alike in every level
    return pd.DataFrame({"x": x, "kind": kind, "code": np.asarray(codes_of, dtype=float)[level]}), level


def test_a_category_is_chained_by_how_alike_its_levels_rows_are(models):
    # The levels' codes put B last (A 0, C 1, B 2); their rows chain A - B - C.
    frame, level = _overlapping_levels([0, 2, 1])
    gain = np.array([0.0, 3.0, 1.0])  # per code: A 0, C 3, B 1
    model = models.Formula(lambda Z: Z[:, 0] * gain[Z[:, 2].astype(int)])
    result = ale(X=frame, model=model, feature=["code"], feature_type="categorical", encode_fun=lambda v: v,
                 grid_size=3, categorical_predictors=["kind"])
    x, counts = frame["x"].to_numpy(), np.bincount(level)
    # A step's effect is the mean of x over the rows of both levels times the change of gain.
    a_b = x[level != 2].mean() * (gain[2] - gain[0])
    b_c = x[level != 0].mean() * (gain[1] - gain[2])
    along = np.array([0.0, a_b, a_b + b_c])  # A, B, C
    along -= counts @ along / len(x)
    np.testing.assert_allclose(result["eff"], along[[0, 2, 1]], atol=1e-12)  # codes 0 (A), 1 (C), 2 (B)


@pytest.mark.parametrize("codes_of", [[0, 1, 2], [1, 0, 2], [2, 1, 0], [0, 2, 1], [1, 2, 0], [2, 0, 1]])
def test_a_categorys_effect_does_not_depend_on_its_codes(models, codes_of):
    reference, level = _overlapping_levels([0, 1, 2])
    frame, _ = _overlapping_levels(codes_of)
    effect = np.array([0.0, 2.0, -1.0])

    def formula(codes_of):
        to_level = np.argsort(codes_of)
        return lambda Z: np.sin(3 * Z[:, 0]) * effect[to_level[Z[:, 2].astype(int)]] + Z[:, 0] * Z[:, 1]

    expected = ale(X=reference, model=models.Formula(formula([0, 1, 2])), feature=["code"],
                   feature_type="categorical", grid_size=3, categorical_predictors=["kind"])
    got = ale(X=frame, model=models.Formula(formula(codes_of)), feature=["code"], feature_type="categorical",
              grid_size=3, categorical_predictors=["kind"])
    # Level i is coded codes_of[i]: its effect is found at that code.
    np.testing.assert_array_equal(got["eff"].to_numpy()[codes_of], expected["eff"].to_numpy())
    np.testing.assert_array_equal(got["size"].to_numpy()[codes_of], expected["size"].to_numpy())


def test_a_category_of_many_levels_is_chained_without_a_table_per_column():
    import tracemalloc

    from kelvra.explainer.PyALE._level_chain import level_chain

    gen = np.random.default_rng(0)
    n_levels, n_rows = 600, 3000
    matrix = gen.normal(size=(n_rows, 50))
    position = np.r_[np.arange(n_levels), gen.integers(0, n_levels, size=n_rows - n_levels)]
    matrix[:, 0] = position
    tracemalloc.start()
    try:
        chain = level_chain(matrix, 0, position, np.bincount(position).astype(float))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(np.sort(chain), np.arange(n_levels))
    # A level-by-level table for each of the 49 columns at once would be 141 MB.
    assert peak < 100e6, peak / 1e6


def test_pair_effects_additive_zero_product_bilinear(models, frame):
    additive = models.Formula(lambda Z: Z[:, 0] ** 2 + np.sin(3 * Z[:, 1]))
    surface = ale(X=frame, model=additive, feature=["a", "b"], grid_size=8, include_CI=False, plot=False)
    assert surface.index.name == "a" and surface.columns.name == "b"
    np.testing.assert_allclose(surface.to_numpy(), 0, atol=1e-12)

    gen = np.random.default_rng(1)
    uniform = pd.DataFrame(gen.uniform(size=(3000, 2)), columns=["a", "b"])
    product = models.Formula(lambda Z: 4 * Z[:, 0] * Z[:, 1])
    surface = ale(X=uniform, model=product, feature=["a", "b"], grid_size=10, include_CI=False, plot=False)
    za, zb = np.asarray(surface.index), np.asarray(surface.columns)
    expected = 4 * np.outer(za - uniform["a"].mean(), zb - uniform["b"].mean())
    np.testing.assert_allclose(surface.to_numpy(), expected, atol=0.03)


def test_constant_column_gives_one_grid_value_without_effect(models, frame):
    data = frame.assign(a=1.5)
    one = ale(X=data, model=models.linear([1, 1, 1, 1]), feature=["a"], grid_size=5)
    assert list(one.index) == [1.5] and list(one["eff"]) == [0.0]
    pair = ale(X=data, model=models.linear([1, 1, 1, 1]), feature=["a", "b"], grid_size=5)
    assert pair.shape[0] == 1 and np.all(pair.to_numpy() == 0)


def test_small_effects_take_one_predict_call_split_only_at_the_row_cap(models, frame, monkeypatch):
    model = models.Formula(lambda Z: Z[:, 0] * Z[:, 1])
    ale(X=frame, model=model, feature=["a"], grid_size=5)
    ale(X=frame, model=model, feature=["a", "b"], grid_size=5)
    assert model.calls == [2 * len(frame), 4 * len(frame)]
    reference = ale(X=frame, model=model, feature=["a", "b"], grid_size=5)
    monkeypatch.setattr(config, "EXPLAIN_MAX_BATCH_ROWS", 300)
    model.calls = []
    split = ale(X=frame, model=model, feature=["a", "b"], grid_size=5)
    assert max(model.calls) <= 300 and sum(model.calls) == 4 * len(frame)
    pd.testing.assert_frame_equal(split, reference)


def test_model_columns_follow_predictors(models, frame):
    model = models.Formula(lambda Z: 10 * Z[:, 0])  # the first predictor is "b" here
    result = ale(X=frame, model=model, feature=["b"], predictors=["b", "a", "c", "code"], grid_size=4)
    edges = np.asarray(result.index)
    shifted = result["eff"].to_numpy() - 10 * edges
    np.testing.assert_allclose(shifted, shifted[0], atol=1e-12)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(include_CI=True), "include_CI"),
        (dict(plot=True), "plot"),
        (dict(grid_size=0), "grid_size should be a positive integer."),
        (dict(feature=["zz"]), "Unknown feature: zz."),
        (dict(feature=["a", "b", "c"]), "one or two"),
        (dict(feature_type="ordinal"), "feature_type"),
        (dict(X="not a frame"), "DataFrame"),
        (dict(X=pd.DataFrame({"a": [], "b": []})), "at least one row"),
    ],
)
def test_bad_requests_raise(models, frame, kwargs, message):
    call = dict(X=frame, model=models.linear([1, 1, 1, 1]), feature=["a"], grid_size=5)
    call.update(kwargs)
    with pytest.raises(KelvraError, match=message):
        ale(**call)


def test_filled_batches_are_held_one_at_a_time(models, monkeypatch):
    import tracemalloc

    # Wide rows, so that a batch of filled copies outweighs everything else the effect allocates.
    x = np.random.default_rng(3).normal(size=(2_000, 200))
    data = pd.DataFrame(x, columns=[f"f{j}" for j in range(200)], copy=False)
    model = models.Formula(lambda Z: Z[:, 0] * Z[:, 1])
    reference = ale(X=data, model=model, feature=["f0", "f1"], grid_size=5)
    monkeypatch.setattr(config, "EXPLAIN_MAX_BATCH_ROWS", 1_000)
    batch_bytes = 1_000 * 200 * 8
    tracemalloc.start()
    try:
        split = ale(X=data, model=model, feature=["f0", "f1"], grid_size=5)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1.5 * batch_bytes, peak / batch_bytes
    pd.testing.assert_frame_equal(split, reference)


def test_a_large_table_is_scored_one_aligned_copy_at_a_time(models, frame, monkeypatch):
    from kelvra.explainer.PyALE import _effects

    model = models.Formula(lambda Z: Z[:, 0] * Z[:, 1] + np.sin(Z[:, 3]))
    reference = [ale(X=frame, model=model, feature=feature, feature_type=kind, grid_size=5)
                 for feature, kind in ((["a"], "numerical"), (["code"], "categorical"), (["a", "b"], "numerical"))]
    monkeypatch.setattr(_effects, "_ONE_CALL_CELLS", 100)
    monkeypatch.setattr(_effects, "_SLICE_ALIGN", 64)
    model.calls = []
    split = [ale(X=frame, model=model, feature=feature, feature_type=kind, grid_size=5)
             for feature, kind in ((["a"], "numerical"), (["code"], "categorical"), (["a", "b"], "numerical"))]
    # 400 rows: slices of 448 (seven blocks of 64), the last one what is left.
    # Each step scores the rows of its two levels twice: every row but those of the chain's two ends, twice over.
    from kelvra.explainer.PyALE._level_chain import level_chain

    codes = frame["code"].to_numpy().astype(int)
    counts = np.bincount(codes)
    chain = level_chain(frame.to_numpy(), 3, codes, counts)
    n_categorical = 2 * (2 * len(frame) - counts[chain[0]] - counts[chain[-1]])
    assert model.calls == [448, 352] + [448] * (n_categorical // 448) + [n_categorical % 448] + [448] * 3 + [256]
    for got, expected in zip(split, reference):
        pd.testing.assert_frame_equal(got, expected)


def test_the_filled_rows_held_are_one_copy_of_a_large_table(models):
    import tracemalloc

    x = np.random.default_rng(4).normal(size=(2_000, 200))  # 400,000 values a copy: four make a large effect
    data = pd.DataFrame(x, columns=[f"f{j}" for j in range(200)], copy=False)
    model = models.Formula(lambda Z: Z[:, 0] * Z[:, 1])
    tracemalloc.start()
    try:
        ale(X=data, model=model, feature=["f0", "f1"], grid_size=5)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    copy_bytes = 2_048 * 200 * 8
    assert peak < 1.5 * copy_bytes, peak / copy_bytes
    assert model.calls == [2_048] * 3 + [8_000 - 3 * 2_048]
