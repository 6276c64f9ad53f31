import copy
from collections import Counter

import pytest

from kelvra.config import estimator_settings as es

MODEL_KEYS = ["glm", "gam", "tree", "figs", "xgb1", "xgb2", "ebm", "gaminet", "reludnn"]
OD_KEYS = ["if", "cb", "pca", "cbtree", "knn", "hbos", "ocsvm", "ecod"]

PARAM_ORDER = {
    "glm": ["l1_regularization", "l2_regularization"],
    "gam": ["spline_order", "n_splines", "lam", "max_iter"],
    "tree": ["criterion", "max_depth", "min_samples_leaf", "ccp_alpha"],
    "figs": ["max_depth", "max_iter"],
    "xgb1": ["n_estimators", "eta", "gamma", "reg_alpha", "reg_lambda", "refit_method",
             "min_bin_size", "max_bin", "mono_increasing_list", "mono_decreasing_list"],
    "xgb2": ["max_depth", "n_estimators", "eta", "gamma", "reg_alpha", "reg_lambda", "max_bin",
             "mono_increasing_list", "mono_decreasing_list"],
    "ebm": ["interactions", "outer_bags", "inner_bags", "max_bins", "feature_names",
            "max_interaction_bins", "max_rounds", "early_stopping_rounds",
            "early_stopping_tolerance", "random_state"],
    "gaminet": ["interact_num", "batch_size", "mono_increasing_list", "mono_decreasing_list",
                "subnet_size_main_effect", "subnet_size_interaction", "max_epochs",
                "learning_rates", "n_jobs", "early_stop_thres", "random_state"],
    "reludnn": ["hidden_layer_sizes", "max_epochs", "learning_rate", "batch_size", "l1_reg",
                "dropout_prob", "val_ratio", "iht", "phase_epochs", "threshold", "device",
                "verbose", "n_epoch_no_change", "random_state"],
    "if": ["n_estimators", "max_samples", "max_features", "bootstrap", "standardization",
           "random_state"],
    "cb": ["n_clusters", "clustering_method", "clustering_threshold", "use_weights",
           "standardization", "random_state"],
    "pca": ["cumulative_variance", "d_reduction_method", "score_type", "tol", "alpha",
            "standardization", "random_state"],
    "cbtree": ["max_depth", "max_leaves", "distance_measure", "min_distance", "min_samples_leaf",
               "standardization"],
    "knn": ["n_neighbors", "algorithm", "score_method", "radius", "standardization"],
    "hbos": ["n_bins", "alpha", "tol", "standardization"],
    "ocsvm": ["kernel", "degree", "gamma", "coef0", "tol", "nu", "standardization"],
    "ecod": ["standardization"],
}


def _entries(table):
    for model, params in table.items():
        for param, entry in params.items():
            yield model, param, entry


def _lists_in(obj):
    if isinstance(obj, list):
        yield obj
        for item in obj:
            yield from _lists_in(item)


def test_key_orders():
    assert list(es.model_name_items) == MODEL_KEYS
    for table in (es.model_param_items, es.INSIGHT_BOARD_SETTING, es.INTERPRET_SUPPORT,
                  es.NEED_RENDER_MODEL_PARAMS):
        assert list(table) == MODEL_KEYS
    assert list(es.od_param_items) == OD_KEYS
    assert list(es.NEED_RENDER_OD_PARAMS) == OD_KEYS
    assert list(es.NEED_RENDER_PARAMS) == MODEL_KEYS + OD_KEYS
    for model, params in {**es.model_param_items, **es.od_param_items}.items():
        assert list(params) == PARAM_ORDER[model], model
    assert list(es.model_name_items.values()) == [
        "GLM", "GAM", "Tree", "FIGS", "XGB1", "XGB2", "EBM", "GAMI-Net", "ReLU-DNN"]


@pytest.mark.parametrize("table, expected", [
    ("model_param_items", {"": 10, "Text": 5, "TagsInput": 6, "Dropdown": 2,
                           "BoundedIntText": 26, "BoundedFloatText": 17}),
    ("od_param_items", {"BoundedIntText": 12, "BoundedFloatText": 12, "Dropdown": 18}),
])
def test_widget_kind_counts(table, expected):
    counts = Counter(entry[0] for _, _, entry in _entries(getattr(es, table)))
    assert dict(counts) == expected


@pytest.mark.parametrize("table", ["model_param_items", "od_param_items"])
def test_entry_invariants(table):
    for model, param, entry in _entries(getattr(es, table)):
        where = f"{model}.{param}"
        assert type(entry) is list and len(entry) == 4, where
        kind, args, label, default = entry
        if kind in ("BoundedIntText", "BoundedFloatText"):
            value, low, high = args
            assert low <= value <= high and low <= default <= high, where
            allowed = (int,) if kind == "BoundedIntText" else (int, float)
            assert all(type(x) in allowed for x in (value, low, high, default)), where
        elif kind == "Dropdown":
            value, options = args
            assert value in options, where
            if table == "od_param_items" and default in ("True", "False"):
                # Flags list their default first.
                assert options == [default, "False" if default == "True" else "True"], where
        elif kind == "":
            assert args == [] and label == "", where
        if kind:
            expected_label = "method" if where == "pca.d_reduction_method" else param
            if table == "od_param_items":
                assert label == expected_label, where


