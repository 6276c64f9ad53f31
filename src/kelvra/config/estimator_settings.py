"""Parameter editors of the built-in models and outlier detectors.

A parameter table maps a model (or detector) key to a dict from constructor
keyword to a four-item entry ``[widget kind, widget arguments, label, default]``:

==================  =========================  ==================================
widget kind         widget arguments           roles
==================  =========================  ==================================
"BoundedFloatText"  [value, min, max]          bounds inclusive
"BoundedIntText"    [value, min, max]          integers only
"Dropdown"          [value, options]           value is one of the options
"TagsInput"         [value, allowed tags]      two lists of texts
"Text"              [value, placeholder]       two texts
""                  []                         fixed setting, no editor
==================  =========================  ==================================

An editor panel is built from a table alone; ``param_render`` turns an edited
value back into the constructor argument, and ``model_param_specific`` adapts
the entries that depend on the dataset and on the installed library versions.

The tables are plain mutable dicts whose key order is meaningful (editors and
show keys are listed in that order).  Every entry and every list inside one is
an object of its own, so editing one entry never leaks into another.
"""

import ast
import json
import sys

import sklearn
from packaging import version

from ..exceptions import KelvraError

model_name_items = {
    "glm": "GLM",
    "gam": "GAM",
    "tree": "Tree",
    "figs": "FIGS",
    "xgb1": "XGB1",
    "xgb2": "XGB2",
    "ebm": "EBM",
    "gaminet": "GAMI-Net",
    "reludnn": "ReLU-DNN",
}

