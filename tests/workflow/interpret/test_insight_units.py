"""What the interpretation views print is in the data's units: a text category and min-max scaled numbers.

The first 180 rows of the shared units table train, in its order, so training
sample i is row i of the table.
"""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvra.data.base import DataSet
from kelvra.models import (GAMRegressor, GLMClassifier, GLMRegressor, XGB1Regressor, XGB2Classifier,
                           XGB2Regressor)
from kelvra.models.tree import TreeClassifier, TreeRegressor
from kelvra.workflow.insight_service import InterpretAPI
from kelvra.workflow.pipeline import ModelPipeline

N_TRAIN = 180
LEVELS = ["Bachelors", "Doctorate", "HS-grad", "Masters"]  # codes 0 to 3, in this order


def pipeline_of(frame, make, task):
    target, other = ("target", "label") if task == "regression" else ("label", "target")
    dataset = DataSet(data=frame.drop(columns=[other]))
    dataset.data_prepare(target_name=target, task_type=task, train_idx=np.arange(N_TRAIN),
                         test_idx=np.arange(N_TRAIN, frame.shape[0]))
    pipeline = ModelPipeline(dataset=dataset, estimator=make(feature_names=dataset.feature_names,
                                                             feature_types=dataset.feature_types))
    pipeline.fit(*pipeline.get_raw_data(train=True))
    return pipeline


@pytest.fixture(scope="module")
def services(units_frame):
    makers = {"glm": (GLMRegressor, "regression"),
              "gam": (lambda **kw: GAMRegressor(n_splines=6, **kw), "regression"),
              "xgb2": (lambda **kw: XGB2Regressor(n_estimators=20, **kw), "regression"),
              "tree": (lambda **kw: TreeRegressor(max_depth=2, **kw), "regression"),
              "glm_cls": (GLMClassifier, "classification"),
              "xgb2_cls": (lambda **kw: XGB2Classifier(n_estimators=20, **kw), "classification"),
              "tree_cls": (lambda **kw: TreeClassifier(max_depth=2, **kw), "classification")}
    return {key: InterpretAPI(pipeline_of(units_frame, make, task)) for key, (make, task) in makers.items()}


def test_glm_coefficients_name_levels_by_label_and_the_reference_reads_zero(services):
    api = services["glm"]
    table = api.model_interpret(show="glm_coef_table").data
    rows = table[table["Group"] == "education"]
    assert rows["Feature Name"].tolist() == [f"education_{level}" for level in LEVELS]
    assert rows["Coefficient"].iloc[0] == 0.0
    # The others are the model's own: Masters is ~40 below the reference, as the data was made.
    coefs = dict(zip(rows["Feature Name"], rows["Coefficient"]))
    assert coefs["education_Masters"] == pytest.approx(-40, abs=1.5)
    assert table.loc[table["Group"] == "Numeric", "Feature Name"].tolist() == ["age", "hours"]

    res = api.model_interpret(show="glm_coef_plot", uni_feature="education")
    assert res.data.equals(table)
    ticks = [tick.get_text() for tick in res.figure.axes[0].get_yticklabels()]
    assert ticks == [f"education_{level}" for level in LEVELS]


def _sample_values(table):
    return dict(zip(table["Feature Name"], table["Feature Value"]))


@pytest.mark.parametrize("key", ["glm", "gam", "xgb2"])
def test_local_feature_values_are_the_rows_own(services, units_frame, key):
    api = services[key]
    raw = units_frame.iloc[5]
    shown = _sample_values(api.model_interpret(show="local_fi", sample_id=5, original_scale=True).data)
    assert shown["age"] == pytest.approx(raw["age"]) and shown["hours"] == pytest.approx(raw["hours"])
    assert shown["education"] == raw["education"]
    # Without the box the cells stay on the model's scale: age in [0, 1], the category's code.
    plain = _sample_values(api.model_interpret(show="local_fi", sample_id=5).data)
    assert 0 <= plain["age"] <= 1 and plain["education"] == LEVELS.index(raw["education"])


def test_local_effect_values_read_both_features_of_a_pair(services, units_frame):
    api = services["xgb2"]
    raw = units_frame.iloc[7]
    shown = _sample_values(api.model_interpret(show="local_ei", sample_id=7, original_scale=True).data)
    assert shown["education"] == raw["education"] and shown["age"] == pytest.approx(raw["age"])
    pair = shown["age x education"]
    assert pair[0] == pytest.approx(raw["age"]) and pair[1] == raw["education"]


