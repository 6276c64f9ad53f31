"""Each outlier detector's time and peak memory beside pyod's own detector, at 1,000,000 x 52.

The matrix is what ``data_quality`` hands the detectors: float64, C order,
1,000,000 rows x 52 columns (40 normal columns, 9 integer codes, 3 one-hot
columns), 0.42 GB. Per detector, with its default settings, the fit (which
keeps the training scores) is timed and the peak growth of resident memory
during it is printed in GB and as a multiple of the matrix, beside pyod's
detector of the same kind on the same standardized matrix (ECOD on the rows
as given, its scores being the same): ``ECOD``, ``HBOS``, ``IForest``,
``PCA`` and, with ``--with-cblof``, ``CBLOF`` (ten k-means restarts at this
size take minutes). The scores are checked to agree where both compute the
same ones (ECOD, HBOS, KNN, OCSVM).

Detectors whose work grows faster than the rows run on the first rows of the
matrix only, printed with their results: ``KNN`` on 50,000 rows (every row's
distances to every other row: hours at 1,000,000 in either library), the
one-class SVM on 20,000 (its solver works on pairs of rows) and the k-means
tree, which pyod has no peer for, on 200,000 (a hundred boosted trees a
column in every leaf).

Usage: ``python benchmarks/bench_detector_memory.py [N_ROWS] [--with-cblof]``
"""

import gc
import sys
import time
import warnings

import numpy as np
from sklearn.preprocessing import StandardScaler

from bench_scale import PeakMemory
from kelvra.data.outlier_detection import KvOD

ARGS = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
N_ROWS = int(ARGS[0]) if ARGS else 1_000_000


def make_matrix(n_rows, seed=0):
    gen = np.random.default_rng(seed)
    x = np.empty((n_rows, 52))
    x[:, :40] = gen.normal(size=(n_rows, 40))
    x[:, 40:49] = gen.integers(0, 7, size=(n_rows, 9))
    x[:, 49:] = np.eye(3)[gen.integers(0, 3, size=n_rows)]
    return x


def measured(call):
    gc.collect()
    with PeakMemory() as memory:
        start = time.perf_counter()
        result = call()
        seconds = time.perf_counter() - start
    return seconds, memory.growth, result


# Rows the detectors whose work grows faster than the rows run on.
FEWER_ROWS = {"knn": 50_000, "ocsvm": 20_000, "cbtree": 200_000}
# Detectors whose scores are pyod's own.
SAME_SCORES = ("ecod", "hbos", "knn", "ocsvm")


def pyod_peers():
    from pyod.models.cblof import CBLOF
    from pyod.models.ecod import ECOD
    from pyod.models.hbos import HBOS
    from pyod.models.iforest import IForest
    from pyod.models.knn import KNN
    from pyod.models.ocsvm import OCSVM
    from pyod.models.pca import PCA

    peers = {"ecod": ("ECOD", lambda x, scaled: ECOD().fit(x).decision_scores_),
             "hbos": ("HBOS", lambda x, scaled: HBOS().fit(scaled()).decision_scores_),
             "if": ("IForest", lambda x, scaled: IForest(random_state=0).fit(scaled()).decision_scores_),
             "pca": ("PCA", lambda x, scaled: PCA().fit(scaled()).decision_scores_)}
    if "--with-cblof" in sys.argv:
        peers["cb"] = ("CBLOF", lambda x, scaled: CBLOF(random_state=0).fit(scaled()).decision_scores_)
    # pyod's KNN scores the largest of the k distances by default; the detector their mean.
    peers["knn"] = ("KNN", lambda x, scaled: KNN(method="mean").fit(scaled()).decision_scores_)
    # pyod's one-class SVM sets gamma "auto"; the detector keeps scikit-learn's "scale".
    peers["ocsvm"] = ("OCSVM", lambda x, scaled: OCSVM(gamma="scale").fit(scaled()).decision_scores_)
    peers["cbtree"] = ("KMTree", None)
    return peers


def main():
    warnings.simplefilter("ignore")
    whole = make_matrix(N_ROWS)
    print(f"{N_ROWS:,} x {whole.shape[1]} matrix, {whole.nbytes / 2**30:.2f} GB")

    for key, (peer_name, peer) in pyod_peers().items():
        x = whole[:min(FEWER_ROWS.get(key, N_ROWS), N_ROWS)]
        small = x[:2000]

        def scaled():
            return StandardScaler().fit_transform(x)

        KvOD[key]().fit(small)  # libraries load and compile what they keep before the timing
        seconds, growth, detector = measured(lambda: KvOD[key]().fit(x))
        text = (f"{peer_name:8s} {len(x):>9,} rows: kelvra {seconds:7.2f} s, peak +{growth / 2**30:.2f} GB "
                f"({growth / x.nbytes:.1f}x the matrix)")
        if peer is None:
            print(text + "; pyod has no such detector")
            continue
        peer(small, lambda: StandardScaler().fit_transform(small))
        peer_seconds, peer_growth, peer_scores = measured(lambda: peer(x, scaled))
        note = ""
        if key in SAME_SCORES:
            worst = float(np.max(np.abs(detector.score - peer_scores) / np.maximum(np.abs(peer_scores), 1e-300)))
            note = f"; largest relative difference of the scores {worst:.1e}"
        print(f"{text}; pyod {peer_seconds:7.2f} s, peak +{peer_growth / 2**30:.2f} GB "
              f"({peer_growth / x.nbytes:.1f}x); time ratio {peer_seconds / seconds:.2f}x{note}")
        del detector, peer_scores


if __name__ == "__main__":
    main()
