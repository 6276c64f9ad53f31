"""Printed bounds hold the rows their tables count, on generated columns of the kinds real tables hold.

Each example is one column (a sentinel such as 1e9 beside small values, integer
codes, two-decimal prices, many-decimal values, huge magnitudes of small span,
one value, ties, a few missing values, int64 timestamps in nanoseconds, subnormal
values, int64 integers above 2**53, two values, a tied top) in a small table; a glm is trained on it
through the facade, and the rows recounted with pandas from each printed bound
must be the printed count and give the printed score.
"""

import copy
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

import kelvra
from kelvra.diagnoser.fairness import equal_count_segments
from kelvra.diagnoser.fairness.labels import interval_range_text
from kelvra.utils import TestResult
from kelvra.workflow._marginal_bins import marginal_table
from kelvra.utils.number_format import held_bound

N = 300
KINDS = ["sentinel", "codes", "prices", "decimals", "huge", "negative huge", "one value", "ties", "missing",
         "timestamps ns", "subnormal", "above 2**53", "two values", "tied top", "neighbours"]


def column(kind, seed):
    gen = np.random.default_rng(seed)
    if kind == "sentinel":
        values = gen.uniform(0, 1, N)
        values[gen.choice(N, 3, replace=False)] = gen.choice([1e9, 999999.0])
    elif kind == "codes":
        values = gen.integers(1, 6, N).astype(float)
    elif kind == "prices":
        values = np.round(gen.uniform(1, 300, N), 2)
    elif kind == "decimals":
        values = gen.normal(0, 1000, N)
    elif kind == "huge":
        values = 1.7e9 + gen.integers(-100, 101, N)
    elif kind == "negative huge":
        values = -1.7e9 + gen.uniform(-100, 100, N)
    elif kind == "one value":
        values = np.full(N, 3.7)
    elif kind == "ties":
        values = gen.choice([1.5, 2.0, 2.0, 2.0, 7.25, 7.25], N)
    elif kind == "timestamps ns":  # int64 nanoseconds, read as floats 256 apart
        values = 1_700_000_000_000_000_000 + gen.integers(0, 10 ** 14, N)
    elif kind == "subnormal":
        values = gen.choice([0.0, 5e-324, 1e-323], N)
    elif kind == "above 2**53":  # int64 that no float holds exactly
        values = 2 ** 53 + 1 + gen.integers(0, 40, N) * 3
    elif kind == "two values":
        values = (gen.uniform(size=N) < gen.uniform(0.1, 0.9)).astype(float)
    elif kind == "tied top":  # a value filling whole quantile steps
        values = gen.choice([1.0, 3.0, 5.0, 5.0, 5.0, 5.0], N)
    elif kind == "neighbours":  # values one unit in the last place apart: 0.1 + 0.2 beside 0.3
        values = gen.choice([0.1, 0.2, 0.1 + 0.2, 0.3, 0.7, 0.1 + 0.7, 0.8, 1.1], N)
    else:
        values = np.round(gen.uniform(1, 300, N), 2)
        values[gen.choice(N, 3, replace=False)] = np.nan
    return values


# The experiments built, by (kind, seed): the generated cases of the tests here meet the same columns again
# (a third of them), and building one took most of a cheap case's time.
_BUILT = {}


def experiment(kind, seed):
    """A glm trained on the column ``column(kind, seed)`` beside a noise feature "z": an experiment of its own
    (a deep copy of the one built for these arguments, as independent as a fresh one), and the table."""
    if (kind, seed) not in _BUILT:
        _BUILT[kind, seed] = _built(kind, seed)
    exp, frame = _BUILT[kind, seed]
    return copy.deepcopy(exp), frame.copy()


def _built(kind, seed):
    gen = np.random.default_rng(seed + 1)
    frame = pd.DataFrame({"v": column(kind, seed), "z": gen.normal(size=N)})
    rank = frame["v"].rank(pct=True).fillna(0.5).to_numpy()
    frame["y"] = np.sin(6 * rank) + frame["z"] + gen.normal(size=N) * (1 + 2 * (rank > 0.6))
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    prepared = exp.data_prepare(target="y", task_type="regression", silent=True)
    assert prepared.msg is None or prepared.msg.startswith("Missing feature values")
    assert exp.model_train(model=["glm"]).msg is None
    return exp, frame


