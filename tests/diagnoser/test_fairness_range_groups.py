"""Range groups on the columns real tables hold: a group is its column and its exact bounds.

Each generated table is recounted with pandas: the rows of a range are the
rows lower <= value < upper (a missing value is in no range), the group's
column counts them, the printed metric is the one those rows give, and the
label reads back as the range it was given.
"""

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, example, given, settings
from hypothesis import strategies as st

from kelvra.diagnoser.fairness import Fairness, categorical_segments
from kelvra.diagnoser.fairness.diagnoser import empty_segment_note, missing_rows_note, undefined_note
from kelvra.diagnoser.fairness.labels import bound_text, interval_bounds
from kelvra.exceptions import KelvraError

SETTINGS = settings(deadline=None, derandomize=True, max_examples=120)

# The values of each kind of column, as tables hold them.
KINDS = {
    "codes": st.integers(1, 5),
    "years": st.integers(2001, 2005),
    "prices": st.integers(1, 50_000).map(lambda cents: cents / 100),
    "decimals": st.floats(-10, 10, allow_nan=False),
    "huge": st.floats(-1e15, 1e15, allow_nan=False),
    "sentinel": st.integers(0, 40),
    "timestamps ns": st.integers(0, 10 ** 14).map(lambda k: 1_700_000_000_000_000_000 + k),
    "subnormal": st.sampled_from([0.0, 5e-324, 1e-323, 1.5e-323]),
    "above 2**53": st.integers(0, 60).map(lambda k: 2 ** 53 + k),
}
SENTINELS = [1e9, 999999, -999999]


@st.composite
def tables(draw):
    """(values, probabilities, reference range, protected range) of one numeric column."""
    kind = draw(st.sampled_from(sorted(KINDS)))
    values = draw(st.lists(KINDS[kind], min_size=12, max_size=50))
    if kind == "sentinel":
        for _ in range(draw(st.integers(1, 3))):
            values[draw(st.integers(0, len(values) - 1))] = draw(st.sampled_from(SENTINELS))
    values = [float(v) for v in values]
    for _ in range(draw(st.integers(0, 3))):
        values[draw(st.integers(0, len(values) - 1))] = np.nan
    present = sorted({v for v in values if not np.isnan(v)})
    assume(len(present) >= 2)
    # Bounds on values of the column (ties on a bound) or between them.
    bound = st.one_of(st.sampled_from(present), st.floats(present[0], present[-1], allow_nan=False),
                      st.sampled_from(present).map(lambda v: v + abs(v) * 1e-4 + 1e-4))
    b = sorted(draw(st.lists(bound, min_size=4, max_size=4)))
    assume(b[0] < b[1] and b[2] < b[3])
    probabilities = draw(st.lists(st.sampled_from([0.1, 0.4, 0.5, 0.7, 0.9]), min_size=len(values),
                                  max_size=len(values)))
    return np.array(values), np.array(probabilities), (b[0], b[1]), (b[2], b[3])


class _Scores:
    """A classifier that answers the given class-1 probabilities, one per row."""

    _estimator_type = "classifier"

    def __init__(self, probabilities):
        self.probabilities = np.asarray(probabilities, dtype=float)

    def predict_proba(self, x):
        return np.column_stack([1 - self.probabilities, self.probabilities])


def _diagnoser(values, probabilities):
    diagnoser = Fairness(_Scores(probabilities), ["c"], "y", {"c": "numerical", "y": "categorical"})
    diagnoser.fit(values.reshape(-1, 1), (probabilities > 0.5).astype(float))
    return diagnoser


def _grouped(table):
    """The diagnoser of a generated table with its reference and protected range on "c" (both holding rows)."""
    values, probabilities, reference, protected = table
    assume(_rows(values, reference).any() and _rows(values, protected).any())
    diagnoser = _diagnoser(values, probabilities)
    diagnoser.add_reference("c", reference)
    diagnoser.add_protected("c", protected)
    return diagnoser


def _rows(values, bounds):
    lower, upper = bounds
    return (values >= lower) & (values < upper)


def _recounted_air(values, probabilities, reference, protected):
    favourable = probabilities >= 0.5
    ref, pro = _rows(values, reference), _rows(values, protected)
    ref_rate, pro_rate = favourable[ref].mean(), favourable[pro].mean()
    return np.nan if ref_rate == 0 else pro_rate / ref_rate


