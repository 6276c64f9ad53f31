"""Pieces shared by the weak-spot slicers and the overfit detector.

- ``box_index``: the rows of one box (the one implementation behind both
  ``get_index`` methods);
- ``native_metric``: the name under which the native engine scores a metric,
  or None when only the Python scoring function can;
- ``weak_search`` / ``overfit_search``: the native histogram searches, their
  flat results turned back into the records the Python searches build;
- ``region_rows`` / ``score_rows``: membership and scores of regions;
- ``gap_key``, ``rule_record``, ``box_record``, ``merge_rules``, ``region_table``,
  ``require_predictions``: the records, table and checks both searches share;
- ``shift_reference``, ``distance_ranking``, ``shift_table``,
  ``settings_record``: the distance and distribution-shift records of the
  rows inside the regions against the others;
- ``step_curve``, ``region_raster``, ``density_bars``, ``padded_ylim``: the
  vectorised pieces of the weak-region and overfit-region figures (drawn by
  ``_region_figures``).

The native searches reproduce the numpy procedure exactly (same edges, same
masks, numpy's pairwise sums, the metrics engine for other metrics); a metric
defined by a scoring configuration has no native form and runs in Python.
"""

import numpy as np
import pandas as pd

from .._core import slicing as _engine
from ..exceptions import KelvraError
from ..utils.original_units import (bound_values, categories_between, categories_text, held_bounds, interval_text,
                                    is_categorical)

# Metrics the native engine scores by name, exactly as get_scoring_metric's
# functions do (both run on the weighted-metrics engine).
NATIVE_METRICS = ("MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier")


def box_index(fidx, x, lb1, ub1, lb2=None, ub2=None, right=False):
    """Ascending positions of the values of ``x`` inside the box.

    One slice feature (``fidx`` of length 1): lb1 <= x < ub1, or x <= ub1 when
    ``right`` is true. Two features: the same test on lb2/ub2 only; the caller
    passes the second feature's values of rows already inside the first
    interval.
    """
    if len(fidx) == 1:
        lower, upper = lb1, ub1
    else:
        lower, upper = lb2, ub2
    if right:
        mask = (x >= lower) & (x <= upper)
    else:
        mask = (x >= lower) & (x < upper)
    return np.where(mask)[0]


def positive_weights(sample_weight, idx=None):
    """The weights of the rows (all, or those at ``idx``) when they sum to more than 0, else None.

    The mean score that sets the threshold falls back to the unweighted mean
    when all weights sum to 0; a box or region of such rows has no score
    (``weightless``).
    """
    if sample_weight is None:
        return None
    w = sample_weight if idx is None else sample_weight[idx]
    return w if np.sum(w) > 0 else None


def weightless(sample_weight, idx):
    """Whether weights are given and the rows at ``idx`` weigh 0 in total.

    Rows of weight 0 count for nothing: such a box or region has no score
    (NaN), is never weak or overfit, and the region note says why. Scored
    unweighted instead, it would be ranked beside the weighted ones.
    """
    return sample_weight is not None and len(idx) > 0 and not np.sum(sample_weight[idx]) > 0


def native_metric(metric, score_name):
    """The engine's name for the metric, or None when it has no native form."""
    if isinstance(metric, dict):
        return None
    return score_name if score_name in NATIVE_METRICS else None


def threshold_factor(threshold, score_sign):
    """The threshold as a search applies it: 1 / threshold for a higher-is-better metric.

    A threshold of 0 is read as the limit of small thresholds there (an
    infinite factor, every box beyond it), as it is for a lower-is-better
    metric, where 0 and a tiny threshold already agree. Negative thresholds
    are kept as given.
    """
    if score_sign > 0 and threshold > 0:
        return 1 / threshold
    if score_sign > 0 and threshold == 0:
        return np.inf
    return threshold


def scaled(factor, score):
    """``factor * score``, 0 where the score is 0 (an infinite factor times 0: the limit of large factors)."""
    return 0.0 if score == 0 else factor * score


def gap_key(record):
    """Sort key of region records: largest gap first; a NaN gap (a part without rows) last, in found order."""
    gap = record["Gap"]
    return (bool(np.isnan(gap)), -gap if not np.isnan(gap) else 0.0)


