"""The feature re-binning study: binning entries, configurations, re-binned columns, table and figure.

A binning entry {"type", "value"} says how one feature may be coarsened:
"quantile"/"uniform" with a (fewest, most) range of bin counts, or "custom"
with a (lower, upper) value range whose values collapse to their mean.  A
configuration picks one option per feature; the study tries every
combination.  Each feature is re-binned from its own test values only, so its
re-binned columns are computed once per option and a configuration merely
assembles them.
"""

import numbers
import warnings
from collections.abc import Mapping, Sequence
from itertools import product

import numpy as np
import pandas as pd

from ...utils.figures import new_figure, show_figure
from ..._core import binstats as _binstats
from ...diagnoser.fairness.records import put_caption
from ...diagnoser.utils import Bucketing
from ...exceptions import KelvraError
from ...utils.validation import is_finite_number, shown_value

# Each configuration costs one prediction over all test rows.
MAX_BINNING_CONFIGURATIONS = 1000
BIN_COUNT_METHODS = ("quantile", "uniform")
CUSTOM = "custom"
ORIGINAL = "original"


class BinningEntry:
    """One checked entry: the feature, its column, method, options and custom range."""

    def __init__(self, feature, column, method, value):
        self.feature = feature
        self.column = column
        self.method = method
        self.value = value
        # A range, not a list: its length is known from the two ends, so a
        # (2, 10**9) entry is counted and refused before anything is built.
        if method == CUSTOM:
            self.options = range(1, 2)
        else:
            self.options = range(int(value[0]), int(value[1]) + 1)
        self.count = bin_count_span(self.options.start, self.options.stop - 1)


def bin_count_span(lower, upper):
    """How many bin counts lower .. upper holds (0 when lower exceeds upper), read from the two ends.

    ``len(range(...))`` would overflow past 64 bits; this is exact for any integers.
    """
    return max(0, upper - lower + 1)


# Past this a count is told by its size: its digits would fill the message.
_WRITTEN_COUNT_CEILING = 10**18


def _count_text(count, separator):
    """A count as a message writes it: whole ("1,001" with the separator ","), or "more than 10**18"."""
    if count > _WRITTEN_COUNT_CEILING:
        return "more than 10**18"
    return f"{count:,}" if separator else str(count)


def _is_count(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool) and value >= 0


def _is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and is_finite_number(value)


def check_entries(binning_dict, feature_names, feature_types):
    """The checked entries of ``binning_dict`` in its order; any bad entry is refused before any work."""
    if not isinstance(binning_dict, Mapping):
        raise KelvraError("binning_dict should be a dict of feature name to binning entry.")
    entries = []
    for feature, entry in binning_dict.items():
        if feature not in feature_names:
            raise KelvraError(f"{shown_value(feature, quote=True)} is not a feature of the model.")
        column = list(feature_names).index(feature)
        if feature_types is not None and feature_types[column] == "categorical":
            raise KelvraError(f'"{feature}" is categorical; only numerical features can be re-binned.')
        if not isinstance(entry, Mapping) or "type" not in entry or "value" not in entry:
            raise KelvraError(f'The binning entry of "{feature}" should be a dict with "type" and "value".')
        method, value = entry["type"], entry["value"]
        if method not in (*BIN_COUNT_METHODS, CUSTOM):
            raise KelvraError(f'The binning method of "{feature}" should be "quantile", "uniform" or "custom".')
        valid = isinstance(value, (Sequence, np.ndarray)) and not isinstance(value, str) and len(value) == 2
        if method == CUSTOM:
            if not (valid and all(_is_number(v) for v in value)):
                raise KelvraError(f'The custom range of "{feature}" should be a (lower, upper) pair of finite numbers '
                                  "within the float range.")
            check_custom_range(feature, value)
        elif not (valid and all(_is_count(v) for v in value)):
            raise KelvraError(f'The bin counts of "{feature}" should be a (fewest, most) pair of integers >= 0.')
        entries.append(BinningEntry(feature, column, method, value))
    if any(entry.count == 0 for entry in entries):
        # A range with no bin count leaves no combination: no option of any feature is
        # tried, so none is built (the other ranges may be of any size).
        for entry in entries:
            entry.options, entry.count = range(0), 0
    return entries


