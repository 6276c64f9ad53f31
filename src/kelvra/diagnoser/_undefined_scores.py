"""Notes that say which scores of a view are undefined (NaN), and why.

A score is undefined on a set of rows that it cannot be computed on: no rows
at all, a single class for AUC, a single row for R2. The views still show
such a score as NaN (a gap in a curve, an empty cell); the note, returned as
the view's message, names where that happens and the cause, so that a NaN is
never left unexplained.
"""

import numpy as np
import pandas as pd

from ..exceptions import KelvraError, KelvraInfo
from ..utils import TestResult


def _plural(count, word, plural=None):
    return word if count == 1 else (plural or word + "s")


def numbers_text(values):
    """0.1, 0.2, 0.3 (each number as short as it prints)."""
    return ", ".join(f"{float(value):g}" for value in values)


def _weighed_labels(labels, weights):
    """The labels of the rows that count, and the words naming them ("" when every row counts).

    Rows of weight 0 count for nothing in a weighted score: two classes among
    all the rows are one class when the other's rows all weigh 0.
    """
    labels = np.ravel(labels)
    if weights is None or len(pd.unique(labels)) < 2:
        return labels, ""  # one class (or one row) whatever the weights: said plainly
    weighs = np.ravel(np.asarray(weights, dtype=float)) > 0
    if len(weighs) != len(labels) or weighs.all() or not weighs.any():
        return labels, ""
    return labels[weighs], " of positive weight"


def subset_reason(metric, labels, what="the samples", weights=None):
    """Why ``metric`` is undefined on rows with these labels ("the worst samples hold one class");
    ``weights``: the rows' sample weights, when scored weighted."""
    if len(np.ravel(labels)) == 0:
        return f"there are no {what.removeprefix('the ')}"
    labels, counted = _weighed_labels(labels, weights)
    if metric == "AUC" and len(pd.unique(labels)) < 2:
        return f"{what}{counted} hold one class"
    if len(labels) == 1:
        return f"{what}{counted} are one row"
    return f"{metric} cannot be computed on {what}"


def rows_reason(metric, labels, weights=None):
    """Why ``metric`` is undefined on a part's rows, said of "they" ("they hold one class")."""
    labels, counted = _weighed_labels(labels, weights)
    they = "those of positive weight" if counted else "they"
    if metric == "AUC" and len(pd.unique(labels)) < 2:
        return f"{they} hold one class"
    if len(labels) == 1:
        return f"{they} are one row"
    return f"{metric} cannot be computed on them"


def metric_reason(metric, what="the samples"):
    """Why ``metric`` can be undefined where the rows are not at hand."""
    if metric == "AUC":
        return f"{what} hold one class (or none)"
    return f"{what} are too few to score"


def undefined_score_text(name, where, reason):
    """'AUC is undefined (NaN) at worst sample ratios 0.1, 0.2: the worst samples hold one class.'"""
    return f"{name} is undefined (NaN) {where}: {reason}."


def part_reason(metric, labels, weights=None):
    """Why ``metric`` is undefined on one part of the data ("it holds one class")."""
    if len(np.ravel(labels)) == 0:
        return "it is empty"
    labels, counted = _weighed_labels(labels, weights)
    if metric == "AUC" and len(pd.unique(labels)) < 2:
        return f"its rows{counted} hold one class" if counted else "it holds one class"
    if len(labels) == 1:
        return f"its rows{counted} are one row" if counted else "it is one row"
    return f"{metric} cannot be computed on it"


def parts_note(table, labels_by_part, weights_by_part=None):
    """The note on the undefined scores of a train/test table, one sentence per part; None if none.

    ``table`` has one row per part ("Train", "Test", "All", and "Gap") and one
    column per metric; ``labels_by_part`` maps a row label to the targets of that part,
    ``weights_by_part`` (when weighted) to its sample weights: a part whose rows all
    weigh 0 has that reason for every score.
    """
    if table is None or not len(table):
        return None
    notes = []
    for part, labels in labels_by_part.items():
        if part not in table.index:
            continue
        scores = pd.to_numeric(table.loc[part], errors="coerce")
        weights = None if weights_by_part is None else weights_by_part.get(part)
        unweighed = weights is not None and len(weights) > 0 and not (np.asarray(weights, dtype=float) > 0).any()
        by_reason = {}
        for metric in scores.index[scores.isna().to_numpy()]:
            reason = weightless_reason("its rows") if unweighed else part_reason(str(metric), labels, weights)
            by_reason.setdefault(reason, []).append(str(metric))
        for reason, metrics in by_reason.items():
            where = "on the whole data" if part == "All" else f"on the {part.lower()} part"
            notes.append(undefined_score_text(" and ".join(metrics), where, reason).replace(" is undefined", (
                " are undefined" if len(metrics) > 1 else " is undefined"), 1))
    if notes and "Gap" in table.index:
        notes.append("The Gap is undefined where a part is.")
    return " ".join(notes) or None


