import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from kelvra.utils.tolerant_order import tolerant_ascending, tolerant_runs

ABSOLUTE = lambda tol: (lambda low, high: tol)  # noqa: E731


@pytest.mark.parametrize("values, tol, runs, order", [
    ([3.0, 1.0, 2.0], 1e-9, [2, 0, 1], [1, 2, 0]),                      # distinct: a plain sort
    ([1.0 + 2e-16, 1.0, 0.5], 1e-12, [1, 1, 0], [2, 0, 1]),             # equal to rounding: positions' order
    ([1.0, 1.0 + 1e-13, 1.0 + 2e-13, 1.0 + 3e-13], 1.5e-13, [0, 0, 0, 0], [0, 1, 2, 3]),  # a chain is one run
    ([1.0, 1.0 + 1e-6, 0.0], 1e-9, [1, 2, 0], [2, 0, 1]),               # farther apart than the tolerance
    ([np.nan, 1.0, np.nan, 1.0 - 1e-15], 1e-9, [1, 0, 2, 0], [1, 3, 0, 2]),  # NaNs last, each its own run
    ([np.inf, -np.inf, np.inf, 0.0], 1e-9, [2, 0, 3, 1], [1, 3, 0, 2]),  # infinities never join
    ([], 1e-9, [], []),
    ([5.0], 1e-9, [0], [0]),
])
def test_runs_and_order(values, tol, runs, order):
    np.testing.assert_array_equal(tolerant_runs(values, ABSOLUTE(tol)), runs)
    np.testing.assert_array_equal(tolerant_ascending(values, ABSOLUTE(tol)), order)


def test_order_does_not_depend_on_the_rounding_direction():
    # The same numbers rounded either way give the same order.
    base = np.array([0.3, 0.1, 0.2, 0.1])
    for noise in ([0, 1e-16, 0, -1e-16], [0, -1e-16, 0, 1e-16]):
        np.testing.assert_array_equal(tolerant_ascending(base + noise, ABSOLUTE(1e-12)), [1, 3, 2, 0])


# Values a real table gives: a sentinel beside small values, many decimals, whole-number codes, two values
# apart past the sixth digit, zero and both signs.
_CENTRES = [0.0, 1e-7, 0.3, 0.3000001, 1.0, 2.0, 123.456789, 1e9, -2.5, -1e9]
_RELATIVE = lambda low, high: 1e-12 * np.maximum(np.abs(low), np.abs(high))  # noqa: E731


@settings(max_examples=200, deadline=None)
@given(st.lists(st.sampled_from(range(len(_CENTRES))), min_size=1, max_size=40),
       st.integers(0, 2 ** 32 - 1))
def test_values_rounded_any_way_keep_one_order(clusters, seed):
    # Each value is its centre rounded a few units of the last place either way, as another machine's
    # kernels would round it: the order is that of the centres, equal centres in their positions' order.
    gen = np.random.default_rng(seed)
    centres = np.array([_CENTRES[c] for c in clusters])
    expected = np.lexsort((np.arange(centres.size), centres))
    for _ in range(3):
        rounded = centres * (1 + gen.integers(-4, 5, centres.size) * np.finfo(float).eps)
        np.testing.assert_array_equal(tolerant_ascending(rounded, _RELATIVE), expected)
        runs = tolerant_runs(rounded, _RELATIVE)
        np.testing.assert_array_equal(runs, np.unique(centres, return_inverse=True)[1])