def part_rows(exp, frame, part, original_scale):
    """The part's values of "v" (data units, a missing value as the model scale reads it) and squared errors."""
    pipeline = exp._model_pipeline("glm")
    x, y, _ = pipeline.get_data(**{part: True})
    prediction, _ = pipeline.get_predictions(**{part: True})
    model_scale = np.asarray(x, dtype=float)[:, pipeline.get_feature_names().index("v")]
    if original_scale and pd.api.types.is_integer_dtype(frame["v"].dtype):
        # Whole numbers exactly, as Python ints: no float holds an int64 past 2**53.
        values = pd.Series([int(v) for v in frame["v"].iloc[exp.dataset.part_positions(part)]], dtype=object)
    elif original_scale:
        values = frame["v"].iloc[exp.dataset.part_positions(part)].to_numpy(dtype=float, copy=True)
        missing = np.isnan(values)
        values[missing] = pipeline.transform_original("v", model_scale[missing])[0]
    else:
        values = model_scale
    err = (np.asarray(y, dtype=float) - np.asarray(prediction, dtype=float)) ** 2
    z = frame["z"].iloc[exp.dataset.part_positions(part)].to_numpy(dtype=float)
    if not original_scale:
        z = np.asarray(x, dtype=float)[:, pipeline.get_feature_names().index("z")]
    return pd.DataFrame({"v": values, "z": z, "err": err})


def shown_cells(result):
    """The HTML a notebook shows for ``result``, less its figure: the figure comes as a PNG image, whose
    text holds no table cell, and rendering it took a quarter of a second of each generated case."""
    return TestResult(data=result.data, msg=result.msg, msg_type=result.msg_type)._repr_html_()


def written(number):
    """A printed number read back: an integer exactly, anything else as a float."""
    try:
        return int(number)
    except ValueError:
        return float(number)


def text_of(number):
    """How a table cell shows a bound: an integer as it stands, a float in its shortest exact form."""
    return str(number) if isinstance(number, (int, np.integer)) else repr(float(number))


def filled_note(frame, parts):
    """The note a table on the data's units owes its rows without a value of "v", recounted with pandas.

    ``parts``: (name, positions of the rows counted in ``frame``); None when none of them misses a value.
    """
    counts = [(name, int(frame["v"].iloc[positions].isna().sum()), len(positions)) for name, positions in parts]
    total = sum(count for _, count, _ in counts)
    if not total:
        return None
    counted = " and ".join(f"{count:,} of the {size:,} {name + ' ' if name else ''}rows"
                           for name, count, size in counts if count)
    median = float(f"{frame['v'].median():.6g}")
    return (f'{counted} {"has" if total == 1 else "have"} no value of "v"; {"it is" if total == 1 else "they are"} '
            f"counted at its median {median!r}, as prepared.")


CASES = st.tuples(st.sampled_from(KINDS), st.integers(0, 2 ** 16))
SETTINGS = settings(deadline=None, derandomize=True, max_examples=40,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])


@SETTINGS
@given(case=CASES, method=st.sampled_from(["uniform", "quantile", "auto"]), bins=st.integers(2, 6),
       original_scale=st.booleans())
