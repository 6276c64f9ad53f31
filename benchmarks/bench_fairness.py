"""A user's first fairness call beside a pandas recount, and the fairness metrics of many
group pairs at many thresholds: the native engine against the plain pandas/numpy way
and fairlearn's MetricFrame.

First call: on the generated table of ``_user_table`` (100,000 and 1,000,000 rows x
52 columns, 20 % test rows) with XGB2 trained through ``Experiment``, the first
``model_fairness(show="metrics", metric="AIR")`` of a "gender" pair (the service
built anew each time) beside a pandas recount of the same AIR: the model's predict
of the test rows and the two groups' rates of favourable predictions. The call's
time is printed whole and without drawing its figure (a fixed cost of about 0.02 s
whatever the rows), the two ratios over the recount, and the AIR of both.

20 group pairs (four categorical columns of six levels: one reference level and five
protected levels each) x 100 thresholds x 1,000,000 rows, adverse impact ratio and
recall ratio.  Every path computes the same matrix of ratios, checked to agree.

- engine: ``Fairness._metric_matrix`` (the Python API, one engine call for all
  pairs and thresholds), and the bare engine call on prepared arrays;
- pandas/numpy: per threshold the 0/1 outcome, then per pair the four masked
  weight sums of the group-rate ratio (the way the per-pair calculators read);
- numpy, vectorised over pairs: per threshold one matrix product of the group
  columns with the outcome masks;
- fairlearn: per threshold one ``MetricFrame`` per categorical column
  (selection rate, true positive rate), ratios taken from ``by_group``.  One
  MetricFrame over a million rows takes seconds, so it is timed on a few
  thresholds and scaled to all of them (printed as such).
"""

import sys
import time
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.base import BaseEstimator, ClassifierMixin  # noqa: E402

from _timing import best_time  # noqa: E402
from _user_table import trained_experiment  # noqa: E402
from kelvra.diagnoser.fairness import views  # noqa: E402
from kelvra.diagnoser.fairness import Fairness  # noqa: E402
from kelvra.diagnoser.fairness import engine  # noqa: E402

FIRST_CALL_ROWS = tuple(int(n) for n in sys.argv[sys.argv.index("--rows") + 1].split(",")) \
    if "--rows" in sys.argv else (100_000, 1_000_000)
FIRST_CALL_REPEATS = 3
AIR_PAIR = {"group_category": ["gender"], "reference_group": ["male"], "protected_group": ["female"]}

N_ROWS = 1_000_000
N_COLUMNS, N_LEVELS = 4, 6  # 4 x 5 = 20 pairs
N_THRESHOLDS = 100
FAIRLEARN_THRESHOLDS = 2
REPEATS = 3


class StoredScores(ClassifierMixin, BaseEstimator):
    def __init__(self, proba=None):
        self.proba = proba

    def predict_proba(self, x):
        return np.column_stack([1 - self.proba, self.proba])


def make_data(seed=0):
    gen = np.random.default_rng(seed)
    frame = pd.DataFrame({f"c{k}": gen.integers(0, N_LEVELS, size=N_ROWS) for k in range(N_COLUMNS)})
    logit = sum(0.15 * frame[f"c{k}"] for k in range(N_COLUMNS)) - 1.5
    frame["target"] = (gen.uniform(size=N_ROWS) < 1 / (1 + np.exp(-logit))).astype(int)
    score = np.round(np.clip(0.35 * frame["target"] + 0.65 * gen.uniform(size=N_ROWS), 0, 1), 3)
    return frame, score


def fitted_diagnoser(frame, score):
    meta = {column: "categorical" for column in frame.columns}
    diagnoser = Fairness(StoredScores(score), ["c0"], "target", meta)
    diagnoser.fit(frame[["c0"]].to_numpy(), frame["target"].to_numpy(), ori_x=frame)
    for k in range(N_COLUMNS):
        diagnoser.add_reference(f"c{k}", 0)
        for level in range(1, N_LEVELS):
            diagnoser.add_protected(f"c{k}", level)
    return diagnoser


