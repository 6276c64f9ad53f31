"""Figures drawn on figures of their own: apart across threads, shown once in a notebook."""

import contextlib
import io
import threading
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.figure import Figure

import kelvra
from kelvra.utils import TestResult, figures
from kelvra.utils import results as results_module


def _table(prefix, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(200, 3))
    frame = pd.DataFrame(X, columns=[f"{prefix}{j}" for j in range(3)])
    frame["y"] = X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.3, size=200)
    return frame


# Views that name their features on the figure, so that a figure drawn on another thread's axes shows it.
_CALLS = [("model_diagnose", {"model": "glm", "show": "accuracy_residual", "show_feature": "{p}0"}),
          ("model_explain", {"model": "glm", "show": "pdp", "uni_feature": "{p}1"}),
          ("model_explain", {"model": "glm", "show": "pfi"}),
          ("model_interpret", {"model": "glm", "show": "global_fi"}),
          ("model_diagnose", {"model": "glm", "show": "resilience_perf"}),
          ("eda", {"show": "univariate", "uni_feature": "{p}2"})]


def _texts(figure):
    shown = []
    for ax in figure.axes:
        shown += [ax.get_title(), ax.get_xlabel(), ax.get_ylabel()]
        shown += [label.get_text() for label in ax.get_xticklabels() + ax.get_yticklabels()]
    return " ".join(shown)


