"""The four fairness metrics of many group pairs, on the native group-sums engine.

The engine (``kelvra._core.fairness``) returns per pair, segment and threshold
the weighted sums of the two groups; the ratio rules and their zero guards are
applied here, vectorised:

- adverse impact, precision and recall ratios: (pro_num / pro_base) /
  (ref_num / ref_base); undefined (NaN) when a denominator is 0 (the
  reference group has no row in the numerator selection, or the protected
  group none in the base selection), and exactly 0 when only the protected
  numerator is 0;
- standardized mean difference: 0 when a group's weight or the standard
  deviation is 0, otherwise the difference of the weighted means over the
  standard deviation, in percent.

The group columns are the only weights; a NaN weight counts as 0.
"""

import numpy as np
import pandas as pd

from ..._core import fairness as _engine
from .segments import segment_codes, segment_rows
from ...utils.weight_units import magnitude_exponent

RATIO_METRICS = ("adverse_impact_ratio", "precision_ratio", "recall_ratio")
MEAN_DIFFERENCE = "standardized_mean_difference"


def weight_columns(groups):
    """The weight columns as 1-D float views: a 2-D (n, G) array or a sequence of columns."""
    if isinstance(groups, np.ndarray) and groups.ndim == 2:
        return [groups[:, g] for g in range(groups.shape[1])]
    return [np.asarray(column, dtype=float) for column in groups]


# A group column whose largest weight lies past these is moved into [0.5, 1) by a power of two.
_FAR_ABOVE, _FAR_BELOW = 2.0**64, 2.0**-64


def unit_weights(column):
    """A group's weights in a unit near 1: the column itself, or the column times a power of two.

    Every metric reads a group's column only through ratios of its own sums
    (rates and weighted means), which a common factor of the column leaves as
    they are; a power of two changes no digit of a weight.  Weights in far
    units (1e306 each) would otherwise overflow their sums, or their products
    with the score, and read as undefined.
    """
    column = np.asarray(column, dtype=float)
    # fmax skips NaN (a weight of 0); a column of NaN alone keeps NaN and is left as it is.
    top = np.fmax.reduce(column) if column.size else np.nan
    if not np.isfinite(top) or top <= 0 or _FAR_BELOW <= top < _FAR_ABOVE:
        return column
    return np.ldexp(column, -int(np.frexp(top)[1]))


def unit_scores(score):
    """Scores in a unit near 1: the scores themselves, or the scores times a power of two.

    The standardized mean difference is a difference of means over the
    standard deviation, which a common factor of the scores leaves as it is;
    a power of two changes no digit.  The deviation squares scores past about
    1e154 to inf and below about 1e-154 to 0, and the difference would read
    as 0 (no difference) by the guard of a zero or undefined spread.
    """
    score = np.asarray(score, dtype=float)
    exponent = magnitude_exponent(score)
    return score if exponent == 0 else np.ldexp(score, -exponent)


def ratio_values(metric, score, positive, groups, reference, protected, thresholds, favorable_class=1,
                 codes=None, n_segments=1):
    """Ratios of every pair: (values[T, P, S], reported[T, S], guarded[T, P, S]).

    Every segment with rows is reported, whether or not it has a row in the
    metric's base selection: a segment with none there has an undefined
    ratio (NaN), which is said, not left out; ``guarded`` marks the values set to exactly 0 (a protected numerator of 0);
    undefined ratios are NaN.
    """
    sums, base_rows = _engine.ratio_sums(
        metric, np.asarray(score, dtype=float), positive, weight_columns(groups),
        np.asarray(reference, dtype=np.int64), np.asarray(protected, dtype=np.int64),
        np.atleast_1d(np.asarray(thresholds, dtype=float)), favorable_class, codes, n_segments)
    pro_num, pro_base, ref_num, ref_base = np.moveaxis(sums, -1, 0)
    # Zero in a denominator makes the ratio undefined, not 0: a reference group
    # without any favourable row would otherwise read as the worst disparity.
    undefined = (ref_num == 0) | (pro_base == 0)
    zero = (pro_num == 0) & ~undefined
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = (pro_num / pro_base) / (ref_num / ref_base)
    # The segment codes number only segments that hold rows, so each one is reported.
    reported = np.ones(base_rows.shape, dtype=bool)
    return np.where(undefined, np.nan, np.where(zero, 0.0, ratio)), reported, zero