@SETTINGS
@given(tables())
@example((np.array([2001, 2002, 2003, 2003, 2004, 2005, 2001, 2004, 2002, 2005, 2003, 2001], dtype=float),
          np.array([0.9, 0.1, 0.7, 0.4, 0.9, 0.1, 0.7, 0.4, 0.9, 0.7, 0.1, 0.9]), (2001, 2003), (2003, 2004)))
@example((np.array([3.0, 5.0, 1e9, 7.0, 999999.0, 2.0, np.nan, 4.0, 9.0, 6.0, 1.0, 8.0]),
          np.array([0.9, 0.1, 0.7, 0.4, 0.9, 0.1, 0.7, 0.4, 0.9, 0.7, 0.1, 0.9]), (1.0, 5.0), (5.0, 999999.5)))
@example((np.array([0.0, 5e-324, 1e-323, 5e-324, 0.0, 1e-323, 1.5e-323, 0.0, 5e-324, 1e-323, 1.5e-323, 0.0]),
          np.array([0.9, 0.1, 0.7, 0.4, 0.9, 0.1, 0.7, 0.4, 0.9, 0.7, 0.1, 0.9]), (0.0, 5e-324), (5e-324, 1.5e-323)))
@example((2.0 ** 53 + np.array([0, 2, 4, 4, 6, 8, 0, 2, 6, 8, 4, 10], dtype=float),
          np.array([0.9, 0.1, 0.7, 0.4, 0.9, 0.1, 0.7, 0.4, 0.9, 0.7, 0.1, 0.9]),
          (2.0 ** 53, 2.0 ** 53 + 4), (2.0 ** 53 + 4, 2.0 ** 53 + 10)))
@example((1.7e18 + np.array([0, 256, 512, 512, 768, 1024, 0, 256, 768, 1024, 512, 1280], dtype=float),
          np.array([0.9, 0.1, 0.7, 0.4, 0.9, 0.1, 0.7, 0.4, 0.9, 0.7, 0.1, 0.9]),
          (1.7e18, 1.7e18 + 512), (1.7e18 + 512, 1.7e18 + 1280)))
def test_a_range_group_holds_the_rows_of_its_range_and_gives_their_metric(table):
    values, probabilities, reference, protected = table
    diagnoser = _grouped(table)
    for label, bounds in zip((diagnoser.reference_groups[0], diagnoser.protected_groups[0]), (reference, protected)):
        assert diagnoser.df[label].sum() == _rows(values, bounds).sum(), label
        if "<=c<=" not in label:  # a label reads as its range
            assert interval_bounds(label) == (float(bounds[0]), float(bounds[1])), label
    table_shown = diagnoser.metrics_table(diagnoser.metrics_calculation("adverse_impact_ratio"), "AIR")
    np.testing.assert_allclose(table_shown["AIR"].to_numpy(dtype=float),
                               [_recounted_air(values, probabilities, reference, protected)], rtol=1e-12)


# A bound and one that differs from it past the third significant digit.
@st.composite
def close_bounds(draw):
    magnitude = draw(st.sampled_from([1e-3, 0.5, 7.0, 100.0, 150.0, 2001.0, 30000.0, 999999.0, 1e9, 1e15]))
    sign = draw(st.sampled_from([1, -1]))
    bound = sign * magnitude * draw(st.floats(1, 9.99, allow_nan=False))
    if draw(st.booleans()):
        bound = float(np.round(bound, draw(st.integers(0, 2))))
    other = bound + abs(bound) * 10.0 ** -draw(st.integers(3, 12))
    assume(other != bound)
    return bound, other


@SETTINGS
@given(close_bounds())
@example((30000.0, 30040.0))
@example((2001.0, 2003.0))
@example((130.0, 130.25))
@example((200.0, 200.4))
@example((18.001, 18.004))
def test_bounds_differing_past_the_third_digit_are_written_apart_and_exactly(bounds):
    bound, other = bounds
    assert bound_text(bound) != bound_text(other)
    assert float(bound_text(bound)) == bound and float(bound_text(other)) == other


