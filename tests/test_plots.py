"""Plot helpers: state is read back from the drawn artists."""

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from matplotlib.colors import to_rgba

from kelvra import plots
from kelvra.utils.validation import shown_level
from kelvra.plots import (
    PLT_DEFAULT_PALETTE,
    PlotEffect,
    PlotHBar,
    PlotHeatmap,
    autolabel,
    compute_rotate_degree,
    scale_plot_ticks,
    tick_texts,
)


# --- scalers and helpers ---------------------------------------------------------------

def times_ten(feature, positions):
    return np.asarray(positions) * 10, "numerical"


def letters(feature, positions):
    return [chr(ord("a") + i) for i in range(len(positions))], "categorical"


def as_target(feature, positions):
    return [f"t{i}" for i in range(len(positions))], "target"


def plain_list(feature, positions):
    return [float(p) * 10 for p in positions], "numerical"


class RecordingScaler:
    """A numeric ×10 scaler that remembers its calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, feature, positions):
        self.calls.append((feature, np.array(positions)))
        return np.asarray(positions) * 10, "numerical"


def texts(labels):
    return [t.get_text() for t in labels]


def line_axes_with(xlim=(0.0, 1.0), ylim=(0.0, 1.0)):
    fig, ax = plt.subplots()
    ax.plot([0, 1], [0, 1])
    ax.set_xlim(xlim)
    ax.set_ylim(ylim)
    return ax


@pytest.fixture
def shown(shown_figures):
    """Figures the plot helpers showed, in order."""
    return shown_figures


# --- module ----------------------------------------------------------------------------

def test_palette_is_matplotlib_default_cycle():
    assert PLT_DEFAULT_PALETTE == [
        "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
        "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf",
    ]
    cycle = matplotlib.rcParamsDefault["axes.prop_cycle"].by_key()["color"]
    assert [to_rgba(c) for c in cycle] == [to_rgba(c) for c in PLT_DEFAULT_PALETTE]


def test_plot_stem_defaults_are_two_shared_lists_left_untouched():
    defaults = PlotHBar.plot_stem.__defaults__
    assert defaults[:2] == (None, "") and defaults[4:] == (False, (8, 6), "#ff7f0e", "#1f77b4", None, None)
    first, second = defaults[2], defaults[3]
    assert first == [] and second == [] and first is not second
    PlotHBar.plot_stem(["a", "b"], [1, -2], value=[1, 2])
    PlotHBar.plot_stem(["a", "b"], [1, -2])
    assert PlotHBar.plot_stem.__defaults__[2] is first and first == []
    assert PlotHBar.plot_stem.__defaults__[3] is second and second == []


def test_every_plot_shows_and_returns_a_new_figure(shown):
    heat = PlotHeatmap("a", "b")
    figs = [
        heat.plot_interpret(np.eye(2), extent=[0, 1, 0, 1], importance=0.1),
        heat.plot_interpret(np.eye(2), extent=[0, 1, 0, 1], importance=0.1),
        PlotHBar.plot(["a"], [1.0]),
        PlotHBar.plot_stem(["a"], [1.0], value=["v"]),
        PlotEffect("x").plot("numerical", density_names=[0, 1, 2], scores=[1, 1],
                             xgrid=[0, 2], ygrid=[0, 1]),
    ]
    assert shown == figs
    assert len({id(f) for f in figs}) == len(figs)
    assert all(isinstance(f, matplotlib.figure.Figure) for f in figs)


# --- scale_plot_ticks ------------------------------------------------------------------

def test_numeric_relabel_keeps_positions_and_view():
    ax = line_axes_with(xlim=(0.05, 0.95))
    before_ticks = ax.get_xticks()
    assert before_ticks.min() < 0.05  # the locator reports ticks outside the view
    scale_plot_ticks(ax=ax, feature="f", scaler=times_ten, axis=0)
    assert np.allclose(ax.get_xticks(), before_ticks)
    assert ax.get_xlim() == (0.05, 0.95)
    assert texts(ax.get_xticklabels()) == [f"{v:g}" for v in before_ticks * 10]


@pytest.mark.parametrize("mapped, expected", [
    ([27.680000000000003, 33.216, 38.752000000000006], ["27.68", "33.22", "38.75"]),
    ([0.1 + 0.2, 0.6000000000000001, 0.9], ["0.3", "0.6", "0.9"]),
    ([-2.7755575615628914e-17, 0.5, 1.0], ["0.0", "0.5", "1.0"]),
    ([1500.0, 3000.0, 4500.0], ["1500", "3000", "4500"]),
    ([np.inf, 0.25, 1.0], ["inf", "0.25", "1.00"]),  # a value that is no number keeps its place
    ([np.nan, 0.5, 1.0], ["nan", "0.5", "1.0"]),
    ([-0.0001, 0.5, 1.0], ["0.0", "0.5", "1.0"]),  # no "-0.0"
])
def test_numeric_labels_are_rounded_to_the_tick_spacing(mapped, expected):
    ax = line_axes_with()
    ax.set_xticks([0.0, 0.5, 1.0])
    scale_plot_ticks(ax=ax, feature="f", scaler=lambda f, p: (np.array(mapped), "numerical"), axis=0)
    assert texts(ax.get_xticklabels()) == expected


def test_labels_are_str_of_numpy_scalars_never_repr():
    ax = line_axes_with()
    ax.set_xticks([0.0, 0.5])
    scale_plot_ticks(ax=ax, feature="f",
                     scaler=lambda f, p: (np.array([12.3, 0.0]), "numerical"), axis=0)
    assert texts(ax.get_xticklabels()) == ["12.3", "0.0"]


def test_target_on_x_leaves_axes_untouched_but_y_is_relabelled():
    ax = line_axes_with()
    locator = ax.xaxis.get_major_locator()
    scale_plot_ticks(ax=ax, feature="y", scaler=as_target, axis=0)
    assert ax.xaxis.get_major_locator() is locator  # ticks stay automatic
    assert "t0" not in texts(ax.get_xticklabels())

    ylim = ax.get_ylim()
    n = len(ax.get_yticks())
    scale_plot_ticks(ax=ax, feature="y", scaler=as_target, axis=1)
    assert texts(ax.get_yticklabels()) == [f"t{i}" for i in range(n)]
    assert ax.get_ylim() == ylim


@pytest.mark.parametrize("ticks, expected", [
    ([-0.5, 0.0, 0.5, 1.0, 1.5], ["", "b", "", "d", ""]),
    ([-1.0, 2.9999999, 3.0], ["a", "", "c"]),
    # a locator's rounding: the last tick of a two-category axis is its second category
    ([-0.2, 0.0, 0.6000000000000001, 0.9999999999999999, 1.2], ["", "b", "", "d", ""]),
])
def test_categorical_labels_only_at_whole_positions_by_index(ticks, expected):
    ax = line_axes_with(xlim=(ticks[0], ticks[-1]))
    ax.set_xticks(ticks)
    scale_plot_ticks(ax=ax, feature="c", scaler=letters, axis=0)
    assert texts(ax.get_xticklabels()) == expected
    assert ax.get_xlim() == (ticks[0], ticks[-1])


def _coded(levels):
    """A scaler as a pipeline's: each level's name at its whole code, "" between codes and past them."""
    def scaler(feature, positions):
        positions = np.asarray(positions, dtype=float)
        whole = (positions == np.round(positions)) & (positions >= 0) & (positions < len(levels))
        return np.array([levels[int(p)] if w else "" for p, w in zip(positions, whole)], dtype=object), \
            "categorical"
    return scaler


@settings(max_examples=80, deadline=None)
@given(st.lists(st.text(alphabet=" ab", max_size=3), min_size=1, max_size=6, unique=True), st.booleans(),
       st.sampled_from([0.5, 1.0]))
def test_every_level_is_named_as_the_tables_name_it_the_empty_text_too(texts_given, missing, step):
    # Levels as the preparation codes them: texts ascending, the missing values' level last.
    levels = sorted(texts_given) + (["nan"] if missing else [])
    ticks = np.arange(-1.0, len(levels) + 1.0, step)
    ax = line_axes_with(xlim=(ticks[0], ticks[-1]))
    ax.set_xticks(ticks)
    scale_plot_ticks(ax=ax, feature="c", scaler=_coded(levels), axis=0)
    expected = [shown_level(levels[int(t)]) if t == int(t) and 0 <= t < len(levels) else "" for t in ticks]
    if levels[-1] == "":
        # Coded last (one level only), the empty text cannot be told from a place past the codes.
        expected[list(ticks).index(len(levels) - 1.0)] = ""
    shown = texts(ax.get_xticklabels())
    plt.close(ax.figure)
    assert shown == expected


@pytest.mark.parametrize("axis, relabelled", [(0, "x"), (False, "x"), (0.0, "x"),
                                              (1, "y"), (2, "y")])
def test_axis_selection(axis, relabelled):
    ax = line_axes_with(xlim=(0, 1), ylim=(0, 1))
    ax.set_xticks([0.0, 1.0])
    ax.set_yticks([0.0, 1.0])
    scale_plot_ticks(ax=ax, feature="f", scaler=times_ten, axis=axis)
    relabels = {"x": texts(ax.get_xticklabels()), "y": texts(ax.get_yticklabels())}
    assert relabels[relabelled] == ["0", "10"]
    other = "y" if relabelled == "x" else "x"
    assert relabels[other] != ["0.0", "10.0"]


def test_bad_scaler_result_fails_before_the_axes_change():
    ax = line_axes_with()
    locator = ax.xaxis.get_major_locator()
    with pytest.raises(ValueError):
        scale_plot_ticks(ax=ax, feature="f", scaler=lambda f, p: (p, "numerical", 1), axis=0)
    with pytest.raises(IndexError):
        scale_plot_ticks(ax=ax, feature="f", scaler=lambda f, p: ([], "categorical"), axis=0)
    assert ax.xaxis.get_major_locator() is locator


# --- autolabel -------------------------------------------------------------------------

def test_autolabel_vertical_and_horizontal():
    fig, ax = plt.subplots()
    bars = ax.bar([0, 1], [0.12345, 1.9999], width=0.5)
    autolabel(bars, ax)
    first, second = ax.texts
    assert first.get_text() == "0.123" and second.get_text() == "2.0"
    assert first.xy == (bars[0].get_x() + 0.25, 0.12345)
    assert first.xyann == (0, 3) and first.get_ha() == "center" and first.get_va() == "bottom"
    assert first.get_size() == 12

    fig, ax = plt.subplots()
    bars = ax.barh([0], [-4.56789], height=0.8)
    autolabel(bars, ax, decimals=1, orient="h", fontsize=9)
    (label,) = ax.texts
    assert label.get_text() == "-4.6" and label.xy == (-4.56789, bars[0].get_y() + 0.4)
    assert label.xyann == (3, 0) and label.get_ha() == "left" and label.get_size() == 9


@pytest.mark.parametrize("orient", ["V", "H", "x", None])
def test_autolabel_other_orient_writes_nothing(orient):
    fig, ax = plt.subplots()
    assert autolabel(ax.bar([0], [1.0]), ax, orient=orient) is None
    assert len(ax.texts) == 0


# --- compute_rotate_degree -------------------------------------------------------------

@pytest.mark.parametrize("n_labels, longest, expected", [
    (4, 14, 30), (4, 13, 0), (10, 6, 30), (10, 5, 0), (1, 54, 30), (1, 53, 0), (8, 7, 30),
    (8, 6, 0),
])
def test_rotate_degree_threshold(n_labels, longest, expected):
    labels = ["x" * longest] + ["x"] * (n_labels - 1)
    assert compute_rotate_degree(labels) == expected


def test_rotate_degree_errors():
    with pytest.raises(ValueError):
        compute_rotate_degree([])
    with pytest.raises(TypeError):
        compute_rotate_degree([1, 2])


# --- PlotHeatmap: heat-map mode --------------------------------------------------------

MAT_3X2 = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])


def test_heatmap_orientation_labels_and_title():
    fig = PlotHeatmap("age", "income").plot_interpret(MAT_3X2, extent=[0, 3, 0, 2],
                                                      importance=0.1234)
    ax = fig.axes[0]
    image = ax.images[0]
    shown = np.asarray(image.get_array())
    assert shown.shape == (2, 3)  # 2 rows, 3 columns
    assert shown[0, 0] == MAT_3X2[0, 1]  # top left
    assert shown[1, 0] == MAT_3X2[0, 0]  # bottom left
    assert shown[0, 2] == MAT_3X2[2, 1]  # top right
    assert list(image.get_extent()) == [0, 3, 0, 2]
    assert ax.get_xlabel() == "age" and ax.get_ylabel() == "income"
    assert ax.xaxis.label.get_size() == 12 and ax.yaxis.label.get_size() == 12
    assert ax.get_title() == "age x income (12.3%)" and ax.title.get_size() == 15
    assert len(fig.axes) == 2  # image and colour bar


def test_heatmap_default_extent_from_grids():
    fig = PlotHeatmap("a", "b").plot_interpret(MAT_3X2, X=np.array([2.0, 1.0, 5.0]),
                                               Y=np.array([-1.0, 4.0]), title="t")
    assert list(fig.axes[0].images[0].get_extent()) == [1.0, 5.0, -1.0, 4.0]


@pytest.mark.parametrize("mat, decimals", [
    ([[0, 0.05], [0.05, 0]], 3),
    ([[0, 0.5], [0.5, 0]], 2),
    ([[0, 2], [2, 0]], 2),
    ([[-25, 25], [25, -25]], 1),
    ([[0, 500], [500, 0]], 0),
    ([[0, 5000], [5000, 0]], 0),
    ([[3, 3], [3, 3]], 2),                    # constant matrix: no crash
    ([[np.nan, 0.05], [0, 0.01]], 3),         # NaN entries are ignored for the range
    ([[np.nan, np.nan], [np.nan, np.nan]], 2),  # no finite range at all
    ([[0, np.inf], [1, 2]], 2),
])
def test_colourbar_precision(mat, decimals):
    fig = PlotHeatmap("a", "b").plot_interpret(np.array(mat, dtype=float), extent=[0, 1, 0, 1],
                                               title="t")
    assert fig.axes[1].yaxis.get_major_formatter().fmt == f"%0.{decimals}f"


@pytest.mark.parametrize("importance, title, expected", [
    (0.1234, None, "age x income (12.3%)"),
    (0.25, None, "age x income (25.0%)"),
    (0, None, "age x income (0%)"),
    (np.float64(0.1234), None, "age x income (12.3%)"),
    (None, None, "age x income"),
    ("", None, "age x income"),
    (None, "Accumulated Local Effects (centered)", "Accumulated Local Effects (centered)"),
    ("not read", "given", "given"),
])
def test_heatmap_titles(importance, title, expected):
    fig = PlotHeatmap("age", "income").plot_interpret(MAT_3X2, extent=[0, 3, 0, 2],
                                                      importance=importance, title=title)
    assert fig.axes[0].get_title() == expected


@pytest.mark.parametrize("flag, sliced", [(1, True), ("yes", True), (True, True),
                                          (0, False), (None, False), ("", False)])
def test_mode_is_chosen_by_truth(flag, sliced):
    fig = PlotHeatmap("a", "b", flag).plot_interpret(MAT_3X2, X=np.arange(3.0),
                                                     Y=np.arange(2.0), title="t")
    ax = fig.axes[0]
    assert (len(ax.lines) == 2) is sliced
    assert (len(ax.images) == 1) is not sliced


def test_heatmap_scaler_relabels_both_axes_in_order(monkeypatch):
    calls = []
    real = plots.scale_plot_ticks
    monkeypatch.setattr(plots, "scale_plot_ticks",
                        lambda **kw: (calls.append((kw["feature"], kw["axis"])), real(**kw)))
    fig = PlotHeatmap("a", "b").plot_interpret(MAT_3X2, extent=[0, 3, 0, 2], title="t",
                                               scaler=times_ten)
    ax = fig.axes[0]
    assert calls == [("a", 0), ("b", 1)]
    assert texts(ax.get_xticklabels()) == [f"{v * 10:g}" for v in ax.get_xticks()]
    assert texts(ax.get_yticklabels()) == [str(v * 10) for v in ax.get_yticks()]
    assert ax.get_xlim() == (0, 3) and ax.get_ylim() == (0, 2)


def test_heatmap_without_scaler_never_scales(monkeypatch):
    monkeypatch.setattr(plots, "scale_plot_ticks", lambda **kw: pytest.fail("called"))
    PlotHeatmap("a", "b").plot_interpret(MAT_3X2, extent=[0, 3, 0, 2], title="t")
    PlotHeatmap("a", "b", True).plot_interpret(MAT_3X2, X=np.arange(3.0), Y=np.arange(2.0),
                                               title="t")


def test_heatmap_errors_before_any_figure():
    with pytest.raises(TypeError):
        PlotHeatmap().plot_interpret(MAT_3X2, extent=[0, 1, 0, 1], title="t")
    with pytest.raises(IndexError):
        PlotHeatmap("a", "b").plot_interpret(np.arange(3.0), extent=[0, 1, 0, 1], title="t")
    with pytest.raises(AttributeError):
        PlotHeatmap("a", "b").plot_interpret(MAT_3X2, title="t")
    assert plt.get_fignums() == []


# --- PlotHeatmap: sliced-line mode -----------------------------------------------------

def slice_matrix(n_x, y):
    """mat[i, j] = y[j] everywhere: every line is flat at its own slice value."""
    return np.tile(np.asarray(y, dtype=float), (n_x, 1))


def sliced(mat, **kwargs):
    kwargs.setdefault("title", "t")
    fig = PlotHeatmap("x", "y", sliced_line=True).plot_interpret(mat, **kwargs)
    return fig.axes[0]


def legend_texts(ax):
    return texts(ax.get_legend().get_texts())


@pytest.mark.parametrize("n_y, kept", [
    (10, list(range(9, -1, -1))),
    (15, list(range(14, 4, -1))),                    # first ten of the top-down order
    (18, [17, 15, 13, 11, 9, 7, 5, 3, 1, 0]),        # positions 0, 2, ..., 16 and 17
    (20, [19, 17, 15, 13, 11, 9, 7, 5, 3, 1]),
    (40, [39, 35, 31, 27, 23, 19, 15, 11, 7, 3]),
])
def test_sliced_reduction_and_each_line_named_after_its_slice(n_y, kept):
    y = np.arange(float(n_y))
    ax = sliced(slice_matrix(3, y), X=np.arange(3.0), Y=y)
    assert len(ax.lines) == 10 if n_y >= 10 else n_y
    assert [line.get_label() for line in ax.lines] == [str(float(v)) for v in kept]
    for line in ax.lines:
        assert np.allclose(line.get_ydata(), float(line.get_label()))
    assert legend_texts(ax) == [str(float(v)) for v in kept]


def test_sliced_uses_uneven_grids_matching_the_matrix():
    x = np.array([0.0, 0.1, 0.5, 2.0])
    y = np.array([0.0, 0.125, 0.5, 3.0])
    ax = sliced(slice_matrix(4, y), X=x, Y=y, extent=[0, 2, 0, 3])
    assert all(np.allclose(line.get_xdata(), x) for line in ax.lines)
    assert [line.get_label() for line in ax.lines] == ["3.0", "0.5", "0.12", "0.0"]
    for line, value in zip(ax.lines, [3.0, 0.5, 0.125, 0.0]):
        assert np.allclose(line.get_ydata(), value)


def test_sliced_resamples_columns_when_x_length_differs():
    mat = np.array([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]])  # 3 points along x
    ax = sliced(mat, X=np.arange(5.0), Y=np.arange(2.0), extent=[0, 8, 0, 1])
    assert np.allclose(ax.lines[0].get_xdata(), [0, 2, 4, 6, 8])
    assert np.allclose(ax.lines[0].get_ydata(), [1, 1, 2, 2, 3])  # columns 0, 0, 1, 1, 2


def test_sliced_with_empty_y_spreads_labels_over_the_extent():
    y_values = [10.0, 20.0, 30.0, 40.0]
    ax = sliced(slice_matrix(2, y_values), X=np.arange(2.0), Y=np.array([]),
                extent=[0, 1, 0, 3])
    assert [line.get_label() for line in ax.lines] == ["3.0", "2.0", "1.0", "0.0"]
    assert [line.get_ydata()[0] for line in ax.lines] == [40.0, 30.0, 20.0, 10.0]


def test_sliced_runs_share_colours():
    # Slices (bottom to top): A, A, B, A -> drawn top-down: A | B | A A
    a, b = [1.0, 2.0], [5.0, 0.0]
    mat = np.array([a, a, b, a]).T
    ax = sliced(mat, X=np.arange(2.0), Y=np.arange(4.0))
    colours = [to_rgba(line.get_color()) for line in ax.lines]
    palette = [to_rgba(c) for c in PLT_DEFAULT_PALETTE]
    assert colours == [palette[0], palette[1], palette[2], palette[2]]
    assert len(legend_texts(ax)) == 4


def test_sliced_constant_matrix_draws_in_one_colour():
    ax = sliced(np.zeros((3, 4)), X=np.arange(3.0), Y=np.arange(4.0))
    assert {line.get_color() for line in ax.lines} == {PLT_DEFAULT_PALETTE[0]}


def test_sliced_legend_and_labels():
    ax = sliced(MAT_3X2, X=np.arange(3.0), Y=np.arange(2.0))
    legend = ax.get_legend()
    assert legend.get_title().get_text() == "y"
    assert legend._loc == 2  # "upper left"
    assert ax.get_xlabel() == "x" and ax.xaxis.label.get_size() == 12
    assert ax.get_ylabel() == ""


def test_sliced_scaler_maps_line_labels_and_x_ticks_only():
    scaler = RecordingScaler()
    y = np.array([0.5, 1.5])
    ax = sliced(slice_matrix(3, y), X=np.arange(3.0), Y=y, scaler=scaler)
    assert [c[0] for c in scaler.calls] == ["y", "x"]
    assert np.allclose(scaler.calls[0][1], [1.5, 0.5])
    assert [line.get_label() for line in ax.lines] == ["15.0", "5.0"]
    assert texts(ax.get_xticklabels()) == tick_texts(ax.get_xticks() * 10)
    assert "15.0" not in texts(ax.get_yticklabels())


def test_sliced_categorical_names_unrounded_and_plain_list_scaler():
    names = lambda f, p: (np.array([f"cat{int(v)}" for v in p]), "categorical")  # noqa: E731
    ax = sliced(slice_matrix(2, [0.0, 1.0, 2.0]), X=np.arange(2.0),
                Y=np.arange(3.0), scaler=names)
    assert [line.get_label() for line in ax.lines] == ["cat2", "cat1", "cat0"]
    # Each slice is a level: one named by the empty text is written as the tables write it.
    empty_first = lambda f, p: (np.array(["", " a", "b"])[np.asarray(p, dtype=int)], "categorical")  # noqa: E731
    ax = sliced(slice_matrix(2, [0.0, 1.0, 2.0]), X=np.arange(2.0), Y=np.arange(3.0), scaler=empty_first)
    assert [line.get_label() for line in ax.lines] == ["b", '" a"', '""']

    y = np.arange(12.0)
    ax = sliced(slice_matrix(2, y), X=np.arange(2.0), Y=y, scaler=plain_list)
    assert len(ax.lines) == 10
    assert [line.get_label() for line in ax.lines][:2] == ["110.0", "100.0"]


@settings(max_examples=60, deadline=None)
@given(st.lists(st.floats(-1e9, 1e9, allow_subnormal=False), min_size=2, max_size=10, unique=True),
       st.sampled_from([1e-6, 1e-3, 1.0, 1e3]))
def test_sliced_lines_of_different_slices_are_named_apart_and_near_their_slice(y, unit):
    # Slices of a feature in other units (thousandths, millionths) are not all named "0.0".
    y = np.sort(np.unique(np.asarray(y) * unit))
    ax = sliced(slice_matrix(2, y), X=np.arange(2.0), Y=y)
    labels = [line.get_label() for line in ax.lines]
    assert len(set(labels)) == len(y), labels
    for line, label in zip(ax.lines, labels):
        value = line.get_ydata()[0]
        # Half of the last place written, and the rounding of that difference (0.125 written 0.12 is 0.005 off).
        assert abs(float(label) - value) <= max(0.005, 5e-3 * abs(value)) * (1 + 1e-12), (label, value)
    plt.close("all")


def test_sliced_needs_grids():
    with pytest.raises(TypeError):
        sliced(MAT_3X2, extent=[0, 1, 0, 1])


# --- PlotHBar --------------------------------------------------------------------------

def bar_colours(ax):
    return [p.get_facecolor() for p in ax.patches]


def test_unlabelled_chart():
    fig = PlotHBar.plot(["a", "b", "c"], [2, 0, -3], title="T", mid_center=True)
    (ax,) = fig.axes
    assert texts(ax.get_yticklabels()) == ["a", "b", "c"]
    assert [p.get_y() + p.get_height() / 2 for p in ax.patches] == [0, 1, 2]
    assert len(set(bar_colours(ax))) == 1  # the library's default colour for every bar
    assert ax.get_title() == "T" and ax.title.get_size() == 15
    assert ax.get_xlim() != (-3.3, 3.3)  # plot ignores mid_center without labels


def test_labelled_chart_colours_and_right_axis():
    fig = PlotHBar.plot(["a", "b", "c"], [2, 0, -3], value=[np.float64(0.5), 1, "x"],
                        pos_color="red", neg_color="blue")
    ax1, ax2 = fig.axes
    assert bar_colours(ax1) == [to_rgba("red"), to_rgba("red"), to_rgba("blue")]
    assert texts(ax1.get_yticklabels()) == ["a", "b", "c"]
    assert texts(ax2.get_yticklabels()) == ["0.5", "1", "x"]
    assert ax2.get_ylim() == ax1.get_ylim()
    assert ax1.get_title() == "" and ax1.title.get_size() == 15


def test_nan_height_takes_negative_colour():
    fig = PlotHBar.plot(["a", "b"], [np.nan, 1.0], value=["", ""])
    assert bar_colours(fig.axes[0]) == [to_rgba("#1f77b4"), to_rgba("#ff7f0e")]


def test_empty_value_list_still_selects_labelled_chart():
    fig = PlotHBar.plot([], [], value=[])
    assert len(fig.axes) == 2


@pytest.mark.parametrize("draw", [
    lambda: PlotHBar.plot(["a", "b", "c"], [3, -5, 1], value=[1, 2, 3], mid_center=True),
    lambda: PlotHBar.plot_stem(["a", "b", "c"], [3, -5, 1], mid_center=True),
    lambda: PlotHBar.plot_stem(["a", "b", "c"], [3, -5, 1], value=[1, 2, 3], mid_center=True,
                               stem_value0=np.zeros(3), stem_value1=np.zeros(3)),
])
def test_mid_center_symmetric_range(draw):
    fig = draw()
    assert all(np.allclose(ax.get_xlim(), (-5.5, 5.5)) for ax in fig.axes)


@pytest.mark.parametrize("draw", [
    lambda: PlotHBar.plot([], [], value=[], mid_center=True),
    lambda: PlotHBar.plot_stem([], [], mid_center=True),
    lambda: PlotHBar.plot_stem([], [], value=[], mid_center=True),
])
def test_mid_center_without_any_bar_draws_an_empty_chart(draw):
    # A row of a model that holds no effect (boosted trees that never split) has no bar to centre.
    fig = draw()
    assert all(np.isfinite(ax.get_xlim()).all() for ax in fig.axes)


def test_plot_without_labels_or_mid_center_autoscale():
    fig = PlotHBar.plot(["a", "b", "c"], [3, -5, 1], value=[1, 2, 3])
    assert not np.allclose(fig.axes[0].get_xlim(), (-5.5, 5.5))


def test_stems_positions_colours_and_bound():
    fig = PlotHBar.plot_stem(["a", "b", "c"], [1, -1, 0.5], value=[1, 2, 3],
                             stem_value0=np.array([0, 2, 0]), stem_value1=np.array([0, 0, -4]),
                             mid_center=True)
    ax1, ax2 = fig.axes
    green, red = ax2.collections
    assert np.allclose(green.get_segments()[0], [[0, 1], [2, 1]])
    assert np.allclose(red.get_segments()[0], [[0, 2], [-4, 2]])
    assert to_rgba(green.get_color()[0]) == to_rgba("#27ae60")
    assert to_rgba(red.get_color()[0]) == to_rgba("#e74c3c")
    markers = [(line.get_marker(), list(line.get_xdata()), list(line.get_ydata()))
               for line in ax2.lines]
    assert markers == [("o", [2], [1]), ("o", [-4], [2])]
    assert np.allclose(ax2.get_xlim(), (-4.4, 4.4))
    assert texts(ax1.get_legend().get_texts()) == ["Effect", "Weight"]
    assert ax1.get_legend()._loc == 3  # "lower left"


@pytest.mark.parametrize("stems", [
    {},                                                          # shared empty defaults
    {"stem_value0": None, "stem_value1": None},
    {"stem_value0": [0, 0, 0], "stem_value1": np.zeros(3)},
])
def test_missing_or_zero_stems_draw_nothing_and_keep_the_legend(stems):
    fig = PlotHBar.plot_stem(["a", "b", "c"], [3, -5, 1], value=[1, 2, 3], mid_center=True,
                             **stems)
    ax1, ax2 = fig.axes
    assert len(ax2.collections) == 0 and len(ax2.lines) == 0
    assert texts(ax1.get_legend().get_texts()) == ["Effect", "Weight"]
    assert np.allclose(ax2.get_xlim(), (-5.5, 5.5))


def test_plot_stem_as_the_lime_view_calls_it():
    fig = PlotHBar().plot_stem(X=["f1", "f2"], height=np.array([0.3, -0.2]),
                               value=np.array([1.25, 7.0]), stem_value0=np.array([0.1, 0.0]),
                               stem_value1=np.array([0.0, -0.6]), figsize=(6, 4),
                               mid_center=True, title="Local Weights and Effects",
                               pos_color="#ff7f0e", neg_color="#1f77b4")
    ax1, ax2 = fig.axes
    assert tuple(fig.get_size_inches()) == (6, 4)
    assert ax1.get_title() == "Local Weights and Effects"
    assert texts(ax2.get_yticklabels()) == ["1.25", "7.0"]
    assert np.allclose(ax2.get_xlim(), (-0.66, 0.66))


def test_labelled_chart_height_errors_before_any_figure():
    with pytest.raises(TypeError):
        PlotHBar.plot(["a"], [None], value=[1])
    assert plt.get_fignums() == []


# --- PlotEffect ------------------------------------------------------------------------

def curve_plot(**kwargs):
    kwargs.setdefault("density_names", [0, 1, 3])
    kwargs.setdefault("scores", [4, 2])
    kwargs.setdefault("xgrid", [0, 1, 2, 3])
    kwargs.setdefault("ygrid", [0, 1, 0, 1])
    feature_type = kwargs.pop("feature_type", "numerical")
    return PlotEffect(kwargs.pop("feature", "x1")).plot(feature_type, **kwargs)


@pytest.mark.parametrize("feature_type", ["numerical", "Categorical", None])
def test_curve_branch_midpoints_and_single_width(feature_type):
    fig = curve_plot(feature_type=feature_type)
    ax1, ax2 = fig.axes
    assert np.allclose(ax1.lines[0].get_ydata(), [0, 1, 0, 1])
    centres = [p.get_x() + p.get_width() / 2 for p in ax2.patches]
    assert np.allclose(centres, [0.5, 2.0])
    assert np.allclose([p.get_width() for p in ax2.patches], [1.5, 1.5])
    assert [p.get_height() for p in ax2.patches] == [4, 2]
    fig.canvas.draw()
    assert set(texts(ax1.get_xticklabels())) == {""} and len(ax1.get_xticks()) > 0
    assert set(texts(ax2.get_yticklabels())) == {""}
    # the main panel is six times as tall as the strip
    assert ax1.get_position().height == pytest.approx(6 * ax2.get_position().height)


def test_curve_branch_needs_three_edges():
    with pytest.raises(IndexError):
        curve_plot(density_names=[0, 1], scores=[1])
    with pytest.raises(TypeError):
        curve_plot(density_names=None)


@pytest.mark.parametrize("importance, title, expected", [
    (0.1234, None, "x1 (12.3%)"),
    (0.5, None, "x1 (50.0%)"),
    (0.0125, None, "x1 (1.2%)"),
    (0, None, "x1 (0%)"),
    (0.3, "My title", "My title"),
])
def test_effect_titles(importance, title, expected):
    ax1 = curve_plot(importance=importance, title=title).axes[0]
    assert ax1.get_title() == expected and ax1.title.get_size() == 15


def test_effect_default_importance_and_missing_feature():
    assert curve_plot().axes[0].get_title() == "x1 (0%)"
    with pytest.raises(TypeError):
        curve_plot(feature=None)


def test_bar_branch_category_texts_and_strip_ticks():
    fig = PlotEffect("c").plot("categorical", categories=[1, 2, 3], height=[5, 6, 7],
                               density_names=["1", "2", "3"], scores=[1, 2, 3],
                               xticks=[0, 2], xticks_label=["low", "high"])
    ax1, ax2 = fig.axes
    fig.canvas.draw()
    assert [p.get_height() for p in ax1.patches] == [5, 6, 7]
    assert [int(t) for t in ax1.get_xticks()] == [0, 1, 2]
    assert set(texts(ax1.get_xticklabels())) == {""}
    assert list(ax2.get_xticks()) == [0, 2]
    assert texts(ax2.get_xticklabels()) == ["low", "high"]
    assert set(texts(ax2.get_yticklabels())) == {""}


def test_bar_branch_of_number_categories_keeps_one_position_per_text_unless_asked_for_codes():
    """A caller's categories [1, 2, 5] are texts on a category axis (0, 1, 2); the interpreters' main effects
    ask for the bars at their codes, over the strip's bars."""
    kwargs = dict(categories=[1, 2, 5], height=[5, 6, 7], density_names=[1, 2, 5], scores=[1, 2, 3])
    centres = [[p.get_x() + p.get_width() / 2 for p in PlotEffect("c").plot(
        "categorical", at_codes=at_codes, **kwargs).axes[0].patches] for at_codes in (False, True)]
    assert centres == [[0, 1, 2], [1, 2, 5]]