@example(case=("sentinel", 0), method="quantile", bins=4, original_scale=False)
@example(case=("sentinel", 0), method="quantile", bins=4, original_scale=True)
@example(case=("huge", 3), method="uniform", bins=4, original_scale=True)
# Bounds read against values mapped back from the model's scale, 2e-7 off at this magnitude, cut off a row.
@example(case=("negative huge", 0), method="uniform", bins=2, original_scale=True)
@example(case=("timestamps ns", 4), method="auto", bins=2, original_scale=True)
@example(case=("timestamps ns", 1), method="uniform", bins=4, original_scale=True)
@example(case=("timestamps ns", 2), method="quantile", bins=5, original_scale=True)
@example(case=("subnormal", 0), method="uniform", bins=3, original_scale=True)
@example(case=("subnormal", 0), method="auto", bins=2, original_scale=True)
@example(case=("above 2**53", 0), method="quantile", bins=4, original_scale=True)
@example(case=("above 2**53", 0), method="auto", bins=2, original_scale=True)
@example(case=("two values", 0), method="quantile", bins=4, original_scale=True)
@example(case=("tied top", 0), method="quantile", bins=4, original_scale=False)
@example(case=("missing", 0), method="uniform", bins=3, original_scale=True)
@example(case=("neighbours", 0), method="quantile", bins=2, original_scale=True)
@example(case=("neighbours", 3), method="quantile", bins=5, original_scale=False)
def test_segment_tables_hold_the_rows_of_their_printed_bounds(case, method, bins, original_scale,
                                                              rows_in_printed_range):
    exp, frame = experiment(*case)
    result = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="v", segment_method=method,
                                    segment_bins=bins, original_scale=original_scale)
    table = result.data
    test = part_rows(exp, frame, "test", original_scale)
    held = np.zeros(len(test), dtype=int)
    for text, size, mse in zip(table["Segment"], table["Size"], table["MSE"]):
        inside = pd.Series(rows_in_printed_range(test["v"], text), index=test.index)
        assert inside.sum() == size, (text, size)
        if original_scale and pd.api.types.is_integer_dtype(frame["v"].dtype):
            assert all(isinstance(written(bound), int) for bound in text[1:-1].split(", ")), text
        assert mse == pytest.approx(test.loc[inside, "err"].mean(), rel=1e-9)
        held += inside.to_numpy()
    assert (held == 1).all()  # the segments part the rows
    # On the data's units, the rows filled at preparation are counted in a note; the automatic segments say
    # that they take no bin count.
    notes = [f"The automatic segments are the steps of a depth-1 boosted model of the absolute residuals, as many "
             f"as it makes: segment_bins={bins} is not used." if method == "auto" else None,
             filled_note(frame, [("test", exp.dataset.part_positions("test"))]) if original_scale else None]
    assert result.msg == (" ".join(note for note in notes if note) or None), result.msg
    # An open end of an automatic segment is printed at the rows' smallest or largest value.
    assert not table["Segment"].str.contains("inf").any()
    # A diagnosis names its segment by the bounds the table shows in the data's units, and says how many of
    # the segment's rows had no value and are counted at the median inside it.
    note = exp.segmented_diagnose(model="glm", show="accuracy_table", segment_id=0).msg
    if original_scale:
        assert note.startswith(f'Segment 0: "v" {table["Segment"].iloc[0]} ('), note
    for segment_id in range(len(table)) if frame["v"].isna().any() else []:
        if segment_id:
            note = exp.segmented_diagnose(model="glm", show="accuracy_table", segment_id=segment_id).msg
        parts = []
        for name, part in (("training", "train"), ("test", "test")):
            inside = rows_in_printed_range(part_rows(exp, frame, part, original_scale)["v"],
                                           table["Segment"].iloc[segment_id])
            parts.append((name, exp.dataset.part_positions(part)[np.asarray(inside, dtype=bool)]))
        filled = filled_note(frame, parts)
        assert (filled is None and "no value of" not in note) or (filled is not None and filled in note), note
    if method == "quantile":
        # Each exact quantile of the test rows (model scale) parts them where the buckets do: at the whole
        # position k (n - 1) / bins the value there opens the upper buckets, between two values the lower
        # one stays below.
        ordered = np.sort(part_rows(exp, frame, "test", False)["v"].to_numpy(dtype=float))
        lows = sorted((written(text[1:-1].split(", ")[0]), size) for text, size in zip(table["Segment"],
                                                                                        table["Size"]))
        below = set(np.cumsum([0] + [size for _, size in lows]).tolist())
        n = len(ordered)
        for k in range(1, bins):
            position, between = divmod(k * (n - 1), bins)
            lower_value = ordered[position]
            if between and lower_value < ordered[position + 1]:
                expected = int((ordered <= lower_value).sum())
            else:
                expected = int((ordered < lower_value).sum())
            assert expected in below, (k, expected, sorted(below))
    if method == "quantile" and test["v"].is_unique:
        # Equal-count buckets of distinct values: no bucket more than two rows off another.
        assert table["Size"].max() - table["Size"].min() <= 2


SEGMENT_NOTE = r'Segment (\d+): "v" (\[.+?[\])]) \((\d+) test rows?; '


