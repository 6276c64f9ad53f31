"""The fairness road of the Experiment facade: one service per model, comparison across models."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import kelvra


@pytest.fixture(scope="module")
def experiment(fairness_credit_frame):
    exp = kelvra.Experiment()
    assert exp.data_loader(data=fairness_credit_frame.drop(columns=["amount"])).msg is None
    assert exp.data_prepare(target="credit", task_type="classification", silent=True).msg is None
    assert exp.model_train(model=LogisticRegression(max_iter=500), name="logit").msg is None
    assert exp.model_train(model=LogisticRegression(C=0.1, max_iter=500), name="soft").msg is None
    return exp


def test_model_fairness_keeps_its_service_and_pairs(experiment):
    first = experiment.model_fairness(model="logit", show="metrics", group_category=["sex"],
                                      reference_group=["Male"], protected_group=["Female"])
    assert first.msg is None and first.data["Protected Group"].tolist() == ["Female"]
    again = experiment.model_fairness(model="logit", show="segmented", segment_feature="race")
    assert again.msg is None and again.data.shape[0] == 3  # the pair set above is still held
    assert experiment.model_fairness(model="nope", show="metrics").msg.startswith("Unsupported value of model")


def test_model_fairness_compare_puts_models_side_by_side(experiment):
    result = experiment.model_fairness_compare(models=["logit", "soft"], show="metrics", group_category=["sex"],
                                               reference_group=["Male"], protected_group=["Female"])
    assert result.msg is None and len(result.data) == 1
    assert experiment.model_fairness_compare(models="logit", show="metrics").msg == \
        "models should be a list of trained or registered model names."
    # Without models: every trained, then registered, model, named in the message.
    every = experiment.model_fairness_compare(show="metrics", group_category=["sex"], reference_group=["Male"],
                                              protected_group=["Female"])
    assert every.msg == ('Compared every trained, then registered, model: "logit", "soft"; choose others with '
                         "models=[...].")
    pd.testing.assert_frame_equal(every.data, result.data)


def test_a_comparison_without_pairs_of_its_own_says_how_to_give_them(experiment):
    pairs = dict(group_category=["sex"], reference_group=["Male"], protected_group=["Female"])
    for model in ("logit", "soft"):
        assert experiment.model_fairness(model=model, show="metrics", **pairs).msg is None
    # This list of models (in this order) has no comparison yet: each model's own pairs are not its pairs.
    refused = experiment.model_fairness_compare(models=["soft", "logit"], show="metrics")
    assert refused.msg == ("No group selected for this list of models: a comparison holds group pairs of its own, "
                           "apart from those set on each model alone; give them with group_category, "
                           "reference_group and protected_group.")
    assert experiment.model_fairness_compare(models=["soft", "logit"], show="metrics", **pairs).msg is None


def test_a_study_can_be_repeated_and_other_groups_replace_the_pairs(experiment):
    pairs = dict(group_category=["sex"], reference_group=["Male"], protected_group=["Female"])
    first = experiment.model_fairness(model="soft", show="metrics", **pairs)
    assert first.msg is None
    # The notebook cell run again, or with another metric, class or view: the same pairs.
    for options in (dict(show="metrics"), dict(show="metrics", metric="Precision"),
                    dict(show="metrics", favorable_class=0), dict(show="segmented", segment_feature="race")):
        again = experiment.model_fairness(model="soft", **options, **pairs)
        # Served, not refused (another class may leave a ratio undefined: an info note).
        assert again.msg_type in (None, "info") and again.data is not None, options
        if options["show"] == "metrics":
            assert again.data["Protected Group"].tolist() == ["Female"]
    other = experiment.model_fairness(model="soft", show="metrics", group_category=["race"],
                                      reference_group=["A"], protected_group=["B"])
    assert other.msg == "The group pairs of the earlier study were replaced by the ones given."
    assert other.data["Protected Group"].tolist() == ["B"]
    # A refused study keeps the pairs held.
    refused = experiment.model_fairness(model="soft", show="metrics", group_category=["race"],
                                        reference_group=["C"], protected_group=["C"])
    assert refused.msg is not None
    kept = experiment.model_fairness(model="soft", show="metrics")
    assert kept.msg is None and kept.data["Protected Group"].tolist() == ["B"]
    for _ in range(2):
        compared = experiment.model_fairness_compare(models=["logit", "soft"], show="metrics", metric="Precision",
                                                     **pairs)
        assert compared.msg in (None, "The group pairs of the earlier study were replaced by the ones given.")
        assert compared.data["Protected Group"].tolist() == ["Female"]


# ------------------------------------------------------------------ range groups known by their bounds
@pytest.fixture(scope="module")
def incomes():
    """Incomes over 10,000-90,000 with rows at 30,020 and 45,020 (inside one of two close ranges only),
    and years 2001-2005."""
    import pandas as pd

    gen = np.random.default_rng(4)
    n = 600
    income = gen.uniform(10_000, 90_000, n)
    income[:60] = np.repeat([30_020.0, 45_020.0], 30)
    year = gen.integers(2001, 2006, n)
    logit = (income - 50_000) / 20_000 + 0.3 * (year - 2003)
    frame = pd.DataFrame({"income": income, "Year": year,
                          "y": (gen.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)})
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target="y", task_type="classification", test_ratio=0.5, random_state=0,
                            silent=True).msg is None
    assert exp.model_train(model=LogisticRegression(max_iter=500), name="logit").msg is None
    return exp


def _recounted_air(exp, column, reference, protected):
    table = exp._services[("fairness", "logit")][1].fairness.df
    favourable = table["Prediction"] >= 0.5
    rate = [favourable[(table[column] >= low) & (table[column] < high)].mean() for low, high in (reference,
                                                                                               protected)]
    return rate[1] / rate[0]


def test_a_new_range_is_a_new_group_computed_afresh(incomes):
    reference = [60_000, 90_000]
    answers = {}
    for protected in ([30_000, 45_000], [30_040, 45_040], [30_040, 45_040]):  # the last: the cell run again
        study = dict(group_category=["income"], reference_group=[reference], protected_group=[protected])
        result = incomes.model_fairness(model="logit", show="metrics", **study)
        assert result.data["Protected Group"].tolist() == [f"{protected[0]}<=income<{protected[1]}"
                                                            if protected[0] % 1000 else "3.00e+04<=income<4.50e+04"]
        assert result.data["AIR"].iloc[0] == pytest.approx(_recounted_air(incomes, "income", reference, protected))
        answers[tuple(protected)] = result.data["AIR"].iloc[0]
        segmented = incomes.model_fairness(model="logit", show="segmented", segment_feature="Year", **study)
        assert segmented.msg_type != "error" and segmented.data is not None
        answers[tuple(protected), "segmented"] = segmented.data.iloc[:, -1].to_numpy(dtype=float)
    assert answers[30_000, 45_000] != answers[30_040, 45_040]
    assert not np.allclose(answers[(30_000, 45_000), "segmented"], answers[(30_040, 45_040), "segmented"],
                           equal_nan=True)
    # Years read as years, and touching year ranges are two groups.
    result = incomes.model_fairness(model="logit", show="metrics", group_category=["Year"],
                                    reference_group=[[2001, 2003]], protected_group=[[2003, 2004]])
    assert result.data[["Reference Group", "Protected Group"]].values.tolist() == [["2001<=Year<2003",
                                                                                    "2003<=Year<2004"]]
    assert result.data["AIR"].iloc[0] == pytest.approx(_recounted_air(incomes, "Year", (2001, 2003), (2003, 2004)))


@pytest.mark.parametrize("study", [
    dict(group_category=["Year"], reference_group=[[2001, 2003]], protected_group=[[2003, 2006]]),
    dict(group_category=["income", "Year"], reference_group=[(60_000, 90_000), [2001, 2003]],
         protected_group=[[30_000, 45_000], (2003, 2004)]),
])
def test_range_pairs_given_again_are_the_pairs_held(incomes, study):
    """The cell run again with the same ranges reuses the pairs: nothing is replaced, nor said to be."""
    first = incomes.model_fairness(model="logit", show="metrics", **study)
    assert first.msg_type != "error"
    held = incomes._services[("fairness", "logit")][1]
    for show in ("metrics", "segmented"):
        again = incomes.model_fairness(model="logit", show=show, **study,
                                       **({"segment_feature": "Year"} if show == "segmented" else {}))
        assert "replaced" not in (again.msg or ""), show  # segments of one year hold one group: a note says so
        assert incomes._services[("fairness", "logit")][1] is held
    compare = dict(models=["logit"], show="metrics", **study)
    incomes.model_fairness_compare(**compare)
    again = incomes.model_fairness_compare(**compare)
    assert again.msg is None
    assert again.data["logit_AIR"].tolist() == first.data["AIR"].tolist()


# ------------------------------------------------------------------ a study that carries a note
def _graded(missing_every=None):
    """(experiment, table): grades h in 0-10 (one test row at 0.04, unfavourable), a second feature z,
    and, with ``missing_every``, every such grade missing; a logistic model "logit" trained on it."""
    import pandas as pd

    gen = np.random.default_rng(7)
    n = 400
    h, z = np.round(gen.uniform(0, 10, n), 2), gen.normal(size=n)
    y = (gen.uniform(size=n) < 1 / (1 + np.exp(-(h - 5) / 2 - z))).astype(int)
    if missing_every:
        h[::missing_every] = np.nan
    frame = pd.DataFrame({"h": h, "z": z, "y": y})
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    prepared = exp.data_prepare(target="y", task_type="classification", test_ratio=0.5, random_state=0, silent=True)
    assert prepared.msg is None or missing_every  # missing grades are filled, with a note
    assert exp.model_train(model=LogisticRegression(max_iter=500), name="logit").msg is None
    return exp, frame


@pytest.fixture(scope="module")
def graded():
    return _graded()[0]


def test_a_study_with_a_note_keeps_its_pairs(graded):
    first = graded.model_fairness(model="logit", show="metrics", group_category=["h"],
                                  reference_group=[[5, 10]], protected_group=[[0, 5]])
    assert first.msg is None
    assert first.data["AIR"].iloc[0] == pytest.approx(_recounted_air(graded, "h", (5, 10), (0, 5)))
    table = graded._services[("fairness", "logit")][1].fairness.df
    lone = table[(table["h"] >= 0.04) & (table["h"] < 0.05)]
    assert len(lone) == 1 and (lone["Prediction"] < 0.5).all()  # a reference group without a favourable row
    undefined = graded.model_fairness(model="logit", show="metrics", group_category=["h"],
                                      reference_group=[[0.04, 0.05]], protected_group=[[5, 10]])
    assert undefined.msg == ("Adverse Impact Ratio is undefined (NaN) for group 0: a denominator is zero (the "
                             "reference group has no favourable outcome). The group pairs of the earlier study "
                             "were replaced by the ones given.") and undefined.msg_type == "info"
    assert np.isnan(undefined.data["AIR"].iloc[0])
    # The next study answers the pair just given, not the earlier one.
    segmented = graded.model_fairness(model="logit", show="segmented", segment_feature="z", segment_bins=1)
    assert segmented.msg_type == "info" and "undefined (NaN)" in segmented.msg
    assert np.isnan(segmented.data.iloc[0, -1])
    assert graded.model_fairness(model="logit", show="metrics").data["Reference Group"].tolist() == \
        ["0.04<=h<0.05"]


# ------------------------------------------------------------------ what the groups leave out
@pytest.fixture(scope="module")
def gappy():
    """The graded table with every ninth grade missing (the model sees the median there)."""
    return _graded(missing_every=9)


def test_test_rows_without_a_value_are_counted_and_a_reversed_range_is_refused(gappy):
    exp, frame = gappy
    test = frame.iloc[exp.dataset.test_idx]
    missing = int(test["h"].isna().sum())
    assert missing > 0
    said = f'{missing} of the {len(test)} test rows have no value of "h" and are left out of its groups.'
    pair = dict(group_category=["h"], reference_group=[[5, 10]], protected_group=[[0, 5]])
    first = exp.model_fairness(model="logit", show="metrics", **pair)
    assert first.msg == said and first.msg_type == "info"
    assert first.data["AIR"].iloc[0] == pytest.approx(_recounted_air(exp, "h", (5, 10), (0, 5)))
    segmented = exp.model_fairness(model="logit", show="segmented", segment_feature="z", segment_bins=2)
    assert segmented.msg.endswith(said)
    reversed_range = exp.model_fairness(model="logit", show="metrics", group_category=["h"],
                                        reference_group=[[5, 10]], protected_group=[[8, 6]])
    assert reversed_range.msg == ("A numeric group is a (lower, upper) range: the lower bound 8 is above the upper "
                                  "bound 6.") and reversed_range.msg_type == "error"
    kept = exp.model_fairness(model="logit", show="metrics")
    assert kept.data["Protected Group"].tolist() == ["0<=h<5"] and kept.data["AIR"].iloc[0] == first.data["AIR"].iloc[0]
    compared = exp.model_fairness_compare(models=["logit"], show="metrics", **pair)
    assert compared.msg.endswith(said)


# ------------------------------------------------------------------ columns named like the table's own
def _logit_session(frame):
    """A session of a logistic model of "y" on ``frame``: the experiment, its test rows as loaded, and whether
    the model's own probability of each test row is favourable (at least 0.5)."""
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target="y", task_type="classification", silent=True).msg is None
    assert exp.model_train(model=LogisticRegression(max_iter=500), name="logit").msg is None
    test = frame.iloc[exp.dataset.test_idx].reset_index(drop=True)
    pipeline = exp._model_pipeline("logit")
    favourable = pipeline.estimator.predict_proba(pipeline.get_data(test=True)[0])[:, 1] >= 0.5
    return exp, test, favourable