# Numbers are written as the editors expect them: 0 is an int and 0.0 a float,
# even inside a "BoundedFloatText" entry.
model_param_items = {
    "glm": {
        "l1_regularization": ["BoundedFloatText", [0.0, 0, 100], "L1_regularization", 0.0],
        "l2_regularization": ["BoundedFloatText", [0.0, 0, 100], "L2_regularization", 0.0],
    },
    "gam": {
        "spline_order": ["BoundedIntText", [3, 0, 100], "Spline_order", 3],
        "n_splines": ["BoundedIntText", [20, 1, 1000], "n_knots", 20],
        "lam": ["BoundedFloatText", [0.6, 0, 10], "Smoothness", 0.6],
        "max_iter": ["BoundedIntText", [100, 1, 10000], "Max_iterations", 100],
    },
    "tree": {
        # Static form; model_param_specific rewrites it for the task type and
        # the installed scikit-learn.
        "criterion": ["Dropdown", ["gini", ["gini", "entropy", "log_loss"]], "Criterion", "gini"],
        "max_depth": ["BoundedIntText", [5, 1, 100], "Max_depth", 5],
        "min_samples_leaf": ["BoundedIntText", [5, 1, 100], "Min_samples_leaf", 5],
        "ccp_alpha": ["BoundedFloatText", [0.0, 0, 10], "Prune_parameter", 0.0],
    },
    "figs": {
        "max_depth": ["BoundedIntText", [5, 1, 100], "Max_depth", 5],
        "max_iter": ["BoundedIntText", [100, 1, 10000], "Max_iterations", 100],
    },
    "xgb1": {
        "n_estimators": ["BoundedIntText", [100, 1, 10000], "n_estimators", 100],
        "eta": ["BoundedFloatText", [0.3, 0, 1], "Learning_rate", 0.3],
        "gamma": ["BoundedFloatText", [0, 0, 100], "gamma", 0],
        "reg_alpha": ["BoundedFloatText", [0, 0, 100], "reg_alpha", 0],
        "reg_lambda": ["BoundedFloatText", [1, 0, 100], "reg_lambda", 1],
        "refit_method": ["Dropdown", ["glm", ["glm", "xgb"]], "Refit_method", "glm"],
        "min_bin_size": ["BoundedFloatText", [0.01, 0, 1], "min_bin_size", 0.01],
        "max_bin": ["BoundedIntText", [256, 2, 10000], "max_bin", 256],
        "mono_increasing_list": ["TagsInput", [[], []], "Feature_increasing", []],
        "mono_decreasing_list": ["TagsInput", [[], []], "Feature_decreasing", []],
    },
    "xgb2": {
        # Depth 2 is what makes the model decomposable into main and pairwise
        # effects, so it is fixed rather than editable.
        "max_depth": ["", [], "", 2],
        "n_estimators": ["BoundedIntText", [100, 1, 10000], "n_estimators", 100],
        "eta": ["BoundedFloatText", [0.3, 0, 1], "Learning_rate", 0.3],
        "gamma": ["BoundedFloatText", [0, 0, 100], "gamma", 0],
        "reg_alpha": ["BoundedFloatText", [0, 0, 100], "reg_alpha", 0],
        "reg_lambda": ["BoundedFloatText", [1, 0, 100], "reg_lambda", 1],
        "max_bin": ["BoundedIntText", [256, 2, 10000], "max_bin", 256],
        "mono_increasing_list": ["TagsInput", [[], []], "Feature_increasing", []],
        "mono_decreasing_list": ["TagsInput", [[], []], "Feature_decreasing", []],
    },
    "ebm": {
        "interactions": ["BoundedIntText", [10, 0, 100], "n_interactions", 10],
        "outer_bags": ["BoundedIntText", [8, 0, 100], "Outer_bags", 8],
        "inner_bags": ["BoundedIntText", [0, 0, 100], "Inner_bags", 0],
        "max_bins": ["BoundedIntText", [256, 3, 10000], "Max_bins", 256],
        "feature_names": ["", [], "", None],
        "max_interaction_bins": ["BoundedIntText", [32, 3, 1000], "Max_interaction_bins", 32],
        "max_rounds": ["BoundedIntText", [5000, 0, 100000], "Max_rounds", 5000],
        # 0 turns early stopping off: every bag then boosts all max_rounds rounds (see EBMRegressor).
        "early_stopping_rounds": ["BoundedIntText", [50, 0, 1000], "Early_stop_rounds", 50],
        "early_stopping_tolerance": ["BoundedFloatText", [0.0001, 0, 1], " Early_stop_tol", 0.0001],
        "random_state": ["BoundedIntText", [0, 0, 10000], "Random_state", 0],
    },
    "gaminet": {
        "interact_num": ["BoundedIntText", [10, 0, 100], "n_interactions", 10],
        "batch_size": ["BoundedIntText", [1000, 1, 10000], "Batch_size", 1000],
        "mono_increasing_list": ["TagsInput", [[], []], "Feature_increasing", []],
        "mono_decreasing_list": ["TagsInput", [[], []], "Feature_decreasing", []],
        "subnet_size_main_effect": ["Text", ["[20,]", "[40,40]..."], "Subnet1_size", [20]],
        "subnet_size_interaction": ["Text", ["[20,20]", "[40,40]..."], "Subnet2_size", [20, 20]],
        "max_epochs": ["Text", ["1000, 1000, 1000", "1000, 1000, 1000"], "Max_epochs",
                       [1000, 1000, 1000]],
        "learning_rates": ["Text", ["1e-3, 1e-3, 1e-4", "1e-3, 1e-3, 1e-4"], "Learning_rates",
                           [0.001, 0.001, 0.0001]],
        "n_jobs": ["", [], "", 8],
        "early_stop_thres": ["", [], "", ["auto", "auto", "auto"]],
        "random_state": ["BoundedIntText", [0, 0, 10000], "Random_state", 0],
    },
    "reludnn": {
        "hidden_layer_sizes": ["Text", ["[40,40]", ""], "Layer_sizes", [40, 40]],
        "max_epochs": ["BoundedIntText", [1000, 1, 100000], "Max_epochs", 1000],
        # The network needs a positive rate.
        "learning_rate": ["BoundedFloatText", [0.001, 0.000001, 1], "Learning_rate", 0.001],
        "batch_size": ["BoundedIntText", [500, 1, 100000], "Batch_size", 500],
        "l1_reg": ["BoundedFloatText", [0.00001, 0, 1], "L1_regularization", 0.00001],
        "dropout_prob": ["BoundedFloatText", [0, 0, 1], "Dropout_rate", 0],
        "val_ratio": ["", [], "", 0.2],
        "iht": ["", [], "", False],
        "phase_epochs": ["", [], "", 1],
        "threshold": ["", [], "", 0.1],
        "device": ["", [], "", "cpu"],
        "verbose": ["", [], "", False],
        "n_epoch_no_change": ["BoundedIntText", [20, 1, 10000], "Early_stop_epochs", 20],
        "random_state": ["BoundedIntText", [0, 0, 10000], "Random_state", 0],
    },
}