def require_predictions(train_pred, test_pred, needs_proba, score_name):
    """Raise unless the predictions of both data sets are given."""
    if train_pred is None or test_pred is None:
        kind = "class-1 probabilities" if needs_proba else "predictions"
        raise KelvraError(f"The {kind} of the training and test rows are needed to score {score_name}.")


def require_finite(values, what):
    """Refuse targets, predictions or scores holding NaN or an infinite value.

    One such value makes the mean score, and so the threshold, NaN: no box
    would pass and the search would report no region instead of failing.
    """
    array = np.asarray(values)
    if array.dtype.kind not in "biufc":
        try:
            array = array.astype(float)
        except (TypeError, ValueError):
            raise KelvraError(f"The {what} should be numbers.") from None
    bad = int(np.count_nonzero(~np.isfinite(array)))
    if bad:
        raise KelvraError(f"The {what} hold {bad} missing or infinite value{'s' if bad > 1 else ''}; "
                          "the search needs finite values.")


def slice_positions(slice_features, feature_names):
    """Positions of the distinct slice features in ``feature_names``, in order of first appearance.

    A name that is not a feature is refused in words.
    """
    names = list(feature_names)
    for name in slice_features:
        if name not in names:
            raise KelvraError(f'The slice feature "{name}" is not a feature of the data.')
    indexes = [names.index(name) for name in slice_features]
    _, first = np.unique(indexes, return_index=True)
    return [indexes[i] for i in sorted(first)]


def shown_feature_type(feature_names, feature_types, show_feature):
    """The type of the feature a shift view shows; a name that is not a feature is refused in words."""
    names = list(feature_names)
    if show_feature not in names:
        raise KelvraError(f'show_feature "{show_feature}" is not a feature of the data.')
    return feature_types[names.index(show_feature)]


def require_finite_slices(slice_features, feature_names, parts):
    """Refuse slice features holding a missing or infinite value in any of ``parts`` ((x, "training"), ...).

    Such a value has no bin, and no region holds its row: the searches would
    count and score the regions without it (or bound them by NaN).
    """
    if not slice_features or not feature_names:
        return  # the search refuses these itself
    columns = slice_positions(slice_features, feature_names)[:2]
    for x, part in parts:
        values = np.asarray(x)
        if values.ndim == 2 and len(values):
            require_finite(values[:, columns], f"slice feature values of the {part} rows")


def rule_record(fidx, lb1, ub1, lb2, ub2, value, count):
    """One rule of a step curve or region map: the box's splits, its value and row count."""
    splits = {"f0": {"lb": lb1, "ub": ub1}}
    if len(fidx) != 1:
        splits["f1"] = {"lb": lb2, "ub": ub2}
    return [{"splits": splits, "values": value, "counts": count}]


def box_record(fidx, lb1, ub1, lb2, ub2):
    """The bounds of a box that passed the test, on one or two features."""
    if len(fidx) == 1:
        return [{"lb1": lb1, "ub1": ub1}]
    return [{"lb1": lb1, "ub1": ub1, "lb2": lb2, "ub2": ub2}]


def merge_rules(rule_list, regions, two, rescore):
    """The rule list after merging: per region one rule over the span of the rules inside it.

    A rule lies inside a region when its bounds on the searched feature (the
    second with ``two``) lie within the region's; ``rescore(lo, hi)`` builds
    the rule of the span. Rules inside no region follow, in their order.
    """
    key, lo_key, hi_key = ("f1", "lb2", "ub2") if two else ("f0", "lb1", "ub1")
    exclude_idx_list, merged_rule_list = [], []
    for region in regions:
        merge_rule = []
        for position, rule in enumerate(rule_list):
            bounds = rule["splits"][key]
            if bounds["lb"] >= region[lo_key] and bounds["ub"] <= region[hi_key]:
                merge_rule.append(rule)
                exclude_idx_list.append(position)
        if len(merge_rule) == 0:
            continue
        lo = min(rule["splits"][key]["lb"] for rule in merge_rule)
        hi = max(rule["splits"][key]["ub"] for rule in merge_rule)
        merged_rule_list.append(rescore(lo, hi))
    for position, rule in enumerate(rule_list):
        if position not in exclude_idx_list:
            merged_rule_list.append(rule)
    return merged_rule_list


