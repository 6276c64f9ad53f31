"""The costs a diagnostic's own choices add, beside the plain scikit-learn / numpy way, one thread a side.

A table of N rows x 52 columns (40 normal, 9 integer codes, 3 one-hot), the
last 20 % the test rows; every measurement runs in a fresh interpreter, which
builds its table and model, makes a first untimed call on 25,000 of its rows
(what either side imports or builds once per session is then loaded, as in a
working notebook), then reads the peak growth of resident memory of one call
(the kernel's high-water mark, reset before the call) and takes the best time
of three. Each line prints the package's seconds and MB beside the peer's,
with the ratios (package over peer: 1.0x costs the same):

- ``reliability``: a classifier's reliability diagnoser fitted and asked for
  its table, diagram and scatter (``Reliability.fit``, ``get_result``,
  ``get_perf`` and ``get_calibration`` on the test rows, as the diagnose
  service asks them), given the predictions of every row as a pipeline holds
  them. Peer: the decision function of the test rows and one isotonic fit
  on 60 % of them (the calibration the diagnoser makes).
- ``robustness``: ``Robustness.fit`` with raw perturbation of every numerical
  feature, 5 levels x 10 repeats. Peer: the plain loop, a noisy copy of the
  test rows and one predict per level and repeat.
- ``ale``: ``ALE`` of one numerical feature on every row (``sample_size`` the
  rows). Peer: one copy of the rows, its column set to the lower and then the
  upper edge of each row's interval, scored each time, the differences
  averaged per interval.

The model is a histogram gradient-boosted classifier (20 trees) fitted on
20,000 rows.

Run: PYTHONPATH=src .venv/bin/python benchmarks/bench_choice_costs.py [N_ROWS ...] [--case NAME]
(default 100,000 and 1,000,000 rows, every case)
"""

import gc
import sys
import time

import numpy as np

from _memory import answered_as_child, cases_and_sizes, first_call, in_fresh_interpreter

CASES = ("reliability", "robustness", "ale")


def make_table(n_rows, seed=0):
    gen = np.random.default_rng(seed)
    x = np.empty((n_rows, 52))
    x[:, :40] = gen.normal(size=(n_rows, 40))
    x[:, 40:49] = gen.integers(0, 7, size=(n_rows, 9))
    x[:, 49:] = np.eye(3)[gen.integers(0, 3, size=n_rows)]
    signal = x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.2 * x[:, 40]
    y = (signal + gen.normal(size=n_rows) > 0).astype(float)
    return x, y


def model_of(x, y):
    from sklearn.ensemble import HistGradientBoostingClassifier

    return HistGradientBoostingClassifier(max_iter=20, random_state=0).fit(x[:20_000], y[:20_000])


def split(n_rows):
    n_test = n_rows // 5
    return np.arange(n_rows - n_test), np.arange(n_rows - n_test, n_rows)


# ---------------------------------------------------------------------------- the two sides of each case


def reliability_engine(x, y, model):
    from kelvra.diagnoser.reliability import Reliability

    train_idx, test_idx = split(len(y))
    prediction, proba = model.predict(x), model.predict_proba(x)[:, 1]

    def run():
        diagnoser = Reliability(model, task_type="classification")
        diagnoser.fit(x, y, prediction=prediction, prediction_proba=proba, train_idx=train_idx, test_idx=test_idx)
        table = diagnoser.get_result().value
        # What the service hands over: the held probabilities and scores and no rows, which they stand for
        # (a version without them asks the model, on the rows).
        held = getattr(diagnoser, "held_test_rows", lambda: None)()
        test_x = x[test_idx] if held is None else None
        extra = {} if held is None else {"prediction_proba": held[0], "scores": held[1]}
        diagnoser.get_perf(test_x, y[test_idx], bins=10, **extra)
        diagnoser.get_calibration(test_x, **extra)
        return table["Calibrated"]
    return run


def reliability_peer(x, y, model):
    from sklearn.isotonic import IsotonicRegression
    from sklearn.model_selection import train_test_split

    _, test_idx = split(len(y))

    def run():
        scores = model.decision_function(x[test_idx])
        _, calib = train_test_split(np.arange(len(test_idx)), test_size=0.6, random_state=0)
        IsotonicRegression(out_of_bounds="clip").fit(scores[calib], y[test_idx][calib])
    return run


