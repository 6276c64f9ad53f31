"""Every built-in model on real and generated tables, against the plain scikit-learn model of its kind.

Each table goes the user's road (load a DataFrame, prepare, train all
models); the plain models are fitted on the same split of the same model-scale
columns. A built-in model may trail its plain counterpart by at most 0.01 test
R² (regression) or 0.02 test AUC (classification). Nominal features reach the
plain models one-hot, as the built-in GLM, GAM and ReLU network read them.
"""

import time

import numpy as np
import pandas as pd
import pytest
from interpret.glassbox import ExplainableBoostingClassifier, ExplainableBoostingRegressor
from interpret.utils import EBMPreprocessor
from sklearn.compose import ColumnTransformer, TransformedTargetRegressor
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import r2_score, roc_auc_score
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, SplineTransformer, StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from xgboost import XGBClassifier, XGBRegressor

import kelvra

MODELS = ["glm", "gam", "tree", "figs", "xgb1", "xgb2", "ebm", "reludnn"]
TOLERANCE = {"regression": 0.01, "classification": 0.02}


def _sklearn_frame(loader):
    data = loader(as_frame=True)
    return data.frame.rename(columns={data.frame.columns[-1]: "target"})


def wine_binary():
    frame = _sklearn_frame(load_wine)
    frame["target"] = (frame["target"] == 0).astype(int)  # class 0 against the other two
    return frame


def wage():
    """Wages with two nominal features (five and six levels) and age."""
    gen = np.random.default_rng(0)
    n = 3000
    education = gen.choice(["none", "school", "college", "graduate", "doctorate"], size=n, p=[.1, .3, .3, .2, .1])
    region = gen.choice(["north", "south", "east", "west", "centre", "coast"], size=n)
    age = gen.uniform(18, 65, n)
    # Effects that are no function of the alphabetical codes.
    study = {"none": 0.0, "school": 1.0, "college": 2.5, "graduate": 3.2, "doctorate": 2.0}
    place = {"north": 0.5, "south": -0.5, "east": 1.0, "west": 0.0, "centre": -1.0, "coast": 1.5}
    wage = (pd.Series(education).map(study) + pd.Series(region).map(place) + 0.04 * age
            + 0.3 * np.sin(age / 6) + gen.normal(scale=1.0, size=n))
    return pd.DataFrame({"education": education, "region": region, "age": age, "target": wage})


def rare_positives():
    """About 3 % positives, three numerical features and a nominal one."""
    gen = np.random.default_rng(1)
    n = 6000
    x = gen.uniform(size=(n, 3))
    channel = gen.choice(["web", "shop", "phone", "mail", "agent"], size=n)
    logit = -5.6 + 3 * x[:, 0] - 2 * x[:, 1] + 2 * x[:, 2] ** 2 + 1.2 * (channel == "phone")
    positive = (gen.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1], "x2": x[:, 2], "channel": channel, "target": positive})


def hourly():
    """Hourly counts with a 24-level nominal hour (two rush-hour peaks), temperature and humidity."""
    gen = np.random.default_rng(2)
    n = 4000
    hour = gen.integers(0, 24, size=n)
    temperature = gen.uniform(-5, 35, n)
    humidity = gen.uniform(0.2, 1.0, n)
    # Sharp peaks at 8 and 17-18, a midday plateau, quiet nights.
    rush = (5 * np.exp(-(hour - 8) ** 2 / 0.8) + 6 * np.exp(-(hour - 17.5) ** 2 / 1.2)
            + 1.5 * ((hour >= 10) & (hour <= 15)) - 1.0 * (hour <= 5))
    count = rush + 0.06 * temperature - 1.5 * (humidity - 0.6) ** 2 + gen.normal(scale=0.5, size=n)
    return pd.DataFrame({"hour": [f"h{h:02d}" for h in hour], "temperature": temperature, "humidity": humidity,
                         "target": count})


TABLES = {
    "breast_cancer": (lambda: _sklearn_frame(load_breast_cancer), "classification"),
    "diabetes": (lambda: _sklearn_frame(load_diabetes), "regression"),
    "wine_binary": (wine_binary, "classification"),
    "wage": (wage, "regression"),
    "rare_positives": (rare_positives, "classification"),
    "hourly": (hourly, "regression"),
}


