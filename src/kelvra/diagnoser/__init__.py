"""Diagnosers: accuracy, weak spots, overfit, reliability, resilience, robustness
and fairness of fitted models, on the shared base of :mod:`kelvra.diagnoser.base`."""

import importlib

# Each diagnoser loads with the first use of its name: a module that needs one
# helper of the package (its ``utils``) does not pull in every diagnoser and
# the libraries they draw or fit with.
_HOMES = {"Accuracy": "accuracy", "AccuracyComp": "accuracy", "FrailZone": "frailzone", "Fairness": "fairness",
          "FairnessComp": "fairness", "OverFit": "overfit", "OverFitComp": "overfit", "Reliability": "reliability",
          "ReliabilityComp": "reliability", "Resilience": "resilience", "ResilienceComp": "resilience",
          "Robustness": "robustness", "RobustnessComp": "robustness"}

__all__ = ["Accuracy", "AccuracyComp", "Fairness", "FairnessComp", "FrailZone", "OverFit", "OverFitComp",
           "Reliability", "ReliabilityComp", "Resilience", "ResilienceComp", "Robustness", "RobustnessComp"]


def __getattr__(name):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{home}", __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
