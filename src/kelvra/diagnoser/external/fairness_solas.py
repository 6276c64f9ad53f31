"""`Fairness_solas`: the fairness diagnoser's group pairs, measured by the solas-ai disparity library.

The group pairs, the test table and the group operations are those of
:class:`~kelvra.diagnoser.fairness.Fairness`; the metrics and tests come from
the optional library ``solas_disparity`` (package "solas-ai"), imported only
when a metric is asked for, so this module loads without it.

Every library call receives the groups built fresh from the current pairs:
``group_data`` (the group columns of ``df``), ``protected_groups``,
``reference_groups``, ``group_categories`` and ``sample_weight``.

Binary outcomes: the adverse impact ratio, the odds ratio and the segmented
adverse impact ratio take the favourable threshold and class of the call
(1 where the row's outcome is favourable).  The five significance tests take
no favourable arguments: their outcome is the favourable outcome at the
defaults, class 1 at 0.5 for a classifier or at the target's median for a
regressor.

The library refuses some arguments itself (a positive mean-difference
threshold while higher scores are favourable, a test it does not implement):
such refusals come back as ``KelvraError`` with the library's own words, so a
service shows them as its message instead of a traceback.
"""

from ...exceptions import KelvraError
from ..fairness import Fairness

PREDICTION = "Prediction"
# False-discovery-rate level of the segmented adverse impact ratio.
SEGMENTED_FDR_THRESHOLD = 0.2


def _library():
    import solas_disparity

    return solas_disparity


def _run(function, **kwargs):
    """One library call; its refusals (its argument checker raises ValueErrors too) become KelvraError."""
    try:
        return function(**kwargs)
    except (ValueError, NotImplementedError) as error:
        raise KelvraError(f"solas-ai refused the call: {error}") from error


class Fairness_solas(Fairness):  # noqa: N801 - the name callers know
    """Group pairs of one fitted model, measured by the solas-ai disparity library."""

    def _groups(self):
        """The library's group keywords, from the pairs held now."""
        self._require_fitted()
        labels = list(dict.fromkeys([*self.reference_groups, *self.protected_groups]))
        return {
            "group_data": self.df[labels].astype(float),
            "protected_groups": list(self.protected_groups),
            "reference_groups": list(self.reference_groups),
            "group_categories": list(self.group_categories),
            "sample_weight": self.sample_weight,
        }

    def _binary_outcome(self, favorable_threshold=None, favorable_class=1):
        return self.get_outcome(favorable_threshold, favorable_class, class_result=True)

    def adverse_impact_ratio(self, metric_threshold, favorable_threshold, favorable_class):
        return _run(_library().adverse_impact_ratio,
                    **self._groups(), outcome=self._binary_outcome(favorable_threshold, favorable_class),
                    air_threshold=metric_threshold, percent_difference_threshold=0.0)

    def odds_ratio(self, metric_threshold, favorable_threshold, favorable_class):
        return _run(_library().odds_ratio,
                    **self._groups(), outcome=self._binary_outcome(favorable_threshold, favorable_class),
                    odds_ratio_threshold=metric_threshold, percent_difference_threshold=0.0)

    def standardized_mean_difference(self, metric_threshold, target_favorable=1):
        return _run(_library().standardized_mean_difference,
                    **self._groups(), outcome=self.df[self.prediction_name], smd_threshold=metric_threshold,
                    lower_score_favorable=(target_favorable == 0))

    def residual_standardized_mean_difference(self, metric_threshold, target_favorable=1):
        return _run(_library().residual_standardized_mean_difference,
                    **self._groups(), prediction=self.df[self.prediction_name], label=self.df[self.target_name],
                    residual_smd_threshold=metric_threshold, lower_score_favorable=(target_favorable == 0))

    def _significance(self, name):
        from solas_disparity import statistical_significance

        return getattr(statistical_significance, name)

    def chi_squared_test(self):
        return _run(self._significance("chi_squared_test"), **self._groups(), outcome=self._binary_outcome())

    def fishers_exact(self):
        return _run(self._significance("fishers_exact"), **self._groups(), outcome=self._binary_outcome())

    def fishers_or_chi_squared_test(self):
        return _run(self._significance("fishers_or_chi_squared"), **self._groups(), outcome=self._binary_outcome())

    def two_sample_t_test(self):
        # Not re-exported by the library's package: it lives in its own module.
        from solas_disparity.statistical_significance._two_sample_t_test import two_sample_t_test

        return _run(two_sample_t_test, **self._groups(), outcome=self.df[self.prediction_name])

    def weighted_regression(self):
        return _run(self._significance("stacked_regression"), **self._groups(), outcome=self._binary_outcome())

    def segmented_adverse_impact_ratio(self, segments, threshold, target_threshold, target_favorable):
        return _run(_library().segmented_adverse_impact_ratio,
                    **self._groups(), outcome=self._binary_outcome(target_threshold, target_favorable),
                    air_threshold=threshold, percent_difference_threshold=0.0, fdr_threshold=SEGMENTED_FDR_THRESHOLD,
                    segment=segments)