@pytest.mark.parametrize("key", ["gam", "xgb2"])
def test_effect_grids_are_in_the_data_units(services, units_frame, key):
    api = services[key]
    train = units_frame.iloc[:N_TRAIN]
    curve = api.model_interpret(show="global_effect_plot", uni_feature="age", original_scale=True).data
    model_scale = api.model_interpret(show="global_effect_plot", uni_feature="age").data
    assert list(curve.columns) == ["age", "values"]
    assert curve["age"].min() == pytest.approx(train["age"].min())
    assert curve["age"].max() == pytest.approx(train["age"].max())
    assert model_scale["age"].max() <= 1.0 and np.allclose(curve["values"], model_scale["values"])
    levels = api.model_interpret(show="global_effect_plot", uni_feature="education", original_scale=True).data
    assert levels["education"].tolist() == LEVELS


def test_pair_grid_is_in_the_data_units(services, units_frame):
    table = services["xgb2"].model_interpret(show="global_effect_plot", bi_features=["education", "age"],
                                             original_scale=True).data
    assert list(table.columns) == ["education", "age", "values"]
    assert set(table["education"]) == set(LEVELS)
    assert table["age"].max() == pytest.approx(units_frame["age"].iloc[:N_TRAIN].max())


def _node_texts(figure):
    return [text.get_text() for text in figure.axes[0].texts if text.get_text().startswith("#")]


@pytest.mark.parametrize("key", ["tree", "tree_cls"])
def test_tree_splits_read_categories_by_label_and_numbers_in_units(services, key):
    api = services[key]
    res = api.model_interpret(show="tree_global", depth=2, original_scale=True)
    texts = _node_texts(res.figure)
    assert "education in {Bachelors, Doctorate}" in texts[0].splitlines()
    # The second level splits on age or hours, in years or hours: no longer a value in [0, 1].
    splits = [text.splitlines() for text in texts[1:] if " <= " in text]
    assert splits
    for lines in splits:
        name, bound = lines[1].split(" <= ")
        threshold = res.data.loc[res.data["NodeID"] == int(lines[0][1:]), "threshold"].item()
        expected = api.pipeline.transform_original(name, np.array([threshold]))[0][0]
        assert float(bound) == pytest.approx(expected, rel=1e-3) and float(bound) > 1
    # The node table keeps the model's thresholds; without the box the figure does too.
    assert res.data["threshold"].max() < 4
    plain = _node_texts(api.model_interpret(show="tree_global", depth=2).figure)
    assert plain[0].splitlines()[1] == "education <= 1.5"
    local = _node_texts(api.model_interpret(show="tree_local", sample_id=0, original_scale=True).figure)
    assert "education in {Bachelors, Doctorate}" in local[0].splitlines()


@pytest.mark.parametrize("key, show", [("glm_cls", "local_fi"), ("xgb2_cls", "local_fi"),
                                       ("xgb2_cls", "local_ei")])
def test_a_classifier_names_its_prediction_log_odds(services, key, show):
    api = services[key]
    X, y, _ = api.pipeline.get_data(train=True)
    res = api.model_interpret(show=show, sample_id=4)
    title = res.figure.axes[0].get_title()
    log_odds = api.pipeline.estimator.decision_function(X[[4]])[0]
    probability = 1 / (1 + np.exp(-log_odds))
    assert title.startswith("Predicted log-odds: ")
    assert float(title.split(": ")[1].split(" ")[0]) == pytest.approx(log_odds, rel=1e-3, abs=1e-3)
    assert f"(probability {probability:.3f}) | Actual: {int(y[4])}" in title


def test_a_regressor_prediction_keeps_its_plain_title(services):
    api = services["glm"]
    X, y, _ = api.pipeline.get_data(train=True)
    title = api.model_interpret(show="local_fi", sample_id=4).figure.axes[0].get_title()
    assert title == f"Predicted: {api.pipeline.estimator.predict(X[[4]])[0]:.4g} | Actual: {y[4]:.4g}"


@pytest.fixture(scope="module")
def gapped_services(units_frame):
    frame = units_frame.copy()
    frame.loc[[4, 9, 200], "hours"] = np.nan
    makers = {"gam": lambda **kw: GAMRegressor(n_splines=6, **kw), "xgb2": lambda **kw: XGB2Regressor(n_estimators=20, **kw),
              "tree": lambda **kw: TreeRegressor(max_depth=2, **kw),
              "xgb1": lambda **kw: XGB1Regressor(n_estimators=20, **kw)}
    return frame, {key: InterpretAPI(pipeline_of(frame, make, "regression")) for key, make in makers.items()}