@pytest.fixture(scope="module")
def own_names():
    """Data whose columns are named "Prediction" (a score of an earlier model) and "sex:M" (a number that is no
    membership of the group "sex:M"), beside a logistic model of sex and age."""
    gen = np.random.default_rng(0)
    n = 800
    sex = gen.choice(["M", "F"], n)
    age = np.round(gen.uniform(18, 80, n), 1)
    logit = (sex == "M") * 0.8 + (age - 50) / 20
    frame = pd.DataFrame({"sex": sex, "age": age, "Prediction": gen.normal(size=n), "sex:M": gen.uniform(0, 5, n),
                          "y": np.where(gen.uniform(size=n) < 1 / (1 + np.exp(-logit)), "yes", "no")})
    return _logit_session(frame)


def test_a_column_named_prediction_is_the_datas_own_beside_the_models_output(own_names):
    exp, test, favourable = own_names
    old, young = (test["age"] >= 50).to_numpy(), (test["age"] < 50).to_numpy()
    pair = dict(group_category=["age"], reference_group=[(50, 81)], protected_group=[(18, 50)])
    result = exp.model_fairness(model="logit", show="metrics", **pair)
    assert result.msg is None
    assert result.data["AIR"].iloc[0] == pytest.approx(favourable[young].mean() / favourable[old].mean())
    # Segments of the data's own "Prediction", not of the model's output.
    segmented = exp.model_fairness(model="logit", show="segmented", segment_feature="Prediction", segment_bins=2)
    low = (test["Prediction"] < segmented.data["Lower Bound"].iloc[1]).to_numpy()
    assert segmented.data.iloc[0, -1] == pytest.approx(favourable[young & low].mean() / favourable[old & low].mean())
    cutoffs = exp.model_fairness(model="logit", show="thresholding", thresholding_bins=3)
    assert cutoffs.msg is None and cutoffs.data.shape[0] == 1
    compared = exp.model_fairness_compare(models=["logit"], show="metrics", **pair)
    assert compared.msg is None and compared.data["logit_AIR"].iloc[0] == pytest.approx(result.data["AIR"].iloc[0])


