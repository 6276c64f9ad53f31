"""Configuration tables and the allowed ``show`` keys of every dispatcher.

The tables are re-exported from their modules (the same objects, so a change
made through one import path is seen through the other).  The show-key lists
are plain lists holding exactly the keys each dispatcher routes: a dispatcher
checks ``show`` against its list and then calls the method of that name, so an
extra key would pass the check and reach nothing.
"""

from .estimator_settings import (
    INSIGHT_BOARD_SETTING,
    INTERPRET_SUPPORT,
    model_name_items,
    model_param_items,
    model_param_specific,
    param_render,
)
from .misc_settings import CLS_METRICS, REG_METRICS

COMPARE_LIST = [
    "accuracy_plot",
    "overfit",
    "robustness_perf",
    "robustness_perf_worst",
    "reliability_perf",
    "reliability_coverage",
    "reliability_bandwidth",
    "resilience_perf",
    "resilience_distance",
]

# The diagnose service's keys, for a model pipeline or for scored data.
DIAGNOSE_LIST = [
    "accuracy_table",
    "accuracy_plot",
    "accuracy_residual",
    "reliability_table",
    "reliability_distance",
    "reliability_marginal",
    "reliability_perf",
    "reliability_calibration",
    "frailzone",
    "overfit",
    "resilience_perf",
    "resilience_distance",
    "resilience_shift_histogram",
    "resilience_shift_density",
    "robustness_perf",
    "robustness_perf_worst",
]

SEGMENTED_DIAGNOSE_LIST = [
    "segment_table",
    "accuracy_table",
    "accuracy_residual",
    "frailzone",
    "distribution_shift",
]

EXPLAIN_LIST = [
    "pfi",
    "pdp",
    "ice",
    "hstats",
    "ale",
    "shap_fi",
    "shap_summary",
    "shap_scatter",
    "shap_waterfall",
    "lime",
]

# Every key that some interpretable model supports; the per-model check is
# INTERPRET_SUPPORT[model].
INTERPRET_LIST = [
    "global_fi",
    "global_ei",
    "global_effect_plot",
    "local_fi",
    "local_ei",
    "llm_summary",
    "llm_violin",
    "llm_pc",
    "tree_global",
    "tree_local",
    "figs_heatmap",
    "glm_coef_plot",
    "glm_coef_table",
    "xgb1_woe",
    "xgb1_iv",
]

FAIRNESS_LIST = ["metrics", "segmented", "thresholding", "binning", "data_comparing"]

FAIRNESS_COMPARE_LIST = ["metrics", "segmented"]

# The data-quality dispatcher accepts the concatenation of the next three.
CONSISTENCY_AUDIT_LIST = [
    "integrity_single_column_check",
    "integrity_duplicated_samples",
    "integrity_highly_correlated_features",
]

OUTLIER_DETECTION_LIST = [
    "od_score_distribution",
    "od_marginal_outlier_distribution",
    "od_tsne_comparison",
]

DRIFT_LIST = ["drift_test_distance", "drift_test_info"]

# The most rows an explainer hands the model in one predict call; larger grid,
# permutation or coalition batches are scored in slices of this size.
EXPLAIN_MAX_BATCH_ROWS = 500_000

__all__ = [
    "REG_METRICS",
    "CLS_METRICS",
    "model_name_items",
    "model_param_items",
    "model_param_specific",
    "param_render",
    "INSIGHT_BOARD_SETTING",
    "INTERPRET_SUPPORT",
    "COMPARE_LIST",
    "DIAGNOSE_LIST",
    "SEGMENTED_DIAGNOSE_LIST",
    "EXPLAIN_LIST",
    "INTERPRET_LIST",
    "FAIRNESS_LIST",
    "FAIRNESS_COMPARE_LIST",
    "CONSISTENCY_AUDIT_LIST",
    "OUTLIER_DETECTION_LIST",
    "DRIFT_LIST",
    "EXPLAIN_MAX_BATCH_ROWS",
]
