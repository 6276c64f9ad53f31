import numpy as np
import pytest
from sklearn.inspection import permutation_importance
from sklearn.metrics import mean_squared_error, roc_auc_score

from kelvra import config
from kelvra.exceptions import KelvraError
from kelvra.explainer import PFI, _response


def _reference_importances(score, metric, X, y, n_repeats):
    """The plain loop: one copy and one predict per feature and repeat, the explainer's draws."""
    rng = np.random.default_rng(0)
    baseline = metric(y, score(X))
    out = np.empty((X.shape[1], n_repeats))
    for j in range(X.shape[1]):
        perms = [rng.permutation(len(X)) for _ in range(n_repeats)]
        for r, perm in enumerate(perms):
            Xp = X.copy()
            Xp[:, j] = X[perm, j]
            out[j, r] = baseline - metric(y, score(Xp))
    return out


@pytest.mark.parametrize("n_repeats", [1, 3])
@pytest.mark.parametrize("in_place", [False, True], ids=["stacked", "in-place"])
@pytest.mark.parametrize("task", ["regression", "classification"])
def test_importances_equal_the_plain_loop_on_the_same_draws(models, friedman_xy, task, in_place, n_repeats,
                                                            monkeypatch):
    # Many rows are shuffled in place on one working copy, few rows on stacked copies.
    monkeypatch.setattr(_response, "IN_PLACE_ROWS", 1 if in_place else 10 ** 9)
    X, y, names, _ = friedman_xy
    if task == "regression":
        model = models.linear([3, -2, 1, 0.5, 0, 1])
        metric = lambda t, p: -mean_squared_error(t, p)  # noqa: E731
        score = model.predict
    else:
        model = models.ProbaOnly(lambda Z: 3 * Z[:, 0] - 2 * Z[:, 1] + Z[:, 5])
        y = (y > np.median(y)).astype(int)
        metric = roc_auc_score
        score = lambda Z: model.predict_proba(Z)[:, 1]  # noqa: E731
    expected = _reference_importances(score, metric, X, y, n_repeats)
    held = X.copy()
    explainer = PFI(model, feature_names=names, n_repeats=n_repeats).fit(X, y)
    np.testing.assert_allclose(explainer.importances_, expected, rtol=1e-10, atol=1e-12)
    np.testing.assert_array_equal(X, held)  # the caller's rows are read, never shuffled

    value = explainer.pfi().value
    mean = expected.mean(axis=1)
    assert value["feature_names"] == [names[i] for i in np.argsort(mean, kind="stable")]
    np.testing.assert_allclose(value["importance"], np.sort(mean), rtol=1e-10, atol=1e-12)
    assert value["metric"] == ("MSE" if task == "regression" else "AUC")


def test_agrees_with_scikit_learn_given_its_permutations(models, friedman_xy, monkeypatch):
    X, y, names, _ = friedman_xy
    model = models.linear([3, -2, 1, 0.5, 0.1, 1])
    n_repeats = 2
    seed = np.random.RandomState(0).randint(np.iinfo(np.int32).max + 1)

    def sklearn_shuffles(self, rng, n_rows):
        # scikit-learn shuffles the already-shuffled column again at every repeat.
        state = np.random.RandomState(seed)
        idx, composed, rows = np.arange(n_rows), np.arange(n_rows), []
        for _ in range(n_repeats):
            state.shuffle(idx)
            composed = composed[idx]
            rows.append(composed.copy())
        return np.stack(rows)

    monkeypatch.setattr(PFI, "_permutations", sklearn_shuffles)
    ours = PFI(model, feature_names=names, n_repeats=n_repeats).fit(X, y)
    theirs = permutation_importance(model, X, y, scoring="neg_mean_squared_error", n_repeats=n_repeats,
                                    random_state=0)
    np.testing.assert_allclose(ours.importances_, theirs.importances, rtol=1e-10, atol=1e-12)


def test_ranking_matches_scikit_learn_on_clearly_different_features(models, friedman_xy):
    X, y, names, _ = friedman_xy
    model = models.linear([8, 4, 2, 1, 0, 0.05])
    y = model.predict(X) + np.random.default_rng(0).normal(scale=0.1, size=len(X))
    value = PFI(model, feature_names=names, n_repeats=3).fit(X, y).pfi().value
    theirs = permutation_importance(model, X, y, scoring="neg_mean_squared_error", n_repeats=3, random_state=0)
    assert value["feature_names"] == [names[i] for i in np.argsort(theirs.importances_mean)]


def test_record_order_ties_determinism_and_single_class(models):
    X = np.random.default_rng(3).normal(size=(50, 4))
    model = models.linear([0, 2, 0, 1])  # X0 and X2 tie at zero importance
    names = ["a", "b", "c", "d"]
    first = PFI(model, feature_names=names).fit(X, X @ [0, 2, 0, 1]).pfi().value
    again = PFI(model, feature_names=names).fit(X, X @ [0, 2, 0, 1]).pfi().value
    assert first["feature_names"] == ["a", "c", "d", "b"]
    np.testing.assert_array_equal(first["importance"], again["importance"])
    assert len(first["importance"]) == len(first["importance_std"]) == 4

    clf = models.ProbaOnly(lambda Z: Z[:, 1])
    one_class = PFI(clf, feature_names=names).fit(X, np.ones(50)).pfi().value
    assert np.isnan(one_class["importance"]).all()
    assert sorted(one_class["feature_names"]) == names