def test_bar_branch_labels_without_ticks_relabel_existing_ones_in_order():
    fig = PlotEffect("c").plot("categorical", categories=["a", "b", "c"], height=[1, 2, 3],
                               density_names=["a", "b", "c"], scores=[1, 2, 3],
                               xticks_label=["A", "B"])
    ax2 = fig.axes[1]
    assert texts(ax2.get_xticklabels()) == ["A", "B", ""]
    assert list(ax2.get_xticks()) == [0, 1, 2]


def test_bar_branch_without_categories_fails():
    with pytest.raises(TypeError):
        PlotEffect("c").plot("categorical", density_names=[0], scores=[1])


def test_effect_scaler_rewrites_the_strip_only(monkeypatch):
    calls = []
    real = plots.scale_plot_ticks
    monkeypatch.setattr(plots, "scale_plot_ticks",
                        lambda **kw: (calls.append(kw), real(**kw)))
    fig = curve_plot(scaler=times_ten)
    ax1, ax2 = fig.axes
    assert len(calls) == 1
    assert calls[0]["ax"] is ax2 and calls[0]["axis"] == 0 and calls[0]["feature"] == "x1"
    assert texts(ax2.get_xticklabels()) == [f"{v * 10:g}" for v in ax2.get_xticks()]
    fig.canvas.draw()
    assert set(texts(ax1.get_xticklabels())) == {""}
