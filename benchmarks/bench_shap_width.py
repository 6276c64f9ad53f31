"""SHAP of a 100-tree random forest as the table widens, beside the shap library's tree explainer.

A table of ROWS rows and p features (p = 100, 300, 600), a regressor forest
of 100 trees fitted on it; every row is explained against every row as the
background. Three ways, each timed at every width:

1. ``SHAP(estimator=forest).fit(X).global_explain_data()``: the package's
   tree engine on the bare forest.
2. The same forest registered in an experiment (fitted on the original
   columns of the prepared table): its values, ``SHAP`` of the registered
   model's wrapper on the prepared rows, whose columns are traced to the
   user's features before the engine reads them; and the first
   ``model_explain(show="shap_fi")``, which also builds the service and
   draws a bar per feature.
3. ``shap.TreeExplainer(forest, data=<every row>,
   feature_perturbation="interventional").shap_values(X)``.

Each line prints the seconds of the package's way beside the library's as a
ratio, and the growth exponent of each way, the least-squares slope of log seconds
against log p over the three widths: 1 is linear in the
features, 2 quadratic. The forest's trees do not deepen with p at this row
count (each leaf holds a few of the rows), so a cost of trees x leaves x
background rows x features grows at most linearly. The registered forest's
lines also hold the check that each column the forest reads follows one
feature of the rows: the rows pass through the registered model's wrapper
once, and then through the forest's own steps twice, as they are and with
every column shuffled at once, so that the check too is linear in the
features (it passed the rows once per feature, each pass building a frame
of every column, and grew with the square of the features). The view's
figure draws a bar and a label per feature, which matplotlib lays out one
by one.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_shap_width.py [ROWS]
"""

import os
import sys
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor

from _timing import best_time, print_ratio
import kelvra
from kelvra.explainer import SHAP

WIDTHS = (100, 300, 600)
ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 50


def table(p, n=ROWS, seed=0):
    gen = np.random.default_rng(seed)
    X = gen.normal(size=(n, p))
    return X, X[:, 0] + X[:, 1] * X[:, 2] + gen.normal(size=n)


def engine_seconds(X, y):
    forest = RandomForestRegressor(100, random_state=0, n_jobs=1).fit(X, y)
    return best_time(lambda: SHAP(estimator=forest, sample_size=len(X)).fit(X).global_explain_data(None))[0]


def registered_seconds(X, y):
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])]).assign(y=y)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.2, silent=True)
    x_train, y_train, _ = exp.model_api.make_pipeline(None).get_raw_data(train=True)
    exp.register(RandomForestRegressor(100, random_state=0, n_jobs=1).fit(x_train, y_train), name="forest")

    def shap_fi():
        # The view's first call: the service and its explainer are built, as a user meets them.
        result = exp.model_explain(model="forest", show="shap_fi", sample_size=len(X))
        assert result.msg is None or "exact" in result.msg, result.msg
        return result

    view = best_time(shap_fi, repeats=1)[0]
    service = exp._services[("explain", "forest")][1]
    rows = service._get_data(use_test=False)[0]
    values = best_time(lambda: SHAP(estimator=service.estimator, sample_size=len(rows)).fit(rows)
                       .global_explain_data(None), repeats=1)[0]
    return view, values


def library_seconds(X, y):
    import shap

    forest = RandomForestRegressor(100, random_state=0, n_jobs=1).fit(X, y)

    def explain():
        masker = shap.maskers.Independent(X, max_samples=len(X))
        return shap.TreeExplainer(forest, data=masker, feature_perturbation="interventional").shap_values(
            X, check_additivity=False)

    return best_time(explain)[0]


def exponent(seconds):
    # The least-squares slope of log seconds against log features over every width.
    return float(np.polyfit(np.log(WIDTHS), np.log(seconds), 1)[0])


def main():
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; {ROWS} rows, 100 trees")
    warnings.filterwarnings("ignore")
    times = {"engine": [], "registered": [], "view": [], "library": []}
    for p in WIDTHS:
        X, y = table(p)
        start = time.perf_counter()
        times["engine"].append(engine_seconds(X, y))
        view, values = registered_seconds(X, y)
        times["view"].append(view)
        times["registered"].append(values)
        times["library"].append(library_seconds(X, y))
        library = times["library"][-1]
        print_ratio(f"{p} features, the bare forest", times["engine"][-1], library,
                    plain_name="shap TreeExplainer", engine_name="tree engine", ratio_digits=2)
        print_ratio(f"{p} features, the registered forest's values", values, library,
                    plain_name="shap TreeExplainer", engine_name="SHAP", ratio_digits=3)
        print_ratio(f"{p} features, the registered forest's shap_fi view (values and figure)", view, library,
                    plain_name="shap TreeExplainer", engine_name="shap_fi", ratio_digits=3,
                    note=f" (this width took {time.perf_counter() - start:.0f} s in all)")
    for name, label in (("engine", "tree engine, bare forest"), ("registered", "the registered forest's values"),
                        ("view", "shap_fi of the registered forest"), ("library", "shap TreeExplainer")):
        print(f"growth exponent in the features, {label}: {exponent(times[name]):.2f}")


if __name__ == "__main__":
    main()
