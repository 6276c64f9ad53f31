"""The per-group metric engine agrees with scikit-learn called on each group's rows."""

import warnings
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.metrics import (
    accuracy_score,
    brier_score_loss,
    f1_score,
    log_loss,
    mean_absolute_error,
    mean_squared_error,
    r2_score,
    roc_auc_score,
)

from kelvra._core import metrics

TOL = {"rtol": 1e-10, "atol": 1e-10, "equal_nan": True}
REG_KEYS = ["MSE", "MAE", "R2"]
CLS_KEYS = ["ACC", "AUC", "F1", "LogLoss", "Brier"]


# --- references: one scikit-learn call per group and metric ----------------------------

def _group_rows(group, n_groups, n):
    if group is None:
        return [np.arange(n)]
    return [np.flatnonzero(group == g) for g in range(n_groups)]


def _weights(weight, n):
    return np.ones(n) if weight is None else weight


def sklearn_regression(y, pred, weight, group, n_groups):
    w_all = _weights(weight, len(y))
    out = {key: [] for key in REG_KEYS}
    for rows in _group_rows(group, n_groups, len(y)):
        w = w_all[rows]
        if len(rows) == 0 or w.sum() == 0:
            for key in REG_KEYS:
                out[key].append(np.nan)
            continue
        sw = None if weight is None else w
        out["MSE"].append(mean_squared_error(y[rows], pred[rows], sample_weight=sw))
        out["MAE"].append(mean_absolute_error(y[rows], pred[rows], sample_weight=sw))
        if len(rows) >= 2 and np.ptp(y[rows][w > 0]) == 0:
            # The target is constant over the rows that weigh: the rule is 1.0 for an exact
            # prediction, else 0.0. scikit-learn's weighted mean can miss the constant by one
            # rounding step, leaving a spread of ~1e-33 that turns 0.0 into -1e30; the engine
            # keeps the rule exactly.
            out["R2"].append(1.0 if np.all(w * (y[rows] - pred[rows]) ** 2 == 0) else 0.0)
            continue
        with warnings.catch_warnings():  # fewer than two rows: NaN with a warning
            warnings.simplefilter("ignore")
            out["R2"].append(r2_score(y[rows], pred[rows], sample_weight=sw))
    return {key: np.array(values, dtype=float) for key, values in out.items()}


def sklearn_classification(y, proba, weight, group, n_groups, label=None, threshold=0.5):
    label = (proba > threshold).astype(float) if label is None else label
    w_all = _weights(weight, len(y))
    out = {key: [] for key in CLS_KEYS}
    for rows in _group_rows(group, n_groups, len(y)):
        w = w_all[rows]
        if len(rows) == 0 or w.sum() == 0:
            for key in CLS_KEYS:
                out[key].append(np.nan)
            continue
        sw = None if weight is None else w
        yt, p, lab = y[rows], proba[rows], label[rows]
        with warnings.catch_warnings():  # single class (AUC), no positives (F1)
            warnings.simplefilter("ignore")
            out["ACC"].append(accuracy_score(yt, lab, sample_weight=sw))
            out["AUC"].append(roc_auc_score(yt, p, sample_weight=sw))
            out["F1"].append(f1_score(yt, lab, sample_weight=sw))
        out["LogLoss"].append(log_loss(yt, y_proba=p, labels=[0, 1], sample_weight=sw))
        out["Brier"].append(brier_score_loss(yt, p, sample_weight=sw))
    return {key: np.array(values, dtype=float) for key, values in out.items()}


def assert_same(result, expected, keys):
    assert list(result) == keys
    for key in keys:
        assert result[key].dtype == np.float64
        np.testing.assert_allclose(result[key], expected[key], err_msg=key, **TOL)


# --- inputs ---------------------------------------------------------------------------

