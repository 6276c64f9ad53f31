"""Gaussian kernel density curves: the native engine against scipy's gaussian_kde, and the
resilience shift-density figure drawn from it against seaborn's kdeplot.

The shift table of a 1,000,000-row data set with a 20% test part: 200,000 test rows,
180,000 remaining and 20,000 worst samples, one numeric feature.
  * engine: Scott's bandwidth and the density on seaborn's 200-point grid, for each
    sample; on one thread and on the package's thread setting. scipy: gaussian_kde(values)(grid).
  * figure: ``draw_density_lines`` against ``sns.kdeplot(..., common_norm=False)`` on
    the same table and a new figure each (the curves are built, not rasterised).
Checks that both give the same densities, then prints the times and ratios.
"""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import seaborn as sns  # noqa: E402
from scipy.stats import gaussian_kde  # noqa: E402

from _timing import best_time, print_ratio  # noqa: E402
from kelvra._core import density as engine  # noqa: E402
from kelvra.threads import get_num_threads  # noqa: E402
from kelvra.workflow._density_lines import draw_density_lines  # noqa: E402

N_REMAINING, N_WORST = 180_000, 20_000
GRIDSIZE = 200
REPEATS = 3


def grid_of(values, bandwidth):
    return np.linspace(values.min() - 3 * bandwidth, values.max() + 3 * bandwidth, GRIDSIZE)


def scipy_curves(samples):
    curves = []
    for values in samples:
        kde = gaussian_kde(values)
        grid = grid_of(values, np.sqrt(kde.covariance.squeeze()))
        curves.append(kde(grid))
    return curves


def engine_curves(samples, n_threads):
    curves = []
    for values in samples:
        bandwidth = engine.scott_bandwidth(values)
        curves.append(engine.gaussian_kde(values, grid_of(values, bandwidth), bandwidth, n_threads=n_threads))
    return curves


def figure_time(draw, table):
    def run():
        figure = plt.figure()
        draw(plt.gca(), table)
        plt.close(figure)
    return best_time(run, REPEATS)[0]


def main():
    gen = np.random.default_rng(0)
    remaining = gen.normal(size=N_REMAINING)
    worst = gen.normal(1.0, 1.5, size=N_WORST)
    samples = [remaining, worst]
    print(f"{N_REMAINING:,} remaining and {N_WORST:,} worst values, {GRIDSIZE}-point grids; "
          f"package threads {get_num_threads()}")

    scipy_seconds, expected = best_time(lambda: scipy_curves(samples), REPEATS)
    for label, n_threads in (("one thread", 1), ("package threads", 0)):
        seconds, got = best_time(lambda: engine_curves(samples, n_threads), REPEATS)
        for g, e in zip(got, expected):
            np.testing.assert_allclose(g, e, rtol=1e-12, atol=1e-14 * e.max())
        print_ratio(f"density curves, {label}", seconds, scipy_seconds, "scipy gaussian_kde")

    labels = pd.Categorical.from_codes(np.r_[np.zeros(N_REMAINING, np.int8), np.ones(N_WORST, np.int8)],
                                       categories=["90%-Remaining Sample", "10%-Worst Sample"])
    table = pd.DataFrame({"x0": np.r_[remaining, worst], "resi_type_": labels})
    seaborn_seconds = figure_time(lambda ax, t: sns.kdeplot(data=t, x="x0", hue="resi_type_", common_norm=False,
                                                            warn_singular=False, ax=ax), table)
    native_seconds = figure_time(lambda ax, t: draw_density_lines(ax, t, "x0", "resi_type_"), table)
    print_ratio("shift-density figure", native_seconds, seaborn_seconds, "seaborn kdeplot")


if __name__ == "__main__":
    main()
