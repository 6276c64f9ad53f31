"""Importance bar charts of a wide table: drawing the figure beside computing what it shows.

A table of ROWS rows and 2,000 features and a ridge model on it. For the SHAP
bar chart ("shap_fi"), the permutation importance chart ("pfi") and the
interpreters' importance chart ("global_fi"), the seconds to build and render
the figure (``savefig`` to PNG, what a notebook does when it shows it) are
printed beside the seconds of the same chart on 20 features: a chart that draws
its leading features costs the same whatever the width. The SHAP values of the
2,000 features are printed too, as the work the figure comes with.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_importance_figures.py [ROWS]
"""

import io
import sys

import matplotlib.pyplot as plt
import numpy as np
from sklearn.linear_model import Ridge
from threadpoolctl import threadpool_limits

from _timing import best_time, print_ratio
from kelvra.explainer import PFI, SHAP
from kelvra.models import _interpret_plots

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
WIDE, NARROW = 2000, 20


def rendered(fig):
    fig.savefig(io.BytesIO(), format="png")
    plt.close(fig)


def charts(p):
    gen = np.random.default_rng(0)
    X = gen.normal(size=(ROWS, p))
    y = X @ gen.normal(size=p)
    model = Ridge().fit(X, y)
    seconds, record = best_time(lambda: SHAP(estimator=model, sample_size=ROWS).fit(X).global_explain_data(None),
                                repeats=1)
    pfi = PFI(model).fit(X, y).pfi()
    names = [f"x{j}" for j in range(p)]
    shares = gen.uniform(size=p)
    return seconds, {
        "shap_fi": lambda: rendered(SHAP.plot_shap(record, plot_type="bar")),
        "pfi": lambda: rendered(PFI.plot_fi(pfi)),
        "global_fi": lambda: rendered(_interpret_plots.importance_bars(names, shares / shares.sum(),
                                                                        "Feature Importance", None)),
    }


def main():
    with threadpool_limits(1):
        values, wide = charts(WIDE)
        _, narrow = charts(NARROW)
        print(f"SHAP values of {ROWS} rows x {WIDE} features (fit and explain): {values:.3f} s")
        for key in wide:
            # The ratio is the wide chart's seconds over the narrow one's: 1 when the width costs nothing.
            print_ratio(f"{key} figure", best_time(narrow[key])[0], best_time(wide[key])[0],
                        plain_name=f"{WIDE} features", engine_name=f"{NARROW} features")


if __name__ == "__main__":
    main()