def region_table(stats, feature_names, fidx, score_name):
    """The region table shown to the user: bounds named after the features, counts, scores and gap."""
    first = feature_names[fidx[0]]
    columns = ["lb1", "ub1"]
    rename = {"lb1": "[" + first, "ub1": first + ")"}
    if len(fidx) != 1:
        second = feature_names[fidx[1]]
        columns += ["lb2", "ub2"]
        rename.update({"lb2": "[" + second, "ub2": second + ")"})
    columns += ["#Test", "#Train", "test_" + score_name, "train_" + score_name, "Gap"]
    return pd.DataFrame(stats)[columns].rename(columns=rename).reset_index(drop=True)


def bounds_on_original_scale(table, slice_features, scaler, namer=None, closed=None, rows=None, units=None):
    """A copy of a region table with each slice feature's region written as one cell, ends and all.

    The two bound columns of a slice feature ("[f", "f)") become one column
    named after it: a number range as "[lower, upper)", or "[lower, upper]"
    where the upper bound is closed, so that the region read as printed holds
    the rows it counts; a categorical feature's levels are named once
    instead. ``scaler`` is a pipeline's ``transform_original``: bounds in the
    data's own units (None keeps them on the model's scale, written alike: 0.6
    for an edge computed as 0.6000000000000001); ``namer`` (a
    ``transform_original`` too) names the levels when ``scaler`` is None. A
    bound between two codes names no category. ``closed`` maps a slice feature
    to the closure of its upper bound in each row (``upper_bounds_closed``); a
    category at a closed upper bound is held. Where it says nothing, a range
    is open and a category at the top code is held (``categories_between``).
    ``rows`` maps a slice feature to the model-scale values of the rows the
    table counts: each bound is then the shortest decimal that cuts those rows
    where the bound does (``held_bound``); ``units`` to the same rows' values
    in the data's units, as the user's table holds them.
    """
    namer = scaler if scaler is not None else namer
    if table is None:
        return table
    table = table.copy()
    closed = closed or {}
    rows = rows or {}
    units = units or {}
    for name in dict.fromkeys(slice_features or []):
        lower, upper = "[" + str(name), str(name) + ")"
        if lower not in table.columns or upper not in table.columns:
            continue
        given = closed.get(name, [None] * len(table))
        flags = [bool(flag) for flag in given]
        lows, highs = table[lower].to_numpy(dtype=float), table[upper].to_numpy(dtype=float)
        if is_categorical(namer, name):
            cells = [categories_text(categories_between(namer, name, lo, hi, shut))
                     for lo, hi, shut in zip(lows, highs, given)]
        else:
            if name in rows:
                # Both ends at once: the rows are sorted once for them.
                ends = held_bounds(scaler, name, np.r_[lows, highs], rows[name], [False] * len(table) + flags,
                                   units=units.get(name))
                lows, highs = ends[:len(table)], ends[len(table):]
            else:
                lows, highs = bound_values(scaler, name, lows), bound_values(scaler, name, highs)
            cells = [interval_text(lo, hi, shut) for lo, hi, shut in zip(lows, highs, flags)]
        at = table.columns.get_loc(lower)
        table = table.drop(columns=[lower, upper])
        table.insert(at, str(name), pd.Series(cells, index=table.index, dtype=object))
    return table