# Fewer generated cases than the tables' tests: each diagnoses every segment of its table three times.
@settings(SETTINGS, max_examples=15)
@given(case=CASES, method=st.sampled_from(["uniform", "quantile", "auto"]), bins=st.integers(2, 6))
@example(case=("decimals", 0), method="auto", bins=2)
@example(case=("prices", 1), method="uniform", bins=5)
@example(case=("missing", 0), method="auto", bins=2)
@example(case=("above 2**53", 0), method="auto", bins=2)
def test_a_diagnosis_inside_a_segment_reads_the_rows_of_the_bounds_it_prints(case, method, bins,
                                                                            rows_in_printed_range):
    import re

    exp, frame = experiment(*case)
    # The same segments on the model's scale: their bounds part the same rows.
    on_model_scale = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="v",
                                            segment_method=method, segment_bins=bins).data["Segment"]
    table = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="v", segment_method=method,
                                   segment_bins=bins, original_scale=True).data
    rows = {part: part_rows(exp, frame, part, True) for part in ("train", "test")}
    model_rows = {part: part_rows(exp, frame, part, False) for part in ("train", "test")}
    held = {part: np.zeros(len(rows[part]), dtype=int) for part in rows}
    for segment_id in table["Segment ID"]:
        accuracy = exp.segmented_diagnose(model="glm", show="accuracy_table", segment_id=int(segment_id))
        found = re.match(SEGMENT_NOTE, accuracy.msg)
        assert found and int(found.group(1)) == segment_id, accuracy.msg
        text = found.group(2)
        assert text == table["Segment"].iloc[segment_id]  # one text for the table and the diagnosis
        inside = {part: rows_in_printed_range(rows[part]["v"], text) for part in rows}
        for part in rows:
            assert (rows_in_printed_range(model_rows[part]["v"], on_model_scale.iloc[segment_id])
                    == inside[part]).all(), (on_model_scale.iloc[segment_id], text, part)
        assert inside["test"].sum() == int(found.group(3)), text
        for part in rows:
            held[part] += inside[part]
        if accuracy.data is None:  # the segment holds no training row: nothing to diagnose, as recounted
            assert accuracy.msg.endswith("This segment is not supported to diagnose."), accuracy.msg
            assert not inside["train"].any()
            continue
        for part, label in (("train", "Train"), ("test", "Test")):
            # The rows read as printed are the rows the diagnosis took: as many, with the same errors.
            residual = exp.segmented_diagnose(model="glm", show="accuracy_residual", segment_id=int(segment_id),
                                              show_feature="v", use_test=part == "test").data["Residual"]
            errors = rows[part].loc[inside[part], "err"].to_numpy()
            assert len(residual) == inside[part].sum(), (text, part)
            np.testing.assert_allclose(np.sort(residual.to_numpy(dtype=float) ** 2), np.sort(errors), rtol=1e-9)
            assert float(accuracy.data.loc[label, "MSE"]) == pytest.approx(errors.mean(), abs=1e-4, rel=1e-4)
    # Every row of either part in one segment: training rows beyond the test rows' ends in an end segment.
    assert (held["train"] == 1).all() and (held["test"] == 1).all()


@SETTINGS
@given(case=CASES, show=st.sampled_from(["frailzone", "overfit"]), method=st.sampled_from(["histogram", "tree"]),
       bins=st.integers(2, 8), pair=st.booleans(), original_scale=st.booleans())
@example(case=("codes", 1), show="frailzone", method="tree", bins=5, pair=False, original_scale=True)
@example(case=("prices", 2), show="overfit", method="histogram", bins=3, pair=True, original_scale=True)
@example(case=("timestamps ns", 0), show="frailzone", method="histogram", bins=5, pair=False, original_scale=True)
@example(case=("above 2**53", 0), show="frailzone", method="tree", bins=5, pair=False, original_scale=True)
@example(case=("above 2**53", 1), show="overfit", method="histogram", bins=6, pair=False, original_scale=True)
@example(case=("subnormal", 0), show="frailzone", method="histogram", bins=3, pair=False, original_scale=True)
@example(case=("subnormal", 0), show="overfit", method="histogram", bins=3, pair=True, original_scale=True)
@example(case=("codes", 1), show="frailzone", method="histogram", bins=5, pair=False, original_scale=False)
@example(case=("decimals", 0), show="frailzone", method="tree", bins=5, pair=False, original_scale=False)
@example(case=("huge", 0), show="overfit", method="histogram", bins=5, pair=False, original_scale=True)
@example(case=("missing", 0), show="frailzone", method="histogram", bins=3, pair=True, original_scale=True)
def test_region_tables_hold_the_rows_of_their_printed_bounds(case, show, method, bins, pair, original_scale,
                                                             rows_in_printed_range):
    exp, frame = experiment(*case)
    if show == "overfit" or pair:
        method = "histogram"  # the overfit search bins only; a tree slices one feature
    features = ["z", "v"] if pair else ["v"]
    result = exp.model_diagnose(model="glm", show=show, slice_features=features, slice_method=method, bins=bins,
                                threshold=0.5, min_samples=1, original_scale=original_scale)
    table = result.data
    if table is None or len(table) == 0:
        return
    if original_scale and "v" in features:
        note = filled_note(frame, [(name, exp.dataset.part_positions(part)) for name, part in
                                   (("training", "train"), ("test", "test"))])
        assert note is None or result.msg.endswith(note), (result.msg, note)
    else:
        assert result.msg is None or "no value of" not in result.msg
    shown = shown_cells(result)
    rows = {part: part_rows(exp, frame, part, original_scale) for part in ("train", "test")}
    for _, region in table.iterrows():
        for feature in features:
            assert f"<td>{region[feature]}</td>" in shown  # printed as held
        if original_scale and pd.api.types.is_integer_dtype(frame["v"].dtype):
            assert all(isinstance(written(bound), int) for bound in region["v"][1:-1].split(", ")), region["v"]
        for part, label in (("train", "#Train"), ("test", "#Test")):
            # Each region read as printed, ends and all, holds the rows it counts and scores.
            held = np.ones(len(rows[part]), dtype=bool)
            for feature in features:
                held &= rows_in_printed_range(rows[part][feature], region[feature])
            assert held.sum() == region[label], (dict(region), part)
            if held.any():
                assert region[f"{part}_MSE"] == pytest.approx(rows[part].loc[held, "err"].mean(), rel=1e-9)