@SETTINGS
@given(close_bounds())
@example((30000.0, 30040.0))
@example((150.0, 150.02))
def test_two_ranges_differing_past_the_third_digit_are_two_groups(bounds):
    bound, other = bounds
    values = np.array(sorted([bound - abs(bound) - 1, bound, (bound + other) / 2, other, other + abs(other) + 1] * 3))
    assume(len(set(values)) == 5)  # the midpoint and the outer values stand apart at this magnitude
    probabilities = np.tile([0.9, 0.1, 0.7], 5)
    diagnoser = _diagnoser(values, probabilities)
    diagnoser.add_reference("c", (values[0], bound))
    diagnoser.add_protected("c", (bound, values[-1]))
    diagnoser.add_protected("c", (other, values[-1]))
    assert len(set(diagnoser.protected_groups)) == 2
    for label, lower in zip(diagnoser.protected_groups, (bound, other)):
        assert diagnoser.df[label].sum() == _rows(values, (lower, values[-1])).sum()
    air = diagnoser.metrics_calculation("adverse_impact_ratio")
    expected = [_recounted_air(values, probabilities, (values[0], bound), (lower, values[-1]))
                for lower in (bound, other)]
    np.testing.assert_allclose(np.asarray(air, dtype=float), expected, rtol=1e-12)


def test_a_range_is_known_by_its_bounds_whatever_their_type():
    values = np.array([1.0, 2, 3, 4, 5, 6] * 2)
    diagnoser = _diagnoser(values, np.tile([0.9, 0.1], 6))
    diagnoser.add_reference("c", (1, 3))
    diagnoser.add_protected("c", (3.0, 5.0))
    with pytest.raises(KelvraError, match=r"^Repeated protected group\.$"):
        diagnoser.add_protected("c", (3, 5))
    with pytest.raises(KelvraError, match="^Repeated reference group$"):
        diagnoser.add_reference("c", (np.int64(1), 3.0))
    assert diagnoser.reference_groups == ["1<=c<3"] and diagnoser.protected_groups == ["3.0<=c<5.0"]
    assert [column for column in diagnoser.df.columns if "<=" in column] == ["1<=c<3", "3.0<=c<5.0"]


@SETTINGS
@given(tables())
@example((np.array([3.0, np.nan, 1.0, 7.0, np.nan, 2.0, 5.0, 4.0, 9.0, 6.0, 1.0, 8.0]),
          np.array([0.9, 0.1, 0.7, 0.4, 0.9, 0.1, 0.7, 0.4, 0.9, 0.7, 0.1, 0.9]), (1.0, 5.0), (5.0, 9.5)))
def test_rows_without_a_value_are_counted_as_in_no_group(table):
    values = table[0]
    diagnoser = _grouped(table)
    missing = int(pd.Series(values).isna().sum())
    outside = (diagnoser.df[diagnoser.reference_groups[0]] == 0) & (diagnoser.df[diagnoser.protected_groups[0]] == 0)
    assert int((outside & pd.Series(values).isna()).sum()) == missing  # every one of them is in neither group
    assert diagnoser.missing_group_rows() == ({"c": missing} if missing else {})
    note = missing_rows_note(diagnoser)
    if missing:
        verb = "has" if missing == 1 else "have"
        assert note.startswith(f'{missing} of the {len(values)} test rows {verb} no value of "c" and ')
    else:
        assert note is None


@pytest.mark.parametrize("operation, bounds, message", [
    ("add_protected", (8, 6), "the lower bound 8 is above the upper bound 6."),
    ("add_reference", (3, 1), "the lower bound 3 is above the upper bound 1."),
    ("add_protected", (6.5, 4.25), "the lower bound 6.5 is above the upper bound 4.25."),
    ("add_protected", (1950, 1940), "the lower bound 1950 is above the upper bound 1940."),  # as given
    ("add_reference", (1950.5, 1940.0), "the lower bound 1950.5 is above the upper bound 1940.0."),
])
def test_a_reversed_range_is_refused_and_changes_nothing(operation, bounds, message):
    diagnoser = _diagnoser(np.array([1.0, 2, 3, 4, 5, 6, 7, 8] * 2), np.tile([0.9, 0.1], 8))
    diagnoser.add_reference("c", (1, 3))
    diagnoser.add_protected("c", (3, 5))

    def state():
        return (list(diagnoser.reference_groups), list(diagnoser.protected_groups), list(diagnoser.df.columns),
                dict(diagnoser.initial_value_dict), dict(diagnoser.reference_dict))

    before = state()
    with pytest.raises(KelvraError, match=f"^A numeric group is a \\(lower, upper\\) range: {message}$"):
        getattr(diagnoser, operation)("c", bounds)
    assert state() == before
    # A range of one point is not reversed: it is an empty group, said as such.
    with pytest.raises(KelvraError, match="has no rows"):
        diagnoser.add_protected("c", (5.5, 5.5))


