"""xgboost's tree boosters read as trees for the tree SHAP engine.

The model is read from its own JSON form. xgboost compares in single
precision and sends a row left when its value is below the split condition:
for single-precision values ``x < c`` is ``x <= c'``, c' the largest
single-precision number below c, which is the threshold the table holds. A
missing value goes the split's default way. The trees the scikit-learn
wrapper predicts with (up to the best iteration when training stopped early)
add up, with the margin of the base score, to the model's margin: a
regressor's prediction, a binary classifier's log-odds.

Not read, each with the sentence that says why: categorical splits, several
trees per iteration for classes or targets, the dart booster (its trees are
weighted), the linear booster, a missing-value marker other than NaN and
objectives whose margin is not the regressor's prediction or the
classifier's log-odds.

xgboost adds its leaves up in single precision: ``routed`` gives the leaves
the model itself sends each row to, whose double-precision sum the engine's
values must meet exactly, and whose magnitudes bound the model's own rounding.
"""

import json

import numpy as np
import pandas as pd

from ._node_table import join_trees
from ._tree_reasons import CATEGORICAL_NOTE, TreeNotRead, classes_note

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


def _base_margin(learner):
    """The base score on the margin; TreeNotRead for an objective not read here."""
    params = learner["learner_model_param"]
    base = np.array(json.loads(params["base_score"]) if params["base_score"].startswith("[")
                    else [float(params["base_score"])], dtype=np.float32)
    if base.size != 1:
        raise TreeNotRead("The tree engine reads one score per row; this model's base score has several.")
    objective = learner["objective"]["name"]
    if objective in _IDENTITY_OBJECTIVES:
        return float(base[0])
    if objective == _LOGISTIC_OBJECTIVE:
        # xgboost turns the base probability into log-odds in single precision.
        one = np.float32(1.0)
        return float(-np.log(one / base[0] - one))
    raise TreeNotRead(f"The tree engine does not read the objective {objective}, whose trees add up to a margin "
                      "that is not the explained score.")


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


def _router(model):
    """The leaf of each used tree that the model sends each row to (its own ``apply``)."""
    names = getattr(model, "feature_names_in_", None)

    def routed(Z):
        # A model fitted on named columns is handed them by those names.
        rows = Z if names is None else pd.DataFrame(Z, columns=list(names), copy=False)
        return np.asarray(model.apply(rows)).astype(np.int64).reshape(len(Z), -1)
    return routed


def _check_booster(model, learner):
    booster = learner["gradient_booster"].get("name")
    if booster == "dart":
        raise TreeNotRead("The tree engine does not read xgboost's dart booster, whose trees are weighted when "
                          "they predict.")
    if booster != "gbtree":
        raise TreeNotRead(f"The tree engine reads trees; xgboost's {booster} booster has none.")
    missing = getattr(model, "missing", np.nan)
    if missing is not None and not (isinstance(missing, float) and np.isnan(missing)):
        raise TreeNotRead(f"The tree engine reads NaN as the missing value; this model takes {missing!r} for "
                          "missing.")
    params = learner["learner_model_param"]
    if int(params.get("num_class", 0)) > 1:
        raise TreeNotRead(classes_note(model, int(params["num_class"])))
    if int(params.get("num_target", 1)) > 1:
        raise TreeNotRead(f"The tree engine reads one score per row; this model predicts {params['num_target']} "
                          "targets.")


def xgboost_trees(model):
    """(node table, baseline, router) of a fitted xgboost model; TreeNotRead when the table cannot hold its trees."""
    learner = _learner(model)
    if learner is None:
        return None
    _check_booster(model, learner)
    trees = _trees(learner)
    if not trees:
        return None
    if any(np.any(np.asarray(tree["split_type"]) != 0) for tree in trees):
        raise TreeNotRead(CATEGORICAL_NOTE)
    baseline = _base_margin(learner)
    table = join_trees([_tree(tree) for tree in _used_trees(model, learner, trees)])
    if table is None:
        return None
    return table, baseline, _router(model)
