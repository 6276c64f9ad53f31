import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import get_scorer, mean_squared_error

from kelvra.config import misc_settings as ms

EXPECTED_SCORERS = {
    "REG_METRICS_ADDITIVE": {"MSE": "neg_mean_squared_error", "MAE": "neg_mean_absolute_error"},
    "CLS_METRICS_ADDITIVE": {"ACC": "accuracy", "LogLoss": "neg_log_loss", "Brier": "neg_brier_score"},
    "REG_METRICS": {"MSE": "neg_mean_squared_error", "MAE": "neg_mean_absolute_error", "R2": "r2"},
    "CLS_METRICS": {"ACC": "accuracy", "AUC": "roc_auc", "F1": "f1",
                    "LogLoss": "neg_log_loss", "Brier": "neg_brier_score"},
}


@pytest.mark.parametrize("table_name", list(EXPECTED_SCORERS))
def test_metric_tables_keys_in_order_and_bound_to_their_scorer(table_name):
    table = getattr(ms, table_name)
    expected = EXPECTED_SCORERS[table_name]
    assert type(table) is dict
    assert list(table) == list(expected)
    for key, scorer_name in expected.items():
        # A scorer's repr names its metric function, sign and response method.
        assert repr(table[key]) == repr(get_scorer(scorer_name)), key


def test_every_entry_has_its_own_scorer_object_and_metrics_shares_them():
    assert list(ms.METRICS) == ["MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier"]
    for key, scorer in ms.REG_METRICS.items():
        assert ms.METRICS[key] is scorer
    for key, scorer in ms.CLS_METRICS.items():
        assert ms.METRICS[key] is scorer
    assert ms.REG_METRICS_ADDITIVE["MSE"] is not ms.REG_METRICS["MSE"]
    assert ms.CLS_METRICS_ADDITIVE["ACC"] is not ms.CLS_METRICS["ACC"]
    assert ms.METRICS is not ms.REG_METRICS and ms.METRICS is not ms.CLS_METRICS
    assert ms.get_scorer is get_scorer


def test_membership_is_by_exact_key():
    assert "R2" in ms.REG_METRICS and "R2" not in ms.REG_METRICS_ADDITIVE
    assert "AUC" not in ms.CLS_METRICS_ADDITIVE and "F1" not in ms.CLS_METRICS_ADDITIVE
    assert "MSE" not in ms.CLS_METRICS and "ACC" not in ms.REG_METRICS
    assert "mse" not in ms.METRICS


def test_scorers_score_fitted_models_with_sample_weight(rng):
    x = rng.normal(size=(60, 2))
    y = x @ [1.0, -2.0] + rng.normal(size=60)
    w = rng.uniform(0.5, 2.0, size=60)
    reg = LinearRegression().fit(x, y)
    expected = -mean_squared_error(y, reg.predict(x), sample_weight=w)
    assert ms.REG_METRICS["MSE"](reg, x, y, sample_weight=w) == pytest.approx(expected)

    labels = (y > 0).astype(int)
    clf = LogisticRegression().fit(x, labels)
    for key, scorer in ms.CLS_METRICS.items():
        assert np.isfinite(scorer(clf, x, labels, sample_weight=w)), key


def test_dataset_names_map_to_themselves_in_order():
    names = ["CoCircles", "Friedman", "BikeSharing", "TaiwanCredit", "CaliforniaHousing_raw",
             "CaliforniaHousing_trim1", "CaliforniaHousing_trim2", "SimuCredit", "SolasSimu1",
             "SolasHMDA"]
    assert list(ms.DATASET_NAMES) == names
    assert all(ms.DATASET_NAMES[name] == name for name in names)
    assert "CaliforniaHousing" not in ms.DATASET_NAMES
