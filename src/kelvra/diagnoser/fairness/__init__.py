"""Fairness of fitted models: disparity metrics between protected and reference groups.

- :class:`Fairness`: one model's group pairs, the adverse impact ratio,
  precision and recall ratios and standardized mean difference, overall and
  per segment, feature distances between groups, tables and plots.
- :class:`FairnessComp`: the same metrics for several models side by side.
- :func:`group_label`, :func:`equal_count_segments`, :func:`categorical_segments`:
  the group labels and segment tables, shared with the fairness services and
  dashboards.

The per-pair, per-segment and per-threshold sums run on the native engine
``kelvra._core.fairness``.
"""

from ..utils import calculate_distance
from .comparison import FairnessComp
from .diagnoser import Fairness
from .labels import group_label
from .segments import categorical_segments, equal_count_segments

__all__ = [
    "Fairness",
    "FairnessComp",
    "categorical_segments",
    "equal_count_segments",
    "group_label",
]
