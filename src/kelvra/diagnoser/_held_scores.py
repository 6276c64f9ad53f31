"""Isotonic calibration read on held scores.

scikit-learn's calibrated model asks the classifier it wraps for a score of
every row it fits on or answers for: the decision function where the model has
one, else the class-1 probability. The reliability test asks about the same
test rows again and again (fit, evaluation, table, diagram, scatter); holding
each row's score once lets the calibrated model answer with them: a stand-in
classifier hands the held scores to it where it would ask the model, so the
numbers are those of the calibrated model itself, computed by its own code.
"""

import copy

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.calibration import CalibratedClassifierCV
from sklearn.isotonic import IsotonicRegression
from sklearn.preprocessing import LabelEncoder, label_binarize
from sklearn.utils.multiclass import check_classification_targets

try:  # the calibrated model's member: a classifier and its calibrators
    from sklearn.calibration import _CalibratedClassifier
except ImportError:  # pragma: no cover - a scikit-learn that names it otherwise fits through its wrapper
    _CalibratedClassifier = None

from ..exceptions import KelvraError
from ..threads import limited_call

# The calibrated model's order of preference for the score it reads.
_SCORE_METHODS = ("decision_function", "predict_proba")


def calibration_scores(model, gather_rows, proba):
    """The score the calibrated model reads of ``model`` for some rows.

    ``proba``: the class-1 probabilities of those rows, already held; they are
    the score of a model without a decision function. ``gather_rows()`` gives
    the rows themselves: they are gathered only when the model is asked, and
    let go as soon as it has answered.
    """
    for name in _SCORE_METHODS:
        method = getattr(model, name, None)
        if method is not None:
            break
    if name == "predict_proba":
        return proba
    return np.asarray(limited_call(method, gather_rows()))


class HeldScores(ClassifierMixin, BaseEstimator):
    """A fitted binary classifier whose decision function is a held score per row."""

    def __init__(self, scores=None, classes=None):
        self.scores = scores
        self.classes = classes

    @property
    def classes_(self):
        return np.asarray(self.classes)

    def __sklearn_is_fitted__(self):
        return True

    def fit(self, X=None, y=None, sample_weight=None):
        return self

    def decision_function(self, x):
        if len(x) != len(self.scores):
            raise KelvraError(f"{len(self.scores)} scores are held but {len(x)} rows were asked for.")
        return self.scores

    def predict(self, x):
        # Offered because the calibrated model checks for it; labels are never read from here.
        return self.classes_[(np.ravel(self.decision_function(x)) > 0).astype(int)]


def stand_in_rows(n_rows):
    """What the calibrated model is given in place of rows whose scores are held: their count."""
    return np.zeros((n_rows, 1))


def read_on_scores(calibrated, scores):
    """A copy of a fitted calibrated model (one calibrated member) that answers for the rows of ``scores``.

    The calibrators are shared, not copied; the held model is not called.
    """
    member = copy.copy(calibrated.calibrated_classifiers_[0])
    member.estimator = HeldScores(scores, member.estimator.classes_)
    reader = copy.copy(calibrated)
    reader.calibrated_classifiers_ = [member]
    return reader


def calibrated_on_scores(classifier, scores, y, sample_weight, frozen):
    """scikit-learn's isotonic calibrated model of the binary ``classifier`` fitted on the held ``scores`` of
    rows of targets ``y``; None where it is left to scikit-learn's own fit.

    The model ``CalibratedClassifierCV(frozen, cv=[(rows, rows)],
    method="isotonic").fit`` makes over all rows (``frozen``: the classifier,
    frozen): one member holding ``frozen`` and one isotonic regression of the
    class-1 indicator on the scores, fitted on the same arrays. Its
    cross-validation machinery (parameter checks, a fold's predictions
    gathered and put back in order) costs four times the isotonic fit and
    adds nothing to it. Left to scikit-learn: scores that are not one number
    per row, or a classifier whose classes are not those of ``y`` (its fit
    then refuses or reorders them).
    """
    if _CalibratedClassifier is None:  # pragma: no cover
        return None
    check_classification_targets(y)
    classes = LabelEncoder().fit(y).classes_
    scores = np.asarray(scores)
    if scores.ndim != 1 or len(scores) != len(y) or len(classes) != 2 or \
            not np.array_equal(np.asarray(classifier.classes_), classes):
        return None
    calibrator = IsotonicRegression(out_of_bounds="clip")
    calibrator.fit(scores, label_binarize(y, classes=classes)[:, 0], sample_weight)
    rows = np.arange(len(y))
    model = CalibratedClassifierCV(frozen, cv=[(rows, rows)], method="isotonic")
    model.classes_ = classes
    model.calibrated_classifiers_ = [_CalibratedClassifier(frozen, [calibrator], method="isotonic", classes=classes)]
    return model
