import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import kelvra
from kelvra.data.sample_divider import BaseDataSpliter, TrainTestSpliter, _check_cluster_sizes
from kelvra.exceptions import KelvraError


def test_defaults_and_abstract_base():
    spliter = TrainTestSpliter()
    assert (spliter.test_size, spliter.split_method, spliter.shuffle, spliter.stratify,
            spliter.random_state) == (0.2, "random", True, None, None)
    assert not hasattr(spliter, "new_test_ratio")
    with pytest.raises(TypeError):
        BaseDataSpliter()


@pytest.mark.parametrize("method", ["Random", "outer_sample", "k-means", ""])
def test_unknown_method_returns_none(method):
    assert TrainTestSpliter(split_method=method).split(np.zeros((10, 2))) is None


def test_result_layout_and_groups_ignored(rng):
    X, y, idx = rng.normal(size=(20, 3)), rng.normal(size=20), np.arange(100, 120)
    spliter = TrainTestSpliter(random_state=0)
    assert len(spliter.split(X, idx=idx)) == 4
    six = spliter.split(X, y, idx)
    assert len(six) == 6
    assert np.array_equal(six[2], y[six[4] - 100]) and np.array_equal(six[3], y[six[5] - 100])
    with_groups = spliter.split(X, y, idx, groups=np.ones(20))
    assert all(np.array_equal(a, b) for a, b in zip(six, with_groups))


@pytest.mark.parametrize("n, method, n_test", [
    (101, "outer-sample", 20), (101, "random", 21), (4, "outer-sample", 0), (4, "random", 1),
])
def test_test_part_sizes(rng, n, method, n_test):
    train_x, test_x = TrainTestSpliter(split_method=method, random_state=0).split(
        rng.normal(size=(n, 3)))
    assert (len(train_x), len(test_x)) == (n - n_test, n_test)


def _hotelling(X):
    Z = StandardScaler().fit_transform(X)
    Z = Z - Z.mean(axis=0)
    inv = np.linalg.inv(np.cov(Z, rowvar=False))
    return np.einsum("ij,jk,ik->i", Z, inv, Z)


