"""Train/test checks of one split dataset: leakage, new categories, drift."""