def make_case(seed, n=2000, n_groups=7, weights="random", ties=True, empty=(), single_class=(),
              zero_weight_groups=(), single_row=(), constant_target=(), perfect=(), extreme=False,
              grouped=True):
    gen = np.random.default_rng(seed)
    used = [g for g in range(n_groups) if g not in empty]
    group = gen.choice(used, size=n).astype(np.int64)
    for g in single_row:
        group[group == g] = used[0]
        group[gen.integers(n)] = g
    y_cls = (gen.uniform(size=n) < 0.4).astype(float)
    proba = np.clip(0.35 * y_cls + 0.65 * gen.uniform(size=n), 0, 1)
    if ties:
        proba = np.round(proba, 1)  # few distinct scores: many ties, across classes
    if extreme:  # exact 0 and 1, where the log loss clips
        proba[gen.uniform(size=n) < 0.1] = 0.0
        proba[gen.uniform(size=n) < 0.1] = 1.0
    y_reg = gen.normal(size=n) * 3 + 1
    pred = y_reg + gen.normal(size=n)
    if ties:
        y_reg, pred = np.round(y_reg), np.round(pred)
    for g in single_class:
        y_cls[group == g] = g % 2
    for g in constant_target:
        y_reg[group == g] = 2.5
    for g in perfect:
        pred[group == g] = y_reg[group == g]
    weight = None
    if weights == "random":
        weight = gen.exponential(size=n)
        weight[gen.uniform(size=n) < 0.2] = 0.0
    elif weights == "integer":
        weight = gen.integers(0, 4, size=n).astype(float)
    if weight is not None:
        for g in zero_weight_groups:
            weight[group == g] = 0.0
    if not grouped:
        return dict(y_reg=y_reg, pred=pred, y_cls=y_cls, proba=proba, weight=weight, group=None, n_groups=1)
    return dict(y_reg=y_reg, pred=pred, y_cls=y_cls, proba=proba, weight=weight, group=group, n_groups=n_groups)


CASES = {
    "random weights with ties": dict(seed=1),
    "distinct scores": dict(seed=2, ties=False),
    "unit weights": dict(seed=3, weights=None),
    "integer weights with zeros": dict(seed=4, weights="integer"),
    "empty groups": dict(seed=5, n_groups=10, empty=(1, 4, 9)),
    "single-class groups": dict(seed=6, single_class=(2, 3)),
    "zero total weight": dict(seed=7, zero_weight_groups=(0, 5)),
    "single-row groups": dict(seed=8, single_row=(3, 6)),
    "constant targets": dict(seed=9, constant_target=(1, 2), perfect=(2,)),
    "perfect predictions": dict(seed=10, perfect=(0, 4), weights=None),
    "probabilities 0 and 1": dict(seed=11, extreme=True),
    "labels omitted": dict(seed=12, grouped=False),
    "one large group": dict(seed=13, n=200_000, n_groups=1),
    "many small groups": dict(seed=14, n=500, n_groups=250, ties=False),
}


@pytest.fixture(params=list(CASES), ids=list(CASES))
def case(request):
    return make_case(**CASES[request.param])


def test_regression_matches_sklearn(case):
    result = metrics.regression_by_group(case["y_reg"], case["pred"], case["weight"], case["group"],
                                         case["n_groups"])
    expected = sklearn_regression(case["y_reg"], case["pred"], case["weight"], case["group"], case["n_groups"])
    assert_same(result, expected, REG_KEYS)


def test_classification_matches_sklearn(case):
    result = metrics.classification_by_group(case["y_cls"], case["proba"], case["weight"], case["group"],
                                             case["n_groups"])
    expected = sklearn_classification(case["y_cls"], case["proba"], case["weight"], case["group"],
                                      case["n_groups"])
    assert_same(result, expected, CLS_KEYS)