def region_note(table, weightless=None):
    """The note on a region table's undefined test or train scores, naming the table's rows; None if none.

    The table holds "#Test", "#Train", "test_<metric>", "train_<metric>" and "Gap".
    ``weightless``: per table row, the parts ("test", "train") whose rows there
    weigh 0 in total, which is then the reason given.
    """
    if table is None or not len(table):
        return None
    scored = [column for column in table.columns if str(column).startswith("test_")]
    if not scored:
        return None
    metric = str(scored[0])[len("test_"):]
    notes = []
    for part in ("test", "train"):
        column, count = f"{part}_{metric}", f"#{part.capitalize()}"
        if column not in table.columns:
            continue
        missing = pd.to_numeric(table[column], errors="coerce").isna().to_numpy()
        if not missing.any():
            continue
        rows = np.flatnonzero(missing)
        unweighed = np.array([weightless is not None and part in weightless[r] for r in rows], dtype=bool)
        if unweighed.any():
            notes.append(_region_rows_note(column, rows[unweighed], weightless_reason(_parts_there((part,)))))
            rows = rows[~unweighed]
            if not len(rows):
                continue
        # A region without rows of the part is said apart: its rows hold no class, nor too few samples.
        counts = table[count].to_numpy() if count in table.columns else None
        empty = np.zeros(len(rows), dtype=bool) if counts is None else counts[rows] == 0
        if empty.any():
            notes.append(_region_rows_note(column, rows[empty], f"there are no {part} samples"))
        if not empty.all():
            reason = (f"the {part} samples there hold one class" if metric == "AUC"
                      else f"too few {part} samples fall there")
            notes.append(_region_rows_note(column, rows[~empty], reason))
    return " ".join(notes) or None


def _region_rows_note(column, rows, reason):
    listed = f"{len(rows)} regions" if len(rows) > 10 else \
        f"region {_plural(len(rows), 'row', 'rows')} {numbers_text(rows)}"
    return undefined_score_text(f"{column} (and the Gap)", f"for {listed} of the table", reason)


def weightless_reason(what):
    """Why a score is undefined on rows that weigh 0 in total ("the test samples there all weigh 0, ...")."""
    return f"{what} all weigh 0, and rows of weight 0 count for nothing"


def _parts_there(parts):
    return f"the {' and '.join(parts)} samples there"


def weightless_note(count, kind):
    """The note on boxes left out because their rows weigh 0; None when there are none."""
    if not count:
        return None
    boxes = "1 bin holds" if count == 1 else f"{count} bins hold"
    return (f"{boxes} only rows of weight 0, which count for nothing: such a bin has no score, so it is "
            f"never {kind} and no region is listed for it.")


def search_notes(diagnoser, table, kind):
    """The notes of a fitted weak-spot or overfit diagnoser's table: undefined region scores, and the
    bins left out because their rows all weigh 0 (``kind``: "weak" or "overfit")."""
    slicer = diagnoser.diag
    stats = getattr(slicer, "weak_region_stats", None) or getattr(slicer, "detected_region_stats", None) or []
    weightless = [record.get("weightless", []) for record in stats]
    return region_note(table, weightless), weightless_note(diagnoser.weightless_bins(), kind)


def drawn_or_said(draw, diagnoser, kind):
    """The figure ``draw()`` returns; when it finds no region, its refusal also names the bins left out."""
    try:
        return draw()
    except KelvraInfo as exc:
        notes = [weightless_note(diagnoser.weightless_bins(), kind)]
        undefined = getattr(diagnoser, "undefined_bins", None)
        if undefined is not None:
            count, total, least = undefined()
            notes.append(undefined_bins_note(count, total, str(diagnoser.diag.score_name), kind, least))
        note = " ".join(note for note in notes if note)
        if not note:
            raise
        raise KelvraInfo(f"{exc} {note}") from exc


def undefined_bins_note(count, total, metric, kind, least=1):
    """The note on searched bins of at least ``least`` rows that have no score (AUC on rows of one class);
    None if none."""
    if not count:
        return None
    reason = "their rows hold one class" if metric == "AUC" else "their rows are too few to score"
    held = "that hold rows" if least <= 1 else f"of at least {least} rows"
    return (f"{metric} is undefined (NaN) in {count} of the {total} searched {_plural(total, 'bin')} {held}: "
            f"{reason}, and such a bin is never {kind}.")


def table_note(table, score_column, place_column, place_name, reason, model_column=None, weightless=None,
               named=None):
    """The note on the NaN cells of ``score_column`` in a long table, naming their places per model.

    'AUC is undefined (NaN) for glm at noise levels 0.3, 0.4: ...'; None when every cell is defined.
    ``weightless``: per table row, the parts ("train", "test") whose rows there
    weigh 0 in total; such cells are named apart, with that reason. ``named``
    words those rows from their parts ("the test samples there" by default).
    """
    named = named or _parts_there
    if table is None or not len(table) or score_column not in table.columns:
        return None
    missing = pd.to_numeric(table[score_column], errors="coerce").isna().to_numpy()
    if not missing.any():
        return None
    held = [()] * len(table) if weightless is None else [tuple(parts) for parts in weightless]
    notes = []
    for parts in dict.fromkeys(parts for parts, gap in zip(held, missing) if gap and parts):
        cells = missing & np.array([other == parts for other in held], dtype=bool)
        notes.append(_cells_note(table, cells, score_column, place_column, place_name,
                                 weightless_reason(named(parts)), model_column))
    rest = missing & np.array([not parts for parts in held], dtype=bool)
    if rest.any():
        notes.append(_cells_note(table, rest, score_column, place_column, place_name, reason, model_column))
    return " ".join(notes)


