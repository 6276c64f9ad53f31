"""Density curves taken from binned counts match the kernel estimate over every value."""

import matplotlib.pyplot as plt
import numpy as np
import seaborn as sns
from hypothesis import given, settings, strategies as st

from kelvra.data import binned_density as module
from kelvra.data.binned_density import histogram_with_density


def test_large_sample_curve_matches_the_full_kernel_estimate():
    values = np.random.default_rng(0).gamma(2.0, size=module.EXACT_ROWS + 10_000)
    binned_ax = plt.figure().gca()
    note = histogram_with_density(values, binned_ax)
    assert note == "Density curve from binned counts of all 60,000 values"
    full_ax = sns.histplot(values, kde=True, ax=plt.figure().gca())
    binned, full = binned_ax.lines[0], full_ax.lines[0]
    expected = np.interp(binned.get_xdata(), full.get_xdata(), full.get_ydata())
    assert np.max(np.abs(binned.get_ydata() - expected)) < 1e-3 * expected.max()
    # The bars are counted from every value either way.
    assert [p.get_height() for p in binned_ax.patches] == [p.get_height() for p in full_ax.patches]
    np.testing.assert_allclose([(p.get_x(), p.get_width()) for p in binned_ax.patches],
                               [(p.get_x(), p.get_width()) for p in full_ax.patches], rtol=1e-12)


def test_small_and_constant_samples():
    ax = plt.figure().gca()
    assert histogram_with_density(np.arange(100.0), ax) is None and len(ax.lines) == 1
    ax = plt.figure().gca()
    assert histogram_with_density(np.full(module.EXACT_ROWS + 1, 3.0), ax) is None and not ax.lines


@settings(max_examples=60, deadline=None)
@given(base=st.floats(1e-3, 1e12), ulps=st.lists(st.sampled_from([0, 1, 2, 3, 700, 3000]), min_size=2, max_size=40), large=st.booleans())
def test_values_a_few_roundings_apart_are_drawn(base, ulps, large):
    """Scores equal but for their last bits (a detector's on a few rows) may leave no room for the library's
    bins, or for the curve's fine bins: every value is still counted in the bars (one bar where no more fit),
    where numpy failed with "Too many bins for data range"."""
    values = base + np.array(ulps) * np.spacing(base)
    if large:
        values = np.resize(values, module.EXACT_ROWS + 1)
    figure = plt.figure()
    ax = figure.gca()
    note = histogram_with_density(values, ax)
    assert sum(p.get_height() for p in ax.patches) == values.size
    assert note is None or (large and len(ax.lines) == 1)
    plt.close(figure)
