"""Independence tests used for feature selection.

`rit_test` and `rcit_test` are randomized (conditional) independence tests
over random Fourier features; `chi2_test` is Pearson's chi-squared test on
counts, optionally stratified. Each returns the pair (p_value, statistic).
"""

from .chi2 import chi2_test
from .rcit import random_fourier_features, rcit_test, rit_test

__all__ = ["chi2_test", "random_fourier_features", "rcit_test", "rit_test"]