def test_experiments_in_threads_draw_their_own_figures(monkeypatch):
    # As in a notebook's cell: each figure is shown as it is drawn, and noted as shown.
    shown = []
    monkeypatch.setattr(figures, "in_jupyter_kernel", lambda: True)
    monkeypatch.setattr(figures, "_display", shown.append)
    monkeypatch.setattr(results_module, "_cell_number", lambda: 1)
    prefixes = [f"t{i}_" for i in range(4)]
    start = threading.Barrier(len(prefixes))
    drawn, errors = {}, []

    def work(prefix, seed):
        try:
            exp = kelvra.Experiment()
            exp.data_loader(data=_table(prefix, seed))
            exp.data_prepare(target="y", silent=True)
            exp.model_train(model="glm")
            start.wait()
            for _ in range(2):
                for name, options in _CALLS:
                    options = {k: v.format(p=prefix) if isinstance(v, str) else v for k, v in options.items()}
                    res = getattr(exp, name)(**options)
                    assert res.msg is None, res.msg
                    # Drawn on its own canvas, as a save or a display draws it (their image encoding is
                    # no figure's business: left out).
                    res.figure.canvas.draw()
                    drawn.setdefault(prefix, []).append(res.figure)
        except Exception as exc:  # noqa: BLE001 - reported below with its thread
            errors.append(f"{prefix}: {exc!r}")

    threads = [threading.Thread(target=work, args=(prefix, seed)) for seed, prefix in enumerate(prefixes)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert plt.get_fignums() == []  # nothing went through pyplot
    every = [figure for figures_of in drawn.values() for figure in figures_of]
    assert len(every) == len(prefixes) * 2 * len(_CALLS) and len({id(f) for f in every}) == len(every)
    assert sorted(map(id, shown)) == sorted(map(id, every))  # each shown once
    for prefix, figures_of in drawn.items():
        for figure in figures_of:
            text = _texts(figure)
            assert not [other for other in prefixes if other != prefix and other in text], text


def test_a_figure_is_shown_once_in_its_cell(monkeypatch):
    shown = []
    monkeypatch.setattr(figures, "in_jupyter_kernel", lambda: True)
    monkeypatch.setattr(figures, "_display", shown.append)
    cell = {"number": 3}
    monkeypatch.setattr(results_module, "_cell_number", lambda: cell["number"])
    fig, ax = figures.new_figure((4, 3))
    assert isinstance(fig, Figure) and ax.figure is fig and tuple(fig.get_size_inches()) == (4, 3)
    assert figures.show_figure(fig) is fig and shown == [fig]
    res = TestResult(figure=fig)
    assert res._repr_html_() == ""  # the cell shows it already
    cell["number"] = 4
    assert "<img" in res._repr_html_()  # shown again from a later cell


def test_outside_a_notebook_nothing_is_shown(monkeypatch, capsys):
    monkeypatch.setattr(figures, "_display", lambda figure: pytest.fail("displayed"))
    fig = figures.new_figure(axes=False)
    assert figures.show_figure(fig) is fig and fig.axes == []
    assert capsys.readouterr().out == ""
    assert "<img" in TestResult(figure=fig)._repr_html_()


def test_a_kernel_where_nothing_imported_pyplot_still_shows_an_image():
    from types import SimpleNamespace

    from IPython.core.formatters import DisplayFormatter

    shell = SimpleNamespace(display_formatter=DisplayFormatter())
    fig, ax = figures.new_figure((2, 2))
    ax.plot([0, 1])
    assert not any(kind.startswith("image/") for kind in shell.display_formatter.format(fig)[0])
    figures._prepare_formats(shell)
    data, _ = shell.display_formatter.format(fig)
    assert any(kind.startswith("image/") for kind in data)
    figures._prepare_formats(shell)  # registered once: the user's own choice of formats stays


@pytest.mark.parametrize("labels, inverted", [(["a", "b", "c d"], False), (None, True), ([], False)])
def test_fixed_ticks_draw_as_set_ticks_does(labels, inverted):
    # The ticks are left for drawing to make: the figure drawn is the one set_ticks gives, pixel for pixel.
    def drawn(place):
        fig, ax = figures.new_figure((3, 2))
        ax.barh([0, 1, 2], [1.0, 3.0, 2.0])
        ax.set_ylim(-2, 5)
        if inverted:
            ax.invert_yaxis()
        place(ax.yaxis, [0.0, 1.5, 3.0], labels)
        fig.canvas.draw()
        shown = [tick.get_text() for tick in ax.get_yticklabels()]
        return np.asarray(fig.canvas.buffer_rgba()).copy(), shown, ax.get_ylim()

    eager, eager_labels, eager_lim = drawn(lambda axis, ticks, texts: axis.set_ticks(ticks, labels=texts))
    lazy, lazy_labels, lazy_lim = drawn(figures.fixed_ticks)
    np.testing.assert_array_equal(lazy, eager)
    assert lazy_labels == eager_labels and lazy_lim == eager_lim
    with pytest.raises(ValueError):
        figures.fixed_ticks(figures.new_figure()[1].xaxis, [0, 1], ["one"])


def test_rectangle_limits_grow_the_data_limits_as_matplotlib_does():
    # Bars of awkward widths and offsets, a histogram through seaborn (its bar widths set from the limits),
    # a patch of another shape and bars on a log axis: limits, line widths and pixels as without it.
    import seaborn as sns
    from matplotlib.patches import Circle

    gen = np.random.default_rng(5)
    left, width, height = gen.normal(1e3, 7e2, 40), gen.random(40) / 3, gen.normal(size=40)
    bottom = gen.normal(size=40) * 1e-3
    values = pd.DataFrame({"v": gen.normal(0.1, 3.3, 900), "g": np.repeat(["a", "b"], [700, 200])})

    def drawn(quick):
        fig, axes = figures.new_figure((6, 3), 1, 3)
        with figures.rectangle_limits(axes[0]) if quick else contextlib.nullcontext():
            axes[0].bar(left, height, width, bottom=bottom, align="edge")
            axes[0].barh([0.3, 1.7], [2.5, -1.25])
            axes[0].add_patch(Circle((3e3, 2.0), 0.5))
        with figures.rectangle_limits(axes[1]) if quick else contextlib.nullcontext():
            sns.histplot(data=values, x="v", hue="g", stat="density", common_norm=False, ax=axes[1])
        axes[2].set_yscale("log")
        with figures.rectangle_limits(axes[2]) if quick else contextlib.nullcontext():
            axes[2].bar([1, 2, 3], [10.0, 1e3, 0.5])
        widths = [patch.get_linewidth() for patch in axes[1].patches]
        limits = [(ax.dataLim.get_points().tolist(), ax.dataLim.minpos.tolist()) for ax in axes]
        fig.canvas.draw()
        return limits, widths, np.asarray(fig.canvas.buffer_rgba()).copy()

    plain, quick = drawn(False), drawn(True)
    assert quick[0] == plain[0] and quick[1] == plain[1]
    np.testing.assert_array_equal(quick[2], plain[2])
    fig, ax = figures.new_figure()
    with figures.rectangle_limits(ax):
        pass
    assert "_update_patch_limits" not in vars(ax)  # matplotlib's own again on leaving


def test_a_grid_laid_out_when_drawn_stands_where_laying_it_out_at_once_puts_it():
    # Drawn at the figure's dpi, at another (a savefig), as vector output, or twice: the grid spaced as a
    # layout made on creation spaces it, the figure drawn pixel for pixel; a figure never drawn is not laid out.
    def figure(at_once):
        fig = figures.new_figure((5, 4), axes=False)
        grid = fig.add_gridspec(2, 1, hspace=0.1, height_ratios=[2, 1])
        top, bottom = fig.add_subplot(grid[0, 0]), fig.add_subplot(grid[1, 0])
        top.plot([0, 1e4], [0, 3]); top.set_title("Weak Regions", fontsize=15); top.set_ylabel("MSE")
        bottom.bar([0, 1, 2], [0.5, 0.25, 0.125]); bottom.set_xlabel("a long feature name")
        if at_once:
            grid.tight_layout(fig)
        else:
            figures.grid_layout_when_drawn(fig, grid)
        return fig, grid

    def spacing(grid):
        return [getattr(grid, side) for side in ("left", "right", "top", "bottom", "hspace")]

    made, made_grid = figure(at_once=True)
    expected = spacing(made_grid)
    lazy, lazy_grid = figure(at_once=False)
    assert spacing(lazy_grid) == [None, None, None, None, 0.1]  # nothing laid out before a draw
    for output in ({"format": "png", "dpi": 37}, {"format": "svg"}, {"format": "png"}):
        lazy.savefig(io.BytesIO(), **output)
        assert spacing(lazy_grid) == expected
    assert lazy.dpi == made.dpi
    for fig in (made, lazy):
        fig.canvas.draw()
    assert [ax.get_position().bounds for ax in lazy.axes] == [ax.get_position().bounds for ax in made.axes]
    np.testing.assert_array_equal(np.asarray(lazy.canvas.buffer_rgba()), np.asarray(made.canvas.buffer_rgba()))
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message="The figure layout has changed")
        lazy.tight_layout()  # the layout replaced as no engine would be, without a word


