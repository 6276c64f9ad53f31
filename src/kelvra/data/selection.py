"""Feature selection on the training rows: the records the data service draws.

Every function takes the candidate names, their model-scale training matrix
and the model-scale target, and returns one feature-selection record, a dict
with "method", "threshold", "preset", "feature_names" and "selected_features"
(plus the method's own keys).
"""

import numpy as np
from scipy.stats import rankdata

from ..utils.memory import available_memory, gigabytes_text
from ..utils.progress import run_interruptibly, tracked
from ..utils.tolerant_order import tolerant_runs
from ..utils.weight_units import boosting_range, unit_free_weights, unit_weights
from .causality.rcit import MIN_RESIDUAL_DOF, TooFewRows


def _cumulative_cut(shares_desc, threshold):
    """The fewest top features whose shares add up to the threshold."""
    if threshold <= 0:
        return 0
    reached = np.nonzero(np.cumsum(shares_desc) >= threshold - 1e-12)[0]
    return int(reached[0]) + 1 if reached.size else len(shares_desc)


def _boosting_unit(y):
    """A regression target multiplied by the power of two that brings its spread into [2^10, 2^11).

    A target in small units (a share of 1 for a percentage, 1e-6 of a unit) left the boosted model without a
    split, and every feature with an equal share of nothing; one past single precision's range (1e50) failed.
    The model and its R^2 are those of the target as given wherever the gain floor did not bite.
    """
    y = np.asarray(y, dtype="float64")
    return boosting_range(y, float(np.ptp(y)) if y.size else 0.0)


def select_by_pfi(names, X, y, sample_weight, threshold, task_type, random_state, n_repeats=5):
    """Permutation importance of a gradient-boosted model, as shares of the total."""
    import xgboost as xgb
    from sklearn.inspection import permutation_importance

    from ..threads import limited_threads, threads_for

    params = dict(n_estimators=100, max_depth=3, learning_rate=0.1, random_state=random_state,
                  n_jobs=threads_for(len(X)))
    if task_type == "classification":
        model, scoring = xgb.XGBClassifier(**params), "roc_auc"
    else:
        model, scoring = xgb.XGBRegressor(**params), "r2"
    # Boosting adds fixed amounts (least child weight, leaf penalty) to weighted sums, and reads
    # weights in single precision: it is handed them in a unit of their own.
    sample_weight = unit_weights(sample_weight)
    # A permutation hands each row another row's value: a row of weight 0 (or one too light for single
    # precision) would lend its values to the rows that count, and sway the importances it must not.
    counted = None if sample_weight is None else sample_weight > 0
    if counted is not None and counted.any() and not counted.all():
        X, y, sample_weight = X[counted], np.asarray(y)[counted], sample_weight[counted]
    if task_type != "classification":
        y = _boosting_unit(y)
    with limited_threads(len(X)):
        model.fit(X, y, sample_weight=sample_weight)
        result = permutation_importance(model, X, y, scoring=scoring, n_repeats=n_repeats,
                                        random_state=random_state, sample_weight=sample_weight)
    importance = np.clip(result.importances_mean, 0.0, None)
    total = importance.sum()
    shares = importance / total if total > 0 else np.full(len(names), 1.0 / len(names))

    # Ascending order: the chart's "Others" bar sums the leading entries.
    order = np.argsort(shares, kind="stable")
    descending = order[::-1]
    cut_point = _cumulative_cut(shares[descending], threshold)
    return {
        "method": "pfi",
        "threshold": threshold,
        "preset": None,
        "feature_names": [names[i] for i in order],
        "importance": [float(shares[i]) for i in order],
        "cal_method": "accumulated",
        "cut_point": cut_point,
        "selected_features": [names[i] for i in descending[:cut_point]],
    }


def weighted_correlation(X, y, sample_weight=None):
    """Weighted Pearson correlation of every column with y; 0 where a variance is 0."""
    data = np.column_stack([X, y])
    counted = np.ones(data.shape[0], dtype=bool) if sample_weight is None else np.asarray(sample_weight) > 0
    if np.count_nonzero(counted) < 2:
        return np.zeros(X.shape[1])
    cov = np.cov(data, rowvar=False, aweights=sample_weight)
    var = np.diag(cov)
    # A column of one value on the rows that count varies only by the rounding of its weighted mean:
    # two such columns would correlate at random, up to a perfect fit. It has no variance.
    constant = np.ptp(data[counted], axis=0) == 0
    var = np.where(constant, 0.0, var)
    denom = np.sqrt(var[:-1] * var[-1])
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.where(denom > 0, cov[:-1, -1] / np.where(denom > 0, denom, 1.0), 0.0)
    return np.clip(r, -1.0, 1.0)


