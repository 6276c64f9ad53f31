"""Every service of an experiment answers the rows in use: after outliers are removed, and after they are restored.

Each case makes one call, removes outliers through ``data_quality``, makes the
same call again and recounts it with pandas on the rows left; then restores
every row (``dataset.update_outlier([])``, as the removal message says) and
finds the first answer again.
"""

import re

import numpy as np
import pandas as pd
import pytest

import kelvra
from kelvra.data.outlier_detection import KvECOD


def _table(seed=3, n=400):
    gen = np.random.default_rng(seed)
    table = pd.DataFrame({"a": gen.integers(0, 10, n), "b": gen.normal(size=n), "c": gen.normal(size=n)})
    table["sex"] = gen.choice(["F", "M"], n)
    table["region"] = gen.choice(["north", "south", "west"], n)
    table["y"] = table["a"] - 2 * table["b"] + (table["sex"] == "M") + gen.normal(scale=0.5, size=n)
    # A few far rows for the detector to find, on both sides of the split.
    table.loc[gen.choice(n, 25, replace=False), ["b", "c"]] *= 8
    return table


@pytest.fixture
def experiment():
    exp = kelvra.Experiment()
    exp.data_loader(data=_table())
    exp.data_prepare(target="y", task_type="regression", silent=True)
    assert exp.model_train(model=["glm", "tree"]).msg is None
    return exp


def _remove_outliers(exp):
    result = exp.data_quality(show="od_score_distribution", method=KvECOD(), threshold=0.9, remove_outliers=True)
    assert result.msg.startswith("Removed ") and exp.dataset.removed_idx.size > 20
    return result


def _rows(exp, part):
    """Positions of the part's rows of the split less the removed ones, recounted with pandas."""
    split = pd.Index(exp.dataset._test_idx if part == "test" else exp.dataset._train_idx)
    return np.asarray(split.difference(pd.Index(exp.dataset.removed_idx)))


def _frame(exp, model, part="test"):
    """The raw rows of ``part`` with the model's prediction of each, as pandas reads them."""
    rows = _rows(exp, part)
    pipeline = exp.model_api.custom_model_dict[model]
    frame = exp.dataset.data.iloc[rows].reset_index(drop=True)
    frame["pred"] = pipeline.estimator.predict(exp.dataset.model_matrix(tuple(pipeline.get_feature_names()))[rows])
    return frame


def _smd(frame):
    """The standardized mean difference of the predictions, F against M, in percent."""
    means = frame.groupby("sex")["pred"].mean()
    return (means["F"] - means["M"]) / frame["pred"].std(ddof=1) * 100


PAIR = dict(group_category=["sex"], reference_group=["M"], protected_group=["F"])


def _fairness(exp):
    result = exp.model_fairness(model="glm", show="metrics", metric="SMD", **PAIR)
    return result, result.data["SMD(%)"].to_numpy(dtype=float)


def _fairness_recount(exp):
    return np.array([_smd(_frame(exp, "glm"))])


def _fairness_compare(exp):
    result = exp.model_fairness_compare(models=["glm", "tree"], show="metrics", metric="SMD", **PAIR)
    return result, result.data[["glm_SMD(%)", "tree_SMD(%)"]].to_numpy(dtype=float).ravel()


def _fairness_compare_recount(exp):
    return np.array([_smd(_frame(exp, "glm")), _smd(_frame(exp, "tree"))])


def _fairness_segmented(exp):
    result = exp.model_fairness(model="glm", show="segmented", metric="SMD", segment_feature="region", **PAIR)
    table = result.data.sort_values("Value")
    return result, table.filter(like="SMD").to_numpy(dtype=float).ravel()


def _fairness_segmented_recount(exp):
    return np.array([_smd(rows) for _, rows in _frame(exp, "glm").groupby("region")])


def _bounds(text):
    """(low, high, high included) of a printed segment such as "[2.0, 4.0)" or "[8.0, 9.0]"."""
    low, high, end = re.fullmatch(r"\[(\S+), (\S+)([\])])", text).groups()
    return float(low), float(high), end == "]"


def _segments(exp):
    result = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="a", original_scale=True)
    table = result.data.sort_values("Segment")
    return result, np.concatenate([table["Size"].to_numpy(dtype=float), table["MSE"].to_numpy(dtype=float)])