def test_additive_terms_average_to_the_group_metric(case):
    weight = _weights(case["weight"], len(case["y_cls"]))
    reg = metrics.regression_by_group(case["y_reg"], case["pred"], case["weight"], case["group"],
                                      case["n_groups"])
    cls = metrics.classification_by_group(case["y_cls"], case["proba"], case["weight"], case["group"],
                                          case["n_groups"])
    inputs = {"MSE": (case["y_reg"], case["pred"], reg), "MAE": (case["y_reg"], case["pred"], reg),
              "ACC": (case["y_cls"], case["proba"], cls), "LogLoss": (case["y_cls"], case["proba"], cls),
              "Brier": (case["y_cls"], case["proba"], cls)}
    for key, (y, pred, by_group) in inputs.items():
        terms = metrics.sample_terms(key, y, pred)
        assert terms.shape == y.shape
        for g, rows in enumerate(_group_rows(case["group"], case["n_groups"], len(y))):
            if len(rows) and weight[rows].sum() > 0:
                np.testing.assert_allclose(np.average(terms[rows], weights=weight[rows]), by_group[key][g],
                                           err_msg=key, **TOL)


# --- options --------------------------------------------------------------------------

def test_labels_and_threshold_drive_acc_and_f1_only():
    case = make_case(20)
    y, proba, w, group = case["y_cls"], case["proba"], case["weight"], case["group"]
    flipped = np.where(np.random.default_rng(0).uniform(size=len(y)) < 0.3, 1 - y, y)
    given = metrics.classification_by_group(y, proba, w, group, 7, label=flipped)
    assert_same(given, sklearn_classification(y, proba, w, group, 7, label=flipped), CLS_KEYS)
    low = metrics.classification_by_group(y, proba, w, group, 7, threshold=0.3)
    assert_same(low, sklearn_classification(y, proba, w, group, 7, threshold=0.3), CLS_KEYS)
    # A score equal to the threshold predicts class 0, as a classifier's predict does at 0.5.
    at = metrics.classification_by_group(np.array([0.0, 1.0]), np.array([0.5, 0.5]), metrics=["ACC"])
    assert at["ACC"][0] == 0.5
    assert metrics.sample_terms("ACC", [0.0, 1.0, 1.0], [0.5, 0.5, 1.0]).tolist() == [1.0, 0.0, 1.0]


def test_metric_subset_keeps_family_order():
    y, p = np.array([0.0, 1.0, 1.0]), np.array([0.2, 0.6, 0.4])
    assert list(metrics.classification_by_group(y, p, metrics=["Brier", "ACC"])) == ["ACC", "Brier"]
    assert list(metrics.regression_by_group(y, p, metrics=("R2",))) == ["R2"]
    assert metrics.classification_by_group(y, p, metrics=[]) == {}


def test_group_count_defaults():
    y = np.array([1.0, 2.0, 3.0, 4.0])
    assert metrics.regression_by_group(y, y, group=np.array([0, 3, 3, 0]))["MSE"].shape == (4,)
    assert metrics.regression_by_group(y, y)["MSE"].shape == (1,)
    # Labels may come as any integer dtype or a list.
    for group in (np.array([0, 1, 1, 0], dtype=np.uint8), [0, 1, 1, 0]):
        np.testing.assert_array_equal(metrics.regression_by_group(y, y + 1, group=group)["MAE"], [1.0, 1.0])


def test_no_rows_gives_nan_not_an_error():
    empty = np.array([], dtype=float)
    assert np.isnan(metrics.regression_by_group(empty, empty)["R2"]).all()
    result = metrics.classification_by_group(empty, empty, group=np.array([], dtype=np.int64), n_groups=2)
    assert all(values.shape == (2,) and np.isnan(values).all() for values in result.values())
    assert metrics.regression_by_group(empty, empty, group=[], n_groups=0)["MSE"].shape == (0,)


def test_nan_stays_in_its_group():
    y = np.array([0.0, 1.0, 0.0, 1.0])
    proba = np.array([0.2, np.nan, 0.3, 0.8])
    group = np.array([0, 0, 1, 1])
    cls = metrics.classification_by_group(y, proba, group=group)
    for key in ("AUC", "LogLoss", "Brier"):
        assert np.isnan(cls[key][0]) and np.isfinite(cls[key][1])
    assert cls["ACC"][0] == 0.5  # NaN is not above the threshold: predicted class 0
    reg = metrics.regression_by_group(y, proba, group=group)
    assert np.isnan(reg["MSE"][0]) and reg["MSE"][1] == pytest.approx(0.065)