def rule(pro_num, pro_base, ref_num, ref_base):
    return 0.0 if pro_num == 0 or ref_num == 0 else (pro_num / pro_base) / (ref_num / ref_base)


def pandas_numpy(diagnoser, metric, thresholds):
    df = diagnoser.df
    score = df["Prediction"].to_numpy()
    positive = (df["target"] == 1).to_numpy()
    out = np.empty((len(thresholds), len(diagnoser.reference_groups)))
    for j, t in enumerate(thresholds):
        favourable = score >= t
        if metric == "adverse_impact_ratio":
            num, base = favourable, np.ones(len(score), dtype=bool)
        else:
            num, base = favourable & positive, positive
        for p, (ref, pro) in enumerate(zip(diagnoser.reference_groups, diagnoser.protected_groups)):
            w_ref, w_pro = df[ref].to_numpy(), df[pro].to_numpy()
            out[j, p] = rule(w_pro[num].sum(), w_pro[base].sum(), w_ref[num].sum(), w_ref[base].sum())
    return out


def numpy_matmul(W, ref, pro, score, positive, metric, thresholds):
    out = np.empty((len(thresholds), len(ref)))
    base = np.ones(len(score)) if metric == "adverse_impact_ratio" else positive.astype(float)
    base_sums = base @ W
    for j, t in enumerate(thresholds):
        num = (score >= t).astype(float) * base
        num_sums = num @ W
        pn, rn = num_sums[pro], num_sums[ref]
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = (pn / base_sums[pro]) / (rn / base_sums[ref])
        out[j] = np.where((pn == 0) | (rn == 0), 0.0, ratio)
    return out


def fairlearn_frames(frame, score, metric, thresholds):
    from fairlearn.metrics import MetricFrame, selection_rate, true_positive_rate

    function = selection_rate if metric == "adverse_impact_ratio" else true_positive_rate
    out = np.empty((len(thresholds), N_COLUMNS * (N_LEVELS - 1)))
    y_true = frame["target"].to_numpy()
    for j, t in enumerate(thresholds):
        y_pred = (score >= t).astype(int)
        for k in range(N_COLUMNS):
            by_group = MetricFrame(metrics=function, y_true=y_true, y_pred=y_pred,
                                   sensitive_features=frame[f"c{k}"].to_numpy()).by_group
            rates = by_group.to_numpy()
            reference = rates[0]
            for level in range(1, N_LEVELS):
                protected = rates[level]
                ratio = 0.0 if protected == 0 or reference == 0 else protected / reference
                out[j, k * (N_LEVELS - 1) + level - 1] = ratio
    return out


def report(name, seconds, engine_seconds, note=""):
    print(f"  {name:<34s} {seconds:9.3f} s   ratio {seconds / engine_seconds:7.1f}x {note}")