def test_target_classes_given_again_by_label_are_the_pairs_held(own_names):
    """Groups of the target's classes, by label ("yes") or by code (1): the same pair, reused when given again."""
    exp, test, favourable = own_names
    yes = (test["y"] == "yes").to_numpy()
    first = exp.model_fairness(model="logit", show="metrics", group_category=["y"], reference_group=["yes"],
                               protected_group=["no"])
    held = exp._services[("fairness", "logit")][1]
    for reference, protected in ((["yes"], ["no"]), ([1], [0])):
        again = exp.model_fairness(model="logit", show="metrics", group_category=["y"],
                                   reference_group=reference, protected_group=protected)
        assert again.msg is None and exp._services[("fairness", "logit")][1] is held
        assert again.data["AIR"].iloc[0] == first.data["AIR"].iloc[0] == \
            pytest.approx(favourable[~yes].mean() / favourable[yes].mean())


def test_a_group_named_like_a_column_of_other_values_is_refused_not_read_from_it(own_names):
    exp, test, favourable = own_names
    refused = exp.model_fairness(model="logit", show="metrics", group_category=["sex"], reference_group=["F"],
                                 protected_group=["M"])
    assert refused.msg == ('The group "sex:M" has the name of a column of the data, which holds other values: '
                           "rename that column to compare this group.") and refused.msg_type == "error"
    # The data's column is kept as it was.
    table = exp._services[("fairness", "logit")][1].fairness.df
    np.testing.assert_array_equal(table["sex:M"].to_numpy(), test["sex:M"].to_numpy())
    compared = exp.model_fairness_compare(models=["logit"], show="metrics", group_category=["sex"],
                                          reference_group=["M"], protected_group=["F"])
    assert compared.msg == refused.msg