# Hint of the free-text constraint editor used with ipywidgets before 8, which
# has no tags-input widget: feature positions or quoted feature names.
_CONSTRAINT_PLACEHOLDER = '0,1... or "f0","f1"...'

# The six monotonicity-constraint editors, in the order they are rewritten.
_CONSTRAINT_ENTRIES = (
    ("xgb2", "mono_increasing_list", "Feature_increasing"),
    ("xgb2", "mono_decreasing_list", "Feature_decreasing"),
    ("xgb1", "mono_increasing_list", "Feature_increasing"),
    ("xgb1", "mono_decreasing_list", "Feature_decreasing"),
    ("gaminet", "mono_increasing_list", "Feature_increasing"),
    ("gaminet", "mono_decreasing_list", "Feature_decreasing"),
)


def _ipywidgets_version():
    """The version of ipywidgets: the loaded package's, else the installed one's.

    A session that has shown no panel has not loaded ipywidgets, and need not
    load it (with IPython) to read a version.
    """
    widgets = sys.modules.get("ipywidgets")
    if widgets is None:
        from importlib.metadata import PackageNotFoundError, version as installed_version

        try:
            return installed_version("ipywidgets")
        except PackageNotFoundError:
            import ipywidgets as widgets
    return widgets.__version__


def model_param_specific(model_param_items, dataset):
    """Adapt a parameter table to a dataset and to the installed libraries.

    Rewrites, in place, the tree's split criterion (its names changed across
    scikit-learn releases and depend on the task type) and the six
    monotonicity-constraint editors (tags over the dataset's feature names with
    ipywidgets 8, free text before it).  Returns the table it was given.

    The version flags are computed at every call, not at import, so that the
    table follows the libraries of the running process.  Pass a copy of the
    module's own table when other readers must keep seeing its static form.
    """
    sklearn_version = sklearn.__version__
    ipywidgets_version = _ipywidgets_version()
    _is_ipywidgets_lt_8 = version.parse(ipywidgets_version) < version.parse("8.0.0")
    _is_sklearn_lt_1 = version.parse(sklearn_version) < version.parse("1.0")
    _is_sklearn_lt_1_1 = version.parse(sklearn_version) < version.parse("1.1")

    is_regression = dataset.task_type == "regression"
    if _is_sklearn_lt_1:
        options = ["mse", "mae"] if is_regression else ["gini", "entropy"]
    elif _is_sklearn_lt_1_1:
        options = ["squared_error", "absolute_error"] if is_regression else ["gini", "entropy"]
    else:
        options = (["squared_error", "absolute_error"] if is_regression
                   else ["gini", "entropy", "log_loss"])
    model_param_items["tree"]["criterion"] = ["Dropdown", [options[0], options], "Criterion", options[0]]

    for model_name, param_name, label in _CONSTRAINT_ENTRIES:
        if _is_ipywidgets_lt_8:
            entry = ["Text", ["", _CONSTRAINT_PLACEHOLDER], label, []]
        else:
            # The allowed tags are the dataset's own list, not a copy.
            entry = ["TagsInput", [[], dataset.feature_names], label, []]
        model_param_items[model_name][param_name] = entry

    return model_param_items


