"""The interpretation service end to end on real GLM, GAM, XGB1 and XGB2 pipelines."""

import numpy as np
import pandas as pd
import pytest

from kelvra.config import INTERPRET_SUPPORT
from kelvra.exceptions import KelvraError
from kelvra.workflow.insight_service import InterpretAPI

from .conftest import MAKERS, N_TRAIN, prepared, trained

TABLE_COLUMNS = {
    "global_fi": ["Feature Name", "Importance"],
    "global_ei": ["Effect Name", "Importance"],
    "local_fi": ["Feature Name", "Feature Value", "Effect"],
    "local_ei": ["Feature Name", "Feature Value", "Importance"],
    "glm_coef_table": ["Feature Name", "Group", "Coefficient"],
    "glm_coef_plot": ["Feature Name", "Group", "Coefficient"],
    "xgb1_iv": ["Feature Name", "effect_variance"],  # a regression: no information value, said in a note
}


def _raw_output(estimator, X):
    if hasattr(estimator, "decision_function"):
        return estimator.decision_function(X)
    return estimator.predict(X)


def _panel_requests(api):
    """What the interpretation panel asks for: names from the interpreter's active lists."""
    unp, key = api.unp, api.model_name
    requests = [dict(show=show) for show in INTERPRET_SUPPORT[key] if show not in ("global_effect_plot",
                                                                                 "xgb1_woe", "glm_coef_plot")]
    mains = getattr(unp, "active_feature_names_", None) or unp.active_main_effect_names_
    if "global_effect_plot" in INTERPRET_SUPPORT[key]:
        requests += [dict(show="global_effect_plot", uni_feature=name, figsize=(6, 4)) for name in mains[:2]]
        for name in getattr(unp, "active_interaction_names_", [])[:2]:
            vis = unp.effects_vis_[name]
            requests.append(dict(show="global_effect_plot", bi_features=[vis["feature_name1"], vis["feature_name2"]],
                                 sliced_line=True, original_scale=True))
    if key == "xgb1":
        requests.append(dict(show="xgb1_woe", uni_feature=unp.active_main_effect_names_[0], original_scale=True))
    if key == "glm":
        requests += [dict(show="glm_coef_plot", uni_feature="Numeric"),
                     dict(show="glm_coef_plot", uni_feature="grade")]
    return requests


@pytest.mark.parametrize("key", ["glm", "gam", "xgb1", "xgb2"])
def test_every_key_on_both_sides(reg_pipelines, key):
    pipeline = reg_pipelines[key]
    api = InterpretAPI(pipeline)
    requests = _panel_requests(api)
    # Every request on the training side; the test side answers from its own preparation.
    for use_test, batch in ((False, requests), (True, [dict(show=INTERPRET_SUPPORT[key][0]), dict(show="local_fi")])):
        for request in batch:
            local = {"sample_id": 3} if request["show"] in ("local_fi", "local_ei", "tree_local") else {}
            res = api.model_interpret(use_test=use_test, **local, **request)
            assert res.msg is None or request["show"] == "xgb1_iv" and res.msg_type == "info", (request, res.msg)
            if request["show"] in TABLE_COLUMNS:
                assert list(res.data.columns) == TABLE_COLUMNS[request["show"]]
    assert api.interpretd_train and api.interpretd_test

    # The fairness service looks every model feature up by name in the importance.
    value = InterpretAPI(pipeline=pipeline).unp.get_fi().value
    assert value["feature_names"] == pipeline.get_feature_names()
    importance = np.asarray(value["importance"])
    assert (importance >= 0).all() and importance.sum() == pytest.approx(1.0)


@pytest.mark.parametrize("task, key", [("reg", "glm"), ("reg", "gam"), ("reg", "xgb1"), ("reg", "xgb2"),
                                       ("cls", "glm"), ("cls", "xgb2")])
