"""Leaderboard scores of a trained pipeline from its own cached predictions.

Training scores every model on its test and training rows with the dataset's
scorers. scikit-learn's scorers ask the model again for each kind of response
(labels, probabilities, decision values) and check their inputs metric by
metric; the pipeline already predicts all its rows once and keeps them for
every later diagnosis. The native metrics engine scores those predictions for
all metrics in one pass a side, equal to scikit-learn's values.

Where the engine's reading could differ from the scorer's (a metric it does
not know, missing or out-of-range values) the caller falls back to the
scorers, which also raise what they raised before. A side that lacks a class,
or whose rows all weigh 0, once outliers are removed after training, is
scored by the engine: the scores undefined there are NaN, as the diagnostics
give them, where the scorers stop (a log-loss of one class asks for the labels).
"""

import numpy as np

from .._core import metrics as _metrics
from ..exceptions import KelvraError

_REGRESSION = ("MSE", "MAE", "R2")
_CLASSIFICATION = ("ACC", "AUC", "F1", "LogLoss", "Brier")


def _scorable(y, prediction, proba, weights, classification):
    """Whether the engine reads these arrays as the scorers would; it also scores the sides the scorers stop at."""
    if weights is not None and not (np.isfinite(weights).all() and (weights >= 0).all()):
        return False
    if not (np.isfinite(y).all() and np.isfinite(prediction).all()):
        return False
    if not classification:
        return True
    if not (np.isin(y, (0, 1)).all() and np.isin(prediction, (0, 1)).all()):
        return False
    return bool(np.isfinite(proba).all() and (proba >= 0).all() and (proba <= 1).all())


def _faults(values, bounded):
    """[(count, reason)] of the values no score can be taken of: NaN, infinite, and outside [0, 1] when ``bounded``."""
    values = np.asarray(values, dtype=float).ravel()
    finite = np.isfinite(values)
    faults = [(int(np.isnan(values).sum()), "NaN"), (int(np.isinf(values).sum()), "infinite")]
    if bounded:
        faults += [(int((values[finite] > 1).sum()), "above 1"), (int((values[finite] < 0).sum()), "below 0")]
    return [(count, reason) for count, reason in faults if count]


def refuse_unscorable(pipeline, name, classification):
    """Refuse, naming the model, predictions (or probabilities) no score can be taken of.

    A scorer handed them stops at "Input contains NaN" or at a probability
    above 1, which reads as a fault of the input the model was fitted on: the
    message says which rows are at fault, and why, instead.
    """
    if not hasattr(pipeline, "get_predictions"):
        return
    sides = [pipeline.get_predictions(**{side: True}) for side in ("train", "test")]
    n_rows = sum(len(prediction) for prediction, _ in sides)
    answers = [("predictions", [prediction for prediction, _ in sides], False)]
    if classification:
        answers.insert(0, ("probabilities", [proba for _, proba in sides if proba is not None], True))
    for what, parts, bounded in answers:
        if not parts:
            continue
        faults = _faults(np.concatenate([np.ravel(part) for part in parts]), bounded)
        if faults:
            counts = " and ".join(f"{count:,} {'is' if count == 1 else 'are'} {reason}" for count, reason in faults)
            raise KelvraError(f'The {what} of the model "{name}" cannot be scored: of its {n_rows:,} training '
                              f"and test rows, {counts}.")


def _targets(pipeline, side):
    """(y, sample_weight) of a side; the feature matrix of its rows is not built, the predictions are held."""
    dataset = getattr(pipeline, "dataset", None)
    if hasattr(dataset, "model_targets"):
        return dataset.model_targets(side)
    _, y, weights = pipeline.get_data(**{side: True})
    return y, weights


def native_scores(pipeline, scoring, classification):
    """{"test_<metric>", "train_<metric>": signed score}, or None where the scorers must answer.

    Signed as the scorers sign them (losses negated), from the pipeline's
    predictions of its own rows.
    """
    known = _CLASSIFICATION if classification else _REGRESSION
    metrics = list(scoring)
    if not metrics or any(name not in known for name in metrics) or not hasattr(pipeline, "get_predictions"):
        return None
    sides = {}
    for side in ("test", "train"):
        y, weights = _targets(pipeline, side)
        prediction, proba = pipeline.get_predictions(**{side: True})
        y = np.asarray(y, dtype=float).ravel()
        prediction = np.asarray(prediction, dtype=float).ravel()
        proba = None if proba is None else np.asarray(proba, dtype=float).ravel()
        weights = None if weights is None else np.asarray(weights, dtype=float).ravel()
        if len(prediction) != len(y) or not _scorable(y, prediction, proba, weights, classification):
            return None
        sides[side] = (y, prediction, proba, weights)
    record = {}
    for side, (y, prediction, proba, weights) in sides.items():
        if classification:
            values = _metrics.classification_by_group(y, proba, weight=weights, label=prediction, metrics=metrics)
        else:
            values = _metrics.regression_by_group(y, prediction, weight=weights, metrics=metrics)
        record.update({f"{side}_{name}": scoring[name]._sign * float(values[name][0]) for name in metrics})
    return record
