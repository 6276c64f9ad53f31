"""The interpretation dispatcher and its views over a recording fake interpreter."""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kelvra.config import INTERPRET_LIST, INTERPRET_SUPPORT
from kelvra.exceptions import KelvraError
from kelvra.workflow import insight_service
from kelvra.workflow.insight_service import InterpretAPI


def _tree(kind="reg", constant=False, outputs=1):
    gen = np.random.default_rng(3)
    X = gen.normal(size=(60, 3))
    if kind == "reg":
        y = np.zeros(60) if constant else X[:, 0] + X[:, 1] ** 2
        if outputs == 2:
            y = np.column_stack([y, -y])
        return DecisionTreeRegressor(max_depth=2, random_state=0).fit(X, y)
    y = (X[:, 0] > 0).astype(int)
    if outputs == 2:
        y = np.column_stack([y, (X[:, 1] > 0).astype(int)])
    return DecisionTreeClassifier(max_depth=2, random_state=0).fit(X, y)


def _values(tree=None):
    tree = _tree() if tree is None else tree
    table = pd.DataFrame({"Feature Name": ["Intercept", "a"], "Group": ["Intercept", "Numeric"],
                          "Coefficient": [1.0, 2.0]})
    return {
        "fi": {"feature_names": ["a", "b", "c"], "importance": [0.5, 0.2, 0.3]},
        "ei": {"effect_names": ["a", "a x b"], "importance": [0.6, 0.4]},
        "effect": lambda *args, **kwargs: (
            {"grid_values": [np.array([0.0, 1.0, 2.0])], "outputs": np.array([5.0, 6.0, 7.0])} if args else
            {"grid_values": [np.array([0.0, 1.0, 2.0]), np.array([10.0, 20.0])],
             "outputs": np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])}),
        "coef": {"table": table},
        "local_ei": {"effect_names": ["a", "a x b"], "effect_values": [0.1, (0.1, 0.2)], "effect_scores": [1.0, -1.0]},
        "local_fi": {"feature_names": ["a", "b", "c"], "feature_scores": [1.0, 2.0, 3.0],
                     "stem0": np.array([[-1.0, 0.0, -2.0]]), "stem1": np.array([[0.0, 3.0, 0.0]])},
        "llm_summary": pd.DataFrame({"Count": [3]}),
        "llm_violin": {"all_bias_weight": np.arange(8.0).reshape(2, 4), "feature_names": ["a", "b", "c"]},
        "llm_pc": {"all_bias_weight": np.arange(4.0).reshape(1, 4), "feature_names": ["a", "b", "c"]},
        "llm_profile": {"profile": 1},
        "llm_pair": {"pair": 2},
        "woe": {"table": pd.DataFrame({"WoE": [0.1]})},
        "iv": {"feature_names": ["b", "a"], "information_value": [0.3, 0.1]},
        "global_tree": {"sklearn_trees": [tree]},
        "local_tree": {"sklearn_trees": [tree], "node_index": [[0, 2, 99]], "node_related": [[0, 1, 2, 5]]},
        "tree_heatmap": {"any": "form"},
    }


def _kwargs(show):
    return {"global_effect_plot": {"uni_feature": "a"}, "xgb1_woe": {"uni_feature": "b"},
            "glm_coef_plot": {"uni_feature": "Numeric"}}.get(show, {})


# ------------------------------------------------------------------ construction and sides
def test_construction_interprets_the_chosen_side_once(fake_service):
    api = fake_service("gam", values=_values())
    assert api.unp is api.unp_train and api.interpretd_train and not api.interpretd_test
    assert [c[0] for c in api.unp_train.calls] == ["global_interpret"]
    assert api.unp_train.calls[0][1] is api.pipeline.sides["train"][0]
    assert api.unp_test.calls == [] and api.unp_train is not api.unp_test

    api = fake_service("gam", values=_values(), use_test=True)
    assert api.unp is api.unp_test and api.interpretd_test and not api.interpretd_train
    for _ in range(2):
        assert api.model_interpret(show="global_fi", use_test=True).msg is None
    assert [c[0] for c in api.unp_test.calls].count("global_interpret") == 1
    api.model_interpret(show="global_fi", use_test=False)
    api.model_interpret(show="global_fi", use_test=False)
    assert [c[0] for c in api.unp_train.calls].count("global_interpret") == 1
    assert api.unp is api.unp_train


