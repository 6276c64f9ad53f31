"""An ordered pandas categorical lists its levels in its own order wherever levels are listed; an unordered one
in ascending order, as before. The values per level are those of the same table with the order dropped."""

import numpy as np
import pandas as pd
import pytest

import kelvra

ORDER = ["low", "mid", "high"]


def _experiment(ordered):
    gen = np.random.default_rng(0)
    n = 500
    levels = gen.choice(ORDER, n)
    x = gen.normal(size=n)
    y = x + np.array([ORDER.index(v) for v in levels]) + 0.3 * gen.normal(size=n)
    return _glm_on(levels, x, gen.choice(["A", "B"], n), y, ordered)


def _glm_on(levels, x, groups, y, ordered):
    """A GLM trained on the level column ``lvl`` (of ``ORDER``, ``ordered`` or not), ``x`` and the group ``grp``."""
    frame = pd.DataFrame({"lvl": pd.Categorical(levels, categories=ORDER, ordered=ordered), "x": x,
                          "grp": groups, "y": y})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(feature_type={"lvl": "categorical", "grp": "categorical"}, silent=True)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    assert exp.model_train(model="glm").msg is None
    return exp


@pytest.fixture(scope="module")
def experiments():
    return {ordered: _experiment(ordered) for ordered in (True, False)}


PAIR = {"metric": "SMD", "group_category": ["grp"], "reference_group": ["A"], "protected_group": ["B"],
        "segment_feature": "lvl"}


def _listed(exp):
    """Per view: the levels in the order the table lists them, and the numbers beside them."""
    views = {}
    for show in ("pdp", "ale"):
        table = exp.model_explain(model="glm", show=show, uni_feature="lvl", original_scale=True).data
        views[show] = (list(table["lvl"]), table["values"].to_numpy())
    ice = exp.model_explain(model="glm", show="ice", uni_feature="lvl", original_scale=True)
    views["ice"] = (list(ice.data["lvl"]), ice.data["values-0"].to_numpy())
    axis = exp.model_explain(model="glm", show="pdp", uni_feature="lvl", original_scale=True).figure.axes[0]
    views["pdp axis"] = ([tick.get_text() for tick in axis.get_xticklabels() if tick.get_text()], None)
    marginal = exp.model_diagnose(model="glm", show="reliability_marginal", show_feature="lvl",
                                  original_scale=True).data
    views["reliability bins"] = (list(marginal["Bin"]), marginal["Size"].to_numpy())
    fair = exp.model_fairness(model="glm", show="segmented", **PAIR).data
    views["fairness segments"] = (list(fair["Value"]), fair.iloc[:, -1].to_numpy())
    compared = exp.model_fairness_compare(models=["glm"], show="segmented", **PAIR).data
    views["fairness comparison"] = (list(compared["Value"]), compared.iloc[:, -1].to_numpy())
    return views


def test_an_ordered_category_lists_its_levels_in_its_own_order(experiments):
    ordered, unordered = _listed(experiments[True]), _listed(experiments[False])
    for view, (levels, numbers) in ordered.items():
        assert levels == ORDER, view
        plain_levels, plain_numbers = unordered[view]
        assert plain_levels == sorted(ORDER), view
        if numbers is not None:
            # The same numbers per level: only the order they are listed in differs.
            by_level = dict(zip(plain_levels, plain_numbers))
            np.testing.assert_allclose(numbers, [by_level[level] for level in ORDER], rtol=1e-9, err_msg=view)


def test_the_pdp_of_a_level_is_the_models_mean_prediction_with_every_row_at_it(experiments):
    exp = experiments[True]
    table = exp.model_explain(model="glm", show="pdp", uni_feature="lvl", original_scale=True).data
    pipeline = exp._model_pipeline("glm")
    raw = pipeline.get_raw_data(train=True)[0]
    for level, value in zip(table["lvl"], table["values"]):
        at_level = raw.assign(lvl=pd.Categorical([level] * len(raw), categories=ORDER, ordered=True))
        expected = pipeline.estimator.predict(exp.dataset.xt.transform(at_level)).mean()
        assert value == pytest.approx(expected, rel=1e-9), level


@pytest.fixture(scope="module")
def missing_levels():
    """An ordered category with missing values, which preparation keeps as a level of their own."""
    gen = np.random.default_rng(1)
    n = 200
    levels = gen.choice(ORDER, n).astype(object)
    levels[::7] = None
    x = gen.normal(size=n)
    groups = gen.choice(["A", "B"], n)
    return _glm_on(levels, x, groups, x + 0.3 * gen.normal(size=n), ordered=True)


def test_missing_values_keep_an_ordered_categorys_segments_in_its_order(missing_levels):
    exp = missing_levels
    pipeline = exp._model_pipeline("glm")
    raw = pipeline.get_raw_data(test=True)[0].reset_index(drop=True)
    assert raw["lvl"].isna().any()
    prediction = pipeline.estimator.predict(exp.dataset.xt.transform(raw))
    level = raw["lvl"].astype(object).where(raw["lvl"].notna(), "nan")
    expected = []
    for shown in ORDER + ["nan"]:
        rows = (level == shown).to_numpy()
        values = pd.Series(prediction[rows])
        protected = (raw["grp"] == "B").to_numpy()[rows]
        expected.append((values[protected].mean() - values[~protected].mean()) / values.std() * 100)
    single = exp.model_fairness(model="glm", show="segmented", **PAIR).data
    compared = exp.model_fairness_compare(models=["glm"], show="segmented", **PAIR).data
    for table in (single, compared):
        # The level of the missing values last, where preparation codes it.
        assert list(table["Value"]) == ORDER + ["nan"]
        np.testing.assert_allclose(table.iloc[:, -1].to_numpy(dtype=float), expected, rtol=1e-9)