INSIGHT_BOARD_SETTING = {
    "glm": [],
    "gam": [],
    "tree": [],
    "figs": [],
    "xgb1": ["ei"],
    "xgb2": ["ei", "inter", "local_ei"],
    "ebm": ["ei", "inter", "local_ei"],
    "gaminet": ["ei", "inter", "local_ei"],
    "reludnn": ["ei", "llm"],
}

INTERPRET_SUPPORT = {
    "glm": ["global_fi", "local_fi", "glm_coef_plot", "glm_coef_table"],
    "gam": ["global_fi", "global_effect_plot", "local_fi"],
    "tree": ["tree_global", "tree_local"],
    "figs": ["figs_heatmap", "tree_global", "tree_local"],
    "xgb1": ["global_fi", "global_effect_plot", "local_fi", "xgb1_woe", "xgb1_iv"],
    "xgb2": ["global_fi", "global_ei", "global_effect_plot", "local_ei", "local_fi"],
    "ebm": ["global_fi", "global_ei", "global_effect_plot", "local_ei", "local_fi"],
    "gaminet": ["global_fi", "global_ei", "global_effect_plot", "local_ei", "local_fi"],
    "reludnn": ["global_fi", "global_effect_plot", "llm_pc", "llm_violin", "llm_summary", "local_fi"],
}

# Flags are dropdowns over the texts "True"/"False" (default listed first);
# param_render turns them into booleans.
od_param_items = {
    "if": {
        "n_estimators": ["BoundedIntText", [100, 1, 10000], "n_estimators", 100],
        # The editor starts lower than the detector's own default on purpose.
        "max_samples": ["BoundedIntText", [100, 1, 10000], "max_samples", 256],
        "max_features": ["BoundedFloatText", [1.0, 0, 1.0], "max_features", 1.0],
        "bootstrap": ["Dropdown", ["False", ["False", "True"]], "bootstrap", "False"],
        "standardization": ["Dropdown", ["True", ["True", "False"]], "standardization", "True"],
        "random_state": ["BoundedIntText", [0, 0, 10000], "random_state", 0],
    },
    "cb": {
        "n_clusters": ["BoundedIntText", [10, 1, 1000], "n_clusters", 10],
        "clustering_method": ["Dropdown", ["KMeans", ["KMeans", "Gaussian Mixture Model"]],
                              "clustering_method", "KMeans"],
        "clustering_threshold": ["BoundedFloatText", [0.1, 0, 1.0], "clustering_threshold", 0.1],
        "use_weights": ["Dropdown", ["False", ["False", "True"]], "use_weights", "False"],
        "standardization": ["Dropdown", ["True", ["True", "False"]], "standardization", "True"],
        "random_state": ["BoundedIntText", [0, 0, 10000], "random_state", 0],
    },
    "pca": {
        "cumulative_variance": ["BoundedFloatText", [0.9, 0, 1], "cumulative_variance", 0.9],
        "d_reduction_method": ["Dropdown", ["pca", ["pca", "sparse_pca"]], "method", "pca"],
        "score_type": ["Dropdown", ["mahalanobis", ["mahalanobis", "reconstruction_error"]],
                       "score_type", "mahalanobis"],
        "tol": ["BoundedFloatText", [0.0, 0, 1], "tol", 0.0],
        "alpha": ["BoundedFloatText", [0.1, 0, 1.0], "alpha", 0.1],
        "standardization": ["Dropdown", ["True", ["True", "False"]], "standardization", "True"],
        "random_state": ["BoundedIntText", [0, 0, 10000], "random_state", 0],
    },
    "cbtree": {
        "max_depth": ["BoundedIntText", [4, 1, 100], "max_depth", 4],
        "max_leaves": ["BoundedIntText", [10, 1, 1000], "max_leaves", 10],
        "distance_measure": ["Dropdown", ["ReconstErr", ["ReconstErr", "Euclidean", "PSI", "WD1", "KS"]],
                             "distance_measure", "ReconstErr"],
        "min_distance": ["BoundedFloatText", [0.2, 0, 1], "min_distance", 0.2],
        "min_samples_leaf": ["BoundedIntText", [50, 1, 10000], "min_samples_leaf", 50],
        "standardization": ["Dropdown", ["True", ["True", "False"]], "standardization", "True"],
    },
    "knn": {
        "n_neighbors": ["BoundedIntText", [5, 1, 100], "n_neighbors", 5],
        "algorithm": ["Dropdown", ["auto", ["auto", "ball_tree", "kd_tree", "brute"]], "algorithm", "auto"],
        "score_method": ["Dropdown", ["mean", ["mean", "largest", "median"]], "score_method", "mean"],
        "radius": ["BoundedFloatText", [1.0, 0, 10], "radius", 1.0],
        "standardization": ["Dropdown", ["True", ["True", "False"]], "standardization", "True"],
    },
    "hbos": {
        "n_bins": ["BoundedIntText", [10, 1, 100], "n_bins", 10],
        "alpha": ["BoundedFloatText", [0.1, 0, 1], "alpha", 0.1],
        "tol": ["BoundedFloatText", [0.5, 0, 1], "tol", 0.5],
        "standardization": ["Dropdown", ["True", ["True", "False"]], "standardization", "True"],
    },
    "ocsvm": {
        "kernel": ["Dropdown", ["rbf", ["linear", "poly", "rbf", "sigmoid"]], "kernel", "rbf"],
        "degree": ["BoundedIntText", [3, 1, 10], "degree", 3],
        "gamma": ["Dropdown", ["scale", ["scale", "auto"]], "gamma", "scale"],
        "coef0": ["BoundedFloatText", [0.0, 0, 1], "coef0", 0.0],
        "tol": ["BoundedFloatText", [0.001, 0, 1], "tol", 0.001],
        "nu": ["BoundedFloatText", [0.5, 0, 1], "nu", 0.5],
        "standardization": ["Dropdown", ["True", ["True", "False"]], "standardization", "True"],
    },
    "ecod": {
        "standardization": ["Dropdown", ["True", ["True", "False"]], "standardization", "True"],
    },
}