def group_weights(groups, reference, protected, codes=None, n_segments=1):
    """The weight of every pair's reference and protected group per segment: (reference[P, S], protected[P, S]).

    The adverse impact ratio's bases are the groups' whole weights, whatever
    the scores: the same engine sums them.
    """
    columns = weight_columns(groups)
    sums, _ = _engine.ratio_sums(
        "adverse_impact_ratio", np.zeros(len(columns[0]) if columns else 0), None, columns,
        np.asarray(reference, dtype=np.int64), np.asarray(protected, dtype=np.int64), np.zeros(1), 1, codes,
        n_segments)
    return sums[0, :, :, 3], sums[0, :, :, 1]


def mean_difference_values(score, groups, reference, protected, codes=None, n_segments=1, per_segment=False):
    """Standardized mean differences in percent: (values[P, S], reported[S], guarded[P, S]).

    Per segment, an undefined standard deviation (a single row) counts as 0,
    so the guard gives 0, and a segment where a group has no rows is
    undefined (NaN): there is no mean to compare, and 0 would read as a
    measured "no difference". Over the whole table the standard deviation
    stays NaN and so does the result, unless a group is empty.
    """
    sums, rows, std = _engine.mean_difference_sums(
        unit_scores(score), weight_columns(groups), np.asarray(reference, dtype=np.int64),
        np.asarray(protected, dtype=np.int64), codes, n_segments)
    if per_segment:
        std = np.nan_to_num(std, nan=0.0)
    pro_sum, ref_sum, pro_outcome, ref_outcome = np.moveaxis(sums, -1, 0)
    zero = (pro_sum == 0) | (ref_sum == 0) | (std == 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        smd = (pro_outcome / pro_sum - ref_outcome / ref_sum) / std * 100
    values = np.where(zero, 0.0, smd)
    if per_segment:
        empty = (pro_sum == 0) | (ref_sum == 0)
        values = np.where(empty, np.nan, values)
        zero = zero & ~empty
    return values, rows > 0, zero


def whole_table_number(value, zero_rule):
    """One whole-table result: the integer 0 under the zero rule, else a float."""
    return 0 if zero_rule else float(value)


def true_class_flags(label):
    """0/1 flags of the true class 1 (pandas equality: a text target never equals 1)."""
    return pd.Series(np.asarray(label, dtype=object)).eq(1).to_numpy(dtype=np.uint8)


def one_pair_metric(metric, score, positive, reference_index, protected_index, segment):
    """One pair's metric on the engine: a number, or the per-segment rows when ``segment`` is given."""
    columns = [unit_weights(reference_index), unit_weights(protected_index)]
    n = len(score)
    segments = None if segment is None else segment_codes(segment, pd.RangeIndex(n))
    codes = None if segments is None else segments.codes
    n_segments = 1 if segments is None else segments.count
    if metric == MEAN_DIFFERENCE:
        values, reported, guarded = mean_difference_values(
            score, columns, [0], [1], codes, n_segments, per_segment=segments is not None)
    else:
        # The score is already the 0/1 selection, so the threshold 0.5 keeps it as it is.
        values, reported, guarded = ratio_values(metric, score, positive, columns, [0], [1], [0.5], 1,
                                                 codes, n_segments)
        values, reported, guarded = values[0], reported[0], guarded[0]
    if segments is None:
        return whole_table_number(values[0, 0], guarded[0, 0])
    return segment_rows(segments, values[0], reported)
