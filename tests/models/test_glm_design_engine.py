"""The native design-matrix engine against the encoder-per-feature path it replaces."""

import numpy as np
import pytest
from sklearn.preprocessing import OneHotEncoder

from kelvra._core import glm as engine


def layout(records):
    """(cols, offsets, categories) of records given as (column, categories or None)."""
    cols = np.array([col for col, _ in records], dtype=np.int64)
    levels = [np.asarray(cats, dtype=float) if cats is not None else np.empty(0) for _, cats in records]
    offsets = np.concatenate([[0], np.cumsum([len(level) for level in levels])]).astype(np.int64)
    return cols, offsets, np.concatenate(levels) if levels else np.empty(0)


def reference_design(X, records, encoders):
    """Per record X[:, [j]] or a zero column beside the drop-first one-hot encoding, joined side by side."""
    blocks = []
    n = X.shape[0]
    for (col, cats), encoder in zip(records, encoders):
        if cats is None:
            blocks.append(X[:, [col]])
        else:
            dense = encoder.transform(X[:, [col]].astype(int)).toarray()
            blocks.append(np.hstack([np.zeros((n, 1)), dense]))
    return np.hstack(blocks)


def fitted_encoders(X_train, records):
    return [OneHotEncoder(drop="first").fit(X_train[:, [col]]) if cats is not None else None
            for col, cats in records]


def make_case(gen, n, extra_columns=0):
    numeric = gen.normal(size=(n, 2))
    small = gen.choice([5.0, 1.0, 2.0], size=n)
    single = np.full(n, 3.0)  # one category: a block of one all-zero column
    wide = gen.integers(0, 12, size=n).astype(float)
    X = np.column_stack([numeric[:, 0], small, single, numeric[:, 1], wide, gen.normal(size=(n, extra_columns))])
    records = [(0, None), (1, np.unique(small)), (2, np.unique(single)), (3, None), (4, np.unique(wide))]
    return X, records


@pytest.mark.parametrize("n, extra", [(1, 0), (7, 0), (300, 2)])
def test_design_matrix_equals_the_encoder_path(n, extra):
    gen = np.random.default_rng(n)
    X, records = make_case(gen, n, extra)
    encoders = fitted_encoders(X, records)
    D, unseen = engine.design_matrix(X, *layout(records))
    assert unseen == -1
    assert np.array_equal(D, reference_design(X, records, encoders))


def test_integral_float_codes_and_truncation_match_the_encoder_path():
    X_train = np.array([[1.0], [2.0], [5.0]])
    records = [(0, [1.0, 2.0, 5.0])]
    encoders = fitted_encoders(X_train, records)
    # Integer-typed input, and without strict values truncated toward zero (1.7 -> 1).
    X = np.array([[1], [2], [5], [2]], dtype=np.int64)
    D, unseen = engine.design_matrix(X, *layout(records))
    assert unseen == -1
    assert np.array_equal(D, reference_design(X.astype(float), records, encoders))
    X = np.array([[1.7], [2.2], [5.9]])
    D, unseen = engine.design_matrix(X, *layout(records))
    assert unseen == -1
    assert np.array_equal(D, reference_design(X, records, encoders))


@pytest.mark.parametrize("value, strict, expected", [
    (7.0, False, 1),       # unseen category
    (np.nan, False, 1),    # NaN counts as unseen
    (np.inf, False, 1),
    (1.5, False, -1),      # truncated to 1 without strict
    (1.5, True, 1),        # not a whole number with strict
])
def test_unseen_values_report_their_record(value, strict, expected):
    records = [(0, None), (1, [1.0, 2.0])]
    X = np.array([[0.3, 1.0], [0.1, value]])
    _, unseen = engine.design_matrix(X, *layout(records), strict)
    assert unseen == expected


def test_strict_reports_non_finite_numerical_values():
    records = [(0, None), (1, [1.0, 2.0])]
    X = np.array([[np.nan, 1.0]])
    assert engine.design_matrix(X, *layout(records))[1] == -1
    assert engine.design_matrix(X, *layout(records), True)[1] == 0


