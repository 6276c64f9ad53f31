"""The native two-sample distances against numpy/scipy references."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy import stats
from scipy.spatial.distance import cdist

from kelvra._core import distance
from kelvra.diagnoser.utils import energy_dist


def tied_quantile_edges(pooled, n_bins):
    """numpy's pooled quantiles, where a value that fills a whole quantile step (an edge twice) keeps a bin.

    Such a value's bin ends at the next larger value of the sample unless an edge already parts them; a
    tied largest value gets the closed top bin [max, max].
    """
    raw = np.quantile(pooled, np.linspace(0, 1, n_bins + 1))
    values, repeats = np.unique(raw, return_counts=True)
    if len(values) == 1:
        return values
    low, high = values[0], values[-1]
    inner = [v for v in values if low < v < high]
    present = np.unique(pooled)
    cuts, top = set(inner), False
    for tied in values[repeats > 1]:
        if tied == high:
            top = True
            continue
        following = present[present > tied][0]
        if not any(tied < v <= following for v in inner):
            cuts.add(following)
    top = top or high in cuts
    return np.array([low, *sorted(cuts - {high}), *([high] if top else []), high])


def psi_reference(a, b, n_bins=10, quantile=False, eps=1e-4):
    pooled = np.concatenate([a, b])
    if quantile:
        edges = tied_quantile_edges(pooled, n_bins)
    else:
        edges = np.unique(np.linspace(pooled.min(), pooled.max(), n_bins + 1))
    if len(edges) < 2:
        return 0.0
    # Bins [e_k, e_k+1), the last closed: a value's bin is the number of inner edges at or below it.
    bins = len(edges) - 1
    p = np.maximum(np.bincount(np.searchsorted(edges[1:-1], a, side="right"), minlength=bins) / len(a), eps)
    q = np.maximum(np.bincount(np.searchsorted(edges[1:-1], b, side="right"), minlength=bins) / len(b), eps)
    return float(np.sum((p - q) * np.log(p / q)))


def energy_reference(x, y):
    return np.sqrt(2 * cdist(x, y).mean() - cdist(x, x).mean() - cdist(y, y).mean())


def _samples():
    gen = np.random.default_rng(7)
    cases = {
        "one each": (np.array([0.3]), np.array([1.2])),
        "tiny": (gen.normal(size=5), gen.normal(size=3)),
        "random": (gen.normal(size=1000), gen.normal(0.3, 1.5, size=1370)),
        "ties": (np.round(gen.normal(size=800), 1), np.round(gen.normal(0.2, size=500), 1)),
        "integers": (gen.integers(0, 4, size=300).astype(float), gen.integers(1, 6, size=200).astype(float)),
        "unequal sizes": (gen.normal(size=10), gen.normal(size=10000)),
        "shared values": (np.array([1.0, 1.0, 2.0, 3.0]), np.array([1.0, 2.0, 2.0])),
        "signed zeros": (np.array([-0.0, 0.0, 1.0]), np.array([0.0, -0.0, 2.0])),
        "large for radix": (gen.standard_t(3, size=5000), gen.standard_t(3, size=4000) * 2),
    }
    return cases


SAMPLES = _samples()


@pytest.mark.parametrize("case", list(SAMPLES))
def test_one_dimensional_measures_match_references(case):
    a, b = SAMPLES[case]
    assert distance.wd1(a, b) == pytest.approx(stats.wasserstein_distance(a, b), rel=1e-12, abs=1e-14)
    # The statistic is the exact fraction, correctly rounded (scipy too, in its exact mode).
    assert distance.ks(a, b) == pytest.approx(stats.ks_2samp(a, b).statistic, rel=1e-15)
    assert distance.energy(a, b) == pytest.approx(stats.energy_distance(a, b), rel=1e-12, abs=1e-14)
    for quantile in (False, True):
        assert distance.psi(a, b, 10, quantile, 1e-4) == pytest.approx(
            psi_reference(a, b, 10, quantile), rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("case", ["shifted", "same distribution", "ties", "narrow range", "far apart"])
def test_ks_of_large_samples(case):
    # Large samples take the path that sorts only the buckets where the maximum can lie.
    gen = np.random.default_rng(len(case))
    a, b = gen.normal(size=30000), gen.normal(0.1, 1.2, size=20000)
    if case == "same distribution":
        b = gen.normal(size=20000)
    elif case == "ties":
        a, b = np.round(a, 2), np.round(b, 2)
    elif case == "narrow range":
        a, b = 1 + gen.uniform(size=30000) / 100, 1 + gen.uniform(size=20000) ** 1.1 / 100
    elif case == "far apart":
        b = b + 50
    assert distance.ks(a, b) == pytest.approx(stats.ks_2samp(a, b).statistic, rel=1e-15)
    assert distance.ks(b, a) == distance.ks(a, b)


@pytest.mark.parametrize("a, b, shares", [
    # A 0/1 column: both values fill whole quantile steps; merged into one bin, any shift read as PSI 0.
    (np.r_[np.zeros(114), np.ones(102)], np.r_[np.zeros(9), np.ones(15)], ([114, 102], [9, 15])),
    # 95 % of the rows at the largest value: the others keep a bin apart from it.
    (np.r_[np.full(190, 5.0), [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]],
     np.r_[np.full(60, 5.0), np.linspace(0.1, 1.0, 40)], None),
    # Three values, the middle one filling several steps.
    (np.r_[np.zeros(10), np.full(80, 2.0), np.full(10, 7.0)], np.r_[np.zeros(20), np.full(60, 2.0), np.full(20, 7.0)],
     None),
])
def test_quantile_psi_keeps_a_bin_for_a_value_filling_a_quantile_step(a, b, shares):
    for first, second in ((a, b), (b, a)):
        assert distance.psi(first, second, 10, True, 1e-4) == pytest.approx(
            psi_reference(first, second, 10, True), rel=1e-12, abs=1e-14)
    assert distance.psi(a, b, 10, True, 1e-4) > 0.01
    if shares is not None:  # two values: the PSI of their shares, whatever the bins
        p, q = np.array(shares[0]) / sum(shares[0]), np.array(shares[1]) / sum(shares[1])
        assert distance.psi(a, b, 10, True, 1e-4) == pytest.approx(float(np.sum((p - q) * np.log(p / q))))
        assert distance.psi(a, b, 10, True, 1e-4) == pytest.approx(distance.psi(a, b, 10, False, 1e-4))
    x = np.r_[a, b][:, None]
    inside = np.r_[np.zeros(len(a), np.uint8), np.ones(len(b), np.uint8)]
    assert distance.psi_split(np.repeat(x, 2, axis=1), inside, 10, True, 1e-4)[1] == distance.psi(
        b, a, 10, True, 1e-4)


@settings(deadline=None, derandomize=True, max_examples=150)
@given(a=st.lists(st.integers(0, 4), min_size=1, max_size=60), b=st.lists(st.integers(0, 4), min_size=1, max_size=60),
       n_bins=st.integers(1, 12))
def test_quantile_psi_of_few_values_matches_the_reference(a, b, n_bins):
    # Columns of a few whole numbers, where many values fill whole quantile steps.
    a, b = np.array(a, dtype=float), np.array(b, dtype=float)
    assert distance.psi(a, b, n_bins, True, 1e-4) == pytest.approx(
        psi_reference(a, b, n_bins, True), rel=1e-12, abs=1e-14)


def test_psi_of_constant_data_is_zero_and_symmetric():
    assert distance.psi(np.full(50, 2.0), np.full(7, 2.0), 10, False, 1e-4) == 0.0
    assert distance.psi(np.full(50, 2.0), np.full(7, 2.0), 10, True, 1e-4) == 0.0
    a, b = SAMPLES["ties"]
    for quantile in (False, True):
        assert distance.psi(a, b, 7, quantile, 1e-4) == pytest.approx(distance.psi(b, a, 7, quantile, 1e-4))


def test_nan_values_are_skipped_and_empty_samples_are_refused():
    a, b = SAMPLES["random"]
    a_nan = np.concatenate([a, [np.nan, np.nan]])
    assert distance.wd1(a_nan, b) == distance.wd1(a, b)
    assert distance.ks(a_nan, b) == distance.ks(a, b)
    assert distance.psi(a_nan, b) == distance.psi(a, b)
    for func in (distance.wd1, distance.ks, distance.psi, distance.energy):
        with pytest.raises(ValueError, match="^(a|x) must hold at least one"):
            func(np.array([]), b)
        with pytest.raises(ValueError, match="^(b|y) must hold at least one"):
            func(a, np.array([np.nan]))
    # The package's own distance of two samples answers NaN where no value is left to compare.
    assert np.isnan(energy_dist(np.array([[np.nan, 1.0]]), np.ones((3, 2))))


def test_bad_shapes_raise_value_error():
    with pytest.raises(ValueError, match="one-dimensional"):
        distance.wd1(np.zeros((3, 2)), np.zeros(3))
    with pytest.raises(ValueError, match="n_bins"):
        distance.psi(np.zeros(3), np.zeros(3), 0)
    with pytest.raises(ValueError, match="same number of columns"):
        distance.energy(np.zeros((3, 2)), np.zeros((3, 3)))
    with pytest.raises(ValueError, match="same number of columns"):
        distance.ks_columns(np.zeros((3, 2)), np.zeros((3, 3)))
    with pytest.raises(ValueError, match="two-dimensional"):
        distance.wd1_columns(np.zeros(3), np.zeros(3))


@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_column_forms_match_the_single_column_engine(layout):
    gen = np.random.default_rng(3)
    s1 = gen.normal(size=(1500, 9))
    s2 = gen.normal(0.1, size=(900, 9))
    s1[:, 2] = np.round(s1[:, 2])           # ties
    s1[::7, 4] = np.nan                     # missing values in one column
    s2[:, 6] = 5.0                          # a constant column
    s1[:, 6] = 5.0
    if layout == "F":
        s1, s2 = np.asfortranarray(s1), np.asfortranarray(s2)
    elif layout == "strided":
        s1 = np.repeat(s1, 2, axis=1)[:, ::2]
        s2 = np.repeat(s2, 2, axis=1)[:, ::2]
    for quantile in (False, True):
        expected = [distance.psi(s1[:, j].copy(), s2[:, j].copy(), 10, quantile, 1e-4) for j in range(9)]
        np.testing.assert_array_equal(distance.psi_columns(s1, s2, 10, quantile, 1e-4), expected)
    np.testing.assert_array_equal(distance.wd1_columns(s1, s2),
                                  [distance.wd1(s1[:, j].copy(), s2[:, j].copy()) for j in range(9)])
    np.testing.assert_array_equal(distance.ks_columns(s1, s2, n_threads=2),
                                  [distance.ks(s1[:, j].copy(), s2[:, j].copy()) for j in range(9)])


def test_column_forms_accept_an_empty_column_set_and_an_empty_sample():
    assert distance.ks_columns(np.zeros((4, 0)), np.zeros((2, 0))).shape == (0,)
    assert np.isnan(distance.wd1_columns(np.zeros((0, 2)), np.ones((3, 2)))).all()


@pytest.mark.parametrize("dims", [2, 5, 11])
def test_energy_matches_pairwise_means(dims):
    gen = np.random.default_rng(dims)
    x = gen.uniform(size=(230, dims))
    y = gen.uniform(size=(170, dims)) ** 1.3
    assert distance.energy(x, y) == pytest.approx(energy_reference(x, y), rel=1e-10)
    # The row sums are added in a fixed order whatever the number of threads.
    assert distance.energy(x, y, n_threads=1) == distance.energy(x, y, n_threads=3)


def test_energy_edge_cases():
    gen = np.random.default_rng(1)
    x = gen.normal(size=(40, 3))
    assert distance.energy(x, x.copy()) == 0.0 or distance.energy(x, x.copy()) < 1e-7
    with_nan = np.vstack([x, [[np.nan, 0.0, 1.0]]])
    assert distance.energy(with_nan, x[:20]) == distance.energy(x, x[:20])
    one = np.array([[0.0, 0.0]])
    far = np.array([[3.0, 4.0]])
    assert distance.energy(one, far) == pytest.approx(np.sqrt(2 * 5.0))


@settings(deadline=None, derandomize=True, max_examples=120)
@given(x=st.lists(st.tuples(st.integers(-3, 3), st.integers(0, 5)), min_size=1, max_size=12),
       y=st.lists(st.tuples(st.integers(-3, 3), st.integers(0, 5)), min_size=1, max_size=12),
       unit=st.sampled_from([1e-300, 1e-200, 1e-160, 1e-3, 1.0, 1e3, 1e160, 1e200, 1e300]))
def test_energy_of_several_columns_in_any_unit(x, y, unit):
    # The distance of samples in another unit is sqrt(unit) times theirs: values beyond about 1e154
    # squared to inf (NaN) and values below about 1e-154 to 0 (a distance of 0).
    x, y = np.array(x, dtype=float), np.array(y, dtype=float)
    expected = energy_reference(x, y) * np.sqrt(unit)
    assert distance.energy(x * unit, y * unit) == pytest.approx(expected, rel=1e-9, abs=1e-7 * np.sqrt(unit))
    assert energy_dist(x * unit, y * unit) == pytest.approx(expected, rel=1e-9, abs=1e-7 * np.sqrt(unit))


@pytest.mark.parametrize("layout", ["C", "F"])
def test_split_forms_measure_flagged_rows_against_the_others(layout):
    # One matrix and a flag per row: each column's flagged values against the others, as numpy and scipy
    # measure the two parts gathered, and bit for bit what the column form gives the gathered parts.
    gen = np.random.default_rng(11)
    x = gen.normal(size=(1200, 6))
    x[:, 1] = np.round(x[:, 1])              # ties
    x[::5, 2] = np.nan                       # missing values
    x[:, 3] = 2.0                            # a constant column
    x[gen.random(1200) < 0.5, 4] = np.nan    # a column whose flagged rows may all be missing below
    inside = gen.random(1200) < 0.2
    x[inside, 4] = np.nan
    if layout == "F":
        x = np.asfortranarray(x)
    a, b = x[inside], x[~inside]
    for quantile in (False, True):
        got = distance.psi_split(x, inside.astype(np.uint8), 10, quantile, 1e-4)
        np.testing.assert_array_equal(got, distance.psi_columns(a, b, 10, quantile, 1e-4))
        for j in (0, 1, 2, 3):
            aj, bj = a[:, j][~np.isnan(a[:, j])], b[:, j][~np.isnan(b[:, j])]
            assert got[j] == pytest.approx(psi_reference(aj, bj, 10, quantile), rel=1e-12, abs=1e-14)
        assert np.isnan(got[4])              # no flagged value left
    wd1, ks = distance.wd1_split(x, inside), distance.ks_split(x, inside, n_threads=2)
    np.testing.assert_array_equal(wd1, distance.wd1_columns(a, b))
    np.testing.assert_array_equal(ks, distance.ks_columns(a, b))
    for j in (0, 1, 2):
        aj, bj = a[:, j][~np.isnan(a[:, j])], b[:, j][~np.isnan(b[:, j])]
        assert wd1[j] == pytest.approx(stats.wasserstein_distance(aj, bj), rel=1e-12, abs=1e-14)
        assert ks[j] == pytest.approx(stats.ks_2samp(aj, bj).statistic, rel=1e-15)
    with pytest.raises(ValueError, match="one flag per row"):
        distance.psi_split(x, inside[1:], 10, False, 1e-4)
    with pytest.raises(ValueError, match="0/1 flags"):
        distance.ks_split(x, np.full(1200, 2))