def check_custom_range(feature, value):
    """Refuse a custom range that is empty: merging the values from lower to upper needs lower below upper
    (an empty one leaves the data as it is, a configuration equal to the original)."""
    lower, upper = value
    if not lower < upper:
        raise KelvraError(f'The custom range of "{feature}" is empty ({shown_value(lower)} to {shown_value(upper)}): '
                          "its lower bound should be below its upper bound, as the values between them are merged "
                          "into one bin.")


def configuration_count(entries):
    """1 (the original data) plus the number of option combinations, without listing them."""
    combinations = 1
    for entry in entries:
        combinations *= entry.count
    return 1 + combinations


def check_count(entries, limit=None):
    limit = MAX_BINNING_CONFIGURATIONS if limit is None else limit
    count = configuration_count(entries)
    if count > limit:
        raise KelvraError(f"Too many binning configurations: {_count_text(count, '')} (at most {limit}); "
                          "narrow the bin-count ranges.")
    return count


def settings(entries):
    """["original"] followed by every combination, the first feature's option changing slowest."""
    return [ORIGINAL, *product(*[entry.options for entry in entries])]


def made_columns(entries, setting):
    """The columns a configuration gives new values in every row: those re-binned into bins.

    A column kept as it is (bin count 0) copies the rows' own cells, and a custom range only the values inside
    it: neither is made, so a reader that builds the rows from their description checks them cell by cell.
    """
    return [entry.column for entry, option in zip(entries, setting) if entry.method != CUSTOM and option != 0]


def sorted_values(x, entry):
    """The feature's test values in ascending order, for the bin edges of all of an entry's bin counts; None
    where they are cut from the column itself (a custom range, fewer than two bin counts of two or more, a
    negative zero among the values)."""
    if entry.method == CUSTOM or entry.options.stop - max(entry.options.start, 2) < 2:
        return None
    values = np.asarray(x[:, entry.column], dtype=float)
    if np.signbit(values[values == 0]).any():
        return None
    return np.sort(values)


def rebinned_column(x, entry, option, feature_names, feature_types, ordered=None):
    """(column, codes): the feature's test column under one option (0: as it is; 1: its mean; n: bin
    means; custom) and, when the option leaves a few values, each row's bin (None otherwise).

    ``ordered``: ``sorted_values`` of the entry, sorted once for the edges of every bin count.
    """
    values = np.asarray(x[:, entry.column], dtype=float)
    if entry.method == CUSTOM:
        lower, upper = entry.value
        inside = (values >= lower) & (values <= upper)
        if not inside.any():
            return values, None
        out = values.copy()
        out[inside] = values[inside].mean()
        return out, None
    if option == 0:
        return values, None
    if len(values) == 0:
        return values, np.zeros(0, dtype=np.int64)
    if option == 1:
        return np.full_like(values, values.mean()), np.zeros(len(values), dtype=np.int64)
    # The cut of Bucketing(...).get_group_idx; one native pass gives each row's bucket and each bucket's
    # count and sum (in row order, so the means equal numpy's bincount ones to the bit).
    bucketing = Bucketing(feature=entry.feature, method=entry.method, n_bins=option,
                          feature_names=list(feature_names), feature_types=feature_types)
    values, edges = bucketing.numeric_edges(x, ordered)
    bucket, counts, sums = _binstats.bucket_sums(values, edges[1:-1])
    means = np.divide(sums, counts, out=np.zeros_like(sums), where=counts > 0)
    occupied = counts > 0
    return means[bucket], (np.cumsum(occupied) - 1)[bucket]