def region_table_in_units(diagnoser, slice_features, scaler, namer=None, units=None):
    """A fitted weak-spot or overfit diagnoser's region table, bounds as ``bounds_on_original_scale`` gives them.

    A category at a region's closed upper bound is named with the others; the
    bounds cut the training and test rows where the search cut them.
    ``units``: {feature: its values in the data's units, one per row of the
    diagnoser's ``x``} (``unit_columns``), the values the bounds are read against.
    """
    table = diagnoser.get_result().value["data"]
    if table is None:
        return table
    slicer = diagnoser.diag
    regions = slicer.weak_region_stats if hasattr(slicer, "weak_region_stats") else slicer.detected_region_stats
    rows = {}
    x = getattr(diagnoser, "x", None)
    if x is not None:
        counted = np.r_[np.asarray(diagnoser.train_idx, dtype=np.int64), np.asarray(diagnoser.test_idx, dtype=np.int64)]
        names = list(diagnoser.feature_names)
        rows = {name: np.asarray(x, dtype=float)[counted, names.index(name)]
                for name in dict.fromkeys(slice_features or []) if name in names}
        units = {name: np.asarray(values)[counted] for name, values in (units or {}).items()
                 if name in rows and len(values) == len(x)}
    return bounds_on_original_scale(table, slice_features, scaler, namer, upper_bounds_closed(slicer, regions), rows,
                                    units)


def bin_texts(bins, feature, values, scaler, namer=None):
    """The bins (lower, upper, closed) of ``feature`` written as a region table writes them.

    ``values``: the feature's rows the bins count (model scale); ``scaler``
    and ``namer`` as for ``bounds_on_original_scale``.
    """
    if not bins:
        return []
    lower, upper = "[" + str(feature), str(feature) + ")"
    table = pd.DataFrame({lower: [b[0] for b in bins], upper: [b[1] for b in bins]})
    closed = {feature: [bool(b[2]) for b in bins]}
    shown = bounds_on_original_scale(table, [feature], scaler, namer, closed, {feature: np.asarray(values, float)})
    return list(shown[str(feature)])


def shift_reference(data, target_idx, compare_to, region):
    """The rows the region's rows are compared with, their label and the figure title.

    ``region`` names the regions in the title ("Weak", "Overfit").
    """
    if compare_to == "remaining":
        remaining = np.setdiff1d(np.arange(len(data)), target_idx)
        return data[remaining], "Remaining Regions", f"Distribution Shift: {region} vs Remaining Regions"
    if compare_to == "full":
        return data, "Full Regions", f"Distribution Shift: {region} vs Full Regions"
    raise KelvraError("Unsupported value of compare_to.")


def settings_record(test, with_threshold=True):
    """The weak-spot or overfit test's settings as its records carry them."""
    record = {"slice_features": test.slice_features, "bins": test.bins}
    if with_threshold:
        record["threshold_value"] = test.threshold
    record.update({"method": test.method, "min_samples": test.min_samples, "metric": test.metric})
    return record


def distance_ranking(distance, data, reference, target_idx, feature_names, psi_buckets, distance_metric,
                     feature_types=None):
    """The (at most) ten features most shifted between the region's rows and the reference: names, distances.

    ``distance`` is the caller's distance function (``calculate_distance``);
    a categorical feature (by ``feature_types``) is measured on its categories.
    """
    types = list(feature_types) if feature_types is not None else ["numerical"] * len(feature_names)
    distances = np.array([distance(reference[:, j], data[target_idx, j], buckettype=psi_buckets,
                                   method=distance_metric, samples_type=types[j])
                          for j in range(len(feature_names))])
    order = np.argsort(distances, kind="stable")[::-1][:10]
    return [feature_names[j] for j in order], np.round(distances[order], 4)


def shift_table(reference, region, feature_names, label, region_label, drop_empty=False):
    """The reference rows and the region's rows stacked, each tagged in "resi_type_".

    With ``drop_empty`` an empty side is left out of the stack (unless both are).
    """
    reference = pd.DataFrame(reference, columns=feature_names)
    region = pd.DataFrame(region, columns=feature_names)
    reference["resi_type_"] = label
    region["resi_type_"] = region_label
    frames = [reference, region]
    if drop_empty:
        frames = [frame for frame in frames if len(frame) > 0] or frames
    return pd.concat(frames, axis=0).reset_index(drop=True)


# Messages of the metrics engine about the rows it was asked to score: bad
# user data, reported like the scoring functions report them.
_METRIC_INPUT_ERRORS = ("y must", "proba must", "label must", "weight must")


def _run(func, *args, **kwargs):
    try:
        return func(*args, **kwargs)
    except ValueError as exc:
        text = str(exc)
        if text.startswith(_METRIC_INPUT_ERRORS):
            raise KelvraError(f"Cannot compute the metric: {text.rstrip('.')}.") from None
        raise