def _segments_recount(exp):
    frame = _frame(exp, "glm")
    printed = _segments(exp)[0].data.sort_values("Segment")["Segment"]
    sizes, errors = [], []
    for text in printed:
        low, high, closed = _bounds(text)
        inside = frame[(frame["a"] >= low) & ((frame["a"] <= high) if closed else (frame["a"] < high))]
        sizes.append(len(inside))
        errors.append(((inside["y"] - inside["pred"]) ** 2).mean())
    assert sum(sizes) == len(frame)  # every row left is in one segment
    return np.array(sizes + errors, dtype=float)


def _compare(exp):
    result = exp.model_compare(models=["glm", "tree"], show="accuracy_plot")
    return result, result.data["MSE"].to_numpy(dtype=float)


def _compare_recount(exp):
    return np.array([((frame["y"] - frame["pred"]) ** 2).mean()
                     for model in ("glm", "tree") for frame in (_frame(exp, model, "train"), _frame(exp, model))])


def _diagnose(exp):
    result = exp.model_diagnose(model="tree", show="accuracy_table")
    return result, result.data["MSE"].to_numpy(dtype=float)[:2]


def _diagnose_recount(exp):
    return np.array([((frame["y"] - frame["pred"]) ** 2).mean()
                     for frame in (_frame(exp, "tree", "train"), _frame(exp, "tree"))])


SERVICES = {
    "model_fairness": (_fairness, _fairness_recount),
    "model_fairness segmented": (_fairness_segmented, _fairness_segmented_recount),
    "model_fairness_compare": (_fairness_compare, _fairness_compare_recount),
    "segmented_diagnose": (_segments, _segments_recount),
    "model_compare": (_compare, _compare_recount),
    "model_diagnose": (_diagnose, _diagnose_recount),
}


@pytest.mark.parametrize("name", list(SERVICES))
def test_a_service_answers_the_rows_left_after_a_removal_and_all_rows_after_restoring(experiment, name):
    call, recount = SERVICES[name]
    first_result, first = call(experiment)
    assert first_result.msg is None, first_result.msg
    np.testing.assert_allclose(first, recount(experiment), rtol=1e-9, atol=1e-12)

    _remove_outliers(experiment)
    result, after = call(experiment)
    assert result.msg is None, result.msg
    np.testing.assert_allclose(after, recount(experiment), rtol=1e-9, atol=1e-12)
    assert not np.allclose(after, first)

    experiment.dataset.update_outlier([])
    result, restored = call(experiment)
    # Restored on the dataset itself: the call that sees it says what was kept for the earlier rows.
    assert result.msg.startswith("The rows in use changed (outliers were removed or restored) since the last "
                                 "call on the model"), result.msg
    assert "The change of rows discarded " in result.msg
    np.testing.assert_array_equal(restored, first)
    pd.testing.assert_frame_equal(result.data, first_result.data)
    assert call(experiment)[0].msg is None


KEPT = "The 1 fairness group pair set before is kept, measured on the rows in use now."


def _held_pair_answers(exp):
    """The fairness studies asked without group lists: they read the pairs they hold."""
    own = exp.model_fairness(model="glm", show="metrics", metric="SMD")
    compared = exp.model_fairness_compare(models=["glm", "tree"], show="metrics", metric="SMD")
    return own, compared


def test_a_change_of_rows_keeps_the_fairness_pairs_and_measures_them_on_the_rows_in_use(experiment):
    assert _fairness(experiment)[0].msg is None and _fairness_compare(experiment)[0].msg is None
    assert _segments(experiment)[0].msg is None
    message = _remove_outliers(experiment).msg
    # One pair on the model's own study, one on the comparison's.
    assert ("The change of rows discarded the results kept for them. The 2 fairness group pairs set before are kept, "
            "measured on the rows in use now. To restore every row") in message, message
    own, compared = _held_pair_answers(experiment)
    assert own.msg is None and compared.msg is None
    np.testing.assert_allclose(own.data["SMD(%)"], _fairness_recount(experiment), rtol=1e-9)
    np.testing.assert_allclose(compared.data[["glm_SMD(%)", "tree_SMD(%)"]].to_numpy().ravel(),
                               _fairness_compare_recount(experiment), rtol=1e-9)
    # Every row restored on the dataset itself: the next call says so, and the pairs are still held.
    experiment.dataset.update_outlier([])
    own, compared = _held_pair_answers(experiment)
    assert own.msg == (ROWS_CHANGED + 'the models "glm" and "tree". The change of rows discarded the results kept '
                       "for them. The 2 fairness group pairs set before are kept, measured on the rows in use now.")
    assert compared.msg is None
    assert experiment.dataset.removed_idx.size == 0
    np.testing.assert_allclose(own.data["SMD(%)"], _fairness_recount(experiment), rtol=1e-9)
    np.testing.assert_allclose(compared.data[["glm_SMD(%)", "tree_SMD(%)"]].to_numpy().ravel(),
                               _fairness_compare_recount(experiment), rtol=1e-9)