@pytest.mark.parametrize("key, show", [("gam", "local_fi"), ("xgb2", "local_ei"), ("tree", "tree_local")])
def test_a_sample_without_a_number_says_the_value_the_model_reads(gapped_services, key, show):
    frame, services = gapped_services
    api = services[key]
    median = frame["hours"].median()  # preparation fills a missing number with its column's median
    res = api.model_interpret(show=show, sample_id=9, original_scale=True)
    assert res.msg == f'Sample 9 has no value of "hours" (read at {float(f"{median:.6g}")!r}): the model reads ' \
                      "the value the preparation filled in, shown as the sample's."
    if show != "tree_local":
        assert _sample_values(res.data)["hours"] == pytest.approx(median)
    # A test row too (row 200 of the table is test sample 20); a sample with every value, or the model's
    # scale, says nothing.
    assert '"hours"' in api.model_interpret(show=show, sample_id=20, use_test=True, original_scale=True).msg
    assert api.model_interpret(show=show, sample_id=5, original_scale=True).msg is None
    assert api.model_interpret(show=show, sample_id=9).msg is None


@pytest.mark.parametrize("labels", [None, {0: "no", 1: "yes"}])
def test_a_classification_tree_names_its_class_by_label(units_frame, labels):
    frame = units_frame if labels is None else units_frame.assign(label=units_frame["label"].map(labels))
    api = InterpretAPI(pipeline_of(frame, lambda **kw: TreeClassifier(max_depth=2, **kw), "classification"))
    named = "1" if labels is None else '1 ("yes")'
    share = (frame["label"].iloc[:N_TRAIN] == (1 if labels is None else "yes")).mean()
    for options in ({"show": "tree_global"}, {"show": "tree_local", "sample_id": 3}):
        root = _node_texts(api.model_interpret(**options).figure)[0].splitlines()
        assert root[2] == f"P(class {named}) = {share:.3f}"


@pytest.mark.parametrize("use_test", [False, True])
def test_weight_of_evidence_bins_say_where_rows_without_a_number_count(gapped_services, use_test):
    frame, services = gapped_services
    api = services["xgb1"]
    rows = frame.iloc[N_TRAIN:] if use_test else frame.iloc[:N_TRAIN]
    res = api.model_interpret(show="xgb1_woe", uni_feature="hours", original_scale=True, use_test=use_test)
    table, values = res.data, rows["hours"].to_numpy()
    recount = np.array([((values >= low) & (values < high)).sum() for low, high in zip(table["Lower"], table["Upper"])])
    # The rows without hours sit in the bin of the median that fills them, and the note says so.
    median = frame["hours"].median()
    held = (table["Lower"] <= median) & (median < table["Upper"])
    missing = int(rows["hours"].isna().sum())
    assert (table["Count"] - recount).tolist() == [missing if h else 0 for h in held]
    part = "test" if use_test else "training"
    assert res.msg == (f'{missing} of the {len(rows)} {part} rows {"has" if missing == 1 else "have"} no value of '
                       f'"hours"; {"it is" if missing == 1 else "they are"} counted at its median '
                       f'{float(f"{median:.6g}")!r}, as prepared.')
    assert api.model_interpret(show="xgb1_woe", uni_feature="hours", use_test=use_test).msg is None
    assert api.model_interpret(show="xgb1_woe", uni_feature="age", original_scale=True, use_test=use_test).msg is None