# Parameters whose editor value is converted by param_render before it reaches
# the constructor: the free-text and tags-input entries of the models ...
NEED_RENDER_MODEL_PARAMS = {
    "glm": [],
    "gam": [],
    "tree": [],
    "figs": [],
    "xgb1": ["mono_increasing_list", "mono_decreasing_list"],
    "xgb2": ["mono_increasing_list", "mono_decreasing_list"],
    "ebm": [],
    "gaminet": ["subnet_size_main_effect", "subnet_size_interaction", "max_epochs",
                "learning_rates", "mono_increasing_list", "mono_decreasing_list"],
    "reludnn": ["hidden_layer_sizes"],
}

# ... and the "True"/"False" flags and method labels of the detectors ("whiten"
# has no editor; it is converted when a caller passes it).
NEED_RENDER_OD_PARAMS = {
    "if": ["bootstrap", "standardization"],
    "cb": ["use_weights", "clustering_method", "standardization"],
    "pca": ["whiten", "standardization"],
    "cbtree": ["standardization"],
    "knn": ["standardization"],
    "hbos": ["standardization"],
    "ocsvm": ["standardization"],
    "ecod": ["standardization"],
}

# A new dict over the very lists of the two tables above.
NEED_RENDER_PARAMS = NEED_RENDER_MODEL_PARAMS.copy()
NEED_RENDER_PARAMS.update(NEED_RENDER_OD_PARAMS)

