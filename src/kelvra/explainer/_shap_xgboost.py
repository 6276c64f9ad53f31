"""xgboost's tree boosters read as trees for the tree SHAP engine.

The model is read from its own JSON form. xgboost compares in single
precision and sends a row left when its value is below the split condition:
for single-precision values ``x < c`` is ``x <= c'``, c' the largest
single-precision number below c, which is the threshold the table holds. A
missing value goes the split's default way. The trees the scikit-learn
wrapper predicts with (up to the best iteration when training stopped early)
add up, with the margin of the base score, to the model's margin: a
regressor's prediction, a binary classifier's log-odds.

Not read: categorical splits, several trees per iteration for classes or
targets, the dart booster (its trees are weighted), a missing-value marker
other than NaN and objectives whose margin is not the regressor's prediction
or the classifier's log-odds.
"""

import json

import numpy as np

from ._node_table import join_trees

_MODULE = "xgboost"
# Objectives whose base score is already on the margin, and the one whose base score is a probability.
_IDENTITY_OBJECTIVES = {"reg:squarederror", "reg:absoluteerror", "reg:pseudohubererror", "reg:quantileerror"}
_LOGISTIC_OBJECTIVE = "binary:logistic"


def is_xgboost(model):
    return any(cls.__module__.startswith(_MODULE) for cls in type(model).__mro__) and hasattr(model, "get_booster")


def _learner(model):
    try:
        return json.loads(model.get_booster().save_raw("json"))["learner"]
    except Exception:
        # Not fitted, or not a tree booster's form.
        return None


def _trees(learner):
    booster = learner["gradient_booster"]
    return booster["model"]["trees"] if booster.get("name") == "gbtree" else None


def has_categorical_splits(model):
    """True when some tree of a fitted xgboost model splits on categories."""
    learner = _learner(model)
    trees = None if learner is None else _trees(learner)
    return bool(trees) and any(np.any(np.asarray(tree["split_type"]) != 0) for tree in trees)


def _base_margin(learner):
    """The base score on the margin, or None for an objective not read here."""
    params = learner["learner_model_param"]
    base = np.array(json.loads(params["base_score"]) if params["base_score"].startswith("[")
                    else [float(params["base_score"])], dtype=np.float32)
    if base.size != 1:
        return None
    objective = learner["objective"]["name"]
    if objective in _IDENTITY_OBJECTIVES:
        return float(base[0])
    if objective == _LOGISTIC_OBJECTIVE:
        # xgboost turns the base probability into log-odds in single precision.
        one = np.float32(1.0)
        return float(-np.log(one / base[0] - one))
    return None


def _tree(tree):
    left = np.asarray(tree["left_children"], dtype=np.int64)
    split = left >= 0
    condition = np.asarray(tree["split_conditions"], dtype=np.float32)
    # x < c for single-precision x is x <= the single-precision number just below c.
    below = np.nextafter(condition, np.float32(-np.inf))
    return {"feature": np.where(split, np.asarray(tree["split_indices"], dtype=np.int64), -1),
            "threshold": np.where(split, below, 0.0).astype(float),
            "missing_left": np.asarray(tree["default_left"], dtype=np.uint8), "left": left,
            "right": np.asarray(tree["right_children"], dtype=np.int64),
            # A leaf's value is held in its split condition.
            "value": np.where(split, 0.0, condition).astype(float)}


def _used_trees(model, learner, trees):
    """The trees the wrapper predicts with: those of the best iteration's rounds when training stopped early."""
    try:
        best = model.best_iteration
    except AttributeError:
        return trees
    per_round = int(learner["gradient_booster"]["model"]["gbtree_model_param"].get("num_parallel_tree", 1))
    return trees[:(int(best) + 1) * max(per_round, 1)]


def xgboost_trees(model):
    """(node table, baseline) of a fitted xgboost model, or None when the table cannot hold its trees."""
    missing = getattr(model, "missing", np.nan)
    if missing is not None and not (isinstance(missing, float) and np.isnan(missing)):
        return None
    learner = _learner(model)
    if learner is None:
        return None
    params = learner["learner_model_param"]
    trees = _trees(learner)
    if not trees or int(params.get("num_class", 0)) > 1 or int(params.get("num_target", 1)) > 1:
        return None
    if any(np.any(np.asarray(tree["split_type"]) != 0) for tree in trees):
        return None
    baseline = _base_margin(learner)
    table = join_trees([_tree(tree) for tree in _used_trees(model, learner, trees)])
    if baseline is None or table is None:
        return None
    return table, baseline
