"""The fairness service's feature re-binning search against the plain procedure.

A classification table of N_TEST test rows (5 numerical features, a two-level
"sex" column), a logistic model, two group pairs, and a search over 5 features
with bin counts (2, 3) each: 33 configurations (the original data included).

- service: ``FairnessAPI._get_binning_output`` (each feature's re-binned
  columns computed once per option, every configuration's group metrics on
  the fairness engine in one call).  Here every numerical feature is
  re-binned and "sex" has two values, so the rows fall into few cells that
  the search predicts and sums once each; the same search row by row (as it
  runs when a continuous column is left as it is) is timed too;
- plain: per configuration a deep-copied fairness table, the test matrix
  re-binned anew with one mask per bin, the model's prediction written into
  the table and ``metrics_calculation`` on it (the pandas way).

Both predict once per configuration, so the model's own predict calls are
timed too: the search's time over them says what the search adds.
"""

import copy
import itertools
import time

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

import kelvra.workflow.equity_service.equity_service as service
from kelvra.workflow.equity_service._row_cells import RowCells
from _timing import print_ratio
from kelvra.data.base import DataSet
from kelvra.diagnoser.fairness import Fairness
from kelvra.diagnoser.utils import Bucketing, get_scoring_metric
from kelvra.workflow.equity_service.equity_service import FairnessAPI
from kelvra.workflow.pipeline import ModelPipeline

N_TEST = 1_000_000
N_ROWS = N_TEST * 5 // 4  # test ratio 0.8
FEATURES = [f"x{j}" for j in range(5)]
BINNING = {feature: {"type": "quantile", "value": (2, 3)} for feature in FEATURES}


def make_api():
    gen = np.random.default_rng(0)
    frame = pd.DataFrame(gen.uniform(size=(N_ROWS, 5)), columns=FEATURES)
    frame["sex"] = gen.choice(["Female", "Male"], size=N_ROWS)
    logit = 2 * frame["x0"] - frame["x1"] + 0.5 * (frame["sex"] == "Male") - 0.4
    frame["label"] = (gen.uniform(size=N_ROWS) < 1 / (1 + np.exp(-logit))).astype(int)
    dataset = DataSet(data=frame)
    dataset.data_prepare(target_name="label", task_type="classification", test_ratio=0.8, random_state=0)
    model = LogisticRegression().fit(dataset.get_x(dataset.train_idx), dataset.get_y(dataset.train_idx))
    service.rank_features = lambda pipeline: (None, "not needed here")  # no importance ranking for a benchmark
    api = FairnessAPI(ModelPipeline(dataset=dataset, estimator=model), original_scale=True)
    api.set_groups(group_category=["sex"], reference_group=["Male"], protected_group=["Female"])
    return api


def plain_search(api, metric_name):
    tmp = Fairness(api.estimator, api.feature_names, api.target_name, api.meta_info, api.pipeline.dataset.yt)
    tmp.df = copy.deepcopy(api.fairness.df)
    for name in ("group_categories", "reference_groups", "reference_dict", "reference_value_dict",
                 "protected_groups", "initial_value_dict"):
        setattr(tmp, name, getattr(api.fairness, name))
    x0, y0, _ = api.pipeline.get_removed_data()
    _, _, scoring, _, _ = get_scoring_metric("ACC", average=True)
    # The class and cut-off the service's own search computes with.
    klass, cutoff = api._outcome(api.favorable_class, api.favorable_threshold)
    rows = []
    for setting in ["original", *itertools.product(*[(2, 3)] * len(FEATURES))]:
        x = np.array(x0, dtype=float)
        if setting != "original":
            for j, feature in enumerate(FEATURES):
                col = api.feature_names.index(feature)
                values = x[:, col].copy()
                ids = Bucketing(feature=feature, method="quantile", n_bins=setting[j], feature_names=api.feature_names,
                                feature_types=api.feature_types).get_group_idx(x)[0]
                for k in range(setting[j]):
                    if (ids == k).any():
                        values[ids == k] = values[ids == k].mean()
                x[:, col] = values
        proba = api.estimator.predict_proba(x)[:, -1]
        tmp.df["Prediction"] = proba
        perf = scoring(y0, (proba >= cutoff).astype(int))
        rows.append((tmp.metrics_calculation(metric=metric_name, favorable_class=klass,
                                             favorable_threshold=cutoff), perf))
    return rows


def main():
    api = make_api()
    x_test = np.asarray(api.pipeline.get_removed_data()[0], dtype=float)
    n_configs = 1 + 2 ** len(FEATURES)
    print(f"{n_configs} configurations over {len(x_test):,} test rows, {len(FEATURES)} features, 1 pair")

    start = time.perf_counter()
    for _ in range(n_configs):
        api.estimator.predict_proba(x_test)
    predict_time = time.perf_counter() - start

    start = time.perf_counter()
    table = api._get_binning_output("AIR", "ACC", BINNING)
    search_time = time.perf_counter() - start

    build = RowCells.build
    RowCells.build = classmethod(lambda cls, *args: None)
    start = time.perf_counter()
    by_rows = api._get_binning_output("AIR", "ACC", BINNING)
    rows_time = time.perf_counter() - start
    RowCells.build = build

    start = time.perf_counter()
    plain = plain_search(api, api.metric_dict["AIR"])
    plain_time = time.perf_counter() - start

    print(f"service {search_time:.2f} s (row by row {rows_time:.2f} s), plain {plain_time:.2f} s, "
          f"{n_configs} predicts {predict_time:.2f} s")
    plain_air = np.concatenate([np.asarray(values, dtype=float) for values, _ in plain])
    plain_perf = np.repeat([perf for _, perf in plain], len(plain_air) // len(plain))
    for label, output, seconds in (("binning search", table, search_time), ("row by row", by_rows, rows_time)):
        worst = float(np.nanmax(np.abs(output["AIR"].to_numpy() - plain_air)))
        worst_perf = float(np.nanmax(np.abs(output["ACC"].to_numpy() - plain_perf)))
        print_ratio(label, seconds, plain_time, "plain pandas", digits=2,
                    note=f"  (largest AIR difference {worst:.1e}, ACC {worst_perf:.1e})")
    print(f"row-by-row time over its {n_configs} predict calls ({predict_time:.2f} s): "
          f"{rows_time / predict_time:.2f}")

if __name__ == "__main__":
    main()