def test_a_failed_preparation_is_retried(fake_service):
    api = fake_service("gam", values=_values())
    api.unp_test.fail_global = 1
    with pytest.raises(RuntimeError):
        api.model_interpret(show="global_fi", use_test=True)
    assert api.interpretd_test is False
    assert api.model_interpret(show="global_fi", use_test=True).msg is None
    assert [c[0] for c in api.unp_test.calls].count("global_interpret") == 2 and api.interpretd_test


# ------------------------------------------------------------------ support matrix
@pytest.mark.parametrize("model", list(INTERPRET_SUPPORT))
def test_every_listed_key_answers_and_every_other_is_refused(fake_service, model):
    api = fake_service(model, values=_values())
    for show in INTERPRET_LIST:
        held = (api.unp, api.interpretd_train, api.interpretd_test)
        res = api.model_interpret(show=show, **_kwargs(show))
        if show in INTERPRET_SUPPORT[model]:
            assert res.msg is None, (show, res.msg)
        else:
            assert res.msg.startswith(f"{show} is not a supported key by {model}. The choices are")
            assert (api.unp, api.interpretd_train, api.interpretd_test) == held


def test_view_calls_and_tables(fake_service):
    values = _values()
    api = fake_service("xgb2", values=values)
    unp = api.unp
    out = api.model_interpret(show="global_fi").data
    assert list(out.columns) == ["Feature Name", "Importance"] and out["Feature Name"].tolist() == ["a", "b", "c"]
    assert unp.calls[-1][0] == "plot_fi" and unp.calls[-1][2] == {"figsize": (8, 6)}
    assert list(api.model_interpret(show="global_ei").data.columns) == ["Effect Name", "Importance"]

    main = api.model_interpret(show="global_effect_plot", uni_feature="a").data
    assert list(main.columns) == ["a", "values"] and main.shape == (3, 2)
    assert [c for c in unp.calls if c[0] == "get_effect"][-1][1:] == (("a",), {})

    pair = api.model_interpret(show="global_effect_plot", bi_features=["a", "b", "c"], sliced_line=True)
    assert list(pair.data.columns) == ["a", "b", "values"]
    assert [c for c in unp.calls if c[0] == "get_effect"][-1][1:] == ((), {"feature_name_0": "a",
                                                                        "feature_name_1": "b"})
    # Row i * n + j holds (G0[j], G1[i]) and outputs[j, i].
    expected = [(0, 10, 1), (1, 10, 3), (2, 10, 5), (0, 20, 2), (1, 20, 4), (2, 20, 6)]
    assert [tuple(row) for row in pair.data.to_numpy()] == expected
    plot = [c for c in unp.calls if c[0] == "plot_interaction"][-1]
    assert plot[2] == {"sliced_line": True, "scaler": None, "figsize": (8, 6)}

    local = api.model_interpret(show="local_ei", sample_id=2, original_scale=True)
    assert list(local.data.columns) == ["Feature Name", "Feature Value", "Importance"]
    get = [c for c in unp.calls if c[0] == "get_local_ei"][-1]
    np.testing.assert_array_equal(get[2]["X"], api.pipeline.sides["train"][0][[2]])
    np.testing.assert_array_equal(get[2]["y"], [2.0])
    assert [c for c in unp.calls if c[0] == "plot_local_ei"][-1][2]["scaler"] == api.pipeline.transform_original


