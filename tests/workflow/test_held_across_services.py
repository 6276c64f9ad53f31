"""What the services of a session set up once and share: a registered classifier's calibration scores of
the test rows (held by its pipeline) and the test rows of the table (held by the dataset).

Every diagnose service of the model (a fresh one too) fits its reliability study
on the scores held; once the rows in use change (outliers left out, then
restored) they are asked anew. Each table is recounted with scikit-learn's own
calibration of the user's model on the rows in use. A fairness study writes
into its own copy of the test rows, never into the rows held, and a study after
a change of rows answers as a new experiment on those rows does.
"""

import numpy as np
import pandas as pd
import pytest
from sklearn.calibration import CalibratedClassifierCV
from sklearn.compose import ColumnTransformer
from sklearn.frozen import FrozenEstimator
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

import kelvra

ASKED = []


class CountedLogistic(LogisticRegression):
    """A logistic regression that notes how many rows its decision function is asked for."""

    def decision_function(self, X):
        ASKED.append(len(X))
        return super().decision_function(X)


def _table(n=500, seed=4):
    gen = np.random.default_rng(seed)
    table = pd.DataFrame({"a": gen.normal(size=n), "b": gen.uniform(size=n), "kind": gen.choice(["x", "y", "z"], n)})
    logit = table["a"] - 2 * table["b"] + (table["kind"] == "y") + 0.5
    table["label"] = (gen.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return table


@pytest.fixture
def session():
    table = _table()
    exp = kelvra.Experiment()
    exp.data_loader(data=table)
    exp.data_prepare(target="label", task_type="classification", random_state=0, silent=True)
    features = ["a", "b", "kind"]
    train = table.iloc[exp.dataset.train_idx]
    model = make_pipeline(ColumnTransformer([("kind", OneHotEncoder(), ["kind"])], remainder="passthrough"),
                          CountedLogistic()).fit(train[features], train["label"])
    assert exp.register(model, name="lr").msg is None
    return exp, table, model, features


def _recount(exp, table, model, features):
    """(original, calibrated) Brier loss of the evaluation rows, scikit-learn's calibration of the user's model
    fitted on the calibration rows of the test rows in use."""
    test = table.iloc[exp.dataset.test_idx]
    y = test["label"].to_numpy()
    evaluated, calibrating = train_test_split(np.arange(len(test)), test_size=0.6, random_state=0)
    calibrated = CalibratedClassifierCV(FrozenEstimator(model), method="isotonic").fit(
        test[features].iloc[calibrating], y[calibrating])
    proba = calibrated.predict_proba(test[features].iloc[evaluated])[:, 1]
    original = model.predict_proba(test[features].iloc[evaluated])[:, 1]
    return np.mean((original - y[evaluated]) ** 2), np.mean((proba - y[evaluated]) ** 2)


def _table_of(exp, fresh):
    """The reliability table of the kept or of a fresh service, and the rows the model was asked scores for."""
    if fresh:
        exp._services.pop(("diagnose", "lr"), None)
    ASKED.clear()
    result = exp.model_diagnose(model="lr", show="reliability_table")
    assert result.msg is None or result.msg.startswith("The rows in use changed"), result.msg
    return tuple(result.data.iloc[0]), list(ASKED)


def test_calibration_scores_are_held_across_services_until_the_rows_in_use_change(session):
    exp, table, model, features = session
    first, asked = _table_of(exp, fresh=False)
    np.testing.assert_allclose(first, _recount(exp, table, model, features), rtol=1e-12)
    assert asked == [len(exp.dataset.test_idx)]
    # A fresh service's study reads the held scores: the same table, the model not asked again.
    assert _table_of(exp, fresh=True) == (first, [])

    # Some test rows left out: the kept service and a fresh one both study the test rows left.
    exp.dataset.update_outlier(np.asarray(exp.dataset.test_idx)[:40])
    kept, asked = _table_of(exp, fresh=False)
    np.testing.assert_allclose(kept, _recount(exp, table, model, features), rtol=1e-12)
    assert kept != first and asked == [len(exp.dataset.test_idx)]
    assert _table_of(exp, fresh=True) == (kept, [])

    # Restored: the first answer again, on a fresh service as on the kept one.
    exp.dataset.update_outlier([])
    assert _table_of(exp, fresh=True)[0] == first
    assert _table_of(exp, fresh=False) == (first, [])


PAIR = {"group_category": ["kind"], "reference_group": ["x"], "protected_group": ["y"]}


def _fairness_of(exp, fresh=True):
    if fresh:
        exp._services.pop(("fairness", "lr"), None)
    result = exp.model_fairness(model="lr", show="binning", binning_dict={"a": {"type": "quantile", "value": (2, 3)}},
                                **PAIR)
    assert result.msg is None or result.msg_type == "info", result.msg
    return result.data


def test_fairness_studies_share_the_test_rows_without_writing_into_them(session):
    exp, table, model, features = session
    first = _fairness_of(exp)
    # The study replaced the target by its codes and added its group and prediction columns, in its own copy.
    pd.testing.assert_frame_equal(exp.dataset.raw_part_rows("test"), exp.dataset.get_raw_rows(exp.dataset.test_idx))
    pd.testing.assert_frame_equal(_fairness_of(exp), first)

    left_out = np.asarray(exp.dataset.test_idx)[:40]
    exp.dataset.update_outlier(left_out)
    again = kelvra.Experiment()
    again.data_loader(data=table)
    again.data_prepare(target="label", task_type="classification", random_state=0, silent=True)
    again.dataset.update_outlier(left_out)
    assert again.register(model, name="lr").msg is None
    expected = _fairness_of(again)
    assert not expected.equals(first)
    pd.testing.assert_frame_equal(_fairness_of(exp, fresh=False), expected)
    pd.testing.assert_frame_equal(_fairness_of(exp), expected)
