"""XGB2 models: depth-2 boosted trees decomposed into purified main and pairwise effects.

The estimators live in :mod:`kelvra.models.xgb2.xgboost`, the tree interpreter
in :mod:`kelvra.models.xgb2.interpret` and the purification in
:mod:`kelvra.models.xgb2.purify`. Nothing is imported here, so that loading
one of them does not load the others out of order.
"""
