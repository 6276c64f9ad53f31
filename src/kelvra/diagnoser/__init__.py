"""Diagnosers: accuracy, weak spots, overfit, reliability, resilience, robustness
and fairness of fitted models, on the shared base of :mod:`kelvra.diagnoser.base`."""

from .accuracy import Accuracy, AccuracyComp
from .frailzone import FrailZone
from .fairness import Fairness, FairnessComp
from .overfit import OverFit, OverFitComp
from .reliability import Reliability, ReliabilityComp
from .resilience import Resilience, ResilienceComp
from .robustness import Robustness, RobustnessComp

__all__ = ["Accuracy", "AccuracyComp", "Fairness", "FairnessComp", "FrailZone", "OverFit", "OverFitComp",
           "Reliability", "ReliabilityComp", "Resilience", "ResilienceComp", "Robustness", "RobustnessComp"]
