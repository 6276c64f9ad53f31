"""The help text of the fairness options that the fairness services share, written once."""

import inspect

GROUPS = '''Groups, three lists of the same length, one pair per position (kept by
the service for later calls; a reference group is used once):

group_category : the column of each pair, e.g. ["gender", "age"].
reference_group, protected_group : the two groups of each pair: a
    category of a categorical column ("male"), or a (lower, upper)
    range of a numerical one, lower included, upper excluded ((20, 40)).
weighted : positions of the pairs given by weights, e.g. [1]: their
    two groups name columns of non-negative row weights, and their
    ``group_category`` is the label of the pair.'''

OUTCOME = '''favorable_class : 1 (default) or 0, the class counted as favourable;
    None means 1.  A classifier's class may be given by the target's
    label as well: the labels are coded in their sorted order, so with
    "No" and "Yes" class 1 is "Yes" (data_prepare's table says which).
favorable_threshold : the prediction at or above which a row's outcome
    is class 1 (default 0.5); None means 0.5.  Both are the call's own
    in every view: the setting stored on the service (set_favorable, a
    dashboard's setting page) is not read, and each figure's title line
    says the class and cut-off computed with.
metric_threshold : a number, the line drawn on the metric's figure.
segment_feature : a feature or the target, for "segmented".
segment_bins : 1 to 1,000 equal-count bins of a numerical
    ``segment_feature``, at most one a test row (default 5); a
    categorical one is cut by its categories.'''

PERFORMANCE = '''performance_metric : a metric of the task ("ACC", "AUC", "F1", ...;
    "MSE", "MAE", "R2"), default the first, for "thresholding" and "binning".'''

BINNING = '''thresholding_bins : 2 to 1,000 cut-offs of "thresholding" (default 20).
binning_dict : how "binning" may coarsen numerical features, a dict of
    feature name to an entry {"type": ..., "value": ...}: "quantile" or
    "uniform" with a (fewest, most) range of bin counts, or "custom"
    with a (lower, upper) range of values merged into their mean, in the
    units the model is given the feature (those of ``get_binning_bound``;
    the tables write the range in the data's units on the original scale),
    e.g. {"income": {"type": "quantile", "value": (2, 5)},
    "age": {"type": "custom", "value": (0.6, 0.9)}}.  Every combination
    of the features' options is one configuration.
binning_highlight : a configuration ID of "binning" to mark.
binning_original : bool, also plot configuration 0, the model without re-binning.
distance_metric : "PSI" (default), "WD1" or "KS", for "data_comparing".'''

FIGURE_SIZE = '''figsize : (width, height) in inches, 1 to 5,000 pixels a side at the
    figure's dpi (0.01 to 50 inches at 100 dpi).'''


def with_options(doc, *texts):
    """A dispatcher's docstring followed by the shared option texts."""
    return "\n\n".join([inspect.cleandoc(doc)] + list(texts))


__all__ = ["BINNING", "FIGURE_SIZE", "GROUPS", "OUTCOME", "PERFORMANCE", "with_options"]