@pytest.mark.parametrize("pred", [[3.0, 3.0, 3.0], [3.0, 3.0, 4.0]])
def test_r2_of_a_constant_target_follows_sklearn(pred):
    y = np.array([3.0, 3.0, 3.0])
    assert metrics.regression_by_group(y, pred)["R2"][0] == r2_score(y, pred)


def _exact_r2(y, pred, w):
    """R2 of the rows in exact rational arithmetic, rounded once at the end."""
    y, pred, w = ([Fraction(float(v)) for v in values] for values in (y, pred, w))
    mean = sum(a * b for a, b in zip(w, y)) / sum(w)
    spread = sum(a * (b - mean) ** 2 for a, b in zip(w, y))
    return float(1 - sum(a * (b - c) ** 2 for a, b, c in zip(w, y, pred)) / spread)


@settings(max_examples=30, deadline=None, derandomize=True)
@given(offset=st.sampled_from([0.0, 1e8, -3e9, 1e12, 4.5e13]), spread=st.sampled_from([1.0, 1e-2, 250.0]),
       weighted=st.booleans(), seed=st.integers(0, 2**16))
def test_r2_of_a_target_far_from_zero_keeps_its_digits(offset, spread, weighted, seed):
    # A target of 1e12 give or take 1 (a time stamp, an identifier-like amount): the target's spread
    # is a sum of deviations from its mean, and the running mean's rounding at that magnitude was
    # larger than the deviations themselves (R2 off from the fifth decimal).
    gen = np.random.default_rng(seed)
    n = int(gen.integers(20, 300))
    y = offset + gen.normal(0.0, spread, n)
    pred = y + gen.normal(0.0, 0.6 * spread, n)
    w = gen.choice([0.0, 1e-3, 2.5], n) if weighted else np.ones(n)
    w[:4] = 1.0
    group = gen.integers(0, 2, n)
    group[:4] = [0, 1, 0, 1]
    if weighted:
        # A first row of weight 0 far from the others counts for nothing, its distance neither.
        w[:2], y[:2] = 0.0, y[:2] + 1e15
    got = metrics.regression_by_group(y, pred, w if weighted else None, group, 2, metrics=["R2"])["R2"]
    expected = [_exact_r2(y[group == g], pred[group == g], w[group == g]) for g in range(2)]
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9)


def test_tied_weighted_auc_counts_ties_as_half():
    # Pairs (positive, negative): weights multiply; a tied pair counts one half.
    y = np.array([1.0, 0.0, 1.0, 0.0])
    score = np.array([0.7, 0.7, 0.4, 0.1])
    w = np.array([2.0, 1.0, 1.0, 3.0])
    expected = (2 * 1 * 0.5 + 2 * 3 + 1 * 3) / (3 * 4)
    auc = metrics.classification_by_group(y, score, w, metrics=["AUC"])["AUC"][0]
    assert auc == pytest.approx(expected, rel=1e-12)
    assert auc == pytest.approx(roc_auc_score(y, score, sample_weight=w), rel=1e-12)
    # The two zeros compare equal, so they tie.
    assert metrics.classification_by_group([1.0, 0.0], [0.0, -0.0], metrics=["AUC"])["AUC"][0] == 0.5


@pytest.mark.parametrize("n", [64, 65, 1001, 4000])
def test_auc_of_sorted_groups_with_ties_follows_sklearn(n):
    # Groups of 64 rows or more are radix-sorted (both halves of a group at once, from either end
    # of each bucket): ties keep their row order, and odd sizes place the middle row.
    gen = np.random.default_rng(n)
    y = (gen.uniform(size=n) < 0.4).astype(float)
    score = np.round(gen.uniform(size=n), 2)
    w = gen.uniform(0.1, 2.0, n)
    auc = metrics.classification_by_group(y, score, w, metrics=["AUC"])["AUC"][0]
    assert auc == pytest.approx(roc_auc_score(y, score, sample_weight=w), rel=1e-12)


