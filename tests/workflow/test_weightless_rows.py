"""Rows of weight 0 count for nothing in the region and segment views of a weighted table."""

import contextlib
import io
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error

import kelvra


@pytest.fixture(scope="module")
def weighted_experiment():
    # Every row with x0 < 5 weighs 0, and there the model errs most.
    gen = np.random.default_rng(0)
    n = 500
    frame = pd.DataFrame({"x0": gen.uniform(0, 19, n), "x1": gen.normal(size=n)})
    frame["y"] = np.sin(frame.x0 / 3) + frame.x1 + gen.normal(size=n) * (1 + 2 * (frame.x0 < 5))
    frame["w"] = np.where(frame.x0 < 5, 0.0, gen.uniform(0.5, 2.0, n))
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", sample_weight="w", test_ratio=0.3, random_state=0)
        exp.model_train(model=["glm", "xgb2"])
    return exp, frame


def _quiet(call, **options):
    with contextlib.redirect_stdout(io.StringIO()):
        return call(model="glm", **options)


@pytest.mark.parametrize("show, kind", [("frailzone", "weak"), ("overfit", "overfit")])
def test_no_region_of_weightless_rows_is_listed_and_the_message_says_why(weighted_experiment, show, kind):
    res = _quiet(weighted_experiment[0].model_diagnose, show=show, slice_features=["x0"], original_scale=True)
    assert res.msg is not None and "only rows of weight 0, which count for nothing" in res.msg
    assert f"never {kind}" in res.msg
    if res.data is not None:
        for cell in res.data["x0"]:
            upper = float(re.findall(r"[-\d.]+", cell)[1])
            assert upper > 5.0, f"{cell} lies among the rows of weight 0"


def test_a_segment_that_weighs_nothing_says_so_and_others_are_weighted(weighted_experiment):
    exp = weighted_experiment[0]
    table = _quiet(exp.segmented_diagnose, show="segment_table", segment_feature="x0", segment_method="uniform",
                   segment_bins=4, original_scale=True).data
    for segment_id, cell in zip(table["Segment ID"], table["Segment"]):
        res = _quiet(exp.segmented_diagnose, show="accuracy_table", segment_id=int(segment_id))
        upper = float(re.findall(r"[-\d.]+", cell)[1])
        if upper <= 5.0:
            assert "The segment's training and test rows all weigh 0" in res.msg
            assert pd.to_numeric(res.data.stack(), errors="coerce").isna().all()
        else:
            assert "weigh 0" not in res.msg
            assert not pd.to_numeric(res.data.stack(), errors="coerce").isna().any()


def _weighted_gap(exp, frame, model, lower, upper, closed):
    """Weighted test MSE minus weighted training MSE of the rows in the bin, from the model's own
    predictions and the weight column: NaN where a part's rows there weigh 0 in total or where one has none."""
    pipeline = exp._model_pipeline(model)
    parts = []
    for part in ("test", "train"):
        x, y, _ = pipeline.get_data(**{part: True})
        rows = frame.iloc[exp.dataset.part_positions(part)].reset_index(drop=True)
        inside = ((rows["x0"] >= lower) & ((rows["x0"] <= upper) if closed else (rows["x0"] < upper))).to_numpy()
        parts.append((np.asarray(y)[inside], pipeline.estimator.predict(x)[inside], rows["w"].to_numpy()[inside]))
    if any(len(w) and not w.sum() > 0 for _, _, w in parts):
        return np.nan
    if any(not len(w) for _, _, w in parts):
        return np.nan
    (test_y, test_pred, test_w), (train_y, train_pred, train_w) = parts
    return mean_squared_error(test_y, test_pred, sample_weight=test_w) - mean_squared_error(
        train_y, train_pred, sample_weight=train_w)


def test_compared_overfit_curves_leave_weightless_bins_without_a_score_and_say_why(weighted_experiment):
    exp, frame = weighted_experiment
    # min_samples past the test rows: no bin is merged into a region, so every point shows its own bin's gap.
    with contextlib.redirect_stdout(io.StringIO()):
        res = exp.model_compare(models=["glm", "xgb2"], show="overfit", slice_feature="x0", bins=10,
                                min_samples=10_000, original_scale=True)
    test_x0 = frame["x0"].iloc[exp.dataset.part_positions("test")]
    edges = np.linspace(test_x0.min(), test_x0.max(), 11)
    weightless = {}
    for model in ("glm", "xgb2"):
        curve = res.data[res.data["Model"] == model]
        assert len(curve) == 1000
        points = curve["x0"].to_numpy()
        bins = np.minimum(np.searchsorted(edges, points, side="right") - 1, 9)
        # A point's gap is its bin's: recounted once a bin (ten recounts, not one a point).
        gaps = {b: _weighted_gap(exp, frame, model, edges[b], edges[b + 1], b == 9) for b in set(bins.tolist())}
        expected = np.array([gaps[b] for b in bins.tolist()])
        np.testing.assert_allclose(curve["MSE Gap"].to_numpy(dtype=float), expected, rtol=1e-9, equal_nan=True)
        # The low bins hold only rows of weight 0, the others weigh theirs.
        assert np.isnan(expected[points < 3.5]).all() and not np.isnan(expected[points > 5]).any()
        weightless[model] = sorted(set(bins[np.isnan(expected)]))
    assert res.msg.endswith(": the train and test samples there all weigh 0, and rows of weight 0 count for "
                            "nothing.")
    for model in ("glm", "xgb2"):
        # The message names each bin without a gap by bounds that hold only rows of weight 0.
        named = re.findall(r"\[([\d.]+), ([\d.]+)\)", res.msg.split(f"{model} over the x0 ")[1].split(";")[0])
        assert len(named) == len(weightless[model])
        for lower, upper in named:
            inside = (frame["x0"] >= float(lower)) & (frame["x0"] < float(upper))
            assert inside.any() and (frame.loc[inside, "w"] == 0).all()