class FigureTimer:
    """Wall time spent drawing the per-pair bar figure (``views.plot_metrics``)."""

    def __init__(self):
        self.seconds = 0.0
        self._draw = views.plot_metrics

    def __enter__(self):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return self._draw(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
        views.plot_metrics = timed
        return self

    def __exit__(self, *exc):
        views.plot_metrics = self._draw


def first_fairness_call(exp):
    """(seconds, seconds drawing the figure, AIR) of a first AIR call on a service built anew."""
    exp._services.pop(("fairness", "xgb2"), None)
    with FigureTimer() as figure:
        start = time.perf_counter()
        result = exp.model_fairness(model="xgb2", show="metrics", metric="AIR", **AIR_PAIR)
        seconds = time.perf_counter() - start
    plt.close("all")
    assert result.msg is None, result.msg
    return seconds, figure.seconds, float(result.data["AIR"].iloc[0])


def pandas_air(exp):
    """(seconds, AIR): the test rows' predictions and the two groups' favourable rates, in pandas."""
    pipeline = exp._model_pipeline("xgb2")
    start = time.perf_counter()
    x, _, _ = pipeline.get_data(test=True)
    favourable = pipeline.estimator.predict_proba(x)[:, 1] >= 0.5
    gender = exp.data_api.dataset.data["gender"].iloc[pipeline.get_row_positions(test=True)].to_numpy()
    rates = pd.Series(favourable).groupby(gender).mean()
    air = float(rates["female"] / rates["male"])
    return time.perf_counter() - start, air


def first_call_main():
    print("first AIR call of a fairness service (XGB2, 52 columns, 20 % test rows):")
    for n_rows in FIRST_CALL_ROWS:
        exp = trained_experiment(n_rows)
        calls, recounts = [], []
        for _ in range(FIRST_CALL_REPEATS):  # alternating, best of each
            calls.append(first_fairness_call(exp))
            recounts.append(pandas_air(exp))
        seconds, drawing, air = min(calls)
        recount, recounted = min(recounts)
        print(f"  {n_rows:>9,} rows: first call {seconds:.3f} s ({drawing:.3f} s of it drawing the figure), "
              f"pandas recount {recount:.3f} s; ratio {seconds / recount:.2f}x, "
              f"{(seconds - drawing) / recount:.2f}x without the figure; AIR {air:.6f} / {recounted:.6f}")
        assert abs(air - recounted) < 1e-12


def main():
    warnings.simplefilter("ignore")
    first_call_main()
    if "--first-call" in sys.argv:
        return
    frame, score = make_data()
    diagnoser = fitted_diagnoser(frame, score)
    thresholds = np.linspace(0.01, 0.99, N_THRESHOLDS)
    W, ref, pro = diagnoser._group_arrays()
    positive = (frame["target"] == 1).to_numpy(np.uint8)
    print(f"{len(ref)} group pairs x {N_THRESHOLDS} thresholds x {N_ROWS:,} rows")
    for metric in ("adverse_impact_ratio", "recall_ratio"):
        print(f"{metric}:")
        api_time, api = best_time(lambda: diagnoser._metric_matrix(metric, 1, thresholds), REPEATS)
        columns = engine.weight_columns(W)
        raw_time, _ = best_time(lambda: engine.ratio_values(
            metric, score, None if metric == "adverse_impact_ratio" else positive, columns, ref, pro, thresholds),
            REPEATS)
        plain_time, plain = best_time(lambda: pandas_numpy(diagnoser, metric, thresholds), repeats=1)
        matmul_time, matmul = best_time(lambda: numpy_matmul(W, ref, pro, score, positive, metric, thresholds),
                                        repeats=1)
        np.testing.assert_allclose(api, plain, rtol=1e-9)
        np.testing.assert_allclose(api, matmul, rtol=1e-9)
        print(f"  {'engine (Fairness._metric_matrix)':<34s} {api_time:9.3f} s")
        print(f"  {'engine call on prepared arrays':<34s} {raw_time:9.3f} s")
        report("pandas/numpy, per pair", plain_time, api_time)
        report("numpy matrix product, per threshold", matmul_time, api_time)
        try:
            subset = thresholds[:: N_THRESHOLDS // FAIRLEARN_THRESHOLDS][:FAIRLEARN_THRESHOLDS]
            fairlearn_time, learned = best_time(lambda: fairlearn_frames(frame, score, metric, subset), repeats=1)
            fairlearn_time *= N_THRESHOLDS / len(subset)
            rows = [int(np.flatnonzero(thresholds == t)[0]) for t in subset]
            np.testing.assert_allclose(api[rows], learned, rtol=1e-9)
            report("fairlearn MetricFrame", fairlearn_time, api_time,
                   f"(timed on {len(subset)} of {N_THRESHOLDS} thresholds, scaled)")
        except ImportError:
            print("  fairlearn not installed: skipped")


if __name__ == "__main__":
    main()