@pytest.mark.parametrize("factor", [1e154, 1e-170, 2.0**1000, 2.0**-1000])
def test_auc_of_weights_far_from_one_follows_sklearn_on_the_unscaled_weights(factor):
    # The area multiplies two weights: from about 1e154 it overflowed and below about 1e-162 it vanished,
    # and every group's AUC read NaN.
    gen = np.random.default_rng(31)
    y = (gen.uniform(size=300) < 0.4).astype(float)
    score = np.round(gen.uniform(size=300), 2)
    w = gen.uniform(0.1, 2.0, 300)
    group = gen.integers(0, 3, 300)
    auc = metrics.classification_by_group(y, score, w * factor, group, metrics=["AUC"])["AUC"]
    expected = [roc_auc_score(y[group == g], score[group == g], sample_weight=w[group == g]) for g in range(3)]
    np.testing.assert_allclose(auc, expected, rtol=1e-12)
    # the smallest weight there is, on every row: the unweighted AUC
    tiny = metrics.classification_by_group(y, score, np.full(300, 5e-324), metrics=["AUC"])["AUC"][0]
    assert tiny == pytest.approx(roc_auc_score(y, score), rel=1e-12)


@settings(max_examples=25, deadline=None, derandomize=True)
@given(exponent=st.integers(-1020, 1020), seed=st.integers(0, 2**16))
def test_auc_of_weights_times_a_power_of_two_keeps_its_bits(exponent, seed):
    gen = np.random.default_rng(seed)
    n = int(gen.integers(2, 200))
    y = (gen.uniform(size=n) < 0.5).astype(float)
    score = np.round(gen.uniform(size=n), 1)
    w = gen.uniform(0.5, 2.0, n)
    group = gen.integers(0, 2, n)
    auc = metrics.classification_by_group(y, score, w, group, 2, metrics=["AUC"])["AUC"]
    scaled = metrics.classification_by_group(y, score, np.ldexp(w, exponent), group, 2, metrics=["AUC"])["AUC"]
    np.testing.assert_array_equal(scaled, auc)


@settings(max_examples=60, deadline=None, derandomize=True)
@given(n=st.integers(2, 300), decade=st.integers(-12, 12), seed=st.integers(0, 2**16))
def test_weighted_auc_of_ordered_rows_is_exactly_one_in_any_unit(n, decade, seed):
    # A curve without a misordered pair came out 1 plus or minus a rounding (above 1 in some units of
    # the weights); without an ordered pair, 0 plus a rounding. Both extremes are exact, every AUC lies
    # in [0, 1] and follows scikit-learn, alone and as the nested prefixes of the worst-fraction scores
    # (those of 64 rows or more share one sort).
    gen = np.random.default_rng(seed)
    y = np.r_[0.0, 1.0, (gen.uniform(size=n - 2) < 0.5).astype(float)]
    w = gen.uniform(0.01, 3.0, n) * 10.0**decade
    separated = np.where(y == 1, gen.uniform(0.6, 1.0, n), gen.uniform(0.0, 0.4, n))
    mixed = np.round(gen.uniform(size=n), 1)
    for score, expected in [(separated, 1.0), (1 - separated, 0.0)]:
        assert metrics.classification_by_group(y, score, w, metrics=["AUC"])["AUC"][0] == expected
    auc = metrics.classification_by_group(y, mixed, w, metrics=["AUC"])["AUC"][0]
    assert 0.0 <= auc <= 1.0
    assert auc == pytest.approx(roc_auc_score(y, mixed, sample_weight=w), rel=1e-12, abs=1e-15)

    from kelvra._core import robustness
    order = np.argsort(-separated, kind="stable")[None, :]  # the worst rows last: negatives then positives
    ks = np.arange(2, n + 1, dtype=np.int64)
    prefixes = robustness.worst_fraction_scores("AUC", y, separated[None, :], order, ks, w)[0]
    for k, value in zip(ks, prefixes):
        rows = order[0, n - k:]
        if len(np.unique(y[rows])) == 2:  # (scikit-learn's own curve may read 1 - 1e-16 here)
            assert value == 1.0