def test_undefined_ratios_of_segments_are_named_per_group():
    """Two pairs whose reference groups lack a favourable outcome in different segments of "s"."""
    rows = []
    for segment in "abcd":
        for c in (0.5, 1.5):
            for d in (0.5, 1.5):
                for probability in (0.9, 0.1):
                    if (c == 0.5 and segment in "bd") or (d == 0.5 and segment == "c"):
                        probability = 0.1
                    rows.append((c, d, segment, probability))
    table = pd.DataFrame(rows, columns=["c", "d", "s", "p"])
    diagnoser = Fairness(_Scores(table["p"]), ["c", "d", "s"], "y",
                         {"c": "numerical", "d": "numerical", "s": "categorical", "y": "categorical"})
    diagnoser.fit(table[["c", "d", "s"]].to_numpy(dtype=object), (table["p"] > 0.5).to_numpy(dtype=float))
    for column in ("c", "d"):
        diagnoser.add_reference(column, (0, 1))
        diagnoser.add_protected(column, (1, 2))
    segments = categorical_segments(diagnoser.df["s"])
    output = diagnoser.metrics_calculation("adverse_impact_ratio", segment=segments)
    # Recount: the segments (in their order) where a pair's reference rows hold no favourable outcome.
    expected = []
    for pair, column in enumerate(("c", "d")):
        reference = table[column] < 1
        listed = [str(k) for k, segment in enumerate(sorted(table["s"].unique()))
                  if not (table["p"][reference & (table["s"] == segment)] >= 0.5).any()]
        expected.append(f"{pair} in segment{'s' if len(listed) > 1 else ''} {', '.join(listed)}")
    assert expected == ["0 in segments 1, 3", "1 in segment 2"]
    assert undefined_note("adverse_impact_ratio", "Adverse Impact Ratio", output, diagnoser.empty_groups(segments)) \
        == (f"Adverse Impact Ratio is undefined (NaN) for group {'; group '.join(expected)}: a denominator is zero "
            "(the reference group has no favourable outcome).")


@pytest.mark.parametrize("rows, empty, expected", [
    # Rows of twelve segments held in the order of their text ("10" before "2"): named by number.
    ([(k, "g", np.nan) for k in sorted(range(12), key=str)], {},
     "Adverse Impact Ratio is undefined (NaN) for group 0 in segments 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11: "
     "a denominator is zero (the reference group has no favourable outcome)."),
    ([(float(k), "g", np.nan if k in (2, 10, 11) else 1.0) for k in (0, 1, 10, 11, 2, 3)], {11.0: "protected"},
     "Adverse Impact Ratio is undefined (NaN) for group 0 in segment 11 (the protected group has no rows there). "
     "Adverse Impact Ratio is undefined (NaN) for group 0 in segments 2, 10: a denominator is zero "
     "(the reference group has no favourable outcome)."),
])
def test_undefined_segments_are_named_in_their_order(rows, empty, expected):
    assert undefined_note("adverse_impact_ratio", "Adverse Impact Ratio", [rows], [empty]) == expected


def test_segments_set_to_zero_are_named_in_their_order():
    rows = [(k, "g", 0.0) for k in sorted(range(12), key=str)]
    assert empty_segment_note("Standardized Mean Difference", [rows], [{10: "protected", 2: "protected", 11: "both"}]) \
        == ("Standardized Mean Difference is set to 0 where a group has no rows, with nothing measured: for group 0 "
            "in segments 2, 10 (the protected group has no rows there) and segment 11 (neither group has rows there).")
