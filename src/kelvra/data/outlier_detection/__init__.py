"""Outlier detectors and the detector table ``KvOD``.

``KvOD[key](**settings)`` builds an unfitted detector from the settings of
the outlier-detector parameter table: flags may arrive as the editor texts
"True"/"False" and the clustering method as its label, both converted here.
Every detector offers ``fit(X)``, the training scores ``score`` (larger
means more outlying) and ``predict(X=None, scale=True, threshold=0.9)``.
"""

from ...exceptions import KelvraError
from .centroid_fork import CentroidFork
from .detectors import KvClusterLOF, KvECOD, KvHBOS, KvIsolationForest, KvKNN, KvPCA
from .ocsvm import OneClassSVM

# Detector key -> display name, in the order of the parameter table.
od_name_items = {
    "if": "Isolation Forest",
    "cb": "Cluster-Based LOF",
    "pca": "PCA",
    "cbtree": "K-Means Tree",
    "knn": "KNN",
    "hbos": "HBOS",
    "ocsvm": "One-Class SVM",
    "ecod": "ECOD",
}

_FLAGS = ("standardization", "bootstrap", "use_weights", "whiten")
_CLUSTERING_METHODS = {"KMeans": "kmeans", "Gaussian Mixture Model": "gmm"}


def _settings(settings):
    """Editor texts turned into the values the constructors take."""
    converted = dict(settings)
    for name in _FLAGS:
        value = converted.get(name)
        if isinstance(value, str):
            if value not in ("True", "False"):
                raise KelvraError(f'{name} should be "True" or "False".')
            converted[name] = value == "True"
    method = converted.get("clustering_method")
    if isinstance(method, str):
        converted["clustering_method"] = _CLUSTERING_METHODS.get(method, method)
    return converted


def _builder(detector_class):
    def build(**settings):
        return detector_class(**_settings(settings))

    build.__name__ = build.__qualname__ = f"build_{detector_class.__name__}"
    build.__doc__ = f"An unfitted {detector_class.__name__} from table settings."
    return build


# Detector key -> class, in the order of the parameter table.
DETECTOR_CLASSES = {
    "if": KvIsolationForest,
    "cb": KvClusterLOF,
    "pca": KvPCA,
    "cbtree": CentroidFork,
    "knn": KvKNN,
    "hbos": KvHBOS,
    "ocsvm": OneClassSVM,
    "ecod": KvECOD,
}

KvOD = {key: _builder(detector_class) for key, detector_class in DETECTOR_CLASSES.items()}

__all__ = ["DETECTOR_CLASSES", "KvOD", "od_name_items", "CentroidFork", "OneClassSVM", "KvIsolationForest", "KvClusterLOF",
           "KvPCA", "KvKNN", "KvHBOS", "KvECOD"]