def empty_custom_ranges_note(entries, x, shown_range):
    """The note on custom ranges that hold no value of their feature's test rows; None when each holds one.

    Such a range merges nothing: every configuration with it equals the one without it.
    """
    empty = []
    for entry in entries:
        if entry.method != CUSTOM:
            continue
        lower, upper = entry.value
        values = np.asarray(x[:, entry.column], dtype=float)
        if not ((values >= lower) & (values <= upper)).any():
            empty.append(f'{sequence_text(shown_range(entry.feature, entry.value))} of "{entry.feature}"')
    if not empty:
        return None
    one = len(empty) == 1
    return (f"The custom range{'' if one else 's'} {', '.join(empty)} {'holds' if one else 'hold'} no value of the "
            f"test rows: {'it merges' if one else 'they merge'} nothing, and the configurations with "
            f"{'it' if one else 'them'} equal those without. Choose a range around the values to merge.")


def _number_text(value):
    return repr(value.item() if isinstance(value, np.generic) else value)


def sequence_text(value):
    """A pair as written in sequence notation: (0.5, 2.25), or [0.5, 2.25] for a list."""
    inner = ", ".join(_number_text(v) for v in value)
    return f"[{inner}]" if isinstance(value, list) else f"({inner})"


def as_given(feature, value):
    """A custom range written as the entry holds it (model units)."""
    return value


def configuration_text(entries, setting, shown_range=as_given):
    """"A: 2, B: 1" (bin counts) or "A: (0.5, 2.25)" (a custom range), "" with no feature.

    ``shown_range(feature, value)`` gives a custom range as it is written (the data's units).
    """
    if setting == ORIGINAL:
        return ORIGINAL
    parts = []
    for entry, option in zip(entries, setting):
        shown = sequence_text(shown_range(entry.feature, entry.value)) if entry.method == CUSTOM else str(option)
        parts.append(f"{entry.feature}: {shown}")
    return ", ".join(parts)


def range_text(feature, entry, shown_range=as_given):
    """The "Range" cell of the binning table: "Custom: (0.5, 2.25)" or "n_bins: {2, 3, 4}"."""
    value = entry["value"]
    if entry["type"] == CUSTOM:
        return "Custom: " + sequence_text(shown_range(feature, value))
    lower, upper = value[0], value[1]
    span = range(lower, upper + 1)  # a non-integer end fails here, as it always has
    count = bin_count_span(span.start, span.stop - 1)
    if count > MAX_BINNING_CONFIGURATIONS:
        raise KelvraError(f'The bin counts of "{feature}" span {_count_text(count, ",")} counts, past the '
                          f"{MAX_BINNING_CONFIGURATIONS:,} configurations a study can try; narrow the range.")
    counts = list(span)
    return "n_bins: " + ("{" + ", ".join(str(c) for c in counts) + "}" if counts else "set()")


def data_units_range(to_original):
    """``shown_range`` writing a custom range (model units) in the data's own units through ``to_original``.

    A range that is not two finite numbers is written as given. Mapped back,
    the ends carry float noise (27.680000000000003): fifteen significant digits are kept.
    """
    def shown(feature, value):
        if not (isinstance(value, (list, tuple)) and len(value) == 2 and all(_is_number(v) for v in value)):
            return value
        mapped, _ = to_original(feature, np.asarray(value, dtype=float))
        ends = [float(f"{float(v):.15g}") for v in np.asarray(mapped, dtype=float).ravel()]
        return ends if isinstance(value, list) else tuple(ends)
    return shown


# --------------------------------------------------------------------------- result table


