"""Views of the data recounted from their rows: numbers held as text, types changed after a view, mixed
categories, and the share of rows an outer-sample split keeps for the test part."""

from fractions import Fraction

import matplotlib
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from scipy.stats import spearmanr

from kelvra import Experiment
from kelvra.data import eda as eda_module
from kelvra.data.consistency_audit.consistency_audit import DataIntegrityCheck
from kelvra.data.sample_divider import TrainTestSpliter, _rows_at_share

matplotlib.use("Agg")


def _eta(codes, y):
    """The correlation ratio by its definition: the share of the spread of ``y`` between the groups' means."""
    mean = y.mean()
    between = sum((codes == k).sum() * (y[codes == k].mean() - mean) ** 2 for k in np.unique(codes))
    return np.sqrt(between / ((y - mean) ** 2).sum())


def _heatmap_cells(figure, n):
    return np.asarray(figure.axes[0].collections[0].get_array()).reshape(n, n)


@pytest.fixture
def numbers_as_text():
    """A numerical feature held as text with empty cells (missing numbers), beside a coded group and a target."""
    gen = np.random.default_rng(0)
    n = 40
    group = gen.integers(0, 3, n).astype(float)
    text = np.round(gen.normal(size=n), 2).astype(str).astype(object)
    text[[1, 5, 9]] = ""
    return pd.DataFrame({"group": group, "size": gen.normal(size=n) + group,
                         "reading": pd.array(text, dtype="str"), "y": gen.normal(size=n)})


def test_the_views_read_a_numerical_text_column_and_the_types_set_after_them(numbers_as_text, monkeypatch):
    monkeypatch.setattr(eda_module, "display", lambda obj: None)
    frame = numbers_as_text
    exp = Experiment()
    exp.data_loader(data=frame)
    exp.eda(show="univariate", uni_feature="size")  # a view built on the types read from the data
    exp.data_summary(feature_type={"group": "categorical", "reading": "numerical"}, silent=True)
    reading = pd.to_numeric(frame["reading"]).to_numpy()
    present = ~np.isnan(reading)
    shown = exp.eda(show="univariate", uni_feature="reading")
    assert shown.msg == '3 of the 40 values of "reading" are missing: the figure draws the 37 present.'
    cells = _heatmap_cells(exp.eda(show="multivariate").figure, 4)
    group, size, y = frame["group"].to_numpy(), frame["size"].to_numpy(), frame["y"].to_numpy()
    expected = {(0, 1): _eta(group, size), (0, 2): _eta(group[present], reading[present]), (0, 3): _eta(group, y),
                (1, 2): spearmanr(size[present], reading[present])[0],
                (2, 3): spearmanr(reading[present], y[present])[0]}
    for (i, j), value in expected.items():
        assert cells[i, j] == pytest.approx(value, abs=1e-12) and cells[j, i] == pytest.approx(value, abs=1e-12)


def test_the_association_table_reads_a_numerical_text_column(numbers_as_text):
    frame = numbers_as_text
    meta = {"group": "categorical", "size": "numerical", "reading": "numerical", "y": "numerical"}
    table = DataIntegrityCheck(frame, meta).highly_correlated_features().data
    reading = pd.to_numeric(frame["reading"]).to_numpy()
    present = ~np.isnan(reading)
    assert table.loc["size", "reading"] == pytest.approx(
        spearmanr(frame["size"][present], reading[present])[0], abs=1e-12)
    assert table.loc["group", "reading"] == pytest.approx(
        _eta(frame["group"].to_numpy()[present], reading[present]), abs=1e-12)


def test_bars_of_text_beside_numbers_count_each_value(monkeypatch):
    monkeypatch.setattr(eda_module, "display", lambda obj: None)
    values = pd.Series(["u", 1, None, "u", 1, 1, "v", None, 1], dtype=object)
    frame = pd.DataFrame({"mixed": values, "kind": list("abababaab"), "y": np.arange(9.0)})
    exp = Experiment()
    exp.data_loader(data=frame)
    ax = exp.eda(show="univariate", uni_feature="mixed").figure.axes[0]
    drawn = {tick.get_text(): round(bar.get_height() * 9) for tick, bar in zip(ax.get_xticklabels(), ax.patches)}
    assert drawn == {"1": 4, "u": 2, "v": 1, "(missing)": 2}
    ax = exp.eda(show="bivariate", bi_features=["mixed", "kind"]).figure.axes[0]
    segments = np.array([bar.get_height() for bar in ax.patches]).reshape(2, 4)  # a segment per kind, a bar per value
    counted = pd.crosstab(values.fillna("(missing)").astype(str), frame["kind"])
    assert segments.tolist() == counted.loc[["1", "u", "v", "(missing)"]].T.to_numpy().tolist()