def column(values):
    """A contiguous float64 vector (the engine's input form)."""
    return np.ascontiguousarray(np.asarray(values, dtype=float).ravel())


def optional_column(values):
    return None if values is None else column(values)


def slice_column(values):
    """A float64 vector of slice values; a strided view (a column of a row-major matrix) is passed as it is:
    the engine reads it in place, which spares a copy of the column on every search."""
    values = np.asarray(values, dtype=float)
    return values if values.ndim == 1 else values.ravel()


def optional_slice_column(values):
    return None if values is None else slice_column(values)



# --------------------------------------------------------------------------- searches


def _rule(rules, i, two, value):
    splits = {"f0": {"lb": rules["lb1"][i], "ub": rules["ub1"][i]}}
    if two:
        splits["f1"] = {"lb": rules["lb2"][i], "ub": rules["ub2"][i]}
    return {"splits": splits, "values": value, "counts": int(rules["count"][i])}


def _boxes(boxes, two, keys_two):
    out = []
    for i in range(len(boxes["lb1"])):
        if two:
            out.append({key: boxes[key][i] for key in keys_two})
        else:
            out.append({"lb1": boxes["lb1"][i], "ub1": boxes["ub1"][i]})
    return out


def _bin_stats(stats):
    return [
        {
            "lb1": stats["lb1"][i],
            "ub1": stats["ub1"][i],
            "lb2": stats["lb2"][i],
            "ub2": stats["ub2"][i],
            "support": int(stats["support"][i]),
        }
        for i in range(len(stats["lb1"]))
    ]


def weak_search(c0, c1, scores, y, pred, sample_weight, *, bins, min_samples, score_sign, threshold_value,
                metric=None):
    """Native weak-spot search; returns (weak boxes, rule records, first-feature edges, bin stats or None).

    ``metric`` None scores boxes by the weighted mean of ``scores``; a native
    metric name scores them on ``y``/``pred``.
    """
    two = c1 is not None
    result = _run(
        _engine.weak_search, slice_column(c0), optional_slice_column(c1),
        scores=None if metric is not None else column(scores),
        y=None if metric is None else column(y),
        pred=None if metric is None else column(pred),
        weight=optional_column(sample_weight),
        bins=bins, min_samples=float(min_samples), score_sign=float(score_sign),
        threshold_value=float(threshold_value), metric=metric,
    )
    rules = result["rules"]
    rule_list = [_rule(rules, i, two, rules["value"][i]) for i in range(len(rules["lb1"]))]
    boxes = _boxes(result["boxes"], two, ("lb1", "ub1", "lb2", "ub2", "lb2q", "ub2q"))
    return boxes, rule_list, result["edges"], _bin_stats(result["bin_stats"]) if two else None


def overfit_search(train_c0, test_c0, train_c1, test_c1, train_y, test_y, train_pred, test_pred,
                   train_weight, test_weight, *, bins, min_samples, score_sign, threshold_value, metric):
    """Native overfit search; returns (regions, rule records, first-feature edges, bin stats or None)."""
    two = test_c1 is not None
    result = _run(
        _engine.overfit_search, slice_column(train_c0), slice_column(test_c0), column(train_y), column(test_y),
        column(train_pred), column(test_pred), optional_slice_column(train_c1), optional_slice_column(test_c1),
        optional_column(train_weight), optional_column(test_weight),
        bins=bins, min_samples=float(min_samples), score_sign=float(score_sign),
        threshold_value=float(threshold_value), metric=metric,
    )
    rules = result["rules"]
    rule_list = [
        _rule(rules, i, two, np.nan if rules["zero"][i] else rules["value"][i]) for i in range(len(rules["lb1"]))
    ]
    regions = _boxes(result["boxes"], two, ("lb1", "ub1", "lb2", "ub2", "lb2q", "ub2q"))
    return regions, rule_list, result["edges"], _bin_stats(result["bin_stats"]) if two else None


