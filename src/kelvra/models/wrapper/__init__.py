"""Estimators around prediction and training functions supplied by the user."""

from .general import ClassifierWrapper, RegressorWrapper

__all__ = ["RegressorWrapper", "ClassifierWrapper"]