def test_a_pair_without_rows_in_use_is_left_out_and_said_at_the_change(experiment):
    pairs = dict(group_category=["region", "region"], reference_group=["north", "north"],
                 protected_group=["south", "west"])
    assert experiment.model_fairness(model="glm", show="metrics", metric="SMD", **pairs).msg is None
    tested = experiment.dataset.data.iloc[experiment.dataset.test_idx]
    west = experiment.dataset.test_idx[(tested["region"] == "west").to_numpy()]
    experiment.dataset.update_outlier(west)
    result = experiment.model_fairness(model="glm", show="metrics", metric="SMD")
    assert result.msg.startswith(ROWS_CHANGED + 'the model "glm". The change of rows discarded the 1 fairness '
                                 "group pair set for it and the results kept for it. The 1 fairness group pair set "
                                 'before is kept, measured on the rows in use now. The pair "region": "north" '
                                 'against "west" has no rows in use now and is left out (The group "region:west" has '
                                 "no rows"), result.msg
    assert result.data["Protected Group"].tolist() == ["south"]
    frame = _frame(experiment, "glm")
    means = frame.groupby("region")["pred"].mean()
    want = (means["south"] - means["north"]) / frame["pred"].std(ddof=1) * 100
    assert result.data["SMD(%)"].iloc[0] == pytest.approx(want, rel=1e-9)


def test_a_pair_left_out_of_several_studies_is_said_once_for_each_naming_it(experiment):
    pairs = dict(group_category=["region", "region"], reference_group=["north", "north"],
                 protected_group=["south", "west"])
    assert experiment.model_fairness(model="glm", show="metrics", metric="SMD", **pairs).msg is None
    assert experiment.model_fairness_compare(models=["glm", "tree"], show="metrics", metric="SMD", **pairs).msg is None
    tested = experiment.dataset.data.iloc[experiment.dataset.test_idx]
    experiment.dataset.update_outlier(experiment.dataset.test_idx[(tested["region"] == "west").to_numpy()])
    result = experiment.model_fairness(model="glm", show="metrics", metric="SMD")
    left_out = ('has no rows in use now and is left out (The group "region:west" has no rows: the test rows\' values '
                'of "region" are "north", "south"); set it again once its rows are back.')
    assert result.msg.endswith('The 2 fairness group pairs set before are kept, measured on the rows in use now. '
                               'The pair "region": "north" against "west" of the fairness study of "glm" '
                               + left_out + ' The pair "region": "north" against "west" of the fairness comparison '
                               'of "glm" and "tree" ' + left_out), result.msg
    assert result.data["Protected Group"].tolist() == ["south"]


def test_a_fresh_experiment_after_the_removal_answers_as_the_one_that_was_asked_before(experiment):
    for call in (_fairness, _segments, _fairness_compare, _compare):
        call(experiment)
    _remove_outliers(experiment)
    fresh = kelvra.Experiment()
    fresh.data_loader(data=_table())
    fresh.data_prepare(target="y", task_type="regression", silent=True)
    fresh.model_train(model=["glm", "tree"])
    fresh.dataset.update_outlier(experiment.dataset.removed_idx)
    for call in (_fairness, _segments, _fairness_compare, _compare):
        pd.testing.assert_frame_equal(call(experiment)[0].data, call(fresh)[0].data)


def test_the_removal_names_what_it_discarded_for_one_model():
    exp = kelvra.Experiment()
    exp.data_loader(data=_table())
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model="glm")
    assert _segments(exp)[0].msg is None
    assert _remove_outliers(exp).msg.endswith('The model "glm" was trained on the earlier rows, while its scores and '
                                              "diagnostics read the rows left now: train it again to compare on the "
                                              "same rows. The change of rows discarded the results kept for it. To "
                                              "restore every row: exp.dataset.update_outlier([]).")