def weightless_boxes(rule_list, fidx, parts, searched=None):
    """How many of the searched boxes (the rules of a search) hold rows that all weigh 0.

    ``parts``: (x, weights) of the rows the boxes were scored on, weights None
    when unweighted; a box counts when its rows in any part weigh 0 in total.
    ``searched`` as for ``weightless_parts``.
    """
    return sum(1 for held in weightless_parts(rule_list, fidx, parts, searched) if held)


def weightless_parts(rule_list, fidx, parts, searched=None):
    """Per rule of a search, the positions in ``parts`` whose rows inside its box all weigh 0 (a tuple).

    ``parts`` as for ``weightless_boxes``. Only the rules without a score can
    be such boxes. ``searched``: the rows the bins were cut on (None: the
    first part's); a box's upper bounds close as ``region_closure`` reads
    them on those rows, as the search closed its bins, in every part: the
    top bin of the second feature inside a bin of the first, and the last bin
    of the test rows for the training rows beyond them.
    """
    given = [(p, np.asarray(x, dtype=float), np.asarray(w, dtype=float)) for p, (x, w) in enumerate(parts)
             if w is not None]
    if not given or not rule_list:
        return [()] * len(rule_list or [])
    columns = fidx if len(fidx) == 1 else fidx[:2]
    unscored = [r for r, rule in enumerate(rule_list)
                if rule.get("counts", 0) > 0 and np.ravel(rule["values"]).size
                and np.isnan(np.ravel(rule["values"])[0])]
    held = [()] * len(rule_list)
    if not unscored:
        return held
    boxes = []
    for r in unscored:
        splits, box = rule_list[r]["splits"], {}
        for key, j in zip(("f0", "f1"), (1, 2)[:len(columns)]):
            bounds = splits.get(key, {"lb": -np.inf, "ub": np.inf})
            box[f"lb{j}"], box[f"ub{j}"] = bounds["lb"], bounds["ub"]
        boxes.append(box)
    base = np.asarray(parts[0][0] if searched is None else searched, dtype=float)
    closed1, closed2 = region_closure(boxes, base, columns)
    found = {r: [] for r in unscored}
    for position, x, w in given:
        if not len(x):
            continue
        for r, rows in zip(unscored, region_rows(boxes, x, columns, closed1, closed2)):
            if len(rows) and not np.sum(w[rows]) > 0:
                found[r].append(position)
    for r in unscored:
        held[r] = tuple(found[r])
    return held


# --------------------------------------------------------------------------- regions


def region_rows(regions, x, fidx, closed1, closed2=None):
    """Rows of ``x`` inside each region, as a list of ascending position arrays.

    ``closed1``/``closed2``: per region, whether its upper bound on the first
    (second) slice feature is inclusive. With one slice feature only "lb1"
    and "ub1" are tested.
    """
    if not regions:
        return []
    lb1 = column([r["lb1"] for r in regions])
    ub1 = column([r["ub1"] for r in regions])
    kwargs = {}
    if len(fidx) > 1:
        kwargs = {
            "lb2": column([r["lb2"] for r in regions]),
            "ub2": column([r["ub2"] for r in regions]),
            "closed2": np.asarray(closed2, dtype=bool),
            "c1": column(x[:, fidx[1]]),
        }
    offsets, items = _engine.region_members(lb1, ub1, np.asarray(closed1, dtype=bool), column(x[:, fidx[0]]),
                                            **kwargs)
    return [items[offsets[r]:offsets[r + 1]] for r in range(len(regions))]


def region_closure(regions, x, fidx):
    """Per region, whether its upper bounds are closed: (closed1, closed2 or None).

    ``x`` holds the searched rows, on which the bins were cut; a region holds
    the rows the search scored. "ub1" is closed where it is the largest value
    of the first slice feature among those rows (the last bin holds the
    maximum); "ub2" where it is the largest second-feature value among the
    searched rows inside the region's first interval (the second feature is
    binned inside each first-feature bin). The same closure applies to the rows
    of the other data set, so a region's counts and scores are those of the
    rows inside its stated bounds.
    """
    top1 = np.max(x[:, fidx[0]])  # once, not once per region
    closed1 = [bool(r["ub1"] == top1) for r in regions]
    if len(fidx) < 2:
        return closed1, None
    top = first_interval_max(regions, x, fidx, closed1)
    return closed1, [bool(r["ub2"] == t) for r, t in zip(regions, top)]


