"""The resilience and robustness keys of the diagnose service."""

from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from kelvra.diagnoser.resilience import Resilience
from kelvra.workflow.diagnose_api import DIAGNOSE_LIST, DiagnoseAPI

NAMES = ["a", "b", "c", "d"]


pytestmark = pytest.mark.usefixtures("one_thread")


class Pipeline:
    """A model pipeline stand-in: a fitted model (or None for scored data) and its data."""

    def __init__(self, task_type, scored=False, n=240):
        gen = np.random.default_rng(7)
        self.x = gen.normal(size=(n, 4))
        self.x[:, 3] = gen.integers(0, 3, n)
        signal = self.x[:, 0] * 2 + self.x[:, 1] + self.x[:, 3]
        self.split = (np.arange(160), np.arange(160, n))
        if task_type == "regression":
            self.y = signal + gen.normal(size=n)
            model = LinearRegression().fit(self.x[:160], self.y[:160])
            self.pred, self.proba = model.predict(self.x), None
        else:
            self.y = (signal + gen.normal(size=n) > 0).astype(float)
            model = LogisticRegression().fit(self.x[:160], self.y[:160])
            self.pred, self.proba = model.predict(self.x), model.predict_proba(self.x)[:, 1]
        self.estimator = None if scored else model
        self.dataset = SimpleNamespace(task_type=task_type, random_state=0)
        self.transform_original = None

    def get_data_dict(self):
        data = {"x": self.x, "y": self.y, "prediction": self.pred, "train_idx": self.split[0],
                "test_idx": self.split[1], "feature_names": NAMES,
                "feature_types": ["numerical"] * 3 + ["categorical"]}
        if self.proba is not None:
            data["prediction_proba"] = self.proba
        return data

    def get_feature_names(self):
        return NAMES

    def get_feature_types(self):
        return ["numerical"] * 3 + ["categorical"]

    def get_target_name(self):
        return "target"


def test_the_keys_are_routed():
    for key in ("resilience_perf", "resilience_distance", "resilience_shift_histogram",
                "resilience_shift_density", "robustness_perf", "robustness_perf_worst"):
        assert key in DIAGNOSE_LIST


@pytest.mark.parametrize("scored", [False, True])
def test_resilience_views(scored):
    api = DiagnoseAPI(pipeline=Pipeline("classification", scored=scored))
    perf = api.model_diagnose(show="resilience_perf", immu_feature="None")
    assert perf.msg is None
    assert list(perf.data.columns) == ["Worst Sample Ratio", "AUC"] and len(perf.data) == 10
    diagnoser = api._resilience
    assert diagnoser.metric == "AUC" and diagnoser.feature_name is None
    # The views of one setting share one fit.
    distance = api.model_diagnose(show="resilience_distance", alpha=0.2, distance_metric="KS")
    assert api._resilience is diagnoser and list(distance.data.columns) == ["Feature Name", "KS"]
    assert distance.figure.axes[0].get_title() == "Distribution Shift: 20%-Worst vs Remaining"

    histogram = api.model_diagnose(show="resilience_shift_histogram", alpha=0.3, show_feature="b")
    assert histogram.msg is None and histogram.figure.axes[0].get_xlabel() == "b"
    assert list(histogram.data.index) == [diagnoser._get_info(0.3, None, "remaining")[i] for i in (2, 1)]
    density = api.model_diagnose(show="resilience_shift_density", resilience_method="worst-cluster", n_clusters=3,
                                 immu_feature=[])
    assert density.figure.axes[0].get_xlabel() == "a"  # no immutable feature: the first feature
    assert density.figure.axes[0].get_title() == "Distribution Shift: 3-Cluster-Worst vs Remaining"
    categorical = api.model_diagnose(show="resilience_shift_density", show_feature="d", immu_feature="d")
    assert api._resilience.feature_name == "d"
    assert categorical.msg == ('"d" is categorical, which has no density: each category\'s share of each sample is '
                               "drawn, as in the histogram.")
    assert api.model_diagnose(show="resilience_shift_histogram", show_feature="d", immu_feature="d").msg is None