def weighted_ranks(values, sample_weight=None):
    """Mid-ranks of the values by weight: the weight below a value plus half the weight tied with it.

    A row of weight k ranks as k copies of it would (less a constant, which no correlation sees), and a row
    of weight 0 moves no other row's rank. Equal weights give the plain ranks.
    """
    w = None if sample_weight is None else np.asarray(sample_weight, dtype="float64")
    if w is None or not w.size or np.all(w == w[0]):
        return rankdata(values)
    uniques, inverse = np.unique(np.asarray(values, dtype="float64"), return_inverse=True)
    tied = np.bincount(inverse.ravel(), weights=w, minlength=uniques.size)
    below = np.cumsum(tied) - tied
    return (below + tied / 2)[inverse.ravel()]


def correlation_ratio(levels, y, sample_weight=None):
    """Weighted correlation ratio eta of y on the levels of a category, in [0, 1].

    eta^2 is the share of y's (weighted) variance that lies between the level
    means: it depends on which rows share a level, not on the levels' labels
    or their order. For a 0/1 target it equals Cramer's V of the level-by-class
    table. 0 where y is constant.
    """
    groups = np.unique(levels, return_inverse=True)[1].ravel()
    y = np.asarray(y, dtype="float64")
    w = np.ones(len(y)) if sample_weight is None else np.asarray(sample_weight, dtype="float64")
    if not w.sum() > 0:
        return 0.0
    if np.ptp(y[w > 0]) == 0:
        # One value on the rows that count: its spread would be the rounding of the weighted mean.
        return 0.0
    centred = y - np.dot(w, y) / w.sum()
    total = np.dot(w, centred ** 2)
    weight = np.bincount(groups, w)
    sums = np.bincount(groups, w * centred)
    filled = weight > 0
    if np.count_nonzero(filled) < 2:
        return 0.0
    between = np.sum(sums[filled] ** 2 / weight[filled])
    return float(np.sqrt(np.clip(between / total, 0.0, 1.0))) if total > 0 else 0.0


def category_distance_correlation(levels, y, sample_weight=None):
    """Distance correlation of a category, one-hot, with y: independent of the levels' labels.

    Two rows are at distance 1 when their levels differ and 0 when they agree,
    which is half the sum over the levels of the distances of their 0/1
    indicators; double centring is linear, so the distance covariance is half
    the sum of the indicators' own (one engine call each, O(n log n)), and the
    category's distance variance has a closed form in the level shares p:
    (1 - S) - 2 sum p (1 - p)^2 + (1 - S)^2 with S = sum p^2. Equals the
    pairwise distance correlation of the one-hot rows (scaled by any factor).
    """
    from .._core import dcor as engine

    groups = np.unique(levels, return_inverse=True)[1].ravel()
    y = np.ascontiguousarray(y, dtype="float64")
    w = None if sample_weight is None else np.ascontiguousarray(sample_weight, dtype="float64")
    weight = np.bincount(groups, None if w is None else w)
    share = weight / weight.sum()
    if np.count_nonzero(share) < 2:
        return 0.0
    covariance, var_y = 0.0, None
    for g in np.nonzero(share)[0]:
        dcov2, _, var_y = engine.moments_1d((groups == g).astype("float64"), y, w)
        covariance += 0.5 * dcov2
    squares = np.sum(share ** 2)
    var_x = (1 - squares) - 2 * np.sum(share * (1 - share) ** 2) + (1 - squares) ** 2
    if not (var_x > 0 and var_y > 0):
        return 0.0
    return float(np.sqrt(np.clip(covariance / np.sqrt(var_x * var_y), 0.0, 1.0)))


def _exact_unit(sample_weight):
    """The weights (None passes through) in an exact power-of-two unit: squares and sums of weighted
    values underflow or overflow near the float limits, and the scores are those of the weights as given."""
    return None if sample_weight is None else unit_free_weights(np.asarray(sample_weight, dtype="float64"))