def plain_models(task, categorical, numerical):
    """The plain library model of each built-in model's kind, with its settings where they have a counterpart."""
    regression = task == "regression"
    linear = LinearRegression() if regression else LogisticRegression(C=np.inf, max_iter=5000)

    def one_hot(rest):
        return ColumnTransformer([("nominal", OneHotEncoder(drop="first", handle_unknown="ignore"), categorical),
                                  ("numbers", rest, numerical)])

    tree = DecisionTreeRegressor if regression else DecisionTreeClassifier
    boosting = GradientBoostingRegressor if regression else GradientBoostingClassifier
    xgboost = XGBRegressor if regression else XGBClassifier
    mlp = MLPRegressor if regression else MLPClassifier
    ebm = ExplainableBoostingRegressor if regression else ExplainableBoostingClassifier

    def standardised_target(model):
        return TransformedTargetRegressor(model, transformer=StandardScaler()) if regression else model
    return {
        "glm": make_pipeline(one_hot("passthrough"), linear),
        # 20 cubic splines a feature: 18 knots.
        "gam": make_pipeline(one_hot(SplineTransformer(n_knots=18, degree=3)), linear),
        "tree": tree(max_depth=5, min_samples_leaf=5, random_state=0),
        # A sum of at most ten depth-5 trees, each taking its full step.
        "figs": boosting(max_depth=5, n_estimators=10, learning_rate=1.0, min_samples_leaf=5, random_state=0),
        "xgb1": xgboost(max_depth=1, n_estimators=100, learning_rate=0.3, random_state=0),
        "xgb2": xgboost(max_depth=2, n_estimators=100, learning_rate=0.3, random_state=0),
        # The built-in EBM's own boosting budget and bins (the library's defaults run
        # ten times the rounds: minutes on a table a few rounds separate).
        "ebm": ebm(interactions=10, outer_bags=8, max_bins=256, max_interaction_bins=32, max_rounds=5000,
                   early_stopping_rounds=50, early_stopping_tolerance=1e-4, random_state=0, n_jobs=1),
        # The built-in network learns a standardised target, whatever its units.
        "reludnn": make_pipeline(one_hot(StandardScaler()), standardised_target(
            mlp(hidden_layer_sizes=(40, 40), max_iter=1000, random_state=0))),
    }


@pytest.fixture
def library_ebm_fits(monkeypatch):
    """Every fit of interpret's boosting machines in this process: (model, its settings, X, y, weights) as given."""
    fits = []
    for library_class in (ExplainableBoostingClassifier, ExplainableBoostingRegressor):
        def recorded(model, X, y, sample_weight=None, *args, _fit=library_class.fit, **kwargs):
            fits.append((model, model.get_params(), np.array(X, dtype=float), np.array(y),
                         None if sample_weight is None else np.array(sample_weight), args or kwargs))
            return _fit(model, X, y, sample_weight, *args, **kwargs)
        monkeypatch.setattr(library_class, "fit", recorded)
    return fits


def fitted_as_plain(fits, booster, plain, X, y):
    """The built-in EBM's booster when its fit was the plain model's own fit: the library's class, given the
    same rows and targets, no weights and the plain model's settings (the feature types as the library resolves
    them from the rows). Fitting the plain model again would only repeat that seeded training; None otherwise."""
    for model, settings, X_given, y_given, weights, more in fits:
        if model is not booster or type(model) is not type(plain):
            continue
        resolved = EBMPreprocessor(feature_types=plain.feature_types, max_bins=plain.max_bins).fit(X).feature_types_in_
        if (settings == dict(plain.get_params(), feature_types=resolved) and weights is None and not more
                and np.array_equal(X_given, X) and np.array_equal(y_given, y)):
            return booster
    return None


def held_out_score(task, model, X, y):
    if task == "regression":
        return r2_score(y, model.predict(X))
    return roc_auc_score(y, model.predict_proba(X)[:, 1])


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")  # the plain networks' budget
@pytest.mark.parametrize("table", list(TABLES))
def test_every_built_in_model_holds_up_against_its_plain_counterpart(table, library_ebm_fits):
    make, task = TABLES[table]
    exp = kelvra.Experiment()
    assert exp.data_loader(data=make()).msg is None
    assert exp.data_prepare(target="target", task_type=task, test_ratio=0.2, random_state=0, silent=True).msg is None
    result = exp.model_train(model=MODELS)
    assert result.msg is None or result.msg_type == "info", result.msg
    api = exp.model_api
    names, types = api.dataset.feature_names, api.dataset.feature_types
    categorical = [j for j, kind in enumerate(types) if kind == "categorical"]
    numerical = [j for j, kind in enumerate(types) if kind != "categorical"]
    shortfalls = {}
    for key, plain in plain_models(task, categorical, numerical).items():
        pipeline = api.custom_model_dict[key]
        X_train, y_train, _ = pipeline.get_data(train=True)
        X_test, y_test, _ = pipeline.get_data(test=True)
        assert pipeline.get_feature_names() == names
        started = time.time()
        # The built-in EBM trains interpret's: when it did so with the plain settings on these rows, its
        # booster is the plain model (training it again took a third of the test's processor time).
        same = fitted_as_plain(library_ebm_fits, pipeline.estimator.booster_, plain, X_train, y_train) \
            if key == "ebm" else None
        if same is None:
            plain.fit(X_train, y_train)
        else:
            plain = same
        ours, theirs = (held_out_score(task, m, X_test, y_test) for m in (pipeline.estimator, plain))
        print(f"{table} {key}: {ours:.4f} against {theirs:.4f} ({api.training_record[key]['fit_time']:.1f}s "
              f"against {time.time() - started:.1f}s)")
        if ours < theirs - TOLERANCE[task]:
            shortfalls[key] = (round(ours, 4), round(theirs, 4))
    assert not shortfalls, shortfalls
