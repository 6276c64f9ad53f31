"""Accumulated local effects of one feature or of a pair of features: the function ``ale``."""

from ._effects import ale, effects

__all__ = ["ale", "effects"]
