"""The columns a fairness study may cut into segments, and how many bins: one rule for the services and pages."""

import numpy as np
import pandas as pd

from ...data.class_names import class_namer
from ...exceptions import KelvraError
from ...utils.original_units import filled_rows_note, original_values
from ...utils.validation import SEGMENT_BINS_CEILING, Rule, shown_value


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


def prepared_segment_column(pipeline, column):
    """(column, note): a segment feature's test values with each missing one as the preparation filled it.

    The model scores a row without a value at the value preparation gave it
    (a number's median, a category's own level for missing values), and so
    does ``segmented_diagnose``: the segment the row falls in is that one, and
    the note says how many rows were filled and where they count.  A column
    without missing values, or one the pipeline cannot map back, comes back
    as it is (with no note).
    """
    missing = column.isna().to_numpy()
    feature = column.name
    names = list(pipeline.get_feature_names())
    to_original = getattr(pipeline, "transform_original", None)
    if not missing.any() or feature not in names or not callable(to_original):
        return column, None
    model_values = np.asarray(pipeline.get_removed_data()[0], dtype=float)[missing, names.index(feature)]
    filled = original_values(to_original, feature, model_values)
    if isinstance(column.dtype, pd.CategoricalDtype) and column.dtype.ordered:
        # An ordered category keeps its order, which orders its segments; the level given to missing values
        # comes last, where preparation codes it.
        added = [level for level in dict.fromkeys(filled) if level not in column.cat.categories]
        column = column.cat.add_categories(added)
    elif filled.dtype == object:
        column = column.astype(object)
    elif pd.api.types.is_integer_dtype(column.dtype) and not np.all(np.mod(filled, 1) == 0):
        # A nullable integer column filled at a median between two integers (0.5) holds it as a float.
        column = pd.Series(column.to_numpy(dtype=float, na_value=np.nan), index=column.index, name=column.name)
    else:
        column = column.copy()
    column[missing] = filled
    count, total = int(missing.sum()), len(missing)
    if filled.dtype == object:
        levels = ", ".join(dict.fromkeys(shown_value(level, quote=True) for level in filled))
        return column, (f'{count:,} of the {total:,} test rows {"has" if count == 1 else "have"} no value of '
                        f'{shown_value(feature, quote=True)}; {"it is" if count == 1 else "they are"} counted '
                        f"in the level {levels}, as prepared.")
    positions = pipeline.dataset.part_offsets("test")
    return column, filled_rows_note(pipeline, [feature], [("test", positions)], pipeline.get_data()[0])


def target_segments_named(table, dataset, segment_feature):
    """A segment table whose segments are a classification target's classes, named by code and label
    (``1 ("Yes")``), not 0.0/1.0; any other table as it is."""
    named = class_namer(dataset)
    if named is None or segment_feature != dataset.target_name or "Value" not in table.columns:
        return table
    values = pd.to_numeric(table["Value"], errors="coerce")
    if not values.isin([0.0, 1.0]).all():
        return table
    table = table.copy()
    table["Value"] = [named(int(v)) for v in values]
    return table