def _exact_means(w):
    """The weighted mean of float terms in exact rationals of the weights and terms given."""
    w = [Fraction(v) for v in w]
    total = sum(w)
    return lambda terms: sum(wi * Fraction(float(t)) for wi, t in zip(w, terms)) / total


def _exact_metrics(y, pred, classes, proba, w):
    mean = _exact_means(w)
    error = y - pred
    spread = mean((y - float(mean(y))) ** 2)
    label = (proba > 0.5).astype(float)
    eps = np.finfo(float).eps
    return {"MSE": float(mean(error**2)), "MAE": float(mean(np.abs(error))),
            "R2": float(1 - mean(error**2) / spread), "ACC": float(mean(label == classes)),
            "F1": float(2 * mean(label * classes) / (mean(classes) + mean(label))),
            "LogLoss": float(mean(-np.log(np.clip(np.where(classes == 1, proba, 1 - proba), eps, 1 - eps)))),
            "Brier": float(mean((classes - proba) ** 2))}


# Units whose weighted sums overflow (1e306 on a few hundred rows), stay finite (2^1000), or whose
# products with small terms fall into the subnormals (1e-306, and weights that are subnormal themselves).
FAR_UNITS = [1e306, 2.0**1000, 1e-306, 2.0**-1000, 2.0**-1070]


@pytest.mark.parametrize("unit", FAR_UNITS, ids=["1e306", "2^1000", "1e-306", "2^-1000", "2^-1070"])
def test_weighted_metrics_in_far_units_are_those_of_the_plain_weights(unit):
    gen = np.random.default_rng(12)
    n = 400
    w = gen.integers(0, 5, n).astype(float)
    group = gen.integers(0, 2, n)
    y = gen.normal(size=n)
    # errors of 1e-4: their squares times 1e-306 lie among the subnormals
    pred = y + gen.normal(scale=1e-4, size=n)
    classes = (gen.uniform(size=n) < 0.4).astype(float)
    proba = np.clip(0.4 + 0.3 * (classes - 0.4) + gen.normal(scale=0.25, size=n), 1e-5, 1 - 1e-5)

    regression = metrics.regression_by_group(y, pred, w * unit, group, 2)
    # AUC has a test of its own above.
    classification = metrics.classification_by_group(classes, proba, w * unit, group, 2,
                                                     metrics=["ACC", "F1", "LogLoss", "Brier"])
    for g in range(2):
        rows = group == g
        expected = _exact_metrics(y[rows], pred[rows], classes[rows], proba[rows], w[rows])
        for key, values in [*regression.items(), *classification.items()]:
            # 1e306 * w is rounded, so its metrics may differ from the plain weights' in the last bits.
            assert values[g] == pytest.approx(expected[key], rel=1e-13, abs=0), (key, g)
    if np.frexp(unit)[0] == 0.5:
        # A power-of-two unit changes no digit of the weights, nor of any metric.
        plain_reg = metrics.regression_by_group(y, pred, w, group, 2)
        plain_cls = metrics.classification_by_group(classes, proba, w, group, 2)
        for key, values in [*regression.items(), *classification.items()]:
            np.testing.assert_array_equal(values, {**plain_reg, **plain_cls}[key], err_msg=key)


def test_auc_ignores_rows_of_zero_weight():
    y = np.array([1.0, 0.0, 0.0, 1.0])
    score = np.array([0.9, 0.1, 0.95, 0.5])
    auc = metrics.classification_by_group(y, score, np.array([1.0, 1.0, 0.0, 0.0]), metrics=["AUC"])["AUC"]
    assert auc[0] == 1.0
    # The only positive row weighs nothing: one class is left, so AUC is undefined.
    auc = metrics.classification_by_group(y, score, np.array([0.0, 1.0, 1.0, 0.0]), metrics=["AUC"])["AUC"]
    assert np.isnan(auc[0])