# A score that equals the threshold may come out of its sums a few units of the last digit below it (a
# feature that is a line of the target correlates at 0.9999999999999998): it still meets the threshold.
_SCORE_ROUNDING = 1e-12


def _categorical_flags(categorical, n_columns):
    return [False] * n_columns if categorical is None else [bool(flag) for flag in categorical]


def select_by_correlation(names, X, y, sample_weight, threshold, algorithm, categorical=None):
    """Correlation with the target: Pearson's (or Spearman's, on ranks) for a numerical feature,
    the correlation ratio eta (on the target's ranks for Spearman) for a categorical one. Spearman's
    ranks are weighted (``weighted_ranks``), so that a row of weight 0 sways no rank."""
    flags = _categorical_flags(categorical, X.shape[1])
    numeric = [j for j, flag in enumerate(flags) if not flag]
    sample_weight = _exact_unit(sample_weight)
    if algorithm == "spearman":
        y = weighted_ranks(y, sample_weight)
        ranked = (np.column_stack([weighted_ranks(X[:, j], sample_weight) for j in numeric]) if numeric
                  else X[:, :0])
    else:
        ranked = X[:, numeric]
    r = np.zeros(X.shape[1])
    if numeric:
        r[numeric] = weighted_correlation(ranked, y, sample_weight)
    for j, flag in enumerate(flags):
        if flag:
            r[j] = correlation_ratio(X[:, j], y, sample_weight)
    return {
        "method": "cor",
        "threshold": threshold,
        "preset": None,
        "feature_names": list(names),
        "importance": [float(v) for v in r],
        "cal_method": "absolute",
        "algorithm": algorithm,
        "categorical_features": [n for n, flag in zip(names, flags) if flag],
        "selected_features": [n for n, v in zip(names, r) if abs(v) >= threshold - _SCORE_ROUNDING],
    }


def select_by_distance_correlation(names, X, y, threshold, sample_weight=None, categorical=None):
    """Distance correlation with the target: of the values for a numerical feature, of the
    one-hot levels for a categorical one."""
    from .dcor import distance_correlation

    flags = _categorical_flags(categorical, X.shape[1])
    y = np.ascontiguousarray(y, dtype="float64")
    sample_weight = _exact_unit(sample_weight)
    # Weighted like the other selections: a row of weight 0 must not sway the choice.
    values = [category_distance_correlation(X[:, j], y, sample_weight) if flag else
              float(distance_correlation(np.ascontiguousarray(X[:, j], dtype="float64"), y,
                                         weights=sample_weight))
              for j, flag in enumerate(flags)]
    return {
        "method": "dcor",
        "threshold": threshold,
        "preset": None,
        "feature_names": list(names),
        "importance": values,
        "cal_method": "absolute",
        "categorical_features": [n for n, flag in zip(names, flags) if flag],
        "selected_features": [n for n, v in zip(names, values) if v >= threshold - _SCORE_ROUNDING],
    }


def select_by_rcit(names, X, y, threshold, pre_mbset, num_f, n_forward_phase, random_state):
    """Grow a Markov blanket of the target, then shrink it.

    Each forward phase tests every feature outside the blanket against the
    target given the blanket, and adds those with a p-value at or below the
    threshold (the test reports an undefined p-value as 0, i.e. dependent).
    The shrinking passes then test every member against the target given the
    other members and drop one member, the least dependent (the largest
    p-value, then the smallest statistic; values equal to rounding are equal,
    and of equal members the one that joined last goes), if it looks
    independent, then test again, until every member left is dependent given
    the others. Dropping all
    that look independent at once would drop both of two near-copies of the
    target's driver, each of which looks independent given the other.
    Every pass is logged: "p_value" per feature (NaN where not tested) and
    "mbset", the blanket's positions when the pass ran; the final entry holds
    the blanket that was selected. "notes" holds the sentences the caller
    says beside the result: exact copies tested once, a phase or pass that
    stopped as its test would spend the rows, the estimate of a long search.

    Each pass shows its tests on a progress bar. A test with many random
    features is one long linear-algebra call: each runs so that an interrupt
    stops the selection at once (nothing is selected or kept). A test whose
    matrices cannot fit in the free memory is refused before the first one
    runs, with the estimate, and a ``MemoryError`` on the way gets the same
    words.
    """
    from ..exceptions import KelvraError
    from ..models._hyper_params import beyond_memory
    from .causality.rcit import rcit_test_bytes

    needed = rcit_test_bytes(X.shape[0], num_f)
    settings = f"kernel_size={num_f:,} on {X.shape[0]:,} training rows"
    refused = beyond_memory('"rcit"', needed, settings)
    if refused is not None:
        raise KelvraError(refused)
    # What the machine could hold may be taken already (by this session, other programs or a cap).
    free = available_memory()
    if free is not None and needed > free:
        raise KelvraError(f'"rcit" with {settings} would need about {gigabytes_text(needed)} of memory; '
                          f"{gigabytes_text(free)} is free.")
    try:
        return _rcit_search(names, X, y, threshold, pre_mbset, num_f, n_forward_phase, random_state)
    except MemoryError:
        # An estimate that fell short, or memory taken meanwhile: the same words, not a traceback.
        raise KelvraError(f'"rcit" with {settings} would need about {gigabytes_text(needed)} of memory, '
                          "which this session could not get.") from None