def test_local_scores_add_up_to_the_raw_output(reg_pipelines, cls_pipelines, task, key):
    pipeline = (reg_pipelines if task == "reg" else cls_pipelines)[key]
    api = InterpretAPI(pipeline, use_test=True)
    X, y, _ = pipeline.get_data(test=True)
    raw = np.asarray(_raw_output(pipeline.estimator, X), dtype=float)
    tolerance = 1e-4 if key in ("xgb1", "xgb2") else 1e-8
    for i in (0, 7):
        for centered in (True, False):
            value = api.unp.get_local_fi(X=X[[i]], y=y[i:i + 1], centered=centered).value
            total = value["intercept"] + np.sum(value["feature_scores"])
            assert total == pytest.approx(raw[i], abs=tolerance * max(1, abs(raw[i])))
            assert value["predicted"] == pytest.approx(total)
        if "local_ei" in INTERPRET_SUPPORT[key]:
            value = api.unp.get_local_ei(X=X[[i]], y=y[i:i + 1]).value
            assert value["intercept"] + np.sum(value["effect_scores"]) == pytest.approx(raw[i], abs=1e-4)
    # Centering moves the side's mean score of every feature into the intercept.
    centered = api.unp.get_local_fi(X=X[[0]], centered=True).value
    plain = api.unp.get_local_fi(X=X[[0]], centered=False).value
    means = np.average(api.unp.feature_contributions_, axis=0, weights=api.unp.sample_weight_)
    np.testing.assert_allclose(plain["feature_scores"] - centered["feature_scores"], means)


def test_pair_effects_follow_the_requested_order(reg_pipelines):
    api = InterpretAPI(reg_pipelines["xgb2"])
    unp = api.unp
    assert set(unp.effects_vis_) == set(unp.active_interaction_names_) and unp.active_interaction_names_
    names = api.pipeline.dataset.feature_names
    for name in unp.active_interaction_names_:
        vis = unp.effects_vis_[name]
        assert vis["feature_name1"] in names and vis["feature_name2"] in names
        forward = unp.get_effect(feature_name_0=vis["feature_name1"], feature_name_1=vis["feature_name2"]).value
        backward = unp.get_effect(feature_name_0=vis["feature_name2"], feature_name_1=vis["feature_name1"]).value
        np.testing.assert_array_equal(forward["outputs"], backward["outputs"].T)
        np.testing.assert_array_equal(forward["grid_values"][0], backward["grid_values"][1])
        n, m = (len(g) for g in forward["grid_values"])
        assert forward["outputs"].shape == (n, m)
    assert set(unp.active_main_effect_names_) <= set(names)
    for bad, message in [(("x0", "x0"), "No such interaction effect."), (("x0", "zz"), "zz is not a feature")]:
        with pytest.raises(KelvraError, match=message):
            unp.get_effect(feature_name_0=bad[0], feature_name_1=bad[1])


def test_main_effect_grids_and_unused_features(reg_pipelines):
    api = InterpretAPI(reg_pipelines["xgb1"])
    unp = api.unp
    X = api.pipeline.get_data(train=True)[0]
    for name in unp.feature_names_:
        value = unp.get_effect(name).value
        grid = value["grid_values"][0]
        assert len(grid) == len(value["outputs"]) and np.isfinite(grid).all()
        j = unp.feature_names_.index(name)
        if name == "grade":
            np.testing.assert_array_equal(grid, np.unique(X[:, j]))  # category codes, not split points
        else:
            assert grid.min() >= X[:, j].min() and grid.max() <= X[:, j].max()
        if name not in unp.effects_["1D"]:
            assert not value["outputs"].any()


def test_sides_are_independent_and_xgb1_layout_is_kept(reg_pipelines):
    api = InterpretAPI(reg_pipelines["xgb1"])
    layout = {name: {key: item[key].copy() for key in ("values", "splits")}
              for name, item in api.unp.effects_["1D"].items()}
    train_fi = api.model_interpret(show="global_fi").data
    test_fi = api.model_interpret(show="global_fi", use_test=True).data
    assert not np.allclose(train_fi["Importance"], test_fi["Importance"])
    assert api.model_interpret(show="global_fi").data.equals(train_fi)
    for show in ("xgb1_iv", "local_fi"):
        api.model_interpret(show=show)
    api.model_interpret(show="xgb1_woe", uni_feature="x3")
    for unp in (api.unp_train, api.unp_test):
        assert set(unp.effects_["1D"]) == set(layout)
        for name, item in unp.effects_["1D"].items():
            assert set(item) == {"values", "splits"}
            np.testing.assert_array_equal(item["values"], layout[name]["values"])
            np.testing.assert_array_equal(item["splits"], layout[name]["splits"])
            assert len(item["splits"]) == len(item["values"]) + 1 and np.all(np.diff(item["splits"]) > 0)


