"""Diagnosers: accuracy, weak spots, overfit, reliability, resilience, robustness
and fairness of fitted models, on the shared base of :mod:`kelvra.diagnoser.base`."""

from .accuracy import Accuracy, AccuracyComp
from .frailzone import FrailZone
from .overfit import OverFit, OverFitComp
from .resilience import Resilience, ResilienceComp
from .robustness import Robustness, RobustnessComp

__all__ = ["Accuracy", "AccuracyComp", "FrailZone", "OverFit", "OverFitComp", "Resilience", "ResilienceComp",
           "Robustness", "RobustnessComp"]
