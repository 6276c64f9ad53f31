"""The columns a fairness study may cut into segments, and how many bins: one rule for the services and pages."""

import numpy as np

from ...exceptions import KelvraError
from ...utils.validation import SEGMENT_BINS_CEILING, Rule


def segment_features(dataset):
    """The model's features, then the target: the columns whose segments the study can score.

    Excluded columns (an id, say) are left out: the model never saw them.
    """
    return list(dataset.feature_names) + [dataset.target_name]


def segment_bins_error(n_rows):
    """The one refusal of a bin count: 1 to 1,000, and no more bins than test rows."""
    if n_rows < SEGMENT_BINS_CEILING:
        return KelvraError(f"segment_bins should be an integer from 1 to {max(n_rows, 1):,}, "
                           "the number of test rows.")
    return KelvraError(f"segment_bins should be an integer from 1 to {SEGMENT_BINS_CEILING:,}.")


def _is_integer(value):
    return not isinstance(value, (bool, np.bool_)) and isinstance(value, (int, np.integer))


class SegmentBins(Rule):
    """The dispatchers' check of ``segment_bins``: an integer up to the ceiling, refused in the words of the cut.

    0 passes here: a categorical segment feature is cut by its categories and
    does not read the count (the numerical cut refuses it, in the same words).
    """

    def __init__(self, n_rows):
        self.n_rows = n_rows

    def check(self, value, name):
        if not (_is_integer(value) and 0 <= value <= SEGMENT_BINS_CEILING):
            raise segment_bins_error(self.n_rows)


def check_segment_bins(segment_bins, n_rows):
    """Refuse a bin count the numerical cut cannot make: 1 to 1,000, at most one bin a row."""
    if not (_is_integer(segment_bins) and 1 <= segment_bins <= min(n_rows, SEGMENT_BINS_CEILING)):
        raise segment_bins_error(n_rows)


def check_segment_feature(table, meta_info, segment_feature, segment_bins):
    """Refuse a feature outside the test table, and a bin count the numerical cut cannot make.

    A categorical feature is cut by its categories: its ``segment_bins`` is not read.
    """
    if segment_feature not in table.columns:
        raise KelvraError(f'The segment feature "{segment_feature}" is not in the test table.')
    if meta_info.get(segment_feature) != "categorical":
        check_segment_bins(segment_bins, len(table))