def study_table(binning_output, fairness_column, performance_metric):
    """One row per configuration: "ID", "Configuration", "<label> | <metric>" per pair, the performance.

    The search lists the configurations in turn, each with the same pairs in the same order: the table is
    then its columns laid out by configuration. Any other layout is pivoted.
    """
    laid_out = _by_configuration(binning_output, fairness_column, performance_metric)
    if laid_out is None:
        return _pivoted_study_table(binning_output, fairness_column, performance_metric)
    n_configs, n_pairs, labels = laid_out
    # The pairs in the order they were given (as the metrics table lists them).
    order = np.argsort(binning_output["Group Index"].to_numpy()[:n_pairs], kind="stable")
    fairness = binning_output[fairness_column].to_numpy().reshape(n_configs, n_pairs)
    performance = binning_output[performance_metric].to_numpy().reshape(n_configs, n_pairs)
    ids = binning_output["Configuration ID"].to_numpy()[::n_pairs]
    texts = binning_output["Configuration"].to_numpy(dtype=object)[::n_pairs].copy()
    texts[ids == 0] = "Original"
    columns = {"ID": ids, "Configuration": pd.array(texts, dtype=binning_output["Configuration"].dtype)}
    for place in order:
        columns[f"{labels[place]} | {fairness_column}"] = fairness[:, place]
    columns[performance_metric] = performance[:, order[-1]]
    return pd.DataFrame(columns)


def _by_configuration(binning_output, fairness_column, performance_metric):
    """(configurations, pairs, each pair's label) when ``binning_output`` is laid out as the search builds it:
    configurations in rising ID order, each one block of rows holding one configuration text and the first
    block's pairs in its order, in the column kinds it builds; None otherwise."""
    n = len(binning_output)
    if not n:
        return None
    kinds = binning_output.dtypes
    if not (kinds["Configuration ID"] == np.int64 and kinds["Group Index"] == np.int64
            and kinds["Configuration"] == "str" and kinds["Group Category"] == "str"
            and kinds[fairness_column] == np.float64 and kinds[performance_metric] == np.float64):
        return None
    ids = binning_output["Configuration ID"].to_numpy()
    n_pairs = int((ids == ids[0]).sum())
    if n % n_pairs:
        return None
    n_configs = n // n_pairs
    blocks = ids.reshape(n_configs, n_pairs)
    if not ((blocks == blocks[:, :1]).all() and (np.diff(blocks[:, 0]) > 0).all()):
        return None
    texts = binning_output["Configuration"].to_numpy(dtype=object).reshape(n_configs, n_pairs)
    index = binning_output["Group Index"]
    category = binning_output["Group Category"]
    if not ((texts == texts[:, :1]).all()
            and (index.to_numpy().reshape(n_configs, n_pairs) == index.to_numpy()[:n_pairs]).all()
            and (category.to_numpy(dtype=object).reshape(n_configs, n_pairs)
                 == category.to_numpy(dtype=object)[:n_pairs]).all()):
        return None
    index, category = index.iloc[:n_pairs], category.iloc[:n_pairs]
    # A category studied in more than one pair is told apart by its pair's index.
    indices_of = {}
    for i, name in zip(index.tolist(), category.tolist()):
        indices_of.setdefault(name, set()).add(i)
    if any(len(seen) != 1 for seen in indices_of.values()):
        labels = (index.astype(str) + "-" + category.astype(str)).tolist()
    else:
        labels = category.astype(str).tolist()
    if len(set(labels)) != n_pairs:
        return None  # a pair listed twice: the pivot says so
    return n_configs, n_pairs, labels


def _pivoted_study_table(binning_output, fairness_column, performance_metric):
    """``study_table`` by pivoting the fairness and the performance over the pairs' labels."""
    table = binning_output.drop(columns=["Reference Group", "Protected Group"])
    pairs = table[["Group Index", "Group Category"]].drop_duplicates()
    if (pairs.groupby("Group Category", sort=False).size() != 1).any():
        table["Group Config"] = table["Group Index"].astype(str) + "-" + table["Group Category"].astype(str)
        label = "Group Config"
    else:
        label = "Group Category"
    table[label] = table[label].astype(str)
    keys = ["Configuration ID", "Configuration"]
    # The pairs in the order they were given (as the metrics table lists them), not the pivot's sorted order.
    given_order = list(dict.fromkeys(table.sort_values("Group Index", kind="stable")[label]))
    fairness = table.pivot(index=keys, columns=label, values=fairness_column)[given_order]
    fairness.columns = [f"{name} | {fairness_column}" for name in fairness.columns]
    performance = table.pivot(index=keys, columns=label, values=performance_metric)[given_order]
    result = fairness.reset_index()
    result[performance_metric] = performance.iloc[:, -1].to_numpy()
    result = result.rename(columns={"Configuration ID": "ID"})
    result.loc[result["ID"] == 0, "Configuration"] = "Original"
    return result.reset_index(drop=True)