def test_the_views_tell_apart_category_codes_past_the_float_precision(monkeypatch):
    monkeypatch.setattr(eda_module, "display", lambda obj: None)
    codes = np.array([1, 2, 3, 1, 2, 1] * 5, dtype=np.int64) + 10**18  # one float, 1e18, for all three
    frame = pd.DataFrame({"code": codes, "x": np.arange(30.0) % 7, "y": np.arange(30.0)})
    exp = Experiment()
    exp.data_loader(data=frame)
    exp.data_summary(feature_type={"code": "categorical"}, silent=True)
    counts = frame["code"].value_counts().sort_index()
    ax = exp.eda(show="univariate", uni_feature="code").figure.axes[0]
    assert [tick.get_text() for tick in ax.get_xticklabels()] == [str(code) for code in counts.index]
    assert [round(bar.get_height() * 30) for bar in ax.patches] == counts.tolist()
    ax = exp.eda(show="bivariate", bi_features=["code", "x"]).figure.axes[0]
    assert [tick.get_text() for tick in ax.get_xticklabels()] == [str(code) for code in counts.index]
    cells = _heatmap_cells(exp.eda(show="multivariate").figure, 3)
    assert cells[0, 1] == pytest.approx(_eta(codes, frame["x"].to_numpy()), abs=1e-12)


@pytest.mark.parametrize("n_rows, share, n_test", [(100, 0.29, 29), (100, 0.57, 57), (50, 0.58, 29), (101, 0.2, 20)])
def test_an_outer_sample_split_keeps_the_share_of_rows_written(n_rows, share, n_test):
    X = np.random.default_rng(1).normal(size=(n_rows, 2))
    _, test = TrainTestSpliter(test_size=share, split_method="outer-sample").split(X)
    assert len(test) == n_test


def test_every_share_in_hundredths_of_up_to_2000_rows_gives_its_exact_whole_part():
    # About one pair in two thousand falls a unit short in floats (100 rows at 0.29 gave 28).
    for hundredths in range(1, 100):
        share = hundredths / 100
        assert [_rows_at_share(n, share) for n in range(1, 2001)] == [n * hundredths // 100 for n in range(1, 2001)]


@settings(max_examples=300, deadline=None)
@given(n_rows=st.integers(1, 10_000_000), places=st.integers(1, 4), digits=st.integers(1, 9999))
def test_the_rows_at_a_written_share_are_its_exact_whole_part(n_rows, places, digits):
    # The share as written in decimals (0.29, 0.0457, ...), and the whole rows it gives counted in exact fractions.
    share = Fraction(digits % 10**places or 1, 10**places)
    assert _rows_at_share(n_rows, float(share)) == (n_rows * share.numerator) // share.denominator


def test_the_summary_counts_categories_of_several_kinds_as_pandas_does():
    mixed = pd.Series([1, "1", "1", 2, 2.0, 2, None, "b"], dtype=object)
    exp = Experiment()
    exp.data_loader(data=pd.DataFrame({"mixed": mixed, "y": np.arange(8.0)}))
    row = exp.data_summary(silent=True).data["Categorical"].iloc[0]
    counts = mixed.value_counts()  # 1 and "1" apart, 2 and 2.0 together
    assert (row["n_missing"], row["n_unique"], row["top"], row["top_freq"]) == (
        1, mixed.nunique(), str(counts.index[0]), counts.iloc[0]) == (1, 4, "2", 3)


def test_the_summary_counts_the_levels_of_a_category_column_of_several_kinds_as_the_model_scale_does():
    # A category column's levels 1 and "1" were counted as one by their text; the model scale codes them apart.
    levels = pd.Categorical([1, "1", "1", "b", None], categories=[1, "1", "b", 7.5])
    exp = Experiment()
    exp.data_loader(data=pd.DataFrame({"mixed": levels, "y": np.arange(5.0)}))
    row = exp.data_summary(silent=True).data["Categorical"].iloc[0]
    assert (row["n_missing"], row["n_unique"], row["top"], row["top_freq"]) == (1, 3, "1", 2)


class _Marked:
    """An outside detector that labels the rows it is told at any level, and scores them 1 (the others 0)."""

    def __init__(self, rows):
        self.rows = rows

    def fit(self, X):
        self.score = np.zeros(X.shape[0])
        self.score[self.rows] = 1.0
        return self

    def predict(self, threshold=0.9):
        labels = np.ones(self.score.shape[0])
        labels[self.rows] = -1.0
        return labels


def test_the_tsne_map_draws_the_rows_a_detector_labels():
    gen = np.random.default_rng(4)
    exp = Experiment()
    exp.data_loader(data=pd.DataFrame(gen.normal(size=(40, 3)), columns=["a", "b", "y"]))
    exp.data_prepare(target="y", silent=True)
    flagged = [1, 2, 3, 4, 5]  # the level's quantile of the scores is 1.0: no score lies above it
    drawn = exp.data_quality(show="od_tsne_comparison", method=[_Marked(flagged)], threshold=0.99).figure
    assert [len(points.get_offsets()) for points in drawn.axes[0].collections] == [40 - len(flagged), len(flagged)]
