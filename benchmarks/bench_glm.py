"""GLM processed matrix and unseen categories: the native engine against the per-feature numpy path.

The reference is the path the engine replaces: for each feature, its column
(numerical) or a zero column beside its drop-first one-hot encoding
(categorical), joined with np.hstack; and each feature's contribution as
D[:, block] @ coef[block].
"""

import numpy as np
from sklearn.preprocessing import OneHotEncoder

from _timing import best_time, print_ratio
from kelvra._core import glm as engine


def make_data(n, gen):
    levels = [5, 8, 12, 20, 35, 50]
    numeric = gen.normal(size=(n, 14))
    categorical = np.column_stack([gen.integers(0, k, size=n) for k in levels]).astype(float)
    X = np.column_stack([numeric, categorical])
    records = [(j, None) for j in range(14)] + [(14 + i, np.arange(k, dtype=float)) for i, k in enumerate(levels)]
    return X, records


def layout(records):
    cols = np.array([col for col, _ in records], dtype=np.int64)
    levels = [cats if cats is not None else np.empty(0) for _, cats in records]
    offsets = np.concatenate([[0], np.cumsum([len(level) for level in levels])]).astype(np.int64)
    return cols, offsets, np.concatenate(levels)


def reference_design(X, records, encoders):
    n = X.shape[0]
    blocks = []
    for (col, cats), encoder in zip(records, encoders):
        if cats is None:
            blocks.append(X[:, [col]])
        else:
            blocks.append(np.hstack([np.zeros((n, 1)), encoder.transform(X[:, [col]].astype(int)).toarray()]))
    return np.hstack(blocks)


def reference_recode(X, records):
    out = X.copy()
    for col, cats in records:
        if cats is not None:
            column = out[:, col]
            column[~np.isin(column, cats)] = cats[0]
    return out


def main():
    gen = np.random.default_rng(0)
    for n in (100_000, 1_000_000):
        X, records = make_data(n, gen)
        encoders = [OneHotEncoder(drop="first").fit(X[:, [col]]) if cats is not None else None
                    for col, cats in records]
        cols, offsets, categories = layout(records)
        repeats = 3 if n <= 100_000 else 1
        t_engine, (D, unseen) = best_time(lambda: engine.design_matrix(X, cols, offsets, categories, True), repeats)
        t_ref, D_ref = best_time(lambda: reference_design(X, records, encoders), repeats)
        assert unseen == -1 and np.array_equal(D, D_ref)
        print_ratio(f"design matrix, n={n}, 20 features (6 categorical, 5-50 levels)", t_engine, t_ref, "scikit-learn")

        # A tenth of the rows of each categorical feature hold an unseen code, read as the reference.
        unseen_X = X.copy()
        for col, cats in records[14:]:
            rows = gen.random(n) < 0.1
            unseen_X[rows, col] = len(cats) + gen.integers(0, 3, size=rows.sum())
        t_engine, (R, counts) = best_time(lambda: engine.recode_unseen(unseen_X, cols, offsets, categories), repeats)
        t_ref, R_ref = best_time(lambda: reference_recode(unseen_X, records), repeats)
        assert np.array_equal(R, R_ref) and counts.sum() > 0
        print_ratio(f"unseen categories as the reference, n={n}", t_engine, t_ref)

        coef = gen.normal(size=D.shape[1])
        sizes = [1 if cats is None else len(cats) for _, cats in records]
        starts = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
        t_engine, C = best_time(lambda: engine.block_contributions(D, coef, starts), repeats)
        t_ref, C_ref = best_time(lambda: np.column_stack(
            [D[:, a:b] @ coef[a:b] for a, b in zip(starts[:-1], starts[1:])]), repeats)
        np.testing.assert_allclose(C, C_ref, rtol=1e-12, atol=1e-12)
        print_ratio(f"per-feature contributions, n={n}", t_engine, t_ref)


if __name__ == "__main__":
    main()