@pytest.mark.parametrize("show", ["frailzone", "overfit"])
def test_region_bounds_on_the_model_scale_carry_no_float_noise(show):
    """Whole numbers 3 to 8 cut in five: edges computed as 0.6000000000000001 are held as 0.6."""
    gen = np.random.default_rng(3)
    frame = pd.DataFrame({"v": gen.integers(3, 9, N).astype(float), "z": gen.normal(size=N)})
    frame["y"] = frame["z"] + gen.normal(size=N) * (1 + 3 * (frame["v"] > 5))
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model=["glm"])
    table = exp.model_diagnose(model="glm", show=show, slice_features=["v"], bins=5, threshold=0.5,
                               min_samples=1).data
    bounds = [float(bound) for text in table["v"] for bound in text[1:-1].split(", ")]
    assert len(bounds) and all(len(repr(float(bound))) <= 4 for bound in bounds), bounds  # 0.6, 1.0, ...


@settings(deadline=None, derandomize=True, max_examples=150,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=CASES, bins=st.integers(1, 8))
@example(case=("ties", 0), bins=3)
@example(case=("above 2**53", 0), bins=3)
@example(case=("timestamps ns", 0), bins=4)
@example(case=("subnormal", 0), bins=2)
@example(case=("two values", 0), bins=2)
def test_fairness_segments_hold_the_rows_of_their_labels(case, bins, rows_in_printed_range):
    values = column(*case)
    values = pd.Series(values[~np.isnan(values)], name="v")
    segments = equal_count_segments(values, bins, "v")
    # Read as printed, an integer column's labels exactly, as integers.
    exact = pd.Series([int(v) for v in values], dtype=object) if values.dtype.kind in "iu" else values
    for label, members in segments.groupby("Segment"):
        inside = pd.Series(rows_in_printed_range(exact, interval_range_text(label)), index=values.index)
        assert inside.sum() == len(members) and inside[members.index].all(), label


@pytest.mark.parametrize("bins", [2, 3, 5, 7])
def test_fairness_segments_of_integers_past_2_53_hold_their_rows_as_integers(bins, rows_in_printed_range):
    """Neighbouring integers share one float there: the cut and the labels are made on the integers."""
    values = pd.Series(2 ** 53 + np.random.default_rng(bins).integers(0, 60, N), name="v")
    exact = pd.Series([int(v) for v in values], dtype=object)
    segments = equal_count_segments(values, bins, "v")
    assert segments["Segment Index"].nunique() == bins  # distinct integers: equal counts, no float ties
    for label, members in segments.groupby("Segment"):
        assert "e+" not in label and "." not in label, label
        inside = pd.Series(rows_in_printed_range(exact, interval_range_text(label)), index=values.index)
        assert inside.sum() == len(members) and inside[members.index].all(), label


def test_reliability_marginal_bounds_follow_the_figure_units():
    exp, frame = experiment("prices", 5)
    model = exp.model_diagnose(model="glm", show="reliability_marginal", show_feature="v", bins=5).data
    table = exp.model_diagnose(model="glm", show="reliability_marginal", show_feature="v", bins=5,
                               original_scale=True).data
    assert model["Upper"].max() <= 1 < table["Upper"].max()
    # A bin holds the rows over its lower bound up to its upper one, on either scale.
    model_rows, rows = part_rows(exp, frame, "test", False), part_rows(exp, frame, "test", True)
    for (_, scaled), (_, shown) in zip(model.iterrows(), table.iterrows()):
        np.testing.assert_array_equal((model_rows["v"] > scaled["Lower"]) & (model_rows["v"] <= scaled["Upper"]),
                                      (rows["v"] > shown["Lower"]) & (rows["v"] <= shown["Upper"]))


