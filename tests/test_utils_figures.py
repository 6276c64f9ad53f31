"""Figures drawn on figures of their own: apart across threads, shown once in a notebook."""

import io
import threading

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
                    res.figure.savefig(io.BytesIO(), format="png")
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


def _plain_axes(figsize):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    fig = Figure(figsize=figsize)
    FigureCanvasAgg(fig)
    return fig, fig.subplots()


def _draw_each(ax):
    # Lines, a legend, bars on category names (a unit converter) and a title.
    ax.plot([0, 1, 2], [1.0, 0.5, 2.0], label="line")
    ax.bar(["a", "b", "c"], [1.0, 2.0, 0.5])
    ax.legend(loc="best")
    ax.set_title("title", fontsize=15)


def test_a_figure_of_one_axes_draws_as_one_matplotlib_builds():
    # Under the settings in force when it is made: the defaults, then settings changed.
    import matplotlib

    def drawn(make):
        fig, ax = make((3, 2))
        _draw_each(ax)
        buffer = io.BytesIO()
        fig.savefig(buffer, format="png", dpi=30)
        return buffer.getvalue()

    built = drawn(_plain_axes)
    assert drawn(figures.new_figure) == built and drawn(figures.new_figure) == built
    with matplotlib.rc_context({"axes.grid": True, "xtick.labelsize": 5, "axes.facecolor": "0.8"}):
        assert drawn(figures.new_figure) == drawn(_plain_axes) != built
    # Each figure is a figure of its own.
    one, other = figures.new_figure((3, 2)), figures.new_figure((3, 2))
    one[1].plot([0, 1])
    assert other[0] is not one[0] and not other[1].lines and other[1].figure is other[0]


def test_a_figure_that_does_not_copy_is_built_and_not_tried_again(monkeypatch):
    import pickle

    tried = []

    def refused(*args, **kwargs):
        tried.append(1)
        raise pickle.PicklingError("not here")

    monkeypatch.setattr(figures, "_PRISTINE", {})
    monkeypatch.setattr(figures.pickle, "dumps", refused)
    for _ in range(2):
        fig, ax = figures.new_figure((2, 1))
        assert fig.axes == [ax] and tuple(fig.get_size_inches()) == (2, 1)
    assert len(tried) == 1


def test_making_a_figure_leaves_the_garbage_collector_as_it_found_it():
    import gc

    figures.new_figure((2, 1))  # the pristine figure of the size made first
    was = gc.isenabled()
    try:
        for enabled in (False, True):
            (gc.enable if enabled else gc.disable)()
            figures.new_figure((2, 1))
            assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
