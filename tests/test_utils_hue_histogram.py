"""Samples' histograms and densities laid over each other: the figure seaborn draws, pixel for pixel."""

import numpy as np
import pandas as pd
import pytest
import seaborn as sns

from kelvra.utils.figures import new_figure, rectangle_limits
from kelvra.utils.hue_histogram import layered_density_curves, layered_density_histogram


def _samples(sizes, seed=0, missing=0):
    """Values of samples of ``sizes`` rows (each shifted from the one before), a few of them missing."""
    rng = np.random.default_rng(seed)
    values = np.concatenate([rng.normal(loc=level, scale=1 + level / 3, size=size)
                             for level, size in enumerate(sizes)])
    values[rng.choice(values.size, size=missing, replace=False)] = np.nan
    codes = np.repeat(np.arange(len(sizes)), sizes).astype(np.int8)
    return values, codes, [f"sample {level}" for level in range(len(sizes))]


def _drawn(kind, values, codes, levels, ours, figsize=(3, 2)):
    """(pixels, what the figure holds): drawn as the shift views draw, by seaborn or here."""
    figure, ax = new_figure(figsize)
    ax.set_xlabel("x")
    ax.set_ylabel("Density")
    with rectangle_limits(ax):
        if ours:
            draw = layered_density_histogram if kind == "histogram" else layered_density_curves
            assert draw(ax, values, codes, levels, "hue")
        else:
            frame = pd.DataFrame({"x": values, "hue": pd.Categorical.from_codes(codes, categories=levels)})
            if kind == "histogram":
                sns.histplot(data=frame, x="x", hue="hue", stat="density", common_norm=False, ax=ax)
            else:
                sns.kdeplot(data=frame, x="x", hue="hue", common_norm=False, warn_singular=False, ax=ax)
    figure.canvas.draw()
    legend = ax.get_legend()
    held = {"bars": [(p.get_x(), p.get_width(), p.get_height(), p.get_facecolor(), p.get_edgecolor(),
                      p.get_linewidth(), tuple(p.sticky_edges.y)) for p in ax.patches],
            "lines": [(line.get_xydata().tolist(), line.get_color(), tuple(line.sticky_edges.y)) for line in ax.lines],
            "legend": ([t.get_text() for t in legend.get_texts()], legend.get_title().get_text(),
                       [(type(h).__name__, h.get_facecolor() if hasattr(h, "get_facecolor") else h.get_color())
                        for h in legend.legend_handles]),
            "limits": (ax.get_xlim(), ax.get_ylim())}
    return np.asarray(figure.canvas.buffer_rgba()).copy(), held


@pytest.mark.parametrize("kind", ["histogram", "density"])
@pytest.mark.parametrize("sizes, missing", [
    ((450, 50), 0),     # the remaining and the worst samples
    ((40, 400), 9),     # the second the larger, a few values missing
    ((300,), 0),        # one sample
    ((6,) * 11, 2),     # more samples than the colour cycle has colours
])
def test_the_figure_is_the_one_seaborn_draws(kind, sizes, missing):
    values, codes, levels = _samples(sizes, seed=len(sizes), missing=missing)
    pixels, held = _drawn(kind, values, codes, levels, ours=True)
    want_pixels, want_held = _drawn(kind, values, codes, levels, ours=False)
    assert held == want_held
    np.testing.assert_array_equal(pixels, want_pixels)


def test_a_sample_without_spread_keeps_its_legend_entry_and_draws_no_curve():
    values, codes, levels = _samples((200, 5))
    values[codes == 1] = 1.5
    pixels, held = _drawn("density", values, codes, levels, ours=True)
    want_pixels, want_held = _drawn("density", values, codes, levels, ours=False)
    assert len(held["lines"]) == 1 and len(held["legend"][0]) == 2
    assert held == want_held
    np.testing.assert_array_equal(pixels, want_pixels)


@pytest.mark.parametrize("change", ["infinite", "empty sample", "log scale", "no label", "not float"])
def test_what_is_not_the_plain_case_is_left_to_seaborn(change):
    values, codes, levels = _samples((50, 20))
    figure, ax = new_figure()
    ax.set_xlabel("x")
    ax.set_ylabel("Density")
    if change == "infinite":
        values[3] = np.inf
    elif change == "empty sample":
        values[codes == 1] = np.nan
    elif change == "log scale":
        ax.set_xscale("log")
    elif change == "no label":
        ax.set_ylabel("")
    else:
        values = values.astype(object)
    for draw in (layered_density_histogram, layered_density_curves):
        assert draw(ax, values, codes, levels, "hue") is False
    assert not ax.patches and not ax.lines and ax.get_legend() is None
