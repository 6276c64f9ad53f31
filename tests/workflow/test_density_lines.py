"""The density-line figure against seaborn's kdeplot, and the density engine against scipy."""

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import seaborn as sns
from scipy.stats import gaussian_kde

from kelvra._core import density as engine
from kelvra.workflow._density_lines import draw_density_lines


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


def figure_content(ax):
    """Everything a reader of the figure sees of the curves: lines, colours, labels, legend."""
    lines = [(line.get_xdata(), line.get_ydata(), matplotlib.colors.to_rgba(line.get_color()),
              tuple(line.sticky_edges.x), tuple(line.sticky_edges.y)) for line in ax.get_lines()]
    legend = ax.get_legend()
    entries = None if legend is None else (
        legend.get_title().get_text(), [t.get_text() for t in legend.get_texts()],
        [matplotlib.colors.to_rgba(h.get_color()) for h in legend.legend_handles])
    return lines, entries, ax.get_xlabel(), ax.get_ylabel(), ax.get_xlim(), ax.get_ylim()


def assert_same_figure(frame, x="f", hue="resi_type_"):
    plt.figure()
    expected = figure_content(sns.kdeplot(data=frame, x=x, hue=hue, common_norm=False, warn_singular=False,
                                          ax=plt.gca()))
    plt.figure()
    got = figure_content(draw_density_lines(plt.gca(), frame, x, hue))
    (exp_lines, *exp_rest), (got_lines, *got_rest) = expected, got
    assert len(got_lines) == len(exp_lines)
    for (gx, gy, *gstyle), (ex, ey, *estyle) in zip(got_lines, exp_lines):
        np.testing.assert_allclose(gx, ex, rtol=1e-12)
        np.testing.assert_allclose(gy, ey, rtol=1e-10, atol=1e-12 * np.max(ey))
        assert gstyle == estyle
    assert got_rest[:3] == exp_rest[:3]
    np.testing.assert_allclose(got_rest[3:], exp_rest[3:], rtol=1e-9)


def labelled(*samples, categorical=True):
    """A shift table: each sample's values under its label, the labels as a categorical in order."""
    names = [f"sample {k}" for k in range(len(samples))]
    values = np.concatenate([np.asarray(s, dtype=float) for s in samples])
    labels = np.repeat(names, [len(s) for s in samples])
    hue = pd.Categorical(labels, categories=names) if categorical else labels.astype(object)
    return pd.DataFrame({"f": values, "resi_type_": hue})


gen = np.random.default_rng(0)


@pytest.mark.parametrize("frame", [
    labelled(gen.normal(size=300), gen.normal(2, 0.5, size=40)),
    labelled(gen.normal(size=300), gen.normal(2, 0.5, size=40), categorical=False),
    # very unequal sizes, a heavy tail
    labelled(gen.standard_t(2, size=2000), gen.normal(size=3)),
    # a constant sample and a single value: nothing drawn for them, legend entries kept
    labelled(gen.normal(size=50), np.full(10, 0.1)),
    labelled(np.full(7, 2.0), gen.normal(size=20), [5.0]),
    # NaN and infinite values are left out
    labelled(np.r_[gen.normal(size=60), np.nan, np.inf], np.r_[np.nan, gen.uniform(size=30)]),
    # every value of a label missing
    labelled(gen.normal(size=60), [np.nan, np.nan]),
    # integers, more labels than colours of the cycle
    labelled(*[gen.integers(0, 5, size=30) for _ in range(12)]),
], ids=["two", "text-labels", "unequal", "constant", "single-value", "nan-inf", "all-nan", "many-labels"])
def test_figure_equals_seaborn_kdeplot(frame):
    assert_same_figure(frame)


def test_empty_table_draws_no_line():
    # seaborn itself fails here (a TypeError building the legend of no labels).
    ax = draw_density_lines(plt.figure().gca(), pd.DataFrame({"f": np.zeros(0), "resi_type_": []}), "f",
                            "resi_type_")
    assert ax.get_lines() == [] and ax.get_ylabel() == "Density" and ax.get_legend().get_texts() == []


@pytest.mark.parametrize("values", [
    np.array([0.0, 1.0]),
    gen.normal(3, 2, size=101),
    gen.standard_t(3, size=5000) * 1e3 + 1e6,  # heavy tails far from zero
    np.r_[np.zeros(400), 1.0],
])
def test_engine_equals_scipy_gaussian_kde(values):
    kde = gaussian_kde(values)
    bandwidth = float(np.sqrt(kde.covariance.squeeze()))
    assert engine.scott_bandwidth(values) == pytest.approx(bandwidth, rel=1e-13)
    grid = np.linspace(values.min() - 3 * bandwidth, values.max() + 3 * bandwidth, 200)
    expected = kde(grid)
    np.testing.assert_allclose(engine.gaussian_kde(values, grid), expected, rtol=1e-12,
                               atol=1e-14 * expected.max())
    # Given scipy's own bandwidth, every term is scipy's to rounding; far from the values a term
    # exp(-r^2 / 2) turns an ulp of r into r^2 ulps, hence the floor.
    np.testing.assert_allclose(engine.gaussian_kde(values, grid, bandwidth), expected, rtol=1e-12,
                               atol=1e-15 * expected.max())
    # The sum runs in the values' order whatever the thread count.
    assert np.array_equal(engine.gaussian_kde(values, grid, n_threads=1),
                          engine.gaussian_kde(values, grid, n_threads=3))


@pytest.mark.parametrize("values, bandwidth", [
    (np.array([1.0]), None), (np.full(5, 2.5), None), (np.array([1.0, 2.0]), 0.0), (np.array([1.0, 2.0]), np.nan),
])
def test_engine_refuses_a_missing_bandwidth(values, bandwidth):
    with pytest.raises(ValueError, match="bandwidth|variance"):
        engine.gaussian_kde(values, np.linspace(0, 1, 5), bandwidth)
    if bandwidth is None:
        assert np.isnan(engine.scott_bandwidth(values))


@pytest.mark.parametrize("values, grid", [([0.0, np.nan, 1.0], [0.5]), ([0.0, 1.0], [np.inf])])
def test_engine_refuses_non_finite_numbers(values, grid):
    with pytest.raises(ValueError, match="finite numbers only"):
        engine.gaussian_kde(np.array(values), np.array(grid))