@settings(deadline=None, derandomize=True, max_examples=25,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(case=CASES, bins=st.integers(2, 8), original_scale=st.booleans())
@example(case=("codes", 0), bins=5, original_scale=True)
@example(case=("two values", 0), bins=4, original_scale=True)
@example(case=("prices", 3), bins=7, original_scale=False)
@example(case=("timestamps ns", 1), bins=5, original_scale=True)
@example(case=("subnormal", 0), bins=3, original_scale=True)
@example(case=("above 2**53", 0), bins=6, original_scale=True)
@example(case=("missing", 1), bins=4, original_scale=True)
def test_reliability_marginal_bins_hold_the_rows_they_average(case, bins, original_scale):
    """Each bin "(lower, upper]" recounted with pandas on the rows the widths were averaged over."""
    exp, frame = experiment(*case)
    result = exp.model_diagnose(model="glm", show="reliability_marginal", show_feature="v", bins=bins,
                                original_scale=original_scale)
    table = result.data
    shown = shown_cells(result)
    assert all(f"<td>{text_of(bound)}</td>" in shown for bound in list(table["Lower"]) + list(table["Upper"]))
    diagnoser = exp._services[("diagnose", "glm")][1]._reliability
    test = part_rows(exp, frame, "test", original_scale)
    # The evaluation rows among the test rows, found by their continuous "z" on the model's scale.
    model_z = part_rows(exp, frame, "test", False)["z"].to_numpy()
    names = list(diagnoser.feature_names)
    position = {z: k for k, z in enumerate(model_z)}
    profiled = [position[z] for z in diagnoser.test_x[:, names.index("z")]]
    rows = test.iloc[profiled].reset_index(drop=True)
    rows["width"] = np.asarray(diagnoser.method.width, dtype=float)
    empty = []
    for _, row in table.iterrows():
        lower, upper = (written(part) for part in row["Bin"].strip("(]").split(", "))
        assert (lower, upper) == (row["Lower"], row["Upper"])
        inside = (rows["v"] > lower) & (rows["v"] <= upper)
        assert inside.sum() == row["Size"], (row["Bin"], row["Size"])
        expected = rows.loc[inside, "width"].mean() if inside.any() else rows["width"].mean()
        assert row["Avg Bandwidth"] == pytest.approx(expected, rel=1e-12)
        if not inside.any():
            empty.append(row["Bin"])
    # The bins run from the smallest to the largest evaluated value; only rows at the smallest lie in none,
    # and the note counts them.
    assert table["Upper"].iloc[-1] == rows["v"].max()
    # The bins hold the rows above the smallest float (integers past 2**53 may share it).
    at_least = rows["v"].map(float) == float(min(rows["v"]))
    unbinned = int(at_least.sum())
    assert table["Size"].sum() == len(rows) - unbinned
    held = sorted(set(rows.loc[at_least, "v"]))
    if isinstance(held[0], int):
        at = f"at the smallest value {held[0]}" if len(held) == 1 else f"at or below {held[-1]}"
    else:
        smallest = held[0]
        at = "at the smallest value " + (str(int(smallest)) if smallest == round(smallest) and abs(smallest) < 1e16
                                         else repr(float(smallest)))
    counted = f"{unbinned:,} of the {len(rows):,} rows, {at}, {'lies' if unbinned == 1 else 'lie'} in no bin."
    assert result.msg is not None and result.msg.startswith(counted), (result.msg, counted)
    filled = filled_note(frame, [("", exp.dataset.part_positions("test")[profiled])]) if original_scale else None
    if filled is not None:
        assert result.msg.endswith(" " + filled), (result.msg, filled)
    if empty:
        assert all(text in result.msg for text in empty), result.msg
        written_fill = float(re.search(r"rows \(([^)]*)\)\.", result.msg).group(1))
        assert written_fill == pytest.approx(rows["width"].mean(), rel=5e-4, abs=5e-5), result.msg
    else:
        assert result.msg == " ".join(note for note in (counted, filled) if note)


@pytest.mark.parametrize("bound, below, above, closed, shown", [
    (75.000001, 74.0, 76.0, False, 75.0),         # whole numbers: the whole number
    (94.999999, 94.0, 95.0, False, 95.0),
    (250.020003, 250.01, 250.02, False, 250.02),  # a price: its two decimals
    (2654.3225762801797, 2654.32257628018, None, True, 2654.3225762802),  # a closed top holds the maximum
    (-4.330281198115319, None, -4.330281198115319, False, -4.3302811981154),  # a lower bound at the minimum
    (0.123456, None, None, False, 0.123456),      # no row beside it: within rounding
    (1.5, 1.0, 1.5, False, 1.5),                   # on a value it opens
    (1.4999, 1.0, 2.0, False, 2.0),               # the fewest decimals that fit
    (1.4999, 1.4, 1.6, False, 1.5),               # nearest among the shortest
])
def test_a_bound_is_the_shortest_decimal_that_parts_the_rows_alike(bound, below, above, closed, shown):
    assert held_bound(bound, below, above, closed) == shown


_FAR = st.one_of(st.sampled_from([0.0, 5e-324, 1e-323, 2.5e-308, 2.0 ** 53, 2.0 ** 53 + 2, 1.7e18, 1.7e18 + 256]),
                 st.floats(-1e300, 1e300, allow_nan=False),
                 st.integers(0, 10 ** 14).map(lambda k: float(1_700_000_000_000_000_000 + k)),
                 st.integers(-(2 ** 60), 2 ** 60).map(float),
                 st.integers(0, 40).map(lambda k: k * 5e-324))


@settings(deadline=None, derandomize=True, max_examples=400)
@given(values=st.lists(_FAR, min_size=2, max_size=2, unique=True), closed=st.booleans(), at=st.floats(0, 1))
@example(values=[0.0, 5e-324], closed=False, at=0.5)
@example(values=[1.700047995999e+18, 1.700047996000e+18], closed=False, at=0.3)
@example(values=[1.7e18, 1.7e18 + 256], closed=True, at=0.5)
def test_a_bound_between_two_rows_parts_them_at_any_magnitude(values, closed, at):
    """Subnormals, int64 nanoseconds and integers past 2**53 alike: the written bound keeps each row's side."""
    below, above = sorted(values)
    bound = below + at * (above - below) if np.isfinite(above - below) else (below if at < 0.5 else above)
    bound = min(max(bound, below), above)
    if closed and bound == above or not closed and bound == below:
        bound = above if not closed else below
    shown = held_bound(bound, below, above, closed)
    if closed:
        assert below <= shown < above, (bound, shown)
    else:
        assert below < shown <= above, (bound, shown)
    assert len(repr(shown)) <= len(repr(bound))  # never longer than the bound itself


def test_fairness_segment_bounds_are_shown_with_every_digit():
    """Seconds since 1970 cut in four: pandas' six digits would show every bound as 1.700000e+09."""
    gen = np.random.default_rng(4)
    frame = pd.DataFrame({"ts": 1_700_000_000 + gen.integers(0, 101, N), "age": gen.integers(18, 80, N)})
    frame["y"] = (gen.uniform(size=N) < 0.3 + 0.4 * (frame["age"] > 40)).astype(int)
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="classification", silent=True)
    exp.model_train(model=["glm"])
    exp.model_fairness(model="glm", show="metrics", metric="AIR", group_category=["age"],
                       reference_group=[[40, 80]], protected_group=[[0, 40]])
    result = exp.model_fairness(model="glm", show="segmented", segment_feature="ts", segment_bins=4)
    shown = result._repr_html_()
    bounds = list(result.data["Lower Bound"]) + list(result.data["Upper Bound"])
    # Whole seconds stay whole numbers, every digit.
    assert len(set(bounds)) > 2 and all(f"<td>{int(bound)}</td>" in shown for bound in bounds)
    assert all(isinstance(bound, (int, np.integer)) for bound in bounds)