def test_the_worst_clusters_of_other_settings_are_not_fitted_again(monkeypatch):
    # K-means reads the rows alone: another metric or immutable feature fitted the same ten clusterings again.
    import kelvra.diagnoser.resilience as resilience_module
    from sklearn.cluster import KMeans

    fits = []
    original = resilience_module.KMeans.fit
    monkeypatch.setattr(resilience_module.KMeans, "fit",
                        lambda self, *args, **kwargs: fits.append(self.n_clusters) or original(self, *args, **kwargs))
    pipeline = Pipeline("classification")
    pipeline.transform_original = object()  # its rows on the model's scale: clustered as they are
    api = DiagnoseAPI(pipeline=pipeline)
    settings = (("AUC", "None"), ("ACC", "None"), ("AUC", "a"))
    tables = {setting: api.model_diagnose(show="resilience_perf", resilience_method="worst-cluster",
                                          metric=setting[0], immu_feature=setting[1]).data for setting in settings}
    assert fits == list(range(1, 11))
    # Each table as scikit-learn's K-means and metrics give it on the rows (the category one-hot).
    train, test = pipeline.split
    coded = np.column_stack([pipeline.x[:, :3], pipeline.x[:, [3]] == np.unique(pipeline.x[:, 3])[None, :]])
    residual = np.abs(pipeline.y[test] - pipeline.proba[test])
    from sklearn.metrics import accuracy_score, roc_auc_score

    for n_clusters in range(1, 11):
        labels = KMeans(n_clusters=n_clusters, n_init=10, random_state=0).fit(coded[train]).predict(coded[test])
        means = [residual[labels == k].mean() if (labels == k).any() else -np.inf for k in range(n_clusters)]
        worst = test[labels == np.argmax(means)]
        auc = (roc_auc_score(pipeline.y[worst], pipeline.proba[worst]) if len(set(pipeline.y[worst])) > 1
               else np.nan)
        acc = accuracy_score(pipeline.y[worst], pipeline.pred[worst])
        for setting in settings:
            expected = auc if setting[0] == "AUC" else acc
            assert tables[setting].iloc[n_clusters - 1, 1] == pytest.approx(expected, rel=1e-12, nan_ok=True)


def rare_class_pipeline():
    """The stand-in with one test row of class 1, the one the model misses most."""
    pipeline = Pipeline("classification")
    y = np.zeros(len(pipeline.y))
    y[[3, 50, 200]] = 1  # two training rows, one test row
    pipeline.y = y
    model = LogisticRegression().fit(pipeline.x[:160], y[:160])
    pipeline.estimator, pipeline.pred, pipeline.proba = model, model.predict(pipeline.x), model.predict_proba(pipeline.x)[:, 1]
    return pipeline


def test_a_shift_legend_of_an_undefined_score_is_said_why():
    pipeline = rare_class_pipeline()
    test_y, test_p = pipeline.y[160:], pipeline.proba[160:]
    worst = np.argsort(-np.abs(test_y - test_p), kind="stable")[:8]
    assert test_y[worst].sum() == 1  # the worst 10 % take the one test row of class 1: the rest hold one class
    for show in ("resilience_shift_histogram", "resilience_shift_density"):
        result = DiagnoseAPI(pipeline=pipeline).model_diagnose(show=show, alpha=0.1)
        assert "90%-Remaining Sample: AUC=nan" in list(result.data.index)
        assert result.msg == "AUC is undefined (NaN) on the remaining samples: they hold one class."
    assert DiagnoseAPI(pipeline=Pipeline("classification")).model_diagnose(
        show="resilience_shift_histogram", alpha=0.1).msg is None


@pytest.mark.parametrize("options, message", [
    ({"show": "resilience_perf", "resilience_method": "worst"}, "Unsupported value of resilience_method."),
    ({"show": "resilience_perf", "immu_feature": "z"}, "Unsupported value of immu_feature."),
    ({"show": "resilience_perf", "metric": "MSE"}, "Unsupported value of metric."),
    ({"show": "resilience_distance", "alpha": 0.15}, "This value does not exist."),
    ({"show": "resilience_distance", "psi_buckets": "Uniform"}, "Unsupported value of psi_buckets."),
    ({"show": "resilience_shift_histogram", "show_feature": "z"}, "Unsupported value of show_feature."),
    ({"show": "resilience_perf", "alpha": 0.1}, "alpha is not an option of resilience_perf."),
    ({"show": "robustness_perf", "perturb_features": ["z"]}, "Unsupported value of perturb_features."),
    ({"show": "robustness_perf", "perturb_method": "Raw"}, "Unsupported value of perturb_method."),
    ({"show": "robustness_perf", "perturb_size": -1}, "perturb_size"),
    ({"show": "robustness_perf_worst", "alpha": 0.15}, "alpha should be one of"),
])
def test_bad_options_are_reported(options, message):
    result = DiagnoseAPI(pipeline=Pipeline("classification")).model_diagnose(**options)
    assert result.msg is not None and message in result.msg