@pytest.mark.parametrize("local_fi, columns, weights", [
    ({"feature_names": ["a", "b"], "feature_scores": [1.0, 2.0], "stem0": np.array([[-1.0, 0.0]]),
      "stem1": np.array([[0.0, 3.0]])}, ["Feature Name", "Effect", "Weight"], [-1.0, 3.0]),
    ({"feature_names": ["a", "b"], "feature_scores": [1.0, 2.0], "feature_values": [0.5, 0.7]},
     ["Feature Name", "Feature Value", "Effect"], None),
    ({"feature_names": ["a", "b"], "feature_scores": [1.0, 2.0], "feature_values": [0.5, 0.7],
      "stem1": np.array([[0.0, 3.0]])}, ["Feature Name", "Feature Value", "Effect"], None),
], ids=["stems", "values", "stem1-alone"])
@pytest.mark.parametrize("centered", [True, False, None])
def test_local_fi_tables(fake_service, local_fi, columns, weights, centered):
    api = fake_service("reludnn", values={"local_fi": local_fi})
    out = api.model_interpret(show="local_fi", centered=centered, use_test=True, sample_id=1).data
    assert list(out.columns) == columns
    if weights is not None:
        assert out["Weight"].tolist() == weights
    get = [c for c in api.unp.calls if c[0] == "get_local_fi"][-1]
    assert get[2]["centered"] is (False if centered is None else centered)
    np.testing.assert_array_equal(get[2]["y"], [11.0])


def test_llm_views(fake_service, monkeypatch):
    shown = []
    monkeypatch.setattr(insight_service, "display", shown.append)
    values = _values()
    api = fake_service("reludnn", values=values)
    res = api.model_interpret(show="llm_summary")
    assert res.figure is None and shown == [values["llm_summary"]]
    pd.testing.assert_frame_equal(res.data, values["llm_summary"])
    assert res.data is not values["llm_summary"]
    violin = api.model_interpret(show="llm_violin").data
    assert list(violin.columns) == ["Intercept", "a", "b", "c"] and violin.shape == (2, 4)
    assert api.model_interpret(show="llm_pc").data.shape == (1, 4)
    profile = api.model_interpret(show="global_effect_plot", uni_feature="a")
    assert profile.data == api.unp.values["llm_profile"]
    pair = api.model_interpret(show="global_effect_plot", bi_features=["a", "c"], sliced_line=True)
    assert pair.data == api.unp.values["llm_pair"]
    call = [c for c in api.unp.calls if c[0] == "plot_llm_pair"][-1]
    assert call[2] == {"scaler": None, "figsize": (8, 6)}

    # A tuple of names cannot be appended to the intercept's list: a bug, not a message.
    values["llm_violin"] = {"all_bias_weight": np.zeros((1, 3)), "feature_names": ("a", "b")}
    before = len(plt.get_fignums())
    with pytest.raises(TypeError):
        api.model_interpret(show="llm_violin")
    assert len(plt.get_fignums()) == before


def test_woe_and_iv_views(fake_service):
    values = _values()
    api = fake_service("xgb1", values=values)
    assert api.model_interpret(show="xgb1_woe", uni_feature="b").data.equals(values["woe"]["table"])
    assert [c for c in api.unp.calls if c[0] == "get_woe"][-1][1:] == (("b",), {})
    iv = api.model_interpret(show="xgb1_iv").data
    assert list(iv.columns) == ["Feature Name", "information_value"] and iv["Feature Name"].tolist() == ["b", "a"]
    assert api.model_interpret(show="xgb1_woe", uni_feature="zz").msg.startswith("Unsupported value of uni_feature.")


# ------------------------------------------------------------------ trees
@pytest.mark.parametrize("tree, columns", [
    (_tree("reg"), ["value"]),
    (_tree("cls"), ["value_0", "value_1"]),
    (_tree("reg", constant=True), ["value"]),
    (_tree("reg", outputs=2), ["value_0", "value_1"]),
], ids=["regressor", "classifier", "single-node", "two-output-regressor"])
def test_tree_node_tables(fake_service, tree, columns):
    api = fake_service("tree", values=_values(tree))
    structure = ["NodeID", "feature", "threshold", "children_left", "children_right"]
    out = api.model_interpret(show="tree_global", root=1, depth=2, original_scale=True).data
    n = tree.tree_.node_count
    assert list(out.columns) == structure + columns and len(out) == n
    assert out["NodeID"].tolist() == list(range(n))
    np.testing.assert_array_equal(out["threshold"], tree.tree_.threshold)
    np.testing.assert_allclose(out[columns].to_numpy(), tree.tree_.value.reshape(n, -1))
    assert [c for c in api.unp.calls if c[0] == "get_global_tree"][-1][1] == (2, 1, 0)

    local = api.model_interpret(show="tree_local", sample_id=1, figsize=None, use_test=True).data
    assert list(local.columns) == structure + ["on_path"] + columns
    assert local["on_path"].tolist() == [idx in (0, 2) for idx in range(n)]
    get = [c for c in api.unp.calls if c[0] == "get_local_tree"][-1]
    np.testing.assert_array_equal(get[1][0], api.pipeline.sides["test"][0][[1]])
    assert get[2] == {"tree_idx": 0}
    assert [c for c in api.unp.calls if c[0] == "plot_local_tree"][-1][2]["figsize"] is None


