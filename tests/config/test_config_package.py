import pytest

import kelvra.config as cfg
from kelvra.config import estimator_settings, misc_settings

SHOW_LISTS = {
    "COMPARE_LIST": ["accuracy_plot", "overfit", "robustness_perf", "robustness_perf_worst",
                     "reliability_perf", "reliability_coverage", "reliability_bandwidth",
                     "resilience_perf", "resilience_distance"],
    "SEGMENTED_DIAGNOSE_LIST": ["segment_table", "accuracy_table", "accuracy_residual",
                                "frailzone", "distribution_shift"],
    "EXPLAIN_LIST": ["pfi", "pdp", "ice", "hstats", "ale", "shap_fi", "shap_summary",
                     "shap_scatter", "shap_waterfall", "lime"],
    "INTERPRET_LIST": ["global_fi", "global_ei", "global_effect_plot", "local_fi", "local_ei",
                       "llm_summary", "llm_violin", "llm_pc", "tree_global", "tree_local",
                       "figs_heatmap", "glm_coef_plot", "glm_coef_table", "xgb1_woe", "xgb1_iv"],
    "FAIRNESS_LIST": ["metrics", "segmented", "thresholding", "binning", "data_comparing"],
    "FAIRNESS_COMPARE_LIST": ["metrics", "segmented"],
    "CONSISTENCY_AUDIT_LIST": ["integrity_single_column_check", "integrity_duplicated_samples",
                               "integrity_highly_correlated_features"],
    "OUTLIER_DETECTION_LIST": ["od_score_distribution", "od_marginal_outlier_distribution",
                               "od_tsne_comparison"],
    "DRIFT_LIST": ["drift_test_distance", "drift_test_info"],
}


@pytest.mark.parametrize("name", list(SHOW_LISTS))
def test_show_lists_are_plain_lists_of_exactly_the_routed_keys(name):
    value = getattr(cfg, name)
    assert type(value) is list
    assert value == SHOW_LISTS[name]


def test_show_lists_agree_with_the_tables():
    assert set(cfg.INTERPRET_LIST) == set().union(*cfg.INTERPRET_SUPPORT.values())
    quality = cfg.CONSISTENCY_AUDIT_LIST + cfg.OUTLIER_DETECTION_LIST + cfg.DRIFT_LIST
    assert len(quality) == len(set(quality)) == 8


@pytest.mark.parametrize("name, module", [
    ("REG_METRICS", misc_settings), ("CLS_METRICS", misc_settings),
    ("model_name_items", estimator_settings), ("model_param_items", estimator_settings),
    ("model_param_specific", estimator_settings), ("param_render", estimator_settings),
    ("INSIGHT_BOARD_SETTING", estimator_settings), ("INTERPRET_SUPPORT", estimator_settings),
])
def test_reexports_are_the_module_objects(name, module):
    assert getattr(cfg, name) is getattr(module, name)
    assert name in cfg.__all__


def test_all_lists_every_public_name():
    assert set(SHOW_LISTS) <= set(cfg.__all__)
    assert all(hasattr(cfg, name) for name in cfg.__all__)