def test_robustness_views():
    api = DiagnoseAPI(pipeline=Pipeline("regression"))
    perf = api.model_diagnose(show="robustness_perf", perturb_features="a", perturb_method="quantile")
    assert perf.msg is None and len(perf.data) == 50 and list(perf.data.columns)[2] == "MSE"
    assert perf.figure.axes[0].get_title() == "Model Performance: Perturb on a"
    diagnoser = api._robustness
    worst = api.model_diagnose(show="robustness_perf_worst", perturb_features=["a"], perturb_method="quantile",
                               alpha=0.30000000000000004)
    assert api._robustness is diagnoser  # the same settings share one fit
    assert worst.figure.axes[0].get_title() == "30%-Worst Sample Performance"
    assert (worst.data["worst_ratio"] == 0.3).all() and len(worst.data) == 50
    scored = DiagnoseAPI(pipeline=Pipeline("regression", scored=True)).model_diagnose(show="robustness_perf")
    assert "needs the model" in scored.msg


def test_resilience_records_stay_those_of_the_diagnoser():
    pipeline = Pipeline("regression")
    api = DiagnoseAPI(pipeline=pipeline)
    table = api.model_diagnose(show="resilience_perf", resilience_method="outer-sample").data
    reference = Resilience(pipeline.estimator, method="outer-sample", metric="MSE")
    reference.fit(pipeline.x, pipeline.y, train_idx=pipeline.split[0], test_idx=pipeline.split[1],
                  feature_names=NAMES, feature_types=pipeline.get_feature_types())
    np.testing.assert_allclose(table["MSE"], reference.worst_sample_score_list)


@pytest.mark.parametrize("labels", [["rest", "rest", "worst", "rest", "worst"], ["all"] * 5, []],
                         ids=["two", "one", "none"])
def test_the_shift_plot_draws_what_the_text_labels_draw(labels):
    import matplotlib.pyplot as plt
    import pandas as pd
    import seaborn as sns

    from kelvra.workflow.diagnose_api import _shift_plot_frame

    gen = np.random.default_rng(2)
    n = len(labels) * 40
    table = pd.DataFrame({"a": gen.normal(size=n), "b": gen.normal(size=n), "resi_type_": labels * 40})
    plotted = _shift_plot_frame(table, "a")
    assert list(plotted.columns) == ["a", "resi_type_"]
    assert plotted["resi_type_"].astype(object).tolist() == table["resi_type_"].tolist()
    if not labels:
        return
    drawn = []
    for frame in (table, plotted):
        figure = plt.figure()
        sns.histplot(data=frame, x="a", hue="resi_type_", stat="density", common_norm=False)
        sns.kdeplot(data=frame, x="a", hue="resi_type_", common_norm=False, warn_singular=False)
        ax = figure.axes[0]
        drawn.append(([(p.get_x(), p.get_height(), p.get_facecolor()) for p in ax.patches],
                      [(line.get_xydata().tolist(), line.get_color()) for line in ax.lines],
                      [text.get_text() for text in ax.get_legend().get_texts()]))
        plt.close(figure)
    assert drawn[0] == drawn[1]


from hypothesis import example, given, settings, strategies as st  # noqa: E402

_SUMMARY_VALUES = st.one_of(st.floats(allow_nan=True, allow_infinity=False, width=64),
                            st.sampled_from([0.0, -0.0, 1e300, -1e300, 1e-300, 0.1, np.nan]))


@settings(deadline=None, derandomize=True, max_examples=40)
@given(st.lists(st.tuples(_SUMMARY_VALUES, st.sampled_from(["rest", "worst", "third"])), min_size=1, max_size=60),
       st.booleans())
@example([(np.nan, "rest"), (1.0, "worst")], False)  # a sample with every value missing
@example([(0.1, "rest")] * 7 + [(1e6 + 0.1, "worst")] * 3, True)  # a constant sample, large values
# Missing values among many: a sum without their zeros rounds otherwise.
@example([(value, "rest") for value in [3.3, np.nan, 0.7, 0.7, 0.1, 0.1, np.nan, np.nan, 1.0, 3.3, 1.0, 1e16, 3.3, 1.0,
                                        3.3, 3.3, 1e16, 1e16, np.nan, 0.7, 1.0, 3.3, 0.1, 0.7, 1.0, 1e16]], False)