def test_the_removal_names_the_models_it_discarded_results_of_when_not_every_model_held_some(experiment):
    assert _segments(experiment)[0].msg is None  # results kept for "glm" alone
    message = _remove_outliers(experiment).msg
    assert 'The models "glm", "tree" were trained on the earlier rows' in message
    assert message.endswith('The change of rows discarded the results kept for the model "glm". To restore every '
                            "row: exp.dataset.update_outlier([]).")


ROWS_CHANGED = "The rows in use changed (outliers were removed or restored) since the last call on "


def test_rows_removed_on_the_dataset_are_said_by_the_next_call_with_what_they_discarded(experiment):
    assert _fairness(experiment)[0].msg is None
    assert _segments(experiment)[0].msg is None
    experiment.dataset.update_outlier(experiment.dataset.test_idx[:5])
    # The pair is kept, measured on the rows left: the answer says what the change discarded and kept.
    result = experiment.model_fairness(model="glm", show="metrics", metric="SMD")
    assert result.msg == (ROWS_CHANGED + 'the model "glm". The change of rows discarded the results kept for it. '
                          + KEPT)
    np.testing.assert_allclose(result.data["SMD(%)"], _fairness_recount(experiment), rtol=1e-9)
    # Said once; the same lists reuse the pair held.
    result, values = _fairness(experiment)
    assert result.msg is None
    np.testing.assert_allclose(values, _fairness_recount(experiment), rtol=1e-9)


@pytest.mark.parametrize("look", [
    lambda exp: exp.model_diagnose(model="tree", show="no such view"),
    lambda exp: exp.data_quality(show="od_score_distribution", method=KvECOD(), threshold=0.9),
    lambda exp: exp.model_train(model="glm"),
])
def test_the_call_that_first_sees_the_change_of_rows_says_it(experiment, look):
    assert _fairness_compare(experiment)[0].msg is None
    experiment.dataset.update_outlier(experiment.dataset.train_idx[:4])
    message = look(experiment).msg
    assert message.endswith(ROWS_CHANGED + 'the models "glm" and "tree". The change of rows discarded the results '
                            "kept for them. " + KEPT), message
    # Nothing is left over for the call after, nor said twice.
    assert "rows in use" not in (_compare(experiment)[0].msg or "")


def test_a_removal_through_data_quality_after_one_on_the_dataset_says_both(experiment):
    assert _segments(experiment)[0].msg is None
    experiment.dataset.update_outlier(experiment.dataset.test_idx[:3])
    message = _remove_outliers(experiment).msg
    assert "This removal replaced the earlier one" in message
    assert message.endswith(ROWS_CHANGED + 'the model "glm". The change of rows discarded the results kept for it.')
    # Nothing held over the models when data_quality removed: its own message has nothing to discard.
    assert message.count("The change of rows discarded") == 1


def test_a_new_preparation_after_a_change_of_rows_says_only_what_it_reset(experiment):
    assert _segments(experiment)[0].msg is None
    experiment.dataset.update_outlier(experiment.dataset.test_idx[:3])
    prepared = experiment.data_prepare(target="y", task_type="regression", test_ratio=0.3, silent=True)
    assert prepared.msg == "The new preparation reset the 2 trained or registered models."
    assert experiment.model_train(model="glm").msg is None
    assert _segments(experiment)[0].msg is None


@pytest.fixture(scope="module")
def diabetes():
    from sklearn.datasets import load_diabetes

    return load_diabetes(as_frame=True).frame


def _board_recount(exp, board, name):
    """Test and training MSE, MAE and R2 of the model on the rows in use, by scikit-learn."""
    from sklearn.metrics import mean_absolute_error, mean_squared_error, r2_score

    pipeline = exp.model_api.registered_pipeline.get(name) or exp.model_api.custom_model_dict[name]
    matrix = exp.dataset.model_matrix(tuple(pipeline.get_feature_names()))
    values = {}
    for part in ("test", "train"):
        rows = _rows(exp, part)
        truth, guess = exp.dataset.data["target"].to_numpy()[rows], pipeline.estimator.predict(matrix[rows])
        for metric, score in (("MSE", mean_squared_error), ("MAE", mean_absolute_error), ("R2", r2_score)):
            values[f"{part}_{metric}"] = score(truth, guess)
    row = board.set_index("Model").loc[name]
    return row[list(values)].to_numpy(dtype=float), np.array(list(values.values()))