def _exact_copies(X, names, preferred):
    """{position of a copy: position of the column it repeats}: columns equal on every training row.

    Of a group of equal columns the first one in ``preferred`` (the preset)
    stays, else the first one.
    """
    # Equal columns have equal sums and sums of squares (found without a copy of the
    # matrix); only the columns that share both are compared value by value.
    keys = {}
    for j, key in enumerate(zip(X.sum(axis=0), np.einsum("ij,ij->j", X, X))):
        keys.setdefault(key, []).append(j)
    copies = {}
    for alike in (members for members in keys.values() if len(members) > 1):
        while alike:
            equal = [j for j in alike if np.array_equal(X[:, j], X[:, alike[0]])]
            alike = [j for j in alike if j not in equal]
            kept = next((j for j in equal if names[j] in preferred), equal[0])
            copies.update({j: kept for j in equal if j != kept})
    return copies


# Seconds of one test, measured on one core: a fixed part, and a part per
# unit of rows x kernel_size x min(rows, kernel_size) for a conditional one.
_TEST_SECONDS, _CONDITIONAL_SECONDS = 0.003, 5e-10
# A search estimated past this is said before it runs.
_SAY_AFTER_SECONDS = 60


# Two tests of the same evidence (a feature and its rescaled copy) differ by the
# rounding of their linear algebra, which the machine's numeric kernels decide:
# p-values (0 to 1) this close, and statistics this close relative to the
# largest, are equal, so that neither order of joining nor the member dropped
# depends on the machine.
_P_ATOL, _P_RTOL = 1e-9, 1e-6
_STATISTIC_RTOL = 1e-6


def _p_value_runs(p_values):
    return tolerant_runs(p_values, lambda low, high: _P_ATOL + _P_RTOL * np.maximum(np.abs(low), np.abs(high)))


def _statistic_runs(statistics):
    scale = float(np.max(np.abs(statistics))) if len(statistics) else 0.0
    return tolerant_runs(statistics, lambda low, high: _STATISTIC_RTOL * scale)


def rcit_seconds(n_rows, num_f, n_candidates, n_forward_phase):
    """A low estimate of the forward phases: every candidate tested once per phase."""
    conditional = _TEST_SECONDS + _CONDITIONAL_SECONDS * n_rows * num_f * min(n_rows, num_f)
    return n_candidates * (_TEST_SECONDS + (n_forward_phase - 1) * conditional)


def _duration_text(seconds):
    return f"{seconds / 60:.0f} minutes" if seconds >= 90 else f"{seconds:.0f} seconds"


def _too_few_rows(stage, size, reason, num_f):
    left = reason.n_rows - 1 - reason.dof
    return (f"{stage} stopped: a test given {size} feature{'s' if size != 1 else ''} needs more rows than the "
            f"{reason.n_rows:,} training rows, as the regression on their {num_f:,} random features spends "
            f"{reason.dof:.0f} of the {reason.n_rows - 1:,} degrees of freedom, leaving {left:.0f} (the test holds its "
            f"level with at least {MIN_RESIDUAL_DOF}): use more rows or a smaller kernel_size.")