def test_woe_on_a_binary_target_and_iv_on_a_continuous_one(reg_pipelines, cls_dataset):
    from kelvra.models import XGB1Regressor
    from kelvra.workflow.pipeline import ModelPipeline

    api = InterpretAPI(reg_pipelines["xgb1"])
    table = api.model_interpret(show="xgb1_woe", uni_feature="x3").data
    assert list(table.columns) == ["Bin", "Lower", "Upper", "Count", "Weight Share", "Mean Target", "Effect"]
    assert table["Count"].sum() == 150 and table["Weight Share"].sum() == pytest.approx(1.0)
    iv = api.unp.get_iv().value["information_value"]
    steps = api.unp.feature_contributions_
    j = api.unp.feature_names_.index("x3")
    assert iv[j] == pytest.approx(np.var(steps[:, j]))

    # A 0/1 target: weight of evidence with 0.5 smoothing.
    model = XGB1Regressor(n_estimators=20, feature_names=cls_dataset.feature_names,
                          feature_types=cls_dataset.feature_types)
    pipeline = ModelPipeline(dataset=cls_dataset, estimator=model)
    pipeline.fit(*pipeline.get_raw_data(train=True))
    api = InterpretAPI(pipeline)
    feature = api.unp.active_main_effect_names_[0]
    table = api.model_interpret(show="xgb1_woe", uni_feature=feature).data
    X, y, _ = pipeline.get_data(train=True)
    j = api.unp.feature_names_.index(feature)
    edges = model.effects_["1D"][feature]["splits"]
    cells = np.clip(np.searchsorted(edges, X[:, j], side="right") - 1, 0, len(edges) - 2)
    events = np.bincount(cells, weights=y, minlength=len(edges) - 1) + 0.5
    non_events = np.bincount(cells, weights=1 - y, minlength=len(edges) - 1) + 0.5
    woe = np.log((events / events.sum()) / (non_events / non_events.sum()))
    np.testing.assert_allclose(table["WoE"], woe)
    iv = api.model_interpret(show="xgb1_iv").data
    value = iv.loc[iv["Feature Name"] == feature, "information_value"].item()
    assert value == pytest.approx(np.sum((events / events.sum() - non_events / non_events.sum()) * woe))


def test_facade_interprets_trained_models(friedman_frame):
    import kelvra

    exp = kelvra.Experiment()
    exp.data_loader(data=friedman_frame.iloc[:200])
    exp.data_prepare(target="target", task_type="regression", test_ratio=0.2, random_state=0)
    exp.model_train(model=["glm", "xgb2"], params={"xgb2": {"n_estimators": 10}})
    res = exp.model_interpret(model="xgb2", show="global_ei")
    assert res.msg is None and list(res.data.columns) == ["Effect Name", "Importance"]
    assert exp.model_interpret(model="glm", show="global_fi").data["Feature Name"].tolist() == \
        [f"X{i}" for i in range(5)]
    assert exp.model_interpret(model="glm", show="global_ei").msg.startswith(
        "global_ei is not a supported key by glm. The choices are")
    assert exp.model_interpret(model="nope", show="global_fi").msg.startswith("Unsupported value of model")
    service = exp._services[("interpret", "xgb2")][1]
    exp.model_interpret(model="xgb2", show="local_fi", use_test=True)
    assert exp._services[("interpret", "xgb2")][1] is service and service.interpretd_test


