"""A reliability view asked again on the same scored rows: the interval models read back, not refitted.

20,000 scored rows of 10 features. Prints the time of a scored-data reliability
table whose interval models are fitted afresh (the kept fits emptied before
each call), of the same call asked again (the fit read back), and of the plain
scikit-learn fit of the two quantile models alone on the rows the study fits
them on; checks that the kept and the fresh fit give the same table.
"""

import numpy as np
from sklearn.ensemble import HistGradientBoostingRegressor

from _timing import best_time, print_ratio
from kelvra import precomputed_checks
from kelvra.diagnoser import _fit_memo

N_ROWS, N_FEATURES = 20_000, 10
REPEATS = 3


def main():
    gen = np.random.default_rng(0)
    x = gen.uniform(size=(N_ROWS, N_FEATURES))
    prediction = x[:, 0] + x[:, 1] ** 2
    y = prediction + gen.normal(scale=0.1 + x[:, 2], size=N_ROWS)
    scored = {"x": x, "y": y, "prediction": prediction, "task_type": "regression"}

    def fresh():
        _fit_memo.forget_fits()
        return precomputed_checks.test_reliability_table(**scored).data

    def kept():
        return precomputed_checks.test_reliability_table(**scored).data

    t_fresh, fresh_table = best_time(fresh, REPEATS)
    kept()
    t_kept, kept_table = best_time(kept, REPEATS)
    assert fresh_table.equals(kept_table)

    # The plain way: the two quantile models fitted on as many rows as the study fits them on
    # (67 % of the 60 % of the test rows that calibrate).
    rows = int(N_ROWS * 0.2 * 0.6 * 0.67)
    residual = (y - prediction)[:rows]

    def plain():
        return [HistGradientBoostingRegressor(max_depth=5, random_state=0, loss="quantile", quantile=level)
                .fit(x[:rows], residual) for level in (0.05, 0.95)]

    t_plain, _ = best_time(plain, REPEATS)
    print_ratio("reliability table asked again (fit read back)", t_kept, t_fresh, "fitted afresh",
                engine_name="kept")
    print_ratio("reliability table asked again (fit read back)", t_kept, t_plain,
                "scikit-learn's two quantile fits", engine_name="kept")


if __name__ == "__main__":
    main()