@pytest.mark.parametrize("road", ["dataset", "data_quality"])
def test_the_leaderboards_score_a_model_on_the_rows_in_use(diabetes, road):
    exp = kelvra.Experiment()
    exp.data_loader(data=diabetes)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    first = exp.model_train(model="glm").data
    exp.register(model="glm", name="glm-registered")
    if road == "dataset":
        exp.dataset.update_outlier(np.r_[exp.dataset.test_idx[:15], exp.dataset.train_idx[:20]])
    else:
        removed = exp.data_quality(show="od_score_distribution", method=KvECOD(), threshold=0.9,
                                   remove_outliers=True)
        assert "their scores and diagnostics read the rows left now" in removed.msg
    accuracy = exp.model_diagnose(model="glm", show="accuracy_table").data
    for board, name in ((exp.model_api.get_leaderboard(), "glm"),
                        (exp.model_api.get_leaderboard_registered(), "glm-registered")):
        shown, recount = _board_recount(exp, board, name)
        np.testing.assert_allclose(shown, recount, rtol=0, atol=5.01e-5)  # the boards print four decimals
        np.testing.assert_allclose(shown[[0, 3]], accuracy.loc[["Test", "Train"], "MSE"], rtol=0, atol=5.01e-5)
    assert not np.isclose(exp.model_api.get_leaderboard()["test_MSE"].iloc[0], first["test_MSE"].iloc[0])
    # Every row back: the first scores, the training time untouched.
    exp.dataset.update_outlier([])
    pd.testing.assert_frame_equal(exp.model_api.get_leaderboard().iloc[:1], first)


@pytest.mark.parametrize("left", ["one class", "no weight"])
def test_a_removal_that_leaves_a_test_part_without_a_score_gives_the_board_nan_where_the_score_is_undefined(left):
    from sklearn.metrics import accuracy_score, brier_score_loss, f1_score, log_loss

    gen = np.random.default_rng(5)
    n = 120
    table = pd.DataFrame({"a": gen.normal(size=n), "b": gen.normal(size=n), "w": gen.uniform(0.5, 2, n)})
    table["y"] = np.where(table["a"] + gen.normal(size=n) > 0, "yes", "no")
    # The split draws by position: the first three test rows of this table weigh 0 in the next.
    first = kelvra.Experiment()
    first.data_loader(data=table)
    first.data_prepare(target="y", sample_weight="w", silent=True)
    test = first.dataset.test_idx
    table.loc[test[:3], "w"] = 0.0
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="y", sample_weight="w", silent=True)
    assert np.array_equal(exp.dataset.test_idx, test) and exp.model_train(model="glm").msg is None
    yes = table["y"].to_numpy()[test] == "yes"
    # The test rows of class "yes" left out, or all but the three that weigh 0.
    exp.dataset.update_outlier(test[yes] if left == "one class" else test[3:])
    board = exp.model_api.get_leaderboard().set_index("Model").loc["glm"]
    rows = _rows(exp, "test")
    pipeline = exp.model_api.custom_model_dict["glm"]
    x = exp.dataset.model_matrix(tuple(pipeline.get_feature_names()))[rows]
    truth = (table["y"].to_numpy()[rows] == "yes").astype(int)
    proba, label = pipeline.estimator.predict_proba(x)[:, 1], pipeline.estimator.predict(x)
    weights = table["w"].to_numpy()[rows]
    assert np.isnan(board["test_AUC"])
    if left == "no weight":
        assert board.filter(like="test_").isna().all()
        return
    # Training again is refused, naming the removal as a way back to two classes.
    assert exp.model_train(model="tree").msg == ("The test part holds a single class; prepare the data with another "
                                                 "split, or restore the rows left out as outliers.")
    expected = {"ACC": accuracy_score(truth, label, sample_weight=weights),
                "F1": f1_score(truth, label, sample_weight=weights, zero_division=0),
                "LogLoss": log_loss(truth, proba, sample_weight=weights, labels=[0, 1]),
                "Brier": brier_score_loss(truth, proba, sample_weight=weights, pos_label=1)}
    np.testing.assert_allclose(board[[f"test_{m}" for m in expected]].to_numpy(dtype=float),
                               list(expected.values()), rtol=0, atol=5.01e-5)
    accuracy = exp.model_diagnose(model="glm", show="accuracy_table").data
    np.testing.assert_allclose(board[[f"test_{m}" for m in expected]].to_numpy(dtype=float),
                               accuracy.loc["Test", list(expected)].to_numpy(dtype=float), rtol=0, atol=5.01e-5)