# --- errors ---------------------------------------------------------------------------

Y = np.array([0.0, 1.0, 1.0])
P = np.array([0.1, 0.8, 0.4])

ERRORS = [
    ("label above n_groups", dict(group=[0, 3, 1], n_groups=3), "0..n_groups-1; found 3 with n_groups=3"),
    ("negative label", dict(group=[0, -1, 1]), "non-negative; found -1"),
    ("negative label with n_groups", dict(group=[0, -1, 1], n_groups=2), "found -1"),
    ("float labels", dict(group=[0.0, 1.5, 1.0]), "integer labels; got dtype float64"),
    ("labels of another length", dict(group=[0, 1]), "group must have one value per row of y"),
    ("weights of another length", dict(weight=[1.0, 1.0]), "weight must have one value per row of y"),
    ("negative weight", dict(weight=[1.0, -1.0, 1.0]), "finite non-negative values; found -1"),
    ("NaN weight", dict(weight=[1.0, np.nan, 1.0]), "finite non-negative"),
    ("infinite weight", dict(weight=[1.0, np.inf, 1.0]), "finite non-negative"),
    ("negative n_groups", dict(group=[0, 0, 0], n_groups=-1), "n_groups must be non-negative"),
    ("unknown metric", dict(metrics=["MSE", "RMSE"]), "Unknown metric 'RMSE'"),
    ("one metric name as text", dict(metrics="MSE"), "sequence of metric names"),
]


@pytest.mark.parametrize("kwargs, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_regression_refuses_bad_input(kwargs, message):
    with pytest.raises(ValueError, match=message):
        metrics.regression_by_group(Y, P, **kwargs)


CLS_ERRORS = [
    ("classes other than 0 and 1", dict(y=[0.0, 2.0, 1.0]), "y must hold only the classes 0 and 1; found 2"),
    ("NaN class", dict(y=[0.0, np.nan, 1.0]), "y must hold only the classes 0 and 1"),
    ("probability above 1", dict(proba=[0.1, 1.2, 0.5]), r"proba must hold probabilities in \[0, 1\]; found 1.2"),
    ("negative probability", dict(proba=[0.1, -0.2, 0.5]), "found -0.2"),
    ("labels other than 0 and 1", dict(label=[0.0, 0.5, 1.0]), "label must hold only the classes 0 and 1"),
    ("2-D probabilities", dict(proba=np.ones((3, 2)) / 2), r"proba must be a 1-D array; got shape \(3, 2\)"),
    ("one metric of the other family", dict(metrics=["MSE"]), "Unknown metric 'MSE'"),
    ("one group but no n_groups", dict(n_groups=0), "n_groups must be at least 1"),
]


@pytest.mark.parametrize("kwargs, message", [e[1:] for e in CLS_ERRORS], ids=[e[0] for e in CLS_ERRORS])
def test_classification_refuses_bad_input(kwargs, message):
    args = {"y": Y, "proba": P, **kwargs}
    with pytest.raises(ValueError, match=message):
        metrics.classification_by_group(**args)


@pytest.mark.parametrize("metric, y, pred, message", [
    ("R2", Y, P, "Unknown additive metric 'R2'"),
    ("LogLoss", [0.0, 3.0], [0.5, 0.5], "classes 0 and 1"),
    ("Brier", [0.0, 1.0], [0.5, 1.5], r"\[0, 1\]"),
    ("MSE", [[1.0, 2.0]], [1.0], "y must be a 1-D array"),
    ("MAE", [1.0, 2.0], [1.0], "pred must have one value per row of y"),
])
def test_sample_terms_refuses_bad_input(metric, y, pred, message):
    with pytest.raises(ValueError, match=message):
        metrics.sample_terms(metric, y, pred)