def _dependence_figures():
    """The dependence views' figures, from records built here: bars of many labelled categories (their
    ticks turned), a curve in other units, a heat map with its colour bar, sliced lines, ICE curves and
    the H-statistic bars."""
    from kelvra.explainer import ALE, PDP
    from kelvra.utils import TestDataResult

    gen = np.random.default_rng(2)
    grid, pair = np.linspace(-1.0, 2.0, 9), [np.linspace(0.0, 1.0, 5), np.linspace(2.0, 3.0, 4)]
    levels = lambda feature, values: ([f"level {int(v)}" for v in values], "categorical")  # noqa: E731
    units = lambda feature, values: (np.asarray(values) * 12.5 + 3.0, "numerical")  # noqa: E731

    def pdp(names, kinds, grids, average, **options):
        return PDP.plot_pdp(TestDataResult(key="pdp", value={
            "feature_names": names, "feature_types": kinds, "grid_values": grids,
            "outputs": {"average": average}}), figsize=(3, 2), **options)

    return [
        lambda: pdp(["c"], ["categorical"], [np.arange(12.0)], gen.normal(size=(1, 12)), scaler=levels),
        lambda: pdp(["x"], ["numerical"], [grid], gen.normal(size=(1, 9)), scaler=units),
        lambda: pdp(["a", "b"], ["numerical", "numerical"], pair, gen.normal(size=(1, 5, 4)), scaler=units),
        lambda: pdp(["a", "b"], ["numerical", "numerical"], pair, gen.normal(size=(1, 5, 4)), sliced_line=True),
        lambda: PDP.plot_ice(TestDataResult(key="pdp", value={
            "feature_names": ["x"], "grid_values": [grid], "outputs": {"individual": gen.normal(size=(1, 30, 9))}}),
            sample_size=20, figsize=(3, 2)),
        lambda: ALE.plot_ale(TestDataResult(key="ale", value={
            "feature0": "x", "feature1": None, "outputs": gen.normal(size=9), "grid_values": [grid],
            "type": "numerical"}), figsize=(3, 2)),
        lambda: PDP.plot_hstats_fi(TestDataResult(key="hstats", value={
            "feature_names": [("a", "b"), ("a", "c"), ("b", "c")], "importance": np.array([0.1, 0.2, 0.4])}),
            figsize=(3, 2)),
    ]


# Every way out for the heat map (its colour bar made on axes of the same class): two resolutions (the tight box
# at its own), SVG, a second draw; one draw for the others.
_EVERY_OUTPUT = ({"format": "rgba", "dpi": 30}, {"format": "svg"}, {"format": "png", "dpi": 40, "bbox_inches": "tight"},
                 {"format": "rgba", "dpi": 30})