def test_a_group_named_like_a_column_of_its_own_rows_is_measured():
    """A one-hot column "sex:M" of the data holds the group's rows: reading it measures the group."""
    gen = np.random.default_rng(1)
    n = 600
    sex = gen.choice(["M", "F"], n)
    age = gen.uniform(18, 80, n)
    logit = (sex == "M") * 0.8 + (age - 50) / 20
    frame = pd.DataFrame({"sex": sex, "sex:M": (sex == "M").astype(int), "age": age,
                          "y": (gen.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)})
    exp, test, favourable = _logit_session(frame)
    result = exp.model_fairness(model="logit", show="metrics", group_category=["sex"], reference_group=["M"],
                                protected_group=["F"])
    assert result.msg is None
    male = (test["sex"] == "M").to_numpy()
    assert result.data["AIR"].iloc[0] == pytest.approx(favourable[~male].mean() / favourable[male].mean())


@pytest.mark.parametrize("reference, protected", [("good", "bad"), (1, 0), (1.0, "bad")])
def test_the_targets_groups_are_its_classes_given_by_label_or_code(experiment, fairness_credit_frame, reference,
                                                                   protected):
    """"good" sorts after "bad": it is class 1, the value the study's table holds for it."""
    result = experiment.model_fairness(model="soft", show="metrics", group_category=["credit"],
                                       reference_group=[reference], protected_group=[protected])
    assert result.msg in (None, "The group pairs of the earlier study were replaced by the ones given.")
    assert result.data[["Reference Group", "Protected Group"]].iloc[0].tolist() == ["1", "0"]
    dataset = experiment.dataset
    test = fairness_credit_frame.iloc[dataset.test_idx].reset_index(drop=True)
    pipeline = experiment._model_pipeline("soft")
    favourable = pipeline.estimator.predict_proba(pipeline.get_data(test=True)[0])[:, 1] >= 0.5
    good = (test["credit"] == "good").to_numpy()
    assert result.data["AIR"].iloc[0] == pytest.approx(favourable[~good].mean() / favourable[good].mean())