def _cells_note(table, cells, score_column, place_column, place_name, reason, model_column):
    models = [None] if model_column is None else list(dict.fromkeys(table[model_column]))
    parts = []
    for model in models:
        mine = np.ones(len(table), dtype=bool) if model is None else (table[model_column] == model).to_numpy()
        if not (cells & mine).any():
            continue
        places = pd.unique(table.loc[cells & mine, place_column])
        total = table.loc[mine, place_column].nunique()
        if len(places) > 10:
            shown = f"{len(places)} of the {total} {place_name}s"
        else:
            shown = f"{_plural(len(places), place_name)} {numbers_text(places)}"
        parts.append(shown if model is None else f"{model} at {shown}")
    where = ("at " + parts[0]) if model_column is None else ("for " + "; ".join(parts))
    return undefined_score_text(score_column, where, reason)


def _bin_reason(reason, metric):
    if isinstance(reason, tuple):
        return weightless_reason(_parts_there(reason))
    if reason == "no test":
        return "there are no test rows there"
    if reason == "no train":
        return "there are no training rows there"
    if metric == "AUC":
        return "the train or test rows there hold one class"
    return f"too few train or test rows fall there to score {metric}"


def bins_note(score_column, feature, per_model, metric, shown=10):
    """The note on the bins of a gap curve that have no gap, naming the bins per model and the cause.

    ``per_model``: {model: [(bin text, reason)]} with the reasons of
    ``OverFitComp.undefined_bins``; None when no bin lacks a gap.
    'MSE Gap is undefined (NaN) for glm over the x0 bins [0, 1.9), [1.9, 3.8): there are no test rows there.'
    """
    reasons = list(dict.fromkeys(reason for entries in per_model.values() for _, reason in entries))
    notes = []
    for reason in reasons:
        parts = []
        for model, entries in per_model.items():
            texts = [text for text, other in entries if other == reason]
            if not texts:
                continue
            listed = ", ".join(texts[:shown]) + (f" and {len(texts) - shown} more" if len(texts) > shown else "")
            parts.append(f"{model} over the {feature} {_plural(len(texts), 'bin')} {listed}")
        notes.append(undefined_score_text(score_column, "for " + "; ".join(parts), _bin_reason(reason, metric)))
    return " ".join(notes) or None


def worst_scores_note(table, score_column, model_column=None, weightless=None):
    """The note on a robustness table's undefined worst-sample scores, per noise level (and model).

    ``weightless``: per table row, whether the worst samples scored there all
    weigh 0; those cells get that reason, the others their own.
    """
    held = None if weightless is None else [("worst",) if flag else () for flag in weightless]
    return table_note(table, score_column, "noise_level", "noise level",
                      metric_reason(score_column, "the worst samples"), model_column, held,
                      named=lambda parts: "the worst samples")


def require_scores(record, message):
    """Refuse a perturbation record without one finite score.

    Too few (worst) test samples, or a single class for AUC, leave every score
    NaN, and the box plot fails on such a table with an unrelated error.
    """
    value = record.value
    scores = pd.to_numeric(value["data"][value["y_label"]], errors="coerce").to_numpy(dtype=float)
    if not np.isfinite(scores).any():
        raise KelvraError(message() if callable(message) else message)


def whole_test_scores_missing(test_weightless):
    """What is said when no score of a robustness test on all test samples could be computed."""
    if test_weightless:
        return (f"No score could be computed on the test samples: {weightless_reason('they')}; "
                "prepare the data with other weights.")
    return "No score could be computed on the test samples."


def worst_scores_missing(metric, weightless=None, test_weightless=False):
    """What is said when no worst-sample score of a robustness test could be computed.

    ``weightless``: per score, whether its worst samples all weigh 0; when every one does, that is the reason.
    ``test_weightless``: whether every test row weighs 0, which no larger alpha mends.
    """
    if test_weightless:
        return (f"No score could be computed on the worst test samples: {weightless_reason('the test samples')}; "
                "prepare the data with other weights.")
    if weightless is not None and len(weightless) and np.all(weightless):
        return (f"No score could be computed on the worst test samples: {weightless_reason('they')}; "
                "use a larger alpha.")
    # AUC also fails on worst samples of one class, however many there are: say so.
    reason = f" ({metric_reason('AUC', 'they')})" if metric == "AUC" else ""
    return f"No score could be computed on the worst test samples{reason}; use a larger alpha or more test samples."


def noted_result(figure, table, *notes):
    """A view's result with its notes (on undefined scores, on filled rows) as one info message, when there are any."""
    note = " ".join(note for note in notes if note) or None
    return TestResult(figure=figure, data=table, msg=note, msg_type=None if note is None else "info")