_SUBNET_SIZE_KEYS = ("gaminet_subnet_size_main_effect", "gaminet_subnet_size_interaction")
_CONSTRAINT_KEYS = (
    "gaminet_mono_decreasing_list", "gaminet_mono_increasing_list",
    "xgb1_mono_decreasing_list", "xgb1_mono_increasing_list",
    "xgb2_mono_decreasing_list", "xgb2_mono_increasing_list",
)
# Every "True"/"False" dropdown of the detectors: a text "False" is truthy, so
# leaving one unconverted would make the flag impossible to switch off.
_FLAG_KEYS = (
    "if_bootstrap", "cb_use_weights", "if_standardization", "cb_standardization",
    "cbtree_standardization", "pca_whiten", "pca_standardization",
    "knn_standardization", "hbos_standardization", "ocsvm_standardization",
    "ecod_standardization",
)
_CLUSTERING_METHODS = {"KMeans": "kmeans", "Gaussian Mixture Model": "gmm"}

# What a malformed editor text can raise while it is parsed.  RecursionError
# covers absurdly nested JSON or literal text.
_PARSE_ERRORS = (ValueError, TypeError, SyntaxError, IndexError, AttributeError, RecursionError)


class ParamRenderError(KelvraError, ValueError):
    """An editor text that does not parse: a ``KelvraError`` that callers catching ``ValueError`` also catch."""


def param_render(model_name, param_name, param_value, flis=None):
    """Turn one editor value into the constructor argument it stands for.

    Only parameters listed under ``model_name`` in ``NEED_RENDER_PARAMS`` are
    converted; any other value comes back as the very same object.  ``flis``
    holds the model's feature names, indexed by position, for constraint texts
    that name features by index.

    A ``model_name`` unknown to ``NEED_RENDER_PARAMS`` raises ``KeyError``; an
    editor text that does not parse raises ``ParamRenderError``, both a
    ``KelvraError`` and a ``ValueError``.  Texts are parsed
    with ``int``/``float``, ``json.loads`` and ``ast.literal_eval`` only, never
    evaluated as code.
    """

    def subset_input_render(param_value):
        # "[20,]", "[20,20]", "[40, 40]", "20,20": layer sizes, brackets optional.
        text = param_value.strip()
        if text.startswith("["):
            text = text[1:]
        if text.endswith("]"):
            text = text[:-1]
        sizes = [int(piece) for piece in text.split(",") if piece.strip()]
        if not sizes:
            raise ValueError("no layer size given")
        return sizes

    def monotonic_input_render(flis, param_value):
        # Either feature positions ("0,2", "-1") or quoted names ('"f0","f1"').
        if param_value == "":
            return []
        pieces = param_value.split(",")
        if pieces[0][0] == '"':
            names = ast.literal_eval(param_value)
            # One quoted name evaluates to a bare str; the constructors iterate
            # the constraint, so always hand them a list of names.
            if isinstance(names, str):
                names = [names]
            if not isinstance(names, tuple | list) or not all(isinstance(n, str) for n in names):
                raise ValueError("constraint text must hold quoted feature names")
            return list(names)
        return [flis[int(piece)] for piece in pieces]

    if param_name not in NEED_RENDER_PARAMS[model_name]:
        return param_value

    model_param_name = model_name + "_" + param_name
    try:
        if model_param_name in _SUBNET_SIZE_KEYS:
            return subset_input_render(param_value)
        if model_param_name == "gaminet_max_epochs":
            return [int(piece) for piece in param_value.split(",") if piece != ""]
        if model_param_name == "gaminet_learning_rates":
            return [float(piece) for piece in param_value.split(",") if piece != ""]
        if model_param_name == "reludnn_hidden_layer_sizes":
            return json.loads(param_value)
        if model_param_name in _CONSTRAINT_KEYS and isinstance(param_value, str):
            return monotonic_input_render(flis=flis, param_value=param_value)
    except _PARSE_ERRORS as exc:
        raise ParamRenderError(f"Invalid value of `{param_name}`.") from exc

    if model_param_name in _FLAG_KEYS and isinstance(param_value, str):
        return param_value == "True"
    if model_param_name == "cb_clustering_method" and isinstance(param_value, str):
        return _CLUSTERING_METHODS.get(param_value, param_value)
    return param_value