def upper_bounds_closed(slicer, regions):
    """{slice feature name: per region, whether its upper bound is closed} for a fitted slicer or detector.

    ``regions`` are its region statistics records, in table order; its ``x``
    holds the searched rows (see ``region_closure``).
    """
    fidx = slicer.fidx if len(slicer.fidx) == 1 else slicer.fidx[:2]
    if not regions:
        return {}
    flags = region_closure(regions, slicer.x, fidx)
    return {slicer.feature_names[f]: closed for f, closed in zip(fidx, flags) if closed is not None}


def first_interval_max(regions, x, fidx, closed1):
    """Per region: the largest second-feature value among the rows inside its first interval (NaN if none)."""
    lb1 = column([r["lb1"] for r in regions])
    ub1 = column([r["ub1"] for r in regions])
    return _engine.conditional_max(lb1, ub1, np.asarray(closed1, dtype=bool), column(x[:, fidx[0]]),
                                   column(x[:, fidx[1]]))


def score_rows(rows, *, scores=None, y=None, pred=None, sample_weight=None, metric=None):
    """Score of every row set (NaN when empty): the weighted mean of ``scores``, or the native metric."""
    offsets = np.zeros(len(rows) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(r) for r in rows])
    items = np.concatenate(rows).astype(np.int64) if rows else np.zeros(0, dtype=np.int64)
    return _run(
        _engine.score_members, offsets, items,
        scores=None if metric is not None else column(scores),
        y=None if metric is None else column(y),
        pred=None if metric is None else column(pred),
        weight=optional_column(sample_weight), metric=metric,
    )


# --------------------------------------------------------------------------- figures


def step_curve(rule_list, x0, grid, insert, points=None):
    """The rules' values as a step curve over ``grid`` points of the range of ``x0``.

    A rule's box holds lb <= point < ub, or point <= ub when ub is the
    maximum of ``x0``; a later rule overwrites an earlier one; points of no box
    stay 0. With ``insert``, a box holding no point adds 10 points from lb to
    ub carrying its value (a box outside the range of ``x0`` has no place to
    go and is skipped). ``points``: the curve read at these points (ascending)
    instead of the grid, e.g. a category's codes.
    """
    xmin, xmax = np.min(x0), np.max(x0)
    xgrid = np.linspace(xmin, xmax, grid) if points is None else np.asarray(points, dtype=float)
    ygrid = np.zeros(len(xgrid))
    for rule in rule_list:
        lb, ub = rule["splits"]["f0"]["lb"], rule["splits"]["f0"]["ub"]
        value = rule["values"]
        if ub == xmax:
            loc = np.where((xgrid >= lb) & (xgrid <= ub))[0]
        else:
            loc = np.where((xgrid >= lb) & (xgrid < ub))[0]
        if len(loc) > 0:
            ygrid[loc] = value
            continue
        if not insert:
            continue
        below = np.where(xgrid < lb)[0]
        above = np.where(xgrid >= ub)[0]
        if len(below) == 0 or len(above) == 0:
            continue
        idx_low, idx_up = below[-1], above[0]
        xgrid = np.hstack([xgrid[:idx_low + 1], np.linspace(lb, ub, 10), xgrid[idx_up:]])
        ygrid = np.hstack([ygrid[:idx_low + 1], np.full(10, value, dtype=float), ygrid[idx_up:]])
    return xgrid, ygrid


def padded_ylim(ygrid, threshold_value):
    """y-limits around the curve and the threshold: 15 % of the span plus a small pad.

    Only finite values count: a threshold that a tiny ``threshold`` scales
    to infinity (every region weak) is not drawn, and an empty curve keeps
    the unit range.
    """
    values = np.append(np.asarray(ygrid, dtype=float).ravel(), float(threshold_value))
    values = values[np.isfinite(values)]
    if values.size == 0:
        return 0.0, 1.0
    ylim_min, ylim_max = float(values.min()), float(values.max())
    ylim_absmax = max(np.abs(ylim_min), np.abs(ylim_max))
    span = ylim_max - ylim_min
    pad = 0.1 * ylim_absmax if ylim_absmax < 0.001 else 0.001
    low, high = ylim_min - 0.15 * span - pad, ylim_max + 0.15 * span + pad
    # Scores near the float range would pad past it.
    return (low, high) if np.isfinite(low) and np.isfinite(high) else (ylim_min, ylim_max)


