"""GLM prediction of 1,000,000 x 52 rows: time and memory growth beside the one-shot way.

The one-shot way is what predictions used to do: recode unseen categories on a
copy of the rows, build the whole processed matrix, then one product. The
model reads the rows in place instead. Memory growth is the peak of numpy's
allocations during the call (tracemalloc), on top of the rows themselves.
"""

import tracemalloc

import numpy as np

from _timing import best_time, print_ratio
from kelvra.models.glm import GLMClassifier, GLMRegressor

N_ROWS = 1_000_000
LEVELS = [4, 6, 8, 12, 16, 24, 32, 50]  # eight nominal features among the 52


def make_data(gen):
    numeric = gen.normal(size=(N_ROWS, 52 - len(LEVELS)))
    nominal = np.column_stack([gen.integers(0, k, size=N_ROWS) for k in LEVELS]).astype(float)
    X = np.column_stack([numeric, nominal])
    y = numeric[:, :5].sum(axis=1) + (nominal[:, 0] == 2) + gen.normal(size=N_ROWS)
    types = ["numerical"] * numeric.shape[1] + ["categorical"] * len(LEVELS)
    return X, y, types


def peak_growth(func):
    tracemalloc.start()
    try:
        func()
        return tracemalloc.get_traced_memory()[1] / 1e6
    finally:
        tracemalloc.stop()


def main():
    gen = np.random.default_rng(0)
    X, y, types = make_data(gen)
    for label, make, target, score in (
            ("regressor", GLMRegressor, y, "predict"),
            ("classifier", GLMClassifier, (y > np.median(y)).astype(int), "decision_function")):
        model = make(feature_types=types).fit(X[:50_000], target[:50_000])
        predict = getattr(model, score)

        def one_shot():
            return model._get_processed_data(X) @ model.coef_ + model.intercept_

        t_model, values = best_time(lambda: predict(X))
        t_plain, expected = best_time(one_shot)
        assert np.allclose(values, expected, rtol=1e-12, atol=1e-12)
        grown, grown_plain = peak_growth(lambda: predict(X)), peak_growth(one_shot)
        print_ratio(f"GLM {label} {score}, {N_ROWS} x 52", t_model, t_plain, "one-shot design",
                    engine_name="in place", note=f"; memory growth {grown:.0f} MB against {grown_plain:.0f} MB")


if __name__ == "__main__":
    main()
