"""The outlier score view beside scikit-learn's own detector on the same matrix.

``data_quality(show="od_score_distribution")`` with the isolation forest and
the PCA detector (their default settings) fits the detector on every row of
the model-scale matrix and draws the score histogram; the plain way is what a
user would write with scikit-learn on that matrix: ``StandardScaler`` then
``IsolationForest`` (same trees, same sample size, ``n_jobs`` the package's
threads) and its ``score_samples``; for PCA the fastest plain numpy way,
faster than scikit-learn's ``PCA``: the columns standardized in one copy, the
eigenvectors of their covariance matrix, and the Mahalanobis distance in the
components that keep 90 % of the variance.
Each side is timed as the best of a few runs taken in turns; the ratio is the
plain way's time over the service's, so 1.0x or more means the view costs no
more than the library's own fit and scores.

Usage: ``python benchmarks/bench_outlier_service.py [N_ROWS]`` (default 1,000,000 x 52).
"""

import os
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.ensemble import IsolationForest  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

from _timing import best_time, print_ratio  # noqa: E402
from bench_scale import N_ROWS, make_table  # noqa: E402
from bench_scale_services import detector  # noqa: E402  (the detector at its page's defaults)
import kelvra  # noqa: E402

def sklearn_forest(matrix):
    scaled = StandardScaler().fit_transform(matrix)
    forest = IsolationForest(max_samples=256, random_state=0, n_jobs=kelvra.threads.get_num_threads()).fit(scaled)
    return -forest.score_samples(scaled)


def plain_pca(matrix):
    """The fastest plain way: standardize in one copy, eigenvectors of the covariance, project."""
    mean = matrix.mean(axis=0)
    scale = matrix.std(axis=0)
    scale[scale == 0] = 1.0
    scaled = matrix - mean
    scaled /= scale
    variances, vectors = np.linalg.eigh(scaled.T @ scaled / (scaled.shape[0] - 1))
    variances, vectors = variances[::-1], vectors[:, ::-1]
    k = int(np.searchsorted(np.cumsum(variances) / variances.sum(), 0.9 - 1e-12) + 1)
    t = scaled @ vectors[:, :k]
    np.square(t, out=t)
    return t @ (1.0 / variances[:k])


def main():
    print(f"{N_ROWS:,} rows x 52; threads {kelvra.threads.get_num_threads()}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    exp = kelvra.Experiment()
    exp.data_loader(data=make_table("regression", np.random.default_rng(0)))
    exp.data_prepare(target="target", task_type="regression", test_ratio=0.2, random_state=0, silent=True)
    matrix = np.asarray(exp.dataset.model_matrix())
    exp.data_quality(show="od_score_distribution", method=detector("pca"))  # builds the service once
    plt.close("all")
    for key, plain, peer in (("if", sklearn_forest, "scikit-learn"), ("pca", plain_pca, "numpy")):
        def view():
            result = exp.data_quality(show="od_score_distribution", method=detector(key))
            plt.close("all")
            return result
        times = {"view": [], "plain": []}
        for _ in range(3):
            times["view"].append(best_time(view, repeats=1)[0])
            seconds, scores = best_time(lambda: plain(matrix), repeats=1)
            times["plain"].append(seconds)
        same = np.allclose(view().data["Score"].to_numpy(), scores, rtol=1e-9, atol=1e-12)
        print_ratio(f"od_score_distribution {key}", min(times["view"]), min(times["plain"]), peer,
                    engine_name="kelvra", note=f" ({peer}'s time / kelvra's; same scores: {same}; "
                                               f"load {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
