"""Fairness services over model pipelines.

- ``equity_service.FairnessAPI``: one model's fairness workflow: group pairs,
  favourable outcome, metrics, segmented metrics, data comparison, the
  prediction-threshold study and the feature re-binning study;
- ``equity_contrast_service.FairnessCompareAPI``: several models side by side
  on the same group pairs;
- ``equity_partner_service.FairnessAPI_solas``: the group workflow over the
  optional solas-ai disparity library.

Importing the package loads none of them.
"""