def test_the_leaderboard_scores_the_rows_in_use_without_copying_the_matrix():
    import tracemalloc

    gen = np.random.default_rng(5)
    n, p = 20_000, 40
    table = pd.DataFrame(gen.normal(size=(n, p)), columns=[f"x{j}" for j in range(p)])
    table["target"] = table["x0"] - 2 * table["x1"] + gen.normal(size=n)
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="target", task_type="regression", silent=True)
    assert exp.model_train(model=["glm", "tree"]).msg is None
    exp.model_api.get_leaderboard()
    matrix_bytes = exp.dataset.model_matrix().nbytes
    for removed in (np.arange(0, n, 7), np.arange(0, n, 3), []):  # fewer rows, other rows, every row back
        exp.dataset.update_outlier(removed)
        tracemalloc.start()
        board = exp.model_api.get_leaderboard()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        # Two models' predictions and the targets of the rows: far below one copy of the matrix (40 values
        # a row). Restoring rows predicts the rows restored alone (a third of the table here).
        assert peak < (1.0 if len(removed) == 0 else 0.5) * matrix_bytes, (peak, matrix_bytes)
        for name in ("glm", "tree"):
            shown, recount = _board_recount(exp, board, name)
            np.testing.assert_allclose(shown, recount, rtol=0, atol=5.01e-5)


def test_robustness_perturbs_with_the_spreads_of_the_training_rows_in_force(experiment, monkeypatch):
    # What robustness reads of the training rows is kept for the data between calls: each call perturbs with
    # the spreads numpy recounts on the training rows in force, after a removal and after a new split.
    from kelvra.diagnoser.robustness import Robustness

    raw, used = Robustness._raw_perturbation, []

    def spying(self, *args, _spread=None, **kwargs):
        used.append(_spread)
        return raw(self, *args, _spread=_spread, **kwargs)

    monkeypatch.setattr(Robustness, "_raw_perturbation", spying)

    def check(size=0.1):
        used.clear()
        result = experiment.model_diagnose(model="glm", show="robustness_perf", perturb_size=size)
        assert result.msg_type != "error" and len(result.data) == 50, result.msg
        pipeline = experiment.model_api.custom_model_dict["glm"]
        numbers = [j for j, kind in enumerate(pipeline.get_feature_types()) if kind == "numerical"]
        x = experiment.dataset.model_matrix(tuple(pipeline.get_feature_names()))[_rows(experiment, "train")]
        assert len(used) == 40
        for spread in used:
            np.testing.assert_allclose(spread, np.nanstd(x[:, numbers], axis=0, ddof=1), rtol=1e-12, atol=0)

    check()
    experiment.dataset.update_outlier(experiment.dataset.train_idx[::3])
    check(0.2)
    experiment.data_prepare(target="y", task_type="regression", random_state=7, silent=True)
    assert experiment.model_train(model="glm").msg is None
    check()


def _train_test_checks(exp):
    """Sizes and energy distance of both parts, and each numerical feature's KS between them."""
    info = exp.data_quality(show="drift_test_info")
    ks = exp.data_quality(show="drift_test_distance", distance_metric="KS")
    # KS's message says what it measures for the categorical features; nothing was refused.
    assert info.msg is None and ks.msg_type == "info" and ks.data is not None, (info.msg, ks.msg)
    return info.data, ks.data.set_index("Features")["KS"]


def _train_test_recount(exp):
    """The same numbers by scipy on the model-scale rows in use: one-hot categories at distance 1, as the check
    encodes them (the numerical features run 0 to 1 already)."""
    from scipy.spatial.distance import cdist
    from scipy.stats import ks_2samp

    dataset = exp.dataset
    matrix = dataset.model_matrix()
    train, test = _rows(exp, "train"), _rows(exp, "test")
    blocks = [pd.get_dummies(matrix[:, j]).to_numpy(dtype=float) * np.sqrt(0.5) if kind == "categorical"
              else matrix[:, [j]] for j, kind in enumerate(dataset.feature_types)]
    a, b = np.hstack(blocks)[train], np.hstack(blocks)[test]
    energy = np.sqrt(2 * cdist(a, b).mean() - cdist(a, a).mean() - cdist(b, b).mean())
    ks = {name: ks_2samp(matrix[train, j], matrix[test, j]).statistic
          for j, (name, kind) in enumerate(zip(dataset.feature_names, dataset.feature_types)) if kind == "numerical"}
    return [train.size, test.size], energy, pd.Series(ks)