def test_block_contributions_match_the_per_block_products():
    gen = np.random.default_rng(3)
    X, records = make_case(gen, 50)
    D, _ = engine.design_matrix(X, *layout(records))
    coef = gen.normal(size=D.shape[1])
    sizes = [1 if cats is None else len(cats) for _, cats in records]
    starts = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    C = engine.block_contributions(D, coef, starts)
    expected = np.column_stack([D[:, a:b] @ coef[a:b] for a, b in zip(starts[:-1], starts[1:])])
    np.testing.assert_allclose(C, expected, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(C.sum(axis=1), D @ coef, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("call, error", [
    (lambda: engine.design_matrix(np.zeros(3), *layout([(0, None)])), ValueError),
    (lambda: engine.design_matrix(np.zeros((2, 1)), *layout([(1, None)])), IndexError),
    (lambda: engine.design_matrix(np.zeros((2, 1)), np.array([0]), np.array([0, 2, 1]), np.zeros(1)),
     ValueError),
    (lambda: engine.block_contributions(np.zeros((2, 3)), np.zeros(2), np.array([0, 3])), ValueError),
    (lambda: engine.block_contributions(np.zeros((2, 3)), np.zeros(3), np.array([0, 2])), ValueError),
    # float column numbers and offsets are refused rather than truncated
    (lambda: engine.design_matrix(np.zeros((2, 2)), np.array([0.5]), np.array([0, 0]), np.zeros(0)), ValueError),
    (lambda: engine.design_matrix(np.zeros((2, 2)), np.array([0]), np.array([0.0, 1.0]), np.zeros(1)), ValueError),
])
def test_bad_shapes_are_refused(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("positions", [False, True])
@pytest.mark.parametrize("spread", [1.0, 1e6])  # codes 0..11 looked up in a table; codes 1e6 apart searched
def test_recoding_unseen_categories_equals_the_numpy_reading(positions, spread):
    gen = np.random.default_rng(4)
    X, records = make_case(gen, 200)
    X[:, 4] *= spread
    records[4] = (4, np.unique(X[:, 4]))
    X[:5, 1] = [0.0, 7.0, 7.0, 1.5, np.nan]     # unseen below and above, fractional, missing
    X[5:8, 4] = [12.0 * spread, -spread, 3.0 * spread]  # two unseen, one seen
    kept = X.copy()
    recoded, unseen = engine.recode_unseen(X, *layout(records), positions)
    assert np.array_equal(X, kept, equal_nan=True)  # the caller's array is not written
    expected = X.copy()
    counts = []
    for col, cats in records:
        if cats is None:
            counts.append(0)
            continue
        cats = np.asarray(cats, dtype=float)
        column = X[:, col]
        whole = np.isfinite(column) & (column == np.trunc(column))
        new = whole & ~np.isin(column, cats)
        counts.append(int(new.sum()))
        read = np.where(new, cats[0], column)
        if positions:
            read = np.where(whole, np.searchsorted(cats, read), read)
        expected[:, col] = read
    assert unseen.tolist() == counts and counts[1] == 3 and counts[4] == 2
    assert np.array_equal(recoded, expected, equal_nan=True)


@pytest.mark.parametrize("spread", [1.0, 1e6])
def test_linear_output_equals_the_recoded_design_times_the_coefficients(spread):
    gen = np.random.default_rng(5)
    X, records = make_case(gen, 300, extra_columns=1)
    X[:, 4] *= spread
    records[4] = (4, np.unique(X[:, 4]))
    X[:4, 1] = [0.0, 7.0, -3.0, 9.0]          # unseen codes read as the reference
    X[4:6, 4] = [13.0 * spread, -spread]
    cols, offsets, categories = layout(records)
    recoded, unseen = engine.recode_unseen(X, cols, offsets, categories)
    assert unseen.sum() == 6
    D, refused = engine.design_matrix(recoded, cols, offsets, categories, True)
    assert refused == -1
    coef = gen.normal(size=D.shape[1])
    values, refused = engine.linear_output(X, cols, offsets, categories, coef, 0.75)
    assert refused == -1
    np.testing.assert_allclose(values, D @ coef + 0.75, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("row, expected", [
    ([0.3, 1.0], -1),
    ([0.3, 7.0], -1),      # unseen: the reference level
    ([np.nan, 1.0], 0),    # missing number
    ([0.3, np.nan], 1),    # missing category
    ([0.3, np.inf], 1),
    ([0.3, 1.5], 1),       # a code that is not a whole number
])
def test_linear_output_reports_what_the_strict_design_refuses(row, expected):
    cols, offsets, categories = layout([(0, None), (1, [1.0, 2.0])])
    X = np.array([[0.1, 2.0], row])
    _, refused = engine.linear_output(X, cols, offsets, categories, np.ones(3))
    assert refused == expected


def test_linear_output_refuses_a_coefficient_count_other_than_the_design_width():
    with pytest.raises(ValueError, match="one entry per design column"):
        engine.linear_output(np.zeros((2, 2)), *layout([(0, None), (1, [1.0, 2.0])]), np.ones(2))
