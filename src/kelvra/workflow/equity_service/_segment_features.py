"""The columns a fairness study may cut into segments: one rule for the services and their pages."""

import numpy as np

from ...exceptions import KelvraError


def segment_features(dataset):
    """The model's features, then the target: the columns whose segments the study can score.

    Excluded columns (an id, say) are left out: the model never saw them.
    """
    return list(dataset.feature_names) + [dataset.target_name]


def check_segment_feature(table, meta_info, segment_feature, segment_bins):
    """Refuse a feature outside the test table, and a bin count the numerical cut cannot make.

    A categorical feature is cut by its categories: its ``segment_bins`` is not read.
    """
    if segment_feature not in table.columns:
        raise KelvraError(f'The segment feature "{segment_feature}" is not in the test table.')
    n = len(table)
    if meta_info.get(segment_feature) != "categorical" and (
            isinstance(segment_bins, bool) or not isinstance(segment_bins, (int, np.integer))
            or not 1 <= segment_bins <= n):
        raise KelvraError(f"segment_bins should be an integer from 1 to {n}, the number of test rows.")