def test_the_shift_summary_of_a_number_is_pandas_describe_to_the_last_bit(rows, two_parts):
    import pandas as pd

    from kelvra.workflow.diagnose_api import _shift_summary

    values = np.array([value for value, _ in rows])
    labels = [label for _, label in rows]
    if two_parts:  # the reference rows, then the worst rows
        labels = ["rest"] * (len(rows) // 2 + 1) + ["worst"] * (len(rows) - len(rows) // 2 - 1)
    table = pd.DataFrame({"a": values, "resi_type_": labels})
    with np.errstate(all="ignore"):
        summary = _shift_summary(table, "a", "numerical", None, False)
        want = table.groupby("resi_type_", sort=False)["a"].describe().rename_axis("Sample")
    pd.testing.assert_frame_equal(summary, want, check_exact=True)
    assert summary.columns.name is None


@pytest.mark.parametrize("show", ["resilience_shift_histogram", "resilience_shift_density"])
def test_the_shift_in_the_datas_units_says_which_rows_had_no_value(show):
    """The preparation fills a missing number with the column's median: in the data's units the summary counts
    those rows at the median, which its message says (as the other tables on the data's units say it)."""
    import pandas as pd

    import kelvra

    gen = np.random.default_rng(5)
    frame = pd.DataFrame({"a": gen.normal(size=400) * 100 + 50, "b": gen.uniform(size=400)})
    frame.loc[::17, "a"] = np.nan
    frame["y"] = 0.02 * frame["a"].fillna(0) - 3 * frame["b"] + gen.normal(size=400)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model=LinearRegression(), name="m")
    test = frame.iloc[np.asarray(exp.dataset.test_idx)]
    missing = int(test["a"].isna().sum())
    assert missing  # the case needs test rows without a value
    result = exp.model_diagnose(model="m", show=show, alpha=0.2, show_feature="a", original_scale=True)
    median = float(f"{frame['a'].median():.6g}")
    assert result.msg == (f'{missing} of the {len(test)} test rows have no value of "a"; they are counted at its '
                          f"median {median!r}, as prepared.")
    # Every test row is counted, the filled ones among them.
    assert result.data["count"].sum() == len(test)
    # A column that misses no value, and the model's scale, need no word.
    assert exp.model_diagnose(model="m", show=show, alpha=0.2, show_feature="b", original_scale=True).msg is None
    assert exp.model_diagnose(model="m", show=show, alpha=0.2, show_feature="a").msg is None


@pytest.mark.parametrize("n_test, alpha, kind, said", [
    # 30 % of 4 test rows is one worst row: its density curve was left out of the figure without a word.
    (4, 0.3, "density", ['The sample "30%-Worst Sample: MSE={}" holds one row: it has no density, so no curve is '
                         "drawn for it, and its standard deviation is undefined (NaN)."]),
    (4, 0.3, "histogram", ['The sample "30%-Worst Sample: MSE={}" holds one row: its standard deviation is '
                           "undefined (NaN)."]),
    # Two test rows, one in each sample: the density figure was an empty axis.
    (2, 0.5, "density", ['The sample "50%-Remaining Sample: MSE={}" holds one row: it has no density, so no curve '
                         "is drawn for it, and its standard deviation is undefined (NaN).",
                         'The sample "50%-Worst Sample: MSE={}" holds one row: it has no density, so no curve is '
                         "drawn for it, and its standard deviation is undefined (NaN)."]),
])
def test_a_shift_sample_of_one_row_is_said_to_have_no_curve_and_no_spread(n_test, alpha, kind, said):
    pipeline = Pipeline("regression", n=160 + n_test)
    result = DiagnoseAPI(pipeline=pipeline).model_diagnose(show=f"resilience_shift_{kind}", alpha=alpha,
                                                           show_feature="a")
    table = result.data
    one_row = table.index[table["count"] == 1]
    assert len(one_row) == len(said) and table.loc[one_row, "std"].isna().all()
    scores = [name.split("=")[1] for name in one_row]
    assert result.msg == " ".join(text.format(score) for text, score in zip(said, scores))
    # A curve for each sample of more rows (the remaining three in the first case), none for a row alone.
    assert len(result.figure.axes[0].lines) == len(table) - len(one_row) if kind == "density" else True


def test_a_shift_sample_of_one_value_is_said_to_have_no_curve():
    pipeline = Pipeline("regression", n=170)
    pipeline.x[160:, 0] = 0.5  # every test row holds one value of "a"
    result = DiagnoseAPI(pipeline=pipeline).model_diagnose(show="resilience_shift_density", alpha=0.3,
                                                           show_feature="a")
    assert not result.figure.axes[0].lines
    names = list(result.data.index)
    assert result.msg == " ".join(f'The sample "{name}" holds a single value: it has no density, so no curve is '
                                  "drawn for it." for name in names)