def test_glm_coefficients_per_unit_of_the_data():

    gen = np.random.default_rng(5)
    frame = pd.DataFrame({"rate": gen.uniform(20, 90, 200), "size": gen.uniform(-3, 1, 200),
                          "kind": gen.choice(["p", "q"], 200)})
    frame["y"] = 0.5 * frame["rate"] - 4 * frame["size"] + 2 * (frame["kind"] == "q") + gen.normal(0, .1, 200)
    pipeline = trained(prepared(frame, "y", "regression"), MAKERS["glm"])
    api = InterpretAPI(pipeline)
    scaled = api.model_interpret(show="glm_coef_table").data
    for res in (api.model_interpret(show="glm_coef_table", original_scale=True),
                api.model_interpret(show="glm_coef_plot", uni_feature="Numeric", original_scale=True)):
        table = res.data.set_index("Feature Name")
        assert table["Scale"].tolist() == ["every numeric feature at 0", "per unit of the data",
                                           "per unit of the data", "against the reference category",
                                           "against the reference category"]
        coef = table["Coefficient"]
        assert coef[["rate", "size", "kind_q"]].tolist() == pytest.approx([0.5, -4, 2], abs=0.05)
        # The table reproduces the model's output on the raw rows.
        raw = frame.iloc[:N_TRAIN]
        rebuilt = (coef["Intercept"] + coef["rate"] * raw["rate"] + coef["size"] * raw["size"]
                   + coef["kind_q"] * (raw["kind"] == "q"))
        np.testing.assert_allclose(rebuilt, pipeline.estimator.predict(pipeline.get_data(train=True)[0]))
    assert "per unit of the data" in res.figure.axes[0].get_title()
    # Without the flag the table stays per unit of the model's scaled features.
    assert list(scaled.columns) == TABLE_COLUMNS["glm_coef_table"]
    assert scaled.set_index("Feature Name").loc["rate", "Coefficient"] == pytest.approx(0.5 * 70, rel=0.05)


@pytest.mark.parametrize("category, number", [("Numeric", "Intercept"), ("Intercept", "Numeric")])
def test_glm_coefficients_of_features_named_like_the_table_groups(category, number):
    # A category named "Numeric" or "Intercept" is still a category, and a number so named still a number:
    # the table, its units and the group views read what each row is, not its group's text.
    from sklearn.linear_model import LinearRegression

    gen = np.random.default_rng(8)
    frame = pd.DataFrame({"rate": gen.uniform(20, 90, 200), category: gen.choice(["p", "q", "r"], 200),
                          number: gen.uniform(-3, 1, 200)})
    frame["y"] = (0.5 * frame["rate"] + 2 * (frame[category] == "q") - (frame[category] == "r")
                  - 4 * frame[number] + gen.normal(0, .1, 200))
    pipeline = trained(prepared(frame, "y", "regression"), MAKERS["glm"])
    api = InterpretAPI(pipeline)
    raw = frame.iloc[:N_TRAIN]
    design = np.column_stack([raw["rate"], raw[category] == "q", raw[category] == "r", raw[number]]).astype(float)
    reference = LinearRegression().fit(design, raw["y"])
    res = api.model_interpret(show="glm_coef_table", original_scale=True)
    assert res.msg is None
    table = res.data
    assert table["Feature Name"].tolist() == ["Intercept", "rate", f"{category}_p", f"{category}_q",
                                              f"{category}_r", number]
    assert table["Scale"].tolist() == ["every numeric feature at 0", "per unit of the data"] \
        + ["against the reference category"] * 3 + ["per unit of the data"]
    np.testing.assert_allclose(table["Coefficient"], np.r_[reference.intercept_, reference.coef_[0], 0.0,
                                                           reference.coef_[1:]], rtol=1e-9, atol=1e-9)
    for original_scale in (False, True):
        numeric = api.model_interpret(show="glm_coef_plot", uni_feature="Numeric", original_scale=original_scale)
        assert numeric.msg is None
        bars = [tick.get_text() for tick in numeric.figure.axes[0].get_yticklabels()]
        assert bars == ["rate", number]
    levels = api.model_interpret(show="glm_coef_plot", uni_feature=category)
    if category == "Numeric":  # "Numeric" names the numeric features' view
        assert [tick.get_text() for tick in levels.figure.axes[0].get_yticklabels()] == ["rate", number]
    else:
        assert levels.msg is None
        assert [tick.get_text() for tick in levels.figure.axes[0].get_yticklabels()] == \
            [f"{category}_p", f"{category}_q", f"{category}_r"]


