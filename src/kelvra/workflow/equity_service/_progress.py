"""The notebook progress bar of the fairness studies (shared with the explainers)."""

from ...utils.progress import Progress

__all__ = ["Progress"]
