"""Training through the facade against the bare fit of the same model, at 1,000,000 x 52.

``model_train`` fits a model and scores it on its test and training rows for
the leaderboard. The scores come from the pipeline's one prediction of all its
rows (kept for the diagnoses) through the native metrics engine. Per task and
model this prints ``model_train``'s time beside the bare fit of the same
estimator on the same cached rows (ratio = train / fit, the target being at
most 1.2), and the scoring alone beside scikit-learn's scorers on the same
fitted model.

Usage: ``python benchmarks/bench_train_scoring.py [N_ROWS]`` (default 1,000,000).
"""

import time

import numpy as np
from sklearn.metrics import check_scoring

import kelvra
from bench_scale import N_ROWS, make_table
from kelvra.workflow.leaderboard_scores import native_scores

MODELS = ("glm", "xgb2")


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def scorer_record(pipeline, scoring):
    scorer = check_scoring(None, scoring=scoring)
    record = {}
    for side in ("test", "train"):
        x, y, w = pipeline.get_data(**{side: True})
        record.update({f"{side}_{k}": v for k, v in scorer(pipeline.estimator, x, y, sample_weight=w).items()})
    return record


def fresh_pipeline(api, model):
    """An untrained pipeline of the model, built as model_train builds it."""
    held = api.model_list
    api.model_list = [model]
    try:
        return api.model_prepare()[model]
    finally:
        api.model_list = held


def run_task(task, gen):
    exp = kelvra.Experiment()
    exp.data_loader(data=make_table(task, gen))
    exp.data_prepare(target="target", task_type=task, test_ratio=0.2, random_state=0, silent=True)
    api = exp.model_api
    classification = task == "classification"
    # The model-scale rows are cached by the dataset: built once before any timing.
    warm = api.make_pipeline(None)
    for part in ({"train": True}, {"test": True}, {}):
        warm.get_data(**part)
    for model in MODELS:
        # Two rounds, each a bare fit then model_train; the best of each is kept (a shared machine).
        train_time = fit_time = np.inf
        for _ in range(2):
            bare = fresh_pipeline(api, model)
            fit_time = min(fit_time, timed(lambda: bare.fit_model_scale(*bare.get_data(train=True)))[0])
            elapsed, result = timed(lambda: exp.model_train(model=[model]))
            assert not result.msg, result.msg
            train_time = min(train_time, elapsed)
        print(f"{task} {model}: model_train {train_time:.2f} s, bare fit {fit_time:.2f} s, "
              f"ratio {train_time / fit_time:.2f}x (target <= 1.2)")

        trained = api.custom_model_dict[model]
        fresh = api.make_pipeline(trained.estimator)  # no predictions kept yet
        native_time, native = timed(lambda: native_scores(fresh, api.dataset.scoring, classification))
        plain_time, plain = timed(lambda: scorer_record(trained, api.dataset.scoring))
        assert native is not None
        worst = max(abs(native[key] - plain[key]) for key in plain)
        print(f"  scoring both sides: native {native_time:.2f} s, scikit-learn scorers {plain_time:.2f} s, "
              f"ratio {plain_time / native_time:.1f}x; largest difference {worst:.1e}")


def main():
    gen = np.random.default_rng(0)
    for task in ("regression", "classification"):
        run_task(task, gen)


if __name__ == "__main__":
    main()