def test_the_train_test_checks_compare_the_rows_in_use_after_a_removal_and_after_restoring():
    exp = kelvra.Experiment()
    exp.data_loader(data=_table())
    exp.data_prepare(target="y", task_type="regression", silent=True)
    # Asked first: the data-quality service is built on every row, and kept through the removal.
    first_info, first_ks = _train_test_checks(exp)
    for _ in ("removed", "restored"):
        if _ == "removed":
            _remove_outliers(exp)
        else:
            exp.dataset.update_outlier([])
        info, ks = _train_test_checks(exp)
        sizes, energy, ks_recount = _train_test_recount(exp)
        assert info[["Train Size", "Test Size"]].iloc[0].tolist() == sizes
        assert info["Energy Distance"].iloc[0] == pytest.approx(energy, rel=1e-9)
        # The table shows four decimals.
        np.testing.assert_allclose(ks[ks_recount.index], ks_recount, rtol=0, atol=5.01e-5)
    pd.testing.assert_frame_equal(info, first_info)
    pd.testing.assert_series_equal(ks, first_ks)


def test_the_detectors_train_sample_is_the_split_part_whenever_the_service_was_built():
    # Rows left out before or after the data-quality service is built: the "train" sample is the split's training
    # part with every row (as "all" is every row), and a removal found on it replaces the earlier one alike.
    answers = []
    for built_first in (True, False):
        exp = kelvra.Experiment()
        exp.data_loader(data=_table())
        exp.data_prepare(target="y", task_type="regression", silent=True)
        if built_first:
            assert exp.data_quality(show="drift_test_info").msg is None
        exp.dataset.update_outlier(exp.dataset.train_idx[:5])
        scores = exp.data_quality(show="od_score_distribution", method=KvECOD(), dataset="train", threshold=0.9)
        assert scores.data["Row"].tolist() == exp.dataset._train_idx.tolist()
        removal = exp.data_quality(show="od_score_distribution", method=KvECOD(), dataset="train", threshold=0.9,
                                   remove_outliers=True)
        flagged = np.sort(exp.dataset._train_idx[scores.data["Score"] > scores.data["Score"].quantile(0.9)])
        np.testing.assert_array_equal(exp.dataset.removed_idx, flagged)
        answers.append((scores.data, removal.msg.split(" This removal")[0]))
    pd.testing.assert_frame_equal(answers[0][0], answers[1][0])
    assert answers[0][1] == answers[1][1]


@pytest.mark.parametrize("left", ["no", "yes"])
def test_importance_and_selection_on_training_rows_of_one_class_say_so(left):
    # A removal after training leaves the training rows of one class: each importance, a drop in AUC, was NaN
    # (drawn as bars of 0), and the pfi selection answered equal shares, or stopped in xgboost's words.
    gen = np.random.default_rng(5)
    n = 120
    table = pd.DataFrame({"a": gen.normal(size=n), "b": gen.normal(size=n)})
    table["y"] = np.where(table["a"] + gen.normal(size=n) > 0, "yes", "no")
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="y", task_type="classification", silent=True)
    assert exp.model_train(model="glm").msg is None
    train = exp.dataset.train_idx
    exp.dataset.update_outlier(train[table["y"].to_numpy()[train] != left])
    assert set(table["y"].to_numpy()[_rows(exp, "train")]) == {left}
    named = f'{int(left == "yes")} ("{left}")'
    explained = exp.model_explain(model="glm", show="pfi")
    assert explained.msg.startswith(f"The training rows in use hold a single class ({named}): permutation "
                                    "importance scores AUC, which needs both classes.") and explained.data is None
    for method in ("pfi", "cor", "dcor", "rcit"):
        # Every score was 0 (or the boosted model of "pfi" stopped in its own words), and the answer asked
        # for another threshold.
        selected = exp.feature_select(method=method, apply_result=False)
        assert selected.msg == (f"The training rows in use hold a single class ({named}): feature selection by "
                                f'"{method}" needs a target that varies.') and selected.data is None
    # The test rows hold both classes: their importances stay.
    assert np.isfinite(exp.model_explain(model="glm", show="pfi", use_test=True).data["Importance"]).all()