ROBUSTNESS_LEVELS, ROBUSTNESS_REPEATS, NOISE_STEP = 5, 10, 0.1


def robustness_engine(x, y, model):
    from kelvra.diagnoser.robustness import Robustness

    train_idx, test_idx = split(len(y))
    names = [f"x{j}" for j in range(x.shape[1])]

    def run():
        diagnoser = Robustness(model, task_type="classification", method="raw", perturb_features=names[:40],
                               n_repeats=ROBUSTNESS_REPEATS, noise_step=NOISE_STEP, metric="AUC")
        diagnoser.fit(x, y, prediction=model.predict(x), prediction_proba=model.predict_proba(x)[:, 1],
                      train_idx=train_idx, test_idx=test_idx, feature_names=names)
        return diagnoser.perturb_result
    return run


def robustness_peer(x, y, model):
    from sklearn.metrics import roc_auc_score

    train_idx, test_idx = split(len(y))

    def run():
        test_x, test_y = x[test_idx], y[test_idx]
        scale = np.array([x[train_idx, j].std(ddof=1) for j in range(40)])
        scores = []
        for level in range(ROBUSTNESS_LEVELS):
            for seed in range(ROBUSTNESS_REPEATS if level else 1):
                noisy = test_x.copy()
                noise = np.random.default_rng(seed).standard_normal(size=(len(test_x), 40))
                noisy[:, :40] += noise * (scale * level * NOISE_STEP)
                scores.append(roc_auc_score(test_y, model.predict_proba(noisy)[:, 1]))
        return scores
    return run


def ale_engine(x, y, model):
    from kelvra.explainer import ALE

    def run():
        return ALE(model, sample_size=len(x)).fit(x).explain("X0").value["outputs"]
    return run


def ale_peer(x, y, model):
    def run():
        column = x[:, 0]
        edges = np.unique(np.quantile(column, np.linspace(0, 1, 21), method="inverted_cdf"))
        bins = np.clip(np.searchsorted(edges, column, side="left"), 1, len(edges) - 1)
        filled = x.copy()
        filled[:, 0] = edges[bins - 1]
        lower = model.predict_proba(filled)[:, 1]
        filled[:, 0] = edges[bins]
        upper = model.predict_proba(filled)[:, 1]
        effects = np.bincount(bins, weights=upper - lower) / np.maximum(np.bincount(bins), 1)
        return np.cumsum(effects)
    return run


# ---------------------------------------------------------------------------- measuring


# Calls timed per side (the first one's memory is read).
TIMED_CALLS = 3

# Rows of the first, untimed call of each side: it loads what either side imports when first called.
WARM_UP_ROWS = 25_000


def measure(case, side, n_rows):
    """Seconds and peak MB of one side of one case, in this (fresh) interpreter."""
    from threadpoolctl import threadpool_limits

    import kelvra.threads

    # The model first: the libraries load their thread pools with it, and the limits below hold pools
    # already running only (OpenMP started later would run the peer on every CPU).
    x, y = make_table(n_rows)
    model = model_of(x, y)
    kelvra.threads.set_num_threads(1)
    with threadpool_limits(1):
        make_call = globals()[f"{case}_{side}"]
        make_call(x[:WARM_UP_ROWS], y[:WARM_UP_ROWS], model)()
        call = make_call(x, y, model)
        gc.collect()
        seconds, mb = first_call(call)
        # The time is the best of a few calls: the least disturbed by other work on the machine.
        for _ in range(TIMED_CALLS - 1):
            gc.collect()
            start = time.perf_counter()
            call()
            seconds = min(seconds, time.perf_counter() - start)
    return {"seconds": seconds, "mb": mb}


def main(argv):
    if answered_as_child(argv, measure):
        return
    cases, sizes = cases_and_sizes(argv, CASES, [100_000, 1_000_000])
    for n_rows in sizes:
        for case in cases:
            got, peer = (in_fresh_interpreter(__file__, case, side, n_rows) for side in ("engine", "peer"))
            print(f"{case} at {n_rows:,} rows: package {got['seconds']:.2f} s, +{got['mb']:.0f} MB; "
                  f"peer {peer['seconds']:.2f} s, +{peer['mb']:.0f} MB; "
                  f"ratio {got['seconds'] / peer['seconds']:.2f}x time, "
                  f"{got['mb'] / max(peer['mb'], 1):.2f}x memory", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