def test_numbers_keep_their_written_type():
    items = es.model_param_items
    cases = [
        (items["glm"]["l1_regularization"][1], [0.0, 0, 100], [float, int, int]),
        (items["xgb1"]["gamma"][1], [0, 0, 100], [int, int, int]),
        (items["xgb1"]["eta"][1], [0.3, 0, 1], [float, int, int]),
        (items["reludnn"]["dropout_prob"][1], [0, 0, 1], [int, int, int]),
        (es.od_param_items["if"]["max_features"][1], [1.0, 0, 1.0], [float, int, float]),
    ]
    for got, value, types in cases:
        assert got == value and [type(x) for x in got] == types
    assert type(items["reludnn"]["l1_reg"][3]) is float and items["reludnn"]["l1_reg"][3] == 1e-5
    assert type(items["gaminet"]["n_jobs"][3]) is int
    assert es.od_param_items["if"]["max_samples"][1][0] == 100
    assert es.od_param_items["if"]["max_samples"][3] == 256


def test_fixed_entries_and_labels():
    fixed = {(m, p): e[3] for m, p, e in _entries(es.model_param_items) if e[0] == ""}
    assert fixed == {
        ("xgb2", "max_depth"): 2, ("ebm", "feature_names"): None, ("gaminet", "n_jobs"): 8,
        ("gaminet", "early_stop_thres"): ["auto", "auto", "auto"], ("reludnn", "val_ratio"): 0.2,
        ("reludnn", "iht"): False, ("reludnn", "phase_epochs"): 1, ("reludnn", "threshold"): 0.1,
        ("reludnn", "device"): "cpu", ("reludnn", "verbose"): False,
    }
    assert es.model_param_items["tree"]["max_depth"][:2] == ["BoundedIntText", [5, 1, 100]]
    blank_led = [(m, p) for m, p, e in _entries(es.model_param_items) if e[2].startswith(" ")]
    assert blank_led == [("ebm", "early_stopping_tolerance")]
    gaminet = es.model_param_items["gaminet"]
    for param in ("max_epochs", "learning_rates"):
        assert gaminet[param][1][0] == gaminet[param][1][1]
    assert es.model_param_items["reludnn"]["hidden_layer_sizes"][1] == ["[40,40]", ""]
    assert es.model_param_items["tree"]["criterion"][1] == ["gini", ["gini", "entropy", "log_loss"]]
    assert es.model_param_items["xgb1"]["mono_increasing_list"][1] == [[], []]
    assert es.od_param_items["ocsvm"]["kernel"][1] == ["rbf", ["linear", "poly", "rbf", "sigmoid"]]


def test_no_two_entries_share_a_list():
    lists = [lst for table in (es.model_param_items, es.od_param_items)
             for _, _, entry in _entries(table) for lst in _lists_in(entry)]
    assert len({id(lst) for lst in lists}) == len(lists)
    table = copy.deepcopy(es.model_param_items)
    table["xgb1"]["mono_increasing_list"][1][1].append("X0")
    assert table["xgb1"]["mono_decreasing_list"][1][1] == []
    assert table["xgb2"]["mono_increasing_list"][1][1] == []


def test_render_marks_match_the_editors():
    for model in MODEL_KEYS:
        free = [p for p, e in es.model_param_items[model].items() if e[0] in ("Text", "TagsInput")]
        assert sorted(es.NEED_RENDER_MODEL_PARAMS[model]) == sorted(free), model
    for model, params in es.od_param_items.items():
        flags = [p for p, e in params.items() if e[0] == "Dropdown" and e[3] in ("True", "False")]
        assert set(flags) <= set(es.NEED_RENDER_OD_PARAMS[model]), model
        assert "standardization" in es.NEED_RENDER_OD_PARAMS[model]
    assert es.NEED_RENDER_OD_PARAMS["pca"] == ["whiten", "standardization"]
    assert "whiten" not in es.od_param_items["pca"]
    assert es.NEED_RENDER_PARAMS["glm"] == []
    for key, params in {**es.NEED_RENDER_MODEL_PARAMS, **es.NEED_RENDER_OD_PARAMS}.items():
        assert es.NEED_RENDER_PARAMS[key] is params
    assert es.NEED_RENDER_PARAMS is not es.NEED_RENDER_MODEL_PARAMS


def test_interpretation_tables():
    support = es.INTERPRET_SUPPORT
    assert [m for m in MODEL_KEYS if "tree_global" in support[m]] == ["tree", "figs"]
    assert [m for m in MODEL_KEYS if "global_fi" not in support[m]] == ["tree", "figs"]
    assert support["reludnn"] == ["global_fi", "global_effect_plot", "llm_pc", "llm_violin",
                                  "llm_summary", "local_fi"]
    llm_keys = {k for k in sum(support.values(), []) if k.startswith("llm")}
    assert llm_keys == {"llm_pc", "llm_violin", "llm_summary"}
    assert [m for m in MODEL_KEYS if any(k in llm_keys for k in support[m])] == ["reludnn"]
    board = es.INSIGHT_BOARD_SETTING
    assert [m for m in MODEL_KEYS if "llm" in board[m]] == ["reludnn"]
    assert [board[m] for m in MODEL_KEYS] == [[], [], [], [], ["ei"], ["ei", "inter", "local_ei"],
                                              ["ei", "inter", "local_ei"], ["ei", "inter", "local_ei"],
                                              ["ei", "llm"]]


@pytest.mark.parametrize("table", ["model_param_items", "od_param_items"])
def test_rendering_the_initial_editor_value_gives_the_default(table):
    for model, param, (kind, args, _, default) in _entries(getattr(es, table)):
        if not kind or (model, param) == ("if", "max_samples"):
            continue
        rendered = es.param_render(model, param, args[0])
        if table == "model_param_items":
            # The model table's defaults are already constructor arguments.
            expected = default
        else:
            # The detector table's defaults are raw editor values ("True", "KMeans").
            assert args[0] == default, (model, param)
            expected = es.param_render(model, param, default)
        assert rendered == expected and type(rendered) is type(expected), (model, param)
