"""One column's count histogram in fixed bins: the figure seaborn draws, pixel for pixel."""

import numpy as np
import pandas as pd
import pytest
import seaborn as sns

from kelvra.utils.count_histogram import count_bars
from kelvra.utils.figures import new_figure, rectangle_limits


def _drawn(columns, edges, ours):
    """(pixels, what the axes hold): each column's histogram drawn in turn, by seaborn or here."""
    figure, ax = new_figure((3, 2))
    ax.set_xlabel("Mean Predicted Probability")
    ax.set_ylabel("Count")
    with rectangle_limits(ax):
        for values in columns:
            if ours:
                count_bars(ax, values, edges)
            else:
                sns.histplot(data=pd.DataFrame({"data_": values}), x="data_", stat="count", multiple="stack",
                             kde=False, element="bars", legend=True, bins=edges, ax=ax)
    figure.canvas.draw()
    held = {"bars": [(p.get_x(), p.get_width(), p.get_height(), p.get_facecolor(), p.get_edgecolor(),
                      p.get_linewidth(), tuple(p.sticky_edges.x), tuple(p.sticky_edges.y)) for p in ax.patches],
            "limits": (ax.get_xlim(), ax.get_ylim()), "labels": (ax.get_xlabel(), ax.get_ylabel()),
            "legend": ax.get_legend()}
    return np.asarray(figure.canvas.buffer_rgba()).copy(), held


def _probabilities(size, seed=0):
    return np.random.default_rng(seed).beta(2, 5, size=size)


@pytest.mark.parametrize("columns, edges", [
    ([_probabilities(500)], np.linspace(0, 1, 21)),
    ([_probabilities(40)], np.linspace(0, 1, 4)),             # bins whose edges round apart from their centres
    ([np.r_[_probabilities(60), np.nan, np.inf, -np.inf, 1.7, -0.2]], np.linspace(0, 1, 11)),  # dropped, outside
    ([_probabilities(80)], np.array([0.0, 0.05, 0.3, 1.0])),  # uneven bins: the outline follows the narrowest
    ([_probabilities(80, 1), _probabilities(30, 2)], np.linspace(0, 1, 6)),  # the second takes the next colour
    ([np.array([0.5] * 7, dtype=np.float32)], np.linspace(0, 1, 2)),  # one bin, single precision
])
def test_the_figure_is_the_one_seaborn_draws(columns, edges):
    pixels, held = _drawn(columns, edges, ours=True)
    want_pixels, want_held = _drawn(columns, edges, ours=False)
    assert held == want_held
    np.testing.assert_array_equal(pixels, want_pixels)