def test_a_tree_in_the_data_units_says_where_rows_without_a_number_go(units_frame):
    frame = units_frame.copy()
    frame.loc[[2, 11, 30, 57], "age"] = np.nan
    api = InterpretAPI(pipeline_of(frame, lambda **kw: TreeRegressor(max_depth=2, **kw), "regression"))
    res = api.model_interpret(show="tree_global", depth=2, original_scale=True)
    median = frame["age"].median()
    assert res.msg == (f'4 of the {N_TRAIN} training rows have no value of "age"; they are counted at its median '
                       f'{float(f"{median:.6g}")!r}, as prepared.')
    # A box's count holds them where the median goes: recounted on the loaded rows.
    tree, rows = api.pipeline.estimator, frame.iloc[:N_TRAIN]
    paths = tree.decision_path(api.pipeline.get_data(train=True)[0]).toarray().astype(bool)
    split = [node for node in res.data["NodeID"] if res.data.loc[node, "feature"] == 0]
    assert split
    for node in split:
        # The table holds the tree's own threshold: in the data's units through the pipeline's mapping.
        held, left = res.data.loc[node, "threshold"], tree.tree_.children_left[node]
        threshold = api.pipeline.transform_original("age", np.array([held]))[0][0]
        ages = rows["age"].to_numpy()[paths[:, node]]
        assert tree.tree_.n_node_samples[left] == (ages <= threshold).sum() + np.isnan(ages).sum() * (median <= threshold)
    assert api.model_interpret(show="tree_global", depth=2).msg is None


@pytest.mark.parametrize("key", ["gam", "xgb2"])
def test_an_effect_in_the_data_units_says_where_rows_without_a_number_count(gapped_services, key):
    frame, services = gapped_services
    api = services[key]
    median = float(f'{frame["hours"].median():.6g}')
    for use_test, counted in ((False, "2 of the 180 training rows have"), (True, "1 of the 60 test rows has")):
        res = api.model_interpret(show="global_effect_plot", uni_feature="hours", original_scale=True,
                                  use_test=use_test)
        assert res.msg == (f'{counted} no value of "hours"; {"they are" if counted[0] == "2" else "it is"} '
                           f"counted at its median {median!r}, as prepared.")
        # The rows of the density drawn under the effect: the loaded ones, those without hours at the median.
        rows = frame.iloc[N_TRAIN:] if use_test else frame.iloc[:N_TRAIN]
        density = api.unp.get_effect("hours").value["density"]
        edges = api.pipeline.transform_original("hours", density["names"])[0]
        edges[-1] = np.inf
        counts = np.histogram(rows["hours"].fillna(frame["hours"].median()), bins=edges)[0]
        np.testing.assert_allclose(density["scores"], counts / counts.sum(), atol=1e-12)
        assert api.model_interpret(show="global_effect_plot", uni_feature="hours", use_test=use_test).msg is None
        assert api.model_interpret(show="global_effect_plot", uni_feature="age", original_scale=True,
                                   use_test=use_test).msg is None


@settings(max_examples=15, deadline=None, derandomize=True)
@given(st.data())
def test_a_rows_numbers_are_shown_as_loaded(data):
    # Whole numbers and two-decimal prices as a user loads them: the mapping back from the model's scale
    # gives 32105 as 32104.999999999996, while the model was given the cell itself.
    n = 24
    gen = np.random.default_rng(data.draw(st.integers(0, 2**16)))
    low = data.draw(st.sampled_from([0, 18, 1000, -500, 10**6]))
    width = data.draw(st.sampled_from([7, 60, 90000, 10**7]))
    frame = pd.DataFrame({"count": gen.integers(low, low + width, n).astype(float),
                          "price": np.round(gen.uniform(-50, 5000, n), 2),
                          "kind": gen.choice(["u", "v"], n)})
    frame["target"] = frame["count"] / width + frame["price"] / 5000 + gen.normal(size=n)
    dataset = DataSet(data=frame)
    dataset.data_prepare(target_name="target", task_type="regression", train_idx=np.arange(16),
                         test_idx=np.arange(16, n))
    for make, show in ((GLMRegressor, "local_fi"), (lambda **kw: XGB2Regressor(n_estimators=3, **kw), "local_ei")):
        pipeline = ModelPipeline(dataset=dataset, estimator=make(feature_names=dataset.feature_names,
                                                                 feature_types=dataset.feature_types))
        pipeline.fit(*pipeline.get_raw_data(train=True))
        api = InterpretAPI(pipeline)
        for use_test, rows in ((False, frame.iloc[:16]), (True, frame.iloc[16:])):
            for sample_id in range(len(rows)):
                shown = _sample_values(api.model_interpret(show=show, sample_id=sample_id, use_test=use_test,
                                                           original_scale=True).data)
                raw = rows.iloc[sample_id]
                # Every effect's value: its feature's cell, or the cells of a pair's two features.
                assert shown == {name: raw[name] if " x " not in name else tuple(raw[name.split(" x ")])
                                 for name in shown}
                assert show == "local_ei" or set(shown) == {"count", "price", "kind"}