def test_multi_output_classifier_tree_is_refused_and_its_figure_closed(fake_service):
    api = fake_service("tree", values=_values(_tree("cls", outputs=2)))
    before = len(plt.get_fignums())
    res = api.model_interpret(show="tree_global")
    assert res.msg == "Does not support multi-output trees." and len(plt.get_fignums()) == before


def test_figs_heatmap_passes_depth_first_and_the_whole_side(fake_service):
    values = _values()
    api = fake_service("figs", values=values)
    res = api.model_interpret(show="figs_heatmap", root=2, depth=4, tree_idx=0, use_test=True)
    assert res.data == values["tree_heatmap"]
    call = [c for c in api.unp.calls if c[0] == "get_tree_heatmap"][-1]
    assert call[1][:3] == (4, 2, 0) and call[1][3] is api.pipeline.sides["test"][0]


# ------------------------------------------------------------------ argument checks
TREE = {"model": "tree", "show": "tree_global"}
EFFECT = {"show": "global_effect_plot", "uni_feature": "a"}


@pytest.mark.parametrize("kwargs, message", [
    ({**TREE, "tree_idx": "0"}, "tree_idx should be an integer."),
    ({**TREE, "root": 1.5}, "root should be an integer."),
    ({**TREE, "depth": True}, "depth should be an integer from 1 to 10."),
    ({**TREE, "depth": 0}, "depth should be an integer from 1 to 10."),
    ({"use_test": np.array([True])}, "use_test should be a bool."),
    ({"show": "local_fi", "centered": 1}, "centered should be a bool."),
    ({"original_scale": "yes"}, "original_scale should be a bool."),
    ({**EFFECT, "sliced_line": 0}, "sliced_line should be a bool."),
    ({"figsize": [8, 6]}, "figsize should be a tuple of two positive numbers."),
    ({"sample_id": -1}, "sample_id should be an integer from 0 to 3."),
    ({"sample_id": 4}, "sample_id should be an integer from 0 to 3."),
    ({"sample_id": True}, "sample_id should be an integer from 0 to 3."),
    ({"sample_id": None}, "sample_id should be an integer from 0 to 3."),
    ({"show": "global_effect_plot", "bi_features": []}, "bi_features should hold two feature names."),
    ({"show": "global_effect_plot", "bi_features": ["a"]}, "bi_features should hold two feature names."),
    ({"show": None}, 'Give show, one of the keys xgb2 offers. The choices are "global_fi",'),
    ({"show": "tree_local"}, "tree_local is not a supported key by xgb2."),
    # An option the key does not read is refused by name, with the key's own options.
    ({"depth": 5}, "depth is not an option of local_ei. Its options are sample_id, use_test, original_scale, figsize."),
    ({"show": "glm_coef_table", "model": "glm", "depth": 5, "tree_idx": 3},
     "tree_idx, depth are not options of glm_coef_table. Its options are use_test, original_scale."),
    ({"show": "glm_coef_plot", "model": "glm", "bi_features": [["a"], ["c"]]},
     "bi_features is not an option of glm_coef_plot."),
    ({**TREE, "uni_feature": "a"}, "uni_feature is not an option of tree_global."),
], ids=lambda v: str(v))
def test_refused_arguments_leave_the_service_unchanged(fake_service, kwargs, message):
    arguments = {"show": "local_ei", **kwargs}
    api = fake_service(arguments.pop("model", "xgb2"), values=_values())
    held = (api.unp, api.interpretd_train, api.interpretd_test, len(api.unp_test.calls))
    res = api.model_interpret(**arguments)
    assert res.msg.startswith(message), res.msg
    assert (api.unp, api.interpretd_train, api.interpretd_test, len(api.unp_test.calls)) == held


