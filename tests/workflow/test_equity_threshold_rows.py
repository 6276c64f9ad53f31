"""Rows whose probability sits exactly at the favourable threshold: the fairness result says how many, and on
which side they count beside the labels of the model's own predict()."""

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score
from sklearn.tree import DecisionTreeClassifier

import kelvra

PAIR = dict(group_category=["g"], reference_group=["A"], protected_group=["B"])


def _tied_table(seed=0, n=600, train=400):
    """Three values of x; each (x = 2, group) cell of the training rows holds as many 1s as 0s, so a
    tree's leaf there says exactly 0.5."""
    gen = np.random.default_rng(seed)
    x = gen.integers(0, 3, n)
    g = gen.choice(["A", "B"], n)
    y = (x == 1).astype(int)
    for group in "AB":
        cell = np.flatnonzero((x[:train] == 2) & (g[:train] == group))
        y[cell[::2]] = 1
        if len(cell) % 2:
            x[cell[-1]], y[cell[-1]] = 1, 1
    test_two = np.flatnonzero(x[train:] == 2) + train
    y[test_two] = gen.integers(0, 2, test_two.size)
    return pd.DataFrame({"x": x, "g": g, "y": y}), np.arange(train), np.arange(train, n)


class TiesToOne(DecisionTreeClassifier):
    """A tree whose predict() gives class 1 at a probability of 0.5, as the favourable outcome does."""

    def predict(self, X):
        return self.classes_[(self.predict_proba(X)[:, 1] >= 0.5).astype(int)]


@pytest.fixture(scope="module")
def experiment():
    table, train, test = _tied_table()
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="y", task_type="classification", train_idx=train, test_idx=test, silent=True)
    assert exp.model_train(model="tree").msg is None
    assert exp.model_train(model=TiesToOne(random_state=0), name="ties_to_one").msg is None
    return exp


def _test_rows(exp, model):
    """The test rows with the model's probability of class 1 and its predict() label, as pandas reads them."""
    rows = exp.dataset.test_idx
    estimator = exp.model_api.custom_model_dict[model].estimator
    matrix = exp.dataset.model_matrix()[rows]
    frame = exp.dataset.data.iloc[rows].reset_index(drop=True)
    frame["p"] = estimator.predict_proba(matrix)[:, 1]
    frame["label"] = estimator.predict(matrix)
    return frame


def _air(frame, favourable):
    rates = favourable.groupby(frame["g"]).mean()
    return rates["B"] / rates["A"]


@pytest.mark.parametrize("model, predict_clause", [
    ("tree", ", while the model's predict(), whose labels the accuracy scores read, gives them class 0"),
    ("ties_to_one", ""),
])
def test_the_metric_says_how_many_rows_sit_at_the_threshold_and_where_they_count(experiment, model,
                                                                                 predict_clause):
    frame = _test_rows(experiment, model)
    tied = int((frame["p"] == 0.5).sum())
    assert tied > 20
    result = experiment.model_fairness(model=model, show="metrics", **PAIR)
    assert result.msg == (f"{tied} of the {len(frame)} test rows have a predicted probability of exactly 0.5, "
                          f"the favourable threshold: they count as class 1 (at or above the threshold)"
                          f"{predict_clause}.")
    # The ratio counts them favourable, as said; on the labels of predict() it is another number for the tree.
    assert result.data["AIR"].iloc[0] == pytest.approx(_air(frame, frame["p"] >= 0.5), rel=1e-12)
    on_labels = _air(frame, frame["label"] == 1)
    assert (on_labels == pytest.approx(result.data["AIR"].iloc[0], rel=1e-12)) == (model == "ties_to_one")
    # Class 0 favourable: the same rows, on the same side (class 1, so not favourable).
    other = experiment.model_fairness(model=model, show="metrics", favorable_class=0, **PAIR)
    assert result.msg in other.msg
    assert other.data["AIR"].iloc[0] == pytest.approx(_air(frame, frame["p"] < 0.5), rel=1e-12)


def test_segments_comparison_and_other_thresholds(experiment):
    frame = _test_rows(experiment, "tree")
    tied = int((frame["p"] == 0.5).sum())
    segmented = experiment.model_fairness(model="tree", show="segmented", segment_feature="x", **PAIR)
    assert f"{tied} of the {len(frame)} test rows have a predicted probability of exactly 0.5" in segmented.msg
    compared = experiment.model_fairness_compare(models=["tree", "ties_to_one"], show="metrics", **PAIR)
    assert f"tree: {tied} of the {len(frame)} test rows" in compared.msg
    assert f"ties_to_one: {tied} of the {len(frame)} test rows" in compared.msg
    assert compared.msg.count("gives them class 0") == 1
    # The threshold study says it of the cut-off it shows: 0.5 is the middle of three over [0, 1].
    studied = experiment.model_fairness(model="tree", show="thresholding", thresholding_bins=3, **PAIR)
    assert studied.data["Threshold"].tolist() == [0.5]
    assert f"{tied} of the {len(frame)} test rows have a predicted probability of exactly 0.5" in studied.msg
    # No row at another threshold: nothing to say.
    assert experiment.model_fairness(model="tree", show="metrics", favorable_threshold=0.6, **PAIR).msg is None
    assert experiment.model_fairness_compare(models=["tree"], show="metrics", favorable_threshold=0.6,
                                             **PAIR).msg is None


def test_the_threshold_study_scores_the_tied_rows_as_it_says(experiment):
    # Its accuracy reads the labels of each cut-off, not those of predict(): the rows at 0.5 are class 1 in
    # both its ratio and its score, and its note must not say the score reads predict()'s class 0 for them.
    frame = _test_rows(experiment, "tree")
    studied = experiment.model_fairness(model="tree", show="thresholding", thresholding_bins=3, **PAIR)
    at_cut = (frame["p"] >= 0.5).astype(int)
    assert studied.data["ACC"].iloc[0] == pytest.approx(accuracy_score(frame["y"], at_cut), rel=1e-12)
    assert studied.data["ACC"].iloc[0] != pytest.approx(accuracy_score(frame["y"], frame["label"]), rel=1e-12)
    assert studied.data["AIR"].iloc[0] == pytest.approx(_air(frame, frame["p"] >= 0.5), rel=1e-12)
    assert "they count as class 1 (at or above the threshold)." in studied.msg
    assert "predict()" not in studied.msg


def test_a_regressor_has_no_threshold_rows():
    table, train, test = _tied_table()
    exp = kelvra.Experiment()
    exp.data_loader(data=table.assign(y=table["y"] * 1.0 + table["x"]))
    exp.data_prepare(target="y", task_type="regression", train_idx=train, test_idx=test, silent=True)
    exp.model_train(model="tree")
    assert exp.model_fairness(model="tree", show="metrics", metric="SMD", favorable_threshold=2.0, **PAIR).msg \
        is None