@pytest.mark.parametrize("view", range(len(_dependence_figures())))
def test_axes_that_make_their_ticks_when_drawn_draw_as_matplotlib_axes_do(monkeypatch, view):
    # What the figure built on matplotlib's own axes gives, though no tick of the main axes' y axis is made
    # before the figure is drawn (turning the x labels of many categories makes the x ticks, as matplotlib
    # makes them).
    from matplotlib.axes import Axes

    def outputs(fig):
        drawn = []
        for options in _EVERY_OUTPUT if view == 2 else _EVERY_OUTPUT[:1]:
            out = io.BytesIO()
            fig.savefig(out, metadata={"Date": None} if options["format"] == "svg" else None, **options)
            drawn.append(out.getvalue())
        return drawn

    with plt.rc_context({"svg.hashsalt": "kelvra"}):
        lazy = _dependence_figures()[view]()
        assert not {"majorTicks", "minorTicks"} & set(vars(lazy.axes[0].yaxis))
        if view == 2:  # nor of either axis of the colour bar, set up by matplotlib's colour bar
            assert len(lazy.axes) == 2 and not any({"majorTicks", "minorTicks"} & set(vars(axis))
                                                   for axis in (lazy.axes[1].xaxis, lazy.axes[1].yaxis))
        made = outputs(lazy)
        monkeypatch.setattr(figures, "axes_class", lambda: Axes)
        eager = _dependence_figures()[view]()
        assert type(eager.axes[0]) is Axes
        assert made == outputs(eager)


def test_ticks_read_and_restyled_before_a_draw_draw_as_on_matplotlib_axes(monkeypatch):
    # A user styling the ticks of a figure handed back: its first ticks made then, clipped as matplotlib's.
    from matplotlib.axes import Axes

    def drawn():
        fig, ax = figures.new_figure((3, 2), ticks_when_needed=True)
        ax.plot([0, 1, 2], [2.0, 0.5, 1.0])
        ax.xaxis.get_major_ticks()[0].label1.set_color("red")
        ax.grid(True)
        ax.tick_params(axis="y", labelsize=5, length=9)
        ax.minorticks_on()
        fig.canvas.draw()
        return np.asarray(fig.canvas.buffer_rgba()).copy()

    lazy = drawn()
    monkeypatch.setattr(figures, "axes_class", lambda: Axes)
    np.testing.assert_array_equal(lazy, drawn())
    with pytest.raises(ValueError):  # a tick parameter refused at once, as matplotlib refuses it
        figures.new_figure(ticks_when_needed=True)[1].tick_params(axis="x", labelrotation="steep")


def _labelled(figure, ax, names):
    ax.plot([0, 1, 2], [0, 1, 0], label=names[0])
    ax.set_xticks([0, 1, 2], labels=names)
    ax.set_xlabel(names[1])
    ax.set_title(" x ".join(names[:2]))
    ax.legend()
    figure.suptitle(names[2])


def _pixels(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=50)
    return plt.imread(io.BytesIO(buffer.getvalue()))


@pytest.mark.parametrize("names", [
    ["price ($)", "cost ($)", "$x$"],
    ["p ($)", "q_a_b ($)", "$\\frac{$"],  # TeX that matplotlib's math parser refuses
])
def test_names_with_dollar_signs_are_drawn_as_written(names):
    figure, ax = figures.new_figure((4, 3))
    _labelled(figure, ax, names)
    # matplotlib's own drawing of the same texts with math parsing off
    import matplotlib
    with matplotlib.rc_context({"text.parse_math": False}):
        plain = Figure(figsize=(4, 3))
        _labelled(plain, plain.subplots(), names)
        expected = _pixels(plain)
    np.testing.assert_array_equal(_pixels(figure), expected)
    assert ax.get_title() == f"{names[0]} x {names[1]}"


def test_a_pair_of_names_with_dollar_signs_draws_in_the_interaction_chart():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"p ($)": rng.normal(size=200), "q_a_b ($)": rng.uniform(size=200)})
    frame["y"] = frame["p ($)"] * frame["q_a_b ($)"] + rng.normal(scale=0.1, size=200)
    exp = kelvra.Experiment()
    with contextlib.redirect_stdout(io.StringIO()):
        exp.data_loader(data=frame)
        exp.data_prepare(target="y", task_type="regression", random_state=0, silent=True)
        exp.model_train(model="xgb2")
        result = exp.model_interpret(model="xgb2", show="global_ei")
    assert result.msg is None
    assert "p ($) x q_a_b ($)" in [label.get_text() for label in result.figure.axes[0].get_yticklabels()]
    result.figure.savefig(io.BytesIO(), format="png")
