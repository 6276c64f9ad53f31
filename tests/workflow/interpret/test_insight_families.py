"""The interpretation service on the families without Parts: every listed key on a real model."""

import numpy as np
import pytest

from kelvra.config import INTERPRET_SUPPORT
from kelvra.models import KVCLASSIFIER, KVREGRESSOR
from kelvra.workflow.insight_service import InterpretAPI

from .conftest import trained

FAST = {
    "tree": {"max_depth": 3},
    "figs": {"max_depth": 2, "max_iter": 10},
    "ebm": {"interactions": 2, "outer_bags": 1, "max_rounds": 100},
    "reludnn": {"hidden_layer_sizes": [8, 8], "max_epochs": 150, "val_ratio": 0.0},
    "xgb1": {"n_estimators": 20},
}


# The keys about one row read sample_id; the tables without a figure read no figsize.
LOCAL_KEYS = ("local_fi", "local_ei", "tree_local")
TABLE_KEYS = ("llm_summary", "glm_coef_table")


def _requests(api):
    unp, key = api.unp, api.model_name
    requests = [dict(show=show, **({"sample_id": 2} if show in LOCAL_KEYS else {}))
                for show in INTERPRET_SUPPORT[key] if show not in ("global_effect_plot", "xgb1_woe")]
    if key == "xgb1":
        requests.append(dict(show="xgb1_woe", uni_feature=unp.active_main_effect_names_[0], original_scale=True))
    if "global_effect_plot" in INTERPRET_SUPPORT[key]:
        names = unp.active_feature_names_ or unp.feature_names_
        requests.append(dict(show="global_effect_plot", uni_feature=names[0], original_scale=True))
        if key == "reludnn":
            requests.append(dict(show="global_effect_plot", bi_features=list(unp.feature_names_[:2])))
        for name in unp.active_interaction_names_[:1] if key == "ebm" else []:
            vis = unp.effects_vis_[name]
            requests.append(dict(show="global_effect_plot", bi_features=[vis["feature_name1"], vis["feature_name2"]]))
    return requests


@pytest.mark.parametrize("key, task", [(key, task) for key in ("tree", "figs", "ebm", "reludnn")
                                       for task in ("reg", "cls")] + [("xgb1", "cls")])
def test_every_key_answers(reg_dataset, cls_dataset, key, task, monkeypatch):
    from kelvra.workflow import insight_service
    monkeypatch.setattr(insight_service, "display", lambda value: None)
    dataset = reg_dataset if task == "reg" else cls_dataset
    registry = KVREGRESSOR if task == "reg" else KVCLASSIFIER
    pipeline = trained(dataset, lambda n, t: registry[key](feature_names=n, feature_types=t, **FAST[key]))
    api = InterpretAPI(pipeline)
    for request in _requests(api):
        res = api.model_interpret(**({} if request["show"] in TABLE_KEYS else {"figsize": (6, 4)}), **request)
        assert res.msg is None, (request, res.msg)
    assert api.model_interpret(show=INTERPRET_SUPPORT[key][0], use_test=True).msg is None

    X, y, _ = pipeline.get_data(test=True)
    estimator = pipeline.estimator
    raw = None
    if key in ("ebm", "reludnn", "xgb1"):
        raw = estimator.decision_function(X) if task == "cls" else estimator.predict(X)
    if "local_fi" in INTERPRET_SUPPORT[key]:
        for i in (0, 5):
            value = api.unp.get_local_fi(X=X[[i]], y=y[i:i + 1], centered=True).value
            assert value["intercept"] + np.sum(value["feature_scores"]) == pytest.approx(raw[i], abs=1e-6)
    if key == "reludnn":
        value = api.unp.get_local_fi(X=X[[1]], centered=False).value
        assert value["stem0"].shape == value["stem1"].shape == (1, X.shape[1])
        assert (value["stem0"] <= 0).all() and (value["stem1"] >= 0).all()
        np.testing.assert_allclose(value["feature_scores"], (value["stem0"] + value["stem1"])[0] * X[1])
        summary = api.unp.get_llm_summary().value
        assert summary["Count"].sum() == len(api.unp_test.X_) and list(summary["Count"]) == sorted(summary["Count"],
                                                                                                   reverse=True)
    if key == "ebm":
        value = api.unp.get_local_ei(X=X[[3]]).value
        assert value["intercept"] + np.sum(value["effect_scores"]) == pytest.approx(raw[3], abs=1e-8)
        assert set(api.unp.effects_vis_) == set(api.unp.active_interaction_names_)
    if key in ("tree", "figs"):
        trees = pipeline.estimator.sklearn_trees_ if key == "figs" else [pipeline.estimator]
        assert api.unp.sklearn_trees_ == trees and api.unp.tree_importance_.sum() == pytest.approx(1.0)
        table = api.model_interpret(show="tree_local", sample_id=4, figsize=None).data
        tree = trees[0]
        Xt = pipeline.get_data(train=True)[0]
        assert table["on_path"].tolist() == [bool(v) for v in tree.decision_path(Xt[[4]]).toarray()[0]]
        if key == "tree":
            columns = ["value"] if task == "reg" else ["value_0", "value_1"]
            np.testing.assert_allclose(table[columns].to_numpy(), tree.tree_.value.reshape(tree.tree_.node_count, -1))
    if key == "figs":
        heat = api.model_interpret(show="figs_heatmap", depth=2, use_test=True).data
        assert heat["membership"].shape == (len(heat["nodes"]), len(X)) and heat["membership"][0].all()