def test_a_boosted_model_that_made_no_split_is_explained_locally():
    # A target in millionths leaves every gain of xgboost's splits below its own floor: the trees are
    # single leaves and the model answers one constant, so a row holds no effect at all.
    import kelvra

    gen = np.random.default_rng(1)
    frame = pd.DataFrame({"a": gen.normal(size=300), "b": gen.normal(size=300)})
    frame["y"] = (frame["a"] + frame["b"] + gen.normal(scale=0.5, size=300)) * 1e-6
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model="xgb2")
    pipeline = exp.model_api.custom_model_dict["xgb2"]
    x = pipeline.get_data(train=True)[0]
    assert len(np.unique(pipeline.estimator.predict(x))) == 1
    assert exp.model_interpret(model="xgb2", show="global_ei").data.empty
    for show, column in [("local_ei", "Importance"), ("local_fi", "Effect")]:
        for original_scale in (False, True):
            res = exp.model_interpret(model="xgb2", show=show, sample_id=3, original_scale=original_scale)
            assert res.msg is None and res.figure is not None
            assert list(res.data.columns) == TABLE_COLUMNS[show]
            # Nothing to add to the intercept: every effect shown is 0.
            assert (res.data[column] == 0).all()


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_woe_bins_holding_no_row_of_the_side_are_said_undefined(task):
    # Three test rows leave most of the training side's step cells empty: their mean target (or event rate)
    # was printed as NaN, and the regression figure left their bars out, without a word.
    import kelvra

    n = 9 if task == "regression" else 15  # the boosted classifier splits a dozen training rows
    gen = np.random.default_rng(3)
    frame = pd.DataFrame({"a": gen.normal(size=n), "b": gen.uniform(size=n)})
    frame["y"] = 2 * frame["a"] + frame["b"] if task == "regression" else (frame["a"] > 0).astype(int)
    if task == "classification":
        frame.loc[n - 2, "y"] = 1 - frame.loc[n - 1, "y"]  # both classes among the test rows
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type=task, train_idx=np.arange(n - 3), test_idx=np.arange(n - 3, n),
                     silent=True)
    exp.model_train(model="xgb1")
    column = "Mean Target" if task == "regression" else "Event Rate"
    for use_test, part in ((False, "training"), (True, "test")):
        result = exp.model_interpret(model="xgb1", show="xgb1_woe", uni_feature="a", use_test=use_test)
        table = result.data
        x = frame["a"].iloc[n - 3:] if use_test else frame["a"].iloc[:n - 3]
        scale = exp.model_api.custom_model_dict["xgb1"].get_data(test=use_test, train=not use_test)[0][:, 0]
        counts = [int(((scale >= low) & (scale < high)).sum()) for low, high in zip(table["Lower"], table["Upper"])]
        assert table["Count"].tolist() == counts and sum(counts) == len(x)
        empty = [b for b, count in zip(table["Bin"], counts) if count == 0]
        assert table.loc[table["Count"] == 0, column].isna().all()
        assert table.loc[table["Count"] > 0, column].notna().all()
        if not empty:
            assert result.msg is None
            continue
        named = ", ".join(map(str, empty[:-1])) + " and " + str(empty[-1]) if len(empty) > 1 else str(empty[0])
        drawn = f": no bar is drawn for {'them' if len(empty) > 1 else 'it'}" if task == "regression" else ""
        assert result.msg == (f"{column} is undefined (NaN) for bin{'s' if len(empty) > 1 else ''} {named}, which "
                              f"hold{'' if len(empty) > 1 else 's'} no {part} row of positive weight{drawn}.")