@pytest.mark.parametrize("original_scale", [False, True])
def test_a_region_at_the_largest_value_prints_its_closed_end(original_scale, rows_in_printed_range):
    """Values to one decimal, 30 rows at the top 10.0, noisy above 9: the weak region is "[9.0, 10.0]"."""
    gen = np.random.default_rng(0)
    x = np.round(gen.uniform(0, 10, 2000), 1)
    x[:30] = 10.0
    z = gen.normal(size=2000)
    frame = pd.DataFrame({"x": x, "z": z, "y": z + gen.normal(size=2000) * (1 + 6 * (x >= 9))})
    exp = kelvra.Experiment()
    exp.data_loader(data=frame)
    exp.data_prepare(target="y", task_type="regression", silent=True)
    exp.model_train(model=["glm"])
    table = exp.model_diagnose(model="glm", show="frailzone", slice_features=["x"], original_scale=original_scale).data
    assert table["x"].iloc[0] == ("[9.0, 10.0]" if original_scale else "[0.9, 1.0]")
    for part, label in (("train", "#Train"), ("test", "#Test")):
        values = frame["x"].iloc[exp.dataset.part_positions(part)]
        assert rows_in_printed_range(values / (10 if not original_scale else 1), table["x"].iloc[0]).sum() \
            == table[label].iloc[0]


