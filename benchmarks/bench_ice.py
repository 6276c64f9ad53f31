"""ICE figure: 2,000 curves on a 100-point grid, built and rendered (Agg).

The explainer's plot draws every curve as one line collection; the line-by-line
way makes one line artist per curve (what the plot did before), and
scikit-learn's ``PartialDependenceDisplay`` with ``kind="individual"`` draws
the same curves from the same dependence. The curves are computed once; only
the drawing is timed.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_ice.py
"""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.inspection import PartialDependenceDisplay, partial_dependence  # noqa: E402
from sklearn.linear_model import LinearRegression  # noqa: E402

from _timing import best_time, print_ratio  # noqa: E402
from kelvra.explainer import PDP  # noqa: E402

N, P, G = 2000, 5, 100


def rendered(draw):
    def run():
        fig = draw()
        fig.canvas.draw()
        plt.close(fig)
    return run


def main():
    gen = np.random.default_rng(0)
    X = gen.uniform(size=(N, P))
    y = X @ gen.normal(size=P) + 0.1 * gen.normal(size=N)
    model = LinearRegression().fit(X, y)
    explainer = PDP(model, grid=G, kind="individual").fit(X)
    result = explainer.explain("X0")
    grid = np.asarray(result.value["grid_values"][0])
    curves = np.asarray(result.value["outputs"]["individual"])[0]

    plt.show = lambda *args, **kwargs: None  # the plot shows its figure in a notebook only

    def line_by_line():
        fig, ax = plt.subplots(figsize=(8, 6))
        ax.plot(grid, curves.T, color="#1f77b4", alpha=0.2, linewidth=0.8)
        ax.plot(grid, curves.mean(axis=0), color="#ff7f0e", linewidth=2.5, label="Average")
        ax.legend(loc="best")
        fig.tight_layout()
        return fig

    sklearn_values = partial_dependence(model, X, [0], kind="individual", grid_resolution=G)

    def sklearn_display():
        fig, ax = plt.subplots(figsize=(8, 6))
        PartialDependenceDisplay([sklearn_values], features=[(0,)], feature_names=[f"X{j}" for j in range(P)],
                                 target_idx=0, deciles={0: np.quantile(X[:, 0], np.arange(0.1, 1, 0.1))},
                                 kind="individual", subsample=None).plot(ax=ax)
        return fig

    ours, _ = best_time(rendered(lambda: explainer.plot_ice(result, N)))
    plain, _ = best_time(rendered(line_by_line))
    print_ratio(f"ICE figure, {N} curves x {G} points", ours, plain, "line by line", engine_name="collection")
    theirs, _ = best_time(rendered(sklearn_display))
    print_ratio(f"ICE figure, {N} curves x {G} points", ours, theirs, "scikit-learn", engine_name="collection")


if __name__ == "__main__":
    main()