def test_default_names_and_global_generator_untouched(models):
    X = np.random.default_rng(4).normal(size=(30, 3))
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    value = PFI(models.linear([1, 2, 3])).fit(X, X.sum(axis=1)).pfi().value
    assert sorted(value["feature_names"]) == ["X0", "X1", "X2"]
    np.testing.assert_array_equal(np.random.get_state()[1], before)


def test_one_batch_per_feature_split_at_the_row_cap(models, monkeypatch):
    X = np.random.default_rng(5).normal(size=(40, 3))
    model = models.linear([1, 2, 3])
    whole = PFI(model, feature_names=["a", "b", "c"], n_repeats=4).fit(X, X @ [1, 2, 3])
    assert model.calls == [40] + [160] * 3

    monkeypatch.setattr(config, "EXPLAIN_MAX_BATCH_ROWS", 70)
    capped_model = models.linear([1, 2, 3])
    capped = PFI(capped_model, feature_names=["a", "b", "c"], n_repeats=4).fit(X, X @ [1, 2, 3])
    assert max(capped_model.calls) <= 70
    np.testing.assert_array_equal(capped.importances_, whole.importances_)


@pytest.mark.parametrize(
    "kwargs, X, y, message",
    [
        ({"n_repeats": 0}, np.ones((5, 2)), np.ones(5), "n_repeats should be a positive integer."),
        ({"n_repeats": -2}, np.ones((5, 2)), np.ones(5), "n_repeats should be a positive integer."),
        ({"n_repeats": 1.5}, np.ones((5, 2)), np.ones(5), "n_repeats should be a positive integer."),
        ({"feature_names": ["a"]}, np.ones((5, 2)), np.ones(5),
         "feature_names should have 2 names, one per column of X; it has 1."),
        ({}, np.ones((5, 2)), np.ones(4), "y should have one value per row of X."),
        ({}, np.ones(5), np.ones(5), "X should be a 2-D array."),
    ],
)
def test_bad_input_is_refused(models, kwargs, X, y, message):
    with pytest.raises(KelvraError, match=message):
        PFI(models.linear([1, 1]), **kwargs).fit(X, y)


@pytest.mark.parametrize("in_place", [False, True], ids=["stacked", "in-place"])
def test_a_model_failing_part_way_stops_the_run_with_its_own_error(models, in_place, monkeypatch):
    monkeypatch.setattr(_response, "IN_PLACE_ROWS", 1 if in_place else 10 ** 9)
    X = np.random.default_rng(7).normal(size=(40, 4))

    def fails_on_third_call(Z):
        if len(model.calls) == 3:
            raise RuntimeError("model broke")
        return Z.sum(axis=1)

    model = models.Formula(fails_on_third_call)
    with pytest.raises(RuntimeError, match="model broke"):
        PFI(model).fit(X, X.sum(axis=1))


def test_result_before_fit_is_refused(models):
    with pytest.raises(KelvraError, match="fit"):
        PFI(models.linear([1])).pfi()


def test_plot_draws_one_shown_figure(models, shown_figures):
    X = np.random.default_rng(6).normal(size=(30, 3))
    explainer = PFI(models.linear([1, 2, 3]), feature_names=["a", "b", "c"]).fit(X, X @ [1, 2, 3])
    fig = explainer.plot_fi(explainer.pfi(), figsize=(5, 4))
    assert shown_figures == [fig]
    assert tuple(fig.get_size_inches()) == (5, 4)
    assert [t.get_text() for t in fig.axes[0].get_yticklabels()] == explainer.pfi().value["feature_names"]


@pytest.mark.parametrize("task, said", [("regression", "Importance (rise in MSE)"),
                                        ("classification", "Importance (drop in AUC)")])
def test_the_axis_says_which_way_the_score_moved(models, task, said):
    # Shuffling a feature the model reads raises a regressor's MSE and lowers a classifier's AUC: each bar is
    # that move, positive.
    gen = np.random.default_rng(6)
    X = gen.normal(size=(200, 2))
    if task == "regression":
        model, y = models.linear([3, 0]), X @ [3, 0]
    else:
        model, y = models.ProbaOnly(lambda Z: 3 * Z[:, 0]), (X[:, 0] > 0).astype(float)
    explainer = PFI(model, feature_names=["a", "b"]).fit(X, y)
    record = explainer.pfi()
    assert record.value["feature_names"][-1] == "a" and record.value["importance"][-1] > 0
    assert explainer.plot_fi(record).axes[0].get_xlabel() == said