def _interval_maxima(regions, x0, x1, max1):
    """(lb1, ub1, closed) -> the largest ``x1`` among the rows inside that first interval, None if none.

    The regions of one first-feature bin share its interval, so each interval
    is measured once: in one engine pass when ``x1`` holds no NaN (then a NaN
    maximum can only mean an empty interval), else with numpy masks.
    """
    intervals = list(dict.fromkeys((item["lb1"], item["ub1"], item["ub1"] == max1) for item in regions))
    x0, x1 = column(x0), column(x1)
    if intervals and not np.isnan(x1).any():
        tops = _engine.conditional_max(column([i[0] for i in intervals]), column([i[1] for i in intervals]),
                                       np.array([i[2] for i in intervals], dtype=bool), x0, x1)
        return {interval: None if np.isnan(top) else top for interval, top in zip(intervals, tops)}
    maxima = {}
    for lb1, ub1, closed in intervals:
        inside = (x0 >= lb1) & ((x0 <= ub1) if closed else (x0 < ub1))
        maxima[(lb1, ub1, closed)] = np.max(x1[inside]) if inside.any() else None
    return maxima


def region_raster(regions, x0, x1, grid):
    """The region map: ``grid`` x ``grid`` cells, -1 where no region, (i mod 5) + 1 where region i is last.

    The first interval is closed at "ub1" when it equals the maximum of
    ``x0``; the second at "ub2" when it equals the maximum of ``x1`` over the
    rows inside the first interval (open when that interval holds no row).
    Returns the image and, per region, its label position in axes fractions
    or None when it covers no cell.
    """
    img = np.zeros((grid, grid)) - 1
    x0_grid = np.linspace(np.min(x0), np.max(x0), grid)
    x1_grid = np.linspace(np.min(x1), np.max(x1), grid)
    max1 = np.max(x0)
    labels = []
    inside_max = _interval_maxima(regions, x0, x1, max1)
    for idx, item in enumerate(regions):
        closed = item["ub1"] == max1
        if closed:
            loc1 = np.where((x0_grid >= item["lb1"]) & (x0_grid <= item["ub1"]))[0]
        else:
            loc1 = np.where((x0_grid >= item["lb1"]) & (x0_grid < item["ub1"]))[0]
        interval = (item["lb1"], item["ub1"], closed)
        if inside_max[interval] is None:
            # No row inside the first interval: nothing to measure the second
            # interval's closure against, so the region is not painted.
            labels.append(None)
            continue
        if item["ub2"] == inside_max[interval]:
            loc2 = np.where((x1_grid >= item["lb2"]) & (x1_grid <= item["ub2"]))[0]
        else:
            loc2 = np.where((x1_grid >= item["lb2"]) & (x1_grid < item["ub2"]))[0]
        img[np.ix_(loc1, loc2)] = (idx % 5) + 1
        if len(loc1) > 0 and len(loc2) > 0:
            labels.append(((loc1.mean() - 0.01 * grid) / grid, (loc2.mean() - 0.015 * grid) / grid))
        else:
            labels.append(None)
    return img, labels


def density_bars(values, max_bins):
    """Density histogram of a column with at most ``max_bins`` bins: (heights, edges, centres, bar size)."""
    values = np.asarray(values).ravel()
    # Only whether there are max_bins distinct values matters: a prefix
    # holding that many settles it without sorting the whole column.
    n_bins = min(len(np.unique(values[:64 * max(int(max_bins), 1)])), max_bins)
    if n_bins < max_bins:
        n_bins = min(len(np.unique(values)), max_bins)
    density, edges = np.histogram(values, bins=n_bins, density=True)
    centres = ((np.array(edges[1:]) + np.array(edges[:-1])) / 2).reshape(-1)
    size = centres[1] - centres[0] if len(centres) > 1 else 0.8
    return density, edges, centres, size