# --------------------------------------------------------------------------- figure


def check_highlight(highlight, n_configurations=None):
    """Refuse a highlighted configuration that is no ID of one; ``n_configurations`` None: no study to count."""
    if highlight is None:
        return
    if n_configurations is None:
        # Given to another study, the ID is still checked as the re-binning study would, short of its count.
        if isinstance(highlight, bool) or not isinstance(highlight, numbers.Integral) or highlight < 0:
            raise KelvraError("binning_highlight should be a configuration ID, an integer from 0.")
        return
    if isinstance(highlight, bool) or not isinstance(highlight, numbers.Integral) \
            or not 0 <= highlight < n_configurations:
        raise KelvraError(f"binning_highlight should be a configuration ID from 0 to {n_configurations - 1}.")


def _mark(ax, x, y, color):
    """A square marker over a point; scatter draws the pixel marker "," as a square and says so."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="The pixel maker")
        ax.scatter(x, y, color=color, s=40, marker=",")


def _draw_pair(ax, fairness, performance, ids, show_original, highlight):
    def label(i, text):
        ax.annotate(str(text), (fairness[i], performance[i]), fontsize=12)

    if not show_original:
        fairness, performance, ids = fairness[1:], performance[1:], ids[1:]
        ax.scatter(fairness, performance)
        if highlight is None or highlight == 0:
            for i, config in enumerate(ids):
                label(i, config)
        else:
            ax.scatter(fairness[highlight - 1], performance[highlight - 1])
            label(highlight - 1, highlight)
        return
    ax.scatter(fairness, performance)
    _mark(ax, fairness[0], performance[0], "grey")
    if highlight is None:
        for i, config in enumerate(ids):
            label(i, config)
    elif highlight == 0:
        _mark(ax, fairness[0], performance[0], "red")
        label(0, highlight)
    else:
        ax.scatter(fairness[highlight], performance[highlight])
        label(highlight, highlight)


def plot_binning(binning_output, fairness_column, performance_metric, show_original, highlight, figsize,
                 caption=None):
    """One panel per pair (two a row): every configuration as fairness against performance, labelled by ID;
    ``caption`` above them."""
    # The table holds a few rows: its columns are read once, each pair's rows picked from them.
    categories = binning_output["Group Category"].to_numpy(dtype=object)
    protecteds = binning_output["Protected Group"].to_numpy(dtype=object)
    indices = binning_output["Group Index"].to_numpy(dtype=object)
    fairness = binning_output[fairness_column].to_numpy(dtype=float)
    performance = binning_output[performance_metric].to_numpy(dtype=float)
    ids = binning_output["Configuration ID"].to_numpy()
    # The distinct (category, protected group) pairs in the order they first come.
    pairs = [list(pair) for pair in dict.fromkeys(zip(categories.tolist(), protecteds.tolist()))]
    n_rows = (len(pairs) - 1) // 2 + 1
    figsize = (12, n_rows * 9 / 2) if figsize is None else figsize
    fig, axes = new_figure(figsize, n_rows, 2, squeeze=False, ticks_when_needed=True)
    if 2 * n_rows != len(pairs):
        axes[-1][-1].axis("off")
    for k, (category, protected) in enumerate(pairs):
        rows = np.flatnonzero((protecteds == protected) & (categories == category))
        ax = axes[k // 2][k % 2]
        _draw_pair(ax, fairness[rows], performance[rows], ids[rows], bool(show_original), highlight)
        ax.set_title(f"Group: {indices[rows[0]]} ({categories[rows[0]]})", fontsize=15)
        ax.set_xlabel(fairness_column, fontsize=12)
        ax.set_ylabel(performance_metric, fontsize=12)
    put_caption(fig, caption)
    fig.set_layout_engine("tight")
    show_figure(fig)
    return fig