@pytest.mark.parametrize("bound, below, above, closed, shown", [
    (199999999999200.0, -999.0, 2.5e14, False, 2e14),  # rows far apart: one significant digit
    (1234.5, 1200.0, 1300.0, False, 1300.0),           # whole hundreds where they part the rows
    (75.000001, 74.0, 76.0, False, 75.0),              # ... and whole numbers where tens do not
    (-2.9754567296157, -3.2, -2.7, False, -3.0),       # a tree's cut between rows
    (2.0 ** 49, 0.0, 2.0 ** 53, False, 2.0 ** 49),  # 1e15 would write longer than the bound itself
])
def test_a_bound_takes_the_fewest_significant_digits_that_part_the_rows(bound, below, above, closed, shown):
    assert held_bound(bound, below, above, closed) == shown


@settings(deadline=None, max_examples=60)
@given(widths=st.lists(st.floats(0.1, 10), min_size=3, max_size=8), exponent=st.integers(-12, 3))
def test_an_empty_bins_fill_keeps_its_digits_in_any_unit(widths, exponent):
    """The mean width an empty bin shows reads back within four significant digits, a target in millionths
    included (four decimals wrote it 0.0000)."""
    widths = np.asarray(widths) * 10.0 ** exponent
    mean = float(widths.mean())
    value = {"ylabel": "Avg Bandwidth", "avg_width": np.repeat([mean] + list(widths[1:]), 2),
             "uncover_hist": widths}
    lower, upper = np.arange(len(widths), dtype=float), np.arange(1, len(widths) + 1, dtype=float)
    sizes = np.r_[0, np.ones(len(widths) - 1, dtype=int)]
    sizes[-1] += 1
    _, note = marginal_table(value, lower, upper, sizes)
    written_fill = float(re.search(r"rows \(([^)]*)\)\.", note).group(1))
    assert written_fill == pytest.approx(mean, rel=5e-4, abs=5e-5 if mean >= 0.1 else 0), note


@settings(max_examples=12, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
@given(offset=st.sampled_from([0.0, 1.7e9, -1.7e9, 1.7e12, 0.25]), spread=st.integers(50, 5000),
       seed=st.integers(0, 2 ** 16))
@example(offset=1.7e9, spread=2000, seed=1)
def test_the_notes_of_filled_rows_write_their_median_among_the_same_values(offset, spread, seed):
    # Time stamps in seconds (1.7e9 + a spread of seconds) with missing cells: six significant digits wrote the
    # median 1700000999 as 1700000000.0, a value below the rows of the range that counts the filled rows (and
    # a row's local view said the model reads it). The median written keeps its place among the column's values (pandas on the rows), and ordinary
    # columns read as before: six significant digits.
    gen = np.random.default_rng(seed)
    values = offset + gen.integers(0, spread, N).astype(float)
    values[gen.choice(N, 20, replace=False)] = np.nan
    frame = pd.DataFrame({"v": values, "z": gen.normal(size=N)})
    frame["y"] = np.sin(frame["v"].fillna(offset).to_numpy() - offset) + frame["z"]
    exp = kelvra.Experiment()
    assert exp.data_loader(data=frame).msg is None
    exp.data_prepare(target="y", task_type="regression", silent=True)
    assert exp.model_train(model=["glm"]).msg is None
    msg = exp.segmented_diagnose(model="glm", show="segment_table", segment_feature="v", original_scale=True).msg
    shown = float(re.search(r"counted at its median (\S+), as prepared\.", msg).group(1))
    median = frame["v"].median()  # the preparation fills with the column's median
    present = frame["v"].dropna()

    def apart(written):  # values of the column between the median and a written one, or at the written one
        low, high = sorted((written, median))
        return ((present >= low) & (present <= high) & (present != median)).any()

    six = float(f"{median:.6g}")
    expected = six if not apart(six) else float(f"{median:.15g}")
    assert shown == expected and not apart(shown), (shown, median)
    # A row without a value says the same of the value its model reads.
    lacking = int(np.flatnonzero(frame["v"].iloc[exp.dataset.train_idx].isna().to_numpy())[0])
    msg = exp.model_interpret(model="glm", show="local_fi", sample_id=lacking, original_scale=True).msg
    assert float(re.search(r'"v" \(read at (\S+)\)', msg).group(1)) == expected, msg