def test_a_number_and_its_text_in_one_column_are_two_groups_across_calls():
    """The levels 1 and "1" of an object column are both written "mix:1": the call that asks for the other one
    measures the other one's rows, not the held group's."""
    gen = np.random.default_rng(0)
    n = 600
    mix = np.array([1 if value == "1" and i % 2 else value for i, value in enumerate(gen.choice(["1", "2", "x"], n))],
                   dtype=object)
    x = gen.normal(size=n)
    frame = pd.DataFrame({"mix": pd.Series(mix, dtype=object), "x": x,
                          "y": (gen.uniform(size=n) < 1 / (1 + np.exp(-x))).astype(int)})
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    assert exp.data_prepare(target="y", task_type="classification", silent=True).msg is None
    assert exp.model_train(model=LogisticRegression(), name="logit").msg is None
    test = exp.dataset.data.iloc[exp.dataset.test_idx].reset_index(drop=True)
    pipeline = exp._model_pipeline("logit")
    favourable = pipeline.estimator.predict_proba(pipeline.get_data(test=True)[0])[:, 1] >= 0.5

    def rows_of(level):
        return test["mix"].map(lambda v: isinstance(v, str) == isinstance(level, str) and v == level).to_numpy(bool)

    reference = rows_of("x")
    for protected in ("1", 1, "1"):
        result = exp.model_fairness(model="logit", show="metrics", group_category=["mix"], reference_group=["x"],
                                    protected_group=[protected])
        assert result.data["AIR"].iloc[0] == \
            pytest.approx(favourable[rows_of(protected)].mean() / favourable[reference].mean()), protected