def _rcit_search(names, X, y, threshold, pre_mbset, num_f, n_forward_phase, random_state):
    """The forward phases and the shrinking passes of ``select_by_rcit``.

    A test whose conditioning set spends nearly all the rows' degrees of
    freedom cannot hold its level: the phase (or pass) that meets one stops
    there, and the result's "notes" say so; so do they for the columns that
    are exact copies of another on the training rows, of which one is tested
    and can be selected. A search whose forward phases are estimated at more
    than a minute says so before it runs.
    """
    from ..utils.results import TestResult
    from .causality.rcit import rcit_test

    p = len(names)
    notes = []
    copies = _exact_copies(X, names, set(pre_mbset))
    if copies:
        pairs = ", ".join(f"{names[j]} of {names[k]}" for j, k in sorted(copies.items()))
        notes.append(f"Exact copies on the training rows are tested once, the copy is not selected: {pairs}.")

    def test(j, members):
        z = X[:, members] if members else None
        p_value, statistic = run_interruptibly(rcit_test, X[:, j], y, z=z, num_f=num_f, seed=random_state)
        return float(p_value), float(statistic)

    blanket = list(dict.fromkeys(names.index(name) for name in pre_mbset))
    seconds = rcit_seconds(X.shape[0], num_f, p - len(blanket) - len(copies), n_forward_phase)
    if seconds >= _SAY_AFTER_SECONDS:
        said = (f'The "rcit" search on {p:,} features and {X.shape[0]:,} training rows will take at least about '
                f"{_duration_text(seconds)} (its forward phases on one core; the shrinking passes add to it).")
        notes.append(said)
        TestResult(msg=said, msg_type="info").show_message(use_widgets=False)
    logs = []
    for phase in range(n_forward_phase):
        candidates = [j for j in range(p) if j not in blanket and j not in copies]
        if not candidates:
            break
        p_values = np.full(p, np.nan)
        try:
            for j in tracked(candidates, f"RCIT {phase + 1}/{n_forward_phase}", min_steps=2):
                p_values[j] = test(j, blanket)[0]
        except TooFewRows as reason:
            notes.append(_too_few_rows(f"Forward phase {phase + 1}", len(blanket), reason, num_f))
            break
        logs.append({"p_value": p_values, "mbset": list(blanket)})
        dependent = [j for j in candidates if p_values[j] <= threshold]
        # Most dependent first; equal p-values join in the features' order.
        joining = _p_value_runs(p_values[dependent])
        dependent = [j for _, j in sorted(zip(joining, dependent), key=lambda item: item[0])]
        if not dependent:
            break
        blanket.extend(dependent)

    shrinking = 0
    while blanket:
        shrinking += 1
        p_values, statistics = np.full(p, np.nan), {}
        try:
            for j in tracked(blanket, f"RCIT shrinking {shrinking}", min_steps=2):
                p_values[j], statistics[j] = test(j, [m for m in blanket if m != j])
        except TooFewRows as reason:
            notes.append(_too_few_rows(f"Shrinking pass {shrinking}", len(blanket) - 1, reason, num_f)
                         + f" The {len(blanket)} features it was to test are kept untested.")
            break
        logs.append({"p_value": p_values, "mbset": list(blanket)})
        # The least dependent member; among equal tests the one that joined last.
        p_rank = dict(zip(blanket, _p_value_runs(p_values[blanket])))
        statistic_rank = dict(zip(blanket, _statistic_runs(np.array([statistics[j] for j in blanket]))))
        weakest = max(reversed(blanket), key=lambda j: (p_rank[j], -statistic_rank[j]))
        if not p_values[weakest] > threshold:
            break
        blanket = [j for j in blanket if j != weakest]
    logs.append({"p_value": np.full(p, np.nan), "mbset": list(blanket)})

    return {
        "method": "rcit",
        "threshold": threshold,
        "preset": list(pre_mbset),
        "feature_names": list(names),
        "logs": logs,
        "notes": notes,
        "selected_features": [names[j] for j in blanket],
    }


__all__ = ["category_distance_correlation", "correlation_ratio", "select_by_pfi", "select_by_correlation",
           "select_by_distance_correlation", "select_by_rcit", "weighted_correlation"]