def _worst_scores_recounted(exp, frame, model, ratio=0.1, step=0.1, repeats=10):
    """(noise level, repeat) -> the weighted MSE of the worst ``ratio`` of the test rows, NaN where they all
    weigh 0: the test rows get every feature's Gaussian noise drawn from the repeat's seed, scaled by the
    level and the training spread, and the worst rows are those of largest unweighted absolute residual."""
    pipeline = exp._model_pipeline(model)
    train_x = np.asarray(pipeline.get_data(train=True)[0], dtype=float)
    test_x, test_y, _ = pipeline.get_data(test=True)
    test_x, test_y = np.asarray(test_x, dtype=float), np.ravel(test_y)
    test_w = frame["w"].to_numpy()[exp.dataset.part_positions("test")]
    spread = np.std(train_x, axis=0, ddof=1)
    count = int(len(test_y) * ratio)
    scores = {}
    for level in range(5):
        for seed in range(repeats):
            noise = np.random.default_rng(seed).standard_normal(test_x.shape) * (step * level * spread)
            rows = test_x + noise if level else test_x
            pred = np.ravel(pipeline.estimator.predict(rows))
            worst = np.argsort(np.abs(test_y - pred))[::-1][:count]
            scores[round(level * step, 4), seed] = (mean_squared_error(test_y[worst], pred[worst],
                                                                       sample_weight=test_w[worst])
                                                    if test_w[worst].sum() > 0 else np.nan)
    return scores


def _levels_text(levels):
    return ("noise level " if len(levels) == 1 else "noise levels ") + ", ".join(f"{v:g}" for v in levels)


def test_worst_sample_scores_whose_rows_all_weigh_0_are_shown_without_one_and_the_message_says_why(
        weighted_experiment):
    exp, frame = weighted_experiment
    models = ("glm", "xgb2")
    with contextlib.redirect_stdout(io.StringIO()):
        single = exp.model_diagnose(model="glm", show="robustness_perf_worst")
        compared = exp.model_compare(models=list(models), show="robustness_perf_worst")
    weightless = {}
    for model, table in [("glm", single.data)] + [(m, compared.data[compared.data["Model"] == m]) for m in models]:
        expected = _worst_scores_recounted(exp, frame, model)
        repeat = table.groupby("noise_level").cumcount().to_numpy()
        want = np.array([expected[level, r] for level, r in zip(table["noise_level"], repeat)])
        np.testing.assert_allclose(table["MSE"].to_numpy(dtype=float), want, rtol=1e-9, equal_nan=True)
        weightless[model] = sorted({level for (level, _), score in expected.items() if np.isnan(score)})
    # The worst tenth falls among the rows of weight 0 now and then, never at level 0 and never always.
    assert all(weightless.values()) and not any(0.0 in levels for levels in weightless.values())
    reason = "the worst samples all weigh 0, and rows of weight 0 count for nothing."
    assert single.msg == f"MSE is undefined (NaN) at {_levels_text(weightless['glm'])}: {reason}"
    assert compared.msg == (f"MSE is undefined (NaN) for glm at {_levels_text(weightless['glm'])}; xgb2 at "
                            f"{_levels_text(weightless['xgb2'])}: {reason}")


def test_scores_of_a_test_part_that_weighs_nothing_name_the_weights_as_their_cause():
    # Every test row weighs 0 (a regression trains all the same): the test scores are NaN for that reason.
    gen = np.random.default_rng(1)
    frame = pd.DataFrame({"x0": gen.normal(size=120), "x1": gen.normal(size=120)})
    frame["y"] = 2 * frame.x0 + gen.normal(size=120)
    frame["w"] = 1.0
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", sample_weight="w", random_state=0)
        frame.loc[np.asarray(exp.dataset.test_idx), "w"] = 0.0
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", sample_weight="w", random_state=0)
        exp.model_train(model=["glm", "xgb2"])
        single = exp.model_diagnose(model="glm", show="accuracy_table")
        compared = exp.model_compare(models=["glm", "xgb2"], show="accuracy_plot")
    assert single.data.loc["Test"].isna().all() and np.isfinite(single.data.loc["Train"]).all()
    said = ("MSE and MAE and R2 are undefined (NaN) on the test part: its rows all weigh 0, and rows of weight 0 "
            "count for nothing.")
    assert single.msg == f"{said} The Gap is undefined where a part is."
    assert compared.msg == f"glm: {said} xgb2: {said}"