def test_outer_sample_order_and_values(rng):
    X = rng.normal(size=(60, 3))
    X[17] = [9.0, -9.0, 9.0]  # far from all others
    y, idx = rng.normal(size=60), np.arange(60) * 10
    out = TrainTestSpliter(test_size=0.25, split_method="outer-sample").split(X, y, idx)
    train_x, test_x, train_y, test_y, train_idx, test_idx = out
    worst = _hotelling(X)
    assert train_idx[-1] == 170 and test_idx[0] == np.argmin(worst) * 10
    assert len(test_idx) == 15
    # Rows come in increasing distance from the centre, test rows first.
    order = np.concatenate([test_idx, train_idx]) // 10
    assert np.all(np.diff(worst[order]) >= -1e-9)
    # Standardized features, caller's own targets and labels.
    both = np.vstack([train_x, test_x])
    assert np.allclose(both.mean(axis=0), 0) and np.allclose(both.std(axis=0), 1)
    assert np.array_equal(train_y, y[train_idx // 10])
    # Shuffle, stratify and seed play no part.
    other = TrainTestSpliter(test_size=0.25, split_method="outer-sample", shuffle=False,
                             random_state=7).split(X, y, idx)
    assert all(np.array_equal(a, b) for a, b in zip(out, other))


def test_outer_sample_ignores_degenerate_components(rng):
    X = rng.normal(size=(40, 2))
    with_constant = np.column_stack([X, np.ones(40), X[:, 0] * 2])  # constant and collinear
    plain = TrainTestSpliter(test_size=0.3, split_method="outer-sample").split(X, idx=np.arange(40))
    extra = TrainTestSpliter(test_size=0.3, split_method="outer-sample").split(
        with_constant, idx=np.arange(40))
    assert np.all(np.isfinite(extra[0])) and np.all(np.isfinite(extra[1]))
    assert set(plain[3]) == set(extra[3])


def test_outer_sample_full_test_part(rng):
    train_x, test_x = TrainTestSpliter(test_size=1.0, split_method="outer-sample").split(
        rng.normal(size=(10, 2)))
    assert len(train_x) == 0 and len(test_x) == 10


def test_random_keeps_frames_and_unshuffled_tail(rng):
    X = pd.DataFrame(rng.normal(size=(10, 2)), columns=["a", "b"])
    train_x, test_x = TrainTestSpliter(test_size=0.3, shuffle=False).split(X)
    assert isinstance(test_x, pd.DataFrame) and list(test_x.index) == [7, 8, 9]


@pytest.fixture
def blobs():
    gen = np.random.default_rng(4)
    centres = np.array([[0, 0], [10, 10], [-10, 10]])
    sizes = [50, 30, 20]
    X = np.vstack([c + gen.normal(scale=0.5, size=(s, 2)) for c, s in zip(centres, sizes)])
    order = gen.permutation(len(X))
    return X[order]


def _labels(X, n, seed=0):
    return KMeans(n_clusters=n, n_init=10, random_state=seed).fit(
        StandardScaler().fit_transform(X)).labels_


@pytest.mark.parametrize("y_shape", [(100,), (100, 1)])
def test_kmeans_planned_ratio_and_parts(blobs, y_shape):
    labels = _labels(blobs, 3)
    size_of = np.bincount(labels)
    by_size = {int(size_of[k]): k for k in range(3)}
    ratios = [0.0] * 3
    ratios[by_size[50]], ratios[by_size[30]], ratios[by_size[20]] = 0.1, 0.5, 1
    y = np.arange(100.0).reshape(y_shape)
    spliter = TrainTestSpliter(test_size=ratios, split_method="kmeans", random_state=0)
    train_x, test_x, train_y, test_y, train_idx, test_idx = spliter.split(blobs, y, np.arange(100))
    assert spliter.new_test_ratio == pytest.approx(0.4)
    assert len(test_idx) == 5 + 15 + 20 and len(train_idx) == 60
    # Cluster order in every item; a ratio of 1 keeps the input order.
    assert np.all(np.diff(labels[train_idx]) >= 0) and np.all(np.diff(labels[test_idx]) >= 0)
    whole = test_idx[labels[test_idx] == by_size[20]]
    assert np.array_equal(whole, np.sort(whole))
    assert np.array_equal(test_y.reshape(-1), y.reshape(-1)[test_idx])
    # A later random split leaves the planned ratio alone.
    spliter.split_method = "random"
    spliter.test_size = 0.2
    spliter.split(blobs)
    assert spliter.new_test_ratio == pytest.approx(0.4)


@pytest.mark.parametrize("ratio, empty", [(0, "test"), (1, "train")])
@pytest.mark.parametrize("y_shape", [(100,), (100, 1)])
def test_kmeans_all_zero_or_all_one(blobs, ratio, empty, y_shape):
    y = np.arange(100.0).reshape(y_shape)
    out = TrainTestSpliter(test_size=[ratio] * 3, split_method="kmeans", random_state=0).split(
        blobs, y, np.arange(100))
    pick = 1 if empty == "test" else 0
    assert out[pick].shape == (0, 2)
    assert out[2 + pick].shape == (0,) + y_shape[1:]
    assert out[4 + pick].shape == (0,)
    assert len(out[1 - pick]) == 100


def test_kmeans_stratifies_within_clusters(blobs):
    strata = np.arange(100) % 2
    train_x, test_x = TrainTestSpliter(test_size=[0.5, 0.5, 0.5], split_method="kmeans",
                                       stratify=strata, random_state=0).split(blobs)
    assert len(test_x) == 50


@pytest.mark.parametrize("unit", [1e306, 1e300, 1e200, 1e-300, 2.0 ** -1000, 1e12, 1e-9])
def test_kmeans_clusters_a_column_in_any_unit_as_in_its_own(blobs, unit):
    # A third column that tells the clusters apart on its own (a weight column in the table, say): its
    # squares overflow or vanish near the float limits, where it turned to NaN or to a constant.
    gen = np.random.default_rng(5)
    plain = np.column_stack([blobs, 1 + (blobs[:, 0] > 5) * 3 + gen.uniform(0, 0.1, size=len(blobs))])
    expected = _labels(plain, 3)
    split = TrainTestSpliter(test_size=[0.2, 0.5, 0.3], split_method="kmeans", random_state=0).split
    far = plain * np.array([1.0, 1.0, unit])
    _, _, want_train, want_test = split(plain, None, np.arange(100))
    _, _, train_idx, test_idx = split(far, None, np.arange(100))
    assert np.array_equal(train_idx, want_train) and np.array_equal(test_idx, want_test)
    # The rows of each part are whole clusters' shares of scikit-learn's own clusters of the plain table.
    for k in range(3):
        in_k = np.flatnonzero(expected == k)
        assert np.isin(in_k, test_idx).sum() + np.isin(in_k, train_idx).sum() == len(in_k)
    from kelvra.data.sample_divider import kmeans_cluster_labels
    assert np.array_equal(kmeans_cluster_labels(far, 3, 0), expected)


def test_kmeans_counts_clusters_without_rows():
    X = np.repeat(np.array([[0.0, 0.0], [1.0, 1.0], [5.0, 0.0]]), 5, axis=0)
    spliter = TrainTestSpliter(test_size=[0, 0, 0, 1], split_method="kmeans", random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = spliter.split(X)
        labels = _labels(X, 4)
    planned = np.sum(np.bincount(labels, minlength=4) * np.array([0, 0, 0, 1])) / len(X)
    assert spliter.new_test_ratio == pytest.approx(planned)
    assert len(out[0]) + len(out[1]) == len(X)


@pytest.mark.parametrize("n_rows", range(0, 7))
@pytest.mark.parametrize("ratio", [0.05, 0.2, 0.5, 0.7, 0.8, 0.95])
def test_a_cluster_is_refused_exactly_where_it_cannot_be_split(n_rows, ratio):
    try:
        train_test_split(np.arange(n_rows), test_size=ratio, random_state=0)
        splits = True
    except ValueError:
        splits = False
    if splits:
        _check_cluster_sizes([40, n_rows], [0.2, ratio])
    else:
        with pytest.raises(KelvraError, match=rf"^Cluster 1 of the 2 k-means clusters holds .*ratio {ratio:g}\. "
                                              "Use fewer clusters"):
            _check_cluster_sizes([40, n_rows], [0.2, ratio])


def test_a_cluster_of_one_row_is_named_and_the_earlier_preparation_kept():
    gen = np.random.default_rng(0)
    x = np.vstack([gen.normal(size=(44, 2)), gen.normal(loc=6, size=(43, 2)), [[60.0, -60.0]]])
    frame = pd.DataFrame(x, columns=["a", "b"]).assign(y=gen.normal(size=88))
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", test_ratio=0.2, random_state=0, silent=True)
    held = exp.dataset.train_idx.copy(), exp.dataset.test_idx.copy()
    result = exp.data_prepare(target="y", task_type="regression", split_method="kmeans",
                              test_ratio=[0.2, 0.2, 0.2], random_state=0, silent=True)
    # The split clusters the numerical columns, the target's among them.
    sizes = np.bincount(_labels(exp.dataset.get_numeric_data(), 3), minlength=3)
    lone = int(np.argmin(sizes))
    assert sizes[lone] == 1
    assert result.msg == (f"Cluster {lone} of the 3 k-means clusters holds 1 row: too few to split at its test "
                          "ratio 0.2. Use fewer clusters, give that cluster a ratio of 0 or 1, or choose another "
                          "split_method.")
    assert np.array_equal(exp.dataset.train_idx, held[0]) and np.array_equal(exp.dataset.test_idx, held[1])


def test_outer_sample_ranks_equal_distances_by_position():
    # Duplicated rows lie at one distance from the centre; which of them are tested must not follow the
    # CPU's sorting kernel: the first ones by position are.
    gen = np.random.default_rng(3)
    points = np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 2.0], [-1.0, -1.0, -2.0], [2.0, -1.0, 0.5], [-2.0, 1.0, -0.5]])
    kind = gen.permutation(np.repeat(np.arange(5), [60, 10, 10, 10, 10]))
    test_idx = TrainTestSpliter(test_size=0.2, split_method="outer-sample").split(
        points[kind], np.zeros(len(kind)), np.arange(len(kind)))[5]
    assert sorted(test_idx) == list(np.flatnonzero(kind == 0)[:20])