@pytest.mark.parametrize("show, kwargs, message", [
    ("global_effect_plot", {}, "One of uni_feature, bi_features should be given."),
    ("global_effect_plot", {"uni_feature": "zz"}, "Unsupported value of uni_feature."),
    ("global_effect_plot", {"bi_features": ["a", None]}, "Unsupported value of bi_features."),
    ("global_effect_plot", {"bi_features": ["None", "a"]}, "Unsupported value of bi_features."),
    ("global_effect_plot", {"bi_features": ("a", "b")}, "bi_features should be a list."),
])
def test_effect_feature_checks(fake_service, show, kwargs, message):
    assert fake_service("xgb2", values=_values()).model_interpret(show=show, **kwargs).msg.startswith(message)


def test_none_arguments_take_the_dispatcher_defaults(fake_service):
    values = _values()
    api = fake_service("glm", values=values)
    api.model_interpret(show="glm_coef_plot", figsize=None)
    call = [c for c in api.unp.calls if c[0] == "plot_coef"][-1]
    assert call[1][1] == "Numeric" and call[2] == {"figsize": (8, 6)}
    # glm_coef_plot takes "Numeric" or an active categorical feature ("c"; "z" is no model feature).
    assert api.model_interpret(show="glm_coef_plot", uni_feature="c").msg is None
    assert api.model_interpret(show="glm_coef_plot", uni_feature="z").msg.startswith("Unsupported value of uni_feature.")
    assert [c for c in api.unp.calls if c[0] == "plot_coef"][-1][1][1] == "c"
    table = api.model_interpret(show="glm_coef_table")
    assert table.figure is None and table.data.equals(values["coef"]["table"])

    api = fake_service("tree", values=values)
    assert api.model_interpret(show="tree_global", tree_idx=None, root=None, depth=None).msg is None
    assert [c for c in api.unp.calls if c[0] == "get_global_tree"][-1][1] == (3, 0, 0)


def test_effect_routes_by_model(fake_service):
    for model in ("glm", "tree", "figs"):
        api = fake_service(model, values=_values())
        with pytest.raises(KelvraError, match="This model does not have main effects."):
            api.global_effect_plot("a", None, False, False, (8, 6))
    for model in ("gam", "xgb1"):
        api = fake_service(model, values=_values())
        with pytest.raises(KelvraError, match="This is not a GAMI model"):
            api.global_effect_plot("a", "b", False, False, (8, 6))
        with pytest.raises(KelvraError, match="No such interaction effect."):
            api.global_effect_plot("None", "b", False, False, (8, 6))


def test_outside_models_and_unreadable_models_are_refused(monkeypatch, reg_pipelines):
    from kelvra.models import XGB2Regressor
    from kelvra.workflow.pipeline import ModelPipeline

    dataset = reg_pipelines["glm"].dataset
    outside = ModelPipeline(dataset=dataset, estimator=reg_pipelines["glm"].estimator)
    monkeypatch.setattr(insight_service, "get_model_name", lambda estimator: "arbitrary")
    with pytest.raises(KelvraError, match=r'^Interpretation serves the built-in interpretable models \(glm, gam, .*\); '
                                          r'"GLMRegressor" is not one of them: model_explain explains any model\.$'):
        InterpretAPI(outside)
    monkeypatch.undo()

    deep = XGB2Regressor(max_depth=3, n_estimators=3, feature_names=dataset.feature_names,
                         feature_types=dataset.feature_types)
    pipeline = ModelPipeline(dataset=dataset, estimator=deep)
    pipeline.fit(*pipeline.get_raw_data(train=True))
    with pytest.raises(KelvraError, match="Cannot interpret XGB with depth more than 2."):
        InterpretAPI(pipeline)
    with pytest.raises(AttributeError):
        InterpretAPI()
