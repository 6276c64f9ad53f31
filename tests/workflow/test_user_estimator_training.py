"""model_train of the scikit-learn estimators users register most, with and without a weight column."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import (HistGradientBoostingClassifier, HistGradientBoostingRegressor,
                              RandomForestClassifier, RandomForestRegressor)
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.neighbors import KNeighborsClassifier, KNeighborsRegressor
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from sklearn.svm import SVC, SVR

import kelvra
from kelvra.exceptions import KelvraError
from kelvra.workflow.weighted_fit import fit_estimator


@pytest.fixture(scope="module")
def frame():
    gen = np.random.default_rng(5)
    n = 240
    data = pd.DataFrame({"x1": gen.normal(size=n), "x2": gen.uniform(size=n),
                         "region": gen.choice(["north", "south", "west"], size=n)})
    data["amount"] = 2 * data["x1"] + data["x2"] + (data["region"] == "south") + gen.normal(scale=0.3, size=n)
    data["default"] = (data["amount"] > data["amount"].median()).astype(int)
    # Weights far from uniform, so a weighted fit differs from an unweighted one.
    data["weight"] = gen.choice([0.2, 5.0], size=n)
    return data


def _column_pipeline(final):
    # The model-scale columns: x1, x2 numbers, then the region's code.
    columns = ColumnTransformer([("num", StandardScaler(), [0, 1]),
                                 ("cat", OneHotEncoder(handle_unknown="ignore"), [2])])
    return Pipeline([("columns", columns), ("model", final)])


ESTIMATORS = {
    "regression": {
        "pipeline": _column_pipeline(Ridge()),
        "knn": KNeighborsRegressor(),
        "svr": SVR(),
        "mlp": MLPRegressor(hidden_layer_sizes=(8,), max_iter=300, random_state=0),
        "hgb": HistGradientBoostingRegressor(max_iter=20, random_state=0),
        "forest": RandomForestRegressor(n_estimators=10, random_state=0),
    },
    "classification": {
        "pipeline": _column_pipeline(LogisticRegression()),
        "knn": KNeighborsClassifier(),
        "svc": SVC(probability=True, random_state=0),
        "mlp": MLPClassifier(hidden_layer_sizes=(8,), max_iter=300, random_state=0),
        "hgb": HistGradientBoostingClassifier(max_iter=20, random_state=0),
        "forest": RandomForestClassifier(n_estimators=10, random_state=0),
    },
}
CASES = [(task, label, weighted) for task in ESTIMATORS for label in ESTIMATORS[task] for weighted in (False, True)]


def _experiment(frame, task, weighted):
    target, other = ("amount", "default") if task == "regression" else ("default", "amount")
    data = frame.drop(columns=[other] + ([] if weighted else ["weight"]))
    exp = kelvra.Experiment()
    exp.data_loader(data=data)
    options = {"sample_weight": "weight"} if weighted else {}
    assert exp.data_prepare(target=target, task_type=task, test_ratio=0.25, random_state=0, silent=True,
                            **options).msg is None
    return exp


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.filterwarnings("ignore:The `probability` parameter:FutureWarning")
@pytest.mark.parametrize("task, label, weighted", CASES, ids=[f"{t}-{m}-{'w' if w else 'nw'}" for t, m, w in CASES])
def test_user_estimators_train_with_the_weights_their_fit_takes(frame, task, label, weighted):
    exp = _experiment(frame, task, weighted)
    model = ESTIMATORS[task][label]
    result = exp.model_train(model=model, name=label)
    if weighted and label == "knn":
        # Neighbours take no weights: an unweighted fit would silently ignore the column.
        assert type(model).__name__ in result.msg and "sample weights" in result.msg
        assert label not in exp.model_api.custom_model_dict
        return
    assert result.msg is None, result.msg
    pipeline = exp.model_api.custom_model_dict[label]
    x, y, w = pipeline.get_data(train=True)
    assert (w is not None) == weighted
    # The same estimator fitted by hand with the weights where scikit-learn takes them.
    by_hand = clone(model)
    if w is None:
        by_hand.fit(x, y)
    elif isinstance(model, Pipeline):
        by_hand.fit(x, y, model__sample_weight=w)
    else:
        by_hand.fit(x, y, sample_weight=w)
    test_x = pipeline.get_data(test=True)[0]
    np.testing.assert_allclose(pipeline.estimator.predict(test_x), by_hand.predict(test_x))


def test_weights_reach_the_final_step_of_nested_pipelines_and_are_refused_where_none_is_taken():
    gen = np.random.default_rng(0)
    x, y, w = gen.normal(size=(30, 2)), gen.normal(size=30), gen.uniform(0.1, 3.0, size=30)
    nested = make_pipeline(StandardScaler(), make_pipeline(StandardScaler(), Ridge()))
    fit_estimator(nested, x, y, w)
    by_hand = Ridge().fit(StandardScaler().fit_transform(StandardScaler().fit_transform(x)), y, sample_weight=w)
    np.testing.assert_allclose(nested[-1][-1].coef_, by_hand.coef_)
    for refused, named in ((make_pipeline(StandardScaler(), KNeighborsRegressor()), "KNeighborsRegressor"),
                           (Pipeline([("scale", StandardScaler()), ("last", "passthrough")]), "passthrough")):
        with pytest.raises(KelvraError, match=named):
            fit_estimator(refused, x, y, w)
